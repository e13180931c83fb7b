/*
 * dlr_leveldb.cpp - delivery-report records in the LevelDB database "dlr",
 * keyed by the report's id.
 *
 * A "dlr.hdb" Tokyo Cabinet file left by an earlier installation is opened
 * when it exists and loaded first; a report read from it moves to LevelDB
 * the next time it is saved (its old record is then deleted), and the old
 * file is deleted once it holds no record.
 *
 * Saves and deletes are written behind. The report index calls them with
 * its lock held, for that lock guards the flags a save updates; they only
 * pack the record and queue the change, so that no thread waits for the
 * disk while it holds the lock every report operation takes. The queue is
 * one list in the order the changes came, which is the order of the index
 * lock's sections: a record saved and then deleted ends deleted, whichever
 * threads did it. Whoever needs its changes on disk (a message is answered
 * only once the record of its receipt is stored) calls the sync: it
 * writes everything queued so far in one write when nobody else writes,
 * else waits for the writer. Changes nobody waits for are written by the
 * next sync of any thread, and by the main loop's flush within a second.
 *
 * The report index takes the store's locks under its own (a record is
 * saved while the index lock guards its flags), so loading never calls
 * into the index during the walk, which holds the database's lock: the
 * walk reads the records, and they are judged (kept, or dropped from the
 * store) and handed to the index once it is done.
 */
#include "backends.h"

#include "cond.h"
#include "ldb.h"
#include "scoped.h"
#include "storage.h"
#include "tcdriver.h"
#include "xlog.h"
#include "xtime.h"

#include <pthread.h>

#include <cstdint>
#include <cstdio>
#include <string>
#include <utility>
#include <vector>

namespace {

ldb_t *dlr_ldb = nullptr;

// One queued change: the record's id and its packed record, or no value
// for a delete.
struct queued_change {
  std::string key;
  std::string value;
  bool remove;
};

// The changes not yet taken by a writer, in the order they came. The
// condition's mutex guards the queue, `writing` and the counters; it is
// taken under the index lock and never held while the database writes.
kjocond_t queue_written = KJOCOND_INITIALIZER;
std::vector<queued_change> queue;
bool writing = false;        // a batch is being written
uint64_t queued_count = 0;   // changes ever queued
uint64_t written_count = 0;  // of them, written (or failed) by now
uint64_t failed_batches = 0; // writes that failed
// The number of the last change this thread queued: what its sync waits for.
thread_local uint64_t t_last_queued = 0;

// A thread waiting in a sync while another writes. Each has a condition of
// its own: a written batch wakes just those it satisfied, and one still
// waiting is handed the writing when the writer is done, instead of every
// waiting thread waking (and taking the queue's lock, which saves take
// under the index lock) after every batch.
struct sync_waiter {
  explicit sync_waiter(uint64_t t) : target(t) {}
  sync_waiter(const sync_waiter &) = delete;
  sync_waiter &operator=(const sync_waiter &) = delete;
  ~sync_waiter() { pthread_cond_destroy(&woken); }
  const uint64_t target;
  bool lead = false; // handed the writing: `writing` stays set for it
  pthread_cond_t woken = PTHREAD_COND_INITIALIZER;
};
std::vector<sync_waiter *> waiters; // in the order they came; the queue's lock

// Wakes, and lets go of, the waiters whose changes are all written.
void wake_written()
{
  size_t kept = 0;
  for (sync_waiter *w : waiters) {
    if (w->target <= written_count)
      pthread_cond_signal(&w->woken);
    else
      waiters[kept++] = w;
  }
  waiters.resize(kept);
}

void enqueue(const char *id, const vbuf_t *packed)
{
  // Copied before the queue's lock is taken: the writer and every saving
  // thread wait on that lock, and the callers hold the index lock.
  queued_change change{id, packed != nullptr ? std::string(packed->ptr, packed->len) : std::string(),
                       packed == nullptr};
  cond_guard g(&queue_written);
  queue.push_back(std::move(change));
  t_last_queued = ++queued_count;
}

// Writes batches until everything queued before `target` is written;
// called with the queue's lock held and `writing` set by the caller, and
// returns with the lock held and the writing handed to a waiter whose
// changes are not yet written, or `writing` cleared without one.
void write_queued(cond_guard &g, uint64_t target)
{
  std::vector<queued_change> batch;
  std::vector<ldb_change_t> changes;
  while (written_count < target && !queue.empty()) {
    batch.swap(queue);
    const uint64_t upto = written_count + batch.size();
    g.unlock();
    changes.clear();
    changes.reserve(batch.size());
    for (const queued_change &c : batch)
      changes.push_back({c.key.data(), (int)c.key.size(), c.remove ? nullptr : c.value.data(),
                         c.remove ? 0 : (int)c.value.size()});
    // A failed write is logged by the LevelDB layer, which also keeps the
    // deletes it could not write and tries them again.
    int rc = ldb_update_records(dlr_ldb, changes.data(), (int)changes.size());
    batch.clear();
    g.lock();
    written_count = upto;
    if (rc != 0)
      failed_batches++;
    wake_written();
  }
  if (!waiters.empty()) {
    sync_waiter *next = waiters.front();
    waiters.erase(waiters.begin());
    next->lead = true;
    pthread_cond_signal(&next->woken);
    return;
  }
  writing = false;
}

// Waits until every change up to `target` is written, writing them itself
// when nobody else does: 0, or -1 when a write failed meanwhile.
int written_through(uint64_t target)
{
  cond_guard g(&queue_written);
  const uint64_t failed_before = failed_batches;
  if (written_count < target) {
    bool lead = !writing;
    if (writing) {
      sync_waiter me(target);
      waiters.push_back(&me);
      // Let go of by wake_written once its changes are written, or
      // handed the writing (a spurious wake-up finds neither).
      while (written_count < target && !me.lead)
        pthread_cond_wait(&me.woken, &queue_written.mutex);
      lead = me.lead;
    } else {
      writing = true;
    }
    if (lead)
      write_queued(g, target);
  }
  return failed_batches == failed_before ? 0 : -1;
}

// Drops the Tokyo Cabinet copy of a report that has one.
void drop_tc_copy(dlr_t *dlr)
{
  if (!(dlr->flags & DLR_FLAG_TC))
    return;
  dlr_tc_remove(dlr);
  dlr_tc_remove_if_empty();
}

// One record of the walk, read into the list `arg` but not yet judged:
// judging and keeping it needs the index.
int load_one(const char *key, int keylen, const char *value, int valuelen, time_t, void *arg)
{
  auto *found = static_cast<std::vector<dlr_t *> *>(arg);
  dlr_t *dlr = dlr_create();
  dlr->id = xstrndup(key, keylen);
  if (storage_unpack_dlr(dlr, value, valuelen) != 0) {
    xlog(XF_DLR + XL_WARNING, "%s: record of dlr %s is damaged, not loaded\n", "dlr_leveldb_loadall",
         dlr->id);
    dlr_free(dlr);
    return 0;
  }
  found->push_back(dlr);
  return 0;
}

} // namespace

