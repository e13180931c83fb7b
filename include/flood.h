/*
 * flood.h - the flood filter of a connector (FLOOD): refuses messages to a
 * destination that already received the allowed number of messages within
 * the configured interval.
 *
 * One filter per connector, shared by its receiving instances under the
 * filter's own lock. Each destination has a small ring of send times; the
 * destinations are kept in least-recently-used order so that those quiet
 * for longer than the interval are forgotten cheaply.
 */
#ifndef QUZ_FLOOD_H
#define QUZ_FLOOD_H

#include <tcutil.h>

#include "std.h"
#include "mutex.h"
#include "vbuftype.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct qe_t QE;
typedef struct _connectorchild connectorchild_t;

/* One destination: its ring of send times and its place in the usage
 * list (least recently used first). */
typedef struct flood_entry_t {
  int next_ix;                 /* the ring slot to write next */
  time_t *times;               /* `count` send times, 0 = empty */
  struct flood_entry_t *prev;
  struct flood_entry_t *next;
  vbuf_t key;                  /* the destination address */
} flood_entry_t;

typedef struct flood_t {
  int count;            /* ring size: the allowed number of messages plus one */
  int interval;         /* seconds */
  time_t last_trim;     /* second of the last clean-up */
  mutex_t *lock;
  TCMAP *map;           /* destination -> flood_entry_t pointer */
  flood_entry_t *list;  /* sentinel: next is the least, prev the most recently used */
} flood_t;

/* A filter from a FLOOD value "N[unit]:M" (M messages per N seconds, unit
 * s, m, h, d or w); NULL for a value that does not parse or lacks M. */
flood_t *flood_from_string(const char *text);
/* 0 when the message may pass at time now; 8 when it must be refused (no
 * destination address, or too many messages to it within the interval).
 * A refusal notifies the connector's flood notifiers, asks the instance's
 * session to close and locks the user out for 30 seconds. */
int flood_isok(connectorchild_t *cc, QE *qe, time_t now);
/* Frees the filter with every entry; NULL is ignored. */
void flood_free(flood_t *flood);

#ifdef __cplusplus
}
#endif

#endif
