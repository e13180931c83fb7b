// The connector queues: queue order by priority, hold time and retry
// offset; per-user keys on incoming connectors; the instance, proxy, hold,
// deferred-time and connection rules of the dequeue; the ONE and ALL
// flags; the enqueue results; sizes; and which waiting instances an
// insertion wakes.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>

#include "../../connector/send/connector_send.h"
#include "../../connector/session/session.h"
#include "accessuser.h"
#include "buff.h"
#include "child_run.h"
#include "connector.h"
#include "listtype.h"
#include "queues.h"
#include "queuetype.h"
#include "quzd.h"
#include "seqno.h"
#include "wait_for.h"
#include "xtime.h"

namespace {

struct TestInstance {
  connectorchild_t cc{};
  char nameno[32];
  accessuser_t au{};
  char user[16];
};

// A connector record as the engine would make it, with n instances and
// its session-less instance.
struct TestConnector {
  connector_t c{};
  connectorchild_t dummy{};
  std::vector<TestInstance *> kids;
  char name[16];

  TestConnector(const char *n, int type, int ninstances)
  {
    snprintf(name, sizeof name, "%s", n);
    c.name = name;
    c.type = type;
    c.flaglock = mutex_create2(__func__);
    c.queuelock = mutex_create2(__func__);
    c.expire_at_lock = mutex_create2(__func__);
    c.retry_offset_lock = mutex_create2(__func__);
    c.queuesizelock = mutex_create2(__func__);
    c.expire_at = 0x7fffffff;
    c.queues = tree_create(PBUF_NOFREE);
    c.children = pbuf_create(4, 0, PBUF_NOFREE);
    init_instance(&dummy, -1, nullptr);
    c.dummychild = &dummy;
    for (int i = 0; i < ninstances; i++) {
      auto *t = new TestInstance();
      snprintf(t->nameno, sizeof t->nameno, "(%s,%d)", name, i);
      init_instance(&t->cc, i, t->nameno);
      kids.push_back(t);
      pbuf_append(c.children, &t->cc);
    }
  }

  void init_instance(connectorchild_t *cc, int number, char *nameno)
  {
    cc->connector = &c;
    cc->instance = number;
    cc->nameno = nameno;
    cc->queuelock = mutex_create2(__func__);
    cc->userlock = mutex_create2(__func__);
    cc->cond = kjocond_create();
    vbuf_init0(&cc->username);
  }

  void free_instance(connectorchild_t *cc)
  {
    mutex_destroy(cc->queuelock);
    mutex_destroy(cc->userlock);
    kjocond_free(cc->cond);
    vbuf_freeptr(&cc->username);
    kjo_free(cc->remoteip);
  }

  ~TestConnector()
  {
    queue_clear_arg_t arg{&dummy, 0};
    pbuf_t *lists = tree_extractbyfunc(c.queues, [](void *, void *) { return 1; }, nullptr);
    for (int i = 0; i < pbuf_size(lists); i++)
      queue_clear_list(static_cast<list_t *>(pbuf_getat(lists, i)), &arg);
    pbuf_free(lists);
    tree_free(c.queues);
    pbuf_free(c.children);
    free_instance(&dummy);
    for (TestInstance *t : kids) {
      free_instance(&t->cc);
      delete t;
    }
    mutex_destroy(c.flaglock);
    mutex_destroy(c.queuelock);
    mutex_destroy(c.expire_at_lock);
    mutex_destroy(c.retry_offset_lock);
    mutex_destroy(c.queuesizelock);
  }

  connectorchild_t *kid(int i) { return &kids[(size_t)i]->cc; }

  // Binds instance i as user (receive-only when rx).
  void bind(int i, const char *user, bool rx = false)
  {
    TestInstance *t = kids[(size_t)i];
    snprintf(t->user, sizeof t->user, "%s", user);
    t->au.user = t->user;
    t->au.flags = rx ? ACCESSUSER_FLAG_RX : 0;
    t->cc.au = &t->au;
    vbuf_init(&t->cc.username);
    vbuf_append(&t->cc.username, user);
  }

  void setflags(int word, int bits)
  {
    int *w = word == 0 ? &c.flags : word == 1 ? &c.flags2 : &c.flags3;
    *w |= bits;
  }

