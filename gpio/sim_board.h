// A simulated board kept in a small text file, so that another process can
// drive the inputs and watch the relays while the daemon runs: 54 characters
// '0' or '1' for BCM pins 0..53, then a line feed.
#ifndef ZUDIZERIZ_GPIO_SIM_BOARD_H
#define ZUDIZERIZ_GPIO_SIM_BOARD_H

#include <cstddef>
#include <memory>
#include <string>

#include "gpio/board.h"

class SimBoard : public Board {
 public:
  static constexpr int kPins = 54;
  static constexpr size_t kFileSize = kPins + 1;  // the pins and a line feed

  explicit SimBoard(std::string path);
  ~SimBoard() override;
  SimBoard(const SimBoard&) = delete;
  SimBoard& operator=(const SimBoard&) = delete;

  // Opens and maps the file, creating it with all pins '1' (inputs pulled
  // up, relays off) when it is missing. 0 when it cannot be created, is not
  // a pin file or cannot be mapped.
  int init() override;
  void fsel(uint8_t pin, uint8_t mode) override;
  void setPud(uint8_t pin, uint8_t pud) override;
  // Writes one character in the mapped file; other processes see it at once.
  void write(uint8_t pin, uint8_t level) override;
  // Reads one character of the mapped file: a change that another process
  // made (pwrite, dd conv=notrunc) is seen at the next read.
  uint8_t lev(uint8_t pin) override;
  std::string description() const override { return "simulated (gpio.sim)"; }

  std::string path;

 private:
  // Like the GPIO registers on the Pi, the pins are memory: the file is
  // mapped shared, so a pin access is a memory access, with no system call.
  struct Unmap {
    void operator()(char* pins) const;
  };
  struct Close {
    void operator()(int* fd) const;
  };
  // Maps the file again once it is whole after having been cut short.
  void reattach();

  std::unique_ptr<int, Close> file_;
  std::unique_ptr<char, Unmap> pins_;
};

#endif
