// fuzz_datagram: datagrams from the LAN, one per input, through whole passes
// of the loop on a station that lives from one input to the next, so that
// sequences of packets are explored. The station runs on a manual clock, a
// simulated board in memory and a recording command runner; it answers on a
// socket of its own in a network namespace of the process's own. After each
// input the station's invariants are checked.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <deque>
#include <memory>
#include <new>

#include <tinyxml2.h>

#include "app/clock.h"
#include "app/config_file.h"
#include "app/station_loop.h"
#include "fuzz/fuzz_support.h"
#include "fuzz/fuzz_targets.h"
#include "gpio/sim_board.h"
#include "protocol/packet_parser.h"
#include "station/station.h"
#include "update/command_runner.h"
#include "update/self_update.h"

namespace {

constexpr int64_t kStartEpoch = 1796990400;  // 2026-12-11 12:00:00 UTC
constexpr int kPttPin = 26;
constexpr int kBcdPins[4] = {5, 6, 13, 19};
constexpr const char* kStationAddress = "127.0.0.1";

// The first byte of an input: bits 0-1 pick the sender, bits 2-4 how far
// the clock moves before the pass, bit 5 flips PTT, bit 6 changes the band
// inputs, bit 7 puts a pass that hears nothing first. The last clock step
// lets every deadline pass, however far a console put it.
const char* const kSenders[4] = {"127.0.0.2", "127.0.0.3", "127.0.0.4", "127.0.0.5"};
constexpr int64_t kClockSteps[8] = {0, 0, 0, 1, 1, 16, 61, int64_t{1} << 31};
// A station whose clock has gone past this (some 2,000 years on) is started
// afresh, as after a power cut: the clock stays where real clocks can be.
constexpr int64_t kLastEpoch = kStartEpoch + (int64_t{1} << 36);

// The station serves every console, and echoes packets; or, when the input
// that builds it has bit 7 set, it serves only the console named
// "CONSOLE-A", quietly.
const char kOpenConfig[] =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
    "<Bandixconfig>\n"
    "    <StationName></StationName>\n"
    "    <RPiPort>13066</RPiPort>\n"
    "    <Bandixverbose>ON</Bandixverbose>\n"
    "</Bandixconfig>\n";
const char kRestrictedConfig[] =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
    "<Bandixconfig>\n"
    "    <StationName>CONSOLE-A</StationName>\n"
    "    <RPiPort>13066</RPiPort>\n"
    "    <Bandixverbose>off</Bandixverbose>\n"
    "</Bandixconfig>\n";

// Accepted links remembered for the downloads that may follow them.
constexpr size_t kLinksKept = 64;

std::string join(const Command& command) {
  std::string text;
  for (const std::string& arg : command) text += (text.empty() ? "" : " ") + arg;
  return text;
}

// The first control byte of `text` that the station did not write itself,
// described with the text around it; "" when there is none. The station
// writes its colour sequences, the carriage return that starts a coloured
// line, line feeds, and the layout (tabs, "\r\n") of a packet it echoes.
// A control character written in UTF-8 (U+0080..U+009F) counts as well.
std::string foreignControlByte(const std::string& text) {
  static const std::string kOwn[] = {"\x1b[1;31m", "\x1b[1;32m", "\x1b[1;33m", "\x1b[1;36m",
                                     "\x1b[0;m", "\r\n"};
  for (size_t i = 0; i < text.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    const bool c1 = c == 0xC2 && i + 1 < text.size() &&
                    (static_cast<unsigned char>(text[i + 1]) & 0xE0) == 0x80;
    if (!c1 && (c == '\n' || c == '\t' || (c >= 0x20 && c != 0x7F))) continue;
    bool own = false;
    for (const std::string& sequence : kOwn) {
      if (!c1 && text.compare(i, sequence.size(), sequence) == 0) {
        i += sequence.size() - 1;
        own = true;
        break;
      }
    }
    if (own) continue;
    char hex[8];
    snprintf(hex, sizeof hex, "0x%02X", c);
    const size_t from = i < 60 ? 0 : i - 60;
    return std::string("control byte ") + hex + " from the input reached the output after: " +
           text.substr(from, i - from);
  }
  return "";
}

// Which consoles were in use, and how many packets each had, before a pass.
struct TableSnapshot {
  explicit TableSnapshot(const OvaRaspberryPi& rpi) {
    for (int k = 0; k < OvaRaspberryPi::kSlotCount; ++k) {
      inUse[k] = rpi.consoles[k].inUse;
      packets[k] = rpi.consoles[k].packetCount;
    }
  }
  // True when the pass accepted a console packet: a console was registered
  // or counted one more packet.
  bool acceptedAPacket(const OvaRaspberryPi& rpi) const {
    for (int k = 1; k < OvaRaspberryPi::kSlotCount; ++k) {
      const OvaConsoles& slot = rpi.consoles[k];
      if (slot.inUse && (!inUse[k] || slot.packetCount > packets[k])) return true;
    }
    return false;
  }
  bool inUse[OvaRaspberryPi::kSlotCount];
  uint32_t packets[OvaRaspberryPi::kSlotCount];
};

// The update link of an OvaWinPacket, read the way the station reads a
// datagram (text up to the first zero byte, entities processed); "" when
// it carries none.
std::string updateLinkOf(const std::string& datagram) {
  tinyxml2::XMLDocument doc(true, tinyxml2::PRESERVE_WHITESPACE);
  const std::string text(datagram.c_str());
  doc.Parse(text.c_str(), text.size());
  const tinyxml2::XMLElement* root = doc.FirstChildElement("OvaWinPacket");
  const tinyxml2::XMLElement* link = root ? root->FirstChildElement("RPiUpdateLink") : nullptr;
  return link && link->GetText() ? link->GetText() : "";
}

class DatagramStation {
 public:
  explicit DatagramStation(bool restricted);
  ~DatagramStation();
  DatagramStation(const DatagramStation&) = delete;
  DatagramStation& operator=(const DatagramStation&) = delete;

