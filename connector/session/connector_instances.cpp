/*
 * connector_instances.cpp - the instances of a connector, their states and
 * flags, and the per-thread views handed to the drivers.
 *
 * An instance is one session slot: slot numbers are the instance numbers
 * and a NULL slot is free. An instance's state, reader state, flags, bind
 * type and proxy state change only under its `threadlock`; any thread may
 * set another instance's flags, and the owning thread reacts at its next
 * loop pass (or at once when CCF_ABORT aborts its blocked I/O). Threads
 * work from a `connectorthread_t` snapshot refreshed once per pass, so the
 * locks are held only for the copy. Lines are logged after unlocking.
 */
#include <cstdio>
#include <cstring>

#include "registry/registry.h"
#include "intake/intake.h"
#include "send/send.h"
#include "session.h"
#include "scoped.h"
#include "accessuser.h"
#include "buff.h"
#include "csm.h"
#include "errorfilter.h"
#include "plugin.h"
#include "qstats.h"
#include "xtime.h"

namespace {

// The display name of every log line of the instance.
char *make_nameno(const connector_t *c, int n)
{
  const char *name = c != nullptr && c->name != nullptr ? c->name : "<unknown>";
  // The 16 spare bytes hold two brackets, a comma and the closing zero, which leaves 12 for the
  // number; the longest int, -2147483648, takes 11. The name "smsc" with slot 3 gets 20 bytes and
  // becomes "(smsc,3)".
  size_t len = strlen(name) + 16;
  auto *s = static_cast<char *>(kjo_malloc(len));
  snprintf(s, len, "(%s,%d)", name, n);
  return s;
}

// An atomic read, because cc_setflags, cc_clearflags and cc_setstate2 change the word with atomic
// operations.
int flags_load(const connectorchild_t *cc)
{
  return __atomic_load_n(&cc->flags, __ATOMIC_SEQ_CST);
}

// Taking the lock first lets a thread that still holds it finish with the list. The lock is
// released again before it is destroyed, and the list must not be used afterwards.
void free_list(pbuf_t *list, mutex_t *lock)
{
  mutex_lock(lock);
  pbuf_free(list);
  mutex_unlock(lock);
  mutex_destroy(lock);
}

int list_size_locked(pbuf_t *list, mutex_t *lock)
{
  mutex_guard hold(lock);
  return pbuf_size(list);
}

} // namespace

/* ---- creation and release ---- */

connectorchild_t *connectorchild_create(connector_t *connector, int n)
{
  auto *cc = static_cast<connectorchild_t *>(kjo_calloc(1, sizeof(connectorchild_t)));
  cc->connector = connector;
  cc->instance = n;
  cc->FD = fd_create();
  // The three operation lists do not own their records: pbuf_free drops only the list, so the
  // records must be freed separately, which cc_free_operations does in connectorchild_destroy.
  cc->opssent = pbuf_create(4, 0, PBUF_NOFREE);
  cc->pending_messages = pbuf_create(4, 0, PBUF_NOFREE);
  cc->pending_replies = pbuf_create(4, 0, PBUF_NOFREE);
  cc->opssent_lock = mutex_create2(__func__);
  cc->pending_messages_lock = mutex_create2(__func__);
  cc->pending_replies_lock = mutex_create2(__func__);
  cc->readerlock = mutex_create2(__func__);
  cc->refreshlock = mutex_create2(__func__);
  cc->writelock = mutex_create2(__func__);
  cc->oplock = mutex_create2(__func__);
  cc->queuelock = mutex_create_spinlock2(__func__);
  cc->threadlock = mutex_create_spinlock2(__func__);
  cc->trnlock = mutex_create_spinlock2(__func__);
  cc->userlock = mutex_create_spinlock2(__func__);
  // Only the RAW and MULTI bits of the connector's proxy configuration are passed on to the
  // instance; without a connector or proxies it starts with 0.
  cc->proxyinfo = proxyinfo_create(connector != nullptr && connector->proxies != nullptr
                                        ? connector->proxies->flags & (PROXYCONFIG_RAW | PROXYCONFIG_MULTI)
                                        : 0);
  cc->qstats = qstats_create();
  cc->cond = kjocond_create();
  cc->bindtype = -1;
  cc->trn = connector != nullptr ? connector->first_trn : 0;
  cc->lastlevel = -1;
  cc->lastcommand = YRP_SMSCOP_NONE;
  // Starting from NULL rather than IDLE lets cc_setstate2 recognise the first step to IDLE and
  // leave it unannounced. The reader starts as DEAD because no reader thread runs yet.
  cc->threadstate = KJOTHREADSTATE_NULL;
  cc->readerthreadstate = KJOTHREADSTATE_DEAD;
  vbuf_init0(&cc->username);
  vbuf_init0(&cc->inaddr.name);
  vbuf_init0(&cc->remoteaddr.name);
  cc->nameno = make_nameno(connector, n);
  // Both values must be positive for a filter to exist. Otherwise error_limit keeps the null from
  // the zeroed allocation, which stands for "no limit".
  if (connector != nullptr && connector->error_limit_interval > 0 && connector->error_limit_maxcount > 0) {
    cc->error_limit = error_filter_create(connector->error_limit_interval, connector->error_limit_maxcount);
    CCLOG(cc, XL_DEBUG, "error limit interval %d maxcount %d", connector->error_limit_interval,
          connector->error_limit_maxcount);
  }
  return cc;
}

