/*
 * pending.cpp - temporary definitions of server-core state whose module
 * is still to come. Each does the least that keeps its users working and
 * goes away when the real module lands.
 */
#include "quzd.h"

int64_t seqno_start = -1;

int yes_entered = 0;
