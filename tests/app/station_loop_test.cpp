#include "app/station_loop.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <optional>
#include <string>

#include "app/config_file.h"
#include "station/station.h"
#include "support/test_support.h"

namespace {

constexpr int kPort = 13066;

TEST(GetExePathTest, FolderOfTheRunningExecutableWithSlash) {
  char buffer[4096];
  const ssize_t n = readlink("/proc/self/exe", buffer, sizeof buffer);
  ASSERT_GT(n, 0);
  const std::string exe(buffer, static_cast<size_t>(n));
  const std::string path = getExePath();
  ASSERT_FALSE(path.empty());
  EXPECT_EQ(path.back(), '/');
  EXPECT_EQ(path, exe.substr(0, exe.rfind('/') + 1));
}

class StationLoopTest : public StationTest {};

TEST_F(StationLoopTest, SplashScreen) {
  OvaRPi.rpiNetName = "pi-shack";
  OvaRPi.rpiIpAddress = "192.168.1.20";
  clock.set(kTestEpoch + 3723, 45600);
  CapturedOutput out;
  splashScreen();
  EXPECT_EQ(out.text(),
            "*******************************************************\n"
            "*****  Bandix Band Decoder                        *****\n"
            "*****  RPi version 2.2.0    2023-03-17            *****\n"
            "*****---------------------------------------------*****\n"
            "  RPiName = pi-shack   RPiAddress = 192.168.1.20\n"
            "*******************************************************\n"
            "13:02:03.046  Program start\n"
            "\n");
}

// A failed GPIO library stops the start-up after the splash screen, before
// the configuration file or the socket.
TEST_F(StationLoopTest, StartUpHaltsWithoutGpio) {
  fakeBoard.initResult = 0;
  CapturedOutput out;
  EXPECT_EQ(startUp(), 1);
  const std::string printed = out.text();
  EXPECT_EQ(printed.rfind("Bandix: Checking for connections to RPi ethernet [eth0] and WiFi "
                          "[wlan0] ports...\n", 0),
            0u)
      << printed;
  EXPECT_NE(printed.find("12:00:00.000  Program start\n\nC++ BCM2835 libray not loaded. Program "
                         "Halted\n"),
            std::string::npos)
      << printed;
  EXPECT_EQ(printed.find("CONFIG"), std::string::npos) << printed;
  EXPECT_EQ(OvaRPi.udpSocket, 0);
  EXPECT_TRUE(isProgramLaunch);
  EXPECT_EQ(OvaRPi.rpiVersion, "2.2.0");
  EXPECT_EQ(OvaRPi.rpiVersionDate, "2023-03-17");
}

// The pace of the loop: every pass that does not report reads all five
// inputs, waits for a datagram and goes on; no pass skips the input check.
TEST_F(StationLoopTest, EveryPassChecksTheInputs) {
  CapturedOutput quiet;
  OvaRPi.SetClassOvaRPiAttributes();
  OvaRPi.SetClassGPIOInputAttributes();
  OvaRPi.SetClassGPIOOutputAttributes();
  OvaRPi.SetClassOvaConAttributes(0);
  // No socket: each wait ends after its 10 ms with nothing received.
  OvaRPi.udpSocket = -1;
  configCheckTime = kTestEpoch + 100000;
  OvaRPi.nextBeaconTime = kTestEpoch + 100000;
  OvaRPi.nextNoticeTime = kTestEpoch + 100000;
  const uint8_t bcdPins[4] = {5, 6, 13, 19};

  runPass();  // open inputs: band 15 reported, PTT not read in this pass
  EXPECT_EQ(OvaRPi.bcdValue, 15u);
  EXPECT_EQ(fakeBoard.reads[26], 0);
  for (int pass = 1; pass <= 5; ++pass) {
    SCOPED_TRACE(pass);
    runPass();
    for (uint8_t pin : bcdPins) EXPECT_EQ(fakeBoard.reads[pin], pass + 1) << int(pin);
    EXPECT_EQ(fakeBoard.reads[26], pass);
    EXPECT_FALSE(OvaRPi.receivePending);
  }
  // A PTT edge is seen at the very next pass.
  fakeBoard.setPtt(true);
  runPass();
  EXPECT_TRUE(OvaRPi.isTx);
}

// Passes on a fake board with the station socket open on loopback and the
// housekeeping deadlines far away, so that only steps A and B speak.
class PassTest : public StationTest {
 protected:
  void SetUp() override {
    StationTest::SetUp();
    REQUIRE_PRIVATE_NETWORK();
    {
      CapturedOutput quiet;
      OvaRPi.SetClassOvaRPiAttributes();
      OvaRPi.SetClassGPIOInputAttributes();
      OvaRPi.SetClassGPIOOutputAttributes();
      OvaRPi.SetClassOvaConAttributes(0);
    }
    openStationSocket(kPort);
    configCheckTime = kTestEpoch + 100000;
    OvaRPi.nextBeaconTime = kTestEpoch + 100000;
    OvaRPi.nextNoticeTime = kTestEpoch + 100000;
    peer.emplace("127.0.0.1", 0);
    fakeBoard.calls.clear();
  }
  void TearDown() override {
    if (OvaRPi.udpSocket > 0) close(OvaRPi.udpSocket);
    StationTest::TearDown();
  }

