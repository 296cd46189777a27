#include "gpio/pin_map.h"

#include "gpio/board.h"
#include "station/station.h"

void OvaRaspberryPi::SetClassGPIOInputAttributes() {
  for (int i = 0; i < kInputCount; ++i) {
    inputPins[i].bcmPin = kInputBcmPins[i];
    const uint8_t pin = static_cast<uint8_t>(inputPins[i].bcmPin);
    board().fsel(pin, kFselInput);
    board().setPud(pin, kPudUp);
  }
}

void OvaRaspberryPi::SetClassGPIOOutputAttributes() {
  for (int n = 0; n < kOutputCount; ++n) {
    GPIOOutput& output = outputs[n];
    output.bcmPin = kOutputBcmPins[n];
    output.isAssigned = false;
    output.ownerConsole = 0;
    output.isOn = false;
    output.pinOn = false;
    output.isHeld = false;
    // Index 0 is a placeholder: BCM 0 belongs to the HAT's ID EEPROM (i2c0)
    // and is left alone.
    if (n == 0) continue;
    const uint8_t pin = static_cast<uint8_t>(output.bcmPin);
    board().fsel(pin, kFselOutput);
    board().write(pin, kHigh);
  }
}

void switchRelaysOff(Board& b) {
  // Built once at compile time: nothing to allocate in a signal handler.
  static constexpr struct Relays {
    uint8_t pins[16];
    uint8_t levels[16];
  } kRelaysOff = [] {
    Relays r{};
    for (int n = 1; n <= 16; ++n) {
      r.pins[n - 1] = static_cast<uint8_t>(kOutputBcmPins[n]);
      r.levels[n - 1] = kHigh;
    }
    return r;
  }();
  b.writeMany(kRelaysOff.pins, kRelaysOff.levels, 16);
}
