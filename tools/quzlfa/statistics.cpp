/*
 * statistics.cpp - latency statistics of quzlfa: classes, hourly buckets
 * with their history per hour of day, the slow-hour criteria, merging and
 * the reports; and the keyed lists that split them by a field's value.
 *
 * A bucket collects one absolute hour. When the next hour begins it is
 * compared with the history of its hour of day and then added to it: an
 * hour whose mean lies beyond the history's upper spread (times the
 * tolerance) is slow, "really" slow when even its lower spread lies above
 * the history's.
 */
#include "quzlfa.h"

#include <cmath>
#include <cstdio>
#include <cstring>

// Classes are half powers of two, so the limit grows by about 1.41 from one class to the next. A
// latency of 4 gives 2 log2 4 = 4; 5 gives 4.64, rounded up to class 5; 8 gives class 6.
// Everything beyond about 3.04e9 microseconds shares class 63.
int latency_class(int64_t v)
{
  if (v <= 0)
    return -1;
  if (v < 4)
    return static_cast<int>(v);
  int cls = static_cast<int>(std::ceil(2.0 * std::log2(static_cast<double>(v))));
  return cls > LFA_CLASSES - 1 ? LFA_CLASSES - 1 : cls;
}

// Inverts latency_class: class 5 prints round(2^2.5) = 6, class 6 prints 8. Class 63 gives
// 3,037,000,500, which still fits 32 unsigned bits; a class 64 would not, so raising LFA_CLASSES
// needs a wider type here.
unsigned latency_class_limit(int cls)
{
  if (cls < 4)
    return static_cast<unsigned>(cls < 0 ? 0 : cls);
  return static_cast<unsigned>(std::lround(std::pow(2.0, cls / 2.0)));
}

namespace {

void buckets_clear(buckets_t *b)
{
  memset(b->buckets, 0, sizeof(b->buckets));
  average_init(&b->avg);
}

void buckets_add(buckets_t *dst, const buckets_t *src)
{
  for (int i = 0; i < LFA_CLASSES; i++)
    dst->buckets[i] += src->buckets[i];
  average_combine(&dst->avg, &src->avg);
}

// The ratio column is cumulative: with one latency in class 4 and three in class 6 it prints 0.25,
// 0.25 and 1.0. Empty classes between the first and last used ones are printed too.
void class_table(const buckets_t *b)
{
  long total = 0;
  int first = -1, last = -1;
  for (int i = 0; i < LFA_CLASSES; i++)
    if (b->buckets[i] != 0) {
      total += b->buckets[i];
      if (first < 0)
        first = i;
      last = i;
    }
  fprintf(lfa_stream(), "   Limit    Count    Ratio\n");
  // Without this return the loop below would run once with index -1.
  if (first < 0)
    return;
  long cumulative = 0;
  for (int i = first; i <= last; i++) {
    cumulative += b->buckets[i];
    fprintf(lfa_stream(), "%8u  %7d  %02.6lf\n", latency_class_limit(i), b->buckets[i],
           static_cast<double>(cumulative) / static_cast<double>(total));
  }
}

} // namespace

void statistics_init(statistics_t *s)
{
  if (s == nullptr)
    return;
  memset(s, 0, sizeof(*s));
  // Zero is a valid hour of day, so -1 marks "no bucket yet"; it makes the first flush return
  // without touching the history.
  s->last_hour = -1;
  s->current_index = -1;
  buckets_clear(&s->current_bucket);
  for (buckets_t &b : s->latency_buckets)
    buckets_clear(&b);
}