  int listsize(const char *key)
  {
    vbuf_t k;
    vbuf_init0(&k);
    vbuf_append(&k, key);
    auto *l = static_cast<list_t *>(tree_getvalue(c.queues, &k));
    vbuf_freeptr(&k);
    return l != nullptr ? list_size(l) : -1;
  }
};

struct timeval now_tv()
{
  struct timeval tv;
  xgettime2(&tv.tv_sec, &tv.tv_usec);
  return tv;
}

// An entry with a numeric id, created an hour ago so that it is sendable.
QE *entry(int64_t id, int qpriority = 3)
{
  QE *qe = qe_create_at(xgetsecs2(__func__) - 3600);
  qe_setid(qe, id, nullptr);
  qe_option_replaceint(qe, YRP_KEY_QPRIORITY, qpriority);
  return qe;
}

// Takes one entry for instance cc (no waiting); its id or -1.
int64_t take(connectorchild_t *cc, int flags = 0, struct timeval *next = nullptr)
{
  struct timeval now = now_tv();
  struct timeval nx = now;
  nx.tv_sec += 1;
  QE *qe = connector_getqeorwait(cc, flags, nullptr, &now, nullptr, next != nullptr ? next : &nx);
  if (qe == nullptr)
    return -1;
  int64_t id = qe_id_i(qe);
  qe_free2(qe, 0);
  return id;
}

class Queues : public ::testing::Test {
protected:
  static void SetUpTestSuite()
  {
    connector_init(); // installs the calls that run upward between the engine's jobs
    yrp_init_options();
    list_add_registrar(LISTTYPE_AVL_TOVRA, avl_tovra_register);
  }
  static void TearDownTestSuite() { yrp_options_shutdown(); }
  void SetUp() override { saved_orphans_ = orphans_maxsize; }
  void TearDown() override { orphans_maxsize = saved_orphans_; }
  int saved_orphans_ = 0;
};

// ---- queue order -----------------------------------------------------------

TEST_F(Queues, OrderIsPriorityThenHoldTimeThenRetryOffset)
{
  struct Case {
    int64_t id;
    int qpriority;
    int hold_ago;        // seconds before now the entry's hold ended
    int64_t retry_offset;
  };
  // Listed in the order they must come out; inserted in reverse.
  const std::vector<Case> cases = {
      {50, 0, 10, 9},    // highest priority first, whatever else
      {40, 1, 300, 0},   // then, within a priority, the earliest hold
      {30, 1, 200, 0},
      {20, 1, 100, 1},   // equal holds: the lower retry offset first
      {21, 1, 100, 2},
      {10, 3, 1000, 0},  // default priority last
  };
  TestConnector out("out", CONNECTOR_TYPE_OUTGOING, 1);
  time_t now = xgetsecs2(__func__);
  for (auto it = cases.rbegin(); it != cases.rend(); ++it) {
    QE *qe = entry(it->id, it->qpriority);
    qe->holduntil.tv_sec = now - it->hold_ago;
    qe->retry_offset = it->retry_offset;
    ASSERT_EQ(connector_addqe(&out.c, qe), 0);
  }
  for (const Case &c : cases)
    EXPECT_EQ(take(out.kid(0)), c.id);
  EXPECT_EQ(take(out.kid(0)), -1);
}

TEST_F(Queues, HeldEntryIsSkippedAndLowersTheWakeUpTime)
{
  TestConnector out("out", CONNECTOR_TYPE_OUTGOING, 1);
  struct timeval now = now_tv();
  QE *held = entry(1);
  held->holduntil = now;
  held->holduntil.tv_usec = 0;
  held->holduntil.tv_sec += 3;
  QE *soon = entry(2);
  ASSERT_EQ(connector_addqe(&out.c, held), 0);

  // Only a later entry: nothing is taken and the wake-up time stays one
  // second ahead (the held entry's time is later).
  struct timeval next = now;
  next.tv_sec += 1;
  QE *qe = connector_getqeorwait(out.kid(0), 0, nullptr, &now, nullptr, &next);
  EXPECT_EQ(qe, nullptr);
  EXPECT_EQ(next.tv_sec, now.tv_sec + 1);

  // An entry held 0.2 s longer than now makes it the wake-up time.
  soon->holduntil = now;
  soon->holduntil.tv_usec += 200000;
  if (soon->holduntil.tv_usec >= 1000000) {
    soon->holduntil.tv_sec++;
    soon->holduntil.tv_usec -= 1000000;
  }
  ASSERT_EQ(connector_addqe(&out.c, soon), 0);
  next = now;
  next.tv_sec += 1;
  qe = connector_getqeorwait(out.kid(0), 0, nullptr, &now, nullptr, &next);
  EXPECT_EQ(qe, nullptr);
  EXPECT_EQ(next.tv_sec, soon->holduntil.tv_sec);
  EXPECT_EQ(next.tv_usec, soon->holduntil.tv_usec);

  // Ignoring hold times takes both, in queue order.
  EXPECT_EQ(take(out.kid(0), QE_MATCH_IGNORE_HOLD), 2);
  EXPECT_EQ(take(out.kid(0), QE_MATCH_IGNORE_HOLD), 1);
}

// Runs of held entries in front of due ones: the dequeue passes over each
// run, takes the due entries behind them (one behind the priority-1 run,
// one behind both) and still learns the earliest hold of any run.
TEST_F(Queues, DueEntriesBehindHeldOnesAreTakenAndTheEarliestHoldIsTheWakeUp)
{
  TestConnector out("out", CONNECTOR_TYPE_OUTGOING, 1);
  struct timeval now = now_tv();
  auto held = [&](int64_t id, int qpriority, int secs) {
    QE *qe = entry(id, qpriority);
    qe->holduntil = now;
    qe->holduntil.tv_sec += secs;
    return qe;
  };
  for (int i = 0; i < 200; i++)
    ASSERT_EQ(connector_addqe(&out.c, held(100 + i, 1, 5 + i % 7)), 0);
  for (int i = 0; i < 200; i++)
    ASSERT_EQ(connector_addqe(&out.c, held(400 + i, 3, 2 + i % 5)), 0);
  ASSERT_EQ(connector_addqe(&out.c, entry(9, 3)), 0); // due, after the priority-1 run
  ASSERT_EQ(connector_addqe(&out.c, entry(8, 5)), 0); // due, a later priority

  struct timeval next = now;
  next.tv_sec += 60;
  EXPECT_EQ(take(out.kid(0), 0, &next), 9);
  EXPECT_EQ(take(out.kid(0), 0, &next), 8);
  struct timeval wake = now;
  wake.tv_sec += 60;
  EXPECT_EQ(take(out.kid(0), 0, &wake), -1);
  EXPECT_EQ(wake.tv_sec, now.tv_sec + 2); // the earliest hold of either run
  EXPECT_EQ(wake.tv_usec, now.tv_usec);
  EXPECT_EQ(connector_queuesize(&out.c, 0, 0), 400);
}

TEST_F(Queues, DeferredEntriesWaitOnlyWithUseDelTime)
{
  TestConnector out("out", CONNECTOR_TYPE_OUTGOING, 1);
  QE *qe = entry(7);
  qe->deltime = xgetsecs2(__func__) + 3600;
  ASSERT_EQ(connector_addqe(&out.c, qe), 0);
  out.setflags(0, CONNF_USEDELTIME);
  EXPECT_EQ(take(out.kid(0)), -1);
  out.c.flags &= ~CONNF_USEDELTIME;
  EXPECT_EQ(take(out.kid(0)), 7);
}

// ---- who takes what --------------------------------------------------------

TEST_F(Queues, UserEntriesGoOnlyToThatUserThenTheSharedList)
{
  TestConnector in("in", CONNECTOR_TYPE_INCOMING, 2);
  in.bind(0, "a");
  in.bind(1, "b");
  QE *for_a = entry(1);
  vbuf_append(&qe_rare(for_a)->xusername, "a");
  ASSERT_EQ(connector_addqe(&in.c, for_a), 0);
  ASSERT_EQ(connector_addqe(&in.c, entry(2)), 0);
  EXPECT_EQ(in.listsize("a"), 1);
  EXPECT_EQ(in.listsize(" "), 1);

  EXPECT_EQ(connectorchild_queuesize(in.kid(0)), 2);
  EXPECT_EQ(connectorchild_queuesize(in.kid(1)), 1); // "b" has no list: the shared one
  EXPECT_EQ(connector_queuesize(&in.c, 0, 0), 2);

  EXPECT_EQ(take(in.kid(1)), 2); // b: only the shared entry
  EXPECT_EQ(take(in.kid(1)), -1);
  ASSERT_EQ(connector_addqe(&in.c, entry(3)), 0);
  EXPECT_EQ(take(in.kid(0)), 1); // a: its own list first
  EXPECT_EQ(take(in.kid(0)), 3); // then the shared list
  EXPECT_EQ(take(in.kid(0)), -1);
}

TEST_F(Queues, ChosenInstanceAndProxyRules)
{
  TestConnector in("in", CONNECTOR_TYPE_INCOMING, 3);
  for (int i = 0; i < 3; i++)
    in.bind(i, "u");
  QE *for_two = entry(1);
  for_two->instance = 2;
  vbuf_append(&qe_rare(for_two)->xusername, "u"); // a chosen instance overrides the user key
  ASSERT_EQ(connector_addqe(&in.c, for_two), 0);
  EXPECT_EQ(in.listsize(" "), 1);
  EXPECT_NE(for_two->flags & QE_FLAG_KEEP_IN_MEMORY, 0);
  EXPECT_EQ(take(in.kid(0)), -1);
  EXPECT_EQ(take(in.kid(1)), -1);
  EXPECT_EQ(take(in.kid(2)), 1);

  // An instance paired with a proxy partner never takes an entry that was
  // not meant for it.
  ASSERT_EQ(connector_addqe(&in.c, entry(2)), 0);
  in.kid(0)->proxy_state = PROXY_CONNECTED;
  EXPECT_EQ(take(in.kid(0)), -1);
  EXPECT_EQ(take(in.kid(1)), 2);
}

TEST_F(Queues, ReportsGoBackOverTheirOwnConnection)
{
  // REMOTEIP_OUT names the connection an entry (a report) belongs to: the
  // instance on that address takes it, another session of the same user
  // leaves it, an address no session has any instance may take.
  struct Case {
    const char *my_ip;
    const char *out;
    int expected;
  };
  const Case cases[] = {
      {"10.0.0.1", "10.0.0.1", 1},
      {"10.0.0.1", "10.0.0.2", 0}, // the user's other session
      {"10.0.0.1", "10.0.0.9", 1},
      {"10.0.0.1", nullptr, 1},
      {nullptr, "10.0.0.2", 1},    // no network peer: no test
  };
  TestConnector in("in", CONNECTOR_TYPE_INCOMING, 1);
  for (const Case &c : cases) {
    QE *qe = entry(1);
    if (c.out != nullptr)
      qe_option_add(qe, YRP_KEY_REMOTEIP_OUT, c.out);
    struct timeval now = now_tv();
    qe_match_t match;
    qe_match_init(in.kid(0), &match, &now, 0);
    kjo_free(match.my_ip);
    match.my_ip = c.my_ip != nullptr ? xstrdup(c.my_ip) : nullptr;
    pbuf_append(match.other_ips, xstrdup("10.0.0.2"));
    EXPECT_EQ(qe_oktosend(qe, &match), c.expected) << (c.my_ip ? c.my_ip : "-") << " " << (c.out ? c.out : "-");
    qe_match_clear(&match);
    qe_free2(qe, 0);
  }
}

// A session whose peer reads nothing of what it is sent, seen as the
// engine sees it: the answers waiting for its writer at their bound, or
// its connection (a socket pair here) without room for more.
class BackedUpSession {
public:
  enum Backlog { kNone, kConnection, kAnswers };

