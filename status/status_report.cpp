#include "status/status_report.h"

#include <charconv>

#include "app/clock.h"
#include "gpio/board.h"
#include "status/recent_lines.h"
#include "update/self_update.h"

namespace {

// Length of the UTF-8 sequence that starts at `i`, or 0 when it is not a
// valid one (overlong forms, surrogates and code points above U+10FFFF count
// as invalid).
size_t utf8Length(const std::string& text, size_t i) {
  const auto byte = [&](size_t k) { return static_cast<unsigned char>(text[k]); };
  const unsigned char c = byte(i);
  size_t length;
  unsigned char low = 0x80, high = 0xBF;  // range of the second byte
  if (c >= 0xC2 && c <= 0xDF) {
    length = 2;
  } else if (c >= 0xE0 && c <= 0xEF) {
    length = 3;
    if (c == 0xE0) low = 0xA0;
    if (c == 0xED) high = 0x9F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    length = 4;
    if (c == 0xF0) low = 0x90;
    if (c == 0xF4) high = 0x8F;
  } else {
    return 0;
  }
  if (i + length > text.size()) return 0;
  if (byte(i + 1) < low || byte(i + 1) > high) return 0;
  for (size_t k = 2; k < length; ++k) {
    if (byte(i + k) < 0x80 || byte(i + k) > 0xBF) return 0;
  }
  return length;
}

void appendNumber(std::string& out, int64_t value) {
  char digits[24];
  out.append(digits, std::to_chars(digits, digits + sizeof digits, value).ptr);
}

void appendField(std::string& out, const char* name) {
  out += '"';
  out += name;
  out += "\":";
}

void appendText(std::string& out, const char* name, const std::string& text) {
  appendField(out, name);
  out += jsonString(text);
}

void appendNumber(std::string& out, const char* name, int64_t value) {
  appendField(out, name);
  appendNumber(out, value);
}

void appendBool(std::string& out, const char* name, bool value) {
  appendField(out, name);
  out += value ? "true" : "false";
}

// The console that holds relay `n`, or nullptr.
const OvaConsoles* ownerOf(const OvaRaspberryPi& rpi, int n) {
  const GPIOOutput& output = rpi.outputs[n];
  if (!output.isAssigned || output.ownerConsole < 1 ||
      output.ownerConsole >= OvaRaspberryPi::kSlotCount) {
    return nullptr;
  }
  const OvaConsoles& slot = rpi.consoles[output.ownerConsole];
  return slot.inUse ? &slot : nullptr;
}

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
  appendNumber(fraction, 1000000 + microseconds % 1000000);
  text += fraction.substr(1);
  return text;
}

bool guardsConfigured(const OvaRaspberryPi& rpi) {
  return rpi.txInhibit.isConfigured() || rpi.pttOut.isConfigured();
}

// The outputs that guard the relays, their settings in force and counts.
void appendGuards(std::string& out, const OvaRaspberryPi& rpi, int64_t nowUs) {
  const auto appendOutput = [&out](const GuardOutput& guard) {
    appendNumber(out, "pin", guard.bcmPin);
    out += ',';
    appendText(out, "activeLevel", guard.activeHigh ? "HIGH" : "LOW");
    out += ',';
    appendBool(out, "active", guard.isActive);
  };
  out += "\"guards\":{\"txInhibit\":";
  if (rpi.txInhibit.isConfigured()) {
    out += '{';
    appendOutput(rpi.txInhibit);
    out += ',';
    appendNumber(out, "settleMs", rpi.relaySettleMs);
    out += '}';
  } else {
    out += "null";
  }
  out += ",\"pttOut\":";
  if (rpi.pttOut.isConfigured()) {
    out += '{';
    appendOutput(rpi.pttOut);
    out += ',';
    appendNumber(out, "leadMs", rpi.sequencerLeadMs);
    out += ',';
    appendNumber(out, "tailMs", rpi.sequencerTailMs);
    out += '}';
  } else {
    out += "null";
  }
  out += ",\"state\":";
  out += rpi.pttOut.isConfigured() ? jsonString(rpi.sequencerStateText()) : "null";
  out += ",\"inhibitedSeconds\":" + secondsText(rpi.inhibitedMicroseconds(nowUs)) + ',';
  appendNumber(out, "sequencedTransmissions", static_cast<int64_t>(rpi.sequencedTransmissions));
  out += ',';
  appendNumber(out, "changesHeld", static_cast<int64_t>(rpi.changesHeld));
  out += "},";
}

}  // namespace

StatusFacts currentStatusFacts() {
  StatusFacts facts;
  facts.now = getMonotonicTime("seconds");
  facts.nowUs = getMonotonicTime("microseconds");
  facts.board = board().description();
  facts.update = selfUpdateRunning() ? "running" : OvaRPi.rpiUpdateLink != "n/a" ? "requested"
                                                                                 : "idle";
  facts.log = recentLines();
  return facts;
}

