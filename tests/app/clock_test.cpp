#include "app/clock.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <string>

#include "support/test_support.h"

namespace {

class ClockTest : public ::testing::Test {
 protected:
  void SetUp() override { setClock(&clock); }
  void TearDown() override { setClock(nullptr); }
  ManualClock clock{kTestEpoch, 123456};
};

TEST_F(ClockTest, EpochTimeInEveryUnit) {
  const int64_t us = kTestEpoch * 1000000 + 123456;
  EXPECT_EQ(getEpochTime("microseconds"), us);
  EXPECT_EQ(getEpochTime("milliseconds"), us / 1000);
  EXPECT_EQ(getEpochTime("seconds"), kTestEpoch);
  EXPECT_EQ(getEpochTime("minutes"), kTestEpoch / 60);
  EXPECT_EQ(getEpochTime("hours"), kTestEpoch / 3600);
  EXPECT_EQ(getEpochTime("days"), getEpochTime("hours") / 24);
}

TEST_F(ClockTest, UnknownUnitsGiveZero) {
  for (const char* unit : {"Seconds", "", "second", "SECONDS", "weeks", "s", "m"}) {
    EXPECT_EQ(getEpochTime(unit), 0) << unit;
    EXPECT_EQ(getEpochTime(std::string(unit)), 0) << unit;
  }
  // A unit given as a string is the whole string.
  EXPECT_EQ(getEpochTime(std::string("seconds")), kTestEpoch);
  EXPECT_EQ(getEpochTime(std::string("seconds\0s", 9)), 0);
}

// The two clocks move together as time passes, and apart when the system's
// time is set: deadlines read the monotonic one, the time of day the wall one.
TEST_F(ClockTest, WallAndMonotonicClocksStepApart) {
  EXPECT_EQ(getMonotonicTime("microseconds"), getEpochTime("microseconds"));
  clock.advanceMilliseconds(900);  // 123.456 ms + 900 ms: into the next second
  EXPECT_EQ(getMonotonicTime("milliseconds"), kTestEpoch * 1000 + 1023);
  EXPECT_EQ(getEpochTime("milliseconds"), kTestEpoch * 1000 + 1023);

  clock.stepWall(-3600);
  EXPECT_EQ(getEpochTime("seconds"), kTestEpoch + 1 - 3600);
  EXPECT_EQ(getLocalTime(), "11:00:01.023");
  EXPECT_EQ(getMonotonicTime("seconds"), kTestEpoch + 1);
  clock.stepMonotonic(5);
  EXPECT_EQ(getMonotonicTime("seconds"), kTestEpoch + 6);
  EXPECT_EQ(getEpochTime("seconds"), kTestEpoch + 1 - 3600);

  // Setting the manual clock is time passing: both move as far.
  clock.set(kTestEpoch, 0);
  EXPECT_EQ(getMonotonicTime("microseconds"), (kTestEpoch + 3600 + 5) * 1000000);
  clock.sleepMilliseconds(1500);
  EXPECT_EQ(getEpochTime("milliseconds"), kTestEpoch * 1000 + 1500);
  EXPECT_EQ(getMonotonicTime("milliseconds"), (kTestEpoch + 3605) * 1000 + 1500);
  for (const char* unit : {"Seconds", "", "weeks"}) EXPECT_EQ(getMonotonicTime(unit), 0) << unit;
}

TEST(SystemClock, MonotonicClockIsNotTheWallClock) {
  // The system's monotonic clock counts from the boot, not from 1970.
  EXPECT_LT(getMonotonicTime("seconds"), getEpochTime("seconds") - 365LL * 86400);
}

TEST_F(ClockTest, SecondsAfter2038StayWhole) {
  const int64_t in2040 = 2208988800;  // 2040-01-01 00:00:00 UTC
  clock.set(in2040);
  EXPECT_EQ(getEpochTime("seconds"), in2040);
  EXPECT_EQ(getLocalTime(), "00:00:00.000");
}

TEST_F(ClockTest, TimesAcrossJanuary2038) {
  // On a 32-bit Pi a 32-bit time_t would wrap after the first of these.
  struct Case {
    int64_t seconds;
    const char* text;
  };
  const Case cases[] = {{2147483647, "03:14:07.000"},   // 2038-01-19, last 32-bit second
                        {2147483648, "03:14:08.000"},   // the next one
                        {4102490096, "12:34:56.000"}};  // 2100-01-01
  for (const Case& c : cases) {
    clock.set(c.seconds);
    EXPECT_EQ(getEpochTime("seconds"), c.seconds) << c.text;
    EXPECT_EQ(getEpochTime("days"), c.seconds / 86400) << c.text;
    EXPECT_EQ(getLocalTime(), c.text) << c.seconds;
  }
}

TEST_F(ClockTest, LocalTimeRoundsMilliseconds) {
  struct Case {
    int64_t microseconds;
    const char* text;
  };
  // 12:00:00 UTC plus the microseconds; 999.6 ms shows as the next second,
  // 2.5 ms rounds to the even 2.
  const Case cases[] = {{0, "12:00:00.000"},      {2500, "12:00:00.002"},
                        {3500, "12:00:00.004"},   {999499, "12:00:00.999"},
                        {999600, "12:00:01.000"}, {123456, "12:00:00.123"}};
  for (const Case& c : cases) {
    clock.set(kTestEpoch, c.microseconds);
    EXPECT_EQ(getLocalTime(), c.text) << c.microseconds;
  }
}

TEST_F(ClockTest, LocalTimeIsUtcWhateverTheZone) {
  const char* before = getenv("TZ");
  const std::string saved = before ? before : "";
  setenv("TZ", "America/New_York", 1);
  tzset();
  clock.set(kTestEpoch);
  EXPECT_EQ(getLocalTime(), "12:00:00.000");
  // The zone is the process's: later tests of the same process see the old one.
  if (before) {
    setenv("TZ", saved.c_str(), 1);
  } else {
    unsetenv("TZ");
  }
  tzset();
}

TEST(CountCharInString, CountsOneCharacterOnly) {
  EXPECT_EQ(countCharInString("192.168.1.10", "."), 3);
  EXPECT_EQ(countCharInString("fe80::1", ":"), 2);
  EXPECT_EQ(countCharInString("192.168.1.10", ""), 0);
  EXPECT_EQ(countCharInString("a..b", ".."), 0);
  EXPECT_EQ(countCharInString("", "."), 0);
}

TEST(PrintableText, ControlBytesShowAsQuestionMarks) {
  struct Case {
    std::string text;
    std::string shown;        // in a line
    std::string shownInEcho;  // in the echo of a packet, layout kept
  };
  const Case cases[] = {
      {"Shack\x1b[2J", "Shack?[2J", "Shack?[2J"},
      {std::string("a\0b", 3), "a?b", "a?b"},
      {"bell\a del\x7f us\x1f", "bell? del? us?", "bell? del? us?"},
      {"<A>\n\t<B/>\r\n</A>\n", "<A>?" "?<B/>?" "?</A>?", "<A>\n\t<B/>\r\n</A>\n"},
      // A carriage return that does not end a line would overwrite it.
      {"ok\rforged", "ok?forged", "ok?forged"},
      {"end\r", "end?", "end?"},
      // Printable UTF-8 stays; a C1 control (here CSI, U+009B) is one mark.
      {"Z\xc3\xbcrich \xe2\x82\xac", "Z\xc3\xbcrich \xe2\x82\xac", "Z\xc3\xbcrich \xe2\x82\xac"},
      {"a\xc2\x9b""2Jb \xc2\xa0", "a?2Jb \xc2\xa0", "a?2Jb \xc2\xa0"},
      {"\xc2", "\xc2", "\xc2"},
      {"", "", ""},
      {" !~", " !~", " !~"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(printableText(c.text), c.shown) << c.text;
    EXPECT_EQ(printableText(c.text, true), c.shownInEcho) << c.text;
  }
}

// Every byte value at every place of a line long enough to be looked at
// eight bytes at a time and then byte by byte: only a control byte, or a
// UTF-8 control character, becomes a mark; makePrintable leaves the part
// before `from` as it is.
TEST(PrintableText, EachByteAtEachPlace) {
  constexpr size_t kLength = 19;
  for (int byte = 0; byte < 256; ++byte) {
    const char c = static_cast<char>(byte);
    const bool control = byte < 0x20 || byte == 0x7F;
    for (size_t at = 0; at < kLength; ++at) {
      std::string text(kLength, 'a');
      text[at] = c;
      std::string shown = text;
      if (control) shown[at] = '?';
      EXPECT_EQ(shown, printableText(text)) << "byte " << byte << " at " << at;
      std::string line = "\e[1;33m" + text;
      makePrintable(line, 7);
      EXPECT_EQ("\e[1;33m" + shown, line) << "byte " << byte << " at " << at;
      if (byte >= 0x80 && byte <= 0x9F && at > 0) {
        // After 0xC2, the same byte is a C1 control: two bytes, one mark.
        text[at - 1] = '\xc2';
        shown = text.substr(0, at - 1) + "?" + text.substr(at + 1);
        EXPECT_EQ(shown, printableText(text)) << "C1 " << byte << " at " << at;
      }
    }
  }
}

}  // namespace
