/*
 * dbschema.h - the schema version of the server's database tables and the
 * step-by-step upgrade to the current version.
 *
 * The version lives in the system table (row keyname 'quzschema'). At
 * start the server accepts the current version, warns about one that is a
 * little old and refuses anything older or newer. The upgrade appends one
 * statement list from the version found up to the current one and runs it
 * (`--upgradedb`) or prints it (`--upgradesql`); it only alters existing
 * tables, which an SQL script outside the server creates.
 */
#ifndef QUZ_DBSCHEMA_H
#define QUZ_DBSCHEMA_H

#include <stdio.h>

#include "dbprofile.h"
#include "pbuf.h"

#ifdef __cplusplus
extern "C" {
#endif

/* The version this server is built for, and the oldest it runs on. */
#define QUZ_SCHEMA_VERSION 46
#define QUZ_SCHEMA_OLDEST_ACCEPTED 39

/* One upgrade statement. */
typedef struct db_cmd_t {
  int critical; /* 1: a failure stops the upgrade */
  vbuf_t sql;
  DBH *dbh;     /* the connection to run it on */
} db_cmd_t;

/* The state of one upgrade run. */
typedef struct quz_runsql_t {
  int status;   /* 0, or the failing statement's error code (14: no result) */
  int forreal;  /* 1 run, 0 print */
  char *badcmd; /* copy of the failing statement */
  FILE *out;    /* where statements and progress are written */
} quz_runsql_t;

/* 0 to go on, -1 to refuse; sets globalprofile_schema. */
int quz_versioncheck(void);
/* The schema version in *version; -1 (and *version -1) when the row is
 * missing or the query fails. */
int quz_loadversions(int *version);
/* Runs (forreal 1) or prints (0) the upgrade; 0 on success or when nothing
 * was needed, non-zero on refusal or failure. *any becomes 1 when the
 * schema was not current. Asks on standard error and reads the answer from
 * standard input unless --yes was given. */
int quz_upgradeschema(int forreal, int *any);
/* The same with the answer read from `in` and all text written to `out`. */
int quz_upgradeschema2(int forreal, int *any, FILE *in, FILE *out);

/* Statement builders; list holds db_cmd_t (element-free db_cmd_free). */
void quz_append_describe(pbuf_t *list, DBH *dbh, const char *table);
void quz_append_cmd(pbuf_t *list, DBH *dbh, int critical, const char *word, const char *table,
                    const char *args);
void quz_set_version(pbuf_t *list, DBH *dbh, const char *keyname, int version);
void quz_runsql(db_cmd_t *cmd, quz_runsql_t *state);
void db_cmd_free(void *cmd);

#ifdef __cplusplus
}
#endif

#endif
