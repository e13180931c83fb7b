// quzlfa's building blocks: running averages, latency classes, the hourly
// slow criteria and the latency model with its median cascade.
#include <gtest/gtest.h>

#include "quzlfa.h"

#include <cmath>
#include <cstring>
#include <string>

namespace {

// Hour and seconds are set independently and neither is derived from the other, so a caller that
// needs them to agree must pass a matching pair. All other fields are zero, apart from the day and
// the trn.
pdu_t make_pdu(int hour, long secs = 0)
{
  pdu_t p;
  memset(&p, 0, sizeof(p));
  p.tm.tm_hour = hour;
  p.tm.tm_mday = 1;
  p.tv.tv_sec = secs;
  p.trn = 1;
  return p;
}

// The search resumes one character after the last hit, so overlapping hits count too: "aa" is
// found twice in "aaa".
int count(const std::string &text, const std::string &part)
{
  int n = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1))
    n++;
  return n;
}

TEST(Average, WelfordAndCountWeightedCombination)
{
  average_t a, b;
  average_init(&a);
  average_init(&b);
  // The sum is 40, so the mean is 5. The squared deviations 9+1+1+1+0+0+4+16 make s = 32, and
  // sqrt(32 / 8) = 2: the deviation divides by n, not by n - 1.
  for (double x : {2.0, 4.0, 4.0, 4.0, 5.0, 5.0, 7.0, 9.0})
    average_add(&a, x);
  EXPECT_EQ(a.n, 8);
  EXPECT_DOUBLE_EQ(a.mean, 5.0);
  EXPECT_DOUBLE_EQ(average_stddev(&a), 2.0);
  for (double x : {1.0, 3.0})
    average_add(&b, x);
  // An empty target becomes a copy; an empty source changes nothing.
  average_t c;
  average_init(&c);
  average_combine(&c, &b);
  EXPECT_EQ(c.n, 2);
  EXPECT_DOUBLE_EQ(c.mean, 2.0);
  average_t empty;
  average_init(&empty);
  average_combine(&c, &empty);
  EXPECT_EQ(c.n, 2);
  // The spreads combine as a count-weighted mean of the two sums.
  average_combine(&a, &b);
  EXPECT_EQ(a.n, 10);
  // With the numbers put in, the mean is 44 / 10 = 4.4 and s is (256 + 4) / 10 = 26.
  EXPECT_DOUBLE_EQ(a.mean, (8 * 5.0 + 2 * 2.0) / 10);
  EXPECT_DOUBLE_EQ(a.s, (8 * 32.0 + 2 * 2.0) / 10);
  // With n = 0 the result is 0, not the NaN that dividing zero by zero would give.
  EXPECT_DOUBLE_EQ(average_stddev(&empty), 0.0);
}

TEST(Average, LogScaleGivesMicrosecondsBack)
{
  average_t a;
  average_init(&a);
  // The sample is ln(1000), and average_logmean undoes the log1p to give 999. A single sample has
  // no spread, so the left and right edges coincide with the mean.
  average_add(&a, std::log1p(999.0));
  EXPECT_NEAR(average_logmean(&a), 999.0, 1e-6);
  EXPECT_NEAR(average_stddev_left(&a), 999.0, 1e-6);
  EXPECT_NEAR(average_stddev_right(&a), 999.0, 1e-6);
}

TEST(LatencyClass, ClassesAndTheirLimits)
{
  // The limits follow 2^(cls/2), rounded: class 5 gives 5.66, so 6, and class 36 gives 2^18 =
  // 262144. Rounding matters at the edge: 6 is already in class 6, although the limit of class 5
  // reads 6. Class 63 also takes 5000000000, which is above its own limit.
  struct {
    int64_t v;
    int cls;
    unsigned limit;
  } cases[] = {{1, 1, 1},   {3, 3, 3},         {4, 4, 4},        {5, 5, 6},
               {6, 6, 8},   {250000, 36, 262144}, {3037000499LL, 63, 3037000500u},
               {5000000000LL, 63, 3037000500u}};
  for (const auto &c : cases) {
    EXPECT_EQ(latency_class(c.v), c.cls) << c.v;
    EXPECT_EQ(latency_class_limit(c.cls), c.limit) << c.v;
  }
  // The -1 is no usable array index, so a caller has to test for it before counting into a bucket.
  EXPECT_EQ(latency_class(0), -1);
  EXPECT_EQ(latency_class(-5), -1);
}

