// fuzz_config: any content of the configuration file. The reader must come
// through with the station name, a usable port and the verbosity flag, and
// the reading of the GPIO settings with texts of the file.
#include <cstring>

#include "app/config_file.h"
#include "fuzz/fuzz_support.h"
#include "fuzz/fuzz_targets.h"
#include "station/station.h"

std::string fuzzConfig(const uint8_t* data, size_t size) {
  static MemoryFile file("bandixconfig.xml");
  const std::string content(reinterpret_cast<const char*>(data), size);
  file.write(content);

  OvaRaspberryPi& rpi = OvaRPi;
  // Values no reader may leave behind.
  // (A zero byte never comes out of an XML text, so no file can name the
  // station with the mark.)
  static const std::string kUnread("\0unread", 7);
  rpi.rpiPort = -1;
  rpi.stationName = kUnread;
  bool ok;
  {
    StdoutCapture quiet;
    ok = readConfigFile(file.path());
  }
  if (!ok) return "an existing file was reported missing";
  if (rpi.rpiPort < 1024 || rpi.rpiPort > 65535) {
    return "port " + std::to_string(rpi.rpiPort) + " is outside 1024..65535";
  }
  if (rpi.stationName == kUnread) return "the station name was not set";
  // The name is compared with every console's name: it is text that the file
  // holds, never anything beyond it.
  if (rpi.stationName.size() > content.size()) return "the station name is longer than the file";
  unsigned char verbose;
  memcpy(&verbose, &rpi.bandixVerbose, 1);
  if (verbose > 1) return "the verbosity flag is neither on nor off";
  if (rpi.bandixVerbose && content.find("ON") == std::string::npos &&
      content.find("on") == std::string::npos) {
    return "verbose output turned on by a file without \"ON\" or \"on\"";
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