// Frees everything the instance owns. No other thread may still use it, since its locks go too,
// and its connector must still exist, because the connector's driver is asked to free the
// transaction info.
void connectorchild_destroy(connectorchild_t *cc)
{
  if (cc == nullptr)
    return;
  connector_t *c = cc->connector;
  fd_free(cc->FD);
  http_plugin_info_free(cc);
  mutex_destroy(cc->queuelock);
  mutex_destroy(cc->threadlock);
  mutex_destroy(cc->trnlock);
  mutex_destroy(cc->userlock);
  mutex_destroy(cc->readerlock);
  mutex_destroy(cc->refreshlock);
  // Must run while the three lists, their locks, writelock and oplock still exist: the lists do
  // not free their records, so any left in them would be lost once free_list has run.
  cc_free_operations(cc);
  mutex_destroy(cc->writelock);
  mutex_destroy(cc->oplock);
  free_list(cc->opssent, cc->opssent_lock);
  free_list(cc->pending_messages, cc->pending_messages_lock);
  free_list(cc->pending_replies, cc->pending_replies_lock);
  connectorinfo_free(cc->info);
  proxyinfo_free(cc->proxyinfo);
  error_filter_free(cc->error_limit);
  qstats_free(cc->qstats);
  if (c != nullptr && connector_driver(c)->trninfo_free != nullptr)
    connector_driver(c)->trninfo_free(cc);
  kjo_free(cc->wsinfo); // its lock is gone already
  cc->wsinfo = nullptr;
  kjocond_free(cc->cond);
  kjo_free(cc->nameno);
  kjo_free(cc->remoteip);
  kjo_free(cc->remoteport);
  kjo_free(cc->systemid);
  kjo_free(cc->other_ips_key);
  pbuf_free(cc->other_ips_seen);
  vbuf_freeptr(&cc->username);
  vbuf_freeptr(&cc->inaddr.name);
  vbuf_freeptr(&cc->remoteaddr.name);
  csm_free(cc->csm);
  kjo_free(cc);
}

// Creates an instance in the lowest free slot. With slots A, NULL, C the new one gets number 1 and
// current_instances stays 3; with A, B and no gap it gets number 2 and current_instances becomes
// 3.
connectorchild_t *connector_createchild(connector_t *connector)
{
  if (connector == nullptr)
    return nullptr;
  // Held from the search to the pbuf_putat, so that two threads creating instances at once cannot
  // choose the same slot.
  mutex_lock(connector->childlock);
  int slot = 0;
  int n = pbuf_size(connector->children);
  while (slot < n && pbuf_getat(connector->children, slot) != nullptr)
    slot++;
  connectorchild_t *cc = connectorchild_create(connector, slot);
  // This is the step from NULL to IDLE, for which cc_setstate sends no notification, so
  // notify_state_change is not called with childlock held.
  cc_setstate(cc, KJOTHREADSTATE_IDLE);
  pbuf_putat(connector->children, slot, cc);
  if (connector->current_instances < slot + 1)
    connector->current_instances = slot + 1;
  mutex_unlock(connector->childlock);
  cc->info = connectorinfo_create(cc);
  cc_clear_error(cc);
  return cc;
}

