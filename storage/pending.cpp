/*
 * pending.cpp - temporary bodies of storage functions whose modules are
 * still to come. Each does the least that keeps its callers working and
 * goes away when the real module lands.
 */
#include "dbprofile.h"
#include "service.h"
#include "storedb.h"
#include "backends.h"
#include "qe_db.h"

service_t *service_find(const char *name)
{
  (void)name;
  return nullptr;
}

void db_plugin_register(dbprofile_t *profile)
{
  (void)profile;
}

/* ---- keyword-store back ends ---- */

int kwstore_tc_init(void)
{
  return 0;
}

void kwstore_tc_shutdown(void)
{
}

int kwstore_tc_refresh(dynconf3_t *conf)
{
  (void)conf;
  return 0;
}

int kwstore_tc_add(kwentry_t *entry, const char *sourceaddr, const char *destaddr,
                   const char *kw_in, int usesource)
{
  (void)entry;
  (void)sourceaddr;
  (void)destaddr;
  (void)kw_in;
  (void)usesource;
  return 0;
}

pbuf_t *kwstore_tc_get(const char *sourceaddr, const char *destaddr, const char *kw_in,
                       int usesource)
{
  (void)sourceaddr;
  (void)destaddr;
  (void)kw_in;
  (void)usesource;
  return nullptr;
}

int kwstore_tc_remove(const char *sourceaddr, const char *destaddr, const char *kw_in,
                      int usesource)
{
  (void)sourceaddr;
  (void)destaddr;
  (void)kw_in;
  (void)usesource;
  return 0;
}

pbuf_t *kwstore_tc_get_entries(void *db, const vbuf_t *key)
{
  (void)db;
  (void)key;
  return nullptr;
}

int kwstore_tc_update_record(void *db, const vbuf_t *key, const vbuf_t *value)
{
  (void)db;
  (void)key;
  (void)value;
  return 0;
}

int kwstore_leveldb_init(void)
{
  return 0;
}

void kwstore_leveldb_shutdown(void)
{
}

int kwstore_leveldb_refresh(dynconf3_t *conf)
{
  (void)conf;
  return 0;
}

int kwstore_leveldb_add(kwentry_t *entry, const char *sourceaddr, const char *destaddr,
                        const char *kw_in, int usesource)
{
  (void)entry;
  (void)sourceaddr;
  (void)destaddr;
  (void)kw_in;
  (void)usesource;
  return 0;
}

pbuf_t *kwstore_leveldb_get(const char *sourceaddr, const char *destaddr, const char *kw_in,
                            int usesource)
{
  (void)sourceaddr;
  (void)destaddr;
  (void)kw_in;
  (void)usesource;
  return nullptr;
}

int kwstore_leveldb_remove(const char *sourceaddr, const char *destaddr, const char *kw_in,
                           int usesource)
{
  (void)sourceaddr;
  (void)destaddr;
  (void)kw_in;
  (void)usesource;
  return 0;
}

pbuf_t *kwstore_leveldb_get_entries(void *db, const vbuf_t *key)
{
  (void)db;
  (void)key;
  return nullptr;
}

int kwstore_leveldb_update_record(void *db, const vbuf_t *key, const vbuf_t *value)
{
  (void)db;
  (void)key;
  (void)value;
  return 0;
}

/* ---- message-status store back ends ---- */

int qeinfo_tc_init(void)
{
  return 0;
}

void qeinfo_tc_shutdown(void)
{
}

int qeinfo_tc_update(QE *qe, int status)
{
  (void)qe;
  (void)status;
  return 0;
}

int qeinfo_tc_set_status(const char *id, int status)
{
  (void)id;
  (void)status;
  return 0;
}

int qeinfo_tc_find(const char *id, qeinfo_t *info)
{
  (void)id;
  (void)info;
  return 0;
}

int qeinfo_tc_trim(int maxsize, time_t now)
{
  (void)maxsize;
  (void)now;
  return 0;
}

int qeinfo_leveldb_init(void)
{
  return 0;
}

void qeinfo_leveldb_shutdown(void)
{
}

int qeinfo_leveldb_update(QE *qe, int status)
{
  (void)qe;
  (void)status;
  return 0;
}

int qeinfo_leveldb_set_status(const char *id, int status)
{
  (void)id;
  (void)status;
  return 0;
}

int qeinfo_leveldb_find(const char *id, qeinfo_t *info)
{
  (void)id;
  (void)info;
  return 0;
}

int qeinfo_leveldb_trim(int maxsize, time_t now)
{
  (void)maxsize;
  (void)now;
  return 0;
}

/* ---- message store over an HTTP service ---- */

int qe_service_save(connector_t *c, QE *qe, vbuf_t *buf)
{
  (void)c;
  (void)qe;
  (void)buf;
  return 0;
}

int qe_service_remove(QE *qe, int how)
{
  (void)qe;
  (void)how;
  return 0;
}

int qe_service_release(QE *qe)
{
  (void)qe;
  return 0;
}

QE *qe_service_next(void *match)
{
  (void)match;
  return nullptr;
}

int qe_service_queuesize(connector_t *c)
{
  (void)c;
  return 0;
}

/* ---- services ---- */

void services_init(void)
{
}

int services_create_all(dynconf3_t *conf)
{
  (void)conf;
  return 0;
}

void services_stop_all(void)
{
}

void services_cleanup(void)
{
}

/* ---- HTTP/JSON services ---- */

int service_perform(service_t *service, connectorchild_t *cc, const char *action, const char *args,
                    const char *body, vbuf_t *response)
{
  (void)service;
  (void)cc;
  (void)action;
  (void)args;
  (void)body;
  (void)response;
  return 28;
}
