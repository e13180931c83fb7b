/*
 * config.h - the configuration job of the connector engine: the configuration pass,
 * its parsers and keys, connector groups and URL handlers made from it,
 * and connector_init, which installs the calls the jobs below make upward.
 * It calls every other job.
 */
#ifndef QUZ_CONNECTOR_CONFIG_JOB_H
#define QUZ_CONNECTOR_CONFIG_JOB_H

#include "connector_services.h"
#include "connector_admin.h"
#include "queues.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Starts the engine: installs the calls that run upward between its jobs
 * and the engine's tables for the message layer (reports, job intake,
 * correlation store), then creates the registry's locks. */
void connector_init(void);

/* ---- configuration ---- */
/* Creates every connector of the configuration and, with update, re-reads
 * existing ones in place by name. 1 only when test is set and a check
 * failed; 0 otherwise. */
int connector_createall(dynconf3_t *dc3, int update, int test);

/* The character code named by text, or a negative value (logged). */
int connector_parse_charcode(connector_t *connector, const char *key, const char *text);

/* Frees the configured settings of a connector (everything 0), or the
 * whole record's contents (everything 1). */
void connector_clear(connector_t *connector, int everything);

/* Moves the queues of connectors that are no longer configured. */
void connector_reroute_if_needed(void);

/* ---- list and rule parsers of connector keys ---- */
/* VALID_DESTADDR_IN values: one anchored pattern, NULL on a compile error. */
struct pcre2_real_code_8 *connector_compile_regexplist(connector_t *connector, const pbuf_t *values);

replace_t *replace_create(void);
void replace_destroy(void *replace);

/* REPLACEPREFIX values (vbuf_t*): a list of replace_t, or NULL when empty. */
list_t *connector_parsereplacelist(const pbuf_t *values);
void connector_parsereplaceentry(const char *value, list_t **list);

/* REGEXP_ values: a substitution list or NULL. */
sublist_t *connector_parseregexplist(const pbuf_t *values);

proxyconfig_t *proxy_parse(const char *text);
void proxyentry_free(void *entry);
void proxy_clear(proxyconfig_t *proxy);

/* LOCALDOMAINS: texts, NULL when none. */
pbuf_t *connector_parsedomains(const char *text);

/* LOCALIPS: an IP access list, NULL on a parse error. */
pbuf_t *connector_parseips(const char *text);

/* PLUGIN values: uses, NULL when a plugin is missing; *flags bit 0x1 when
 * a plugin routes before queueing. */
pbuf_t *connector_loadplugins(connector_t *connector, const pbuf_t *values, int *flags);

/* URLHANDLER values: records (unusable ones flagged 0x1), NULL when none. */
pbuf_t *connector_parse_urlhandlers(const pbuf_t *values);
void connector_parse_urlhandler(const char *value, pbuf_t **list);

/* SATPOOL_LOOKUP values: pools (NULL for unknown ones), NULL when none. */
pbuf_t *connector_findsatpools(connector_t *connector, const pbuf_t *values);

/* LOGDB_EVENTS: bit n for event n. */
int connector_parse_logdb_events(const char *text);

/* Appends the protocol's name when its bit is in protomask. */
void add_proto(vbuf_t *buffer, int protomask, int protocol);

/* ---- calls into later parts of the engine ---- */
/* Merges freshly parsed URL handlers (takes the records and their list
 * over) into the handler set behind *list, swapping in a new set whole;
 * 0, or -1 when a handler in use has a call queue without instances. */
int connector_set_pluginconfigs(connector_t *connector, refcounter_t **list, pbuf_t *newrecords);

/* Moves the usable records into list and frees the others and the
 * container of newrecords. */
void connector_append_nonfailed_configs(connector_t *connector, pbuf_t *list, pbuf_t *newrecords);

/* 1 when both records name the same library file and function. */
int http_pluginconfig_equal(const http_pluginconfig_t *a, const http_pluginconfig_t *b);

/* The record's removal mark (HTTP_PLUGINCONFIG_REMOVE). */
int http_pluginconfig_should_remove(http_pluginconfig_t *record);

/* The connector's URL handlers (http_pluginconfig_t, in lookup order), or
 * NULL: valid, with every record in it, until refobj_release(*hold). A
 * record's prefix and flags are read under its lock. */
pbuf_t *connector_urlhandlers_hold(connector_t *connector, refobj_t **hold);

#ifdef __cplusplus
}
#endif

#ifdef __cplusplus
/* ---- the engine's tables for the message layer (message_calls.cpp) ---- */
/* Installs them (reports, job intake, correlation store); connector_init
 * does it. */
void connector_install_message_calls(void);
#endif

#endif
