/*
 * connector_reload.cpp - parking the connector threads for a reload, the
 * gentle close of all sessions and the stop of all threads at shutdown.
 *
 * The reloading thread takes the `refreshlock` of every instance but its
 * own and asks each thread to park; a thread parks only at a parking point
 * (`connector_checkrefresh`), where it blocks on that lock until the
 * release. A connector is re-read only while none of its threads runs: the
 * reload goes ahead only when every instance thread and every reader has
 * parked (or waits for its connector's accept lock, which parks it the
 * moment it gets the lock). When the threads resume, outstanding
 * operations are given the time of a whole expiry again, so nothing
 * expires merely because the pause kept its answer from being read.
 *
 * Lock order while parking: `threadlock` (briefly, never held while
 * blocking), then `refreshlock`, then `opssent_lock`.
 */
#include <atomic>
#include <cstring>
#include <functional>
#include <vector>

#include "send/send.h"
#include "registry/registry.h"
#include "session.h"
#include "connector_engine.h"
#include "scoped.h"
#include "csm.h"
#include "xlog.h"
#include "xtime.h"

namespace {

bool is_gone(connector_t *c)
{
  return (connector_getflags(c, 1) & CONNF2_GONE) != 0;
}

void for_each_instance(pbuf_t *all, bool live_only, const std::function<void(connectorchild_t *)> &fn)
{
  for (int i = 0; i < pbuf_size(all); i++) {
    auto *c = static_cast<connector_t *>(pbuf_getat(all, i));
    if (c == nullptr || (live_only && is_gone(c)))
      continue;
    mutex_guard hold(c->childlock);
    for (int j = 0; j < pbuf_size(c->children); j++) {
      auto *cc = static_cast<connectorchild_t *>(pbuf_getat(c->children, j));
      if (cc != nullptr)
        fn(cc);
    }
  }
}

int flags_of(connectorchild_t *cc)
{
  return cc_getflags(cc);
}

} // namespace

/* ---- parking ---- */

int cc_testandclear(connectorchild_t *cc)
{
  return (flags_of(cc) & (CCF_WRITER_PARKED | CCF_ACCEPT_WAIT)) != 0;
}

int cc_testandclear_reader(connectorchild_t *cc)
{
  return (flags_of(cc) & CCF_READER_PARKED) != 0 || cc_getreaderstate(cc) == KJOTHREADSTATE_DEAD;
}

int connector_checkrefresh(connectorchild_t *cc, int isreader)
{
  if (cc == nullptr)
    return 0;
  int request = isreader ? CCF_PARK_READER : CCF_PARK_WRITER;
  int parked = isreader ? CCF_READER_PARKED : CCF_WRITER_PARKED;
  int flags;
  mutex_lock(cc->threadlock);
  flags = cc->flags;
  if ((flags & request) == 0) {
    mutex_unlock(cc->threadlock);
    return 0;
  }
  cc->flags = (flags & ~request) | parked;
  mutex_unlock(cc->threadlock);
  // The answers of a reader's burst are not held through the park.
  if (isreader)
    ct_burst_flush();
  CCLOG(cc, XL_DEBUG, "flags 0x%02x -> bit 0x%02x was set (%s), hanging on the refreshlock", flags, request,
        isreader ? "reader" : "writer");
  mutex_lock(cc->refreshlock);
  time_t now = xgetsecs2(__func__);
  CCLOG(cc, XL_DEBUG2, "waiting for the opssent_lock at %p", static_cast<void *>(cc->opssent_lock));
  {
    time_t until = now + cc->connector->opsentexpires + 10;
    mutex_guard hold(cc->opssent_lock);
    for (int i = 0; i < pbuf_size(cc->opssent); i++) {
      auto *op = static_cast<opsent_t *>(pbuf_getat(cc->opssent, i));
      if (op != nullptr && op->expires < until) {
        op->expires = until;
        CCLOG(cc, XL_DEBUG2, "moving trn %d to expire at %ld", op->trn, static_cast<long>(until));
      }
    }
  }
  mutex_unlock(cc->refreshlock);
  CCLOG(cc, XL_DEBUG2, "running again");
  return 1;
}

int ct_checkrefresh(connectorthread_t *ct, int isreader)
{
  if (!connector_checkrefresh(ct->cc, isreader))
    return 0;
  ct_update(ct);
  return 1;
}

