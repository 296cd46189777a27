/*
 * Tests the choice between the bcm2835 library's board and the kernel's GPIO lines.
 * boardRequestFrom turns the GpioBoard text into a request. bcm2835LibraryKnows looks for a known
 * SoC among the device tree's compatible entries. chooseBoard combines the two into a kind, plus a
 * refusal message when bcm2835 is forced on an SoC the library does not know.
 * readDeviceTreeCompatible supplies the entries from a folder, or no value when there are none.
 */
#include "gpio/board_choice.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

namespace {

using namespace std::string_literals;

TEST(BoardChoiceTest, GpioBoardValues) {
  // Only the all-lowercase or all-uppercase spelling is recognised. Mixed case, surrounding
  // whitespace, a trailing newline or any other word falls back to automatic.
  const struct {
    const char* text;
    BoardRequest request;
  } cases[] = {
      {"bcm2835", BoardRequest::bcm2835}, {"BCM2835", BoardRequest::bcm2835},
      {"kernel", BoardRequest::kernel},   {"KERNEL", BoardRequest::kernel},
      {"", BoardRequest::automatic},      {"Kernel", BoardRequest::automatic},
      {"Bcm2835", BoardRequest::automatic}, {" kernel", BoardRequest::automatic},
      {"kernel\n", BoardRequest::automatic}, {"gpiod", BoardRequest::automatic},
      {"auto", BoardRequest::automatic},  {"bcm2712", BoardRequest::automatic},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(boardRequestFrom(c.text), c.request) << '"' << c.text << '"';
  }
}

// Device-tree models as the kernels of Raspberry Pi OS and Debian give them:
// NUL-separated entries, each ended by a NUL.
struct Model {
  const char* name;
  // Built from a literal with the s suffix so that the embedded NULs are kept; a plain char
  // pointer would end at the first one.
  std::string compatible;
  bool known;  // to the bcm2835 library
};

// The known entries are the brcm,bcm2835, bcm2836, bcm2837 and bcm2711 SoCs; bcm2712 and other
// SoCs are not known. A final NUL is optional, but an entry must equal the SoC name whole. So
// "brcm,bcm28370", "vendor,brcm,bcm2837" and two names with no NUL between them all fail.
const Model kModels[] = {
    {"Pi 1 B", "raspberrypi,model-b\0brcm,bcm2835\0"s, true},
    {"Pi Zero W", "raspberrypi,model-zero-w\0brcm,bcm2835\0"s, true},
    {"Pi 2 B", "raspberrypi,2-model-b\0brcm,bcm2836\0"s, true},
    {"Pi 2 B 1.2", "raspberrypi,2-model-b-rev2\0brcm,bcm2837\0"s, true},
    {"Pi 3 B", "raspberrypi,3-model-b\0brcm,bcm2837\0"s, true},
    {"Pi 3 B+", "raspberrypi,3-model-b-plus\0brcm,bcm2837\0"s, true},
    {"Pi Zero 2 W", "raspberrypi,model-zero-2-w\0brcm,bcm2837\0"s, true},
    {"Pi 4 B", "raspberrypi,4-model-b\0brcm,bcm2711\0"s, true},
    {"Pi 400", "raspberrypi,400\0brcm,bcm2711\0"s, true},
    {"CM4", "raspberrypi,4-compute-module\0brcm,bcm2711\0"s, true},
    {"without the last NUL", "raspberrypi,3-model-b\0brcm,bcm2837"s, true},
    {"Pi 5", "raspberrypi,5-model-b\0brcm,bcm2712\0"s, false},
    {"CM5", "raspberrypi,5-compute-module\0brcm,bcm2712\0"s, false},
    {"Pi 500", "raspberrypi,500\0brcm,bcm2712\0"s, false},
    {"another board", "radxa,rock-4se\0rockchip,rk3399\0"s, false},
    {"a SoC name inside another", "brcm,bcm28370\0vendor,brcm,bcm2837\0"s, false},
    {"entries run together", "brcm,bcm2835brcm,bcm2712\0"s, false},
    {"empty", "", false},
};

TEST(BoardChoiceTest, TheLibraryKnowsThePi1To4) {
  for (const Model& m : kModels) {
    EXPECT_EQ(bcm2835LibraryKnows(m.compatible), m.known) << m.name;
  }
}

// Automatic: the known SoCs keep the bcm2835 board, every other SoC (and no
// device tree) gets the kernel board. Forced kernel: always. Forced bcm2835:
// only where the library knows the SoC, refused (with the model named) elsewhere.
TEST(BoardChoiceTest, ChoicePerModel) {
  for (const Model& m : kModels) {
    SCOPED_TRACE(m.name);
    const BoardChoice automatic = chooseBoard(BoardRequest::automatic, m.compatible);
    EXPECT_EQ(automatic.kind, m.known ? BoardKind::bcm2835 : BoardKind::kernel);
    EXPECT_EQ(automatic.refusal, "");

    const BoardChoice kernel = chooseBoard(BoardRequest::kernel, m.compatible);
    EXPECT_EQ(kernel.kind, BoardKind::kernel);
    EXPECT_EQ(kernel.refusal, "");

    const BoardChoice bcm2835 = chooseBoard(BoardRequest::bcm2835, m.compatible);
    EXPECT_EQ(bcm2835.kind, m.known ? BoardKind::bcm2835 : BoardKind::refused);
    EXPECT_EQ(bcm2835.refusal.empty(), m.known) << bcm2835.refusal;
  }
  EXPECT_EQ(chooseBoard(BoardRequest::automatic, std::nullopt).kind, BoardKind::kernel);
  EXPECT_EQ(chooseBoard(BoardRequest::kernel, std::nullopt).kind, BoardKind::kernel);
}

TEST(BoardChoiceTest, RefusalNamesTheModel) {
  // The model in a refusal is the compatible entries joined by ", ". A missing device tree and an
  // empty one produce different wording.
  const struct {
    std::optional<std::string> compatible;
    const char* refusal;
  } cases[] = {
      {"raspberrypi,5-model-b\0brcm,bcm2712\0"s,
       "GpioBoard bcm2835 refused: the bcm2835 library does not know this SoC "
       "(raspberrypi,5-model-b, brcm,bcm2712); GpioBoard kernel reaches its pins"},
      {std::nullopt,
       "GpioBoard bcm2835 refused: the bcm2835 library does not know this SoC "
       "(no device tree); GpioBoard kernel reaches its pins"},
      {""s,
       "GpioBoard bcm2835 refused: the bcm2835 library does not know this SoC "
       "(empty device tree model); GpioBoard kernel reaches its pins"},
  };
  for (const auto& c : cases) {
    const BoardChoice choice = chooseBoard(BoardRequest::bcm2835, c.compatible);
    EXPECT_EQ(choice.kind, BoardKind::refused);
    EXPECT_EQ(choice.refusal, c.refusal);
  }
}

// The device-tree folder of a test, in place of /proc/device-tree.
class DeviceTreeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the six X characters in place, so it needs the string's writable buffer. A
    // failed ASSERT here stops the test body from running.
    std::string pattern = ::testing::TempDir() + "zudizeriz-dt-XXXXXX";
    ASSERT_NE(mkdtemp(pattern.data()), nullptr) << strerror(errno);
    folder_ = pattern;
  }
  void TearDown() override {
    std::error_code ignored;
    // The error_code overload does not throw, so a folder that is already gone does not fail the
    // tear-down.
    std::filesystem::remove_all(folder_, ignored);
  }
  void writeCompatible(const std::string& bytes) const {
    // The temporary stream truncates any earlier file and is closed at the end of the statement,
    // so the bytes are on disk before they are read.
    std::ofstream(folder_ + "/compatible", std::ios::binary) << bytes;
  }
  std::string folder_;
};

