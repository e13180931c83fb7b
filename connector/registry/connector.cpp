/*
 * connector.cpp - the connector record and the registry of connectors.
 *
 * A connector is created the first time its CONNECTOR section is read and
 * lives until shutdown: `connectors` keeps every connector in creation
 * order and `connector_tree` maps each name to its record. A connector
 * whose section disappears stays registered, marked CONNF2_GONE, so that
 * queues, instances and statistics survive until it comes back or the
 * server stops; look-ups by name skip it unless asked not to.
 *
 * The registry only grows, and only on the thread that runs the
 * configuration pass; the trie is read under its own lock because look-ups
 * come from every thread. The look-ups and the readers of the record are in
 * connector_record.cpp, below the engine, since stores and message modules
 * read connectors too.
 */
#include <strings.h>
#include <tcutil.h>

#include <cstring>

#include "registry.h"
#include "engine_calls.h"
#include "scoped.h"
#include "accessuser.h"
#include "listtype.h"
#include "qstats.h"
#include "queuetype.h"
#include "xtime.h"

engine_calls_t engine_calls;

int refno = 0;
mutex_t *refno_lock = nullptr;

namespace {

void release_queued(void *qe)
{
  qe_free2(static_cast<QE *>(qe), 0);
}

int take_every_list(void *, void *)
{
  return 1;
}

void destroy_list(void *list, void *)
{
  list_destroy(static_cast<list_t *>(list));
}

void destroy_child(void *cc)
{
  engine_calls.connectorchild_destroy(static_cast<connectorchild_t *>(cc));
}

// The queue lists leave the tree before they are destroyed, so that
// nothing refers to them afterwards; their entries are freed with them
// (the stored copies stay for the next start).
void free_queues(connector_t *c)
{
  if (c->queues == nullptr)
    return;
  mutex_lock(c->queuelock);
  pbuf_t *lists = tree_extractbyfunc(c->queues, take_every_list, nullptr);
  tree_t *tree = c->queues;
  c->queues = nullptr;
  mutex_unlock(c->queuelock);
  pbuf_foreach(lists, destroy_list, nullptr);
  pbuf_free(lists);
  tree_free(tree);
}

// Moves every instance still in a slot to deathrow and destroys them all,
// with the session-less instance.
void free_instances(connector_t *c)
{
  if (c->children != nullptr) {
    if (c->deathrow == nullptr)
      c->deathrow = pbuf_create(4, 0, destroy_child);
    for (int i = 0; i < pbuf_size(c->children); i++) {
      void *cc = pbuf_getat(c->children, i);
      if (cc != nullptr)
        pbuf_append(c->deathrow, cc);
    }
    pbuf_free(c->children);
    c->children = nullptr;
  }
  pbuf_free(c->deathrow);
  c->deathrow = nullptr;
  engine_calls.connectorchild_destroy(c->dummychild);
  c->dummychild = nullptr;
}

int state_bit(int state)
{
  return state >= 0 && state < KJOTHREADSTATE_LAST ? state : KJOTHREADSTATE_NULL;
}

} // namespace

/* ---- the record ---- */

connector_t *connector_create(const char *name)
{
  auto *c = static_cast<connector_t *>(kjo_calloc(1, sizeof(connector_t)));
  c->name = xstrdup(name != nullptr ? name : "");
  c->conntype = CONNTYPE_TCP;
  c->loglevel = cc_loglevel;
  c->dlr_loglevel = dlr_loglevel;
  c->flaglock = mutex_create2(__func__);
  c->lock = mutex_create2(__func__);
  c->mergelock = mutex_create2(__func__);
  c->queuelock = mutex_create_spinlock2(__func__);
  c->queuesizelock = mutex_create2(__func__);
  c->registerlock = mutex_create_spinlock2(__func__);
  c->reroutelock = mutex_create2(__func__);
  c->retry_offset_lock = mutex_create2(__func__);
  c->expire_at_lock = mutex_create2(__func__);
  c->merge_in_lock = mutex_create2(__func__);
  c->sessions_lock = mutex_create2(__func__);
  c->loglock = mutex_create2(__func__);
  c->childlock = mutex_create2(__func__);
  c->protodriver = protodriver_create();
  c->qstats = qstats_create();
  c->parts = tree_create(PBUF_NOFREE);
  c->queues = tree_create(PBUF_NOFREE);
  c->unrouted = list_create2(LISTTYPE_LL, nullptr, release_queued, __func__);
  c->sessions = tcmapnew();
  c->expire_at = 0x7fffffff;
  c->default_vp = CONNECTOR_OPTION_ABSENT;
  c->force_vp = CONNECTOR_OPTION_ABSENT;
  c->max_vp = -1;
  c->force_dcs = -1;
  c->force_dcs_text = -1;
  c->dcs_for_ia5 = 1;
  c->dcs_for_latin1 = 3;
  c->maxqueuesize = -1;
  c->maxqueuesize_soft = -1;
  c->force_dlr_in = -1;
  c->force_dlr_out = -1;
  c->opsentexpires = 30;
  c->force_charcode = INT32_MIN;
  c->default_charcode_text_in = INT32_MIN;
  c->default_charcode_text_in_soft = INT32_MIN;
  c->default_charcode_text_out = INT32_MIN;
  for (auto &kind : c->addressinfo)
    for (auto &side : kind)
      for (addressinfo_t &a : side) {
        a.ton = -1;
        a.npi = -1;
      }
  yrp_oh_init(&c->oh_default, 4);
  yrp_oh_init(&c->oh_forced, 4);
  vbuf_init0(&c->default_protocolid);
  vbuf_init0(&c->force_protocolid);
  vbuf_init0(&c->route);
  vbuf_init0(&c->prompt);
  c->children = pbuf_create(4, 0, PBUF_NOFREE);
  c->deathrow = pbuf_create(4, 0, destroy_child);
  c->dummychild = engine_calls.connectorchild_create(c, -1);
  return c;
}

