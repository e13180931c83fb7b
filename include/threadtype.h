/*
 * threadtype.h - the worker-thread layer.
 *
 * Every long-lived worker is started through kjothread_create, which keeps
 * a table of the threads it started. A worker that returns is queued for
 * joining and reaped the next time a thread is created (or at shutdown);
 * whatever still runs at shutdown is cancelled. The stop bit protocol
 * (thread_stopone) stops one cooperative worker: the owner sets bit 0x40
 * in the worker's state word, and the worker sets its state to
 * KJOTHREADSTATE_DEAD under the same mutex as its last act.
 *
 * Lock order: the creation lock before the table lock.
 */
#ifndef QUZ_THREADTYPE_H
#define QUZ_THREADTYPE_H

#include <pthread.h>

#include "std.h"
#include "mutex.h"
#include "listtype.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct kjothread_t kjothread_t;

/* A worker: receives its argument and its own record. */
typedef int (*kjothread_func_t)(void *ptr, kjothread_t *thread);

struct kjothread_t {
  pthread_t *thread;     /* heap-held thread id */
  void *ptr;             /* the worker's argument */
  kjothread_func_t func; /* the worker */
};

/* States of the workers' own state words. */
typedef enum {
  KJOTHREADSTATE_NULL = 0,
  KJOTHREADSTATE_CONNECTED = 1,
  KJOTHREADSTATE_IDLE = 2,
  KJOTHREADSTATE_ERROR = 3,
  KJOTHREADSTATE_DEAD = 4,
  KJOTHREADSTATE_BOUND = 8,
  KJOTHREADSTATE_LAST = 9,
  KJOTHREADSTATE_FORCE_INT = 0x7fffffff
} kjothreadstate_t;

/* Stop request bit of a state word. */
#define KJOTHREADSTATE_STOP 0x40

void kjothread_init(void);
/* Starts a joinable thread running func(ptr, record): 0, or -1 (logged). */
int kjothread_create(kjothread_func_t func, void *ptr);
/* Cancels the record's thread (a table visitor; the argument is ignored). */
void kjothread_cancel(void *thread, void *ignored);
/* Forgets the thread's record and cancels it; the cancel result. */
int kjothread_cancelpthread(pthread_t thread);
/* Joins the record's thread and removes (frees) its record. */
void kjothread_join(kjothread_t *thread);
/* Joins every thread that finished and waits to be joined. */
void kjothread_joinzombies(void);
/* Releases a record (the table's release rule). */
void kjothread_free(void *thread);
/* Threads started and not yet joined. */
int kjothread_count(void);
/* Joins the finished threads, cancels the rest, tears the layer down. */
void kjothread_shutdown(void);

/* Sets the stop bit in *state under mutex and wakes the worker's list. */
void thread_signal_one(mutex_t *mutex, int *state, list_t *list);
/* Waits (100 times 100 ms at most) for *state to become
 * KJOTHREADSTATE_DEAD: 0 when it did, -1 when the wait gave up. */
int thread_wait_for_one(mutex_t *mutex, int *state);
/* thread_signal_one, then thread_wait_for_one. */
int thread_stopone(mutex_t *mutex, int *state, list_t *list);

#ifdef __cplusplus
}
#endif

#endif
