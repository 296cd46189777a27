/*
 * Turns the command line into a ConsoleOptions. Each packet element starts from its default in
 * kElementOptions, and the console name starts from the host name. getopt_long then walks the
 * arguments, and each option either overwrites an element text, checks and stores a setting, or
 * marks an element omitted. The surviving elements are copied into options->elements, in table
 * order, only after every argument is read and the send-or-listen check passes. On any error or on
 * help, that list keeps its earlier contents. consoleUsage holds the help text.
 */
#include "tools/console_options.h"

#include <arpa/inet.h>
#include <getopt.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <vector>

namespace {

// Options that set the text of one packet element.
struct ElementOption {
  // Long option name, without the leading dashes, as handed to getopt_long.
  const char* option;
  // Name of the packet element the option fills; it is also the name --omit accepts.
  const char* element;
  // Text used when the option is not given; parseConsoleOptions replaces the ConsoleNetName
  // entry's with the host name.
  const char* defaultText;
};

// In the order the console sends them. "" for ConsoleNetName: the host name.
const ElementOption kElementOptions[] = {
    {"console-name", "ConsoleNetName", ""},
    {"log-port", "LogPort", "12060"},
    {"win-version", "WinVersion", "2.2.0"},
    {"source", "Source", "Auto/BCD"},
    {"console-disconnect", "ConsoleDisconnect", "60"},
    {"radio-nr", "RadioNr", "1"},
    {"rpi-nr", "RPiNr", "1"},
    {"requested-bits", "RequestedBits", "0000000000000000"},
    {"bcd-value", "BCDValue", "15"},
    {"is-transmitting", "IsTransmitting", "false"},
    {"requested-bytes", "RequestedBytes", "****************"},
    {"packet-type", "PacketType", "query"},
    {"update-link", "RPiUpdateLink", "n/a"},
};
// Thirteen entries, whose indexes 0 to 12 double as getopt_long return values; they stay below ':'
// (58), '?' (63) and 'h' (104), so the switch can tell them apart.
constexpr int kElementCount = sizeof kElementOptions / sizeof kElementOptions[0];

// getopt_long values of the other options (element options use their index).
enum OptionId {
  // Starts at 1000 so no id collides with an element index or with a character getopt_long can
  // return; the rest count up from here.
  kTo = 1000,
  kPort,
  kBind,
  kChecksum,
  kStationPtt,
  kOmit,
  kCount,
  kInterval,
  kTimeout,
  kListen,
  kRaw,
  kHelp,
};

// Default ConsoleNetName; falls back to a fixed name when gethostname fails.
std::string hostName() {
  char name[256] = "";
  if (gethostname(name, sizeof name) != 0) return "bandix-console";
  // gethostname need not terminate a truncated name, so the last byte is forced to end the string.
  name[sizeof name - 1] = '\0';
  return name;
}

bool isIpv4(const std::string& text) {
  in_addr address{};
  // inet_pton returns 1 only for a dotted IPv4 address, so a host name such as localhost or an
  // IPv6 address is rejected.
  return inet_pton(AF_INET, text.c_str(), &address) == 1;
}

// A whole decimal number within [low, high].
bool parseInteger(const std::string& text, long low, long high, long* value) {
  if (text.empty()) return false;
  // strtol reports overflow only through errno, so errno is cleared first; a stale ERANGE would
  // otherwise reject a good number.
  errno = 0;
  char* end = nullptr;
  const long v = strtol(text.c_str(), &end, 10);
  // Rejects trailing text and out-of-range values: "80x" stops at 'x', and "70000" exceeds 65535
  // for --port. Leading spaces and a sign are still taken by strtol.
  if (*end != '\0' || errno == ERANGE || v < low || v > high) return false;
  *value = v;
  return true;
}

// A number of seconds, fractions allowed, not negative.
bool parseSeconds(const std::string& text, double* value) {
  if (text.empty()) return false;
  char* end = nullptr;
  const double v = strtod(text.c_str(), &end);
  // Fractions and exponents pass: "0.5" gives 0.5 and "1e3" gives 1000. "nan", "inf", "-1" and
  // anything above a day (86400) are refused.
  if (*end != '\0' || !std::isfinite(v) || v < 0 || v > 86400) return false;
  *value = v;
  return true;
}

}  // namespace

const std::string* ConsoleOptions::element(const std::string& name) const {
  // Linear search that returns the first element of that name. The pointer points into elements
  // and is valid only until that vector changes. An omitted element is absent from the list, hence
  // nullptr.
  for (const auto& [element, text] : elements) {
    if (element == name) return &text;
  }
  return nullptr;
}

