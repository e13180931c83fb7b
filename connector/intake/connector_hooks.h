/*
 * connector_hooks.h - the state of one hook call over a connector's
 * plugins, and the table through which the engine reaches the plugin
 * registry (tests put a table of their own in its place).
 */
#ifndef QUZ_CONNECTOR_HOOKS_H
#define QUZ_CONNECTOR_HOOKS_H

#include "connector_services.h"
#include "connector_admin.h"
#include "plugin.h"

#ifdef __cplusplus
extern "C" {
#endif

/* One hook call over the plugins of a connector; lives on the caller's
 * stack. */
typedef struct pluginarg_t {
  int ret;                       /* the first non-zero plugin result */
  pluginrequest_t request;       /* the call's inputs, copied for each plugin */
  pluginresponse_t **responsep;  /* where the latest response is kept */
  vbuf_t route;                  /* route name carried from plugin to plugin */
  vbuf_t route_data;             /* route data carried likewise */
} pluginarg_t;

/* Prepares a call of hook over the plugins of cc's connector about qe;
 * responses are kept in *responsep. */
void pluginarg_init(pluginarg_t *arg, int hook, connectorchild_t *cc, QE *qe, pluginresponse_t **responsep);
/* Frees the route, the route data and the request's texts. */
void pluginarg_destroy(pluginarg_t *arg);
/* Calls one plugin unless an earlier one refused or it lacks the hook. */
void connector_plugincall(pluginusage_t *usage, pluginarg_t *arg);

/* What the engine uses of the plugin registry. */
typedef struct connector_plugin_calls_t {
  int (*have)(const http_pluginconfig_t *config, int call);
  int (*call)(http_pluginconfig_t *config, pluginrequest_t *request, pluginresponse_t **response);
  pluginrequest_t *(*request_dup)(const pluginrequest_t *request);
  void (*response_free)(pluginresponse_t *response);
} connector_plugin_calls_t;

/* Replaces the registry's functions (NULL restores them). */
void connector_set_plugin_calls(const connector_plugin_calls_t *calls);

#ifdef __cplusplus
}
#endif

#endif
