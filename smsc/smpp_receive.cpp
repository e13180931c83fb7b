/*
 * smpp_receive.cpp - what a peer hands over an SMPP session becomes work
 * for the gateway: submit_sm, deliver_sm and data_sm become queue entries
 * that go to the engine's intake and are answered with the entry's id or
 * a mapped refusal; query_sm, cancel_sm and replace_sm are served from the
 * route log and the queues.
 *
 * Two rules hold throughout. An entry is answered positively only after
 * the intake has queued it (and so stored it): the answer never runs
 * ahead of the store. And a request about a message (query, cancel,
 * replace) acts only on messages of the session's own user; someone
 * else's message is answered as not found, so ids cannot be probed.
 */
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

#include "buff.h"
#include "connector.h"
#include "dlrtype.h"
#include "qe_db.h"
#include "qe_holder.h"
#include "queues.h"
#include "queuetype.h"
#include "recode.h"
#include "routelog.h"
#include "scoped.h"
#include "seqno.h"
#include "smpp.h"
#include "threadtype.h"
#include "throttle.h"
#include "udh.h"
#include "xlog.h"
#include "xtime.h"

namespace {

const char *text_of(const vbuf_t &b)
{
  return vbuf_notnull(&b);
}

// The whole operations this session's reader has already read past the
// one it is working on: the rest of its burst. Only the reader reads the
// buffer, and it is the caller, so the read indexes stand still; the
// holder's lock keeps the buffer itself.
int operations_read_ahead(connectorchild_t *cc)
{
  FaxData *fd = cc != nullptr ? cc->FD : nullptr;
  if (fd == nullptr)
    return 0;
  mutex_guard hold(fd->lock);
  const BUFF *fb = fd->fb;
  if (fb == nullptr)
    return 0;
  int count = 0;
  for (int at = fb->rinx; fb->n - at >= 16;) {
    const auto *p = reinterpret_cast<const unsigned char *>(fb->rbuf + at);
    const uint32_t len = (uint32_t)p[0] << 24 | (uint32_t)p[1] << 16 | (uint32_t)p[2] << 8 | p[3];
    if (len < 16 || len > (uint32_t)(fb->n - at))
      break;
    count++;
    at += (int)len;
  }
  return count;
}

bool owned_by(const char *owner, const connectorthread_t *ct)
{
  return owner != nullptr && strcmp(owner, vbuf_notnull(&ct->username)) == 0;
}

void add_hex_option(QE *qe, int key, const vbuf_t &value)
{
  if (value.len > 0)
    qe_option_add2(qe, key, value.ptr, (int)value.len);
}

/* The fields of the PDU that become options of the entry. */
void set_options(connectorthread_t *ct, smpp_op_t *op, QE *qe, bool proxied)
{
  connectorchild_t *cc = ct->cc;
  connector_t *c = cc->connector;
  const char *forced = yrp_oh_get(&c->oh_forced, YRP_KEY_SERVICETYPEIN);
  if (forced != nullptr && forced[0] != '\0')
    qe_option_replace(qe, YRP_KEY_SERVICETYPE, forced);
  else if (op->service_type.len > 0)
    qe_option_replace(qe, YRP_KEY_SERVICETYPE, text_of(op->service_type));
  if (op->data_coding >= 0)
    qe_parsedcs(qe, op->data_coding);
  if (op->esm_class >= 0) {
    if ((op->esm_class & 0x80) != 0)
      qe_option_replaceint(qe, YRP_KEY_REPLYPATH, 1);
    if ((unsigned)op->header.command_id != SMPP_DELIVER_SM && (op->esm_class & 0x03) != 0)
      qe_option_replaceint(qe, YRP_KEY_MESSAGEMODE, op->esm_class & 0x03);
  }
  add_hex_option(qe, YRP_KEY_SOURCESUBADDRESS, op->source_sub_address);
  add_hex_option(qe, YRP_KEY_DESTSUBADDRESS, op->dest_sub_address);
  if (op->sourceport >= 0)
    qe_option_replaceint(qe, YRP_KEY_SOURCEPORT, op->sourceport);
  if (op->destport >= 0)
    qe_option_replaceint(qe, YRP_KEY_DESTPORT, op->destport);
  if (op->priority_flag > 0)
    qe_option_replaceint(qe, YRP_KEY_PRIORITY, 1);
  if (op->protocol_id > 0)
    qe_option_replaceint(qe, YRP_KEY_PROTOCOLID, op->protocol_id);
  if (op->registered_delivery > 0) {
    static const int kFinal[] = {0, 1, 8, 16};
    int dlr = kFinal[op->registered_delivery & 0x03];
    if ((op->registered_delivery & 0x10) != 0)
      dlr |= 2;
    qe_option_replaceint(qe, YRP_KEY_DLR, dlr);
  }
  time_t now = xgetsecs2(__func__);
  if (op->schedule_delivery_time.len > 0) {
    CCLOG(cc, XL_DEBUG2, "got delivery time `%s'", text_of(op->schedule_delivery_time));
    int offset = smpp_parsevp(cc, text_of(op->schedule_delivery_time), now);
    if (offset > 0)
      qe_option_replacetime(qe, YRP_KEY_DELTIME, (int64_t)now + offset);
  }
  int vp = (int)0x80000000u;
  if (op->validity_period.len == 16)
    vp = smpp_parsevp(cc, text_of(op->validity_period), now);
  else if (op->qos_time_to_live != (int)0x80000000u && op->qos_time_to_live >= 0)
    vp = op->qos_time_to_live;
  if (proxied) {
    if (vp != (int)0x80000000u)
      qe_option_replaceint(qe, YRP_KEY_VP, vp);
  } else {
    connector_checkvp(cc, qe, vp);
  }
  if (op->sar_total_segments >= 0)
    qe_option_replaceint(qe, YRP_KEY_CONCATSMSMAX, op->sar_total_segments);
  if (op->sar_segment_seqnum >= 0)
    qe_option_replaceint(qe, YRP_KEY_CONCATSMSSEQ, op->sar_segment_seqnum);
  if (op->sar_msg_ref_num >= 0)
    qe_option_replaceint(qe, YRP_KEY_CONCATSMSREF, op->sar_msg_ref_num);
  if (op->dest_addr_subunit > 0)
    qe_option_replaceint(qe, YRP_KEY_MSGCLASS, op->dest_addr_subunit - 1);
  if (op->oh != nullptr) {
    int n = 0;
    const char *ussd = yrp_oh_get2(op->oh, SMPP_TAG_USSDSERVICEOP, &n);
    if (ussd != nullptr && n >= 1)
      qe_option_replaceint(qe, YRP_KEY_SMPP_USSD_SERVICE_OP, (unsigned char)ussd[0]);
  }
  add_hex_option(qe, YRP_KEY_ITSSESSIONINFO, op->its_session_info);
  if (op->billing_id.len >= 2)
    qe_option_add2(qe, YRP_KEY_BILLINGID, op->billing_id.ptr + 1, (int)op->billing_id.len - 1);
}

/* Unknown TLVs of the PDU carried through as SMPPOPTION "key:hex". */
void add_custom_options(smpp_op_t *op, QE *qe)
{
  if (op->oh == nullptr)
    return;
  static const char digits[] = "0123456789abcdef";
  for (int i = 0; i < op->oh->noptions; i++) {
    yrp_option_t *o = op->oh->options[i];
    if (o == nullptr || (o->flags & YRP_OPTION_DELETED) != 0 || o->key < 0x1400 || o->key > 0x10000)
      continue;
    std::string text = std::to_string(o->key) + ":";
    for (size_t j = 0; j < o->vbuf.len; j++) {
      unsigned char b = (unsigned char)o->vbuf.ptr[j];
      text += digits[b >> 4];
      text += digits[b & 15];
    }
    qe_option_add(qe, YRP_KEY_SMPPOPTION, text.c_str());
  }
}

} // namespace

