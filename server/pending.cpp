/*
 * pending.cpp - temporary bodies of server-core functions that the
 * foundation already calls. Each does the least that keeps its callers
 * working and goes away when the real module lands.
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
  else if ((*vp)->ptr != nullptr) {
    (*vp)->len = 0;
    (*vp)->ptr[0] = '\0';
  }
}

long dynconf3_get_long_value(dynconf3_t *conf, conf_name_t name, long defval)
{
  (void)conf;
  (void)name;
  return defval;
}
