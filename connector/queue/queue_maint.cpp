/*
 * queue_maint.cpp - keeping the connector queues healthy: retry or give up
 * a failed entry, the expiry pass of the main loop, and emptying the queue
 * of a failed or vanished connector into its failover connector, or
 * routing it again. Routing again moves only the entries routed
 * elsewhere, and happens only when routing may decide otherwise than when
 * the entries were queued, so a connector that fails again and again
 * behind a dead centre does not walk its queue each time.
 *
 * These move entries off the ordinary enqueue-dequeue road. Locks:
 * `reroutelock` only around the time test of a reroute; `queuelock`, then
 * each list's own lock while extracting; `expire_at_lock` alone. Nothing
 * is terminated or requeued while a queue lock is held. Walks over the
 * connector registry use a copy taken under the registry's lock. An
 * operator's move takes from one connector's lists what the requester may
 * move and queues it on the other, or in the orphan queue.
 */
#include <tcutil.h>

#include <atomic>
#include <cstring>
#include <vector>

#include "queues.h"
#include "registry/registry.h"
#include "intake/intake.h"
#include "listtype.h"
#include "qe_db.h"
#include "queuetype.h"
#include "quzd.h"
#include "routelog.h"
#include "routing.h"
#include "scoped.h"
#include "tree.h"
#include "xlog.h"
#include "xtime.h"

namespace {

const char *name_of(const connector_t *c)
{
  return c != nullptr && c->name != nullptr ? c->name : "";
}

constexpr time_t NO_EXPIRY = 0x7fffffff;

int expire_step(void *item, void *arg)
{
  return checkqeexpire(static_cast<QE *>(item), static_cast<expire_state_t *>(arg));
}

struct list_walk_t {
  void (*func)(list_t *list, void *arg);
  void *arg;
};

void visit_queue_list(void *list, void *arg)
{
  auto *w = static_cast<list_walk_t *>(arg);
  w->func(static_cast<list_t *>(list), w->arg);
}

// Calls func for every list of c under c's queuelock.
void foreach_list(connector_t *c, void (*func)(list_t *, void *), void *arg)
{
  list_walk_t w{func, arg};
  mutex_guard hold(c->queuelock);
  if (c->queues != nullptr)
    tree_foreach(c->queues, visit_queue_list, &w);
}

void expire_list(list_t *list, void *arg)
{
  queue_checkexpire(list, static_cast<expire_state_t *>(arg));
}

bool is_gone(connector_t *c)
{
  return (connector_getflags(c, 1) & CONNF2_GONE) != 0;
}

int enable_messagebody(connector_t *c)
{
  return (connector_getflags(c, 2) & CONNF3_ENABLE_MESSAGEBODY) != 0;
}

int enable_messageoption(connector_t *c)
{
  return (connector_getflags(c, 2) & CONNF3_ENABLE_MESSAGEOPTION) != 0;
}

} // namespace

/* ---- retry ----------------------------------------------------------------- */

