/*
 * qstats.cpp - transaction-rate counters.
 *
 * A counter counts into `cur_ntrans` for the minute that began at
 * `starttime`; when more than a minute has passed the count moves into
 * the history `ntrans` (most recent first), one slot per minute gone, so
 * idle minutes show as zeros. A new minute starts at the rotation, not on
 * a minute boundary. Every access holds the counter's spin lock.
 */
#include <cmath>

#include "qstats.h"
#include "std.h"

qstats_t *qstats_create(void)
{
  auto *q = static_cast<qstats_t *>(kjo_calloc(1, sizeof(qstats_t)));
  q->lock = mutex_create_spinlock2(__func__);
  return q;
}

void qstats_free(qstats_t *qstats)
{
  if (qstats == nullptr)
    return;
  mutex_destroy(qstats->lock);
  kjo_free(qstats);
}

void qstats_rotate(qstats_t *qstats, time_t now)
{
  long k = (long)((now - qstats->starttime - 60) / 60) + 1;
  if (k >= 15) {
    for (int &n : qstats->ntrans)
      n = 0;
  } else {
    for (long i = 14; i >= k; i--)
      qstats->ntrans[i] = qstats->ntrans[i - k];
    for (long i = 1; i < k; i++)
      qstats->ntrans[i] = 0;
  }
  qstats->ntrans[0] = qstats->cur_ntrans;
  qstats->cur_ntrans = 0;
  qstats->starttime = now;
}

void qstats_check_locked(qstats_t *qstats, time_t now)
{
  if (qstats->starttime == 0)
    qstats->starttime = now;
  else if (qstats->starttime + 60 < now)
    qstats_rotate(qstats, now);
}

void qstats_check(qstats_t *qstats, time_t now)
{
  if (qstats == nullptr)
    return;
  mutex_lock(qstats->lock);
  qstats_check_locked(qstats, now);
  mutex_unlock(qstats->lock);
}

void qstats_inc2(qstats_t *qstats, int n, time_t now)
{
  if (qstats == nullptr)
    return;
  mutex_lock(qstats->lock);
  qstats_check_locked(qstats, now);
  qstats->cur_ntrans += n;
  mutex_unlock(qstats->lock);
}

void qstats_inc(qstats_t *qstats, time_t now)
{
  qstats_inc2(qstats, 1, now);
}

// An exponentially weighted average: each older minute weighs a further
// factor x = 10^(-1/duration). The integer divisions are kept as they
// are: a term below one message per second counts as 0.
double qstats_calc(const qstats_t *qstats, int level, int duration, time_t now)
{
  long t = (long)(now - qstats->starttime);
  if (t < 1)
    t = 1;
  if (duration == 1 && level == 0)
    return (double)qstats->cur_ntrans / (double)t;
  double x = std::pow(10.0, -1.0 / duration);
  if (level == 0)
    return x * qstats_calc(qstats, 1, duration, now) + (1 - x) * (double)(qstats->cur_ntrans / t);
  if (level + 1 < duration)
    return x * qstats_calc(qstats, level + 1, duration, now) + (1 - x) * (double)(qstats->ntrans[level - 1] / 60);
  return qstats->ntrans[level - 1] / 60.0;
}

double qstats_calc_average(qstats_t *qstats, qstats_duration_t duration, time_t now)
{
  if (qstats == nullptr)
    return 0.0;
  mutex_lock(qstats->lock);
  double rate = qstats_calc(qstats, 0, (int)duration, now);
  mutex_unlock(qstats->lock);
  return rate;
}
