#include "app/clock.h"
#include "app/output.h"
#include "gpio/board.h"
#include "station/station.h"

void OvaRaspberryPi::ActivateRelayOutputs() {
  // The pass's sixteen levels go to the board together: one call to the
  // kernel on a board that sets many lines at once.
  uint8_t pins[16];
  uint8_t levels[16];
  for (int n = 1; n <= 16; ++n) {
    GPIOOutput& output = outputs[n];
    const std::string& code = output.requestedByte;
    bool on;
    bool followsPtt = true;
    if (code == codeT || code == codeJ || code == codeK) {
      on = isTx;  // on while transmitting
    } else if (code == codeR) {
      on = !isTx;  // on while receiving
    } else {
      on = output.isOn;  // follows the owner's bit
      followsPtt = false;
    }
    if (hotSwitchGuard && isTx && !followsPtt) {
      // Not under power: the relay keeps its level until PTT is released.
      if (on != output.pinOn) output.isHeld = true;
      on = output.pinOn;
    } else if (output.isHeld) {
      output.isHeld = false;
      if (!isTx && on != output.pinOn) {
        printLine("\e[1;31m" + getLocalTime() + " HotSwitchGuard: Relay #" + std::to_string(n) +
                  " held while transmitting, switched " + (on ? "ON" : "OFF") +
                  " after PTT release\e[0;m");
      }
    }
    pins[n - 1] = static_cast<uint8_t>(output.bcmPin);
    levels[n - 1] = on ? kLow : kHigh;
    output.pinOn = on;
  }
  board().writeMany(pins, levels, 16);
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
