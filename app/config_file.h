// The configuration file "bandixconfig.xml" beside the executable, and the
// restart of the Pi when it changes.
#ifndef ZUDIZERIZ_APP_CONFIG_FILE_H
#define ZUDIZERIZ_APP_CONFIG_FILE_H

#include <cstdint>
#include <string>

extern std::string configFileName;  // full path of the file
extern double configCheckDate;      // its modification time as last seen
// The next check runs once the monotonic clock (getMonotonicTime, seconds) is
// later than this.
extern int64_t configCheckTime;
extern int32_t configCheckInterval;  // seconds

// Reads the station name, port and verbosity into OvaRPi. False only when
// the file cannot be opened.
bool readConfigFile(const std::string& path);

// The elements that choose the Pi's GPIO board, as written ("" when missing):
// GpioBoard ("bcm2835", "kernel") and GpioChip (a chip's name, path or label);
// and InputDebounceMs, the kernel board's debounce period of the inputs.
struct GpioSettings {
  std::string board;
  std::string chip;
  // 0 to 50 ms; 0 (none) when missing or not understood (which the full
  // reading of the file reports).
  int inputDebounceMs = 0;
};

// Reads GpioSettings ahead of the rest of the file, since the board is
// chosen before the GPIO start. Silent: a missing or unreadable file gives
// empty settings here and is reported where the file is read in full.
GpioSettings readGpioSettings(const std::string& path);

// Once due, compares the file's modification time with the one last seen and
// reboots the Pi on a change (the station then waits for the system to stop
// it). A reboot that fails is reported and the station goes on serving.
// Postponed while the station transmits or an update runs.
void checkForConfigFileChange();

// The watched file's modification time as getFileModDate gives it, read
// without a notice.
double configFileDate();

// A command of the station's own that may have written the watched file has
// ended (the update's copy of it, or a touch that did not go through): the
// file's time now counts as seen, so that the change restarts nothing.
// `dateBefore` is configFileDate() from before the command; when the file had
// changed already then, that change is someone else's, and it still restarts
// the Pi.
void acceptOwnConfigChange(double dateBefore);

// Modification time in whole epoch seconds, or 0.0 (with a notice) when the
// file cannot be read.
double getFileModDate(const std::string& path);

#endif
