// Whole passes of the main loop serving consoles over a real socket: the
// consoles live in a namespace of their own, joined by a veth pair.
#include "app/station_loop.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <deque>
#include <memory>
#include <string>
#include <vector>

#include <tinyxml2.h>

#include "app/config_file.h"
#include "station/station.h"
#include "support/test_support.h"

namespace {

constexpr int kPort = 13066;
constexpr int kLogPort = 12060;

// The text of `element` in a received station packet, "" when it has none.
std::string elementText(const std::string& packet, const char* element) {
  tinyxml2::XMLDocument doc;
  if (doc.Parse(packet.c_str(), packet.size()) != tinyxml2::XML_SUCCESS) return "(not XML)";
  const tinyxml2::XMLElement* root = doc.RootElement();
  const tinyxml2::XMLElement* e = root ? root->FirstChildElement(element) : nullptr;
  return e && e->GetText() ? e->GetText() : "";
}

// A console: its socket at the station's port, and its logger's socket.
struct Console {
  std::string name;
  std::string ip;
  std::unique_ptr<UdpPeer> socket;
  std::unique_ptr<UdpPeer> logger;
};

class ServingTest : public StationTest {
 protected:
  void SetUp() override {
    StationTest::SetUp();
    REQUIRE_PRIVATE_NETWORK();
    lan_ = std::make_unique<ConsoleLan>(
        std::vector<std::string>{"10.213.0.2", "10.213.0.3", "10.213.0.4"});
    openStationSocket(kPort);

    // The start-up, less the configuration file and discovery.
    OvaRaspberryPi& rpi = OvaRPi;
    rpi.rpiVersion = RPiVersion;
    rpi.rpiNetName = "shack-pi";
    rpi.rpiIpAddress = kStationLanAddress;
    rpi.bandixVerbose = false;
    rpi.SetClassOvaRPiAttributes();
    rpi.SetClassGPIOInputAttributes();
    rpi.SetClassGPIOOutputAttributes();
    rpi.SetClassOvaConAttributes(0);
    isProgramLaunch = false;
    // Keep housekeeping quiet: no configuration check, no beacon.
    configCheckTime = kTestEpoch + 1000000;
    rpi.nextBeaconTime = kTestEpoch + 1000000;

    // The open BCD inputs make the first pass report band 15.
    pass();
    ASSERT_EQ(rpi.bcdValue, 15u);
  }

  Console& console(const std::string& name, const std::string& ip) {
    consoles_.push_back({name, ip, lan_->peer(ip, kPort), lan_->peer(ip, kLogPort)});
    return consoles_.back();
  }

  // One pass of the main loop; returns what it printed.
  static std::string pass() {
    CapturedOutput out;
    runPass();
    return out.text();
  }

  // `from` sends `packet`; the pass that reads it runs once it has arrived.
  static std::string deliver(Console& from, const ConsolePacket& packet) {
    from.socket->sendTo(packet.text(), kStationLanAddress, kPort);
    EXPECT_TRUE(stationSocketReadable()) << "nothing arrived from " << from.name;
    return pass();
  }

  // Takes what the station sent to `c` until nothing more arrives.
  static void takeEverything(Console& c) {
    while (c.socket->receive(100)) {
    }
  }

  static ConsolePacket packetOf(const Console& c, const std::string& bytes,
                                const std::string& bits) {
    ConsolePacket packet;
    packet.set("ConsoleNetName", c.name)
        .set("LogPort", std::to_string(kLogPort))
        .set("RequestedBytes", bytes)
        .set("RequestedBits", bits);
    return packet;
  }

  // Lines of `output` that mention `text`, in order.
  static std::vector<std::string> linesWith(const std::string& output, const std::string& text) {
    std::vector<std::string> found;
    for (const std::string& line : linesOf(output)) {
      if (line.find(text) != std::string::npos) found.push_back(line);
    }
    return found;
  }

