#include "update/self_update.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <fstream>
#include <string>
#include <vector>

#include "app/config_file.h"
#include "station/station.h"
#include "support/test_support.h"

namespace {

const char kLink[] = "http://h/files/pkg.zip";

const std::vector<std::string> kBanners = {
    "===== Valid RPiUpdateLink and RPiUpdateFileName ===============pkg.zip",
    "===== Download UpdateFile from website ========================",
    "===== Unzip files in /tmp directory ===========================",
    "===== Check signature and program =============================",
    "===== New version: zudizeriz 9.9.9 (2099-01-01)",
    "===== Copy bandixrpi, bandixconfig.xml, rc.local files ========",
    "===== Make bandixrpi executable ===============================",
    "===== Sync and move the new files into place ==================",
    "===== Touch zudizeRIz - Reboot ================================",
};

// The commands of a whole update, on a Pi whose root is `root`.
std::vector<Command> installCommands(const std::string& folder, const std::string& link,
                                     const std::string& file, const std::string& root) {
  const std::string bin = root + "/usr/local/bin/";
  const std::string rc = root + "/etc/rc.local";
  return {
      {"wget", "-P", folder, link},
      {"unzip", "-o", folder + "/" + file, "-d", folder},
      {folder + "/zudizeriz", "--version"},
      // The old program and configuration, kept for the way back.
      {"sudo", "cp", "-p", bin + "zudizeriz", bin + "zudizeriz.previous"},
      {"sudo", "cp", "-p", bin + "bandixconfig.xml", bin + "bandixconfig.xml.previous"},
      // Each new file written whole beside its target.
      {"sudo", "cp", folder + "/zudizeriz", bin + "zudizeriz.new"},
      {"sudo", "cp", folder + "/bandixconfig.xml", bin + "bandixconfig.xml.new"},
      {"sudo", "cp", folder + "/rc.local", rc + ".new"},
      {"sudo", "chmod", "+x", bin + "zudizeriz.new"},
      {"sudo", "chmod", "--reference=" + bin + "bandixconfig.xml", bin + "bandixconfig.xml.new"},
      {"sudo", "chmod", "--reference=" + rc, rc + ".new"},
      {"sudo", "sync", bin + "zudizeriz.previous", bin + "bandixconfig.xml.previous",
       bin + "zudizeriz.new", bin + "bandixconfig.xml.new", rc + ".new"},
      // One rename each.
      {"sudo", "mv", "-f", bin + "zudizeriz.new", bin + "zudizeriz"},
      {"sudo", "mv", "-f", bin + "bandixconfig.xml.new", bin + "bandixconfig.xml"},
      {"sudo", "mv", "-f", rc + ".new", rc},
      // The file the configuration check watches: its new time restarts the
      // Pi into the new version.
      {"sudo", "touch", "/opt/station/bandixconfig.xml"},
  };
}

// The red line of an update that stopped.
std::string stopped(const std::string& why) {
  return "\x1b[1;31m===================== Update stopped: " + why + "\x1b[0;m";
}

bool exists(const std::string& path) {
  struct stat info {};
  return stat(path.c_str(), &info) == 0;
}

// Milliseconds into the test on the monotonic clock.
int64_t elapsedMs(const ManualClock& clock) {
  return (clock.monotonic.seconds - kTestEpoch) * 1000 + clock.monotonic.microseconds / 1000;
}

// Also notes the time (milliseconds into the test) at which each command
// starts; the download may take a while. What the unpacking left in the
// work folder then goes through `unpacked`.
class TimedRunner : public RecordingCommandRunner {
 public:
  explicit TimedRunner(ManualClock& clock) : clock_(clock) {}
  int start(const Command& argv) override {
    startedMs.push_back(elapsedMs(clock_));
    if (commands.empty()) downloadStartMs_ = startedMs.back();
    const int handle = RecordingCommandRunner::start(argv);
    if (argv[0] == "unzip" && unpacked) unpacked(argv[4]);
    return handle;
  }
  int check(int handle) override {
    if (handle == 1 && elapsedMs(clock_) < downloadStartMs_ + downloadMs) return kCommandRunning;
    return RecordingCommandRunner::check(handle);
  }
  std::vector<int64_t> startedMs;
  int64_t downloadMs = 0;  // the download runs this long
  std::function<void(const std::string& folder)> unpacked;

