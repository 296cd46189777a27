#include "net/udp_endpoint.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "app/clock.h"
#include "app/output.h"
#include "station/station.h"

namespace {

// Another interface's descriptor that the wait watches too (-1: none), and
// whether a wait found it readable.
int watchedDescriptor = -1;
bool watchedDescriptorReady = false;
// The descriptor that ends the wait when it becomes readable, and one that
// failed (the chip behind it gone): that one would end every wait at once,
// so it is not watched while it is the one given, and the loop keeps its pace.
int wakingDescriptor = -1;
int failedWakingDescriptor = -1;

// Waits at most 10 ms for the socket to become readable, and no longer than
// the relay guards' next deadline. ppoll sleeps on a
// high-resolution timer, where the socket's receive time-out would be rounded
// up to the kernel's next timer tick: a quiet pass takes 10 ms, not 16. A
// signal ends the wait early, and so do the watched and the waking
// descriptors. A closed socket (-1) is not watched: the wait then still paces
// the loop. True when the socket is readable.
bool waitForDatagram() {
  pollfd ready[3] = {{OvaRPi.udpSocket, POLLIN, 0},
                     {watchedDescriptor, POLLIN, 0},
                     {wakingDescriptor, POLLIN, 0}};
  int64_t waitUs = kReceiveWaitMs * 1000LL;
  // The outputs that guard the relays have a deadline: the wait ends then.
  if (OvaRPi.guardDeadlineUs != 0) {
    const int64_t untilDue = OvaRPi.guardDeadlineUs - getMonotonicTime("microseconds");
    if (untilDue < waitUs) waitUs = untilDue < 0 ? 0 : untilDue;
  }
  const timespec timeout{0, static_cast<long>(waitUs * 1000)};
  if (ppoll(ready, 3, &timeout, nullptr) < 1) return false;
  if (ready[1].revents & POLLIN) watchedDescriptorReady = true;
  if (ready[2].revents & (POLLERR | POLLHUP | POLLNVAL)) {
    failedWakingDescriptor = wakingDescriptor;
    wakingDescriptor = -1;
  }
  return (ready[0].revents & POLLIN) != 0;
}

// The datagrams that one receive took from the socket's queue, handed out
// one per pass. Under load one system call takes what has queued up; a
// quiet pass makes one system call, the wait. Datagrams taken here are the
// socket's: they are dropped with it when it is closed or replaced.
struct ReceivedBatch {
  static constexpr unsigned kCapacity = 16;
  char buffers[kCapacity][kReceiveBufferSize];
  iovec pieces[kCapacity];
  sockaddr_in senders[kCapacity];
  mmsghdr messages[kCapacity];
  unsigned count = 0;
  unsigned next = 0;
  int socket = -1;
};
ReceivedBatch batch;

// Waits for the socket to become readable, then takes whatever has queued
// up, without blocking in the receive itself: a datagram with a bad UDP
// checksum makes the socket readable and is then dropped by the receive.
void receiveBatch() {
  batch.count = 0;
  batch.next = 0;
  batch.socket = OvaRPi.udpSocket;
  if (!waitForDatagram()) return;
  for (unsigned i = 0; i < ReceivedBatch::kCapacity; ++i) {
    batch.pieces[i] = {batch.buffers[i], kReceiveBufferSize};
    batch.messages[i] = {};
    batch.messages[i].msg_hdr.msg_name = &batch.senders[i];
    batch.messages[i].msg_hdr.msg_namelen = sizeof batch.senders[i];
    batch.messages[i].msg_hdr.msg_iov = &batch.pieces[i];
    batch.messages[i].msg_hdr.msg_iovlen = 1;
  }
  const int taken = recvmmsg(OvaRPi.udpSocket, batch.messages, ReceivedBatch::kCapacity,
                             MSG_DONTWAIT, nullptr);
  if (taken > 0) batch.count = static_cast<unsigned>(taken);
}

// The dotted text of an IPv4 address, as inet_ntop writes it.
// (inet_ntop goes through sprintf: a tenth of a pass under load).
void dottedAddress(const in_addr& address, char (&text)[INET_ADDRSTRLEN]) {
  const auto* bytes = reinterpret_cast<const unsigned char*>(&address.s_addr);
  char* out = text;
  char* const end = text + sizeof text;  // room for "255.255.255.255" and the zero
  for (int i = 0; i < 4 && out < end; ++i) {
    out = std::to_chars(out, end, bytes[i]).ptr;
    if (out < end) *out++ = i < 3 ? '.' : '\0';
  }
}

void dropReceivedDatagrams() {
  batch.count = 0;
  batch.next = 0;
  batch.socket = -1;
}

}  // namespace

