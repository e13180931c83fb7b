/*
 * pending.cpp - temporary bodies of HTTP and SMTP functions that the
 * daemon and the connector engine already call. Each does the least that
 * keeps its callers working (a set-up fills no slot) and goes away when
 * the real module lands.
 */
#include "http.h"
#include "smtp.h"
#include "queuetype.h"

void smtp_func_setup(connector_t *connector)
{
  (void)connector;
}
