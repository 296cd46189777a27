// The GPIO pins through the kernel's GPIO character device (libgpiod): the
// Pi 5 and its RP1 I/O chip, every earlier Pi, and any Linux board whose
// header has a kernel driver. Lines are the BCM numbers, as offsets on the
// chip of the 40-pin header.
#ifndef ZUDIZERIZ_GPIO_KERNEL_BOARD_H
#define ZUDIZERIZ_GPIO_KERNEL_BOARD_H

#include <array>
#include <memory>
#include <string>

#include "gpio/board.h"

struct gpiod_chip;
struct gpiod_line;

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

  // Opens the chip and requests every pin of the pin map, each for the whole
  // run: the inputs with the pull-up and their edge events (both edges),
  // the outputs (BCM 0 too) driven HIGH from the moment they are requested,
  // so that no relay pulses. 0, with a
  // line on standard error naming the chip, the line and the cause, when
  // the chip or a line cannot be had; nothing is kept then.
  int init() override;
  // The pins are set up by init; a pin asked for in another function is
  // requested again in that one.
  void fsel(uint8_t pin, uint8_t mode) override;
  void setPud(uint8_t pin, uint8_t pud) override;
  void write(uint8_t pin, uint8_t level) override;
  // HIGH, the level of an idle input, for a pin not held or not readable.
  // Reading an input first drops the edge events that have come: the level
  // read is newer than each of them.
  uint8_t lev(uint8_t pin) override;
  // Readable while edge events of the inputs wait to be dropped; -1 before
  // init.
  int eventDescriptor() const override { return events_; }
  // "kernel (gpiochip0, pinctrl-bcm2835)" once the chip is open, else "kernel".
  std::string description() const override;

  std::string chipSetting;
  // InputDebounceMs: the kernel's debounce period of the inputs, 0 for none.
  int debounceMs = 0;

 private:
  struct CloseChip {
    void operator()(gpiod_chip* chip) const;
  };
  struct ReleaseLine {
    void operator()(gpiod_line* line) const;
  };
  struct Pin {
    std::unique_ptr<gpiod_line, ReleaseLine> line;
    uint8_t mode = 0;
    uint8_t pud = 0;
  };

  bool openChip();
  bool request(uint8_t pin, uint8_t mode);
  // The chip and the line, for the messages: "gpiochip0 (pinctrl-bcm2835), line 18".
  std::string lineName(uint8_t pin) const;
  void release();
  // Reads and drops the edge events that have come, a bounded number of
  // them: more leave the descriptor readable for the next pass.
  void dropEdges();

  std::unique_ptr<gpiod_chip, CloseChip> chip_;
  // Declared after the chip: the lines are released before it is closed.
  std::array<Pin, kPins> pins_;
  // An epoll descriptor over the inputs' event descriptors (one per line).
  int events_ = -1;
};

#endif
