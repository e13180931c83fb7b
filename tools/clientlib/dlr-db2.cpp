/*
 * dlr-db2.cpp - the delivery-report store as quzclient and quzstat see
 * it: reports would be kept in memory only, and none is ever stored,
 * found or removed.
 */
#include "storedb.h"

extern "C" {

int dlr_db_save(dlr_t *dlr)
{
  (void)dlr;
  return 0;
}

int dlr_db_pack(const dlr_t *dlr, vbuf_t *out)
{
  (void)dlr;
  (void)out;
  return -1;
}

int dlr_db_save_packed(dlr_t *dlr, const vbuf_t *packed)
{
  (void)dlr;
  (void)packed;
  return 0;
}

int dlr_db_pack_held(const dlr_t *dlr, vbuf_t *out)
{
  (void)dlr;
  (void)out;
  return -1;
}

int dlr_db_save_held(dlr_t *dlr, vbuf_t *packed)
{
  (void)dlr;
  (void)packed;
  return 0;
}

dlr_t *dlr_db_extractbyid(const char *id)
{
  (void)id;
  return nullptr;
}

dlr_t *dlr_db_extract(void *arg, const char *keyword, int keywordlen)
{
  (void)arg;
  (void)keyword;
  (void)keywordlen;
  return nullptr;
}

int dlr_db_remove(dlr_t *dlr)
{
  (void)dlr;
  return 0;
}

// Nothing is ever queued, so there is nothing to wait for.
int dlr_db_sync(void)
{
  return 0;
}

int dlr_db_flush(void)
{
  return 0;
}

int dlr_db_expire(void)
{
  return 0;
}

int dlr_db_delete(void *query)
{
  (void)query;
  return 0;
}

int dlr_db_delete_for_user(connectorchild_t *cc, pbuf_t *list)
{
  (void)cc;
  (void)list;
  return 0;
}

} // extern "C"
