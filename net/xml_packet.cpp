/*
 * Prints outgoing packets as XML text through one shared TinyXML-2 printer, without building a
 * document: the declaration, the root, then one text child per element, in order. The overloads
 * differ in how the elements arrive (copied pairs or borrowed XmlText) and where the text goes.
 * The PrintedPacket form compares root, names and texts with those last printed and reuses the
 * stored text when they all match. printXmlDocument prints a parsed document with a printer of its
 * own.
 */
#include "net/xml_packet.h"

#include <cstring>

namespace {

// The printer streams the packet without building a document, exactly as it
// prints a document of the same declaration, root and children; one printer
// serves every packet, so its buffer is allocated once.
tinyxml2::XMLPrinter& packetPrinter() {
  static tinyxml2::XMLPrinter printer(nullptr, false, 0);
  // The returned printer's text lasts only until the next packet is printed, so every caller
  // copies it out first.
  printer.ClearBuffer();
  return printer;
}

// What a new document's declaration holds.
constexpr const char* kDeclaration = "xml version=\"1.0\" encoding=\"UTF-8\"";

template <typename Elements>
tinyxml2::XMLPrinter& print(const char* root, const Elements& elements) {
  tinyxml2::XMLPrinter& printer = packetPrinter();
  printer.PushDeclaration(kDeclaration);
  printer.OpenElement(root);
  for (const auto& element : elements) {
    printer.OpenElement(element.name);
    printer.PushText(element.text);
    printer.CloseElement();
  }
  printer.CloseElement();
  return printer;
}

}  // namespace

std::string printXmlPacket(const std::string& root, const XmlElements& elements) {
  std::vector<XmlText> texts;
  texts.reserve(elements.size());
  // The names point into `elements`, which outlives the printing.
  for (const auto& [name, text] : elements) texts.emplace_back(name.c_str(), text);
  const tinyxml2::XMLPrinter& printer = print(root.c_str(), texts);
  // CStrSize counts the terminating zero: a 120-character packet reports 121.
  return std::string(printer.CStr(), static_cast<size_t>(printer.CStrSize() - 1));
}

void printXmlPacket(const char* root, std::initializer_list<XmlText> elements, std::string& out) {
  const tinyxml2::XMLPrinter& printer = print(root, elements);
  out.assign(printer.CStr(), static_cast<size_t>(printer.CStrSize() - 1));
}

std::string printXmlPacket(const char* root, std::initializer_list<XmlText> elements) {
  std::string out;
  printXmlPacket(root, elements, out);
  return out;
}

void printXmlPacket(const char* root, std::initializer_list<XmlText> elements, std::string& out,
                    PrintedPacket& last) {
  // An empty stored text means nothing has been printed yet, so the first call always prints.
  bool same = last.root == root && last.elements.size() == elements.size() && !last.text.empty();
  for (size_t i = 0; same && i < elements.size(); ++i) {
    const XmlText& e = elements.begin()[i];
    const std::string& text = last.elements[i].second;
    // Texts are compared over their full given length, bytes after a zero included.
    same = text.size() == e.length && memcmp(text.data(), e.text, e.length) == 0 &&
           strcmp(last.elements[i].first.c_str(), e.name) == 0;
  }
  if (same) {
    out = last.text;
    return;
  }
  printXmlPacket(root, elements, out);
  last.root = root;
  last.elements.resize(elements.size());
  for (size_t i = 0; i < elements.size(); ++i) {
    last.elements[i].first = elements.begin()[i].name;
    last.elements[i].second.assign(elements.begin()[i].text, elements.begin()[i].length);
  }
  last.text = out;
}

std::string printXmlDocument(const tinyxml2::XMLDocument& doc) {
  tinyxml2::XMLPrinter printer(nullptr, false, 0);
  doc.Print(&printer);
  // This copy stops at the first zero byte.
  return printer.CStr();
}
