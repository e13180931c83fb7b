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
 * The serve loop runs the steps of one pass (instance_pass.cpp) over and
 * over; the reader records failures on the instance and the instance
 * thread handles them at its next pass.
 */
#include <cstring>

#include "registry/registry.h"
#include "send/send.h"
#include "session.h"
#include "connector_engine.h"
#include "connector_proxy.h"
#include "csm.h"
#include "gsm.h"
#include "buff.h"
#include "http.h"
#include "instance_pass.h"
#include "plugin.h"
#include "mms.h"
#include "queues.h"
#include "queuetype.h"
#include "quzd.h"
#include "scoped.h"
#include "xtime.h"
#include "zuo.h"

namespace {

bool is_windowed(int protocol)
{
  return protocol == PROTOCOL_UCP || protocol == PROTOCOL_SMPP || protocol == PROTOCOL_CIMD2 ||
         protocol == PROTOCOL_OIS;
}

void destroy_child(void *cc)
{
  connectorchild_destroy(static_cast<connectorchild_t *>(cc));
}

// The reader lost the session while an entry waited for it (to be sent
// once the login is answered, say). The session failed, not the entry:
// it goes to the instance thread, which gives it back to its queue
// through the retry decision. When the reader has already recorded why
// the session failed (a refused login), the entry goes with that record,
// so the failure's own consequences (a failed connect counted, the pause
// before the next one) still follow; otherwise it is recorded as failed
// at message level with status -2.
void reader_hand_back_current(connectorchild_t *cc)
{
  QE *qe = cc_take_unrelayed_current(cc);
  if (qe == nullptr) {
    // A relayed entry ends with the session: its client hears the failure.
    connector_failcurrent(cc);
    return;
  }
  bool attached = false;
  {
    // Only this thread records failures; the instance thread takes the
    // record under the same lock, so it sees the entry with its record.
    mutex_guard hold(cc->threadlock);
    if ((cc->flags & CCF_READER_FAILED) != 0 && cc->failedqe == nullptr) {
      cc->failedqe = qe;
      attached = true;
    }
  }
  if (attached)
    CCLOG(cc, XL_DEBUG, "current entry %s handed back with the recorded failure", qe_id_s(qe));
  else
    connector_mark_fail(cc, qe, RETRY_LEVEL_MESSAGE, CONNECTOR_EVENT_SEND, -2);
}

// The connection failed under the reader, or the peer closed its end:
// the session is over. The instance thread ends it on its next pass
// instead of starting another reader on a dead connection.
void reader_lost_session(connectorchild_t *cc)
{
  cc_setflags(cc, CCF_ABORT);
  cc_setidle(cc);
  reader_hand_back_current(cc);
}

// Waits while the instance thread writes the answers still owed to the
// peer (an unbind's answer before the session ends): up to 100 ms, less
// when the peer closes its end, as a client does once it has its answer.
// Input that arrives meanwhile stays unread for later, so the wait then
// takes its full time instead of spinning.
void reader_wait_for_replies(connectorchild_t *cc)
{
  BUFF *fb = fd_fb_get(cc->FD);
  int fd = fb != nullptr && fb_isvalid(fb) && fb->ssl == nullptr && fb->rinx >= fb->n ? fb->fd : -1;
  fd_fb_release(cc->FD, fb);
  if (fd >= 0) {
    int rc = io_poll(fd, 0, 0, 100000);
    if (rc == 0 || rc == -2 || (rc == 1 && cc_socket_closed(cc)))
      return;
  }
  xpause(100);
}

// Waits, not reading, while the answers are over their bound; false when
// the session ended meanwhile.
bool reader_wait_for_writer(connectorthread_t *ct)
{
  connectorchild_t *cc = ct->cc;
  if (!cc_answers_over(cc, CC_MAX_WAITING_ANSWERS, CC_MAX_WAITING_BYTES))
    return true;
  CCLOG(cc, XL_DEBUG, "answers waiting for the writer at their bound, reading paused");
  ct_burst_flush(); // the burst's own answers go to the writer too
  while (cc_answers_over(cc, CC_MAX_WAITING_ANSWERS / 2, CC_MAX_WAITING_BYTES / 2)) {
    ct_update(ct);
    // As the reader's own loop: the instance thread ends the reader by
    // setting it IDLE (its write failed, or the session closes).
    if (!connector_state_bound_or_connected(ct->state) || ct->reader_state == KJOTHREADSTATE_IDLE ||
        ct_is_terminating(ct) || (cc_getflags(cc) & CCF_ABORT) != 0)
      return false;
    cc_wakeup(cc, CSM_EVENT_DATA_TO_SEND);
    xpause(100);
  }
  return true;
}

} // namespace

