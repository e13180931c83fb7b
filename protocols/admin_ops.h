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

#include <functional>
#include <string>
#include <vector>

#include "connector.h"

/* true while the connector is still configured (a refresh has not removed
 * it); NULL counts as gone. */
bool admin_connector_live(connector_t *connector);

/* The live connectors, sorted by name; only the one named `only` when it
 * is given (an empty list when it names no live connector). */
std::vector<connector_t *> admin_live_connectors(const char *only = nullptr);

/* What an instance listing shows of one instance that is not idle. */
struct admin_instance_t {
  connectorchild_t *cc;
  int state;              /* thread state (never KJOTHREADSTATE_IDLE) */
  int bindtype;           /* 1 TX, 2 RX, 3 TRX, else none */
  bool has_remote;        /* connected to a peer: remoteip is set */
  std::string remoteip;   /* read under the instance's user lock */
  std::string username;   /* likewise; "" when no user is logged in */
};

/* Calls visit for every instance of the connector that is not idle, in
 * instance order. */
void admin_foreach_instance(connector_t *connector, const std::function<void(const admin_instance_t &)> &visit);

/* Reloads the configuration (closeall: connectors are closed and opened
 * again) with the initiating instance named, capturing the log lines the
 * reload writes. The reload's result (0 success); the captured lines go
 * to *lines (the caller frees them with pbuf_free) or are dropped when
 * lines is NULL. */
int admin_reload(connectorchild_t *cc, int closeall, pbuf_t **lines);

#endif
