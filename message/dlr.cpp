/*
 * dlr.cpp - delivery-report records, their index and the matching of
 * incoming reports.
 *
 * A record is kept in two maps (by entry id, and by the next hop's id
 * without leading zeros) and three ordered lists (by creation, by expiry
 * due, by expiry done) under one lock, busy_lock. The reference count
 * `busy` serialises work on a record: a look-up never hands out a record
 * another thread holds, and removal waits for the last release.
 *
 * A report whose record cannot be found at once is held for a few seconds
 * and matched again: the record may be held by another thread for a
 * moment, or the next hop's report may have overtaken its submit response
 * (which is what gives the record its next-hop id). Only then does it take
 * the unmatched road (DLR_FAILOVER, or its driver-made entry routed on).
 *
 * Lock order: held_run_lock, then busy_lock, then the store's locks (a
 * record is saved with busy_lock held, as that lock guards the flags the
 * save updates). Nothing is taken under held_lock. The store never
 * calls back into the index while it holds a lock of its own: its loaders
 * hand the records over after their walk.
 */
#include "dlr_private.h"
#include "dlr_calls.h"

#include "accessuser.h"
#include "qstats.h"
#include "queues.h"
#include "scoped.h"
#include "seqno.h"
#include "spool.h"
#include "storedb.h"
#include "tcdriver.h"
#include "xlog.h"
#include "xtime.h"

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <new>
#include <type_traits>
#include <ctime>

using namespace dlrx;

namespace {

struct box_t {
  dlr_t dlr; // first: a dlr_t pointer is a box pointer
  slot_t slot;
};
static_assert(std::is_trivially_destructible_v<slot_t>, "a box is freed without destroying its slot");

// What the reports meet while no engine is installed: nothing. Entries
// handed over are freed, as the engine would take them over.
const dlr_calls_t kNoEngine = {
    [](connectorchild_t *) -> QE * { return nullptr; },
    [](connectorchild_t *, QE *qe, qeid_t *) {
      qe_free(qe);
      return -1;
    },
    [](connectorchild_t *, QE *qe, int, connector_t *, qeid_t *) {
      qe_free(qe);
      return -1;
    },
    [](connectorchild_t *, int, dlrinfo_t *) {},
    [](connectorchild_t *, int, QE *, int, const char *) {},
    [](connectorchild_t *, dlr_messageinfo_t *, int, int) -> QE * { return nullptr; },
    [](connectorchild_t *, const char *) {},
    [](connectorchild_t *, QE *qe, int, int, int, int) { qe_free(qe); },
    [](const char *, const char *, int, int *, connector_t **, const char *) -> QE * { return nullptr; },
    [](connectorchild_t *, QE *, vbuf_t *, vbuf_t *) { return -1; },
    [](connectorchild_t *, int) { return 0; },
    [](connectorchild_t *, vbuf_t *, struct timeval *) { return 0; },
    failure_update,
    [](connectorchild_t *, QE *qe) { qe_free(qe); },
    [](const char *) -> connector_t * { return nullptr; },
    dlr_clock_ms,
};

// The engine's table, and a test's stand-in for it.
std::atomic<const dlr_calls_t *> installed{&kNoEngine};
std::atomic<const dlr_calls_t *> stand_in{nullptr};

} // namespace

int64_t dlr_clock_ms(void)
{
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return (int64_t)ts.tv_sec * 1000 + ts.tv_nsec / 1000000;
}

void dlr_install_calls(const dlr_calls_t *calls)
{
  installed.store(calls != nullptr ? calls : &kNoEngine, std::memory_order_release);
}

void dlr_set_calls(const dlr_calls_t *calls) { stand_in.store(calls, std::memory_order_release); }

const dlr_calls_t &dlr_calls()
{
  const dlr_calls_t *calls = stand_in.load(std::memory_order_acquire);
  return calls != nullptr ? *calls : *installed.load(std::memory_order_acquire);
}

