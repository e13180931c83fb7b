/*
 * qeinfo_leveldb.cpp - message-status records in the LevelDB database
 * "qeinfo", keyed by message id, with the insertion order kept in a chain.
 *
 * Besides the records the database holds "first" (the oldest id still
 * chained), "next-<id>" (the id recorded right after <id>) and "last" (the
 * newest id). A trim walks the chain from "first", so the oldest records
 * go first whatever their ids look like. The count lock serialises the
 * chain's writers and trims (the count, the newest id and the chain);
 * finds take no lock.
 *
 * Writes are behind: a status change is taken from its entry at once and
 * queued, and the caller goes on without waiting for the store (a message
 * is queued and answered on the strength of its queue-entry store, not of
 * its status record). Changes gather until kWriteBatch wait, or until the
 * main loop's flush in the next second; then whoever queues one while
 * nobody writes becomes the writer for everything queued so far: it reads
 * each record once, applies every change of the batch to it in the order
 * they came, and writes all records and chain links in one write. So the
 * changes a message goes through within a moment (queued, sent, its
 * receipt) mostly reach the store as one record. A find or a trim first
 * waits until everything queued before it is written, so a status query
 * sees every change made before it, and so do the chain and the count.
 *
 * A "qeinfo.bdb" left by an earlier installation stays open as a read
 * fallback: a record found only there is rewritten here on its next
 * change, and the old file is trimmed with whatever room is left and
 * deleted once empty.
 */
#include "backends.h"

#include "ldb.h"
#include "qeinfo.h"
#include "queuetype.h"
#include "scoped.h"
#include "storage.h"
#include "tcdriver.h"
#include "xlog.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <deque>
#include <cstring>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

int qeinfo_tc_init2(int flags);
void qeinfo_tc_remove_if_empty(void);

