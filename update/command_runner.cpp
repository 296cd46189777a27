#include "update/command_runner.h"

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "app/clock.h"
#include "app/output.h"

extern char** environ;

namespace {

CommandRunner* installed = nullptr;

// The status of an ended child: its exit status, or -1 when a signal ended it.
int statusOf(int waitStatus) { return WIFEXITED(waitStatus) ? WEXITSTATUS(waitStatus) : -1; }

}  // namespace

int RealCommandRunner::start(const Command& argv) {
  if (argv.empty()) return -1;
  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);

  // The child starts with no signal blocked and the stop signals and SIGPIPE
  // at their default action, whatever the station does with them at this
  // moment (it ignores SIGPIPE, which a program would keep across exec).
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  sigset_t none, stopSignals;
  sigemptyset(&none);
  sigemptyset(&stopSignals);
  for (int s : {SIGTERM, SIGINT, SIGHUP, SIGQUIT, SIGPIPE}) sigaddset(&stopSignals, s);
  posix_spawnattr_setsigmask(&attributes, &none);
  posix_spawnattr_setsigdefault(&attributes, &stopSignals);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  // What the station printed comes before what the command prints.
  flushOutput();
  pid_t pid = 0;
  const int err = posix_spawnp(&pid, args[0], nullptr, &attributes, args.data(), environ);
  posix_spawnattr_destroy(&attributes);
  if (err != 0) {
    errno = err;
    printSystemError(std::string(args[0]) + ": cannot run");
    return -1;
  }
  return static_cast<int>(pid);
}

int RealCommandRunner::check(int handle) {
  int status = 0;
  const pid_t done = waitpid(handle, &status, WNOHANG);
  if (done == 0 || (done < 0 && errno == EINTR)) return kCommandRunning;
  if (done < 0) return -1;
  return statusOf(status);
}

void RealCommandRunner::kill(int handle) {
  ::kill(handle, SIGKILL);
  int status = 0;
  while (waitpid(handle, &status, 0) < 0 && errno == EINTR) {
  }
}

int RealCommandRunner::reboot() {
  const int pid = start({"sudo", "reboot"});
  if (pid < 0) return -1;
  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return -1;
  }
  return statusOf(status);
}

int SimulatedCommandRunner::start(const Command& argv) {
  std::string line = "SIMULATED:";
  for (const std::string& a : argv) line += " " + a;
  // The update's link and file name come from the network.
  printLine(printableText(line));
  return ++started_;
}

int SimulatedCommandRunner::check(int) { return 0; }

void SimulatedCommandRunner::kill(int) {}

int SimulatedCommandRunner::reboot() {
  printLine("SIMULATED: sudo reboot");
  char path[4096];
  const ssize_t n = readlink("/proc/self/exe", path, sizeof path - 1);
  path[n > 0 ? n : 0] = '\0';
  char* const argv[] = {path, nullptr};
  // The new program writes to the same standard output: this one's lines go first.
  handOverOutput();
  execv("/proc/self/exe", argv);
  perror("Restart of the simulated station failed");
  return -1;
}

CommandRunner& commandRunner() {
  if (!installed) {
    fputs("zudizeriz: no command runner installed\n", stderr);
    abort();
  }
  return *installed;
}

void setCommandRunner(CommandRunner* runner) { installed = runner; }
