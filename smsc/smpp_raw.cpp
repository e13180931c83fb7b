/*
 * smpp_raw.cpp - the SMPP driver beside the ordinary session: the raw
 * proxy mode and the connector's map from UCP error codes to SMPP
 * command_status values.
 *
 * In raw mode the PDUs of an application's session (the master, on an
 * incoming connector) are relayed byte for byte to a message centre's
 * session (a slave, on an outgoing connector) and back. Only sequence
 * numbers change: a relayed request gets the next number of the session it
 * goes out on, and that session's map (the proxy record's trnmap, keyed by
 * the new number) remembers the number it came with and where it came
 * from, so that its response finds its way back unchanged but for the
 * number. Binds, enquire_link and unbind are the gateway's own business:
 * the client's bind is checked with the connector's users and answered
 * with the centre's answer to the slave's own bind; enquire_link is
 * answered on the spot and never relayed.
 *
 * Relayed entries belong to a session: they are flagged never to be
 * stored, and a client's password goes no further than the login check.
 * A partner that goes away answers every relayed request still waiting in
 * its map with an error to the client (smpp_post_error_response), so that
 * no client waits for ever.
 *
 * What goes back to the other side of a pair (a relayed response, the
 * client's bind answer, an error answer) is written by the thread that
 * has it straight to that connection, under the connection's write lock:
 * it never waits in, nor is flushed with, the other session's queue.
 */
#include <cstring>
#include <string>

#include "connector.h"
#include "connector_proxy.h"
#include "csm.h"
#include "qstats.h"
#include "queues.h"
#include "queuetype.h"
#include "smpp.h"
#include "tcdriver.h"
#include "threadtype.h"
#include "xtime.h"

