/*
 * pending.cpp - temporary bodies of server-core functions and state whose
 * modules are still to come (refresh and reload, configuration held in the
 * database, credits, address and IP lists, filter lists). Each does the
 * least that keeps its callers working and goes away when the real module
 * lands.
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

/* ---- configuration held in the database ---- */

int dynconf_load_from_db(vbuf_t *name)
{
  // Not available until the database configuration lands.
  (void)name;
  return 14;
}

int dynconf_read_dbconfig(dynconf3_t *conf, const vbuf_t *name)
{
  (void)conf;
  (void)name;
  return -1;
}

void dynconf_update_lastok(const vbuf_t *name)
{
  (void)name;
}

void dynconf_remove_current(void)
{
}

void dynconf3_update_dbconfig(dynconf3_t *conf, const vbuf_t *name)
{
  (void)conf;
  (void)name;
}

int dynconf_init_dbconfig(dynconf3_t *conf)
{
  (void)conf;
  return 0;
}

/* ---- credits ---- */

void user_ops_init(dynconf3_t *conf)
{
  (void)conf;
}

void user_ops_flush(int summarize)
{
  (void)summarize;
}

void user_ops_shutdown(void)
{
}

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

void filterlists_cleanup(void)
{
}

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

filterlist_t *filterlist_findbyname(const char *filename)
{
  (void)filename;
  return nullptr;
}

/* ---- users ---- */

int accessuser_load(connector_t *connector, const char *filename)
{
  (void)connector;
  (void)filename;
  return 0;
}

void connector_set_userdb(connector_t *connector, const char *profile)
{
  (void)connector;
  (void)profile;
}

void accessuser_verify(accessuserholder_t *holder)
{
  (void)holder;
}

void accessuserholder_free(accessuserholder_t *holder)
{
  (void)holder;
}

int access_getpermission(connectorchild_t *cc)
{
  (void)cc;
  return 0;
}

/* ---- flood filters ---- */

// Without user tables nobody can be logged in: every login is refused.
int accessuser_login2(connectorchild_t *cc, const char *username, const char *password,
                      const char *impersonated, int flags, const char *creditcolumn)
{
  (void)cc;
  (void)username;
  (void)password;
  (void)impersonated;
  (void)flags;
  (void)creditcolumn;
  return 10;
}

int access_checkcredit_for_pdus(connectorchild_t *cc, int npdus, const char *creditcolumn)
{
  (void)cc;
  (void)npdus;
  (void)creditcolumn;
  return 0;
}

void access_lock_user(connectorchild_t *cc, int seconds)
{
  (void)cc;
  (void)seconds;
}

/* ---- users and IP access lists used by the connector threads ---- */

void accessuser_release(connectorchild_t *cc, accessuser_t *au)
{
  (void)cc;
  (void)au;
}

void access_autologin(connectorchild_t *cc, const char *remoteport)
{
  (void)cc;
  (void)remoteport;
}

int ipaccess_isok(const pbuf_t *list, const struct quz_ipaddr_t *address)
{
  // No matching yet: no address matches a list.
  (void)list;
  (void)address;
  return 0;
}

int ipaccess_globally_denied(const struct quz_ipaddr_t *address)
{
  (void)address;
  return 0;
}

int ipaccess_globally_allowed(const struct quz_ipaddr_t *address)
{
  (void)address;
  return 0;
}
