// Message ids: the cost of an id with the reservation written and synced
// every time (IDWINDOW 1) against a window of 1000, where nearly every id
// is a locked increment. Also the UUID text form at the same window.
#include <benchmark/benchmark.h>

#include "seqno.h"

#include <filesystem>
#include <string>
#include <unistd.h>

namespace {

void run(benchmark::State &state, int window, int uuid)
{
  char tmpl[] = "/tmp/quz_bench_seqno_XXXXXX";
  if (mkdtemp(tmpl) == nullptr) {
    state.SkipWithError("mkdtemp failed");
    return;
  }
  seqno_setup_t s{};
  s.spooldir = tmpl;
  s.window = window;
  s.uuid = uuid;
  s.restart = -1;
  s.schema = -1;
  qe_seqno_init2(&s);
  int64_t id;
  char text[SEQNO_TEXTLEN];
  for (auto _ : state) {
    xgetseqno(&id, text);
    benchmark::DoNotOptimize(text);
  }
  qe_seqno_shutdown();
  std::filesystem::remove_all(tmpl);
}

void BM_IdWindow1(benchmark::State &state)
{
  run(state, 1, 0);
}

void BM_IdWindow1000(benchmark::State &state)
{
  run(state, 1000, 0);
}

void BM_IdWindow1000Uuid(benchmark::State &state)
{
  run(state, 1000, 1);
}

} // namespace

BENCHMARK(BM_IdWindow1);
BENCHMARK(BM_IdWindow1000);
BENCHMARK(BM_IdWindow1000Uuid);
BENCHMARK_MAIN();