 private:
  ManualClock& clock_;
  int64_t downloadStartMs_ = 0;
};

class SelfUpdateTest : public StationTest {
 protected:
  void SetUp() override {
    StationTest::SetUp();
    setCommandRunner(&timed);
    pi.serve(timed);
    configFileName = "/opt/station/bandixconfig.xml";
    updateWatchedFile = configFileName;
  }
  void TearDown() override {
    stopSelfUpdate();
    takeUpdateActivity();
    StationTest::TearDown();
  }

  void request(const std::string& link, const std::string& file) {
    OvaRPi.rpiUpdateLink = link;
    OvaRPi.rpiUpdateFileName = file;
  }
  void expectCleared() {
    EXPECT_EQ(OvaRPi.rpiUpdateLink, "n/a");
    EXPECT_EQ(OvaRPi.rpiUpdateFileName, "");
  }
  // The work folder of the run: where the download goes.
  std::string folder() const {
    return timed.commands.empty() ? "" : timed.commands[0].at(2);
  }
  std::vector<Command> allCommands(const std::string& link = kLink,
                                   const std::string& file = "pkg.zip") const {
    return installCommands(folder(), link, file, pi.path());
  }

  // One step per pass, passes 10 ms apart, until the update is over; what
  // it printed. With `wallStepSeconds`, the system's time is set that far on
  // (or back) `stepAfterMs` into the update.
  std::string runUpdate(int64_t stepAfterMs = 0, int64_t wallStepSeconds = 0) {
    CapturedOutput out;
    const int64_t startMs = elapsedMs(clock);
    bool stepped = wallStepSeconds == 0;
    updateZudizeRIz();
    for (int pass = 0; pass < 30000 && selfUpdateRunning(); ++pass) {
      clock.advanceMilliseconds(10);
      if (!stepped && elapsedMs(clock) - startMs >= stepAfterMs) {
        clock.stepWall(wallStepSeconds);
        stepped = true;
      }
      updateZudizeRIz();
    }
    EXPECT_FALSE(selfUpdateRunning());
    return out.text();
  }

