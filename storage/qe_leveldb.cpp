/*
 * qe_leveldb.cpp - queue entries in the LevelDB database "qe", keyed by
 * the entry's text id.
 *
 * A "qe.hdb" file of an earlier installation is loaded first at every
 * start; an entry read from it keeps its old record until it is removed,
 * and the old file is deleted once it is empty (also at init).
 */
#include "qe_db.h"

#include "backends.h"
#include "ldb.h"
#include "queuetype.h"
#include "storedb.h"
#include "tcdriver.h"
#include "xlog.h"

#include <cstring>
#include <string>
#include <vector>

namespace {

ldb_t *qe_ldb = nullptr;

/* Deletes this thread holds back (qe_db_hold_removes): the keys of freed
 * entries, in order. Written when this many are held. */
constexpr size_t kHeldRemoves = 256;
thread_local std::vector<std::string> t_removes;

/* Before the held deletes are written: the report records this thread
 * queued (the next hop's ids that the answers of those entries brought)
 * are written first. An entry gone from the store with its record still
 * unwritten would, after a kill, leave a receipt nothing to match. */
void records_first()
{
  if (!t_removes.empty())
    dlr_db_sync();
}

int write_record(connector_t *c, QE *qe, vbuf_t *buf)
{
  (void)c;
  // A save that follows a held delete on this thread keeps its order.
  qe_leveldb_flush_removes();
  int rc = ldb_update_record2(qe_ldb, qe_id_s(qe), -1, buf);
  if (rc == 0)
    qe->flags |= QE_FLAG_STORED_LDB;
  return rc;
}

struct LoadArg {
  qe_db_load_func_t func;
  void *arg;
};

int load_one(const char *key, int keylen, const char *value, int valuelen, time_t now, void *arg)
{
  auto *la = static_cast<LoadArg *>(arg);
  qe_db_add_from_data(key, keylen, value, valuelen, now, la->func, la->arg, QE_FLAG_STORED_LDB);
  return 0;
}

} // namespace

int qe_leveldb_init(void)
{
  qe_tc_init2(TC_EXISTING_ONLY);
  qe_ldb = ldb_open("qe");
  if (qe_ldb == nullptr)
    return -1;
  qe_tc_remove_if_empty();
  return 0;
}

void qe_leveldb_shutdown(void)
{
  qe_tc_shutdown();
  xlog(XF_GENERAL + XL_DEBUG, "%s: enter with db at %p\n", __func__, (void *)qe_ldb);
  ldb_close(qe_ldb);
  qe_ldb = nullptr;
}

int qe_leveldb_save(connector_t *c, QE *qe, vbuf_t *buf)
{
  if (qe_ldb == nullptr)
    return -1;
  return qe_db_pack_and_store(c, qe, buf, write_record);
}

int qe_leveldb_save_batch(connector_t *const *cs, QE *const *qes, int n, int *stored)
{
  // The deletes this thread holds go first, in the same write: a save
  // that follows a held delete keeps its order.
  records_first();
  std::vector<std::string> removes;
  removes.swap(t_removes);
  std::vector<vbuf_t> values((size_t)n);
  for (vbuf_t &v : values)
    vbuf_init0(&v);
  std::vector<ldb_change_t> changes;
  changes.reserve(removes.size() + (size_t)n);
  for (const std::string &k : removes)
    changes.push_back({k.c_str(), (int)k.size(), nullptr, 0});
  std::vector<int> packed((size_t)n);
  for (int i = 0; i < n; i++) {
    packed[i] = qe_db_pack(cs[i], qes[i], &values[i]);
    if (packed[i] == 0)
      changes.push_back({qe_id_s(qes[i]), (int)strlen(qe_id_s(qes[i])), values[i].ptr, (int)values[i].len});
  }
  // A failed delete is remembered by the store and applied again later.
  int rc = qe_ldb != nullptr ? ldb_update_records(qe_ldb, changes.data(), (int)changes.size()) : -1;
  int all = 0;
  for (int i = 0; i < n; i++) {
    stored[i] = packed[i] == 1 || (packed[i] == 0 && rc == 0) ? 1 : 0;
    if (packed[i] == 0 && rc == 0)
      qes[i]->flags |= QE_FLAG_STORED_LDB;
    if (stored[i] == 0)
      all = -1;
  }
  for (vbuf_t &v : values)
    vbuf_freeptr(&v);
  return all;
}

int qe_leveldb_remove(QE *qe, int how)
{
  if (qe_ldb == nullptr || qe == nullptr || qe_id_s(qe)[0] == '\0')
    return -1;
  xlog(XF_GENERAL + XL_DEBUG, "%s: enter for qe `%s'\n", __func__, qe_id_s(qe));
  if (qe->flags & QE_FLAG_STORED_TC) {
    qe_tc_remove(qe, how);
    qe_tc_remove_if_empty();
  }
  int rc = ldb_update_record2(qe_ldb, qe_id_s(qe), -1, nullptr);
  if (rc == 0)
    qe->flags &= ~QE_FLAG_STORED_LDB;
  return rc;
}

int qe_leveldb_remove_later(QE *qe)
{
  if (qe_ldb == nullptr || qe == nullptr || qe_id_s(qe)[0] == '\0' || (qe->flags & QE_FLAG_STORED_TC) != 0)
    return -1;
  t_removes.emplace_back(qe_id_s(qe));
  qe->flags &= ~QE_FLAG_STORED_LDB;
  if (t_removes.size() >= kHeldRemoves)
    qe_leveldb_flush_removes();
  return 0;
}

void qe_leveldb_flush_removes(void)
{
  if (t_removes.empty())
    return;
  records_first();
  std::vector<std::string> keys;
  keys.swap(t_removes);
  if (qe_ldb == nullptr)
    return;
  std::vector<ldb_change_t> changes;
  changes.reserve(keys.size());
  for (const std::string &k : keys)
    changes.push_back({k.c_str(), (int)k.size(), nullptr, 0});
  // A failed delete is remembered by the store and applied again later.
  // Nobody waits for the deletes when another thread is writing: that
  // thread writes them right after what it writes now, and a save queued
  // later still comes after them.
  ldb_update_records_behind(qe_ldb, changes.data(), (int)changes.size());
}

int qe_leveldb_loadall_with(qe_db_load_func_t func, void *arg)
{
  qe_tc_loadall_with(func, arg);
  LoadArg la{func, arg};
  ldb_foreach(qe_ldb, load_one, &la);
  periodic_log(nullptr, nullptr);
  return 0;
}

int qe_leveldb_loadall(void)
{
  qe_db_load_func_t load = qe_db_loader(__func__);
  return load != nullptr ? qe_leveldb_loadall_with(load, nullptr) : -1;
}

int qe_leveldb_export(FILE *fp)
{
  LoadArg la{qe_tc_export_one, fp};
  ldb_foreach(qe_ldb, load_one, &la);
  return qe_tc_export(fp);
}
