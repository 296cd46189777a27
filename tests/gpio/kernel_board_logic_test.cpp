// The kernel board's own logic over a stand-in libgpiod
// (fake_gpiod_lines.h): which lines it requests, and how; how it writes
// and reads them; what it says when a chip or a line cannot be had. The
// same logic runs over libgpiod 1.x and 2.x, whose calls
// tests/gpio/kernel_board_test.cpp meets on this machine.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "fake_gpiod_lines.h"
#include "gpio/kernel_board.h"
#include "gpio/pin_map.h"
#include "station/station.h"
#include "support/test_support.h"

namespace {

using Calls = std::vector<std::string>;

const std::string kInputsRequest = "request inputs pull-up edges 26 5 6 13 19";
const std::string kRelaysRequest =
    "request outputs 18=1 23=1 24=1 25=1 8=1 7=1 12=1 16=1 20=1 21=1 2=1 3=1 4=1 17=1 27=1 22=1";

class KernelBoardLogicTest : public StationTest {
 protected:
  void SetUp() override {
    StationTest::SetUp();
    fake_gpiod::reset();
  }
  void TearDown() override {
    setBoard(&fakeBoard);
    fake_gpiod::reset();
    StationTest::TearDown();
  }
};

TEST_F(KernelBoardLogicTest, StartHoldsTheInputsAndTheRelaysInTwoRequests) {
  auto board = std::make_unique<KernelBoard>("/dev/gpiochip0");
  CapturedOutput out;
  ASSERT_EQ(board->init(), 1);
  // The inputs with the pull-up; the relays HIGH (off) in the request
  // itself; BCM 0, the placeholder, never.
  EXPECT_EQ(fake_gpiod::calls, (Calls{kInputsRequest, kRelaysRequest}));
  EXPECT_EQ(board->description(), "kernel (gpiochip0, pinctrl-bcm2835)");

  // The pin map's set-up asks for what init already holds: no new request.
  fake_gpiod::calls.clear();
  setBoard(board.get());
  OvaRPi.SetClassGPIOInputAttributes();
  OvaRPi.SetClassGPIOOutputAttributes();
  setBoard(&fakeBoard);
  for (const std::string& call : fake_gpiod::calls) EXPECT_EQ(call.rfind("set ", 0), 0u) << call;
  EXPECT_EQ(out.text(), "");

  // Released at the end: the lines, after the relays are off.
  fake_gpiod::calls.clear();
  switchRelaysOff(*board);
  board.reset();
  EXPECT_EQ(fake_gpiod::calls,
            (Calls{"set 18=1 23=1 24=1 25=1 8=1 7=1 12=1 16=1 20=1 21=1 2=1 3=1 4=1 17=1 27=1 22=1",
                   "release 26 5 6 13 19",
                   "release 18 23 24 25 8 7 12 16 20 21 2 3 4 17 27 22"}));
}

TEST_F(KernelBoardLogicTest, RelayWritesGoTogetherAndOtherOutputsAlone) {
  KernelBoard board("gpiochip0");
  ASSERT_EQ(board.init(), 1);
  // An output outside the pin map (BCM 9) is requested on its own, HIGH.
  board.fsel(9, kFselOutput);
  fake_gpiod::calls.clear();

  const uint8_t pins[] = {18, 9, 23, 40, 26};
  const uint8_t levels[] = {kLow, kLow, kHigh, kLow, kLow};
  board.writeMany(pins, levels, 5);
  // BCM 40 is held by nothing and 26 is an input: neither is written.
  EXPECT_EQ(fake_gpiod::calls, (Calls{"set 9=0", "set 18=0 23=1"}));

  fake_gpiod::calls.clear();
  board.write(24, kLow);
  board.write(9, kHigh);
  EXPECT_EQ(fake_gpiod::calls, (Calls{"set 24=0", "set 9=1"}));

  // A pass of the station: its sixteen relay levels in one call.
  setBoard(&board);
  OvaRPi.SetClassGPIOOutputAttributes();
  fake_gpiod::calls.clear();
  OvaRPi.outputs[1].requestedByte = "T";
  OvaRPi.outputs[3].isOn = true;
  OvaRPi.outputs[3].requestedByte = "3";
  OvaRPi.isTx = true;
  OvaRPi.ActivateRelayOutputs();
  setBoard(&fakeBoard);
  EXPECT_EQ(fake_gpiod::calls,
            (Calls{"set 18=0 23=1 24=0 25=1 8=1 7=1 12=1 16=1 20=1 21=1 2=1 3=1 4=1 17=1 27=1 22=1"}));
}

// A guard output (a PTT out keyed by HIGH, a TX inhibit active LOW) is
// written before it becomes an output: the request starts it at that level.
TEST_F(KernelBoardLogicTest, AnOutputStartsAtTheLevelWrittenBeforeItsRequest) {
  KernelBoard board("gpiochip0");
  ASSERT_EQ(board.init(), 1);
  fake_gpiod::calls.clear();
  board.write(10, kLow);
  board.fsel(10, kFselOutput);
  board.write(11, kHigh);
  board.fsel(11, kFselOutput);
  board.fsel(9, kFselOutput);  // never written: HIGH
  EXPECT_EQ(fake_gpiod::calls, (Calls{"request outputs 10=0", "request outputs 11=1",
                                      "request outputs 9=1"}));
}

TEST_F(KernelBoardLogicTest, InputsAreReadFromTheirRequest) {
  KernelBoard board("gpiochip0");
  ASSERT_EQ(board.init(), 1);
  fake_gpiod::levels[26] = 0;
  fake_gpiod::levels[5] = 1;
  fake_gpiod::calls.clear();
  EXPECT_EQ(board.lev(26), kLow);
  EXPECT_EQ(board.lev(5), kHigh);
  // Not held, or out of range: HIGH, as an idle input, and no call.
  EXPECT_EQ(board.lev(11), kHigh);
  EXPECT_EQ(board.lev(200), kHigh);
  // Each read drops the edge events that have come first: the level read
  // is newer than they are.
  EXPECT_EQ(fake_gpiod::calls,
            (Calls{"drop 26 5 6 13 19", "get 26", "drop 26 5 6 13 19", "get 5"}));
}

// The inputs' edge events wake the loop: their request's descriptor is the
// board's, also once they are held again after a change.
TEST_F(KernelBoardLogicTest, TheInputsEdgeEventsWakeTheLoop) {
  KernelBoard board("gpiochip0");
  EXPECT_EQ(board.eventDescriptor(), -1);
  ASSERT_EQ(board.init(), 1);
  EXPECT_EQ(board.eventDescriptor(), 126);
  board.setPud(26, 1);  // PTT leaves the request: the others are held again
  EXPECT_EQ(board.eventDescriptor(), 105);
}

// InputDebounceMs goes into the inputs' request where the library can ask
// the kernel for it; elsewhere the start says that it cannot.
TEST_F(KernelBoardLogicTest, TheDebounceGoesIntoTheRequestOrIsSaidToBeMissing) {
  for (const bool canDebounce : {true, false}) {
    SCOPED_TRACE(canDebounce);
    fake_gpiod::reset();
    fake_gpiod::debounce = canDebounce;
    KernelBoard board("gpiochip0");
    board.debounceMs = 20;
    CapturedOutput out;
    ASSERT_EQ(board.init(), 1);
    EXPECT_EQ(fake_gpiod::calls.front(),
              canDebounce ? "request inputs pull-up edges debounce=20 26 5 6 13 19"
                          : kInputsRequest);
    EXPECT_EQ(out.text(), canDebounce ? ""
                                      : "\x1b[1;33mInputDebounceMs 20: libgpiod fake cannot have "
                                        "the kernel debounce the inputs; they are not "
                                        "debounced\x1b[0;m\n");
  }
}

// A chip whose lines have no interrupt gives no edge events: its inputs are
// held without them, read at every pass, with a yellow line.
TEST_F(KernelBoardLogicTest, AChipWithoutEdgeEventsHasItsInputsReadEachPass) {
  fake_gpiod::chips[0].edges = false;
  KernelBoard board("gpiochip0");
  CapturedOutput out;
  ASSERT_EQ(board.init(), 1);
  EXPECT_EQ(fake_gpiod::calls,
            (Calls{"refused inputs pull-up edges 26 5 6 13 19",
                   "request inputs pull-up 26 5 6 13 19", kRelaysRequest}));
  EXPECT_EQ(out.text(),
            "\x1b[1;33mGPIO chip gpiochip0 (pinctrl-bcm2835), line 26: no edge events (No such "
            "device or address): the inputs are read at every pass\x1b[0;m\n");
  EXPECT_EQ(board.eventDescriptor(), -1);
  fake_gpiod::calls.clear();
  EXPECT_EQ(board.lev(26), kHigh);
  EXPECT_EQ(fake_gpiod::calls, Calls{"get 26"});
}

TEST_F(KernelBoardLogicTest, APinAskedForAnotherFunctionLeavesItsRequest) {
  KernelBoard board("gpiochip0");
  ASSERT_EQ(board.init(), 1);
  board.write(23, kLow);
  fake_gpiod::calls.clear();

  // The other inputs are held again together, the changed one alone.
  board.setPud(13, 1);
  // A relay line made an input: the other relays keep their levels.
  board.fsel(18, kFselInput);
  EXPECT_EQ(fake_gpiod::calls,
            (Calls{"release 26 5 6 13 19", "request inputs pull-up edges 5 6 19 26",
                   "request inputs pull-down edges 13",
                   "release 18 23 24 25 8 7 12 16 20 21 2 3 4 17 27 22",
                   "request outputs 2=1 3=1 4=1 7=1 8=1 12=1 16=1 17=1 20=1 21=1 22=1 23=0 24=1 "
                   "25=1 27=1",
                   "request inputs pull-up edges 18"}));
  // The relays are still written in one call.
  fake_gpiod::calls.clear();
  const uint8_t pins[] = {23, 24};
  const uint8_t levels[] = {kHigh, kLow};
  board.writeMany(pins, levels, 2);
  EXPECT_EQ(fake_gpiod::calls, (Calls{"set 23=1 24=0"}));
}

TEST_F(KernelBoardLogicTest, ALineThatCannotBeHadIsNamedAndNothingIsKept) {
  fake_gpiod::chips[0].busy = {4};
  KernelBoard board("gpiochip0");
  CapturedOutput out;
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(board.init(), 0);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "GPIO chip gpiochip0 (pinctrl-bcm2835), line 4: Device or resource busy\n");
  EXPECT_EQ(out.text(), "");
  EXPECT_EQ(fake_gpiod::calls.back(), "release 26 5 6 13 19");
  EXPECT_EQ(board.description(), "kernel");
  fake_gpiod::calls.clear();
  board.write(18, kLow);
  EXPECT_EQ(board.lev(26), kHigh);
  EXPECT_EQ(fake_gpiod::calls, Calls{});
}

