/*
 * connector_threads.cpp - the instance threads of outgoing connectors, the
 * serve loop of the windowed SMSC protocols and the reader threads.
 *
 * Every instance runs on a thread of its own; a connected instance of a
 * windowed protocol has a second one, the reader, for what the peer sends.
 * No connector thread works before start-up has finished: each passes the
 * start gate first. A thread never frees its own instance: an ended
 * instance goes to its connector's deathrow, destroyed at shutdown.
 *
 * The serve loop runs its checks in a fixed order, once per pass, from a
 * snapshot refreshed at the top of the pass; the reader records failures
 * on the instance and the instance thread handles them at its next pass.
 */
#include <cstring>

#include "connector.h"
#include "qstats.h"
#include "connector_engine.h"
#include "connector_private.h"
#include "connector_proxy.h"
#include "csm.h"
#include "buff.h"
#include "queues.h"
#include "queuetype.h"
#include "quzd.h"
#include "xtime.h"

namespace {

bool bound_or_connected(int state)
{
  return connector_state_bound_or_connected(state) != 0;
}

// Reads the snapshot in ct, not the connector's live word, so a change takes effect at the next
// ct_update.
bool forced_closed(const connectorthread_t *ct)
{
  return (ct->connector_flags[1] & CONNF2_FORCED_CLOSED) != 0;
}

// The size may change as soon as the lock is released, so the result is a momentary figure and not
// a reservation.
int count_locked(pbuf_t *list, mutex_t *lock)
{
  quzconn::MutexHold hold(lock);
  return pbuf_size(list);
}

bool is_windowed(int protocol)
{
  return protocol == PROTOCOL_UCP || protocol == PROTOCOL_SMPP || protocol == PROTOCOL_CIMD2 ||
         protocol == PROTOCOL_OIS;
}

void destroy_child(void *cc)
{
  connectorchild_destroy(static_cast<connectorchild_t *>(cc));
}


/* ---- single steps of the serve loop ---- */

bool connector_timedout(connectorthread_t *ct)
{
  connectorchild_t *cc = ct->cc;
  connector_t *c = cc->connector;
  // An abort, a bounce and a forced close all count as a time-out, whatever idletimeout says.
  if ((ct->cc_flags & CCF_ABORT) != 0) {
    CCLOG(cc, XL_DEBUG, "abort");
    return true;
  }
  if ((ct->cc_flags & CCF_BOUNCE) != 0 || forced_closed(ct))
    return true;
  // With lastop 1000 and idletimeout 30 this holds from second 1030 on; an idletimeout of 0 turns
  // the check off.
  if (c->idletimeout > 0 && cc->lastop + c->idletimeout <= ct->now.tv_sec) {
    CCLOG(cc, XL_DEBUG, "timed out with idletimeout %d, has been %ld seconds", c->idletimeout,
          static_cast<long>(ct->now.tv_sec - cc->lastop));
    return true;
  }
  return false;
}

// A session is given up only once it is drained: no messages pending, none outstanding and no
// replies left to send. The reasons for closing are looked at last, so even a bounce waits for the
// drain.
bool connector_should_disconnect(connectorthread_t *ct)
{
  connectorchild_t *cc = ct->cc;
  // While either thread is parked or paused for a reload the session is kept, before any other
  // condition is considered.
  if ((ct->cc_flags & (CCF_RELOAD_PAUSED | CCF_WRITER_PARKED | CCF_READER_PARKED)) != 0) {
    CCLOG(cc, XL_DEBUG2, "state 0x%02x reader state 0x%02x flags 0x%02x => don't disconnect", ct->state,
          ct->reader_state, ct->cc_flags);
    return false;
  }
  if (!bound_or_connected(ct->state) || ct->pending_messages != 0 || ct->opssent != 0)
    return false;
  if (count_locked(cc->pending_replies, cc->pending_replies_lock) != 0)
    return false;
  return (cc_getproxyflags(cc) & PROXYF_DISCONNECTING) != 0 || connector_timedout(ct);
}

// Returns 1 when the pass has been used up and the loop must start again with a new snapshot;
// *dobreak additionally ends the serve loop.
int connector_disconnect_if_needed(connectorthread_t *ct, int *dobreak)
{
  connectorchild_t *cc = ct->cc;
  connector_t *c = cc->connector;
  if (!connector_should_disconnect(ct))
    return 0;
  // A logout that returns 0 leaves the connection open and CCF_BOUNCE set, so later passes come
  // back here until the session has gone.
  if (c->type == CONNECTOR_TYPE_OUTGOING && ct->state == KJOTHREADSTATE_BOUND && c->func_logout != nullptr &&
      c->func_logout(ct) == 0)
    return 1; // the close follows the peer's answer
  CCLOG(cc, XL_DEBUG, "disconnecting, idle timeout %d", c->idletimeout);
  if (c->type == CONNECTOR_TYPE_INCOMING && ct->state == KJOTHREADSTATE_CONNECTED) {
    // The reader leaves its loop when it sees IDLE. The connection itself is closed by the end of
    // connector_sms_serve, which the break leads to.
    cc_setreaderstate(cc, KJOTHREADSTATE_IDLE);
    *dobreak = 1;
  } else if (c->type == CONNECTOR_TYPE_OUTGOING || c->conntype == CONNTYPE_TCP) {
    bool wasabort = (cc_clearflags(cc, CCF_ABORT) & CCF_ABORT) != 0;
    connector_gentleclose(cc);
    if (!wasabort && (cc_getflags(cc) & CCF_UNCONFIRMED) != 0) {
      // The reader resets the count on its first successful read.
      int failed = __atomic_add_fetch(&cc->failedconnects, 1, __ATOMIC_SEQ_CST);
      CCLOG(cc, XL_DEBUG, "failedconnects=%d", failed);
      connector_connect_error(cc, nullptr, CONNECTOR_EVENT_SEND, 0, 1);
    }
    if ((cc_getproxyflags(cc) & PROXYF_DISCONNECTING) != 0)
      *dobreak = 1;
  } else {
    cc_setidle(cc);
  }
  // Left set, the bounce would make connector_timedout true again for the next session and keep
  // connector_queue_message from sending.
  cc_clearflags(cc, CCF_BOUNCE);
  return 1;
}

int connector_handle_expired(connectorthread_t *ct)
{
  connectorchild_t *cc = ct->cc;
  connector_t *c = cc->connector;
  int n = connector_ccops_expired(ct);
  if (n <= 0)
    return 0;
  // With a proxy involved the expiry uses up the pass but is neither counted nor a reason to close
  // the session here.
  if (ct->proxy_state > PROXY_FREE)
    return 1;
  // The reader resets the count with every matched response.
  int expired = __atomic_add_fetch(&cc->nexpired, n, __ATOMIC_RELAXED);
  // With opsmaxexpired 5 and 3 already counted, 2 more expiries reach the limit and close the
  // session. A limit of 0 closes at the first expiry, and CONNF3_NO_DISCONNECT_ON_EXPIRE keeps the
  // session open in either case.
  if ((c->opsmaxexpired <= 0 || expired >= c->opsmaxexpired) &&
      (ct->connector_flags[2] & CONNF3_NO_DISCONNECT_ON_EXPIRE) == 0)
    connector_gentleclose(cc);
  if ((cc_getflags(cc) & CCF_UNCONFIRMED) != 0) {
    CCLOG(cc, XL_DEBUG, "failedconnects=%d", __atomic_load_n(&cc->failedconnects, __ATOMIC_SEQ_CST));
    connector_connect_error(cc, nullptr, CONNECTOR_EVENT_SEND, 0, 2);
  }
  return 1;
}

int connector_maxfailsleep(connectorthread_t *ct)
{
  connectorchild_t *cc = ct->cc;
  if (ct->state != KJOTHREADSTATE_ERROR)
    return 0;
  time_t now = ct->now.tv_sec;
  CCLOG(cc, XL_DEBUG2, "maxfailedtime %ld, now %ld (%ld seconds left)", static_cast<long>(cc->maxfailedtime),
        static_cast<long>(now), static_cast<long>(cc->maxfailedtime - now));
  // The wait is taken in short pauses, one per pass, so that a terminate or reload request is
  // still noticed at the top of the loop.
  if (now < cc->maxfailedtime) {
    xpause(1000);
    return 1;
  }
  // Once the time is over the same pass goes on to the connect step. ct->state still says ERROR
  // until the next ct_update; only the instance's own state is IDLE.
  cc_clear_error(cc);
  cc_setstate(cc, KJOTHREADSTATE_IDLE);
  return 0;
}

// The limit closes the session only when nothing is outstanding. With a limit of 100 and 3 of the
// 100 still unanswered, connector_queue_message takes no new entry and the close follows when
// opssent has dropped to 0.
int connector_check_max_ops(connectorthread_t *ct)
{
  connectorchild_t *cc = ct->cc;
  connector_t *c = cc->connector;
  if (c->opsmaxpersession <= 0 || cc->nopssentsession < c->opsmaxpersession || ct->opssent != 0 ||
      ct->pending_messages != 0)
    return 0;
  CCLOG(cc, XL_DEBUG, "max operations for session exceeded");
  connector_gentleclose(cc);
  return 1;
}

// Returns 0 when there is nothing to connect, which lets the pass go on to sending; otherwise the
// pass ends here, whether the instance connected, waited or has to leave the loop.
int connector_connect_if_needed(connectorthread_t *ct, int idle, int *dobreak)
{
  connectorchild_t *cc = ct->cc;
  connector_t *c = cc->connector;
  if (c->type != CONNECTOR_TYPE_OUTGOING || !idle || forced_closed(ct))
    return 0;
  CCLOG(cc, XL_DEBUG2, "enter");
  connector_clearcurrent(cc, nullptr);
  if ((cc_getproxyflags(cc) & (PROXYF_LOGGED_OUT | PROXYF_DISCONNECTING)) != 0 ||
      (ct->cc_flags & CCF_ABORT) != 0) {
    mutex_lock(cc->threadlock);
    cc->proxy_state = PROXY_FREE;
    mutex_unlock(cc->threadlock);
    CCLOG(cc, XL_DEBUG, "we should disconnect");
    *dobreak = 1;
    return 1;
  }
  QE *qe = nullptr;
  domaininfo_t *domain = nullptr;
  // The question is asked only without a proxy. A "no" leads to a wait on the instance's
  // condition, so an idle instance does not spin through the loop.
  if (ct->proxy_state == PROXY_FREE && !connector_should_connect_now(ct, &qe, &domain)) {
    kjocond_lock(cc->cond);
    connector_waitfornext(cc, &ct->now, &ct->next);
    kjocond_unlock(cc->cond);
    return 1;
  }
  if (qe != nullptr) {
    // The entry found becomes the instance's own until it is sent.
    quzconn::MutexHold hold(cc->queuelock);
    // connector_queue_message looks at cc->qe before it asks the queues, so the entry that caused
    // the connect goes out first once the session is bound.
    cc->qe = qe;
    CCLOG(cc, XL_DEBUG2, "set cc->qe to %p with id `%s' and flags %d", static_cast<void *>(qe), qe_id_s(qe),
          qe->flags);
  }
  CCLOG(cc, XL_DEBUG2, "proxy state %d flags 0x%02x qe %p pending %d/%d", ct->proxy_state, cc_getproxyflags(cc),
        static_cast<void *>(qe), ct->pending_messages, ct->pending_replies);
  // A non-zero answer from connector_usedomain skips the connect; a later pass tries again with
  // the entry still in cc->qe.
  if (connector_usedomain(ct, domain) == 0)
    connector_connect_ct(ct);
  return 1;
}

// Whether the instance may take one more entry now, and sending it.
void connector_queue_message(connectorthread_t *ct, int *docontinue)
{
  // Collects the reasons against sending in `allowed` instead of returning at the first one,
  // because a pass that may not send must still reach the wait in ct_getqeorwait; returning early
  // would make the loop spin.
  connectorchild_t *cc = ct->cc;
  connector_t *c = cc->connector;
  bool allowed = true;
  if ((ct->cc_flags & CCF_BOUNCE) != 0) {
    CCLOG(cc, XL_DEBUG2, "Shouldn't send anything, instance is bouncing.");
    allowed = false;
  } else if (forced_closed(ct)) {
    CCLOG(cc, XL_DEBUG2, "Shouldn't send anything, instance is forced closed.");
    allowed = false;
  }
  // Pending and sent entries share the limit: with opsmaxpending 10, 4 pending and 6 sent leave no
  // room. A limit of 0 means none, and proxy flag 0x8 lifts it.
  if (allowed && (cc_getproxyflags(cc) & 0x8) == 0 && ct->opsmaxpending > 0 &&
      ct->pending_messages + ct->opssent >= ct->opsmaxpending) {
    CCLOG(cc, XL_DEBUG2, "maxpending reached (pending %d, sent %d, max %d)", ct->pending_messages, ct->opssent,
          ct->opsmaxpending);
    allowed = false;
  }
  // The state is read live, since the steps before this one may have changed it after the
  // snapshot. A connected proxy stands in for the instance's own bound state, but not for the
  // session limit.
  int state = cc_getstate(cc);
  bool proxied = ct->proxy_state == PROXY_CONNECTED;
  if ((!proxied && state != KJOTHREADSTATE_BOUND) ||
      (c->opsmaxpersession > 0 && cc->nopssentsession >= c->opsmaxpersession))
    allowed = false;
  if (proxied && (cc_getproxyflags(cc) & 0x40) != 0) {
    CCLOG(cc, XL_DEBUG2, "waiting for login reply, not sending anything more now");
    allowed = false;
  }
  // A receiver bind made by this side and a transmitter bind made by the peer both carry messages
  // towards this side only, so nothing may be sent over them.
  if (!proxied && ((c->type == CONNECTOR_TYPE_OUTGOING && ct->bindtype == BINDTYPE_RX) ||
                   (c->type == CONNECTOR_TYPE_INCOMING && ct->bindtype == BINDTYPE_TX) ||
                   (ct->connector_flags[0] & CONNF_HOLD) != 0))
    allowed = false;
  QE *qe = nullptr;
  domaininfo_t *domain = nullptr;
  // The entry is taken out of cc->qe only when it may be sent; otherwise it stays there for a
  // later pass. Emptying the slot under queuelock keeps two threads from taking the same entry.
  if (allowed) {
    quzconn::MutexHold hold(cc->queuelock);
    qe = cc->qe;
    cc->qe = nullptr;
  }
  if (qe == nullptr) {
    if (allowed) {
      struct timeval hold;
      // Seconds and microseconds are copied under the lock so that they belong to the same hold
      // time.
      mutex_lock(c->reroutelock);
      hold = c->holduntil;
      mutex_unlock(c->reroutelock);
      if (timercmp(&hold, &ct->now, >)) {
        struct timeval left;
        timersub(&hold, &ct->now, &left);
        CCLOG(cc, XL_DEBUG2, "Connector on hold for %ld.%06ld more seconds", static_cast<long>(left.tv_sec),
              static_cast<long>(left.tv_usec));
        allowed = false;
      }
    }
    // QE_MATCH_ONLY_WAIT keeps the sleep but asks for no entry, for the passes that may not send.
    qe = ct_getqeorwait(ct, allowed ? QE_MATCH_WAIT : QE_MATCH_WAIT | QE_MATCH_ONLY_WAIT, &domain);
  }
  if (qe == nullptr)
    return;
  if ((ct->connector_flags[0] & CONNF_MX) != 0) {
    // The entry stays the instance's own while the domain is adopted.
    {
      quzconn::MutexHold hold(cc->queuelock);
      cc->qe = qe;
    }
    // On a non-zero answer the entry remains in cc->qe and is picked up from there by a later
    // pass.
    if (connector_usedomain(ct, domain) != 0) {
      *docontinue = 1;
      return;
    }
    quzconn::MutexHold hold(cc->queuelock);
    if (cc->qe != qe)
      return; // taken meanwhile (a switch of domain closed the session)
    cc->qe = nullptr;
  }
  ct_send_qe(ct, qe);
}

} // namespace

