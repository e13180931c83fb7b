/*
 * ldb.cpp - LevelDB helpers.
 *
 * The shared option objects are counted by the databases open; the count
 * and the objects are guarded by one lock, taken only by open and close.
 *
 * A handle (ldb_t) holds its LevelDB database under a reader-writer lock:
 * every read, write and walk holds it shared; only a reopen holds it
 * exclusively, and a reopen only tries the lock, so no operation ever
 * waits for one (a walk's callback may use its own database). The state
 * of failures (whether a reopen is due, the deletes to apply again, the
 * count of errors not logged) has a mutex of its own.
 *
 * Writes are committed in groups (group_commit.h): a writer queues its
 * changes, and whoever finds no write in progress takes everything queued
 * so far (its own changes with it) and applies it as one LevelDB write
 * batch; the others wait for that write and return its result. A batch is
 * whatever arrived while the previous one was being written, so a lone
 * writer writes at once, and under load the writers of all sessions share
 * one write and one pass over the failure state. Every writer of a batch
 * gets the batch's result: a failed write fails all of them. Within a
 * batch the changes keep their order of arrival, so a key changed twice
 * ends as the later change left it.
 */
#include "ldb.h"

#include "group_commit.h"
#include "xlog.h"
#include "xtime.h"
#include "scoped.h"

#include <cerrno>
#include <chrono>
#include <cstring>
#include <mutex> // std::unique_lock of the shared_mutex
#include <set>
#include <shared_mutex>
#include <string>
#include <sys/stat.h>
#include <vector>

namespace {

mutex_t options_lock = MUTEX_INITIALIZER;
int open_count = 0;
leveldb_readoptions_t *read_options = nullptr;
// A walk reads every block once and leaves the block cache alone: caching
// its blocks would cost an insertion each and only push out the blocks
// that point reads come back to.
leveldb_readoptions_t *walk_options = nullptr;
leveldb_writeoptions_t *write_options = nullptr;

} // namespace

void ldb_build_path(vbuf_t *buf, const char *name)
{
  vbuf_init(buf);
  if (spooldir != nullptr && *spooldir != '\0') {
    vbuf_append(buf, spooldir);
    vbuf_append(buf, "/leveldb");
    struct stat st;
    if (stat(buf->ptr, &st) != 0) {
      // The mode is set again after mkdir so that the umask cannot narrow it.
      if (mkdir(buf->ptr, 0770) == 0)
        chmod(buf->ptr, 0770);
      else if (errno != EEXIST)
        xlog(XF_GENERAL + XL_ERROR, "%s: could not create `%s'\n", __func__, buf->ptr);
    }
    vbuf_appendbyte(buf, '/');
  }
  vbuf_append(buf, name);
}

// One writer's changes waiting in the queue of a handle.
struct ldb_writer : group_writer_t {
  ldb_writer(const ldb_change_t *c, int n) : changes(c), count(n) {}
  const ldb_change_t *changes;
  int count;
};

// Changes written behind: the writer keeps copies of them.
struct ldb_behind : ldb_writer {
  ldb_behind(const ldb_change_t *c, int n) : ldb_writer(nullptr, n)
  {
    keys.reserve((size_t)n);
    values.reserve((size_t)n);
    copies.reserve((size_t)n);
    for (int i = 0; i < n; i++) {
      const ldb_change_t &ch = c[i];
      keys.emplace_back(ch.key, ch.keylen < 0 ? strlen(ch.key) : (size_t)ch.keylen);
      const bool del = ch.value == nullptr;
      values.emplace_back(del ? std::string()
                              : std::string(ch.value, ch.valuelen < 0 ? strlen(ch.value) : (size_t)ch.valuelen));
      copies.push_back({keys.back().data(), (int)keys.back().size(), del ? nullptr : values.back().data(),
                        (int)values.back().size()});
    }
    changes = copies.data();
  }
  std::vector<std::string> keys, values;
  std::vector<ldb_change_t> copies;
};

