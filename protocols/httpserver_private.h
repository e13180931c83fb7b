/*
 * httpserver_private.h - the step of a submission that turns its
 * parameters into the prepared queue entry, on its own so that it can be
 * driven without a connection.
 */
#ifndef QUZ_HTTPSERVER_PRIVATE_H
#define QUZ_HTTPSERVER_PRIVATE_H

#include "http.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Applies the parameters of pd (other than user, source and recipients) to
 * the entry, which the caller keeps: message type, user name, options in
 * request order, character code, report request, addresses' TON and NPI,
 * validity, data coding and the message with its header. 0, or -1 when a
 * refusal was recorded in the request's answer. ct may be NULL (no
 * connector flags set); forced: the source was replaced by a forced one. */
int http_send_prepare(connectorchild_t *cc, connectorthread_t *ct, http_request_t *request, postdata_t *pd,
                      int msgtype, int forced, QE *qe);

#ifdef __cplusplus
}
#endif

#endif