namespace dlrx {

index_t *ix = nullptr;

namespace {
mutex_t settings_lock = MUTEX_INITIALIZER;
settings_t settings; // under settings_lock
} // namespace

settings_t dlr_settings()
{
  mutex_guard hold(&settings_lock);
  return settings;
}

void dlr_settings_store(const settings_t &s)
{
  mutex_guard hold(&settings_lock);
  settings = s;
}

slot_t *slot(const dlr_t *dlr)
{
  return &reinterpret_cast<box_t *>(const_cast<dlr_t *>(dlr))->slot;
}

void trim_insert(dlr_t *d)
{
  slot_t *s = slot(d);
  if (s->in_trim)
    return;
  s->created = d->created;
  s->trim_seq = ++ix->entries;
  // New records come in time order: the end is nearly always their place.
  s->trim_at = ix->trimlist.insert(ix->trimlist.end(), d);
  s->in_trim = true;
}

void trim_erase(dlr_t *d)
{
  slot_t *s = slot(d);
  if (s->in_trim)
    ix->trimlist.erase(s->trim_at);
  s->in_trim = false;
}

void expires_insert(dlr_t *d)
{
  slot_t *s = slot(d);
  if (s->in_expires)
    return;
  s->expires = d->expires;
  s->expires_seq = ++ix->entries;
  s->expires_at = ix->list_expires.insert(ix->list_expires.end(), d);
  ix->expires_count.store((int)ix->list_expires.size(), std::memory_order_relaxed);
  s->in_expires = true;
}

void expires_erase(dlr_t *d)
{
  slot_t *s = slot(d);
  if (s->in_expires) {
    ix->list_expires.erase(s->expires_at);
    ix->expires_count.store((int)ix->list_expires.size(), std::memory_order_relaxed);
  }
  s->in_expires = false;
}

void expired_insert(dlr_t *d)
{
  slot_t *s = slot(d);
  if (s->in_expired)
    return;
  s->expired = d->expired;
  s->expired_seq = ++ix->entries;
  s->expired_at = ix->list_expired.insert(ix->list_expired.end(), d);
  s->in_expired = true;
}

void expired_erase(dlr_t *d)
{
  slot_t *s = slot(d);
  if (s->in_expired)
    ix->list_expired.erase(s->expired_at);
  s->in_expired = false;
}

void kw_unlist(dlr_t *d)
{
  slot_t *s = slot(d);
  if (s->kwkey == nullptr)
    return;
  auto it = ix->kwmap.find(s->kwkey);
  if (it != ix->kwmap.end()) {
    auto &v = it->second;
    for (size_t i = 0; i < v.size(); i++)
      if (v[i] == d) {
        v.erase(v.begin() + (long)i);
        break;
      }
    if (v.empty())
      ix->kwmap.erase(it);
  }
  kjo_free(s->kwkey);
  s->kwkey = nullptr;
}

void kw_list(dlr_t *d)
{
  const char *kw = d->keyword_without_0;
  slot_t *s = slot(d);
  if (s->kwkey != nullptr && kw != nullptr && strcmp(s->kwkey, kw) == 0)
    return;
  kw_unlist(d);
  if (empty(kw))
    return;
  ix->kwmap[kw].push_back(d);
  s->kwkey = xstrdup(kw);
}

void idmap_erase(dlr_t *d)
{
  slot_t *s = slot(d);
  if (!s->in_idmap)
    return;
  auto it = ix->idmap.find(d->id);
  if (it != ix->idmap.end() && it->second == d)
    ix->idmap.erase(it);
  s->in_idmap = false;
}

namespace {

// Removals held on this thread (dlr_hold_removes): the records are out of
// the index, so nobody else reaches them, and nobody saves them again.
thread_local int t_hold_removes = 0;
thread_local std::vector<dlr_t *> t_held_removes;

// The end of a removed record once its removal is queued for the store.
void dispose(dlr_t *d)
{
  if (d->filename != nullptr)
    dirinfo_unlink(static_cast<dirinfo_t *>(d->dirinfo), d->filename);
  xlog(XF_DLR + XL_DEBUG2, "%s: removed dlr %s at %p\n", "dlr_remove_locked", d->id, (void *)d);
  dlr_free(d);
}

// Queues the held removals for the store.
void queue_held_removes()
{
  if (t_held_removes.empty())
    return;
  std::vector<dlr_t *> held;
  held.swap(t_held_removes);
  if (ix != nullptr) {
    // Under the index's lock, as every change of the store is queued.
    mutex_guard g(ix->busy_lock);
    for (dlr_t *d : held)
      dlr_db_remove(d);
  }
  for (dlr_t *d : held)
    dispose(d);
}

} // namespace

void remove_locked(dlr_t *d)
{
  if (d->id == nullptr) {
    mutex_unlock(ix->busy_lock);
    dlr_free(d);
    return;
  }
  if (d->busy > 0) {
    d->flags |= DLR_FLAG_REMOVE;
    mutex_unlock(ix->busy_lock);
    return;
  }
  trim_erase(d);
  expires_erase(d);
  expired_erase(d);
  idmap_erase(d);
  kw_unlist(d);
  if (t_hold_removes > 0) {
    t_held_removes.push_back(d);
    mutex_unlock(ix->busy_lock);
    return;
  }
  // Queued in the lock's order, behind every earlier save of the record.
  dlr_db_remove(d);
  mutex_unlock(ix->busy_lock);
  dispose(d);
}

} // namespace dlrx

/* ---- records ---------------------------------------------------------------- */

typed_address_t *typed_address_create(void)
{
  auto *a = static_cast<typed_address_t *>(kjo_calloc(1, sizeof(typed_address_t)));
  a->ton = YRP_ADDRTON_NOT_SET;
  a->npi = YRP_ADDRNPI_NOT_SET;
  vbuf_init0(&a->address);
  return a;
}

