#include "update/self_update.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <system_error>
#include <vector>

#include "app/clock.h"
#include "app/output.h"
#include "station/station.h"
#include "update/command_runner.h"
#include "update/update_signature.h"

std::string updateWatchedFile;

namespace {

constexpr int64_t kPauseMs = 1000;         // after each group of commands
constexpr int kDownloadLimitSeconds = 120;
constexpr int kCommandLimitSeconds = 30;
constexpr int kProgramCheckSeconds = 5;

// Where the new program's "--version" writes, in the work folder.
const char kVersionOutput[] = "/.zudizeriz-version";

// What a step does to the configuration file that the configuration check
// watches. The new "bandixconfig.xml" replaces it when the program runs
// from the folder it installs into; only the final touch is meant to restart
// the Pi into the new version.
enum class Watched { kUntouched, kReplaced, kTouchedToRestart };

struct UpdateStep {
  std::vector<std::string> banners;  // printed as the command starts
  Command argv;                      // none: the step is done once `before` is
  std::string what;                  // names the step in the failure line
  int limitSeconds = kCommandLimitSeconds;
  bool pauseAfter = false;
  Watched watched = Watched::kUntouched;
  // Done in the station as the step starts: "" or why the update stops.
  std::function<std::string()> before;
  // The command's standard output goes to this file ("" for the station's).
  std::string outputFile;
  // Once the command has ended with status 0: "" or why the update stops.
  std::function<std::string()> after;
};

// The update in progress.
struct UpdateRun {
  bool running = false;
  std::vector<UpdateStep> steps;
  size_t next = 0;      // index of the running command, or of the next one
  int child = 0;        // handle of the running command; 0 between commands
  // Running: its time limit; between: the end of the pause. Monotonic
  // milliseconds: setting the system's time neither cuts a download short
  // nor stretches a pause.
  int64_t untilMs = 0;
  std::string folder;        // private work directory, "" once removed
  double watchedDate = 0.0;  // the watched file's time as the running command started
};

UpdateRun run;
UpdateActivity told;  // an own change not yet taken by the configuration check

void clearRequest() {
  OvaRPi.rpiUpdateLink = "n/a";
  OvaRPi.rpiUpdateFileName = "";
}

void removeFolder() {
  if (run.folder.empty()) return;
  std::error_code ignored;
  std::filesystem::remove_all(run.folder, ignored);
  run.folder.clear();
}

void fail(const std::string& why) {
  printLine("\r\n\e[1;31m===================== Update stopped: " + why + "\e[0;m");
  removeFolder();
  run = UpdateRun{};
  clearRequest();
}

// Whole epoch seconds of the watched file's time, 0.0 when it cannot be read.
double watchedFileDate() {
  struct stat info {};
  return stat(updateWatchedFile.c_str(), &info) == 0 ? static_cast<double>(info.st_mtime) : 0.0;
}

bool exists(const std::string& path) {
  struct stat info {};
  return stat(path.c_str(), &info) == 0;
}

Command asRoot(Command argv) {
  if (commandRunner().usesSudo()) argv.insert(argv.begin(), "sudo");
  return argv;
}

// The new program must say what it is: its first line is its name, a space
// and a version number ("zudizeriz 2.3.0 (2025-04-01)").
std::string checkVersionLine(const std::string& path) {
  std::ifstream in(path);
  char first[256] = "";
  in.getline(first, sizeof first);
  const std::string line = first;
  for (const char* name : {"zudizeriz ", "zudizeriz-sim "}) {
    const size_t length = strlen(name);
    if (line.compare(0, length, name) == 0 && line.size() > length &&
        isdigit(static_cast<unsigned char>(line[length]))) {
      printLine("===== New version: " + printableText(line));
      return "";
    }
  }
  return "the program check (zudizeriz --version) printed no version line";
}

// The signature check (unless the owner chose unsigned installs), then the
// new program made executable in the work folder, ready for its check.
std::string checkSignatureAndPrepare(const std::string& folder) {
  if (!OvaRPi.updateUnsigned) {
    const std::string why = checkUpdateSignature(folder, OvaRPi.updateKey);
    if (!why.empty()) return "the signature check: " + why;
  }
  // A plain file of the archive's own, never what a link in it points to.
  const std::string program = folder + "/zudizeriz";
  const int fd = open(program.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  struct stat info {};
  const bool made = fd >= 0 && fstat(fd, &info) == 0 && S_ISREG(info.st_mode) &&
                    fchmod(fd, 0755) == 0;
  if (fd >= 0) close(fd);
  if (!made) return "the program check (zudizeriz --version): the archive holds no zudizeriz";
  return "";
}

std::vector<UpdateStep> stepsFor(const std::string& folder, const std::string& link,
                                 const std::string& fileName) {
  CommandRunner& runner = commandRunner();
  const std::string in = folder + "/";
  const std::string root = runner.piRoot();
  const std::string targets[] = {root + "/usr/local/bin/zudizeriz",
                                 root + "/usr/local/bin/bandixconfig.xml", root + "/etc/rc.local"};
  // On a PC that only shows the commands, the Pi's files are taken as there.
  const bool dry = !runner.runsCommands();
  const auto present = [dry](const std::string& path) { return dry || exists(path); };

  std::vector<UpdateStep> steps;
  UpdateStep download;
  download.banners = {"===== Valid RPiUpdateLink and RPiUpdateFileName ===============" +
                          printableText(fileName),
                      "===== Download UpdateFile from website ========================"};
  download.argv = {"wget", "-P", folder, link};
  download.what = "the download";
  download.limitSeconds = kDownloadLimitSeconds;
  download.pauseAfter = true;
  steps.push_back(download);

  UpdateStep unpack;
  unpack.banners = {"===== Unzip files in /tmp directory ==========================="};
  unpack.argv = {"unzip", "-o", in + fileName, "-d", folder};
  unpack.what = "the unpacking";
  unpack.pauseAfter = true;
  steps.push_back(unpack);

  // The signature, then the new program on this machine: it must run and
  // say its version within a few seconds. A program for another kind of
  // Pi, or one whose libraries are missing, fails here.
  UpdateStep check;
  check.banners = {"===== Check signature and program ============================="};
  check.what = "the program check (zudizeriz --version)";
  check.limitSeconds = kProgramCheckSeconds;
  if (dry) {
    check.banners.push_back(
        "SIMULATED: " +
        (OvaRPi.updateUnsigned ? std::string("no signature check (UpdateUnsigned ON)")
                               : "check of SHA256SUMS.sig against " + OvaRPi.updateKey) +
        ", then " + in + "zudizeriz --version");
  } else {
    check.before = [folder] { return checkSignatureAndPrepare(folder); };
    check.argv = {in + "zudizeriz", "--version"};
    check.outputFile = folder + kVersionOutput;
    const std::string output = check.outputFile;
    check.after = [output] { return checkVersionLine(output); };
  }
  steps.push_back(check);

  // Each file is written whole beside its target, under a temporary name;
  // the old program and configuration are kept as ".previous" for the way
  // back.
  const auto command = [](std::vector<std::string> banners, Command argv, std::string what) {
    UpdateStep step;
    step.banners = std::move(banners);
    step.argv = asRoot(std::move(argv));
    step.what = std::move(what);
    return step;
  };
  std::vector<std::string> banner = {
      "===== Copy bandixrpi, bandixconfig.xml, rc.local files ========"};
  std::vector<std::string> synced;
  for (size_t i = 0; i < 2; ++i) {
    if (!present(targets[i])) continue;
    const std::string previous = targets[i] + ".previous";
    steps.push_back(command(banner, {"cp", "-p", targets[i], previous},
                            std::string("keeping the previous ") + kUpdateFiles[i]));
    banner.clear();
    synced.push_back(previous);
  }
  for (size_t i = 0; i < 3; ++i) {
    steps.push_back(command(banner, {"cp", in + kUpdateFiles[i], targets[i] + ".new"},
                            std::string("the copy of ") + kUpdateFiles[i]));
    banner.clear();
    synced.push_back(targets[i] + ".new");
  }

  // The new files keep the modes of the files they replace; the program
  // is executable in any case.
  steps.push_back(command({"===== Make bandixrpi executable ==============================="},
                          {"chmod", "+x", targets[0] + ".new"}, "making zudizeriz executable"));
  for (size_t i = 1; i < 3; ++i) {
    if (!present(targets[i])) continue;
    steps.push_back(command({}, {"chmod", "--reference=" + targets[i], targets[i] + ".new"},
                            std::string("giving the new ") + kUpdateFiles[i] + " its mode"));
  }

  // On the disk before any of them takes its target's name; each rename
  // replaces its target at once, so that a power cut leaves the old file or
  // the new one, whole. From the check to the last rename the commands
  // follow one another without a pause: the files are replaced within a
  // moment of each other.
  Command sync = {"sync"};
  sync.insert(sync.end(), synced.begin(), synced.end());
  steps.push_back(command({"===== Sync and move the new files into place =================="},
                          sync, "the sync of the new files"));
  for (size_t i = 0; i < 3; ++i) {
    steps.push_back(command({}, {"mv", "-f", targets[i] + ".new", targets[i]},
                            std::string("moving the new ") + kUpdateFiles[i] + " into place"));
    if (i == 1) steps.back().watched = Watched::kReplaced;
  }
  steps.back().pauseAfter = true;

  // The configuration check sees the new time of the file it watches and
  // restarts the Pi into the new version: only after all three renames.
  UpdateStep touch = command({"===== Touch zudizeRIz - Reboot ================================"},
                             {"touch", updateWatchedFile}, "the touch of the configuration file");
  touch.pauseAfter = true;
  touch.watched = Watched::kTouchedToRestart;
  steps.push_back(touch);
  return steps;
}

// The running command has ended (or was killed): a change it made to the
// watched file is the update's own and restarts nothing, unless it is the
// final touch of an update that went through.
void ownChangeOfWatchedFile(const UpdateStep& step, bool completed) {
  if (step.watched == Watched::kUntouched) return;
  if (step.watched == Watched::kTouchedToRestart && completed) return;
  told.ownChange = true;
  told.dateBefore = run.watchedDate;
}

void startStep(int64_t nowMs);

// The step at run.next went through.
void endStep(int64_t nowMs) {
  run.child = 0;
  const bool pause = run.steps[run.next].pauseAfter;
  ++run.next;
  if (run.next == run.steps.size()) {
    removeFolder();
    clearRequest();
  }
  if (pause) {
    run.untilMs = nowMs + kPauseMs;
    return;
  }
  startStep(nowMs);
}

void startStep(int64_t nowMs) {
  const UpdateStep& step = run.steps[run.next];
  for (const std::string& banner : step.banners) printLine(banner);
  if (step.before) {
    const std::string why = step.before();
    if (!why.empty()) {
      fail(why);
      return;
    }
  }
  if (step.argv.empty()) {
    endStep(nowMs);
    return;
  }
  if (step.watched != Watched::kUntouched) run.watchedDate = watchedFileDate();
  CommandRunner& runner = commandRunner();
  const int child = step.outputFile.empty() ? runner.start(step.argv)
                                            : runner.startWithOutput(step.argv, step.outputFile);
  if (child < 0) {
    fail(step.what + " could not be started");
    return;
  }
  run.child = child;
  run.untilMs = nowMs + step.limitSeconds * int64_t{1000};
}

void startUpdate() {
  OvaRaspberryPi& rpi = OvaRPi;
  // The link and the file name come from the network: each reaches its
  // program as one argument, and a link that looks like an option is refused.
  if (rpi.rpiUpdateLink == "n/a" || rpi.rpiUpdateFileName.empty() ||
      rpi.rpiUpdateLink.rfind('-', 0) == 0) {
    clearRequest();
    return;
  }
  // Any host of the LAN can send a link: without the owner's key nothing
  // can tell the owner's update from anyone else's.
  if (rpi.updateKey.empty() && !rpi.updateUnsigned) {
    printLine("\r\n\e[1;31m===================== Update refused: no UpdateKey. Put the owner's "
              "Ed25519 public key (PEM) beside bandixconfig.xml and name it there, as "
              "<UpdateKey>update-key.pem</UpdateKey>\e[0;m");
    clearRequest();
    return;
  }
  // Never while transmitting: the request waits for the PTT release.
  if (rpi.isTx) return;

  // A fresh directory that only this program can write to: nothing left in
  // /tmp by anyone else decides what is installed.
  const std::string root = commandRunner().piRoot();
  if (!root.empty()) mkdir((root + "/tmp").c_str(), 01777);
  std::string pattern = root + "/tmp/zudizeriz-update-XXXXXX";
  if (!mkdtemp(&pattern[0])) {
    printLine("===== Valid RPiUpdateLink and RPiUpdateFileName ===============" +
              printableText(rpi.rpiUpdateFileName));
    fail(std::string("no work directory in /tmp (") + strerror(errno) + ")");
    return;
  }
  run = UpdateRun{};
  run.running = true;
  run.folder = pattern;
  run.steps = stepsFor(run.folder, rpi.rpiUpdateLink, rpi.rpiUpdateFileName);
  startStep(getMonotonicTime("milliseconds"));
}

}  // namespace

UpdateActivity takeUpdateActivity() {
  UpdateActivity activity = told;
  activity.running = run.running;
  told = UpdateActivity{};
  return activity;
}

void updateZudizeRIz() {
  if (!run.running) {
    startUpdate();
    return;
  }
  CommandRunner& runner = commandRunner();
  const int64_t nowMs = getMonotonicTime("milliseconds");
  if (run.child == 0) {
    if (nowMs < run.untilMs) return;
    if (run.next == run.steps.size()) {
      run = UpdateRun{};  // the last pause has passed
      return;
    }
    startStep(nowMs);
    return;
  }

  const UpdateStep& step = run.steps[run.next];
  const int status = runner.check(run.child);
  if (status == kCommandRunning) {
    if (nowMs < run.untilMs) return;
    runner.kill(run.child);
    ownChangeOfWatchedFile(step, false);
    fail(step.what + " did not end within " + std::to_string(step.limitSeconds) + " s");
    return;
  }
  if (status != 0) {
    ownChangeOfWatchedFile(step, false);
    fail(step.what + " failed (" +
         (status < 0 ? std::string("ended by a signal")
                     : "exit status " + std::to_string(status)) +
         ")");
    return;
  }
  ownChangeOfWatchedFile(step, true);
  if (step.after) {
    const std::string why = step.after();
    if (!why.empty()) {
      fail(why);
      return;
    }
  }
  endStep(nowMs);
}

bool selfUpdateRunning() { return run.running; }

void requestSelfUpdate(const std::string& link, const std::string& fileName) {
  OvaRaspberryPi& rpi = OvaRPi;
  if (run.running) {
    // The running update goes on with its own link; this one is not kept.
    if (link != "n/a") {
      printLine("===== RPiUpdateLink ignored: an update is running =============" +
                printableText(fileName));
    }
    return;
  }
  rpi.rpiUpdateLink = link;
  rpi.rpiUpdateFileName = fileName;
}

void stopSelfUpdate() {
  if (run.child != 0) {
    commandRunner().kill(run.child);
    ownChangeOfWatchedFile(run.steps[run.next], false);
  }
  removeFolder();
  run = UpdateRun{};
  clearRequest();
}
