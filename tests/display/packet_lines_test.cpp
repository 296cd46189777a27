/*
 * Checks the three display lines the station builds when it answers a console: the yellow received
 * line, the green assign line to the console being answered, and the notify line to the other
 * console. The fixture fills console slots 1 and 2, builds console 1's assigned strings and
 * checksum first, then makes console 2 the one being served. answerConsoleB sets the fake clock
 * before each line so the timestamps are fixed. The tests cover exact text, PTT and band fields,
 * verbose packet echoes, control bytes shown as '?', empty results and very long names.
 */
#include <gtest/gtest.h>

#include <string>

#include "station/station.h"
#include "support/test_support.h"

namespace {

// 14:03:07 UTC on the test day.
constexpr int64_t kAt140307 = kTestEpoch + 2 * 3600 + 3 * 60 + 7;

// Console 1 (CONSOLE-A) holds outputs 1..3 coded T, R, A; console 2
// (CONSOLE-B) asks for outputs 3 and 4 and gets 4; console 2's packet is
// being answered.
class PacketLinesTest : public StationTest {
 protected:
  void SetUp() override {
    StationTest::SetUp();
    OvaRaspberryPi& rpi = OvaRPi;
    rpi.SetClassGPIOOutputAttributes();
    rpi.SetClassOvaConAttributes(0);
    rpi.bandixVerbose = false;
    rpi.rpiPort = 13066;
    rpi.bcdValue = 15;
    rpi.isTx = false;
    rpi.lastSource = "Auto/BCD";

    OvaConsoles& a = rpi.consoles[1];
    a.inUse = true;
    a.consoleNetName = "CONSOLE-A";
    a.consoleIPAddress = "192.0.2.21";
    a.logPort = "12060";
    a.requestedBytes = "TRA*************";
    a.requestedBits = "0010000000000000";
    rpi.consoleNumber = 1;
    // Console 1 is built and checksummed before console 2 asks, so output 3 is already held; B's
    // request "**AB" / 0011 then comes back as "***B" / 0001 in the assign line.
    rpi.BuildBitsAndBytesStrings(1);
    rpi.CalculateSentCheckSumMD5(1);

    OvaConsoles& b = rpi.consoles[2];
    b.inUse = true;
    b.consoleNetName = "CONSOLE-B";
    b.consoleIPAddress = "192.0.2.20";
    b.logPort = "12060";
    b.requestedBytes = "**AB************";
    b.requestedBits = "0011000000000000";
    b.packetType = "query";
    b.rcvdBcdValue = 7;
    b.radioNr = "1";
    b.packetCount = 12;
    b.checkSumErrorCount = 0;
    b.isTransmitting = false;
    rpi.consoleCount = 2;
    // highestConsole must be at least 2 for getUpdatePacketCommandLine to give a line;
    // UpdateLineNeedsTwoConsolesEverRegistered shows that 1 and 0 both give "".
    rpi.highestConsole = 2;
    // consoleNumber 2 marks console B as the one being answered in this pass.
    rpi.consoleNumber = 2;
  }

