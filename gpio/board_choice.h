// Which real board reaches the pins of the Pi the station runs on: the
// bcm2835 library on the SoCs it knows, the kernel's GPIO character device
// everywhere else, unless the configuration forces one (GpioBoard).
#ifndef ZUDIZERIZ_GPIO_BOARD_CHOICE_H
#define ZUDIZERIZ_GPIO_BOARD_CHOICE_H

#include <optional>
#include <string>

// What the configuration element GpioBoard asks for.
enum class BoardRequest { automatic, bcm2835, kernel };

// "bcm2835" or "BCM2835", "kernel" or "KERNEL"; any other text, or none,
// leaves the choice automatic.
BoardRequest boardRequestFrom(const std::string& text);

// The device tree's compatible list (NUL-separated entries, as the kernel
// gives it), or nothing when `folder`/compatible cannot be read.
std::optional<std::string> readDeviceTreeCompatible(const std::string& folder);

// True when an entry of the compatible list names a SoC whose registers the
// bcm2835 library knows: BCM2835, BCM2836, BCM2837 or BCM2711 (Pi 1 to 4).
bool bcm2835LibraryKnows(const std::string& compatible);

enum class BoardKind { bcm2835, kernel, refused };

struct BoardChoice {
  BoardKind kind = BoardKind::kernel;
  // Why the bcm2835 board is refused, for standard error; "" otherwise.
  std::string refusal;
};

// The bcm2835 board on a SoC that the library knows, the kernel board on any
// other or without a device tree; a forced bcm2835 board on a SoC that the
// library does not know is refused rather than let it map registers that are
// not there.
BoardChoice chooseBoard(BoardRequest request, const std::optional<std::string>& compatible);

#endif
