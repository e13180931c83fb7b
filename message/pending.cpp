/*
 * pending.cpp - temporary bodies of message-flow functions whose modules
 * are still to come. The record constructors and destructors are the least
 * the record codec needs to build and release what it reads; the
 * operations on the in-memory indexes keep nothing; a function that takes
 * an entry over frees it. All go away when the real modules land.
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
#include "recode.h"

/* ---- route targets ---- */

routetarget_t *routetarget_create(void)
{
  auto *t = static_cast<routetarget_t *>(kjo_calloc(1, sizeof(routetarget_t)));
  t->lock = mutex_create2("routetarget_create");
  t->outs = pbuf_create(4, 0, PBUF_NOFREE);
  vbuf_init0(&t->username);
  return t;
}

void routetarget_free(routetarget_t *target)
{
  if (target == nullptr)
    return;
  mutex_destroy(target->lock);
  pbuf_free(target->outs);
  vbuf_freeptr(&target->username);
  kjo_free(target->pluginarg);
  pbuf_free(target->options);
  kjo_free(target);
}

void rle_addout(routetarget_t *target, const char *outname, const char *filename)
{
  (void)filename;
  if (target == nullptr)
    return;
  connector_t *c = connector_getbyname(outname);
  if (c != nullptr)
    pbuf_append(target->outs, c);
}

/* ---- keyword sessions ---- */

kwsession_t *kwsession_create0(void)
{
  auto *s = static_cast<kwsession_t *>(kjo_calloc(1, sizeof(kwsession_t)));
  vbuf_init0(&s->sourceaddr);
  vbuf_init0(&s->destaddr);
  return s;
}

kwsession_t *kwsession_create(const char *sourceaddr, const char *destaddr)
{
  kwsession_t *s = kwsession_create0();
  vbuf_append(&s->sourceaddr, sourceaddr);
  vbuf_append(&s->destaddr, destaddr);
  return s;
}

void kwsession_free2(kwsession_t *session, int removeit)
{
  if (session == nullptr)
    return;
  if (removeit)
    kwsession_db_remove(session);
  routetarget_free(session->target);
  vbuf_freeptr(&session->sourceaddr);
  vbuf_freeptr(&session->destaddr);
  kjo_free(session->filename);
  kjo_free(session->uuid);
  kjo_free(session);
}

void kwsession_free(kwsession_t *session)
{
  kwsession_free2(session, 1);
}

int kwsessions_add_entry(kwsession_t *session)
{
  kwsession_free2(session, 0);
  return 0;
}

