/*
 * Builds the two reports a station serves from its record: a JSON document for the status page and
 * metrics in the Prometheus text format. currentStatusFacts gathers the clock, board, update state
 * and log lines, which statusJson and statusMetrics take beside the record. Both leave out their
 * guard part unless a TX-inhibit or PTT output is configured. Console texts, relay labels and the
 * station's name and host are cut to byte bounds, and the whole JSON is escaped so that no markup
 * character appears raw. LongestPass keeps a sixty-slot ring, one slot per second, of the longest
 * loop pass.
 */
#include "status/status_report.h"

#include <charconv>

#include <nlohmann/json.hpp>

#include "app/clock.h"
#include "gpio/board.h"
#include "status/recent_lines.h"
#include "update/self_update.h"

namespace {

// Keys in the order written, as docs/status.md lists them.
using Json = nlohmann::ordered_json;

// The longest text of the network (a console's name, say) or of the owner
// (a relay's label) in the document; the log's lines have their own bound.
constexpr size_t kNameBytes = 64;
// Short texts: a console's radio number and mode.
constexpr size_t kShortTextBytes = 16;

// Writes the decimal digits of value with no heap buffer. 24 bytes hold the longest int64_t,
// "-9223372036854775808" at 20 characters, so to_chars cannot run out of room and ptr marks the
// end.
void appendNumber(std::string& out, int64_t value) {
  char digits[24];
  out.append(digits, std::to_chars(digits, digits + sizeof digits, value).ptr);
}

// The document as text: UTF-8 as it is, a byte that is not part of valid
// UTF-8 replaced by U+FFFD. The library writes "<", ">", "&", "'" and DEL
// as they are; JSON's own marks include none of them, so each one found
// stands inside a string and is escaped here (\u003c ...): a page that put
// a text into markup by mistake would still get no markup from the network.
std::string jsonText(const Json& value) {
  // Compact (-1 means no indentation), non-ASCII kept as raw UTF-8 bytes (ensure_ascii false), and
  // invalid UTF-8 replaced rather than thrown on, which the library's strict handler would do for
  // raw network text.
  const std::string plain = value.dump(-1, ' ', false, Json::error_handler_t::replace);
  std::string out;
  // Each escape turns one byte into six; the 64 spare bytes cover about a dozen escapes before the
  // string must grow.
  out.reserve(plain.size() + 64);
  // The library has already escaped quotes, backslashes and control bytes below 0x20, so only the
  // five listed bytes change here. Bytes of multibyte UTF-8 characters are all 0x80 or above and
  // pass through as they are.
  for (const char c : plain) {
    switch (c) {
      case '<': out += "\\u003c"; break;
      case '>': out += "\\u003e"; break;
      case '&': out += "\\u0026"; break;
      case '\'': out += "\\u0027"; break;
      case '\x7F': out += "\\u007f"; break;
      default: out += c;
    }
  }
  return out;
}

// Each text goes through cutText with its byte bound before it becomes a JSON string, so it brings
// at most maxBytes of text before escaping.
Json text(const std::string& value, size_t maxBytes) { return cutText(value, maxBytes); }

// The console that holds relay `n`, or nullptr.
const OvaConsoles* ownerOf(const OvaRaspberryPi& rpi, int n) {
  const GPIOOutput& output = rpi.outputs[n];
  // Slot 0 is never an owner: ownerConsole must lie from 1 to kSlotCount - 1 before it may index
  // consoles.
  if (!output.isAssigned || output.ownerConsole < 1 ||
      output.ownerConsole >= OvaRaspberryPi::kSlotCount) {
    return nullptr;
  }
  const OvaConsoles& slot = rpi.consoles[output.ownerConsole];
  // An assignment that points at a slot no longer in use also gives nullptr, so the relay is
  // reported free rather than owned by an empty slot.
  return slot.inUse ? &slot : nullptr;
}

// One metric in the text exposition format: a HELP line, a TYPE line and one unlabelled sample,
// e.g. "# HELP zudizeriz_ptt 1 while transmitting." then "# TYPE zudizeriz_ptt gauge" then
// "zudizeriz_ptt 0".
void appendMetric(std::string& out, const char* name, const char* type, const char* help,
                  const std::string& value) {
  out += "# HELP ";
  out += name;
  out += ' ';
  out += help;
  out += "\n# TYPE ";
  out += name;
  out += ' ';
  out += type;
  out += '\n';
  out += name;
  out += ' ';
  out += value;
  out += '\n';
}

// Microseconds as seconds with six decimals ("0.075000").
std::string secondsText(int64_t microseconds) {
  std::string text;
  appendNumber(text, microseconds / 1000000);
  text += '.';
  std::string fraction;
  // Adding 1000000 pads the fraction with leading zeros. For 75000 µs the whole part is 0, and
  // 1075000 prints as "1075000"; dropping its leading 1 leaves "075000", giving "0.075000". For
  // 2500000 the result is "2.500000".
  appendNumber(fraction, 1000000 + microseconds % 1000000);
  text += fraction.substr(1);
  return text;
}

// The same test decides whether the guards object is in the JSON and whether the guard metrics are
// written; without the object the page hides its guard line.
bool guardsConfigured(const OvaRaspberryPi& rpi) {
  return rpi.txInhibit.isConfigured() || rpi.pttOut.isConfigured();
}

// The outputs that guard the relays, their settings in force and counts.
Json guardsJson(const OvaRaspberryPi& rpi, int64_t nowUs) {
  const auto output = [](const GuardOutput& guard) {
    Json json = Json::object();
    json["pin"] = guard.bcmPin;
    json["activeLevel"] = guard.activeHigh ? "HIGH" : "LOW";
    json["active"] = guard.isActive;
    return json;
  };
  Json guards = Json::object();
  // Keys are set to null before the configured case fills them. The ordered document keeps each
  // key where it was first written, so the key order is the same whether or not an output is
  // configured. An unconfigured output reads as null, which the page skips.
  guards["txInhibit"] = nullptr;
  if (rpi.txInhibit.isConfigured()) {
    guards["txInhibit"] = output(rpi.txInhibit);
    guards["txInhibit"]["settleMs"] = rpi.relaySettleMs;
  }
  guards["pttOut"] = nullptr;
  guards["state"] = nullptr;
  if (rpi.pttOut.isConfigured()) {
    guards["pttOut"] = output(rpi.pttOut);
    guards["pttOut"]["leadMs"] = rpi.sequencerLeadMs;
    guards["pttOut"]["tailMs"] = rpi.sequencerTailMs;
    guards["state"] = rpi.sequencerStateText();
  }
  // Microseconds become fractional seconds, e.g. 1500000 gives 1.5; the page shows one decimal.
  guards["inhibitedSeconds"] = static_cast<double>(rpi.inhibitedMicroseconds(nowUs)) / 1e6;
  guards["sequencedTransmissions"] = rpi.sequencedTransmissions;
  guards["changesHeld"] = rpi.changesHeld;
  return guards;
}

}  // namespace