void typed_address_free(typed_address_t *address)
{
  if (address == nullptr)
    return;
  vbuf_freeptr(&address->address);
  kjo_free(address);
}

void typed_address_set(typed_address_t *obj, const char *addr, int ton, int npi)
{
  if (obj == nullptr)
    return;
  vbuf_init(&obj->address);
  if (addr != nullptr)
    vbuf_append(&obj->address, addr);
  obj->ton = (yrp_addrton_t)ton;
  obj->npi = (yrp_addrnpi_t)npi;
}

void typed_address_set_qe(const typed_address_t *obj, QE *qe, int key)
{
  if (obj == nullptr || qe == nullptr)
    return;
  qe_option_replace(qe, key, vbuf_notnull(&obj->address));
  if (key == YRP_KEY_SOURCEADDR) {
    qe_option_replaceint(qe, YRP_KEY_SOURCEADDRTON, obj->ton);
    qe_option_replaceint(qe, YRP_KEY_SOURCEADDRNPI, obj->npi);
  } else if (key == YRP_KEY_DESTADDR) {
    qe_option_replaceint(qe, YRP_KEY_DESTADDRTON, obj->ton);
    qe_option_replaceint(qe, YRP_KEY_DESTADDRNPI, obj->npi);
  }
}

dlr_t *dlr_create(void)
{
  auto *b = static_cast<box_t *>(kjo_calloc(1, sizeof(box_t)));
  new (&b->slot) slot_t{}; // trivially destroyed with the box
  dlr_t *d = &b->dlr;
  d->sourceaddrin = typed_address_create();
  d->destaddrin = typed_address_create();
  yrp_oh_init(&d->options, 4);
  d->delay = dlr_settings().dlr_delay;
  return d;
}

void dlr_free(dlr_t *dlr)
{
  if (dlr == nullptr)
    return;
  kjo_free(dlr->id);
  kjo_free(dlr->sourceaddr);
  typed_address_free(dlr->sourceaddrin);
  kjo_free(dlr->destaddr);
  typed_address_free(dlr->destaddrin);
  kjo_free(dlr->keyword);
  kjo_free(dlr->keywordin);
  kjo_free(dlr->connectorname);
  kjo_free(dlr->route);
  kjo_free(dlr->xusername);
  kjo_free(dlr->dlraddress);
  kjo_free(dlr->dlrpid);
  kjo_free(dlr->pluginarg);
  kjo_free(dlr->filename);
  pbuf_free(dlr->parts);
  yrp_oh_destroy(&dlr->options);
  kjo_free(dlr->remoteip);
  kjo_free(slot(dlr)->kwkey);
  kjo_free(reinterpret_cast<box_t *>(dlr));
}

dlrinfo_t *dlrinfo_create(void)
{
  auto *d = static_cast<dlrinfo_t *>(kjo_calloc(1, sizeof(dlrinfo_t)));
  d->bufferedstatus = -1;
  d->network_error = -1;
  d->npdus = -1;
  for (vbuf_t *b : {&d->keyword, &d->err, &d->infotext, &d->mcc, &d->mnc, &d->msc, &d->imsi,
                    &d->sourceaddr, &d->destaddr, &d->statustext, &d->service_type, &d->part_id,
                    &d->injected_by})
    vbuf_init0(b);
  return d;
}

void dlrinfo_free(dlrinfo_t *info)
{
  if (info == nullptr)
    return;
  for (vbuf_t *b : {&info->keyword, &info->err, &info->infotext, &info->mcc, &info->mnc,
                    &info->msc, &info->imsi, &info->sourceaddr, &info->destaddr, &info->statustext,
                    &info->service_type, &info->part_id, &info->injected_by})
    vbuf_freeptr(b);
  kjo_free(info->proxydata);
  kjo_free(info);
}

int dlr_count(void)
{
  if (ix == nullptr)
    return 0;
  return ix->expires_count.load(std::memory_order_relaxed);
}

/* ---- references and look-ups ------------------------------------------------- */

void dlr_release(dlr_t *dlr)
{
  if (dlr == nullptr || ix == nullptr)
    return;
  mutex_lock(ix->busy_lock);
  release_locked(dlr);
}

void dlrx::release_locked(dlr_t *dlr)
{
  if (dlr->busy > 0)
    dlr->busy--;
  // A waiter looks again under the lock: for this record, or a record of
  // the same id that took its place.
  if (dlr->busy == 0 && ix->busy_waiters > 0)
    pthread_cond_broadcast(&ix->released);
  if (dlr->busy > 0) {
    mutex_unlock(ix->busy_lock);
    return;
  }
  if (dlr->flags & DLR_FLAG_MODIFIED && !(dlr->flags & DLR_FLAG_REMOVE))
    dlr_db_save(dlr);
  if (dlr->flags & DLR_FLAG_REMOVE) {
    remove_locked(dlr); // releases the lock
    return;
  }
  mutex_unlock(ix->busy_lock);
}

