/*
 * kwstore.h - the message-id correlation store: per address pair, the
 * messages submitted between them with their incoming id, the gateway's
 * entry id and, once forwarded, the next hop's id.
 *
 * Entries are filed under "source-destination" of the incoming addresses,
 * or the destination alone for CIMD2.
 */
#ifndef QUZ_KWSTORE_H
#define QUZ_KWSTORE_H

#include "std.h"
#include "pbuf.h"
#include "vbuftype.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct kwentry_t {
  int dlr;          /* report request when added; 0 when unset */
  time_t expire_at; /* neither stored nor consulted */
  time_t sent_at;
  vbuf_t key;       /* the record key it belongs to */
  char *source_in;  /* not filled */
  char *dest_in;    /* not filled */
  char *source_out;
  char *dest_out;
  char *kw;         /* incoming message id */
  char *kw_out;     /* next hop's message id; NULL while queued here */
  vbuf_t qeid_s;    /* the gateway's entry id */
} kwentry_t;

typedef enum {
  PROCESS_UPDATE = 1,
  PROCESS_REMOVE = 2,
  PROCESS_GET = 3
} kwstore_process_op_t;

kwentry_t *kwentry_create(void);
kwentry_t *kwentry_create_with_key(const vbuf_t *key);
void kwentry_free(void *entry);

typedef struct qe_t QE;
typedef struct _connectorchild connectorchild_t;

/* Adds a queued message to the correlation store: 0 when stored, -1 when
 * refused, else the back end's failure. */
int kwstore_add(connectorchild_t *cc, QE *qe, const char *source_out, const char *dest_out,
                const char *kw_out);

/* Opens and closes the correlation store (start-up and shutdown). */
int kwstore_init(void);
void kwstore_shutdown(void);

/* The record key of an address pair: source, "-" and destination, or the
 * destination alone when the source is not used; buf is reset first. */
void kwstore_build_key(vbuf_t *buf, const char *sourceaddr, const char *destaddr, int usesource);
/* The record handler the store back ends run on their own database handle
 * (db): reads the key's record through kwstore_db_get_entries, updates,
 * removes or collects (into *found, created when needed) the entries of
 * incoming id kw_in and rewrites the record through
 * kwstore_db_update_record when it changed. 1 when an entry matched. */
int kwstore_process_record(void *db, int cmd, const vbuf_t *key, const char *kw_in,
                           kwentry_t *kwentry_in, pbuf_t **found);
typedef struct dynconf3_t dynconf3_t;
typedef struct _connector connector_t;
/* Settings the back ends use (kwstore_refresh at every configuration
 * apply, atomic for the threads that read them meanwhile):
 * KWSTORE_EXPIRES seconds, KWSTORE_MAXENTRIES (-1: no limit). */
extern QUZ_ATOMIC(int) kwstore_expires;
extern QUZ_ATOMIC(int) kwstore_maxentries;
void kwstore_refresh(dynconf3_t *dc3);

kwentry_t *kwentry_create2(const vbuf_t *key, const char *qeid_s, const char *source_out,
                           const char *dest_out, const char *kw_in, const char *kw_out);
/* A copy keeping sent_at. */
kwentry_t *kwentry_clone(const kwentry_t *entry);
/* The record key: source "-" destination, or the destination alone. */
void kwstore_build_key(vbuf_t *key, const char *source_in, const char *dest_in, int usesource);
/* 0 for CIMD2 (the connector at hand without kw_out, else the entry's
 * CONNECTOR), else 1. */
int kwstore_use_source(connectorchild_t *cc, QE *qe, const char *kw_out);
/* The entries of the key (copies, kwentry_free), only those of kw_in when
 * given; NULL when none. */
pbuf_t *kwstore_get(connectorchild_t *cc, const char *source_in, const char *dest_in,
                    const char *kw_in);
/* A status query or delete request of a driver: the incoming ids (char *)
 * of the messages still here (deleted first with deleteit); the forwarded
 * ones as dlr_messageinfo_t on *forwarded (made on first use). */
pbuf_t *kwstore_query(connectorchild_t *cc, const char *sourceaddr, const char *destaddr,
                      const char *kw, pbuf_t **forwarded, int deleteit);
void kwstore_remove(connector_t *connector, const char *source_in, const char *dest_in,
                    const char *kw_in);
/* The record handler of the back ends: 1 when an entry of kw_in was
 * found, else 0. */
int kwstore_process_record(void *dbarg, int cmd, const vbuf_t *key, const char *kw_in,
                           kwentry_t *kwentry_in, pbuf_t **kwentries_found);

#ifdef __cplusplus
}
#endif

#endif