extern "C" {

int smpp_parsevp(connectorchild_t *cc, const char *text, time_t now)
{
  if (text == nullptr)
    return -1;
  int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0, tenths = 0, quarters = 0;
  char type = 0;
  sscanf(text, "%02d%02d%02d%02d%02d%02d%01d%02d%c", &year, &month, &day, &hour, &minute, &second, &tenths,
         &quarters, &type);
  long tzdiff = (long)quarters * 900;
  long tzadjust = 0;
  long vp = 0;
  long xvp = 0;
  if (type == 'R') {
    vp = year * 32140800L + month * 2678400L + day * 86400L + hour * 3600L + minute * 60L + second;
  } else if (type == '+' || type == '-') {
    if (type == '-')
      tzdiff = -tzdiff;
    struct tm tm {};
    tm.tm_year = year < 50 ? year + 100 : year;
    tm.tm_mon = month - 1;
    tm.tm_mday = day;
    tm.tm_hour = hour;
    tm.tm_min = minute;
    tm.tm_sec = second;
    struct tm local {};
    localtime_r(&now, &local);
    tm.tm_isdst = local.tm_isdst;
    time_t t = mktime(&tm);
    tzadjust = local.tm_gmtoff;
    xvp = (long)t + tzadjust - tzdiff;
    vp = xvp - (long)now;
  }
  CCLOG(cc, XL_DEBUG, "timebuf=%s xvp=%lu now=%lu type=%c tzdiff=%d tzadjust=%d => vp=%d", text,
          (unsigned long)xvp, (unsigned long)now, type != 0 ? type : ' ', (int)tzdiff, (int)tzadjust, (int)vp);
  return (int)vp;
}

int smpp_set_message(connectorthread_t *ct, QE *qe, const char *bytes, int len, int udhi)
{
  connectorchild_t *cc = ct->cc;
  connector_t *c = cc->connector;
  bool cdma = (connector_getflags(c, 0) & CONNF_CDMA) != 0;
  int udhlen = 0;
  if (!cdma && udhi && (len < 1 || (unsigned char)bytes[0] + 1 > len))
    return SMPP_ESME_RINVOPTPARSTREAM; // the header runs past the message
  if (cdma || udhi) {
    udh_t *udh = len > 0 ? qe_update_udh(qe, bytes, &udhlen, len, cdma ? 1 : 0) : nullptr;
    if (cdma)
      CCLOG(cc, XL_DEBUG, "cdma udhlen=%d", udhlen);
    else
      CCLOG(cc, XL_DEBUG, "udhlen=%d", udhlen);
    if (udhlen > 0 && udh == nullptr)
      return SMPP_ESME_RINVOPTPARSTREAM;
    if (udhlen > len)
      return SMPP_ESME_RINVOPTPARSTREAM;
    if (udhlen > 0)
      qe_option_replace2(qe, YRP_KEY_ORIGINAL_UDH, bytes, udhlen);
  }
  int left = connector_formatmessage_in(cc, qe, bytes + udhlen, len - udhlen);
  if ((connector_getflags(c, 0) & CONNF_REJECT_EMPTY) != 0 && left <= 0) {
    const char *dest = qe_option_get(qe, YRP_KEY_DESTADDR);
    if (dest != nullptr)
      CCLOG(cc, XL_WARNING, "rejecting empty message to %s on the way in", dest);
    else
      CCLOG(cc, XL_WARNING, "rejecting empty message on the way in");
    return SMPP_ESME_RINVMSGLEN;
  }
  return 0;
}

void smpp_add_message_id(connectorthread_t *ct, int64_t number, const char *id, smpp_op_t *resp)
{
  if ((unsigned)resp->header.command_id == (SMPP_RESP | SMPP_DELIVER_SM))
    return;
  resp->messageid.len = 0;
  if ((connector_getflags(ct->cc->connector, 0) & CONNF_HEXID) != 0) {
    char text[32];
    snprintf(text, sizeof text, "%" PRIX64, (uint64_t)number);
    vbuf_append(&resp->messageid, text);
  } else {
    vbuf_append(&resp->messageid, id != nullptr ? id : "");
  }
}

int smpp_handle_submit(connectorthread_t *ct, smpp_op_t *op, smpp_op_t *resp, connectorchild_t *proxy, vbuf_t *id,
                       int *deferred)
{
  connectorchild_t *cc = ct->cc;
  connector_t *c = cc->connector;
  CCLOG(cc, XL_DEBUG, "enter op 0x%02lx", (unsigned long)(unsigned)op->header.command_id);
  throttle_control_cc(cc);
  if (connectors_totalqueuesizeexceeded(c, ct))
    return SMPP_ESME_RMSGQFUL;
  // The submissions read behind this one get their ids from the same
  // synced reservation of the id file.
  qe_db_expect_ids(operations_read_ahead(cc));
  // Not yet stored: freed without unlinking on every way out unless handed on.
  qe_holder holder(connector_createqe(cc), 0);
  QE *qe = holder.get();
  if (qe == nullptr)
    return SMPP_ESME_RSYSERR;
  int forced = 0;
  int rc = connector_setaddresses(cc, qe, text_of(op->sourceaddr), text_of(op->destaddr), &forced);
  if (rc != 0)
    return rc == INTAKE_DEST_REFUSED     ? SMPP_ESME_RINVDSTADR
           : rc == INTAKE_SOURCE_REFUSED ? SMPP_ESME_RINVSRCADR
                                         : SMPP_ESME_RSYSERR;
  connector_setaddrton(c, qe, ADDR_SOURCE, ADDR_IN, forced ? -1 : op->sourceaddrton);
  connector_setaddrnpi(c, qe, ADDR_SOURCE, ADDR_IN, forced ? -1 : op->sourceaddrnpi);
  connector_setaddrton(c, qe, ADDR_DEST, ADDR_IN, op->destaddrton);
  connector_setaddrnpi(c, qe, ADDR_DEST, ADDR_IN, op->destaddrnpi);
  set_options(ct, op, qe, proxy != nullptr);
  int len = 0;
  const char *message = smpp_op_message(op, &len);
  rc = smpp_set_message(ct, qe, message != nullptr ? message : "", message != nullptr ? len : 0,
                        op->esm_class >= 0 && (op->esm_class & 0x40) != 0);
  if (rc != 0)
    return rc;
  if ((connector_getflags(c, 1) & CONNF2_ALLOW_CUSTOM_OPTIONS_IN) != 0)
    add_custom_options(op, qe);
  rc = connector_plugin(cc, 1, qe, nullptr);
  if (rc != 0)
    return rc < 0 ? SMPP_ESME_RSYSERR : rc;
  if (op->more_messages_to_send >= 0)
    qe_option_replaceint(qe, YRP_KEY_MMS, op->more_messages_to_send);

  if (proxy != nullptr) {
    // The partner's answer decides: ours goes out when it arrives.
    qe->proxydata = smpp_pd_create(cc, op->header.command_id, op->header.trn);
    qe->post_response = smpp_post_response;
    if (deferred != nullptr)
      *deferred = 1;
  }
  char mergeid[40] = "";
  int64_t number = qe_id_i(qe);
  std::string idtext = qe_id_s(qe);
  // merge_in_add and the intake take the entry over whatever they answer.
  if (merge_in_add(ct, qe, mergeid) == 1) {
    holder.release();
    idtext = mergeid;
    number = 0;
  } else {
    qeid_t qid{};
    rc = connector_handle_received(cc, holder.release(), &qid);
    if (rc != 0) {
      // A refused entry is not answered later by anyone.
      if (deferred != nullptr)
        *deferred = 0;
      return rc == ADDQE_NOPROXY || rc == ADDQE_NOROUTE ? SMPP_ESME_RINVNUMMSGS
             : rc == INTAKE_EXPIRED                      ? SMPP_ESME_RINVEXPIRY
                                                         : SMPP_ESME_RMSGQFUL;
    }
    number = qid.i;
    if (qid.s[0] != '\0')
      idtext = qid.s;
  }
  if (id != nullptr) {
    id->len = 0;
    vbuf_append(id, idtext.c_str());
  }
  if (proxy == nullptr)
    smpp_add_message_id(ct, number, idtext.c_str(), resp);
  return 0;
}

int smpp_handle_query(connectorthread_t *ct, smpp_op_t *op, smpp_op_t *resp)
{
  connectorchild_t *cc = ct->cc;
  const char *id = text_of(op->messageid);
  char *end = nullptr;
  long number = strtol(id, &end, 10);
  resp->messageid.len = 0;
  resp->error_code = 0;
  if (id[0] == '\0' || *end != '\0' || number <= 0) {
    resp->message_state = 0;
    return SMPP_ESME_RINVMSGID;
  }
  CCLOG(cc, XL_DEBUG, "smscid=%ld", number);
  int status = YRP_STATUS_UNKNOWN;
  routelogentry_t *entry = routelog_find(id);
  // Another user's message is not found: ids are not to be probed.
  if (entry != nullptr && owned_by(yrp_oh_get(&entry->oh, YRP_KEY_USERNAME), ct))
    status = yrp_oh_getint(&entry->oh, YRP_KEY_STATUS, YRP_STATUS_UNKNOWN);
  else
    CCLOG(cc, XL_DEBUG2, "can't find message %s", id);
  routelogentry_free(entry);
  vbuf_append(&resp->messageid, id);
  resp->message_state = smpp_statusfromyrp(status);
  return 0;
}

int smpp_handle_cancel(connectorthread_t *ct, smpp_op_t *op, smpp_op_t *resp)
{
  (void)resp;
  connectorchild_t *cc = ct->cc;
  CCLOG(cc, XL_DEBUG, "enter source `%s' dest `%s' id `%s'", text_of(op->sourceaddr), text_of(op->destaddr),
          text_of(op->messageid));
  vbuf_t source, dest;
  vbuf_init0(&source);
  vbuf_init0(&dest);
  vbuf_appendbuf(&source, &op->sourceaddr);
  vbuf_appendbuf(&dest, &op->destaddr);
  int status = 0;
  int rc = connector_formatsource(cc, &source, YRP_MSGTYPE_DELETE, nullptr);
  if (rc != 0) {
    connector_log(XL_INFO, CONNECTOR_EVENT_DELETE, cc, logdata_create2(0, rc, text_of(source)));
    status = SMPP_ESME_RINVSRCADR;
  } else if ((rc = connector_formatdest(cc, &dest, YRP_MSGTYPE_DELETE)) != 0) {
    connector_log(XL_INFO, CONNECTOR_EVENT_DELETE, cc, logdata_create2(0, rc, text_of(dest)));
    status = SMPP_ESME_RINVDSTADR;
  } else {
    std::string what;
    auto part = [&](const char *name, const vbuf_t &v) {
      if (v.len == 0)
        return;
      if (!what.empty())
        what += ", ";
      what += name;
      what += text_of(v);
    };
    part("sourceaddr=", source);
    part("destaddr=", dest);
    part("messageid=", op->messageid);
    if (what.empty()) {
      status = SMPP_ESME_RCANCELFAIL;
    } else {
      connector_log(XL_INFO, CONNECTOR_EVENT_DELETE, cc, logdata_create2(LOGDATA_OK, 0, what.c_str()));
      pbuf_t *forward = nullptr;
      // The matcher acts only on the messages of this session's user.
      pbuf_t *done = dlr_delete_qe(cc, source.len > 0 ? text_of(source) : nullptr,
                                   dest.len > 0 ? text_of(dest) : nullptr,
                                   op->messageid.len > 0 ? text_of(op->messageid) : nullptr, &forward);
      int ndone = pbuf_size(done), nforward = pbuf_size(forward);
      CCLOG(cc, XL_DEBUG, "got %d responses, %d to forward", ndone, nforward);
      dlr_forward_cancel(cc, forward, op->sourceaddrton, op->sourceaddrnpi);
      pbuf_free(done);
      pbuf_free(forward);
      // Nothing of this user's matched: the message is not found for them.
      if (ndone + nforward == 0)
        status = SMPP_ESME_RINVMSGID;
    }
  }
  vbuf_freeptr(&source);
  vbuf_freeptr(&dest);
  return status;
}

int smpp_handle_replace(connectorthread_t *ct, smpp_op_t *op, smpp_op_t *resp)
{
  (void)resp;
  connectorchild_t *cc = ct->cc;
  CCLOG(cc, XL_DEBUG, "enter messageid=`%s' source=`%s'", text_of(op->messageid), text_of(op->sourceaddr));
  if (op->messageid.len == 0)
    return SMPP_ESME_RINVMSGID;
  qe_match_t match{};
  match.cc = cc;
  match.id = text_of(op->messageid);
  match.source = text_of(op->sourceaddr);
  // Only an entry that carries this id may match, never one without any.
  match.flags = 0x04;
  connector_find_qe(&match);
  QE *qe = match.qe;
  if (qe == nullptr)
    return SMPP_ESME_RINVMSGID;
  connector_t *target = match.target != nullptr ? match.target : cc->connector;
  if (!owned_by(qe_option_get(qe, YRP_KEY_USERNAME), ct)) {
    // Someone else's message goes back untouched and is not found.
    connector_addqe(target, qe);
    return SMPP_ESME_RINVMSGID;
  }
  CCLOG(cc, XL_DEBUG2, "found qe %s", qe_id_s(qe));
  int len = 0;
  const char *message = smpp_op_message(op, &len);
  if (message != nullptr && len > 0) {
    qe_option_delete(qe, YRP_KEY_MESSAGE);
    connector_formatmessage_in(cc, qe, message, len);
  }
  dlr_modify_status(cc, qe, op->registered_delivery > 0);
  connector_addqe(target, qe);
  return 0;
}

} // extern "C"