  // A datagram waiting in the station's queue; a pass that receives takes it
  // and records its sender in slot 0.
  void queueDatagram() {
    peer->sendTo("<A/>", "127.0.0.1", kPort);
    OvaRPi.consoles[0].consoleIPAddress = "not received";
  }
  bool datagramTaken() const { return OvaRPi.consoles[0].consoleIPAddress == "127.0.0.1"; }

  std::string pass() {
    CapturedOutput out;
    runPass();
    EXPECT_FALSE(OvaRPi.receivePending);
    EXPECT_FALSE(OvaRPi.assignPending);
    return out.text();
  }

  std::optional<UdpPeer> peer;
};

TEST_F(PassTest, FirstPassReportsTheBandChangeAndReadsNoDatagram) {
  fakeBoard.setBcd(15);
  queueDatagram();
  // No console is registered: the report goes to nobody.
  EXPECT_EQ(pass(), "");
  EXPECT_EQ(OvaRPi.bcdValue, 15u);
  EXPECT_FALSE(datagramTaken());
  EXPECT_EQ(OvaRPi.nextRadioInfoTime, kTestEpoch + 10);

  // Nothing changed since: the next pass receives.
  pass();
  EXPECT_TRUE(datagramTaken());
}

TEST_F(PassTest, PttChangeWithABandChangeIsSeenOnePassLater) {
  fakeBoard.setBcd(9);
  fakeBoard.setPtt(true);
  queueDatagram();

  pass();
  EXPECT_EQ(OvaRPi.bcdValue, 9u);
  EXPECT_FALSE(OvaRPi.isTx);
  EXPECT_FALSE(datagramTaken());

  pass();
  EXPECT_TRUE(OvaRPi.isTx);
  EXPECT_FALSE(datagramTaken());

  pass();
  EXPECT_TRUE(datagramTaken());
}

TEST_F(PassTest, PeriodicReportInAutoBcdModeTakesThePass) {
  fakeBoard.setBcd(0);  // as the station starts: no band change
  OvaRPi.lastSource = "Auto/BCD";
  clock.advance(10);
  queueDatagram();
  pass();
  EXPECT_FALSE(datagramTaken());
  EXPECT_EQ(OvaRPi.nextRadioInfoTime, kTestEpoch + 20);

  pass();
  EXPECT_TRUE(datagramTaken());
}

TEST_F(PassTest, OtherModesReportOnlyChanges) {
  fakeBoard.setBcd(0);
  OvaRPi.lastSource = "Manual";
  clock.advance(60);
  queueDatagram();
  pass();
  EXPECT_TRUE(datagramTaken());
}

TEST_F(PassTest, QuietPassEmptiesTheStagingSlot) {
  fakeBoard.setBcd(0);
  OvaRPi.consoles[0].rcvdPacketString = "<Old/>";
  OvaRPi.consoles[0].rcvdPacketLength = 6;
  OvaRPi.consoleNumber = 4;
  EXPECT_EQ(pass(), "");
  EXPECT_EQ(OvaRPi.consoles[0].rcvdPacketString, "");
  EXPECT_EQ(OvaRPi.consoles[0].rcvdPacketLength, 0);
  EXPECT_EQ(OvaRPi.consoleNumber, 4);  // only an accepted packet sets it
  EXPECT_TRUE(fakeBoard.calls.empty()) << fakeBoard.calls.front();
}

}  // namespace
