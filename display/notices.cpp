/*
 * Runs the periodic quiet-console check: with no consoles registered it prints a station-wide "no
 * packets" notice at most once per notice interval; otherwise it walks every in-use slot,
 * releasing consoles past their disconnect time and printing a notice for those past their notice
 * time. Releasing frees the console's relays, clears its slot and lowers the console count.
 */
#include "display/notices.h"

#include "app/clock.h"
#include "app/output.h"
#include "station/station.h"

namespace {

int64_t now() { return getMonotonicTime("seconds"); }

// Prints the release message from the slot's fields first, because the lines below clear those
// fields.
void releaseConsole(uint32_t i) {
  OvaRaspberryPi& rpi = OvaRPi;
  OvaConsoles& slot = rpi.consoles[i];
  const std::string number = std::to_string(i);
  const std::string name = printableText(slot.consoleNetName);
  printLine("\r\n\e[1;31m" + getLocalTime() + " No packets from " + name + " Console #" + number +
            " in " + std::to_string(now() - slot.lastPacketTime) + " seconds.");
  printLine("\r\n\e[1;31m             Assignments held by " + name + " #" + number + " Radio #" +
            printableText(slot.radioNr) + " have been released.\e[0;m");

  rpi.SetClassOvaConAttributes(static_cast<int>(i));
  // Only relays whose owner is this console are freed; relays held by other consoles keep their
  // assignments.
  for (int n = 1; n <= 16; ++n) {
    GPIOOutput& output = rpi.outputs[n];
    if (output.ownerConsole != static_cast<int32_t>(i)) continue;
    output.isAssigned = false;
    output.ownerConsole = 0;
    output.isOn = false;
    output.requestedBit = "";
    output.requestedByte = "";
    output.assignedBit = "";
    output.assignedByte = "";
  }
  slot.requestedBits = "";
  slot.assignedBits = "";
  slot.requestedBytes = "";
  slot.assignedBytes = "";
  slot.networkBytes = "";
  slot.networkBits = "";
  slot.inUse = false;
  rpi.consoleNumber = 0;
  rpi.consoleCount -= 1;
  // Recomputed because the freed slot may have been the highest one in use.
  rpi.highestConsole = rpi.highestSlotInUse(rpi.highestConsole);
}

void noticeQuietConsole(uint32_t i) {
  OvaRaspberryPi& rpi = OvaRPi;
  OvaConsoles& slot = rpi.consoles[i];
  const std::string number = std::to_string(i);
  const std::string name = printableText(slot.consoleNetName);
  const std::string radio = printableText(slot.radioNr);
  // A radio number of "0" gets the wording about the logging program; any other radio gets the
  // shorter message.
  if (slot.radioNr == "0") {
    printLine("\e[0;m" + getLocalTime() +
              " I'm listening, but Console received no packets from logging program on " + name);
    printLine("             in " + printableText(slot.source) + " mode for Radio #" + radio +
              " at Console #" + number + " in " + std::to_string(now() - slot.lastHeardTime) +
              " seconds");
  } else {
    printLine("\e[0;m" + getLocalTime() + " I'm listening, but no packets from " + name +
              " for Radio #" + radio + " at Console #" + number + " in " +
              std::to_string(now() - slot.lastHeardTime) + " seconds");
  }
  // The next notice waits a full interval from now: with an interval of 30 at second 100, the next
  // is due at 130.
  slot.consoleNoticeTime = now() + rpi.noticeInterval;
}

}  // namespace

int coutNoPacketNotice() {
  OvaRaspberryPi& rpi = OvaRPi;
  if (rpi.consoleCount == 0) {
    if (now() < rpi.nextNoticeTime) return 0;
    printLine("\e[0;m" + getLocalTime() + " I'm listening, but no packets via RPi port " +
              std::to_string(rpi.rpiPort) + " from any Bandix Console in " +
              std::to_string(now() - rpi.launchTime) + " seconds");
    rpi.nextNoticeTime = now() + rpi.noticeInterval;
    return 0;
  }

  int released = 0;
  // One reading of the clock for all slots: the loop takes microseconds.
  const int64_t nowSeconds = now();
  for (uint32_t i = 1; i <= rpi.maxConsoles; ++i) {
    const OvaConsoles& slot = rpi.consoles[i];
    if (!slot.inUse) continue;
    // The disconnect deadline is checked first, so a slot past both deadlines is released without
    // a notice.
    if (nowSeconds >= slot.disconnectTime) {
      releaseConsole(i);
      ++released;
    } else if (nowSeconds >= slot.consoleNoticeTime) {
      noticeQuietConsole(i);
    }
  }
  return released;
}
