#include "gpio/board.h"
#include "station/station.h"

void OvaRaspberryPi::ActivateRelayOutputs() {
  for (int n = 1; n <= 16; ++n) {
    const GPIOOutput& output = outputs[n];
    const std::string& code = output.requestedByte;
    bool on;
    if (code == codeT || code == codeJ || code == codeK) {
      on = isTx;  // on while transmitting
    } else if (code == codeR) {
      on = !isTx;  // on while receiving
    } else {
      on = output.isOn;  // follows the owner's bit
    }
    board().write(static_cast<uint8_t>(output.bcmPin), on ? kLow : kHigh);
  }
}

bool OvaRaspberryPi::IsPTTChanged() {
  InputPin& ptt = inputPins[0];
  ptt.state = board().lev(static_cast<uint8_t>(ptt.bcmPin)) == kLow;
  if (ptt.state == isTx) return false;
  isTx = ptt.state;
  return true;
}

bool OvaRaspberryPi::IsBCDChanged() {
  uint32_t value = 0;
  for (int i = 1; i <= 4; ++i) {
    InputPin& input = inputPins[i];
    input.state = board().lev(static_cast<uint8_t>(input.bcmPin)) != kLow;
    if (input.state) value += 1u << (i - 1);
  }
  if (value == bcdValue) return false;
  bcdValue = value;
  return true;
}
