#include "notify/notify_socket.h"

#include <unistd.h>

#include <cstddef>
#include <cstring>

bool notifyAddressFrom(const char* name, NotifyAddress& address) {
  if (name == nullptr || (name[0] != '/' && name[0] != '@')) return false;
  const size_t size = strlen(name);
  address = NotifyAddress{};
  sockaddr_un& un = address.address;
  // A path needs its terminating zero within sun_path; an abstract name is
  // its bytes alone, the '@' standing for the leading zero byte.
  const bool abstract = name[0] == '@';
  if (size < 2 || size + (abstract ? 0 : 1) > sizeof un.sun_path) return false;
  un.sun_family = AF_UNIX;
  memcpy(un.sun_path, name, size);
  if (abstract) un.sun_path[0] = '\0';
  address.length =
      static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + size + (abstract ? 0 : 1));
  return true;
}

bool openNotifySocket(NotifySocket& socket, const char* name) {
  closeNotifySocket(socket);
  NotifyAddress address;
  if (!notifyAddressFrom(name, address)) return false;
  const int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return false;
  socket.fd = fd;
  socket.address = address;
  return true;
}

bool sendNotification(NotifySocket& socket, const std::string& message) {
  // Unconnected: each datagram goes to the name as it is now, so a service
  // manager that was started again (a new socket at the same path) still
  // hears the station.
  const ssize_t sent =
      socket.fd < 0 ? -1
                    : sendto(socket.fd, message.data(), message.size(),
                             MSG_DONTWAIT | MSG_NOSIGNAL,
                             reinterpret_cast<const sockaddr*>(&socket.address.address),
                             socket.address.length);
  return sent == static_cast<ssize_t>(message.size());
}

void closeNotifySocket(NotifySocket& socket) {
  if (socket.fd >= 0) close(socket.fd);
  socket.fd = -1;
}
