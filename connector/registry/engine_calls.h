/*
 * engine_calls.h - the calls that run upward between the jobs of the
 * connector engine.
 *
 * The jobs are ordered registry < intake < queue < send < session <
 * config, and a job names only the jobs before it. A few steps of a lower
 * job still end in a higher one: an entry that leaves a queue unsent ends
 * through the send path, the send path wakes or closes the session that
 * holds an entry, the registry frees what a configuration made. Those
 * steps call through this table, which connector_init (config) fills
 * before anything runs; each field has the name and type of the function
 * it stands for, so that a call reads as the call it is.
 */
#ifndef QUZ_CONNECTOR_ENGINE_CALLS_H
#define QUZ_CONNECTOR_ENGINE_CALLS_H

#include "connector_services.h"
#include "refcount.h"

/* The answers waiting for the writer of one connection are bounded: a
 * peer that sends requests and never reads their answers would otherwise
 * grow them without end (each with its record of some 4 KB). At the bound
 * the reader stops reading, so the peer's sends back up through TCP,
 * until the writer has written the answers down to half of it; a peer
 * that reads nothing lets the writer's write deadline close the session.
 * A queue passes over a session at the bound (cc_answers_over). */
constexpr int CC_MAX_WAITING_ANSWERS = 256;
constexpr size_t CC_MAX_WAITING_BYTES = 1u << 20;

typedef struct engine_calls_t {
  /* session: the instance records and their states */
  connectorchild_t *(*connectorchild_create)(connector_t *connector, int n);
  void (*connectorchild_destroy)(connectorchild_t *cc);
  void (*connector_wakeup)(connector_t *connector, int event);
  void (*cc_wakeup)(connectorchild_t *cc, int event);
  int (*cc_clearflags)(connectorchild_t *cc, int bits);
  void (*cc_setstate)(connectorchild_t *cc, int state);
  void (*cc_clear_error)(connectorchild_t *cc);
  void (*connector_get_username)(connectorchild_t *cc, vbuf_t *buffer);
  int (*cc_getproxyflags)(connectorchild_t *cc);
  void (*cc_get_other_ips)(connectorchild_t *cc, pbuf_t *list);
  connector_t *(*proxy_nextroutingtarget)(connectorchild_t *cc, QE *qe, int *instance,
                                          connector_t *wanted);
  /* session: ending a session, and its listener */
  void (*connector_gentleclose)(connectorchild_t *cc);
  void (*connector_disconnect)(connectorchild_t *cc);
  void (*proxy_disconnect_me)(connectorchild_t *cc);
  int (*csm_handle_event)(csm_t *csm, int event, void *arg);
  int (*connector_checkrefresh)(connectorchild_t *cc, int isreader);
  void (*connector_overflow_stop)(connector_t *connector);
  /* send: the end of an entry, retries and the send window */
  void (*connector_terminateqe)(connectorchild_t *cc, QE *qe, int event, int eventflags,
                                int status, int errcode);
  void (*connector_terminateqe2)(connectorchild_t *cc, QE *qe, int event, int eventflags,
                                 int status, int errcode, const char *text);
  void (*connector_retry_or_terminate)(connectorchild_t *cc, QE *qe, int operation, int event,
                                       int eventflags, int status, const char *text);
  void (*cc_windowsize_init)(connectorchild_t *cc, int flags);
  bool (*cc_answers_over)(connectorchild_t *cc, int count, size_t bytes);
  void (*cc_remove_qe_from_pending)(connectorchild_t *cc, QE *qe);
  /* queue: what intake puts into the queues and reads of their sizes */
  int (*connector_addqe_and_log)(connectorchild_t *cc, connector_t *target, QE *qe, int flags,
                                 qeid_t *id);
  int (*connectors_totalqueuesize)(time_t now);
  int (*connector_queuesize)(connector_t *connector, time_t now, int plus_db_size);
  /* config: what a configuration pass made */
  refcounter_t *routedlr;
  pbuf_t *(*connector_values)(conf_section_t *s, int key);
  void (*connector_clear)(connector_t *connector, int everything);
} engine_calls_t;

/* Filled by connector_init; a field is NULL until then. */
extern engine_calls_t engine_calls;

#endif