TEST(Statistics, ZeroAndNegativeRoundtripsAreNotClassed)
{
  statistics_t s;
  statistics_init(&s);
  // 100 hours after the epoch would be 04:00 UTC, yet index 12 is expected below: the hour slot
  // comes from the broken-down time, not from the seconds.
  pdu_t resp = make_pdu(12, 3600 * 100);
  statistics_roundtrip(&s, 0, &resp, 1.0, "outgoing", "");
  statistics_roundtrip(&s, -250000, &resp, 1.0, "outgoing", "");
  statistics_roundtrip(&s, 5, &resp, 1.0, "outgoing", "");
  EXPECT_EQ(s.current_bucket.avg.n, 1);
  EXPECT_EQ(s.current_bucket.buckets[5], 1);
  // Slot 0 stays empty, which shows that the zero roundtrip was left out and not filed under class
  // 0. It does not count as negative either.
  EXPECT_EQ(s.current_bucket.buckets[0], 0);
  EXPECT_EQ(s.n_negative, 1);
  EXPECT_EQ(s.current_index, 12);
}

// 120 latencies of the given size in the hour, then one in the next hour so
// that the bucket is judged against the history.
void fill_hour(statistics_t *s, long hour, const std::vector<int64_t> &values)
{
  // The hour runs on across days: 36 gives clock hour 12 at 129600 s. Day 2 thus shares the
  // history slot of day 1 but still counts as a new hour.
  pdu_t resp = make_pdu(static_cast<int>(hour % 24), hour * 3600);
  // The values are repeated in turn, so a list of three gives 40 samples of each.
  for (int i = 0; i < 120; i++)
    statistics_roundtrip(s, values[static_cast<size_t>(i) % values.size()], &resp, 1.0, "outgoing", "v");
}

TEST(Statistics, SlowHoursByBothCriteria)
{
  statistics_t s;
  statistics_init(&s);
  fill_hour(&s, 12, {900, 1000, 1100});        // day 1, 12:00: the history
  fill_hour(&s, 12 + 24, {90000, 100000, 110000}); // day 2: far slower, tightly
  // Capturing starts only here because an hour is judged when the first sample of another hour
  // arrives, not when its own last sample is in.
  testing::internal::CaptureStdout();
  fill_hour(&s, 13 + 24, {1000});
  std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(s.n_really_slow[12], 1);
  // An hour that meets criterion 2 is counted in n_really_slow only, not in both counters.
  EXPECT_EQ(s.n_slow[12], 0);
  EXPECT_NE(out.find("statistics_flush_bucket: Criteria 2, once per 120: hour 12 entries 120 with outgoing "
                     "traffic for split_value `v'\n"),
            std::string::npos)
      << out;
  EXPECT_EQ(s.latency_buckets[12].avg.n, 240); // judged, then added to the history

  // Slow in the mean but spread down to the history's own lower edge:
  // criterion 1.
  statistics_t t;
  statistics_init(&t);
  fill_hour(&t, 12, {900, 1000, 1100});
  // The 40 huge samples lift the mean far above the history, while the 80 small ones widen the
  // spread downwards. This keeps the hour from meeting criterion 2.
  fill_hour(&t, 12 + 24, {10, 10, 100000000});
  testing::internal::CaptureStdout();
  fill_hour(&t, 13 + 24, {1000});
  out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(t.n_slow[12], 1) << out;
  EXPECT_NE(out.find("Criteria 1, once per 120:"), std::string::npos) << out;
}

