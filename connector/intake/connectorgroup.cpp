/*
 * connectorgroup.cpp - connector groups: named sets of outgoing connectors
 * that routing may name in place of one connector, and the queue-limit
 * test their choice uses.
 *
 * A group of type LB spreads messages by weighted round robin: each round
 * lowers a weight threshold by the gcd of the member weights, and a member
 * takes a turn while its weight reaches the threshold, so weights 3 and 1
 * give a, a, a, b. A FAILOVER group always takes the first usable member
 * in configuration order and records the members it passed over as the
 * message's preferred list, so a queued message can go back to one of them.
 *
 * Groups are built anew at every configuration pass and are never freed
 * before shutdown: a group whose section went away is only marked stale,
 * so a pointer held by a routing target stays valid. A group's lock
 * serialises its building and its choices; the walks for the plugin export
 * and the GETGROUPINFO reply read the groups without it.
 */
#include <cstdlib>
#include <cstring>

#include "registry/registry.h"
#include "intake.h"
#include "scoped.h"
#include "dynconf3.h"
#include "queuetype.h"
#include "xtime.h"

#define CONNECTORGROUP_STALE 0x1

struct connectorgroup_t {
  int current;        /* LB: index chosen last; -1 after (re)building */
  int current_weight; /* LB: weight threshold of the round; kept across rebuilds */
  int flags;          /* CONNECTORGROUP_STALE; atomic: a pass marks it while routing looks groups up */
  int gcd;            /* LB: gcd of the member weights */
  int max_weight;
  int total_weight;   /* reported only */
  connectorgroup_type_t type;
  mutex_t *lock;
  pbuf_t items;       /* connectoritem_t*, configuration order */
  vbuf_t name;
};

namespace {

// Every group ever built; only shutdown frees them.
pbuf_t *groups = nullptr;

mutex_t *registry_lock()
{
  // Made once, on first use by whichever thread comes first; it lives as
  // long as the process, so a late routing call never finds it gone.
  static mutex_t *lock = mutex_create2("connectorgroups");
  return lock;
}

connectorgroup_t *find_by_name(const char *name)
{
  mutex_guard hold(registry_lock());
  for (int i = 0; i < pbuf_size(groups); i++) {
    auto *g = static_cast<connectorgroup_t *>(pbuf_getat(groups, i));
    if (g != nullptr && vbuf_strcmp(&g->name, name) == 0)
      return g;
  }
  return nullptr;
}

} // namespace

int gcd(int a, int b)
{
  while (b != 0) {
    int t = a % b;
    a = b;
    b = t;
  }
  return a;
}

connectoritem_t *connectoritem_create(connector_t *connector, int weight)
{
  auto *item = static_cast<connectoritem_t *>(kjo_calloc(1, sizeof(connectoritem_t)));
  item->connector = connector;
  item->weight = weight;
  return item;
}

void connectorgroup_init(connectorgroup_t *group)
{
  group->current = -1;
  __atomic_store_n(&group->flags, 0, __ATOMIC_RELEASE);
  group->gcd = 1;
  group->max_weight = 0;
  group->total_weight = 0;
  group->type = CONNECTORGROUP_TYPE_FAILOVER;
  pbuf_clear(&group->items);
}

connectorgroup_t *connectorgroup_create(const char *name)
{
  auto *group = static_cast<connectorgroup_t *>(kjo_calloc(1, sizeof(connectorgroup_t)));
  group->lock = mutex_create2("connectorgroup");
  pbuf_init(&group->items, 4, 0, nullptr);
  vbuf_init0(&group->name);
  vbuf_append(&group->name, name);
  connectorgroup_init(group);
  return group;
}

void connectorgroup_free(void *element)
{
  auto *group = static_cast<connectorgroup_t *>(element);
  if (group == nullptr)
    return;
  pbuf_destroy(&group->items);
  vbuf_freeptr(&group->name);
  mutex_destroy(group->lock);
  kjo_free(group);
}

