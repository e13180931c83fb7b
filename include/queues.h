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

/* Routes an entry read from a queue file or an import again and queues it:
 * 1 queued, 0 orphaned. Takes the entry over. */
int queues_insert(QE *qe);
/* Forgets an entry that leaves the queue by another road (the outgoing
 * reassembly may still hold it). */
void connector_queue_delete(connectorchild_t *cc, QE *qe);
/* Shutdown flush of the orphan queue. */
void orphans_flush(int flush);

#ifdef __cplusplus
}
#endif

#endif
