/*
 * pending.cpp - temporary bodies of foundation functions whose modules are
 * still to come. Each does the least that keeps its callers working and
 * goes away when the real module lands.
 */
#include "domain.h"

void dns_cleanup_thread(void)
{
}
