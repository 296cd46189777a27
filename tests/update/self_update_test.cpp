#include "update/self_update.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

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
    "===== Copy bandixrpi, bandixconfig.xml, rc.local files ========",
    "===== Make bandixrpi executable ===============================",
    "===== Touch zudizeRIz - Reboot ================================",
};

std::vector<Command> installCommands(const std::string& folder, const std::string& link,
                                     const std::string& file) {
  return {
      {"wget", "-P", folder, link},
      {"unzip", "-o", folder + "/" + file, "-d", folder},
      {"sudo", "cp", "--remove-destination", folder + "/zudizeriz", "/usr/local/bin/zudizeriz"},
      {"sudo", "cp", folder + "/bandixconfig.xml", "/usr/local/bin/bandixconfig.xml"},
      {"sudo", "cp", folder + "/rc.local", "/etc/rc.local"},
      {"sudo", "chmod", "+x", "/usr/local/bin/zudizeriz"},
      // The file the configuration check watches: its new time restarts the
      // Pi into the new version.
      {"sudo", "touch", "/opt/station/bandixconfig.xml"},
  };
}

bool exists(const std::string& path) {
  struct stat info {};
  return stat(path.c_str(), &info) == 0;
}

// Also notes the time (milliseconds into the test) at which each command starts.
class TimedRunner : public RecordingCommandRunner {
 public:
  explicit TimedRunner(ManualClock& clock) : clock_(clock) {}
  int start(const Command& argv) override {
    startedMs.push_back((clock_.reading.seconds - kTestEpoch) * 1000 +
                        clock_.reading.microseconds / 1000);
    return RecordingCommandRunner::start(argv);
  }
  std::vector<int64_t> startedMs;

 private:
  ManualClock& clock_;
};

class SelfUpdateTest : public StationTest {
 protected:
  void SetUp() override {
    StationTest::SetUp();
    setCommandRunner(&timed);
    configFileName = "/opt/station/bandixconfig.xml";
  }
  void TearDown() override {
    stopSelfUpdate();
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

  // One step per pass, passes 10 ms apart, until the update is over; what
  // it printed.
  std::string runUpdate() {
    CapturedOutput out;
    updateZudizeRIz();
    for (int pass = 0; pass < 30000 && selfUpdateRunning(); ++pass) {
      clock.advanceMilliseconds(10);
      updateZudizeRIz();
    }
    EXPECT_FALSE(selfUpdateRunning());
    return out.text();
  }

  TimedRunner timed{clock};
};

TEST_F(SelfUpdateTest, InstallsInOrderWithItsBannersFromAFreshFolder) {
  request(kLink, "pkg.zip");
  const std::string printed = runUpdate();
  EXPECT_EQ(linesOf(printed), kBanners);
  const std::string work = folder();
  EXPECT_EQ(work.rfind("/tmp/zudizeriz-update-", 0), 0u) << work;
  EXPECT_EQ(work.size(), std::string("/tmp/zudizeriz-update-XXXXXX").size()) << work;
  EXPECT_EQ(timed.commands, installCommands(work, kLink, "pkg.zip"));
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

// Each group of commands is followed by one second in which the loop goes on
// serving; the copies follow one another directly.
TEST_F(SelfUpdateTest, PausesOneSecondAfterEachGroupOfCommands) {
  request(kLink, "pkg.zip");
  runUpdate();
  std::vector<int64_t> seconds;
  for (int64_t ms : timed.startedMs) seconds.push_back(ms / 1000);
  // wget, unzip, the three copies, chmod, touch.
  EXPECT_EQ(seconds, (std::vector<int64_t>{0, 1, 2, 2, 2, 3, 4}));
  // The pause after the touch ends the run.
  EXPECT_EQ(clock.reading.seconds, kTestEpoch + 5);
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
      {"program copy", 3, 1, 0, 4, "the copy of zudizeriz failed (exit status 1)"},
      {"configuration copy", 4, -1, 0, 4,
       "the copy of bandixconfig.xml failed (ended by a signal)"},
      {"boot script copy", 5, 1, 0, 4, "the copy of rc.local failed (exit status 1)"},
      {"chmod", 6, 1, 0, 5, "making zudizeriz executable failed (exit status 1)"},
      {"touch not started", 0, 0, 7, 6, "the touch of the configuration file could not be started"},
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
    const std::vector<Command> all = installCommands(folder(), kLink, "pkg.zip");
    EXPECT_EQ(timed.commands, std::vector<Command>(all.begin(), all.begin() + failedStep));
    std::vector<std::string> expected(kBanners.begin(), kBanners.begin() + c.banners);
    expected.push_back("\r");
    expected.push_back(std::string("\x1b[1;31m===================== Update stopped: ") + c.line +
                       "\x1b[0;m");
    EXPECT_EQ(lines, expected);
    EXPECT_FALSE(exists(folder()));
    expectCleared();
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
      {4, 30, "the copy of bandixconfig.xml did not end within 30 s"},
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
    const int64_t nowMs = (clock.reading.seconds - kTestEpoch) * 1000 + clock.reading.microseconds / 1000;
    EXPECT_EQ(nowMs - startedMs, c.limitSeconds * 1000);
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back(),
              std::string("\x1b[1;31m===================== Update stopped: ") + c.line + "\x1b[0;m");
    EXPECT_FALSE(exists(folder()));
    expectCleared();
  }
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
  ASSERT_EQ(timed.commands.size(), 7u);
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
  ASSERT_EQ(timed.commands.size(), 7u);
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

}  // namespace
