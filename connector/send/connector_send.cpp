/*
 * connector_send.cpp - the engine side of sending: an entry is cut into
 * PDUs and handed to the driver, whose encoded operations are written by
 * the instance's writer within the send window; written requests wait as
 * outstanding records until their response, their expiry or the end of
 * their entry.
 *
 * Ownership of a PDU moves along one road: the cut list, the driver, a
 * pending operation (`pending_messages` or `pending_replies`), an
 * outstanding record (`opssent`). An operation that cannot be written is
 * never reported as sent: its PDU is freed and its entry goes to the retry
 * path once, after every other record of that entry has left the
 * instance, so that no late response counts into a requeued entry.
 *
 * Locks: `oplock` is taken first and serialises the hand-over of an
 * entry's PDUs (connector_send), the counting of a response and every
 * removal of an entry's records (expiry, flush, termination, drops); then
 * the entry's own lock; then the list locks, one at a time. Every write to
 * the connection goes through `writelock` (cc_write_vbuf). Nothing
 * requeues or ends an entry while holding any of them, and no driver slot
 * that may end one (clear_trn) is called under them: the transaction
 * numbers of removed records are collected and cleared after the unlock.
 *
 * Bursts. A reader that answers a burst of requests (ct_burst_begin)
 * gathers its answers and hands them to the writer together, with one
 * wake-up, when the burst ends: before the reader waits for more input,
 * before it parks, when it stops. The store deletes of the entries that
 * its responses end are written together at the same points. The writer takes every answer waiting
 * off its list at once and writes them in one write, outside the list's
 * lock, in the order they were given.
 *
 * Send batches. The writer's operations for the entries it hands over
 * (connector_send) are not written under the hand-over's locks: they are
 * gathered in the thread's send batch, in order, and leave in one write
 * once the locks are released, at the end of the entry or, when the
 * writer hands over a run of ready entries (ct_send_batch_begin), at the
 * end of the run. Their outstanding records exist before the write, as
 * for a direct write; an entry that fails while it is handed over takes
 * its bytes back out of the batch, so nothing of it reaches the peer. A
 * batch that cannot be written ends the session, and each of its entries
 * whose records are still on the instance goes back once.
 *
 * `_locked` variants, no re-entrant locks. `oplock` is a plain mutex: a
 * thread that holds it never takes it again. A step that runs with it
 * held calls the `_locked` variant of a function (which expects it held
 * and checks so in debug builds); the plain function takes the lock and
 * calls the variant. Work that must not run under the lock while the
 * driver has the entry (a dropped operation's retry, a close) is noted in
 * the running hand-over and done after the unlock. In debug builds the
 * lock records its holder, and a second take by the same thread stops
 * the process instead of hanging it.
 */
#include <pthread.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "registry/registry.h"
#include "intake/intake.h"
#include "send.h"
#include "scoped.h"
#include "connector_send.h"
#include "buff.h"
#include "csm_events.h"
#include "dlrtype.h"
#include "qe_db.h"
#include "queues.h"
#include "queuetype.h"
#include "throttle.h"
#include "udh.h"
#include "xtime.h"

