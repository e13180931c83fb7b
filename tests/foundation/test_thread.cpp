// The worker-thread layer: joining finished workers, stopping cooperative
// workers with the stop bit, cancelling at shutdown.
#include <gtest/gtest.h>

#include "listtype.h"
#include "threadtype.h"

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>

namespace {

class ThreadLayer : public ::testing::Test {
protected:
  void SetUp() override
  {
    list_add_registrar(LISTTYPE_LL, ll_register);
    kjothread_init();
  }
  void TearDown() override
  {
    kjothread_shutdown();
    list_clear_registrars();
  }

  /* Reaps finished workers until only `remaining` threads are left. */
  static bool reap_until(int remaining)
  {
    for (int i = 0; i < 500; i++) {
      kjothread_joinzombies();
      if (kjothread_count() == remaining)
        return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }
};

struct Job {
  std::atomic<int> ran{0};
  int result = 0;
  kjothread_t *self = nullptr;
  void *ptr = nullptr;
};

int run_job(void *ptr, kjothread_t *self)
{
  auto *job = static_cast<Job *>(ptr);
  job->self = self;
  job->ptr = self->ptr;
  job->ran = 1;
  return job->result;
}

TEST_F(ThreadLayer, EveryFinishedWorkerIsJoinedWhateverItReturns)
{
  Job zero, one, minus;
  zero.result = 0;
  one.result = 1;
  minus.result = -1;
  ASSERT_EQ(kjothread_create(run_job, &zero), 0);
  ASSERT_EQ(kjothread_create(run_job, &one), 0);
  ASSERT_EQ(kjothread_create(run_job, &minus), 0);
  EXPECT_TRUE(reap_until(0)) << kjothread_count() << " threads left unjoined";
  EXPECT_EQ(zero.ran, 1);
  EXPECT_EQ(one.ran, 1);
  EXPECT_EQ(zero.ptr, &zero); // the worker gets its argument and its record
  EXPECT_NE(zero.self, nullptr);
}

TEST_F(ThreadLayer, FinishedWorkersAreReapedByTheNextCreate)
{
  Job done;
  ASSERT_EQ(kjothread_create(run_job, &done), 0);
  while (!done.ran)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  // give it time to queue itself, then let a new thread reap it
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  Job next;
  ASSERT_EQ(kjothread_create(run_job, &next), 0);
  EXPECT_LE(kjothread_count(), 1);
  EXPECT_TRUE(reap_until(0));
}

/* A cooperative worker: sleeps on its list until it sees the stop bit,
 * then reports itself dead under its mutex. */
struct Cooperative {
  mutex_t *mutex = mutex_create2("test");
  list_t *list = list_create2(LISTTYPE_LL, nullptr, nullptr, "test");
  int state = KJOTHREADSTATE_IDLE;
  std::atomic<int> wakeups{0};
  std::atomic<int> sleeping{0};
  ~Cooperative()
  {
    list_destroy(list);
    mutex_destroy(mutex);
  }
};

int cooperative_worker(void *ptr, kjothread_t *)
{
  auto *w = static_cast<Cooperative *>(ptr);
  for (;;) {
    mutex_lock(w->mutex);
    bool stop = w->state & KJOTHREADSTATE_STOP;
    if (stop)
      w->state = KJOTHREADSTATE_DEAD;
    mutex_unlock(w->mutex);
    if (stop)
      return 0;
    w->sleeping = 1;
    list_timedwait(w->list, 60000);
    w->sleeping = 0;
    w->wakeups++;
  }
}

TEST_F(ThreadLayer, StopOneWakesTheWorkerAndWaitsForItsDeath)
{
  Cooperative w;
  ASSERT_EQ(kjothread_create(cooperative_worker, &w), 0);
  EXPECT_EQ(kjothread_count(), 1);
  while (!w.sleeping)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(thread_stopone(w.mutex, &w.state, w.list), 0);
  EXPECT_EQ(w.state, KJOTHREADSTATE_DEAD);
  EXPECT_GE(w.wakeups, 1); // woken through the list, not by its 60 s wait
  EXPECT_TRUE(reap_until(0));
}

/* Blocks in read, a cancellation point. The byte lives outside the stack:
 * AddressSanitizer does not clean the shadow of frames that a cancellation
 * unwinds, and would report the dead thread's stack later. `entered`
 * counts readers about to block; `gone` counts readers on their way out,
 * a cancellation included (it unwinds through the destructor), so that a
 * test closes the pipe and leaves the frame the fd lives in only after
 * the readers are done with both. */
char read_byte[64];
std::atomic<int> entered{0};
std::atomic<int> gone{0};

int blocked_reader(void *ptr, kjothread_t *)
{
  struct leaving {
    ~leaving() { gone++; }
  } count_out;
  static std::atomic<int> slot{0};
  int fd = *static_cast<int *>(ptr);
  entered++;
  ssize_t n = read(fd, &read_byte[slot++ % 64], 1);
  return n > 0 ? 1 : 0;
}

void wait_for(const std::atomic<int> &counter, int value)
{
  while (counter.load() < value)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

TEST_F(ThreadLayer, CancelOneThreadById)
{
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  entered = gone = 0;
  std::atomic<pthread_t> id{0};
  struct Arg {
    int fd;
    std::atomic<pthread_t> *id;
  } arg{fds[0], &id};
  auto worker = [](void *ptr, kjothread_t *self) -> int {
    auto *a = static_cast<Arg *>(ptr);
    *a->id = *self->thread;
    return blocked_reader(&a->fd, self);
  };
  ASSERT_EQ(kjothread_create(worker, &arg), 0);
  wait_for(entered, 1);
  EXPECT_EQ(kjothread_cancelpthread(id), 0);
  EXPECT_EQ(kjothread_count(), 0);
  wait_for(gone, 1);
  close(fds[0]);
  close(fds[1]);
}

TEST_F(ThreadLayer, WorkerCancelledThroughItsRecordIsJoined)
{
  // Cancelled while the layer runs, the worker queues itself on its way
  // out like a finished one, and the next reap joins it.
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  entered = gone = 0;
  std::atomic<kjothread_t *> rec{nullptr};
  struct Arg {
    int fd;
    std::atomic<kjothread_t *> *rec;
  } arg{fds[0], &rec};
  auto worker = [](void *ptr, kjothread_t *self) -> int {
    auto *a = static_cast<Arg *>(ptr);
    *a->rec = self;
    return blocked_reader(&a->fd, self);
  };
  ASSERT_EQ(kjothread_create(worker, &arg), 0);
  wait_for(entered, 1);
  EXPECT_EQ(kjothread_count(), 1);
  kjothread_cancel(rec.load(), nullptr);
  EXPECT_TRUE(reap_until(0));
  EXPECT_EQ(gone.load(), 1);
  close(fds[0]);
  close(fds[1]);
}

TEST_F(ThreadLayer, ShutdownCancelsBlockedWorkersAndJoinsFinishedOnes)
{
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  entered = gone = 0;
  Job done;
  done.result = 0;
  ASSERT_EQ(kjothread_create(blocked_reader, &fds[0]), 0);
  ASSERT_EQ(kjothread_create(blocked_reader, &fds[0]), 0);
  ASSERT_EQ(kjothread_create(run_job, &done), 0);
  while (!done.ran)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  wait_for(entered, 2);
  kjothread_shutdown(); // returns although two workers never end by themselves
  EXPECT_EQ(kjothread_count(), 0);
  wait_for(gone, 2);
  close(fds[1]);
  close(fds[0]);
  kjothread_init(); // for TearDown
}

TEST(ThreadLayerUninitialised, CreateInitialisesOnDemand)
{
  list_add_registrar(LISTTYPE_LL, ll_register);
  Job job;
  job.result = 1;
  EXPECT_EQ(kjothread_create(run_job, &job), 0);
  for (int i = 0; i < 500 && kjothread_count() > 0; i++) {
    kjothread_joinzombies();
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(job.ran, 1);
  kjothread_shutdown();
  list_clear_registrars();
}

TEST(ThreadLayerUninitialised, NullRecordAndStateAreHarmless)
{
  kjothread_join(nullptr);
  kjothread_cancel(nullptr, nullptr);
  thread_signal_one(nullptr, nullptr, nullptr);
  EXPECT_EQ(thread_wait_for_one(nullptr, nullptr), -1);
  int state = KJOTHREADSTATE_DEAD;
  EXPECT_EQ(thread_wait_for_one(nullptr, &state), 0);
}

} // namespace