connectorgroup_t *connectorgroup_get_new(const char *name)
{
  connectorgroup_t *group = find_by_name(name);
  if (group != nullptr) {
    xlog(XF_GENERAL + XL_DEBUG2, "%s: find existing group `%s' at %p\n", __func__, name,
         static_cast<void *>(group));
    mutex_lock(group->lock);
    connectorgroup_init(group);
    return group;
  }
  group = connectorgroup_create(name);
  xlog(XF_GENERAL + XL_DEBUG2, "%s: creating new group `%s' at %p\n", __func__, name, static_cast<void *>(group));
  mutex_lock(group->lock);
  mutex_guard hold(registry_lock());
  if (groups == nullptr)
    groups = pbuf_create(4, 0, connectorgroup_free);
  pbuf_append(groups, group);
  return group;
}

void connectorgroup_add(connectorgroup_t *group, connector_t *connector, int weight)
{
  const char *gname = vbuf_notnull(&group->name);
  if (weight < 1) {
    xlog(XF_GENERAL + XL_WARNING, "%s: group `%s' ignores connector %s as weight < 1\n", __func__, gname,
         connector_getname(connector));
    return;
  }
  if (weight >= 1000) {
    xlog(XF_GENERAL + XL_WARNING, "%s: connector `%s' in group `%s' given weight %d, lowered to 999\n", __func__,
         connector_getname(connector), gname, weight);
    weight = 999;
  }
  pbuf_append(&group->items, connectoritem_create(connector, weight));
  if (weight > group->max_weight)
    group->max_weight = weight;
  group->total_weight += weight;
  xlog(XF_GENERAL + XL_DEBUG, "%s: adding connector `%s' with weight %d to group `%s', total weight %d\n", __func__,
       connector_getname(connector), weight, gname, group->total_weight);
  if (group->type == CONNECTORGROUP_TYPE_LB)
    group->gcd = pbuf_size(&group->items) == 1 ? weight : gcd(group->gcd, weight);
}

namespace {

struct cg_info_t {
  int test;
  int rc;
};

// The members of one CONNECTOR value: "name" or "name:weight".
void add_member(connectorgroup_t *group, const char *value)
{
  xlog(XF_GENERAL + XL_DEBUG2, "%s: connector entry `%s'\n", "connectorgroup_create_one", value);
  std::string name(value);
  int weight = 1;
  if (size_t colon = name.find(':'); colon != std::string::npos) {
    weight = static_cast<int>(strtol(name.c_str() + colon + 1, nullptr, 10));
    name.resize(colon);
  }
  const char *gname = vbuf_notnull(&group->name);
  connector_t *c = connector_getbyname(name.c_str());
  if (c == nullptr) {
    xlog(XF_GENERAL + XL_WARNING, "%s: group `%s' uses connector `%s' which does not exist\n",
         "connectorgroup_create_one", gname, name.c_str());
    return;
  }
  xlog(XF_GENERAL + XL_DEBUG2, "%s: group `%s' uses connector `%s' with weight %d\n", "connectorgroup_create_one",
       gname, name.c_str(), weight);
  connectorgroup_add(group, c, weight);
}

} // namespace

void connectorgroup_create_one(const char *name, conf_section_t *section, void *arg)
{
  auto *info = static_cast<cg_info_t *>(arg);
  connectorgroup_t *group = connectorgroup_get_new(name);
  xlog(XF_GENERAL + XL_DEBUG2, "%s: create connector group `%s' at %p\n", __func__, name,
       static_cast<void *>(group));
  vbuf_t *type = nullptr;
  int found = 0;
  dynconf3_section_get_string_value_or_empty(section, CONF_CONNECTORGROUP_TYPE, &type, &found);
  const char *typetext = found && type != nullptr ? vbuf_notnull(type) : "";
  if (strcmp(typetext, "LB") == 0)
    group->type = CONNECTORGROUP_TYPE_LB;
  else if (strcmp(typetext, "FAILOVER") == 0)
    group->type = CONNECTORGROUP_TYPE_FAILOVER;
  else {
    xlog(XF_GENERAL + XL_DEBUG, "%s: connector group `%s' has unknown type `%s', default to FAILOVER\n", __func__,
         name, typetext);
    group->type = CONNECTORGROUP_TYPE_FAILOVER;
    if (info->test)
      info->rc = -1;
  }
  vbuf_destroy(type);
  xlog(XF_GENERAL + XL_DEBUG2, "%s: group `%s' has type %d\n", __func__, name, group->type);
  pbuf_t *values = engine_calls.connector_values(section, CONF_CONNECTORGROUP_CONNECTOR);
  for (int i = 0; i < pbuf_size(values); i++)
    add_member(group, vbuf_notnull(static_cast<vbuf_t *>(pbuf_getat(values, i))));
  pbuf_free(values);
  mutex_unlock(group->lock);
}

