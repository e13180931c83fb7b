/*
 * test_connector_send.cpp - the send path, the window, outstanding
 * operations, responses and the ending of entries, driven through the
 * driver slots by the scripted windowed test driver over a socket pair.
 */
#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "connector_fixture.h"
#include "../../connector/send/connector_send.h"
#include "../../connector/session/instance_pass.h"
#include "queues.h"
#include "queuetype.h"
#include "quzd.h"
#include "queued.h"
#include "tree.h"
#include "wait_for.h"
#include "windowed_driver.h"
#include "xtime.h"

namespace {

using quztest::queued_ids;
using quztest::wait_for;
using quztest::PeerMode;
using quztest::WindowedDriver;

// What the completion hook saw, per entry id (the hook runs on the peer
// thread just before the after-send step takes the entry).
struct seen_t {
  int status;
  int acked;
  int naked;
  std::string smscid;
  int reason;
};
std::mutex seen_lock;
std::map<std::string, seen_t> seen;

void record_completion(connectorchild_t *, QE *qe, int status)
{
  std::lock_guard<std::mutex> hold(seen_lock);
  const char *id = qe_option_get(qe, YRP_KEY_SMSCID);
  seen[qe_id_s(qe)] = {status, qe->npdusacked, qe->npdusnaked, id != nullptr ? id : "",
                       qe_option_getint(qe, YRP_KEY_REASON, 0)};
}

size_t completions()
{
  std::lock_guard<std::mutex> hold(seen_lock);
  return seen.size();
}

// One message entry; RAW entries are sent as one PDU.
QE *entry(int64_t id, int msgtype = YRP_MSGTYPE_RAW)
{
  QE *qe = qe_create();
  qe_setid(qe, id, nullptr);
  qe_option_replaceint(qe, YRP_KEY_MSGTYPE, msgtype);
  qe->post_response = record_completion;
  return qe;
}

int count_locked(pbuf_t *list, mutex_t *lock)
{
  mutex_lock(lock);
  int n = pbuf_size(list);
  mutex_unlock(lock);
  return n;
}

class ConnectorSend : public quztest::ConnectorTest {
protected:
  void SetUp() override
  {
    ConnectorTest::SetUp();
    saved_persist_ = persistfiles;
    persistfiles = 0;
    std::lock_guard<std::mutex> hold(seen_lock);
    seen.clear();
  }
  void TearDown() override
  {
    driver_.reset();
    persistfiles = saved_persist_;
    ConnectorTest::TearDown();
  }

  // An outgoing windowed connector with one instance served by the driver.
  connectorchild_t *start(int window, int protocol = PROTOCOL_SMPP)
  {
    c_ = connector_create("win");
    c_->type = CONNECTOR_TYPE_OUTGOING;
    c_->protocol = protocol;
    c_->conntype = CONNTYPE_TCP;
    c_->instances = 1;
    c_->opsentexpires = 30;
    c_->loglevel = XL_WARNING;
    connector_setflags(c_, 0, CONNF_NODLR);
    connector_add(c_);
    cc_ = connector_createchild(c_);
    driver_ = std::make_unique<WindowedDriver>(cc_, window);
    return cc_;
  }

  int send(QE *qe)
  {
    int event = 0;
    vbuf_t error;
    vbuf_init0(&error);
    int rc = connector_send(driver_->writer(), qe, &event, &error);
    vbuf_freeptr(&error);
    return rc;
  }

  // Hands the parts of a multi-part entry to the driver as the send path
  // does once the entry is cut.
  void send_parts(QE *qe, int parts)
  {
    qe_option_replaceint(qe, YRP_KEY_PDUSEQMAX, parts);
    connectorthread_t *ct = driver_->writer();
    for (int i = 1; i <= parts; i++) {
      qepdu_t *pdu = qepdu_create();
      pdu->qe = qe;
      pdu->seqno = i;
      ASSERT_EQ(WindowedDriver::send_slot(ct, pdu), 0);
    }
  }

