/*
 * quzlfa.h - the PDU log latency analyser: its records, the running
 * averages, the latency model and the analysis steps, for its main and
 * its tests.
 *
 * Latencies are microseconds in 64 bits: a roundtrip of more than 2,147
 * seconds is an ordinary (large) latency. A response logged before its
 * request gives a negative roundtrip, which has no logarithm: it is
 * counted apart and reported, and enters neither the classes nor the
 * averages nor the models.
 */
#ifndef QUZ_TOOLS_QUZLFA_H
#define QUZ_TOOLS_QUZLFA_H

#include <stdint.h>
#include <stdio.h>
#include <sys/time.h>
#include <time.h>

#include "pbuf.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Where the analysis writes: standard output, unless set. With
 * --summary the pairing, session and model lines go to a null stream and
 * only the connectors' totals reach standard output. */
extern FILE *lfa_out;
FILE *lfa_stream(void);

/* ---- running mean and spread (Welford) ---- */

typedef struct average_t {
  int n;
  double mean;
  double s; /* sum of squared deviations */
} average_t;

void average_init(average_t *a);
void average_add(average_t *a, double x);
/* Adds src into dst: counts summed, means and spreads weighted by count. */
void average_combine(average_t *dst, const average_t *src);
double average_stddev(const average_t *a);
/* The averages are of log(1 + latency): these give microseconds back. */
double average_logmean(const average_t *a);
double average_stddev_left(const average_t *a);
double average_stddev_right(const average_t *a);

/* ---- one log line ---- */

typedef enum {
  CONNECT_OUT = 1,
  CONNECT_IN = 2,
  DISCONNECT = 3,
  READ_OP = 4,
  WRITE_OP = 5
} pdutype_t;

typedef struct pdu_t {
  int pdutype;
  struct tm tm;      /* local time of the line */
  struct timeval tv; /* the same in seconds and microseconds */
  int data_coding;
  int esm_class;
  int registered_delivery;
  int isreply;
  int trn;            /* -1 when absent */
  char *opname;       /* owned, or NULL */
  char *split_value;  /* owned, or NULL */
  char *filter_value; /* owned, or NULL */
} pdu_t;

void pdu_free(pdu_t *pdu);

/* ---- latency model ---- */

#define SMOOTH_STAGES 8

typedef struct median_t {
  int filled;       /* 1 once five values came */
  int next_ix;      /* 0 to 4 */
  double current;   /* median of the last five; -1 until filled */
  double values[9]; /* the last five, as a ring */
  double values2[9];/* the same, sorted */
} median_t;

typedef struct smooth_t {
  double alpha;
  double alpha_target;
  double expected;           /* level on the log scale; -1 before any sample */
  double factors[4][256];    /* by hour, data coding, ESM class, registered delivery */
  median_t median[SMOOTH_STAGES];
} smooth_t;

void smooth_init(smooth_t *m, double rate);
/* One learning step with latency v (microseconds, not negative). */
void smooth_update(smooth_t *m, int64_t v, const pdu_t *request, const pdu_t *response,
                   int with_medians);
/* 1 when the deeper median stages agree within a factor of two. */
int smooth_stable(const smooth_t *m);
void smooth_report(const smooth_t *m, const char *direction);
/* Adds a value to one stage; 1 when it completed a group of five. */
int median_update(median_t *stage, double value);
/* Subtracts the mean of the factors beyond alpha/10 from them when at
 * least five are; returns four times that mean (the level's shift). */
double smooth_normalize(smooth_t *m);

/* ---- latency statistics ---- */

#define LFA_CLASSES 64
enum { DIRECTION_OUTGOING = 0, DIRECTION_INCOMING = 1 };

typedef struct buckets_t {
  int buckets[LFA_CLASSES];
  average_t avg; /* of log(1 + latency) */
} buckets_t;

