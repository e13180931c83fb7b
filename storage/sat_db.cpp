/*
 * sat_db.cpp - the store front of address-pool sessions.
 *
 * The pool logic (allocation, restoration, expiry, persistence) is the pool
 * core's and sits in the same slots for every back end; the back ends fill
 * only init, shutdown, load, save-data and remove-entry.
 */
#include "backends.h"

namespace {

int (*sat_db_backend_init)(void) = sat_tc_init;
void (*sat_db_backend_shutdown)(void) = sat_tc_shutdown;
int (*sat_db_backend_pool_init)(satpool_t *) = sat_tc_pool_init;
void (*sat_db_backend_pool_clear)(satpool_t *) = sat_tc_pool_clear;
int (*sat_db_backend_loadall)(void) = sat_tc_loadall;
int (*sat_db_backend_save)(satentry_t *) = sat_tc_save;
int (*sat_db_backend_save_data)(satentry_t *, const vbuf_t *) = sat_tc_save_data;
int (*sat_db_backend_remove)(satentry_t *, int) = sat_tc_remove;
int (*sat_db_backend_remove_entry)(satentry_t *) = sat_tc_remove_entry;
int (*sat_db_backend_expire)(time_t) = sat_tc_expire;
int (*sat_db_backend_create)(const connectorchild_t *, QE *, satpool_t *, vbuf_t *,
                             const vbuf_t *) = sat_tc_create;
void (*sat_db_backend_restore)(const connectorchild_t *, satpool_t *, satinfo_t *,
                               const vbuf_t *) = sat_tc_restore;
int (*sat_db_backend_persist)(void *) = sat_tc_persist;
int (*sat_db_backend_add_if_new)(satpool_t *, const vbuf_t *, satentry_t *) = sat_tc_add_if_new;

} // namespace

void sat_db_setbackend(backend_t backend)
{
  if (backend == BACKEND_TC) {
    sat_db_backend_init = sat_tc_init;
    sat_db_backend_shutdown = sat_tc_shutdown;
    sat_db_backend_loadall = sat_tc_loadall;
    sat_db_backend_save_data = sat_tc_save_data;
    sat_db_backend_remove_entry = sat_tc_remove_entry;
  } else if (backend == BACKEND_LEVELDB) {
    sat_db_backend_init = sat_leveldb_init;
    sat_db_backend_shutdown = sat_leveldb_shutdown;
    sat_db_backend_loadall = sat_leveldb_loadall;
    sat_db_backend_save_data = sat_leveldb_save_data;
    sat_db_backend_remove_entry = sat_leveldb_remove_entry;
  } else {
    return;
  }
  sat_db_backend_pool_init = sat_tc_pool_init;
  sat_db_backend_pool_clear = sat_tc_pool_clear;
  sat_db_backend_save = sat_tc_save;
  sat_db_backend_remove = sat_tc_remove;
  sat_db_backend_expire = sat_tc_expire;
  sat_db_backend_create = sat_tc_create;
  sat_db_backend_restore = sat_tc_restore;
  sat_db_backend_persist = sat_tc_persist;
  sat_db_backend_add_if_new = sat_tc_add_if_new;
}

int sat_db_init(void)
{
  return sat_db_backend_init != nullptr ? sat_db_backend_init() : 0;
}

void sat_db_shutdown(void)
{
  if (sat_db_backend_shutdown != nullptr)
    sat_db_backend_shutdown();
}

int sat_db_loadall(void)
{
  return sat_db_backend_loadall != nullptr ? sat_db_backend_loadall() : 0;
}

int sat_db_pool_init(satpool_t *pool)
{
  return sat_db_backend_pool_init != nullptr ? sat_db_backend_pool_init(pool) : 0;
}

void sat_db_pool_clear(satpool_t *pool)
{
  if (sat_db_backend_pool_clear != nullptr)
    sat_db_backend_pool_clear(pool);
}

int sat_db_save(satentry_t *entry)
{
  return sat_db_backend_save != nullptr ? sat_db_backend_save(entry) : 0;
}

int sat_db_save_data(satentry_t *entry, const vbuf_t *record)
{
  return sat_db_backend_save_data != nullptr ? sat_db_backend_save_data(entry, record) : 0;
}

int sat_db_remove(satentry_t *entry, int fromexpire)
{
  return sat_db_backend_remove != nullptr ? sat_db_backend_remove(entry, fromexpire) : 0;
}

int sat_db_remove_entry(satentry_t *entry)
{
  return sat_db_backend_remove_entry != nullptr ? sat_db_backend_remove_entry(entry) : 0;
}

int sat_db_expire(time_t now)
{
  return sat_db_backend_expire != nullptr ? sat_db_backend_expire(now) : 0;
}

int sat_db_create(const connectorchild_t *cc, QE *qe, satpool_t *pool, vbuf_t *sourceaddr,
                  const vbuf_t *destkey)
{
  return sat_db_backend_create != nullptr
             ? sat_db_backend_create(cc, qe, pool, sourceaddr, destkey)
             : 0;
}

void sat_db_restore(const connectorchild_t *cc, satpool_t *pool, satinfo_t *info,
                    const vbuf_t *destkey)
{
  if (sat_db_backend_restore != nullptr)
    sat_db_backend_restore(cc, pool, info, destkey);
}

int sat_db_persist(void *arg)
{
  return sat_db_backend_persist != nullptr ? sat_db_backend_persist(arg) : 0;
}

int sat_db_add_if_new(satpool_t *pool, const vbuf_t *destkey, satentry_t *entry)
{
  return sat_db_backend_add_if_new != nullptr ? sat_db_backend_add_if_new(pool, destkey, entry)
                                              : 0;
}
