/*
 * connector_log.h - the event record of the connector event log and the
 * steps that build event lines and connectorlog rows. Shared by the event
 * log module and its tests; the rest of the system uses connector.h.
 */
#ifndef QUZ_CONNECTOR_LOG_H
#define QUZ_CONNECTOR_LOG_H

#include "connector_services.h"
#include "connector_admin.h"
#include "dbprofile.h"

#ifdef __cplusplus
extern "C" {
#endif

/* One event. The reason text is not owned; the record is freed by
 * connector_log (or logdata_free when it is never logged). */
struct logdata_t {
  int errcode;
  int flags;            /* LOGDATA_ bits */
  const char *reason;   /* NULL or "" for none */
  QE *qe;               /* the entry the event is about (not owned) */
  qepdu_t *qepdu;       /* the PDU the event is about (not owned) */
  vbuf_t *udhbuf;       /* owned */
  vbuf_t notebuf;       /* the head of the event line, over notedata */
  char notedata[256];
};

/* What logdata_print_option needs besides the option. */
typedef struct logdata_printstate_t {
  vbuf_t *line;
  const QE *qe;
  int lognames;         /* print keywords instead of numbers */
  int logmessage;       /* bytes of MESSAGE shown; 0 none */
} logdata_printstate_t;

/* Formats the event line for the record into line (time stamp given as
 * text); the head also goes to the record's notebuf. */
void logdata_printon(connectorchild_t *cc, logdata_t *data, int event, const char *timetext,
                     vbuf_t *line);
/* One option of an event line (a qe_foreach_option step; arg is a
 * logdata_printstate_t). */
void logdata_print_option(yrp_option_t *option, void *arg);

/* Inserts the record into connectorlog through the default profile. Entries
 * that must never be stored are not written. */
void logdata_savedb(connectorchild_t *cc, logdata_t *data, int event, time_t now);

/* One column of a connectorlog row: its name goes to cols, its value,
 * quoted for the column's type by the connection, to vals. A column the
 * table lacks, or one already given, is left out. */
typedef struct logdata_sql_t {
  DBH *dbh;
  const void *table;    /* the table description */
  vbuf_t *cols;
  vbuf_t *vals;
  unsigned char used[256]; /* option keys already given a column */
  int skip_pduseq;      /* the record's PDU gives pduseq */
} logdata_sql_t;
void logdata_append_sql_int(logdata_sql_t *sql, int key, int value);
void logdata_append_sql_str(logdata_sql_t *sql, int key, const char *text, int len);
void logdata_append_sql_vbuf(logdata_sql_t *sql, int key, const vbuf_t *value);
void logdata_append_sql_time(logdata_sql_t *sql, int key, time_t value);
/* A qe_foreach_option step; arg is a logdata_sql_t. */
void logdata_append_option(yrp_option_t *option, void *arg);

/* The text of a connection line (without display name), as written to
 * the PDU log; empty for events other than CONNECT and DISCONNECT. */
void connector_logpdu_connection_text(vbuf_t *text, int event, int incoming, int error,
                                      const char *remoteip, const quz_ipaddr_t *address,
                                      const char *remoteport, const char *tlsversion);

#ifdef __cplusplus
}
#endif

#endif
