/*
 * refresh.h - applying a configuration: the first apply at start-up, and
 * refresh (closing every connector first) or reload (keeping them open)
 * of a running server.
 */
#ifndef QUZ_REFRESH_H
#define QUZ_REFRESH_H

#include "std.h"
#include "vbuftype.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct dynconf3_t dynconf3_t;
typedef struct _connectorchild connectorchild_t;
typedef struct refobj_t refobj_t;

/* The values each apply takes from the configuration for readers on any
 * thread. They are kept by the configuration layer (server/config/), so
 * that the engine, drivers and access modules read them without reaching
 * up into the daemon; the apply (and, for the first two atomics below,
 * the connector step of every apply, also when the rest of the apply is
 * skipped) stores them.
 *
 * SERVERNAME ("QUZ" when empty), DEFAULT_CHARGE ("1" when empty) and
 * PERL_SERVER (NULL when empty) as the last apply stored them; NULL before
 * the first apply. An apply replaces a text whole and never changes one in
 * place, so the text a reader got stays valid, unchanged, until it drops
 * *hold with refobj_release (a NULL hold is ignored). */
const vbuf_t *servername_hold(refobj_t **hold);
const vbuf_t *default_charge_hold(refobj_t **hold);
const vbuf_t *perl_server_hold(refobj_t **hold);
/* Store a copy of text (NULL: none, as before the first apply); readers of
 * the old text keep it until they release it. */
void servername_set(const char *text);
void default_charge_set(const char *text);
void perl_server_set(const char *text);
/* Drops the texts the applies stored (at shutdown, after the last reader). */
void server_refresh_cleanup(void);

/* Numbers read by any thread at any time: each is atomic, so a reader
 * sees the old value or the new one, never a torn one.
 * DEFAULT_CHARCODE_TEXT (the code of message texts without their own
 * CHARCODE, 0 when not configured), CONNECTORLOG_NAMES > 0, NOEXPIRE,
 * MAXTOTALQUEUESIZE and MAXTOTALQUEUESIZE_SOFT (-1: no limit). */
extern QUZ_ATOMIC(int) default_charcode_text;
extern QUZ_ATOMIC(int) connector_log_names;
extern QUZ_ATOMIC(int) no_expire;
extern QUZ_ATOMIC(long) maxtotalqueuesize;
extern QUZ_ATOMIC(long) maxtotalqueuesize_soft;
/* REFRESH_SLEEP, taken at every apply; the daemon's own. */
extern QUZ_ATOMIC(int) refresh_sleep;

/* Builds a new configuration and applies it; 0 when it is in use,
 * non-zero when the configuration in use stays. initiator: the instance
 * that asked (neither paused nor closed), or NULL. */
int quzd_refresh(int closeall, connectorchild_t *initiator);
/* Applies conf (first 1 at start-up, which ends by starting every
 * connector thread); 0 on success. */
int server_refresh(dynconf3_t *conf, int first, int closeall, connectorchild_t *initiator);
/* Creates or re-reads the connectors of conf (and what they need); 0 on
 * success. testonly builds them for --verify. */
int update_connectors(dynconf3_t *conf, int update, int testonly, int init_db);
/* Plugins, address pools and connectors: 0, 14 (plugins or pools not
 * loaded), 1 (plugins not started; connectors not created in test mode). */
int update_connectors_and_deps(dynconf3_t *conf, int update, int testonly, int init_db);

#ifdef __cplusplus
}
#endif

#endif
