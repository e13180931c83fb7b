/*
 * logqueue.h - the log queues shared by the log service and the log
 * rotation.
 *
 * One queue per facility (and name, for the named facilities) holds the
 * file paths and the open streams. Queues are created on first use and
 * live until logserver_free. A line is written under its queue's lock
 * alone (the map of queues is held shared meanwhile, so logserver_free
 * cannot take the queue away); creating a queue, the time rotations and
 * the life cycle run under the log lock, which is taken before a queue's
 * lock and never while the map is held.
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
  /* Bytes in the two files as this queue knows them: their size when
   * opened plus what it wrote since (queue lock). The size rotation looks
   * at a file only once this passes the limit. */
  int64_t size1;
  int64_t size2;
  /* When the queue's own time rotation is next due, for the period, UTC
   * offset and settings generation it was computed with; read without a
   * lock (atomic builtins), written under the log lock. */
  time_t time_due;
  long time_offset;
  int time_secs;
  int time_gen;
} logqueue_t;

/* The queue of (facility, name), created when missing; NULL before
 * logserver_alloc. The caller holds the log lock (not the map); the queue
 * is not locked. */
logqueue_t *logqueue_get(int facility, const char *name);
/* Closes the queue's open files (queue lock held); they reopen at the next
 * line. */
void logqueue_close(logqueue_t *q);

/* Log rotation, called under the log lock unless said otherwise. */
/* 1 when a global time rotation may be due at now, so that the caller
 * takes the log lock and calls log_rotate_time; no lock needed. */
int log_rotate_time_due(time_t now);
/* 1 when the time rotation of q by rp (or the global period) may be due
 * at now: the caller takes the log lock and calls log_rotate_queue_time;
 * no lock needed. */
int log_rotate_queue_time_due(const logqueue_t *q, const rotate_params_t *rp, time_t now);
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
 * parameters); only the queue lock is held. 1 when a file was renamed. */
int log_rotate_size(logqueue_t *q, const rotate_params_t *rp, time_t now);

#ifdef __cplusplus
}
#endif

#endif
