// What bandix-console puts on the wire and how it reads what comes back.
#ifndef ZUDIZERIZ_TOOLS_CONSOLE_PACKETS_H
#define ZUDIZERIZ_TOOLS_CONSOLE_PACKETS_H

#include <optional>
#include <string>

#include "tools/console_options.h"

// The CheckSumMD5 the station expects: MD5 of the requested bytes, the
// requested bits, the BCD value (as the station converts it) and the
// station's own PTT state "0" or "1".
std::string consoleChecksum(const std::string& requestedBytes, const std::string& requestedBits,
                            const std::string& bcdValue, bool stationPtt);

// The OvaWinPacket text of the options, its CheckSumMD5 made as they say.
std::string buildConsolePacket(const ConsoleOptions& options, bool stationPtt);

// One received datagram as the console sees it.
struct ReceivedDatagram {
  // "assign", "confirm", "notify" (or another PacketType) for an OvaRPiPacket;
  // "RadioInfo"; "beacon"; "OvaWinPacket"; "unknown" for anything else.
  std::string type;
  bool isStationPacket = false;  // root OvaRPiPacket
  // The station's PTT state the datagram reports (IsTx, IsTransmitting).
  std::optional<bool> stationPtt;
  // An OvaRPiPacket whose CheckSumMD5 is none of the two its own elements
  // give (AssignedBytes, AssignedBits, BCDValue and the station's PTT state,
  // receiving or transmitting): a console drops it.
  bool checksumWrong = false;
  // The elements worth a glance, "Name=text" joined by spaces.
  std::string summary;
};

ReceivedDatagram describeDatagram(const std::string& text);

#endif
