#include "app/config_file.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <algorithm>
#include <fstream>

#include <tinyxml2.h>

#include "app/clock.h"
#include "app/output.h"
#include "app/stop_signals.h"
#include "gpio/pin_map.h"
#include "net/udp_endpoint.h"
#include "station/station.h"
#include "update/command_runner.h"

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

// A red line about the configuration.
void configError(const std::string& text) { printLine("\e[1;31m" + text + "\e[0;m"); }

// `text` without the blanks around it.
std::string trimmed(const std::string& text) {
  const size_t first = text.find_first_not_of(" \t\r\n");
  if (first == std::string::npos) return "";
  return text.substr(first, text.find_last_not_of(" \t\r\n") - first + 1);
}

// The value of a text of decimal digits only, or -1 (also past 9 digits).
long digitsValue(const std::string& text) {
  if (text.empty() || text.size() > 9 || text.find_first_not_of("0123456789") != std::string::npos) {
    return -1;
  }
  return strtol(text.c_str(), nullptr, 10);
}

// Why BCM `pin` cannot take an output of its own, "" when it is free.
std::string pinTakenBy(long pin) {
  if (pin < 2 || pin > 27) return "is not free (BCM 2 to 27 on the header, 0 and 1 are kept)";
  for (int n = 1; n < OvaRaspberryPi::kOutputCount; ++n) {
    if (kOutputBcmPins[n] == pin) return "is taken by relay " + std::to_string(n);
  }
  if (kInputBcmPins[0] == pin) return "is taken by the PTT input";
  for (int i = 1; i < OvaRaspberryPi::kInputCount; ++i) {
    if (kInputBcmPins[i] == pin) return "is taken by a BCD input";
  }
  return "";
}

// One guard output: its pin element and its level element. An output whose
// pin is not free, or whose level is neither HIGH nor LOW, stays off with a
// red line: guessing could key a radio or leave it uninhibited.
GuardOutput readGuardOutput(const tinyxml2::XMLElement* root, const char* pinElement,
                            const char* levelElement, const char* what) {
  GuardOutput guard;
  const tinyxml2::XMLElement* pin = root ? root->FirstChildElement(pinElement) : nullptr;
  const std::string pinText = pin ? trimmed(textOf(pin)) : "";
  if (pinText.empty()) return guard;  // missing or empty: the output is off
  const std::string off = ": the " + std::string(what) + " output stays off";
  const long number = digitsValue(pinText);
  if (number < 0) {
    configError(std::string(pinElement) + " \"" + printableText(pinText) +
                "\" is not a BCM pin number" + off);
    return guard;
  }
  const std::string taken = pinTakenBy(number);
  if (!taken.empty()) {
    configError(std::string(pinElement) + " " + std::to_string(number) + " " + taken + off);
    return guard;
  }
  const tinyxml2::XMLElement* level = root->FirstChildElement(levelElement);
  const std::string levelText = level ? trimmed(textOf(level)) : "HIGH";
  if (levelText != "HIGH" && levelText != "high" && levelText != "LOW" && levelText != "low") {
    configError(std::string(levelElement) + " \"" + printableText(levelText) +
                "\" is neither HIGH nor LOW" + off);
    return guard;
  }
  guard.bcmPin = static_cast<int32_t>(number);
  guard.activeHigh = levelText == "HIGH" || levelText == "high";
  return guard;
}

// A time in milliseconds, 0 to 1000; out of range it is clamped, and a text
// that is no number keeps the default, each with a red line.
int32_t readMilliseconds(const tinyxml2::XMLElement* root, const char* element,
                         int32_t fallback) {
  const tinyxml2::XMLElement* found = root ? root->FirstChildElement(element) : nullptr;
  if (!found) return fallback;
  const std::string text = trimmed(textOf(found));
  constexpr long kLongest = 1000;
  const bool negative = !text.empty() && text[0] == '-';
  std::string digits = negative ? text.substr(1) : text;
  if (digits.empty() || digits.find_first_not_of("0123456789") != std::string::npos) {
    configError(std::string(element) + " \"" + printableText(text) +
                "\" is not a number of milliseconds: " + std::to_string(fallback) + " is used");
    return fallback;
  }
  digits.erase(0, std::min(digits.find_first_not_of('0'), digits.size() - 1));
  const long value = digits.size() > 5 ? kLongest + 1 : strtol(digits.c_str(), nullptr, 10);
  if (negative && value != 0) {
    configError(std::string(element) + " " + text + " is out of range (0 to 1000): 0 is used");
    return 0;
  }
  if (value > kLongest) {
    configError(std::string(element) + " " + text + " is out of range (0 to 1000): 1000 is used");
    return kLongest;
  }
  return static_cast<int32_t>(value);
}

// The TX inhibit and the PTT sequencer: all optional, and off without their pins.
void readGuardSettings(const tinyxml2::XMLElement* root) {
  OvaRaspberryPi& rpi = OvaRPi;
  rpi.txInhibit = readGuardOutput(root, "TxInhibitPin", "TxInhibitActive", "TX-inhibit");
  rpi.pttOut = readGuardOutput(root, "PttOutPin", "PttOutActive", "PTT");
  if (rpi.txInhibit.isConfigured() && rpi.txInhibit.bcmPin == rpi.pttOut.bcmPin) {
    // Wired to one of the two, either output would do harm on it.
    configError("TxInhibitPin and PttOutPin both name BCM " +
                std::to_string(rpi.pttOut.bcmPin) + ": both outputs stay off");
    rpi.txInhibit = GuardOutput();
    rpi.pttOut = GuardOutput();
  }
  rpi.relaySettleMs = readMilliseconds(root, "RelaySettleMs", 25);
  rpi.sequencerLeadMs = readMilliseconds(root, "SequencerLeadMs", 25);
  rpi.sequencerTailMs = readMilliseconds(root, "SequencerTailMs", 25);
}

