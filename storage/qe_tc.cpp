/*
 * qe_tc.cpp - queue entries in the Tokyo Cabinet hash file "qe.hdb",
 * keyed by the entry's text id.
 *
 * A record that cannot be read back at start-up is deleted by its key and
 * nothing else: re-creating the whole file would also drop the stored
 * copies of entries that were loaded into no connector queue (orphans)
 * and so lose them at the next restart. Every operation but loading holds
 * the store's lock around its Tokyo Cabinet calls.
 */
#include "qe_db.h"

#include "backends.h"
#include "connector_admin.h"
#include "queuetype.h"
#include "scoped.h"
#include "tcdriver.h"
#include "xlog.h"
#include "xtime.h"

#include <string>
#include <vector>

namespace {

constexpr const char *kName = "qe";

TCHDB *qe_tcdb = nullptr;
mutex_t *qe_tclock = nullptr;

int write_record(connector_t *c, QE *qe, vbuf_t *buf)
{
  const char *id = qe_id_s(qe);
  bool ok;
  int ecode = 0;
  {
    mutex_guard guard(qe_tclock);
    ok = tc_put(qe_tcdb, id, (int)strlen(id), buf->ptr, (int)buf->len);
    if (!ok)
      ecode = tc_ecode(qe_tcdb);
  }
  if (!ok) {
    if (tc_refused_for_room())
      return -1;
    if (c != nullptr)
      xlog(XF_CONNECTOR + XL_ERROR, "%s: %s could not save qe %s, errmsg='%s'\n", "qe_tc_save",
           connector_getname(c), id, tchdberrmsg(ecode));
    else
      xlog(XF_GENERAL + XL_ERROR, "%s: could not save qe %s, errmsg='%s'\n", "qe_tc_save", id,
           tchdberrmsg(ecode));
    return -1;
  }
  qe->flags |= QE_FLAG_STORED_TC;
  return 0;
}

// Walks every record; with repair, records that cannot be read are
// deleted by their keys afterwards.
int load_records(qe_db_load_func_t func, void *arg, bool repair)
{
  if (qe_tcdb == nullptr)
    return 0;
  time_t now = xgetsecs2("qe_tc_loadall");
  std::vector<std::string> damaged;
  TCXSTR *key = tcxstrnew();
  TCXSTR *value = tcxstrnew();
  tchdbiterinit(qe_tcdb);
  while (tchdbiternext3(qe_tcdb, key, value)) {
    if (qe_db_add_from_data(static_cast<const char *>(tcxstrptr(key)), tcxstrsize(key),
                            static_cast<const char *>(tcxstrptr(value)), tcxstrsize(value), now,
                            func, arg, QE_FLAG_STORED_TC) != 0)
      damaged.emplace_back(static_cast<const char *>(tcxstrptr(key)), tcxstrsize(key));
  }
  tcxstrdel(key);
  tcxstrdel(value);
  periodic_log(nullptr, nullptr);
  if (!repair)
    return 0;
  int rc = 0;
  for (const auto &k : damaged) {
    xlog(XF_GENERAL + XL_WARNING, "%s: removing damaged record `%s'\n", "qe_tc_loadall",
         k.c_str());
    if (!tchdbout(qe_tcdb, k.data(), (int)k.size()))
      rc = -1;
  }
  return rc;
}

int export_orphan(connector_t *c, QE *qe, void *arg)
{
  (void)c;
  qe_tc_export_node(qe, static_cast<FILE *>(arg));
  return 0;
}

} // namespace

int qe_tc_init2(int flags)
{
  if (tc_init2(kName, &qe_tcdb, 0, flags) != 0)
    return (flags & TC_EXISTING_ONLY) ? 0 : -1;
  if (qe_tcdb != nullptr && qe_tclock == nullptr)
    qe_tclock = mutex_create2(__func__);
  return 0;
}

int qe_tc_init(void)
{
  return qe_tc_init2(0);
}

void qe_tc_shutdown(void)
{
  mutex_destroy(qe_tclock);
  qe_tclock = nullptr;
  tc_close(qe_tcdb);
  qe_tcdb = nullptr;
}

void qe_tc_remove_if_empty(void)
{
  tc_close_and_remove_empty(&qe_tcdb, &qe_tclock, kName);
}

int qe_tc_save(connector_t *c, QE *qe, vbuf_t *buf)
{
  if (qe_tcdb == nullptr)
    return 0;
  return qe_db_pack_and_store(c, qe, buf, write_record);
}

int qe_tc_remove(QE *qe, int how)
{
  (void)how;
  if (qe_tcdb == nullptr || qe == nullptr)
    return 0;
  const char *id = qe_id_s(qe);
  xlog(XF_GENERAL + XL_DEBUG2, "%s: enter id %s\n", __func__, id);
  int ecode = 0;
  {
    mutex_guard guard(qe_tclock);
    if (!tchdbout(qe_tcdb, id, (int)strlen(id)))
      ecode = tchdbecode(qe_tcdb);
  }
  if (ecode != 0 && ecode != TCENOREC) {
    xlog(XF_GENERAL + XL_ERROR, "%s: could not remove qe `%s'\n", __func__, id);
    return -1;
  }
  qe->flags &= ~QE_FLAG_STORED_TC;
  return 0;
}

int qe_tc_loadall_with(qe_db_load_func_t func, void *arg)
{
  return load_records(func, arg, true);
}

int qe_tc_loadall(void)
{
  qe_db_load_func_t load = qe_db_loader(__func__);
  return load != nullptr ? qe_tc_loadall_with(load, nullptr) : -1;
}

void qe_tc_export_node(QE *qe, FILE *fp)
{
  queue_printxml(fp, qe);
}

int qe_tc_export_one(QE *qe, const char *connectorname, void *fp)
{
  (void)connectorname;
  queue_printxml(static_cast<FILE *>(fp), qe);
  qe_free0(qe);
  return 0;
}

int qe_tc_export(FILE *fp)
{
  load_records(qe_tc_export_one, fp, false);
  if (qe_db_walk_t orphans = qe_db_queue_hooks()->foreach_orphan)
    orphans(export_orphan, fp);
  return 0;
}
