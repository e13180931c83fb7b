/*
 * admin_ops.cpp - administration steps shared by the own protocol and the
 * HTTP administration interface (see admin_ops.h).
 */
#include "admin_ops.h"

#include <algorithm>
#include <cstring>

#include "refresh.h"
#include "scoped.h"
#include "xlog.h"

bool admin_connector_live(connector_t *connector)
{
  // connector_getflags reads the flag word under the connector's flag lock.
  return connector != nullptr && (connector_getflags(connector, 1) & CONNF2_GONE) == 0;
}

std::vector<connector_t *> admin_live_connectors(const char *only)
{
  connector_t *wanted = only != nullptr ? connector_getbyname(only) : nullptr;
  std::vector<connector_t *> list;
  // A name that finds nothing must end here: further down a null wanted means no filter, so an
  // unknown name would list every live connector instead of none.
  if (only != nullptr && wanted == nullptr)
    return list;
  pbuf_t *all = connectors_snapshot();
  for (int i = 0; i < pbuf_size(all); i++) {
    auto *c = static_cast<connector_t *>(pbuf_getat(all, i));
    // The live test applies to a named connector too, so one that a refresh has removed gives an
    // empty list.
    if (admin_connector_live(c) && (wanted == nullptr || c == wanted))
      list.push_back(c);
  }
  pbuf_free(all);
  std::sort(list.begin(), list.end(),
            [](connector_t *a, connector_t *b) { return strcmp(connector_getname(a), connector_getname(b)) < 0; });
  return list;
}

int admin_reload(connectorchild_t *cc, int closeall, pbuf_t **lines)
{
  // Capturing starts before the refresh so that the lines it logs are collected. The captured
  // buffer is fetched in any case and either handed to the caller or freed here.
  log_capture();
  int rc = quzd_refresh(closeall, cc);
  pbuf_t *captured = log_get_captured();
  if (lines != nullptr)
    *lines = captured;
  else
    pbuf_free(captured);
  return rc;
}

void admin_foreach_instance(connector_t *connector, const std::function<void(const admin_instance_t &)> &visit)
{
  pbuf_t *children = connector_get_children(connector);
  for (int i = 0; i < pbuf_size(children); i++) {
    auto *cc = static_cast<connectorchild_t *>(pbuf_getat(children, i));
    admin_instance_t one{cc, cc_getstate(cc), 0, false, {}, {}};
    if (one.state == KJOTHREADSTATE_IDLE)
      continue;
    one.bindtype = cc_getbindtype(cc);
    {
      // The lock covers just the copying of the two texts. It is released before visit runs, so
      // the callback works on its own copies and does not hold up the instance's user data.
      mutex_guard hold(cc->userlock);
      one.has_remote = cc->remoteip != nullptr;
      if (one.has_remote)
        one.remoteip = cc->remoteip;
      one.username.assign(vbuf_notnull(&cc->username), (size_t)vbuf_length(&cc->username));
    }
    visit(one);
  }
  pbuf_free(children);
}
