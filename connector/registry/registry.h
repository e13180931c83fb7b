/*
 * registry.h - the registry job of the connector engine: the connector records and
 * their registry, flags and states as recorded, options, the event and PDU
 * logs, address formatting and rewriting, driver tables and the
 * connector's persistent state. Every other job of the engine reads it;
 * it calls none of them (what it needs of them reaches it through the
 * table in engine_calls.h).
 */
#ifndef QUZ_CONNECTOR_REGISTRY_JOB_H
#define QUZ_CONNECTOR_REGISTRY_JOB_H

#include "connector_services.h"
#include "connector_admin.h"
#include "connector_log.h"
#include "recode.h"

/* The engine's one line about a whole connector: "function: text" plus
 * the line end, through the connector's log filter into its log (the
 * instance lines are CCLOG, connector_services.h). */
#define CLOG(c, level, format, ...)                                                                 \
  xlog_cb(connector_logcheck, (c), (c) != nullptr ? &(c)->rotate_params : nullptr,                \
          XF_GENERAL + (level), "%s: " format "\n", __func__, ##__VA_ARGS__)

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

/* ---- instances ---- */
/* The instance in slot n, or NULL. */
connectorchild_t *connector_getchild(connector_t *connector, int index);

connectorchild_t *connector_getdummychild(connector_t *connector);
connectorinfo_t *connectorchild_getinfo(connectorchild_t *cc);

int cc_getstate(connectorchild_t *cc);

int cc_getflags(connectorchild_t *cc);

int cc_getproxystate(connectorchild_t *cc);

/* The instance's first proxy partner, or NULL. */
connectorchild_t *connector_getmyproxycc(connectorchild_t *cc);

/* Stop predicate of blocking connects and TLS set-up. */
int connector_shouldterminate(void *cc);

/* ---- thread views ---- */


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
logdata_t *logdata_create1(int flags, int status);

/* Writes one event line for the entry; takes the record over. */
void connector_log_qe(connectorchild_t *cc, int event, QE *qe, logdata_t *data);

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
/* "NONE", "YRP", ... by protocol number; NULL beyond the table. */
const char *connector_getprotocolstr(int protocol);

/* "CONN", "IDLE", "ERROR", "DEAD", "BOUND"; "" for the other states. */
const char *connector_getstatestr(int state);

/* "IN" for 1, "OUT" for 2, "UNK" otherwise. */
const char *connector_gettypestr(int type);

/* ---- intake of received and submitted messages ---- */
/* Rewrites and checks the received addresses and stores them in the
 * entry: 0, INTAKE_DEST_REFUSED, INTAKE_SOURCE_REFUSED or an address-pool code; *forced
 * (may be NULL) is set when the connector or user forced the source. */
int connector_setaddresses(connectorchild_t *cc, QE *qe, const char *source, const char *dest,
                           int *forced);

/* ---- event log, PDU log, address rewriting and plugin hooks ---- */
/* Event SEND for one PDU of an entry; takes the record over. */
void connector_log_qepdu(connectorchild_t *cc, qepdu_t *qepdu, logdata_t *data);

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

/* ---- the registry ---- */
/* Every connector in creation order (entries may be NULL), walked by index.
 * The log rotation walks it without a lock. */
extern pbuf_t *connectors;

/* A new connector with its own locks, lists and session-less instance. */
connector_t *connector_create(const char *name);

/* Frees a connector, its instances and everything it holds. */
void connector_free(connector_t *connector);

/* Registers a connector under its name. */
void connector_add(connector_t *connector);

/* The configured connector of that name (trailing blanks ignored), skipping
 * connectors marked gone; NULL for an unknown or NULL name. */
connector_t *connector_getbyname(const char *name);

/* The same; with find_gone a connector marked gone is found too. */
connector_t *connector_getbyname2(const char *name, int find_gone);

/* The connector's name: NULL for NULL (connector_getname: "" for NULL). */
const char *connector_name(const connector_t *connector);
const char *connector_getname(const connector_t *connector);

/* Byte order of two connectors' names (for sorting lists of connector_t*). */
int connector_order_by_name(const void *a, const void *b);

/* Calls func(instance, arg) for every instance of every live connector,
 * holding that connector's childlock. */
void connector_foreach(connector_foreach_func_t func, void *arg);

/* Verifies the access users of every live connector. */
void connector_verifyall(void);

/* Creates the locks of the shared 8-bit concatenation reference counter
 * and of the name trie (connector_init, after installing the engine's
 * tables). */
void connector_registry_init(void);

/* The 8-bit concatenation reference that numbers multi-part messages,
 * changed only under refno_lock. */
extern int refno;
extern mutex_t *refno_lock;

/* Frees every connector and empties the registry. */
void connectors_clear(void);

/* A copy of the registry taken under its lock, without NULL slots and
 * owning nothing (pbuf_free it): connectors live until shutdown, so a
 * walk over the copy is safe while the registry grows. */
pbuf_t *connectors_snapshot(void);

/* ---- configuration ---- */
/* Calls the driver library's shutdown and closes the library. */
void connector_unload_plugins(connector_t *connector);

/* ---- life cycle (daemon start-up and shutdown) ---- */
/* The connector-state store; 0, or -1 when it cannot be opened. */
int connectorstate_init(backend_t backend);
void connectorstate_shutdown(void);

/* Restores the saved forced-closed mark of a new connector. */
void connectorstate_load(connector_t *connector);

/* Stores the connector's forced-closed mark (after an operator forced it
 * closed or opened it again); 0. */
int connectorstate_save(connector_t *connector);

/* ---- calls of the delivery-report machinery ---- */
/* Applies the address-pool rules and sets SOURCEADDR and DESTADDR. */
int connector_setformattedaddresses(connectorchild_t *cc, QE *qe, vbuf_t *source, vbuf_t *dest);

/* ---- the slots of a protocol driver ---- */
protodriver_t *protodriver_create(void);
void protodriver_free(protodriver_t *driver);


#ifdef __cplusplus
}
#endif

#ifdef __cplusplus
/* ---- reload and shutdown (connector_reload.cpp) ---- */
/* A copy of the registry (elements not owned), taken under its lock: the
 * array may grow while a walk runs. */
pbuf_t *connectors_snapshot(void);
#endif

#ifdef __cplusplus
/* The name trie of the registry and its lock (connector_record.cpp). */
extern tree_t *connector_tree;
extern mutex_t *connector_tree_lock;
#endif

/* The table of the calls that run upward between the jobs (C++ only). */
#ifdef __cplusplus
#include "engine_calls.h"
#endif

#endif
