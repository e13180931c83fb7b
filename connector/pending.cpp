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

connector_t *connector_getbyname(const char *name)
{
  (void)name;
  return nullptr;
}

const char *connector_getname(const connector_t *connector)
{
  (void)connector;
  return "";
}

void connector_after_send(connectorthread_t *ct, QE *qe, int operation, int status,
                          const char *text, int flags)
{
  (void)ct;
  (void)qe;
  (void)operation;
  (void)status;
  (void)text;
  (void)flags;
}

int connector_dlrvalue(connectorchild_t *cc, QE *qe, const char *sourceaddr, const char *destaddr)
{
  (void)cc;
  (void)qe;
  (void)sourceaddr;
  (void)destaddr;
  return 0;
}

int connector_getprotocolid(connector_t *c, QE *qe, int defval)
{
  (void)c;
  (void)qe;
  return defval;
}

void proxyentryinfo_free(void *entryinfo)
{
  (void)entryinfo;
}
