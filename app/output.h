// The one way the station writes to its operator. Lines are collected in
// memory and written with one system call by the end of the pass after the
// one that printed them (endOfPass), and before anything that may block: a
// sleep, a command, a reboot, an error report on standard error. Whatever is
// still pending goes out when the process exits or stops.
#ifndef ZUDIZERIZ_APP_OUTPUT_H
#define ZUDIZERIZ_APP_OUTPUT_H

#include <cstdint>
#include <string>

// Adds `text` and a line feed to the pending output.
void printLine(const std::string& text);
// Adds `text` without a line end to the pending output.
void printText(const std::string& text);
// How many bytes were printed since the start: a step that leaves it
// unchanged printed nothing.
uint64_t bytesPrinted();
// Ends a pass of the main loop: the pending output is written when it
// holds lines of the pass before, so that a line reaches the log at most one
// pass late and a busy loop writes once every other pass.
void endOfPass();
// Writes the pending output to standard output, in one call where the
// descriptor takes it whole: before the process runs or becomes another
// program, before it blocks, and before it stops. Keeps errno, so that a
// perror after it still reports the failure that came before.
void flushOutput();

#endif
