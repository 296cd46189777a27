/*
 * Drives the relay pins and reads the PTT and BCD inputs through OvaRPi, with a fake board that
 * records each write. ActivateRelayOutputs turns each relay's code, bit, isTx and the hot-switch
 * guard into one write per relay. IsBCDChanged and IsPTTChanged read the inputs, store bcdValue
 * and isTx, and report a change once. The later tests follow a relay through a transmission, from
 * the console's answer to whole loop passes, checking when a held relay switches and what is
 * printed.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/config_file.h"
#include "app/station_loop.h"
#include "station/station.h"
#include "support/test_support.h"

namespace {

class RelayDriveTest : public StationTest {
 protected:
  // Pins are set up first and the set-up writes are then cleared, so each test's call list holds
  // only its own writes.
  void SetUp() override {
    StationTest::SetUp();
    OvaRPi.SetClassGPIOInputAttributes();
    OvaRPi.SetClassGPIOOutputAttributes();
    fakeBoard.calls.clear();
  }
};

TEST_F(RelayDriveTest, RelayLevelPerCodeBitAndPtt) {
  struct Case {
    const char* code;
    bool bit;
    bool onReceiving;
    bool onTransmitting;
  };
  // Codes T, J and K are on only while transmitting, whatever the bit. R is on only while
  // receiving. A, the empty code and lowercase t follow the bit, so t is not taken as T. With the
  // bit clear, * and TT are off.
  const Case cases[] = {
      {"T", false, false, true}, {"T", true, false, true},  {"J", false, false, true},
      {"J", true, false, true},  {"K", false, false, true}, {"K", true, false, true},
      {"R", false, true, false}, {"R", true, true, false},  {"A", false, false, false},
      {"A", true, true, true},   {"*", false, false, false}, {"", false, false, false},
      {"", true, true, true},    {"TT", false, false, false}, {"t", true, true, true},
  };
  for (const Case& c : cases) {
    // Each case is run on both sides of PTT, so one code is checked receiving and transmitting.
    for (const bool tx : {false, true}) {
      OvaRPi.outputs[5].requestedByte = c.code;
      OvaRPi.outputs[5].isOn = c.bit;
      OvaRPi.isTx = tx;
      OvaRPi.ActivateRelayOutputs();
      EXPECT_EQ(fakeBoard.relayOn(5), tx ? c.onTransmitting : c.onReceiving)
          << "code '" << c.code << "' bit " << c.bit << (tx ? " transmitting" : " receiving");
    }
  }
}

TEST_F(RelayDriveTest, EveryRelayIsWrittenOnceInOrderAndThePlaceholderNever) {
  OvaRPi.outputs[1].requestedByte = "T";
  OvaRPi.outputs[2].requestedByte = "R";
  OvaRPi.outputs[3].requestedByte = "A";
  OvaRPi.outputs[3].isOn = true;
  OvaRPi.ActivateRelayOutputs();
  // While receiving, writes run from relay 1 to 16 and LOW means on. Relay 1 (T) gets write 18 1
  // (off). Relay 2 (R) gets write 23 0 (on). Relay 3 (A, bit set) gets write 24 0. Every other
  // relay gets 1, and BCM 0 does not appear.
  const std::vector<std::string> expected = {
      "write 18 1", "write 23 0", "write 24 0", "write 25 1", "write 8 1",  "write 7 1",
      "write 12 1", "write 16 1", "write 20 1", "write 21 1", "write 2 1",  "write 3 1",
      "write 4 1",  "write 17 1", "write 27 1", "write 22 1"};
  EXPECT_EQ(fakeBoard.calls, expected);
}

TEST_F(RelayDriveTest, OpenInputsMeanReceivingOnBand15) {
  // The first read counts as a change of BCD because the stored value differs from 15. Open PTT
  // means receiving, which is already the state, so no PTT change is reported.
  EXPECT_TRUE(OvaRPi.IsBCDChanged());
  EXPECT_EQ(OvaRPi.bcdValue, 15u);
  EXPECT_FALSE(OvaRPi.IsPTTChanged());
  EXPECT_FALSE(OvaRPi.isTx);
}

// Weights are BCM 5 = 1, 6 = 2, 13 = 4, 19 = 8, and a HIGH level is a set bit. So 1 + 4 = 5, and
// raising BCM 19 adds 8 for 13.
TEST_F(RelayDriveTest, BcdInputsAreBinaryWithBcm5TheLowestBit) {
  fakeBoard.levels[5] = kHigh;
  fakeBoard.levels[6] = kLow;
  fakeBoard.levels[13] = kHigh;
  fakeBoard.levels[19] = kLow;
  EXPECT_TRUE(OvaRPi.IsBCDChanged());
  EXPECT_EQ(OvaRPi.bcdValue, 5u);
  EXPECT_TRUE(OvaRPi.inputPins[1].state);
  EXPECT_FALSE(OvaRPi.inputPins[2].state);
  EXPECT_TRUE(OvaRPi.inputPins[3].state);
  EXPECT_FALSE(OvaRPi.inputPins[4].state);
  EXPECT_FALSE(OvaRPi.IsBCDChanged());

  fakeBoard.levels[19] = kHigh;
  EXPECT_TRUE(OvaRPi.IsBCDChanged());
  EXPECT_EQ(OvaRPi.bcdValue, 13u);
}

TEST_F(RelayDriveTest, PttChangeIsReportedOnce) {
  // PTT is active LOW. Pulling BCM 26 LOW sets isTx and inputPins[0].state, and each edge is
  // reported once.
  fakeBoard.levels[26] = kLow;
  EXPECT_TRUE(OvaRPi.IsPTTChanged());
  EXPECT_TRUE(OvaRPi.isTx);
  EXPECT_TRUE(OvaRPi.inputPins[0].state);
  EXPECT_FALSE(OvaRPi.IsPTTChanged());
  EXPECT_TRUE(OvaRPi.isTx);

  fakeBoard.levels[26] = kHigh;
  EXPECT_TRUE(OvaRPi.IsPTTChanged());
  EXPECT_FALSE(OvaRPi.isTx);
  EXPECT_FALSE(OvaRPi.IsPTTChanged());
}

// The hot-switch guard's line for relay n switched late to `state`.
std::string lateLine(int n, const char* state) {
  // The expected text carries the colour escapes and a fixed time of day, so captured output must
  // match it byte for byte.
  return "\e[1;31m12:00:00.000 HotSwitchGuard: Relay #" + std::to_string(n) +
         " held while transmitting, switched " + state + " after PTT release\e[0;m\n";
}

// While transmitting, the guard keeps every relay that does not follow PTT at
// its level; at PTT release they take their state in the same call, each with
// a line. Without the guard they switch at once, silently.
TEST_F(RelayDriveTest, HotSwitchGuardHoldsRelaysThatDoNotFollowPttUntilRelease) {
  for (const bool guard : {false, true}) {
    SCOPED_TRACE(guard ? "guard on" : "guard off");
    OvaRaspberryPi& rpi = OvaRPi;
    // Re-running set-up frees and switches off every output, so the guard-off round leaves nothing
    // for the guard-on round.
    rpi.SetClassGPIOOutputAttributes();
    rpi.hotSwitchGuard = guard;
    rpi.isTx = false;
    auto set = [&](int n, const char* code, bool bit) {
      rpi.outputs[n].requestedByte = code;
      rpi.outputs[n].isOn = bit;
    };
    set(1, "T", false);
    set(2, "R", false);
    set(5, "A", true);
    set(7, "B", true);
    set(9, "C", false);
    // This is the baseline while receiving: 5 and 7 on, 2 on (R), 1 and 9 off.
    rpi.ActivateRelayOutputs();

    CapturedOutput whileTransmitting;
    rpi.isTx = true;
    set(5, "A", false);  // switched off by its console
    set(6, "B", true);   // claimed and switched on
    set(7, "", false);   // freed
    set(3, "T", false);  // claimed to follow PTT
    set(9, "C", true);   // on, and off again before PTT release
    rpi.ActivateRelayOutputs();
    set(9, "C", false);
    rpi.ActivateRelayOutputs();
    EXPECT_EQ(whileTransmitting.text(), "");
    // Relays coded T or R switch at once even with the guard.
    EXPECT_TRUE(fakeBoard.relayOn(1));
    EXPECT_FALSE(fakeBoard.relayOn(2));
    EXPECT_TRUE(fakeBoard.relayOn(3));
    // With the guard, 5 and 7 stay on and 6 stays off, as they were before PTT. Without it, they
    // take their new state.
    EXPECT_EQ(fakeBoard.relayOn(5), guard);
    EXPECT_EQ(fakeBoard.relayOn(6), !guard);
    EXPECT_EQ(fakeBoard.relayOn(7), guard);
    EXPECT_FALSE(fakeBoard.relayOn(9));

    CapturedOutput atRelease;
    rpi.isTx = false;
    fakeBoard.calls.clear();
    rpi.ActivateRelayOutputs();
    // A line is printed only for a held relay whose level changes at release. Relay 9 went on and
    // off again, so it ends where it started and prints nothing.
    EXPECT_EQ(atRelease.text(),
              guard ? lateLine(5, "OFF") + lateLine(6, "ON") + lateLine(7, "OFF") : "");
    EXPECT_EQ(fakeBoard.calls.size(), 16u);
    // Index 0 is the placeholder. After release, only relay 2 (R while receiving) and relay 6 (B,
    // bit set) are on.
    const bool expected[17] = {false, false, true, false, false, false, true};
    for (int n = 1; n <= 16; ++n) EXPECT_EQ(fakeBoard.relayOn(n), expected[n]) << n;
  }
}

TEST_F(RelayDriveTest, HeldRelaysAreReportedOnceAndReleaseOnlyAfterTransmitting) {
  OvaRaspberryPi& rpi = OvaRPi;
  rpi.hotSwitchGuard = true;
  rpi.outputs[4].requestedByte = "A";
  rpi.outputs[4].isOn = true;
  rpi.isTx = true;
  CapturedOutput out;
  // Three calls while transmitting leave relay 4 at its level from before PTT, and print nothing
  // yet.
  for (int call = 0; call < 3; ++call) rpi.ActivateRelayOutputs();
  EXPECT_FALSE(fakeBoard.relayOn(4));
  // Recoded to follow PTT while transmitting: it switches at once, no longer held.
  rpi.outputs[4].requestedByte = "K";
  rpi.ActivateRelayOutputs();
  EXPECT_TRUE(fakeBoard.relayOn(4));
  rpi.outputs[4].requestedByte = "A";
  rpi.outputs[4].isOn = false;
  rpi.ActivateRelayOutputs();
  EXPECT_TRUE(fakeBoard.relayOn(4));
  rpi.isTx = false;
  rpi.ActivateRelayOutputs();
  rpi.ActivateRelayOutputs();
  EXPECT_FALSE(fakeBoard.relayOn(4));
  // Two calls after release give one line, saying OFF, the state relay 4 finally takes.
  EXPECT_EQ(out.text(), lateLine(4, "OFF"));
}

// Whole passes: the console's table and answer change while transmitting,
// the pin waits for the pass that sees PTT released.
TEST_F(RelayDriveTest, GuardedRelaySwitchesInThePassThatSeesPttReleased) {
  OvaRaspberryPi& rpi = OvaRPi;
  rpi.SetClassOvaRPiAttributes();
  rpi.SetClassOvaConAttributes(0);
  rpi.hotSwitchGuard = true;
  // With no socket, and beacon and config-check times later than the test epoch, the passes only
  // read inputs and drive relays.
  rpi.udpSocket = -1;
  rpi.nextBeaconTime = kTestEpoch + 1000000;
  configCheckTime = kTestEpoch + 1000000;
  isProgramLaunch = false;
  fakeBoard.setBcd(0);
  OvaConsoles& console = rpi.consoles[1];
  console.inUse = true;
  console.consoleNetName = "Shack-PC";
  console.source = "Manual";
  rpi.consoleCount = 1;
  rpi.highestConsole = 1;
  // Console 1 asks relay 1 as T and relay 2 as A, and the rest as *. The bits string decides relay
  // 2's bit. Each answer builds the strings and checksum, then drives the relays.
  auto answer = [&](const char* bits) {
    console.requestedBytes = "TA**************";
    console.requestedBits = bits;
    rpi.consoleNumber = 1;
    rpi.BuildBitsAndBytesStrings(1);
    rpi.CalculateSentCheckSumMD5(1);
    rpi.ActivateRelayOutputs();
  };
  answer("0100000000000000");
  ASSERT_TRUE(fakeBoard.relayOn(2));

  fakeBoard.setPtt(true);
  {
    CapturedOutput quiet;
    runPass();
  }
  ASSERT_TRUE(rpi.isTx);
  EXPECT_TRUE(fakeBoard.relayOn(1));
  // The console table already shows relay 2 assigned off, with an assign packet, yet the pin stays
  // on while PTT is held.
  answer("0000000000000000");
  EXPECT_EQ(console.assignedBits, "0000000000000000");
  EXPECT_EQ(console.sendPacketType, "assign");
  EXPECT_TRUE(fakeBoard.relayOn(2));
  {
    CapturedOutput quiet;
    runPass();
  }
  EXPECT_TRUE(fakeBoard.relayOn(2));

  fakeBoard.setPtt(false);
  CapturedOutput out;
  // The pass that sees PTT released switches relay 1 (T) off and the held relay 2 off, printing
  // relay 2's line.
  runPass();
  EXPECT_FALSE(rpi.isTx);
  EXPECT_FALSE(fakeBoard.relayOn(1));
  EXPECT_FALSE(fakeBoard.relayOn(2));
  EXPECT_NE(out.text().find(lateLine(2, "OFF")), std::string::npos);
}

}  // namespace
