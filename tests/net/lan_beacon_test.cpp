#include "net/lan_beacon.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "app/config_file.h"
#include "app/station_loop.h"
#include "net/udp_endpoint.h"
#include "station/station.h"
#include "support/test_support.h"

namespace {

// Stored in configCheckTime so that time is never reached during a test.
constexpr int64_t kNever = std::numeric_limits<int64_t>::max();

std::string sentLine(const std::string& time, const std::string& name = "zudipi",
                     const std::string& ip = "10.213.0.1") {
  // The line starts with CR LF and is wrapped in the ANSI bold cyan and reset sequences;
  // kTestEpoch prints as 12:00:00.000.
  return "\r\n\e[1;36m" + time + " OvaRPi Beacon SENT broadcast 255.255.255.255 from this RPi " +
         name + " at " + ip + "\e[0;m\n";
}

const char kErrorLine[] =
    "\r\n\e[1;36m===================== Error Sending 255 Broadcast packet to the LAN\e[0;m\n";

std::string hostName() {
  char name[256] = "";
  gethostname(name, sizeof name);
  return name;
}

class BeaconTest : public StationTest {
 protected:
  void SetUp() override {
    StationTest::SetUp();
    OvaRaspberryPi& rpi = OvaRPi;
    rpi.rpiNetName = "zudipi";
    rpi.rpiIpAddress = "10.213.0.1";
    rpi.rpiMacAddress = "02:00:00:00:00:01";
    rpi.rpiVersion = "2.2.0";
    // Off, so a send prints only its line; the verbose test turns it on to see the packet echoed
    // after it.
    rpi.bandixVerbose = false;
  }

  // A wired interface eth0 at 10.213.0.1, with or without a route that
  // carries the limited broadcast.
  static void wiredLan(bool routed) {
    shell("ip link add eth0 type veth peer name eth0p");
    shell("ip link set eth0 address 02:00:00:00:00:01");
    shell("ip addr add 10.213.0.1/24 dev eth0");
    shell("ip link set eth0 up");
    shell("ip link set eth0p up");
    if (routed) shell("ip route add default dev eth0");
  }

  // The next datagram that reaches the station's own socket.
  // The next datagram that the station takes in. The receive takes all that
  // has queued up and hands them out one per call.
  static std::optional<std::string> stationHears() {
    getUdpPacketString();
    // An empty result is retried once, and only while the socket still holds data, so nullopt
    // means nothing more is queued.
    if (OvaRPi.consoles[0].rcvdPacketLength == 0 && stationSocketReadable()) getUdpPacketString();
    if (OvaRPi.consoles[0].rcvdPacketLength == 0) return std::nullopt;
    return OvaRPi.consoles[0].rcvdPacketString;
  }

