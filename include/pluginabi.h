/*
 * pluginabi.h - what a plugin library exports and how it is called.
 *
 * A plugin library is a shared object that the daemon opens by the path of
 * a PLUGIN section's LIBRARY key. Every export is optional and looked up by
 * name when the library is opened; a call the library does not export is
 * answered 0 without calling anything. The configuration object returned
 * by "create_config" is handed first to every other entry point; the
 * thread-local object of "plugin_thread_start" is found in the request's
 * `threadlocal`. A positive result refuses (receive, send, route) or
 * reports; the daemon adds the plugin's OFFSET to it before use.
 *
 * Plain C: a library may be written in C against this header and plugin.h.
 */
#ifndef QUZ_PLUGINABI_H
#define QUZ_PLUGINABI_H

#ifdef __cplusplus
extern "C" {
#endif

typedef struct pluginrequest_t pluginrequest_t;
typedef struct pluginresponse_t pluginresponse_t;

/* A numbered call: configuration object, request, response to fill. */
typedef int (*plugin_func_t)(void *config, pluginrequest_t *request, pluginresponse_t *response);
/* "create_config": the plugin's name and its CONFIG text. */
typedef void *(*plugin_createconfigfunc_t)(char *name, char *configstr);
/* "destroy_config" and "plugin_thread_stop". */
typedef void (*plugin_destroyconfigfunc_t)(void *object);
/* "plugin_thread_start": configuration object and the plugin's record. */
typedef void *(*plugin_createthreadconfigfunc_t)(void *config, void *pluginconfig);

/* Call numbers and the names a library exports for them. */
enum {
  PLUGIN_CALL_BEFORE_RECEIVE = 1, /* "before_receive" */
  PLUGIN_CALL_BEFORE_SEND = 2,    /* "before_send" */
  PLUGIN_CALL_AFTER_SEND = 3,     /* "after_send" */
  PLUGIN_CALL_AFTER_DLR = 4,      /* "after_dlr" */
  PLUGIN_CALL_ROUTE = 5,          /* "route" */
  /* 6 "before_route": PLUGIN_CALL_BEFORE_ROUTE in plugin.h */
  PLUGIN_CALL_AFTER_RELOAD = 7,   /* "after_reload" */
  PLUGIN_CALL_BEFORE_DLR = 8,     /* "before_dlr" */
  PLUGIN_CALL_CREATE_CONFIG = 9,  /* "create_config" */
  PLUGIN_CALL_DESTROY_CONFIG = 10, /* "destroy_config" */
  PLUGIN_CALL_DB_INIT = 20,       /* "db_init" ... "db_appendid" are 20 to 25 */
  PLUGIN_CALL_DB_CLOSE = 21,
  PLUGIN_CALL_DB_EXEC = 22,
  PLUGIN_CALL_DB_APPENDQUOTED = 23,
  PLUGIN_CALL_DB_APPENDSQL = 24,
  PLUGIN_CALL_DB_APPENDID = 25
};

/* Driver call numbers (driver libraries and script drivers). */
typedef enum dll_funcno_t {
  DLL_FUNCNO_DRIVER_INIT = 26,
  DLL_FUNCNO_ENCODE_LOGIN = 27,
  DLL_FUNCNO_ENCODE_MESSAGE = 28,
  DLL_FUNCNO_ENCODE_POLL = 29,
  DLL_FUNCNO_ENCODE_LOGOUT = 30,
  DLL_FUNCNO_SET_MESSAGE_STATUS = 31,
  DLL_FUNCNO_SET_MESSAGE_STATUS2 = 32,
  DLL_FUNCNO_TRANSPORT_INIT = 33,
  DLL_FUNCNO_TRANSPORT_FREE = 34,
  DLL_FUNCNO_TRANSPORT_WRITE = 35,
  DLL_FUNCNO_TRANSPORT_WRITE2 = 36,
  DLL_FUNCNO_TRANSPORT_READ = 37,
  DLL_FUNCNO_TRANSPORT_READ2 = 38,
  DLL_FUNCNO_URLHANDLER = 39,
  DLL_FUNCNO_LAST = 40
} dll_funcno_t;

/* The result of a call that did not complete (no instance, caller ending,
 * no answer in time). */
#define PLUGIN_RESULT_NOT_COMPLETED 17

#ifdef __cplusplus
}
#endif

#endif