void dlr_hold_removes(int on)
{
  if (on) {
    t_hold_removes++;
    return;
  }
  if (t_hold_removes > 0 && --t_hold_removes == 0)
    queue_held_removes();
}

void dlr_release_removes(void)
{
  queue_held_removes();
}

void dlr_keep_held_record(const char *id)
{
  if (id == nullptr || ix == nullptr)
    return;
  for (auto it = t_held_removes.begin(); it != t_held_removes.end(); ++it) {
    dlr_t *d = *it;
    if (strcmp(d->id, id) != 0)
      continue;
    t_held_removes.erase(it);
    mutex_guard g(ix->busy_lock);
    d->flags &= ~(DLR_FLAG_REMOVE | DLR_FLAG_PERMANENT);
    cache_locked(d);
    if (d->flags & DLR_FLAG_EXPIRED)
      expired_insert(d);
    xlog(XF_DLR + XL_INFO, "%s: report of dlr %s not stored, the record is kept\n", __func__, d->id);
    return;
  }
}

void dlr_remove(dlr_t *dlr)
{
  if (dlr == nullptr || ix == nullptr)
    return;
  mutex_lock(ix->busy_lock);
  remove_locked(dlr);
}

void dlr_cache(dlr_t *dlr)
{
  if (dlr == nullptr || ix == nullptr || dlr->id == nullptr)
    return;
  mutex_guard g(ix->busy_lock);
  cache_locked(dlr);
}

void dlrx::cache_locked(dlr_t *dlr)
{
  const char *kw = dlr->keyword;
  if (kw != nullptr)
    while (*kw == '0')
      kw++;
  dlr->keyword_without_0 = kw;
  slot_t *s = slot(dlr);
  auto it = ix->idmap.find(dlr->id);
  if (it != ix->idmap.end() && it->second != dlr) {
    slot(it->second)->in_idmap = false;
    ix->idmap.erase(it);
    it = ix->idmap.end();
  }
  if (it == ix->idmap.end())
    ix->idmap.emplace(std::string_view(dlr->id), dlr);
  s->in_idmap = true;
  kw_list(dlr);
  // Re-sorted only when its time changed: the order of a record whose
  // key is the same would not change.
  if (!s->in_trim || s->created != dlr->created) {
    trim_erase(dlr);
    trim_insert(dlr);
  }
  if (!(dlr->flags & DLR_FLAG_EXPIRED) || s->in_expires) {
    if (!s->in_expires || s->expires != dlr->expires) {
      expires_erase(dlr);
      expires_insert(dlr);
    }
  }
}

dlr_t *dlrx::take_locked(const char *id)
{
  auto it = ix->idmap.find(id);
  if (it == ix->idmap.end() || it->second->busy != 0 || (it->second->flags & DLR_FLAG_REMOVE))
    return nullptr;
  it->second->busy++;
  return it->second;
}

dlr_t *dlrx::take_waiting_locked(const char *id)
{
  // Holds are short (a report being emitted, a status query, the expiry
  // walk); the bound only keeps a thread that holds the record itself
  // from waiting for ever.
  constexpr int kWaitSecs = 2;
  struct timespec until = {0, 0};
  for (;;) {
    auto it = ix->idmap.find(id);
    if (it == ix->idmap.end() || (it->second->flags & DLR_FLAG_REMOVE))
      return nullptr;
    dlr_t *d = it->second;
    if (d->busy == 0) {
      d->busy++;
      return d;
    }
    if (until.tv_sec == 0) {
      clock_gettime(CLOCK_MONOTONIC, &until);
      until.tv_sec += kWaitSecs;
    }
    ix->busy_waiters++;
    const int rc = pthread_cond_timedwait(&ix->released, &ix->busy_lock->mutex, &until);
    ix->busy_waiters--;
    if (rc == ETIMEDOUT) {
      xlog(XF_DLR + XL_WARNING, "%s: dlr %s still busy after %d seconds\n", __func__, id, kWaitSecs);
      return nullptr;
    }
  }
}

bool dlrx::indexed_by_id(QE *qe)
{
  int type = qe_option_getint(qe, YRP_KEY_MSGTYPE, 0);
  return type != YRP_MSGTYPE_DLR && type != YRP_MSGTYPE_QUERY_RESP && type != YRP_MSGTYPE_MODIFY;
}

dlr_t *dlr_extractbyid(const char *id)
{
  if (empty(id) || ix == nullptr)
    return nullptr;
  dlr_t *d;
  {
    mutex_guard g(ix->busy_lock);
    d = take_locked(id);
  }
  if (d == nullptr)
    d = dlr_db_extractbyid(id);
  if (d == nullptr)
    xlog(XF_DLR + XL_DEBUG2, "%s: did not find dlr with id `%s'\n", __func__, id);
  return d;
}

