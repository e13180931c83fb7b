/*
 * pending.cpp - temporary bodies of multimedia functions that earlier
 * subsystems already call. Each does the least that keeps its callers
 * working and goes away when the real module lands.
 */
#include "mms.h"

void mms_destroy(void *mms)
{
  (void)mms;
}
