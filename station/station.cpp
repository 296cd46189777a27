/*
 * Defines the one global station record and resets its clocks, flags and counts. Each slot stamps
 * its own four times when it is constructed, the station's constructor stamps only its timers, and
 * stampTimes redoes both from the clock now in use.
 */
#include "station/station.h"

#include "app/clock.h"

// Every InputPin starts at zero; the pin map fills them in at start-up.
OvaRaspberryPi OvaRPi;

OvaConsoles::OvaConsoles() { stampTimes(getMonotonicTime("seconds")); }

void OvaConsoles::stampTimes(int64_t now) {
  disconnectTime = now;
  consoleNoticeTime = now;
  lastPacketTime = now;
  lastHeardTime = now;
}

// The slots stamp their own times as they are constructed.
OvaRaspberryPi::OvaRaspberryPi() { stampTimers(); }

void OvaRaspberryPi::stampTimers() {
  nextRadioInfoTime = getMonotonicTime("seconds") + 10;
  // One second in the past, so the first beacon is already overdue.
  nextBeaconTime = getMonotonicTime("seconds") - 1;
  nextNoticeTime = getMonotonicTime("seconds") + noticeInterval;
  launchTime = getMonotonicTime("seconds");
}

void OvaRaspberryPi::stampTimes() {
  stampTimers();
  for (OvaConsoles& slot : consoles) slot.stampTimes(getMonotonicTime("seconds"));
}

void OvaRaspberryPi::SetClassOvaRPiAttributes() {
  isTx = false;
  receivePending = false;
  assignPending = false;
  consoleNumber = 0;
}

uint32_t OvaRaspberryPi::highestSlotInUse(uint32_t fallback) const {
  // Counts down from maxConsoles and stops at 1, so the staging slot 0 never counts.
  for (uint32_t i = maxConsoles; i >= 1; --i) {
    if (consoles[i].inUse) return i;
  }
  return fallback;
}

int OvaRaspberryPi::relaysSwitchedOn() const {
  int on = 0;
  // Starts at 1 to skip the placeholder output 0.
  for (int i = 1; i < kOutputCount; ++i) on += outputs[i].pinOn ? 1 : 0;
  return on;
}
