#include "protocol/packet_parser.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <string>

#include <tinyxml2.h>

#include "app/clock.h"
#include "app/output.h"
#include "net/udp_endpoint.h"
#include "net/xml_packet.h"
#include "protocol/checksum.h"
#include "station/station.h"

namespace {

using tinyxml2::XMLElement;

// The elements a console packet carries.
enum Field {
  kConsoleNetName, kLogPort, kWinVersion, kSource, kConsoleDisconnect, kRadioNr, kRPiNr,
  kRequestedBits, kBCDValue, kIsTransmitting, kRequestedBytes, kPacketType, kRPiUpdateLink,
  kCheckSumMD5, kFieldCount
};
constexpr const char* kFieldNames[kFieldCount] = {
    "ConsoleNetName", "LogPort",       "WinVersion",     "Source",     "ConsoleDisconnect",
    "RadioNr",        "RPiNr",         "RequestedBits",  "BCDValue",   "IsTransmitting",
    "RequestedBytes", "PacketType",    "RPiUpdateLink",  "CheckSumMD5"};

// The first element of each field's name among the root's children, as a
// lookup by name finds it, in one walk over the packet instead of one per field.
struct PacketElements {
  explicit PacketElements(const XMLElement* root) {
    for (const XMLElement* e = root->FirstChildElement(); e; e = e->NextSiblingElement()) {
      const char* name = e->Name();
      for (int f = 0; f < kFieldCount; ++f) {
        if (!found[f] && strcmp(name, kFieldNames[f]) == 0) {
          found[f] = e;
          break;
        }
      }
    }
  }
  const XMLElement* found[kFieldCount] = {};
};

// Reads one element of a console packet: prints `missing` when it is absent;
// calls `store` with its text when it has one; an empty element changes nothing.
template <typename Store>
void readElement(const XMLElement* element, const char* missing, Store store) {
  if (!element) {
    printLine(missing);
    return;
  }
  // The text goes straight into the staged field, whose storage is reused.
  if (const char* text = element->GetText()) store(text);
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
  if (ip == rpi.rpiIpAddress) {
    rpi.stagedBeacon = StagedBeacon::kOwn;
    return;
  }
  rpi.stagedBeacon = StagedBeacon::kOtherPi;
  // Another Pi's name and address are network text, as is its whole beacon.
  printLine("\r\n\e[1;36m" + getLocalTime() +
            " OvaRPi Beacon RCVD broadcast 255.255.255.255 from RPi " + printableText(name) +
            " at " + printableText(ip) + "\e[0;m");
  if (rpi.bandixVerbose) printLine(printableText(printXmlDocument(doc), true));
}

// Packets that passed every check with every element present and nothing to
// report: what reading each of them left in slot 0 and the station. Consoles
// repeat their packets while nothing changes, and several consoles take
// turns, so most packets are one of these; a packet whose text is here is
// not parsed again. What such a packet leaves depends on its text alone (no
// element is missing, so no field keeps a value from an earlier packet),
// except for the restricted station name and the checksum, which covers the
// station's PTT too: those are checked each time.
struct AcceptedPacket {
  std::string text;
  std::string consoleNetName, logPort, winVersion, source, radioNr, rpiNr, requestedBits,
      requestedBytes, packetType, checkSumMD5, stagedUpdateLink, stagedUpdateFileName;
  int32_t rcvdBcdValue = 0;
  int32_t consoleDisconnect = 0;
  bool isTransmitting = false;
  bool verifiedWhileTx = false;  // the station's PTT its checksum was verified with
};

// As many as the consoles that may take turns, and a few more.
constexpr size_t kAcceptedCapacity = 32;
AcceptedPacket accepted[kAcceptedCapacity];
size_t acceptedCount = 0;
size_t nextReplaced = 0;
size_t lastFound = 0;

// Consoles that take turns come in the same order each round: the search
// starts after the packet found last.
const AcceptedPacket* findAccepted(const std::string& text) {
  for (size_t n = 1; n <= acceptedCount; ++n) {
    const size_t i = (lastFound + n) % acceptedCount;
    if (accepted[i].text == text) {
      lastFound = i;
      return &accepted[i];
    }
  }
  return nullptr;
}

void rememberAccepted() {
  const OvaRaspberryPi& rpi = OvaRPi;
  const OvaConsoles& staging = rpi.consoles[0];
  AcceptedPacket& a = accepted[nextReplaced];
  nextReplaced = (nextReplaced + 1) % kAcceptedCapacity;
  if (acceptedCount < kAcceptedCapacity) ++acceptedCount;
  a.text = staging.rcvdPacketString;
  a.consoleNetName = staging.consoleNetName;
  a.logPort = staging.logPort;
  a.winVersion = staging.winVersion;
  a.source = staging.source;
  a.radioNr = staging.radioNr;
  a.rpiNr = staging.rpiNr;
  a.requestedBits = staging.requestedBits;
  a.requestedBytes = staging.requestedBytes;
  a.packetType = staging.packetType;
  a.checkSumMD5 = staging.checkSumMD5;
  a.stagedUpdateLink = rpi.stagedUpdateLink;
  a.stagedUpdateFileName = rpi.stagedUpdateFileName;
  a.rcvdBcdValue = staging.rcvdBcdValue;
  a.consoleDisconnect = rpi.consoleDisconnect;
  a.isTransmitting = staging.isTransmitting;
  a.verifiedWhileTx = rpi.isTx;
}

bool restrictedNameMismatch() {
  const OvaRaspberryPi& rpi = OvaRPi;
  if (rpi.stationName.empty() || rpi.stationName == rpi.consoles[0].consoleNetName) return false;
  printLine("Packet ConsoleNetName and Restricted Station Net Name do not match===========");
  return true;
}

// Leaves what reading the packet left the first time, in the same order.
void replayAccepted(const AcceptedPacket& a) {
  OvaRaspberryPi& rpi = OvaRPi;
  OvaConsoles& staging = rpi.consoles[0];
  staging.consoleNetName = a.consoleNetName;
  if (restrictedNameMismatch()) {
    staging.rcvdPacketLength = 0;
    return;
  }
  rpi.nextNoticeTime = getMonotonicTime("seconds") + rpi.noticeInterval;
  staging.logPort = a.logPort;
  staging.winVersion = a.winVersion;
  rpi.lastSource = a.source;
  staging.source = a.source;
  rpi.consoleDisconnect = a.consoleDisconnect;
  staging.radioNr = a.radioNr;
  staging.rpiNr = a.rpiNr;
  staging.requestedBits = a.requestedBits;
  staging.rcvdBcdValue = a.rcvdBcdValue;
  staging.isTransmitting = a.isTransmitting;
  staging.requestedBytes = a.requestedBytes;
  staging.packetType = a.packetType;
  rpi.stagedUpdateLink = "";
  rpi.stagedUpdateFileName = "";
  staging.checkSumMD5 = a.checkSumMD5;
  // The checksum covers the station's PTT as well as the packet: it holds
  // again with the PTT it was verified with, and is checked with the other.
  if (rpi.isTx != a.verifiedWhileTx && !verifyCheckSumMD5(static_cast<int>(staging.slotNumber))) {
    staging.rcvdPacketLength = 0;
    staging.rcvdPacketString = "";
    return;
  }
  rpi.stagedUpdateLink = a.stagedUpdateLink;
  rpi.stagedUpdateFileName = a.stagedUpdateFileName;
}

// Reads the staged packet from its parsed document, and remembers what it
// left when it passed without a fault.
int readConsolePacket() {
  OvaRaspberryPi& rpi = OvaRPi;
  OvaConsoles& staging = rpi.consoles[0];
  const uint64_t printedBefore = bytesPrinted();
  const tinyxml2::XMLDocument& doc = parseStagedText();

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

  const PacketElements elements(root);
  const XMLElement* const* found = elements.found;
  const XMLElement* netName = found[kConsoleNetName];
  if (!netName) {
    printLine("XML_ERROR_CONSOLE NETNAME ELEMENT=================");
    staging.rcvdPacketLength = 0;
    return 0;
  }
  if (netName->GetText()) {
    staging.consoleNetName = netName->GetText();
    if (restrictedNameMismatch()) {
      staging.rcvdPacketLength = 0;
      return 0;
    }
  } else {
    // A packet without a name of its own must not be served under the name
    // that the datagram before it left in the staging slot.
    staging.consoleNetName = "";
    printLine("Packet StationName is null ===== ??? ======================");
  }

  rpi.nextNoticeTime = getMonotonicTime("seconds") + rpi.noticeInterval;

  readElement(found[kLogPort], "XML_ERROR_PARSING_LogPort =================",
              [&](const char* t) { staging.logPort = t; });
  readElement(found[kWinVersion], "XML_ERROR_PARSING_WinVersion =================",
              [&](const char* t) { staging.winVersion = t; });
  readElement(found[kSource], "XML_ERROR_PARSING_Source =================",
              [&](const char* t) {
                rpi.lastSource = t;
                staging.source = t;
              });
  // A disconnect time below one second would release each console in the
  // pass that answered it, its relays pulsing on for microseconds: such a
  // value counts as no value at all.
  readElement(found[kConsoleDisconnect], "XML_ERROR_PARSING_ConsoleDisconnect =================",
              [&](const char* t) {
                const int seconds = atoi(t);
                if (seconds < 1) {
                  printLine("XML_ERROR_PARSING_ConsoleDisconnect =================");
                  return;
                }
                rpi.consoleDisconnect = seconds;
              });
  readElement(found[kRadioNr], "XML_ERROR_PARSING_RadioNr =================",
              [&](const char* t) { staging.radioNr = t; });
  readElement(found[kRPiNr], "XML_ERROR_PARSING_RPiNr =================",
              [&](const char* t) { staging.rpiNr = t; });
  readElement(found[kRequestedBits], "XML_ERROR_PARSING_RequestedBits =================",
              [&](const char* t) { staging.requestedBits = t; });
  readElement(found[kBCDValue], "XML_ERROR_PARSING_RcvdBCDValue =================",
              [&](const char* t) {
                staging.rcvdBcdValue = static_cast<int32_t>(atol(t));
              });
  readElement(found[kIsTransmitting], "XML_ERROR_PARSING_RcvdIsTx ====================",
              [&](const char* t) { staging.isTransmitting = strcmp(t, "true") == 0; });
  readElement(found[kRequestedBytes], "XML_ERROR_PARSING_RequestedBytes =================",
              [&](const char* t) { staging.requestedBytes = t; });
  readElement(found[kPacketType], "XML_ERROR_PARSING_ PacketType =================",
              [&](const char* t) { staging.packetType = t; });

  // The update link is only staged here, once the packet has passed its
  // checksum; the receive step makes it the pending request when the packet
  // is accepted and resolved to a console.
  rpi.stagedUpdateLink = "";
  rpi.stagedUpdateFileName = "";
  std::string updateLink;
  bool carriesLink = false;
  readElement(found[kRPiUpdateLink], "XML_ERROR_PARSING_ RPiUpdateLink =================",
              [&](const char* t) {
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

  const XMLElement* checksum = found[kCheckSumMD5];
  if (!checksum) {
    printLine("XML_ERROR_PARSING_CheckSumMD5 =================");
    applyUpdateLink();
    return 0;
  }
  if (checksum->GetText()) staging.checkSumMD5 = checksum->GetText();
  if (verifyCheckSumMD5(static_cast<int>(staging.slotNumber))) {
    applyUpdateLink();
    const bool everyElementHasText =
        std::all_of(std::begin(elements.found), std::end(elements.found),
                    [](const XMLElement* e) { return e && e->GetText(); });
    if (everyElementHasText && bytesPrinted() == printedBefore) rememberAccepted();
    return 0;
  }
  staging.rcvdPacketLength = 0;
  staging.rcvdPacketString = "";
  return 0;
}

}  // namespace

void forgetAcceptedPackets() {
  acceptedCount = 0;
  nextReplaced = 0;
  lastFound = 0;
}

int parseRcvdPacketString() {
  OvaConsoles& staging = OvaRPi.consoles[0];
  // A console packet has at least 10 bytes.
  if (static_cast<uint32_t>(staging.rcvdPacketLength) <= 9) {
    staging.rcvdPacketLength = 0;
    return 0;
  }
  if (const AcceptedPacket* known = findAccepted(staging.rcvdPacketString)) {
    replayAccepted(*known);
    return 0;
  }
  return readConsolePacket();
}
