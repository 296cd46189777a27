#include "app/station_loop.h"

#include <unistd.h>

#include "app/clock.h"
#include "app/config_file.h"
#include "app/output.h"
#include "app/stop_signals.h"
#include "display/notices.h"
#include "gpio/board.h"
#include "net/interface_discovery.h"
#include "net/lan_beacon.h"
#include "net/udp_endpoint.h"
#include "notify/service_notifier.h"
#include "protocol/packet_parser.h"
#include "protocol/radio_info.h"
#include "protocol/station_packets.h"
#include "station/console_table.h"
#include "station/station.h"
#include "status/status_page.h"
#include "update/command_runner.h"
#include "update/self_update.h"

const std::string RPiVersion = "2.2.0";
const std::string RPiVersionDate = "2023-03-17";
bool isProgramLaunch = true;

std::string getExePath() {
  char buffer[4096];
  ssize_t count = readlink("/proc/self/exe", buffer, sizeof buffer);
  if (count < 0) count = 0;
  const std::string path(buffer, static_cast<size_t>(count));
  const size_t slash = path.rfind('/');
  return slash == std::string::npos ? "" : path.substr(0, slash + 1);
}

std::string configFilePath() {
  // A folder that stands for the Pi's root holds the configuration where a
  // Pi has it.
  const std::string root = commandRunner().piRoot();
  return root.empty() ? getExePath() + "bandixconfig.xml" : root + "/usr/local/bin/bandixconfig.xml";
}

std::string versionLine(const std::string& program) {
  return program + " " + RPiVersion + " (" + RPiVersionDate + ")";
}

void splashScreen() {
  const OvaRaspberryPi& rpi = OvaRPi;
  printLine("*******************************************************");
  printLine("*****  Bandix Band Decoder                        *****");
  printLine("*****  RPi version " + RPiVersion + "    " + RPiVersionDate + "            *****");
  printLine("*****---------------------------------------------*****");
  printLine("  RPiName = " + rpi.rpiNetName + "   RPiAddress = " + rpi.rpiIpAddress);
  printLine("*******************************************************");
  printLine(getLocalTime() + "  Program start\n");
}

int startUp() {
  OvaRaspberryPi& rpi = OvaRPi;
  rpi.rpiVersion = RPiVersion;
  rpi.rpiVersionDate = RPiVersionDate;
  printLine("Bandix: Checking for connections to RPi ethernet [eth0] and WiFi [wlan0] ports...");
  setIPInfo();
  configFileName = configFilePath();
  updateWatchedFile = configFileName;
  configCheckDate = getFileModDate(configFileName);
  splashScreen();

  if (board().init() == 0) {
    printLine("C++ BCM2835 libray not loaded. Program Halted");
    return 1;
  }
  rpi.SetClassOvaRPiAttributes();
  rpi.SetClassGPIOInputAttributes();
  rpi.SetClassGPIOOutputAttributes();
  rpi.SetClassOvaConAttributes(0);

  if (!readConfigFile(configFileName)) {
    printLine("Error reading ZudizeRIz.XML config file. Program halted");
    return 1;
  }
  // The outputs that guard the relays, now that the file names their pins.
  rpi.SetGuardOutputs();
  rpi.udpSocket = openServerUdpPort("UDP Port");
  if (rpi.udpSocket < 1) {
    printLine("Receive UDP socket failed to open. Program halted");
    return 1;
  }
  printLine("Listening for RadioInfo packets from a Bandix Console...");
  isProgramLaunch = false;
  return 0;
}

