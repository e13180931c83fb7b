/*
 * qeinfo_tc.cpp - message-status records in the Tokyo Cabinet B+tree
 * "qeinfo.bdb", keyed by message id.
 *
 * The tree orders keys shorter first, then bytewise, so decimal ids sort
 * numerically and the first records are the oldest: trimming removes from
 * the front. The store's lock is held around every file access and the
 * whole trim. The LevelDB back end keeps an old file of this kind open as a
 * read fallback, which is why init can be asked to open existing files only.
 */
#include "backends.h"

#include "qeinfo.h"
#include "queuetype.h"
#include "scoped.h"
#include "storage.h"
#include "tcdriver.h"
#include "xlog.h"

#include <cstring>

// Exported for the LevelDB back end, which takes an old file over.
int qeinfo_tc_init2(int flags);
void qeinfo_tc_remove_if_empty(void);

namespace {

constexpr const char *kName = "qeinfo";

TCBDB *qeinfo_tcdb = nullptr;
mutex_t *qeinfo_tclock = nullptr;
time_t qeinfo_lasttrim = 0;

int compare_keys(const char *a, int alen, const char *b, int blen, void *)
{
  return qeinfo_compare(a, alen, b, blen);
}

// Reads the record of id into info under the lock: 1 found, 0 absent.
int read_locked(const char *id, qeinfo_t *info)
{
  int len = 0;
  void *value = tcbdbget(qeinfo_tcdb, id, (int)strlen(id), &len);
  if (value == nullptr)
    return 0;
  int rc = storage_unpack_qeinfo(info, static_cast<const char *>(value), len) == 0 ? 1 : 0;
  tcfree(value);
  return rc;
}

// Applies the status (and the entry's fields) to the stored record, or to
// a new one unless only existing records may change.
int update_record(const char *id, int status, const QE *qe, bool existing_only)
{
  if (qeinfo_tcdb == nullptr || id == nullptr)
    return 0;
  qeinfo_t info;
  qeinfo_init(&info);
  vbuf_t buf;
  vbuf_init0(&buf);
  int rc = 0;
  {
    mutex_guard guard(qeinfo_tclock);
    bool found = read_locked(id, &info) == 1;
    if (found || !existing_only) {
      qeinfo_update(&info, status, qe);
      storage_pack_qeinfo(&buf, &info);
      if (!tc_bput(qeinfo_tcdb, id, (int)strlen(id), buf.ptr, (int)buf.len)) {
        int ecode = tc_becode(qeinfo_tcdb);
        if (!tc_refused_for_room())
          xlog(XF_GENERAL + XL_ERROR, "%s: could not save qeinfo for %s: error %d: %s\n",
               existing_only ? "qeinfo_tc_set_status" : "qeinfo_tc_update", id, ecode,
               tcbdberrmsg(ecode));
        rc = -1;
      }
    }
  }
  vbuf_freeptr(&buf);
  qeinfo_destroy(&info);
  return rc;
}

} // namespace

int qeinfo_tc_init2(int flags)
{
  if (tc_init_b(kName, &qeinfo_tcdb, 0, compare_keys, flags) != 0)
    return (flags & TC_EXISTING_ONLY) ? 0 : -1;
  if (qeinfo_tcdb != nullptr && qeinfo_tclock == nullptr)
    qeinfo_tclock = mutex_create2(__func__);
  return 0;
}

int qeinfo_tc_init(void)
{
  return qeinfo_tc_init2(0);
}

void qeinfo_tc_shutdown(void)
{
  mutex_destroy(qeinfo_tclock);
  qeinfo_tclock = nullptr;
  tc_close_b(qeinfo_tcdb);
  qeinfo_tcdb = nullptr;
  qeinfo_lasttrim = 0;
}

void qeinfo_tc_remove_if_empty(void)
{
  tc_close_and_remove_empty_b(&qeinfo_tcdb, &qeinfo_tclock, kName);
}

int qeinfo_tc_find(const char *id, qeinfo_t *info)
{
  if (qeinfo_tcdb == nullptr || id == nullptr || info == nullptr)
    return 0;
  xlog(XF_GENERAL + XL_DEBUG, "%s: enter qeid `%s'\n", __func__, id);
  mutex_guard guard(qeinfo_tclock);
  return read_locked(id, info);
}

int qeinfo_tc_update(QE *qe, int status)
{
  if (qe == nullptr)
    return 0;
  xlog(XF_GENERAL + XL_DEBUG, "%s: enter qe `%s' status %d\n", __func__, qe_id_s(qe), status);
  return update_record(qe_id_s(qe), status, qe, false);
}

int qeinfo_tc_set_status(const char *id, int status)
{
  if (id == nullptr)
    return 0;
  xlog(XF_GENERAL + XL_DEBUG, "%s: enter qe `%s' status %d\n", __func__, id, status);
  return update_record(id, status, nullptr, true);
}

int qeinfo_tc_trim(int maxsize, time_t now)
{
  if (qeinfo_tcdb == nullptr)
    return 0;
  mutex_guard guard(qeinfo_tclock);
  if (now <= qeinfo_lasttrim) {
    xlog(XF_GENERAL + XL_DEBUG2, "%s: already trimmed this second\n", __func__);
    return 0;
  }
  long long count = (long long)tcbdbrnum(qeinfo_tcdb);
  if (maxsize < 0)
    maxsize = 0;
  if (count <= maxsize) {
    xlog(XF_GENERAL + XL_DEBUG2, "%s: have %lld records, max limit is %d\n", __func__, count,
         maxsize);
    return 0;
  }
  if (!tcbdbtranbegin(qeinfo_tcdb)) {
    int ecode = tcbdbecode(qeinfo_tcdb);
    xlog(XF_GENERAL + XL_ERROR, "%s: could not start transaction: error %d: %s\n", __func__, ecode,
         tcbdberrmsg(ecode));
    return -1;
  }
  xlog(XF_GENERAL + XL_DEBUG, "%s: removing %lld records\n", __func__, count - maxsize);
  BDBCUR *cur = tcbdbcurnew(qeinfo_tcdb);
  bool more = tcbdbcurfirst(cur);
  while (more && count > maxsize) {
    int klen = 0;
    char *key = static_cast<char *>(tcbdbcurkey(cur, &klen));
    if (!tcbdbcurout(cur)) {
      int ecode = tcbdbecode(qeinfo_tcdb);
      xlog(XF_GENERAL + XL_ERROR, "%s: could not remove qeinfo for `%s': error %d: %s\n", __func__,
           key != nullptr ? key : "", ecode, tcbdberrmsg(ecode));
      tcfree(key);
      break;
    }
    tcfree(key);
    count--;
    // After a removal the cursor stands on the next record, unless the
    // tree ran out.
    more = tcbdbrnum(qeinfo_tcdb) > 0 && tcbdbcurkey3(cur, &klen) != nullptr;
  }
  tcbdbcurdel(cur);
  if (!tcbdbtrancommit(qeinfo_tcdb)) {
    int ecode = tcbdbecode(qeinfo_tcdb);
    xlog(XF_GENERAL + XL_ERROR, "%s: could not commit transaction: error %d: %s\n", __func__,
         ecode, tcbdberrmsg(ecode));
    return -1;
  }
  qeinfo_lasttrim = now;
  xlog(XF_GENERAL + XL_DEBUG, "%s: new record count is %lld\n", __func__,
       (long long)tcbdbrnum(qeinfo_tcdb));
  return 0;
}
