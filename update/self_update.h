// Installing a new version from the download link that a console sent. The
// commands run one at a time as child processes while the main loop goes on
// serving the consoles and driving the relays.
#ifndef ZUDIZERIZ_UPDATE_SELF_UPDATE_H
#define ZUDIZERIZ_UPDATE_SELF_UPDATE_H

#include <string>

// One step of the update, called once per pass while a link is pending or an
// update runs: starts the update (not while the station transmits), or
// checks the running command and starts the next one when it has ended and
// its pause has passed. A command that fails, cannot start or outlives its
// time limit stops the update with a red line, and the station stays on the
// air: only the final touch of a complete update restarts the Pi, through the
// configuration check. Never waits.
void updateZudizeRIz();

// A link from an accepted console packet ("n/a" for one that was refused)
// becomes the pending request. While an update runs it is not taken: a line
// says that the link was ignored (a refused one passes without a word).
void requestSelfUpdate(const std::string& link, const std::string& fileName);

// True from the start of an update until its last pause has passed.
bool selfUpdateRunning();

// Ends an update in progress at once: its running command killed, its work
// directory removed, the request cleared.
void stopSelfUpdate();

#endif
