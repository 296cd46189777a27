// The station record: every piece of the daemon's state, in one global
// object `OvaRPi`, read and written directly by the whole program.
#ifndef ZUDIZERIZ_STATION_STATION_H
#define ZUDIZERIZ_STATION_STATION_H

#include <tinyxml2.h>

#include <cstdint>
#include <string>

// One GPIO input: PTT (index 0) or a BCD band bit (indexes 1..4).
struct InputPin {
  bool state = false;  // PTT: true while the pin is low; BCD: true while high
  int32_t bcmPin = 0;
};

// One relay output. Index 0 is a placeholder on BCM 0; 1..16 are the relays
// for positions 1..16 of the bit and byte strings.
class GPIOOutput {
 public:
  bool isOn = false;        // the owner's bit for this output is "1"
  bool isAssigned = false;  // held by a console
  int32_t ownerConsole = 0;
  std::string requestedBit;
  std::string assignedBit;
  std::string requestedByte;  // decides how the relay follows PTT
  std::string assignedByte;
  int32_t bcmPin = 0;
  bool pinOn = false;   // the level last written: true while the relay is on (LOW)
  bool isHeld = false;  // kept at its level by the hot-switch guard while transmitting
  bool heldBySequencer = false;  // kept at its level while the radio is keyed or in the tail
};

// An output that guards the relays: the TX inhibit or the sequenced PTT.
// Off (bcmPin -1) unless the configuration names a free pin for it.
struct GuardOutput {
  int32_t bcmPin = -1;
  bool activeHigh = true;  // the level that means "inhibit" or "key": HIGH, else LOW
  bool isActive = false;   // the level last written is the active one

  bool isConfigured() const { return bcmPin >= 0; }
};

// Where the sequencer is in a transmission.
enum class SequencerState {
  rx,         // relays on their receive side, PTT out inactive
  requested,  // PTT asked for: the relays switched and are settling
  tx,         // PTT out active: no relay moves
  tail,       // PTT out released: the relays wait for the tail to pass
};

// One console slot. Slot 0 stages the datagram being handled; slot k
// (1..maxConsoles) holds console number k.
class OvaConsoles {
 public:
  OvaConsoles();
  OvaConsoles(const OvaConsoles&) = delete;
  // Sets the four times to `now`, as at construction.
  void stampTimes(int64_t now);
  OvaConsoles& operator=(const OvaConsoles&) = delete;

  bool inUse = false;
  // Deadlines and times are whole seconds of the monotonic clock
  // (getMonotonicTime), so that setting the system's time neither releases a
  // console early nor holds its notices back; 64-bit, like every time here.
  int64_t disconnectTime;
  int64_t consoleNoticeTime;
  int64_t lastPacketTime;
  int64_t lastHeardTime;
  tinyxml2::XMLDocument xmlDoc{true, tinyxml2::PRESERVE_WHITESPACE};
  uint32_t slotNumber = 0;
  std::string consoleNetName;
  std::string source;
  std::string consoleIPAddress;
  std::string logPort = "12060";
  std::string winVersion;
  std::string radioNr = "1";
  std::string rpiNr = "1";
  std::string rcvdPacketString;
  std::string sendPacketString;
  int32_t rcvdPacketLength = 0;
  double rcvdPacketTimeMs = 0.0;
  uint32_t packetCount = 0;
  uint32_t checkSumErrorCount = 0;
  // This console's packets that failed their checksum since it registered
  // (the status page shows them).
  uint64_t checksumFailures = 0;
  std::string requestedBits;
  std::string assignedBits;
  std::string requestedBytes;
  std::string assignedBytes;
  std::string networkBytes;
  std::string networkBits;
  int32_t rcvdBcdValue = 15;
  std::string sendPacketType;
  std::string packetType;
  std::string sentCheckSumMD5;
  std::string checkSumMD5;
  bool isTransmitting = false;
};

// Codes of the four BCD band inputs, 0..15.
constexpr uint32_t kBcdCodeCount = 16;
// The band of each code by the common BCD band-data convention; 0 and the
// codes above 10 name no band.
constexpr const char* kBandDataNames[kBcdCodeCount] = {
    "", "160 m", "80 m", "40 m", "30 m", "20 m", "17 m", "15 m", "12 m", "10 m", "6 m",
    "", "", "", "", ""};

// What a staged datagram was, when it was a beacon (the parser says so).
enum class StagedBeacon { kNone, kOwn, kOtherPi };