// Takes over the entry: after this call it belongs either to the sending side or to the retry
// decision, and the caller must not touch it again.
void ct_send_qe(connectorthread_t *ct, QE *qe)
{
  connectorchild_t *cc = ct->cc;
  int event = CONNECTOR_EVENT_SEND;
  vbuf_t error;
  vbuf_init0(&error);
  int rc = connector_send(ct, qe, &event, &error);
  if (rc != 0) {
    // The entry is handed over to the retry decision whatever happens.
    connector_retry_or_terminate(cc, qe, YRP_SMSCOP_BEFORESEND, event, 0, rc, vbuf_notnull(&error));
  } else {
    // The counts are refreshed at once because connector_send_all_messages, later in the same
    // pass, computes its room from ct->opssent.
    ct_update2(ct, CT_UPDATE_COUNTS);
    cc->nopssentsession++;
  }
  vbuf_freeptr(&error);
}

namespace {

int connector_send_all_messages(connectorthread_t *ct, int *dobreak)
{
  connectorchild_t *cc = ct->cc;
  if (ct->opsmaxoutstanding > 0 && ct->opssent >= ct->opsmaxoutstanding)
    return -1;
  // With 10 allowed and 7 outstanding there is room for 3. Without a limit one message goes out
  // per pass, which lets the other checks run in between.
  int room = ct->opsmaxoutstanding > 0 ? ct->opsmaxoutstanding - ct->opssent : 1;
  int close_afterwards = 0, activity = 0;
  // The lock is held over the whole sending, so the list cannot change under
  // connector_send_pendings and the count stored in ct matches it.
  quzconn::MutexHold hold(cc->pending_messages_lock);
  if (pbuf_size(cc->pending_messages) == 0)
    return 0;
  ct->pending_messages = connector_send_pendings(ct, cc->pending_messages, &close_afterwards, &activity, room);
  if (close_afterwards)
    *dobreak = 1;
  return 0;
}

int check_pollreceive(connectorthread_t *ct, int checkonly, void *arg)
{
  connectorchild_t *cc = ct->cc;
  connector_t *c = cc->connector;
  if (c->pollreceive <= 0 || ct->now.tv_sec - cc->lastpollreceive < c->pollreceive)
    return 0;
  // connector_should_connect_now only asks whether a poll is due. The time must stay untouched
  // then, or the poll would no longer be due once the session is up.
  if (checkonly)
    return 1;
  // The interval restarts even when the session is not bound or connected and no poll is made.
  cc->lastpollreceive = ct->now.tv_sec;
  if (c->func_pollreceive != nullptr && bound_or_connected(ct->state))
    c->func_pollreceive(ct, arg);
  return 1;
}

void ct_keepalive(connectorthread_t *ct)
{
  connectorchild_t *cc = ct->cc;
  connector_t *c = cc->connector;
  if (c->keepalive <= 0 || c->func_keepalive == nullptr || ct->state != KJOTHREADSTATE_BOUND)
    return;
  if (ct->now.tv_sec - cc->lastop < c->keepalive)
    return;
  // Set before the call, so the next keepalive is a full interval away even if this one fails. The
  // idle time-out reads the same clock: with keepalive 30 and idletimeout 60 a bound session
  // normally does not time out.
  cc->lastop = ct->now.tv_sec;
  c->func_keepalive(ct);
}

} // namespace

