// The command runner seam: starts a program given as an argument vector,
// without a shell, as a child process that the main loop checks once per
// pass without waiting; and restarts the Pi. The simulated station prints
// the commands instead; tests record them.
#ifndef ZUDIZERIZ_UPDATE_COMMAND_RUNNER_H
#define ZUDIZERIZ_UPDATE_COMMAND_RUNNER_H

#include <cstddef>
#include <string>
#include <vector>

using Command = std::vector<std::string>;

// What check() gives for a command that has not ended yet.
constexpr int kCommandRunning = -2;

class CommandRunner {
 public:
  virtual ~CommandRunner() = default;
  // Starts the program. A handle (> 0) for check() and kill(), or -1 when
  // it could not be started.
  virtual int start(const Command& argv) = 0;
  // Does not wait. kCommandRunning while the command runs; once it has
  // ended, its exit status, or -1 when it ended by a signal. A handle is
  // checked until it has ended, and not after.
  virtual int check(int handle) = 0;
  // Ends a command that is still running (and collects it).
  virtual void kill(int handle) = 0;
  // Restarts the Pi ("sudo reboot"). The exit status of the command, or -1
  // when it could not be run; 0 means the system is going down.
  virtual int reboot() = 0;
};

// Runs the program (looked up on PATH) as a child process.
class RealCommandRunner : public CommandRunner {
 public:
  int start(const Command& argv) override;
  int check(int handle) override;
  void kill(int handle) override;
  // Runs "sudo reboot" and waits for it.
  int reboot() override;
};

// Runs nothing: prints "SIMULATED: " and the arguments joined by spaces, and
// every command has ended with status 0 at the first check.
class SimulatedCommandRunner : public CommandRunner {
 public:
  int start(const Command& argv) override;
  int check(int handle) override;
  void kill(int handle) override;
  // There is no Pi to restart: prints "SIMULATED: sudo reboot" and starts
  // this very program again in place of the running one, as the Pi would
  // after its reboot. Returns -1 only when that fails.
  int reboot() override;

 private:
  int started_ = 0;
};

// Keeps every command asked for. Command n (counting from 1) is the n-th
// start(); it ends at its first check with status 0, unless one of the
// settings below says otherwise.
class RecordingCommandRunner : public CommandRunner {
 public:
  int start(const Command& argv) override {
    commands.push_back(argv);
    return commands.size() == cannotStart ? -1 : static_cast<int>(commands.size());
  }
  int check(int handle) override {
    ++checks;
    if (static_cast<size_t>(handle) == neverEnds) return kCommandRunning;
    return static_cast<size_t>(handle) == fails ? failStatus : 0;
  }
  void kill(int handle) override { killed.push_back(handle); }
  int reboot() override {
    ++reboots;
    return rebootStatus;
  }

  std::vector<Command> commands;
  size_t cannotStart = 0;  // this command cannot be started
  size_t fails = 0;        // this command ends with failStatus
  int failStatus = 1;
  size_t neverEnds = 0;    // this command runs until killed
  int checks = 0;
  std::vector<int> killed;
  int reboots = 0;
  int rebootStatus = 0;
};

// The runner in use. There is none until the executable (or a test) installs one.
CommandRunner& commandRunner();
void setCommandRunner(CommandRunner* runner);

#endif
