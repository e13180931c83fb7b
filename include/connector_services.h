/*
 * connector_services.h - what the engine offers the protocol drivers and
 * the modules that handle one instance's traffic: flags and states of
 * connectors and instances, thread views, options, the event and PDU
 * logs, the intake of received messages, address rewriting and plugin
 * hooks, the send window and its outstanding operations, responses,
 * cutting entries into PDUs, retries and failures.
 *
 * A driver includes this part (and connector_driver.h for its table);
 * the records come with it.
 *
 * Every log line about an instance is written with CCLOG or one of its
 * variants defined here; no module defines a log macro of its own. The
 * intake's results are compared by their names (intake_result_t here,
 * the ADDQE_ results in queues.h), never as bare numbers.
 */
#ifndef QUZ_CONNECTOR_SERVICES_H
#define QUZ_CONNECTOR_SERVICES_H

#include "connector_record.h"

#ifdef __cplusplus
extern "C" {
#endif

/* ---- flags and state ---- */

/* Flag word 0, 1 or 2 under flaglock; 0 for NULL or another index. */
int connector_getflags(connector_t *connector, int index);
void connector_setflags(connector_t *connector, int index, int bits);
void connector_clearflags(connector_t *connector, int index, int bits);
/* The three words at once (zeros for NULL). */
void connector_get_all_flags(connector_t *connector, int flags[3]);
/* Aggregate state of the instances: BOUND 8, else CONNECTED 1, else IDLE 2
 * when all idle, else ERROR 3 when all failed, else DEAD 4 (also without
 * instances or for NULL); plus 0x10 on hold; plus 0x1000 when forced
 * closed, a plain IDLE then reading DEAD. */
#define CONNECTOR_STATE_HOLD 0x10
#define CONNECTOR_STATE_FORCED_CLOSED 0x1000
int connector_getstate(connector_t *connector);
/* Adds one to counts[0] and to counts[1 + state] (counts holds 10). */
void connector_thread_getstate(connectorchild_t *cc, int *counts);
/* Sets or clears CONNF_HOLD of the connector (the instance's own when
 * connector is NULL); a release wakes every instance. */
void connector_hold(connectorchild_t *cc, connector_t *connector, int hold);
/* Whether the protocol can carry delivery reports (default of DLR_SUPPORT). */
int connector_dlrsupport(const connector_t *connector);
/* XAUTH set and empty or "basic" (any case). */
int connector_uses_xauth(const connector_t *connector);
/* 1 when the instance's user has every wanted permission bit. */
int connector_havepermission(connectorchild_t *cc, int bits);
/* Log checks given to xlog_cb: 1 when the connector's level (its report
 * level for facility 0x60 lines) admits the line; 1 for NULL. */
int connector_logcheck(const void *connector, int flags);
int connectorchild_logcheck(const void *cc, int flags);

/* The one log line of an instance, for every module that logs about one:
 * "function: (name,instance) text" plus the line end, through the
 * instance's log filter, into its connector's log (rotation), at facility
 * + level (XF_GENERAL; XF_DLR and XF_SAT lines pass by their own levels).
 * An instance without a name is "<unknown>"; without an instance the line
 * passes at every level. No module defines its own log macro: the
 * variants below are the only ones, and the engine's lines about a whole
 * connector ("function: text") are CLOG in connector/connector_private.h.
 *
 *   CCLOG_OPT_AT, CCLOG_OPT  for modules also reached without an instance
 *       (address pools, the MMS codecs): with one the line of CCLOG_AT;
 *       without one a plain line (xlog) that passes by the global levels,
 *       its name empty. CCLOG_OPT_AS writes it in the name of the function
 *       given, for a helper that logs its caller's lines.
 *   CCLOG_GLOBAL_AT  the same text passed by the global levels alone
 *       (xlog), whatever the instance's connector sets: the SMPP receipt
 *       reader's lines, which DLR_LOGLEVEL of the connector never held. */
static inline const char *connectorchild_label(const connectorchild_t *cc)
{
  return cc != NULL && cc->nameno != NULL ? cc->nameno : "<unknown>";
}
static inline const rotate_params_t *connectorchild_rotation(const connectorchild_t *cc)
{
  return cc != NULL && cc->connector != NULL ? &cc->connector->rotate_params : NULL;
}
#define CCLOG_AT(facility, cc, level, format, ...)                                                          \
  xlog_cb(connectorchild_logcheck, (cc), connectorchild_rotation(cc), (facility) + (level), "%s: %s " format "\n", \
          __func__, connectorchild_label(cc), ##__VA_ARGS__)
#define CCLOG(cc, level, format, ...) CCLOG_AT(XF_GENERAL, cc, level, format, ##__VA_ARGS__)
#define CCLOG_OPT_AS(func, facility, cc, level, format, ...)                                                \
  do {                                                                                                      \
    if ((cc) != NULL)                                                                                       \
      xlog_cb(connectorchild_logcheck, (cc), connectorchild_rotation(cc), (facility) + (level),             \
              "%s: %s " format "\n", func, connectorchild_label(cc), ##__VA_ARGS__);                         \
    else                                                                                                    \
      xlog((facility) + (level), "%s: %s " format "\n", func, "", ##__VA_ARGS__);                            \
  } while (0)
#define CCLOG_OPT_AT(facility, cc, level, format, ...)                                                      \
  CCLOG_OPT_AS(__func__, facility, cc, level, format, ##__VA_ARGS__)
#define CCLOG_OPT(cc, level, format, ...) CCLOG_OPT_AT(XF_GENERAL, cc, level, format, ##__VA_ARGS__)
#define CCLOG_GLOBAL_AT(facility, cc, level, format, ...)                                                   \
  xlog((facility) + (level), "%s: %s " format "\n", __func__, connectorchild_label(cc), ##__VA_ARGS__)

/* ---- instances ---- */

/* Takes the lowest free slot, creates the instance there and sets it IDLE. */
connectorchild_t *connector_createchild(connector_t *connector);
/* Allocates an instance record of number n (not stored in the connector). */
connectorchild_t *connectorchild_create(connector_t *connector, int n);
void connectorchild_destroy(connectorchild_t *cc);
/* The instance in slot n, or NULL. */
connectorchild_t *connector_getchild(connector_t *connector, int index);
/* A compacted copy of the instance array (the elements are not owned). */
pbuf_t *connector_get_children(connector_t *connector);
connectorchild_t *connector_getdummychild(connector_t *connector);
connectorinfo_t *connectorchild_getinfo(connectorchild_t *cc);
/* Ends an instance's life in the connector: its slot is cleared and it
 * goes to deathrow. */
void connector_retirechild(connectorchild_t *cc);
void connector_registerinstance(connector_t *connector);
void connector_unregisterinstance(connector_t *connector);
void cc_register_instance(connectorchild_t *cc);
int cc_unregister_instance(connectorchild_t *cc);
void connector_instances_inuse(connector_t *connector, int *inuse, int *maxinuse);

int cc_getstate(connectorchild_t *cc);
int cc_getreaderstate(connectorchild_t *cc);
int cc_getbindtype(connectorchild_t *cc);
void cc_setbindtype(connectorchild_t *cc, int bindtype);
/* Sets the state; runs the state-change notifiers when it changed. */
void cc_setstate(connectorchild_t *cc, int state);
/* Sets the state without notifying; *notify tells whether it changed. */
void cc_setstate2(connectorchild_t *cc, int state, int *notify);
void cc_setreaderstate(connectorchild_t *cc, int state);
int cc_getflags(connectorchild_t *cc);
/* ORs bits into the instance flags (CCF_ABORT aborts blocked I/O; the
 * bounce and close bits end the session of a state machine). */
void cc_setflags(connectorchild_t *cc, int bits);
/* Clears bits; returns the old word. */
int cc_clearflags(connectorchild_t *cc, int bits);
int cc_getproxystate(connectorchild_t *cc);
int cc_getproxyflags(connectorchild_t *cc);
/* The instance's first proxy partner, or NULL. */
connectorchild_t *connector_getmyproxycc(connectorchild_t *cc);
int ct_should_connect(const connectorthread_t *ct);
int connector_state_bound_or_connected(int state);
int connector_isconnected(connectorchild_t *cc);
int cc_isidle(connectorchild_t *cc);
void cc_setidle(connectorchild_t *cc);
/* Stop predicate of blocking connects and TLS set-up. */
int connector_shouldterminate(void *cc);
/* True, clearing the mark, when the reader recorded a failure. */
int ct_isfailed(connectorthread_t *ct);
void cc_signalreader(connectorchild_t *cc);
void cc_signalone(connectorchild_t *cc);
void cc_bounce(connectorchild_t *cc);
/* Hands the event to the instance's state machine, else signals it. */
void cc_wakeup(connectorchild_t *cc, int event);

/* An incoming connection that has not logged in, or that waits for its
 * next request, gives its instance to a client that finds every instance
 * busy: from grace_ms milliseconds from now on, the oldest such
 * connection is closed when a waiting client needs the instance. A
 * connection already marked keeps the earlier moment. */
void cc_session_unproven(connectorchild_t *cc, int grace_ms);
/* The connection logged in or holds a request: it keeps its instance. A
 * login (the state BOUND) does this by itself. */
void cc_session_proven(connectorchild_t *cc);
/* Processes one operation a driver's reader has read, under a profiling
 * record whose text is "operation " + opname, what process adds, " on "
 * and the instance's name. */
typedef void (*ct_process_t)(connectorthread_t *ct, void *op, vbuf_t *proftext);
void ct_process_profiled(connectorthread_t *ct, const char *opname, ct_process_t process, void *op);

/* How long a new connection keeps its instance before it must have logged
 * in to keep it while other clients wait. */
#define CC_LOGIN_GRACE_MS 1000
void connector_wakeup(connector_t *connector, int event);
void cc_clear_error(connectorchild_t *cc);

connectorinfo_t *connectorinfo_create(connectorchild_t *cc);
void connectorinfo_free(connectorinfo_t *info);
int connectorinfo_logcheck(const void *info, int flags);

/* ---- thread views ---- */
connectorthread_t *connectorthread_create(connectorchild_t *cc, int role);
void connectorthread_free(connectorthread_t *ct);
void ct_update(connectorthread_t *ct);
void ct_update2(connectorthread_t *ct, int parts);

/* ---- options: forced, then the entry's, then the connector's default,
 * then the caller's; integer look-ups use CONNECTOR_OPTION_ABSENT ---- */
const char *connector_option_get2(const connector_t *connector, int key, int *len);
const char *connector_option_get(const connector_t *connector, int key);
const char *connector_option_getnonnull(const connector_t *connector, int key);
int connector_option_getint(const connector_t *connector, int key, int defval);
void connector_option_add(connector_t *connector, int key, const char *value);
void connector_option_addint(connector_t *connector, int key, int value);
void connector_option_delete(connector_t *connector, int key);
const char *connector_foption_get2(const connector_t *connector, int key, int *len);
const char *connector_foption_get(const connector_t *connector, int key);
const char *connector_foption_getnonnull(const connector_t *connector, int key);
int connector_foption_getint(const connector_t *connector, int key, int defval);
void connector_foption_add(connector_t *connector, int key, const char *value);
void connector_foption_addint(connector_t *connector, int key, int value);
void connector_foption_delete(connector_t *connector, int key);
const char *connector_qeoption_get2(const connector_t *connector, const QE *qe, int key, int *len);
const char *connector_qeoption_get(const connector_t *connector, const QE *qe, int key);
const char *connector_fqeoption_get2(const connector_t *connector, const QE *qe, int key, int *len);
const char *connector_fqeoption_get(const connector_t *connector, const QE *qe, int key);
int connector_fqeoption_getint(const connector_t *connector, const QE *qe, int key, int defval);
/* PROTOCOLID for the entry: forced option, entry, connector default, defval. */
int connector_getprotocolid(connector_t *c, QE *qe, int defval);

/* ---- event log ---- */
typedef struct logdata_t logdata_t;
logdata_t *logdata_create1(int flags, int status);
/* Writes one event line for the entry; takes the record over. */
void connector_log_qe(connectorchild_t *cc, int event, QE *qe, logdata_t *data);
/* Checks the connector's queue-size notifiers. */
void notify_queue_size(connectorchild_t *cc);


/* Writes one event line and takes the record over. */
void connector_log(int level, int event, connectorchild_t *cc, logdata_t *data);
/* A new event record with a reason text (not copied; empty counts as none). */
logdata_t *logdata_create2(int flags, int errcode, const char *reason);
/* The event line of a link opened, refused or closed (CONNECT or
 * DISCONNECT) from its result: OK when error is 0, else ERR with error as
 * its code. reason (the host or the peer's address) may be NULL. Links are
 * logged through this, never with a hand-made record, so that a result of
 * 0 can never be taken for the flags of a failure. */
void connector_log_link(int level, int event, connectorchild_t *cc, int error, const char *reason);

/* ---- PDU log ---- */
/* Where the instance's PDUs go: bit 1 its PDU log file, bit 2 the PDU log
 * table; 0 for none. */
int connector_logpdu(connectorchild_t *cc);
/* Ends the timing of sending one entry, reported (with profiling on) as
 * "sending message <id> on <instance>". */
void connector_profile_send(profiling_t *profile, connectorchild_t *cc, QE *qe);
/* One row of the PDU log table. */
void connector_logpdu_db(connectorchild_t *cc, int incoming, int trn, int status,
                         const char *operation, const char *pdu);

/* ---- the engine's questions from the drivers ---- */
/* Parks the calling thread while a reload pauses the instance; 1 when it
 * was parked and has resumed, 0 when nothing was asked. */
int connector_checkrefresh(connectorchild_t *cc, int isreader);
/* A successful read: clears the instance's unconfirmed mark and its count
 * of failed connects. */
void connector_readok(connectorchild_t *cc);
/* "NONE", "YRP", ... by protocol number; NULL beyond the table. */
const char *connector_getprotocolstr(int protocol);
/* "CONN", "IDLE", "ERROR", "DEAD", "BOUND"; "" for the other states. */
const char *connector_getstatestr(int state);
/* "IN" for 1, "OUT" for 2, "UNK" otherwise. */
const char *connector_gettypestr(int type);
/* Calls one plugin's hook for the instance; the plugin's result code,
 * with its answer through response when it gave one. */
typedef struct pluginusage_t pluginusage_t;
typedef struct pluginresponse_t pluginresponse_t;
int connector_call_single_plugin(connectorchild_t *cc, pluginusage_t *usage, int hook, QE *qe,
                                 pluginresponse_t **response);


/* ---- intake of received and submitted messages ---- */
typedef struct qeid_t qeid_t;
/* A new entry for a message received on the instance, stamped now. */
QE *connector_createqe(connectorchild_t *cc);
/* Refusals of the intake, beside the ADDQE_ results (queues.h) of the
 * queueing it ends with; drivers turn them into their peer's error codes. */
typedef enum {
  INTAKE_OK = 0,
  INTAKE_DEST_REFUSED = 8,   /* destination address refused (as the flood filter's refusal) */
  INTAKE_SOURCE_REFUSED = 9, /* source address refused */
  INTAKE_PROXY_GONE = 10,    /* the proxy partner logged out or is disconnecting */
  INTAKE_FULL = 17,          /* no room: a wanted report cannot be kept */
  INTAKE_EXPIRED = 19        /* its validity period is already over */
} intake_result_t;
/* Checks, routes and queues a received entry, which it takes over; 0 with
 * the entry's id in id (may be NULL), else an INTAKE_ or ADDQE_ refusal
 * (or the plugin's or address pool's code). */
int connector_handle_received(connectorchild_t *cc, QE *qe, qeid_t *id);
/* Rewrites and checks the received addresses and stores them in the
 * entry: 0, INTAKE_DEST_REFUSED, INTAKE_SOURCE_REFUSED or an address-pool code; *forced
 * (may be NULL) is set when the connector or user forced the source. */
int connector_setaddresses(connectorchild_t *cc, QE *qe, const char *source, const char *dest,
                           int *forced);
/* Calls hook `call` of every plugin of the connector (1 checks a received
 * message): 0 when all accept, else the refusal (negative for a failure). */
int connector_plugin(connectorchild_t *cc, int call, QE *qe, pluginresponse_t **response);
/* Tells the connector's flood notifiers that a message to destination was
 * refused. */
void notify_flood(connectorchild_t *cc, const char *destination);

/* ---- event log, PDU log, address rewriting and plugin hooks ---- */
typedef struct dlrinfo_t dlrinfo_t;
typedef struct udh_t udh_t;
/* One PDU cut from an entry. */
struct qepdu_t {
  int charcode;     /* character code of msg after conversion */
  int seqno;        /* part number, from 1 */
  int dlr;          /* report request of this PDU (part 1 only) */
  QE *qe;           /* the owning entry (not owned) */
  udh_t *udh;       /* owned; NULL without a user data header */
  vbuf_t sourceaddr;
  vbuf_t destaddr;
  vbuf_t msg;       /* the part's bytes, over msgbuf until it grows */
  int flags;        /* bit 0: the text came from MESSAGE_NOT_PERSISTED */
  char msgbuf[256];
};
/* Event SEND for one PDU of an entry; takes the record over. */
void connector_log_qepdu(connectorchild_t *cc, qepdu_t *qepdu, logdata_t *data);
/* Bits of an event record's flags. */
#define LOGDATA_OK 0x1
#define LOGDATA_ORPHANED 0x2
#define LOGDATA_DLR 0x4
#define LOGDATA_NOTIFICATION 0x8
#define LOGDATA_BEGIN 0x10
#define LOGDATA_END 0x20
#define LOGDATA_QUERY 0x40
#define LOGDATA_DELETE 0x80
#define LOGDATA_MODIFY 0x200
void logdata_free(logdata_t *data);
/* The connector's LOGLEVEL, its DLR_LOGLEVEL through dlrlevel (may be
 * NULL); 1 for a NULL connector. */
int connector_get_loglevels(connector_t *connector, int *dlrlevel);
/* A PDU log connection line (event CONNECT or DISCONNECT); error <= 0 is
 * a negated errno, > 0 a message-level code. address may be NULL. */
void connector_logpdu_connection(connectorchild_t *cc, int event, int incoming, int error,
                                 const char *remoteip, const quz_ipaddr_t *address,
                                 const char *remoteport, const char *tlsversion);
/* As connector_logpdu_db with a PDU text of pdulen bytes (NUL allowed). */
void connector_logpdu_db2(connectorchild_t *cc, int incoming, int trn, int status,
                          const char *operation, const char *pdu, int pdulen);

/* Address rewriting: 0, 8 (destination refused), 9 (source refused) or an
 * address-pool code. */
int connector_formatsource(connectorchild_t *cc, vbuf_t *source, int msgtype, int *forced);
int connector_formatdest(connectorchild_t *cc, vbuf_t *dest, int msgtype);
int connector_setformattedaddresses(connectorchild_t *cc, QE *qe, vbuf_t *source, vbuf_t *dest);
/* The addresses to send (source may be NULL: destination only); the
 * entry's options stay as they are. */
int connector_getaddresses(connectorchild_t *cc, QE *qe, vbuf_t *source, vbuf_t *dest);
/* The common rewriting step; forced (even "") replaces the address, dflt
 * fills an empty one; removekey/requirekey -1 for none. */
void connector_formataddr(connector_t *connector, int msgtype, const char *forced, const char *dflt,
                          vbuf_t *address, int removekey, list_t *replacements, int requirekey,
                          const sublist_t *substitutions);
/* Applies one replacement to the address; 1 when it changed. */
int connector_replace_prefix(const replace_t *entry, vbuf_t *address);
/* 0 when the access lists allow the address (kind 0 source, 1
 * destination), else -1 after a REJECT event. */
int connector_check_address(connectorchild_t *cc, const char *address, int kind);
/* Reversible masquerading of an address in place with the connector's
 * MASQUERADE key; the first prefixlength characters stay. */
void qe_masq(const connector_t *connector, vbuf_t *address);
void qe_unmasq(const connector_t *connector, vbuf_t *address);
/* The work of the two on bytes: 0 and the result in out, or the
 * masquerading error (out unchanged). */
int qe_domasq(const connector_t *connector, const char *address, int len, vbuf_t *out);
int qe_dounmasq(const connector_t *connector, const char *address, int len, vbuf_t *out);

/* Plugin hooks of the engine (hook numbers of the plugin registry). */
enum {
  CONNECTOR_HOOK_BEFORE_RECEIVE = 1,
  CONNECTOR_HOOK_BEFORE_SEND = 2,
  CONNECTOR_HOOK_AFTER_SEND = 3,
  CONNECTOR_HOOK_AFTER_DLR = 4,
  CONNECTOR_HOOK_ROUTE = 5,
  CONNECTOR_HOOK_BEFORE_ROUTE = 6,
  CONNECTOR_HOOK_BEFORE_DLR = 8
};
/* The route hook: a route name the caller owns (result 0 only), else NULL
 * with the plugin's error code in *errorcode when it gave one. */
char *connector_plugin_route(connectorchild_t *cc, QE *qe, int *errorcode);
/* The before_send hook: 0, or the refusal code with the plugin's text
 * appended to errormessage (may be NULL). */
int connector_plugin_before_send(connectorchild_t *cc, QE *qe, vbuf_t *errormessage);
/* The same; a refused entry goes to the retry scheme (taken over). */
int connector_plugin_before_send2(connectorchild_t *cc, QE *qe);
/* Result hooks (after_send, after_dlr): every plugin is told. */
void connector_plugin_result(connectorchild_t *cc, int hook, QE *qe, int status, const char *text);
/* Report hooks (before_dlr): every plugin sees the report. */
void connector_plugin_dlr(connectorchild_t *cc, int hook, dlrinfo_t *dlrinfo);
/* ---- send window and outstanding operations ---- */
/* Bits of oppending_t.flags (set by the driver). */
#define OPPENDING_MESSAGE 0x1  /* carries a message: throttle and MSGDELAY */
#define OPPENDING_RESPONSE 0x2 /* expects a response: outstanding once written */
#define OPPENDING_ACTIVITY 0x4 /* counts as session activity (lastop) */
#define OPPENDING_PROXIED 0x8  /* written for a session-proxy partner */
#define OPPENDING_LOGIN 0x10
#define OPPENDING_LOGOUT 0x20
/* One encoded operation waiting to be written. */
typedef struct oppending_t {
  int flags;               /* OPPENDING_ bits */
  int trn;
  time_t timestamp;
  unsigned long operation; /* the driver's operation code */
  qepdu_t *qepdu;          /* owned; NULL for operations without an entry's PDU */
  vbuf_t vbuf;             /* the encoded bytes, over databuf until they grow */
  char databuf[512];
} oppending_t;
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
typedef struct message_t message_t;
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

#ifdef __cplusplus
}
#endif

#endif