/* ---- the start gate and thread start ---- */

void connector_retire_self(connectorchild_t *cc)
{
  connector_t *c = cc->connector;
  CCLOG(cc, XL_DEBUG, "removed");
  // DEAD is what the shutdown waits for before it frees the instance: it
  // is set last, under childlock, and the thread touches nothing after.
  quzconn::MutexHold hold(c->childlock);
  // The slot is emptied only if it still holds this instance, so that another one put there is not
  // lost.
  if (pbuf_getat(c->children, cc->instance) == cc)
    pbuf_putat(c->children, cc->instance, nullptr);
  // current_instances is the highest used slot plus one, not a count. If the last of three
  // instances leaves and the middle slot is empty, it falls from 3 to 1; if the first leaves, it
  // stays 3.
  int highest = pbuf_size(c->children);
  while (highest > 0 && pbuf_getat(c->children, highest - 1) == nullptr)
    highest--;
  c->current_instances = highest;
  pbuf_append(c->deathrow, cc);
  int notify = 0;
  cc_setstate2(cc, KJOTHREADSTATE_DEAD, &notify);
}

void connector_pass_startgate(void)
{
  if (startlock == nullptr)
    return;
  // Taking the lock is the whole wait: a thread blocks while start-up holds it and passes straight
  // through afterwards. It is released at once so that the next thread can pass.
  mutex_lock(startlock);
  mutex_unlock(startlock);
}

