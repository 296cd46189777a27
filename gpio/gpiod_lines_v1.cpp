// libgpiod 1.x: the lines of one request are a line bulk, whose values
// are read and set together in one call (one kernel line handle). Lines
// with edge events have a descriptor each, which one epoll descriptor
// watches together.
#include <fcntl.h>
#include <gpiod.h>
#include <sys/epoll.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "gpio/gpiod_lines.h"

namespace gpiod_lines {

struct Chip {
  gpiod_chip* chip;
};

struct Lines {
  gpiod_line_bulk bulk;
  unsigned offsets[kMaxLines];
  // What each line was last set to: a bulk is set whole.
  int levels[kMaxLines];
  // For lines with edge events: an epoll descriptor over theirs, else -1.
  int events;
};

namespace {

// The index of `offset` among the lines of `lines`, or -1.
int indexOf(const Lines* lines, unsigned offset) {
  for (unsigned i = 0; i < lines->bulk.num_lines; ++i) {
    if (lines->offsets[i] == offset) return static_cast<int>(i);
  }
  return -1;
}

// The lines at `offsets`, not yet requested; nullptr with errno set.
Lines* linesOf(Chip* chip, const unsigned* offsets, size_t count) {
  if (count == 0 || count > kMaxLines) {
    errno = EINVAL;
    return nullptr;
  }
  Lines* lines = new Lines{};
  lines->events = -1;
  gpiod_line_bulk_init(&lines->bulk);
  for (size_t i = 0; i < count; ++i) {
    gpiod_line* line = gpiod_chip_get_line(chip->chip, offsets[i]);
    if (line == nullptr) {
      const int error = errno != 0 ? errno : EINVAL;
      delete lines;
      errno = error;
      return nullptr;
    }
    gpiod_line_bulk_add(&lines->bulk, line);
    lines->offsets[i] = offsets[i];
  }
  return lines;
}

}  // namespace

std::string version() { return std::string("libgpiod ") + gpiod_version_string(); }

Chip* openChip(const char* path) {
  gpiod_chip* chip = gpiod_chip_open(path);
  return chip == nullptr ? nullptr : new Chip{chip};
}

void closeChip(Chip* chip) {
  if (chip == nullptr) return;
  gpiod_chip_close(chip->chip);
  delete chip;
}

std::string chipName(const Chip* chip) { return gpiod_chip_name(chip->chip); }

std::string chipLabel(const Chip* chip) { return gpiod_chip_label(chip->chip); }

unsigned chipLineCount(const Chip* chip) { return gpiod_chip_num_lines(chip->chip); }

Lines* requestOutputs(Chip* chip, const char* consumer, const unsigned* offsets,
                      const int* levels, size_t count) {
  errno = 0;
  Lines* lines = linesOf(chip, offsets, count);
  if (lines == nullptr) return nullptr;
  for (size_t i = 0; i < count; ++i) lines->levels[i] = levels[i] != 0 ? 1 : 0;
  if (gpiod_line_request_bulk_output(&lines->bulk, consumer, lines->levels) != 0) {
    const int error = errno != 0 ? errno : EINVAL;
    delete lines;
    errno = error;
    return nullptr;
  }
  return lines;
}

Lines* requestInputs(Chip* chip, const char* consumer, const unsigned* offsets, size_t count,
                     Bias bias, bool edges, unsigned /*debounceMs: see canDebounce*/) {
  errno = 0;
  Lines* lines = linesOf(chip, offsets, count);
  if (lines == nullptr) return nullptr;
  const int flags = bias == Bias::kPullUp     ? GPIOD_LINE_REQUEST_FLAG_BIAS_PULL_UP
                    : bias == Bias::kPullDown ? GPIOD_LINE_REQUEST_FLAG_BIAS_PULL_DOWN
                                              : GPIOD_LINE_REQUEST_FLAG_BIAS_DISABLE;
  const int requested =
      edges ? gpiod_line_request_bulk_both_edges_events_flags(&lines->bulk, consumer, flags)
            : gpiod_line_request_bulk_input_flags(&lines->bulk, consumer, flags);
  if (requested != 0) {
    const int error = errno != 0 ? errno : EINVAL;
    delete lines;
    errno = error;
    return nullptr;
  }
  if (edges) {
    // The events are only ever dropped: read without blocking.
    lines->events = epoll_create1(EPOLL_CLOEXEC);
    bool watched = lines->events >= 0;
    for (unsigned i = 0; watched && i < lines->bulk.num_lines; ++i) {
      const int fd = gpiod_line_event_get_fd(lines->bulk.lines[i]);
      epoll_event event{};
      event.events = EPOLLIN;
      event.data.fd = fd;
      watched = fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK) == 0 &&
                epoll_ctl(lines->events, EPOLL_CTL_ADD, fd, &event) == 0;
    }
    if (!watched) {
      const int error = errno;
      release(lines);
      errno = error;
      return nullptr;
    }
  }
  return lines;
}

bool canDebounce() { return false; }

void release(Lines* lines) {
  if (lines == nullptr) return;
  gpiod_line_release_bulk(&lines->bulk);
  if (lines->events >= 0) close(lines->events);
  delete lines;
}

int setValues(Lines* lines, const unsigned* offsets, const int* levels, size_t count) {
  for (size_t i = 0; i < count; ++i) {
    const int index = indexOf(lines, offsets[i]);
    if (index < 0) {
      errno = EINVAL;
      return -1;
    }
    lines->levels[index] = levels[i] != 0 ? 1 : 0;
  }
  return gpiod_line_set_value_bulk(&lines->bulk, lines->levels);
}

int getValue(Lines* lines, unsigned offset) {
  const int index = indexOf(lines, offset);
  if (index < 0) {
    errno = EINVAL;
    return -1;
  }
  // A line with edge events has a descriptor of its own: only it is read.
  if (lines->events >= 0) return gpiod_line_get_value(lines->bulk.lines[index]);
  // A line of a bulk is read through the bulk: the handle answers for all
  // its lines at once.
  int values[kMaxLines] = {};
  if (gpiod_line_get_value_bulk(&lines->bulk, values) != 0) return -1;
  return values[index];
}

int eventDescriptor(const Lines* lines) { return lines->events; }

void dropEvents(Lines* lines) {
  if (lines->events < 0) return;
  epoll_event ready[kMaxLines];
  const int count = epoll_wait(lines->events, ready, kMaxLines, 0);
  for (int i = 0; i < count; ++i) {
    // More than the kernel keeps for a line (16 events of 16 bytes).
    char events[1024];
    if (read(ready[i].data.fd, events, sizeof events) < 0) continue;
  }
}

}  // namespace gpiod_lines
