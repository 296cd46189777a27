// zudizeriz-sim: the station on a simulated board kept in "gpio.sim" beside
// the executable. It prints the commands it would run instead of running
// them; with "--pi-root DIR" it runs them for real inside DIR, a folder that
// stands for the Pi's root.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "app/standard_descriptors.h"
#include "app/station_loop.h"
#include "gpio/sim_board.h"
#include "update/command_runner.h"

int main(int argc, char** argv) {
  openMissingStandardDescriptors();
  std::string piRoot;
  for (int i = 1; i < argc; ++i) {
    if (strcmp(argv[i], "--version") == 0) {
      printf("%s\n", versionLine("zudizeriz-sim").c_str());
      return 0;
    }
    if (strcmp(argv[i], "--pi-root") == 0) {
      if (i + 1 == argc || argv[i + 1][0] == '\0') {
        fprintf(stderr, "zudizeriz-sim: --pi-root needs a folder\n");
        return 1;
      }
      // Whole: the program restarted there gets it too, from any folder.
      char* whole = realpath(argv[++i], nullptr);
      if (!whole) {
        perror((std::string("zudizeriz-sim: --pi-root ") + argv[i]).c_str());
        return 1;
      }
      piRoot = whole;
      free(whole);
    }
  }
  SimBoard simBoard(getExePath() + "gpio.sim");
  SimulatedCommandRunner simulated;
  std::unique_ptr<PiRootCommandRunner> real;
  if (!piRoot.empty()) real = std::make_unique<PiRootCommandRunner>(piRoot);
  setBoard(&simBoard);
  if (real) {
    setCommandRunner(real.get());
  } else {
    setCommandRunner(&simulated);
  }
  return runStation();
}
