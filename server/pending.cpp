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


/* ---- users and IP access lists used by the connector threads ---- */

void access_autologin(connectorchild_t *cc, const char *remoteport)
{
  (void)cc;
  (void)remoteport;
}
