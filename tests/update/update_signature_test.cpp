/*
 * Tests checkUpdateSignature, which returns an empty string for an archive it accepts and
 * otherwise a reason. The first test writes a fresh archive signed by owner for each case, makes
 * one change to it, and compares the result with the expected reason. The second test keeps one
 * valid archive and passes keys that cannot be used; each expected message names the key's path.
 */
#include "update/update_signature.h"

#include <unistd.h>

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "support/test_support.h"

namespace {

// An archive as signed, then one thing done to it; what the check says.
TEST(UpdateSignatureTest, OnlyAnUntouchedArchiveSignedByTheKeyPasses) {
  const TestKey owner = makeTestKey();
  // A second, independent key: an archive it signs must fail against owner's public key alone.
  const TestKey stranger = makeTestKey();
  struct Case {
    const char* name;
    std::function<void(const TempFolder&)> change;
    const char* why;  // "" when it passes
  };
  const auto files = updateFiles();
  const Case cases[] = {
      {"as signed", [](const TempFolder&) {}, ""},
      // "sha256sum -b" writes " *" before each name.
      {"binary-mode list",
       [&](const TempFolder& f) { writeSignedArchive(f.path(), owner, files, true); }, ""},
      {"unsigned", [](const TempFolder& f) { unlink(f.file("SHA256SUMS.sig").c_str()); },
       "the archive holds no SHA256SUMS.sig"},
      {"no list", [](const TempFolder& f) { unlink(f.file("SHA256SUMS").c_str()); },
       "the archive holds no SHA256SUMS"},
      {"signed with another key",
       [&](const TempFolder& f) { writeSignedArchive(f.path(), stranger, files); },
       "SHA256SUMS.sig is no signature of SHA256SUMS by the key"},
      {"a file changed after signing",
       [](const TempFolder& f) { writeFile(f.file("rc.local"), "#!/bin/sh\nnc -l 4444\n"); },
       "rc.local does not match its hash in SHA256SUMS"},
      {"the list changed after signing",
       [](const TempFolder& f) { writeFile(f.file("SHA256SUMS"), std::string(64, 'a') + "  x\n"); },
       "SHA256SUMS.sig is no signature of SHA256SUMS by the key"},
      {"a file missing from the list",
       [&](const TempFolder& f) {
         // Signs a list naming only the first two files, then adds the third file unsigned, so
         // every file is present but the list is short.
         writeSignedArchive(f.path(), owner, {files[0], files[1]});
         writeFile(f.file("rc.local"), files[2].second);
       },
       "SHA256SUMS does not list exactly zudizeriz, bandixconfig.xml and rc.local"},
      {"a fourth file in the list",
       [&](const TempFolder& f) {
         // The owner signs a list with a fourth entry, so the signature holds yet the list names
         // more than the expected three files.
         auto four = files;
         four.push_back({"extra", "x"});
         writeSignedArchive(f.path(), owner, four);
       },
       "SHA256SUMS does not list exactly zudizeriz, bandixconfig.xml and rc.local"},
      {"a listed file missing",
       [](const TempFolder& f) { unlink(f.file("zudizeriz").c_str()); },
       "zudizeriz is missing from the archive"},
      {"a link in place of a file",
       [](const TempFolder& f) {
         // The link points at another listed file, and the expected reason is that the real file
         // is missing.
         unlink(f.file("bandixconfig.xml").c_str());
         ASSERT_EQ(symlink("rc.local", f.file("bandixconfig.xml").c_str()), 0);
       },
       "bandixconfig.xml is missing from the archive"},
  };
  // Each case gets its own archive and key folder, so one case's change cannot reach the next.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempFolder archive;
    TempFolder keys;
    writeFile(keys.file("owner.pem"), owner.publicPem);
    writeSignedArchive(archive.path(), owner, files);
    // The change comes after signing, so each case models tampering with an archive that was
    // already signed.
    c.change(archive);
    EXPECT_EQ(checkUpdateSignature(archive.path(), keys.file("owner.pem")), c.why);
  }
}

TEST(UpdateSignatureTest, AKeyThatCannotBeUsedIsSaid) {
  const TestKey owner = makeTestKey();
  TempFolder archive;
  writeSignedArchive(archive.path(), owner, updateFiles());
  TempFolder keys;
  // The owner's own private key, which is still expected to be rejected as no public key.
  writeFile(keys.file("private.pem"), owner.privatePem);
  writeFile(keys.file("garbage.pem"), "-----BEGIN PUBLIC KEY-----\nAAAA\n-----END PUBLIC KEY-----\n");
  struct Case {
    std::string key;
    std::string why;
  };
  // none.pem is never written, so this case is the unreadable key.
  const Case cases[] = {
      {keys.file("none.pem"), "the key " + keys.file("none.pem") + " cannot be read"},
      {keys.file("garbage.pem"),
       "the key " + keys.file("garbage.pem") + " is no Ed25519 public key in PEM"},
      {keys.file("private.pem"),
       "the key " + keys.file("private.pem") + " is no Ed25519 public key in PEM"},
  };
  for (const Case& c : cases) {
    // Streaming the key path names the failing case in the output.
    EXPECT_EQ(checkUpdateSignature(archive.path(), c.key), c.why) << c.key;
  }
}

}  // namespace
