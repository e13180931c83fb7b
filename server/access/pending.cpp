/*
 * pending.cpp - temporary bodies of access-control functions whose modules
 * are still to come (a user's throttle, address pool and reply route, the
 * users' report settings). Each does the least that keeps its callers
 * working and goes away when the real module lands.
 */
#include "accessuser.h"

/* ---- address lists and users (used by address rewriting) ---- */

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
