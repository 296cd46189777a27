#include "station/station.h"

#include "app/clock.h"

// Static storage: every InputPin starts at zero before construction.
OvaRaspberryPi OvaRPi;

OvaConsoles::OvaConsoles() {
  const int64_t now = getEpochTime("seconds");
  disconnectTime = now;
  consoleNoticeTime = now;
  lastPacketTime = now;
  lastHeardTime = now;
}

OvaRaspberryPi::OvaRaspberryPi() { stampTimes(); }

void OvaRaspberryPi::stampTimes() {
  nextRadioInfoTime = getEpochTime("seconds") + 10;
  nextBeaconTime = getEpochTime("seconds") - 1;
  nextNoticeTime = getEpochTime("seconds") + noticeInterval;
  launchTime = getEpochTime("seconds");
  for (OvaConsoles& slot : consoles) {
    const int64_t now = getEpochTime("seconds");
    slot.disconnectTime = now;
    slot.consoleNoticeTime = now;
    slot.lastPacketTime = now;
    slot.lastHeardTime = now;
  }
}

void OvaRaspberryPi::SetClassOvaRPiAttributes() {
  isTx = false;
  receivePending = false;
  assignPending = false;
  consoleNumber = 0;
}

uint32_t OvaRaspberryPi::highestSlotInUse(uint32_t fallback) const {
  for (uint32_t i = maxConsoles; i >= 1; --i) {
    if (consoles[i].inUse) return i;
  }
  return fallback;
}
