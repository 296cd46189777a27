#include "gpio/relay_drive.h"

#include "app/clock.h"
#include "app/output.h"
#include "gpio/board.h"
#include "station/station.h"

namespace {

uint8_t levelOf(const GuardOutput& guard, bool active) {
  return active == guard.activeHigh ? kHigh : kLow;
}

// Writes a guard output active or inactive; the inhibit's time is counted.
void writeGuard(OvaRaspberryPi& rpi, GuardOutput& guard, bool active, int64_t nowUs) {
  board().write(static_cast<uint8_t>(guard.bcmPin), levelOf(guard, active));
  if (&guard == &rpi.txInhibit && active != guard.isActive) {
    if (active) {
      rpi.inhibitSinceUs = nowUs;
    } else {
      rpi.inhibitedUs += nowUs - rpi.inhibitSinceUs;
    }
  }
  guard.isActive = active;
}

// The PTT out went inactive less than the tail ago: the relays wait.
bool tailRunning(const OvaRaspberryPi& rpi, int64_t nowUs) {
  return rpi.pttOutEverOn && nowUs < rpi.pttOutOffUs + rpi.sequencerTailMs * 1000LL;
}

// After the relays were written: the inhibit is released once they have
// settled, the PTT out keyed once the lead has passed after that, and the
// next of these times (or the tail's end) becomes the loop's deadline.
void followGuardDeadlines(OvaRaspberryPi& rpi, int64_t nowUs) {
  const int64_t settled = rpi.lastRelayChangeUs + rpi.relaySettleMs * 1000LL;
  if (rpi.txInhibit.isActive && nowUs >= settled) writeGuard(rpi, rpi.txInhibit, false, nowUs);
  int64_t deadline = 0;
  const auto dueAt = [&deadline](int64_t at) {
    if (deadline == 0 || at < deadline) deadline = at;
  };
  if (rpi.txInhibit.isActive) dueAt(settled);
  if (rpi.pttOut.isConfigured()) {
    if (rpi.pttOut.isActive) {
      rpi.sequencerState = SequencerState::tx;
    } else if (rpi.isTx && rpi.relaysTx) {
      // Keyed only once the relays have settled: by the inhibit's settle
      // time when there is one, and then by the lead.
      const int64_t keyAt = (rpi.txInhibit.isConfigured() ? settled : rpi.lastRelayChangeUs) +
                            rpi.sequencerLeadMs * 1000LL;
      if (nowUs >= keyAt && !rpi.txInhibit.isActive) {
        writeGuard(rpi, rpi.pttOut, true, nowUs);
        ++rpi.sequencedTransmissions;
        rpi.sequencerState = SequencerState::tx;
      } else {
        rpi.sequencerState = SequencerState::requested;
        dueAt(keyAt);
      }
    } else if (tailRunning(rpi, nowUs)) {
      rpi.sequencerState = SequencerState::tail;
      dueAt(rpi.pttOutOffUs + rpi.sequencerTailMs * 1000LL);
    } else {
      rpi.sequencerState = SequencerState::rx;
    }
  }
  rpi.guardDeadlineUs = deadline;
}

}  // namespace

// The one place where the relays and the outputs that guard them are
// written, in this order: the PTT out released (the radio unkeyed first),
// the inhibit made active (before any relay moves), the sixteen relays, then
// the inhibit released and the PTT out keyed once their times have come.
void OvaRaspberryPi::ActivateRelayOutputs() {
  const bool guarded = txInhibit.isConfigured() || pttOut.isConfigured();
  int64_t now = guarded ? getMonotonicTime("microseconds") : 0;
  // Times of writes are read after them: a pass held up between reading the
  // clock and writing the pin must not shorten the tail or the lead.
  if (pttOut.isActive && !isTx) {
    writeGuard(*this, pttOut, false, now);
    pttOutOffUs = getMonotonicTime("microseconds");
    pttOutEverOn = true;
    now = pttOutOffUs;
  }
  // While the radio is keyed, and until the tail has passed, no relay moves.
  const bool frozen = pttOut.isActive || tailRunning(*this, now);
  if (!frozen) relaysTx = isTx;

  bool levels[kOutputCount] = {};
  bool anyChange = false;
  for (int n = 1; n <= 16; ++n) {
    GPIOOutput& output = outputs[n];
    const std::string& code = output.requestedByte;
    bool on;
    bool followsPtt = true;
    if (code == codeT || code == codeJ || code == codeK) {
      on = relaysTx;  // on while transmitting
    } else if (code == codeR) {
      on = !relaysTx;  // on while receiving
    } else {
      on = output.isOn;  // follows the owner's bit
      followsPtt = false;
    }
    if (frozen) {
      if (on != output.pinOn && !output.isHeld) {
        output.isHeld = true;
        output.heldBySequencer = true;
        ++changesHeld;
        printLine("\e[1;31m" + getLocalTime() + " Sequencer: Relay #" + std::to_string(n) +
                  " held while the radio is keyed, switches " + (on ? "ON" : "OFF") +
                  " after the tail\e[0;m");
      } else if (on == output.pinOn && output.heldBySequencer) {
        output.isHeld = false;  // the change was taken back
        output.heldBySequencer = false;
      }
      on = output.pinOn;
    } else if (hotSwitchGuard && isTx && !followsPtt) {
      // Not under power: the relay keeps its level until PTT is released.
      if (on != output.pinOn) output.isHeld = true;
      on = output.pinOn;
    } else if (output.isHeld) {
      output.isHeld = false;
      if (output.heldBySequencer) {
        output.heldBySequencer = false;  // said when it was held
      } else if (!isTx && on != output.pinOn) {
        printLine("\e[1;31m" + getLocalTime() + " HotSwitchGuard: Relay #" + std::to_string(n) +
                  " held while transmitting, switched " + (on ? "ON" : "OFF") +
                  " after PTT release\e[0;m");
      }
    }
    levels[n] = on;
    anyChange = anyChange || on != output.pinOn;
  }

  if (anyChange && txInhibit.isConfigured() && !txInhibit.isActive) {
    writeGuard(*this, txInhibit, true, now);
  }
  // The sixteen levels go to the board together: one call to the kernel
  // on a board that sets many lines at once.
  uint8_t pins[16];
  uint8_t pinLevels[16];
  for (int n = 1; n <= 16; ++n) {
    pins[n - 1] = static_cast<uint8_t>(outputs[n].bcmPin);
    pinLevels[n - 1] = levels[n] ? kLow : kHigh;
    outputs[n].pinOn = levels[n];
  }
  board().writeMany(pins, pinLevels, 16);
  if (!guarded) return;
  if (anyChange) lastRelayChangeUs = getMonotonicTime("microseconds");
  followGuardDeadlines(*this, now);
}

