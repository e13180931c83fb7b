/*
 * backends.h - the back-end functions the store fronts put into their slot
 * tables, and the calls into the message flow that loading makes.
 *
 * Loading hands every record read back to the module that owns such
 * records in memory (reports, keyword sessions, address-pool sessions).
 * Those calls go through `storage_hooks`, which holds the owners'
 * functions unless a test puts its own there to watch what the back ends
 * load.
 */
#ifndef QUZ_STORAGE_BACKENDS_H
#define QUZ_STORAGE_BACKENDS_H

#include "dlrtype.h"
#include "kwsession.h"
#include "kwstore.h"
#include "sat.h"
#include "storedb.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct storage_hooks_t {
  int (*dlr_allow_load)(dlr_t *dlr, time_t now);
  void (*dlr_cache_from_load)(dlr_t *dlr);
  int (*dlr_flush)(int forced);
  int (*kwsessions_add_entry)(kwsession_t *session);
  int (*kwsessions_save_all)(void);
  int (*sat_add_loaded)(const void *key, int keylen, const void *value, int valuelen, int flags,
                        time_t now);
  /* the correlation store's key builder and record handler */
  void (*kwstore_build_key)(vbuf_t *buf, const char *sourceaddr, const char *destaddr,
                            int usesource);
  int (*kwstore_process_record)(void *db, int cmd, const vbuf_t *key, const char *kw_in,
                                kwentry_t *kwentry_in, pbuf_t **found);
} storage_hooks_t;

/* The hooks in force; never NULL. */
extern const storage_hooks_t *storage_hooks;
/* Installs hooks (NULL: the owners' functions); returns the previous. */
const storage_hooks_t *storage_set_hooks(const storage_hooks_t *hooks);

/* ---- delivery reports ---- */
int dlr_tc_init(void);
int dlr_tc_init2(int flags);
void dlr_tc_shutdown(void);
int dlr_tc_save(dlr_t *dlr);
int dlr_tc_remove(dlr_t *dlr);
int dlr_tc_loadall(int readonly);
void dlr_tc_remove_if_empty(void);

int dlr_leveldb_init(void);
void dlr_leveldb_shutdown(void);
int dlr_leveldb_save(dlr_t *dlr);
int dlr_leveldb_save_packed(dlr_t *dlr, const vbuf_t *packed);
int dlr_leveldb_remove(dlr_t *dlr);
int dlr_leveldb_loadall(int readonly);
int dlr_leveldb_sync(void);
int dlr_leveldb_flush(void);

/* ---- keyword sessions ---- */
int kwsession_tc_init(void);
int kwsession_tc_init2(int flags);
void kwsession_tc_shutdown(void);
int kwsession_tc_save(kwsession_t *session);
int kwsession_tc_remove(kwsession_t *session);
int kwsession_tc_loadall(void);
void kwsession_tc_remove_if_empty(void);

/* Gives a session without one a new 16-byte UUID, its record key. */
void kwsession_ensure_uuid(kwsession_t *session);

int kwsession_leveldb_init(void);
void kwsession_leveldb_shutdown(void);
int kwsession_leveldb_save(kwsession_t *session);
int kwsession_leveldb_remove(kwsession_t *session);
int kwsession_leveldb_loadall(void);

/* ---- address-pool sessions (the Tokyo Cabinet file is the pool core's) ---- */
int sat_leveldb_init(void);
void sat_leveldb_shutdown(void);
int sat_leveldb_save_data(satentry_t *entry, const vbuf_t *record);
int sat_leveldb_remove_entry(satentry_t *entry);
int sat_leveldb_loadall(void);

/* ---- keyword store ---- */
int kwstore_tc_init(void);
void kwstore_tc_shutdown(void);
int kwstore_tc_refresh(dynconf3_t *conf);
int kwstore_tc_add(kwentry_t *entry, const char *sourceaddr, const char *destaddr,
                   const char *kw_in, int usesource);
pbuf_t *kwstore_tc_get(const char *sourceaddr, const char *destaddr, const char *kw_in,
                       int usesource);
int kwstore_tc_remove(const char *sourceaddr, const char *destaddr, const char *kw_in,
                      int usesource);
pbuf_t *kwstore_tc_get_entries(void *db, const vbuf_t *key);
int kwstore_tc_update_record(void *db, const vbuf_t *key, const vbuf_t *value);
/* Rotates the extents when the current one outgrew the rotation size; runs
 * at most once in 5 seconds of the given clock. */
void kwstore_tc_rotate_check(time_t now);
/* The rotation size and the number of extents kept, as the last refresh
 * set them. */
void kwstore_tc_rotate_settings(int64_t *size, int *count);

int kwstore_leveldb_init(void);
void kwstore_leveldb_shutdown(void);
int kwstore_leveldb_refresh(dynconf3_t *conf);
int kwstore_leveldb_add(kwentry_t *entry, const char *sourceaddr, const char *destaddr,
                        const char *kw_in, int usesource);
pbuf_t *kwstore_leveldb_get(const char *sourceaddr, const char *destaddr, const char *kw_in,
                            int usesource);
int kwstore_leveldb_remove(const char *sourceaddr, const char *destaddr, const char *kw_in,
                           int usesource);
pbuf_t *kwstore_leveldb_get_entries(void *db, const vbuf_t *key);
int kwstore_leveldb_update_record(void *db, const vbuf_t *key, const vbuf_t *value);

/* ---- message status records ---- */
int qeinfo_tc_init(void);
void qeinfo_tc_shutdown(void);
int qeinfo_tc_update(QE *qe, int status);
int qeinfo_tc_set_status(const char *id, int status);
int qeinfo_tc_find(const char *id, qeinfo_t *info);
int qeinfo_tc_trim(int maxsize, time_t now);

int qeinfo_leveldb_init(void);
void qeinfo_leveldb_shutdown(void);
int qeinfo_leveldb_update(QE *qe, int status);
int qeinfo_leveldb_set_status(const char *id, int status);
int qeinfo_leveldb_find(const char *id, qeinfo_t *info);
int qeinfo_leveldb_trim(int maxsize, time_t now);
void qeinfo_leveldb_flush(void);

#ifdef __cplusplus
}
#endif

#endif
