/*
 * tcdriver.h - what every Tokyo Cabinet store shares: file paths in the
 * spool directory, opening hash and B+tree files with one fixed tuning,
 * moving a file that does not open aside, re-creating a damaged file,
 * deleting a file that has become empty; and map_t, a small in-memory map
 * from an integer key to integers or a text, filled from text files (the
 * drivers' error-code tables).
 *
 * Every handle is opened with Tokyo Cabinet's own mutex; the stores add a
 * lock of their own around each operation. Maps are filled while the
 * configuration is loaded and read without locks afterwards.
 */
#ifndef QUZ_TCDRIVER_H
#define QUZ_TCDRIVER_H

#include "std.h"
#include "mutex.h"
#include "vbuftype.h"

#include <stdbool.h>
#include <tcutil.h>
#include <tcbdb.h>
#include <tchdb.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Writes that may grow a file. Tokyo Cabinet extends its files sparsely
 * and writes records through its memory map, so on a full file system the
 * write ends the process (SIGBUS) instead of failing. These refuse the
 * write while the spool's file system has less than a few megabytes free
 * (looked at no more than every 100 ms), and otherwise make the call they
 * are named after. */
bool tc_put(TCHDB *hdb, const void *key, int keylen, const void *value, int valuelen);
bool tc_putcat(TCHDB *hdb, const void *key, int keylen, const void *value, int valuelen);
bool tc_bput(TCBDB *bdb, const void *key, int keylen, const void *value, int valuelen);
/* Whether the calling thread's last write was refused for room: the
 * refusals are logged as a run, so the caller need not log its own. */
bool tc_refused_for_room(void);
/* Whether the spool's file system has the room that tc_put asks for (the
 * same look, no more often than tc_put looks; nothing is counted). */
bool tc_has_room(void);
/* Counts writes that were refused for room with the calling thread's last
 * one without being tried (the rest of a batch that fails as a whole), so
 * that the summed-up lines count every write refused. */
void tc_count_refused(long writes);
/* The error code of the calling thread's last failed call: TCEWRITE after
 * a write refused for room, else the handle's own. */
int tc_ecode(TCHDB *hdb);
int tc_becode(TCBDB *bdb);

/* Open flags of tc_init2 and tc_init_b. */
#define TC_EXISTING_ONLY 0x1 /* never create; a missing file is no error */
#define TC_KEEP_IN_PLACE 0x2 /* a hash file that does not open stays where it is */

/* The ".hdb" (".bdb") path of a store in the spool directory. */
void tc_getdbpath(const char *name, vbuf_t *buf);
void tc_getdbpath_b(const char *name, vbuf_t *buf);

/* 0 with *hdb set, or -1 (logged, the file moved aside unless
 * TC_KEEP_IN_PLACE). With TC_EXISTING_ONLY a missing file gives 0 and a
 * NULL handle. xmsiz > 0 sets the extra mapped memory. */
int tc_init2(const char *name, TCHDB **hdb, int64_t xmsiz, int flags);
int tc_init(const char *name, TCHDB **hdb, int64_t xmsiz);
int tc_init_b(const char *name, TCBDB **bdb, int64_t xmsiz, TCCMP cmp, int flags);
/* Opens an existing hash file for writing, untuned; 0 or -1. */
int tc_open(const char *name, TCHDB **hdb);
void tc_close(TCHDB *hdb);
void tc_close_b(TCBDB *bdb);
/* When the file holds no records: closes it, clears the handle, destroys
 * and clears the lock (may be NULL) and deletes the file. */
void tc_close_and_remove_empty(TCHDB **hdb, mutex_t **lock, const char *name);
void tc_close_and_remove_empty_b(TCBDB **bdb, mutex_t **lock, const char *name);
/* Deletes the ".hdb" file of the name; 0 or -1. */
int tc_remove(const char *name);
/* Closes the handle, deletes the file and opens a new empty one. */
int tc_recreate(const char *name, TCHDB **hdb);
/* Renames the file to its path followed by ".broken"; 0 or -1. */
int tc_move(const char *path);

/* Calls func with the pointer stored as the value of every key, in the
 * map's insertion order. */
void tcmap_foreach(TCMAP *map, void (*func)(void *value, void *arg), void *arg);
void tcmap_foreach_ro(TCMAP *map, void (*func)(void *value, const void *arg), const void *arg);

/* ---- integer-keyed maps ---- */

typedef enum {
  MAP_INT = 0,
  MAP_INT_INT = 1,
  MAP_STRING = 2,
  MAP_INT_STRING = 3
} maptype_t;

typedef struct map_t {
  maptype_t maptype;
  TCMAP *map;
} map_t;

map_t *map_create(maptype_t type);
void map_free(map_t *map);
void map_add(map_t *map, int key, int value);
void map_add2(map_t *map, int key, int value1, int value2);
void map_add_string(map_t *map, int key, const char *text);
void map_add_int_string(map_t *map, int key, int value, const char *text);
/* One line of a map file: 0 stored, -1 refused. */
int map_reader(void *map, vbuf_t *line);
/* Reads a map file ("#" comments, empty lines skipped); the reader's
 * result, -1 when the file cannot be read. */
int map_read(map_t *map, const char *filename);
int map_get(const map_t *map, int key, int defval);
int map_get_values(const map_t *map, int key, int *first, int *second);
int map_get_string(const map_t *map, int key, vbuf_t *buf);
int map_get_int_string(const map_t *map, int key, int defval, vbuf_t *buf);

#ifdef __cplusplus
}
#endif

#endif
