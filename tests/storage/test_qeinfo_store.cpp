// Message-status records on both back ends: records written in one
// process and read back in a fresh one, trimming to a maximum (oldest ids
// first in the B+tree, insertion order through the LevelDB chain), the
// chain keys themselves, and the take-over of an old Tokyo Cabinet file.
#include <gtest/gtest.h>

#include "backends.h"
#include "child_run.h"
#include "ldb.h"
#include "qeinfo.h"
#include "queuetype.h"
#include "storedb.h"
#include "store_fixture.h"
#include "tcdriver.h"

#include <sys/wait.h>

#include <atomic>
#include <set>
#include <string>
#include <thread>
#include <vector>

using storetest::SpoolTest;

int qeinfo_tc_init2(int flags);

namespace {

class QeinfoStore : public SpoolTest {
protected:
  static void SetUpTestSuite() { yrp_init_options(); }
  void TearDown() override
  {
    qeinfo_db_shutdown();
    SpoolTest::TearDown();
  }

  static void update(const std::string &id, int status, const char *user = nullptr,
                     time_t start = 1700000000)
  {
    QE *qe = qe_create_at(start);
    qe_option_add(qe, YRP_KEY_ID, id.c_str());
    qe_option_addtime(qe, YRP_KEY_STARTSECS, start);
    if (user != nullptr)
      qe_option_add(qe, YRP_KEY_USERNAME, user);
    EXPECT_EQ(qeinfo_db_update(qe, status), 0) << id;
    qe_free0(qe);
  }

  // The status of id, or -1 when there is no record.
  static int status_of(const std::string &id, std::string *user = nullptr)
  {
    qeinfo_t info;
    qeinfo_init(&info);
    int rc = qeinfo_db_find(id.c_str(), &info) == 1 ? (int)info.status : -1;
    if (user != nullptr)
      *user = vbuf_notnull(&info.username);
    qeinfo_destroy(&info);
    return rc;
  }

  // Runs fn in a child process with the store open, then closes it there.
  static void in_child(backend_t backend, const std::function<void()> &fn)
  {
    ChildRun child = run_in_child([&] {
      qeinfo_db_setbackend(backend);
      if (qeinfo_db_init() != 0)
        _exit(3);
      fn();
      qeinfo_db_shutdown();
    });
    ASSERT_TRUE(WIFEXITED(child.status) && WEXITSTATUS(child.status) == 0) << child.out;
  }

  // A raw read of the LevelDB database "qeinfo" (store closed).
  std::string ldb_value(const std::string &key)
  {
    ldb_t *db = ldb_open("qeinfo");
    EXPECT_NE(db, nullptr);
    vbuf_t v;
    vbuf_init0(&v);
    ldb_read_vbuf2(db, key.data(), (int)key.size(), &v);
    std::string out(vbuf_notnull(&v), v.len);
    vbuf_freeptr(&v);
    ldb_close(db);
    return out;
  }
};

class QeinfoBoth : public QeinfoStore, public ::testing::WithParamInterface<backend_t> {};

} // namespace

// What one process writes, a fresh process reads: status, start time
// (kept from the first entry) and user name; set-status changes only ids
// that have a record.
TEST_P(QeinfoBoth, RecordsSurviveAFreshProcess)
{
  in_child(GetParam(), [] {
    update("1001", YRP_STATUS_DELIVERED, "alice", 1700000000);
    update("1002", YRP_STATUS_FAILED);
    QE *later = qe_create_at(1800000000);
    qe_option_add(later, YRP_KEY_ID, "1001");
    qe_option_addtime(later, YRP_KEY_STARTSECS, 1800000000);
    qeinfo_db_update(later, YRP_STATUS_DELIVERED);
    qe_free0(later);
    qeinfo_db_set_status("1002", YRP_STATUS_DELIVERED);
    qeinfo_db_set_status("9999", YRP_STATUS_FAILED);
  });

  qeinfo_db_setbackend(GetParam());
  ASSERT_EQ(qeinfo_db_init(), 0);
  std::string user;
  EXPECT_EQ(status_of("1001", &user), YRP_STATUS_DELIVERED);
  EXPECT_EQ(user, "alice");
  qeinfo_t info;
  qeinfo_init(&info);
  ASSERT_EQ(qeinfo_db_find("1001", &info), 1);
  EXPECT_EQ(info.startsecs, 1700000000);
  qeinfo_destroy(&info);
  EXPECT_EQ(status_of("1002"), YRP_STATUS_DELIVERED);
  EXPECT_EQ(status_of("9999"), -1) << "set-status must not create a record";
  EXPECT_EQ(qeinfo_db_find(nullptr, &info), 0);
}

