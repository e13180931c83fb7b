/*
 * pending.cpp - temporary bodies of extension-interface functions that
 * the foundation already calls. Each does the least that keeps its callers
 * working and goes away when the real module lands.
 */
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

void plugin_foreach_ro(pbuf_func_foreach_t func, void *arg)
{
  (void)func;
  (void)arg;
}

const char *plugin_yoz_clientname(const http_pluginconfig_t *handler)
{
  (void)handler;
  return nullptr;
}

int plugin_createall(dynconf3_t *conf)
{
  (void)conf;
  return 0;
}

int plugins_start(dynconf3_t *conf)
{
  (void)conf;
  return 0;
}

void plugin_foreach(pbuf_func_foreach_t func, void *arg)
{
  (void)func;
  (void)arg;
}

void plugin_stop_all(void)
{
}

void plugin_shutdown(void)
{
}

int zuohelper_init(void)
{
  return 0;
}

void zuohelper_shutdown(void)
{
}

/* ---- plugins and libraries used by the connector configuration ---- */

http_pluginconfig_t *plugin_find(const char *name)
{
  (void)name;
  return nullptr;
}

pluginusage_t *pluginusage_create(void)
{
  return nullptr;
}

void pluginusage_xfree(void *usage)
{
  (void)usage;
}

http_pluginconfig_t *http_pluginconfig_create(void)
{
  return nullptr;
}

void http_pluginconfig_free(http_pluginconfig_t *config)
{
  (void)config;
}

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

void dll_func_setup(connector_t *connector)
{
  (void)connector;
}

void zuo_func_setup(connector_t *connector)
{
  (void)connector;
}

/* ---- numbered plugin calls (used by the connector engine's hooks) ---- */

int plugin_call(http_pluginconfig_t *config, pluginrequest_t *request, pluginresponse_t **response)
{
  (void)config;
  pluginrequest_free(request);
  if (response != nullptr)
    *response = nullptr;
  return 0;
}

pluginrequest_t *pluginrequest_dup(const pluginrequest_t *request)
{
  (void)request;
  return nullptr;
}

void pluginrequest_free(pluginrequest_t *request)
{
  (void)request;
}

void pluginresponse_free(pluginresponse_t *response)
{
  (void)response;
}

char *pluginresponse_take_route(pluginresponse_t *response)
{
  (void)response;
  return nullptr;
}

/* ---- what the own protocol's plugin status reads ---- */

int pluginconfig_waiting(http_pluginconfig_t *config)
{
  (void)config;
  return 0;
}

qstats_t *pluginconfig_qstats(http_pluginconfig_t *config)
{
  (void)config;
  return nullptr;
}

void pluginconfig_foreach_thread(http_pluginconfig_t *config, pluginthread_info_func_t func, void *arg)
{
  (void)config;
  (void)func;
  (void)arg;
}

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