void connector_retryqe(connectorchild_t *cc, QE *qe)
{
  if (qe == nullptr)
    return;
  connector_t *c = cc != nullptr ? cc->connector : nullptr;
  struct timeval delay = cc != nullptr ? cc->holddelay : timeval{0, 0};
  int maxtries = c != nullptr ? c->qemaxtries : 0;
  int nparts = qe->parts != nullptr ? pbuf_size(qe->parts) : 0;
  CCLOG(cc, XL_DEBUG, "retry message `%s' at %p with %d parts attempt %d of %d, delay %ld.%06ld",
        qe_id_s(qe), static_cast<void *>(qe), nparts, qe->tries + 1, maxtries, (long)delay.tv_sec,
        (long)delay.tv_usec);

  // A merged entry goes back as its parts; the merged shell is dropped.
  if (nparts > 0) {
    pbuf_t *parts = qe->parts;
    qe->parts = nullptr;
    void *part;
    while ((part = pbuf_extractfirst(parts)) != nullptr)
      connector_retryqe(cc, static_cast<QE *>(part));
    pbuf_free(parts);
    qe_free2(qe, 0);
    return;
  }

  bool give_up = (maxtries > 0 && qe->tries + 1 >= maxtries) ||
                 qe_option_getint(qe, YRP_KEY_MESSAGEMODE, 0) == 2 ||
                 qe_option_getint(qe, YRP_KEY_MSGTYPE, 0) == YRP_MSGTYPE_LOGIN ||
                 (qe->flags & QE_FLAG_PROXIED) != 0;
  if (give_up) {
    qe->post_response = nullptr;
    engine_calls.connector_terminateqe2(cc, qe, CONNECTOR_EVENT_SEND, 0, YRP_STATUS_FAILED, 0,
                                        "maxtries reached");
    return;
  }

  connector_queue_delete(cc, qe);
  qe->tries += 1;
  connector_plugin_result(cc, 3, qe, YRP_STATUS_EXPIRED, nullptr);
  struct timeval now;
  xgettime2(&now.tv_sec, &now.tv_usec);
  timeradd(&now, &delay, &qe->holduntil);

  connector_t *target = c;
  if (c != nullptr && c->failover != nullptr && c->failover[0] != '\0') {
    connector_t *fo = connector_getbyname(c->failover);
    if (fo != nullptr) {
      target = connector_follow_redirect(cc, fo, qe);
      CCLOG(cc, XL_INFO, "moving failed message to %s", name_of(target));
    }
  }
  if (target != nullptr && (connector_getflags(target, 1) & CONNF2_REROUTE_ON_FAIL) != 0) {
    connector_t *route = connector_xroute2(cc, qe, 1, nullptr);
    if (route != nullptr)
      target = route;
  }
  if (target == nullptr) {
    // Nowhere to go back to (an instance without connector): keep it.
    orphan_add(qe, persistfiles);
    return;
  }
  qe->retry_offset = connector_get_retry_offset(target);
  routelog_update(qe, YRP_STATUS_QUEUED, name_of(target), enable_messagebody(target),
                  enable_messageoption(target));
  connector_add_to_user(target, qe, persistfiles);
}

/* ---- expiry ---------------------------------------------------------------- */

void expire_state_init(expire_state_t *state)
{
  state->now = xgetsecs2(__func__);
  state->next = NO_EXPIRY;
  state->expired = pbuf_create(8, 0, PBUF_NOFREE);
}

void expire_state_clear(expire_state_t *state)
{
  pbuf_free(state->expired);
  state->expired = nullptr;
}

int checkqeexpire(QE *qe, expire_state_t *state)
{
  time_t at = qe_expire_at(qe);
  if (at == 0)
    return 0;
  if (at < state->now)
    return 1;
  if (at < state->next)
    state->next = at;
  return 0;
}

void queue_checkexpire(list_t *list, expire_state_t *state)
{
  if (list == nullptr)
    return;
  list_lock(list);
  pbuf_t *taken = list_extractall(list, expire_step, state);
  list_unlock(list);
  if (taken == nullptr)
    return;
  pbuf_appendall(state->expired, taken);
  pbuf_free(taken);
}

void connector_doexpire(QE *qe, connectorchild_t *cc)
{
  if (qe == nullptr)
    return;
  engine_calls.connector_terminateqe(cc, qe, CONNECTOR_EVENT_EXPIRE, 0, YRP_STATUS_EXPIRED, 0);
}

void connector_checkexpire(void)
{
  time_t now = xgetsecs2(__func__);
  int total = 0;
  pbuf_t *all = connectors_snapshot();
  for (int i = 0; i < pbuf_size(all); i++) {
    auto *c = static_cast<connector_t *>(pbuf_getat(all, i));
    if (is_gone(c))
      continue;
    time_t at;
    {
      mutex_guard hold(c->expire_at_lock);
      at = c->expire_at;
    }
    if (now < at) {
      if (at < NO_EXPIRY)
        CLOG(c, XL_DEBUG2, "%s now is %ld next expire at %ld", name_of(c), (long)now, (long)at);
      continue;
    }
    expire_state_t state;
    expire_state_init(&state);
    state.now = now;
    foreach_list(c, expire_list, &state);
    time_t was;
    {
      mutex_guard hold(c->expire_at_lock);
      was = c->expire_at;
      c->expire_at = state.next;
    }
    CLOG(c, XL_DEBUG2, "%s next expire changed from %ld to %ld", name_of(c), (long)was, (long)state.next);
    int n = pbuf_size(state.expired);
    if (n > 0) {
      CLOG(c, XL_INFO, "%s found %d expired messages", name_of(c), n);
      connectorchild_t *dummy = connector_getdummychild(c);
      for (int j = 0; j < n; j++)
        connector_doexpire(static_cast<QE *>(pbuf_getat(state.expired, j)), dummy);
      total += n;
    }
    expire_state_clear(&state);
  }
  pbuf_free(all);
  qe_db_expire();
  if (total > 0)
    xlog(XF_GENERAL + XL_DEBUG, "%s: expiring %d message%s\n", __func__, total, total == 1 ? "" : "s");
}

