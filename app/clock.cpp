#include "app/clock.h"

#include <sys/time.h>
#include <unistd.h>

#include <array>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "app/output.h"

// Epoch seconds pass 2^31 in January 2038: every build, 32-bit ones too,
// needs a 64-bit time_t (CMakeLists.txt asks glibc for it there).
static_assert(sizeof(time_t) == 8, "time_t must hold times after January 2038");

namespace {

class SystemClock : public Clock {
 public:
  ClockReading now() override {
    timeval tv{};
    gettimeofday(&tv, nullptr);
    return ClockReading{static_cast<int64_t>(tv.tv_sec), static_cast<int64_t>(tv.tv_usec)};
  }
  ClockReading monotonicNow() override {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ClockReading{static_cast<int64_t>(ts.tv_sec), static_cast<int64_t>(ts.tv_nsec) / 1000};
  }
  void sleepMilliseconds(int milliseconds) override {
    timespec span{milliseconds / 1000, (milliseconds % 1000) * 1000000L};
    nanosleep(&span, nullptr);  // not resumed after a signal
  }
};

Clock*& installedClock() {
  static Clock* clock = nullptr;
  return clock;
}

}  // namespace

Clock& currentClock() {
  static SystemClock systemClock;
  Clock* installed = installedClock();
  return installed ? *installed : systemClock;
}

void setClock(Clock* clock) { installedClock() = clock; }

void sleepMilliseconds(int milliseconds) {
  // The log is current before the station goes quiet for a while.
  flushOutput();
  currentClock().sleepMilliseconds(milliseconds);
}

namespace {

// Moves `r` by `microseconds`, either way, keeping its microseconds within
// 0 .. 999999.
void shift(ClockReading& r, int64_t microseconds) {
  int64_t us = r.microseconds + microseconds % 1000000;
  int64_t seconds = r.seconds + microseconds / 1000000;
  if (us < 0) {
    us += 1000000;
    --seconds;
  } else if (us >= 1000000) {
    us -= 1000000;
    ++seconds;
  }
  r.seconds = seconds;
  r.microseconds = us;
}

// Index of `unit` in the table of getEpochTime, or -1.
int unitIndex(const char* unit) {
  static const char* const kUnits[] = {"microseconds", "milliseconds", "seconds",
                                       "minutes",      "hours",        "days"};
  for (int i = 0; i < 6; ++i) {
    if (unit[0] == kUnits[i][0] && strcmp(unit, kUnits[i]) == 0) return i;
  }
  return -1;
}

int64_t inUnit(int which, const ClockReading& r) {
  const int64_t us = r.seconds * 1000000 + r.microseconds;
  switch (which) {
    case 0: return us;
    case 1: return us / 1000;
    case 2: return us / 1000000;
    case 3: return us / 60000000;
    case 4: return us / 3600000000LL;
    default: return (us / 3600000000LL) / 24;
  }
}

}  // namespace

void ManualClock::set(int64_t seconds, int64_t microseconds) {
  const int64_t by =
      (seconds - reading.seconds) * 1000000 + (microseconds - reading.microseconds);
  reading = ClockReading{seconds, microseconds};
  shift(monotonic, by);
}

void ManualClock::advanceMilliseconds(int64_t milliseconds) {
  shift(reading, milliseconds * 1000);
  shift(monotonic, milliseconds * 1000);
}

void ManualClock::advanceMicroseconds(int64_t microseconds) {
  shift(reading, microseconds);
  shift(monotonic, microseconds);
}

void ManualClock::stepWall(int64_t seconds) { reading.seconds += seconds; }

void ManualClock::stepMonotonic(int64_t seconds) { monotonic.seconds += seconds; }

int64_t getEpochTime(const std::string& unit) {
  // A text with a zero byte in it names no unit.
  return unit.find('\0') == std::string::npos ? getEpochTime(unit.c_str()) : 0;
}

int64_t getEpochTime(const char* unit) {
  const int which = unitIndex(unit);
  return which < 0 ? 0 : inUnit(which, currentClock().now());
}

int64_t getMonotonicTime(const char* unit) {
  const int which = unitIndex(unit);
  return which < 0 ? 0 : inUnit(which, currentClock().monotonicNow());
}