// Takes the instance out of its slot and puts it on deathrow without freeing it, as other threads
// may still hold its pointer from connector_get_children. An instance without a connector or with
// a negative number is left alone.
void connector_retirechild(connectorchild_t *cc)
{
  connector_t *c = cc != nullptr ? cc->connector : nullptr;
  if (c == nullptr || cc->instance < 0)
    return;
  mutex_guard hold(c->childlock);
  // The slot is cleared only if it still holds this very instance, so a successor in the same slot
  // is not thrown out.
  if (pbuf_getat(c->children, cc->instance) == cc)
    pbuf_putat(c->children, cc->instance, nullptr);
  // current_instances is the highest used slot plus one, not a count. Retiring C from A, NULL, C
  // passes over both empty slots at the end and gives 1, while retiring A from A, B leaves 2.
  int highest = pbuf_size(c->children);
  while (highest > 0 && pbuf_getat(c->children, highest - 1) == nullptr)
    highest--;
  c->current_instances = highest;
  pbuf_append(c->deathrow, cc);
}

// A copy of the used slots in ascending order, empty but not null for a null connector. The caller
// frees the list with pbuf_free, which leaves the instances themselves alone; the copy does not
// keep them from being retired.
pbuf_t *connector_get_children(connector_t *connector)
{
  pbuf_t *copy = pbuf_create(4, 0, PBUF_NOFREE);
  if (connector == nullptr)
    return copy;
  mutex_guard hold(connector->childlock);
  for (int i = 0; i < pbuf_size(connector->children); i++) {
    void *cc = pbuf_getat(connector->children, i);
    if (cc != nullptr)
      pbuf_append(copy, cc);
  }
  return copy;
}

/* ---- instances in use ---- */

void connector_registerinstance(connector_t *connector)
{
  if (connector == nullptr)
    return;
  mutex_lock(connector->registerlock);
  // The new counts are copied to locals under the lock so that the log line can be written after
  // unlocking. maxinuse is a peak: connector_unregisterinstance does not lower it.
  int inuse = ++connector->inuse;
  if (connector->maxinuse < inuse)
    connector->maxinuse = inuse;
  int maxinuse = connector->maxinuse;
  mutex_unlock(connector->registerlock);
  CLOG(connector, XL_DEBUG, "%s now %d instances in use, maxinuse %d", connector->name, inuse, maxinuse);
}

void connector_unregisterinstance(connector_t *connector)
{
  if (connector == nullptr)
    return;
  mutex_lock(connector->registerlock);
  // Nothing stops the count at zero here, so each call must match one earlier registration;
  // cc_unregister_instance ensures this for an instance through sessionid.
  int inuse = --connector->inuse;
  mutex_unlock(connector->registerlock);
  CLOG(connector, XL_DEBUG, "%s now %d instances in use", connector->name, inuse);
}

// sessionid serves as a mark that this instance is counted: 1 after registration, 0 otherwise. A
// repeated call therefore does not count the same instance twice.
void cc_register_instance(connectorchild_t *cc)
{
  if (cc == nullptr || cc->sessionid != 0)
    return;
  cc->sessionid = 1;
  connector_registerinstance(cc->connector);
}

// Returns 1 only when this call took the instance out of the count. Several paths that end a
// session can call it one after the other, and the count still drops by one.
int cc_unregister_instance(connectorchild_t *cc)
{
  if (cc == nullptr || cc->sessionid == 0)
    return 0;
  cc->sessionid = 0;
  connector_unregisterinstance(cc->connector);
  return 1;
}

// Both numbers are read under one hold of the lock, so they belong together. Either pointer may be
// null, and a null connector gives 0 for both.
void connector_instances_inuse(connector_t *connector, int *inuse, int *maxinuse)
{
  int a = 0, b = 0;
  if (connector != nullptr) {
    mutex_guard hold(connector->registerlock);
    a = connector->inuse;
    b = connector->maxinuse;
  }
  if (inuse != nullptr)
    *inuse = a;
  if (maxinuse != nullptr)
    *maxinuse = b;
}

/* ---- states and flags ---- */

int cc_getreaderstate(connectorchild_t *cc)
{
  if (cc == nullptr)
    return KJOTHREADSTATE_DEAD;
  mutex_guard hold(cc->threadlock);
  return cc->readerthreadstate;
}