int connectorgroup_create_all(dynconf3_t *dc3, int test)
{
  {
    mutex_guard hold(registry_lock());
    for (int i = 0; i < pbuf_size(groups); i++)
      __atomic_fetch_or(&static_cast<connectorgroup_t *>(pbuf_getat(groups, i))->flags, CONNECTORGROUP_STALE,
                        __ATOMIC_RELEASE);
  }
  cg_info_t info{test, 0};
  dynconf3_foreach_section(dc3, CONF_SECTION_CONNECTORGROUP, connectorgroup_create_one, &info);
  return info.rc;
}

connectorgroup_t *connectorgroup_get(const char *name)
{
  if (name == nullptr)
    return nullptr;
  connectorgroup_t *group = find_by_name(name);
  if (group == nullptr || (__atomic_load_n(&group->flags, __ATOMIC_ACQUIRE) & CONNECTORGROUP_STALE) != 0)
    return nullptr;
  return group;
}

const char *connectorgroup_name(const connectorgroup_t *group)
{
  return group != nullptr ? vbuf_notnull(&group->name) : "";
}

int connector_maxqueuesize_reached(connector_t *connector, time_t *now)
{
  if (connector == nullptr || (connector->maxqueuesize < 0 && connector->maxqueuesize_soft < 0))
    return 0;
  time_t t = now != nullptr ? *now : 0;
  if (t == 0) {
    t = xgetsecs2(__func__);
    if (now != nullptr)
      *now = t;
  }
  int size = engine_calls.connector_queuesize(connector, t, 1);
  if (connector->maxqueuesize >= 0 && size >= connector->maxqueuesize) {
    CLOG(connector, XL_DEBUG, "%s current queue size %d >= max %d, message can't be routed here", connector->name,
         size, connector->maxqueuesize);
    return 1;
  }
  if (connector->maxqueuesize_soft >= 0 && size >= connector->maxqueuesize_soft) {
    CLOG(connector, XL_DEBUG, "%s current queue size %d >= soft max %d, pausing", connector->name, size,
         connector->maxqueuesize_soft);
    xpause(100);
  }
  return 0;
}

connector_t *connectorgroup_get_next_target_locked(connectorgroup_t *group, QE *qe, int *err)
{
  const int n = pbuf_size(&group->items);
  const bool lb = group->type == CONNECTORGROUP_TYPE_LB;
  if (qe != nullptr) {
    if (qe_preferredroute(qe) != nullptr)
      pbuf_clear(qe_preferredroute(qe));
    qe_option_delete(qe, YRP_KEY_GROUP);
  }
  int index = lb ? group->current : -1;
  connector_t *fallback = nullptr;
  connector_t *chosen = nullptr;
  time_t now = 0;
  for (int visited = 0; visited < n; visited++) {
    index = (index + 1) % n;
    auto *item = static_cast<connectoritem_t *>(pbuf_getat(&group->items, index));
    if (lb && index == 0) {
      group->current_weight -= group->gcd;
      if (group->current_weight <= 0)
        group->current_weight = group->max_weight;
    }
    if (lb && item->weight < group->current_weight)
      continue;
    int flags[3];
    connector_get_all_flags(item->connector, flags);
    if ((flags[1] & CONNF2_GONE) != 0)
      continue;
    if (fallback == nullptr)
      fallback = item->connector;
    if ((flags[1] & CONNF2_FORCED_CLOSED) != 0)
      continue;
    int state = connector_getstate(item->connector);
    if (state == KJOTHREADSTATE_ERROR || state == KJOTHREADSTATE_DEAD)
      continue;
    if (connector_maxqueuesize_reached(item->connector, &now)) {
      if (err != nullptr)
        *err = 17;
      continue;
    }
    chosen = item->connector;
    if (!lb && qe != nullptr && index > 0) {
      if (qe_preferredroute(qe) == nullptr)
        qe_set_preferredroute(qe, pbuf_create(index, 0, PBUF_NOFREE));
      for (int j = 0; j < index; j++) {
        auto *before = static_cast<connectoritem_t *>(pbuf_getat(&group->items, j));
        pbuf_append(qe_preferredroute(qe), before->connector);
        xlog(XF_GENERAL + XL_DEBUG2, "%s: adding `%s' to preferred list of targets\n", __func__,
             connector_getname(before->connector));
      }
    }
    break;
  }
  if (lb)
    group->current = index;
  if (chosen == nullptr && fallback != nullptr) {
    xlog(XF_GENERAL + XL_DEBUG2, "%s: no perfect fit, will use `%s' as fallback\n", __func__,
         connector_getname(fallback));
    chosen = fallback;
  }
  mutex_unlock(group->lock);
  const char *id = qe != nullptr ? qe_id_s(qe) : "";
  if (chosen == nullptr) {
    xlog_group(&group->name, "Found no valid route for message %s", id);
    return nullptr;
  }
  if (qe != nullptr)
    qe_option_replace(qe, YRP_KEY_GROUP, vbuf_notnull(&group->name));
  if (err != nullptr)
    *err = 0;
  xlog_group(&group->name, "Routing message %s to %s", id, connector_getname(chosen));
  return chosen;
}

