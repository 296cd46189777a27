#include "gpio/sim_board.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstring>

#include "app/output.h"

namespace {

// The mapped pins of the board in use, for the bus-error guard below.
std::atomic<char*> guardedPins{nullptr};
// Set by the guard when the file was cut short under the mapping.
std::atomic<bool> detached{false};

// A file cut short under the mapping (rewritten with '>' rather than in
// place) turns every pin access into a bus error. The guard puts a page of
// released pins ('1') where the file was, so the access completes and the
// station goes on; the board maps the file again once it is whole. A bus
// error anywhere else goes to the action that was in place before the
// guard (the station's crash handler, or the default action).
struct sigaction actionBeforeGuard {};

void defaultBusError() { sigaction(SIGBUS, &actionBeforeGuard, nullptr); }

void onBusError(int, siginfo_t* info, void*) {
  char* pins = guardedPins.load();
  char* at = static_cast<char*>(info->si_addr);
  if (pins == nullptr || at < pins || at >= pins + SimBoard::kFileSize ||
      mmap(pins, SimBoard::kFileSize, PROT_READ | PROT_WRITE,
           MAP_FIXED | MAP_PRIVATE | MAP_ANONYMOUS, -1, 0) == MAP_FAILED) {
    defaultBusError();
    // A fault repeats at its instruction, now with that action; a bus error
    // sent from outside (kill -BUS) would be lost, so it is sent again.
    if (info->si_code <= 0) raise(SIGBUS);
    return;
  }
  memset(pins, '1', SimBoard::kFileSize);
  detached.store(true);
}

void reportSystemError(const std::string& path) {
  flushOutput();
  perror(path.c_str());
}

// The pin file is whole: 54 levels and a line feed.
bool isPinFile(int fd) {
  char content[SimBoard::kFileSize];
  return pread(fd, content, sizeof content, 0) == static_cast<ssize_t>(sizeof content) &&
         content[SimBoard::kPins] == '\n' &&
         strspn(content, "01") == static_cast<size_t>(SimBoard::kPins);
}

}  // namespace

void SimBoard::Unmap::operator()(char* pins) const {
  guardedPins.store(nullptr);
  munmap(pins, kFileSize);
}

void SimBoard::Close::operator()(int* fd) const {
  close(*fd);
  delete fd;
}

SimBoard::SimBoard(std::string p) : path(std::move(p)) {}

SimBoard::~SimBoard() = default;

int SimBoard::init() {
  if (pins_) return 1;
  int fd = open(path.c_str(), O_RDWR | O_CLOEXEC);
  bool created = false;
  if (fd < 0) {
    fd = open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    created = true;
  }
  if (fd < 0) {
    reportSystemError(path);
    return 0;
  }
  std::unique_ptr<int, Close> file(new int(fd));
  if (created) {
    char fresh[kFileSize];
    memset(fresh, '1', kPins);
    fresh[kPins] = '\n';
    if (pwrite(fd, fresh, sizeof fresh, 0) != static_cast<ssize_t>(sizeof fresh)) {
      reportSystemError(path);
      return 0;
    }
  }
  if (!isPinFile(fd)) {
    flushOutput();
    fprintf(stderr, "%s: not a pin file (54 characters '0' or '1', then a line feed)\n",
            path.c_str());
    return 0;
  }
  void* pins = mmap(nullptr, kFileSize, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  if (pins == MAP_FAILED) {
    reportSystemError(path);
    return 0;
  }
  pins_.reset(static_cast<char*>(pins));
  file_ = std::move(file);
  guardedPins.store(pins_.get());
  detached.store(false);
  struct sigaction guard {};
  guard.sa_sigaction = onBusError;
  guard.sa_flags = SA_SIGINFO | SA_RESTART;
  sigemptyset(&guard.sa_mask);
  struct sigaction before {};
  sigaction(SIGBUS, &guard, &before);
  // A board started again keeps the action from before its first guard.
  if (!((before.sa_flags & SA_SIGINFO) && before.sa_sigaction == onBusError)) {
    actionBeforeGuard = before;
  }
  return 1;
}

void SimBoard::reattach() {
  // While the file is still short, the page of released pins stands in.
  struct stat info {};
  if (fstat(*file_, &info) != 0 || info.st_size < static_cast<off_t>(kFileSize) ||
      !isPinFile(*file_)) {
    return;
  }
  if (mmap(pins_.get(), kFileSize, PROT_READ | PROT_WRITE, MAP_FIXED | MAP_SHARED, *file_, 0) !=
      MAP_FAILED) {
    detached.store(false);
  }
}

void SimBoard::fsel(uint8_t, uint8_t) {}

void SimBoard::setPud(uint8_t, uint8_t) {}

void SimBoard::write(uint8_t pin, uint8_t level) {
  if (!pins_ || pin >= kPins) return;
  if (detached.load()) reattach();
  // volatile: every call reaches the shared page, as a register write would.
  volatile char* const pins = pins_.get();
  const char c = level == kLow ? '0' : '1';
  // An unchanged pin is left alone, so the page is not dirtied for nothing.
  if (pins[pin] != c) pins[pin] = c;
}

uint8_t SimBoard::lev(uint8_t pin) {
  if (!pins_ || pin >= kPins) return kHigh;
  if (detached.load()) reattach();
  const volatile char* const pins = pins_.get();
  return pins[pin] == '0' ? kLow : kHigh;
}
