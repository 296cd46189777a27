#include "app/clock.h"
#include "station/station.h"

std::string OvaRaspberryPi::getConsoleRcvdPacketDisplayLine(int k) {
  if (k == 0 || consoles[k].requestedBits.size() != 16) return "";
  const OvaConsoles& slot = consoles[k];
  std::string line = "\r\n\e[1;33m" + getLocalTime() + " OvaWin " + slot.requestedBytes + " " +
                     slot.requestedBits + " " + std::to_string(slot.rcvdBcdValue) + " " +
                     (slot.isTransmitting ? "Tx r" : "Rx r") + slot.radioNr + " RCVD " +
                     slot.packetType + " on " + std::to_string(rpiPort) + " from " +
                     slot.consoleNetName + " in " + lastSource + " (" +
                     std::to_string(slot.packetCount) + "/" +
                     std::to_string(slot.checkSumErrorCount) + ")";
  if (bandixVerbose) line += "\n" + slot.rcvdPacketString;
  return line;
}

std::string OvaRaspberryPi::getAssignPacketCommandLine(int k) {
  if (k == 0 || consoles[k].requestedBits.size() != 16) return "";
  const OvaConsoles& slot = consoles[k];
  std::string line = "\e[1;32m" + getLocalTime() + " OvaRPi " + slot.assignedBytes + " " +
                     slot.assignedBits + " " + std::to_string(bcdValue) +
                     (isTx ? " Tx r" : " Rx r") + slot.radioNr + " SENT " + slot.sendPacketType +
                     " on " + std::to_string(rpiPort) + " to " + slot.consoleNetName + " at " +
                     slot.consoleIPAddress;
  if (bandixVerbose) line += "\n" + slot.sendPacketString;
  return line;
}

std::string OvaRaspberryPi::getUpdatePacketCommandLine(int k) {
  if (highestConsole <= 1) return "";
  const OvaConsoles& slot = consoles[k];
  std::string line = "             Netwk " + slot.networkBytes + " " + slot.networkBits +
                     "          SENT " + slot.sendPacketType + " to " + slot.consoleNetName +
                     " at " + slot.consoleIPAddress + " on " + slot.logPort;
  if (bandixVerbose) line += "\n" + slot.sendPacketString;
  return line;
}
