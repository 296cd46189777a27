/*
 * Tests that build the RadioInfo XML packet and send it by UDP to each console's logging port,
 * checking the packet text, the console output lines and the next send time. Each test fills
 * console slots through useSlot and then calls sendRadioInfoPacketToConsole. It then reads what
 * the UdpPeer listeners received and what CapturedOutput caught. Tests that really send first pass
 * REQUIRE_PRIVATE_NETWORK and open the station socket on 13066.
 */
#include "protocol/radio_info.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>

#include "station/station.h"
#include "support/test_support.h"

namespace {

class RadioInfoTest : public StationTest {
 protected:
  // Console k at 127.0.0.1 with its logging program at `logPort`.
  void useSlot(uint32_t k, const std::string& name, const std::string& source,
               const std::string& logPort, const std::string& rpiNr = "1") {
    OvaRaspberryPi& rpi = OvaRPi;
    OvaConsoles& slot = rpi.consoles[k];
    slot.inUse = true;
    slot.consoleNetName = name;
    slot.consoleIPAddress = "127.0.0.1";
    slot.source = source;
    slot.logPort = logPort;
    slot.rpiNr = rpiNr;
    // Count and highest index are kept in step with the slot flags. Because max keeps the largest
    // k, filling slot 3 and then slot 1 leaves highestConsole at 3.
    rpi.consoleCount += 1;
    rpi.highestConsole = std::max(rpi.highestConsole, k);
  }