// Trimming to the maximum removes the oldest records, a second trim in the
// same second does nothing, and the survivors are what a fresh process
// finds. B+tree: oldest = lowest id (shorter first); LevelDB: first
// inserted.
TEST_P(QeinfoBoth, TrimKeepsTheNewestAcrossARestart)
{
  // Ids inserted out of numeric order: "99" is the lowest id but the last
  // one written.
  const std::vector<std::string> ids = {"1000", "1001", "1002", "1003", "1004", "99"};
  in_child(GetParam(), [&] {
    for (const auto &id : ids)
      update(id, YRP_STATUS_DELIVERED);
    EXPECT_EQ(qeinfo_db_trim(4, 100), 0);
    update("1005", YRP_STATUS_DELIVERED);
    EXPECT_EQ(qeinfo_db_trim(4, 100), 0); // same second: nothing
  });

  qeinfo_db_setbackend(GetParam());
  ASSERT_EQ(qeinfo_db_init(), 0);
  std::vector<std::string> gone, kept;
  if (GetParam() == BACKEND_TC) {
    gone = {"99", "1000"};
    kept = {"1001", "1002", "1003", "1004", "1005"};
  } else {
    gone = {"1000", "1001"};
    kept = {"1002", "1003", "1004", "99", "1005"};
  }
  for (const auto &id : gone)
    EXPECT_EQ(status_of(id), -1) << id;
  for (const auto &id : kept)
    EXPECT_EQ(status_of(id), YRP_STATUS_DELIVERED) << id;

  // A later second trims again; the restored count and chain carry on.
  EXPECT_EQ(qeinfo_db_trim(3, 101), 0);
  int left = 0;
  for (const auto &id : kept)
    left += status_of(id) != -1;
  EXPECT_EQ(left, 3);
  EXPECT_EQ(status_of(kept[0]), -1);
  EXPECT_EQ(status_of(kept[1]), -1);
}

INSTANTIATE_TEST_SUITE_P(Backends, QeinfoBoth, ::testing::Values(BACKEND_TC, BACKEND_LEVELDB));

// The chain keys exactly: "first", the "next-" key of each id, "last"; a
// trim to 1 removes the first two records and their "next-" keys and
// points "first" at the third. After a restart the count is the number of
// records, not of keys.
TEST_F(QeinfoStore, LevelDbChainKeysAndCountAfterRestart)
{
  in_child(BACKEND_LEVELDB, [] {
    update("7", YRP_STATUS_DELIVERED);
    update("5", YRP_STATUS_DELIVERED);
    update("6", YRP_STATUS_DELIVERED);
    update("5", YRP_STATUS_FAILED); // known id: not chained again
  });
  EXPECT_EQ(ldb_value("first"), "7");
  EXPECT_EQ(ldb_value("next-7"), "5");
  EXPECT_EQ(ldb_value("next-5"), "6");
  EXPECT_EQ(ldb_value("next-6"), "");
  EXPECT_EQ(ldb_value("last"), "6");

  in_child(BACKEND_LEVELDB, [] {
    // 3 records (and 5 chain keys): a maximum of 3 removes nothing.
    qeinfo_db_trim(3, 50);
    EXPECT_EQ(status_of("7"), YRP_STATUS_DELIVERED);
    qeinfo_db_trim(1, 51);
  });
  EXPECT_EQ(ldb_value("7"), "");
  EXPECT_EQ(ldb_value("5"), "");
  EXPECT_NE(ldb_value("6"), "");
  EXPECT_EQ(ldb_value("next-7"), "");
  EXPECT_EQ(ldb_value("next-5"), "");
  EXPECT_EQ(ldb_value("first"), "6");

  // A new id after the restart is chained behind "last".
  in_child(BACKEND_LEVELDB, [] { update("8", YRP_STATUS_DELIVERED); });
  EXPECT_EQ(ldb_value("next-6"), "8");
  EXPECT_EQ(ldb_value("last"), "8");
}

