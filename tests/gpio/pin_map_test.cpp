/*
 * Checks how OvaRPi sets up its pins against the wired BCM numbers. The fake board records each
 * call as a text line, so each test compares the whole ordered list of board calls and then the
 * pin records. Each input must be selected before its pull is set. Each relay output is selected,
 * then written 1, and left free and off.
 */
#include "gpio/pin_map.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "station/station.h"
#include "support/test_support.h"

namespace {

using PinMapTest = StationTest;

// BCM numbers as wired: inputs PTT, BCD 1, 2, 4, 8; outputs placeholder, relays 1..16.
const int kInputs[5] = {26, 5, 6, 13, 19};
// Index 0 is the placeholder, so index n is relay n, matching outputs[n].
const int kOutputs[17] = {0, 18, 23, 24, 25, 8, 7, 12, 16, 20, 21, 2, 3, 4, 17, 27, 22};

TEST_F(PinMapTest, InputsAreSelectedThenPulledUp) {
  OvaRPi.SetClassGPIOInputAttributes();
  std::vector<std::string> expected;
  for (int pin : kInputs) {
    expected.push_back("fsel " + std::to_string(pin) + " 0");
    expected.push_back("pud " + std::to_string(pin) + " 2");
  }
  EXPECT_EQ(fakeBoard.calls, expected);
  for (int i = 0; i < 5; ++i) {
    EXPECT_EQ(OvaRPi.inputPins[i].bcmPin, kInputs[i]) << i;
    EXPECT_FALSE(OvaRPi.inputPins[i].state) << i;
  }
}

TEST_F(PinMapTest, RelayOutputsAreSelectedThenSwitchedOffAndFreed) {
  // Whatever the records held before, every output starts free and off.
  OvaRPi.outputs[3].isAssigned = true;
  OvaRPi.outputs[3].ownerConsole = 2;
  OvaRPi.outputs[3].isOn = true;
  // BCM 24 is relay 3's pin. Its stale LOW level and record show that set-up overwrites both
  // rather than keeping them.
  fakeBoard.levels[24] = kLow;

  OvaRPi.SetClassGPIOOutputAttributes();
  // The placeholder's BCM 0 (the HAT's ID EEPROM) is left alone.
  std::vector<std::string> expected;
  for (int n = 1; n < 17; ++n) {
    const int pin = kOutputs[n];
    expected.push_back("fsel " + std::to_string(pin) + " 1");
    expected.push_back("write " + std::to_string(pin) + " 1");
  }
  EXPECT_EQ(fakeBoard.calls, expected);
  for (int n = 0; n < 17; ++n) {
    const GPIOOutput& output = OvaRPi.outputs[n];
    EXPECT_EQ(output.bcmPin, kOutputs[n]) << n;
    EXPECT_FALSE(output.isAssigned) << n;
    EXPECT_EQ(output.ownerConsole, 0) << n;
    EXPECT_FALSE(output.isOn) << n;
    // A level of HIGH means off: relayOn is false below for every relay after writes of 1.
    EXPECT_EQ(fakeBoard.levels[kOutputs[n]], kHigh) << n;
  }
  for (int n = 1; n <= 16; ++n) EXPECT_FALSE(fakeBoard.relayOn(n)) << n;
}

}  // namespace
