// The Tokyo Cabinet queue-entry store's group commit: saves and deletes of
// many threads share transactions and land in the order each thread made
// them; a change that fails refuses every save and delete of its batch and
// leaves none of them in the file; a process that dies mid-burst keeps
// every save it acknowledged.
#include <gtest/gtest.h>

#include "child_run.h"
#include "qe_db.h"
#include "queuetype.h"
#include "store_fixture.h"
#include "wait_for.h"

#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>

#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

using storetest::SpoolTest;

namespace {

QE *make_entry(const std::string &id, const std::string &text)
{
  QE *qe = qe_create_at(1700000000);
  qe_option_add(qe, YRP_KEY_ID, id.c_str());
  qe_option_add(qe, YRP_KEY_DESTADDR, "4915112345");
  qe_option_add(qe, YRP_KEY_MESSAGE, text.c_str());
  return qe;
}

int save(const std::string &id, const std::string &text)
{
  QE *qe = make_entry(id, text);
  int rc = qe_db_save(nullptr, qe, nullptr);
  qe_free0(qe);
  return rc;
}

// The message text of every stored entry, by id, as a restart loads them.
int keep_text(QE *qe, const char *connectorname, void *arg)
{
  (void)connectorname;
  const char *text = qe_option_get(qe, YRP_KEY_MESSAGE);
  (*static_cast<std::map<std::string, std::string> *>(arg))[qe_id_s(qe)] = text != nullptr ? text : "";
  qe_free0(qe);
  return 0;
}

std::map<std::string, std::string> stored()
{
  std::map<std::string, std::string> texts;
  EXPECT_EQ(qe_tc_loadall_with(keep_text, &texts), 0);
  return texts;
}

class TcGroupCommit : public SpoolTest {
protected:
  void SetUp() override
  {
    SpoolTest::SetUp();
    qe_db_setbackend(BACKEND_TC);
    ASSERT_EQ(qe_db_init(), 0);
  }
  void TearDown() override
  {
    qe_tc_set_change_hook(nullptr);
    qe_db_shutdown();
    SpoolTest::TearDown();
  }
  void reopen()
  {
    qe_db_shutdown();
    ASSERT_EQ(qe_db_init(), 0);
  }
};

// Eight threads save, save again and delete at once: after a restart each
// entry holds what its thread's last change left.
TEST_F(TcGroupCommit, ConcurrentSavesAndDeletesLandInOrder)
{
  constexpr int kThreads = 8, kEach = 200;
  std::vector<int> failures(kThreads, 0);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; t++)
    threads.emplace_back([t, &failures] {
      for (int i = 0; i < kEach; i++) {
        std::string id = std::to_string((t + 1) * 1000 + i);
        QE *qe = make_entry(id, "first");
        failures[t] += qe_db_save(nullptr, qe, nullptr) != 0;
        qe_option_replace(qe, YRP_KEY_MESSAGE, ("v" + std::to_string(i)).c_str());
        failures[t] += qe_db_save(nullptr, qe, nullptr) != 0;
        if (i % 3 == 0) {
          failures[t] += qe_db_remove(qe, 0) != 0;
          failures[t] += (qe->flags & QE_FLAG_STORED_TC) != 0;
        }
        qe_free0(qe);
      }
    });
  for (auto &th : threads)
    th.join();
  for (int t = 0; t < kThreads; t++)
    EXPECT_EQ(failures[t], 0) << "thread " << t;

  reopen();
  std::map<std::string, std::string> texts = stored();
  EXPECT_EQ(texts.size(), (size_t)(kThreads * (kEach - (kEach + 2) / 3)));
  for (int t = 0; t < kThreads; t++)
    for (int i = 0; i < kEach; i++) {
      std::string id = std::to_string((t + 1) * 1000 + i);
      if (i % 3 == 0)
        EXPECT_EQ(texts.count(id), 0u) << id << " was deleted";
      else
        EXPECT_EQ(texts[id], "v" + std::to_string(i)) << id;
    }
}

// What the change hook of the next test does: the change of entry 100
// waits in the hook until released (its batch is being written meanwhile,
// so the other writers queue for the next one); the change of entry 203
// fails.
struct Gate {
  std::mutex m;
  std::condition_variable cv;
  bool entered = false;
  bool released = false;
};
Gate *gate = nullptr;

int hold_and_poison(const char *id, int remove)
{
  (void)remove;
  if (strcmp(id, "100") == 0) {
    std::unique_lock<std::mutex> lk(gate->m);
    gate->entered = true;
    gate->cv.notify_all();
    gate->cv.wait(lk, [] { return gate->released; });
  }
  return strcmp(id, "203") != 0;
}

