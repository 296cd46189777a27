/*
 * Tests for building the OvaRPiPacket XML answer for a console slot and for sending assign and
 * update packets by UDP. SetUp fills the station fields and slot 1 so that buildXmlDocToSend(1)
 * writes kAnswer into the slot's sendPacketString. Send tests open the station socket and receive
 * through ConsoleLan peers. Failure tests use socket -1 and check the red report, the stderr
 * message, the zero result and, for updates, that the clock never sleeps.
 */
#include "protocol/station_packets.h"

#include <gtest/gtest.h>

#include <string>

#include "station/station.h"
#include "support/test_support.h"

namespace {

// Station socket port, which is also the port the console listens on for assign packets.
constexpr int kPort = 13066;

class StationPacketsTest : public StationTest {
 protected:
  void SetUp() override {
    StationTest::SetUp();
    OvaRPi.SetClassOvaConAttributes(0);
    OvaRPi.rpiNetName = "shack-pi";
    OvaRPi.rpiIpAddress = kStationLanAddress;
    OvaRPi.rpiVersion = "2.2.0";
    OvaRPi.bcdValue = 5;
    OvaRPi.isTx = true;
    OvaConsoles& slot = OvaRPi.consoles[1];
    slot.consoleIPAddress = "10.213.0.2";
    slot.rpiNr = "1";
    slot.radioNr = "";
    slot.assignedBits = "0010000000000000";
    slot.assignedBytes = "TRA*************";
    slot.networkBits = "0001000000000000";
    slot.networkBytes = "***X************";
    slot.sendPacketType = "assign";
    slot.sentCheckSumMD5 = "9aaf65c09f4e54803db3c3cd0b5d5886";
  }
};

// Expected answer for SetUp's values, field by field in fixed order; RPiIPAddress shows
// kStationLanAddress as 10.213.0.1.
const char kAnswer[] =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
    "<OvaRPiPacket>\n"
    "    <RPiNetName>shack-pi</RPiNetName>\n"
    "    <RPiIPAddress>10.213.0.1</RPiIPAddress>\n"
    "    <RPiVersion>2.2.0</RPiVersion>\n"
    "    <RPiNr>1</RPiNr>\n"
    "    <RadioNr></RadioNr>\n"
    "    <AssignedBits>0010000000000000</AssignedBits>\n"
    "    <AssignedBytes>TRA*************</AssignedBytes>\n"
    "    <NetworkBits>0001000000000000</NetworkBits>\n"
    "    <NetworkBytes>***X************</NetworkBytes>\n"
    "    <BCDValue>5</BCDValue>\n"
    "    <IsTx>true</IsTx>\n"
    "    <PacketType>assign</PacketType>\n"
    "    <CheckSumMD5>9aaf65c09f4e54803db3c3cd0b5d5886</CheckSumMD5>\n"
    "</OvaRPiPacket>\n";

TEST_F(StationPacketsTest, AnswerTextByteForByte) {
  // The leftover text shows that building replaces sendPacketString rather than appending to it.
  OvaRPi.consoles[1].sendPacketString = "left over";
  buildXmlDocToSend(1);
  EXPECT_EQ(OvaRPi.consoles[1].sendPacketString, kAnswer);
}

TEST_F(StationPacketsTest, TextsAreWrittenWithEntities) {
  // Ampersand and angle brackets become entities while double quotes stay as written.
  OvaRPi.rpiNetName = "R&D <pi> \"2\"";
  OvaRPi.isTx = false;
  OvaRPi.bcdValue = 15;
  buildXmlDocToSend(1);
  const std::string& text = OvaRPi.consoles[1].sendPacketString;
  EXPECT_NE(text.find("    <RPiNetName>R&amp;D &lt;pi&gt; \"2\"</RPiNetName>\n"), std::string::npos)
      << text;
  // BCDValue 15 is written in decimal and a false isTx as false.
  EXPECT_NE(text.find("    <BCDValue>15</BCDValue>\n    <IsTx>false</IsTx>\n"), std::string::npos)
      << text;
}

TEST_F(StationPacketsTest, AnswerGoesToTheConsoleAtTheStationPort) {
  REQUIRE_PRIVATE_NETWORK();
  ConsoleLan lan({"10.213.0.2"});
  openStationSocket(kPort);
  // The console peer listens on kPort because assign packets go to the station port.
  auto console = lan.peer("10.213.0.2", kPort);

  buildXmlDocToSend(1);
  CapturedOutput out;
  // A successful send returns 1 and prints nothing.
  EXPECT_EQ(sendAssignPacketToConsole(OvaRPi.consoles[1].sendPacketString, 1), 1);
  EXPECT_EQ(out.text(), "");
  // Exactly the text's bytes: no terminating zero byte.
  EXPECT_EQ(console->receive(), std::optional<std::string>(kAnswer));
}

TEST_F(StationPacketsTest, UpdateGoesToTheConsoleAtTheGivenPort) {
  REQUIRE_PRIVATE_NETWORK();
  ConsoleLan lan({"10.213.0.2"});
  openStationSocket(kPort);
  // The logger listens on 12060, the port passed to the update, not on kPort.
  auto logger = lan.peer("10.213.0.2", 12060);

  EXPECT_EQ(sendUpdatePacketToConsole("<RadioInfo/>\n", 1, 12060), 1);
  EXPECT_EQ(logger->receive(), std::optional<std::string>("<RadioInfo/>\n"));
}

TEST_F(StationPacketsTest, EmptyTextIsNotSent) {
  CapturedOutput out;
  // Empty text returns 0 for both kinds of send and prints nothing.
  EXPECT_EQ(sendAssignPacketToConsole("", 1), 0);
  OvaRPi.networkBitsChanged = false;
  EXPECT_EQ(sendUpdatePacketToConsole("", 1, kPort), 0);
  EXPECT_EQ(out.text(), "");
}

TEST_F(StationPacketsTest, FailedAnswerIsReportedAndTheStationGoesOn) {
  OvaRPi.udpSocket = -1;
  buildXmlDocToSend(1);
  CapturedOutput out;
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(sendAssignPacketToConsole(OvaRPi.consoles[1].sendPacketString, 1), 0);
  const std::string errors = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(out.text(),
            "\r\n\x1b[1;31m===================== Error Sending Assign packet to Console\x1b[0;m\n");
  // rfind at position 0 checks that stderr begins with the byte count mismatch message.
  EXPECT_EQ(errors.rfind("Mismatch in number of bytes sent: ", 0), 0u) << errors;
}

// An unreachable console must not hold up PTT and the other consoles.
TEST_F(StationPacketsTest, FailedUpdateIsReportedWithoutAPause) {
  OvaRPi.udpSocket = -1;
  CapturedOutput out;
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(sendUpdatePacketToConsole(kAnswer, 1, kPort), 0);
  const std::string errors = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(out.text(),
            "\r\n\x1b[1;31m===================== Error Sending Update packet to Console\x1b[0;m\n");
  EXPECT_EQ(errors.rfind("Mismatch in number of bytes sent: ", 0), 0u) << errors;
  // No sleep and an unchanged clock show the failure path returns at once.
  EXPECT_EQ(clock.sleptMs, 0);
  EXPECT_EQ(clock.reading.seconds, kTestEpoch);
}

}  // namespace
