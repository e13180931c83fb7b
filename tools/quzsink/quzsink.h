/*
 * quzsink.h - the test message sink: a message centre (SMPP, UCP, CIMD2)
 * or mail server (SMTP) that answers the gateway's outgoing connectors.
 * The records and steps are exposed for the program's main and its tests.
 */
#ifndef QUZ_TOOLS_QUZSINK_H
#define QUZ_TOOLS_QUZSINK_H

#include <sys/time.h>
#include <time.h>

#include "buff.h"
#include "cond.h"
#include "listtype.h"
#include "mutex.h"
#include "vbuftype.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Process-wide settings, read from the command line before any thread
 * starts and read-only afterwards. */
typedef struct sink_settings_t {
  char port[32];        /* listening port, "10000" */
  char address[64];     /* listening address, "127.0.0.1" */
  int nthreads;         /* acceptor threads: sessions served at once */
  int dlr;              /* send delivery reports */
  int satreply;         /* send replies with the addresses exchanged */
  int dlr_before_reply; /* responses wait for the report delay as well */
  int response_delay;   /* seconds: bound of the random delay of responses */
  int dlr_delay;        /* seconds: bound of the random delay of reports */
  int sat_delay;        /* seconds: bound of the random delay of SAT replies */
  int dlr_multiply;     /* reports per message */
  int dlr_skip;         /* UCP: operations 53 left unanswered per one answered */
  int random_drop_response; /* drop one response in this many (0: none) */
  long count;           /* UCP, CIMD2: after this many messages answered, say so (0: never) */
} sink_settings_t;

extern sink_settings_t sinkcfg;

/* The stop flag that a loopback peer sets with "exit"; every thread
 * polls it. */
int sink_exit_requested(void);
void sink_request_exit(void);
void sink_clear_exit(void);

typedef enum {
  MSG_NORMAL = 0,   /* a response: delayed and maybe dropped */
  MSG_DLR = 1,      /* a delivery report */
  MSG_SATREPLY = 2, /* a reply with the addresses exchanged */
  MSG_NODELAY = 3   /* written at once, ahead of everything */
} msgtype_t;

/* One queued write. */
typedef struct data_t {
  msgtype_t msgtype;
  time_t send_at; /* due time in whole seconds */
  vbuf_t data;    /* the bytes, owned */
  unsigned long seq; /* order of queuing: writes due together go in it */
} data_t;

typedef struct sink_t sink_t;
typedef int (*dialog_func_t)(sink_t *sink);

/* The options record, one per acceptor thread and one per connection. */
struct sink_t {
  int threadno;         /* acceptor number; 0 in connection records */
  int nmails;           /* messages: received per connection, or ids handed out (UCP, acceptor) */
  struct timeval start; /* login, bind or HELO */
  struct timeval stop;  /* last message */
  dialog_func_t func;
  BUFF *fb;             /* the connection */
  mutex_t *lock;        /* shared by all records: the counters */
  list_t *replies;      /* data_t ordered by due time */
  int done;             /* the dialog has ended: the writer stops */
  sink_t *parent;       /* the acceptor of a connection */
  int exit_allowed;     /* the peer is on this host: it may stop the program */
  /* per connection: sequence numbers of the sink's own operations */
  int seq;              /* SMPP data_sm, CIMD2 packet number */
  int dlr_trn;          /* UCP report transaction number */
  int sat_trn;          /* UCP SAT reply transaction number */
  int skipped53;        /* UCP operations 53 seen */
  /* the writer thread's end */
  kjocond_t *writer_end;
  int writer_running;
};

int smtp_dialog(sink_t *sink);
int smpp_dialog(sink_t *sink);
int ucp_dialog(sink_t *sink);
int cimd2_dialog(sink_t *sink);

/* The dialog of a protocol name (any case), or NULL. */
dialog_func_t sink_dialog_by_name(const char *name);

/* Queues bytes for the connection's writer with the due time of their
 * kind; a response may be dropped at random, a report queued several
 * times. */
void writer_push(sink_t *conn, msgtype_t msgtype, const void *bytes, int len);
/* Orders queued writes by due time, then kind, then identity. */
int data_compare(const void *a, const void *b);

/* A connection record over descriptor fd (taken over) with its writer
 * running, or NULL. */
sink_t *sink_connection_create(sink_t *acceptor, int fd, int exit_allowed);
/* Runs the dialog and prints the rate line of a session with messages. */
void sink_serve(sink_t *conn);
/* Stops the writer (after it wrote what is due), drops what is still
 * queued, closes the connection and frees the record. */
void sink_connection_finish(sink_t *conn);
/* The next UCP message id of the acceptor: 1, 2, ... */
int sink_getid(sink_t *acceptor);
/* Counts one message answered, over all sessions; the one that reaches
 * the --count setting prints the "sink_done" line. */
void sink_count_answered(void);

/* Reads the command line into sinkcfg and opts: 0 to go on, 1 to end
 * with status 0 (--help), -1 to end with status 1. */
int sink_get_options(int argc, char **argv, sink_t *opts);

int quzsink_main(int argc, char **argv);

#ifdef __cplusplus
}
#endif

#endif
