#include "app/output.h"

#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

// The output that waits to be written, in a fixed ring: nothing is allocated
// to print, and the ring is still there for the hand-over at exit, after
// every other static object is gone. A line begins only while the backlog
// has room for it whole; the room beyond the backlog takes the rest of a
// line that was begun in pieces (printText).
constexpr size_t kLineRoom = 64 * 1024;
constexpr size_t kCapacity = kOutputBacklog + kLineRoom;
char ring[kCapacity];
size_t head = 0;    // the first byte not yet written
size_t queued = 0;  // bytes waiting from `head` on, wrapping round
uint64_t totalSize = 0;

bool lineOpen = false;      // the last text printed did not end its line
bool droppingLine = false;  // the line being printed is dropped
uint64_t droppedLines = 0;  // lines dropped since the last notice

// The pending output holds lines of a pass that has ended.
bool heldOverAPass = false;

// The last write was made at the end of a pass, and nothing but passes has
// written since: the log is still the file it was then. Standard output is
// only ever replaced between the loop's runs (by tests and benchmarks, which
// write through flushOutput first), so a busy loop does not look at it again
// for every write (an fstat every other pass).
bool writtenByPasses = false;
PrintedTextListener listener = nullptr;

void put(const char* bytes, size_t size) {
  const size_t tail = (head + queued) % kCapacity;
  const size_t first = std::min(size, kCapacity - tail);
  memcpy(ring + tail, bytes, first);
  memcpy(ring, bytes + first, size - first);
  queued += size;
}

void discardQueued() {
  head = 0;
  queued = 0;
}

std::string droppedNotice() {
  return "\r\n\e[1;31m===================== The log reader fell behind: " +
         std::to_string(droppedLines) + (droppedLines == 1 ? " line" : " lines") +
         " dropped\e[0;m\n";
}

// Standard output as the station writes it. A pipe or a terminal is written
// through a descriptor of the station's own, opened anew without blocking,
// so that the setting reaches neither standard error nor the programs that
// share the pipe or terminal; a socket (the journal's) is written with
// MSG_DONTWAIT; a file is written as it is. The descriptor follows standard
// output when that is replaced by another file.
struct Log {
  bool known = false;  // device, inode and type below are those of standard output
  dev_t device = 0;
  ino_t inode = 0;
  mode_t type = 0;
  int fd = -1;           // -1: no log, or one that was given up
  bool socket = false;
  bool own = false;      // fd is the station's own, closed when it is left
  bool guarded = false;  // no descriptor of its own: PIPE_BUF bytes at most, once writable
};
Log out;

void leaveLog() {
  if (out.own) close(out.fd);
  out = Log{};
}

void giveUpLog() {
  if (out.own) close(out.fd);
  out.fd = -1;
  out.own = false;
}

Log& currentLog() {
  struct stat info {};
  if (fstat(STDOUT_FILENO, &info) != 0) {
    leaveLog();  // closed: looked at again at the next write
    return out;
  }
  const mode_t type = info.st_mode & S_IFMT;
  if (out.known && info.st_dev == out.device && info.st_ino == out.inode && type == out.type) {
    return out;
  }
  leaveLog();
  out.known = true;
  out.device = info.st_dev;
  out.inode = info.st_ino;
  out.type = type;
  if (S_ISSOCK(info.st_mode)) {
    out.fd = STDOUT_FILENO;
    out.socket = true;
  } else if (S_ISFIFO(info.st_mode) || S_ISCHR(info.st_mode)) {
    const int fd = open("/proc/self/fd/1", O_WRONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd >= 0) {
      out.fd = fd;
      out.own = true;
    } else if (errno != ENXIO) {  // ENXIO: a pipe that nobody reads any more
      out.fd = STDOUT_FILENO;
      out.guarded = true;
    }
  } else {
    out.fd = STDOUT_FILENO;
  }
  return out;
}

enum class Written { kAll, kBlocked, kGone };

