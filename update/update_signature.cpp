/*
 * Checks an unpacked update archive before anything from it is installed. It loads an Ed25519
 * public key from a PEM file and verifies that SHA256SUMS.sig is a signature of SHA256SUMS by that
 * key. It then parses that list and requires it to name exactly the files in kUpdateFiles, each of
 * which must hash to its listed value. The result is "" when all of this holds, or the reason it
 * does not.
 */
#include "update/update_signature.h"

#include <sys/stat.h>

#include <openssl/evp.h>
#include <openssl/pem.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <sstream>

#include "app/clock.h"

namespace {

// No archive file, key or signature is anywhere near this size; a larger
// one is refused unread.
constexpr std::streamsize kLargestFile = 256 * 1024 * 1024;

struct PkeyFree {
  void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
struct MdCtxFree {
  void operator()(EVP_MD_CTX* context) const { EVP_MD_CTX_free(context); }
};
struct FileClose {
  void operator()(FILE* file) const { fclose(file); }
};

// The whole content of a plain file (not a link, not a device), or false.
bool readPlainFile(const std::string& path, std::string* content) {
  struct stat info {};
  // lstat does not follow links, so a link in the archive is refused rather than read through; the
  // size limit is checked before any byte is read.
  if (lstat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode) || info.st_size > kLargestFile) {
    return false;
  }
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  content->assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  // Reading to the end sets eof and fail as expected, so only badbit signals a read error.
  return !in.bad();
}

std::string sha256Hex(const std::string& data) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  // A failed digest gives "", which never equals a 64-digit listed hash, so it counts as a
  // mismatch.
  if (EVP_Digest(data.data(), data.size(), digest, &length, EVP_sha256(), nullptr) != 1) return "";
  static const char kHex[] = "0123456789abcdef";
  std::string hex;
  for (unsigned int i = 0; i < length; ++i) {
    // High nibble first, so byte 0x3f becomes "3f", matching sha256sum's lowercase output.
    hex += kHex[digest[i] >> 4];
    hex += kHex[digest[i] & 0xf];
  }
  return hex;
}

// The names and hashes of SHA256SUMS ("<64 hex digits>  <name>", or " *"
// before the name for sha256sum's binary mode), or "" in `error`.
std::map<std::string, std::string> parseSums(const std::string& text, std::string* error) {
  std::map<std::string, std::string> sums;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty()) continue;
    // Hash at 0..63, a space at 64, space or '*' at 65, and the name from 66; size > 66 requires a
    // non-empty name. A find result of 64 or npos means all 64 leading characters are lowercase
    // hex, so uppercase hex is refused.
    const bool wellFormed = line.size() > 66 && line[64] == ' ' &&
                            (line[65] == ' ' || line[65] == '*') &&
                            line.find_first_not_of("0123456789abcdef") >= 64;
    // A name listed twice fails the emplace and rejects the whole list.
    if (!wellFormed || !sums.emplace(line.substr(66), line.substr(0, 64)).second) {
      *error = "SHA256SUMS is not a list of sha256sum lines, one a file";
      return {};
    }
  }
  return sums;
}

}  // namespace

std::string checkUpdateSignature(const std::string& folder, const std::string& keyPath) {
  std::unique_ptr<EVP_PKEY, PkeyFree> key;
  {
    std::unique_ptr<FILE, FileClose> file(fopen(keyPath.c_str(), "r"));
    if (!file) return "the key " + printableText(keyPath) + " cannot be read";
    // The key outlives the FILE, which is closed when the block ends.
    key.reset(PEM_read_PUBKEY(file.get(), nullptr, nullptr, nullptr));
  }
  if (!key || EVP_PKEY_id(key.get()) != EVP_PKEY_ED25519) {
    return "the key " + printableText(keyPath) + " is no Ed25519 public key in PEM";
  }

  const std::string in = folder + "/";
  std::string sums, signature;
  if (!readPlainFile(in + "SHA256SUMS", &sums)) return "the archive holds no SHA256SUMS";
  if (!readPlainFile(in + "SHA256SUMS.sig", &signature)) return "the archive holds no SHA256SUMS.sig";

  std::unique_ptr<EVP_MD_CTX, MdCtxFree> context(EVP_MD_CTX_new());
  // Ed25519 is verified in one pass with no separate digest, over the raw bytes of both files,
  // before the list is parsed.
  const bool verified =
      context && EVP_DigestVerifyInit(context.get(), nullptr, nullptr, nullptr, key.get()) == 1 &&
      EVP_DigestVerify(context.get(), reinterpret_cast<const unsigned char*>(signature.data()),
                       signature.size(), reinterpret_cast<const unsigned char*>(sums.data()),
                       sums.size()) == 1;
  if (!verified) return "SHA256SUMS.sig is no signature of SHA256SUMS by the key";

  // Signed: from here on the list is the owner's.
  std::string error;
  const std::map<std::string, std::string> listed = parseSums(sums, &error);
  if (!error.empty()) return error;
  // Same size plus every name present leaves no room for extra entries.
  bool exactlyTheThree = listed.size() == std::size(kUpdateFiles);
  for (const char* name : kUpdateFiles) exactlyTheThree = exactlyTheThree && listed.count(name);
  if (!exactlyTheThree) return "SHA256SUMS does not list exactly zudizeriz, bandixconfig.xml and rc.local";
  for (const char* name : kUpdateFiles) {
    std::string content;
    if (!readPlainFile(in + name, &content)) return std::string(name) + " is missing from the archive";
    if (sha256Hex(content) != listed.at(name)) {
      return std::string(name) + " does not match its hash in SHA256SUMS";
    }
  }
  return "";
}
