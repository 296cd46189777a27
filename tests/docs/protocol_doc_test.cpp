// docs/protocol.md against the station: every example packet and every
// worked checksum of the document is what the station itself builds, sends
// and computes, byte for byte.
//
// The document marks its examples with an HTML comment on the line before
// the fenced block: "<!-- example: ID -->" before a ```xml block holding one
// whole packet, "<!-- checksum: ID -->" before a ```text block of lines
// MD5("text") = digest. A checksum with the ID of an example packet belongs
// to that packet.
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include <tinyxml2.h>

#include "app/config_file.h"
#include "app/station_loop.h"
#include "net/lan_beacon.h"
#include "net/xml_packet.h"
#include "protocol/checksum.h"
#include "protocol/radio_info.h"
#include "station/station.h"
#include "support/test_support.h"

#ifndef ZUDIZERIZ_PROTOCOL_DOC
#error "ZUDIZERIZ_PROTOCOL_DOC must name docs/protocol.md"
#endif

namespace {

// One worked checksum: the text hashed and the digest the document gives.
struct WorkedChecksum {
  std::string text;
  std::string digest;
};

struct ProtocolDoc {
  std::map<std::string, std::string> examples;  // ID -> packet text
  std::map<std::string, std::vector<WorkedChecksum>> checksums;
  std::vector<std::string> faults;  // what does not follow the marking rules
};

ProtocolDoc readProtocolDoc() {
  ProtocolDoc doc;
  FILE* file = fopen(ZUDIZERIZ_PROTOCOL_DOC, "rb");
  if (!file) {
    doc.faults.push_back(std::string("cannot read ") + ZUDIZERIZ_PROTOCOL_DOC);
    return doc;
  }
  std::string text;
  char buffer[4096];
  for (size_t n; (n = fread(buffer, 1, sizeof buffer, file)) > 0;) text.append(buffer, n);
  fclose(file);
  const std::vector<std::string> lines = linesOf(text);

  static const std::regex kMarker(R"(<!-- (example|checksum): ([a-z0-9-]+) -->)");
  static const std::regex kWorked(R"re(MD5\("(.*)"\) = (\S+))re");
  std::string kind, id;  // of the marker on the line before, if any
  for (size_t i = 0; i < lines.size(); ++i) {
    const std::string& line = lines[i];
    const std::string where = "line " + std::to_string(i + 1) + ": ";
    std::smatch m;
    if (std::regex_match(line, m, kMarker)) {
      kind = m[1];
      id = m[2];
      if (doc.examples.count(id) && kind == "example") doc.faults.push_back(where + "second example " + id);
      if (doc.checksums.count(id) && kind == "checksum") doc.faults.push_back(where + "second checksum " + id);
      continue;
    }
    if (line.rfind("```", 0) != 0) {
      if (!kind.empty()) doc.faults.push_back(where + "no fenced block after the marker of " + id);
      kind.clear();
      continue;
    }
    // A fenced block: its lines up to the closing fence.
    const std::string fence = line;
    std::vector<std::string> body;
    size_t j = i + 1;
    for (; j < lines.size() && lines[j] != "```"; ++j) body.push_back(lines[j]);
    if (j == lines.size()) doc.faults.push_back(where + "fenced block never closed");
    i = j;

    const bool holdsPacket = !body.empty() && body.front().rfind("<?xml", 0) == 0;
    bool holdsChecksum = false;
    for (const std::string& b : body) holdsChecksum |= b.find("MD5(\"") != std::string::npos;

    if (kind == "example") {
      if (fence != "```xml" || !holdsPacket) {
        doc.faults.push_back(where + "example " + id + " is not a ```xml block of a whole packet");
      }
      std::string packet;
      for (const std::string& b : body) packet += b + "\n";
      doc.examples[id] = packet;
    } else if (kind == "checksum") {
      if (fence != "```text" || body.empty()) {
        doc.faults.push_back(where + "checksum " + id + " is not a ```text block");
      }
      for (const std::string& b : body) {
        std::smatch w;
        if (!std::regex_match(b, w, kWorked)) {
          doc.faults.push_back(where + "checksum " + id + " has a line that is not MD5(\"...\") = ...");
          continue;
        }
        doc.checksums[id].push_back({w[1], w[2]});
      }
    } else if (holdsPacket || holdsChecksum) {
      doc.faults.push_back(where + "an example packet or checksum without a marker");
    }
    kind.clear();
  }
  if (!kind.empty()) doc.faults.push_back("the marker of " + id + " ends the document");
  return doc;
}

const ProtocolDoc& protocolDoc() {
  static const ProtocolDoc doc = readProtocolDoc();
  return doc;
}

// The document's example `id`; fails the test when there is none.
std::string example(const std::string& id) {
  const auto found = protocolDoc().examples.find(id);
  if (found == protocolDoc().examples.end()) {
    ADD_FAILURE() << "docs/protocol.md has no example " << id;
    return "";
  }
  return found->second;
}

// Root name and elements (name, text) of a packet text.
struct PacketParts {
  std::string root;
  XmlElements elements;
};

PacketParts partsOf(const std::string& packet) {
  PacketParts parts;
  tinyxml2::XMLDocument doc(true, tinyxml2::PRESERVE_WHITESPACE);
  if (doc.Parse(packet.c_str(), packet.size()) != tinyxml2::XML_SUCCESS) return parts;
  const tinyxml2::XMLElement* root = doc.RootElement();
  if (!root) return parts;
  parts.root = root->Name();
  for (const tinyxml2::XMLElement* e = root->FirstChildElement(); e; e = e->NextSiblingElement()) {
    parts.elements.emplace_back(e->Name(), e->GetText() ? e->GetText() : "");
  }
  return parts;
}

std::string elementOf(const std::string& packet, const std::string& name) {
  for (const auto& [element, text] : partsOf(packet).elements) {
    if (element == name) return text;
  }
  return "";
}

// The examples and worked checksums that the tests below check. A new
// example in the document needs its check here, and the other way round.
const std::set<std::string> kConsolePackets = {"a1", "b1", "a2", "a3"};
const std::set<std::string> kStationPackets = {
    "a1-answer", "b1-answer", "b1-update-a", "a2-answer", "a2-update-b",
    "a3-answer", "a3-update-b", "a4-answer", "a5-answer"};
const std::set<std::string> kOtherPackets = {"radioinfo", "beacon"};
const std::set<std::string> kChecksums = {"a1", "a1-answer", "a2", "b1", "empty"};

// The station of the document.
constexpr const char* kStationName = "shack-pi";
constexpr const char* kStationAddress = "192.168.1.50";
constexpr const char* kStationMac = "b8:27:eb:12:34:56";
constexpr unsigned kBand = 5;

TEST(ProtocolDocTest, EveryExampleAndChecksumIsMarkedAndChecked) {
  const ProtocolDoc& doc = protocolDoc();
  EXPECT_TRUE(doc.faults.empty()) << ::testing::PrintToString(doc.faults);

  std::set<std::string> checked = kConsolePackets;
  checked.insert(kStationPackets.begin(), kStationPackets.end());
  checked.insert(kOtherPackets.begin(), kOtherPackets.end());
  std::set<std::string> found;
  for (const auto& [id, packet] : doc.examples) found.insert(id);
  EXPECT_EQ(checked, found) << "example packets of docs/protocol.md and of this test differ";

  std::set<std::string> foundChecksums;
  for (const auto& [id, lines] : doc.checksums) foundChecksums.insert(id);
  EXPECT_EQ(kChecksums, foundChecksums) << "worked checksums of docs/protocol.md and of this test differ";
}

TEST(ProtocolDocTest, WorkedChecksumsAreTheStationsDigests) {
  for (const auto& [id, lines] : protocolDoc().checksums) {
    for (const WorkedChecksum& worked : lines) {
      EXPECT_EQ(md5Hex(worked.text), worked.digest) << "checksum " << id << " of " << worked.text;
    }
    // A checksum of an example packet is that packet's CheckSumMD5.
    const auto packet = protocolDoc().examples.find(id);
    if (packet != protocolDoc().examples.end()) {
      ASSERT_EQ(lines.size(), 1u) << "checksum " << id;
      EXPECT_EQ(lines[0].digest, elementOf(packet->second, "CheckSumMD5")) << "checksum " << id;
    }
  }
}

TEST(ProtocolDocTest, EveryExampleIsInTheFormTheStationPrints) {
  for (const auto& [id, packet] : protocolDoc().examples) {
    const PacketParts parts = partsOf(packet);
    EXPECT_FALSE(parts.root.empty()) << "example " << id << " is not XML";
    EXPECT_EQ(printXmlPacket(parts.root, parts.elements), packet) << "example " << id;
  }
}

class ProtocolDocStationTest : public StationTest {
 protected:
  void SetUp() override {
    StationTest::SetUp();
    OvaRaspberryPi& rpi = OvaRPi;
    rpi.rpiVersion = RPiVersion;
    rpi.rpiNetName = kStationName;
    rpi.rpiIpAddress = kStationAddress;
    rpi.rpiMacAddress = kStationMac;
    rpi.bandixVerbose = false;
    rpi.SetClassOvaRPiAttributes();
    rpi.SetClassGPIOInputAttributes();
    rpi.SetClassGPIOOutputAttributes();
    rpi.SetClassOvaConAttributes(0);
  }
};

TEST_F(ProtocolDocStationTest, BeaconIsTheStationsBeacon) {
  EXPECT_EQ(buildBeaconPacket(), example("beacon"));
}

TEST_F(ProtocolDocStationTest, RadioInfoIsTheStationsReportOfKeyedPtt) {
  OvaRPi.consoles[1].rpiNr = "1";  // console number 1's RPiNr
  OvaRPi.bcdValue = kBand;
  OvaRPi.isTx = true;
  EXPECT_EQ(buildRadioInfoPacketToSend(), example("radioinfo"));
}

TEST_F(ProtocolDocStationTest, EmptyAnswerChecksumIsTheStationsText) {
  OvaConsoles& slot = OvaRPi.consoles[1];
  slot.assignedBytes = "****************";
  slot.assignedBits = "0000000000000000";
  OvaRPi.bcdValue = 15;
  OvaRPi.isTx = false;
  ASSERT_EQ(protocolDoc().checksums.count("empty"), 1u);
  const WorkedChecksum& worked = protocolDoc().checksums.at("empty").front();
  EXPECT_EQ(sentChecksumText(1), worked.text);
  EXPECT_EQ(md5Hex(sentChecksumText(1)), worked.digest);
}

// The walk-through with two consoles, run against the station's main loop
// over real sockets: the consoles sit in a namespace of their own, joined by
// a veth pair, at the station's port and at their logging ports.
class ProtocolWalkThroughTest : public ProtocolDocStationTest {
 protected:
  static constexpr int kPort = 13066;

