// The session state machine: the event table (state x event -> next
// state, flags, wake-up), the self-pipe wake-up of its event loop, single
// steps of csm_run on an instance with fake driver slots (state x flags ->
// next state), reads driven by the event loop over a socket pair, proxy
// wake-ups between two machines, and the selection by CSM at start.
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include "cond.h"
#include "connector_engine.h"
#include "connector_fixture.h"
#include "connector_proxy.h"
#include "csm.h"
#include "buff.h"
#include "threadtype.h"
#include "url.h"
#include "xssl.h"

using namespace std::chrono_literals;

namespace {

// Fixture for a bare machine with no connector or instance around it. A test sets a state, sends
// an event or a wake-up, and reads back state, flags and the wake-up count. The machine is created
// on cond_, which receives its wake-ups when no event loop is to run.
class Csm : public quztest::ConnectorTest {
protected:
  void SetUp() override
  {
    quztest::ConnectorTest::SetUp();
    cond_ = kjocond_create();
    csm_ = csm_create(cond_);
    ASSERT_NE(csm_, nullptr);
  }
  void TearDown() override
  {
    // The machine goes first because it was created on cond_ and may not outlive it.
    csm_free(csm_);
    kjocond_free(cond_);
    quztest::ConnectorTest::TearDown();
  }
  kjocond_t *cond_ = nullptr;
  csm_t *csm_ = nullptr;
};

// Values of the wake column: by how much one event must raise the machine's wake-up count.
constexpr int NOWAKE = 0, WAKE = 1;

TEST_F(Csm, EventTable)
{
  // The bind response passes its status by pointer. From BIND_SENT a nonzero status leads to
  // DISCONNECTED, while zero and a null pointer both lead to SET_BOUND. From PROXY_BIND_SENT even
  // the refused status leads to PROXY_SLAVE_BOUND.
  int refused = 0x0e, accepted = 0;
  // One row is a start state with flags, the event and its argument, then what must hold
  // afterwards. For example, READ_FATAL in ACTIVE ends in DISCONNECTED without flags, but in
  // STOP_PROXY with CSMF_PROXY, since a partner then has to hear of it first.
  struct {
    int state;
    int flags;
    int event;
    int *arg;
    int next;
    // The whole flag set, compared for equality: a row that starts with CSMF_PROXY has to name it
    // again here, or a flag kept by the event would fail the row.
    int flags_after;
    int wake;
  } cases[] = {
      // events that act in every state
      {CSM_STATE_ACTIVE, 0, CSM_EVENT_GOT_UNBIND_REQUEST, nullptr, CSM_STATE_DISCONNECTED, 0, WAKE},
      {CSM_STATE_ACTIVE, CSMF_PROXY, CSM_EVENT_GOT_UNBIND_REQUEST, nullptr, CSM_STATE_DISCONNECTED, CSMF_PROXY, WAKE},
      {CSM_STATE_IDLE, 0, CSM_EVENT_BIND_RESPONSE_SENT, nullptr, CSM_STATE_IDLE, CSMF_BIND_RESPONSE_SENT, WAKE},
      {CSM_STATE_CONNECTING, 0, CSM_EVENT_READ_FATAL, nullptr, CSM_STATE_FAILED, 0, WAKE},
      {CSM_STATE_BIND_SENT, CSMF_PROXY, CSM_EVENT_READ_FATAL, nullptr, CSM_STATE_DISCONNECTED, CSMF_PROXY, WAKE},
      {CSM_STATE_SET_BOUND, 0, CSM_EVENT_READ_FATAL, nullptr, CSM_STATE_DISCONNECTED, 0, WAKE},
      {CSM_STATE_DISCONNECTED, CSMF_PROXY, CSM_EVENT_READ_FATAL, nullptr, CSM_STATE_DISCONNECTED, CSMF_PROXY, WAKE},
      {CSM_STATE_ACTIVE, CSMF_PROXY, CSM_EVENT_READ_FATAL, nullptr, CSM_STATE_STOP_PROXY, CSMF_PROXY, WAKE},
      {CSM_STATE_ACTIVE, 0, CSM_EVENT_READ_FATAL, nullptr, CSM_STATE_DISCONNECTED, 0, WAKE},
      {CSM_STATE_PROXY_BEFORE_BIND, CSMF_PROXY, CSM_EVENT_BIND, nullptr, CSM_STATE_PROXY_BEFORE_BIND,
       CSMF_PROXY | CSMF_PROXY_CAN_BIND, WAKE},
      {CSM_STATE_ACTIVE, 0, CSM_EVENT_UNBIND, nullptr, CSM_STATE_ACTIVE, CSMF_UNBIND, WAKE},
      {CSM_STATE_ACTIVE, 0, CSM_EVENT_ALL_PROXIES_GONE, nullptr, CSM_STATE_ACTIVE, CSMF_ALL_PROXIES_GONE, NOWAKE},
      {CSM_STATE_IDLE, 0, CSM_EVENT_ALL_PROXIES_GONE, nullptr, CSM_STATE_IDLE, 0, NOWAKE},
      {CSM_STATE_LISTENING, 0, CSM_EVENT_ALL_PROXIES_GONE, nullptr, CSM_STATE_LISTENING, 0, NOWAKE},
      {CSM_STATE_IDLE, 0, CSM_EVENT_DATA_TO_SEND, nullptr, CSM_STATE_IDLE, 0, WAKE},
      {CSM_STATE_ACTIVE, 0, CSM_EVENT_DATA_TO_SEND, nullptr, CSM_STATE_SEND_PDUS, 0, WAKE},
      {CSM_STATE_BOUND, 0, CSM_EVENT_DATA_TO_SEND, nullptr, CSM_STATE_BOUND, 0, NOWAKE},
      {CSM_STATE_ACTIVE, 0, CSM_EVENT_WINDOW_IS_FULL, nullptr, CSM_STATE_WINDOW_FULL, 0, NOWAKE},
      {CSM_STATE_SEND_PDUS, 0, CSM_EVENT_WINDOW_IS_FULL, nullptr, CSM_STATE_WINDOW_FULL, 0, NOWAKE},
      {CSM_STATE_BOUND, 0, CSM_EVENT_WINDOW_IS_FULL, nullptr, CSM_STATE_BOUND, 0, NOWAKE},
      {CSM_STATE_SEND_PDUS, 0, CSM_EVENT_TERMINATE, nullptr, CSM_STATE_SEND_PDUS, CSMF_TERMINATE, WAKE},
      // events that depend on the state
      {CSM_STATE_IDLE, 0, CSM_EVENT_ENTRY_IN_QUEUE, nullptr, CSM_STATE_IDLE, 0, WAKE},
      {CSM_STATE_IDLE, 0, CSM_EVENT_OK_TO_CONNECT, nullptr, CSM_STATE_CONNECTING, 0, WAKE},
      {CSM_STATE_CONNECTING, 0, CSM_EVENT_CONNECTED, nullptr, CSM_STATE_CONNECTED_OUT, 0, NOWAKE},
      {CSM_STATE_BIND_SENT, 0, CSM_EVENT_GOT_BIND_RESPONSE, &refused, CSM_STATE_DISCONNECTED, 0, WAKE},
      {CSM_STATE_BIND_SENT, 0, CSM_EVENT_GOT_BIND_RESPONSE, &accepted, CSM_STATE_SET_BOUND, 0, WAKE},
      {CSM_STATE_BIND_SENT, 0, CSM_EVENT_GOT_BIND_RESPONSE, nullptr, CSM_STATE_SET_BOUND, 0, WAKE},
      {CSM_STATE_CONNECTED_IN, 0, CSM_EVENT_GOT_BIND_RESPONSE, nullptr, CSM_STATE_DISCONNECTED, 0, WAKE},
      {CSM_STATE_CONNECTED_IN, 0, CSM_EVENT_CAN_RECEIVE, nullptr, CSM_STATE_CONNECTED_IN, CSMF_ADD_SESSION, NOWAKE},
      {CSM_STATE_CONNECTED_IN, 0, CSM_EVENT_GOT_BIND_REQUEST, nullptr, CSM_STATE_BOUND, 0, WAKE},
      {CSM_STATE_CONNECTED_IN, CSMF_PROXY, CSM_EVENT_GOT_BIND_REQUEST, nullptr, CSM_STATE_PROXY_SLAVE_BIND,
       CSMF_PROXY, WAKE},
      {CSM_STATE_BOUND, 0, CSM_EVENT_ENTRY_IN_QUEUE, nullptr, CSM_STATE_BOUND, 0, WAKE},
      {CSM_STATE_ACTIVE, 0, CSM_EVENT_GOT_MSG_RESPONSE, nullptr, CSM_STATE_ACTIVE, 0, WAKE},
      {CSM_STATE_SEND_PDUS, 0, CSM_EVENT_GOT_MSG_RESPONSE, nullptr, CSM_STATE_SEND_PDUS, 0, WAKE},
      {CSM_STATE_WINDOW_FULL, 0, CSM_EVENT_GOT_MSG_RESPONSE, nullptr, CSM_STATE_SEND_PDUS, 0, WAKE},
      {CSM_STATE_CLOSING_OUT, 0, CSM_EVENT_GOT_UNBIND_RESPONSE, nullptr, CSM_STATE_DISCONNECTED, 0, NOWAKE},
      {CSM_STATE_CLOSING_OUT, 0, CSM_EVENT_UNBIND_SENT, nullptr, CSM_STATE_UNBIND_SENT, 0, NOWAKE},
      {CSM_STATE_UNBIND_SENT, 0, CSM_EVENT_GOT_UNBIND_RESPONSE, nullptr, CSM_STATE_DISCONNECTED, 0, WAKE},
      {CSM_STATE_GET_PROXY_IN, CSMF_PROXY, CSM_EVENT_CONNECTED, nullptr, CSM_STATE_CONNECTED_IN, CSMF_PROXY, NOWAKE},
      {CSM_STATE_PROXY_SLAVE_BIND, 0, CSM_EVENT_SLAVE_IS_BOUND, nullptr, CSM_STATE_BOUND, 0, WAKE},
      {CSM_STATE_PROXY_SLAVE_BINDING, 0, CSM_EVENT_SLAVE_IS_BOUND, nullptr, CSM_STATE_BOUND, 0, WAKE},
      {CSM_STATE_PROXY_BIND_SENT, 0, CSM_EVENT_GOT_BIND_RESPONSE, &refused, CSM_STATE_PROXY_SLAVE_BOUND, 0, WAKE},
      // pairs not listed do nothing
      {CSM_STATE_ACTIVE, 0, CSM_EVENT_TIMEOUT_ETC, nullptr, CSM_STATE_ACTIVE, 0, NOWAKE},
      {CSM_STATE_ACTIVE, 0, CSM_EVENT_GOT_FAILED_RESPONSE, nullptr, CSM_STATE_ACTIVE, 0, NOWAKE},
      {CSM_STATE_ACTIVE, 0, CSM_EVENT_NONE, nullptr, CSM_STATE_ACTIVE, 0, NOWAKE},
      {CSM_STATE_ACTIVE, 0, CSM_EVENT_OK_TO_CONNECT, nullptr, CSM_STATE_ACTIVE, 0, NOWAKE},
      {CSM_STATE_IDLE, 0, CSM_EVENT_CONNECTED, nullptr, CSM_STATE_IDLE, 0, NOWAKE},
      {CSM_STATE_BOUND, 0, CSM_EVENT_SLAVE_IS_BOUND, nullptr, CSM_STATE_BOUND, 0, NOWAKE},
  };
  for (const auto &tc : cases) {
    SCOPED_TRACE(std::string(csm_state_name(tc.state)) + " x " + csm_event_name(tc.event));
    // One machine serves every row, so state and flags are both set afresh and nothing carries
    // over from the row before.
    csm_set_state(csm_, tc.state, tc.flags);
    // Taken after the state is set, so that the difference below holds nothing but the wake-ups of
    // this one event.
    int before = csm_get_wakeups(csm_);
    // The result is 1 even for pairs that do nothing. It tells that there was a machine to take
    // the event, not that the event had an effect.
    EXPECT_EQ(csm_handle_event(csm_, tc.event, tc.arg), 1);
    // Comparing names instead of numbers makes a failure print the two states in words.
    EXPECT_STREQ(csm_state_name(csm_get_state(csm_)), csm_state_name(tc.next));
    EXPECT_EQ(csm_get_flags(csm_), tc.flags_after);
    EXPECT_EQ(csm_get_wakeups(csm_) - before, tc.wake);
  }
  // A null machine is accepted as an argument and answered with 0.
  EXPECT_EQ(csm_handle_event(nullptr, CSM_EVENT_TERMINATE, nullptr), 0);
}

TEST_F(Csm, Names)
{
  EXPECT_STREQ(csm_state_name(CSM_STATE_PROXY_SLAVE_BOUND), "PROXY_SLAVE_BOUND");
  // A number without a state still has to give text: the traces in these tests build a std::string
  // from the result, which a null pointer would break.
  EXPECT_STREQ(csm_state_name(5), "unknown");
  EXPECT_STREQ(csm_event_name(CSM_EVENT_CAN_RECEIVE), "CAN_RECEIVE");
  // The same holds for events, a negative number included, so the lookup may not index a table
  // with an unchecked value.
  EXPECT_STREQ(csm_event_name(22), "unknown");
  EXPECT_STREQ(csm_event_name(-1), "unknown");
  csm_set_state(csm_, CSM_STATE_IDLE, 0);
  EXPECT_STREQ(csm_flag_name(csm_), "-");
  // An or of flags carries no order, so the order of the names in the text comes from
  // csm_flag_name itself.
  csm_set_state(csm_, CSM_STATE_IDLE, CSMF_TERMINATE | CSMF_RUN_EVENT_LOOP | CSMF_SESSION_OK);
  EXPECT_STREQ(csm_flag_name(csm_), "TERMINATE | RUN_EVENT_LOOP | SESSION_OK");
}

// csm_run_loop_once tells its two endings apart by its result: 1 when a wake-up broke the loop, 0
// when the exit time passed.
TEST_F(Csm, SelfPipeBreaksTheEventLoopFromAnotherThread)
{
  // CSMF_RUN_EVENT_LOOP is what sends a wake-up to the event loop. The next test leaves it out and
  // gets its wake-up through cond_.
  csm_set_state(csm_, CSM_STATE_ACTIVE, CSMF_RUN_EVENT_LOOP);
  // Nothing to wake it: the loop ends by its exit time.
  EXPECT_EQ(csm_run_loop_once(csm_, 50), 0);

  // The pause gives the main thread time to enter the loop, so that the event normally meets a
  // loop already waiting. The result does not hang on it: a wake-up that comes early stays pending
  // and ends the loop as soon as it runs.
  std::thread feeder([this] {
    std::this_thread::sleep_for(50ms);
    csm_handle_event(csm_, CSM_EVENT_ENTRY_IN_QUEUE, nullptr);
  });
  // The long limit is just a bound for failure. A lost wake-up would let it run out and give 0
  // instead of 1.
  EXPECT_EQ(csm_run_loop_once(csm_, 30000), 1);
  feeder.join();

  // Many wake-ups before the loop runs: one run drains them all.
  for (int i = 0; i < 5000; i++)
    csm_wake(csm_);
  EXPECT_EQ(csm_run_loop_once(csm_, 30000), 1);
  // If part of the 5000 wake-ups were still pending after the run above, this one would return 1
  // at once instead of running to its exit time.
  EXPECT_EQ(csm_run_loop_once(csm_, 50), 0);
}

TEST_F(Csm, WithoutTheEventLoopAWakeSignalsTheCondition)
{
  csm_set_state(csm_, CSM_STATE_IDLE, 0);
  // Locked before the feeder exists. If the event could be signalled before the wait began, the
  // signal would be lost and the wait would time out.
  kjocond_lock(cond_);
  // The feeder needs the lock: it can only signal while this thread waits.
  std::thread feeder([this] { csm_handle_event(csm_, CSM_EVENT_OK_TO_CONNECT, nullptr); });
  int rc = kjocond_wait(cond_, 30000);
  kjocond_unlock(cond_);
  feeder.join();
  EXPECT_EQ(rc, 0); // woken, not timed out
  // Read after the join, when the feeder has surely finished handling the event.
  EXPECT_EQ(csm_get_state(csm_), CSM_STATE_CONNECTING);
  // No earlier count is needed here: SetUp made a new machine for this test, and this is its first
  // event.
  EXPECT_EQ(csm_get_wakeups(csm_), 1);
}

// ---- single steps on an instance ----

std::atomic<int> login_result{0};
// The driver slots are plain function pointers with no room for test data, so the fakes report and
// take their orders through these globals. CsmStep::SetUp puts them back before each test.
std::atomic<int> logins{0};
std::atomic<int> reads{0};
// What fake_read returns. The event loop test relies on -2 being taken as a fatal read.
std::atomic<int> read_result{-2};

// Login slot of the fake driver: counts the call and returns what the test chose. In BIND_OUT a
// result of 0 leads to BIND_SENT, and the 13 used in the step table leads to DISCONNECTED.
int fake_login(connectorthread_t *ct, QE *qe)
{
  (void)ct;
  (void)qe;
  logins++;
  return login_result;
}

// Read slot of the fake driver. It takes one byte off the connection, if there is one, but the
// outcome the machine sees is read_result, whatever the read itself gave.
int fake_read(connectorthread_t *ct, void *deadline)
{
  (void)deadline;
  reads++;
  BUFF *fb = fd_fb_get(ct->cc->FD);
  char c = 0;
  if (fb != nullptr && fb->fd >= 0) {
    // The byte has to be consumed, or the descriptor would stay readable and the event loop would
    // find the same input again.
    ssize_t n = read(fb->fd, &c, 1);
    (void)n;
  }
  // Each get is paired with a release, also when the get gave null.
  fd_fb_release(ct->cc->FD, fb);
  return read_result;
}

// Fixture for single steps: a test puts an instance's machine into a state, calls csm_run once and
// checks where it stands. The connectors come from make and use the fake driver, so that no real
// protocol runs.
class CsmStep : public quztest::ConnectorTest {
protected:
  // Creates a connector with its instances and gives each instance a machine. A proxy text names
  // the partner connector; null leaves the connector without partners. The type, driver and flag
  // are set before the instances are made.
  connector_t *make(const char *name, int type, int instances, const char *proxy = nullptr)
  {
    connector_t *c = connector_create(name);
    c->type = type;
    c->protocol = PROTOCOL_SMPP;
    c->instances = instances;
    // Counting every instance as persistent, together with CONNF_STATIC, is what lets an idle
    // outgoing instance go on to CONNECTING by itself.
    c->persistent_instances = instances;
    // Static because each connector keeps a pointer to it: the table has to outlive this call. It
    // is filled once, on the first call, and then shared.
    static const connector_driver_t fake = [] {
      // The braces set every other slot to null. The CLOSING_OUT row of the step table depends on
      // that: with no logout slot the machine goes straight to DISCONNECTED.
      connector_driver_t t{};
      t.name = "fake";
      t.login = fake_login;
      t.readoperation = fake_read;
      return t;
    }();
    c->driver = &fake;
    if (proxy != nullptr)
      c->proxies = proxy_parse(proxy);
    // Has to come before cc_attach_csm below, which gives no machine to an instance whose
    // connector lacks this flag.
    connector_setflags(c, 2, CONNF3_CSM);
    connector_add(c);
    for (int i = 0; i < instances; i++)
      cc_attach_csm(connector_createchild(c));
    return c;
  }
  // Also called by hand between the rows of OneStepPerEntryState, so the results and counters of
  // one row do not reach the next.
  void SetUp() override
  {
    quztest::ConnectorTest::SetUp();
    login_result = 0;
    logins = 0;
    reads = 0;
    read_result = -2;
  }
};

// Each row runs exactly one csm_run from a given state and flags. Rows with the same state and
// different flags show which flag decides: PROXY_BEFORE_BIND stays where it is with CSMF_PROXY
// alone, moves to PROXY_BIND_OUT with CSMF_PROXY_CAN_BIND, and gives up with CSMF_TERMINATE.
TEST_F(CsmStep, OneStepPerEntryState)
{
  struct {
    int type;
    int state;
    int flags;
    int login;
    int next;
    // What csm_run returns: 0 in the two rows that end in TERMINATED, 1 in the others, even where
    // the state stays the same, as for BOUND without flags.
    int result;
  } cases[] = {
      {CONNECTOR_TYPE_OUTGOING, CSM_STATE_IDLE, CSMF_TERMINATE, 0, CSM_STATE_TERMINATED, 0},
      {CONNECTOR_TYPE_OUTGOING, CSM_STATE_LISTENING, CSMF_TERMINATE, 0, CSM_STATE_TERMINATED, 0},
      {CONNECTOR_TYPE_OUTGOING, CSM_STATE_BIND_SENT, CSMF_TERMINATE, 0, CSM_STATE_DISCONNECTED, 1},
      {CONNECTOR_TYPE_OUTGOING, CSM_STATE_ACTIVE, CSMF_TERMINATE, 0, CSM_STATE_CLOSING_OUT, 1},
      {CONNECTOR_TYPE_OUTGOING, CSM_STATE_WINDOW_FULL, CSMF_TERMINATE, 0, CSM_STATE_CLOSING_OUT, 1},
      // TERMINATE in SEND_PDUS does nothing at first: the step goes on
      {CONNECTOR_TYPE_OUTGOING, CSM_STATE_SEND_PDUS, CSMF_TERMINATE, 0, CSM_STATE_ACTIVE, 1},
      {CONNECTOR_TYPE_INCOMING, CSM_STATE_IDLE, 0, 0, CSM_STATE_LISTENING, 1},
      {CONNECTOR_TYPE_OUTGOING, CSM_STATE_IDLE, 0, 0, CSM_STATE_CONNECTING, 1}, // STATIC, persistent
      {CONNECTOR_TYPE_OUTGOING, CSM_STATE_FAILED, 0, 0, CSM_STATE_IDLE, 1},
      {CONNECTOR_TYPE_OUTGOING, CSM_STATE_CONNECTED_OUT, 0, 0, CSM_STATE_BIND_OUT, 1},
      {CONNECTOR_TYPE_OUTGOING, CSM_STATE_BIND_OUT, 0, 0, CSM_STATE_BIND_SENT, 1},
      {CONNECTOR_TYPE_OUTGOING, CSM_STATE_BIND_OUT, 0, 13, CSM_STATE_DISCONNECTED, 1},
      {CONNECTOR_TYPE_OUTGOING, CSM_STATE_SET_BOUND, 0, 0, CSM_STATE_ACTIVE, 1},
      {CONNECTOR_TYPE_INCOMING, CSM_STATE_CONNECTED_IN, CSMF_ALL_PROXIES_GONE, 0, CSM_STATE_DISCONNECTED, 1},
      {CONNECTOR_TYPE_INCOMING, CSM_STATE_BOUND, CSMF_BIND_RESPONSE_SENT, 0, CSM_STATE_SET_BOUND, 1},
      {CONNECTOR_TYPE_INCOMING, CSM_STATE_BOUND, CSMF_BIND_RESPONSE_SENT | CSMF_PROXY, 0,
       CSM_STATE_BOUND_SEND_REPLY, 1},
      {CONNECTOR_TYPE_INCOMING, CSM_STATE_BOUND, 0, 0, CSM_STATE_BOUND, 1},
      {CONNECTOR_TYPE_INCOMING, CSM_STATE_BOUND_SEND_REPLY, CSMF_PROXY, 0, CSM_STATE_SET_BOUND, 1},
      {CONNECTOR_TYPE_OUTGOING, CSM_STATE_ACTIVE, CSMF_ALL_PROXIES_GONE | CSMF_PROXY, 0, CSM_STATE_CLOSING_OUT, 1},
      {CONNECTOR_TYPE_OUTGOING, CSM_STATE_ACTIVE, CSMF_UNBIND, 0, CSM_STATE_CLOSING_OUT, 1},
      {CONNECTOR_TYPE_OUTGOING, CSM_STATE_CLOSING_OUT, 0, 0, CSM_STATE_DISCONNECTED, 1}, // no logout slot
      {CONNECTOR_TYPE_OUTGOING, CSM_STATE_DISCONNECTED, 0, 0, CSM_STATE_IDLE, 1},
      {CONNECTOR_TYPE_OUTGOING, CSM_STATE_STOP_PROXY, CSMF_PROXY, 0, CSM_STATE_DISCONNECTED, 1},
      {CONNECTOR_TYPE_OUTGOING, CSM_STATE_PROXY_BEFORE_BIND, CSMF_PROXY, 0, CSM_STATE_PROXY_BEFORE_BIND, 1},
      {CONNECTOR_TYPE_OUTGOING, CSM_STATE_PROXY_BEFORE_BIND, CSMF_PROXY | CSMF_PROXY_CAN_BIND, 0,
       CSM_STATE_PROXY_BIND_OUT, 1},
      // a partner waiting for its client's bind lets go once the client is
      // gone or the instance is to end
      {CONNECTOR_TYPE_OUTGOING, CSM_STATE_PROXY_BEFORE_BIND, CSMF_PROXY | CSMF_ALL_PROXIES_GONE, 0,
       CSM_STATE_DISCONNECTED, 1},
      {CONNECTOR_TYPE_OUTGOING, CSM_STATE_PROXY_BEFORE_BIND, CSMF_PROXY | CSMF_TERMINATE, 0, CSM_STATE_DISCONNECTED,
       1},
      {CONNECTOR_TYPE_OUTGOING, CSM_STATE_PROXY_BIND_SENT, CSMF_PROXY | CSMF_TERMINATE, 0, CSM_STATE_DISCONNECTED, 1},
      {CONNECTOR_TYPE_INCOMING, CSM_STATE_PROXY_SLAVE_BINDING, CSMF_PROXY | CSMF_TERMINATE, 0,
       CSM_STATE_DISCONNECTED, 1},
      {CONNECTOR_TYPE_OUTGOING, CSM_STATE_PROXY_BIND_OUT, CSMF_PROXY, 0, CSM_STATE_PROXY_BIND_SENT, 1},
      {CONNECTOR_TYPE_OUTGOING, CSM_STATE_PROXY_SLAVE_BOUND, CSMF_PROXY, 0, CSM_STATE_SET_BOUND, 1},
      {CONNECTOR_TYPE_INCOMING, CSM_STATE_PROXY_SLAVE_BINDING, CSMF_PROXY | CSMF_ALL_PROXIES_GONE, 0,
       CSM_STATE_DISCONNECTED, 1},
      // the event loop is asked for but the connection is gone
      {CONNECTOR_TYPE_OUTGOING, CSM_STATE_UNBIND_SENT, CSMF_RUN_EVENT_LOOP, 0, CSM_STATE_STOP_PROXY, 1},
  };
  for (const auto &tc : cases) {
    SCOPED_TRACE(std::string(csm_state_name(tc.state)) + " flags 0x" + std::to_string(tc.flags) +
                 (tc.type == CONNECTOR_TYPE_INCOMING ? " in" : " out"));
    connector_t *c = make("c", tc.type, 1);
    if (tc.type == CONNECTOR_TYPE_OUTGOING)
      connector_setflags(c, 0, CONNF_STATIC);
    connectorchild_t *cc = connector_getchild(c, 0);
    ASSERT_NE(cc->csm, nullptr);
    // Set after SetUp, which has put it back to 0.
    login_result = tc.login;
    csm_set_state(cc->csm, tc.state, tc.flags);
    connectorthread_t *ct = connectorthread_create(cc, CT_ROLE_SENDER);
    // Neither of the two expected results, so a step that did not run cannot pass for one that
    // did.
    int rc = -1;
    quztest::captured([&] { rc = csm_run(cc->csm, ct); });
    EXPECT_EQ(rc, tc.result);
    EXPECT_STREQ(csm_state_name(csm_get_state(cc->csm)), csm_state_name(tc.next));
    connectorthread_free(ct);
    // Each row gets a new set of connectors, so the name "c" can be used again. The SetUp after it
    // leaves the fixture ready for the TearDown that the framework itself calls after the last
    // row.
    TearDown();
    SetUp();
  }
}

// A driver that ends a session before any bind (a refused password, a lost
// frame) asks for the close after its answer: the machine closes instead
// of waiting for a bind that never comes.
TEST_F(CsmStep, ASessionEndedBeforeItsBindClosesAfterItsAnswer)
{
  connector_t *c = make("c", CONNECTOR_TYPE_INCOMING, 1);
  connectorchild_t *cc = connector_getchild(c, 0);
  connectorthread_t *ct = connectorthread_create(cc, CT_ROLE_SENDER);
  // The request sits on the instance, not among the machine's flags, which are set to 0 below. The
  // step therefore has to look at both.
  cc_setflags(cc, CCF_CLOSE_AFTER_REPLIES);
  csm_set_state(cc->csm, CSM_STATE_CONNECTED_IN, 0);
  quztest::captured([&] { csm_run(cc->csm, ct); });
  EXPECT_STREQ(csm_state_name(csm_get_state(cc->csm)), "CLOSING_OUT");
  // Closing takes two steps: the first chooses CLOSING_OUT, and this one, with no logout slot to
  // call, ends the session.
  quztest::captured([&] { csm_run(cc->csm, ct); });
  EXPECT_STREQ(csm_state_name(csm_get_state(cc->csm)), "DISCONNECTED");
  connectorthread_free(ct);
}

// An outgoing TLS connection whose handshake fails is closed and the
// connect fails: the login never goes out on it in the clear.
TEST_F(CsmStep, AFailedTlsHandshakeFailsTheConnect)
{
  int lfd = socket(AF_INET, SOCK_STREAM, 0);
  // The port stays 0, so bind picks a free one and getsockname reads it back for the connector's
  // address further down.
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  ASSERT_EQ(bind(lfd, reinterpret_cast<sockaddr *>(&a), len), 0);
  // Listening starts before the peer thread does, so a connect that comes before its accept waits
  // in the queue instead of being refused.
  ASSERT_EQ(listen(lfd, 1), 0);
  ASSERT_EQ(getsockname(lfd, reinterpret_cast<sockaddr *>(&a), &len), 0);
  // A peer that answers the client's hello with plain text, then reads
  // until the connection closes (or for 30 s: one left open fails).
  std::string seen;
  std::thread peer([&] {
    int fd = accept(lfd, nullptr, nullptr);
    if (fd < 0)
      return;
    timeval limit{30, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    char buf[4096];
    ssize_t n = read(fd, buf, sizeof buf);
    // The 12 bytes are no TLS record, so the client's handshake cannot succeed. The hello read
    // before them is left out of seen, which collects just what the client sends after this
    // answer.
    if (n > 0 && write(fd, "plain text\r\n", 12) == 12) {
      while ((n = read(fd, buf, sizeof buf)) > 0)
        seen.append(buf, static_cast<size_t>(n));
    }
    close(fd);
  });
  connector_t *c = make("c", CONNECTOR_TYPE_OUTGOING, 1);
  connector_setflags(c, 0, CONNF_STATIC);
  c->full_url = url_create(("127.0.0.1:" + std::to_string(ntohs(a.sin_port))).c_str());
  // A connector with sslinfo set connects with TLS. This has to be in place before the step, which
  // both connects and shakes hands.
  c->sslinfo = ssl_init(nullptr, nullptr, nullptr, 0);
  ASSERT_NE(c->sslinfo, nullptr);
  connectorchild_t *cc = connector_getchild(c, 0);
  csm_set_state(cc->csm, CSM_STATE_CONNECTING, 0);
  connectorthread_t *ct = connectorthread_create(cc, CT_ROLE_SENDER);
  quztest::captured([&] { csm_run(cc->csm, ct); });
  // The peer reads until the connection closes, so the join shows in time whether the step closed
  // it. It also has to come before seen is checked, as the peer thread writes that string without
  // a lock.
  peer.join();
  close(lfd);
  EXPECT_STREQ(csm_state_name(csm_get_state(cc->csm)), "FAILED");
  // The state alone would not show whether a login was tried before the failure; the counter does.
  EXPECT_EQ(logins, 0);
  EXPECT_EQ(seen, "") << "sent after the failed handshake";
  BUFF *fb = fd_fb_get_for_close(cc->FD);
  EXPECT_EQ(fb, nullptr) << "the connection stayed open";
  fd_fb_release(cc->FD, fb);
  connectorthread_free(ct);
}

TEST_F(CsmStep, SetBoundShowsTheInstanceBound)
{
  connector_t *c = make("c", CONNECTOR_TYPE_OUTGOING, 1);
  connectorchild_t *cc = connector_getchild(c, 0);
  connectorthread_t *ct = connectorthread_create(cc, CT_ROLE_SENDER);
  csm_set_state(cc->csm, CSM_STATE_SET_BOUND, 0);
  quztest::captured([&] { csm_run(cc->csm, ct); });
  // The instance has a state of its own beside the machine's, and the step has to bring it along.
  EXPECT_EQ(cc_getstate(cc), KJOTHREADSTATE_BOUND);
  connectorthread_free(ct);
}

TEST_F(CsmStep, TheEventLoopReadsAndAFatalReadDisconnects)
{
  connector_t *c = make("c", CONNECTOR_TYPE_OUTGOING, 1);
  connectorchild_t *cc = connector_getchild(c, 0);
  int sv[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
  // From here on sv[0] belongs to the instance and is closed by the machine. The test closes just
  // its own end, sv[1].
  cc_new_connection(cc, sv[0]);
  connectorthread_t *ct = connectorthread_create(cc, CT_ROLE_SENDER);
  // The same state and flag without a connection lead to STOP_PROXY, as the last row of the step
  // table shows. With one, the step enters the event loop.
  csm_set_state(cc->csm, CSM_STATE_UNBIND_SENT, CSMF_RUN_EVENT_LOOP);
  // Written before the step, so the loop finds input waiting and no second thread is needed.
  ASSERT_EQ(write(sv[1], "x", 1), 1);
  quztest::captured([&] { csm_run(cc->csm, ct); });
  // At least one: the test needs the loop to have called the driver, not an exact number of calls.
  EXPECT_GE(reads.load(), 1);
  EXPECT_EQ(csm_get_state(cc->csm), CSM_STATE_DISCONNECTED);
  // The next step closes the connection and goes back to IDLE.
  quztest::captured([&] { csm_run(cc->csm, ct); });
  EXPECT_EQ(csm_get_state(cc->csm), CSM_STATE_IDLE);
  // The flag has to go with the connection, or a later step would ask for the event loop with
  // nothing to read from.
  EXPECT_EQ(csm_get_flags(cc->csm) & CSMF_RUN_EVENT_LOOP, 0);
  char buf[4];
  // End of file comes once the instance's end is closed; if it were still open, this read would
  // block.
  EXPECT_EQ(read(sv[1], buf, sizeof buf), 0); // the peer sees the close
  close(sv[1]);
  connectorthread_free(ct);
}

// Follows one proxied session from accept to failure. Master is the instance facing the client,
// slave the one facing the server. Each is stepped by hand from this one thread, so a change in
// the other machine can be pinned to the step before it.
TEST_F(CsmStep, ProxyPairWakesItsPartners)
{
  connector_t *out = make("out1", CONNECTOR_TYPE_OUTGOING, 1);
  connector_t *in = make("in", CONNECTOR_TYPE_INCOMING, 1, "out1");
  connectorchild_t *master = connector_getchild(in, 0);
  connectorchild_t *slave = connector_getchild(out, 0);
  connectorthread_t *mct = connectorthread_create(master, CT_ROLE_SENDER);
  connectorthread_t *sct = connectorthread_create(slave, CT_ROLE_SENDER);

  // The accepted client session looks for its partner: found, the partner
  // is told it may connect.
  csm_set_state(master->csm, CSM_STATE_GET_PROXY_IN, CSMF_PROXY);
  quztest::captured([&] { csm_run(master->csm, mct); });
  EXPECT_EQ(csm_get_state(master->csm), CSM_STATE_CONNECTED_IN);
  // The slave has not been stepped yet: the master's step sent it the event that takes it from
  // IDLE to CONNECTING.
  EXPECT_EQ(csm_get_state(slave->csm), CSM_STATE_CONNECTING);

  // The client's bind: the partner is asked to bind.
  csm_set_state(slave->csm, CSM_STATE_PROXY_BEFORE_BIND, CSMF_PROXY);
  // CSMF_PROXY, still set on the master, sends the bind request to PROXY_SLAVE_BIND. Without it
  // the master would be BOUND at once, before its partner had bound.
  csm_handle_event(master->csm, CSM_EVENT_GOT_BIND_REQUEST, nullptr);
  EXPECT_EQ(csm_get_state(master->csm), CSM_STATE_PROXY_SLAVE_BIND);
  quztest::captured([&] { csm_run(master->csm, mct); });
  EXPECT_EQ(csm_get_state(master->csm), CSM_STATE_PROXY_SLAVE_BINDING);
  // The master's step just sets a flag on the slave. The slave acts on it in its own next step,
  // which moves it on to PROXY_BIND_OUT.
  EXPECT_NE(csm_get_flags(slave->csm) & CSMF_PROXY_CAN_BIND, 0);

  // The partner binds, gets its answer, and tells the client side.
  quztest::captured([&] { csm_run(slave->csm, sct); });
  EXPECT_EQ(csm_get_state(slave->csm), CSM_STATE_PROXY_BIND_OUT);
  quztest::captured([&] { csm_run(slave->csm, sct); });
  EXPECT_EQ(logins.load(), 1);
  EXPECT_EQ(csm_get_state(slave->csm), CSM_STATE_PROXY_BIND_SENT);
  // The null argument counts as an accepted bind. The event brings the slave to PROXY_SLAVE_BOUND,
  // and the step after it moves on to SET_BOUND and wakes the master.
  csm_handle_event(slave->csm, CSM_EVENT_GOT_BIND_RESPONSE, nullptr);
  quztest::captured([&] { csm_run(slave->csm, sct); });
  EXPECT_EQ(csm_get_state(slave->csm), CSM_STATE_SET_BOUND);
  // The master waited in PROXY_SLAVE_BINDING until the slave's step told it that the partner was
  // bound.
  EXPECT_EQ(csm_get_state(master->csm), CSM_STATE_BOUND);

  // A fatal read on the partner: STOP_PROXY asks the client side to close.
  csm_set_state(slave->csm, CSM_STATE_ACTIVE, CSMF_PROXY);
  // With CSMF_PROXY a fatal read in ACTIVE stops at STOP_PROXY first. Going straight to
  // DISCONNECTED would skip the step that tells the master.
  csm_handle_event(slave->csm, CSM_EVENT_READ_FATAL, nullptr);
  EXPECT_EQ(csm_get_state(slave->csm), CSM_STATE_STOP_PROXY);
  quztest::captured([&] { csm_run(slave->csm, sct); });
  EXPECT_EQ(csm_get_state(slave->csm), CSM_STATE_DISCONNECTED);
  // The master is only marked here; closing its session is left to a step of its own.
  EXPECT_NE(csm_get_flags(master->csm) & CSMF_UNBIND, 0);
  connectorthread_free(mct);
  connectorthread_free(sct);
}

TEST_F(CsmStep, OnlyCsmConnectorsGetAMachine)
{
  connector_t *with = make("with", CONNECTOR_TYPE_OUTGOING, 1);
  EXPECT_NE(connector_getchild(with, 0)->csm, nullptr);
  connector_t *without = connector_create("without");
  without->type = CONNECTOR_TYPE_OUTGOING;
  connector_add(without);
  connectorchild_t *cc = connector_createchild(without);
  // Calling this on an instance of a connector without CONNF3_CSM is allowed and leaves csm null,
  // which is how code can tell the two kinds of instance apart.
  cc_attach_csm(cc);
  EXPECT_EQ(cc->csm, nullptr);
}

} // namespace
