/*
 * orphans.cpp - the orphan queue: entries that have no connector to go to.
 *
 * One process-wide linked list, appended at the tail, so its head is the
 * oldest orphan. The size limit (ORPHANSSIZE, -1 switches orphaning off)
 * gives up the oldest orphans with status ORPHANED; each configuration
 * apply routes the orphans again. An orphan keeps its CONNECTOR option:
 * the connector it came in on routes it again and is the one on whose
 * behalf it is terminated; when that connector no longer exists a
 * placeholder instance ("orphans,-1") stands in.
 *
 * Single operations take only the list's own lock; walks take the list's
 * permanent lock. `orphans_reroute` swaps the list pointer first and then
 * works on the detached old list, so orphans added meanwhile land in the
 * new one; the pointer itself is guarded by `orphans_ptr_lock`.
 */
#include <cstring>

#include "queues.h"
#include "registry/registry.h"
#include "intake/intake.h"
#include "dynconf3.h"
#include "listtype.h"
#include "qe_db.h"
#include "queuetype.h"
#include "scoped.h"
#include "xlog.h"
#include "xtime.h"

QUZ_ATOMIC(int) orphans_maxsize{10000};

namespace {

list_t *orphans = nullptr;
mutex_t *orphans_ptr_lock = nullptr;
int expire_countdown = 0;

void release_entry(void *qe)
{
  qe_free2(static_cast<QE *>(qe), 0);
}

list_t *new_queue()
{
  return list_create2(LISTTYPE_LL, nullptr, release_entry, "orphans");
}

list_t *current()
{
  mutex_guard hold(orphans_ptr_lock);
  return orphans;
}

// The stand-in for a connector that no longer exists: a connector named
// "none" with one instance labelled "orphans,-1". Both are built for one
// termination and released after it.
struct placeholder {
  connector_t *c;
  connectorchild_t *cc;
  placeholder()
  {
    c = connector_create("none");
    cc = engine_calls.connectorchild_create(c, -1);
    cc->sessionid = -1;
    kjo_free(cc->nameno);
    cc->nameno = xstrdup("orphans,-1");
  }
  ~placeholder()
  {
    engine_calls.connectorchild_destroy(cc);
    connector_free(c);
  }
  placeholder(const placeholder &) = delete;
  placeholder &operator=(const placeholder &) = delete;
};

// Terminates an orphan on behalf of the connector it came in on.
void terminate_orphan(QE *qe, int event, int status)
{
  connector_t *c = connector_getbyname(qe_option_get(qe, YRP_KEY_CONNECTOR));
  connectorchild_t *dummy = c != nullptr ? connector_getdummychild(c) : nullptr;
  if (dummy != nullptr) {
    engine_calls.connector_terminateqe(dummy, qe, event, 0, status, 0);
    return;
  }
  placeholder p;
  engine_calls.connector_terminateqe(p.cc, qe, event, 0, status, 0);
}

} // namespace

void orphans_init(void)
{
  if (orphans_ptr_lock == nullptr)
    orphans_ptr_lock = mutex_create2(__func__);
  mutex_guard hold(orphans_ptr_lock);
  if (orphans == nullptr)
    orphans = new_queue();
  orphans_maxsize = 10000;
  expire_countdown = 0;
}

void orphans_refresh(dynconf3_t *conf)
{
  int limit = (int)dynconf3_get_long_value(conf, CONF_ORPHANSSIZE, 10000);
  orphans_maxsize = limit;
  xlog(XF_GENERAL + XL_INFO, "%s: orphans size=%d\n", __func__, limit);
}

void orphans_cleanup(void)
{
  list_t *old;
  {
    mutex_guard hold(orphans_ptr_lock);
    old = orphans;
    orphans = nullptr;
  }
  list_destroy(old);
  mutex_destroy(orphans_ptr_lock);
  orphans_ptr_lock = nullptr;
}

void orphan_add(QE *qe, int saveit)
{
  if (qe == nullptr)
    return;
  list_t *q = current();
  xlog(XF_GENERAL + XL_DEBUG, "%s: id %s, current list size %d\n", __func__, qe_id_s(qe), list_size(q));
  if (q == nullptr) {
    // No orphan queue (before start-up or after shutdown): the stored copy
    // is what survives.
    if (saveit)
      qe_db_save(nullptr, qe, nullptr);
    qe_free2(qe, 0);
    return;
  }
  if (saveit)
    qe_db_save(nullptr, qe, nullptr);
  list_insertx(q, qe); // the orphan queue owns it now
  // Give up the oldest beyond the limit; with -1 or 0 nothing stays.
  int limit = orphans_maxsize;
  if (limit < 0)
    limit = 0;
  while (list_size(q) > limit) {
    QE *oldest = static_cast<QE *>(list_extractfirst(q));
    if (oldest == nullptr)
      break;
    xlog(XF_GENERAL + XL_INFO, "%s: orphan %s given up, the orphan queue holds more than %d\n",
         __func__, qe_id_s(oldest), limit);
    terminate_orphan(oldest, CONNECTOR_EVENT_EXPIRE, YRP_STATUS_ORPHANED);
  }
  xlog(XF_GENERAL + XL_DEBUG2, "%s: exit\n", __func__);
}

