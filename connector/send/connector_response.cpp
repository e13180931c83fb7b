/*
 * connector_response.cpp - the end of an attempt: responses matched to
 * outstanding operations by transaction number, the status of an attempt,
 * and the ending of an entry (route log, event log, local report, charge,
 * release).
 *
 * A response is counted into its entry under the instance's operations
 * lock and the entry's own lock: the writer holds both while it hands the
 * entry's PDUs to the driver, so counting waits for it, and no removal of
 * the entry's records (expiry, flush, termination) runs meanwhile. An
 * entry is ended or retried only after both are released. Ending an entry
 * takes all its records off the instance first, so a response that comes
 * later finds nothing and is reported as unknown.
 */
#include <ctime>

#include "registry/registry.h"
#include "intake/intake.h"
#include "send.h"
#include "scoped.h"
#include "connector_send.h"
#include "credits.h"
#include "csm_events.h"
#include "dlrtype.h"
#include "domain.h"
#include "kwstore.h"
#include "qstats.h"
#include "queues.h"
#include "queuetype.h"
#include "routelog.h"
#include "xtime.h"

namespace {

/* Event flag: a part of a merged entry, ended with it (no event line, no
 * local report, no charge). */
constexpr int EVENTFLAG_PART = 0x4000000;

bool has_flag(connector_t *c, int word, int bit)
{
  return c != nullptr && (connector_getflags(c, word) & bit) != 0;
}

void routelog_status(connector_t *c, QE *qe, int status)
{
  routelog_update(qe, status, connector_getname(c), has_flag(c, 2, CONNF3_ENABLE_MESSAGEBODY),
                  has_flag(c, 2, CONNF3_ENABLE_MESSAGEOPTION));
}

/* Ends the received parts merged into an entry, before the entry itself. */
void release_with_parts(connectorchild_t *cc, QE *qe, int event, int status, int errcode, const char *text)
{
  if (qe_merged_parts(qe) == nullptr)
    return;
  pbuf_t *parts = qe_merged_parts(qe);
  qe_set_merged_parts(qe, nullptr);
  void *part;
  while ((part = pbuf_extractfirst(parts)) != nullptr)
    connector_terminateqe2(cc, static_cast<QE *>(part), event, EVENTFLAG_PART, status, errcode, text);
  pbuf_free(parts);
}

} // namespace

/* ---- responses ---- */