namespace {

constexpr const char *kFirst = "first";
constexpr const char *kLast = "last";
constexpr const char *kNextPrefix = "next-";
constexpr int kMaxMissing = 100;

ldb_t *qeinfo_ldb = nullptr;
int qeinfo_leveldb_count = 0;
std::string last_id;
// The ids this process chained, oldest first, under the count lock. Once
// the first of them is the chain's "first" (from the start when the chain
// was empty, or when a trim reached them), they are the whole chain and a
// trim takes what it removes from here instead of reading record and link
// of each: at full speed a trim removes a second's worth of records.
std::deque<std::string> chained_ids;
bool chained_ids_whole = false;
mutex_t *qeinfo_leveldb_count_lock = nullptr;
std::atomic<time_t> qeinfo_leveldb_lasttrim{0};

// A status change waiting to be written: what it sets, taken from its
// entry when it was queued (the entry may be gone by the time it is
// written).
struct pending_change {
  std::string id;
  int status;
  bool with_entry;   // from an entry: makes the record when there is none
  time_t startsecs;  // the entry's start time (kept only by a new record)
  bool has_user;
  std::string user;
};

// Changes queued and not yet taken by a writer, in the order they came.
// Its mutex guards the queue, `writing` and the counters.
kjocond_t pending_written = KJOCOND_INITIALIZER;
std::vector<pending_change> pending;
bool writing = false;         // a batch is being written
uint64_t queued_count = 0;    // changes ever queued
uint64_t written_count = 0;   // of them, written (or given up) by now
int flush_waiters = 0;        // callers waiting for written_count
// A batch is written once this many changes wait (or at the main loop's
// flush, a find or a trim).
constexpr size_t kWriteBatch = 4096;
// Past this many queued changes a caller waits for the writer instead of
// adding more: the queue's memory stays bounded when the store falls behind.
constexpr size_t kMaxPending = 65536;

bool is_chain_key(const char *key, int keylen)
{
  std::string_view k(key, (size_t)keylen);
  return k == kFirst || k == kLast || k.starts_with(kNextPrefix);
}

int count_one(const char *key, int keylen, const char *, int, time_t, void *arg)
{
  if (!is_chain_key(key, keylen))
    ++*static_cast<int *>(arg);
  return 0;
}

// Reads key into out: 0 (out empty when absent) or -1.
int read_text(const std::string &key, std::string &out)
{
  vbuf_t v;
  vbuf_init0(&v);
  int rc = ldb_read_vbuf2(qeinfo_ldb, key.data(), (int)key.size(), &v);
  out.assign(vbuf_notnull(&v), (size_t)v.len);
  vbuf_freeptr(&v);
  return rc;
}

// Reads the LevelDB record of id: 1 found (info filled), 0 absent.
int find_ldb(const char *id, qeinfo_t *info)
{
  std::string value;
  if (read_text(id, value) != 0 || value.empty())
    return 0;
  xlog(XF_GENERAL + XL_DEBUG2, "%s: found qeinfo for `%s' with length %d\n", "qeinfo_leveldb_find",
       id, (int)value.size());
  return storage_unpack_qeinfo(info, value.data(), (int)value.size()) == 0 ? 1 : 0;
}

// One record as a batch leaves it: read once, changed by every change of
// the batch for its id.
struct batch_record {
  qeinfo_t info;
  bool exists = false;  // in LevelDB already: rewritten, never chained again
  bool known = false;   // exists here or in the old file, or made by the batch
  bool chain = false;   // new here and made from an entry: chained
  bool dirty = false;
};

// Writes a batch of changes in one write: every record it touches is read
// once and gets all its changes in their order; records new to LevelDB that
// came with an entry are chained behind the newest id in the order their
// ids first came. The record, its link and "last" go in one write, so the
// chain never names a record that is not there, and the count moves only
// when all are written.
void write_batch(std::vector<pending_change> &batch)
{
  mutex_guard guard(qeinfo_leveldb_count_lock);
  std::unordered_map<std::string_view, batch_record> records;
  std::vector<std::string_view> order;
  records.reserve(batch.size());
  order.reserve(batch.size());
  for (pending_change &c : batch) {
    auto [it, first] = records.try_emplace(c.id);
    batch_record &r = it->second;
    if (first) {
      qeinfo_init(&r.info);
      r.exists = find_ldb(c.id.c_str(), &r.info) == 1;
      r.known = r.exists || qeinfo_tc_find(c.id.c_str(), &r.info) == 1;
      order.push_back(it->first);
    }
    // Without an entry only a record that exists somewhere changes.
    if (!r.known && !c.with_entry)
      continue;
    if (!r.exists && c.with_entry)
      r.chain = true;
    r.known = true;
    r.dirty = true;
    r.info.status = (yrp_status_t)c.status;
    if (c.with_entry) {
      // The first start time stays: later entries of the same id (reports,
      // retries) carry their own.
      if (r.info.startsecs == 0)
        r.info.startsecs = c.startsecs;
      if (c.has_user) {
        vbuf_init(&r.info.username);
        vbuf_append2(&r.info.username, c.user.data(), (int)c.user.size());
      }
    }
  }

  std::vector<vbuf_t> packed(order.size());
  std::vector<std::string> links;
  links.reserve(order.size());
  std::vector<ldb_change_t> changes;
  changes.reserve(order.size() * 2 + 1);
  std::string last = last_id;
  const bool chain_was_empty = last_id.empty();
  int added = 0;
  for (size_t i = 0; i < order.size(); i++) {
    batch_record &r = records[order[i]];
    vbuf_init0(&packed[i]);
    if (!r.dirty)
      continue;
    storage_pack_qeinfo(&packed[i], &r.info);
    const std::string_view id = order[i];
    changes.push_back({id.data(), (int)id.size(), packed[i].ptr, (int)packed[i].len});
    if (!r.chain)
      continue;
    links.push_back(last.empty() ? std::string(kFirst) : kNextPrefix + last);
    changes.push_back({links.back().data(), (int)links.back().size(), id.data(), (int)id.size()});
    xlog(XF_GENERAL + XL_DEBUG2, "%s: chaining `%.*s' behind '%s'\n", "save_record", (int)id.size(), id.data(),
         links.back().c_str());
    last.assign(id);
    added++;
  }
  if (added > 0)
    changes.push_back({kLast, -1, last.data(), (int)last.size()});
  // A failed write is logged by the LevelDB layer; the route log goes on.
  int rc = ldb_update_records(qeinfo_ldb, changes.data(), (int)changes.size());
  if (rc == 0) {
    qeinfo_leveldb_count += added;
    if (added > 0)
      last_id = last;
    // A batch that starts the chain afresh ("first" names its first id)
    // makes what this process chains the whole chain.
    if (added > 0 && chain_was_empty) {
      chained_ids.clear();
      chained_ids_whole = true;
    }
    for (size_t i = 0; i < order.size(); i++)
      if (records[order[i]].chain && records[order[i]].dirty)
        chained_ids.emplace_back(order[i]);
  }
  xlog(XF_GENERAL + XL_DEBUG2, "%s: %d changes, %d records chained, write returned %d, now there are %d records\n",
       "save_record", (int)batch.size(), added, rc, qeinfo_leveldb_count);
  for (vbuf_t &v : packed)
    vbuf_freeptr(&v);
  for (auto &[id, r] : records)
    qeinfo_destroy(&r.info);
}

// Writes batches while the queue holds changes, at most `rounds` of them
// (0: until it is empty); called with the queue's lock held and `writing`
// set by the caller, and returns with the lock held and `writing` cleared.
void write_pending(cond_guard &g, int rounds)
{
  std::vector<pending_change> batch;
  for (int round = 0; !pending.empty() && (rounds == 0 || round < rounds); round++) {
    batch.swap(pending);
    const uint64_t upto = written_count + batch.size();
    g.unlock();
    write_batch(batch);
    batch.clear();
    g.lock();
    written_count = upto;
    if (flush_waiters > 0)
      g.broadcast();
  }
  writing = false;
  // Callers held back by a full queue, or waiting for a flush, may go on
  // (or write themselves).
  if (flush_waiters > 0)
    g.broadcast();
}

// Queues one change. A caller who finds a full batch waiting and nobody
// writing writes it (its own change with it); the others go on at once.
int queue_change(pending_change &&c)
{
  if (qeinfo_ldb == nullptr)
    return 0;
  cond_guard g(&pending_written);
  while (pending.size() >= kMaxPending && writing) {
    flush_waiters++;
    g.wait();
    flush_waiters--;
  }
  pending.push_back(std::move(c));
  queued_count++;
  if (!writing && pending.size() >= kWriteBatch) {
    writing = true;
    write_pending(g, 1);
  }
  return 0;
}

// Waits until every change queued before the call is written, writing
// them itself when nobody else does.
void flush_pending(void)
{
  cond_guard g(&pending_written);
  const uint64_t target = queued_count;
  while (written_count < target) {
    if (!writing) {
      writing = true;
      write_pending(g, 0);
      continue;
    }
    flush_waiters++;
    g.wait();
    flush_waiters--;
  }
}

// Removes the oldest `excess` records (at most the whole chain) when the
// chain is the list of ids this process chained, with their links, and
// points "first" at the next one, in one write; called with the count
// lock held. Every chained id has its record: a record and its link are
// written together and removed together. Returns how many went.
int trim_chained(int excess)
{
  const size_t n = std::min(chained_ids.size(), (size_t)excess);
  std::vector<std::string> links;
  links.reserve(n);
  std::vector<ldb_change_t> changes;
  changes.reserve(n * 2 + 2);
  for (size_t i = 0; i < n; i++) {
    const std::string &id = chained_ids[i];
    links.push_back(kNextPrefix + id);
    changes.push_back({id.data(), (int)id.size(), nullptr, 0});
    changes.push_back({links.back().data(), (int)links.back().size(), nullptr, 0});
  }
  const std::string next = n < chained_ids.size() ? chained_ids[n] : std::string();
  changes.push_back({kFirst, -1, next.data(), (int)next.size()});
  if (next.empty())
    changes.push_back({kLast, -1, nullptr, 0});
  int rc = ldb_update_records(qeinfo_ldb, changes.data(), (int)changes.size());
  xlog(XF_GENERAL + XL_DEBUG2, "%s: removing %d records and updating '%s' to `%s' returned %d\n",
       "qeinfo_leveldb_trim", (int)n, kFirst, next.c_str(), rc);
  if (rc != 0)
    return 0;
  chained_ids.erase(chained_ids.begin(), chained_ids.begin() + (std::ptrdiff_t)n);
  qeinfo_leveldb_count -= (int)n;
  if (next.empty())
    last_id.clear();
  return (int)n;
}

} // namespace