// Eight threads record new ids at once (and each one id twice): the chain
// names every id once, from "first" to "last", the count matches it, and a
// trim keeps the newest.
TEST_F(QeinfoStore, LevelDbChainOfConcurrentSaversHasEveryIdOnce)
{
  constexpr int kThreads = 8, kEach = 150;
  in_child(BACKEND_LEVELDB, [] {
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; t++)
      threads.emplace_back([t] {
        for (int i = 0; i < kEach; i++)
          update(std::to_string(t * 1000 + i), YRP_STATUS_DELIVERED);
        update(std::to_string(t * 1000), YRP_STATUS_FAILED); // known: not chained again
      });
    for (auto &th : threads)
      th.join();
  });
  ldb_t *db = ldb_open("qeinfo");
  ASSERT_NE(db, nullptr);
  auto value = [db](const std::string &key) {
    vbuf_t v;
    vbuf_init0(&v);
    ldb_read_vbuf2(db, key.data(), (int)key.size(), &v);
    std::string out(vbuf_notnull(&v), v.len);
    vbuf_freeptr(&v);
    return out;
  };
  std::vector<std::string> chain;
  std::set<std::string> seen;
  for (std::string id = value("first"); !id.empty() && chain.size() <= kThreads * kEach; id = value("next-" + id)) {
    EXPECT_TRUE(seen.insert(id).second) << id << " chained twice";
    EXPECT_NE(value(id), "") << id << " chained without its record";
    chain.push_back(id);
  }
  ldb_close(db);
  ASSERT_EQ(chain.size(), (size_t)kThreads * kEach);
  EXPECT_EQ(ldb_value("last"), chain.back());
  // Each thread's ids are chained in the order it saved them.
  std::vector<int> next(kThreads, 0);
  for (const std::string &id : chain) {
    int n = std::stoi(id);
    EXPECT_EQ(n % 1000, next[n / 1000]++) << id;
  }

  // The count the store keeps is the chain's: a trim to 100 leaves the
  // newest 100.
  in_child(BACKEND_LEVELDB, [] { qeinfo_db_trim(100, 60); });
  EXPECT_EQ(ldb_value("first"), chain[chain.size() - 100]);
  EXPECT_EQ(ldb_value(chain[chain.size() - 101]), "");
  EXPECT_NE(ldb_value(chain[chain.size() - 100]), "");
}

// Changes are written behind, in batches that may hold changes of several
// threads: each thread's changes of one id keep their order, and a find
// sees every change made before it.
TEST_F(QeinfoStore, LevelDbFindSeesEveryEarlierChangeInItsOrder)
{
  constexpr int kThreads = 8, kEach = 100;
  in_child(BACKEND_LEVELDB, [] {
    std::vector<std::thread> threads;
    std::atomic<int> wrong{0};
    for (int t = 0; t < kThreads; t++)
      threads.emplace_back([t, &wrong] {
        for (int i = 0; i < kEach; i++) {
          const std::string id = std::to_string(t * 1000 + i);
          update(id, YRP_STATUS_QUEUED, "bob");
          qeinfo_db_set_status(id.c_str(), YRP_STATUS_INPROCESS);
          qeinfo_db_set_status(id.c_str(), YRP_STATUS_DELIVERED);
          std::string user;
          if (status_of(id, &user) != YRP_STATUS_DELIVERED || user != "bob")
            wrong++;
        }
      });
    for (auto &th : threads)
      th.join();
    if (wrong != 0)
      _exit(4);
  });
  // And what was queued last is on disk once the store is closed.
  in_child(BACKEND_LEVELDB, [] {
    update("9999", YRP_STATUS_QUEUED);
    qeinfo_db_set_status("9999", YRP_STATUS_FAILED);
  });
  in_child(BACKEND_LEVELDB, [] {
    if (status_of("9999") != YRP_STATUS_FAILED || status_of("7099") != YRP_STATUS_DELIVERED)
      _exit(5);
  });
}