  PiRoot pi;
  TimedRunner timed{clock};
};

TEST_F(SelfUpdateTest, InstallsInOrderWithItsBannersFromAFreshFolder) {
  request(kLink, "pkg.zip");
  const std::string printed = runUpdate();
  EXPECT_EQ(linesOf(printed), kBanners);
  const std::string work = folder();
  const std::string tmp = pi.path() + "/tmp/zudizeriz-update-";
  EXPECT_EQ(work.rfind(tmp, 0), 0u) << work;
  EXPECT_EQ(work.size(), tmp.size() + 6) << work;
  EXPECT_EQ(timed.commands, allCommands());
  EXPECT_FALSE(exists(work)) << "the work folder is removed afterwards";
  expectCleared();
  EXPECT_EQ(clock.sleptMs, 0) << "the update never waits";
}

TEST_F(SelfUpdateTest, EachRunHasAPrivateFolderOfItsOwn) {
  request(kLink, "pkg.zip");
  CapturedOutput out;
  updateZudizeRIz();
  const std::string first = folder();
  struct stat info {};
  ASSERT_EQ(stat(first.c_str(), &info), 0);
  EXPECT_TRUE(S_ISDIR(info.st_mode));
  EXPECT_EQ(info.st_mode & 0777, 0700u);
  EXPECT_EQ(info.st_uid, getuid());
  stopSelfUpdate();
  EXPECT_FALSE(exists(first));

  timed.commands.clear();
  request(kLink, "pkg.zip");
  updateZudizeRIz();
  EXPECT_NE(folder(), first);
}

// The download, the unpacking, the install and the touch are each followed
// by one second in which the loop goes on serving; from the program check to
// the last rename the commands follow one another directly.
TEST_F(SelfUpdateTest, PausesOneSecondAfterEachGroupOfCommands) {
  request(kLink, "pkg.zip");
  runUpdate();
  std::vector<int64_t> seconds;
  for (int64_t ms : timed.startedMs) seconds.push_back(ms / 1000);
  // wget, unzip, the check, the copies, modes, sync and renames, touch.
  EXPECT_EQ(seconds, (std::vector<int64_t>{0, 1, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 3}));
  // The pause after the touch ends the run.
  EXPECT_EQ(clock.reading.seconds, kTestEpoch + 4);
  EXPECT_EQ(clock.sleptMs, 0);
}

TEST_F(SelfUpdateTest, StopsAtTheFirstCommandThatFails) {
  struct Case {
    const char* name;
    size_t fails;        // command that ends with failStatus
    int failStatus;
    size_t cannotStart;  // command that cannot be started
    size_t banners;      // banners printed before the failure
    const char* line;
  };
  const Case cases[] = {
      {"download", 1, 8, 0, 2, "the download failed (exit status 8)"},
      {"unpacking", 2, 9, 0, 3, "the unpacking failed (exit status 9)"},
      {"download not started", 0, 0, 1, 2, "the download could not be started"},
      {"program check", 3, 1, 0, 4,
       "the program check (zudizeriz --version) failed (exit status 1)"},
      {"program check not started", 0, 0, 3, 4,
       "the program check (zudizeriz --version) could not be started"},
      {"keeping the previous program", 4, 1, 0, 6,
       "keeping the previous zudizeriz failed (exit status 1)"},
      {"program copy", 6, 1, 0, 6, "the copy of zudizeriz failed (exit status 1)"},
      {"configuration copy", 7, -1, 0, 6,
       "the copy of bandixconfig.xml failed (ended by a signal)"},
      {"boot script copy", 8, 1, 0, 6, "the copy of rc.local failed (exit status 1)"},
      {"chmod", 9, 1, 0, 7, "making zudizeriz executable failed (exit status 1)"},
      {"sync", 12, 1, 0, 8, "the sync of the new files failed (exit status 1)"},
      {"boot script rename", 15, 1, 0, 8,
       "moving the new rc.local into place failed (exit status 1)"},
      {"touch not started", 0, 0, 16, 9, "the touch of the configuration file could not be started"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    timed.commands.clear();
    timed.fails = c.fails;
    timed.failStatus = c.failStatus;
    timed.cannotStart = c.cannotStart;
    request(kLink, "pkg.zip");
    const std::vector<std::string> lines = linesOf(runUpdate());
    const size_t failedStep = c.fails ? c.fails : c.cannotStart;
    // Nothing runs after the failed command.
    ASSERT_EQ(timed.commands.size(), failedStep);
    const std::vector<Command> all = allCommands();
    EXPECT_EQ(timed.commands, std::vector<Command>(all.begin(), all.begin() + failedStep));
    std::vector<std::string> expected(kBanners.begin(), kBanners.begin() + c.banners);
    expected.push_back("\r");
    expected.push_back(stopped(c.line));
    EXPECT_EQ(lines, expected);
    EXPECT_FALSE(exists(folder()));
    expectCleared();
    // Nothing of the archive reached the Pi's files.
    EXPECT_EQ(readFile(pi.file("usr/local/bin/zudizeriz")), "old program\n");
  }
}

TEST_F(SelfUpdateTest, ACommandPastItsTimeLimitIsKilled) {
  struct Case {
    size_t neverEnds;
    int limitSeconds;
    const char* line;
  };
  const Case cases[] = {
      {1, 120, "the download did not end within 120 s"},
      {2, 30, "the unpacking did not end within 30 s"},
      {3, 5, "the program check (zudizeriz --version) did not end within 5 s"},
      {14, 30, "moving the new bandixconfig.xml into place did not end within 30 s"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    timed.commands.clear();
    timed.startedMs.clear();
    timed.killed.clear();
    timed.neverEnds = c.neverEnds;
    request(kLink, "pkg.zip");
    const std::vector<std::string> lines = linesOf(runUpdate());
    ASSERT_EQ(timed.commands.size(), c.neverEnds);
    EXPECT_EQ(timed.killed, (std::vector<int>{static_cast<int>(c.neverEnds)}));
    const int64_t startedMs = timed.startedMs.back();
    EXPECT_EQ(elapsedMs(clock) - startedMs, c.limitSeconds * 1000);
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back(), stopped(c.line));
    EXPECT_FALSE(exists(folder()));
    expectCleared();
  }
}

// The time limits and pauses run on the monotonic clock: the system's time
// set an hour on or back, during the download or during a pause, changes
// neither what the update does nor when.
TEST_F(SelfUpdateTest, SettingTheSystemTimeChangesNeitherOutcomeNorTiming) {
  struct Case {
    const char* when;
    int64_t afterMs;
  };
  const Case cases[] = {
      {"during the download", 1000},
      {"in the pause after the download", 2500},
      {"in the pause after the renames", 4500},
  };
  // wget for 2 s, unzip, the check, the install, touch: every other command
  // has ended at the check of the pass after its start.
  const std::vector<int64_t> startsMs = {0,    3000, 4010, 4020, 4030, 4040, 4050, 4060,
                                         4070, 4080, 4090, 4100, 4110, 4120, 4130, 5140};
  timed.downloadMs = 2000;
  for (const Case& c : cases) {
    for (const int64_t step : {3600, -3600}) {
      SCOPED_TRACE(std::string(c.when) + ", " + std::to_string(step) + " s");
      timed.commands.clear();
      timed.startedMs.clear();
      request(kLink, "pkg.zip");
      const int64_t startMs = elapsedMs(clock);
      EXPECT_EQ(linesOf(runUpdate(c.afterMs, step)), kBanners);
      EXPECT_EQ(elapsedMs(clock) - startMs, 6150);
      std::vector<int64_t> starts;
      for (int64_t ms : timed.startedMs) starts.push_back(ms - startMs);
      EXPECT_EQ(starts, startsMs);
      expectCleared();
    }
  }

  // A download that hangs is killed 120 s after its start, however the
  // system's time was set meanwhile.
  timed.neverEnds = 1;
  for (const int64_t step : {130, 3600, -3600}) {
    SCOPED_TRACE(step);
    timed.commands.clear();
    timed.startedMs.clear();
    timed.killed.clear();
    request(kLink, "pkg.zip");
    const int64_t startMs = elapsedMs(clock);
    const std::vector<std::string> lines = linesOf(runUpdate(1000, step));
    EXPECT_EQ(elapsedMs(clock) - startMs, 120000);
    EXPECT_EQ(timed.killed, (std::vector<int>{1}));
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back(),
              "\x1b[1;31m===================== Update stopped: the download did not end within "
              "120 s\x1b[0;m");
  }
}

// A second link while an update runs is not taken, and a line says so; the
// running update goes on with its own link.
TEST_F(SelfUpdateTest, ALinkWhileAnUpdateRunsIsIgnoredWithALine) {
  request(kLink, "pkg.zip");
  {
    CapturedOutput quiet;
    updateZudizeRIz();
  }
  ASSERT_TRUE(selfUpdateRunning());
  {
    CapturedOutput out;
    requestSelfUpdate("http://h/other/\x1b[2J.zip", "\x1b[2J.zip");
    requestSelfUpdate("n/a", "");  // a refused link passes without a word
    EXPECT_EQ(out.text(),
              "===== RPiUpdateLink ignored: an update is running =============?[2J.zip\n");
  }
  EXPECT_EQ(OvaRPi.rpiUpdateLink, kLink);
  runUpdate();
  EXPECT_EQ(timed.commands, allCommands());
  expectCleared();

  // Once the update is over, a link is taken again, without a word.
  CapturedOutput out;
  requestSelfUpdate("http://h/next.zip", "next.zip");
  EXPECT_EQ(out.text(), "");
  EXPECT_EQ(OvaRPi.rpiUpdateLink, "http://h/next.zip");
  EXPECT_EQ(OvaRPi.rpiUpdateFileName, "next.zip");
}

TEST_F(SelfUpdateTest, WaitsForThePttRelease) {
  OvaRPi.isTx = true;
  request(kLink, "pkg.zip");
  CapturedOutput out;
  for (int pass = 0; pass < 1000; ++pass) {
    clock.advanceMilliseconds(10);
    updateZudizeRIz();
  }
  EXPECT_EQ(out.text(), "");
  EXPECT_TRUE(timed.commands.empty());
  EXPECT_FALSE(selfUpdateRunning());
  EXPECT_EQ(OvaRPi.rpiUpdateLink, kLink);

  OvaRPi.isTx = false;
  updateZudizeRIz();
  ASSERT_EQ(timed.commands.size(), 1u);
  EXPECT_EQ(timed.commands[0][0], "wget");
}

TEST_F(SelfUpdateTest, StoppingKillsTheRunningCommandAndRemovesTheFolder) {
  timed.neverEnds = 1;
  request(kLink, "pkg.zip");
  CapturedOutput out;
  updateZudizeRIz();
  updateZudizeRIz();
  ASSERT_TRUE(selfUpdateRunning());
  ASSERT_TRUE(exists(folder()));
  stopSelfUpdate();
  EXPECT_EQ(timed.killed, (std::vector<int>{1}));
  EXPECT_FALSE(exists(folder()));
  EXPECT_FALSE(selfUpdateRunning());
  expectCleared();
}

TEST_F(SelfUpdateTest, ALinkWithShellCharactersReachesTheDownloaderAsOneArgument) {
  const std::string link = "http://h/a.zip;rm -rf /";
  request(link, "a.zip;rm -rf /");
  const std::string printed = runUpdate();
  ASSERT_EQ(timed.commands.size(), 16u);
  EXPECT_EQ(timed.commands[0], (Command{"wget", "-P", folder(), link}));
  EXPECT_EQ(timed.commands[1],
            (Command{"unzip", "-o", folder() + "/a.zip;rm -rf /", "-d", folder()}));
  EXPECT_EQ(linesOf(printed)[0],
            "===== Valid RPiUpdateLink and RPiUpdateFileName ===============a.zip;rm -rf /");
}

// The file name comes from the network: it reaches the unpacker as sent,
// but the operator's terminal sees no control byte of it.
TEST_F(SelfUpdateTest, ControlBytesOfTheFileNameShowAsQuestionMarks) {
  request("http://h/\x1b[2J\x0e.zip", "\x1b[2J\x0e.zip");
  const std::string printed = runUpdate();
  ASSERT_EQ(timed.commands.size(), 16u);
  EXPECT_EQ(timed.commands[1],
            (Command{"unzip", "-o", folder() + "/\x1b[2J\x0e.zip", "-d", folder()}));
  EXPECT_EQ(linesOf(printed)[0],
            "===== Valid RPiUpdateLink and RPiUpdateFileName ===============?[2J?.zip");
}

TEST_F(SelfUpdateTest, RefusedRequestsRunNothingAndAreCleared) {
  struct Case {
    const char* link;
    const char* file;
  };
  const Case cases[] = {
      {"-O/etc/passwd http://h/x.zip", "x.zip"},  // would be read as an option
      {"--execute=x.zip", "--execute=x.zip"},
      {"http://h/files/", ""},  // no file name
      {"n/a", "pkg.zip"},
  };
  for (const Case& c : cases) {
    timed.commands.clear();
    request(c.link, c.file);
    CapturedOutput out;
    updateZudizeRIz();
    EXPECT_EQ(out.text(), "") << c.link;
    EXPECT_TRUE(timed.commands.empty()) << c.link;
    EXPECT_FALSE(selfUpdateRunning()) << c.link;
    expectCleared();
  }
}

// Without the owner's key, nothing tells the owner's update from anyone
// else's: the link is refused with a line that says how to set one.
TEST_F(SelfUpdateTest, WithoutAKeyALinkIsRefusedWithOneLine) {
  OvaRPi.updateKey = "";
  request(kLink, "pkg.zip");
  CapturedOutput out;
  updateZudizeRIz();
  EXPECT_EQ(out.text(),
            "\r\n\x1b[1;31m===================== Update refused: no UpdateKey. Put the owner's "
            "Ed25519 public key (PEM) beside bandixconfig.xml and name it there, as "
            "<UpdateKey>update-key.pem</UpdateKey>\x1b[0;m\n");
  EXPECT_TRUE(timed.commands.empty());
  EXPECT_FALSE(selfUpdateRunning());
  expectCleared();
}

// The checks stop the update before anything is copied: one red line says
// which check failed, the work folder goes, and the Pi's files stay.
TEST_F(SelfUpdateTest, AFailedCheckStopsTheUpdateBeforeAnyCopy) {
  const TestKey stranger = makeTestKey();
  struct Case {
    const char* name;
    std::function<void(const std::string&)> unpacked;
    std::string output;  // what the new program prints for --version
    bool unsignedAllowed;
    std::string line;
  };
  const Case cases[] = {
      {"unsigned", [](const std::string& f) { unlink((f + "/SHA256SUMS.sig").c_str()); },
       "zudizeriz 9.9.9\n", false,
       "the signature check: the archive holds no SHA256SUMS.sig"},
      {"signed with another key",
       [&](const std::string& f) { writeSignedArchive(f, stranger, updateFiles()); },
       "zudizeriz 9.9.9\n", false,
       "the signature check: SHA256SUMS.sig is no signature of SHA256SUMS by the key"},
      {"changed after signing",
       [](const std::string& f) { writeFile(f + "/zudizeriz", "another program"); },
       "zudizeriz 9.9.9\n", false,
       "the signature check: zudizeriz does not match its hash in SHA256SUMS"},
      {"no version line", nullptr, "Usage: zudizeriz\n", false,
       "the program check (zudizeriz --version) printed no version line"},
      {"no version line, unsigned allowed",
       [](const std::string& f) { unlink((f + "/SHA256SUMS.sig").c_str()); }, "", true,
       "the program check (zudizeriz --version) printed no version line"},
      {"no program, unsigned allowed",
       [](const std::string& f) { unlink((f + "/zudizeriz").c_str()); }, "zudizeriz 9.9.9\n",
       true, "the program check (zudizeriz --version): the archive holds no zudizeriz"},
      // Nothing outside the work folder is made executable through a link.
      {"a link for a program, unsigned allowed",
       [](const std::string& f) {
         unlink((f + "/zudizeriz").c_str());
         ASSERT_EQ(symlink("rc.local", (f + "/zudizeriz").c_str()), 0);
       },
       "zudizeriz 9.9.9\n", true,
       "the program check (zudizeriz --version): the archive holds no zudizeriz"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    timed.commands.clear();
    timed.unpacked = c.unpacked;
    timed.output = c.output;
    OvaRPi.updateUnsigned = c.unsignedAllowed;
    request(kLink, "pkg.zip");
    const std::vector<std::string> lines = linesOf(runUpdate());
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back(), stopped(c.line));
    for (const Command& command : timed.commands) {
      EXPECT_NE(command[0], "sudo") << "nothing is copied";
    }
    EXPECT_FALSE(exists(folder()));
    expectCleared();
    EXPECT_EQ(readFile(pi.file("usr/local/bin/zudizeriz")), "old program\n");
  }
}

// An owner who chose unsigned installs gets them: no signature is asked for.
TEST_F(SelfUpdateTest, UnsignedInstallsWhenTheOwnerChoseSo) {
  OvaRPi.updateKey = "";
  OvaRPi.updateUnsigned = true;
  timed.unpacked = [](const std::string& f) {
    unlink((f + "/SHA256SUMS").c_str());
    unlink((f + "/SHA256SUMS.sig").c_str());
  };
  request(kLink, "pkg.zip");
  EXPECT_EQ(linesOf(runUpdate()), kBanners);
  EXPECT_EQ(timed.commands, allCommands());
}

// Where the commands are only shown, nothing is downloaded: one line stands
// for the checks.
TEST_F(SelfUpdateTest, ShownCommandsHaveOneLineInPlaceOfTheChecks) {
  SimulatedCommandRunner shown;
  setCommandRunner(&shown);
  request(kLink, "pkg.zip");
  const std::vector<std::string> lines = linesOf(runUpdate());
  ASSERT_GT(lines.size(), 8u);
  const std::string work = lines[2].substr(std::string("SIMULATED: wget -P ").size(), 28);
  EXPECT_EQ(std::vector<std::string>(lines.begin() + 4, lines.begin() + 7),
            (std::vector<std::string>{
                "SIMULATED: unzip -o " + work + "/pkg.zip -d " + work,
                "===== Check signature and program =============================",
                "SIMULATED: check of SHA256SUMS.sig against " + OvaRPi.updateKey + ", then " +
                    work + "/zudizeriz --version"}));
  EXPECT_EQ(lines[7], "===== Copy bandixrpi, bandixconfig.xml, rc.local files ========");
  EXPECT_EQ(lines[8], "SIMULATED: sudo cp -p /usr/local/bin/zudizeriz "
                      "/usr/local/bin/zudizeriz.previous");
}

// Sets the file's modification time to a whole epoch second.
void setModTime(const std::string& path, int64_t seconds) {
  const timeval times[2] = {{static_cast<time_t>(seconds), 0}, {static_cast<time_t>(seconds), 0}};
  ASSERT_EQ(utimes(path.c_str(), times), 0) << strerror(errno);
}

// Changes the file as `mv` and `touch` do: written now, by the wall clock.
class FileChangingRunner : public TimedRunner {
 public:
  explicit FileChangingRunner(ManualClock& clock) : TimedRunner(clock), clock_(clock) {}
  int start(const Command& argv) override {
    const int handle = TimedRunner::start(argv);
    if (handle < 0) return handle;
    // The program runs from the folder the update installs into: the new
    // bandixconfig.xml replaces the very file the check watches.
    if (argv[1] == "mv" && argv.back() == configFileName) {
      writeFile(configFileName, "<Bandixconfig>new</Bandixconfig>\n");
      setModTime(configFileName, clock_.reading.seconds);
    }
    if (argv[1] == "touch") setModTime(argv[2], clock_.reading.seconds);
    return handle;
  }

