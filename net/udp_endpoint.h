// The station's one UDP socket: bound to the configured port on all
// interfaces, broadcast allowed; its 10 ms receive wait paces the main loop.
#ifndef ZUDIZERIZ_NET_UDP_ENDPOINT_H
#define ZUDIZERIZ_NET_UDP_ENDPOINT_H

#include <sys/types.h>
#include <tinyxml2.h>

#include <string>

constexpr int kReceiveBufferSize = 4096;
// The longest a receive waits for a datagram: the pace of a quiet main loop.
constexpr int kReceiveWaitMs = 10;

// Opens and binds the socket at OvaRPi.rpiPort. Returns the descriptor, or 0.
// Ends the process with status 2 for a port outside 1025..65535 and with
// status 1 when the port is busy.
int openServerUdpPort(const std::string& portName);

// Stages one datagram in console slot 0 (text, length, sender address,
// receive time). One already taken from the socket comes first; otherwise
// waits at most 10 ms for the socket and takes what has queued up there.
void getUdpPacketString();

// A second descriptor (another interface's, -1 for none) that the receive
// wait also watches: it ends the wait when it becomes readable, so that one
// wait serves both and nothing else wakes the loop.
void watchDuringReceiveWait(int fd);
// True when a wait since the last call found that descriptor readable.
bool takeWatchedDescriptorReady();

// A descriptor (-1 for none) whose readiness ends the receive wait at once
// and is left to its owner to read: the GPIO board's input edges, so that
// the pass after an edge reads the inputs without waiting out the 10 ms.
// Given again each pass; one that fails (error or hang-up) is dropped for as
// long as it is the one given, and the wait keeps its pace.
void endReceiveWaitOn(int fd);

// Stages a received datagram in console slot 0: the sender's address, the
// text up to the first zero byte, the byte count of the whole datagram, the
// receive time.
void stageDatagram(const std::string& datagram, const std::string& senderAddress);
void stageDatagram(const char* bytes, size_t size, const char* senderAddress);

// Parses the staged text into slot 0's document and returns it. Staging
// leaves the document alone: a packet that the reader has met before is
// not parsed at all.
const tinyxml2::XMLDocument& parseStagedText();

// Sends `text` once on the station's socket to `ipAddress`:`port` (low 16
// bits). Returns the count sent, or -1.
ssize_t sendDatagram(const std::string& text, const std::string& ipAddress, int port);

#endif
