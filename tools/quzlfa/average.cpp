/*
 * average.cpp - a running mean and spread, added one value at a time
 * (Welford's method) and combined across buckets.
 *
 * quzlfa averages log(1 + latency in microseconds), so the derived values
 * convert back to microseconds. Combining weights both the means and the
 * spreads by count: the spread of a combination is not the statistically
 * exact one, but it is what the analyser's reports have always shown.
 */
#include "quzlfa.h"

#include <cmath>

void average_init(average_t *a)
{
  if (a == nullptr)
    return;
  a->n = 0;
  a->mean = 0.0;
  a->s = 0.0;
}

void average_add(average_t *a, double x)
{
  if (a == nullptr)
    return;
  a->n++;
  double m = a->mean + (x - a->mean) / a->n;
  a->s += (x - m) * (x - a->mean);
  a->mean = m;
}

void average_combine(average_t *dst, const average_t *src)
{
  if (dst == nullptr || src == nullptr || src->n == 0)
    return;
  if (dst->n == 0) {
    *dst = *src;
    return;
  }
  double nt = dst->n, ns = src->n;
  dst->mean = (nt * dst->mean + ns * src->mean) / (nt + ns);
  dst->s = (nt * dst->s + ns * src->s) / (nt + ns);
  dst->n += src->n;
}

double average_stddev(const average_t *a)
{
  if (a == nullptr || a->n == 0)
    return 0.0;
  double var = a->s / a->n;
  return var > 0.0 ? std::sqrt(var) : 0.0; // rounding can leave a tiny negative sum
}

double average_logmean(const average_t *a)
{
  return a != nullptr ? std::exp(a->mean) - 1.0 : 0.0;
}

double average_stddev_left(const average_t *a)
{
  return a != nullptr ? std::exp(a->mean - average_stddev(a)) - 1.0 : 0.0;
}

double average_stddev_right(const average_t *a)
{
  return a != nullptr ? std::exp(a->mean + average_stddev(a)) - 1.0 : 0.0;
}
