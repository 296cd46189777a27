#include "app/output.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>

#include "protocol/station_packets.h"
#include "station/station.h"
#include "support/test_support.h"

namespace {

// Standard output (and, where asked, standard error) pointed at `fd` for the
// length of a test; the station's pending output is written before and after.
class RedirectedOutput {
 public:
  explicit RedirectedOutput(int fd, bool errorsToo = false) {
    flushOutput();
    savedOut_ = dup(STDOUT_FILENO);
    dup2(fd, STDOUT_FILENO);
    if (errorsToo) {
      savedErr_ = dup(STDERR_FILENO);
      dup2(fd, STDERR_FILENO);
    }
  }
  ~RedirectedOutput() {
    flushOutput();
    dup2(savedOut_, STDOUT_FILENO);
    close(savedOut_);
    if (savedErr_ >= 0) {
      dup2(savedErr_, STDERR_FILENO);
      close(savedErr_);
    }
  }

 private:
  int savedOut_ = -1;
  int savedErr_ = -1;
};

// A temporary file, read back whole.
class TempFile {
 public:
  TempFile() {
    std::string pattern = ::testing::TempDir() + "zudizeriz-output-XXXXXX";
    fd = mkstemp(pattern.data());
    path = pattern;
  }
  ~TempFile() {
    close(fd);
    unlink(path.c_str());
  }
  std::string contents() const {
    std::string text;
    char buffer[65536];
    ssize_t n;
    for (off_t at = 0; (n = pread(fd, buffer, sizeof buffer, at)) > 0; at += n) {
      text.append(buffer, static_cast<size_t>(n));
    }
    return text;
  }
  int fd = -1;
  std::string path;
};

// A record socket as standard output: every write arrives as one record, so
// the records show how the output was written.
TEST(OutputTest, LinesWaitForTheFlushAndGoOutInOneWrite) {
  int pair[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_SEQPACKET, 0, pair), 0);
  {
    RedirectedOutput redirected(pair[0]);
    printLine("\r\n\e[1;33m12:00:00.000 OvaWin TRA*************");
    printText("No file modification date...  File missing?");
    printLine("");
    printLine("\e[1;32m12:00:00.001 OvaRPi SENT confirm");
    char record[4096];
    EXPECT_EQ(recv(pair[1], record, sizeof record, MSG_DONTWAIT), -1) << "written before the flush";
    flushOutput();
    const ssize_t n = recv(pair[1], record, sizeof record, MSG_DONTWAIT);
    ASSERT_GT(n, 0);
    EXPECT_EQ(std::string(record, static_cast<size_t>(n)),
              "\r\n\e[1;33m12:00:00.000 OvaWin TRA*************\n"
              "No file modification date...  File missing?\n"
              "\e[1;32m12:00:00.001 OvaRPi SENT confirm\n");
    flushOutput();  // nothing pending: nothing written
    EXPECT_EQ(recv(pair[1], record, sizeof record, MSG_DONTWAIT), -1);
  }
  close(pair[0]);
  close(pair[1]);
}

// At the end of each pass, the lines wait for one more pass at most.
TEST(OutputTest, LinesOfAPassAreWrittenByTheEndOfTheNextPass) {
  int pair[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_SEQPACKET, 0, pair), 0);
  {
    RedirectedOutput redirected(pair[0]);
    auto written = [&]() {
      char record[4096];
      const ssize_t n = recv(pair[1], record, sizeof record, MSG_DONTWAIT);
      return n < 0 ? std::string("(nothing)") : std::string(record, static_cast<size_t>(n));
    };
    const struct {
      const char* printed;  // by the pass, "" for none
      const char* written;  // at its end
    } passes[] = {
        {"pass 1", "(nothing)"},    {"pass 2", "pass 1\npass 2\n"}, {"", "(nothing)"},
        {"pass 4", "(nothing)"},    {"", "pass 4\n"},               {"pass 6", "(nothing)"},
        {"pass 7", "pass 6\npass 7\n"}, {"pass 8", "(nothing)"},
    };
    for (const auto& pass : passes) {
      SCOPED_TRACE(pass.printed);
      if (*pass.printed) printLine(pass.printed);
      endOfPass();
      EXPECT_EQ(written(), pass.written);
    }
    // A flush in between (a command, say) starts afresh.
    flushOutput();
    EXPECT_EQ(written(), "pass 8\n");
    printLine("pass 9");
    endOfPass();
    EXPECT_EQ(written(), "(nothing)");
  }
  close(pair[0]);
  close(pair[1]);
}

TEST(OutputTest, MoreThanABufferfulKeepsEveryByteInOrder) {
  TempFile file;
  std::string expected;
  {
    RedirectedOutput redirected(file.fd);
    for (int i = 0; i < 3000; ++i) {
      const std::string line = "line " + std::to_string(i) + " " + std::string(i % 97, '*');
      printLine(line);
      expected += line + "\n";
    }
  }
  EXPECT_GT(expected.size(), 64u * 1024u);
  EXPECT_EQ(file.contents(), expected);
}

TEST(OutputTest, FlushKeepsErrnoForTheErrorReportAfterIt) {
  TempFile file;
  RedirectedOutput redirected(file.fd);
  printLine("before the report");
  errno = ECONNREFUSED;
  flushOutput();
  EXPECT_EQ(errno, ECONNREFUSED);
}

TEST(OutputTest, ClosedStandardOutputIsNoObstacle) {
  const int saved = dup(STDOUT_FILENO);
  flushOutput();
  close(STDOUT_FILENO);
  printLine("to nowhere");
  flushOutput();
  dup2(saved, STDOUT_FILENO);
  close(saved);
  CapturedOutput out;
  printLine("after");
  EXPECT_EQ(out.text(), "after\n");
}

