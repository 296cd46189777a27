/*
 * Tests how BuildBitsAndBytesStrings shares the sixteen outputs among consoles. Each decode writes
 * a console's requested byte and bit strings into its slot. It then rebuilds two sets of strings:
 * the assigned ones keep only the outputs that console holds, and the network ones show outputs
 * held by other consoles as "x" when off or "X" when on. An output goes to the first console that
 * asks for it and stays with that console until its own request drops it. Other consoles see a
 * change only at their own next decode, and networkBitsChanged reports whether that view differs
 * from the previous one.
 */
#include <gtest/gtest.h>

#include <string>

#include "station/station.h"
#include "support/test_support.h"

namespace {

constexpr const char* kNoBytes = "****************";
constexpr const char* kNoBits = "0000000000000000";

class BandDecodingTest : public StationTest {
 protected:
  void SetUp() override {
    StationTest::SetUp();
    OvaRPi.SetClassGPIOOutputAttributes();
    OvaRPi.SetClassOvaConAttributes(0);
  }

  // Console k's latest request, then its decode.
  static void decode(unsigned k, const std::string& bytes, const std::string& bits) {
    OvaRPi.consoles[k].requestedBytes = bytes;
    OvaRPi.consoles[k].requestedBits = bits;
    OvaRPi.BuildBitsAndBytesStrings(k);
  }

