// libgpiod 2.x: the lines of one request are one line request, made from a
// line configuration; a subset of its lines is set in one call.
#include <fcntl.h>
#include <gpiod.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <memory>

#include "gpio/gpiod_lines.h"

namespace gpiod_lines {

struct Chip {
  gpiod_chip* chip;
  std::string name;
  std::string label;
  unsigned lineCount;
};

struct Lines {
  gpiod_line_request* request;
  // The request's descriptor, for lines with edge events; else -1.
  int events;
};

namespace {

struct FreeSettings {
  void operator()(gpiod_line_settings* s) const { gpiod_line_settings_free(s); }
};
struct FreeLineConfig {
  void operator()(gpiod_line_config* c) const { gpiod_line_config_free(c); }
};
struct FreeRequestConfig {
  void operator()(gpiod_request_config* c) const { gpiod_request_config_free(c); }
};

gpiod_line_value valueOf(int level) {
  return level != 0 ? GPIOD_LINE_VALUE_ACTIVE : GPIOD_LINE_VALUE_INACTIVE;
}

// Requests the lines that `settingsOf(i, settings)` sets up one by one
// (offsets[i]); nullptr with errno set.
template <typename SettingsOf>
Lines* requestLines(Chip* chip, const char* consumer, const unsigned* offsets, size_t count,
                    SettingsOf settingsOf) {
  if (count == 0 || count > kMaxLines) {
    errno = EINVAL;
    return nullptr;
  }
  std::unique_ptr<gpiod_line_settings, FreeSettings> settings(gpiod_line_settings_new());
  std::unique_ptr<gpiod_line_config, FreeLineConfig> lineConfig(gpiod_line_config_new());
  std::unique_ptr<gpiod_request_config, FreeRequestConfig> requestConfig(
      gpiod_request_config_new());
  if (!settings || !lineConfig || !requestConfig) return nullptr;
  for (size_t i = 0; i < count; ++i) {
    if (settingsOf(i, settings.get()) != 0 ||
        gpiod_line_config_add_line_settings(lineConfig.get(), &offsets[i], 1, settings.get()) !=
            0) {
      return nullptr;
    }
  }
  gpiod_request_config_set_consumer(requestConfig.get(), consumer);
  gpiod_line_request* request =
      gpiod_chip_request_lines(chip->chip, requestConfig.get(), lineConfig.get());
  return request == nullptr ? nullptr : new Lines{request, -1};
}

}  // namespace

std::string version() { return std::string("libgpiod ") + gpiod_api_version(); }

Chip* openChip(const char* path) {
  // The causes as libgpiod 1.x gives them, so that a start fails with the
  // same words on both: what open() says (a folder, no permission), then
  // "not a character device" and "a device, but no GPIO chip" alike as
  // ENOTTY, where 2.x checks first and says ENOTTY or ENODEV.
  const int fd = open(path, O_RDWR | O_CLOEXEC);
  if (fd < 0) return nullptr;
  struct stat status {};
  const bool characterDevice = fstat(fd, &status) == 0 && S_ISCHR(status.st_mode);
  close(fd);
  if (!characterDevice) {
    errno = ENOTTY;
    return nullptr;
  }
  gpiod_chip* chip = gpiod_chip_open(path);
  if (chip == nullptr) {
    if (errno == ENODEV) errno = ENOTTY;
    return nullptr;
  }
  gpiod_chip_info* info = gpiod_chip_get_info(chip);
  if (info == nullptr) {
    const int error = errno;
    gpiod_chip_close(chip);
    errno = error;
    return nullptr;
  }
  Chip* opened = new Chip{chip, gpiod_chip_info_get_name(info), gpiod_chip_info_get_label(info),
                          static_cast<unsigned>(gpiod_chip_info_get_num_lines(info))};
  gpiod_chip_info_free(info);
  return opened;
}

void closeChip(Chip* chip) {
  if (chip == nullptr) return;
  gpiod_chip_close(chip->chip);
  delete chip;
}

std::string chipName(const Chip* chip) { return chip->name; }

std::string chipLabel(const Chip* chip) { return chip->label; }

unsigned chipLineCount(const Chip* chip) { return chip->lineCount; }

Lines* requestOutputs(Chip* chip, const char* consumer, const unsigned* offsets,
                      const int* levels, size_t count) {
  return requestLines(chip, consumer, offsets, count, [levels](size_t i, gpiod_line_settings* s) {
    return gpiod_line_settings_set_direction(s, GPIOD_LINE_DIRECTION_OUTPUT) |
           gpiod_line_settings_set_output_value(s, valueOf(levels[i]));
  });
}

Lines* requestInputs(Chip* chip, const char* consumer, const unsigned* offsets, size_t count,
                     Bias bias, bool edges, unsigned debounceMs) {
  const gpiod_line_bias wanted = bias == Bias::kPullUp     ? GPIOD_LINE_BIAS_PULL_UP
                                 : bias == Bias::kPullDown ? GPIOD_LINE_BIAS_PULL_DOWN
                                                           : GPIOD_LINE_BIAS_DISABLED;
  Lines* lines = requestLines(
      chip, consumer, offsets, count, [wanted, edges, debounceMs](size_t, gpiod_line_settings* s) {
        int failed = gpiod_line_settings_set_direction(s, GPIOD_LINE_DIRECTION_INPUT) |
                     gpiod_line_settings_set_bias(s, wanted);
        if (edges) {
          failed |= gpiod_line_settings_set_edge_detection(s, GPIOD_LINE_EDGE_BOTH);
          gpiod_line_settings_set_debounce_period_us(s, debounceMs * 1000UL);
        }
        return failed;
      });
  if (lines != nullptr && edges) {
    // The events are only ever dropped: read without blocking.
    const int fd = gpiod_line_request_get_fd(lines->request);
    if (fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK) != 0) {
      const int error = errno;
      release(lines);
      errno = error;
      return nullptr;
    }
    lines->events = fd;
  }
  return lines;
}

bool canDebounce() { return true; }

void release(Lines* lines) {
  if (lines == nullptr) return;
  gpiod_line_request_release(lines->request);
  delete lines;
}

int setValues(Lines* lines, const unsigned* offsets, const int* levels, size_t count) {
  gpiod_line_value values[kMaxLines];
  if (count > kMaxLines) {
    errno = EINVAL;
    return -1;
  }
  for (size_t i = 0; i < count; ++i) values[i] = valueOf(levels[i]);
  return gpiod_line_request_set_values_subset(lines->request, count, offsets, values);
}

int getValue(Lines* lines, unsigned offset) {
  const gpiod_line_value value = gpiod_line_request_get_value(lines->request, offset);
  if (value == GPIOD_LINE_VALUE_ERROR) return -1;
  return value == GPIOD_LINE_VALUE_ACTIVE ? 1 : 0;
}

int eventDescriptor(const Lines* lines) { return lines->events; }

void dropEvents(Lines* lines) {
  if (lines->events < 0) return;
  // More than the kernel keeps for a request (16 events of 48 bytes a line);
  // not on the stack.
  static char events[kMaxLines * 16 * 48];
  if (read(lines->events, events, sizeof events) < 0) return;
}

}  // namespace gpiod_lines
