// Throttles driven by a clock of the test's own: the sleeps a throttle
// asks for are counted and move the clock on, so nothing depends on the
// wall clock.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "log_capture.h"
#include "throttle.h"

using quztest::captured;

namespace {

struct FakeClock {
  static inline long long usecs = 0;
  static inline std::vector<int> sleeps;
  static int now(struct timeval *tv)
  {
    tv->tv_sec = (time_t)(usecs / 1000000);
    tv->tv_usec = (suseconds_t)(usecs % 1000000);
    return 0;
  }
  static void sleep(int ms)
  {
    sleeps.push_back(ms);
    usecs += (long long)ms * 1000;
  }
};

class Throttle : public ::testing::Test {
protected:
  void SetUp() override
  {
    FakeClock::usecs = 1700000000LL * 1000000;
    FakeClock::sleeps.clear();
    throttle_set_clock(FakeClock::now, FakeClock::sleep);
  }
  void TearDown() override { throttle_set_clock(nullptr, nullptr); }
  static void advance_ms(long ms) { FakeClock::usecs += ms * 1000; }
};

TEST_F(Throttle, LimitsGiveRingsOrNone)
{
  const struct {
    int speed;
    int max;
    int period;
  } cases[] = {{10, 10, 1}, {1, 1, 1}, {1999, 1999, 1}, {0, 1, 2}, {2000, -1, 0}, {-5, -1, 0}};
  for (const auto &c : cases) {
    throttle_t *t = throttle_setspeed(nullptr, THROTTLETYPE_SEND, c.speed);
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(throttle_getspeed(t, THROTTLETYPE_SEND), c.max) << c.speed;
    EXPECT_EQ(throttle_getspeed(t, THROTTLETYPE_RECEIVE), -1) << c.speed;
    if (c.max > 0) {
      EXPECT_EQ(t->throttle_out->period, c.period) << c.speed;
    }
    throttle_destroy(t);
  }
  EXPECT_EQ(throttle_create(-1, -1), nullptr);
  EXPECT_EQ(throttle_getspeed(nullptr, THROTTLETYPE_SEND), -1);
}

TEST_F(Throttle, ElevenMessagesOnThroughputTen)
{
  throttle_t *t = throttle_create(10, 10);
  // Ten messages 10 ms apart pass at once; the 11th waits until one
  // second after the first.
  for (int i = 0; i < 10; i++) {
    throttle_control(t, THROTTLETYPE_SEND, "smsc");
    advance_ms(10);
  }
  EXPECT_TRUE(FakeClock::sleeps.empty());
  advance_ms(200); // 300 ms after the first
  throttle_control(t, THROTTLETYPE_SEND, "smsc");
  ASSERT_EQ(FakeClock::sleeps, std::vector<int>{700});
  EXPECT_EQ(t->throttle_state, THROTTLE_ACTIVE);
  EXPECT_EQ(t->throttle_count, 1);
  EXPECT_STREQ(vbuf_notnull(&t->typebuf), "connector:smsc");
  // The receiving ring is its own: nothing held there.
  throttle_control(t, THROTTLETYPE_RECEIVE, "smsc");
  EXPECT_EQ(FakeClock::sleeps.size(), 1u);
  throttle_destroy(t);
}

TEST_F(Throttle, ZeroPassesOneMessageEveryTwoSeconds)
{
  throttle_t *t = throttle_create(-1, 0);
  for (int i = 0; i < 4; i++)
    throttle_control(t, THROTTLETYPE_SEND, "slow");
  EXPECT_EQ(FakeClock::sleeps, (std::vector<int>{2000, 2000, 2000}));
  throttle_destroy(t);
}

TEST_F(Throttle, PauseCountsMessagesStillSleeping)
{
  throttle1_t *ring = throttle1_create(1);
  struct timeval now = {1000, 0};
  EXPECT_EQ(throttle1_pause_required(ring, &now), 0);
  // Its slot lies 0.5 s in the future once the next one waits 500 ms
  // less than a full period...
  now = {1000, 500000};
  EXPECT_EQ(throttle1_pause_required(ring, &now), 500);
  // ...and a message right behind it, while it still sleeps, waits the
  // rest of that and a full period more.
  EXPECT_EQ(throttle1_pause_required(ring, &now), 1500);
  throttle1_free(ring);
}

TEST_F(Throttle, SustainedSlowDownWarnsOnceAndSummarises)
{
  throttle_t *t = throttle_create(-1, 1);
  auto lines = captured([&] {
    // 13 messages in a row on a limit of one per second: all but the
    // first wait, the 12th ten seconds after the slow-down began.
    for (int i = 0; i < 13; i++)
      throttle_control(t, THROTTLETYPE_SEND, "busy");
  });
  int warnings = 0;
  for (const auto &l : lines)
    if (l.find("sustained (>10 secs) throttling active (type=connector:busy)") != std::string::npos)
      warnings++;
  EXPECT_EQ(warnings, 1);
  EXPECT_EQ(t->throttle_state, THROTTLE_LOGGED);
  // What the summary reports: 12 seconds counted inclusively, 12 messages.
  EXPECT_EQ(t->throttle_last - t->throttle_start + 1, 12);
  EXPECT_EQ(t->throttle_count, 12);
  // The first message that passes at once ends the slow-down.
  advance_ms(5000);
  throttle_control(t, THROTTLETYPE_SEND, "busy");
  EXPECT_EQ(FakeClock::sleeps.size(), 12u);
  EXPECT_EQ(t->throttle_state, THROTTLE_NOT);
  throttle_destroy(t);
}

TEST_F(Throttle, ChangingOneDirectionKeepsTheOthersHistory)
{
  throttle_t *t = throttle_create(1, 1);
  throttle_control(t, THROTTLETYPE_RECEIVE, "c");
  throttle_control(t, THROTTLETYPE_SEND, "c");
  throttle1_t *in = t->throttle_in;
  t = throttle_setspeed(t, THROTTLETYPE_SEND, 5);
  EXPECT_EQ(t->throttle_in, in);
  EXPECT_EQ(throttle_getspeed(t, THROTTLETYPE_SEND), 5);
  // The receiving ring still remembers its message: the next one waits.
  throttle_control(t, THROTTLETYPE_RECEIVE, "c");
  EXPECT_EQ(FakeClock::sleeps, std::vector<int>{1000});
  throttle_destroy(t);
}

TEST_F(Throttle, UpdateRebuildsOnlyChangedDirections)
{
  throttle_t *t = throttle_update(nullptr, 5, 2000);
  ASSERT_NE(t, nullptr);
  EXPECT_EQ(throttle_getspeed(t, THROTTLETYPE_RECEIVE), 5);
  EXPECT_EQ(t->throttle_out, nullptr);
  throttle1_t *in = t->throttle_in;
  throttle_update(t, 5, 7);
  EXPECT_EQ(t->throttle_in, in);
  EXPECT_EQ(throttle_getspeed(t, THROTTLETYPE_SEND), 7);
  throttle_update(t, -1, 7);
  EXPECT_EQ(t->throttle_in, nullptr);
  throttle_setspeed2(t, 3, -1);
  EXPECT_EQ(throttle_getspeed(t, THROTTLETYPE_RECEIVE), 3);
  EXPECT_EQ(throttle_getspeed(t, THROTTLETYPE_SEND), 7);
  throttle_destroy(t);
}

} // namespace
