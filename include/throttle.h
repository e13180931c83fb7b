/*
 * throttle.h - throttles: how many messages per second pass a connector's
 * sending or receiving, or a user's receiving. The calling thread sleeps
 * until its message may pass.
 *
 * Only what the job intake calls is declared here so far; the module is
 * still to come.
 */
#ifndef QUZ_THROTTLE_H
#define QUZ_THROTTLE_H

#ifdef __cplusplus
extern "C" {
#endif

typedef struct _connectorchild connectorchild_t;

/* Holds the caller until one more message may be received on the
 * instance: the logged-in user's throttle first, then the connector's. */
void throttle_control_cc(connectorchild_t *cc);

#ifdef __cplusplus
}
#endif

#endif
