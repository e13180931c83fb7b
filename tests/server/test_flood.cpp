// The flood filter: parsing FLOOD values, the ring of send times per
// destination (FLOOD 60s:2), the refusal's notifications, the clean-up of
// quiet destinations and concurrent checks from several instances.
#include <gtest/gtest.h>

#include <atomic>
#include <climits>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "connector.h"
#include "flood.h"
#include "flood_calls.h"
#include "queuetype.h"

namespace {

struct Seen {
  std::vector<std::string> notified;
  std::vector<int> flags;
  std::vector<int> locks;
};
Seen *seen = nullptr;
std::mutex seen_lock;

void f_notify(connectorchild_t *, const char *dest)
{
  std::lock_guard<std::mutex> g(seen_lock);
  seen->notified.push_back(dest);
}
void f_setflags(connectorchild_t *, int bits)
{
  std::lock_guard<std::mutex> g(seen_lock);
  seen->flags.push_back(bits);
}
void f_lock_user(connectorchild_t *, int seconds)
{
  std::lock_guard<std::mutex> g(seen_lock);
  seen->locks.push_back(seconds);
}
const flood_calls_t kFakes = {f_notify, f_setflags, f_lock_user};

class Flood : public ::testing::Test {
protected:
  connector_t c{};
  connectorchild_t cc{};
  char name[8] = "in";
  char label[8] = "(in,0)";
  Seen s;
  std::vector<QE *> entries;

