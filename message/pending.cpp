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

/* ---- address-pool sessions ---- */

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

/* ---- keyword sessions, routing files, address pools ---- */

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

void kwstore_build_key(vbuf_t *buf, const char *sourceaddr, const char *destaddr, int usesource)
{
  (void)buf;
  (void)sourceaddr;
  (void)destaddr;
  (void)usesource;
}

int kwstore_process_record(void *db, int cmd, const vbuf_t *key, const char *kw_in,
                           kwentry_t *kwentry_in, pbuf_t **found)
{
  (void)db;
  (void)cmd;
  (void)key;
  (void)kw_in;
  (void)kwentry_in;
  (void)found;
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

/* ---- orphan queue, queue maintenance, reassembly ---- */

/* ---- calls of the connector configuration ---- */


/* ---- address pools and failing destinations (used by address rewriting) ---- */