int qeinfo_leveldb_init(void)
{
  qeinfo_tc_init2(TC_EXISTING_ONLY);
  qeinfo_ldb = ldb_open("qeinfo");
  if (qeinfo_ldb == nullptr)
    return -1;
  qeinfo_tc_remove_if_empty();
  last_id.clear();
  if (qeinfo_leveldb_count_lock == nullptr)
    qeinfo_leveldb_count_lock = mutex_create2(__func__);

  profiling_t prof;
  profiling_init(&prof);
  profiling_start(&prof);
  int count = 0;
  ldb_foreach(qeinfo_ldb, count_one, &count);
  qeinfo_leveldb_count = count;
  read_text(kLast, last_id);
  chained_ids.clear();
  // With no chain on disk every record chained from now on is ours.
  chained_ids_whole = last_id.empty();
  xlog(XF_GENERAL + XL_DEBUG, "%s: found %d records\n", __func__, count);
  vbuf_t op;
  vbuf_init0(&op);
  vbuf_append(&op, "counting ");
  vbuf_appendint(&op, count);
  vbuf_append(&op, " qeinfo/leveldb records");
  profiling_complete(&prof, &op);
  vbuf_freeptr(&op);
  profiling_release(&prof);
  if (!last_id.empty())
    xlog(XF_GENERAL + XL_DEBUG, "%s: restored last id `%s'\n", __func__, last_id.c_str());
  return 0;
}

