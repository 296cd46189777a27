#include "update/self_update.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "station/station.h"
#include "support/test_support.h"

namespace {

const std::vector<std::string> kBanners = {
    "===== Valid RPiUpdateLink and RPiUpdateFileName ===============pkg.zip",
    "===== Download UpdateFile from website ========================",
    "===== Unzip files in /tmp directory ===========================",
    "===== Copy bandixrpi, bandixconfig.xml, rc.local files ========",
    "===== Make bandixrpi executable ===============================",
    "===== Touch zudizeRIz - Reboot ================================",
};

std::vector<Command> installCommands(const std::string& link, const std::string& file) {
  return {
      {"wget", "-P", "/tmp/bandix", link},
      {"unzip", "-o", "/tmp/bandix/" + file, "-d", "/tmp/bandix"},
      {"sudo", "cp", "/tmp/bandix/zudizeriz", "/usr/local/bin/zudizeriz"},
      {"sudo", "cp", "/tmp/bandix/bandixconfig.xml", "/usr/local/bin/bandixconfig.xml"},
      {"sudo", "cp", "/tmp/bandix/rc.local", "/etc/rc.local"},
      {"sudo", "chmod", "+x", "/usr/local/bin/zudizeriz"},
      // The installed configuration file, whose new time the configuration
      // check sees and answers with the reboot.
      {"sudo", "touch", "/usr/local/bin/bandixconfig.xml"},
  };
}

// Records each command with the second at which it ran.
class TimedRunner : public CommandRunner {
 public:
  explicit TimedRunner(ManualClock& clock) : clock_(clock) {}
  int run(const Command& argv) override {
    commands.push_back(argv);
    seconds.push_back(clock_.reading.seconds - kTestEpoch);
    return 1;
  }
  std::vector<Command> commands;
  std::vector<int64_t> seconds;

 private:
  ManualClock& clock_;
};

class SelfUpdateTest : public StationTest {
 protected:
  void request(const std::string& link, const std::string& file) {
    OvaRPi.rpiUpdateLink = link;
    OvaRPi.rpiUpdateFileName = file;
  }
  void expectCleared() {
    EXPECT_EQ(OvaRPi.rpiUpdateLink, "n/a");
    EXPECT_EQ(OvaRPi.rpiUpdateFileName, "");
  }
};

TEST_F(SelfUpdateTest, DownloadsUnpacksAndInstallsInOrderWithItsBanners) {
  request("http://h/files/pkg.zip", "pkg.zip");
  CapturedOutput out;
  updateZudizeRIz();
  EXPECT_EQ(linesOf(out.text()), kBanners);
  EXPECT_EQ(runner.commands, installCommands("http://h/files/pkg.zip", "pkg.zip"));
  expectCleared();
  EXPECT_EQ(clock.slept, 5);
}

TEST_F(SelfUpdateTest, WaitsOneSecondAfterEachStep) {
  TimedRunner timed(clock);
  setCommandRunner(&timed);
  request("http://h/files/pkg.zip", "pkg.zip");
  CapturedOutput out;
  updateZudizeRIz();
  // wget, unzip, the three copies, chmod, touch; the fifth wait follows the touch.
  EXPECT_EQ(timed.seconds, (std::vector<int64_t>{0, 1, 2, 2, 2, 3, 4}));
  EXPECT_EQ(clock.reading.seconds, kTestEpoch + 5);
}

TEST_F(SelfUpdateTest, ClearsTheRequestWhateverTheCommandsReturned) {
  runner.status = 1;
  request("http://h/files/pkg.zip", "pkg.zip");
  CapturedOutput out;
  updateZudizeRIz();
  EXPECT_EQ(runner.commands.size(), 7u);
  expectCleared();
}

TEST_F(SelfUpdateTest, ALinkWithShellCharactersReachesTheDownloaderAsOneArgument) {
  const std::string link = "http://h/a.zip;rm -rf /";
  request(link, "a.zip;rm -rf /");
  CapturedOutput out;
  updateZudizeRIz();
  ASSERT_EQ(runner.commands.size(), 7u);
  EXPECT_EQ(runner.commands[0], (Command{"wget", "-P", "/tmp/bandix", link}));
  EXPECT_EQ(runner.commands[1],
            (Command{"unzip", "-o", "/tmp/bandix/a.zip;rm -rf /", "-d", "/tmp/bandix"}));
  EXPECT_EQ(linesOf(out.text())[0],
            "===== Valid RPiUpdateLink and RPiUpdateFileName ===============a.zip;rm -rf /");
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
    runner.commands.clear();
    clock.slept = 0;
    request(c.link, c.file);
    CapturedOutput out;
    updateZudizeRIz();
    EXPECT_EQ(out.text(), "") << c.link;
    EXPECT_TRUE(runner.commands.empty()) << c.link;
    EXPECT_EQ(clock.slept, 0) << c.link;
    expectCleared();
  }
}

}  // namespace
