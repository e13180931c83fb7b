/*
 * storage2.cpp - the stored-record codec as quzclient and quzstat see
 * it: the tools store no records, so nothing is ever packed.
 */
#include "storage.h"

extern "C" {

void storage_pack_kwentry(vbuf_t *vbuf, const kwentry_t *entry)
{
  (void)vbuf;
  (void)entry;
}

} // extern "C"
