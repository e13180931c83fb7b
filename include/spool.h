/*
 * spool.h - the spool directory tree, the legacy spool files and the XML
 * export and import.
 *
 * Only what other modules call so far is declared here; the tree itself
 * is still to come.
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
/* Create and free the spool-directory roots. */
void dirinfo_init(void);
void dirinfo_clear(void);
/* Loads the legacy spool files of queue entries, reports, address-pool
 * sessions and keyword sessions at start-up. */
int persist_load(void);
/* Removes old legacy spool files (at most once a day). */
void persist_cleanup(void);
/* Imports quz.xml of the working directory; 0 on success. */
int persist_importxml(void);

#ifdef __cplusplus
}
#endif

#endif
