/*
 * connector_admin.h - the administration of the connector engine: the
 * registry of connectors, the configuration pass and its parsers, start-up
 * and shutdown, the instance threads, links, listeners and reloads, the
 * calls the routing, report and intake machinery make into the engine,
 * connector groups and routing threads.
 *
 * Connectors live in the registry (`connectors` in creation order, a name
 * trie for look-ups) from their first configuration until shutdown; a
 * connector that leaves the configuration is only marked gone.
 *
 * Read by the daemon, the configuration and the engine's own thread and
 * reload modules; the records come with it.
 */
#ifndef QUZ_CONNECTOR_ADMIN_H
#define QUZ_CONNECTOR_ADMIN_H

#include "connector_record.h"

#ifdef __cplusplus
extern "C" {
#endif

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
typedef void (*connector_foreach_func_t)(connectorchild_t *cc, void *arg);
void connector_foreach(connector_foreach_func_t func, void *arg);
/* Verifies the access users of every live connector. */
void connector_verifyall(void);
/* Creates the lock of the shared 8-bit concatenation reference counter
 * and installs the engine's tables for the message layer (reports, job
 * intake, correlation store). */
void connector_init(void);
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

/* Creates every connector of the configuration and, with update, re-reads
 * existing ones in place by name. 1 only when test is set and a check
 * failed; 0 otherwise. */
int connector_createall(dynconf3_t *dc3, int update, int test);
/* The character code named by text, or a negative value (logged). */
int connector_parse_charcode(connector_t *connector, const char *key, const char *text);
/* Frees the configured settings of a connector (everything 0), or the
 * whole record's contents (everything 1). */
void connector_clear(connector_t *connector, int everything);
/* Moves the queues of connectors that are no longer configured. */
void connector_reroute_if_needed(void);
/* Calls the driver library's shutdown and closes the library. */
void connector_unload_plugins(connector_t *connector);

/* ---- list and rule parsers of connector keys ---- */
replace_t *replace_create(void);
void replace_destroy(void *replace);
/* REPLACEPREFIX values (vbuf_t*): a list of replace_t, or NULL when empty. */
list_t *connector_parsereplacelist(const pbuf_t *values);
void connector_parsereplaceentry(const char *value, list_t **list);
/* REGEXP_ values: a substitution list or NULL. */
sublist_t *connector_parseregexplist(const pbuf_t *values);
/* VALID_DESTADDR_IN values: one anchored pattern, NULL on a compile error. */
struct pcre2_real_code_8 *connector_compile_regexplist(connector_t *connector, const pbuf_t *values);
proxyconfig_t *proxy_parse(const char *text);
void proxyentry_free(void *entry);
void proxy_clear(proxyconfig_t *proxy);
/* LOCALDOMAINS: texts, NULL when none. */
pbuf_t *connector_parsedomains(const char *text);
/* LOCALIPS: an IP access list, NULL on a parse error. */
pbuf_t *connector_parseips(const char *text);
/* PLUGIN values: uses, NULL when a plugin is missing; *flags bit 0x1 when
 * a plugin routes before queueing. */
pbuf_t *connector_loadplugins(connector_t *connector, const pbuf_t *values, int *flags);
/* URLHANDLER values: records (unusable ones flagged 0x1), NULL when none. */
pbuf_t *connector_parse_urlhandlers(const pbuf_t *values);
void connector_parse_urlhandler(const char *value, pbuf_t **list);
/* SATPOOL_LOOKUP values: pools (NULL for unknown ones), NULL when none. */
pbuf_t *connector_findsatpools(connector_t *connector, const pbuf_t *values);
/* LOGDB_EVENTS: bit n for event n. */
int connector_parse_logdb_events(const char *text);
/* Appends the protocol's name when its bit is in protomask. */
void add_proto(vbuf_t *buffer, int protomask, int protocol);

/* ---- calls of the rest of the system into the engine ---- */

/* Calls func(name, members, arg) once for every connector group. */
typedef void (*connectorgroup_func_t)(const vbuf_t *name, pbuf_t *members, void *arg);
void connectorgroup_foreach(connectorgroup_func_t func, void *arg);
/* Builds the connector groups of the configuration; -1 when a section was
 * doubtful in test mode. */
int connectorgroup_create_all(dynconf3_t *dc3, int test);
/* The connector group of that name, NULL when none or stale. */
typedef struct connectorgroup_t connectorgroup_t;
connectorgroup_t *connectorgroup_get(const char *name);

/* The engine's step after one entry was sent or failed. */
void connector_after_send(connectorthread_t *ct, QE *qe, int operation, int status,
                          const char *text, int flags);
/* The report-request value for an outgoing message; also registers the
 * message for report matching. */
int connector_dlrvalue(connectorchild_t *cc, QE *qe, const char *sourceaddr, const char *destaddr);
/* Releases a session-proxy partner entry; NULL allowed. */
void proxyentryinfo_free(void *entryinfo);

/* ---- life cycle (daemon start-up and shutdown) ---- */
void connector_totalqueuesize_init(void);
void connector_totalqueuesize_clear(void);
/* Asks every instance to close and waits for them (initiator left open). */
void connector_gentlecloseall(int terminate, connectorchild_t *initiator);
void connector_shutdown(void);
void connectorgroups_cleanup(void);
/* The connector-state store; 0, or -1 when it cannot be opened. */
int connectorstate_init(backend_t backend);
void connectorstate_shutdown(void);
/* Restores the saved forced-closed mark of a new connector. */
void connectorstate_load(connector_t *connector);
/* Stores the connector's forced-closed mark (after an operator forced it
 * closed or opened it again); 0. */
int connectorstate_save(connector_t *connector);

/* ---- threads, links, listeners, reload and shutdown ----
 * Start-up ends with connector_start_threads; a refresh or reload runs
 * connector_lockall, the re-read (only when it returned 1) and
 * connector_unlockall; start_threads then starts what the reload added. */
int connector_start_threads(void); /* 0, or -1 when a connector could not start (a listener that did not open) */
/* 1 when every instance thread and reader parked; fills instances. */
int connector_lockall(connectorchild_t *initiator, pbuf_t **instances);
void connector_unlockall(connectorchild_t *initiator, pbuf_t *instances);
/* Stops the threads of connectors of one kind; 1 when one existed. */
int connector_shutdownbytype(int type, int withproxy);
/* The administrator's open (0), close (1) and bounce (2): 0, or 5. */
int connector_force_close(connector_t *connector, int mode, int instance, const char *username);
int connector_connect(connectorchild_t *cc);
int connector_connect_ct(connectorthread_t *ct);
/* Connects to url (the connector's own when NULL), or to the entry's own
 * URL when it has one. */
int connector_connecturl(connectorthread_t *ct, url_t *url);
int connector_connectqe(connectorthread_t *ct, QE *qe);
void connector_disconnect(connectorchild_t *cc);
void connector_gentleclose(connectorchild_t *cc);
void cc_closereader(connectorchild_t *cc);
int cc_socket_closed(connectorchild_t *cc);
/* Reads exactly length bytes onto buffer: 0, the bytes still missing when
 * the deadline passed, or -2 when the connection is gone. */
int cc_interruptable_read(connectorchild_t *cc, vbuf_t *buffer, int length, deadline_t *deadline);
/* fd_read_until and fd_skip_until on the instance's connection for its
 * reader: as cc_interruptable_read, each read that may wait for the peer
 * first hands the answers of the reader's burst to the writer. */
int cc_read_until(connectorchild_t *cc, vbuf_t *vbuf, int stop, int maxlen, const deadline_t *deadline);
int cc_skip_until(connectorchild_t *cc, int stop, const deadline_t *deadline);
/* Attaches a logged-in user with its name; detaches and releases it. */
void connector_set_au(connectorchild_t *cc, accessuser_t *au, const char *name);
void connector_logout(connectorchild_t *cc);
void connector_set_username(connectorchild_t *cc, const char *name);
void connector_set_username_locked(connectorchild_t *cc, const char *name);
/* An error code of the proxy partner's protocol in this instance's own:
 * unchanged between equal protocols, through the connector's UCP-to-SMPP or
 * SMPP-to-UCP map (the latter may give a text into message), otherwise
 * defval. message is emptied first; it may be NULL. */
int connector_proxied_error(connectorchild_t *cc, int code, int defval, vbuf_t *message);
/* Sessions of the logged-in user from the remote address. */
void cc_add_session(connectorchild_t *cc);
void cc_remove_session(connectorchild_t *cc);
/* The parking point of reload: see connector_checkrefresh. */
int ct_checkrefresh(connectorthread_t *ct, int isreader);

/* One written operation awaiting its response (in `opssent`). */
typedef struct opsent_t {
  int flags;       /* 1 login, 2 logout */
  int trn;
  time_t created;  /* the writer's second at write time */
  time_t expires;  /* created + OPSENTEXPIRES; a reload pause moves it on */
  int operation;
  qepdu_t *qepdu;  /* owned from write time until the response or expiry */
  profiling_t profdata; /* times the round trip */
} opsent_t;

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
/* Sends the entry taken from the queue: sent entries are counted for the
 * session, a refused one goes to the retry decision. */
void ct_send_qe(connectorthread_t *ct, QE *qe);
/* ct_send_qe of first, then of the entries that are ready behind it while
 * the window has room, their operations written together at the end. */
void ct_send_run(connectorthread_t *ct, QE *first);
/* Expires outstanding operations; the number expired. */
int connector_ccops_expired(connectorthread_t *ct);
void proxy_disconnect_me(connectorchild_t *cc);
/* Pairs a client session with proxy partners: 1 paired, 0 not. */
int connector_getproxyinstance(connectorchild_t *cc);

/* ---- calls into later parts of the engine ---- */
void cc_windowsize_init(connectorchild_t *cc, int flags);
/* The current size of the instance's adaptive send window. */
int cc_windowsize_current(connectorchild_t *cc);
/* Appends (as new strings) the other remote addresses from which the
 * instance's user has sessions on the connector; the caller holds the
 * instance's userlock. */
void cc_get_other_ips(connectorchild_t *cc, pbuf_t *list);
/* The instance's logged-in user name into buffer (incoming connectors). */
void connector_get_username(connectorchild_t *cc, vbuf_t *buffer);
/* Binds a logged-in user (its session already counted) and its name to the
 * instance; a NULL user with a name records the name alone. */
void connector_set_user(connectorchild_t *cc, accessuser_t *au, const char *name);
/* Takes the user off the instance and ends its session. */
void connector_logout(connectorchild_t *cc);
/* The routing decision on behalf of the connector's session-less
 * instance; the target or NULL. */
connector_t *connector_route2(connector_t *connector, QE *qe, int flag);
/* Retries or terminates a failed entry by the connector's retry scheme. */
void connector_retry_or_terminate(connectorchild_t *cc, QE *qe, int operation, int event,
                                  int eventflags, int status, const char *text);
/* Recomputes an instance's retry state for its last failure. */
void connector_update_retries(connectorchild_t *cc, int level, int command, int status);
/* RETRYSCHEME files (vbuf_t* names): the rows, or NULL. */
pbuf_t *connector_retryscheme_loadlist(const pbuf_t *files);
/* Runs the connector's state-change notifiers. */
void notify_state_change(connectorchild_t *cc, int state);
/* NOTIFY values: the notifiers, or NULL. */
pbuf_t *notifier_create_from_list(connector_t *connector, const pbuf_t *values);
/* Merges freshly parsed URL handlers (takes the records and their list
 * over) into the handler set behind *list, swapping in a new set whole;
 * 0, or -1 when a handler in use has a call queue without instances. */
int connector_set_pluginconfigs(connector_t *connector, refcounter_t **list, pbuf_t *newrecords);
/* Moves the usable records into list and frees the others and the
 * container of newrecords. */
void connector_append_nonfailed_configs(connector_t *connector, pbuf_t *list, pbuf_t *newrecords);
/* 1 when both records name the same library file and function. */
int http_pluginconfig_equal(const http_pluginconfig_t *a, const http_pluginconfig_t *b);
/* The record's removal mark (HTTP_PLUGINCONFIG_REMOVE). */
int http_pluginconfig_should_remove(http_pluginconfig_t *record);
/* The connector's URL handlers (http_pluginconfig_t, in lookup order), or
 * NULL: valid, with every record in it, until refobj_release(*hold). A
 * record's prefix and flags are read under its lock. */
pbuf_t *connector_urlhandlers_hold(connector_t *connector, refobj_t **hold);
/* Gives an entry its final status and releases it (event log, report
 * bookkeeping, removal from queues and store); takes the entry over. */
void connector_terminateqe2(connectorchild_t *cc, QE *qe, int event, int eventflags, int status,
                            int errcode, const char *text);
void connector_terminateqe(connectorchild_t *cc, QE *qe, int event, int eventflags, int status,
                           int errcode);
/* The connector named by REDIRECT (or chosen by its redirect routing
 * list), else the connector itself; NULL for NULL. */
connector_t *connector_follow_redirect(connectorchild_t *cc, connector_t *connector, QE *qe);
/* Tells the connector's plugins the outcome of an entry (call 3 retry). */
void connector_plugin_result(connectorchild_t *cc, int call, QE *qe, int status, const char *text);
/* The routing decision for an instance: the target or NULL, with an
 * error code through error when it is not NULL. */
connector_t *connector_xroute2(connectorchild_t *cc, QE *qe, int flag, int *error);
/* The entry's report request from its DLR option and the connector's
 * settings, stored back into DLR. */
int connector_should_create_dlr(connectorchild_t *cc, QE *qe);
/* Removes and frees the instance's pending operations of the entry. */
void cc_remove_qe_from_pending(connectorchild_t *cc, QE *qe);

/* ---- what routing asks of the engine ---- */
/* 1 when the connector's queue holds MAXQUEUESIZE entries or more; at
 * MAXQUEUESIZE_SOFT the caller is paused briefly and 0 returned. *now is
 * filled in when it was 0. */
int connector_maxqueuesize_reached(connector_t *connector, time_t *now);
/* The group's next target connector for the entry (the group locks its
 * own choice), or NULL; may set *err. */
connector_t *connectorgroup_get_next_target(connectorgroup_t *group, QE *qe, int *err);
/* ---- calls of the delivery-report machinery ---- */
typedef struct dlrinfo_t dlrinfo_t;
typedef struct dlr_messageinfo_t dlr_messageinfo_t;
/* Queues the entry on the target (after its REDIRECT); takes it over. */
int connector_routeto(connectorchild_t *cc, QE *qe, int flags, connector_t *target, qeid_t *id);
/* Hook 8 (before a report) of every plugin of the connector. */
void connector_plugin_dlr(connectorchild_t *cc, int call, dlrinfo_t *info);
/* Tells the connector's plugins the outcome of an entry (4: after a report). */
void connector_plugin_result(connectorchild_t *cc, int call, QE *qe, int status, const char *text);
/* A new delete-request entry (MSGTYPE 14) for the next hop of a message. */
QE *connector_build_forward_delete_qe(connectorchild_t *cc, dlr_messageinfo_t *info, int ton,
                                      int npi);
/* Ends a queued entry found by id as DELETED; nothing when not found. */
void connector_delete_qe(connectorchild_t *cc, const char *id);
/* Gives an entry its final status and releases it; takes it over. */
void connector_terminateqe(connectorchild_t *cc, QE *qe, int event, int eventflags, int status,
                           int errcode);
/* Applies the address-pool rules and sets SOURCEADDR and DESTADDR. */
int connector_setformattedaddresses(connectorchild_t *cc, QE *qe, vbuf_t *source, vbuf_t *dest);

/* ---- intake, routing decision, connector groups and routing threads ---- */
typedef enum { CONNECTORGROUP_TYPE_LB = 0, CONNECTORGROUP_TYPE_FAILOVER = 1 } connectorgroup_type_t;
/* One member of a connector group. */
typedef struct connectoritem_t {
  int weight;             /* 1..999 */
  connector_t *connector;
} connectoritem_t;
/* The configured connector of that name, else the next target of the
 * group of that name, else NULL; empties the entry's preferred list and
 * deletes its GROUP option first. */
connector_t *connector_get_routing_target(const char *name, QE *qe, int *err);
/* The GETGROUPINFO reply: per group NAME and TYPE, per member INSTANCE,
 * CONNECTORNAME and PRIORITY; 0. */
int yrp_gengroupinfo(connectorthread_t *ct, yrp_oh_t *oh);
/* The USERNAME of an entry from the session's user (incoming connectors). */
void connector_get_qe_username(connectorchild_t *cc, QE *qe);
/* Routes and queues an entry (takes it over): the routing threads' queue
 * for connectors that route in a plugin first, else at once. 0 or a code. */
int connector_doroute(connectorchild_t *cc, QE *qe, int flags, qeid_t *id);
int connector_doroute2(connectorchild_t *cc, QE *qe, int flags, qeid_t *id);
/* The routing decision without an error code; a target marked gone counts
 * as none; REDIRECT is followed. */
connector_t *connector_xroute(connectorchild_t *cc, QE *qe, int flag);
/* 1 when the total of all queues is above MAXTOTALQUEUESIZE; at the soft
 * limit the caller is paused briefly. ct may be NULL. */
int connectors_totalqueuesizeexceeded(connector_t *connector, connectorthread_t *ct);
/* A new empty user data header for a new entry. */
udh_t *connector_createudh(connector_t *connector);
/* Thread body of a routing thread (a plugin routes before queueing). */
int connector_routeworker(void *cc, kjothread_t *thread);
/* Serve loop of a ROUTE pseudo-connector's instance. */
void router_serve(connectorchild_t *cc);
/* Per-pass checks of the non-windowed protocol loops: non-zero when the
 * loop should leave (*dobreak) or skip this pass (*docontinue). */
int ct_update_for_outgoing(connectorthread_t *ct, int *dobreak, int *docontinue);
/* A receive poll due (POLLRECEIVE seconds since the last one, and a poll
 * slot): with checkonly 1 when due; else, when due, stamps the time and
 * calls the poll slot with arg for a bound or connected instance, and
 * answers 1. 0 when no poll is due. */
int check_pollreceive(connectorthread_t *ct, int checkonly, void *arg);
int ct_update_for_incoming(connectorthread_t *ct, int *dobreak, int *docontinue);
/* 1 when a connected session timed out and was closed. */
int connector_checktimeout(connectorthread_t *ct);
/* PRE_SPLIT of HTTP and SMTP requests: one entry per PDU into list. */
int connector_pre_split(connectorchild_t *cc, QE *qe, vbuf_t *source, vbuf_t *dest, pbuf_t *list, int *event);
int connector_pre_split_to_pbuf(connectorchild_t *cc, QE *qe, vbuf_t *source, vbuf_t *dest, pbuf_t *list,
                                int *event);

#ifdef __cplusplus
}
#endif

#endif
