/*
 * Keeps systemd informed through its notification socket: readiness once, a STATUS line whenever
 * the summarized state changes, and WATCHDOG keep-alives at half the manager's watchdog interval,
 * capped at kWatchdogPeriodMs. notifyServiceManager runs each pass. On its first call it opens the
 * socket, or gives up for good when NOTIFY_SOCKET names none. It then takes a ServiceStatus
 * snapshot of OvaRPi and lets serviceMessages pick the due lines, which go out as one datagram. A
 * dropped datagram pauses sending for kNotifyRetryMs, and the next send repeats READY or the whole
 * state.
 */
#include "notify/service_notifier.h"

#include <unistd.h>

#include <charconv>
#include <cstdlib>
#include <cstring>

#include "app/clock.h"
#include "notify/notify_socket.h"

ServiceStatus serviceStatusOf(const OvaRaspberryPi& rpi) {
  ServiceStatus status;
  status.consoles = rpi.consoleCount;
  status.transmitting = rpi.isTx;
  status.band = rpi.bcdValue;
  status.relaysOn = rpi.relaysSwitchedOn();
  status.guards = guardStatus(rpi, getMonotonicTime("microseconds"));
  return status;
}

std::string guardStatus(const OvaRaspberryPi& rpi, int64_t nowUs) {
  std::string text;
  if (rpi.pttOut.isConfigured()) {
    // Each part appears only for a configured output: "sequencer X, 4 sequenced, 1 held".
    text = "sequencer " + rpi.sequencerStateText() + ", " +
           std::to_string(rpi.sequencedTransmissions) + " sequenced, " +
           std::to_string(rpi.changesHeld) + " held";
  }
  if (rpi.txInhibit.isConfigured()) {
    if (!text.empty()) text += ", ";
    // Whole seconds: the line changes seldom.
    text += std::string("inhibit ") + (rpi.txInhibit.isActive ? "on" : "off") + ", " +
            std::to_string(rpi.inhibitedMicroseconds(nowUs) / 1000000) + " s inhibited";
  }
  return text;
}

namespace {

// "1 console", "2 consoles".
std::string counted(uint64_t count, const char* noun) {
  std::string text = std::to_string(count) + ' ' + noun;
  // Zero is plural too: "0 consoles".
  if (count != 1) text += 's';
  return text;
}

}  // namespace

std::string serviceStatusLine(const ServiceStatus& status) {
  // Example: "1 console, RX, band 3, 2 relays on", followed by the guard text when there is any.
  return counted(status.consoles, "console") + (status.transmitting ? ", TX" : ", RX") +
         ", band " + std::to_string(status.band) + ", " +
         counted(static_cast<uint64_t>(status.relaysOn), "relay") + " on" +
         (status.guards.empty() ? "" : ", " + status.guards);
}

int64_t watchdogPeriodMs(uint64_t watchdogUsec) {
  // Example: 20,000,000 µs gives 10,000 ms, used only when it is below kWatchdogPeriodMs; zero,
  // meaning no watchdog, gives the constant.
  const int64_t half = static_cast<int64_t>(watchdogUsec / 2000);
  return watchdogUsec == 0 || half >= kWatchdogPeriodMs ? kWatchdogPeriodMs : half;
}

namespace {

// A whole decimal number without sign or other characters, or 0.
uint64_t decimalFrom(const char* text) {
  if (text == nullptr) return 0;
  const char* const end = text + strlen(text);
  uint64_t value = 0;
  const auto [stop, error] = std::from_chars(text, end, value);
  // "+5", "12a", "" and values that overflow all give 0.
  return error == std::errc() && stop == end ? value : 0;
}

}  // namespace

uint64_t watchdogUsecFromEnvironment() {
  const char* pid = std::getenv("WATCHDOG_PID");
  // A WATCHDOG_PID naming another process means the watchdog is not this one's; when it is unset,
  // the interval is taken as this process's.
  if (pid != nullptr && decimalFrom(pid) != static_cast<uint64_t>(getpid())) return 0;
  return decimalFrom(std::getenv("WATCHDOG_USEC"));
}

std::string serviceMessages(ServiceNotifier& notifier, const ServiceStatus& status,
                            int64_t nowMs) {
  std::string messages;
  // After a dropped send, nothing is built until the retry time.
  if (nowMs < notifier.retryAtMs) return messages;
  const auto add = [&messages](const std::string& assignment) {
    if (!messages.empty()) messages += '\n';
    messages += assignment;
  };
  // The first message carries no keep-alive; the watchdog timer starts from it.
  if (!notifier.readySent) {
    add("READY=1");
    add("STATUS=" + serviceStatusLine(status));
    notifier.readySent = true;
    notifier.sentStatus = status;
    notifier.nextWatchdogMs = nowMs + notifier.periodMs;
    return messages;
  }
  if (status != notifier.sentStatus || notifier.wholeStateDue) {
    add("STATUS=" + serviceStatusLine(status));
    notifier.sentStatus = status;
  }
  if (nowMs >= notifier.nextWatchdogMs || notifier.wholeStateDue) {
    add("WATCHDOG=1");
    // From now, not from the time it was due: after a long pass the
    // keep-alives do not come in a burst.
    notifier.nextWatchdogMs = nowMs + notifier.periodMs;
  }
  // Cleared after one pass, because the full status and a keep-alive were just added.
  notifier.wholeStateDue = false;
  return messages;
}

void serviceMessagesDropped(ServiceNotifier& notifier, const std::string& messages,
                            int64_t nowMs) {
  ++notifier.dropped;
  notifier.retryAtMs = nowMs + kNotifyRetryMs;
  // The datagram's first line shows whether readiness was lost; if so, it is sent again in full.
  if (messages.compare(0, 7, "READY=1") == 0) {
    notifier.readySent = false;
  } else {
    notifier.wholeStateDue = true;
  }
}

namespace {

enum class Manager { unknown, absent, present };
Manager manager = Manager::unknown;
ServiceNotifier notifier;
NotifySocket managerSocket;

}  // namespace

void notifyServiceManager() {
  // Absence is final: the socket is never looked for again.
  if (manager == Manager::absent) return;
  if (manager == Manager::unknown) {
    // Outside systemd, or a socket that cannot be had: nothing is ever sent.
    if (!openNotifySocket(managerSocket, std::getenv("NOTIFY_SOCKET"))) {
      manager = Manager::absent;
      return;
    }
    manager = Manager::present;
    // The period is worked out once, when the manager is first found.
    notifier.periodMs = watchdogPeriodMs(watchdogUsecFromEnvironment());
  }
  const int64_t nowMs = getMonotonicTime("milliseconds");
  const std::string messages = serviceMessages(notifier, serviceStatusOf(OvaRPi), nowMs);
  // A manager that cannot take the message now (a full queue, none
  // listening) changes nothing for the station; it learns the whole state
  // from the next message.
  if (!messages.empty() && !sendNotification(managerSocket, messages)) {
    serviceMessagesDropped(notifier, messages, nowMs);
  }
}

uint64_t serviceMessagesDroppedCount() { return notifier.dropped; }