dlr_t *dlrx::extract_unlisted(const char *id)
{
  if (empty(id) || ix == nullptr)
    return nullptr;
  {
    mutex_guard g(ix->busy_lock);
    if (dlr_t *d = take_waiting_locked(id)) {
      kw_unlist(d);
      return d;
    }
  }
  dlr_t *d = dlr_extractbyid(id);
  if (d != nullptr) {
    mutex_guard g(ix->busy_lock);
    kw_unlist(d);
  }
  return d;
}

dlr_t *dlr_extractbyqe(QE *qe)
{
  if (qe == nullptr)
    return nullptr;
  if (!indexed_by_id(qe))
    return nullptr;
  return dlr_extractbyid(qe_id_s(qe));
}

/* ---- matching -------------------------------------------------------------------- */

namespace {

struct findarg_t {
  const char *keyword;
  const char *destaddr;
  const char *sourceaddr;
  long keywordint;
  dlr_t *perfect;
  dlr_t *best;
  int minmatchlengthdest;
  int minmatchlengthsource;
  int (*func)(dlr_t *d, findarg_t *st);
  dlrinfo_t *info;
  connectorchild_t *cc;
};

// An injected report may only name messages its own user submitted.
bool user_may_match(const dlr_t *d, const dlrinfo_t *info)
{
  if (info == nullptr || !info->injected)
    return true;
  return strcmp(nn(d->xusername), vbuf_notnull(&info->injected_by)) == 0;
}

int matchend(const char *a, const char *b)
{
  size_t la = strlen(a), lb = strlen(b);
  int n = 0;
  while (la > 0 && lb > 0 && a[la - 1] == b[lb - 1]) {
    la--;
    lb--;
    n++;
  }
  return n;
}

// A record id that is a plain decimal number: its value, else 0.
long decimal_id(const char *s)
{
  if (empty(s))
    return 0;
  errno = 0;
  char *end = nullptr;
  long v = strtol(s, &end, 10);
  if (*end != '\0' || v == 0 || v == LONG_MIN || v == LONG_MAX || errno != 0)
    return 0;
  return v;
}

int isnode(dlr_t *d, findarg_t *st)
{
  if (st->perfect != nullptr)
    return 1;
  if (d->busy > 0 || d->flags & DLR_FLAG_REMOVE || d->keyword == nullptr || st->keyword == nullptr)
    return 0;
  if (!user_may_match(d, st->info))
    return 0;
  if (strcmp(nn(d->keyword_without_0), st->keyword) != 0) {
    if (st->keywordint == 0 || decimal_id(d->keyword_without_0) != st->keywordint)
      return 0;
  }
  if (st->minmatchlengthdest < 0 && st->minmatchlengthsource < 0) {
    st->perfect = d;
    return 1;
  }
  if (empty(st->destaddr) || empty(d->destaddr))
    return 0;
  if (strcmp(st->destaddr, d->destaddr) == 0) {
    st->perfect = d;
    return 1;
  }
  int n = matchend(st->destaddr, d->destaddr);
  xlog(XF_DLR + XL_DEBUG2, "%s: %d chars matched, minmatch is %d\n", "dlr_isnode", n,
       st->minmatchlengthdest);
  if (n > st->minmatchlengthdest) {
    st->best = d;
    st->minmatchlengthdest = n;
  }
  return 0;
}

int isnode_nokeyword(dlr_t *d, findarg_t *st)
{
  if (st->perfect != nullptr)
    return 1;
  if (d->busy > 0 || d->flags & DLR_FLAG_REMOVE)
    return 0;
  if (!user_may_match(d, st->info))
    return 0;
  bool need = st->minmatchlengthdest >= 0; // DLRMINMATCHLENGTH of at least 1
  if (need && (empty(st->destaddr) || empty(d->destaddr) || empty(st->sourceaddr) ||
               empty(d->sourceaddr)))
    return 0;
  const char *rs = nn(st->sourceaddr), *rd = nn(st->destaddr);
  const char *ds = nn(d->sourceaddr), *dd = nn(d->destaddr);
  if (strcmp(rs, ds) == 0 && strcmp(rd, dd) == 0) {
    st->perfect = d;
    return 1;
  }
  int s = matchend(rs, ds), n = matchend(rd, dd);
  if ((s > st->minmatchlengthsource && n >= st->minmatchlengthdest) ||
      (s >= st->minmatchlengthsource && n > st->minmatchlengthdest)) {
    st->best = d;
    st->minmatchlengthsource = s;
    st->minmatchlengthdest = n;
  }
  return 0;
}

// Offers the records of one list; the chosen one (perfect, else best).
void scan_list(std::vector<dlr_t *> &v, findarg_t *st)
{
  for (dlr_t *d : v)
    if (st->func(d, st))
      break;
}

} // namespace

