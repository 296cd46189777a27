#include "app/station_loop.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "app/config_file.h"
#include "app/output.h"
#include "station/station.h"
#include "support/test_support.h"
#include "update/self_update.h"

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

// A board that also prints each write, so that a test sees the relay drive
// in order with the lines of the pass.
class PrintingBoard : public FakeBoard {
 public:
  void write(uint8_t pin, uint8_t level) override {
    FakeBoard::write(pin, level);
    printLine("write " + std::to_string(pin) + " " + std::to_string(level));
  }
};

// Whole passes without a socket: datagrams are handed to the pass, and every
// send fails (reported), as towards consoles that cannot be reached.
class OfflinePassTest : public StationTest {
 protected:
  void SetUp() override {
    StationTest::SetUp();
    {
      CapturedOutput quiet;
      OvaRPi.SetClassOvaRPiAttributes();
      OvaRPi.SetClassGPIOInputAttributes();
      OvaRPi.SetClassGPIOOutputAttributes();
      OvaRPi.SetClassOvaConAttributes(0);
      for (int k = 1; k <= 30; ++k) OvaRPi.SetClassOvaConAttributes(k);
    }
    OvaRPi.consoleCount = 0;
    OvaRPi.highestConsole = 0;
    OvaRPi.udpSocket = -1;
    OvaRPi.bandixVerbose = false;
    configCheckTime = kTestEpoch + 100000;
    OvaRPi.nextBeaconTime = kTestEpoch + 100000;
    OvaRPi.nextNoticeTime = kTestEpoch + 100000;
    fakeBoard.setBcd(0);
    pi.serve(runner);  // update links are taken, and their archives are signed
    pass();  // takes in the inputs: no band change in the test's first pass
  }
  void TearDown() override {
    stopSelfUpdate();
    OvaRPi.rebooting = false;
    OvaRPi.stationName = "";
    OvaRPi.maxConsoles = 30;
    StationTest::TearDown();
  }

  // A pass in which nothing arrives, without the 10 ms wait of the socket:
  // step B stages an empty datagram. What it printed.
  std::string quietPass() {
    CapturedOutput out;
    ::testing::internal::CaptureStderr();
    runPassWithDatagram("", "10.213.0.2");
    ::testing::internal::GetCapturedStderr();
    return out.text();
  }

  // One pass, with `datagram` from 10.213.0.2 when given; what it printed.
  std::string pass(const std::string& datagram = "") {
    CapturedOutput out;
    ::testing::internal::CaptureStderr();
    if (datagram.empty()) {
      runPass();
    } else {
      runPassWithDatagram(datagram, "10.213.0.2");
    }
    ::testing::internal::GetCapturedStderr();
    EXPECT_FALSE(OvaRPi.receivePending);
    EXPECT_FALSE(OvaRPi.assignPending);
    return out.text();
  }

  PiRoot pi;
};

// A pass given its datagram runs every step without touching a socket: the
// datagram is staged in step B when that step is reached, and served.
TEST_F(OfflinePassTest, PassWithAGivenDatagramStagesItInStepB) {
  const std::string packet = ConsolePacket().text();
  // A band change: this pass reports and stages nothing.
  fakeBoard.setBcd(15);
  pass(packet);
  EXPECT_EQ(OvaRPi.consoles[0].consoleIPAddress, "");
  EXPECT_FALSE(OvaRPi.consoles[1].inUse);

  pass(packet);
  EXPECT_EQ(OvaRPi.consoles[0].consoleIPAddress, "10.213.0.2");
  ASSERT_TRUE(OvaRPi.consoles[1].inUse);
  EXPECT_EQ(OvaRPi.consoles[1].consoleNetName, "CONSOLE-A");
  // T off and R on while receiving; A follows its bit.
  EXPECT_FALSE(fakeBoard.relayOn(1));
  EXPECT_TRUE(fakeBoard.relayOn(2));
  EXPECT_TRUE(fakeBoard.relayOn(3));
}

