/*
 * Forwards each board operation straight to the bcm2835 library. The asserts check that the seam's
 * constants equal the library's, so modes, pulls and levels pass through unconverted.
 */
#include "gpio/bcm2835_board.h"

#include <bcm2835.h>

static_assert(BCM2835_GPIO_FSEL_INPT == kFselInput, "bcm2835 input function");
static_assert(BCM2835_GPIO_FSEL_OUTP == kFselOutput, "bcm2835 output function");
static_assert(BCM2835_GPIO_PUD_UP == kPudUp, "bcm2835 pull-up");
static_assert(LOW == kLow && HIGH == kHigh, "bcm2835 levels");

int Bcm2835Board::init() { return bcm2835_init(); }

void Bcm2835Board::fsel(uint8_t pin, uint8_t mode) { bcm2835_gpio_fsel(pin, mode); }

void Bcm2835Board::setPud(uint8_t pin, uint8_t pud) { bcm2835_gpio_set_pud(pin, pud); }

void Bcm2835Board::write(uint8_t pin, uint8_t level) { bcm2835_gpio_write(pin, level); }

uint8_t Bcm2835Board::lev(uint8_t pin) { return bcm2835_gpio_lev(pin); }

void Bcm2835Board::writeMany(const uint8_t* pins, const uint8_t* levels, size_t count) {
  uint32_t mask = 0;
  uint32_t value = 0;
  for (size_t i = 0; i < count; ++i) {
    if (pins[i] >= 32) {
      bcm2835_gpio_write(pins[i], levels[i]);  // beyond the first bank: pin by pin
      continue;
    }
    // For example, pin 5 LOW and pin 6 HIGH give mask 0x60 and value 0x40, both set in one masked
    // write.
    mask |= 1u << pins[i];
    if (levels[i] != LOW) value |= 1u << pins[i];
  }
  // When every pin is 32 or above, no masked write is made.
  if (mask != 0) bcm2835_gpio_write_mask(value, mask);
}