std::string jsonString(const std::string& text) {
  static const char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(text.size() + 2);
  out += '"';
  for (size_t i = 0; i < text.size();) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    if (c >= 0x80) {
      const size_t length = utf8Length(text, i);
      if (length == 0) {
        out += "\xEF\xBF\xBD";
        ++i;
      } else {
        out.append(text, i, length);
        i += length;
      }
      continue;
    }
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\t': out += "\\t"; break;
      case '\r': out += "\\r"; break;
      default:
        if (c < 0x20 || c == 0x7F || c == '<' || c == '>' || c == '&' || c == '\'') {
          out += "\\u00";
          out += kHex[c >> 4];
          out += kHex[c & 0xF];
        } else {
          out += static_cast<char>(c);
        }
    }
    ++i;
  }
  out += '"';
  return out;
}

std::string statusJson(const OvaRaspberryPi& rpi, const StatusFacts& facts) {
  std::string out;
  out.reserve(4096 + 128 * facts.log.size());
  out += "{\"station\":{";
  appendText(out, "name", rpi.stationName);
  out += ',';
  appendText(out, "host", rpi.rpiNetName);
  out += ',';
  appendText(out, "address", rpi.rpiIpAddress);
  out += ',';
  appendText(out, "version", rpi.rpiVersion);
  out += ',';
  appendNumber(out, "uptime", facts.now - rpi.launchTime);
  out += ',';
  appendText(out, "board", facts.board);
  out += "},";
  appendBool(out, "ptt", rpi.isTx);
  out += ',';
  appendNumber(out, "band", rpi.bcdValue);
  out += ',';
  if (guardsConfigured(rpi)) appendGuards(out, rpi, facts.nowUs);
  out += "\"relays\":[";
  for (int n = 1; n <= 16; ++n) {
    const GPIOOutput& output = rpi.outputs[n];
    const OvaConsoles* owner = ownerOf(rpi, n);
    if (n > 1) out += ',';
    out += '{';
    appendNumber(out, "number", n);
    out += ',';
    appendBool(out, "on", output.pinOn);
    out += ',';
    appendText(out, "code", owner && !output.requestedByte.empty() ? output.requestedByte
                                                                   : rpi.codeNone);
    out += ',';
    appendField(out, "owner");
    out += owner ? jsonString(owner->consoleNetName) : "null";
    out += ',';
    appendBool(out, "held", output.isHeld);
    out += '}';
  }
  out += "],\"consoles\":[";
  bool first = true;
  for (uint32_t k = 1; k <= rpi.maxConsoles && k < OvaRaspberryPi::kSlotCount; ++k) {
    const OvaConsoles& slot = rpi.consoles[k];
    if (!slot.inUse) continue;
    if (!first) out += ',';
    first = false;
    out += '{';
    appendNumber(out, "number", k);
    out += ',';
    appendText(out, "name", slot.consoleNetName);
    out += ',';
    appendText(out, "address", slot.consoleIPAddress);
    out += ',';
    appendText(out, "radio", slot.radioNr);
    out += ',';
    appendText(out, "mode", slot.source);
    out += ',';
    appendNumber(out, "lastHeard", facts.now - slot.lastHeardTime);
    out += ',';
    appendNumber(out, "disconnectIn", slot.disconnectTime - facts.now);
    out += '}';
  }
  out += "],\"update\":";
  out += jsonString(facts.update);
  out += ",\"log\":[";
  for (size_t i = 0; i < facts.log.size(); ++i) {
    if (i > 0) out += ',';
    out += jsonString(facts.log[i]);
  }
  out += "]}\n";
  return out;
}

std::string statusMetrics(const OvaRaspberryPi& rpi, const StatusFacts& facts) {
  std::string out;
  const auto number = [](int64_t value) {
    std::string text;
    appendNumber(text, value);
    return text;
  };
  appendMetric(out, "zudizeriz_packets_received_total", "counter",
               "Console datagrams received.", number(static_cast<int64_t>(rpi.packetsReceived)));
  appendMetric(out, "zudizeriz_packets_answered_total", "counter",
               "Answers sent to the console of a packet.",
               number(static_cast<int64_t>(rpi.packetsAnswered)));
  appendMetric(out, "zudizeriz_packets_rejected_total", "counter",
               "Datagrams received but not taken for a console.",
               number(static_cast<int64_t>(rpi.packetsRejected)));
  appendMetric(out, "zudizeriz_checksum_failures_total", "counter",
               "Console packets whose checksum did not match.",
               number(static_cast<int64_t>(rpi.checksumFailures)));
  appendMetric(out, "zudizeriz_consoles", "gauge", "Consoles registered.",
               number(rpi.consoleCount));
  appendMetric(out, "zudizeriz_relays_on", "gauge", "Relays switched on.", number(rpi.relaysSwitchedOn()));
  appendMetric(out, "zudizeriz_ptt", "gauge", "1 while transmitting.", number(rpi.isTx ? 1 : 0));
  appendMetric(out, "zudizeriz_longest_pass_seconds", "gauge",
               "The longest pass of the main loop in the last minute, its wait included.",
               secondsText(facts.longestPassUs));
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
    if (now - second[i] < kSeconds && second[i] <= now && longest[i] > result) result = longest[i];
  }
  return result;
}
