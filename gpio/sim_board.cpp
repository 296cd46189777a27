#include "gpio/sim_board.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "app/output.h"

namespace {

// Closes the descriptor on every way out of init(); the mapping outlives it.
struct Descriptor {
  int fd = -1;
  ~Descriptor() {
    if (fd >= 0) close(fd);
  }
};

void reportSystemError(const std::string& path) {
  flushOutput();
  perror(path.c_str());
}

}  // namespace

void SimBoard::Unmap::operator()(char* pins) const { munmap(pins, kFileSize); }

SimBoard::SimBoard(std::string p) : path(std::move(p)) {}

int SimBoard::init() {
  if (pins_) return 1;
  Descriptor file;
  file.fd = open(path.c_str(), O_RDWR | O_CLOEXEC);
  if (file.fd < 0) {
    file.fd = open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (file.fd < 0) {
      reportSystemError(path);
      return 0;
    }
    char fresh[kFileSize];
    memset(fresh, '1', kPins);
    fresh[kPins] = '\n';
    if (pwrite(file.fd, fresh, sizeof fresh, 0) != static_cast<ssize_t>(sizeof fresh)) {
      reportSystemError(path);
      return 0;
    }
  }
  char content[kFileSize];
  if (pread(file.fd, content, sizeof content, 0) != static_cast<ssize_t>(sizeof content) ||
      content[kPins] != '\n' || strspn(content, "01") != static_cast<size_t>(kPins)) {
    flushOutput();
    fprintf(stderr, "%s: not a pin file (54 characters '0' or '1', then a line feed)\n",
            path.c_str());
    return 0;
  }
  void* pins = mmap(nullptr, kFileSize, PROT_READ | PROT_WRITE, MAP_SHARED, file.fd, 0);
  if (pins == MAP_FAILED) {
    reportSystemError(path);
    return 0;
  }
  pins_.reset(static_cast<char*>(pins));
  return 1;
}

void SimBoard::fsel(uint8_t, uint8_t) {}

void SimBoard::setPud(uint8_t, uint8_t) {}

void SimBoard::write(uint8_t pin, uint8_t level) {
  if (!pins_ || pin >= kPins) return;
  // volatile: every call reaches the shared page, as a register write would.
  volatile char* const pins = pins_.get();
  const char c = level == kLow ? '0' : '1';
  // An unchanged pin is left alone, so the page is not dirtied for nothing.
  if (pins[pin] != c) pins[pin] = c;
}

uint8_t SimBoard::lev(uint8_t pin) {
  if (!pins_ || pin >= kPins) return kHigh;
  const volatile char* const pins = pins_.get();
  return pins[pin] == '0' ? kLow : kHigh;
}