// Writes what the log takes now, without waiting.
Written writeQueued(Log& log) {
  while (queued > 0) {
    if (log.fd < 0) {
      discardQueued();
      droppedLines = 0;
      return Written::kGone;
    }
    const size_t first = std::min(queued, kCapacity - head);
    iovec pieces[2] = {{ring + head, first}, {ring, queued - first}};
    const int count = first < queued ? 2 : 1;
    ssize_t n = -1;
    if (log.socket) {
      msghdr message{};
      message.msg_iov = pieces;
      message.msg_iovlen = static_cast<size_t>(count);
      n = sendmsg(log.fd, &message, MSG_DONTWAIT | MSG_NOSIGNAL);
    } else if (log.guarded) {
      pollfd ready{log.fd, POLLOUT, 0};
      if (poll(&ready, 1, 0) == 1 && (ready.revents & POLLOUT) != 0) {
        n = write(log.fd, ring + head, std::min<size_t>(first, PIPE_BUF));
      } else if (ready.revents & (POLLERR | POLLHUP | POLLNVAL)) {
        errno = EPIPE;
      } else {
        errno = EAGAIN;
      }
    } else {
      n = writev(log.fd, pieces, count);
    }
    if (n > 0) {
      head = (head + static_cast<size_t>(n)) % kCapacity;
      queued -= static_cast<size_t>(n);
      if (queued == 0) head = 0;
      continue;
    }
    if (n == 0 || errno == EAGAIN || errno == EWOULDBLOCK) return Written::kBlocked;
    if (errno == EINTR) continue;
    // Closed or broken (EPIPE, EIO, ENOSPC ...): the station goes on without
    // a log until standard output is another file.
    giveUpLog();
    discardQueued();
    droppedLines = 0;
    return Written::kGone;
  }
  return Written::kAll;
}

void append(const std::string& text, bool endLine) {
  const size_t size = text.size() + (endLine ? 1 : 0);
  if (size == 0) return;
  totalSize += size;
  if (!lineOpen) {
    // A line begins: it is kept whole or dropped whole. Before it is
    // dropped, the log is given what it takes now.
    const size_t notice = droppedLines > 0 ? droppedNotice().size() : 0;
    if (queued + notice + size > kOutputBacklog) writeQueued(currentLog());
    droppingLine = queued + notice + size > kOutputBacklog;
    if (!droppingLine && droppedLines > 0) {
      const std::string noticeText = droppedNotice();
      put(noticeText.data(), noticeText.size());
      droppedLines = 0;
    }
  }
  lineOpen = !endLine && text.back() != '\n';
  if (droppingLine) {
    if (!lineOpen) ++droppedLines;
    return;
  }
  // The rest of a line begun within the backlog; past the room beyond it,
  // the line is cut short.
  const size_t textPart = std::min(text.size(), kCapacity - queued);
  put(text.data(), textPart);
  if (endLine && queued < kCapacity) put("\n", 1);
}

int64_t monotonicMs() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<int64_t>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

// exit() from any path (a failed start-up, a busy port, the end of main)
// hands over what the last pass printed.
void handOverAtExit() { handOverOutput(); }
const bool handOverAtExitArmed = atexit(handOverAtExit) == 0;

}  // namespace

void setPrintedTextListener(PrintedTextListener newListener) { listener = newListener; }

void printLine(const std::string& text) {
  append(text, true);
  if (listener) {
    listener(text.data(), text.size());
    listener("\n", 1);
  }
}

void printText(const std::string& text) {
  append(text, false);
  if (listener) listener(text.data(), text.size());
}

uint64_t bytesPrinted() { return totalSize; }

void endOfPass() {
  if (queued == 0) return;
  if (!heldOverAPass) {
    heldOverAPass = true;
    return;
  }
  heldOverAPass = false;
  const int savedErrno = errno;
  writeQueued(writtenByPasses && out.known ? out : currentLog());
  writtenByPasses = true;
  errno = savedErrno;
}

void flushOutput() {
  heldOverAPass = false;
  writtenByPasses = false;
  // With nothing to write, a descriptor of the station's own is still let
  // go once standard output is another file: it would keep a pipe open.
  if (queued == 0 && !out.own) return;
  const int savedErrno = errno;
  writeQueued(currentLog());
  errno = savedErrno;
}

void printSystemError(const std::string& what) {
  const int error = errno;
  const std::string report = (what.empty() ? "" : what + ": ") + strerror(error);
  struct stat errors {}, output {};
  if (fstat(STDERR_FILENO, &errors) == 0 && fstat(STDOUT_FILENO, &output) == 0 &&
      errors.st_dev == output.st_dev && errors.st_ino == output.st_ino) {
    printLine(report);
  } else {
    flushOutput();
    fprintf(stderr, "%s\n", report.c_str());
  }
  errno = error;
}

void handOverOutput(int maxMilliseconds) {
  heldOverAPass = false;
  writtenByPasses = false;
  const int savedErrno = errno;
  const int64_t deadline = monotonicMs() + maxMilliseconds;
  for (;;) {
    Log& log = currentLog();
    const Written written = writeQueued(log);
    if (written == Written::kAll && droppedLines > 0 && log.fd >= 0) {
      // The reader caught up: it learns what it missed.
      const std::string notice = droppedNotice();
      put(notice.data(), notice.size());
      droppedLines = 0;
      continue;
    }
    if (written != Written::kBlocked) break;
    const int64_t left = deadline - monotonicMs();
    if (left <= 0) break;
    pollfd ready{log.fd, POLLOUT, 0};
    poll(&ready, 1, static_cast<int>(left));
  }
  errno = savedErrno;
}
