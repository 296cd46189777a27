#include "net/udp_endpoint.h"

#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <optional>
#include <string>

#include "station/station.h"
#include "support/test_support.h"

namespace {

using ::testing::ExitedWithCode;

constexpr int kPort = 13066;

const std::string kRangeError =
    "\nCONFIG ERROR: UDP Port RPi Port number must be between 1025 and 65535. Program halted\n";

// Opens the socket at `port` with standard output joined to standard error,
// so that a death test sees every line the station prints.
void openWithOutputOnStderr(int port) {
  dup2(STDERR_FILENO, STDOUT_FILENO);
  OvaRPi.rpiPort = port;
  openServerUdpPort("UDP Port");
}

TEST(OpenServerUdpPortTest, PortsOutsideTheRangeHaltWithStatusTwo) {
  for (int port : {1024, 65536, 0, -1}) {
    SCOPED_TRACE(port);
    EXPECT_EXIT(openWithOutputOnStderr(port), ExitedWithCode(2), ::testing::Eq(kRangeError));
  }
}

class UdpEndpointTest : public StationTest {
 protected:
  // The socket's options as the station set them.
  static int intOption(int fd, int name) {
    int value = -1;
    socklen_t length = sizeof value;
    getsockopt(fd, SOL_SOCKET, name, &value, &length);
    return value;
  }
};

TEST_F(UdpEndpointTest, RangeEndsAreAccepted) {
  REQUIRE_PRIVATE_NETWORK();
  for (int port : {1025, 65535}) {
    SCOPED_TRACE(port);
    OvaRPi.rpiPort = port;
    CapturedOutput out;
    const int fd = openServerUdpPort("UDP Port");
    EXPECT_EQ(out.text(), "Opening RPi IP port " + std::to_string(port) +
                              " for UDP packets from Bandix Consoles\n");
    ASSERT_GT(fd, 0);

    sockaddr_in bound{};
    socklen_t length = sizeof bound;
    getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &length);
    EXPECT_EQ(ntohs(bound.sin_port), port);
    EXPECT_EQ(bound.sin_addr.s_addr, htonl(INADDR_ANY));
    EXPECT_EQ(intOption(fd, SO_TYPE), SOCK_DGRAM);
    EXPECT_NE(intOption(fd, SO_BROADCAST), 0);
    timeval timeout{};
    length = sizeof timeout;
    getsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, &length);
    EXPECT_EQ(timeout.tv_sec, 0);
    // 10 ms, as the kernel reads it back: rounded up to its clock tick.
    EXPECT_GE(timeout.tv_usec, 10000);
    EXPECT_LT(timeout.tv_usec, 20000);
    close(fd);
  }
}

TEST_F(UdpEndpointTest, BusyPortHaltsWithStatusOne) {
  REQUIRE_PRIVATE_NETWORK();
  openStationSocket(kPort);
  EXPECT_EXIT(openWithOutputOnStderr(kPort), ExitedWithCode(1),
              ::testing::Eq("bind: Address already in use\n"
                            "IP Port #13066 busy error. Is bandixrpi already running?\n"
                            "Abort other instance of bandixrpi with:  sudo killall bandixrpi "
                            "<return>\n"));
}

// Receives: a station socket on loopback and a console-side peer.
class ReceiveTest : public StationTest {
 protected:
  void SetUp() override {
    StationTest::SetUp();
    REQUIRE_PRIVATE_NETWORK();
    openStationSocket(kPort);
    peer.emplace("127.0.0.1", 0);
  }

  // Staged values from an earlier datagram.
  void stageOldPacket() {
    OvaConsoles& staging = OvaRPi.consoles[0];
    staging.winVersion = "5.0";
    staging.rcvdPacketLength = 99;
    staging.rcvdPacketString = "<Old/>";
    staging.consoleNetName = "OLD-PC";
    staging.consoleIPAddress = "10.213.0.9";
    staging.rcvdPacketTimeMs = 5.0;
    staging.xmlDoc.Parse("<Old/>");
  }

  void expectEmptied() {
    const OvaConsoles& staging = OvaRPi.consoles[0];
    EXPECT_EQ(staging.winVersion, "");
    EXPECT_EQ(staging.rcvdPacketLength, 0);
    EXPECT_EQ(staging.rcvdPacketString, "");
    EXPECT_EQ(staging.consoleNetName, "");
    EXPECT_EQ(staging.consoleIPAddress, "");
    // Nothing parsed, no time taken.
    EXPECT_EQ(staging.rcvdPacketTimeMs, 5.0);
    ASSERT_NE(staging.xmlDoc.FirstChildElement(), nullptr);
    EXPECT_STREQ(staging.xmlDoc.FirstChildElement()->Name(), "Old");
  }

