// What the tests share: a station on a manual clock, a recording board and
// command runner, and a private network for tests that open sockets.
#ifndef ZUDIZERIZ_TESTS_SUPPORT_TEST_SUPPORT_H
#define ZUDIZERIZ_TESTS_SUPPORT_TEST_SUPPORT_H

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "app/clock.h"
#include "app/output.h"
#include "gpio/board.h"
#include "update/command_runner.h"

// A board whose pins live in memory, with a log of every call.
class FakeBoard : public Board {
 public:
  FakeBoard();
  int init() override { return initResult; }
  void fsel(uint8_t pin, uint8_t mode) override;
  void setPud(uint8_t pin, uint8_t pud) override;
  void write(uint8_t pin, uint8_t level) override;
  uint8_t lev(uint8_t pin) override {
    ++reads[pin];
    return levels[pin];
  }
  int eventDescriptor() const override { return events; }

  // Drives an input: PTT keyed is LOW on BCM 26.
  void setPtt(bool transmitting) { levels[26] = transmitting ? kLow : kHigh; }
  // Drives the four BCD inputs (BCM 5, 6, 13, 19) to `value`.
  void setBcd(unsigned value);
  // True while relay output n (1..16) is on, i.e. its pin is LOW.
  bool relayOn(int n) const;

  int initResult = 1;
  uint8_t levels[54];
  int reads[54] = {};  // lev calls per pin
  int events = -1;  // the descriptor for input edges
  std::vector<std::string> calls;  // "fsel 26 0", "pud 26 2", "write 18 1"
};

// A board that also reports each write on standard error ("write 18 1"),
// where a death test can read what the process did before it ended.
class ReportingBoard : public FakeBoard {
 public:
  void write(uint8_t pin, uint8_t level) override;
};

// What a ReportingBoard reports when every relay output is written HIGH
// (off), relay 1 to 16, once the station's pins are set up.
std::string allRelaysOffWrites();

// 2026-12-11 12:00:00 UTC.
constexpr int64_t kTestEpoch = 1796990400;

// Builds the station anew on the clock in use, as at the program's start, and
// resets the configuration check and the launch flag: no test sees what an
// earlier test of the same process left behind.
void resetStation();

// Every test of the station starts here: a manual clock at kTestEpoch, a
// freshly built station stamped from it, a fake board and a recording runner.
class StationTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  // Moves the clock and restamps the station's construction-time timers.
  void startClockAt(int64_t seconds);

  ManualClock clock{kTestEpoch};
  FakeBoard fakeBoard;
  RecordingCommandRunner runner;
};

// Standard output captured between construction and text(). The station's
// pending output is written first on both ends, so that the capture holds
// exactly what was printed in between.
class CapturedOutput {
 public:
  CapturedOutput() {
    flushOutput();
    ::testing::internal::CaptureStdout();
  }
  ~CapturedOutput() {
    if (taken_) return;
    flushOutput();
    ::testing::internal::GetCapturedStdout();
  }
  std::string text() {
    taken_ = true;
    flushOutput();
    return ::testing::internal::GetCapturedStdout();
  }

 private:
  bool taken_ = false;
};

// Splits on line feeds (a final line feed gives no empty last line).
std::vector<std::string> linesOf(const std::string& text);

// Puts the test into a fresh network namespace of its own, with loopback up.
// False (the test then skips) unless the test runner's private namespace is
// already around us: no test sends a datagram on the host's network.
bool enterPrivateNetwork(std::string* why);

// True when ZUDIZERIZ_REQUIRE_NETWORK=1, as scripts/test sets it in CI (CI=true,
// or run as root): a test that needs the private network namespace then
// fails where it would skip, so a run whose network tests all skipped
// cannot pass.
bool privateNetworkRequired();

#define REQUIRE_PRIVATE_NETWORK()                                                       \
  do {                                                                                  \
    std::string why_;                                                                   \
    if (!enterPrivateNetwork(&why_)) {                                                  \
      if (privateNetworkRequired()) {                                                   \
        FAIL() << why_ << " (ZUDIZERIZ_REQUIRE_NETWORK=1: this test must run here)";    \
      }                                                                                 \
      GTEST_SKIP() << why_;                                                             \
    }                                                                                   \
  } while (0)

// A console-side UDP socket for the tests.
class UdpPeer {
 public:
  // Binds to `ip`:`port` (port 0: any free port).
  UdpPeer(const std::string& ip, int port);
  ~UdpPeer();
  UdpPeer(const UdpPeer&) = delete;
  UdpPeer& operator=(const UdpPeer&) = delete;