struct ldb_t {
  std::string name;
  std::string path;
  leveldb_comparator_t *cmp = nullptr;
  // db: shared for every use, exclusive for a reopen. The project's
  // rwlock_t would not do: its readers exclude each other (a walk's
  // callback reads its own database) and it cannot be tried.
  std::shared_mutex lock;
  leveldb_t *db = nullptr;
  mutex_t *state = mutex_create2("ldb_open2"); // everything below up to the writers
  bool broken = false;    // a write failed: the database needs a reopen
  std::chrono::steady_clock::time_point next_reopen{};
  std::set<std::string> deletes; // keys whose delete failed
  std::string error;             // the first failure of the current run, logged
  std::string last_error;        // the latest failure of the run
  long unlogged = 0;             // failures since the last line, not logged
  std::chrono::steady_clock::time_point logged_at{};
  group_commit_t<ldb_writer> writers; // the writes waiting and the batch being written

  ldb_t() = default;
  ~ldb_t() { mutex_destroy(state); }
  ldb_t(const ldb_t &) = delete;
  ldb_t &operator=(const ldb_t &) = delete;
};

namespace {

leveldb_t *open_path(const char *path, leveldb_comparator_t *cmp, int create, char **err)
{
  // A filter of 10 bits per key lets a lookup of a key that is not there
  // (the first status record of each new message) skip the tables
  // instead of reading a block of each. Shared by every database for the
  // process's life, as a database keeps using its options' policy.
  static leveldb_filterpolicy_t *const bloom = leveldb_filterpolicy_create_bloom(10);
  leveldb_options_t *options = leveldb_options_create();
  leveldb_options_set_create_if_missing(options, create ? 1 : 0);
  leveldb_options_set_filter_policy(options, bloom);
  if (cmp != nullptr)
    leveldb_options_set_comparator(options, cmp);
  leveldb_t *db = leveldb_open(options, path, err);
  leveldb_options_destroy(options);
  return db;
}

// After a failed write the handle is not written to again: LevelDB may
// have left a torn record at the end of its log, and what a later write
// appends behind it is skipped when the log is read at the next open.
// Writes fail until the database has been opened again.
bool needs_reopen(ldb_t *h)
{
  mutex_guard g(h->state);
  return h->broken;
}

// A failure of the database. The first of a run of failures is logged;
// the others are counted (a full disk fails every write, and the
// attempts to reopen, in a few different words), summed up once a minute
// while the run lasts and when writes succeed again. Every failure asks
// for a reopen.
void note_failure(ldb_t *h, const char *func, const std::string &what)
{
  mutex_guard g(h->state);
  h->broken = true;
  auto now = std::chrono::steady_clock::now();
  if (h->error.empty()) {
    xlog(XF_GENERAL + XL_ERROR, "%s: %s: %s\n", func, h->name.c_str(), what.c_str());
    h->error = what;
    h->unlogged = 0;
    h->logged_at = now;
    return;
  }
  h->unlogged++;
  h->last_error = what;
  if (now - h->logged_at >= std::chrono::minutes(1)) {
    xlog(XF_GENERAL + XL_ERROR, "%s: %s: still failing since `%s': %ld more failures, the last `%s'\n", func,
         h->name.c_str(), h->error.c_str(), h->unlogged, what.c_str());
    h->unlogged = 0;
    h->logged_at = now;
  }
}

// A write went through: the run of failures, if any, is over.
void note_success(ldb_t *h, const char *func)
{
  mutex_guard g(h->state);
  if (h->error.empty())
    return;
  xlog(XF_GENERAL + XL_WARNING, "%s: %s: writes succeed again after `%s' (%ld more failures)\n", func,
       h->name.c_str(), h->error.c_str(), h->unlogged);
  h->error.clear();
  h->last_error.clear();
  h->unlogged = 0;
}

// Reopens a database that failed a write, when a reopen is due and no
// operation holds it; the old handle is closed first (LevelDB locks its
// directory).
void recover(ldb_t *h)
{
  {
    mutex_guard g(h->state);
    if (!h->broken || std::chrono::steady_clock::now() < h->next_reopen)
      return;
    h->next_reopen = std::chrono::steady_clock::now() + std::chrono::seconds(1);
  }
  std::unique_lock<std::shared_mutex> excl(h->lock, std::try_to_lock);
  if (!excl.owns_lock())
    return;
  if (h->db != nullptr)
    leveldb_close(h->db);
  char *err = nullptr;
  h->db = open_path(h->path.c_str(), h->cmp, 1, &err);
  if (h->db == nullptr || err != nullptr) {
    std::string what = std::string("could not reopen: ") + (err != nullptr ? err : "");
    leveldb_free(err);
    excl.unlock();
    note_failure(h, __func__, what);
    return;
  }
  {
    mutex_guard g(h->state);
    h->broken = false;
  }
  xlog(XF_GENERAL + XL_INFO, "%s: %s reopened after a failed write\n", __func__, h->name.c_str());
}

// Applies again the deletes that failed, when no operation holds the
// database: a write in flight could otherwise put a key between its own
// write and its note that the key is no longer to be deleted.
void retry_deletes(ldb_t *h)
{
  {
    mutex_guard g(h->state);
    if (h->deletes.empty() || h->broken)
      return;
  }
  std::unique_lock<std::shared_mutex> excl(h->lock, std::try_to_lock);
  if (!excl.owns_lock() || h->db == nullptr)
    return;
  std::set<std::string> keys;
  {
    mutex_guard g(h->state);
    keys.swap(h->deletes);
  }
  leveldb_writebatch_t *batch = leveldb_writebatch_create();
  for (const std::string &k : keys)
    leveldb_writebatch_delete(batch, k.data(), k.size());
  char *err = nullptr;
  leveldb_write(h->db, write_options, batch, &err);
  leveldb_writebatch_destroy(batch);
  if (err == nullptr) {
    xlog(XF_GENERAL + XL_INFO, "%s: %s: %d deletes applied again\n", __func__, h->name.c_str(), (int)keys.size());
    return;
  }
  std::string what = std::string("could not delete records: ") + err;
  leveldb_free(err);
  {
    mutex_guard g(h->state);
    h->deletes.merge(keys);
  }
  excl.unlock();
  note_failure(h, __func__, what);
}

// What a write did to the remembered deletes: a key written is no longer
// to be deleted; a key whose delete failed is.
void track_key(ldb_t *h, const char *key, size_t keylen, bool remove, bool ok)
{
  mutex_guard g(h->state);
  if (h->deletes.empty() && (ok || !remove))
    return;
  std::string k(key, keylen);
  if (remove && !ok)
    h->deletes.insert(k);
  else
    h->deletes.erase(k);
}

} // namespace

