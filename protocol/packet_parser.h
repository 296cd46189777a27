// Reading a received datagram staged in console slot 0: console packets,
// beacons of other Pis, and everything else dropped with a message.
#ifndef ZUDIZERIZ_PROTOCOL_PACKET_PARSER_H
#define ZUDIZERIZ_PROTOCOL_PACKET_PARSER_H

// Fills slot 0 and a few station fields from the packet. The packet is
// accepted when afterwards slot 0's rcvdPacketLength is not 0 and its
// consoleNetName is not empty. The result carries nothing.
// A packet read before without a fault is not parsed again: what reading it
// left is kept and left again, the checksum checked against the station's
// PTT each time.
int parseRcvdPacketString();

// Forgets the packets read before, as a station that starts afresh.
void forgetAcceptedPackets();

#endif
