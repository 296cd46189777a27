/*
 * Keeps the table of console slots: slot 0 stages each received packet, and slots 1 to maxConsoles
 * hold the consoles that have been resolved. getOvaConsoleNumber finds a console by its name,
 * address, log port and Pi number, or claims the first free slot for it, then copies the staged
 * packet's facts into that slot. Slot 0 must therefore hold the parsed packet before a console is
 * resolved. SetClassOvaConAttributes empties one slot or the whole table.
 */
#include "station/console_table.h"

#include "app/clock.h"
#include "app/output.h"
#include "station/station.h"

namespace {

// Disconnect and notice deadlines are kept in these seconds, with consoleDisconnect and
// noticeInterval added to the current value.
int64_t now() { return getMonotonicTime("seconds"); }

// The facts of a packet that travel from the staging slot to the console's slot.
void copyStagedPacket(const OvaConsoles& from, OvaConsoles& to) {
  // The assigned bits and bytes, the sent checksum and the packet and error counts are not copied:
  // they stay with the console's slot.
  to.rpiNr = from.rpiNr;
  to.radioNr = from.radioNr;
  to.requestedBits = from.requestedBits;
  to.consoleIPAddress = from.consoleIPAddress;
  to.logPort = from.logPort;
  to.source = from.source;
  to.consoleNetName = from.consoleNetName;
  to.checkSumMD5 = from.checkSumMD5;
  to.winVersion = from.winVersion;
  to.rcvdPacketTimeMs = from.rcvdPacketTimeMs;
  to.rcvdPacketLength = from.rcvdPacketLength;
  to.rcvdPacketString = from.rcvdPacketString;
  to.requestedBytes = from.requestedBytes;
  to.rcvdBcdValue = from.rcvdBcdValue;
  to.isTransmitting = from.isTransmitting;
  to.packetType = from.packetType;
}

}  // namespace

int findOvaConsoleNumber(const std::string& consoleNetName, const std::string& consoleIPAddress,
                         const std::string& logPort, const std::string& rpiNr) {
  const OvaRaspberryPi& rpi = OvaRPi;
  // All four keys must match, so a console that changes its log port or Pi number is treated as a
  // new one. Slots start at 1, which lets 0 mean that none matched.
  for (uint32_t i = 1; i <= rpi.maxConsoles; ++i) {
    const OvaConsoles& slot = rpi.consoles[i];
    if (slot.inUse && slot.consoleNetName == consoleNetName &&
        slot.consoleIPAddress == consoleIPAddress && slot.logPort == logPort &&
        slot.rpiNr == rpiNr) {
      return static_cast<int>(i);
    }
  }
  return 0;
}

int getOvaConsoleNumber(const std::string& consoleNetName, const std::string& consoleIPAddress,
                        const std::string& logPort, const std::string& rpiNr) {
  OvaRaspberryPi& rpi = OvaRPi;
  rpi.consoleNumber = 0;

  // Each packet from a known console moves its deadlines on: with consoleDisconnect 30 at second
  // 1000, its disconnectTime becomes 1030.
  if (const int found = findOvaConsoleNumber(consoleNetName, consoleIPAddress, logPort, rpiNr)) {
    OvaConsoles& slot = rpi.consoles[found];
    rpi.consoleNumber = found;
    const int64_t at = now();
    slot.disconnectTime = at + rpi.consoleDisconnect;
    slot.consoleNoticeTime = at + rpi.noticeInterval;
  }

  // A new console takes the lowest free slot. Its source is lastSource, which the parser set from
  // this packet's Source element.
  if (rpi.consoleNumber == 0) {
    for (uint32_t j = 1; j <= rpi.maxConsoles; ++j) {
      OvaConsoles& slot = rpi.consoles[j];
      if (slot.inUse) continue;
      rpi.consoleNumber = static_cast<int32_t>(j);
      rpi.consoleCount += 1;
      slot.inUse = true;
      slot.consoleNetName = consoleNetName;
      slot.consoleIPAddress = consoleIPAddress;
      slot.logPort = logPort;
      slot.rpiNr = rpiNr;
      slot.source = rpi.lastSource;
      slot.radioNr = rpi.consoles[0].radioNr;
      const int64_t at = now();
      slot.disconnectTime = at + rpi.consoleDisconnect;
      slot.consoleNoticeTime = at + rpi.noticeInterval;
      printLine("\r\n\e[1;31m" +
                printableText(getLocalTime() + " New <RadioInfo> packet from " + consoleNetName +
                              " at " + consoleIPAddress + " on port " +
                              std::to_string(rpi.rpiPort) + " Radio#" + slot.radioNr + " to RPi#" +
                              rpiNr + " as Console#" + std::to_string(j) + " of " +
                              std::to_string(rpi.consoleCount)));
      rpi.highestConsole = rpi.highestSlotInUse(rpi.highestConsole);
      break;
    }
  }

  // When every slot from 1 to maxConsoles is in use, the packet gets no slot and nothing is
  // copied.
  if (rpi.consoleNumber == 0) return 0;

  const int r = rpi.consoleNumber;
  // The checksum failure report prints this count.
  rpi.consoles[r].packetCount += 1;
  copyStagedPacket(rpi.consoles[0], rpi.consoles[r]);
  return r;
}

void OvaRaspberryPi::SetClassOvaConAttributes(int k) {
  // A k of 1 or more resets that slot alone and frees it. A k below 1 resets slots 0 to
  // maxConsoles and leaves each inUse flag as it is.
  const int first = k >= 1 ? k : 0;
  const int last = k >= 1 ? k : static_cast<int>(maxConsoles);
  for (int i = first; i <= last; ++i) {
    OvaConsoles& slot = consoles[i];
    if (k >= 1) slot.inUse = false;
    slot.slotNumber = static_cast<uint32_t>(i);
    slot.consoleNetName = "";
    slot.consoleIPAddress = "";
    slot.logPort = "";
    slot.radioNr = "";
    slot.rpiNr = "";
    slot.rcvdPacketString = "";
    slot.sendPacketString = "";
    // Second 60: a free slot's deadline is never looked at; claiming the
    // slot sets it.
    slot.disconnectTime = 60;
    slot.packetCount = 0;
    slot.checkSumErrorCount = 0;
    slot.checksumFailures = 0;
    slot.rcvdPacketTimeMs = static_cast<double>(getEpochTime("milliseconds"));
    // A single freed slot gets zeros for its requested bits, while a whole reset fills them with
    // asterisks.
    slot.requestedBits = k >= 1 ? "0000000000000000" : "****************";
    slot.requestedBytes = "****************";
    slot.assignedBytes = "****************";
    slot.rcvdBcdValue = 15;
    slot.isTransmitting = false;
    // Only the whole reset clears the received checksum.
    if (k < 1) slot.checkSumMD5 = "";
  }
}