void endReceiveWaitOn(int fd) {
  if (fd != failedWakingDescriptor) failedWakingDescriptor = -1;
  wakingDescriptor = fd == failedWakingDescriptor ? -1 : fd;
}

void watchDuringReceiveWait(int fd) {
  watchedDescriptor = fd;
  watchedDescriptorReady = false;
}

bool takeWatchedDescriptorReady() {
  const bool ready = watchedDescriptorReady;
  watchedDescriptorReady = false;
  return ready;
}

int openServerUdpPort(const std::string& portName) {
  OvaRaspberryPi& rpi = OvaRPi;
  const std::string port = std::to_string(rpi.rpiPort);
  if (rpi.rpiPort <= 1024 || rpi.rpiPort > 65535) {
    printLine("\nCONFIG ERROR: " + portName +
              " RPi Port number must be between 1025 and 65535. Program halted");
    exit(2);
  }

  const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, IPPROTO_UDP);
  if (fd < 0) {
    flushOutput();
    perror("socket");
    return 0;
  }
  const int on = 1;
  setsockopt(fd, SOL_SOCKET, SO_BROADCAST, &on, sizeof on);

  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_ANY);
  address.sin_port = htons(static_cast<uint16_t>(rpi.rpiPort));
  if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) < 0) {
    flushOutput();
    perror("bind");
    printLine("IP Port #" + port + " busy error. Is bandixrpi already running?");
    printLine("Abort other instance of bandixrpi with:  sudo killall bandixrpi <return>");
    exit(1);
  }

  timeval timeout{};
  timeout.tv_sec = 0;
  timeout.tv_usec = kReceiveWaitMs * 1000;
  if (setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout) < 0) {
    flushOutput();
    perror("Open Socket Timeout Error");
  }

  // Datagrams taken from an earlier socket go with it.
  dropReceivedDatagrams();
  if (fd > 0) {
    printLine("Opening RPi IP port " + port + " for UDP packets from Bandix Consoles");
    return fd;
  }
  printLine("COMM ERROR: RPi IP port " + port + " failed to open. Program halted");
  return 0;
}

void getUdpPacketString() {
  OvaConsoles& staging = OvaRPi.consoles[0];
  if (batch.next == batch.count || batch.socket != OvaRPi.udpSocket) receiveBatch();

  // Time-out, error, closed socket and empty datagram all leave nothing
  // staged (clearing keeps each string's storage: a quiet pass allocates nothing).
  const unsigned i = batch.next;
  const size_t received = i < batch.count ? batch.messages[i].msg_len : 0;
  if (i < batch.count) ++batch.next;
  if (received < 1) {
    staging.winVersion.clear();
    staging.rcvdPacketLength = 0;
    staging.rcvdPacketString.clear();
    staging.consoleNetName.clear();
    staging.consoleIPAddress.clear();
    return;
  }

  char address[INET_ADDRSTRLEN];
  dottedAddress(batch.senders[i].sin_addr, address);
  stageDatagram(batch.buffers[i], received, address);
}

void stageDatagram(const std::string& datagram, const std::string& senderAddress) {
  stageDatagram(datagram.data(), datagram.size(), senderAddress.c_str());
}

void stageDatagram(const char* bytes, size_t size, const char* senderAddress) {
  OvaConsoles& staging = OvaRPi.consoles[0];
  staging.consoleIPAddress = senderAddress;
  // The text ends at the first zero byte; the length counts every byte.
  staging.rcvdPacketString.assign(bytes, strnlen(bytes, size));
  staging.rcvdPacketLength = static_cast<int32_t>(size);
  staging.rcvdPacketTimeMs = static_cast<double>(getEpochTime("milliseconds"));
}

const tinyxml2::XMLDocument& parseStagedText() {
  OvaConsoles& staging = OvaRPi.consoles[0];
  const std::string& text = staging.rcvdPacketString;
  // The document takes a copy of the text, its terminating zero included.
  staging.xmlDoc.Parse(text.c_str(), text.size() + 1);
  return staging.xmlDoc;
}

ssize_t sendDatagram(const std::string& text, const std::string& ipAddress, int port) {
  sockaddr_in destination{};
  destination.sin_family = AF_INET;
  inet_pton(AF_INET, ipAddress.c_str(), &destination.sin_addr);
  destination.sin_port = htons(static_cast<uint16_t>(port & 0xFFFF));
  return sendto(OvaRPi.udpSocket, text.data(), text.size(), 0,
                reinterpret_cast<sockaddr*>(&destination), sizeof destination);
}
