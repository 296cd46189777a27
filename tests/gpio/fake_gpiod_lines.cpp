/*
 * Implements the gpiod_lines functions over the in-memory chips of fake_gpiod and logs each call
 * to calls. openChip copies a matching FakeChip into the Chip it returns, so later edits to chips
 * reach only chips opened afterwards. request checks for busy lines and allocates the Lines that
 * release frees. requestOutputs and setValues record levels that getValue reads back, and since
 * all of this state is global, reset has to run between tests.
 */
#include "fake_gpiod_lines.h"

#include <cerrno>

#include "gpio/gpiod_lines.h"

namespace fake_gpiod {

std::vector<FakeChip> chips;
std::vector<std::string> calls;
std::map<unsigned, int> levels;
bool debounce = true;

FakeChip chipAt(const std::string& path, const std::string& label, unsigned lineCount) {
  FakeChip chip;
  chip.path = path;
  // The name is whatever follows the last slash. With no slash, rfind gives npos, and npos + 1
  // wraps to 0, so the whole path is kept.
  chip.name = path.substr(path.rfind('/') + 1);
  chip.label = label;
  chip.lineCount = lineCount;
  return chip;
}

void reset() {
  // A single chip, with the header's default of 54 lines and edge events.
  chips = {chipAt("/dev/gpiochip0", "pinctrl-bcm2835")};
  calls.clear();
  levels.clear();
  debounce = true;
}

}  // namespace fake_gpiod

namespace gpiod_lines {

struct Chip {
  fake_gpiod::FakeChip chip;
};

struct Lines {
  std::vector<unsigned> offsets;
  bool edges = false;
};

namespace {

std::string list(const std::vector<unsigned>& offsets) {
  std::string text;
  // Each offset gets a leading space: {26, 5} gives " 26 5".
  for (unsigned o : offsets) text += " " + std::to_string(o);
  return text;
}

Lines* request(Chip* chip, const unsigned* offsets, size_t count, const std::string& what) {
  std::vector<unsigned> lines(offsets, offsets + count);
  for (unsigned o : lines) {
    // One busy line refuses the whole request with EBUSY, which is logged as refused, and nothing
    // is allocated.
    if (chip->chip.busy.count(o) != 0) {
      fake_gpiod::calls.push_back("refused " + what);
      errno = EBUSY;
      return nullptr;
    }
  }
  fake_gpiod::calls.push_back("request " + what);
  return new Lines{lines, false};
}

}  // namespace

std::string version() { return "libgpiod fake"; }

Chip* openChip(const char* path) {
  for (const fake_gpiod::FakeChip& c : fake_gpiod::chips) {
    if (c.path != path) continue;
    if (c.openError != 0) {
      errno = c.openError;
      return nullptr;
    }
    return new Chip{c};
  }
  errno = ENOENT;
  return nullptr;
}

void closeChip(Chip* chip) { delete chip; }

std::string chipName(const Chip* chip) { return chip->chip.name; }

std::string chipLabel(const Chip* chip) { return chip->chip.label; }

unsigned chipLineCount(const Chip* chip) { return chip->chip.lineCount; }

Lines* requestOutputs(Chip* chip, const char*, const unsigned* offsets, const int* levels,
                      size_t count) {
  std::string what = "outputs";
  for (size_t i = 0; i < count; ++i) {
    what += " " + std::to_string(offsets[i]) + "=" + std::to_string(levels[i]);
  }
  Lines* lines = request(chip, offsets, count, what);
  // Levels are recorded only once the request has succeeded.
  for (size_t i = 0; lines != nullptr && i < count; ++i) fake_gpiod::levels[offsets[i]] = levels[i];
  return lines;
}

Lines* requestInputs(Chip* chip, const char*, const unsigned* offsets, size_t count, Bias bias,
                     bool edges, unsigned debounceMs) {
  const char* name = bias == Bias::kPullUp ? "pull-up" : bias == Bias::kPullDown ? "pull-down"
                                                                                 : "no-bias";
  std::string what = std::string("inputs ") + name;
  if (edges) what += " edges";
  // The debounce appears in the log only for edge requests with a positive time, and only while
  // debounce is true.
  if (edges && debounceMs > 0 && fake_gpiod::debounce) {
    what += " debounce=" + std::to_string(debounceMs);
  }
  what += list({offsets, offsets + count});
  // Edge support is checked before busy lines, so an edge request on a chip without edges fails
  // with ENXIO even when a line is also busy.
  if (edges && !chip->chip.edges) {
    fake_gpiod::calls.push_back("refused " + what);
    errno = ENXIO;
    return nullptr;
  }
  Lines* lines = request(chip, offsets, count, what);
  if (lines != nullptr) lines->edges = edges;
  return lines;
}

bool canDebounce() { return fake_gpiod::debounce; }

int eventDescriptor(const Lines* lines) {
  return lines->edges ? 100 + static_cast<int>(lines->offsets[0]) : -1;
}

void dropEvents(Lines* lines) {
  if (lines->edges) fake_gpiod::calls.push_back("drop" + list(lines->offsets));
}

void release(Lines* lines) {
  fake_gpiod::calls.push_back("release" + list(lines->offsets));
  delete lines;
}

int setValues(Lines* lines, const unsigned* offsets, const int* levels, size_t count) {
  std::string what = "set";
  for (size_t i = 0; i < count; ++i) {
    what += " " + std::to_string(offsets[i]) + "=" + std::to_string(levels[i]);
    fake_gpiod::levels[offsets[i]] = levels[i];
  }
  (void)lines;
  fake_gpiod::calls.push_back(what);
  return 0;
}

int getValue(Lines*, unsigned offset) {
  fake_gpiod::calls.push_back("get " + std::to_string(offset));
  const auto level = fake_gpiod::levels.find(offset);
  // A line that was never set reads 1 (HIGH).
  return level == fake_gpiod::levels.end() ? 1 : level->second;
}

}  // namespace gpiod_lines
