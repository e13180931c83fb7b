/*
 * pending.cpp - temporary bodies of message-model functions whose modules
 * are still to come (connector queues, orphan queue, outgoing reassembly,
 * recoding for connectors). Each does the least that keeps its callers
 * working and goes away when the real module lands.
 */
#include <climits>

#include "queues.h"
#include "queuetype.h"
#include "recode.h"

int queues_insert(QE *qe)
{
  // The entry is taken over whatever happens to it.
  qe_free2(qe, 0);
  return 0;
}

void connector_queue_delete(connectorchild_t *cc, QE *qe)
{
  (void)cc;
  (void)qe;
}

void orphans_flush(int flush)
{
  (void)flush;
}

int connector_getcharcode(const connector_t *c, const QE *qe)
{
  (void)c;
  (void)qe;
  return 0;
}

void connector_formatmessage_out(const connectorchild_t *cc, const QE *qe, int src_charcode,
                                 int *dest_charcode, vbuf_t *out)
{
  (void)cc;
  (void)qe;
  (void)out;
  if (dest_charcode != nullptr)
    *dest_charcode = src_charcode;
}

int connector_get_vp(const connector_t *c, const QE *qe)
{
  (void)c;
  (void)qe;
  return INT_MIN;
}

int connector_getaddrton(const connector_t *c, const QE *qe, int sourcedest, int inout,
                         const vbuf_t *addr)
{
  (void)c;
  (void)qe;
  (void)sourcedest;
  (void)inout;
  (void)addr;
  return -1;
}

int connector_getaddrnpi(const connector_t *c, const QE *qe, int sourcedest, int inout,
                         const vbuf_t *addr)
{
  (void)c;
  (void)qe;
  (void)sourcedest;
  (void)inout;
  (void)addr;
  return -1;
}

char *connector_getkeyword(const connector_t *c, const QE *qe, unsigned *keylen)
{
  (void)c;
  (void)qe;
  if (keylen != nullptr)
    *keylen = 0;
  return nullptr;
}
