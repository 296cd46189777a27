/*
 * Tests SimBoard, which keeps pin levels in a file of 54 characters, '0' or '1', and a line feed;
 * the byte at offset n is BCM pin n. Each test uses a fresh directory made in SetUp and removed in
 * TearDown. It reads and writes the file through its own descriptors, so a check sees what another
 * process would. init returns 1 for a well-formed or newly made file and 0 otherwise. After init,
 * each write shows in the file at once and each read looks at the file again.
 */
#include "gpio/sim_board.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

namespace {

// A pin file in a directory of the test's own; read and written here with
// plain pread/pwrite, as another process would.
class SimBoardTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = ::testing::TempDir() + "zudizeriz-sim-XXXXXX";
    // mkdtemp replaces the XXXXXX in the string itself, so pattern then holds the new directory's
    // name. A null return stops the test.
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
    path_ = dir_ + "/gpio.sim";
  }
  void TearDown() override {
    // The file may not exist, as after UncreatableFileFailsInit; the error is ignored and rmdir
    // still removes the empty directory.
    unlink(path_.c_str());
    rmdir(dir_.c_str());
  }

  std::string contents() const {
    const int fd = open(path_.c_str(), O_RDONLY);
    char buffer[128];
    // At most 128 bytes are read from offset 0, enough for 55 bytes. An empty or unopenable file
    // gives an empty string.
    const ssize_t n = pread(fd, buffer, sizeof buffer, 0);
    close(fd);
    return n > 0 ? std::string(buffer, static_cast<size_t>(n)) : std::string();
  }

  void writeFile(const std::string& text) const {
    // O_TRUNC keeps leftovers from a longer earlier text out of the new contents.
    const int fd = open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ASSERT_EQ(write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
    close(fd);
  }

  void setPinFromOutside(int pin, char level) const {
    const int fd = open(path_.c_str(), O_WRONLY);
    // pwrite at offset pin replaces just that one byte. It leaves the other bytes and the file's
    // length as they were.
    ASSERT_EQ(pwrite(fd, &level, 1, pin), 1);
    close(fd);
  }

  std::string dir_;
  std::string path_;
};

TEST_F(SimBoardTest, MissingFileIsCreatedWithAllPinsHigh) {
  SimBoard board(path_);
  EXPECT_EQ(board.init(), 1);
  // 54 ones and a line feed make 55 bytes.
  EXPECT_EQ(contents(), std::string(54, '1') + "\n");
}

TEST_F(SimBoardTest, WritesAreSeenInTheFileAtOnce) {
  SimBoard board(path_);
  ASSERT_EQ(board.init(), 1);
  board.write(18, kLow);
  EXPECT_EQ(contents()[18], '0');
  board.write(18, kHigh);
  board.write(22, kLow);
  // Writing BCM 18 back HIGH restores its '1', so only byte 22 differs.
  std::string expected(54, '1');
  expected[22] = '0';
  EXPECT_EQ(contents(), expected + "\n");
}

TEST_F(SimBoardTest, EveryReadLooksAtTheFile) {
  SimBoard board(path_);
  ASSERT_EQ(board.init(), 1);
  EXPECT_EQ(board.lev(26), kHigh);
  setPinFromOutside(26, '0');
  EXPECT_EQ(board.lev(26), kLow);
  setPinFromOutside(26, '1');
  EXPECT_EQ(board.lev(26), kHigh);
}

TEST_F(SimBoardTest, ExistingPinFileIsKept) {
  std::string pins(54, '1');
  pins[5] = '0';
  writeFile(pins + "\n");
  SimBoard board(path_);
  ASSERT_EQ(board.init(), 1);
  EXPECT_EQ(board.lev(5), kLow);
  EXPECT_EQ(contents(), pins + "\n");
}

TEST_F(SimBoardTest, MalformedPinFileFailsInit) {
  const std::string good(54, '1');
  // Each case departs from 54 levels and a line feed in one way. The last has the right length but
  // a '2' in the final place.
  const std::string cases[] = {
      "",
      good,                        // no line feed
      good.substr(1) + "\n",       // 53 pins
      good + "1\n",                // 55 pins
      good.substr(1) + "x\n",      // not a level
      "1" + good.substr(1, 52) + "2\n",
  };
  for (const std::string& text : cases) {
    writeFile(text);
    SimBoard board(path_);
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(board.init(), 0) << "'" << text << "'";
    ::testing::internal::GetCapturedStderr();
  }
}

TEST_F(SimBoardTest, UncreatableFileFailsInit) {
  // The parent directory does not exist, so the file cannot be created.
  SimBoard board(dir_ + "/no-such-dir/gpio.sim");
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(board.init(), 0);
  ::testing::internal::GetCapturedStderr();
}

}  // namespace

namespace {

// The file rewritten with '>' (cut to nothing, then written anew) while the
// station runs: until it is whole again the pins read released and writes
// go nowhere; then the board follows the file again.
TEST_F(SimBoardTest, FileCutShortUnderTheBoardIsSurvived) {
  if (getenv("ZUDIZERIZ_EMULATOR")) {
    GTEST_SKIP() << "qemu-user does not hand the bus error of a mapping cut short to the "
                    "program's own handler; native builds and a Pi do";
  }
  SimBoard board(path_);
  ASSERT_EQ(board.init(), 1);
  board.write(18, kLow);
  // The file is cut to nothing while the board still has it open.
  ASSERT_EQ(truncate(path_.c_str(), 0), 0);
  // The pin reads HIGH (released) rather than failing, and the write at 804 is lost, so the file
  // stays empty.
  EXPECT_EQ(board.lev(26), kHigh);
  board.write(18, kHigh);
  EXPECT_EQ(contents(), "");

  std::string pins(54, '1');
  pins[26] = '0';
  // One byte at offset 0 makes a one-byte file. It is not whole, so BCM 26 still reads HIGH.
  setPinFromOutside(0, '1');  // a partly written file is not whole yet
  EXPECT_EQ(board.lev(26), kHigh);
  // Once the file is whole again, the board reads BCM 26 LOW, and writes land in the file again.
  writeFile(pins + "\n");
  EXPECT_EQ(board.lev(26), kLow);
  board.write(22, kLow);
  EXPECT_EQ(contents()[22], '0');
}

}  // namespace
