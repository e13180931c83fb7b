/*
 * routelog.h - the route log: per message id, the message's status and its
 * main attributes from the moment it is queued to its last delivery
 * report, so that status queries can be answered after the message has
 * left the queues.
 *
 * Two forms: with ROUTELOGDB the rows of the SQL tables `routelog`,
 * `messageoption` and `messagebody` of the global database profile;
 * without it a local store of status records trimmed to ROUTELOGSIZE.
 * What a statement carries follows the option states of the entry: an
 * insert every option not yet saved, an update the options changed or
 * deleted since; every option written is marked saved afterwards.
 *
 * Every text that enters a statement (ids, addresses, option values) is
 * quoted by the database driver; a message id given from outside must
 * look like an id (digits, or a UUID) or nothing is run for it.
 */
#ifndef QUZ_ROUTELOG_H
#define QUZ_ROUTELOG_H

#include "std.h"
#include "vbuftype.h"
#include "pbuf.h"
#include "yrp.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct qe_t QE;
typedef struct DBH DBH;
typedef struct dynconf3_t dynconf3_t;
typedef struct dlrinfo_t dlrinfo_t;

/* ROUTELOGSIZE when ROUTELOGSIZE is not set. */
#define DEFAULT_ROUTELOG_MAXSIZE 100000
extern const int default_routelog_maxsize;

/* Taken at every apply, read by every thread that routes. */
extern QUZ_ATOMIC(int) routelog_maxsize; /* 0: the route log is off */
extern QUZ_ATOMIC(int) routelogdb;       /* above 0: the SQL form */

/* The statement builder of one insert or update. */
typedef struct routelog_lists_t {
  int deleted;              /* the walk over deleted options */
  int enable_messagebody;
  int enable_messageoption;
  int for_update;
  int got_destaddr;
  QE *qe;
  DBH *dbh;
  pbuf_t *update_externals; /* vbuf_t: "SET data=<value> WHERE optionkey=<key>" */
  vbuf_t username;
  vbuf_t insert_sql;        /* insert: column list; update: "col=value" pairs */
  vbuf_t body_sql;
  vbuf_t insert_external_sql;
  vbuf_t insert_sql_values;
  vbuf_t update_sql;
  vbuf_t delete_sql_values;
} routelog_lists_t;

/* A message trace read back. */
typedef struct routelogentry_t {
  char *id;
  yrp_oh_t oh;
} routelogentry_t;

/* Reads ROUTELOGSIZE and ROUTELOGDB (NULL: the configuration in use). */
void routelog_refresh(dynconf3_t *conf);
/* routelog_refresh, then opens the local store when the SQL form is not
 * used: its result (non-zero stops the start-up), else 0. */
int routelog_init(dynconf3_t *conf);
/* The start-up check of the SQL form after the first apply: without a
 * usable global database profile it is switched off (logged). */
void routelog_load(void);
/* Writes what waits for the database (for up to ten seconds; what is
 * left then is logged as lost) and closes the local store. */
void routelog_destroy(void);
/* Waits up to msecs until the route-log writes made before the call are
 * in the database: 0, or -1 (some wait, or the database is away). */
int routelog_sync(int msecs);
/* Writes the status changes the local store still holds back (the main
 * loop calls it every second). */
void routelog_flush(void);

/* Logs a message when it is queued (an entry logged before is updated). */
void routelog_add(QE *qe, int status, const char *outconname, int enable_messagebody,
                  int enable_messageoption);
/* Records a later status of a message. */
void routelog_update(QE *qe, int status, const char *outconname, int enable_messagebody,
                     int enable_messageoption);
/* Records the status of a delivery report for a message id. */
void routelog_updatestatus(const char *id, const dlrinfo_t *info);
/* The trace of a message, or NULL; freed with routelogentry_free. */
routelogentry_t *routelog_find(const char *id);

/* The status value written: the number below 9, else an expression that
 * keeps a stored final status (1 to 7). */
void routelog_new_status_value(vbuf_t *sql, int status);
/* 1 when text may be used as a message id in a statement: 1 to 36
 * characters, decimal digits or a UUID (hex digits and dashes). */
int routelog_valid_id(const char *id);

void routelog_lists_init(routelog_lists_t *lists, QE *qe, DBH *dbh, int for_update,
                         int enable_messagebody, int enable_messageoption);
void routelog_lists_clear(routelog_lists_t *lists);
/* Per-option step of the statement builder (a qe_foreach_option step). */
void routelog_lists_handle_option(yrp_option_t *option, void *lists);
/* Queues "INSERT INTO ..." + columns + ") VALUES (" + values + ")" for
 * the route log's writer. */
void routelog_enqueue(DBH *dbh, const vbuf_t *sql, const vbuf_t *values);

routelogentry_t *rle_create(const char *id);
void routelogentry_free(routelogentry_t *entry);

#ifdef __cplusplus
}
#endif

#endif
