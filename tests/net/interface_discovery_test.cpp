/*
 * Checks how setIPInfo reads the addresses of eth0 and wlan0 from real interfaces and stores them
 * in OvaRPi, and how getIPInfo answers single keys. Each case builds veth pairs with ip commands
 * inside the private network the test requires. It then seeds the station with old values, runs
 * the discovery once and compares the printed lines and every stored field. The expectations show
 * that the combined fields prefer eth0 for IPv4 and join both interfaces with " + " for IPv6 and
 * MAC. When nothing new is found, the old IPv6 and MAC are kept while the IPv4 field is cleared.
 */
#include "net/interface_discovery.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ostream>
#include <string>
#include <vector>

#include "station/station.h"
#include "support/test_support.h"

namespace {

// Interface `name` (a veth whose far end is `name`p) with hardware address `mac`.
void addLink(const std::string& name, const std::string& mac) {
  shell("ip link add " + name + " type veth peer name " + name + "p");
  shell("ip link set " + name + " address " + mac);
}

void addAddress(const std::string& name, const std::string& address) {
  // A colon marks IPv6; nodad skips duplicate address detection, so the address is usable at once
  // instead of staying tentative while discovery runs.
  const bool v6 = address.find(':') != std::string::npos;
  shell(std::string("ip ") + (v6 ? "-6 " : "") + "addr add " + address + " dev " + name +
        (v6 ? " nodad" : ""));
}

void up(const std::string& name) {
  shell("ip link set " + name + " up");
  // Both ends are raised, because a veth has no carrier until its peer is up too.
  shell("ip link set " + name + "p up");
}

// The kernel's host name, which the station's rpiNetName and the "hostname" key are expected to
// match.
std::string hostName() {
  char name[256] = "";
  gethostname(name, sizeof name);
  return name;
}

// The brace lists in kCases fill these fields by position, in exactly this order.
struct Found {
  std::string ip4Eth0, ip4Wlan0, ip6Eth0, ip6Wlan0, macEth0, macWlan0;
  std::string rpiIpAddress, rpiIpv6Address, rpiMacAddress;
};

struct Case {
  const char* name;
  void (*network)();
  std::vector<std::string> lines;
  Found found;
};

// Lets gtest name a failing parameter by its case name instead of dumping the struct's bytes.
void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

// What the station knew before this look-up.
const char kOldIp4[] = "10.9.9.9";
const char kOldIp6[] = "2001:db8:9:9:9:9:9:9";
const char kOldMac[] = "02:99:99:99:99:99";

// Each network function runs inside its own test. The expected lines are compared in printed
// order: IPv4 lines first, then IPv6, then MAC, with eth0 before wlan0 in each group.
const Case kCases[] = {
    {"BothAndAnotherName",
     [] {
       // Mixed case here and lower case in the expectations, because the address is read back as
       // the kernel prints it.
       addLink("eth0", "02:AB:cd:00:00:01");
       addAddress("eth0", "10.213.0.1/24");
       addAddress("eth0", "2001:db8:1:2:3:4:5:6/64");
       addAddress("eth0", "2001:db8::1/64");  // shortened: not announced
       up("eth0");
       addLink("wlan0", "02:00:00:00:00:02");
       addAddress("wlan0", "10.213.0.2/24");
       addAddress("wlan0", "2001:db8:1:2:3:4:5:7/64");
       up("wlan0");
       addLink("eth1", "02:00:00:00:00:03");
       addAddress("eth1", "10.213.0.3/24");
       addAddress("eth1", "2001:db8:1:2:3:4:5:8/64");
       up("eth1");
     },
     {
         "eth0: 10.213.0.1 is the IPv4 address.",
         "wlan0: 10.213.0.2 is the IPv4 address.",
         "eth0: 2001:db8:1:2:3:4:5:6 is the IPv6 address.",
         "wlan0: 2001:db8:1:2:3:4:5:7 is the IPv6 address.",
         "eth0: 02:ab:cd:00:00:01 is the MAC address.",
         "wlan0: 02:00:00:00:00:02 is the MAC address",
     },
     {"10.213.0.1", "10.213.0.2", "2001:db8:1:2:3:4:5:6", "2001:db8:1:2:3:4:5:7",
      "02:ab:cd:00:00:01", "02:00:00:00:00:02", "10.213.0.1",
      "2001:db8:1:2:3:4:5:6 + 2001:db8:1:2:3:4:5:7", "02:ab:cd:00:00:01 + 02:00:00:00:00:02"}},

    {"OnlyWlan0UpEth0Down",
     [] {
       // eth0 gets its addresses but is never raised, so none of them is reported.
       addLink("eth0", "02:00:00:00:00:01");
       addAddress("eth0", "10.213.0.1/24");
       addAddress("eth0", "2001:db8:1:2:3:4:5:6/64");
       addLink("wlan0", "02:00:00:00:00:02");
       addAddress("wlan0", "10.213.0.2/24");
       up("wlan0");
       // Its only IPv6 address is the link-local one, with fewer than seven colons.
       shell("ip -6 addr show dev wlan0 scope link | grep -q fe80::");
     },
     {
         "wlan0: 10.213.0.2 is the IPv4 address.",
         "wlan0: 02:00:00:00:00:02 is the MAC address",
     },
     {"", "10.213.0.2", "", "", "", "02:00:00:00:00:02", "10.213.0.2", kOldIp6,
      "02:00:00:00:00:02"}},

    {"OnlyEth0ShortenedIpv6",
     [] {
       addLink("eth0", "02:00:00:00:00:01");
       addAddress("eth0", "10.213.0.1/24");
       addAddress("eth0", "2001:db8::1/64");
       up("eth0");
     },
     {
         "eth0: 10.213.0.1 is the IPv4 address.",
         "eth0: 02:00:00:00:00:01 is the MAC address.",
     },
     {"10.213.0.1", "", "", "", "02:00:00:00:00:01", "", "10.213.0.1", kOldIp6,
      "02:00:00:00:00:01"}},

    {"Ipv6WithDotsIsNoIpv4Address",
     [] {
       // eth0 has only IPv6 addresses whose texts hold three dots.
       addLink("eth0", "02:00:00:00:00:01");
       // Both texts hold three dots, yet no IPv4 line appears for eth0. With fewer than seven
       // colons they are not taken as IPv6 either, while eth0's MAC is still reported.
       addAddress("eth0", "::10.0.0.1/96");
       addAddress("eth0", "::ffff:10.0.0.2/96");
       up("eth0");
       addLink("wlan0", "02:00:00:00:00:02");
       addAddress("wlan0", "10.213.0.2/24");
       up("wlan0");
     },
     {
         "wlan0: 10.213.0.2 is the IPv4 address.",
         "eth0: 02:00:00:00:00:01 is the MAC address.",
         "wlan0: 02:00:00:00:00:02 is the MAC address",
     },
     {"", "10.213.0.2", "", "", "02:00:00:00:00:01", "02:00:00:00:00:02", "10.213.0.2", kOldIp6,
      "02:00:00:00:00:01 + 02:00:00:00:00:02"}},

    {"Neither",
     [] {
       // Only eth1 exists, so nothing is printed and every per-interface field ends empty.
       // rpiIpAddress is emptied too, while the old IPv6 and MAC stay.
       addLink("eth1", "02:00:00:00:00:03");
       addAddress("eth1", "10.213.0.3/24");
       up("eth1");
     },
     {},
     {"", "", "", "", "", "", "", kOldIp6, kOldMac}},
};

class InterfaceDiscoveryTest : public StationTest,
                               public ::testing::WithParamInterface<Case> {};

TEST_P(InterfaceDiscoveryTest, PrintsAndStoresWhatEth0AndWlan0Have) {
  REQUIRE_PRIVATE_NETWORK();
  const Case& c = GetParam();
  // The network is built before the old values are seeded, so setIPInfo alone decides which of
  // them are replaced or kept.
  c.network();
  OvaRaspberryPi& rpi = OvaRPi;
  rpi.rpiIpAddress = kOldIp4;
  rpi.rpiIpv6Address = kOldIp6;
  rpi.rpiMacAddress = kOldMac;

  // Capture starts before setIPInfo so every line it prints is compared.
  CapturedOutput out;
  setIPInfo();
  EXPECT_EQ(linesOf(out.text()), c.lines);
  EXPECT_EQ(rpi.rpiNetName, hostName());
  EXPECT_EQ(rpi.ip4Eth0, c.found.ip4Eth0);
  EXPECT_EQ(rpi.ip4Wlan0, c.found.ip4Wlan0);
  EXPECT_EQ(rpi.ip6Eth0, c.found.ip6Eth0);
  EXPECT_EQ(rpi.ip6Wlan0, c.found.ip6Wlan0);
  EXPECT_EQ(rpi.macEth0, c.found.macEth0);
  EXPECT_EQ(rpi.macWlan0, c.found.macWlan0);
  EXPECT_EQ(rpi.rpiIpAddress, c.found.rpiIpAddress);
  EXPECT_EQ(rpi.rpiIpv6Address, c.found.rpiIpv6Address);
  EXPECT_EQ(rpi.rpiMacAddress, c.found.rpiMacAddress);
}

INSTANTIATE_TEST_SUITE_P(Networks, InterfaceDiscoveryTest, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<Case>& info) {
                           // The case name becomes the test name suffix, so each name must stay a
                           // valid gtest identifier made of letters, digits and underscores.
                           return std::string(info.param.name);
                         });

