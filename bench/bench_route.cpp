// Route decisions per second against a routing file of 10,000 destination
// prefixes. The baseline routes by the first line; the others by a line in
// the middle and by the last line, so the ratio shows the cost of the
// scan. A last case runs 8 threads deciding at once on the same list.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>

#include "connector_record.h"
#include "connector.h"
#include "routing.h"
#include "queuetype.h"
#include "yrp.h"

namespace {

constexpr int kPrefixes = 10000;

connector_t outs[2];
char names[2][4] = {"A", "B"};

connector_t *b_getbyname(const char *name)
{
  for (auto &c : outs)
    if (strcmp(c.name, name) == 0)
      return &c;
  return nullptr;
}
const char *b_getname(const connector_t *c)
{
  return c->name;
}
int b_getflags(connector_t *, int)
{
  return 0;
}
int b_getstate(connector_t *)
{
  return 1;
}

const routing_calls_t kCalls = {b_getbyname, b_getname, b_getflags, b_getstate, nullptr,
                                nullptr,     nullptr,   nullptr,    nullptr,    nullptr};

routelist_t *list;

// The routing file: 10,000 prefixes 4610000 ... 4619999, alternating A
// and B, written once into a temporary directory.
void setup_list_once()
{
  yrp_init_options();
  for (int i = 0; i < 2; i++)
    outs[i].name = names[i];
  routing_set_calls(&kCalls);
  routelist_init(0);
  char dir[] = "/tmp/quz-bench-route-XXXXXX";
  if (mkdtemp(dir) == nullptr)
    abort();
  std::string path = std::string(dir) + "/routing.txt";
  FILE *fp = fopen(path.c_str(), "w");
  for (int i = 0; i < kPrefixes; i++)
    fprintf(fp, "%%%d %s\n", 4610000 + i, i % 2 ? "B" : "A");
  fclose(fp);
  list = routelist_load(nullptr, path.c_str());
  routelist_loadall();
  unlink(path.c_str());
  rmdir(dir);
}

void setup_list()
{
  static std::once_flag once;
  std::call_once(once, setup_list_once);
}

void decide(benchmark::State &state, int line)
{
  setup_list();
  std::string dest = std::to_string(4610000 + line) + "123";
  QE *qe = qe_create();
  qe_option_add(qe, YRP_KEY_SOURCEADDR, "4670000000");
  qe_option_add(qe, YRP_KEY_DESTADDR, dest.c_str());
  for (auto _ : state) {
    connector_t *c = routelist_route(nullptr, list, qe, nullptr);
    benchmark::DoNotOptimize(c);
  }
  qe_free(qe);
  state.SetItemsProcessed(state.iterations());
}

void BM_RouteFirstLine(benchmark::State &state)
{
  decide(state, 0);
}
void BM_RouteMiddleLine(benchmark::State &state)
{
  decide(state, kPrefixes / 2);
}
void BM_RouteLastLine(benchmark::State &state)
{
  decide(state, kPrefixes - 1);
}

BENCHMARK(BM_RouteFirstLine);
BENCHMARK(BM_RouteMiddleLine);
BENCHMARK(BM_RouteLastLine);
BENCHMARK(BM_RouteMiddleLine)->Threads(8)->UseRealTime();

} // namespace

BENCHMARK_MAIN();
