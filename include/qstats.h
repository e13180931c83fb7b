/*
 * qstats.h - rate statistics and failing-destination pauses.
 *
 * Only what the daemon calls so far is declared here; the module itself
 * is still to come.
 */
#ifndef QUZ_QSTATS_H
#define QUZ_QSTATS_H

#ifdef __cplusplus
extern "C" {
#endif

typedef struct dynconf3_t dynconf3_t;
typedef struct qstats_t qstats_t;
typedef struct throttle_t throttle_t;

/* Per-minute transaction counts. */
qstats_t *qstats_create(void);
void qstats_free(qstats_t *qstats);

/* Message throttles: receive and send limits per second. */
throttle_t *throttle_create(int receive_limit, int send_limit);
/* Sets the send (0) or receive (1) limit, creating the throttle when NULL. */
throttle_t *throttle_setspeed(throttle_t *throttle, int direction, int limit);
void throttle_destroy(throttle_t *throttle);
/* Sets both limits of a reloaded user's throttle, creating it when NULL. */
throttle_t *throttle_update(throttle_t *throttle, int speed_in, int speed_out);

/* Reads FAIL_DESTADDR_MAX and checks the database; 0 or -1. */
int failure_init(dynconf3_t *conf);

/* 1 while the destination is in the failing-destination pause. */
int failure_blocked(const char *destaddr);

#ifdef __cplusplus
}
#endif

#endif
