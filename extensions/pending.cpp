/*
 * pending.cpp - temporary bodies of extension-interface functions that
 * the foundation already calls. Each does the least that keeps its callers
 * working and goes away when the real module lands.
 */
#include "connector_driver.h"
#include "plugin.h"
#include "zuo.h"

/* ---- plugins and libraries used by the connector configuration ---- */

void http_plugin_info_free(connectorchild_t *cc)
{
  (void)cc;
}

/* ---- numbered plugin calls (used by the connector engine's hooks) ---- */

/* ---- what the own protocol's plugin status reads ---- */

/* ---- plugins served over HTTP and by plugin processes ---- */

void plugin_http_init(http_pluginconfig_t *config)
{
  (void)config;
}

int plugin_http_make_call(pluginthread_t *thread, pluginrequest_t *request, pluginresponse_t *response, int *timedout)
{
  (void)thread;
  (void)request;
  (void)response;
  (void)timedout;
  return 1;
}

int http_call_plugin(http_request_t *request)
{
  (void)request;
  return 0;
}
