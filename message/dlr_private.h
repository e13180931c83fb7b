/*
 * dlr_private.h - the report index shared by the report modules (records
 * and matching, life cycle, emission, requests, persistence).
 *
 * Every record is allocated by dlr_create together with its index slot,
 * which remembers under which times the record sits in the three ordered
 * lists and under which next-hop id it is listed, so that it can be taken
 * out again after a holder changed those fields. busy_lock guards the
 * maps, the lists, every slot and every record's `busy` and `flags`.
 */
#ifndef QUZ_DLR_PRIVATE_H
#define QUZ_DLR_PRIVATE_H

#include "dlrtype.h"
#include "mutex.h"

#include <pthread.h>

#include <atomic>
#include <cstdint>
#include <cstring>
#include <ctime>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace dlrx {

struct slot_t;
slot_t *slot(const dlr_t *dlr);
// The time the record is sorted under in list Which (0 trim, 1 expires,
// 2 expired).
time_t sort_key(const dlr_t *d, int which);

// The number the record was given when it entered list Which: records of
// one second stand in the order they entered.
uint64_t sort_seq(const dlr_t *d, int which);

template <int Which> struct order {
  static time_t key(const dlr_t *d) { return sort_key(d, Which); }
  bool operator()(const dlr_t *a, const dlr_t *b) const
  {
    time_t ka = key(a), kb = key(b);
    if (ka != kb)
      return ka < kb;
    return sort_seq(a, Which) < sort_seq(b, Which);
  }
};

using trim_set = std::set<dlr_t *, order<0>>;
using expires_set = std::set<dlr_t *, order<1>>;
using expired_set = std::set<dlr_t *, order<2>>;

// Constructed in place by dlr_create. The positions in the lists let a
// record leave them without a search, and the entry numbers let a new
// record enter at the end without one: a search under the index's lock
// read a record at every level of a list that holds every record in
// flight, and records of one second once compared by their ids, whose
// text order is not the order they come in.
struct slot_t {
  time_t created, expires, expired; // the keys the record is sorted under
  uint64_t trim_seq, expires_seq, expired_seq; // their entry numbers
  bool in_trim, in_expires, in_expired, in_idmap;
  char *kwkey; // the next-hop id it is listed under (owned), or NULL
  trim_set::iterator trim_at;       // valid while in_trim
  expires_set::iterator expires_at; // valid while in_expires
  expired_set::iterator expired_at; // valid while in_expired
};

inline time_t sort_key(const dlr_t *d, int which)
{
  const slot_t *s = slot(d);
  return which == 0 ? s->created : which == 1 ? s->expires : s->expired;
}

inline uint64_t sort_seq(const dlr_t *d, int which)
{
  const slot_t *s = slot(d);
  return which == 0 ? s->trim_seq : which == 1 ? s->expires_seq : s->expired_seq;
}

struct index_t {
  mutex_t *busy_lock = nullptr;
  mutex_t *held_lock = nullptr;     // the held reports
  mutex_t *held_run_lock = nullptr; // one retry pass at a time
  std::unordered_map<std::string_view, dlr_t *> idmap;
  std::unordered_map<std::string, std::vector<dlr_t *>> kwmap;
  trim_set trimlist;
  expires_set list_expires;
  // The size of list_expires, changed with it under busy_lock: every
  // submission asks how many records there are (dlr_allow_new), and it
  // need not wait for the lock that every report operation takes.
  std::atomic<int> expires_count{0};
  expired_set list_expired;
  uint64_t entries = 0; // the last entry number given to a listed record
  // Signalled, under busy_lock, when a record is let go while a thread
  // waits for one in take_waiting_locked; busy_waiters counts those
  // threads, so that letting go costs nothing when nobody waits.
  pthread_cond_t released;
  int busy_waiters = 0;

  index_t()
  {
    pthread_condattr_t attr;
    pthread_condattr_init(&attr);
    pthread_condattr_setclock(&attr, CLOCK_MONOTONIC);
    pthread_cond_init(&released, &attr);
    pthread_condattr_destroy(&attr);
  }
  ~index_t() { pthread_cond_destroy(&released); }
  index_t(const index_t &) = delete;
  index_t &operator=(const index_t &) = delete;
};

