// The GPIO board seam: the five pin operations the station uses. On a
// Raspberry Pi they go to the bcm2835 library or to the kernel's GPIO
// character device (chosen at start); elsewhere to a simulated board.
#ifndef ZUDIZERIZ_GPIO_BOARD_H
#define ZUDIZERIZ_GPIO_BOARD_H

#include <cstddef>
#include <cstdint>
#include <string>

// Pin functions, pull and levels, with the bcm2835 library's values.
constexpr uint8_t kFselInput = 0;   // BCM2835_GPIO_FSEL_INPT
constexpr uint8_t kFselOutput = 1;  // BCM2835_GPIO_FSEL_OUTP
constexpr uint8_t kPudUp = 2;       // BCM2835_GPIO_PUD_UP
constexpr uint8_t kLow = 0;         // LOW: relay on, PTT keyed
constexpr uint8_t kHigh = 1;        // HIGH: relay off

class Board {
 public:
  virtual ~Board() = default;
  // 1 on success, 0 when the GPIO cannot be reached.
  virtual int init() = 0;
  virtual void fsel(uint8_t pin, uint8_t mode) = 0;
  virtual void setPud(uint8_t pin, uint8_t pud) = 0;
  virtual void write(uint8_t pin, uint8_t level) = 0;
  virtual uint8_t lev(uint8_t pin) = 0;
  // Sets `count` pins to their levels, pins[i] to levels[i]: in one call on
  // a board that can set many lines at once, else pin by pin in order. Safe
  // to call from a signal handler on every board (no allocation, no lock).
  virtual void writeMany(const uint8_t* pins, const uint8_t* levels, size_t count) {
    for (size_t i = 0; i < count; ++i) write(pins[i], levels[i]);
  }
  // A descriptor that becomes readable when an input changes (a kernel
  // edge event), for the loop's wait to end on: the pass that follows reads
  // the inputs. The board reads and drops what it holds when an input is
  // read. -1 for a board without events, which the loop polls at its pace.
  virtual int eventDescriptor() const { return -1; }
  // The library and chip behind the pins, as the operator reads it
  // ("bcm2835", "simulated (gpio.sim)").
  virtual std::string description() const { return ""; }
};

// The board in use. There is none until the executable (or a test) installs one.
Board& board();
// Installs `b`; the caller keeps ownership and keeps it alive while installed.
void setBoard(Board* b);

#endif
