/*
 * admin_ops.h - the steps that the own protocol's administration and the
 * HTTP administration interface share: the live connectors sorted by
 * name, and a reload that captures the warnings it logs.
 *
 * Both interfaces work on the same engine calls (connector_hold,
 * connector_force_close, connector_movemessages, connector_deletemessages);
 * what each adds is only the check of its own permission and the form of
 * its answer.
 */
#ifndef QUZ_ADMIN_OPS_H
#define QUZ_ADMIN_OPS_H

#include <vector>

#include "connector.h"

/* true while the connector is still configured (a refresh has not removed
 * it); NULL counts as gone. */
bool admin_connector_live(connector_t *connector);

/* The live connectors, sorted by name; only the one named `only` when it
 * is given (an empty list when it names no live connector). */
std::vector<connector_t *> admin_live_connectors(const char *only = nullptr);

/* Reloads the configuration (closeall: connectors are closed and opened
 * again) with the initiating instance named, capturing the log lines the
 * reload writes. The reload's result (0 success); the captured lines go
 * to *lines (the caller frees them with pbuf_free) or are dropped when
 * lines is NULL. */
int admin_reload(connectorchild_t *cc, int closeall, pbuf_t **lines);

#endif
