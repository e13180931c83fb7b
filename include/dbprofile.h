/*
 * dbprofile.h - SQL database profiles, pooled connections and result sets.
 *
 * Every SQL access goes through a profile: the connection settings of one
 * DB section, a pool of connections (DBH) and six driver entry points
 * filled by the driver registered for the section's TYPE. Callers build
 * statement text in a vbuf_t with the helpers below, run it on a pooled
 * connection and read the rows of a dbresult_t.
 *
 * Quoting rule: a value from outside enters a statement only through
 * db_appendquoted / db_appendstring / db_appendstring2, which use the
 * connected driver's own escaping; nothing else may splice text into SQL.
 *
 * Every statement and a summary of its result go to the profile's own log
 * file, "db." followed by the profile's name. Row dumps are written only at
 * debug level, and columns that hold passwords are masked.
 *
 * Locking: a pooled connection is used by one thread at a time; the driver
 * holds the connection's `lock` while it uses the client handle. The
 * profile `lock` guards the reloadable fields and `charset`. Lock order:
 * connection lock, then profile lock.
 */
#ifndef QUZ_DBPROFILE_H
#define QUZ_DBPROFILE_H

#include "std.h"
#include "vbuftype.h"
#include "pbuf.h"
#include "mutex.h"
#include "yrp.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct dynconf3_t dynconf3_t;
typedef struct pool_t pool_t;
typedef struct service_t service_t;

typedef enum {
  DB_TYPE_MYSQL = 0,
  DB_TYPE_MONGODB = 1 /* a value only: no driver */
} db_type_t;

typedef enum {
  DB_STATE_CLOSED = 0,
  DB_STATE_BOUND = 1,
  DB_STATE_ERROR = 2
} db_state_t;

/* SQL words of db_appendsql. */
enum {
  DB_SQL_DESCRIBE = 1,
  DB_SQL_DATETIME = 2,
  DB_SQL_VARCHAR = 3
};

/* Bit of DBH.flags: reopen the connection before its next use. */
#define DBH_FLAG_RELOAD 0x1
/* The holder deals with a lost server itself: a statement on such a
 * connection is not retried by the driver, a missing connection is tried
 * once instead of waited for, and a failure for want of a connection
 * gives the error DB_ERR_NO_CONNECTION or a lost-connection code
 * (db_error_is_connection). */
#define DBH_FLAG_NOWAIT 0x2
/* The error of a statement that found no connection and could not open one. */
#define DB_ERR_NO_CONNECTION 2002

/* One row: nfields owned buffers; NULL stands for SQL NULL or an empty value. */
typedef vbuf_t **dbrow_t;

typedef struct dbresult_t {
  int64_t lastid;    /* insert id of the statement, 0 when none */
  int currow;        /* next row for dbresult_fetchrow */
  int err;           /* error code of the execution */
  int nfields;
  int nrows;
  dbrow_t *rows;     /* nrows rows */
  pbuf_t *colnames;  /* owned column names, NULL when the driver gives none */
  void *rs;          /* the driver's own result, not owned */
} dbresult_t;

typedef struct DBH DBH;
typedef struct dbprofile_t dbprofile_t;

/* Driver entry points; each takes the connection first. */
typedef int (*db_func_init_t)(DBH *dbh);
typedef void (*db_func_appendquoted_t)(DBH *dbh, vbuf_t *vbuf, const yrp_option_t *option, int valuetype);
typedef int (*db_func_appendsql_t)(DBH *dbh, vbuf_t *vbuf, int word);
typedef void (*db_func_appendid_t)(DBH *dbh, vbuf_t *vbuf, const char *table);
typedef void (*db_func_close_t)(DBH *dbh);
/* Runs one statement; on success sets dbh->dbresult to a new result whose
 * values are converted to charset, and returns 0; *err gets the client's
 * error code. */
typedef int (*db_func_exec_t)(DBH *dbh, const vbuf_t *sql, int charset, int *err);

