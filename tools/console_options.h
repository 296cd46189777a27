// The command line of bandix-console: every element of the console packet,
// where to send it, and how long to wait for what comes back.
#ifndef ZUDIZERIZ_TOOLS_CONSOLE_OPTIONS_H
#define ZUDIZERIZ_TOOLS_CONSOLE_OPTIONS_H

#include <optional>
#include <string>

#include "net/xml_packet.h"

// Exit statuses that scripts can test.
constexpr int kExitAnswered = 0;    // every packet answered (listen only: something arrived)
constexpr int kExitFailure = 1;     // a socket could not be opened or a send failed
constexpr int kExitBadOptions = 2;  // the command line is wrong; nothing was sent
constexpr int kExitNoAnswer = 3;    // a packet went unanswered (listen only: nothing arrived)

// How the packet's CheckSumMD5 is made.
enum class ChecksumMode {
  Computed,  // as the station checks it
  Omitted,   // no CheckSumMD5 element: the station takes the packet unchecked
  Verbatim,  // the text given, right or wrong
};

struct ConsoleOptions {
  std::string stationAddress;  // "" when only listening
  int stationPort = 13066;
  std::string bindAddress = "0.0.0.0";

  // The packet's elements in the order the console sends them, each with its
  // text; an element given to --omit is left out. CheckSumMD5 is not here.
  XmlElements elements;

  ChecksumMode checksumMode = ChecksumMode::Computed;
  std::string checksumText;  // for Verbatim
  // The station's PTT state for the checksum; unset: the IsTx of the last
  // station packet received, "0" before the first.
  std::optional<bool> stationPtt;

  int count = 1;
  double intervalSeconds = 1.0;
  double timeoutSeconds = 2.0;
  double listenSeconds = 0.0;
  bool raw = false;
  bool help = false;

  // Text of an element, or nullptr when it is omitted.
  const std::string* element(const std::string& name) const;
};

// Parses the command line. On an error returns false with a message that
// says what is wrong in `error`.
bool parseConsoleOptions(int argc, char** argv, ConsoleOptions* options, std::string* error);

// The --help text.
std::string consoleUsage();

#endif
