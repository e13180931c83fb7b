/*
 * qe_tc.cpp - queue entries in the Tokyo Cabinet hash file "qe.hdb",
 * keyed by the entry's text id.
 *
 * A record that cannot be read back at start-up is deleted by its key and
 * nothing else: re-creating the whole file would also drop the stored
 * copies of entries that were loaded into no connector queue (orphans)
 * and so lose them at the next restart. Every operation but loading holds
 * the store's lock around its Tokyo Cabinet calls.
 *
 * Saves and deletes are committed in groups (group_commit.h): the writer
 * that finds no batch being written takes every save and delete queued so
 * far and applies them, in order of arrival, in one transaction under one
 * hold of the lock; the others wait for it. A change that fails aborts the
 * transaction, and every save and delete of the batch is refused: none is
 * acknowledged, and none is left in the file. While the file system is
 * short of room every save is refused, and deletes, which make room, are
 * applied one by one without a transaction (its log could not be written
 * on a full disk). A save returns only once its transaction
 * is committed, so what was acknowledged is in the file when the process
 * is killed; a killed transaction is rolled back from its log when the
 * file is opened again.
 */
#include "qe_db.h"

#include "backends.h"
#include "connector_admin.h"
#include "connector.h"
#include "group_commit.h"
#include "queuetype.h"
#include "scoped.h"
#include "tcdriver.h"
#include "xlog.h"
#include "xtime.h"

#include <atomic>
#include <string>
#include <vector>

