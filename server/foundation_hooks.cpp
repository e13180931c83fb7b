/*
 * foundation_hooks.cpp - what the foundation calls back into the daemon's
 * objects for: the named log queues that rotate with the global period,
 * the names and levels of external plugin clients, and an instance's own
 * log-level check.
 *
 * The foundation knows no connector, plugin or database profile; the
 * daemon registers these functions with it once at start-up
 * (quzd_register_foundation_hooks). The rotation walk runs under the log
 * lock: it only reads names and must not log, and the name of a URL
 * handler's plugin client is read without entering the handler's pool,
 * which logs while holding its own lock.
 */
#include "quzd.h"

#include "connector.h"
#include "dbprofile.h"
#include "logrotate.h"
#include "plugin.h"
#include "xlog.h"
#include "yoz.h"

namespace {

struct walk_arg {
  log_queue_func_t func;
  void *arg;
};

void walk_plugin(void *element, void *arg)
{
  const auto *plugin = static_cast<const http_pluginconfig_t *>(element);
  const auto *w = static_cast<const walk_arg *>(arg);
  if (plugin == nullptr || plugin->queue == nullptr || plugin->queue->name == nullptr)
    return;
  w->func(XF_PLUGIN, plugin->queue->name, w->arg);
  w->func(XF_YOZ, plugin->queue->name, w->arg);
}

void walk_dbprofile(dbprofile_t *profile, void *arg)
{
  const auto *w = static_cast<const walk_arg *>(arg);
  if (profile != nullptr && profile->name != nullptr)
    w->func(XF_DB, profile->name, w->arg);
}

void walk_group(const vbuf_t *name, pbuf_t *members, void *arg)
{
  (void)members;
  const auto *w = static_cast<const walk_arg *>(arg);
  if (name != nullptr)
    w->func(XF_GROUP, vbuf_notnull(name), w->arg);
}

// Every connector that follows the global period (no period of its own):
// its event, PDU and plugin-client logs, and the plugin-client logs of its
// URL handlers.
void walk_connectors(const walk_arg &w)
{
  // The rotation thread walks while a refresh may add connectors, which
  // can move the registry's array: the walk goes over a copy.
  pbuf_t *all = connectors_snapshot();
  for (int i = 0; i < pbuf_size(all); i++) {
    const auto *c = static_cast<const connector_t *>(pbuf_getat(all, i));
    if (c == nullptr || c->name == nullptr || c->rotate_params.secs > 0)
      continue;
    w.func(XF_CONNECTOR, c->name, w.arg);
    w.func(XF_PDU, c->name, w.arg);
    w.func(XF_YOZ, c->name, w.arg);
    // A refresh may swap the handler set meanwhile: the walk holds the
    // set it took.
    refobj_t *hold = nullptr;
    pbuf_t *handlers = connector_urlhandlers_hold(const_cast<connector_t *>(c), &hold);
    for (int j = 0; j < pbuf_size(handlers); j++) {
      const auto *h = static_cast<const http_pluginconfig_t *>(pbuf_getat(handlers, j));
      if (h == nullptr || h->yoz_pool == nullptr)
        continue;
      if (const char *client = plugin_yoz_clientname(h))
        w.func(XF_YOZ, client, w.arg);
    }
    refobj_release(hold);
  }
  pbuf_free(all);
}

void rotation_walk(log_queue_func_t func, void *arg)
{
  if (func == nullptr)
    return;
  walk_arg w{func, arg};
  walk_connectors(w);
  plugin_foreach_ro(walk_plugin, &w);
  db_foreachprofile(walk_dbprofile, &w);
  connectorgroup_foreach(walk_group, &w);
}

} // namespace

void quzd_register_foundation_hooks(void)
{
  log_set_rotation_walk(rotation_walk);
  log_set_yoz_hooks(yoz_client_loglevel, yoz_client_name);
  periodic_set_instance_check(connectorchild_logcheck);
}
