// zudizeriz: the station on a Raspberry Pi's GPIO, running real commands.
#include <cstdio>
#include <cstring>
#include <memory>
#include <utility>

#include "app/chosen_board.h"
#include "app/config_file.h"
#include "app/standard_descriptors.h"
#include "app/station_loop.h"
#include "gpio/bcm2835_board.h"
#include "gpio/board_choice.h"
#include "gpio/kernel_board.h"
#include "update/command_runner.h"

int main(int argc, char** argv) {
  openMissingStandardDescriptors();
  // Says what it is and ends, touching no pin, network or file: the update
  // asks a new program this before it installs it.
  if (argc > 1 && strcmp(argv[1], "--version") == 0) {
    printf("%s\n", versionLine("zudizeriz").c_str());
    return 0;
  }
  RealCommandRunner runner;
  setCommandRunner(&runner);

  // The board is chosen once, before the start-up: the bcm2835 library on
  // the SoCs it knows (Pi 1 to 4), the kernel's GPIO character device on any
  // other (the Pi 5), unless the configuration forces one.
  const GpioSettings gpio = readGpioSettings(configFilePath());
  const BoardChoice choice =
      chooseBoard(boardRequestFrom(gpio.board), readDeviceTreeCompatible("/proc/device-tree"));
  std::unique_ptr<Board> chosen;
  if (choice.kind == BoardKind::bcm2835) chosen = std::make_unique<Bcm2835Board>();
  if (choice.kind == BoardKind::kernel) {
    auto kernel = std::make_unique<KernelBoard>(gpio.chip);
    kernel->debounceMs = gpio.inputDebounceMs;
    chosen = std::move(kernel);
  }
  installChosenBoard(std::move(chosen), choice.refusal);

  return runStation();
}
