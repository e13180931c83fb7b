/*
 * kwstore_db.cpp - the store front of the keyword (correlation) store.
 *
 * Its table is empty until a back end is chosen; no back end has an expiry
 * of its own.
 */
#include "backends.h"

namespace {

// The slots of one back end under the front's operation names; an empty
// slot: the back end lacks the operation.
struct kwstore_db_backend_t {
  int (*init)(void);
  void (*shutdown)(void);
  int (*refresh)(dynconf3_t *conf);
  int (*add)(kwentry_t *entry, const char *sourceaddr, const char *destaddr, const char *kw_in,
             int usesource);
  pbuf_t *(*get)(const char *sourceaddr, const char *destaddr, const char *kw_in, int usesource);
  int (*remove)(const char *sourceaddr, const char *destaddr, const char *kw_in, int usesource);
  int (*expire)(void);
  pbuf_t *(*get_entries)(void *db, const vbuf_t *key);
  int (*update_record)(void *db, const vbuf_t *key, const vbuf_t *value);
};

constexpr kwstore_db_backend_t none_backend = {};

constexpr kwstore_db_backend_t tc_backend = {
    .init = kwstore_tc_init,
    .shutdown = kwstore_tc_shutdown,
    .refresh = kwstore_tc_refresh,
    .add = kwstore_tc_add,
    .get = kwstore_tc_get,
    .remove = kwstore_tc_remove,
    .expire = nullptr,
    .get_entries = kwstore_tc_get_entries,
    .update_record = kwstore_tc_update_record,
};

constexpr kwstore_db_backend_t leveldb_backend = {
    .init = kwstore_leveldb_init,
    .shutdown = kwstore_leveldb_shutdown,
    .refresh = kwstore_leveldb_refresh,
    .add = kwstore_leveldb_add,
    .get = kwstore_leveldb_get,
    .remove = kwstore_leveldb_remove,
    .expire = nullptr,
    .get_entries = kwstore_leveldb_get_entries,
    .update_record = kwstore_leveldb_update_record,
};

// Chosen at start-up, before any thread that stores data runs; read
// without a lock afterwards.
const kwstore_db_backend_t *kwstore_db_backend = &none_backend;

} // namespace

// Any other value leaves the store without a back end.
void kwstore_db_setbackend(backend_t backend)
{
  if (backend == BACKEND_TC)
    kwstore_db_backend = &tc_backend;
  else if (backend == BACKEND_LEVELDB)
    kwstore_db_backend = &leveldb_backend;
  else
    kwstore_db_backend = &none_backend;
}

int kwstore_db_init(void)
{
  return kwstore_db_backend->init != nullptr ? kwstore_db_backend->init() : 0;
}

void kwstore_db_shutdown(void)
{
  if (kwstore_db_backend->shutdown != nullptr)
    kwstore_db_backend->shutdown();
}

int kwstore_db_refresh(dynconf3_t *conf)
{
  return kwstore_db_backend->refresh != nullptr ? kwstore_db_backend->refresh(conf) : 0;
}

int kwstore_db_add(kwentry_t *entry, const char *sourceaddr, const char *destaddr,
                   const char *kw_in, int usesource)
{
  return kwstore_db_backend->add != nullptr
             ? kwstore_db_backend->add(entry, sourceaddr, destaddr, kw_in, usesource)
             : 0;
}

pbuf_t *kwstore_db_get(const char *sourceaddr, const char *destaddr, const char *kw_in,
                       int usesource)
{
  return kwstore_db_backend->get != nullptr
             ? kwstore_db_backend->get(sourceaddr, destaddr, kw_in, usesource)
             : nullptr;
}

int kwstore_db_remove(const char *sourceaddr, const char *destaddr, const char *kw_in,
                      int usesource)
{
  return kwstore_db_backend->remove != nullptr
             ? kwstore_db_backend->remove(sourceaddr, destaddr, kw_in, usesource)
             : 0;
}

int kwstore_db_expire(void)
{
  return kwstore_db_backend->expire != nullptr ? kwstore_db_backend->expire() : 0;
}

pbuf_t *kwstore_db_get_entries(void *db, const vbuf_t *key)
{
  return kwstore_db_backend->get_entries != nullptr ? kwstore_db_backend->get_entries(db, key)
                                                   : nullptr;
}

int kwstore_db_update_record(void *db, const vbuf_t *key, const vbuf_t *value)
{
  return kwstore_db_backend->update_record != nullptr
             ? kwstore_db_backend->update_record(db, key, value)
             : 0;
}
