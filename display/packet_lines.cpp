#include <charconv>
#include <string>
#include <utility>

#include "app/clock.h"
#include "station/station.h"

// Names, modes, codes and packet texts come from the network: they reach the
// terminal through printableText, and only the station's own colour
// sequences stay escape sequences.

namespace {

// A line of pieces appended in turn to one string, the colour first (or
// none); the pieces after it may come from the network and are made printable.
class Line {
 public:
  explicit Line(const char* colour) : text_(colour) {
    text_.reserve(256);
    shownFrom_ = text_.size();
  }
  Line& operator<<(const std::string& piece) {
    text_ += piece;
    return *this;
  }
  Line& operator<<(const char* piece) {
    text_ += piece;
    return *this;
  }
  Line& operator<<(long long number) {
    char digits[24];
    const auto written = std::to_chars(digits, digits + sizeof digits, number);
    text_.append(digits, written.ptr);
    return *this;
  }
  std::string done() {
    makePrintable(text_, shownFrom_);
    return std::move(text_);
  }

 private:
  std::string text_;
  size_t shownFrom_;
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
