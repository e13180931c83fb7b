// Filling a pbuf_t against std::vector<void*>: plain appends (chunked
// growth against doubling) and the sorted-unique insert against
// lower_bound + insert on a vector.
#include <benchmark/benchmark.h>

#include "pbuf.h"

#include <algorithm>
#include <random>
#include <vector>

namespace {

int cmp_int(const void *a, const void *b)
{
  int x = *static_cast<const int *>(a), y = *static_cast<const int *>(b);
  return (x > y) - (x < y);
}

std::vector<int> random_keys(int n)
{
  std::vector<int> keys(n);
  std::mt19937 rng(7);
  // Keys lie between 0 and 4n - 1, so some repeat: of 100 keys about 89 are distinct, and the rest
  // exercise the duplicate case. The fixed seed gives both sorted benchmarks the same keys.
  for (int &k : keys)
    k = (int)(rng() % (unsigned)(n * 4));
  return keys;
}

void BM_PbufAppend(benchmark::State &state)
{
  int n = (int)state.range(0);
  std::vector<int> items(n);
  for (auto _ : state) {
    // The entries point into items, which the vector owns, hence PBUF_NOFREE. Creating the buffer
    // inside the loop makes every pass pay for growth from empty.
    pbuf_t *pb = pbuf_create(0, 0, PBUF_NOFREE);
    for (int &x : items)
      pbuf_append(pb, &x);
    benchmark::DoNotOptimize(pb->ptr);
    pbuf_free(pb);
  }
  state.SetItemsProcessed(state.iterations() * n);
}
BENCHMARK(BM_PbufAppend)->Arg(100)->Arg(10000);

void BM_PbufAppendLargeChunk(benchmark::State &state)
{
  int n = (int)state.range(0);
  std::vector<int> items(n);
  for (auto _ : state) {
    // With a chunk of 1024, 100 entries fit in the first chunk and 10000 need ten (10 * 1024 =
    // 10240).
    pbuf_t *pb = pbuf_create(0, 1024, PBUF_NOFREE);
    for (int &x : items)
      pbuf_append(pb, &x);
    benchmark::DoNotOptimize(pb->ptr);
    pbuf_free(pb);
  }
  state.SetItemsProcessed(state.iterations() * n);
}
BENCHMARK(BM_PbufAppendLargeChunk)->Arg(100)->Arg(10000);

void BM_VectorPushBack(benchmark::State &state)
{
  int n = (int)state.range(0);
  std::vector<int> items(n);
  for (auto _ : state) {
    // There is no reserve, so the reallocations are part of the figure.
    std::vector<void *> v;
    for (int &x : items)
      v.push_back(&x);
    benchmark::DoNotOptimize(v.data());
  }
  state.SetItemsProcessed(state.iterations() * n);
}
BENCHMARK(BM_VectorPushBack)->Arg(100)->Arg(10000);

void BM_PbufSortedInsert(benchmark::State &state)
{
  int n = (int)state.range(0);
  std::vector<int> keys = random_keys(n);
  for (auto _ : state) {
    pbuf_t *pb = pbuf_create(0, 0, PBUF_NOFREE);
    // Set before the first append, so that every key goes through the sorted insert.
    pb->func_sort = cmp_int;
    for (int &k : keys)
      pbuf_append(pb, &k);
    benchmark::DoNotOptimize(pb->ptr);
    pbuf_free(pb);
  }
  state.SetItemsProcessed(state.iterations() * n);
}
BENCHMARK(BM_PbufSortedInsert)->Arg(100)->Arg(10000);

void BM_VectorSortedInsert(benchmark::State &state)
{
  int n = (int)state.range(0);
  std::vector<int> keys = random_keys(n);
  // lower_bound needs a yes-or-no ordering, so the three-way result is reduced to "comes before".
  auto less = [](const void *a, const void *b) { return cmp_int(a, b) < 0; };
  for (auto _ : state) {
    std::vector<void *> v;
    for (int &k : keys) {
      auto it = std::lower_bound(v.begin(), v.end(), static_cast<void *>(&k), less);
      // The end test comes first because end() cannot be dereferenced. With 3 and 7 stored, 5
      // finds 7 and goes in before it, while a second 7 finds its equal and is left out.
      if (it == v.end() || cmp_int(*it, &k) != 0)
        v.insert(it, &k);
    }
    benchmark::DoNotOptimize(v.data());
  }
  state.SetItemsProcessed(state.iterations() * n);
}
BENCHMARK(BM_VectorSortedInsert)->Arg(100)->Arg(10000);

} // namespace

BENCHMARK_MAIN();
