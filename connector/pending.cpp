/*
 * pending.cpp - temporary bodies of connector-engine functions that the
 * foundation already calls. Each does the least that keeps its callers
 * working and goes away when the real engine lands.
 */
#include "connector.h"

int connector_logcheck(const void *connector, int flags)
{
  (void)connector;
  (void)flags;
  return 1;
}

int connectorchild_logcheck(const void *cc, int flags)
{
  (void)cc;
  (void)flags;
  return 1;
}

pbuf_t *connectors = nullptr;

void connectorgroup_foreach(connectorgroup_func_t func, void *arg)
{
  (void)func;
  (void)arg;
}