 private:
  ManualClock& clock_;
};

// Passes 10 ms apart, each with the configuration check and then the update
// as the loop has them, for `seconds`, or until the restart; with a change
// of the file by someone else `changeAfterMs` in. What they printed.
std::string loopPasses(ManualClock& clock, int seconds, int64_t changeAfterMs = -1) {
  CapturedOutput out;
  for (int pass = 0; pass < seconds * 100 && !OvaRPi.rebooting; ++pass) {
    if (pass * 10 == changeAfterMs) setModTime(configFileName, kTestEpoch + 100000);
    checkForConfigFileChange(takeUpdateActivity());
    if (OvaRPi.rpiUpdateLink != "n/a" || selfUpdateRunning()) updateZudizeRIz();
    clock.advanceMilliseconds(10);
  }
  return out.text();
}

// The update on a Pi that runs the program from the folder the update
// installs into, with the configuration check running in every pass as the
// loop runs it.
class UpdateRestartTest : public SelfUpdateTest {
 protected:
  void SetUp() override {
    SelfUpdateTest::SetUp();
    setCommandRunner(&changing);
    pi.serve(changing);
    configFileName = pi.file("usr/local/bin/bandixconfig.xml");
    updateWatchedFile = configFileName;
  }
  void TearDown() override {
    stopSelfUpdate();
    if (OvaRPi.udpSocket > 0) close(OvaRPi.udpSocket);
    OvaRPi.udpSocket = 0;
    OvaRPi.rebooting = false;
    SelfUpdateTest::TearDown();
  }