// One batch of four saves and a delete, one save of which fails: every
// change of the batch is refused and logged, none of them is in the file,
// and the batches before and after are not touched.
TEST_F(TcGroupCommit, AFailedChangeRefusesEveryChangeOfItsBatch)
{
  QE *old = make_entry("99", "kept");
  ASSERT_EQ(qe_db_save(nullptr, old, nullptr), 0);
  Gate g;
  gate = &g;
  qe_tc_set_change_hook(hold_and_poison);

  const std::vector<std::string> batch = {"201", "202", "203", "204"};
  std::map<std::string, int> rc;
  std::mutex rc_lock;
  auto lines = storetest::captured(logs, [&] {
    std::thread first([&] {
      int r = save("100", "first batch");
      std::lock_guard<std::mutex> lk(rc_lock);
      rc["100"] = r;
    });
    {
      // (The limit only ends a broken run.)
      std::unique_lock<std::mutex> lk(g.m);
      EXPECT_TRUE(g.cv.wait_for(lk, std::chrono::seconds(60), [&] { return g.entered; }));
    }
    std::vector<std::thread> next;
    for (const std::string &id : batch)
      next.emplace_back([&, id] {
        int r = save(id, "second batch");
        std::lock_guard<std::mutex> lk(rc_lock);
        rc[id] = r;
      });
    next.emplace_back([&] {
      int r = qe_db_remove(old, 0);
      std::lock_guard<std::mutex> lk(rc_lock);
      rc["remove old"] = r;
    });
    // Every one of them waits for the batch in the hook before it is let go.
    EXPECT_TRUE(quztest::wait_for([] { return qe_tc_waiting() == 5; })) << qe_tc_waiting();
    {
      std::lock_guard<std::mutex> lk(g.m);
      g.released = true;
    }
    g.cv.notify_all();
    first.join();
    for (auto &th : next)
      th.join();
  });
  qe_tc_set_change_hook(nullptr);
  gate = nullptr;

  EXPECT_EQ(rc["100"], 0);
  for (const std::string &id : batch) {
    EXPECT_EQ(rc[id], -1) << id;
    EXPECT_TRUE(storetest::contains(lines, "could not save qe " + id + ", errmsg=")) << id;
  }
  EXPECT_EQ(rc["remove old"], -1);
  EXPECT_TRUE(storetest::contains(lines, "could not remove qe `99'"));
  EXPECT_NE(old->flags & QE_FLAG_STORED_TC, 0) << "a refused delete leaves the entry stored";
  qe_free0(old);

  // The store takes the next batch as usual.
  EXPECT_EQ(save("300", "third batch"), 0);
  reopen();
  std::map<std::string, std::string> texts = stored();
  std::map<std::string, std::string> want = {
      {"99", "kept"}, {"100", "first batch"}, {"300", "third batch"}};
  EXPECT_EQ(texts, want);
}

// Writers of eight threads meet a file that may not grow further, and the
// process ends without closing the store: every batch whose write fails
// refuses all its writers, and after a restart every acknowledged entry
// is there and no refused one is.
TEST_F(TcGroupCommit, FailedBatchRefusesEveryWriterAndKeepsWhatWasAcknowledged)
{
  qe_db_shutdown();
  ChildRun child = run_in_child([&] {
    if (qe_db_init() != 0)
      _exit(2);
    signal(SIGXFSZ, SIG_IGN);
    struct rlimit rl;
    getrlimit(RLIMIT_FSIZE, &rl);
    rl.rlim_cur = std::filesystem::file_size(spool + "/qe.hdb") + 256 * 1024;
    setrlimit(RLIMIT_FSIZE, &rl);
    constexpr int kThreads = 8, kEach = 40;
    std::vector<std::vector<int>> rc(kThreads, std::vector<int>(kEach, 1));
    std::vector<std::thread> threads;
    const std::string text(8 * 1024, 'x');
    for (int t = 0; t < kThreads; t++)
      threads.emplace_back([&, t] {
        for (int i = 0; i < kEach; i++)
          rc[t][i] = save(std::to_string((t + 1) * 1000 + i), text);
      });
    for (auto &th : threads)
      th.join();
    std::ostringstream out;
    for (int t = 0; t < kThreads; t++)
      for (int i = 0; i < kEach; i++)
        out << (t + 1) * 1000 + i << " " << rc[t][i] << "\n";
    fputs(out.str().c_str(), stdout);
    fflush(stdout);
    _exit(0); // the store is not closed: the process just ends
  });
  ASSERT_TRUE(WIFEXITED(child.status));
  ASSERT_EQ(WEXITSTATUS(child.status), 0) << child.out;

  std::map<std::string, int> rc;
  std::istringstream in(child.out);
  std::string id;
  int r;
  while (in >> id >> r)
    rc[id] = r;
  ASSERT_EQ(rc.size(), 8u * 40u);
  ASSERT_EQ(qe_db_init(), 0);
  std::map<std::string, std::string> texts = stored();
  int refused = 0, acknowledged = 0;
  for (const auto &[key, result] : rc) {
    ASSERT_TRUE(result == 0 || result == -1) << key << " " << result;
    if (result == 0) {
      acknowledged++;
      EXPECT_EQ(texts[key].size(), 8u * 1024u) << key << " was acknowledged";
    } else {
      refused++;
      EXPECT_EQ(texts.count(key), 0u) << key << " was refused";
    }
  }
  EXPECT_GT(acknowledged, 0);
  EXPECT_GT(refused, 0);
}

} // namespace
