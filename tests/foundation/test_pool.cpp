// Named resource pools: on-demand creation up to the maximum, waiting
// fetchers, resizing, signalling and replacement under a busy name.
#include <gtest/gtest.h>

#include "pool.h"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <future>
#include <set>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;

/* Resources are heap ints numbered in creation order. */
struct Factory {
  // Also the source of the numbers: make_resource stores the incremented count in the new int, so
  // the first resource of a test holds 1.
  std::atomic<int> created{0};
  std::atomic<int> destroyed{0};
  // How many of the coming make_resource calls return nullptr. Each failure uses one up, and a
  // failed call leaves created alone.
  std::atomic<int> fail_next{0};
};

// The destroy callback is given the resource and no other argument, so it finds its counters
// through this pointer. SetUp must set it before a test lets a pool destroy anything.
Factory *current_factory;

resource_t make_resource(const void *arg)
{
  auto *f = static_cast<Factory *>(const_cast<void *>(arg));
  if (f->fail_next > 0) {
    f->fail_next--;
    return nullptr;
  }
  // Allocated with kjo_malloc because destroy_resource gives it back with kjo_free.
  auto *r = static_cast<int *>(kjo_malloc(sizeof(int)));
  *r = ++f->created;
  return r;
}

void destroy_resource(resource_t r)
{
  current_factory->destroyed++;
  kjo_free(r);
}

class Pool : public ::testing::Test {
protected:
  Factory factory;
  void SetUp() override { current_factory = &factory; }
  // Runs while the factory member still exists, so resources destroyed by the shutdown are counted
  // in a live object.
  void TearDown() override { pools_shutdown(); }
  // The name may be null, and a name already in use replaces the pool registered under it. The
  // pool keeps a pointer to this fixture's factory.
  pool_t *make(const char *name, int maxsize)
  {
    return pool_create(name, maxsize, make_resource, &factory, destroy_resource);
  }
};

