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

/* Reads FAIL_DESTADDR_MAX and checks the database; 0 or -1. */
int failure_init(dynconf3_t *conf);

/* A final report outcome for a destination (is_ok: DELIVERED). */
void failure_update(const char *destaddr, int is_ok);

#ifdef __cplusplus
}
#endif

#endif