TEST(Statistics, MergingMovesHistoriesAndKeepsTheCurrentBucket)
{
  statistics_t a, b;
  statistics_init(&a);
  statistics_init(&b);
  fill_hour(&a, 5, {1000});
  // The first sample of hour 6 moves hour 5 into its history slot; hour 6 itself stays in the
  // current bucket, as nothing follows it.
  fill_hour(&a, 6, {2000});
  a.n_slow[5] = 2;
  a.n_negative = 1;
  statistics_merge(&b, &a, 1);
  EXPECT_EQ(b.latency_buckets[5].avg.n, 120);
  EXPECT_EQ(b.n_slow[5], 2);
  EXPECT_EQ(b.n_negative, 1);
  // The source is emptied as its history moves, so a later merge cannot count the same samples
  // twice.
  EXPECT_EQ(a.latency_buckets[5].avg.n, 0);
  EXPECT_EQ(a.n_slow[5], 0);
  EXPECT_EQ(a.current_bucket.avg.n, 120); // hour 6 is still being filled
  EXPECT_EQ(b.current_bucket.avg.n, 0);
}

TEST(Smooth, FirstSampleOnlySetsTheLevel)
{
  smooth_t m;
  smooth_init(&m, 0.01);
  EXPECT_DOUBLE_EQ(m.alpha, 0.01);
  EXPECT_DOUBLE_EQ(m.alpha_target, 0.01);
  pdu_t req = make_pdu(0), resp = make_pdu(12);
  smooth_update(&m, 999, &req, &resp, 1);
  EXPECT_NEAR(m.expected, std::log(1000.0), 1e-12);
  for (auto &row : m.factors)
    for (double f : row)
      EXPECT_EQ(f, 0.0);
  // The first sample does not enter the cascade, even though medians are asked for with the last
  // argument.
  EXPECT_EQ(m.median[0].next_ix, 0);
  for (int i = 0; i < 50; i++)
    smooth_update(&m, 999 + i, &req, &resp, 1);
  EXPECT_DOUBLE_EQ(m.alpha, 0.01); // the rate of an instance model never decays
  smooth_t big;
  smooth_init(&big, 2.0);
  EXPECT_DOUBLE_EQ(big.alpha, 0.9);
  smooth_update(&big, 10, &req, &resp, 0);
  smooth_update(&big, 10, &req, &resp, 0);
  EXPECT_DOUBLE_EQ(big.alpha, 0.9); // capped, and never above its target
}

TEST(Smooth, MedianStageOfFive)
{
  median_t st{};
  // Zero would look like a real median, so -1 has to be set by hand to mark a stage that has none
  // yet.
  st.current = -1;
  double series[] = {5, 1, 4, 2, 3, 10};
  int completed = 0;
  for (int i = 0; i < 4; i++)
    completed += median_update(&st, series[i]);
  EXPECT_EQ(completed, 0);
  EXPECT_EQ(st.current, -1);
  // The fifth value completes the stage: 1 2 3 4 5 in order, so the median is 3 and the return
  // value is 1.
  EXPECT_EQ(median_update(&st, series[4]), 1);
  EXPECT_EQ(st.current, 3);
  EXPECT_EQ(median_update(&st, series[5]), 0); // replaces the 5: 10 1 4 2 3
  EXPECT_EQ(st.current, 3);
  // values2 holds the sorted copy, 1 2 3 4 10, so its last entry is the largest value.
  EXPECT_EQ(st.values2[4], 10);
}

TEST(Smooth, CascadeReachesStageThreeAtThe126thUpdate)
{
  smooth_t m;
  smooth_init(&m, 0.01);
  pdu_t req = make_pdu(0), resp = make_pdu(3);
  testing::internal::CaptureStdout();
  // The first update only sets the level, so 124 values enter stage 0. Each stage passes on one
  // median per five values: 24 reach stage 1 and 4 reach stage 2. The next update is the 125th
  // value, which completes stages 0, 1 and 2 together and puts one value into stage 3.
  for (int i = 0; i < 125; i++)
    smooth_update(&m, 1000, &req, &resp, 1);
  std::string before = testing::internal::GetCapturedStdout();
  EXPECT_EQ(before, "");
  EXPECT_FALSE(m.median[3].filled);
  EXPECT_EQ(m.median[2].next_ix, 4);
  testing::internal::CaptureStdout();
  smooth_update(&m, 1000, &req, &resp, 1);
  std::string at = testing::internal::GetCapturedStdout();
  EXPECT_EQ(count(at, "smooth_update: medians: "), 1) << at;
  EXPECT_EQ(m.median[3].next_ix, 1);
  EXPECT_TRUE(m.median[2].filled);
  // A constant latency gives the same median at every stage.
  EXPECT_NEAR(m.median[0].current, 1000, 1.0);
  EXPECT_NEAR(m.median[2].current, 1000, 1.0);
  // Without medians nothing enters the cascade.
  smooth_t c;
  smooth_init(&c, 1e-4);
  for (int i = 0; i < 200; i++)
    smooth_update(&c, 1000, &req, &resp, 0);
  EXPECT_EQ(c.median[0].next_ix, 0);
  EXPECT_FALSE(c.median[0].filled);
}

