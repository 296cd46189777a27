#include "update/command_runner.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "support/test_support.h"

namespace {

TEST(RealCommandRunnerTest, GivesTheExitStatusOfTheProgram) {
  RealCommandRunner runner;
  EXPECT_EQ(runner.run({"true"}), 0);
  EXPECT_EQ(runner.run({"false"}), 1);
}

TEST(RealCommandRunnerTest, AProgramThatCannotRunGivesMinusOne) {
  if (getenv("ZUDIZERIZ_EMULATOR")) {
    GTEST_SKIP() << "under qemu-user the child of posix_spawn is a plain fork, whose failed "
                    "exec shows only as exit status 127, so -1 cannot be told apart here";
  }
  RealCommandRunner runner;
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(runner.run({"zudizeriz-no-such-program", "x"}), -1);
  EXPECT_EQ(runner.run({"/nonexistent/true"}), -1);
  EXPECT_EQ(runner.run({}), -1);
  ::testing::internal::GetCapturedStderr();
}

TEST(SimulatedCommandRunnerTest, PrintsTheCommandInsteadOfRunningIt) {
  SimulatedCommandRunner runner;
  CapturedOutput out;
  EXPECT_EQ(runner.run({"sudo", "reboot"}), 0);
  EXPECT_EQ(runner.run({"wget", "-P", "/tmp/bandix", "http://h/a b.zip"}), 0);
  EXPECT_EQ(out.text(),
            "SIMULATED: sudo reboot\n"
            "SIMULATED: wget -P /tmp/bandix http://h/a b.zip\n");
}

}  // namespace
