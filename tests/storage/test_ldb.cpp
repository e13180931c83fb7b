// The LevelDB handle's group commit: writers of many threads share batches,
// every change lands in the order its writer made it, and a batch whose
// write fails refuses every writer in it while everything acknowledged
// before is kept.
#include <gtest/gtest.h>

#include "child_run.h"
#include "group_commit.h"
#include "ldb.h"
#include "store_fixture.h"
#include "text_cat.h"
#include "vbuftype.h"

#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

using storetest::SpoolTest;

namespace {

std::string read_key(ldb_t *h, const std::string &key)
{
  vbuf_t v;
  vbuf_init0(&v);
  EXPECT_EQ(ldb_read_vbuf2(h, key.data(), (int)key.size(), &v), 0);
  std::string out(v.ptr != nullptr ? v.ptr : "", (size_t)v.len);
  vbuf_freeptr(&v);
  return out;
}

int put(ldb_t *h, const std::string &key, const std::string &value)
{
  vbuf_t v;
  vbuf_init0(&v);
  vbuf_append2(&v, value.data(), (int)value.size());
  int rc = ldb_update_record2(h, key.data(), (int)key.size(), &v);
  vbuf_freeptr(&v);
  return rc;
}

using LdbGroupCommit = SpoolTest;

// While a batch is written, five writers queue: they make up the next
// batch, written by one of them (not the first writer, which has gone
// back to its caller), and each gets that batch's result.
TEST(GroupCommit, WritersQueuedMeanwhileShareTheNextBatchWrittenByOneOfThem)
{
  struct writer_t : group_writer_t {
    int n = 0;
  };
  group_commit_t<writer_t> group;
  std::mutex m;
  std::vector<std::vector<int>> batches;
  std::vector<std::thread::id> writers;
  std::atomic<bool> go_on{false};
  auto write = [&](const std::vector<writer_t *> &batch) {
    size_t number;
    {
      std::lock_guard<std::mutex> hold(m);
      std::vector<int> ns;
      for (const writer_t *w : batch)
        ns.push_back(w->n);
      batches.push_back(ns);
      writers.push_back(std::this_thread::get_id());
      number = batches.size();
    }
    if (number == 1)
      while (!go_on.load())
        std::this_thread::yield();
    return number == 2 ? -1 : 0; // the second batch fails
  };
  auto batch_count = [&] {
    std::lock_guard<std::mutex> hold(m);
    return batches.size();
  };
  int first_rc = 1;
  std::thread::id first_id;
  std::thread first([&] {
    first_id = std::this_thread::get_id();
    writer_t w;
    first_rc = group.commit(w, write);
  });
  while (batch_count() < 1)
    std::this_thread::yield();
  constexpr int kQueued = 5;
  std::vector<int> rcs(kQueued + 1, 1);
  std::vector<std::thread> queued;
  for (int i = 1; i <= kQueued; i++)
    queued.emplace_back([&, i] {
      writer_t w;
      w.n = i;
      rcs[i] = group.commit(w, write);
    });
  while (group.waiting() < kQueued)
    std::this_thread::yield();
  go_on = true;
  first.join();
  for (auto &t : queued)
    t.join();
  ASSERT_EQ(batches.size(), 2u);
  EXPECT_EQ(batches[0], std::vector<int>{0});
  std::vector<int> second = batches[1];
  std::sort(second.begin(), second.end());
  EXPECT_EQ(second, (std::vector<int>{1, 2, 3, 4, 5}));
  EXPECT_NE(writers[1], first_id);
  EXPECT_EQ(first_rc, 0);
  for (int i = 1; i <= kQueued; i++)
    EXPECT_EQ(rcs[i], -1) << "writer " << i;
  EXPECT_EQ(group.waiting(), 0);
}

// Eight threads put, overwrite, delete and write small chains at once:
// after a reopen each key holds what its last change left.
TEST_F(LdbGroupCommit, ConcurrentWritersEachSeeTheirChangesInOrder)
{
  ldb_t *h = ldb_open("group");
  ASSERT_NE(h, nullptr);
  constexpr int kThreads = 8, kEach = 300;
  std::vector<int> failures(kThreads, 0);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; t++)
    threads.emplace_back([h, t, &failures] {
      for (int i = 0; i < kEach; i++) {
        std::string key = quztest::cat("k", t, "-", i);
        failures[t] += put(h, key, "first") != 0;
        failures[t] += put(h, key, quztest::cat("v", i)) != 0;
        if (i % 3 == 0)
          failures[t] += ldb_update_record2(h, key.data(), (int)key.size(), nullptr) != 0;
        std::string link = quztest::cat("t", t);
        const ldb_change_t pair[] = {{link.data(), (int)link.size(), key.data(), (int)key.size()},
                                     {"any", -1, link.data(), (int)link.size()}};
        failures[t] += ldb_update_records(h, pair, 2) != 0;
      }
    });
  for (auto &th : threads)
    th.join();
  for (int t = 0; t < kThreads; t++)
    EXPECT_EQ(failures[t], 0) << "thread " << t;
  ldb_close(h);

