/*
 * access2.cpp - users, access control, address and IP lists and credits
 * as quzclient and quzstat see them: the tools serve no clients, so
 * there are no users (every permission is 0), every login and credit
 * check passes, every address and IP list lets everything
 * through, and nothing is charged.
 */
#include "accessuser.h"
#include "acl.h"
#include "credits.h"

extern "C" {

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

void au_validate_source(accessuser_t *au, vbuf_t *source)
{
  (void)au;
  (void)source;
}

int accessuser_login(connectorchild_t *cc, const char *username, const char *password)
{
  (void)cc;
  (void)username;
  (void)password;
  return LOGIN_OK;
}

accessuser_t *accessuser_getau(connectorchild_t *cc, const char *username)
{
  (void)cc;
  (void)username;
  return nullptr;
}

void accessuser_release(connectorchild_t *cc, accessuser_t *au)
{
  (void)cc;
  (void)au;
}

void access_autologin(connectorchild_t *cc, int remoteport)
{
  (void)cc;
  (void)remoteport;
}

int access_get_dlr_settings(connectorchild_t *cc, vbuf_t *routedlr, struct timeval *delay)
{
  (void)cc;
  (void)routedlr;
  (void)delay;
  return 0;
}

/* ---- credits ---- */

int access_checkcredit_for_pdus(connectorchild_t *cc, int npdus, const char *creditcolumn)
{
  (void)cc;
  (void)npdus;
  (void)creditcolumn;
  return 0;
}

int access_charge(connectorchild_t *cc)
{
  (void)cc;
  return 0;
}

void access_uncharge(connectorchild_t *cc)
{
  (void)cc;
}

void access_chargemore(connectorchild_t *cc, QE *qe)
{
  (void)cc;
  (void)qe;
}

int access_get_charge_balance(connectorchild_t *cc, vbuf_t *out, const char *column, const char *username)
{
  (void)cc;
  (void)out;
  (void)column;
  (void)username;
  return -1;
}

/* ---- address and IP lists ---- */

acl_t *acl_load(const char *filename, int type)
{
  (void)filename;
  (void)type;
  return nullptr;
}

void acl_destroy(acl_t *acl)
{
  (void)acl;
}

int security_docheck(connectorchild_t *cc, const char *address, int type)
{
  (void)cc;
  (void)address;
  (void)type;
  return 1;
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

int ipaccess_isok(const pbuf_t *list, const struct quz_ipaddr_t *address)
{
  (void)list;
  (void)address;
  return 1;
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

} // extern "C"
