// The last lines the station printed, kept in memory for the status page.
#ifndef ZUDIZERIZ_STATUS_RECENT_LINES_H
#define ZUDIZERIZ_STATUS_RECENT_LINES_H

#include <cstddef>
#include <string>
#include <vector>

constexpr size_t kRecentLineCount = 100;

// Takes printed text as it goes to the log; each line feed ends a line.
// Lines that are empty or hold nothing but carriage returns are not kept.
void keepPrintedText(const char* bytes, size_t size);

// The kept lines, oldest first, as a reader sees them: without colour
// codes, carriage returns or other control bytes.
std::vector<std::string> recentLines();

// Forgets every kept line.
void clearRecentLines();

#endif
