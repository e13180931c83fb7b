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
#include "pluginabi.h"
#include "httpplugin.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct list_t list_t;
typedef struct qstats_t qstats_t;
typedef struct refcounter_t refcounter_t;
typedef struct http_pluginconfig_t http_pluginconfig_t;
typedef struct _connectorchild connectorchild_t;

/* A plugin's call queue: its settings, the pending requests of its library
 * workers, the worker threads or pooled instances and the library's entry
 * points. `lock` guards instances, offset, flags, the thread list and
 * config; the queue lock is taken before a thread's lock. */
typedef struct pluginq_t {
  int offset;      /* OFFSET: added to a library's positive results */
  int instances;   /* worker threads of a library plugin (INSTANCES) */
  int flags;       /* PLUGINQ_GENERATE_TPDU */
  char *name;      /* the plugin's name; names its logs plugin.<name> and yoz.<name> */
  list_t *queue;   /* pending requests for the library workers */
  pbuf_t *threads; /* pluginthread_t of the workers */
  mutex_t *lock;
  void *config;    /* the library's configuration object (create_config) */
  char *dbprofile; /* DBPROFILE */
  plugin_func_t before_receive, before_route, before_send, after_send, before_dlr, after_dlr, route,
      after_reload, db_init, db_close, db_exec, db_appendquoted, db_appendsql, db_appendid;
  plugin_createconfigfunc_t create_config;
  plugin_destroyconfigfunc_t destroy_config;
  plugin_createthreadconfigfunc_t thread_start;
  plugin_destroyconfigfunc_t thread_stop;
  int (*testit)(void); /* looked up, never called */
  pool_t *thread_pool; /* pooled instances of HTTP and script plugins */
  int stopped;     /* set by plugin_stop_all: no request is queued any more */
} pluginq_t;
#define PLUGINQ_GENERATE_TPDU 0x1

/* Kinds of plugin (`lang`). */
enum {
  HTTP_PLUGIN_LANG_NONE = 0, /* not loaded */
  HTTP_PLUGIN_LANG_C = 1,    /* shared library */
  HTTP_PLUGIN_LANG_HTTP = 2, /* HTTP/JSON endpoint */
  HTTP_PLUGIN_LANG_YOZ = 3,  /* external script process */
  HTTP_PLUGIN_LANG_LIBRARY = HTTP_PLUGIN_LANG_C
};
/* Bits of http_pluginconfig_t.flags. */
#define HTTP_PLUGINCONFIG_UNUSABLE 0x1 /* failed or disabled */
#define HTTP_PLUGINCONFIG_REMOVE 0x2   /* marked for removal while URL handlers are refreshed */
#define HTTP_PLUGINCONFIG_CHANGED 0x4  /* library file changed: reopened before the next call */

/* Calls 1 to 39 have a presence byte each. */
#define PLUGIN_FUNCTIONS 40

/* A plugin or URL handler configuration. `lock` guards flags, functions,
 * lang, the library handles and the entry points; it is never held while
 * an entry point runs. */
struct http_pluginconfig_t {
  pluginq_t *queue; /* NULL for a URL handler */
  pool_t *yoz_pool; /* pool of a script URL handler's plugin-process clients, or NULL */
  char *filename;   /* library or script path */
  char *funcname;   /* the handler's function */
  char *prefix;     /* URL path prefix of a URL handler */
  char *server;     /* the plugin-process program of a script */
  int lang;         /* HTTP_PLUGIN_LANG_... */
  int flags;        /* HTTP_PLUGINCONFIG_ bits */
  time_t timestamp; /* modification time of the library at the last check */
  mutex_t *lock;
  char *configstr;  /* CONFIG */
  unsigned char functions[PLUGIN_FUNCTIONS]; /* 1 when the plugin provides that call */
  void *dllhandle;
  http_plugin_callback_t callback; /* a library URL handler's entry point */
  void *dead_dllhandle; /* the previous library handle, kept over a reopen */
  qstats_t *qstats; /* served calls */
  refcounter_t *url; /* endpoint of an HTTP plugin */
  char *connectors; /* CONNECTORS, or NULL */
  char *connector_name; /* owning connector of a URL handler */
  int loglevel;     /* LOGLEVEL */
  int calls;        /* calls in progress, under lock: the registry is not freed under them */
  int handle_calls; /* URL-handler calls running inside dllhandle, under lock */
  int dead_calls;   /* URL-handler calls running inside dead_dllhandle, under lock */
};

/* One worker thread of a library plugin, or one pooled instance. */
typedef struct pluginthread_t {
  int state;        /* KJOTHREADSTATE_IDLE, then DEAD; 0x40 = stop requested */
  int instance;     /* 0-based; pooled instances are all 0 */
  int flags;        /* PLUGINTHREAD_RELOAD */
  mutex_t *lock;
  http_pluginconfig_t *config;
  connectorchild_t *cc; /* instance whose call is being served, or NULL */
  void *threadlocal;   /* what thread_start returned */
} pluginthread_t;
#define PLUGINTHREAD_RELOAD 0x1

