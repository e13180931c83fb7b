/*
 * instance_pass.cpp - the steps of one pass over an instance, in the one
 * order both runners follow: the serve loop of the windowed protocols
 * (connector_threads.cpp) and the session state machine (csm.cpp).
 *
 * The order is the table below, written once; each row says why it sits
 * where it does. The serve loop's pass starts from a snapshot refreshed
 * in its first row; the machine refreshes and parks before its decision,
 * so its rows start at the session itself. A serve-loop step that acts
 * usually ends the pass: the next pass starts from a fresh snapshot, so
 * no step works on a state that an earlier step of the same pass changed.
 *
 * Failures found on the reader thread are never handled there: the
 * reader records them on the instance, and the third row hands them to
 * the retry decision on the instance thread.
 */
#include "registry/registry.h"
#include "send/send.h"
#include "session.h"
#include "instance_pass.h"

#include <string>

#include "connector_engine.h"
#include "connector_proxy.h"
#include "qstats.h"
#include "queues.h"
#include "queuetype.h"
#include "scoped.h"
#include "xtime.h"

namespace {

bool bound_or_connected(int state)
{
  return connector_state_bound_or_connected(state) != 0;
}

bool forced_closed(const connectorthread_t *ct)
{
  return (ct->connector_flags[1] & CONNF2_FORCED_CLOSED) != 0;
}

} // namespace

/* ---- checks both runners make ---- */

bool connector_timedout(connectorthread_t *ct)
{
  connectorchild_t *cc = ct->cc;
  connector_t *c = cc->connector;
  if ((ct->cc_flags & CCF_ABORT) != 0) {
    CCLOG(cc, XL_DEBUG, "abort");
    return true;
  }
  if ((ct->cc_flags & (CCF_BOUNCE | CCF_DRAIN)) != 0 || forced_closed(ct))
    return true;
  if (c->idletimeout > 0 && cc->lastop + c->idletimeout <= ct->now.tv_sec) {
    CCLOG(cc, XL_DEBUG, "timed out with idletimeout %d, has been %ld seconds", c->idletimeout,
          static_cast<long>(ct->now.tv_sec - cc->lastop));
    return true;
  }
  // A client that connects and never logs in holds an instance that
  // others need; traffic before the login does not extend its time.
  if (c->type == CONNECTOR_TYPE_INCOMING && c->logintimeout > 0 && ct->state == KJOTHREADSTATE_CONNECTED &&
      cc->connected_at + c->logintimeout <= ct->now.tv_sec) {
    std::string ip;
    {
      mutex_guard hold(cc->userlock);
      ip = cc->remoteip != nullptr ? cc->remoteip : "";
    }
    CCLOG(cc, XL_WARNING, "closing the connection from %s: no login within %d seconds", ip.c_str(), c->logintimeout);
    return true;
  }
  return false;
}

void ct_send_keepalive(connectorthread_t *ct)
{
  connectorchild_t *cc = ct->cc;
  connector_t *c = cc->connector;
  if (c->keepalive <= 0 || connector_driver(c)->keepalive == nullptr)
    return;
  if (ct->now.tv_sec - cc->lastop < c->keepalive)
    return;
  cc->lastop = ct->now.tv_sec;
  connector_driver(c)->keepalive(ct);
}

void ct_keepalive(connectorthread_t *ct)
{
  if (ct->state == KJOTHREADSTATE_BOUND)
    ct_send_keepalive(ct);
}

bool ct_connector_held(connectorthread_t *ct, struct timeval *left)
{
  connector_t *c = ct->cc->connector;
  struct timeval hold;
  {
    mutex_guard lock(c->reroutelock);
    hold = c->holduntil;
  }
  if (!timercmp(&hold, &ct->now, >))
    return false;
  if (left != nullptr)
    timersub(&hold, &ct->now, left);
  return true;
}

bool ct_persistent_instance(connectorthread_t *ct)
{
  connectorchild_t *cc = ct->cc;
  return cc->instance < cc->connector->persistent_instances && (ct->connector_flags[0] & CONNF_STATIC) != 0;
}