bool parseConsoleOptions(int argc, char** argv, ConsoleOptions* options, std::string* error) {
  ConsoleOptions& o = *options;
  // Element texts, indexed like kElementOptions. A repeated option overwrites its text, so the
  // last one given wins.
  std::string texts[kElementCount];
  bool omitted[kElementCount] = {};
  for (int i = 0; i < kElementCount; ++i) texts[i] = kElementOptions[i].defaultText;
  // Set before parsing so --console-name can still override it.
  texts[0] = hostName();

  std::vector<option> table;
  for (int i = 0; i < kElementCount; ++i) {
    // The element's index is the value getopt_long returns for it, which the default case of the
    // switch uses to find its text.
    table.push_back({kElementOptions[i].option, required_argument, nullptr, i});
  }
  table.push_back({"to", required_argument, nullptr, kTo});
  table.push_back({"port", required_argument, nullptr, kPort});
  table.push_back({"bind", required_argument, nullptr, kBind});
  table.push_back({"checksum", required_argument, nullptr, kChecksum});
  table.push_back({"station-ptt", required_argument, nullptr, kStationPtt});
  table.push_back({"omit", required_argument, nullptr, kOmit});
  table.push_back({"count", required_argument, nullptr, kCount});
  table.push_back({"interval", required_argument, nullptr, kInterval});
  table.push_back({"timeout", required_argument, nullptr, kTimeout});
  table.push_back({"listen", required_argument, nullptr, kListen});
  table.push_back({"raw", no_argument, nullptr, kRaw});
  table.push_back({"help", no_argument, nullptr, kHelp});
  // getopt_long needs this all-zero entry to find the end of the table.
  table.push_back({nullptr, 0, nullptr, 0});

  // Keeps getopt_long from printing its own messages; errors go out through error instead.
  opterr = 0;
  // Restarts the scan at the first argument, so the function can be called more than once in one
  // process.
  optind = 1;
  for (;;) {
    // The leading ':' makes a missing value return ':' instead of '?', so the two errors can be
    // told apart. 'h' makes -h the only short option.
    const int id = getopt_long(argc, argv, ":h", table.data(), nullptr);
    if (id == -1) break;
    // optarg is null for options without a value and on errors.
    const std::string value = optarg ? optarg : "";
    // The argument just consumed, used only to name the option in error messages.
    const std::string given = argv[optind - 1];
    long number = 0;
    switch (id) {
      case '?':
        *error = "unknown option '" + given + "'";
        return false;
      case ':':
        *error = "option '" + given + "' needs a value";
        return false;
      case 'h':
      case kHelp:
        // Help ends parsing at once with success, so later arguments and the nothing-to-do check
        // below are never looked at.
        o.help = true;
        return true;
      case kTo:
        if (!isIpv4(value)) {
          *error = "--to: '" + value + "' is not an IPv4 address";
          return false;
        }
        o.stationAddress = value;
        break;
      case kBind:
        if (!isIpv4(value)) {
          *error = "--bind: '" + value + "' is not an IPv4 address";
          return false;
        }
        o.bindAddress = value;
        break;
      case kPort:
        if (!parseInteger(value, 1, 65535, &number)) {
          *error = "--port: '" + value + "' is not a port number (1 to 65535)";
          return false;
        }
        o.stationPort = static_cast<int>(number);
        break;
      case kChecksum:
        // "auto" and "none" are keywords; any other text, including a wrong checksum, is stored to
        // be sent unchanged.
        if (value == "auto") {
          o.checksumMode = ChecksumMode::Computed;
        } else if (value == "none") {
          o.checksumMode = ChecksumMode::Omitted;
        } else {
          o.checksumMode = ChecksumMode::Verbatim;
          o.checksumText = value;
        }
        break;
      case kStationPtt:
        // Only these four spellings are accepted; leaving the option out keeps stationPtt unset.
        if (value == "1" || value == "true") {
          o.stationPtt = true;
        } else if (value == "0" || value == "false") {
          o.stationPtt = false;
        } else {
          *error = "--station-ptt: '" + value + "' is neither 0 (receiving) nor 1 (transmitting)";
          return false;
        }
        break;
      case kOmit: {
        // CheckSumMD5 is not in kElementOptions, so omitting it changes checksumMode instead. A
        // later --checksum still overrides it, and a later --omit CheckSumMD5 overrides
        // --checksum.
        if (value == "CheckSumMD5") {
          o.checksumMode = ChecksumMode::Omitted;
          break;
        }
        int found = -1;
        // Element names are unique in the table, so at most one index matches.
        for (int i = 0; i < kElementCount; ++i) {
          if (value == kElementOptions[i].element) found = i;
        }
        if (found < 0) {
          *error = "--omit: '" + value + "' is not an element of the console packet";
          return false;
        }
        // The element's text is kept and only its membership changes, so repeating --omit for an
        // element has no further effect.
        omitted[found] = true;
        break;
      }
      case kCount:
        if (!parseInteger(value, 1, 1000000, &number)) {
          *error = "--count: '" + value + "' is not a number of packets (1 or more)";
          return false;
        }
        o.count = static_cast<int>(number);
        break;
      case kInterval:
      case kTimeout:
      case kListen: {
        // The three seconds options share one parser; name and target are picked from id so the
        // message names the option actually given.
        const char* name = id == kInterval ? "--interval" : id == kTimeout ? "--timeout" : "--listen";
        double* target = id == kInterval  ? &o.intervalSeconds
                         : id == kTimeout ? &o.timeoutSeconds
                                          : &o.listenSeconds;
        // parseSeconds writes the target only on success.
        if (!parseSeconds(value, target)) {
          *error = std::string(name) + ": '" + value + "' is not a number of seconds (0 to 86400)";
          return false;
        }
        break;
      }
      case kRaw:
        o.raw = true;
        break;
      default:
        // The remaining ids are element indexes; the range test keeps any other value from
        // indexing texts.
        if (id >= 0 && id < kElementCount) texts[id] = value;
        break;
    }
  }
  // Anything left from optind on is not an option; the first such argument is reported.
  if (optind < argc) {
    *error = "unexpected argument '" + std::string(argv[optind]) + "'";
    return false;
  }
  // Sending or listening is required: without --to, the default --listen of 0 leaves nothing to
  // do.
  if (o.stationAddress.empty() && o.listenSeconds <= 0) {
    *error = "nothing to do: give --to ADDRESS to send a packet, or --listen SECONDS to listen";
    return false;
  }

  // Cleared first so a reused ConsoleOptions keeps no elements from an earlier call. The order is
  // always that of kElementOptions, not that of the command line.
  o.elements.clear();
  for (int i = 0; i < kElementCount; ++i) {
    if (!omitted[i]) o.elements.emplace_back(kElementOptions[i].element, texts[i]);
  }
  return true;
}

