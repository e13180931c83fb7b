/*
 * queuefile.h - the text queue-file loader with a caller's insert step,
 * so that the reading can be driven without the connector queues.
 */
#ifndef QUZ_MESSAGE_QUEUEFILE_H
#define QUZ_MESSAGE_QUEUEFILE_H

#include "queuetype.h"
#include "spool.h"

/* Takes the entry over; 1 when it was queued, 0 when orphaned. */
typedef int (*queuefile_insert_t)(QE *qe, void *arg);

/* queues_loadfile with the insert step given. */
int queues_loadfile2(const char *directory, const char *name, dirinfo_t *dirinfo,
                     queuefile_insert_t insert, void *arg);

#endif