bool ct_bind_forbids_sending(connectorthread_t *ct)
{
  int type = ct->cc->connector->type;
  return (type == CONNECTOR_TYPE_OUTGOING && ct->bindtype == BINDTYPE_RX) ||
         (type == CONNECTOR_TYPE_INCOMING && ct->bindtype == BINDTYPE_TX);
}

int cc_list_count(pbuf_t *list, mutex_t *lock)
{
  mutex_guard hold(lock);
  return pbuf_size(list);
}

int ct_write_pending(connectorthread_t *ct, int *close_afterwards)
{
  connectorchild_t *cc = ct->cc;
  if (ct->opsmaxoutstanding > 0 && ct->opssent >= ct->opsmaxoutstanding)
    return -1;
  int room = ct->opsmaxoutstanding > 0 ? ct->opsmaxoutstanding - ct->opssent : 1;
  int activity = 0;
  // The operations leave in one write after the list's lock is let go.
  int batch = ct_send_batch_begin(ct);
  int left;
  {
    mutex_guard hold(cc->pending_messages_lock);
    left = pbuf_size(cc->pending_messages) == 0
               ? 0
               : connector_send_pendings(ct, cc->pending_messages, close_afterwards, &activity, room);
    ct->pending_messages = left;
  }
  if (batch != 0)
    ct_send_batch_end(ct);
  return left;
}

QE *cc_take_unrelayed_current(connectorchild_t *cc)
{
  mutex_guard hold(cc->queuelock);
  QE *qe = cc->qe;
  if (qe == nullptr || (qe->flags & QE_FLAG_PROXIED) != 0)
    return nullptr;
  cc->qe = nullptr;
  return qe;
}

void cc_giveback_current(connectorchild_t *cc)
{
  QE *qe = cc_take_unrelayed_current(cc);
  if (qe == nullptr) {
    connector_clearcurrent(cc, nullptr);
    return;
  }
  CCLOG(cc, XL_DEBUG, "current entry %s goes back to its queue", qe_id_s(qe));
  retryornotbusy(qe, cc);
}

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
    ct_update2(ct, CT_UPDATE_COUNTS);
    cc->nopssentsession++;
  }
  vbuf_freeptr(&error);
}

namespace {

/* Entries handed over in one run at most, so that the answers read
 * meanwhile and the other steps of the pass are not held back for long. */
constexpr int kSendRun = 64;

/* Whether the writer may hand over one more ready entry in the same run:
 * the window has room with nothing queued for it, and the session still
 * takes entries. */
bool ct_room_for_more(connectorthread_t *ct)
{
  connectorchild_t *cc = ct->cc;
  connector_t *c = cc->connector;
  if (ct->opsmaxoutstanding <= 0 || ct->opssent >= ct->opsmaxoutstanding)
    return false;
  if (ct->opsmaxpending > 0 && ct->pending_messages + ct->opssent >= ct->opsmaxpending)
    return false;
  if (c->opsmaxpersession > 0 && cc->nopssentsession >= c->opsmaxpersession)
    return false;
  if ((cc_getflags(cc) & (CCF_BOUNCE | CCF_DRAIN | CCF_TERMINATE | CCF_ABORT)) != 0 || forced_closed(ct))
    return false;
  if (cc_getstate(cc) != KJOTHREADSTATE_BOUND || ct_bind_forbids_sending(ct))
    return false;
  if ((ct->connector_flags[0] & (CONNF_HOLD | CONNF_MX)) != 0 || ct_connector_held(ct, nullptr))
    return false;
  return cc_list_count(cc->pending_messages, cc->pending_messages_lock) == 0;
}

} // namespace

void ct_send_run(connectorthread_t *ct, QE *first)
{
  if (ct_send_batch_begin(ct) == 0) {
    ct_send_qe(ct, first);
    return;
  }
  ct_send_qe(ct, first);
  for (int n = 1; n < kSendRun && ct_room_for_more(ct); n++) {
    QE *qe = ct_getqeorwait(ct, 0, nullptr);
    if (qe == nullptr)
      break;
    ct_send_qe(ct, qe);
  }
  ct_send_batch_end(ct);
}

/* ---- the serve loop's checks ---- */