void OvaRaspberryPi::SetGuardOutputs() {
  const int64_t now = getMonotonicTime("microseconds");
  // The radio unkeyed first, then inhibited. Each level is written before
  // and after the pin becomes an output, so that on a board that keeps a
  // pin's level while it is an input, the output starts at its level.
  for (GuardOutput* guard : {&pttOut, &txInhibit}) {
    if (!guard->isConfigured()) continue;
    const uint8_t pin = static_cast<uint8_t>(guard->bcmPin);
    const bool active = guard == &txInhibit;
    board().write(pin, levelOf(*guard, active));
    board().fsel(pin, kFselOutput);
    writeGuard(*this, *guard, active, now);
  }
  // The relays were just set up: they settle like after any change.
  relaysTx = false;
  pttOutEverOn = false;
  sequencerState = SequencerState::rx;
  lastRelayChangeUs = now;
  followGuardDeadlines(*this, now);
}

void OvaRaspberryPi::DriveGuardsWhenDue() {
  if (guardDeadlineUs != 0 && getMonotonicTime("microseconds") >= guardDeadlineUs) {
    ActivateRelayOutputs();
  }
}

StopLevels stopLevelsOf(const OvaRaspberryPi& rpi) {
  StopLevels levels;
  if (rpi.pttOut.isConfigured()) {
    levels.guardPins[levels.guardCount] = static_cast<uint8_t>(rpi.pttOut.bcmPin);
    levels.guardLevels[levels.guardCount++] = levelOf(rpi.pttOut, false);
  }
  if (rpi.txInhibit.isConfigured()) {
    levels.guardPins[levels.guardCount] = static_cast<uint8_t>(rpi.txInhibit.bcmPin);
    levels.guardLevels[levels.guardCount++] = levelOf(rpi.txInhibit, true);
  }
  for (int n = 1; n <= 16; ++n) {
    levels.relayPins[levels.relayCount] = static_cast<uint8_t>(rpi.outputs[n].bcmPin);
    levels.relayLevels[levels.relayCount++] = kHigh;
  }
  return levels;
}

void writeStopLevels(const StopLevels& levels) {
  if (levels.guardCount > 0) board().writeMany(levels.guardPins, levels.guardLevels, levels.guardCount);
  if (levels.relayCount > 0) board().writeMany(levels.relayPins, levels.relayLevels, levels.relayCount);
}

void OvaRaspberryPi::SwitchOffForStop() {
  const int64_t now = getMonotonicTime("microseconds");
  writeStopLevels(stopLevelsOf(*this));
  if (pttOut.isActive) {
    pttOut.isActive = false;
    pttOutOffUs = now;
    pttOutEverOn = true;
  }
  if (txInhibit.isConfigured() && !txInhibit.isActive) {
    txInhibit.isActive = true;
    inhibitSinceUs = now;
  }
  for (int n = 1; n <= 16; ++n) outputs[n].pinOn = false;
  relaysTx = false;
  guardDeadlineUs = 0;
  sequencerState = SequencerState::rx;
}

std::string OvaRaspberryPi::sequencerStateText() const {
  switch (sequencerState) {
    case SequencerState::requested: return "TX requested (relays settling)";
    case SequencerState::tx: return "TX";
    case SequencerState::tail: return "tail";
    case SequencerState::rx: break;
  }
  return "RX";
}

int64_t OvaRaspberryPi::inhibitedMicroseconds(int64_t nowUs) const {
  return inhibitedUs + (txInhibit.isActive ? nowUs - inhibitSinceUs : 0);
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
