#include "app/config_file.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <algorithm>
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
int64_t configCheckTime = getMonotonicTime("seconds") - 1;
int32_t configCheckInterval = 5;

namespace {

constexpr int kDefaultPort = 13066;
constexpr int kDefaultStatusPort = 8080;
constexpr int kMaxInputDebounceMs = 50;

// Text of an element, "" when it has none.
std::string textOf(const tinyxml2::XMLElement* element) {
  const char* text = element->GetText();
  return text ? text : "";
}

// InputDebounceMs as written: a whole number of milliseconds from 0 to 50,
// blanks around it allowed; -1 for any other text.
int inputDebounceMsOf(const std::string& text) {
  const size_t first = text.find_first_not_of(" \t\r\n");
  const size_t last = text.find_last_not_of(" \t\r\n");
  if (first == std::string::npos || last - first >= 3) return -1;
  int ms = 0;
  for (size_t i = first; i <= last; ++i) {
    if (!isdigit(static_cast<unsigned char>(text[i]))) return -1;
    ms = ms * 10 + (text[i] - '0');
  }
  return ms <= kMaxInputDebounceMs ? ms : -1;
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
  // and then it is off without a word. A value that is neither on nor off
  // (a "true" or "yes" meant as on, say) leaves it off too, but a safety
  // setting that is not what its owner meant must not pass unseen.
  const tinyxml2::XMLElement* guard = root ? root->FirstChildElement("HotSwitchGuard") : nullptr;
  const std::string guardText = guard ? textOf(guard) : "";
  rpi.hotSwitchGuard = guardText == "ON" || guardText == "on";
  if (guard && !rpi.hotSwitchGuard && guardText != "OFF" && guardText != "off") {
    printLine("\e[1;31mHotSwitchGuard value \"" + printableText(guardText) +
              "\" not understood (ON, on, OFF or off): the guard is off\e[0;m");
  }

  // Optional too, and silent when missing: the status page on its default
  // port. "0" turns it off; a text that is no port number keeps the default.
  const tinyxml2::XMLElement* status = root ? root->FirstChildElement("StatusPort") : nullptr;
  const std::string statusText = status ? textOf(status) : "";
  const size_t digit = statusText.find_first_not_of(" \t\r\n");
  const bool numeric =
      digit != std::string::npos && isdigit(static_cast<unsigned char>(statusText[digit]));
  const long statusPort = numeric ? strtol(statusText.c_str(), nullptr, 10) : kDefaultStatusPort;
  rpi.statusPort = statusPort <= 65535 ? static_cast<int32_t>(statusPort) : kDefaultStatusPort;

  // Optional and silent when missing (no debounce); the board took it in
  // already (readGpioSettings), a value it could not take is reported here.
  const tinyxml2::XMLElement* debounce = root ? root->FirstChildElement("InputDebounceMs") : nullptr;
  if (debounce && inputDebounceMsOf(textOf(debounce)) < 0) {
    printLine("\e[1;31mInputDebounceMs value \"" + printableText(textOf(debounce)) +
              "\" not understood (whole milliseconds, 0 to 50): the inputs are not "
              "debounced\e[0;m");
  }
  return true;
}

GpioSettings readGpioSettings(const std::string& path) {
  GpioSettings settings;
  tinyxml2::XMLDocument doc(true, tinyxml2::PRESERVE_WHITESPACE);
  if (doc.LoadFile(path.c_str()) != tinyxml2::XML_SUCCESS) return settings;
  const tinyxml2::XMLElement* root = doc.FirstChildElement("Bandixconfig");
  if (!root) return settings;
  if (const tinyxml2::XMLElement* board = root->FirstChildElement("GpioBoard")) {
    settings.board = textOf(board);
  }
  if (const tinyxml2::XMLElement* chip = root->FirstChildElement("GpioChip")) {
    settings.chip = textOf(chip);
  }
  if (const tinyxml2::XMLElement* debounce = root->FirstChildElement("InputDebounceMs")) {
    settings.inputDebounceMs = std::max(0, inputDebounceMsOf(textOf(debounce)));
  }
  return settings;
}

void checkForConfigFileChange() {
  OvaRaspberryPi& rpi = OvaRPi;
  // Never restart in the middle of a transmission, nor of an update that is
  // still replacing files; the check stays due.
  if (rpi.isTx || rpi.rebooting || selfUpdateRunning()) return;
  if (!(configCheckTime < getMonotonicTime("seconds"))) return;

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
  configCheckTime = getMonotonicTime("seconds") + configCheckInterval;
}

namespace {

// Whole epoch seconds, or 0.0 when the file cannot be read.
double modificationTime(const std::string& path, bool* found) {
  struct stat info {};
  *found = stat(path.c_str(), &info) == 0;
  return *found ? static_cast<double>(info.st_mtime) : 0.0;
}

}  // namespace

double getFileModDate(const std::string& path) {
  bool found = false;
  const double date = modificationTime(path, &found);
  if (!found) printText("No file modification date...  File missing?");
  return date;
}

double configFileDate() {
  bool found = false;
  return modificationTime(configFileName, &found);
}

void acceptOwnConfigChange(double dateBefore) {
  if (dateBefore == configCheckDate) configCheckDate = configFileDate();
}
