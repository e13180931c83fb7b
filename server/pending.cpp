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

/* ---- credits ---- */

/* ---- address and IP lists ---- */

/* ---- filter lists ---- */

/* ---- users ---- */

/* ---- flood filters ---- */

/* ---- address lists and users (used by address rewriting) ---- */

/* ---- configuration held in the database ---- */


throttle_t *accessuser_throttle(accessuser_t *user)
{
  (void)user;
  return nullptr;
}

satpool_t *accessuser_satpool(accessuser_t *user)
{
  (void)user;
  return nullptr;
}

const char *accessuser_replyroute(accessuser_t *user)
{
  (void)user;
  return nullptr;
}

/* ---- charging ---- */

int access_get_dlr_settings(connectorchild_t *cc, vbuf_t *routedlr, struct timeval *delay)
{
  (void)cc;
  (void)routedlr;
  (void)delay;
  return 0;
}
