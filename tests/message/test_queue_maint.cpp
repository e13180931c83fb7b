// The orphan queue (size limit, expiry cadence, reroute, clearing by user)
// and the queue maintenance (retry with MAXTRIES and FAILOVER, splitting
// of a merged entry, the expiry pass, the reroute of a failed connector's
// queue and its four-second guard).
#include <algorithm>
#include <atomic>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "../../connector/registry/registry.h"
#include "child_run.h"
#include "connector.h"
#include "ldb.h"
#include "scoped.h"
#include "spool.h"
#include "threadtype.h"
#include "listtype.h"
#include "queues.h"
#include "queuetype.h"
#include "quzd.h"
#include "queued.h"
#include "tree.h"
#include "xstring.h"
#include "xtime.h"

namespace {

using quztest::queued;

// Sets STARTSECS and VP, so that the entry expires at start + vp.
void set_validity(QE *qe, time_t start, int vp)
{
  qe_option_replace(qe, YRP_KEY_STARTSECS, std::to_string(start).c_str());
  qe_option_replace(qe, YRP_KEY_VP, std::to_string(vp).c_str());
}

QE *entry(int64_t id, const char *connector = nullptr, const char *user = nullptr)
{
  QE *qe = qe_create_at(xgetsecs2(__func__) - 3600);
  qe_setid(qe, id, nullptr);
  if (connector != nullptr)
    qe_option_replace(qe, YRP_KEY_CONNECTOR, connector);
  if (user != nullptr)
    qe_option_replace(qe, YRP_KEY_USERNAME, user);
  return qe;
}

int collect_id(connector_t *, QE *qe, void *arg)
{
  static_cast<std::vector<int64_t> *>(arg)->push_back(qe_id_i(qe));
  return 0;
}

std::vector<int64_t> orphan_ids()
{
  std::vector<int64_t> ids;
  orphans_foreach(collect_id, &ids, 1);
  return ids;
}

// The connectors the running test registered. They stay registered for
// the rest of the program, so the test's end empties their queues: what
// they held must not meet a later test's look-up by id, nor count among
// the entries alive.
std::vector<connector_t *> made_connectors;

// A registered connector with a unique name.
connector_t *make_connector(const std::string &name)
{
  connector_t *c = connector_create(name.c_str());
  c->type = CONNECTOR_TYPE_OUTGOING;
  connector_add(c);
  made_connectors.push_back(c);
  return c;
}

class Maint : public ::testing::Test {
protected:
  static void SetUpTestSuite()
  {
    yrp_init_options();
    list_add_registrar(LISTTYPE_AVL_TOVRA, avl_tovra_register);
    list_add_registrar(LISTTYPE_LL, ll_register);
    connector_init();
  }
  static void TearDownTestSuite() { yrp_options_shutdown(); }
  void SetUp() override
  {
    saved_persist_ = persistfiles;
    persistfiles = 0;
    orphans_init();
  }
  void TearDown() override
  {
    for (connector_t *c : made_connectors)
      quztest::drop_queued(c);
    made_connectors.clear();
    orphans_cleanup();
    persistfiles = saved_persist_;
  }
  // Unique per test, so that registered connectors never collide.
  std::string name(const char *suffix)
  {
    return std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()) + "_" + suffix;
  }
  int saved_persist_ = 0;
};

TEST_F(Maint, OrphanLimitGivesUpTheOldest)
{
  struct {
    int limit;
    std::vector<int64_t> kept;
  } cases[] = {
      {2, {2, 3}},
      {10, {1, 2, 3}},
      {0, {}},
      {-1, {}}, // orphaning off: every added orphan is given up at once
  };
  for (const auto &c : cases) {
    orphans_cleanup();
    orphans_init();
    orphans_maxsize = c.limit;
    for (int64_t id = 1; id <= 3; id++)
      orphan_add(entry(id, "nowhere"), 0);
    EXPECT_EQ(orphan_ids(), c.kept) << "limit " << c.limit;
  }
}

TEST_F(Maint, OrphanExpiryRunsOnTheFirstAndEveryEleventhCall)
{
  std::vector<int> ran;
  for (int call = 1; call <= 23; call++) {
    // A fresh expired orphan before each call: it is gone only when the
    // pass ran.
    QE *qe = entry(call);
    set_validity(qe, xgetsecs2(__func__) - 3600, 60);
    orphan_add(qe, 0);
    orphans_expire();
    if (orphans_size() == 0)
      ran.push_back(call);
  }
  EXPECT_EQ(ran, (std::vector<int>{1, 12, 23}));
}

TEST_F(Maint, OrphanExpiryKeepsEntriesWithoutOrWithLaterExpiry)
{
  QE *never = entry(1);
  QE *later = entry(2);
  set_validity(later, xgetsecs2(__func__), 3600);
  orphan_add(never, 0);
  orphan_add(later, 0);
  orphans_expire();
  EXPECT_EQ(orphan_ids(), (std::vector<int64_t>{1, 2}));
}

TEST_F(Maint, RerouteKeepsHeldOrphansAndUnroutableOnesStayOrphaned)
{
  QE *held = entry(1, "gone-connector");
  held->holduntil.tv_sec = xgetsecs2(__func__) + 3600;
  orphan_add(held, 0);
  orphan_add(entry(2, "gone-connector"), 0);
  orphans_reroute();
  // The held one comes back untouched; the other found no route and came
  // back through the intake.
  std::vector<int64_t> ids = orphan_ids();
  std::sort(ids.begin(), ids.end());
  EXPECT_EQ(ids, (std::vector<int64_t>{1, 2}));
}

TEST_F(Maint, NonAdministratorClearsOnlyItsOwnOrphans)
{
  orphan_add(entry(1, nullptr, "alice"), 0);
  orphan_add(entry(2, nullptr, "bob"), 0);
  QE *x = entry(3);
  vbuf_append(&qe_rare(x)->xusername, "alice");
  orphan_add(x, 0);
  orphan_add(entry(4), 0);

  connector_t *c = make_connector(name("in"));
  c->type = CONNECTOR_TYPE_INCOMING;
  connectorchild_t *cc = connectorchild_create(c, 0);
  orphans_clear(cc); // no user name: deletes nothing
  EXPECT_EQ(orphan_ids().size(), 4u);
  vbuf_append(&cc->username, "alice");
  orphans_clear(cc);
  EXPECT_EQ(orphan_ids(), (std::vector<int64_t>{2, 4}));
  connectorchild_destroy(cc);
}

