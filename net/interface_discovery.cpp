/*
 * Answers one question about the host per call by walking the kernel's interface list: the host
 * name, or the IPv4, IPv6 or MAC address of eth0 or wlan0. getIPInfo skips loopback, interfaces
 * that are down and entries without an address, turns the matching entry's address into text,
 * prints each one it accepts and returns the last match. setIPInfo asks every key once and stores
 * the answers in OvaRPi, preferring eth0's IPv4 address as the station address and joining the
 * IPv6 and MAC pairs. Each call takes its own interface list, which InterfaceList frees on return.
 */
#include "net/interface_discovery.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <linux/if_packet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "app/clock.h"
#include "app/output.h"
#include "station/station.h"

namespace {

// Six two-digit lower-case hexadecimal groups joined by ":".
std::string macText(const sockaddr_ll* link) {
  // Only six-byte link addresses are formatted; any other length gives "", which then fails the
  // five-colon check in getIPInfo and is skipped.
  if (link->sll_halen != 6) return "";
  // 17 characters and the terminating zero.
  char text[18];
  snprintf(text, sizeof text, "%02x:%02x:%02x:%02x:%02x:%02x", link->sll_addr[0],
           link->sll_addr[1], link->sll_addr[2], link->sll_addr[3], link->sll_addr[4],
           link->sll_addr[5]);
  return text;
}

// Owns the interface list for the duration of one walk.
struct InterfaceList {
  ifaddrs* head = nullptr;
  ~InterfaceList() {
    if (head) freeifaddrs(head);
  }
};

}  // namespace

std::string getIPInfo(const std::string& key) {
  std::string result;
  char host[64] = "";
  if (gethostname(host, sizeof host) != 0) host[0] = '\0';
  // gethostname may leave a cut-short name without its zero, so the last byte is forced to zero.
  host[sizeof host - 1] = '\0';
  if (key == "hostname") result = host;

  InterfaceList list;
  if (getifaddrs(&list.head) == -1) {
    perror("getifaddrs");
    // Without an interface list the process ends with status 1.
    exit(1);
  }

  for (const ifaddrs* entry = list.head; entry; entry = entry->ifa_next) {
    if (strcmp(entry->ifa_name, "lo") == 0 || !entry->ifa_addr || !(entry->ifa_flags & IFF_UP)) {
      continue;
    }
    const std::string name = entry->ifa_name;
    // Only the wired and the wireless interface are announced.
    const bool announced = name == "eth0" || name == "wlan0";
    const int family = entry->ifa_addr->sa_family;

    if (family == AF_PACKET) {
      // Link-layer entries carry the MAC address; key "maceth0" is answered only by the entry
      // named eth0.
      if (!announced || key != "mac" + name) continue;
      const std::string mac = macText(reinterpret_cast<const sockaddr_ll*>(entry->ifa_addr));
      if (countCharInString(mac, ":") != 5) continue;
      printLine(name + ": " + mac + (name == "eth0" ? " is the MAC address." : " is the MAC address"));
      result = mac;
      continue;
    }
    if (family != AF_INET && family != AF_INET6) continue;

    char text[64];
    const void* address =
        family == AF_INET
            ? static_cast<const void*>(&reinterpret_cast<const sockaddr_in*>(entry->ifa_addr)->sin_addr)
            : static_cast<const void*>(&reinterpret_cast<const sockaddr_in6*>(entry->ifa_addr)->sin6_addr);
    // The failure is reported for any interface, since the announced check comes after the
    // conversion.
    if (!inet_ntop(family, address, text, sizeof text)) {
      printf("%s: inet_ntop failed!\n", entry->ifa_name);
      fflush(stdout);
      continue;
    }
    if (!announced) continue;
    // An IPv6 text can hold dots too ("::10.0.0.1", "::ffff:10.0.0.1"): the
    // family decides, the character counts only confirm the form.
    if (family == AF_INET && key == "ip4" + name && countCharInString(text, ".") == 3) {
      printLine(name + ": " + text + " is the IPv4 address.");
      result = text;
    }
    // Only a text with exactly seven colons is accepted: "fe80:0:0:0:1:2:3:4" passes, a shortened
    // "fe80::1" with two colons does not.
    if (family == AF_INET6 && key == "ip6" + name && countCharInString(text, ":") == 7) {
      printLine(name + ": " + text + " is the IPv6 address.");
      result = text;
    }
  }
  // When several entries match one key, such as two IPv6 addresses on eth0, the last one in the
  // list is returned.
  return result;
}

namespace {

// "a + b" when both are known, else whichever is; unchanged when neither is.
void joinKnown(std::string& field, const std::string& eth0, const std::string& wlan0) {
  // Example: "a::1" and "b::2" give "a::1 + b::2"; with only wlan0 known, "b::2".
  if (!eth0.empty() && !wlan0.empty()) {
    field = eth0 + " + " + wlan0;
  } else if (!eth0.empty()) {
    field = eth0;
  } else if (!wlan0.empty()) {
    field = wlan0;
  }
}

}  // namespace

void setIPInfo() {
  OvaRaspberryPi& rpi = OvaRPi;
  rpi.rpiNetName = getIPInfo("hostname");
  rpi.ip4Eth0 = getIPInfo("ip4eth0");
  rpi.ip4Wlan0 = getIPInfo("ip4wlan0");
  rpi.ip6Eth0 = getIPInfo("ip6eth0");
  rpi.ip6Wlan0 = getIPInfo("ip6wlan0");
  rpi.macEth0 = getIPInfo("maceth0");
  rpi.macWlan0 = getIPInfo("macwlan0");
  // Empty when neither interface has an IPv4 address.
  rpi.rpiIpAddress = !rpi.ip4Eth0.empty() ? rpi.ip4Eth0 : rpi.ip4Wlan0;
  // When both inputs are empty, the field keeps whatever it held before.
  joinKnown(rpi.rpiIpv6Address, rpi.ip6Eth0, rpi.ip6Wlan0);
  joinKnown(rpi.rpiMacAddress, rpi.macEth0, rpi.macWlan0);
}
