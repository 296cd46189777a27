/*
 * Wraps the board chosen at start, which may be null with a refusal text: pin calls pass to it
 * when present, and otherwise do nothing or give fixed answers. installChosenBoard keeps it in a
 * function-local static and hands setBoard the raw pointer.
 */
#include "app/chosen_board.h"

#include <cstdio>
#include <utility>

#include "app/output.h"

ChosenBoard::ChosenBoard(std::unique_ptr<Board> chosen, std::string refusal)
    : chosen(std::move(chosen)), refusal(std::move(refusal)) {}

int ChosenBoard::init() {
  if (!chosen) {
    // Pending log output is written first, so the refusal on standard error follows it.
    flushOutput();
    fprintf(stderr, "%s\n", refusal.c_str());
    return 0;
  }
  // A failed start passes on the chosen board's 0, with no board line.
  if (chosen->init() == 0) return 0;
  printLine("GPIO board: " + chosen->description());
  return 1;
}

void ChosenBoard::fsel(uint8_t pin, uint8_t mode) {
  if (chosen) chosen->fsel(pin, mode);
}

void ChosenBoard::setPud(uint8_t pin, uint8_t pud) {
  if (chosen) chosen->setPud(pin, pud);
}

void ChosenBoard::write(uint8_t pin, uint8_t level) {
  if (chosen) chosen->write(pin, level);
}

void ChosenBoard::writeMany(const uint8_t* pins, const uint8_t* levels, size_t count) {
  if (chosen) chosen->writeMany(pins, levels, count);
}

// With no board, every pin reads high.
uint8_t ChosenBoard::lev(uint8_t pin) { return chosen ? chosen->lev(pin) : kHigh; }

int ChosenBoard::eventDescriptor() const { return chosen ? chosen->eventDescriptor() : -1; }

std::string ChosenBoard::description() const { return chosen ? chosen->description() : ""; }

void installChosenBoard(std::unique_ptr<Board> chosen, std::string refusal) {
  // Constructed at the first call, so its destruction is registered with
  // exit before the relays' release is.
  static std::unique_ptr<ChosenBoard> installed;
  installed = std::make_unique<ChosenBoard>(std::move(chosen), std::move(refusal));
  setBoard(installed.get());
}