namespace {

/* What one connector_send on this thread is doing: drops of operations
 * found while the entry's PDUs are handed over are settled when the
 * hand-over ends and the locks are released. */
struct send_context {
  connectorchild_t *cc = nullptr;
  QE *qe = nullptr;              /* the entry being handed over */
  qepdu_t *current = nullptr;    /* the PDU in the driver's hands now */
  bool current_taken = false;    /* ... which a dropped operation took and freed */
  bool dropped = false;          /* an operation of qe was dropped unwritten */
  bool close = false;            /* a write found the connection gone */
  std::vector<QE *> others;      /* other entries with dropped operations */
};
thread_local send_context *in_send = nullptr;

/* The burst a reader thread is in (ct_burst_begin): its answers not yet
 * handed to the writer, in order, and the wake-ups it owes its own
 * instance (each event once). */
struct reader_burst {
  connectorthread_t *ct = nullptr;
  std::vector<oppending_t *> answers;
  std::vector<int> events;
};
thread_local reader_burst t_burst;

/* The writer's send batch (see the top): the operations of the entries
 * handed over since the batch began, and those entries. `outer` is set
 * while a run of entries (ct_send_batch_begin) holds the batch open. */
struct send_batch {
  connectorthread_t *ct = nullptr;
  vbuf_t out;
  std::vector<QE *> entries;
  bool outer = false;
  send_batch() { vbuf_init0(&out); }
  ~send_batch() { vbuf_freeptr(&out); }
  send_batch(const send_batch &) = delete;
  send_batch &operator=(const send_batch &) = delete;
};
thread_local send_batch t_send;

/* Answers gathered beyond this many leave without waiting for the end of
 * the burst, so that a long run of buffered requests cannot hold the
 * first answers back for long. */
constexpr size_t kBurstAnswers = 64;

bool bound_or_connected(int state)
{
  return state == KJOTHREADSTATE_CONNECTED || state == KJOTHREADSTATE_BOUND;
}

void add_once(std::vector<QE *> &list, QE *qe)
{
  for (QE *q : list)
    if (q == qe)
      return;
  list.push_back(qe);
}

const char *entry_id(const qepdu_t *pdu)
{
  return pdu != nullptr && pdu->qe != nullptr ? qe_id_s(pdu->qe) : "";
}

/* Takes the entry's records off the instance and hands it to the retry
 * path; the entry is the caller's until then. */
void retry_entry(connectorchild_t *cc, QE *qe)
{
  cc_take_entry_operations(cc, qe);
  connector_clearcurrent(cc, qe);
  connector_retryqe(cc, qe);
}

/* An operation that was not written: freed with its PDU; the PDU's entry
 * goes to the retry path once (at the end of a running hand-over). */
void drop_unwritten(connectorthread_t *ct, oppending_t *op)
{
  connectorchild_t *cc = ct->cc;
  qepdu_t *pdu = op->qepdu;
  op->qepdu = nullptr;
  CCLOG(cc, XL_DEBUG, "operation 0x%02lx trn %d dropped unwritten, qe `%s'", op->operation, op->trn,
        entry_id(pdu));
  oppending_free(op);
  if (pdu == nullptr)
    return;
  QE *qe = pdu->qe;
  if (in_send != nullptr && in_send->cc == cc) {
    if (pdu == in_send->current)
      in_send->current_taken = true;
    if (qe == in_send->qe)
      in_send->dropped = true;
    else if (qe != nullptr)
      add_once(in_send->others, qe);
    qepdu_free(pdu);
    return;
  }
  qepdu_free(pdu);
  if (qe != nullptr)
    retry_entry(cc, qe);
}

void close_instance(connectorchild_t *cc)
{
  if (in_send != nullptr && in_send->cc == cc)
    in_send->close = true;
  else
    engine_calls.connector_gentleclose(cc);
}

/* Writes one operation. *consumed tells whether the operation was taken
 * (written and freed, or queued); an operation not consumed is still the
 * caller's, PDU and all. */
int send_one(connectorthread_t *ct, oppending_t *op, int check_windowsize, bool *consumed)
{
  connectorchild_t *cc = ct->cc;
  connector_t *c = cc->connector;
  *consumed = false;
  if (cc->csm == nullptr)
    CCLOG(cc, XL_DEBUG, "state %s reader state %s", connector_getstatestr(ct->state),
          connector_getstatestr(ct->reader_state));
  else
    CCLOG(cc, XL_DEBUG, "state %s", connector_getstatestr(ct->state));
  if (!bound_or_connected(ct->state))
    return -1;

  if (check_windowsize && (op->flags & (OPPENDING_RESPONSE | OPPENDING_LOGOUT)) == OPPENDING_RESPONSE) {
    int outstanding;
    {
      mutex_guard hold(cc->opssent_lock);
      outstanding = pbuf_size(cc->opssent);
    }
    CCLOG(cc, XL_DEBUG, "opssent size: %d, window size %d", outstanding, ct->opsmaxoutstanding);
    bool queue = outstanding >= ct->opsmaxoutstanding;
    if (!queue) {
      // Behind operations already waiting, so that the order is kept.
      mutex_guard hold(cc->pending_messages_lock);
      queue = pbuf_size(cc->pending_messages) > 0;
    }
    if (queue) {
      cc_add_pending(cc, op, CSM_EVENT_WINDOW_IS_FULL);
      *consumed = true;
      return 0;
    }
  }

  CCLOG(cc, XL_DEBUG, "writing %d bytes: operation=0x%02lx trn=%d flags=0x%02x", (int)op->vbuf.len, op->operation,
        op->trn, op->flags);
  if ((op->flags & OPPENDING_ACTIVITY) != 0)
    cc->lastop = ct->now.tv_sec;
  opsent_t *record = nullptr;
  if ((op->flags & OPPENDING_RESPONSE) != 0) {
    if ((op->flags & OPPENDING_MESSAGE) != 0 && c->throttle != nullptr)
      throttle_control(c->throttle, THROTTLETYPE_SEND, c->name);
    record = opsent_create();
    record->trn = op->trn;
    record->operation = (int)op->operation;
    record->qepdu = op->qepdu;
    record->created = ct->now.tv_sec;
    record->expires = ct->now.tv_sec + c->opsentexpires;
    record->flags = (op->flags & OPPENDING_LOGIN) != 0 ? 1 : (op->flags & OPPENDING_LOGOUT) != 0 ? 2 : 0;
    ct->opssent = cc_opssent_append(cc, record);
  }

  int rc = 0;
  int err = 0;
  QE *entry = op->qepdu != nullptr ? op->qepdu->qe : nullptr;
  if (record != nullptr && t_send.ct == ct &&
      (in_send == nullptr || (entry != nullptr && in_send->cc == cc && entry == in_send->qe))) {
    // Written with the batch, once the locks are released. Outside a
    // hand-over (queued operations, a login's or a logout's among them,
    // which keep their place) an entry joins the batch here.
    vbuf_append2(&t_send.out, op->vbuf.ptr, (int)op->vbuf.len);
    if (in_send == nullptr && entry != nullptr)
      add_once(t_send.entries, entry);
  } else {
    rc = cc_write_vbuf(cc, &op->vbuf);
    err = errno;
  }
  if (rc != 0) {
    CCLOG(cc, XL_DEBUG, "sending qe `%s' failed, ret %d, errno %d",
          (op->flags & OPPENDING_MESSAGE) != 0 ? entry_id(op->qepdu) : "", rc, err);
    if (record != nullptr) {
      mutex_guard hold(cc->opssent_lock);
      pbuf_remove(cc->opssent, record);
      ct->opssent = pbuf_size(cc->opssent);
      record->qepdu = nullptr; // still the operation's
      opsent_free(record);
    }
    return err == EPIPE || err == EBADF ? -2 : rc;
  }

  if (record != nullptr) {
    op->qepdu = nullptr; // the outstanding record's now
  } else if (op->qepdu != nullptr) {
    // No response is awaited: the PDU is done with once written.
    if ((op->flags & OPPENDING_PROXIED) != 0 && op->qepdu->qe != nullptr) {
      connector_clearcurrent(cc, op->qepdu->qe);
      op->qepdu->qe->op_after_unlock = QE_OP_FREE;
    }
    qepdu_free(op->qepdu);
    op->qepdu = nullptr;
  }
  if ((op->flags & OPPENDING_MESSAGE) != 0 && c->msgdelay > 0)
    xpause(c->msgdelay);
  oppending_free(op);
  *consumed = true;
  return 0;
}

/* Answers (operations that await no response and carry no PDU) joined
 * in order into one buffer for one write, logged, and the instance's last
 * activity set as their writing does. */
void join_answers(connectorthread_t *ct, const std::vector<oppending_t *> &answers, vbuf_t *all)
{
  connectorchild_t *cc = ct->cc;
  size_t total = 0;
  for (const oppending_t *op : answers)
    total += op->vbuf.len;
  vbuf_init0(all);
  vbuf_ensure(all, (unsigned)total + 1);
  bool activity = false;
  for (const oppending_t *op : answers) {
    vbuf_append2(all, op->vbuf.ptr, (int)op->vbuf.len);
    activity = activity || (op->flags & OPPENDING_ACTIVITY) != 0;
  }
  CCLOG(cc, XL_DEBUG, "writing %d answers, %d bytes", (int)answers.size(), (int)all->len);
  if (activity)
    cc->lastop = ct->now.tv_sec;
}

/* Puts the answers of the running burst on the writer's list, in their
 * order; whether there were any. */
bool hand_over_answers()
{
  // The entries these answers accepted, and the records of their
  // receipts, are stored first. A record that a report of the burst ended
  // leaves the store with the same write of the records, after that
  // report's entry is stored.
  queue_saves_flush();
  dlr_release_removes();
  dlr_sync_held();
  if (t_burst.answers.empty())
    return false;
  connectorchild_t *cc = t_burst.ct->cc;
  {
    mutex_guard hold(cc->pending_replies_lock);
    for (oppending_t *op : t_burst.answers)
      pbuf_append(cc->pending_replies, op);
  }
  t_burst.answers.clear();
  return true;
}

/* The answers on the list written by the burst's reader itself, when
 * the instance thread waits for work and the peer has room for them: the
 * instance thread is not woken only to write them. Plain answers of a
 * session that is up only, without a state machine, and never with a
 * wait for the peer (fd_write_vbuf_if_room); otherwise they stay on the
 * list, in their order, for the instance thread. Whether none is left. */
bool reader_writes_answers()
{
  connectorthread_t *ct = t_burst.ct;
  connectorchild_t *cc = ct->cc;
  if (cc->csm != nullptr || !bound_or_connected(ct->state) ||
      __atomic_load_n(&cc->cond_waiting, __ATOMIC_SEQ_CST) == 0)
    return false;
  std::vector<oppending_t *> answers;
  int rc, err;
  {
    // The list stays locked while they are written: nothing is handed
    // over meanwhile but by this thread, and the instance thread finds
    // them either still waiting or gone.
    mutex_guard hold(cc->pending_replies_lock);
    int n = pbuf_size(cc->pending_replies);
    for (int i = 0; i < n; i++) {
      auto *op = static_cast<oppending_t *>(pbuf_getat(cc->pending_replies, i));
      if (op->qepdu != nullptr)
        return false;
      answers.push_back(op);
    }
    if (answers.empty())
      return true;
    fd_exchange_hold exchange(cc->FD);
    vbuf_t all;
    join_answers(ct, answers, &all);
    {
      mutex_guard writing(cc->writelock);
      errno = 0;
      rc = fd_write_vbuf_if_room(cc->FD, &all);
      err = errno;
    }
    vbuf_freeptr(&all);
    if (rc == 0) {
      while (pbuf_size(cc->pending_replies) > 0)
        pbuf_extractlast(cc->pending_replies);
    }
  }
  if (rc == 0) {
    for (oppending_t *op : answers)
      oppending_free(op);
    return true;
  }
  if (rc < 0) {
    // Left on the list for the flush of the session that now closes, as
    // the instance thread leaves answers it could not write.
    CCLOG(cc, XL_DEBUG, "writing %d answers failed, ret %d, errno %d", (int)answers.size(), rc, err);
    close_instance(cc);
  }
  return false;
}

/* A wake-up the running burst gives its instance when it ends. */
void owe_wakeup(int event)
{
  for (int e : t_burst.events)
    if (e == event)
      return;
  t_burst.events.push_back(event);
}

/* The pending-list predicate of cc_remove_qe_from_pending: operations of
 * one entry (compared by id text), freed with their PDU. */
struct same_entry_arg {
  connectorchild_t *cc;
  QE *qe;
  int removed;
};

int cc_oppending_for_pdu(oppending_t *op, void *arg)
{
  auto *a = static_cast<same_entry_arg *>(arg);
  if (op->qepdu == nullptr || op->qepdu->qe == nullptr)
    return 0;
  if (op->qepdu->qe != a->qe && strcmp(qe_id_s(op->qepdu->qe), qe_id_s(a->qe)) != 0)
    return 0;
  qepdu_free(op->qepdu);
  op->qepdu = nullptr;
  oppending_free(op);
  a->removed++;
  return 1;
}

/* Outstanding records whose PDU belongs to the entry. */
bool clear_same_qe(const opsent_t *op, const QE *qe)
{
  return op != nullptr && op->qepdu != nullptr && op->qepdu->qe == qe;
}

void remove_matching(pbuf_t *list, mutex_t *lock, cc_pending_pred_t pred, void *arg)
{
  mutex_guard hold(lock);
  int kept = 0;
  int n = pbuf_size(list);
  for (int i = 0; i < n; i++) {
    auto *op = static_cast<oppending_t *>(pbuf_getat(list, i));
    if (op == nullptr || pred(op, arg))
      continue;
    pbuf_putat(list, kept++, op);
  }
  while (pbuf_size(list) > kept)
    pbuf_extractlast(list);
}

} // namespace

