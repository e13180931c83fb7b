/*
 * dbprofile.h - SQL database profiles.
 *
 * Only what the foundation and the message model use so far is declared
 * here; the profiles and their connection pools are still to come.
 */
#ifndef QUZ_DBPROFILE_H
#define QUZ_DBPROFILE_H

#include "std.h"
#include "pbuf.h"

#ifdef __cplusplus
extern "C" {
#endif

/* A database profile: the fields read outside the storage layer so far. */
typedef struct dbprofile_t {
  char *name; /* the DB section's name; names its log db.<name> */
} dbprofile_t;

/* The profile named by the general DBPROFILE key, NULL when none, and its
 * schema version (read to decide which columns exist). */
extern dbprofile_t *globalprofile;
extern int globalprofile_schema;

/* Calls func(profile, arg) once for every configured profile, in
 * configuration order. */
void db_foreachprofile(pbuf_func_foreach_t func, void *arg);

#ifdef __cplusplus
}
#endif

#endif