int connector_lockall(connectorchild_t *initiator, pbuf_t **instances)
{
  pbuf_t *all = connectors_snapshot();
  xlog(XF_GENERAL + XL_DEBUG, "%s: enter, pausing %d connectors\n", __func__, pbuf_size(all));
  pbuf_t *list = pbuf_create(16, 0, PBUF_NOFREE);
  std::vector<connectorchild_t *> writers, readers;
  for (int i = 0; i < pbuf_size(all); i++) {
    auto *c = static_cast<connector_t *>(pbuf_getat(all, i));
    if (c == nullptr)
      continue;
    pbuf_t *children = connector_get_children(c);
    CLOG(c, XL_DEBUG2, "%s pausing %d children", c->name, pbuf_size(children));
    for (int j = 0; j < pbuf_size(children); j++) {
      auto *cc = static_cast<connectorchild_t *>(pbuf_getat(children, j));
      pbuf_append(list, cc);
      if (cc == initiator)
        continue;
      CCLOG(cc, XL_DEBUG2, "current flags 0x%02x", cc_getflags(cc));
      mutex_lock(cc->refreshlock);
      CCLOG(cc, XL_DEBUG2, "set refresh bit");
      mutex_lock(cc->threadlock);
      cc->flags = (cc->flags & ~CCF_WRITER_PARKED) | CCF_RELOAD_PAUSED | CCF_PARK_WRITER;
      mutex_unlock(cc->threadlock);
      writers.push_back(cc);
      mutex_guard hold(cc->readerlock);
      int rs = cc_getreaderstate(cc);
      if (cc->readerthread != nullptr && rs != KJOTHREADSTATE_NULL && rs != KJOTHREADSTATE_DEAD) {
        CCLOG(cc, XL_DEBUG2, "reader has state 0x%02x, pausing it", rs);
        mutex_lock(cc->threadlock);
        cc->flags = (cc->flags & ~(CCF_PARK_READER | CCF_READER_PARKED)) | CCF_PARK_READER;
        mutex_unlock(cc->threadlock);
        readers.push_back(cc);
      }
    }
    pbuf_free(children);
  }
  pbuf_free(all);
  for (int waited = 0; waited < 45; waited++) {
    xlog(XF_GENERAL + XL_DEBUG2, "%s: waited %d secs: waiting for %d connector threads (%d + %d) to pause\n",
         __func__, waited, (int)(writers.size() + readers.size()), (int)writers.size(), (int)readers.size());
    std::erase_if(writers, [](connectorchild_t *cc) { return cc_testandclear(cc) != 0; });
    std::erase_if(readers, [](connectorchild_t *cc) { return cc_testandclear_reader(cc) != 0; });
    if (writers.empty() && readers.empty())
      break;
    xpause(1000);
  }
  xlog(XF_GENERAL + XL_DEBUG, "%s: %d thread%s and %d reader%s still running\n", __func__, (int)writers.size(),
       writers.size() == 1 ? "" : "s", (int)readers.size(), readers.size() == 1 ? "" : "s");
  for (connectorchild_t *cc : writers)
    CCLOG(cc, cc->connector->type == CONNECTOR_TYPE_INCOMING ? XL_INFO : XL_WARNING, "still locked");
  for (connectorchild_t *cc : readers)
    CCLOG(cc, XL_INFO, "reader still locked");
  // A thread still running would work on settings being replaced under
  // it, whatever its connector's kind: then nothing is re-read.
  int ok = writers.empty() && readers.empty();
  xlog(XF_GENERAL + XL_DEBUG, "%s: done, returning `%s'\n", __func__, ok ? "yes" : "no");
  *instances = list;
  return ok;
}

void connector_unlockall(connectorchild_t *initiator, pbuf_t *instances)
{
  xlog(XF_GENERAL + XL_DEBUG, "%s: enter, releasing %d connector instances\n", __func__, pbuf_size(instances));
  for (int i = 0; i < pbuf_size(instances); i++) {
    auto *cc = static_cast<connectorchild_t *>(pbuf_getat(instances, i));
    if (cc == nullptr || cc == initiator)
      continue;
    mutex_lock(cc->threadlock);
    int flags = cc->flags;
    bool paused = (flags & CCF_RELOAD_PAUSED) != 0;
    if (paused)
      cc->flags &= ~(CCF_RELOAD_PAUSED | CCF_PARK_WRITER | CCF_PARK_READER | CCF_WRITER_PARKED | CCF_READER_PARKED);
    mutex_unlock(cc->threadlock);
    CCLOG(cc, XL_DEBUG2, "flags 0x%02x", flags);
    if (paused)
      mutex_unlock(cc->refreshlock);
  }
  xlog(XF_GENERAL + XL_DEBUG, "%s: done\n", __func__);
}