/* ---- reroute of a failed connector's queue ---------------------------------- */

connector_t *connector_failover_target(connector_t *connector)
{
  if (connector == nullptr)
    return nullptr;
  connector_t *target = nullptr;
  if ((connector_getflags(connector, 1) & CONNF2_FAILOVER_ALL_TO_SELF) != 0) {
    target = connector;
  } else if (connector->failover_all != nullptr && connector->failover_all[0] != '\0') {
    target = connector_getbyname(connector->failover_all);
    if (target == nullptr) {
      CLOG(connector, XL_WARNING, "%s connector %s has invalid failover_all connector `%s'", name_of(connector),
           name_of(connector), connector->failover_all);
      return nullptr;
    }
  }
  if (target != nullptr && target->redirect != nullptr && target->redirect[0] != '\0')
    target = connector_getbyname(target->redirect);
  return target;
}

int connector_reroute_qe(QE *qe, reroute_arg_t *arg)
{
  connector_t *target = arg->failoverConnector;
  xlog(XF_GENERAL + XL_DEBUG, "%s: reroute qe %s at %p with failover connector `%s'\n", __func__,
       qe_id_s(qe), static_cast<void *>(qe), target != nullptr ? name_of(target) : "none");
  if (target != nullptr) {
    if (target != arg->origConnector) {
      xlog(XF_GENERAL + XL_INFO, "%s: moving message on failed connector %s to %s\n", __func__,
           name_of(arg->origConnector), name_of(target));
      // So that the entry moves back once the failed connector works again.
      if (qe_preferredroute(qe) == nullptr)
        qe_set_preferredroute(qe, pbuf_create(2, 0, PBUF_NOFREE));
      pbuf_append(qe_preferredroute(qe), arg->origConnector);
    }
    connector_add_to_user(target, qe, persistfiles);
    return 1;
  }
  connector_t *in = connector_getbyname(qe_option_get(qe, YRP_KEY_CONNECTOR));
  connector_t *route = in != nullptr ? connector_route2(in, qe, 1) : nullptr;
  if (route == nullptr)
    return 0;
  connector_add_to_user(route, qe, persistfiles);
  return 1;
}

