#include "app/chosen_board.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <memory>
#include <string>

#include "app/station_loop.h"
#include "app/stop_signals.h"
#include "gpio/pin_map.h"
#include "station/station.h"
#include "support/test_support.h"

namespace {

const std::string kRefusal =
    "GpioBoard bcm2835 refused: the bcm2835 library does not know this SoC "
    "(raspberrypi,5-model-b, brcm,bcm2712); GpioBoard kernel reaches its pins";

// A recording board that names itself like the kernel board, sets many
// pins in one call and has a descriptor for its input edges.
class NamedBoard : public FakeBoard {
 public:
  std::string description() const override { return "kernel (gpiochip0, pinctrl-bcm2835)"; }
  // Many pins in one call, as the kernel board sets them.
  void writeMany(const uint8_t* pins, const uint8_t* levels, size_t count) override {
    std::string call = "writeMany";
    for (size_t i = 0; i < count; ++i) {
      call += " " + std::to_string(pins[i]) + ":" + std::to_string(levels[i]);
    }
    calls.push_back(call);
  }
  int eventDescriptor() const override { return 7; }
};

class ChosenBoardTest : public StationTest {};

TEST_F(ChosenBoardTest, NamesTheBoardOnceItsPinsAreUp) {
  auto named = std::make_unique<NamedBoard>();
  NamedBoard& inner = *named;
  ChosenBoard chosen(std::move(named), "");
  {
    CapturedOutput out;
    EXPECT_EQ(chosen.init(), 1);
    EXPECT_EQ(out.text(), "GPIO board: kernel (gpiochip0, pinctrl-bcm2835)\n");
  }
  // Every pin operation reaches the chosen board.
  chosen.fsel(26, kFselInput);
  chosen.setPud(26, kPudUp);
  chosen.write(18, kLow);
  const uint8_t pins[2] = {18, 23};
  const uint8_t levels[2] = {kHigh, kLow};
  chosen.writeMany(pins, levels, 2);
  inner.setPtt(true);
  EXPECT_EQ(chosen.lev(26), kLow);
  EXPECT_EQ(inner.calls, (std::vector<std::string>{"fsel 26 0", "pud 26 2", "write 18 0",
                                                   "writeMany 18:1 23:0"}));
  EXPECT_EQ(chosen.description(), "kernel (gpiochip0, pinctrl-bcm2835)");
  EXPECT_EQ(chosen.eventDescriptor(), 7);

  // A start that fails names nothing.
  inner.initResult = 0;
  CapturedOutput out;
  EXPECT_EQ(chosen.init(), 0);
  EXPECT_EQ(out.text(), "");
}

TEST_F(ChosenBoardTest, RefusedChoiceFailsTheStartWithItsReason) {
  ChosenBoard refused(nullptr, kRefusal);
  CapturedOutput out;
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(refused.init(), 0);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), kRefusal + "\n");
  EXPECT_EQ(out.text(), "");
  EXPECT_EQ(refused.eventDescriptor(), -1);
  refused.write(18, kLow);
  EXPECT_EQ(refused.lev(26), kHigh);
  EXPECT_EQ(refused.description(), "");
}

// In the start-up: the board's line after the splash screen and before the
// configuration is read; a refusal halts as a GPIO library that cannot be
// loaded does, before the configuration.
TEST_F(ChosenBoardTest, StartUpNamesTheBoardOrHaltsOnARefusal) {
  {
    ChosenBoard chosen(std::make_unique<NamedBoard>(), "");
    setBoard(&chosen);
    CapturedOutput out;
    EXPECT_EQ(startUp(), 1);  // no configuration file beside the tests
    const std::string printed = out.text();
    EXPECT_NE(printed.find("  Program start\n\nGPIO board: kernel (gpiochip0, pinctrl-bcm2835)\n"
                           "CONFIG FILE MISSING: "),
              std::string::npos)
        << printed;
  }
  resetStation();
  ChosenBoard refused(nullptr, kRefusal);
  setBoard(&refused);
  CapturedOutput out;
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(startUp(), 1);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), kRefusal + "\n");
  const std::string printed = out.text();
  EXPECT_NE(printed.find("  Program start\n\nC++ BCM2835 libray not loaded. Program Halted\n"),
            std::string::npos)
      << printed;
  EXPECT_EQ(printed.find("GPIO board"), std::string::npos) << printed;
  EXPECT_EQ(printed.find("CONFIG"), std::string::npos) << printed;
  setBoard(&fakeBoard);
}

// A board that reports its writes and its release on standard error, where
// a death test reads them.
class ReleasingBoard : public FakeBoard {
 public:
  ~ReleasingBoard() override { fprintf(stderr, "released\n"); }
  void write(uint8_t pin, uint8_t level) override {
    FakeBoard::write(pin, level);
    fprintf(stderr, "write %d %d\n", pin, level);
  }
};

// An exit after the start-up switches every relay off first, and only then
// lets the installed board go (the kernel's lines would otherwise be given
// back while a relay is still on).
TEST_F(ChosenBoardTest, ExitReleasesTheBoardAfterEveryRelayIsOff) {
  std::string expected = "exiting\n";
  for (int n = 1; n <= 16; ++n) expected += "write " + std::to_string(kOutputBcmPins[n]) + " 1\n";
  expected += "released\n$";
  EXPECT_EXIT(
      {
        installChosenBoard(std::make_unique<ReleasingBoard>(), "");
        board().init();
        {
          CapturedOutput quiet;
          OvaRPi.SetClassGPIOOutputAttributes();
        }
        for (int n = 1; n <= 16; ++n) board().write(static_cast<uint8_t>(kOutputBcmPins[n]), kLow);
        releaseRelaysAtExit();
        fprintf(stderr, "exiting\n");
        exit(1);
      },
      ::testing::ExitedWithCode(1), expected);
}

}  // namespace
