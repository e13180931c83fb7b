/*
 * kwsession-db2.cpp - the keyword-session store as quzclient and quzstat
 * see it: empty, and no session is ever opened.
 */
#include "storedb.h"

extern "C" {

int kwsession_db_init(void)
{
  return 0;
}

void kwsession_db_shutdown(void) {}

int kwsession_db_loadall(void)
{
  return 0;
}

kwsession_t *kwsession_db_add(const char *sourceaddr, const char *destaddr, const routetarget_t *target,
                              int lifetime)
{
  (void)sourceaddr;
  (void)destaddr;
  (void)target;
  (void)lifetime;
  return nullptr;
}

kwsession_t *kwsession_db_find(const char *sourceaddr, const char *destaddr)
{
  (void)sourceaddr;
  (void)destaddr;
  return nullptr;
}

int kwsession_db_save(kwsession_t *session)
{
  (void)session;
  return 0;
}

int kwsession_db_update(kwsession_t *session)
{
  (void)session;
  return 0;
}

int kwsession_db_release(kwsession_t *session)
{
  (void)session;
  return 0;
}

int kwsession_db_remove(kwsession_t *session)
{
  (void)session;
  return 0;
}

int kwsession_db_expire(time_t now)
{
  (void)now;
  return 0;
}

} // extern "C"
