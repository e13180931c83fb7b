/*
 * ois_session.cpp - the session half of the OIS driver: the driver slots,
 * the builders of outgoing operations from PDUs, and the dispatcher of
 * received operations with the answer of each.
 *
 * One driver serves both roles. On an outgoing connector the gateway logs
 * in (unless it has no USERNAME) and submits; on an incoming connector
 * clients log in and submit, and the gateway hands messages to them as
 * DELIVERSM. Where the incoming connector has users, a SUBMITSM or
 * DELIVERSM of a session that has not logged in is refused (RESULT 1).
 * A received operation whose body does not hold together (an address or
 * a text running past the body, a septet count the text cannot hold) is
 * refused with RESULT 3 and nothing of it is read beyond its body.
 *
 * OIS carries no delivery reports: a report routed to an OIS connector is
 * refused by the send slot (and so ended with its event-log line), never
 * written as a DELIVERSM that a client would take for a message.
 */
#include <climits>
#include <cstring>

#include "accessuser.h"
#include "gsm.h"
#include "ois_private.h"
#include "qe_holder.h"
#include "queuetype.h"
#include "recode.h"
#include "scoped.h"
#include "seqno.h"
#include "threadtype.h"
#include "throttle.h"
#include "udh.h"
#include "xstring.h"
#include "xtime.h"

namespace {

using ois::OpHolder;

// The send slot's refusal of an entry the protocol cannot carry (a report),
// as the SMPP driver answers a receipt it has no command for.
constexpr int kNoReports = 6;

const char *text_of(const vbuf_t &b)
{
  return vbuf_notnull(&b);
}

void set_text(vbuf_t *b, const char *text, int len = -1)
{
  b->len = 0;
  if (b->ptr != nullptr)
    b->ptr[0] = '\0';
  if (text != nullptr)
    vbuf_append2(b, text, len < 0 ? (int)strlen(text) : len);
}

/* An address with the connector's outgoing TON and NPI, cut to 18
 * characters. */
void ois_set_address(connector_t *c, QE *qe, const vbuf_t *addr, int sourcedest, ois_op_t *op)
{
  bool dest = sourcedest == ADDR_DEST;
  int ton = connector_getaddrton(c, qe, sourcedest, ADDR_OUT, addr);
  int npi = connector_getaddrnpi(c, qe, sourcedest, ADDR_OUT, addr);
  int len = addr->len > 18 ? 18 : (int)addr->len;
  const char *text = addr->ptr;
  if (len == 0 && !dest) {
    text = "0"; // the originator is never empty on the wire
    len = 1;
  }
  if (dest) {
    set_text(&op->msisdn, text, len);
    op->dest_addr_ton = (yrp_addrton_t)ton;
    op->dest_addr_npi = (int16_t)npi;
  } else {
    set_text(&op->orig_addr, text, len);
    op->orig_addr_ton = (yrp_addrton_t)ton;
    op->orig_addr_npi = (int16_t)npi;
  }
}

void ois_set_vp(connector_t *c, QE *qe, ois_op_t *op)
{
  int vp = connector_get_vp(c, qe);
  if (vp > 0) {
    op->vp_type = 2;
    op->vp_relative = (uint8_t)gsm340_calcvp(vp);
  } else {
    op->vp_type = 0;
  }
}

int ois_calc_submissionoptions(QE *qe, const qepdu_t *pdu)
{
  int options = 0;
  if (qe_option_getint(qe, YRP_KEY_REPLYPATH, 0) > 0)
    options |= 0x1;
  if (pdu->udh != nullptr)
    options |= 0x2;
  options += qe_option_getint(qe, YRP_KEY_CHARCODE, 0) != 0 ? 0x10 : 0x08;
  return options;
}

/* The header bytes (length byte first) and the message of a PDU. */
void user_data(const qepdu_t *pdu, vbuf_t *out, int *udhlen)
{
  if (pdu->udh != nullptr)
    udh_generate(pdu->udh, out);
  *udhlen = (int)out->len;
  vbuf_append2(out, pdu->msg.ptr, (int)pdu->msg.len);
}

/* What SUBMITSM and EXTSUBMITSM share. */
int build_submit(connectorthread_t *ct, qepdu_t *pdu, ois_op_t *op, int code)
{
  connectorchild_t *cc = ct->cc;
  connector_t *c = cc->connector;
  QE *qe = pdu->qe;
  op->header.operation = code;
  op->header.result = 0;
  op->header.quz_op = code;
  int udhlen = 0;
  user_data(pdu, &op->sm_text, &udhlen);
  if (code == OIS_OP_SUBMITSM)
    CCLOG(cc, XL_DEBUG2, "udhlen=%d", udhlen);
  if (op->sm_text.len == 0)
    return 11;
  op->sm_text_size_c = (int16_t)(op->sm_text.len > 255 ? 255 : op->sm_text.len);
  ois_set_address(c, qe, &pdu->destaddr, ADDR_DEST, op);
  ois_set_address(c, qe, &pdu->sourceaddr, ADDR_SOURCE, op);
  op->dup_msg_behavior = 2;
  op->sme_ref_no = (uint32_t)qe_id_i(qe) & 0x7fffffffu;
  op->priority = (int8_t)connector_getpriovalue(cc, qe, 1, 0);
  ois_set_vp(c, qe, op);
  op->dcs = (uint8_t)qe_calculate_dcs(ct, qe, pdu->charcode);
  op->status_report_request = pdu->dlr > 0 ? 255 : 0;
  op->protocol_id = (int16_t)connector_getprotocolid(c, qe, 0);
  op->submission_options = (int16_t)ois_calc_submissionoptions(qe, pdu);
  return 0;
}

void prepare_response(const ois_op_t *op, ois_op_t *resp)
{
  resp->header.result = 1;
  resp->header.operation = op->header.operation;
  resp->header.quz_op = op->header.operation + OIS_OP_RESULT;
  resp->header.trn = op->header.trn;
  resp->result = OIS_RESULT_REFUSED;
}

/* The bytes of a received text: DELIVERSM texts unpacked from septets and
 * unescaped, SUBMITSM texts as they are. false for a septet count the
 * text cannot hold. */
bool received_text(connectorchild_t *cc, const ois_op_t *op, vbuf_t *out)
{
  const vbuf_t &text = op->sm_text;
  if (op->header.operation != OIS_OP_DELIVERSM) {
    vbuf_append2(out, text.ptr, (int)text.len);
    return true;
  }
  int count = op->sm_text_size_c;
  int outsize = 2 * (int)text.len + 1;
  stack_vbuf<512> septets;
  vbuf_ensure(septets, (unsigned)outsize + 1);
  int n = gsm_decode2(reinterpret_cast<const unsigned char *>(text.ptr), (int)text.len, septets->ptr, outsize,
                      count, 0);
  if (n < 0) {
    CCLOG(cc, XL_WARNING, "SMTEXTSIZEC %d asks for more septets than %d bytes of text hold", count,
           (int)text.len);
    return false;
  }
  ois_decode_message(septets->ptr, n, out);
  return true;
}

} // namespace

