/*
 * dbplugin.h - what a plugin library needs to serve a database profile.
 *
 * A DB section with PLUGIN names a loaded plugin; every operation of the
 * profile becomes one numbered call of that plugin (20 "db_init" to 25
 * "db_appendid", see pluginabi.h). This header is plain C: a plugin library
 * compiles against it, plugin.h and pluginabi.h, and is linked against
 * nothing of ours; the daemon exports what it declares.
 *
 * Requests as the daemon fills them:
 *   strings     slots 0-3: host, database, user, password of the profile
 *               (slot 4: the table name of "db_appendid"); owned by the
 *               request, NULL for an empty setting
 *   value1      the profile's port ("db_init"), the value type
 *               ("db_appendquoted") or the SQL word code ("db_appendsql")
 *   handle      the connection handle of the last answer
 *   vbuf        the statement of "db_exec"
 *   option      the value of "db_appendquoted" (not owned)
 * Answers read back:
 *   result      0 success; -3 from "db_exec": the server connection is
 *               gone, the daemon opens a new one and repeats once
 *   handle      a new connection handle (kept when not NULL)
 *   value1      "db_init": character code of the server's texts (0 for
 *               ISO-8859-1, 32 UTF-8); "db_exec": number of rows
 *   value2, value3  "db_exec": fields per row, insert id
 *   data        "db_exec": rows, a pbuf_t of db_row_t made with
 *               pbuf_create(n, 0, db_row_free)
 *   data2       "db_exec": column names, a pbuf_t of strings made with
 *               pbuf_create(n, 0, NULL) and xstrdup
 *   text        the SQL text of the three append calls
 * An answer is trusted for no more than it carries: rows or fields that
 * value1 and value2 claim but data does not hold read as NULL.
 */
#ifndef QUZ_DBPLUGIN_H
#define QUZ_DBPLUGIN_H

#include "pbuf.h"
#include "vbuftype.h"
#include "plugin.h"

#ifdef __cplusplus
extern "C" {
#endif

/* One row of a "db_exec" answer: vbuf_t values, NULL for SQL NULL. */
typedef struct db_row_t {
  pbuf_t *fields;
} db_row_t;

/* A row with an empty field list that frees its buffers. */
db_row_t *db_row_create(void);
/* Frees a row and its values; the element-free function of `data`. NULL
 * allowed. */
void db_row_free(void *row);

/* The plugin session of one pooled connection (its driver handle), from
 * a successful "db_init" to "db_close". */
typedef struct db_plugin_t {
  pluginq_t *plugin;                 /* the plugin's call queue */
  void *handle;                      /* the plugin's handle of its last answer */
  http_pluginconfig_t *pluginconfig; /* the plugin's record */
} db_plugin_t;

/* Slots of the request's `strings`. */
enum {
  DB_PLUGIN_HOST = 0,
  DB_PLUGIN_DBNAME = 1,
  DB_PLUGIN_USERNAME = 2,
  DB_PLUGIN_PASSWORD = 3,
  DB_PLUGIN_TABLE = 4
};

/* The call result of "db_exec" that asks for a new connection. */
#define DB_PLUGIN_RESULT_RECONNECT (-3)

#ifdef __cplusplus
}
#endif

#endif
