#include "net/udp_endpoint.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "app/clock.h"
#include "app/output.h"
#include "station/station.h"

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
    perror("bind");
    printLine("IP Port #" + port + " busy error. Is bandixrpi already running?");
    printLine("Abort other instance of bandixrpi with:  sudo killall bandixrpi <return>");
    exit(1);
  }

  timeval timeout{};
  timeout.tv_sec = 0;
  timeout.tv_usec = 10000;
  if (setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout) < 0) {
    perror("Open Socket Timeout Error");
  }

  if (fd > 0) {
    printLine("Opening RPi IP port " + port + " for UDP packets from Bandix Consoles");
    return fd;
  }
  printLine("COMM ERROR: RPi IP port " + port + " failed to open. Program halted");
  return 0;
}

void getUdpPacketString() {
  OvaConsoles& staging = OvaRPi.consoles[0];
  char buffer[kReceiveBufferSize];
  sockaddr_in sender{};
  socklen_t senderLength = sizeof sender;
  const ssize_t received = recvfrom(OvaRPi.udpSocket, buffer, sizeof buffer, 0,
                                    reinterpret_cast<sockaddr*>(&sender), &senderLength);

  // Time-out, error, closed socket and empty datagram all leave nothing staged.
  if (received < 1 || received > kReceiveBufferSize) {
    staging.winVersion = "";
    staging.rcvdPacketLength = 0;
    staging.rcvdPacketString = "";
    staging.consoleNetName = "";
    staging.consoleIPAddress = "";
    return;
  }

  char address[INET_ADDRSTRLEN] = "";
  inet_ntop(AF_INET, &sender.sin_addr, address, sizeof address);
  stageDatagram(std::string(buffer, static_cast<size_t>(received)), address);
}

void stageDatagram(const std::string& datagram, const std::string& senderAddress) {
  OvaConsoles& staging = OvaRPi.consoles[0];
  staging.consoleIPAddress = senderAddress;
  // The text ends at the first zero byte; the length counts every byte.
  staging.rcvdPacketString.assign(datagram.c_str(), strnlen(datagram.c_str(), datagram.size()));
  staging.rcvdPacketLength = static_cast<int32_t>(datagram.size());
  staging.rcvdPacketTimeMs = static_cast<double>(getEpochTime("milliseconds"));
  const std::string text = staging.rcvdPacketString;
  staging.xmlDoc.Parse(text.c_str(), text.size() + 1);
}

ssize_t sendDatagram(const std::string& text, const std::string& ipAddress, int port) {
  sockaddr_in destination{};
  destination.sin_family = AF_INET;
  inet_pton(AF_INET, ipAddress.c_str(), &destination.sin_addr);
  destination.sin_port = htons(static_cast<uint16_t>(port & 0xFFFF));
  return sendto(OvaRPi.udpSocket, text.data(), text.size(), 0,
                reinterpret_cast<sockaddr*>(&destination), sizeof destination);
}
