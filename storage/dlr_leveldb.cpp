/*
 * dlr_leveldb.cpp - delivery-report records in the LevelDB database "dlr",
 * keyed by the report's id.
 *
 * A "dlr.hdb" Tokyo Cabinet file left by an earlier installation is opened
 * when it exists and loaded first; a report read from it moves to LevelDB
 * the next time it is saved (its old record is then deleted), and the old
 * file is deleted once it holds no record.
 */
#include "backends.h"

#include "ldb.h"
#include "storage.h"
#include "tcdriver.h"
#include "xlog.h"

#include <cstdio>

namespace {

ldb_t *dlr_ldb = nullptr;

struct LoadState {
  int readonly = 0;
  int loaded = 0;
  int skipped = 0;
};

// Drops the Tokyo Cabinet copy of a report that has one.
void drop_tc_copy(dlr_t *dlr)
{
  if (!(dlr->flags & DLR_FLAG_TC))
    return;
  dlr_tc_remove(dlr);
  dlr_tc_remove_if_empty();
}

int load_one(const char *key, int keylen, const char *value, int valuelen, time_t now, void *arg)
{
  auto *st = static_cast<LoadState *>(arg);
  dlr_t *dlr = dlr_create();
  dlr->id = xstrndup(key, keylen);
  if (storage_unpack_dlr(dlr, value, valuelen) != 0) {
    xlog(XF_DLR + XL_WARNING, "%s: record of dlr %s is damaged, not loaded\n", "dlr_leveldb_loadall",
         dlr->id);
    dlr_free(dlr);
    return 0;
  }
  if (storage_hooks->dlr_allow_load(dlr, now)) {
    st->loaded++;
    // The stored flags word tells where the record was written from, not
    // where it is now.
    dlr->flags &= ~(DLR_FLAG_TC | DLR_FLAG_LEVELDB);
    dlr->flags |= DLR_FLAG_LEVELDB;
    storage_hooks->dlr_cache_from_load(dlr);
  } else {
    st->skipped++;
    dlr_free(dlr);
    if (!st->readonly)
      ldb_update_record2(dlr_ldb, key, keylen, nullptr);
  }
  char suffix[64];
  snprintf(suffix, sizeof suffix, ", %d loaded %d skipped", st->loaded, st->skipped);
  periodic_log("loading DLRs from the database", suffix);
  return 0;
}

} // namespace

int dlr_leveldb_init(void)
{
  dlr_tc_init2(TC_EXISTING_ONLY);
  dlr_ldb = ldb_open("dlr");
  return dlr_ldb != nullptr ? 0 : -1;
}

void dlr_leveldb_shutdown(void)
{
  dlr_tc_shutdown();
  xlog(XF_DLR + XL_DEBUG, "%s: enter with db at %p\n", __func__, (void *)dlr_ldb);
  ldb_close(dlr_ldb);
  dlr_ldb = nullptr;
}

int dlr_leveldb_save(dlr_t *dlr)
{
  if (dlr == nullptr || dlr->id == nullptr)
    return 0;
  xlog(XF_DLR + XL_DEBUG, "%s: enter id %s\n", __func__, dlr->id);
  char stack[1024];
  vbuf_t buf;
  vbuf_initbuf(&buf, stack, sizeof stack);
  storage_pack_dlr(&buf, dlr);
  int rc = ldb_update_record2(dlr_ldb, dlr->id, -1, &buf);
  vbuf_freeptr(&buf);
  if (rc == 0 && dlr_ldb != nullptr) {
    dlr->flags |= DLR_FLAG_LEVELDB;
    drop_tc_copy(dlr);
  }
  return rc;
}

int dlr_leveldb_remove(dlr_t *dlr)
{
  if (dlr == nullptr || dlr->id == nullptr)
    return 0;
  drop_tc_copy(dlr);
  if (!(dlr->flags & DLR_FLAG_LEVELDB))
    return 0;
  xlog(XF_DLR + XL_DEBUG, "%s: enter id %s\n", __func__, dlr->id);
  return ldb_update_record2(dlr_ldb, dlr->id, -1, nullptr);
}

int dlr_leveldb_loadall(int readonly)
{
  dlr_tc_loadall(readonly);
  dlr_tc_remove_if_empty();
  LoadState st;
  st.readonly = readonly;
  ldb_foreach(dlr_ldb, load_one, &st);
  periodic_log(nullptr, nullptr);
  return 0;
}