// The index; its lock exists from dlr_init to dlr_shutdown.
extern index_t *ix;

// Settings of the report machinery (dlr_refresh).
struct settings_t {
  int dlrs_maxsize = 1000000;
  int dlrssize_reject = 1005000;
  int dlrvp = 3600;
  struct timeval dlr_delay = {1, 0};
  int dlr_expires_status = YRP_STATUS_UNKNOWN;
  int dlr_expires_error = -1;
};
// The settings as the last dlr_refresh stored them, taken whole: a
// refresh replaces them while matching, emitting and expiry threads read.
settings_t dlr_settings();
void dlr_settings_store(const settings_t &s);

// Index operations, all with busy_lock held.
void trim_insert(dlr_t *d);
void trim_erase(dlr_t *d);
void expires_insert(dlr_t *d);
void expires_erase(dlr_t *d);
void expired_insert(dlr_t *d);
void expired_erase(dlr_t *d);
void kw_unlist(dlr_t *d);
void kw_list(dlr_t *d);

// dlr_cache with busy_lock held (the record has an id).
void cache_locked(dlr_t *d);

// The record of the id in the index, taken (busy) when nobody holds it
// and it is not leaving; NULL otherwise. With busy_lock held.
dlr_t *take_locked(const char *id);

// take_locked, but a record that another thread holds is waited for
// (busy_lock is let go meanwhile), up to a few seconds: NULL only when the
// id has no record, its record is leaving, or the wait ran out.
dlr_t *take_waiting_locked(const char *id);

// dlr_extractbyid, with a record found in the index also taken off the
// list of its next hop's id under the same hold of busy_lock; a record
// another thread holds is waited for (take_waiting_locked).
dlr_t *extract_unlisted(const char *id);

// dlr_keep_or_remove, with the flags `mark` set on the record under the
// lock that decides; *flags (when not NULL) gets the flags then.
void keep_or_remove_marked(QE *qedlr, dlr_t *dlr, int status, int mark, int *flags);

// Whether records of the entry's kind are kept under its id (a report,
// a query's answer and a modify have none).
bool indexed_by_id(QE *qe);

// A packed copy of a record this thread holds, made before busy_lock is
// taken to save it (nothing when the back end packs records itself).
class held_copy {
public:
  explicit held_copy(const dlr_t *dlr);
  ~held_copy();
  held_copy(const held_copy &) = delete;
  held_copy &operator=(const held_copy &) = delete;
  // dlr_db_save with busy_lock held, from the copy where it can be.
  int save_locked(dlr_t *dlr);

private:
  char stack_[1024];
  vbuf_t bytes_;
  bool packed_ = false;
};

// The saving part of dlr_save, with busy_lock held: dlr_db_save's result
// (from copy, when given, where it can be).
int save_locked(dlr_t *d, held_copy *copy = nullptr);

// dlr_release with busy_lock held; releases it.
void release_locked(dlr_t *d);

// dlr_save and then dlr_release under one hold of busy_lock.
void save_and_release(dlr_t *d);

// dlr_remove_locked: called with busy_lock held; releases it.
void remove_locked(dlr_t *d);

// Held reports are retried after a record got its next-hop id; at
// shutdown they are dropped.
void retry_held_now(void);
void drop_held(void);

// Makes sure what this thread saved is on disk before it goes on, or, in
// a burst whose syncs are held (dlr_hold_syncs), before the burst's
// answers and deletes (dlr_sync_held).
void sync_or_hold(void);

// Duplicates a C string with kjo memory; NULL for NULL.
inline char *dup(const char *s) { return s != nullptr ? xstrdup(s) : nullptr; }
inline void setstr(char **field, const char *value)
{
  kjo_free(*field);
  *field = dup(value);
}
inline bool empty(const char *s) { return s == nullptr || *s == '\0'; }
inline const char *nn(const char *s) { return s != nullptr ? s : ""; }

} // namespace dlrx

#endif
