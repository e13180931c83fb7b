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

/* ---- groups ---- */

void connectorgroup_foreach(connectorgroup_func_t func, void *arg)
{
  (void)func;
  (void)arg;
}

int connectorgroup_create_all(dynconf3_t *dc3, int test)
{
  (void)dc3;
  (void)test;
  return 0;
}

void connectorgroups_cleanup(void)
{
}

connectorgroup_t *connectorgroup_get(const char *name)
{
  (void)name;
  return nullptr;
}

/* ---- send path and responses ---- */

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

void cc_windowsize_init(connectorchild_t *cc, int flags)
{
  (void)cc;
  (void)flags;
}

int cc_windowsize_current(connectorchild_t *cc)
{
  (void)cc;
  return 1;
}

/* ---- session proxy and sessions ---- */


/* ---- session state machine ---- */



/* ---- life cycle ---- */

void connector_totalqueuesize_init(void)
{
}

void connector_totalqueuesize_clear(void)
{
}

/* ---- routing, retries and notifiers ---- */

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

void connector_update_retries(connectorchild_t *cc, int level, int command, int status)
{
  (void)cc;
  (void)level;
  (void)command;
  (void)status;
}

pbuf_t *connector_retryscheme_loadlist(const pbuf_t *files)
{
  (void)files;
  return nullptr;
}

void notify_state_change(connectorchild_t *cc, int state)
{
  (void)cc;
  (void)state;
}

pbuf_t *notifier_create_from_list(connector_t *connector, const pbuf_t *values)
{
  (void)connector;
  (void)values;
  return nullptr;
}

void notify_queue_size(connectorchild_t *cc)
{
  (void)cc;
}

int connector_set_pluginconfigs(connector_t *connector, pbuf_t **list, pbuf_t *newrecords)
{
  // Takes the new list over; nothing is merged.
  (void)connector;
  (void)list;
  pbuf_free(newrecords);
  return 0;
}

/* ---- reload parking, reads and the PDU log ---- */

void notify_flood(connectorchild_t *cc, const char *destination)
{
  (void)cc;
  (void)destination;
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

/* ---- event log ---- */

/* ---- what routing asks of the engine ---- */

int connector_maxqueuesize_reached(connector_t *connector, time_t *now)
{
  (void)connector;
  (void)now;
  return 0;
}

connector_t *connectorgroup_get_next_target(connectorgroup_t *group, QE *qe, int *err)
{
  (void)group;
  (void)qe;
  (void)err;
  return nullptr;
}

/* ---- termination, redirects and routing for the queue maintenance ---- */

namespace {

// An entry merged from received parts takes its parts with it.
void release_with_parts(QE *qe)
{
  if (qe == nullptr)
    return;
  for (int i = 0; qe->merged_parts != nullptr && i < pbuf_size(qe->merged_parts); i++)
    qe_free2(static_cast<QE *>(pbuf_getat(qe->merged_parts, i)), 0);
  qe_free2(qe, 0);
}

} // namespace

void connector_terminateqe2(connectorchild_t *cc, QE *qe, int event, int eventflags, int status,
                            int errcode, const char *text)
{
  // The entry is taken over whatever happens to it.
  (void)cc;
  (void)event;
  (void)eventflags;
  (void)status;
  (void)errcode;
  (void)text;
  release_with_parts(qe);
}

void connector_terminateqe(connectorchild_t *cc, QE *qe, int event, int eventflags, int status,
                           int errcode)
{
  (void)cc;
  (void)event;
  (void)eventflags;
  (void)status;
  (void)errcode;
  release_with_parts(qe);
}

connector_t *connector_follow_redirect(connectorchild_t *cc, connector_t *connector, QE *qe)
{
  (void)cc;
  (void)qe;
  return connector;
}

connector_t *connector_xroute2(connectorchild_t *cc, QE *qe, int flag, int *error)
{
  (void)cc;
  (void)qe;
  (void)flag;
  if (error != nullptr)
    *error = 0;
  return nullptr;
}

int connector_should_create_dlr(connectorchild_t *cc, QE *qe)
{
  (void)cc;
  (void)qe;
  return 0;
}

void cc_remove_qe_from_pending(connectorchild_t *cc, QE *qe)
{
  (void)cc;
  (void)qe;
}

/* ---- calls of the delivery-report machinery ---- */

int connector_routeto(connectorchild_t *cc, QE *qe, int flags, connector_t *target, qeid_t *id)
{
  // The entry is taken over whatever happens to it.
  (void)cc;
  (void)flags;
  (void)target;
  (void)id;
  qe_free2(qe, 0);
  return 20;
}

QE *connector_build_forward_delete_qe(connectorchild_t *cc, dlr_messageinfo_t *info, int ton,
                                      int npi)
{
  (void)cc;
  (void)info;
  (void)ton;
  (void)npi;
  return nullptr;
}

void connector_delete_qe(connectorchild_t *cc, const char *id)
{
  (void)cc;
  (void)id;
}

/* ---- send path, failures, proxy pairing and stored state, called by the
 * instance threads ---- */

void connector_connect_error(connectorchild_t *cc, QE *qe, int event, int flags, int status)
{
  // The entry stays the instance's current one.
  (void)cc;
  (void)qe;
  (void)event;
  (void)flags;
  (void)status;
}

void connector_update_and_fail(connectorchild_t *cc, QE *qe, int level, int event, int flags, int status)
{
  // The entry is taken over whatever happens to it.
  (void)cc;
  (void)level;
  (void)event;
  (void)flags;
  (void)status;
  if (qe != nullptr)
    qe_free2(qe, 0);
}

int connector_send(connectorthread_t *ct, QE *qe, int *event, vbuf_t *errormessage)
{
  // Without a send path nothing can be sent: a driver send failure.
  (void)ct;
  (void)qe;
  (void)errormessage;
  *event = CONNECTOR_EVENT_SEND;
  return 13;
}

int connector_send_pendings(connectorthread_t *ct, pbuf_t *list, int *close_afterwards, int *activity,
                            int maxcount)
{
  (void)ct;
  (void)maxcount;
  *close_afterwards = 0;
  *activity = 0;
  return pbuf_size(list);
}

int connector_send_replies(connectorthread_t *ct)
{
  (void)ct;
  return 0;
}

int connector_ccops_expired(connectorthread_t *ct)
{
  (void)ct;
  return 0;
}

