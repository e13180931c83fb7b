/*
 * storedb.h - the store fronts: the only way the rest of the system reaches
 * the stores of queue entries, delivery reports, keyword sessions, the
 * keyword (correlation) store, message status records, address-pool
 * sessions and service-centre time stamps.
 *
 * Each front calls through a table of back-end slots, one function pointer
 * per operation. Every back end has one constant table; the set-backend
 * operation points the front at one of them at start-up (before any thread
 * that stores data runs), and the pointer is read without locks afterwards.
 * Until then the fronts use the Tokyo Cabinet tables (the keyword store
 * none). An empty slot means the back end lacks the operation: the front
 * then does nothing and returns 0 (NULL for operations that return an
 * object). Results of the slots pass through unchanged.
 */
#ifndef QUZ_STOREDB_H
#define QUZ_STOREDB_H

#include "std.h"
#include "backend.h"
#include "connector.h"
#include "dlrtype.h"
#include "dynconf3.h"
#include "kwsession.h"
#include "kwstore.h"
#include "pbuf.h"
#include "routing.h"
#include "sat.h"
#include "vbuftype.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct qe_t QE;
typedef struct qeinfo_t qeinfo_t;
typedef struct satinfo_t satinfo_t;

/* ---- delivery-report records ---- */
void dlr_db_setbackend(backend_t backend);
int dlr_db_init(void);
void dlr_db_shutdown(void);
/* On success the record gets DLR_FLAG_STORED and loses DLR_FLAG_MODIFIED.
 * A back end that writes behind (LevelDB) only queues the record as it is
 * now: it is on disk once a sync or flush has returned. Called with the
 * report index's lock held. */
int dlr_db_save(dlr_t *dlr);
/* A save in two steps, for a new record that no other thread can reach
 * yet: dlr_db_pack packs it as it is now, before the index's lock is
 * taken (0; -1 and nothing packed when the back end saves records itself),
 * and dlr_db_save_packed, with the lock held, only queues those bytes
 * (packed NULL: dlr_db_save). */
int dlr_db_pack(const dlr_t *dlr, vbuf_t *out);
int dlr_db_save_packed(dlr_t *dlr, const vbuf_t *packed);
/* The same for a record in the index that this thread holds (busy) and
 * that only its holder changes but for its flags: dlr_db_pack_held packs
 * it without the lock and without reading its flags (0; -1 as above), and
 * dlr_db_save_held, with the lock held, writes the flags of that moment
 * into the bytes and queues them. */
int dlr_db_pack_held(const dlr_t *dlr, vbuf_t *out);
int dlr_db_save_held(dlr_t *dlr, vbuf_t *packed);
dlr_t *dlr_db_extractbyid(const char *id);
dlr_t *dlr_db_extract(void *arg, const char *keyword, int keywordlen);
/* Only for a record carrying DLR_FLAG_STORED; queued like a save. */
int dlr_db_remove(dlr_t *dlr);
/* Returns once every save and delete this thread queued is written (0),
 * or a write failed meanwhile (-1, logged); at once when it queued none
 * or the back end writes at once. Never with the index lock held. */
int dlr_db_sync(void);
/* The same for everything queued by any thread: the main loop's flush. */
int dlr_db_flush(void);
int dlr_db_loadall(int readonly);
int dlr_db_cleanup(void);
int dlr_db_expire(void);
int dlr_db_delete(void *query);
int dlr_db_delete_for_user(connectorchild_t *cc, pbuf_t *list);
int dlr_db_queue_internally(void);

/* ---- keyword sessions ---- */
void kwsession_db_setbackend(backend_t backend);
int kwsession_db_init(void);
void kwsession_db_shutdown(void);
int kwsession_db_loadall(void);
kwsession_t *kwsession_db_add(const char *sourceaddr, const char *destaddr,
                              const routetarget_t *target, int lifetime);
kwsession_t *kwsession_db_find(const char *sourceaddr, const char *destaddr);
int kwsession_db_save(kwsession_t *session);
int kwsession_db_update(kwsession_t *session);
int kwsession_db_release(kwsession_t *session);
int kwsession_db_remove(kwsession_t *session);
int kwsession_db_expire(time_t now);
int kwsession_db_cleanup(void);
/* Unpacks one stored session, gives it a copy of the key as its UUID, adds
 * the flags and hands it to the session list; -1 for a refused record. */
int kwsession_db_add_from_data(const char *key, int keylen, const char *value, int valuelen,
                               int flags);
/* Deletes a session's legacy spool file. */
int kwsession_file_remove(kwsession_t *session);

/* ---- keyword (correlation) store ---- */
void kwstore_db_setbackend(backend_t backend);
int kwstore_db_init(void);
void kwstore_db_shutdown(void);
int kwstore_db_refresh(dynconf3_t *conf);
int kwstore_db_add(kwentry_t *entry, const char *sourceaddr, const char *destaddr,
                   const char *kw_in, int usesource);
pbuf_t *kwstore_db_get(const char *sourceaddr, const char *destaddr, const char *kw_in,
                       int usesource);
int kwstore_db_remove(const char *sourceaddr, const char *destaddr, const char *kw_in,
                      int usesource);
int kwstore_db_expire(void);
pbuf_t *kwstore_db_get_entries(void *db, const vbuf_t *key);
int kwstore_db_update_record(void *db, const vbuf_t *key, const vbuf_t *value);

/* ---- address-pool sessions ---- */
void sat_db_setbackend(backend_t backend);
int sat_db_init(void);
void sat_db_shutdown(void);
int sat_db_loadall(void);
int sat_db_pool_init(satpool_t *pool);
void sat_db_pool_clear(satpool_t *pool);
int sat_db_save(satentry_t *entry);
int sat_db_save_data(satentry_t *entry, const vbuf_t *record);
int sat_db_remove(satentry_t *entry, int fromexpire);
int sat_db_remove_entry(satentry_t *entry);
int sat_db_expire(time_t now);
int sat_db_create(const connectorchild_t *cc, QE *qe, satpool_t *pool, vbuf_t *sourceaddr,
                  const vbuf_t *destkey);
void sat_db_restore(const connectorchild_t *cc, satpool_t *pool, satinfo_t *info,
                    const vbuf_t *destkey);
int sat_db_persist(void *arg);
int sat_db_add_if_new(satpool_t *pool, const vbuf_t *destkey, satentry_t *entry);

/* ---- message status records ---- */
void qeinfo_db_setbackend(backend_t backend);
int qeinfo_db_init(void);
void qeinfo_db_shutdown(void);
/* Reads the entry's record (or starts an empty one), sets its status, its
 * start time (once) and user name from the entry, and writes it. */
int qeinfo_db_update(QE *qe, int status);
int qeinfo_db_set_status(const char *id, int status);
/* 1 with the record filled when found, else 0. */
int qeinfo_db_find(const char *id, qeinfo_t *info);
int qeinfo_db_trim(int maxsize, time_t now);
/* Writes every change queued so far (a back end may write behind). */
void qeinfo_db_flush(void);

/* ---- service-centre time stamps (in memory whatever the back end) ---- */
void scts_db_setbackend(backend_t backend);
int scts_db_init(void);
void scts_db_shutdown(void);
/* The stamp for a destination: now, or one second after the last stamp
 * handed out for it when that is now or later. */
time_t scts_db_for(const vbuf_t *destaddr, time_t now);
void scts_db_trim(void);

int scts_tc_init(void);
void scts_tc_shutdown(void);
time_t scts_tc_for(const vbuf_t *destaddr, time_t now);
void scts_tc_trim(void);

#ifdef __cplusplus
}
#endif

#endif
