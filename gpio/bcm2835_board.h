// The Raspberry Pi's GPIO through the bcm2835 library.
#ifndef ZUDIZERIZ_GPIO_BCM2835_BOARD_H
#define ZUDIZERIZ_GPIO_BCM2835_BOARD_H

#include "gpio/board.h"

class Bcm2835Board : public Board {
 public:
  int init() override;
  void fsel(uint8_t pin, uint8_t mode) override;
  void setPud(uint8_t pin, uint8_t pud) override;
  void write(uint8_t pin, uint8_t level) override;
  uint8_t lev(uint8_t pin) override;
  // One register write for the pins set and one for those cleared (BCM 0..31).
  void writeMany(const uint8_t* pins, const uint8_t* levels, size_t count) override;
  std::string description() const override { return "bcm2835"; }
};

#endif