void orphans_expire(void)
{
  if (expire_countdown-- > 0)
    return;
  expire_countdown = 10;
  list_t *q = current();
  if (q == nullptr)
    return;
  xlog(XF_GENERAL + XL_DEBUG, "%s: looking for expired orphans, current count is %d\n", __func__,
       list_size(q));
  expire_state_t state;
  expire_state_init(&state);
  queue_checkexpire(q, &state);
  int n = pbuf_size(state.expired);
  if (n > 0) {
    placeholder p;
    for (int i = 0; i < n; i++)
      connector_doexpire(static_cast<QE *>(pbuf_getat(state.expired, i)), p.cc);
  }
  expire_state_clear(&state);
}

void orphans_reroute(void)
{
  list_t *old;
  {
    mutex_guard hold(orphans_ptr_lock);
    if (orphans == nullptr)
      return;
    old = orphans;
    orphans = new_queue();
  }
  struct timeval now;
  xgettime2(&now.tv_sec, &now.tv_usec);
  QE *qe;
  while ((qe = static_cast<QE *>(list_extractfirst(old))) != nullptr) {
    if (qe->holduntil.tv_sec > now.tv_sec) {
      list_t *q = current();
      if (q != nullptr)
        list_insertx(q, qe);
      else
        qe_free2(qe, 0);
      continue;
    }
    // Routed on behalf of the connector it came in on; with no route the
    // intake puts it back into the (new) orphan queue.
    connector_t *in = connector_getbyname(qe_option_get(qe, YRP_KEY_CONNECTOR));
    connectorchild_t *dummy = in != nullptr ? connector_getdummychild(in) : nullptr;
    connector_t *route = in != nullptr ? connector_route2(in, qe, 1) : nullptr;
    if (dummy != nullptr) {
      connector_addqe_and_log(dummy, route, qe, ADDQE_NOLOG, nullptr);
    } else {
      placeholder p;
      connector_addqe_and_log(p.cc, route, qe, ADDQE_NOLOG, nullptr);
    }
  }
  list_destroy(old);
}

int orphans_clear(connectorchild_t *cc)
{
  list_t *q = current();
  if (q == nullptr || cc == nullptr)
    return 0;
  isnode_t state;
  memset(static_cast<void *>(&state), 0, sizeof state);
  vbuf_init0(&state.username);
  engine_calls.connector_get_username(cc, &state.username);
  state.isadmin = connector_havepermission(cc, 0xbffff) ? 1 : 0;
  if (state.isadmin || state.username.len > 0) {
    QE *qe;
    while ((qe = orphans_extract(connector_isnodeid, &state)) != nullptr)
      engine_calls.connector_terminateqe(cc, qe, CONNECTOR_EVENT_EXPIRE, 0, YRP_STATUS_ORPHANED, 0);
  }
  vbuf_freeptr(&state.username);
  return 0;
}

void orphans_flush(int flush)
{
  list_t *q = current();
  queue_clear(nullptr, q, flush);
}

namespace {

struct orphan_visit_t {
  queue_entry_func_t func;
  void *arg;
};

void visit_orphan(void *item, void *arg)
{
  auto *v = static_cast<orphan_visit_t *>(arg);
  v->func(nullptr, static_cast<QE *>(item), v->arg);
}

// The list locked by the last orphans_foreach without unlock.
list_t *locked_for_walk = nullptr;

} // namespace

void orphans_foreach(queue_entry_func_t func, void *arg, int do_unlock)
{
  list_t *q = current();
  if (q == nullptr)
    return;
  list_lock(q);
  if (func != nullptr) {
    orphan_visit_t v{func, arg};
    list_foreach(q, visit_orphan, &v);
  }
  if (do_unlock)
    list_unlock(q);
  else
    __atomic_store_n(&locked_for_walk, q, __ATOMIC_RELEASE);
}

void orphans_unlock(void)
{
  list_t *q = __atomic_exchange_n(&locked_for_walk, nullptr, __ATOMIC_ACQ_REL);
  if (q != nullptr)
    list_unlock(q);
}

namespace {

struct extract_pred_t {
  int (*func)(QE *qe, void *arg);
  void *arg;
};

int extract_step(const void *item, const void *arg)
{
  auto *p = static_cast<const extract_pred_t *>(arg);
  return p->func(static_cast<QE *>(const_cast<void *>(item)), p->arg);
}

} // namespace

QE *orphans_extract(int (*func)(QE *qe, void *arg), void *arg)
{
  list_t *q = current();
  if (q == nullptr || func == nullptr)
    return nullptr;
  extract_pred_t p{func, arg};
  list_lock(q);
  auto *qe = static_cast<QE *>(list_extractbyfunc(q, extract_step, &p));
  list_unlock(q);
  return qe;
}

int orphans_size(void)
{
  return list_size(current());
}
