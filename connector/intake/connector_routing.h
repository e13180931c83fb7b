/*
 * connector_routing.h - what the intake, routing-thread and group modules
 * share with each other and with their tests beyond include/connector.h.
 */
#ifndef QUZ_CONNECTOR_ROUTING_H
#define QUZ_CONNECTOR_ROUTING_H

#include "connector_services.h"
#include "connector_admin.h"
#include "dynconf3.h"

/* ---- groups (connectorgroup.cpp) ---- */
int gcd(int a, int b);
connectoritem_t *connectoritem_create(connector_t *connector, int weight);
connectorgroup_t *connectorgroup_create(const char *name);
void connectorgroup_init(connectorgroup_t *group);
void connectorgroup_free(void *group);
/* The group of that name (stale or not), reset and locked; a new one is
 * registered. */
connectorgroup_t *connectorgroup_get_new(const char *name);
void connectorgroup_add(connectorgroup_t *group, connector_t *connector, int weight);
void connectorgroup_create_one(const char *name, conf_section_t *section, void *arg);
/* Chooses with the group's lock held by the caller; releases it. */
connector_t *connectorgroup_get_next_target_locked(connectorgroup_t *group, QE *qe, int *err);
const char *connectorgroup_name(const connectorgroup_t *group);

/* ---- intake (connector_intake.cpp) ---- */
/* The report request for a requested value (-1 absent), by the
 * connector's FORCE_DLR_IN and DEFAULT_DLR_IN. */
int connector_should_create_dlr2(connectorchild_t *cc, int requested);
void connector_parse_message(connectorchild_t *cc, QE *qe);
void connector_autowap(connectorchild_t *cc, QE *qe);

#endif
