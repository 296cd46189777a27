/*
 * Tests the station's silence watch, coutNoPacketNotice, which prints an idle line or a
 * per-console "no packets" notice every fifteen seconds and releases a console once its disconnect
 * time comes, along with every relay it held. A fake clock, counted in seconds from kTestEpoch,
 * drives each case. hear() plays a parsed console packet and stamps that console's deadlines,
 * give() hands it relay outputs, and watchUntil() or clock.set() moves time before the watch runs.
 * The pass tests run whole main-loop passes through runPass, some with real UDP packets on a
 * private network, to check that release, relays and reception agree within a single pass.
 */
#include "display/notices.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "app/config_file.h"
#include "app/station_loop.h"
#include "station/console_table.h"
#include "station/station.h"
#include "support/test_support.h"

namespace {

// The largest int64_t, so a deadline set to it is never reached during a test.
constexpr int64_t kNever = std::numeric_limits<int64_t>::max();

// Fixture over StationTest: the fake clock, fakeBoard and the shared OvaRPi station, reset before
// each test.
class NoticesTest : public StationTest {
 protected:
  void SetUp() override {
    StationTest::SetUp();
    // As at start-up: pins known, every slot reset.
    OvaRPi.SetClassGPIOInputAttributes();
    OvaRPi.SetClassGPIOOutputAttributes();
    OvaRPi.SetClassOvaConAttributes(0);
  }

  // A console packet accepted now: what the receive step of a pass does
  // once the packet has been parsed into slot 0.
  int hear(const std::string& name, const std::string& radioNr = "1",
           const std::string& source = "Manual") {
    OvaRaspberryPi& rpi = OvaRPi;
    OvaConsoles& staging = rpi.consoles[0];
    staging.consoleNetName = name;
    staging.consoleIPAddress = "10.213.0.5";
    staging.logPort = "12060";
    staging.rpiNr = "1";
    staging.radioNr = radioNr;
    staging.source = source;
    rpi.lastSource = source;
    // Moves the idle line's deadline one interval past now, as a heard packet does.
    rpi.nextNoticeTime = now() + rpi.noticeInterval;
    CapturedOutput quiet;
    // r is the console slot the packet lands in; slot 0 is the staging slot, so a result of 0
    // stamps no deadlines.
    const int r = getOvaConsoleNumber(name, "10.213.0.5", "12060", "1");
    if (r != 0) {
      rpi.consoles[r].lastPacketTime = now();
      rpi.consoles[r].consoleNoticeTime = now() + rpi.noticeInterval;
      rpi.consoles[r].lastHeardTime = now();
    }
    return r;
  }

  // Hands relay output n to console k, on or off, with byte code `code`.
  void give(int n, int k, bool on, const std::string& code = "A") {
    GPIOOutput& output = OvaRPi.outputs[n];
    output.isAssigned = true;
    output.ownerConsole = k;
    output.isOn = on;
    output.requestedBit = output.assignedBit = on ? "1" : "0";
    output.requestedByte = output.assignedByte = code;
  }

  // Seconds of the fake clock, the unit that every deadline in these tests uses.
  int64_t now() const { return clock.reading.seconds; }