int cc_getbindtype(connectorchild_t *cc)
{
  if (cc == nullptr)
    return -1;
  mutex_guard hold(cc->threadlock);
  return cc->bindtype;
}

void cc_setbindtype(connectorchild_t *cc, int bindtype)
{
  if (cc == nullptr)
    return;
  mutex_guard hold(cc->threadlock);
  cc->bindtype = bindtype;
}

// Changes the state and tells the caller through notify whether to announce it, so the
// announcement can follow outside the lock. IDLE to BOUND gives 1; BOUND to BOUND and the first
// NULL to IDLE give 0.
void cc_setstate2(connectorchild_t *cc, int state, int *notify)
{
  if (notify != nullptr)
    *notify = 0;
  if (cc == nullptr)
    return;
  mutex_lock(cc->threadlock);
  int old = cc->threadstate;
  if (old == KJOTHREADSTATE_NULL && state == KJOTHREADSTATE_IDLE) {
    // A new instance becoming IDLE is no change anybody waits for.
    cc->threadstate = (thread_state_t)state;
  } else if (state != old) {
    cc->threadstate = (thread_state_t)state;
    if (notify != nullptr)
      *notify = 1;
  }
  // A bounce request ends with the session it was meant for; left set, it would also hit the next
  // session of this slot. This happens even when the state is set to the value it already has.
  if (state == KJOTHREADSTATE_IDLE || state == KJOTHREADSTATE_ERROR || state == KJOTHREADSTATE_DEAD)
    __atomic_and_fetch(&cc->flags, ~CCF_BOUNCE, __ATOMIC_SEQ_CST);
  // A login keeps the instance; a closed session (IDLE comes before its
  // connection is released) has nothing left to give way.
  if (state != KJOTHREADSTATE_CONNECTED)
    __atomic_store_n(&cc->yield_at, 0LL, __ATOMIC_SEQ_CST);
  mutex_unlock(cc->threadlock);
  if (state != old)
    CCLOG(cc, XL_DEBUG, "state 0x%02x -> 0x%02x", old, state);
}

void cc_setstate(connectorchild_t *cc, int state)
{
  int notify = 0;
  cc_setstate2(cc, state, &notify);
  // Called after cc_setstate2 has released threadlock. For a null instance notify is still 0, so
  // cc->connector is not read.
  if (notify && cc->connector != nullptr)
    notify_state_change(cc, state);
}

void cc_setreaderstate(connectorchild_t *cc, int state)
{
  if (cc == nullptr)
    return;
  mutex_lock(cc->threadlock);
  int old = cc->readerthreadstate;
  cc->readerthreadstate = (thread_state_t)state;
  mutex_unlock(cc->threadlock);
  CCLOG(cc, XL_DEBUG2, "reader state 0x%02x -> 0x%02x", old, state);
}

// Sets the bits under threadlock, then acts on them after releasing it: ABORT breaks off blocked
// I/O, and the state machine gets at most one event. The action follows the bits passed in, so
// setting a bit that is already set triggers it again.
void cc_setflags(connectorchild_t *cc, int bits)
{
  if (cc == nullptr)
    return;
  mutex_lock(cc->threadlock);
  int old = __atomic_fetch_or(&cc->flags, bits, __ATOMIC_SEQ_CST);
  mutex_unlock(cc->threadlock);
  CCLOG(cc, XL_DEBUG2, "0x%02x | 0x%02x => 0x%02x", old, bits, old | bits);
  if ((bits & CCF_ABORT) != 0)
    fd_abort(cc->FD);
  // TERMINATE wins over the other two: with TERMINATE and BOUNCE together, as cc_signalone passes
  // them, the machine gets the terminate event and no unbind.
  if ((bits & CCF_TERMINATE) != 0)
    csm_handle_event(cc->csm, CSM_EVENT_TERMINATE, nullptr);
  else if ((bits & (CCF_BOUNCE | CCF_CLOSE_AFTER_REPLIES)) != 0)
    csm_handle_event(cc->csm, CSM_EVENT_UNBIND, nullptr);
}