dlr_t *dlr_extract_in_kwmap(void *arg, const char *kw, int kwlen)
{
  auto *st = static_cast<findarg_t *>(arg);
  if (st == nullptr || ix == nullptr)
    return nullptr;
  if (kwlen > 0) {
    auto it = ix->kwmap.find(std::string(kw, (size_t)kwlen));
    if (it == ix->kwmap.end())
      return nullptr;
    scan_list(it->second, st);
  } else {
    for (auto &kv : ix->kwmap) {
      scan_list(kv.second, st);
      if (st->perfect != nullptr)
        break;
    }
  }
  dlr_t *d = st->perfect != nullptr ? st->perfect : st->best;
  if (d != nullptr)
    kw_unlist(d);
  xlog(XF_DLR + XL_DEBUG2, "%s: return dlr `%s' at %p\n", __func__,
       d != nullptr ? nn(d->id) : "", (void *)d);
  return d;
}

dlr_t *dlr_extract(connectorchild_t *cc, const char *keyword, dlrinfo_t *info)
{
  if (ix == nullptr)
    return nullptr;
  connector_t *c = cc != nullptr ? cc->connector : nullptr;
  findarg_t st{};
  st.destaddr = info != nullptr ? vbuf_notnull(&info->destaddr) : "";
  st.sourceaddr = info != nullptr ? vbuf_notnull(&info->sourceaddr) : "";
  st.func = isnode;
  st.info = info;
  st.cc = cc;
  if (!empty(keyword)) {
    while (*keyword == '0')
      keyword++;
    if (*keyword == '\0')
      return nullptr; // an id of zeros names nothing
    st.keyword = keyword;
    errno = 0;
    char *end = nullptr;
    long v = strtol(keyword, &end, 10);
    if (*end == '\0' && errno == 0 && v >= 1 && v < LONG_MAX)
      st.keywordint = v;
  }
  int minmatch = c != nullptr ? c->dlrminmatchlength : 0;
  st.minmatchlengthdest = st.minmatchlengthsource = minmatch - 1;
  if (c != nullptr && connector_getflags(c, 0) & CONNF_DLRIGNOREKEYWORD) {
    st.func = isnode_nokeyword;
    st.keyword = nullptr;
    st.keywordint = 0;
  }
  dlr_t *d;
  {
    mutex_guard g(ix->busy_lock);
    d = dlr_db_extract(&st, st.keyword, st.keyword != nullptr ? (int)strlen(st.keyword) : 0);
    if (d != nullptr)
      d->busy++;
  }
  if (d != nullptr)
    xlog(XF_DLR + XL_DEBUG, "%s: found dlr `%s' at %p with flags 0x%02x\n", "dlr_findbykeyword",
         nn(d->id), (void *)d, d->flags);
  return d;
}

/* ---- incoming reports ------------------------------------------------------------- */

