/*
 * sat.cpp - sender-address pools: the session entry that remembers which
 * pool address stood in for a real sender.
 *
 * An entry owns its buffers (the optional ones are created when first
 * filled), its legacy file name and its 16-byte record key (uuid).
 */
#include "sat.h"

satentry_t *satentry_create(void)
{
  auto *e = static_cast<satentry_t *>(kjo_calloc(1, sizeof(satentry_t)));
  vbuf_init0(&e->sourceaddr);
  vbuf_init0(&e->sat_sourceaddr);
  vbuf_init0(&e->reference);
  vbuf_init0(&e->username);
  vbuf_init0(&e->messageid);
  vbuf_init0(&e->destaddr);
  return e;
}

void satentry_free(satentry_t *entry)
{
  if (entry == nullptr)
    return;
  vbuf_freeptr(&entry->sourceaddr);
  vbuf_freeptr(&entry->sat_sourceaddr);
  vbuf_freeptr(&entry->reference);
  vbuf_freeptr(&entry->username);
  vbuf_freeptr(&entry->messageid);
  vbuf_freeptr(&entry->destaddr);
  vbuf_destroy(entry->route);
  vbuf_destroy(entry->references);
  vbuf_destroy(entry->origmessage);
  vbuf_destroy(entry->sourcefullname);
  vbuf_destroy(entry->destfullname);
  vbuf_destroy(entry->subject);
  kjo_free(entry->filename);
  kjo_free(entry->uuid);
  kjo_free(entry);
}
