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

// Must equal the length the back ends use: they read this many bytes from session->uuid as the
// record key, so a shorter buffer here would be read past its end.
constexpr int kUuidLen = 16;

// The slots of one back end under the front's operation names; an empty
// slot: the back end lacks the operation.
struct kwsession_db_backend_t {
  // The tables below fill the slots with designated initializers, which C++ accepts only in the
  // order of declaration, so a slot moved here has to move in both tables too.
  int (*init)(void);
  void (*shutdown)(void);
  int (*loadall)(void);
  kwsession_t *(*add)(const char *sourceaddr, const char *destaddr,
                      const routetarget_t *target, int lifetime);
  kwsession_t *(*find)(const char *sourceaddr, const char *destaddr);
  int (*save)(kwsession_t *session);
  int (*update)(kwsession_t *session);
  int (*release)(kwsession_t *session);
  int (*remove)(kwsession_t *session);
  int (*expire)(time_t now);
  int (*cleanup)(void);
};

constexpr kwsession_db_backend_t tc_backend = {
    .init = kwsession_tc_init,
    .shutdown = kwsession_tc_shutdown,
    .loadall = kwsession_tc_loadall,
    .add = kwsession_add_internal,
    .find = kwsession_find_internal,
    .save = kwsession_tc_save,
    .update = kwsession_update_internal,
    .release = kwsession_release_internal,
    .remove = kwsession_tc_remove,
    .expire = kwsession_expire_internal,
    .cleanup = nullptr,
};

// The load and remove slots also deal with the older Tokyo Cabinet file, so records still in it
// are reached while this table is in force.
constexpr kwsession_db_backend_t leveldb_backend = {
    .init = kwsession_leveldb_init,
    .shutdown = kwsession_leveldb_shutdown,
    .loadall = kwsession_leveldb_loadall,
    .add = kwsession_add_internal,
    .find = kwsession_find_internal,
    .save = kwsession_leveldb_save,
    .update = kwsession_update_internal,
    .release = kwsession_release_internal,
    .remove = kwsession_leveldb_remove,
    .expire = kwsession_expire_internal,
    .cleanup = nullptr,
};

// Chosen at start-up, before any thread that stores data runs; read
// without a lock afterwards.
const kwsession_db_backend_t *kwsession_db_backend = &tc_backend;

} // namespace

// Any other value keeps the back end in force.
void kwsession_db_setbackend(backend_t backend)
{
  if (backend == BACKEND_TC)
    kwsession_db_backend = &tc_backend;
  else if (backend == BACKEND_LEVELDB)
    kwsession_db_backend = &leveldb_backend;
}

int kwsession_db_init(void)
{
  return kwsession_db_backend->init != nullptr ? kwsession_db_backend->init() : 0;
}

// Goes through the table in force now, not the one init ran with: a change from LevelDB to Tokyo
// Cabinet in between would leave the LevelDB handle open.
void kwsession_db_shutdown(void)
{
  if (kwsession_db_backend->shutdown != nullptr)
    kwsession_db_backend->shutdown();
}

// Needs kwsession_db_init first, since the back ends read through the handles it opens.
int kwsession_db_loadall(void)
{
  return kwsession_db_backend->loadall != nullptr ? kwsession_db_backend->loadall() : 0;
}

kwsession_t *kwsession_db_add(const char *sourceaddr, const char *destaddr,
                              const routetarget_t *target, int lifetime)
{
  return kwsession_db_backend->add != nullptr
             ? kwsession_db_backend->add(sourceaddr, destaddr, target, lifetime)
             : nullptr;
}

kwsession_t *kwsession_db_find(const char *sourceaddr, const char *destaddr)
{
  return kwsession_db_backend->find != nullptr ? kwsession_db_backend->find(sourceaddr, destaddr)
                                              : nullptr;
}

int kwsession_db_save(kwsession_t *session)
{
  return kwsession_db_backend->save != nullptr ? kwsession_db_backend->save(session) : 0;
}

int kwsession_db_update(kwsession_t *session)
{
  return kwsession_db_backend->update != nullptr ? kwsession_db_backend->update(session) : 0;
}

int kwsession_db_release(kwsession_t *session)
{
  return kwsession_db_backend->release != nullptr ? kwsession_db_backend->release(session) : 0;
}

int kwsession_db_remove(kwsession_t *session)
{
  if (session == nullptr)
    return 0;
  int rc = 0;
  // Two separate tests rather than an else: a session can have a spool file and a database record
  // at once, and both have to go.
  if (session->flags & KWSESSION_FLAG_SPOOLFILE)
    rc = kwsession_file_remove(session);
  // Either flag leads to the back end in force. Under LevelDB, a session read from the old Tokyo
  // Cabinet file and not saved since carries just KWSESSION_FLAG_TC, and kwsession_leveldb_remove
  // deletes that old record before it looks at its own flag.
  if ((session->flags & (KWSESSION_FLAG_TC | KWSESSION_FLAG_LEVELDB)) &&
      kwsession_db_backend->remove != nullptr)
    rc = kwsession_db_backend->remove(session);
  return rc;
}

int kwsession_db_expire(time_t now)
{
  return kwsession_db_backend->expire != nullptr ? kwsession_db_backend->expire(now) : 0;
}

// Returns 0 with both present tables, as neither fills the slot.
int kwsession_db_cleanup(void)
{
  return kwsession_db_backend->cleanup != nullptr ? kwsession_db_backend->cleanup() : 0;
}

// Called by the back ends' load loops for each record. The Tokyo Cabinet loader takes a nonzero
// result as a reason to recreate its file and save all sessions again; the LevelDB loader ignores
// it and goes on.
int kwsession_db_add_from_data(const char *key, int keylen, const char *value, int valuelen,
                               int flags)
{
  kwsession_t *session = storage_unpack_kwsession(value, valuelen);
  if (session == nullptr) {
    xlog(XF_GENERAL + XL_WARNING, "%s: damaged kwsession record of %d bytes, not loaded\n",
         __func__, valuelen);
    return -1;
  }
  // The UUID is taken from the record's key, so a later save or removal meets the same record;
  // kwsession_ensure_uuid leaves a UUID that is already set alone.
  session->uuid = static_cast<unsigned char *>(kjo_calloc(1, kUuidLen));
  // A key of another length still fills exactly 16 bytes: one of 10 bytes is followed by 6 zeros
  // from kjo_calloc, one of 20 loses its last 4.
  memcpy(session->uuid, key, keylen < kUuidLen ? (size_t)keylen : (size_t)kUuidLen);
  // Marks the store the record was read from; the back ends' remove functions test this flag
  // before they delete from that store.
  session->flags |= flags;
  int rc = storage_hooks->kwsessions_add_entry(session);
  periodic_log("loaded kwsession entry from the database", nullptr);
  return rc != 0 ? -1 : 0;
}
