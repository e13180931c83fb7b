/*
 * dlr_db.cpp - the store front of delivery-report records.
 *
 * Records live in memory with every back end (queue_internally is always
 * 1); the lookup by next-hop id is the report index's own and sits in the
 * extract slot of both tables.
 */
#include "backends.h"

namespace {

int (*dlr_db_backend_init)(void) = dlr_tc_init;
void (*dlr_db_backend_shutdown)(void) = dlr_tc_shutdown;
int (*dlr_db_backend_save)(dlr_t *) = dlr_tc_save;
dlr_t *(*dlr_db_backend_extractbyid)(const char *) = nullptr;
dlr_t *(*dlr_db_backend_extract)(void *, const char *, int) = dlr_extract_in_kwmap;
int (*dlr_db_backend_remove)(dlr_t *) = dlr_tc_remove;
int (*dlr_db_backend_loadall)(int) = dlr_tc_loadall;
int (*dlr_db_backend_cleanup)(void) = nullptr;
int (*dlr_db_backend_expire)(void) = nullptr;
int (*dlr_db_backend_delete)(void *) = nullptr;
int (*dlr_db_backend_delete_for_user)(connectorchild_t *, pbuf_t *) = nullptr;
const int queue_internally = 1;

} // namespace

void dlr_db_setbackend(backend_t backend)
{
  if (backend == BACKEND_TC) {
    dlr_db_backend_init = dlr_tc_init;
    dlr_db_backend_shutdown = dlr_tc_shutdown;
    dlr_db_backend_save = dlr_tc_save;
    dlr_db_backend_remove = dlr_tc_remove;
    dlr_db_backend_loadall = dlr_tc_loadall;
  } else if (backend == BACKEND_LEVELDB) {
    dlr_db_backend_init = dlr_leveldb_init;
    dlr_db_backend_shutdown = dlr_leveldb_shutdown;
    dlr_db_backend_save = dlr_leveldb_save;
    dlr_db_backend_remove = dlr_leveldb_remove;
    dlr_db_backend_loadall = dlr_leveldb_loadall;
  } else {
    return;
  }
  dlr_db_backend_extractbyid = nullptr;
  dlr_db_backend_extract = dlr_extract_in_kwmap;
  dlr_db_backend_cleanup = nullptr;
  dlr_db_backend_expire = nullptr;
  dlr_db_backend_delete = nullptr;
  dlr_db_backend_delete_for_user = nullptr;
}

int dlr_db_init(void)
{
  return dlr_db_backend_init != nullptr ? dlr_db_backend_init() : 0;
}

void dlr_db_shutdown(void)
{
  if (dlr_db_backend_shutdown != nullptr)
    dlr_db_backend_shutdown();
}

int dlr_db_save(dlr_t *dlr)
{
  if (dlr_db_backend_save == nullptr)
    return 0;
  int rc = dlr_db_backend_save(dlr);
  if (rc == 0 && dlr != nullptr) {
    dlr->flags |= DLR_FLAG_STORED;
    dlr->flags &= ~DLR_FLAG_MODIFIED;
  }
  return rc;
}

dlr_t *dlr_db_extractbyid(const char *id)
{
  return dlr_db_backend_extractbyid != nullptr ? dlr_db_backend_extractbyid(id) : nullptr;
}

dlr_t *dlr_db_extract(void *arg, const char *keyword, int keywordlen)
{
  return dlr_db_backend_extract != nullptr ? dlr_db_backend_extract(arg, keyword, keywordlen)
                                           : nullptr;
}

int dlr_db_remove(dlr_t *dlr)
{
  if (dlr == nullptr || !(dlr->flags & DLR_FLAG_STORED) || dlr_db_backend_remove == nullptr)
    return 0;
  return dlr_db_backend_remove(dlr);
}

int dlr_db_loadall(int readonly)
{
  return dlr_db_backend_loadall != nullptr ? dlr_db_backend_loadall(readonly) : 0;
}

int dlr_db_cleanup(void)
{
  return dlr_db_backend_cleanup != nullptr ? dlr_db_backend_cleanup() : 0;
}

int dlr_db_expire(void)
{
  return dlr_db_backend_expire != nullptr ? dlr_db_backend_expire() : 0;
}

int dlr_db_delete(void *query)
{
  return dlr_db_backend_delete != nullptr ? dlr_db_backend_delete(query) : 0;
}

int dlr_db_delete_for_user(connectorchild_t *cc, pbuf_t *list)
{
  return dlr_db_backend_delete_for_user != nullptr ? dlr_db_backend_delete_for_user(cc, list) : 0;
}

int dlr_db_queue_internally(void)
{
  return queue_internally;
}
