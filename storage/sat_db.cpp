/*
 * sat_db.cpp - the store front of address-pool sessions.
 *
 * The pool logic (allocation, restoration, expiry, persistence) is the pool
 * core's and sits in the same slots for every back end; the back ends fill
 * only init, shutdown, load, save-data and remove-entry.
 */
#include "backends.h"

namespace {

// The slots of one back end under the front's operation names; an empty
// slot: the back end lacks the operation.
struct sat_db_backend_t {
  int (*init)(void);
  void (*shutdown)(void);
  int (*pool_init)(satpool_t *pool);
  void (*pool_clear)(satpool_t *pool);
  int (*loadall)(void);
  int (*save)(satentry_t *entry);
  int (*save_data)(satentry_t *entry, const vbuf_t *record);
  int (*remove)(satentry_t *entry, int fromexpire);
  int (*remove_entry)(satentry_t *entry);
  int (*expire)(time_t now);
  int (*create)(const connectorchild_t *cc, QE *qe, satpool_t *pool, vbuf_t *sourceaddr,
                const vbuf_t *destkey);
  void (*restore)(const connectorchild_t *cc, satpool_t *pool, satinfo_t *info,
                  const vbuf_t *destkey);
  int (*persist)(void *arg);
  int (*add_if_new)(satpool_t *pool, const vbuf_t *destkey, satentry_t *entry);
};

constexpr sat_db_backend_t tc_backend = {
    .init = sat_tc_init,
    .shutdown = sat_tc_shutdown,
    .pool_init = sat_tc_pool_init,
    .pool_clear = sat_tc_pool_clear,
    .loadall = sat_tc_loadall,
    .save = sat_tc_save,
    .save_data = sat_tc_save_data,
    .remove = sat_tc_remove,
    .remove_entry = sat_tc_remove_entry,
    .expire = sat_tc_expire,
    .create = sat_tc_create,
    .restore = sat_tc_restore,
    .persist = sat_tc_persist,
    .add_if_new = sat_tc_add_if_new,
};

constexpr sat_db_backend_t leveldb_backend = {
    .init = sat_leveldb_init,
    .shutdown = sat_leveldb_shutdown,
    .pool_init = sat_tc_pool_init,
    .pool_clear = sat_tc_pool_clear,
    .loadall = sat_leveldb_loadall,
    .save = sat_tc_save,
    .save_data = sat_leveldb_save_data,
    .remove = sat_tc_remove,
    .remove_entry = sat_leveldb_remove_entry,
    .expire = sat_tc_expire,
    .create = sat_tc_create,
    .restore = sat_tc_restore,
    .persist = sat_tc_persist,
    .add_if_new = sat_tc_add_if_new,
};

// Chosen at start-up, before any thread that stores data runs; read
// without a lock afterwards.
const sat_db_backend_t *sat_db_backend = &tc_backend;

} // namespace

// Any other value keeps the back end in force.
void sat_db_setbackend(backend_t backend)
{
  if (backend == BACKEND_TC)
    sat_db_backend = &tc_backend;
  else if (backend == BACKEND_LEVELDB)
    sat_db_backend = &leveldb_backend;
}

int sat_db_init(void)
{
  return sat_db_backend->init != nullptr ? sat_db_backend->init() : 0;
}

void sat_db_shutdown(void)
{
  if (sat_db_backend->shutdown != nullptr)
    sat_db_backend->shutdown();
}

int sat_db_loadall(void)
{
  return sat_db_backend->loadall != nullptr ? sat_db_backend->loadall() : 0;
}

int sat_db_pool_init(satpool_t *pool)
{
  return sat_db_backend->pool_init != nullptr ? sat_db_backend->pool_init(pool) : 0;
}

void sat_db_pool_clear(satpool_t *pool)
{
  if (sat_db_backend->pool_clear != nullptr)
    sat_db_backend->pool_clear(pool);
}

int sat_db_save(satentry_t *entry)
{
  return sat_db_backend->save != nullptr ? sat_db_backend->save(entry) : 0;
}

int sat_db_save_data(satentry_t *entry, const vbuf_t *record)
{
  return sat_db_backend->save_data != nullptr ? sat_db_backend->save_data(entry, record) : 0;
}

int sat_db_remove(satentry_t *entry, int fromexpire)
{
  return sat_db_backend->remove != nullptr ? sat_db_backend->remove(entry, fromexpire) : 0;
}

int sat_db_remove_entry(satentry_t *entry)
{
  return sat_db_backend->remove_entry != nullptr ? sat_db_backend->remove_entry(entry) : 0;
}

int sat_db_expire(time_t now)
{
  return sat_db_backend->expire != nullptr ? sat_db_backend->expire(now) : 0;
}

int sat_db_create(const connectorchild_t *cc, QE *qe, satpool_t *pool, vbuf_t *sourceaddr,
                  const vbuf_t *destkey)
{
  return sat_db_backend->create != nullptr
             ? sat_db_backend->create(cc, qe, pool, sourceaddr, destkey)
             : 0;
}

void sat_db_restore(const connectorchild_t *cc, satpool_t *pool, satinfo_t *info,
                    const vbuf_t *destkey)
{
  if (sat_db_backend->restore != nullptr)
    sat_db_backend->restore(cc, pool, info, destkey);
}

int sat_db_persist(void *arg)
{
  return sat_db_backend->persist != nullptr ? sat_db_backend->persist(arg) : 0;
}

int sat_db_add_if_new(satpool_t *pool, const vbuf_t *destkey, satentry_t *entry)
{
  return sat_db_backend->add_if_new != nullptr ? sat_db_backend->add_if_new(pool, destkey, entry)
                                              : 0;
}
