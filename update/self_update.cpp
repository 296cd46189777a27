#include "update/self_update.h"

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

#include "app/clock.h"
#include "app/config_file.h"
#include "app/output.h"
#include "station/station.h"
#include "update/command_runner.h"

namespace {

constexpr int64_t kPauseMs = 1000;         // after each group of commands
constexpr int kDownloadLimitSeconds = 120;
constexpr int kCommandLimitSeconds = 30;

// What a step does to the configuration file that the configuration check
// watches. The copy of "bandixconfig.xml" replaces it when the program runs
// from the folder it installs into; only the final touch is meant to restart
// the Pi into the new version.
enum class Watched { kUntouched, kCopiedOver, kTouchedToRestart };

struct UpdateStep {
  std::vector<std::string> banners;  // printed as the command starts
  Command argv;
  const char* what;                  // names the step in the failure line
  int limitSeconds;
  bool pauseAfter;
  Watched watched;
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

std::vector<UpdateStep> stepsFor(const std::string& folder, const std::string& link,
                                 const std::string& fileName) {
  const std::string in = folder + "/";
  return {
      {{"===== Valid RPiUpdateLink and RPiUpdateFileName ===============" +
            printableText(fileName),
        "===== Download UpdateFile from website ========================"},
       {"wget", "-P", folder, link}, "the download", kDownloadLimitSeconds, true,
       Watched::kUntouched},
      {{"===== Unzip files in /tmp directory ==========================="},
       {"unzip", "-o", in + fileName, "-d", folder}, "the unpacking", kCommandLimitSeconds, true,
       Watched::kUntouched},
      {{"===== Copy bandixrpi, bandixconfig.xml, rc.local files ========"},
       // The running program's file cannot be written over ("Text file
       // busy"): the copy takes its name for a new file instead.
       {"sudo", "cp", "--remove-destination", in + "zudizeriz", "/usr/local/bin/zudizeriz"},
       "the copy of zudizeriz", kCommandLimitSeconds, false, Watched::kUntouched},
      {{},
       {"sudo", "cp", in + "bandixconfig.xml", "/usr/local/bin/bandixconfig.xml"},
       "the copy of bandixconfig.xml", kCommandLimitSeconds, false, Watched::kCopiedOver},
      {{}, {"sudo", "cp", in + "rc.local", "/etc/rc.local"}, "the copy of rc.local",
       kCommandLimitSeconds, true, Watched::kUntouched},
      {{"===== Make bandixrpi executable ==============================="},
       {"sudo", "chmod", "+x", "/usr/local/bin/zudizeriz"}, "making zudizeriz executable",
       kCommandLimitSeconds, true, Watched::kUntouched},
      // The configuration check sees the new time of the file it watches
      // and restarts the Pi into the new version.
      {{"===== Touch zudizeRIz - Reboot ================================"},
       {"sudo", "touch", configFileName}, "the touch of the configuration file",
       kCommandLimitSeconds, true, Watched::kTouchedToRestart},
  };
}

// The running command has ended (or was killed): a change it made to the
// watched file is the update's own and restarts nothing, unless it is the
// final touch of an update that went through.
void ownChangeOfWatchedFile(const UpdateStep& step, bool completed) {
  if (step.watched == Watched::kUntouched) return;
  if (step.watched == Watched::kTouchedToRestart && completed) return;
  acceptOwnConfigChange(run.watchedDate);
}

void startStep(int64_t nowMs) {
  const UpdateStep& step = run.steps[run.next];
  for (const std::string& banner : step.banners) printLine(banner);
  if (step.watched != Watched::kUntouched) run.watchedDate = configFileDate();
  const int child = commandRunner().start(step.argv);
  if (child < 0) {
    fail(std::string(step.what) + " could not be started");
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
  // Never while transmitting: the request waits for the PTT release.
  if (rpi.isTx) return;

  // A fresh directory that only this program can write to: nothing left in
  // /tmp by anyone else decides what is installed.
  char folder[] = "/tmp/zudizeriz-update-XXXXXX";
  if (!mkdtemp(folder)) {
    printLine("===== Valid RPiUpdateLink and RPiUpdateFileName ===============" +
              printableText(rpi.rpiUpdateFileName));
    fail(std::string("no work directory in /tmp (") + strerror(errno) + ")");
    return;
  }
  run = UpdateRun{};
  run.running = true;
  run.folder = folder;
  run.steps = stepsFor(run.folder, rpi.rpiUpdateLink, rpi.rpiUpdateFileName);
  startStep(getMonotonicTime("milliseconds"));
}

}  // namespace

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
    fail(std::string(step.what) + " did not end within " + std::to_string(step.limitSeconds) +
         " s");
    return;
  }
  if (status != 0) {
    ownChangeOfWatchedFile(step, false);
    fail(std::string(step.what) + " failed (" +
         (status < 0 ? std::string("ended by a signal")
                     : "exit status " + std::to_string(status)) +
         ")");
    return;
  }
  ownChangeOfWatchedFile(step, true);
  run.child = 0;
  const bool pause = step.pauseAfter;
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