void connector_start_threads(void)
{
  pbuf_t *all = connectors_snapshot();
  for (int i = 0; i < pbuf_size(all); i++) {
    auto *c = static_cast<connector_t *>(pbuf_getat(all, i));
    if (c == nullptr || (connector_getflags(c, 1) & CONNF2_GONE) != 0)
      continue;
    int used = 0, missing;
    {
      // Both lists must exist before the first thread runs, since connector_retire_self moves an
      // instance from one to the other. Only deathrow is given a destructor; children does not own
      // its instances.
      quzconn::MutexHold hold(c->childlock);
      if (c->children == nullptr)
        c->children = pbuf_create(c->instances > 0 ? c->instances : 1, 0, PBUF_NOFREE);
      if (c->deathrow == nullptr)
        c->deathrow = pbuf_create(4, 0, destroy_child);
      for (int j = 0; j < pbuf_size(c->children); j++)
        used += pbuf_getat(c->children, j) != nullptr;
      // Measured against the highest used slot, so with gaps in the list it can differ from
      // instances minus `used`. Both figures serve the log line alone.
      missing = c->instances - c->current_instances;
    }
    CLOG(c, XL_DEBUG, "%s Creating threads for %d children (%d exists)", c->name, missing, used);
    int rc;
    if (c->type == CONNECTOR_TYPE_INCOMING)
      rc = connector_register_incoming(c);
    else if (c->type == CONNECTOR_TYPE_OUTGOING)
      rc = connector_register_outgoing(c);
    else {
      CLOG(c, XL_ERROR, "%s Invalid type %d", c->name, c->type);
      continue;
    }
    if (rc != 0)
      CLOG(c, XL_ERROR, "Connector %s could not be registered", c->name);
  }
  pbuf_free(all);
}