int ct_told_to_end(connectorthread_t *ct)
{
  connectorchild_t *cc = ct->cc;
  return (cc_getflags(cc) & CCF_TERMINATE) != 0 || (connector_getflags(cc->connector, 1) & CONNF2_GONE) != 0;
}

int ct_is_terminating(connectorthread_t *ct)
{
  if (ct_told_to_end(ct))
    return 1;
  return (ct->flags & CT_ROLE_READER) != 0 && cc_socket_closed(ct->cc);
}

int ct_early_exit(connectorthread_t *ct, int idle)
{
  connectorchild_t *cc = ct->cc;
  connector_t *c = cc->connector;
  if (ct_is_terminating(ct))
    return 1;
  bool nothing_out = ct->opssent == 0 && ct->pending_messages == 0 && ct->pending_replies == 0;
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
  return c->type == CONNECTOR_TYPE_INCOMING && (nothing_out || ct->reader_state == KJOTHREADSTATE_DEAD);
}

int connector_start_reader(connectorthread_t *ct)
{
  connectorchild_t *cc = ct->cc;
  mutex_guard hold(cc->readerlock);
  cc_setreaderstate(cc, KJOTHREADSTATE_IDLE);
  if (kjothread_create(connector_reader, cc) != 0) {
    cc_setreaderstate(cc, KJOTHREADSTATE_DEAD);
    CCLOG(cc, XL_ERROR, "could not start the reader");
    return -1;
  }
  return 0;
}

int check_pollreceive(connectorthread_t *ct, int checkonly, void *arg)
{
  connectorchild_t *cc = ct->cc;
  connector_t *c = cc->connector;
  if (c->pollreceive <= 0 || ct->now.tv_sec - cc->lastpollreceive < c->pollreceive)
    return 0;
  if (checkonly)
    return 1;
  cc->lastpollreceive = ct->now.tv_sec;
  if (connector_driver(c)->pollreceive != nullptr && bound_or_connected(ct->state))
    connector_driver(c)->pollreceive(ct, arg);
  return 1;
}