/* ---- the operations lock ---- */

namespace {

#ifndef NDEBUG
unsigned long this_thread(void)
{
  return static_cast<unsigned long>(pthread_self());
}

unsigned long oplock_owner(const connectorchild_t *cc)
{
  return __atomic_load_n(&cc->oplock_owner, __ATOMIC_RELAXED);
}

// A locking fault is a programming error that would otherwise hang the
// instance or corrupt its lists: it stops the process where it happened.
[[noreturn]] void oplock_fault(const connectorchild_t *cc, const char *what)
{
  fprintf(stderr, "cc_oplock: %s on %s\n", what, cc->nameno != nullptr ? cc->nameno : "?");
  fflush(stderr);
  abort();
}
#endif

} // namespace

void cc_oplock(connectorchild_t *cc)
{
#ifndef NDEBUG
  if (oplock_owner(cc) == this_thread())
    oplock_fault(cc, "operations lock taken twice by one thread");
#endif
  mutex_lock(cc->oplock);
#ifndef NDEBUG
  __atomic_store_n(&cc->oplock_owner, this_thread(), __ATOMIC_RELAXED);
#endif
}

void cc_opunlock(connectorchild_t *cc)
{
#ifndef NDEBUG
  if (oplock_owner(cc) != this_thread())
    oplock_fault(cc, "operations lock released by a thread that does not hold it");
  __atomic_store_n(&cc->oplock_owner, 0UL, __ATOMIC_RELAXED);
#endif
  mutex_unlock(cc->oplock);
}

void cc_oplock_assert_held(const connectorchild_t *cc)
{
#ifndef NDEBUG
  if (oplock_owner(cc) != this_thread())
    oplock_fault(cc, "operations lock expected held");
#else
  (void)cc;
#endif
}

void cc_clear_trns(connectorchild_t *cc, const std::vector<int> &trns)
{
  connector_t *c = cc->connector;
  if (c == nullptr || connector_driver(c)->clear_trn == nullptr)
    return;
  for (int trn : trns)
    connector_driver(c)->clear_trn(cc, trn);
}

/* ---- records ---- */

qepdu_t *qepdu_create(void)
{
  auto *pdu = static_cast<qepdu_t *>(kjo_calloc(1, sizeof(qepdu_t)));
  vbuf_init0(&pdu->sourceaddr);
  vbuf_init0(&pdu->destaddr);
  vbuf_initbuf(&pdu->msg, pdu->msgbuf, sizeof pdu->msgbuf);
  return pdu;
}

void qepdu_free(qepdu_t *pdu)
{
  if (pdu == nullptr)
    return;
  udh_free(pdu->udh);
  vbuf_freeptr(&pdu->sourceaddr);
  vbuf_freeptr(&pdu->destaddr);
  vbuf_freeptr(&pdu->msg);
  kjo_free(pdu);
}

oppending_t *oppending_create(void)
{
  auto *op = static_cast<oppending_t *>(kjo_calloc(1, sizeof(oppending_t)));
  vbuf_initbuf(&op->vbuf, op->databuf, sizeof op->databuf);
  return op;
}

void oppending_free(oppending_t *op)
{
  if (op == nullptr)
    return;
  vbuf_freeptr(&op->vbuf);
  kjo_free(op);
}

opsent_t *opsent_create(void)
{
  auto *op = static_cast<opsent_t *>(kjo_calloc(1, sizeof(opsent_t)));
  profiling_init(&op->profdata);
  return op;
}

void opsent_free(opsent_t *op)
{
  if (op == nullptr)
    return;
  qepdu_free(op->qepdu);
  profiling_release(&op->profdata);
  kjo_free(op);
}

