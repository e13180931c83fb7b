/*
 * csm.cpp - the session state machine: an optional, event-driven way to
 * run a connector instance. The instance thread runs one step at a time
 * (csm_run); reads come from an event loop on the connection's socket in
 * the same thread; other threads feed events (csm_handle_event), which
 * wake the loop through a self-pipe or signal the instance's condition.
 *
 * Decisions are taken under the lock (the condition's mutex); every
 * action runs afterwards, unlocked, on the instance thread.
 */
#include <event2/event.h>
#include <event2/thread.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>

#include "buff.h"
#include "cond.h"
#include "connector_engine.h"
#include "connector_private.h"
#include "connector_proxy.h"
#include "csm.h"
#include "queues.h"
#include "queuetype.h"
#include "tcp.h"
#include "xtime.h"
#include "yrp.h"

// Two halves share state and flags under the lock. Events move the state or leave a flag, and wake
// the instance thread where it has to act. Each step of that thread copies the state on entry,
// lets a switch on the copy pick the next state and a mask of actions, then unlocks and carries
// the actions out. Actions report their results as events again, so a finished connect or a full
// window is seen by the following step. Incoming data takes the same way: the event loop calls the
// driver's read function. The steps repeat until the state is TERMINATED.
struct csm_t {
  int flags;
  int state;
  // Working copy for one step: csm_run reloads it from ct->state on entry and publishes it through
  // cc_setstate2 if it has changed by the time the lock is released.
  thread_state_t threadstate;
  // Zero means no limit. It is set when a logout starts, so that a peer that stays silent cannot
  // hold the session open.
  time_t disconnect_after;
  kjocond_t *cond;
  // The queue entry that caused the connect, kept until the session can send it. Whoever takes it
  // out sets this to null first, because csm_free releases what is still here.
  QE *qe;
  struct event_base *event_base;
  // Exists only while a connection is up: the first step with CSMF_RUN_EVENT_LOOP creates it and
  // the DISCONNECTED step frees it.
  struct event *read_event;
  struct event *selfpipe_event;
  // The loop watches [0]; wake_locked writes to [1].
  int selfpipe[2];
  // Holds the text returned by csm_flag_name, so that text lasts until the next call.
  vbuf_t flagbuf;
  int wakeups;
};

namespace {

// libevent's log callback and thread support are process-wide, so however many machines are
// created, they are set up once.
std::once_flag libevent_once;

void csm_event_log_cb(int severity, const char *msg)
{
  (void)severity;
  xlog(XL_DEBUG2, "%s: libevent error: %s\n", __func__, msg != nullptr ? msg : "");
}

void init_libevent()
{
  event_set_log_callback(csm_event_log_cb);
  // Has to come before the first event_base_new, because libevent gives a base its locks at
  // creation.
  evthread_use_pthreads();
}

// Runs inside the event loop when wake_locked has written a byte. It turns that byte into an early
// end of csm_run_loop_once, so the next step can look at the new state.
void csm_read_selfpipe(evutil_socket_t fd, short mask, void *arg)
{
  (void)mask;
  auto *csm = static_cast<csm_t *>(arg);
  char buf[1024];
  // Several wake-ups may have piled up and one pass serves them all. The loop ends because the
  // pipe is non-blocking and an empty one makes read fail; bytes left behind would fire the event
  // again.
  while (read(fd, buf, sizeof buf) > 0) {
  }
  event_base_loopbreak(csm->event_base);
}

// Wakes the machine; the caller holds the lock.
void wake_locked(csm_t *csm)
{
  csm->wakeups++;
  // The flag tells where the thread sleeps: in libevent while a connection is up, otherwise in
  // kjocond_wait. A byte written before the loop starts stays in the pipe and ends that loop at
  // once, so the wake-up is not lost.
  if ((csm->flags & CSMF_RUN_EVENT_LOOP) != 0) {
    char x = 'x';
    ssize_t n = write(csm->selfpipe[1], &x, 1);
    (void)n; // a full pipe already holds a wake-up
  } else {
    kjocond_signal_locked(csm->cond);
  }
}

bool is_one_of(int state, std::initializer_list<int> states)
{
  for (int s : states)
    if (s == state)
      return true;
  return false;
}

// Actions decided under the lock and taken after it.
enum : unsigned {
  // The bit order is not the running order; csm_run tests the bits in its own sequence. A_LOGIN,
  // for instance, is taken before A_CONNECT.
  A_ADD_SESSION = 1u << 0,
  A_GET_QE = 1u << 1,
  A_CONNECT = 1u << 2,
  A_ACCEPT = 1u << 3,
  A_SEND_REPLIES = 1u << 4,
  A_SEND_QE = 1u << 5,
  A_CHECK_OPS = 1u << 6,
  A_SEND_ALL = 1u << 7,
  A_LOGOUT = 1u << 8,
  // For an entry still unsent when a session ends. A_RETRY_QE is its counterpart for a connect
  // that failed, where the entry may get another try.
  A_FAIL_QE = 1u << 9,
  A_DISCONNECT = 1u << 10,
  A_GET_PROXY = 1u << 11,
  A_WAKE_PARTNERS = 1u << 12,
  A_NOTIFY = 1u << 13,
  A_LOGIN = 1u << 14,
  A_RETRY_QE = 1u << 15,
  A_HAND_BACK = 1u << 16
};

} // namespace

/* ---- names ---- */

const char *csm_state_name(int state)
{
  switch (state) {
  case CSM_STATE_IDLE: return "IDLE";
  case CSM_STATE_LISTENING: return "LISTENING";
  case CSM_STATE_FAILED: return "FAILED";
  case CSM_STATE_ERROR: return "ERROR";
  case CSM_STATE_CONNECTING: return "CONNECTING";
  case CSM_STATE_CONNECTED_OUT: return "CONNECTED_OUT";
  case CSM_STATE_BIND_OUT: return "BIND_OUT";
  case CSM_STATE_BIND_SENT: return "BIND_SENT";
  case CSM_STATE_SET_BOUND: return "SET_BOUND";
  case CSM_STATE_CONNECTED_IN: return "CONNECTED_IN";
  case CSM_STATE_BOUND: return "BOUND";
  case CSM_STATE_BOUND_SEND_REPLY: return "BOUND_SEND_REPLY";
  case CSM_STATE_ACTIVE: return "ACTIVE";
  case CSM_STATE_SEND_PDUS: return "SEND_PDUS";
  case CSM_STATE_WINDOW_FULL: return "WINDOW_FULL";
  case CSM_STATE_CLOSING_OUT: return "CLOSING_OUT";
  case CSM_STATE_UNBIND_SENT: return "UNBIND_SENT";
  case CSM_STATE_DISCONNECTED: return "DISCONNECTED";
  case CSM_STATE_GET_PROXY_IN: return "GET_PROXY_IN";
  case CSM_STATE_PROXY_SLAVE_BIND: return "PROXY_SLAVE_BIND";
  case CSM_STATE_PROXY_SLAVE_BINDING: return "PROXY_SLAVE_BINDING";
  case CSM_STATE_PROXY_BEFORE_BIND: return "PROXY_BEFORE_BIND";
  case CSM_STATE_PROXY_BIND_OUT: return "PROXY_BIND_OUT";
  case CSM_STATE_PROXY_BIND_SENT: return "PROXY_BIND_SENT";
  case CSM_STATE_PROXY_SLAVE_BOUND: return "PROXY_SLAVE_BOUND";
  case CSM_STATE_STOP_PROXY: return "STOP_PROXY";
  case CSM_STATE_TERMINATED: return "TERMINATED";
  default: return "unknown";
  }
}

