/*
 * proxy2.cpp - the session-proxy functions as the log and test tools see
 * them: a tool pairs no sessions, so there is never anything to free.
 */
#include "connector.h"

void proxy_clear(proxyconfig_t *proxy)
{
  (void)proxy;
}

void proxyentryinfo_free(void *entryinfo)
{
  (void)entryinfo;
}