namespace {

constexpr int64_t kHoldMs = 5000;  // how long an unmatched report is retried
constexpr size_t kHoldMax = 10000; // beyond this many, reports are not held

struct held_t {
  connectorchild_t *cc;
  dlrinfo_t *info;
  int64_t deadline;
  // The driver's answer to the operation that carried the report, given
  // when the hold ends instead of at once (NULL: answered at once). A
  // report held only in memory and already answered would be lost with
  // the process; unanswered, the next hop sends it again.
  dlr_answer_response_t *answer;
  void *answer_record; // taken from the report; kjo_free once answered
};

// held_lock guards `held`; held_run_lock lets one retry pass (or clear)
// run at a time and is taken first. Both live from dlr_init to
// dlr_shutdown, as the index does.
std::vector<held_t> held;
std::atomic<size_t> held_count{0};

const char *buf_or_null(const vbuf_t *b) { return b->len > 0 ? b->ptr : nullptr; }

// The record the report names, held; NULL when none can be taken now.
dlr_t *find_record(connectorchild_t *cc, dlrinfo_t *info)
{
  if (info->part_id.len > 0) {
    dlr_t *d = dlr_extractbyid(info->part_id.ptr);
    if (d != nullptr && !user_may_match(d, info)) {
      dlr_release(d);
      d = nullptr;
    }
    return d;
  }
  return dlr_extract(cc, buf_or_null(&info->keyword), info);
}

int emit_matched(connectorchild_t *cc, dlr_t *d, dlrinfo_t *info, qeid_t *id)
{
  if (info->sdate > 0)
    d->submitted = info->sdate;
  if (info->ddate > 0)
    d->donets = info->ddate;
  int rc = dlr_send2(cc, d, buf_or_null(&info->sourceaddr), buf_or_null(&info->destaddr), info, id);
  qe_free2(info->qe, 0);
  info->qe = nullptr;
  dlrinfo_free(info);
  return rc;
}

// No record: DLR_FAILOVER, or the emission without record and the
// driver's own entry routed on.
int unmatched_road(connectorchild_t *cc, dlrinfo_t *info, qeid_t *id)
{
  connector_t *c = cc != nullptr ? cc->connector : nullptr;
  const char *kw = buf_or_null(&info->keyword);
  if (kw != nullptr && c != nullptr && !empty(c->dlr_failover)) {
    xlog(XF_DLR + XL_INFO, "%s: %s can't find the DLR with keyword `%s', passing it on to `%s'\n",
         "dlr_extract_and_send", nn(cc->nameno), kw, c->dlr_failover);
    qe_free2(info->qe, 0);
    info->qe = nullptr;
    connector_t *target = dlr_calls().getbyname(c->dlr_failover);
    if (target == nullptr) {
      xlog(XF_DLR + XL_WARNING, "%s: %s can't find failover connector `%s'\n",
           "dlr_extract_and_send", nn(cc->nameno), c->dlr_failover);
      dlrinfo_free(info);
      return 0;
    }
    QE *qe = dlr_calls().createqe(cc);
    if (qe == nullptr) {
      dlrinfo_free(info);
      return 0;
    }
    qe_option_replaceint(qe, YRP_KEY_MSGTYPE, YRP_MSGTYPE_TUNNEL_DLR);
    qe_option_replace(qe, YRP_KEY_MESSAGEIDIN, kw);
    qe_option_replaceint(qe, YRP_KEY_STATUS, info->status);
    if (info->sourceaddr.len > 0)
      qe_option_replace(qe, YRP_KEY_SOURCEADDR, info->sourceaddr.ptr);
    if (info->destaddr.len > 0)
      qe_option_replace(qe, YRP_KEY_DESTADDR, info->destaddr.ptr);
    if (info->bufferedstatus != 0)
      qe_option_replaceint(qe, YRP_KEY_BUFFEREDSTATUS, info->bufferedstatus);
    dlr_calls().routeto(cc, qe, 1, target, id); // takes the entry over
    dlrinfo_free(info);
    return 1;
  }
  int rc = dlr_send2(cc, nullptr, buf_or_null(&info->sourceaddr), buf_or_null(&info->destaddr),
                     info, id);
  if (info->qe != nullptr) {
    QE *qe = info->qe;
    info->qe = nullptr;
    dlr_calls().handle_received(cc, qe, id); // takes the entry over
  }
  dlrinfo_free(info);
  return rc;
}

bool hold(connectorchild_t *cc, dlrinfo_t *info)
{
  mutex_guard g(ix->held_lock);
  if (held.size() >= kHoldMax)
    return false;
  // A driver that can answer later (its hook, its answer record and its
  // flag for a deferred answer) answers when the hold ends.
  const bool later = info->dlr_post_response != nullptr && info->proxydata != nullptr && info->delayed != nullptr;
  held.push_back({cc, info, dlr_calls().now_ms() + kHoldMs, later ? info->dlr_post_response : nullptr,
                  later ? info->proxydata : nullptr});
  if (later) {
    // The record holds the report's text as well (info->mess): it is
    // kept until the report has been answered.
    info->proxydata = nullptr;
    *info->delayed = 1;
  }
  held_count.store(held.size());
  xlog(XF_DLR + XL_DEBUG, "%s: %s report for `%s' held to be matched again\n",
       "dlr_extract_and_send", cc != nullptr ? nn(cc->nameno) : "",
       info->part_id.len > 0 ? info->part_id.ptr : vbuf_notnull(&info->keyword));
  return true;
}

// A held report let go without being taken, unanswered (its answer
// record freed with it).
void drop(held_t &h)
{
  xlog(XF_DLR + XL_DEBUG, "%s: %s held report for `%s' dropped%s\n", __func__, h.cc != nullptr ? nn(h.cc->nameno) : "",
       h.info->part_id.len > 0 ? h.info->part_id.ptr : vbuf_notnull(&h.info->keyword),
       h.answer != nullptr ? " unanswered" : "");
  qe_free2(h.info->qe, 0);
  dlrinfo_free(h.info);
  kjo_free(h.answer_record);
  h.answer_record = nullptr;
}

// The deferred answer of a held report once it has been taken (rc as the
// emission returned it; the report is freed by then). One that could not
// be stored is not answered: the next hop sends it again.
void answer_held(held_t &h, int rc)
{
  if (h.answer != nullptr) {
    if (rc >= 0)
      h.answer(h.cc, h.answer_record, YRP_STATUS_DELIVERED); // taken: answered as accepted
    else
      xlog(XF_DLR + XL_WARNING, "%s: %s a held report could not be stored, left unanswered\n",
           "dlr_extract_and_send", h.cc != nullptr ? nn(h.cc->nameno) : "");
  }
  kjo_free(h.answer_record);
  h.answer_record = nullptr;
}

// One pass over the held reports: matched ones are emitted, those of the
// instance `only` (all with giveup) or past their time take the unmatched
// road, the others are held on. A report whose answer waits for the hold
// is answered once taken; one of the instance `only` (its session ended)
// is dropped unanswered instead.
void retry_pass(connectorchild_t *only, bool giveup)
{
  if (ix == nullptr)
    return;
  mutex_guard run(ix->held_run_lock);
  std::vector<held_t> work;
  {
    mutex_guard g(ix->held_lock);
    if (only == nullptr) {
      work.swap(held);
    } else {
      for (size_t i = 0; i < held.size();)
        if (held[i].cc == only) {
          work.push_back(held[i]);
          held.erase(held.begin() + (long)i);
        } else {
          i++;
        }
    }
    held_count.store(held.size());
  }
  if (work.empty())
    return;
  int64_t now = dlr_calls().now_ms();
  std::vector<held_t> keep;
  for (held_t &h : work) {
    if (only != nullptr && h.answer != nullptr) {
      // Its session has ended unanswered: the next hop sends it again,
      // on a session that can answer it. Taken now, it would be taken
      // twice.
      drop(h);
      continue;
    }
    dlr_t *d = find_record(h.cc, h.info);
    if (d != nullptr)
      answer_held(h, emit_matched(h.cc, d, h.info, nullptr));
    else if (giveup || now >= h.deadline)
      answer_held(h, unmatched_road(h.cc, h.info, nullptr));
    else
      keep.push_back(h);
  }
  if (!keep.empty()) {
    mutex_guard g(ix->held_lock);
    held.insert(held.end(), keep.begin(), keep.end());
    held_count.store(held.size());
  }
}

} // namespace