int dlr_leveldb_init(void)
{
  dlr_tc_init2(TC_EXISTING_ONLY);
  dlr_ldb = ldb_open("dlr");
  return dlr_ldb != nullptr ? 0 : -1;
}

void dlr_leveldb_shutdown(void)
{
  // What is still queued is written before the database closes.
  dlr_leveldb_flush();
  dlr_tc_shutdown();
  xlog(XF_DLR + XL_DEBUG, "%s: enter with db at %p\n", __func__, (void *)dlr_ldb);
  ldb_close(dlr_ldb);
  dlr_ldb = nullptr;
}

int dlr_leveldb_save(dlr_t *dlr)
{
  if (dlr == nullptr || dlr->id == nullptr || dlr_ldb == nullptr)
    return 0;
  char stack[1024];
  vbuf_t buf;
  vbuf_initbuf(&buf, stack, sizeof stack);
  storage_pack_dlr(&buf, dlr);
  int rc = dlr_leveldb_save_packed(dlr, &buf);
  vbuf_freeptr(&buf);
  return rc;
}

int dlr_leveldb_save_packed(dlr_t *dlr, const vbuf_t *packed)
{
  if (dlr == nullptr || dlr->id == nullptr || dlr_ldb == nullptr)
    return 0;
  xlog(XF_DLR + XL_DEBUG, "%s: enter id %s\n", "dlr_leveldb_save", dlr->id);
  enqueue(dlr->id, packed);
  dlr->flags |= DLR_FLAG_LEVELDB;
  drop_tc_copy(dlr);
  return 0;
}

int dlr_leveldb_remove(dlr_t *dlr)
{
  if (dlr == nullptr || dlr->id == nullptr)
    return 0;
  drop_tc_copy(dlr);
  if (!(dlr->flags & DLR_FLAG_LEVELDB) || dlr_ldb == nullptr)
    return 0;
  xlog(XF_DLR + XL_DEBUG, "%s: enter id %s\n", __func__, dlr->id);
  enqueue(dlr->id, nullptr);
  return 0;
}

int dlr_leveldb_sync(void)
{
  return t_last_queued > 0 ? written_through(t_last_queued) : 0;
}

int dlr_leveldb_flush(void)
{
  uint64_t target;
  {
    cond_guard g(&queue_written);
    target = queued_count;
  }
  return written_through(target);
}

int dlr_leveldb_loadall(int readonly)
{
  dlr_tc_loadall(readonly);
  dlr_tc_remove_if_empty();
  std::vector<dlr_t *> found;
  ldb_foreach(dlr_ldb, load_one, &found);
  time_t now = xgetsecs2(__func__);
  int loaded = 0, skipped = 0;
  for (dlr_t *dlr : found) {
    if (storage_hooks->dlr_allow_load(dlr, now)) {
      loaded++;
      // The stored flags word tells where the record was written from,
      // not where it is now.
      dlr->flags &= ~(DLR_FLAG_TC | DLR_FLAG_LEVELDB);
      dlr->flags |= DLR_FLAG_LEVELDB;
      storage_hooks->dlr_cache_from_load(dlr);
    } else {
      skipped++;
      if (!readonly)
        ldb_update_record2(dlr_ldb, dlr->id, -1, nullptr);
      dlr_free(dlr);
    }
    char suffix[64];
    snprintf(suffix, sizeof suffix, ", %d loaded %d skipped", loaded, skipped);
    periodic_log("loading DLRs from the database", suffix);
  }
  periodic_log(nullptr, nullptr);
  return 0;
}
