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

#ifdef __cplusplus
}
#endif

#endif
