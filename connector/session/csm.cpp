/*
 * csm.cpp - the session state machine: an optional, event-driven way to
 * run a connector instance. The instance thread runs one step at a time
 * (csm_run); reads come from an event loop on the connection's socket in
 * the same thread; other threads feed events (csm_handle_event), which
 * wake the loop through a self-pipe or signal the instance's condition.
 *
 * The machine is two constant tables: what an event does in a state
 * (csm_transitions) and what a step does in the state it starts in
 * (csm_states). Decisions are taken under the lock (the condition's
 * mutex); the actions they choose are rows of the instance pass
 * (instance_pass.cpp), run afterwards, unlocked, on the instance thread,
 * in the order that table gives both ways of running an instance.
 */
#include <event2/event.h>
#include <event2/thread.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <mutex>

#include "registry/registry.h"
#include "intake/intake.h"
#include "send/send.h"
#include "session.h"
#include "buff.h"
#include "cond.h"
#include "connector_engine.h"
#include "scoped.h"
#include "connector_proxy.h"
#include "csm.h"
#include "instance_pass.h"
#include "queues.h"
#include "queuetype.h"
#include "tcp.h"
#include "xtime.h"
#include "yrp.h"

struct csm_t {
  int flags;
  int state;
  thread_state_t threadstate;
  time_t disconnect_after;
  kjocond_t *cond;
  QE *qe;
  struct event_base *event_base;
  struct event *read_event;
  struct event *selfpipe_event;
  int selfpipe[2];
  vbuf_t flagbuf;
  int wakeups;
};