const char *csm_event_name(int event)
{
  // Indexed by the event's number, so a new event needs its name at the matching position here.
  static const char *const names[] = {"NONE",
                                      "ENTRY_IN_QUEUE",
                                      "CONNECTED",
                                      "GOT_BIND_REQUEST",
                                      "GOT_BIND_RESPONSE",
                                      "BIND_RESPONSE_SENT",
                                      "GOT_MSG_RESPONSE",
                                      "TIMEOUT_ETC",
                                      "GOT_UNBIND_REQUEST",
                                      "GOT_UNBIND_RESPONSE",
                                      "READ_FATAL",
                                      "GOT_FAILED_RESPONSE",
                                      "BIND",
                                      "UNBIND",
                                      "UNBIND_SENT",
                                      "OK_TO_CONNECT",
                                      "SLAVE_IS_BOUND",
                                      "ALL_PROXIES_GONE",
                                      "DATA_TO_SEND",
                                      "WINDOW_IS_FULL",
                                      "TERMINATE",
                                      "CAN_RECEIVE"};
  if (event < 0 || event >= static_cast<int>(sizeof names / sizeof names[0]))
    return "unknown";
  return names[event];
}

const char *csm_flag_name(csm_t *csm)
{
  // Position i names bit i, so flags 0x03 read "TERMINATE | PROXY". No set bit among these gives
  // "-".
  static const char *const names[] = {"TERMINATE",     "PROXY",         "PROXY_CAN_BIND",
                                      "BIND_RESPONSE_SENT", "ALL_PROXIES_GONE", "RUN_EVENT_LOOP",
                                      "UNBIND",        "ADD_SESSION",   "SESSION_OK"};
  // Drops the text of the previous call. The buffer is shared, so callers hold the lock until they
  // have used the result.
  vbuf_truncatehead(&csm->flagbuf, csm->flagbuf.len);
  for (int i = 0; i < static_cast<int>(sizeof names / sizeof names[0]); i++) {
    if ((csm->flags & (1 << i)) == 0)
      continue;
    if (csm->flagbuf.len > 0)
      vbuf_append(&csm->flagbuf, " | ");
    vbuf_append(&csm->flagbuf, names[i]);
  }
  if (csm->flagbuf.len == 0)
    vbuf_append(&csm->flagbuf, "-");
  return vbuf_notnull(&csm->flagbuf);
}

/* ---- life cycle ---- */

csm_t *csm_create(kjocond_t *cond)
{
  // Zeroed memory matters: csm_free and csm_run test read_event and qe for null, and
  // disconnect_after must start without a limit.
  auto *csm = static_cast<csm_t *>(kjo_calloc(1, sizeof(csm_t)));
  csm->threadstate = KJOTHREADSTATE_IDLE;
  csm->cond = cond;
  vbuf_init0(&csm->flagbuf);
  // Done before the event base exists, so a failure has just the buffer and the structure to give
  // back. The caller gets null.
  if (pipe(csm->selfpipe) != 0) {
    xlog(XL_ERROR, "%s: Too many connectors or instances defined, please increase 'ulimit -n'\n", __func__);
    vbuf_freeptr(&csm->flagbuf);
    kjo_free(csm);
    return nullptr;
  }
  std::call_once(libevent_once, init_libevent);
  csm->event_base = event_base_new();
  // Both ends must not block: the reader drains until read fails, and the writer runs under the
  // lock, where waiting for a full pipe would stall the instance.
  fcntl(csm->selfpipe[0], F_SETFL, fcntl(csm->selfpipe[0], F_GETFL) | O_NONBLOCK);
  fcntl(csm->selfpipe[1], F_SETFL, fcntl(csm->selfpipe[1], F_GETFL) | O_NONBLOCK);
  // EV_PERSIST keeps the event armed after each wake-up; without it the first one would be the
  // last.
  csm->selfpipe_event = event_new(csm->event_base, csm->selfpipe[0], EV_READ | EV_PERSIST, csm_read_selfpipe, csm);
  event_add(csm->selfpipe_event, nullptr);
  return csm;
}

// Takes no lock, so no thread may still be using the machine. The condition came from the creator
// and is left alone.
void csm_free(csm_t *csm)
{
  if (csm == nullptr)
    return;
  // Events go before the base they are registered with.
  if (csm->read_event != nullptr)
    event_free(csm->read_event);
  if (csm->selfpipe_event != nullptr)
    event_free(csm->selfpipe_event);
  if (csm->event_base != nullptr)
    event_base_free(csm->event_base);
  close(csm->selfpipe[0]);
  close(csm->selfpipe[1]);
  if (csm->qe != nullptr)
    qe_free2(csm->qe, 0);
  vbuf_freeptr(&csm->flagbuf);
  kjo_free(csm);
}

// A snapshot: another thread may change the state as soon as the lock is released.
int csm_get_state(csm_t *csm)
{
  kjocond_lock(csm->cond);
  int s = csm->state;
  kjocond_unlock(csm->cond);
  return s;
}

int csm_get_flags(csm_t *csm)
{
  kjocond_lock(csm->cond);
  int f = csm->flags;
  kjocond_unlock(csm->cond);
  return f;
}

int csm_get_wakeups(csm_t *csm)
{
  kjocond_lock(csm->cond);
  int w = csm->wakeups;
  kjocond_unlock(csm->cond);
  return w;
}

// Replaces all flags, not just some, and does not wake the thread; the values count from its next
// step.
void csm_set_state(csm_t *csm, int state, int flags)
{
  kjocond_lock(csm->cond);
  csm->state = state;
  csm->flags = flags;
  kjocond_unlock(csm->cond);
}

// Ends the thread's current wait without changing state or flags.
void csm_wake(csm_t *csm)
{
  kjocond_lock(csm->cond);
  wake_locked(csm);
  kjocond_unlock(csm->cond);
}

// Runs the loop for at most msecs and returns 1 if the self-pipe cut it short, 0 if not. Read
// events are served inside this call, on the calling thread.
int csm_run_loop_once(csm_t *csm, int msecs)
{
  // Splits into seconds and microseconds: 1500 gives 1 s and 500000 us.
  struct timeval tv = {msecs / 1000, (msecs % 1000) * 1000};
  event_base_loopexit(csm->event_base, &tv);
  event_base_dispatch(csm->event_base);
  return event_base_got_break(csm->event_base) ? 1 : 0;
}

