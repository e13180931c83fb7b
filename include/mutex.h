/*
 * mutex.h - the heap mutex every module locks with.
 *
 * A mutex_t is a POSIX mutex, not recursive, so locking it twice from one
 * thread blocks that thread. Every kind is the adaptive one, whose waiter
 * spins briefly before it sleeps: under load most sections are held for
 * less than a futex wait and its wake-up cost the waiter and the waker,
 * and a lock held longer still lets its waiters sleep. A lock that fails
 * is never survived: `mutex_lock`
 * reports "mutex_lock: failed, rc = %d" on standard output and aborts the
 * process, because a caller that went on would change shared data without
 * holding the lock.
 *
 * The rule for every module: lock with mutex_t (held by mutex_guard of
 * scoped.h) and wait with kjocond_t (cond.h, held by cond_guard), never
 * with std::mutex or std::condition_variable. The one std lock left is the
 * reader-writer lock of a LevelDB handle (storage/ldb.cpp), which readers
 * share and a reopen only tries: rwlock_t does neither.
 */
#ifndef QUZ_MUTEX_H
#define QUZ_MUTEX_H

#include <pthread.h>

#include "std.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef enum {
  LOCK_MUTEX = 0,
  LOCK_SPINLOCK = 1
} mutex_locktype_t;

typedef struct mutex_t {
  pthread_mutex_t mutex; /* every kind of lock is this mutex */
} mutex_t;

typedef void (*mutex_func_t)(void *arg);

/* A mutex_t with static storage, usable before any set-up call; it is
 * never passed to mutex_destroy. */
#define MUTEX_INITIALIZER {PTHREAD_ADAPTIVE_MUTEX_INITIALIZER_NP}

/* A mutex, and one for short sections (the same kind today: callers say
 * which they need); the name is not stored. */
mutex_t *mutex_create2(const char *funcname);
mutex_t *mutex_create_spinlock2(const char *funcname);
void mutex_destroy(mutex_t *mutex);
/* Initialises a POSIX mutex as the adaptive kind every mutex_t is (for
 * mutexes that live inside other records, such as a kjocond_t's). */
void mutex_init_adaptive(pthread_mutex_t *mutex);
/* Locks and returns the POSIX result (0 on success). */
int mutex_lock_long(mutex_t *mutex);
/* Locks and returns 1; NULL returns 0. A failure aborts the process. */
int mutex_lock(mutex_t *mutex);
int mutex_unlock(mutex_t *mutex);
/* Calls func(arg) with the mutex held (func may be NULL). */
void mutex_locked(mutex_t *mutex, mutex_func_t func, void *arg);

#ifdef __cplusplus
}
#endif

#endif
