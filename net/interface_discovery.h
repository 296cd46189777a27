// The Pi's host name and its eth0 and wlan0 addresses.
#ifndef ZUDIZERIZ_NET_INTERFACE_DISCOVERY_H
#define ZUDIZERIZ_NET_INTERFACE_DISCOVERY_H

#include <string>

// One answer: "hostname", "ip4eth0", "ip6eth0", "maceth0", "ip4wlan0",
// "ip6wlan0" or "macwlan0"; "" when nothing was found or the key is unknown.
// Prints a line for every address it accepts.
std::string getIPInfo(const std::string& key);

// Asks all seven questions and fills the station's identity and addresses.
void setIPInfo();

#endif
