#include "net/udp_endpoint.h"

#include <gtest/gtest.h>

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <ctime>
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
  // A 32-bit build with a 64-bit time_t reads SO_RCVTIMEO through its
  // 64-bit form, which qemu-user answers with 4 bytes only: there the
  // time-out is checked by a receive instead.
  static bool timeoutReadsBack() {
    return sizeof(time_t) == sizeof(long) || getenv("ZUDIZERIZ_EMULATOR") == nullptr;
  }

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
    if (timeoutReadsBack()) {
      timeval timeout{};
      length = sizeof timeout;
      getsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, &length);
      EXPECT_EQ(timeout.tv_sec, 0);
      // 10 ms, as the kernel reads it back: rounded up to its clock tick.
      EXPECT_GE(timeout.tv_usec, 10000);
      EXPECT_LT(timeout.tv_usec, 20000);
    } else {
      // The time-out as the receive sees it: nothing waiting, so it gives
      // up after at least 10 ms instead of blocking.
      const auto start = std::chrono::steady_clock::now();
      char byte = 0;
      const ssize_t got = recv(fd, &byte, 1, 0);
      const int error = errno;
      const auto waited = std::chrono::steady_clock::now() - start;
      EXPECT_EQ(got, -1);
      EXPECT_TRUE(error == EAGAIN || error == EWOULDBLOCK) << error;
      EXPECT_GE(waited, std::chrono::milliseconds(10));
    }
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
  const tinyxml2::XMLElement* root = parseStagedText().FirstChildElement("OvaWinPacket");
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
  ASSERT_NE(parseStagedText().FirstChildElement(), nullptr);
  EXPECT_STREQ(parseStagedText().FirstChildElement()->Name(), "OvaWinPacket");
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

// Milliseconds that `count` receives take.
int64_t msForReceives(int count) {
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < count; ++i) getUdpPacketString();
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                               start)
      .count();
}

// The board's input edges end the wait at once, and what they hold is left
// to the board to read.
TEST_F(ReceiveTest, ReadableWakingDescriptorEndsEveryWaitAtOnce) {
  int ends[2];
  ASSERT_EQ(pipe(ends), 0);
  ASSERT_EQ(write(ends[1], "e", 1), 1);
  endReceiveWaitOn(ends[0]);
  stageOldPacket();
  EXPECT_LT(msForReceives(100), 500) << "100 waits of 10 ms each take a second";
  expectEmptied();
  pollfd unread{ends[0], POLLIN, 0};
  EXPECT_EQ(poll(&unread, 1, 0), 1) << "the wait read the board's descriptor";

  // A datagram that is there is still taken.
  peer->sendTo("<A/>", "127.0.0.1", kPort);
  getUdpPacketString();
  EXPECT_EQ(OvaRPi.consoles[0].rcvdPacketString, "<A/>");

  // No longer given: the waits keep their pace.
  endReceiveWaitOn(-1);
  EXPECT_GE(msForReceives(5), 45);
  close(ends[0]);
  close(ends[1]);
}

// A descriptor whose other end is gone would end every wait at once: it is
// dropped for as long as it is the one given.
TEST_F(ReceiveTest, FailedWakingDescriptorIsDropped) {
  int ends[2];
  ASSERT_EQ(pipe(ends), 0);
  close(ends[1]);
  endReceiveWaitOn(ends[0]);
  getUdpPacketString();  // ends at once, and drops it
  EXPECT_GE(msForReceives(5), 45);
  endReceiveWaitOn(ends[0]);  // given again, as each pass does
  EXPECT_GE(msForReceives(5), 45);
  endReceiveWaitOn(-1);
  close(ends[0]);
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
  for (const char* text : {"<A/>", "<B/>", "", "<D/>"}) peer->sendTo(text, "127.0.0.1", kPort);
  ASSERT_TRUE(stationSocketReadable());
  getUdpPacketString();
  EXPECT_EQ(OvaRPi.consoles[0].rcvdPacketString, "<A/>");
  getUdpPacketString();
  EXPECT_EQ(OvaRPi.consoles[0].rcvdPacketString, "<B/>");
  getUdpPacketString();  // the empty datagram
  EXPECT_EQ(OvaRPi.consoles[0].rcvdPacketLength, 0);
  getUdpPacketString();
  EXPECT_EQ(OvaRPi.consoles[0].rcvdPacketString, "<D/>");
}

// The socket is closed and opened again on a configuration change: what
// had queued up on the old one is not handed out from the new one.
TEST_F(ReceiveTest, DatagramsOfAClosedSocketGoWithIt) {
  peer->sendTo("<A/>", "127.0.0.1", kPort);
  peer->sendTo("<B/>", "127.0.0.1", kPort);
  ASSERT_TRUE(stationSocketReadable());
  getUdpPacketString();
  ASSERT_EQ(OvaRPi.consoles[0].rcvdPacketString, "<A/>");
  // The new socket under the old one's number, as a daemon gets it.
  const int number = OvaRPi.udpSocket;
  close(number);
  openStationSocket(kPort);
  ASSERT_EQ(dup2(OvaRPi.udpSocket, number), number);
  close(OvaRPi.udpSocket);
  OvaRPi.udpSocket = number;
  stageOldPacket();
  getUdpPacketString();
  expectEmptied();
  peer->sendTo("<C/>", "127.0.0.1", kPort);
  getUdpPacketString();
  EXPECT_EQ(OvaRPi.consoles[0].rcvdPacketString, "<C/>");
}

}  // namespace

namespace {

class StageDatagramTest : public StationTest {
 protected:
  static std::string rootName() {
    const tinyxml2::XMLElement* root = parseStagedText().FirstChildElement();
    return root ? root->Name() : "(none)";
  }
};

// The document always holds the parse of the packet just staged, also after
// the same text again and other texts in between, parsed or not.
TEST_F(StageDatagramTest, DocumentHoldsTheTextJustStaged) {
  const struct {
    const char* text;
    const char* root;
  } steps[] = {
      {"<A><X>1</X></A>", "A"}, {"<A><X>1</X></A>", "A"}, {"<B/>", "B"},
      {"<A><X>1</X></A>", "A"}, {"not XML", "(none)"},    {"not XML", "(none)"},
      {"<C/>", nullptr},        {"<A><X>1</X></A>", "A"}, {"<B/>", nullptr},
      {"<A><X>2</X></A>", "A"},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.text);
    stageDatagram(step.text, "10.213.0.2");
    if (step.root) {
      EXPECT_EQ(rootName(), step.root);
    }  // otherwise staged, not read
  }
  EXPECT_STREQ(parseStagedText().FirstChildElement()->FirstChildElement("X")->GetText(),
               "2");
}

}  // namespace
