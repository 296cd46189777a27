// The work of one console packet, piece by piece and as a whole pass: what a
// pass costs next to the 10 ms receive wait that paces the loop.
#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <iostream>
#include <string>
#include <vector>

#include "app/clock.h"
#include "app/config_file.h"
#include "app/output.h"
#include "app/station_loop.h"
#include "gpio/board.h"
#include "net/udp_endpoint.h"
#include "net/xml_packet.h"
#include "protocol/checksum.h"
#include "protocol/packet_parser.h"
#include "protocol/radio_info.h"
#include "protocol/station_packets.h"
#include "station/console_table.h"
#include "station/station.h"

namespace {

class QuietBoard : public Board {
 public:
  int init() override { return 1; }
  void fsel(uint8_t, uint8_t) override {}
  void setPud(uint8_t, uint8_t) override {}
  void write(uint8_t, uint8_t) override {}
  uint8_t lev(uint8_t) override { return kHigh; }
};

QuietBoard quietBoard;

// The station's log goes to /dev/null while a benchmark runs.
class QuietOutput {
 public:
  QuietOutput() {
    flushOutput();
    std::cout.flush();
    fflush(stdout);
    saved_ = dup(STDOUT_FILENO);
    const int null = open("/dev/null", O_WRONLY);
    dup2(null, STDOUT_FILENO);
    close(null);
  }
  ~QuietOutput() {
    flushOutput();
    dup2(saved_, STDOUT_FILENO);
    close(saved_);
  }

