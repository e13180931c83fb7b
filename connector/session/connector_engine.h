/*
 * connector_engine.h - what the thread, link, listener and reload modules
 * of the engine share among themselves and with their tests.
 */
#ifndef QUZ_CONNECTOR_ENGINE_H
#define QUZ_CONNECTOR_ENGINE_H

#include "connector_services.h"
#include "connector_admin.h"
#include "threadtype.h"

/* ---- links (connector_link.cpp) ---- */
int connector_connect2(connectorthread_t *ct, url_t *url, QE *qe);
/* Opens the transport: the descriptor, or -1 (reported). */
int ct_make_connection(connectorthread_t *ct, url_t *url, vbuf_t *host, vbuf_t *port);
int ct_make_connection_url(url_t *endpoint, void *arg);
void cc_new_connection(connectorchild_t *cc, int descriptor);
/* An outgoing TLS handshake that failed on a connection just made: logged,
 * reported as a failed connect (status 13) for qe, the instance uncounted
 * and the connection closed, so that nothing goes out on it in the clear. */
void connector_tls_failed(connectorchild_t *cc, QE *qe, const char *host, const char *port);
void connector_clear_connect_qe(connectorchild_t *cc);
/* An MX instance adopts the entry's mail domain: 0, or -1 when it has none
 * at all (the current entry failed). */
int connector_usedomain(connectorthread_t *ct, domaininfo_t *domain);
/* Sessions of user from ip on the connector; -1 when never counted. */
int cc_session_count(connector_t *connector, const char *user, const char *ip);

/* ---- the engine's tables for the message layer (message_calls.cpp) ---- */

/* ---- threads and serve loops (connector_threads.cpp, the steps of a pass
 * in instance_pass.cpp) ---- */
int connector_register_outgoing(connector_t *connector);
int connector_work_outgoing(void *cc, kjothread_t *thread);
int connector_reader(void *cc, kjothread_t *thread);
void connector_sms_serve(connectorthread_t *ct);
int ct_early_exit(connectorthread_t *ct, int idle);
int ct_is_terminating(connectorthread_t *ct);
/* Told to end (the instance, or its connector gone), the socket not looked at. */
int ct_told_to_end(connectorthread_t *ct);
int connector_start_reader(connectorthread_t *ct);
int connector_should_connect_now(connectorthread_t *ct, QE **qe, domaininfo_t **domain);
/* An instance thread's last step: out of its slot, onto deathrow, DEAD. */
void connector_retire_self(connectorchild_t *cc);
/* Passes the start gate (when there is one). */
void connector_pass_startgate(void);

/* ---- listeners (connector_listen.cpp) ---- */
int connector_register_incoming(connector_t *connector);
/* Ends the thread that takes connections while every instance is busy,
 * waiting for it, and closes the connections it still holds (the
 * listeners are about to close or the connector is freed). */
void connector_overflow_stop(connector_t *connector);
int connector_work_incoming(void *cc, kjothread_t *thread);
int connector_early_exit(connectorchild_t *cc, int idle);
void ct_incoming_loop(connectorchild_t *cc);
/* Handles a failure the reader recorded on the instance: 1 when there was one. */
int connector_reader_has_failed(connectorchild_t *cc);
int cc_lock_connector(connectorchild_t *cc);
int connector_check(connectorchild_t *cc);
/* With the accept lock held: serves a connection the overflow thread
 * holds, or waits up to timeout ms on the listeners for a new one. */
int cc_poll(connectorchild_t *cc, int timeout, int *unlocked);
/* Accepts on listener fd (fd < 0: takes the oldest held connection) and
 * starts the session: 1, with the accept lock given up (*unlocked). */
int connector_checknet(int fd, connectorchild_t *cc, int *unlocked);
int cc_is_remote_address_ok(connectorchild_t *cc, int *loglevel);
void cc_log_no_access(connectorchild_t *cc, int loglevel, const char *address, const char *port);
void protocol_server(connectorchild_t *cc);

/* ---- the session state machine (csm.cpp) ---- */
/* Gives an instance of a CSM connector its machine (before its thread
 * starts); nothing for other connectors. */
void cc_attach_csm(connectorchild_t *cc);
/* Runs the instance's machine until it terminates. */
void csm_serve(connectorthread_t *ct);

/* ---- reload and shutdown (connector_reload.cpp) ---- */
int cc_testandclear(connectorchild_t *cc);
int cc_testandclear_reader(connectorchild_t *cc);
void cc_countalive(connectorchild_t *cc, int *count);

/* Waits up to ms for the routing threads of every instance to end (they
 * end on their instance's terminate flag); how many still run. */
int connector_routeworkers_wait(int ms);

#endif