  BackedUpSession(connectorchild_t *cc, Backlog backlog) : cc_(cc)
  {
    EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv_), 0);
    cc->FD = fd_create();
    fd_fb_create(cc->FD, sv_[0]);
    cc->pending_replies = pbuf_create(4, 0, PBUF_NOFREE);
    cc->pending_replies_lock = mutex_create2(__func__);
    if (backlog == kConnection) {
      char block[4096] = {};
      while (send(sv_[0], block, sizeof block, MSG_DONTWAIT) > 0) {
      }
    }
    if (backlog == kAnswers)
      for (int i = 0; i < CC_MAX_WAITING_ANSWERS; i++)
        pbuf_append(cc->pending_replies, oppending_create());
  }
  ~BackedUpSession()
  {
    read_all();
    while (pbuf_size(cc_->pending_replies) > 0)
      oppending_free(static_cast<oppending_t *>(pbuf_extractlast(cc_->pending_replies)));
    pbuf_free(cc_->pending_replies);
    mutex_destroy(cc_->pending_replies_lock);
    BUFF *fb = fd_fb_get_for_close(cc_->FD);
    fd_fb_release(cc_->FD, fb);
    fd_fb_release(cc_->FD, fb);
    fd_free(cc_->FD);
    close(sv_[1]);
    cc_->FD = nullptr;
    cc_->pending_replies = nullptr;
    cc_->pending_replies_lock = nullptr;
  }
  BackedUpSession(const BackedUpSession &) = delete;
  BackedUpSession &operator=(const BackedUpSession &) = delete;

  // The peer reads again: what waited is read, and the writer writes the answers.
  void read_all()
  {
    char block[4096];
    while (recv(sv_[1], block, sizeof block, MSG_DONTWAIT) > 0) {
    }
    while (pbuf_size(cc_->pending_replies) > 0)
      oppending_free(static_cast<oppending_t *>(pbuf_extractlast(cc_->pending_replies)));
  }

