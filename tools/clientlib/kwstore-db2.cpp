/*
 * kwstore-db2.cpp - the keyword store as quzclient and quzstat see it:
 * empty, and nothing is ever added to it.
 */
#include "storedb.h"

extern "C" {

int kwstore_db_init(void)
{
  return 0;
}

void kwstore_db_shutdown(void) {}

// The configuration is never looked at, so a null conf gives the same 0 as a loaded one.
int kwstore_db_refresh(dynconf3_t *conf)
{
  (void)conf;
  return 0;
}

// The entry is neither kept nor freed here, so it stays in the caller's hands, and a
// kwstore_db_get with the same arguments still finds nothing.
int kwstore_db_add(kwentry_t *entry, const char *sourceaddr, const char *destaddr, const char *kw_in, int usesource)
{
  (void)entry;
  (void)sourceaddr;
  (void)destaddr;
  (void)kw_in;
  (void)usesource;
  return 0;
}

pbuf_t *kwstore_db_get(const char *sourceaddr, const char *destaddr, const char *kw_in, int usesource)
{
  (void)sourceaddr;
  (void)destaddr;
  (void)kw_in;
  (void)usesource;
  return nullptr;
}

int kwstore_db_remove(const char *sourceaddr, const char *destaddr, const char *kw_in, int usesource)
{
  (void)sourceaddr;
  (void)destaddr;
  (void)kw_in;
  (void)usesource;
  return 0;
}

// The result is a null pointer, not a list of size 0.
pbuf_t *kwstore_db_get_entries(void *db, const vbuf_t *key)
{
  (void)db;
  (void)key;
  return nullptr;
}

// The value is dropped, and the 0 is the same as from kwstore_db_remove.
int kwstore_db_update_record(void *db, const vbuf_t *key, const vbuf_t *value)
{
  (void)db;
  (void)key;
  (void)value;
  return 0;
}

} // extern "C"
