// bandix-console: a stand-in for a Bandix Console. Sends OvaWinPacket
// datagrams to a station and prints the station's answers, its update and
// RadioInfo packets and the beacons of the LAN, each with its time of day.
//
// The station answers at its own port (13066) on the sender's address, so
// the stand-in listens at that port: it must run on another host, or in
// another network namespace, than the station.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "app/clock.h"
#include "app/output.h"
#include "tools/console_options.h"
#include "tools/console_packets.h"

namespace {

using SteadyClock = std::chrono::steady_clock;

// One bound UDP socket, closed with its owner.
class UdpSocket {
 public:
  UdpSocket() = default;
  ~UdpSocket() {
    if (fd_ >= 0) close(fd_);
  }
  UdpSocket(UdpSocket&& other) noexcept : fd_(other.fd_), port_(other.port_) { other.fd_ = -1; }
  UdpSocket(const UdpSocket&) = delete;
  UdpSocket& operator=(const UdpSocket&) = delete;
  UdpSocket& operator=(UdpSocket&&) = delete;

  // Binds to `address`:`port`. Several consoles on one host share the port,
  // each on its own address, and beacons reach the socket on all addresses.
  bool open(const std::string& address, int port, std::string* error) {
    fd_ = socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
    if (fd_ < 0) {
      *error = std::string("cannot open a UDP socket: ") + strerror(errno);
      return false;
    }
    const int on = 1;
    setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    setsockopt(fd_, SOL_SOCKET, SO_BROADCAST, &on, sizeof on);
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_port = htons(static_cast<uint16_t>(port));
    inet_pton(AF_INET, address.c_str(), &local.sin_addr);
    if (bind(fd_, reinterpret_cast<sockaddr*>(&local), sizeof local) < 0) {
      const int err = errno;
      *error = "cannot listen on " + address + ":" + std::to_string(port) + ": " + strerror(err);
      if (err == EADDRINUSE) {
        *error +=
            "\n  Is the station running on this host? It answers at its own port on the"
            "\n  sender's address: run bandix-console on another host or in another"
            "\n  network namespace (see README).";
      }
      return false;
    }
    port_ = port;
    return true;
  }

  int fd() const { return fd_; }
  int port() const { return port_; }
  // The socket's inode, as /proc/net/udp names it.
  ino_t inode() const {
    struct stat status{};
    return fstat(fd_, &status) == 0 ? status.st_ino : 0;
  }

 private:
  int fd_ = -1;
  int port_ = 0;
};

std::string endpointText(const sockaddr_in& address) {
  char text[INET_ADDRSTRLEN] = "";
  inet_ntop(AF_INET, &address.sin_addr, text, sizeof text);
  return std::string(text) + ":" + std::to_string(ntohs(address.sin_port));
}

std::string secondsText(double seconds) {
  char text[32];
  snprintf(text, sizeof text, "%g", seconds);
  return text;
}

// Prints a packet's text as it travelled, with a line end after it.
void printRaw(const std::string& text) {
  if (!text.empty() && text.back() == '\n') {
    printText(text);
  } else {
    printLine(text);
  }
}

// The IPv4 UDP sockets of this network namespace bound to `port`: each one's
// local address and inode, from /proc/net/udp ("0100007F:32EA": the address
// as the kernel holds it, the port in hexadecimal).
std::vector<std::pair<std::string, ino_t>> udpSocketsAt(int port) {
  std::vector<std::pair<std::string, ino_t>> found;
  std::ifstream table("/proc/net/udp");
  std::string line;
  std::getline(table, line);  // the heading
  while (std::getline(table, line)) {
    std::istringstream fields(line);
    std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout;
    unsigned long inode = 0;
    if (!(fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >>
          timeout >> inode)) {
      continue;
    }
    const size_t colon = local.find(':');
    if (colon == std::string::npos) continue;
    if (strtol(local.c_str() + colon + 1, nullptr, 16) != port) continue;
    in_addr address{};
    address.s_addr = static_cast<uint32_t>(strtoul(local.substr(0, colon).c_str(), nullptr, 16));
    char text[INET_ADDRSTRLEN] = "";
    inet_ntop(AF_INET, &address, text, sizeof text);
    found.emplace_back(text, static_cast<ino_t>(inode));
  }
  return found;
}

// The own address that packets to `station`:`port` leave from, as the
// routes choose it; "" when there is no route.
std::string sourceAddressToward(const std::string& station, int port) {
  const int fd = socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
  if (fd < 0) return "";
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(static_cast<uint16_t>(port));
  inet_pton(AF_INET, station.c_str(), &to.sin_addr);
  sockaddr_in own{};
  socklen_t length = sizeof own;
  std::string address;
  if (connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) == 0 &&
      getsockname(fd, reinterpret_cast<sockaddr*>(&own), &length) == 0) {
    char text[INET_ADDRSTRLEN] = "";
    inet_ntop(AF_INET, &own.sin_addr, text, sizeof text);
    address = text;
  }
  close(fd);
  return address;
}

