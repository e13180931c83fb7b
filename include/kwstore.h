/*
 * kwstore.h - the message-id correlation store: per address pair, the
 * messages submitted between them with their incoming id, the gateway's
 * entry id and, once forwarded, the next hop's id.
 *
 * Only the entry record and what the stores call are declared so far.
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

#ifdef __cplusplus
}
#endif

#endif