  h = ldb_open("group");
  ASSERT_NE(h, nullptr);
  for (int t = 0; t < kThreads; t++) {
    for (int i = 0; i < kEach; i++) {
      std::string key = quztest::cat("k", t, "-", i);
      ASSERT_EQ(read_key(h, key), i % 3 == 0 ? "" : quztest::cat("v", i)) << key;
    }
    EXPECT_EQ(read_key(h, quztest::cat("t", t)), quztest::cat("k", t, "-", kEach - 1));
  }
  EXPECT_EQ(read_key(h, "any").substr(0, 1), "t");
  ldb_close(h);
}

// Writers of eight threads meet a store whose file may not grow further:
// the batch whose write fails refuses every writer in it, and after a
// reopen every acknowledged record is there and no refused one is.
TEST_F(LdbGroupCommit, FailedBatchRefusesEveryWriterAndKeepsWhatWasAcknowledged)
{
  ChildRun child = run_in_child([&] {
    ldb_t *h = ldb_open("full");
    if (h == nullptr)
      _exit(2);
    signal(SIGXFSZ, SIG_IGN);
    struct rlimit rl;
    getrlimit(RLIMIT_FSIZE, &rl);
    rl.rlim_cur = 256 * 1024;
    setrlimit(RLIMIT_FSIZE, &rl);
    constexpr int kThreads = 8, kEach = 40;
    std::vector<std::vector<int>> rc(kThreads, std::vector<int>(kEach, 1));
    std::vector<std::thread> threads;
    const std::string value(8 * 1024, 'x');
    for (int t = 0; t < kThreads; t++)
      threads.emplace_back([&, t] {
        for (int i = 0; i < kEach; i++)
          rc[t][i] = put(h, quztest::cat("k", t, "-", i), value);
      });
    for (auto &th : threads)
      th.join();
    std::ostringstream out;
    for (int t = 0; t < kThreads; t++)
      for (int i = 0; i < kEach; i++)
        out << "k" << t << "-" << i << " " << rc[t][i] << "\n";
    fputs(out.str().c_str(), stdout);
    fflush(stdout);
    _exit(0); // the store is not closed: the process just ends
  });
  ASSERT_TRUE(WIFEXITED(child.status));
  ASSERT_EQ(WEXITSTATUS(child.status), 0) << child.out;

  std::map<std::string, int> rc;
  std::istringstream in(child.out);
  std::string key;
  int r;
  while (in >> key >> r)
    rc[key] = r;
  ASSERT_EQ(rc.size(), 8u * 40u);
  int refused = 0, stored = 0;
  ldb_t *h = ldb_open("full");
  ASSERT_NE(h, nullptr);
  for (const auto &[k, result] : rc) {
    ASSERT_TRUE(result == 0 || result == -1) << k << " " << result;
    std::string value = read_key(h, k);
    if (result == 0) {
      stored++;
      EXPECT_EQ(value.size(), 8u * 1024u) << k << " was acknowledged";
    } else {
      refused++;
      EXPECT_EQ(value, "") << k << " was refused";
    }
  }
  ldb_close(h);
  EXPECT_GT(stored, 0);
  EXPECT_GT(refused, 0);
}

} // namespace
