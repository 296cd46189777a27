// MD5 checksums of the band state that both packet directions carry.
#ifndef ZUDIZERIZ_PROTOCOL_CHECKSUM_H
#define ZUDIZERIZ_PROTOCOL_CHECKSUM_H

#include <string>

// 32 lower-case hexadecimal digits of the MD5 digest of `text`.
std::string md5Hex(const std::string& text);

// The text a console's checksum covers: requested bytes, requested bits,
// the console's BCD value and the station's PTT state ("0"/"1").
std::string receivedChecksumText(int k);
// The text the station's answer covers: assigned bytes, assigned bits, the
// station's BCD value and PTT state.
std::string sentChecksumText(unsigned k);

// True when slot k's received checksum matches; otherwise counts and
// reports the failure.
bool verifyCheckSumMD5(int k);

#endif
