/*
 * queues.h - the connector queues, the orphan queue and the outgoing
 * reassembly of multi-part messages.
 *
 * Only what the queue entry already calls is declared here; the queues
 * themselves are still to come.
 */
#ifndef QUZ_QUEUES_H
#define QUZ_QUEUES_H

#include "std.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct qe_t QE;
typedef struct _connectorchild connectorchild_t;
typedef struct _connector connector_t;

/* A visit of one queued entry; the result is not looked at. */
typedef int (*queue_entry_func_t)(connector_t *c, QE *qe, void *arg);

/* Routes an entry read from a queue file or an import again and queues it:
 * 1 queued, 0 orphaned. Takes the entry over. */
int queues_insert(QE *qe);
/* Forgets an entry that leaves the queue by another road (the outgoing
 * reassembly may still hold it). */
void connector_queue_delete(connectorchild_t *cc, QE *qe);
/* Shutdown flush of the orphan queue. */
void orphans_flush(int flush);
/* The store loader's callback: puts a loaded entry on the queue of its
 * connector (or the orphan queue) and takes it over; saveflag (an int,
 * NULL for 0) asks for its stored copy to be written again. */
int connector_load_one(QE *qe, const char *connectorname, void *saveflag);
/* Calls func for every entry of every connector queue of a connector not
 * flagged gone, holding the connector's queue lock and each list's lock in
 * turn. */
void connector_foreach_queued(queue_entry_func_t func, void *arg);
/* Locks the orphan queue and calls func (with a NULL connector) for every
 * orphan; unlocks it again only when do_unlock is set. */
void orphans_foreach(queue_entry_func_t func, void *arg, int do_unlock);

#ifdef __cplusplus
}
#endif

#endif
