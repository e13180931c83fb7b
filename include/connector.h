/*
 * connector.h - the connector engine: connectors and their instances.
 *
 * Only what the foundation and the message model call so far is declared
 * here; the records and the engine itself are still to come.
 */
#ifndef QUZ_CONNECTOR_H
#define QUZ_CONNECTOR_H

#include "std.h"
#include "pbuf.h"
#include "vbuftype.h"
#include "xlog.h"
#include "mutex.h"
#include "tree.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct _connector connector_t;
typedef struct _connectorchild connectorchild_t;
typedef struct _connectorthread connectorthread_t;
typedef struct qe_t QE;
typedef struct list_t list_t;

/* Connector flag bits read outside the engine: word 0 (`flags`). */
#define CONNF_PRESERVESAR 0x4
#define CONNF_CDMA 0x18
#define CONNF_USESUBUNIT 0x2000000
#define CONNF_SYSTEM_OPTIONS 0x80000000u
/* Word 1 (`flags2`). */
#define CONNF2_USE_DCS4_FOR_8BIT 0x4
#define CONNF2_GONE 0x400
#define CONNF2_ALLOW_CUSTOM_OPTIONS_OUT 0x1000000

/* A connector: the fields read outside the engine so far. */
struct _connector {
  char *name;                    /* names its logs connector.<name>, pdu.<name>, yoz.<name> */
  rotate_params_t rotate_params; /* its own ROTATELOGS; zeros when it has none */
  pbuf_t *urlhandlers;           /* http_pluginconfig_t of its URL handlers, or NULL */
  int protocol;                  /* PROTOCOL_ number */
  int flags;                     /* flag word 0, under flaglock */
  int flags2;                    /* flag word 1 */
  int flags3;                    /* flag word 2 */
  mutex_t *flaglock;
  int force_dcs;                 /* FORCE_DCS; -1 unset */
  int force_dcs_text;            /* FORCE_DCS_TEXT; -1 unset */
  int dcs_for_ia5;               /* DCS_FOR_IA5 (DCS_FOR_GSM7) */
  int dcs_for_latin1;            /* DCS_FOR_LATIN1 */
  list_t *unrouted;              /* entries not routed yet */
  tree_t *queues;                /* user-name key -> list_t of queued entries */
  mutex_t *queuelock;            /* guards queues */
  connectorchild_t *dummychild;  /* the session-less instance */
};

/* One instance of a connector: the fields read outside the engine so far. */
struct _connectorchild {
  connector_t *connector;
  int instance;                  /* -1 for the session-less instance */
  char *nameno;                  /* "(name,instance)", the label of its log lines */
};

/* The per-thread view of an instance handed to the drivers: the fields
 * read outside the engine so far. */
struct _connectorthread {
  int connector_flags[3];        /* copies of the connector's flag words */
  connectorchild_t *cc;
};

/* Every connector (entries may be NULL), walked by index. The log
 * rotation walks it without a lock. */
extern pbuf_t *connectors;

/* Calls func(name, members, arg) once for every connector group. */
typedef void (*connectorgroup_func_t)(const vbuf_t *name, pbuf_t *members, void *arg);
void connectorgroup_foreach(connectorgroup_func_t func, void *arg);

/* Log checks given to xlog_cb: 1 when the connector's level (its report
 * level for facility 0x60 lines) admits the line; 1 for NULL. */
int connector_logcheck(const void *connector, int flags);
int connectorchild_logcheck(const void *cc, int flags);

/* The configured connector of that name, ignoring connectors flagged as
 * gone; NULL for an unknown or NULL name. */
connector_t *connector_getbyname(const char *name);
/* The connector's configured name; "" for NULL. */
const char *connector_getname(const connector_t *connector);
/* The engine's step after one entry was sent or failed. */
void connector_after_send(connectorthread_t *ct, QE *qe, int operation, int status,
                          const char *text, int flags);
/* The report-request value for an outgoing message; also registers the
 * message for report matching. */
int connector_dlrvalue(connectorchild_t *cc, QE *qe, const char *sourceaddr, const char *destaddr);
/* PROTOCOLID for the entry: forced option, entry, connector default, defval. */
int connector_getprotocolid(connector_t *c, QE *qe, int defval);
/* Releases a session-proxy partner entry; NULL allowed. */
void proxyentryinfo_free(void *entryinfo);

#ifdef __cplusplus
}
#endif

#endif