std::string getLocalTime() {
  const ClockReading r = currentClock().now();
  time_t seconds = static_cast<time_t>(r.seconds);
  long millis = lrint(static_cast<double>(r.microseconds) / 1000.0);
  if (millis >= 1000) {
    millis -= 1000;
    ++seconds;
  }
  // "HH:MM:SS.mmm", written digit by digit: this runs for every status line,
  // and the hours, minutes and seconds are worked out once per second.
  static time_t lastSeconds = 0;
  static char text[12] = {};
  if (seconds != lastSeconds || text[0] == '\0') {
    tm broken{};
    gmtime_r(&seconds, &broken);
    const int fields[3] = {broken.tm_hour, broken.tm_min, broken.tm_sec};
    for (int i = 0; i < 3; ++i) {
      text[3 * i] = static_cast<char>('0' + fields[i] / 10 % 10);
      text[3 * i + 1] = static_cast<char>('0' + fields[i] % 10);
      text[3 * i + 2] = i < 2 ? ':' : '.';
    }
    lastSeconds = seconds;
  }
  text[9] = static_cast<char>('0' + millis / 100);
  text[10] = static_cast<char>('0' + millis / 10 % 10);
  text[11] = static_cast<char>('0' + millis % 10);
  return std::string(text, sizeof text);
}

int countCharInString(const std::string& text, const std::string& ch) {
  if (ch.size() != 1) return 0;
  int count = 0;
  for (char c : text) {
    if (c == ch[0]) ++count;
  }
  return count;
}

namespace {

// Whether every byte from `first` to `last` shows as it is: no control byte
// and no lead byte of a UTF-8 control character. Eight bytes at a time
// (every log line passes through here), the rest one table lookup each.
bool showsAsItIs(const char* first, const char* last) {
  static const auto kCare = [] {
    std::array<bool, 256> care{};
    for (int c = 0; c < 0x20; ++c) care[static_cast<size_t>(c)] = true;
    care[0x7F] = care[0xC2] = true;
    return care;
  }();
  constexpr uint64_t kOnes = 0x0101010101010101ULL;
  constexpr uint64_t kHighs = 0x8080808080808080ULL;
  const char* p = first;
  for (; last - p >= 8; p += 8) {
    uint64_t x;
    memcpy(&x, p, sizeof x);
    // A high bit marks a byte below 0x20 (bytes of 0x80 and above never
    // mark), or a byte equal to 0x7F or 0xC2 (a zero byte after the xor).
    const uint64_t del = x ^ (kOnes * 0x7F);
    const uint64_t c2 = x ^ (kOnes * 0xC2);
    const uint64_t marks = ((x - kOnes * 0x20) & ~x) | ((del - kOnes) & ~del) |
                           ((c2 - kOnes) & ~c2);
    if (marks & kHighs) return false;
  }
  unsigned char careful = 0;
  for (; p != last; ++p) careful |= kCare[static_cast<unsigned char>(*p)];
  return careful == 0;
}

}  // namespace

void makePrintable(std::string& text, size_t from) {
  if (showsAsItIs(text.data() + from, text.data() + text.size())) return;
  const std::string tail = printableText(text.substr(from));
  text.replace(from, std::string::npos, tail);
}

std::string printableText(std::string text, bool keepLayout) {
  // Nearly every text is printable as it stands: it is handed back unchanged.
  if (showsAsItIs(text.data(), text.data() + text.size())) return text;
  std::string shown;
  shown.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    const bool next = i + 1 < text.size();
    if (c == 0xC2 && next && static_cast<unsigned char>(text[i + 1]) >= 0x80 &&
        static_cast<unsigned char>(text[i + 1]) <= 0x9F) {
      shown += '?';  // a C1 control in UTF-8: two bytes, one mark
      ++i;
      continue;
    }
    if (c >= 0x20 && c != 0x7F) {
      shown += static_cast<char>(c);
      continue;
    }
    const bool layout = c == '\n' || c == '\t' || (c == '\r' && next && text[i + 1] == '\n');
    shown += keepLayout && layout ? static_cast<char>(c) : '?';
  }
  return shown;
}
