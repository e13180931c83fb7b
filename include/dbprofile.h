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

/* Calls func(profile, arg) once for every configured profile, in
 * configuration order. */
void db_foreachprofile(pbuf_func_foreach_t func, void *arg);

#ifdef __cplusplus
}
#endif

#endif