namespace {

void drain_list(list_t *list, void *arg)
{
  auto *out = static_cast<pbuf_t *>(arg);
  if (list_size(list) == 0)
    return;
  list_lock(list);
  void *qe;
  while ((qe = list_extractfirst(list)) != nullptr)
    pbuf_append(out, qe);
  list_unlock(list);
}

void collect_list(list_t *list, void *arg)
{
  if (list_size(list) > 0)
    pbuf_append(static_cast<pbuf_t *>(arg), list);
}

// What places an entry in its list: the queue order's keys. A probe entry
// that carries them finds the entry again without touching it, so an
// entry that left the list meanwhile (taken by an instance, perhaps
// already freed) is only not found.
struct queue_key_t {
  int64_t id;
  qe_islot_t qpriority;
  struct timeval holduntil;
  int64_t retry_offset;
};

void collect_key(void *item, void *arg)
{
  const auto *qe = static_cast<const QE *>(item);
  static_cast<std::vector<queue_key_t> *>(arg)->push_back(
      {qe->id_private, qe->qpriority, qe->holduntil, qe->retry_offset});
}

// Routes the entries of one list again, one at a time. An entry whose
// route is its own connector again goes straight back into the list where
// it was: it is not stored again, and the list lacks at most that one
// entry meanwhile, so the reported queue size holds steady and instances
// go on taking entries. Only an entry routed elsewhere moves (and is
// stored there); one with no route at all is orphaned with a stored copy.
// Returns how many moved.
int reroute_list_in_place(connector_t *c, list_t *list, int *orphaned)
{
  std::vector<queue_key_t> keys;
  keys.reserve((size_t)list_size(list));
  list_foreach(list, collect_key, &keys);
  QE *probe = qe_create();
  int moved = 0;
  for (const queue_key_t &k : keys) {
    probe->id_private = k.id;
    probe->qpriority = k.qpriority;
    probe->holduntil = k.holduntil;
    probe->retry_offset = k.retry_offset;
    auto *qe = static_cast<QE *>(list_extract(list, probe));
    if (qe == nullptr)
      continue;
    connector_t *in = connector_getbyname(qe_option_get(qe, YRP_KEY_CONNECTOR));
    connector_t *route = in != nullptr ? connector_route2(in, qe, 1) : nullptr;
    if (route == c) {
      list_insert(list, qe); // the list owns it again
      continue;
    }
    xlog(XF_GENERAL + XL_DEBUG, "%s: reroute qe %s at %p with failover connector `none'\n", __func__,
         qe_id_s(qe), static_cast<void *>(qe));
    if (route != nullptr) {
      connector_add_to_user(route, qe, persistfiles);
      moved++;
    } else {
      orphan_add(qe, 1);
      (*orphaned)++;
    }
  }
  qe_free2(probe, 0);
  return moved;
}

// Configuration passes applied so far.
std::atomic<unsigned> reconfigured{0};

// Where routing stands: changed by every configuration pass and every
// reading of a routing file.
uint64_t routing_generation()
{
  return ((uint64_t)reconfigured.load() << 32) | routelist_generation();
}

struct member_search_t {
  const connector_t *c;
  bool shared;
};

void find_shared_group(const vbuf_t *, pbuf_t *members, void *arg)
{
  auto *s = static_cast<member_search_t *>(arg);
  if (s->shared || pbuf_size(members) < 2)
    return;
  for (int i = 0; i < pbuf_size(members); i++)
    if (static_cast<connectoritem_t *>(pbuf_getat(members, i))->connector == s->c)
      s->shared = true;
}

// Whether routing c's entries again could put any of them elsewhere than
// where routing put them: when routing may have changed since c's queue
// was last routed again as a whole, or when a decision can depend on more
// than the entry itself (a plugin, a condition, a keyword session, or a
// choice between c and other connectors by their state). Otherwise the
// routing of every entry would send it back to c: its failure changes
// nothing for them, and its queue is left as it is.
bool routing_may_move(connector_t *c, uint64_t generation)
{
  // A connector gone from the configuration is found by no route any more.
  if (is_gone(c))
    return true;
  {
    mutex_guard hold(c->reroutelock);
    if (c->reroute_generation != generation + 1)
      return true;
  }
  if (routelist_may_route_elsewhere(c))
    return true;
  member_search_t search{c, false};
  connectorgroup_foreach(find_shared_group, &search);
  if (search.shared)
    return true;
  pbuf_t *all = connectors_snapshot();
  bool plugins = false;
  for (int i = 0; !plugins && i < pbuf_size(all); i++) {
    auto *other = static_cast<connector_t *>(pbuf_getat(all, i));
    plugins = other != nullptr && !is_gone(other) && pbuf_size(other->plugins) > 0;
  }
  pbuf_free(all);
  return plugins;
}

} // namespace

void connector_routing_reconfigured(void)
{
  reconfigured++;
}

