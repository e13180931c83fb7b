/*
 * smpp_session.cpp - the session half of the SMPP driver: the driver
 * slots, binds in both roles, the dispatcher of received PDUs with the
 * command_status of every answer, responses into the send window and
 * answers deferred until another connector has answered.
 *
 * One idea holds the module together: every PDU this driver writes, from
 * whichever thread, goes to the connection's one writer through
 * ct_add_pending; nothing here writes to a socket itself, so two answers
 * can never interleave on the wire. The reader thread dispatches received
 * PDUs; the instance thread sends binds, keep-alives and unbinds; deferred
 * answers run on the thread that finished the other connector's entry and
 * make a fresh snapshot of the instance they answer on.
 *
 * A bind's password never reaches a log: the PDU log prints "***" and the
 * body of a bind is never dumped in hexadecimal.
 */
#include <sys/socket.h>

#include <atomic>
#include <cinttypes>
#include <cstring>

#include "accessuser.h"
#include "connector.h"
#include "connector_proxy.h"
#include "csm.h"
#include "dynconf3.h"
#include "queues.h"
#include "queuetype.h"
#include "recode.h"
#include "smpp.h"
#include "threadtype.h"
#include "xtime.h"

namespace {

// Null selects ct_add_pending. It is atomic because smpp_push_record reads it on whichever thread
// is sending while smpp_set_writer may replace it.
std::atomic<smpp_writer_t> g_writer{nullptr};

// The bit that turns a request's command id into that of its response: submit_sm 0x00000004 is
// answered as 0x80000004. Testing it tells the two apart, and clearing it gives the command that
// was answered.
constexpr unsigned kResp = SMPP_RESP;

/* A record over a stack store, cleared on every way out. */
struct Op {
  smpp_op_t op;
  char store[4096];
  // A size above 4096 is cut to the store. The record works on memory inside this same object, so
  // copying is forbidden: a copy would refer to the other object's store and be cleared a second
  // time.
  explicit Op(int size = 4096) { smpp_op_init(&op, store, size < 4096 ? size : 4096); }
  ~Op() { smpp_op_clear(&op); }
  Op(const Op &) = delete;
  Op &operator=(const Op &) = delete;
};

// A null session, or one without a state machine, is passed over silently, so callers need no test
// of their own.
void raise_event(connectorchild_t *cc, int event, void *arg = nullptr)
{
  if (cc != nullptr && cc->csm != nullptr)
    csm_handle_event(cc->csm, event, arg);
}

// The response bit is cleared first, so a bind and its response both count. Callers that mean only
// the request test kResp as well, as smpp_push_record does for its 0x10 flag.
bool is_bind(unsigned command)
{
  command &= ~kResp;
  return command == SMPP_BIND_RECEIVER || command == SMPP_BIND_TRANSMITTER ||
         command == SMPP_BIND_TRANSCEIVER;
}

// Unlike is_bind, this keeps the response bit: submit_sm matches, submit_sm_resp does not. The
// pending flag 0x1 and the attached PDU therefore belong to requests only.
bool is_message(unsigned command)
{
  return command == SMPP_SUBMIT_SM || command == SMPP_DELIVER_SM || command == SMPP_REPLACE_SM ||
         command == SMPP_SUBMIT_MULTI || command == SMPP_DATA_SM;
}

// Gives an empty string, not null, for a missing connector or option, so smpp_login can look at
// the first character directly.
const char *default_option(connector_t *c, int key)
{
  if (c == nullptr)
    return "";
  const char *v = yrp_oh_get(&c->oh_default, key);
  return v != nullptr ? v : "";
}

/* The body of a response by command; the other responses have none. */
void smpp_build_response(smpp_op_t *resp)
{
  unsigned command = (unsigned)resp->header.command_id;
  vbuf_t scratch;
  vbuf_init0(&scratch);
  switch (command) {
  case kResp | SMPP_BIND_RECEIVER:
  case kResp | SMPP_BIND_TRANSMITTER:
  case kResp | SMPP_BIND_TRANSCEIVER:
  case kResp | SMPP_QUERY_SM:
  case kResp | SMPP_SUBMIT_SM:
  case kResp | SMPP_DELIVER_SM:
  case kResp | SMPP_DATA_SM:
    smpp_op_encode(resp, &scratch, 34);
    break;
  default:
    // The body is emptied explicitly, so whatever the record held before cannot go out behind a
    // response that is only a header.
    resp->data.len = 0;
    if (resp->data.ptr != nullptr)
      resp->data.ptr[0] = '\0';
    break;
  }
  // smpp_push_record sets the length again, but the PDU log prints it before that, so it has to be
  // right already here.
  resp->header.datalen = (int)resp->data.len;
  vbuf_freeptr(&scratch);
}

/* The bind response: the connector's own name on success, and the version
 * the session speaks (only 3.4 and later carry it). */
void smpp_build_login_respop(connectorchild_t *cc, smpp_op_t *resp)
{
  if (resp->header.command_status == 0) {
    const char *name = default_option(cc->connector, YRP_KEY_USERNAME);
    vbuf_append(&resp->system_id, name);
  }
  // The session keeps its version as a decimal number and the wire wants hexadecimal digits: 34
  // goes out as 0x34, 50 also as 0x34, and 33 as 0x33.
  resp->sc_interface_version = cc->interfaceversion > 33 ? 0x34 : 0x33;
  smpp_build_response(resp);
}

// Encodes, logs, then hands over, in that order, because the log prints the length the encoding
// produced. No PDU is attached, since a response waits for no answer of its own. The result is the
// writer's, 0 when it took the record.
int send_response(connectorthread_t *ct, smpp_op_t *resp)
{
  smpp_build_response(resp);
  smpp_pdudump2(ct->cc, 0, resp, 0);
  return smpp_push_record(ct, &resp->header, &resp->data, nullptr);
}

/* Accepting a bind: the status of the answer. */
int smpp_do_login(connectorthread_t *ct, smpp_op_t *op)
{
  connectorchild_t *cc = ct->cc;
  connector_t *c = cc->connector;
  // This test comes before anything is changed, so a second bind on a bound session leaves its
  // version and bind type as they were.
  if (ct->state == KJOTHREADSTATE_BOUND)
    return SMPP_ESME_RALYBND;
  // The version arrives as hexadecimal digits, 0x34 becoming 34, and a negative value means that
  // the bind carried none, which counts as 34.
  cc->interfaceversion = op->interface_version >= 0 ? hex2dec(op->interface_version) : 34;
  CCLOG(cc, XL_DEBUG, "bind version %d", cc->interfaceversion);
  // The limit holds only when the connector's flag asks for it. With the flag set and 33
  // configured, a client binding with 34 is refused; without the flag the same client goes on to
  // the password check.
  if ((connector_getflags(c, 1) & CONNF2_INTERFACEVERSION) != 0 && c->interfaceversion < cc->interfaceversion) {
    CCLOG(cc, XL_INFO, "client connected with interfaceversion %d, maximum %d is allowed", cc->interfaceversion,
            c->interfaceversion);
    return SMPP_ESME_RBINDFAIL;
  }
  // Empty credentials are passed on as null, so accessuser_login can tell a missing value from a
  // given one.
  const char *user = op->system_id.len > 0 ? vbuf_tostring(&op->system_id) : nullptr;
  const char *password = op->password.len > 0 ? vbuf_tostring(&op->password) : nullptr;
  // The session ends over a refused password only once the refusal is
  // out (the dispatcher sees to it): ending it here would drop the answer
  // still waiting for the writer.
  if (accessuser_login(cc, user, password) != 0)
    return SMPP_ESME_RINVPASWD;
  // Bind type and state are set before the event, so the state machine finds the session already
  // BOUND. smpp_process raises the second event, BIND_RESPONSE_SENT, only after the answer has
  // been handed over.
  smpp_bind(cc, op->header.command_id);
  raise_event(cc, CSM_EVENT_GOT_BIND_REQUEST);
  return 0;
}

/* A bind response in the client role. */
void smpp_handle_bind_response(connectorthread_t *ct, smpp_op_t *op)
{
  connectorchild_t *cc = ct->cc;
  int status = op->header.command_status;
  bool proxied = ct->proxy_state != PROXY_FREE;
  if (status != 0) {
    // On a paired session a refused bind only puts this side to idle; the status travels to the
    // partner in the reply entry below. Only an unpaired connector reports it as a connect error.
    if (proxied) {
      cc_setreaderstate(cc, KJOTHREADSTATE_IDLE);
      cc_setidle(cc);
    } else {
      connector_connect_error(cc, nullptr, CONNECTOR_EVENT_LOGIN, 0, status);
    }
  } else {
    smpp_bind(cc, op->header.command_id);
    if (op->system_id.len > 0) {
      // The old name is freed and the new one stored under userlock, so a thread that reads the
      // name under that lock cannot meet a freed string.
      mutex_lock(cc->userlock);
      kjo_free(cc->systemid);
      cc->systemid = xstrdup(vbuf_tostring(&op->system_id));
      mutex_unlock(cc->userlock);
    }
    connector_log(XL_INFO, CONNECTOR_EVENT_LOGIN, cc,
                  logdata_create2(LOGDATA_OK, 0, op->system_id.len > 0 ? vbuf_tostring(&op->system_id) : nullptr));
    cc->failedconnects = 0;
  }
  QE *login = nullptr;
  // The login entry is detached from the session under queuelock and deleted after the lock is
  // released. Whoever looks at cc->qe under the lock finds either a live entry or null.
  mutex_lock(cc->queuelock);
  CCLOG(cc, XL_DEBUG2, "logged in, cc->qe at %p proxy_state %d", (void *)cc->qe, ct->proxy_state);
  if (proxied) {
    // The login entry has served its purpose: it goes, and the partner
    // hears the centre's answer instead.
    login = cc->qe;
    cc->qe = nullptr;
  }
  mutex_unlock(cc->queuelock);
  if (proxied) {
    if (login != nullptr) {
      connector_queue_delete(cc, login);
      qe_free2(login, 0);
    }
    cc_clearproxyflag(cc, PROXYF_LOGIN_SENDING);
    // This entry only carries the centre's status to the partner, so it is marked to stay out of
    // any store.
    QE *reply = qe_create();
    reply->flags |= QE_FLAG_NOSTORE;
    qe_option_addint(reply, YRP_KEY_STATUS, status);
    proxy_login_reply(cc, reply, 0); // takes the entry over
  }
  cc->reason = status;
  // The argument points at a local variable, so a handler has to read the status before it returns
  // and must not keep the pointer.
  raise_event(cc, CSM_EVENT_GOT_BIND_RESPONSE, &status);
}

/* A client's bind accepted on a session paired with outgoing connectors:
 * the partners bind to their centres now, each with its own connector's
 * credentials (the client's only where the connector has none). The
 * gateway has answered the client itself, so no answer function is
 * given: the partners' bind answers reach nobody. The entry never goes to
 * a store. */
void smpp_forward_login(connectorthread_t *ct, smpp_op_t *op)
{
  connectorchild_t *cc = ct->cc;
  QE *qe = connector_createqe(cc);
  if (qe == nullptr)
    return;
  qe->flags |= QE_FLAG_NOSTORE;
  qe_option_replaceint(qe, YRP_KEY_MSGTYPE, YRP_MSGTYPE_LOGIN);
  // The client's name and password go in under the same keys that smpp_login reads back as its
  // fallback when the partner's connector has none configured.
  if (op->system_id.len > 0)
    qe_option_add(qe, YRP_KEY_USERNAME, vbuf_tostring(&op->system_id));
  if (op->password.len > 0)
    qe_option_add(qe, YRP_KEY_PASSWORD, vbuf_tostring(&op->password));
  // A failure is only logged. The client's bind has already been accepted, and neither its status
  // nor its session changes because a partner could not be reached.
  int rc = proxy_login(cc, qe, op->header.trn, nullptr);
  if (rc != 0)
    CCLOG(cc, XL_WARNING, "login not forwarded to the proxy partners, ret %d", rc);
}

/* Fills and encodes a bind from the connector's settings. */
struct BindArgs {
  // Both strings are borrowed. That is enough because smpp_push_op runs the builder before it
  // returns, so the structure can live on the stack of smpp_op_bind. Null is sent as an empty
  // field.
  const char *system_id;
  const char *password;
};

int smpp_build_bind(connectorthread_t *ct, smpp_op_t *op, void *arg)
{
  auto *b = static_cast<BindArgs *>(arg);
  connectorchild_t *cc = ct->cc;
  connector_t *c = cc->connector;
  vbuf_append(&op->system_id, b->system_id != nullptr ? b->system_id : "");
  vbuf_append(&op->password, b->password != nullptr ? b->password : "");
  vbuf_append(&op->system_type, default_option(c, YRP_KEY_SYSTEMTYPE));
  // The session starts from the configured version, and the same number goes into the bind as
  // hexadecimal digits, 34 becoming 0x34.
  cc->interfaceversion = c->interfaceversion;
  op->interface_version = dec2hex(c->interfaceversion);
  op->addr_ton = yrp_oh_getint(&c->oh_default, YRP_KEY_AUTHTON, 0);
  op->addr_npi = yrp_oh_getint(&c->oh_default, YRP_KEY_AUTHNPI, 0);
  if (c->addressrange != nullptr)
    vbuf_append(&op->address_range, c->addressrange);
  smpp_op_encode_bind(op);
  return 0;
}

// An empty string passes too, so smpp_hex_to_decimal deals with length 0 before it asks.
bool all_hex(const char *s, int len)
{
  for (int i = 0; i < len; i++)
    if (!isxdigit((unsigned char)s[i]))
      return false;
  return true;
}

// Every character must have passed all_hex, as nothing is checked here. Setting bit 0x20 folds
// capitals into small letters, so "1F" and "1f" both give 1 * 16 + 15 = 31. Up to 32 digits fit in
// 128 bits; length 0 gives 0.
unsigned __int128 hex_value(const char *s, int len)
{
  unsigned __int128 v = 0;
  for (int i = 0; i < len; i++) {
    int c = (unsigned char)s[i];
    int d = c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10;
    v = (v << 4) | (unsigned)d;
  }
  return v;
}

// printf has no conversion for 128 bits, so the digits are taken off from the right and written
// back in reverse. The largest value has 39 digits, within the 48 available, and the do loop makes
// 0 come out as "0".
void append_u128(vbuf_t *out, unsigned __int128 v)
{
  char digits[48];
  int n = 0;
  do {
    digits[n++] = (char)('0' + (int)(v % 10));
    v /= 10;
  } while (v != 0);
  while (n > 0)
    vbuf_appendbyte(out, digits[--n]);
}

// The map file of the section's UCP_TO_SMPP_MAP key.
const connector_map_reader_t smpp_map_readers[] = {
    {CONF_CONNECTOR_UCP_TO_SMPP_MAP, smpp_read_ucp_to_smpp_map},
    {0, nullptr},
};

} // namespace

