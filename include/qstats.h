/*
 * qstats.h - rate statistics and failing-destination pauses.
 *
 * A rate counter counts transactions in the current minute and keeps the
 * fifteen completed minutes before it; the 1-, 5- and 15-minute averages
 * are read from them. The failing-destination pause keeps, in a table of
 * the global database, the destinations whose reports keep failing and
 * refuses new messages to them for a doubling pause.
 */
#ifndef QUZ_QSTATS_H
#define QUZ_QSTATS_H

#include <time.h>

#include "mutex.h"
#include "throttle.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct dynconf3_t dynconf3_t;

typedef enum { DURATION_1MIN = 1, DURATION_5MIN = 5, DURATION_15MIN = 15 } qstats_duration_t;

typedef struct qstats_t {
  int cur_ntrans;   /* counted since starttime */
  int ntrans[15];   /* completed minutes, 0 the most recent */
  time_t starttime; /* start of the current counting minute; 0 not started */
  mutex_t *lock;    /* spin lock over every field */
} qstats_t;

/* Per-minute transaction counts; NULL counters are ignored everywhere. */
qstats_t *qstats_create(void);
void qstats_free(qstats_t *qstats);

/* Message throttles: receive and send limits per second. */
throttle_t *throttle_create(int receive_limit, int send_limit);
/* Sets the send (0) or receive (1) limit, creating the throttle when NULL. */
throttle_t *throttle_setspeed(throttle_t *throttle, int direction, int limit);
void throttle_destroy(throttle_t *throttle);
/* Sets both limits of a reloaded user's throttle, creating it when NULL. */
throttle_t *throttle_update(throttle_t *throttle, int speed_in, int speed_out);
void qstats_inc(qstats_t *qstats, time_t now);
void qstats_inc2(qstats_t *qstats, int n, time_t now);
/* Moves an idle counter on to the current minute. */
void qstats_check(qstats_t *qstats, time_t now);
/* Average messages per second over the last 1, 5 or 15 minutes. */
double qstats_calc_average(qstats_t *qstats, qstats_duration_t duration, time_t now);
/* Steps, for the tests: called with the counter's lock held. */
void qstats_rotate(qstats_t *qstats, time_t now);
void qstats_check_locked(qstats_t *qstats, time_t now);
double qstats_calc(const qstats_t *qstats, int level, int duration, time_t now);

/* Reads FAIL_DESTADDR_MAX and checks the database; 0 or -1. */
int failure_init(dynconf3_t *conf);
/* 1 when new messages to the destination are paused. */
int failure_blocked(const char *destaddr);
/* Records a permanent report outcome for the destination: is_ok for a
 * delivered report (the row goes), else one more failure. */
void failure_update(const char *destaddr, int is_ok);
/* 1 when the table exists with the needed columns. */
int failure_verify_db(void);
void failure_init_pause(dynconf3_t *conf);
/* The largest value a column of that SQL type holds (127 when unknown). */
long long get_max_value_for_type(const char *type);

/* 1 while the destination is in the failing-destination pause. */
int failure_blocked(const char *destaddr);

/* A final report outcome for a destination (is_ok: DELIVERED). */
void failure_update(const char *destaddr, int is_ok);

#ifdef __cplusplus
}
#endif

#endif
