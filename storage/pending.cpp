/*
 * pending.cpp - temporary bodies of storage functions whose modules are
 * still to come. Each does the least that keeps its callers working and
 * goes away when the real module lands.
 */
#include "dbprofile.h"
#include "service.h"
#include "qe_db.h"
#include "spool.h"

service_t *service_find(const char *name)
{
  (void)name;
  return nullptr;
}

void db_plugin_register(dbprofile_t *profile)
{
  (void)profile;
}

int qe_db_save(connector_t *c, QE *qe, vbuf_t *buffer)
{
  (void)c;
  (void)qe;
  (void)buffer;
  return 0;
}

int qe_db_remove(QE *qe, int how)
{
  (void)qe;
  (void)how;
  return 0;
}

void dirinfo_addchild(dirinfo_t *node)
{
  (void)node;
}