/* ---- events ---- */

int csm_handle_event(csm_t *csm, int event, void *arg)
{
  // A null machine is accepted and reported as 0, so a caller can tell that nobody took the event.
  // With a machine the result is 1, even if the event means nothing in the current state.
  if (csm == nullptr)
    return 0;
  kjocond_lock(csm->cond);
  int st = csm->state;
  if (arg != nullptr)
    xlog(XL_DEBUG, "%s: csm at %p in state %d (%s) with flags 0x%02x (%s) got event %d (%s) and arg at %p\n",
         __func__, static_cast<void *>(csm), st, csm_state_name(st), csm->flags, csm_flag_name(csm), event,
         csm_event_name(event), arg);
  else
    xlog(XL_DEBUG, "%s: csm at %p in state %d (%s) with flags 0x%02x (%s) got event %d (%s) \n", __func__,
         static_cast<void *>(csm), st, csm_state_name(st), csm->flags, csm_flag_name(csm), event,
         csm_event_name(event));
  bool wake = false;
  // The events listed here are judged mainly on their own; those under default depend on the
  // state, and a pair not found there changes nothing.
  switch (event) {
  case CSM_EVENT_BIND_RESPONSE_SENT:
    // Kept as a flag, because the BOUND step is the one that acts on it, whenever it gets there.
    csm->flags |= CSMF_BIND_RESPONSE_SENT;
    wake = true;
    break;
  case CSM_EVENT_GOT_UNBIND_REQUEST:
    csm->state = CSM_STATE_DISCONNECTED;
    wake = true;
    break;
  case CSM_EVENT_READ_FATAL:
    // The state decides how much there is to undo. A connect attempt becomes FAILED, a plain
    // session that is binding just disconnects, and a proxied session passes through STOP_PROXY,
    // where operations owed to the partner are handed back. DISCONNECTED is left as it is, so a
    // second fatal event does not restart the closing.
    if (st == CSM_STATE_CONNECTING)
      csm->state = CSM_STATE_FAILED;
    else if (is_one_of(st, {CSM_STATE_BIND_OUT, CSM_STATE_BIND_SENT, CSM_STATE_SET_BOUND}))
      csm->state = CSM_STATE_DISCONNECTED;
    else if (st != CSM_STATE_DISCONNECTED)
      csm->state = (csm->flags & CSMF_PROXY) != 0 ? CSM_STATE_STOP_PROXY : CSM_STATE_DISCONNECTED;
    wake = true;
    break;
  case CSM_EVENT_BIND:
    // The partner may ask before this side has reached PROXY_BEFORE_BIND. The flag waits for it
    // there, where a state change would be too early.
    csm->flags |= CSMF_PROXY_CAN_BIND;
    wake = true;
    break;
  case CSM_EVENT_UNBIND:
    // csm_run takes this flag up only in CONNECTING, ACTIVE and SEND_PDUS; in other states it
    // stays set until one of them, or until IDLE clears it.
    csm->flags |= CSMF_UNBIND;
    wake = true;
    break;
  case CSM_EVENT_ALL_PROXIES_GONE:
    // In LISTENING a stored flag would survive into the next session and disconnect it in
    // CONNECTED_IN. There is no wake-up here, so the thread sees the flag at its next step.
    if (st != CSM_STATE_IDLE && st != CSM_STATE_LISTENING)
      csm->flags |= CSMF_ALL_PROXIES_GONE;
    break;
  case CSM_EVENT_DATA_TO_SEND:
    // Idle, the thread wakes to look for work; active, it turns to the pending lists. With a full
    // window the data stays queued until a response moves the state to SEND_PDUS.
    if (st == CSM_STATE_IDLE) {
      wake = true;
    } else if (st == CSM_STATE_ACTIVE) {
      csm->state = CSM_STATE_SEND_PDUS;
      wake = true;
    }
    break;
  case CSM_EVENT_WINDOW_IS_FULL:
    if (st == CSM_STATE_ACTIVE || st == CSM_STATE_SEND_PDUS)
      csm->state = CSM_STATE_WINDOW_FULL;
    break;
  case CSM_EVENT_TERMINATE:
    // Only marks the wish. How to end depends on the state, and csm_run works that out at its next
    // step.
    csm->flags |= CSMF_TERMINATE;
    wake = true;
    break;
  default:
    switch (st) {
    case CSM_STATE_IDLE:
      if (event == CSM_EVENT_ENTRY_IN_QUEUE) {
        wake = true;
      } else if (event == CSM_EVENT_OK_TO_CONNECT) {
        // Lets a proxy side connect without a queue entry of its own.
        csm->state = CSM_STATE_CONNECTING;
        wake = true;
      }
      break;
    case CSM_STATE_CONNECTING:
      // csm_run raises this on the instance thread right after csm_connect, so no wake-up is
      // needed. If the state has moved on during the connect, the event is ignored.
      if (event == CSM_EVENT_CONNECTED) {
        csm->state = CSM_STATE_CONNECTED_OUT;
        csm->threadstate = KJOTHREADSTATE_CONNECTED;
      }
      break;
    case CSM_STATE_BIND_SENT:
      if (event == CSM_EVENT_GOT_BIND_RESPONSE) {
        // The argument, if given, points to the bind status: null or 0 means accepted, other
        // values refused.
        bool refused = arg != nullptr && *static_cast<int *>(arg) != 0;
        csm->state = refused ? CSM_STATE_DISCONNECTED : CSM_STATE_SET_BOUND;
        wake = true;
      }
      break;
    case CSM_STATE_CONNECTED_IN:
      if (event == CSM_EVENT_GOT_BIND_RESPONSE) {
        csm->state = CSM_STATE_DISCONNECTED;
        wake = true;
      } else if (event == CSM_EVENT_CAN_RECEIVE) {
        // The session is registered later, in the BOUND step, once the bind has gone through.
        csm->flags |= CSMF_ADD_SESSION;
      } else if (event == CSM_EVENT_GOT_BIND_REQUEST) {
        // A proxied client must wait until the partner side is bound as well; a plain one counts
        // as bound at once.
        csm->state = (csm->flags & CSMF_PROXY) != 0 ? CSM_STATE_PROXY_SLAVE_BIND : CSM_STATE_BOUND;
        wake = true;
      }
      break;
    case CSM_STATE_BOUND:
      wake = event == CSM_EVENT_ENTRY_IN_QUEUE;
      break;
    case CSM_STATE_ACTIVE:
      wake = event == CSM_EVENT_ENTRY_IN_QUEUE || event == CSM_EVENT_GOT_MSG_RESPONSE;
      break;
    case CSM_STATE_SEND_PDUS:
      wake = event == CSM_EVENT_GOT_MSG_RESPONSE;
      break;
    case CSM_STATE_WINDOW_FULL:
      // A response frees a place in the window, so sending can go on.
      if (event == CSM_EVENT_GOT_MSG_RESPONSE) {
        csm->state = CSM_STATE_SEND_PDUS;
        wake = true;
      }
      break;
    case CSM_STATE_CLOSING_OUT:
      // An answer may arrive before UNBIND_SENT has been noted, and then the waiting state is
      // skipped. csm_run also raises this event itself for drivers without a logout function.
      if (event == CSM_EVENT_GOT_UNBIND_RESPONSE)
        csm->state = CSM_STATE_DISCONNECTED;
      else if (event == CSM_EVENT_UNBIND_SENT)
        csm->state = CSM_STATE_UNBIND_SENT;
      break;
    case CSM_STATE_UNBIND_SENT:
      if (event == CSM_EVENT_GOT_UNBIND_RESPONSE) {
        csm->state = CSM_STATE_DISCONNECTED;
        wake = true;
      }
      break;
    case CSM_STATE_GET_PROXY_IN:
      if (event == CSM_EVENT_CONNECTED)
        csm->state = CSM_STATE_CONNECTED_IN;
      break;
    case CSM_STATE_PROXY_SLAVE_BIND:
    case CSM_STATE_PROXY_SLAVE_BINDING:
      if (event == CSM_EVENT_SLAVE_IS_BOUND) {
        csm->state = CSM_STATE_BOUND;
        wake = true;
      }
      break;
    case CSM_STATE_PROXY_BIND_SENT:
      if (event == CSM_EVENT_GOT_BIND_RESPONSE) {
        csm->state = CSM_STATE_PROXY_SLAVE_BOUND;
        wake = true;
      }
      break;
    default:
      break;
    }
    break;
  }
  // Comes after the state change and under the same lock, so the woken thread finds the new state.
  if (wake)
    wake_locked(csm);
  kjocond_unlock(csm->cond);
  return 1;
}

