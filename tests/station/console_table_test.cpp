/*
 * Tests how the console table gives numbers to packet senders. Each test stages a packet's
 * identity in slot 0, as the main loop does, then calls getOvaConsoleNumber and checks the number
 * returned, the printed line and the slot that was filled. A console is matched on four texts:
 * name, address, log port and Pi number. A new identity takes the lowest free slot from 1 to 30,
 * and a full table returns 0. The last tests check which fields SetClassOvaConAttributes clears or
 * keeps when it resets one slot or the whole table.
 */
#include "station/console_table.h"

#include <gtest/gtest.h>

#include <string>

#include "station/station.h"
#include "support/test_support.h"

namespace {

// 2040-01-01 00:00:00 UTC.
constexpr int64_t k2040 = 2208988800;

// The four texts a console is matched by. The radio number is passed on its own, because changing
// it does not make a new console.
struct Identity {
  std::string name;
  std::string ip;
  std::string logPort;
  std::string rpiNr;
};

class ConsoleTableTest : public StationTest {
 protected:
  void SetUp() override {
    StationTest::SetUp();
    // After the shared station reset, this resets slot 0 as well, so every test stages its packet
    // from reset values.
    OvaRPi.SetClassOvaConAttributes(0);
  }

  // Stages a packet from `who` in slot 0 and asks the table for its number,
  // the way the main loop does.
  int arrive(const Identity& who, const std::string& radioNr = "1") {
    // The table reads the identity from the staging slot's own fields, just as the main loop
    // passes them.
    OvaConsoles& staging = OvaRPi.consoles[0];
    staging.consoleNetName = who.name;
    staging.consoleIPAddress = who.ip;
    staging.logPort = who.logPort;
    staging.rpiNr = who.rpiNr;
    staging.radioNr = radioNr;
    return getOvaConsoleNumber(staging.consoleNetName, staging.consoleIPAddress,
                               staging.logPort, staging.rpiNr);
  }

  // As arrive(), returning what was printed.
  std::string arrivePrinted(const Identity& who, int* number, const std::string& radioNr = "1") {
    // The capture collects everything printed while it is in scope, so the text is read before it
    // goes.
    CapturedOutput out;
    *number = arrive(who, radioNr);
    return out.text();
  }

  // Fills every slot 1..30 with a console of its own.
  void fillTable() {
    CapturedOutput quiet;
    // The identities differ only in name, so each takes the next number. A failing ASSERT here
    // returns from fillTable only, and the calling test goes on running.
    for (int i = 1; i <= 30; ++i) {
      ASSERT_EQ(arrive({"PC" + std::to_string(i), "10.213.0.9", "12060", "1"}), i);
    }
  }

  const Identity shack{"SHACK-PC", "192.168.1.20", "12060", "1"};
};

// The source is staged so the test can check that the new slot copies it from slot 0.
TEST_F(ConsoleTableTest, FirstConsoleGetsNumberOne) {
  OvaRPi.lastSource = "Auto/BCD";
  OvaRPi.consoles[0].source = "Auto/BCD";
  int number = -1;
  const std::string printed = arrivePrinted(shack, &number, "2");
  EXPECT_EQ(number, 1);
  EXPECT_EQ(OvaRPi.consoleNumber, 1);
  EXPECT_EQ(OvaRPi.consoleCount, 1u);
  EXPECT_EQ(OvaRPi.highestConsole, 1u);
  // The printed line begins with a carriage return and a colour escape, then the test clock's
  // time. Port 13066 is the default rpiPort, Radio#2 comes from the staged radio number, and
  // "Console#1 of 1" gives the number and then the count.
  EXPECT_EQ(printed,
            "\r\n\x1b[1;31m12:00:00.000 New <RadioInfo> packet from SHACK-PC at 192.168.1.20 on "
            "port 13066 Radio#2 to RPi#1 as Console#1 of 1\n");

  const OvaConsoles& slot = OvaRPi.consoles[1];
  EXPECT_TRUE(slot.inUse);
  EXPECT_EQ(slot.packetCount, 1u);
  EXPECT_EQ(slot.source, "Auto/BCD");
  EXPECT_EQ(slot.radioNr, "2");
  // The deadlines come from the packet time, 0 s here, plus the defaults consoleDisconnect 60 and
  // noticeInterval 15.
  EXPECT_EQ(slot.disconnectTime, kTestEpoch + 60);
  EXPECT_EQ(slot.consoleNoticeTime, kTestEpoch + 15);
}

TEST_F(ConsoleTableTest, SameIdentityKeepsItsNumberQuietly) {
  int number = 0;
  arrivePrinted(shack, &number);
  ASSERT_EQ(number, 1);

  // After 20 s, with consoleDisconnect raised to 90, the repeat packet moves the disconnect
  // deadline to epoch+20+90 and the notice to epoch+20+15. A known console prints nothing.
  clock.advance(20);
  OvaRPi.consoleDisconnect = 90;  // the latest packet's value counts
  EXPECT_EQ(arrivePrinted(shack, &number), "");
  EXPECT_EQ(number, 1);
  EXPECT_EQ(OvaRPi.consoleCount, 1u);
  const OvaConsoles& slot = OvaRPi.consoles[1];
  EXPECT_EQ(slot.packetCount, 2u);
  EXPECT_EQ(slot.disconnectTime, kTestEpoch + 20 + 90);
  EXPECT_EQ(slot.consoleNoticeTime, kTestEpoch + 20 + 15);
}

// Each case changes exactly one of the four texts, even just the letter case of the name, and each
// one is a new console.
TEST_F(ConsoleTableTest, EachIdentityTextCounts) {
  int number = 0;
  arrivePrinted(shack, &number);
  ASSERT_EQ(number, 1);

  struct Case {
    const char* what;
    Identity who;
  };
  const Case cases[] = {
      {"name", {"shack-pc", "192.168.1.20", "12060", "1"}},
      {"address", {"SHACK-PC", "192.168.1.21", "12060", "1"}},
      {"log port", {"SHACK-PC", "192.168.1.20", "12061", "1"}},
      {"Pi number", {"SHACK-PC", "192.168.1.20", "12060", "2"}},
      {"empty log port", {"SHACK-PC", "192.168.1.20", "", "1"}},
  };
  // Shack holds number 1. Every later case adds one console, so in each printed line the number
  // equals the count.
  int expected = 2;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string printed = arrivePrinted(c.who, &number);
    EXPECT_EQ(number, expected);
    EXPECT_NE(printed.find(" as Console#" + std::to_string(expected) + " of " +
                           std::to_string(expected) + "\n"),
              std::string::npos)
        << printed;
    ++expected;
  }
  EXPECT_TRUE(OvaRPi.consoles[1].inUse);  // the first one stays until it times out
  EXPECT_EQ(OvaRPi.highestConsole, 6u);
}