ldb_t *ldb_open2(const char *name, leveldb_comparator_t *cmp, int create)
{
  vbuf_t path;
  vbuf_init0(&path);
  ldb_build_path(&path, name);
  struct stat st;
  if (!create && stat(path.ptr, &st) != 0) {
    vbuf_freeptr(&path);
    return nullptr;
  }
  char *err = nullptr;
  leveldb_t *db = open_path(path.ptr, cmp, create, &err);
  if (err != nullptr || db == nullptr) {
    if (create)
      xlog(XF_GENERAL + XL_ERROR, "%s: leveldb_open returned error `%s' for `%s'\n", __func__,
           err != nullptr ? err : "", path.ptr);
    leveldb_free(err);
    vbuf_freeptr(&path);
    return nullptr;
  }
  xlog(XF_GENERAL + XL_DEBUG, "%s: leveldb_open returned db `%s' at %p in `%s'\n", __func__, name,
       (void *)db, path.ptr);
  auto *h = new ldb_t;
  h->name = name;
  h->path = path.ptr;
  h->cmp = cmp;
  h->db = db;
  vbuf_freeptr(&path);
  mutex_guard guard(&options_lock);
  if (open_count++ == 0) {
    read_options = leveldb_readoptions_create();
    walk_options = leveldb_readoptions_create();
    leveldb_readoptions_set_fill_cache(walk_options, 0);
    write_options = leveldb_writeoptions_create();
  }
  return h;
}