void connector_reroute_queue(connector_t *connector, int orphan_unknown)
{
  if (connector == nullptr)
    return;
  {
    time_t now = xgetsecs2(__func__);
    mutex_guard hold(connector->reroutelock);
    if (connector->last_reroute != 0 && now - connector->last_reroute <= 4) {
      hold.unlock();
      CLOG(connector, XL_DEBUG, "%s leave early, we've recently rerouted", name_of(connector));
      return;
    }
    connector->last_reroute = now;
  }
  reroute_arg_t arg;
  arg.orphan_unknown = orphan_unknown;
  arg.origConnector = connector;
  arg.failoverConnector = connector_failover_target(connector);
  arg.to_reroute = pbuf_create(16, 0, PBUF_NOFREE);
  if (arg.failoverConnector == connector) {
    // Every entry would go back where it is: the lists stay as they are.
    CLOG(connector, XL_DEBUG, "%s failover is the connector itself, its queue stays", name_of(connector));
  } else if (arg.failoverConnector != nullptr) {
    // The whole queue moves.
    foreach_list(connector, drain_list, arg.to_reroute);
    for (int i = 0; i < pbuf_size(arg.to_reroute); i++) {
      auto *qe = static_cast<QE *>(pbuf_getat(arg.to_reroute, i));
      // Nothing found for it: kept as an orphan with a stored copy.
      if (!connector_reroute_qe(qe, &arg))
        orphan_add(qe, 1);
    }
    pbuf_clear(arg.to_reroute);
  } else if (uint64_t generation = routing_generation(); !routing_may_move(connector, generation)) {
    CLOG(connector, XL_DEBUG, "%s queue stays: routing has no other place for its messages", name_of(connector));
  } else {
    // Each entry is routed again; only those routed elsewhere move.
    {
      mutex_guard hold(connector->reroutelock);
      connector->reroute_generation = generation + 1;
    }
    pbuf_t *lists = pbuf_create(4, 0, PBUF_NOFREE);
    foreach_list(connector, collect_list, lists);
    int moved = 0, orphaned = 0;
    for (int i = 0; i < pbuf_size(lists); i++)
      moved += reroute_list_in_place(connector, static_cast<list_t *>(pbuf_getat(lists, i)), &orphaned);
    pbuf_free(lists);
    if (moved > 0 || orphaned > 0)
      CLOG(connector, XL_INFO, "%s rerouted: %d messages moved to other connectors, %d orphaned",
           name_of(connector), moved, orphaned);
  }
  qe_db_reroute(&arg);
  pbuf_free(arg.to_reroute);
}

/* ---- operator move ------------------------------------------------------------ */

namespace {

int move_step(void *item, void *arg)
{
  return move_matchqeid(static_cast<QE *>(item), static_cast<connector_move_arg_t *>(arg));
}

void move_from_list(list_t *list, void *arg)
{
  auto *m = static_cast<connector_move_arg_t *>(arg);
  connector_domove(list, m);
}

} // namespace

int move_matchqeid(QE *qe, connector_move_arg_t *arg)
{
  if (!arg->isadmin) {
    const char *user = qe_option_get(qe, YRP_KEY_USERNAME);
    bool own = (user != nullptr && arg->username.len > 0 && strcmp(user, vbuf_notnull(&arg->username)) == 0) ||
               (qe_xusername(qe)->len > 0 && vbuf_compare(qe_xusername(qe), &arg->username) == 0);
    if (!own)
      return 0;
  }
  if (arg->idmap == nullptr)
    return 1;
  // Each id moves once, even when it occurs in several lists.
  auto *map = static_cast<TCMAP *>(arg->idmap);
  const char *id = qe_id_s(qe);
  if (tcmapget2(map, id) == nullptr)
    return 0;
  tcmapout2(map, id);
  return 1;
}

void connector_domove(list_t *list, connector_move_arg_t *arg)
{
  if (arg->idmap != nullptr && tcmaprnum(static_cast<TCMAP *>(arg->idmap)) == 0)
    return;
  list_lock(list);
  xlog(XF_GENERAL + XL_DEBUG, "%s: queuesize=%d\n", __func__, list_size(list));
  pbuf_t *taken = list_extractall(list, move_step, arg);
  list_unlock(list);
  if (taken == nullptr)
    return;
  pbuf_appendall(arg->extracted, taken);
  pbuf_free(taken);
}