  // Runs the watch once at every second up to and including `seconds`
  // after the test epoch; returns what it printed.
  std::string watchUntil(int64_t seconds) {
    CapturedOutput out;
    // The clock advances before each call, so watchUntil(46) from the epoch checks seconds 1
    // through 46 and never the epoch itself.
    while (clock.reading.seconds < kTestEpoch + seconds) {
      clock.advance(1);
      coutNoPacketNotice();
    }
    return out.text();
  }
};

TEST_F(NoticesTest, IdleLineEveryFifteenSecondsCountsFromTheStart) {
  EXPECT_EQ(linesOf(watchUntil(46)),
            (std::vector<std::string>{
                "\e[0;m12:00:15.000 I'm listening, but no packets via RPi port 13066 from any "
                "Bandix Console in 15 seconds",
                "\e[0;m12:00:30.000 I'm listening, but no packets via RPi port 13066 from any "
                "Bandix Console in 30 seconds",
                "\e[0;m12:00:45.000 I'm listening, but no packets via RPi port 13066 from any "
                "Bandix Console in 45 seconds",
            }));
  // After the notice at 45 the next one is due a full interval later, at 60.
  EXPECT_EQ(OvaRPi.nextNoticeTime, kTestEpoch + 60);
}

TEST_F(NoticesTest, QuietConsoleGetsOneNoticeAfterFifteenSecondsThenEveryFifteen) {
  ASSERT_EQ(hear("Shack-PC", "2"), 1);
  EXPECT_EQ(linesOf(watchUntil(16)),
            (std::vector<std::string>{
                "\e[0;m12:00:15.000 I'm listening, but no packets from Shack-PC for Radio #2 at "
                "Console #1 in 15 seconds",
            }));
  EXPECT_EQ(linesOf(watchUntil(31)),
            (std::vector<std::string>{
                "\e[0;m12:00:30.000 I'm listening, but no packets from Shack-PC for Radio #2 at "
                "Console #1 in 30 seconds",
            }));
}

TEST_F(NoticesTest, NoticeCountsFromTheLastPacketHeard) {
  ASSERT_EQ(hear("Shack-PC"), 1);
  // The second packet at 10 moves the notice deadline from 15 to 25, so the watch up to 24 prints
  // nothing.
  clock.advance(10);
  ASSERT_EQ(hear("Shack-PC"), 1);  // same console, deadlines moved
  EXPECT_EQ(watchUntil(24), "");
  // A notice is missed while the loop is blocked: it shows the real silence.
  clock.set(kTestEpoch + 27);
  CapturedOutput out;
  // At 27 the notice counts 27 - 10 = 17 seconds since the packet, and the next one is due 15
  // seconds after this print, at 42, not at 40.
  coutNoPacketNotice();
  EXPECT_EQ(out.text(),
            "\e[0;m12:00:27.000 I'm listening, but no packets from Shack-PC for Radio #1 at "
            "Console #1 in 17 seconds\n");
  EXPECT_EQ(OvaRPi.consoles[1].consoleNoticeTime, kTestEpoch + 42);
}

TEST_F(NoticesTest, RadioZeroGetsTheTwoLineLoggingProgramNotice) {
  ASSERT_EQ(hear("Shack-PC", "0", "Auto/BCD"), 1);
  EXPECT_EQ(watchUntil(15),
            "\e[0;m12:00:15.000 I'm listening, but Console received no packets from logging "
            "program on Shack-PC\n"
            "             in Auto/BCD mode for Radio #0 at Console #1 in 15 seconds\n");
}

TEST_F(NoticesTest, SilentConsoleIsReleasedAtItsDisconnectTime) {
  OvaRaspberryPi& rpi = OvaRPi;
  ASSERT_EQ(hear("Shack-PC", "2"), 1);
  // The three readings of a pass may straddle a second.
  rpi.consoles[1].lastPacketTime -= 1;
  give(1, 1, true);
  give(3, 1, false, "T");
  clock.advance(10);
  ASSERT_EQ(hear("Tower"), 2);
  give(2, 2, true);
  // By 50 both consoles have printed their notices, so the checks at 59 and 60 see only the
  // release.
  clock.set(kTestEpoch + 50);  // both have had their notices
  {
    CapturedOutput quiet;
    coutNoPacketNotice();
  }

  clock.set(kTestEpoch + 59);
  CapturedOutput before;
  // The return value is the number of consoles released in this call.
  EXPECT_EQ(coutNoPacketNotice(), 0);
  EXPECT_EQ(before.text(), "");

  clock.set(kTestEpoch + 60);
  CapturedOutput out;
  EXPECT_EQ(coutNoPacketNotice(), 1);
  EXPECT_EQ(out.text(),
            "\r\n\e[1;31m12:01:00.000 No packets from Shack-PC Console #1 in 61 seconds.\n"
            "\r\n\e[1;31m             Assignments held by Shack-PC #1 Radio #2 have been "
            "released.\e[0;m\n");

  EXPECT_EQ(rpi.consoleCount, 1u);
  EXPECT_EQ(rpi.consoleNumber, 0);
  // highestConsole stays 2 because Tower still holds slot 2.
  EXPECT_EQ(rpi.highestConsole, 2u);
  const OvaConsoles& slot = rpi.consoles[1];
  EXPECT_FALSE(slot.inUse);
  EXPECT_EQ(slot.consoleNetName, "");
  for (const std::string* s : {&slot.requestedBits, &slot.assignedBits, &slot.requestedBytes,
                               &slot.assignedBytes, &slot.networkBytes, &slot.networkBits}) {
    EXPECT_EQ(*s, "");
  }
  for (int n : {1, 3}) {
    const GPIOOutput& output = rpi.outputs[n];
    EXPECT_FALSE(output.isAssigned) << n;
    EXPECT_EQ(output.ownerConsole, 0) << n;
    EXPECT_FALSE(output.isOn) << n;
    EXPECT_EQ(output.requestedBit, "") << n;
    EXPECT_EQ(output.assignedBit, "") << n;
    EXPECT_EQ(output.requestedByte, "") << n;
    EXPECT_EQ(output.assignedByte, "") << n;
  }
  // The other console keeps what it holds.
  EXPECT_TRUE(rpi.consoles[2].inUse);
  EXPECT_TRUE(rpi.outputs[2].isAssigned);
  EXPECT_EQ(rpi.outputs[2].ownerConsole, 2);
  EXPECT_TRUE(rpi.outputs[2].isOn);
  EXPECT_EQ(rpi.outputs[2].requestedByte, "A");
}

TEST_F(NoticesTest, TwoConsolesReleasedInOnePassInSlotOrder) {
  const char* names[] = {"PC1", "PC2", "PC3", "PC4", "PC5"};
  // Each of the five consoles is heard at the epoch and takes the next slot, 1 through 5, with a
  // disconnect time of epoch + 60.
  for (int k = 1; k <= 5; ++k) ASSERT_EQ(hear(names[k - 1], std::to_string(k)), k);
  clock.set(kTestEpoch + 59);
  // Hearing 1, 2 and 4 again at 59 moves their deadlines past 60, so only 3 and 5 reach theirs.
  for (int k : {1, 2, 4}) ASSERT_EQ(hear(names[k - 1], std::to_string(k)), k);

  clock.set(kTestEpoch + 60);
  CapturedOutput out;
  EXPECT_EQ(coutNoPacketNotice(), 2);
  EXPECT_EQ(out.text(),
            "\r\n\e[1;31m12:01:00.000 No packets from PC3 Console #3 in 60 seconds.\n"
            "\r\n\e[1;31m             Assignments held by PC3 #3 Radio #3 have been "
            "released.\e[0;m\n"
            "\r\n\e[1;31m12:01:00.000 No packets from PC5 Console #5 in 60 seconds.\n"
            "\r\n\e[1;31m             Assignments held by PC5 #5 Radio #5 have been "
            "released.\e[0;m\n");
  EXPECT_EQ(OvaRPi.consoleCount, 3u);
  // highestConsole falls from 5 to 4 once slot 5 is freed.
  EXPECT_EQ(OvaRPi.highestConsole, 4u);
  // The lowest free number goes to the next new console.
  EXPECT_EQ(hear("PC6"), 3);
}

TEST_F(NoticesTest, ReleasingTheLastConsoleBringsBackTheIdleLine) {
  ASSERT_EQ(hear("Shack-PC"), 1);
  clock.set(kTestEpoch + 60);
  {
    CapturedOutput quiet;
    ASSERT_EQ(coutNoPacketNotice(), 1);
  }
  EXPECT_EQ(OvaRPi.consoleCount, 0u);
  // With no console left, the idle line counts from the epoch: it shows 61 seconds at the first
  // watched second, then returns every fifteen seconds.
  EXPECT_EQ(linesOf(watchUntil(76)),
            (std::vector<std::string>{
                "\e[0;m12:01:01.000 I'm listening, but no packets via RPi port 13066 from any "
                "Bandix Console in 61 seconds",
                "\e[0;m12:01:16.000 I'm listening, but no packets via RPi port 13066 from any "
                "Bandix Console in 76 seconds",
            }));
}

// Passes of the main loop without a network: no datagram, no beacon, no
// configuration check.
class NoticesPassTest : public NoticesTest {
 protected:
  // Base setup first, then the network-facing steps are switched off so a pass runs only the watch
  // and the relay logic.
  void SetUp() override {
    NoticesTest::SetUp();
    // BCD input 0 from the fake board.
    fakeBoard.setBcd(0);
    // No socket, so the pass reads no datagram.
    OvaRPi.udpSocket = -1;
    // Beacon and configuration check deadlines set to kNever so neither step runs.
    OvaRPi.nextBeaconTime = kNever;
    configCheckTime = kNever;
  }
};

TEST_F(NoticesPassTest, RelaysOfAReleasedConsoleSwitchOffInThatPass) {
  OvaRaspberryPi& rpi = OvaRPi;
  ASSERT_EQ(hear("Shack-PC"), 1);
  give(1, 1, true);
  give(2, 1, false, "R");  // on while receiving, whatever the bit
  clock.advance(10);
  ASSERT_EQ(hear("Tower"), 2);
  give(4, 2, true);
  // Puts the given relays on the fake board, so the test can see which ones a later pass switches
  // off.
  rpi.ActivateRelayOutputs();
  ASSERT_TRUE(fakeBoard.relayOn(1));
  ASSERT_TRUE(fakeBoard.relayOn(2));
  ASSERT_TRUE(fakeBoard.relayOn(4));

  // At 59 a pass leaves the relays as they were; at 60 the same pass that releases Shack-PC writes
  // its relays off.
  clock.set(kTestEpoch + 59);
  {
    CapturedOutput quiet;
    runPass();
  }
  EXPECT_TRUE(fakeBoard.relayOn(1));
  EXPECT_TRUE(fakeBoard.relayOn(2));

  clock.set(kTestEpoch + 60);
  CapturedOutput out;
  runPass();
  EXPECT_NE(out.text().find("Assignments held by Shack-PC #1"), std::string::npos);
  EXPECT_FALSE(fakeBoard.relayOn(1));
  EXPECT_FALSE(fakeBoard.relayOn(2));
  EXPECT_TRUE(fakeBoard.relayOn(4));
}

// Shack-PC at 10.213.0.5 in "Manual" mode, holding outputs 1..3 coded T, R
// and A, output 3 on.
std::string shackPacket(const std::string& disconnect) {
  // ConsolePacket's other fields give the address, mode and outputs named above.
  return ConsolePacket()
      .set("ConsoleNetName", "Shack-PC")
      .set("Source", "Manual")
      .set("ConsoleDisconnect", disconnect)
      .text();
}

// A disconnect time of 0 would release the console in the pass that answered
// it, its relays switched on for microseconds: the station refuses it and
// keeps the time it had.
TEST_F(NoticesPassTest, DisconnectOfZeroIsRefusedAndTheConsoleKeepsItsRelays) {
  REQUIRE_PRIVATE_NETWORK();
  ConsoleLan lan({"10.213.0.5"});
  openStationSocket(13066);
  OvaRPi.bandixVerbose = false;
  std::unique_ptr<UdpPeer> console = lan.peer("10.213.0.5", 13066);
  // A ConsoleDisconnect of 0, which the station must refuse.
  console->sendTo(shackPacket("0"), kStationLanAddress, 13066);
  ASSERT_TRUE(stationSocketReadable());

  std::string text;
  {
    CapturedOutput out;
    runPass();
    text = out.text();
  }
  const std::vector<std::string> lines = linesOf(text);
  ASSERT_GE(lines.size(), 2u) << text;
  // The refused field is reported first, yet the packet is still answered with an assign, the last
  // line; its bits 0010000000000000 show output 3 on.
  EXPECT_EQ(lines[0], "XML_ERROR_PARSING_ConsoleDisconnect =================");
  EXPECT_EQ(lines.back(),
            "\e[1;32m12:00:00.000 OvaRPi TRA************* 0010000000000000 0 Rx r1 SENT assign "
            "on 13066 to Shack-PC at 10.213.0.5");
  EXPECT_EQ(text.find("No packets from"), std::string::npos) << text;
  const auto answer = console->receive();
  ASSERT_TRUE(answer.has_value());
  EXPECT_NE(answer->find("<PacketType>assign</PacketType>"), std::string::npos);
  // consoleDisconnect keeps 60, so the console's disconnect time is epoch + 60 rather than the
  // epoch.
  EXPECT_EQ(OvaRPi.consoleDisconnect, 60);
  EXPECT_EQ(OvaRPi.consoleCount, 1u);
  EXPECT_EQ(OvaRPi.consoles[1].disconnectTime, kTestEpoch + 60);

  // The next passes keep the relays: T off and R on while receiving, A on.
  clock.set(kTestEpoch + 59);
  {
    CapturedOutput quiet;
    runPass();
  }
  EXPECT_EQ(OvaRPi.consoleCount, 1u);
  for (int n = 1; n <= 3; ++n) EXPECT_TRUE(OvaRPi.outputs[n].isAssigned) << n;
  EXPECT_FALSE(fakeBoard.relayOn(1));
  EXPECT_TRUE(fakeBoard.relayOn(2));
  EXPECT_TRUE(fakeBoard.relayOn(3));
}

// A packet that arrives exactly at the disconnect time is read in that pass and keeps the console.
TEST_F(NoticesPassTest, PacketReadInThePassKeepsItsConsole) {
  REQUIRE_PRIVATE_NETWORK();
  ConsoleLan lan({"10.213.0.5"});
  openStationSocket(13066);
  OvaRPi.bandixVerbose = false;
  std::unique_ptr<UdpPeer> console = lan.peer("10.213.0.5", 13066);
  {
    CapturedOutput quiet;
    console->sendTo(shackPacket("60"), kStationLanAddress, 13066);
    ASSERT_TRUE(stationSocketReadable());
    runPass();
  }
  ASSERT_EQ(OvaRPi.consoleCount, 1u);

  // The deadline set by the first pass is epoch + 60; the clock now stands there.
  clock.set(kTestEpoch + 60);
  console->sendTo(shackPacket("60"), kStationLanAddress, 13066);
  ASSERT_TRUE(stationSocketReadable());
  CapturedOutput out;
  runPass();
  const std::string text = out.text();
  EXPECT_NE(text.find(" RCVD query on 13066 from Shack-PC"), std::string::npos) << text;
  EXPECT_EQ(text.find("No packets from"), std::string::npos) << text;
  EXPECT_EQ(OvaRPi.consoleCount, 1u);
  EXPECT_TRUE(OvaRPi.consoles[1].inUse);
  // The packet read at 60 moved the disconnect time to 60 + 60 = 120, and no release was printed.
  EXPECT_EQ(OvaRPi.consoles[1].disconnectTime, kTestEpoch + 120);
}

}  // namespace