/* ---- gentle close of all sessions ---- */

namespace {

// Set once the server's stop closes the sessions: the end of a refresh
// under way on another thread (an administrator's) then leaves the
// outgoing instances held.
std::atomic<bool> stopping{false};

struct closeall_t {
  int type;
  int terminate;
  connectorchild_t *initiator;
  int count;
};

bool has_proxy_partner(connectorchild_t *cc)
{
  return cc_getproxystate(cc) > PROXY_FREE && cc->connector->type == CONNECTOR_TYPE_OUTGOING;
}

void closeall0(connectorchild_t *cc, closeall_t *ctx)
{
  if (has_proxy_partner(cc)) {
    CCLOG(cc, XL_DEBUG, "not closing outgoing proxy with proxy state %d", cc_getproxystate(cc));
    return;
  }
  connector_clearflags(cc->connector, 0, CONNF_STATIC);
  if (cc->connector->type != CONNECTOR_TYPE_OUTGOING)
    return;
  // The server stops, or a refresh closes every session: the instance
  // keeps its session until the answers to what it has sent are in, takes
  // nothing new and does not connect again (a refresh lets it once every
  // session is closed). Ending the session before would drop those
  // answers, and their entries would be sent a second time. A refresh's
  // bounce alone connected again at once, and the new session, busy with
  // a full window, was cut off by the abort that follows the wait.
  cc_setflags(cc, CCF_DRAIN);
  if (!ctx->terminate && (cc->csm == nullptr || !csm_handle_event(cc->csm, CSM_EVENT_NONE, nullptr)))
    cc_setflags(cc, CCF_BOUNCE);
  cc_wakeup(cc, CSM_EVENT_NONE);
}

void closeall1(connectorchild_t *cc, closeall_t *ctx)
{
  if (cc->connector->type != ctx->type)
    return;
  if (has_proxy_partner(cc)) {
    CCLOG(cc, XL_DEBUG, "not closing outgoing proxy");
    return;
  }
  xlog(XF_GENERAL + XL_DEBUG2, "%s: enter %s\n", __func__, cc->nameno);
  cc_clearflags(cc, CCF_BOUNCE);
  if (ctx->terminate) {
    cc_signalone(cc);
  } else if (cc->connector->type != CONNECTOR_TYPE_OUTGOING || cc->csm == nullptr ||
             !csm_handle_event(cc->csm, CSM_EVENT_UNBIND, nullptr)) {
    cc_setflags(cc, CCF_ABORT);
  }
  // A session closed on purpose does not count as a failed connect.
  cc_clearflags(cc, CCF_UNCONFIRMED);
  xlog(XF_GENERAL + XL_DEBUG2, "%s: abort %s\n", __func__, cc->nameno);
  if (ctx->terminate && cc_getstate(cc) == KJOTHREADSTATE_ERROR)
    cc_signalone(cc);
}

void closeall2(connectorchild_t *cc, closeall_t *ctx)
{
  if (cc == ctx->initiator || !connector_isconnected(cc))
    return;
  int flags = cc_getflags(cc);
  if ((flags & CCF_ACCEPT_WAIT) != 0)
    return;
  if ((flags & CCF_WRITER_PARKED) != 0 &&
      ((flags & CCF_PARK_READER) == 0 || (flags & CCF_READER_PARKED) != 0))
    return;
  CCLOG(cc, XL_DEBUG2, "not idle yet");
  ctx->count++;
}

int count_outstanding(pbuf_t *all)
{
  int count = 0;
  for_each_instance(all, true, [&](connectorchild_t *cc) {
    if ((cc_getflags(cc) & (CCF_WRITER_PARKED | CCF_READER_PARKED)) != 0)
      return;
    mutex_guard hold(cc->opssent_lock);
    count += pbuf_size(cc->opssent);
  });
  return count;
}

// Outgoing instances that still hold a session while the server stops or
// a refresh closes every session.
int count_draining(pbuf_t *all)
{
  int count = 0;
  for_each_instance(all, true, [&](connectorchild_t *cc) {
    int flags = cc_getflags(cc);
    if ((flags & CCF_DRAIN) != 0 && (flags & (CCF_WRITER_PARKED | CCF_READER_PARKED)) == 0 &&
        connector_isconnected(cc))
      count++;
  });
  return count;
}

// The longest OPSENTEXPIRES of the live outgoing connectors, in seconds.
int longest_opsentexpires(pbuf_t *all)
{
  int longest = 0;
  for (int i = 0; i < pbuf_size(all); i++) {
    auto *c = static_cast<connector_t *>(pbuf_getat(all, i));
    if (c != nullptr && !is_gone(c) && c->type == CONNECTOR_TYPE_OUTGOING && c->opsentexpires > longest)
      longest = c->opsentexpires;
  }
  return longest;
}

// The stop's wait: until no outgoing instance has an operation without
// its answer or a session not yet logged out, at most the longest
// OPSENTEXPIRES (after which the instances give up on the answers) and
// the time a logout's answer takes. The main loop that flushes the log
// files no longer runs: the wait flushes what it logs itself.
void wait_for_drain(pbuf_t *all)
{
  constexpr int kLogoutMs = 5000;
  long limit = longest_opsentexpires(all) * 1000L + kLogoutMs;
  bool told = false;
  for (long waited = 0; waited <= limit; waited += 100) {
    int ops = count_outstanding(all);
    int sessions = count_draining(all);
    xlog(XF_GENERAL + XL_DEBUG2, "%s: outstanding ops: %d, sessions: %d\n", __func__, ops, sessions);
    if (ops == 0 && sessions == 0)
      return;
    if (ops > 0 && !told) {
      xlog(XF_GENERAL + XL_INFO, "%s: waiting for %d outstanding answers\n", __func__, ops);
      logserver_flush();
      told = true;
    }
    xpause(100);
  }
  xlog(XF_GENERAL + XL_WARNING, "%s: outgoing sessions still open after %ld ms\n", __func__, limit);
}

} // namespace

