// The command runner seam: runs a program given as an argument vector,
// without a shell, and waits for it. The simulated station prints the
// command instead; tests record it.
#ifndef ZUDIZERIZ_UPDATE_COMMAND_RUNNER_H
#define ZUDIZERIZ_UPDATE_COMMAND_RUNNER_H

#include <string>
#include <vector>

using Command = std::vector<std::string>;

class CommandRunner {
 public:
  virtual ~CommandRunner() = default;
  // Exit status of the command, or -1 when it could not be run.
  virtual int run(const Command& argv) = 0;
};

// Runs the program (looked up on PATH) and waits for it.
class RealCommandRunner : public CommandRunner {
 public:
  int run(const Command& argv) override;
};

// Runs nothing; prints "SIMULATED: " and the arguments joined by spaces.
class SimulatedCommandRunner : public CommandRunner {
 public:
  int run(const Command& argv) override;
};

// Keeps every command asked for; answers with `status`.
class RecordingCommandRunner : public CommandRunner {
 public:
  int run(const Command& argv) override {
    commands.push_back(argv);
    return status;
  }
  std::vector<Command> commands;
  int status = 0;
};

// The runner in use. There is none until the executable (or a test) installs one.
CommandRunner& commandRunner();
void setCommandRunner(CommandRunner* runner);

#endif
