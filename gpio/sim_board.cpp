#include "gpio/sim_board.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

SimBoard::SimBoard(std::string p) : path(std::move(p)) {}

SimBoard::~SimBoard() {
  if (fd_ >= 0) close(fd_);
}

int SimBoard::init() {
  if (fd_ >= 0) return 1;
  int fd = open(path.c_str(), O_RDWR | O_CLOEXEC);
  if (fd < 0) {
    fd = open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd < 0) {
      perror(path.c_str());
      return 0;
    }
    char fresh[kPins + 1];
    memset(fresh, '1', kPins);
    fresh[kPins] = '\n';
    if (pwrite(fd, fresh, sizeof fresh, 0) != static_cast<ssize_t>(sizeof fresh)) {
      perror(path.c_str());
      close(fd);
      return 0;
    }
  }
  char content[kPins + 1];
  if (pread(fd, content, sizeof content, 0) != static_cast<ssize_t>(sizeof content) ||
      content[kPins] != '\n' || strspn(content, "01") != static_cast<size_t>(kPins)) {
    fprintf(stderr, "%s: not a pin file (54 characters '0' or '1', then a line feed)\n",
            path.c_str());
    close(fd);
    return 0;
  }
  fd_ = fd;
  return 1;
}

void SimBoard::fsel(uint8_t, uint8_t) {}

void SimBoard::setPud(uint8_t, uint8_t) {}

void SimBoard::write(uint8_t pin, uint8_t level) {
  if (fd_ < 0 || pin >= kPins) return;
  const char c = level == kLow ? '0' : '1';
  if (pwrite(fd_, &c, 1, pin) != 1) perror(path.c_str());
}

uint8_t SimBoard::lev(uint8_t pin) {
  char c = '1';
  if (fd_ < 0 || pin >= kPins || pread(fd_, &c, 1, pin) != 1) return kHigh;
  return c == '0' ? kLow : kHigh;
}