class GetIPInfoTest : public StationTest {};

TEST_F(GetIPInfoTest, UnknownKeysAndTheHostNameAreAnsweredSilently) {
  REQUIRE_PRIVATE_NETWORK();
  addLink("eth0", "02:00:00:00:00:01");
  addAddress("eth0", "10.213.0.1/24");
  up("eth0");
  CapturedOutput out;
  // Keys are matched exactly. Upper case, an interface other than eth0 or wlan0, a bare type and
  // the empty key all get an empty answer, and nothing is printed.
  for (const char* key : {"", "IP4ETH0", "ip4eth1", "ip4lo", "mac", "maceth1", "ip4"}) {
    EXPECT_EQ(getIPInfo(key), "") << key;
  }
  EXPECT_EQ(getIPInfo("hostname"), hostName());
  EXPECT_EQ(out.text(), "");
}

TEST_F(GetIPInfoTest, HostNameUpToSixtyThreeCharactersOrEmpty) {
  REQUIRE_PRIVATE_NETWORK();
  // A host name namespace of the test's own; the process goes back to the one
  // it had, so later tests of the same process see the real host name.
  struct HostNameNamespace {
    // Opened before unshare so it refers to the namespace the process came with; the destructor
    // rejoins it even when an ASSERT returns early.
    int previous = open("/proc/self/ns/uts", O_RDONLY | O_CLOEXEC);
    ~HostNameNamespace() {
      if (previous < 0) return;
      EXPECT_EQ(setns(previous, CLONE_NEWUTS), 0) << strerror(errno);
      close(previous);
    }
  } own;
  ASSERT_GE(own.previous, 0) << strerror(errno);
  // From here on, sethostname changes only this new namespace.
  ASSERT_EQ(unshare(CLONE_NEWUTS), 0) << "no host name namespace: " << strerror(errno);
  struct {
    std::string name;
    std::string answer;
  } const cases[] = {
      {"zudipi", "zudipi"},
      {std::string(63, 'p'), std::string(63, 'p')},
      {std::string(64, 'p'), ""},  // does not fit: gethostname fails
  };
  for (const auto& c : cases) {
    // The length is passed, so the name needs no terminating zero. Linux accepts up to 64 bytes,
    // so the 64-byte name is set and only the answer comes back empty.
    ASSERT_EQ(sethostname(c.name.c_str(), c.name.size()), 0) << strerror(errno);
    EXPECT_EQ(getIPInfo("hostname"), c.answer) << c.name.size();
  }
}

}  // namespace