  // The installed configuration, an hour old and seen by the check; a socket
  // for the restart to close; a runner whose `failing` command fails and
  // whose `hanging` one runs until killed.
  void prepare(size_t failing, size_t hanging) {
    writeFile(configFileName, "<Bandixconfig>old</Bandixconfig>\n");
    setModTime(configFileName, kTestEpoch - 3600);
    configCheckDate = getFileModDate(configFileName);
    configCheckTime = getMonotonicTime("seconds") - 1;
    if (OvaRPi.udpSocket <= 0) OvaRPi.udpSocket = socket(AF_INET, SOCK_DGRAM, 0);
    OvaRPi.rebooting = false;
    changing.commands.clear();
    changing.startedMs.clear();
    changing.killed.clear();
    changing.reboots = 0;
    changing.fails = failing;
    changing.neverEnds = hanging;
  }

  std::string passes(int seconds, int64_t changeAfterMs = -1) {
    return loopPasses(clock, seconds, changeAfterMs);
  }

  FileChangingRunner changing{clock};
};

TEST_F(UpdateRestartTest, OnlyACompleteUpdateOrSomeoneElsesChangeRestartsThePi) {
  const std::string restart = "Configuration updated. Restarting Zudizeriz...";
  struct Case {
    const char* name;
    size_t fails;            // this command fails
    size_t hangs;            // this command runs until killed
    int64_t otherChangeMs;   // someone else changes the file this far in
    const char* stopped;     // the stop line, or null for a complete update
    bool restarts;
  };
  const Case cases[] = {
      {"complete", 0, 0, -1, nullptr, true},
      {"boot script rename fails", 15, 0, -1,
       "moving the new rc.local into place failed (exit status 1)", false},
      {"configuration rename fails", 14, 0, -1,
       "moving the new bandixconfig.xml into place failed (exit status 1)", false},
      {"configuration rename hangs", 0, 14, -1,
       "moving the new bandixconfig.xml into place did not end within 30 s", false},
      {"chmod fails", 9, 0, -1, "making zudizeriz executable failed (exit status 1)", false},
      {"touch fails", 16, 0, -1, "the touch of the configuration file failed (exit status 1)",
       false},
      {"changed by someone else before the copies", 15, 0, 500,
       "moving the new rc.local into place failed (exit status 1)", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    prepare(c.fails, c.hangs);
    request(kLink, "pkg.zip");
    const std::vector<std::string> lines = linesOf(passes(60, c.otherChangeMs));
    EXPECT_FALSE(selfUpdateRunning());
    EXPECT_EQ(changing.reboots, c.restarts ? 1 : 0);
    EXPECT_EQ(OvaRPi.rebooting, c.restarts);
    const bool saidRestart = std::find(lines.begin(), lines.end(), restart) != lines.end();
    EXPECT_EQ(saidRestart, c.restarts);
    if (c.stopped) {
      EXPECT_NE(std::find(lines.begin(), lines.end(), stopped(c.stopped)), lines.end());
    } else {
      EXPECT_EQ(lines.back(), restart);
      EXPECT_EQ(std::vector<std::string>(lines.begin(), lines.end() - 1), kBanners);
    }
    if (c.restarts) continue;

    // The station stays on the air, and a change by someone else still
    // restarts the Pi.
    EXPECT_GT(OvaRPi.udpSocket, 0);
    setModTime(configFileName, kTestEpoch + 200000);
    EXPECT_EQ(linesOf(passes(7)), std::vector<std::string>{restart});
    EXPECT_EQ(changing.reboots, 1);
  }
}

// Runs the update's commands for real, as stand-ins: the rename of the new
// configuration starts a process of its own that writes the watched file a
// while later, and runs on until ended; every other command succeeds.
class LateWriterRunner : public PiRootCommandRunner {
 public:
  explicit LateWriterRunner(const std::string& root) : PiRootCommandRunner(root) {}
  int start(const Command& argv) override {
    if (argv[0] == "unzip") writeSignedArchive(argv[4], testOwnerKey(), updateFiles());
    if (argv[0] != "mv" || argv.back() != configFileName) {
      return RealCommandRunner::start({"true"});
    }
    const int handle = RealCommandRunner::start(
        {"sh", "-c", "(sleep 1.5; echo late >> \"$0\") & sleep 60", configFileName});
    hanging = handle;
    // The writer has started before the update is stopped.
    usleep(300000);
    return handle;
  }
  int reboot() override {
    ++reboots;
    return 0;
  }
  int hanging = 0;
  int reboots = 0;
};

// A command that is stopped or runs out of time ends with every process it
// started: nothing is written after the update stopped, and no restart
// follows.
TEST_F(UpdateRestartTest, NothingAStoppedCommandStartedWritesAfterwards) {
  for (const bool byStop : {false, true}) {
    SCOPED_TRACE(byStop ? "stopped" : "out of time");
    prepare(0, 0);
    const std::string before = readFile(configFileName);
    LateWriterRunner late(pi.path());
    setCommandRunner(&late);
    request(kLink, "pkg.zip");
    {
      CapturedOutput quiet;
      for (int pass = 0; pass < 2000 && late.hanging == 0; ++pass) {
        checkForConfigFileChange(takeUpdateActivity());
        updateZudizeRIz();
        clock.advanceMilliseconds(10);
        usleep(1000);
      }
      if (late.hanging == 0) {
        const std::string printed = quiet.text();
        FAIL() << "the rename of the configuration never started:\n" << printed;
      }
      if (byStop) {
        stopSelfUpdate();
      } else {
        clock.advance(30);
        updateZudizeRIz();
      }
    }
    EXPECT_FALSE(selfUpdateRunning());
    // Past the moment the writer would have written.
    usleep(2500000);
    EXPECT_EQ(readFile(configFileName), before);
    const std::string printed = passes(7);
    EXPECT_EQ(printed.find("Restarting"), std::string::npos) << printed;
    EXPECT_EQ(late.reboots, 0);
    setCommandRunner(&changing);
  }
}

}  // namespace
