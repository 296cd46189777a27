// Datagrams from the LAN are not to be trusted: whatever arrives, the station
// drops it or serves it, and never reads past what it was given.
#include <gtest/gtest.h>

#include <cstdint>
#include <ostream>
#include <string>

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

}  // namespace
