// The command runner seam: starts a program given as an argument vector,
// without a shell, as a child process that the main loop checks once per
// pass without waiting; and restarts the Pi. The simulated station prints
// the commands instead, or runs them inside a folder that stands for the
// Pi's root; tests record them.
#ifndef ZUDIZERIZ_UPDATE_COMMAND_RUNNER_H
#define ZUDIZERIZ_UPDATE_COMMAND_RUNNER_H

#include <cstddef>
#include <functional>
#include <string>
#include <utility>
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
  // The same, with the program's standard output written to the file
  // `outputFile`, which must not exist yet, instead of the station's.
  virtual int startWithOutput(const Command& argv, const std::string& outputFile) = 0;
  // Does not wait. kCommandRunning while the command runs; once it has
  // ended, its exit status, or -1 when it ended by a signal. A handle is
  // checked until it has ended, and not after.
  virtual int check(int handle) = 0;
  // Ends a command that is still running, with every process it started
  // (and collects it).
  virtual void kill(int handle) = 0;
  // Restarts the Pi ("sudo reboot"). The exit status of the command, or -1
  // when it could not be run; 0 means the system is going down.
  virtual int reboot() = 0;

  // The folder that stands for the Pi's root: the Pi's fixed paths
  // ("/usr/local/bin", "/etc/rc.local", "/tmp") are taken under it. "" on a Pi.
  virtual std::string piRoot() const { return ""; }
  // True when commands that need root are run through "sudo".
  virtual bool usesSudo() const { return true; }
  // False when the commands only show what would be done: nothing is
  // downloaded, so there is nothing to check or read afterwards.
  virtual bool runsCommands() const { return true; }
};

// How long a command that is asked to end (SIGTERM) has before it and every
// process it started are killed (SIGKILL).
constexpr int kEndGraceMs = 500;

// Runs the program (looked up on PATH) as a child process, in a process
// group of its own: kill() ends everything the command started, also what
// a "sudo" or a shell started in turn.
class RealCommandRunner : public CommandRunner {
 public:
  int start(const Command& argv) override;
  int startWithOutput(const Command& argv, const std::string& outputFile) override;
  int check(int handle) override;
  // SIGTERM to the command's process group, SIGKILL to what is left of it
  // after kEndGraceMs. Waits that long at most.
  void kill(int handle) override;
  // Runs "sudo reboot" and waits for it.
  int reboot() override;
};

// Runs the commands for real inside `root`, a folder that stands for the
// Pi's root, without "sudo"; the restart starts the program installed
// there (root + "/usr/local/bin/zudizeriz", with "--pi-root" root) in place
// of the running one, as the Pi would after its reboot.
class PiRootCommandRunner : public RealCommandRunner {
 public:
  explicit PiRootCommandRunner(std::string root) : root_(std::move(root)) {}
  int reboot() override;
  std::string piRoot() const override { return root_; }
  bool usesSudo() const override { return false; }

 private:
  std::string root_;
};

// Runs nothing: prints "SIMULATED: " and the arguments joined by spaces, and
// every command has ended with status 0 at the first check.
class SimulatedCommandRunner : public CommandRunner {
 public:
  int start(const Command& argv) override;
  int startWithOutput(const Command& argv, const std::string& outputFile) override;
  int check(int handle) override;
  void kill(int handle) override;
  bool runsCommands() const override { return false; }
  // There is no Pi to restart: prints "SIMULATED: sudo reboot" and starts
  // this very program again in place of the running one, as the Pi would
  // after its reboot. Returns -1 only when that fails.
  int reboot() override;

 private:
  int started_ = 0;
};

// Keeps every command asked for. Command n (counting from 1) is the n-th
// start(); it ends at its first check with status 0, unless one of the
// settings below says otherwise. A command started with an output file
// writes `output` into it.
class RecordingCommandRunner : public CommandRunner {
 public:
  int start(const Command& argv) override {
    commands.push_back(argv);
    if (onStart) onStart(argv);
    return commands.size() == cannotStart ? -1 : static_cast<int>(commands.size());
  }
  int startWithOutput(const Command& argv, const std::string& outputFile) override {
    const int handle = start(argv);
    if (handle > 0) writeOutput(outputFile);
    return handle;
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
  std::string piRoot() const override { return root; }

  std::vector<Command> commands;
  std::string output = "zudizeriz 9.9.9 (2099-01-01)\n";
  std::string root;        // the Pi's root, "" for "/"
  std::function<void(const Command&)> onStart;  // what a command does, if anything
  size_t cannotStart = 0;  // this command cannot be started
  size_t fails = 0;        // this command ends with failStatus
  int failStatus = 1;
  size_t neverEnds = 0;    // this command runs until killed
  int checks = 0;
  std::vector<int> killed;
  int reboots = 0;
  int rebootStatus = 0;

 private:
  void writeOutput(const std::string& path) const;
};

// The runner in use. There is none until the executable (or a test) installs one.
CommandRunner& commandRunner();
void setCommandRunner(CommandRunner* runner);

#endif
