// Locks, conditions, the swap-while-held holder, deadlines and the
// event-rate filter.
#include <gtest/gtest.h>

#include "child_run.h"
#include "cond.h"
#include "deadline.h"
#include "errorfilter.h"
#include "mutex.h"
#include "refcount.h"
#include "rwlock.h"
#include "scoped.h"

#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <sys/wait.h>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

long elapsed_ms(Clock::time_point since)
{
  return (long)std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - since)
      .count();
}

/* ---- mutexes ------------------------------------------------------- */

void bump(void *arg)
{
  (*static_cast<int *>(arg))++;
}

TEST(Mutex, LockUnlockAndNull)
{
  mutex_t *m = mutex_create2(__func__);
  EXPECT_EQ(mutex_lock(m), 1);
  EXPECT_EQ(pthread_mutex_trylock(&m->mutex), EBUSY);
  EXPECT_EQ(mutex_unlock(m), 0);
  EXPECT_EQ(mutex_lock_long(m), 0);
  EXPECT_EQ(mutex_unlock(m), 0);
  int n = 0;
  mutex_locked(m, bump, &n);
  mutex_locked(m, nullptr, &n);
  EXPECT_EQ(n, 1);
  EXPECT_EQ(pthread_mutex_trylock(&m->mutex), 0); // released after the call
  pthread_mutex_unlock(&m->mutex);
  mutex_destroy(m);

  EXPECT_EQ(mutex_lock(nullptr), 0);
  EXPECT_EQ(mutex_unlock(nullptr), 0);
  mutex_locked(nullptr, bump, &n);
  EXPECT_EQ(n, 1);
  mutex_destroy(mutex_create_spinlock2(__func__));
}

TEST(Mutex, ExcludesThreads)
{
  mutex_t *m = mutex_create2(__func__);
  long counter = 0;
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; t++)
    threads.emplace_back([&] {
      for (int i = 0; i < 20000; i++) {
        mutex_lock(m);
        counter++;
        mutex_unlock(m);
      }
    });
  for (auto &th : threads)
    th.join();
  EXPECT_EQ(counter, 80000);
  mutex_destroy(m);
}

// A mutex whose lock is bound to fail: the caller must never go on
// without the lock, whatever the error code.
struct FailingLock {
  const char *name;
  int rc;
  void (*prepare)(mutex_t *);
};

void prepare_deadlock(mutex_t *m)
{
  pthread_mutexattr_t attr;
  pthread_mutexattr_init(&attr);
  pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_ERRORCHECK);
  pthread_mutex_init(&m->mutex, &attr);
  pthread_mutexattr_destroy(&attr);
  pthread_mutex_lock(&m->mutex); // the second lock from this thread fails
}

void prepare_owner_died(mutex_t *m)
{
  pthread_mutexattr_t attr;
  pthread_mutexattr_init(&attr);
  pthread_mutexattr_setrobust(&attr, PTHREAD_MUTEX_ROBUST);
  pthread_mutex_init(&m->mutex, &attr);
  pthread_mutexattr_destroy(&attr);
  std::thread([m] { pthread_mutex_lock(&m->mutex); }).join();
}

TEST(Mutex, FailedLockReportsAndAborts)
{
  const FailingLock cases[] = {
      {"deadlock", EDEADLK, prepare_deadlock},
      {"owner died", EOWNERDEAD, prepare_owner_died},
  };
  for (const auto &tc : cases) {
    ChildRun run = run_in_child([&] {
      mutex_t m{};
      tc.prepare(&m);
      mutex_lock(&m);
      printf("went on unlocked\n");
    });
    EXPECT_EQ(run.out, "mutex_lock: failed, rc = " + std::to_string(tc.rc) + "\n") << tc.name;
    EXPECT_TRUE(WIFSIGNALED(run.status) && WTERMSIG(run.status) == SIGABRT) << tc.name;
  }
}

TEST(RwLock, SidesExcludeEachOther)
{
  rwlock_t *lock = rwlock_create();
  long counter = 0;
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; t++)
    threads.emplace_back([&, t] {
      for (int i = 0; i < 10000; i++) {
        if (t % 2) {
          rwlock_writelock(lock);
          counter++;
          rwlock_unlock_writer(lock);
        } else {
          rwlock_readlock(lock);
          counter++; // readers share the one mutex too
          rwlock_unlock_reader(lock);
        }
      }
    });
  for (auto &th : threads)
    th.join();
  EXPECT_EQ(counter, 40000);
  rwlock_free(lock);
  rwlock_readlock(nullptr);
  rwlock_free(nullptr);
}