// InputDebounceMs as written: a whole number of milliseconds from 0 to 50,
// blanks around it allowed; -1 for any other text.
int inputDebounceMsOf(const std::string& text) {
  const long ms = digitsValue(trimmed(text));
  return ms <= kMaxInputDebounceMs ? static_cast<int>(ms) : -1;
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

  readGuardSettings(root);
  // The owner's public key for updates, a relative path taken beside this
  // file; without one, update links are refused. Unsigned installs are the
  // owner's explicit choice, and the station says so at every start.
  const tinyxml2::XMLElement* key = root ? root->FirstChildElement("UpdateKey") : nullptr;
  const std::string keyText = key ? trimmed(textOf(key)) : "";
  const size_t slash = path.rfind('/');
  rpi.updateKey = keyText.empty() || keyText[0] == '/' || slash == std::string::npos
                      ? keyText
                      : path.substr(0, slash + 1) + keyText;
  const tinyxml2::XMLElement* open = root ? root->FirstChildElement("UpdateUnsigned") : nullptr;
  const std::string openText = open ? textOf(open) : "";
  rpi.updateUnsigned = openText == "ON" || openText == "on";
  if (rpi.updateUnsigned) {
    printLine("\e[1;31mUpdateUnsigned is ON: any host of the LAN can have a program of its own "
              "installed here and run as root at the next start\e[0;m");
  } else if (open && openText != "OFF" && openText != "off") {
    printLine("\e[1;31mUpdateUnsigned value \"" + printableText(openText) +
              "\" not understood (ON, on, OFF or off): only signed updates install\e[0;m");
  }
  // Optional texts of the owner for the status page: the band names, which
  // replace the common table whole, and the relays' labels.
  const tinyxml2::XMLElement* bands = root ? root->FirstChildElement("BandNames") : nullptr;
  const std::string bandsText = bands ? textOf(bands) : "";
  readBandNames(bands ? bandsText.c_str() : nullptr, rpi.bandNames);
  for (int n = 1; n < OvaRaspberryPi::kOutputCount; ++n) {
    const std::string element = "RelayLabel" + std::to_string(n);
    const tinyxml2::XMLElement* label = root ? root->FirstChildElement(element.c_str()) : nullptr;
    rpi.relayLabels[n] = label ? trimmed(textOf(label)) : "";
  }

  // Optional and silent when missing (no debounce); the board took it in
  // already (readGpioSettings), a value it could not take is reported here.
  const tinyxml2::XMLElement* debounce = root ? root->FirstChildElement("InputDebounceMs") : nullptr;
  if (debounce && inputDebounceMsOf(textOf(debounce)) < 0) {
    configError("InputDebounceMs value \"" + printableText(textOf(debounce)) +
                "\" not understood (whole milliseconds, 0 to 50): the inputs are not debounced");
  }
  return true;
}

void readBandNames(const char* text, std::string (&names)[kBcdCodeCount]) {
  for (uint32_t code = 0; code < kBcdCodeCount; ++code) {
    names[code] = text ? "" : kBandDataNames[code];
  }
  if (!text) return;
  const std::string list = text;
  size_t start = 0;
  while (start <= list.size()) {
    size_t end = list.find(';', start);
    if (end == std::string::npos) end = list.size();
    const std::string entry = trimmed(list.substr(start, end - start));
    start = end + 1;
    if (entry.empty()) continue;
    const size_t equals = entry.find('=');
    const std::string code = equals == std::string::npos ? "" : trimmed(entry.substr(0, equals));
    const bool isCode = !code.empty() && code.size() <= 2 &&
                        code.find_first_not_of("0123456789") == std::string::npos &&
                        std::stoul(code) < kBcdCodeCount;
    if (!isCode) {
      printLine("\e[1;31mBandNames entry \"" + printableText(entry) +
                "\" not understood (CODE=NAME, CODE 0 to 15): left out\e[0;m");
      continue;
    }
    names[std::stoul(code)] = trimmed(entry.substr(equals + 1));
  }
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

namespace {

// Whole epoch seconds, or 0.0 when the file cannot be read.
double modificationTime(const std::string& path, bool* found) {
  struct stat info {};
  *found = stat(path.c_str(), &info) == 0;
  return *found ? static_cast<double>(info.st_mtime) : 0.0;
}

}  // namespace

void checkForConfigFileChange(const UpdateActivity& update) {
  OvaRaspberryPi& rpi = OvaRPi;
  if (update.ownChange && update.dateBefore == configCheckDate) {
    bool found = false;
    configCheckDate = modificationTime(configFileName, &found);
  }
  // Never restart in the middle of a transmission, nor of an update that is
  // still replacing files; the check stays due.
  if (rpi.isTx || rpi.rebooting || update.running) return;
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

double getFileModDate(const std::string& path) {
  bool found = false;
  const double date = modificationTime(path, &found);
  if (!found) printText("No file modification date...  File missing?");
  return date;
}