TEST_F(KernelBoardLogicTest, AChipOfNoPiIsNamedWithItsLabelAndLines) {
  fake_gpiod::chips.push_back(fake_gpiod::chipAt("/dev/gpiochip3", "gpio-sim.0-node0", 60));
  fake_gpiod::chips.push_back(fake_gpiod::chipAt("/dev/gpiochip4", "pinctrl-rp1"));
  const struct {
    std::string setting;
    std::string printed;
  } cases[] = {
      {"gpiochip3",
       "\x1b[1;33mGPIO chip gpiochip3 (GpioChip gpiochip3) is labelled gpio-sim.0-node0, with 60 "
       "lines: not the 40-pin header's chip of a Raspberry Pi\x1b[0;m\n"},
      {"/dev/gpiochip3",
       "\x1b[1;33mGPIO chip gpiochip3 (GpioChip /dev/gpiochip3) is labelled gpio-sim.0-node0, "
       "with 60 lines: not the 40-pin header's chip of a Raspberry Pi\x1b[0;m\n"},
      // A Pi's own chip, by name or path: nothing to say.
      {"gpiochip4", ""},
      {"/dev/gpiochip0", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.setting);
    KernelBoard board(c.setting);
    CapturedOutput out;
    EXPECT_EQ(board.init(), 1);
    EXPECT_EQ(out.text(), c.printed);
  }
}

TEST_F(KernelBoardLogicTest, AChipThatCannotBeOpenedIsNamedWithTheCause) {
  fake_gpiod::chips[0].openError = EACCES;
  const struct {
    std::string setting;
    std::string message;
  } cases[] = {
      {"gpiochip0", "GPIO chip gpiochip0: Permission denied\n"},
      {"/dev/gpiochip0", "GPIO chip /dev/gpiochip0: Permission denied\n"},
      {"gpiochip7", "GPIO chip gpiochip7: No such file or directory\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.setting);
    KernelBoard board(c.setting);
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(board.init(), 0);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), c.message);
  }
}

}  // namespace