// Returns the flags as they were before clearing. Reading and clearing are one atomic step, so of
// two threads clearing the same bit only one finds it set in the result.
int cc_clearflags(connectorchild_t *cc, int bits)
{
  if (cc == nullptr)
    return 0;
  mutex_lock(cc->threadlock);
  int old = __atomic_fetch_and(&cc->flags, ~bits, __ATOMIC_SEQ_CST);
  mutex_unlock(cc->threadlock);
  CCLOG(cc, XL_DEBUG2, "0x%02x & ~0x%02x => 0x%02x", old, bits, old & ~bits);
  return old;
}

int connector_state_bound_or_connected(int state)
{
  return state == KJOTHREADSTATE_CONNECTED || state == KJOTHREADSTATE_BOUND;
}

// Decides from the thread's snapshot, so a state change by another thread counts only after the
// next ct_update.
int ct_should_connect(const connectorthread_t *ct)
{
  return ct != nullptr && (ct->state == KJOTHREADSTATE_IDLE || ct->state == KJOTHREADSTATE_ERROR);
}

int connector_isconnected(connectorchild_t *cc)
{
  return connector_state_bound_or_connected(cc_getstate(cc));
}

int cc_isidle(connectorchild_t *cc)
{
  return !connector_isconnected(cc);
}

// Only a connected or bound instance is moved to IDLE; one in ERROR or DEAD keeps that state.
void cc_setidle(connectorchild_t *cc)
{
  if (connector_isconnected(cc))
    cc_setstate(cc, KJOTHREADSTATE_IDLE);
}

// Reports a recorded reader failure once: the bit is cleared both on the instance and in this
// thread's snapshot. Without the second step, another call before the next ct_update would report
// the same failure again.
int ct_isfailed(connectorthread_t *ct)
{
  if (ct == nullptr || (ct->cc_flags & CCF_READER_FAILED) == 0)
    return 0;
  cc_clearflags(ct->cc, CCF_READER_FAILED);
  ct->cc_flags &= ~CCF_READER_FAILED;
  return 1;
}

void cc_signalreader(connectorchild_t *cc)
{
  if (cc == nullptr)
    return;
  CCLOG(cc, XL_DEBUG, "Please terminate yourself, state 0x%02x readerstate 0x%02x", cc_getstate(cc),
        cc_getreaderstate(cc));
  // ABORT alone makes cc_setflags break off the reader's blocked I/O; TERMINATE is not set here.
  cc_setflags(cc, CCF_ABORT);
}

void cc_signalone(connectorchild_t *cc)
{
  if (cc == nullptr)
    return;
  CCLOG(cc, XL_DEBUG, "Please terminate yourself, state 0x%02x readerstate 0x%02x", cc_getstate(cc),
        cc_getreaderstate(cc));
  // An outgoing instance that is paired with a proxy session is left running, so the caller cannot
  // count on every signalled instance to end.
  if (cc->connector != nullptr && cc->connector->type == CONNECTOR_TYPE_OUTGOING &&
      connector_getmyproxycc(cc) != nullptr) {
    CCLOG(cc, XL_DEBUG, "not closing outgoing proxy");
    return;
  }
  cc_setflags(cc, cc->csm != nullptr ? CCF_TERMINATE | CCF_BOUNCE : CCF_TERMINATE);
}

void cc_bounce(connectorchild_t *cc)
{
  if (cc == nullptr)
    return;
  CCLOG(cc, XL_DEBUG, "signalling a bounce");
  cc_setflags(cc, CCF_BOUNCE);
}

void cc_wakeup(connectorchild_t *cc, int event)
{
  if (cc == nullptr)
    return;
  if (csm_handle_event(cc->csm, event, nullptr) == 0 && cc->cond != nullptr) {
    // Marked before the signal: a thread that is not waiting yet finds
    // the mark when it comes to wait (connector_waitfornext). One that is
    // not about to wait needs no signal, and its condition's lock, which
    // it holds while it looks for entries, is left alone.
    __atomic_store_n(&cc->wakeup_pending, 1, __ATOMIC_SEQ_CST);
    // The order of mark and check matters. If the waiting thread raises cond_waiting before it
    // looks at the mark, then either this load sees it waiting or it sees the mark, and the
    // wake-up is not lost.
    if (__atomic_load_n(&cc->cond_waiting, __ATOMIC_SEQ_CST) != 0)
      kjocond_signal(cc->cond);
  }
}

