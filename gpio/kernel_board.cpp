#include "gpio/kernel_board.h"

#include <fcntl.h>
#include <gpiod.h>
#include <sys/epoll.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <utility>

#include "app/output.h"
#include "gpio/pin_map.h"

namespace {

// The name under which the kernel shows who holds the lines (gpioinfo).
constexpr const char* kConsumer = "zudizeriz";

// Labels of the chip behind the 40-pin header: Pi 1 to 3, Pi 4, Pi 5.
constexpr const char* kHeaderChipLabels[] = {"pinctrl-bcm2835", "pinctrl-bcm2711", "pinctrl-rp1"};

// One line on standard error, after the pending output so that the log
// keeps the order of events.
void reportFailure(const std::string& what, int error) {
  flushOutput();
  fprintf(stderr, "GPIO chip %s: %s\n", what.c_str(), strerror(error));
}

int biasFlag(uint8_t pud) {
  switch (pud) {
    case kPudUp: return GPIOD_LINE_REQUEST_FLAG_BIAS_PULL_UP;
    case 1: return GPIOD_LINE_REQUEST_FLAG_BIAS_PULL_DOWN;  // BCM2835_GPIO_PUD_DOWN
    default: return GPIOD_LINE_REQUEST_FLAG_BIAS_DISABLE;
  }
}

}  // namespace

void KernelBoard::CloseChip::operator()(gpiod_chip* chip) const { gpiod_chip_close(chip); }

void KernelBoard::ReleaseLine::operator()(gpiod_line* line) const { gpiod_line_release(line); }

KernelBoard::KernelBoard(std::string chip) : chipSetting(std::move(chip)) {}

KernelBoard::~KernelBoard() { release(); }

void KernelBoard::release() {
  for (Pin& pin : pins_) pin.line.reset();
  chip_.reset();
  if (events_ >= 0) close(events_);
  events_ = -1;
}

bool KernelBoard::openChip() {
  if (chipSetting.empty()) {
    // A chip that cannot be opened at all (no permission) is the cause worth
    // naming; otherwise none of the labels is there.
    int error = ENOENT;
    for (const char* label : kHeaderChipLabels) {
      errno = 0;
      chip_.reset(gpiod_chip_open_by_label(label));
      if (chip_) return true;
      if (errno != 0 && errno != ENOENT) error = errno;
    }
    reportFailure("labelled pinctrl-bcm2835, pinctrl-bcm2711 or pinctrl-rp1", error);
    return false;
  }
  errno = 0;
  if (chipSetting.find('/') != std::string::npos) {
    chip_.reset(gpiod_chip_open(chipSetting.c_str()));
  } else if (chipSetting.rfind("gpiochip", 0) == 0) {
    chip_.reset(gpiod_chip_open_by_name(chipSetting.c_str()));
  } else {
    chip_.reset(gpiod_chip_open_by_label(chipSetting.c_str()));
  }
  if (chip_) return true;
  reportFailure(chipSetting, errno != 0 ? errno : ENOENT);
  return false;
}

bool KernelBoard::request(uint8_t pin, uint8_t mode) {
  Pin& held = pins_[pin];
  held.line.reset();
  errno = 0;
  gpiod_line* line = gpiod_chip_get_line(chip_.get(), pin);
  int result = -1;
  bool events = false;
  if (line != nullptr && mode == kFselOutput) {
    result = gpiod_line_request_output(line, kConsumer, kHigh);
  } else if (line != nullptr) {
    events = gpiod_line_request_both_edges_events_flags(line, kConsumer, biasFlag(kPudUp)) == 0;
    if (events) {
      // The events are only ever dropped: read without blocking.
      const int fd = gpiod_line_event_get_fd(line);
      epoll_event watched{};
      watched.events = EPOLLIN;
      watched.data.fd = fd;
      events = fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK) == 0 &&
               epoll_ctl(events_, EPOLL_CTL_ADD, fd, &watched) == 0;
      if (!events) gpiod_line_release(line);
    }
    if (events) {
      result = 0;
    } else {
      // A line without an interrupt gives no edge events: it is read at
      // every pass, as on a board without events.
      const int error = errno;
      result = gpiod_line_request_input_flags(line, kConsumer, biasFlag(kPudUp));
      if (result == 0) {
        printLine("\e[1;33mGPIO chip " + lineName(pin) + ": no edge events (" +
                  strerror(error) + "): read at every pass\e[0;m");
      }
    }
  }
  if (result != 0) {
    const int error = errno != 0 ? errno : EINVAL;
    reportFailure(lineName(pin), error);
    return false;
  }
  held.line.reset(line);
  held.mode = mode;
  held.pud = kPudUp;
  return true;
}