void cc_free_operations(connectorchild_t *cc)
{
  if (cc == nullptr)
    return;
  {
    mutex_guard hold(cc->opssent_lock);
    void *p;
    while ((p = pbuf_extractfirst(cc->opssent)) != nullptr)
      opsent_free(static_cast<opsent_t *>(p));
  }
  for (auto [list, lock] : {std::pair{cc->pending_messages, cc->pending_messages_lock},
                            std::pair{cc->pending_replies, cc->pending_replies_lock}}) {
    mutex_guard hold(lock);
    void *p;
    while ((p = pbuf_extractfirst(list)) != nullptr) {
      auto *op = static_cast<oppending_t *>(p);
      qepdu_free(op->qepdu);
      oppending_free(op);
    }
  }
}

/* ---- writing ---- */

int cc_write_vbuf(connectorchild_t *cc, const vbuf_t *data)
{
  if (cc == nullptr)
    return -2;
  mutex_guard hold(cc->writelock);
  errno = 0;
  return fd_write_vbuf(cc->FD, data);
}

int cc_trninc(connectorchild_t *cc)
{
  if (cc == nullptr)
    return 0;
  connector_t *c = cc->connector;
  mutex_guard hold(cc->trnlock);
  int trn = cc->trn;
  if (c != nullptr && c->protocol == PROTOCOL_CIMD2)
    cc->trn = c->subprotocol == SUBPROTOCOL_SMSCI ? trn + 2 : (trn + 2) % 256;
  else if (c != nullptr && c->protocol == PROTOCOL_SMPP)
    cc->trn = trn >= 0x7fffffff || trn + 1 < 0 ? 1 : trn + 1;
  else
    cc->trn = trn + 1;
  return trn;
}

void cc_add_pending(connectorchild_t *cc, oppending_t *op, int event)
{
  if ((op->flags & OPPENDING_RESPONSE) != 0) {
    mutex_guard hold(cc->pending_messages_lock);
    pbuf_append(cc->pending_messages, op);
  } else {
    mutex_guard hold(cc->pending_replies_lock);
    pbuf_append(cc->pending_replies, op);
  }
  engine_calls.cc_wakeup(cc, event);
}

int ct_add_pending(connectorthread_t *ct, oppending_t *op)
{
  connectorchild_t *cc = ct->cc;
  bool writer = (ct->flags & CT_ROLE_SENDER) != 0;
  CCLOG(cc, XL_DEBUG2, "pdu %s a reply, ct is reader? %s writer? %s",
        (op->flags & OPPENDING_RESPONSE) != 0 ? "wants" : "does not want",
        (ct->flags & CT_ROLE_READER) != 0 ? "yes" : "no", writer ? "yes" : "no");
  if (!writer) {
    if (t_burst.ct == ct && (op->flags & OPPENDING_RESPONSE) == 0) {
      // An answer of a burst: it leaves with the others at its end.
      t_burst.answers.push_back(op);
      queue_saves_answered(op);
      if (t_burst.answers.size() >= kBurstAnswers && hand_over_answers() && !reader_writes_answers())
        engine_calls.cc_wakeup(cc, CSM_EVENT_DATA_TO_SEND);
      return 0;
    }
    cc_add_pending(cc, op, CSM_EVENT_DATA_TO_SEND);
    return 0;
  }
  // Inside a send batch the waiting answers are written after it, not
  // under the hand-over's locks.
  if (t_send.ct != ct)
    connector_send_replies(ct);
  return connector_send_pending(ct, op, 1);
}

int connector_send_pending(connectorthread_t *ct, oppending_t *op, int check_windowsize)
{
  bool consumed = false;
  int rc = send_one(ct, op, check_windowsize, &consumed);
  if (!consumed) {
    drop_unwritten(ct, op);
    if (rc == -2)
      close_instance(ct->cc);
  }
  return rc;
}

int connector_send_pendings(connectorthread_t *ct, pbuf_t *list, int *close_afterwards, int *activity,
                            int maxcount)
{
  connectorchild_t *cc = ct->cc;
  *close_afterwards = 0;
  *activity = 0;
  int limit = maxcount < 0 ? pbuf_size(list) : maxcount < 1 ? 1 : maxcount;
  int written = 0;
  int next = 0;
  while (next < pbuf_size(list) && written < limit) {
    auto *op = static_cast<oppending_t *>(pbuf_getat(list, next));
    if (op == nullptr) {
      next++;
      continue;
    }
    bool consumed = false;
    int rc = send_one(ct, op, 0, &consumed);
    if (!consumed) {
      // Left at the front of the list: the session is closed and the
      // flush of its operations gives the entry back.
      *close_afterwards = 1;
      if (rc == -2 && cc->csm != nullptr)
        engine_calls.csm_handle_event(cc->csm, CSM_EVENT_READ_FATAL, nullptr);
      break;
    }
    pbuf_putat(list, next++, nullptr);
    written++;
    *activity = 1;
  }
  // Compact: what is left keeps its order.
  int kept = 0;
  int n = pbuf_size(list);
  for (int i = 0; i < n; i++) {
    void *p = pbuf_getat(list, i);
    if (p != nullptr)
      pbuf_putat(list, kept++, p);
  }
  while (pbuf_size(list) > kept)
    pbuf_extractlast(list);
  return kept;
}

bool cc_answers_over(connectorchild_t *cc, int count, size_t bytes)
{
  mutex_guard hold(cc->pending_replies_lock);
  int n = pbuf_size(cc->pending_replies);
  if (n >= count)
    return true;
  size_t total = 0;
  for (int i = 0; i < n; i++)
    total += static_cast<oppending_t *>(pbuf_getat(cc->pending_replies, i))->vbuf.len;
  return total >= bytes;
}

bool cc_replies_written(connectorchild_t *cc)
{
  {
    mutex_guard hold(cc->pending_replies_lock);
    if (pbuf_size(cc->pending_replies) != 0)
      return false;
  }
  // Answers taken off the list before it was seen empty are written under
  // writelock, taken before the list was let go: its release is their end.
  mutex_guard writing(cc->writelock);
  return true;
}