void cc_session_unproven(connectorchild_t *cc, int grace_ms)
{
  if (cc == nullptr)
    return;
  struct timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  // Milliseconds on the monotonic clock, which changes of the wall time do not move. At 12 s and
  // 345678901 ns with a grace of 500 this is 12000 + 345 + 500 = 12845; a negative grace counts as
  // 0.
  long long at = (long long)now.tv_sec * 1000 + now.tv_nsec / 1000000 + (grace_ms > 0 ? grace_ms : 0);
  // 0 means "keeps it": a moment at the clock's very start is one later.
  if (at <= 0)
    at = 1;
  // A connection marked already has not proven itself since then: its
  // earlier moment stays (a serve loop that marks it again once it runs
  // does not move it past the hold of a client waiting for it).
  long long was = 0;
  // A failed exchange loads the present value into was, and the loop then keeps the earlier
  // moment. With at 12845, a stored 12500 stays, while a stored 13000 is replaced on the next
  // turn.
  while (!__atomic_compare_exchange_n(&cc->yield_at, &was, at, false, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST))
    if (was > 0 && was <= at)
      return;
}

void cc_session_proven(connectorchild_t *cc)
{
  if (cc != nullptr)
    __atomic_store_n(&cc->yield_at, 0LL, __ATOMIC_SEQ_CST);
}

void connector_wakeup(connector_t *connector, int event)
{
  if (connector == nullptr)
    return;
  // A copy of the slots, so that no instance lock is taken under childlock.
  pbuf_t *kids = connector_get_children(connector);
  for (int i = 0; i < pbuf_size(kids); i++)
    cc_wakeup(static_cast<connectorchild_t *>(pbuf_getat(kids, i)), event);
  pbuf_free(kids);
}

// The logged-in user of an incoming instance (empty for outgoing ones).
void connector_get_username(connectorchild_t *cc, vbuf_t *buffer)
{
  // Emptied before any check, so that a reused buffer such as a thread's username does not keep
  // the name of an earlier user.
  vbuf_init(buffer);
  if (cc == nullptr || cc->connector == nullptr || cc->connector->type != CONNECTOR_TYPE_INCOMING)
    return;
  mutex_lock(cc->userlock);
  vbuf_appendbuf(buffer, &cc->username);
  mutex_unlock(cc->userlock);
}

void connector_set_user(connectorchild_t *cc, accessuser_t *au, const char *name)
{
  if (cc == nullptr)
    return;
  // User record and name change under one hold of the lock, so they always match for a reader that
  // takes it. A previous user record is only overwritten here; connector_logout is what releases
  // one.
  mutex_lock(cc->userlock);
  cc->au = au;
  vbuf_init(&cc->username);
  vbuf_append(&cc->username, name != nullptr ? name : "");
  mutex_unlock(cc->userlock);
}

// The user leaves the instance under its lock; its session ends after,
// since the release takes the user set's locks.
void connector_logout(connectorchild_t *cc)
{
  if (cc == nullptr)
    return;
  mutex_lock(cc->userlock);
  // Taking the pointer out under the lock hands the user to exactly one caller: a second logout
  // finds null here and does not release the same session again.
  accessuser_t *au = cc->au;
  cc->au = nullptr;
  vbuf_init(&cc->username);
  mutex_unlock(cc->userlock);
  accessuser_release(cc, au);
}

void cc_clear_error(connectorchild_t *cc)
{
  if (cc == nullptr)
    return;
  // The same values connectorchild_create sets: level -1 and no command stand for "no failure
  // recorded".
  cc->lastlevel = -1;
  cc->lastcommand = YRP_SMSCOP_NONE;
  cc->lasterror = 0;
}

/* ---- the plugin snapshot ---- */

connectorinfo_t *connectorinfo_create(connectorchild_t *cc)
{
  // The record holds its own copies of name, user and password, which connectorinfo_free releases,
  // so it does not point into the connector. The log level is copied too and is the one valid at
  // this moment.
  auto *info = static_cast<connectorinfo_t *>(kjo_calloc(1, sizeof(connectorinfo_t)));
  vbuf_init0(&info->username);
  vbuf_init0(&info->password);
  if (cc == nullptr)
    return info;
  connector_t *c = cc->connector;
  info->instance = cc->instance;
  info->loglevel = c != nullptr ? c->loglevel : cc_loglevel.load();
  info->name = xstrdup(c != nullptr ? c->name : nullptr);
  int len = 0;
  const char *v = connector_option_get2(c, YRP_KEY_USERNAME, &len);
  if (v != nullptr)
    vbuf_append2(&info->username, v, len);
  v = connector_option_get2(c, YRP_KEY_PASSWORD, &len);
  if (v != nullptr)
    vbuf_append2(&info->password, v, len);
  return info;
}