void qeinfo_leveldb_shutdown(void)
{
  flush_pending();
  qeinfo_tc_shutdown();
  ldb_close(qeinfo_ldb);
  qeinfo_ldb = nullptr;
  mutex_destroy(qeinfo_leveldb_count_lock);
  qeinfo_leveldb_count_lock = nullptr;
  last_id.clear();
  last_id.shrink_to_fit();
  chained_ids.clear();
  chained_ids.shrink_to_fit();
  chained_ids_whole = false;
  qeinfo_leveldb_count = 0;
  qeinfo_leveldb_lasttrim = 0;
}

int qeinfo_leveldb_find(const char *id, qeinfo_t *info)
{
  if (id == nullptr || info == nullptr)
    return 0;
  xlog(XF_GENERAL + XL_DEBUG2, "%s: enter for qe `%s'\n", __func__, id);
  flush_pending();
  return find_ldb(id, info);
}

int qeinfo_leveldb_update(QE *qe, int status)
{
  if (qe == nullptr)
    return 0;
  xlog(XF_GENERAL + XL_DEBUG2, "%s: enter for qe `%s' with status %d\n", __func__, qe_id_s(qe),
       status);
  qeinfo_t from;
  qeinfo_init(&from);
  qeinfo_update(&from, status, qe);
  pending_change c{qe_id_s(qe), status, true, from.startsecs, from.username.len > 0,
                   std::string(vbuf_notnull(&from.username), (size_t)from.username.len)};
  qeinfo_destroy(&from);
  return queue_change(std::move(c));
}

int qeinfo_leveldb_set_status(const char *id, int status)
{
  if (id == nullptr)
    return 0;
  xlog(XF_GENERAL + XL_DEBUG2, "%s: enter for qe `%s' with status %d\n", __func__, id, status);
  return queue_change(pending_change{id, status, false, 0, false, std::string()});
}

void qeinfo_leveldb_flush(void)
{
  flush_pending();
}