/* ---- the start gate and thread start ---- */

void connector_retire_self(connectorchild_t *cc)
{
  connector_t *c = cc->connector;
  CCLOG(cc, XL_DEBUG, "removed");
  // DEAD is what the shutdown waits for before it frees the instance: it
  // is set last, under childlock, and the thread touches nothing after.
  mutex_guard hold(c->childlock);
  if (pbuf_getat(c->children, cc->instance) == cc)
    pbuf_putat(c->children, cc->instance, nullptr);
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
  mutex_lock(startlock);
  mutex_unlock(startlock);
}

int connector_start_threads(void)
{
  int result = 0;
  pbuf_t *all = connectors_snapshot();
  for (int i = 0; i < pbuf_size(all); i++) {
    auto *c = static_cast<connector_t *>(pbuf_getat(all, i));
    if (c == nullptr)
      continue;
    if ((connector_getflags(c, 1) & CONNF2_GONE) != 0) {
      // A connector the configuration no longer has stops listening, so a
      // client is refused instead of waiting in a backlog nobody serves
      // (with no instances left, this closes its listeners).
      if (c->type == CONNECTOR_TYPE_INCOMING)
        connector_register_incoming(c);
      continue;
    }
    int used = 0, missing;
    {
      mutex_guard hold(c->childlock);
      if (c->children == nullptr)
        c->children = pbuf_create(c->instances > 0 ? c->instances : 1, 0, PBUF_NOFREE);
      if (c->deathrow == nullptr)
        c->deathrow = pbuf_create(4, 0, destroy_child);
      for (int j = 0; j < pbuf_size(c->children); j++)
        used += pbuf_getat(c->children, j) != nullptr;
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
    if (rc != 0) {
      CLOG(c, XL_ERROR, "Connector %s could not be registered", c->name);
      result = -1;
    }
  }
  pbuf_free(all);
  return result;
}

int connector_register_outgoing(connector_t *connector)
{
  connector_t *c = connector;
  CLOG(c, XL_DEBUG2, "%s enter", c->name);
  for (;;) {
    {
      mutex_guard hold(c->childlock);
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
      kjo_free(cc->FD->line);
      // A copy: the buffer's own text goes with the buffer.
      cc->FD->line = xstrdup(vbuf_notnull(&line));
      vbuf_freeptr(&line);
    }
    cc_attach_csm(cc);
    if (kjothread_create(connector_work_outgoing, cc) != 0) {
      CLOG(c, XL_ERROR, "%s Could not create thread, aborting", c->name);
      connector_retirechild(cc);
      return -1;
    }
    if ((connector_getflags(c, 1) & CONNF2_ROUTE_WORKER) != 0 && kjothread_create(connector_routeworker, cc) != 0)
      CLOG(c, XL_ERROR, "%s Could not create the routing thread", c->name);
  }
  return 0;
}

/* ---- the outgoing instance thread ---- */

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
  while (cc->csm == nullptr) {
    ct_update(ct);
    CCLOG(cc, XL_DEBUG2, "state %d readerstate %d", ct->state, ct->reader_state);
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

void connector_sms_serve(connectorthread_t *ct)
{
  connectorchild_t *cc = ct->cc;
  connector_t *c = cc->connector;
  if (c->delayfirstmessage > 0) {
    mutex_guard hold(c->reroutelock);
    c->holduntil.tv_sec = cc->lastop + c->delayfirstmessage;
    c->holduntil.tv_usec = 0;
  }
  if (c->protocol == PROTOCOL_ROUTE) {
    router_serve(cc);
    return;
  }
  // Protocols with a loop of their own (modems, HTTP, MMS, driver
  // libraries, programs) run it instead of the windowed pass.
  if (connector_driver(c)->run != nullptr) {
    connector_driver(c)->run(ct);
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
    if (connector_getproxyinstance(cc) == 0)
      serve = false;
    else
      CCLOG(cc, XL_DEBUG, "successfully connected to proxy instance");
  }
  // One pass after another until a step ends the loop; the steps and
  // their order are the table of instance_pass.cpp.
  instance_pass_t pass{};
  pass.ct = ct;
  while (serve && instance_pass_run(&pass, PASS_SERVE_LOOP) != PASS_LEAVE) {
  }
  CCLOG(cc, XL_DEBUG, "terminating with states %d/%d flags 0x%02x proxy_state %d", cc_getstate(cc),
        cc_getreaderstate(cc), cc_getflags(cc), cc_getproxystate(cc));
  cc_closereader(cc);
  // The session may end on an abort (a refresh closing every session) or
  // a shutdown with answers still owed: those the reader handed over last,
  // once its operation under way was done, among them. They are written
  // before the connection closes, so that the peer does not send again
  // what was taken. A session already down (its peer gone, a write
  // failed) has nobody to answer.
  ct_update(ct);
  if (connector_state_bound_or_connected(ct->state))
    connector_send_replies(ct);
  connector_disconnect(cc);
  proxy_disconnect_me(cc);
  cc_clearproxyflag(cc, PROXYF_LOGGED_OUT | PROXYF_DISCONNECTING);
  cc_clearflags(cc, CCF_ABORT);
  mutex_lock(cc->threadlock);
  cc->proxy_state = PROXY_FREE;
  mutex_unlock(cc->threadlock);
  cc_giveback_current(cc);
}

/* ---- the reader ---- */

void ct_process_profiled(connectorthread_t *ct, const char *opname, ct_process_t process, void *op)
{
  connectorchild_t *cc = ct->cc;
  profiling_t prof;
  profiling_init(&prof);
  profiling_start(&prof);
  stack_vbuf<256> text;
  vbuf_append(text, "operation ");
  vbuf_append(text, opname);
  process(ct, op, text);
  if (profiling_enabled) {
    vbuf_append(text, " on ");
    vbuf_append(text, cc->nameno != nullptr ? cc->nameno : "");
    profiling_complete(&prof, text);
  }
  profiling_release(&prof);
}

int connector_reader(void *arg, kjothread_t *thread)
{
  auto *cc = static_cast<connectorchild_t *>(arg);
  connector_t *c = cc->connector;
  CCLOG(cc, XL_DEBUG2, "enter with readerthread %p", static_cast<void *>(thread));
  {
    mutex_guard hold(cc->readerlock);
    cc->readerthread = thread;
  }
  connectorthread_t *ct = connectorthread_create(cc, CT_ROLE_READER);
  cc_setreaderstate(cc, KJOTHREADSTATE_CONNECTED);
  // A windowed protocol's reader answers the requests of a burst together:
  // all its reads go through cc_interruptable_read or cc_read_until, which
  // hand the answers over before they wait for input (other drivers read
  // in ways that do not).
  if (c->protocol == PROTOCOL_SMPP || c->protocol == PROTOCOL_UCP || c->protocol == PROTOCOL_CIMD2 ||
      c->protocol == PROTOCOL_OIS)
    ct_burst_begin(ct);
  // Set while the last operation was read whole: the next read then finds
  // a peer that closed its end by itself, so the socket is not polled for
  // it in between (a system call on every request of a busy session).
  bool read_whole = false;
  for (;;) {
    const bool look_at_socket = !read_whole;
    read_whole = false;
    ct_update(ct);
    mutex_lock(cc->threadlock);
    cc->reader_alive_at = ct->now.tv_sec;
    mutex_unlock(cc->threadlock);
    CCLOG(cc, XL_DEBUG2, "Connector has state 0x%02x and reader state 0x%02x", ct->state, ct->reader_state);
    if (!connector_state_bound_or_connected(ct->state) || ct->reader_state == KJOTHREADSTATE_IDLE)
      break;
    if (look_at_socket ? ct_is_terminating(ct) : ct_told_to_end(ct)) {
      if (cc_socket_closed(cc))
        reader_lost_session(cc);
      break;
    }
    // An aborted session (a refresh aborts every session) takes no new
    // request: the reader stops between two operations, and the instance
    // thread writes the answers to what it took before it closes the
    // connection. The session stays up until then.
    if ((ct->cc_flags & CCF_ABORT) != 0)
      break;
    if (ct_checkrefresh(ct, 1))
      continue;
    if ((ct->cc_flags & CCF_CLOSE_AFTER_REPLIES) != 0) {
      ct_burst_flush(); // counted below as waiting for the writer
      if (cc_replies_written(cc)) {
        CCLOG(cc, XL_DEBUG, "bounce afterwards");
        cc_setidle(cc);
        break;
      }
      CCLOG(cc, XL_DEBUG2, "bounce soon");
      reader_wait_for_replies(cc);
      continue;
    }
    int unbind = __atomic_load_n(&cc->unbindreceived, __ATOMIC_ACQUIRE);
    if (unbind != 0) {
      ct_burst_flush();
      int replies = cc_list_count(cc->pending_replies, cc->pending_replies_lock);
      CCLOG(cc, XL_DEBUG, "unbind=%d pending replies=%d proxy state %d flags 0x%02x", unbind, replies,
            ct->proxy_state, cc_getproxyflags(cc));
      if (replies == 0 && cc_replies_written(cc)) {
        cc_setreaderstate(cc, KJOTHREADSTATE_IDLE);
        cc_setbindtype(cc, BINDTYPE_RX);
        cc_setidle(cc);
        __atomic_store_n(&cc->unbindreceived, 0, __ATOMIC_RELEASE);
        connector_logout(cc);
      } else {
        reader_wait_for_replies(cc);
      }
      continue;
    }
    if (connector_driver(c)->readoperation == nullptr) {
      xpause(100);
      continue;
    }
    // A session that ended meanwhile is seen at the top of the loop.
    if (!reader_wait_for_writer(ct))
      continue;
    deadline_t deadline;
    deadline_init(10, &deadline);
    int rc;
    {
      // An operation begun is read to its end (its parts each have their
      // own deadline), carried out, and its answer handed to the writer,
      // even when an abort comes meanwhile: cut short, the peer's request
      // could be taken (a message queued) and never answered, and the
      // peer would send it again.
      fd_exchange_hold exchange(cc->FD);
      rc = connector_driver(c)->readoperation(ct, &deadline);
    }
    if (rc == 0) {
      read_whole = true;
      connector_readok(cc);
    } else if (rc == -2) {
      reader_lost_session(cc);
      break;
    }
  }
  ct_burst_end(ct);
  fd_abort(cc->FD);
  connectorthread_free(ct);
  CCLOG(cc, XL_DEBUG, "terminating, final states %d/%d flags 0x%02x", cc_getstate(cc), cc_getreaderstate(cc),
        cc_getflags(cc));
  proxy_disconnect_me(cc);
  // The instance thread and the shutdown wait for DEAD: it is the reader's
  // last touch of the instance.
  mutex_lock(cc->readerlock);
  cc->readerthread = nullptr;
  mutex_lock(cc->threadlock);
  cc->readerthreadstate = KJOTHREADSTATE_DEAD;
  mutex_unlock(cc->threadlock);
  // The instance thread ends or goes on with the session now, not after
  // the rest of its wait (the instance is freed only after readerlock).
  cc_wakeup(cc, CSM_EVENT_NONE);
  mutex_unlock(cc->readerlock);
  return 0;
}
