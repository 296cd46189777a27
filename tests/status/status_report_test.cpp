/*
 * Tests the status outputs. statusJson writes the station, band, guards, relays, consoles, update
 * state and log as a single line of JSON; statusMetrics writes counters and gauges in the
 * Prometheus text format. registerConsole fills a slot as an accepted packet would and rebuilds
 * its bit and byte strings, so ActivateRelayOutputs can drive relays from it. facts supplies the
 * values that do not come from the station. jsonString's escaping and the sixty-second window of
 * LongestPass are tested on their own.
 */
#include "status/status_report.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <string>
#include <vector>

#include "station/station.h"
#include "support/test_support.h"

namespace {

class StatusReportTest : public StationTest {
 protected:
  // Console `k` named `name`, holding relays by `bytes` with `bits`.
  void registerConsole(int k, const std::string& name, const std::string& address,
                       const std::string& bytes, const std::string& bits) {
    // Each slot goes in by hand. lastHeardTime 3 s before now and disconnectTime 57 s after it
    // come out as lastHeard 3 and disconnectIn 57.
    OvaConsoles& slot = OvaRPi.consoles[k];
    slot.inUse = true;
    slot.consoleNetName = name;
    slot.consoleIPAddress = address;
    slot.radioNr = std::to_string(k);
    slot.source = "Manual";
    slot.lastHeardTime = kTestEpoch - 3;
    slot.disconnectTime = kTestEpoch + 57;
    slot.requestedBytes = bytes;
    slot.requestedBits = bits;
    // The count is raised by hand, as the console table would do when it takes a slot.
    ++OvaRPi.consoleCount;
    // The requested bytes and bits are fixed first, and this rebuilds the slot's strings from
    // them.
    OvaRPi.BuildBitsAndBytesStrings(static_cast<unsigned>(k));
  }

