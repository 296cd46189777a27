/*
 * Checks the MD5 checksums exchanged with consoles: md5Hex yields a lower-case hex digest,
 * receivedChecksumText and sentChecksumText build the texts that are hashed, verifyCheckSumMD5
 * compares a console's checksum and counts and prints each failure, and CalculateSentCheckSumMD5
 * picks the type of the station's answer from its digest. Tests work on the shared OvaRPi through
 * the StationTest fixture, with slot 0 holding the packet received and other slots holding
 * answers. The texts always end with a BCD value and a PTT digit taken from the station or console
 * as each test shows.
 */
#include "protocol/checksum.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>

#include "station/station.h"
#include "support/test_support.h"

namespace {

// Digests taken with md5sum, independently of the station's code.
constexpr const char* kIdleAnswerDigest = "9aaf65c09f4e54803db3c3cd0b5d5886";  // ...150
constexpr const char* kIdleAnswerTxDigest = "0ba3a6d61e370d407cc877b8b74394d0";  // ...151

class ChecksumTest : public StationTest {
 protected:
  void SetUp() override {
    StationTest::SetUp();
    OvaRPi.SetClassOvaConAttributes(0);
  }

  // Slot k with nothing assigned, as after its first decode.
  static void idleAnswer(unsigned k) {
    OvaConsoles& slot = OvaRPi.consoles[k];
    // Sixteen characters each, the same width as the requested strings of a console packet.
    slot.assignedBytes = "****************";
    slot.assignedBits = "0000000000000000";
  }

