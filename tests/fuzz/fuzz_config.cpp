// fuzz_config: any content of the configuration file. Each value the reader
// gives must be what the file's own element holds: the station name, the
// port (or 13066), the verbosity flag and the hot-switch guard; the GPIO
// settings, read ahead of the rest, are texts of the file.
#include <cerrno>
#include <cstdlib>

#include <tinyxml2.h>

#include "app/config_file.h"
#include "fuzz/fuzz_support.h"
#include "fuzz/fuzz_targets.h"
#include "station/station.h"

namespace {

constexpr int32_t kDefaultPort = 13066;

// What a file means, read element by element: the first element of each
// name under the root, its text exactly as written. The file is loaded as
// the station loads it, whatever the load reports: after a complete root,
// text that does not parse leaves the root's elements standing.
struct Expected {
  explicit Expected(const std::string& path) {
    tinyxml2::XMLDocument doc(true, tinyxml2::PRESERVE_WHITESPACE);
    doc.LoadFile(path.c_str());
    const tinyxml2::XMLElement* root = doc.FirstChildElement("Bandixconfig");
    if (!root) return;
    stationName = textOf(root, "StationName");
    const std::string port = textOf(root, "RPiPort");
    if (!port.empty()) {
      // Leading blanks and a sign, then digits; a number beyond the range of
      // an int is no port either, on any word size.
      errno = 0;
      const long long value = strtoll(port.c_str(), nullptr, 10);
      if (errno == 0 && value >= 1024 && value <= 65535) rpiPort = static_cast<int32_t>(value);
    }
    verbose = isOn(textOf(root, "Bandixverbose"));
    hotSwitchGuard = isOn(textOf(root, "HotSwitchGuard"));
  }

  static std::string textOf(const tinyxml2::XMLElement* root, const char* name) {
    const tinyxml2::XMLElement* element = root->FirstChildElement(name);
    return element && element->GetText() ? element->GetText() : "";
  }
  static bool isOn(const std::string& text) { return text == "ON" || text == "on"; }

  std::string stationName;
  int32_t rpiPort = kDefaultPort;
  bool verbose = false;
  bool hotSwitchGuard = false;
};

std::string onOff(bool on) { return on ? "on" : "off"; }

}  // namespace

std::string fuzzConfig(const uint8_t* data, size_t size) {
  static MemoryFile file("bandixconfig.xml");
  const std::string content(reinterpret_cast<const char*>(data), size);
  file.write(content);
  const Expected expected(file.path());

  // Values that the reader must overwrite, whatever the file holds: a zero
  // byte never comes out of an XML text, no port is -1, and each flag is
  // the opposite of what the file asks for.
  OvaRaspberryPi& rpi = OvaRPi;
  static const std::string kUnread("\0unread", 7);
  rpi.stationName = kUnread;
  rpi.rpiPort = -1;
  rpi.bandixVerbose = !expected.verbose;
  rpi.hotSwitchGuard = !expected.hotSwitchGuard;
  bool ok;
  {
    StdoutCapture quiet;
    ok = readConfigFile(file.path());
  }
  if (!ok) return "an existing file was reported missing";
  if (rpi.stationName == kUnread) return "the station name was not set";
  if (rpi.stationName != expected.stationName) {
    return "the station name is \"" + rpi.stationName + "\", the file holds \"" +
           expected.stationName + "\"";
  }
  if (rpi.rpiPort != expected.rpiPort) {
    return "port " + std::to_string(rpi.rpiPort) + " where the file gives " +
           std::to_string(expected.rpiPort);
  }
  if (rpi.bandixVerbose != expected.verbose) {
    return "verbose output " + onOff(rpi.bandixVerbose) + " where the file says " +
           onOff(expected.verbose);
  }
  if (rpi.hotSwitchGuard != expected.hotSwitchGuard) {
    return "the hot-switch guard " + onOff(rpi.hotSwitchGuard) + " where the file says " +
           onOff(expected.hotSwitchGuard);
  }
  // The GPIO settings, read silently ahead of the rest, are texts of the file.
  GpioSettings gpio;
  {
    StdoutCapture quiet;
    gpio = readGpioSettings(file.path());
  }
  if (gpio.board.size() + gpio.chip.size() > content.size()) {
    return "the GPIO settings are longer than the file";
  }
  return "";
}