  StatusFacts facts() {
    StatusFacts f;
    f.now = kTestEpoch;
    f.board = "simulated (gpio.sim)";
    f.update = "idle";
    // The second log line holds a tab, a quote and a backslash, so its JSON escaping can be
    // checked.
    f.log = {"12:00:00.000 first", "tab\"quote\\"};
    // 12345 µs comes out in the metrics as 0.012345 seconds.
    f.longestPassUs = 12345;
    f.documentsBuilt = 7;
    return f;
  }
};

// Builds the expected JSON for one relay with the keys in the order the report writes them. owner
// is given already in JSON form: either a quoted, escaped string or null.
std::string relay(int n, bool on, const char* code, const char* owner, bool held = false,
                  const char* label = "") {
  return std::string("{\"number\":") + std::to_string(n) + ",\"on\":" + (on ? "true" : "false") +
         ",\"code\":\"" + code + "\",\"owner\":" + owner + ",\"held\":" +
         (held ? "true" : "false") + ",\"label\":\"" + label + "\"}";
}

// Console 1 asks for codes T and A on relays 1 and 4, and console 2 asks for R on relay 3. Relay 2
// carries a label, and console 2 has a name that is not valid UTF-8.
TEST_F(StatusReportTest, JsonOfAStationWithTwoConsoles) {
  OvaRPi.rpiNetName = "pi-shack";
  OvaRPi.rpiIpAddress = "192.168.1.20";
  OvaRPi.rpiVersion = "2.2.0";
  OvaRPi.launchTime = kTestEpoch - 3600;
  OvaRPi.bcdValue = 9;
  OvaRPi.hotSwitchGuard = true;
  OvaRPi.relayLabels[2] = "40 m <beam>";
  OvaRPi.SetClassGPIOOutputAttributes();
  registerConsole(1, "<script>alert('x')</script>", "10.0.0.2", "T**A", "0001");
  registerConsole(2, "B\xff\"\n", "10.0.0.3", "**R*************", "0000000000000000");
  OvaRPi.consoles[2].checksumFailures = 4;
  OvaRPi.ActivateRelayOutputs();
  // The owner asks relay 4 off while transmitting: the guard holds it on.
  OvaRPi.isTx = true;
  OvaRPi.consoles[1].requestedBits = "0000";
  OvaRPi.BuildBitsAndBytesStrings(1);
  OvaRPi.ActivateRelayOutputs();

  const char* hostile = "\"\\u003cscript\\u003ealert(\\u0027x\\u0027)\\u003c/script\\u003e\"";
  // The byte that is not valid UTF-8 becomes U+FFFD, and the quote and newline are escaped.
  const char* b = "\"B\xEF\xBF\xBD\\\"\\n\"";
  std::string relays = relay(1, true, "T", hostile) + "," +
                       relay(2, false, "*", "null", false, "40 m \\u003cbeam\\u003e") + "," +
                       relay(3, false, "R", b) + "," + relay(4, true, "A", hostile, true);
  // Relays 5 to 16 have no code and no owner, which makes sixteen relay entries.
  for (int n = 5; n <= 16; ++n) relays += "," + relay(n, false, "*", "null");
  // Uptime is 3600 s because launchTime is an hour before facts.now. Band 9 is named "10 m", and
  // the error count of 4 comes from console 2's slot.
  EXPECT_EQ(statusJson(OvaRPi, facts()),
            std::string("{\"station\":{\"name\":\"\",\"host\":\"pi-shack\",\"address\":"
                        "\"192.168.1.20\",\"version\":\"2.2.0\",\"uptime\":3600,\"board\":"
                        "\"simulated (gpio.sim)\"},\"ptt\":true,\"band\":9,\"bandName\":\"10 m\","
                        "\"relays\":[") +
                relays +
                "],\"consoles\":[{\"number\":1,\"name\":" + hostile +
                ",\"address\":\"10.0.0.2\",\"radio\":\"1\",\"mode\":\"Manual\",\"lastHeard\":3,"
                "\"disconnectIn\":57,\"checksumFailures\":0},{\"number\":2,\"name\":" + b +
                ",\"address\":\"10.0.0.3\",\"radio\":\"2\",\"mode\":\"Manual\",\"lastHeard\":3,"
                "\"disconnectIn\":57,\"checksumFailures\":4}],\"update\":\"idle\",\"log\":[\"12:00:00.000 first\","
                "\"tab\\\"quote\\\\\"]}\n");
}

// Hostile consoles with names as long as a datagram allows, and a log full
// of lines that escape to six bytes a byte: the document stays within its
// bound, the names are cut, and the log keeps its newest lines.
TEST_F(StatusReportTest, JsonStaysWithinItsBoundWhateverTheNetworkSent) {
  OvaRPi.SetClassGPIOOutputAttributes();
  for (int k = 1; k <= 30; ++k) {
    // Names of 4000 bytes of '<', each growing to six bytes when escaped. Only console 1 asks for
    // a code, A on all sixteen relays, so it owns every relay.
    registerConsole(k, std::string(4000, '<') + std::to_string(k), "10.0.0.2",
                    k == 1 ? std::string(16, 'A') : std::string(16, '*'), std::string(16, '1'));
    OvaRPi.consoles[k].radioNr = std::string(4000, '&');
    OvaRPi.consoles[k].source = std::string(4000, '\'');
  }
  OvaRPi.ActivateRelayOutputs();
  StatusFacts f = facts();
  f.log.clear();
  // One hundred log lines, each 300 bytes of '>' that also escape to six bytes apiece.
  for (int i = 0; i < 100; ++i) f.log.push_back(std::to_string(i) + std::string(297, '>'));

  const std::string text = statusJson(OvaRPi, f);
  // The document is built within kStatusJsonBytes and still parses, so whatever is dropped goes
  // whole.
  EXPECT_LE(text.size(), kStatusJsonBytes);
  const nlohmann::json status = nlohmann::json::parse(text);
  ASSERT_EQ(status["consoles"].size(), 30u);
  const std::string name = status["consoles"][0]["name"];
  // A name is cut to 64 bytes before escaping: 61 '<' plus the three-byte ellipsis.
  EXPECT_EQ(name, std::string(61, '<') + "\xE2\x80\xA6");
  // The relay owner is the same cut name as in the console list.
  EXPECT_EQ(status["relays"][0]["owner"], name);
  // The radio is cut to 16 bytes: 13 '&' plus the ellipsis.
  EXPECT_EQ(status["consoles"][0]["radio"], std::string(13, '&') + "\xE2\x80\xA6");
  const std::vector<std::string> log = status["log"];
  ASSERT_GT(log.size(), 10u);
  ASSERT_LT(log.size(), 100u);
  // The log that is kept is a tail of the given lines, the newest ones, in their original order.
  EXPECT_EQ(log, std::vector<std::string>(f.log.end() - static_cast<long>(log.size()), f.log.end()));
}

TEST_F(StatusReportTest, BandNameOfTheCode) {
  const struct {
    uint32_t band;
    const char* name;
  } cases[] = {{0, ""}, {1, "160 m"}, {5, "20 m"}, {10, "6 m"}, {11, ""}, {15, ""}};
  for (const auto& c : cases) {
    OvaRPi.bcdValue = c.band;
    const nlohmann::json status = nlohmann::json::parse(statusJson(OvaRPi, facts()));
    EXPECT_EQ(status["bandName"], c.name) << c.band;
  }
}

TEST(JsonStringTest, EscapesMarkupControlBytesAndBrokenUtf8) {
  const struct {
    std::string text;
    std::string json;
  } cases[] = {
      {"", "\"\""},
      {"plain 1/2", "\"plain 1/2\""},
      {"<&>'", "\"\\u003c\\u0026\\u003e\\u0027\""},
      {"\"\\", "\"\\\"\\\\\""},
      {std::string("\x01\x1b\x7f\t\r\n", 6), "\"\\u0001\\u001b\\u007f\\t\\r\\n\""},
      {"\xC3\xA9\xE2\x82\xAC\xF0\x9F\x93\xBB", "\"\xC3\xA9\xE2\x82\xAC\xF0\x9F\x93\xBB\""},
      {"\xC3", "\"\xEF\xBF\xBD\""},                     // cut short
      {"\xC0\xAF", "\"\xEF\xBF\xBD\xEF\xBF\xBD\""},     // overlong
      {"\xED\xA0\x80", "\"\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\""},  // surrogate
      {"\xF4\x90\x80\x80x", "\"\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBDx\""},
  };
  // In the invalid cases, each bad byte becomes one U+FFFD. The overlong pair gives two, the
  // surrogate gives three, and the last gives four before the plain 'x'.
  for (const auto& c : cases) EXPECT_EQ(jsonString(c.text), c.json) << c.text;
}

TEST_F(StatusReportTest, MetricsInThePrometheusTextFormat) {
  OvaRPi.packetsReceived = 12;
  OvaRPi.packetsAnswered = 10;
  OvaRPi.packetsRejected = 2;
  OvaRPi.checksumFailures = 1;
  OvaRPi.beaconsReceived = 3;
  OvaRPi.isTx = true;
  OvaRPi.SetClassGPIOOutputAttributes();
  registerConsole(1, "A", "10.0.0.2", "T**A", "0001");
  OvaRPi.ActivateRelayOutputs();
  // With isTx set and console 1 holding relays 1 and 4, ptt reads 1 and relays_on reads 2. The
  // document count of 7 and the longest pass come from facts.
  const std::string text = statusMetrics(OvaRPi, facts());
  for (const char* line : {"zudizeriz_packets_received_total 12\n",
                           "zudizeriz_packets_answered_total 10\n",
                           "zudizeriz_packets_rejected_total 2\n",
                           "zudizeriz_checksum_failures_total 1\n",
                           "zudizeriz_beacons_received_total 3\n", "zudizeriz_consoles 1\n",
                           "zudizeriz_relays_on 2\n", "zudizeriz_ptt 1\n",
                           "zudizeriz_status_documents_total 7\n",
                           "zudizeriz_longest_pass_seconds 0.012345\n",
                           "# TYPE zudizeriz_packets_received_total counter\n",
                           "# TYPE zudizeriz_relays_on gauge\n"}) {
    EXPECT_NE(text.find(line), std::string::npos) << line;
  }
}

// With guard outputs: their state and settings in the JSON (after the band)
// and their counts in the metrics; without them, neither says a word of them.
TEST_F(StatusReportTest, GuardsInTheJsonAndTheMetrics) {
  OvaRPi.SetClassGPIOOutputAttributes();
  const std::string bare = statusJson(OvaRPi, facts());
  // Without any guard output, the JSON has no "guards" key and the metrics name no inhibit series.
  EXPECT_EQ(bare.find("guards"), std::string::npos);
  EXPECT_EQ(statusMetrics(OvaRPi, facts()).find("inhibit"), std::string::npos);

  // The second field sets the active level: false shows up as LOW and true as HIGH.
  OvaRPi.txInhibit = GuardOutput{9, false, false};
  OvaRPi.pttOut = GuardOutput{10, true, false};
  OvaRPi.relaySettleMs = 20;
  OvaRPi.sequencerLeadMs = 30;
  OvaRPi.sequencerTailMs = 40;
  OvaRPi.SetClassGPIOInputAttributes();
  OvaRPi.SetGuardOutputs();
  // A console asking for T on relay 1 is taken in before PTT is pressed, so the relays are set up
  // at that point.
  registerConsole(1, "A", "10.0.0.2", "T***", "0000");
  clock.advanceMilliseconds(20);
  OvaRPi.DriveGuardsWhenDue();  // the relays set up have settled
  clock.advanceMilliseconds(80);
  fakeBoard.setPtt(true);
  ASSERT_TRUE(OvaRPi.IsPTTChanged());
  OvaRPi.ActivateRelayOutputs();  // T moves: inhibited, the radio waits
  clock.advanceMilliseconds(5);
  StatusFacts f = facts();
  f.nowUs = getMonotonicTime("microseconds");
  const std::string json = statusJson(OvaRPi, f);
  // At this point inhibitedSeconds is 0.025: the first 20 ms of settling after setup, plus 5 ms of
  // the settle that is still running.
  const std::string guards =
      "\"band\":0,\"bandName\":\"\",\"guards\":{\"txInhibit\":{\"pin\":9,\"activeLevel\":\"LOW\",\"active\":true,"
      "\"settleMs\":20},\"pttOut\":{\"pin\":10,\"activeLevel\":\"HIGH\",\"active\":false,"
      "\"leadMs\":30,\"tailMs\":40},\"state\":\"TX requested (relays settling)\","
      "\"inhibitedSeconds\":0.025,\"sequencedTransmissions\":0,\"changesHeld\":0},"
      "\"relays\":[";
  EXPECT_NE(json.find(guards), std::string::npos) << json;

  // The second settle ends 20 ms after the move, which brings inhibit time to 0.040. After the 30
  // ms lead, PTT out is keyed and counts one sequenced transmission.
  clock.advanceMilliseconds(15);
  OvaRPi.DriveGuardsWhenDue();  // settled
  clock.advanceMilliseconds(30);
  OvaRPi.DriveGuardsWhenDue();  // keyed after the lead
  ASSERT_TRUE(OvaRPi.pttOut.isActive);
  f.nowUs = getMonotonicTime("microseconds");
  const std::string text = statusMetrics(OvaRPi, f);
  for (const char* line : {"zudizeriz_tx_inhibit 0\n", "zudizeriz_ptt_out 1\n",
                           "zudizeriz_inhibited_seconds_total 0.040000\n",
                           "zudizeriz_sequenced_transmissions_total 1\n",
                           "zudizeriz_changes_held_total 0\n",
                           "# TYPE zudizeriz_inhibited_seconds_total counter\n"}) {
    EXPECT_NE(text.find(line), std::string::npos) << line << text;
  }
}

// The window counts back from the time passed to longestUs, and with no passes recorded the answer
// is 0.
TEST(LongestPassTest, TheLongestOfTheLastSixtySeconds) {
  LongestPass passes;
  // t0 is 10^9 seconds written in microseconds.
  const int64_t t0 = 1000000000LL * 1000000;
  EXPECT_EQ(passes.longestUs(t0), 0);
  passes.record(t0, 10000);
  passes.record(t0 + 500000, 250000);
  passes.record(t0 + 30 * 1000000LL, 12000);
  EXPECT_EQ(passes.longestUs(t0 + 30 * 1000000LL), 250000);
  EXPECT_EQ(passes.longestUs(t0 + 59 * 1000000LL), 250000);
  // A minute later the long one has gone; the one of second 30 remains.
  EXPECT_EQ(passes.longestUs(t0 + 60 * 1000000LL), 12000);
  EXPECT_EQ(passes.longestUs(t0 + 90 * 1000000LL), 0);
}

}  // namespace