void connector_handle_response(connectorthread_t *ct, int trn, int operation, int status, const char *smscid,
                               int response_status, const char *errbuf, int op_may_be_deleted)
{
  connectorchild_t *cc = ct->cc;
  connector_t *c = cc->connector;
  CCLOG(cc, XL_DEBUG2, "enter trn %d op %d status %d smscid %s errbuf `%s' proxy state %d", trn, operation, status,
        smscid != nullptr ? smscid : "(null)", errbuf != nullptr ? errbuf : "", cc_getproxystate(cc));
  if (connector_driver(c)->clear_trn != nullptr)
    connector_driver(c)->clear_trn(cc, trn);

  cc_oplock(cc);
  opsent_t *record = connector_queue_extractopsent(cc, trn, 1);
  if (record == nullptr || record->qepdu == nullptr) {
    cc_opunlock(cc);
    if (record == nullptr && !op_may_be_deleted)
      CCLOG(cc, XL_WARNING, "Could not find operation with trn %d, invalid trn or response received too late", trn);
    opsent_free(record);
    ct_wakeup(ct, CSM_EVENT_GOT_MSG_RESPONSE);
    return;
  }
  ct_update_windowsize(ct, record);
  qepdu_t *pdu = record->qepdu;
  record->qepdu = nullptr;
  opsent_free(record);

  QE *qe = pdu->qe;
  qe_lock(qe);
  int total = qe_option_getint(qe, YRP_KEY_PDUSEQMAX, 0);
  CCLOG(cc, XL_DEBUG, "trn %d op %d status %d smscid %s => qe at %p with id `%s' acked %d naked %d total %d", trn,
        operation, status, smscid != nullptr ? smscid : "(null)", static_cast<void *>(qe), qe_id_s(qe),
        qe->npdusacked, qe->npdusnaked, total);
  __atomic_store_n(&cc->nexpired, 0, __ATOMIC_RELAXED); // the instance thread counts expiries
  if (status != 0) {
    qe->npdusnaked++;
    if (total > 1)
      connector_log_qepdu(cc, pdu, logdata_create2(0, status, errbuf));
    qe_option_replaceint(qe, YRP_KEY_REASON, status);
    if (errbuf != nullptr)
      qe_option_replace(qe, YRP_KEY_REASONTEXT, errbuf);
    routelog_status(c, qe, YRP_STATUS_FAILED);
  } else {
    qe->npdusacked++;
    if (pdu->seqno == 1) {
      const char *id = smscid;
      if (id == nullptr && !has_flag(c, 1, CONNF2_DLR_SUPPORT))
        id = qe_id_s(qe);
      if (id != nullptr) {
        qe_option_replace(qe, YRP_KEY_SMSCID, id);
        if (pdu->dlr != 0)
          dlr_update(cc, qe, id);
        if (has_flag(c, 1, CONNF2_SAVE_SMSCIDS) && qe_option_getint(qe, YRP_KEY_MSGTYPE, 0) == YRP_MSGTYPE_NORMAL)
          kwstore_add(cc, qe, vbuf_notnull(&pdu->sourceaddr), vbuf_notnull(&pdu->destaddr), id);
      }
    }
    if (total > 1)
      connector_log_qepdu(cc, pdu, logdata_create2(LOGDATA_OK, 0, nullptr));
  }
  // An entry without a part count is one PDU: it must end when answered.
  bool complete = qe->npdusacked + qe->npdusnaked >= (total > 0 ? total : 1);
  int naked = qe->npdusnaked;
  mutex_unlock(qe->lock); // the writer's deferred action is the writer's
  cc_opunlock(cc);
  ct_wakeup(ct, CSM_EVENT_GOT_MSG_RESPONSE);
  qepdu_free(pdu);

  if (complete) {
    // Every PDU of the attempt is answered: the entry is this thread's.
    if (qe->dlr_post_response != nullptr)
      qe->dlr_post_response(cc, qe, static_cast<yrp_status_t>(response_status));
    else if (qe->post_response != nullptr)
      qe->post_response(cc, qe, response_status);
    connector_after_send(ct, qe, operation, status, errbuf, naked == 0 ? QE_AFTER_SEND_FROM_UNLOCK : 0);
  }
}

/* ---- the result of an attempt ---- */

int connector_yrp_status_after_send(connectorthread_t *ct, int flags)
{
  if ((flags & QE_AFTER_SEND_FROM_UNLOCK) == 0)
    return YRP_STATUS_FAILED;
  connector_t *c = ct != nullptr && ct->cc != nullptr ? ct->cc->connector : nullptr;
  return has_flag(c, 1, CONNF2_DLR_SUPPORT) ? YRP_STATUS_RELAYED : YRP_STATUS_DELIVERED;
}

