/*
 * plugin.h - the plugin registry: plugins and URL handlers.
 *
 * Only what the foundation calls so far is declared here; the registry
 * itself is still to come.
 */
#ifndef QUZ_PLUGIN_H
#define QUZ_PLUGIN_H

#include "std.h"
#include "pbuf.h"
#include "pool.h"

#ifdef __cplusplus
extern "C" {
#endif

/* A plugin's call queue: the fields read outside the registry so far. */
typedef struct pluginq_t {
  char *name; /* the plugin's name; names its logs plugin.<name> and yoz.<name> */
} pluginq_t;

/* A plugin or URL handler configuration: the fields read so far. */
typedef struct http_pluginconfig_t {
  pluginq_t *queue; /* NULL for a URL handler */
  pool_t *yoz_pool; /* pool of a script URL handler's plugin-process clients, or NULL */
} http_pluginconfig_t;

/* Calls func(plugin, arg) once for every configured plugin
 * (http_pluginconfig_t) without changing the plugin list. */
void plugin_foreach_ro(pbuf_func_foreach_t func, void *arg);

/* The name of the plugin-process client of a URL handler with a client
 * pool (it names the log yoz.<name>), or NULL. It never calls into the
 * pool: the log rotation asks for it while holding the log lock. */
const char *plugin_yoz_clientname(const http_pluginconfig_t *handler);

#ifdef __cplusplus
}
#endif

#endif