class Console {
 public:
  explicit Console(const ConsoleOptions& options) : options_(options) {
    if (options.stationPtt) stationPtt_ = *options.stationPtt;
  }

  // Opens the sockets: the station's port on the own address (answers and
  // updates; beacons too when that is every address), the logging port for
  // RadioInfo, and the station's port on every address for beacons.
  bool open(std::string* error) {
    const int port = options_.stationPort;
    if (!addSocket(options_.bindAddress, port, error)) return false;
    if (options_.bindAddress != "0.0.0.0" && !addSocket("0.0.0.0", port, error)) return false;
    const std::string* logPort = options_.element("LogPort");
    if (logPort) {
      const long number = strtol(logPort->c_str(), nullptr, 10);
      if (number < 1 || number > 65535) {
        fprintf(stderr, "bandix-console: LogPort '%s' is not a port number: not listening for RadioInfo\n",
                logPort->c_str());
      } else if (number != port && !addSocket(options_.bindAddress, static_cast<int>(number), error)) {
        return false;
      }
    }
    return true;
  }

  // The station answers at its port on the console's address, and of two
  // programs listening there only one gets each answer. Says which own
  // address another program of this host holds at that port already, or "".
  std::string takenAddress() const {
    const int port = options_.stationPort;
    std::set<std::string> own{options_.bindAddress};
    if (options_.bindAddress == "0.0.0.0" && !options_.stationAddress.empty()) {
      const std::string source = sourceAddressToward(options_.stationAddress, port);
      if (!source.empty()) own.insert(source);
    }
    std::set<ino_t> ours;
    for (const UdpSocket& s : sockets_) ours.insert(s.inode());
    for (const auto& [address, inode] : udpSocketsAt(port)) {
      if (!ours.count(inode) && own.count(address)) return address;
    }
    return "";
  }

  // Sends the series and waits for the answers; then listens on if asked.
  int run() {
    if (options_.stationAddress.empty()) {
      receiveUntil(SteadyClock::now() + toDuration(options_.listenSeconds), false);
      return receivedAny_ ? kExitAnswered : kExitNoAnswer;
    }
    bool allAnswered = true;
    auto nextSend = SteadyClock::now();
    // The station drops a packet whose checksum carries the other PTT state
    // than its own. Unless told the state, a packet unanswered within half
    // the time-out goes again with the checksum of the other state.
    const bool tryBoth =
        options_.checksumMode == ChecksumMode::Computed && !options_.stationPtt;
    for (int n = 1; n <= options_.count; ++n) {
      if (n > 1) receiveUntil(nextSend, false);
      nextSend = SteadyClock::now() + toDuration(options_.intervalSeconds);
      const auto deadline = SteadyClock::now() + toDuration(options_.timeoutSeconds);
      const bool ptt = stationPtt_;
      if (!send(n, ptt, false)) return kExitFailure;
      bool answered;
      if (tryBoth) {
        answered = receiveUntil(SteadyClock::now() + toDuration(options_.timeoutSeconds / 2), true);
        if (!answered) {
          if (!send(n, !ptt, true)) return kExitFailure;
          answered = receiveUntil(deadline, true);
        }
      } else {
        answered = receiveUntil(deadline, true);
      }
      if (!answered) {
        printLine(getLocalTime() + " no answer to OvaWinPacket " + std::to_string(n) + "/" +
                  std::to_string(options_.count) + " within " +
                  secondsText(options_.timeoutSeconds) + " s");
        allAnswered = false;
      }
    }
    if (options_.listenSeconds > 0) {
      receiveUntil(SteadyClock::now() + toDuration(options_.listenSeconds), false);
    }
    return allAnswered ? kExitAnswered : kExitNoAnswer;
  }

 private:
  static SteadyClock::duration toDuration(double seconds) {
    return std::chrono::duration_cast<SteadyClock::duration>(
        std::chrono::duration<double>(seconds));
  }

  bool addSocket(const std::string& address, int port, std::string* error) {
    UdpSocket socket;
    if (!socket.open(address, port, error)) return false;
    sockets_.push_back(std::move(socket));
    return true;
  }

