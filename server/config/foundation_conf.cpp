/*
 * foundation_conf.cpp - the foundation's settings read from a
 * configuration: log switches and levels, log rotation, the spool
 * directory and the mail-domain table.
 *
 * The foundation reads no configuration: each function here reads its
 * keys from the object it is given and hands the values to the
 * foundation's setter (logserver_initvalues2, log_setlevels2,
 * log_update_rotate_values2, spooldir_init_path, dns_init2). Given no
 * configuration the getters' own rule holds: numbers come from the object
 * in use, texts are empty, the domain table gets the built-in defaults.
 */
#include "domain.h"
#include "dynconf3.h"
#include "logrotate.h"
#include "xlog.h"
#include "xtime.h"

#include <cstring>

namespace {

// NULL reads the configuration in use, as the getter does.
int long_value(dynconf3_t *conf, conf_name_t name, long defval)
{
  return (int)dynconf3_get_long_value(conf, name, defval);
}

// The text of a general key; empty when unset or without a configuration.
struct text_value {
  text_value(dynconf3_t *conf, conf_name_t name) { dynconf3_get_string_value(conf, name, &v); }
  ~text_value() { vbuf_destroy(v); }
  text_value(const text_value &) = delete;
  text_value &operator=(const text_value &) = delete;
  const char *c_str() const { return vbuf_notnull(v); }
  vbuf_t *v = nullptr;
};

domain_settings_t read_domain(conf_section_t *section, const domain_settings_t &base)
{
  domain_settings_t s;
  s.maxsessions = (int)dynconf3_section_get_long_value(section, CONF_DOMAIN_SESSIONS, base.maxsessions);
  s.mailspersession =
      (int)dynconf3_section_get_long_value(section, CONF_DOMAIN_MAILSPERSESSION, base.mailspersession);
  s.mailsperminute =
      (int)dynconf3_section_get_long_value(section, CONF_DOMAIN_MAILSPERMINUTE, base.mailsperminute);
  s.retrytime = (int)dynconf3_section_get_long_value(section, CONF_DOMAIN_RETRYTIME, base.retrytime);
  s.port = (int)dynconf3_section_get_long_value(section, CONF_DOMAIN_PORT, base.port);
  return s;
}

// A DOMAIN section other than "*": its values over those of "*".
void add_configured_domain(const char *name, conf_section_t *section, void *arg)
{
  const auto *base = static_cast<const domain_settings_t *>(arg);
  if (name == nullptr || strcmp(name, "*") == 0)
    return;
  domain_settings_t s = read_domain(section, *base);
  dns_add_configured(name, &s);
}

} // namespace

void logserver_initvalues(dynconf3_t *conf)
{
  logserver_initvalues2(long_value(conf, CONF_NOLOGSERVER, 0), long_value(conf, CONF_LOGYEAR, 1));
}

void log_setlevels(dynconf3_t *conf, int fromcmd, int first)
{
  if (fromcmd && first)
    return;
  log_setlevels2(fromcmd, first, long_value(conf, CONF_DEBUG, 0), long_value(conf, CONF_LOGLEVEL, XL_INFO),
                 long_value(conf, CONF_GENERAL_CONNECTOR_LOGLEVEL, -1), long_value(conf, CONF_DLR_LOGLEVEL, -1),
                 long_value(conf, CONF_SAT_LOGLEVEL, -1));
}

void log_update_rotate_values(dynconf3_t *conf)
{
  text_value rotatelogs(conf, CONF_ROTATELOGS);
  text_value rotatelogs_debug(conf, CONF_ROTATELOGS_DEBUG);
  log_update_rotate_values2(rotatelogs.c_str(), rotatelogs_debug.c_str());
}

char *spooldir_init(dynconf3_t *conf)
{
  text_value setting(conf, CONF_SPOOLDIR);
  return spooldir_init_path(setting.c_str());
}

void dns_init(dynconf3_t *conf)
{
  domain_settings_t defaults;
  domain_settings_default(&defaults);
  if (conf != nullptr) {
    conf_section_t *star = dynconf3_find_section(conf, CONF_SECTION_DOMAIN, "*");
    if (star != nullptr)
      defaults = read_domain(star, defaults);
  }
  if (dns_init2(&defaults) != 0 || conf == nullptr)
    return;
  dynconf3_foreach_section(conf, CONF_SECTION_DOMAIN, add_configured_domain, &defaults);
}
