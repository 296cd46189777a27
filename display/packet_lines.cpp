#include <initializer_list>
#include <string_view>

#include "app/clock.h"
#include "station/station.h"

namespace {

// The pieces of a status line joined into one string, allocated once: these
// lines are built for every packet.
std::string joinLine(std::initializer_list<std::string_view> pieces) {
  size_t size = 0;
  for (std::string_view piece : pieces) size += piece.size();
  std::string line;
  line.reserve(size);
  for (std::string_view piece : pieces) line.append(piece.data(), piece.size());
  return line;
}

// The packet's text on the lines after, when the log is verbose.
std::string_view verboseEcho(bool verbose, const std::string& packet) {
  return verbose ? std::string_view(packet) : std::string_view();
}

}  // namespace

std::string OvaRaspberryPi::getConsoleRcvdPacketDisplayLine(int k) {
  if (k == 0 || consoles[k].requestedBits.size() != 16) return "";
  const OvaConsoles& slot = consoles[k];
  return joinLine({"\r\n\e[1;33m", getLocalTime(), " OvaWin ", slot.requestedBytes, " ",
                   slot.requestedBits, " ", std::to_string(slot.rcvdBcdValue), " ",
                   slot.isTransmitting ? "Tx r" : "Rx r", slot.radioNr, " RCVD ", slot.packetType,
                   " on ", std::to_string(rpiPort), " from ", slot.consoleNetName, " in ",
                   lastSource, " (", std::to_string(slot.packetCount), "/",
                   std::to_string(slot.checkSumErrorCount), ")",
                   bandixVerbose ? "\n" : "", verboseEcho(bandixVerbose, slot.rcvdPacketString)});
}

std::string OvaRaspberryPi::getAssignPacketCommandLine(int k) {
  if (k == 0 || consoles[k].requestedBits.size() != 16) return "";
  const OvaConsoles& slot = consoles[k];
  return joinLine({"\e[1;32m", getLocalTime(), " OvaRPi ", slot.assignedBytes, " ",
                   slot.assignedBits, " ", std::to_string(bcdValue), isTx ? " Tx r" : " Rx r",
                   slot.radioNr, " SENT ", slot.sendPacketType, " on ", std::to_string(rpiPort),
                   " to ", slot.consoleNetName, " at ", slot.consoleIPAddress,
                   bandixVerbose ? "\n" : "", verboseEcho(bandixVerbose, slot.sendPacketString)});
}

std::string OvaRaspberryPi::getUpdatePacketCommandLine(int k) {
  if (highestConsole <= 1) return "";
  const OvaConsoles& slot = consoles[k];
  return joinLine({"             Netwk ", slot.networkBytes, " ", slot.networkBits,
                   "          SENT ", slot.sendPacketType, " to ", slot.consoleNetName, " at ",
                   slot.consoleIPAddress, " on ", slot.logPort, bandixVerbose ? "\n" : "",
                   verboseEcho(bandixVerbose, slot.sendPacketString)});
}
