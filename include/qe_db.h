/*
 * qe_db.h - the store front of queue entries.
 *
 * The entry's stored copy is written through the back end chosen at
 * start-up (Tokyo Cabinet, LevelDB, or a message-store service that then
 * is the queue itself). A stored record is the name of the connector
 * whose queue holds the entry, a NUL byte and the packed entry; its key is
 * the entry's text id. An entry flagged never to be stored (it may carry
 * the login password of a relayed session) is never written by any path.
 */
#ifndef QUZ_QE_DB_H
#define QUZ_QE_DB_H

#include "std.h"
#include "backend.h"
#include "vbuftype.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct qe_t QE;
typedef struct _connector connector_t;
typedef struct _connectorchild connectorchild_t;
typedef struct service_t service_t;

/* Takes a loaded entry over; connectorname is "" for an orphan. */
typedef int (*qe_db_load_func_t)(QE *qe, const char *connectorname, void *arg);
/* Writes the packed record in buf for the entry. */
typedef int (*qe_db_writer_t)(connector_t *c, QE *qe, vbuf_t *buf);

/* The queues' side of the store front, registered by the queue module at
 * start-up (queues_register_store): the owner of every entry that loading
 * reads back, and the walks over the entries held in memory that saving
 * all and the export take. The store calls nothing in the queues
 * otherwise. */
typedef int (*qe_db_entry_func_t)(connector_t *c, QE *qe, void *arg);
typedef void (*qe_db_walk_t)(qe_db_entry_func_t func, void *arg);
typedef struct qe_db_queue_hooks_t {
  qe_db_load_func_t load;      /* takes a loaded entry over */
  qe_db_walk_t foreach_queued; /* every entry of every connector queue */
  qe_db_walk_t foreach_orphan; /* every entry of the orphan queue */
} qe_db_queue_hooks_t;
/* Registers the hooks (NULL: none). Without hooks nothing is walked and
 * the back ends refuse to load (-1), since no queue would take what they
 * read. */
void qe_db_set_queue_hooks(const qe_db_queue_hooks_t *hooks);
/* The hooks in force; never NULL (all slots NULL when none registered). */
const qe_db_queue_hooks_t *qe_db_queue_hooks(void);
/* The registered loader, for a back end's loadall; NULL, logged as an
 * error naming caller, when there is none. */
qe_db_load_func_t qe_db_loader(const char *caller);

void qe_db_setbackend(backend_t backend);
/* Selects the message-store service as the back end; NULL is ignored. */
void qe_db_use_service(service_t *service);
/* The message-store service in use, or NULL. */
service_t *qe_db_service(void);
int qe_db_init(void);
void qe_db_shutdown(void);
/* Stores the entry (unless it is flagged never to be stored); 0 on
 * success. The buffer may be NULL (a 4 KiB one of its own is used). */
int qe_db_save(connector_t *c, QE *qe, vbuf_t *buffer);
/* Stores n entries (entry i for connector cs[i]); stores that can write
 * them as one batch do, all or none, with the deletes this thread holds
 * (qe_db_hold_removes) written first. stored[i] is set to 1 when entry i
 * is stored or never to be stored, else 0. 0 when every one is, else -1. */
int qe_db_save_batch(connector_t *const *cs, QE *const *qes, int n, int *stored);
/* Removes the stored copy, only for an entry flagged as stored. */
int qe_db_remove(QE *qe, int how);
/* With on set, the stored copies of entries freed on this thread
 * (qe_db_remove_freed) are deleted later, together: at
 * qe_db_flush_removes, before this thread saves an entry, when many are
 * held, and when the hold is cleared. A reader holds them while it works
 * through input it has already read, so that a kill finds them where it
 * would have found them unanswered. Stores that cannot hold deletes
 * delete at once. */
void qe_db_hold_removes(int on);
void qe_db_flush_removes(void);
/* qe_db_remove of an entry that is being freed: held back while this
 * thread holds deletes (its copy is never saved again). */
int qe_db_remove_freed(QE *qe);
int qe_db_release(QE *qe);
int qe_db_loadall(void);
int qe_db_cleanup(void);
int qe_export(FILE *fp);
QE *qe_db_next(void *match);
int qe_db_queuesize(connector_t *c);
int qe_db_queuesize_cc(connectorchild_t *cc, const char *username);
int qe_db_collect(connectorchild_t *cc, void *predicate, const char *connectorname,
                  const char *username, void *match);
