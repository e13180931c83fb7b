/*
 * dlr_leveldb.cpp - delivery-report records in the LevelDB database "dlr",
 * keyed by the report's id.
 *
 * A "dlr.hdb" Tokyo Cabinet file left by an earlier installation is opened
 * when it exists and loaded first; a report read from it moves to LevelDB
 * the next time it is saved (its old record is then deleted), and the old
 * file is deleted once it holds no record.
 *
 * The report index takes the store's locks under its own (a record is
 * saved while the index lock guards its flags), so loading never calls
 * into the index during the walk, which holds the database's lock: the
 * walk reads the records, and they are judged (kept, or dropped from the
 * store) and handed to the index once it is done.
 */
#include "backends.h"

#include "ldb.h"
#include "storage.h"
#include "tcdriver.h"
#include "xlog.h"
#include "xtime.h"

#include <cstdio>
#include <vector>

namespace {

ldb_t *dlr_ldb = nullptr;

// Drops the Tokyo Cabinet copy of a report that has one.
void drop_tc_copy(dlr_t *dlr)
{
  if (!(dlr->flags & DLR_FLAG_TC))
    return;
  dlr_tc_remove(dlr);
  dlr_tc_remove_if_empty();
}

// One record of the walk, read into the list `arg` but not yet judged:
// judging and keeping it needs the index.
int load_one(const char *key, int keylen, const char *value, int valuelen, time_t, void *arg)
{
  auto *found = static_cast<std::vector<dlr_t *> *>(arg);
  dlr_t *dlr = dlr_create();
  dlr->id = xstrndup(key, keylen);
  if (storage_unpack_dlr(dlr, value, valuelen) != 0) {
    xlog(XF_DLR + XL_WARNING, "%s: record of dlr %s is damaged, not loaded\n", "dlr_leveldb_loadall",
         dlr->id);
    dlr_free(dlr);
    return 0;
  }
  found->push_back(dlr);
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
  std::vector<dlr_t *> found;
  ldb_foreach(dlr_ldb, load_one, &found);
  time_t now = xgetsecs2(__func__);
  int loaded = 0, skipped = 0;
  for (dlr_t *dlr : found) {
    if (storage_hooks->dlr_allow_load(dlr, now)) {
      loaded++;
      // The stored flags word tells where the record was written from,
      // not where it is now.
      dlr->flags &= ~(DLR_FLAG_TC | DLR_FLAG_LEVELDB);
      dlr->flags |= DLR_FLAG_LEVELDB;
      storage_hooks->dlr_cache_from_load(dlr);
    } else {
      skipped++;
      if (!readonly)
        ldb_update_record2(dlr_ldb, dlr->id, -1, nullptr);
      dlr_free(dlr);
    }
    char suffix[64];
    snprintf(suffix, sizeof suffix, ", %d loaded %d skipped", loaded, skipped);
    periodic_log("loading DLRs from the database", suffix);
  }
  periodic_log(nullptr, nullptr);
  return 0;
}
