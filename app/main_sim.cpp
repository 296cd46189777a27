// zudizeriz-sim: the station on a simulated board kept in "gpio.sim" beside
// the executable, printing the commands it would run instead of running them.
#include "app/standard_descriptors.h"
#include "app/station_loop.h"
#include "gpio/sim_board.h"
#include "update/command_runner.h"

int main() {
  openMissingStandardDescriptors();
  SimBoard simBoard(getExePath() + "gpio.sim");
  SimulatedCommandRunner runner;
  setBoard(&simBoard);
  setCommandRunner(&runner);
  return runStation();
}
