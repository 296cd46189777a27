#include "fuzz/fuzz_support.h"

#include <net/if.h>
#include <net/route.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>

#include "app/output.h"

namespace {

void fail(const char* what) {
  perror(what);
  abort();
}

}  // namespace

MemoryFile::MemoryFile(const char* name) {
  fd_ = memfd_create(name, MFD_CLOEXEC);
  if (fd_ < 0) fail("memfd_create");
  path_ = "/proc/self/fd/" + std::to_string(fd_);
}

MemoryFile::~MemoryFile() { close(fd_); }

void MemoryFile::write(const std::string& content) {
  if (ftruncate(fd_, 0) != 0) fail("ftruncate");
  if (pwrite(fd_, content.data(), content.size(), 0) != static_cast<ssize_t>(content.size())) {
    fail("pwrite");
  }
}

void MemoryFile::writeAt(size_t offset, char byte) {
  if (pwrite(fd_, &byte, 1, static_cast<off_t>(offset)) != 1) fail("pwrite");
}

StdoutCapture::StdoutCapture() {
  flushOutput();
  std::cout.flush();
  fflush(stdout);
  memory_ = memfd_create("stdout", MFD_CLOEXEC);
  saved_ = dup(1);
  if (memory_ < 0 || saved_ < 0 || dup2(memory_, 1) < 0) fail("capturing standard output");
}

StdoutCapture::~StdoutCapture() {
  flushOutput();
  std::cout.flush();
  fflush(stdout);
  dup2(saved_, 1);
  close(saved_);
  close(memory_);
}

std::string StdoutCapture::take() {
  flushOutput();
  std::cout.flush();
  fflush(stdout);
  // Descriptor 1 shares the file offset with `memory_`: the offset is the
  // length written, and moving it back to 0 empties the file for the next take.
  const off_t length = lseek(memory_, 0, SEEK_CUR);
  std::string text(static_cast<size_t>(length), '\0');
  if (length > 0 && pread(memory_, text.data(), text.size(), 0) != length) fail("pread");
  if (ftruncate(memory_, 0) != 0 || lseek(memory_, 0, SEEK_SET) != 0) fail("ftruncate");
  return text;
}

std::string enterOwnNetwork() {
  if (unshare(CLONE_NEWNET) != 0) {
    const std::string why = strerror(errno);
    // Without root, a user namespace grants the right to make one.
    if (unshare(CLONE_NEWUSER | CLONE_NEWNET) != 0) {
      return "cannot create a network namespace: " + why;
    }
  }
  const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  ifreq request{};
  strncpy(request.ifr_name, "lo", IFNAMSIZ - 1);
  bool up = fd >= 0 && ioctl(fd, SIOCGIFFLAGS, &request) == 0;
  request.ifr_flags |= IFF_UP;
  up = up && ioctl(fd, SIOCSIFFLAGS, &request) == 0;
  // A default route over loopback gives the LAN beacon (255.255.255.255)
  // somewhere to go, as on a station with a network, and it ends there.
  rtentry route{};
  reinterpret_cast<sockaddr_in*>(&route.rt_dst)->sin_family = AF_INET;
  reinterpret_cast<sockaddr_in*>(&route.rt_genmask)->sin_family = AF_INET;
  route.rt_flags = RTF_UP;
  char device[] = "lo";
  route.rt_dev = device;
  const bool routed = up && ioctl(fd, SIOCADDRT, &route) == 0;
  if (fd >= 0) close(fd);
  if (!up) return "cannot bring loopback up in the new network namespace";
  return routed ? "" : "cannot add a default route over loopback";
}
