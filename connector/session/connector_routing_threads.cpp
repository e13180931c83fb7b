/*
 * connector_routing_threads.cpp - work on instances outside the windowed
 * serve loop: the routing threads of connectors whose plugins route before
 * queueing, the loop of ROUTE pseudo-connectors, and the per-pass checks
 * the other protocols' loops call.
 *
 * A routing thread takes entries from its connector's `unrouted` list,
 * each exactly once (the list is thread-safe), and routes them on behalf
 * of the instance that received them. A ROUTE instance counts as in use
 * only while entries flow: it becomes BOUND and counted with the first
 * entry and IDLE and uncounted when its queue runs dry.
 */
#include <atomic>
#include <string>

#include "registry/registry.h"
#include "intake/intake.h"
#include "send/send.h"
#include "session.h"
#include "connector_engine.h"
#include "scoped.h"
#include "listtype.h"
#include "queues.h"
#include "queuetype.h"
#include "routelog.h"
#include "xtime.h"

namespace {

/* Routing threads still running: they read their instance until they end,
 * and the instances are freed after shutdown, so shutdown waits for them. */
std::atomic<int> live_routeworkers{0};

bool terminating(connectorchild_t *cc)
{
  return (cc_getflags(cc) & CCF_TERMINATE) != 0 || (connector_getflags(cc->connector, 1) & CONNF2_GONE) != 0;
}

// Records in the route log that a re-routed entry found no way on; the
// entry itself is gone by then, so a stand-in with its id carries the mark.
void mark_orphaned(const char *id, int64_t number)
{
  QE *mark = qe_create();
  if (mark == nullptr)
    return;
  qe_setid(mark, number, id);
  qe_option_replaceint(mark, YRP_KEY_BUFFEREDSTATUS, -1);
  routelog_update(mark, YRP_STATUS_ORPHANED, nullptr, 0, 0);
  qe_free2(mark, 0);
}

void set_in_use(connectorchild_t *cc, bool *inuse, bool on)
{
  if (*inuse == on)
    return;
  *inuse = on;
  if (on) {
    cc_setstate(cc, KJOTHREADSTATE_BOUND);
    cc_register_instance(cc);
  } else {
    cc_setstate(cc, KJOTHREADSTATE_IDLE);
    cc_unregister_instance(cc);
  }
}

} // namespace

int connector_routeworker(void *arg, kjothread_t *thread)
{
  (void)thread;
  auto *cc = static_cast<connectorchild_t *>(arg);
  live_routeworkers.fetch_add(1);
  CCLOG(cc, XL_DEBUG, "Enter");
  connector_pass_startgate();
  while (!terminating(cc)) {
    auto *qe = static_cast<QE *>(list_timed_extractfirst(cc->connector->unrouted, 100));
    if (qe == nullptr)
      continue;
    CCLOG(cc, XL_DEBUG, "Routing %s", qe_id_s(qe));
    connector_plugin(cc, CONNECTOR_HOOK_BEFORE_ROUTE, qe, nullptr);
    int mode = qe_option_getint(qe, YRP_KEY_MSGTYPE, YRP_MSGTYPE_NORMAL) == YRP_MSGTYPE_DLR ? 5 : 1;
    // Hand-over: routing takes the entry, whatever it answers.
    connector_doroute2(cc, qe, mode, nullptr);
  }
  CCLOG(cc, XL_DEBUG, "Exit");
  live_routeworkers.fetch_sub(1, std::memory_order_release);
  return 0;
}

int connector_routeworkers_wait(int ms)
{
  for (int waited = 0; live_routeworkers.load(std::memory_order_acquire) > 0 && waited < ms; waited += 20)
    xpause(20);
  return live_routeworkers.load(std::memory_order_acquire);
}

void router_serve(connectorchild_t *cc)
{
  connector_t *c = cc->connector;
  CCLOG(cc, XL_DEBUG, "enter");
  connector_pass_startgate();
  connectorthread_t *ct = connectorthread_create(cc, 0);
  bool inuse = false;
  for (;;) {
    int dobreak = 0, docontinue = 0;
    ct_update_for_outgoing(ct, &dobreak, &docontinue);
    if (dobreak)
      break;
    if (docontinue)
      continue;
    QE *qe = ct_getqeorwait(ct, QE_MATCH_WAIT, nullptr);
    if (qe == nullptr) {
      set_in_use(cc, &inuse, false);
      continue;
    }
    set_in_use(cc, &inuse, true);
    qe_option_delete(qe, YRP_KEY_ROUTE);
    // A refusal has handed the entry to the retry scheme.
    if (connector_plugin_before_send2(cc, qe) != 0)
      continue;
    connector_queue_delete(cc, qe);
    std::string id(qe_id_s(qe));
    int64_t number = qe_id_i(qe);
    if (connector_handle_received(cc, qe, nullptr) != 0)
      mark_orphaned(id.c_str(), number);
    if (c->msgdelay > 0)
      xpause(c->msgdelay);
  }
  set_in_use(cc, &inuse, false);
  cc_setstate(cc, KJOTHREADSTATE_IDLE);
  connectorthread_free(ct);
  CCLOG(cc, XL_DEBUG, "exit");
}

/* ---- per-pass checks of the other protocols' loops ---- */

int connector_checktimeout(connectorthread_t *ct)
{
  connectorchild_t *cc = ct->cc;
  connector_t *c = cc->connector;
  if (!connector_state_bound_or_connected(ct->state))
    return 0;
  if (c->idletimeout <= 0 || cc->lastop + c->idletimeout > ct->now.tv_sec)
    return 0;
  CCLOG(cc, XL_DEBUG, "idle timeout");
  if (connector_driver(c)->logout != nullptr)
    connector_driver(c)->logout(ct);
  connector_disconnect(cc);
  ct_update(ct);
  return 1;
}

int ct_update_for_outgoing(connectorthread_t *ct, int *dobreak, int *docontinue)
{
  *dobreak = 0;
  *docontinue = 0;
  ct_update(ct);
  if (ct_early_exit(ct, 1)) {
    *dobreak = 1;
    return 1;
  }
  connector_checktimeout(ct);
  if (connector_blocked(ct->cc, &ct->now))
    *docontinue = 1;
  return *docontinue;
}

int ct_update_for_incoming(connectorthread_t *ct, int *dobreak, int *docontinue)
{
  *dobreak = 0;
  *docontinue = 0;
  ct_update(ct);
  connectorchild_t *cc = ct->cc;
  connector_t *c = cc->connector;
  bool timedout = (ct->cc_flags & (CCF_ABORT | CCF_BOUNCE)) != 0 ||
                  (ct->connector_flags[1] & CONNF2_FORCED_CLOSED) != 0 ||
                  (c->idletimeout > 0 && cc->lastop + c->idletimeout <= ct->now.tv_sec);
  if (ct_is_terminating(ct) || timedout || (ct->cc_flags & CCF_CLOSE_AFTER_REPLIES) != 0) {
    *dobreak = 1;
    return 1;
  }
  if (connector_blocked(cc, &ct->now))
    *docontinue = 1;
  return *docontinue;
}
