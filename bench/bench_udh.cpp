// User data headers: parsing and writing the header of a concatenated,
// port-addressed part (the common case for every multi-part message the
// drivers receive and send).
#include <benchmark/benchmark.h>

#include "udh.h"

namespace {

const uint8_t kHeader[] = {0x0B, 0x05, 0x04, 0x0B, 0x84, 0x23, 0xF0, 0x00, 0x03, 0x2A, 0x03, 0x02};

void BM_UdhParse(benchmark::State &state)
{
  udh_t *udh = udh_create(0);
  int consumed = 0;
  for (auto _ : state) {
    udh = udh_parse(udh, kHeader, &consumed, sizeof kHeader);
    benchmark::DoNotOptimize(udh);
  }
  udh_free(udh);
}

void BM_UdhGenerate(benchmark::State &state)
{
  int consumed = 0;
  udh_t *udh = udh_parse(nullptr, kHeader, &consumed, sizeof kHeader);
  vbuf_t out;
  vbuf_init0(&out);
  for (auto _ : state) {
    udh_generate(udh, &out);
    benchmark::DoNotOptimize(out.ptr);
  }
  vbuf_freeptr(&out);
  udh_free(udh);
}

} // namespace

BENCHMARK(BM_UdhParse);
BENCHMARK(BM_UdhGenerate);
BENCHMARK_MAIN();
