/*
 * pending.cpp - temporary bodies of foundation functions that other
 * foundation modules already call: the mail-domain thread clean-up. Each
 * does the least that keeps its callers working and goes away when the
 * real module lands.
 */
#include "domain.h"

void dns_cleanup_thread(void)
{
}
