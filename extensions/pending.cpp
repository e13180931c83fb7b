/*
 * pending.cpp - temporary bodies of extension-interface functions that
 * the foundation already calls. Each does the least that keeps its callers
 * working and goes away when the real module lands.
 */
#include "connector_driver.h"
#include "plugin.h"
#include "yoz.h"
#include "zuo.h"

int yoz_client_loglevel(const yoz_client_t *client)
{
  (void)client;
  return -1;
}

const vbuf_t *yoz_client_name(const yoz_client_t *client)
{
  (void)client;
  return nullptr;
}

const char *plugin_yoz_clientname(const http_pluginconfig_t *handler)
{
  (void)handler;
  return nullptr;
}

/* ---- plugins and libraries used by the connector configuration ---- */

void http_plugin_info_free(connectorchild_t *cc)
{
  (void)cc;
}

int dll_yoz_open(connector_t *connector, const char *script, const char *config)
{
  (void)connector;
  (void)script;
  (void)config;
  return 0;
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

void plugin_yoz_init(http_pluginconfig_t *config, const char *server)
{
  (void)config;
  (void)server;
}

int plugin_make_call_yoz(pluginthread_t *thread, pluginrequest_t *request, pluginresponse_t *response)
{
  (void)thread;
  (void)request;
  (void)response;
  return 0;
}

int http_call_plugin(http_request_t *request)
{
  (void)request;
  return 0;
}
