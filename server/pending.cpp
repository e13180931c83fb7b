/*
 * pending.cpp - temporary bodies of server-core functions and state whose
 * modules are still to come. Each does the least that keeps its callers
 * working and goes away when the real module lands.
 */
#include "quzd.h"

int64_t seqno_start = -1;

int yes_entered = 0;