TEST(Smooth, NormalisationNeedsFiveFactorsAndTakesAnyNumber)
{
  smooth_t m;
  smooth_init(&m, 0.01);
  // Four factors are one short of the minimum, so the call returns 0 and leaves them as they are.
  for (int i = 0; i < 4; i++)
    m.factors[1][i] = 1.0;
  EXPECT_EQ(smooth_normalize(&m), 0.0);
  EXPECT_EQ(m.factors[1][0], 1.0);

  // Far more than 256 factors beyond alpha/10: every one is re-centred.
  smooth_t n;
  smooth_init(&n, 0.01);
  for (int row = 1; row < 4; row++)
    for (int i = 0; i < 256; i++)
      n.factors[row][i] = row == 3 ? 3.0 : 1.0;
  double shift = smooth_normalize(&n);
  // The mean is 1280 / 768 = 1.667. Each factor gives up one mean, so 1 becomes -0.667 and 3
  // becomes 1.333, while the returned shift is four means, 6.667. Row 0 is zero, below alpha/10,
  // and stays untouched.
  double mean = (512 * 1.0 + 256 * 3.0) / 768;
  EXPECT_NEAR(shift, 4 * mean, 1e-9);
  EXPECT_NEAR(n.factors[1][255], 1.0 - mean, 1e-9);
  EXPECT_NEAR(n.factors[3][255], 3.0 - mean, 1e-9);
  EXPECT_EQ(n.factors[0][0], 0.0);
}

TEST(Smooth, StabilityOfTheDeepStages)
{
  smooth_t m;
  smooth_init(&m, 0.01);
  testing::internal::CaptureStdout();
  EXPECT_EQ(smooth_stable(&m), 1); // stage 2 not filled: stable, no quota
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
  for (int k = 2; k < 4; k++) {
    m.median[k].filled = 1;
    for (int i = 0; i < 5; i++)
      m.median[k].values[i] = 100 + 10 * i + k;
  }
  testing::internal::CaptureStdout();
  EXPECT_EQ(smooth_stable(&m), 1);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "smooth_stable: quota 1.40\n");
  m.median[3].values[0] = 30; // largest exceeds twice the smallest
  EXPECT_EQ(smooth_stable(&m), 0);
}

TEST(Smooth, ReportShowsLevelHoursAndLearnedFactors)
{
  smooth_t m;
  smooth_init(&m, 0.01);
  testing::internal::CaptureStdout();
  smooth_report(&m, "outgoing");
  EXPECT_EQ(testing::internal::GetCapturedStdout(), ""); // no samples, nothing to say
  pdu_t req = make_pdu(0), resp = make_pdu(7);
  req.data_coding = 8;
  smooth_update(&m, 1000, &req, &resp, 0);
  // A second, different latency is needed because the first only sets the level and leaves the
  // factors at zero, with nothing learned to report.
  smooth_update(&m, 100000, &req, &resp, 0);
  testing::internal::CaptureStdout();
  smooth_report(&m, "outgoing");
  std::string out = testing::internal::GetCapturedStdout();
  // Searching backwards from position 0 can match only at the start, so this checks that the
  // report begins with the text.
  EXPECT_EQ(out.rfind("smooth_report: adjustments for outgoing traffic, with base level ", 0), 0u) << out;
  // All 24 hours are listed, although only hour 7 had samples.
  EXPECT_EQ(count(out, "\nhour "), 24);
  EXPECT_NE(out.find("data_coding   8: "), std::string::npos) << out;
  EXPECT_NE(out.find("esm_class   0: "), std::string::npos) << out;
  // No request carried data_coding 0, so it has no line, whereas esm_class 0 was in both requests
  // and is shown.
  EXPECT_EQ(out.find("data_coding   0: "), std::string::npos) << out;
}

} // namespace
