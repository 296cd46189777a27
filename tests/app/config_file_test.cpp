/*
 * Tests how the station reads its XML configuration file and how it reacts when that file changes.
 * readConfigFile fills the global OvaRPi from a file: port, verbose flag, station name, update
 * key, hot-switch guard, guard outputs, status port, band names and relay labels. It also prints
 * the exact lines a maintainer sees. readGpioSettings reads the board, chip and debounce elements
 * on their own and prints nothing, while getFileModDate gives the file's modification time in
 * whole seconds. The ConfigChangeTest fixture uses the StationTest clock and runner to drive
 * checkForConfigFileChange through the globals configFileName, configCheckDate and
 * configCheckTime. Each table test first writes stale values into OvaRPi, so a field the reader
 * skips makes the test fail.
 */
#include "app/config_file.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "station/station.h"
#include "support/test_support.h"
#include "update/self_update.h"

namespace {

// Printed when RPiPort is missing. Its second line names 13066, the value every table row expects
// whenever the port is not taken.
const std::string kPortMissing =
    "XML_ERROR_PARSING_RPiPort =================\n"
    "    using default port number 13066\n";
// Printed when the verbose element is missing; the flag is then false and no fallback line
// follows.
const std::string kVerboseMissing = "XML_ERROR_PARSING_BandixVerbose =================\n";
// Printed first when the root element is not found. Every "no root" row expects it followed by
// kPortMissing and then kVerboseMissing, in that order.
const std::string kNoRoot = "XML_ERROR_FILE_READ_ERROR===================\n";
// Has no line end, so the deleted-file test expects two of these run together, directly followed
// by kRestart.
const std::string kFileMissing = "No file modification date...  File missing?";
// Printed once by the change check just before it asks the runner for a reboot.
const std::string kRestart = "Configuration updated. Restarting Zudizeriz...\n";

// 2040-01-01 00:00:00 UTC: deadlines past January 2038 must still work.
constexpr int64_t k2040 = 2208988800;


// Sets the file's modification time to a whole epoch second.
void setModTime(const std::string& path, int64_t seconds) {
  // The first timeval sets the access time and the second the modification time. A zero
  // microsecond part makes the stored time exactly `seconds`, so getFileModDate returns that same
  // whole number.
  const timeval times[2] = {{static_cast<time_t>(seconds), 0}, {static_cast<time_t>(seconds), 0}};
  ASSERT_EQ(utimes(path.c_str(), times), 0) << strerror(errno);
}

// A null text gives an empty string, so the element is left out entirely. An empty text instead
// gives an element with no content, e.g. "<RPiPort></RPiPort>", which the reader treats
// differently.
std::string element(const std::string& name, const char* text) {
  if (text == nullptr) return "";
  return "<" + name + ">" + text + "</" + name + ">";
}

// A configuration file; a null text leaves that element out.
std::string configXml(const char* stationName, const char* port, const char* verbose) {
  // Each element gets its own line even when it is left out. A missing element therefore leaves
  // only a blank line, and the rows still test one change at a time.
  return "<Bandixconfig>\n" + element("StationName", stationName) + "\n" +
         element("RPiPort", port) + "\n" + element("Bandixverbose", verbose) +
         "\n</Bandixconfig>\n";
}

// One row of the reader table: the file content, the three OvaRPi fields expected afterwards, and
// the exact text readConfigFile must print.
struct ReaderCase {
  const char* what;
  std::string content;
  std::string stationName;
  int rpiPort;
  bool bandixVerbose;
  std::string printed;
};

// The port rows pin the range edges: 1023 falls back to 13066, while 1024 and 65535 are kept.
// Leading digits are read: "2000abc" gives 2000, but "12abc" gives 12, which is below 1024, so
// 13066. "4294981362" is 2^32 + 14066, so a value that wrapped to 32 bits would land in range as
// 14066. The row expects 13066, so the reader must reject it instead. Only the first of two
// RPiPort elements is used.
std::vector<ReaderCase> readerCases() {
  return {
      // RPiPort: the reader keeps 1024..65535 and falls back to 13066 otherwise.
      {"port 1023", configXml("Shack", "1023", "ON"), "Shack", 13066, true, ""},
      {"port 1024", configXml("Shack", "1024", "ON"), "Shack", 1024, true, ""},
      {"port 65352", configXml("Shack", "65352", "ON"), "Shack", 65352, true, ""},
      {"port 65353", configXml("Shack", "65353", "ON"), "Shack", 65353, true, ""},
      {"port 65535", configXml("Shack", "65535", "ON"), "Shack", 65535, true, ""},
      {"port 65536", configXml("Shack", "65536", "ON"), "Shack", 13066, true, ""},
      {"port 12abc", configXml("Shack", "12abc", "ON"), "Shack", 13066, true, ""},
      {"port 2000abc", configXml("Shack", "2000abc", "ON"), "Shack", 2000, true, ""},
      {"port with leading blanks", configXml("Shack", "  4000", "ON"), "Shack", 4000, true, ""},
      {"port negative", configXml("Shack", "-13066", "ON"), "Shack", 13066, true, ""},
      // Beyond the range of an int: no port, on a 64-bit Pi as on a 32-bit one.
      {"port 2^32 + 14066", configXml("Shack", "4294981362", "ON"), "Shack", 13066, true, ""},
      {"port -2^32 + 14066", configXml("Shack", "-4294953230", "ON"), "Shack", 13066, true, ""},
      {"port empty element", configXml("Shack", "", "ON"), "Shack", 13066, true, ""},
      {"port self-closed element", "<Bandixconfig><RPiPort/><Bandixverbose>on</Bandixverbose>"
                                   "</Bandixconfig>", "", 13066, true, ""},
      {"port missing", configXml("Shack", nullptr, "ON"), "Shack", 13066, true, kPortMissing},
      {"first RPiPort counts", "<Bandixconfig><RPiPort>2001</RPiPort><RPiPort>2002</RPiPort>"
                               "<Bandixverbose>ON</Bandixverbose></Bandixconfig>",
       "", 2001, true, ""},
      // Bandixverbose: exactly "ON" or "on".
      {"verbose ON", configXml("Shack", "2000", "ON"), "Shack", 2000, true, ""},
      {"verbose on", configXml("Shack", "2000", "on"), "Shack", 2000, true, ""},
      {"verbose On", configXml("Shack", "2000", "On"), "Shack", 2000, false, ""},
      {"verbose YES", configXml("Shack", "2000", "YES"), "Shack", 2000, false, ""},
      {"verbose 1", configXml("Shack", "2000", "1"), "Shack", 2000, false, ""},
      {"verbose blank before", configXml("Shack", "2000", " ON"), "Shack", 2000, false, ""},
      {"verbose blank after", configXml("Shack", "2000", "ON "), "Shack", 2000, false, ""},
      {"verbose empty element", configXml("Shack", "2000", ""), "Shack", 2000, false, ""},
      {"verbose missing", configXml("Shack", "2000", nullptr), "Shack", 2000, false,
       kVerboseMissing},
      // StationName: its text, whitespace kept; no message when empty or missing.
      {"name with blanks", configXml(" Shack A ", "2000", "on"), " Shack A ", 2000, true, ""},
      {"name empty", configXml("", "2000", "on"), "", 2000, true, ""},
      {"name missing", configXml(nullptr, "2000", "on"), "", 2000, true, ""},
      {"only RPiPort", configXml(nullptr, "3000", nullptr), "", 3000, false, kVerboseMissing},
      {"comments and attributes ignored",
       "<?xml version=\"1.0\"?>\n<!-- station -->\n<Bandixconfig version=\"2\">"
       "<!-- port --><RPiPort unit=\"udp\">5000</RPiPort><Other>1</Other>"
       "<Bandixverbose>on</Bandixverbose></Bandixconfig>",
       "", 5000, true, ""},
      // No "Bandixconfig" root: every element counts as missing.
      {"no root: other name", "<BandixConfig><RPiPort>2000</RPiPort></BandixConfig>", "", 13066,
       false, kNoRoot + kPortMissing + kVerboseMissing},
      {"no root: empty file", "", "", 13066, false, kNoRoot + kPortMissing + kVerboseMissing},
      {"no root: truncated", "<Bandixconfig>\n<StationName>Shack</StationName>\n<RPiPort>2000",
       "", 13066, false, kNoRoot + kPortMissing + kVerboseMissing},
      {"no root: malformed", "<Bandixconfig><RPiPort>2000</RPiport></Bandixconfig>", "", 13066,
       false, kNoRoot + kPortMissing + kVerboseMissing},
      {"no root: not XML", "RPiPort=2000\n", "", 13066, false,
       kNoRoot + kPortMissing + kVerboseMissing},
  };
}

// Every row expects readConfigFile to return true, the no-root and not-XML files included. Only a
// missing file (see MissingFileHaltsTheStartUp) makes it return false.
TEST(ReadConfigFileTest, TableOfFiles) {
  TempFolder folder;
  for (const ReaderCase& c : readerCases()) {
    SCOPED_TRACE(c.what);
    // The same path is written again in each pass, so each row reads only its own content.
    const std::string path = folder.file("bandixconfig.xml");
    writeFile(path, c.content);
    // Stale values, so that every field must be written by the reader.
    OvaRPi.stationName = "stale";
    // 1 is never an expected port, so a reader that leaves rpiPort alone fails every row.
    OvaRPi.rpiPort = 1;
    // Set to the opposite of the expected flag, so the row passes only if the reader writes
    // bandixVerbose itself.
    OvaRPi.bandixVerbose = !c.bandixVerbose;

    // Collects what readConfigFile prints while it exists. Comparing the whole text checks both
    // that the messages appear and that nothing else is printed.
    CapturedOutput out;
    const bool ok = readConfigFile(path);
    EXPECT_EQ(out.text(), c.printed);
    EXPECT_TRUE(ok);
    EXPECT_EQ(OvaRPi.stationName, c.stationName);
    EXPECT_EQ(OvaRPi.rpiPort, c.rpiPort);
    EXPECT_EQ(OvaRPi.bandixVerbose, c.bandixVerbose);
  }
}

// HotSwitchGuard is read like Bandixverbose, but it is optional: without it
// the guard is off and nothing is printed. A value that is neither on nor off
// leaves it off with one red line, so that a misspelt safety setting is seen.
// The update key: a relative path is taken beside the file. Unsigned
// installs are the owner's explicit choice, said at every start.
TEST(ReadConfigFileTest, UpdateKeyAndUnsignedUpdates) {
  // Relative UpdateKey paths are expected beside the configuration file (folder.file), with blanks
  // and a newline around the text trimmed. Absolute paths are kept as written, and an empty
  // element gives no key. UpdateUnsigned is true only for ON or on, and then the warning is
  // printed on every read. off is silent, and any other value leaves it false with a red line that
  // quotes the value.
  TempFolder folder;
  const std::string path = folder.file("bandixconfig.xml");
  const std::string head =
      "<Bandixconfig>\n<RPiPort>2000</RPiPort>\n<Bandixverbose>ON</Bandixverbose>\n";
  // The red warning expected from each read that turns unsigned updates on.
  const std::string open =
      "\x1b[1;31mUpdateUnsigned is ON: any host of the LAN can have a program of its own "
      "installed here and run as root at the next start\x1b[0;m\n";
  struct Case {
    const char* what;
    std::string elements;
    std::string key;
    bool unsignedAllowed;
    std::string printed;
  };
  const Case cases[] = {
      {"none", "", "", false, ""},
      {"relative", "<UpdateKey>update-key.pem</UpdateKey>", folder.file("update-key.pem"), false,
       ""},
      {"in a folder beside", "<UpdateKey> keys/owner.pem\n</UpdateKey>",
       folder.file("keys/owner.pem"), false, ""},
      {"absolute", "<UpdateKey>/etc/zudizeriz/key.pem</UpdateKey>", "/etc/zudizeriz/key.pem",
       false, ""},
      {"empty", "<UpdateKey></UpdateKey>", "", false, ""},
      {"unsigned ON", "<UpdateUnsigned>ON</UpdateUnsigned>", "", true, open},
      {"unsigned on, with a key", "<UpdateKey>k.pem</UpdateKey><UpdateUnsigned>on</UpdateUnsigned>",
       folder.file("k.pem"), true, open},
      {"unsigned off", "<UpdateUnsigned>off</UpdateUnsigned>", "", false, ""},
      {"unsigned yes", "<UpdateUnsigned>yes</UpdateUnsigned>", "", false,
       "\x1b[1;31mUpdateUnsigned value \"yes\" not understood (ON, on, OFF or off): only signed "
       "updates install\x1b[0;m\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // head already holds RPiPort and Bandixverbose, so no missing-element message can mix into the
    // update lines.
    writeFile(path, head + c.elements + "</Bandixconfig>");
    OvaRPi.updateKey = "stale";
    // The opposite of the expected value, so the reader must write updateUnsigned in every row.
    OvaRPi.updateUnsigned = !c.unsignedAllowed;
    CapturedOutput out;
    // ASSERT stops the loop at the first failed read instead of comparing fields left from an
    // earlier row.
    ASSERT_TRUE(readConfigFile(path));
    EXPECT_EQ(out.text(), c.printed);
    EXPECT_EQ(OvaRPi.updateKey, c.key);
    EXPECT_EQ(OvaRPi.updateUnsigned, c.unsignedAllowed);
  }
}

// Only the exact text ON or on turns the guard on; OFF, off or no element leave it off without a
// word. The row "o&#27;[2Jn" holds an XML character reference for a control character. The red
// line must show it as '?' rather than pass it to the terminal. Under a wrong root the element is
// never seen, so only the three no-root lines print.
TEST(ReadConfigFileTest, HotSwitchGuardIsOnOnlyForOnAndSaysSoWhenNotUnderstood) {
  TempFolder folder;
  const std::string path = folder.file("bandixconfig.xml");
  const std::string head = "<Bandixconfig>\n<RPiPort>2000</RPiPort>\n";
  const std::string verbose = "<Bandixverbose>ON</Bandixverbose>\n";
  // The element goes after Bandixverbose here. The "before the other elements" row moves it
  // forward to show that position does not matter.
  const auto guard = [&](const std::string& value) {
    return head + verbose + "<HotSwitchGuard>" + value + "</HotSwitchGuard></Bandixconfig>";
  };
  const auto notUnderstood = [](const std::string& shown) {
    return "\x1b[1;31mHotSwitchGuard value \"" + shown +
           "\" not understood (ON, on, OFF or off): the guard is off\x1b[0;m\n";
  };
  struct Case {
    const char* what;
    std::string content;
    bool guard;
    std::string printed;
  };
  const Case cases[] = {
      {"ON", guard("ON"), true, ""},
      {"on, before the other elements",
       head + "<HotSwitchGuard>on</HotSwitchGuard>" + verbose + "</Bandixconfig>", true, ""},
      {"OFF", guard("OFF"), false, ""},
      {"off", guard("off"), false, ""},
      {"missing", head + verbose + "</Bandixconfig>", false, ""},
      {"On", guard("On"), false, notUnderstood("On")},
      {"Off", guard("Off"), false, notUnderstood("Off")},
      {"true", guard("true"), false, notUnderstood("true")},
      {"yes", guard("yes"), false, notUnderstood("yes")},
      {"1", guard("1"), false, notUnderstood("1")},
      {"blank before", guard(" ON"), false, notUnderstood(" ON")},
      {"empty element", head + verbose + "<HotSwitchGuard/></Bandixconfig>", false,
       notUnderstood("")},
      {"control characters shown as marks", guard("o&#27;[2Jn"), false,
       notUnderstood("o?[2Jn")},
      {"first counts",
       head + verbose + "<HotSwitchGuard>on</HotSwitchGuard><HotSwitchGuard>yes</HotSwitchGuard>"
                        "</Bandixconfig>",
       true, ""},
      {"no root", "<BandixConfig><HotSwitchGuard>yes</HotSwitchGuard></BandixConfig>", false,
       kNoRoot + kPortMissing + kVerboseMissing},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    writeFile(path, c.content);
    // Set to the opposite of the expected value, so each row proves that hotSwitchGuard is
    // written.
    OvaRPi.hotSwitchGuard = !c.guard;
    CapturedOutput out;
    EXPECT_TRUE(readConfigFile(path));
    EXPECT_EQ(out.text(), c.printed);
    EXPECT_EQ(OvaRPi.hotSwitchGuard, c.guard);
  }
}

// The outputs that guard the relays: off without their pins; a pin that is
// not free, an active level that is neither HIGH nor LOW, or one pin for
// both outputs leaves the output off with one red line; times out of range
// are clamped with one red line each.
TEST(ReadConfigFileTest, GuardOutputsTakeFreePinsAndTimesInRange) {
  // Pins read as -1 mean the output is off, levels default to active-high, and the three times
  // default to 25 ms. Pins 18, 26 and 13 are refused by name as a relay, the PTT input and a BCD
  // input. 0, 1 and 28 are refused as not free. "4294967305" is 2^32 + 9, so a value that wrapped
  // to 32 bits would give pin 9; the row expects it rejected as no pin number.
  TempFolder folder;
  const std::string path = folder.file("bandixconfig.xml");
  const auto config = [](const std::string& elements) {
    return "<Bandixconfig><RPiPort>2000</RPiPort><Bandixverbose>on</Bandixverbose>" + elements +
           "</Bandixconfig>";
  };
  // Wraps a message in the bold-red terminal sequence and a line end, the form of every warning in
  // this test.
  const auto red = [](const std::string& text) { return "\x1b[1;31m" + text + "\x1b[0;m\n"; };
  const std::string inhibitOff = ": the TX-inhibit output stays off";
  const std::string pttOff = ": the PTT output stays off";
  struct Case {
    const char* what;
    std::string elements;
    int inhibitPin;
    bool inhibitHigh;
    int pttPin;
    bool pttHigh;
    int settle, lead, tail;
    std::string printed;
  };
  // A rejected active level switches off even a free pin: the PttOutActive "1" row expects pin -1
  // although pin 10 is free. Clamping example: 1001 becomes 1000, -5 becomes 0, and 99999999999
  // becomes 1000, each with its own red line. Times that are not numbers keep 25.
  const Case cases[] = {
      {"none: both off, times by default", "", -1, true, -1, true, 25, 25, 25, ""},
      {"both, levels by default", "<TxInhibitPin>9</TxInhibitPin><PttOutPin>10</PttOutPin>", 9,
       true, 10, true, 25, 25, 25, ""},
      {"levels LOW and HIGH, blanks around",
       "<TxInhibitPin> 11 </TxInhibitPin><TxInhibitActive>LOW</TxInhibitActive>"
       "<PttOutPin>14</PttOutPin><PttOutActive>high</PttOutActive>",
       11, false, 14, true, 25, 25, 25, ""},
      {"times", "<PttOutPin>15</PttOutPin><RelaySettleMs>0</RelaySettleMs>"
                "<SequencerLeadMs>1000</SequencerLeadMs><SequencerTailMs>40</SequencerTailMs>",
       -1, true, 15, true, 0, 1000, 40, ""},
      {"empty pin elements: off, silently", "<TxInhibitPin/><PttOutPin></PttOutPin>", -1, true,
       -1, true, 25, 25, 25, ""},
      {"a relay's pin", "<TxInhibitPin>18</TxInhibitPin>", -1, true, -1, true, 25, 25, 25,
       red("TxInhibitPin 18 is taken by relay 1" + inhibitOff)},
      {"the PTT input", "<PttOutPin>26</PttOutPin>", -1, true, -1, true, 25, 25, 25,
       red("PttOutPin 26 is taken by the PTT input" + pttOff)},
      {"a BCD input", "<PttOutPin>13</PttOutPin>", -1, true, -1, true, 25, 25, 25,
       red("PttOutPin 13 is taken by a BCD input" + pttOff)},
      {"BCM 0", "<PttOutPin>0</PttOutPin>", -1, true, -1, true, 25, 25, 25,
       red("PttOutPin 0 is not free (BCM 2 to 27 on the header, 0 and 1 are kept)" + pttOff)},
      {"BCM 1", "<TxInhibitPin>1</TxInhibitPin>", -1, true, -1, true, 25, 25, 25,
       red("TxInhibitPin 1 is not free (BCM 2 to 27 on the header, 0 and 1 are kept)" +
           inhibitOff)},
      {"beyond the header", "<TxInhibitPin>28</TxInhibitPin>", -1, true, -1, true, 25, 25, 25,
       red("TxInhibitPin 28 is not free (BCM 2 to 27 on the header, 0 and 1 are kept)" +
           inhibitOff)},
      {"not a number", "<TxInhibitPin>GPIO9</TxInhibitPin><PttOutPin>10</PttOutPin>", -1, true,
       10, true, 25, 25, 25, red("TxInhibitPin \"GPIO9\" is not a BCM pin number" + inhibitOff)},
      {"negative", "<PttOutPin>-9</PttOutPin>", -1, true, -1, true, 25, 25, 25,
       red("PttOutPin \"-9\" is not a BCM pin number" + pttOff)},
      {"a huge number", "<PttOutPin>4294967305</PttOutPin>", -1, true, -1, true, 25, 25, 25,
       red("PttOutPin \"4294967305\" is not a BCM pin number" + pttOff)},
      {"a level that is neither", "<PttOutPin>10</PttOutPin><PttOutActive>1</PttOutActive>", -1,
       true, -1, true, 25, 25, 25, red("PttOutActive \"1\" is neither HIGH nor LOW" + pttOff)},
      {"one pin for both", "<TxInhibitPin>9</TxInhibitPin><PttOutPin>9</PttOutPin>", -1, true,
       -1, true, 25, 25, 25, red("TxInhibitPin and PttOutPin both name BCM 9: both outputs stay off")},
      {"times clamped",
       "<RelaySettleMs>1001</RelaySettleMs><SequencerLeadMs>-5</SequencerLeadMs>"
       "<SequencerTailMs>99999999999</SequencerTailMs>",
       -1, true, -1, true, 1000, 0, 1000,
       red("RelaySettleMs 1001 is out of range (0 to 1000): 1000 is used") +
           red("SequencerLeadMs -5 is out of range (0 to 1000): 0 is used") +
           red("SequencerTailMs 99999999999 is out of range (0 to 1000): 1000 is used")},
      {"times that are no number keep their default",
       "<RelaySettleMs>20ms</RelaySettleMs><SequencerLeadMs></SequencerLeadMs>", -1, true, -1,
       true, 25, 25, 25,
       red("RelaySettleMs \"20ms\" is not a number of milliseconds: 25 is used") +
           red("SequencerLeadMs \"\" is not a number of milliseconds: 25 is used")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    writeFile(path, config(c.elements));
    // Pins 3 and 4 appear in no row, so each row proves that the reader writes both bcmPin fields.
    OvaRPi.txInhibit = GuardOutput{3, false, false};
    OvaRPi.pttOut = GuardOutput{4, false, false};
    CapturedOutput out;
    EXPECT_TRUE(readConfigFile(path));
    EXPECT_EQ(out.text(), c.printed);
    EXPECT_EQ(OvaRPi.txInhibit.bcmPin, c.inhibitPin);
    EXPECT_EQ(OvaRPi.txInhibit.activeHigh, c.inhibitHigh);
    EXPECT_EQ(OvaRPi.pttOut.bcmPin, c.pttPin);
    EXPECT_EQ(OvaRPi.pttOut.activeHigh, c.pttHigh);
    // The times are not reset between passes, so the default rows after the "times" row prove that
    // every read sets 25 itself.
    EXPECT_EQ(OvaRPi.relaySettleMs, c.settle);
    EXPECT_EQ(OvaRPi.sequencerLeadMs, c.lead);
    EXPECT_EQ(OvaRPi.sequencerTailMs, c.tail);
  }
}

// A missing file makes readConfigFile return false with the halt message. rpiPort keeps the 4321
// set before, so nothing in OvaRPi is touched.
TEST(ReadConfigFileTest, MissingFileHaltsTheStartUp) {
  TempFolder folder;
  const std::string path = folder.file("bandixconfig.xml");
  OvaRPi.rpiPort = 4321;
  CapturedOutput out;
  EXPECT_FALSE(readConfigFile(path));
  EXPECT_EQ(out.text(), "CONFIG FILE MISSING: Configuration file " + path +
                            " not found. Program halted\n");
  EXPECT_EQ(OvaRPi.rpiPort, 4321);
}

// GpioBoard and GpioChip are read as written, ahead of the rest and without
// a word: a missing file, a file without the root or without the elements
// leave them empty (the board is then chosen automatically). The file's full
// reading is not touched: its messages stay those of the table above.
TEST(ReadGpioSettingsTest, ElementsAsWrittenAndSilent) {
  // Board and chip text is kept exactly as written, blanks included, and only the first element of
  // each name counts. Missing, empty, truncated or wrongly rooted files all give empty strings.
  TempFolder folder;
  const std::string path = folder.file("bandixconfig.xml");
  const std::string head = "<Bandixconfig>\n<RPiPort>2000</RPiPort>\n<Bandixverbose>ON</Bandixverbose>\n";
  struct Case {
    const char* what;
    const char* content;  // null: no file
    std::string board;
    std::string chip;
  };
  const std::string both = head + "<GpioBoard>kernel</GpioBoard><GpioChip>gpiochip4</GpioChip>\n</Bandixconfig>";
  const std::string firstCounts = head + "<GpioBoard>BCM2835</GpioBoard><GpioBoard>kernel</GpioBoard>"
                                         "<GpioChip>/dev/gpiochip0</GpioChip></Bandixconfig>";
  const std::string blanks = head + "<GpioBoard> Kernel </GpioBoard><GpioChip> pinctrl-rp1</GpioChip></Bandixconfig>";
  const std::string empty = head + "<GpioBoard/><GpioChip></GpioChip></Bandixconfig>";
  const std::string none = head + "</Bandixconfig>";
  const std::string noRoot = "<BandixConfig><GpioBoard>kernel</GpioBoard></BandixConfig>";
  const std::string truncated = head + "<GpioBoard>kernel</GpioBoard>";
  const Case cases[] = {
      {"both", both.c_str(), "kernel", "gpiochip4"},
      {"first counts", firstCounts.c_str(), "BCM2835", "/dev/gpiochip0"},
      {"blanks kept", blanks.c_str(), " Kernel ", " pinctrl-rp1"},
      {"empty elements", empty.c_str(), "", ""},
      {"missing elements", none.c_str(), "", ""},
      {"no root", noRoot.c_str(), "", ""},
      {"truncated", truncated.c_str(), "", ""},
      {"empty file", "", "", ""},
      {"no file", nullptr, "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Removes the file left by the previous row, so the "no file" row really has none. The first
    // pass has nothing to remove, and the result is not checked.
    unlink(path.c_str());
    if (c.content) writeFile(path, c.content);
    CapturedOutput out;
    ::testing::internal::CaptureStderr();
    const GpioSettings settings = readGpioSettings(path);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(out.text(), "");
    EXPECT_EQ(settings.board, c.board);
    EXPECT_EQ(settings.chip, c.chip);
    // No row holds InputDebounceMs, so the default must be 0.
    EXPECT_EQ(settings.inputDebounceMs, 0);
  }
  // The full reading of a file with the elements prints what it always did.
  writeFile(path, both);
  CapturedOutput out;
  EXPECT_TRUE(readConfigFile(path));
  EXPECT_EQ(out.text(), "");
}

// InputDebounceMs: whole milliseconds from 0 to 50, taken with the board's
// settings; missing means none, silently; anything else means none too, and
// the full reading says so in red, as for a misspelt HotSwitchGuard.
TEST(ReadGpioSettingsTest, InputDebounceMsFromZeroToFifty) {
  // "07" gives 7, and " 10\n" gives 10 after trimming. 51, 1000, -5, "2.5", "5ms" and an empty
  // element all give 0. The first of two elements counts, even when the second is not a number.
  TempFolder folder;
  const std::string path = folder.file("bandixconfig.xml");
  const std::string head = "<Bandixconfig>\n<RPiPort>2000</RPiPort>\n<Bandixverbose>ON</Bandixverbose>\n";
  const auto debounce = [&](const std::string& value) {
    return head + "<InputDebounceMs>" + value + "</InputDebounceMs></Bandixconfig>";
  };
  const auto notUnderstood = [](const std::string& shown) {
    return "\x1b[1;31mInputDebounceMs value \"" + shown +
           "\" not understood (whole milliseconds, 0 to 50): the inputs are not debounced\x1b[0;m\n";
  };
  struct Case {
    const char* what;
    std::string content;
    int ms;
    std::string printed;
  };
  const Case cases[] = {
      {"missing", head + "</Bandixconfig>", 0, ""},
      {"0", debounce("0"), 0, ""},
      {"5", debounce("5"), 5, ""},
      {"50", debounce("50"), 50, ""},
      {"leading zero", debounce("07"), 7, ""},
      {"blanks around", debounce(" 10\n"), 10, ""},
      {"51", debounce("51"), 0, notUnderstood("51")},
      {"1000", debounce("1000"), 0, notUnderstood("1000")},
      {"negative", debounce("-5"), 0, notUnderstood("-5")},
      {"fraction", debounce("2.5"), 0, notUnderstood("2.5")},
      {"unit", debounce("5ms"), 0, notUnderstood("5ms")},
      {"empty", head + "<InputDebounceMs/></Bandixconfig>", 0, notUnderstood("")},
      {"first counts",
       head + "<InputDebounceMs>20</InputDebounceMs><InputDebounceMs>x</InputDebounceMs>"
              "</Bandixconfig>",
       20, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    writeFile(path, c.content);
    {
      CapturedOutput out;
      // readGpioSettings stays silent even for a rejected value; the red line comes only from the
      // full reading below.
      EXPECT_EQ(readGpioSettings(path).inputDebounceMs, c.ms);
      EXPECT_EQ(out.text(), "");
    }
    CapturedOutput out;
    EXPECT_TRUE(readConfigFile(path));
    EXPECT_EQ(out.text(), c.printed);
  }
}

// The time is set to k2040 plus 999999 microseconds. An exact k2040 back proves the fraction is
// dropped rather than rounded, for a date past 2038.
TEST(GetFileModDateTest, WholeSecondsOfTheModificationTime) {
  TempFolder folder;
  const std::string path = folder.file("bandixconfig.xml");
  writeFile(path, configXml("Shack", "2000", "ON"));
  const timeval times[2] = {{k2040, 999999}, {k2040, 999999}};
  ASSERT_EQ(utimes(path.c_str(), times), 0);
  CapturedOutput out;
  EXPECT_EQ(getFileModDate(path), static_cast<double>(k2040));
  EXPECT_EQ(out.text(), "");
}

// A missing file gives 0.0 and the notice without a line end.
TEST(GetFileModDateTest, MissingFileGivesZeroAndANoticeWithoutLineEnd) {
  TempFolder folder;
  CapturedOutput out;
  EXPECT_EQ(getFileModDate(folder.file("nothing.xml")), 0.0);
  EXPECT_EQ(out.text(), kFileMissing);
}

// The change check: a manual clock, a configuration file whose time is seen
// at start-up, and an open socket that the restart must close.
class ConfigChangeTest : public StationTest {
 protected:
  // Dating the file one hour before kTestEpoch and priming configCheckDate with that time makes an
  // untouched file look unchanged. Putting the fresh socket into OvaRPi.udpSocket lets each test
  // see whether a restart closed it.
  void SetUp() override {
    StationTest::SetUp();
    path = folder.file("bandixconfig.xml");
    writeFile(path, configXml("Shack", "2000", "ON"));
    setModTime(path, kTestEpoch - 3600);
    configFileName = path;
    configCheckDate = getFileModDate(path);
    socketFd = socket(AF_INET, SOCK_DGRAM, 0);
    ASSERT_GT(socketFd, 0);
    OvaRPi.udpSocket = socketFd;
  }
  void TearDown() override {
    // The socket is closed here only if the restart has not already closed it.
    if (socketIsOpen()) close(socketFd);
    // rebooting and the self-update are reset, so no test hands its state to the next one.
    OvaRPi.rebooting = false;
    stopSelfUpdate();
    StationTest::TearDown();
  }

  // F_GETFD fails with -1 on a descriptor that is no longer open; that is how a closed socket
  // shows.
  bool socketIsOpen() const { return fcntl(socketFd, F_GETFD) != -1; }

  // One check per second from now on, `seconds` times; what they printed.
  std::string checkEverySecond(int seconds) {
    CapturedOutput out;
    for (int i = 0; i < seconds; ++i) {
      clock.advance(1);
      checkForConfigFileChange(takeUpdateActivity());
    }
    return out.text();
  }

  // Runs one check without moving the clock; used where a check must already be due.
  std::string checkNow() {
    CapturedOutput out;
    checkForConfigFileChange(takeUpdateActivity());
    return out.text();
  }

  TempFolder folder;
  std::string path;
  int socketFd = -1;
};

TEST_F(ConfigChangeTest, UnchangedFileIsSilentPassAfterPass) {
  EXPECT_EQ(checkNow(), "");
  EXPECT_EQ(checkEverySecond(120), "");
  EXPECT_EQ(runner.reboots, 0);
  EXPECT_TRUE(socketIsOpen());
  EXPECT_EQ(OvaRPi.udpSocket, socketFd);
}

// A check at time t sets configCheckTime to t + 5, and the next one runs only once the clock
// passes that. Example: a check at k2040 stores k2040 + 5, it is still silent at +5, and it runs
// and sees the touch at +6.
TEST_F(ConfigChangeTest, ChecksRunSixSecondsApartAlsoIn2040) {
  startClockAt(k2040);
  EXPECT_EQ(checkNow(), "");  // due at once: the due time starts one second back
  EXPECT_EQ(configCheckTime, k2040 + 5);

  // A touch right after a check is seen at the next check, six seconds on.
  setModTime(path, kTestEpoch);
  EXPECT_EQ(checkEverySecond(5), "");
  EXPECT_EQ(runner.reboots, 0);
  EXPECT_EQ(checkEverySecond(1), kRestart);
  EXPECT_EQ(runner.reboots, 1);
}

// A one-second difference in the modification time is enough to restart. The restart closes the
// socket, sets rebooting and stores the new time in configCheckDate. That stored time keeps the
// next 30 seconds of checks quiet.
TEST_F(ConfigChangeTest, TouchWhileIdleRestartsThePi) {
  EXPECT_EQ(checkNow(), "");
  // Same content, another second: a touch is enough.
  setModTime(path, kTestEpoch - 3599);
  const std::string printed = checkEverySecond(6);
  EXPECT_EQ(printed, kRestart);
  EXPECT_EQ(runner.reboots, 1);
  EXPECT_FALSE(socketIsOpen());
  // The station waits for the system to stop it.
  EXPECT_TRUE(OvaRPi.rebooting);
  EXPECT_EQ(configCheckDate, static_cast<double>(kTestEpoch - 3599));

  // The new time is stored: later checks while the Pi goes down stay quiet,
  // also should the station call them.
  OvaRPi.rebooting = false;
  EXPECT_EQ(checkEverySecond(30), "");
  EXPECT_EQ(runner.reboots, 1);
}

// While isTx is set, no restart happens for 60 seconds, even though the file changed. Once
// transmission ends, checkNow restarts without moving the clock, so the check was still due and
// not rescheduled.
TEST_F(ConfigChangeTest, PostponedWhileTransmitting) {
  EXPECT_EQ(checkNow(), "");
  setModTime(path, kTestEpoch + 100);
  OvaRPi.isTx = true;
  EXPECT_EQ(checkEverySecond(60), "");
  EXPECT_EQ(runner.reboots, 0);
  EXPECT_TRUE(socketIsOpen());

  // The check stayed due: it runs in the first pass after the transmission.
  OvaRPi.isTx = false;
  EXPECT_EQ(checkNow(), kRestart);
  EXPECT_EQ(runner.reboots, 1);
  EXPECT_FALSE(socketIsOpen());
}

// After deletion the notice prints twice before the restart line. configCheckDate ends at 0.0, the
// value getFileModDate gives for a missing file.
TEST_F(ConfigChangeTest, DeletedFileRestartsAfterTwoNotices) {
  EXPECT_EQ(checkNow(), "");
  ASSERT_EQ(unlink(path.c_str()), 0);
  EXPECT_EQ(checkEverySecond(6), kFileMissing + kFileMissing + kRestart);
  EXPECT_EQ(runner.reboots, 1);
  EXPECT_EQ(configCheckDate, 0.0);
}

// A reboot that does not happen leaves the station on the air: the red line
// says so, the port is open again, and the checks go on as usual.
TEST_F(ConfigChangeTest, FailedRebootReportsAndServesOn) {
  REQUIRE_PRIVATE_NETWORK();
  struct Case {
    int status;
    const char* why;
  };
  const Case cases[] = {
      {1, "sudo reboot: exit status 1"},
      {-1, "sudo reboot could not be run"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    runner.reboots = 0;
    runner.rebootStatus = c.status;
    OvaRPi.rpiPort = 13066;
    // Moving 60 seconds makes a check due at once, and the new file time below differs from the
    // one stored in the pass before.
    clock.advance(60);
    EXPECT_EQ(checkNow(), "");
    setModTime(path, clock.reading.seconds);
    EXPECT_EQ(checkEverySecond(6),
              kRestart + "\r\n\x1b[1;31m===================== Reboot failed (" + c.why +
                  "). Zudizeriz stays on the air\x1b[0;m\n"
                  "Opening RPi IP port 13066 for UDP packets from Bandix Consoles\n");
    EXPECT_EQ(runner.reboots, 1);
    EXPECT_FALSE(OvaRPi.rebooting);
    EXPECT_GT(OvaRPi.udpSocket, 0);
    // FD_CLOEXEC keeps the reopened socket from being inherited by programs the station starts.
    EXPECT_EQ(fcntl(OvaRPi.udpSocket, F_GETFD) & FD_CLOEXEC, FD_CLOEXEC);
    // Nothing more until the file changes again.
    EXPECT_EQ(checkEverySecond(30), "");
    EXPECT_EQ(runner.reboots, 1);
  }
  // Each restart closed the socket open before it; the last one is left.
  close(OvaRPi.udpSocket);
  OvaRPi.udpSocket = -1;
  socketFd = -1;
}

// An update replaces the very file that the check watches: the restart
// waits until the update is through.
TEST_F(ConfigChangeTest, PostponedWhileAnUpdateRuns) {
  // While the hanging update runs, the changed file brings no restart for 60 seconds. Once
  // stopSelfUpdate ends it, the next check restarts without moving the clock.
  EXPECT_EQ(checkNow(), "");
  startHangingUpdate(runner);
  ASSERT_TRUE(selfUpdateRunning());
  setModTime(path, kTestEpoch + 100);
  EXPECT_EQ(checkEverySecond(60), "");
  EXPECT_EQ(runner.reboots, 0);

  stopSelfUpdate();
  EXPECT_EQ(checkNow(), kRestart);
  EXPECT_EQ(runner.reboots, 1);
}

}  // namespace

// StatusPort is optional and silent like HotSwitchGuard: 8080 without it,
// 0 turns the page off, and a text that is no port keeps the default.
TEST(ReadConfigFileTest, StatusPortDefaultsTo8080AndZeroTurnsThePageOff) {
  // 0 and 80 are accepted, unlike RPiPort's 1024 floor, and leading blanks are allowed. 65536, a
  // number beyond any int, -1, "off" and an empty element all keep 8080. Every row prints nothing.
  TempFolder folder;
  const std::string path = folder.file("bandixconfig.xml");
  const std::string head =
      "<Bandixconfig>\n<RPiPort>2000</RPiPort>\n<Bandixverbose>ON</Bandixverbose>\n";
  struct Case {
    const char* element;
    int port;
  };
  const Case cases[] = {
      {"", 8080},
      {"<StatusPort>8081</StatusPort>", 8081},
      {"<StatusPort>80</StatusPort>", 80},
      {"<StatusPort>0</StatusPort>", 0},
      {"<StatusPort> 9000</StatusPort>", 9000},
      {"<StatusPort>65535</StatusPort>", 65535},
      {"<StatusPort>65536</StatusPort>", 8080},
      {"<StatusPort>99999999999999999999</StatusPort>", 8080},
      {"<StatusPort>-1</StatusPort>", 8080},
      {"<StatusPort>off</StatusPort>", 8080},
      {"<StatusPort/>", 8080},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.element);
    writeFile(path, head + c.element + "</Bandixconfig>");
    // 1 is not expected in any row, so the reader must write statusPort each time.
    OvaRPi.statusPort = 1;
    CapturedOutput out;
    EXPECT_TRUE(readConfigFile(path));
    EXPECT_EQ(out.text(), "");
    EXPECT_EQ(OvaRPi.statusPort, c.port);
  }
}

// BandNames replaces the common band-data table whole; RelayLabel1..16 give
// the relays' tiles a text of the owner. Both are optional and silent.
TEST(ReadConfigFileTest, BandNamesAndRelayLabels) {
  TempFolder folder;
  const std::string path = folder.file("bandixconfig.xml");
  const std::string head =
      "<Bandixconfig>\n<RPiPort>2000</RPiPort>\n<Bandixverbose>ON</Bandixverbose>\n";
  const auto notUnderstood = [](const std::string& entry) {
    return "\x1b[1;31mBandNames entry \"" + entry +
           "\" not understood (CODE=NAME, CODE 0 to 15): left out\x1b[0;m\n";
  };
  // The common table: the first kBcdCodeCount names of kBandDataNames, used whenever no BandNames
  // element is given.
  std::vector<std::string> common(kBandDataNames, kBandDataNames + kBcdCodeCount);
  // Only codes 1 and 15 carry names; every other code stays empty.
  std::vector<std::string> transverter(kBcdCodeCount);
  transverter[1] = "2 m";
  transverter[15] = "70 cm";
  struct Case {
    const char* what;
    std::string elements;
    std::vector<std::string> bands;
    std::string printed;
  };
  // Entries are split at ';', with blanks trimmed around code and name, so " 15 = 70 cm " gives
  // code 15, "70 cm". A trailing ';' adds no entry and no message. "16=x" is out of range, "=y"
  // has no code, "z" has no '=' and "-1=w" is negative, and each gets its own red line. An empty
  // element clears every name instead of keeping the common table.
  const Case cases[] = {
      {"no element: the common table", "", common, ""},
      {"its own table", "<BandNames>1=2 m; 15 = 70 cm ;</BandNames>", transverter, ""},
      {"empty: no names", "<BandNames/>", std::vector<std::string>(kBcdCodeCount), ""},
      {"entries not understood are left out",
       "<BandNames>1=2 m;16=x;=y;z;-1=w;15=70 cm</BandNames>", transverter,
       notUnderstood("16=x") + notUnderstood("=y") + notUnderstood("z") + notUnderstood("-1=w")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    writeFile(path, head + c.elements + "</Bandixconfig>");
    CapturedOutput out;
    EXPECT_TRUE(readConfigFile(path));
    EXPECT_EQ(out.text(), c.printed);
    EXPECT_EQ(std::vector<std::string>(OvaRPi.bandNames, OvaRPi.bandNames + kBcdCodeCount),
              c.bands);
  }

  // RelayLabel1 and RelayLabel16 are stored at indexes 1 and 16, with entities decoded and outer
  // blanks trimmed. RelayLabel0 and RelayLabel17 are ignored without a message.
  writeFile(path, head +
                      "<RelayLabel1>40 m beam</RelayLabel1>\n"
                      "<RelayLabel16> amplifier &lt;PA&gt; </RelayLabel16>\n"
                      "<RelayLabel17>none</RelayLabel17><RelayLabel0>none</RelayLabel0>\n"
                      "</Bandixconfig>");
  // Index 2 is expected empty after the read, so a label without an element is cleared rather than
  // kept from before.
  OvaRPi.relayLabels[2] = "from before";
  CapturedOutput out;
  EXPECT_TRUE(readConfigFile(path));
  EXPECT_EQ(out.text(), "");
  std::vector<std::string> labels(OvaRaspberryPi::kOutputCount);
  labels[1] = "40 m beam";
  labels[16] = "amplifier <PA>";
  EXPECT_EQ(std::vector<std::string>(OvaRPi.relayLabels,
                                     OvaRPi.relayLabels + OvaRaspberryPi::kOutputCount),
            labels);
}