TEST_F(Maint, RetryRequeuesUntilMaxTriesAndThenGivesUp)
{
  connector_t *c = make_connector(name("out"));
  c->qemaxtries = 3;
  connectorchild_t *cc = connectorchild_create(c, 0);
  QE *qe = entry(7);
  for (int attempt = 1; attempt <= 2; attempt++) {
    connector_retryqe(cc, qe);
    std::vector<QE *> q = queued(c);
    ASSERT_EQ(q.size(), 1u) << "attempt " << attempt;
    EXPECT_EQ(q[0], qe);
    EXPECT_EQ(qe->tries, attempt);
    EXPECT_GT(qe->retry_offset, 0);
    // Take it out again as a sending instance would.
    struct timeval now;
    xgettime2(&now.tv_sec, &now.tv_usec);
    struct timeval next = now;
    ASSERT_EQ(connector_getqeorwait(cc, QE_MATCH_IGNORE_HOLD | QE_MATCH_NO_DB, nullptr, &now, nullptr, &next), qe);
  }
  // The third failed attempt terminates it: nothing is queued again.
  connector_retryqe(cc, qe);
  EXPECT_TRUE(queued(c).empty());
  connectorchild_destroy(cc);
}

TEST_F(Maint, EntriesGivenUpAtTheFirstFailureWhateverMaxTries)
{
  connector_t *c = make_connector(name("out"));
  c->qemaxtries = 0; // no limit
  connectorchild_t *cc = connectorchild_create(c, 0);
  struct {
    const char *what;
    void (*prepare)(QE *);
  } cases[] = {
      {"single shot", [](QE *q) { qe_option_replaceint(q, YRP_KEY_MESSAGEMODE, 2); }},
      {"login", [](QE *q) { qe_option_replaceint(q, YRP_KEY_MSGTYPE, YRP_MSGTYPE_LOGIN); }},
      {"proxy routed", [](QE *q) { q->flags |= QE_FLAG_PROXIED; }},
  };
  for (const auto &k : cases) {
    QE *qe = entry(8);
    k.prepare(qe);
    connector_retryqe(cc, qe);
    EXPECT_TRUE(queued(c).empty()) << k.what;
  }
  // An ordinary entry under MAXTRIES 0 is retried.
  connector_retryqe(cc, entry(9));
  EXPECT_EQ(queued(c).size(), 1u);
  connectorchild_destroy(cc);
}

TEST_F(Maint, RetryMovesToAnExistingFailoverConnector)
{
  connector_t *c = make_connector(name("out"));
  connector_t *fo = make_connector(name("fo"));
  connectorchild_t *cc = connectorchild_create(c, 0);
  cc->holddelay = {30, 0};
  c->failover = xstrdup(name("fo").c_str());
  QE *qe = entry(11);
  connector_retryqe(cc, qe);
  EXPECT_TRUE(queued(c).empty());
  ASSERT_EQ(queued(fo).size(), 1u);
  EXPECT_GE(qe->holduntil.tv_sec, xgetsecs2(__func__) + 29); // the instance's hold delay

  // A FAILOVER that names no connector: retried on its own connector.
  kjo_free(c->failover);
  c->failover = xstrdup("no-such-connector");
  connector_retryqe(cc, entry(12));
  EXPECT_EQ(queued(c).size(), 1u);
  connectorchild_destroy(cc);
}

TEST_F(Maint, RetriedMergedEntryComesBackAsItsParts)
{
  connector_t *c = make_connector(name("out"));
  connectorchild_t *cc = connectorchild_create(c, 0);
  QE *merged = entry(20);
  merged->parts = pbuf_create(2, 0, PBUF_NOFREE);
  pbuf_append(merged->parts, entry(21));
  pbuf_append(merged->parts, entry(22));
  connector_retryqe(cc, merged);
  std::vector<int64_t> ids;
  for (QE *q : queued(c))
    ids.push_back(qe_id_i(q));
  std::sort(ids.begin(), ids.end());
  EXPECT_EQ(ids, (std::vector<int64_t>{21, 22}));
  connectorchild_destroy(cc);
}

TEST_F(Maint, ExpiryPassTakesOnlyEntriesExpiredBeforeNow)
{
  connector_t *c = make_connector(name("out"));
  time_t now = xgetsecs2(__func__);
  auto with_expiry = [&](int64_t id, time_t start, int vp) {
    QE *qe = entry(id);
    if (vp > 0)
      set_validity(qe, start, vp);
    return qe;
  };
  connector_addqe(c, with_expiry(1, now - 100, 10));   // expired long ago
  connector_addqe(c, with_expiry(2, now - 100, 0));    // never expires
  connector_addqe(c, with_expiry(3, now, 3600));       // an hour left
  connector_addqe(c, with_expiry(4, now - 10, 10));    // expires this second (or just now)
  connector_checkexpire();
  std::vector<int64_t> ids;
  for (QE *q : queued(c))
    ids.push_back(qe_id_i(q));
  std::sort(ids.begin(), ids.end());
  // Entry 4 expires at now: gone only if the clock moved on meanwhile.
  if (ids.size() == 3)
    EXPECT_EQ(ids, (std::vector<int64_t>{2, 3, 4}));
  else
    EXPECT_EQ(ids, (std::vector<int64_t>{2, 3}));
  // The next expiry is that of entry 3 (or 4 while it stays).
  EXPECT_LE(c->expire_at, now + 3600);
  EXPECT_GE(c->expire_at, now);
}

TEST_F(Maint, RerouteMovesTheQueueToFailoverAllOnceWithinFourSeconds)
{
  connector_t *c = make_connector(name("failed"));
  connector_t *fo = make_connector(name("all"));
  c->failover_all = xstrdup(name("all").c_str());
  connector_addqe(c, entry(1));
  connector_addqe(c, entry(2));
  connector_reroute_queue(c, 1);
  EXPECT_TRUE(queued(c).empty());
  std::vector<QE *> moved = queued(fo);
  ASSERT_EQ(moved.size(), 2u);
  for (QE *q : moved) {
    ASSERT_NE(qe_preferredroute(q), nullptr);
    EXPECT_EQ(pbuf_getat(qe_preferredroute(q), 0), c); // moves back when c works again
  }
  // A second request within four seconds does nothing.
  connector_addqe(c, entry(3));
  connector_reroute_queue(c, 1);
  EXPECT_EQ(queued(c).size(), 1u);
  EXPECT_EQ(queued(fo).size(), 2u);
}

TEST_F(Maint, RerouteTargets)
{
  connector_t *c = make_connector(name("a"));
  connector_t *b = make_connector(name("b"));
  connector_t *r = make_connector(name("r"));
  EXPECT_EQ(connector_failover_target(c), nullptr); // none configured
  connector_setflags(c, 1, CONNF2_FAILOVER_ALL_TO_SELF);
  EXPECT_EQ(connector_failover_target(c), c);
  connector_clearflags(c, 1, CONNF2_FAILOVER_ALL_TO_SELF);
  c->failover_all = xstrdup("unknown");
  EXPECT_EQ(connector_failover_target(c), nullptr);
  kjo_free(c->failover_all);
  c->failover_all = xstrdup(name("b").c_str());
  EXPECT_EQ(connector_failover_target(c), b);
  b->redirect = xstrdup(name("r").c_str());
  EXPECT_EQ(connector_failover_target(c), r);
}