void connector_free(connector_t *connector)
{
  connector_t *c = connector;
  if (c == nullptr)
    return;
  engine_calls.connector_overflow_stop(c);
  connector_unload_plugins(c);
  free_instances(c);
  free_queues(c);
  list_destroy(c->unrouted);
  c->unrouted = nullptr;
  engine_calls.connector_clear(c, 1);
  protodriver_free(c->protodriver);
  if (c->sessions != nullptr)
    tcmapdel(static_cast<TCMAP *>(c->sessions));
  kjo_free(c);
}

void connector_add(connector_t *connector)
{
  if (connector == nullptr)
    return;
  vbuf_t key;
  vbuf_init0(&key);
  vbuf_append(&key, connector->name);
  // The array grows under the registry's lock: its walkers copy it under
  // the same lock (connectors_snapshot).
  mutex_guard hold(connector_tree_lock);
  if (connectors == nullptr)
    connectors = pbuf_create(16, 0, reinterpret_cast<pbuf_func_free_t>(connector_free));
  pbuf_append(connectors, connector);
  if (connector_tree == nullptr)
    connector_tree = tree_create(PBUF_NOFREE);
  tree_setvalue(connector_tree, &key, connector);
  hold.unlock();
  vbuf_freeptr(&key);
}

int connector_order_by_name(const void *a, const void *b)
{
  const char *na = connector_getname(*static_cast<const connector_t *const *>(a));
  const char *nb = connector_getname(*static_cast<const connector_t *const *>(b));
  return strcmp(na, nb);
}

void connector_foreach(connector_foreach_func_t func, void *arg)
{
  if (func == nullptr)
    return;
  // The registry may grow meanwhile: the walk goes over a copy.
  pbuf_t *all = connectors_snapshot();
  for (int i = 0; i < pbuf_size(all); i++) {
    auto *c = static_cast<connector_t *>(pbuf_getat(all, i));
    if (c == nullptr || (connector_getflags(c, 1) & CONNF2_GONE) != 0)
      continue;
    mutex_guard hold(c->childlock);
    for (int j = 0; j < pbuf_size(c->children); j++) {
      auto *cc = static_cast<connectorchild_t *>(pbuf_getat(c->children, j));
      if (cc != nullptr)
        func(cc, arg);
    }
  }
  pbuf_free(all);
}

void connector_verifyall(void)
{
  for (int i = 0; i < pbuf_size(connectors); i++) {
    auto *c = static_cast<connector_t *>(pbuf_getat(connectors, i));
    if (c != nullptr && (connector_getflags(c, 1) & CONNF2_GONE) == 0)
      accessuser_verify(c->auh);
  }
}

void connector_registry_init(void)
{
  if (refno_lock == nullptr)
    refno_lock = mutex_create2(__func__);
  if (connector_tree_lock == nullptr)
    connector_tree_lock = mutex_create2(__func__);
}

void connectors_clear(void)
{
  for (int i = 0; i < pbuf_size(connectors); i++) {
    auto *c = static_cast<connector_t *>(pbuf_getat(connectors, i));
    if (c == nullptr)
      continue;
    xlog_cb(connector_logcheck, c, &c->rotate_params, XF_GENERAL + XL_DEBUG2,
            "%s: %s at %p with children at %p and %d on deathrow at %p\n", __func__, c->name,
            static_cast<void *>(c), static_cast<void *>(c->children), pbuf_size(c->deathrow),
            static_cast<void *>(c->deathrow));
    engine_calls.connector_overflow_stop(c);
    mutex_lock(c->childlock);
    free_instances(c);
    mutex_unlock(c->childlock);
    list_destroy(c->unrouted);
    c->unrouted = nullptr;
    tree_free(c->parts);
    c->parts = nullptr;
    fdinfo_close(&c->fd);
    yrp_oh_clear(&c->oh_default);
    yrp_oh_clear(&c->oh_forced);
  }
  mutex_lock(connector_tree_lock);
  tree_free(connector_tree);
  connector_tree = nullptr;
  mutex_unlock(connector_tree_lock);
  mutex_destroy(refno_lock);
  refno_lock = nullptr;
}

