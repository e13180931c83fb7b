/*
 * pending.cpp - temporary bodies of protocol-driver functions that the
 * daemon and the connector engine already call. Each does the least that
 * keeps its callers working (a driver set-up fills no slot) and goes away
 * when the real driver lands.
 */
#include "gsm.h"
#include "ois.h"
#include "smpp.h"
#include "ucp.h"


void ois_func_setup(connector_t *connector)
{
  (void)connector;
}

void gsm_func_setup(connector_t *connector)
{
  (void)connector;
}
