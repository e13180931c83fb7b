/*
 * spool.h - the spool directory tree.
 *
 * Only what the queue-file loader already calls is declared here; the
 * tree itself is still to come.
 */
#ifndef QUZ_SPOOL_H
#define QUZ_SPOOL_H

#include "std.h"

#ifdef __cplusplus
extern "C" {
#endif

/* One node of the spool directory tree. */
typedef struct dirinfo_t dirinfo_t;

/* Counts one more file in the node; NULL allowed. */
void dirinfo_addchild(dirinfo_t *node);

#ifdef __cplusplus
}
#endif

#endif