int connector_send_replies(connectorthread_t *ct)
{
  connectorchild_t *cc = ct->cc;
  // Plain answers (no entry's PDU, the session up) are taken off the list
  // and written in one write outside the list's lock, so that readers
  // keep handing answers over meanwhile. writelock is taken before the
  // list is let go: whoever writes answers next (another thread here, or
  // the road below, which writes under the list's lock) comes after these,
  // and answers leave in the order they were given. The locks are taken
  // in their usual order, the list's first, writelock (a leaf) last. An
  // answer that carries an entry's PDU is written with the list locked, as
  // the removal of that entry's operations expects; so is everything while
  // the session is not up (send_one refuses it and the session closes).
  std::vector<oppending_t *> answers;
  bool gone = false, failed = false, took = false;
  int activity = 0;
  {
    mutex_guard hold(cc->pending_replies_lock);
    int n = pbuf_size(cc->pending_replies);
    ct->pending_replies = n;
    CCLOG(cc, XL_DEBUG2, "ct->pending_replies %d", n);
    if (n == 0)
      return 0;
    // Answers go out even when an abort (a refresh closing every session)
    // has come meanwhile: what the peer asked for has been done, and
    // unanswered it would ask again. The abort still ends the session.
    fd_exchange_hold exchange(cc->FD);
    bool plain = bound_or_connected(ct->state);
    for (int i = 0; plain && i < n; i++)
      plain = static_cast<oppending_t *>(pbuf_getat(cc->pending_replies, i))->qepdu == nullptr;
    if (!plain) {
      int close_afterwards = 0;
      ct->pending_replies = connector_send_pendings(ct, cc->pending_replies, &close_afterwards, &activity, -1);
      failed = close_afterwards != 0;
    } else {
      for (int i = 0; i < n; i++)
        answers.push_back(static_cast<oppending_t *>(pbuf_getat(cc->pending_replies, i)));
      while (pbuf_size(cc->pending_replies) > 0)
        pbuf_extractlast(cc->pending_replies);
      took = true;
      vbuf_t all;
      join_answers(ct, answers, &all);
      int rc, err;
      {
        mutex_guard writing(cc->writelock);
        hold.unlock();
        errno = 0;
        rc = fd_write_vbuf(cc->FD, &all);
        err = errno;
      }
      vbuf_freeptr(&all);
      if (rc == 0) {
        for (oppending_t *op : answers)
          oppending_free(op);
        answers.clear();
        activity = 1;
      } else {
        // Still ours: they go back to the list below.
        CCLOG(cc, XL_DEBUG, "writing %d answers failed, ret %d, errno %d", (int)answers.size(), rc, err);
        gone = rc == -2 || err == EPIPE || err == EBADF; // as send_one counts it
        failed = true;
      }
    }
  }
  if (took) {
    mutex_guard hold(cc->pending_replies_lock);
    if (failed) {
      // Back to the front of the list, in their order, for the flush of
      // the session that now closes.
      std::vector<void *> later;
      for (int i = 0; i < pbuf_size(cc->pending_replies); i++)
        later.push_back(pbuf_getat(cc->pending_replies, i));
      while (pbuf_size(cc->pending_replies) > 0)
        pbuf_extractlast(cc->pending_replies);
      for (oppending_t *op : answers)
        pbuf_append(cc->pending_replies, op);
      for (void *op : later)
        pbuf_append(cc->pending_replies, op);
      if (gone && cc->csm != nullptr)
        engine_calls.csm_handle_event(cc->csm, CSM_EVENT_READ_FATAL, nullptr);
    }
    ct->pending_replies = pbuf_size(cc->pending_replies);
  }
  if (failed)
    close_instance(cc);
  return activity;
}

/* ---- bursts of answers ---- */

/* The refusal of a burst answer whose entries could not be stored. */
static void refuse_burst_answer(void *ctx, void *answer)
{
  auto *ct = static_cast<connectorthread_t *>(ctx);
  connector_driver(ct->cc->connector)->refuse_answer(ct->cc, static_cast<oppending_t *>(answer));
}

void ct_burst_begin(connectorthread_t *ct)
{
  if (ct == nullptr || t_burst.ct != nullptr)
    return;
  t_burst.ct = ct;
  queue_wakeups_hold(1);
  qe_db_hold_removes(1);
  dlr_hold_syncs(1);
  dlr_hold_removes(1);
  // The new entries of the burst are stored together where a failed store
  // can still turn their answers into refusals.
  if (ct->cc != nullptr && ct->cc->connector != nullptr &&
      connector_driver(ct->cc->connector)->refuse_answer != nullptr)
    queue_saves_hold(1, refuse_burst_answer, ct);
}

void ct_burst_flush(void)
{
  connectorthread_t *ct = t_burst.ct;
  if (ct == nullptr)
    return;
  connectorchild_t *cc = ct->cc;
  if (hand_over_answers() && !reader_writes_answers())
    owe_wakeup(CSM_EVENT_DATA_TO_SEND);
  queue_wakeups_give();
  std::vector<int> events = std::move(t_burst.events);
  t_burst.events.clear();
  // Without a state machine an event is only a wake-up: one is enough.
  if (cc->csm == nullptr && !events.empty())
    events.erase(events.begin(), events.end() - 1);
  for (int event : events)
    engine_calls.cc_wakeup(cc, event);
  // The stored copies of the entries the burst ended, in one write, once
  // the report records that learnt their next hop's ids are written.
  dlr_sync_held();
  qe_db_flush_removes();
}

void ct_burst_end(connectorthread_t *ct)
{
  if (ct == nullptr || t_burst.ct != ct)
    return;
  ct_burst_flush();
  queue_saves_hold(0, nullptr, nullptr);
  queue_wakeups_hold(0);
  qe_db_hold_removes(0);
  dlr_hold_removes(0);
  dlr_hold_syncs(0);
  t_burst.ct = nullptr;
}

void ct_wakeup(connectorthread_t *ct, int event)
{
  if (ct != nullptr && t_burst.ct == ct) {
    owe_wakeup(event);
    return;
  }
  engine_calls.cc_wakeup(ct != nullptr ? ct->cc : nullptr, event);
}

/* ---- send batches ---- */

namespace {

/* Whether the instance's writes may wait for the end of a batch: not
 * for a proxied session, whose operations are freed or handed on as they
 * are written. With a run of entries (run set) also not where each
 * message is paced (a throttle, a delay between messages): those leave
 * one entry at a time, each still after its hand-over's locks. */
bool batch_allowed(connectorthread_t *ct, bool run)
{
  connectorchild_t *cc = ct->cc;
  connector_t *c = cc->connector;
  if ((ct->flags & CT_ROLE_SENDER) == 0 || ct->proxy_state != PROXY_FREE || c->proxies != nullptr)
    return false;
  return !run || (c->throttle == nullptr && c->msgdelay <= 0);
}

void batch_open(connectorthread_t *ct)
{
  t_send.ct = ct;
  t_send.out.len = 0;
  t_send.entries.clear();
}

/* Whether qe still has an outstanding record on the instance: compared
 * by address only, so that an entry that left meanwhile is not touched.
 * With oplock held, no record comes or goes under us. */
bool has_record_of(connectorchild_t *cc, const QE *qe)
{
  mutex_guard hold(cc->opssent_lock);
  for (int i = 0; i < pbuf_size(cc->opssent); i++)
    if (clear_same_qe(static_cast<const opsent_t *>(pbuf_getat(cc->opssent, i)), qe))
      return true;
  return false;
}

/* Writes the batch in one write. When that fails, the session ends and
 * every entry of the batch whose records are still here is taken back:
 * own is left to its caller (*own_back), the others go to the retry path.
 * Whether the batch was written. */
bool batch_write(connectorthread_t *ct, const QE *own, bool *own_back)
{
  connectorchild_t *cc = ct->cc;
  std::vector<QE *> entries;
  entries.swap(t_send.entries);
  if (t_send.out.len == 0)
    return true;
  errno = 0;
  int rc = cc_write_vbuf(cc, &t_send.out);
  int err = errno;
  int bytes = (int)t_send.out.len;
  t_send.out.len = 0;
  t_send.out.ptr[0] = '\0';
  if (rc == 0)
    return true;
  CCLOG(cc, XL_DEBUG, "writing the operations of %d entries, %d bytes, failed, ret %d, errno %d",
        (int)entries.size(), bytes, rc, err);
  for (QE *qe : entries) {
    std::vector<int> trns;
    cc_oplock(cc);
    int taken = has_record_of(cc, qe) ? cc_take_entry_operations_locked(cc, qe, &trns) : 0;
    cc_opunlock(cc);
    cc_clear_trns(cc, trns);
    if (taken == 0)
      continue; // answered, or given back by the session's end meanwhile
    if (qe == own) {
      *own_back = true;
      continue;
    }
    connector_clearcurrent(cc, qe);
    connector_retryqe(cc, qe);
  }
  engine_calls.connector_gentleclose(cc);
  return false;
}

/* Ends the batch: its operations are written, then the answers that
 * waited behind them. False when own (an entry of the batch, or null)
 * was taken back unwritten and is its caller's again. */
bool batch_close(connectorthread_t *ct, const QE *own)
{
  bool own_back = false;
  bool written = batch_write(ct, own, &own_back);
  t_send.ct = nullptr;
  t_send.outer = false;
  if (written)
    connector_send_replies(ct);
  return !own_back;
}

} // namespace

