// The one way the station writes to its operator: whole lines, flushed at
// once, so that the log is current even when standard output is a pipe.
#ifndef ZUDIZERIZ_APP_OUTPUT_H
#define ZUDIZERIZ_APP_OUTPUT_H

#include <string>

// Writes `text` and a line feed to standard output and flushes.
void printLine(const std::string& text);
// Writes `text` without a line end and flushes.
void printText(const std::string& text);
// Makes sure everything printed so far has reached standard output: before
// the process runs or becomes another program, and before it stops.
void flushOutput();

#endif