/* ---- actions ---- */

namespace {

// Calls the driver's login unlocked, as it may feed events back, and then stores the outcome. A
// driver without a login function goes straight to SET_BOUND; otherwise 0 leads to next_state and
// a failure to DISCONNECTED.
int csm_login(csm_t *csm, connectorthread_t *ct, int next_state)
{
  connector_t *c = ct->cc->connector;
  int next = CSM_STATE_SET_BOUND;
  if (c->func_login != nullptr)
    next = c->func_login(ct, nullptr) == 0 ? next_state : CSM_STATE_DISCONNECTED;
  kjocond_lock(csm->cond);
  // An event that arrived meanwhile (a fatal read, a refusal) has the
  // last word over the login's own outcome.
  if (csm->state == CSM_STATE_BIND_OUT || csm->state == CSM_STATE_PROXY_BIND_OUT)
    csm->state = next;
  kjocond_unlock(csm->cond);
  return next == CSM_STATE_DISCONNECTED ? -1 : 0;
}

// Opens the connection while lending the waiting entry to the instance: it moves from csm->qe to
// cc->qe, and whatever is left there after a successful connect moves back. On failure -1 is
// returned and the entry stays with the link layer.
int csm_connect(csm_t *csm, connectorthread_t *ct)
{
  connectorchild_t *cc = ct->cc;
  connector_t *c = cc->connector;
  cc->lastop = time(nullptr);
  cc->nopssentsession = 0;
  cc_register_instance(cc);
  kjocond_lock(csm->cond);
  QE *qe = csm->qe;
  kjocond_unlock(csm->cond);
  {
    // cc->qe belongs to queuelock and csm->qe to the machine's lock. The two are taken one after
    // the other, never nested, so no lock order arises between them here.
    quzconn::MutexHold hold(cc->queuelock);
    cc->qe = qe;
  }
  vbuf_t host, port;
  vbuf_init0(&host);
  vbuf_init0(&port);
  int fd = ct_make_connection(ct, c->full_url, &host, &port);
  kjocond_lock(csm->cond);
  csm->qe = nullptr; // the instance's current entry now; the link layer owns it
  kjocond_unlock(csm->cond);
  if (fd < 0) {
    vbuf_freeptr(&host);
    vbuf_freeptr(&port);
    return -1;
  }
  QE *current;
  {
    quzconn::MutexHold hold(cc->queuelock);
    current = cc->qe;
    cc->qe = nullptr;
  }
  kjocond_lock(csm->cond);
  csm->qe = current;
  kjocond_unlock(csm->cond);
  cc_new_connection(cc, fd);
  // With sslinfo set and tls at 0, encryption starts before anything else is sent. It needs
  // cc->FD, hence the place after cc_new_connection.
  if (c->sslinfo != nullptr && c->tls == 0) {
    vbuf_t info;
    vbuf_init0(&info);
    fd_ssl_new(cc->FD, c->sslinfo, 1, vbuf_notnull(&host), &info, connector_shouldterminate, cc);
    vbuf_freeptr(&info);
  }
  connector_logpdu_connection(cc, CONNECTOR_EVENT_CONNECT, 0, 0, vbuf_notnull(&host), nullptr, vbuf_notnull(&port),
                              nullptr);
  vbuf_freeptr(&host);
  vbuf_freeptr(&port);
  // Pauses before CONNECTED is raised, and so before the login.
  if (c->waitdelay > 0)
    xpause(c->waitdelay * 100);
  return 0;
}

// Sleeps on the condition with the lock held by the caller, until ct->next, an event or one
// second, whichever comes first. Callers do not loop here: the next step checks again why it had
// to wait.
void csm_wait(csm_t *csm, connectorthread_t *ct)
{
  struct timeval now;
  gettimeofday(&now, nullptr);
  struct timeval diff;
  timersub(&ct->next, &now, &diff);
  int ms = 1000;
  // Rounds up so as not to wake just short of the time: 250000 us left gives 251 ms. Gaps of a
  // second or more keep the 1000.
  if (diff.tv_sec == 0 && diff.tv_usec >= 0)
    ms = static_cast<int>(diff.tv_usec / 1000) + 1;
  CCLOG(ct->cc, XL_DEBUG2, "%s: %s wait for at most %d ms", __func__, ct->cc->nameno, ms);
  kjocond_wait(csm->cond, ms);
}

// Reads one operation after another, since data already taken into a buffer would raise no new
// event on the socket. A result of 0 counts as a good read, -1 ends the loop and -2 also reports
// the connection as lost.
void csm_do_read(connectorthread_t *ct)
{
  connectorchild_t *cc = ct->cc;
  connector_t *c = cc->connector;
  csm_t *csm = cc->csm;
  deadline_t first;
  deadline_init(1, &first);
  deadline_t *deadline = &first;
  while (c->func_readoperation != nullptr) {
    connector_checkrefresh(cc, 1);
    CCLOG(cc, XL_DEBUG2, "%s: %s csm at %p in state %d (%s) has flags 0x%02x", __func__, cc->nameno,
          static_cast<void *>(csm), csm_get_state(csm), csm_state_name(csm_get_state(csm)), csm_get_flags(csm));
    int rc = c->func_readoperation(ct, deadline);
    // Only the first read gets the deadline; the following ones are called with null.
    deadline = nullptr;
    // The read may itself have fed an event that ended the session, such as an unbind request, so
    // the state is checked before reading on.
    if (csm_get_state(csm) == CSM_STATE_DISCONNECTED || rc == -1)
      break;
    if (rc == 0) {
      connector_readok(cc);
    } else if (rc == -2) {
      csm_handle_event(csm, CSM_EVENT_READ_FATAL, nullptr);
      break;
    }
  }
}

// libevent calls this from within csm_run_loop_once, on the instance thread and without the lock,
// so the driver may call csm_handle_event.
void csm_read_data(evutil_socket_t fd, short mask, void *arg)
{
  auto *ct = static_cast<connectorthread_t *>(arg);
  CCLOG(ct->cc, XL_DEBUG2, "%s: %s enter with mask 0x%02x for fd %d", __func__, ct->cc->nameno, mask,
        static_cast<int>(fd));
  if ((mask & EV_READ) != 0)
    csm_do_read(ct);
}

bool idle_timedout(connectorthread_t *ct)
{
  connectorchild_t *cc = ct->cc;
  connector_t *c = cc->connector;
  // A requested abort, bounce or forced close counts as an expired timeout, whatever the clock
  // says.
  if ((ct->cc_flags & (CCF_ABORT | CCF_BOUNCE)) != 0 || (ct->connector_flags[1] & CONNF2_FORCED_CLOSED) != 0)
    return true;
  // An idletimeout of 30 with lastop 1000 expires at 1030; 0 switches the limit off.
  return c->idletimeout > 0 && cc->lastop + c->idletimeout <= ct->now.tv_sec;
}

void keepalive(connectorthread_t *ct)
{
  connectorchild_t *cc = ct->cc;
  connector_t *c = cc->connector;
  if (c->keepalive <= 0 || c->func_keepalive == nullptr)
    return;
  if (ct->now.tv_sec - cc->lastop < c->keepalive)
    return;
  // Counts as activity, so it restarts both this interval and the idle timeout. It is set before
  // the call and thus holds whatever the driver returns.
  cc->lastop = ct->now.tv_sec;
  c->func_keepalive(ct);
}

int pending_count(pbuf_t *list, mutex_t *lock)
{
  quzconn::MutexHold hold(lock);
  return pbuf_size(list);
}

// Writes what the window allows: -1 when the window is full.
int send_all_messages(connectorthread_t *ct)
{
  connectorchild_t *cc = ct->cc;
  // The counts must be fresh, because the room in the window is worked out from opssent.
  ct_update2(ct, CT_UPDATE_COUNTS);
  // A full window is reported only if messages are waiting; otherwise the state can stay as it is.
  // An opsmaxoutstanding of 0 means no window.
  if (ct->opsmaxoutstanding > 0 && ct->opssent >= ct->opsmaxoutstanding)
    return pending_count(cc->pending_messages, cc->pending_messages_lock) > 0 ? -1 : 0;
  // With a window of 10 and 7 operations outstanding the room is 3; without a window 1 is passed.
  int room = ct->opsmaxoutstanding > 0 ? ct->opsmaxoutstanding - ct->opssent : 1;
  int close_afterwards = 0, activity = 0;
  quzconn::MutexHold hold(cc->pending_messages_lock);
  if (pbuf_size(cc->pending_messages) == 0)
    return 0;
  ct->pending_messages = connector_send_pendings(ct, cc->pending_messages, &close_afterwards, &activity, room);
  if (close_afterwards)
    cc_setflags(cc, CCF_CLOSE_AFTER_REPLIES);
  // Messages left over after filling the room mean the window is now full. Without a window they
  // are just left for a later step.
  return ct->pending_messages > 0 && ct->opsmaxoutstanding > 0 ? -1 : 0;
}

} // namespace

