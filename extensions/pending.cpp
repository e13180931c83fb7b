/*
 * pending.cpp - temporary bodies of extension-interface functions that
 * the foundation already calls. Each does the least that keeps its callers
 * working and goes away when the real module lands.
 */
#include "yoz.h"

int yoz_client_loglevel(const yoz_client_t *client)
{
  (void)client;
  return -1;
}

const vbuf_t *yoz_client_name(const yoz_client_t *client)
{
  (void)client;
  return nullptr;
}