/* ---- conditions and time arithmetic --------------------------------- */

TEST(Cond, TimedWaitRunsOut)
{
  kjocond_t *c = kjocond_create();
  kjocond_lock(c);
  auto start = Clock::now();
  EXPECT_EQ(kjocond_wait(c, 50), 110);
  EXPECT_GE(elapsed_ms(start), 45);
  kjocond_unlock(c);
  kjocond_free(c);
  EXPECT_EQ(kjocond_wait(nullptr, 10), 0);
}

TEST(Cond, SignalWakesWaiter)
{
  kjocond_t *c = kjocond_create();
  bool ready = false;
  std::thread signaller([&] {
    kjocond_lock(c);
    ready = true;
    kjocond_signal_locked(c);
    kjocond_unlock(c);
  });
  kjocond_lock(c);
  int rc = 0;
  while (!ready && rc == 0)
    rc = kjocond_wait(c, 10000);
  EXPECT_EQ(rc, 0);
  EXPECT_TRUE(ready);
  kjocond_unlock(c);
  signaller.join();

  // kjocond_signal takes the mutex itself; an untimed wait (0) returns.
  ready = false;
  std::thread second([&] {
    kjocond_lock(c);
    ready = true;
    kjocond_unlock(c);
    kjocond_signal(c);
  });
  kjocond_lock(c);
  while (!ready)
    EXPECT_EQ(kjocond_wait(c, 0), 0);
  kjocond_unlock(c);
  second.join();
  kjocond_free(c);
}

// One broadcast wakes every waiter, where a signal wakes one: the group
// commits let all the writers of a batch return on a single wake-up.
TEST(Cond, BroadcastWakesEveryWaiter)
{
  static kjocond_t cond = KJOCOND_INITIALIZER;
  constexpr int kWaiters = 4;
  int waiting = 0, woken = 0;
  bool go = false;
  std::vector<std::thread> waiters;
  for (int i = 0; i < kWaiters; i++)
    waiters.emplace_back([&] {
      cond_guard g(&cond);
      waiting++;
      while (!go)
        g.wait();
      woken++;
    });
  const auto deadline = Clock::now() + std::chrono::seconds(60);
  cond_guard g(&cond);
  // A waiter counts itself with the mutex held and lets it go only inside
  // its wait: once all are counted, all wait.
  while (waiting < kWaiters && Clock::now() < deadline) {
    g.unlock();
    std::this_thread::yield();
    g.lock();
  }
  EXPECT_EQ(waiting, kWaiters);
  go = true;
  g.broadcast();
  while (woken < kWaiters && Clock::now() < deadline) {
    g.unlock();
    std::this_thread::yield();
    g.lock();
  }
  EXPECT_EQ(woken, kWaiters);
  // Whatever a lost wake-up left waiting is let go one by one.
  while (woken < kWaiters) {
    kjocond_signal_locked(&cond);
    g.unlock();
    std::this_thread::yield();
    g.lock();
  }
  g.unlock();
  for (std::thread &t : waiters)
    t.join();
}

TEST(Cond, TimespecArithmetic)
{
  struct {
    timespec start;
    int secs, usecs;
    timespec expect;
  } adds[] = {
      {{10, 999999000}, 0, 1, {11, 0}},
      {{10, 500000000}, 1, 700000, {12, 200000000}},
      {{10, 0}, 0, 3500000, {13, 500000000}},
      {{10, 100}, 0, 0, {10, 100}},
  };
  for (auto &tc : adds) {
    timespec ts = tc.start;
    timespec_add(&ts, tc.secs, tc.usecs);
    EXPECT_EQ(ts.tv_sec, tc.expect.tv_sec);
    EXPECT_EQ(ts.tv_nsec, tc.expect.tv_nsec);
  }
  timespec from{5, 900000000}, to{7, 100000000}, diff;
  timespec_diff(&from, &to, &diff);
  EXPECT_EQ(diff.tv_sec, 1);
  EXPECT_EQ(diff.tv_nsec, 200000000);
  timespec_diff(&to, &from, &diff);
  EXPECT_EQ(diff.tv_sec, -2);
  EXPECT_EQ(diff.tv_nsec, 800000000);
}

/* ---- deadlines ------------------------------------------------------- */