// The defaults in this text are written out by hand and need changing together with
// kElementOptions, the ConsoleOptions defaults and the exit constants.
std::string consoleUsage() {
  return R"(Usage: bandix-console --to ADDRESS [OPTIONS]
       bandix-console --listen SECONDS [OPTIONS]

Stands in for a Bandix Console: sends OvaWinPacket datagrams to a station
and prints what comes back, each with its time of day (UTC) and type:
assign, confirm or notify (OvaRPiPacket), RadioInfo, beacon.

The station answers at its own port on the sender's address, so run this on
another host, or in another network namespace, than the station.

The packets, checksums and rules are described in docs/protocol.md of the
zudizeriz sources (the reference for writing a console of your own).

Where to:
  --to ADDRESS            station's IPv4 address; send packets to it
  --port PORT             station's UDP port (13066); answers, updates and
                          beacons are listened for at this port too
  --bind ADDRESS          own address to send from and listen on
                          (default: all addresses of this host)

Packet elements (any text; "" sends an empty element):
  --console-name TEXT     ConsoleNetName (default: this host's name)
  --log-port PORT         LogPort (12060); RadioInfo is listened for there
  --win-version TEXT      WinVersion (2.2.0)
  --source TEXT           Source (Auto/BCD)
  --console-disconnect S  ConsoleDisconnect, seconds (60)
  --radio-nr TEXT         RadioNr (1)
  --rpi-nr TEXT           RPiNr (1)
  --requested-bits TEXT   RequestedBits (0000000000000000)
  --bcd-value TEXT        BCDValue (15)
  --is-transmitting TEXT  IsTransmitting (false)
  --requested-bytes TEXT  RequestedBytes (****************)
  --packet-type TEXT      PacketType (query)
  --update-link TEXT      RPiUpdateLink (n/a)
  --omit ELEMENT          leave an element out (repeatable): --omit LogPort
  --checksum MODE         CheckSumMD5: auto (default) computes it as the
                          station checks it, none leaves it out, any other
                          text is sent as given
  --station-ptt 0|1       station's PTT state for the checksum (default: IsTx
                          of the last station packet received, 0 before one;
                          a packet unanswered for half the time-out then goes
                          again with the other state's checksum)

Timing:
  --count N               send N packets (1)
  --interval SECONDS      between packets of a series (1)
  --timeout SECONDS       wait this long for each answer (2)
  --listen SECONDS        after sending, or instead of sending, go on listening
                          for answers, updates, RadioInfo and beacons

Output:
  --raw                   print every packet sent and received as XML too
  --help                  this text

Answers whose CheckSumMD5 fits neither PTT state are marked and dropped.

Exit status: 0 every packet answered (listen only: something arrived),
1 a socket or send failed, 2 bad options, 3 no answer within the time-out
(listen only: nothing arrived).
)";
}
