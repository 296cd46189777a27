#include "update/command_runner.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>

#include "app/clock.h"
#include "app/output.h"

extern char** environ;

namespace {

CommandRunner* installed = nullptr;

// The status of an ended child: its exit status, or -1 when a signal ended it.
int statusOf(int waitStatus) { return WIFEXITED(waitStatus) ? WEXITSTATUS(waitStatus) : -1; }

}  // namespace

namespace {

// Starts argv[0] (looked up on PATH) in a process group of its own, its
// standard output to `outputFile` unless that is "".
int spawnCommand(const Command& argv, const std::string& outputFile) {
  if (argv.empty()) return -1;
  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);

  // The child starts with no signal blocked and the stop signals and SIGPIPE
  // at their default action, whatever the station does with them at this
  // moment (it ignores SIGPIPE, which a program would keep across exec).
  // Its own process group holds everything it starts, so that a stop or a
  // time-out reaches them all.
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  sigset_t none, stopSignals;
  sigemptyset(&none);
  sigemptyset(&stopSignals);
  for (int s : {SIGTERM, SIGINT, SIGHUP, SIGQUIT, SIGPIPE}) sigaddset(&stopSignals, s);
  posix_spawnattr_setsigmask(&attributes, &none);
  posix_spawnattr_setsigdefault(&attributes, &stopSignals);
  posix_spawnattr_setpgroup(&attributes, 0);
  posix_spawnattr_setflags(&attributes,
                           POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETPGROUP);
  posix_spawn_file_actions_t files;
  posix_spawn_file_actions_init(&files);
  if (!outputFile.empty()) {
    posix_spawn_file_actions_addopen(&files, STDOUT_FILENO, outputFile.c_str(),
                                     O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, 0600);
  }

  // What the station printed comes before what the command prints.
  flushOutput();
  pid_t pid = 0;
  const int err = posix_spawnp(&pid, args[0], &files, &attributes, args.data(), environ);
  posix_spawn_file_actions_destroy(&files);
  posix_spawnattr_destroy(&attributes);
  if (err != 0) {
    errno = err;
    printSystemError(std::string(args[0]) + ": cannot run");
    return -1;
  }
  return static_cast<int>(pid);
}

}  // namespace

int RealCommandRunner::start(const Command& argv) { return spawnCommand(argv, ""); }

int RealCommandRunner::startWithOutput(const Command& argv, const std::string& outputFile) {
  return spawnCommand(argv, outputFile);
}

int RealCommandRunner::check(int handle) {
  int status = 0;
  const pid_t done = waitpid(handle, &status, WNOHANG);
  if (done == 0 || (done < 0 && errno == EINTR)) return kCommandRunning;
  if (done < 0) return -1;
  return statusOf(status);
}

void RealCommandRunner::kill(int handle) {
  // The command leads its group, whose number is its own: the group lives
  // on in what the command started, also once the command has ended.
  ::kill(-handle, SIGTERM);
  int status = 0;
  bool collected = false;
  for (int waitedMs = 0; waitedMs < kEndGraceMs; ++waitedMs) {
    const pid_t done = waitpid(handle, &status, WNOHANG);
    if (done == handle || (done < 0 && errno != EINTR)) {
      collected = true;
      break;
    }
    usleep(1000);
  }
  // Whatever is left of the group: the command itself when it did not end
  // in time, or what it started and what ignores SIGTERM.
  ::kill(-handle, SIGKILL);
  if (collected) return;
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

int SimulatedCommandRunner::startWithOutput(const Command& argv, const std::string&) {
  return start(argv);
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

int PiRootCommandRunner::reboot() {
  printLine("Restarting " + root_ + "/usr/local/bin/zudizeriz as the Pi would after its reboot");
  const std::string program = root_ + "/usr/local/bin/zudizeriz";
  const std::string option = "--pi-root";
  char* const argv[] = {const_cast<char*>(program.c_str()), const_cast<char*>(option.c_str()),
                        const_cast<char*>(root_.c_str()), nullptr};
  handOverOutput();
  execv(program.c_str(), argv);
  printSystemError("Restart of " + program + " failed");
  return -1;
}

void RecordingCommandRunner::writeOutput(const std::string& path) const {
  std::ofstream(path, std::ios::trunc) << output;
}

CommandRunner& commandRunner() {
  if (!installed) {
    fputs("zudizeriz: no command runner installed\n", stderr);
    abort();
  }
  return *installed;
}

void setCommandRunner(CommandRunner* runner) { installed = runner; }
