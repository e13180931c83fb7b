/*
 * qeinfo_db.cpp - the store front of message status records (the local
 * route log kept per message id).
 */
#include "backends.h"

namespace {

int (*qeinfo_backend_init)(void) = qeinfo_tc_init;
void (*qeinfo_backend_shutdown)(void) = qeinfo_tc_shutdown;
int (*qeinfo_backend_update)(QE *, int) = qeinfo_tc_update;
int (*qeinfo_backend_set_status)(const char *, int) = qeinfo_tc_set_status;
int (*qeinfo_backend_find)(const char *, qeinfo_t *) = qeinfo_tc_find;
int (*qeinfo_backend_trim)(int, time_t) = qeinfo_tc_trim;

} // namespace

void qeinfo_db_setbackend(backend_t backend)
{
  if (backend == BACKEND_TC) {
    qeinfo_backend_init = qeinfo_tc_init;
    qeinfo_backend_shutdown = qeinfo_tc_shutdown;
    qeinfo_backend_update = qeinfo_tc_update;
    qeinfo_backend_set_status = qeinfo_tc_set_status;
    qeinfo_backend_find = qeinfo_tc_find;
    qeinfo_backend_trim = qeinfo_tc_trim;
  } else if (backend == BACKEND_LEVELDB) {
    qeinfo_backend_init = qeinfo_leveldb_init;
    qeinfo_backend_shutdown = qeinfo_leveldb_shutdown;
    qeinfo_backend_update = qeinfo_leveldb_update;
    qeinfo_backend_set_status = qeinfo_leveldb_set_status;
    qeinfo_backend_find = qeinfo_leveldb_find;
    qeinfo_backend_trim = qeinfo_leveldb_trim;
  }
}

int qeinfo_db_init(void)
{
  return qeinfo_backend_init != nullptr ? qeinfo_backend_init() : 0;
}

void qeinfo_db_shutdown(void)
{
  if (qeinfo_backend_shutdown != nullptr)
    qeinfo_backend_shutdown();
}

int qeinfo_db_update(QE *qe, int status)
{
  return qeinfo_backend_update != nullptr ? qeinfo_backend_update(qe, status) : 0;
}

int qeinfo_db_set_status(const char *id, int status)
{
  return qeinfo_backend_set_status != nullptr ? qeinfo_backend_set_status(id, status) : 0;
}

int qeinfo_db_find(const char *id, qeinfo_t *info)
{
  return qeinfo_backend_find != nullptr ? qeinfo_backend_find(id, info) : 0;
}

int qeinfo_db_trim(int maxsize, time_t now)
{
  return qeinfo_backend_trim != nullptr ? qeinfo_backend_trim(maxsize, now) : 0;
}