private:
  connectorchild_t *cc_;
  int sv_[2] = {-1, -1};
};

TEST_F(Queues, ABackedUpSessionLeavesItsUsersEntryToOneThatReads)
{
  struct Case {
    const char *what;
    BackedUpSession::Backlog backlog;
    int taker; // the instance that gets the entry
  };
  const Case cases[] = {
      {"nothing waits", BackedUpSession::kNone, 0},
      {"its connection is full", BackedUpSession::kConnection, 1},
      {"its answers are at their bound", BackedUpSession::kAnswers, 1},
  };
  int64_t id = 1;
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    TestConnector in("in", CONNECTOR_TYPE_INCOMING, 2);
    in.bind(0, "u");
    in.bind(1, "u");
    BackedUpSession session(in.kid(0), c.backlog);
    QE *receipt = entry(id);
    vbuf_append(&qe_rare(receipt)->xusername, "u");
    ASSERT_EQ(connector_addqe(&in.c, receipt), 0);
    EXPECT_EQ(take(in.kid(0)), c.taker == 0 ? id : -1);
    EXPECT_EQ(take(in.kid(1)), c.taker == 1 ? id : -1);
    id++;
  }
}

TEST_F(Queues, AnEntryWaitsForItsUsersBackedUpSessionUntilItsPeerReads)
{
  TestConnector in("in", CONNECTOR_TYPE_INCOMING, 2);
  in.bind(0, "u");
  in.bind(1, "other");
  BackedUpSession session(in.kid(0), BackedUpSession::kConnection);
  QE *receipt = entry(7);
  vbuf_append(&qe_rare(receipt)->xusername, "u");
  ASSERT_EQ(connector_addqe(&in.c, receipt), 0);
  EXPECT_EQ(take(in.kid(0)), -1);
  EXPECT_EQ(take(in.kid(1)), -1);
  EXPECT_EQ(in.listsize("u"), 1);
  session.read_all();
  EXPECT_EQ(take(in.kid(0)), 7);
}

TEST_F(Queues, HoldAndForcedCloseYieldNothing)
{
  TestConnector out("out", CONNECTOR_TYPE_OUTGOING, 1);
  ASSERT_EQ(connector_addqe(&out.c, entry(1)), 0);
  QE *held = entry(2);
  held->holduntil.tv_sec = xgetsecs2(__func__) + 3600;
  ASSERT_EQ(connector_addqe(&out.c, held), 0);

  out.setflags(0, CONNF_HOLD);
  EXPECT_EQ(take(out.kid(0)), -1);
  EXPECT_EQ(take(out.kid(0), QE_MATCH_IGNORE_HOLD), -1); // the live flag still holds
  connector_clear_queue(out.kid(0));
  EXPECT_EQ(connector_queuesize(&out.c, 0, 0), 2);
  out.c.flags = 0;

  out.setflags(1, CONNF2_FORCED_CLOSED);
  EXPECT_EQ(take(out.kid(0)), -1);
  out.c.flags2 = 0;

  // Clearing takes the entry held by its own time as well.
  connector_clear_queue(out.kid(0));
  EXPECT_EQ(connector_queuesize(&out.c, 0, 0), 0);
}

