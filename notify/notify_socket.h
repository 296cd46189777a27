// The datagrams to systemd's notification socket, sent by the station
// itself. NOTIFY_SOCKET names a Unix datagram socket, by its path
// ("/run/systemd/notify") or by an abstract name written with a leading '@'.
// Each message is one datagram of "NAME=value" lines.
//
// The loop never waits for the service manager: the station's own socket
// is non-blocking, and a message that the manager's queue has no room for
// (a busy or stuck systemd, a socket that nobody reads) is dropped, not
// sent later.
#ifndef ZUDIZERIZ_NOTIFY_NOTIFY_SOCKET_H
#define ZUDIZERIZ_NOTIFY_NOTIFY_SOCKET_H

#include <sys/socket.h>
#include <sys/un.h>

#include <string>

// A socket address as NOTIFY_SOCKET gives it.
struct NotifyAddress {
  sockaddr_un address{};
  socklen_t length = 0;
};

// The address that `name` gives: an absolute path, or an abstract name
// after '@'. False for any other text (empty, a relative path, one too long
// for a Unix socket, another kind of socket such as "vsock:2:1234").
bool notifyAddressFrom(const char* name, NotifyAddress& address);

struct NotifySocket {
  int fd = -1;  // the station's own: non-blocking, closed on exec
  NotifyAddress address;
};

// Opens the station's socket towards `name`. False, with nothing open, when
// `name` is no Unix socket address or no socket can be had.
bool openNotifySocket(NotifySocket& socket, const char* name);

// Sends `message` as one datagram without waiting. False when it was not
// taken whole, for whatever reason (a full queue, no manager listening).
bool sendNotification(NotifySocket& socket, const std::string& message);

void closeNotifySocket(NotifySocket& socket);

#endif