typedef struct statistics_t {
  long last_hour;     /* absolute hour of the bucket being filled; -1 at start */
  int current_index;  /* its hour of day; -1 at start */
  int n_slow[24];
  int n_really_slow[24];
  int n_negative;     /* roundtrips whose response was logged before the request */
  buckets_t current_bucket;
  buckets_t latency_buckets[24];
} statistics_t;

/* The class of a latency: v for 1 to 3, ceil(2 log2 v) up to 63 above;
 * -1 for 0 and for negative values, which are not counted. */
int latency_class(int64_t v);
/* The limit printed for a class. */
unsigned latency_class_limit(int cls);

void statistics_init(statistics_t *s);
void statistics_roundtrip(statistics_t *s, int64_t x, const pdu_t *response, double tolerance,
                          const char *direction, const char *split_value);
void statistics_flush_bucket(statistics_t *s, double tolerance, const char *direction,
                             const char *split_value);
/* Adds the histories and slow counters of src into dst; with clear they
 * are emptied in src. The bucket being filled stays with src. */
void statistics_merge(statistics_t *dst, statistics_t *src, int clear);
/* The report: with a connector name the total line (and with details the
 * hours' tables), without one the all-hours line with its class table. */
void statistics_report_latency(const statistics_t *s, const char *direction, const char *connector,
                               int details);

typedef struct keyed_stats_t {
  char *value; /* the split value, "" when not split */
  statistics_t stats_outgoing;
  statistics_t stats_incoming;
} keyed_stats_t;

/* A keyed list is a pbuf_t of keyed_stats_t. */
pbuf_t *keyed_list_create(void);
keyed_stats_t *keyed_list_get(pbuf_t *list, const char *value);
void keyed_list_report_latency(pbuf_t *list, const char *connector, int details);
void keyed_list_merge(pbuf_t *dst, pbuf_t *src, int clear);

/* ---- the analysis ---- */

/* Instance numbers above this are refused with a message. */
#define QUZLFA_MAX_INSTANCE 99999

typedef struct lfa_connector_t {
  pbuf_t *stats;       /* keyed list */
  char *name;
  pbuf_t *sessions;    /* session_t by instance number */
  smooth_t smooth[2];  /* outgoing, incoming; rate 1e-4 */
} lfa_connector_t;

typedef struct session_t {
  int last_summary_at;        /* day of month of the last daily summary; 0 at start */
  lfa_connector_t *connector; /* not owned */
  int instance;
  int notified_slow[2];
  pbuf_t *stats;              /* keyed list */
  smooth_t smooth[2];         /* rate 0.01 */
  pbuf_t *unmatched_pdus_outgoing;
  pbuf_t *unmatched_pdus_incoming;
} session_t;

typedef struct quz_t {
  double tolerance;
  pbuf_t *connectors; /* lfa_connector_t, newest first */
  char *split_key;    /* "" when none */
  char *filter_key;   /* "" when none */
  char *filter_value;
} quz_t;

quz_t *quz_create(void);
void quz_free(quz_t *q);
/* Reads one line into a new pdu_t, or NULL when the line is dropped
 * (no match, ENQUIRE_LINK, filtered). The session is found or made. */
pdu_t *quz_parse_line(quz_t *q, const char *text, size_t len, session_t **session);
/* Takes one kept line over. */
void quz_handle_pdu(quz_t *q, session_t *s, pdu_t *pdu);
void session_update_pdu(quz_t *q, session_t *s, pdu_t *pdu, int direction);
void session_close(quz_t *q, session_t *s);
void quz_close_sessions(quz_t *q);
void quz_report_connectors(quz_t *q);

/* Exit status of a bad command line or of logs that cannot be read. */
#define QUZLFA_EXIT_FAILED 1

/* Runs quzlfa with the command line: its exit status, 0 or
 * QUZLFA_EXIT_FAILED. */
int quzlfa_main(int argc, char **argv);

#ifdef __cplusplus
}
#endif

#endif