// On a PTT change the relays switch before any RadioInfo goes out, however
// long the sends take.
TEST_F(OfflinePassTest, PttDrivesTheRelaysBeforeTheRadioInfoIsSent) {
  PrintingBoard printing;
  printing.setBcd(0);
  setBoard(&printing);
  pass(ConsolePacket().set("RequestedBytes", "T***************").set("RequestedBits", std::string(16, '0')).text());
  ASSERT_TRUE(OvaRPi.consoles[1].inUse);

  for (const bool keyed : {true, false}) {
    SCOPED_TRACE(keyed ? "keyed" : "released");
    printing.setPtt(keyed);
    const std::vector<std::string> lines = linesOf(pass());
    EXPECT_EQ(printing.relayOn(1), keyed);
    // Sixteen writes, then the report to the console's logger.
    size_t writes = 0;
    while (writes < lines.size() && lines[writes].rfind("write ", 0) == 0) ++writes;
    EXPECT_EQ(writes, 16u);
    ASSERT_GE(lines.size(), 18u);
    EXPECT_EQ(lines[17],
              "\x1b[1;31m===================== Error Sending Update packet to Console\x1b[0;m");
  }
  EXPECT_EQ(clock.sleptMs, 0);
  EXPECT_EQ(clock.reading.seconds, kTestEpoch);
}

// Updates that could not be sent are reported, each in red, and none as sent.
TEST_F(OfflinePassTest, FailedUpdatesAreNotReportedAsSent) {
  pass(ConsolePacket().set("ConsoleNetName", "CONSOLE-A").text());
  pass(ConsolePacket().set("ConsoleNetName", "CONSOLE-B").set("RequestedBytes", "****************")
           .text());
  ASSERT_EQ(OvaRPi.consoleCount, 2u);
  const std::string printed = pass(ConsolePacket()
                                       .set("ConsoleNetName", "CONSOLE-A")
                                       .set("RequestedBits", "1110000000000000")
                                       .text());
  const std::vector<std::string> lines = linesOf(printed);
  EXPECT_EQ(std::count(lines.begin(), lines.end(),
                       "\x1b[1;31m===================== Error Sending Update packet to Console"
                       "\x1b[0;m"),
            1)
      << printed;
  EXPECT_EQ(printed.find(" SENT "), std::string::npos) << printed;
}

// The answer that could not be sent is not reported as sent, and its state
// is not taken as known to the console: the next answer is an "assign".
TEST_F(OfflinePassTest, FailedAnswerIsNotReportedOrRememberedAsSent) {
  const std::string packet = ConsolePacket().text();
  const std::string lastSent = OvaRPi.consoles[1].sentCheckSumMD5;
  const std::string printed = pass(packet);
  EXPECT_NE(printed.find("Error Sending Assign packet to Console"), std::string::npos) << printed;
  EXPECT_EQ(printed.find(" SENT "), std::string::npos) << printed;
  EXPECT_EQ(OvaRPi.consoles[1].sentCheckSumMD5, lastSent);
  EXPECT_EQ(OvaRPi.consoles[1].sendPacketType, "assign");

  // The relays follow the request all the same.
  EXPECT_TRUE(fakeBoard.relayOn(3));
  pass(packet);
  EXPECT_EQ(OvaRPi.consoles[1].sendPacketType, "assign");
}

// A nameless packet right after another console's is not served in that
// console's name from the new sender's address.
TEST_F(OfflinePassTest, NamelessPacketIsNotServedUnderTheNameBeforeIt) {
  pass(ConsolePacket().text());
  ASSERT_EQ(OvaRPi.consoleCount, 1u);
  const std::string printed =
      pass(ConsolePacket().empty("ConsoleNetName").set("RequestedBytes", "****************").text());
  EXPECT_EQ(printed.find(" SENT "), std::string::npos) << printed;
  EXPECT_EQ(OvaRPi.consoleCount, 1u);
  EXPECT_EQ(OvaRPi.consoles[1].requestedBytes.substr(0, 3), "TRA");
  EXPECT_TRUE(fakeBoard.relayOn(3));
}