namespace {

// Takes off fromconn's lists what the requester may move (the given ids,
// or all when ids is empty) into arg->extracted. The entries are then
// the caller's; their stored copies still name fromconn until the caller
// queues them elsewhere, which rewrites each copy under its id: a crash in
// between finds every entry in exactly one place.
void move_collect(connectorchild_t *cc, connector_t *fromconn, connector_t *toconn, pbuf_t *ids,
                  connector_move_arg_t *arg)
{
  memset(static_cast<void *>(arg), 0, sizeof *arg);
  arg->cc = cc;
  arg->fromconn = fromconn;
  arg->toconn = toconn;
  if (ids != nullptr && pbuf_size(ids) > 0) {
    TCMAP *map = tcmapnew();
    for (int i = 0; i < pbuf_size(ids); i++) {
      auto *id = static_cast<const char *>(pbuf_getat(ids, i));
      if (id == nullptr)
        continue;
      xlog(XF_GENERAL + XL_DEBUG, "%s: id_s=%s\n", __func__, id);
      tcmapput2(map, id, "");
    }
    arg->idmap = map;
  }
  xlog(XF_GENERAL + XL_DEBUG, "%s: pbuf size=%d idmap size=%lld\n", __func__, pbuf_size(ids),
       arg->idmap != nullptr ? (long long)tcmaprnum(static_cast<TCMAP *>(arg->idmap)) : 0LL);
  arg->isadmin = connector_havepermission(cc, 0xbffff);
  vbuf_init0(&arg->username);
  engine_calls.connector_get_username(cc, &arg->username);
  arg->extracted = pbuf_create(16, 0, PBUF_NOFREE);
  foreach_list(fromconn, move_from_list, arg);
}

void move_release(connector_move_arg_t *arg)
{
  pbuf_free(arg->extracted);
  vbuf_freeptr(&arg->username);
  if (arg->idmap != nullptr)
    tcmapdel(static_cast<TCMAP *>(arg->idmap));
}

} // namespace

int connector_movemessages(connectorchild_t *cc, connector_t *fromconn, connector_t *toconn, pbuf_t *ids)
{
  if (fromconn == nullptr || toconn == nullptr)
    return 0;
  connector_move_arg_t arg;
  move_collect(cc, fromconn, toconn, ids, &arg);
  for (int i = 0; i < pbuf_size(arg.extracted); i++) {
    auto *qe = static_cast<QE *>(pbuf_getat(arg.extracted, i));
    engine_calls.cc_remove_qe_from_pending(cc, qe);
    // Onto toconn after its redirect, without event log, route log or copy.
    connector_addqe_and_log(cc, connector_follow_redirect(cc, toconn, qe), qe, ADDQE_NOLOG, nullptr);
    arg.n++;
  }
  arg.n += qe_db_move(cc, &arg);
  xlog(XF_GENERAL + XL_INFO, "%s: messages moved %d by user %s\n", __func__, arg.n, vbuf_notnull(&arg.username));
  int n = arg.n;
  move_release(&arg);
  return n;
}

int connector_orphanmessages(connectorchild_t *cc, connector_t *fromconn, pbuf_t *ids)
{
  if (fromconn == nullptr)
    return 0;
  // With orphaning switched off an entry without route is refused, which
  // here would delete queued messages: nothing is taken.
  if (orphans_maxsize == -1) {
    xlog(XF_GENERAL + XL_WARNING, "%s: %s keeps its queue, the orphan queue is switched off\n", __func__,
         name_of(fromconn));
    return -1;
  }
  connector_move_arg_t arg;
  move_collect(cc, fromconn, nullptr, ids, &arg);
  for (int i = 0; i < pbuf_size(arg.extracted); i++) {
    auto *qe = static_cast<QE *>(pbuf_getat(arg.extracted, i));
    engine_calls.cc_remove_qe_from_pending(cc, qe);
    routelog_update(qe, YRP_STATUS_ORPHANED, nullptr, 0, 0);
    // The orphan queue takes it over; its stored copy is rewritten to name
    // no connector, as the copy of any orphan does.
    orphan_add(qe, persistfiles);
    arg.n++;
  }
  xlog(XF_GENERAL + XL_INFO, "%s: messages of %s orphaned %d by user %s\n", __func__, name_of(fromconn), arg.n,
       vbuf_notnull(&arg.username));
  int n = arg.n;
  move_release(&arg);
  return n;
}
