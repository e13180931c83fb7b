/*
 * seqno.h - message ids.
 *
 * A numeric id is node number x 10^15 + sequence (0 to 10^15 - 1), so that
 * replicating nodes never issue the same number. Ids increase within a
 * node and survive restarts through the id file "seqno2" in the spool
 * directory, which always holds a number at or above every id issued: it
 * is written (and synced) ahead of the ids, IDWINDOW numbers at a time.
 * The text form of an id is the number in decimal or, in UUID mode, a
 * random UUID; the number is issued in both modes.
 *
 * Any thread may ask for an id; one lock covers the increment and the
 * reservation with its writes.
 */
#ifndef QUZ_SEQNO_H
#define QUZ_SEQNO_H

#include "std.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct dynconf3_t dynconf3_t;

/* Ids of one node lie in [node x SEQNO_NODEBASE, (node + 1) x SEQNO_NODEBASE). */
#define SEQNO_NODEBASE 1000000000000000LL
/* The highest node number. */
#define SEQNO_MAXNODE 8999
/* Room for the text form of an id (a UUID and its NUL). */
#define SEQNO_TEXTLEN 37

/* A message id: the number and its text form. */
typedef struct qeid_t {
  int64_t i;
  char s[40];
} qeid_t;

/* Everything start-up needs, read from the configuration and the command
 * line by qe_seqno_init. */
typedef struct seqno_setup_t {
  const char *spooldir; /* id file, the older stores and a legacy "seqno" file */
  const char *quzdir;   /* where another legacy "seqno" file may be; NULL: none */
  int window;           /* ids reserved ahead per write of the id file (IDWINDOW) */
  int uuid;             /* text ids are UUIDs (UUID) */
  int node;             /* node number, already checked (NODEID) */
  int backend;          /* store back end; 4 (LevelDB) takes over a "seqno" LevelDB record */
  int64_t restart;      /* --seqno value; -1 when not given */
  int schema;           /* schema version of the global database profile; -1 without one */
} seqno_setup_t;

/* Start-up from the configuration (IDWINDOW, UUID, NODEID, the spool and
 * install directories and --seqno). Returns 0, or -1 when an older Tokyo
 * Cabinet id store exists but cannot be opened. */
int qe_seqno_init(dynconf3_t *conf, int backend);
/* The same from explicit settings. */
int qe_seqno_init2(const seqno_setup_t *setup);

/* Issues the next id: the number into *number and its text form into text
 * (at least SEQNO_TEXTLEN bytes). Returns 0, or -1 (nothing issued, ERROR
 * logged) when the reservation it needed could not be made durable in the
 * id file: an id is never handed out beyond what the file holds. */
int xgetseqno(int64_t *number, char *text);
/* Tells the id layer that the calling thread will ask for `more` ids
 * right after its next one (the requests of a burst it has already read):
 * if that next id needs a synced write of the id file, the reservation
 * covers them as well, so a burst costs one sync rather than one per
 * message. Applies to the thread's next xgetseqno only; after a crash the
 * ids reserved that way are skipped, never issued twice. */
void xgetseqno_expect(int more);

/* Stores the state, closes the files and releases the lock. */
void qe_seqno_shutdown(void);

/* The node number from NODEID; a value above 8999 is refused (ERROR) and
 * 0 used. */
int qe_seqno_get_nodeid(dynconf3_t *conf);
int get_nodeid(dynconf3_t *conf);
/* The same check for a value already read. */
int seqno_check_nodeid(long value);

/* The node part of an id, and the first id of a node. */
int seqno_nodeno(int64_t id);
int64_t seqno_nodemask(int node);

#ifdef __cplusplus
}
#endif

#endif