  // One input; "" when every invariant holds afterwards.
  std::string handle(uint8_t control, const std::string& datagram);

  std::string error;  // why the station could not be set up
  bool outlived() const { return clock_.reading.seconds > kLastEpoch; }

 private:
  std::string checkTable() const;
  std::string checkRelays();
  std::string checkCommands();

  StdoutCapture output_;  // first in, last out: catches every line
  ManualClock clock_{kStartEpoch};
  MemoryFile gpio_{"gpio.sim"};
  MemoryFile config_{"bandixconfig.xml"};
  std::unique_ptr<SimBoard> board_;
  RecordingCommandRunner runner_;
  bool keyed_ = false;
  unsigned bcd_ = 15;
  std::deque<std::string> acceptedLinks_;
};

DatagramStation::DatagramStation(bool restricted) {
  // Once per process: later stations share the namespace.
  static const std::string network = enterOwnNetwork();
  if (!network.empty()) {
    error = network;
    return;
  }
  setClock(&clock_);
  // A station as a fresh process has it.
  OvaRPi.~OvaRaspberryPi();
  new (&OvaRPi) OvaRaspberryPi();
  forgetAcceptedPackets();
  OvaRaspberryPi& rpi = OvaRPi;

  gpio_.write(std::string(SimBoard::kPins, '1') + "\n");
  board_ = std::make_unique<SimBoard>(gpio_.path());
  setBoard(board_.get());
  setCommandRunner(&runner_);
  stopSelfUpdate();  // none carried over from an earlier station
  config_.write(restricted ? kRestrictedConfig : kOpenConfig);
  configFileName = config_.path();
  configCheckDate = getFileModDate(configFileName);
  configCheckTime = kStartEpoch - 1;

  rpi.rpiVersion = RPiVersion;
  rpi.rpiVersionDate = RPiVersionDate;
  rpi.rpiNetName = "fuzz-pi";
  rpi.rpiIpAddress = kStationAddress;
  rpi.rpiMacAddress = "02:00:7f:00:00:01";
  if (board_->init() == 0) {
    error = "the simulated board did not start";
    return;
  }
  rpi.SetClassOvaRPiAttributes();
  rpi.SetClassGPIOInputAttributes();
  rpi.SetClassGPIOOutputAttributes();
  rpi.SetClassOvaConAttributes(0);
  readConfigFile(configFileName);

  // The station's socket at its address only: what it sends to the
  // consoles' addresses does not come back to it.
  const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, IPPROTO_UDP);
  const int on = 1;
  setsockopt(fd, SOL_SOCKET, SO_BROADCAST, &on, sizeof on);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  inet_pton(AF_INET, kStationAddress, &address.sin_addr);
  address.sin_port = htons(static_cast<uint16_t>(rpi.rpiPort));
  if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    error = "cannot open the station's socket";
    if (fd >= 0) close(fd);
    return;
  }
  rpi.udpSocket = fd;
  output_.take();
}

DatagramStation::~DatagramStation() {
  if (board_) stopSelfUpdate();  // its work directory goes too
  if (OvaRPi.udpSocket > 0) close(OvaRPi.udpSocket);
  OvaRPi.udpSocket = 0;
  setClock(nullptr);
  setBoard(nullptr);
  setCommandRunner(nullptr);
}

std::string DatagramStation::handle(uint8_t control, const std::string& datagram) {
  OvaRaspberryPi& rpi = OvaRPi;
  clock_.advance(kClockSteps[(control >> 2) & 7]);
  if (control & 0x20) {
    keyed_ = !keyed_;
    gpio_.writeAt(kPttPin, keyed_ ? '0' : '1');
  }
  if (control & 0x40) {
    bcd_ = (bcd_ + 5) & 15;
    for (int i = 0; i < 4; ++i) gpio_.writeAt(kBcdPins[i], (bcd_ >> i) & 1 ? '1' : '0');
  }
  if (control & 0x80) runPass();

  // A datagram waits in the socket's queue while passes report changes of
  // the inputs (band, then PTT, then a due RadioInfo): it is read by the
  // third pass at the latest.
  bool staged = false;
  for (int pass = 0; pass < 4 && !staged; ++pass) {
    const TableSnapshot before(rpi);
    rpi.consoles[0].rcvdPacketTimeMs = -1.0;
    runPassWithDatagram(datagram, kSenders[control & 3]);
    staged = rpi.consoles[0].rcvdPacketTimeMs != -1.0;
    if (staged && before.acceptedAPacket(rpi)) {
      const std::string link = updateLinkOf(datagram);
      if (link.find(".zip") != std::string::npos) {
        acceptedLinks_.push_back(link);
        if (acceptedLinks_.size() > kLinksKept) acceptedLinks_.pop_front();
      }
    }
  }
  if (!staged) return "the datagram was never read: four passes in a row reported input changes";

  std::string broken = foreignControlByte(output_.take());
  if (broken.empty()) broken = checkTable();
  if (broken.empty()) broken = checkRelays();
  if (broken.empty()) broken = checkCommands();
  return broken;
}

