// Every packet the station sends is an XML document printed by TinyXML-2:
// declaration line, root, one child per value indented by four spaces.
#ifndef ZUDIZERIZ_NET_XML_PACKET_H
#define ZUDIZERIZ_NET_XML_PACKET_H

#include <initializer_list>
#include <string>
#include <utility>
#include <vector>

#include <tinyxml2.h>

using XmlElements = std::vector<std::pair<std::string, std::string>>;

// One element of a packet being printed: its name and text, borrowed for the
// length of the call (a temporary string given as text lives long enough).
struct XmlText {
  XmlText(const char* elementName, const char* elementText)
      : name(elementName), text(elementText), length(std::char_traits<char>::length(elementText)) {}
  XmlText(const char* elementName, const std::string& elementText)
      : name(elementName), text(elementText.c_str()), length(elementText.size()) {}
  const char* name;
  const char* text;  // printed up to its first zero byte
  size_t length;     // of the whole text given
};

// The printed text of a document holding the default declaration and
// `root` with the `elements` as text children, in order.
std::string printXmlPacket(const std::string& root, const XmlElements& elements);
// The same, for the station's own packets: nothing is copied on the way in,
// and the text replaces `out`'s content, keeping its storage.
void printXmlPacket(const char* root, std::initializer_list<XmlText> elements, std::string& out);
std::string printXmlPacket(const char* root, std::initializer_list<XmlText> elements);

// The last packet printed through it: the same root, names and texts print
// the same bytes, so a packet that did not change is not printed again.
struct PrintedPacket {
  std::string root;
  XmlElements elements;
  std::string text;
};
// As above; the text comes from `last` when nothing changed since, and
// `last` then holds the packet just printed.
void printXmlPacket(const char* root, std::initializer_list<XmlText> elements, std::string& out,
                    PrintedPacket& last);

// The indented text of a parsed document (for the verbose echo).
std::string printXmlDocument(const tinyxml2::XMLDocument& doc);

#endif
