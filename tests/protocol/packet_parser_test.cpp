#include "protocol/packet_parser.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "net/udp_endpoint.h"
#include "protocol/checksum.h"
#include "station/station.h"
#include "support/test_support.h"

namespace {

// Slot 0 holds the packet being read before it is matched to a console, so every check reads it
// there.
OvaConsoles& staging() { return OvaRPi.consoles[0]; }

// Every datagram comes from the same address, so tests differ only in the datagram's content.
void stage(const std::string& datagram) { stageDatagram(datagram, "10.213.0.2"); }

// What the main loop sees: the console is looked up only for this.
bool accepted() { return staging().rcvdPacketLength != 0 && !staging().consoleNetName.empty(); }

class PacketParserTest : public StationTest {
 protected:
  void SetUp() override {
    StationTest::SetUp();
    OvaRPi.SetClassOvaConAttributes(0);
    OvaRPi.bandixVerbose = false;
    // The station's own address; a beacon carrying it is skipped, as OwnBeaconIsSkippedSilently
    // shows.
    OvaRPi.rpiIpAddress = "10.213.0.1";
  }

  // Stages and parses `datagram`; returns what the parser printed.
  static std::string parse(const std::string& datagram) {
    stage(datagram);
    CapturedOutput out;
    // Output is captured around the parse alone and returned as text, so tests compare exactly
    // what the parser printed.
    parseRcvdPacketString();
    return out.text();
  }
};

TEST_F(PacketParserTest, FullConsolePacketIsAcceptedSilently) {
  const std::string datagram = ConsolePacket().text();
  // A complete packet prints nothing; the values checked below are ConsolePacket's defaults.
  EXPECT_EQ(parse(datagram), "");
  EXPECT_TRUE(accepted());
  const OvaConsoles& slot = staging();
  EXPECT_EQ(slot.rcvdPacketString, datagram);
  EXPECT_EQ(slot.consoleNetName, "CONSOLE-A");
  EXPECT_EQ(slot.logPort, "12060");
  EXPECT_EQ(slot.winVersion, "3.1.4");
  EXPECT_EQ(slot.source, "Auto/BCD");
  // Source is written both to the slot and to the station's lastSource.
  EXPECT_EQ(OvaRPi.lastSource, "Auto/BCD");
  EXPECT_EQ(slot.radioNr, "1");
  EXPECT_EQ(slot.rpiNr, "1");
  EXPECT_EQ(slot.requestedBits, "0010000000000000");
  EXPECT_EQ(slot.requestedBytes, "TRA*************");
  EXPECT_EQ(slot.rcvdBcdValue, 7);
  EXPECT_FALSE(slot.isTransmitting);
  EXPECT_EQ(slot.packetType, "query");
  // "n/a" is no link: it is staged as such, and nothing is pending.
  EXPECT_EQ(OvaRPi.stagedUpdateLink, "n/a");
  // Parsing never makes a link pending on its own; rpiUpdateLink stays "n/a".
  EXPECT_EQ(OvaRPi.rpiUpdateLink, "n/a");
  // The checksum is the one a console forms over requested bytes, bits, BCD 7 and PTT 0.
  EXPECT_EQ(slot.checkSumMD5, md5Hex("TRA*************001000000000000070"));
}

TEST_F(PacketParserTest, NineByteDatagramIsIgnoredSilently) {
  // A nine-byte datagram is dropped with no message, whereas ten bytes of non-XML in the next test
  // are reported.
  EXPECT_EQ(parse("<a>12</a>"), "");
  EXPECT_EQ(staging().rcvdPacketLength, 0);
}

TEST_F(PacketParserTest, TenBytesThatAreNotXmlHaveNoRoot) {
  EXPECT_EQ(parse("0123456789"), "XML_ERROR_PACKET NO ROOT ELEMENT ===================\n");
  EXPECT_EQ(staging().rcvdPacketLength, 0);
  // A cut-off console packet is no better.
  const std::string whole = ConsolePacket().text();
  // Half a console packet fails to parse and prints the same message as text that is not XML at
  // all.
  EXPECT_EQ(parse(whole.substr(0, whole.size() / 2)),
            "XML_ERROR_PACKET NO ROOT ELEMENT ===================\n");
  EXPECT_EQ(staging().rcvdPacketLength, 0);
}

TEST_F(PacketParserTest, OtherRootIsDroppedAndClearsTheStagedText) {
  // A name staged earlier is cleared with the text, so a packet with another root leaves no name
  // for the main loop to look up.
  staging().consoleNetName = "CONSOLE-A";
  EXPECT_EQ(parse("<OvaRPiPacket><PacketType>assign</PacketType></OvaRPiPacket>"),
            "XML_PACKET rcvd on this port but not an OvaWinPacket ===================\n");
  EXPECT_EQ(staging().rcvdPacketLength, 0);
  EXPECT_EQ(staging().rcvdPacketString, "");
  EXPECT_EQ(staging().consoleNetName, "");
}

TEST_F(PacketParserTest, MissingConsoleNetNameDropsThePacket) {
  const std::string lastSource = OvaRPi.lastSource;
  // Source carries a new value to show it is not read when the name is missing: lastSource keeps
  // its old value.
  EXPECT_EQ(parse(ConsolePacket().without("ConsoleNetName").set("Source", "Manual").text()),
            "XML_ERROR_CONSOLE NETNAME ELEMENT=================\n");
  EXPECT_EQ(staging().rcvdPacketLength, 0);
  EXPECT_EQ(OvaRPi.lastSource, lastSource);
}

// Each element of a console packet, left out of a packet that follows one
// carrying it: its message, the packet still accepted, the value kept.
TEST_F(PacketParserTest, MissingElementIsReportedAndKeepsThePreviousValue) {
  struct Case {
    const char* element;
    const char* message;
    const char* previous;  // carried by the packet before; "" keeps the default
    // Reads the field that the element fills, so each case compares the same field before and
    // after the element is left out.
    std::function<std::string()> value;
  };
  const Case cases[] = {
      {"LogPort", "XML_ERROR_PARSING_LogPort =================", "12061",
       [] { return staging().logPort; }},
      {"WinVersion", "XML_ERROR_PARSING_WinVersion =================", "3.2.0-beta",
       [] { return staging().winVersion; }},
      {"Source", "XML_ERROR_PARSING_Source =================", "Manual",
       [] { return OvaRPi.lastSource + "|" + staging().source; }},
      {"ConsoleDisconnect", "XML_ERROR_PARSING_ConsoleDisconnect =================", "45",
       [] { return std::to_string(OvaRPi.consoleDisconnect); }},
      {"RadioNr", "XML_ERROR_PARSING_RadioNr =================", "2",
       [] { return staging().radioNr; }},
      {"RPiNr", "XML_ERROR_PARSING_RPiNr =================", "3",
       [] { return staging().rpiNr; }},
      {"RequestedBits", "XML_ERROR_PARSING_RequestedBits =================", "1111000000000000",
       [] { return staging().requestedBits; }},
      {"BCDValue", "XML_ERROR_PARSING_RcvdBCDValue =================", "9",
       [] { return std::to_string(staging().rcvdBcdValue); }},
      {"IsTransmitting", "XML_ERROR_PARSING_RcvdIsTx ====================", "true",
       [] { return std::string(staging().isTransmitting ? "true" : "false"); }},
      {"RequestedBytes", "XML_ERROR_PARSING_RequestedBytes =================", "AAAA************",
       [] { return staging().requestedBytes; }},
      {"PacketType", "XML_ERROR_PARSING_ PacketType =================", "status",
       [] { return staging().packetType; }},
      {"CheckSumMD5", "XML_ERROR_PARSING_CheckSumMD5 =================", "",
       [] { return staging().checkSumMD5; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.element);
    ConsolePacket packet;
    // The first packet differs from the defaults in this element alone, so a kept value can be
    // told from a default one.
    if (*c.previous) packet.set(c.element, c.previous);
    ASSERT_EQ(parse(packet.text()), "");
    ASSERT_TRUE(accepted());
    const std::string before = c.value();
    if (*c.previous) {
      // For Source the value joins lastSource and the slot's source, so the previous text is
      // looked for within it.
      EXPECT_NE(before.find(c.previous), std::string::npos) << before;
    }

    // without removes the element from the same packet; its message is printed, yet the packet is
    // still accepted.
    EXPECT_EQ(parse(packet.without(c.element).text()), std::string(c.message) + "\n");
    EXPECT_TRUE(accepted());
    // The value is that of the packet before: a missing element leaves its field untouched.
    EXPECT_EQ(c.value(), before);
  }
}

TEST_F(PacketParserTest, MissingElementsAreReportedInPacketOrder) {
  ConsolePacket packet;
  for (const char* element :
       {"LogPort", "WinVersion", "Source", "ConsoleDisconnect", "RadioNr", "RPiNr",
        "RequestedBits", "BCDValue", "IsTransmitting", "RequestedBytes", "PacketType",
        "RPiUpdateLink", "CheckSumMD5"}) {
    // Every element but ConsoleNetName is removed, since without a name the packet would be
    // dropped at once.
    packet.without(element);
  }
  // One message per element in the order they are read; some messages name something other than
  // the element, such as RcvdBCDValue for BCDValue.
  EXPECT_EQ(parse(packet.text()),
            "XML_ERROR_PARSING_LogPort =================\n"
            "XML_ERROR_PARSING_WinVersion =================\n"
            "XML_ERROR_PARSING_Source =================\n"
            "XML_ERROR_PARSING_ConsoleDisconnect =================\n"
            "XML_ERROR_PARSING_RadioNr =================\n"
            "XML_ERROR_PARSING_RPiNr =================\n"
            "XML_ERROR_PARSING_RequestedBits =================\n"
            "XML_ERROR_PARSING_RcvdBCDValue =================\n"
            "XML_ERROR_PARSING_RcvdIsTx ====================\n"
            "XML_ERROR_PARSING_RequestedBytes =================\n"
            "XML_ERROR_PARSING_ PacketType =================\n"
            "XML_ERROR_PARSING_ RPiUpdateLink =================\n"
            "XML_ERROR_PARSING_CheckSumMD5 =================\n");
  // With every element but the name missing, the packet is still accepted.
  EXPECT_TRUE(accepted());
}

TEST_F(PacketParserTest, EmptyElementsChangeNothingAndPrintNothing) {
  ASSERT_EQ(parse(ConsolePacket().set("LogPort", "12061").set("RadioNr", "2").text()), "");
  // Empty elements are neither read nor reported: values of the packet before stay, unlike a
  // missing element, which prints a message.
  EXPECT_EQ(parse(ConsolePacket().empty("LogPort").empty("RadioNr").empty("Source").text()), "");
  EXPECT_TRUE(accepted());
  EXPECT_EQ(staging().logPort, "12061");
  EXPECT_EQ(staging().radioNr, "2");
  EXPECT_EQ(OvaRPi.lastSource, "Auto/BCD");
}

TEST_F(PacketParserTest, RestrictedStationNameMustMatchExactly) {
  // With a restricted name the console's name must equal it exactly; below, the same name in lower
  // case is refused.
  OvaRPi.stationName = "CONSOLE-A";
  EXPECT_EQ(parse(ConsolePacket().text()), "");
  EXPECT_TRUE(accepted());

  // The notice deadline is kept so the refused packet can be shown not to push it.
  const int64_t noticeTime = OvaRPi.nextNoticeTime;
  clock.advance(5);
  EXPECT_EQ(parse(ConsolePacket().set("ConsoleNetName", "console-a").set("Source", "Manual").text()),
            "Packet ConsoleNetName and Restricted Station Net Name do not match===========\n");
  EXPECT_EQ(staging().rcvdPacketLength, 0);
  // Only the staged name changed.
  EXPECT_EQ(staging().consoleNetName, "console-a");
  EXPECT_EQ(OvaRPi.lastSource, "Auto/BCD");
  // Neither lastSource nor the notice deadline moved for the refused name, though the clock
  // advanced.
  EXPECT_EQ(OvaRPi.nextNoticeTime, noticeTime);
}

TEST_F(PacketParserTest, AnyNameIsAcceptedWithoutRestriction) {
  OvaRPi.stationName = "";
  EXPECT_EQ(parse(ConsolePacket().set("ConsoleNetName", "shack pc 2").text()), "");
  EXPECT_TRUE(accepted());
  EXPECT_EQ(staging().consoleNetName, "shack pc 2");
}

TEST_F(PacketParserTest, EmptyConsoleNetNameIsReportedAndTheRestIsRead) {
  staging().consoleNetName = "";
  EXPECT_EQ(parse(ConsolePacket().empty("ConsoleNetName").set("Source", "Manual").text()),
            "Packet StationName is null ===== ??? ======================\n");
  EXPECT_FALSE(accepted());
  EXPECT_EQ(staging().consoleNetName, "");
  EXPECT_EQ(OvaRPi.lastSource, "Manual");
}

TEST_F(PacketParserTest, EveryConsolePacketPushesTheIdleNotice) {
  clock.advance(100);
  parse(ConsolePacket().text());
  // Each accepted packet sets the notice deadline to the clock's time plus noticeInterval.
  EXPECT_EQ(OvaRPi.nextNoticeTime, kTestEpoch + 100 + OvaRPi.noticeInterval);
}

TEST_F(PacketParserTest, IsTransmittingIsTrueOnlyForExactlyTrue) {
  // Only the exact text "true" sets isTransmitting; other cases, spaces and "1" all read as false.
  const std::pair<const char*, bool> cases[] = {
      {"true", true}, {"True", false}, {" true", false}, {"TRUE", false}, {"1", false},
      {"false", false}};
  for (const auto& [text, expected] : cases) {
    // Starting from the opposite value makes each case show a change.
    staging().isTransmitting = !expected;
    parse(ConsolePacket().set("IsTransmitting", text).text());
    EXPECT_TRUE(accepted()) << text;
    EXPECT_EQ(staging().isTransmitting, expected) << "'" << text << "'";
  }
}

// Leading digits count; a time below one second (a text without digits gives
// 0) is refused like a missing element: the banner, and the time stays.
TEST_F(PacketParserTest, ConsoleDisconnectTakesLeadingDigitsOfAtLeastOneSecond) {
  const char kBanner[] = "XML_ERROR_PARSING_ConsoleDisconnect =================\n";
  struct Case {
    const char* text;
    int32_t expected;
    const char* output;
  };
  // Leading spaces and a plus sign are skipped and reading stops at the first non-digit, so "20s"
  // gives 20; zero, negative values and texts without leading digits, including " +0x10" (read as
  // 0), are refused and 33 stays.
  const Case cases[] = {{"45", 45, ""},          {" 30", 30, ""},     {"20s", 20, ""},
                        {"+7", 7, ""},           {"1", 1, ""},        {"0", 33, kBanner},
                        {"-5", 33, kBanner},     {"never", 33, kBanner}, {"s20", 33, kBanner},
                        {" +0x10", 33, kBanner}, {"-0", 33, kBanner}};
  for (const Case& c : cases) {
    // 33 marks the kept value, so a refused text leaves 33.
    OvaRPi.consoleDisconnect = 33;
    EXPECT_EQ(parse(ConsolePacket().set("ConsoleDisconnect", c.text).text()), c.output)
        << "'" << c.text << "'";
    EXPECT_TRUE(accepted()) << c.text;
    EXPECT_EQ(OvaRPi.consoleDisconnect, c.expected) << "'" << c.text << "'";
  }
}

TEST_F(PacketParserTest, BcdValueTakesLeadingDigits) {
  const std::pair<const char*, int32_t> cases[] = {
      {"7", 7}, {" 12", 12}, {"+3", 3}, {"-2", -2}, {"9abc", 9}, {"x9", 0}, {"", 15}};
  for (const auto& [text, expected] : cases) {
    staging().rcvdBcdValue = 15;
    ConsolePacket packet;
    if (*text) {
      packet.set("BCDValue", text);
    } else {
      packet.empty("BCDValue");
    }
    // Signed over the value the station reads, as a console would form it.
    packet.set("CheckSumMD5",
               md5Hex("TRA*************0010000000000000" + std::to_string(expected) + "0"));
    EXPECT_EQ(parse(packet.text()), "") << "'" << text << "'";
    EXPECT_EQ(staging().rcvdBcdValue, expected) << "'" << text << "'";
  }
}

// The parser only stages the link of the packet; the receive step makes it
// the pending request once the packet is accepted for a console.
TEST_F(PacketParserTest, UpdateLinkNeedsZipAndGivesTheFileName) {
  struct Case {
    const char* link;
    const char* staged;
    const char* fileName;
  };
  // Only a link ending in lower-case ".zip" is staged, with the text after the last slash as its
  // file name; a bare name is its own file name; anything else stages "n/a" and no file name.
  const Case cases[] = {
      {"http://192.0.2.9/bandix/zudizeriz-2.3.0.zip", "http://192.0.2.9/bandix/zudizeriz-2.3.0.zip",
       "zudizeriz-2.3.0.zip"},
      {"zudizeriz.zip", "zudizeriz.zip", "zudizeriz.zip"},
      {"http://192.0.2.9/bandix/ZUDIZERIZ.ZIP", "n/a", ""},
      {"http://192.0.2.9/bandix/zudizeriz.tar.gz", "n/a", ""},
      {"n/a", "n/a", ""},
      // A link that the downloader would take for an option is refused.
      {"-O/usr/local/bin/zudizeriz.zip", "n/a", ""},
      {"--output-document=/etc/rc.local.zip", "n/a", ""},
  };
  for (const Case& c : cases) {
    // "stale" shows that each parse rewrites the file name, also to empty.
    OvaRPi.stagedUpdateFileName = "stale";
    parse(ConsolePacket().set("RPiUpdateLink", c.link).text());
    EXPECT_TRUE(accepted()) << c.link;
    EXPECT_EQ(OvaRPi.stagedUpdateLink, c.staged) << c.link;
    EXPECT_EQ(OvaRPi.stagedUpdateFileName, c.fileName) << c.link;
    EXPECT_EQ(OvaRPi.rpiUpdateLink, "n/a") << c.link;
  }
}

TEST_F(PacketParserTest, EmptyOrMissingUpdateLinkStagesNothing) {
  parse(ConsolePacket().set("RPiUpdateLink", "http://192.0.2.9/z.zip").text());
  ASSERT_EQ(OvaRPi.stagedUpdateLink, "http://192.0.2.9/z.zip");
  // An empty link element prints nothing and clears the staged link and file name.
  EXPECT_EQ(parse(ConsolePacket().empty("RPiUpdateLink").text()), "");
  EXPECT_EQ(OvaRPi.stagedUpdateLink, "");
  EXPECT_EQ(OvaRPi.stagedUpdateFileName, "");
  parse(ConsolePacket().set("RPiUpdateLink", "http://192.0.2.9/z.zip").text());
  // A missing link element is reported and also leaves nothing staged.
  EXPECT_EQ(parse(ConsolePacket().without("RPiUpdateLink").text()),
            "XML_ERROR_PARSING_ RPiUpdateLink =================\n");
  EXPECT_EQ(OvaRPi.stagedUpdateLink, "");
}

TEST_F(PacketParserTest, UpdateLinkOfAnUncheckedPacketIsStaged) {
  // A packet without a checksum element is still accepted, and its link is staged.
  parse(ConsolePacket().without("CheckSumMD5").set("RPiUpdateLink", "http://192.0.2.9/z.zip").text());
  EXPECT_TRUE(accepted());
  EXPECT_EQ(OvaRPi.stagedUpdateLink, "http://192.0.2.9/z.zip");
}

// Without a name of its own the packet would pass as the console whose name
// is still staged, past the station-name restriction.
TEST_F(PacketParserTest, UpdateLinkOfANamelessPacketIsNotStaged) {
  OvaRPi.stationName = "CONSOLE-A";
  parse(ConsolePacket().text());
  // An empty name stages no link, even though the name staged from the packet before would pass
  // the restriction.
  EXPECT_EQ(parse(ConsolePacket().empty("ConsoleNetName").set("RPiUpdateLink", "http://192.0.2.9/z.zip").text()),
            "Packet StationName is null ===== ??? ======================\n");
  EXPECT_EQ(OvaRPi.stagedUpdateLink, "");
}

TEST_F(PacketParserTest, EmptyChecksumIsTestedAgainstThePreviousOne) {
  ASSERT_EQ(parse(ConsolePacket().text()), "");
  // Same state: the checksum staged from the packet before still fits.
  EXPECT_EQ(parse(ConsolePacket().empty("CheckSumMD5").text()), "");
  EXPECT_TRUE(accepted());
  // Another state: it no longer does.
  EXPECT_EQ(parse(ConsolePacket().set("RequestedBits", "1110000000000000").empty("CheckSumMD5").text()),
            "Received CheckSumMD5 from Console failed in packet 0 / 1\n");
  // The mismatch drops the packet like any failed checksum.
  EXPECT_EQ(staging().rcvdPacketLength, 0);
}

TEST_F(PacketParserTest, PacketFailingItsChecksumIsDroppedAfterItsFieldsWereRead) {
  const std::string good = ConsolePacket().text();
  ASSERT_EQ(parse(good), "");
  clock.advance(30);
  const std::string bad = ConsolePacket()
                              .set("Source", "Manual")
                              .set("ConsoleDisconnect", "90")
                              .set("LogPort", "12099")
                              .set("RequestedBits", "1110000000000000")
                              .set("RPiUpdateLink", "http://192.0.2.9/z.zip")
                              .set("CheckSumMD5", md5Hex("tampered"))
                              .text();
  // The fields checked below were read from the packet although its checksum failed; only the link
  // is withheld and the text cleared.
  EXPECT_EQ(parse(bad), "Received CheckSumMD5 from Console failed in packet 0 / 1\n");
  const OvaConsoles& slot = staging();
  EXPECT_EQ(slot.rcvdPacketLength, 0);
  EXPECT_EQ(slot.rcvdPacketString, "");
  EXPECT_EQ(slot.checkSumErrorCount, 1u);
  EXPECT_EQ(OvaRPi.lastSource, "Manual");
  EXPECT_EQ(OvaRPi.consoleDisconnect, 90);
  // The notice deadline moved with this packet, from the clock advanced by 30.
  EXPECT_EQ(OvaRPi.nextNoticeTime, kTestEpoch + 30 + OvaRPi.noticeInterval);
  EXPECT_EQ(slot.logPort, "12099");
  EXPECT_EQ(slot.requestedBits, "1110000000000000");
  // An update is staged only from a packet that passed.
  EXPECT_EQ(OvaRPi.stagedUpdateLink, "");
  EXPECT_EQ(OvaRPi.stagedUpdateFileName, "");
  EXPECT_EQ(OvaRPi.rpiUpdateLink, "n/a");
}

TEST_F(PacketParserTest, FailedPacketStagesNoLink) {
  parse(ConsolePacket().set("RPiUpdateLink", "http://192.0.2.9/a.zip").text());
  parse(ConsolePacket()
            .set("RPiUpdateLink", "http://192.0.2.9/b.zip")
            .set("CheckSumMD5", md5Hex("tampered"))
            .text());
  // The failed packet also clears the link staged by the good packet before it.
  EXPECT_EQ(OvaRPi.stagedUpdateLink, "");
  EXPECT_EQ(OvaRPi.stagedUpdateFileName, "");
}

// Everything reading a packet leaves behind, in one text.
std::string readResult() {
  const OvaConsoles& slot = staging();
  std::string text;
  // Joins every string and number the parser writes into one text, so two readings can be compared
  // at once.
  for (const std::string* field : std::initializer_list<const std::string*>
       {&slot.consoleNetName, &slot.logPort, &slot.winVersion, &slot.source, &OvaRPi.lastSource,
        &slot.radioNr, &slot.rpiNr, &slot.requestedBits, &slot.requestedBytes, &slot.packetType,
        &slot.checkSumMD5, &OvaRPi.stagedUpdateLink, &OvaRPi.stagedUpdateFileName,
        &slot.rcvdPacketString}) {
    text += *field + "|";
  }
  return text + std::to_string(slot.rcvdBcdValue) + "|" + std::to_string(slot.isTransmitting) +
         "|" + std::to_string(OvaRPi.consoleDisconnect) + "|" +
         std::to_string(OvaRPi.nextNoticeTime) + "|" + std::to_string(slot.rcvdPacketLength) +
         "|" + std::to_string(slot.checkSumErrorCount);
}

// Consoles take turns and repeat their packets: a packet read before leaves
// exactly what reading it the first time left, whatever came in between.
TEST_F(PacketParserTest, RepeatedPacketsLeaveWhatTheirFirstReadingLeft) {
  // Packets 3 and 4 are faults: a checksum that does not fit and a disconnect time of 0.
  const std::string packets[] = {
      ConsolePacket().text(),
      ConsolePacket().set("ConsoleNetName", "CONSOLE-B").set("Source", "Manual")
          .set("RPiUpdateLink", "http://192.0.2.9/files/z.zip").text(),
      ConsolePacket().set("ConsoleNetName", "CONSOLE-C").set("ConsoleDisconnect", "45")
          .set("IsTransmitting", "true").set("BCDValue", "12").set("LogPort", "12077").text(),
      // Faults: read afresh each time, their messages printed again.
      ConsolePacket().set("ConsoleNetName", "CONSOLE-D").set("CheckSumMD5", md5Hex("x")).text(),
      ConsolePacket().set("ConsoleNetName", "CONSOLE-E").set("ConsoleDisconnect", "0").text(),
  };
  // The same turns twice from a fresh station: once as the station reads
  // them, once with every packet read afresh.
  const int order[] = {0, 1, 2, 3, 4, 2, 0, 1, 1, 4, 3, 0, 2, 2, 3, 1};
  auto readInTurn = [&](bool afresh) {
    // SetUp again resets the station, and the clock returns to the epoch, so both runs start from
    // the same state.
    SetUp();
    clock.set(kTestEpoch);
    std::vector<std::string> results;
    for (const int i : order) {
      clock.advance(1);
      // Clears whatever is kept of packets already accepted, so each parse in this run reads its
      // packet as new.
      if (afresh) forgetAcceptedPackets();
      results.push_back(parse(packets[i]));
      results.push_back(readResult());
    }
    return results;
  };
  const std::vector<std::string> asRead = readInTurn(false);
  // Equal results show that a packet read before leaves what reading it afresh leaves.
  EXPECT_EQ(asRead, readInTurn(true));
  // Packet 0 the first and the second time: the notice deadline moved with
  // the clock. The faulty packet is reported each time.
  EXPECT_NE(asRead[1], asRead[13]);
  // Packet 3 is read at turns 3 and 10 (entries 6 and 20); its failure count goes from 1 to 2, so
  // it is checked again each time.
  EXPECT_EQ(asRead[6], "Received CheckSumMD5 from Console failed in packet 0 / 1\n");
  EXPECT_EQ(asRead[20], "Received CheckSumMD5 from Console failed in packet 0 / 2\n");
}

// What a known packet leaves still depends on the station: its PTT (in the
// checksum) and its restricted name.
TEST_F(PacketParserTest, RepeatedPacketIsCheckedAgainstTheStation) {
  const std::string packet = ConsolePacket().set("RPiUpdateLink", "http://192.0.2.9/z.zip").text();
  ASSERT_EQ(parse(packet), "");
  ASSERT_TRUE(accepted());

  OvaRPi.isTx = true;
  // The same bytes now fail because the station's PTT is part of the checked text; the drop also
  // clears the staged link.
  EXPECT_EQ(parse(packet), "Received CheckSumMD5 from Console failed in packet 0 / 1\n");
  EXPECT_EQ(staging().rcvdPacketLength, 0);
  EXPECT_EQ(staging().rcvdPacketString, "");
  EXPECT_EQ(OvaRPi.stagedUpdateLink, "");
  OvaRPi.isTx = false;
  // Back in RX the packet passes again and stages its link again.
  EXPECT_EQ(parse(packet), "");
  EXPECT_TRUE(accepted());
  EXPECT_EQ(OvaRPi.stagedUpdateLink, "http://192.0.2.9/z.zip");

  OvaRPi.stationName = "CONSOLE-B";
  // A name restriction set later applies to the repeated packet too.
  EXPECT_EQ(parse(packet),
            "Packet ConsoleNetName and Restricted Station Net Name do not match===========\n");
  EXPECT_FALSE(accepted());
}

// A packet that lacks an element keeps the value of the packet before it,
// whichever that was: such a packet is read afresh each time.
TEST_F(PacketParserTest, PacketWithAMissingElementIsReadAfreshEachTime) {
  const std::string without = ConsolePacket().without("LogPort").text();
  parse(ConsolePacket().set("LogPort", "12061").text());
  // The kept value is that of the packet just before, 12061 and then 12062.
  EXPECT_EQ(parse(without), "XML_ERROR_PARSING_LogPort =================\n");
  EXPECT_EQ(staging().logPort, "12061");
  parse(ConsolePacket().set("LogPort", "12062").text());
  EXPECT_EQ(parse(without), "XML_ERROR_PARSING_LogPort =================\n");
  EXPECT_EQ(staging().logPort, "12062");
  EXPECT_TRUE(accepted());
}

// A beacon of another station, at an address other than the station's own 10.213.0.1.
const char kOtherBeacon[] =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
    "<OvaRPiBeacon>\n"
    "    <RPiNetName>tower-pi</RPiNetName>\n"
    "    <RPiIPAddress>10.213.0.7</RPiIPAddress>\n"
    "    <RPiMACAddress>b8:27:eb:00:00:07</RPiMACAddress>\n"
    "    <RPiVersion>2.2.0</RPiVersion>\n"
    "</OvaRPiBeacon>\n";

TEST_F(PacketParserTest, OwnBeaconIsSkippedSilently) {
  std::string own = kOtherBeacon;
  // The same beacon at the station's own address is skipped without a line.
  own.replace(own.find("10.213.0.7"), 10, "10.213.0.1");
  EXPECT_EQ(parse(own), "");
  EXPECT_EQ(staging().rcvdPacketLength, 0);
}

TEST_F(PacketParserTest, OtherPisBeaconIsOneCyanLine) {
  // In quiet mode a beacon prints one coloured line with the other station's name and address, and
  // is never accepted as a console packet.
  EXPECT_EQ(parse(kOtherBeacon),
            "\r\n\x1b[1;36m12:00:00.000 OvaRPi Beacon RCVD broadcast 255.255.255.255 from RPi "
            "tower-pi at 10.213.0.7\x1b[0;m\n");
  EXPECT_EQ(staging().rcvdPacketLength, 0);
}

TEST_F(PacketParserTest, VerboseBeaconIsFollowedByItsDocument) {
  OvaRPi.bandixVerbose = true;
  // Verbose mode adds the received document after the line.
  EXPECT_EQ(parse(kOtherBeacon),
            "\r\n\x1b[1;36m12:00:00.000 OvaRPi Beacon RCVD broadcast 255.255.255.255 from RPi "
            "tower-pi at 10.213.0.7\x1b[0;m\n" +
                std::string(kOtherBeacon) + "\n");
}

// TinyXML-2 turns "&#27;" into a real escape byte: another Pi's texts reach
// the terminal with their control bytes shown as "?".
TEST_F(PacketParserTest, ControlBytesInABeaconShowAsQuestionMarks) {
  OvaRPi.bandixVerbose = true;
  std::string beacon = kOtherBeacon;
  // Escape and bell entities go into the name and an escape into the address; echo is the expected
  // document with each of them shown as a single '?'.
  beacon.replace(beacon.find("tower-pi"), 8, "tower&#27;[2J&#7;");
  beacon.replace(beacon.find("10.213.0.7"), 10, "10.213.0.7&#27;[31m");
  std::string echo = kOtherBeacon;
  echo.replace(echo.find("tower-pi"), 8, "tower?[2J?");
  echo.replace(echo.find("10.213.0.7"), 10, "10.213.0.7?[31m");
  EXPECT_EQ(parse(beacon),
            "\r\n\x1b[1;36m12:00:00.000 OvaRPi Beacon RCVD broadcast 255.255.255.255 from RPi "
            "tower?[2J? at 10.213.0.7?[31m\x1b[0;m\n" +
                echo + "\n");
}

TEST_F(PacketParserTest, BeaconWithoutNameAndAddressReportsBoth) {
  // A missing address and a missing name each print a message, address first, and placeholders
  // take their places in the line.
  EXPECT_EQ(parse("<OvaRPiBeacon><RPiVersion>2.2.0</RPiVersion></OvaRPiBeacon>"),
            "RPiIPAddress element missing from Beacon packet =================\n"
            "RPi NetName element missing from Beacon packet =================\n"
            "\r\n\x1b[1;36m12:00:00.000 OvaRPi Beacon RCVD broadcast 255.255.255.255 from RPi "
            "No_RPi_NetName at No_IP_Address\x1b[0;m\n");
  EXPECT_EQ(staging().rcvdPacketLength, 0);
}

}  // namespace