namespace {

// Step A: a band or PTT change, or the periodic report in "Auto/BCD" mode.
// The PTT input is not read in a pass whose band inputs changed.
void reportInputChanges() {
  OvaRaspberryPi& rpi = OvaRPi;
  bool pttChanged = false;
  const bool due = rpi.IsBCDChanged() || (pttChanged = rpi.IsPTTChanged()) ||
                   (rpi.lastSource == "Auto/BCD" &&
                    getMonotonicTime("seconds") >= rpi.nextRadioInfoTime);
  if (!due) {
    rpi.receivePending = true;
    rpi.assignPending = false;
    return;
  }
  rpi.receivePending = false;
  rpi.assignPending = false;
  // Relays coded for transmit or receive follow PTT at once, before any
  // packet goes out and not only at the next console packet.
  if (pttChanged) rpi.ActivateRelayOutputs();
  sendRadioInfoPacketToConsole();
}

// The counters of the status page for one datagram received: the station's
// own beacon counts nowhere, another Pi's counts as a beacon.
void countDatagram(bool accepted) {
  OvaRaspberryPi& rpi = OvaRPi;
  if (rpi.stagedBeacon == StagedBeacon::kOwn) return;
  ++rpi.packetsReceived;
  if (rpi.stagedBeacon == StagedBeacon::kOtherPi) {
    ++rpi.beaconsReceived;
  } else if (!accepted) {
    ++rpi.packetsRejected;
  }
}

// A packet that failed its checksum counts for the registered console that
// sent it, so that the page shows which console it was.
void countChecksumFailure(const OvaConsoles& staging) {
  const int k = findOvaConsoleNumber(staging.consoleNetName, staging.consoleIPAddress,
                                     staging.logPort, staging.rpiNr);
  if (k != 0) ++OvaRPi.consoles[k].checksumFailures;
}

// Step B: one datagram into slot 0 (from the socket, or the one given),
// parsed and matched to a console.
void receiveConsolePacket(const std::string* datagram, const std::string* senderAddress) {
  OvaRaspberryPi& rpi = OvaRPi;
  OvaConsoles& staging = rpi.consoles[0];
  // An input edge ends the wait: the next pass reads the inputs at once.
  endReceiveWaitOn(board().eventDescriptor());
  if (datagram) {
    stageDatagram(*datagram, *senderAddress);
  } else {
    getUdpPacketString();
  }
  if (!staging.rcvdPacketString.empty()) {
    bool accepted = false;
    const uint64_t checksumFailuresBefore = rpi.checksumFailures;
    rpi.stagedBeacon = StagedBeacon::kNone;
    parseRcvdPacketString();
    if (rpi.checksumFailures != checksumFailuresBefore) countChecksumFailure(staging);
    if (staging.rcvdPacketLength != 0 && !staging.consoleNetName.empty()) {
      rpi.consoleNumber = getOvaConsoleNumber(staging.consoleNetName, staging.consoleIPAddress,
                                              staging.logPort, staging.rpiNr);
      const int r = rpi.consoleNumber;
      if (r != 0) {
        accepted = true;
        rpi.assignPending = true;
        OvaConsoles& slot = rpi.consoles[r];
        const int64_t now = getMonotonicTime("seconds");
        slot.lastPacketTime = now;
        slot.consoleNoticeTime = now + rpi.noticeInterval;
        slot.lastHeardTime = now;
        printLine(rpi.getConsoleRcvdPacketDisplayLine(r));
        // An update link counts only from a packet that was accepted for a console.
        if (!rpi.stagedUpdateLink.empty()) {
          requestSelfUpdate(rpi.stagedUpdateLink, rpi.stagedUpdateFileName);
        }
      }
    }
    countDatagram(accepted);
  }
  rpi.stagedUpdateLink = "";
  rpi.stagedUpdateFileName = "";
  rpi.receivePending = false;
}

// Step C: share the relays, switch them, answer; on a change of state tell
// every other console.
void answerConsole() {
  OvaRaspberryPi& rpi = OvaRPi;
  const int r = rpi.consoleNumber;
  OvaConsoles& slot = rpi.consoles[r];
  const std::string lastSentChecksum = slot.sentCheckSumMD5;
  rpi.BuildBitsAndBytesStrings(static_cast<unsigned>(r));
  rpi.CalculateSentCheckSumMD5(static_cast<unsigned>(r));
  const bool othersAreTold = slot.sendPacketType == "assign" && rpi.consoleCount > 1;
  if (othersAreTold) {
    // An output that r gave up may go to another console that asks for it.
    // Every console's share is worked out before the pins are driven, once:
    // an output handed from one console to the other is not switched off
    // in between, and the pins follow the new owner at once.
    for (uint32_t i = 1; i <= rpi.highestConsole; ++i) {
      if (rpi.consoles[i].inUse && static_cast<int>(i) != r) rpi.BuildBitsAndBytesStrings(i);
    }
  }
  rpi.ActivateRelayOutputs();
  buildXmlDocToSend(r);
  if (sendAssignPacketToConsole(slot.sendPacketString, r) == 1) {
    ++rpi.packetsAnswered;
    printLine(rpi.getAssignPacketCommandLine(r));
  } else {
    // The console never got this state: its next packet is answered with an
    // "assign" that carries it, not with a "confirm".
    slot.sentCheckSumMD5 = lastSentChecksum;
  }

  if (othersAreTold) {
    for (uint32_t i = 1; i <= rpi.highestConsole; ++i) {
      if (!rpi.consoles[i].inUse || static_cast<int>(i) == r) continue;
      rpi.CalculateSentCheckSumMD5(i);
      buildXmlDocToSend(static_cast<int>(i));
      if (sendUpdatePacketToConsole(rpi.consoles[i].sendPacketString, static_cast<int>(i),
                                    rpi.rpiPort) == 1) {
        printLine(rpi.getUpdatePacketCommandLine(static_cast<int>(i)));
      }
    }
  }
  rpi.assignPending = false;
}

// Step D.
void housekeeping() {
  checkForConfigFileChange(takeUpdateActivity());
  // Relays held by a released console switch off at once.
  if (coutNoPacketNotice() > 0) OvaRPi.ActivateRelayOutputs();
  sendBroadcastBeaconToLAN();
  if (OvaRPi.rpiUpdateLink != "n/a" || selfUpdateRunning()) updateZudizeRIz();
}

// The system is going down: the relays keep following PTT, at the loop's
// usual pace, until the daemon is stopped.
void awaitReboot() {
  OvaRaspberryPi& rpi = OvaRPi;
  if (rpi.IsPTTChanged()) rpi.ActivateRelayOutputs();
  rpi.DriveGuardsWhenDue();
  int wait = 10;
  if (rpi.guardDeadlineUs != 0) {
    const int64_t untilDue = rpi.guardDeadlineUs - getMonotonicTime("microseconds");
    if (untilDue < wait * 1000LL) wait = untilDue <= 0 ? 0 : static_cast<int>((untilDue + 999) / 1000);
  }
  sleepMilliseconds(wait);
}

void pass(const std::string* datagram, const std::string* senderAddress) {
  OvaRaspberryPi& rpi = OvaRPi;
  if (rpi.rebooting) {
    awaitReboot();
    return;
  }
  reportInputChanges();
  if (rpi.receivePending) receiveConsolePacket(datagram, senderAddress);
  // The receive wait ended at the guards' deadline, if one fell within it.
  rpi.DriveGuardsWhenDue();
  if (rpi.assignPending && rpi.consoleNumber != 0) answerConsole();
  rpi.assignPending = false;
  housekeeping();
  endOfPass();
}

}  // namespace

void runPass() { pass(nullptr, nullptr); }

void runPassWithDatagram(const std::string& datagram, const std::string& senderAddress) {
  pass(&datagram, &senderAddress);
}

int runStation() {
  installStopSignals();
  installCrashRelease();
  setStopHook(stopSelfUpdate);
  keepLogForStatusPage();
  for (;;) {
    if (isProgramLaunch) {
      const int status = startUp();
      if (status != 0) return status;
      releaseRelaysAtExit();
      armCrashRelease();
      openStatusPage();
    }
    if (const int signal = stopSignalReceived()) stopStation(signal);
    runPass();
    notifyServiceManager();
    serveStatusPage();
  }
}
