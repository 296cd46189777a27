#include "protocol/radio_info.h"

#include <cerrno>
#include <cstdlib>

#include "app/clock.h"
#include "app/output.h"
#include "net/xml_packet.h"
#include "protocol/station_packets.h"
#include "station/station.h"

namespace {

// The console's logging port, or 0 when its LogPort text is not a port number.
int logPortNumber(const std::string& text) {
  errno = 0;
  char* end = nullptr;
  const long port = strtol(text.c_str(), &end, 10);
  if (end == text.c_str() || errno == ERANGE || port < 1 || port > 65535) return 0;
  return static_cast<int>(port);
}

}  // namespace

std::string buildRadioInfoPacketToSend() {
  const OvaRaspberryPi& rpi = OvaRPi;
  return printXmlPacket("RadioInfo", {
      {"app", "BandixLog"},
      {"StationName", rpi.rpiNetName},
      {"RadioNr", rpi.consoles[1].rpiNr},
      {"BCDValue", std::to_string(rpi.bcdValue)},
      {"IsTransmitting", rpi.isTx ? "true" : "false"},
  });
}

void sendRadioInfoPacketToConsole() {
  OvaRaspberryPi& rpi = OvaRPi;
  // Every console's logger gets the same packet.
  const std::string packet = buildRadioInfoPacketToSend();
  for (uint32_t i = 1; i <= rpi.highestConsole; ++i) {
    const OvaConsoles& slot = rpi.consoles[i];
    if (!slot.inUse) continue;
    const bool due = slot.source == "Auto/BCD" || getMonotonicTime("seconds") < rpi.nextRadioInfoTime;
    if (!due) continue;
    const int port = logPortNumber(slot.logPort);
    if (port == 0) {
      printLine("\e[1;31m" +
                printableText(getLocalTime() + " No <RadioInfo> for Console #" +
                              std::to_string(i) + " " + slot.consoleNetName + ": LogPort \"" +
                              slot.logPort + "\" is not a port number") +
                "\e[0;m");
      continue;
    }
    // A send that failed is reported as such, and not as sent.
    if (sendUpdatePacketToConsole(packet, static_cast<int>(i), port) != 1) {
      continue;
    }
    printLine("\e[1;32m" + getLocalTime() +
              " OvaRPi Logger SENT <RadioInfo> UDP packet to Windows Console " +
              printableText(slot.consoleNetName) + " at " + slot.consoleIPAddress + "\e[0;m");
    // The packet carries console 1's Pi number, a text from the network.
    if (rpi.bandixVerbose) printLine(printableText(packet, true));
  }
  rpi.nextRadioInfoTime = getMonotonicTime("seconds") + rpi.radioInfoInterval;
}
