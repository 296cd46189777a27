// The board that the Pi's executable chose at start (gpio/board_choice.h).
// It names itself in the start-up once its pins are up, refuses to start
// when the choice was refused, and otherwise passes every pin operation on.
#ifndef ZUDIZERIZ_APP_CHOSEN_BOARD_H
#define ZUDIZERIZ_APP_CHOSEN_BOARD_H

#include <memory>
#include <string>

#include "gpio/board.h"

class ChosenBoard : public Board {
 public:
  // `chosen` null: the choice was refused, for the reason in `refusal`.
  ChosenBoard(std::unique_ptr<Board> chosen, std::string refusal);

  // The refusal on standard error and 0; or the chosen board's start, and
  // when it succeeds the line "GPIO board: " and its description.
  int init() override;
  void fsel(uint8_t pin, uint8_t mode) override;
  void setPud(uint8_t pin, uint8_t pud) override;
  void write(uint8_t pin, uint8_t level) override;
  uint8_t lev(uint8_t pin) override;
  // Passed on whole, so that a board that sets many pins in one call does.
  void writeMany(const uint8_t* pins, const uint8_t* levels, size_t count) override;
  int eventDescriptor() const override;
  std::string description() const override;

  std::unique_ptr<Board> chosen;
  std::string refusal;
};

// Installs the chosen board for the rest of the process. Call once, before
// runStation: the board then lives until the process ends, and an exit
// destroys it (releasing what it holds, such as the kernel's GPIO lines)
// only after every relay was switched off (releaseRelaysAtExit registers
// later, and exit runs its handlers in the reverse order).
void installChosenBoard(std::unique_ptr<Board> chosen, std::string refusal);

#endif
