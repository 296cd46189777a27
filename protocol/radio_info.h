// The RadioInfo packet that reports the station's band and PTT inputs to
// each console's logging port.
#ifndef ZUDIZERIZ_PROTOCOL_RADIO_INFO_H
#define ZUDIZERIZ_PROTOCOL_RADIO_INFO_H

#include <string>

std::string buildRadioInfoPacketToSend();
// Sends the packet to every due console in use, then moves nextRadioInfoTime.
void sendRadioInfoPacketToConsole();

#endif