namespace dlrx {
void retry_held_now(void)
{
  if (held_count.load() > 0)
    retry_pass(nullptr, false);
}

// Gives every held report up (shutdown).
void drop_held(void)
{
  std::vector<held_t> work;
  {
    mutex_guard g(ix->held_lock);
    work.swap(held);
    held_count.store(0);
  }
  for (held_t &h : work)
    drop(h);
}
} // namespace dlrx

void dlr_retry_held(void)
{
  retry_held_now();
}

void dlr_clear_unmatched(connectorchild_t *cc)
{
  if (cc != nullptr && held_count.load() > 0)
    retry_pass(cc, true);
}

int dlr_extract_and_send(connectorchild_t *cc, const char *sourceaddr, const char *destaddr,
                         dlrinfo_t *info, qeid_t *id)
{
  if (info == nullptr)
    return 0;
  connector_t *c = cc != nullptr ? cc->connector : nullptr;
  const char *label = cc != nullptr ? nn(cc->nameno) : "";
  xlog(XF_DLR + XL_DEBUG, "%s: %s keyword `%s' part id `%s' source `%s' dest `%s' status %d\n",
       __func__, label, vbuf_notnull(&info->keyword), vbuf_notnull(&info->part_id), nn(sourceaddr),
       nn(destaddr), (int)info->status);

  // The next hop's detail code, mapped through the connector's table.
  if (info->err.len > 0) {
    const char *text = info->err.ptr;
    if (strcmp(text, "000") == 0 && !qe_statusok(info->status) && info->infotext.len >= 1 &&
        info->infotext.len <= 5)
      text = info->infotext.ptr;
    int base = c != nullptr && connector_getflags(c, 1) & CONNF2_DLR_ERR_HEX ? 16 : 10;
    errno = 0;
    long v = strtol(text, nullptr, base);
    if ((v == LONG_MAX || v == LONG_MIN) && errno == ERANGE) {
      xlog(XF_DLR + XL_WARNING, "%s: %s invalid status `%s'\n", __func__, label, text);
    } else if (v != 0) {
      info->bufferedstatus = c != nullptr ? map_get(c->errorcode_map, (int)v, (int)v) : (int)v;
    }
  }
  vbuf_init(&info->sourceaddr);
  vbuf_init(&info->destaddr);
  if (sourceaddr != nullptr)
    vbuf_append(&info->sourceaddr, sourceaddr);
  if (destaddr != nullptr)
    vbuf_append(&info->destaddr, destaddr);

  dlr_calls().plugin_dlr(cc, 8, info);

  int strip = c != nullptr ? c->dlr_idstrip : 0;
  if (strip > 0 && info->keyword.len > 0) {
    if (strip >= (int)info->keyword.len) {
      xlog(XF_DLR + XL_WARNING, "%s: %s can't strip %d bytes from message id `%s' with length %d\n",
           __func__, label, strip, info->keyword.ptr, info->keyword.len);
      qe_free2(info->qe, 0);
      dlrinfo_free(info);
      return 0;
    }
    vbuf_truncatehead(&info->keyword, (unsigned)strip);
  }
  if (info->keyword.len == 0 && info->part_id.len == 0) {
    qe_free2(info->qe, 0);
    dlrinfo_free(info);
    return 0;
  }

  dlr_t *d = find_record(cc, info);
  if (d != nullptr)
    return emit_matched(cc, d, info, id);
  // An id of zeros only never matches: no point in holding it.
  bool zeros = info->part_id.len == 0 && strspn(info->keyword.ptr, "0") == (size_t)info->keyword.len;
  if (!zeros && ix != nullptr && hold(cc, info))
    return 1;
  return unmatched_road(cc, info, id);
}