std::string DatagramStation::checkTable() const {
  const OvaRaspberryPi& rpi = OvaRPi;
  uint32_t inUse = 0;
  for (uint32_t k = 1; k < OvaRaspberryPi::kSlotCount; ++k) {
    const OvaConsoles& slot = rpi.consoles[k];
    if (!slot.inUse) continue;
    const std::string console = "console " + std::to_string(k);
    if (k > rpi.maxConsoles) return console + " is beyond the table";
    ++inUse;
    if (k > rpi.highestConsole) {
      return console + " is in use above highestConsole " + std::to_string(rpi.highestConsole);
    }
    const std::pair<const char*, const std::string*> texts[] = {
        {"assignedBits", &slot.assignedBits},
        {"assignedBytes", &slot.assignedBytes},
        {"networkBits", &slot.networkBits},
        {"networkBytes", &slot.networkBytes}};
    for (const auto& [name, text] : texts) {
      if (text->size() != 16) return console + " has " + name + " \"" + *text + "\"";
    }
  }
  if (inUse != rpi.consoleCount) {
    return "consoleCount " + std::to_string(rpi.consoleCount) + " with " +
           std::to_string(inUse) + " slots in use";
  }
  for (int n = 1; n <= 16; ++n) {
    const GPIOOutput& output = rpi.outputs[n];
    if (!output.isAssigned) continue;
    const int32_t owner = output.ownerConsole;
    if (owner < 1 || owner > static_cast<int32_t>(rpi.maxConsoles) || !rpi.consoles[owner].inUse) {
      return "output " + std::to_string(n) + " is held by console " + std::to_string(owner) +
             ", which is not in use";
    }
  }
  return "";
}

// Each relay as the console table and the PTT line say: a free output is
// off; a held one follows PTT for the codes T, J, K (on while keyed) and R
// (on while not), and its owner's bit otherwise.
std::string DatagramStation::checkRelays() {
  const OvaRaspberryPi& rpi = OvaRPi;
  if (rpi.isTx != keyed_) return "the station missed a change of PTT";
  for (int n = 1; n <= 16; ++n) {
    const GPIOOutput& output = rpi.outputs[n];
    bool on = false;
    if (output.isAssigned) {
      const OvaConsoles& owner = rpi.consoles[output.ownerConsole];
      const char code = owner.assignedBytes[static_cast<size_t>(n - 1)];
      const bool bit = owner.assignedBits[static_cast<size_t>(n - 1)] == '1';
      on = code == 'T' || code == 'J' || code == 'K' ? keyed_ : code == 'R' ? !keyed_ : bit;
    }
    const bool level = board_->lev(static_cast<uint8_t>(output.bcmPin)) == kLow;
    if (level != on) {
      return "relay " + std::to_string(n) + " is " + (level ? "on" : "off") + " but should be " +
             (on ? "on" : "off");
    }
  }
  return "";
}

// Commands run only for an update that an accepted console packet asked
// for with a ".zip" link, and never reboot: the configuration stays as it is.
std::string DatagramStation::checkCommands() {
  if (runner_.reboots > 0) return "the Pi was restarted";
  for (const Command& command : runner_.commands) {
    const std::string text = join(command);
    if (acceptedLinks_.empty()) return "command without an accepted update link: " + text;
    if (command[0] == "wget") {
      bool accepted = false;
      for (const std::string& link : acceptedLinks_) accepted = accepted || link == command.back();
      if (!accepted) return "download of a link no accepted packet carried: " + text;
    }
  }
  runner_.commands.clear();
  return "";
}

std::unique_ptr<DatagramStation> station;

}  // namespace

std::string fuzzDatagram(const uint8_t* data, size_t size) {
  if (station && station->outlived()) station.reset();
  if (!station) {
    // Put away at exit before the station record itself is destroyed.
    static const int putAwayAtExit = atexit(endDatagramFuzzing);
    (void)putAwayAtExit;
    station = std::make_unique<DatagramStation>(size > 0 && (data[0] & 0x80));
  }
  if (!station->error.empty()) return station->error;
  if (size == 0) return "";
  return station->handle(data[0], std::string(reinterpret_cast<const char*>(data) + 1, size - 1));
}

void endDatagramFuzzing() { station.reset(); }