  void sendTo(const std::string& bytes, const std::string& ip, int port);
  // The next datagram, or nothing after `timeoutMs`.
  std::optional<std::string> receive(int timeoutMs = 1000);
  int port() const { return port_; }

 private:
  int fd_ = -1;
  int port_ = 0;
};

// A folder of its own for a test, under /tmp, removed with everything in it.
class TempFolder {
 public:
  TempFolder();
  ~TempFolder();
  TempFolder(const TempFolder&) = delete;
  TempFolder& operator=(const TempFolder&) = delete;
  const std::string& path() const { return path_; }
  std::string file(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

void writeFile(const std::string& path, const std::string& content);
// The whole file, "" when it cannot be read.
std::string readFile(const std::string& path);

// An Ed25519 key pair made for a test, as PEM texts.
struct TestKey {
  std::string privatePem;
  std::string publicPem;
};
TestKey makeTestKey();

// What a signed update archive unpacks to, written into `folder`: the files
// given (name, content), SHA256SUMS listing them all (in sha256sum's binary
// mode when asked), and SHA256SUMS.sig signed with `key`.
void writeSignedArchive(const std::string& folder, const TestKey& key,
                        const std::vector<std::pair<std::string, std::string>>& files,
                        bool binaryMode = false);

// The three files of a good archive: a program, a configuration, a boot script.
std::vector<std::pair<std::string, std::string>> updateFiles();

// One owner's key for the whole test program: making one takes a moment.
const TestKey& testOwnerKey();

// A Pi whose files live in a folder that stands for its root: the old
// program, configuration and boot script, and the owner's public key.
class PiRoot : public TempFolder {
 public:
  PiRoot();
  // Updates run on this Pi through `runner`, with the owner's key set: the
  // unpacking leaves a signed archive of updateFiles() in the work folder.
  void serve(RecordingCommandRunner& runner) const;
};

// Opens the station's socket at `port` the way the start-up does.
void openStationSocket(int port);

// Starts an update from a pending link whose download never ends, so that
// the update is still running when the test goes on.
void startHangingUpdate(RecordingCommandRunner& runner);

// Runs a shell command in the test's namespace (ip link, ip addr); fails the
// test when it does not succeed.
void shell(const std::string& command);

// The consoles' side of a small LAN: a second network namespace joined to
// the test's own namespace by a veth pair. The station's side holds
// kStationLanAddress (10.213.0.1/24); the consoles' side holds the given
// 10.213.0.x addresses. A console there can listen at the station's own port,
// as on a real LAN, without clashing with the station's socket. Call after
// REQUIRE_PRIVATE_NETWORK(); the namespace goes away with the test.
constexpr const char* kStationLanAddress = "10.213.0.1";

class ConsoleLan {
 public:
  explicit ConsoleLan(const std::vector<std::string>& consoleAddresses);
  ~ConsoleLan();
  ConsoleLan(const ConsoleLan&) = delete;
  ConsoleLan& operator=(const ConsoleLan&) = delete;

  // A console socket bound inside the consoles' namespace.
  std::unique_ptr<UdpPeer> peer(const std::string& ip, int port);

 private:
  int stationNs_ = -1;
  int consoleNs_ = -1;
};

// Waits until a datagram is queued on the station's socket; false after
// `timeoutMs`.
bool stationSocketReadable(int timeoutMs = 1000);

// The text of a console packet (OvaWinPacket) as a Bandix Console sends it,
// with every element filled: CONSOLE-A in "Auto/BCD", asking for outputs 1..3
// coded T, R and A with output 3 on, BCD value 7. Unless set or left out,
// CheckSumMD5 is the one the console forms for the station's PTT state at
// the time text() is called, over the requested strings and BCD value given
// here, also when their elements are left out or empty.
class ConsolePacket {
 public:
  ConsolePacket();
  ConsolePacket& set(const std::string& element, const std::string& text);
  // An element without text: <Name></Name>.
  ConsolePacket& empty(const std::string& element);
  ConsolePacket& without(const std::string& element);
  std::string text() const;

 private:
  struct Field {
    std::string name;
    std::string text;
    enum { kText, kEmpty, kMissing } form;
  };
  Field& field(const std::string& element);
  std::vector<Field> fields_;
  bool autoChecksum_ = true;
};

#endif
