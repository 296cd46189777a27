#include "protocol/packet_parser.h"

#include <cstdlib>
#include <string>

#include <tinyxml2.h>

#include "app/clock.h"
#include "app/output.h"
#include "net/xml_packet.h"
#include "protocol/checksum.h"
#include "station/station.h"

namespace {

using tinyxml2::XMLElement;

// Reads one element of a console packet: prints `missing` when it is absent;
// calls `store` with its text when it has one; an empty element changes nothing.
template <typename Store>
void readElement(const XMLElement* root, const char* name, const char* missing, Store store) {
  const XMLElement* element = root->FirstChildElement(name);
  if (!element) {
    printLine(missing);
    return;
  }
  if (const char* text = element->GetText()) store(std::string(text));
}

void reportBeacon(const XMLElement* beacon, const tinyxml2::XMLDocument& doc) {
  OvaRaspberryPi& rpi = OvaRPi;
  std::string ip = "No_IP_Address";
  std::string name = "No_RPi_NetName";
  if (const XMLElement* e = beacon->FirstChildElement("RPiIPAddress")) {
    if (e->GetText()) ip = e->GetText();
  } else {
    printLine("RPiIPAddress element missing from Beacon packet =================");
  }
  if (const XMLElement* e = beacon->FirstChildElement("RPiNetName")) {
    if (e->GetText()) name = e->GetText();
  } else {
    printLine("RPi NetName element missing from Beacon packet =================");
  }
  // The Pi hears its own broadcasts; those are skipped.
  if (ip == rpi.rpiIpAddress) return;
  // Another Pi's name and address are network text, as is its whole beacon.
  printLine("\r\n\e[1;36m" + getLocalTime() +
            " OvaRPi Beacon RCVD broadcast 255.255.255.255 from RPi " + printableText(name) +
            " at " + printableText(ip) + "\e[0;m");
  if (rpi.bandixVerbose) printLine(printableText(printXmlDocument(doc), true));
}

}  // namespace