namespace {

std::once_flag libevent_once;

void csm_event_log_cb(int severity, const char *msg)
{
  (void)severity;
  xlog(XL_DEBUG2, "%s: libevent error: %s\n", __func__, msg != nullptr ? msg : "");
}

void init_libevent()
{
  event_set_log_callback(csm_event_log_cb);
  evthread_use_pthreads();
}

void csm_read_selfpipe(evutil_socket_t fd, short mask, void *arg)
{
  (void)mask;
  auto *csm = static_cast<csm_t *>(arg);
  char buf[1024];
  while (read(fd, buf, sizeof buf) > 0) {
  }
  event_base_loopbreak(csm->event_base);
}

// Wakes the machine; the caller holds the lock.
void wake_locked(csm_t *csm)
{
  csm->wakeups++;
  if ((csm->flags & CSMF_RUN_EVENT_LOOP) != 0) {
    char x = 'x';
    ssize_t n = write(csm->selfpipe[1], &x, 1);
    (void)n; // a full pipe already holds a wake-up
  } else {
    kjocond_signal_locked(csm->cond);
  }
}

/* ---- the tables ----
 *
 * Events: csm_transitions says, for an event fed in a state, the state
 * that follows, the flags it sets, the thread state it asks for and
 * whether the machine is woken. The first row that names the event and
 * the state (and whose condition holds) applies; an event with no such
 * row changes nothing and wakes nobody. The first group acts in every
 * state, the second depends on the state.
 *
 * Steps: csm_states says, for the state a step starts in, what TERMINATE
 * and UNBIND do there, the state that follows, the rows of the instance
 * pass to run after the decision, whether the event loop runs, and, where
 * the rule depends on more than the state, the function that decides the
 * rest.
 */

constexpr int KEEP = -1; // the state stays

// Whether the event loop runs in a step: as the event-loop flag said, no, yes.
enum class loop_rule : unsigned char { as_is, off, on };

// What one step decides, under the machine's lock.
struct decision_t {
  csm_t *csm;
  connectorthread_t *ct;
  instance_pass_t *pass;
  int entry;             // the state the step started in
  time_t now;
  bool loop;             // the event loop runs in this step
  bool wait;             // wait on the condition before the actions
  int start_threadstate; // the instance's thread state at the start
};

void rule_idle(decision_t *d);
void rule_failed(decision_t *d);
void rule_error(decision_t *d);
void rule_connected_out(decision_t *d);
void rule_connected_in(decision_t *d);
void rule_bound(decision_t *d);
void rule_active(decision_t *d);
void rule_send_pdus(decision_t *d);
void rule_closing_out(decision_t *d);
void rule_disconnected(decision_t *d);
void rule_proxy_slave_binding(decision_t *d);
void rule_proxy_before_bind(decision_t *d);

struct state_row_t {
  int state;
  const char *name;
  int on_terminate = KEEP;           // where TERMINATE leads from here (KEEP: the rule runs)
  bool unbind_closes = false;        // an UNBIND asked for closes the session from here
  int next = KEEP;                   // the state after the step
  unsigned actions = 0;              // PASS_ rows of the instance pass to run
  loop_rule loop = loop_rule::as_is; // whether the event loop runs
  int threadstate = 0;               // the thread state to show, or 0
  int wake_event = CSM_EVENT_NONE;   // with PASS_WAKE_PARTNERS: what the partners hear
  int login_next = 0;                // with PASS_LOGIN: the state once the login is out
  void (*rule)(decision_t *d) = nullptr; // the part of the rule that depends on more than the state
};

using L = loop_rule;
constexpr state_row_t csm_states[] = {
    {.state = CSM_STATE_IDLE, .name = "IDLE", .on_terminate = CSM_STATE_TERMINATED, .loop = L::off,
     .rule = rule_idle},
    {.state = CSM_STATE_LISTENING, .name = "LISTENING", .on_terminate = CSM_STATE_TERMINATED,
     .actions = PASS_ACCEPT},
    {.state = CSM_STATE_FAILED, .name = "FAILED", .next = CSM_STATE_IDLE, .rule = rule_failed},
    {.state = CSM_STATE_ERROR, .name = "ERROR", .on_terminate = CSM_STATE_TERMINATED, .rule = rule_error},
    {.state = CSM_STATE_CONNECTING, .name = "CONNECTING", .on_terminate = CSM_STATE_TERMINATED,
     .unbind_closes = true, .actions = PASS_CONNECT},
    {.state = CSM_STATE_CONNECTED_OUT, .name = "CONNECTED_OUT", .on_terminate = CSM_STATE_DISCONNECTED,
     .actions = PASS_NOTIFY, .threadstate = KJOTHREADSTATE_CONNECTED, .rule = rule_connected_out},
    {.state = CSM_STATE_BIND_OUT, .name = "BIND_OUT", .on_terminate = CSM_STATE_DISCONNECTED,
     .actions = PASS_LOGIN, .loop = L::off, .login_next = CSM_STATE_BIND_SENT},
    {.state = CSM_STATE_BIND_SENT, .name = "BIND_SENT", .on_terminate = CSM_STATE_DISCONNECTED},
    {.state = CSM_STATE_SET_BOUND, .name = "SET_BOUND", .next = CSM_STATE_ACTIVE, .actions = PASS_NOTIFY,
     .loop = L::off, .threadstate = KJOTHREADSTATE_BOUND},
    {.state = CSM_STATE_CONNECTED_IN, .name = "CONNECTED_IN", .on_terminate = CSM_STATE_DISCONNECTED,
     .rule = rule_connected_in},
    {.state = CSM_STATE_BOUND, .name = "BOUND", .loop = L::off, .rule = rule_bound},
    {.state = CSM_STATE_BOUND_SEND_REPLY, .name = "BOUND_SEND_REPLY", .next = CSM_STATE_SET_BOUND,
     .actions = PASS_SEND_REPLIES, .loop = L::off},
    {.state = CSM_STATE_ACTIVE, .name = "ACTIVE", .on_terminate = CSM_STATE_CLOSING_OUT, .unbind_closes = true,
     .rule = rule_active},
    // TERMINATE waits here: the step goes on, and a later one in ACTIVE or
    // WINDOW_FULL closes the session.
    {.state = CSM_STATE_SEND_PDUS, .name = "SEND_PDUS", .unbind_closes = true, .rule = rule_send_pdus},
    {.state = CSM_STATE_WINDOW_FULL, .name = "WINDOW_FULL", .on_terminate = CSM_STATE_CLOSING_OUT,
     .actions = PASS_CHECK_OPS},
    {.state = CSM_STATE_CLOSING_OUT, .name = "CLOSING_OUT", .actions = PASS_WAKE_PARTNERS | PASS_SEND_REPLIES,
     .loop = L::off, .wake_event = CSM_EVENT_UNBIND, .rule = rule_closing_out},
    // The event loop reads the answer to the logout.
    {.state = CSM_STATE_UNBIND_SENT, .name = "UNBIND_SENT", .loop = L::on},
    {.state = CSM_STATE_DISCONNECTED, .name = "DISCONNECTED", .next = CSM_STATE_IDLE,
     .actions = PASS_NOTIFY | PASS_DISCONNECT, .loop = L::off, .threadstate = KJOTHREADSTATE_IDLE,
     .rule = rule_disconnected},
    {.state = CSM_STATE_GET_PROXY_IN, .name = "GET_PROXY_IN", .actions = PASS_GET_PROXY, .loop = L::off},
    {.state = CSM_STATE_PROXY_SLAVE_BIND, .name = "PROXY_SLAVE_BIND", .next = CSM_STATE_PROXY_SLAVE_BINDING,
     .actions = PASS_WAKE_PARTNERS, .loop = L::off, .wake_event = CSM_EVENT_BIND},
    // A proxy side that waits for its partner would otherwise wait through
    // the shutdown as well: TERMINATE closes it.
    {.state = CSM_STATE_PROXY_SLAVE_BINDING, .name = "PROXY_SLAVE_BINDING", .on_terminate = CSM_STATE_DISCONNECTED,
     .rule = rule_proxy_slave_binding},
    {.state = CSM_STATE_PROXY_BEFORE_BIND, .name = "PROXY_BEFORE_BIND", .on_terminate = CSM_STATE_DISCONNECTED,
     .rule = rule_proxy_before_bind},
    {.state = CSM_STATE_PROXY_BIND_OUT, .name = "PROXY_BIND_OUT", .actions = PASS_LOGIN,
     .login_next = CSM_STATE_PROXY_BIND_SENT},
    {.state = CSM_STATE_PROXY_BIND_SENT, .name = "PROXY_BIND_SENT", .on_terminate = CSM_STATE_DISCONNECTED},
    {.state = CSM_STATE_PROXY_SLAVE_BOUND, .name = "PROXY_SLAVE_BOUND", .next = CSM_STATE_SET_BOUND,
     .actions = PASS_WAKE_PARTNERS, .loop = L::off, .wake_event = CSM_EVENT_SLAVE_IS_BOUND},
    // A fatal read on a proxy side: the partners are told to close, after
    // the operations owed to them are handed back.
    {.state = CSM_STATE_STOP_PROXY, .name = "STOP_PROXY", .next = CSM_STATE_DISCONNECTED,
     .actions = PASS_HAND_BACK | PASS_WAKE_PARTNERS | PASS_SEND_REPLIES, .loop = L::off,
     .wake_event = CSM_EVENT_UNBIND},
    {.state = CSM_STATE_TERMINATED, .name = "TERMINATED"},
};
constexpr int nstates = static_cast<int>(sizeof csm_states / sizeof csm_states[0]);
static_assert(nstates < 32, "a state set is a 32-bit word");

// The rows name every state once, and lead only to states they name.
constexpr bool states_are_sound()
{
  for (int i = 0; i < nstates; i++) {
    for (int j = i + 1; j < nstates; j++)
      if (csm_states[i].state == csm_states[j].state)
        return false;
    for (int target : {csm_states[i].next, csm_states[i].on_terminate, csm_states[i].login_next}) {
      bool known = target == KEEP;
      for (int k = 0; k < nstates && !known; k++)
        known = csm_states[k].state == target;
      if (!known)
        return false;
    }
  }
  return nstates == 27;
}
static_assert(states_are_sound(), "a state twice, a transition to an unknown state, or a state missing");

// A state not in the table (a value no code sets) does nothing.
constexpr state_row_t unknown_state = {.state = -1, .name = "unknown"};

constexpr int state_index(int state)
{
  for (int i = 0; i < nstates; i++)
    if (csm_states[i].state == state)
      return i;
  return -1;
}

const state_row_t &state_row(int state)
{
  int i = state_index(state);
  return i < 0 ? unknown_state : csm_states[i];
}

// State sets of the event table: one bit per row of csm_states; the top
// bit stands for any state not in the table.
constexpr uint32_t ANY = ~0u;
constexpr uint32_t bit_of(int state)
{
  return state_index(state) < 0 ? 1u << 31 : 1u << state_index(state);
}
template <typename... S> constexpr uint32_t in(S... states)
{
  return (bit_of(states) | ...);
}

// The condition of an event row.
enum class when : unsigned char {
  always,
  proxy,  // the session is a proxy side
  refused // the argument points to a non-zero status
};

struct transition_t {
  int event;
  uint32_t states;
  when guard;
  int next;        // KEEP or the new state
  int set;         // flags set
  int threadstate; // the thread state the machine asks for, or 0
  bool wake;
};

constexpr bool WAKE = true, QUIET = false;
constexpr transition_t csm_transitions[] = {
    // events that act in every state
    {CSM_EVENT_BIND_RESPONSE_SENT, ANY, when::always, KEEP, CSMF_BIND_RESPONSE_SENT, 0, WAKE},
    {CSM_EVENT_GOT_UNBIND_REQUEST, ANY, when::always, CSM_STATE_DISCONNECTED, 0, 0, WAKE},
    {CSM_EVENT_READ_FATAL, in(CSM_STATE_CONNECTING), when::always, CSM_STATE_FAILED, 0, 0, WAKE},
    {CSM_EVENT_READ_FATAL, in(CSM_STATE_BIND_OUT, CSM_STATE_BIND_SENT, CSM_STATE_SET_BOUND), when::always,
     CSM_STATE_DISCONNECTED, 0, 0, WAKE},
    {CSM_EVENT_READ_FATAL, in(CSM_STATE_DISCONNECTED), when::always, KEEP, 0, 0, WAKE},
    {CSM_EVENT_READ_FATAL, ANY, when::proxy, CSM_STATE_STOP_PROXY, 0, 0, WAKE},
    {CSM_EVENT_READ_FATAL, ANY, when::always, CSM_STATE_DISCONNECTED, 0, 0, WAKE},
    {CSM_EVENT_BIND, ANY, when::always, KEEP, CSMF_PROXY_CAN_BIND, 0, WAKE},
    {CSM_EVENT_UNBIND, ANY, when::always, KEEP, CSMF_UNBIND, 0, WAKE},
    {CSM_EVENT_ALL_PROXIES_GONE, in(CSM_STATE_IDLE, CSM_STATE_LISTENING), when::always, KEEP, 0, 0, QUIET},
    {CSM_EVENT_ALL_PROXIES_GONE, ANY, when::always, KEEP, CSMF_ALL_PROXIES_GONE, 0, QUIET},
    {CSM_EVENT_DATA_TO_SEND, in(CSM_STATE_IDLE), when::always, KEEP, 0, 0, WAKE},
    {CSM_EVENT_DATA_TO_SEND, in(CSM_STATE_ACTIVE), when::always, CSM_STATE_SEND_PDUS, 0, 0, WAKE},
    {CSM_EVENT_WINDOW_IS_FULL, in(CSM_STATE_ACTIVE, CSM_STATE_SEND_PDUS), when::always, CSM_STATE_WINDOW_FULL, 0, 0,
     QUIET},
    {CSM_EVENT_TERMINATE, ANY, when::always, KEEP, CSMF_TERMINATE, 0, WAKE},
    // events that depend on the state
    {CSM_EVENT_ENTRY_IN_QUEUE, in(CSM_STATE_IDLE, CSM_STATE_BOUND, CSM_STATE_ACTIVE), when::always, KEEP, 0, 0,
     WAKE},
    {CSM_EVENT_OK_TO_CONNECT, in(CSM_STATE_IDLE), when::always, CSM_STATE_CONNECTING, 0, 0, WAKE},
    {CSM_EVENT_CONNECTED, in(CSM_STATE_CONNECTING), when::always, CSM_STATE_CONNECTED_OUT, 0,
     KJOTHREADSTATE_CONNECTED, QUIET},
    {CSM_EVENT_GOT_BIND_RESPONSE, in(CSM_STATE_BIND_SENT), when::refused, CSM_STATE_DISCONNECTED, 0, 0, WAKE},
    {CSM_EVENT_GOT_BIND_RESPONSE, in(CSM_STATE_BIND_SENT), when::always, CSM_STATE_SET_BOUND, 0, 0, WAKE},
    {CSM_EVENT_GOT_BIND_RESPONSE, in(CSM_STATE_CONNECTED_IN), when::always, CSM_STATE_DISCONNECTED, 0, 0, WAKE},
    {CSM_EVENT_CAN_RECEIVE, in(CSM_STATE_CONNECTED_IN), when::always, KEEP, CSMF_ADD_SESSION, 0, QUIET},
    {CSM_EVENT_GOT_BIND_REQUEST, in(CSM_STATE_CONNECTED_IN), when::proxy, CSM_STATE_PROXY_SLAVE_BIND, 0, 0, WAKE},
    {CSM_EVENT_GOT_BIND_REQUEST, in(CSM_STATE_CONNECTED_IN), when::always, CSM_STATE_BOUND, 0, 0, WAKE},
    {CSM_EVENT_GOT_MSG_RESPONSE, in(CSM_STATE_ACTIVE, CSM_STATE_SEND_PDUS), when::always, KEEP, 0, 0, WAKE},
    {CSM_EVENT_GOT_MSG_RESPONSE, in(CSM_STATE_WINDOW_FULL), when::always, CSM_STATE_SEND_PDUS, 0, 0, WAKE},
    {CSM_EVENT_GOT_UNBIND_RESPONSE, in(CSM_STATE_CLOSING_OUT), when::always, CSM_STATE_DISCONNECTED, 0, 0, QUIET},
    {CSM_EVENT_UNBIND_SENT, in(CSM_STATE_CLOSING_OUT), when::always, CSM_STATE_UNBIND_SENT, 0, 0, QUIET},
    {CSM_EVENT_GOT_UNBIND_RESPONSE, in(CSM_STATE_UNBIND_SENT), when::always, CSM_STATE_DISCONNECTED, 0, 0, WAKE},
    {CSM_EVENT_CONNECTED, in(CSM_STATE_GET_PROXY_IN), when::always, CSM_STATE_CONNECTED_IN, 0, 0, QUIET},
    {CSM_EVENT_SLAVE_IS_BOUND, in(CSM_STATE_PROXY_SLAVE_BIND, CSM_STATE_PROXY_SLAVE_BINDING), when::always,
     CSM_STATE_BOUND, 0, 0, WAKE},
    // the status of the partner's answer is not examined here
    {CSM_EVENT_GOT_BIND_RESPONSE, in(CSM_STATE_PROXY_BIND_SENT), when::always, CSM_STATE_PROXY_SLAVE_BOUND, 0, 0,
     WAKE},
};

constexpr bool transitions_are_sound()
{
  for (const transition_t &t : csm_transitions)
    if (t.next != KEEP && state_index(t.next) < 0)
      return false;
  return true;
}
static_assert(transitions_are_sound(), "an event leads to an unknown state");

// The row of csm_transitions for event in the machine's state, or NULL.
const transition_t *transition_of(const csm_t *csm, int event, const void *arg)
{
  uint32_t bit = bit_of(csm->state);
  for (const transition_t &t : csm_transitions) {
    if (t.event != event || (t.states & bit) == 0)
      continue;
    if (t.guard == when::proxy && (csm->flags & CSMF_PROXY) == 0)
      continue;
    if (t.guard == when::refused && (arg == nullptr || *static_cast<const int *>(arg) == 0))
      continue;
    return &t;
  }
  return nullptr;
}

} // namespace

