/*
 * kwsession_leveldb.cpp - keyword sessions in the LevelDB database
 * "kwsession", keyed by the session's 16-byte UUID.
 *
 * A "kwsession.hdb" file of an earlier installation is loaded first; a
 * session read from it is written to LevelDB at its next save, which also
 * deletes its old record (and the old file once empty).
 */
#include "backends.h"

#include "ldb.h"
#include "storage.h"
#include "tcdriver.h"
#include "xlog.h"

namespace {

constexpr int kUuidLen = 16;

ldb_t *kwsession_ldb = nullptr;

void drop_tc_copy(kwsession_t *session)
{
  kwsession_tc_remove(session);
  kwsession_tc_remove_if_empty();
}

int load_one(const char *key, int keylen, const char *value, int valuelen, time_t now, void *arg)
{
  (void)now;
  (void)arg;
  kwsession_db_add_from_data(key, keylen, value, valuelen, KWSESSION_FLAG_LEVELDB);
  return 0;
}

} // namespace

int kwsession_leveldb_init(void)
{
  kwsession_tc_init2(TC_EXISTING_ONLY);
  if (kwsession_ldb == nullptr)
    kwsession_ldb = ldb_open("kwsession");
  return kwsession_ldb != nullptr ? 0 : -1;
}

void kwsession_leveldb_shutdown(void)
{
  kwsession_tc_shutdown();
  xlog(XF_GENERAL + XL_DEBUG, "%s: enter with db at %p\n", __func__, (void *)kwsession_ldb);
  ldb_close(kwsession_ldb);
  kwsession_ldb = nullptr;
}

int kwsession_leveldb_save(kwsession_t *session)
{
  if (kwsession_ldb == nullptr)
    return -1;
  if (session == nullptr)
    return 0;
  kwsession_ensure_uuid(session);
  xlog(XF_GENERAL + XL_DEBUG2, "%s: save entry from %s to %s\n", __func__,
       vbuf_tostring(&session->sourceaddr), vbuf_tostring(&session->destaddr));
  char stack[1024];
  vbuf_t buf;
  vbuf_initbuf(&buf, stack, sizeof stack);
  storage_pack_kwsession(&buf, session);
  int rc = ldb_update_record2(kwsession_ldb, reinterpret_cast<const char *>(session->uuid),
                              kUuidLen, &buf);
  vbuf_freeptr(&buf);
  if (rc == 0) {
    drop_tc_copy(session);
    session->flags |= KWSESSION_FLAG_LEVELDB;
    session->flags &= ~KWSESSION_FLAG_TC;
  }
  return rc;
}

int kwsession_leveldb_remove(kwsession_t *session)
{
  if (session == nullptr)
    return 0;
  xlog(XF_GENERAL + XL_DEBUG, "%s: enter uuid at %p\n", __func__, (void *)session->uuid);
  if (session->uuid == nullptr)
    return 0;
  drop_tc_copy(session);
  if (kwsession_ldb == nullptr || !(session->flags & KWSESSION_FLAG_LEVELDB))
    return 0;
  return ldb_update_record2(kwsession_ldb, reinterpret_cast<const char *>(session->uuid), kUuidLen,
                            nullptr);
}

int kwsession_leveldb_loadall(void)
{
  kwsession_tc_loadall();
  kwsession_tc_remove_if_empty();
  ldb_foreach(kwsession_ldb, load_one, nullptr);
  periodic_log(nullptr, nullptr);
  return 0;
}
