// The station's reports to systemd when it runs as a Type=notify service:
// "READY=1" once it listens, a one-line "STATUS=" whenever that line
// changes (what `systemctl status zudizeriz` shows), and "WATCHDOG=1" from
// the loop every couple of seconds, so that a loop that stops turning is
// killed and started again. Outside systemd (no NOTIFY_SOCKET) it does
// nothing at all. The messages go through the station's own socket
// (notify/notify_socket.h) and never hold the loop: one that the service
// manager cannot take at once is dropped, and the next one carries the
// whole state again.
#ifndef ZUDIZERIZ_NOTIFY_SERVICE_NOTIFIER_H
#define ZUDIZERIZ_NOTIFY_SERVICE_NOTIFIER_H

#include <cstdint>
#include <string>

#include "station/station.h"

// What the status line tells.
struct ServiceStatus {
  uint32_t consoles = 0;
  bool transmitting = false;
  uint32_t band = 0;
  int relaysOn = 0;
  std::string guards;  // the TX inhibit and the sequencer, "" when there are none

  bool operator==(const ServiceStatus& other) const {
    return consoles == other.consoles && transmitting == other.transmitting &&
           band == other.band && relaysOn == other.relaysOn && guards == other.guards;
  }
  bool operator!=(const ServiceStatus& other) const { return !(*this == other); }
};

// The station as the status line sees it: registered consoles, the PTT
// input, the band code of the inputs and the relays switched on.
ServiceStatus serviceStatusOf(const OvaRaspberryPi& rpi);

// The guards' part of the status line: "sequencer TX, 4 sequenced,
// 1 held" and "inhibit off, 2 s inhibited", those configured, or "".
std::string guardStatus(const OvaRaspberryPi& rpi, int64_t nowUs);

// "2 consoles, RX, band 3, 1 relay on", and the guards' part after it.
std::string serviceStatusLine(const ServiceStatus& status);

// The keep-alive comes this often at most, and at least twice within the
// watchdog time that systemd gives the service.
constexpr int64_t kWatchdogPeriodMs = 2000;

// Milliseconds between keep-alives for a watchdog time of `watchdogUsec`
// microseconds (0: none given).
int64_t watchdogPeriodMs(uint64_t watchdogUsec);

// The watchdog time that systemd gives this process, in microseconds:
// WATCHDOG_USEC, unless WATCHDOG_PID names another process. 0 when none is
// given or the text is no positive number.
uint64_t watchdogUsecFromEnvironment();

// After a message was dropped, the next one waits this long at least.
constexpr int64_t kNotifyRetryMs = 100;

// What has been told to the service manager.
struct ServiceNotifier {
  bool readySent = false;
  ServiceStatus sentStatus;
  int64_t periodMs = kWatchdogPeriodMs;
  int64_t nextWatchdogMs = 0;  // monotonic time of the next keep-alive
  bool wholeStateDue = false;  // a message was dropped since the last one taken
  int64_t retryAtMs = 0;       // no message before this monotonic time
  uint64_t dropped = 0;        // messages dropped
};

// The assignments due at monotonic time `nowMs` for a station in `status`,
// one per line, "" when nothing is due; `notifier` then counts them as
// sent. The first call gives "READY=1" and the status line; later calls the
// status line when it changed, and "WATCHDOG=1" once a period has passed
// since the last one. After a dropped message, nothing is due for
// kNotifyRetryMs; then the next message carries the whole state: "READY=1"
// if that was lost, otherwise the status line and "WATCHDOG=1".
std::string serviceMessages(ServiceNotifier& notifier, const ServiceStatus& status, int64_t nowMs);

// `messages`, the last that serviceMessages gave, at monotonic time `nowMs`,
// were not taken by the service manager: counts them, and makes the next
// message carry what they told.
void serviceMessagesDropped(ServiceNotifier& notifier, const std::string& messages,
                            int64_t nowMs);

// Once per pass of the main loop, after the start-up: sends what is due.
// The first call looks for NOTIFY_SOCKET; without it, this and every later
// call return at once.
void notifyServiceManager();

// Messages to the service manager dropped since the start.
uint64_t serviceMessagesDroppedCount();

#endif