struct dbprofile_t {
  db_type_t type;
  int instances;       /* INSTANCES: the pool's maximum at creation */
  int charset;         /* code of the server's texts: 0 unknown, 3 ISO-8859-1, 32 UTF-8 */
  int write_concern;   /* kept, not read here */
  int schema_version;  /* kept, not read here */
  char *dbtype;        /* the TYPE text */
  char *name;          /* the section's name */
  char *host;          /* these five NULL when empty */
  char *dbname;
  char *username;
  char *password;
  char *socket;
  char *pluginname;
  char *replicaname;   /* kept, not read here */
  mutex_t *lock;       /* reloadable fields and charset */
  pbuf_t *addresses;   /* url_t, in the order to try */
  vbuf_t port;         /* decimal text */
  pool_t *dbhs;        /* the connections */
  db_func_init_t func_init;
  db_func_appendquoted_t func_appendquoted;
  db_func_appendsql_t func_appendsql;
  db_func_appendid_t func_appendid;
  db_func_close_t func_close;
  db_func_exec_t func_exec;
  char *credit_service_name;
  /* TLS to the server: `ssl` asks for it; the server certificate is then
   * verified (against `ssl_cafile` when set, else the system's trust
   * store) unless SSL_VERIFY 0 turned that off explicitly. */
  int ssl;
  int ssl_verify;
  char *ssl_cafile;
};

struct DBH {
  dbprofile_t *profile;
  int instance;        /* live connections of the pool when this one was made */
  int flags;           /* DBH_FLAG_RELOAD */
  db_state_t state;
  void *dbh;           /* the driver's connection handle */
  dbresult_t *dbresult; /* result of the last statement, owned by the fetcher */
  mutex_t *lock;       /* held by the driver while it uses the handle */
  time_t opened_at;    /* monotonic seconds of the last reopen */
  /* Why the last open failed: the address and the driver's reason ("" when
   * it did not fail or the driver does not say). */
  char error[256];
};

typedef void (*db_registrar_t)(dbprofile_t *profile);

typedef struct db_registrar_entry_t {
  int type;
  const char *dbtype; /* not copied */
  db_registrar_t registrar;
} db_registrar_entry_t;

typedef void (*db_profile_func_t)(dbprofile_t *profile, void *arg);
/* Called with a DBH* and the argument (the pool's signal function). */
typedef void (*db_instance_func_t)(void *dbh, void *arg);

/* Globals: written only at start-up (before the connector threads start)
 * and at shutdown, never by a refresh, which changes only each profile's
 * reloadable fields under its lock and adds new profiles under the list's
 * lock; a new DBPROFILE or TABLE_PREFIX takes a restart. The profiles
 * themselves are reached through db_findprofile and db_foreachprofile. */
extern pbuf_t *registrars;           /* db_registrar_entry_t */
extern vbuf_t tableprefix;           /* TABLE_PREFIX */
extern dbprofile_t *globalprofile;   /* the profile named by DBPROFILE, or NULL */
extern int globalprofile_schema;     /* its schema version, -1 until checked */

/* --- life cycle ---------------------------------------------------------- */
void db_add_registrar(int type, const char *dbtype, db_registrar_t registrar);
void db_clear_registrars(void);
/* 0, or -1 when any DB section could not be made into a profile. */
int db_createall(dynconf3_t *conf);
void db_reloadall(dynconf3_t *conf);
void db_destroy(void);
dbprofile_t *db_findprofile(const char *name);
void db_foreachprofile(db_profile_func_t func, void *arg);
void dbprofile_foreach_instance(dbprofile_t *profile, db_instance_func_t func, void *arg);
void dbprofile_lock(dbprofile_t *profile);
void dbprofile_unlock(dbprofile_t *profile);
void dbprofile_free(void *profile);
service_t *db_get_credit_service(dbprofile_t *profile);

/* --- connections --------------------------------------------------------- */
DBH *dbh_fetch(dbprofile_t *profile);
void dbh_release(DBH *dbh);
/* Whether the profile's database answers: 0 when a pooled connection is
 * open or one attempt to open it succeeds, else -1 with the reason (the
 * address and the driver's error) in why. Unlike a statement, which waits
 * for a lost server and ends the process when it stays away, this returns
 * at once: for the checks made before a server or a maintenance run
 * starts. */
int dbprofile_check(dbprofile_t *profile, vbuf_t *why);
/* The pool's creator and destructor. */
void *dbh_create(const void *profile);
void dbh_free(void *dbh);
void dbh_flag_reload(void *dbh, void *arg);
/* A connection of the profile outside its pool, with these DBH_FLAG_
 * flags, for a holder that keeps it to itself (the route log's writer);
 * closed and freed with dbh_free. */
