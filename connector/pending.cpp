/*
 * pending.cpp - temporary bodies of connector-engine functions that the
 * foundation, the message model and the daemon already call. Each does the
 * least that keeps its callers working (a function that takes an entry
 * over frees it) and goes away when the real engine lands.
 */
#include "connector.h"
#include "queuetype.h"
#include "threadtype.h"

#include <strings.h>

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

connectorgroup_t *connectorgroup_get(const char *name)
{
  (void)name;
  return nullptr;
}

connector_t *connector_getbyname(const char *name)
{
  (void)name;
  return nullptr;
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

/* ---- life cycle ---- */

void connector_init(void)
{
}

void connector_totalqueuesize_init(void)
{
}

void connector_totalqueuesize_clear(void)
{
}

void connector_gentlecloseall(int terminate, connectorchild_t *initiator)
{
  (void)terminate;
  (void)initiator;
}

void connector_shutdown(void)
{
}

void connectors_clear(void)
{
}

void connectorgroups_cleanup(void)
{
}

void connector_verifyall(void)
{
}

void connector_reroute_if_needed(void)
{
}

void connector_foreach(connector_foreach_func_t func, void *arg)
{
  (void)func;
  (void)arg;
}

int connectorstate_init(backend_t backend)
{
  (void)backend;
  return 0;
}

void connectorstate_shutdown(void)
{
}

/* ---- look-ups and instance state ---- */

int connector_getstate(connector_t *connector)
{
  (void)connector;
  return KJOTHREADSTATE_DEAD;
}

int cc_getproxyflags(connectorchild_t *cc)
{
  (void)cc;
  return 0;
}

connectorchild_t *connector_getmyproxycc(connectorchild_t *cc)
{
  (void)cc;
  return nullptr;
}

void cc_wakeup(connectorchild_t *cc, int event)
{
  (void)event;
  if (cc != nullptr && cc->cond != nullptr)
    kjocond_signal(cc->cond);
}

void connector_wakeup(connector_t *connector, int event)
{
  if (connector == nullptr)
    return;
  for (int i = 0; connector->children != nullptr && i < pbuf_size(connector->children); i++)
    cc_wakeup(static_cast<connectorchild_t *>(pbuf_getat(connector->children, i)), event);
}

void cc_windowsize_init(connectorchild_t *cc, int flags)
{
  (void)cc;
  (void)flags;
}

void cc_get_other_ips(connectorchild_t *cc, pbuf_t *list)
{
  (void)cc;
  (void)list;
}

const char *connector_option_get(connector_t *connector, int key)
{
  return connector != nullptr ? yrp_oh_get(&connector->oh_default, key) : nullptr;
}

int connector_uses_xauth(const connector_t *connector)
{
  if (connector == nullptr || connector->xauth == nullptr)
    return 0;
  return connector->xauth[0] == '\0' || strcasecmp(connector->xauth, "basic") == 0;
}

int connector_checkrefresh(connectorchild_t *cc, int isreader)
{
  (void)cc;
  (void)isreader;
  return 0;
}

void connector_readok(connectorchild_t *cc)
{
  (void)cc;
}

/* ---- PDU log ---- */

int connector_logpdu(connectorchild_t *cc)
{
  (void)cc;
  return 0;
}

void connector_logpdu_db(connectorchild_t *cc, int incoming, int trn, int status,
                         const char *operation, const char *pdu)
{
  (void)cc;
  (void)incoming;
  (void)trn;
  (void)status;
  (void)operation;
  (void)pdu;
}

/* ---- entries ---- */

connector_t *connector_route2(connector_t *connector, QE *qe, int flag)
{
  (void)connector;
  (void)qe;
  (void)flag;
  return nullptr;
}

void connector_retry_or_terminate(connectorchild_t *cc, QE *qe, int operation, int event,
                                  int eventflags, int status, const char *text)
{
  // The entry is taken over whatever happens to it.
  (void)cc;
  (void)operation;
  (void)event;
  (void)eventflags;
  (void)status;
  (void)text;
  qe_free2(qe, 0);
}

/* ---- event log ---- */

logdata_t *logdata_create1(int flags, int status)
{
  (void)flags;
  (void)status;
  return nullptr;
}

void connector_log_qe(connectorchild_t *cc, int event, QE *qe, logdata_t *data)
{
  (void)cc;
  (void)event;
  (void)qe;
  (void)data;
}

void notify_queue_size(connectorchild_t *cc)
{
  (void)cc;
}

void connector_log(int level, int event, connectorchild_t *cc, logdata_t *data)
{
  // logdata_create1 and logdata_create2 make no record yet: nothing to free.
  (void)level;
  (void)event;
  (void)cc;
  (void)data;
}

logdata_t *logdata_create2(int flags, int errcode, const char *reason)
{
  (void)flags;
  (void)errcode;
  (void)reason;
  return nullptr;
}

void notify_flood(connectorchild_t *cc, const char *destination)
{
  (void)cc;
  (void)destination;
}

void cc_setflags(connectorchild_t *cc, int bits)
{
  (void)cc;
  (void)bits;
}

/* ---- intake ---- */

QE *connector_createqe(connectorchild_t *cc)
{
  (void)cc;
  return nullptr;
}

int connector_handle_received(connectorchild_t *cc, QE *qe, qeid_t *id)
{
  // The entry is taken over whatever happens to it; without the engine
  // nothing can route it.
  (void)cc;
  (void)id;
  qe_free2(qe, 0);
  return 20;
}

int connector_setaddresses(connectorchild_t *cc, QE *qe, const char *source, const char *dest,
                           int *forced)
{
  (void)cc;
  (void)qe;
  (void)source;
  (void)dest;
  if (forced != nullptr)
    *forced = 0;
  return 0;
}

int connector_parse_charcode(connector_t *connector, const char *key, const char *text)
{
  (void)connector;
  (void)key;
  (void)text;
  return -1;
}

int connector_havepermission(connectorchild_t *cc, int mask)
{
  (void)cc;
  (void)mask;
  return 0;
}

int connector_plugin(connectorchild_t *cc, int call, QE *qe, pluginresponse_t **response)
{
  (void)cc;
  (void)call;
  (void)qe;
  if (response != nullptr)
    *response = nullptr;
  return 0;
}