  struct Console {
    std::unique_ptr<UdpPeer> answers;  // at the station's port
    std::unique_ptr<UdpPeer> logger;   // at its LogPort
    unsigned number;                   // the console number it gets
  };

  void SetUp() override {
    ProtocolDocStationTest::SetUp();
    REQUIRE_PRIVATE_NETWORK();
    lan_ = std::make_unique<ConsoleLan>(std::vector<std::string>{"10.213.0.2", "10.213.0.3"});
    openStationSocket(kPort);
    isProgramLaunch = false;
    // Housekeeping stays quiet: no configuration check, no beacon.
    configCheckTime = kTestEpoch + 1000000;
    OvaRPi.nextBeaconTime = kTestEpoch + 1000000;

    fakeBoard.setBcd(kBand);
    pass();  // reads the band inputs
    ASSERT_EQ(OvaRPi.bcdValue, kBand);

    a_ = {lan_->peer("10.213.0.2", kPort), lan_->peer("10.213.0.2", 12060), 1};
    b_ = {lan_->peer("10.213.0.3", kPort), lan_->peer("10.213.0.3", 12061), 2};
  }

  static void pass() {
    CapturedOutput out;
    runPass();
  }

  // The console sends the document's example `id`; one pass reads it. The
  // station must accept it and form the checksum text the document shows.
  void send(Console& from, const std::string& id) {
    SCOPED_TRACE("console packet " + id);
    from.answers->sendTo(example(id), kStationLanAddress, kPort);
    ASSERT_TRUE(stationSocketReadable());
    pass();
    ASSERT_EQ(OvaRPi.consoleNumber, static_cast<int>(from.number)) << "not served";
    expectChecksumText(id, receivedChecksumText(static_cast<int>(from.number)));
  }