// Everything a pipe holds now, taking turns with the station's writes as a
// reader that is back would, until the station has nothing more to give.
std::string readWhatComes(int reader) {
  fcntl(reader, F_SETFL, O_NONBLOCK);
  std::string text;
  char buffer[65536];
  for (;;) {
    flushOutput();
    const ssize_t n = read(reader, buffer, sizeof buffer);
    if (n <= 0) return text;
    text.append(buffer, static_cast<size_t>(n));
  }
}

// A log reader that stops reading holds up no pass. What it does not take
// waits, in order, up to the backlog; past it whole lines are dropped, and
// the first line kept once the reader is back says how many.
TEST(OutputTest, StalledReaderMissesWholeLinesAndIsToldHowMany) {
  int ends[2];
  ASSERT_EQ(pipe2(ends, O_CLOEXEC), 0);
  constexpr int kLines = 20000;  // about 2 MB: twice the backlog
  auto lineText = [](int i) { return "line " + std::to_string(i) + " " + std::string(90, '*'); };
  std::string taken;
  {
    RedirectedOutput redirected(ends[1]);
    close(ends[1]);
    for (int i = 0; i < kLines; ++i) {
      printLine(lineText(i));
      if (i % 10 == 9) endOfPass();
    }
    taken = readWhatComes(ends[0]);
    printLine("the reader is back");
    taken += readWhatComes(ends[0]);
  }
  close(ends[0]);

  const std::string notice = "\r\n\e[1;31m===================== The log reader fell behind: ";
  const size_t at = taken.find(notice);
  ASSERT_NE(at, std::string::npos) << taken.substr(taken.size() - 300);
  // The lines before the gap: the first ones, whole and in order, filling
  // the pipe and the backlog.
  std::string kept;
  int keptLines = 0;
  while (kept.size() < at) kept += lineText(keptLines++) + "\n";
  EXPECT_EQ(taken.substr(0, at), kept);
  EXPECT_GE(kept.size(), kOutputBacklog);
  EXPECT_LT(keptLines, kLines);
  EXPECT_EQ(taken.substr(at), notice + std::to_string(kLines - keptLines) +
                                  " lines dropped\e[0;m\nthe reader is back\n");
}

// A log that cannot be written any more (its reader gone, the descriptor
// closed) is given up; the lines printed after it went reach the next one.
TEST(OutputTest, BrokenOrClosedLogIsGivenUp) {
  signal(SIGPIPE, SIG_IGN);  // as the station runs
  int ends[2];
  ASSERT_EQ(pipe2(ends, O_CLOEXEC), 0);
  {
    RedirectedOutput redirected(ends[1]);
    printLine("read");
    flushOutput();
    close(ends[0]);
    printLine("to a reader that has gone");
    flushOutput();
    printLine("still nobody there");
    endOfPass();
    endOfPass();
  }
  close(ends[1]);
  signal(SIGPIPE, SIG_DFL);
  CapturedOutput out;
  printLine("a log again");
  EXPECT_EQ(out.text(), "a log again\n");
}

// A failed start-up or a busy port ends the process with exit(): the lines
// of the last pass still reach the log.
TEST(OutputTest, PendingLinesAreWrittenAtExit) {
  EXPECT_EXIT(
      {
        dup2(STDERR_FILENO, STDOUT_FILENO);
        printLine("Error reading ZudizeRIz.XML config file. Program halted");
        exit(1);
      },
      ::testing::ExitedWithCode(1),
      ::testing::Eq("Error reading ZudizeRIz.XML config file. Program halted\n"));
}

// With both streams in one log, a system error report comes after the line
// that announces it.
class ErrorReportOrderTest : public StationTest {};

TEST_F(ErrorReportOrderTest, ErrorReportFollowsTheLinesPrintedBeforeIt) {
  TempFile log;
  OvaRPi.udpSocket = -1;  // every send fails
  OvaRPi.consoles[1].consoleIPAddress = "10.213.0.2";
  {
    RedirectedOutput redirected(log.fd, true);
    printLine("a line of the same pass");
    EXPECT_EQ(sendAssignPacketToConsole("<OvaRPiPacket/>", 1), 0);
  }
  EXPECT_EQ(log.contents(),
            "a line of the same pass\n"
            "\r\n\e[1;31m===================== Error Sending Assign packet to Console\e[0;m\n"
            "Mismatch in number of bytes sent: Bad file descriptor\n");
}

// With both streams in one pipe whose reader is behind, the report of a
// failed send neither waits for the reader nor overtakes the lines before it.
TEST_F(ErrorReportOrderTest, ErrorReportWaitsInItsPlaceForAStalledReader) {
  int ends[2];
  ASSERT_EQ(pipe2(ends, O_CLOEXEC), 0);
  OvaRPi.udpSocket = -1;
  OvaRPi.consoles[1].consoleIPAddress = "10.213.0.2";
  const std::string filler = std::string(99, '*') + "\n";
  std::string taken;
  {
    RedirectedOutput redirected(ends[1], true);
    for (int i = 0; i < 2000; ++i) printText(filler);  // more than the pipe holds
    flushOutput();
    EXPECT_EQ(sendAssignPacketToConsole("<OvaRPiPacket/>", 1), 0);
    taken = readWhatComes(ends[0]);
  }
  close(ends[0]);
  close(ends[1]);
  std::string expected;
  for (int i = 0; i < 2000; ++i) expected += filler;
  EXPECT_EQ(taken, expected +
                       "\r\n\e[1;31m===================== Error Sending Assign packet to "
                       "Console\e[0;m\n"
                       "Mismatch in number of bytes sent: Bad file descriptor\n");
}

}  // namespace
