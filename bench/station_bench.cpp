#include <benchmark/benchmark.h>

#include "protocol/checksum.h"

static void BM_md5Hex(benchmark::State& state) {
  const std::string text = "****************0000000000000000150";
  for (auto _ : state) benchmark::DoNotOptimize(md5Hex(text));
}
BENCHMARK(BM_md5Hex);