namespace {

constexpr const char *kName = "qe";

TCHDB *qe_tcdb = nullptr;
mutex_t *qe_tclock = nullptr;

// One save (a record) or delete (no record) waiting for its batch.
struct qe_change : group_writer_t {
  qe_change(const char *i, const vbuf_t *r) : id(i), record(r) {}
  const char *id;
  const vbuf_t *record;
  int ecode = 0;         // 0: written; else why not
  bool for_room = false; // a save refused for room (logged as a run)
};

group_commit_t<qe_change> *qe_writers = nullptr; // with the lock, from init to shutdown
std::atomic<qe_tc_change_hook_t> change_hook{nullptr};

// Applies one change inside the batch's transaction: 0 or the error code
// of its failure. A delete of a record that is not there succeeds.
int apply(const qe_change &ch, bool *for_room)
{
  int idlen = (int)strlen(ch.id);
  qe_tc_change_hook_t hook = change_hook.load();
  if (hook != nullptr && hook(ch.id, ch.record == nullptr) == 0)
    return TCEMISC;
  if (ch.record == nullptr)
    return tchdbout(qe_tcdb, ch.id, idlen) || tchdbecode(qe_tcdb) == TCENOREC ? 0 : tchdbecode(qe_tcdb);
  if (tc_put(qe_tcdb, ch.id, idlen, ch.record->ptr, (int)ch.record->len))
    return 0;
  *for_room = tc_refused_for_room();
  return tc_ecode(qe_tcdb);
}

// Applies the changes of the batch in order in one transaction (a single
// change alone), with the lock held: 0, or the error code of the first
// failure with the transaction rolled back (*for_room: that was a save
// refused for room).
int apply_all(const std::vector<qe_change *> &batch, bool *for_room)
{
  if (qe_tcdb == nullptr) {
    // The file was deleted when it became empty (or did not open again):
    // there is nothing to delete, and nothing can be saved.
    for (const qe_change *ch : batch)
      if (ch->record != nullptr)
        return TCEINVALID;
    return 0;
  }
  if (batch.size() == 1) {
    // A batch of one is one write already: a transaction would only add
    // the cost of its log when load is light. A failure leaves the record
    // as Tokyo Cabinet left it, and the file is opened again after it.
    return apply(*batch.front(), for_room);
  }
  if (!tchdbtranbegin(qe_tcdb))
    return tchdbecode(qe_tcdb);
  int ecode = 0;
  for (const qe_change *ch : batch)
    if ((ecode = apply(*ch, for_room)) != 0)
      break;
  if (ecode == 0)
    return tchdbtrancommit(qe_tcdb) ? 0 : tchdbecode(qe_tcdb);
  if (!tchdbtranabort(qe_tcdb))
    xlog(XF_GENERAL + XL_ERROR, "%s: could not undo a failed write of %d changes, errmsg='%s'\n", "qe_tc_save",
         (int)batch.size(), tchdberrmsg(tchdbecode(qe_tcdb)));
  return ecode;
}

// After a failed write the handle is not trusted again: Tokyo Cabinet may
// go on to accept writes that never reach the file. The file is opened
// again, which also rolls back whatever the failed transaction left; if
// it does not open, saves fail until the next failed batch tries again.
void reopen_after_failure()
{
  if (qe_tcdb == nullptr)
    return;
  tc_close(qe_tcdb);
  TCHDB *fresh = nullptr;
  if (tc_init2(kName, &fresh, 0, TC_KEEP_IN_PLACE) == 0)
    xlog(XF_GENERAL + XL_WARNING, "%s: %s opened again after a failed write\n", "qe_tc_save", kName);
  qe_tcdb = fresh;
}

// Writes the batch in one transaction and tells every change its outcome:
// a failure refuses every change of the batch. While the file system is
// short of room, even the transaction's log may not be written: the saves
// are refused for room, and the deletes (which make room, and keep an
// entry delivered meanwhile from being loaded again) are applied one by
// one as plain writes, each with its own outcome.
int write_batch(const std::vector<qe_change *> &batch)
{
  mutex_guard guard(qe_tclock);
  long saves = 0;
  for (const qe_change *ch : batch)
    saves += ch->record != nullptr;
  bool for_room = !tc_has_room();
  int ecode = 0;
  if (!for_room) {
    ecode = apply_all(batch, &for_room);
    if (for_room)
      tc_count_refused(saves - 1); // the refused one counted itself
    else if (ecode != 0)
      reopen_after_failure();
  } else {
    tc_count_refused(saves);
  }
  int failed = 0;
  for (qe_change *ch : batch) {
    if (!for_room)
      ch->ecode = ecode;
    else if (ch->record != nullptr)
      ch->ecode = TCEWRITE;
    else
      ch->ecode = qe_tcdb != nullptr ? apply(*ch, &for_room) : 0;
    ch->for_room = for_room && ch->record != nullptr;
    failed += ch->ecode != 0;
  }
  return failed == 0 ? 0 : -1;
}

// Queues the change and returns once the batch holding it is written:
// 0, or -1 with the reason in ch.
int commit(qe_change &ch)
{
  qe_writers->commit(ch, write_batch);
  return ch.ecode == 0 ? 0 : -1;
}

int write_record(connector_t *c, QE *qe, vbuf_t *buf)
{
  qe_change ch{qe_id_s(qe), buf};
  if (commit(ch) != 0) {
    if (ch.for_room)
      return -1;
    if (c != nullptr)
      xlog(XF_CONNECTOR + XL_ERROR, "%s: %s could not save qe %s, errmsg='%s'\n", "qe_tc_save",
           connector_getname(c), ch.id, tchdberrmsg(ch.ecode));
    else
      xlog(XF_GENERAL + XL_ERROR, "%s: could not save qe %s, errmsg='%s'\n", "qe_tc_save", ch.id,
           tchdberrmsg(ch.ecode));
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
  if (qe_tcdb != nullptr && qe_tclock == nullptr) {
    qe_tclock = mutex_create2(__func__);
    qe_writers = new group_commit_t<qe_change>;
  }
  return 0;
}

int qe_tc_init(void)
{
  return qe_tc_init2(0);
}

void qe_tc_shutdown(void)
{
  delete qe_writers;
  qe_writers = nullptr;
  mutex_destroy(qe_tclock);
  qe_tclock = nullptr;
  tc_close(qe_tcdb);
  qe_tcdb = nullptr;
}

void qe_tc_remove_if_empty(void)
{
  if (qe_tclock == nullptr)
    return;
  // The lock stays until shutdown: a batch may be waiting for it.
  mutex_guard guard(qe_tclock);
  tc_close_and_remove_empty(&qe_tcdb, nullptr, kName);
}

int qe_tc_save(connector_t *c, QE *qe, vbuf_t *buf)
{
  if (qe_writers == nullptr) // no store
    return 0;
  return qe_db_pack_and_store(c, qe, buf, write_record);
}

int qe_tc_remove(QE *qe, int how)
{
  (void)how;
  if (qe_writers == nullptr || qe == nullptr) // no store
    return 0;
  const char *id = qe_id_s(qe);
  xlog(XF_GENERAL + XL_DEBUG2, "%s: enter id %s\n", __func__, id);
  qe_change ch{id, nullptr};
  if (commit(ch) != 0) {
    xlog(XF_GENERAL + XL_ERROR, "%s: could not remove qe `%s'\n", __func__, id);
    return -1;
  }
  qe->flags &= ~QE_FLAG_STORED_TC;
  return 0;
}

qe_tc_change_hook_t qe_tc_set_change_hook(qe_tc_change_hook_t hook)
{
  return change_hook.exchange(hook);
}

int qe_tc_waiting(void)
{
  return qe_writers != nullptr ? qe_writers->waiting() : 0;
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