// Closes the current bucket into the history of its hour of day. The comparison comes before the
// addition, or the hour would be measured partly against itself. last_hour and current_index stay
// as they are, so later roundtrips of the same hour go on filling the emptied bucket.
void statistics_flush_bucket(statistics_t *s, double tolerance, const char *direction,
                             const char *split_value)
{
  if (s == nullptr || s->current_index < 0 || s->current_index > 23)
    return;
  int hour = s->current_index;
  buckets_t *hist = &s->latency_buckets[hour];
  buckets_t *cur = &s->current_bucket;
  // Both sides need at least 100 roundtrips before they are compared. With a history upper spread
  // of 2000 and a tolerance of 1.5, the hour's mean must exceed 3000 microseconds.
  if (hist->avg.n > 99 && cur->avg.n > 99 &&
      average_logmean(&cur->avg) > average_stddev_right(&hist->avg) * tolerance) {
    if (average_stddev_left(&cur->avg) > average_stddev_left(&hist->avg)) {
      // Counted before the division below, so the divisor is at least 1. The quotient is
      // roundtrips per slow hour: 5000 past entries and a second such hour print 2500. An hour
      // raises one of the two counters, not both.
      s->n_really_slow[hour]++;
      fprintf(lfa_stream(), "%s: Criteria 2, once per %d:", "statistics_flush_bucket",
             hist->avg.n / s->n_really_slow[hour]);
    } else {
      s->n_slow[hour]++;
      fprintf(lfa_stream(), "%s: Criteria 1, once per %d:", "statistics_flush_bucket", hist->avg.n / s->n_slow[hour]);
    }
    fprintf(lfa_stream(), " hour %02d entries %d with %s traffic for split_value `%s'\n", hour, hist->avg.n, direction,
           split_value != nullptr ? split_value : "");
  }
  buckets_add(hist, cur);
  buckets_clear(cur);
}

void statistics_roundtrip(statistics_t *s, int64_t x, const pdu_t *response, double tolerance,
                          const char *direction, const char *split_value)
{
  if (s == nullptr || response == nullptr)
    return;
  // Tested before the hour changes, so a negative roundtrip never closes a bucket.
  if (x < 0) {
    s->n_negative++;
    return;
  }
  // The absolute hour tells 10:00 today from 10:00 yesterday, which the hour of day alone cannot.
  // Any difference closes the bucket, also a step back in time.
  long hour = static_cast<long>(response->tv.tv_sec / 3600);
  if (hour != s->last_hour) {
    // Must run before current_index changes, because the flush files the old bucket under it.
    statistics_flush_bucket(s, tolerance, direction, split_value);
    s->current_index = response->tm.tm_hour;
    s->last_hour = hour;
  }
  int cls = latency_class(x);
  if (cls < 0)
    return; // a roundtrip of 0 has no class and no logarithm worth keeping
  // The class count and the average grow together, so the classes of a bucket sum to its avg.n.
  s->current_bucket.buckets[cls]++;
  average_add(&s->current_bucket.avg, std::log1p(static_cast<double>(x)));
}

// With clear the counts move instead of being copied, so repeated merges from the same source do
// not count twice. Flush the source first if its last hour is to be included.
void statistics_merge(statistics_t *dst, statistics_t *src, int clear)
{
  if (dst == nullptr || src == nullptr)
    return;
  for (int h = 0; h < 24; h++) {
    buckets_add(&dst->latency_buckets[h], &src->latency_buckets[h]);
    dst->n_slow[h] += src->n_slow[h];
    dst->n_really_slow[h] += src->n_really_slow[h];
    if (clear) {
      buckets_clear(&src->latency_buckets[h]);
      src->n_slow[h] = 0;
      src->n_really_slow[h] = 0;
    }
  }
  dst->n_negative += src->n_negative;
  if (clear)
    src->n_negative = 0;
}

// Reads the history alone: roundtrips in a bucket not yet flushed are missing from the report.
void statistics_report_latency(const statistics_t *s, const char *direction, const char *connector,
                               int details)
{
  if (s == nullptr)
    return;
  buckets_t total;
  buckets_clear(&total);
  long slow = 0, really_slow = 0;
  for (int h = 0; h < 24; h++) {
    const buckets_t *b = &s->latency_buckets[h];
    if (b->avg.n < 1)
      continue;
    if (details) {
      fprintf(lfa_stream(), "Roundtrip count for hour %02d: %d\n", h, b->avg.n);
      class_table(b);
    }
    buckets_add(&total, b);
    slow += s->n_slow[h];
    really_slow += s->n_really_slow[h];
  }
  int n = total.avg.n;
  if (n >= 1) {
    if (connector != nullptr) {
      // The slow figures are slow hours divided by roundtrips, not by hours: 2 slow hours in 4000
      // roundtrips print 0.000500.
      fprintf(lfa_stream(), "%s: Total %s roundtrips on connector %s: %d, slow %.6f really slow %.6f left %.0f mean "
             "%.0f right %.0f\n",
             "statistics_report_latency", direction, connector, n, static_cast<double>(slow) / n,
             static_cast<double>(really_slow) / n, average_stddev_left(&total.avg),
             average_logmean(&total.avg), average_stddev_right(&total.avg));
    } else {
      fprintf(lfa_stream(), "%s: For all hours, a total of %d %s roundtrips, slow %.6f really slow %.6f left %.0f "
             "mean %.0f right %.0f\n",
             "statistics_report_latency", n, direction, static_cast<double>(slow) / n,
             static_cast<double>(really_slow) / n, average_stddev_left(&total.avg),
             average_logmean(&total.avg), average_stddev_right(&total.avg));
      class_table(&total);
    }
  }
  // Outside the test on n, so these are reported even when no roundtrip was counted.
  if (s->n_negative > 0)
    fprintf(lfa_stream(), "%s: %d %s roundtrips not counted: response logged before its request\n",
           "statistics_report_latency", s->n_negative, direction);
}

