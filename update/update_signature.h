// The signature of an update archive: SHA256SUMS, in the format of
// sha256sum, lists the three files that the update installs, and
// SHA256SUMS.sig is an Ed25519 signature of SHA256SUMS by the owner's key
// ("openssl pkeyutl -sign -rawin"). Only an archive signed so installs.
#ifndef ZUDIZERIZ_UPDATE_UPDATE_SIGNATURE_H
#define ZUDIZERIZ_UPDATE_UPDATE_SIGNATURE_H

#include <string>

// The files an archive installs, in the order they are installed.
constexpr const char* kUpdateFiles[] = {"zudizeriz", "bandixconfig.xml", "rc.local"};

// Checks the archive unpacked in `folder` against the public key in the PEM
// file `keyPath`: "" when SHA256SUMS.sig verifies against the key and
// SHA256SUMS lists exactly the three files, each a plain file with the hash
// given; otherwise what is wrong, in a few words for the operator.
std::string checkUpdateSignature(const std::string& folder, const std::string& keyPath);

#endif
