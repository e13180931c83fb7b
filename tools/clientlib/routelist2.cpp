/*
 * routelist2.cpp - routing files as quzclient and quzstat see them: there
 * are none, and routing has no calls to make.
 */
#include "routing.h"

namespace {
const routing_calls_t kNoCalls = {};
}

extern "C" {

const routing_calls_t *routing_calls(void)
{
  return &kNoCalls;
}

routelist_t *routelist_load(routelist_t *old, const char *filename)
{
  (void)old;
  (void)filename;
  return nullptr;
}

int routelist_loadall(void)
{
  return 0;
}

const char *routelist_filename(const routelist_t *list)
{
  (void)list;
  return nullptr;
}

const pbuf_t *routelist_hold(routelist_t *list, refobj_t **hold)
{
  (void)list;
  if (hold != nullptr)
    *hold = nullptr;
  return nullptr;
}

void routelist_release(refobj_t *hold)
{
  (void)hold;
}

routelist_t *routelist_global(void)
{
  return nullptr;
}

unsigned routelist_generation(void)
{
  return 0;
}

int routelist_may_route_elsewhere(const connector_t *c)
{
  (void)c;
  return 0;
}

} // extern "C"