StatusFacts currentStatusFacts() {
  // longestPassUs and documentsBuilt are left at zero here.
  StatusFacts facts;
  facts.now = getMonotonicTime("seconds");
  // Station times are kept in monotonic seconds and guard times in microseconds; both come from
  // the monotonic clock, so a step of the wall clock does not shift ages or uptime.
  facts.nowUs = getMonotonicTime("microseconds");
  facts.board = board().description();
  // A running update outranks a requested one; any update link other than "n/a" counts as a
  // request.
  facts.update = selfUpdateRunning() ? "running" : OvaRPi.rpiUpdateLink != "n/a" ? "requested"
                                                                                 : "idle";
  facts.log = recentLines();
  return facts;
}

// Uses the same escaping as the document, so the log budget below measures each line exactly as it
// will be written.
std::string jsonString(const std::string& text) { return jsonText(Json(text)); }

std::string statusJson(const OvaRaspberryPi& rpi, const StatusFacts& facts) {
  Json station = Json::object();
  // Name and host are cut to kNameBytes; address and version are written whole.
  station["name"] = text(rpi.stationName, kNameBytes);
  station["host"] = text(rpi.rpiNetName, kNameBytes);
  station["address"] = rpi.rpiIpAddress;
  station["version"] = rpi.rpiVersion;
  station["uptime"] = facts.now - rpi.launchTime;
  station["board"] = facts.board;

  Json relays = Json::array();
  // Relays 1 to 16 in order, one entry each; index 0 of outputs is not reported.
  for (int n = 1; n <= 16; ++n) {
    const GPIOOutput& output = rpi.outputs[n];
    const OvaConsoles* owner = ownerOf(rpi, n);
    Json relay = Json::object();
    relay["number"] = n;
    relay["on"] = output.pinOn;
    // A relay shows the requested byte only while a console in use owns it and that byte is not
    // empty. Otherwise it shows codeNone, so a relay whose console's slot is no longer in use
    // reads as free.
    relay["code"] = text(owner && !output.requestedByte.empty() ? output.requestedByte
                                                                 : rpi.codeNone,
                         kShortTextBytes);
    // null, not an empty string, marks a free relay; the page shows it as blank.
    relay["owner"] = owner ? text(owner->consoleNetName, kNameBytes) : Json(nullptr);
    relay["held"] = output.isHeld;
    relay["label"] = text(rpi.relayLabels[n], kNameBytes);
    relays.push_back(std::move(relay));
  }

  Json consoles = Json::array();
  // Stops at maxConsoles or at the last slot, whichever comes first, so a larger maximum cannot
  // index past consoles. Unused slots leave gaps in the numbers: with maxConsoles 3 and slot 2
  // free, consoles 1 and 3 are listed.
  for (uint32_t k = 1; k <= rpi.maxConsoles && k < OvaRaspberryPi::kSlotCount; ++k) {
    const OvaConsoles& slot = rpi.consoles[k];
    if (!slot.inUse) continue;
    Json console = Json::object();
    console["number"] = k;
    console["name"] = text(slot.consoleNetName, kNameBytes);
    console["address"] = text(slot.consoleIPAddress, kNameBytes);
    console["radio"] = text(slot.radioNr, kShortTextBytes);
    console["mode"] = text(slot.source, kShortTextBytes);
    // Both in whole seconds: lastHeard counts up from the console's lastHeardTime, and
    // disconnectIn counts down to its disconnectTime.
    console["lastHeard"] = facts.now - slot.lastHeardTime;
    console["disconnectIn"] = slot.disconnectTime - facts.now;
    console["checksumFailures"] = slot.checksumFailures;
    consoles.push_back(std::move(console));
  }

  Json status = Json::object();
  status["station"] = std::move(station);
  status["ptt"] = rpi.isTx;
  status["band"] = rpi.bcdValue;
  // A code at or beyond kBcdCodeCount gets an empty name instead of an index into bandNames; the
  // page then shows only the code.
  status["bandName"] = rpi.bcdValue < kBcdCodeCount ? rpi.bandNames[rpi.bcdValue] : "";
  // The key is absent, not null, when no guard output is configured.
  if (guardsConfigured(rpi)) status["guards"] = guardsJson(rpi, facts.nowUs);
  status["relays"] = std::move(relays);
  status["consoles"] = std::move(consoles);
  status["update"] = facts.update;
  // The log starts as an empty array so that everything else, the array's brackets included, can
  // be measured first.
  status["log"] = Json::array();

  // The log takes the room the rest leaves, its newest lines first: the
  // whole document stays within kStatusJsonBytes however long the lines
  // and names that the network sent.
  const std::string withoutLog = jsonText(status);
  // One byte is kept for the closing newline. Example: a 60000-byte document without its log
  // leaves 65536 - 60001 = 5535 bytes for lines.
  size_t room = kStatusJsonBytes > withoutLog.size() + 1 ? kStatusJsonBytes - withoutLog.size() - 1
                                                         : 0;
  size_t first = facts.log.size();
  while (first > 0) {
    // Lines are counted from the newest back, each with a comma. The first line in the array needs
    // none, so the sum runs one byte over what is written, and the document stays within
    // kStatusJsonBytes.
    const size_t size = jsonString(facts.log[first - 1]).size() + 1;  // and its comma
    // Stops at the first line that does not fit, so the kept lines are always an unbroken run of
    // the newest ones.
    if (size > room) break;
    room -= size;
    --first;
  }
  // When no line fits or the log is empty, the document already measured is returned without a
  // second dump.
  if (first == facts.log.size()) return withoutLog + '\n';
  Json& log = status["log"];
  // Lines are pushed oldest first, the order of facts.log, so the page's joined log reads downward
  // in time.
  for (size_t i = first; i < facts.log.size(); ++i) log.push_back(facts.log[i]);
  return jsonText(status) + '\n';
}

