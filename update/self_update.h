// Installing a new version from the download link that a console sent. The
// commands run one at a time as child processes while the main loop goes on
// serving the consoles and driving the relays. An archive installs only when
// it is signed by the owner's key (unless the owner chose unsigned installs)
// and its program runs on this machine; each file then replaces its target
// in one rename, so that an interruption leaves the old file or the new one,
// whole.
#ifndef ZUDIZERIZ_UPDATE_SELF_UPDATE_H
#define ZUDIZERIZ_UPDATE_SELF_UPDATE_H

#include <string>

// The configuration file that the configuration check watches: the update's
// final touch restarts the Pi through it. Set at start-up.
extern std::string updateWatchedFile;

// What the configuration check needs to know about the update; the loop
// takes it from the update and hands it to the check.
struct UpdateActivity {
  // Restarts wait until the update is through.
  bool running = false;
  // A command of the update's own that may have written the watched file
  // has ended, and its change is not meant to restart the Pi (the new
  // configuration moved into place by an update that did not go through,
  // or a final touch that failed): `dateBefore` is the watched file's time
  // from before that command. When the file had changed already then, that
  // change is someone else's, and it still restarts the Pi.
  bool ownChange = false;
  double dateBefore = 0.0;
};

// The update's activity; an own change is told once.
UpdateActivity takeUpdateActivity();

// One step of the update, called once per pass while a link is pending or an
// update runs: starts the update (not while the station transmits), or
// checks the running command and starts the next one when it has ended and
// its pause has passed. A command that fails, cannot start or outlives its
// time limit, and a check that fails, stop the update with a red line, and
// the station stays on the air: only the final touch of a complete update
// restarts the Pi, through the configuration check. Never waits.
void updateZudizeRIz();

// A link from an accepted console packet ("n/a" for one that was refused)
// becomes the pending request. While an update runs it is not taken: a line
// says that the link was ignored (a refused one passes without a word).
void requestSelfUpdate(const std::string& link, const std::string& fileName);

// True from the start of an update until its last pause has passed.
bool selfUpdateRunning();

// Ends an update in progress at once: its running command ended with every
// process it started, its work directory removed, the request cleared.
void stopSelfUpdate();

#endif