int connector_register_outgoing(connector_t *connector)
{
  connector_t *c = connector;
  CLOG(c, XL_DEBUG2, "%s enter", c->name);
  // The loop ends only because connector_createchild raises current_instances. A failure returns
  // -1 but leaves the instances already started running.
  for (;;) {
    {
      quzconn::MutexHold hold(c->childlock);
      if (c->current_instances >= c->instances)
        break;
    }
    connectorchild_t *cc = connector_createchild(c);
    if (cc == nullptr)
      return -1;
    if (c->conntype == CONNTYPE_SERIAL) {
      vbuf_t line;
      vbuf_init0(&line);
      vbuf_append(&line, "/dev/");
      vbuf_append(&line, c->modem != nullptr ? c->modem : "");
      // The instance's descriptor owns its line name, so the old one is freed first; a modem
      // "ttyS0" becomes "/dev/ttyS0".
      kjo_free(cc->FD->line);
      cc->FD->line = vbuf_tostring(&line);
      vbuf_freeptr(&line);
    }
    cc_attach_csm(cc);
    if (kjothread_create(connector_work_outgoing, cc) != 0) {
      CLOG(c, XL_ERROR, "%s Could not create thread, aborting", c->name);
      // Without a thread the instance would never reach connector_retire_self, so it is retired
      // from here.
      connector_retirechild(cc);
      return -1;
    }
    if ((connector_getflags(c, 1) & CONNF2_ROUTE_WORKER) != 0 && kjothread_create(connector_routeworker, cc) != 0)
      CLOG(c, XL_ERROR, "%s Could not create the routing thread", c->name);
  }
  return 0;
}

