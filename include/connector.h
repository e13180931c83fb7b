/*
 * connector.h - the connector engine: connectors and their instances.
 *
 * Only what the foundation calls so far is declared here; the records and
 * the engine itself are still to come.
 */
#ifndef QUZ_CONNECTOR_H
#define QUZ_CONNECTOR_H

#include "std.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct _connector connector_t;
typedef struct _connectorchild connectorchild_t;

/* Log checks given to xlog_cb: 1 when the connector's level (its report
 * level for facility 0x60 lines) admits the line; 1 for NULL. */
int connector_logcheck(const void *connector, int flags);
int connectorchild_logcheck(const void *cc, int flags);

#ifdef __cplusplus
}
#endif

#endif
