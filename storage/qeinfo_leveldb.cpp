/*
 * qeinfo_leveldb.cpp - message-status records in the LevelDB database
 * "qeinfo", keyed by message id, with the insertion order kept in a chain.
 *
 * Besides the records the database holds "first" (the oldest id still
 * chained), "next-<id>" (the id recorded right after <id>) and "last" (the
 * newest id). A trim walks the chain from "first", so the oldest records
 * go first whatever their ids look like. The count lock serialises the
 * chain's writers and trims (the count, the newest id and the chain);
 * finds take no lock. New records are chained in groups: a saver queues
 * its record, and whoever finds no group being chained takes everything
 * queued, chains it in the order it arrived with one write and one hold of
 * the count lock, and hands the result to every saver of the group; a
 * status change of an existing record takes no lock at all.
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

#include <atomic>
#include <cstdio>
#include <cstring>
#include <set>
#include <string>
#include <string_view>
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
mutex_t *qeinfo_leveldb_count_lock = nullptr;
std::atomic<time_t> qeinfo_leveldb_lasttrim{0};

// A new record waiting to be chained.
struct chain_entry {
  const char *id;
  const vbuf_t *record;
  int rc = -1;
  bool done = false;
};
kjocond_t chain_written = KJOCOND_INITIALIZER; // its mutex: the queue and `chaining`
std::vector<chain_entry *> chain_queue;
bool chaining = false; // a group is being chained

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

// Chains a group of new records behind the newest id, in their order,
// with one write; a record that exists already (or comes twice in the
// group) is only rewritten. The record, its link and "last" go in one
// write, so the chain never names a record that is not there and the
// count moves only when all are. The result is the group's.
int chain_group(const std::vector<chain_entry *> &group)
{
  mutex_guard guard(qeinfo_leveldb_count_lock);
  std::vector<ldb_change_t> changes;
  // The chain keys the changes point into, with the id each one names.
  std::vector<std::pair<const char *, std::string>> links;
  links.reserve(group.size());
  changes.reserve(group.size() * 2 + 1);
  std::set<std::string_view> seen;
  std::string last = last_id;
  int added = 0;
  for (const chain_entry *e : group) {
    const int idlen = (int)strlen(e->id);
    const ldb_change_t record{e->id, idlen, e->record->ptr, (int)e->record->len};
    std::string existing;
    if (seen.count(e->id) != 0 || (read_text(e->id, existing) == 0 && !existing.empty())) {
      xlog(XF_GENERAL + XL_DEBUG2, "%s: record `%s' already exists, clearing the increase flag\n",
           "save_record", e->id);
      changes.push_back(record);
      continue;
    }
    seen.insert(e->id);
    links.emplace_back(e->id, last.empty() ? std::string(kFirst) : kNextPrefix + last);
    const std::string &link = links.back().second;
    changes.push_back(record);
    changes.push_back({link.data(), (int)link.size(), e->id, idlen});
    last = e->id;
    added++;
  }
  if (added > 0)
    changes.push_back({kLast, -1, last.data(), (int)last.size()});
  int rc = ldb_update_records(qeinfo_ldb, changes.data(), (int)changes.size());
  if (rc == 0) {
    qeinfo_leveldb_count += added;
    if (added > 0)
      last_id = last;
  }
  for (const auto &[id, link] : links)
    xlog(XF_GENERAL + XL_DEBUG2, "%s: chaining `%s' behind '%s' returned %d, now there are %d records\n",
         "save_record", id, link.c_str(), rc, qeinfo_leveldb_count);
  return rc;
}

// Saves one record; a new record is queued to be chained (see
// chain_group) and the call returns once its group has been written.
int save_record(const char *id, const qeinfo_t *info, bool isnew)
{
  vbuf_t buf;
  vbuf_init0(&buf);
  storage_pack_qeinfo(&buf, info);
  if (!isnew || qeinfo_ldb == nullptr) {
    // A status change touches neither the count nor the chain: no lock.
    int rc = ldb_update_record2(qeinfo_ldb, id, -1, &buf);
    vbuf_freeptr(&buf);
    return rc;
  }
  chain_entry me{id, &buf};
  cond_guard g(&chain_written);
  chain_queue.push_back(&me);
  while (chaining && !me.done)
    g.wait();
  if (!me.done) {
    std::vector<chain_entry *> group;
    group.swap(chain_queue);
    chaining = true;
    g.unlock();
    int rc = chain_group(group);
    g.lock();
    for (chain_entry *e : group) {
      e->rc = rc;
      e->done = true;
    }
    chaining = false;
    g.broadcast();
  }
  g.unlock();
  vbuf_freeptr(&buf);
  return me.rc;
}

// The status (and entry fields) applied to the record of id, taken from
// LevelDB or else from the old file; without an entry only a record that
// exists somewhere changes.
int update(const char *id, int status, const QE *qe)
{
  qeinfo_t info;
  qeinfo_init(&info);
  int rc = 0;
  bool isnew = false;
  bool found = find_ldb(id, &info) == 1;
  if (!found) {
    found = qeinfo_tc_find(id, &info) == 1;
    // A record of the old file moves here; only a new message id (an
    // update with its entry) is chained.
    isnew = qe != nullptr;
  }
  if (found || qe != nullptr) {
    qeinfo_update(&info, status, qe);
    rc = save_record(id, &info, isnew);
  }
  qeinfo_destroy(&info);
  return rc;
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
  qeinfo_tc_shutdown();
  ldb_close(qeinfo_ldb);
  qeinfo_ldb = nullptr;
  mutex_destroy(qeinfo_leveldb_count_lock);
  qeinfo_leveldb_count_lock = nullptr;
  last_id.clear();
  last_id.shrink_to_fit();
  qeinfo_leveldb_count = 0;
  qeinfo_leveldb_lasttrim = 0;
}

int qeinfo_leveldb_find(const char *id, qeinfo_t *info)
{
  if (id == nullptr || info == nullptr)
    return 0;
  xlog(XF_GENERAL + XL_DEBUG2, "%s: enter for qe `%s'\n", __func__, id);
  return find_ldb(id, info);
}

int qeinfo_leveldb_update(QE *qe, int status)
{
  if (qe == nullptr)
    return 0;
  xlog(XF_GENERAL + XL_DEBUG2, "%s: enter for qe `%s' with status %d\n", __func__, qe_id_s(qe),
       status);
  return update(qe_id_s(qe), status, qe);
}

int qeinfo_leveldb_set_status(const char *id, int status)
{
  if (id == nullptr)
    return 0;
  xlog(XF_GENERAL + XL_DEBUG2, "%s: enter for qe `%s' with status %d\n", __func__, id, status);
  return update(id, status, nullptr);
}

int qeinfo_leveldb_trim(int maxsize, time_t now)
{
  if (qeinfo_leveldb_count_lock == nullptr)
    return 0;
  // Called for every new record but trims at most once a second: the
  // common case leaves without the lock that every save takes.
  if (now <= qeinfo_leveldb_lasttrim.load(std::memory_order_relaxed))
    return 0;
  mutex_guard guard(qeinfo_leveldb_count_lock);
  if (now <= qeinfo_leveldb_lasttrim)
    return 0;
  xlog(XF_GENERAL + XL_DEBUG2, "%s: enter with maxsize %d and current count %d\n", __func__,
       maxsize, qeinfo_leveldb_count);
  profiling_t prof;
  profiling_init(&prof);
  profiling_start(&prof);
  int excess = qeinfo_leveldb_count - maxsize;
  int removed = 0;
  if (excess > 0) {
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
      if (current.empty())
        last_id.clear();
    }
  }
  // Whatever room LevelDB leaves goes to the old file (none while LevelDB
  // is over the limit).
  unsigned int room = (unsigned int)(maxsize - qeinfo_leveldb_count);
  qeinfo_tc_trim(room > (unsigned int)INT32_MAX ? INT32_MAX : (int)room, now);
  qeinfo_tc_remove_if_empty();
  qeinfo_leveldb_lasttrim = now;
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
