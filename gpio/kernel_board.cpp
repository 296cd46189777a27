#include "gpio/kernel_board.h"

#include <dirent.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <utility>

#include "app/output.h"
#include "gpio/pin_map.h"

namespace {

// The name under which the kernel shows who holds the lines (gpioinfo).
constexpr const char* kConsumer = "zudizeriz";

// Labels of the chip behind the 40-pin header: Pi 1 to 3, Pi 4, Pi 5.
constexpr const char* kHeaderChipLabels[] = {"pinctrl-bcm2835", "pinctrl-bcm2711", "pinctrl-rp1"};

constexpr size_t kRelayCount = sizeof(kOutputBcmPins) / sizeof(kOutputBcmPins[0]) - 1;
constexpr size_t kInputCount = sizeof(kInputBcmPins) / sizeof(kInputBcmPins[0]);

// One line on standard error, after the pending output so that the log
// keeps the order of events.
void reportFailure(const std::string& what, int error) {
  flushOutput();
  fprintf(stderr, "GPIO chip %s: %s\n", what.c_str(), strerror(error));
}

gpiod_lines::Bias biasOf(uint8_t pud) {
  switch (pud) {
    case kPudUp: return gpiod_lines::Bias::kPullUp;
    case 1: return gpiod_lines::Bias::kPullDown;  // BCM2835_GPIO_PUD_DOWN
    default: return gpiod_lines::Bias::kDisabled;
  }
}

bool isHeaderChipLabel(const std::string& label) {
  return std::any_of(std::begin(kHeaderChipLabels), std::end(kHeaderChipLabels),
                     [&label](const char* known) { return label == known; });
}

// The kernel's GPIO chips, "/dev/gpiochip0" first.
std::vector<std::string> chipPaths() {
  std::vector<std::pair<unsigned long, std::string>> found;
  if (DIR* dev = opendir("/dev")) {
    while (const dirent* entry = readdir(dev)) {
      const char* name = entry->d_name;
      if (strncmp(name, "gpiochip", 8) != 0 || name[8] < '0' || name[8] > '9') continue;
      found.emplace_back(strtoul(name + 8, nullptr, 10), std::string("/dev/") + name);
    }
    closedir(dev);
  }
  std::sort(found.begin(), found.end());
  std::vector<std::string> paths;
  for (auto& f : found) paths.push_back(std::move(f.second));
  return paths;
}

}  // namespace

KernelBoard::KernelBoard(std::string chip) : chipSetting(std::move(chip)) {}

KernelBoard::~KernelBoard() { release(); }

void KernelBoard::release() {
  relays_ = nullptr;
  inputs_ = nullptr;
  pins_ = {};
  requests_.clear();
  chip_.reset();
}

bool KernelBoard::openChip() {
  const bool byPath = chipSetting.find('/') != std::string::npos;
  if (byPath || chipSetting.rfind("gpiochip", 0) == 0) {
    const std::string path = byPath ? chipSetting : "/dev/" + chipSetting;
    errno = 0;
    chip_.reset(gpiod_lines::openChip(path.c_str()));
    if (chip_) return true;
    reportFailure(chipSetting, errno != 0 ? errno : ENOENT);
    return false;
  }
  // By label: the setting's, or the first of the header chips' labels that
  // a chip has. A chip that cannot be opened at all (no permission) is the
  // cause worth naming; otherwise none of the labels is there.
  std::vector<std::string> labels;
  if (chipSetting.empty()) {
    labels.assign(std::begin(kHeaderChipLabels), std::end(kHeaderChipLabels));
  } else {
    labels.push_back(chipSetting);
  }
  int error = ENOENT;
  size_t bestRank = labels.size();
  for (const std::string& path : chipPaths()) {
    errno = 0;
    std::unique_ptr<gpiod_lines::Chip, CloseChip> chip(gpiod_lines::openChip(path.c_str()));
    if (!chip) {
      if (errno != 0 && errno != ENOENT) error = errno;
      continue;
    }
    const auto rank = static_cast<size_t>(
        std::find(labels.begin(), labels.end(), gpiod_lines::chipLabel(chip.get())) -
        labels.begin());
    if (rank < bestRank) {
      bestRank = rank;
      chip_ = std::move(chip);
    }
  }
  if (chip_) return true;
  reportFailure(chipSetting.empty()
                    ? "labelled pinctrl-bcm2835, pinctrl-bcm2711 or pinctrl-rp1"
                    : chipSetting,
                error);
  return false;
}