  std::optional<UdpPeer> peer;
};

TEST_F(ReceiveTest, StagesADatagramInSlotZero) {
  OvaConsoles& staging = OvaRPi.consoles[0];
  staging.consoleNetName = "left for the parser";
  staging.winVersion = "5.0";
  const std::string packet = "<OvaWinPacket><ConsoleNetName>SHACK-PC</ConsoleNetName></OvaWinPacket>";
  peer->sendTo(packet, "127.0.0.1", kPort);
  clock.set(kTestEpoch, 250999);

  getUdpPacketString();
  EXPECT_EQ(staging.rcvdPacketString, packet);
  EXPECT_EQ(staging.rcvdPacketLength, static_cast<int32_t>(packet.size()));
  EXPECT_EQ(staging.consoleIPAddress, "127.0.0.1");
  EXPECT_EQ(staging.rcvdPacketTimeMs, static_cast<double>(kTestEpoch * 1000 + 250));
  EXPECT_EQ(staging.consoleNetName, "left for the parser");
  EXPECT_EQ(staging.winVersion, "5.0");
  const tinyxml2::XMLElement* root = staging.xmlDoc.FirstChildElement("OvaWinPacket");
  ASSERT_NE(root, nullptr);
  EXPECT_STREQ(root->FirstChildElement("ConsoleNetName")->GetText(), "SHACK-PC");
}

TEST_F(ReceiveTest, SenderAddressIsTheAddressOnly) {
  shell("ip addr add 10.213.0.20/32 dev lo");
  UdpPeer console("10.213.0.20", 50000);
  console.sendTo("<OvaWinPacket/>", "127.0.0.1", kPort);
  getUdpPacketString();
  EXPECT_EQ(OvaRPi.consoles[0].consoleIPAddress, "10.213.0.20");
}

TEST_F(ReceiveTest, LongDatagramIsCutTo4096Bytes) {
  std::string packet;
  for (int i = 0; i < 5000; ++i) packet += static_cast<char>('a' + i % 26);
  peer->sendTo(packet, "127.0.0.1", kPort);
  getUdpPacketString();
  EXPECT_EQ(OvaRPi.consoles[0].rcvdPacketLength, 4096);
  EXPECT_EQ(OvaRPi.consoles[0].rcvdPacketString, packet.substr(0, 4096));
}

TEST_F(ReceiveTest, ZeroByteEndsTheTextButNotTheLength) {
  const std::string packet("<OvaWinPacket/>\0<Tail/>", 23);
  peer->sendTo(packet, "127.0.0.1", kPort);
  getUdpPacketString();
  const OvaConsoles& staging = OvaRPi.consoles[0];
  EXPECT_EQ(staging.rcvdPacketString, "<OvaWinPacket/>");
  EXPECT_EQ(staging.rcvdPacketLength, 23);
  ASSERT_NE(staging.xmlDoc.FirstChildElement(), nullptr);
  EXPECT_STREQ(staging.xmlDoc.FirstChildElement()->Name(), "OvaWinPacket");
}

TEST_F(ReceiveTest, EmptyDatagramIsLikeATimeOut) {
  stageOldPacket();
  peer->sendTo("", "127.0.0.1", kPort);
  getUdpPacketString();
  expectEmptied();
}

TEST_F(ReceiveTest, NothingWithinTenMilliseconds) {
  stageOldPacket();
  const auto start = std::chrono::steady_clock::now();
  getUdpPacketString();
  const auto waited = std::chrono::steady_clock::now() - start;
  expectEmptied();
  EXPECT_GE(waited, std::chrono::milliseconds(9));
  EXPECT_LT(waited, std::chrono::milliseconds(500));
}

TEST_F(ReceiveTest, ClosedSocketIsLikeATimeOut) {
  // As after the restart on a configuration change.
  close(OvaRPi.udpSocket);
  OvaRPi.udpSocket = -1;
  stageOldPacket();
  getUdpPacketString();
  expectEmptied();
}

TEST_F(ReceiveTest, OneDatagramPerCall) {
  peer->sendTo("<A/>", "127.0.0.1", kPort);
  peer->sendTo("<B/>", "127.0.0.1", kPort);
  getUdpPacketString();
  EXPECT_EQ(OvaRPi.consoles[0].rcvdPacketString, "<A/>");
  getUdpPacketString();
  EXPECT_EQ(OvaRPi.consoles[0].rcvdPacketString, "<B/>");
}

}  // namespace
