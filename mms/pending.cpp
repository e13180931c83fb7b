/*
 * pending.cpp - temporary bodies of multimedia functions that earlier
 * subsystems already call. Each does the least that keeps its callers
 * working and goes away when the real module lands.
 */
#include "mms.h"
#include "queuetype.h"

#include <cstring>

void mms_destroy(void *mms)
{
  (void)mms;
}

mms_t *mms_decode(QE *qe, const void *data, int len, int *status, vbuf_t *statustext)
{
  (void)qe;
  (void)data;
  (void)len;
  (void)status;
  (void)statustext;
  return nullptr;
}

int mms_submit(connectorchild_t *cc, QE *qe, mms_t *mms, vbuf_t *sender)
{
  // The entry is taken over whatever happens to it.
  (void)cc;
  (void)mms;
  (void)sender;
  qe_free2(qe, 0);
  return -1;
}

void mms_add_name(pbuf_t *list, const char *text, int len)
{
  (void)list;
  (void)text;
  (void)len;
}

void mms_getaddrtype(const char *address, int *type, int *len)
{
  if (type != nullptr)
    *type = -1;
  if (len != nullptr)
    *len = address != nullptr ? (int)strlen(address) : 0;
}
