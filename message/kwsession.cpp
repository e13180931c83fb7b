/*
 * kwsession.cpp - keyword sessions: a source and destination address pair
 * whose replies follow the route target the session was opened with.
 *
 * A session owns its target, its two addresses, its legacy file name and
 * its 16-byte record key (uuid). Freeing may first remove the stored copy,
 * so that a session ended on purpose does not come back at the next start.
 */
#include "kwsession.h"

#include "storedb.h"

kwsession_t *kwsession_create0(void)
{
  auto *s = static_cast<kwsession_t *>(kjo_calloc(1, sizeof(kwsession_t)));
  vbuf_init0(&s->sourceaddr);
  vbuf_init0(&s->destaddr);
  return s;
}

kwsession_t *kwsession_create(const char *sourceaddr, const char *destaddr)
{
  kwsession_t *s = kwsession_create0();
  vbuf_append(&s->sourceaddr, sourceaddr);
  vbuf_append(&s->destaddr, destaddr);
  return s;
}

void kwsession_free2(kwsession_t *session, int removeit)
{
  if (session == nullptr)
    return;
  if (removeit)
    kwsession_db_remove(session);
  routetarget_free(session->target);
  vbuf_freeptr(&session->sourceaddr);
  vbuf_freeptr(&session->destaddr);
  kjo_free(session->filename);
  kjo_free(session->uuid);
  kjo_free(session);
}

void kwsession_free(kwsession_t *session)
{
  kwsession_free2(session, 1);
}
