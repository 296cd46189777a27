// The fuzz targets' entry points. libFuzzer calls them once per input; the
// corpus replay test calls them for every file of the corpus, so that an
// input that once broke the station is tried again in every build.
#ifndef ZUDIZERIZ_TESTS_FUZZ_FUZZ_TARGETS_H
#define ZUDIZERIZ_TESTS_FUZZ_FUZZ_TARGETS_H

#include <cstddef>
#include <cstdint>
#include <string>

// One datagram through a whole pass of the loop, on a station that lives
// from one input to the next. The first byte picks the sender among a few
// console addresses and what happens around the pass (time passing, PTT,
// band inputs), and for the input that builds the station its configuration;
// the rest is the datagram. Returns "" when every invariant
// of the station holds afterwards, otherwise what was broken.
std::string fuzzDatagram(const uint8_t* data, size_t size);

// The configuration file's content through the reader. Returns "" when the
// values read are in their ranges, otherwise what was wrong.
std::string fuzzConfig(const uint8_t* data, size_t size);

// Puts the datagram station away: the seams and standard output as they
// were, the station's socket closed. The next fuzzDatagram starts afresh.
void endDatagramFuzzing();

#endif