// Only the stored radio number changes. There is no new console, so nothing is printed.
TEST_F(ConsoleTableTest, RadioChangeKeepsTheNumber) {
  int number = 0;
  arrivePrinted(shack, &number, "1");
  EXPECT_EQ(arrivePrinted(shack, &number, "2"), "");
  EXPECT_EQ(number, 1);
  EXPECT_EQ(OvaRPi.consoles[1].radioNr, "2");
  EXPECT_EQ(OvaRPi.consoleCount, 1u);
}

// Three consoles are registered, then number 2 is freed. The next new identity fills that gap
// instead of taking 4.
TEST_F(ConsoleTableTest, LowestFreeSlotIsReused) {
  int number = 0;
  arrivePrinted({"PC1", "10.213.0.1", "12060", "1"}, &number);
  arrivePrinted({"PC2", "10.213.0.2", "12060", "1"}, &number);
  arrivePrinted({"PC3", "10.213.0.3", "12060", "1"}, &number);
  ASSERT_EQ(number, 3);

  // Console 2 released, as the inactivity release does it.
  OvaRPi.SetClassOvaConAttributes(2);
  // The slot reset does not touch consoleCount, so the test lowers it by hand, as the release
  // does.
  OvaRPi.consoleCount -= 1;

  const std::string printed = arrivePrinted({"PC4", "10.213.0.4", "12060", "1"}, &number);
  EXPECT_EQ(number, 2);
  // "of 3" is the count after the slot is filled again. It is not highestConsole.
  EXPECT_EQ(printed,
            "\r\n\x1b[1;31m12:00:00.000 New <RadioInfo> packet from PC4 at 10.213.0.4 on port "
            "13066 Radio#1 to RPi#1 as Console#2 of 3\n");
  EXPECT_EQ(OvaRPi.highestConsole, 3u);
  EXPECT_EQ(OvaRPi.consoleCount, 3u);
}

// Thirty consoles fill every slot up to maxConsoles. A thirty-first gets 0, prints nothing and
// changes no slot or counter, and slot 31 stays unused.
TEST_F(ConsoleTableTest, FullTableGivesZeroAndChangesNothing) {
  fillTable();
  ASSERT_EQ(OvaRPi.consoleCount, 30u);
  int number = -1;
  EXPECT_EQ(arrivePrinted({"PC31", "10.213.0.9", "12060", "1"}, &number), "");
  EXPECT_EQ(number, 0);
  EXPECT_EQ(OvaRPi.consoleNumber, 0);
  EXPECT_EQ(OvaRPi.consoleCount, 30u);
  EXPECT_EQ(OvaRPi.highestConsole, 30u);
  for (int i = 1; i <= 30; ++i) {
    EXPECT_EQ(OvaRPi.consoles[i].consoleNetName, "PC" + std::to_string(i));
    EXPECT_EQ(OvaRPi.consoles[i].packetCount, 1u);
  }
  EXPECT_FALSE(OvaRPi.consoles[31].inUse);

  // A known console is still served.
  EXPECT_EQ(arrive({"PC17", "10.213.0.9", "12060", "1"}), 17);
}

