// libFuzzer's view of one target: FUZZ_TARGET names the entry point. An
// invariant that does not hold is a finding, so it aborts like a crash.
#include <cstdio>
#include <cstdlib>

#include "fuzz/fuzz_targets.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string broken = FUZZ_TARGET(data, size);
  if (!broken.empty()) {
    fprintf(stderr, "\ninvariant broken: %s\n", broken.c_str());
    abort();
  }
  return 0;
}
