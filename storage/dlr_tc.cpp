/*
 * dlr_tc.cpp - delivery-report records in the Tokyo Cabinet hash file
 * "dlr.hdb", keyed by the report's id.
 *
 * The records live in memory; the file is a copy written at every save. At
 * each start the file is rebuilt: the records that are kept are copied into
 * "dlr-rebuild.hdb", which then replaces "dlr.hdb", so reports long expired
 * and damaged records leave the file. Every operation but loading holds the
 * store's lock around its Tokyo Cabinet calls.
 */
#include "backends.h"

#include "scoped.h"
#include "storage.h"
#include "tcdriver.h"
#include "xlog.h"
#include "xtime.h"

#include <cstdio>
#include <string>

namespace {

constexpr const char *kName = "dlr";
constexpr const char *kRebuildName = "dlr-rebuild";

TCHDB *dlr_tcdb = nullptr;
mutex_t *dlr_tclock = nullptr;

// Replaces "dlr.hdb" by "dlr-rebuild.hdb" and opens the result.
int replace_by_rebuild(TCHDB *rebuild)
{
  tc_close(dlr_tcdb);
  dlr_tcdb = nullptr;
  tc_close(rebuild);
  vbuf_t from, to;
  vbuf_init0(&from);
  vbuf_init0(&to);
  tc_getdbpath(kRebuildName, &from);
  tc_getdbpath(kName, &to);
  if (rename(from.ptr, to.ptr) != 0)
    xlog(XF_DLR + XL_ERROR, "%s: could not move `%s' to `%s'\n", "dlr_tc_loadall", from.ptr,
         to.ptr);
  vbuf_freeptr(&from);
  vbuf_freeptr(&to);
  return dlr_tc_init2(0);
}

} // namespace

int dlr_tc_init2(int flags)
{
  if (tc_init2(kName, &dlr_tcdb, 0, flags) != 0)
    return (flags & TC_EXISTING_ONLY) ? 0 : -1;
  if (dlr_tcdb != nullptr && dlr_tclock == nullptr)
    dlr_tclock = mutex_create2(__func__);
  return 0;
}

int dlr_tc_init(void)
{
  return dlr_tc_init2(0);
}

void dlr_tc_shutdown(void)
{
  mutex_destroy(dlr_tclock);
  dlr_tclock = nullptr;
  tc_close(dlr_tcdb);
  dlr_tcdb = nullptr;
}

void dlr_tc_remove_if_empty(void)
{
  tc_close_and_remove_empty(&dlr_tcdb, &dlr_tclock, kName);
}

int dlr_tc_save(dlr_t *dlr)
{
  if (dlr_tcdb == nullptr || dlr == nullptr || dlr->id == nullptr)
    return 0;
  xlog(XF_DLR + XL_DEBUG, "%s: enter id %s\n", __func__, dlr->id);
  char stack[1024];
  vbuf_t buf;
  vbuf_initbuf(&buf, stack, sizeof stack);
  storage_pack_dlr(&buf, dlr);
  bool ok;
  int ecode = 0;
  {
    mutex_guard guard(dlr_tclock);
    ok = tc_put(dlr_tcdb, dlr->id, (int)strlen(dlr->id), buf.ptr, (int)buf.len);
    if (!ok)
      ecode = tc_ecode(dlr_tcdb);
  }
  vbuf_freeptr(&buf);
  if (!ok) {
    if (!tc_refused_for_room())
      xlog(XF_DLR + XL_ERROR, "%s: could not save dlr %s: error %d: %s\n", __func__, dlr->id, ecode,
           tchdberrmsg(ecode));
    return -1;
  }
  dlr->flags |= DLR_FLAG_TC;
  return 0;
}

int dlr_tc_remove(dlr_t *dlr)
{
  if (dlr_tcdb == nullptr || dlr == nullptr || dlr->id == nullptr || !(dlr->flags & DLR_FLAG_TC))
    return 0;
  xlog(XF_DLR + XL_DEBUG, "%s: enter id %s\n", __func__, dlr->id);
  int ecode = 0;
  {
    mutex_guard guard(dlr_tclock);
    if (!tchdbout(dlr_tcdb, dlr->id, (int)strlen(dlr->id)))
      ecode = tchdbecode(dlr_tcdb);
  }
  if (ecode != 0 && ecode != TCENOREC) {
    xlog(XF_DLR + XL_ERROR, "%s: could not remove dlr %s: error %d: %s\n", __func__, dlr->id,
         ecode, tchdberrmsg(ecode));
    return -1;
  }
  dlr->flags &= ~DLR_FLAG_TC;
  return 0;
}

int dlr_tc_loadall(int readonly)
{
  if (dlr_tcdb == nullptr)
    return 0;
  xlog(XF_DLR + XL_DEBUG, "%s: dlr database has %lld entries\n", __func__,
       (long long)tchdbrnum(dlr_tcdb));

  TCHDB *rebuild = nullptr;
  if (!readonly) {
    tc_remove(kRebuildName);
    if (tc_init2(kRebuildName, &rebuild, 0, 0) != 0)
      rebuild = nullptr;
  }

  time_t now = xgetsecs2(__func__);
  int loaded = 0, skipped = 0;
  bool damaged = false;
  TCXSTR *key = tcxstrnew();
  TCXSTR *value = tcxstrnew();
  char suffix[64];
  tchdbiterinit(dlr_tcdb);
  while (tchdbiternext3(dlr_tcdb, key, value)) {
    dlr_t *dlr = dlr_create();
    dlr->id = xstrndup(tcxstrptr(key), tcxstrsize(key));
    if (storage_unpack_dlr(dlr, static_cast<const char *>(tcxstrptr(value)), tcxstrsize(value)) !=
        0) {
      xlog(XF_DLR + XL_WARNING, "%s: record of dlr %s is damaged, dropped\n", __func__, dlr->id);
      dlr_free(dlr);
      damaged = true;
      continue;
    }
    if (storage_hooks->dlr_allow_load(dlr, now)) {
      if (rebuild != nullptr)
        tchdbput(rebuild, tcxstrptr(key), tcxstrsize(key), tcxstrptr(value), tcxstrsize(value));
      loaded++;
      // The stored flags word tells where the record was written from, not
      // where it is now.
      dlr->flags &= ~(DLR_FLAG_TC | DLR_FLAG_LEVELDB);
      dlr->flags |= DLR_FLAG_TC;
      storage_hooks->dlr_cache_from_load(dlr);
    } else {
      skipped++;
      dlr_free(dlr);
    }
    snprintf(suffix, sizeof suffix, ", %d loaded %d skipped", loaded, skipped);
    periodic_log("loading DLRs from the database", suffix);
  }
  periodic_log(nullptr, nullptr);
  tcxstrdel(key);
  tcxstrdel(value);

  int rc = 0;
  if (rebuild != nullptr) {
    rc = replace_by_rebuild(rebuild);
  } else if (damaged) {
    rc = tc_recreate(kName, &dlr_tcdb);
    if (rc == 0)
      storage_hooks->dlr_flush(1);
  }
  xlog(XF_DLR + XL_INFO, "%s: loaded %lld entries\n", __func__,
       dlr_tcdb != nullptr ? (long long)tchdbrnum(dlr_tcdb) : 0LL);
  return rc;
}
