/*
 * config2.cpp - the configuration as the log and test tools see it: there
 * is none, so every look-up answers "not set" (an empty text, the default
 * number, no section) and the mail-domain table keeps its built-in
 * defaults.
 *
 * These exist only because the foundation's mail-domain table and clock
 * still ask the server's configuration directly; once those questions reach
 * the foundation through callbacks that the server registers, this module
 * goes away.
 */
#include "dynconf3.h"

void dynconf3_get_string_value(dynconf3_t *conf, conf_name_t name, vbuf_t **vp)
{
  (void)conf;
  (void)name;
  if (vp == nullptr)
    return;
  if (*vp == nullptr)
    *vp = vbuf_create(0, 0);
  else
    vbuf_init(*vp);
}

conf_section_t *dynconf3_find_section(dynconf3_t *conf, conf_section_no_t section_no, const char *name)
{
  (void)conf;
  (void)section_no;
  (void)name;
  return nullptr;
}

long dynconf3_section_get_long_value(conf_section_t *section, conf_name_t name, long defval)
{
  (void)section;
  (void)name;
  return defval;
}

void dynconf3_foreach_section(dynconf3_t *conf, conf_section_no_t section_no, dynconf3_section_func_t func,
                              void *arg)
{
  (void)conf;
  (void)section_no;
  (void)func;
  (void)arg;
}
