// The outputs that guard the relays (TX inhibit, sequenced PTT out), driven
// with the relays in gpio/relay_drive.cpp: their timeline, and their promises
// checked after every pin write over thousands of random sequences.
#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "app/config_file.h"
#include "app/station_loop.h"
#include "gpio/pin_map.h"
#include "gpio/relay_drive.h"
#include "station/station.h"
#include "support/test_support.h"

namespace {

constexpr uint8_t kInhibitPin = 9;
constexpr uint8_t kPttOutPin = 10;

struct GuardSettings {
  bool inhibit = true;
  bool sequencer = true;
  bool inhibitHigh = true;
  bool pttHigh = true;
  int settleMs = 25;
  int leadMs = 25;
  int tailMs = 25;
  bool hotSwitchGuard = false;
};

int64_t monotonicUs(const ManualClock& clock) {
  return clock.monotonic.seconds * 1000000 + clock.monotonic.microseconds;
}

// A board that checks, after every pin write, what the guard outputs promise:
// - no relay level changes while the PTT out is active;
// - the PTT out goes active only while the inhibit is not, and no sooner
//   than the lead (after the settle time, with an inhibit) after the last
//   relay change;
// - relays change no sooner than the tail after the PTT out went inactive;
// - the inhibit is active before every relay change, and until the settle
//   time after it.
// Broken promises are kept, with the write and its time, in `broken`.
class PromiseBoard : public FakeBoard {
 public:
  PromiseBoard(ManualClock& clock, const GuardSettings& settings)
      : clock_(clock), settings_(settings) {
    lastRelayChangeUs = monotonicUs(clock);
    // Before the station starts, neither output is active.
    levels[kPttOutPin] = settings.pttHigh ? kLow : kHigh;
    levels[kInhibitPin] = settings.inhibitHigh ? kLow : kHigh;
  }

  bool pttOutActive() const {
    return settings_.sequencer && (levels[kPttOutPin] == kHigh) == settings_.pttHigh;
  }
  bool inhibitActive() const {
    return settings_.inhibit && (levels[kInhibitPin] == kHigh) == settings_.inhibitHigh;
  }
  bool isRelayPin(uint8_t pin) const {
    for (int n = 1; n <= 16; ++n) {
      if (kOutputBcmPins[n] == pin) return true;
    }
    return false;
  }

  void write(uint8_t pin, uint8_t level) override {
    // Now and then a write is held up (the system runs something else).
    if (heldUpAtMostUs > 0 && random_() % 8 == 0) {
      clock_.advanceMicroseconds(static_cast<int64_t>(random_() % heldUpAtMostUs));
    }
    const int64_t now = monotonicUs(clock_);
    const auto breaks = [&](const std::string& promise) {
      broken.push_back(promise + " (write " + std::to_string(pin) + " " + std::to_string(level) +
                       " at " + std::to_string(now) + " us)");
    };
    if (isRelayPin(pin) && level != levels[pin] && !stopping) {
      if (pttOutActive()) breaks("a relay moved while the PTT out was active");
      if (pttEverOn && now - pttOffUs < settings_.tailMs * 1000LL) {
        breaks("a relay moved within the tail");
      }
      if (settings_.inhibit && !inhibitActive()) breaks("a relay moved while not inhibited");
      lastRelayChangeUs = now;
    }
    const bool wasPttActive = pttOutActive();
    const bool wasInhibit = inhibitActive();
    FakeBoard::write(pin, level);
    if (settings_.sequencer && pin == kPttOutPin && pttOutActive() != wasPttActive) {
      if (pttOutActive()) {
        const int64_t lead =
            (settings_.leadMs + (settings_.inhibit ? settings_.settleMs : 0)) * 1000LL;
        if (now - lastRelayChangeUs < lead) breaks("the PTT out went active within the lead");
        if (inhibitActive()) breaks("the PTT out went active while inhibited");
        ++keyings;
        lastKeyingLateUs = now - lastRelayChangeUs - lead;
      } else {
        pttOffUs = now;
        pttEverOn = true;
      }
    }
    if (settings_.inhibit && pin == kInhibitPin && wasInhibit && !inhibitActive() &&
        now - lastRelayChangeUs < settings_.settleMs * 1000LL) {
      breaks("the inhibit was released within the settle time");
    }
  }

