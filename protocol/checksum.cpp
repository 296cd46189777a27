#include "protocol/checksum.h"

#include <openssl/evp.h>

#include <cstdio>

#include "app/output.h"
#include "station/station.h"

std::string md5Hex(const std::string& text) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_MD_CTX* context = EVP_MD_CTX_new();
  EVP_DigestInit_ex(context, EVP_md5(), nullptr);
  EVP_DigestUpdate(context, text.data(), text.size());
  EVP_DigestFinal_ex(context, digest, &length);
  EVP_MD_CTX_free(context);

  static const char kHex[] = "0123456789abcdef";
  std::string hex;
  for (unsigned int i = 0; i < length; ++i) {
    hex += kHex[digest[i] >> 4];
    hex += kHex[digest[i] & 0x0F];
  }
  return hex;
}

std::string receivedChecksumText(int k) {
  const OvaConsoles& slot = OvaRPi.consoles[k];
  return slot.requestedBytes + slot.requestedBits + std::to_string(slot.rcvdBcdValue) +
         (OvaRPi.isTx ? "1" : "0");
}

std::string sentChecksumText(unsigned k) {
  const OvaConsoles& slot = OvaRPi.consoles[k];
  return slot.assignedBytes + slot.assignedBits + std::to_string(OvaRPi.bcdValue) +
         (OvaRPi.isTx ? "1" : "0");
}

bool verifyCheckSumMD5(int k) {
  OvaConsoles& slot = OvaRPi.consoles[k];
  if (md5Hex(receivedChecksumText(k)) == slot.checkSumMD5) return true;
  slot.checkSumErrorCount += 1;
  printLine("Received CheckSumMD5 from Console failed in packet " +
            std::to_string(slot.packetCount) + " / " + std::to_string(slot.checkSumErrorCount));
  return false;
}

void OvaRaspberryPi::CalculateSentCheckSumMD5(unsigned k) {
  OvaConsoles& slot = consoles[k];
  const std::string checksum = md5Hex(sentChecksumText(k));
  if (checksum == slot.sentCheckSumMD5) {
    slot.sendPacketType =
        slot.slotNumber == static_cast<uint32_t>(consoleNumber) ? "confirm" : "notify";
    return;
  }
  slot.sentCheckSumMD5 = checksum;
  slot.sendPacketType = "assign";
}
