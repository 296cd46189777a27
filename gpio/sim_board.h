// A simulated board kept in a small text file, so that another process can
// drive the inputs and watch the relays while the daemon runs: 54 characters
// '0' or '1' for BCM pins 0..53, then a line feed.
#ifndef ZUDIZERIZ_GPIO_SIM_BOARD_H
#define ZUDIZERIZ_GPIO_SIM_BOARD_H

#include <string>

#include "gpio/board.h"

class SimBoard : public Board {
 public:
  static constexpr int kPins = 54;

  explicit SimBoard(std::string path);
  ~SimBoard() override;
  SimBoard(const SimBoard&) = delete;
  SimBoard& operator=(const SimBoard&) = delete;

  // Opens the file, creating it with all pins '1' (inputs pulled up, relays
  // off) when it is missing. 0 when it cannot be created or is not a pin file.
  int init() override;
  void fsel(uint8_t pin, uint8_t mode) override;
  void setPud(uint8_t pin, uint8_t pud) override;
  // Writes one character in place; other processes see it at once.
  void write(uint8_t pin, uint8_t level) override;
  // Reads one character from the file at every call.
  uint8_t lev(uint8_t pin) override;

  std::string path;

 private:
  int fd_ = -1;
};

#endif
