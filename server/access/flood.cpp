/*
 * flood.cpp - the flood filter: at most `count - 1` messages to one
 * destination within `interval` seconds.
 *
 * Each destination keeps a ring of its last `count` send times. A message
 * writes the current time into the ring and looks at the oldest time left
 * in it: when that is younger than the interval, the allowed number of
 * messages already fell within the interval and the message is refused.
 * A refused message's time stays in the ring, so continued attempts keep
 * the destination refused until the traffic drops.
 *
 * The destinations hang in a list by last use (least recently used first)
 * beside the map that finds them, so the clean-up only looks at the old
 * end and stops at the first destination still within the interval. The
 * map, the list and every ring are guarded by the filter's lock; the
 * refusal's notifications and the user lock run after it is released.
 */
#include "flood.h"
#include "flood_calls.h"

#include "accessuser.h"
#include "connector_services.h"
#include "connector.h"
#include "queuetype.h"
#include "scoped.h"
#include "valueunit.h"
#include "xlog.h"

#include <atomic>
#include <climits>
#include <cstring>

namespace {

/* How long a user who floods is locked out, in seconds. */
constexpr int kUserLockSeconds = 30;
/* The result that refuses a message. */
constexpr int kRefused = 8;

constexpr flood_calls_t kDefaultCalls = {notify_flood, cc_setflags, access_lock_user};
std::atomic<const flood_calls_t *> calls_in_use{&kDefaultCalls};

flood_entry_t *entry_create(const char *key, int keylen, int count)
{
  auto *e = static_cast<flood_entry_t *>(kjo_calloc(1, sizeof(flood_entry_t)));
  e->times = count > 0 ? static_cast<time_t *>(kjo_calloc((size_t)count, sizeof(time_t))) : nullptr;
  vbuf_init0(&e->key);
  vbuf_append2(&e->key, key, keylen);
  return e;
}

void entry_free(flood_entry_t *e)
{
  if (e == nullptr)
    return;
  vbuf_freeptr(&e->key);
  kjo_free(e->times);
  kjo_free(e);
}

void unlink_entry(flood_entry_t *e)
{
  e->prev->next = e->next;
  e->next->prev = e->prev;
  e->prev = e->next = e;
}

/* Puts e at the most recently used end (before the sentinel). */
void link_last(flood_t *f, flood_entry_t *e)
{
  flood_entry_t *head = f->list;
  e->prev = head->prev;
  e->next = head;
  head->prev->next = e;
  head->prev = e;
}

flood_entry_t *map_get(const flood_t *f, const char *key, int keylen)
{
  int vsiz = 0;
  const void *v = tcmapget(f->map, key, keylen, &vsiz);
  flood_entry_t *e = nullptr;
  if (v != nullptr && vsiz == (int)sizeof e)
    memcpy(&e, v, sizeof e);
  return e;
}

/* Forgets the destinations quiet for longer than the interval (plus a
 * second), at most once per second. Called under the filter's lock. */
void flood_trim(flood_t *f, time_t now)
{
  if (f->last_trim == now)
    return;
  profiling_t prof;
  profiling_init(&prof);
  profiling_start(&prof);
  const long before = (long)tcmaprnum(f->map);
  xlog(XF_GENERAL + XL_DEBUG, "%s: examing flood filter with %ld entries\n", __func__, before);
  long removed = 0;
  for (flood_entry_t *e = f->list->next; e != f->list;) {
    time_t newest = e->times[(e->next_ix + f->count - 1) % f->count];
    if (newest == 0 || now - newest <= (time_t)f->interval + 1)
      break;
    flood_entry_t *next = e->next;
    unlink_entry(e);
    tcmapout(f->map, e->key.ptr, (int)e->key.len);
    entry_free(e);
    removed++;
    e = next;
  }
  f->last_trim = now;
  stack_vbuf<96> text("trimming flood filter, removed ");
  vbuf_appendint(text, removed);
  vbuf_append(text, " of ");
  vbuf_appendint(text, before);
  vbuf_append(text, " entries");
  profiling_complete(&prof, text);
  profiling_release(&prof);
}

} // namespace

void flood_set_calls(const flood_calls_t *table)
{
  calls_in_use.store(table != nullptr ? table : &kDefaultCalls, std::memory_order_release);
}

extern "C" {

flood_t *flood_from_string(const char *text)
{
  xlog(XF_GENERAL + XL_DEBUG2, "%s: parse `%s'\n", __func__, text != nullptr ? text : "");
  long vals[2] = {0, 0};
  int nvals = 0;
  char unit = '\0';
  if (dynconf_parse_rotate_values("FLOOD", text, vals, &nvals, &unit) != 0 || nvals < 2)
    return nullptr;
  const long long interval = (long long)vals[0] * dynconf_time_unit(unit);
  // Values beyond an int would turn into negative ring sizes or intervals.
  if (interval > INT_MAX || vals[1] >= INT_MAX) {
    xlog(XF_GENERAL + XL_WARNING, "%s: FLOOD value `%s' is out of range\n", __func__, text);
    return nullptr;
  }
  auto *f = static_cast<flood_t *>(kjo_calloc(1, sizeof(flood_t)));
  f->interval = (int)interval;
  f->count = (int)vals[1] + 1;
  f->lock = mutex_create2(__func__);
  f->map = tcmapnew();
  f->list = entry_create("head", 4, 0);
  f->list->prev = f->list->next = f->list;
  xlog(XF_GENERAL + XL_DEBUG, "%s: will allow max %ld messages per %d seconds\n", __func__,
       vals[1], f->interval);
  return f;
}

int flood_isok(connectorchild_t *cc, QE *qe, time_t now)
{
  connector_t *c = cc != nullptr ? cc->connector : nullptr;
  flood_t *f = c != nullptr ? c->flood_filter : nullptr;
  if (f == nullptr)
    return 0;
  int dlen = 0;
  const char *dest = qe_option_get2(qe, YRP_KEY_DESTADDR, &dlen);
  if (dest == nullptr)
    return kRefused;
  xlog_cb(connectorchild_logcheck, cc, &c->rotate_params, XF_GENERAL + XL_DEBUG2,
          "%s: %s ok to send qe `%s' to `%s'?\n", __func__, cc->nameno, qe_id_s(qe), dest);
  time_t age;
  {
    mutex_guard guard(f->lock);
    flood_entry_t *e = map_get(f, dest, dlen);
    if (e == nullptr) {
      e = entry_create(dest, dlen, f->count);
      tcmapput(f->map, dest, dlen, &e, sizeof e);
      link_last(f, e);
    } else if (e->next != f->list) {
      unlink_entry(e);
      link_last(f, e);
    }
    e->times[e->next_ix] = now;
    e->next_ix = (e->next_ix + 1) % f->count;
    age = now - e->times[e->next_ix];
    flood_trim(f, now);
  }
  if (age >= (time_t)f->interval)
    return 0;
  const flood_calls_t &calls = *calls_in_use.load(std::memory_order_acquire);
  calls.notify(cc, dest);
  calls.setflags(cc, CCF_CLOSE_AFTER_REPLIES);
  calls.lock_user(cc, kUserLockSeconds);
  return kRefused;
}

void flood_free(flood_t *f)
{
  if (f == nullptr)
    return;
  if (f->list != nullptr) {
    for (flood_entry_t *e = f->list->next; e != f->list;) {
      flood_entry_t *next = e->next;
      entry_free(e);
      e = next;
    }
    entry_free(f->list);
  }
  if (f->map != nullptr)
    tcmapdel(f->map);
  mutex_destroy(f->lock);
  kjo_free(f);
}

} // extern "C"
