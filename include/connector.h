/*
 * connector.h - the connector engine: connectors and their instances.
 *
 * Only what the foundation and the message model call so far is declared
 * here; the records and the engine itself are still to come.
 */
#ifndef QUZ_CONNECTOR_H
#define QUZ_CONNECTOR_H

#include "std.h"
#include "pbuf.h"
#include "vbuftype.h"
#include "xlog.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct _connector connector_t;
typedef struct _connectorchild connectorchild_t;

/* A connector: the fields read outside the engine so far. */
struct _connector {
  char *name;                    /* names its logs connector.<name>, pdu.<name>, yoz.<name> */
  rotate_params_t rotate_params; /* its own ROTATELOGS; zeros when it has none */
  pbuf_t *urlhandlers;           /* http_pluginconfig_t of its URL handlers, or NULL */
};

/* Every connector (entries may be NULL), walked by index. The log
 * rotation walks it without a lock. */
extern pbuf_t *connectors;

/* Calls func(name, members, arg) once for every connector group. */
typedef void (*connectorgroup_func_t)(const vbuf_t *name, pbuf_t *members, void *arg);
void connectorgroup_foreach(connectorgroup_func_t func, void *arg);

/* Log checks given to xlog_cb: 1 when the connector's level (its report
 * level for facility 0x60 lines) admits the line; 1 for NULL. */
int connector_logcheck(const void *connector, int flags);
int connectorchild_logcheck(const void *cc, int flags);

#ifdef __cplusplus
}
#endif

#endif
