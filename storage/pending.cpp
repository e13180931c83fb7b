/*
 * pending.cpp - temporary bodies of storage functions that earlier
 * subsystems already call. Each does the least that keeps its callers
 * working and goes away when the real module lands.
 */
#include "dbprofile.h"

dbprofile_t *globalprofile = nullptr;
int globalprofile_schema = 0;

void db_foreachprofile(pbuf_func_foreach_t func, void *arg)
{
  (void)func;
  (void)arg;
}
