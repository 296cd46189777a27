#include "protocol/checksum.h"

#include <openssl/evp.h>

#include <cstdio>
#include <cstring>

#include "app/output.h"
#include "station/station.h"

namespace {

// The digest algorithm is fetched once and one context serves every digest:
// fetching and allocating for each packet costs more than the digest itself.
struct Md5Digest {
  EVP_MD* md = EVP_MD_fetch(nullptr, "MD5", nullptr);
  EVP_MD_CTX* context = EVP_MD_CTX_new();
  ~Md5Digest() {
    EVP_MD_CTX_free(context);
    EVP_MD_free(md);
  }
};

constexpr size_t kHexSize = 32;

// The checksum text of `text` into `hex` (32 digits and a terminating zero).
void md5Hex(const std::string& text, char (&hex)[kHexSize + 1]) {
  static Md5Digest digest;
  unsigned char bytes[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_DigestInit_ex(digest.context, digest.md, nullptr);
  EVP_DigestUpdate(digest.context, text.data(), text.size());
  EVP_DigestFinal_ex(digest.context, bytes, &length);
  static const char kHex[] = "0123456789abcdef";
  size_t n = 0;
  for (unsigned int i = 0; i < length && n < kHexSize; ++i) {
    hex[n++] = kHex[bytes[i] >> 4];
    hex[n++] = kHex[bytes[i] & 0x0F];
  }
  hex[n] = '\0';
}

// The four pieces of a checksum text, joined into `text`, which keeps its
// storage from one packet to the next.
void formChecksumText(std::string& text, const std::string& bytes, const std::string& bits,
                      const std::string& number, bool isTx) {
  text.assign(bytes);
  text += bits;
  text += number;
  text += isTx ? '1' : '0';
}

void formReceivedChecksumText(std::string& text, int k) {
  const OvaConsoles& slot = OvaRPi.consoles[k];
  formChecksumText(text, slot.requestedBytes, slot.requestedBits,
                   std::to_string(slot.rcvdBcdValue), OvaRPi.isTx);
}

void formSentChecksumText(std::string& text, unsigned k) {
  const OvaConsoles& slot = OvaRPi.consoles[k];
  formChecksumText(text, slot.assignedBytes, slot.assignedBits, std::to_string(OvaRPi.bcdValue),
                   OvaRPi.isTx);
}

std::string& checksumText() {
  static std::string text;
  return text;
}

}  // namespace

std::string md5Hex(const std::string& text) {
  char hex[kHexSize + 1];
  md5Hex(text, hex);
  return hex;
}

std::string receivedChecksumText(int k) {
  std::string text;
  formReceivedChecksumText(text, k);
  return text;
}

std::string sentChecksumText(unsigned k) {
  std::string text;
  formSentChecksumText(text, k);
  return text;
}

bool verifyCheckSumMD5(int k) {
  OvaConsoles& slot = OvaRPi.consoles[k];
  std::string& text = checksumText();
  formReceivedChecksumText(text, k);
  char hex[kHexSize + 1];
  md5Hex(text, hex);
  if (slot.checkSumMD5 == hex) return true;
  slot.checkSumErrorCount += 1;
  OvaRPi.checksumFailures += 1;
  printLine("Received CheckSumMD5 from Console failed in packet " +
            std::to_string(slot.packetCount) + " / " + std::to_string(slot.checkSumErrorCount));
  return false;
}

void OvaRaspberryPi::CalculateSentCheckSumMD5(unsigned k) {
  OvaConsoles& slot = consoles[k];
  std::string& text = checksumText();
  formSentChecksumText(text, k);
  // Consoles that hold nothing share one state text, and a console that
  // repeats its packet gets the state it got last time: the digest of the
  // text digested last is not worked out again.
  static std::string lastText;
  static char hex[kHexSize + 1];
  if (text != lastText || hex[0] == '\0') {
    md5Hex(text, hex);
    lastText = text;
  }
  if (slot.sentCheckSumMD5 == hex) {
    slot.sendPacketType =
        slot.slotNumber == static_cast<uint32_t>(consoleNumber) ? "confirm" : "notify";
    return;
  }
  slot.sentCheckSumMD5 = hex;
  slot.sendPacketType = "assign";
}