TEST_F(Maint, RerouteToSelfAddsNoPreferredRouteAndUnroutableEntriesAreOrphaned)
{
  connector_t *c = make_connector(name("self"));
  connector_setflags(c, 1, CONNF2_FAILOVER_ALL_TO_SELF);
  connector_addqe(c, entry(1));
  connector_reroute_queue(c, 1);
  std::vector<QE *> q = queued(c);
  ASSERT_EQ(q.size(), 1u);
  EXPECT_EQ(qe_preferredroute(q[0]), nullptr);

  connector_t *d = make_connector(name("noroute"));
  connector_addqe(d, entry(2, "gone-connector"));
  connector_reroute_queue(d, 1);
  EXPECT_TRUE(queued(d).empty());
  EXPECT_EQ(orphan_ids(), (std::vector<int64_t>{2}));
}

// A failed connector's queue routed again (no failover connector): the
// entries routed back to it stay where they are, so the queue size read
// meanwhile never drops (an operator's statistics, a queue-size alarm);
// only the entries routed elsewhere move. Another thread reads the size
// all through the reroute.
TEST_F(Maint, RerouteKeepsTheEntriesRoutedBackInPlace)
{
  connector_t *c = make_connector(name("failed"));
  connector_t *other = make_connector(name("other"));
  connector_t *in_here = make_connector(name("in_here"));
  connector_t *in_there = make_connector(name("in_there"));
  in_here->type = in_there->type = CONNECTOR_TYPE_INCOMING;
  vbuf_append(&in_here->route, name("failed").c_str());
  vbuf_append(&in_there->route, name("other").c_str());
  const int staying = 20000, leaving = 50;
  for (int i = 1; i <= staying; i++)
    connector_addqe(c, entry(i, name("in_here").c_str()));
  for (int i = 1; i <= leaving; i++)
    connector_addqe(c, entry(staying + i, name("in_there").c_str()));
  std::vector<QE *> before = queued(c);
  const int total = staying + leaving;
  ASSERT_EQ((int)before.size(), total);

  std::atomic<bool> done{false};
  std::atomic<int> lowest{total};
  std::thread watcher([&] {
    while (!done.load()) {
      int size = connector_queuesize(c, xgetsecs2(__func__), 0);
      if (size < lowest.load())
        lowest.store(size);
      std::this_thread::yield();
    }
  });
  connector_reroute_queue(c, 0);
  done.store(true);
  watcher.join();

  // At most the one entry being routed is out of its list at a time; the
  // entries that leave go one by one.
  EXPECT_GE(lowest.load(), staying - 1);
  std::vector<QE *> after = queued(c);
  ASSERT_EQ((int)after.size(), staying);
  // The same entries, in the same order, not copies.
  EXPECT_TRUE(std::equal(after.begin(), after.end(), before.begin()));
  std::vector<std::string> moved = quztest::queued_ids(other);
  EXPECT_EQ((int)moved.size(), leaving);
  EXPECT_TRUE(orphan_ids().empty());
}

// A connector behind a dead centre fails again and again; routing its
// queue again each time is worth it only when routing may have changed
// since the last time (a configuration pass, the connector itself gone
// from the configuration) or can depend on more than the entry itself.
// Otherwise the queue is left alone, whatever its size.
TEST_F(Maint, RerouteRoutesAgainOnlyOnceRoutingMayHaveChanged)
{
  const struct {
    const char *what;
    std::function<void(connector_t *)> change;
  } changes[] = {
      {"pass", [](connector_t *) { connector_routing_reconfigured(); }},
      {"gone", [](connector_t *c) { connector_setflags(c, 1, CONNF2_GONE); }},
  };
  for (const auto &ch : changes) {
    connector_t *c = make_connector(name(ch.what));
    connector_t *other = make_connector(name(ch.what) + "_other");
    connector_t *in = make_connector(name(ch.what) + "_in");
    in->type = CONNECTOR_TYPE_INCOMING;
    vbuf_append(&in->route, c->name);
    for (int i = 1; i <= 3; i++)
      connector_addqe(c, entry(i, in->name));
    auto reroute = [&] {
      c->last_reroute = 0; // as if its four seconds had passed
      connector_reroute_queue(c, 0);
    };
    reroute(); // the first time: every entry routed again, each stays
    EXPECT_EQ(queued(c).size(), 3u) << ch.what;

    // Routing now says otherwise, but no configuration pass told anyone.
    vbuf_init(&in->route);
    vbuf_append(&in->route, other->name);
    reroute();
    EXPECT_EQ(queued(c).size(), 3u) << ch.what << ": routed again although nothing changed";

    ch.change(c);
    reroute();
    EXPECT_TRUE(queued(c).empty()) << ch.what;
    EXPECT_EQ(queued(other).size(), 3u) << ch.what;
  }
}

TEST_F(Maint, MoveTakesEachIdOnceAndOnlyTheRequestersOwnEntries)
{
  connector_t *from = make_connector(name("from"));
  connector_t *to = make_connector(name("to"));
  from->type = CONNECTOR_TYPE_INCOMING;
  connectorchild_t *cc = connectorchild_create(from, 0);
  vbuf_append(&cc->username, "alice");
  // Entry 1 waits in the shared list and under alice's own key.
  connector_addqe(from, entry(1, nullptr, "alice"));
  QE *mine = entry(1, nullptr, "alice");
  vbuf_append(&qe_rare(mine)->xusername, "alice");
  connector_addqe(from, mine);
  connector_addqe(from, entry(2, nullptr, "bob"));
  connector_addqe(from, entry(3, nullptr, "alice"));

  pbuf_t *ids = pbuf_create(4, 0, PBUF_NOFREE);
  pbuf_append(ids, const_cast<char *>("1"));
  pbuf_append(ids, const_cast<char *>("2"));
  EXPECT_EQ(connector_movemessages(cc, from, to, ids), 1);
  EXPECT_EQ(queued(to).size(), 1u);
  EXPECT_EQ(queued(from).size(), 3u); // the other 1, bob's 2 and 3

  pbuf_clear(ids); // empty: everything the requester may move
  EXPECT_EQ(connector_movemessages(cc, from, to, ids), 2);
  ASSERT_EQ(queued(from).size(), 1u);
  EXPECT_STREQ(qe_option_get(queued(from)[0], YRP_KEY_USERNAME), "bob");
  pbuf_free(ids);
  connectorchild_destroy(cc);
}