void connector_gentlecloseall(int terminate, connectorchild_t *initiator)
{
  xlog(XF_GENERAL + XL_DEBUG, "%s: enter\n", __func__);
  if (terminate)
    stopping.store(true);
  pbuf_t *all = connectors_snapshot();
  closeall_t ctx{0, terminate, initiator, 0};
  for_each_instance(all, true, [&](connectorchild_t *cc) {
    if (cc != initiator)
      closeall0(cc, &ctx);
  });
  xpause(100);
  if (terminate) {
    wait_for_drain(all);
  } else {
    // A refresh waits at most five seconds for the answers and the
    // logouts; a session still open then is cut off below. As at a stop,
    // the wait is on disk when it begins: the main loop, which flushes
    // the log files, waits for the refresh.
    bool told = false;
    for (int i = 0; i < 50; i++) {
      int n = count_outstanding(all), sessions = count_draining(all);
      xlog(XF_GENERAL + XL_DEBUG2, "%s: outstanding ops: %d, sessions: %d\n", __func__, n, sessions);
      if (n == 0 && sessions == 0)
        break;
      if (n > 0 && !told) {
        xlog(XF_GENERAL + XL_INFO, "%s: waiting for %d outstanding answers\n", __func__, n);
        logserver_flush();
        told = true;
      }
      xpause(100);
    }
  }
  for (int type : {CONNECTOR_TYPE_OUTGOING, CONNECTOR_TYPE_INCOMING}) {
    ctx.type = type;
    for_each_instance(all, true, [&](connectorchild_t *cc) {
      if (cc != initiator)
        closeall1(cc, &ctx);
    });
    if (type == CONNECTOR_TYPE_OUTGOING)
      xpause(100);
  }
  for_each_instance(all, true, [&](connectorchild_t *cc) {
    if (cc != initiator)
      cc_wakeup(cc, terminate ? CSM_EVENT_TERMINATE : CSM_EVENT_NONE);
  });
  for (int i = 0; i < 200; i++) {
    ctx.count = 0;
    for_each_instance(all, true, [&](connectorchild_t *cc) { closeall2(cc, &ctx); });
    xlog(XF_GENERAL + XL_DEBUG, "%s: count=%d\n", __func__, ctx.count);
    if (ctx.count == 0)
      break;
    xpause(100);
  }
  if (!terminate && !stopping.load()) {
    // The refresh goes on: the outgoing instances may connect again (not
    // when a stop, begun meanwhile by another thread, holds them).
    for_each_instance(all, true, [&](connectorchild_t *cc) {
      if (cc != initiator && (cc_clearflags(cc, CCF_DRAIN) & CCF_DRAIN) != 0)
        cc_wakeup(cc, CSM_EVENT_NONE);
    });
  }
  pbuf_free(all);
}

/* ---- stopping the threads ---- */

