/*
 * Checks the station record as the constructor leaves it under the test clock: settings, counters,
 * the one-character codes and their lists, the fifty empty console slots and the timers taken from
 * the clock. Then it checks that SetClassOvaRPiAttributes clears only the launch flags.
 * startClockAt restamps the record, so the same timer rules are checked past the 32-bit seconds
 * limit.
 */
#include "station/station.h"

#include <gtest/gtest.h>

#include <string>

#include "app/clock.h"
#include "support/test_support.h"

namespace {

// 2040-01-01 00:00:00 UTC.
constexpr int64_t k2040 = 2208988800;

// The station as construction leaves it, stamped by the clock in use
// (kTestEpoch here).
class StationRecordTest : public StationTest {};

TEST_F(StationRecordTest, DefaultsRightAfterConstruction) {
  const OvaRaspberryPi& rpi = OvaRPi;

  EXPECT_EQ(rpi.rpiPort, 13066);
  EXPECT_TRUE(rpi.bandixVerbose);
  EXPECT_FALSE(rpi.hotSwitchGuard);
  EXPECT_EQ(rpi.udpSocket, 0);
  EXPECT_EQ(rpi.stationName, "");
  EXPECT_EQ(rpi.rpiUpdateLink, "n/a");
  EXPECT_EQ(rpi.rpiUpdateFileName, "");
  EXPECT_EQ(rpi.lastSource, "");
  EXPECT_EQ(rpi.maxConsoles, 30u);
  EXPECT_EQ(rpi.consoleDisconnect, 60);
  EXPECT_EQ(rpi.noticeInterval, 15);
  EXPECT_EQ(rpi.beaconInterval, 15);
  EXPECT_EQ(rpi.radioInfoInterval, 10);
  EXPECT_EQ(rpi.consoleCount, 0u);
  EXPECT_EQ(rpi.highestConsole, 0u);
  EXPECT_EQ(rpi.consoleNumber, 0);
  EXPECT_FALSE(rpi.isTx);
  EXPECT_EQ(rpi.bcdValue, 0u);

  // A beacon is due on the first pass; the first periodic RadioInfo is 10 s away.
  EXPECT_EQ(rpi.nextBeaconTime, kTestEpoch - 1);
  EXPECT_EQ(rpi.nextRadioInfoTime, kTestEpoch + 10);
  EXPECT_EQ(rpi.nextNoticeTime, kTestEpoch + 15);
  EXPECT_EQ(rpi.launchTime, kTestEpoch);

  // Inputs start at zero; no output is held.
  for (const InputPin& pin : rpi.inputPins) {
    EXPECT_FALSE(pin.state);
    EXPECT_EQ(pin.bcmPin, 0);
  }
  for (const GPIOOutput& output : rpi.outputs) {
    EXPECT_FALSE(output.isAssigned);
    EXPECT_EQ(output.ownerConsole, 0);
  }
}

TEST_F(StationRecordTest, EveryCodeIsOneCharacter) {
  const OvaRaspberryPi& rpi = OvaRPi;
  const std::string codes[] = {rpi.bitOn,  rpi.bitOff,     rpi.code1,    rpi.code2,
                               rpi.codeD,  rpi.codeM,      rpi.codeNone, rpi.codeO,
                               rpi.codeF,  rpi.codeNetOn,  rpi.codeNetOff, rpi.codeR,
                               rpi.codeT,  rpi.codeA,      rpi.codeB,    rpi.codeN,
                               rpi.codeJ,  rpi.codeK,      rpi.codeSmallC, rpi.codeC};
  std::string joined;
  for (const std::string& code : codes) {
    EXPECT_EQ(code.size(), 1u) << code;
    joined += code;
  }
  // The twenty codes are joined in the order listed, so this one string checks every value at
  // once.
  EXPECT_EQ(joined, "1012DM*OFXxRTABNJKcC");
  // Each list starts and ends with a comma, so every code is enclosed by commas.
  EXPECT_EQ(rpi.byteCodeList, ",1,2,3,M,O,F,x,X,R,T,A,B,N,J,K,c,C,");
  EXPECT_EQ(rpi.pttCodeList, ",J,K,R,T,");
}

TEST_F(StationRecordTest, SlotsStartEmpty) {
  const OvaRaspberryPi& rpi = OvaRPi;
  // The test stops here if the slot count changes, before the loop indexes 50 slots.
  ASSERT_EQ(OvaRaspberryPi::kSlotCount, 50);
  for (int k = 0; k < OvaRaspberryPi::kSlotCount; ++k) {
    SCOPED_TRACE(k);
    const OvaConsoles& slot = rpi.consoles[k];
    EXPECT_FALSE(slot.inUse);
    EXPECT_EQ(slot.slotNumber, 0u);
    EXPECT_EQ(slot.logPort, "12060");
    EXPECT_EQ(slot.radioNr, "1");
    EXPECT_EQ(slot.rpiNr, "1");
    EXPECT_EQ(slot.rcvdBcdValue, 15);
    EXPECT_EQ(slot.rcvdPacketLength, 0);
    EXPECT_EQ(slot.requestedBits, "");
    EXPECT_EQ(slot.consoleNetName, "");
    EXPECT_EQ(slot.disconnectTime, kTestEpoch);
    EXPECT_EQ(slot.lastHeardTime, kTestEpoch);
    // No XML document has been parsed into any slot yet.
    EXPECT_EQ(slot.xmlDoc.FirstChildElement(), nullptr);
  }
}

class StationClockTest : public StationTest {};

// Construction-time timers taken from the clock in use keep whole seconds
// past January 2038.
TEST_F(StationClockTest, TimersIn2040) {
  startClockAt(k2040);
  const OvaRaspberryPi& rpi = OvaRPi;
  EXPECT_EQ(rpi.nextRadioInfoTime, k2040 + 10);
  EXPECT_EQ(rpi.nextBeaconTime, k2040 - 1);
  EXPECT_EQ(rpi.nextNoticeTime, k2040 + 15);
  EXPECT_EQ(rpi.launchTime, k2040);
  // Slots 30 and 49 are both past maxConsoles, which shows that all fifty slots are stamped, not
  // only the usable ones.
  EXPECT_EQ(rpi.consoles[30].disconnectTime, k2040);
  EXPECT_EQ(rpi.consoles[49].lastHeardTime, k2040);
}

TEST_F(StationClockTest, LaunchAttributesClearTheFlags) {
  OvaRaspberryPi& rpi = OvaRPi;
  rpi.isTx = true;
  rpi.receivePending = true;
  rpi.assignPending = true;
  rpi.consoleNumber = 7;
  rpi.bcdValue = 9;
  rpi.SetClassOvaRPiAttributes();
  EXPECT_FALSE(rpi.isTx);
  EXPECT_FALSE(rpi.receivePending);
  EXPECT_FALSE(rpi.assignPending);
  EXPECT_EQ(rpi.consoleNumber, 0);
  // bcdValue keeps the 9 set above.
  EXPECT_EQ(rpi.bcdValue, 9u);  // not one of the launch flags
}

}  // namespace
