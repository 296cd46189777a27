#include "app/output.h"

#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "status/recent_lines.h"

namespace {

// A fixed buffer: nothing is allocated to print, and the buffer is still
// there for the flush at exit, after every other static object is gone. A
// pass that prints more than it holds writes early, in the same order.
constexpr size_t kCapacity = 64 * 1024;
char pending[kCapacity];
size_t pendingSize = 0;
uint64_t totalSize = 0;

void append(const char* bytes, size_t size) {
  totalSize += size;
  while (size > 0) {
    if (pendingSize == kCapacity) flushOutput();
    const size_t room = kCapacity - pendingSize;
    const size_t chunk = size < room ? size : room;
    memcpy(pending + pendingSize, bytes, chunk);
    pendingSize += chunk;
    bytes += chunk;
    size -= chunk;
  }
}

// exit() from any path (a failed start-up, a busy port, the end of main)
// writes what the last pass printed.
const bool flushAtExit = atexit(flushOutput) == 0;

}  // namespace

void printLine(const std::string& text) {
  append(text.data(), text.size());
  append("\n", 1);
  // The status page shows the last lines too.
  keepPrintedText(text.data(), text.size());
  keepPrintedText("\n", 1);
}

void printText(const std::string& text) {
  append(text.data(), text.size());
  keepPrintedText(text.data(), text.size());
}

uint64_t bytesPrinted() { return totalSize; }

namespace {
// The pending output holds lines of a pass that has ended.
bool heldOverAPass = false;
}  // namespace

void endOfPass() {
  if (pendingSize == 0) return;
  if (heldOverAPass) {
    flushOutput();
  } else {
    heldOverAPass = true;
  }
}

void flushOutput() {
  if (pendingSize == 0) return;
  const int savedErrno = errno;
  size_t written = 0;
  while (written < pendingSize) {
    const ssize_t n = write(STDOUT_FILENO, pending + written, pendingSize - written);
    if (n > 0) {
      written += static_cast<size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      // A non-blocking log reader that is behind: give it a moment.
      pollfd ready{STDOUT_FILENO, POLLOUT, 0};
      if (poll(&ready, 1, 1000) > 0) continue;
    }
    // Standard output is closed or broken: the station goes on without a log.
    break;
  }
  pendingSize = 0;
  heldOverAPass = false;
  errno = savedErrno;
}