extern "C" {

/* ---- the slots ---- */

int ois_refuse_busy(int fd, const unsigned char *bytes, size_t len)
{
  // The first operation's header: transaction number (4 bytes, little
  // endian), result flag, code. A request is answered with its result:
  // RESULT 1, refused.
  if (len < 10 || bytes[4] != 0)
    return 0;
  unsigned char answer[11] = {bytes[0], bytes[1], bytes[2], bytes[3], 1, bytes[5], 0, 0, 1, 0, 1};
  connector_write_refusal(fd, answer, sizeof answer, __func__);
  return 1;
}

const connector_driver_t ois_driver = {
    .name = "OIS",
    .setup = ois_func_setup,
    .login = ois_login,
    .send = ois_send,
    .keepalive = nullptr,
    .pollreceive = nullptr,
    .readoperation = ois_readop,
    .logout = nullptr,
    .serve = nullptr,
    .refuse = ois_refuse_busy,
    .run = nullptr,
    .update_id = nullptr,
    .update_retries = nullptr,
    .clear_trn = nullptr,
    .trninfo_init = nullptr,
    .trninfo_free = nullptr,
    .load_maps = nullptr,
    .map_readers = nullptr,
    .cleanup = nullptr,
    .configure = nullptr,
    .configured = nullptr,
    .transport = nullptr,
    .refuse_answer = nullptr,
};

void ois_func_setup(connector_t *connector)
{
  if (connector != nullptr)
    connector->driver = &ois_driver;
}

int ois_login(connectorthread_t *ct, QE *qe)
{
  (void)qe;
  connectorchild_t *cc = ct->cc;
  connector_t *c = cc->connector;
  CCLOG(cc, XL_DEBUG, "login");
  int len = 0;
  const char *user = connector_option_get2(c, YRP_KEY_USERNAME, &len);
  if (user == nullptr || len == 0) {
    // Nothing to log in with: the session is usable at once. The bind
    // type comes first: a reader of the state never sees BOUND without it.
    cc_setbindtype(cc, BINDTYPE_TRX);
    cc_setstate(cc, KJOTHREADSTATE_BOUND);
    return 0;
  }
  OpHolder<256> holder;
  ois_op_t *op = &holder.op;
  op->header.operation = OIS_OP_LOGIN;
  op->header.result = 0;
  op->header.quz_op = OIS_OP_LOGIN;
  set_text(&op->username, user, len);
  int plen = 0;
  const char *password = connector_option_get2(c, YRP_KEY_PASSWORD, &plen);
  // Exactly six bytes on the wire: cut, or filled with blanks.
  char six[7] = "      ";
  if (password != nullptr)
    memcpy(six, password, (size_t)(plen > 6 ? 6 : plen));
  set_text(&op->password, six, 6);
  return ois_push_op(ct, op, nullptr, 0, 0);
}

int ois_op_submit_sm(connectorthread_t *ct, qepdu_t *qepdu, ois_op_t *op)
{
  int rc = build_submit(ct, qepdu, op, OIS_OP_SUBMITSM);
  op->sub_logical_sme_number = 0;
  return rc;
}

int ois_op_extsubmit_sm(connectorthread_t *ct, qepdu_t *qepdu, ois_op_t *op)
{
  int rc = build_submit(ct, qepdu, op, OIS_OP_EXTSUBMITSM);
  op->optional_field_ind = 0;
  return rc;
}

int ois_op_deliver_sm(connectorthread_t *ct, qepdu_t *qepdu, ois_op_t *op)
{
  connectorchild_t *cc = ct->cc;
  connector_t *c = cc->connector;
  QE *qe = qepdu->qe;
  op->header.operation = OIS_OP_DELIVERSM;
  op->header.result = 0;
  op->header.quz_op = OIS_OP_DELIVERSM;
  stack_vbuf<512> bytes;
  int udhlen = 0;
  user_data(qepdu, bytes, &udhlen);
  if (bytes->len == 0)
    return 11;
  stack_vbuf<512> escaped;
  int n = ois_encode_message(reinterpret_cast<const unsigned char *>(bytes->ptr), (int)bytes->len, escaped);
  // SMTEXTSIZEC is one byte: a longer text would go out with a wrapped
  // count and arrive cut. It is refused like an empty one.
  if (n > 255) {
    CCLOG(cc, XL_WARNING, "message %s needs %d characters escaped, more than 255: not sent", qe_id_s(qe), n);
    return 11;
  }
  op->sm_text_size_c = (int16_t)n;
  vbuf_ensure(&op->sm_text, (unsigned)GSM_PACKED_OCTETS(n, 0) + 1);
  int packed = gsm_encode2(escaped->ptr, reinterpret_cast<unsigned char *>(op->sm_text.ptr), n, 0);
  op->sm_text.len = (unsigned)packed;
  op->sm_text.ptr[packed] = '\0';
  ois_set_address(c, qe, &qepdu->destaddr, ADDR_DEST, op);
  ois_set_address(c, qe, &qepdu->sourceaddr, ADDR_SOURCE, op);
  op->smsc_ref_no = (uint32_t)qe_id_i(qe) & 0x7fffffffu;
  op->dcs = (uint8_t)qe_calculate_dcs(ct, qe, qepdu->charcode);
  op->protocol_id = (int16_t)connector_getprotocolid(c, qe, 0);
  op->additional_info = qepdu->udh != nullptr ? 3 : 1;
  set_text(&op->accept_time, ois::kZeroTime);
  set_text(&op->invoke_time, ois::kZeroTime);
  return 0;
}

int ois_send(connectorthread_t *ct, qepdu_t *qepdu)
{
  connectorchild_t *cc = ct->cc;
  connector_t *c = cc->connector;
  int msgtype = qe_option_getint(qepdu->qe, YRP_KEY_MSGTYPE, YRP_MSGTYPE_NORMAL);
  if (msgtype == YRP_MSGTYPE_DLR || msgtype == YRP_MSGTYPE_TUNNEL_DLR) {
    CCLOG(cc, XL_INFO, "report %s dropped: OIS carries no reports", qe_id_s(qepdu->qe));
    return kNoReports;
  }
  int smscop = qe_option_getint(qepdu->qe, YRP_KEY_SMSCOP, c->smscop);
  OpHolder<256> holder;
  int rc;
  if (smscop == 2)
    rc = ois_op_extsubmit_sm(ct, qepdu, &holder.op);
  else if (smscop == 1 && c->type == CONNECTOR_TYPE_INCOMING)
    rc = ois_op_deliver_sm(ct, qepdu, &holder.op);
  else if (smscop == 1)
    rc = ois_op_submit_sm(ct, qepdu, &holder.op);
  else
    return -1;
  if (rc != 0)
    return rc;
  return ois_push_op(ct, &holder.op, qepdu, 1, 0);
}

int ois_readop(connectorthread_t *ct, void *deadline)
{
  connectorchild_t *cc = ct->cc;
  OpHolder<4096> holder;
  int rc = ois_read_operation(ct, &holder.op, static_cast<deadline_t *>(deadline));
  CCLOG(cc, XL_DEBUG, "read_operation returned %d", rc);
  if (rc != 0)
    return rc;
  ct_process_profiled(
      ct, ois_opname(holder.op.header.quz_op),
      [](connectorthread_t *t, void *op, vbuf_t *text) { ois_process(t, static_cast<ois_op_t *>(op), text); },
      &holder.op);
  return 0;
}

int ois_handle_submit(connectorthread_t *ct, ois_op_t *op, QE **out)
{
  connectorchild_t *cc = ct->cc;
  connector_t *c = cc->connector;
  CCLOG(cc, XL_DEBUG, "enter");
  throttle_control_cc(cc);
  if (connectors_totalqueuesizeexceeded(c, ct))
    return OIS_RESULT_INVALID;
  qe_holder qe(connector_createqe(cc), 0);
  if (!qe)
    return OIS_RESULT_INVALID;
  int forced = 0;
  if (connector_setaddresses(cc, qe.get(), text_of(op->orig_addr), text_of(op->msisdn), &forced) != 0)
    return OIS_RESULT_INVALID;
  qe_parsedcs(qe.get(), op->dcs);
  int orig_ton = forced ? -1 : op->orig_addr_ton == 0 ? -1 : (int)op->orig_addr_ton;
  int orig_npi = forced ? -1 : op->orig_addr_npi == 0 ? -1 : (int)op->orig_addr_npi;
  connector_setaddrton(c, qe.get(), ADDR_SOURCE, ADDR_IN, orig_ton);
  connector_setaddrnpi(c, qe.get(), ADDR_SOURCE, ADDR_IN, orig_npi);
  connector_setaddrton(c, qe.get(), ADDR_DEST, ADDR_IN, op->dest_addr_ton == 0 ? -1 : (int)op->dest_addr_ton);
  connector_setaddrnpi(c, qe.get(), ADDR_DEST, ADDR_IN, op->dest_addr_npi == 0 ? -1 : (int)op->dest_addr_npi);
  if (op->priority == 0)
    qe_option_replaceint(qe.get(), YRP_KEY_PRIORITY, 1);
  if (op->protocol_id >= 0)
    qe_option_replaceint(qe.get(), YRP_KEY_PROTOCOLID, op->protocol_id);
  connector_checkvp(cc, qe.get(), op->vp_type == 2 ? gsm340_parsevp(op->vp_relative) : INT_MIN);
  bool udhi = false;
  for (int options : {(int)op->submission_options, (int)op->additional_info}) {
    if (options < 0)
      continue;
    if ((options & 0x1) != 0)
      qe_option_replaceint(qe.get(), YRP_KEY_REPLYPATH, 1);
    if ((options & 0x2) != 0)
      udhi = true;
  }
  if (op->status_report_request > 0)
    qe_option_replaceint(qe.get(), YRP_KEY_DLR, 1);

  stack_vbuf<512> bytes;
  if (op->sm_text.len > 0 && !received_text(cc, op, bytes))
    return OIS_RESULT_INVALID;
  int len = (int)bytes->len;
  int udhlen = 0;
  if (udhi) {
    // The header's own length byte must leave it inside the text.
    if (len < 1 || (unsigned char)bytes->ptr[0] + 1 > len)
      return OIS_RESULT_INVALID;
    udh_t *udh = qe_update_udh(qe.get(), bytes->ptr, &udhlen, len, 0);
    if (udh == nullptr || udhlen > len)
      return OIS_RESULT_INVALID;
    qe_option_replace2(qe.get(), YRP_KEY_ORIGINAL_UDH, bytes->ptr, udhlen);
  }
  CCLOG(cc, XL_DEBUG, "len=%d, udhlen=%d", len, udhlen);
  // Text in the default alphabet comes as GSM codes, one per byte, unless
  // the connector says otherwise.
  if (qe_option_getint(qe.get(), YRP_KEY_CHARCODE, 0) == 0 && c->default_charcode_text_in <= 0)
    qe_option_replaceint(qe.get(), YRP_KEY_CHARCODE, CHARCODE_GSM7);
  connector_formatmessage_in(cc, qe.get(), bytes->ptr + udhlen, len - udhlen);
  int rc = connector_plugin(cc, 1, qe.get(), nullptr);
  if (rc != 0)
    return rc < 0 ? OIS_RESULT_PLUGIN : rc;
  *out = qe.release();
  return OIS_RESULT_OK;
}

int ois_process(connectorthread_t *ct, ois_op_t *op, vbuf_t *proftext)
{
  connectorchild_t *cc = ct->cc;
  connector_t *c = cc->connector;
  ct_update(ct);
  int code = op->header.quz_op;
  CCLOG(cc, XL_DEBUG, "operation %d (%s) trn %d", code, ois_opname(code), op->header.trn);
  ois_pdudump(cc, 1, op);
  bool request = op->header.result == 0;
  bool incoming = c->type == CONNECTOR_TYPE_INCOMING;
  OpHolder<256> holder;
  ois_op_t *resp = &holder.op;
  if (request)
    prepare_response(op, resp);
  QE *received = nullptr;
  bool refused_login = false;
  int status = 0;

  switch (code) {
  case OIS_OP_SUBMITSM:
  case OIS_OP_DELIVERSM:
    if (incoming && ct->state != KJOTHREADSTATE_BOUND) {
      // Where the connector has users, only a logged-in client submits.
      CCLOG(cc, XL_WARNING, "%s from a session not logged in refused", ois_opname(code));
    } else if (op->malformed) {
      CCLOG(cc, XL_WARNING, "%s trn %d does not hold together, refused", ois_opname(code), op->header.trn);
      resp->result = OIS_RESULT_INVALID;
    } else if (cc_check_credits(cc) == 0) {
      resp->result = (int8_t)ois_handle_submit(ct, op, &received);
    }
    break;
  case OIS_OP_LOGIN: {
    const char *user = text_of(op->username);
    if (profiling_enabled && proftext != nullptr) {
      vbuf_append(proftext, " for user ");
      vbuf_append(proftext, user);
    }
    // The bind type is set before a passed login binds the session.
    cc_setbindtype(cc, BINDTYPE_TRX);
    if (!op->malformed && accessuser_login(cc, user, text_of(op->password)) == 0) {
      resp->result = OIS_RESULT_OK;
    } else {
      refused_login = true;
    }
    break;
  }
  case OIS_OP_SUBMITSM_RESP:
  case OIS_OP_DELIVERSM_RESP:
  case OIS_OP_EXTSUBMITSM_RESP:
    if (op->malformed)
      CCLOG(cc, XL_WARNING, "%s trn %d does not hold together, taking RESULT %d", ois_opname(code), op->header.trn,
             op->result);
    status = op->result;
    break;
  case OIS_OP_LOGIN_RESP:
    if (incoming) {
      CCLOG(cc, XL_ERROR, "Invalid bind response from IP %s.", cc->remoteip != nullptr ? cc->remoteip : "");
      connector_connect_error(cc, nullptr, CONNECTOR_EVENT_LOGIN, 0, 1);
      return 0;
    }
    status = op->result;
    if (status == 0) {
      connector_log(XL_INFO, CONNECTOR_EVENT_LOGIN, cc, logdata_create1(LOGDATA_OK, 0));
      cc_setbindtype(cc, BINDTYPE_TRX);
      cc_setstate(cc, KJOTHREADSTATE_BOUND);
      cc->failedconnects = 0;
    } else {
      connector_connect_error(cc, nullptr, CONNECTOR_EVENT_LOGIN, 0, status);
    }
    cc->reason = status;
    break;
  default:
    break; // another request is refused (RESULT 1); another result counts as accepted
  }

  if (received != nullptr) {
    qeid_t qid{};
    // The intake takes the entry over whatever it answers.
    if (connector_handle_received(cc, received, &qid) != 0) {
      resp->result = OIS_RESULT_REFUSED;
    } else {
      resp->result = OIS_RESULT_OK;
      if (code == OIS_OP_SUBMITSM) {
        resp->smsc_ref_no = (uint32_t)qid.i;
        set_text(&resp->accept_time, ois::kZeroTime);
      }
      if (profiling_enabled && proftext != nullptr) {
        vbuf_append(proftext, " with message ");
        vbuf_append(proftext, qid.s);
      }
    }
  }

  if (request) {
    ois_push_op(ct, resp, nullptr, 0, 0);
    if (refused_login)
      cc_setflags(cc, CCF_CLOSE_AFTER_REPLIES); // the refusal goes out first
  } else {
    char smscid[16];
    snprintf(smscid, sizeof smscid, "%d", (int)op->smsc_ref_no);
    connector_handle_response(ct, op->header.trn, op->header.operation, status, status == 0 ? smscid : nullptr,
                              status, nullptr, 0);
  }
  return 0;
}

} // extern "C"
