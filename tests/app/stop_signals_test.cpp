#include "app/stop_signals.h"

#include <signal.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <string>

#include "app/output.h"
#include "gpio/sim_board.h"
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

// A stop with guard outputs: the radio unkeyed first, then inhibited, then
// every relay off.
TEST_F(StopSignalTest, StopUnkeysThenInhibitsThenSwitchesTheRelaysOff) {
  OvaRPi.txInhibit = GuardOutput{9, true, false};
  OvaRPi.pttOut = GuardOutput{10, false, false};
  OvaRPi.SetGuardOutputs();
  allRelaysOn();
  board().write(10, kLow);  // keyed (active LOW)
  board().write(9, kLow);   // not inhibited
  OvaRPi.pttOut.isActive = true;
  OvaRPi.txInhibit.isActive = false;
  fakeBoard.calls.clear();
  {
    CapturedOutput quiet;
    releaseForStop(SIGTERM);
  }
  std::vector<std::string> expected = {"write 10 1", "write 9 1"};
  for (int n = 1; n <= 16; ++n) {
    expected.push_back("write " + std::to_string(OvaRPi.outputs[n].bcmPin) + " 1");
  }
  EXPECT_EQ(fakeBoard.calls, expected);
  EXPECT_FALSE(OvaRPi.pttOut.isActive);
  EXPECT_TRUE(OvaRPi.txInhibit.isActive);
}

// The signal's default action: a core dump for most of these, which the
// tests do not keep.
void noCoreDumps() {
  const rlimit noCore{0, 0};
  setrlimit(RLIMIT_CORE, &noCore);
}

// A crash, as each of its signals comes: from a fault where one is easily
// made, else from outside (as systemd's watchdog sends SIGABRT).
void crashWith(int signal) {
  if (signal == SIGSEGV) {
    void* page = mmap(nullptr, 4096, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    *static_cast<volatile char*>(page) = 1;
  }
  if (signal == SIGABRT) abort();
  kill(getpid(), signal);
}

// The station on the simulated board in `pins`, with every relay on and
// the radio keyed, crashes with `signal`.
void crashOnSimBoard(const std::string& pins, int signal) {
  noCoreDumps();
  installCrashRelease();
  // Started after the handler, as in the station: the simulated board's
  // bus-error guard hands on what is not its own.
  SimBoard sim(pins);
  if (sim.init() != 1) _exit(3);
  setBoard(&sim);
  OvaRPi.SetClassGPIOOutputAttributes();
  OvaRPi.txInhibit = GuardOutput{9, false, false};  // active LOW
  OvaRPi.pttOut = GuardOutput{10, true, false};     // keys HIGH
  OvaRPi.SetGuardOutputs();
  armCrashRelease();
  allRelaysOn();
  board().write(10, kHigh);  // keyed
  board().write(9, kHigh);   // not inhibited
  crashWith(signal);
  _exit(4);
}

// A crash with every relay on and the radio keyed, on the simulated board:
// the handler leaves the radio unkeyed, the inhibit active and the relays
// off, and the process dies of the signal (the service manager then sees
// the crash and restarts the station as before).
TEST_F(StopSignalTest, ACrashSwitchesEveryRelayOffAndDiesOfItsSignal) {
  char folder[] = "/tmp/zudizeriz-crash-XXXXXX";
  ASSERT_NE(mkdtemp(folder), nullptr);
  const std::string pins = std::string(folder) + "/gpio.sim";
  for (const int signal : {SIGABRT, SIGSEGV, SIGBUS, SIGFPE, SIGILL}) {
    SCOPED_TRACE(strsignal(signal));
    unlink(pins.c_str());
    EXPECT_EXIT(crashOnSimBoard(pins, signal),
        ::testing::KilledBySignal(signal), "");
    std::ifstream file(pins);
    std::string levels;
    std::getline(file, levels);
    ASSERT_EQ(levels.size(), 54u);
    for (int n = 1; n <= 16; ++n) {
      EXPECT_EQ(levels[static_cast<size_t>(OvaRPi.outputs[n].bcmPin)], '1') << "relay " << n;
    }
    EXPECT_EQ(levels[10], '0') << "PTT out";
    EXPECT_EQ(levels[9], '0') << "TX inhibit";
  }
  unlink(pins.c_str());
  rmdir(folder);
}

// A board that tells on standard error what each call set.
class ManyPinsBoard : public FakeBoard {
 public:
  void writeMany(const uint8_t* pins, const uint8_t* levels, size_t count) override {
    std::string text = "writeMany";
    for (size_t i = 0; i < count; ++i) {
      text += " " + std::to_string(pins[i]) + ":" + std::to_string(levels[i]);
    }
    fprintf(stderr, "%s\n", text.c_str());
  }
};

// The end of a crashed child's standard error: under qemu-user the emulator
// adds a line of its own about the signal.
const std::string kEndAfterCrash =
    "(qemu: uncaught target signal [0-9]+ \\([^)]*\\) - core dumped\n)?$";

// The handler sets the pins in two board calls, the guards then the relays;
// before it is armed it only lets the signal take its course.
TEST_F(StopSignalTest, TheCrashHandlerSetsThePinsInTwoBoardCalls) {
  ManyPinsBoard many;
  setBoard(&many);
  OvaRPi.SetClassGPIOOutputAttributes();
  std::string relays = "writeMany";
  for (int n = 1; n <= 16; ++n) relays += " " + std::to_string(OvaRPi.outputs[n].bcmPin) + ":1";
  EXPECT_EXIT(
      {
        noCoreDumps();
        installCrashRelease();
        fprintf(stderr, "crashing\n");
        crashWith(SIGSEGV);
      },
      ::testing::KilledBySignal(SIGSEGV), "^crashing\n" + kEndAfterCrash);
  EXPECT_EXIT(
      {
        noCoreDumps();
        installCrashRelease();
        armCrashRelease();
        crashWith(SIGSEGV);
      },
      ::testing::KilledBySignal(SIGSEGV), "^" + relays + "\n" + kEndAfterCrash);
  OvaRPi.txInhibit = GuardOutput{11, true, false};
  OvaRPi.pttOut = GuardOutput{14, false, false};
  EXPECT_EXIT(
      {
        noCoreDumps();
        installCrashRelease();
        armCrashRelease();
        crashWith(SIGABRT);
      },
      ::testing::KilledBySignal(SIGABRT),
      "^writeMany 14:1 11:1\n" + relays + "\n" + kEndAfterCrash);
}

}  // namespace
