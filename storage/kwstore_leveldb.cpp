/*
 * kwstore_leveldb.cpp - the correlation store in the LevelDB database
 * "kwstore": one record per address pair, never rotated, no entry limit.
 *
 * The Tokyo Cabinet current extent is opened beside it (and created when
 * missing) but not read. Adding an entry reads the record, appends and
 * writes it back; `kwstore_ldb_lock` makes that read-modify-write and the
 * record handler's rewrite one step each, so two messages of one address
 * pair added at once both stay.
 */
#include "backends.h"

#include "ldb.h"
#include "scoped.h"
#include "storage.h"
#include "xlog.h"

namespace {

ldb_t *kwstore_ldb = nullptr;
mutex_t *kwstore_ldb_lock = nullptr;

} // namespace

int kwstore_leveldb_init(void)
{
  kwstore_tc_init();
  if (kwstore_ldb_lock == nullptr)
    kwstore_ldb_lock = mutex_create2(__func__);
  kwstore_ldb = ldb_open("kwstore");
  return kwstore_ldb != nullptr ? 0 : -1;
}

void kwstore_leveldb_shutdown(void)
{
  kwstore_tc_shutdown();
  xlog(XF_GENERAL + XL_DEBUG, "%s: enter with db at %p\n", __func__, (void *)kwstore_ldb);
  ldb_close(kwstore_ldb);
  kwstore_ldb = nullptr;
  mutex_destroy(kwstore_ldb_lock);
  kwstore_ldb_lock = nullptr;
}

int kwstore_leveldb_refresh(dynconf3_t *conf)
{
  return kwstore_tc_refresh(conf);
}

int kwstore_leveldb_add(kwentry_t *entry, const char *sourceaddr, const char *destaddr,
                        const char *kw_in, int usesource)
{
  if (entry == nullptr || kwstore_ldb == nullptr)
    return -1;
  vbuf_t key;
  vbuf_init0(&key);
  storage_hooks->kwstore_build_key(&key, sourceaddr, destaddr, usesource);
  int rc = 0;
  if (entry->kw_out != nullptr) {
    mutex_guard guard(kwstore_ldb_lock);
    storage_hooks->kwstore_process_record(kwstore_ldb, PROCESS_UPDATE, &key, kw_in, entry,
                                          nullptr);
  } else {
    char stack[4000];
    vbuf_t record;
    vbuf_initbuf(&record, stack, sizeof stack);
    mutex_guard guard(kwstore_ldb_lock);
    rc = ldb_read_vbuf(kwstore_ldb, &key, &record);
    if (rc == 0) {
      storage_pack_kwentry(&record, entry);
      rc = ldb_update_record(kwstore_ldb, &key, &record);
    }
    vbuf_freeptr(&record);
  }
  vbuf_freeptr(&key);
  return rc;
}

pbuf_t *kwstore_leveldb_get(const char *sourceaddr, const char *destaddr, const char *kw_in,
                            int usesource)
{
  if (kwstore_ldb == nullptr)
    return nullptr;
  vbuf_t key;
  vbuf_init0(&key);
  storage_hooks->kwstore_build_key(&key, sourceaddr, destaddr, usesource);
  pbuf_t *found = nullptr;
  storage_hooks->kwstore_process_record(kwstore_ldb, PROCESS_GET, &key, kw_in, nullptr, &found);
  vbuf_freeptr(&key);
  return found;
}

int kwstore_leveldb_remove(const char *sourceaddr, const char *destaddr, const char *kw_in,
                           int usesource)
{
  (void)sourceaddr;
  (void)destaddr;
  (void)kw_in;
  (void)usesource;
  return 0;
}

pbuf_t *kwstore_leveldb_get_entries(void *db, const vbuf_t *key)
{
  if (db == nullptr || key == nullptr)
    return nullptr;
  vbuf_t value;
  vbuf_init0(&value);
  pbuf_t *entries = nullptr;
  if (ldb_read_vbuf(static_cast<ldb_t *>(db), key, &value) == 0 && value.len > 0)
    entries = storage_unpack_kwstore_entries(value.ptr, (int)value.len, key);
  vbuf_freeptr(&value);
  return entries;
}

int kwstore_leveldb_update_record(void *db, const vbuf_t *key, const vbuf_t *value)
{
  if (db == nullptr || key == nullptr)
    return -1;
  return ldb_update_record(static_cast<ldb_t *>(db), key, value);
}
