/*
 * ucp_receive.cpp - the receiving half of the UCP/EMI driver. Every record
 * the reader thread takes off a UCP connection comes here: operations are
 * answered and turned into entries (messages, delivery notifications,
 * logins), responses go to the engine's matching of outstanding
 * operations, and answers that wait for another connector (a relayed
 * submission or login) go out later through hooks the entry carries.
 *
 * Answers, deferred ones too, go to the connection's one writer
 * (ct_add_pending through ucp_push_record). A deferred answer is written
 * only on the connection that received its operation: the instance's
 * connection count is stored with it, because transaction numbers start
 * again on every connection and an old answer would confirm the wrong
 * operation of a new one.
 */
#include <climits>
#include <cstring>
#include <string>

#include "accessuser.h"
#include "addqe.h"
#include "connector_proxy.h"
#include "csm.h"
#include "dlrtype.h"
#include "plugin.h"
#include "qe_holder.h"
#include "queuetype.h"
#include "recode.h"
#include "seqno.h"
#include "storedb.h"
#include "throttle.h"
#include "ucp_private.h"
#include "xstring.h"
#include "xtime.h"

using ucp::vclear;
using ucp::vset;

namespace {

void raise_event(connectorchild_t *cc, int event, void *arg = nullptr)
{
  if (cc != nullptr && cc->csm != nullptr)
    csm_handle_event(cc->csm, event, arg);
}

const char *text_or_null(const vbuf_t *v)
{
  return v->len > 0 ? vbuf_tostring(v) : nullptr;
}

/* Writes an answer on the instance now, from any thread: a fresh view of
 * the instance hands it to the connection's writer. */
int push_answer(connectorchild_t *cc, ucp_op_t *resp)
{
  connectorthread_t *ct = connectorthread_create(cc, 0);
  ct_update2(ct, CT_UPDATE_STATE);
  int rc = ucp_push_record(ct, resp, nullptr, 0);
  connectorthread_free(ct);
  return rc;
}

/* True when the instance still runs the connection the mark was taken on. */
bool same_connection(connectorchild_t *cc, unsigned mark)
{
  return ucp_connection_mark(cc) == mark && !cc_isidle(cc);
}

} // namespace

