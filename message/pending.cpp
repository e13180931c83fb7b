/*
 * pending.cpp - temporary bodies of message-flow functions whose modules
 * are still to come: the operations on the in-memory indexes keep nothing,
 * a function that takes an entry or a record over frees it. All go away
 * when the real modules land.
 */
#include <climits>

#include "connector.h"
#include "dlrtype.h"
#include "kwsession.h"
#include "kwstore.h"
#include "routing.h"
#include "sat.h"
#include "storedb.h"
#include "qstats.h"
#include "queues.h"
#include "queuetype.h"
#include "throttle.h"

/* ---- keyword sessions ---- */

int kwsessions_add_entry(kwsession_t *session)
{
  kwsession_free2(session, 0);
  return 0;
}

int kwsessions_save_all(void)
{
  return 0;
}

int kwsession_save(kwsession_t *session)
{
  (void)session;
  return 0;
}

int kwsession_load(const char *path, dirinfo_t *node)
{
  (void)path;
  (void)node;
  return 0;
}

kwsession_t *kwsession_add_internal(const char *sourceaddr, const char *destaddr,
                                    const routetarget_t *target, int lifetime)
{
  (void)sourceaddr;
  (void)destaddr;
  (void)target;
  (void)lifetime;
  return nullptr;
}

kwsession_t *kwsession_find_internal(const char *sourceaddr, const char *destaddr)
{
  (void)sourceaddr;
  (void)destaddr;
  return nullptr;
}

int kwsession_update_internal(kwsession_t *session)
{
  (void)session;
  return 0;
}

int kwsession_release_internal(kwsession_t *session)
{
  (void)session;
  return 0;
}

int kwsession_expire_internal(time_t now)
{
  (void)now;
  return 0;
}

/* ---- address-pool sessions ---- */

int sat_add_loaded(const void *key, int keylen, const void *value, int valuelen, int flags,
                   time_t now)
{
  (void)key;
  (void)keylen;
  (void)value;
  (void)valuelen;
  (void)flags;
  (void)now;
  return 0;
}

int sat_tc_init(void)
{
  return 0;
}

int sat_tc_init2(int flags)
{
  (void)flags;
  return 0;
}

void sat_tc_shutdown(void)
{
}

int sat_tc_loadall(void)
{
  return 0;
}

int sat_tc_remove_entry(satentry_t *entry)
{
  (void)entry;
  return 0;
}

void sat_tc_remove_if_empty(void)
{
}

int sat_tc_save_data(satentry_t *entry, const vbuf_t *record)
{
  (void)entry;
  (void)record;
  return 0;
}

int sat_tc_pool_init(satpool_t *pool)
{
  (void)pool;
  return 0;
}

void sat_tc_pool_clear(satpool_t *pool)
{
  (void)pool;
}

int sat_tc_save(satentry_t *entry)
{
  (void)entry;
  return 0;
}

int sat_tc_remove(satentry_t *entry, int fromexpire)
{
  (void)entry;
  (void)fromexpire;
  return 0;
}

int sat_tc_expire(time_t now)
{
  (void)now;
  return 0;
}

int sat_tc_create(const connectorchild_t *cc, QE *qe, satpool_t *pool, vbuf_t *sourceaddr,
                  const vbuf_t *destkey)
{
  (void)cc;
  (void)qe;
  (void)pool;
  (void)sourceaddr;
  (void)destkey;
  return 0;
}

void sat_tc_restore(const connectorchild_t *cc, satpool_t *pool, satinfo_t *info,
                    const vbuf_t *destkey)
{
  (void)cc;
  (void)pool;
  (void)info;
  (void)destkey;
}

int sat_tc_persist(void *arg)
{
  (void)arg;
  return 0;
}

int sat_tc_add_if_new(satpool_t *pool, const vbuf_t *destkey, satentry_t *entry)
{
  (void)pool;
  (void)destkey;
  (void)entry;
  return 0;
}

/* ---- delivery reports ---- */

int dlr_allow_load(dlr_t *dlr, time_t now)
{
  (void)dlr;
  (void)now;
  return 1;
}

void dlr_cache_from_load(dlr_t *dlr)
{
  dlr_free(dlr);
}

int dlr_flush(int forced)
{
  (void)forced;
  return 0;
}

int dlr_save(dlr_t *dlr)
{
  // The record is taken over whatever happens to it.
  dlr_free(dlr);
  return 0;
}

int dlr_load(const char *path, dirinfo_t *node)
{
  (void)path;
  (void)node;
  return 0;
}

// No parsed report exists before the matcher lands.
dlrinfo_t *dlrinfo_create(void)
{
  return nullptr;
}

int dlr_extract_and_send(connectorchild_t *cc, const char *sourceaddr, const char *destaddr,
                         dlrinfo_t *info, qeid_t *id)
{
  // dlrinfo_create gives no record yet, so there is none to take over.
  (void)cc;
  (void)sourceaddr;
  (void)destaddr;
  (void)info;
  (void)id;
  return 0;
}

