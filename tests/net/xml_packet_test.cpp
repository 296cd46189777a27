#include "net/xml_packet.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// What the packet printer must match byte for byte: a document built with
// TinyXML-2 (default declaration, root, text children) and printed whole.
std::string printedDocument(const std::string& root, const XmlElements& elements) {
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

TEST(XmlPacketTest, StreamedPacketIsTheDocumentPrinted) {
  const XmlElements cases[] = {
      {},
      {{"RPiNetName", "shack-pi"}, {"RPiIPAddress", "10.213.0.1"}},
      {{"Empty", ""}, {"After", "x"}},
      {{"Markup", "<a & 'b' \"c\">"}, {"Spaces", "  two  "}, {"Lines", "a\nb"}},
      {{"Long", std::string(5000, '*')}},
  };
  for (const XmlElements& elements : cases) {
    const std::string expected = printedDocument("OvaRPiPacket", elements);
    EXPECT_EQ(printXmlPacket("OvaRPiPacket", elements), expected);
    // Twice in a row: the shared printer starts each packet afresh.
    EXPECT_EQ(printXmlPacket("OvaRPiPacket", elements), expected);
  }
}

TEST(XmlPacketTest, BorrowedTextsPrintLikeOwnedOnes) {
  const std::string bits = "0010000000000000";
  std::string out = "left from the last packet, and longer than the next one ...........";
  printXmlPacket("RadioInfo", {{"app", "BandixLog"}, {"BCDValue", std::to_string(15)},
                               {"Bits", bits}},
                 out);
  EXPECT_EQ(out, printedDocument("RadioInfo", {{"app", "BandixLog"}, {"BCDValue", "15"},
                                               {"Bits", bits}}));
  EXPECT_EQ(out,
            "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<RadioInfo>\n    <app>BandixLog</app>\n"
            "    <BCDValue>15</BCDValue>\n    <Bits>0010000000000000</Bits>\n</RadioInfo>\n");
}

// Through one memo, packet after packet: whatever changed (a text, a name,
// the root, the number of elements, a text to or from empty), the text is
// what printing the packet afresh gives.
TEST(XmlPacketTest, PacketPrintedThroughItsLastIsPrintedAfreshWhenAnythingChanged) {
  struct Step {
    const char* root;
    XmlElements elements;
  };
  const Step steps[] = {
      {"OvaRPiPacket", {{"A", "1"}, {"B", "2"}}},
      {"OvaRPiPacket", {{"A", "1"}, {"B", "2"}}},
      {"OvaRPiPacket", {{"A", "1"}, {"B", "3"}}},
      {"OvaRPiPacket", {{"A", "1"}, {"C", "3"}}},
      {"RadioInfo", {{"A", "1"}, {"C", "3"}}},
      {"RadioInfo", {{"A", "1"}, {"C", "3"}, {"D", ""}}},
      {"RadioInfo", {{"A", "1"}, {"C", "3"}, {"D", "<&>"}}},
      {"RadioInfo", {{"A", "1"}, {"C", "3"}, {"D", ""}}},
      {"RadioInfo", {{"A", "1"}, {"C", "3"}}},
      {"RadioInfo", {}},
      {"RadioInfo", {{"A", "1"}, {"C", "3"}}},
  };
  PrintedPacket last;
  std::string out;
  for (const Step& step : steps) {
    std::vector<XmlText> texts;
    for (const auto& [name, text] : step.elements) texts.emplace_back(name.c_str(), text);
    // The elements as the station gives them: a list in the call.
    switch (texts.size()) {
      case 0: printXmlPacket(step.root, {}, out, last); break;
      case 2: printXmlPacket(step.root, {texts[0], texts[1]}, out, last); break;
      default: printXmlPacket(step.root, {texts[0], texts[1], texts[2]}, out, last); break;
    }
    EXPECT_EQ(out, printedDocument(step.root, step.elements));
  }
}

}  // namespace