int ct_send_batch_begin(connectorthread_t *ct)
{
  if (ct == nullptr || t_send.ct != nullptr || in_send != nullptr || !batch_allowed(ct, true))
    return 0;
  batch_open(ct);
  t_send.outer = true;
  return 1;
}

void ct_send_batch_end(connectorthread_t *ct)
{
  if (ct == nullptr || t_send.ct != ct || !t_send.outer)
    return;
  batch_close(ct, nullptr);
}

/* ---- sending one entry ---- */

int connector_send(connectorthread_t *ct, QE *qe, int *event, vbuf_t *errormessage)
{
  connectorchild_t *cc = ct->cc;
  connector_t *c = cc->connector;
  *event = CONNECTOR_EVENT_SEND;
  int rc = connector_plugin_before_send(cc, qe, errormessage);
  if (rc != 0) {
    *event = CONNECTOR_EVENT_PLUGIN;
    return rc;
  }
  pbuf_t *pdus = pbuf_create(4, 0, PBUF_NOFREE);
  rc = connector_split(cc, pdus, qe, event);
  qe->npdusacked = 0;
  qe->npdusnaked = 0;

  send_context context;
  context.cc = cc;
  context.qe = qe;
  send_context *outer = in_send;
  in_send = &context;
  // Without a run of entries around it, the entry is a batch of its own.
  bool own_batch = t_send.ct == nullptr && outer == nullptr && batch_allowed(ct, false);
  if (own_batch)
    batch_open(ct);
  size_t mark = t_send.ct == ct ? t_send.out.len : 0;
  cc_oplock(cc);
  qe_lock(qe);
  for (int i = 0; rc == 0 && i < pbuf_size(pdus); i++) {
    auto *pdu = static_cast<qepdu_t *>(pbuf_getat(pdus, i));
    pbuf_putat(pdus, i, nullptr);
    if (pdu == nullptr)
      continue;
    CCLOG(cc, XL_DEBUG, "%s sending pdu %d", qe_id_s(qe), pdu->seqno);
    context.current = pdu;
    context.current_taken = false;
    int slot = connector_driver(c)->send != nullptr ? connector_driver(c)->send(ct, pdu) : -1;
    if (slot != 0 && !context.current_taken)
      qepdu_free(pdu); // not handed over
    context.current = nullptr;
    if (slot < 0)
      rc = 13;
    else if (slot > 0)
      rc = slot;
    else if (context.dropped)
      rc = 13; // taken, but never written: not sent
  }
  std::vector<int> trns;
  if (rc != 0 || context.dropped) {
    // Nothing of a failed attempt stays on the instance: what was written
    // or queued of it is taken back before the entry is retried or ended.
    if (rc == 0)
      rc = 13;
    cc_take_entry_operations_locked(cc, qe, &trns);
  }
  bool batched = false;
  if (t_send.ct == ct && t_send.out.len > mark) {
    if (rc != 0) {
      // Nothing of a failed entry leaves.
      t_send.out.len = (uint32_t)mark;
      t_send.out.ptr[mark] = '\0';
    } else {
      batched = true; // its outstanding records keep it until they leave
    }
  }
  if (batched)
    t_send.entries.push_back(qe);
  in_send = outer;
  cc_opunlock(cc);
  // The driver may have asked for the entry to be freed at the unlock
  // (a consumed login entry): its id is kept for the last log line.
  std::string id = qe_id_s(qe);
  qe_unlock(qe, ct);
  cc_clear_trns(cc, trns);

  for (QE *other : context.others)
    retry_entry(cc, other);
  if (context.close)
    engine_calls.connector_gentleclose(cc);
  if (own_batch && !batch_close(ct, batched ? qe : nullptr))
    rc = 13; // not written, taken back: still the caller's
  for (int i = 0; i < pbuf_size(pdus); i++)
    qepdu_free(static_cast<qepdu_t *>(pbuf_getat(pdus, i)));
  pbuf_free(pdus);
  CCLOG(cc, XL_DEBUG, "%s exit ret=0x%02x", id.c_str(), rc);
  return rc;
}

/* ---- outstanding operations ---- */

int cc_opssent_append(connectorchild_t *cc, opsent_t *op)
{
  profiling_start(&op->profdata);
  mutex_guard hold(cc->opssent_lock);
  pbuf_append(cc->opssent, op);
  return pbuf_size(cc->opssent);
}

opsent_t *connector_queue_extractopsent(connectorchild_t *cc, int trn, int ok)
{
  opsent_t *found = nullptr;
  {
    mutex_guard hold(cc->opssent_lock);
    // The oldest record with the number is the one answered. A later one
    // is a new operation, not a stale one: the number is released before
    // its record is taken here (connector_handle_response), and a writer
    // short of numbers takes it again at once and records its next
    // operation under it. Dropping that record lost the operation: its
    // answer found nothing, its entry never ended, and its number stayed
    // taken with no record to count in the window, until the writer
    // waited for a free number with the operations lock held while the
    // reader waited for that lock.
    int n = pbuf_size(cc->opssent);
    for (int i = 0; i < n; i++) {
      auto *op = static_cast<opsent_t *>(pbuf_getat(cc->opssent, i));
      if (op != nullptr && op->trn == trn) {
        found = op;
        pbuf_remove(cc->opssent, op);
        break;
      }
    }
  }
  if (found != nullptr && ok) {
    vbuf_t text;
    vbuf_init0(&text);
    vbuf_append(&text, "roundtrip on operation ");
    vbuf_appendint(&text, found->operation);
    vbuf_append(&text, " with trn ");
    vbuf_appendint(&text, found->trn);
    if (found->qepdu != nullptr && found->qepdu->qe != nullptr) {
      vbuf_append(&text, " for message ");
      vbuf_append(&text, qe_id_s(found->qepdu->qe));
    }
    vbuf_append(&text, " on ");
    vbuf_append(&text, cc->nameno != nullptr ? cc->nameno : "");
    profiling_complete(&found->profdata, &text);
    vbuf_freeptr(&text);
  }
  return found;
}