TEST_F(Maint, MoveToTheOrphanQueueTakesTheRequestersEntriesUnlessOrphaningIsOff)
{
  connector_t *from = make_connector(name("from"));
  from->type = CONNECTOR_TYPE_INCOMING;
  connectorchild_t *cc = connectorchild_create(from, 0);
  vbuf_append(&cc->username, "alice");
  connector_addqe(from, entry(1, nullptr, "alice"));
  connector_addqe(from, entry(2, nullptr, "bob"));
  connector_addqe(from, entry(3, nullptr, "alice"));

  // Switched off: an orphan would be refused, so nothing leaves.
  orphans_maxsize = -1;
  EXPECT_EQ(connector_orphanmessages(cc, from, nullptr), -1);
  EXPECT_EQ(queued(from).size(), 3u);
  EXPECT_EQ(orphans_size(), 0);

  orphans_maxsize = 100;
  EXPECT_EQ(connector_orphanmessages(cc, from, nullptr), 2);
  std::vector<int64_t> ids = orphan_ids();
  std::sort(ids.begin(), ids.end());
  EXPECT_EQ(ids, (std::vector<int64_t>{1, 3}));
  ASSERT_EQ(queued(from).size(), 1u);
  EXPECT_STREQ(qe_option_get(queued(from)[0], YRP_KEY_USERNAME), "bob");
  connectorchild_destroy(cc);
}

} // namespace

namespace {

// Look-ups and administration on queued entries.
class Admin : public Maint {
protected:
  void SetUp() override
  {
    Maint::SetUp();
    in = make_connector(name("in"));
    in->type = CONNECTOR_TYPE_INCOMING;
    out = make_connector(name("out"));
    cc = connectorchild_create(in, 0);
    memset(static_cast<void *>(&ct), 0, sizeof ct);
    ct.cc = cc;
    xgettime2(&ct.now.tv_sec, &ct.now.tv_usec);
    vbuf_init0(&ct.username);
  }
  void TearDown() override
  {
    vbuf_freeptr(&ct.username);
    connectorchild_destroy(cc);
    Maint::TearDown();
  }
  void login(const char *user)
  {
    vbuf_init(&cc->username);
    vbuf_append(&cc->username, user);
    vbuf_init(&ct.username);
    vbuf_append(&ct.username, user);
  }
  connector_t *in = nullptr;
  connector_t *out = nullptr;
  connectorchild_t *cc = nullptr;
  connectorthread_t ct;
};

void note_id(QE *qe, void *arg)
{
  static_cast<std::vector<int64_t> *>(arg)->push_back(qe_id_i(qe));
}

TEST_F(Admin, ListingCountsAllMatchesAndHandsOverTheNewestInQueueOrder)
{
  login("alice");
  for (int64_t id = 1; id <= 7; id++)
    connector_addqe(out, entry(id, nullptr, id == 3 || id == 6 ? "bob" : "alice"));
  std::vector<int64_t> seen;
  EXPECT_EQ(connectorqueue_collect(&ct, connector_getname(out), nullptr, 2, note_id, &seen), 5);
  EXPECT_EQ(seen, (std::vector<int64_t>{5, 7}));
  // Naming another user changes nothing for a non-administrator.
  seen.clear();
  EXPECT_EQ(connectorqueue_collect(&ct, connector_getname(out), nullptr, 100, note_id, &seen), 5);
  EXPECT_EQ(seen, (std::vector<int64_t>{1, 2, 4, 5, 7}));
  // The entries are still queued; an unknown connector lists nothing.
  EXPECT_EQ(queued(out).size(), 7u);
  EXPECT_EQ(connectorqueue_collect(&ct, "no-such-connector", nullptr, 10, note_id, &seen), 0);
}

TEST_F(Admin, ReportsAreListedByTheirXUserName)
{
  login("alice");
  QE *report = entry(1, nullptr, "bob");
  qe_option_replaceint(report, YRP_KEY_MSGTYPE, YRP_MSGTYPE_DLR);
  vbuf_append(&qe_rare(report)->xusername, "alice");
  connector_addqe(out, report);
  QE *other = entry(2, nullptr, "alice");
  qe_option_replaceint(other, YRP_KEY_MSGTYPE, YRP_MSGTYPE_DLR);
  vbuf_append(&qe_rare(other)->xusername, "bob");
  connector_addqe(out, other);
  std::vector<int64_t> seen;
  EXPECT_EQ(connectorqueue_collect(&ct, connector_getname(out), nullptr, 10, note_id, &seen), 1);
  EXPECT_EQ(seen, (std::vector<int64_t>{1}));
}

TEST_F(Admin, OrphanListingSeesOnlyOwnOrphansAndUnlocks)
{
  login("alice");
  orphan_add(entry(1, nullptr, "alice"), 0);
  orphan_add(entry(2, nullptr, "bob"), 0);
  std::vector<int64_t> seen;
  EXPECT_EQ(connectorqueue_collect(&ct, nullptr, nullptr, 10, note_id, &seen), 1);
  EXPECT_EQ(seen, (std::vector<int64_t>{1}));
  orphan_add(entry(3), 0); // the orphan queue is usable again
  EXPECT_EQ(orphans_size(), 3);
}

TEST_F(Admin, QueryAnswersStatusAndPutsTheEntryBack)
{
  QE *queued_qe = entry(11, nullptr, "alice");
  qe_option_replaceint(queued_qe, YRP_KEY_STATUS, YRP_STATUS_QUEUED);
  connector_addqe(out, queued_qe);
  orphan_add(entry(12, nullptr, "alice"), 0);
  struct {
    const char *id;
    const char *user;
    int isadmin;
    int rc;
    int status;
  } cases[] = {
      {"11", "alice", 0, 0, YRP_STATUS_QUEUED},
      {"12", "alice", 0, 0, YRP_STATUS_ORPHANED}, // an orphan stays an orphan
      {"11", "bob", 0, 7, -1},                    // another user's: as if absent
      {"12", "", 0, 7, -1},
      {"11", "bob", 1, 0, YRP_STATUS_QUEUED},     // an administrator sees it
      {"99", "alice", 1, 7, -1},
  };
  for (const auto &c : cases) {
    yrp_oh_t oh;
    yrp_oh_init(&oh, 8);
    EXPECT_EQ(connector_query(cc, c.id, &oh, c.user, c.isadmin), c.rc) << c.id << " " << c.user;
    EXPECT_EQ(yrp_oh_getint(&oh, YRP_KEY_STATUS, -1), c.status) << c.id << " " << c.user;
    yrp_oh_destroy(&oh);
    EXPECT_EQ(queued(out).size(), 1u);
    EXPECT_EQ(orphans_size(), 1);
  }
}

TEST_F(Admin, DeleteTakesOnlyWhatTheRequesterMay)
{
  connector_addqe(out, entry(21, nullptr, "alice"));
  connector_addqe(out, entry(22, nullptr, "bob"));
  orphan_add(entry(23, nullptr, "alice"), 0);
  EXPECT_EQ(connector_delete_message(cc, "22", "alice", 0), 7);
  EXPECT_EQ(queued(out).size(), 2u);
  EXPECT_EQ(connector_delete_message(cc, "21", "alice", 0), 0);
  EXPECT_EQ(connector_delete_message(cc, "23", "alice", 0), 0); // found as an orphan
  EXPECT_EQ(orphans_size(), 0);
  ASSERT_EQ(queued(out).size(), 1u);
  EXPECT_EQ(qe_id_i(queued(out)[0]), 22);

  connector_addqe(out, entry(24, nullptr, "alice"));
  connector_addqe(out, entry(25, nullptr, "alice"));
  EXPECT_EQ(connector_deletemessages(out, "alice", 0), 0);
  ASSERT_EQ(queued(out).size(), 1u);
  EXPECT_EQ(connector_deletemessages(out, "x", 1), 0); // an administrator: all
  EXPECT_TRUE(queued(out).empty());
  EXPECT_EQ(connector_deletemessages(nullptr, "x", 1), -1);
}

TEST_F(Admin, RescheduleSetsTheHoldTimeAndDeferredTime)
{
  login("alice");
  QE *qe = entry(31, nullptr, "alice");
  qe_option_replacetime(qe, YRP_KEY_DELTIME, ct.now.tv_sec + 9999);
  connector_addqe(out, qe);
  orphan_add(entry(32, nullptr, "alice"), 0);

  // A hint naming no connector: 7 at once, although 32 is an orphan.
  EXPECT_EQ(ct_reschedule_message(&ct, 0, "32", 10, "no-such-connector"), 7);
  EXPECT_EQ(orphans_size(), 1);

  EXPECT_EQ(ct_reschedule_message(&ct, 0, "31", 60, nullptr), 0);
  EXPECT_EQ(qe->holduntil.tv_sec, ct.now.tv_sec + 60);
  EXPECT_EQ(qe->deltime, ct.now.tv_sec + 60);
  EXPECT_EQ(ct_reschedule_message(&ct, 0, "31", 0, connector_getname(out)), 0);
  EXPECT_LE(qe->deltime, 0); // removed: sendable at once
  EXPECT_EQ(qe->holduntil.tv_sec, ct.now.tv_sec);
  ASSERT_EQ(queued(out).size(), 1u);
  EXPECT_EQ(ct_reschedule_message(&ct, 0, "32", 5, nullptr), 0);
  EXPECT_EQ(orphans_size(), 1);
}

TEST_F(Admin, SearchByIncomingIdSkipsRawEntries)
{
  QE *raw = entry(41);
  qe_option_replace(raw, YRP_KEY_MESSAGEIDIN, "abc");
  qe_option_replaceint(raw, YRP_KEY_MSGTYPE, YRP_MSGTYPE_RAW);
  connector_addqe(out, raw);
  QE *other_dest = entry(42);
  qe_option_replace(other_dest, YRP_KEY_MESSAGEIDIN, "abc");
  qe_option_replace(other_dest, YRP_KEY_DESTADDR, "111");
  connector_addqe(out, other_dest);
  QE *hit = entry(43);
  qe_option_replace(hit, YRP_KEY_MESSAGEIDIN, "abc");
  qe_option_replace(hit, YRP_KEY_DESTADDR, "222");
  connector_addqe(out, hit);

  qe_match_t match;
  qe_match_init(cc, &match, &ct.now, 0);
  match.id = "abc";
  match.dest = "222";
  match.flags |= 0x04;
  connector_find_qe(&match);
  EXPECT_EQ(match.qe, hit);
  EXPECT_EQ(match.target, out);
  qe_free2(match.qe, 0);
  match.qe = nullptr;
  match.dest = "333";
  connector_find_qe(&match);
  EXPECT_EQ(match.qe, nullptr);
  qe_match_clear(&match);
}

} // namespace

