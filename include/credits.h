/*
 * credits.h - user credits and charging: the batched credit operations
 * written to the database.
 *
 * Only what the daemon calls so far is declared here; the module itself
 * is still to come.
 */
#ifndef QUZ_CREDITS_H
#define QUZ_CREDITS_H

#ifdef __cplusplus
extern "C" {
#endif

typedef struct dynconf3_t dynconf3_t;

/* Sets up the batched operations (after the stores, before the server
 * reports itself running). */
void user_ops_init(dynconf3_t *conf);
/* Writes the batched operations; the main loop calls it once a second
 * with summarize 1. */
void user_ops_flush(int summarize);
void user_ops_shutdown(void);

typedef struct _connectorchild connectorchild_t;
/* Reserves the charge of one received message for the instance's user. */
void access_charge(connectorchild_t *cc);

#ifdef __cplusplus
}
#endif

#endif
