// Which BCM GPIO serves which input and relay.
#ifndef ZUDIZERIZ_GPIO_PIN_MAP_H
#define ZUDIZERIZ_GPIO_PIN_MAP_H

#include <cstdint>

class Board;

// Index 0 PTT (keyed when low), 1..4 BCD bits of weight 1, 2, 4, 8 (1 when high).
constexpr int32_t kInputBcmPins[5] = {26, 5, 6, 13, 19};
// Index 0 a placeholder, 1..16 the relays of string positions 1..16 (on when low).
constexpr int32_t kOutputBcmPins[17] = {0, 18, 23, 24, 25, 8, 7, 12, 16,
                                        20, 21, 2, 3, 4, 17, 27, 22};

// Every relay output HIGH (off) in one writeMany call. Async-signal-safe
// where the board's writeMany is: for the stop and crash handlers.
void switchRelaysOff(Board& board);

#endif
