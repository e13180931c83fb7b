/*
 * routing_calls.cpp - the server's table of what routing asks of the
 * connector engine and the plugins, installed at start-up so that the
 * message layer never calls upward itself.
 */
#include "quzd.h"

#include "connector.h"
#include "plugin.h"
#include "routing.h"
#include "xstring.h"

namespace {

pluginusage_t *plugin_usage(const char *name)
{
  http_pluginconfig_t *config = plugin_find(name);
  if (config == nullptr)
    return nullptr;
  pluginusage_t *usage = pluginusage_create();
  if (usage != nullptr)
    usage->pluginconfig = config;
  return usage;
}

// The route hook: its result code; an answer sets *answered and hands its
// route text over.
int plugin_route(connectorchild_t *cc, pluginusage_t *usage, QE *qe, int *answered, char **route)
{
  pluginresponse_t *response = nullptr;
  int rc = connector_call_single_plugin(cc, usage, 5 /* route */, qe, &response);
  *answered = response != nullptr;
  *route = pluginresponse_take_route(response);
  pluginresponse_free(response);
  return rc;
}

} // namespace

const routing_calls_t quzd_routing_calls = {
    connector_getbyname,
    connector_getname,
    connector_getflags,
    connector_getstate,
    connector_maxqueuesize_reached,
    connectorgroup_get,
    connectorgroup_get_next_target,
    plugin_usage,
    pluginusage_xfree,
    plugin_route,
};