namespace {

// Outgoing reassembly on a connector with MERGE.
class MergeOut : public Maint {
protected:
  void SetUp() override
  {
    Maint::SetUp();
    c = make_connector(name("out"));
    connector_setflags(c, 1, CONNF2_MERGE);
    cc = connectorchild_create(c, 0);
    now = xgetsecs2(__func__);
  }
  void TearDown() override
  {
    connectorchild_destroy(cc);
    Maint::TearDown();
  }
  static QE *part(int64_t id, int seq, int max, const char *text, int charcode = -1, int ref = 17)
  {
    QE *qe = entry(id);
    qe_option_replace(qe, YRP_KEY_SOURCEADDR, "123");
    qe_option_replace(qe, YRP_KEY_DESTADDR, "456");
    qe_option_replaceint(qe, YRP_KEY_CONCATSMSREF, ref);
    qe_option_replaceint(qe, YRP_KEY_CONCATSMSMAX, max);
    qe_option_replaceint(qe, YRP_KEY_CONCATSMSSEQ, seq);
    qe_option_replace2(qe, YRP_KEY_MESSAGE, text, (int)strlen(text));
    if (charcode >= 0)
      qe_option_replaceint(qe, YRP_KEY_CHARCODE, charcode);
    return qe;
  }
  static std::string body(QE *qe)
  {
    int len = 0;
    const char *m = qe_get_message(qe, &len, nullptr);
    return m != nullptr ? std::string(m, (size_t)len) : std::string();
  }
  // Frees a merged entry with its parts.
  static void free_merged(QE *merged)
  {
    for (int i = 0; merged->parts != nullptr && i < pbuf_size(merged->parts); i++)
      qe_free2(static_cast<QE *>(pbuf_getat(merged->parts, i)), 0);
    pbuf_free(merged->parts);
    merged->parts = nullptr;
    qe_free2(merged, 0);
  }
  connector_t *c = nullptr;
  connectorchild_t *cc = nullptr;
  time_t now = 0;
};

TEST_F(MergeOut, KeyIsSourceDestinationReferenceAndCount)
{
  QE *qe = part(1, 1, 3, "x");
  vbuf_t key;
  vbuf_init0(&key);
  connector_build_mergekey(cc, qe, &key);
  EXPECT_STREQ(vbuf_notnull(&key), "123/456/17/3");
  vbuf_freeptr(&key);
  qe_free2(qe, 0);
}

TEST_F(MergeOut, ThreePartsInAnyOrderGiveOneMergedEntry)
{
  const int orders[][3] = {{1, 2, 3}, {3, 1, 2}, {2, 3, 1}};
  const char *texts[] = {"Hello, ", "wide ", "world"};
  for (const auto &order : orders) {
    QE *parts[3];
    for (int k = 0; k < 3; k++)
      parts[order[k] - 1] = part(order[k], order[k], 3, texts[order[k] - 1]);
    EXPECT_EQ(connector_merge(cc, parts[order[0] - 1], now), nullptr);
    EXPECT_TRUE(qe_ismerging(parts[order[0] - 1])); // held: not sendable
    EXPECT_EQ(connector_merge(cc, parts[order[1] - 1], now), nullptr);
    QE *merged = connector_merge(cc, parts[order[2] - 1], now);
    ASSERT_NE(merged, nullptr);
    ASSERT_NE(merged->parts, nullptr);
    EXPECT_EQ(body(merged), "Hello, wide world");
    ASSERT_EQ(pbuf_size(merged->parts), 3);
    for (int k = 0; k < 3; k++)
      EXPECT_EQ(pbuf_getat(merged->parts, k), parts[k]);
    EXPECT_STREQ(qe_option_get(merged, YRP_KEY_DESTADDR), "456"); // copied from part 1
    EXPECT_EQ(qe_option_get(merged, YRP_KEY_CHARCODE), nullptr);
    EXPECT_FALSE(connector_shouldmerge(cc, merged)); // never merges again
    free_merged(merged);
  }
}

TEST_F(MergeOut, RepeatedPartSendsTheEarlierCopyAsItIs)
{
  QE *first = part(1, 2, 2, "b");
  QE *again = part(2, 2, 2, "b");
  EXPECT_EQ(connector_merge(cc, first, now), nullptr);
  EXPECT_EQ(connector_merge(cc, again, now), first);
  EXPECT_FALSE(qe_ismerging(first));
  qe_free2(first, 0);
  QE *merged = connector_merge(cc, part(3, 1, 2, "a"), now);
  ASSERT_NE(merged, nullptr);
  EXPECT_EQ(body(merged), "ab");
  free_merged(merged);
}

TEST_F(MergeOut, EntriesThatDoNotTakePartPassUnchanged)
{
  QE *cases[] = {part(1, 0, 3, "seq 0"), part(2, 4, 3, "seq above max"), part(3, 1, 1, "single"),
                 entry(4)};
  for (QE *qe : cases) {
    EXPECT_EQ(connector_merge(cc, qe, now), qe);
    EXPECT_FALSE(qe_ismerging(qe));
    qe_free2(qe, 0);
  }
  connector_clearflags(c, 1, CONNF2_MERGE);
  QE *qe = part(5, 1, 2, "no MERGE");
  EXPECT_EQ(connector_merge(cc, qe, now), qe);
  qe_free2(qe, 0);
}

TEST_F(MergeOut, IncompleteSetReleasesItsPartsOnePerCallAfterExpiry)
{
  QE *a = part(1, 1, 3, "a");
  QE *b = part(2, 2, 3, "b");
  EXPECT_EQ(connector_merge(cc, a, now), nullptr);
  EXPECT_EQ(connector_merge(cc, b, now), nullptr);
  EXPECT_EQ(connector_merge_expired(cc, now + 9), nullptr); // MERGE_EXPIRES 10: not yet
  QE *r1 = connector_merge_expired(cc, now + 11);
  QE *r2 = connector_merge_expired(cc, now + 11);
  EXPECT_EQ(r1, a);
  EXPECT_EQ(r2, b);
  EXPECT_FALSE(qe_ismerging(a));
  EXPECT_EQ(connector_merge_expired(cc, now + 11), nullptr);
  qe_free2(a, 0);
  qe_free2(b, 0);
}

TEST_F(MergeOut, ForgottenPartLeavesTheSet)
{
  QE *a = part(1, 1, 2, "a");
  EXPECT_EQ(connector_merge(cc, a, now), nullptr);
  connector_queue_delete(cc, a);
  qe_free2(a, 0);
  // A new first part starts a new set; the expired walk finds nothing.
  QE *b = part(2, 2, 2, "b");
  EXPECT_EQ(connector_merge(cc, b, now), nullptr);
  QE *a2 = part(3, 1, 2, "a");
  QE *merged = connector_merge(cc, a2, now);
  ASSERT_NE(merged, nullptr);
  EXPECT_EQ(body(merged), "ab");
  free_merged(merged);
}

TEST_F(MergeOut, MixedCodesAreConvertedToUcs2AndShrunkWherePossible)
{
  // UCS-2 "é" then Latin-1 "x": converted, then shrunk to Latin-1 (3).
  c->default_charcode_text_out = 3;
  std::string ucs2("\x00\xe9", 2);
  QE *p1 = part(1, 1, 2, "", CHARCODE_UCS2);
  qe_option_replace2(p1, YRP_KEY_MESSAGE, ucs2.data(), (int)ucs2.size());
  QE *p2 = part(2, 2, 2, "x", 3);
  EXPECT_EQ(connector_merge(cc, p1, now), nullptr);
  QE *merged = connector_merge(cc, p2, now);
  ASSERT_NE(merged, nullptr);
  EXPECT_EQ(qe_option_getint(merged, YRP_KEY_CHARCODE, -1), 3);
  EXPECT_EQ(body(merged), "\xe9x");
  free_merged(merged);

  // With DISABLE_UCS2_DOWNGRADE and a UCS-2 part the body stays UCS-2.
  connector_setflags(c, 1, CONNF2_DISABLE_UCS2_DOWNGRADE);
  p1 = part(3, 1, 2, "", CHARCODE_UCS2, 18);
  qe_option_replace2(p1, YRP_KEY_MESSAGE, ucs2.data(), (int)ucs2.size());
  p2 = part(4, 2, 2, "", CHARCODE_UCS2, 18);
  qe_option_replace2(p2, YRP_KEY_MESSAGE, "\x00y", 2);
  EXPECT_EQ(connector_merge(cc, p1, now), nullptr);
  merged = connector_merge(cc, p2, now);
  ASSERT_NE(merged, nullptr);
  EXPECT_EQ(qe_option_getint(merged, YRP_KEY_CHARCODE, -1), CHARCODE_UCS2);
  EXPECT_EQ(body(merged), std::string("\x00\xe9\x00y", 4));
  free_merged(merged);
}

TEST_F(MergeOut, ThreePartsQueuedAreSentAsOneOnDequeue)
{
  connector_addqe(c, part(1, 1, 3, "one "));
  connector_addqe(c, part(2, 2, 3, "two "));
  connector_addqe(c, part(3, 3, 3, "three"));
  struct timeval tv;
  xgettime2(&tv.tv_sec, &tv.tv_usec);
  struct timeval next = tv;
  QE *qe = connector_getqeorwait(cc, QE_MATCH_NO_DB, nullptr, &tv, nullptr, &next);
  ASSERT_NE(qe, nullptr);
  EXPECT_EQ(body(qe), "one two three");
  // A failed send puts the parts back one by one.
  connector_retryqe(cc, qe);
  EXPECT_EQ(queued(c).size(), 3u);
}

} // namespace

