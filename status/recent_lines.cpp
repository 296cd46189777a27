#include "status/recent_lines.h"

#include <cstring>

namespace {

// A ring of raw lines: each slot keeps its storage, so a station that prints
// as usual allocates nothing here once the ring has gone round.
struct Ring {
  std::string lines[kRecentLineCount];
  size_t next = 0;   // the slot the next line goes to
  size_t count = 0;  // slots that hold a line
  std::string partial;
};

// Made at the first line and never destroyed: lines are printed from static
// constructors and from exit handlers too.
Ring& ring() {
  static Ring* const kept = new Ring;
  return *kept;
}

bool onlyCarriageReturns(const std::string& line) {
  return line.find_first_not_of('\r') == std::string::npos;
}

void keepLine(Ring& r) {
  if (onlyCarriageReturns(r.partial)) {
    r.partial.clear();
    return;
  }
  r.lines[r.next].swap(r.partial);
  r.partial.clear();
  r.next = (r.next + 1) % kRecentLineCount;
  if (r.count < kRecentLineCount) ++r.count;
}

// `line` without ANSI sequences ("\e[1;31m"), carriage returns and other
// control bytes; tabs become spaces.
std::string readable(const std::string& line) {
  std::string text;
  text.reserve(line.size());
  for (size_t i = 0; i < line.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(line[i]);
    if (c == 0x1B) {
      // An escape sequence: ESC '[' parameters and one final byte.
      if (i + 1 < line.size() && line[i + 1] == '[') {
        i += 2;
        while (i < line.size() && !(line[i] >= 0x40 && line[i] <= 0x7E)) ++i;
      }
      continue;
    }
    if (c == '\t') {
      text += ' ';
    } else if (c >= 0x20 && c != 0x7F) {
      text += static_cast<char>(c);
    }
  }
  return text;
}

}  // namespace

void keepPrintedText(const char* bytes, size_t size) {
  Ring& r = ring();
  while (size > 0) {
    const void* end = memchr(bytes, '\n', size);
    if (!end) {
      r.partial.append(bytes, size);
      return;
    }
    const size_t length = static_cast<size_t>(static_cast<const char*>(end) - bytes);
    r.partial.append(bytes, length);
    keepLine(r);
    bytes += length + 1;
    size -= length + 1;
  }
}

std::vector<std::string> recentLines() {
  const Ring& r = ring();
  std::vector<std::string> lines;
  lines.reserve(r.count);
  const size_t first = (r.next + kRecentLineCount - r.count) % kRecentLineCount;
  for (size_t i = 0; i < r.count; ++i) {
    lines.push_back(readable(r.lines[(first + i) % kRecentLineCount]));
  }
  return lines;
}

void clearRecentLines() {
  Ring& r = ring();
  for (std::string& line : r.lines) line.clear();
  r.next = 0;
  r.count = 0;
  r.partial.clear();
}
