/*
 * pending.cpp - temporary bodies of HTTP and SMTP functions that the
 * daemon already calls. Each does the least that keeps its callers working
 * and goes away when the real module lands.
 */
#include "http.h"

void http_cleanup(void)
{
}
