/*
 * plugin.h - the plugin registry: plugins and URL handlers.
 *
 * Only what the foundation calls so far is declared here; the registry
 * itself is still to come.
 */
#ifndef QUZ_PLUGIN_H
#define QUZ_PLUGIN_H

#include "std.h"
#include "pbuf.h"
#include "pool.h"
#include "vbuftype.h"
#include "mutex.h"

#ifdef __cplusplus
extern "C" {
#endif

/* A plugin's call queue: the fields read outside the registry so far. */
typedef struct pluginq_t {
  int instances; /* worker threads of a library plugin (INSTANCES) */
  char *name; /* the plugin's name; names its logs plugin.<name> and yoz.<name> */
} pluginq_t;

/* Kinds of plugin (`lang`). */
enum { HTTP_PLUGIN_LANG_LIBRARY = 0, HTTP_PLUGIN_LANG_YOZ = 1 };
/* Bit of http_pluginconfig_t.flags: the record could not be prepared. */
#define HTTP_PLUGINCONFIG_UNUSABLE 0x1

/* A plugin or URL handler configuration: the fields read so far. */
typedef struct http_pluginconfig_t {
  pluginq_t *queue; /* NULL for a URL handler */
  pool_t *yoz_pool; /* pool of a script URL handler's plugin-process clients, or NULL */
  char *filename;   /* library or script path */
  char *funcname;   /* the handler's function */
  char *prefix;     /* URL path prefix of a URL handler */
  char *server;     /* the plugin-process program of a script */
  int lang;         /* HTTP_PLUGIN_LANG_... */
  int flags;        /* HTTP_PLUGINCONFIG_ bits */
} http_pluginconfig_t;

/* One plugin attached to a connector. */
typedef struct pluginusage_t {
  http_pluginconfig_t *pluginconfig;
  char *arg; /* the connector's argument text for it, or NULL */
} pluginusage_t;

/* Plugin call numbers. */
enum { PLUGIN_CALL_BEFORE_ROUTE = 6 };

typedef struct _connector connector_t;
typedef struct _connectorchild connectorchild_t;

/* The loaded plugin of that name, NULL when unknown. */
http_pluginconfig_t *plugin_find(const char *name);
/* Whether the plugin provides that call. */
int pluginconfig_have(const http_pluginconfig_t *config, int call);
pluginusage_t *pluginusage_create(void);
void pluginusage_xfree(void *usage);
http_pluginconfig_t *http_pluginconfig_create(void);
/* Opens the record's library and function; 0 on failure. */
int http_pluginconfig_open(http_pluginconfig_t *config);
void http_pluginconfig_free(http_pluginconfig_t *config);
/* Frees an instance's per-plugin state. */
void http_plugin_info_free(connectorchild_t *cc);

/* Shared libraries: one handle per library, shared among its users. */
void *dll_open(const char *path);
void dll_close(void *handle);
/* Prepares a driver-library connector whose library is a script served by
 * a plugin process; 1 on success. */
int dll_yoz_open(connector_t *connector, const char *script, const char *config);
/* Fills the driver slots of a driver-library connector. */
void dll_func_setup(connector_t *connector);

typedef struct dynconf3_t dynconf3_t;

/* Loads one plugin per PLUGIN section (reading PERL_SERVER first); 0, or
 * -1 when a plugin could not be loaded. */
int plugin_createall(dynconf3_t *conf);
/* Starts the worker threads of library plugins and tells every plugin
 * that the configuration was (re)loaded; non-zero on failure. */
int plugins_start(dynconf3_t *conf);
/* Calls func(plugin, arg) for every plugin (http_pluginconfig_t). */
void plugin_foreach(pbuf_func_foreach_t func, void *arg);
/* Stops every plugin's queue. */
void plugin_stop_all(void);
/* Frees all plugins. */
void plugin_shutdown(void);

/* Calls func(plugin, arg) once for every configured plugin
 * (http_pluginconfig_t) without changing the plugin list. */
void plugin_foreach_ro(pbuf_func_foreach_t func, void *arg);

/* The name of the plugin-process client of a URL handler with a client
 * pool (it names the log yoz.<name>), or NULL. It never calls into the
 * pool: the log rotation asks for it while holding the log lock. */
const char *plugin_yoz_clientname(const http_pluginconfig_t *handler);

/* ---- numbered calls ---- */
typedef struct list_t list_t;
typedef struct qe_t QE;
typedef struct dlrinfo_t dlrinfo_t;
typedef struct connectorinfo_t connectorinfo_t;
typedef struct yrp_option_t yrp_option_t;

/* One call of a plugin. */
typedef struct pluginrequest_t {
  int function;          /* call number */
  list_t *responseq;     /* where a library worker puts the answer */
  connectorchild_t *cc;  /* calling instance, or NULL */
  QE *qe;                /* the entry the call is about, or NULL (not owned) */
  connectorinfo_t *ci;   /* the instance's information record (not owned) */
  int result;            /* status handed to the plugin */
  vbuf_t ccarg;          /* the usage's argument text */
  void *handle;          /* database session handle */
  pbuf_t *strings;       /* text arguments of database calls (not owned) */
  vbuf_t vbuf;           /* body or text argument */
  void *threadlocal;
  yrp_option_t *option;  /* option argument (not owned) */
  int value1;
  int value2;
  int still_waiting;
  mutex_t *still_waiting_lock;
  vbuf_t route;          /* route chosen by earlier plugins of the chain */
  vbuf_t route_data;     /* routing data kept between plugins */
  dlrinfo_t *dlrinfo;    /* the report the call is about (not owned) */
} pluginrequest_t;

/* The answer of a call. Releasing it never frees `route`: whoever reads
 * the route takes it over. */
typedef struct pluginresponse_t {
  int result;
  int errorcode;
  char *errormessage;
  char *route;
  int value1;
  int value2;
  int value3;
  void *handle;
  pbuf_t *data;
  pbuf_t *data2;
  vbuf_t route_data;
} pluginresponse_t;

/* Makes one numbered call and waits for its answer; always consumes the
 * request; the answer goes through response (released when NULL). 0 and
 * no answer when the plugin lacks the call; 17 when it has no instances. */
int plugin_call(http_pluginconfig_t *config, pluginrequest_t *request, pluginresponse_t **response);
/* A copy for one call: cc, qe, function, result, the body text and
 * dlrinfo; argument, route and route data empty. */
pluginrequest_t *pluginrequest_dup(const pluginrequest_t *request);
void pluginrequest_free(pluginrequest_t *request);
/* NULL allowed. */
void pluginresponse_free(pluginresponse_t *response);
/* A plugin call's answer: frees it (NULL ignored); the route text it
 * carries is taken out first with pluginresponse_take_route, which hands
 * it to the caller (NULL when the answer named no route). */
typedef struct pluginresponse_t pluginresponse_t;
void pluginresponse_free(pluginresponse_t *response);
char *pluginresponse_take_route(pluginresponse_t *response);

/* ---- what the own protocol's GETPLUGININFO reads of a plugin ---- */
typedef struct qstats_t qstats_t;
/* Calls waiting in the plugin's queue. */
int pluginconfig_waiting(http_pluginconfig_t *config);
/* The plugin's call-rate statistics, or NULL. */
qstats_t *pluginconfig_qstats(http_pluginconfig_t *config);
/* Calls func(instance number, state, name of the served connector
 * instance or NULL, arg) for every worker thread of the plugin. */
typedef void (*pluginthread_info_func_t)(int instance, int state, const char *ccname, void *arg);
void pluginconfig_foreach_thread(http_pluginconfig_t *config, pluginthread_info_func_t func, void *arg);

#ifdef __cplusplus
}
#endif

#endif