namespace {

constexpr unsigned kResp = SMPP_RESP;

/* A record over a stack store, cleared on every way out. */
struct Op {
  smpp_op_t op;
  char store[4096];
  Op() { smpp_op_init(&op, store, (int)sizeof store); }
  ~Op() { smpp_op_clear(&op); }
  Op(const Op &) = delete;
  Op &operator=(const Op &) = delete;
};

void raise_event(connectorchild_t *cc, int event, intptr_t arg = 0)
{
  if (cc != nullptr && cc->csm != nullptr)
    csm_handle_event(cc->csm, event, reinterpret_cast<void *>(arg));
}

bool is_bind(unsigned command)
{
  command &= ~kResp;
  return command == SMPP_BIND_RECEIVER || command == SMPP_BIND_TRANSMITTER || command == SMPP_BIND_TRANSCEIVER;
}

const char *name_of(const connectorchild_t *cc)
{
  return cc != nullptr && cc->nameno != nullptr ? cc->nameno : "";
}

void op_free_hook(void *op)
{
  smpp_op_free(static_cast<smpp_op_t *>(op));
}

/* The entry's stored header, 0 when it has none. */
int stored_header(const QE *qe, smpp_header_t *header)
{
  int len = 0;
  const char *bytes = qe_option_get2(qe, YRP_KEY_SMPP_PDU_HEADER, &len);
  if (bytes == nullptr || len < 16)
    return 0;
  smpp_parse_header(reinterpret_cast<const unsigned char *>(bytes), header);
  return 1;
}

/* The entry's stored body into out (emptied first). */
void stored_body(const QE *qe, vbuf_t *out)
{
  out->len = 0;
  int len = 0;
  const char *bytes = qe_option_get2(qe, YRP_KEY_SMPP_PDU_BODY, &len);
  if (bytes != nullptr && len > 0)
    vbuf_append2(out, bytes, len);
}

/* Writes one PDU straight to the connection of cc, from whichever thread
 * has it: a relayed response, the client's bind answer, an error answer.
 * The connection's write lock keeps it whole beside the writer's own
 * PDUs, and nothing queued is lost when the session is flushed right
 * after (a partner gone answers and disconnects in one go). 0 or the
 * write's failure. */
int write_on(connectorchild_t *cc, smpp_header_t *header, vbuf_t *body, const smpp_op_t *forlog)
{
  header->datalen = body != nullptr ? (int)body->len : 0;
  if (forlog != nullptr) {
    smpp_op_t copy = *forlog; // only the header differs; nothing is freed through it
    copy.header = *header;
    smpp_pdudump2(cc, 0, &copy, 0);
  }
  char area[512];
  vbuf_t record;
  vbuf_initbuf(&record, area, (int)sizeof area);
  smpp_build_record(&record, header, body);
  if (!is_bind((unsigned)header->command_id))
    xpdudump("smpp write", record.ptr, (int)record.len);
  CCLOG(cc, XL_DEBUG, "cmdid=0x%02x len=%d", (unsigned)header->command_id, (int)record.len);
  int rc = cc_write_vbuf(cc, &record);
  vbuf_freeptr(&record);
  if (rc != 0)
    CCLOG(cc, XL_INFO, "writing %s trn %d failed, ret %d", smpp_opname(header->command_id), header->trn, rc);
  return rc;
}

/* A request that cannot be relayed is answered at once with a system
 * error (its response without a body), so that the client never waits for
 * an answer that cannot come. */
void refuse_request(connectorthread_t *ct, const smpp_op_t *op)
{
  smpp_header_t h{};
  h.command_id = (int)((unsigned)op->header.command_id | kResp);
  h.command_status = SMPP_ESME_RSYSERR;
  h.trn = op->header.trn;
  Op log;
  log.op.header = h;
  smpp_pdudump2(ct->cc, 0, &log.op, 0);
  smpp_push_record(ct, &h, nullptr, nullptr);
}

/* An answer to a request that is the gateway's own (no body). */
void answer_here(connectorthread_t *ct, const smpp_op_t *op, int status)
{
  smpp_header_t h{};
  h.command_id = (int)((unsigned)op->header.command_id | kResp);
  h.command_status = status;
  h.trn = op->header.trn;
  Op log;
  log.op.header = h;
  smpp_pdudump2(ct->cc, 0, &log.op, 0);
  smpp_push_record(ct, &h, nullptr, nullptr);
}

/* The client's bind: checked with the connector's users and forwarded as
 * the slaves' cue to bind with their own credentials. */
void raw_bind(connectorthread_t *ct, const smpp_op_t *op)
{
  connectorchild_t *cc = ct->cc;
  connector_t *c = cc->connector;
  cc->interfaceversion = op->interface_version >= 0 ? hex2dec(op->interface_version) : 34;
  if ((connector_getflags(c, 1) & CONNF2_INTERFACEVERSION) != 0 && c->interfaceversion < cc->interfaceversion) {
    CCLOG(cc, XL_INFO, "client connected with interfaceversion %d, maximum %d is allowed", cc->interfaceversion,
            c->interfaceversion);
    answer_here(ct, op, SMPP_ESME_RBINDFAIL);
    return;
  }
  const char *user = vbuf_notnull(&op->system_id);
  CCLOG(cc, XL_DEBUG, "saving username `%s' and interfaceversion %d", user, cc->interfaceversion);
  connector_set_username(cc, user);
  smpp_bind(cc, op->header.command_id);
  QE *qe = smpp_build_raw_qe(ct, op, nullptr);
  int rc = proxy_login(cc, qe, op->header.trn, smpp_post_login_response);
  if (rc != 0) {
    // Refused by the connector's users: nothing went to the centre, the
    // client hears it at once and the session ends.
    CCLOG(cc, XL_INFO, "bind of `%s' refused (%d)", user, rc);
    answer_here(ct, op, SMPP_ESME_RINVPASWD);
    cc_setidle(cc);
    return;
  }
  raise_event(cc, CSM_EVENT_GOT_BIND_REQUEST);
}

/* The message centre's answer to the slave's own bind. */
void raw_bind_response(connectorthread_t *ct, const smpp_op_t *op)
{
  connectorchild_t *cc = ct->cc;
  int status = op->header.command_status;
  cc_clearproxyflag(cc, PROXYF_LOGIN_SENDING);
  // A refused bind leaves the session unbound: it is closed, not unbound.
  if (status == 0)
    smpp_bind(cc, op->header.command_id);
  QE *qe = smpp_build_raw_qe(ct, op, nullptr);
  bool fatal = status == SMPP_ESME_RINVPASWD || status == SMPP_ESME_RINVSYSID || status == SMPP_ESME_RINVSYSTYP;
  proxy_login_reply(cc, qe, fatal ? 1 : 0);
  raise_event(cc, CSM_EVENT_GOT_BIND_RESPONSE, status);
}

/* The client's unbind: fanned out to the partners, answered when they are
 * gone (or at once with a state machine, which ends the session itself). */
void raw_unbind(connectorthread_t *ct, const smpp_op_t *op)
{
  connectorchild_t *cc = ct->cc;
  if (cc->csm != nullptr) {
    // Answered at once on this session's own snapshot, so that the answer
    // is written before the state machine ends the session.
    answer_here(ct, op, 0);
    __atomic_store_n(&cc->unbindreceived, op->header.trn, __ATOMIC_RELEASE);
    raise_event(cc, CSM_EVENT_GOT_UNBIND_REQUEST);
    proxy_logout(cc, nullptr, 0, nullptr);
    return;
  }
  // The session ends once the answer is out (smpp_post_unbind_response
  // notes the unbind then), not before the partners had their say.
  proxy_logout(cc, smpp_build_raw_qe(ct, op, nullptr), op->header.trn, smpp_post_unbind_response);
}

} // namespace