TEST_F(Queues, OneAndAllFlagsOfABoundClient)
{
  TestConnector in("in", CONNECTOR_TYPE_INCOMING, 1);
  in.bind(0, "rx", true);
  for (int id = 1; id <= 3; id++)
    ASSERT_EQ(connector_addqe(&in.c, entry(id)), 0);

  EXPECT_EQ(take(in.kid(0)), -1); // receive-only: nothing is sent

  in.kid(0)->flags = CCF_ONE;
  struct timeval soon = now_tv();
  soon.tv_usec = (soon.tv_usec + 1000) % 1000000; // a short wait
  EXPECT_EQ(take(in.kid(0), QE_MATCH_WAIT | QE_MATCH_ONLY_WAIT, &soon), -1); // 0x081 takes nothing
  EXPECT_EQ(in.kid(0)->flags, CCF_ONE);
  EXPECT_EQ(take(in.kid(0)), 1);
  EXPECT_EQ(in.kid(0)->flags, 0);
  EXPECT_EQ(take(in.kid(0)), -1);

  in.kid(0)->flags = CCF_ALL;
  EXPECT_EQ(take(in.kid(0)), 2);
  EXPECT_EQ(take(in.kid(0)), 3);
  EXPECT_EQ(in.kid(0)->flags, CCF_ALL);
  EXPECT_EQ(take(in.kid(0)), -1); // nothing left: ALL is cleared
  EXPECT_EQ(in.kid(0)->flags, 0);
}

TEST_F(Queues, IncomingInstanceWithoutUserSendsOnlyAsConnectedProxy)
{
  TestConnector in("in", CONNECTOR_TYPE_INCOMING, 1);
  ASSERT_EQ(connector_addqe(&in.c, entry(1)), 0);
  EXPECT_EQ(connectorchild_can_send(in.kid(0)), 0);
  in.kid(0)->proxy_state = PROXY_CONNECTED;
  EXPECT_EQ(connectorchild_can_send(in.kid(0)), 0); // the login is not answered
  TestConnector out("out", CONNECTOR_TYPE_OUTGOING, 1);
  EXPECT_EQ(connectorchild_can_send(out.kid(0)), 1);
}

// ---- enqueue ---------------------------------------------------------------

TEST_F(Queues, EnqueueResults)
{
  TestConnector in("in", CONNECTOR_TYPE_INCOMING, 1);
  TestConnector out("out", CONNECTOR_TYPE_OUTGOING, 1);

  qeid_t id{};
  EXPECT_EQ(connector_addqe_and_log(in.kid(0), &out.c, entry(1000000000000042LL), ADDQE_NOLOG, &id), ADDQE_OK);
  EXPECT_EQ(id.i, 1000000000000042LL);
  EXPECT_STREQ(id.s, "1000000000000042");
  EXPECT_EQ(connector_queuesize(&out.c, 0, 0), 1);

  orphans_maxsize = -1;
  EXPECT_EQ(connector_addqe_and_log(in.kid(0), nullptr, entry(2), ADDQE_NOLOG, nullptr), ADDQE_NOROUTE);
  orphans_maxsize = 10;
  EXPECT_EQ(connector_addqe_and_log(in.kid(0), nullptr, entry(3), ADDQE_NOLOG, nullptr), ADDQE_OK);

  // A target that cannot queue (no instance at all): the entry is freed.
  TestConnector broken("broken", CONNECTOR_TYPE_OUTGOING, 0);
  broken.c.dummychild = nullptr;
  EXPECT_EQ(connector_addqe_and_log(in.kid(0), &broken.c, entry(4), ADDQE_NOLOG, nullptr), ADDQE_FAILED);
  EXPECT_EQ(connector_addqe_and_log(in.kid(0), &out.c, nullptr, 0, nullptr), ADDQE_OK);
}

TEST_F(Queues, EntryThatGetsNoIdIsRefused)
{
  // The id file cannot be written (a file size limit of 0), so no id can
  // be issued: the entry is refused with 7 and not queued.
  ChildRun r = run_in_child([] {
    signal(SIGXFSZ, SIG_IGN);
    char tmpl[] = "/tmp/quz_qid_XXXXXX";
    std::string dir = mkdtemp(tmpl);
    seqno_setup_t s{};
    s.spooldir = dir.c_str();
    s.window = 1;
    s.restart = -1;
    s.schema = -1;
    if (qe_seqno_init2(&s) == 0) {
      TestConnector in("in", CONNECTOR_TYPE_INCOMING, 1), out("out", CONNECTOR_TYPE_OUTGOING, 1);
      struct rlimit saved, none;
      getrlimit(RLIMIT_FSIZE, &saved);
      none = saved;
      none.rlim_cur = 0;
      setrlimit(RLIMIT_FSIZE, &none);
      int rc = connector_addqe_and_log(in.kid(0), &out.c, qe_create(), ADDQE_NOLOG, nullptr);
      setrlimit(RLIMIT_FSIZE, &saved);
      printf("rc=%d queued=%d\n", rc, connector_queuesize(&out.c, 0, 0));
      qe_seqno_shutdown();
    }
    std::filesystem::remove_all(dir);
  });
  EXPECT_NE(r.out.find("rc=7 queued=0\n"), std::string::npos) << r.out;
}

TEST_F(Queues, EnqueueLowersTheConnectorsExpiryTime)
{
  TestConnector out("out", CONNECTOR_TYPE_OUTGOING, 1);
  QE *qe = entry(1);
  time_t start = xgetsecs2(__func__);
  qe_option_replacetime(qe, YRP_KEY_STARTSECS, start);
  qe_option_replaceint(qe, YRP_KEY_VP, 600);
  ASSERT_EQ(connector_addqe(&out.c, qe), 0);
  EXPECT_EQ(out.c.expire_at, start + 600);
  ASSERT_EQ(connector_addqe(&out.c, entry(2)), 0); // never expires: unchanged
  EXPECT_EQ(out.c.expire_at, start + 600);
}

