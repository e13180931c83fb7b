/*
 * logqueue.h - the log queues shared by the log service and the log
 * rotation.
 *
 * One queue per facility (and name, for the named facilities) holds the
 * file paths and the open streams. Queues are created on first use and
 * live until logserver_free. Everything here runs under the log lock; a
 * queue's own lock is taken inside it.
 */
#ifndef QUZ_LOGQUEUE_H
#define QUZ_LOGQUEUE_H

#include "xlog.h"
#include "mutex.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct logqueue_t {
  int facility;      /* facility bits */
  char *arg;         /* the name (owned), or NULL */
  char *logfile;     /* path of the main file (owned), NULL when unusable */
  char *logfile2;    /* path of the debug file; facility 0x00 only */
  mutex_t *lock;
  FILE *fp;          /* open main file, or NULL */
  FILE *fp2;         /* open debug file, or NULL */
  time_t opened_at;  /* last successful open call */
  time_t rotated_at; /* last rotation */
} logqueue_t;

/* The queue of (facility, name), created when missing; NULL before
 * logserver_alloc. The caller holds the log lock; the queue is not locked. */
logqueue_t *logqueue_get(int facility, const char *name);
/* Closes the queue's open files (queue lock held); they reopen at the next
 * line. */
void logqueue_close(logqueue_t *q);

/* Log rotation, called under the log lock. */
/* Starts the time-rotation clock (logserver_alloc). */
void log_rotate_start(time_t now);
/* Clears the global rotation parameters (start of a configuration apply). */
void log_rotate_clear(void);
/* Performs a due time rotation of every file that follows the global
 * period. */
void log_rotate_time(time_t now);
/* Performs a due time rotation of one queue by rp (or the global period). */
void log_rotate_queue_time(int facility, const char *name, const rotate_params_t *rp, time_t now);
/* Rotates the queue's files by size (rp NULL or without size: the global
 * parameters); the queue lock is held. 1 when a file was renamed. */
int log_rotate_size(logqueue_t *q, const rotate_params_t *rp, time_t now);

#ifdef __cplusplus
}
#endif

#endif