/* One plugin attached to a connector. */
typedef struct pluginusage_t {
  http_pluginconfig_t *pluginconfig;
  char *arg; /* the connector's argument text for it, or NULL */
} pluginusage_t;

/* Plugin call numbers. */
enum { PLUGIN_CALL_BEFORE_ROUTE = 6 };

typedef struct _connector connector_t;

/* The loaded plugin of that name, NULL when unknown. */
http_pluginconfig_t *plugin_find(const char *name);
/* A line about the plugin of that name (an XL_ level), written to its log
 * plugin.<name> when the global level admits it; without a name the line
 * goes to the general log. */
void plugin_log(const char *plugin, int level, const char *format, ...) __attribute__((format(printf, 3, 4)));
/* Whether the plugin provides that call. */
int pluginconfig_have(const http_pluginconfig_t *config, int call);
pluginusage_t *pluginusage_create(void);
void pluginusage_xfree(void *usage);
http_pluginconfig_t *http_pluginconfig_create(void);
/* Opens the record's library and function; 0 on failure. */
int http_pluginconfig_open(http_pluginconfig_t *config);
/* Offers a request of an incoming HTTP connector to its URL handlers: 1
 * when one of them handled it (and filled the answer), else 0. */
typedef struct http_request_t http_request_t;
int http_call_plugin(http_request_t *request);
void http_pluginconfig_free(http_pluginconfig_t *config);
/* Frees an instance's per-plugin state. */
void http_plugin_info_free(connectorchild_t *cc);

/* An instance's state of one URL-handler library, kept in the instance's
 * map (plugininfo) by the library's file name and touched only by the
 * instance's own thread. driverinfo is a script handler's; func_free
 * releases it (NULL: kjo_free, (void *)-1: never). */
typedef struct plugininfo_t {
  http_pluginconfig_t *config;
  void *driverinfo;
  void (*func_free)(void *driverinfo);
} plugininfo_t;
plugininfo_t *plugininfo_create(http_pluginconfig_t *config);
void plugininfo_free(plugininfo_t *info);
/* The record of a URL-handler dialogue for request, whose URL begins with
 * a prefix of prefixlen characters. */
http_plugindata_t *http_plugindata_createfrom(http_request_t *request, int prefixlen);

/* Shared libraries: one handle per library, shared among its users. */
void *dll_open(const char *path);
/* Another use of a library already open (given back with dll_close): its
 * code stays loaded while the user holds it. The handle, or NULL when it
 * is not open. */
void *dll_hold(void *handle);
void dll_close(void *handle);
/* Logs a warning when the library at path, or a directory on the way to
 * it, can be written by any user: loading stays allowed, but whoever can
 * write it can run code in quzd. Called for every library a configuration
 * names, at start, at every refresh and by --verify. */
void dll_warn_if_writable(const char *path);
/* Prepares a driver-library connector whose library is a script served by
 * a plugin process; 1 on success. */
int dll_yoz_open(connector_t *connector, const char *script, const char *config);
/* The driver slots of a script driver: an instance's process start and
 * end, and one driver call (the reply's result, -1 without a reply). */
typedef struct dll_encoder_arg_t dll_encoder_arg_t;
void dll_yoz_init(connectorchild_t *cc);
void dll_yoz_free(connectorchild_t *cc);
int dll_yoz_call(connectorchild_t *cc, int funcno, dll_encoder_arg_t *arg);
/* A script URL handler's dialogue for one HTTP request of an instance:
 * 1 when the request was handled (status and answer set in it), 0 when
 * it has no instance. */
int http_plugin_call_yoz(http_request_t *request, http_pluginconfig_t *handler);
/* Fills the driver slots of a driver-library connector. */
void dll_func_setup(connector_t *connector);
/* The instance loop of an outgoing driver-library connector; returns when
 * the instance is to stop. */
typedef struct _connectorthread connectorthread_t;
void dll_serve(connectorthread_t *ct);
/* The argument record of the driver calls (dllout.h): empty buffers and
 * lists, content type -1; its release frees everything it holds. */
typedef struct dll_encoder_arg_t dll_encoder_arg_t;
typedef struct message_t message_t;
dll_encoder_arg_t *dll_encoder_arg_create(void);
void dll_encoder_arg_free(dll_encoder_arg_t *arg);
/* One driver call by number (DLL_FUNCNO_); 0 when the driver lacks it. */
int dll_call_func(connectorchild_t *cc, int funcno, dll_encoder_arg_t *arg);
/* One dialogue step (encode, then write, read and decode while the driver
 * answers 1): 0 done, 2 failed (the connection is to close), other values
 * passed on. *forceclose and *error receive what transport and driver
 * said. */