/* ---- the outgoing instance thread ---- */

int ct_is_terminating(connectorthread_t *ct)
{
  connectorchild_t *cc = ct->cc;
  if ((cc_getflags(cc) & CCF_TERMINATE) != 0 || (connector_getflags(cc->connector, 1) & CONNF2_GONE) != 0)
    return 1;
  // A closed socket ends the reader, but not the instance thread, which may connect again.
  return (ct->flags & CT_ROLE_READER) != 0 && cc_socket_closed(cc);
}

int ct_early_exit(connectorthread_t *ct, int idle)
{
  connectorchild_t *cc = ct->cc;
  connector_t *c = cc->connector;
  if (ct_is_terminating(ct))
    return 1;
  bool nothing_out = ct->opssent == 0 && ct->pending_messages == 0 && ct->pending_replies == 0;
  // An instance is surplus when its index is not below `instances`: after a change to 3, indices 0
  // to 2 stay. A connected surplus one goes only when nothing is outstanding and it has been quiet
  // for more than 5 seconds; an idle one goes at once, below.
  if (cc->instance >= c->instances && nothing_out && ct->now.tv_sec - cc->lastop > 5) {
    CCLOG(cc, XL_DEBUG, "max %d instances, closing down an idle instance", c->instances);
    return 1;
  }
  if (!idle)
    return 0;
  if (cc->instance >= c->instances) {
    CCLOG(cc, XL_DEBUG, "max %d instances, closing down", c->instances);
    return 1;
  }
  // An idle incoming instance cannot connect by itself, so it returns to its accept loop, while an
  // outgoing one stays to reconnect.
  return c->type == CONNECTOR_TYPE_INCOMING && (nothing_out || ct->reader_state == KJOTHREADSTATE_DEAD);
}

int connector_work_outgoing(void *arg, kjothread_t *thread)
{
  (void)thread;
  auto *cc = static_cast<connectorchild_t *>(arg);
  connectorthread_t *ct = connectorthread_create(cc, CT_ROLE_SENDER);
  connector_pass_startgate();
  xpause(1000);
  CCLOG(cc, XL_DEBUG, "enter");
  if (cc->csm != nullptr)
    csm_serve(ct);
  // Each turn is one stint of the serve loop; when that ends for a reason other than termination,
  // the connection is closed and a new stint begins.
  while (cc->csm == nullptr) {
    ct_update(ct);
    CCLOG(cc, XL_DEBUG2, "state %d readerstate %d", ct->state, ct->reader_state);
    // connector_sms_serve adds delayfirstmessage to lastop, so the clock must be reset before each
    // stint.
    cc->lastop = ct->now.tv_sec;
    if (ct_early_exit(ct, 1))
      break;
    connector_sms_serve(ct);
    connector_disconnect(cc);
  }
  connectorthread_free(ct);
  connector_retire_self(cc);
  return 0;
}

/* ---- the serve loop ---- */

int connector_start_reader(connectorthread_t *ct)
{
  connectorchild_t *cc = ct->cc;
  // The new reader's first step takes readerlock, so it cannot set CONNECTED before IDLE is in
  // place. IDLE also keeps the serve loop from starting a second reader, and DEAD after a failure
  // makes a later pass try again.
  quzconn::MutexHold hold(cc->readerlock);
  cc_setreaderstate(cc, KJOTHREADSTATE_IDLE);
  if (kjothread_create(connector_reader, cc) != 0) {
    cc_setreaderstate(cc, KJOTHREADSTATE_DEAD);
    CCLOG(cc, XL_ERROR, "could not start the reader");
    return -1;
  }
  return 0;
}

int connector_should_connect_now(connectorthread_t *ct, QE **qe, domaininfo_t **domain)
{
  // The checks are ordered: the connector's hold time overrules everything, persistent static
  // instances connect without any work, mode 2 stops here, and then queued, pending or pollable
  // work is a reason to connect. An entry returned in *qe is the caller's to keep.
  connectorchild_t *cc = ct->cc;
  connector_t *c = cc->connector;
  struct timeval hold;
  mutex_lock(c->reroutelock);
  hold = c->holduntil;
  mutex_unlock(c->reroutelock);
  if (timercmp(&hold, &ct->now, >))
    return 0;
  if (cc->instance < c->persistent_instances && (ct->connector_flags[0] & CONNF_STATIC) != 0)
    return 1;
  if (c->mode == 2)
    return 0;
  QE *found = ct_getqeorwait(ct, 0, domain);
  if (found != nullptr) {
    CCLOG(cc, XL_DEBUG2, "found qe %s at %p", qe_id_s(found), static_cast<void *>(found));
    *qe = found;
    return 1;
  }
  if (ct->pending_messages > 0 || ct->pending_replies > 0)
    return 1;
  return check_pollreceive(ct, 1, nullptr);
}

