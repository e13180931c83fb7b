/*
 * kwsession_db.cpp - the store front of keyword sessions.
 *
 * Lookups, updates and expiry are the session list's own and sit in the
 * same slots for every back end; the back ends fill only the record slots
 * (init, shutdown, load, save, remove).
 */
#include "backends.h"

#include "storage.h"
#include "xlog.h"

namespace {

constexpr int kUuidLen = 16;

int (*kwsession_db_backend_init)(void) = kwsession_tc_init;
void (*kwsession_db_backend_shutdown)(void) = kwsession_tc_shutdown;
int (*kwsession_db_backend_loadall)(void) = kwsession_tc_loadall;
kwsession_t *(*kwsession_db_backend_add)(const char *, const char *, const routetarget_t *,
                                         int) = kwsession_add_internal;
kwsession_t *(*kwsession_db_backend_find)(const char *, const char *) = kwsession_find_internal;
int (*kwsession_db_backend_save)(kwsession_t *) = kwsession_tc_save;
int (*kwsession_db_backend_update)(kwsession_t *) = kwsession_update_internal;
int (*kwsession_db_backend_release)(kwsession_t *) = kwsession_release_internal;
int (*kwsession_db_backend_remove)(kwsession_t *) = kwsession_tc_remove;
int (*kwsession_db_backend_expire)(time_t) = kwsession_expire_internal;
int (*kwsession_db_backend_cleanup)(void) = nullptr;

} // namespace

void kwsession_db_setbackend(backend_t backend)
{
  if (backend == BACKEND_TC) {
    kwsession_db_backend_init = kwsession_tc_init;
    kwsession_db_backend_shutdown = kwsession_tc_shutdown;
    kwsession_db_backend_loadall = kwsession_tc_loadall;
    kwsession_db_backend_save = kwsession_tc_save;
    kwsession_db_backend_remove = kwsession_tc_remove;
  } else if (backend == BACKEND_LEVELDB) {
    kwsession_db_backend_init = kwsession_leveldb_init;
    kwsession_db_backend_shutdown = kwsession_leveldb_shutdown;
    kwsession_db_backend_loadall = kwsession_leveldb_loadall;
    kwsession_db_backend_save = kwsession_leveldb_save;
    kwsession_db_backend_remove = kwsession_leveldb_remove;
  } else {
    return;
  }
  kwsession_db_backend_add = kwsession_add_internal;
  kwsession_db_backend_find = kwsession_find_internal;
  kwsession_db_backend_update = kwsession_update_internal;
  kwsession_db_backend_release = kwsession_release_internal;
  kwsession_db_backend_expire = kwsession_expire_internal;
  kwsession_db_backend_cleanup = nullptr;
}

int kwsession_db_init(void)
{
  return kwsession_db_backend_init != nullptr ? kwsession_db_backend_init() : 0;
}

void kwsession_db_shutdown(void)
{
  if (kwsession_db_backend_shutdown != nullptr)
    kwsession_db_backend_shutdown();
}

int kwsession_db_loadall(void)
{
  return kwsession_db_backend_loadall != nullptr ? kwsession_db_backend_loadall() : 0;
}

kwsession_t *kwsession_db_add(const char *sourceaddr, const char *destaddr,
                              const routetarget_t *target, int lifetime)
{
  return kwsession_db_backend_add != nullptr
             ? kwsession_db_backend_add(sourceaddr, destaddr, target, lifetime)
             : nullptr;
}

kwsession_t *kwsession_db_find(const char *sourceaddr, const char *destaddr)
{
  return kwsession_db_backend_find != nullptr ? kwsession_db_backend_find(sourceaddr, destaddr)
                                              : nullptr;
}

int kwsession_db_save(kwsession_t *session)
{
  return kwsession_db_backend_save != nullptr ? kwsession_db_backend_save(session) : 0;
}

int kwsession_db_update(kwsession_t *session)
{
  return kwsession_db_backend_update != nullptr ? kwsession_db_backend_update(session) : 0;
}

int kwsession_db_release(kwsession_t *session)
{
  return kwsession_db_backend_release != nullptr ? kwsession_db_backend_release(session) : 0;
}

int kwsession_db_remove(kwsession_t *session)
{
  if (session == nullptr)
    return 0;
  int rc = 0;
  if (session->flags & KWSESSION_FLAG_SPOOLFILE)
    rc = kwsession_file_remove(session);
  if ((session->flags & (KWSESSION_FLAG_TC | KWSESSION_FLAG_LEVELDB)) &&
      kwsession_db_backend_remove != nullptr)
    rc = kwsession_db_backend_remove(session);
  return rc;
}

int kwsession_db_expire(time_t now)
{
  return kwsession_db_backend_expire != nullptr ? kwsession_db_backend_expire(now) : 0;
}

int kwsession_db_cleanup(void)
{
  return kwsession_db_backend_cleanup != nullptr ? kwsession_db_backend_cleanup() : 0;
}

int kwsession_db_add_from_data(const char *key, int keylen, const char *value, int valuelen,
                               int flags)
{
  kwsession_t *session = storage_unpack_kwsession(value, valuelen);
  if (session == nullptr) {
    xlog(XF_GENERAL + XL_WARNING, "%s: damaged kwsession record of %d bytes, not loaded\n",
         __func__, valuelen);
    return -1;
  }
  session->uuid = static_cast<unsigned char *>(kjo_calloc(1, kUuidLen));
  memcpy(session->uuid, key, keylen < kUuidLen ? (size_t)keylen : (size_t)kUuidLen);
  session->flags |= flags;
  int rc = storage_hooks->kwsessions_add_entry(session);
  periodic_log("loaded kwsession entry from the database", nullptr);
  return rc != 0 ? -1 : 0;
}
