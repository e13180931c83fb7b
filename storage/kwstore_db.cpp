/*
 * kwstore_db.cpp - the store front of the keyword (correlation) store.
 *
 * Its table is empty until a back end is chosen; no back end has an expiry
 * of its own.
 */
#include "backends.h"

namespace {

int (*kwstore_db_backend_init)(void) = nullptr;
void (*kwstore_db_backend_shutdown)(void) = nullptr;
int (*kwstore_db_backend_refresh)(dynconf3_t *) = nullptr;
int (*kwstore_db_backend_add)(kwentry_t *, const char *, const char *, const char *, int) = nullptr;
pbuf_t *(*kwstore_db_backend_get)(const char *, const char *, const char *, int) = nullptr;
int (*kwstore_db_backend_remove)(const char *, const char *, const char *, int) = nullptr;
int (*kwstore_db_backend_expire)(void) = nullptr;
pbuf_t *(*kwstore_db_backend_get_entries)(void *, const vbuf_t *) = nullptr;
int (*kwstore_db_backend_update_record)(void *, const vbuf_t *, const vbuf_t *) = nullptr;

} // namespace

void kwstore_db_setbackend(backend_t backend)
{
  kwstore_db_backend_expire = nullptr;
  if (backend == BACKEND_TC) {
    kwstore_db_backend_init = kwstore_tc_init;
    kwstore_db_backend_shutdown = kwstore_tc_shutdown;
    kwstore_db_backend_refresh = kwstore_tc_refresh;
    kwstore_db_backend_add = kwstore_tc_add;
    kwstore_db_backend_get = kwstore_tc_get;
    kwstore_db_backend_remove = kwstore_tc_remove;
    kwstore_db_backend_get_entries = kwstore_tc_get_entries;
    kwstore_db_backend_update_record = kwstore_tc_update_record;
  } else if (backend == BACKEND_LEVELDB) {
    kwstore_db_backend_init = kwstore_leveldb_init;
    kwstore_db_backend_shutdown = kwstore_leveldb_shutdown;
    kwstore_db_backend_refresh = kwstore_leveldb_refresh;
    kwstore_db_backend_add = kwstore_leveldb_add;
    kwstore_db_backend_get = kwstore_leveldb_get;
    kwstore_db_backend_remove = kwstore_leveldb_remove;
    kwstore_db_backend_get_entries = kwstore_leveldb_get_entries;
    kwstore_db_backend_update_record = kwstore_leveldb_update_record;
  } else {
    kwstore_db_backend_init = nullptr;
    kwstore_db_backend_shutdown = nullptr;
    kwstore_db_backend_refresh = nullptr;
    kwstore_db_backend_add = nullptr;
    kwstore_db_backend_get = nullptr;
    kwstore_db_backend_remove = nullptr;
    kwstore_db_backend_get_entries = nullptr;
    kwstore_db_backend_update_record = nullptr;
  }
}

int kwstore_db_init(void)
{
  return kwstore_db_backend_init != nullptr ? kwstore_db_backend_init() : 0;
}

void kwstore_db_shutdown(void)
{
  if (kwstore_db_backend_shutdown != nullptr)
    kwstore_db_backend_shutdown();
}

int kwstore_db_refresh(dynconf3_t *conf)
{
  return kwstore_db_backend_refresh != nullptr ? kwstore_db_backend_refresh(conf) : 0;
}

int kwstore_db_add(kwentry_t *entry, const char *sourceaddr, const char *destaddr,
                   const char *kw_in, int usesource)
{
  return kwstore_db_backend_add != nullptr
             ? kwstore_db_backend_add(entry, sourceaddr, destaddr, kw_in, usesource)
             : 0;
}

pbuf_t *kwstore_db_get(const char *sourceaddr, const char *destaddr, const char *kw_in,
                       int usesource)
{
  return kwstore_db_backend_get != nullptr
             ? kwstore_db_backend_get(sourceaddr, destaddr, kw_in, usesource)
             : nullptr;
}

int kwstore_db_remove(const char *sourceaddr, const char *destaddr, const char *kw_in,
                      int usesource)
{
  return kwstore_db_backend_remove != nullptr
             ? kwstore_db_backend_remove(sourceaddr, destaddr, kw_in, usesource)
             : 0;
}

int kwstore_db_expire(void)
{
  return kwstore_db_backend_expire != nullptr ? kwstore_db_backend_expire() : 0;
}

pbuf_t *kwstore_db_get_entries(void *db, const vbuf_t *key)
{
  return kwstore_db_backend_get_entries != nullptr ? kwstore_db_backend_get_entries(db, key)
                                                   : nullptr;
}

int kwstore_db_update_record(void *db, const vbuf_t *key, const vbuf_t *value)
{
  return kwstore_db_backend_update_record != nullptr
             ? kwstore_db_backend_update_record(db, key, value)
             : 0;
}
