/*
 * kwstore.cpp - the message-id correlation store: the entry that ties a
 * message's incoming id to the gateway's entry id and the next hop's id,
 * filed under the key of its address pair.
 *
 * An entry owns its key, its entry id and its texts.
 */
#include "kwstore.h"

kwentry_t *kwentry_create(void)
{
  auto *e = static_cast<kwentry_t *>(kjo_calloc(1, sizeof(kwentry_t)));
  vbuf_init0(&e->key);
  vbuf_init0(&e->qeid_s);
  return e;
}

kwentry_t *kwentry_create_with_key(const vbuf_t *key)
{
  kwentry_t *e = kwentry_create();
  vbuf_appendbuf(&e->key, key);
  return e;
}

void kwentry_free(void *entry)
{
  auto *e = static_cast<kwentry_t *>(entry);
  if (e == nullptr)
    return;
  vbuf_freeptr(&e->key);
  vbuf_freeptr(&e->qeid_s);
  kjo_free(e->source_in);
  kjo_free(e->dest_in);
  kjo_free(e->source_out);
  kjo_free(e->dest_out);
  kjo_free(e->kw);
  kjo_free(e->kw_out);
  kjo_free(e);
}