ldb_t *ldb_open(const char *name)
{
  return ldb_open2(name, nullptr, 1);
}

void ldb_close(ldb_t *h)
{
  if (h == nullptr)
    return;
  recover(h);
  retry_deletes(h);
  {
    mutex_guard g(h->state);
    if (h->unlogged > 0)
      xlog(XF_GENERAL + XL_ERROR, "%s: %s: failing since `%s': %ld more failures, the last `%s'\n", __func__,
           h->name.c_str(), h->error.c_str(), h->unlogged, h->last_error.c_str());
    if (!h->deletes.empty())
      xlog(XF_GENERAL + XL_ERROR, "%s: %s: %d records could not be deleted\n", __func__, h->name.c_str(),
           (int)h->deletes.size());
  }
  if (h->db != nullptr)
    leveldb_close(h->db);
  delete h;
  mutex_guard guard(&options_lock);
  if (--open_count == 0) {
    leveldb_readoptions_destroy(read_options);
    leveldb_readoptions_destroy(walk_options);
    leveldb_writeoptions_destroy(write_options);
    read_options = nullptr;
    walk_options = nullptr;
    write_options = nullptr;
  }
}

int ldb_read_vbuf2(ldb_t *h, const char *key, int keylen, vbuf_t *target)
{
  if (h == nullptr || key == nullptr)
    return 0;
  if (keylen < 0)
    keylen = (int)strlen(key);
  vbuf_init(target);
  recover(h);
  std::shared_lock<std::shared_mutex> shared(h->lock);
  if (h->db == nullptr)
    return -1;
  char *err = nullptr;
  size_t len = 0;
  char *value = leveldb_get(h->db, read_options, key, (size_t)keylen, &len, &err);
  if (err != nullptr) {
    xlog(XF_GENERAL + XL_ERROR, "%s: leveldb_get for `%.*s' returned error `%s'\n", __func__,
         keylen, key, err);
    leveldb_free(err);
    leveldb_free(value);
    return -1;
  }
  if (value != nullptr)
    vbuf_append2(target, value, (int)len);
  leveldb_free(value);
  return 0;
}

int ldb_read_vbuf(ldb_t *h, const vbuf_t *key, vbuf_t *target)
{
  if (key == nullptr)
    return 0;
  return ldb_read_vbuf2(h, key->ptr, (int)key->len, target);
}