/* ---- names ---- */

const char *csm_state_name(int state)
{
  return state_row(state).name;
}

const char *csm_event_name(int event)
{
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
  static const char *const names[] = {"TERMINATE",     "PROXY",         "PROXY_CAN_BIND",
                                      "BIND_RESPONSE_SENT", "ALL_PROXIES_GONE", "RUN_EVENT_LOOP",
                                      "UNBIND",        "ADD_SESSION",   "SESSION_OK"};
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
  auto *csm = static_cast<csm_t *>(kjo_calloc(1, sizeof(csm_t)));
  csm->threadstate = KJOTHREADSTATE_IDLE;
  csm->cond = cond;
  vbuf_init0(&csm->flagbuf);
  if (pipe(csm->selfpipe) != 0) {
    xlog(XL_ERROR, "%s: Too many connectors or instances defined, please increase 'ulimit -n'\n", __func__);
    vbuf_freeptr(&csm->flagbuf);
    kjo_free(csm);
    return nullptr;
  }
  std::call_once(libevent_once, init_libevent);
  csm->event_base = event_base_new();
  fcntl(csm->selfpipe[0], F_SETFL, fcntl(csm->selfpipe[0], F_GETFL) | O_NONBLOCK);
  fcntl(csm->selfpipe[1], F_SETFL, fcntl(csm->selfpipe[1], F_GETFL) | O_NONBLOCK);
  csm->selfpipe_event = event_new(csm->event_base, csm->selfpipe[0], EV_READ | EV_PERSIST, csm_read_selfpipe, csm);
  event_add(csm->selfpipe_event, nullptr);
  return csm;
}

