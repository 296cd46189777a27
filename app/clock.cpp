#include "app/clock.h"

#include <sys/time.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <ctime>

namespace {

class SystemClock : public Clock {
 public:
  ClockReading now() override {
    timeval tv{};
    gettimeofday(&tv, nullptr);
    return ClockReading{static_cast<int64_t>(tv.tv_sec), static_cast<int64_t>(tv.tv_usec)};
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

void sleepMilliseconds(int milliseconds) { currentClock().sleepMilliseconds(milliseconds); }

int64_t getEpochTime(const std::string& unit) {
  static const char* const kUnits[] = {"microseconds", "milliseconds", "seconds",
                                       "minutes",      "hours",        "days"};
  int which = -1;
  for (int i = 0; i < 6; ++i) {
    if (unit == kUnits[i]) {
      which = i;
      break;
    }
  }
  if (which < 0) return 0;

  const ClockReading r = currentClock().now();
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

std::string getLocalTime() {
  const ClockReading r = currentClock().now();
  time_t seconds = static_cast<time_t>(r.seconds);
  long millis = lrint(static_cast<double>(r.microseconds) / 1000.0);
  if (millis >= 1000) {
    millis -= 1000;
    ++seconds;
  }
  tm broken{};
  gmtime_r(&seconds, &broken);
  char hms[26];
  strftime(hms, sizeof hms, "%H:%M:%S", &broken);
  char text[30];
  snprintf(text, sizeof text, "%s.%03d", hms, static_cast<int>(millis));
  return text;
}

int countCharInString(const std::string& text, const std::string& ch) {
  if (ch.size() != 1) return 0;
  int count = 0;
  for (char c : text) {
    if (c == ch[0]) ++count;
  }
  return count;
}

std::string printableText(const std::string& text, bool keepLayout) {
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
