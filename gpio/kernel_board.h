// The GPIO pins through the kernel's GPIO character device (libgpiod 1.x or
// 2.x, see gpio/gpiod_lines.h): the Pi 5 and its RP1 I/O chip, every
// earlier Pi, and any Linux board whose header has a kernel driver. Lines
// are the BCM numbers, as offsets on the chip of the 40-pin header.
#ifndef ZUDIZERIZ_GPIO_KERNEL_BOARD_H
#define ZUDIZERIZ_GPIO_KERNEL_BOARD_H

#include <array>
#include <memory>
#include <string>
#include <vector>

#include "gpio/board.h"
#include "gpio/gpiod_lines.h"

class KernelBoard : public Board {
 public:
  static constexpr int kPins = 54;  // BCM 0..53

  // `chip` is the GpioChip setting: a path ("/dev/gpiochip4"), a name
  // ("gpiochip4") or a label; "" looks for the header's chip by its label.
  explicit KernelBoard(std::string chip);
  // Releases every line, then the chip.
  ~KernelBoard() override;
  KernelBoard(const KernelBoard&) = delete;
  KernelBoard& operator=(const KernelBoard&) = delete;

  // Opens the chip and requests the pins of the pin map for the whole run,
  // in two requests: the inputs with the pull-up and an event on each edge
  // (debounced by the kernel for debounceMs; a chip whose lines give no
  // events has its inputs read at every pass, with a yellow line), and the
  // relay outputs,
  // driven HIGH by the request itself so that no relay pulses. 0, with a
  // line on standard error naming the chip, the line and the cause, when
  // the chip or a line cannot be had; nothing is kept then. A chip named by
  // the setting whose label is no Pi's gets a yellow line with its label
  // and number of lines, so that a wrong chip is seen at once.
  int init() override;
  // The pins are set up by init; a pin asked for in another function (or
  // with another pull), or one outside the pin map, is requested on its own.
  void fsel(uint8_t pin, uint8_t mode) override;
  void setPud(uint8_t pin, uint8_t pud) override;
  void write(uint8_t pin, uint8_t level) override;
  // The relay outputs among `pins` in one call to the kernel; any other
  // output pin on its own. No allocation, no lock.
  void writeMany(const uint8_t* pins, const uint8_t* levels, size_t count) override;
  // HIGH, the level of an idle input, for a pin not held or not readable.
  // Reading an input first drops the edge events that have come: the level
  // read is newer than each of them.
  uint8_t lev(uint8_t pin) override;
  // Readable while edge events of the inputs wait to be dropped; -1 without.
  int eventDescriptor() const override;
  // "kernel (gpiochip0, pinctrl-bcm2835)" once the chip is open, else "kernel".
  std::string description() const override;

  std::string chipSetting;
  // InputDebounceMs: the kernel's debounce period of the inputs, 0 for none.
  int debounceMs = 0;

 private:
  struct CloseChip {
    void operator()(gpiod_lines::Chip* chip) const { gpiod_lines::closeChip(chip); }
  };
  struct ReleaseLines {
    void operator()(gpiod_lines::Lines* lines) const { gpiod_lines::release(lines); }
  };
  using Request = std::unique_ptr<gpiod_lines::Lines, ReleaseLines>;
  struct Pin {
    gpiod_lines::Lines* lines = nullptr;  // the request that holds it, or none
    uint8_t mode = 0;
    uint8_t pud = 0;
    uint8_t level = kHigh;  // an output's last level
  };

  bool openChip();
  // Requests `pins` together, as outputs at their kept levels or as inputs
  // with `pud`; on failure names the first line that cannot be had.
  gpiod_lines::Lines* requestTogether(const uint8_t* pins, size_t count, uint8_t mode,
                                      uint8_t pud);
  // Takes `pin` out of the request that holds it: the request's other
  // lines are requested again without it.
  void leaveRequest(uint8_t pin);
  void dropRequest(gpiod_lines::Lines* lines);
  // The chip and the line, for the messages: "gpiochip0 (pinctrl-bcm2835), line 18".
  std::string lineName(uint8_t pin) const;
  void release();

  std::unique_ptr<gpiod_lines::Chip, CloseChip> chip_;
  // Declared after the chip: the lines are released before it is closed.
  std::vector<Request> requests_;
  gpiod_lines::Lines* relays_ = nullptr;  // the relay outputs' request
  gpiod_lines::Lines* inputs_ = nullptr;  // the pin map's inputs' request
  std::array<Pin, kPins> pins_;
};

#endif
