#include "app/clock.h"
#include "station/station.h"

// Names, modes, codes and packet texts come from the network: they reach the
// terminal through printableText, and only the station's own colour
// sequences stay escape sequences.

std::string OvaRaspberryPi::getConsoleRcvdPacketDisplayLine(int k) {
  if (k == 0 || consoles[k].requestedBits.size() != 16) return "";
  const OvaConsoles& slot = consoles[k];
  std::string line = "\r\n\e[1;33m" +
                     printableText(getLocalTime() + " OvaWin " + slot.requestedBytes + " " +
                                   slot.requestedBits + " " + std::to_string(slot.rcvdBcdValue) +
                                   " " + (slot.isTransmitting ? "Tx r" : "Rx r") + slot.radioNr +
                                   " RCVD " + slot.packetType + " on " + std::to_string(rpiPort) +
                                   " from " + slot.consoleNetName + " in " + lastSource + " (" +
                                   std::to_string(slot.packetCount) + "/" +
                                   std::to_string(slot.checkSumErrorCount) + ")");
  if (bandixVerbose) line += "\n" + printableText(slot.rcvdPacketString, true);
  return line;
}

std::string OvaRaspberryPi::getAssignPacketCommandLine(int k) {
  if (k == 0 || consoles[k].requestedBits.size() != 16) return "";
  const OvaConsoles& slot = consoles[k];
  std::string line =
      "\e[1;32m" + printableText(getLocalTime() + " OvaRPi " + slot.assignedBytes + " " +
                                 slot.assignedBits + " " + std::to_string(bcdValue) +
                                 (isTx ? " Tx r" : " Rx r") + slot.radioNr + " SENT " +
                                 slot.sendPacketType + " on " + std::to_string(rpiPort) + " to " +
                                 slot.consoleNetName + " at " + slot.consoleIPAddress);
  if (bandixVerbose) line += "\n" + printableText(slot.sendPacketString, true);
  return line;
}

std::string OvaRaspberryPi::getUpdatePacketCommandLine(int k) {
  if (highestConsole <= 1) return "";
  const OvaConsoles& slot = consoles[k];
  std::string line = printableText("             Netwk " + slot.networkBytes + " " +
                                   slot.networkBits + "          SENT " + slot.sendPacketType +
                                   " to " + slot.consoleNetName + " at " + slot.consoleIPAddress +
                                   " on " + slot.logPort);
  if (bandixVerbose) line += "\n" + printableText(slot.sendPacketString, true);
  return line;
}
