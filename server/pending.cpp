/*
 * pending.cpp - temporary bodies of server-core functions that the
 * foundation already calls. Each does the least that keeps its callers
 * working and goes away when the real module lands.
 */
#include "dynconf3.h"