dlr_t *dlr_extract_in_kwmap(void *arg, const char *keyword, int keywordlen)
{
  (void)arg;
  (void)keyword;
  (void)keywordlen;
  return nullptr;
}

/* ---- queues ---- */

void connector_queue_delete(connectorchild_t *cc, QE *qe)
{
  (void)cc;
  (void)qe;
}

void orphans_flush(int flush)
{
  (void)flush;
}

/* ---- keyword sessions, routing files, address pools ---- */

int kwsessions_init(void)
{
  return 0;
}

int kwsessions_load(void)
{
  return 0;
}

void kwsessions_expire(void)
{
}

void kwsessions_shutdown(void)
{
}

void kwsession_export(FILE *fp)
{
  (void)fp;
}

int routelist_init(int init_kwsessions)
{
  (void)init_kwsessions;
  return 0;
}

void routelist_refresh(dynconf3_t *conf)
{
  (void)conf;
}

void routelist_shutdown(void)
{
}

void cmr_expire(void)
{
}

void cmr_destroy(void)
{
}

int satpool_createall(dynconf3_t *conf, int init_db)
{
  (void)conf;
  (void)init_db;
  return 0;
}

void satpools_expire(void)
{
}

void satpools_shutdown(void)
{
}

void satpools_free(void)
{
}

void sat_export(FILE *fp)
{
  (void)fp;
}

int satpool_maxexpire = 0;

satpool_t *satpool_find(const char *name)
{
  (void)name;
  return nullptr;
}

int sat_add_entry(satpool_t *pool, const vbuf_t *destkey, satentry_t *entry, time_t now)
{
  // The entry is taken over whatever happens to it.
  (void)pool;
  (void)destkey;
  (void)now;
  satentry_free(entry);
  return 0;
}

int satpools_persistall(void)
{
  return 0;
}

int satentry_load(satpool_t *pool, const char *path, time_t now)
{
  (void)pool;
  (void)path;
  (void)now;
  return 0;
}

/* ---- delivery reports, correlation store, failing destinations ---- */

int dlr_init(void)
{
  return 0;
}

int dlr_import(int convert)
{
  (void)convert;
  return 0;
}

void dlr_checkexpire(void)
{
}

void dlr_shutdown(void)
{
}

void dlr_export(FILE *fp)
{
  (void)fp;
}

int dlr_add(connectorchild_t *cc, QE *qe, int request)
{
  (void)cc;
  (void)qe;
  (void)request;
  return 0;
}

int kwstore_init(void)
{
  return 0;
}

void kwstore_shutdown(void)
{
}

int kwstore_add(connectorchild_t *cc, QE *qe, const char *source_out, const char *dest_out,
                const char *kw_out)
{
  (void)cc;
  (void)qe;
  (void)source_out;
  (void)dest_out;
  (void)kw_out;
  return 0;
}

int failure_init(dynconf3_t *conf)
{
  (void)conf;
  return 0;
}

/* ---- orphan queue, queue maintenance, reassembly ---- */

int orphans_maxsize = 10000;

void orphans_init(void)
{
}

void orphan_add(QE *qe, int saveit)
{
  // The entry is taken over whatever happens to it.
  (void)saveit;
  qe_free2(qe, 0);
}

void orphans_expire(void)
{
}

void orphans_cleanup(void)
{
}

void connector_retryqe(connectorchild_t *cc, QE *qe)
{
  // The entry is taken over whatever happens to it.
  (void)cc;
  qe_free2(qe, 0);
}

void connector_checkexpire(void)
{
}

QE *connector_merge(connectorchild_t *cc, QE *qe, time_t now)
{
  (void)cc;
  (void)now;
  return qe;
}

QE *connector_merge_expired(connectorchild_t *cc, time_t now)
{
  (void)cc;
  (void)now;
  return nullptr;
}

void merge_in_init(void)
{
}

void merge_in_shutdown(void)
{
}

void merge_in_cleanup(void)
{
}

void orphans_foreach(queue_entry_func_t func, void *arg, int do_unlock)
{
  (void)func;
  (void)arg;
  (void)do_unlock;
}

/* ---- calls of the connector configuration ---- */

void orphans_reroute(void)
{
}

void connector_reroute_queue(connector_t *connector, int orphan)
{
  (void)connector;
  (void)orphan;
}

routelist_t *routelist_load(routelist_t *old, const char *filename)
{
  (void)old;
  (void)filename;
  return nullptr;
}

qstats_t *qstats_create(void)
{
  return nullptr;
}

void qstats_free(qstats_t *qstats)
{
  (void)qstats;
}

throttle_t *throttle_create(int receive_limit, int send_limit)
{
  (void)receive_limit;
  (void)send_limit;
  return nullptr;
}

throttle_t *throttle_setspeed(throttle_t *throttle, int direction, int limit)
{
  (void)direction;
  (void)limit;
  return throttle;
}

void throttle_destroy(throttle_t *throttle)
{
  (void)throttle;
}


void throttle_control_cc(connectorchild_t *cc)
{
  (void)cc;
}

void connector_ccops_flush(connectorchild_t *cc)
{
  (void)cc;
}