/* ---- one step ---- */

int csm_run(csm_t *csm, connectorthread_t *ct)
{
  connectorchild_t *cc = ct->cc;
  connector_t *c = cc->connector;
  ct->flags |= CT_ROLE_READER | CT_ROLE_SENDER;
  connector_checkrefresh(cc, 0);
  connector_get_all_flags(c, ct->connector_flags);
  kjocond_lock(csm->cond);
  // The switch below goes by this copy. A state set by the checks before the switch therefore
  // takes effect in the next step.
  int entry = csm->state;
  kjocond_unlock(csm->cond);
  if (entry == CSM_STATE_SEND_PDUS)
    ct_update(ct);
  else
    ct_update2(ct, CT_UPDATE_STATE);

  unsigned act = 0;
  int wake_event = CSM_EVENT_NONE;
  bool loop = false;
  // send and fail carry an entry out of csm->qe while the lock is held, so that the later,
  // unlocked action is the only one to hold it.
  QE *send = nullptr;
  QE *fail = nullptr;
  int login_next = 0;

  kjocond_lock(csm->cond);
  int start_threadstate = ct->state;
  csm->threadstate = static_cast<thread_state_t>(start_threadstate);
  if (csm->qe != nullptr)
    CCLOG(cc, XL_DEBUG, "%s: %s enter with csm at %p in state %d (%s) flags 0x%02x (%s) cc_flags 0x%04x qe `%s' at %p",
          __func__, cc->nameno, static_cast<void *>(csm), entry, csm_state_name(entry), csm->flags,
          csm_flag_name(csm), ct->cc_flags, qe_id_s(csm->qe), static_cast<void *>(csm->qe));
  else
    CCLOG(cc, XL_DEBUG, "%s: %s enter with csm at %p in state %d (%s) flags 0x%02x (%s) cc_flags 0x%04x", __func__,
          cc->nameno, static_cast<void *>(csm), entry, csm_state_name(entry), csm->flags, csm_flag_name(csm),
          ct->cc_flags);
  time_t now = ct->now.tv_sec;
  bool skip_rules = false;
  // A termination asked for before the machine could hear it.
  if ((ct->cc_flags & CCF_TERMINATE) != 0)
    csm->flags |= CSMF_TERMINATE;
  // The comparison is strict: a limit of 105 acts once now is 106.
  if (csm->disconnect_after > 0 && csm->disconnect_after < now)
    csm->state = CSM_STATE_DISCONNECTED;
  if ((csm->flags & CSMF_TERMINATE) != 0) {
    // None of these states has a connection to close, so the machine can end right away.
    if (is_one_of(entry, {CSM_STATE_IDLE, CSM_STATE_LISTENING, CSM_STATE_ERROR, CSM_STATE_CONNECTING})) {
      csm->state = CSM_STATE_TERMINATED;
      skip_rules = true;
    } else if (is_one_of(entry, {CSM_STATE_CONNECTED_OUT, CSM_STATE_BIND_OUT, CSM_STATE_BIND_SENT,
                                 CSM_STATE_CONNECTED_IN, CSM_STATE_PROXY_BEFORE_BIND, CSM_STATE_PROXY_BIND_SENT,
                                 CSM_STATE_PROXY_SLAVE_BINDING})) {
      // A proxy side that waits for its partner would otherwise wait
      // through the shutdown as well.
      csm->state = CSM_STATE_DISCONNECTED;
      skip_rules = true;
    } else if (entry == CSM_STATE_ACTIVE || entry == CSM_STATE_WINDOW_FULL) {
      csm->state = CSM_STATE_CLOSING_OUT;
      skip_rules = true;
    }
  }
  if (!skip_rules) {
    // Waiting in the loop is the default while connected. Cases below clear loop when the next
    // state has work that should not wait up to a second.
    if ((csm->flags & CSMF_RUN_EVENT_LOOP) != 0) {
      loop = true;
      if (csm->read_event == nullptr) {
        BUFF *fb = fd_fb_get(cc->FD);
        int fd = fb != nullptr ? fb->fd : -1;
        fd_fb_release(cc->FD, fb);
        // Without a descriptor there is nothing to watch. Clearing the flag also sends later
        // wake-ups to the condition instead of the pipe.
        if (fd < 0) {
          csm->state = CSM_STATE_STOP_PROXY;
          csm->flags &= ~CSMF_RUN_EVENT_LOOP;
          loop = false;
        } else {
          // The callback receives ct, which must therefore live until the event is freed.
          csm->read_event = event_new(csm->event_base, fd, EV_READ | EV_PERSIST, csm_read_data, ct);
          event_add(csm->read_event, nullptr);
          CCLOG(cc, XL_DEBUG2, "%s: %s created read event for fd %d at %p", __func__, cc->nameno, fd,
                static_cast<void *>(csm->read_event));
        }
      }
    }
    if ((csm->flags & CSMF_UNBIND) != 0 &&
        is_one_of(csm->state, {CSM_STATE_CONNECTING, CSM_STATE_ACTIVE, CSM_STATE_SEND_PDUS})) {
      csm->flags &= ~CSMF_UNBIND;
      // Set before the lock is let go for cc_setflags, so an event arriving in that gap already
      // meets CLOSING_OUT.
      csm->state = CSM_STATE_CLOSING_OUT;
      act = 0;
      loop = false;
      skip_rules = true;
      kjocond_unlock(csm->cond);
      cc_setflags(cc, CCF_CLOSING);
      kjocond_lock(csm->cond);
    }
  }
  if (!skip_rules) {
    switch (entry) {
    case CSM_STATE_IDLE: {
      loop = false;
      // Whatever the last session left behind is dropped; only a termination request survives, to
      // be served at the next step.
      csm->flags &= CSMF_TERMINATE;
      bool wait = false;
      if ((ct->connector_flags[1] & CONNF2_FORCED_CLOSED) != 0) {
        wait = true;
      } else {
        struct timeval hold;
        mutex_lock(c->reroutelock);
        hold = c->holduntil;
        mutex_unlock(c->reroutelock);
        if (timercmp(&hold, &ct->now, >)) {
          wait = true;
        } else if (c->type == CONNECTOR_TYPE_INCOMING) {
          // Incoming connectors listen. Static ones keep their first instances connected without
          // work: with persistent_instances at 2, instances 0 and 1 connect at once, while
          // instance 2 needs a queue entry.
          csm->state = CSM_STATE_LISTENING;
        } else if (cc->instance < c->persistent_instances && (ct->connector_flags[0] & CONNF_STATIC) != 0) {
          csm->state = CSM_STATE_CONNECTING;
        } else {
          // QE_MATCH_LOCKED because the lock is held here; the call after the switch runs unlocked
          // and passes 0.
          QE *qe = ct_getqeorwait(ct, QE_MATCH_LOCKED, nullptr);
          if (qe != nullptr) {
            csm->qe = qe;
            csm->state = CSM_STATE_CONNECTING;
          } else {
            wait = true;
          }
        }
      }
      if (wait) {
        csm_wait(csm, ct);
        start_threadstate = cc_getstate(cc);
      }
      break;
    }
    case CSM_STATE_LISTENING:
      act |= A_ACCEPT;
      break;
    case CSM_STATE_FAILED:
      if (csm->qe != nullptr) {
        fail = csm->qe;
        csm->qe = nullptr;
        act |= A_RETRY_QE;
      }
      csm->state = CSM_STATE_IDLE;
      break;
    case CSM_STATE_ERROR:
      // csm_wait sleeps a second at most, so this case repeats until maxfailedtime is reached.
      if (now < cc->maxfailedtime) {
        ct->next.tv_sec = cc->maxfailedtime;
        ct->next.tv_usec = 0;
        csm_wait(csm, ct);
        start_threadstate = cc_getstate(cc);
      } else {
        csm->state = CSM_STATE_IDLE;
        csm->threadstate = KJOTHREADSTATE_IDLE;
        act |= A_NOTIFY;
      }
      break;
    case CSM_STATE_CONNECTING:
      act |= A_CONNECT;
      break;
    case CSM_STATE_CONNECTED_OUT:
      csm->flags |= CSMF_RUN_EVENT_LOOP;
      // A proxied side must not log in yet; it waits for the partner's BIND event.
      if (ct->proxy_state != PROXY_FREE) {
        csm->flags |= CSMF_PROXY;
        csm->state = CSM_STATE_PROXY_BEFORE_BIND;
      } else {
        csm->state = CSM_STATE_BIND_OUT;
      }
      csm->threadstate = KJOTHREADSTATE_CONNECTED;
      act |= A_NOTIFY;
      break;
    case CSM_STATE_BIND_OUT:
      act |= A_LOGIN;
      login_next = CSM_STATE_BIND_SENT;
      loop = false;
      break;
    case CSM_STATE_SET_BOUND:
      csm->state = CSM_STATE_ACTIVE;
      csm->threadstate = KJOTHREADSTATE_BOUND;
      act |= A_NOTIFY;
      loop = false;
      break;
    case CSM_STATE_CONNECTED_IN:
      if ((csm->flags & CSMF_ALL_PROXIES_GONE) != 0) {
        csm->flags &= ~CSMF_ALL_PROXIES_GONE;
        csm->state = CSM_STATE_DISCONNECTED;
        loop = false;
      } else if ((ct->cc_flags & CCF_CLOSE_AFTER_REPLIES) != 0) {
        // The driver ends the session before any bind (a refused login, a
        // lost frame): its last answer goes out, then the connection closes.
        csm->state = CSM_STATE_CLOSING_OUT;
        loop = false;
      }
      break;
    case CSM_STATE_BOUND:
      // The request becomes CSMF_SESSION_OK in one assignment, so the session is added once.
      if ((csm->flags & CSMF_ADD_SESSION) != 0) {
        csm->flags = (csm->flags & ~CSMF_ADD_SESSION) | CSMF_SESSION_OK;
        act |= A_ADD_SESSION;
      }
      // A proxied session first sends the replies that gathered during the bind; a plain one is
      // bound directly.
      if ((csm->flags & CSMF_BIND_RESPONSE_SENT) != 0) {
        csm->flags &= ~CSMF_BIND_RESPONSE_SENT;
        csm->state = (csm->flags & CSMF_PROXY) != 0 ? CSM_STATE_BOUND_SEND_REPLY : CSM_STATE_SET_BOUND;
      }
      loop = false;
      break;
    case CSM_STATE_BOUND_SEND_REPLY:
      csm->state = CSM_STATE_SET_BOUND;
      act |= A_SEND_REPLIES;
      loop = false;
      break;
    case CSM_STATE_ACTIVE: {
      bool proxy = (csm->flags & CSMF_PROXY) != 0;
      if ((csm->flags & CSMF_ALL_PROXIES_GONE) != 0) {
        csm->flags &= ~CSMF_ALL_PROXIES_GONE;
        csm->state = CSM_STATE_CLOSING_OUT;
        loop = false;
        break;
      }
      if (c->type == CONNECTOR_TYPE_OUTGOING) {
        // The lock is released around the driver's keepalive, since an event raised from it would
        // need the same lock.
        kjocond_unlock(csm->cond);
        keepalive(ct);
        kjocond_lock(csm->cond);
      }
      // Idle time ends only unproxied sessions; a proxied one follows its partner, through
      // PROXYF_DISCONNECTING. Replies marked as the last ones close either kind.
      if ((!proxy && idle_timedout(ct)) || (proxy && (cc_getproxyflags(cc) & PROXYF_DISCONNECTING) != 0) ||
          (ct->cc_flags & CCF_CLOSE_AFTER_REPLIES) != 0) {
        csm->state = CSM_STATE_CLOSING_OUT;
        loop = false;
        break;
      }
      bool cannot_send = (c->type == CONNECTOR_TYPE_OUTGOING && ct->bindtype == BINDTYPE_RX) ||
                         (c->type == CONNECTOR_TYPE_INCOMING && ct->bindtype == BINDTYPE_TX);
      if (!proxy && cannot_send)
        break; // only the event loop
      // The entry that opened the connection goes first; after that the queue is asked.
      if (csm->qe != nullptr) {
        send = csm->qe;
        csm->qe = nullptr;
        act |= A_SEND_QE;
      } else {
        act |= A_GET_QE | A_SEND_QE;
      }
      act |= A_CHECK_OPS | A_SEND_ALL;
      if (proxy)
        act |= A_SEND_REPLIES;
      break;
    }
    case CSM_STATE_SEND_PDUS: {
      int msgs = pending_count(cc->pending_messages, cc->pending_messages_lock);
      int replies = pending_count(cc->pending_replies, cc->pending_replies_lock);
      // Stays here, without the loop, as long as either list has something, and falls back to
      // ACTIVE once both are empty.
      if (msgs > 0 || replies > 0) {
        if (msgs > 0)
          act |= A_SEND_ALL;
        if (replies > 0)
          act |= A_SEND_REPLIES;
        act |= A_CHECK_OPS;
        loop = false;
      } else {
        csm->state = CSM_STATE_ACTIVE;
        act |= A_CHECK_OPS;
      }
      break;
    }
    case CSM_STATE_WINDOW_FULL:
      act |= A_CHECK_OPS;
      break;
    case CSM_STATE_CLOSING_OUT:
      // The short way sends the last replies and disconnects without a logout. The other way logs
      // out and gives the peer about five seconds to answer.
      if ((ct->cc_flags & CCF_CLOSE_AFTER_REPLIES) != 0) {
        csm->state = CSM_STATE_DISCONNECTED;
        act |= A_WAKE_PARTNERS | A_SEND_REPLIES;
      } else {
        csm->disconnect_after = now + 5;
        act |= A_WAKE_PARTNERS | A_SEND_REPLIES | A_LOGOUT;
      }
      wake_event = CSM_EVENT_UNBIND;
      loop = false;
      break;
    case CSM_STATE_UNBIND_SENT:
      loop = true;
      break;
    case CSM_STATE_DISCONNECTED:
      // A limit left standing would cut off the next session.
      csm->disconnect_after = 0;
      if (csm->read_event != nullptr) {
        // Must be gone before connector_disconnect takes the connection down, or the loop would
        // watch a descriptor that is no longer ours.
        event_free(csm->read_event);
        csm->read_event = nullptr;
      }
      csm->flags &= ~(CSMF_RUN_EVENT_LOOP | CSMF_SESSION_OK);
      {
        BUFF *fb = fd_fb_get_for_close(cc->FD);
        if (fb != nullptr) {
          fd_fb_release(cc->FD, fb);
          fd_fb_release(cc->FD, fb);
        }
      }
      if (csm->qe != nullptr) {
        fail = csm->qe;
        csm->qe = nullptr;
        act |= A_FAIL_QE;
      }
      csm->state = CSM_STATE_IDLE;
      csm->threadstate = KJOTHREADSTATE_IDLE;
      act |= A_NOTIFY | A_DISCONNECT;
      loop = false;
      break;
    case CSM_STATE_GET_PROXY_IN:
      act |= A_GET_PROXY;
      loop = false;
      break;
    case CSM_STATE_PROXY_SLAVE_BIND:
      // The proxied bind runs in a circle: this side sends BIND, the partner logs in, gets its
      // bind response and passes PROXY_SLAVE_BOUND, which sends SLAVE_IS_BOUND back and moves this
      // side to BOUND.
      csm->state = CSM_STATE_PROXY_SLAVE_BINDING;
      act |= A_WAKE_PARTNERS;
      wake_event = CSM_EVENT_BIND;
      loop = false;
      break;
    case CSM_STATE_PROXY_SLAVE_BINDING:
      if ((csm->flags & CSMF_ALL_PROXIES_GONE) != 0) {
        csm->flags &= ~CSMF_ALL_PROXIES_GONE;
        csm->state = CSM_STATE_DISCONNECTED;
        loop = false;
      } else {
        act |= A_SEND_REPLIES;
      }
      break;
    case CSM_STATE_PROXY_BEFORE_BIND:
      if ((csm->flags & CSMF_ALL_PROXIES_GONE) != 0) {
        // The client left before its bind reached us: nobody will ever
        // ask this side to bind, so it lets its centre go.
        csm->flags &= ~CSMF_ALL_PROXIES_GONE;
        csm->state = CSM_STATE_DISCONNECTED;
        loop = false;
      } else if ((csm->flags & CSMF_PROXY_CAN_BIND) != 0) {
        csm->state = CSM_STATE_PROXY_BIND_OUT;
        loop = false;
      }
      break;
    case CSM_STATE_PROXY_BIND_OUT:
      act |= A_LOGIN;
      login_next = CSM_STATE_PROXY_BIND_SENT;
      break;
    case CSM_STATE_PROXY_SLAVE_BOUND:
      csm->state = CSM_STATE_SET_BOUND;
      act |= A_WAKE_PARTNERS;
      wake_event = CSM_EVENT_SLAVE_IS_BOUND;
      loop = false;
      break;
    case CSM_STATE_STOP_PROXY:
      csm->state = CSM_STATE_DISCONNECTED;
      act |= A_HAND_BACK | A_WAKE_PARTNERS | A_SEND_REPLIES;
      wake_event = CSM_EVENT_UNBIND;
      loop = false;
      break;
    default:
      break;
    }
  }
  // Taken before the actions: events they raise may move csm->state further, but the return value
  // rests on what the rules decided.
  int final_state = csm->state;
  int want_threadstate = csm->threadstate;
  kjocond_unlock(csm->cond);
  int notify = 0;
  if (want_threadstate != start_threadstate)
    cc_setstate2(cc, want_threadstate, &notify);
  if (notify)
    act |= A_NOTIFY;

  // Actions, in their fixed order.
  if ((act & A_ADD_SESSION) != 0)
    cc_add_session(cc);
  if ((act & A_GET_QE) != 0)
    send = ct_getqeorwait(ct, 0, nullptr);
  if ((act & A_LOGIN) != 0)
    csm_login(csm, ct, login_next);
  // An entry to send takes precedence over waiting. Without one the thread spends up to a second
  // here, and what it reads is known to the sending actions that follow.
  if (send == nullptr && loop && csm->read_event != nullptr) {
    CCLOG(cc, XL_DEBUG2, "%s: %s run event loop with base at %p", __func__, cc->nameno,
          static_cast<void *>(csm->event_base));
    csm_run_loop_once(csm, 1000);
  }
  if ((act & A_CONNECT) != 0) {
    // Both outcomes go through csm_handle_event, so an event that changed the state during the
    // connect is taken into account.
    if (csm_connect(csm, ct) == 0)
      csm_handle_event(csm, CSM_EVENT_CONNECTED, nullptr);
    else
      csm_handle_event(csm, CSM_EVENT_READ_FATAL, nullptr);
  }
  if ((act & A_ACCEPT) != 0) {
    CCLOG(cc, XL_DEBUG2, "%s: %s hanging on the connector lock", __func__, cc->nameno);
    int unlocked = 0;
    cc_lock_connector(cc);
    // The connector lock lets one instance at a time wait for a connection. cc_poll may release it
    // early and says so through unlocked; otherwise it is released below.
    if (cc_poll(cc, 1000, &unlocked) == 0) {
      kjocond_lock(csm->cond);
      csm->threadstate = KJOTHREADSTATE_CONNECTED;
      csm->flags |= CSMF_RUN_EVENT_LOOP;
      // With proxies configured, a partner instance has to be found before the client is served.
      if (c->proxies != nullptr) {
        csm->flags |= CSMF_PROXY;
        csm->state = CSM_STATE_GET_PROXY_IN;
      } else {
        csm->state = CSM_STATE_CONNECTED_IN;
      }
      kjocond_unlock(csm->cond);
      act |= A_NOTIFY;
    }
    if (!unlocked)
      mutex_unlock(c->lock);
  }
  if ((act & A_SEND_REPLIES) != 0)
    connector_send_replies(ct);
  if ((act & A_SEND_QE) != 0 && send != nullptr)
    ct_send_qe(ct, send);
  // An operation that ran out of time is treated like a lost connection.
  if ((act & A_CHECK_OPS) != 0 && connector_ccops_expired(ct) > 0)
    csm_handle_event(csm, CSM_EVENT_READ_FATAL, nullptr);
  if ((act & A_SEND_ALL) != 0 && send_all_messages(ct) == -1)
    csm_handle_event(csm, CSM_EVENT_WINDOW_IS_FULL, nullptr);
  if ((act & A_LOGOUT) != 0) {
    if ((act & A_DISCONNECT) != 0)
      cc_remove_session(cc);
    // With no logout to send there is no answer to wait for, so the response is taken as received.
    if (c->func_logout != nullptr) {
      c->func_logout(ct);
      csm_handle_event(csm, CSM_EVENT_UNBIND_SENT, nullptr);
    } else {
      csm_handle_event(csm, CSM_EVENT_GOT_UNBIND_RESPONSE, nullptr);
    }
  }
  if ((act & A_RETRY_QE) != 0 && fail != nullptr) {
    connector_retry_or_terminate(cc, fail, YRP_SMSCOP_SEND, CONNECTOR_EVENT_CONNECT, 0, -2, nullptr);
    fail = nullptr;
  }
  if ((act & A_FAIL_QE) != 0 && fail != nullptr) {
    connector_update_and_fail(cc, fail, 0, CONNECTOR_EVENT_SEND, 0, -2);
    fail = nullptr;
  }
  if ((act & A_DISCONNECT) != 0) {
    // Replies owed to the proxy side and the session entry are dealt with while the connection
    // still exists; CCF_CLOSING is lifted last, when the instance can be used again.
    proxy_logout_reply(cc);
    cc_remove_session(cc);
    connector_disconnect(cc);
    cc_clearflags(cc, CCF_CLOSING);
  }
  if ((act & A_GET_PROXY) != 0) {
    if (connector_getproxyinstance(cc)) {
      // This side becomes CONNECTED_IN before the partner is told to connect, so it is ready for
      // the partner's events.
      csm_handle_event(csm, CSM_EVENT_CONNECTED, nullptr);
      proxy_wakeup_all(cc, CSM_EVENT_OK_TO_CONNECT);
    } else {
      csm_handle_event(csm, CSM_EVENT_READ_FATAL, nullptr);
    }
  }
  if ((act & A_HAND_BACK) != 0) {
    // The operations this side still owes its partner are handed back
    // (their clients answered with an error) before the partner is told
    // to close, so those answers leave ahead of its logout.
    connector_ccops_flush(cc);
  }
  if ((act & A_WAKE_PARTNERS) != 0)
    proxy_wakeup_all(cc, wake_event);
  // Comes last, so that listeners hear of the state after all actions are done.
  if ((act & A_NOTIFY) != 0)
    notify_state_change(cc, cc_getstate(cc));
  return final_state == CSM_STATE_TERMINATED ? 0 : 1;
}

/* ---- selection at instance start ---- */

void cc_attach_csm(connectorchild_t *cc)
{
  // Does nothing if a machine is already attached, the CONNF3_CSM flag is missing or the line is
  // serial. The machine uses the instance's own condition, and so shares its lock.
  if (cc == nullptr || cc->csm != nullptr || (connector_getflags(cc->connector, 2) & CONNF3_CSM) == 0 ||
      cc->connector->conntype == CONNTYPE_SERIAL)
    return;
  cc->csm = csm_create(cc->cond);
  if (cc->csm == nullptr)
    CCLOG(cc, XL_ERROR, "%s runs without its state machine", cc->nameno);
}

// Needs an attached machine: csm_run uses the pointer without a check. It returns once a step ends
// in TERMINATED.
void csm_serve(connectorthread_t *ct)
{
  while (csm_run(ct->cc->csm, ct)) {
  }
}
