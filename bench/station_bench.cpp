// The work of one console packet, piece by piece: what a pass costs next to
// the 10 ms receive time-out that paces the loop.
#include <benchmark/benchmark.h>

#include "gpio/board.h"
#include "net/udp_endpoint.h"
#include "net/xml_packet.h"
#include "protocol/checksum.h"
#include "protocol/packet_parser.h"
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

std::string consolePacket() {
  const std::string bytes = "TRA*************";
  const std::string bits = "0010000000000000";
  return printXmlPacket("OvaWinPacket", {{"ConsoleNetName", "CONSOLE-A"},
                                         {"LogPort", "12060"},
                                         {"WinVersion", "3.1.0"},
                                         {"Source", "Auto/BCD"},
                                         {"ConsoleDisconnect", "60"},
                                         {"RadioNr", "1"},
                                         {"RPiNr", "1"},
                                         {"RequestedBits", bits},
                                         {"BCDValue", "7"},
                                         {"IsTransmitting", "false"},
                                         {"RequestedBytes", bytes},
                                         {"PacketType", "query"},
                                         {"CheckSumMD5", md5Hex(bytes + bits + "70")}});
}

void stage(const std::string& text) { stageDatagram(text, "10.213.0.2"); }

void BM_md5Hex(benchmark::State& state) {
  const std::string text = "****************0000000000000000150";
  for (auto _ : state) benchmark::DoNotOptimize(md5Hex(text));
}
BENCHMARK(BM_md5Hex);

void BM_parseConsolePacket(benchmark::State& state) {
  const std::string packet = consolePacket();
  for (auto _ : state) {
    stage(packet);
    parseRcvdPacketString();
    benchmark::DoNotOptimize(OvaRPi.consoles[0].rcvdPacketLength);
  }
}
BENCHMARK(BM_parseConsolePacket);

void BM_decodeDriveAndBuildAnswer(benchmark::State& state) {
  setBoard(&quietBoard);
  OvaRPi.SetClassOvaConAttributes(0);
  stage(consolePacket());
  parseRcvdPacketString();
  const OvaConsoles& staging = OvaRPi.consoles[0];
  const int r = getOvaConsoleNumber(staging.consoleNetName, staging.consoleIPAddress,
                                    staging.logPort, staging.rpiNr);
  for (auto _ : state) {
    OvaRPi.BuildBitsAndBytesStrings(static_cast<unsigned>(r));
    OvaRPi.CalculateSentCheckSumMD5(static_cast<unsigned>(r));
    OvaRPi.ActivateRelayOutputs();
    buildXmlDocToSend(r);
    benchmark::DoNotOptimize(OvaRPi.consoles[r].sendPacketString.size());
  }
}
BENCHMARK(BM_decodeDriveAndBuildAnswer);

}  // namespace
