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
    const uint8_t pin = static_cast<uint8_t>(output.bcmPin);
    board().fsel(pin, kFselOutput);
    board().write(pin, kHigh);
    output.pinOn = false;
    output.isHeld = false;
  }
}
