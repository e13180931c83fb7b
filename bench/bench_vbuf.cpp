// Appending to vbuf_t against std::string: short pieces, numbers, and a
// buffer over caller storage that stays off the heap.
#include <benchmark/benchmark.h>

#include "vbuftype.h"

#include <string>

// Builds a short string from many small appends, starting empty in each iteration, so that the
// cost of growing the buffer is part of the figure. The piece and number cases run the same
// appends on vbuf_t and on std::string and can be compared pair by pair. A vbuf_t must be released
// by hand at the end of an iteration, where the string does it by itself.
static void BM_VbufAppendPieces(benchmark::State &state)
{
  for (auto _ : state) {
    vbuf_t v;
    vbuf_init0(&v);
    for (int i = 0; i < 64; i++)
      vbuf_append2(&v, "piece-", 6);
    benchmark::DoNotOptimize(v.ptr);
    vbuf_freeptr(&v);
  }
}
BENCHMARK(BM_VbufAppendPieces);

static void BM_StringAppendPieces(benchmark::State &state)
{
  for (auto _ : state) {
    std::string s;
    for (int i = 0; i < 64; i++)
      s.append("piece-", 6);
    benchmark::DoNotOptimize(s.data());
  }
}
BENCHMARK(BM_StringAppendPieces);

static void BM_VbufAppendInt(benchmark::State &state)
{
  // Called once ahead of the loop, so its cost is not timed.
  vbuf_init_cache();
  for (auto _ : state) {
    vbuf_t v;
    vbuf_init0(&v);
    // The numbers run from 0 to 63 * 13 = 819, one to three digits.
    for (int i = 0; i < 64; i++)
      vbuf_appendint(&v, i * 13);
    benchmark::DoNotOptimize(v.ptr);
    vbuf_freeptr(&v);
  }
}
BENCHMARK(BM_VbufAppendInt);

static void BM_StringAppendInt(benchmark::State &state)
{
  for (auto _ : state) {
    std::string s;
    for (int i = 0; i < 64; i++)
      s += std::to_string(i * 13);
    benchmark::DoNotOptimize(s.data());
  }
}
BENCHMARK(BM_StringAppendInt);

static void BM_VbufStackStorage(benchmark::State &state)
{
  for (auto _ : state) {
    char area[256];
    vbuf_t v;
    vbuf_initbuf(&v, area, sizeof area);
    // 20 pieces of 10 bytes make 200, which fits the 256 bytes of area.
    for (int i = 0; i < 20; i++)
      vbuf_append2(&v, "0123456789", 10);
    benchmark::DoNotOptimize(v.ptr);
    vbuf_freeptr(&v);
  }
}
BENCHMARK(BM_VbufStackStorage);

BENCHMARK_MAIN();