DBH *dbh_open_own(dbprofile_t *profile, int flags);
/* A connection record that never opens, for quoting values without
 * waiting for the server (the built-in driver escapes with the client
 * library then), or NULL when the profile's driver needs a connection to
 * quote; freed with dbh_free. */
DBH *dbh_create_offline(dbprofile_t *profile);
/* db_mysql_exec_batch on a connection of the built-in driver; -2 (nothing
 * run) for another driver, whose holder runs the statements one by one. */
int db_exec_batch(DBH *dbh, const vbuf_t *sql, int *done, int *err);

/* --- running statements -------------------------------------------------- */
/* charset is the code of sql and of the wanted row values (3 ISO-8859-1,
 * 32 UTF-8). The caller owns the result. */
dbresult_t *dbh_fetch_sql(DBH *dbh, const vbuf_t *sql, int charset);
void dbh_run_sql(DBH *dbh, const vbuf_t *sql);
/* Whether a statement's error means the server could not be reached or
 * the connection was lost (the statement may or may not have run). */
int db_error_is_connection(int err);
dbresult_t *db_fetch_sql2(dbprofile_t *profile, const vbuf_t *sql, int charset);
dbresult_t *db_fetch_sql(dbprofile_t *profile, const vbuf_t *sql);
/* 0 when the statement succeeded, -1 otherwise. */
int db_run_sql(dbprofile_t *profile, const vbuf_t *sql);
int db_exec(DBH *dbh, const vbuf_t *sql, int charset, int *err);

dbresult_t *dbresult_create(void);
void dbresult_free(dbresult_t *result);
dbrow_t dbresult_fetchrow(dbresult_t *result);

/* --- building statements ------------------------------------------------- */
void db_appendquoted(DBH *dbh, vbuf_t *vbuf, const yrp_option_t *option, int valuetype);
void db_append_quoted_option(vbuf_t *vbuf, const yrp_option_t *option, int valuetype);
void db_appendstring2(DBH *dbh, vbuf_t *vbuf, const char *text, int len);
void db_appendstring(DBH *dbh, vbuf_t *vbuf, const char *text);
void db_appendsql(DBH *dbh, vbuf_t *vbuf, int word);
void db_appendid(DBH *dbh, vbuf_t *vbuf, const char *table);
void db_appendtablename(vbuf_t *vbuf, const char *name);

/* --- the MySQL driver ---------------------------------------------------- */
void db_mysql_register(dbprofile_t *profile);
int db_mysql_init(DBH *dbh);
void db_mysql_close(DBH *dbh);
int db_mysql_exec(DBH *dbh, const vbuf_t *sql, int charset, int *err);
void db_mysql_appendquoted(DBH *dbh, vbuf_t *vbuf, const yrp_option_t *option, int valuetype);
/* Runs statements separated by semicolons in one round trip on a
 * DBH_FLAG_NOWAIT connection: 0 when all ran; -1 with *done the number
 * that ran before the one that failed with *err (the rest did not run). */
int db_mysql_exec_batch(DBH *dbh, const vbuf_t *sql, int *done, int *err);

/* --- plugin-served profiles ---------------------------------------------- */
/* Fills the six entry points with plugin calls 20 to 25 (dbplugin.h). */
void db_plugin_register(dbprofile_t *profile);
int db_plugin_init(DBH *dbh);
void db_plugin_close(DBH *dbh);
/* A call result of -3 opens the plugin session again and repeats once. */
int db_plugin_exec(DBH *dbh, const vbuf_t *sql, int charset, int *err);
/* Quoted by the profile itself when the plugin does not quote. */
void db_plugin_appendquoted(DBH *dbh, vbuf_t *vbuf, const yrp_option_t *option, int valuetype);
int db_plugin_appendsql(DBH *dbh, vbuf_t *vbuf, int word);
void db_plugin_appendid(DBH *dbh, vbuf_t *vbuf, const char *table);
/* A request of the given call with the profile's settings in `strings`. */
typedef struct pluginrequest_t pluginrequest_t;
pluginrequest_t *db_plugin_initrequest(DBH *dbh, int function);

#ifdef __cplusplus
}
#endif

#endif