int qeinfo_leveldb_trim(int maxsize, time_t now)
{
  if (qeinfo_leveldb_count_lock == nullptr)
    return 0;
  // Called for every new record but trims at most once a second: the
  // common case leaves without the lock that every save takes. The first
  // caller of a new second claims its trim and the others of that second
  // go on at once: under load a trim writes the removal of a second's
  // records, and a caller that waited for it would hold up its session.
  time_t last = qeinfo_leveldb_lasttrim.load(std::memory_order_relaxed);
  do {
    if (now <= last)
      return 0;
  } while (!qeinfo_leveldb_lasttrim.compare_exchange_weak(last, now, std::memory_order_relaxed));
  // The chain and the count include every change queued before the trim.
  flush_pending();
  mutex_guard guard(qeinfo_leveldb_count_lock);
  xlog(XF_GENERAL + XL_DEBUG2, "%s: enter with maxsize %d and current count %d\n", __func__,
       maxsize, qeinfo_leveldb_count);
  profiling_t prof;
  profiling_init(&prof);
  profiling_start(&prof);
  int excess = qeinfo_leveldb_count - maxsize;
  int removed = 0;
  if (excess > 0 && chained_ids_whole) {
    removed = trim_chained(excess);
  } else if (excess > 0) {
    // The walk only reads; what it removes, and the new "first", go in one
    // write at the end, so a failed write leaves chain and count as they
    // were.
    std::vector<std::string> gone;
    std::string current;
    bool failed = read_text(kFirst, current) != 0;
    int missing = 0;
    int found = 0;
    while (!failed && found < excess && !current.empty()) {
      std::string value;
      int rc = read_text(current, value);
      xlog(XF_GENERAL + XL_DEBUG2, "%s: fetching record `%s' returned %d and %d bytes\n", __func__,
           current.c_str(), rc, (int)value.size());
      if (rc != 0)
        break;
      if (!value.empty()) {
        gone.push_back(current);
        found++;
      } else if (++missing > kMaxMissing) {
        xlog(XF_GENERAL + XL_DEBUG, "%s: more than %d missing records, last one was `%s'\n",
             __func__, kMaxMissing, current.c_str());
        break;
      }
      std::string nextkey = kNextPrefix + current;
      std::string following;
      rc = read_text(nextkey, following);
      xlog(XF_GENERAL + XL_DEBUG2, "%s: fetching record `%s' returned %d and data `%s'\n", __func__,
           nextkey.c_str(), rc, following.c_str());
      if (rc != 0)
        break;
      gone.push_back(std::move(nextkey));
      current = following;
    }
    std::vector<ldb_change_t> changes;
    changes.reserve(gone.size() + 2);
    for (const std::string &key : gone)
      changes.push_back({key.data(), (int)key.size(), nullptr, 0});
    changes.push_back({kFirst, -1, current.data(), (int)current.size()});
    // The walk reached the end of the chain: nothing is chained any more.
    if (current.empty())
      changes.push_back({kLast, -1, nullptr, 0});
    int rc = ldb_update_records(qeinfo_ldb, changes.data(), (int)changes.size());
    xlog(XF_GENERAL + XL_DEBUG2, "%s: removing %d records and updating '%s' to `%s' returned %d\n",
         __func__, found, kFirst, current.c_str(), rc);
    if (rc == 0) {
      removed = found;
      qeinfo_leveldb_count -= removed;
      if (current.empty()) {
        last_id.clear();
        chained_ids.clear();
        chained_ids_whole = true;
      } else {
        // The walk may have reached the ids this process chained: those
        // it removed leave the list, and when the new "first" heads the
        // list, the list is the whole chain from now on.
        for (const std::string &key : gone)
          if (!chained_ids.empty() && key == chained_ids.front())
            chained_ids.pop_front();
        if (!chained_ids.empty() && current == chained_ids.front())
          chained_ids_whole = true;
      }
    }
  }
  // Whatever room LevelDB leaves goes to the old file (none while LevelDB
  // is over the limit).
  unsigned int room = (unsigned int)(maxsize - qeinfo_leveldb_count);
  qeinfo_tc_trim(room > (unsigned int)INT32_MAX ? INT32_MAX : (int)room, now);
  qeinfo_tc_remove_if_empty();
  vbuf_t op;
  vbuf_init0(&op);
  vbuf_append(&op, "removing the ");
  vbuf_appendint(&op, removed);
  vbuf_append(&op, " oldest qeinfo records");
  profiling_complete(&prof, &op);
  vbuf_freeptr(&op);
  profiling_release(&prof);
  return 0;
}
