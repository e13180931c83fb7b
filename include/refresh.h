/*
 * refresh.h - applying a configuration: the first apply at start-up, and
 * refresh (closing every connector first) or reload (keeping them open)
 * of a running server.
 */
#ifndef QUZ_REFRESH_H
#define QUZ_REFRESH_H

#include "std.h"
#include "vbuftype.h"
#include "../server/config/settings.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct dynconf3_t dynconf3_t;
typedef struct _connectorchild connectorchild_t;
typedef struct refobj_t refobj_t;

/* Drops the texts the applies stored (at shutdown, after the last reader). */
void server_refresh_cleanup(void);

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