void csm_free(csm_t *csm)
{
  if (csm == nullptr)
    return;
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

void csm_set_state(csm_t *csm, int state, int flags)
{
  kjocond_lock(csm->cond);
  csm->state = state;
  csm->flags = flags;
  kjocond_unlock(csm->cond);
}

void csm_wake(csm_t *csm)
{
  kjocond_lock(csm->cond);
  wake_locked(csm);
  kjocond_unlock(csm->cond);
}

int csm_run_loop_once(csm_t *csm, int msecs)
{
  struct timeval tv = {msecs / 1000, (msecs % 1000) * 1000};
  event_base_loopexit(csm->event_base, &tv);
  event_base_dispatch(csm->event_base);
  return event_base_got_break(csm->event_base) ? 1 : 0;
}

/* ---- events ---- */

int csm_handle_event(csm_t *csm, int event, void *arg)
{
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
  const transition_t *t = transition_of(csm, event, arg);
  if (t != nullptr) {
    if (t->next != KEEP)
      csm->state = t->next;
    csm->flags |= t->set;
    if (t->threadstate != 0)
      csm->threadstate = static_cast<thread_state_t>(t->threadstate);
    if (t->wake)
      wake_locked(csm);
  }
  kjocond_unlock(csm->cond);
  return 1;
}

/* ---- actions ---- */

namespace {

int csm_login(csm_t *csm, connectorthread_t *ct, int next_state)
{
  connector_t *c = ct->cc->connector;
  int next = CSM_STATE_SET_BOUND;
  if (connector_driver(c)->login != nullptr)
    next = connector_driver(c)->login(ct, nullptr) == 0 ? next_state : CSM_STATE_DISCONNECTED;
  kjocond_lock(csm->cond);
  // An event that arrived meanwhile (a fatal read, a refusal) has the
  // last word over the login's own outcome.
  if (csm->state == CSM_STATE_BIND_OUT || csm->state == CSM_STATE_PROXY_BIND_OUT)
    csm->state = next;
  kjocond_unlock(csm->cond);
  return next == CSM_STATE_DISCONNECTED ? -1 : 0;
}

int csm_connect(csm_t *csm, connectorthread_t *ct)
{
  connectorchild_t *cc = ct->cc;
  connector_t *c = cc->connector;
  cc->lastop = xgetsecs2(__func__);
  cc->nopssentsession = 0;
  cc_register_instance(cc);
  kjocond_lock(csm->cond);
  QE *qe = csm->qe;
  kjocond_unlock(csm->cond);
  {
    mutex_guard hold(cc->queuelock);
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
  cc_new_connection(cc, fd);
  if (c->sslinfo != nullptr && c->tls == 0) {
    vbuf_t info;
    vbuf_init0(&info);
    int ok = fd_ssl_new(cc->FD, c->sslinfo, 1, vbuf_notnull(&host), &info, connector_shouldterminate, cc);
    vbuf_freeptr(&info);
    if (!ok) {
      // The entry is still the instance's: it goes with the failed connect
      // as it would when the connection could not be made at all.
      connector_tls_failed(cc, cc->qe, vbuf_notnull(&host), vbuf_notnull(&port));
      vbuf_freeptr(&host);
      vbuf_freeptr(&port);
      return -1;
    }
  }
  QE *current;
  {
    mutex_guard hold(cc->queuelock);
    current = cc->qe;
    cc->qe = nullptr;
  }
  kjocond_lock(csm->cond);
  csm->qe = current;
  kjocond_unlock(csm->cond);
  connector_logpdu_connection(cc, CONNECTOR_EVENT_CONNECT, 0, 0, vbuf_notnull(&host), nullptr, vbuf_notnull(&port),
                              nullptr);
  vbuf_freeptr(&host);
  vbuf_freeptr(&port);
  if (c->waitdelay > 0)
    xpause(c->waitdelay * 100);
  return 0;
}

void csm_wait(csm_t *csm, connectorthread_t *ct)
{
  struct timeval now;
  xgettime2(&now.tv_sec, &now.tv_usec);
  struct timeval diff;
  timersub(&ct->next, &now, &diff);
  int ms = 1000;
  if (diff.tv_sec == 0 && diff.tv_usec >= 0)
    ms = static_cast<int>(diff.tv_usec / 1000) + 1;
  CCLOG(ct->cc, XL_DEBUG2, "%s: %s wait for at most %d ms", __func__, ct->cc->nameno, ms);
  kjocond_wait(csm->cond, ms);
}

void csm_do_read(connectorthread_t *ct)
{
  connectorchild_t *cc = ct->cc;
  connector_t *c = cc->connector;
  csm_t *csm = cc->csm;
  deadline_t first;
  deadline_init(1, &first);
  deadline_t *deadline = &first;
  while (connector_driver(c)->readoperation != nullptr) {
    connector_checkrefresh(cc, 1);
    CCLOG(cc, XL_DEBUG2, "%s: %s csm at %p in state %d (%s) has flags 0x%02x", __func__, cc->nameno,
          static_cast<void *>(csm), csm_get_state(csm), csm_state_name(csm_get_state(csm)), csm_get_flags(csm));
    int rc = connector_driver(c)->readoperation(ct, deadline);
    deadline = nullptr;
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

void csm_read_data(evutil_socket_t fd, short mask, void *arg)
{
  auto *ct = static_cast<connectorthread_t *>(arg);
  CCLOG(ct->cc, XL_DEBUG2, "%s: %s enter with mask 0x%02x for fd %d", __func__, ct->cc->nameno, mask,
        static_cast<int>(fd));
  if ((mask & EV_READ) != 0)
    csm_do_read(ct);
}

// Writes what the window allows: -1 when the window is full.
int send_all_messages(connectorthread_t *ct)
{
  connectorchild_t *cc = ct->cc;
  ct_update2(ct, CT_UPDATE_COUNTS);
  int close_afterwards = 0;
  int left = ct_write_pending(ct, &close_afterwards);
  if (left < 0)
    return cc_list_count(cc->pending_messages, cc->pending_messages_lock) > 0 ? -1 : 0;
  if (close_afterwards)
    cc_setflags(cc, CCF_CLOSE_AFTER_REPLIES);
  return left > 0 && ct->opsmaxoutstanding > 0 ? -1 : 0;
}

/* ---- the rules of the states that depend on more than the state ----
 *
 * Each runs under the machine's lock after the state's row applied; it
 * may change the state, the flags, the rows chosen and the event loop. */

void rule_idle(decision_t *d)
{
  csm_t *csm = d->csm;
  connectorthread_t *ct = d->ct;
  csm->flags &= CSMF_TERMINATE;
  if ((ct->connector_flags[1] & CONNF2_FORCED_CLOSED) != 0 || ct_connector_held(ct, nullptr) ||
      (ct->cc_flags & CCF_DRAIN) != 0) {
    d->wait = true;
  } else if (ct->cc->connector->type == CONNECTOR_TYPE_INCOMING) {
    csm->state = CSM_STATE_LISTENING;
  } else if (ct_persistent_instance(ct)) {
    csm->state = CSM_STATE_CONNECTING;
  } else {
    QE *qe = ct_getqeorwait(ct, QE_MATCH_LOCKED, nullptr);
    if (qe != nullptr) {
      csm->qe = qe;
      csm->state = CSM_STATE_CONNECTING;
    } else {
      d->wait = true;
    }
  }
}

void rule_failed(decision_t *d)
{
  csm_t *csm = d->csm;
  if (csm->qe != nullptr) {
    d->pass->fail = csm->qe;
    csm->qe = nullptr;
    d->pass->actions |= PASS_RETRY_ENTRY;
  }
}

void rule_error(decision_t *d)
{
  csm_t *csm = d->csm;
  connectorthread_t *ct = d->ct;
  if (d->now < ct->cc->maxfailedtime) {
    ct->next.tv_sec = ct->cc->maxfailedtime;
    ct->next.tv_usec = 0;
    d->wait = true;
  } else {
    csm->state = CSM_STATE_IDLE;
    csm->threadstate = KJOTHREADSTATE_IDLE;
    d->pass->actions |= PASS_NOTIFY;
  }
}

void rule_connected_out(decision_t *d)
{
  csm_t *csm = d->csm;
  csm->flags |= CSMF_RUN_EVENT_LOOP;
  if (d->ct->proxy_state != PROXY_FREE) {
    csm->flags |= CSMF_PROXY;
    csm->state = CSM_STATE_PROXY_BEFORE_BIND;
  } else {
    csm->state = CSM_STATE_BIND_OUT;
  }
}

// Clears ALL_PROXIES_GONE and goes to state when it was set.
bool proxies_gone(decision_t *d, int state)
{
  csm_t *csm = d->csm;
  if ((csm->flags & CSMF_ALL_PROXIES_GONE) == 0)
    return false;
  csm->flags &= ~CSMF_ALL_PROXIES_GONE;
  csm->state = state;
  d->loop = false;
  return true;
}

void rule_connected_in(decision_t *d)
{
  if (proxies_gone(d, CSM_STATE_DISCONNECTED))
    return;
  if ((d->ct->cc_flags & CCF_CLOSE_AFTER_REPLIES) != 0) {
    // The driver ends the session before any bind (a refused login, a
    // lost frame): its last answer goes out, then the connection closes.
    d->csm->state = CSM_STATE_CLOSING_OUT;
    d->loop = false;
  } else if (connector_timedout(d->ct)) {
    // Silent, or not logged in in time: with no session there is nothing
    // to log out of.
    d->csm->state = CSM_STATE_DISCONNECTED;
    d->loop = false;
  }
}

void rule_bound(decision_t *d)
{
  csm_t *csm = d->csm;
  if ((csm->flags & CSMF_ADD_SESSION) != 0) {
    csm->flags = (csm->flags & ~CSMF_ADD_SESSION) | CSMF_SESSION_OK;
    d->pass->actions |= PASS_ADD_SESSION;
  }
  if ((csm->flags & CSMF_BIND_RESPONSE_SENT) != 0) {
    csm->flags &= ~CSMF_BIND_RESPONSE_SENT;
    csm->state = (csm->flags & CSMF_PROXY) != 0 ? CSM_STATE_BOUND_SEND_REPLY : CSM_STATE_SET_BOUND;
  }
}

// The operations written and those waiting for their turn, with the
// machine's lock held (let go while the lists are counted).
int outstanding_ops(decision_t *d)
{
  connectorchild_t *cc = d->ct->cc;
  kjocond_unlock(d->csm->cond);
  int n = cc_list_count(cc->opssent, cc->opssent_lock) +
          cc_list_count(cc->pending_messages, cc->pending_messages_lock);
  kjocond_lock(d->csm->cond);
  return n;
}

// Whether the outstanding operations fill the window.
bool window_is_full(decision_t *d)
{
  connectorthread_t *ct = d->ct;
  int most = ct->opsmaxpending > 0 ? ct->opsmaxpending : ct->opsmaxoutstanding;
  return most > 0 && outstanding_ops(d) >= most;
}

void rule_active(decision_t *d)
{
  csm_t *csm = d->csm;
  connectorthread_t *ct = d->ct;
  connectorchild_t *cc = ct->cc;
  bool proxy = (csm->flags & CSMF_PROXY) != 0;
  if (proxies_gone(d, CSM_STATE_CLOSING_OUT))
    return;
  if (cc->connector->type == CONNECTOR_TYPE_OUTGOING) {
    // ACTIVE is a bound session. The keep-alive is written by the
    // driver: not under the lock.
    kjocond_unlock(csm->cond);
    ct_send_keepalive(ct);
    kjocond_lock(csm->cond);
  }
  if (!proxy && (ct->cc_flags & CCF_DRAIN) != 0) {
    // The server stops: nothing new is taken. The event loop reads the
    // answers to what is outstanding (or the check lets them expire);
    // with none left the session is logged out.
    if (outstanding_ops(d) > 0) {
      d->pass->actions |= PASS_CHECK_OPS | PASS_SEND_PENDING;
      return;
    }
    csm->state = CSM_STATE_CLOSING_OUT;
    d->loop = false;
    return;
  }
  if ((!proxy && connector_timedout(ct)) || (proxy && (cc_getproxyflags(cc) & PROXYF_DISCONNECTING) != 0) ||
      (ct->cc_flags & CCF_CLOSE_AFTER_REPLIES) != 0) {
    csm->state = CSM_STATE_CLOSING_OUT;
    d->loop = false;
    return;
  }
  if (!proxy && ct_bind_forbids_sending(ct))
    return; // only the event loop
  if (csm->qe != nullptr) {
    d->pass->send = csm->qe;
    csm->qe = nullptr;
  } else if (!window_is_full(d)) {
    d->pass->actions |= PASS_TAKE_ENTRY;
  }
  // With the window full no entry is taken, and with none to send the
  // step's event loop reads the answers that make room. A run of entries
  // can fill the window to the last place without any send finding it
  // full; one more entry would then wait for room, and on UCP for a free
  // transaction number, while this thread, the only reader of the
  // answers that free them, waited with it.
  d->pass->actions |= PASS_SEND_ENTRY | PASS_CHECK_OPS | PASS_SEND_PENDING;
  if (proxy)
    d->pass->actions |= PASS_SEND_REPLIES;
}

void rule_send_pdus(decision_t *d)
{
  connectorchild_t *cc = d->ct->cc;
  int msgs = cc_list_count(cc->pending_messages, cc->pending_messages_lock);
  int replies = cc_list_count(cc->pending_replies, cc->pending_replies_lock);
  d->pass->actions |= PASS_CHECK_OPS;
  if (msgs > 0 || replies > 0) {
    if (msgs > 0)
      d->pass->actions |= PASS_SEND_PENDING;
    if (replies > 0)
      d->pass->actions |= PASS_SEND_REPLIES;
    d->loop = false;
  } else {
    d->csm->state = CSM_STATE_ACTIVE;
  }
}

void rule_closing_out(decision_t *d)
{
  if ((d->ct->cc_flags & CCF_CLOSE_AFTER_REPLIES) != 0) {
    d->csm->state = CSM_STATE_DISCONNECTED;
  } else {
    d->csm->disconnect_after = d->now + 5;
    d->pass->actions |= PASS_LOGOUT;
  }
}

void rule_disconnected(decision_t *d)
{
  csm_t *csm = d->csm;
  connectorchild_t *cc = d->ct->cc;
  csm->disconnect_after = 0;
  if (csm->read_event != nullptr) {
    event_free(csm->read_event);
    csm->read_event = nullptr;
  }
  csm->flags &= ~(CSMF_RUN_EVENT_LOOP | CSMF_SESSION_OK);
  BUFF *fb = fd_fb_get_for_close(cc->FD);
  if (fb != nullptr) {
    fd_fb_release(cc->FD, fb);
    fd_fb_release(cc->FD, fb);
  }
  if (csm->qe != nullptr) {
    d->pass->fail = csm->qe;
    csm->qe = nullptr;
    d->pass->actions |= PASS_FAIL_ENTRY;
  }
}

void rule_proxy_slave_binding(decision_t *d)
{
  if (!proxies_gone(d, CSM_STATE_DISCONNECTED))
    d->pass->actions |= PASS_SEND_REPLIES;
}

void rule_proxy_before_bind(decision_t *d)
{
  // The client left before its bind reached us: nobody will ever ask this
  // side to bind, so it lets its centre go.
  if (proxies_gone(d, CSM_STATE_DISCONNECTED))
    return;
  if ((d->csm->flags & CSMF_PROXY_CAN_BIND) != 0) {
    d->csm->state = CSM_STATE_PROXY_BIND_OUT;
    d->loop = false;
  }
}

// What the step does before the rule of its entry state, then that rule.
void decide(decision_t *d)
{
  csm_t *csm = d->csm;
  connectorthread_t *ct = d->ct;
  connectorchild_t *cc = ct->cc;
  // A termination asked for before the machine could hear it.
  if ((ct->cc_flags & CCF_TERMINATE) != 0)
    csm->flags |= CSMF_TERMINATE;
  if (csm->disconnect_after > 0 && csm->disconnect_after < d->now)
    csm->state = CSM_STATE_DISCONNECTED;
  const state_row_t &row = state_row(d->entry);
  if ((csm->flags & CSMF_TERMINATE) != 0 && row.on_terminate != KEEP) {
    csm->state = row.on_terminate;
    return;
  }
  if ((csm->flags & CSMF_RUN_EVENT_LOOP) != 0) {
    d->loop = true;
    if (csm->read_event == nullptr) {
      BUFF *fb = fd_fb_get(cc->FD);
      int fd = fb != nullptr ? fb->fd : -1;
      fd_fb_release(cc->FD, fb);
      if (fd < 0) {
        csm->state = CSM_STATE_STOP_PROXY;
        csm->flags &= ~CSMF_RUN_EVENT_LOOP;
        d->loop = false;
      } else {
        csm->read_event = event_new(csm->event_base, fd, EV_READ | EV_PERSIST, csm_read_data, ct);
        event_add(csm->read_event, nullptr);
        CCLOG(cc, XL_DEBUG2, "%s: %s created read event for fd %d at %p", __func__, cc->nameno, fd,
              static_cast<void *>(csm->read_event));
      }
    }
  }
  if ((csm->flags & CSMF_UNBIND) != 0 && state_row(csm->state).unbind_closes) {
    csm->flags &= ~CSMF_UNBIND;
    csm->state = CSM_STATE_CLOSING_OUT;
    d->loop = false;
    kjocond_unlock(csm->cond);
    cc_setflags(cc, CCF_CLOSING);
    kjocond_lock(csm->cond);
    return;
  }
  if (row.loop == loop_rule::off)
    d->loop = false;
  else if (row.loop == loop_rule::on)
    d->loop = true;
  if (row.next != KEEP)
    csm->state = row.next;
  if (row.threadstate != 0)
    csm->threadstate = static_cast<thread_state_t>(row.threadstate);
  d->pass->actions |= row.actions;
  d->pass->wake_event = row.wake_event;
  d->pass->login_next = row.login_next;
  if (row.rule != nullptr)
    row.rule(d);
  if (d->wait) {
    csm_wait(csm, ct);
    d->start_threadstate = cc_getstate(cc);
  }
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
  int entry = csm->state;
  kjocond_unlock(csm->cond);
  if (entry == CSM_STATE_SEND_PDUS)
    ct_update(ct);
  else
    ct_update2(ct, CT_UPDATE_STATE);

  instance_pass_t pass{};
  pass.ct = ct;
  pass.csm = csm;
  decision_t d{csm, ct, &pass, entry, ct->now.tv_sec, false, false, 0};

  kjocond_lock(csm->cond);
  d.start_threadstate = ct->state;
  csm->threadstate = static_cast<thread_state_t>(d.start_threadstate);
  if (csm->qe != nullptr)
    CCLOG(cc, XL_DEBUG, "%s: %s enter with csm at %p in state %d (%s) flags 0x%02x (%s) cc_flags 0x%04x qe `%s' at %p",
          __func__, cc->nameno, static_cast<void *>(csm), entry, csm_state_name(entry), csm->flags,
          csm_flag_name(csm), ct->cc_flags, qe_id_s(csm->qe), static_cast<void *>(csm->qe));
  else
    CCLOG(cc, XL_DEBUG, "%s: %s enter with csm at %p in state %d (%s) flags 0x%02x (%s) cc_flags 0x%04x", __func__,
          cc->nameno, static_cast<void *>(csm), entry, csm_state_name(entry), csm->flags, csm_flag_name(csm),
          ct->cc_flags);
  decide(&d);
  if (d.loop)
    pass.actions |= PASS_EVENT_LOOP;
  int final_state = csm->state;
  int want_threadstate = csm->threadstate;
  kjocond_unlock(csm->cond);
  int notify = 0;
  if (want_threadstate != d.start_threadstate)
    cc_setstate2(cc, want_threadstate, &notify);
  if (notify)
    pass.actions |= PASS_NOTIFY;

  // The rows the decision chose, in the pass's order.
  instance_pass_run(&pass, PASS_MACHINE);
  return final_state == CSM_STATE_TERMINATED ? 0 : 1;
}

/* ---- the machine's steps of the instance pass (run unlocked) ---- */

pass_verdict_t csm_step_add_session(instance_pass_t *pass)
{
  cc_add_session(pass->ct->cc);
  return PASS_GO_ON;
}

pass_verdict_t csm_step_take_entry(instance_pass_t *pass)
{
  pass->send = ct_getqeorwait(pass->ct, 0, nullptr);
  return PASS_GO_ON;
}

pass_verdict_t csm_step_login(instance_pass_t *pass)
{
  csm_login(pass->csm, pass->ct, pass->login_next);
  return PASS_GO_ON;
}

// Reads come from the event loop, unless this step has an entry to send.
pass_verdict_t csm_step_event_loop(instance_pass_t *pass)
{
  csm_t *csm = pass->csm;
  connectorchild_t *cc = pass->ct->cc;
  if (pass->send != nullptr || csm->read_event == nullptr)
    return PASS_GO_ON;
  CCLOG(cc, XL_DEBUG2, "%s: %s run event loop with base at %p", __func__, cc->nameno,
        static_cast<void *>(csm->event_base));
  csm_run_loop_once(csm, 1000);
  return PASS_GO_ON;
}

pass_verdict_t csm_step_connect(instance_pass_t *pass)
{
  if (csm_connect(pass->csm, pass->ct) == 0)
    csm_handle_event(pass->csm, CSM_EVENT_CONNECTED, nullptr);
  else
    csm_handle_event(pass->csm, CSM_EVENT_READ_FATAL, nullptr);
  return PASS_GO_ON;
}

pass_verdict_t csm_step_accept(instance_pass_t *pass)
{
  csm_t *csm = pass->csm;
  connectorchild_t *cc = pass->ct->cc;
  connector_t *c = cc->connector;
  CCLOG(cc, XL_DEBUG2, "%s: %s hanging on the connector lock", __func__, cc->nameno);
  int unlocked = 0;
  cc_lock_connector(cc);
  if (cc_poll(cc, 1000, &unlocked) == 0) {
    kjocond_lock(csm->cond);
    csm->threadstate = KJOTHREADSTATE_CONNECTED;
    csm->flags |= CSMF_RUN_EVENT_LOOP;
    if (c->proxies != nullptr) {
      csm->flags |= CSMF_PROXY;
      csm->state = CSM_STATE_GET_PROXY_IN;
    } else {
      csm->state = CSM_STATE_CONNECTED_IN;
    }
    kjocond_unlock(csm->cond);
    pass->actions |= PASS_NOTIFY;
  }
  if (!unlocked)
    mutex_unlock(c->lock);
  return PASS_GO_ON;
}

pass_verdict_t csm_step_send_entry(instance_pass_t *pass)
{
  if (pass->send != nullptr)
    ct_send_run(pass->ct, pass->send);
  pass->send = nullptr;
  return PASS_GO_ON;
}

pass_verdict_t csm_step_check_ops(instance_pass_t *pass)
{
  if (connector_ccops_expired(pass->ct) <= 0)
    return PASS_GO_ON;
  // While the server stops, expiry ends the wait for those answers: the
  // window has room as if they had come, and the session is logged out
  // rather than dropped.
  bool draining = (cc_getflags(pass->ct->cc) & CCF_DRAIN) != 0;
  csm_handle_event(pass->csm, draining ? CSM_EVENT_GOT_MSG_RESPONSE : CSM_EVENT_READ_FATAL, nullptr);
  return PASS_GO_ON;
}

pass_verdict_t csm_step_send_pending(instance_pass_t *pass)
{
  if (send_all_messages(pass->ct) == -1)
    csm_handle_event(pass->csm, CSM_EVENT_WINDOW_IS_FULL, nullptr);
  return PASS_GO_ON;
}

pass_verdict_t csm_step_logout(instance_pass_t *pass)
{
  connectorthread_t *ct = pass->ct;
  connector_t *c = ct->cc->connector;
  if ((pass->actions & PASS_DISCONNECT) != 0)
    cc_remove_session(ct->cc);
  if (connector_driver(c)->logout != nullptr) {
    connector_driver(c)->logout(ct);
    csm_handle_event(pass->csm, CSM_EVENT_UNBIND_SENT, nullptr);
  } else {
    csm_handle_event(pass->csm, CSM_EVENT_GOT_UNBIND_RESPONSE, nullptr);
  }
  return PASS_GO_ON;
}

// The entry that waited for a connect that failed: the connection layer
// has had its say, the entry goes to the retry decision.
pass_verdict_t csm_step_retry_entry(instance_pass_t *pass)
{
  if (pass->fail != nullptr)
    connector_retry_or_terminate(pass->ct->cc, pass->fail, YRP_SMSCOP_SEND, CONNECTOR_EVENT_CONNECT, 0, -2, nullptr);
  pass->fail = nullptr;
  return PASS_GO_ON;
}

// The entry that waited for a session that ended: given back with the
// session's failure.
pass_verdict_t csm_step_fail_entry(instance_pass_t *pass)
{
  if (pass->fail != nullptr)
    connector_update_and_fail(pass->ct->cc, pass->fail, 0, CONNECTOR_EVENT_SEND, 0, -2);
  pass->fail = nullptr;
  return PASS_GO_ON;
}

pass_verdict_t csm_step_disconnect(instance_pass_t *pass)
{
  connectorchild_t *cc = pass->ct->cc;
  proxy_logout_reply(cc);
  cc_remove_session(cc);
  connector_disconnect(cc);
  cc_clearflags(cc, CCF_CLOSING);
  return PASS_GO_ON;
}

pass_verdict_t csm_step_get_proxy(instance_pass_t *pass)
{
  connectorchild_t *cc = pass->ct->cc;
  if (connector_getproxyinstance(cc)) {
    csm_handle_event(pass->csm, CSM_EVENT_CONNECTED, nullptr);
    proxy_wakeup_all(cc, CSM_EVENT_OK_TO_CONNECT);
  } else {
    csm_handle_event(pass->csm, CSM_EVENT_READ_FATAL, nullptr);
  }
  return PASS_GO_ON;
}

// The operations this side still owes its partner are handed back (their
// clients answered with an error) before the partner is told to close, so
// those answers leave ahead of its logout.
pass_verdict_t csm_step_hand_back(instance_pass_t *pass)
{
  connector_ccops_flush(pass->ct->cc);
  return PASS_GO_ON;
}

pass_verdict_t csm_step_wake_partners(instance_pass_t *pass)
{
  proxy_wakeup_all(pass->ct->cc, pass->wake_event);
  return PASS_GO_ON;
}

pass_verdict_t csm_step_notify(instance_pass_t *pass)
{
  connectorchild_t *cc = pass->ct->cc;
  notify_state_change(cc, cc_getstate(cc));
  return PASS_GO_ON;
}

/* ---- selection at instance start ---- */

void cc_attach_csm(connectorchild_t *cc)
{
  if (cc == nullptr || cc->csm != nullptr || (connector_getflags(cc->connector, 2) & CONNF3_CSM) == 0 ||
      cc->connector->conntype == CONNTYPE_SERIAL)
    return;
  cc->csm = csm_create(cc->cond);
  if (cc->csm == nullptr)
    CCLOG(cc, XL_ERROR, "%s runs without its state machine", cc->nameno);
}

void csm_serve(connectorthread_t *ct)
{
  while (csm_run(ct->cc->csm, ct)) {
  }
}
