// Clock and text utilities: the clocks behind every timestamp, deadline and
// status-line time of the station.
#ifndef ZUDIZERIZ_APP_CLOCK_H
#define ZUDIZERIZ_APP_CLOCK_H

#include <cstdint>
#include <string>

// A reading of the wall clock: seconds and microseconds since the epoch.
struct ClockReading {
  int64_t seconds = 0;
  int64_t microseconds = 0;  // 0 .. 999999
};

// The clock seam: two clocks. The wall clock gives the times that are shown
// and sent; the system may set it at any moment (a Pi has no real-time clock
// and steps its time at its first NTP sync). The monotonic clock never jumps:
// every deadline, time limit, pause and "how long since" of the station is
// measured with it. The daemon reads the system's clocks; tests install a
// ManualClock so that deadlines minutes or years away are reached at once.
class Clock {
 public:
  virtual ~Clock() = default;
  // The wall clock.
  virtual ClockReading now() = 0;
  // The monotonic clock, counting from an arbitrary start (the boot).
  virtual ClockReading monotonicNow() = 0;
  // Waits about `milliseconds`, less when a signal arrives meanwhile (the
  // pace of a station waiting for its reboot).
  virtual void sleepMilliseconds(int milliseconds) = 0;
};

// The clock in use (the system clock unless a test installed another one).
Clock& currentClock();
// Installs `clock` (nullptr restores the system clock). The caller keeps
// ownership and must keep it alive while installed.
void setClock(Clock* clock);

// A clock that only moves when told to. Both of its clocks start at the
// reading given and move together as time passes (set, advance, sleeping);
// stepWall and stepMonotonic move one of them alone.
class ManualClock : public Clock {
 public:
  explicit ManualClock(int64_t seconds = 0, int64_t microseconds = 0)
      : reading{seconds, microseconds}, monotonic{seconds, microseconds} {}
  ClockReading now() override { return reading; }
  ClockReading monotonicNow() override { return monotonic; }
  // Sleeping moves the manual clock instead of waiting.
  void sleepMilliseconds(int milliseconds) override {
    advanceMilliseconds(milliseconds);
    sleptMs += milliseconds;
  }
  // Time passes (or, in a test, turns back) until the wall clock reads
  // `seconds` and `microseconds`; the monotonic clock moves as far.
  void set(int64_t seconds, int64_t microseconds = 0);
  void advance(int64_t seconds) { advanceMilliseconds(seconds * 1000); }
  void advanceMilliseconds(int64_t milliseconds);
  void advanceMicroseconds(int64_t microseconds);
  // The system's time is set: the wall clock alone jumps by `seconds`.
  void stepWall(int64_t seconds);
  // The monotonic clock alone moves by `seconds`.
  void stepMonotonic(int64_t seconds);

  ClockReading reading;    // the wall clock
  ClockReading monotonic;  // the monotonic clock
  int sleptMs = 0;  // milliseconds asked for through sleepMilliseconds
};

// Waits `milliseconds` on the clock in use.
void sleepMilliseconds(int milliseconds);

// Time since the epoch as a whole number of `unit`: "microseconds",
// "milliseconds", "seconds", "minutes", "hours" or "days"; 0 for any other
// text (the clock is then not read).
int64_t getEpochTime(const std::string& unit);
int64_t getEpochTime(const char* unit);

// The monotonic clock in the units of getEpochTime, counted from an arbitrary
// start: the one clock of every deadline, time limit and duration inside the
// station, so that none fires early or waits for an hour when the system's
// time is set. Times of day and times that are sent come from the wall clock.
int64_t getMonotonicTime(const char* unit);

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
