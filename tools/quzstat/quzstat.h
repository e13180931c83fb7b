/*
 * quzstat.h - one status report of a running quzd as a fixed-width table:
 * the connectors (default), the database profiles, the plugin queues, the
 * connector groups, or the replication peers.
 */
#ifndef QUZ_QUZSTAT_H
#define QUZ_QUZSTAT_H

#include <stdio.h>

#include "buff.h"
#include "yrp.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct quzstat_options_t {
  int detailed;         /* instance lines */
  int db;               /* the reports; the first set one runs */
  int plugin;
  int groups;
  int orvane;
  int wide;             /* the name column is not fitted to the terminal */
  char *selected_entry; /* --entry: one connector or database profile */
  char *selected_user;  /* --client: instance lines of this user only */
  int format;           /* connector table layout, 1 or 2 */
  int skip_inactive;    /* --nz */
  int namewidth;        /* width of the name column; 0 until set */
  int isadmin;          /* from the LOGON reply */
} quzstat_options_t;

extern quzstat_options_t quzstat_opts;

/* The name column for a terminal of that many columns. */
int quzstat_fit_namewidth(int columns);
/* The delay text of a replication peer last heard from secs ago
 * (negative: never) into buf. */
const char *quzstat_delay_text(int secs, char *buf, size_t size);

/* Exit status of a report the server refused or did not answer (1 to 5
 * are the start-up's). */
#define QUZSTAT_EXIT_FAILED 6

/* The tables of the replies, after a reply was read: 0, or -1 when the
 * reply carries a refusal (told on standard error). */
int print_connector_report(FILE *out, const yrp_oh_t *reply);
int print_db_report(FILE *out, const yrp_oh_t *reply);
int print_plugin_report(FILE *out, const yrp_oh_t *reply);
int print_group_report(FILE *out, const yrp_oh_t *reply);
int print_orvane_report(FILE *out, const yrp_oh_t *reply);

/* One report over the connection, printed to standard output: 0, or -1
 * when it was refused or its reply did not come (told on standard error). */
int generate_stats(BUFF *fb);
int generate_dbstats(BUFF *fb);
int generate_plugin_stats(BUFF *fb);
int generate_group_stats(BUFF *fb);
int generate_orvane_stats(BUFF *fb);
/* Runs the report the options choose: the tool's exit status, 0 or
 * QUZSTAT_EXIT_FAILED. */
int quzstat_run(BUFF *fb);
/* Frees the texts of the options. */
void quzstat_clear(void);

#ifdef __cplusplus
}
#endif

#endif