int kwsessions_save_all(void)
{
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

satentry_t *satentry_create(void)
{
  auto *e = static_cast<satentry_t *>(kjo_calloc(1, sizeof(satentry_t)));
  vbuf_init0(&e->sourceaddr);
  vbuf_init0(&e->sat_sourceaddr);
  vbuf_init0(&e->reference);
  vbuf_init0(&e->username);
  vbuf_init0(&e->messageid);
  vbuf_init0(&e->destaddr);
  return e;
}

void satentry_free(satentry_t *entry)
{
  if (entry == nullptr)
    return;
  vbuf_freeptr(&entry->sourceaddr);
  vbuf_freeptr(&entry->sat_sourceaddr);
  vbuf_freeptr(&entry->reference);
  vbuf_freeptr(&entry->username);
  vbuf_freeptr(&entry->messageid);
  vbuf_freeptr(&entry->destaddr);
  vbuf_destroy(entry->route);
  vbuf_destroy(entry->references);
  vbuf_destroy(entry->origmessage);
  vbuf_destroy(entry->sourcefullname);
  vbuf_destroy(entry->destfullname);
  vbuf_destroy(entry->subject);
  kjo_free(entry->filename);
  kjo_free(entry->uuid);
  kjo_free(entry);
}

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

/* ---- correlation-store entries ---- */

kwentry_t *kwentry_create(void)
{
  auto *e = static_cast<kwentry_t *>(kjo_calloc(1, sizeof(kwentry_t)));
  vbuf_init0(&e->key);
  vbuf_init0(&e->qeid_s);
  return e;
}

kwentry_t *kwentry_create_with_key(const vbuf_t *key)
{
  kwentry_t *e = kwentry_create();
  vbuf_appendbuf(&e->key, key);
  return e;
}

void kwentry_free(void *entry)
{
  auto *e = static_cast<kwentry_t *>(entry);
  if (e == nullptr)
    return;
  vbuf_freeptr(&e->key);
  vbuf_freeptr(&e->qeid_s);
  kjo_free(e->source_in);
  kjo_free(e->dest_in);
  kjo_free(e->source_out);
  kjo_free(e->dest_out);
  kjo_free(e->kw);
  kjo_free(e->kw_out);
  kjo_free(e);
}

/* ---- delivery-report records ---- */

typed_address_t *typed_address_create(void)
{
  auto *a = static_cast<typed_address_t *>(kjo_calloc(1, sizeof(typed_address_t)));
  a->ton = YRP_ADDRTON_NOT_SET;
  a->npi = YRP_ADDRNPI_NOT_SET;
  vbuf_init0(&a->address);
  return a;
}

void typed_address_free(typed_address_t *address)
{
  if (address == nullptr)
    return;
  vbuf_freeptr(&address->address);
  kjo_free(address);
}

dlr_t *dlr_create(void)
{
  auto *d = static_cast<dlr_t *>(kjo_calloc(1, sizeof(dlr_t)));
  d->sourceaddrin = typed_address_create();
  d->destaddrin = typed_address_create();
  yrp_oh_init(&d->options, 4);
  return d;
}

void dlr_free(dlr_t *dlr)
{
  if (dlr == nullptr)
    return;
  kjo_free(dlr->id);
  kjo_free(dlr->sourceaddr);
  typed_address_free(dlr->sourceaddrin);
  kjo_free(dlr->destaddr);
  typed_address_free(dlr->destaddrin);
  kjo_free(dlr->keyword);
  kjo_free(dlr->keywordin);
  kjo_free(dlr->connectorname);
  kjo_free(dlr->route);
  kjo_free(dlr->xusername);
  kjo_free(dlr->dlraddress);
  kjo_free(dlr->dlrpid);
  kjo_free(dlr->pluginarg);
  kjo_free(dlr->filename);
  pbuf_free(dlr->parts);
  yrp_oh_destroy(&dlr->options);
  kjo_free(dlr->remoteip);
  kjo_free(dlr);
}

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

dlr_t *dlr_extract_in_kwmap(void *arg, const char *keyword, int keywordlen)
{
  (void)arg;
  (void)keyword;
  (void)keywordlen;
  return nullptr;
}

/* ---- queues, recoding ---- */

void connector_queue_delete(connectorchild_t *cc, QE *qe)
{
  (void)cc;
  (void)qe;
}

void orphans_flush(int flush)
{
  (void)flush;
}

int connector_getcharcode(const connector_t *c, const QE *qe)
{
  (void)c;
  (void)qe;
  return 0;
}

void connector_formatmessage_out(const connectorchild_t *cc, const QE *qe, int src_charcode,
                                 int *dest_charcode, vbuf_t *out)
{
  (void)cc;
  (void)qe;
  (void)out;
  if (dest_charcode != nullptr)
    *dest_charcode = src_charcode;
}

int connector_get_vp(const connector_t *c, const QE *qe)
{
  (void)c;
  (void)qe;
  return INT_MIN;
}

int connector_getaddrton(const connector_t *c, const QE *qe, int sourcedest, int inout,
                         const vbuf_t *addr)
{
  (void)c;
  (void)qe;
  (void)sourcedest;
  (void)inout;
  (void)addr;
  return -1;
}

int connector_getaddrnpi(const connector_t *c, const QE *qe, int sourcedest, int inout,
                         const vbuf_t *addr)
{
  (void)c;
  (void)qe;
  (void)sourcedest;
  (void)inout;
  (void)addr;
  return -1;
}

char *connector_getkeyword(const connector_t *c, const QE *qe, unsigned *keylen)
{
  (void)c;
  (void)qe;
  if (keylen != nullptr)
    *keylen = 0;
  return nullptr;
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

satpool_t *satpool_find(const char *name)
{
  (void)name;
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

mapping_t *mapping_load(const char *filename)
{
  (void)filename;
  return nullptr;
}

void mapping_free(mapping_t *mapping)
{
  (void)mapping;
}

sublist_t *sublist_append(sublist_t *list, const char *text, int len)
{
  (void)text;
  (void)len;
  return list;
}

void sublist_free(sublist_t *list)
{
  (void)list;
}