namespace {

bool connector_should_disconnect(connectorthread_t *ct)
{
  connectorchild_t *cc = ct->cc;
  if ((ct->cc_flags & (CCF_RELOAD_PAUSED | CCF_WRITER_PARKED | CCF_READER_PARKED)) != 0) {
    CCLOG(cc, XL_DEBUG2, "state 0x%02x reader state 0x%02x flags 0x%02x => don't disconnect", ct->state,
          ct->reader_state, ct->cc_flags);
    return false;
  }
  if (!bound_or_connected(ct->state) || ct->pending_messages != 0 || ct->opssent != 0)
    return false;
  if (cc_list_count(cc->pending_replies, cc->pending_replies_lock) != 0)
    return false;
  return (cc_getproxyflags(cc) & PROXYF_DISCONNECTING) != 0 || connector_timedout(ct);
}

int connector_disconnect_if_needed(connectorthread_t *ct, int *dobreak)
{
  connectorchild_t *cc = ct->cc;
  connector_t *c = cc->connector;
  if (!connector_should_disconnect(ct))
    return 0;
  if (c->type == CONNECTOR_TYPE_OUTGOING && ct->state == KJOTHREADSTATE_BOUND && connector_driver(c)->logout != nullptr &&
      connector_driver(c)->logout(ct) == 0)
    return 1; // the close follows the peer's answer
  CCLOG(cc, XL_DEBUG, "disconnecting, idle timeout %d", c->idletimeout);
  if (c->type == CONNECTOR_TYPE_INCOMING && ct->state == KJOTHREADSTATE_CONNECTED) {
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
  if (ct->proxy_state > PROXY_FREE)
    return 1;
  // The reader resets the count with every matched response.
  int expired = __atomic_add_fetch(&cc->nexpired, n, __ATOMIC_RELAXED);
  // While the server stops, expiry only ends the wait for those answers:
  // the session is then logged out, not dropped.
  if ((ct->cc_flags & CCF_DRAIN) == 0 && (c->opsmaxexpired <= 0 || expired >= c->opsmaxexpired) &&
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
  if (now < cc->maxfailedtime) {
    xpause(1000);
    return 1;
  }
  cc_clear_error(cc);
  cc_setstate(cc, KJOTHREADSTATE_IDLE);
  return 0;
}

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

} // namespace

int connector_should_connect_now(connectorthread_t *ct, QE **qe, domaininfo_t **domain)
{
  connectorchild_t *cc = ct->cc;
  connector_t *c = cc->connector;
  if (ct_connector_held(ct, nullptr))
    return 0;
  if (ct_persistent_instance(ct))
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

namespace {

int connector_connect_if_needed(connectorthread_t *ct, int idle, int *dobreak)
{
  connectorchild_t *cc = ct->cc;
  connector_t *c = cc->connector;
  if (c->type != CONNECTOR_TYPE_OUTGOING || !idle || forced_closed(ct))
    return 0;
  CCLOG(cc, XL_DEBUG2, "enter");
  cc_giveback_current(cc);
  if ((ct->cc_flags & CCF_DRAIN) != 0) {
    // The server stops: no new session; the instance waits for its end.
    kjocond_lock(cc->cond);
    connector_waitfornext(cc, &ct->now, &ct->next);
    kjocond_unlock(cc->cond);
    return 1;
  }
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
  if (ct->proxy_state == PROXY_FREE && !connector_should_connect_now(ct, &qe, &domain)) {
    kjocond_lock(cc->cond);
    connector_waitfornext(cc, &ct->now, &ct->next);
    kjocond_unlock(cc->cond);
    return 1;
  }
  if (qe != nullptr) {
    // The entry found becomes the instance's own until it is sent.
    mutex_guard hold(cc->queuelock);
    cc->qe = qe;
    CCLOG(cc, XL_DEBUG2, "set cc->qe to %p with id `%s' and flags %d", static_cast<void *>(qe), qe_id_s(qe),
          qe->flags);
  }
  CCLOG(cc, XL_DEBUG2, "proxy state %d flags 0x%02x qe %p pending %d/%d", ct->proxy_state, cc_getproxyflags(cc),
        static_cast<void *>(qe), ct->pending_messages, ct->pending_replies);
  if (connector_usedomain(ct, domain) == 0)
    connector_connect_ct(ct);
  return 1;
}

// Whether the instance may take one more entry now, and sending it.
void connector_queue_message(connectorthread_t *ct, int *docontinue)
{
  connectorchild_t *cc = ct->cc;
  connector_t *c = cc->connector;
  bool allowed = true;
  if ((ct->cc_flags & CCF_BOUNCE) != 0) {
    CCLOG(cc, XL_DEBUG2, "Shouldn't send anything, instance is bouncing.");
    allowed = false;
  } else if ((ct->cc_flags & CCF_DRAIN) != 0) {
    CCLOG(cc, XL_DEBUG2, "Shouldn't send anything, the instance drains its window.");
    allowed = false;
  } else if (forced_closed(ct)) {
    CCLOG(cc, XL_DEBUG2, "Shouldn't send anything, instance is forced closed.");
    allowed = false;
  }
  if (allowed && (cc_getproxyflags(cc) & PROXYF_RAW) == 0 && ct->opsmaxpending > 0 &&
      ct->pending_messages + ct->opssent >= ct->opsmaxpending) {
    CCLOG(cc, XL_DEBUG2, "maxpending reached (pending %d, sent %d, max %d)", ct->pending_messages, ct->opssent,
          ct->opsmaxpending);
    allowed = false;
  }
  int state = cc_getstate(cc);
  bool proxied = ct->proxy_state == PROXY_CONNECTED;
  if ((!proxied && state != KJOTHREADSTATE_BOUND) ||
      (c->opsmaxpersession > 0 && cc->nopssentsession >= c->opsmaxpersession))
    allowed = false;
  if (proxied && (cc_getproxyflags(cc) & PROXYF_LOGIN_SENDING) != 0) {
    CCLOG(cc, XL_DEBUG2, "waiting for login reply, not sending anything more now");
    allowed = false;
  }
  if (!proxied && (ct_bind_forbids_sending(ct) || (ct->connector_flags[0] & CONNF_HOLD) != 0))
    allowed = false;
  QE *qe = nullptr;
  domaininfo_t *domain = nullptr;
  if (allowed) {
    mutex_guard hold(cc->queuelock);
    qe = cc->qe;
    cc->qe = nullptr;
  }
  if (qe == nullptr) {
    struct timeval left;
    if (allowed && ct_connector_held(ct, &left)) {
      CCLOG(cc, XL_DEBUG2, "Connector on hold for %ld.%06ld more seconds", static_cast<long>(left.tv_sec),
            static_cast<long>(left.tv_usec));
      allowed = false;
    }
    qe = ct_getqeorwait(ct, allowed ? QE_MATCH_WAIT : QE_MATCH_WAIT | QE_MATCH_ONLY_WAIT, &domain);
  }
  if (qe == nullptr)
    return;
  if ((ct->connector_flags[0] & CONNF_MX) != 0) {
    // The entry stays the instance's own while the domain is adopted.
    {
      mutex_guard hold(cc->queuelock);
      cc->qe = qe;
    }
    if (connector_usedomain(ct, domain) != 0) {
      *docontinue = 1;
      return;
    }
    {
      mutex_guard hold(cc->queuelock);
      if (cc->qe != qe)
        return; // taken meanwhile (a switch of domain closed the session)
      cc->qe = nullptr;
    }
    ct_send_qe(ct, qe); // a domain's session: one entry at a time
    return;
  }
  ct_send_run(ct, qe);
}

/* ---- the serve loop's rows ---- */

pass_verdict_t serve_refresh(instance_pass_t *pass)
{
  connectorthread_t *ct = pass->ct;
  ct_update(ct);
  if (ct_is_terminating(ct) || (ct->cc_flags & CCF_ABORT) != 0)
    return PASS_LEAVE;
  return PASS_GO_ON;
}

pass_verdict_t serve_reader_alive(instance_pass_t *pass)
{
  connectorthread_t *ct = pass->ct;
  connectorchild_t *cc = ct->cc;
  time_t alive_at;
  {
    mutex_guard hold(cc->threadlock);
    alive_at = cc->reader_alive_at;
  }
  if (alive_at != 0)
    CCLOG(cc, XL_DEBUG2, "reader alive %ld seconds ago, abortrequested=%d",
          static_cast<long>(ct->now.tv_sec - alive_at), (ct->cc_flags & CCF_ABORT) != 0);
  return PASS_GO_ON;
}

pass_verdict_t serve_reader_failure(instance_pass_t *pass)
{
  connectorthread_t *ct = pass->ct;
  if ((ct->cc_flags & CCF_READER_FAILED) != 0 && connector_reader_has_failed(ct->cc))
    return PASS_NEXT;
  return PASS_GO_ON;
}

pass_verdict_t serve_rates(instance_pass_t *pass)
{
  connectorthread_t *ct = pass->ct;
  if (ct->now.tv_sec != pass->last_second) {
    // Rate averages only move when somebody rolls the minute buckets;
    // an idle instance must still age its figures towards zero.
    pass->last_second = ct->now.tv_sec;
    qstats_check(ct->cc->connector->qstats, pass->last_second);
    qstats_check(ct->cc->qstats, pass->last_second);
  }
  return PASS_GO_ON;
}

pass_verdict_t serve_park(instance_pass_t *pass)
{
  return ct_checkrefresh(pass->ct, 0) ? PASS_NEXT : PASS_GO_ON;
}

pass_verdict_t serve_start_reader(instance_pass_t *pass)
{
  connectorthread_t *ct = pass->ct;
  if (bound_or_connected(ct->state) && ct->reader_state == KJOTHREADSTATE_DEAD && (ct->cc_flags & CCF_ABORT) == 0) {
    connector_start_reader(ct);
    ct_update(ct);
  }
  return PASS_GO_ON;
}

pass_verdict_t serve_early_exit(instance_pass_t *pass)
{
  connectorthread_t *ct = pass->ct;
  pass->idle = !bound_or_connected(ct->state);
  if (ct_early_exit(ct, pass->idle) || (pass->idle && ct->reader_state != KJOTHREADSTATE_DEAD))
    return PASS_LEAVE;
  return PASS_GO_ON;
}

pass_verdict_t serve_disconnect(instance_pass_t *pass)
{
  int dobreak = 0;
  if (!connector_disconnect_if_needed(pass->ct, &dobreak))
    return PASS_GO_ON;
  return dobreak ? PASS_LEAVE : PASS_NEXT;
}

pass_verdict_t serve_expired(instance_pass_t *pass)
{
  return connector_handle_expired(pass->ct) ? PASS_NEXT : PASS_GO_ON;
}

pass_verdict_t serve_failed_pause(instance_pass_t *pass)
{
  return connector_maxfailsleep(pass->ct) ? PASS_NEXT : PASS_GO_ON;
}

pass_verdict_t serve_session_quota(instance_pass_t *pass)
{
  return connector_check_max_ops(pass->ct) ? PASS_NEXT : PASS_GO_ON;
}

pass_verdict_t serve_connect(instance_pass_t *pass)
{
  int dobreak = 0;
  if (!connector_connect_if_needed(pass->ct, pass->idle, &dobreak))
    return PASS_GO_ON;
  return dobreak ? PASS_LEAVE : PASS_NEXT;
}

// Both runners: the peer's requests answered so far go out first.
pass_verdict_t send_replies(instance_pass_t *pass)
{
  connector_send_replies(pass->ct);
  return PASS_GO_ON;
}

pass_verdict_t serve_send_entry(instance_pass_t *pass)
{
  int docontinue = 0;
  connector_queue_message(pass->ct, &docontinue);
  return docontinue ? PASS_NEXT : PASS_GO_ON;
}

pass_verdict_t serve_send_pending(instance_pass_t *pass)
{
  int close_afterwards = 0;
  ct_write_pending(pass->ct, &close_afterwards);
  return close_afterwards ? PASS_LEAVE : PASS_GO_ON;
}

pass_verdict_t serve_thread_died(instance_pass_t *pass)
{
  connectorchild_t *cc = pass->ct->cc;
  if (cc_getstate(cc) != KJOTHREADSTATE_DEAD)
    return PASS_GO_ON;
  CCLOG(cc, XL_ERROR, "thread died");
  return PASS_LEAVE;
}

pass_verdict_t serve_receive_poll(instance_pass_t *pass)
{
  check_pollreceive(pass->ct, 0, nullptr);
  return PASS_GO_ON;
}

pass_verdict_t serve_keepalive(instance_pass_t *pass)
{
  connectorchild_t *cc = pass->ct->cc;
  ct_keepalive(pass->ct);
  CCLOG(cc, XL_DEBUG2, "after keepalive, readerstate=%d flags=0x%02x proxy state %d flags 0x%02x",
        cc_getreaderstate(cc), cc_getflags(cc), cc_getproxystate(cc), cc_getproxyflags(cc));
  return PASS_GO_ON;
}

/*
 * The pass. Rows run top to bottom; a serve-loop step may end the pass
 * (PASS_NEXT) or the loop (PASS_LEAVE), a machine step never does (the
 * machine's decision already chose what this step does).
 */
constexpr pass_step_t instance_pass_steps[] = {
    // Everything below reads the snapshot: it is refreshed first, and a
    // terminated or aborted instance does nothing else.
    {"refresh", serve_refresh, nullptr, 0},
    {"reader alive", serve_reader_alive, nullptr, 0},
    // What the reader could not handle on its thread is handled before
    // anything else touches the session it concerns.
    {"reader failure", serve_reader_failure, nullptr, 0},
    {"rates", serve_rates, nullptr, 0},
    // A reload parks the thread here, between two passes, never inside
    // one; the pass after the park starts from a new snapshot.
    {"park", serve_park, nullptr, 0},
    // The reader of a session that has just been opened.
    {"start reader", serve_start_reader, nullptr, 0},
    // A surplus or finished instance goes before it takes more work.
    {"early exit", serve_early_exit, nullptr, 0},
    // Closing, expiry and the error pause come before any new work: no
    // entry is taken for a session about to close.
    {"disconnect", serve_disconnect, nullptr, 0},
    {"expired", serve_expired, nullptr, 0},
    {"failed pause", serve_failed_pause, nullptr, 0},
    {"session quota", serve_session_quota, nullptr, 0},
    // The machine's session set-up: a bound peer is registered before
    // anything is sent to it; an entry is taken before the event loop so
    // that a step with work to send does not wait for reads; the login
    // is written before the loop reads its answer.
    {"add session", nullptr, csm_step_add_session, PASS_ADD_SESSION},
    {"take entry", nullptr, csm_step_take_entry, PASS_TAKE_ENTRY},
    {"login", nullptr, csm_step_login, PASS_LOGIN},
    {"event loop", nullptr, csm_step_event_loop, PASS_EVENT_LOOP},
    // An idle outgoing instance with work connects; an incoming one
    // accepts. Sending follows only on a later pass, on the new session.
    {"connect", serve_connect, csm_step_connect, PASS_CONNECT},
    {"accept", nullptr, csm_step_accept, PASS_ACCEPT},
    // Traffic: answers owed to the peer first (it waits for them), then
    // one new entry is cut into pending operations, then as many pending
    // operations as the window allows are written, the new ones included.
    {"send replies", send_replies, send_replies, PASS_SEND_REPLIES},
    {"send entry", serve_send_entry, csm_step_send_entry, PASS_SEND_ENTRY},
    {"check outstanding", nullptr, csm_step_check_ops, PASS_CHECK_OPS},
    {"send pending", serve_send_pending, csm_step_send_pending, PASS_SEND_PENDING},
    {"thread died", serve_thread_died, nullptr, 0},
    // Upkeep of a quiet link, last: traffic already counts as activity.
    {"receive poll", serve_receive_poll, nullptr, 0},
    {"keep-alive", serve_keepalive, nullptr, 0},
    // The machine's ending of a session: the logout goes out before the
    // close; the entry that waited for the session is given back before
    // the connection goes, so it is never lost with it; the partners are
    // told once this side's own state is settled, and the listeners last.
    {"logout", nullptr, csm_step_logout, PASS_LOGOUT},
    {"retry entry", nullptr, csm_step_retry_entry, PASS_RETRY_ENTRY},
    {"fail entry", nullptr, csm_step_fail_entry, PASS_FAIL_ENTRY},
    {"disconnect session", nullptr, csm_step_disconnect, PASS_DISCONNECT},
    {"proxy partner", nullptr, csm_step_get_proxy, PASS_GET_PROXY},
    {"hand back", nullptr, csm_step_hand_back, PASS_HAND_BACK},
    {"wake partners", nullptr, csm_step_wake_partners, PASS_WAKE_PARTNERS},
    {"notify", nullptr, csm_step_notify, PASS_NOTIFY},
};

// Every row the machine can choose is in the table exactly once: a chosen
// row missing from it would be skipped without a word.
constexpr bool each_machine_row_once()
{
  for (unsigned bit = PASS_ADD_SESSION; bit <= PASS_NOTIFY; bit <<= 1) {
    int rows = 0;
    for (const pass_step_t &step : instance_pass_steps)
      rows += step.action == bit;
    if (rows != 1)
      return false;
  }
  for (const pass_step_t &step : instance_pass_steps)
    if ((step.action & (step.action - 1)) != 0)
      return false;
  return true;
}
static_assert(each_machine_row_once(), "a machine row chosen by no bit, by two bits, or a bit with no row");

} // namespace

pass_verdict_t instance_pass_run(instance_pass_t *pass, pass_runner_t runner)
{
  for (const pass_step_t &step : instance_pass_steps) {
    pass_verdict_t verdict = PASS_GO_ON;
    if (runner == PASS_SERVE_LOOP && step.serve != nullptr)
      verdict = step.serve(pass);
    else if (runner == PASS_MACHINE && step.machine != nullptr && (pass->actions & step.action) != 0)
      verdict = step.machine(pass);
    if (verdict != PASS_GO_ON)
      return verdict;
  }
  return PASS_GO_ON;
}