void cc_countalive(connectorchild_t *cc, int *count)
{
  CCLOG(cc, XL_DEBUG2, "state %d readerstate %d flags 0x%04x", cc_getstate(cc), cc_getreaderstate(cc),
        cc_getflags(cc));
  bool join = false;
  {
    mutex_guard hold(cc->readerlock);
    join = cc->readerthread != nullptr && cc_getreaderstate(cc) == KJOTHREADSTATE_DEAD;
  }
  if (join)
    cc_closereader(cc);
  int state = cc_getstate(cc), rs = cc_getreaderstate(cc);
  bool alive = false;
  if (state != KJOTHREADSTATE_NULL && state != KJOTHREADSTATE_DEAD) {
    CCLOG(cc, XL_DEBUG2, "is in state 0x%04x -> alive", state);
    alive = true;
  } else if (rs != KJOTHREADSTATE_NULL && rs != KJOTHREADSTATE_DEAD) {
    CCLOG(cc, XL_DEBUG2, "reader is in state 0x%04x -> alive", rs);
    alive = true;
  } else {
    mutex_guard hold(cc->readerlock);
    if (cc->readerthread != nullptr) {
      CCLOG(cc, XL_DEBUG2, "reader thread pointer not NULL -> alive");
      alive = true;
    }
  }
  if (alive) {
    (*count)++;
    cc_signalone(cc);
  }
}

int connector_shutdownbytype(int type, int withproxy)
{
  xlog(XF_GENERAL + XL_DEBUG, "%s: Closing threads of type %d\n", __func__, type);
  pbuf_t *all = connectors_snapshot();
  std::vector<connector_t *> matching;
  for (int i = 0; i < pbuf_size(all); i++) {
    auto *c = static_cast<connector_t *>(pbuf_getat(all, i));
    if (c == nullptr || c->type != type)
      continue;
    if ((c->proxies != nullptr) != (withproxy != 0)) {
      CLOG(c, XL_DEBUG2, "%s wantproxy %d proxies at %p, skipping", c->name, withproxy,
           static_cast<void *>(c->proxies));
      continue;
    }
    matching.push_back(c);
    // The thread that holds connections while every instance is busy
    // ends first: no new client is taken while the instances end.
    connector_overflow_stop(c);
    mutex_guard hold(c->childlock);
    for (int j = 0; j < pbuf_size(c->children); j++) {
      auto *cc = static_cast<connectorchild_t *>(pbuf_getat(c->children, j));
      if (cc != nullptr)
        cc_signalone(cc);
    }
  }
  pbuf_free(all);
  xpause(250);
  xlog(XF_GENERAL + XL_DEBUG, "%s: Check if any threads remain...\n", __func__);
  int left = 0;
  for (int attempt = 0; attempt < 60; attempt++) {
    left = 0;
    for (connector_t *c : matching) {
      pbuf_t *children = connector_get_children(c);
      for (int j = 0; j < pbuf_size(children); j++)
        cc_countalive(static_cast<connectorchild_t *>(pbuf_getat(children, j)), &left);
      pbuf_free(children);
      if (left > 0) {
        xlog(XF_GENERAL + (attempt == 59 ? XL_INFO : XL_DEBUG), "%s: Connector %s has %d threads still active\n",
             __func__, c->name, left);
        break;
      }
    }
    if (left == 0)
      break;
    xpause(250);
  }
  if (left > 0)
    xlog(XF_GENERAL + XL_INFO, "%s: Leftover threads: %d or more\n", __func__, left);
  xlog(XF_GENERAL + XL_DEBUG, "%s: exit\n", __func__);
  return !matching.empty();
}

void connector_shutdown(void)
{
  pbuf_t *all = connectors_snapshot();
  int n = pbuf_size(all);
  pbuf_free(all);
  if (n == 0) {
    xlog(XF_GENERAL + XL_DEBUG, "%s: No connectors defined.\n", __func__);
    return;
  }
  xlog(XF_GENERAL + XL_DEBUG, "%s: Shutting down %d connector%s\n", __func__, n, n == 1 ? "" : "s");
  if (connector_shutdownbytype(CONNECTOR_TYPE_INCOMING, 1)) {
    xlog(XF_GENERAL + XL_DEBUG, "%s: pausing before closing outgoing...\n", __func__);
    xpause(100);
  }
  if (connector_shutdownbytype(CONNECTOR_TYPE_OUTGOING, 0)) {
    xlog(XF_GENERAL + XL_DEBUG, "%s: pausing before closing incoming...\n", __func__);
    xpause(100);
  }
  connector_shutdownbytype(CONNECTOR_TYPE_INCOMING, 0);
  // Each polls its terminate flag at least every 100 ms.
  int left = connector_routeworkers_wait(10000);
  if (left > 0)
    xlog(XF_GENERAL + XL_INFO, "%s: %d routing threads still active\n", __func__, left);
}