namespace {

size_t key_length(const ldb_change_t &ch)
{
  return ch.keylen < 0 ? strlen(ch.key) : (size_t)ch.keylen;
}

bool is_delete(const ldb_change_t &ch)
{
  return ch.value == nullptr || ch.valuelen == 0;
}

// What a failed write of the batch is logged as: the words of a single
// save or delete when the batch is one change.
std::string failure_text(const std::vector<ldb_writer *> &batch, int changes, const char *err)
{
  if (changes == 1)
    for (const ldb_writer *w : batch)
      if (w->count == 1)
        return std::string("could not ") + (is_delete(w->changes[0]) ? "delete" : "save") + " record: " + err;
  return "could not write " + std::to_string(changes) + " changes: " + err;
}

// Applies the changes of every writer of the batch in one write, all or
// none: 0 or -1 (logged).
int write_batch(ldb_t *h, const std::vector<ldb_writer *> &batch, const char *func)
{
  int changes = 0;
  for (const ldb_writer *w : batch)
    changes += w->count;
  recover(h);
  std::shared_lock<std::shared_mutex> shared(h->lock);
  char *err = nullptr;
  if (h->db == nullptr || needs_reopen(h)) {
    err = strdup("the database waits to be opened again");
  } else {
    leveldb_writebatch_t *wb = leveldb_writebatch_create();
    for (const ldb_writer *w : batch)
      for (int i = 0; i < w->count; i++) {
        const ldb_change_t &ch = w->changes[i];
        if (is_delete(ch))
          leveldb_writebatch_delete(wb, ch.key, key_length(ch));
        else
          leveldb_writebatch_put(wb, ch.key, key_length(ch), ch.value,
                                 ch.valuelen < 0 ? strlen(ch.value) : (size_t)ch.valuelen);
      }
    leveldb_write(h->db, write_options, wb, &err);
    leveldb_writebatch_destroy(wb);
  }
  for (const ldb_writer *w : batch)
    for (int i = 0; i < w->count; i++)
      track_key(h, w->changes[i].key, key_length(w->changes[i]), is_delete(w->changes[i]), err == nullptr);
  if (err != nullptr) {
    std::string what = failure_text(batch, changes, err);
    free(err);
    shared.unlock();
    note_failure(h, func, what);
    return -1;
  }
  note_success(h, func);
  shared.unlock();
  retry_deletes(h);
  return 0;
}

// Queues the changes and returns once a batch holding them has been
// written: the result of that batch.
int commit(ldb_t *h, const ldb_change_t *changes, int count, const char *func)
{
  ldb_writer me{changes, count};
  return h->writers.commit(me,
                           [h, func](const std::vector<ldb_writer *> &batch) { return write_batch(h, batch, func); });
}

} // namespace

int ldb_update_record2(ldb_t *h, const char *key, int keylen, const vbuf_t *value)
{
  if (h == nullptr || key == nullptr)
    return 0;
  const ldb_change_t change{key, keylen < 0 ? (int)strlen(key) : keylen, value != nullptr ? value->ptr : nullptr,
                            value != nullptr ? (int)value->len : 0};
  return commit(h, &change, 1, __func__);
}

int ldb_update_record(ldb_t *h, const vbuf_t *key, const vbuf_t *value)
{
  if (key == nullptr)
    return 0;
  return ldb_update_record2(h, key->ptr, (int)key->len, value);
}

int ldb_update_records(ldb_t *h, const ldb_change_t *changes, int count)
{
  if (h == nullptr || changes == nullptr || count <= 0)
    return 0;
  return commit(h, changes, count, __func__);
}

void ldb_update_records_behind(ldb_t *h, const ldb_change_t *changes, int count)
{
  if (h == nullptr || changes == nullptr || count <= 0)
    return;
  const char *func = "ldb_update_records";
  h->writers.commit_behind(new ldb_behind(changes, count),
                           [h, func](const std::vector<ldb_writer *> &batch) { return write_batch(h, batch, func); });
}

int ldb_foreach(ldb_t *h, ldb_foreach_func_t func, void *arg)
{
  if (h == nullptr)
    return 0;
  time_t now = xgetsecs2(__func__);
  std::shared_lock<std::shared_mutex> shared(h->lock);
  if (h->db == nullptr)
    return 0;
  leveldb_iterator_t *it = leveldb_create_iterator(h->db, walk_options);
  int count = 0;
  for (leveldb_iter_seek_to_first(it); leveldb_iter_valid(it); leveldb_iter_next(it)) {
    size_t klen = 0, vlen = 0;
    const char *key = leveldb_iter_key(it, &klen);
    const char *value = leveldb_iter_value(it, &vlen);
    count++;
    if (func != nullptr)
      func(key, (int)klen, value, (int)vlen, now, arg);
  }
  leveldb_iter_destroy(it);
  return count;
}