  void SetUp() override
  {
    c.name = name;
    cc.connector = &c;
    cc.nameno = label;
    seen = &s;
    flood_set_calls(&kFakes);
  }
  void TearDown() override
  {
    flood_set_calls(nullptr);
    seen = nullptr;
    flood_free(c.flood_filter);
    for (QE *qe : entries)
      qe_free(qe);
  }
  QE *to(const char *dest)
  {
    QE *qe = qe_create();
    if (dest != nullptr)
      qe_option_add(qe, YRP_KEY_DESTADDR, dest);
    entries.push_back(qe);
    return qe;
  }
  int check(const char *dest, time_t now) { return flood_isok(&cc, to(dest), now); }
  int destinations() const { return (int)tcmaprnum(c.flood_filter->map); }
  // The destinations from the least to the most recently used.
  std::vector<std::string> usage() const
  {
    std::vector<std::string> out;
    const flood_entry_t *head = c.flood_filter->list;
    for (const flood_entry_t *e = head->next; e != head; e = e->next)
      out.emplace_back(e->key.ptr, e->key.len);
    return out;
  }
};

TEST(FloodValue, Parsing)
{
  struct {
    const char *text;
    bool ok;
    int interval, count;
  } cases[] = {
      {"60s:2", true, 60, 3},  {"60:2", true, 60, 3},   {"1m:2", true, 60, 3},
      {"2h:5", true, 7200, 6}, {"1d:0", true, 86400, 1}, {"60", false, 0, 0},
      {"60s", false, 0, 0},    {"abc", false, 0, 0},     {":2", false, 0, 0},
      {"", false, 0, 0},       {"99999999999w:1", false, 0, 0},
      {"60:99999999999", false, 0, 0},
  };
  for (const auto &c : cases) {
    flood_t *f = flood_from_string(c.text);
    EXPECT_EQ(f != nullptr, c.ok) << c.text;
    if (f != nullptr) {
      EXPECT_EQ(f->interval, c.interval) << c.text;
      EXPECT_EQ(f->count, c.count) << c.text;
    }
    flood_free(f);
  }
  EXPECT_EQ(flood_from_string(nullptr), nullptr);
  flood_free(nullptr);
}

TEST_F(Flood, TwoPerMinute)
{
  c.flood_filter = flood_from_string("60s:2");
  ASSERT_NE(c.flood_filter, nullptr);
  const time_t t = 1000000;
  EXPECT_EQ(check("4917012345", t), 0);
  EXPECT_EQ(check("4917012345", t + 1), 0);
  EXPECT_EQ(check("4917012345", t + 2), 8);
  EXPECT_EQ(s.notified, std::vector<std::string>({"4917012345"}));
  EXPECT_EQ(s.flags, std::vector<int>({CCF_CLOSE_AFTER_REPLIES}));
  EXPECT_EQ(s.locks, std::vector<int>({30}));
  // Refused attempts count too: the destination stays refused until 60 s
  // have passed since the second-to-last message.
  EXPECT_EQ(check("4917012345", t + 60), 8);  // 59 s after t + 1
  EXPECT_EQ(check("4917012345", t + 61), 8);  // 59 s after t + 2
  EXPECT_EQ(check("4917012345", t + 121), 0); // 61 s after t + 60
  EXPECT_EQ(check("4917012345", t + 122), 0); // 61 s after t + 61
  EXPECT_EQ(check("4917012345", t + 123), 8);
  EXPECT_EQ(s.notified.size(), 4u);
  EXPECT_EQ(s.locks.size(), 4u);
}

TEST_F(Flood, NoFilterOrNoDestination)
{
  EXPECT_EQ(check("491", 1000), 0); // no FLOOD on the connector
  EXPECT_EQ(flood_isok(nullptr, to("491"), 1000), 0);
  c.flood_filter = flood_from_string("60s:2");
  EXPECT_EQ(check(nullptr, 1000), 8);
  EXPECT_TRUE(s.notified.empty()); // nobody to notify about
}

TEST_F(Flood, DestinationsAreCountedApart)
{
  c.flood_filter = flood_from_string("60s:2");
  const time_t t = 1000000;
  for (int i = 0; i < 2; i++) {
    EXPECT_EQ(check("491", t + i), 0);
    EXPECT_EQ(check("492", t + i), 0);
  }
  EXPECT_EQ(destinations(), 2);
  EXPECT_EQ(check("491", t + 2), 8);
  EXPECT_EQ(check("492", t + 2), 8);
}

TEST_F(Flood, QuietDestinationsAreForgotten)
{
  c.flood_filter = flood_from_string("60s:2");
  const time_t t = 1000000;
  EXPECT_EQ(check("491", t), 0);
  EXPECT_EQ(check("492", t + 10), 0);
  EXPECT_EQ(check("493", t + 20), 0);
  EXPECT_EQ(usage(), std::vector<std::string>({"491", "492", "493"}));
  // 61 s after its last message 491 is still kept (interval plus one).
  EXPECT_EQ(check("493", t + 61), 0);
  EXPECT_EQ(usage(), std::vector<std::string>({"491", "492", "493"}));
  // One second later a check of any destination forgets it; 492 stays.
  EXPECT_EQ(check("493", t + 62), 8);
  EXPECT_EQ(usage(), std::vector<std::string>({"492", "493"}));
  EXPECT_EQ(destinations(), 2);
  // A forgotten destination starts again with an empty ring.
  EXPECT_EQ(check("491", t + 63), 0);
  EXPECT_EQ(check("491", t + 63), 0);
  EXPECT_EQ(check("491", t + 63), 8);
}

TEST_F(Flood, RepeatedDestinationKeepsOneEntryAtTheRecentEnd)
{
  c.flood_filter = flood_from_string("60s:100");
  const time_t t = 1000000;
  EXPECT_EQ(check("491", t), 0);
  EXPECT_EQ(check("492", t), 0);
  for (int i = 0; i < 5; i++)
    EXPECT_EQ(check("491", t + i), 0);
  EXPECT_EQ(destinations(), 2);
  EXPECT_EQ(usage(), std::vector<std::string>({"492", "491"}));
  EXPECT_EQ(check("492", t + 5), 0);
  EXPECT_EQ(usage(), std::vector<std::string>({"491", "492"}));
}

// Instances of one connector check at the same time: exactly the allowed
// number of messages to one destination pass.
TEST_F(Flood, ConcurrentInstancesShareTheLimit)
{
  c.flood_filter = flood_from_string("1h:100");
  constexpr int kThreads = 8, kEach = 50;
  std::vector<std::vector<QE *>> made(kThreads);
  for (auto &m : made)
    for (int i = 0; i < kEach; i++) {
      QE *qe = qe_create();
      qe_option_add(qe, YRP_KEY_DESTADDR, i % 2 == 0 ? "491" : "492");
      m.push_back(qe);
    }
  std::atomic<int> passed{0};
  std::vector<std::thread> threads;
  for (int n = 0; n < kThreads; n++)
    threads.emplace_back([&, n] {
      for (int i = 0; i < kEach; i++)
        if (flood_isok(&cc, made[n][i], 1000000 + i / 10) == 0)
          passed++;
    });
  for (auto &th : threads)
    th.join();
  EXPECT_EQ(passed.load(), 200); // 100 to each destination
  EXPECT_EQ(s.locks.size(), (size_t)(kThreads * kEach - 200));
  for (auto &m : made)
    for (QE *qe : m)
      qe_free(qe);
}

} // namespace
