// The few calls the kernel board makes into libgpiod, alike for its two
// interfaces: 1.x (Debian 12, Raspberry Pi OS 12; line bulks) and 2.x
// (Debian 13; line requests). The build compiles one of
// gpio/gpiod_lines_v1.cpp and gpio/gpiod_lines_v2.cpp, by the libgpiod
// that pkg-config finds. A failed call returns nullptr or -1 with errno set.
#ifndef ZUDIZERIZ_GPIO_GPIOD_LINES_H
#define ZUDIZERIZ_GPIO_GPIOD_LINES_H

#include <cstddef>
#include <string>

namespace gpiod_lines {

// An open GPIO chip.
struct Chip;
// Lines of one chip requested together, all outputs or all inputs.
struct Lines;

// Bias of requested inputs.
enum class Bias { kDisabled, kPullUp, kPullDown };

// The most lines held in one request (libgpiod 1.x's line bulk holds 64).
constexpr size_t kMaxLines = 64;

// "libgpiod 1.6.3", "libgpiod 2.2.1".
std::string version();

Chip* openChip(const char* path);
void closeChip(Chip* chip);
// The kernel's name of the chip ("gpiochip0"), its label
// ("pinctrl-bcm2835") and its number of lines.
std::string chipName(const Chip* chip);
std::string chipLabel(const Chip* chip);
unsigned chipLineCount(const Chip* chip);

// Requests `count` lines as outputs for `consumer`, offsets[i] driven to
// levels[i] (0 or 1) by the request itself.
Lines* requestOutputs(Chip* chip, const char* consumer, const unsigned* offsets,
                      const int* levels, size_t count);
// Requests `count` lines as inputs with `bias`; with `edges`, with an event
// on both edges of each, debounced by the kernel for `debounceMs` where
// the library can ask for that (canDebounce).
Lines* requestInputs(Chip* chip, const char* consumer, const unsigned* offsets, size_t count,
                     Bias bias, bool edges, unsigned debounceMs);
// Whether requestInputs can have the kernel debounce the inputs (libgpiod 2;
// 1.x has no such request).
bool canDebounce();
void release(Lines* lines);

// Sets offsets[i] to levels[i] for `count` lines of `lines`, in one call to
// the kernel. Async-signal-safe: no allocation, no lock. 0 on success.
int setValues(Lines* lines, const unsigned* offsets, const int* levels, size_t count);
// The level (0 or 1) of one line of `lines`, or -1.
int getValue(Lines* lines, unsigned offset);

// A descriptor that is readable while edge events of `lines` wait to be
// read; -1 for lines requested without edges.
int eventDescriptor(const Lines* lines);
// Reads and drops the edge events of `lines` that have come, without
// waiting: as many as the kernel keeps for them, in one read per descriptor.
void dropEvents(Lines* lines);

}  // namespace gpiod_lines

#endif
