#include "status/recent_lines.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/output.h"
#include "support/test_support.h"

namespace {

class RecentLinesTest : public ::testing::Test {
 protected:
  void SetUp() override { keepPrintedLines(); }
  void TearDown() override { stopKeepingPrintedLines(); }
};

// Blank lines, and the carriage returns before many coloured lines, carry
// nothing for a reader: they are not kept.
TEST_F(RecentLinesTest, PrintedLinesWithoutColoursOrControlBytes) {
  {
    CapturedOutput out;
    printLine("\r\n\e[1;31m12:00:00.000 New console\e[0;m");
    printText("No file modification date...  File missing?");
    printLine("\e[1;33mtab\there\r");
    printLine("");
  }
  EXPECT_EQ(recentLines(),
            (std::vector<std::string>{"12:00:00.000 New console",
                                      "No file modification date...  File missing?tab here"}));
}

TEST_F(RecentLinesTest, KeepsTheLastHundredOldestFirst) {
  {
    CapturedOutput out;
    for (int i = 1; i <= 250; ++i) printLine("line " + std::to_string(i));
  }
  const std::vector<std::string> lines = recentLines();
  ASSERT_EQ(lines.size(), kRecentLineCount);
  EXPECT_EQ(lines.front(), "line 151");
  EXPECT_EQ(lines.back(), "line 250");
}

// A line from the network can be as long as a datagram: what is kept of it
// is bounded, cut before a character that does not fit, and marked.
TEST_F(RecentLinesTest, LongLinesAreCutOnACharacterAndMarked) {
  const std::string ellipsis = "\xE2\x80\xA6";
  const std::string euro = "\xE2\x82\xAC";
  std::string euros;
  for (int i = 0; i < 200; ++i) euros += euro;
  const struct {
    std::string printed;
    std::string kept;
  } cases[] = {
      {std::string(300, 'a'), std::string(300, 'a')},
      {std::string(301, 'a'), std::string(297, 'a') + ellipsis},
      // 99 euros are 297 bytes: the 100th would cut one in two.
      {"\e[1;31m" + euros + "\e[0;m", euros.substr(0, 3 * 99) + ellipsis},
      {"x" + euros, "x" + euros.substr(0, 3 * 98) + ellipsis},
      {std::string(64 * 1024, '<') + "end", std::string(297, '<') + ellipsis},
  };
  for (const auto& c : cases) {
    clearRecentLines();
    {
      CapturedOutput out;
      printLine(c.printed);
    }
    const std::vector<std::string> lines = recentLines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0], c.kept) << c.printed.substr(0, 40);
    EXPECT_LE(lines[0].size(), kRecentLineBytes);
  }
}

// A station without a page keeps nothing.
TEST_F(RecentLinesTest, NothingIsKeptOnceStopped) {
  stopKeepingPrintedLines();
  {
    CapturedOutput out;
    printLine("not for the page");
  }
  EXPECT_TRUE(recentLines().empty());
}

TEST(CutTextTest, KeepsShortTextsAndCutsLongOnesWithinTheBound) {
  EXPECT_EQ(cutText("name", 64), "name");
  EXPECT_EQ(cutText(std::string(64, 'n'), 64), std::string(64, 'n'));
  EXPECT_EQ(cutText(std::string(65, 'n'), 64), std::string(61, 'n') + "\xE2\x80\xA6");
  // Never inside a character: the "é" goes whole.
  EXPECT_EQ(cutText("a\xC3\xA9" "bcd", 5), "a\xE2\x80\xA6");
  EXPECT_EQ(cutText("ab\xC3\xA9" "cd", 5), "ab\xE2\x80\xA6");
}

}  // namespace
