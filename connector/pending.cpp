/*
 * pending.cpp - temporary bodies of connector-engine functions whose
 * modules are still to come (groups, send path, retry schemes, event log,
 * notifiers, sessions, state store, state machine, reload and shutdown).
 * Each does the least that keeps its callers working (a function that
 * takes an entry over frees it) and goes away when the real module lands.
 */
#include "connector.h"
#include "csm.h"
#include "queuetype.h"
#include "threadtype.h"
#include "connector_engine.h"
#include "udh.h"
#include "std.h"

/* ---- session proxy and sessions ---- */

connectorchild_t *proxy_nextroutingtarget(connectorchild_t *cc, QE *qe)
{
  (void)cc;
  (void)qe;
  return nullptr;
}

void proxyentryinfo_free(void *entryinfo)
{
  (void)entryinfo;
}

/* ---- session state machine ---- */

int csm_handle_event(csm_t *csm, int event, void *arg)
{
  (void)csm;
  (void)event;
  (void)arg;
  return 0;
}

void csm_free(csm_t *csm)
{
  (void)csm;
}

/* ---- routing, retries and notifiers ---- */

int connector_set_pluginconfigs(connector_t *connector, pbuf_t **list, pbuf_t *newrecords)
{
  // Takes the new list over; nothing is merged.
  (void)connector;
  (void)list;
  pbuf_free(newrecords);
  return 0;
}

/* ---- send path, failures, proxy pairing and stored state, called by the
 * instance threads ---- */

void proxy_disconnect_me(connectorchild_t *cc)
{
  (void)cc;
}

connectorchild_t *connector_getproxyinstance(connectorchild_t *cc)
{
  (void)cc;
  return nullptr;
}