extern "C" {

void ucp_set_response_error(ucp_op_t *op, int ec, const char *text)
{
  op->a_or_n = 'N';
  op->field_ec = ec;
  vset(&op->field_sm, text);
}

void ucp_set_response_error_int(ucp_op_t *op, int ec, int number)
{
  op->a_or_n = 'N';
  op->field_ec = ec;
  vclear(&op->field_sm);
  vbuf_appendint(&op->field_sm, number);
}

ucp_pd_t *ucp_pd_create(int trn, int operation, const vbuf_t *destaddr, const vbuf_t *scts)
{
  auto *pd = static_cast<ucp_pd_t *>(kjo_calloc(1, sizeof(ucp_pd_t)));
  pd->trn = trn;
  pd->operation = operation;
  vbuf_init0(&pd->destaddr);
  vbuf_init0(&pd->scts);
  if (destaddr != nullptr)
    vbuf_appendbuf(&pd->destaddr, destaddr);
  if (scts != nullptr)
    vbuf_appendbuf(&pd->scts, scts);
  return pd;
}

void ucp_pd_free(void *arg)
{
  auto *pd = static_cast<ucp_pd_t *>(arg);
  if (pd == nullptr)
    return;
  vbuf_freeptr(&pd->destaddr);
  vbuf_freeptr(&pd->scts);
  kjo_free(pd);
}

int ucp_readop(connectorthread_t *ct, void *deadline)
{
  connectorchild_t *cc = ct->cc;
  // Forwarded inquiries and deletes never answered are answered here, on
  // the reader of the application that asked, once their time is up.
  ucp_expire_queries(cc, xgetsecs2(__func__));
  ucp::Op<4096> holder;
  ucp_op_t *op = &holder.op;
  int rc = ucp_read_operation(cc, op, static_cast<deadline_t *>(deadline));
  CCLOG(cc, XL_DEBUG2, "%s read_operation returned %d", __func__, rc);
  if (rc != 0)
    return rc;
  profiling_t prof;
  profiling_init(&prof);
  profiling_start(&prof);
  vbuf_t id;
  vbuf_init0(&id);
  ucp_process(ct, op, &id);
  if (profiling_enabled) {
    vbuf_t text;
    vbuf_init0(&text);
    vbuf_append(&text, "incoming ");
    vbuf_append(&text, ucp_opname(op->header.operation));
    if (op->header.o_r == 'R')
      vbuf_append(&text, "_RESP");
    vbuf_append(&text, " on ");
    vbuf_append(&text, cc->nameno != nullptr ? cc->nameno : "");
    if (id.len > 0) {
      vbuf_append(&text, " with message ");
      vbuf_appendbuf(&text, &id);
    }
    profiling_complete(&prof, &text);
    vbuf_freeptr(&text);
  }
  profiling_release(&prof);
  vbuf_freeptr(&id);
  return 0;
}

int ucp_process(connectorthread_t *ct, ucp_op_t *op, vbuf_t *qeid)
{
  connectorchild_t *cc = ct->cc;
  ct_update2(ct, CT_UPDATE_STATE);
  CCLOG(cc, XL_DEBUG, "operation=%d", op->header.operation);
  ucp_pdudump(cc, op, 1);
  if (op->header.o_r == 'O')
    return ucp_process_op(ct, op, qeid);
  if (op->header.o_r == 'R')
    return ucp_process_resp(ct, op);
  CCLOG(cc, XL_WARNING, "record neither operation nor response (`%c'), dropped", op->header.o_r);
  return -1;
}

int ucp_accept_incoming(connectorthread_t *ct, ucp_op_t *respop)
{
  if (ct->state == KJOTHREADSTATE_BOUND && ct->cc->connector->mode != 1)
    return 1;
  ucp_set_response_error(respop, UCP_EC_NOT_ALLOWED, nullptr);
  return 0;
}

int ucp_handle_login(connectorthread_t *ct, ucp_op_t *op, connectorresp_t *resp)
{
  connectorchild_t *cc = ct->cc;
  ucp_op_t *respop = resp->respop;
  if (op->field_styp != 1) {
    CCLOG(cc, XL_ERROR, "unsupported STYP %d", op->field_styp);
    ucp_set_response_error(respop, UCP_EC_NOT_SUPPORTED, nullptr);
    return 0;
  }
  vbuf_t password;
  vbuf_init0(&password);
  if (op->field_pwd.len > 0) {
    vbuf_ensure(&password, op->field_pwd.len / 2 + 1);
    password.len = (uint32_t)hex_decode2(op->field_pwd.ptr, password.ptr, (int)op->field_pwd.len);
  }
  const char *user = text_or_null(&op->field_oadc);
  CCLOG(cc, XL_DEBUG, "login proxy state %d", ct->proxy_state);
  int rc = accessuser_login(cc, user, password.len > 0 ? vbuf_tostring(&password) : nullptr);
  if (rc > 0) {
    ucp_set_response_error(respop, UCP_EC_AUTH_FAILURE, nullptr);
  } else if (rc < 0) {
    resp->delayed = 1;
  } else {
    cc_setstate(cc, KJOTHREADSTATE_BOUND);
    if (ct->proxy_state == PROXY_CONNECTED) {
      // The partners log in now; the application hears their answer. The
      // entry carries the password: it never goes to a store.
      QE *qe = connector_createqe(cc);
      if (qe != nullptr) {
        qe->flags |= QE_FLAG_NOSTORE;
        qe_option_replaceint(qe, YRP_KEY_MSGTYPE, YRP_MSGTYPE_LOGIN);
        if (user != nullptr)
          qe_option_add(qe, YRP_KEY_USERNAME, user);
        if (password.len > 0)
          qe_option_add(qe, YRP_KEY_PASSWORD, vbuf_tostring(&password));
        if (proxy_login(cc, qe, op->header.trn, ucp_post_login_response) == 0)
          resp->delayed = 1;
        else
          CCLOG(cc, XL_WARNING, "login not forwarded to the proxy partners");
      }
    }
    if (!resp->delayed)
      respop->a_or_n = 'A';
    raise_event(cc, CSM_EVENT_GOT_BIND_REQUEST);
  }
  // The password is a secret: nothing of it stays in memory longer.
  if (password.ptr != nullptr)
    memset(password.ptr, 0, password.len);
  vbuf_freeptr(&password);
  ct_update(ct);
  return 0;
}

int ucp_handle_submit(connectorthread_t *ct, ucp_op_t *op, connectorresp_t *resp, int trn, int operation)
{
  connectorchild_t *cc = ct->cc;
  connector_t *c = cc->connector;
  ucp_op_t *respop = resp->respop;
  if (operation != UCP_RESPONSE_INQUIRY_MESSAGE)
    throttle_control_cc(cc);
  if (connectors_totalqueuesizeexceeded(c, ct)) {
    ucp_set_response_error(respop, UCP_EC_NOT_ALLOWED, nullptr);
    return 0;
  }
  qe_holder holder(connector_createqe(cc));
  QE *qe = holder.get();
  if (qe == nullptr) {
    ucp_set_response_error(respop, UCP_EC_NOT_ALLOWED, nullptr);
    return 0;
  }
  int ton = -1, npi = 0;
  const char *otoa = text_or_null(&op->field_otoa);
  if (otoa != nullptr)
    ucp_otoa2ton(otoa, &ton, &npi);
  CCLOG(cc, XL_DEBUG2, "otoa=%s", otoa != nullptr ? otoa : "");
  vbuf_t source;
  vbuf_init0(&source);
  vbuf_appendbuf(&source, &op->field_oadc);
  if (ton == 5 && op->field_oadc.len > 0) {
    // Only the digits given are unpacked: a count that asks for more, or a
    // character that is no hexadecimal digit, refuses the operation.
    if (ucp_decode_alphanumeric(cc, vbuf_tostring(&op->field_oadc), &source) != 0) {
      CCLOG(cc, XL_WARNING, "alphanumeric oadc `%s' does not decode", vbuf_tostring(&op->field_oadc));
      vbuf_freeptr(&source);
      ucp_set_response_error(respop, UCP_EC_NOT_ALLOWED, nullptr);
      return 0;
    }
  }
  int forced = 0;
  int rc = connector_setaddresses(cc, qe, vbuf_tostring(&source), vbuf_tostring(&op->field_adc), &forced);
  vbuf_freeptr(&source);
  if (rc != 0) {
    ucp_set_response_error(respop, UCP_EC_NOT_ALLOWED, nullptr);
    return 0;
  }
  connector_setaddrton(c, qe, ADDR_SOURCE, ADDR_IN, forced ? -1 : ton);
  connector_setaddrnpi(c, qe, ADDR_SOURCE, ADDR_IN, forced ? -1 : npi);

  time_t now = xgetsecs2(__func__);
  time_t stamp = scts_db_for(&op->field_adc, now);
  vbuf_t scts;
  vbuf_init0(&scts);
  calc_prototime(&scts, stamp, PROTOCOL_UCP, nullptr, PROTOTIME_SECONDS);
  qe_option_replace(qe, YRP_KEY_MESSAGEIDIN, vbuf_tostring(&scts));

  connectorchild_t *proxy = connector_getmyproxycc(cc);
  if (op->field_vp.len == 0) {
    connector_checkvp(cc, qe, INT_MIN);
  } else {
    int vp = ucp_parsevp(cc, vbuf_tostring(&op->field_vp), now);
    if (vp != INT_MIN && proxy != nullptr)
      qe_option_replaceint(qe, YRP_KEY_VP, vp);
    else
      connector_checkvp(cc, qe, vp);
  }
  if (op->field_dd > 0 && op->field_ddt.len > 0) {
    int later = ucp_parsevp(cc, vbuf_tostring(&op->field_ddt), now);
    if (later != INT_MIN && later > 0)
      qe_option_replacetime(qe, YRP_KEY_DELTIME, (int64_t)now + later);
  }
  if (op->field_lrq > 0) {
    if (op->field_lrad.len > 0)
      qe_option_replace(qe, YRP_KEY_LRADDR, vbuf_tostring(&op->field_lrad));
    if (op->field_lpid.len > 0)
      qe_option_replace(qe, YRP_KEY_LRPID, vbuf_tostring(&op->field_lpid));
  }
  if (op->field_rpid.len > 0)
    qe_option_replace(qe, YRP_KEY_PROTOCOLID, vbuf_tostring(&op->field_rpid));
  if (op->field_hplmn.len > 0)
    qe_option_replace(qe, YRP_KEY_HPLMNADDR, vbuf_tostring(&op->field_hplmn));

  int nt = op->field_nt > 0 ? op->field_nt : c->ucp_default_nt;
  if (op->field_nrq == 1 && nt > 0) {
    int dlrval = 0;
    switch (nt & 3) {
    case 2: dlrval = 8; break;
    case 3: dlrval = 1; break;
    case 1: dlrval = 16; break;
    default: break;
    }
    if ((nt & 4) != 0)
      dlrval += 2;
    CCLOG(cc, XL_DEBUG2, "nt %d => dlrval %d", nt, dlrval);
    qe_option_replaceint(qe, YRP_KEY_DLR, dlrval);
  }
  if (op->field_npid.len > 0) {
    qe_option_replace(qe, YRP_KEY_DLRPID, vbuf_tostring(&op->field_npid));
    if (op->field_nadc.len > 0) {
      const char *nadc = vbuf_tostring(&op->field_nadc);
      int a, b, d, e, port;
      bool dynamic = c->dynamic_dlr_route != nullptr && c->dynamic_dlr_route[0] != '\0' &&
                     vbuf_strcmp(&op->field_npid, "0539") == 0 && op->field_nadc.len == 16 &&
                     sscanf(nadc, "%3d%3d%3d%3d%4d", &a, &b, &d, &e, &port) == 5;
      if (dynamic) {
        char text[40];
        snprintf(text, sizeof text, "%d.%d.%d.%d:%d", a, b, d, e, port);
        qe_option_replace(qe, YRP_KEY_DLRADDRESS, text);
        qe_option_replace(qe, YRP_KEY_ROUTEDLR, c->dynamic_dlr_route);
      } else {
        qe_option_replace(qe, YRP_KEY_DLRADDRESS, nadc);
      }
    }
  }
  if (op->field_pr > 1)
    qe_option_replaceint(qe, YRP_KEY_PRIORITY, 1);
  if (ucp_parse_xser_and_msg(cc, qe, op) != 0) {
    vbuf_freeptr(&scts);
    ucp_set_response_error(respop, UCP_EC_NOT_ALLOWED, "Invalid message rejected");
    return 0;
  }
  pluginresponse_t *presp = nullptr;
  rc = connector_plugin(cc, 1, qe, &presp);
  if (rc != 0) {
    vbuf_freeptr(&scts);
    ucp_set_response_error(respop, rc < 0 ? UCP_EC_NOT_ALLOWED : rc,
                           presp != nullptr ? presp->errormessage : nullptr);
    pluginresponse_free(presp);
    return 0;
  }
  pluginresponse_free(presp);
  if (proxy != nullptr) {
    ucp_pd_t *pd = ucp_pd_create(trn, operation, &op->field_adc, &scts);
    pd->cc = cc;
    pd->connection = ucp_connection_mark(cc);
    qe->proxydata = pd;
    qe->proxydata_free = ucp_pd_free;
    qe->post_response = ucp_post_response;
    resp->delayed = 1;
  } else {
    respop->a_or_n = 'A';
    vset(&respop->field_adc, vbuf_tostring(&op->field_adc));
    vset(&respop->field_scts, vbuf_tostring(&scts));
  }
  vbuf_freeptr(&scts);
  resp->qe = holder.release();
  return 0;
}

/* A centre's notification, or one an application injects where the
 * connector allows it: 0, or -1 when it was matched but could not be
 * passed on (the caller refuses it, so that it comes again). */
int ucp_handle_dlr(connectorchild_t *cc, ucp_op_t *op)
{
  connector_t *c = cc->connector;
  bool incoming = c->type == CONNECTOR_TYPE_INCOMING;
  // An application's notification names messages it claims to have seen
  // delivered: taken only where the connector trusts it or a proxy
  // partner speaks for it, and then only for that user's messages.
  if (incoming && connector_getmyproxycc(cc) == nullptr &&
      (connector_getflags(c, 1) & CONNF2_ALLOW_INJECT_DLR) == 0) {
    CCLOG(cc, XL_WARNING, "injecting delivery report not allowed (consider using ALLOW_INJECT_DLR)");
    return 0;
  }
  dlrinfo_t *info = dlrinfo_create();
  vbuf_append(&info->keyword, vbuf_notnull(&op->field_scts));
  info->status = (yrp_status_t)ucp_statustoyrp(op->field_dst);
  if (op->field_dscts.len > 0) {
    time_t done = calc_parsetime(vbuf_tostring(&op->field_dscts), PROTOCOL_UCP);
    if (done > 0 && op->field_dscts.len == 12)
      info->ddate = done;
    else
      CCLOG(cc, XL_WARNING, "unsupported dscts format `%s'", vbuf_tostring(&op->field_dscts));
  }
  // The text lives behind the report's own data, which it frees.
  char *mess = nullptr;
  int messlen = 0;
  if (op->field_msg.len > 0 && op->field_mt == 3) {
    mess = static_cast<char *>(kjo_calloc(1, op->field_msg.len / 2 + 1));
    messlen = hex_decode2(op->field_msg.ptr, mess, (int)op->field_msg.len);
    info->proxydata = mess;
    info->mess = mess;
    info->messlen = messlen;
  }
  vbuf_append(&info->err, vbuf_notnull(&op->field_rsn));
  if (incoming) {
    info->injected = 1;
    connector_get_username(cc, &info->injected_by);
  }
  if (dlr_extract_and_send(cc, vbuf_tostring(&op->field_adc), vbuf_tostring(&op->field_oadc), info, nullptr) < 0)
    return -1;
  return 0;
}

int ucp_process_op(connectorthread_t *ct, ucp_op_t *op, vbuf_t *qeid)
{
  connectorchild_t *cc = ct->cc;
  int operation = op->header.operation;
  ucp::Op<4096> holder;
  ucp_op_t *respop = &holder.op;
  respop->header.trn = op->header.trn;
  respop->header.operation = operation;
  respop->header.o_r = 'R';
  connectorresp_t resp{0, nullptr, respop};

  switch (operation) {
  case UCP_CALL_INPUT:
  case UCP_CALL_INPUT_SUPP:
  case UCP_SMS_MSG_TRANSFER:
  case UCP_SUBMIT_SHORT_MESSAGE:
  case UCP_DELIVERY_SHORT_MESSAGE:
  case UCP_INQUIRY_MESSAGE:
  case UCP_DELETE_MESSAGE:
  case UCP_RESPONSE_INQUIRY_MESSAGE:
    if (!ucp_accept_incoming(ct, respop))
      return ucp_push_record(ct, respop, nullptr, 0);
    break;
  case UCP_DELIVERY_NOTIFICATION:
  case UCP_MODIFY_SHORT_MESSAGE:
    // An application reaches the messages of the gateway only once it
    // has logged in.
    if (cc->connector->type == CONNECTOR_TYPE_INCOMING && ct->state != KJOTHREADSTATE_BOUND) {
      ucp_set_response_error(respop, UCP_EC_NOT_ALLOWED, nullptr);
      return ucp_push_record(ct, respop, nullptr, 0);
    }
    break;
  default:
    break;
  }

  switch (operation) {
  case UCP_CALL_INPUT:
  case UCP_CALL_INPUT_SUPP:
  case UCP_SMS_MSG_TRANSFER:
  case UCP_SUBMIT_SHORT_MESSAGE:
  case UCP_DELIVERY_SHORT_MESSAGE:
    if (cc_check_credits(cc) != 0)
      ucp_set_response_error(respop, UCP_EC_NOT_ALLOWED, nullptr);
    else
      ucp_handle_submit(ct, op, &resp, op->header.trn, operation);
    break;
  case UCP_DELIVERY_NOTIFICATION:
    // A notification that could not be passed on is refused as a
    // submission that could not be stored is: the centre sends it again.
    if (ucp_handle_dlr(cc, op) < 0)
      ucp_set_response_error_int(respop, UCP_EC_NOT_ALLOWED, ADDQE_FAILED);
    else
      respop->a_or_n = 'A';
    break;
  case UCP_MT_ALERT:
    respop->a_or_n = 'A';
    break;
  case UCP_MODIFY_SHORT_MESSAGE:
    ucp_handle_modify(ct, op, &resp);
    break;
  case UCP_INQUIRY_MESSAGE:
    ucp_handle_inquiry(ct, op, &resp);
    break;
  case UCP_DELETE_MESSAGE:
    ucp_handle_delete(ct, op, &resp);
    break;
  case UCP_RESPONSE_INQUIRY_MESSAGE:
    ucp_handle_submit(ct, op, &resp, op->header.trn, operation);
    if (resp.qe != nullptr)
      qe_option_replaceint(resp.qe, YRP_KEY_MSGTYPE, YRP_MSGTYPE_QUERY_RESP);
    break;
  case UCP_SESSION_MANAGEMENT:
    ucp_handle_login(ct, op, &resp);
    break;
  default:
    break;
  }

  if (resp.qe != nullptr) {
    qeid_t id{};
    QE *qe = resp.qe;
    std::string idtext = qe_id_s(qe);
    // The intake takes the entry over whatever it answers.
    int rc = connector_handle_received(cc, qe, &id);
    CCLOG(cc, XL_DEBUG, "connector_handle_received returned %d for qe `%s'", rc,
           id.s[0] != '\0' ? id.s : idtext.c_str());
    if (rc != 0) {
      ucp_set_response_error_int(respop, UCP_EC_NOT_ALLOWED, rc);
      resp.delayed = 0;
    } else if (qeid != nullptr) {
      vset(qeid, id.s[0] != '\0' ? id.s : idtext.c_str());
    }
  }
  if (resp.delayed)
    return 0;
  if (respop->a_or_n != 'A' && respop->a_or_n != 'N')
    ucp_set_response_error(respop, UCP_EC_NOT_SUPPORTED, nullptr);
  int rc = ucp_push_record(ct, respop, nullptr, 0);
  if (operation == UCP_SESSION_MANAGEMENT) {
    if (respop->a_or_n == 'N' && respop->field_ec == UCP_EC_AUTH_FAILURE) {
      // The session ends once the refusal is out: ending it here could
      // drop the answer that still waits for the writer.
      cc_setflags(cc, CCF_CLOSE_AFTER_REPLIES);
    } else if (rc == 0) {
      raise_event(cc, CSM_EVENT_BIND_RESPONSE_SENT);
    }
  }
  return rc;
}

int ucp_process_resp(connectorthread_t *ct, ucp_op_t *op)
{
  connectorchild_t *cc = ct->cc;
  connector_t *c = cc->connector;
  int operation = op->header.operation;
  int ec = op->a_or_n == 'A' ? 0 : op->field_ec;
  if (operation == UCP_SESSION_MANAGEMENT) {
    if (c->type == CONNECTOR_TYPE_INCOMING) {
      CCLOG(cc, XL_ERROR, "Invalid bind response from IP %s.", cc->remoteip != nullptr ? cc->remoteip : "");
      connector_connect_error(cc, nullptr, CONNECTOR_EVENT_LOGIN, 0, 4);
      return -1;
    }
    if (ec != 0) {
      connector_connect_error(cc, nullptr, CONNECTOR_EVENT_LOGIN, 0, ec);
    } else {
      cc_setstate(cc, KJOTHREADSTATE_BOUND);
      cc->failedconnects = 0;
      connector_log(XL_INFO, CONNECTOR_EVENT_LOGIN, cc, logdata_create2(LOGDATA_OK, 0, nullptr));
    }
  }
  const char *smscid = nullptr;
  if (op->a_or_n == 'A' && op->field_scts.len > 0 &&
      (operation == UCP_CALL_INPUT || operation == UCP_CALL_INPUT_SUPP ||
       operation == UCP_SUBMIT_SHORT_MESSAGE || operation == UCP_DELIVERY_SHORT_MESSAGE))
    smscid = vbuf_tostring(&op->field_scts);
  connector_handle_response(ct, op->header.trn, operation, ec, smscid, ec, text_or_null(&op->field_sm), 0);
  if (operation == UCP_SESSION_MANAGEMENT)
    raise_event(cc, CSM_EVENT_GOT_BIND_RESPONSE, &ec);
  return 0;
}

/* ---- deferred answers ---- */

void ucp_post_response2(connectorchild_t *cc, QE *qe, int status)
{
  auto *pd = static_cast<ucp_pd_t *>(qe->proxydata);
  if (pd == nullptr)
    return;
  if (!same_connection(cc, pd->connection)) {
    CCLOG(cc, XL_WARNING, "answer for qe %s trn %d dropped: its connection is gone", qe_id_s(qe), pd->trn);
  } else {
    ucp::Op<4096> holder;
    ucp_op_t *resp = &holder.op;
    resp->header.trn = pd->trn;
    resp->header.operation = pd->operation;
    resp->header.o_r = 'R';
    if (status == 0) {
      resp->a_or_n = 'A';
      vbuf_appendbuf(&resp->field_adc, &pd->destaddr);
      vbuf_appendbuf(&resp->field_scts, &pd->scts);
    } else {
      vbuf_t text;
      vbuf_init0(&text);
      int ec = connector_proxied_error(cc, status, UCP_EC_NOT_FOUND, &text);
      ucp_set_response_error(resp, ec, text.len > 0 ? vbuf_tostring(&text) : nullptr);
      vbuf_freeptr(&text);
    }
    if (push_answer(cc, resp) != 0)
      CCLOG(cc, XL_WARNING, "answer for qe %s trn %d could not be written", qe_id_s(qe), pd->trn);
  }
  if (qe->proxydata_free != nullptr)
    qe->proxydata_free(pd);
  else
    ucp_pd_free(pd);
  qe->proxydata = nullptr;
  qe->proxydata_free = nullptr;
  qe->post_response = nullptr;
}

void ucp_post_response(connectorchild_t *cc, QE *qe, int status)
{
  auto *pd = static_cast<ucp_pd_t *>(qe->proxydata);
  if (pd == nullptr)
    return;
  // The answer belongs to the connection that received the operation:
  // the instance stored with it comes first, the finishing instance's
  // proxy partner only for a context that names none.
  connectorchild_t *target = pd->cc != nullptr ? pd->cc : connector_getmyproxycc(cc);
  if (target == nullptr)
    return;
  CCLOG(target, XL_DEBUG, "qe %s operation %d status %d", qe_id_s(qe), pd->operation, status);
  ucp_post_response2(target, qe, status);
}

void ucp_post_login_response(connectorchild_t *cc, QE *qe, int trn)
{
  CCLOG(cc, XL_DEBUG2, "enter");
  if (qe == nullptr)
    return;
  if (qe->proxydata != nullptr && qe->proxydata_free != nullptr)
    qe->proxydata_free(qe->proxydata);
  ucp_pd_t *pd = ucp_pd_create(trn, UCP_SESSION_MANAGEMENT, nullptr, nullptr);
  pd->cc = cc;
  pd->connection = ucp_connection_mark(cc);
  qe->proxydata = pd;
  qe->proxydata_free = ucp_pd_free;
  cc_setstate(cc, KJOTHREADSTATE_BOUND);
  ucp_post_response2(cc, qe, qe_option_getint(qe, YRP_KEY_STATUS, 0));
  raise_event(cc, CSM_EVENT_BIND_RESPONSE_SENT);
  qe_free2(qe, 0);
}

void push_reply(connectorchild_t *cc, int trn, int operation)
{
  ucp::Op<256> holder;
  ucp_op_t *resp = &holder.op;
  resp->header.trn = trn;
  resp->header.operation = operation;
  resp->header.o_r = 'R';
  resp->a_or_n = 'A';
  if (push_answer(cc, resp) != 0)
    CCLOG(cc, XL_WARNING, "answer trn %d operation %d could not be written", trn, operation);
}

} // extern "C"
