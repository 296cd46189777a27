#include "notify/service_notifier.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <optional>
#include <string>

#include "station/station.h"
#include "support/test_support.h"

namespace {

TEST(ServiceStatusLine, TellsConsolesPttBandAndRelaysOn) {
  struct Case {
    ServiceStatus status;
    const char* line;
  };
  const Case cases[] = {
      {{0, false, 0, 0, ""}, "0 consoles, RX, band 0, 0 relays on"},
      {{1, true, 15, 1, ""}, "1 console, TX, band 15, 1 relay on"},
      {{2, false, 3, 1, ""}, "2 consoles, RX, band 3, 1 relay on"},
      {{30, true, 9, 16, ""}, "30 consoles, TX, band 9, 16 relays on"},
      {{1, true, 3, 2, "sequencer TX, 4 sequenced, 1 held, inhibit off, 2 s inhibited"},
       "1 console, TX, band 3, 2 relays on, sequencer TX, 4 sequenced, 1 held, inhibit off, "
       "2 s inhibited"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.line, serviceStatusLine(c.status));
}

class ServiceStatusOfStation : public StationTest {
 protected:
  void SetUp() override {
    StationTest::SetUp();
    OvaRPi.SetClassGPIOInputAttributes();
    OvaRPi.SetClassGPIOOutputAttributes();
  }
};

// The relays counted are those whose pins are switched on: a relay coded T
// is on only while transmitting, whatever its bit.
TEST_F(ServiceStatusOfStation, FollowsInputsConsolesAndRelayPins) {
  EXPECT_EQ("0 consoles, RX, band 0, 0 relays on",
            serviceStatusLine(serviceStatusOf(OvaRPi)));

  OvaRPi.consoleCount = 2;
  OvaRPi.outputs[1].requestedByte = "T";
  OvaRPi.outputs[1].isOn = false;
  OvaRPi.outputs[16].requestedByte = "A";
  OvaRPi.outputs[16].isOn = true;
  OvaRPi.outputs[7].requestedByte = "A";
  OvaRPi.outputs[7].isOn = false;
  fakeBoard.setBcd(3);
  ASSERT_TRUE(OvaRPi.IsBCDChanged());
  OvaRPi.ActivateRelayOutputs();
  EXPECT_EQ("2 consoles, RX, band 3, 1 relay on", serviceStatusLine(serviceStatusOf(OvaRPi)));

  fakeBoard.setPtt(true);
  ASSERT_TRUE(OvaRPi.IsPTTChanged());
  OvaRPi.ActivateRelayOutputs();
  EXPECT_EQ("2 consoles, TX, band 3, 2 relays on", serviceStatusLine(serviceStatusOf(OvaRPi)));
  ASSERT_TRUE(fakeBoard.relayOn(1));
  ASSERT_TRUE(fakeBoard.relayOn(16));
}

// With the guard outputs, the line tells the sequencer's state, the
// transmissions it keyed, the changes it held and the time inhibited.
TEST_F(ServiceStatusOfStation, TellsTheGuardsThatAreConfigured) {
  OvaRPi.pttOut = GuardOutput{10, true, false};
  OvaRPi.SetGuardOutputs();
  EXPECT_EQ("0 consoles, RX, band 0, 0 relays on, sequencer RX, 0 sequenced, 0 held",
            serviceStatusLine(serviceStatusOf(OvaRPi)));
  OvaRPi.txInhibit = GuardOutput{9, true, false};
  OvaRPi.SetGuardOutputs();
  clock.advanceMilliseconds(2500);
  EXPECT_EQ("0 consoles, RX, band 0, 0 relays on, sequencer RX, 0 sequenced, 0 held, "
            "inhibit on, 2 s inhibited",
            serviceStatusLine(serviceStatusOf(OvaRPi)));
  OvaRPi.ActivateRelayOutputs();  // settled long ago: released
  fakeBoard.setPtt(true);
  ASSERT_TRUE(OvaRPi.IsPTTChanged());
  OvaRPi.ActivateRelayOutputs();  // nothing moves, and the radio is keyed at once
  EXPECT_EQ("0 consoles, TX, band 0, 0 relays on, sequencer TX, 1 sequenced, 0 held, "
            "inhibit off, 2 s inhibited",
            serviceStatusLine(serviceStatusOf(OvaRPi)));
}

// A session of passes: the time of each pass in monotonic milliseconds, the
// station's state then, and what goes to the service manager.
TEST(ServiceMessages, ReadyOnceThenStatusOnChangeAndWatchdogEveryPeriod) {
  const ServiceStatus idle{0, false, 15, 0, ""};
  const ServiceStatus oneConsole{1, false, 15, 1, ""};
  const ServiceStatus keyed{1, true, 15, 2, ""};
  struct Pass {
    int64_t nowMs;
    ServiceStatus status;
    const char* messages;
  };
  const Pass passes[] = {
      {5000, idle, "READY=1\nSTATUS=0 consoles, RX, band 15, 0 relays on"},
      {5010, idle, ""},
      {6999, idle, ""},
      {7000, idle, "WATCHDOG=1"},
      {7010, oneConsole, "STATUS=1 console, RX, band 15, 1 relay on"},
      {7020, oneConsole, ""},
      {8990, keyed, "STATUS=1 console, TX, band 15, 2 relays on"},
      // A pass that took long: the next keep-alive is a period after this one.
      {9500, keyed, "WATCHDOG=1"},
      {11000, oneConsole, "STATUS=1 console, RX, band 15, 1 relay on"},
      {11499, oneConsole, ""},
      {11500, idle, "STATUS=0 consoles, RX, band 15, 0 relays on\nWATCHDOG=1"},
      {13499, idle, ""},
  };
  ServiceNotifier notifier;
  for (const Pass& pass : passes) {
    EXPECT_EQ(pass.messages, serviceMessages(notifier, pass.status, pass.nowMs))
        << "at " << pass.nowMs << " ms";
  }
}

TEST(ServiceMessages, KeepAliveFollowsAShorterWatchdogTime) {
  struct Case {
    uint64_t watchdogUsec;
    int64_t periodMs;
  };
  const Case cases[] = {
      {0, 2000},          // no watchdog time given
      {10000000, 2000},   // the unit's 10 s
      {4000000, 2000},
      {3000000, 1500},    // half of a shorter one
      {1000000, 500},
      {1500, 0},          // every pass
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.periodMs, watchdogPeriodMs(c.watchdogUsec)) << c.watchdogUsec << " us";
  }

  ServiceNotifier notifier;
  notifier.periodMs = watchdogPeriodMs(1000000);
  const ServiceStatus idle;
  EXPECT_EQ("READY=1\nSTATUS=0 consoles, RX, band 0, 0 relays on",
            serviceMessages(notifier, idle, 100));
  EXPECT_EQ("", serviceMessages(notifier, idle, 599));
  EXPECT_EQ("WATCHDOG=1", serviceMessages(notifier, idle, 600));
  EXPECT_EQ("WATCHDOG=1", serviceMessages(notifier, idle, 1100));
}

// A message that the service manager did not take: the next comes after the
// retry time and tells everything it told, and what changed meanwhile.
TEST(ServiceMessages, AfterADroppedMessageTheNextCarriesTheWholeState) {
  const ServiceStatus idle{0, false, 15, 0, ""};
  const ServiceStatus oneConsole{1, false, 15, 1, ""};
  const ServiceStatus keyed{1, true, 15, 2, ""};
  struct Pass {
    int64_t nowMs;
    ServiceStatus status;
    const char* messages;
    bool dropped;
  };
  const Pass passes[] = {
      {1000, idle, "READY=1\nSTATUS=0 consoles, RX, band 15, 0 relays on", true},
      {1010, idle, "", false},
      {1099, oneConsole, "", false},
      {1100, oneConsole, "READY=1\nSTATUS=1 console, RX, band 15, 1 relay on", false},
      {1110, oneConsole, "", false},
      {1500, keyed, "STATUS=1 console, TX, band 15, 2 relays on", true},
      {1550, oneConsole, "", false},
      // Back to the state last told, yet the message carries it again.
      {1600, oneConsole, "STATUS=1 console, RX, band 15, 1 relay on\nWATCHDOG=1", true},
      {1700, oneConsole, "STATUS=1 console, RX, band 15, 1 relay on\nWATCHDOG=1", false},
      {1710, oneConsole, "", false},
      {3699, oneConsole, "", false},
      {3700, oneConsole, "WATCHDOG=1", true},
      {3800, oneConsole, "STATUS=1 console, RX, band 15, 1 relay on\nWATCHDOG=1", false},
      {3810, keyed, "STATUS=1 console, TX, band 15, 2 relays on", false},
  };
  ServiceNotifier notifier;
  uint64_t dropped = 0;
  for (const Pass& pass : passes) {
    const std::string messages = serviceMessages(notifier, pass.status, pass.nowMs);
    EXPECT_EQ(pass.messages, messages) << "at " << pass.nowMs << " ms";
    if (pass.dropped) {
      serviceMessagesDropped(notifier, messages, pass.nowMs);
      ++dropped;
    }
  }
  EXPECT_EQ(dropped, notifier.dropped);
}

// WATCHDOG_USEC and WATCHDOG_PID as systemd sets them, or left unset.
TEST(WatchdogFromEnvironment, OnlyAWholeNumberForThisProcess) {
  const std::string self = std::to_string(getpid());
  const std::string other = std::to_string(getpid() + 1);
  struct Case {
    std::optional<std::string> usec;
    std::optional<std::string> pid;
    uint64_t taken;
  };
  const Case cases[] = {
      {"10000000", std::nullopt, 10000000},
      {"10000000", self, 10000000},
      {"10000000", other, 0},
      {"10000000", "", 0},
      {std::nullopt, self, 0},
      {"", std::nullopt, 0},
      {"-5", std::nullopt, 0},
      {"+5", std::nullopt, 0},
      {"10s", std::nullopt, 0},
      {" 10", std::nullopt, 0},
      {"99999999999999999999999", std::nullopt, 0},
  };
  const auto set = [](const char* name, const std::optional<std::string>& value) {
    if (value) {
      setenv(name, value->c_str(), 1);
    } else {
      unsetenv(name);
    }
  };
  for (const Case& c : cases) {
    set("WATCHDOG_USEC", c.usec);
    set("WATCHDOG_PID", c.pid);
    EXPECT_EQ(c.taken, watchdogUsecFromEnvironment())
        << c.usec.value_or("(unset)") << ", pid " << c.pid.value_or("(unset)");
  }
  unsetenv("WATCHDOG_USEC");
  unsetenv("WATCHDOG_PID");
}

}  // namespace
