// The configuration file "bandixconfig.xml" beside the executable, and the
// restart of the Pi when it changes.
#ifndef ZUDIZERIZ_APP_CONFIG_FILE_H
#define ZUDIZERIZ_APP_CONFIG_FILE_H

#include <cstdint>
#include <string>

#include "update/self_update.h"
#include "station/station.h"

extern std::string configFileName;  // full path of the file
extern double configCheckDate;      // its modification time as last seen
// The next check runs once the monotonic clock (getMonotonicTime, seconds) is
// later than this.
extern int64_t configCheckTime;
extern int32_t configCheckInterval;  // seconds

// Reads the station name, port and verbosity into OvaRPi, and the optional
// settings (the hot-switch guard, the status page's port, the update key
// and whether unsigned updates install). False only when the file cannot be
// opened.
bool readConfigFile(const std::string& path);

// The band names of a BandNames text, "CODE=NAME" entries apart by ";"
// ("1=160 m;2=80 m"), into `names`: only the codes listed have a name. An
// entry that is not understood gets one red line and is left out. Without a
// text (nullptr: no element), the common band-data table.
void readBandNames(const char* text, std::string (&names)[kBcdCodeCount]);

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
// Postponed while the station transmits or an update runs. A change that
// the update made itself, and that is not meant to restart the Pi, counts
// as seen.
void checkForConfigFileChange(const UpdateActivity& update);

// Modification time in whole epoch seconds, or 0.0 (with a notice) when the
// file cannot be read.
double getFileModDate(const std::string& path);

#endif
