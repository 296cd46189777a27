// The one way the station writes to its operator. Lines are collected in
// memory and written with one system call by the end of the pass after the
// one that printed them (endOfPass), and before anything that may block: a
// sleep, a command, a reboot, an error report on standard error. Whatever is
// still pending goes out when the process exits or stops.
//
// The station never waits for its log. Standard output is written without
// blocking; what the reader does not take at once waits, in order, in a
// backlog of kOutputBacklog bytes. Past that, whole lines are dropped and
// counted, and the first line kept after them is preceded by one that says
// how many were dropped. A log whose writes fail (its reader gone, say) is
// given up: the station goes on without it.
#ifndef ZUDIZERIZ_APP_OUTPUT_H
#define ZUDIZERIZ_APP_OUTPUT_H

#include <cstddef>
#include <cstdint>
#include <string>

// Bytes of output that may wait for a slow log reader.
constexpr size_t kOutputBacklog = 1024 * 1024;
// How long the end of the process waits for a stalled reader to take what
// is waiting.
constexpr int kOutputHandOverMs = 1000;

// What the station prints is handed, piece by piece and as it is printed,
// to one listener too (the status page keeps the last lines); nullptr for
// none. A printed line reaches it as its text and then a line feed.
using PrintedTextListener = void (*)(const char* bytes, size_t size);
void setPrintedTextListener(PrintedTextListener listener);

// Adds `text` and a line feed to the pending output.
void printLine(const std::string& text);
// Adds `text` without a line end to the pending output.
void printText(const std::string& text);
// How many bytes were printed since the start: a step that leaves it
// unchanged printed nothing. Dropped lines count as printed.
uint64_t bytesPrinted();
// Ends a pass of the main loop: the pending output is written when it
// holds lines of the pass before, so that a line reaches the log at most one
// pass late and a busy loop writes once every other pass. While only passes
// write, the log is taken to be the file of their last write (no fstat for
// every write); standard output replaced between passes is seen once any
// other call writes, flushOutput say.
void endOfPass();
// Writes the pending output to standard output, in one call where the
// descriptor takes it whole and without waiting for the reader: before the
// process blocks or runs a command. Keeps errno, so that a perror after it
// still reports the failure that came before.
void flushOutput();
// An error report as perror writes it ("what: reason", the reason from
// errno). When standard error is the log itself (a journal, a terminal, a
// pipe that takes both), it joins the log in its place and, like every line,
// never waits for the reader; otherwise the pending output is written and
// the report goes to standard error. Keeps errno.
void printSystemError(const std::string& what);
// Writes the pending output, waiting at most `maxMilliseconds` in all for a
// reader that is behind: before the process ends or becomes another
// program. Keeps errno.
void handOverOutput(int maxMilliseconds = kOutputHandOverMs);

#endif
