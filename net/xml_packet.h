// Every packet the station sends is an XML document printed by TinyXML-2:
// declaration line, root, one child per value indented by four spaces.
#ifndef ZUDIZERIZ_NET_XML_PACKET_H
#define ZUDIZERIZ_NET_XML_PACKET_H

#include <string>
#include <utility>
#include <vector>

#include <tinyxml2.h>

using XmlElements = std::vector<std::pair<std::string, std::string>>;

// The printed text of a document holding the default declaration and
// `root` with the `elements` as text children, in order.
std::string printXmlPacket(const std::string& root, const XmlElements& elements);

// The indented text of a parsed document (for the verbose echo).
std::string printXmlDocument(const tinyxml2::XMLDocument& doc);

#endif
