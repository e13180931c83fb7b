/*
 * pending.cpp - temporary bodies of extension-interface functions that
 * the foundation already calls. Each does the least that keeps its callers
 * working and goes away when the real module lands.
 */
#include "plugin.h"
#include "yoz.h"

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
