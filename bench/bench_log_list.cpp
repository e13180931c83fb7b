// Costs of the log service and the thread-safe lists: a line below its
// threshold against a written line, and a priority queue as AVL list
// against the same work on std::multimap under a std::mutex.
#include <benchmark/benchmark.h>

#include "listtype.h"
#include "xlog.h"

#include <cstdlib>
#include <map>
#include <mutex>
#include <random>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

// Gives one benchmark run its own log directory and log service. The order counts: QUZLOGDIR is
// set before logserver_alloc, and logserver_free comes before the directory is deleted.
struct LogDir {
  LogDir()
  {
    // mkdtemp overwrites the X's in place, so this has to be a writable array and not a pointer to
    // a literal.
    char tmpl[] = "/tmp/quzbenchXXXXXX";
    if (mkdtemp(tmpl) != nullptr)
      path = tmpl;
    setenv("QUZLOGDIR", path.c_str(), 1);
    logserver_alloc();
    log_enable_flushlogs();
  }
  ~LogDir()
  {
    logserver_free();
    std::string cmd = "rm -rf '" + path + "'";
    if (system(cmd.c_str()) != 0)
      fprintf(stderr, "could not remove %s\n", path.c_str());
  }
  std::string path;
};

void BM_XlogFiltered(benchmark::State &state)
{
  LogDir dir;
  for (auto _ : state)
    xlog(XF_GENERAL + XL_DEBUG2, "%s: not written %d\n", __func__, 42);
}

void BM_XlogWritten(benchmark::State &state)
{
  LogDir dir;
  for (auto _ : state)
    xlog(XF_GENERAL + XL_INFO, "%s: written %d\n", __func__, 42);
}

struct Item {
  int key;
};

int by_key(const void *a, const void *b)
{
  int x = static_cast<const Item *>(a)->key, y = static_cast<const Item *>(b)->key;
  // Comparing instead of subtracting cannot overflow: 3 against 7 gives 0 - 1 = -1, and equal keys
  // give 0.
  return (x > y) - (x < y);
}

std::vector<Item> items(int n)
{
  std::vector<Item> v((size_t)n);
  // The fixed seed gives both containers the same keys. They run from 0 to 999, so among 100000
  // items each key occurs about 100 times.
  std::mt19937 rng(11);
  for (auto &it : v)
    it.key = (int)(rng() % 1000);
  return v;
}

void BM_AvlListInsertExtract(benchmark::State &state)
{
  list_add_registrar(LISTTYPE_AVL_TOVRA, avl_tovra_register);
  auto v = items((int)state.range(0));
  // The list holds pointers into v, so its free callback does nothing and v must neither be
  // resized nor go away before the list.
  list_t *list = list_create2(LISTTYPE_AVL_TOVRA, by_key, [](void *) {}, __func__);
  for (auto _ : state) {
    for (auto &it : v)
      list_insert(list, &it);
    // Extracting until null leaves the list empty for the next pass.
    while (list_extractfirst(list) != nullptr) {
    }
  }
  list_destroy(list);
  list_clear_registrars();
  state.SetItemsProcessed(state.iterations() * state.range(0));
}

void BM_MultimapInsertExtract(benchmark::State &state)
{
  auto v = items((int)state.range(0));
  std::multimap<int, Item *> map;
  std::mutex lock;
  for (auto _ : state) {
    for (auto &it : v) {
      std::lock_guard<std::mutex> hold(lock);
      map.emplace(it.key, &it);
    }
    for (;;) {
      // The test for empty and the erase share one lock, as a single extraction; the break
      // releases it through the guard.
      std::lock_guard<std::mutex> hold(lock);
      if (map.empty())
        break;
      map.erase(map.begin());
    }
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}

} // namespace

BENCHMARK(BM_XlogFiltered);
BENCHMARK(BM_XlogWritten);
BENCHMARK(BM_AvlListInsertExtract)->Arg(1000)->Arg(100000);
BENCHMARK(BM_MultimapInsertExtract)->Arg(1000)->Arg(100000);
BENCHMARK_MAIN();
