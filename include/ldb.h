/*
 * ldb.h - the LevelDB C interface as every store of the system uses it.
 *
 * Databases live under the spool directory in "leveldb/<name>". One
 * read-options and one write-options object (defaults: no synchronous
 * writes) serve every database, and walks read with options of their own
 * that keep their blocks out of the block cache; they are made with the
 * first open and destroyed with the last close. LevelDB is safe for
 * concurrent use.
 *
 * A database is held through an ldb_t of our own. A LevelDB database that
 * failed a write (a full disk, say) refuses every later write with the
 * same error until it is opened again: the handle then reopens it by
 * itself (at most once a second, at the next write), so that the store
 * works again once the cause is gone. A delete that failed is remembered
 * and applied again with the next write that succeeds (and at the close),
 * unless the key has been written since. Repeated failures of a database
 * are logged once, with their count when writes succeed again.
 */
#ifndef QUZ_LDB_H
#define QUZ_LDB_H

#include "std.h"
#include "vbuftype.h"

#include <leveldb/c.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct ldb_t ldb_t;

/* Called for every record of a walk; the result is not looked at. */
typedef int (*ldb_foreach_func_t)(const char *key, int keylen, const char *value, int valuelen,
                                  time_t now, void *arg);

/* Resets buf to the database directory of the name, creating the
 * "leveldb" directory (mode 0770) when needed. */
void ldb_build_path(vbuf_t *buf, const char *name);
/* NULL on failure (logged when create is on); with create off a database
 * that does not exist gives NULL without a message. */
ldb_t *ldb_open2(const char *name, leveldb_comparator_t *cmp, int create);
ldb_t *ldb_open(const char *name);
void ldb_close(ldb_t *db);
/* Resets target and reads the value into it (left empty when the key is
 * absent): 0, or -1 on a LevelDB error. keylen -1: up to the NUL. A NULL
 * database or key gives 0 and leaves target untouched. */
int ldb_read_vbuf2(ldb_t *db, const char *key, int keylen, vbuf_t *target);
int ldb_read_vbuf(ldb_t *db, const vbuf_t *key, vbuf_t *target);
/* Puts the value, or deletes the key when the value is NULL or empty; 0,
 * or -1 (logged); 0 for a NULL database. */
int ldb_update_record2(ldb_t *db, const char *key, int keylen, const vbuf_t *value);
int ldb_update_record(ldb_t *db, const vbuf_t *key, const vbuf_t *value);
/* Walks every record in key order; the number walked. */
int ldb_foreach(ldb_t *db, ldb_foreach_func_t func, void *arg);

/* One change of a batch: a NULL or empty value deletes the key. */
typedef struct ldb_change_t {
  const char *key;
  int keylen;
  const char *value;
  int valuelen;
} ldb_change_t;
/* Applies all changes in one write, all or none: 0, or -1 (logged); 0 for
 * a NULL database or no change. */
int ldb_update_records(ldb_t *db, const ldb_change_t *changes, int count);
/* The same changes (copied), without waiting for their write when another
 * thread is writing to the database: that thread writes them, in their
 * place after every change queued before, before it returns. With nobody
 * writing they are written at once. A failed write is logged; failed
 * deletes are kept and tried again as after ldb_update_records. */
void ldb_update_records_behind(ldb_t *db, const ldb_change_t *changes, int count);

#ifdef __cplusplus
}
#endif

#endif
