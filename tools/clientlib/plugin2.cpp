/*
 * plugin2.cpp - plugins as quzclient and quzstat see them: none is
 * loaded, so no plugin is found, has a call or takes one.
 */
#include "connector.h"
#include "plugin.h"

extern "C" {

// The name is not read, so a null or empty one also gives null.
http_pluginconfig_t *plugin_find(const char *name)
{
  (void)name;
  return nullptr;
}

int pluginconfig_have(const http_pluginconfig_t *config, int call)
{
  (void)config;
  (void)call;
  return 0;
}

// Returns without touching *response: a caller that reads it afterwards sees what it held before
// the call, so it must be set beforehand.
int plugin_call(http_pluginconfig_t *config, pluginrequest_t *request, pluginresponse_t **response)
{
  (void)config;
  (void)request;
  (void)response;
  return 0;
}

// Gives null for a real request too, so null here does not mean that the request was null.
pluginrequest_t *pluginrequest_dup(const pluginrequest_t *request)
{
  (void)request;
  return nullptr;
}

// No function in this module hands out a response, so there is nothing of its own to release.
void pluginresponse_free(pluginresponse_t *response)
{
  (void)response;
}

pluginusage_t *pluginusage_create(void)
{
  return nullptr;
}

void pluginusage_xfree(void *usage)
{
  (void)usage;
}

// Since no configuration is created here, http_pluginconfig_open and http_pluginconfig_free have
// none from this module to work on.
http_pluginconfig_t *http_pluginconfig_create(void)
{
  return nullptr;
}

int http_pluginconfig_open(http_pluginconfig_t *config)
{
  (void)config;
  return 0;
}

void http_pluginconfig_free(http_pluginconfig_t *config)
{
  (void)config;
}

void http_plugin_info_free(connectorchild_t *cc)
{
  (void)cc;
}

// The callback is never run, so whatever arg points to keeps the caller's initial values.
void plugin_foreach_ro(pbuf_func_foreach_t func, void *arg)
{
  (void)func;
  (void)arg;
}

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

void http_pluginconfig_checktimestamp(http_pluginconfig_t *config)
{
  (void)config;
}

void http_pluginconfig_set_flags(http_pluginconfig_t *config, int bits)
{
  (void)config;
  (void)bits;
}

} // extern "C"