void cc_foreach_pending(connectorchild_t *cc, cc_pending_pred_t pred, void *arg)
{
  remove_matching(cc->pending_messages, cc->pending_messages_lock, pred, arg);
  remove_matching(cc->pending_replies, cc->pending_replies_lock, pred, arg);
}

void cc_remove_qe_from_pending(connectorchild_t *cc, QE *qe)
{
  if (cc == nullptr || qe == nullptr)
    return;
  same_entry_arg arg{cc, qe, 0};
  cc_foreach_pending(cc, cc_oppending_for_pdu, &arg);
}

int cc_take_entry_operations(connectorchild_t *cc, QE *qe)
{
  if (cc == nullptr || qe == nullptr)
    return 0;
  std::vector<int> trns;
  cc_oplock(cc);
  int n = cc_take_entry_operations_locked(cc, qe, &trns);
  cc_opunlock(cc);
  cc_clear_trns(cc, trns);
  return n;
}

int cc_take_entry_operations_locked(connectorchild_t *cc, QE *qe, std::vector<int> *trns)
{
  if (cc == nullptr || qe == nullptr)
    return 0;
  cc_oplock_assert_held(cc);
  std::vector<opsent_t *> taken;
  {
    mutex_guard hold(cc->opssent_lock);
    int kept = 0;
    int n = pbuf_size(cc->opssent);
    for (int i = 0; i < n; i++) {
      auto *op = static_cast<opsent_t *>(pbuf_getat(cc->opssent, i));
      if (clear_same_qe(op, qe))
        taken.push_back(op);
      else
        pbuf_putat(cc->opssent, kept++, op);
    }
    while (pbuf_size(cc->opssent) > kept)
      pbuf_extractlast(cc->opssent);
  }
  for (opsent_t *op : taken) {
    trns->push_back(op->trn);
    opsent_free(op);
  }
  same_entry_arg arg{cc, qe, 0};
  cc_foreach_pending(cc, cc_oppending_for_pdu, &arg);
  return (int)taken.size() + arg.removed;
}

int connector_ccops_expired(connectorthread_t *ct)
{
  connectorchild_t *cc = ct->cc;
  connector_t *c = cc->connector;
  time_t now = ct->now.tv_sec;
  if (now == ct->last_expire_check)
    return 0;
  ct->last_expire_check = now;

  cc_oplock(cc);
  std::vector<opsent_t *> expired;
  std::vector<int> trns;
  {
    mutex_guard hold(cc->opssent_lock);
    int kept = 0;
    int n = pbuf_size(cc->opssent);
    for (int i = 0; i < n; i++) {
      auto *op = static_cast<opsent_t *>(pbuf_getat(cc->opssent, i));
      if (op != nullptr && op->expires < now)
        expired.push_back(op);
      else
        pbuf_putat(cc->opssent, kept++, op);
    }
    while (pbuf_size(cc->opssent) > kept)
      pbuf_extractlast(cc->opssent);
  }
  std::vector<QE *> entries;
  for (opsent_t *op : expired) {
    if (op->flags != 2) {
      CCLOG(cc, XL_DEBUG2,
            "outstanding operation %d expired %ld seconds ago (no response received), will disconnect", op->trn,
            (long)(now - op->expires));
      vbuf_t text;
      vbuf_init0(&text);
      vbuf_append(&text, "disconnecting ");
      vbuf_append(&text, c->name);
      vbuf_append(&text, " due to missing response within ");
      vbuf_appendint(&text, c->opsentexpires);
      vbuf_append(&text, " seconds, is OPSENTEXPIRES set correctly?");
      periodic_entry(cc, XF_GENERAL + XL_WARNING, &text);
      vbuf_freeptr(&text);
    }
    trns.push_back(op->trn);
    if (op->qepdu != nullptr && op->qepdu->qe != nullptr) {
      QE *qe = op->qepdu->qe;
      bool seen = false;
      for (QE *q : entries)
        seen = seen || q == qe;
      if (!seen) {
        entries.push_back(qe);
        // Every other record of the entry leaves too: it is retried once
        // and no late response can count into it.
        cc_take_entry_operations_locked(cc, qe, &trns);
      }
    }
    opsent_free(op);
  }
  cc_opunlock(cc);
  // A driver's slot may end the entry it was waiting for (HTTP): only
  // now that the lock is free.
  cc_clear_trns(cc, trns);
  for (QE *qe : entries) {
    connector_clearcurrent(cc, qe);
    connector_retryqe(cc, qe);
  }
  return (int)expired.size();
}

/* ---- the session-end flush ---- */

namespace {

// The status a waiting client gets when its relayed operation can no
// longer be answered (0xFF, unknown error, in the partner's terms).
constexpr int kPartnerGone = 255;

struct flush_state {
  connectorchild_t *cc;
  std::vector<QE *> busyones;
  std::vector<QE *> failed;
  std::vector<QE *> dropped; /* proxied entries: freed */
};

void sort_entry(flush_state *st, QE *qe)
{
  connectorchild_t *cc = st->cc;
  for (auto *list : {&st->busyones, &st->failed, &st->dropped})
    for (QE *q : *list)
      if (q == qe)
        return;
  if (cc_getproxystate(cc) != PROXY_FREE || (qe->flags & QE_FLAG_PROXIED) != 0) {
    st->dropped.push_back(qe);
    return;
  }
  CCLOG(cc, XL_DEBUG, "restore qe %s npdus %d acked %d nacked %d", qe_id_s(qe), qe_option_getint(qe, YRP_KEY_PDUSEQMAX, 0),
        qe->npdusacked, qe->npdusnaked);
  if (qe->npdusnaked > 0)
    st->failed.push_back(qe);
  else
    st->busyones.push_back(qe);
}

int cc_delete_pending(oppending_t *op, void *arg)
{
  auto *st = static_cast<flush_state *>(arg);
  CCLOG(st->cc, XL_DEBUG, "kill oppending for operation %ld trn %d qepdu at %p", (long)op->operation, op->trn,
        static_cast<void *>(op->qepdu));
  if (op->qepdu != nullptr && op->qepdu->qe != nullptr)
    sort_entry(st, op->qepdu->qe);
  qepdu_free(op->qepdu);
  op->qepdu = nullptr;
  oppending_free(op);
  return 1;
}

} // namespace

void connector_ccops_flush(connectorchild_t *cc)
{
  connector_ccops_flush2(cc, 0);
}