  // Stages a console packet whose checksum the console formed for `consoleTx`.
  static void stageSignedPacket(bool consoleTx) {
    OvaConsoles& staging = OvaRPi.consoles[0];
    staging.requestedBytes = "TRA*************";
    staging.requestedBits = "0010000000000000";
    staging.rcvdBcdValue = 7;
    // Hashes requested bytes, requested bits, BCD 7 and a final "1" or "0" for PTT, the order
    // receivedChecksumText uses, so a station whose isTx differs from consoleTx forms another text
    // and verification fails.
    staging.checkSumMD5 =
        md5Hex(staging.requestedBytes + staging.requestedBits + "7" + (consoleTx ? "1" : "0"));
  }
};

TEST(Md5Hex, LowerCaseDigestOfTheFormedText) {
  // The idle answer text is sixteen '*', sixteen '0', BCD 15 and PTT 0.
  EXPECT_EQ(md5Hex("****************0000000000000000150"), kIdleAnswerDigest);
  // The digest of the empty string is the well-known MD5 value, so nothing is added to the hashed
  // bytes.
  EXPECT_EQ(md5Hex(""), "d41d8cd98f00b204e9800998ecf8427e");
}

TEST_F(ChecksumTest, ReceivedTextJoinsRequestsConsoleBcdAndStationPtt) {
  OvaConsoles& staging = OvaRPi.consoles[0];
  staging.requestedBytes = "TRA*************";
  staging.requestedBits = "0010000000000000";
  staging.rcvdBcdValue = 7;
  // BCD 7 and PTT 0 follow the 32 request characters, ending the text in "70".
  EXPECT_EQ(receivedChecksumText(0), "TRA*************001000000000000070");
  // A negative BCD keeps its sign, so -3 with PTT 1 ends in "-31"; the PTT digit comes from the
  // station's isTx, not from the console.
  staging.rcvdBcdValue = -3;
  OvaRPi.isTx = true;
  EXPECT_EQ(receivedChecksumText(0), "TRA*************0010000000000000-31");
}

TEST_F(ChecksumTest, SentTextJoinsAssignedStringsStationBcdAndPtt) {
  idleAnswer(1);
  OvaRPi.bcdValue = 15;
  // The station's own BCD 15 and PTT 0 are appended after the slot's assigned strings.
  EXPECT_EQ(sentChecksumText(1), "****************0000000000000000150");
  OvaRPi.consoles[1].assignedBytes = "***B************";
  OvaRPi.consoles[1].assignedBits = "0001000000000000";
  OvaRPi.bcdValue = 5;
  OvaRPi.isTx = true;
  // BCD 5 and PTT 1 give the final "51".
  EXPECT_EQ(sentChecksumText(1), "***B************000100000000000051");
}

TEST_F(ChecksumTest, MatchingLowerCaseChecksumPasses) {
  stageSignedPacket(false);
  CapturedOutput out;
  EXPECT_TRUE(verifyCheckSumMD5(0));
  // A passing checksum prints nothing and leaves the error count at zero.
  EXPECT_EQ(out.text(), "");
  EXPECT_EQ(OvaRPi.consoles[0].checkSumErrorCount, 0u);
}

TEST_F(ChecksumTest, UpperCaseChecksumFails) {
  stageSignedPacket(false);
  std::string& checksum = OvaRPi.consoles[0].checkSumMD5;
  // Upper-casing the hex changes the compared text, so comparison is case-sensitive and this
  // checksum fails.
  std::transform(checksum.begin(), checksum.end(), checksum.begin(),
                 [](unsigned char c) { return static_cast<char>(toupper(c)); });
  CapturedOutput out;
  EXPECT_FALSE(verifyCheckSumMD5(0));
  // The message ends with the running failure count: 1 here, then 2 on the next failure in
  // FailuresAreCountedAndReported.
  EXPECT_EQ(out.text(), "Received CheckSumMD5 from Console failed in packet 0 / 1\n");
}

TEST_F(ChecksumTest, FailuresAreCountedAndReported) {
  stageSignedPacket(false);
  OvaRPi.consoles[0].checkSumMD5 = "00000000000000000000000000000000";
  CapturedOutput out;
  EXPECT_FALSE(verifyCheckSumMD5(0));
  EXPECT_FALSE(verifyCheckSumMD5(0));
  EXPECT_EQ(out.text(),
            "Received CheckSumMD5 from Console failed in packet 0 / 1\n"
            "Received CheckSumMD5 from Console failed in packet 0 / 2\n");
  // Each failure adds one to checkSumErrorCount.
  EXPECT_EQ(OvaRPi.consoles[0].checkSumErrorCount, 2u);
}

TEST_F(ChecksumTest, ConsoleSigningWithTheOtherPttStateFails) {
  stageSignedPacket(false);
  // The console signed with PTT 0, so a station in TX forms a text ending in 1 and the checksum no
  // longer matches; back in RX it matches again with nothing else changed.
  OvaRPi.isTx = true;
  CapturedOutput out;
  EXPECT_FALSE(verifyCheckSumMD5(0));
  OvaRPi.isTx = false;
  EXPECT_TRUE(verifyCheckSumMD5(0));
}

TEST_F(ChecksumTest, FirstAnswerAssignsThenUnchangedConfirms) {
  idleAnswer(1);
  OvaRPi.bcdValue = 15;
  OvaRPi.consoleNumber = 1;
  // The first answer to a slot is an assign carrying the idle digest; calling again over the same
  // text gives a confirm, because slot 1 is the console being answered (consoleNumber 1).
  OvaRPi.CalculateSentCheckSumMD5(1);
  EXPECT_EQ(OvaRPi.consoles[1].sendPacketType, "assign");
  EXPECT_EQ(OvaRPi.consoles[1].sentCheckSumMD5, kIdleAnswerDigest);
  OvaRPi.CalculateSentCheckSumMD5(1);
  EXPECT_EQ(OvaRPi.consoles[1].sendPacketType, "confirm");
  EXPECT_EQ(OvaRPi.consoles[1].sentCheckSumMD5, kIdleAnswerDigest);
}

TEST_F(ChecksumTest, UnchangedConsoleOtherThanTheAnsweredOneIsNotified) {
  idleAnswer(2);
  OvaRPi.bcdValue = 15;
  OvaRPi.consoleNumber = 1;
  // Slot 2 is not the answered console, so its unchanged second answer is a notify rather than a
  // confirm.
  OvaRPi.CalculateSentCheckSumMD5(2);
  EXPECT_EQ(OvaRPi.consoles[2].sendPacketType, "assign");
  OvaRPi.CalculateSentCheckSumMD5(2);
  EXPECT_EQ(OvaRPi.consoles[2].sendPacketType, "notify");
}

TEST_F(ChecksumTest, PttChangeAloneMakesTheNextAnswerAnAssign) {
  idleAnswer(1);
  OvaRPi.bcdValue = 15;
  OvaRPi.consoleNumber = 1;
  OvaRPi.CalculateSentCheckSumMD5(1);
  OvaRPi.CalculateSentCheckSumMD5(1);
  ASSERT_EQ(OvaRPi.consoles[1].sendPacketType, "confirm");

  // Only PTT changes, yet the sent text now ends in 1, so the digest differs and the answer
  // becomes an assign again.
  OvaRPi.isTx = true;
  OvaRPi.CalculateSentCheckSumMD5(1);
  EXPECT_EQ(OvaRPi.consoles[1].sendPacketType, "assign");
  EXPECT_EQ(OvaRPi.consoles[1].sentCheckSumMD5, kIdleAnswerTxDigest);
}

}  // namespace
