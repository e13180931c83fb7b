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

/* Reads FAIL_DESTADDR_MAX and checks the database; 0 or -1. */
int failure_init(dynconf3_t *conf);

#ifdef __cplusplus
}
#endif

#endif
