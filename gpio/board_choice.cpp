/*
 * Turns the GpioBoard setting and the device tree's compatible list into a board kind. A kernel
 * request is always granted, a bcm2835 request only on a SoC the library knows (else refused with
 * a readable reason), and an automatic choice takes bcm2835 on a known SoC and the kernel board
 * otherwise.
 */
#include "gpio/board_choice.h"

#include <fstream>
#include <iterator>
#include <vector>

namespace {

// Splits on NUL bytes and drops empty entries: "a\0\0b\0" gives "a" and "b", and the trailing NUL
// ends the loop.
std::vector<std::string> entriesOf(const std::string& compatible) {
  std::vector<std::string> entries;
  size_t start = 0;
  while (start < compatible.size()) {
    size_t end = compatible.find('\0', start);
    if (end == std::string::npos) end = compatible.size();
    if (end > start) entries.push_back(compatible.substr(start, end - start));
    start = end + 1;
  }
  return entries;
}

// The compatible list as the operator reads it: "raspberrypi,5-model-b, brcm,bcm2712".
std::string readable(const std::optional<std::string>& compatible) {
  if (!compatible) return "no device tree";
  std::string text;
  for (const std::string& entry : entriesOf(*compatible)) {
    text += (text.empty() ? "" : ", ") + entry;
  }
  // A list made only of NULs has no entries and reads as an empty model.
  return text.empty() ? "empty device tree model" : text;
}

}  // namespace

BoardRequest boardRequestFrom(const std::string& text) {
  // Only these exact spellings count, so "Kernel" stays automatic.
  if (text == "bcm2835" || text == "BCM2835") return BoardRequest::bcm2835;
  if (text == "kernel" || text == "KERNEL") return BoardRequest::kernel;
  return BoardRequest::automatic;
}

std::optional<std::string> readDeviceTreeCompatible(const std::string& folder) {
  std::ifstream file(folder + "/compatible", std::ios::binary);
  if (!file.is_open()) return std::nullopt;
  // Read in binary as a whole, so the NUL separators are kept.
  std::string text{std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
  // An empty file is not an error: it gives an empty list, which matches no SoC.
  if (file.bad()) return std::nullopt;
  return text;
}

bool bcm2835LibraryKnows(const std::string& compatible) {
  for (const std::string& entry : entriesOf(compatible)) {
    if (entry == "brcm,bcm2835" || entry == "brcm,bcm2836" || entry == "brcm,bcm2837" ||
        entry == "brcm,bcm2711") {
      return true;
    }
  }
  return false;
}

BoardChoice chooseBoard(BoardRequest request, const std::optional<std::string>& compatible) {
  // Without a device tree the SoC counts as unknown, so the automatic choice falls to the kernel
  // board.
  const bool known = compatible && bcm2835LibraryKnows(*compatible);
  switch (request) {
    case BoardRequest::kernel:
      return {BoardKind::kernel, ""};
    case BoardRequest::bcm2835:
      if (known) return {BoardKind::bcm2835, ""};
      return {BoardKind::refused, "GpioBoard bcm2835 refused: the bcm2835 library does not know this SoC (" +
                                      readable(compatible) + "); GpioBoard kernel reaches its pins"};
    case BoardRequest::automatic:
      break;
  }
  return {known ? BoardKind::bcm2835 : BoardKind::kernel, ""};
}