/* ---- keyed lists ---- */

namespace {

void keyed_stats_free(void *element)
{
  auto *ks = static_cast<keyed_stats_t *>(element);
  if (ks == nullptr)
    return;
  kjo_free(ks->value);
  kjo_free(ks);
}

// The list's elements are themselves pointers, so the comparison receives their addresses and
// dereferences once more. The empty value sorts first.
int keyed_stats_order(const void *a, const void *b)
{
  const auto *ka = *static_cast<keyed_stats_t *const *>(a);
  const auto *kb = *static_cast<keyed_stats_t *const *>(b);
  return strcmp(ka->value, kb->value);
}

} // namespace

pbuf_t *keyed_list_create(void)
{
  return pbuf_create(4, 8, keyed_stats_free);
}

// Finds the entry by linear search or appends a new one holding its own copy of the value; NULL
// counts as "". The entry belongs to the list, so callers must not free it. Returns NULL without a
// list or when the allocation fails.
keyed_stats_t *keyed_list_get(pbuf_t *list, const char *value)
{
  if (list == nullptr)
    return nullptr;
  if (value == nullptr)
    value = "";
  for (int i = 0; i < pbuf_size(list); i++) {
    auto *ks = static_cast<keyed_stats_t *>(pbuf_getat(list, i));
    if (ks != nullptr && strcmp(ks->value, value) == 0)
      return ks;
  }
  auto *ks = static_cast<keyed_stats_t *>(kjo_calloc(1, sizeof(keyed_stats_t)));
  if (ks == nullptr)
    return nullptr;
  ks->value = xstrdup(value);
  // Zeroed memory is not enough: the hour fields must start at -1.
  statistics_init(&ks->stats_outgoing);
  statistics_init(&ks->stats_incoming);
  pbuf_append(list, ks);
  return ks;
}

void keyed_list_report_latency(pbuf_t *list, const char *connector, int details)
{
  if (list == nullptr)
    return;
  // Sorts the caller's list in place, so its order changes from first seen to alphabetical.
  pbuf_sort(list, keyed_stats_order);
  for (int i = 0; i < pbuf_size(list); i++) {
    auto *ks = static_cast<keyed_stats_t *>(pbuf_getat(list, i));
    if (ks == nullptr)
      continue;
    if (ks->value[0] != '\0')
      fprintf(lfa_stream(), "%s: key value `%s'\n", "keyed_list_report_latency", ks->value);
    statistics_report_latency(&ks->stats_outgoing, "outgoing", connector, details);
    statistics_report_latency(&ks->stats_incoming, "incoming", connector, details);
  }
}

// Values new to dst get an entry there. Clearing empties the statistics in src but keeps its
// entries.
void keyed_list_merge(pbuf_t *dst, pbuf_t *src, int clear)
{
  for (int i = 0; i < pbuf_size(src); i++) {
    auto *from = static_cast<keyed_stats_t *>(pbuf_getat(src, i));
    if (from == nullptr)
      continue;
    keyed_stats_t *to = keyed_list_get(dst, from->value);
    // Skipping before the merge leaves the source's counts uncleared when no target could be made.
    if (to == nullptr)
      continue;
    statistics_merge(&to->stats_outgoing, &from->stats_outgoing, clear);
    statistics_merge(&to->stats_incoming, &from->stats_incoming, clear);
  }
}