  unsigned heldUpAtMostUs = 0;

  // A stop releases the radio, inhibits and switches the relays off at once.
  bool stopping = false;
  int64_t lastRelayChangeUs = 0;
  int64_t pttOffUs = 0;
  bool pttEverOn = false;
  int keyings = 0;
  int64_t lastKeyingLateUs = 0;
  std::vector<std::string> broken;

 private:
  ManualClock& clock_;
  const GuardSettings settings_;
  std::mt19937 random_{99};
};

class RelayGuardsTest : public StationTest {
 protected:
  void TearDown() override {
    setBoard(&fakeBoard);
    StationTest::TearDown();
  }

  // The station as the start-up leaves it, with these guards, on `board`.
  void startStation(const GuardSettings& settings, PromiseBoard& board) {
    resetStation();
    setBoard(&board);
    OvaRaspberryPi& rpi = OvaRPi;
    rpi.SetClassOvaRPiAttributes();
    rpi.SetClassGPIOInputAttributes();
    rpi.SetClassGPIOOutputAttributes();
    for (int k = 0; k <= 30; ++k) rpi.SetClassOvaConAttributes(k);
    rpi.udpSocket = -1;
    rpi.bandixVerbose = false;
    rpi.hotSwitchGuard = settings.hotSwitchGuard;
    configCheckTime = INT64_MAX / 2;
    rpi.nextBeaconTime = INT64_MAX / 2;
    rpi.nextNoticeTime = INT64_MAX / 2;
    if (settings.inhibit) rpi.txInhibit = GuardOutput{kInhibitPin, settings.inhibitHigh, false};
    if (settings.sequencer) rpi.pttOut = GuardOutput{kPttOutPin, settings.pttHigh, false};
    rpi.relaySettleMs = settings.settleMs;
    rpi.sequencerLeadMs = settings.leadMs;
    rpi.sequencerTailMs = settings.tailMs;
    rpi.SetGuardOutputs();
    board.setBcd(0);
  }

  // A pass of the loop in which no datagram arrives.
  void pass() { runPassWithDatagram("", "10.213.0.2"); }

  // Time passes as the loop lets it: a pass every 10 ms, or sooner at the
  // guards' deadline.
  void runFor(int64_t microseconds) {
    const int64_t end = monotonicUs(clock) + microseconds;
    for (int passes = 0;; ++passes) {
      ASSERT_LT(passes, 100000) << "the guards' deadline does not move on";
      const int64_t now = monotonicUs(clock);
      int64_t next = now + 10000;
      if (OvaRPi.guardDeadlineUs != 0 && OvaRPi.guardDeadlineUs < next) {
        next = std::max(now, OvaRPi.guardDeadlineUs);
      }
      if (next > end) {
        clock.advanceMicroseconds(end - now);
        return;
      }
      clock.advanceMicroseconds(next - now);
      pass();
    }
  }

