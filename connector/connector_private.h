/*
 * connector_private.h - what every job of the connector engine shares: the
 * line a connector logs and the registry trie. The configuration pass
 * gives the others what they read of it in config/connector_config.h.
 */
#ifndef QUZ_CONNECTOR_PRIVATE_H
#define QUZ_CONNECTOR_PRIVATE_H

#include "connector.h"
#include "scoped.h"

/* The engine's one line about a whole connector: "function: text" plus
 * the line end, through the connector's log filter into its log (the
 * instance lines are CCLOG, connector_services.h). */
#define CLOG(c, level, format, ...)                                                                 \
  xlog_cb(connector_logcheck, (c), (c) != nullptr ? &(c)->rotate_params : nullptr,                \
          XF_GENERAL + (level), "%s: " format "\n", __func__, ##__VA_ARGS__)

/* The name trie of the registry and its lock (connector_record.cpp). */
extern tree_t *connector_tree;
extern mutex_t *connector_tree_lock;

/* Counts the configuration passes that applied (queue_maint.cpp): a
 * reroute that routed every entry of a queue again is repeated only after
 * the routing may have changed. */
void connector_routing_reconfigured(void);

#endif