gpiod_lines::Lines* KernelBoard::requestTogether(const uint8_t* pins, size_t count,
                                                 uint8_t mode, uint8_t pud) {
  unsigned offsets[gpiod_lines::kMaxLines];
  int levels[gpiod_lines::kMaxLines];
  for (size_t i = 0; i < count; ++i) {
    offsets[i] = pins[i];
    levels[i] = pins_[pins[i]].level == kLow ? 0 : 1;
  }
  bool edges = mode != kFselOutput;
  const auto request = [&](const unsigned* at, const int* level, size_t n) {
    return mode == kFselOutput
               ? gpiod_lines::requestOutputs(chip_.get(), kConsumer, at, level, n)
               : gpiod_lines::requestInputs(chip_.get(), kConsumer, at, n, biasOf(pud), edges,
                                            static_cast<unsigned>(debounceMs));
  };
  errno = 0;
  gpiod_lines::Lines* lines = request(offsets, levels, count);
  if (lines == nullptr && edges) {
    // Lines without an interrupt give no edge events: they are read at every
    // pass, as on a board without events.
    const int edgeError = errno != 0 ? errno : EINVAL;
    edges = false;
    errno = 0;
    lines = request(offsets, levels, count);
    if (lines != nullptr) {
      printLine("\e[1;33mGPIO chip " + lineName(pins[0]) + ": no edge events (" +
                strerror(edgeError) + "): the inputs are read at every pass\e[0;m");
    }
  }
  if (lines == nullptr) {
    // The request names no line: the first line that cannot be had alone
    // is the one to name.
    const int groupError = errno != 0 ? errno : EINVAL;
    for (size_t i = 0; i < count; ++i) {
      errno = 0;
      Request alone(request(&offsets[i], &levels[i], 1));
      if (!alone) {
        reportFailure(lineName(pins[i]), errno != 0 ? errno : EINVAL);
        return nullptr;
      }
    }
    reportFailure(lineName(pins[0]), groupError);
    return nullptr;
  }
  requests_.emplace_back(lines);
  for (size_t i = 0; i < count; ++i) {
    Pin& held = pins_[pins[i]];
    held.lines = lines;
    held.mode = mode;
    held.pud = pud;
  }
  return lines;
}

void KernelBoard::dropRequest(gpiod_lines::Lines* lines) {
  if (lines == relays_) relays_ = nullptr;
  if (lines == inputs_) inputs_ = nullptr;
  for (Pin& pin : pins_) {
    if (pin.lines == lines) pin.lines = nullptr;
  }
  requests_.erase(std::find_if(requests_.begin(), requests_.end(),
                               [lines](const Request& r) { return r.get() == lines; }));
}

void KernelBoard::leaveRequest(uint8_t pin) {
  gpiod_lines::Lines* lines = pins_[pin].lines;
  if (lines == nullptr) return;
  const Pin kept = pins_[pin];
  uint8_t others[kPins];
  size_t count = 0;
  for (int p = 0; p < kPins; ++p) {
    if (p != pin && pins_[p].lines == lines) others[count++] = static_cast<uint8_t>(p);
  }
  const bool wereRelays = lines == relays_;
  const bool wereInputs = lines == inputs_;
  dropRequest(lines);
  if (count == 0) return;
  gpiod_lines::Lines* rest = requestTogether(others, count, kept.mode, kept.pud);
  if (wereRelays) relays_ = rest;
  if (wereInputs) inputs_ = rest;
}