int KernelBoard::init() {
  release();
  if (!openChip()) return 0;
  events_ = epoll_create1(EPOLL_CLOEXEC);
  if (events_ < 0) {
    reportFailure(lineName(static_cast<uint8_t>(kInputBcmPins[0])), errno);
    release();
    return 0;
  }
  if (debounceMs > 0) {
    printLine("\e[1;33mInputDebounceMs " + std::to_string(debounceMs) + ": libgpiod " +
              gpiod_version_string() +
              " cannot have the kernel debounce the inputs; they are not debounced\e[0;m");
  }
  for (const int32_t pin : kInputBcmPins) {
    if (!request(static_cast<uint8_t>(pin), kFselInput)) {
      release();
      return 0;
    }
  }
  for (const int32_t pin : kOutputBcmPins) {
    if (!request(static_cast<uint8_t>(pin), kFselOutput)) {
      release();
      return 0;
    }
  }
  return 1;
}

void KernelBoard::fsel(uint8_t pin, uint8_t mode) {
  if (!chip_ || pin >= kPins) return;
  if (pins_[pin].line && pins_[pin].mode == mode) return;
  request(pin, mode == kFselOutput ? kFselOutput : kFselInput);
}

void KernelBoard::setPud(uint8_t pin, uint8_t pud) {
  if (pin >= kPins) return;
  Pin& held = pins_[pin];
  if (!held.line || held.mode != kFselInput || held.pud == pud) return;
  if (gpiod_line_set_flags(held.line.get(), biasFlag(pud)) != 0) {
    const int error = errno;
    reportFailure(lineName(pin), error);
    return;
  }
  held.pud = pud;
}

void KernelBoard::write(uint8_t pin, uint8_t level) {
  if (pin >= kPins) return;
  const Pin& held = pins_[pin];
  if (held.line && held.mode == kFselOutput) {
    gpiod_line_set_value(held.line.get(), level == kLow ? 0 : 1);
  }
}

void KernelBoard::dropEdges() {
  epoll_event ready[8];
  const int count = epoll_wait(events_, ready, 8, 0);
  for (int i = 0; i < count; ++i) {
    // More than the kernel keeps for the line: one read takes them all.
    char events[4096];
    if (read(ready[i].data.fd, events, sizeof events) < 0) continue;
  }
}

uint8_t KernelBoard::lev(uint8_t pin) {
  if (pin >= kPins || !pins_[pin].line) return kHigh;
  if (pins_[pin].mode == kFselInput && events_ >= 0) dropEdges();
  const int value = gpiod_line_get_value(pins_[pin].line.get());
  return value == 0 ? kLow : kHigh;
}

std::string KernelBoard::description() const {
  if (!chip_) return "kernel";
  return std::string("kernel (") + gpiod_chip_name(chip_.get()) + ", " +
         gpiod_chip_label(chip_.get()) + ")";
}

std::string KernelBoard::lineName(uint8_t pin) const {
  return std::string(gpiod_chip_name(chip_.get())) + " (" + gpiod_chip_label(chip_.get()) +
         "), line " + std::to_string(pin);
}
