/*
 * connector_presplit.cpp - splitting one HTTP or SMTP request into one
 * entry per PDU before intake (PRE_SPLIT connectors).
 *
 * The request is cut exactly as the send path would cut it; every PDU then
 * becomes an entry of its own carrying the part's text, character code and
 * concatenation header, so that each is routed, queued and charged as one
 * message. Every part but the last is a copy of the request with the
 * formatted addresses stored in it; the last part reuses the request's own
 * entry. On a failure nothing is appended and the request is left as it was.
 */
#include "accessuser.h"
#include "registry/registry.h"
#include "send.h"
#include "scoped.h"
#include "queuetype.h"
#include "udh.h"

namespace {

void pdu_free(void *pdu)
{
  qepdu_free(static_cast<qepdu_t *>(pdu));
}

// Gives the entry the part's text, code and header (the header is moved).
void take_part(connectorchild_t *cc, QE *qe, qepdu_t *pdu, int part)
{
  qe_setid(qe, 0, "");
  qe_option_replace2(qe, YRP_KEY_MESSAGE, vbuf_notnull(&pdu->msg), (int)vbuf_length(&pdu->msg));
  qe_option_replaceint(qe, YRP_KEY_CHARCODE, pdu->charcode);
  udh_free(qe->udh);
  qe->udh = pdu->udh;
  pdu->udh = nullptr;
  CCLOG(cc, XL_DEBUG, "qe part %d gets %d bytes", part, (int)vbuf_length(&pdu->msg));
}

} // namespace

extern "C" {

int connector_pre_split_to_pbuf(connectorchild_t *cc, QE *qe, vbuf_t *source, vbuf_t *dest, pbuf_t *list,
                                int *event)
{
  if (cc == nullptr || qe == nullptr || list == nullptr)
    return 11;
  if ((connector_getflags(cc->connector, 1) & CONNF2_PRE_SPLIT) == 0) {
    pbuf_append(list, qe);
    return 0;
  }
  pbuf_t *pdus = pbuf_create(4, 0, pdu_free);
  int rc = connector_split(cc, pdus, qe, event);
  if (rc != 0) {
    pbuf_free(pdus);
    return rc;
  }
  const int n = pbuf_size(pdus);
  if (n == 0) { // nothing to cut: the request goes on as it is
    pbuf_free(pdus);
    pbuf_append(list, qe);
    return 0;
  }
  CCLOG(cc, XL_DEBUG, "qe needs %d pdus", n);

  // The copies are made first, while the request still holds its whole
  // text, and appended only when every one could be made.
  pbuf_t *copies = pbuf_create(n > 1 ? n : 1, 0, PBUF_NOFREE);
  for (int i = 0; i + 1 < n && rc == 0; i++) {
    QE *copy = qe_duplicate(qe);
    if (copy == nullptr) {
      rc = 11;
      break;
    }
    pbuf_append(copies, copy);
    rc = connector_setformattedaddresses(cc, copy, source, dest);
  }
  if (rc != 0) {
    for (int i = 0; i < pbuf_size(copies); i++)
      qe_free2(static_cast<QE *>(pbuf_getat(copies, i)), 0);
    pbuf_free(copies);
    pbuf_free(pdus);
    if (event != nullptr)
      *event = CONNECTOR_EVENT_REJECT;
    return rc;
  }
  for (int i = 0; i < n; i++) {
    QE *target = i + 1 < n ? static_cast<QE *>(pbuf_getat(copies, i)) : qe;
    take_part(cc, target, static_cast<qepdu_t *>(pbuf_getat(pdus, i)), i + 1);
    pbuf_append(list, target);
  }
  pbuf_free(copies);
  pbuf_free(pdus);
  return 0;
}

int connector_pre_split(connectorchild_t *cc, QE *qe, vbuf_t *source, vbuf_t *dest, pbuf_t *list, int *event)
{
  if (list == nullptr)
    return 11;
  const int before = pbuf_size(list);
  int rc = connector_pre_split_to_pbuf(cc, qe, source, dest, list, event);
  if (rc != 0)
    return rc;
  const int made = pbuf_size(list) - before;
  CCLOG(cc, XL_DEBUG, "request became %d qe's", made);
  return access_checkcredit_for_pdus(cc, made, nullptr);
}

} // extern "C"