int KernelBoard::init() {
  release();
  if (!openChip()) return 0;
  const std::string label = gpiod_lines::chipLabel(chip_.get());
  if (!chipSetting.empty() && !isHeaderChipLabel(label)) {
    printLine("\e[1;33mGPIO chip " + gpiod_lines::chipName(chip_.get()) + " (GpioChip " +
              chipSetting + ") is labelled " + label + ", with " +
              std::to_string(gpiod_lines::chipLineCount(chip_.get())) +
              " lines: not the 40-pin header's chip of a Raspberry Pi\e[0;m");
  }
  uint8_t inputs[kInputCount];
  for (size_t i = 0; i < kInputCount; ++i) inputs[i] = static_cast<uint8_t>(kInputBcmPins[i]);
  // The placeholder at index 0 is no relay: BCM 0 stays free (HAT EEPROM, i2c0).
  uint8_t relays[kRelayCount];
  for (size_t i = 0; i < kRelayCount; ++i) relays[i] = static_cast<uint8_t>(kOutputBcmPins[i + 1]);
  if (debounceMs > 0 && !gpiod_lines::canDebounce()) {
    printLine("\e[1;33mInputDebounceMs " + std::to_string(debounceMs) + ": " +
              gpiod_lines::version() +
              " cannot have the kernel debounce the inputs; they are not debounced\e[0;m");
  }
  if ((inputs_ = requestTogether(inputs, kInputCount, kFselInput, kPudUp)) == nullptr ||
      (relays_ = requestTogether(relays, kRelayCount, kFselOutput, kPudUp)) == nullptr) {
    release();
    return 0;
  }
  return 1;
}

void KernelBoard::fsel(uint8_t pin, uint8_t mode) {
  if (!chip_ || pin >= kPins) return;
  mode = mode == kFselOutput ? kFselOutput : kFselInput;
  if (pins_[pin].lines && pins_[pin].mode == mode) return;
  leaveRequest(pin);
  // An output starts at the level last written to the pin (HIGH when none
  // was): a TX inhibit or a PTT out written before it becomes an output
  // never shows its other level, not even for the request's moment.
  requestTogether(&pin, 1, mode, kPudUp);
}

void KernelBoard::setPud(uint8_t pin, uint8_t pud) {
  if (pin >= kPins) return;
  const Pin held = pins_[pin];
  if (!held.lines || held.mode != kFselInput || held.pud == pud) return;
  leaveRequest(pin);
  requestTogether(&pin, 1, kFselInput, pud);
}

void KernelBoard::write(uint8_t pin, uint8_t level) { writeMany(&pin, &level, 1); }

void KernelBoard::writeMany(const uint8_t* pins, const uint8_t* levels, size_t count) {
  // Collected on the stack: this runs in signal handlers too.
  unsigned relayOffsets[kPins];
  int relayLevels[kPins];
  size_t relayCount = 0;
  for (size_t i = 0; i < count; ++i) {
    const uint8_t pin = pins[i];
    if (pin >= kPins) continue;
    Pin& held = pins_[pin];
    if (!held.lines) {
      // Not an output yet: the level it is to start at.
      held.level = levels[i] == kLow ? kLow : kHigh;
      continue;
    }
    if (held.mode != kFselOutput) continue;
    held.level = levels[i] == kLow ? kLow : kHigh;
    const unsigned offset = pin;
    const int value = held.level == kLow ? 0 : 1;
    if (held.lines == relays_ && relayCount < kPins) {
      relayOffsets[relayCount] = offset;
      relayLevels[relayCount] = value;
      ++relayCount;
    } else {
      gpiod_lines::setValues(held.lines, &offset, &value, 1);
    }
  }
  if (relayCount > 0) gpiod_lines::setValues(relays_, relayOffsets, relayLevels, relayCount);
}

uint8_t KernelBoard::lev(uint8_t pin) {
  if (pin >= kPins || !pins_[pin].lines) return kHigh;
  if (pins_[pin].mode == kFselInput) gpiod_lines::dropEvents(pins_[pin].lines);
  return gpiod_lines::getValue(pins_[pin].lines, pin) == 0 ? kLow : kHigh;
}

int KernelBoard::eventDescriptor() const {
  return inputs_ ? gpiod_lines::eventDescriptor(inputs_) : -1;
}

std::string KernelBoard::description() const {
  if (!chip_) return "kernel";
  return "kernel (" + gpiod_lines::chipName(chip_.get()) + ", " +
         gpiod_lines::chipLabel(chip_.get()) + ")";
}

std::string KernelBoard::lineName(uint8_t pin) const {
  return gpiod_lines::chipName(chip_.get()) + " (" + gpiod_lines::chipLabel(chip_.get()) +
         "), line " + std::to_string(pin);
}
