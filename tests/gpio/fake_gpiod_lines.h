// A stand-in for libgpiod behind gpio/gpiod_lines.h: chips and lines in
// memory, and a log of every call, so that the kernel board's own logic
// (which lines it requests together, how it writes, what it says) is
// tested on any machine, whichever libgpiod is installed.
#ifndef ZUDIZERIZ_TESTS_GPIO_FAKE_GPIOD_LINES_H
#define ZUDIZERIZ_TESTS_GPIO_FAKE_GPIOD_LINES_H

#include <map>
#include <set>
#include <string>
#include <vector>

namespace fake_gpiod {

struct FakeChip {
  std::string path;  // "/dev/gpiochip0"
  std::string name;  // "gpiochip0"
  std::string label;
  unsigned lineCount = 54;
  int openError = 0;  // errno of a chip that cannot be opened
  std::set<unsigned> busy;  // lines another program holds
  bool edges = true;  // whether its lines give edge events (have interrupts)
};

FakeChip chipAt(const std::string& path, const std::string& label, unsigned lineCount = 54);

// The chips there are; /dev/gpiochip0 labelled pinctrl-bcm2835 to begin with.
extern std::vector<FakeChip> chips;
// "request outputs 18=1 23=1", "request inputs pull-up edges 26 5",
// "set 18=0", "drop 26 5" (edge events dropped), "get 26", "release 18 23",
// in order.
extern std::vector<std::string> calls;
// Whether the library can have the kernel debounce (libgpiod 2).
extern bool debounce;
// The level of each line, as the chip has it.
extern std::map<unsigned, int> levels;

void reset();

}  // namespace fake_gpiod

#endif