connector_t *connectorgroup_get_next_target(connectorgroup_t *group, QE *qe, int *err)
{
  if (group == nullptr)
    return nullptr;
  mutex_lock(group->lock);
  return connectorgroup_get_next_target_locked(group, qe, err);
}

connector_t *connector_get_routing_target(const char *name, QE *qe, int *err)
{
  if (qe != nullptr) {
    if (qe_preferredroute(qe) != nullptr)
      pbuf_clear(qe_preferredroute(qe));
    qe_option_delete(qe, YRP_KEY_GROUP);
  }
  if (name == nullptr)
    return nullptr;
  if (connector_t *c = connector_getbyname(name))
    return c;
  if (connectorgroup_t *group = connectorgroup_get(name))
    return connectorgroup_get_next_target(group, qe, err);
  return nullptr;
}

void connectorgroup_foreach(connectorgroup_func_t func, void *arg)
{
  pbuf_t *all;
  {
    mutex_guard hold(registry_lock());
    all = pbuf_create(pbuf_size(groups) + 1, 0, PBUF_NOFREE);
    for (int i = 0; i < pbuf_size(groups); i++)
      pbuf_append(all, pbuf_getat(groups, i));
  }
  for (int i = 0; i < pbuf_size(all); i++) {
    auto *g = static_cast<connectorgroup_t *>(pbuf_getat(all, i));
    func(&g->name, &g->items, arg);
  }
  pbuf_free(all);
}

namespace {

struct yrp_gengroupinfo_t {
  int rc;
  time_t now;
  yrp_oh_t *oh;
};

void append_groupinfo(const vbuf_t *name, pbuf_t *members, void *arg)
{
  auto *info = static_cast<yrp_gengroupinfo_t *>(arg);
  // The walk hands out names and members only; the type is the group's.
  connectorgroup_t *group = find_by_name(vbuf_notnull(name));
  yrp_option_addbuf(info->oh, YRP_KEY_NAME, name);
  yrp_option_addint(info->oh, YRP_KEY_TYPE, group != nullptr ? group->type : CONNECTORGROUP_TYPE_FAILOVER);
  for (int i = 0; i < pbuf_size(members); i++) {
    auto *item = static_cast<connectoritem_t *>(pbuf_getat(members, i));
    yrp_option_addint(info->oh, YRP_KEY_INSTANCE, i);
    yrp_option_add(info->oh, YRP_KEY_CONNECTORNAME, connector_getname(item->connector));
    yrp_option_addint(info->oh, YRP_KEY_PRIORITY, item->weight);
  }
}

} // namespace

int yrp_gengroupinfo(connectorthread_t *ct, yrp_oh_t *oh)
{
  (void)ct;
  yrp_gengroupinfo_t info{0, 0, oh};
  connectorgroup_foreach(append_groupinfo, &info);
  return info.rc;
}

void connectorgroups_cleanup(void)
{
  {
    mutex_guard hold(registry_lock());
    pbuf_free(groups);
    groups = nullptr;
  }
}
