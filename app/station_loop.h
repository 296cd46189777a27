// Start-up and the main loop: one thread, one endless loop of passes.
#ifndef ZUDIZERIZ_APP_STATION_LOOP_H
#define ZUDIZERIZ_APP_STATION_LOOP_H

#include <string>

extern const std::string RPiVersion;
extern const std::string RPiVersionDate;
extern bool isProgramLaunch;

// Directory of the running executable with a trailing "/", or "".
std::string getExePath();

// The configuration file "bandixconfig.xml" beside the executable; under a
// folder that stands for the Pi's root (the command runner's), the one in
// its usr/local/bin. The command runner must be installed.
std::string configFilePath();

// What "--version" prints for `program`: its name, the version and its date.
std::string versionLine(const std::string& program);

void splashScreen();

// The start-up of the first pass. 0 when the station is on the air,
// otherwise the exit status (the reason already printed).
int startUp();

// One pass: (A) report an input change, or else (B) receive one datagram;
// (C) answer an accepted console packet; (D) housekeeping.
void runPass();

// The same pass, with `datagram` from `senderAddress` staged in step B in
// place of a read from the socket (when step B is reached).
void runPassWithDatagram(const std::string& datagram, const std::string& senderAddress);

// Start-up, then passes for ever, each followed by what systemd is to hear
// (notify/). Returns only the exit status of a failed start-up; a stop
// signal ends the process with every relay off. The board and the command
// runner must be installed.
int runStation();

#endif