// The counters of the status page, datagram by datagram: the station hears
// its own beacon and counts it nowhere; another Pi's counts as a beacon.
TEST_F(OfflinePassTest, CountersOfReceivedRejectedAndBeaconDatagrams) {
  OvaRPi.rpiIpAddress = "10.213.0.1";
  const auto beacon = [](const std::string& address) {
    return "<OvaRPiBeacon>\n    <RPiNetName>pi</RPiNetName>\n    <RPiIPAddress>" + address +
           "</RPiIPAddress>\n</OvaRPiBeacon>\n";
  };
  struct Case {
    const char* what;
    std::string datagram;
    uint64_t received, rejected, beacons;
  };
  const Case cases[] = {
      {"the station's own beacon", beacon("10.213.0.1"), 0, 0, 0},
      {"another Pi's beacon", beacon("10.213.0.7"), 1, 0, 1},
      {"a console packet", ConsolePacket().text(), 1, 0, 0},
      {"no XML", "<garbage/> and more", 1, 1, 0},
      {"a wrong checksum", ConsolePacket().set("CheckSumMD5", std::string(32, '0')).text(), 1, 1,
       0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    OvaRPi.packetsReceived = OvaRPi.packetsRejected = OvaRPi.beaconsReceived = 0;
    pass(c.datagram);
    EXPECT_EQ(OvaRPi.packetsReceived, c.received);
    EXPECT_EQ(OvaRPi.packetsRejected, c.rejected);
    EXPECT_EQ(OvaRPi.beaconsReceived, c.beacons);
  }
}

// A packet that fails its checksum counts for the registered console that
// sent it, and for no other; the log's line stays as it is.
TEST_F(OfflinePassTest, ChecksumFailuresCountForTheConsoleThatSentThem) {
  pass(ConsolePacket().text());
  pass(ConsolePacket().set("ConsoleNetName", "CONSOLE-B").text());
  ASSERT_EQ(OvaRPi.consoleCount, 2u);
  const std::string wrong(32, '0');
  const std::string printed =
      pass(ConsolePacket().set("ConsoleNetName", "CONSOLE-B").set("CheckSumMD5", wrong).text());
  EXPECT_EQ(printed, "Received CheckSumMD5 from Console failed in packet 0 / 1\n");
  pass(ConsolePacket().set("ConsoleNetName", "CONSOLE-B").set("CheckSumMD5", wrong).text());
  // Not a registered console: counted in the station's total only.
  pass(ConsolePacket().set("ConsoleNetName", "CONSOLE-C").set("CheckSumMD5", wrong).text());
  EXPECT_EQ(OvaRPi.consoles[1].checksumFailures, 0u);
  EXPECT_EQ(OvaRPi.consoles[2].checksumFailures, 2u);
  EXPECT_EQ(OvaRPi.checksumFailures, 3u);
  EXPECT_EQ(OvaRPi.consoleCount, 2u);
}

// An update link counts only from a packet accepted for a console.
TEST_F(OfflinePassTest, UpdateLinkOnlyFromAnAcceptedConsolePacket) {
  const std::string link = "http://192.0.2.9/z.zip";
  struct Case {
    const char* name;
    std::function<void()> before;  // sets the station up
    ConsolePacket packet;
    bool starts;
  };
  const Case cases[] = {
      {"accepted", [] {}, ConsolePacket().set("RPiUpdateLink", link), true},
      {"without a checksum", [] {},
       ConsolePacket().without("CheckSumMD5").set("RPiUpdateLink", link), true},
      {"failed checksum", [] {},
       ConsolePacket().set("RPiUpdateLink", link).set("CheckSumMD5", std::string(32, '0')), false},
      {"other console name", [] { OvaRPi.stationName = "CONSOLE-B"; },
       ConsolePacket().set("RPiUpdateLink", link), false},
      // The name staged from the console's packet before would pass the
      // station-name check for it.
      {"empty console name",
       [this] {
         OvaRPi.stationName = "CONSOLE-A";
         pass(ConsolePacket().text());
       },
       ConsolePacket().empty("ConsoleNetName").set("RPiUpdateLink", link), false},
      {"console table full",
       [this] {
         OvaRPi.maxConsoles = 1;
         pass(ConsolePacket().set("ConsoleNetName", "CONSOLE-B").text());
       },
       ConsolePacket().set("RPiUpdateLink", link), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    stopSelfUpdate();
    runner.commands.clear();
    OvaRPi.stationName = "";
    OvaRPi.maxConsoles = 30;
    for (int k = 1; k <= 30; ++k) OvaRPi.SetClassOvaConAttributes(k);
    OvaRPi.consoleCount = 0;
    OvaRPi.highestConsole = 0;
    OvaRPi.SetClassOvaConAttributes(0);
    c.before();
    pass(c.packet.text());
    EXPECT_EQ(!runner.commands.empty(), c.starts);
    if (c.starts) {
      EXPECT_EQ(runner.commands[0].at(3), link);
    } else {
      EXPECT_EQ(OvaRPi.rpiUpdateLink, "n/a");
    }
    EXPECT_EQ(OvaRPi.stagedUpdateLink, "");
  }
}

// The loop goes on serving while an update runs: a console asks in the
// pause after the download and is answered in that very pass.
TEST_F(OfflinePassTest, ConsolesAreServedWhileAnUpdateRuns) {
  const std::string plain = ConsolePacket().text();
  pass(ConsolePacket().set("RPiUpdateLink", "http://192.0.2.9/z.zip").text());
  ASSERT_EQ(runner.commands.size(), 1u);  // the download
  EXPECT_TRUE(selfUpdateRunning());

  int served = 0;
  for (int i = 0; i < 600 && selfUpdateRunning(); ++i) {
    clock.advanceMilliseconds(10);
    const uint32_t before = OvaRPi.consoles[1].packetCount;
    pass(i % 50 == 0 ? plain : "");
    if (OvaRPi.consoles[1].packetCount > before) ++served;
  }
  EXPECT_FALSE(selfUpdateRunning());
  EXPECT_EQ(runner.commands.size(), 16u);
  EXPECT_GE(served, 7);  // one packet every half second for four seconds
  EXPECT_EQ(clock.sleptMs, 0);
}

// A second link while an update runs: the line that says it was ignored
// follows the line of the packet that carried it, and only the first update
// runs.
TEST_F(OfflinePassTest, ASecondLinkWhileAnUpdateRunsIsIgnoredWithALine) {
  const std::string first = "http://192.0.2.9/z.zip";
  pass(ConsolePacket().set("RPiUpdateLink", first).text());
  ASSERT_TRUE(selfUpdateRunning());
  clock.advanceMilliseconds(10);
  const std::vector<std::string> lines =
      linesOf(pass(ConsolePacket().set("RPiUpdateLink", "http://192.0.2.9/second.zip").text()));
  ASSERT_GE(lines.size(), 3u);
  EXPECT_NE(lines[1].find(" RCVD query on 13066 from CONSOLE-A"), std::string::npos) << lines[1];
  EXPECT_EQ(lines[2], "===== RPiUpdateLink ignored: an update is running =============second.zip");
  for (int i = 0; i < 600 && selfUpdateRunning(); ++i) {
    clock.advanceMilliseconds(10);
    quietPass();
  }
  EXPECT_FALSE(selfUpdateRunning());
  ASSERT_EQ(runner.commands.size(), 16u);
  EXPECT_EQ(runner.commands[0].back(), first);
  EXPECT_EQ(OvaRPi.rpiUpdateLink, "n/a");
}

// Every deadline of the loop runs on the monotonic clock: the system's time
// set an hour on or back changes neither when the periodic RadioInfo, the
// notices about a silent console, its release, the idle line, the beacon and
// the configuration check come, nor the durations that their lines show.
TEST_F(OfflinePassTest, SettingTheSystemTimeMovesNoDeadline) {
  const std::regex timeOfDay("\\d\\d:\\d\\d:\\d\\d\\.\\d\\d\\d");
  // A console in "Auto/BCD" that speaks once; then a pass a second for 80 s,
  // with the system's time set `wallStep` seconds on 5 s in. The lines of
  // each second, the time of day masked.
  const auto timeline = [this, &timeOfDay](int64_t wallStep) {
    for (int k = 1; k <= 30; ++k) OvaRPi.SetClassOvaConAttributes(k);
    OvaRPi.consoleCount = 0;
    OvaRPi.highestConsole = 0;
    OvaRPi.rpiIpAddress = "10.213.0.1";
    OvaRPi.stampTimers();
    configCheckTime = getMonotonicTime("seconds") - 1;
    pass(ConsolePacket().text());
    std::vector<std::string> lines;
    for (int second = 1; second <= 80; ++second) {
      clock.advance(1);
      if (second == 5) clock.stepWall(wallStep);
      for (const std::string& line : linesOf(quietPass())) {
        lines.push_back(std::to_string(second) + " " + std::regex_replace(line, timeOfDay, "T"));
      }
    }
    return lines;
  };
  const std::vector<std::string> reference = timeline(0);
  // The socket is closed: each RadioInfo and beacon costs a red line.
  const std::string timeline0[] = {
      "6 No file modification date...  File missing?",
      "10 \x1b[1;31m===================== Error Sending Update packet to Console\x1b[0;m",
      "15 \x1b[0;mT I'm listening, but no packets from CONSOLE-A for Radio #1 at Console #1 in 15"
      " seconds",
      "20 \x1b[1;31m===================== Error Sending Update packet to Console\x1b[0;m",
      "60 \x1b[1;31mT No packets from CONSOLE-A Console #1 in 60 seconds.",
      "60 \x1b[1;36m===================== Error Sending 255 Broadcast packet to the LAN\x1b[0;m",
      "61 \x1b[0;mT I'm listening, but no packets via RPi port 13066 from any Bandix Console in 61"
      " seconds",
      "76 \x1b[0;mT I'm listening, but no packets via RPi port 13066 from any Bandix Console in 76"
      " seconds",
  };
  for (const std::string& line : timeline0) {
    EXPECT_NE(std::find(reference.begin(), reference.end(), line), reference.end()) << line;
  }
  EXPECT_EQ(timeline(3600), reference);
  EXPECT_EQ(timeline(-3600), reference);
}

// After "sudo reboot" the station only keeps the relays following PTT, at
// the loop's pace, silently, until the system stops it.
TEST_F(OfflinePassTest, WhileRebootingRelaysFollowPttQuietly) {
  pass(ConsolePacket().set("RequestedBytes", "TR**************").set("RequestedBits", std::string(16, '0')).text());
  OvaRPi.lastSource = "Auto/BCD";  // would report every 10 s
  OvaRPi.rebooting = true;
  fakeBoard.calls.clear();

  std::string printed;
  for (int i = 0; i < 3000; ++i) printed += pass(ConsolePacket().text());
  EXPECT_EQ(printed, "");
  EXPECT_TRUE(fakeBoard.calls.empty());
  EXPECT_EQ(OvaRPi.consoles[1].packetCount, 1u) << "no datagram is served";
  EXPECT_EQ(clock.sleptMs, 30000);

  fakeBoard.setPtt(true);
  EXPECT_EQ(pass(), "");
  EXPECT_TRUE(fakeBoard.relayOn(1));
  EXPECT_FALSE(fakeBoard.relayOn(2));
  fakeBoard.setPtt(false);
  EXPECT_EQ(pass(), "");
  EXPECT_FALSE(fakeBoard.relayOn(1));
  EXPECT_TRUE(fakeBoard.relayOn(2));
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

// The pace of the loop comes from the real wait for a datagram: a quiet pass
// takes about 10 ms, so 20 of them take 200 ms and some work.
TEST_F(StationLoopTest, QuietPassesKeepTheirPace) {
  setClock(nullptr);  // the system clock: the wait is real
  CapturedOutput quiet;
  OvaRPi.SetClassOvaRPiAttributes();
  OvaRPi.SetClassGPIOInputAttributes();
  OvaRPi.SetClassGPIOOutputAttributes();
  OvaRPi.SetClassOvaConAttributes(0);
  OvaRPi.udpSocket = -1;  // nothing ever arrives: every pass waits its whole time
  const auto farAway = static_cast<int32_t>(getMonotonicTime("seconds") + 100000);
  configCheckTime = farAway;
  OvaRPi.nextBeaconTime = farAway;
  OvaRPi.nextNoticeTime = farAway;
  runPass();  // takes the inputs in
  const auto started = std::chrono::steady_clock::now();
  for (int pass = 0; pass < 20; ++pass) runPass();
  const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(
                        std::chrono::steady_clock::now() - started).count();
  EXPECT_GE(took, 150) << "quiet passes that do not wait for a datagram";
  EXPECT_LT(took, 400) << "a pace far slower than 10 ms a pass";
}

// A board with input edges ends each pass's wait as soon as an edge comes:
// here one is always pending, so no pass waits its 10 ms.
TEST_F(StationLoopTest, AnInputEdgeEndsThePassWait) {
  setClock(nullptr);
  CapturedOutput quiet;
  OvaRPi.SetClassOvaRPiAttributes();
  OvaRPi.SetClassGPIOInputAttributes();
  OvaRPi.SetClassGPIOOutputAttributes();
  OvaRPi.SetClassOvaConAttributes(0);
  OvaRPi.udpSocket = -1;
  const auto farAway = static_cast<int32_t>(getMonotonicTime("seconds") + 100000);
  configCheckTime = farAway;
  OvaRPi.nextBeaconTime = farAway;
  OvaRPi.nextNoticeTime = farAway;
  int ends[2];
  ASSERT_EQ(pipe(ends), 0);
  ASSERT_EQ(write(ends[1], "e", 1), 1);
  fakeBoard.events = ends[0];
  runPass();  // takes the inputs in
  const auto started = std::chrono::steady_clock::now();
  for (int pass = 0; pass < 100; ++pass) runPass();
  const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(
                        std::chrono::steady_clock::now() - started).count();
  EXPECT_LT(took, 500) << "100 passes that waited their 10 ms each";
  EXPECT_EQ(fakeBoard.reads[26], 100);  // the first pass reported the band
  fakeBoard.events = -1;
  runPass();  // the wait forgets the descriptor
  close(ends[0]);
  close(ends[1]);
}

// The sequencer's steps fall on their own deadlines: the wait of the pass
// after a press ends when the lead has passed, not at the 10 ms pace, and
// never before.
TEST_F(StationLoopTest, TheWaitEndsAtTheSequencersDeadline) {
  setClock(nullptr);  // the system clock: the wait is real
  CapturedOutput quiet;
  OvaRaspberryPi& rpi = OvaRPi;
  rpi.SetClassOvaRPiAttributes();
  rpi.SetClassGPIOInputAttributes();
  rpi.SetClassGPIOOutputAttributes();
  rpi.SetClassOvaConAttributes(0);
  rpi.udpSocket = -1;  // nothing ever arrives
  const auto farAway = static_cast<int32_t>(getMonotonicTime("seconds") + 100000);
  configCheckTime = farAway;
  rpi.nextBeaconTime = farAway;
  rpi.nextNoticeTime = farAway;
  rpi.pttOut = GuardOutput{10, true, false};
  rpi.sequencerLeadMs = 3;
  rpi.outputs[1].requestedByte = "T";
  rpi.SetGuardOutputs();
  runPass();  // takes the inputs in
  int64_t quickest = INT64_MAX;
  for (int trial = 0; trial < 5; ++trial) {
    fakeBoard.setPtt(true);
    runPass();  // the T relay moves, the PTT out waits for the lead
    ASSERT_TRUE(fakeBoard.relayOn(1));
    ASSERT_FALSE(rpi.pttOut.isActive);
    const int64_t moved = rpi.lastRelayChangeUs;
    runPass();
    ASSERT_TRUE(rpi.pttOut.isActive);
    const int64_t keyedAfter = getMonotonicTime("microseconds") - moved;
    EXPECT_GE(keyedAfter, 3000) << "keyed before the lead had passed";
    quickest = std::min(quickest, keyedAfter);
    fakeBoard.setPtt(false);
    runPass();
    ASSERT_FALSE(rpi.pttOut.isActive);
    while (rpi.guardDeadlineUs != 0) runPass();  // the tail
  }
  EXPECT_LT(quickest, 8000) << "the PTT out waits for the 10 ms pace";
}

// From a successful start-up on, an exit for whatever reason leaves every
// relay off.
class ExitAfterStartUpBoard : public ReportingBoard {
 public:
  // The first input read of the first pass.
  uint8_t lev(uint8_t pin) override {
    if (!isProgramLaunch) {
      fprintf(stderr, "exiting\n");
      exit(1);
    }
    return ReportingBoard::lev(pin);
  }
};

TEST_F(StationLoopTest, StartUpArmsEveryRelayOffAtExit) {
  REQUIRE_PRIVATE_NETWORK();
  const std::string config = getExePath() + "bandixconfig.xml";
  {
    FILE* file = fopen(config.c_str(), "w");
    ASSERT_NE(file, nullptr) << config;
    fputs("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<Bandixconfig>\n"
          "    <StationName></StationName>\n    <RPiPort>13066</RPiPort>\n"
          "    <Bandixverbose>off</Bandixverbose>\n</Bandixconfig>\n",
          file);
    fclose(file);
  }
  {
    CapturedOutput quiet;
    OvaRPi.SetClassGPIOOutputAttributes();  // the pins the start-up sets up
  }
  ExitAfterStartUpBoard exiting;
  setBoard(&exiting);
  EXPECT_EXIT(
      {
        CapturedOutput quiet;
        runStation();
      },
      ::testing::ExitedWithCode(1), "exiting\n" + allRelaysOffWrites() + "$");
  unlink(config.c_str());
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
