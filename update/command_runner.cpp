#include "update/command_runner.h"

#include <spawn.h>
#include <sys/wait.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include "app/output.h"

extern char** environ;

namespace {
CommandRunner* installed = nullptr;
}

int RealCommandRunner::run(const Command& argv) {
  if (argv.empty()) return -1;
  // The log is current before a command that may take long or restart the Pi.
  flushOutput();
  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = 0;
  const int err = posix_spawnp(&pid, args[0], nullptr, nullptr, args.data(), environ);
  if (err != 0) {
    flushOutput();
    fprintf(stderr, "%s: cannot run (error %d)\n", args[0], err);
    return -1;
  }
  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return -1;
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

int SimulatedCommandRunner::run(const Command& argv) {
  std::string line = "SIMULATED:";
  for (const std::string& a : argv) line += " " + a;
  printLine(line);
  return 0;
}

CommandRunner& commandRunner() {
  if (!installed) {
    fputs("zudizeriz: no command runner installed\n", stderr);
    abort();
  }
  return *installed;
}

void setCommandRunner(CommandRunner* runner) { installed = runner; }