  // A console claims relay n with `code` and `bit` (or frees it with "*"),
  // and the relays are driven as its answer drives them.
  void consoleAsks(int n, const std::string& code, bool bit) {
    GPIOOutput& output = OvaRPi.outputs[n];
    output.isAssigned = code != "*";
    output.ownerConsole = output.isAssigned ? 1 : 0;
    output.requestedByte = code;
    output.isOn = output.isAssigned && bit;
    OvaRPi.ActivateRelayOutputs();
  }
};

TEST_F(RelayGuardsTest, FootswitchTimeline) {
  const GuardSettings settings;  // inhibit and sequencer, 25 ms each, active HIGH
  PromiseBoard board(clock, settings);
  startStation(settings, board);
  consoleAsks(1, "T", false);
  consoleAsks(2, "R", false);
  runFor(100000);
  board.calls.clear();
  EXPECT_FALSE(OvaRPi.txInhibit.isActive);

  // Pressed at 0: inhibit, T on, R off; settled at 25: inhibit released;
  // keyed at 50. Released at 200: unkeyed at once; relays back at 225;
  // released inhibit at 250.
  board.setPtt(true);
  pass();
  const int64_t pressed = monotonicUs(clock);
  EXPECT_EQ(OvaRPi.sequencerStateText(), "TX requested (relays settling)");
  EXPECT_TRUE(board.relayOn(1));
  EXPECT_FALSE(board.relayOn(2));
  EXPECT_TRUE(OvaRPi.txInhibit.isActive);
  runFor(24999);
  EXPECT_TRUE(OvaRPi.txInhibit.isActive);
  runFor(1);
  EXPECT_FALSE(OvaRPi.txInhibit.isActive);
  EXPECT_EQ(monotonicUs(clock) - pressed, 25000);
  runFor(24999);
  EXPECT_FALSE(OvaRPi.pttOut.isActive);
  runFor(1);
  EXPECT_TRUE(OvaRPi.pttOut.isActive);
  EXPECT_EQ(board.lastKeyingLateUs, 0);
  EXPECT_EQ(OvaRPi.sequencerStateText(), "TX");
  runFor(150000);

  board.setPtt(false);
  pass();
  EXPECT_FALSE(OvaRPi.pttOut.isActive);
  EXPECT_EQ(OvaRPi.sequencerStateText(), "tail");
  EXPECT_TRUE(board.relayOn(1));
  runFor(24999);
  EXPECT_TRUE(board.relayOn(1));
  runFor(1);
  EXPECT_FALSE(board.relayOn(1));
  EXPECT_TRUE(board.relayOn(2));
  EXPECT_TRUE(OvaRPi.txInhibit.isActive);
  EXPECT_EQ(OvaRPi.sequencerStateText(), "RX");
  runFor(25000);
  EXPECT_FALSE(OvaRPi.txInhibit.isActive);
  EXPECT_EQ(OvaRPi.sequencedTransmissions, 1u);
  // Inhibited at the start (125 ms after the set-up, released at 25), then
  // 25 ms for each of the two moves.
  EXPECT_EQ(OvaRPi.inhibitedMicroseconds(monotonicUs(clock)), 75000);
  EXPECT_EQ(board.broken, std::vector<std::string>{});
}

// Thousands of random sequences of PTT presses and releases, console claims
// and releases, band changes, passing time and stops, with random settings:
// the board checks every promise after every write. Each sequence ends with a
// stop, after time enough for everything to have settled when none came
// earlier.
TEST_F(RelayGuardsTest, PromisesHoldOverRandomSequences) {
  std::mt19937 random(20261213);
  const auto pick = [&random](int count) { return static_cast<int>(random() % count); };
  const int kTimes[] = {0, 1, 7, 25, 100};
  const char* const kCodes[] = {"T", "R", "J", "K", "A", "B", "*"};
  int keyings = 0;
  uint64_t held = 0;
  int stopsMidway = 0;
  for (int sequence = 0; sequence < 3000; ++sequence) {
    GuardSettings settings;
    const int guards = pick(4);  // inhibit only, sequencer only, both (twice as often)
    settings.inhibit = guards != 1;
    settings.sequencer = guards != 0;
    settings.inhibitHigh = pick(2) == 0;
    settings.pttHigh = pick(2) == 0;
    settings.settleMs = kTimes[pick(5)];
    settings.leadMs = kTimes[pick(5)];
    settings.tailMs = kTimes[pick(5)];
    settings.hotSwitchGuard = pick(4) == 0;
    PromiseBoard board(clock, settings);
    if (pick(3) == 0) board.heldUpAtMostUs = static_cast<unsigned>(1 + pick(5000));
    std::ostringstream trace;
    trace << "sequence " << sequence << ": inhibit " << settings.inhibit << " sequencer "
          << settings.sequencer << " settle " << settings.settleMs << " lead " << settings.leadMs
          << " tail " << settings.tailMs << " hot-switch guard " << settings.hotSwitchGuard
          << " writes held up " << board.heldUpAtMostUs << " us at most\n";
    bool keyed = false;
    bool stopped = false;
    std::string printed;
    std::vector<std::string> unsettled;
    {
      CapturedOutput log;
      startStation(settings, board);
      const int steps = 5 + pick(40);
      for (int step = 0; step < steps && !stopped; ++step) {
        const int what = pick(16);
        if (what < 4) {
          keyed = !keyed;
          board.setPtt(keyed);
          trace << (keyed ? "press" : "release") << ", ";
          pass();
        } else if (what < 7) {
          const int n = 1 + pick(6);
          const char* code = kCodes[pick(7)];
          const bool bit = pick(2) == 0;
          trace << "console " << n << code << bit << ", ";
          consoleAsks(n, code, bit);
        } else if (what < 8) {
          const unsigned band = static_cast<unsigned>(pick(16));
          trace << "band " << band << ", ";
          board.setBcd(band);
        } else if (what < 15) {
          const int64_t us = pick(4) == 0 ? pick(100) : pick(80000);
          trace << us << " us, ";
          runFor(us);
        } else if (pick(6) == 0) {
          trace << "stop";
          board.stopping = true;
          OvaRPi.SwitchOffForStop();
          stopped = true;
        } else {
          trace << "pass, ";
          pass();
        }
      }
      if (!stopped) {
        runFor(3000000);
        // Settled: the radio keyed exactly while the PTT input is, the
        // inhibit released, and every relay where its console wants it.
        if (settings.sequencer && board.pttOutActive() != keyed) {
          unsettled.push_back("the PTT out does not follow the PTT input");
        }
        if (settings.inhibit && board.inhibitActive()) unsettled.push_back("still inhibited");
        for (int n = 1; n <= 16; ++n) {
          const GPIOOutput& output = OvaRPi.outputs[n];
          const std::string& code = output.requestedByte;
          const bool followsPtt = code == "T" || code == "J" || code == "K" || code == "R";
          if (!followsPtt && settings.hotSwitchGuard && keyed) continue;
          // A change that came while the radio was keyed waits for the tail.
          if (settings.sequencer && keyed && output.isHeld) continue;
          const bool wanted = code == "R" ? !keyed : followsPtt ? keyed : output.isOn;
          if (board.relayOn(n) != wanted || output.heldBySequencer) {
            unsettled.push_back("relay " + std::to_string(n) + " is not where it is wanted");
          }
        }
        board.stopping = true;
        OvaRPi.SwitchOffForStop();
      } else {
        ++stopsMidway;
      }
      printed = log.text();
    }
    EXPECT_EQ(unsettled, std::vector<std::string>{}) << trace.str();
    // The stop: radio unkeyed, inhibit active, every relay off.
    EXPECT_FALSE(board.pttOutActive()) << trace.str();
    EXPECT_TRUE(board.inhibitActive() || !settings.inhibit) << trace.str();
    for (int n = 1; n <= 16; ++n) EXPECT_FALSE(board.relayOn(n)) << n << "\n" << trace.str();
    ASSERT_EQ(board.broken, std::vector<std::string>{}) << trace.str();
    // One line for each change held.
    size_t lines = 0;
    for (size_t at = printed.find("Sequencer: Relay #"); at != std::string::npos;
         at = printed.find("Sequencer: Relay #", at + 1)) {
      ++lines;
    }
    ASSERT_EQ(lines, OvaRPi.changesHeld) << trace.str();
    keyings += board.keyings;
    held += OvaRPi.changesHeld;
    if (HasFailure()) break;
  }
  // The sequences reach every corner often enough to mean something.
  EXPECT_GT(keyings, 1000);
  EXPECT_GT(held, 300u);
  EXPECT_GT(stopsMidway, 100);
}

}  // namespace