int dll_dialog(connectorthread_t *ct, int funcno, dll_encoder_arg_t *arg, int *forceclose, int *error);
/* The poll slot (arg: the instance's record) and the logout slot. */
void dll_poll(connectorthread_t *ct, void *arg);
int dll_logout(connectorthread_t *ct);
/* Receives, reports and references the driver left in the record. */
void dll_handle_incoming(connectorchild_t *cc, dll_encoder_arg_t *arg);
/* One received message into the intake: 0 (its id set to the new entry's)
 * or 2; its status becomes the intake's result. */
int dll_dohandle_message(message_t *message, connectorchild_t *cc);
/* One decoded report to the matcher, when ALLOW_INJECT_DLR allows. */
void dll_handle_dlr(message_t *message, connectorchild_t *cc);
/* Its constant driver table (connector_driver.h), installed by the set-up. */
extern const struct connector_driver_t dll_driver;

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
typedef struct qe_t QE;
typedef struct dlrinfo_t dlrinfo_t;
typedef struct connectorinfo_t connectorinfo_t;
typedef struct yrp_option_t yrp_option_t;

/* One call of a plugin. */
struct pluginrequest_t {
  int function;          /* call number */
  list_t *responseq;     /* where a library worker puts the answer */
  connectorchild_t *cc;  /* calling instance, or NULL */
  QE *qe;                /* the entry the call is about, or NULL (not owned) */
  connectorinfo_t *ci;   /* the instance's information record (not owned) */
  int result;            /* status handed to the plugin */
  vbuf_t ccarg;          /* the usage's argument text */
  void *handle;          /* database session handle */
  pbuf_t *strings;       /* text arguments of database calls, freed with the request */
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
};

/* The answer of a call. Releasing it never frees `route`: whoever reads
 * the route takes it over. */
struct pluginresponse_t {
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
  vbuf_t text;           /* SQL text answered by the database append calls */
};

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
/* ---- the registry: names, requests, calls without the engine ---- */

/* The name of call number n ("unknown" for numbers without one). */
const char *plugin_function_name(int n);
/* The number of a call name, or of the first listed name that it begins
 * (len < 0: the whole name); -1 when none. */
int plugin_function_no(const char *name, int len);
/* Performs one call in the current thread by the plugin's kind; the
 * response (never NULL). *timedout, when given, is left untouched. */
pluginresponse_t *plugin_make_call(pluginthread_t *thread, pluginrequest_t *request, int *timedout);
/* Calls func(connector, arg) for each configured connector named in names
 * (comma- or blank-separated, in that order; unknown names skipped), or for
 * every connector not being removed when names is NULL or empty. */
void plugin_foreach_connector(const char *names, pbuf_func_foreach_t func, void *arg);
/* Seconds a caller waits for a library worker's answer (PLUGIN_TIMEOUT). */
int plugin_get_timeout(void);

pluginrequest_t *pluginrequest_create(void);
void pluginrequest_init(pluginrequest_t *request);
void pluginrequest_clear(pluginrequest_t *request);
pluginresponse_t *pluginresponse_create(void);
void pluginresponse_init(pluginresponse_t *response);
void pluginresponse_clear(pluginresponse_t *response);
void pluginthread_free(void *thread);

/* ---- library plugins ---- */

/* Reopens the library when its file changed (or no handle is held); 1 when
 * the record is usable. Called under the record's lock. */
int http_pluginconfig_reload(http_pluginconfig_t *config);
/* Compares the library's modification time with the stored one and marks
 * the record for a reopen when it changed. */
void http_pluginconfig_checktimestamp(http_pluginconfig_t *config);
/* ORs bits into the record's flags under its lock. */
void http_pluginconfig_set_flags(http_pluginconfig_t *config, int bits);
/* Opens a shared library with every symbol resolved at once, visible to
 * later libraries when global is set; one handle per version of a library
 * file, counted: a file that changed since it was loaded is loaded anew. */
void *dll_open2(const char *path, int global);

/* ---- kinds served elsewhere (HTTP endpoints, plugin processes) ---- */

/* Makes the record an HTTP plugin: its pool hooks and presence bytes. */
void plugin_http_init(http_pluginconfig_t *config);
/* One call of an HTTP plugin on a pooled instance; 1. */
int plugin_http_make_call(pluginthread_t *thread, pluginrequest_t *request, pluginresponse_t *response,
                          int *timedout);
/* The pool hooks of an HTTP plugin: an instance's libcurl handle and
 * answer buffer, and their release. */
void *plugin_http_thread_start(void *config, void *pluginconfig);
void plugin_http_thread_stop(void *threadlocal);
/* Makes the record a script plugin served by that program. */
void plugin_yoz_init(http_pluginconfig_t *config, const char *server);
/* One call of a script plugin on a pooled instance; 0. */
int plugin_make_call_yoz(pluginthread_t *thread, pluginrequest_t *request, pluginresponse_t *response);
/* A script plugin's resource hooks: the process of one pooled resource
 * (NULL when it did not start), and its end. */
void *plugin_yoz_thread_start(void *ignored, void *pluginconfig);
void plugin_yoz_thread_stop(void *threadlocal);

#ifdef __cplusplus
}
#endif

#endif
