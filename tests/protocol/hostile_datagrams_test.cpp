// Datagrams from the LAN are not to be trusted: whatever arrives, the station
// drops it or serves it, and never reads past what it was given.
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <ostream>
#include <string>

#include "app/config_file.h"
#include "app/station_loop.h"
#include "net/udp_endpoint.h"
#include "protocol/packet_parser.h"
#include "protocol/station_packets.h"
#include "station/console_table.h"
#include "station/station.h"
#include "support/test_support.h"

namespace {

class HostileDatagramTest : public StationTest {
 protected:
  void SetUp() override {
    StationTest::SetUp();
    OvaRPi.SetClassGPIOOutputAttributes();
    OvaRPi.SetClassOvaConAttributes(0);
    OvaRPi.bandixVerbose = false;
  }

  // Receives, parses and, when accepted, serves the datagram as a pass does
  // (without the socket). True when it was served.
  static bool handle(const std::string& datagram) {
    OvaRaspberryPi& rpi = OvaRPi;
    OvaConsoles& staging = rpi.consoles[0];
    stageDatagram(datagram, "10.213.0.2");
    if (staging.rcvdPacketString.empty()) return false;
    parseRcvdPacketString();
    if (staging.rcvdPacketLength == 0 || staging.consoleNetName.empty()) return false;
    const int r = getOvaConsoleNumber(staging.consoleNetName, staging.consoleIPAddress,
                                      staging.logPort, staging.rpiNr);
    if (r == 0) return false;
    rpi.BuildBitsAndBytesStrings(static_cast<unsigned>(r));
    rpi.CalculateSentCheckSumMD5(static_cast<unsigned>(r));
    rpi.ActivateRelayOutputs();
    buildXmlDocToSend(r);
    rpi.getConsoleRcvdPacketDisplayLine(r);
    rpi.getAssignPacketCommandLine(r);
    return true;
  }
};

TEST_F(HostileDatagramTest, EveryTruncationOfAConsolePacketIsDropped) {
  const std::string packet = ConsolePacket().text();
  CapturedOutput out;
  for (size_t length = 0; length < packet.size(); ++length) {
    // Only a cut in the last line feed leaves a whole document.
    const bool whole = length >= packet.size() - 1;
    EXPECT_EQ(handle(packet.substr(0, length)), whole) << "cut at " << length;
  }
  EXPECT_TRUE(handle(packet));
}

TEST_F(HostileDatagramTest, DeepNestingAndRandomBytesAreDropped) {
  std::string nested;
  while (nested.size() + 3 <= 4096) nested += "<a>";
  uint32_t state = 12345;
  CapturedOutput out;
  EXPECT_FALSE(handle(nested));
  for (int i = 0; i < 2000; ++i) {
    std::string bytes(static_cast<size_t>(i % 300), '\0');
    for (char& c : bytes) {
      state = state * 1103515245u + 12345u;
      c = static_cast<char>(state >> 16);
    }
    EXPECT_FALSE(handle(bytes));
  }
}

struct OddRequest {
  const char* name;
  std::string bytes;  // as written in the packet
  std::string bits;
  const char* assignedBytes;
  const char* assignedBits;
};

void PrintTo(const OddRequest& request, std::ostream* os) { *os << request.name; }

class OddRequestTest : public HostileDatagramTest,
                       public ::testing::WithParamInterface<OddRequest> {};

TEST_P(OddRequestTest, IsServedWithoutReadingPastItsTexts) {
  const OddRequest& c = GetParam();
  const std::string packet = ConsolePacket()
                                 .set("RequestedBytes", c.bytes)
                                 .set("RequestedBits", c.bits)
                                 .without("CheckSumMD5")
                                 .text();
  CapturedOutput out;
  ASSERT_TRUE(handle(packet));
  const OvaConsoles& slot = OvaRPi.consoles[OvaRPi.consoleNumber];
  EXPECT_EQ(slot.assignedBytes, c.assignedBytes);
  EXPECT_EQ(slot.assignedBits, c.assignedBits);
  // Whatever the console asked, the answer is a document a console can read.
  tinyxml2::XMLDocument answer;
  ASSERT_EQ(answer.Parse(slot.sendPacketString.c_str()), tinyxml2::XML_SUCCESS);
  EXPECT_STREQ(answer.RootElement()->FirstChildElement("AssignedBytes")->GetText(),
               c.assignedBytes);
}

INSTANTIATE_TEST_SUITE_P(
    Requests, OddRequestTest,
    ::testing::Values(
        OddRequest{"Empty", "", "", "****************", "0000000000000000"},
        OddRequest{"OnePosition", "A", "1", "A***************", "1000000000000000"},
        OddRequest{"BytesLongerThanBits", "AB", "1", "AB**************", "1000000000000000"},
        OddRequest{"FourThousandCharacters", std::string(4000, 'B'), std::string(4000, '1'),
                   "BBBBBBBBBBBBBBBB", "1111111111111111"},
        OddRequest{"MarkupCharacters", "&amp;&lt;&gt;\"'", "11111", "&<>\"'***********",
                   "1111100000000000"}),
    [](const ::testing::TestParamInfo<OddRequest>& info) { return std::string(info.param.name); });

// Passes of the main loop serving consoles on a LAN of their own.
class HostilePassTest : public StationTest {
 protected:
  void SetUp() override {
    StationTest::SetUp();
    REQUIRE_PRIVATE_NETWORK();
    lan_ = std::make_unique<ConsoleLan>(std::vector<std::string>{"10.213.0.2", "10.213.0.3"});
    openStationSocket(13066);
    OvaRaspberryPi& rpi = OvaRPi;
    rpi.SetClassOvaRPiAttributes();
    rpi.SetClassGPIOInputAttributes();
    rpi.SetClassGPIOOutputAttributes();
    rpi.SetClassOvaConAttributes(0);
    rpi.rpiIpAddress = kStationLanAddress;
    isProgramLaunch = false;
    configCheckTime = kTestEpoch + 1000000;
    rpi.nextBeaconTime = kTestEpoch + 1000000;
    fakeBoard.setBcd(0);
  }

