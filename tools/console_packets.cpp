/*
 * Builds the outgoing console packet from ConsoleOptions and reads incoming datagrams back into
 * ReceivedDatagram. buildConsolePacket copies the chosen elements and appends CheckSumMD5 as
 * checksumMode says. In Computed mode, consoleChecksum makes it from the RequestedBytes,
 * RequestedBits and BCDValue texts and the PTT state the caller passes. describeDatagram parses
 * the text with tinyxml2 and sorts it by root element name. It takes a summary and the reported
 * PTT state, and for station packets whether their checksum fits either PTT state.
 */
#include "tools/console_packets.h"

#include <cstdint>
#include <cstdlib>

#include <tinyxml2.h>

#include "protocol/checksum.h"

namespace {

// Static so textOr can return a reference to it; a reference to a temporary would dangle.
const std::string kEmpty;

const std::string& textOr(const std::string* text) { return text ? *text : kEmpty; }

// "Name=text" for each named child of `root` that is there.
std::string summaryOf(const tinyxml2::XMLElement* root, std::initializer_list<const char*> names) {
  std::string summary;
  for (const char* name : names) {
    const tinyxml2::XMLElement* element = root->FirstChildElement(name);
    if (!element) continue;
    if (!summary.empty()) summary += " ";
    // Example: with AssignedBytes "ab" and IsTx "true" present, the summary is "AssignedBytes=ab
    // IsTx=true"; an element with no text gives "Name=".
    summary += std::string(name) + "=" + (element->GetText() ? element->GetText() : "");
  }
  return summary;
}

std::string childText(const tinyxml2::XMLElement* root, const char* name) {
  const tinyxml2::XMLElement* element = root->FirstChildElement(name);
  // A missing element and an element without text both give an empty string, so the concatenation
  // below treats them alike.
  return element && element->GetText() ? element->GetText() : "";
}

// True when the station packet carries a CheckSumMD5 that fits neither PTT
// state. A packet without one is not checked.
bool stationChecksumWrong(const tinyxml2::XMLElement* root) {
  if (!root->FirstChildElement("CheckSumMD5")) return false;
  const std::string checksum = childText(root, "CheckSumMD5");
  const std::string state =
      childText(root, "AssignedBytes") + childText(root, "AssignedBits") + childText(root, "BCDValue");
  return checksum != md5Hex(state + "0") && checksum != md5Hex(state + "1");
}

std::optional<bool> flagOf(const tinyxml2::XMLElement* root, const char* name) {
  const tinyxml2::XMLElement* element = root->FirstChildElement(name);
  if (!element || !element->GetText()) return std::nullopt;
  // Only the exact text true counts as set, so "1" or "TRUE" give false; a missing or empty
  // element gives no value.
  return std::string(element->GetText()) == "true";
}

}  // namespace

std::string consoleChecksum(const std::string& requestedBytes, const std::string& requestedBits,
                            const std::string& bcdValue, bool stationPtt) {
  // The station reads BCDValue like atol into 32 bits and writes it back in decimal.
  const int32_t bcd = static_cast<int32_t>(atol(bcdValue.c_str()));
  return md5Hex(requestedBytes + requestedBits + std::to_string(bcd) + (stationPtt ? "1" : "0"));
}

std::string buildConsolePacket(const ConsoleOptions& options, bool stationPtt) {
  // Copied so the options stay unchanged; CheckSumMD5, when sent, always comes last.
  XmlElements elements = options.elements;
  switch (options.checksumMode) {
    case ChecksumMode::Computed:
      elements.emplace_back("CheckSumMD5",
                            consoleChecksum(textOr(options.element("RequestedBytes")),
                                            textOr(options.element("RequestedBits")),
                                            textOr(options.element("BCDValue")), stationPtt));
      break;
    case ChecksumMode::Verbatim:
      elements.emplace_back("CheckSumMD5", options.checksumText);
      break;
    case ChecksumMode::Omitted:
      break;
  }
  return printXmlPacket("OvaWinPacket", elements);
}

ReceivedDatagram describeDatagram(const std::string& text) {
  ReceivedDatagram datagram;
  datagram.type = "unknown";
  // Whitespace is kept so element texts reach the checksum test unchanged.
  tinyxml2::XMLDocument doc(true, tinyxml2::PRESERVE_WHITESPACE);
  // Parsing by size means text need not end with a null byte; a failed parse leaves the type
  // unknown.
  if (doc.Parse(text.data(), text.size()) != tinyxml2::XML_SUCCESS) return datagram;
  const tinyxml2::XMLElement* root = doc.RootElement();
  if (!root) return datagram;
  const std::string name = root->Name();

  if (name == "OvaRPiPacket") {
    const tinyxml2::XMLElement* type = root->FirstChildElement("PacketType");
    // Falls back to the root name when PacketType is missing or empty.
    datagram.type = type && type->GetText() ? type->GetText() : "OvaRPiPacket";
    datagram.isStationPacket = true;
    datagram.stationPtt = flagOf(root, "IsTx");
    datagram.checksumWrong = stationChecksumWrong(root);
    datagram.summary = summaryOf(root, {"AssignedBytes", "AssignedBits", "NetworkBytes",
                                        "NetworkBits", "BCDValue", "IsTx"});
  } else if (name == "RadioInfo") {
    datagram.type = "RadioInfo";
    datagram.stationPtt = flagOf(root, "IsTransmitting");
    datagram.summary =
        summaryOf(root, {"StationName", "RadioNr", "BCDValue", "IsTransmitting"});
  } else if (name == "OvaRPiBeacon") {
    datagram.type = "beacon";
    datagram.summary =
        summaryOf(root, {"RPiNetName", "RPiIPAddress", "RPiMACAddress", "RPiVersion"});
  } else if (name == "OvaWinPacket") {
    datagram.type = "OvaWinPacket";
    datagram.summary = summaryOf(root, {"ConsoleNetName", "RequestedBytes", "RequestedBits"});
  }
  return datagram;
}