int parseRcvdPacketString() {
  OvaRaspberryPi& rpi = OvaRPi;
  OvaConsoles& staging = rpi.consoles[0];
  const tinyxml2::XMLDocument& doc = staging.xmlDoc;

  // A console packet has at least 10 bytes.
  if (static_cast<uint32_t>(staging.rcvdPacketLength) <= 9) {
    staging.rcvdPacketLength = 0;
    return 0;
  }
  if (!doc.FirstChildElement()) {
    printLine("XML_ERROR_PACKET NO ROOT ELEMENT ===================");
    staging.rcvdPacketLength = 0;
    return 0;
  }
  if (const XMLElement* beacon = doc.FirstChildElement("OvaRPiBeacon")) {
    reportBeacon(beacon, doc);
    staging.rcvdPacketLength = 0;
    return 0;
  }
  const XMLElement* root = doc.FirstChildElement("OvaWinPacket");
  if (!root) {
    printLine("XML_PACKET rcvd on this port but not an OvaWinPacket ===================");
    staging.rcvdPacketString = "";
    staging.rcvdPacketLength = 0;
    staging.consoleNetName = "";
    return 0;
  }

  const XMLElement* netName = root->FirstChildElement("ConsoleNetName");
  if (!netName) {
    printLine("XML_ERROR_CONSOLE NETNAME ELEMENT=================");
    staging.rcvdPacketLength = 0;
    return 0;
  }
  if (netName->GetText()) {
    staging.consoleNetName = netName->GetText();
    if (!rpi.stationName.empty() && rpi.stationName != staging.consoleNetName) {
      printLine("Packet ConsoleNetName and Restricted Station Net Name do not match===========");
      staging.rcvdPacketLength = 0;
      return 0;
    }
  } else {
    printLine("Packet StationName is null ===== ??? ======================");
  }

  rpi.nextNoticeTime = getEpochTime("seconds") + rpi.noticeInterval;

  readElement(root, "LogPort", "XML_ERROR_PARSING_LogPort =================",
              [&](const std::string& t) { staging.logPort = t; });
  readElement(root, "WinVersion", "XML_ERROR_PARSING_WinVersion =================",
              [&](const std::string& t) { staging.winVersion = t; });
  readElement(root, "Source", "XML_ERROR_PARSING_Source =================",
              [&](const std::string& t) {
                rpi.lastSource = t;
                staging.source = t;
              });
  // A disconnect time below one second would release each console in the
  // pass that answered it, its relays pulsing on for microseconds: such a
  // value counts as no value at all.
  readElement(root, "ConsoleDisconnect", "XML_ERROR_PARSING_ConsoleDisconnect =================",
              [&](const std::string& t) {
                const int seconds = atoi(t.c_str());
                if (seconds < 1) {
                  printLine("XML_ERROR_PARSING_ConsoleDisconnect =================");
                  return;
                }
                rpi.consoleDisconnect = seconds;
              });
  readElement(root, "RadioNr", "XML_ERROR_PARSING_RadioNr =================",
              [&](const std::string& t) { staging.radioNr = t; });
  readElement(root, "RPiNr", "XML_ERROR_PARSING_RPiNr =================",
              [&](const std::string& t) { staging.rpiNr = t; });
  readElement(root, "RequestedBits", "XML_ERROR_PARSING_RequestedBits =================",
              [&](const std::string& t) { staging.requestedBits = t; });
  readElement(root, "BCDValue", "XML_ERROR_PARSING_RcvdBCDValue =================",
              [&](const std::string& t) {
                staging.rcvdBcdValue = static_cast<int32_t>(atol(t.c_str()));
              });
  readElement(root, "IsTransmitting", "XML_ERROR_PARSING_RcvdIsTx ====================",
              [&](const std::string& t) { staging.isTransmitting = t == "true"; });
  readElement(root, "RequestedBytes", "XML_ERROR_PARSING_RequestedBytes =================",
              [&](const std::string& t) { staging.requestedBytes = t; });
  readElement(root, "PacketType", "XML_ERROR_PARSING_ PacketType =================",
              [&](const std::string& t) { staging.packetType = t; });

  // The update link is only staged here, once the packet has passed its
  // checksum; the receive step makes it the pending request when the packet
  // is accepted and resolved to a console.
  rpi.stagedUpdateLink = "";
  rpi.stagedUpdateFileName = "";
  std::string updateLink;
  bool carriesLink = false;
  readElement(root, "RPiUpdateLink", "XML_ERROR_PARSING_ RPiUpdateLink =================",
              [&](const std::string& t) {
                updateLink = t;
                carriesLink = true;
              });
  auto applyUpdateLink = [&]() {
    // A packet without a name of its own is not a console that may ask for an update.
    if (!carriesLink || !netName->GetText()) return;
    // A link starting with "-" would reach the downloader as an option.
    if (updateLink.find(".zip") == std::string::npos || updateLink.rfind('-', 0) == 0) {
      rpi.stagedUpdateLink = "n/a";
      return;
    }
    rpi.stagedUpdateLink = updateLink;
    const size_t slash = updateLink.rfind('/');
    rpi.stagedUpdateFileName =
        slash == std::string::npos ? updateLink : updateLink.substr(slash + 1);
  };

  const XMLElement* checksum = root->FirstChildElement("CheckSumMD5");
  if (!checksum) {
    printLine("XML_ERROR_PARSING_CheckSumMD5 =================");
    applyUpdateLink();
    return 0;
  }
  if (checksum->GetText()) staging.checkSumMD5 = checksum->GetText();
  if (verifyCheckSumMD5(static_cast<int>(staging.slotNumber))) {
    applyUpdateLink();
    return 0;
  }
  staging.rcvdPacketLength = 0;
  staging.rcvdPacketString = "";
  return 0;
}