void connector_sms_serve(connectorthread_t *ct)
{
  connectorchild_t *cc = ct->cc;
  connector_t *c = cc->connector;
  if (c->delayfirstmessage > 0) {
    // The hold time lies on the connector, so it delays all its instances. With lastop 1000 and a
    // delay of 5 nothing connects or sends for queue work before second 1005.
    quzconn::MutexHold hold(c->reroutelock);
    c->holduntil.tv_sec = cc->lastop + c->delayfirstmessage;
    c->holduntil.tv_usec = 0;
  }
  if (c->protocol == PROTOCOL_ROUTE) {
    router_serve(cc);
    return;
  }
  if (!is_windowed(c->protocol)) {
    // The loops of the other protocols come with their drivers; until then
    // the instance only waits.
    CCLOG(cc, XL_DEBUG2, "no serve loop for protocol %d", c->protocol);
    xpause(1000);
    return;
  }
  bool serve = true;
  if (c->type == CONNECTOR_TYPE_INCOMING && c->proxies != nullptr) {
    // Without a proxy instance the loop is skipped, but the closing steps at the end still run.
    if (connector_getproxyinstance(cc) == 0)
      serve = false;
    else
      CCLOG(cc, XL_DEBUG, "successfully connected to proxy instance");
  }
  time_t last_second = 0;
  while (serve) {
    ct_update(ct);
    if (ct_is_terminating(ct) || (ct->cc_flags & CCF_ABORT) != 0)
      break;
    mutex_lock(cc->threadlock);
    time_t alive_at = cc->reader_alive_at;
    mutex_unlock(cc->threadlock);
    if (alive_at != 0)
      CCLOG(cc, XL_DEBUG2, "reader alive %ld seconds ago, abortrequested=%d",
            static_cast<long>(ct->now.tv_sec - alive_at), (ct->cc_flags & CCF_ABORT) != 0);
    // Handling the failure may change the state and the counts, so the pass starts again with a
    // new snapshot.
    if ((ct->cc_flags & CCF_READER_FAILED) != 0 && connector_reader_has_failed(cc))
      continue;
    if (ct->now.tv_sec != last_second) {
      // Rate averages only move when somebody rolls the minute buckets;
      // an idle instance must still age its figures towards zero.
      last_second = ct->now.tv_sec;
      qstats_check(c->qstats, last_second);
      qstats_check(cc->qstats, last_second);
    }
    if (ct_checkrefresh(ct, 0))
      continue;
    if (bound_or_connected(ct->state) && ct->reader_state == KJOTHREADSTATE_DEAD &&
        (ct->cc_flags & CCF_ABORT) == 0) {
      connector_start_reader(ct);
      // The second update lets the idle test below see the reader that was just started.
      ct_update(ct);
    }
    int idle = !bound_or_connected(ct->state);
    // An idle instance whose reader still lives must leave the loop: cc_closereader at the end
    // deals with the old reader before a new session can be opened.
    if (ct_early_exit(ct, idle) || (idle && ct->reader_state != KJOTHREADSTATE_DEAD))
      break;
    int dobreak = 0;
    if (connector_disconnect_if_needed(ct, &dobreak)) {
      if (dobreak)
        break;
      continue;
    }
    // The first check that acts ends the pass, and the ones after it are not run, because its
    // snapshot is then out of date.
    if (connector_handle_expired(ct) || connector_maxfailsleep(ct) || connector_check_max_ops(ct))
      continue;
    if (connector_connect_if_needed(ct, idle, &dobreak)) {
      if (dobreak)
        break;
      continue;
    }
    // Replies go out before new messages, so a full send window does not hold them back.
    connector_send_replies(ct);
    int docontinue = 0;
    connector_queue_message(ct, &docontinue);
    if (docontinue)
      continue;
    connector_send_all_messages(ct, &dobreak);
    if (dobreak)
      break;
    if (cc_getstate(cc) == KJOTHREADSTATE_DEAD) {
      CCLOG(cc, XL_ERROR, "thread died");
      break;
    }
    check_pollreceive(ct, 0, nullptr);
    ct_keepalive(ct);
    CCLOG(cc, XL_DEBUG2, "after keepalive, readerstate=%d flags=0x%02x proxy state %d flags 0x%02x",
          cc_getreaderstate(cc), cc_getflags(cc), cc_getproxystate(cc), cc_getproxyflags(cc));
  }
  CCLOG(cc, XL_DEBUG, "terminating with states %d/%d flags 0x%02x proxy_state %d", cc_getstate(cc),
        cc_getreaderstate(cc), cc_getflags(cc), cc_getproxystate(cc));
  // The reader is closed before the connection and the proxy link. The flags are cleared last: a
  // CCF_ABORT left set would end the next stint on its first pass.
  cc_closereader(cc);
  connector_disconnect(cc);
  proxy_disconnect_me(cc);
  cc_clearproxyflag(cc, PROXYF_LOGGED_OUT | PROXYF_DISCONNECTING);
  cc_clearflags(cc, CCF_ABORT);
  mutex_lock(cc->threadlock);
  cc->proxy_state = PROXY_FREE;
  mutex_unlock(cc->threadlock);
  connector_clearcurrent(cc, nullptr);
}

