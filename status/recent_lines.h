// The last lines the station printed, kept in memory for the status page.
#ifndef ZUDIZERIZ_STATUS_RECENT_LINES_H
#define ZUDIZERIZ_STATUS_RECENT_LINES_H

#include <cstddef>
#include <string>
#include <vector>

constexpr size_t kRecentLineCount = 100;
// The longest line kept, in bytes: a longer one is cut (see cutText).
constexpr size_t kRecentLineBytes = 300;

// Registers keepPrintedText with the log (app/output), so that every line
// printed from now on is kept; called before the station's start, so that
// the page shows the start too.
void keepPrintedLines();
// Stops keeping lines and forgets those kept: for a station without a page.
void stopKeepingPrintedLines();

// Takes printed text as it goes to the log; each line feed ends a line.
// Lines that are empty or hold nothing but carriage returns are not kept.
void keepPrintedText(const char* bytes, size_t size);

// The kept lines, oldest first, as a reader sees them: without colour
// codes, carriage returns or other control bytes, each at most
// kRecentLineBytes long.
std::vector<std::string> recentLines();

// Forgets every kept line.
void clearRecentLines();

// `text` when it has at most `maxBytes` bytes; otherwise its beginning, cut
// before a UTF-8 character that does not fit, and "…" (3 bytes) to mark the
// cut, in `maxBytes` bytes at most (maxBytes is at least 4).
std::string cutText(const std::string& text, size_t maxBytes);

#endif
