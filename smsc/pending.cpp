/*
 * pending.cpp - temporary bodies of protocol-driver functions that the
 * daemon already calls. Each does the least that keeps its callers working
 * and goes away when the real driver lands.
 */
#include "smpp.h"
#include "ucp.h"

void smpp_cleanup(void)
{
}

void ucp_cleanup(void)
{
}
