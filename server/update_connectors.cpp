/*
 * update_connectors.cpp - the connector step of a configuration apply:
 * plugins, address pools and connectors, from server.cfg or from the
 * configuration held in the database.
 *
 * With DBCONFIG the tables are first written out as a directory named by
 * their last change time; that directory (or the last good one) is read
 * into the configuration object, and the step falls back to the last good
 * directory when the new one does not read or does not build.
 */
#include "refresh.h"

#include "connector_admin.h"
#include "connector.h"
#include "dbconfig.h"
#include "dynconf3.h"
#include "plugin.h"
#include "sat.h"
#include "xlog.h"
#include "xstring.h"

int update_connectors_and_deps(dynconf3_t *conf, int update, int testonly, int init_db)
{
  if (plugin_createall(conf) == -1) {
    xlog(XF_GENERAL + XL_CRITICAL, "quzd: Not able to load plugin libraries.\n");
    return 14;
  }
  if (plugins_start(conf) != 0) {
    xlog(XF_GENERAL + XL_CRITICAL, "quzd: Not able to start plugin libraries, exiting.\n");
    return 1;
  }
  if (satpool_createall(conf, init_db) == -1) {
    xlog(XF_GENERAL + XL_CRITICAL, "quzd: Not able to create satpools..\n");
    return 14;
  }
  return connector_createall(conf, update, testonly);
}

int update_connectors(dynconf3_t *conf, int update, int testonly, int init_db)
{
  const int charcode = (int)dynconf3_get_long_value(conf, CONF_DEFAULT_CHARCODE_TEXT, 0);
  default_charcode_text = charcode;
  xlog(XF_GENERAL + XL_DEBUG, "%s: using internal charcode %d (%s)\n", __func__, charcode, charset_name(charcode));
  connector_log_names = dynconf3_get_long_value(conf, CONF_CONNECTORLOG_NAMES, 0) > 0;
  if (dynconf3_get_long_value(conf, CONF_DBCONFIG, 0) <= 0)
    return update_connectors_and_deps(conf, update, testonly, init_db);

  xlog(XF_GENERAL + XL_DEBUG, "%s: Checking for new configuration in the database\n", __func__);
  vbuf_t name;
  vbuf_init0(&name);
  int rc = dynconf_load_from_db(&name);
  if (rc != 0) {
    vbuf_freeptr(&name);
    return rc;
  }
  const vbuf_t *dir = vbuf_length(&name) > 0 ? &name : nullptr;
  rc = dynconf_read_dbconfig(conf, dir);
  if (rc == 0)
    rc = update_connectors_and_deps(conf, update, testonly, init_db);
  if (rc != 0) {
    // The new directory did not read or build: back to the last good one.
    dynconf_remove_current();
    rc = dynconf_read_dbconfig(conf, nullptr);
    if (rc == 0)
      rc = update_connectors_and_deps(conf, update, testonly, init_db);
  } else if (dir != nullptr) {
    dynconf_update_lastok(dir);
    dynconf3_update_dbconfig(conf, dir);
  }
  vbuf_freeptr(&name);
  return rc;
}
