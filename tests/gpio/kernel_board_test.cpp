#include "gpio/kernel_board.h"

#include <glob.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>

#include "support/test_support.h"

namespace {

bool machineHasGpioChips() {
  glob_t found{};
  const bool any = glob("/dev/gpiochip*", 0, nullptr, &found) == 0 && found.gl_pathc > 0;
  globfree(&found);
  return any;
}

// What the board's start does and prints when its chip cannot be had. The
// start fails, nothing is held afterwards, and the pins answer as idle.
void expectStartFails(const std::string& chip, const std::string& message) {
  SCOPED_TRACE(chip);
  KernelBoard board(chip);
  CapturedOutput out;
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(board.init(), 0);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), message);
  EXPECT_EQ(out.text(), "");
  EXPECT_EQ(board.description(), "kernel");
  board.fsel(18, kFselOutput);
  board.setPud(26, kPudUp);
  board.write(18, kLow);
  EXPECT_EQ(board.lev(26), kHigh);
  EXPECT_EQ(board.lev(200), kHigh);
}

TEST(KernelBoardTest, ChipThatCannotBeOpenedFailsTheStart) {
  char folder[] = "/tmp/zudizeriz-kernel-XXXXXX";
  ASSERT_NE(mkdtemp(folder), nullptr) << strerror(errno);
  const std::string plainFile = std::string(folder) + "/gpiochip0";
  std::ofstream(plainFile) << "not a chip\n";

  const struct {
    std::string chip;
    std::string message;
  } cases[] = {
      {"/nonexistent/gpiochip0", "GPIO chip /nonexistent/gpiochip0: No such file or directory\n"},
      {"gpiochip999", "GPIO chip gpiochip999: No such file or directory\n"},
      {"no-such-label", "GPIO chip no-such-label: No such file or directory\n"},
      // Files that are not a GPIO chip: a device of another kind, a plain
      // file, a folder.
      {"/dev/null", "GPIO chip /dev/null: Inappropriate ioctl for device\n"},
      {plainFile, "GPIO chip " + plainFile + ": Inappropriate ioctl for device\n"},
      {folder, "GPIO chip " + std::string(folder) + ": Is a directory\n"},
  };
  for (const auto& c : cases) expectStartFails(c.chip, c.message);

  unlink(plainFile.c_str());
  rmdir(folder);
}

TEST(KernelBoardTest, NoHeaderChipFailsTheStart) {
  if (machineHasGpioChips()) GTEST_SKIP() << "this machine has GPIO chips";
  expectStartFails("", "GPIO chip labelled pinctrl-bcm2835, pinctrl-bcm2711 or pinctrl-rp1: "
                       "No such file or directory\n");
}

}  // namespace
