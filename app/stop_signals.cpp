#include "app/stop_signals.h"

#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <string>

#include "app/output.h"
#include "gpio/board.h"
#include "gpio/relay_drive.h"
#include "station/station.h"

namespace {

volatile sig_atomic_t stopSignal = 0;
void (*stopHook)() = nullptr;

void noteStopSignal(int signal) { stopSignal = signal; }

sigset_t stopSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGHUP);
  sigaddset(&set, SIGQUIT);
  return set;
}

// The radio unkeyed, the TX inhibit active, then every relay output HIGH
// (off), whatever its code or owner.
void switchEveryRelayOff() { OvaRPi.SwitchOffForStop(); }

// The signals of a crash, and systemd's watchdog kill (SIGABRT).
constexpr int kCrashSignals[] = {SIGABRT, SIGSEGV, SIGBUS, SIGFPE, SIGILL};

// What the crash handler writes, worked out once the pins are set up; it
// writes nothing before (the board may not even be installed then).
StopLevels crashLevels;
volatile sig_atomic_t crashLevelsReady = 0;

// A stuck or broken loop cannot act on a flag: the handler itself leaves
// the pins as a stop does, then the signal takes its default action (a core
// dump, systemd's restart) as it would have without the handler.
void releaseOnCrash(int signal) {
  if (crashLevelsReady) {
    crashLevelsReady = 0;  // once, should writing the pins fault again
    writeStopLevels(crashLevels);
  }
  struct sigaction action {};
  action.sa_handler = SIG_DFL;
  sigemptyset(&action.sa_mask);
  sigaction(signal, &action, nullptr);
  // Delivered once the handler returns (the signal is blocked until then);
  // a fault repeats at its instruction anyway.
  raise(signal);
}

const char* nameOf(int signal) {
  switch (signal) {
    case SIGTERM: return "SIGTERM";
    case SIGINT: return "SIGINT";
    case SIGHUP: return "SIGHUP";
    case SIGQUIT: return "SIGQUIT";
    default: return "a signal";
  }
}

}  // namespace

void installStopSignals() {
  struct sigaction action {};
  action.sa_handler = noteStopSignal;
  action.sa_mask = stopSignals();
  action.sa_flags = 0;  // no SA_RESTART: a wait in progress ends at once
  for (int s : {SIGTERM, SIGINT, SIGHUP, SIGQUIT}) sigaction(s, &action, nullptr);
  signal(SIGPIPE, SIG_IGN);
  stopSignal = 0;
  unblockStopSignals();
}

void installCrashRelease() {
  crashLevelsReady = 0;
  struct sigaction action {};
  action.sa_handler = releaseOnCrash;
  sigemptyset(&action.sa_mask);
  for (int s : kCrashSignals) sigaddset(&action.sa_mask, s);
  for (int s : {SIGTERM, SIGINT, SIGHUP, SIGQUIT}) sigaddset(&action.sa_mask, s);
  action.sa_flags = 0;
  for (int s : kCrashSignals) sigaction(s, &action, nullptr);
}

void armCrashRelease() {
  crashLevelsReady = 0;
  crashLevels = stopLevelsOf(OvaRPi);
  crashLevelsReady = 1;
}

int stopSignalReceived() { return stopSignal; }

void blockStopSignals() {
  const sigset_t set = stopSignals();
  sigprocmask(SIG_BLOCK, &set, nullptr);
}

void unblockStopSignals() {
  const sigset_t set = stopSignals();
  sigprocmask(SIG_UNBLOCK, &set, nullptr);
}

void setStopHook(void (*hook)()) { stopHook = hook; }

void releaseForStop(int signal) {
  switchEveryRelayOff();
  if (stopHook) stopHook();
  printLine("\r\n\e[1;31m===================== " + std::string(nameOf(signal)) +
            ": every relay off, Zudizeriz stops\e[0;m");
  handOverOutput();
}

namespace {

bool relaysReleasedAtExit = false;

void releaseRelaysOnExit() {
  if (relaysReleasedAtExit) switchEveryRelayOff();
}

}  // namespace

void releaseRelaysAtExit() {
  static const bool registered = atexit(releaseRelaysOnExit) == 0;
  relaysReleasedAtExit = registered;
}

void stopStation(int signal) {
  releaseForStop(signal);
  struct sigaction action {};
  action.sa_handler = SIG_DFL;
  sigemptyset(&action.sa_mask);
  sigaction(signal, &action, nullptr);
  // A stop asked for from the keyboard, not a crash to keep a core of.
  if (signal == SIGQUIT) {
    const rlimit noCore{0, 0};
    setrlimit(RLIMIT_CORE, &noCore);
  }
  unblockStopSignals();
  raise(signal);
  _exit(128 + signal);
}
