// Service-centre time stamps: strictly increasing seconds per destination,
// independent destinations, trimming two seconds after a stamp.
#include <gtest/gtest.h>

#include "listtype.h"
#include "storedb.h"
#include "store_fixture.h"
#include "xtime.h"

#include <thread>
#include <vector>

namespace {

class Scts : public ::testing::Test {
protected:
  void SetUp() override
  {
    list_add_registrar(LISTTYPE_LL, ll_register);
    list_add_registrar(LISTTYPE_AVL_TOVRA, avl_tovra_register);
    scts_db_setbackend(BACKEND_TC);
    ASSERT_EQ(scts_db_init(), 0);
  }
  void TearDown() override { scts_db_shutdown(); }

  time_t stamp(const char *dest, time_t now)
  {
    vbuf_t v;
    vbuf_init0(&v);
    vbuf_append(&v, dest);
    time_t t = scts_db_for(&v, now);
    vbuf_freeptr(&v);
    return t;
  }
};

} // namespace

TEST_F(Scts, OneDestinationGetsStrictlyIncreasingSeconds)
{
  const time_t t = 1700000000;
  EXPECT_EQ(stamp("4911", t), t);
  EXPECT_EQ(stamp("4911", t), t + 1);
  EXPECT_EQ(stamp("4911", t + 1), t + 2);
  EXPECT_EQ(stamp("4911", t + 10), t + 10) << "an older stamp does not hold a later second back";
}

TEST_F(Scts, DestinationsAreIndependent)
{
  const time_t t = 1700000000;
  EXPECT_EQ(stamp("4911", t), t);
  EXPECT_EQ(stamp("4922", t), t);
  EXPECT_EQ(stamp("4911", t), t + 1);
  EXPECT_EQ(stamp("4922", t), t + 1);
}

TEST_F(Scts, TrimDropsStampsTwoSecondsOld)
{
  time_t now = xgetsecs2("test");
  EXPECT_EQ(stamp("old", now - 10), now - 10);
  EXPECT_EQ(stamp("new", now + 100), now + 100);
  scts_db_trim();
  // The forgotten destination starts again at its own now; the kept one
  // goes on after its last stamp.
  EXPECT_EQ(stamp("old", now - 10), now - 10);
  EXPECT_EQ(stamp("new", now + 100), now + 101);
}

TEST_F(Scts, LevelDBChoiceIsTheSameInMemoryStore)
{
  scts_db_shutdown();
  scts_db_setbackend(BACKEND_LEVELDB);
  ASSERT_EQ(scts_db_init(), 0);
  EXPECT_EQ(stamp("4911", 50), 50);
  EXPECT_EQ(stamp("4911", 50), 51);
  scts_db_setbackend(BACKEND_MYSQL); // refused with a log line; nothing changes
  EXPECT_EQ(stamp("4911", 50), 52);
}

TEST_F(Scts, ConcurrentCallersNeverShareAStamp)
{
  const time_t t = 1800000000;
  std::vector<std::vector<time_t>> got(4);
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; i++)
    threads.emplace_back([&, i] {
      for (int n = 0; n < 250; n++)
        got[i].push_back(stamp("4933", t));
    });
  for (auto &th : threads)
    th.join();
  std::vector<time_t> all;
  for (auto &g : got)
    all.insert(all.end(), g.begin(), g.end());
  std::sort(all.begin(), all.end());
  for (size_t i = 0; i < all.size(); i++)
    EXPECT_EQ(all[i], t + (time_t)i);
}
