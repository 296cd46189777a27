#include "gpio/board.h"

#include <cstdio>
#include <cstdlib>

namespace {
Board* installed = nullptr;
}

Board& board() {
  if (!installed) {
    // A wiring fault of the program itself, never of the station.
    fputs("zudizeriz: no GPIO board installed\n", stderr);
    abort();
  }
  return *installed;
}

void setBoard(Board* b) { installed = b; }