  // Sends packet `n` with the checksum for the station's PTT state `ptt`;
  // `again` when it follows an unanswered one with the other state.
  bool send(int n, bool ptt, bool again) {
    const std::string text = buildConsolePacket(options_, ptt);
    sockaddr_in station{};
    station.sin_family = AF_INET;
    station.sin_port = htons(static_cast<uint16_t>(options_.stationPort));
    inet_pton(AF_INET, options_.stationAddress.c_str(), &station.sin_addr);
    // From the socket at the station's port, so that the packet carries the
    // own address the answer is to come back to.
    const ssize_t sent = sendto(sockets_.front().fd(), text.data(), text.size(), 0,
                                reinterpret_cast<sockaddr*>(&station), sizeof station);
    if (sent != static_cast<ssize_t>(text.size())) {
      fprintf(stderr, "bandix-console: cannot send to %s: %s\n", endpointText(station).c_str(),
              sent < 0 ? strerror(errno) : "short send");
      return false;
    }
    std::string line = getLocalTime() + " sent OvaWinPacket " + std::to_string(n) + "/" +
                       std::to_string(options_.count) + " to " + endpointText(station);
    if (again) {
      line += std::string(" again, its checksum for the station ") +
              (ptt ? "transmitting" : "receiving");
    }
    printLine(line);
    if (options_.raw) printRaw(text);
    return true;
  }

  // Prints every datagram that arrives until `deadline`. With `untilAnswer`,
  // returns true at the first station packet from the station addressed.
  bool receiveUntil(SteadyClock::time_point deadline, bool untilAnswer) {
    std::vector<pollfd> polled;
    for (const UdpSocket& s : sockets_) polled.push_back({s.fd(), POLLIN, 0});
    for (;;) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - SteadyClock::now());
      if (left.count() <= 0) return false;
      // What has come so far is on the screen (or in the pipe) before the
      // wait: a listen of minutes shows each datagram as it arrives.
      flushOutput();
      const int ready = poll(polled.data(), polled.size(), static_cast<int>(left.count()) + 1);
      if (ready < 0 && errno != EINTR) {
        perror("bandix-console: poll");
        return false;
      }
      for (size_t i = 0; ready > 0 && i < polled.size(); ++i) {
        if (!(polled[i].revents & POLLIN)) continue;
        if (receiveOne(sockets_[i]) && untilAnswer) return true;
      }
    }
  }

  // Reads and prints one datagram. True when it is the station's answer.
  bool receiveOne(const UdpSocket& socket) {
    char buffer[65536];
    sockaddr_in sender{};
    socklen_t length = sizeof sender;
    const ssize_t count = recvfrom(socket.fd(), buffer, sizeof buffer, 0,
                                   reinterpret_cast<sockaddr*>(&sender), &length);
    if (count < 0) return false;
    receivedAny_ = true;
    const std::string text(buffer, static_cast<size_t>(count));
    const ReceivedDatagram datagram = describeDatagram(text);
    char senderAddress[INET_ADDRSTRLEN] = "";
    inet_ntop(AF_INET, &sender.sin_addr, senderAddress, sizeof senderAddress);
    const bool fromStation = senderAddress == options_.stationAddress;
    if (datagram.stationPtt && !datagram.checksumWrong &&
        (fromStation || options_.stationAddress.empty()) && !options_.stationPtt) {
      stationPtt_ = *datagram.stationPtt;
    }

    std::string line = getLocalTime() + " " + datagram.type + " from " + endpointText(sender) +
                       " to port " + std::to_string(socket.port());
    if (!datagram.summary.empty()) line += " " + datagram.summary;
    if (datagram.type == "unknown") line += " (" + std::to_string(count) + " bytes)";
    if (datagram.checksumWrong) line += " CheckSumMD5 wrong: dropped";
    printLine(line);
    if (options_.raw) printRaw(text);
    return datagram.isStationPacket && fromStation && !datagram.checksumWrong;
  }

  const ConsoleOptions& options_;
  std::vector<UdpSocket> sockets_;
  bool stationPtt_ = false;
  bool receivedAny_ = false;
};

}  // namespace

int main(int argc, char** argv) {
  ConsoleOptions options;
  std::string error;
  if (!parseConsoleOptions(argc, argv, &options, &error)) {
    fprintf(stderr, "bandix-console: %s\nTry 'bandix-console --help'.\n", error.c_str());
    return kExitBadOptions;
  }
  if (options.help) {
    printText(consoleUsage());
    return kExitAnswered;
  }
  Console console(options);
  if (!console.open(&error)) {
    fprintf(stderr, "bandix-console: %s\n", error.c_str());
    return kExitFailure;
  }
  const std::string taken = console.takenAddress();
  if (!taken.empty()) {
    fprintf(stderr,
            "bandix-console: %s:%d is taken by another program of this host (another"
            " bandix-console?): give each console an address of its own (--bind)\n",
            taken.c_str(), options.stationPort);
    return kExitFailure;
  }
  return console.run();
}