  // Calls the beacon `times` times in the current second; returns the output.
  static std::string beaconPasses(int times) {
    CapturedOutput out;
    // All calls fall in the same clock second, which shows how many attempts one second allows.
    for (int i = 0; i < times; ++i) sendBroadcastBeaconToLAN();
    return out.text();
  }
};

TEST_F(BeaconTest, PacketText) {
  // The joined MAC text goes into the element unchanged.
  OvaRPi.rpiMacAddress = "02:00:00:00:00:01 + 02:00:00:00:00:02";
  EXPECT_EQ(buildBeaconPacket(),
            "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
            "<OvaRPiBeacon>\n"
            "    <RPiNetName>zudipi</RPiNetName>\n"
            "    <RPiIPAddress>10.213.0.1</RPiIPAddress>\n"
            "    <RPiMACAddress>02:00:00:00:00:01 + 02:00:00:00:00:02</RPiMACAddress>\n"
            "    <RPiVersion>2.2.0</RPiVersion>\n"
            "</OvaRPiBeacon>\n");
}

TEST_F(BeaconTest, FirstPassSendsAndTheOwnBeaconComesBackSilently) {
  REQUIRE_PRIVATE_NETWORK();
  wiredLan(true);
  openStationSocket(13066);
  OvaRPi.SetClassGPIOInputAttributes();
  fakeBoard.setBcd(0);
  configCheckTime = kNever;

  CapturedOutput first;
  // The beacon is broadcast to port 13066, the port the station listens on, so it comes back to
  // the station's own socket.
  runPass();
  EXPECT_EQ(first.text(), sentLine("12:00:00.000"));
  EXPECT_EQ(OvaRPi.nextBeaconTime, kTestEpoch + 15);

  ASSERT_TRUE(stationSocketReadable()) << "the beacon did not come back";
  CapturedOutput second;
  runPass();
  EXPECT_EQ(second.text(), "");
  const OvaConsoles& staging = OvaRPi.consoles[0];
  EXPECT_EQ(staging.rcvdPacketString, buildBeaconPacket());
  EXPECT_EQ(staging.consoleIPAddress, "10.213.0.1");
  EXPECT_EQ(staging.rcvdPacketLength, 0);  // no console looked up
  EXPECT_EQ(OvaRPi.consoleCount, 0u);
}

TEST_F(BeaconTest, BeaconsSixteenSecondsApart) {
  REQUIRE_PRIVATE_NETWORK();
  wiredLan(true);
  openStationSocket(13066);
  std::string text;
  // 41 seconds with three calls each give sends at 0, 16 and 32. The first send sets the next time
  // to 0 plus 15, and only second 16 is past it.
  for (int s = 0; s <= 40; ++s) {
    clock.set(kTestEpoch + s);
    text += beaconPasses(3);
  }
  EXPECT_EQ(text, sentLine("12:00:00.000") + sentLine("12:00:16.000") + sentLine("12:00:32.000"));
  int heard = 0;
  while (const auto packet = stationHears()) {
    EXPECT_EQ(*packet, buildBeaconPacket());
    // Stops after a fourth packet so a surplus ends the loop, and the count check then fails.
    if (++heard > 3) break;
  }
  EXPECT_EQ(heard, 3);
}

TEST_F(BeaconTest, NoBeaconWhileAConsoleIsRegistered) {
  REQUIRE_PRIVATE_NETWORK();
  wiredLan(true);
  openStationSocket(13066);
  OvaRPi.consoleCount = 1;
  // Registered consoles suppress the beacon without moving its schedule.
  const int64_t due = OvaRPi.nextBeaconTime;
  for (int s = 0; s <= 20; ++s) {
    clock.set(kTestEpoch + s);
    EXPECT_EQ(beaconPasses(1), "");
  }
  EXPECT_EQ(OvaRPi.nextBeaconTime, due);
  EXPECT_FALSE(stationSocketReadable(100));

  // All consoles released: beaconing resumes at once.
  OvaRPi.consoleCount = 0;
  // nextBeaconTime is long past, so the beacon goes out in the same second the count drops to
  // zero.
  EXPECT_EQ(beaconPasses(1), sentLine("12:00:20.000"));
}

TEST_F(BeaconTest, VerboseEchoesThePacketAfterTheLine) {
  REQUIRE_PRIVATE_NETWORK();
  wiredLan(true);
  openStationSocket(13066);
  OvaRPi.bandixVerbose = true;
  EXPECT_EQ(beaconPasses(1), sentLine("12:00:00.000") + buildBeaconPacket() + "\n");
}

TEST_F(BeaconTest, FailedSendIsRetriedOncePerSecond) {
  REQUIRE_PRIVATE_NETWORK();
  // Without a route the send fails, and stderr shows "Network is unreachable".
  wiredLan(false);  // no route for 255.255.255.255
  openStationSocket(13066);

  ::testing::internal::CaptureStderr();
  EXPECT_EQ(beaconPasses(3), kErrorLine);
  // A failure leaves nextBeaconTime at the current second, so the next second tries again.
  EXPECT_EQ(OvaRPi.nextBeaconTime, kTestEpoch);
  clock.advance(1);
  EXPECT_EQ(beaconPasses(3), kErrorLine);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "Error message: : Network is unreachable\n"
            "Error message: : Network is unreachable\n");

  shell("ip route add default dev eth0");
  clock.advance(1);
  EXPECT_EQ(beaconPasses(3), sentLine("12:00:02.000"));
  // Sent at second 2, so the next beacon is due after 2 plus 15.
  EXPECT_EQ(OvaRPi.nextBeaconTime, kTestEpoch + 17);
}

TEST_F(BeaconTest, WithoutAnAddressTheStationLooksAgainBeforeTheBeacon) {
  REQUIRE_PRIVATE_NETWORK();
  wiredLan(true);
  openStationSocket(13066);
  OvaRPi.rpiIpAddress = "";
  // An empty address makes the beacon run discovery first, and its lines print before the notice.
  // The sent line carries the real host name because discovery replaced "zudipi".
  EXPECT_EQ(beaconPasses(1),
            "eth0: 10.213.0.1 is the IPv4 address.\n"
            "eth0: 02:00:00:00:00:01 is the MAC address.\n"
            "Calling getIPInfo() again for IP v4 Address...\n" +
                sentLine("12:00:00.000", hostName()));
  EXPECT_EQ(OvaRPi.rpiIpAddress, "10.213.0.1");
  const auto packet = stationHears();
  ASSERT_TRUE(packet.has_value());
  EXPECT_NE(packet->find("<RPiIPAddress>10.213.0.1</RPiIPAddress>"), std::string::npos);
}

TEST_F(BeaconTest, StillWithoutAnAddressItAsksAtEveryAttempt) {
  REQUIRE_PRIVATE_NETWORK();
  // Only loopback exists, so discovery finds no IPv4 address and the broadcast has no route.
  openStationSocket(13066);  // loopback only
  OvaRPi.rpiIpAddress = "";
  ::testing::internal::CaptureStderr();
  const std::string expected =
      std::string("Calling getIPInfo() again for IP v4 Address...\n") + kErrorLine;
  EXPECT_EQ(beaconPasses(2), expected);
  clock.advance(1);
  // Each new second repeats both the notice and the error, while the second call within that
  // second prints nothing.
  EXPECT_EQ(beaconPasses(2), expected);
  ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(OvaRPi.rpiIpAddress, "");
}

}  // namespace
