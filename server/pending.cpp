/*
 * pending.cpp - temporary bodies of server-core functions and state whose
 * modules are still to come (refresh and reload, address and IP
 * lists, filter lists). Each does the least that keeps its callers working
 * and goes away when the real module lands.
 */
#include "accessuser.h"
#include "acl.h"
#include "credits.h"
#include "dbconfig.h"
#include "filterlist.h"
#include "flood.h"
#include "refresh.h"

/* ---- refresh and reload ---- */

vbuf_t *servername = nullptr;
vbuf_t *default_charge = nullptr;
int no_expire = 0;

int quzd_refresh(int closeall, connectorchild_t *initiator)
{
  (void)closeall;
  (void)initiator;
  return 0;
}

int server_refresh(dynconf3_t *conf, int first, int closeall, connectorchild_t *initiator)
{
  (void)conf;
  (void)first;
  (void)closeall;
  (void)initiator;
  return 0;
}

/* ---- credits ---- */

/* ---- address and IP lists ---- */

acl_t *blacklist = nullptr;
acl_t *whitelist = nullptr;

void acl_destroy(acl_t *acl)
{
  (void)acl;
}

void ipaccess_cleanup(void)
{
}

/* ---- filter lists ---- */

acl_t *acl_load(const char *filename, int type)
{
  (void)filename;
  (void)type;
  return nullptr;
}

pbuf_t *ipaccess_parse_vbufs(const pbuf_t *values, pbuf_t *list)
{
  (void)values;
  return list;
}

int ipaccess_add(pbuf_t *list, const char *address, int prefixlen)
{
  (void)list;
  (void)address;
  (void)prefixlen;
  return 0;
}

/* ---- users ---- */

/* ---- flood filters ---- */

/* ---- address lists and users (used by address rewriting) ---- */

int security_docheck(connectorchild_t *cc, const char *address, int type)
{
  (void)cc;
  (void)address;
  (void)type;
  return 1;
}

/* ---- configuration held in the database ---- */

int ipaccess_isok(const pbuf_t *list, const quz_ipaddr_t *address)
{
  (void)list;
  (void)address;
  return 0;
}