  std::unique_ptr<ConsoleLan> lan_;
  std::deque<Console> consoles_;  // keeps references to its consoles
};

TEST_F(ServingTest, UnchangedConsoleIsAssignedThenConfirmed) {
  Console& a = console("CONSOLE-A", "10.213.0.2");
  const ConsolePacket packet = packetOf(a, "TRA*************", "0010000000000000");

  const std::string output = deliver(a, packet);
  const auto first = a.socket->receive();
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(*first, OvaRPi.consoles[1].sendPacketString);
  EXPECT_EQ(elementText(*first, "PacketType"), "assign");
  EXPECT_EQ(elementText(*first, "AssignedBytes"), "TRA*************");
  EXPECT_EQ(elementText(*first, "AssignedBits"), "0010000000000000");
  EXPECT_EQ(elementText(*first, "BCDValue"), "15");
  EXPECT_EQ(elementText(*first, "IsTx"), "false");
  EXPECT_EQ(linesWith(output, "SENT assign on 13066 to CONSOLE-A at 10.213.0.2").size(), 1u)
      << output;
  // T off and R on while receiving; A follows its bit.
  EXPECT_FALSE(fakeBoard.relayOn(1));
  EXPECT_TRUE(fakeBoard.relayOn(2));
  EXPECT_TRUE(fakeBoard.relayOn(3));
  EXPECT_FALSE(fakeBoard.relayOn(4));

  deliver(a, packet);
  const auto second = a.socket->receive();
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ(elementText(*second, "PacketType"), "confirm");
  EXPECT_EQ(elementText(*second, "CheckSumMD5"), elementText(*first, "CheckSumMD5"));
  EXPECT_FALSE(a.socket->receive(100).has_value());
}

TEST_F(ServingTest, AssignAnswerUpdatesEveryOtherConsoleInSlotOrder) {
  Console& a = console("CONSOLE-A", "10.213.0.2");
  Console& b = console("CONSOLE-B", "10.213.0.3");
  Console& c = console("CONSOLE-C", "10.213.0.4");

  // Alone on the station: no update.
  deliver(a, packetOf(a, "TRA*************", "0010000000000000"));
  ASSERT_TRUE(a.socket->receive().has_value());
  EXPECT_FALSE(a.socket->receive(100).has_value());

  // B's assign: A is told, unchanged, by a notify that shows B's output 4.
  deliver(b, packetOf(b, "**AB************", "0011000000000000"));
  const auto toB = b.socket->receive();
  ASSERT_TRUE(toB.has_value());
  EXPECT_EQ(elementText(*toB, "PacketType"), "assign");
  EXPECT_EQ(elementText(*toB, "AssignedBytes"), "***B************");
  EXPECT_EQ(elementText(*toB, "NetworkBytes"), "xxX*************");
  const auto toA = a.socket->receive();
  ASSERT_TRUE(toA.has_value());
  EXPECT_EQ(elementText(*toA, "PacketType"), "notify");
  EXPECT_EQ(elementText(*toA, "NetworkBytes"), "***X************");
  EXPECT_EQ(elementText(*toA, "NetworkBits"), "0001000000000000");

  // C's assign: one update to A, then one to B, in slot order.
  const std::string output = deliver(c, packetOf(c, "****A***********", "0000100000000000"));
  ASSERT_TRUE(c.socket->receive().has_value());
  const auto updateA = a.socket->receive();
  const auto updateB = b.socket->receive();
  ASSERT_TRUE(updateA.has_value());
  ASSERT_TRUE(updateB.has_value());
  EXPECT_EQ(elementText(*updateA, "PacketType"), "notify");
  EXPECT_EQ(elementText(*updateA, "NetworkBytes"), "***XX***********");
  EXPECT_EQ(elementText(*updateB, "PacketType"), "notify");
  EXPECT_EQ(elementText(*updateB, "NetworkBytes"), "xxX*X***********");
  EXPECT_FALSE(a.socket->receive(100).has_value());
  EXPECT_FALSE(b.socket->receive(100).has_value());
  const std::vector<std::string> updates = linesWith(output, "Netwk ");
  ASSERT_EQ(updates.size(), 2u) << output;
  EXPECT_EQ(updates[0],
            "             Netwk ***XX*********** 0001100000000000          SENT notify to "
            "CONSOLE-A at 10.213.0.2 on 12060");
  EXPECT_EQ(updates[1],
            "             Netwk xxX*X*********** 0010100000000000          SENT notify to "
            "CONSOLE-B at 10.213.0.3 on 12060");
}

TEST_F(ServingTest, ReleasedOutputReachesTheWaitingConsoleInTheUpdate) {
  Console& a = console("CONSOLE-A", "10.213.0.2");
  Console& b = console("CONSOLE-B", "10.213.0.3");
  deliver(a, packetOf(a, "TRA*************", "0010000000000000"));
  deliver(b, packetOf(b, "**AB************", "0011000000000000"));
  takeEverything(a);
  takeEverything(b);

  // A lets output 3 go; B, still asking for it, gets it in its update.
  fakeBoard.calls.clear();
  deliver(a, packetOf(a, "TR**************", "0000000000000000"));
  // Handed over while on: never switched off in between.
  const std::string off = "write " + std::to_string(OvaRPi.outputs[3].bcmPin) + " 1";
  EXPECT_EQ(std::count(fakeBoard.calls.begin(), fakeBoard.calls.end(), off), 0);
  const auto toA = a.socket->receive();
  ASSERT_TRUE(toA.has_value());
  EXPECT_EQ(elementText(*toA, "PacketType"), "assign");
  const auto toB = b.socket->receive();
  ASSERT_TRUE(toB.has_value());
  EXPECT_EQ(elementText(*toB, "PacketType"), "assign");
  EXPECT_EQ(elementText(*toB, "AssignedBytes"), "**AB************");
  EXPECT_EQ(OvaRPi.outputs[3].ownerConsole, 2);
  // The pins follow the new owner at once, not only at B's next packet.
  EXPECT_TRUE(fakeBoard.relayOn(3));
  EXPECT_TRUE(fakeBoard.relayOn(4));
}

// A console PC switched off: sends to it fail until its route is back. Its
// answer is neither reported as sent nor taken as known, so the console gets
// the state it missed in an "assign"; the other consoles are told as usual.
TEST_F(ServingTest, AnswerThatFailedIsAssignedAgainOnceTheConsoleIsBack) {
  Console& a = console("CONSOLE-A", "10.213.0.2");
  Console& b = console("CONSOLE-B", "10.213.0.3");
  deliver(a, packetOf(a, "TRA*************", "0010000000000000"));
  deliver(b, packetOf(b, "***B************", "0001000000000000"));
  takeEverything(a);
  takeEverything(b);

  shell("ip route add prohibit 10.213.0.2/32");
  const ConsolePacket changed = packetOf(a, "TRA*A***********", "0010100000000000");
  ::testing::internal::CaptureStderr();
  const std::string output = deliver(a, changed);
  const std::string errors = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(linesWith(output, "Error Sending Assign packet to Console").size(), 1u) << output;
  EXPECT_TRUE(linesWith(output, "SENT assign on 13066 to CONSOLE-A").empty()) << output;
  EXPECT_NE(errors.find("Mismatch in number of bytes sent: "), std::string::npos) << errors;
  // B hears of A's new output all the same.
  const auto update = b.socket->receive();
  ASSERT_TRUE(update.has_value());
  EXPECT_EQ(elementText(*update, "NetworkBytes"), "xxX*X***********");

  shell("ip route del prohibit 10.213.0.2/32");
  const std::string again = deliver(a, changed);
  const auto answer = a.socket->receive();
  ASSERT_TRUE(answer.has_value());
  EXPECT_EQ(elementText(*answer, "PacketType"), "assign");
  EXPECT_EQ(elementText(*answer, "AssignedBytes"), "TRA*A***********");
  EXPECT_EQ(linesWith(again, "SENT assign on 13066 to CONSOLE-A at 10.213.0.2").size(), 1u)
      << again;
}

TEST_F(ServingTest, ConfirmAnswerSendsNoUpdate) {
  Console& a = console("CONSOLE-A", "10.213.0.2");
  Console& b = console("CONSOLE-B", "10.213.0.3");
  const ConsolePacket fromA = packetOf(a, "TRA*************", "0010000000000000");
  deliver(a, fromA);
  deliver(b, packetOf(b, "***B************", "0001000000000000"));
  takeEverything(a);
  takeEverything(b);

  deliver(a, fromA);
  const auto toA = a.socket->receive();
  ASSERT_TRUE(toA.has_value());
  EXPECT_EQ(elementText(*toA, "PacketType"), "confirm");
  EXPECT_FALSE(b.socket->receive(200).has_value());
}

TEST_F(ServingTest, TransmitRelayFollowsPttWithoutAConsolePacket) {
  Console& a = console("CONSOLE-A", "10.213.0.2");
  deliver(a, packetOf(a, "T***************", "0000000000000000"));
  ASSERT_TRUE(a.socket->receive().has_value());
  ASSERT_FALSE(fakeBoard.relayOn(1));

  fakeBoard.setPtt(true);
  pass();
  EXPECT_TRUE(OvaRPi.isTx);
  EXPECT_TRUE(fakeBoard.relayOn(1));
  const auto keyed = a.logger->receive();
  ASSERT_TRUE(keyed.has_value());
  EXPECT_EQ(elementText(*keyed, "IsTransmitting"), "true");
  EXPECT_FALSE(a.socket->receive(100).has_value());

  fakeBoard.setPtt(false);
  pass();
  EXPECT_FALSE(fakeBoard.relayOn(1));
  const auto released = a.logger->receive();
  ASSERT_TRUE(released.has_value());
  EXPECT_EQ(elementText(*released, "IsTransmitting"), "false");
}

TEST_F(ServingTest, PttChangeWithABandChangeIsSeenOnePassLater) {
  Console& a = console("CONSOLE-A", "10.213.0.2");
  deliver(a, packetOf(a, "T***************", "0000000000000000"));
  ASSERT_TRUE(a.socket->receive().has_value());

  fakeBoard.setBcd(5);
  fakeBoard.setPtt(true);
  pass();
  EXPECT_EQ(OvaRPi.bcdValue, 5u);
  EXPECT_FALSE(OvaRPi.isTx);
  EXPECT_FALSE(fakeBoard.relayOn(1));
  const auto band = a.logger->receive();
  ASSERT_TRUE(band.has_value());
  EXPECT_EQ(elementText(*band, "BCDValue"), "5");
  EXPECT_EQ(elementText(*band, "IsTransmitting"), "false");

  pass();
  EXPECT_TRUE(OvaRPi.isTx);
  EXPECT_TRUE(fakeBoard.relayOn(1));
  const auto ptt = a.logger->receive();
  ASSERT_TRUE(ptt.has_value());
  EXPECT_EQ(elementText(*ptt, "BCDValue"), "5");
  EXPECT_EQ(elementText(*ptt, "IsTransmitting"), "true");
}

}  // namespace