TEST(Deadline, TenthsOfASecond)
{
  deadline_t d;
  timeval tv;
  deadline_init(25, &d);
  EXPECT_EQ(deadline_remains(&d, &tv), 0);
  EXPECT_EQ(tv.tv_sec, 2);
  EXPECT_GT(tv.tv_usec, 0);
  EXPECT_LE(tv.tv_usec, 500000);

  deadline_init(0, &d);
  EXPECT_EQ(deadline_remains(&d, &tv), -1);
  EXPECT_LT(tv.tv_sec, 0);

  deadline_init(-10, &d);
  EXPECT_EQ(deadline_remains(&d, &tv), -1);
  EXPECT_EQ(tv.tv_sec, -2); // -1.x s as -2 s + x µs
}

TEST(Deadline, NullNeverExpires)
{
  timeval tv{99, 99};
  EXPECT_EQ(deadline_remains(nullptr, &tv), 0);
  EXPECT_EQ(tv.tv_sec, 0);
  EXPECT_EQ(tv.tv_usec, 1);
  EXPECT_EQ(deadline_remains(nullptr, nullptr), 0);
  deadline_init(10, nullptr);
}

// Waits for the deadline to pass, reading the monotonic clock around each
// check: a check that began after the deadline must see it passed, one that
// ended before it must see time left. A slow machine changes how many
// checks there are, never the verdict.
TEST(Deadline, ExpiresAfterItsTime)
{
  auto before = [](const timespec &a, const timespec &b) {
    return a.tv_sec < b.tv_sec || (a.tv_sec == b.tv_sec && a.tv_nsec < b.tv_nsec);
  };
  deadline_t far;
  deadline_init_usecs(3600, 0, &far);
  EXPECT_EQ(deadline_remains(&far, nullptr), 0);

  deadline_t d;
  deadline_init_usecs(0, 20000, &d);
  bool passed = false;
  int early = 0, late = 0;
  for (Clock::time_point start = Clock::now(); !passed && elapsed_ms(start) < 60000;) {
    timespec t0, t1;
    clock_gettime(CLOCK_MONOTONIC, &t0);
    passed = deadline_remains(&d, nullptr) == -1;
    clock_gettime(CLOCK_MONOTONIC, &t1);
    // Less than a microsecond left already counts as passed.
    t1.tv_nsec += 1000;
    if (t1.tv_nsec >= 1000000000) {
      t1.tv_sec++;
      t1.tv_nsec -= 1000000000;
    }
    if (passed && before(t1, d.ts))
      early++;
    if (!passed && !before(t0, d.ts))
      late++;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  EXPECT_TRUE(passed);
  EXPECT_EQ(early, 0) << "reported passed before its time";
  EXPECT_EQ(late, 0) << "reported time left after its time";
}

/* ---- error filters --------------------------------------------------- */

TEST(ErrorFilter, OldestOfLastMarksDecides)
{
  error_filter_t *f = error_filter_create(60, 3);
  EXPECT_EQ(error_filter_above_limit(f, 1000), 0); // no marks yet
  for (time_t t : {0, 10, 20})
    error_filter_mark(f, t);
  EXPECT_EQ(error_filter_above_limit(f, 30), 1);
  EXPECT_EQ(error_filter_above_limit(f, 59), 1);
  EXPECT_EQ(error_filter_above_limit(f, 60), 0);
  EXPECT_EQ(error_filter_above_limit(f, 61), 0);
  error_filter_mark(f, 100); // ring now 100, 10, 20: oldest is 10
  EXPECT_EQ(error_filter_above_limit(f, 69), 1);
  EXPECT_EQ(error_filter_above_limit(f, 70), 0);
  error_filter_free(f);
}

TEST(ErrorFilter, MarkAndTestInOneStep)
{
  struct {
    int interval, maxcount;
    std::vector<time_t> events;
    std::vector<int> expect;
  } cases[] = {
      {10, 1, {1000, 5000, 9000}, {1, 1, 1}}, // one mark is always "too many"
      {10, 3, {1000, 1001, 1002, 1020, 1021, 1022}, {0, 0, 1, 0, 0, 1}},
      {10, 2, {1000, 1010, 1019, 1030}, {0, 0, 1, 0}},
      {0, 0, {7, 7}, {1, 1}}, // clamped to interval 1, one mark
  };
  for (auto &tc : cases) {
    error_filter_t *f = error_filter_create(tc.interval, tc.maxcount);
    std::vector<int> got;
    for (time_t t : tc.events)
      got.push_back(error_filter(f, t));
    EXPECT_EQ(got, tc.expect) << tc.interval << "/" << tc.maxcount;
    error_filter_free(f);
  }
  EXPECT_EQ(error_filter(nullptr, 1), 1);
  EXPECT_EQ(error_filter_above_limit(nullptr, 1), 0);
  error_filter_free(nullptr);
}

/* ---- the reference-counted holder ----------------------------------- */

std::atomic<int> objects_freed{0};

struct Shared {
  int magic;
  int id;
};

void free_shared(void *p)
{
  Shared *s = static_cast<Shared *>(p);
  s->magic = 0;
  objects_freed++;
  delete s;
}

TEST(RefCounter, ReplacedWhileHeldIsFreedByLastRelease)
{
  objects_freed = 0;
  refcounter_t *rc = refcounter_create(new Shared{42, 1}, free_shared);
  void *p1 = nullptr, *p2 = nullptr;
  refobj_t *h1 = refcounter_get(rc, &p1);
  refobj_t *h2 = refcounter_get(rc, &p2);
  ASSERT_NE(h1, nullptr);
  EXPECT_EQ(h1, h2);
  EXPECT_EQ(p1, p2);
  EXPECT_EQ(h1->refs, 2);

  refcounter_set(rc, new Shared{42, 2}, free_shared);
  EXPECT_EQ(objects_freed, 0);
  EXPECT_TRUE(h1->flags & REFOBJ_REPLACED);
  void *current = nullptr;
  refobj_t *h3 = refcounter_get(rc, &current);
  EXPECT_EQ(static_cast<Shared *>(current)->id, 2);
  refobj_release(h3);

  refobj_release(h1);
  EXPECT_EQ(objects_freed, 0);
  EXPECT_EQ(static_cast<Shared *>(p2)->magic, 42); // still alive for h2
  refobj_release(h2);
  EXPECT_EQ(objects_freed, 1);

  // Nobody holds the current one: replacing frees it at once.
  refcounter_set(rc, nullptr, nullptr);
  EXPECT_EQ(objects_freed, 2);
  void *untouched = &objects_freed;
  EXPECT_EQ(refcounter_get(rc, &untouched), nullptr);
  EXPECT_EQ(untouched, &objects_freed);
  refcounter_free(rc);
}

TEST(RefCounter, DefaultReleaseAndFree)
{
  refcounter_t *rc = refcounter_create(kjo_malloc(16), nullptr); // kjo_free
  refcounter_set(rc, kjo_malloc(16), nullptr);
  refcounter_free(rc); // frees the current object too (a leak would be reported)
  refcounter_t *empty = refcounter_create(nullptr, nullptr);
  EXPECT_EQ(refcounter_get(empty, nullptr), nullptr);
  refcounter_free(empty);
  refcounter_free(nullptr);
  refobj_release(nullptr);
}

TEST(RefCounter, SwappedWhileReadersHoldIt)
{
  objects_freed = 0;
  refcounter_t *rc = refcounter_create(new Shared{42, 0}, free_shared);
  std::atomic<bool> stop{false};
  std::atomic<long> reads{0}, bad{0};
  std::vector<std::thread> readers;
  for (int t = 0; t < 4; t++)
    readers.emplace_back([&] {
      while (!stop) {
        void *p = nullptr;
        refobj_t *h = refcounter_get(rc, &p);
        if (h == nullptr)
          continue;
        const Shared *s = static_cast<const Shared *>(p);
        int id = s->id;
        for (int i = 0; i < 50; i++)
          if (s->magic != 42 || s->id != id)
            bad++;
        refobj_release(h);
        reads++;
      }
    });
  // At least 2,000 swaps, and on until the readers have read: on a busy
  // machine with two cores they may not run at all during the first ones.
  int swaps = 0;
  while (swaps < 2000 || reads < 1000) {
    swaps++;
    refcounter_set(rc, new Shared{42, swaps}, free_shared);
    if (swaps % 100 == 0)
      std::this_thread::yield();
  }
  stop = true;
  for (auto &th : readers)
    th.join();
  EXPECT_EQ(bad, 0);
  EXPECT_GT(reads, 0);
  EXPECT_EQ(objects_freed, swaps); // every replaced object exactly once
  refcounter_free(rc);
  EXPECT_EQ(objects_freed, swaps + 1);
}

} // namespace
