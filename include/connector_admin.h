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

/* What connector_foreach calls for every instance. */
typedef void (*connector_foreach_func_t)(connectorchild_t *cc, void *arg);

/* ---- connector groups ---- */

/* What connectorgroup_foreach calls for every connector group. */
typedef void (*connectorgroup_func_t)(const vbuf_t *name, pbuf_t *members, void *arg);
typedef struct connectorgroup_t connectorgroup_t;

/* ---- threads, links, listeners, reload and shutdown ---- */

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

/* ---- calls of the delivery-report machinery ---- */
typedef struct dlrinfo_t dlrinfo_t;
typedef struct dlr_messageinfo_t dlr_messageinfo_t;

/* ---- intake, routing decision, connector groups and routing threads ---- */
typedef enum { CONNECTORGROUP_TYPE_LB = 0, CONNECTORGROUP_TYPE_FAILOVER = 1 } connectorgroup_type_t;
/* One member of a connector group. */
typedef struct connectoritem_t {
  int weight;             /* 1..999 */
  connector_t *connector;
} connectoritem_t;

#ifdef __cplusplus
}
#endif

#endif
