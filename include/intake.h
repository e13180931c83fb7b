/*
 * intake.h - intake of jobs submitted as option lists (the own protocol's
 * send requests, HTTP plugins) and of delivery reports that clients
 * inject.
 *
 * job_to_queue turns a submitted option list into a queue entry of the
 * receiving instance, keeps only the options the session may set, checks
 * the entry and hands it to the engine's intake, which routes and queues
 * it. A submission of MSGTYPE 5 is a delivery report the client injects;
 * one of MSGTYPE 7 carries an encoded MMS.
 */
#ifndef QUZ_INTAKE_H
#define QUZ_INTAKE_H

#include "yrp.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct qe_t QE;
typedef struct qeid_t qeid_t;
typedef struct _connectorchild connectorchild_t;

/* Queues the job described by oh (only read, except that UDHI is removed)
 * on behalf of instance cc; id (may be NULL) receives the new message id.
 * hexmess: MESSAGE is hexadecimal text. Returns 0 when accepted (or a
 * report injected, matched or not), else: the credit check's code, 11
 * invalid hex, an MMS that does not decode or an empty message with
 * REJECT_EMPTY, 15 a user data header that does not parse, the address
 * check's code, a plugin's refusal (10 for a failure), 8 an MMS that could
 * not be submitted, or the engine intake's code. */
int job_to_queue(connectorchild_t *cc, yrp_oh_t *oh, qeid_t *id, int hexmess);
/* Hands the report that entry qe describes to the report matcher, on
 * behalf of the instance's user; the matcher's result (non-zero when it
 * was matched and sent on). The entry stays the caller's. */
int inject_dlr(connectorchild_t *cc, QE *qe, int buffered_status, qeid_t *id);

#ifdef __cplusplus
}
#endif

#endif
