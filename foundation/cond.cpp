/*
 * cond.cpp - conditions with their own mutex, and timespec arithmetic.
 *
 * Timed waits compute an absolute wall-clock deadline (the default clock
 * of a POSIX condition), so a step of the system clock shortens or
 * lengthens a wait that is in progress.
 */
#include "cond.h"
#include "mutex.h"

#include <cerrno>

namespace {

constexpr long NSEC_PER_SEC = 1000000000L;

} // namespace

void timespec_add(struct timespec *ts, int secs, int usecs)
{
  if (ts == nullptr)
    return;
  long long nsec = (long long)ts->tv_nsec + (long long)usecs * 1000LL;
  ts->tv_sec += secs + (time_t)(nsec / NSEC_PER_SEC);
  nsec %= NSEC_PER_SEC;
  if (nsec < 0) {
    nsec += NSEC_PER_SEC;
    ts->tv_sec--;
  }
  ts->tv_nsec = (long)nsec;
}

void timespec_diff(const struct timespec *from, const struct timespec *to,
                   struct timespec *result)
{
  if (from == nullptr || to == nullptr || result == nullptr)
    return;
  result->tv_sec = to->tv_sec - from->tv_sec;
  result->tv_nsec = to->tv_nsec - from->tv_nsec;
  if (result->tv_nsec < 0) {
    result->tv_nsec += NSEC_PER_SEC;
    result->tv_sec--;
  }
}

int quz_cond_locked_wait(pthread_cond_t *cond, pthread_mutex_t *mutex, int msecs)
{
  if (msecs <= 0)
    return pthread_cond_wait(cond, mutex);
  struct timespec ts;
  clock_gettime(CLOCK_REALTIME, &ts);
  timespec_add(&ts, msecs / 1000, (msecs % 1000) * 1000);
  return pthread_cond_timedwait(cond, mutex, &ts);
}

kjocond_t *kjocond_create(void)
{
  kjocond_t *cond = static_cast<kjocond_t *>(kjo_calloc(1, sizeof(kjocond_t)));
  pthread_cond_init(&cond->cond, nullptr);
  mutex_init_adaptive(&cond->mutex);
  return cond;
}

void kjocond_free(kjocond_t *cond)
{
  if (cond == nullptr)
    return;
  pthread_cond_destroy(&cond->cond);
  pthread_mutex_destroy(&cond->mutex);
  kjo_free(cond);
}

int kjocond_lock(kjocond_t *cond)
{
  if (cond == nullptr)
    return 0;
  int rc = pthread_mutex_lock(&cond->mutex);
  if (rc != 0) {
    // Same rule as mutex_lock: never go on without the lock.
    printf("mutex_lock: failed, rc = %d\n", rc);
    fflush(stdout);
    abort();
  }
  return 0;
}

int kjocond_unlock(kjocond_t *cond)
{
  if (cond == nullptr)
    return 0;
  return pthread_mutex_unlock(&cond->mutex);
}

int kjocond_wait(kjocond_t *cond, int msecs)
{
  if (cond == nullptr)
    return 0;
  int rc = quz_cond_locked_wait(&cond->cond, &cond->mutex, msecs);
  return rc == ETIMEDOUT ? KJOCOND_TIMEDOUT : 0;
}

int kjocond_signal(kjocond_t *cond)
{
  if (cond == nullptr)
    return 0;
  // The lock is only passed through: a waiter that checked its predicate
  // under it is then waiting (or will see the change), and signalled after
  // the unlock it does not wake only to block on the lock still held here.
  kjocond_lock(cond);
  kjocond_unlock(cond);
  pthread_cond_signal(&cond->cond);
  return 0;
}

int kjocond_signal_locked(kjocond_t *cond)
{
  if (cond == nullptr)
    return 0;
  return pthread_cond_signal(&cond->cond);
}

int kjocond_broadcast_locked(kjocond_t *cond)
{
  if (cond == nullptr)
    return 0;
  return pthread_cond_broadcast(&cond->cond);
}