class OvaRaspberryPi {
 public:
  static constexpr int kInputCount = 5;
  static constexpr int kOutputCount = 17;  // index 0 placeholder, 1..16 relays
  static constexpr int kSlotCount = 50;

  OvaRaspberryPi();
  OvaRaspberryPi(const OvaRaspberryPi&) = delete;
  OvaRaspberryPi& operator=(const OvaRaspberryPi&) = delete;

  // Takes the construction-time timestamps from the clock in use: the
  // station's timers (stampTimers) and every slot's four times.
  void stampTimes();
  void stampTimers();

  // Identity and addresses, from interface discovery.
  std::string rpiNetName;
  std::string rpiIpAddress;
  std::string rpiIpv6Address;
  std::string rpiMacAddress;
  std::string ip4Eth0;
  std::string ip6Eth0;
  std::string macEth0;
  std::string ip4Wlan0;
  std::string ip6Wlan0;
  std::string macWlan0;

  // Version, source and update.
  std::string rpiVersion;
  std::string rpiVersionDate;
  std::string lastSource;
  std::string rpiUpdateLink = "n/a";
  std::string rpiUpdateFileName;
  // The link read from the packet being handled, "" when it carried none
  // ("n/a" when it carried one that is refused). It becomes the pending
  // request only once the packet is accepted and resolved to a console.
  std::string stagedUpdateLink;
  std::string stagedUpdateFileName;

  // Configuration and socket.
  bool bandixVerbose = true;
  // While transmitting, relays that do not follow PTT keep their level until
  // PTT is released (an amplifier's antenna and band relays are never
  // switched under power).
  bool hotSwitchGuard = false;
  int32_t rpiPort = 13066;
  // TCP port of the read-only status page; 0 when it is off.
  int32_t statusPort = 8080;
  // The owner's public key (PEM) that an update archive must be signed
  // with, as a path; "" when none is set, and then update links are refused
  // unless the owner chose unsigned installs.
  std::string updateKey;
  bool updateUnsigned = false;
  int32_t udpSocket = 0;
  std::string stationName;

  // Main-loop flags and timers. Every deadline and time of the record is in
  // whole seconds of the monotonic clock.
  bool receivePending = false;
  bool assignPending = false;
  bool networkBitsChanged = false;
  // "sudo reboot" succeeded: the loop only keeps the relays following PTT
  // until the system stops the daemon.
  bool rebooting = false;
  int32_t radioInfoInterval = 10;
  int64_t nextRadioInfoTime = 0;
  int32_t beaconInterval = 15;
  int64_t nextBeaconTime = 0;

  // Outputs that guard the relays, driven with them (gpio/relay_drive.cpp).
  // The TX inhibit is held active while any relay moves and until
  // relaySettleMs after; with the PTT out, the PTT input is the operator's
  // request, and the radio is keyed sequencerLeadMs after the relays have
  // settled and released sequencerTailMs before they switch back.
  GuardOutput txInhibit;
  GuardOutput pttOut;
  int32_t relaySettleMs = 25;
  int32_t sequencerLeadMs = 25;
  int32_t sequencerTailMs = 25;
  SequencerState sequencerState = SequencerState::rx;
  // Times in microseconds of the monotonic clock.
  bool relaysTx = false;          // the side that the T, J, K and R relays are driven to
  int64_t lastRelayChangeUs = 0;  // a relay output last changed level (or was set up)
  int64_t pttOutOffUs = 0;        // the PTT out last went inactive
  bool pttOutEverOn = false;      // pttOutOffUs counts only once it has been active
  // When the guards are next due (an inhibit to release, a PTT out to key, a
  // tail that ends), 0 when nothing is pending: the loop's wait ends then.
  int64_t guardDeadlineUs = 0;
  // Counts for the operator.
  uint64_t sequencedTransmissions = 0;  // times the PTT out went active
  uint64_t changesHeld = 0;             // relay changes held while the radio was keyed
  int64_t inhibitedUs = 0;              // time inhibited, up to inhibitSinceUs
  int64_t inhibitSinceUs = 0;           // the inhibit went active, while it is

  // Input state.
  bool isTx = false;
  uint32_t bcdValue = 0;