// Trimming everything away leaves no stale chain: the next record starts a
// new chain at "first" and can be trimmed in turn.
TEST_F(QeinfoStore, LevelDbChainStartsAgainAfterAFullTrim)
{
  qeinfo_db_setbackend(BACKEND_LEVELDB);
  ASSERT_EQ(qeinfo_db_init(), 0);
  update("1", YRP_STATUS_DELIVERED);
  update("2", YRP_STATUS_DELIVERED);
  qeinfo_db_trim(0, 10);
  EXPECT_EQ(status_of("1"), -1);
  EXPECT_EQ(status_of("2"), -1);
  update("3", YRP_STATUS_DELIVERED);
  update("4", YRP_STATUS_DELIVERED);
  qeinfo_db_trim(1, 11);
  EXPECT_EQ(status_of("3"), -1) << "the new record must be reachable from \"first\"";
  EXPECT_EQ(status_of("4"), YRP_STATUS_DELIVERED);
  qeinfo_db_shutdown();
  EXPECT_EQ(ldb_value("first"), "4");
}

// Every new record asks for a trim (the route log does), so many sessions
// ask at once when a second begins: one of them trims, to the maximum and
// once; the others of that second leave it to that one, and so do later
// callers of the same second; the next second trims again.
TEST_F(QeinfoStore, LevelDbTrimsOfOneSecondFromManyThreadsTrimOnce)
{
  qeinfo_db_setbackend(BACKEND_LEVELDB);
  ASSERT_EQ(qeinfo_db_init(), 0);
  for (int i = 0; i < 1000; i++)
    update(std::to_string(i), YRP_STATUS_DELIVERED);
  auto trim_together = [](time_t second) {
    constexpr int kThreads = 8;
    std::atomic<int> ready{0}, failed{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; t++)
      threads.emplace_back([&] {
        ready++;
        while (ready.load() < kThreads)
          std::this_thread::yield();
        if (qeinfo_db_trim(100, second) != 0)
          failed++;
      });
    for (auto &th : threads)
      th.join();
    return failed.load();
  };
  EXPECT_EQ(trim_together(70), 0);
  EXPECT_EQ(status_of("899"), -1);
  EXPECT_EQ(status_of("900"), YRP_STATUS_DELIVERED);

  // Fifty more in the same second stay until the next one.
  for (int i = 1000; i < 1050; i++)
    update(std::to_string(i), YRP_STATUS_DELIVERED);
  EXPECT_EQ(trim_together(70), 0);
  EXPECT_EQ(trim_together(69), 0); // an entry of an earlier second
  EXPECT_EQ(status_of("900"), YRP_STATUS_DELIVERED);
  EXPECT_EQ(trim_together(71), 0);
  EXPECT_EQ(status_of("949"), -1);
  EXPECT_EQ(status_of("950"), YRP_STATUS_DELIVERED);
  qeinfo_db_shutdown();
  EXPECT_EQ(ldb_value("first"), "950");
  EXPECT_EQ(ldb_value("last"), "1049");
}

