/*
 * refresh.cpp - applying a configuration to a running server: the first
 * apply at start-up, a refresh (every connector closed gently first, so
 * every session opens again under the new settings) and a reload (the
 * connections stay).
 *
 * A new configuration object is built whole and applied with the connector
 * instances paused; it is put into use only when the apply succeeded, so a
 * configuration that does not parse or does not build leaves the one in
 * use untouched. Whatever way the apply ends, the paused instances are
 * released and instances without a thread get one.
 */
#include "refresh.h"

#include "acl.h"
#include "connector_admin.h"
#include "connector.h"
#include "credits.h"
#include "dbprofile.h"
#include "dlrtype.h"
#include "dynconf3.h"
#include "filterlist.h"
#include "kwstore.h"
#include "logrotate.h"
#include "qstats.h"
#include "queues.h"
#include "refcount.h"
#include "routelog.h"
#include "routing.h"
#include "xlog.h"

QUZ_ATOMIC(int) refresh_sleep{0};

namespace {

/* A text setting, or its default when empty. */
void set_text(dynconf3_t *conf, conf_name_t name, void (*store)(const char *), const char *defval)
{
  vbuf_t *v = nullptr;
  dynconf3_get_string_value(conf, name, &v);
  store(vbuf_length(v) > 0 ? vbuf_tostring(v) : defval);
  vbuf_destroy(v);
}

} // namespace

extern "C" {

void server_refresh_cleanup(void)
{
  servername_set(nullptr);
  default_charge_set(nullptr);
  perl_server_set(nullptr);
}

int server_refresh(dynconf3_t *conf, int first, int closeall, connectorchild_t *initiator)
{
  xlog(XF_GENERAL + XL_INFO, "%s: started\n", __func__);
  logserver_initvalues(conf);
  int rc = 0;
  pbuf_t *paused = nullptr;
  bool cut_short = false;
  if (!first) {
    log_setlevels(conf, 1, 0);
    if (closeall) {
      xlog(XF_GENERAL + XL_DEBUG, "%s: close all\n", __func__);
      connector_gentlecloseall(0, initiator);
      xlog(XF_GENERAL + XL_DEBUG, "%s: all closed\n", __func__);
    }
    if (!connector_lockall(initiator, &paused)) {
      rc = 1;
      cut_short = true;
    } else {
      xlog(XF_GENERAL + XL_DEBUG, "%s: re-create all\n", __func__);
      rc = update_connectors(conf, 1, 0, 1);
      cut_short = rc != 0;
    }
  }
  if (!cut_short) {
    log_update_rotate_values(conf);
    set_text(conf, CONF_SERVERNAME, servername_set, "QUZ");
    orphans_refresh(conf);
    dlr_refresh(conf);
    kwstore_refresh(conf);
    routelog_refresh(conf);
    // At the first apply a line naming a connector that does not exist
    // fails the start (a configuration check refuses it too); a refresh
    // only logs it, as the new settings are in force by now.
    if (routelist_refresh(conf) == 0 && first)
      rc = 1;
    orphans_reroute();
    acl_refresh(conf); // the global black and white lists, loaded anew
    maxtotalqueuesize = dynconf3_get_long_value(conf, CONF_MAXTOTALQUEUESIZE, -1);
    maxtotalqueuesize_soft = dynconf3_get_long_value(conf, CONF_MAXTOTALQUEUESIZE_SOFT, -1);
    filterlists_refresh();
    disable_credits = (int)dynconf3_get_long_value(conf, CONF_DISABLE_CREDITS, 0);
    if (disable_credits)
      xlog(XF_GENERAL + XL_DEBUG, "%s: disabling user credits\n", __func__);
    set_text(conf, CONF_DEFAULT_CHARGE, default_charge_set, "1");
    no_expire = (int)dynconf3_get_long_value(conf, CONF_NOEXPIRE, 0);
    refresh_sleep = (int)dynconf3_get_long_value(conf, CONF_REFRESH_SLEEP, 0);
    double defthreshold = xloglevel >= XL_DEBUG ? 0 : -1;
    double threshold = dynconf3_get_float_value(conf, CONF_PROFILING_THRESHOLD, defthreshold);
    profiling_threshold = (float)threshold;
    profiling_enabled = threshold >= 0;
    xlog(XF_GENERAL + XL_DEBUG2, "%s: using profiling threshold %.06f\n", __func__, threshold);
    ipaccess_refresh(conf);
    failure_init(conf);
    if (!first)
      user_ops_reload();
  }
  if (!first) {
    // Also after a cut-short apply: the profiles take the new reloadable
    // settings and every paused instance goes back to work.
    db_reloadall(conf);
    xlog(XF_GENERAL + XL_DEBUG, "%s: unlock all\n", __func__);
    connector_unlockall(initiator, paused);
    pbuf_free(paused); // the list of paused instances is ours
  }
  xlog(XF_GENERAL + XL_DEBUG2, "%s: starting any new connector threads\n", __func__);
  // A listener that cannot open fails the start; after a refresh or
  // reload it is logged and the connectors that run stay up.
  if (connector_start_threads() != 0 && first)
    rc = 1;
  xlog(XF_GENERAL + XL_INFO, "%s: done, return %d\n", __func__, rc);
  return rc;
}

int quzd_refresh(int closeall, connectorchild_t *initiator)
{
  profiling_t prof;
  profiling_init(&prof);
  profiling_start(&prof);
  dynconf3_t *conf = dynconf3_new();
  if (conf == nullptr) {
    profiling_release(&prof);
    return 1;
  }
  int rc = server_refresh(conf, 0, closeall, initiator);
  if (rc == 0)
    dynconf3_use(conf);
  else
    dynconf3_discard(conf);
  if (profiling_enabled) {
    vbuf_t what;
    vbuf_init0(&what);
    vbuf_append(&what, closeall ? "refreshing" : "reloading");
    vbuf_append(&what, " the configuration");
    if (initiator != nullptr) {
      vbuf_append(&what, " on behalf of ");
      vbuf_append(&what, initiator->nameno != nullptr ? initiator->nameno : "");
    }
    profiling_complete(&prof, &what);
    vbuf_freeptr(&what);
  }
  profiling_release(&prof);
  return rc;
}

} // extern "C"