  // Names of the bands by BCD code ("" for none) and the owner's labels of
  // relays 1..16 (index 0 unused), for the status page; from the
  // configuration, or the common band-data table and no labels.
  std::string bandNames[kBcdCodeCount] = {
      kBandDataNames[0],  kBandDataNames[1],  kBandDataNames[2],  kBandDataNames[3],
      kBandDataNames[4],  kBandDataNames[5],  kBandDataNames[6],  kBandDataNames[7],
      kBandDataNames[8],  kBandDataNames[9],  kBandDataNames[10], kBandDataNames[11],
      kBandDataNames[12], kBandDataNames[13], kBandDataNames[14], kBandDataNames[15]};
  std::string relayLabels[kOutputCount];

  // Console bookkeeping.
  int32_t consoleNumber = 0;
  uint32_t consoleCount = 0;
  uint32_t highestConsole = 0;
  uint32_t maxConsoles = 30;
  int32_t consoleDisconnect = 60;
  int32_t noticeInterval = 15;
  int64_t nextNoticeTime = 0;
  int64_t launchTime = 0;

  // Counts since the start, read by the status page.
  // The station's own beacons, which it hears too, count nowhere.
  uint64_t packetsReceived = 0;   // datagrams with a text taken from the socket
  uint64_t packetsAnswered = 0;   // answers sent to the console of a packet
  uint64_t packetsRejected = 0;   // received but neither taken for a console nor a beacon
  uint64_t beaconsReceived = 0;   // other Pis' beacons
  uint64_t checksumFailures = 0;  // console packets whose checksum did not match
  // Set by the parser for the datagram in slot 0.
  StagedBeacon stagedBeacon = StagedBeacon::kNone;

  // Bit characters and byte codes.
  std::string bitOn = "1";
  std::string bitOff = "0";
  std::string code1 = "1";
  std::string code2 = "2";
  std::string codeD = "D";
  std::string codeM = "M";
  std::string codeNone = "*";
  std::string codeO = "O";
  std::string codeF = "F";
  std::string codeNetOn = "X";
  std::string codeNetOff = "x";
  std::string codeR = "R";
  std::string codeT = "T";
  std::string codeA = "A";
  std::string codeB = "B";
  std::string codeN = "N";
  std::string codeJ = "J";
  std::string codeK = "K";
  std::string codeSmallC = "c";
  std::string codeC = "C";
  std::string byteCodeList = ",1,2,3,M,O,F,x,X,R,T,A,B,N,J,K,c,C,";
  std::string pttCodeList = ",J,K,R,T,";

  // Hardware descriptors and the console table.
  InputPin inputPins[kInputCount];
  GPIOOutput outputs[kOutputCount];
  OvaConsoles consoles[kSlotCount];

  // Station flags at launch.
  void SetClassOvaRPiAttributes();
  // Pin map and initialisation (gpio/pin_map.cpp).
  void SetClassGPIOInputAttributes();
  void SetClassGPIOOutputAttributes();
  // Console table resets (station/console_table.cpp).
  void SetClassOvaConAttributes(int k);
  // Relay sharing (gpio/band_decoding.cpp).
  void BuildBitsAndBytesStrings(unsigned consoleNumber);
  // Answer type by checksum (protocol/checksum.cpp).
  void CalculateSentCheckSumMD5(unsigned k);
  // Relay drive and input watch (gpio/relay_drive.cpp).
  void ActivateRelayOutputs();
  // Guard outputs (TX inhibit, PTT out) set up after the configuration is
  // read: PTT out inactive, inhibit active until the relays have settled.
  void SetGuardOutputs();
  // The guards' deadline has come: drives the relays and the guards again.
  void DriveGuardsWhenDue();
  // PTT out inactive, then inhibit active, then every relay off (HIGH).
  void SwitchOffForStop();
  // The sequencer's state as the operator reads it: "RX",
  // "TX requested (relays settling)", "TX" or "tail".
  std::string sequencerStateText() const;
  // Microseconds spent inhibited since the start, up to `nowUs`.
  int64_t inhibitedMicroseconds(int64_t nowUs) const;
  bool IsPTTChanged();
  bool IsBCDChanged();
  // Display lines (display/packet_lines.cpp).
  std::string getConsoleRcvdPacketDisplayLine(int consoleNumber);
  std::string getAssignPacketCommandLine(int consoleNumber);
  std::string getUpdatePacketCommandLine(int consoleNumber);

  // Highest slot index 1..maxConsoles in use, or `fallback` when none is.
  uint32_t highestSlotInUse(uint32_t fallback) const;
  // Relays whose pins are switched on now (a T relay only while transmitting).
  int relaysSwitchedOn() const;
};

// The one station.
extern OvaRaspberryPi OvaRPi;

#endif
