#include "net/xml_packet.h"

std::string printXmlPacket(const std::string& root, const XmlElements& elements) {
  tinyxml2::XMLDocument doc(true, tinyxml2::PRESERVE_WHITESPACE);
  doc.InsertFirstChild(doc.NewDeclaration());
  tinyxml2::XMLElement* rootElement = doc.NewElement(root.c_str());
  doc.InsertEndChild(rootElement);
  for (const auto& [name, text] : elements) {
    tinyxml2::XMLElement* child = doc.NewElement(name.c_str());
    child->SetText(text.c_str());
    rootElement->InsertEndChild(child);
  }
  return printXmlDocument(doc);
}

std::string printXmlDocument(const tinyxml2::XMLDocument& doc) {
  tinyxml2::XMLPrinter printer(nullptr, false, 0);
  doc.Print(&printer);
  return printer.CStr();
}