// Every copied field is given a value in slot 0. The non-copied fields get values too, so the test
// can show they do not reach the new slot.
TEST_F(ConsoleTableTest, CopiesThePacketFromTheStagingSlot) {
  OvaConsoles& staging = OvaRPi.consoles[0];
  staging.requestedBits = "1010000000000000";
  staging.requestedBytes = "TR**************";
  staging.source = "Auto/BCD";
  staging.checkSumMD5 = "0123456789abcdef0123456789abcdef";
  staging.winVersion = "5.1.0";
  staging.rcvdPacketTimeMs = 1796990400123.0;
  staging.rcvdPacketLength = 321;
  staging.rcvdPacketString = "<OvaWinPacket/>";
  staging.rcvdBcdValue = 7;
  staging.isTransmitting = true;
  staging.packetType = "request";
  staging.checkSumErrorCount = 4;
  staging.sendPacketString = "not copied";
  staging.assignedBits = "not copied";

  int number = 0;
  arrivePrinted(shack, &number, "3");
  ASSERT_EQ(number, 1);
  const OvaConsoles& slot = OvaRPi.consoles[1];
  EXPECT_EQ(slot.consoleNetName, "SHACK-PC");
  EXPECT_EQ(slot.consoleIPAddress, "192.168.1.20");
  EXPECT_EQ(slot.logPort, "12060");
  EXPECT_EQ(slot.rpiNr, "1");
  EXPECT_EQ(slot.radioNr, "3");
  EXPECT_EQ(slot.requestedBits, "1010000000000000");
  EXPECT_EQ(slot.requestedBytes, "TR**************");
  EXPECT_EQ(slot.source, "Auto/BCD");
  EXPECT_EQ(slot.checkSumMD5, "0123456789abcdef0123456789abcdef");
  EXPECT_EQ(slot.winVersion, "5.1.0");
  EXPECT_EQ(slot.rcvdPacketTimeMs, 1796990400123.0);
  EXPECT_EQ(slot.rcvdPacketLength, 321);
  EXPECT_EQ(slot.rcvdPacketString, "<OvaWinPacket/>");
  EXPECT_EQ(slot.rcvdBcdValue, 7);
  EXPECT_TRUE(slot.isTransmitting);
  EXPECT_EQ(slot.packetType, "request");
  // Counted in place or computed per console, never copied.
  EXPECT_EQ(slot.checkSumErrorCount, 0u);
  EXPECT_EQ(slot.sendPacketString, "");
  EXPECT_EQ(slot.assignedBits, "");
  // slotNumber is set to the index of the slot that was filled.
  EXPECT_EQ(slot.slotNumber, 1u);
}

// k2040 is larger than the largest signed 32-bit number, so these checks need deadlines kept in
// 64-bit seconds.
TEST_F(ConsoleTableTest, DeadlinesIn2040) {
  startClockAt(k2040);
  // startClockAt restamps the station but not slot 0's reset values, so slot 0 is reset again on
  // the new clock.
  OvaRPi.SetClassOvaConAttributes(0);
  int number = 0;
  const std::string printed = arrivePrinted(shack, &number);
  EXPECT_EQ(number, 1);
  // 22 characters: 2 for the carriage return and newline, 7 for the colour escape, and 13 for
  // "00:00:00.000 ".
  EXPECT_EQ(printed.substr(0, 22), "\r\n\x1b[1;31m00:00:00.000 ");
  EXPECT_EQ(OvaRPi.consoles[1].disconnectTime, k2040 + 60);
  EXPECT_EQ(OvaRPi.consoles[1].consoleNoticeTime, k2040 + 15);

  // A repeat packet 45 s later moves the disconnect deadline to k2040+45+60.
  clock.advance(45);
  EXPECT_EQ(arrive(shack), 1);
  EXPECT_EQ(OvaRPi.consoles[1].disconnectTime, k2040 + 45 + 60);
}