  // `ip` sends `datagram` from the station's port; one pass reads it.
  void deliver(const std::string& ip, const std::string& datagram) {
    std::unique_ptr<UdpPeer> console = lan_->peer(ip, 13066);
    console->sendTo(datagram, kStationLanAddress, 13066);
    ASSERT_TRUE(stationSocketReadable());
    runPass();
  }

  std::unique_ptr<ConsoleLan> lan_;
};

// Every line about two consoles whose texts carry control bytes, from their
// first packets through an update, a notice and the release, in verbose mode:
// only the station's own colour sequences reach the terminal.
TEST_F(HostilePassTest, ControlBytesOfConsolesReachTheTerminalAsQuestionMarks) {
  OvaRPi.bandixVerbose = true;
  const std::string shack = ConsolePacket()
                                .set("ConsoleNetName", "Shack&#27;[2J")
                                .set("Source", "Manual&#27;]0;owned&#7;")
                                .set("RadioNr", "0")
                                .set("WinVersion", "3.1\x1b[5m")  // a raw byte in the datagram
                                .text();
  const std::string tower = ConsolePacket()
                                .set("ConsoleNetName", "Tower&#27;[H")
                                .set("RadioNr", "2&#13;")
                                .set("RPiNr", "1&#127;")
                                .set("PacketType", "query&#27;[8m")
                                .set("RequestedBytes", "***A************")
                                .set("RequestedBits", "0001000000000000")
                                .text();
  std::string output;
  {
    CapturedOutput out;
    deliver("10.213.0.2", shack);
    deliver("10.213.0.3", tower);  // its assign updates the shack
    clock.advance(15);
    runPass();  // a notice for each
    clock.advance(45);
    runPass();  // both released
    output = out.text();
  }
  for (const char* expected :
       {"New <RadioInfo> packet from Shack?[2J at 10.213.0.2",
        " RCVD query on 13066 from Shack?[2J in Manual?]0;owned? (1/0)\n",
        "<WinVersion>3.1?[5m</WinVersion>", " SENT assign on 13066 to Shack?[2J at 10.213.0.2",
        "New <RadioInfo> packet from Tower?[H at 10.213.0.3 on port 13066 Radio#2? to RPi#1?",
        " Rx r2? RCVD query?[8m on 13066 from Tower?[H in Auto/BCD (1/0)",
        "<RadioNr>2?</RadioNr>", " SENT notify to Shack?[2J at 10.213.0.2 on 12060",
        " I'm listening, but Console received no packets from logging program on Shack?[2J\n"
        "             in Manual?]0;owned? mode for Radio #0 at Console #1 in 15 seconds",
        " I'm listening, but no packets from Tower?[H for Radio #2? at Console #2 in 15 seconds",
        " No packets from Shack?[2J Console #1 in 60 seconds.",
        "Assignments held by Tower?[H #2 Radio #2? have been released."}) {
    EXPECT_NE(output.find(expected), std::string::npos) << expected;
  }
  // Without the station's own sequences, nothing but printable text and
  // line feeds is left.
  for (const std::string own :
       {"\r\n\x1b[1;33m", "\r\n\x1b[1;31m", "\x1b[1;32m", "\x1b[0;m"}) {
    for (size_t at = output.find(own); at != std::string::npos; at = output.find(own, at)) {
      output.erase(at, own.size());
    }
  }
  for (size_t i = 0; i < output.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(output[i]);
    EXPECT_FALSE((c < 0x20 && c != '\n') || c == 0x7F)
        << "byte " << static_cast<int>(c) << " after: " << output.substr(i > 60 ? i - 60 : 0, 60);
  }
}

}  // namespace
