// Storing and removing 100,000 queue entries of a typical size (addresses,
// a 160-character text, user, connector and the usual numbers) through the
// Tokyo Cabinet and LevelDB back ends of the queue-entry store. Reports
// entries per second for the store and the remove pass, the record bytes
// handed to the back end per entry, and the store's size on disk per entry
// after the store pass.
#include <benchmark/benchmark.h>

#include "qe_db.h"
#include "queuetype.h"
#include "storage.h"
#include "xtime.h"

#include <filesystem>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

// Each case fills memory with its entries once, then opens the chosen back end in a fresh
// temporary directory, saves the entries, measures the store on disk, removes them and closes the
// store. Building and packing happen before the benchmark loop, so neither counts towards the
// passes. The global spooldir and the back-end choice are shared with the store code: both must be
// set before qe_db_init, and run sets them again on its way out for whatever follows.
constexpr int kEntries = 100000;

// Number n goes into the id and the destination, so no two entries share a key: n = 5 gives id
// 1000000000000005 and destination 4915110000005. With n below 100,000 both keep their width. The
// caller frees the entry.
QE *typical_entry(int n)
{
  QE *qe = qe_create_at(1700000000);
  qe_option_add(qe, YRP_KEY_ID, std::to_string(1000000000000000LL + n).c_str());
  qe_option_add(qe, YRP_KEY_SOURCEADDR, "4917012345678");
  qe_option_add(qe, YRP_KEY_DESTADDR, ("49151" + std::to_string(10000000 + n)).c_str());
  qe_option_add(qe, YRP_KEY_MESSAGE, std::string(160, 'm').c_str());
  qe_option_add(qe, YRP_KEY_USERNAME, "customer1");
  qe_option_add(qe, YRP_KEY_CONNECTOR, "smpp-in");
  qe_option_addint(qe, YRP_KEY_DLR, 1);
  qe_option_addint(qe, YRP_KEY_STARTSECS, 1700000000);
  qe_option_addint(qe, YRP_KEY_VP, 86400);
  qe_option_add(qe, YRP_KEY_REMOTEIP, "192.0.2.10");
  return qe;
}

// Takes a single file or a whole directory tree, because one back end is measured as a file and
// the other as a directory. A path that is neither counts as 0.
uintmax_t disk_size(const std::string &path)
{
  uintmax_t total = 0;
  if (fs::is_regular_file(path))
    return fs::file_size(path);
  if (fs::is_directory(path))
    for (auto &e : fs::recursive_directory_iterator(path))
      if (e.is_regular_file())
        total += e.file_size();
  return total;
}

void run(benchmark::State &state, backend_t backend)
{
  char tmpl[] = "/tmp/quz_bench_store_XXXXXX";
  // mkdtemp writes the final name into tmpl itself, so this must be a writable array.
  if (mkdtemp(tmpl) == nullptr) {
    state.SkipWithError("mkdtemp");
    return;
  }
  std::string dir = tmpl;
  char *saved = spooldir;
  spooldir = tmpl;
  std::vector<QE *> entries;
  size_t record_bytes = 0;
  for (int i = 0; i < kEntries; i++) {
    entries.push_back(typical_entry(i));
    vbuf_t b;
    vbuf_init0(&b);
    storage_pack_qe(&b, entries.back());
    // The key is counted with the record: the 16-digit id and one more byte add 17 to the packed
    // length.
    record_bytes += b.len + 1 + strlen(qe_id_s(entries.back()));
    vbuf_freeptr(&b);
  }
  const std::string store = backend == BACKEND_TC ? dir + "/qe.hdb" : dir + "/leveldb/qe";
  double stored_per_sec = 0, removed_per_sec = 0, disk_per_entry = 0;
  for (auto _ : state) {
    qe_db_setbackend(backend);
    qe_db_init();
    auto t0 = std::chrono::steady_clock::now();
    for (QE *qe : entries)
      qe_db_save(nullptr, qe, nullptr);
    auto t1 = std::chrono::steady_clock::now();
    disk_per_entry = (double)disk_size(store) / kEntries;
    for (QE *qe : entries)
      qe_db_remove(qe, 0);
    auto t2 = std::chrono::steady_clock::now();
    qe_db_shutdown();
    stored_per_sec = kEntries / std::chrono::duration<double>(t1 - t0).count();
    removed_per_sec = kEntries / std::chrono::duration<double>(t2 - t1).count();
  }
  // An entry counts twice, once saved and once removed, so one iteration is 200,000 items.
  state.SetItemsProcessed(state.iterations() * kEntries * 2);
  state.counters["stored_per_s"] = stored_per_sec;
  state.counters["removed_per_s"] = removed_per_sec;
  state.counters["record_bytes_per_entry"] = (double)record_bytes / kEntries;
  state.counters["disk_bytes_per_entry"] = disk_per_entry;
  for (QE *qe : entries)
    qe_free0(qe);
  qe_db_setbackend(BACKEND_TC);
  // spooldir points into the local array tmpl until here and must not keep that address after the
  // return.
  spooldir = saved;
  fs::remove_all(dir);
}

void BM_StoreRemoveTokyoCabinet(benchmark::State &state)
{
  run(state, BACKEND_TC);
}
// One iteration is already 200,000 store operations, and the counters hold the figures of the last
// iteration only.
BENCHMARK(BM_StoreRemoveTokyoCabinet)->Iterations(1)->Unit(benchmark::kMillisecond);

void BM_StoreRemoveLevelDB(benchmark::State &state)
{
  run(state, BACKEND_LEVELDB);
}
BENCHMARK(BM_StoreRemoveLevelDB)->Iterations(1)->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