extern "C" {

/* ---- raw entries ---- */

void smpp_set_pdu_header(QE *qe, const smpp_header_t *header, int bodylen)
{
  char area[16];
  vbuf_t out;
  vbuf_initbuf(&out, area, (int)sizeof area);
  smpp_build_header(&out, header, bodylen + 16);
  qe_option_replace2(qe, YRP_KEY_SMPP_PDU_HEADER, out.ptr, (int)out.len);
  vbuf_freeptr(&out);
}

void *smpp_op_dup(void *op)
{
  const auto *src = static_cast<const smpp_op_t *>(op);
  if (src == nullptr)
    return nullptr;
  auto *copy = static_cast<smpp_op_t *>(kjo_malloc(sizeof(smpp_op_t)));
  smpp_op_init(copy, nullptr, 0);
  const vbuf_t smpp_op_t::*const buffers[] = {
      &smpp_op_t::billing_id,         &smpp_op_t::data,
      &smpp_op_t::destaddr,           &smpp_op_t::dest_sub_address,
      &smpp_op_t::its_session_info,   &smpp_op_t::messageid,
      &smpp_op_t::message_payload,    &smpp_op_t::network_error_code,
      &smpp_op_t::password,           &smpp_op_t::receipted_message_id,
      &smpp_op_t::schedule_delivery_time, &smpp_op_t::service_type,
      &smpp_op_t::shortmessage,       &smpp_op_t::source_sub_address,
      &smpp_op_t::sourceaddr,         &smpp_op_t::system_id,
      &smpp_op_t::system_type,        &smpp_op_t::validity_period,
  };
  for (auto m : buffers) {
    const vbuf_t &from = src->*m;
    if (from.len > 0)
      vbuf_append2(&(copy->*const_cast<vbuf_t smpp_op_t::*>(m)), from.ptr, (int)from.len);
  }
  return copy;
}

void smpp_save_op_in_qe(QE *qe, const smpp_op_t *op)
{
  auto *copy = static_cast<smpp_op_t *>(kjo_malloc(sizeof(smpp_op_t)));
  smpp_op_init(copy, nullptr, 0);
  copy->header = op->header;
  if (op->data.len > 0)
    vbuf_append2(&copy->data, op->data.ptr, (int)op->data.len);
  copy->header.datalen = (int)copy->data.len;
  // Parsed again so that the copy owns every field it shows.
  smpp_parse_data(nullptr, copy);
  if (qe->op != nullptr && qe->op_free != nullptr)
    qe->op_free(qe->op);
  qe->op = copy;
  qe->op_free = op_free_hook;
  qe->op_dup = smpp_op_dup;
}

void smpp_unpack_raw(connectorthread_t *ct, QE *qe, const smpp_op_t *op)
{
  qe_option_replaceint(qe, YRP_KEY_SMSCOP, (int)((unsigned)op->header.command_id & ~kResp));
  if (op->more_messages_to_send >= 0)
    qe_option_replaceint(qe, YRP_KEY_MMS, op->more_messages_to_send);
  if (op->registered_delivery > 0)
    qe_option_replaceint(qe, YRP_KEY_DLR, op->registered_delivery);
  if (op->data_coding > 0)
    qe_option_replaceint(qe, YRP_KEY_DCS, op->data_coding);
  if (op->system_id.len > 0)
    qe_option_replace2(qe, YRP_KEY_USERNAME, op->system_id.ptr, (int)op->system_id.len);
  if (op->password.len > 0)
    qe_option_replace2(qe, YRP_KEY_PASSWORD, op->password.ptr, (int)op->password.len);
  if (op->sourceaddr.len > 0)
    qe_option_replace2(qe, YRP_KEY_SOURCEADDR, op->sourceaddr.ptr, (int)op->sourceaddr.len);
  if (op->destaddr.len > 0)
    qe_option_replace2(qe, YRP_KEY_DESTADDR, op->destaddr.ptr, (int)op->destaddr.len);
  if (op->interface_version > 0)
    qe_option_replaceint(qe, YRP_KEY_INTERFACEVERSION, op->interface_version);
  int len = 0;
  const char *text = smpp_op_message(op, &len);
  if (text != nullptr && len > 0)
    smpp_set_message(ct, qe, text, len, op->esm_class >= 0 && (op->esm_class & 0x40) != 0);
}

QE *smpp_build_raw_qe(connectorthread_t *ct, const smpp_op_t *op, proxyentryinfo_t *origin)
{
  QE *qe = qe_create();
  // A relayed PDU belongs to its session: never stored, never retried.
  qe->flags |= QE_FLAG_NOSTORE | QE_FLAG_PROXIED;
  qe_option_replaceint(qe, YRP_KEY_MSGTYPE, YRP_MSGTYPE_RAW);
  smpp_set_pdu_header(qe, &op->header, (int)op->data.len);
  unsigned command = (unsigned)op->header.command_id;
  if (is_bind(command) && (command & kResp) == 0 && op->password.len > 0 && op->data.len > 0) {
    // A client's bind is never sent on (the slave binds with its own
    // credentials), and an entry's options reach the event log: its
    // stored body keeps the password's place, not its bytes.
    std::string body(op->data.ptr, op->data.len);
    size_t at = body.find('\0');
    if (at != std::string::npos && at + 1 + op->password.len <= body.size() &&
        body.compare(at + 1, op->password.len, op->password.ptr, op->password.len) == 0)
      body.replace(at + 1, op->password.len, op->password.len, '*');
    qe_option_replace2(qe, YRP_KEY_SMPP_PDU_BODY, body.data(), (int)body.size());
  } else {
    qe_option_replace2(qe, YRP_KEY_SMPP_PDU_BODY, op->data.len > 0 ? op->data.ptr : "", (int)op->data.len);
  }
  smpp_save_op_in_qe(qe, op);
  qe_set_entryinfo(qe, origin);
  smpp_unpack_raw(ct, qe, op);
  return qe;
}

/* ---- a PDU received in raw mode ---- */

int smpp_process_raw(connectorthread_t *ct, smpp_op_t *op)
{
  connectorchild_t *cc = ct->cc;
  unsigned command = (unsigned)op->header.command_id;
  bool request = (command & kResp) == 0;
  connector_t *target = nullptr;
  int target_instance = -1;
  bool exact = false; // target_instance was named by the map

  switch (command) {
  case SMPP_BIND_RECEIVER:
  case SMPP_BIND_TRANSMITTER:
  case SMPP_BIND_TRANSCEIVER:
    raw_bind(ct, op);
    return 0;
  case SMPP_QUERY_SM:
  case SMPP_REPLACE_SM:
  case SMPP_CANCEL_SM:
    CCLOG(cc, XL_DEBUG2, "cancel message id `%s'", vbuf_notnull(&op->messageid));
    target = proxy_get_for_messageid(cc, op->messageid.len > 0 ? vbuf_tostring(&op->messageid) : nullptr);
    break;
  case SMPP_UNBIND:
    raw_unbind(ct, op);
    return 0;
  case SMPP_ENQUIRE_LINK:
    answer_here(ct, op, 0);
    return 0;
  case kResp | SMPP_BIND_RECEIVER:
  case kResp | SMPP_BIND_TRANSMITTER:
  case kResp | SMPP_BIND_TRANSCEIVER:
    raw_bind_response(ct, op);
    return 0;
  case kResp | SMPP_ENQUIRE_LINK:
    return 0;
  case kResp | SMPP_UNBIND:
    // Our own unbind is answered: nothing of it goes back to a client.
    proxytrninfo_free(proxy_trnmap_take(cc, op->header.trn));
    proxy_logout_reply(cc);
    return 0;
  default:
    break;
  }

  proxyentryinfo_t *origin = nullptr;
  if (!request) {
    proxytrninfo_t *info = proxy_trnmap_take(cc, op->header.trn);
    CCLOG(cc, XL_DEBUG2, "lookup trn %d got infop at %p", op->header.trn, static_cast<void *>(info));
    if (info != nullptr) {
      if (info->entryinfo == nullptr) {
        CCLOG(cc, XL_WARNING, "trninfo at %p has entryinfo NULL!", static_cast<void *>(info));
      } else {
        target = info->entryinfo->connector;
        target_instance = info->entryinfo->instance;
        exact = true;
        CCLOG(cc, XL_DEBUG2, "found trn %d and target %s,%d in trninfo at %p", op->header.trn,
                connector_getname(target), target_instance, static_cast<void *>(info));
      }
      op->header.trn = info->trn;
      proxytrninfo_free(info);
    }
  } else {
    origin = proxyentryinfo_create(cc);
    CCLOG(cc, XL_DEBUG2, "creating entryinfo with %s at %p", name_of(cc), static_cast<void *>(origin));
    // Should the partner go away before answering, the client is told.
    mutex_lock(cc->proxyinfo->lock);
    cc->proxyinfo->post_error_response = smpp_post_error_response;
    mutex_unlock(cc->proxyinfo->lock);
  }

  QE *qe = smpp_build_raw_qe(ct, op, origin);
  if (!exact)
    target = proxy_nextroutingtarget(cc, qe, &target_instance, target);
  if (target == nullptr) {
    CCLOG(cc, XL_INFO, "no proxy connector!");
    qe_free2(qe, 0);
    if (request)
      refuse_request(ct, op);
    return 0;
  }

  if (request) {
    CCLOG(cc, XL_DEBUG2, "command %lx status %x", (unsigned long)command, (unsigned)op->header.command_status);
    CCLOG(cc, XL_DEBUG2, "created raw qe at %p with data size %d, routing to %s,%d", static_cast<void *>(qe),
            (int)op->data.len, connector_getname(target), target_instance);
    qe_option_replaceint(qe, YRP_KEY_INSTANCE, target_instance);
    time_t now = ct->now.tv_sec != 0 ? ct->now.tv_sec : xgetsecs2(__func__);
    if (cc->connector->qstats != nullptr)
      qstats_inc(cc->connector->qstats, now);
    if (cc->qstats != nullptr)
      qstats_inc(cc->qstats, now);
    // The target's queue takes the entry over, or frees it on refusal.
    int rc = connector_addqe_and_log(cc, target, qe, ADDQE_NOROUTELOG | 0x1, nullptr);
    if (rc != ADDQE_OK) {
      CCLOG(cc, XL_INFO, "%s,%d did not take the request (%d)", connector_getname(target), target_instance, rc);
      refuse_request(ct, op);
    }
    return 0;
  }

  // The response goes back as it came but for its sequence number,
  // straight to the connection of the instance its request came from.
  connectorchild_t *to = connector_getchild(target, target_instance);
  if (to != nullptr) {
    smpp_header_t h = op->header;
    write_on(to, &h, &op->data, op);
  }
  qe_free2(qe, 0);
  return 0;
}

/* ---- a raw entry taken from the queue ---- */

int smpp_send_raw(connectorthread_t *ct, qepdu_t *pdu, int map)
{
  connectorchild_t *cc = ct->cc;
  QE *qe = pdu->qe;
  if (ct->proxy_state == PROXY_FREE || cc->proxyinfo == nullptr)
    return 0;
  int flags = cc_getproxyflags(cc);
  CCLOG(cc, XL_DEBUG2, "enter state %d proxy state %d flags 0%02x qe->op at %p", ct->state, ct->proxy_state, flags,
          qe != nullptr ? qe->op : nullptr);
  // Only a relayed (raw) session binds here; an ordinary proxy partner
  // binds through its login entry in the send slot.
  if ((flags & PROXYF_RAW) != 0 && ct->state != KJOTHREADSTATE_BOUND &&
      cc->connector->type == CONNECTOR_TYPE_OUTGOING && (flags & PROXYF_LOGIN_SENDING) == 0) {
    // The centre's session binds with the connector's own credentials.
    cc_setproxyflag(cc, PROXYF_LOGIN_SENDING);
    smpp_login(ct, nullptr);
  }
  smpp_header_t h{};
  if (qe == nullptr || !stored_header(qe, &h))
    return 0;
  unsigned command = (unsigned)h.command_id;
  bool request = (command & kResp) == 0;
  int bodylen = 0;
  qe_option_get2(qe, YRP_KEY_SMPP_PDU_BODY, &bodylen);
  CCLOG(cc, XL_DEBUG, "sending raw data for qe %s with body length %d from qepdu at %p in state %d", qe_id_s(qe),
          bodylen, static_cast<void *>(pdu), ct->state);
  if (request)
    CCLOG(cc, XL_DEBUG2, "sending op %x", command);
  else
    CCLOG(cc, XL_DEBUG2, "sending op %x with status %d", command, h.command_status);

  if (is_bind(command) && request) {
    // The client's bind was its cue: the session binds on its own above,
    // and the client hears the centre's answer to that.
    qe->op_after_unlock = QE_OP_AFTER_SEND;
    qepdu_free(pdu);
    return 1;
  }
  if (request && command != SMPP_UNBIND && (flags & PROXYF_DISCONNECTING) != 0) {
    CCLOG(cc, XL_DEBUG2, "not pushing to a disconnecting proxy");
    qe->op_after_unlock = QE_OP_FREE;
    qepdu_free(pdu);
    return 1;
  }

  connector_log_qe(cc, CONNECTOR_EVENT_SEND, qe,
                   logdata_create1(h.command_status == 0 ? LOGDATA_OK : 0, h.command_status));
  if (command == SMPP_UNBIND)
    connector_log(XL_INFO, CONNECTOR_EVENT_LOGOUT, cc, logdata_create1(LOGDATA_OK, 0));

  char store[4096];
  vbuf_t body;
  vbuf_initbuf(&body, store, (int)sizeof store);
  stored_body(qe, &body);
  if (request) {
    int ours = cc_trninc(cc);
    if (map) {
      auto *origin = static_cast<proxyentryinfo_t *>(qe_entryinfo(qe));
      qe_set_entryinfo(qe, nullptr); // the map's now
      CCLOG(cc, XL_DEBUG2, "saving mapping from %d to %d and target %s,%d", h.trn, ours,
              origin != nullptr ? connector_getname(origin->connector) : "", origin != nullptr ? origin->instance : -1);
      proxy_trnmap_put(cc, ours, h.trn, origin);
    }
    h.trn = ours;
  }
  h.datalen = (int)body.len;
  auto *saved = static_cast<smpp_op_t *>(qe->op);
  if (saved != nullptr) {
    saved->header = h;
    smpp_pdudump2(cc, 0, saved, pdu->flags & 1);
  } else {
    Op log;
    log.op.header = h;
    smpp_pdudump2(cc, 0, &log.op, pdu->flags & 1);
  }
  if (request) {
    // Written without a response awaited: the entry is freed once out.
    smpp_push_record(ct, &h, &body, pdu);
  } else {
    smpp_push_record(ct, &h, &body, nullptr);
    qepdu_free(pdu);
    qe->op_after_unlock = QE_OP_AFTER_SEND;
  }
  vbuf_freeptr(&body);
  return 1;
}

int smpp_login_raw(connectorthread_t *ct, QE *qe)
{
  smpp_header_t h{};
  if (qe == nullptr || !stored_header(qe, &h))
    return 0;
  qepdu_t *pdu = qepdu_create();
  pdu->qe = qe;
  if (smpp_send_raw(ct, pdu, 0) == 0)
    qepdu_free(pdu);
  return 1;
}

/* ---- answers to the client ---- */

void smpp_post_login_response(connectorchild_t *cc, QE *qe, int trn)
{
  int mode = cc_getbindtype(cc);
  CCLOG(cc, XL_DEBUG, "trn %d for mode %d", trn, mode);
  Op resp;
  smpp_header_t stored{};
  if (qe == nullptr || !stored_header(qe, &stored))
    stored.command_status = SMPP_ESME_RSYSERR;
  resp.op.header = stored;
  switch (mode) {
  case BINDTYPE_RX: resp.op.header.command_id = (int)(kResp | SMPP_BIND_RECEIVER); break;
  case BINDTYPE_TRX: resp.op.header.command_id = (int)(kResp | SMPP_BIND_TRANSCEIVER); break;
  case BINDTYPE_TX: resp.op.header.command_id = (int)(kResp | SMPP_BIND_TRANSMITTER); break;
  default:
    if (qe == nullptr)
      resp.op.header.command_id = (int)SMPP_GENERIC_NACK;
    break;
  }
  resp.op.header.trn = trn;
  if (resp.op.header.command_status == 0) {
    const char *name = yrp_oh_get(&cc->connector->oh_default, YRP_KEY_USERNAME);
    vbuf_append(&resp.op.system_id, name != nullptr ? name : "");
  }
  resp.op.sc_interface_version = cc->interfaceversion > 33 ? 0x34 : 0x33;
  smpp_op_encode_bind_resp(&resp.op);
  resp.op.header.datalen = (int)resp.op.data.len;
  smpp_header_t h = resp.op.header;
  if (write_on(cc, &h, &resp.op.data, &resp.op) != 0)
    CCLOG(cc, XL_WARNING, "bind answer trn %d could not be written", trn);
  if (qe != nullptr)
    qe_free2(qe, 0);
  raise_event(cc, CSM_EVENT_BIND_RESPONSE_SENT);
}

void smpp_post_error_response(connectorchild_t *cc, int trn)
{
  if (cc == nullptr || cc_isidle(cc))
    return;
  CCLOG(cc, XL_INFO, "partner gone, answering trn %d with a system error", trn);
  smpp_header_t h{};
  h.command_id = (int)SMPP_GENERIC_NACK;
  h.command_status = SMPP_ESME_RSYSERR;
  h.trn = trn;
  Op log;
  log.op.header = h;
  write_on(cc, &h, nullptr, &log.op);
}

/* ---- the UCP-to-SMPP error map ---- */

void populate_ucp_to_smpp_map(connector_t *connector)
{
  if (connector == nullptr || connector->ucp_to_smpp_map != nullptr)
    return;
  static const struct {
    int from, to, status;
  } rows[] = {
      {1, 1, 0x08},   {2, 2, 0xFF},   {3, 4, 0x03},   {5, 5, 0x64},   {6, 6, 0x0B},   {7, 7, 0x0D},
      {8, 11, 0xFF},  {12, 13, 0x06}, {14, 21, 0xFF}, {22, 22, 0x62}, {23, 23, 0x15}, {24, 24, 0xC2},
      {25, 25, 0xFF}, {26, 26, 0x15}, {27, 27, 0x0C}, {28, 30, 0xFF}, {31, 32, 0x15}, {33, 38, 0xFF},
      {103, 103, 0x15}, {104, 104, 0x14},
  };
  map_t *map = map_create(MAP_INT);
  for (const auto &r : rows)
    for (int code = r.from; code <= r.to; code++)
      map_add(map, code, r.status);
  connector->ucp_to_smpp_map = map;
}

int smpp_read_ucp_to_smpp_map(connector_t *connector, const char *filename)
{
  if (connector == nullptr || filename == nullptr)
    return -1;
  populate_ucp_to_smpp_map(connector);
  return map_read(connector->ucp_to_smpp_map, filename);
}

void smpp_cleanup_connector(connector_t *connector)
{
  if (connector == nullptr || connector->ucp_to_smpp_map == nullptr)
    return;
  map_free(connector->ucp_to_smpp_map);
  connector->ucp_to_smpp_map = nullptr;
}

void smpp_pdudump(connectorchild_t *cc, int incoming, const smpp_op_t *op)
{
  smpp_pdudump2(cc, incoming, op, 0);
}

} // extern "C"