// Values that both resets write, for any slot they touch.
void expectResetCommon(const OvaConsoles& slot, int64_t nowMs) {
  EXPECT_EQ(slot.consoleNetName, "");
  EXPECT_EQ(slot.consoleIPAddress, "");
  EXPECT_EQ(slot.logPort, "");
  EXPECT_EQ(slot.radioNr, "");
  EXPECT_EQ(slot.rpiNr, "");
  EXPECT_EQ(slot.rcvdPacketString, "");
  EXPECT_EQ(slot.sendPacketString, "");
  EXPECT_EQ(slot.disconnectTime, 60);  // epoch second 60, long past
  EXPECT_EQ(slot.packetCount, 0u);
  EXPECT_EQ(slot.checkSumErrorCount, 0u);
  // The reset stamps the current clock time in milliseconds, as a double.
  EXPECT_EQ(slot.rcvdPacketTimeMs, static_cast<double>(nowMs));
  EXPECT_EQ(slot.requestedBytes, "****************");
  EXPECT_EQ(slot.assignedBytes, "****************");
  EXPECT_EQ(slot.rcvdBcdValue, 15);
  EXPECT_FALSE(slot.isTransmitting);
}

// Gives slot k values that a reset must either clear or keep.
void dirty(OvaConsoles& slot) {
  // Every field gets a value that differs from what a reset writes. That way expectResetCommon and
  // expectKept can tell a cleared field from a kept one.
  slot.inUse = true;
  slot.slotNumber = 99;
  slot.consoleNetName = "PC";
  slot.consoleIPAddress = "10.213.0.5";
  slot.logPort = "12061";
  slot.radioNr = "2";
  slot.rpiNr = "3";
  slot.rcvdPacketString = "r";
  slot.sendPacketString = "s";
  slot.disconnectTime = 5;
  slot.packetCount = 8;
  slot.checkSumErrorCount = 2;
  slot.rcvdPacketTimeMs = 1.0;
  slot.requestedBits = "1111111111111111";
  slot.requestedBytes = "TTTTTTTTTTTTTTTT";
  slot.assignedBytes = "RRRRRRRRRRRRRRRR";
  slot.rcvdBcdValue = 3;
  slot.isTransmitting = true;
  slot.checkSumMD5 = "abc";
  slot.source = "Manual";
  slot.winVersion = "5.1.0";
  slot.assignedBits = "1000000000000000";
  slot.sendPacketType = "assign";
  slot.lastHeardTime = 77;
}

// These fields are not touched by either kind of reset.
void expectKept(const OvaConsoles& slot) {
  EXPECT_EQ(slot.source, "Manual");
  EXPECT_EQ(slot.winVersion, "5.1.0");
  EXPECT_EQ(slot.assignedBits, "1000000000000000");
  EXPECT_EQ(slot.sendPacketType, "assign");
  EXPECT_EQ(slot.lastHeardTime, 77);
}

TEST_F(ConsoleTableTest, ResetOfOneSlot) {
  // With 456789 µs past the second, the reset's time stamp is kTestEpoch*1000+456 ms, because the
  // microseconds are cut to whole milliseconds.
  clock.set(kTestEpoch, 456789);
  for (int i : {3, 4}) dirty(OvaRPi.consoles[i]);
  OvaRPi.SetClassOvaConAttributes(3);

  const OvaConsoles& slot = OvaRPi.consoles[3];
  expectResetCommon(slot, kTestEpoch * 1000 + 456);
  expectKept(slot);
  // A single-slot reset frees the slot, numbers it by its index, fills requestedBits with zeros
  // and keeps checkSumMD5. The whole-table reset below does the opposite for each of these.
  EXPECT_FALSE(slot.inUse);
  EXPECT_EQ(slot.slotNumber, 3u);
  EXPECT_EQ(slot.requestedBits, "0000000000000000");
  EXPECT_EQ(slot.checkSumMD5, "abc");
  // Its neighbour is untouched.
  EXPECT_TRUE(OvaRPi.consoles[4].inUse);
  EXPECT_EQ(OvaRPi.consoles[4].consoleNetName, "PC");
}

TEST_F(ConsoleTableTest, ResetOfTheWholeTable) {
  for (int i : {0, 1, 30, 31}) dirty(OvaRPi.consoles[i]);
  // Argument -1 resets slots 0 to maxConsoles, 30, one by one. The test clock is on a whole
  // second, so the stamp is kTestEpoch*1000.
  OvaRPi.SetClassOvaConAttributes(-1);

  for (int i : {0, 1, 30}) {
    SCOPED_TRACE(i);
    const OvaConsoles& slot = OvaRPi.consoles[i];
    expectResetCommon(slot, kTestEpoch * 1000);
    expectKept(slot);
    EXPECT_TRUE(slot.inUse);  // left as it was
    EXPECT_EQ(slot.slotNumber, static_cast<uint32_t>(i));
    EXPECT_EQ(slot.requestedBits, "****************");
    EXPECT_EQ(slot.checkSumMD5, "");
  }
  // Slots past maxConsoles are never reset.
  EXPECT_EQ(OvaRPi.consoles[31].consoleNetName, "PC");
  EXPECT_EQ(OvaRPi.consoles[31].slotNumber, 99u);
}

}  // namespace