int qe_db_extractid(connector_t *c, void *state);
int qe_db_find(void *match);
int qe_db_move(connectorchild_t *cc, void *arg);
int qe_db_expire(void);
int qe_db_reroute(void *arg);
/* 1 when entries are also queued in the server's memory. */
int qe_db_queue_internally(void);
/* Gives the entry a message id when it has none; 0 or the id error. */
int qe_db_getid(QE *qe);
/* The calling thread will ask for `more` ids right after its next one (a
 * burst of requests already read): one reservation covers them all. */
void qe_db_expect_ids(int more);
/* Saves every entry of every connector queue and of the orphan queue;
 * the last non-zero result, or 0. */
int qe_db_save_all(void);

/* Record functions of the back ends. */
int qe_db_pack_and_store(connector_t *c, QE *qe, vbuf_t *buf, qe_db_writer_t writer);
/* The entry's stored record (connector name, options) in buf: 0, 1 for an
 * entry never to be stored (buf untouched), -1 for one without an id. */
int qe_db_pack(connector_t *c, QE *qe, vbuf_t *buf);
/* A new entry created at now with the stored options, the connector name
 * in namebuf (may be NULL); NULL for a damaged record. */
QE *qe_db_unpack_qe(const char *value, int len, time_t now, vbuf_t *namebuf);
int qe_db_add_from_data(const char *key, int keylen, const char *value, int valuelen, time_t now,
                        qe_db_load_func_t func, void *arg, int flags);

/* Back ends; the *_with loaders hand every entry to func. */
int qe_tc_init(void);
int qe_tc_init2(int flags);
void qe_tc_shutdown(void);
int qe_tc_save(connector_t *c, QE *qe, vbuf_t *buf);
int qe_tc_remove(QE *qe, int how);
int qe_tc_loadall(void);
int qe_tc_loadall_with(qe_db_load_func_t func, void *arg);
void qe_tc_remove_if_empty(void);
int qe_tc_export(FILE *fp);
int qe_tc_export_one(QE *qe, const char *connectorname, void *fp);
void qe_tc_export_node(QE *qe, FILE *fp);
/* For tests: called by the writer of each Tokyo Cabinet batch before it
 * applies a change, with the entry's id and whether the change is a
 * delete; 0 fails the change as a failed write would (the whole batch is
 * refused), anything else lets it go ahead. NULL (the default): none.
 * Returns the hook it replaces. */
typedef int (*qe_tc_change_hook_t)(const char *id, int remove);
qe_tc_change_hook_t qe_tc_set_change_hook(qe_tc_change_hook_t hook);
/* For tests: how many saves and deletes wait for the batch being written. */
int qe_tc_waiting(void);

int qe_leveldb_init(void);
void qe_leveldb_shutdown(void);
int qe_leveldb_save(connector_t *c, QE *qe, vbuf_t *buf);
int qe_leveldb_remove(QE *qe, int how);
int qe_leveldb_save_batch(connector_t *const *cs, QE *const *qes, int n, int *stored);
/* Notes the entry's key for the next qe_leveldb_flush_removes of this
 * thread; 0, or -1 when it cannot be held (deleted at once instead). */
int qe_leveldb_remove_later(QE *qe);
void qe_leveldb_flush_removes(void);
int qe_leveldb_loadall(void);
int qe_leveldb_loadall_with(qe_db_load_func_t func, void *arg);
int qe_leveldb_export(FILE *fp);

int qe_service_save(connector_t *c, QE *qe, vbuf_t *buf);
int qe_service_remove(QE *qe, int how);
int qe_service_release(QE *qe);
QE *qe_service_next(void *match);
int qe_service_queuesize(connector_t *c);
/* The entry a "/qe/next" answer describes (a JSON object of option
 * keywords, "retry_offset" and "hold_until"), or NULL when it describes
 * none or is unusable as a whole (not JSON, no "ID", a bad number); cc
 * only names the instance in log lines. */
QE *qe_service_entry_from_json(const char *text, int len, connectorchild_t *cc);
/* Appends the JSON object of an entry as the store request carries it. */
void qe_service_qe_json(QE *qe, vbuf_t *out);

#ifdef __cplusplus
}
#endif

#endif
