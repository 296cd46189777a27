// Clock and text utilities: the one clock behind every timestamp, deadline
// and status-line time of the station.
#ifndef ZUDIZERIZ_APP_CLOCK_H
#define ZUDIZERIZ_APP_CLOCK_H

#include <cstdint>
#include <string>

// A reading of the wall clock: seconds and microseconds since the epoch.
struct ClockReading {
  int64_t seconds = 0;
  int64_t microseconds = 0;  // 0 .. 999999
};

// The clock seam. The daemon reads the system clock; tests install a
// ManualClock so that deadlines minutes or years away are reached at once.
class Clock {
 public:
  virtual ~Clock() = default;
  virtual ClockReading now() = 0;
  // Waits about `milliseconds`, less when a signal arrives meanwhile (the
  // pace of a station waiting for its reboot).
  virtual void sleepMilliseconds(int milliseconds) = 0;
};

// The clock in use (the system clock unless a test installed another one).
Clock& currentClock();
// Installs `clock` (nullptr restores the system clock). The caller keeps
// ownership and must keep it alive while installed.
void setClock(Clock* clock);

// A clock that only moves when told to.
class ManualClock : public Clock {
 public:
  explicit ManualClock(int64_t seconds = 0, int64_t microseconds = 0) { set(seconds, microseconds); }
  ClockReading now() override { return reading; }
  // Sleeping moves the manual clock instead of waiting.
  void sleepMilliseconds(int milliseconds) override {
    advanceMilliseconds(milliseconds);
    sleptMs += milliseconds;
  }
  void set(int64_t seconds, int64_t microseconds = 0) {
    reading.seconds = seconds;
    reading.microseconds = microseconds;
  }
  void advance(int64_t seconds) { reading.seconds += seconds; }
  void advanceMilliseconds(int64_t milliseconds) {
    const int64_t us = reading.microseconds + milliseconds * 1000;
    reading.seconds += us / 1000000;
    reading.microseconds = us % 1000000;
  }
  ClockReading reading;
  int sleptMs = 0;  // milliseconds asked for through sleepMilliseconds
};

// Waits `milliseconds` on the clock in use.
void sleepMilliseconds(int milliseconds);

// Time since the epoch as a whole number of `unit`: "microseconds",
// "milliseconds", "seconds", "minutes", "hours" or "days"; 0 for any other
// text (the clock is then not read).
int64_t getEpochTime(const std::string& unit);
int64_t getEpochTime(const char* unit);

// Time of day "HH:MM:SS.mmm" in UTC, milliseconds rounded to nearest (ties
// to even); 999.5 ms and above show as the next second.
std::string getLocalTime();

// Number of positions of `text` whose one-character substring equals the
// whole of `ch`: 0 when `ch` is empty or longer than one character.
int countCharInString(const std::string& text, const std::string& ch);

// `text` as the operator's terminal may show it: every control byte (below
// 0x20, and 0x7F) and every control character U+0080..U+009F written in UTF-8
// becomes "?", so that text from the network can neither move the cursor,
// clear the screen nor recolour the log. With `keepLayout` (the echo of a
// whole packet) the line feeds and tabs stay, and so does a carriage return
// that ends a line ("\r\n"). Every other byte is kept as it is.
std::string printableText(std::string text, bool keepLayout = false);
// The same in place, for the part of `text` from `from` on.
void makePrintable(std::string& text, size_t from);

#endif