/* ---- the reader ---- */

int connector_reader(void *arg, kjothread_t *thread)
{
  auto *cc = static_cast<connectorchild_t *>(arg);
  connector_t *c = cc->connector;
  CCLOG(cc, XL_DEBUG2, "enter with readerthread %p", static_cast<void *>(thread));
  {
    quzconn::MutexHold hold(cc->readerlock);
    cc->readerthread = thread;
  }
  connectorthread_t *ct = connectorthread_create(cc, CT_ROLE_READER);
  cc_setreaderstate(cc, KJOTHREADSTATE_CONNECTED);
  for (;;) {
    ct_update(ct);
    mutex_lock(cc->threadlock);
    cc->reader_alive_at = ct->now.tv_sec;
    mutex_unlock(cc->threadlock);
    CCLOG(cc, XL_DEBUG2, "Connector has state 0x%02x and reader state 0x%02x", ct->state, ct->reader_state);
    // IDLE as reader state is how another thread asks the reader to stop.
    if (!bound_or_connected(ct->state) || ct_is_terminating(ct) || ct->reader_state == KJOTHREADSTATE_IDLE)
      break;
    if (ct_checkrefresh(ct, 1))
      continue;
    if ((ct->cc_flags & CCF_CLOSE_AFTER_REPLIES) != 0) {
      // Nothing more is read from here on; the instance thread sends the remaining replies and the
      // reader only waits for their count to reach 0.
      if (count_locked(cc->pending_replies, cc->pending_replies_lock) == 0) {
        CCLOG(cc, XL_DEBUG, "bounce afterwards");
        cc_setidle(cc);
        break;
      }
      CCLOG(cc, XL_DEBUG2, "bounce soon");
      xpause(100);
      continue;
    }
    if (cc->unbindreceived) {
      int replies = count_locked(cc->pending_replies, cc->pending_replies_lock);
      CCLOG(cc, XL_DEBUG, "unbind=%d pending replies=%d proxy state %d flags 0x%02x", cc->unbindreceived, replies,
            ct->proxy_state, cc_getproxyflags(cc));
      // The peer's unbind is completed only after its outstanding replies have gone. Setting the
      // reader state to IDLE then ends this loop at its next turn.
      if (replies == 0) {
        cc_setreaderstate(cc, KJOTHREADSTATE_IDLE);
        cc_setbindtype(cc, BINDTYPE_RX);
        cc_setidle(cc);
        cc->unbindreceived = 0;
        connector_logout(cc);
      } else {
        xpause(100);
      }
      continue;
    }
    if (c->func_readoperation == nullptr) {
      xpause(100);
      continue;
    }
    deadline_t deadline;
    deadline_init(10, &deadline);
    int rc = c->func_readoperation(ct, &deadline);
    if (rc == 0) {
      connector_readok(cc);
    } else if (rc == -2) {
      // On -2 the abort flag makes the serve loop leave at its next pass. Results other than 0 and
      // -2 simply lead to another turn.
      cc_setflags(cc, CCF_ABORT);
      cc_setidle(cc);
      connector_failcurrent(cc);
      break;
    }
  }
  fd_abort(cc->FD);
  connectorthread_free(ct);
  CCLOG(cc, XL_DEBUG, "terminating, final states %d/%d flags 0x%02x", cc_getstate(cc), cc_getreaderstate(cc),
        cc_getflags(cc));
  proxy_disconnect_me(cc);
  // The instance thread and the shutdown wait for DEAD: it is the reader's
  // last touch of the instance.
  mutex_lock(cc->readerlock);
  // Cleared before DEAD is set, so whoever sees DEAD under readerlock finds no stale thread
  // pointer. The locks are taken in the order readerlock, threadlock.
  cc->readerthread = nullptr;
  mutex_lock(cc->threadlock);
  cc->readerthreadstate = KJOTHREADSTATE_DEAD;
  mutex_unlock(cc->threadlock);
  mutex_unlock(cc->readerlock);
  return 0;
}
