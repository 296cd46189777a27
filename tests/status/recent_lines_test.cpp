#include "status/recent_lines.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/output.h"
#include "support/test_support.h"

namespace {

class RecentLinesTest : public ::testing::Test {
 protected:
  void SetUp() override { clearRecentLines(); }
  void TearDown() override { clearRecentLines(); }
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

}  // namespace
