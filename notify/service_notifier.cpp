#include "notify/service_notifier.h"

#include <systemd/sd-daemon.h>

#include <cstdlib>

#include "app/clock.h"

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
  if (count != 1) text += 's';
  return text;
}

}  // namespace

std::string serviceStatusLine(const ServiceStatus& status) {
  return counted(status.consoles, "console") + (status.transmitting ? ", TX" : ", RX") +
         ", band " + std::to_string(status.band) + ", " +
         counted(static_cast<uint64_t>(status.relaysOn), "relay") + " on" +
         (status.guards.empty() ? "" : ", " + status.guards);
}

int64_t watchdogPeriodMs(uint64_t watchdogUsec) {
  const int64_t half = static_cast<int64_t>(watchdogUsec / 2000);
  return watchdogUsec == 0 || half >= kWatchdogPeriodMs ? kWatchdogPeriodMs : half;
}

std::string serviceMessages(ServiceNotifier& notifier, const ServiceStatus& status,
                            int64_t nowMs) {
  std::string messages;
  const auto add = [&messages](const std::string& assignment) {
    if (!messages.empty()) messages += '\n';
    messages += assignment;
  };
  if (!notifier.readySent) {
    add("READY=1");
    add("STATUS=" + serviceStatusLine(status));
    notifier.readySent = true;
    notifier.sentStatus = status;
    notifier.nextWatchdogMs = nowMs + notifier.periodMs;
    return messages;
  }
  if (status != notifier.sentStatus) {
    add("STATUS=" + serviceStatusLine(status));
    notifier.sentStatus = status;
  }
  if (nowMs >= notifier.nextWatchdogMs) {
    add("WATCHDOG=1");
    // From now, not from the time it was due: after a long pass the
    // keep-alives do not come in a burst.
    notifier.nextWatchdogMs = nowMs + notifier.periodMs;
  }
  return messages;
}

void notifyServiceManager() {
  enum class Manager { unknown, absent, present };
  static Manager manager = Manager::unknown;
  static ServiceNotifier notifier;
  if (manager == Manager::absent) return;
  if (manager == Manager::unknown) {
    const char* socket = std::getenv("NOTIFY_SOCKET");
    if (socket == nullptr || *socket == '\0') {
      manager = Manager::absent;
      return;
    }
    manager = Manager::present;
    uint64_t watchdogUsec = 0;
    if (sd_watchdog_enabled(0, &watchdogUsec) <= 0) watchdogUsec = 0;
    notifier.periodMs = watchdogPeriodMs(watchdogUsec);
  }
  const std::string messages = serviceMessages(notifier, serviceStatusOf(OvaRPi),
                                               getMonotonicTime("milliseconds"));
  // A service manager that cannot be reached changes nothing for the
  // station; it learns of the station's state from the next message.
  if (!messages.empty()) sd_notify(0, messages.c_str());
}
