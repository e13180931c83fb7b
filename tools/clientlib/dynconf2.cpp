/*
 * dynconf2.cpp - the configuration as quzclient and quzstat see it: none.
 *
 * The tools read client.cfg, never server.cfg, so the modules they share
 * with the server find no configuration object: every number is its
 * default, every text and list is left as the caller passed it, no
 * value is ever found, and no section exists.
 */
#include "dynconf3.h"

extern "C" {

int config_read(const char *filename, void *conf, config_linereader_t linereader)
{
  (void)filename;
  (void)conf;
  (void)linereader;
  return 0;
}

void config_reader_init_with_row(config_reader_t *reader, config_linereader_with_row_t linereader, int flags)
{
  (void)reader;
  (void)linereader;
  (void)flags;
}

int config_reader_read(config_reader_t *reader, const char *filename, void *conf)
{
  (void)reader;
  (void)filename;
  (void)conf;
  return 0;
}

dynconf3_t *dynconf3_hold(void)
{
  return nullptr;
}

void dynconf3_release(dynconf3_t *conf)
{
  (void)conf;
}

const char *dynconf3_get_keyname(conf_name_t name)
{
  (void)name;
  return "";
}

long dynconf3_get_long_value(dynconf3_t *conf, conf_name_t name, long defval)
{
  (void)conf;
  (void)name;
  return defval;
}

double dynconf3_get_float_value(dynconf3_t *conf, conf_name_t name, double defval)
{
  (void)conf;
  (void)name;
  return defval;
}

void dynconf3_get_string_value(dynconf3_t *conf, conf_name_t name, vbuf_t **vp)
{
  (void)conf;
  (void)name;
  (void)vp;
}

void dynconf3_foreach_section(dynconf3_t *conf, conf_section_no_t section_no, dynconf3_section_func_t func,
                              void *arg)
{
  (void)conf;
  (void)section_no;
  (void)func;
  (void)arg;
}

long dynconf3_section_get_long_value(conf_section_t *section, conf_name_t name, long defval)
{
  (void)section;
  (void)name;
  return defval;
}

long dynconf3_section_get_long_value_or_empty(conf_section_t *section, conf_name_t name, long defval, int *found)
{
  (void)section;
  (void)name;
  if (found != nullptr)
    *found = 0;
  return defval;
}

long dynconf3_section_get_long_value_without_inheritance(conf_section_t *section, conf_name_t name, long defval)
{
  (void)section;
  (void)name;
  return defval;
}

void dynconf3_section_get_string_value(conf_section_t *section, conf_name_t name, vbuf_t **vp)
{
  (void)section;
  (void)name;
  (void)vp;
}

void dynconf3_section_get_string_value_or_empty(conf_section_t *section, conf_name_t name, vbuf_t **vp, int *found)
{
  (void)section;
  (void)name;
  (void)vp;
  if (found != nullptr)
    *found = 0;
}

void dynconf3_section_append_pbuf(conf_section_t *section, conf_name_t name, conf_type_t type, pbuf_t *dest)
{
  (void)section;
  (void)name;
  (void)type;
  (void)dest;
}

void dynconf3_section_value_origin(conf_section_t *section, conf_name_t name, vbuf_t *out)
{
  (void)section;
  (void)name;
  (void)out;
}

} // extern "C"
