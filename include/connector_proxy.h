/*
 * connector_proxy.h - the session proxy: a client session on an incoming
 * connector with PROXY or PROXYRAW (the master) is paired with free
 * instances of outgoing connectors (its slaves); logins, logouts and
 * operations are relayed, and the slaves' sequence numbers are mapped back
 * to the client's own.
 *
 * Partners are found again by {connector, instance number} every time and
 * never kept as pointers. Lock order: the connector's proxy setting lock,
 * a master's record lock, a slave's record lock; flaglock and the instance
 * thread lock last and briefly.
 */
#ifndef QUZ_CONNECTOR_PROXY_H
#define QUZ_CONNECTOR_PROXY_H

#include "connector_services.h"
#include "connector_admin.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Proxy flags of an instance (besides PROXYF_LOGIN_ANSWERED,
 * PROXYF_LOGGED_OUT and PROXYF_DISCONNECTING). */
#define PROXYF_RAW 0x8             /* operations are relayed raw */
#define PROXYF_MULTI 0x10          /* paired with every listed connector */
#define PROXYF_LOGIN_SENDING 0x40  /* a login is being sent on this slave */
#define PROXYF_FROM_DISCONNECTING 0x200 /* got an entry from a disconnecting partner */

/* A relayed operation: the client's own transaction number and the
 * partner it came from (owned). */
typedef struct proxytrninfo_t {
  int trn;
  proxyentryinfo_t *entryinfo;
} proxytrninfo_t;

/* ---- records ---- */
proxyentryinfo_t *proxyentryinfo_create(connectorchild_t *cc);
proxytrninfo_t *proxytrninfo_create(int trn, proxyentryinfo_t *entryinfo);
void proxytrninfo_free(proxytrninfo_t *info);

/* ---- state and flags ---- */
void cc_setproxystate(connectorchild_t *cc, int state);
/* ORs bits into the proxy flags; the new flags. */
int cc_setproxyflag(connectorchild_t *cc, int bits);
void cc_clearproxyflag(connectorchild_t *cc, int bits);

/* ---- pairing ---- */
void connector_clearmyproxy(connectorchild_t *cc);
/* A free instance of connector reserved (proxy state CONNECTING), or NULL. */
connectorchild_t *proxy_find_free_child(connectorchild_t *cc, connector_t *connector);
void proxy_connect(connectorchild_t *master, connectorchild_t *slave, int clearmaster);
int proxy_connect_multi(connectorchild_t *master);
int connector_getnextproxyinstance(connectorchild_t *master);
connector_t *proxy_get_connector(connectorchild_t *cc, proxyentry_t *entry);

/* ---- login and logout ---- */
/* Forwards the client's login (taken over, flagged never-store) to every
 * partner. The login is first checked with the connector's users: 0 when
 * it was forwarded, else the login refusal (3 wrong name or password, 16
 * no credits, 10 refused); a refused login reaches no partner and the
 * driver answers the client with its own refusal. */
int proxy_login(connectorchild_t *master, QE *qe, int trn,
                void (*post_response)(connectorchild_t *cc, QE *qe, int trn));
/* A partner's login answer (taken over); only the first reaches the client. */
void proxy_login_reply(connectorchild_t *slave, QE *qe, int fatal);
int proxy_logout(connectorchild_t *master, QE *qe, int trn,
                 void (*post_response)(connectorchild_t *cc, QE *qe, int trn));
int proxy_logout_reply(connectorchild_t *cc);
void proxy_disconnect(connectorchild_t *cc);
int proxy_disconnect_slave(connectorchild_t *master, connectorchild_t *slave);

/* ---- routing and relaying ---- */
connector_t *proxy_nextroutingtarget(connectorchild_t *cc, QE *qe, int *instance, connector_t *wanted);
connector_t *proxy_routingtarget(connectorchild_t *cc);
connector_t *proxy_get_for_messageid(connectorchild_t *cc, const char *messageid);
/* Queues the entry (taken over) for one partner instance; the queue's result. */
int proxy_send_to(connectorchild_t *cc, QE *qe, connector_t *connector, int instance);
void proxy_send_to_all(connectorchild_t *cc, QE *qe);
void proxy_wakeup_all(connectorchild_t *cc, int event);
/* The existing partner instances (not owned; pbuf_free the list). */
pbuf_t *proxy_get_proxy_ccs(connectorchild_t *cc);
void proxy_printslave(connectorchild_t *cc, const char *function, const char *text);

/* ---- the transaction-number map of a slave ---- */
/* Records that the slave's operation trn relays the client's origtrn from
 * master. 0, or -1 when trn is already mapped (nothing changed). */
int proxy_trnmap_add(connectorchild_t *slave, int trn, int origtrn, connectorchild_t *master);
/* Takes the mapping of trn out (the caller frees it), or NULL. */
proxytrninfo_t *proxy_trnmap_take(connectorchild_t *slave, int trn);
/* Number of mapped transaction numbers. */
int proxy_trnmap_count(connectorchild_t *slave);
/* Releases every mapping of the slave: each client whose operation is
 * still unanswered gets its driver's error answer. The number released. */
int proxy_trnmap_release_all(connectorchild_t *slave);
/* Maps trn of this instance to the client's origtrn and origin (taken
 * over; NULL allowed), replacing a stale mapping under the same number.
 * 1 when a stale mapping was replaced and freed, 0 otherwise, -1 without
 * a proxy record (origin freed). */
int proxy_trnmap_put(connectorchild_t *cc, int trn, int origtrn, proxyentryinfo_t *origin);

#ifdef __cplusplus
}
#endif

#endif
