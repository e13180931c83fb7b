/*
 * cond.h - a condition variable paired with its own mutex.
 *
 * Timed waits take milliseconds and are measured against the wall clock
 * (CLOCK_REALTIME), so a clock step shortens or lengthens a pending wait.
 */
#ifndef QUZ_COND_H
#define QUZ_COND_H

#include <pthread.h>

#include "std.h"

#ifdef __cplusplus
extern "C" {
#endif

/* The result of a wait whose time ran out (ETIMEDOUT on Linux). */
#define KJOCOND_TIMEDOUT 110

typedef struct kjocond_t {
  pthread_cond_t cond;
  pthread_mutex_t mutex;
} kjocond_t;

/* A kjocond_t with static storage, usable before any set-up call; it is
 * never passed to kjocond_free. */
#define KJOCOND_INITIALIZER {PTHREAD_COND_INITIALIZER, PTHREAD_ADAPTIVE_MUTEX_INITIALIZER_NP}

kjocond_t *kjocond_create(void);
void kjocond_free(kjocond_t *cond);
/* Take and release the paired mutex; a failed lock aborts the process. */
int kjocond_lock(kjocond_t *cond);
int kjocond_unlock(kjocond_t *cond);
/* With the paired mutex held: waits for a signal, forever when msecs <= 0.
 * Returns 0 when woken (spurious wake-ups included), 110 on time-out. */
int kjocond_wait(kjocond_t *cond, int msecs);
/* Signals one waiter, taking the mutex for the moment. */
int kjocond_signal(kjocond_t *cond);
/* Signals one waiter; the caller holds the mutex. */
int kjocond_signal_locked(kjocond_t *cond);
/* Wakes every waiter; the caller holds the mutex. */
int kjocond_broadcast_locked(kjocond_t *cond);

/* Waits on cond with mutex held, forever when msecs <= 0, else until the
 * wall clock has advanced msecs milliseconds. Returns the POSIX result. */
int quz_cond_locked_wait(pthread_cond_t *cond, pthread_mutex_t *mutex, int msecs);

/* Adds seconds and microseconds, carrying nanoseconds into seconds. */
void timespec_add(struct timespec *ts, int secs, int usecs);
/* result = to - from, with nanoseconds in 0..999999999. */
void timespec_diff(const struct timespec *from, const struct timespec *to,
                   struct timespec *result);

#ifdef __cplusplus
}
#endif

#endif