/* ---- aggregated state ---- */

void connector_thread_getstate(connectorchild_t *cc, int *counts)
{
  if (cc == nullptr || counts == nullptr)
    return;
  counts[0]++;
  counts[1 + state_bit(cc_getstate(cc))]++;
}

int connector_getstate(connector_t *connector)
{
  if (connector == nullptr)
    return KJOTHREADSTATE_DEAD;
  int counts[1 + KJOTHREADSTATE_LAST] = {0};
  mutex_lock(connector->childlock);
  for (int i = 0; i < pbuf_size(connector->children); i++)
    connector_thread_getstate(static_cast<connectorchild_t *>(pbuf_getat(connector->children, i)), counts);
  mutex_unlock(connector->childlock);
  int total = counts[0];
  auto n = [&counts](int state) { return counts[1 + state]; };
  int state;
  if (total == 0)
    state = KJOTHREADSTATE_DEAD;
  else if (n(KJOTHREADSTATE_BOUND) > 0)
    state = KJOTHREADSTATE_BOUND;
  else if (n(KJOTHREADSTATE_CONNECTED) > 0)
    state = KJOTHREADSTATE_CONNECTED;
  else if (n(KJOTHREADSTATE_IDLE) == total)
    state = KJOTHREADSTATE_IDLE;
  else if (n(KJOTHREADSTATE_ERROR) == total)
    state = KJOTHREADSTATE_ERROR;
  else
    state = KJOTHREADSTATE_DEAD;
  int flags[3];
  connector_get_all_flags(connector, flags);
  if ((flags[0] & CONNF_HOLD) != 0)
    state |= CONNECTOR_STATE_HOLD;
  if ((flags[1] & CONNF2_FORCED_CLOSED) != 0) {
    if (state == KJOTHREADSTATE_IDLE)
      state = KJOTHREADSTATE_DEAD;
    state |= CONNECTOR_STATE_FORCED_CLOSED;
  }
  return state;
}

void connector_hold(connectorchild_t *cc, connector_t *connector, int hold)
{
  connector_t *c = connector != nullptr ? connector : cc != nullptr ? cc->connector : nullptr;
  if (c == nullptr)
    return;
  mutex_lock(c->flaglock);
  bool was = (c->flags & CONNF_HOLD) != 0;
  if (hold)
    __atomic_fetch_or(&c->flags, CONNF_HOLD, __ATOMIC_RELEASE);
  else
    __atomic_fetch_and(&c->flags, ~CONNF_HOLD, __ATOMIC_RELEASE);
  mutex_unlock(c->flaglock);
  const char *who = cc != nullptr && cc->nameno != nullptr ? cc->nameno : "";
  if (hold)
    CLOG(c, XL_INFO, "%s now on hold: %s", c->name, who);
  else
    CLOG(c, XL_INFO, "%s no longer on hold: %s", c->name, who);
  if (!hold && was)
    engine_calls.connector_wakeup(c, CC_EVENT_ENTRY_IN_QUEUE);
}

/* ---- small queries ---- */

int connector_dlrsupport(const connector_t *connector)
{
  if (connector == nullptr)
    return 0;
  switch (connector->protocol) {
  case PROTOCOL_YRP:
  case PROTOCOL_HTTP:
  case PROTOCOL_OIS:
  case PROTOCOL_GSM:
  case PROTOCOL_ZUO:
  case PROTOCOL_FAX:
    return 0;
  case PROTOCOL_UCP:
  case PROTOCOL_CIMD2:
    return connector->type == CONNECTOR_TYPE_INCOMING ? 0 : 1;
  case PROTOCOL_SMTP:
    // The caller may hold flaglock: the bit is read as it stands.
    return (__atomic_load_n(&connector->flags, __ATOMIC_RELAXED) & CONNF_DSN) != 0 ? 1 : 0;
  default:
    return 1;
  }
}

int connector_uses_xauth(const connector_t *connector)
{
  return connector != nullptr && connector->xauth != nullptr &&
         (connector->xauth[0] == '\0' || strcasecmp(connector->xauth, "basic") == 0);
}

int connector_havepermission(connectorchild_t *cc, int bits)
{
  if (cc == nullptr)
    return 0;
  int mask = access_getpermission(cc);
  CCLOG(cc, XL_DEBUG2, "got permission mask 0x%02x want bit 0x%02x", mask, bits);
  return (mask & bits) == bits ? 1 : 0;
}