  // Expected success line: a bold green escape, the time, the console name, then the reset escape.
  static std::string greenLine(const std::string& time, const std::string& name) {
    return "\e[1;32m" + time + " OvaRPi Logger SENT <RadioInfo> UDP packet to Windows Console " +
           name + " at 127.0.0.1\e[0;m";
  }
};

TEST_F(RadioInfoTest, PacketText) {
  OvaRPi.rpiNetName = "zudipi";
  OvaRPi.consoles[1].rpiNr = "2";
  OvaRPi.consoles[1].radioNr = "7";  // the Pi number goes out, not the radio
  OvaRPi.bcdValue = 13;
  OvaRPi.isTx = true;
  // RadioNr comes from slot 1's rpiNr, BCDValue is printed in decimal and IsTransmitting as true
  // or false.
  EXPECT_EQ(buildRadioInfoPacketToSend(),
            "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
            "<RadioInfo>\n"
            "    <app>BandixLog</app>\n"
            "    <StationName>zudipi</StationName>\n"
            "    <RadioNr>2</RadioNr>\n"
            "    <BCDValue>13</BCDValue>\n"
            "    <IsTransmitting>true</IsTransmitting>\n"
            "</RadioInfo>\n");
  OvaRPi.isTx = false;
  OvaRPi.bcdValue = 0;
  OvaRPi.consoles[1].rpiNr = "";  // slot 1 free after a reset
  // An empty rpiNr still writes the RadioNr element, only with nothing inside.
  EXPECT_EQ(buildRadioInfoPacketToSend(),
            "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
            "<RadioInfo>\n"
            "    <app>BandixLog</app>\n"
            "    <StationName>zudipi</StationName>\n"
            "    <RadioNr></RadioNr>\n"
            "    <BCDValue>0</BCDValue>\n"
            "    <IsTransmitting>false</IsTransmitting>\n"
            "</RadioInfo>\n");
}

// Both consoles get the same packet, and its RadioNr is slot 1's 4 even for the console in slot 3,
// whose rpiNr is 9.
TEST_F(RadioInfoTest, SentToEachConsolesLoggingPortWithSlotOnesPiNumber) {
  REQUIRE_PRIVATE_NETWORK();
  openStationSocket(13066);
  // Verbose off keeps the output to the green lines; VerboseEchoesThePacketAfterTheLine shows the
  // echoed packet otherwise.
  OvaRPi.bandixVerbose = false;
  OvaRPi.rpiNetName = "zudipi";
  OvaRPi.bcdValue = 5;
  // Binding to port 0 lets the system pick a free port, which port() then hands to useSlot.
  UdpPeer logger1("127.0.0.1", 0);
  UdpPeer logger3("127.0.0.1", 0);
  useSlot(1, "Shack-PC", "Auto/BCD", std::to_string(logger1.port()), "4");
  useSlot(3, "Tower", "Auto/BCD", std::to_string(logger3.port()), "9");

  const std::string expected = buildRadioInfoPacketToSend();
  ASSERT_NE(expected.find("<RadioNr>4</RadioNr>"), std::string::npos);
  CapturedOutput out;
  sendRadioInfoPacketToConsole();
  EXPECT_EQ(out.text(), greenLine("12:00:00.000", "Shack-PC") + "\n" +
                            greenLine("12:00:00.000", "Tower") + "\n");
  EXPECT_EQ(logger1.receive(), expected);
  EXPECT_EQ(logger3.receive(), expected);
  // A second receive with a short wait gets nothing, so logger1 got exactly one datagram.
  EXPECT_EQ(logger1.receive(100), std::nullopt);
}

// A send that failed is reported in red and not as sent; the next round
// still comes ten seconds later.
TEST_F(RadioInfoTest, FailedSendIsNotReportedAsSent) {
  // With socket -1 every send fails, so each of the two slots prints the red error line and
  // neither prints a green line.
  OvaRPi.udpSocket = -1;
  useSlot(1, "Shack-PC", "Auto/BCD", "12060");
  useSlot(2, "Tower", "Auto/BCD", "12061");
  CapturedOutput out;
  ::testing::internal::CaptureStderr();
  sendRadioInfoPacketToConsole();
  ::testing::internal::GetCapturedStderr();
  const std::string failed =
      "\r\n\e[1;31m===================== Error Sending Update packet to Console\e[0;m\n";
  EXPECT_EQ(out.text(), failed + failed);
  // Failed sends still move nextRadioInfoTime to the epoch plus radioInfoInterval.
  EXPECT_EQ(OvaRPi.nextRadioInfoTime, kTestEpoch + OvaRPi.radioInfoInterval);
}

TEST_F(RadioInfoTest, VerboseEchoesThePacketAfterTheLine) {
  REQUIRE_PRIVATE_NETWORK();
  openStationSocket(13066);
  UdpPeer logger("127.0.0.1", 0);
  useSlot(1, "Shack-PC", "Auto/BCD", std::to_string(logger.port()));
  CapturedOutput out;
  sendRadioInfoPacketToConsole();
  // bandixVerbose is left as the fixture sets it, and the whole packet is echoed after the green
  // line.
  EXPECT_EQ(out.text(),
            greenLine("12:00:00.000", "Shack-PC") + "\n" + buildRadioInfoPacketToSend() + "\n");
}

TEST_F(RadioInfoTest, AutoBcdConsoleOnEveryCallOthersOnlyWithinTenSecondsOfTheLast) {
  REQUIRE_PRIVATE_NETWORK();
  openStationSocket(13066);
  OvaRPi.bandixVerbose = false;
  UdpPeer autoLogger("127.0.0.1", 0);
  UdpPeer manualLogger("127.0.0.1", 0);
  useSlot(1, "Auto-PC", "Auto/BCD", std::to_string(autoLogger.port()));
  useSlot(2, "Manual-PC", "Manual", std::to_string(manualLogger.port()));

  struct Call {
    int64_t second;
    bool manualServed;
  };
  // Calls at 0 and 9 lie within 10 s of the previous one (or of the start);
  // 19 does not; 25 lies within 10 s of 19.
  const Call calls[] = {{0, true}, {9, true}, {19, false}, {25, true}};
  for (const Call& call : calls) {
    clock.set(kTestEpoch + call.second);
    CapturedOutput out;
    sendRadioInfoPacketToConsole();
    const std::string text = out.text();
    EXPECT_TRUE(autoLogger.receive().has_value()) << call.second;
    EXPECT_EQ(manualLogger.receive(100).has_value(), call.manualServed) << call.second;
    EXPECT_EQ(text.find("Manual-PC") != std::string::npos, call.manualServed) << call.second;
    // Each call sets the next time ten seconds past the clock. After the call at 9 it is 19, and a
    // call at exactly 19 skips Manual-PC, so serving it needs a clock before nextRadioInfoTime.
    EXPECT_EQ(OvaRPi.nextRadioInfoTime, kTestEpoch + call.second + 10);
  }
}

TEST_F(RadioInfoTest, NoConsoleStillMovesTheNextTime) {
  clock.set(kTestEpoch + 3);
  CapturedOutput out;
  sendRadioInfoPacketToConsole();
  EXPECT_EQ(out.text(), "");
  // With no slot in use nothing is printed, yet a call at +3 still sets the next time to +13.
  EXPECT_EQ(OvaRPi.nextRadioInfoTime, kTestEpoch + 13);
}

TEST_F(RadioInfoTest, ConsoleWithoutAPortNumberGetsNoPacketAndOneLine) {
  REQUIRE_PRIVATE_NETWORK();
  openStationSocket(13066);
  OvaRPi.bandixVerbose = false;
  UdpPeer logger("127.0.0.1", 0);
  // Rejected texts: empty, non-numeric, zero, above 65535, negative, and too long for any integer.
  // Slot 1 gets only a red line quoting the text, while slot 2 is still served.
  for (const char* bad : {"", "abc", "0", "70000", "65536", "-5", "99999999999999999999"}) {
    // Counts are reset so useSlot rebuilds the same two slots each round rather than adding to
    // them.
    OvaRPi.consoleCount = 0;
    OvaRPi.highestConsole = 0;
    useSlot(1, "Shack-PC", "Auto/BCD", bad);
    useSlot(2, "Tower", "Auto/BCD", std::to_string(logger.port()));
    CapturedOutput out;
    sendRadioInfoPacketToConsole();
    EXPECT_EQ(out.text(), "\e[1;31m12:00:00.000 No <RadioInfo> for Console #1 Shack-PC: LogPort \"" +
                              std::string(bad) + "\" is not a port number\e[0;m\n" +
                              greenLine("12:00:00.000", "Tower") + "\n")
        << bad;
    EXPECT_TRUE(logger.receive().has_value()) << bad;
    // One datagram only, so nothing from the rejected slot reached this logger.
    EXPECT_EQ(logger.receive(100), std::nullopt) << bad;
  }
}

TEST_F(RadioInfoTest, PortTextIsReadAsADecimalNumber) {
  REQUIRE_PRIVATE_NETWORK();
  openStationSocket(13066);
  OvaRPi.bandixVerbose = false;
  // The listener is fixed at 12060 because every port text below must come out as that number.
  UdpPeer logger("127.0.0.1", 12060);
  // A leading space, a plus sign, trailing letters and a leading zero are all accepted. The
  // leading zero is read as decimal 12060, not octal, and letters after the digits are ignored.
  for (const char* text : {"12060", " 12060", "+12060", "12060abc", "012060"}) {
    OvaRPi.consoleCount = 0;
    OvaRPi.highestConsole = 0;
    useSlot(1, "Shack-PC", "Auto/BCD", text);
    CapturedOutput out;
    sendRadioInfoPacketToConsole();
    EXPECT_EQ(out.text(), greenLine("12:00:00.000", "Shack-PC") + "\n") << text;
    EXPECT_TRUE(logger.receive().has_value()) << text;
  }
}

}  // namespace
