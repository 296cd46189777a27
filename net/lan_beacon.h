// The LAN beacon: while no console is registered the Pi broadcasts an
// OvaRPiBeacon to 255.255.255.255 at its own port, so consoles can find it.
#ifndef ZUDIZERIZ_NET_LAN_BEACON_H
#define ZUDIZERIZ_NET_LAN_BEACON_H

#include <string>

std::string buildBeaconPacket();
// Sends the beacon when it is due; called at every pass.
void sendBroadcastBeaconToLAN();

#endif