TEST_F(Queues, RetryOffsetCounts)
{
  TestConnector out("out", CONNECTOR_TYPE_OUTGOING, 0);
  EXPECT_EQ(connector_get_retry_offset(&out.c), 1);
  EXPECT_EQ(connector_get_retry_offset(&out.c), 2);
  EXPECT_EQ(connector_get_retry_offset(nullptr), 0);
}

TEST_F(Queues, TotalSizeSkipsConnectorsThatAreGone)
{
  TestConnector a("a", CONNECTOR_TYPE_OUTGOING, 1), b("b", CONNECTOR_TYPE_OUTGOING, 1);
  ASSERT_EQ(connector_addqe(&a.c, entry(1)), 0);
  ASSERT_EQ(connector_addqe(&b.c, entry(2)), 0);
  ASSERT_EQ(connector_addqe(&b.c, entry(3)), 0);
  pbuf_t *saved = connectors;
  connectors = pbuf_create(4, 0, PBUF_NOFREE);
  pbuf_append(connectors, &a.c);
  pbuf_append(connectors, nullptr);
  pbuf_append(connectors, &b.c);
  EXPECT_EQ(connectors_totalqueuesize(0), 3);
  b.setflags(1, CONNF2_GONE);
  EXPECT_EQ(connectors_totalqueuesize(0), 1);
  pbuf_free(connectors);
  connectors = saved;
}

// ---- waiting ----------------------------------------------------------------