  static void expectStrings(unsigned k, const char* assignedBytes, const char* assignedBits,
                            const char* networkBytes, const char* networkBits) {
    const OvaConsoles& slot = OvaRPi.consoles[k];
    EXPECT_EQ(slot.assignedBytes, assignedBytes) << "console " << k;
    EXPECT_EQ(slot.assignedBits, assignedBits) << "console " << k;
    EXPECT_EQ(slot.networkBytes, networkBytes) << "console " << k;
    EXPECT_EQ(slot.networkBits, networkBits) << "console " << k;
  }
};

// Two consoles, all outputs free at the start; console 1 decodes first.
class RelaySharingTest : public BandDecodingTest {
 protected:
  void SetUp() override {
    BandDecodingTest::SetUp();
    // Console 1 takes outputs 1 to 3, with only output 3 on. Console 2 then asks for outputs 3 and
    // 4, but 3 is already held, so it gets only 4 ("***B", bits "0001"). It sees outputs 1 and 2
    // as "x" and output 3 as "X".
    decode(1, "TRA*************", "0010000000000000");
    decode(2, "**AB************", "0011000000000000");
  }
};

TEST_F(RelaySharingTest, FirstComeFirstServed) {
  expectStrings(1, "TRA*************", "0010000000000000", kNoBytes, kNoBits);
  expectStrings(2, "***B************", "0001000000000000", "xxX*************",
                "0010000000000000");

  const struct {
    int n;
    int owner;
    const char* code;
    bool on;
  } outputs[] = {{1, 1, "T", false}, {2, 1, "R", false}, {3, 1, "A", true}, {4, 2, "B", true}};
  for (const auto& o : outputs) {
    const GPIOOutput& output = OvaRPi.outputs[o.n];
    EXPECT_TRUE(output.isAssigned) << o.n;
    EXPECT_EQ(output.ownerConsole, o.owner) << o.n;
    EXPECT_EQ(output.requestedByte, o.code) << o.n;
    EXPECT_EQ(output.isOn, o.on) << o.n;
  }
  for (int n = 5; n <= 16; ++n) EXPECT_FALSE(OvaRPi.outputs[n].isAssigned) << n;
}

TEST_F(RelaySharingTest, OthersAreSeenAtTheConsolesOwnNextDecode) {
  // Redecoding the same request now shows console 2's output 4, which is on, as "X". A second
  // identical decode finds the same view and clears the flag.
  decode(1, "TRA*************", "0010000000000000");
  expectStrings(1, "TRA*************", "0010000000000000", "***X************",
                "0001000000000000");
  EXPECT_TRUE(OvaRPi.networkBitsChanged);
  decode(1, "TRA*************", "0010000000000000");
  EXPECT_FALSE(OvaRPi.networkBitsChanged);
}

TEST_F(RelaySharingTest, ReleasedOutputGoesToTheWaitingConsole) {
  // Dropping output 3 from console 1's request frees it fully, clearing its owner, code and bit.
  // Console 2 does not get it until console 2 decodes again.
  decode(1, "TR**************", "0000000000000000");
  const GPIOOutput& output = OvaRPi.outputs[3];
  EXPECT_FALSE(output.isAssigned);
  EXPECT_EQ(output.ownerConsole, 0);
  EXPECT_EQ(output.requestedByte, "*");
  EXPECT_EQ(output.requestedBit, "0");
  EXPECT_FALSE(output.isOn);
  expectStrings(1, "TR**************", kNoBits, "***X************", "0001000000000000");

  decode(2, "**AB************", "0011000000000000");
  expectStrings(2, "**AB************", "0011000000000000", "xx**************",
                "0000000000000000");
  EXPECT_EQ(OvaRPi.outputs[3].ownerConsole, 2);
  EXPECT_TRUE(OvaRPi.outputs[3].isOn);
}

TEST_F(RelaySharingTest, RenewalChangesCodeAndBitButNotTheOwner) {
  // Changing output 3's code from A to B and its bit to 0 renews the hold: console 1 stays the
  // owner, and the assigned byte and bit follow the new request.
  decode(1, "TRB*************", "0000000000000000");
  const GPIOOutput& output = OvaRPi.outputs[3];
  EXPECT_EQ(output.ownerConsole, 1);
  EXPECT_EQ(output.requestedByte, "B");
  EXPECT_EQ(output.requestedBit, "0");
  EXPECT_EQ(output.assignedByte, "B");
  EXPECT_EQ(output.assignedBit, "0");
  EXPECT_FALSE(output.isOn);
  expectStrings(1, "TRB*************", kNoBits, "***X************", "0001000000000000");

  // Console 2 sees the change at its next decode.
  decode(2, "**AB************", "0011000000000000");
  // Output 3 is now off, so console 2 sees it as a lowercase "x" and its network bits are all
  // zero.
  expectStrings(2, "***B************", "0001000000000000", "xxx*************", kNoBits);
}

TEST_F(RelaySharingTest, AllStarsHoldsNothingAndFreesEverything) {
  // Bits set where no byte is requested count for nothing, so the assigned bits stay all zero.
  decode(1, kNoBytes, "1111111111111111");
  expectStrings(1, kNoBytes, kNoBits, "***X************", "0001000000000000");
  for (int n = 1; n <= 3; ++n) {
    EXPECT_FALSE(OvaRPi.outputs[n].isAssigned) << n;
    EXPECT_EQ(OvaRPi.outputs[n].ownerConsole, 0) << n;
  }
  EXPECT_EQ(OvaRPi.outputs[4].ownerConsole, 2);
}

TEST_F(BandDecodingTest, NetworkBitsChangedOnlyWhenTheOthersLookDifferent) {
  decode(1, "A***************", "1000000000000000");
  decode(1, "A***************", "1000000000000000");
  EXPECT_FALSE(OvaRPi.networkBitsChanged);
  // Console 1's own strings change: not a network change.
  decode(1, "AA**************", "1100000000000000");
  EXPECT_FALSE(OvaRPi.networkBitsChanged);

  // Console 2 takes output 5 with its bit 0. Console 1 sees this only at its own next decode,
  // which then reports the change.
  decode(2, "****B***********", "0000000000000000");
  decode(1, "AA**************", "1100000000000000");
  EXPECT_TRUE(OvaRPi.networkBitsChanged);  // output 5 appears as "x"
  decode(2, "****B***********", "0000100000000000");
  decode(1, "AA**************", "1100000000000000");
  EXPECT_TRUE(OvaRPi.networkBitsChanged);  // output 5 turns "X"
  EXPECT_EQ(OvaRPi.consoles[1].networkBytes, "****X***********");
  decode(1, "AA**************", "1100000000000000");
  EXPECT_FALSE(OvaRPi.networkBitsChanged);
}

TEST_F(BandDecodingTest, OnlyBitOneSwitchesAnOutputOn) {
  // The four-character bit string, with its space and "x", is copied as given and padded with "0"
  // to sixteen. Only output 1, whose bit is "1", switches on.
  decode(1, "AAAA************", "1 0x");
  expectStrings(1, "AAAA************", "1 0x000000000000", kNoBytes, kNoBits);
  EXPECT_TRUE(OvaRPi.outputs[1].isOn);
  for (int n = 2; n <= 4; ++n) EXPECT_FALSE(OvaRPi.outputs[n].isOn) << n;
}

// A request shorter than sixteen characters is never read past its end: a
// position it does not reach counts as not requested, a missing bit as "0".
// Characters beyond the sixteenth are ignored.
TEST_F(BandDecodingTest, ShortAndLongRequests) {
  struct Case {
    const char* bytes;
    const char* bits;
    const char* assignedBytes;
    const char* assignedBits;
  };
  // Bits are kept only where a byte is requested. For example, "AA" with sixteen "1" bits gives
  // assigned bits "11" followed by fourteen "0".
  const Case cases[] = {
      {"TRA", "001", "TRA*************", "0010000000000000"},
      {"", "", kNoBytes, kNoBits},
      {"AAAAAAAAAAAAAAAA", "1", "AAAAAAAAAAAAAAAA", "1000000000000000"},
      {"AA", "1111111111111111", "AA**************", "1100000000000000"},
      {"AAAAAAAAAAAAAAAAZZ", "11111111111111110", "AAAAAAAAAAAAAAAA", "1111111111111111"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string("'") + c.bytes + "' '" + c.bits + "'");
    decode(1, c.bytes, c.bits);
    expectStrings(1, c.assignedBytes, c.assignedBits, kNoBytes, kNoBits);
    for (int n = 1; n <= 16; ++n) {
      // An output is expected to be held exactly where the expected assigned bytes have no star,
      // and to be on only where it is held and its bit is "1".
      const bool held = c.assignedBytes[n - 1] != '*';
      EXPECT_EQ(OvaRPi.outputs[n].isAssigned, held) << n;
      EXPECT_EQ(OvaRPi.outputs[n].isOn, held && c.assignedBits[n - 1] == '1') << n;
    }
  }
}

TEST_F(BandDecodingTest, ShortRequestReleasesWhatItNoLongerReaches) {
  decode(1, "AAAAAAAAAAAAAAAA", "1111111111111111");
  decode(1, "AA", "11");
  expectStrings(1, "AA**************", "1100000000000000", kNoBytes, kNoBits);
  for (int n = 3; n <= 16; ++n) {
    EXPECT_FALSE(OvaRPi.outputs[n].isAssigned) << n;
    EXPECT_FALSE(OvaRPi.outputs[n].isOn) << n;
  }
  decode(2, "****A***********", "0000100000000000");
  EXPECT_EQ(OvaRPi.outputs[5].ownerConsole, 2);
}

}  // namespace
