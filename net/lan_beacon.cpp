#include "net/lan_beacon.h"


#include "app/clock.h"
#include "app/output.h"
#include "net/interface_discovery.h"
#include "net/udp_endpoint.h"
#include "net/xml_packet.h"
#include "station/station.h"

std::string buildBeaconPacket() {
  const OvaRaspberryPi& rpi = OvaRPi;
  return printXmlPacket("OvaRPiBeacon", {
      {"RPiNetName", rpi.rpiNetName},
      {"RPiIPAddress", rpi.rpiIpAddress},
      {"RPiMACAddress", rpi.rpiMacAddress},
      {"RPiVersion", rpi.rpiVersion},
  });
}

void sendBroadcastBeaconToLAN() {
  OvaRaspberryPi& rpi = OvaRPi;
  // Strictly later: a beacon set for now waits for the next second.
  if (!(getMonotonicTime("seconds") > rpi.nextBeaconTime && rpi.consoleCount == 0)) return;

  if (rpi.rpiIpAddress.empty()) {
    setIPInfo();
    printLine("Calling getIPInfo() again for IP v4 Address...");
  }
  const std::string text = buildBeaconPacket();
  // A send that took fewer bytes than the packet counts as a failure.
  if (sendDatagram(text, "255.255.255.255", rpi.rpiPort) == static_cast<ssize_t>(text.size())) {
    printLine("\r\n\e[1;36m" + getLocalTime() + " OvaRPi Beacon SENT broadcast 255.255.255.255" +
              " from this RPi " + rpi.rpiNetName + " at " + rpi.rpiIpAddress + "\e[0;m");
    if (rpi.bandixVerbose) printLine(text);
    rpi.nextBeaconTime = getMonotonicTime("seconds") + rpi.beaconInterval;
    return;
  }
  printLine("\r\n\e[1;36m===================== Error Sending 255 Broadcast packet to the LAN\e[0;m");
  printSystemError("Error message: ");
  // Try again in a second, not at every pass: a Pi without a network would
  // otherwise fill its log a hundred lines a second.
  rpi.nextBeaconTime = getMonotonicTime("seconds");
}