TEST_F(Pool, ThirdFetcherWaitsForTheFirstRelease)
{
  pool_t *p = make("three-fetchers", 2);
  resource_t a = pool_fetch(p);
  resource_t b = pool_fetch(p);
  ASSERT_TRUE(a && b);
  EXPECT_NE(a, b);
  EXPECT_EQ(pool_size(p), 2);
  EXPECT_EQ(factory.created, 2);

  auto third = std::async(std::launch::async, [p] { return pool_fetch(p); });
  EXPECT_EQ(third.wait_for(300ms), std::future_status::timeout);
  // Both resources are out and the size equals the maximum, so only this release can let the third
  // fetcher go on. It gets b itself, which is why b is released once more at the end.
  pool_release(p, b);
  ASSERT_EQ(third.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(third.get(), b);
  EXPECT_EQ(factory.created, 2); // nothing beyond the maximum
  pool_release(p, a);
  pool_release(p, b);
}

TEST_F(Pool, ManyFetchersShareTwoResources)
{
  pool_t *p = make("busy", 2);
  std::atomic<int> inside{0}, most{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 6; t++)
    threads.emplace_back([&] {
      for (int i = 0; i < 5; i++) {
        resource_t r = pool_fetch(p);
        ASSERT_NE(r, nullptr);
        int now = ++inside;
        int m = most;
        // A failed exchange reloads m, so the loop ends once another thread has recorded a value
        // at least as high. With now 2 and m 1 it stores 2; if 2 is already there, m becomes 2 and
        // nothing is written.
        while (now > m && !most.compare_exchange_weak(m, now)) {
        }
        // The first holders wait for a second one, so that both resources
        // are in use at once however the threads happen to be scheduled.
        while (i == 0 && most.load() < 2)
          std::this_thread::sleep_for(1ms);
        std::this_thread::sleep_for(2ms);
        // Counted down before the release. The other way round, a waiting thread could take the
        // resource and count itself first, and most could reach 3 with just two resources.
        --inside;
        pool_release(p, r);
      }
    });
  for (auto &t : threads)
    t.join();
  EXPECT_LE(most, 2);
  EXPECT_EQ(factory.created, 2);
  EXPECT_EQ(pool_size(p), 2);
}

TEST_F(Pool, ShrinkingDestroysResourcesAsTheyComeBack)
{
  pool_t *p = make("shrink", 2);
  resource_t a = pool_fetch(p);
  resource_t b = pool_fetch(p);
  // Both resources are lent, so the size stays 2 for now. Releasing a finds 2 above the maximum of
  // 1 and destroys it; releasing b finds 1 and keeps it for the next fetch.
  pool_resize(p, 1);
  pool_release(p, a);
  EXPECT_EQ(factory.destroyed, 1);
  EXPECT_EQ(pool_size(p), 1);
  pool_release(p, b);
  EXPECT_EQ(factory.destroyed, 1);
  EXPECT_EQ(pool_fetch(p), b);
  pool_release(p, b);
}

TEST_F(Pool, ClosedPoolHandsOutWhatIsLeftThenNothing)
{
  pool_t *p = make("closed", 1);
  resource_t a = pool_fetch(p);
  pool_release(p, a);
  // A maximum of 0 stops creation but leaves the idle resource in place, so the next fetch can
  // still get it.
  pool_resize(p, 0);
  EXPECT_EQ(pool_fetch(p), a);
  EXPECT_EQ(pool_fetch(p), nullptr); // at once, without waiting
  pool_release(p, a);                // size 1 above maximum 0: destroyed
  EXPECT_EQ(factory.destroyed, 1);
  EXPECT_EQ(pool_size(p), 0);
}

TEST_F(Pool, FailedCreationIsRetried)
{
  pool_t *p = make("flaky", 1);
  // The first creation fails and the same fetch tries again, so the caller sees a valid resource
  // and fail_next is back at 0.
  factory.fail_next = 1;
  resource_t a = pool_fetch(p);
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(factory.fail_next, 0);
  EXPECT_EQ(pool_size(p), 1);
  // Destroys the lent resource instead of taking it back: the size drops to 0 and no release may
  // follow.
  pool_kill(p, a);
  EXPECT_EQ(pool_size(p), 0);
  EXPECT_EQ(factory.destroyed, 1);
}

// Holds the numbers of the resources, not their addresses. Being a set, it shows which were
// signalled but not how often.
std::set<int> signalled;

void mark_signalled(void *resource, void *arg)
{
  (void)arg;
  signalled.insert(*static_cast<int *>(resource));
}

TEST_F(Pool, SignalReachesLentResourcesWhenTheyComeBack)
{
  signalled.clear();
  pool_t *p = make("signal", 3);
  resource_t r[3];
  for (auto &x : r)
    x = pool_fetch(p);
  pool_release(p, r[0]);
  pool_release(p, r[1]);
  pool_signal(p, mark_signalled, nullptr);
  EXPECT_EQ(signalled, (std::set<int>{*static_cast<int *>(r[0]), *static_cast<int *>(r[1])}));

  // fetchers wait while the third is still out
  auto waiter = std::async(std::launch::async, [p] { return pool_fetch(p); });
  EXPECT_EQ(waiter.wait_for(300ms), std::future_status::timeout);
  // The callback for the third resource runs within this release, so the set already holds three
  // numbers when it returns. Until then the waiter gets nothing, although two resources are idle.
  pool_release(p, r[2]);
  EXPECT_EQ(signalled.size(), 3u);
  ASSERT_EQ(waiter.wait_for(5s), std::future_status::ready);
  resource_t got = waiter.get();
  EXPECT_NE(got, nullptr);
  pool_release(p, got);
}

TEST_F(Pool, ReplacingABusyPoolKeepsItUntilItsResourcesAreBack)
{
  pool_t *old_pool = make("db", 2);
  resource_t lent = pool_fetch(old_pool);
  resource_t idle = pool_fetch(old_pool);
  pool_release(old_pool, idle);

  // The same name again: number 2 is idle and destroyed here, number 1 is lent and survives until
  // its release to the old pool.
  pool_t *new_pool = make("db", 2);
  ASSERT_NE(new_pool, old_pool);
  // the idle resource went at once; the lent one is still usable
  EXPECT_EQ(factory.destroyed, 1);
  EXPECT_EQ(*static_cast<int *>(lent), 1);
  // the old pool lends nothing more
  EXPECT_EQ(pool_fetch(old_pool), nullptr);
  // giving the lent resource back destroys it
  pool_release(old_pool, lent);
  EXPECT_EQ(factory.destroyed, 2);

  resource_t fresh = pool_fetch(new_pool);
  ASSERT_NE(fresh, nullptr);
  pool_release(new_pool, fresh);

  // an idle pool is simply released under its name
  pools_remove("db");
  EXPECT_EQ(factory.destroyed, 3);
}

TEST_F(Pool, ReplacingWakesFetchersWaitingOnTheOldPool)
{
  pool_t *old_pool = make("wake", 1);
  resource_t lent = pool_fetch(old_pool);
  auto waiter = std::async(std::launch::async, [old_pool] { return pool_fetch(old_pool); });
  EXPECT_EQ(waiter.wait_for(200ms), std::future_status::timeout);
  // Replacing the pool ends the wait with nullptr, since the old pool lends nothing more. The lent
  // resource still has to go back to old_pool, not to its successor.
  make("wake", 1);
  ASSERT_EQ(waiter.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(waiter.get(), nullptr);
  pool_release(old_pool, lent);
}

TEST_F(Pool, ClearDestroysEverythingBack)
{
  pool_t *p = make("clear", 3);
  resource_t a = pool_fetch(p), b = pool_fetch(p), c = pool_fetch(p);
  pool_release(p, a);
  pool_release(p, b);
  pool_clear(p);
  EXPECT_EQ(pool_size(p), 1); // c is still out
  EXPECT_EQ(factory.destroyed, 2);
  // The size falls to 0 although the maximum is 3: a resource that was out during the clear is
  // destroyed on its return rather than kept.
  pool_release(p, c);
  EXPECT_EQ(pool_size(p), 0);
}

TEST_F(Pool, UnnamedPoolIsNamedByItsAddress)
{
  pool_t *p = make(nullptr, 1);
  char expected[17];
  // These are the bytes of the pointer variable itself, in memory order. On a little-endian
  // machine the address 0x1234 reads "3412" followed by twelve zeros.
  const unsigned char *bytes = reinterpret_cast<const unsigned char *>(&p);
  // Each round writes two digits and a NUL, which the next round overwrites. The last NUL lands at
  // index 16, hence the 17 bytes; the loop counts on 8-byte pointers.
  for (int i = 0; i < 8; i++)
    snprintf(expected + 2 * i, 3, "%02X", bytes[i]);
  EXPECT_STREQ(vbuf_notnull(&p->name), expected);

  EXPECT_EQ(pool_fetch(nullptr), nullptr);
  pool_release(nullptr, nullptr);
  EXPECT_EQ(pool_size(nullptr), 0);
}

} // namespace