namespace {

// Incoming reassembly on a connector with MERGE_IN, its "merge" database
// and its worker.
class MergeIn : public Maint {
protected:
  void SetUp() override
  {
    Maint::SetUp();
    char tmpl[] = "/tmp/quz_mergein_XXXXXX";
    dir_ = mkdtemp(tmpl);
    saved_spool_ = spooldir;
    spooldir = const_cast<char *>(dir_.c_str());
  }
  // Opens the "merge" database and starts the worker.
  void start()
  {
    kjothread_init();
    merge_in_init();
    started_ = true;
  }
  void TearDown() override
  {
    if (started_) {
      merge_in_shutdown();
      merge_in_cleanup();
      kjothread_shutdown(); // joins the finished worker
    }
    spooldir = saved_spool_;
    std::filesystem::remove_all(dir_);
    Maint::TearDown();
  }
  static connector_t *merge_connector_named(const std::string &n)
  {
    connector_t *c = make_connector(n);
    c->type = CONNECTOR_TYPE_INCOMING;
    connector_setflags(c, 2, CONNF3_MERGE_IN);
    return c;
  }
  static QE *part(int64_t id, int seq, int max, const char *text, const char *dest = "456")
  {
    QE *qe = entry(id);
    qe_option_replace(qe, YRP_KEY_SOURCEADDR, "123");
    qe_option_replace(qe, YRP_KEY_DESTADDR, dest);
    qe_option_replaceint(qe, YRP_KEY_CONCATSMSREF, 9);
    qe_option_replaceint(qe, YRP_KEY_CONCATSMSMAX, max);
    qe_option_replaceint(qe, YRP_KEY_CONCATSMSSEQ, seq);
    qe_option_replace2(qe, YRP_KEY_MESSAGE, text, (int)strlen(text));
    return qe;
  }
  // A thread view of instance cc.
  struct View {
    connectorthread_t ct{};
    explicit View(connectorchild_t *cc)
    {
      ct.cc = cc;
      xgettime2(&ct.now.tv_sec, &ct.now.tv_usec);
      vbuf_init0(&ct.username);
    }
    ~View() { vbuf_freeptr(&ct.username); }
  };
  static int stored_parts()
  {
    if (merge_in_stored_parts() > 0)
      return merge_in_stored_parts();
    ldb_t *db = ldb_open2("merge", nullptr, 0);
    if (db == nullptr)
      return 0;
    int n = ldb_foreach(db, [](const char *, int, const char *, int, time_t, void *) { return 0; }, nullptr);
    ldb_close(db);
    return n;
  }
  // The merge worker runs its own passes beside the test's: what a pass
  // gives up may be gone only when the worker's pass has finished.
  static int stored_parts_settled(int expect)
  {
    for (int i = 0; i < 100 && stored_parts() != expect; i++)
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    return stored_parts();
  }
  static int sets(connector_t *c)
  {
    mutex_guard hold(c->merge_in_lock);
    return c->merge_in_entries != nullptr ? pbuf_size(c->merge_in_entries) : 0;
  }
  std::string dir_;
  char *saved_spool_ = nullptr;
  bool started_ = false;
};

TEST_F(MergeIn, CompleteSetIsOneMessageWithEveryPartsId)
{
  connector_t *c = merge_connector_named(name("in"));
  connectorchild_t *cc = connectorchild_create(c, 0);
  merge_in_info_t *info = merge_in_info_create(3, xgetsecs2(__func__) + 10);
  const char *texts[] = {"abc", "def", "gh"};
  for (int i = 0; i < 3; i++)
    pbuf_putat(&info->parts, i, merge_in_qe_and_id_create(part(100 + i, i + 1, 3, texts[i])));
  pbuf_t *out = pbuf_create(2, 0, PBUF_NOFREE);
  ASSERT_EQ(merge_check_parts(cc, info, xgetsecs2(__func__), out), 1);
  ASSERT_EQ(pbuf_size(out), 1);
  QE *merged = static_cast<QE *>(pbuf_getat(out, 0));
  int len = 0;
  const char *body = qe_get_message(merged, &len, nullptr);
  EXPECT_EQ(std::string(body, (size_t)len), "abcdefgh");
  std::vector<std::string> ids;
  qe_foreach_keyed_option(merged, YRP_KEY_PART_ID, merge_save_part_id, &ids);
  EXPECT_EQ(ids, (std::vector<std::string>{"100", "101", "102"}));
  ASSERT_NE(qe_merged_parts(merged), nullptr);
  EXPECT_EQ(pbuf_size(qe_merged_parts(merged)), 3);
  EXPECT_EQ(qe_option_get(merged, YRP_KEY_MESSAGEIDIN), nullptr);
  for (int i = 0; i < 3; i++) {
    auto *p = static_cast<QE *>(pbuf_getat(qe_merged_parts(merged), i));
    EXPECT_NE(p->flags & QE_FLAG_MERGED_PART, 0);
    qe_free2(p, 0);
  }
  pbuf_free(qe_merged_parts(merged));
  qe_set_merged_parts(merged, nullptr);
  qe_free2(merged, 0);
  pbuf_free(out);
  merge_in_info_free(info); // the slots are empty: nothing else is freed
  connectorchild_destroy(cc);
}

TEST_F(MergeIn, IncompleteSetWaitsThenPassesItsPartsOnAlone)
{
  connector_t *c = merge_connector_named(name("in"));
  connectorchild_t *cc = connectorchild_create(c, 0);
  time_t now = xgetsecs2(__func__);
  merge_in_info_t *info = merge_in_info_create(3, now + 10);
  pbuf_putat(&info->parts, 0, merge_in_qe_and_id_create(part(1, 1, 3, "a")));
  pbuf_putat(&info->parts, 2, merge_in_qe_and_id_create(part(3, 3, 3, "c")));
  pbuf_t *out = pbuf_create(2, 0, PBUF_NOFREE);
  EXPECT_EQ(merge_check_parts(cc, info, now + 10, out), 0);
  EXPECT_EQ(merge_check_parts(cc, info, now + 11, out), 1);
  ASSERT_EQ(pbuf_size(out), 2);
  EXPECT_EQ(qe_id_i(static_cast<QE *>(pbuf_getat(out, 0))), 1);
  EXPECT_EQ(qe_id_i(static_cast<QE *>(pbuf_getat(out, 1))), 3);
  for (int i = 0; i < 2; i++)
    qe_free2(static_cast<QE *>(pbuf_getat(out, i)), 0);
  pbuf_free(out);
  merge_in_info_free(info);
  connectorchild_destroy(cc);
}

TEST_F(MergeIn, WhatIsNotAPartToReassembleGoesThroughTheOrdinaryIntake)
{
  start();
  connector_t *c = merge_connector_named(name("in"));
  connector_t *plain = make_connector(name("plain"));
  connectorchild_t *cc = connectorchild_create(c, 0);
  connectorchild_t *pc = connectorchild_create(plain, 0);
  View v(cc), pv(pc);
  char id[40];
  struct {
    const char *what;
    connectorthread_t *ct;
    QE *qe;
  } cases[] = {
      {"single part", &v.ct, part(1, 1, 1, "x")},
      {"sequence 0", &v.ct, part(2, 0, 3, "x")},
      {"sequence beyond the count", &v.ct, part(3, 4, 3, "x")},
      {"no concatenation", &v.ct, entry(4)},
      {"connector without MERGE_IN", &pv.ct, part(5, 1, 2, "x")},
  };
  for (const auto &k : cases) {
    EXPECT_EQ(merge_in_add(k.ct, k.qe, id), 0) << k.what;
    EXPECT_EQ(qe_option_get(k.qe, YRP_KEY_MESSAGEIDIN), nullptr) << k.what;
    qe_free2(k.qe, 0);
  }
  EXPECT_EQ(sets(c), 0);
  EXPECT_EQ(stored_parts(), 0);
  connectorchild_destroy(cc);
  connectorchild_destroy(pc);
}

TEST_F(MergeIn, PartsFromTwoSessionsFormOneSetAndLeaveNoRecords)
{
  start();
  connector_t *c = merge_connector_named(name("in"));
  connectorchild_t *s1 = connectorchild_create(c, 0);
  connectorchild_t *s2 = connectorchild_create(c, 1);
  View v1(s1), v2(s2);
  char id1[40], id2[40], id3[40];
  ASSERT_EQ(merge_in_add(&v1.ct, part(1, 1, 3, "a"), id1), 1);
  ASSERT_EQ(merge_in_add(&v2.ct, part(2, 3, 3, "c"), id2), 1);
  EXPECT_EQ(strlen(id1), 36u); // a UUID answered for each part
  EXPECT_STRNE(id1, id2);
  EXPECT_EQ(sets(c), 1);
  EXPECT_EQ(stored_parts(), 2);
  // A part of another destination makes a set of its own.
  ASSERT_EQ(merge_in_add(&v2.ct, part(9, 1, 2, "z", "789"), id3), 1);
  EXPECT_EQ(sets(c), 2);
  // The last part completes the set on the receiving thread.
  ASSERT_EQ(merge_in_add(&v1.ct, part(3, 2, 3, "b"), id3), 1);
  EXPECT_EQ(sets(c), 1);
  EXPECT_EQ(stored_parts(), 1);
  // The other set is given up after MERGE_EXPIRES, counted from the
  // receiving threads' clock (time() may still show the second before it).
  merge_connector(c, std::max(v1.ct.now.tv_sec, v2.ct.now.tv_sec) + 11);
  EXPECT_EQ(sets(c), 0);
  EXPECT_EQ(stored_parts_settled(0), 0);
  connectorchild_destroy(s1);
  connectorchild_destroy(s2);
}

TEST_F(MergeIn, RepeatedPartReplacesTheEarlierCopyAndItsRecord)
{
  start();
  connector_t *c = merge_connector_named(name("in"));
  connectorchild_t *cc = connectorchild_create(c, 0);
  View v(cc);
  char id[40];
  ASSERT_EQ(merge_in_add(&v.ct, part(1, 1, 2, "a"), id), 1);
  ASSERT_EQ(merge_in_add(&v.ct, part(2, 1, 2, "a"), id), 1);
  EXPECT_EQ(sets(c), 1);
  EXPECT_EQ(stored_parts(), 1);
  merge_connector(c, v.ct.now.tv_sec + 11);
  EXPECT_EQ(stored_parts_settled(0), 0);
  connectorchild_destroy(cc);
}

TEST_F(MergeIn, UnfinishedSetSurvivesARestart)
{
  const std::string conn = name("in");
  // First run: two of three parts arrive, then the server stops.
  ChildRun first = run_in_child([&] {
    kjothread_init();
    connector_t *c = merge_connector_named(conn);
    connector_t *gone = merge_connector_named(conn + "_gone");
    connectorchild_t *cc = connectorchild_create(c, 0);
    connectorchild_t *gc = connectorchild_create(gone, 0);
    merge_in_init();
    View v(cc), gv(gc);
    char id[40];
    int a = merge_in_add(&v.ct, part(1, 1, 3, "a"), id);
    int b = merge_in_add(&v.ct, part(2, 2, 3, "b"), id);
    int g = merge_in_add(&gv.ct, part(7, 1, 2, "g"), id);
    merge_in_shutdown();
    merge_in_cleanup();
    kjothread_shutdown();
    printf("added=%d%d%d stored=%d\n", a, b, g, stored_parts());
  });
  EXPECT_NE(first.out.find("added=111 stored=3\n"), std::string::npos) << first.out;

  // A fresh process: the parts are back in their set, the part of the
  // connector that is no longer configured is dropped, and the third part
  // completes the set.
  ChildRun second = run_in_child([&] {
    kjothread_init();
    connector_t *c = merge_connector_named(conn);
    connectorchild_t *cc = connectorchild_create(c, 1);
    merge_in_init();
    int before = sets(c), stored = stored_parts();
    int parts = 0;
    {
      mutex_guard hold(c->merge_in_lock);
      auto *info = static_cast<merge_in_info_t *>(pbuf_getat(c->merge_in_entries, 0));
      for (int i = 0; info != nullptr && i < info->concatmax; i++)
        parts += pbuf_getat(&info->parts, i) != nullptr;
    }
    View v(cc);
    char id[40];
    merge_in_add(&v.ct, part(3, 3, 3, "c"), id);
    int after = sets(c);
    merge_in_shutdown();
    merge_in_cleanup();
    kjothread_shutdown();
    printf("sets=%d parts=%d stored=%d after=%d left=%d\n", before, parts, stored, after, stored_parts());
  });
  EXPECT_NE(second.out.find("sets=1 parts=2 stored=2 after=0 left=0\n"), std::string::npos) << second.out;
}

TEST_F(MergeIn, WorkerGivesUpExpiredSetsAndStopsOnRequest)
{
  ChildRun r = run_in_child([&] {
    kjothread_init();
    // MERGE_EXPIRES is read from the configuration; without one it is 10:
    // the set is made to expire by handing the worker an old set.
    connector_t *c = merge_connector_named(name("in"));
    connectorchild_t *cc = connectorchild_create(c, 0);
    merge_in_init();
    View v(cc);
    v.ct.now.tv_sec -= 60; // the part arrived a minute ago
    char id[40];
    merge_in_add(&v.ct, part(1, 1, 2, "a"), id);
    int waited = 0;
    while (sets(c) != 0 && waited++ < 100)
      xpause(50);
    merge_in_shutdown();
    merge_in_cleanup();
    kjothread_shutdown();
    printf("sets=%d stored=%d\n", sets(c), stored_parts());
  });
  EXPECT_NE(r.out.find("sets=0 stored=0\n"), std::string::npos) << r.out;
}

} // namespace

namespace {

TEST_F(MergeIn, StoredPartBeyondItsCountIsPassedOnAloneAtStart)
{
  const std::string conn = name("in");
  ChildRun r = run_in_child([&] {
    kjothread_init();
    connector_t *c = merge_connector_named(conn);
    merge_in_init();
    // A record an older run kept for a part numbered beyond its count.
    QE *odd = part(5, 4, 3, "x");
    stack_vbuf<1024> packed;
    int rc = merge_store(c, odd, packed);
    qe_free2(odd, 0);
    merge_in_shutdown();
    merge_in_cleanup();
    kjothread_shutdown();
    kjothread_init();
    merge_in_init(); // loads it: it travels on by itself, its record goes
    int sets_after = sets(c), stored_after = merge_in_stored_parts();
    merge_in_shutdown();
    merge_in_cleanup();
    kjothread_shutdown();
    printf("rc=%d sets=%d stored=%d\n", rc, sets_after, stored_after);
  });
  EXPECT_NE(r.out.find("rc=0 sets=0 stored=0\n"), std::string::npos) << r.out;
}

} // namespace
