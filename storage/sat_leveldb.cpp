/*
 * sat_leveldb.cpp - address-pool sessions in the LevelDB database "sat",
 * keyed by the session's 16-byte UUID; the record is packed by the pool
 * core.
 *
 * The pool core's own "sat.hdb" file of an earlier installation is loaded
 * first; a session read from it keeps its old record until it is removed,
 * and the old file is deleted once empty.
 */
#include "backends.h"

#include "ldb.h"
#include "tcdriver.h"
#include "xlog.h"

namespace {

constexpr int kUuidLen = 16;

ldb_t *sat_ldb = nullptr;

int load_one(const char *key, int keylen, const char *value, int valuelen, time_t now, void *arg)
{
  (void)arg;
  storage_hooks->sat_add_loaded(key, keylen, value, valuelen, SATENTRY_FLAG_LEVELDB, now);
  return 0;
}

} // namespace

int sat_leveldb_init(void)
{
  sat_tc_init2(TC_EXISTING_ONLY);
  sat_ldb = ldb_open("sat");
  return sat_ldb != nullptr ? 0 : -1;
}

void sat_leveldb_shutdown(void)
{
  sat_tc_shutdown();
  xlog(XF_SAT + XL_DEBUG, "%s: enter with db at %p\n", __func__, (void *)sat_ldb);
  ldb_close(sat_ldb);
  sat_ldb = nullptr;
}

int sat_leveldb_save_data(satentry_t *entry, const vbuf_t *record)
{
  if (entry == nullptr || entry->uuid == nullptr)
    return -1;
  xlog(XF_SAT + XL_DEBUG2, "%s: save entry from `%s' to `%s' with %d bytes of data\n", __func__,
       vbuf_tostring(&entry->sourceaddr), vbuf_tostring(&entry->destaddr),
       record != nullptr ? (int)record->len : 0);
  int rc = ldb_update_record2(sat_ldb, reinterpret_cast<const char *>(entry->uuid), kUuidLen,
                              record);
  if (rc == 0 && sat_ldb != nullptr)
    entry->flags |= SATENTRY_FLAG_LEVELDB;
  return rc;
}

int sat_leveldb_remove_entry(satentry_t *entry)
{
  if (entry == nullptr)
    return 0;
  if (entry->flags & SATENTRY_FLAG_TC) {
    sat_tc_remove_entry(entry);
    sat_tc_remove_if_empty();
  }
  if (!(entry->flags & SATENTRY_FLAG_LEVELDB) || entry->uuid == nullptr)
    return 0;
  xlog(XF_SAT + XL_DEBUG2, "%s: remove entry\n", __func__);
  int rc = ldb_update_record2(sat_ldb, reinterpret_cast<const char *>(entry->uuid), kUuidLen,
                              nullptr);
  if (rc == 0)
    entry->flags &= ~SATENTRY_FLAG_LEVELDB;
  return rc;
}

int sat_leveldb_loadall(void)
{
  if (sat_ldb == nullptr && sat_leveldb_init() != 0)
    return -1;
  sat_tc_loadall();
  sat_tc_remove_if_empty();
  ldb_foreach(sat_ldb, load_one, nullptr);
  return 0;
}
