#include "status/recent_lines.h"

#include <cstring>

#include "app/output.h"

namespace {

// What a line may take in memory while it is printed: room for its kept
// bytes and the colour codes between them. Whatever comes later is dropped
// at once, so that a line of any length costs the same.
constexpr size_t kRawLineBytes = 4 * kRecentLineBytes;

// A ring of readable lines: each slot keeps its storage, so a station that
// prints as usual allocates nothing here once the ring has gone round.
struct Ring {
  std::string lines[kRecentLineCount];
  size_t next = 0;   // the slot the next line goes to
  size_t count = 0;  // slots that hold a line
  std::string partial;
  bool partialCut = false;  // bytes of the line being printed were dropped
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

// `line` without ANSI sequences ("\e[1;31m"), carriage returns and other
// control bytes; tabs become spaces.
void makeReadable(const std::string& line, std::string& text) {
  text.clear();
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
}

constexpr char kCutMark[] = "\xE2\x80\xA6";  // "…"
constexpr size_t kCutMarkBytes = sizeof kCutMark - 1;

// Cuts `text` in place as cutText does; `cut` forces the mark.
void cutInPlace(std::string& text, size_t maxBytes, bool cut) {
  if (!cut && text.size() <= maxBytes) return;
  size_t keep = text.size() + kCutMarkBytes <= maxBytes ? text.size() : maxBytes - kCutMarkBytes;
  // Not inside a character: a continuation byte never starts the part cut off.
  while (keep > 0 && keep < text.size() && (static_cast<unsigned char>(text[keep]) & 0xC0) == 0x80) {
    --keep;
  }
  text.resize(keep);
  text += kCutMark;
}

void keepLine(Ring& r) {
  if (onlyCarriageReturns(r.partial)) {
    r.partial.clear();
    r.partialCut = false;
    return;
  }
  std::string& slot = r.lines[r.next];
  makeReadable(r.partial, slot);
  cutInPlace(slot, kRecentLineBytes, r.partialCut);
  r.partial.clear();
  r.partialCut = false;
  r.next = (r.next + 1) % kRecentLineCount;
  if (r.count < kRecentLineCount) ++r.count;
}

void appendPartial(Ring& r, const char* bytes, size_t size) {
  const size_t room = kRawLineBytes - r.partial.size();
  if (size > room) {
    r.partialCut = true;
    size = room;
  }
  r.partial.append(bytes, size);
}

}  // namespace

void keepPrintedLines() { setPrintedTextListener(&keepPrintedText); }

void stopKeepingPrintedLines() {
  setPrintedTextListener(nullptr);
  clearRecentLines();
}

void keepPrintedText(const char* bytes, size_t size) {
  Ring& r = ring();
  while (size > 0) {
    const void* end = memchr(bytes, '\n', size);
    if (!end) {
      appendPartial(r, bytes, size);
      return;
    }
    const size_t length = static_cast<size_t>(static_cast<const char*>(end) - bytes);
    appendPartial(r, bytes, length);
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
  for (size_t i = 0; i < r.count; ++i) lines.push_back(r.lines[(first + i) % kRecentLineCount]);
  return lines;
}

void clearRecentLines() {
  Ring& r = ring();
  for (std::string& line : r.lines) line.clear();
  r.next = 0;
  r.count = 0;
  r.partial.clear();
  r.partialCut = false;
}

std::string cutText(const std::string& text, size_t maxBytes) {
  std::string cut = text;
  cutInPlace(cut, maxBytes, false);
  return cut;
}
