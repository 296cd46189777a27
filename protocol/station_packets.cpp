#include "protocol/station_packets.h"


#include "app/output.h"
#include "net/udp_endpoint.h"
#include "net/xml_packet.h"
#include "station/station.h"

void buildXmlDocToSend(int k) {
  const OvaRaspberryPi& rpi = OvaRPi;
  OvaConsoles& slot = OvaRPi.consoles[k];
  // A console that repeats its packet mostly gets the answer it got last time.
  static PrintedPacket lastPrinted[OvaRaspberryPi::kSlotCount];
  printXmlPacket("OvaRPiPacket", {
      {"RPiNetName", rpi.rpiNetName},
      {"RPiIPAddress", rpi.rpiIpAddress},
      {"RPiVersion", rpi.rpiVersion},
      {"RPiNr", slot.rpiNr},
      {"RadioNr", slot.radioNr},
      {"AssignedBits", slot.assignedBits},
      {"AssignedBytes", slot.assignedBytes},
      {"NetworkBits", slot.networkBits},
      {"NetworkBytes", slot.networkBytes},
      {"BCDValue", std::to_string(rpi.bcdValue)},
      {"IsTx", rpi.isTx ? "true" : "false"},
      {"PacketType", slot.sendPacketType},
      {"CheckSumMD5", slot.sentCheckSumMD5},
  }, slot.sendPacketString, lastPrinted[k]);
}

int sendAssignPacketToConsole(const std::string& text, int k) {
  if (text.empty()) return 0;
  const ssize_t sent = sendDatagram(text, OvaRPi.consoles[k].consoleIPAddress, OvaRPi.rpiPort);
  if (sent == static_cast<ssize_t>(text.size())) return 1;
  // One unreachable console must not take the other consoles off the air.
  printLine("\r\n\e[1;31m===================== Error Sending Assign packet to Console\e[0;m");
  printSystemError("Mismatch in number of bytes sent");
  return 0;
}

int sendUpdatePacketToConsole(const std::string& text, int k, int port) {
  if (text.empty() && !OvaRPi.networkBitsChanged) return 0;
  const ssize_t sent = sendDatagram(text, OvaRPi.consoles[k].consoleIPAddress, port);
  if (sent != static_cast<ssize_t>(text.size())) {
    printLine("\r\n\e[1;31m===================== Error Sending Update packet to Console\e[0;m");
    printSystemError("Mismatch in number of bytes sent");
    // Reported as failed, so that no line reports it as sent.
    return 0;
  }
  return 1;
}
