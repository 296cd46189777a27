#include "update/command_runner.h"

#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include <gtest/gtest.h>

#include "app/stop_signals.h"
#include "support/test_support.h"

namespace {

// Checks `handle` until its command has ended (10 s at most); its status.
int endOf(CommandRunner& runner, int handle) {
  for (int i = 0; i < 10000; ++i) {
    const int status = runner.check(handle);
    if (status != kCommandRunning) return status;
    usleep(1000);
  }
  ADD_FAILURE() << "command " << handle << " did not end";
  return kCommandRunning;
}

bool processExists(int pid) { return kill(pid, 0) == 0 || errno != ESRCH; }

TEST(RealCommandRunnerTest, GivesTheExitStatusOfTheProgram) {
  RealCommandRunner runner;
  struct Case {
    Command argv;
    int status;
  };
  const Case cases[] = {
      {{"true"}, 0},
      {{"false"}, 1},
      {{"sh", "-c", "exit 7"}, 7},
      {{"sh", "-c", "kill -9 $$"}, -1},  // ended by a signal
  };
  for (const Case& c : cases) {
    const int handle = runner.start(c.argv);
    ASSERT_GT(handle, 0) << c.argv.back();
    EXPECT_EQ(endOf(runner, handle), c.status) << c.argv.back();
  }
}

TEST(RealCommandRunnerTest, ChecksWithoutWaitingAndKills) {
  RealCommandRunner runner;
  const int handle = runner.start({"sleep", "30"});
  ASSERT_GT(handle, 0);
  EXPECT_EQ(runner.check(handle), kCommandRunning);
  EXPECT_EQ(runner.check(handle), kCommandRunning);
  runner.kill(handle);
  // Killed and collected: no process, not even a zombie, is left.
  EXPECT_FALSE(processExists(handle));
}

// A command runs in a process group of its own: killing it ends what it
// started too, also what ignores SIGTERM (after the grace).
TEST(RealCommandRunnerTest, KillEndsEverythingTheCommandStarted) {
  RealCommandRunner runner;
  for (const char* script : {"sleep 30 & echo $! > \"$0\"; wait",
                             "trap '' TERM; sleep 30 & echo $! > \"$0\"; wait"}) {
    SCOPED_TRACE(script);
    TempFolder folder;
    const std::string pidFile = folder.file("pid");
    const int handle = runner.start({"sh", "-c", script, pidFile});
    ASSERT_GT(handle, 0);
    std::string started;
    for (int i = 0; i < 5000 && started.empty(); ++i) {
      usleep(1000);
      started = readFile(pidFile);
    }
    const int grandchild = atoi(started.c_str());
    ASSERT_GT(grandchild, 0);
    runner.kill(handle);
    EXPECT_FALSE(processExists(handle));
    // Orphaned, it is collected by the system shortly after its end.
    bool gone = false;
    for (int i = 0; i < 2000 && !gone; ++i) {
      const std::string stat = readFile("/proc/" + std::to_string(grandchild) + "/stat");
      gone = stat.empty() || stat.find(") Z ") != std::string::npos;
      if (!gone) usleep(1000);
    }
    EXPECT_TRUE(gone) << "process " << grandchild << " still runs";
  }
}

TEST(RealCommandRunnerTest, AProgramThatCannotStartGivesMinusOne) {
  if (getenv("ZUDIZERIZ_EMULATOR")) {
    GTEST_SKIP() << "under qemu-user the child of posix_spawn is a plain fork, whose failed "
                    "exec shows only as exit status 127, so -1 cannot be told apart here";
  }
  RealCommandRunner runner;
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(runner.start({"zudizeriz-no-such-program", "x"}), -1);
  EXPECT_EQ(runner.start({"/nonexistent/true"}), -1);
  EXPECT_EQ(runner.start({}), -1);
  const std::string errors = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(errors.find("zudizeriz-no-such-program: cannot run: "), std::string::npos) << errors;
}

// A command started while the station holds its stop signals back (around
// a restart) still stops on SIGTERM, as a service manager expects; one
// started while the station ignores SIGPIPE ends on it as programs do.
TEST(RealCommandRunnerTest, ChildrenStartWithTheStopSignalsLetThrough) {
  RealCommandRunner runner;
  for (int s : {SIGTERM, SIGPIPE}) {
    SCOPED_TRACE(s);
    blockStopSignals();
    signal(SIGPIPE, SIG_IGN);
    const int handle = runner.start({"sleep", "30"});
    unblockStopSignals();
    signal(SIGPIPE, SIG_DFL);
    ASSERT_GT(handle, 0);
    ASSERT_EQ(kill(handle, s), 0);
    EXPECT_EQ(endOf(runner, handle), -1);
  }
}

TEST(SimulatedCommandRunnerTest, PrintsTheCommandAndItHasEndedAtOnce) {
  SimulatedCommandRunner runner;
  CapturedOutput out;
  const int first = runner.start({"sudo", "cp", "/tmp/zudizeriz-update-a1b2c3/rc.local", "/etc/rc.local"});
  const int second = runner.start({"wget", "-P", "/tmp/zudizeriz-update-a1b2c3", "http://h/a b.zip"});
  EXPECT_EQ(out.text(),
            "SIMULATED: sudo cp /tmp/zudizeriz-update-a1b2c3/rc.local /etc/rc.local\n"
            "SIMULATED: wget -P /tmp/zudizeriz-update-a1b2c3 http://h/a b.zip\n");
  EXPECT_GT(first, 0);
  EXPECT_NE(first, second);
  EXPECT_EQ(runner.check(first), 0);
  EXPECT_EQ(runner.check(second), 0);
}

TEST(SimulatedCommandRunnerTest, ControlBytesOfTheArgumentsShowAsQuestionMarks) {
  SimulatedCommandRunner runner;
  CapturedOutput out;
  runner.start({"wget", "-P", "/tmp/zudizeriz-update-a1b2c3", "http://h/\x1b]0;x\x07.zip"});
  EXPECT_EQ(out.text(), "SIMULATED: wget -P /tmp/zudizeriz-update-a1b2c3 http://h/?]0;x?.zip\n");
}

}  // namespace
