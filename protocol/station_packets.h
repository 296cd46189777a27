// The station's answers (OvaRPiPacket): the assign answer to the console
// that sent, and the updates to the other consoles.
#ifndef ZUDIZERIZ_PROTOCOL_STATION_PACKETS_H
#define ZUDIZERIZ_PROTOCOL_STATION_PACKETS_H

#include <string>

// Builds the packet for slot k into its sendPacketString.
void buildXmlDocToSend(int k);
// Sends `text` to slot k's address at the station's port. 0 when `text` is
// empty or the send failed (reported), 1 when sent whole.
int sendAssignPacketToConsole(const std::string& text, int k);
// Sends `text` to slot k's address at `port`. 1 when sent whole; 0 when
// nothing was to be sent or the send failed (reported; the station goes on
// at once, so that an unreachable console holds up neither PTT nor the
// others).
int sendUpdatePacketToConsole(const std::string& text, int k, int port);

#endif
