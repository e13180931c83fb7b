/*
 * qe_db.h - the store front of queue entries.
 *
 * With the Tokyo Cabinet and LevelDB back ends the store keeps a copy of
 * every persisted entry while the queues live in memory; with the
 * message-store service the store itself is the queue.
 *
 * Only what other modules call so far is declared here; the store and its
 * back ends are still to come.
 */
#ifndef QUZ_QE_DB_H
#define QUZ_QE_DB_H

#include <stdio.h>

#include "std.h"
#include "backend.h"
#include "vbuftype.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct qe_t QE;
typedef struct _connector connector_t;
typedef struct _connectorchild connectorchild_t;
typedef struct qe_match_t qe_match_t;
typedef struct service_t service_t;

/* Back-end choice at start-up, before qe_db_init. */
void qe_db_setbackend(backend_t backend);
void qe_db_use_service(service_t *service);
int qe_db_init(void);
/* Loads every stored entry into the queues; 0 on success. */
int qe_db_loadall(void);
void qe_db_shutdown(void);
/* Periodic clean-up of the main loop. */
int qe_db_cleanup(void);
/* Writes every stored entry as XML. */
int qe_export(FILE *fp);

/* 1 when queue entries are kept in the server's memory, 0 when the
 * message-store service is the queue. */
int qe_db_queue_internally(void);
/* Stores the entry (unless it is flagged never to be stored); 0 on
 * success. The buffer may be NULL. */
int qe_db_save(connector_t *c, QE *qe, vbuf_t *buffer);
/* Removes the stored copy, only for an entry flagged as stored. */
int qe_db_remove(QE *qe, int how);
/* Gives the entry a new message id when it has none; 0 on success. */
int qe_db_getid(QE *qe);
/* Frees an entry just handed to the message-store service. */
void qe_db_release(QE *qe);
/* The service's next entry for the match's instance and user, or NULL. */
QE *qe_db_next(qe_match_t *match);
/* Entries the store holds for the connector, or for one instance's user. */
int qe_db_queuesize(connector_t *c);
int qe_db_queuesize_cc(connectorchild_t *cc, const vbuf_t *username);

#ifdef __cplusplus
}
#endif

#endif
