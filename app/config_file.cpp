#include "app/config_file.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>

#include <tinyxml2.h>

#include "app/clock.h"
#include "app/output.h"
#include "app/stop_signals.h"
#include "net/udp_endpoint.h"
#include "station/station.h"
#include "update/command_runner.h"
#include "update/self_update.h"

std::string configFileName;
double configCheckDate = 0.0;
int64_t configCheckTime = getEpochTime("seconds") - 1;
int32_t configCheckInterval = 5;

namespace {

constexpr int kDefaultPort = 13066;

// Text of an element, "" when it has none.
std::string textOf(const tinyxml2::XMLElement* element) {
  const char* text = element->GetText();
  return text ? text : "";
}

}  // namespace

bool readConfigFile(const std::string& path) {
  OvaRaspberryPi& rpi = OvaRPi;
  {
    std::ifstream file(path);
    if (!file.is_open()) {
      printLine("CONFIG FILE MISSING: Configuration file " + path + " not found. Program halted");
      return false;
    }
  }

  tinyxml2::XMLDocument doc(true, tinyxml2::PRESERVE_WHITESPACE);
  doc.LoadFile(path.c_str());
  const tinyxml2::XMLElement* root = doc.FirstChildElement("Bandixconfig");
  // An empty, truncated or malformed file has no root: every element then
  // counts as missing, so the station still comes up on its defaults.
  if (!root) printLine("XML_ERROR_FILE_READ_ERROR===================");

  const tinyxml2::XMLElement* name = root ? root->FirstChildElement("StationName") : nullptr;
  rpi.stationName = name ? textOf(name) : "";

  const tinyxml2::XMLElement* port = root ? root->FirstChildElement("RPiPort") : nullptr;
  if (port) {
    // Read as atoi reads (leading blanks, a sign, digits), but a number
    // beyond the range of an int is no port: atoi would wrap it on a 64-bit
    // Pi (4294981362 to 14066) and not on a 32-bit one.
    errno = 0;
    const long long value = port->GetText() ? strtoll(port->GetText(), nullptr, 10) : 0;
    const bool inRange = port->GetText() && errno == 0 && value >= 1024 && value <= 65535;
    rpi.rpiPort = inRange ? static_cast<int32_t>(value) : kDefaultPort;
  } else {
    printLine("XML_ERROR_PARSING_RPiPort =================");
    printLine("    using default port number 13066");
    rpi.rpiPort = kDefaultPort;
  }

  const tinyxml2::XMLElement* verbose = root ? root->FirstChildElement("Bandixverbose") : nullptr;
  if (verbose) {
    const std::string text = textOf(verbose);
    rpi.bandixVerbose = text == "ON" || text == "on";
  } else {
    printLine("XML_ERROR_PARSING_BandixVerbose =================");
    rpi.bandixVerbose = false;
  }

  // Optional: files written before the guard existed have no such element,
  // and then it is off without a word.
  const tinyxml2::XMLElement* guard = root ? root->FirstChildElement("HotSwitchGuard") : nullptr;
  const std::string guardText = guard ? textOf(guard) : "";
  rpi.hotSwitchGuard = guardText == "ON" || guardText == "on";
  return true;
}

void checkForConfigFileChange() {
  OvaRaspberryPi& rpi = OvaRPi;
  // Never restart in the middle of a transmission, nor of an update that is
  // still replacing files; the check stays due.
  if (rpi.isTx || rpi.rebooting || selfUpdateRunning()) return;
  if (!(configCheckTime < getEpochTime("seconds"))) return;

  if (getFileModDate(configFileName) != configCheckDate) {
    configCheckDate = getFileModDate(configFileName);
    printLine("Configuration updated. Restarting Zudizeriz...");
    close(rpi.udpSocket);
    // Receives and sends fail from here on, also should the number be reused.
    rpi.udpSocket = -1;
    // A stop signal that arrives during the restart stays pending (across a
    // restart in place too) instead of going unnoticed.
    blockStopSignals();
    const int status = stopSignalReceived() ? 0 : commandRunner().reboot();
    unblockStopSignals();
    if (status == 0) {
      rpi.rebooting = true;
      return;
    }
    printLine("\r\n\e[1;31m===================== Reboot failed (" +
              (status < 0 ? std::string("sudo reboot could not be run")
                          : "sudo reboot: exit status " + std::to_string(status)) +
              "). Zudizeriz stays on the air\e[0;m");
    rpi.udpSocket = openServerUdpPort("UDP Port");
  }
  configCheckTime = getEpochTime("seconds") + configCheckInterval;
}

double getFileModDate(const std::string& path) {
  struct stat info {};
  if (stat(path.c_str(), &info) != 0) {
    printText("No file modification date...  File missing?");
    return 0.0;
  }
  return static_cast<double>(info.st_mtime);
}
