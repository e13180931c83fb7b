// The queue entry on its hot path: create an entry, fill it with the
// twenty options a driver usually sets, duplicate it (COPY_TO), walk it
// (what a store does on every save) and free it. The baseline is the same
// work on a std::unordered_map<int, std::string> of the option texts.
#include <benchmark/benchmark.h>

#include <string>
#include <unordered_map>

#include "queuetype.h"

namespace {

struct Opt {
  int key;
  const char *text;
};

// The usual twenty: addresses with their types, body, validity, report
// request, user, type, code, session data, id, start time, port and two
// list options.
const Opt kUsual[] = {
    {YRP_KEY_ID, "1000000000000042"},
    {YRP_KEY_SOURCEADDR, "4917012345678"},
    {YRP_KEY_SOURCEADDRTON, "1"},
    {YRP_KEY_SOURCEADDRNPI, "1"},
    {YRP_KEY_DESTADDR, "4915198765432"},
    {YRP_KEY_DESTADDRTON, "1"},
    {YRP_KEY_DESTADDRNPI, "1"},
    {YRP_KEY_MESSAGE, "Your parcel arrives tomorrow between 10:00 and 12:00."},
    {YRP_KEY_VP, "86400"},
    {YRP_KEY_DLR, "1"},
    {YRP_KEY_USERNAME, "shopuser"},
    {YRP_KEY_MSGTYPE, "1"},
    {YRP_KEY_CHARCODE, "1"},
    {YRP_KEY_REMOTEIP, "192.0.2.17"},
    {YRP_KEY_CONNECTOR, "smpp-in"},
    {YRP_KEY_STARTSECS, "1700000000"},
    {YRP_KEY_STARTMSECS, "250"},
    {YRP_KEY_DESTPORT, "2948"},
    {YRP_KEY_ORIGIN, "api"},
    {YRP_KEY_MESSAGEIDIN, "b7c1e2f0"},
};

QE *filled()
{
  QE *qe = qe_create_at2(1700000000, 0);
  for (const Opt &o : kUsual)
    qe_option_add(qe, o.key, o.text);
  return qe;
}

void BM_QeCreateFillFree(benchmark::State &state)
{
  for (auto _ : state) {
    QE *qe = filled();
    benchmark::DoNotOptimize(qe);
    qe_free0(qe);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_QeCreateFillFree);

void BM_QeCreateFillDuplicateFree(benchmark::State &state)
{
  for (auto _ : state) {
    QE *qe = filled();
    QE *copy = qe_duplicate(qe);
    benchmark::DoNotOptimize(copy);
    qe_free0(copy);
    qe_free0(qe);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_QeCreateFillDuplicateFree);

void BM_QeDuplicate(benchmark::State &state)
{
  QE *qe = filled();
  for (auto _ : state) {
    QE *copy = qe_duplicate(qe);
    benchmark::DoNotOptimize(copy);
    qe_free0(copy);
  }
  qe_free0(qe);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_QeDuplicate);

void count_option(yrp_option_t *option, void *arg)
{
  *static_cast<size_t *>(arg) += option->vbuf.len;
}

void BM_QeWalk(benchmark::State &state)
{
  QE *qe = filled();
  for (auto _ : state) {
    size_t bytes = 0;
    qe_foreach_option(qe, count_option, &bytes);
    benchmark::DoNotOptimize(bytes);
  }
  qe_free0(qe);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_QeWalk);

void BM_QeKeyedReads(benchmark::State &state)
{
  QE *qe = filled();
  for (auto _ : state) {
    int sum = 0;
    for (const Opt &o : kUsual) {
      int len = 0;
      qe_option_get2(qe, o.key, &len);
      sum += len + qe_option_getint(qe, o.key, 0);
    }
    benchmark::DoNotOptimize(sum);
  }
  qe_free0(qe);
  state.SetItemsProcessed(state.iterations() * (int64_t)(sizeof kUsual / sizeof kUsual[0]));
}
BENCHMARK(BM_QeKeyedReads);

// Baseline: the same twenty texts in a hash map, filled, copied and freed.
void BM_BaselineMapFillCopyFree(benchmark::State &state)
{
  for (auto _ : state) {
    std::unordered_map<int, std::string> m;
    for (const Opt &o : kUsual)
      m.emplace(o.key, o.text);
    std::unordered_map<int, std::string> copy = m;
    benchmark::DoNotOptimize(copy);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_BaselineMapFillCopyFree);

} // namespace

BENCHMARK_MAIN();
