/*
 * send.h - the send job of the connector engine: the send path with its window
 * and outstanding operations, the peer's answers, the end of an entry,
 * retries and failures, the cut into parts and pre-split. It calls the
 * registry, intake and queue jobs; what it needs of the sessions reaches
 * it through the table in registry/engine_calls.h.
 */
#ifndef QUZ_CONNECTOR_SEND_JOB_H
#define QUZ_CONNECTOR_SEND_JOB_H

#include "connector_services.h"
#include "connector_admin.h"
#include "queues.h"

#ifdef __cplusplus
extern "C" {
#endif

/* ---- send window and outstanding operations ---- */
/* A zeroed PDU record with empty buffers; qepdu_free frees it with its
 * header and buffers (NULL allowed). */
qepdu_t *qepdu_create(void);
void qepdu_free(qepdu_t *qepdu);

/* A zeroed operation record; oppending_free frees the record and its
 * buffer, never its PDU. */
oppending_t *oppending_create(void);
void oppending_free(oppending_t *op);

/* The driver hands over an encoded operation, which is taken over with
 * its PDU whatever the result: written at once on the writer thread
 * (result of the write, 0 when queued behind the window), queued for the
 * writer on any other thread (0). */
int ct_add_pending(connectorthread_t *ct, oppending_t *op);

/* Queues an operation for the writer and wakes the instance with event. */
void cc_add_pending(connectorchild_t *cc, oppending_t *op, int event);

/* Writes one operation (taken over): 0, -1 not connected or a short
 * write, -2 connection gone. */
int connector_send_pending(connectorthread_t *ct, oppending_t *op, int check_windowsize);

/* The next transaction number of the instance (0 for NULL). */
int cc_trninc(connectorchild_t *cc);

/* Writes bytes to the instance's connection under its write lock: 0, -1
 * short write, -2 no connection. Every writer of a connection (deferred
 * answers of other threads too) goes through it. */
int cc_write_vbuf(connectorchild_t *cc, const vbuf_t *data);

/* 1 while the connector is on hold (after pausing up to a second). */
int connector_blocked(connectorchild_t *cc, const struct timeval *now);

/* ---- responses and termination ---- */
/* A response of the peer for trn: status 0 accepted, else the protocol's
 * error; smscid the next hop's id or NULL. */
void connector_handle_response(connectorthread_t *ct, int trn, int operation, int status, const char *smscid,
                               int response_status, const char *errbuf, int op_may_be_deleted);

/* The message status of an attempt from the after-send flags. */
int connector_yrp_status_after_send(connectorthread_t *ct, int flags);

/* Ends one entry without parts; takes it over. */
void connector_terminateqepart(connectorchild_t *cc, QE *qe, int event, int eventflags, int status,
                               int errcode, const char *text);

/* Whether a report is generated locally for the entry's status. */
int connector_generate_dlr(connector_t *connector, QE *qe, int status);

/* ---- cutting entries into PDUs ---- */
/* Cuts the entry into PDUs appended to qepdus (qepdu_t*): 0, the address
 * result, 11 (no usable text), 15 (no room behind the header) or 18 (too
 * many parts; *event REJECT, also for 11). PDUs made before a failure stay
 * in the list for the caller to free. */
int connector_split(connectorchild_t *cc, pbuf_t *qepdus, QE *qe, int *event);

/* The entry's text converted for the connector into out, with the code
 * used in *charcode; *message_flags (may be NULL) bit 0 when the text came
 * from MESSAGE_NOT_PERSISTED. 0, or 11 for an e-mail that is no mail. */
int cc_get_message_body_to_send(connectorchild_t *cc, QE *qe, int msgtype, vbuf_t *out, int *charcode,
                                int *message_flags);

/* 1 when Unicode text may not be sent as GSM or Latin-1 (DISABLE_UCS2_DOWNGRADE). */
int connector_disabled_downgrade(connector_t *connector, int charcode, const udh_t *udh);

/* 1 when GSM or Latin-1 text may not be sent as Unicode (no ENABLE_UCS2_UPGRADE). */
int connector_disabled_upgrade(connector_t *connector, int original_charcode, int allowed);

/* FORCE_DLR_OUT (*forced set), else the entry's DLR, else DEFAULT_DLR_OUT;
 * 0 for an entry that has ORIGINAL_ID. */
int connector_getdlrvalue(connectorchild_t *cc, QE *qe, int *forced);

/* The forced PRIORITY option, else XPRIORITY, else high for PRIORITY 1,
 * otherwise low. */
int connector_getpriovalue(connectorchild_t *cc, QE *qe, int low, int high);

/* PROTOCOLID as text (forced option, entry, connector default), or NULL. */
const char *connector_getprotocolid_string(connector_t *connector, QE *qe, int *len);

/* ---- retry schemes and failure handling ---- */
/* A failed connect or login of a batch of generic messages (message_t):
 * every message's entry is given back, then the failure is handled. */
void connector_connect_error_list(connectorchild_t *cc, pbuf_t *messages, int event, int flags, int status);

/* Records a failure for the instance thread (nothing for status 0). */
void connector_mark_fail(connectorchild_t *cc, QE *qe, int level, int event, int status);

/* Gives an entry back after a connection failure: a counted try for a
 * paused mail domain, a proxied entry or one with its own URL, otherwise
 * straight back into the queue. Takes the entry over. */
void retryornotbusy(QE *qe, connectorchild_t *cc);
void message_retryornotbusy(message_t *message, connectorchild_t *cc);

/* The consequences of a connection failure: error limit, proxy pairing,
 * close, failed-connect count, pause or reroute. */
void connector_handle_failed(connectorchild_t *cc, int event, int event_flags, int status);

/* Too many failed connects: disconnect, MAXFAIL event, reroute, sleep. */
void connector_handle_maxfailed(connectorchild_t *cc);

/* Holds the connector for that many seconds from now. */
void connector_pause(connectorchild_t *cc, int seconds);

/* ---- the generic message record of driver libraries and HTTP clients ---- */
/* Fills the record from an entry about to be sent: 0, or 2 with *status
 * set (5 no entry or record, an address code, a cutting code, 11 empty
 * text on a REJECT_EMPTY connector). */
int qe_unpack(connectorthread_t *ct, QE *qe, message_t *message, int *status);

/* A new entry from a received record, or NULL with the refusal code in
 * *result. */
QE *connector_message_to_qe(connectorchild_t *cc, message_t *message, qeid_t *id, int *result);

/* Converts a received record, runs the before_receive hook and takes the
 * entry in: 0 with its id in id, or the refusal code. */
int connector_handle_message(connectorchild_t *cc, message_t *message, qeid_t *id);

/* ---- calls of the rest of the system into the engine ---- */
/* The engine's step after one entry was sent or failed. */
void connector_after_send(connectorthread_t *ct, QE *qe, int operation, int status,
                          const char *text, int flags);

/* The report-request value for an outgoing message; also registers the
 * message for report matching. */
int connector_dlrvalue(connectorchild_t *cc, QE *qe, const char *sourceaddr, const char *destaddr);

/* ---- calls of the threads into the send path, retries, proxy, state ---- */
/* A failed connect or login (recorded when called on a reader thread). */
void connector_connect_error(connectorchild_t *cc, QE *qe, int event, int flags, int status);

/* A connection-level failure with its waiting entry. */
void connector_update_and_fail(connectorchild_t *cc, QE *qe, int level, int event, int flags, int status);

/* Sends one entry through the driver: 0, or a result code with *event. */
int connector_send(connectorthread_t *ct, QE *qe, int *event, vbuf_t *errormessage);

/* Writes up to maxcount queued operations; how many are left. */
int connector_send_pendings(connectorthread_t *ct, pbuf_t *list, int *close_afterwards, int *activity,
                            int maxcount);
int connector_send_replies(connectorthread_t *ct);

/* Expires outstanding operations; the number expired. */
int connector_ccops_expired(connectorthread_t *ct);

/* ---- calls into later parts of the engine ---- */
void cc_windowsize_init(connectorchild_t *cc, int flags);

/* The current size of the instance's adaptive send window. */
int cc_windowsize_current(connectorchild_t *cc);

/* Retries or terminates a failed entry by the connector's retry scheme. */
void connector_retry_or_terminate(connectorchild_t *cc, QE *qe, int operation, int event,
                                  int eventflags, int status, const char *text);

/* Recomputes an instance's retry state for its last failure. */
void connector_update_retries(connectorchild_t *cc, int level, int command, int status);

/* RETRYSCHEME files (vbuf_t* names): the rows, or NULL. */
pbuf_t *connector_retryscheme_loadlist(const pbuf_t *files);

/* Gives an entry its final status and releases it (event log, report
 * bookkeeping, removal from queues and store); takes the entry over. */
void connector_terminateqe2(connectorchild_t *cc, QE *qe, int event, int eventflags, int status,
                            int errcode, const char *text);
void connector_terminateqe(connectorchild_t *cc, QE *qe, int event, int eventflags, int status,
                           int errcode);

/* Removes and frees the instance's pending operations of the entry. */
void cc_remove_qe_from_pending(connectorchild_t *cc, QE *qe);

/* ---- calls of the delivery-report machinery ---- */
/* Ends a queued entry found by id as DELETED; nothing when not found. */
void connector_delete_qe(connectorchild_t *cc, const char *id);


/* ---- intake, routing decision, connector groups and routing threads ---- */
/* PRE_SPLIT of HTTP and SMTP requests: one entry per PDU into list. */
int connector_pre_split(connectorchild_t *cc, QE *qe, vbuf_t *source, vbuf_t *dest, pbuf_t *list, int *event);
int connector_pre_split_to_pbuf(connectorchild_t *cc, QE *qe, vbuf_t *source, vbuf_t *dest, pbuf_t *list,
                                int *event);

/* ---- dequeue ---- */
/* Gives back the entries of the instance's pending and sent operations
 * when its link closes (failed ones retried, busy ones requeued). */
void connector_ccops_flush(connectorchild_t *cc);

#ifdef __cplusplus
}
#endif

/* The send path's C++ records (the window, the outstanding operations,
 * the bound of waiting answers) and the retry schemes, for the jobs above. */
#ifdef __cplusplus
#include "connector_send.h"
#include "connector_retry.h"
#endif

#endif
