#include <charconv>
#include <cstring>
#include <string>
#include <utility>

#include "app/clock.h"
#include "station/station.h"

// Names, modes, codes and packet texts come from the network: they reach the
// terminal through printableText, and only the station's own colour
// sequences stay escape sequences.

namespace {

// A line of pieces appended in turn, the colour first (or none); the pieces
// after it may come from the network and are made printable. The pieces go
// into a buffer on the stack, and the line's string is made once at the
// end: two such lines are printed for every packet answered.
class Line {
 public:
  explicit Line(const char* colour) {
    put(colour, strlen(colour));
    shownFrom_ = size_;
  }
  Line& operator<<(const std::string& piece) {
    put(piece.data(), piece.size());
    return *this;
  }
  Line& operator<<(const char* piece) {
    put(piece, strlen(piece));
    return *this;
  }
  Line& operator<<(long long number) {
    char digits[24];
    const auto written = std::to_chars(digits, digits + sizeof digits, number);
    put(digits, static_cast<size_t>(written.ptr - digits));
    return *this;
  }
  std::string done() {
    std::string text = spilled_ ? std::move(spill_) : std::string(buffer_, size_);
    makePrintable(text, shownFrom_);
    return text;
  }

 private:
  void put(const char* bytes, size_t size) {
    if (!spilled_ && size <= sizeof buffer_ - size_) {
      memcpy(buffer_ + size_, bytes, size);
      size_ += size;
      return;
    }
    // A line longer than the buffer (long names from the network) goes on
    // in a string of its own.
    if (!spilled_) {
      spill_.assign(buffer_, size_);
      spilled_ = true;
    }
    spill_.append(bytes, size);
  }

  char buffer_[256];
  size_t size_ = 0;
  bool spilled_ = false;
  std::string spill_;
  size_t shownFrom_ = 0;
};

}  // namespace

std::string OvaRaspberryPi::getConsoleRcvdPacketDisplayLine(int k) {
  if (k == 0 || consoles[k].requestedBits.size() != 16) return "";
  const OvaConsoles& slot = consoles[k];
  std::string line =
      (Line("\r\n\e[1;33m") << getLocalTime() << " OvaWin " << slot.requestedBytes << " "
                            << slot.requestedBits << " " << slot.rcvdBcdValue << " "
                            << (slot.isTransmitting ? "Tx r" : "Rx r") << slot.radioNr
                            << " RCVD " << slot.packetType << " on " << rpiPort << " from "
                            << slot.consoleNetName << " in " << lastSource << " ("
                            << slot.packetCount << "/" << slot.checkSumErrorCount << ")")
          .done();
  if (bandixVerbose) line += "\n" + printableText(slot.rcvdPacketString, true);
  return line;
}

std::string OvaRaspberryPi::getAssignPacketCommandLine(int k) {
  if (k == 0 || consoles[k].requestedBits.size() != 16) return "";
  const OvaConsoles& slot = consoles[k];
  std::string line =
      (Line("\e[1;32m") << getLocalTime() << " OvaRPi " << slot.assignedBytes << " "
                        << slot.assignedBits << " " << bcdValue << (isTx ? " Tx r" : " Rx r")
                        << slot.radioNr << " SENT " << slot.sendPacketType << " on " << rpiPort
                        << " to " << slot.consoleNetName << " at " << slot.consoleIPAddress)
          .done();
  if (bandixVerbose) line += "\n" + printableText(slot.sendPacketString, true);
  return line;
}

std::string OvaRaspberryPi::getUpdatePacketCommandLine(int k) {
  if (highestConsole <= 1) return "";
  const OvaConsoles& slot = consoles[k];
  std::string line = (Line("") << "             Netwk " << slot.networkBytes << " "
                              << slot.networkBits << "          SENT " << slot.sendPacketType
                              << " to " << slot.consoleNetName << " at " << slot.consoleIPAddress
                              << " on " << slot.logPort)
                         .done();
  if (bandixVerbose) line += "\n" + printableText(slot.sendPacketString, true);
  return line;
}
