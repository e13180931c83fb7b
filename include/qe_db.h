/*
 * qe_db.h - the store front of queue entries.
 *
 * Only what the queue entry already calls is declared here; the store and
 * its back ends are still to come.
 */
#ifndef QUZ_QE_DB_H
#define QUZ_QE_DB_H

#include "std.h"
#include "vbuftype.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct qe_t QE;
typedef struct _connector connector_t;

/* Stores the entry (unless it is flagged never to be stored); 0 on
 * success. The buffer may be NULL. */
int qe_db_save(connector_t *c, QE *qe, vbuf_t *buffer);
/* Removes the stored copy, only for an entry flagged as stored. */
int qe_db_remove(QE *qe, int how);

#ifdef __cplusplus
}
#endif

#endif
