// Which BCM GPIO serves which input and relay.
#ifndef ZUDIZERIZ_GPIO_PIN_MAP_H
#define ZUDIZERIZ_GPIO_PIN_MAP_H

#include <cstdint>

// Index 0 PTT (keyed when low), 1..4 BCD bits of weight 1, 2, 4, 8 (1 when high).
constexpr int32_t kInputBcmPins[5] = {26, 5, 6, 13, 19};
// Index 0 a placeholder, 1..16 the relays of string positions 1..16 (on when low).
constexpr int32_t kOutputBcmPins[17] = {0, 18, 23, 24, 25, 8, 7, 12, 16,
                                        20, 21, 2, 3, 4, 17, 27, 22};

#endif
