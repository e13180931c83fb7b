/*
 * intake.h - the intake job of the connector engine: received entries taken in and
 * routed to connectors and groups, the plugin hooks, the notifiers and the
 * total queue size. It calls the registry; what it needs of the jobs above
 * reaches it through the table in registry/engine_calls.h.
 */
#ifndef QUZ_CONNECTOR_INTAKE_JOB_H
#define QUZ_CONNECTOR_INTAKE_JOB_H

#include "connector_services.h"
#include "connector_admin.h"
#include "connector_routing.h"

#ifdef __cplusplus
extern "C" {
#endif

/* ---- event log ---- */
/* Checks the connector's queue-size notifiers. */
void notify_queue_size(connectorchild_t *cc);

/* ---- the engine's questions from the drivers ---- */
int connector_call_single_plugin(connectorchild_t *cc, pluginusage_t *usage, int hook, QE *qe,
                                 pluginresponse_t **response);

/* ---- intake of received and submitted messages ---- */
/* A new entry for a message received on the instance, stamped now. */
QE *connector_createqe(connectorchild_t *cc);

/* Checks, routes and queues a received entry, which it takes over; 0 with
 * the entry's id in id (may be NULL), else an INTAKE_ or ADDQE_ refusal
 * (or the plugin's or address pool's code). */
int connector_handle_received(connectorchild_t *cc, QE *qe, qeid_t *id);

/* Calls hook `call` of every plugin of the connector (1 checks a received
 * message): 0 when all accept, else the refusal (negative for a failure). */
int connector_plugin(connectorchild_t *cc, int call, QE *qe, pluginresponse_t **response);

/* Tells the connector's flood notifiers that a message to destination was
 * refused. */
void notify_flood(connectorchild_t *cc, const char *destination);

/* ---- event log, PDU log, address rewriting and plugin hooks ---- */
/* The route hook: a route name the caller owns (result 0 only), else NULL
 * with the plugin's error code in *errorcode when it gave one. */
char *connector_plugin_route(connectorchild_t *cc, QE *qe, int *errorcode);

/* The before_send hook: 0, or the refusal code with the plugin's text
 * appended to errormessage (may be NULL). */
int connector_plugin_before_send(connectorchild_t *cc, QE *qe, vbuf_t *errormessage);

/* The same; a refused entry goes to the retry scheme (taken over). */
int connector_plugin_before_send2(connectorchild_t *cc, QE *qe);

/* Result hooks (after_send, after_dlr): every plugin is told. */
void connector_plugin_result(connectorchild_t *cc, int hook, QE *qe, int status, const char *text);

/* Report hooks (before_dlr): every plugin sees the report. */
void connector_plugin_dlr(connectorchild_t *cc, int hook, dlrinfo_t *dlrinfo);

/* ---- calls of the rest of the system into the engine ---- */
/* Calls func(name, members, arg) once for every connector group. */
void connectorgroup_foreach(connectorgroup_func_t func, void *arg);

/* Builds the connector groups of the configuration; -1 when a section was
 * doubtful in test mode. */
int connectorgroup_create_all(dynconf3_t *dc3, int test);

/* The connector group of that name, NULL when none or stale. */
connectorgroup_t *connectorgroup_get(const char *name);

/* ---- life cycle (daemon start-up and shutdown) ---- */
void connector_totalqueuesize_init(void);
void connector_totalqueuesize_clear(void);

void connectorgroups_cleanup(void);

/* ---- calls into later parts of the engine ---- */
/* The routing decision on behalf of the connector's session-less
 * instance; the target or NULL. */
connector_t *connector_route2(connector_t *connector, QE *qe, int flag);

/* Runs the connector's state-change notifiers. */
void notify_state_change(connectorchild_t *cc, int state);

/* NOTIFY values: the notifiers, or NULL. */
pbuf_t *notifier_create_from_list(connector_t *connector, const pbuf_t *values);

/* The connector named by REDIRECT (or chosen by its redirect routing
 * list), else the connector itself; NULL for NULL. */
connector_t *connector_follow_redirect(connectorchild_t *cc, connector_t *connector, QE *qe);

/* Tells the connector's plugins the outcome of an entry (call 3 retry). */
void connector_plugin_result(connectorchild_t *cc, int call, QE *qe, int status, const char *text);

/* The routing decision for an instance: the target or NULL, with an
 * error code through error when it is not NULL. */
connector_t *connector_xroute2(connectorchild_t *cc, QE *qe, int flag, int *error);

/* The entry's report request from its DLR option and the connector's
 * settings, stored back into DLR. */
int connector_should_create_dlr(connectorchild_t *cc, QE *qe);

/* ---- what routing asks of the engine ---- */
/* 1 when the connector's queue holds MAXQUEUESIZE entries or more; at
 * MAXQUEUESIZE_SOFT the caller is paused briefly and 0 returned. *now is
 * filled in when it was 0. */
int connector_maxqueuesize_reached(connector_t *connector, time_t *now);

/* The group's next target connector for the entry (the group locks its
 * own choice), or NULL; may set *err. */
connector_t *connectorgroup_get_next_target(connectorgroup_t *group, QE *qe, int *err);

/* ---- calls of the delivery-report machinery ---- */
/* Queues the entry on the target (after its REDIRECT); takes it over. */
int connector_routeto(connectorchild_t *cc, QE *qe, int flags, connector_t *target, qeid_t *id);

/* Hook 8 (before a report) of every plugin of the connector. */
void connector_plugin_dlr(connectorchild_t *cc, int call, dlrinfo_t *info);

/* Tells the connector's plugins the outcome of an entry (4: after a report). */
void connector_plugin_result(connectorchild_t *cc, int call, QE *qe, int status, const char *text);

/* A new delete-request entry (MSGTYPE 14) for the next hop of a message. */
QE *connector_build_forward_delete_qe(connectorchild_t *cc, dlr_messageinfo_t *info, int ton,
                                      int npi);

/* ---- intake, routing decision, connector groups and routing threads ---- */
/* The configured connector of that name, else the next target of the
 * group of that name, else NULL; empties the entry's preferred list and
 * deletes its GROUP option first. */
connector_t *connector_get_routing_target(const char *name, QE *qe, int *err);

/* The GETGROUPINFO reply: per group NAME and TYPE, per member INSTANCE,
 * CONNECTORNAME and PRIORITY; 0. */
int yrp_gengroupinfo(connectorthread_t *ct, yrp_oh_t *oh);

/* The USERNAME of an entry from the session's user (incoming connectors). */
void connector_get_qe_username(connectorchild_t *cc, QE *qe);

/* Routes and queues an entry (takes it over): the routing threads' queue
 * for connectors that route in a plugin first, else at once. 0 or a code. */
int connector_doroute(connectorchild_t *cc, QE *qe, int flags, qeid_t *id);
int connector_doroute2(connectorchild_t *cc, QE *qe, int flags, qeid_t *id);

/* The routing decision without an error code; a target marked gone counts
 * as none; REDIRECT is followed. */
connector_t *connector_xroute(connectorchild_t *cc, QE *qe, int flag);

/* 1 when the total of all queues is above MAXTOTALQUEUESIZE; at the soft
 * limit the caller is paused briefly. ct may be NULL. */
int connectors_totalqueuesizeexceeded(connector_t *connector, connectorthread_t *ct);

/* A new empty user data header for a new entry. */
udh_t *connector_createudh(connector_t *connector);

#ifdef __cplusplus
}
#endif

#endif
