/*
 * pending.cpp - temporary bodies of multimedia functions that earlier
 * subsystems already call. Each does the least that keeps its callers
 * working and goes away when the real module lands.
 */
#include "mms.h"
#include "queuetype.h"

int mms_submit(connectorchild_t *cc, QE *qe, mms_t *mms, vbuf_t *sender)
{
  // The entry is taken over whatever happens to it.
  (void)cc;
  (void)mms;
  (void)sender;
  qe_free2(qe, 0);
  return -1;
}

void mms_process_request(http_request_t *request)
{
  (void)request;
}