std::string statusMetrics(const OvaRaspberryPi& rpi, const StatusFacts& facts) {
  std::string out;
  // Counters pass through static_cast<int64_t> because appendNumber takes a signed value.
  const auto number = [](int64_t value) {
    std::string text;
    appendNumber(text, value);
    return text;
  };
  appendMetric(out, "zudizeriz_packets_received_total", "counter",
               "Datagrams received, the station's own beacons left out.", number(static_cast<int64_t>(rpi.packetsReceived)));
  appendMetric(out, "zudizeriz_packets_answered_total", "counter",
               "Answers sent to the console of a packet.",
               number(static_cast<int64_t>(rpi.packetsAnswered)));
  appendMetric(out, "zudizeriz_packets_rejected_total", "counter",
               "Datagrams received but neither taken for a console nor another Pi's beacon.",
               number(static_cast<int64_t>(rpi.packetsRejected)));
  appendMetric(out, "zudizeriz_beacons_received_total", "counter",
               "Beacons of other Pis received.",
               number(static_cast<int64_t>(rpi.beaconsReceived)));
  appendMetric(out, "zudizeriz_checksum_failures_total", "counter",
               "Console packets whose checksum did not match.",
               number(static_cast<int64_t>(rpi.checksumFailures)));
  appendMetric(out, "zudizeriz_status_documents_total", "counter",
               "Times /status.json was built: once per pass at most, however many requests.",
               number(static_cast<int64_t>(facts.documentsBuilt)));
  appendMetric(out, "zudizeriz_consoles", "gauge", "Consoles registered.",
               number(rpi.consoleCount));
  appendMetric(out, "zudizeriz_relays_on", "gauge", "Relays switched on.", number(rpi.relaysSwitchedOn()));
  appendMetric(out, "zudizeriz_ptt", "gauge", "1 while transmitting.", number(rpi.isTx ? 1 : 0));
  // Written as seconds with six decimals, so the sample keeps microsecond precision.
  appendMetric(out, "zudizeriz_longest_pass_seconds", "gauge",
               "The longest pass of the main loop in the last minute, its wait included.",
               secondsText(facts.longestPassUs));
  // Guard metrics follow the same test as the JSON's guards object; both gauges are written even
  // when only one of the two outputs is configured.
  if (guardsConfigured(rpi)) {
    appendMetric(out, "zudizeriz_tx_inhibit", "gauge", "1 while the TX-inhibit output is active.",
                 number(rpi.txInhibit.isActive ? 1 : 0));
    appendMetric(out, "zudizeriz_ptt_out", "gauge", "1 while the PTT output keys the radio.",
                 number(rpi.pttOut.isActive ? 1 : 0));
    appendMetric(out, "zudizeriz_inhibited_seconds_total", "counter",
                 "Time the TX-inhibit output was active.",
                 secondsText(rpi.inhibitedMicroseconds(facts.nowUs)));
    appendMetric(out, "zudizeriz_sequenced_transmissions_total", "counter",
                 "Times the sequencer keyed the radio.",
                 number(static_cast<int64_t>(rpi.sequencedTransmissions)));
    appendMetric(out, "zudizeriz_changes_held_total", "counter",
                 "Relay changes held while the radio was keyed.",
                 number(static_cast<int64_t>(rpi.changesHeld)));
  }
  return out;
}

// Seconds form a ring: second nowUs / 1000000 lands in slot second % 60. An older second found in
// the slot means the slot is being reused, so its maximum restarts from 0 before this pass is
// compared. Example: passes at 125.2 s and 185.7 s both map to slot 5, and the second one discards
// the first's value.
void LongestPass::record(int64_t nowUs, int64_t passUs) {
  const int64_t now = nowUs / 1000000;
  const int slot = static_cast<int>(now % kSeconds);
  if (second[slot] != now) {
    second[slot] = now;
    longest[slot] = 0;
  }
  if (passUs > longest[slot]) longest[slot] = passUs;
}

int64_t LongestPass::longestUs(int64_t nowUs) const {
  const int64_t now = nowUs / 1000000;
  int64_t result = 0;
  for (int i = 0; i < kSeconds; ++i) {
    // A slot counts only if its second lies within the last sixty, now included: at second 200,
    // that is seconds 141 to 200. Slots never written keep longest 0 and cannot raise the result,
    // and seconds later than now are ignored. With nothing recorded the result is 0.
    if (now - second[i] < kSeconds && second[i] <= now && longest[i] > result) result = longest[i];
  }
  return result;
}
