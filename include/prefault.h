/*
 * prefault.h - memory faulted in ahead of its use, by threads of its own.
 *
 * A loop that fills fresh memory pays for every page it touches first:
 * the kernel takes the fault and clears the page in the loop's own time
 * (on a virtual machine the first touch is dearer still). A prefaulter
 * takes ranges that are already mapped and about to be used, and faults
 * them in writable on threads of its own (MADV_POPULATE_WRITE), so that
 * the clearing runs beside the loop instead of inside it. The contents of the
 * memory are never read or written: a page that is already there stays
 * as it is, so ranges may be in use while they are faulted in. A range
 * that is no longer mapped by the time it is reached is skipped; on a
 * kernel without MADV_POPULATE_WRITE nothing is faulted in.
 */
#ifndef QUZ_PREFAULT_H
#define QUZ_PREFAULT_H

#include "std.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct prefault_t prefault_t;

/* Starts that many threads (at least one, through the thread layer) that
 * share the queued ranges: NULL when none could be started (logged). */
prefault_t *prefault_start(int threads);
/* Queues [from, from + len) behind the ranges already queued; taken in
 * that order, a few megabytes at a time. A NULL handle is ignored. */
void prefault_add(prefault_t *p, void *from, size_t len);
/* Stops the threads and frees the handle: with drain set once every
 * queued range has been faulted in, otherwise after the pieces in hand.
 * The number of bytes faulted in; 0 for a NULL handle. */
size_t prefault_stop(prefault_t *p, int drain);

#ifdef __cplusplus
}
#endif

#endif