extern "C" {

// Replaces the hand-over for every connection at once; null goes back to ct_add_pending. PDUs
// already handed over are not affected.
void smpp_set_writer(smpp_writer_t writer)
{
  g_writer.store(writer);
}

// Remembers what a deferred answer needs: the request's command, its sequence number and the
// session to answer on. The caller owns the record. Attached to an entry as proxydata, it is
// released by smpp_post_response.
smpp_pd_t *smpp_pd_create(connectorchild_t *cc, int operation, int trn)
{
  auto *pd = static_cast<smpp_pd_t *>(kjo_calloc(1, sizeof(smpp_pd_t)));
  pd->operation = operation;
  pd->trn = trn;
  pd->cc = cc;
  return pd;
}

// Answers a connection that is turned away before it has a session. Fewer than 16 bytes, or
// anything but a bind request, gives 0 and writes nothing. A bind_transceiver, 0x00000009, is
// answered as 0x80000009 with the same sequence number, and 1 is returned whether or not the write
// succeeded.
int smpp_refuse_busy(int fd, const unsigned char *bytes, size_t len)
{
  if (len < 16)
    return 0;
  smpp_header_t bind;
  smpp_parse_header(bytes, &bind);
  if (!is_bind(static_cast<unsigned>(bind.command_id)) || (static_cast<unsigned>(bind.command_id) & kResp) != 0)
    return 0;
  smpp_header_t answer{0, static_cast<int>(static_cast<unsigned>(bind.command_id) | kResp), SMPP_ESME_RBINDFAIL,
                       bind.trn};
  // The refusal has no body, so the 16-byte SMPP header fills this area exactly.
  char area[16];
  vbuf_t out;
  vbuf_initbuf(&out, area, static_cast<int>(sizeof area));
  smpp_build_record(&out, &answer, nullptr);
  connector_write_refusal(fd, out.ptr, out.len, __func__);
  vbuf_freeptr(&out);
  return 1;
}

/* An answer of a burst whose entry could not be stored: the same answer
 * with "message queue full", as a store failure is answered at once,
 * and without a message id. */
void smpp_refuse_answer(connectorchild_t *cc, oppending_t *answer)
{
  if (answer == nullptr || answer->vbuf.len < 16)
    return;
  smpp_header_t was;
  // The command and sequence number are taken out first, because the same buffer is rebuilt below.
  // Keeping both lets the client match the refusal to its request.
  smpp_parse_header(reinterpret_cast<const unsigned char *>(answer->vbuf.ptr), &was);
  Op holder(64);
  smpp_op_t *resp = &holder.op;
  resp->header.command_id = was.command_id;
  resp->header.trn = was.trn;
  resp->header.command_status = SMPP_ESME_RMSGQFUL;
  smpp_build_response(resp);
  smpp_pdudump2(cc, 0, resp, 0);
  vbuf_init(&answer->vbuf);
  smpp_build_record(&answer->vbuf, &resp->header, &resp->data);
}

// keepalive and pollreceive both end in an enquire_link; the second goes through smpp_keepalive
// only because that slot passes an extra argument.
const connector_driver_t smpp_driver = {
    .name = "SMPP",
    .setup = smpp_func_setup,
    .login = smpp_login,
    .send = smpp_send,
    .keepalive = smpp_op_enquire_link,
    .pollreceive = smpp_keepalive,
    .readoperation = smpp_readop,
    .logout = smpp_logout,
    .serve = nullptr,
    .refuse = smpp_refuse_busy,
    .run = nullptr,
    .update_id = smpp_update_id,
    .update_retries = smpp_update_retries,
    .clear_trn = nullptr,
    .trninfo_init = nullptr,
    .trninfo_free = nullptr,
    .load_maps = nullptr,
    .map_readers = smpp_map_readers,
    .cleanup = smpp_cleanup_connector,
    .configure = nullptr,
    .configured = nullptr,
    .transport = nullptr,
    .refuse_answer = smpp_refuse_answer,
};

void smpp_func_setup(connector_t *connector)
{
  if (connector == nullptr)
    return;
  connector->driver = &smpp_driver;
  smpp_initialize_regexps();
  populate_ucp_to_smpp_map(connector);
}

/* ---- sending ---- */

int smpp_push_op(connectorthread_t *ct, int command_id, smpp_builder_t builder, void *arg)
{
  connectorchild_t *cc = ct->cc;
  bool small = is_bind((unsigned)command_id);
  Op holder(small ? 1024 : 4096);
  smpp_op_t *op = &holder.op;
  op->header.command_id = command_id;
  // A builder that fails ends the call before a sequence number is taken, so nothing is logged or
  // sent and no number is used up.
  if (builder != nullptr) {
    int rc = builder(ct, op, arg);
    if (rc != 0)
      return rc;
  }
  op->header.datalen = (int)op->data.len;
  // The command is set again, with status and sequence number, after the builder has run, so
  // nothing it wrote to these header fields reaches the wire.
  op->header.command_id = command_id;
  op->header.command_status = 0;
  op->header.trn = cc_trninc(cc);
  // A request made from an entry's PDU carries the PDU, so that its
  // response finds the entry.
  unsigned cmd = (unsigned)command_id;
  bool from_pdu = is_message(cmd) || cmd == SMPP_CANCEL_SM || cmd == SMPP_QUERY_SM;
  // A text kept out of the store is kept out of the PDU log too.
  int logflags = from_pdu && arg != nullptr ? static_cast<qepdu_t *>(arg)->flags & 1 : 0;
  smpp_pdudump2(cc, 0, op, logflags);
  // The argument is attached only for commands made from an entry. For a bind it is a BindArgs on
  // the caller's stack, which must not be kept as if it were a PDU.
  return smpp_push_record(ct, &op->header, &op->data, from_pdu ? arg : nullptr);
}

// The last common step of requests and responses. The bytes are built here into the pending
// record, on the caller's thread, so header and body may be released as soon as this returns, even
// while the record still waits to be written.
int smpp_push_record(connectorthread_t *ct, smpp_header_t *header, vbuf_t *body, void *pdu)
{
  connectorchild_t *cc = ct->cc;
  unsigned command = (unsigned)header->command_id;
  bool request = (command & kResp) == 0;
  // While a pairing is being taken down, new requests are dropped and 0 is returned, so the caller
  // sees no error. An unbind still passes, as do responses.
  if (request && command != SMPP_UNBIND && ct->proxy_state != PROXY_FREE &&
      (cc_getproxyflags(cc) & PROXYF_DISCONNECTING) != 0) {
    CCLOG(cc, XL_DEBUG2, "not pushing to a disconnecting proxy");
    return 0;
  }
  oppending_t *pending = oppending_create();
  header->datalen = body != nullptr ? (int)body->len : 0;
  smpp_build_record(&pending->vbuf, header, body);
  // Binds carry the password: their bytes are never dumped.
  if (!is_bind(command))
    xpdudump("smpp write", pending->vbuf.ptr, (int)pending->vbuf.len);
  CCLOG(cc, XL_DEBUG, "cmdid=0x%02x len=%d", command, (int)pending->vbuf.len);
  pending->trn = header->trn;
  pending->operation = command;
  pending->qepdu = static_cast<qepdu_t *>(pdu);
  // The flags add up by kind. With the proxy flag 0x8 clear, a bind request gets 0x10 + 0x4 + 0x2
  // = 0x16, submit_sm 0x1 + 0x4 + 0x2 = 0x07, enquire_link 0x06, unbind 0x20 + 0x2 = 0x22, and a
  // response, unbind_resp included, just 0x04. With the proxy flag set, requests carry 0x8 in
  // place of 0x2, so submit_sm gets 0x0d.
  int flags = 0;
  if (is_bind(command) && request)
    flags |= 0x10;
  if (is_message(command))
    flags |= 0x1;
  if (command == SMPP_UNBIND)
    flags |= 0x20;
  else
    flags |= 0x4;
  if (request)
    flags |= (cc_getproxyflags(cc) & 0x8) != 0 ? 0x8 : 0x2;
  pending->flags = flags;
  // The pointer is loaded once, so the null test and the call see the same writer even if it is
  // replaced in between. After the hand-over only the header is read, no longer the pending
  // record.
  smpp_writer_t writer = g_writer.load();
  int rc = writer != nullptr ? writer(ct, pending) : ct_add_pending(ct, pending);
  if (rc != 0)
    CCLOG(cc, XL_WARNING, "writing %s trn %d failed, ret %d", smpp_opname((int)command), header->trn, rc);
  return rc;
}

int smpp_op_bind(connectorthread_t *ct, int command_id, const char *system_id, const char *password)
{
  BindArgs args{system_id, password};
  return smpp_push_op(ct, command_id, smpp_build_bind, &args);
}

int smpp_login(connectorthread_t *ct, QE *qe)
{
  connectorchild_t *cc = ct->cc;
  connector_t *c = cc->connector;
  bool proxied = ct->proxy_state != PROXY_FREE;
  // Only a paired session takes anything from the entry; otherwise it is dropped here and the
  // configured credentials alone count.
  if (!proxied)
    qe = nullptr;
  CCLOG(cc, XL_DEBUG, "qe `%s' at %p proxy state %d", qe != nullptr ? qe->id_s : "", (void *)qe,
          ct->proxy_state);
  // A nonzero result from the raw path ends the login here, reported as success, and no bind is
  // built.
  if (qe != nullptr && smpp_login_raw(ct, qe) != 0)
    return 0;
  const char *user = default_option(c, YRP_KEY_USERNAME);
  const char *password = default_option(c, YRP_KEY_PASSWORD);
  // Name and password fall back separately: a connector with a name but no password uses its own
  // name and the client's password.
  if (user[0] == '\0' && qe != nullptr && qe_option_get(qe, YRP_KEY_USERNAME) != nullptr)
    user = qe_option_get(qe, YRP_KEY_USERNAME);
  if (password[0] == '\0' && qe != nullptr && qe_option_get(qe, YRP_KEY_PASSWORD) != nullptr)
    password = qe_option_get(qe, YRP_KEY_PASSWORD);
  int mode = proxied ? ct->bindtype : c->mode;
  CCLOG(cc, XL_DEBUG2, "connector mode %d ct->bindtype %d => bindmode %d", c->mode, ct->bindtype, mode);
  int command;
  // Any mode other than TX or RX asks for both directions. bind_transceiver came with SMPP 3.4, so
  // a connector set to 33 binds as transmitter instead.
  if (mode == BINDTYPE_TX)
    command = SMPP_BIND_TRANSMITTER;
  else if (mode == BINDTYPE_RX)
    command = SMPP_BIND_RECEIVER;
  else
    command = c->interfaceversion >= 34 ? SMPP_BIND_TRANSCEIVER : SMPP_BIND_TRANSMITTER;
  return smpp_op_bind(ct, command, user, password);
}

int smpp_op_unbind(connectorthread_t *ct)
{
  return smpp_push_op(ct, SMPP_UNBIND, nullptr, nullptr);
}

// Only queues the unbind and logs the result of that. The centre's unbind_resp arrives later
// through smpp_process, which takes the session out of BOUND.
int smpp_logout(connectorthread_t *ct)
{
  connectorchild_t *cc = ct->cc;
  CCLOG(cc, XL_DEBUG, "%s", "");
  int rc = smpp_op_unbind(ct);
  connector_log(XL_INFO, CONNECTOR_EVENT_LOGOUT, cc, logdata_create1(LOGDATA_OK, rc));
  return rc;
}

int smpp_op_enquire_link(connectorthread_t *ct)
{
  return smpp_push_op(ct, SMPP_ENQUIRE_LINK, nullptr, nullptr);
}

// The result is dropped, as this slot returns nothing; a failed write has been logged by
// smpp_push_record.
void smpp_keepalive(connectorthread_t *ct, void *arg)
{
  (void)arg;
  smpp_op_enquire_link(ct);
}

/* ---- reading and dispatching ---- */

int smpp_readop(connectorthread_t *ct, void *deadline)
{
  connectorchild_t *cc = ct->cc;
  Op holder;
  smpp_op_t *op = &holder.op;
  // Four outcomes are told apart: 0 is a whole PDU, 2 a length that cannot be right, -1 with a
  // parse status a body that could not be read, and anything else goes back to the caller
  // unchanged.
  int rc = smpp_read_operation(cc, op, static_cast<deadline_t *>(deadline));
  if (rc == 0) {
    profiling_t prof;
    profiling_init(&prof);
    profiling_start(&prof);
    vbuf_t id;
    // smpp_process hands this buffer to the submit handler for the message id; here it serves only
    // the profiling line.
    vbuf_init0(&id);
    int processed = smpp_process(ct, op, &id);
    if (processed == 0 && profiling_enabled) {
      vbuf_t text;
      vbuf_init0(&text);
      char hex[32];
      snprintf(hex, sizeof hex, " (0x%08lx)", (unsigned long)(unsigned)op->header.command_id);
      vbuf_append(&text, "incoming ");
      vbuf_append(&text, smpp_opname(op->header.command_id));
      vbuf_append(&text, hex);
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
    // The result of smpp_process decides only whether a profiling line is written. A PDU that was
    // dropped there still counts as read, so the caller gets 0.
    return 0;
  }
  if (rc == 2) {
    // The frame boundary is lost: answer and close once the answer is out.
    smpp_pdudump2(cc, 1, op, 0);
    Op nack(1024);
    nack.op.header.command_id = (int)SMPP_GENERIC_NACK;
    nack.op.header.command_status = SMPP_ESME_RINVCMDLEN;
    nack.op.header.trn = op->header.trn;
    int pushed = send_response(ct, &nack.op);
    cc_setflags(cc, CCF_CLOSE_AFTER_REPLIES);
    return pushed;
  }
  if (rc == -1 && op->parse_status != 0) {
    // A body that does not parse is refused with the status naming the
    // field; a response is only dropped.
    smpp_pdudump2(cc, 1, op, 0);
    unsigned command = (unsigned)op->header.command_id;
    if ((command & kResp) != 0)
      return 0;
    Op resp(1024);
    resp.op.header.command_id = (int)(command | kResp);
    resp.op.header.command_status = op->parse_status;
    resp.op.header.trn = op->header.trn;
    send_response(ct, &resp.op);
    return 0;
  }
  return rc;
}

// Tells whether the peer may hand over messages, which depends on the role. On an incoming
// connector the bind type is the client's, so a client bound RX may not submit. On an outgoing one
// it is our own, so a TX bind may not be given a deliver_sm. TRX passes in both roles; an unbound
// or closing session never does.
int smpp_can_receive(connectorthread_t *ct)
{
  connectorchild_t *cc = ct->cc;
  connector_t *c = cc->connector;
  int ret = 0;
  if (ct->state == KJOTHREADSTATE_BOUND && (ct->cc_flags & CCF_CLOSING) == 0) {
    if (c->type == CONNECTOR_TYPE_INCOMING)
      ret = ct->bindtype != BINDTYPE_RX;
    else
      ret = ct->bindtype != BINDTYPE_TX;
  }
  CCLOG(cc, XL_DEBUG2, "connector mode %d ct->bindtype %d flags 0x%02x => ret %d", c->mode, ct->bindtype,
          ct->cc_flags, ret);
  return ret;
}

// Serves both roles, as the response bit is cleared before the type is chosen. A command that is
// no bind leaves the bind type alone but still sets BOUND, so callers must pass only binds.
void smpp_bind(connectorchild_t *cc, int command_id)
{
  CCLOG(cc, XL_DEBUG2, "in state %d", cc_getstate(cc));
  int bindtype = -1;
  switch ((unsigned)command_id & ~kResp) {
  case SMPP_BIND_TRANSMITTER:
    bindtype = BINDTYPE_TX;
    break;
  case SMPP_BIND_RECEIVER:
    bindtype = BINDTYPE_RX;
    break;
  case SMPP_BIND_TRANSCEIVER:
    bindtype = BINDTYPE_TRX;
    break;
  default:
    break;
  }
  // The bind type goes first: whoever sees the state BOUND also sees what the session may do.
  if (bindtype != -1)
    cc_setbindtype(cc, bindtype);
  cc_setstate(cc, KJOTHREADSTATE_BOUND);
  if (bindtype == BINDTYPE_RX || bindtype == BINDTYPE_TRX)
    raise_event(cc, CSM_EVENT_CAN_RECEIVE);
  CCLOG(cc, XL_DEBUG2, "now has bind type %d", cc_getbindtype(cc));
}

// Returns 0 when the PDU was dealt with, even if the answer was an error status, and -1 when it
// was dropped without an answer. The cases below only choose status, event and whether to answer;
// the response window, the answer and the event follow the switch in that order.
int smpp_process(connectorthread_t *ct, smpp_op_t *op, vbuf_t *id)
{
  connectorchild_t *cc = ct->cc;
  connector_t *c = cc->connector;
  // The snapshot is refreshed first, so state and bind type include what the previous PDU changed.
  // Without it a submit_sm right after a bind would be judged by the old state.
  ct_update2(ct, CT_UPDATE_STATE);
  unsigned command = (unsigned)op->header.command_id;
  bool request = (command & kResp) == 0;
  bool incoming = c->type == CONNECTOR_TYPE_INCOMING;
  bool bound = ct->state == KJOTHREADSTATE_BOUND;
  int proxyflags = cc_getproxyflags(cc);
  CCLOG(cc, XL_DEBUG, "cmd=0x%08lx trn=%d status=%d proxy state %d proxyinfo flags 0x%02x", (unsigned long)command,
          op->header.trn, op->header.command_status, ct->proxy_state, proxyflags);
  smpp_pdudump2(cc, 1, op, 0);

  // Only requests are skipped. Responses still go through, because requests sent earlier, the
  // unbind among them, are waiting for them.
  if (request && ct->proxy_state != PROXY_FREE && (proxyflags & (PROXYF_LOGGED_OUT | PROXYF_DISCONNECTING)) != 0) {
    CCLOG(cc, XL_DEBUG2, "proxy shutting down, skipping this");
    return -1;
  }
  // With this flag the raw path takes the whole PDU and nothing below runs: no answer is prepared
  // here and no event is raised.
  if ((proxyflags & 0x8) != 0)
    return smpp_process_raw(ct, op);

  Op holder(1024);
  smpp_op_t *resp = &holder.op;
  resp->header.command_id = (int)(command | kResp);
  resp->header.trn = op->header.trn;
  resp->header.command_status = 0;

  // This must come before the message type test below. A mask of 0x04 turns an esm_class of 0x04
  // into 0, and the PDU is then treated as an ordinary message instead of a receipt. A negative
  // value means the field is absent.
  if (c->esmclass_clearmask != 0 && op->esm_class >= 0)
    op->esm_class &= ~c->esmclass_clearmask;
  connectorchild_t *proxy = connector_getmyproxycc(cc);

  bool answer = request;
  bool deferred = false;
  int event = CSM_EVENT_NONE;
  bool to_window = !request;
  int response_status = op->header.command_status;
  int op_may_be_deleted = 0;

  // An application that has not bound yet may bind, keep the link, leave
  // or refuse; it may not hand over anything else.
  if (incoming && !bound && !request && command != SMPP_GENERIC_NACK && !is_bind(command)) {
    CCLOG(cc, XL_WARNING, "%s from an unbound session dropped", smpp_opname((int)command));
    return -1;
  }

  switch (command) {
  case SMPP_BIND_RECEIVER:
  case SMPP_BIND_TRANSMITTER:
  case SMPP_BIND_TRANSCEIVER:
    resp->header.command_status = smpp_do_login(ct, op);
    smpp_build_login_respop(cc, resp);
    if (resp->header.command_status == 0) {
      event = CSM_EVENT_BIND_RESPONSE_SENT;
      if (ct->proxy_state == PROXY_CONNECTED)
        smpp_forward_login(ct, op);
    }
    break;
  case SMPP_QUERY_SM:
  case SMPP_REPLACE_SM:
  case SMPP_CANCEL_SM:
    if (!bound)
      resp->header.command_status = SMPP_ESME_RINVBNDSTS;
    else if (command == SMPP_QUERY_SM)
      resp->header.command_status = smpp_handle_query(ct, op, resp);
    else if (command == SMPP_REPLACE_SM)
      resp->header.command_status = smpp_handle_replace(ct, op, resp);
    else
      resp->header.command_status = smpp_handle_cancel(ct, op, resp);
    break;
  case SMPP_SUBMIT_SM:
  case SMPP_DELIVER_SM:
  case SMPP_DATA_SM: {
    // A handler sets this when the answer has to wait for another connector. Nothing is sent from
    // here then; smpp_post_response answers later with the same sequence number.
    int later = 0;
    // The order matters. The bind type is checked first; then bits 2 to 5 of esm_class, the
    // message type, pick out receipts: 0x04 is one, while 0x40 or 0x03 alone is a plain message.
    // Credits are checked only for plain messages, so a receipt is never refused for lack of them.
    if (!smpp_can_receive(ct))
      resp->header.command_status = SMPP_ESME_RINVBNDSTS;
    else if (op->esm_class >= 0 && (op->esm_class & 0x3C) != 0)
      resp->header.command_status = smpp_handle_dlr(ct, op, resp, proxy, &later);
    else if (cc_check_credits(cc) != 0)
      resp->header.command_status = SMPP_ESME_RSYSERR;
    else
      resp->header.command_status = smpp_handle_submit(ct, op, resp, proxy, id, &later);
    deferred = later != 0;
    break;
  }
  case SMPP_UNBIND:
    connector_log(XL_INFO, CONNECTOR_EVENT_LOGOUT, cc, logdata_create1(LOGDATA_OK, 0));
    event = CSM_EVENT_GOT_UNBIND_REQUEST;
    break;
  case SMPP_ENQUIRE_LINK:
    if (!bound)
      resp->header.command_status = SMPP_ESME_RINVBNDSTS;
    break;
  case SMPP_ALERT_NOTIFICATION:
    // SMPP defines no response to alert_notification.
    answer = false;
    break;
  case SMPP_GENERIC_NACK:
    break;
  case kResp | SMPP_BIND_RECEIVER:
  case kResp | SMPP_BIND_TRANSMITTER:
  case kResp | SMPP_BIND_TRANSCEIVER:
    // A client has no bind of ours to answer, so its bind response is treated as a login error and
    // never reaches the window.
    if (incoming) {
      CCLOG(cc, XL_WARNING, "Invalid bind response from IP %s.", cc->remoteip != nullptr ? cc->remoteip : "");
      connector_connect_error(cc, nullptr, CONNECTOR_EVENT_LOGIN, 0, 3);
      return -1;
    }
    smpp_handle_bind_response(ct, op);
    break;
  case kResp | SMPP_QUERY_SM:
    // For a query the message's state is the real answer, so it is translated and passed on beside
    // the command status: state 2, delivered, becomes 1.
    response_status = smpp_statustoyrp(op->message_state);
    break;
  case kResp | SMPP_SUBMIT_SM:
  case kResp | SMPP_DELIVER_SM:
  case kResp | SMPP_DATA_SM:
    // The conversion has to happen before the window is told, so that the entry is given the
    // decimal id: "A4" is passed on as "164".
    if ((connector_getflags(c, 0) & CONNF_HEXID) != 0)
      smpp_hex_to_decimal(cc, &op->messageid);
    break;
  case kResp | SMPP_UNBIND:
    // The session falls back from BOUND to CONNECTED, so smpp_can_receive refuses messages from
    // here on, and the waiting unbind may be removed from the window.
    cc_setreaderstate(cc, KJOTHREADSTATE_IDLE);
    cc_setstate(cc, KJOTHREADSTATE_CONNECTED);
    cc_setflags(cc, CCF_ABORT);
    event = CSM_EVENT_GOT_UNBIND_RESPONSE;
    op_may_be_deleted = 1;
    break;
  default:
    // An unknown request gets a generic_nack with its own sequence number; submit_multi, which has
    // no case above, ends here too. An unknown response is not answered, only offered to the
    // window.
    if (request) {
      resp->header.command_id = (int)SMPP_GENERIC_NACK;
      resp->header.command_status = SMPP_ESME_RINVCMDID;
    }
    break;
  }

  if (to_window) {
    // generic_nack answers no command of its own: its request is found by
    // the sequence number alone.
    int operation = command == SMPP_GENERIC_NACK ? 0 : (int)(command & ~kResp);
    connector_handle_response(ct, op->header.trn, operation, op->header.command_status,
                              op->messageid.len > 0 ? vbuf_tostring(&op->messageid) : nullptr, response_status,
                              nullptr, op_may_be_deleted);
  }
  if (answer && !deferred) {
    // If the answer could not be handed over, the event is withdrawn, so the state machine is
    // never told that a bind response was sent when it was not.
    int rc = send_response(ct, resp);
    if (rc != 0)
      event = CSM_EVENT_NONE;
  }
  if (is_bind(command) && request && resp->header.command_status == SMPP_ESME_RINVPASWD) {
    // The refusal may still wait for the writer: the session ends once it
    // is out (the reader, or the state machine, sees to it).
    cc_setflags(cc, CCF_CLOSE_AFTER_REPLIES);
  }
  // The sequence number is published after the answer has been tried. The release order lets a
  // thread that loads it with acquire also see what was done before.
  if (command == SMPP_UNBIND)
    __atomic_store_n(&cc->unbindreceived, op->header.trn, __ATOMIC_RELEASE);
  if (event != CSM_EVENT_NONE)
    raise_event(cc, event);
  return 0;
}

/* ---- deferred answers ---- */

void smpp_post_response(connectorchild_t *cc, QE *qe, int status)
{
  // No record means that no answer is owed, and then only the hook is cleared.
  auto *pd = static_cast<smpp_pd_t *>(qe->proxydata);
  if (pd != nullptr) {
    connectorchild_t *target = pd->cc;
    xlog(XF_GENERAL + XL_DEBUG2, "%s: enter for qe %s proxy-cc `%s'\n", __func__, qe->id_s,
         target != nullptr && target->nameno != nullptr ? target->nameno : "nil");
    // A record without a session is answered on the session's partner.
    if (target == nullptr) {
      target = connector_getmyproxycc(cc);
      xlog(XF_GENERAL + XL_DEBUG2, "%s: using default proxy cc `%s' instead\n", __func__,
           target != nullptr && target->nameno != nullptr ? target->nameno : "nil");
    }
    // An idle session has nobody left to answer. The record is still released below, so this path
    // leaks nothing.
    if (target != nullptr && cc_isidle(target)) {
      CCLOG(target, XL_DEBUG2, "is idle, ignoring reply for qe %s", qe->id_s);
    } else if (target != nullptr) {
      CCLOG(target, XL_DEBUG, "qe %s operation 0x%02x trn %d status %d", qe->id_s, pd->operation,
              pd->trn, status);
      // A snapshot of the instance answered on: the answer goes to its
      // writer like every other PDU of that connection.
      connectorthread_t *ct = connectorthread_create(target, 0);
      ct_update2(ct, CT_UPDATE_STATE);
      Op holder(1024);
      smpp_op_t *resp = &holder.op;
      resp->header.command_id = (int)((unsigned)pd->operation | kResp);
      resp->header.trn = pd->trn;
      // Success stays 0; any other status is translated for the session that hears it, since that
      // connector need not be the one that failed.
      resp->header.command_status = status == 0 ? 0 : connector_proxied_error(target, status, 255, nullptr);
      vbuf_append(&resp->messageid, qe->id_s);
      if (send_response(ct, resp) != 0)
        CCLOG(target, XL_WARNING, "answer for qe %s trn %d could not be written", qe->id_s, pd->trn);
      connectorthread_free(ct);
    }
    // The record goes whether or not an answer was sent. Clearing both pointers afterwards keeps a
    // second call from answering twice or touching freed memory.
    if (qe->proxydata_free != nullptr)
      qe->proxydata_free(pd);
    else
      kjo_free(pd);
    qe->proxydata = nullptr;
  }
  qe->post_response = nullptr;
}

void smpp_post_dlr_response(connectorchild_t *cc, void *answer, yrp_status_t status)
{
  auto *pd = static_cast<smpp_pd_t *>(answer);
  if (pd == nullptr)
    return;
  // The session passed in wins over the one remembered with the report.
  connectorchild_t *target = cc != nullptr ? cc : pd->cc;
  if (target == nullptr || cc_isidle(target))
    return;
  // Only an unknown message is refused, as an invalid message id. Every other status is
  // acknowledged with 0, even if it describes a failed delivery, because the receipt itself was
  // taken.
  int answer_status = status == YRP_STATUS_UNKNOWN ? SMPP_ESME_RINVMSGID : 0;
  CCLOG(target, XL_DEBUG, "trn %d operation 0x%02x status %d", pd->trn, pd->operation, answer_status);
  // The record stays the report's: it is freed with it.
  connectorthread_t *ct = connectorthread_create(target, 0);
  ct_update2(ct, CT_UPDATE_STATE);
  Op holder(1024);
  holder.op.header.command_id = (int)((unsigned)pd->operation | kResp);
  holder.op.header.trn = pd->trn;
  holder.op.header.command_status = answer_status;
  if (send_response(ct, &holder.op) != 0)
    CCLOG(target, XL_WARNING, "answer for trn %d could not be written", pd->trn);
  connectorthread_free(ct);
}

// Sends the unbind_resp held back until now, under the sequence number of the peer's unbind. As in
// smpp_process, unbindreceived is set only after the answer has been tried.
void smpp_post_unbind_response(connectorchild_t *cc, QE *qe, int trn)
{
  (void)qe;
  CCLOG(cc, XL_DEBUG2, "send response with trn %d", trn);
  connectorthread_t *ct = connectorthread_create(cc, 0);
  ct_update2(ct, CT_UPDATE_STATE);
  Op holder(1024);
  holder.op.header.command_id = (int)(kResp | SMPP_UNBIND);
  holder.op.header.trn = trn;
  if (send_response(ct, &holder.op) != 0)
    CCLOG(cc, XL_WARNING, "unbind_resp trn %d could not be written", trn);
  connectorthread_free(ct);
  __atomic_store_n(&cc->unbindreceived, trn, __ATOMIC_RELEASE);
}

/* ---- ids, statuses, retries ---- */

void smpp_hex_to_decimal(connectorchild_t *cc, vbuf_t *id)
{
  int len = (int)id->len;
  const char *s = vbuf_notnull(id);
  CCLOG(cc, XL_DEBUG2, "hex decoding `%s', with length %d", s, len);
  if (len == 0)
    return;
  // 32 hexadecimal digits are exactly 128 bits; a longer id would lose its leading digits in
  // hex_value.
  if (len > 32) {
    CCLOG(cc, XL_WARNING, "cannot hex decode `%s', it is too long", s);
    return;
  }
  // An id that is not hexadecimal is handed on as it came rather than
  // turned into a number it never was.
  if (!all_hex(s, len)) {
    CCLOG(cc, XL_WARNING, "cannot hex decode `%s', it is not hexadecimal", s);
    return;
  }
  vbuf_t out;
  // The digits are collected in a separate buffer because s points into the id itself, which may
  // be emptied only once it has been read.
  vbuf_init0(&out);
  // Up to 15 digits are converted in one go: "1F" becomes "31".
  if (len < 16) {
    append_u128(&out, hex_value(s, len));
    id->len = 0;
    vbuf_appendbuf(id, &out);
    CCLOG(cc, XL_DEBUG2, "decoded into `%s'", vbuf_notnull(id));
  } else {
    // Longer ids are cut into the last 12 digits, up to 12 before them, and the rest. Twelve
    // digits are 48 bits, so shifts of 48 and 96 put the parts back in place and the result is the
    // value of the whole string. With 16 digits, "0001000000000002" splits into 1 and 2 and gives
    // 2^48 + 2 = 281474976710658. With 32 digits the parts are 8, 12 and 12 long.
    int lastlen = 12;
    int midlen = len - 12 < 12 ? len - 12 : 12;
    int restlen = len - lastlen - midlen;
    unsigned __int128 rest = hex_value(s, restlen);
    unsigned __int128 mid = hex_value(s + restlen, midlen);
    unsigned __int128 last = hex_value(s + restlen + midlen, lastlen);
    append_u128(&out, (rest << 96) + (mid << 48) + last);
    id->len = 0;
    vbuf_appendbuf(id, &out);
    CCLOG(cc, XL_DEBUG2, "decoded 128 bits into `%s'", vbuf_notnull(id));
  }
  vbuf_freeptr(&out);
}

// Translates a gateway status into an SMPP message_state. Several share one state: 2, 8 and 10 all
// become 1, enroute. Anything not listed becomes 7, unknown.
int smpp_statusfromyrp(int status)
{
  switch (status) {
  case 1: return 2;
  case 2: case 8: case 10: return 1;
  case 3: return 5;
  case 4: case 7: return 4;
  case 5: return 3;
  case 6: return 8;
  default: return 7;
  }
}

// The other direction, though not a full inverse. States 1 to 5 and 8 survive the way there and
// back, such as 2 to 1 to 2, but 6, accepted, becomes 10 and would return as 1, enroute. Unlisted
// states become 11.
int smpp_statustoyrp(int state)
{
  switch (state) {
  case 1: return 2;
  case 2: return 1;
  case 3: return 5;
  case 4: return 4;
  case 5: case 7: return 3;
  case 6: return 10;
  case 8: return 6;
  default: return 11;
  }
}

void smpp_update_id(connectorchild_t *cc, connector_t *target, QE *qe)
{
  connector_t *c = cc->connector;
  // One flag is enough, either on the session's own connector or on the target; only when both are
  // clear is nothing saved.
  if ((connector_getflags(c, 1) & CONNF2_SAVE_SMSCIDS_IN) == 0 &&
      (connector_getflags(target, 1) & CONNF2_SAVE_SMSCIDS) == 0)
    return;
  // The counterpart of smpp_hex_to_decimal: the peer knows the id in hexadecimal, so "164" is kept
  // as "A4". The 16 digits of a 64-bit number fit easily in the buffer.
  if ((connector_getflags(c, 0) & CONNF_HEXID) != 0) {
    char text[32];
    snprintf(text, sizeof text, "%lX", strtoul(qe->id_s, nullptr, 10));
    qe_option_replace(qe, YRP_KEY_MESSAGEIDIN, text);
  } else {
    qe_option_replace(qe, YRP_KEY_MESSAGEIDIN, qe->id_s);
  }
}

void smpp_update_retries(connectorchild_t *cc, int level, int command, int status)
{
  CCLOG(cc, XL_DEBUG, "level %d command %d status %d", level, command, status);
  // Only these two statuses, at a level other than 0, ask for a retry after a pause of one second.
  // In every other case the session's retry settings stay untouched.
  if (level != 0 && (status == SMPP_ESME_RMSGQFUL || status == 0x58)) {
    cc->retryflags = 1;
    cc->holddelay.tv_sec = 1;
    cc->holddelay.tv_usec = 0;
  }
}

/* ---- the PDU log ---- */

void smpp_pdudump2(connectorchild_t *cc, int incoming, const smpp_op_t *op, int flags)
{
  // A mask: bit 1 asks for the text log, bit 2 for the database, and both may be set. With 0 the
  // function leaves before anything is formatted.
  int where = connector_logpdu(cc);
  if (where == 0)
    return;
  char a1[256], a2[256], a3[4096];
  vbuf_t optext, statustext, fields;
  vbuf_initbuf(&optext, a1, (int)sizeof a1);
  vbuf_initbuf(&statustext, a2, (int)sizeof a2);
  vbuf_initbuf(&fields, a3, (int)sizeof a3);
  char head[32];
  snprintf(head, sizeof head, "0x%08x (", (unsigned)op->header.command_id);
  vbuf_append(&optext, head);
  vbuf_append(&optext, smpp_opname(op->header.command_id));
  vbuf_append(&optext, ")");
  vbuf_append(&statustext, "status:");
  vbuf_appendint(&statustext, op->header.command_status);
  vbuf_append(&statustext, " trn:");
  vbuf_appendint(&statustext, op->header.trn);
  vbuf_append(&fields, "datalen:");
  vbuf_appendint(&fields, op->header.datalen);

  // A field is printed only if its value is above its limit. With -1 an explicit 0 is shown and an
  // absent field, -1, is not: an esm_class of 0 appears. With 0 a zero is hidden too, as for
  // priority_flag. The time to live has the lowest int as its limit, so even negative values are
  // shown.
  struct IntField {
    int key;
    int value;
    int limit;
  };
  const IntField ints[] = {
      {SMPP_KEY_ADDRTON, op->addr_ton, -1},
      {SMPP_KEY_ADDRNPI, op->addr_npi, -1},
      {SMPP_KEY_DATACODING, op->data_coding, -1},
      {SMPP_KEY_DESTADDRNPI, op->destaddrnpi, -1},
      {SMPP_TAG_DESTADDRSUBUNIT, op->dest_addr_subunit, 0},
      {SMPP_KEY_DESTADDRTON, op->destaddrton, -1},
      {SMPP_TAG_DESTINATIONPORT, op->destport, -1},
      {SMPP_KEY_ESMCLASS, op->esm_class, -1},
      {SMPP_KEY_INTERFACEVERSION, op->interface_version, -1},
      {SMPP_KEY_MESSAGESTATE, op->message_state, 0},
      {SMPP_TAG_MESSAGESTATE2, op->message_state2, 0},
      {SMPP_TAG_MOREMESSAGESTOSEND, op->more_messages_to_send, 0},
      {SMPP_KEY_PRIORITYFLAG, op->priority_flag, 0},
      {SMPP_KEY_PROTOCOLID, op->protocol_id, 0},
      {SMPP_TAG_QOSTIMETOLIVE, op->qos_time_to_live, (int)0x80000000u},
      {SMPP_KEY_REGISTEREDDELIVERY, op->registered_delivery, -1},
      {SMPP_KEY_REPLACEIFPRESENT, op->replace_if_present, 0},
      {SMPP_TAG_SARMSGREFNUM, op->sar_msg_ref_num, -1},
      {SMPP_TAG_SARSEGMENTSEQNUM, op->sar_segment_seqnum, -1},
      {SMPP_TAG_SARTOTALSEGMENTS, op->sar_total_segments, -1},
      {SMPP_TAG_SCINTERFACEVERSION, op->sc_interface_version, 0},
      {SMPP_KEY_SMDEFAULTMSGID, op->sm_default_msg_id, 0},
      {SMPP_KEY_SOURCEADDRNPI, op->sourceaddrnpi, -1},
      {SMPP_KEY_SOURCEADDRTON, op->sourceaddrton, -1},
      {SMPP_TAG_SOURCEPORT, op->sourceport, -1},
      {SMPP_TAG_USERMESSAGEREFERENCE, op->user_message_reference, -1},
  };
  for (const auto &f : ints)
    if (f.value > f.limit)
      yrp_print_int(&fields, f.value, f.key, smpp_fieldname);

  // The hex mark is for fields that may hold arbitrary bytes, which would spoil a text line.
  struct BufField {
    int key;
    const vbuf_t *value;
    int hex;
  };
  const BufField bufs[] = {
      {SMPP_TAG_BILLINGIDENTIFIER, &op->billing_id, 1},
      {SMPP_KEY_DESTADDR, &op->destaddr, 0},
      {SMPP_TAG_DESTSUBADDRESS, &op->dest_sub_address, 1},
      {SMPP_TAG_ITSSESSIONINFO, &op->its_session_info, 1},
      {SMPP_KEY_MESSAGEID, &op->messageid, 0},
      {SMPP_TAG_NETWORKERRORCODE, &op->network_error_code, 1},
      {SMPP_KEY_PASSWORD, &op->password, 0},
      {SMPP_TAG_RECEIPTEDMESSAGEID, &op->receipted_message_id, 0},
      {SMPP_KEY_SCHEDULEDELIVERYTIME, &op->schedule_delivery_time, 0},
      {SMPP_KEY_SERVICETYPE, &op->service_type, 0},
      {SMPP_TAG_SOURCESUBADDRESS, &op->source_sub_address, 1},
      {SMPP_KEY_SOURCEADDR, &op->sourceaddr, 0},
      {SMPP_KEY_SOURCEADDR_READABLE, &op->sourceaddr_readable, 0},
      {SMPP_KEY_SYSTEMID, &op->system_id, 0},
      {SMPP_KEY_SYSTEMTYPE, &op->system_type, 0},
      {SMPP_KEY_VALIDITYPERIOD, &op->validity_period, 0},
  };
  for (const auto &f : bufs) {
    if (f.value->len == 0)
      continue;
    if (f.key == SMPP_KEY_PASSWORD) {
      // The password is a secret: its presence is logged, never its value.
      vbuf_append(&fields, " PASSWORD:***");
      continue;
    }
    size_t before = fields.len;
    yrp_print_vbuf(&fields, f.value, f.key, smpp_fieldname, f.hex ? YRP_FLAG_HEX : 0);
    // A field may bring its closing zero bytes along, and the line is printed as a C string, so
    // one left inside would cut off everything after it. The loop stops where this field began and
    // cannot eat into earlier ones.
    while (fields.len > before && fields.ptr[fields.len - 1] == '\0')
      fields.ptr[--fields.len] = '\0';
  }
  if (op->oh != nullptr && op->oh->noptions > 0) {
    // The options are printed into their own buffer first, so the separating blank is added only
    // when there is something to separate.
    vbuf_t opts;
    vbuf_init0(&opts);
    yrp_print(op->oh, &opts, smpp_fieldname, smpp_binaryfields);
    if (opts.len > 0) {
      vbuf_appendbyte(&fields, ' ');
      vbuf_appendbuf(&fields, &opts);
    }
    vbuf_freeptr(&opts);
  }
  // Flag 0x1 keeps the message text out of the log, in the short message and in the payload alike;
  // smpp_push_op takes it from the flags of the entry's PDU.
  if ((flags & 0x1) == 0) {
    yrp_print_vbuf(&fields, &op->message_payload, SMPP_TAG_MESSAGEPAYLOAD, smpp_fieldname, YRP_FLAG_HEX);
    yrp_print_vbuf(&fields, &op->shortmessage, SMPP_KEY_SHORTMESSAGE, smpp_fieldname, YRP_FLAG_HEX);
  }
  connector_t *c = cc->connector;
  if ((where & 1) != 0)
    xlog_cb3(connectorchild_logcheck, cc, c->name, &c->rotate_params, XF_PDU + XL_INFO, "%s %s op:%s %s %s\n",
             cc->nameno != nullptr ? cc->nameno : "", incoming ? "Read" : "Write", vbuf_tostring(&optext),
             vbuf_tostring(&statustext), vbuf_tostring(&fields));
  if ((where & 2) != 0)
    connector_logpdu_db2(cc, incoming, op->header.trn, op->header.command_status, vbuf_tostring(&optext),
                         vbuf_tostring(&fields), (int)fields.len);
  vbuf_freeptr(&optext);
  vbuf_freeptr(&statustext);
  vbuf_freeptr(&fields);
}

} // extern "C"