  // The writer's step of the serve loop: queued operations into the room
  // the window has.
  void write_pending()
  {
    connectorthread_t *ct = driver_->writer();
    ct_update2(ct, CT_UPDATE_STATE | CT_UPDATE_COUNTS);
    int room = ct->opsmaxoutstanding - ct->opssent;
    if (room <= 0)
      return;
    int close_afterwards = 0, activity = 0;
    mutex_lock(cc_->pending_messages_lock);
    connector_send_pendings(ct, cc_->pending_messages, &close_afterwards, &activity, room);
    mutex_unlock(cc_->pending_messages_lock);
  }

  int outstanding() { return count_locked(cc_->opssent, cc_->opssent_lock); }
  int pending() { return count_locked(cc_->pending_messages, cc_->pending_messages_lock); }

  connector_t *c_ = nullptr;
  connectorchild_t *cc_ = nullptr;
  std::unique_ptr<WindowedDriver> driver_;
  int saved_persist_ = 0;
};

// The operations lock is not re-entrant: a debug build stops at the first
// misuse, so a path that would take it twice fails in the tests instead of
// hanging its instance.
using ConnectorSendDeathTest = ConnectorSend;

TEST_F(ConnectorSendDeathTest, MisusedOperationsLockStopsADebugBuild)
{
#ifdef NDEBUG
  GTEST_SKIP() << "the lock's holder is recorded in debug builds only";
#else
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  c_ = connector_create("lock");
  connector_add(c_);
  cc_ = connector_createchild(c_);
  QE *qe = entry(1);
  std::vector<int> trns;
  struct {
    const char *what;
    std::function<void()> misuse;
    const char *message;
  } cases[] = {
      {"taken twice", [&] { cc_oplock(cc_); cc_oplock(cc_); }, "taken twice by one thread"},
      {"released unheld", [&] { cc_opunlock(cc_); }, "released by a thread that does not hold it"},
      {"released by another thread",
       [&] {
         cc_oplock(cc_);
         std::thread other([&] { cc_opunlock(cc_); });
         other.join();
       },
       "released by a thread that does not hold it"},
      {"_locked variant without it", [&] { cc_take_entry_operations_locked(cc_, qe, &trns); }, "expected held"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_DEATH(c.misuse(), c.message);
  }
  // The right uses: the variant under the lock, the plain one without it.
  cc_oplock(cc_);
  EXPECT_EQ(cc_take_entry_operations_locked(cc_, qe, &trns), 0);
  cc_opunlock(cc_);
  EXPECT_EQ(cc_take_entry_operations(cc_, qe), 0);
  qe_free(qe);
#endif
}

TEST_F(ConnectorSend, TransactionNumbersStepAndWrapByProtocol)
{
  struct {
    int protocol;
    int subprotocol;
    int from;
    std::vector<int> next;
  } cases[] = {
      {PROTOCOL_SMPP, 0, 2147483646, {2147483646, 2147483647, 1, 2}},
      {PROTOCOL_CIMD2, 0, 252, {252, 254, 0, 2}},
      {PROTOCOL_CIMD2, SUBPROTOCOL_SMSCI, 252, {252, 254, 256, 258}},
      {PROTOCOL_UCP, 0, 98, {98, 99, 100}},
  };
  for (const auto &k : cases) {
    connector_t *c = connector_create("trn");
    c->protocol = k.protocol;
    c->subprotocol = k.subprotocol;
    connectorchild_t *cc = connectorchild_create(c, 0);
    cc->trn = k.from;
    for (int want : k.next)
      EXPECT_EQ(cc_trninc(cc), want) << "protocol " << k.protocol << " sub " << k.subprotocol;
    connectorchild_destroy(cc);
    connector_free(c);
  }
  EXPECT_EQ(cc_trninc(nullptr), 0);
}

TEST_F(ConnectorSend, FullWindowKeepsTheRestPendingInOrder)
{
  start(3);
  driver_->set_mode(PeerMode::Silent);
  for (int id = 1; id <= 5; id++)
    ASSERT_EQ(send(entry(id)), 0) << "entry " << id;
  ASSERT_TRUE(driver_->wait_frames(3));
  EXPECT_EQ(outstanding(), 3);
  EXPECT_EQ(pending(), 2);

  // A reply expects no response: written at once despite the full window.
  oppending_t *reply = oppending_create();
  reply->flags = OPPENDING_ACTIVITY;
  vbuf_append(&reply->vbuf, "R 1\n");
  EXPECT_EQ(ct_add_pending(driver_->writer(), reply), 0);
  ASSERT_TRUE(driver_->wait_frames(4));
  EXPECT_EQ(pending(), 2);

  // Answers open the window; the queued two go out in their order.
  driver_->set_mode(PeerMode::Answer);
  EXPECT_EQ(driver_->answer_held(), 3);
  EXPECT_EQ(outstanding(), 0);
  write_pending();
  ASSERT_TRUE(wait_for([&] { return completions() == 5; }));
  EXPECT_EQ(pending(), 0);
  EXPECT_EQ(outstanding(), 0);
  std::lock_guard<std::mutex> hold(seen_lock);
  for (int id = 1; id <= 5; id++) {
    const seen_t &s = seen[std::to_string(id)];
    EXPECT_EQ(s.acked, 1) << id;
    EXPECT_EQ(s.naked, 0) << id;
  }
}

TEST_F(ConnectorSend, AdaptiveWindowGrowsAndShrinksWithinItsLimits)
{
  start(0);
  connectorthread_t *ct = driver_->writer();
  opsent_t op{};
  op.created = 1;
  // One measurement period: n responses, the last one 10 s after the first.
  auto period = [&](int n) {
    static time_t t = 1000000;
    for (int i = 0; i < n; i++) {
      ct->now.tv_sec = i + 1 < n ? t : t + 10;
      ct->now.tv_usec = 0;
      ct_update_windowsize(ct, &op);
    }
    t += 100;
    return cc_windowsize_current(cc_);
  };
  EXPECT_EQ(cc_windowsize_current(cc_), 1);
  struct {
    int responses; // rate = responses / 10 per second
    int window;    // the size after the period
  } steps[] = {
      {100, 2}, // size 1 always grows
      {200, 3}, // faster than at 1: keeps growing
      {300, 4},
      {200, 3}, // slower than at 3: turns back
      {400, 2}, // faster than at 4: keeps shrinking
      {500, 1},
      {10, 2},  // at 1 the direction is up again
      {100, 3}, // faster than at 1
      {50, 2},  // slower than at 2: turns back
  };
  for (const auto &s : steps)
    EXPECT_EQ(period(s.responses), s.window) << s.responses << " responses";

  // The snapshot takes the adaptive size as its window.
  ct_update(ct);
  EXPECT_EQ(ct->opsmaxoutstanding, 2);
  EXPECT_EQ(ct->opsmaxpending, 2);

  // The top: 99 is never exceeded, however fast.
  mutex_lock(cc_->threadlock);
  cc_->wsinfo->ws = 99;
  cc_->wsinfo->delta = 1;
  cc_->wsinfo->mps[98] = 10;
  mutex_unlock(cc_->threadlock);
  EXPECT_EQ(period(5000), 99);
  EXPECT_EQ(period(6000), 99);

  // A connection resets it to 1.
  cc_windowsize_init(cc_, CC_WINDOW_AUTO);
  EXPECT_EQ(cc_windowsize_current(cc_), 1);
}

TEST_F(ConnectorSend, ExpiryOfATwoPartEntryRequeuesItOnce)
{
  // The parts expire in one pass, or in passes one second apart: either
  // way the entry is requeued once and nothing of it stays outstanding.
  for (bool apart : {false, true}) {
    SCOPED_TRACE(apart ? "apart" : "together");
    start(5);
    driver_->set_mode(PeerMode::Silent);
    QE *qe = entry(apart ? 21 : 20, YRP_MSGTYPE_NORMAL);
    send_parts(qe, 2);
    ASSERT_TRUE(driver_->wait_frames(2));
    ASSERT_EQ(outstanding(), 2);
    mutex_lock(cc_->opssent_lock);
    auto *one = static_cast<opsent_t *>(pbuf_getat(cc_->opssent, 0));
    auto *two = static_cast<opsent_t *>(pbuf_getat(cc_->opssent, 1));
    two->expires = one->expires + (apart ? 1 : 0);
    time_t base = one->expires + 1; // the first pass that sees part 1 expired
    mutex_unlock(cc_->opssent_lock);
    connectorthread_t *ct = driver_->writer();
    ct->now.tv_sec = base;
    int first = connector_ccops_expired(ct);
    EXPECT_EQ(first, apart ? 1 : 2);
    EXPECT_EQ(outstanding(), 0);
    EXPECT_EQ(pending(), 0);
    ct->now.tv_sec = base + 1;
    EXPECT_EQ(connector_ccops_expired(ct), 0);
    EXPECT_EQ(queued_ids(c_), std::vector<std::string>{qe_id_s(qe)});
    EXPECT_EQ(qe->tries, 1);
    EXPECT_EQ(driver_->cleared().size(), 2u) << "both transaction slots released";

    // The late answer of a requeued entry counts into nothing.
    std::vector<std::string> logged = quztest::captured([&] { driver_->answer_held(); });
    EXPECT_TRUE(any_contains(logged, "Could not find operation with trn")) << join(logged);
    EXPECT_EQ(completions(), 0u);
    EXPECT_EQ(qe->npdusacked, 0);

    driver_.reset();
    connectors_clear();
    pbuf_free(connectors);
    connectors = nullptr;
    connector_init();
  }
}

TEST_F(ConnectorSend, DisconnectWithOutstandingOperationsLosesNothing)
{
  start(2);
  driver_->set_mode(PeerMode::Silent);
  for (int id = 1; id <= 4; id++)
    ASSERT_EQ(send(entry(id)), 0);
  ASSERT_TRUE(driver_->wait_frames(2));
  EXPECT_EQ(driver_->answer_one(0), true);  // entry 1 done
  write_pending();                          // entry 3 written
  ASSERT_TRUE(driver_->wait_frames(3));
  ASSERT_TRUE(wait_for([&] { return completions() == 1; }));
  EXPECT_EQ(outstanding(), 2); // entries 2 and 3
  EXPECT_EQ(pending(), 1);     // entry 4

  driver_->disconnect();
  connector_disconnect(cc_);
  EXPECT_EQ(outstanding(), 0);
  EXPECT_EQ(pending(), 0);
  EXPECT_EQ(driver_->cleared().size(), 3u) << "the answered one's and both outstanding ones' slots released";
  std::vector<std::string> q = queued_ids(c_);
  std::sort(q.begin(), q.end());
  EXPECT_EQ(q, (std::vector<std::string>{"2", "3", "4"})) << "each entry back exactly once";
  EXPECT_EQ(cc_getstate(cc_), KJOTHREADSTATE_IDLE);
}

// The peer answered part of the window in one write and closed, and the
// reader is gone before it took the answers (a failed write aborted it):
// the close reads them first, so only the unanswered entries go back.
TEST_F(ConnectorSend, DisconnectRecordsTheAnswersLeftOnTheConnection)
{
  start(5);
  driver_->read_answers_from_connection();
  driver_->set_mode(PeerMode::Silent);
  for (int id = 1; id <= 5; id++)
    ASSERT_EQ(send(entry(id)), 0);
  ASSERT_TRUE(driver_->wait_frames(5));
  driver_->answer_held_through_connection_and_close(3);
  fd_abort(cc_->FD);
  connector_disconnect(cc_);
  EXPECT_EQ(completions(), 3u);
  EXPECT_EQ(outstanding(), 0);
  std::vector<std::string> q = queued_ids(c_);
  std::sort(q.begin(), q.end());
  EXPECT_EQ(q, (std::vector<std::string>{"4", "5"})) << "only the unanswered ones back";
  EXPECT_EQ(cc_getstate(cc_), KJOTHREADSTATE_IDLE);
}

// A reader that ends the session once its answers are out (after a
// logout) must not take a list emptied by a writer for answers written:
// that writer may still be writing them.
TEST_F(ConnectorSend, RepliesAreWrittenOnlyOnceTheWriterThatTookThemIsDone)
{
  start(5);
  oppending_t *answer = oppending_create();
  mutex_lock(cc_->pending_replies_lock);
  pbuf_append(cc_->pending_replies, answer);
  mutex_unlock(cc_->pending_replies_lock);
  EXPECT_FALSE(cc_replies_written(cc_)) << "an answer waits in the list";

  // A writer takes it off the list and writes it with writelock held.
  std::atomic<bool> taken{false}, out{false};
  std::thread writer([&] {
    mutex_lock(cc_->pending_replies_lock);
    mutex_lock(cc_->writelock);
    pbuf_extractlast(cc_->pending_replies);
    mutex_unlock(cc_->pending_replies_lock);
    taken = true;
    std::this_thread::sleep_for(std::chrono::milliseconds(300)); // a slow write
    out = true;
    mutex_unlock(cc_->writelock);
  });
  ASSERT_TRUE(wait_for([&] { return taken.load(); }));
  EXPECT_TRUE(cc_replies_written(cc_));
  EXPECT_TRUE(out.load()) << "answered before the write in flight was done";
  writer.join();
  oppending_free(answer);
}

TEST_F(ConnectorSend, WriteToAClosedConnectionIsNotReportedAsSent)
{
  start(5);
  driver_->set_mode(PeerMode::Answer);
  QE *sent = entry(1);
  ASSERT_EQ(send(sent), 0);
  ASSERT_TRUE(wait_for([&] { return completions() == 1; }));

  driver_->disconnect();
  QE *qe = entry(2);
  int rc = 0;
  // The first write after the peer went may still reach the socket buffer;
  // at the latest the next one fails.
  for (int attempt = 0; attempt < 50 && rc == 0; attempt++) {
    QE *probe = attempt == 0 ? qe : entry(100 + attempt);
    rc = send(probe);
    if (rc == 0)
      continue;
    qe = probe;
  }
  ASSERT_EQ(rc, 13);
  // Nothing of the failed entry stays on the instance, and the session is
  // closed; the entry is still the caller's and goes to the retry path once.
  EXPECT_EQ(outstanding(), 0);
  EXPECT_EQ(pending(), 0);
  EXPECT_EQ(cc_getstate(cc_), KJOTHREADSTATE_IDLE);
  connector_retryqe(cc_, qe);
  std::vector<std::string> q = queued_ids(c_);
  EXPECT_EQ(std::count(q.begin(), q.end(), std::string(qe_id_s(qe))), 1);
  EXPECT_EQ(completions(), 1u);
}

// A run of entries handed over together: nothing reaches the connection
// while they are handed over (under the hand-over's locks); all of them
// leave at the end of the run, whole, and each is answered.
TEST_F(ConnectorSend, RunOfEntriesLeavesAtItsEnd)
{
  start(10);
  driver_->set_mode(PeerMode::Answer);
  driver_->pause(true);
  connectorthread_t *ct = driver_->writer();
  ASSERT_EQ(ct_send_batch_begin(ct), 1);
  EXPECT_EQ(ct_send_batch_begin(ct), 0) << "one batch at a time";
  for (int id = 1; id <= 5; id++)
    ASSERT_EQ(send(entry(id)), 0);
  EXPECT_EQ(driver_->unread(), 0) << "written before the run ended";
  EXPECT_EQ(outstanding(), 5) << "each waits for its answer already";
  ct_send_batch_end(ct);
  EXPECT_GT(driver_->unread(), 0);
  driver_->pause(false);
  ASSERT_TRUE(wait_for([&] { return completions() == 5; }));
  EXPECT_EQ(driver_->frames(), 5);
  EXPECT_EQ(driver_->malformed(), 0);
  EXPECT_EQ(outstanding(), 0);
}

// A run that cannot be written ends the session, and each of its entries
// goes back to the queue exactly once; none counts as answered.
TEST_F(ConnectorSend, RunThatCannotBeWrittenGivesEachEntryBackOnce)
{
  start(10);
  driver_->set_mode(PeerMode::Answer);
  connectorthread_t *ct = driver_->writer();
  ASSERT_EQ(ct_send_batch_begin(ct), 1);
  for (int id = 1; id <= 3; id++)
    ASSERT_EQ(send(entry(id)), 0);
  driver_->disconnect();
  ct_send_batch_end(ct);
  EXPECT_EQ(outstanding(), 0);
  EXPECT_EQ(pending(), 0);
  EXPECT_EQ(cc_getstate(cc_), KJOTHREADSTATE_IDLE);
  std::vector<std::string> q = queued_ids(c_);
  std::sort(q.begin(), q.end());
  EXPECT_EQ(q, (std::vector<std::string>{"1", "2", "3"}));
  EXPECT_EQ(completions(), 0u);
  EXPECT_EQ(driver_->frames(), 0);
}

// The writer takes the entries that are ready behind the first one while
// the window has room, and leaves the rest queued.
TEST_F(ConnectorSend, RunTakesReadyEntriesWhileTheWindowHasRoom)
{
  start(3);
  driver_->set_mode(PeerMode::Silent);
  for (int id = 2; id <= 6; id++)
    ASSERT_EQ(connector_add_to_user(c_, entry(id), 0), 0);
  ct_send_run(driver_->writer(), entry(1));
  ASSERT_TRUE(driver_->wait_frames(3));
  EXPECT_EQ(outstanding(), 3);
  EXPECT_EQ(pending(), 0) << "nothing taken beyond the window";
  std::vector<std::string> q = queued_ids(c_);
  std::sort(q.begin(), q.end());
  EXPECT_EQ(q, (std::vector<std::string>{"4", "5", "6"}));
  EXPECT_EQ(driver_->answer_held(), 3);
  ASSERT_TRUE(wait_for([&] { return completions() == 3; }));
}

// A paced connector (a delay between messages) takes no runs: its
// entries leave one by one, each answered.
TEST_F(ConnectorSend, PacedConnectorSendsOneEntryAtATime)
{
  start(10);
  c_->msgdelay = 1;
  driver_->set_mode(PeerMode::Answer);
  connectorthread_t *ct = driver_->writer();
  EXPECT_EQ(ct_send_batch_begin(ct), 0);
  for (int id = 1; id <= 3; id++) {
    ASSERT_EQ(send(entry(id)), 0);
    ASSERT_TRUE(driver_->wait_frames(id)) << "entry " << id << " not written on its own";
  }
  ASSERT_TRUE(wait_for([&] { return completions() == 3; }));
  EXPECT_EQ(driver_->malformed(), 0);
}

// Operations that waited for room in the window leave together when it
// opens; when that write fails, the session ends and their entries go back
// to the queue once each.
TEST_F(ConnectorSend, QueuedOperationsThatCannotBeWrittenGoBackOnce)
{
  start(2);
  driver_->set_mode(PeerMode::Silent);
  for (int id = 1; id <= 4; id++)
    ASSERT_EQ(send(entry(id)), 0);
  ASSERT_TRUE(driver_->wait_frames(2));
  EXPECT_EQ(pending(), 2);
  EXPECT_EQ(driver_->answer_held(), 2);
  ASSERT_TRUE(wait_for([&] { return completions() == 2; }));
  driver_->disconnect();
  connectorthread_t *ct = driver_->writer();
  ct_update2(ct, CT_UPDATE_STATE | CT_UPDATE_COUNTS);
  int close_afterwards = 0;
  EXPECT_EQ(ct_write_pending(ct, &close_afterwards), 0);
  EXPECT_EQ(outstanding(), 0);
  EXPECT_EQ(pending(), 0);
  EXPECT_EQ(cc_getstate(cc_), KJOTHREADSTATE_IDLE);
  std::vector<std::string> q = queued_ids(c_);
  std::sort(q.begin(), q.end());
  EXPECT_EQ(q, (std::vector<std::string>{"3", "4"}));
  EXPECT_EQ(completions(), 2u);
}

TEST_F(ConnectorSend, WritesOfOtherThreadsNeverInterleaveWithTheWriter)
{
  start(100);
  driver_->set_mode(PeerMode::Answer);
  const int per_thread = 100;
  std::string big(3000, 'x');
  std::thread other([&] {
    for (int i = 0; i < per_thread; i++) {
      vbuf_t frame;
      vbuf_init0(&frame);
      vbuf_append(&frame, ("R " + big + "\n").c_str());
      EXPECT_EQ(cc_write_vbuf(cc_, &frame), 0);
      vbuf_freeptr(&frame);
    }
  });
  for (int id = 1; id <= per_thread; id++) {
    ASSERT_EQ(send(entry(id)), 0);
    write_pending();
  }
  other.join();
  // The peer counts the other thread's frames as it reads them, which may
  // be after the last answer came back.
  ASSERT_TRUE(wait_for([&] {
    write_pending();
    return completions() == (size_t)per_thread && driver_->frames() >= 2 * per_thread;
  }));
  EXPECT_EQ(driver_->frames(), 2 * per_thread);
  EXPECT_EQ(driver_->malformed(), 0);
}

TEST_F(ConnectorSend, TwoPartEntryWithARefusedPartFailsWithTheFirstPartsId)
{
  start(5);
  driver_->set_mode(PeerMode::Silent);
  QE *qe = entry(30, YRP_MSGTYPE_NORMAL);
  send_parts(qe, 2);
  ASSERT_TRUE(driver_->wait_frames(2));
  ASSERT_TRUE(driver_->answer_one(0));
  ASSERT_TRUE(driver_->answer_one(88));
  ASSERT_EQ(completions(), 1u);
  std::lock_guard<std::mutex> hold(seen_lock);
  const seen_t &s = seen["30"];
  EXPECT_EQ(s.acked, 1);
  EXPECT_EQ(s.naked, 1);
  EXPECT_EQ(s.smscid, "smsc-" + std::to_string(cc_->trn - 2));
  EXPECT_EQ(s.reason, 88);
  EXPECT_EQ(outstanding(), 0);
}

TEST_F(ConnectorSend, AnsweredEntryWithoutAnIdTakesItsOwn)
{
  start(5);
  driver_->set_mode(PeerMode::Silent);
  QE *qe = entry(40, YRP_MSGTYPE_NORMAL);
  send_parts(qe, 1);
  ASSERT_TRUE(driver_->wait_frames(1));
  // An answer without a next-hop id on a connector without DLR_SUPPORT.
  int trn = cc_->trn - 1;
  connectorthread_t *reader = connectorthread_create(cc_, CT_ROLE_READER);
  ct_update(reader);
  connector_handle_response(reader, trn, 4, 0, nullptr, 0, nullptr, 0);
  connectorthread_free(reader);
  std::lock_guard<std::mutex> hold(seen_lock);
  EXPECT_EQ(seen["40"].smscid, "40");
  EXPECT_EQ(seen["40"].acked, 1);
}

// A number released by an answer can be taken again before the answer's
// record has left the window, when the window is short of numbers (UCP has
// 99 for a window of 99): the writer records its next operation under it
// beside the answered one. The answer takes the older record, and the new
// one stays until its own answer.
std::atomic<bool> retake_armed{false};

void retaking_clear_slot(connectorchild_t *cc, int trn)
{
  if (!retake_armed.exchange(false))
    return;
  opsent_t *next = opsent_create(); // the writer's next operation
  next->trn = trn;
  next->operation = 4;
  next->created = xgetsecs2("test");
  next->expires = next->created + 30;
  cc_opssent_append(cc, next);
}

TEST_F(ConnectorSend, NumberTakenAgainBeforeItsAnswerIsHandledKeepsTheNewOperation)
{
  start(5);
  driver_->set_mode(PeerMode::Silent);
  static const connector_driver_t table = [] {
    connector_driver_t t = *WindowedDriver::driver_table();
    t.clear_trn = retaking_clear_slot;
    return t;
  }();
  c_->driver = &table;
  QE *qe = entry(45, YRP_MSGTYPE_NORMAL);
  send_parts(qe, 1);
  ASSERT_TRUE(driver_->wait_frames(1));
  int trn = cc_->trn - 1;
  connectorthread_t *reader = connectorthread_create(cc_, CT_ROLE_READER);
  ct_update(reader);

  retake_armed = true;
  connector_handle_response(reader, trn, 4, 0, "smsc-45", 0, nullptr, 0);
  EXPECT_FALSE(retake_armed.load()) << "the number was released";
  {
    std::lock_guard<std::mutex> hold(seen_lock);
    EXPECT_EQ(seen["45"].acked, 1);
  }
  ASSERT_EQ(outstanding(), 1) << "the record of the operation that took the number again";
  mutex_lock(cc_->opssent_lock);
  auto *left = static_cast<opsent_t *>(pbuf_getat(cc_->opssent, 0));
  EXPECT_EQ(left->trn, trn);
  EXPECT_EQ(left->qepdu, nullptr) << "the new operation's, not the answered one's";
  mutex_unlock(cc_->opssent_lock);

  // That operation's own answer finds it.
  std::vector<std::string> logged =
      quztest::captured([&] { connector_handle_response(reader, trn, 4, 0, "smsc-46", 0, nullptr, 0); });
  EXPECT_FALSE(any_contains(logged, "Could not find operation with trn")) << join(logged);
  EXPECT_EQ(outstanding(), 0);
  connectorthread_free(reader);
}

TEST_F(ConnectorSend, StatusOfAnAttemptFollowsDlrSupport)
{
  start(5);
  connectorthread_t *ct = driver_->writer();
  EXPECT_EQ(connector_yrp_status_after_send(ct, 0), YRP_STATUS_FAILED);
  EXPECT_EQ(connector_yrp_status_after_send(ct, QE_AFTER_SEND_FROM_UNLOCK), YRP_STATUS_DELIVERED);
  connector_setflags(c_, 1, CONNF2_DLR_SUPPORT);
  EXPECT_EQ(connector_yrp_status_after_send(ct, QE_AFTER_SEND_FROM_UNLOCK), YRP_STATUS_RELAYED);

  struct {
    int dlr_support;
    int nodlr;
    int proxied;
    int status;
    int report;
  } cases[] = {
      {1, 0, 0, YRP_STATUS_RELAYED, 0}, {1, 0, 0, YRP_STATUS_FAILED, 1}, {0, 0, 0, YRP_STATUS_DELIVERED, 1},
      {0, 1, 0, YRP_STATUS_DELIVERED, 0}, {0, 0, 1, YRP_STATUS_FAILED, 0},
  };
  for (const auto &k : cases) {
    connector_clearflags(c_, 1, CONNF2_DLR_SUPPORT);
    connector_clearflags(c_, 0, CONNF_NODLR);
    if (k.dlr_support)
      connector_setflags(c_, 1, CONNF2_DLR_SUPPORT);
    if (k.nodlr)
      connector_setflags(c_, 0, CONNF_NODLR);
    QE *qe = entry(50);
    if (k.proxied)
      qe->flags |= QE_FLAG_PROXIED;
    EXPECT_EQ(connector_generate_dlr(c_, qe, k.status), k.report)
        << k.dlr_support << k.nodlr << k.proxied << " status " << k.status;
    qe_free(qe);
  }
  EXPECT_EQ(connector_generate_dlr(nullptr, nullptr, YRP_STATUS_FAILED), 0);
}

} // namespace