  // The three lines of the pass that answers console 2.
  void answerConsoleB(std::string* received, std::string* assign, std::string* update) {
    OvaRaspberryPi& rpi = OvaRPi;
    // 250000 microseconds after the whole second shows as "14:03:07.250".
    clock.set(kAt140307, 250000);
    *received = rpi.getConsoleRcvdPacketDisplayLine(2);
    rpi.BuildBitsAndBytesStrings(2);
    rpi.CalculateSentCheckSumMD5(2);
    // A later time, which shows as ".262", so the assign line is told apart from the received
    // line.
    clock.set(kAt140307, 262000);
    *assign = rpi.getAssignPacketCommandLine(2);
    // Console 1 is rebuilt after console 2's assignment, so its notify line reflects the outputs
    // now held by B.
    rpi.BuildBitsAndBytesStrings(1);
    rpi.CalculateSentCheckSumMD5(1);
    *update = rpi.getUpdatePacketCommandLine(1);
  }
};

TEST_F(PacketLinesTest, ThreeLinesOfAnAnswerWithAnUpdate) {
  std::string received, assign, update;
  answerConsoleB(&received, &assign, &update);
  // The received line starts with "\r\n" and the console's own band value 7. "(12/0)" is
  // packetCount/checkSumErrorCount; the second test shows "(12/3)" once the error count is 3.
  EXPECT_EQ(received,
            "\r\n\x1b[1;33m14:03:07.250 OvaWin **AB************ 0011000000000000 7 Rx r1 RCVD "
            "query on 13066 from CONSOLE-B in Auto/BCD (12/0)");
  // The assign line has no leading CR LF and shows the station's bcdValue 15 and its own Rx/Tx,
  // not the console's.
  EXPECT_EQ(assign,
            "\x1b[1;32m14:03:07.262 OvaRPi ***B************ 0001000000000000 15 Rx r1 SENT "
            "assign on 13066 to CONSOLE-B at 192.0.2.20");
  // The notify line puts thirteen spaces where the time would be, leaves the band and radio
  // columns blank, and ends with the console's logPort.
  EXPECT_EQ(update,
            "             Netwk ***X************ 0001000000000000          SENT notify to "
            "CONSOLE-A at 192.0.2.21 on 12060");
}

TEST_F(PacketLinesTest, ReceivedLineShowsTheConsolesPttAndTheAssignLineTheStations) {
  // Setting the console's PTT turns the received line's field into Tx, while the assign line stays
  // Rx because it follows the station's isTx.
  OvaRPi.consoles[2].isTransmitting = true;
  OvaRPi.consoles[2].checkSumErrorCount = 3;
  std::string received, assign, update;
  answerConsoleB(&received, &assign, &update);
  EXPECT_NE(received.find(" 7 Tx r1 RCVD query on 13066 from CONSOLE-B in Auto/BCD (12/3)"),
            std::string::npos)
      << received;
  EXPECT_NE(assign.find(" 15 Rx r1 SENT assign"), std::string::npos) << assign;

  OvaRPi.consoles[2].isTransmitting = false;
  // The reverse case: the station transmits on band 3 while the console does not.
  OvaRPi.isTx = true;
  OvaRPi.bcdValue = 3;
  EXPECT_NE(OvaRPi.getConsoleRcvdPacketDisplayLine(2).find(" 7 Rx r1 RCVD"), std::string::npos);
  EXPECT_NE(OvaRPi.getAssignPacketCommandLine(2).find(" 3 Tx r1 SENT"), std::string::npos);
}

// In verbose mode each line is followed by "\n" and the stored packet text, unchanged.
TEST_F(PacketLinesTest, VerboseLinesCarryThePacketTexts) {
  OvaRaspberryPi& rpi = OvaRPi;
  rpi.bandixVerbose = true;
  rpi.consoles[2].rcvdPacketString = "<OvaWinPacket>received</OvaWinPacket>\n";
  rpi.consoles[2].sendPacketString = "<OvaRPiPacket>assign</OvaRPiPacket>\n";
  rpi.consoles[1].sendPacketString = "<OvaRPiPacket>notify</OvaRPiPacket>\n";
  clock.set(kAt140307, 250000);
  EXPECT_EQ(rpi.getConsoleRcvdPacketDisplayLine(2),
            "\r\n\x1b[1;33m14:03:07.250 OvaWin **AB************ 0011000000000000 7 Rx r1 RCVD "
            "query on 13066 from CONSOLE-B in Auto/BCD (12/0)\n"
            "<OvaWinPacket>received</OvaWinPacket>\n");
  const std::string assign = rpi.getAssignPacketCommandLine(2);
  // Only the part from the first line feed is compared, which skips the timestamped header.
  EXPECT_EQ(assign.substr(assign.find('\n')), "\n<OvaRPiPacket>assign</OvaRPiPacket>\n");
  const std::string update = rpi.getUpdatePacketCommandLine(1);
  EXPECT_EQ(update.substr(update.find('\n')), "\n<OvaRPiPacket>notify</OvaRPiPacket>\n");
}

// Texts from the network never drive the terminal; the station's own colour
// sequences stay.
TEST_F(PacketLinesTest, ControlBytesOfTheConsolesTextsShowAsQuestionMarks) {
  OvaRaspberryPi& rpi = OvaRPi;
  // Every text taken from the network carries escape, bell or CR bytes; each such byte becomes
  // '?', and the bytes after it stay as they are.
  rpi.consoles[1].consoleNetName = "CONSOLE-A\x1b[2J";
  rpi.consoles[2].consoleNetName = "CONSOLE-B\x1b[2J";
  rpi.consoles[2].packetType = "query\x07";
  rpi.consoles[2].radioNr = "1\r";
  rpi.lastSource = "Auto/BCD\x1b]0;owned\x07";
  std::string received, assign, update;
  answerConsoleB(&received, &assign, &update);
  EXPECT_EQ(received,
            "\r\n\x1b[1;33m14:03:07.250 OvaWin **AB************ 0011000000000000 7 Rx r1? RCVD "
            "query? on 13066 from CONSOLE-B?[2J in Auto/BCD?]0;owned? (12/0)");
  EXPECT_EQ(assign,
            "\x1b[1;32m14:03:07.262 OvaRPi ***B************ 0001000000000000 15 Rx r1? SENT "
            "assign on 13066 to CONSOLE-B?[2J at 192.0.2.20");
  EXPECT_EQ(update,
            "             Netwk ***X************ 0001000000000000          SENT notify to "
            "CONSOLE-A?[2J at 192.0.2.21 on 12060");

  // The echoes keep the packets' line feeds and tabs.
  rpi.bandixVerbose = true;
  rpi.consoles[2].rcvdPacketString = "<OvaWinPacket>\r\n\t<A>\x1b[2J</A>\n</OvaWinPacket>\n";
  rpi.consoles[2].sendPacketString = "<OvaRPiPacket>\n    <B>\x1b[2J</B>\n</OvaRPiPacket>\n";
  // DEL (0x7f) is turned into '?' just like ESC, while LF, CR and tab pass through unchanged in
  // the echoes.
  rpi.consoles[1].sendPacketString = "<OvaRPiPacket>\n    <C>\x7f</C>\n</OvaRPiPacket>\n";
  const std::string verboseReceived = rpi.getConsoleRcvdPacketDisplayLine(2);
  // The search for a line feed starts at index 2 to skip the received line's leading "\r\n".
  EXPECT_EQ(verboseReceived.substr(verboseReceived.find('\n', 2)),
            "\n<OvaWinPacket>\r\n\t<A>?[2J</A>\n</OvaWinPacket>\n");
  const std::string verboseAssign = rpi.getAssignPacketCommandLine(2);
  EXPECT_EQ(verboseAssign.substr(verboseAssign.find('\n')),
            "\n<OvaRPiPacket>\n    <B>?[2J</B>\n</OvaRPiPacket>\n");
  const std::string verboseUpdate = rpi.getUpdatePacketCommandLine(1);
  EXPECT_EQ(verboseUpdate.substr(verboseUpdate.find('\n')),
            "\n<OvaRPiPacket>\n    <C>?</C>\n</OvaRPiPacket>\n");
}

TEST_F(PacketLinesTest, NoConsoleOrNoSixteenBitsGivesEmptyLines) {
  OvaRaspberryPi& rpi = OvaRPi;
  // Slot 0 gives empty lines even when it has a full sixteen-bit string.
  rpi.consoles[0].requestedBits = "0011000000000000";
  EXPECT_EQ(rpi.getConsoleRcvdPacketDisplayLine(0), "");
  EXPECT_EQ(rpi.getAssignPacketCommandLine(0), "");
  // Bit strings of 15, 17 and 0 characters each make both lines empty.
  for (const char* bits : {"001100000000000", "00110000000000000", ""}) {
    rpi.consoles[2].requestedBits = bits;
    EXPECT_EQ(rpi.getConsoleRcvdPacketDisplayLine(2), "") << bits;
    EXPECT_EQ(rpi.getAssignPacketCommandLine(2), "") << bits;
  }
}

TEST_F(PacketLinesTest, UpdateLineNeedsTwoConsolesEverRegistered) {
  OvaRPi.highestConsole = 1;
  EXPECT_EQ(OvaRPi.getUpdatePacketCommandLine(1), "");
  OvaRPi.highestConsole = 0;
  EXPECT_EQ(OvaRPi.getUpdatePacketCommandLine(1), "");
}

// Names from the network may make a line of any length; each length round
// the line's buffer gives the same text, control bytes made marks wherever
// they fall.
TEST_F(PacketLinesTest, LongNamesGiveWholeLines) {
  // These lengths fall on both sides of the line buffer's size, up to 3000 characters.
  for (const size_t length : {150u, 180u, 200u, 240u, 256u, 300u, 1000u, 3000u}) {
    std::string name(length, 'N');
    // The escape byte is put last so that, on long names, the '?' lands at the very end of the
    // line's text.
    name[length - 1] = '\x1b';
    OvaRPi.consoles[2].consoleNetName = name;
    std::string shown = name;
    shown[length - 1] = '?';
    std::string received, assign, update;
    answerConsoleB(&received, &assign, &update);
    EXPECT_EQ("\r\n\x1b[1;33m14:03:07.250 OvaWin **AB************ 0011000000000000 7 Rx r1 "
              "RCVD query on 13066 from " + shown + " in Auto/BCD (12/0)",
              received) << length;
    // "assign" the first time, "confirm" after it: the state is the same.
    EXPECT_EQ("\x1b[1;32m14:03:07.262 OvaRPi ***B************ 0001000000000000 15 Rx r1 SENT " +
                  OvaRPi.consoles[2].sendPacketType + " on 13066 to " + shown + " at 192.0.2.20",
              assign) << length;
  }
}

}  // namespace