void connectorinfo_free(connectorinfo_t *info)
{
  if (info == nullptr)
    return;
  kjo_free(info->name);
  vbuf_freeptr(&info->username);
  vbuf_freeptr(&info->password);
  kjo_free(info);
}

int connectorinfo_logcheck(const void *info, int flags)
{
  const auto *i = static_cast<const connectorinfo_t *>(info);
  // A line passes when its level is not above the instance's: with loglevel 3, level 3 is logged
  // and level 4 is not. Without a record everything is logged.
  return i == nullptr || XLOG_LEVEL(flags) <= i->loglevel ? 1 : 0;
}

/* ---- thread views ---- */

connectorthread_t *connectorthread_create(connectorchild_t *cc, int role)
{
  auto *ct = static_cast<connectorthread_t *>(kjo_calloc(1, sizeof(connectorthread_t)));
  ct->cc = cc;
  ct->flags = role;
  vbuf_init0(&ct->username);
  // With no parts requested only the times are set. State, flags and counts stay zero until the
  // first ct_update, which must come before anything is decided from them.
  ct_update2(ct, 0);
  return ct;
}

void connectorthread_free(connectorthread_t *ct)
{
  if (ct == nullptr)
    return;
  // The driver's data is freed only through the function stored with it. The instance is not
  // touched, since a view merely points to it.
  if (ct->protoinfo != nullptr && ct->protoinfo_free != nullptr)
    ct->protoinfo_free(ct->protoinfo);
  vbuf_freeptr(&ct->username);
  kjo_free(ct);
}

void ct_update(connectorthread_t *ct)
{
  ct_update2(ct, CT_UPDATE_STATE | CT_UPDATE_COUNTS);
}

void ct_update2(connectorthread_t *ct, int parts)
{
  if (ct == nullptr)
    return;
  time_t secs = 0;
  long usecs = 0;
  xgettime2(&secs, &usecs);
  tv_assign2(&ct->now, secs, usecs);
  // One second after now, computed from the same clock reading.
  tv_assign2(&ct->next, secs + 1, usecs);
  connectorchild_t *cc = ct->cc;
  if (cc == nullptr)
    return;
  connector_t *c = cc->connector;
  if ((parts & CT_UPDATE_STATE) != 0) {
    // These five fields are copied under one hold of the lock, so the snapshot cannot mix the
    // state of one moment with the flags of another.
    mutex_lock(cc->threadlock);
    ct->state = cc->threadstate;
    ct->reader_state = cc->readerthreadstate;
    ct->cc_flags = flags_load(cc);
    ct->bindtype = cc->bindtype;
    ct->proxy_state = cc->proxy_state;
    mutex_unlock(cc->threadlock);
    // 0 without an adaptive window (read under the window's own lock).
    int window = cc_windowsize_current(cc);
    // An adaptive window replaces both limits: a window of 10 sets 10 for each, whatever the
    // connector is configured with. With 0 the connector's own two values apply, or 0 without a
    // connector.
    if (window > 0) {
      ct->opsmaxoutstanding = window;
      ct->opsmaxpending = window;
    } else {
      ct->opsmaxoutstanding = c != nullptr ? c->opsmaxoutstanding : 0;
      ct->opsmaxpending = c != nullptr ? c->opsmaxpending : 0;
    }
    connector_get_all_flags(c, ct->connector_flags);
    connector_get_username(cc, &ct->username);
  }
  if ((parts & CT_UPDATE_COUNTS) != 0) {
    // Each list is measured under its own lock, one after the other, so no two of these locks are
    // held together. The three counts may therefore stem from slightly different moments and can
    // be out of date once copied.
    ct->opssent = list_size_locked(cc->opssent, cc->opssent_lock);
    ct->pending_messages = list_size_locked(cc->pending_messages, cc->pending_messages_lock);
    ct->pending_replies = list_size_locked(cc->pending_replies, cc->pending_replies_lock);
  }
}