void connector_after_send(connectorthread_t *ct, QE *qe, int operation, int status, const char *text, int flags)
{
  if (qe == nullptr)
    return;
  connectorchild_t *cc = ct != nullptr ? ct->cc : nullptr;
  connector_t *c = cc != nullptr ? cc->connector : nullptr;
  CCLOG(cc, XL_DEBUG, "qe %s operation %d status %d flags %d", qe_id_s(qe), operation, status, flags);
  time_t now = xgetsecs2(__func__);
  int result = connector_yrp_status_after_send(ct, flags);
  if (result == YRP_STATUS_DELIVERED && cc != nullptr && cc->domaininfo != nullptr)
    dns_mailsent(cc->domaininfo, now);
  int npdus = qe_option_getint(qe, YRP_KEY_PDUSEQMAX, 0);
  if (npdus == 0) {
    npdus = 1;
    qe_option_replaceint(qe, YRP_KEY_PDUSEQMAX, 1);
  }
  connector_plugin_result(cc, CONNECTOR_HOOK_AFTER_SEND, qe, result, text);
  if (c != nullptr)
    qstats_inc2(c->qstats, npdus, now);
  if (cc != nullptr)
    qstats_inc2(cc->qstats, npdus, now);
  if (!qe_statusok(result)) {
    connector_retry_or_terminate(cc, qe, operation, CONNECTOR_EVENT_SEND, flags, status, text);
    return;
  }
  const char *scts = qe_option_get(qe, YRP_KEY_SCTS);
  const char *smscid = qe_option_get(qe, YRP_KEY_SMSCID);
  if (scts != nullptr && *scts != '\0' && (smscid == nullptr || *smscid == '\0')) {
    qe_option_replace(qe, YRP_KEY_SMSCID, scts);
    smscid = qe_option_get(qe, YRP_KEY_SMSCID);
  }
  if (has_flag(c, 0, CONNF_NODLR)) {
    const char *key = scts != nullptr && *scts != '\0'       ? scts
                      : smscid != nullptr && *smscid != '\0' ? smscid
                                                             : qe_id_s(qe);
    dlr_update(cc, qe, key);
  }
  connector_terminateqe2(cc, qe, CONNECTOR_EVENT_SEND, flags, result, status, text);
}

/* ---- ending entries ---- */

int connector_generate_dlr(connector_t *connector, QE *qe, int status)
{
  if (connector == nullptr)
    return 0;
  if (has_flag(connector, 1, CONNF2_DLR_SUPPORT) && qe_statusok(status))
    return 0; // the next hop reports
  if (has_flag(connector, 0, CONNF_NODLR))
    return 0;
  if (qe != nullptr && (qe->flags & QE_FLAG_PROXIED) != 0)
    return 0;
  return 1;
}

void connector_terminateqe2(connectorchild_t *cc, QE *qe, int event, int eventflags, int status, int errcode,
                            const char *text)
{
  if (qe == nullptr)
    return;
  int nin = qe_merged_parts(qe) != nullptr ? pbuf_size(qe_merged_parts(qe)) : 0;
  int nout = qe->parts != nullptr ? pbuf_size(qe->parts) : 0;
  CCLOG(cc, XL_DEBUG2, "enter for qe at %p, id %s, %d parts in, %d parts out", static_cast<void *>(qe), qe_id_s(qe),
        nin, nout);
  release_with_parts(cc, qe, event, status, errcode, text);
  if (nout == 0) {
    connector_terminateqepart(cc, qe, event, eventflags, status, errcode, text);
    return;
  }
  connector_t *c = cc != nullptr ? cc->connector : nullptr;
  bool all = has_flag(c, 2, CONNF3_CHARGE_SENT_PDUS);
  CCLOG(cc, XL_DEBUG2, "charge all sent pdus, regardless of status? %s - %d npdus %d nacked", all ? "yes" : "no",
        qe->npdusacked, qe->npdusnaked);
  int acked, naked;
  if (all) {
    acked = qe->npdusacked;
    naked = qe->npdusnaked;
  } else if (errcode != 0) {
    acked = 0;
    naked = nout;
  } else {
    acked = nout;
    naked = 0;
  }
  pbuf_t *parts = qe->parts;
  qe->parts = nullptr;
  auto *first = static_cast<QE *>(pbuf_getat(parts, 0));
  if (first != nullptr) {
    qe_option_replaceint(first, YRP_KEY_PDUSEQMAX, acked + naked);
    first->npdusacked = (uint8_t)acked;
    first->npdusnaked = (uint8_t)naked;
  }
  // The container's own records leave the instance with it.
  cc_take_entry_operations(cc, qe);
  void *part;
  while ((part = pbuf_extractfirst(parts)) != nullptr)
    connector_terminateqe2(cc, static_cast<QE *>(part), event, eventflags, status, errcode, text);
  pbuf_free(parts);
  connector_clearcurrent(cc, qe);
  qe_free2(qe, 0);
}