TEST_F(DeviceTreeTest, CompatibleIsReadWithItsNuls) {
  const std::string pi5 = "raspberrypi,5-model-b\0brcm,bcm2712\0"s;
  writeCompatible(pi5);
  // The file is read whole, NULs included, so it equals the string written.
  EXPECT_EQ(readDeviceTreeCompatible(folder_), pi5);
  EXPECT_EQ(chooseBoard(BoardRequest::automatic, readDeviceTreeCompatible(folder_)).kind,
            BoardKind::kernel);

  writeCompatible("raspberrypi,3-model-b\0brcm,bcm2837\0"s);
  EXPECT_EQ(chooseBoard(BoardRequest::automatic, readDeviceTreeCompatible(folder_)).kind,
            BoardKind::bcm2835);
}

TEST_F(DeviceTreeTest, NoDeviceTreeIsNoModel) {
  // A folder without a compatible file and a folder that does not exist both give no model.
  EXPECT_EQ(readDeviceTreeCompatible(folder_), std::nullopt);
  EXPECT_EQ(readDeviceTreeCompatible(folder_ + "/missing"), std::nullopt);
  EXPECT_EQ(chooseBoard(BoardRequest::bcm2835, readDeviceTreeCompatible(folder_)).kind,
            BoardKind::refused);
}

}  // namespace