  // The next datagram at `socket` is the document's example `id`.
  void expectReceived(UdpPeer& socket, const std::string& id) {
    SCOPED_TRACE("packet " + id);
    const auto received = socket.receive();
    ASSERT_TRUE(received.has_value()) << "nothing arrived";
    EXPECT_EQ(*received, example(id));
  }

  // `id`, a station packet, is what `to` receives next, with the checksum
  // text the document shows for it.
  void expectStationPacket(Console& to, const std::string& id) {
    expectReceived(*to.answers, id);
    expectChecksumText(id, sentChecksumText(to.number));
  }

  static void expectChecksumText(const std::string& id, const std::string& text) {
    const auto worked = protocolDoc().checksums.find(id);
    if (worked == protocolDoc().checksums.end()) return;
    EXPECT_EQ(worked->second.front().text, text) << "checksum " << id;
  }

  void expectNothing(UdpPeer& socket) { EXPECT_FALSE(socket.receive(200).has_value()); }

  // '1' for each relay, positions 1..16, that is on.
  std::string relaysOn() const {
    std::string on;
    for (int n = 1; n <= 16; ++n) on += fakeBoard.relayOn(n) ? '1' : '0';
    return on;
  }

  std::unique_ptr<ConsoleLan> lan_;
  Console a_, b_;
};

TEST_F(ProtocolWalkThroughTest, TwoConsolesShareTheRelays) {
  // Step 1: A asks for relays 1 to 3 and gets them.
  send(a_, "a1");
  expectStationPacket(a_, "a1-answer");
  expectNothing(*b_.answers);
  EXPECT_EQ(relaysOn(), "0110000000000000");

  // Step 2: B asks for relays 3 and 4, gets 4; A is told in a notify.
  send(b_, "b1");
  expectStationPacket(b_, "b1-answer");
  expectStationPacket(a_, "b1-update-a");
  EXPECT_EQ(relaysOn(), "0111000000000000");

  // Step 3: PTT keyed: RadioInfo at both logging ports, no station packet.
  fakeBoard.setPtt(true);
  pass();
  expectReceived(*a_.logger, "radioinfo");
  expectReceived(*b_.logger, "radioinfo");
  expectNothing(*a_.answers);
  expectNothing(*b_.answers);
  EXPECT_EQ(relaysOn(), "1011000000000000");

  // Step 4: A's checksum carries the keyed PTT; both get an assign.
  send(a_, "a2");
  expectStationPacket(a_, "a2-answer");
  expectStationPacket(b_, "a2-update-b");

  // Step 5: PTT released: RadioInfo with IsTransmitting false.
  fakeBoard.setPtt(false);
  pass();
  std::string released = example("radioinfo");
  const std::string keyed = "<IsTransmitting>true</IsTransmitting>";
  released.replace(released.find(keyed), keyed.size(), "<IsTransmitting>false</IsTransmitting>");
  for (UdpPeer* logger : {a_.logger.get(), b_.logger.get()}) {
    const auto received = logger->receive();
    ASSERT_TRUE(received.has_value());
    EXPECT_EQ(*received, released);
  }
  EXPECT_EQ(relaysOn(), "0111000000000000");

  // Step 6: A gives relay 3 back; B's update gives it to B.
  send(a_, "a3");
  expectStationPacket(a_, "a3-answer");
  expectStationPacket(b_, "a3-update-b");

  // Step 7: half a minute on, A's same packet is confirmed, showing B's relays.
  clock.advance(30);
  pass();  // the periodic RadioInfo of Auto/BCD consoles takes this pass
  send(a_, "a3");
  expectStationPacket(a_, "a4-answer");
  expectNothing(*b_.answers);

  // 61 s after B's last packet B is released; nobody is told.
  clock.advance(31);
  pass();
  EXPECT_FALSE(OvaRPi.consoles[b_.number].inUse);
  EXPECT_EQ(relaysOn(), "0100000000000000");
  expectNothing(*a_.answers);
  expectNothing(*b_.answers);
  send(a_, "a3");
  expectStationPacket(a_, "a5-answer");
}

}  // namespace