void connector_ccops_flush2(connectorchild_t *cc, int keep_replies)
{
  if (cc == nullptr)
    return;
  connector_t *c = cc->connector;
  flush_state st;
  st.cc = cc;
  std::vector<int> trns;
  cc_oplock(cc);
  if (keep_replies)
    remove_matching(cc->pending_messages, cc->pending_messages_lock, cc_delete_pending, &st);
  else
    cc_foreach_pending(cc, cc_delete_pending, &st);
  std::vector<opsent_t *> sent;
  {
    mutex_guard hold(cc->opssent_lock);
    void *p;
    while ((p = pbuf_extractfirst(cc->opssent)) != nullptr)
      sent.push_back(static_cast<opsent_t *>(p));
  }
  for (opsent_t *op : sent) {
    if (op->qepdu != nullptr && op->qepdu->qe != nullptr) {
      QE *qe = op->qepdu->qe;
      cc->holddelay.tv_sec = c != nullptr ? c->retrytime : 0;
      cc->holddelay.tv_usec = 0;
      bool known = false;
      for (QE *q : st.dropped)
        known = known || q == qe;
      if (!known && cc_getproxystate(cc) == PROXY_FREE && (qe->flags & QE_FLAG_PROXIED) == 0) {
        std::erase(st.busyones, qe);
        add_once(st.failed, qe);
      } else if (!known) {
        st.dropped.push_back(qe);
      }
    }
    trns.push_back(op->trn);
    opsent_free(op);
  }
  cc_opunlock(cc);
  cc_clear_trns(cc, trns);

  for (QE *qe : st.dropped) {
    connector_clearcurrent(cc, qe);
    connector_queue_delete(cc, qe);
    // A relayed operation whose client still waits for the answer: the
    // partner session is gone, so the client hears an error now instead of
    // waiting for ever (the hook clears itself).
    if (qe->post_response != nullptr) {
      CCLOG(cc, XL_DEBUG, "qe %s unanswered at session end, answering its client with an error", qe_id_s(qe));
      qe->post_response(cc, qe, kPartnerGone);
    }
    qe_free(qe);
  }
  for (QE *qe : st.failed) {
    CCLOG(cc, XL_DEBUG, "retry qe %s at %p", qe_id_s(qe), static_cast<void *>(qe));
    connector_clearcurrent(cc, qe);
    connector_retryqe(cc, qe);
  }
  for (QE *qe : st.busyones) {
    CCLOG(cc, XL_DEBUG, "mark qe %s at %p as not busy", qe_id_s(qe), static_cast<void *>(qe));
    connector_clearcurrent(cc, qe);
    connector_addqe(c, qe);
  }
  if (cc_getproxystate(cc) > PROXY_FREE)
    connector_clear_queue(cc);
}

/* ---- adaptive window ---- */

void cc_windowsize_init(connectorchild_t *cc, int flags)
{
  if (cc == nullptr)
    return;
  mutex_lock(cc->threadlock);
  if ((flags & CC_WINDOW_AUTO) != 0) {
    if (cc->wsinfo == nullptr)
      cc->wsinfo = static_cast<windowsize_t *>(kjo_calloc(1, sizeof(windowsize_t)));
    else
      memset(static_cast<void *>(cc->wsinfo), 0, sizeof(windowsize_t));
    cc->wsinfo->ws = 1;
    cc->wsinfo->delta = 1;
  } else {
    kjo_free(cc->wsinfo);
    cc->wsinfo = nullptr;
  }
  if ((flags & CC_WINDOW_KEEP_LOCKED) == 0)
    mutex_unlock(cc->threadlock);
}

int cc_windowsize_current(connectorchild_t *cc)
{
  if (cc == nullptr)
    return 0;
  mutex_guard hold(cc->threadlock);
  return cc->wsinfo != nullptr ? cc->wsinfo->ws : 0;
}

void ct_update_windowsize(connectorthread_t *ct, const opsent_t *op)
{
  connectorchild_t *cc = ct->cc;
  if (op == nullptr || op->created == 0)
    return;
  bool automatic = (connector_getflags(cc->connector, 1) & CONNF2_AUTO_WINDOW) != 0;
  if (!automatic) {
    cc_windowsize_init(cc, 0);
    return;
  }
  // Held from here to the end: the record is only read and changed under it.
  mutex_lock(cc->threadlock);
  if (cc->wsinfo == nullptr) {
    cc->wsinfo = static_cast<windowsize_t *>(kjo_calloc(1, sizeof(windowsize_t)));
    cc->wsinfo->ws = 1;
    cc->wsinfo->delta = 1;
  }
  windowsize_t *w = cc->wsinfo;
  time_t now_s = ct->now.tv_sec;
  long now_ms = (long)(ct->now.tv_usec / 1000);
  if (w->start == 0) {
    w->start = now_s;
    w->start_msecs = now_ms;
    w->nops = 0;
  }
  w->nops += 1;
  // Logged after the lock: nothing is logged under a leaf lock.
  std::vector<std::pair<int, std::string>> lines;
  char line[160];
  if (now_s - w->start > 9) {
    long elapsed = (long)(now_s - w->start) * 1000 + (now_ms - w->start_msecs);
    long tenths = elapsed / 100;
    int rate = tenths > 0 ? (int)((w->nops / tenths) * 10) : 0;
    w->start = 0;
    w->mps[w->ws] = rate;
    if (w->ws <= 1) {
      w->delta = 1;
    } else {
      int previous = w->ws - w->delta;
      int before = previous >= 1 && previous <= 99 ? w->mps[previous] : 0;
      snprintf(line, sizeof line, "ws %d gave avg %d new ws %d gave avg %d", previous, before, w->ws, w->mps[w->ws]);
      lines.emplace_back(XL_DEBUG, line);
      if (w->mps[w->ws] < before)
        w->delta = -w->delta;
    }
    w->usage[w->ws] += 1;
    w->ws += w->delta;
    if (w->ws > 99) {
      w->ws = 99;
      w->delta = 1;
    } else if (w->ws < 1) {
      w->ws = 1;
      w->delta = 1;
    }
    if (w->ws > w->wsmax) {
      w->wsmax = w->ws;
      snprintf(line, sizeof line, "new window size peak of %d", w->ws);
      lines.emplace_back(XL_INFO, line);
      for (int i = 1; i < w->wsmax; i++) {
        snprintf(line, sizeof line, "used window size %d: %d times", i, w->usage[i]);
        lines.emplace_back(XL_DEBUG, line);
      }
    }
  }
  mutex_unlock(cc->threadlock);
  for (const auto &[level, text] : lines)
    CCLOG(cc, level, "%s", text.c_str());
}

/* ---- hold ---- */

int connector_blocked(connectorchild_t *cc, const struct timeval *now)
{
  engine_calls.connector_checkrefresh(cc, 0);
  connector_t *c = cc->connector;
  struct timeval left;
  {
    mutex_guard hold(c->reroutelock);
    timersub(&c->holduntil, now, &left);
  }
  if (left.tv_sec < 0) {
    if (cc_getstate(cc) == KJOTHREADSTATE_ERROR)
      engine_calls.cc_setstate(cc, KJOTHREADSTATE_IDLE);
    engine_calls.cc_clear_error(cc);
    return 0;
  }
  CCLOG(cc, XL_DEBUG2, "Holding for %ld.%06ld more seconds.", (long)left.tv_sec, (long)left.tv_usec);
  long ms = left.tv_sec >= 1 ? 1000 : left.tv_usec / 1000;
  xpause(ms < 1 ? 1 : (int)ms);
  return 1;
}
