// zudizeriz: the station on a Raspberry Pi's GPIO, running real commands.
#include "app/station_loop.h"
#include "gpio/bcm2835_board.h"
#include "update/command_runner.h"

int main() {
  Bcm2835Board pi;
  RealCommandRunner runner;
  setBoard(&pi);
  setCommandRunner(&runner);
  return runStation();
}