 private:
  int saved_ = -1;
};

// Console k's packet (CONSOLE-k), asking for relays 1..3 coded T, R and A
// when k is 1 and for nothing otherwise; its checksum for PTT released.
// Packets with another disconnect time are other texts of the same console.
std::string consolePacket(int k = 1, int disconnect = 60) {
  const std::string bytes = k == 1 ? "TRA*************" : "****************";
  const std::string bits = k == 1 ? "0010000000000000" : "0000000000000000";
  return printXmlPacket("OvaWinPacket", {{"ConsoleNetName", "CONSOLE-" + std::to_string(k)},
                                         {"LogPort", "12060"},
                                         {"WinVersion", "3.1.0"},
                                         {"Source", "Manual"},
                                         {"ConsoleDisconnect", std::to_string(disconnect)},
                                         {"RadioNr", "1"},
                                         {"RPiNr", "1"},
                                         {"RequestedBits", bits},
                                         {"BCDValue", "7"},
                                         {"IsTransmitting", "false"},
                                         {"RequestedBytes", bytes},
                                         {"PacketType", "query"},
                                         {"RPiUpdateLink", "n/a"},
                                         {"CheckSumMD5", md5Hex(bytes + bits + "70")}});
}

void stage(const std::string& text) { stageDatagram(text, "10.213.0.2"); }

// A fresh station with `consoles` consoles registered, as after their first
// packets. Returns the number of console 1.
int registerConsoles(int consoles) {
  setBoard(&quietBoard);
  OvaRPi.SetClassOvaRPiAttributes();
  OvaRPi.SetClassGPIOOutputAttributes();
  OvaRPi.SetClassOvaConAttributes(0);
  for (uint32_t i = 1; i <= OvaRPi.maxConsoles; ++i) OvaRPi.consoles[i].inUse = false;
  for (int n = 1; n <= 16; ++n) OvaRPi.outputs[n].isAssigned = false;
  OvaRPi.consoleCount = 0;
  OvaRPi.bandixVerbose = false;
  for (int k = consoles; k >= 1; --k) {
    stage(consolePacket(k));
    parseRcvdPacketString();
    const OvaConsoles& staging = OvaRPi.consoles[0];
    const int r = getOvaConsoleNumber(staging.consoleNetName, staging.consoleIPAddress,
                                      staging.logPort, staging.rpiNr);
    OvaRPi.BuildBitsAndBytesStrings(static_cast<unsigned>(r));
    OvaRPi.CalculateSentCheckSumMD5(static_cast<unsigned>(r));
  }
  return OvaRPi.consoleNumber;
}

void BM_md5Hex(benchmark::State& state) {
  const std::string text = "****************0000000000000000150";
  for (auto _ : state) benchmark::DoNotOptimize(md5Hex(text));
}
BENCHMARK(BM_md5Hex);

// 64 texts of one console in turn: more than the station keeps, so that
// every packet is new to it.
std::vector<std::string> newTexts() {
  std::vector<std::string> texts;
  for (int d = 60; d < 124; ++d) texts.push_back(consolePacket(1, d));
  return texts;
}

// Staging (the text into slot 0) and reading it, for `packets` in turn:
// parsing it into slot 0's document and reading the elements, the checksum
// check included, unless the station has read that very text before.
void parseInTurn(benchmark::State& state, const std::vector<std::string>& packets) {
  QuietOutput quiet;
  size_t turn = 0;
  for (auto _ : state) {
    stage(packets[turn++ % packets.size()]);
    parseRcvdPacketString();
    benchmark::DoNotOptimize(OvaRPi.consoles[0].rcvdPacketLength);
  }
}

// Every packet is new.
void BM_parseConsolePacket(benchmark::State& state) { parseInTurn(state, newTexts()); }
BENCHMARK(BM_parseConsolePacket);

// 30 consoles that take turns, each repeating its packet.
void BM_parse30ConsolesInTurn(benchmark::State& state) {
  std::vector<std::string> packets;
  for (int k = 1; k <= 30; ++k) packets.push_back(consolePacket(k));
  parseInTurn(state, packets);
}
BENCHMARK(BM_parse30ConsolesInTurn);

// One console repeating its packet.
void BM_parseRepeatedConsolePacket(benchmark::State& state) {
  parseInTurn(state, {consolePacket()});
}
BENCHMARK(BM_parseRepeatedConsolePacket);

void BM_verifyChecksum(benchmark::State& state) {
  QuietOutput quiet;
  stage(consolePacket());
  parseRcvdPacketString();
  for (auto _ : state) benchmark::DoNotOptimize(verifyCheckSumMD5(0));
}
BENCHMARK(BM_verifyChecksum);

// The relays shared out for each of 30 registered consoles.
void BM_decode30Consoles(benchmark::State& state) {
  QuietOutput quiet;
  registerConsoles(30);
  for (auto _ : state) {
    for (unsigned k = 1; k <= 30; ++k) OvaRPi.BuildBitsAndBytesStrings(k);
    benchmark::DoNotOptimize(OvaRPi.consoles[30].networkBytes.data());
  }
}
BENCHMARK(BM_decode30Consoles);

// An answer built again for a console whose state did not change.
void BM_buildAnswer(benchmark::State& state) {
  QuietOutput quiet;
  const int r = registerConsoles(1);
  OvaRPi.ActivateRelayOutputs();
  for (auto _ : state) {
    buildXmlDocToSend(r);
    benchmark::DoNotOptimize(OvaRPi.consoles[r].sendPacketString.size());
  }
}
BENCHMARK(BM_buildAnswer);

// The same, when the answer differs from the one before (another state).
void BM_buildChangedAnswer(benchmark::State& state) {
  QuietOutput quiet;
  const int r = registerConsoles(1);
  OvaRPi.ActivateRelayOutputs();
  const std::string checksums[2] = {md5Hex("one state"), md5Hex("another state")};
  size_t turn = 0;
  for (auto _ : state) {
    OvaRPi.consoles[r].sentCheckSumMD5 = checksums[turn++ % 2];
    buildXmlDocToSend(r);
    benchmark::DoNotOptimize(OvaRPi.consoles[r].sendPacketString.size());
  }
}
BENCHMARK(BM_buildChangedAnswer);

void BM_buildRadioInfo(benchmark::State& state) {
  QuietOutput quiet;
  registerConsoles(1);
  for (auto _ : state) benchmark::DoNotOptimize(buildRadioInfoPacketToSend());
}
BENCHMARK(BM_buildRadioInfo);

void BM_decodeDriveAndBuildAnswer(benchmark::State& state) {
  QuietOutput quiet;
  const int r = registerConsoles(1);
  for (auto _ : state) {
    OvaRPi.BuildBitsAndBytesStrings(static_cast<unsigned>(r));
    OvaRPi.CalculateSentCheckSumMD5(static_cast<unsigned>(r));
    OvaRPi.ActivateRelayOutputs();
    buildXmlDocToSend(r);
    benchmark::DoNotOptimize(OvaRPi.consoles[r].sendPacketString.size());
  }
}
BENCHMARK(BM_decodeDriveAndBuildAnswer);

// A network namespace of this process's own, loopback up: the datagrams of
// the whole-pass benchmark never leave it. Needs root.
bool enterOwnNetwork() {
  if (unshare(CLONE_NEWNET) != 0) return false;
  const int fd = socket(AF_INET, SOCK_DGRAM, 0);
  ifreq request{};
  snprintf(request.ifr_name, IFNAMSIZ, "lo");
  bool up = ioctl(fd, SIOCGIFFLAGS, &request) == 0;
  request.ifr_flags |= IFF_UP;
  up = up && ioctl(fd, SIOCSIFFLAGS, &request) == 0;
  close(fd);
  return up;
}

int boundSocket(const char* ip, int port) {
  const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  inet_pton(AF_INET, ip, &address.sin_addr);
  if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// One whole pass of the main loop with a console packet waiting: input
// check, receive, parse, answer ("confirm"), housekeeping, the log written.
// The console's send and receive are part of each iteration. Argument 1:
// every packet is new to the station; 0: two consoles take turns, each
// repeating its packet.
void BM_wholePassWithDatagram(benchmark::State& state) {
  static const bool inOwnNetwork = enterOwnNetwork();
  if (!inOwnNetwork) {
    state.SkipWithError("needs root, for a network namespace of its own");
    return;
  }
  QuietOutput quiet;
  // The station on 127.0.0.1, the console on 127.0.0.2: both at port 13066,
  // where the station answers.
  const int station = boundSocket("127.0.0.1", 13066);
  const int console = boundSocket("127.0.0.2", 13066);
  if (station < 0 || console < 0) {
    state.SkipWithError("cannot bind the station's and the console's sockets");
    return;
  }
  // The receive time-out as the station sets it.
  const timeval timeout{0, 10000};
  setsockopt(station, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  registerConsoles(0);
  OvaRPi.rpiPort = 13066;
  OvaRPi.udpSocket = station;
  isProgramLaunch = false;
  configFileName = "/proc/self/exe";
  configCheckDate = getFileModDate(configFileName);
  // The housekeeping deadlines as in a busy minute: none due.
  configCheckTime = getMonotonicTime("seconds") + 1000000;
  OvaRPi.nextNoticeTime = configCheckTime;
  OvaRPi.nextBeaconTime = configCheckTime;
  runPass();  // the band inputs read for the first time

  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(13066);
  inet_pton(AF_INET, "127.0.0.1", &to.sin_addr);
  const std::vector<std::string> packets =
      state.range(0) == 1 ? newTexts() : std::vector<std::string>{consolePacket(1), consolePacket(2)};
  char answer[4096];
  size_t turn = 0;
  for (auto _ : state) {
    const std::string& packet = packets[turn++ % packets.size()];
    sendto(console, packet.data(), packet.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
    runPass();
    benchmark::DoNotOptimize(recv(console, answer, sizeof answer, MSG_DONTWAIT));
  }
  state.counters["type"] = OvaRPi.consoles[1].sendPacketType == "confirm" ? 1 : 0;
  close(console);
  close(station);
  OvaRPi.udpSocket = 0;
}
BENCHMARK(BM_wholePassWithDatagram)->Arg(1)->Arg(0);

}  // namespace