// A chain left by an earlier process, continued by this one: trims walk
// the old part, cross into the ids chained now and go on from there, and
// every trim leaves "first", "last", the links and the count right.
TEST_F(QeinfoStore, LevelDbTrimsCrossFromAnEarlierProcessesChainIntoThisOnes)
{
  in_child(BACKEND_LEVELDB, [] {
    for (const char *id : {"1", "2", "3"})
      update(id, YRP_STATUS_DELIVERED);
  });
  qeinfo_db_setbackend(BACKEND_LEVELDB);
  ASSERT_EQ(qeinfo_db_init(), 0);
  for (const char *id : {"4", "5", "6"})
    update(id, YRP_STATUS_DELIVERED);
  struct Step {
    int maxsize;
    std::vector<std::string> gone, kept;
  } steps[] = {
      {4, {"1", "2"}, {"3", "4", "5", "6"}},  // the old part only
      {2, {"3", "4"}, {"5", "6"}},            // across into this process's ids
      {2, {}, {"5", "6"}},                    // at the maximum: nothing
      {1, {"5"}, {"6"}},                      // this process's ids only
  };
  time_t now = 100;
  for (const Step &st : steps) {
    ASSERT_EQ(qeinfo_db_trim(st.maxsize, ++now), 0);
    for (const auto &id : st.gone)
      EXPECT_EQ(status_of(id), -1) << "max " << st.maxsize << ": " << id;
    for (const auto &id : st.kept)
      EXPECT_EQ(status_of(id), YRP_STATUS_DELIVERED) << "max " << st.maxsize << ": " << id;
  }
  update("7", YRP_STATUS_DELIVERED);
  ASSERT_EQ(qeinfo_db_trim(1, ++now), 0);
  EXPECT_EQ(status_of("6"), -1);
  EXPECT_EQ(status_of("7"), YRP_STATUS_DELIVERED);
  ASSERT_EQ(qeinfo_db_trim(0, ++now), 0);
  EXPECT_EQ(status_of("7"), -1);
  update("8", YRP_STATUS_DELIVERED);
  update("9", YRP_STATUS_DELIVERED);
  ASSERT_EQ(qeinfo_db_trim(1, ++now), 0);
  qeinfo_db_shutdown();
  EXPECT_EQ(ldb_value("first"), "9");
  EXPECT_EQ(ldb_value("last"), "9");
  for (const char *key : {"8", "next-6", "next-7", "next-8"})
    EXPECT_EQ(ldb_value(key), "") << key;

  // A fresh process finds the chain and the count as they were left.
  in_child(BACKEND_LEVELDB, [] {
    update("10", YRP_STATUS_DELIVERED);
    qeinfo_db_trim(1, 200);
    if (status_of("9") != -1 || status_of("10") != YRP_STATUS_DELIVERED)
      _exit(6);
  });
  EXPECT_EQ(ldb_value("first"), "10");
}

// An old qeinfo.bdb is read as a fallback: an update of an id found only
// there moves it to LevelDB and chains it, a set-status writes it without
// chaining; the old file is trimmed with the room LevelDB leaves and
// deleted once empty.
TEST_F(QeinfoStore, LevelDbTakesAnOldFileOver)
{
  in_child(BACKEND_TC, [] {
    update("500", YRP_STATUS_QUEUED, "bob");
    update("501", YRP_STATUS_QUEUED);
  });
  ASSERT_TRUE(exists("qeinfo.bdb"));

  qeinfo_db_setbackend(BACKEND_LEVELDB);
  ASSERT_EQ(qeinfo_db_init(), 0);
  std::string user;
  EXPECT_EQ(status_of("500"), -1) << "finds read LevelDB only";
  update("500", YRP_STATUS_DELIVERED);
  EXPECT_EQ(status_of("500", &user), YRP_STATUS_DELIVERED);
  EXPECT_EQ(user, "bob") << "the old record's fields carry over";
  EXPECT_EQ(qeinfo_db_set_status("501", YRP_STATUS_FAILED), 0);
  EXPECT_EQ(status_of("501"), YRP_STATUS_FAILED);
  // Only the chained record counts; a maximum equal to the count leaves
  // the old file no room: it is emptied and deleted.
  qeinfo_db_trim(1, 10);
  EXPECT_FALSE(exists("qeinfo.bdb"));
  qeinfo_db_shutdown();
  EXPECT_EQ(ldb_value("first"), "500");
  EXPECT_EQ(ldb_value("last"), "500") << "set-status does not chain";
}
