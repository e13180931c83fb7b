/*
 * session.h - the session job of the connector engine: instances and their states,
 * links and listeners, the instance and routing threads, reload of running
 * instances, proxies, start-up and shutdown of the threads. It calls the
 * jobs below it.
 */
#ifndef QUZ_CONNECTOR_SESSION_JOB_H
#define QUZ_CONNECTOR_SESSION_JOB_H

#include "connector_services.h"
#include "connector_admin.h"
#include "queues.h"
#include "csm.h"
#include "connector_proxy.h"

#ifdef __cplusplus
extern "C" {
#endif

/* ---- instances ---- */
/* Takes the lowest free slot, creates the instance there and sets it IDLE. */
connectorchild_t *connector_createchild(connector_t *connector);

/* Allocates an instance record of number n (not stored in the connector). */
connectorchild_t *connectorchild_create(connector_t *connector, int n);
void connectorchild_destroy(connectorchild_t *cc);

/* A compacted copy of the instance array (the elements are not owned). */
pbuf_t *connector_get_children(connector_t *connector);

/* Ends an instance's life in the connector: its slot is cleared and it
 * goes to deathrow. */
void connector_retirechild(connectorchild_t *cc);
void connector_registerinstance(connector_t *connector);
void connector_unregisterinstance(connector_t *connector);
void cc_register_instance(connectorchild_t *cc);
int cc_unregister_instance(connectorchild_t *cc);
void connector_instances_inuse(connector_t *connector, int *inuse, int *maxinuse);

int cc_getreaderstate(connectorchild_t *cc);
int cc_getbindtype(connectorchild_t *cc);
void cc_setbindtype(connectorchild_t *cc, int bindtype);

/* Sets the state; runs the state-change notifiers when it changed. */
void cc_setstate(connectorchild_t *cc, int state);

/* Sets the state without notifying; *notify tells whether it changed. */
void cc_setstate2(connectorchild_t *cc, int state, int *notify);
void cc_setreaderstate(connectorchild_t *cc, int state);

/* ORs bits into the instance flags (CCF_ABORT aborts blocked I/O; the
 * bounce and close bits end the session of a state machine). */
void cc_setflags(connectorchild_t *cc, int bits);

/* Clears bits; returns the old word. */
int cc_clearflags(connectorchild_t *cc, int bits);
int cc_getproxyflags(connectorchild_t *cc);

int ct_should_connect(const connectorthread_t *ct);
int connector_state_bound_or_connected(int state);
int connector_isconnected(connectorchild_t *cc);
int cc_isidle(connectorchild_t *cc);
void cc_setidle(connectorchild_t *cc);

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

void ct_process_profiled(connectorthread_t *ct, const char *opname, ct_process_t process, void *op);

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

/* ---- the engine's questions from the drivers ---- */
/* Parks the calling thread while a reload pauses the instance; 1 when it
 * was parked and has resumed, 0 when nothing was asked. */
int connector_checkrefresh(connectorchild_t *cc, int isreader);

/* A successful read: clears the instance's unconfirmed mark and its count
 * of failed connects. */
void connector_readok(connectorchild_t *cc);

/* ---- calls of the rest of the system into the engine ---- */
/* Releases a session-proxy partner entry; NULL allowed. */
void proxyentryinfo_free(void *entryinfo);

/* ---- life cycle (daemon start-up and shutdown) ---- */
/* Start-up ends with connector_start_threads; a refresh or reload runs
 * connector_lockall, the re-read (only when it returned 1) and
 * connector_unlockall; start_threads then starts what the reload added.
 * 0, or -1 when a connector could not start (a listener that did not
 * open). */
int connector_start_threads(void);

/* Asks every instance to close and waits for them (initiator left open). */
void connector_gentlecloseall(int terminate, connectorchild_t *initiator);
void connector_shutdown(void);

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

/* ---- calls of the threads into the send path, retries, proxy, state ---- */
/* Sends the entry taken from the queue: sent entries are counted for the
 * session, a refused one goes to the retry decision. */
void ct_send_qe(connectorthread_t *ct, QE *qe);

/* ct_send_qe of first, then of the entries that are ready behind it while
 * the window has room, their operations written together at the end. */
void ct_send_run(connectorthread_t *ct, QE *first);

void proxy_disconnect_me(connectorchild_t *cc);

/* Pairs a client session with proxy partners: 1 paired, 0 not. */
int connector_getproxyinstance(connectorchild_t *cc);

/* ---- calls into later parts of the engine ---- */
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

/* ---- intake, routing decision, connector groups and routing threads ---- */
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

/* ---- the slots of a protocol driver ---- */
/* Writes a refusal a refuse slot built to a client no instance serves:
 * one try without waiting (the answer is small and the socket the
 * client's alone); a failure is logged at DEBUG with who's name. */
void connector_write_refusal(int fd, const void *answer, size_t len, const char *who);

/* ---- records of the configuration ---- */
proxyinfo_t *proxyinfo_create(int flags);
void proxyinfo_free(proxyinfo_t *info);

#ifdef __cplusplus
}
#endif

/* What the thread, link, listener and reload modules share, for the
 * configuration pass above them (C++ only). */
#ifdef __cplusplus
#include "connector_engine.h"
#endif

#endif