void connector_terminateqe(connectorchild_t *cc, QE *qe, int event, int eventflags, int status, int errcode)
{
  connector_terminateqe2(cc, qe, event, eventflags, status, errcode, nullptr);
}

void connector_terminateqepart(connectorchild_t *cc, QE *qe, int event, int eventflags, int status, int errcode,
                               const char *text)
{
  if (qe == nullptr)
    return;
  connector_t *c = cc != nullptr ? cc->connector : nullptr;
  qe_addendtime(qe);
  time_t start = (time_t)qe_option_gettime(qe, YRP_KEY_STARTSECS, 0);
  CCLOG(cc, XL_DEBUG, "qe %s status %d event 0x%04x rc %d after %ld seconds", qe_id_s(qe), status, event, errcode,
        start > 0 ? (long)(xgetsecs2(__func__) - start) : 0L);
  routelog_status(c, qe, status);
  bool report = connector_generate_dlr(c, qe, status) != 0;
  int logevent = event;
  logdata_t *data = nullptr;
  switch (status) {
  case YRP_STATUS_DELIVERED:
  case YRP_STATUS_RELAYED:
    data = logdata_create2(LOGDATA_OK, 0, text);
    break;
  case YRP_STATUS_DELETED:
    logevent = CONNECTOR_EVENT_DELETE;
    data = logdata_create2(LOGDATA_OK, 0, nullptr);
    report = true;
    break;
  case YRP_STATUS_EXPIRED:
    logevent = CONNECTOR_EVENT_EXPIRE;
    data = logdata_create2(LOGDATA_OK, 0, nullptr);
    break;
  default:
    data = logdata_create2(0, errcode, text);
    break;
  }
  if ((eventflags & EVENTFLAG_PART) == 0)
    connector_log_qe(cc, logevent, qe, data);
  else
    logdata_free(data);

  int msgtype = qe_option_getint(qe, YRP_KEY_MSGTYPE, 0);
  bool never = msgtype == YRP_MSGTYPE_DELETE || msgtype == YRP_MSGTYPE_DELETE_RESP ||
               msgtype == YRP_MSGTYPE_MODIFY || msgtype == YRP_MSGTYPE_LOGIN;
  if (report && !never && (eventflags & EVENTFLAG_PART) == 0)
    dlr_send(cc, qe, status, errcode, text);
  connector_queue_delete(cc, qe);

  // No record of the entry may outlive it: a late response finds nothing.
  cc_take_entry_operations(cc, qe);
  if (qe->dlr_post_response != nullptr)
    qe->dlr_post_response(cc, qe, static_cast<yrp_status_t>(status));
  if (c != nullptr) {
    if ((eventflags & EVENTFLAG_PART) == 0)
      access_chargemore(cc, qe);
    connector_clearcurrent(cc, qe);
  }
  qe_free(qe);
}

/* ---- deleting a queued entry ---- */

void connector_delete_qe(connectorchild_t *cc, const char *id)
{
  if (id == nullptr)
    return;
  CCLOG(cc, XL_DEBUG, "looking for qe %s", id);
  int status = 0;
  connector_t *target = nullptr;
  QE *qe = connector_queue_extractid_anywhere(id, nullptr, 1, &status, &target, nullptr);
  if (qe == nullptr)
    return;
  CCLOG(cc, XL_DEBUG, "got qe %p for id %s on connector %s", static_cast<void *>(qe), id, connector_getname(target));
  connectorchild_t *owner = target != nullptr ? connector_getdummychild(target) : cc;
  connector_terminateqe(owner, qe, CONNECTOR_EVENT_DELETE, 0, YRP_STATUS_DELETED, 0);
}
