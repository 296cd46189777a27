#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "station/station.h"
#include "support/test_support.h"

namespace {

class RelayDriveTest : public StationTest {
 protected:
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
  const Case cases[] = {
      {"T", false, false, true}, {"T", true, false, true},  {"J", false, false, true},
      {"J", true, false, true},  {"K", false, false, true}, {"K", true, false, true},
      {"R", false, true, false}, {"R", true, true, false},  {"A", false, false, false},
      {"A", true, true, true},   {"*", false, false, false}, {"", false, false, false},
      {"", true, true, true},    {"TT", false, false, false}, {"t", true, true, true},
  };
  for (const Case& c : cases) {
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
  const std::vector<std::string> expected = {
      "write 18 1", "write 23 0", "write 24 0", "write 25 1", "write 8 1",  "write 7 1",
      "write 12 1", "write 16 1", "write 20 1", "write 21 1", "write 2 1",  "write 3 1",
      "write 4 1",  "write 17 1", "write 27 1", "write 22 1"};
  EXPECT_EQ(fakeBoard.calls, expected);
}

TEST_F(RelayDriveTest, OpenInputsMeanReceivingOnBand15) {
  EXPECT_TRUE(OvaRPi.IsBCDChanged());
  EXPECT_EQ(OvaRPi.bcdValue, 15u);
  EXPECT_FALSE(OvaRPi.IsPTTChanged());
  EXPECT_FALSE(OvaRPi.isTx);
}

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

}  // namespace