TEST_F(Queues, WaitingInstanceIsWokenByAnInsertion)
{
  TestConnector out("out", CONNECTOR_TYPE_OUTGOING, 1);
  std::atomic<int64_t> got{-1};
  std::thread sender([&] {
    // Waits in slices until the entry arrives; each empty look waits on
    // the instance's condition, which the insertion signals.
    for (int i = 0; i < 200 && got.load() < 0; i++) {
      struct timeval now = now_tv(), next = now;
      next.tv_sec += 1;
      QE *qe = connector_getqeorwait(out.kid(0), QE_MATCH_WAIT, nullptr, &now, nullptr, &next);
      if (qe != nullptr) {
        got = qe_id_i(qe);
        qe_free2(qe, 0);
      }
    }
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  ASSERT_EQ(connector_addqe(&out.c, entry(9)), 0);
  sender.join();
  EXPECT_EQ(got.load(), 9);
}

TEST_F(Queues, InsertionWakesOnlyWaitingInstancesThatCanTakeTheEntry)
{
  // Instances 0 and 2 are bound as "a", 1 as "b", 3 as "c". Instance 2 has
  // just taken an entry (busy, it looks again by itself); the others looked
  // and found nothing, so they wait.
  TestConnector in("in", CONNECTOR_TYPE_INCOMING, 4);
  in.bind(0, "a");
  in.bind(1, "b");
  in.bind(2, "a");
  in.bind(3, "c");
  QE *first = entry(1);
  vbuf_append(&qe_rare(first)->xusername, "a");
  ASSERT_EQ(connector_addqe(&in.c, first), 0);
  EXPECT_EQ(take(in.kid(2)), 1);
  for (int i : {0, 1, 3})
    EXPECT_EQ(take(in.kid(i)), -1);
  auto wakeups = [&] {
    std::vector<unsigned> n;
    for (int i = 0; i < 4; i++)
      n.push_back(in.kid(i)->queue_wakeups);
    return n;
  };
  ASSERT_EQ(wakeups(), (std::vector<unsigned>{0, 0, 0, 0}));

  struct Step {
    const char *user;   // the entry's user key; nullptr: the shared list
    int instance;       // a chosen instance, or -1
    std::vector<unsigned> expected;
  };
  const Step steps[] = {
      {"a", -1, {1, 0, 0, 0}},    // only the waiting reader of "a"'s list
      {"a", -1, {1, 0, 0, 0}},    // woken already: it will see this one too
      {nullptr, -1, {1, 1, 0, 1}}, // the shared list: every waiting instance
      {"b", -1, {1, 1, 0, 1}},    // "b" was woken by the shared entry
      {nullptr, 3, {1, 1, 0, 1}}, // chosen instance 3, woken already
  };
  int64_t id = 10;
  for (const Step &st : steps) {
    QE *qe = entry(id++);
    if (st.user != nullptr)
      vbuf_append(&qe_rare(qe)->xusername, st.user);
    qe->instance = st.instance;
    ASSERT_EQ(connector_addqe(&in.c, qe), 0);
    EXPECT_EQ(wakeups(), st.expected) << id - 1;
  }

  // Instance 3 takes its entries and looks again: waiting again, it is
  // woken by the next entry chosen for it, and by nothing for "a".
  EXPECT_NE(take(in.kid(3)), -1);
  EXPECT_NE(take(in.kid(3)), -1);
  EXPECT_EQ(take(in.kid(3)), -1);
  QE *for_a = entry(20);
  vbuf_append(&qe_rare(for_a)->xusername, "a");
  ASSERT_EQ(connector_addqe(&in.c, for_a), 0);
  QE *for_3 = entry(21);
  for_3->instance = 3;
  ASSERT_EQ(connector_addqe(&in.c, for_3), 0);
  EXPECT_EQ(wakeups(), (std::vector<unsigned>{1, 1, 0, 2}));
}

TEST_F(Queues, InstanceWaitingOnItsConditionGetsTheEntryForItsUser)
{
  // Two instance threads wait on their conditions in long slices; an entry
  // for "a" wakes the thread of "a" only, and it takes the entry.
  TestConnector in("in", CONNECTOR_TYPE_INCOMING, 2);
  in.bind(0, "a");
  in.bind(1, "b");
  std::atomic<bool> stop{false};
  std::atomic<int64_t> got[2] = {-1, -1};
  auto sender = [&](int i) {
    while (!stop.load()) {
      struct timeval now = now_tv(), next = now;
      next.tv_sec += 1;
      QE *qe = connector_getqeorwait(in.kid(i), QE_MATCH_WAIT, nullptr, &now, nullptr, &next);
      if (qe != nullptr) {
        got[i] = qe_id_i(qe);
        qe_free2(qe, 0);
      }
    }
  };
  std::thread a(sender, 0), b(sender, 1);
  // Both have started a dequeue: from then on they wait for entries.
  for (int i : {0, 1})
    while (__atomic_load_n(&in.kid(i)->queue_waiting, __ATOMIC_SEQ_CST) == 0)
      std::this_thread::yield();
  QE *qe = entry(5);
  vbuf_append(&qe_rare(qe)->xusername, "a");
  ASSERT_EQ(connector_addqe(&in.c, qe), 0);
  while (got[0].load() < 0)
    std::this_thread::yield();
  EXPECT_EQ(got[0].load(), 5);
  EXPECT_EQ(got[1].load(), -1);
  EXPECT_EQ(in.kid(0)->queue_wakeups, 1u);
  EXPECT_EQ(in.kid(1)->queue_wakeups, 0u);
  // Ending the threads: an entry for each wakes it to see the stop.
  stop = true;
  for (const char *user : {"a", "b"}) {
    QE *last = entry(6);
    vbuf_append(&qe_rare(last)->xusername, user);
    ASSERT_EQ(connector_addqe(&in.c, last), 0);
  }
  a.join();
  b.join();
}

TEST_F(Queues, AWakeUpLeavesTheInstanceThatLooksAloneAndReachesTheOneThatWaits)
{
  TestConnector out("out", CONNECTOR_TYPE_OUTGOING, 1);
  connectorchild_t *kid = out.kid(0);

  // The instance holds its condition's lock while it looks for entries:
  // a wake-up meanwhile leaves its mark and returns without the lock.
  kjocond_lock(kid->cond);
  std::atomic<bool> given{false};
  std::thread waker([&] {
    cc_wakeup(kid, CSM_EVENT_NONE);
    given = true;
  });
  EXPECT_TRUE(quztest::wait_for([&] { return given.load(); })) << "the wake-up waited for the lock";
  EXPECT_EQ(__atomic_load_n(&kid->wakeup_pending, __ATOMIC_SEQ_CST), 1);
  // The wait that follows takes the mark instead of sleeping.
  struct timeval now = now_tv(), next = now;
  next.tv_sec += 10;
  connector_waitfornext(kid, &now, &next);
  EXPECT_EQ(__atomic_load_n(&kid->wakeup_pending, __ATOMIC_SEQ_CST), 0);
  EXPECT_EQ(__atomic_load_n(&kid->cond_waiting, __ATOMIC_SEQ_CST), 0);
  kjocond_unlock(kid->cond);
  waker.join();

  // An instance that waits is signalled, and is marked waiting only for
  // the length of its wait.
  std::atomic<bool> woke{false};
  std::thread instance([&] {
    kjocond_lock(kid->cond);
    struct timeval t0 = now_tv(), t1 = t0;
    t1.tv_sec += 10;
    connector_waitfornext(kid, &t0, &t1);
    kjocond_unlock(kid->cond);
    woke = true;
  });
  ASSERT_TRUE(quztest::wait_for([&] { return __atomic_load_n(&kid->cond_waiting, __ATOMIC_SEQ_CST) != 0; }));
  cc_wakeup(kid, CSM_EVENT_NONE);
  EXPECT_TRUE(quztest::wait_for([&] { return woke.load(); }));
  instance.join();
  EXPECT_EQ(__atomic_load_n(&kid->cond_waiting, __ATOMIC_SEQ_CST), 0);
}

TEST_F(Queues, EntriesQueuedInABurstWakeTheWaitingInstanceOnceAtItsEnd)
{
  // The instance thread looked, found nothing and waits; a reader queues
  // five entries in one burst. The wake-up waits for the end of the burst
  // and comes once; the instance then takes all five.
  TestConnector out("out", CONNECTOR_TYPE_OUTGOING, 1);
  connectorchild_t *kid = out.kid(0);
  std::atomic<int> got{0};
  std::atomic<bool> stop{false};
  std::thread sender([&] {
    while (!stop.load()) {
      struct timeval now = now_tv(), next = now;
      next.tv_sec += 1;
      QE *qe = connector_getqeorwait(kid, QE_MATCH_WAIT, nullptr, &now, nullptr, &next);
      if (qe != nullptr) {
        got++;
        qe_free2(qe, 0);
      }
    }
  });
  while (__atomic_load_n(&kid->queue_waiting, __ATOMIC_SEQ_CST) == 0)
    std::this_thread::yield();
  queue_wakeups_hold(1);
  for (int64_t id = 1; id <= 5; id++)
    ASSERT_EQ(connector_addqe(&out.c, entry(id)), 0);
  EXPECT_EQ(__atomic_load_n(&kid->queue_wakeups, __ATOMIC_SEQ_CST), 0u) << "woken before the burst ended";
  queue_wakeups_hold(0);
  EXPECT_TRUE(quztest::wait_for([&] { return got.load() == 5; }));
  // Once, or not at all when a wait of its own ran out first and it found
  // the entries by itself.
  EXPECT_LE(__atomic_load_n(&kid->queue_wakeups, __ATOMIC_SEQ_CST), 1u);
  stop = true;
  ASSERT_EQ(connector_addqe(&out.c, entry(6)), 0);
  sender.join();
}

TEST_F(Queues, EntriesQueuedInBurstsWhileInstancesGoToWaitAreAllTaken)
{
  // Two readers queue entries in bursts of varying length while two
  // instance threads take them and go to wait whenever they find none:
  // an entry queued while an instance is on its way to wait must still
  // reach it. Every entry is taken exactly once, and no burst costs an
  // instance more than one wake-up.
  constexpr int kReaders = 2;
  constexpr int kBursts = 400;
  TestConnector out("out", CONNECTOR_TYPE_OUTGOING, 2);
  std::vector<std::atomic<int>> taken(kReaders * kBursts * 4);
  std::atomic<int> produced{0}, count{0}, expected{0};
  auto instance = [&](int i) {
    for (;;) {
      bool finished = produced.load() == kReaders && count.load() == expected.load();
      if (finished)
        return;
      struct timeval now = now_tv(), next = now;
      next.tv_sec += 1;
      QE *qe = connector_getqeorwait(out.kid(i), QE_MATCH_WAIT, nullptr, &now, nullptr, &next);
      if (qe == nullptr)
        continue;
      taken[(size_t)(qe_id_i(qe) - 1)]++;
      count++;
      qe_free2(qe, 0);
    }
  };
  auto reader = [&](int r) {
    int64_t id = r * kBursts * 4;
    for (int b = 0; b < kBursts; b++) {
      queue_wakeups_hold(1);
      for (int k = 0; k <= b % 4; k++) {
        expected++;
        connector_addqe(&out.c, entry(++id));
      }
      queue_wakeups_hold(0);
      if (b % 8 == 0)
        std::this_thread::yield();
    }
    produced++;
  };
  std::vector<std::thread> threads;
  for (int i = 0; i < 2; i++)
    threads.emplace_back(instance, i);
  for (int r = 0; r < kReaders; r++)
    threads.emplace_back(reader, r);
  for (std::thread &t : threads)
    t.join();
  EXPECT_EQ(count.load(), expected.load());
  int not_once = 0, total = 0;
  for (auto &t : taken) {
    total += t.load();
    not_once += t.load() > 1;
  }
  EXPECT_EQ(total, expected.load());
  EXPECT_EQ(not_once, 0);
  for (int i = 0; i < 2; i++)
    EXPECT_LE(out.kid(i)->queue_wakeups, (unsigned)(kReaders * kBursts)) << i;
  EXPECT_EQ(connector_queuesize(&out.c, 0, 0), 0);
}

TEST_F(Queues, ProducersAndWaitingInstancesLoseNothing)
{
  // Three producers queue entries for "a", for "b" and for the shared list
  // while four instance threads (two per user) take them, waiting on their
  // conditions in between: every entry is taken exactly once, and only by
  // an instance that may take it.
  constexpr int kProducers = 3;
  constexpr int kPerProducer = 1500;
  constexpr int kTotal = kProducers * kPerProducer;
  TestConnector in("in", CONNECTOR_TYPE_INCOMING, 4);
  const char *users[] = {"a", "b", "a", "b"};
  for (int i = 0; i < 4; i++)
    in.bind(i, users[i]);
  std::vector<std::atomic<int>> taken(kTotal);
  std::atomic<int> wrong_user{0}, produced{0}, count{0};
  auto instance = [&](int i) {
    for (;;) {
      bool finished = produced.load() == kTotal;
      struct timeval now = now_tv(), next = now;
      next.tv_usec += 20000;
      if (next.tv_usec >= 1000000) {
        next.tv_sec++;
        next.tv_usec -= 1000000;
      }
      QE *qe = connector_getqeorwait(in.kid(i), finished ? 0 : QE_MATCH_WAIT, nullptr, &now, nullptr, &next);
      if (qe == nullptr) {
        if (finished)
          return;
        continue;
      }
      int64_t id = qe_id_i(qe) - 1;
      if (qe_xusername(qe)->len > 0 && vbuf_strcmp(qe_xusername(qe), users[i]) != 0)
        wrong_user++;
      taken[(size_t)id]++;
      count++;
      qe_free2(qe, 0);
    }
  };
  auto producer = [&](int p) {
    for (int k = 0; k < kPerProducer; k++) {
      int id = p * kPerProducer + k;
      QE *qe = entry(id + 1);
      if (id % 3 != 2)
        vbuf_append(&qe_rare(qe)->xusername, id % 3 == 0 ? "a" : "b");
      connector_addqe(&in.c, qe);
    }
    produced += kPerProducer;
  };
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; i++)
    threads.emplace_back(instance, i);
  for (int p = 0; p < kProducers; p++)
    threads.emplace_back(producer, p);
  for (std::thread &t : threads)
    t.join();
  EXPECT_EQ(count.load(), kTotal);
  EXPECT_EQ(wrong_user.load(), 0);
  int not_once = 0;
  for (auto &t : taken)
    not_once += t.load() != 1;
  EXPECT_EQ(not_once, 0);
  EXPECT_EQ(connector_queuesize(&in.c, 0, 0), 0);
}

} // namespace
