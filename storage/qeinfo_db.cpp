/*
 * qeinfo_db.cpp - the store front of message status records (the local
 * route log kept per message id).
 */
#include "backends.h"

namespace {

// The slots of one back end under the front's operation names; an empty
// slot: the back end lacks the operation.
struct qeinfo_backend_t {
  int (*init)(void);
  void (*shutdown)(void);
  int (*update)(QE *qe, int status);
  int (*set_status)(const char *id, int status);
  int (*find)(const char *id, qeinfo_t *info);
  int (*trim)(int maxsize, time_t now);
  void (*flush)(void);
};

constexpr qeinfo_backend_t tc_backend = {
    .init = qeinfo_tc_init,
    .shutdown = qeinfo_tc_shutdown,
    .update = qeinfo_tc_update,
    .set_status = qeinfo_tc_set_status,
    .find = qeinfo_tc_find,
    .trim = qeinfo_tc_trim,
    .flush = nullptr,
};

constexpr qeinfo_backend_t leveldb_backend = {
    .init = qeinfo_leveldb_init,
    .shutdown = qeinfo_leveldb_shutdown,
    .update = qeinfo_leveldb_update,
    .set_status = qeinfo_leveldb_set_status,
    .find = qeinfo_leveldb_find,
    .trim = qeinfo_leveldb_trim,
    .flush = qeinfo_leveldb_flush,
};

// Chosen at start-up, before any thread that stores data runs; read
// without a lock afterwards.
const qeinfo_backend_t *qeinfo_backend = &tc_backend;

} // namespace

// Any other value keeps the back end in force.
void qeinfo_db_setbackend(backend_t backend)
{
  if (backend == BACKEND_TC)
    qeinfo_backend = &tc_backend;
  else if (backend == BACKEND_LEVELDB)
    qeinfo_backend = &leveldb_backend;
}

int qeinfo_db_init(void)
{
  return qeinfo_backend->init != nullptr ? qeinfo_backend->init() : 0;
}

void qeinfo_db_shutdown(void)
{
  if (qeinfo_backend->shutdown != nullptr)
    qeinfo_backend->shutdown();
}

int qeinfo_db_update(QE *qe, int status)
{
  return qeinfo_backend->update != nullptr ? qeinfo_backend->update(qe, status) : 0;
}

int qeinfo_db_set_status(const char *id, int status)
{
  return qeinfo_backend->set_status != nullptr ? qeinfo_backend->set_status(id, status) : 0;
}

int qeinfo_db_find(const char *id, qeinfo_t *info)
{
  return qeinfo_backend->find != nullptr ? qeinfo_backend->find(id, info) : 0;
}

int qeinfo_db_trim(int maxsize, time_t now)
{
  return qeinfo_backend->trim != nullptr ? qeinfo_backend->trim(maxsize, now) : 0;
}

void qeinfo_db_flush(void)
{
  if (qeinfo_backend->flush != nullptr)
    qeinfo_backend->flush();
}
