#include "app/stop_signals.h"

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>

#include "app/output.h"
#include "station/station.h"
#include "support/test_support.h"
#include "update/self_update.h"

namespace {

// Every relay on, as under a console that holds them all.
void allRelaysOn() {
  for (int n = 1; n <= 16; ++n) board().write(static_cast<uint8_t>(OvaRPi.outputs[n].bcmPin), kLow);
}

// Standard output a pipe whose reader has stopped reading: full, and the
// station's backlog beyond it full too.
void stallTheLog() {
  int ends[2];
  if (pipe(ends) != 0) abort();
  dup2(ends[1], STDOUT_FILENO);
  close(ends[1]);
  const std::string line(200, '*');
  for (int i = 0; i < 8000; ++i) {
    printLine(line);
    endOfPass();
  }
}

class StopSignalTest : public StationTest {
 protected:
  void SetUp() override {
    StationTest::SetUp();
    CapturedOutput quiet;
    OvaRPi.SetClassGPIOOutputAttributes();
  }
  void TearDown() override {
    setStopHook(nullptr);
    stopSelfUpdate();
    // Later tests of the same process stop on these signals as usual.
    for (int s : {SIGTERM, SIGINT, SIGHUP, SIGQUIT, SIGPIPE}) signal(s, SIG_DFL);
    StationTest::TearDown();
  }
};

TEST_F(StopSignalTest, TheHandlerOnlyNotesTheSignal) {
  installStopSignals();
  EXPECT_EQ(stopSignalReceived(), 0);
  for (int s : {SIGHUP, SIGINT, SIGTERM, SIGQUIT}) {
    ASSERT_EQ(raise(s), 0);
    EXPECT_EQ(stopSignalReceived(), s);
  }
  // A signal held back during a restart arrives once let through.
  installStopSignals();
  blockStopSignals();
  raise(SIGTERM);
  EXPECT_EQ(stopSignalReceived(), 0);
  unblockStopSignals();
  EXPECT_EQ(stopSignalReceived(), SIGTERM);
  installStopSignals();
}

TEST_F(StopSignalTest, ReleaseSwitchesEveryRelayOffAndEndsARunningUpdate) {
  // As the loop registers it.
  setStopHook(stopSelfUpdate);
  allRelaysOn();
  startHangingUpdate(runner);
  ASSERT_TRUE(selfUpdateRunning());
  const std::string folder = runner.commands.at(0).at(2);
  fakeBoard.calls.clear();

  CapturedOutput out;
  releaseForStop(SIGTERM);
  EXPECT_EQ(out.text(),
            "\r\n\x1b[1;31m===================== SIGTERM: every relay off, Zudizeriz stops\x1b[0;m\n");
  for (int n = 1; n <= 16; ++n) EXPECT_FALSE(fakeBoard.relayOn(n)) << n;
  EXPECT_EQ(fakeBoard.calls.size(), 16u);
  EXPECT_EQ(runner.killed, (std::vector<int>{1}));
  EXPECT_FALSE(selfUpdateRunning());
  struct stat info {};
  EXPECT_NE(stat(folder.c_str(), &info), 0) << folder;
}

// The process ends as the signal would have ended it, after every relay was
// written HIGH.
TEST_F(StopSignalTest, StopEndsAsTheSignalWithEveryRelayOff) {
  ReportingBoard reporting;
  setBoard(&reporting);
  for (int s : {SIGTERM, SIGINT, SIGHUP, SIGQUIT}) {
    SCOPED_TRACE(s);
    EXPECT_EXIT(
        {
          allRelaysOn();
          fprintf(stderr, "stopping\n");
          installStopSignals();
          raise(s);
          stopStation(stopSignalReceived());
        },
        ::testing::KilledBySignal(s), "stopping\n" + allRelaysOffWrites());
  }
}

// A log reader that stopped reading holds up neither the stop nor the
// relays: they are off first, and the process ends after its second of
// hand-over.
TEST_F(StopSignalTest, StopWithAStalledLogEndsWithEveryRelayOff) {
  ReportingBoard reporting;
  setBoard(&reporting);
  EXPECT_EXIT(
      {
        installStopSignals();
        stallTheLog();
        allRelaysOn();
        fprintf(stderr, "stopping\n");
        raise(SIGTERM);
        stopStation(stopSignalReceived());
      },
      ::testing::KilledBySignal(SIGTERM), "stopping\n" + allRelaysOffWrites() + "$");
}

// A log whose reader has gone: the writes fail, and the station lives on.
TEST_F(StopSignalTest, ALogWithoutReaderDoesNotEndTheProcess) {
  EXPECT_EXIT(
      {
        installStopSignals();
        int ends[2];
        if (pipe(ends) != 0) abort();
        dup2(ends[1], STDOUT_FILENO);
        printLine("read");
        flushOutput();
        close(ends[0]);
        printLine("never read");
        flushOutput();
        fprintf(stderr, "still running\n");
        exit(0);
      },
      ::testing::ExitedWithCode(0), "still running\n$");
}

// An exit after start-up (a port found busy when it is opened again, say)
// leaves no relay on; before start-up nothing is written at exit.
TEST_F(StopSignalTest, ExitAfterStartUpSwitchesEveryRelayOff) {
  ReportingBoard reporting;
  setBoard(&reporting);
  EXPECT_EXIT(
      {
        allRelaysOn();
        fprintf(stderr, "exiting\n");
        exit(1);
      },
      ::testing::ExitedWithCode(1), "exiting\n$");
  EXPECT_EXIT(
      {
        releaseRelaysAtExit();
        allRelaysOn();
        fprintf(stderr, "exiting\n");
        exit(1);
      },
      ::testing::ExitedWithCode(1), "exiting\n" + allRelaysOffWrites() + "$");
}

}  // namespace
