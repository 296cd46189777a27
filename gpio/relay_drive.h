// The levels that a stop leaves on the pins: the PTT out inactive, the TX
// inhibit active, every relay off. A crash handler writes them, so they are
// worked out ahead, into arrays that need no allocation to write.
#ifndef ZUDIZERIZ_GPIO_RELAY_DRIVE_H
#define ZUDIZERIZ_GPIO_RELAY_DRIVE_H

#include <cstddef>
#include <cstdint>

#include "station/station.h"

struct StopLevels {
  // PTT out (inactive) before the inhibit (active), those that are configured.
  uint8_t guardPins[2] = {};
  uint8_t guardLevels[2] = {};
  size_t guardCount = 0;
  // Relays 1..16, all HIGH (off).
  uint8_t relayPins[16] = {};
  uint8_t relayLevels[16] = {};
  size_t relayCount = 0;
};

// The stop levels of the station's pins as they are set up now.
StopLevels stopLevelsOf(const OvaRaspberryPi& rpi);

// Writes `levels` through the board: the guards in one call, then the relays
// in one call. Safe in a signal handler: it allocates nothing and takes no
// lock.
void writeStopLevels(const StopLevels& levels);

#endif
