/*
 * cimd2_session.cpp - the session half of the CIMD2 driver: the driver
 * slots, the builders of outgoing operations from queue entries, the
 * dispatcher of received operations with the answer of each, the status
 * maps, delivery reports in both directions and the PDU-log text.
 *
 * One driver serves both roles. On an outgoing connector the gateway logs
 * in to a message centre, submits, and takes deliveries and status
 * reports; on an incoming connector applications log in to the gateway.
 * There every request but LOGIN, LOGOUT and ALIVE needs a successful
 * LOGIN, and a request about messages (status enquiry, cancel, an injected
 * status report) acts only on the logged-in user's own messages: someone
 * else's message is "not found", so ids cannot be probed.
 *
 * Every frame goes to the connection's one writer through
 * cimd2_push_buf; a password never reaches a log line ("***").
 */
#include <climits>
#include <cstring>
#include <ctime>
#include <string>

#include "accessuser.h"
#include "cimd2_private.h"
#include "csm.h"
#include "dlrtype.h"
#include "kwstore.h"
#include "qe_holder.h"
#include "queues.h"
#include "queuetype.h"
#include "recode.h"
#include "routelog.h"
#include "scoped.h"
#include "threadtype.h"
#include "throttle.h"
#include "udh.h"
#include "xstring.h"
#include "xtime.h"

namespace {

using cimd2::BuildHolder;
using cimd2::OpHolder;

/* The answers given to a client. */
constexpr int kErrUnexpected = 1;
constexpr int kErrNotFound = 7;
constexpr int kErrFormat = 8;
constexpr int kErrFailed = 9;
// The login refusal has a code of its own because cimd2_process looks for it after the answer is
// pushed and then marks the connection to be closed. A LOGIN answered with another code would
// leave the connection open.
constexpr int kErrLogin = 100;

const char *const kTextBoundTx = "Bound as TX, won't accept incoming messages.";
const char *const kTextNotLoggedIn = "Not logged in";

// An event for a child without a state machine is dropped silently, so callers need no check of
// their own. The argument is handed on as a bare pointer; bind_outgoing passes the address of a
// local, which is valid just for the duration of the call.
void raise_event(connectorchild_t *cc, int event, void *arg = nullptr)
{
  if (cc != nullptr && cc->csm != nullptr)
    csm_handle_event(cc->csm, event, arg);
}

bool has_flag(connector_t *c, int word, int bit)
{
  return (connector_getflags(c, word) & bit) != 0;
}

const char *text_of(const vbuf_t &b)
{
  return vbuf_notnull(&b);
}

// Replaces the content instead of adding to it. The old text is cut off first, so text must not
// point into b itself, and a null text leaves the buffer empty, which the builders rely on when a
// queue entry lacks an option.
void set_text(vbuf_t *b, const char *text)
{
  b->len = 0;
  if (b->ptr != nullptr)
    b->ptr[0] = '\0';
  if (text != nullptr)
    vbuf_append(b, text);
}

// In spite of its name this replaces: the buffer is emptied before the time is formatted in the
// CIMD2 form, so a field never holds the remains of an earlier value.
void append_time(vbuf_t *b, time_t t)
{
  b->len = 0;
  if (b->ptr != nullptr)
    b->ptr[0] = '\0';
  calc_prototime(b, t, PROTOCOL_CIMD2, nullptr, 0);
}

/* True when the route log names user as the submitter of the message. */
bool owned_by_user(const char *id, const connectorthread_t *ct)
{
  // Ownership fails closed: no id, no logged-in name, no route log entry or no recorded user name
  // all count as somebody else's message.
  if (id == nullptr || id[0] == '\0' || ct->username.len == 0)
    return false;
  routelogentry_t *entry = routelog_find(id);
  bool mine = false;
  if (entry != nullptr) {
    const char *owner = yrp_oh_get(&entry->oh, YRP_KEY_USERNAME);
    // The comparison is finished before the entry is freed below, because owner was obtained from
    // the entry's own options. The match is exact, upper and lower case included.
    mine = owner != nullptr && strcmp(owner, text_of(ct->username)) == 0;
  }
  routelogentry_free(entry);
  return mine;
}

/* ---- builders ---- */

void set_sourceaddr(connector_t *c, qepdu_t *pdu, cimd2_op_t *op)
{
  const vbuf_t *src = &pdu->sourceaddr;
  if (src->len == 0)
    return;
  // Address type 5 selects the alphanumeric parameter, other types the numeric one, so an
  // operation built here carries one originator field at most. cimd2_handle_submit does the
  // reverse and sets type 5 for a source that came in the alphanumeric field.
  if (connector_getaddrton(c, pdu->qe, ADDR_SOURCE, ADDR_OUT, src) == 5)
    set_text(&op->field_origaddr_alphanum, text_of(*src));
  else
    set_text(&op->field_origaddr, text_of(*src));
}

/* The text in the form the peer reads: GSM codes as the CIMD2 character
 * form, other texts without the bytes that end a parameter or a frame. */
void set_userdata(connectorthread_t *ct, qepdu_t *pdu, cimd2_op_t *op)
{
  connector_t *c = ct->cc->connector;
  bool smsci = c->subprotocol == SUBPROTOCOL_SMSCI;
  const char *msg = pdu->msg.ptr != nullptr ? pdu->msg.ptr : "";
  int len = (int)pdu->msg.len;
  // Eight-bit and UCS2 bodies travel as hexadecimal digits in the binary field, two digits a byte,
  // so a tab or control byte in them cannot break the frame. The bytes 0x00 0x41 become 0041.
  if (pdu->charcode == CHARCODE_8BIT || pdu->charcode == CHARCODE_UCS2) {
    vbuf_appendhex2(&op->field_userdata_binary, msg, len);
  } else if (pdu->charcode == CHARCODE_GSM7) {
    cimd2_gsm_to_text(msg, len, &op->field_userdata, smsci);
  } else {
    // One byte is written for each byte read, so the length is kept: a text of A, tab, B leaves as
    // A, blank, B. The carriage return is replaced just for the SMSCI subprotocol.
    for (int i = 0; i < len; i++) {
      char ch = msg[i];
      if (ch == '\t' || (smsci && ch == '\r'))
        ch = ' ';
      vbuf_appendbyte(&op->field_userdata, ch);
    }
  }
  op->field_dcs = qe_calculate_dcs(ct, pdu->qe, pdu->charcode);
}

int reject_if_empty(connectorchild_t *cc, qepdu_t *pdu, const cimd2_op_t *op)
{
  // The header counts as content, so a message with a UDH and no text passes. This reads
  // op->field_udh, not the entry, which is why start_message must call set_udh before this check.
  // The nonzero result goes back through the builder to cimd2_push_op.
  if (has_flag(cc->connector, 0, CONNF_REJECT_EMPTY) && pdu->msg.len == 0 && op->field_udh.len == 0) {
    CCLOG(cc, XL_WARNING, "rejecting empty message %s on the way out", qe_id_s(pdu->qe));
    return 11;
  }
  return 0;
}

void set_udh(qepdu_t *pdu, cimd2_op_t *op)
{
  if (pdu->udh != nullptr)
    udh_generatehex(pdu->udh, &op->field_udh);
}

/* What a submission and a delivery start with: the header, the refusal
 * of an empty message, the addresses. */
int start_message(connectorchild_t *cc, cimd2_build_arg_t *arg, cimd2_op_no_t code)
{
  qepdu_t *pdu = arg->qepdu;
  cimd2_op_t *op = &arg->op;
  op->header.operation = code;
  set_udh(pdu, op);
  if (int rc = reject_if_empty(cc, pdu, op))
    return rc;
  vbuf_appendbuf(&op->field_destaddr, &pdu->destaddr);
  set_sourceaddr(cc->connector, pdu, op);
  return 0;
}

int cimd2_build_login(connectorthread_t *ct, cimd2_build_arg_t *arg)
{
  connector_t *c = ct->cc->connector;
  int len = 0;
  // Name and password come from the connector's options and not from a queue entry, so this
  // builder works with a BuildHolder that has no PDU. A missing option leaves its field empty.
  const char *user = connector_option_get2(c, YRP_KEY_USERNAME, &len);
  if (user != nullptr)
    vbuf_append2(&arg->op.field_useridentity, user, len);
  const char *password = connector_option_get2(c, YRP_KEY_PASSWORD, &len);
  if (password != nullptr)
    vbuf_append2(&arg->op.field_password, password, len);
  arg->op.header.operation = CIMD2_OP_LOGIN;
  return 0;
}

int cimd2_build_submit(connectorthread_t *ct, cimd2_build_arg_t *arg)
{
  connectorchild_t *cc = ct->cc;
  connector_t *c = cc->connector;
  qepdu_t *pdu = arg->qepdu;
  QE *qe = pdu->qe;
  cimd2_op_t *op = &arg->op;
  if (int rc = start_message(cc, arg, CIMD2_OP_SUBMIT_MESSAGE))
    return rc;
  if (connector_getpriovalue(cc, qe, 0, 1) > 0)
    op->field_priority = 1;
  set_userdata(ct, pdu, op);
  // The thread's cached clock is used when it has been set; a zero there means it has not, and the
  // time is then fetched. The same rule is repeated in the delivery and report builders.
  time_t now = ct->now.tv_sec != 0 ? ct->now.tv_sec : xgetsecs2(__func__);
  int vp = connector_get_vp(c, qe);
  // Without a positive validity neither field is set. Otherwise one of the two is filled,
  // depending on the connector: the encoded period, or the moment it ends, so a vp of 3600 at time
  // 10000 gives the absolute time 13600.
  if (vp > 0) {
    if (has_flag(c, 1, CONNF2_RELATIVE_VP))
      op->field_vprel = gsm340_calcvp(vp);
    else
      append_time(&op->field_vpabs, now + vp);
  }
  // With CONNF_USEDELTIME set the operation carries no delivery time at all, even when the entry
  // has one.
  if (!has_flag(c, 0, CONNF_USEDELTIME)) {
    int64_t deltime = qe_option_gettime(qe, YRP_KEY_DELTIME, 0);
    if (deltime > 0) {
      if (has_flag(c, 2, CONNF3_RELATIVE_DELTIME)) {
        // The relative delay counts from the entry's start time, not from the moment of sending.
        // With a start of 1000 and a delivery time of 4600 the encoded delay is 3600 seconds,
        // however long the entry waited in the queue. A delivery time at or before the start gives
        // no field.
        int64_t start = qe_option_gettime(qe, YRP_KEY_STARTSECS, now);
        if (deltime - start > 0)
          op->field_deltimerel = gsm340_calcvp((int)(deltime - start));
      } else {
        append_time(&op->field_deltimeabs, (time_t)deltime);
      }
    }
  }
  // Minus one stands for no value here and in the other integer options below, since zero is a
  // legitimate protocol identifier, tariff class or service description and has to be sent.
  int pid = connector_getprotocolid(c, qe, -1);
  if (pid >= 0)
    op->field_protocolid = pid;
  if (qe_option_getint(qe, YRP_KEY_REPLYPATH, 0) > 0)
    op->field_replypath = 1;
  op->field_tariff_class = qe_option_getint(qe, YRP_KEY_TARIFFCLASS, -1) >= 0
                               ? qe_option_getint(qe, YRP_KEY_TARIFFCLASS, -1) : -1;
  op->field_service_description = qe_option_getint(qe, YRP_KEY_SERVICEDESCRIPTION, -1) >= 0
                                      ? qe_option_getint(qe, YRP_KEY_SERVICEDESCRIPTION, -1) : -1;
  // Bit 0x2 of the report wish is tested before the plain positive case, because a value such as 3
  // satisfies both. So 2 and 3 give 63 and 1 gives 62; on the receiving side cimd2_handle_submit
  // turns 63 back into 3 and other positive masks into 1.
  if ((pdu->dlr & 0x2) != 0)
    op->field_status_report_req = 63;
  else if (pdu->dlr > 0)
    op->field_status_report_req = 62;
  return 0;
}

int cimd2_build_deliver(connectorthread_t *ct, cimd2_build_arg_t *arg)
{
  connectorchild_t *cc = ct->cc;
  connector_t *c = cc->connector;
  qepdu_t *pdu = arg->qepdu;
  QE *qe = pdu->qe;
  cimd2_op_t *op = &arg->op;
  if (int rc = start_message(cc, arg, CIMD2_OP_DELIVER_MESSAGE))
    return rc;
  time_t now = ct->now.tv_sec != 0 ? ct->now.tv_sec : xgetsecs2(__func__);
  // The time stamp of a delivery is the entry's start time, with the current time as a fallback,
  // so a message that waited in the queue keeps the time at which it started.
  append_time(&op->field_scts, (time_t)qe_option_gettime(qe, YRP_KEY_STARTSECS, now));
  set_userdata(ct, pdu, op);
  int pid = connector_getprotocolid(c, qe, -1);
  if (pid >= 0)
    op->field_protocolid = pid;
  return 0;
}

int cimd2_build_deliver_dlr(connectorthread_t *ct, cimd2_build_arg_t *arg)
{
  connector_t *c = ct->cc->connector;
  qepdu_t *pdu = arg->qepdu;
  QE *qe = pdu->qe;
  cimd2_op_t *op = &arg->op;
  op->header.operation = CIMD2_OP_DELIVER_STATUS_REPORT;
  vbuf_appendbuf(&op->field_destaddr, &pdu->destaddr);
  // The report names the message by the value under YRP_KEY_MESSAGEIDIN, the key under which
  // cimd2_handle_submit keeps the time stamp it returned to the submitter. That stamp is what lets
  // the client match report and message.
  set_text(&op->field_scts, qe_option_get(qe, YRP_KEY_MESSAGEIDIN));
  op->field_statuscode = cimd2_statusfromyrp(qe_option_getint(qe, YRP_KEY_STATUS, YRP_STATUS_UNKNOWN));
  // The error code follows from the status just mapped: in process (1) and delivered (4) report 0,
  // anything else 20. An expired message therefore goes out with status 2 and error 20.
  op->field_statuserrorcode = op->field_statuscode == 1 || op->field_statuscode == 4 ? 0 : 20;
  time_t now = ct->now.tv_sec != 0 ? ct->now.tv_sec : xgetsecs2(__func__);
  // The discharge time falls back in steps: the recorded end of the message, then its submission
  // time, then now. The field is thus filled even when the entry has neither time.
  int64_t done = qe_option_gettime(qe, YRP_KEY_DONETS, 0);
  if (done <= 0)
    done = qe_option_gettime(qe, YRP_KEY_SUBMITTS, 0);
  append_time(&op->field_dischargetime, done > 0 ? (time_t)done : now);
  if (has_flag(c, 1, CONNF2_SOURCEADDR_IN_DLR))
    set_sourceaddr(c, pdu, op);
  return 0;
}

int cimd2_build_enquire(connectorthread_t *ct, cimd2_build_arg_t *arg)
{
  (void)ct;
  QE *qe = arg->qepdu->qe;
  arg->op.header.operation = CIMD2_OP_ENQUIRE_MESSAGE_STATUS;
  set_text(&arg->op.field_destaddr, qe_option_get(qe, YRP_KEY_DESTADDR));
  set_text(&arg->op.field_scts, qe_option_get(qe, YRP_KEY_MESSAGEIDIN));
  return 0;
}

int cimd2_build_cancel_message(connectorthread_t *ct, cimd2_build_arg_t *arg)
{
  // The enquiry builder fills the same two keys, destination and time stamp, so it is reused. It
  // also sets its own operation code, which must be overwritten afterwards.
  cimd2_build_enquire(ct, arg);
  cimd2_op_t *op = &arg->op;
  op->header.operation = CIMD2_OP_CANCEL_MESSAGE;
  // The default mode follows from which keys are present: no destination means 1, the user's whole
  // stock; destination and time stamp mean 2, one message; destination alone means 0. These are
  // the meanings cimd2_handle_cancel_message gives the modes. A mode stored in the entry takes
  // precedence over this default.
  int fallback = op->field_destaddr.len == 0 ? 1 : op->field_scts.len > 0 ? 2 : 0;
  op->field_cancelmode = qe_option_getint(arg->qepdu->qe, YRP_KEY_CANCELMODE, fallback);
  return 0;
}

int build_plain(connectorthread_t *ct, cimd2_build_arg_t *arg)
{
  (void)ct;
  (void)arg;
  return 0; // the operation is set by the caller
}

int cimd2_build_delivery_request(connectorthread_t *ct, cimd2_build_arg_t *arg)
{
  (void)ct;
  arg->op.header.operation = CIMD2_OP_DELIVERY_REQUEST;
  arg->op.field_dlrmode = 1;
  return 0;
}

cimd2_builder_t cimd2_select_send_op(int smscop, int msgtype, int type)
{
  // The order of the tests decides mixed cases. A query wins over a cancel, and both win over the
  // message type and the connector's direction, so an entry with smscop 6 and message type QUERY
  // is sent as an enquiry. Reports are recognised before the direction is looked at and use the
  // same builder in both roles.
  if (smscop == 8 || msgtype == YRP_MSGTYPE_QUERY)
    return cimd2_build_enquire;
  if (smscop == 6)
    return cimd2_build_cancel_message;
  if (msgtype == YRP_MSGTYPE_DLR)
    return cimd2_build_deliver_dlr;
  if (type == CONNECTOR_TYPE_INCOMING)
    return cimd2_build_deliver;
  return cimd2_build_submit;
}

int push_plain(connectorthread_t *ct, cimd2_op_no_t code, cimd2_builder_t build = build_plain)
{
  // The holder has no PDU, so the builder passed in must not read arg->qepdu. The operation code
  // is set before the push because build_plain leaves it alone.
  BuildHolder holder;
  holder.arg.op.header.operation = code;
  return cimd2_push_op(ct, build, &holder.arg);
}

/* ---- received operations ---- */

/* Bytes of a hexadecimal parameter; false for text that is no hex. */
bool unhex(const vbuf_t &in, std::string &out)
{
  // Two digits make one byte, so an odd length is refused before decoding: 0A41 gives two bytes,
  // 0A4 gives false. On failure out is left as it was.
  if (in.len % 2 != 0 || !valid_hexmessage(text_of(in)))
    return false;
  out.assign(in.len / 2 + 1, '\0');
  int n = hex_decode2(in.ptr, out.data(), (int)in.len);
  out.resize((size_t)n);
  return true;
}

/* A message a client submits or a centre delivers: 0 with the entry in
 * *out, else the error answered (its text added to resp). */
int cimd2_handle_submit(connectorthread_t *ct, cimd2_op_t *op, cimd2_op_t *resp, QE **out)
{
  connectorchild_t *cc = ct->cc;
  connector_t *c = cc->connector;
  CCLOG(cc, XL_DEBUG, "enter");
  throttle_control_cc(cc);
  // A refusal puts the error into the response and returns the same code. cimd2_process ignores
  // the returned number and goes by whether *out was filled, so a path that refuses must not touch
  // *out.
  auto refuse = [&](int code, const char *text) {
    cimd2_add_error(resp, code, text);
    return code;
  };
  // The queue limit is tested before an entry is created, so an overloaded gateway spends nothing
  // on a message it will turn away.
  if (connectors_totalqueuesizeexceeded(c, ct))
    return refuse(kErrFailed, "Too many queued messages.");
  // From here the holder owns the entry, and an early return disposes of it. Ownership passes to
  // the caller just at the release() near the end.
  qe_holder qe(connector_createqe(cc), 0);
  if (!qe)
    return refuse(kErrFailed, "Message rejected.");
  bool alpha = false;
  const char *source = nullptr;
  // The numeric originator wins when both fields are present. With neither, source stays null and
  // connector_setaddresses gets the decision.
  if (op->field_origaddr.len > 0) {
    source = text_of(op->field_origaddr);
  } else if (op->field_origaddr_alphanum.len > 0) {
    source = text_of(op->field_origaddr_alphanum);
    alpha = true;
  }
  int forced = 0;
  int rc = connector_setaddresses(cc, qe.get(), source, text_of(op->field_destaddr), &forced);
  if (rc == INTAKE_DEST_REFUSED)
    return refuse(300, "Incorrect destination address");
  if (rc == INTAKE_SOURCE_REFUSED)
    return refuse(306, "Incorrect originator address");
  if (rc != 0)
    return refuse(kErrFailed, "Address error");
  // Type 5 is set for an alphanumeric originator unless connector_setaddresses reported the source
  // as forced: the address in the entry is then not the one the client sent, and its type must not
  // be taken from the client's field.
  connector_setaddrton(c, qe.get(), ADDR_SOURCE, ADDR_IN, alpha && !forced ? 5 : -1);
  connector_setaddrnpi(c, qe.get(), ADDR_SOURCE, ADDR_IN, -1);
  connector_setaddrton(c, qe.get(), ADDR_DEST, ADDR_IN, -1);
  connector_setaddrnpi(c, qe.get(), ADDR_DEST, ADDR_IN, -1);
  // One reference time serves the whole message: the returned time stamp, the validity and the
  // delivery time are all computed from the entry's start time, so they agree even if the clock
  // moves on during this call.
  time_t now = (time_t)qe_option_gettime(qe.get(), YRP_KEY_STARTSECS, ct->now.tv_sec);

  // A delivery keeps the centre's time stamp as its message id. For a submission this side makes
  // the stamp, returns it in the response and stores the identical text in the entry, so a later
  // enquiry, cancel or report that quotes it can be matched. The destination returned is the one
  // in the entry, after address handling, not the text received.
  if (op->header.operation == CIMD2_OP_DELIVER_MESSAGE) {
    if (op->field_scts.len > 0)
      qe_option_replace(qe.get(), YRP_KEY_MESSAGEIDIN, text_of(op->field_scts));
  } else if (const char *dest = qe_option_get(qe.get(), YRP_KEY_DESTADDR)) {
    set_text(&resp->field_destaddr, dest);
    append_time(&resp->field_scts, now);
    qe_option_replace(qe.get(), YRP_KEY_MESSAGEIDIN, text_of(resp->field_scts));
  }
  if (op->field_status_report_req > 0)
    qe_option_replaceint(qe.get(), YRP_KEY_DLR, op->field_status_report_req == 63 ? 3 : 1);

  // INT_MIN tells connector_checkvp that the client gave no validity, as zero or a negative number
  // can result from an absolute time that has already come. A relative period wins over an
  // absolute one; an absolute time 7200 seconds after now gives 7200.
  int vp = INT_MIN;
  if (op->field_vprel >= 0)
    vp = gsm340_parsevp(op->field_vprel);
  else if (op->field_vpabs.len > 0)
    vp = (int)(calc_parsetime(text_of(op->field_vpabs), PROTOCOL_CIMD2) - now);
  connector_checkvp(cc, qe.get(), vp);

  time_t deliver_at = 0;
  if (op->field_deltimerel >= 0)
    deliver_at = now + gsm340_parsevp(op->field_deltimerel);
  else if (op->field_deltimeabs.len > 0)
    deliver_at = calc_parsetime(text_of(op->field_deltimeabs), PROTOCOL_CIMD2);
  // A delivery time that is not in the future is dropped and the message is handled as an
  // immediate one. This also covers the zero that stands for no delivery time.
  if (deliver_at > now)
    qe_option_replacetime(qe.get(), YRP_KEY_DELTIME, deliver_at);

  if (op->field_protocolid >= 0)
    qe_option_replaceint(qe.get(), YRP_KEY_PROTOCOLID, op->field_protocolid);
  if (op->field_replypath > 0)
    qe_option_replaceint(qe.get(), YRP_KEY_REPLYPATH, 1);
  if (op->field_tariff_class >= 0)
    qe_option_replaceint(qe.get(), YRP_KEY_TARIFFCLASS, op->field_tariff_class);
  // The received priorities 1 to 4 are folded into the single raised value 1. Zero, absent and
  // higher values leave the entry's own priority untouched.
  if (op->field_priority >= 1 && op->field_priority <= 4)
    qe_option_replaceint(qe.get(), YRP_KEY_PRIORITY, 1);
  if (op->field_service_description >= 0)
    qe_option_replaceint(qe.get(), YRP_KEY_SERVICEDESCRIPTION, op->field_service_description);
  // The coding scheme is applied before the user data is read, because the text branch below
  // chooses its conversion by the entry's character code.
  if (op->field_dcs > 0)
    qe_parsedcs(qe.get(), op->field_dcs);

  // The header is attached before the text is formatted. Text that is no hexadecimal, an empty
  // result and a header that qe_update_udh rejects share one answer. The raw bytes are also kept
  // under their own key, and their count later keeps a message with a header and no text from
  // being refused as empty.
  int udhlen = 0;
  if (op->field_udh.len > 0) {
    std::string bytes;
    int consumed = 0;
    udh_t *udh = unhex(op->field_udh, bytes) && !bytes.empty()
                     ? qe_update_udh(qe.get(), bytes.data(), &consumed, (int)bytes.size(), 0)
                     : nullptr;
    if (udh == nullptr)
      return refuse(kErrFormat, "Inconsistent UDH values");
    qe_option_replace2(qe.get(), YRP_KEY_ORIGINAL_UDH, bytes.data(), (int)bytes.size());
    udhlen = (int)bytes.size();
  }

  int msglen = 0;
  // Binary user data takes precedence: when it is present the text field is not looked at.
  if (op->field_userdata_binary.len > 0) {
    std::string bytes;
    if (!unhex(op->field_userdata_binary, bytes))
      return refuse(kErrFormat, "Inconsistent user data");
    msglen = connector_formatmessage_in(cc, qe.get(), bytes.data(), (int)bytes.size());
  } else {
    // A missing character code counts as the default alphabet, and the entry is then marked GSM7
    // explicitly because the bytes have been converted to that form. Text in another code is
    // passed on byte for byte.
    int charcode = qe_option_getint(qe.get(), YRP_KEY_CHARCODE, 0);
    if (charcode == 0 || charcode == CHARCODE_GSM7) {
      // Text of the default alphabet comes in the CIMD2 character form.
      stack_vbuf<512> gsm;
      cimd2_text_to_gsm(text_of(op->field_userdata), (int)op->field_userdata.len, gsm);
      qe_option_replaceint(qe.get(), YRP_KEY_CHARCODE, CHARCODE_GSM7);
      msglen = connector_formatmessage_in(cc, qe.get(), gsm->ptr, (int)gsm->len);
    } else {
      msglen = connector_formatmessage_in(cc, qe.get(), text_of(op->field_userdata), (int)op->field_userdata.len);
    }
  }
  if (has_flag(c, 0, CONNF_REJECT_EMPTY) && msglen == 0 && udhlen == 0) {
    CCLOG(cc, XL_WARNING, "rejecting empty message to %s on the way in", text_of(op->field_destaddr));
    return refuse(kErrFormat, "Empty message not allowed");
  }
  // The plugin sees the finished entry, after addresses, options and text are in place. A negative
  // result is answered as 9, while a positive one goes to the client as the error code itself, so
  // a plugin returning 300 produces error 300.
  rc = connector_plugin(cc, 1, qe.get(), nullptr);
  if (rc != 0)
    return refuse(rc < 0 ? kErrFailed : rc, "Message rejected by a plugin");
  *out = qe.release();
  return 0;
}

void cimd2_build_enquire_reply(connectorthread_t *ct, cimd2_op_t *op, cimd2_op_t *resp, pbuf_t *entries)
{
  connectorchild_t *cc = ct->cc;
  kwentry_t *here = nullptr;
  kwentry_t *away = nullptr;
  // Two candidates are collected, the first owned entry still held here and the first one already
  // passed on, which is recognised by a non-empty kw_out. Entries of other users are skipped
  // without a trace, so the answer is the same as if they did not exist.
  for (int i = 0; entries != nullptr && i < pbuf_size(entries); i++) {
    auto *e = static_cast<kwentry_t *>(pbuf_getat(entries, i));
    if (e == nullptr || !owned_by_user(vbuf_notnull(&e->qeid_s), ct))
      continue;
    if (e->kw_out == nullptr || e->kw_out[0] == '\0') {
      if (here == nullptr)
        here = e;
    } else if (away == nullptr) {
      away = e;
    }
  }
  if (here != nullptr) {
    set_text(&resp->field_destaddr, text_of(op->field_destaddr));
    set_text(&resp->field_scts, here->kw);
    // In process is the starting answer for a message still here. The route log replaces it just
    // when its status is set, is not in process and has a CIMD2 code: a cancelled message reports
    // 9, while a status that maps to 0 leaves the 1 in place.
    resp->field_statuscode = 1;
    // The keyword store keeps no record of a message's end here (a
    // cancelled one stays listed): the route log has the last word.
    routelogentry_t *entry = routelog_find(vbuf_notnull(&here->qeid_s));
    int status = entry != nullptr ? yrp_oh_getint(&entry->oh, YRP_KEY_STATUS, 0) : 0;
    routelogentry_free(entry);
    if (status != 0 && status != YRP_STATUS_INPROCESS && cimd2_statusfromyrp(status) != 0)
      resp->field_statuscode = cimd2_statusfromyrp(status);
  } else if (away != nullptr) {
    set_text(&resp->field_destaddr, text_of(op->field_destaddr));
    set_text(&resp->field_scts, away->kw);
    // A message passed on is taken to be in process unless the route log says otherwise. Unlike
    // the branch above, a logged status without a CIMD2 code is reported here as 0.
    int status = YRP_STATUS_INPROCESS;
    routelogentry_t *entry = routelog_find(vbuf_notnull(&away->qeid_s));
    if (entry != nullptr) {
      int logged = yrp_oh_getint(&entry->oh, YRP_KEY_STATUS, status);
      CCLOG(cc, XL_DEBUG2, "routelog changed status from %d to %d", status, logged);
      status = logged;
    }
    routelogentry_free(entry);
    resp->field_statuscode = cimd2_statusfromyrp(status);
    if (away->sent_at > 0)
      append_time(&resp->field_dischargetime, away->sent_at);
  } else {
    cimd2_add_error(resp, kErrNotFound, "Can't find message");
  }
}

void cimd2_handle_enquire_message_status(connectorthread_t *ct, cimd2_op_t *op, cimd2_op_t *resp)
{
  connectorchild_t *cc = ct->cc;
  CCLOG(cc, XL_DEBUG, "enter for destaddr `%s' scts `%s'", text_of(op->field_destaddr), text_of(op->field_scts));
  // Both keys are required, and each has its own error. The destination is checked first, so a
  // request lacking both is answered with 400.
  if (op->field_destaddr.len == 0) {
    cimd2_add_error(resp, 400, "Destination address missing");
    return;
  }
  if (op->field_scts.len == 0) {
    cimd2_add_error(resp, 401, "Message ID missing");
    return;
  }
  // The entries themselves, not only their ids: each is checked against
  // the logged-in user before it counts.
  pbuf_t *entries = kwstore_get(cc, nullptr, text_of(op->field_destaddr), text_of(op->field_scts));
  cimd2_build_enquire_reply(ct, op, resp, entries);
  pbuf_free(entries);
}

void cimd2_handle_delivery_request(connectorthread_t *ct, cimd2_op_t *op, cimd2_op_t *resp)
{
  connectorchild_t *cc = ct->cc;
  // An absent mode means 1. Mode 0 just answers with the queue size and starts nothing; modes 1
  // and 2 set a flag on the connection, and nothing is delivered from within this call.
  int mode = op->field_dlrmode < 0 ? 1 : op->field_dlrmode;
  CCLOG(cc, XL_DEBUG, "enter mode %d", mode);
  switch (mode) {
  case 0:
    resp->field_messagecount = connectorchild_queuesize(cc);
    CCLOG(cc, XL_DEBUG, "return queue size %d", resp->field_messagecount);
    break;
  case 1: cc_setflags(cc, 0x1); break;
  case 2: cc_setflags(cc, 0x2); break;
  default: cimd2_add_error(resp, 501, "Invalid mode"); break;
  }
}

/* Deletes the user's matching reports and queued messages, and forwards
 * the deletion of those already passed on. */
void cimd2_do_cancel(connectorthread_t *ct, cimd2_op_t *op)
{
  connectorchild_t *cc = ct->cc;
  const char *dest = text_of(op->field_destaddr);
  // A null time stamp widens the search to the messages for the destination. When a stamp is
  // present it narrows the search, even in mode 0.
  const char *scts = op->field_scts.len > 0 ? text_of(op->field_scts) : nullptr;
  pbuf_t *forward = nullptr;
  // The report matcher acts only on the session user's messages.
  pbuf_t *done = dlr_delete_qe(cc, nullptr, dest, scts, &forward);
  CCLOG(cc, XL_DEBUG, "got %d responses, %d to forward", pbuf_size(done), pbuf_size(forward));
  dlr_forward_cancel(cc, forward, -1, -1);
  pbuf_free(done);
  pbuf_free(forward);

  pbuf_t *entries = kwstore_get(cc, nullptr, dest, scts);
  pbuf_t *away = nullptr;
  int here = 0;
  for (int i = 0; entries != nullptr && i < pbuf_size(entries); i++) {
    auto *e = static_cast<kwentry_t *>(pbuf_getat(entries, i));
    if (e == nullptr || !owned_by_user(vbuf_notnull(&e->qeid_s), ct))
      continue;
    if (e->kw_out == nullptr || e->kw_out[0] == '\0') {
      // The message goes, and so does what would answer an enquiry for it.
      connector_delete_qe(cc, vbuf_notnull(&e->qeid_s));
      // The entry's own keyword is used and not scts, which is null when the client cancelled by
      // destination alone.
      kwstore_remove(cc->connector, nullptr, dest, e->kw);
      here++;
    } else {
      // The list is created at the first message to forward and owns its items through
      // dlr_messageinfo_free. It holds new objects built from the entries, while the entries
      // belong to the other list; both are freed at the end.
      if (away == nullptr)
        away = pbuf_create(4, 0, dlr_messageinfo_free);
      pbuf_append(away, dlr_messageinfo_create_from_kwentry(e));
    }
  }
  CCLOG(cc, XL_DEBUG, "got %d responses from kwstore, %d to forward", here, pbuf_size(away));
  dlr_forward_cancel(cc, away, -1, -1);
  pbuf_free(away);
  pbuf_free(entries);
}

void cimd2_handle_cancel_message(connectorthread_t *ct, cimd2_op_t *op, cimd2_op_t *resp)
{
  connectorchild_t *cc = ct->cc;
  int mode = op->field_cancelmode;
  CCLOG(cc, XL_DEBUG, "enter mode %d dest `%s' scts `%s'", mode, text_of(op->field_destaddr),
          text_of(op->field_scts));
  // Mode 1 needs no destination or time stamp, so it is handled before those checks. The deletion
  // is selected by user name alone, and none is started without one. It walks a snapshot of the
  // connectors, leaves out those marked gone, and then deletes the user's reports.
  if (mode == 1) {
    const char *user = text_of(ct->username);
    if (user[0] == '\0')
      return;
    pbuf_t *all = connectors_snapshot();
    for (int i = 0; i < pbuf_size(all); i++) {
      auto *c = static_cast<connector_t *>(pbuf_getat(all, i));
      if (c != nullptr && !has_flag(c, 1, CONNF2_GONE))
        connector_deletemessages(c, user, 0);
    }
    pbuf_free(all);
    dlr_delete_for_user(ct);
    return;
  }
  // An absent mode is negative and ends here too, since for a cancel, unlike a delivery request,
  // no default is assumed.
  if (mode != 0 && mode != 2) {
    cimd2_add_error(resp, 602, "Invalid mode");
    return;
  }
  if (mode == 2 && op->field_scts.len == 0) {
    cimd2_add_error(resp, 600, "Service center time stamp missing");
    return;
  }
  if (op->field_destaddr.len == 0) {
    cimd2_add_error(resp, 601, "Destination address missing");
    return;
  }
  cimd2_do_cancel(ct, op);
}

void cimd2_handle_enquire_message_status_resp(connectorthread_t *ct, cimd2_op_t *op)
{
  connectorchild_t *cc = ct->cc;
  CCLOG(cc, XL_DEBUG, "enter for destaddr `%s' scts `%s', with errorcode %d", text_of(op->field_destaddr),
          text_of(op->field_scts), op->field_errorcode);
  // A negative error code means the answer carried none. The fields present are then joined into
  // one line, such as destaddr:123 scts:456, with the blank after the last one removed. An error
  // is logged with its code and text instead.
  if (op->field_errorcode < 0) {
    std::string what;
    auto part = [&](const char *name, const vbuf_t &v) {
      if (v.len == 0)
        return;
      what += name;
      what += text_of(v);
      what += ' ';
    };
    part("destaddr:", op->field_destaddr);
    part("scts:", op->field_scts);
    part("dischargetime:", op->field_dischargetime);
    if (!what.empty())
      what.pop_back();
    connector_log(XL_INFO, CONNECTOR_EVENT_QUERY, cc, logdata_create2(LOGDATA_OK, 0, what.c_str()));
  } else {
    connector_log(XL_INFO, CONNECTOR_EVENT_QUERY, cc,
                  logdata_create2(0, op->field_errorcode, text_of(op->field_errortext)));
  }
}

/* A status report from a message centre, or one a client injects where
 * the connector allows it: 0, or the error answered. */
int cimd2_handle_dlr(connectorthread_t *ct, cimd2_op_t *op, cimd2_op_t *resp)
{
  connectorchild_t *cc = ct->cc;
  connector_t *c = cc->connector;
  bool incoming = c->type == CONNECTOR_TYPE_INCOMING;
  // A client's report names messages it claims to have seen delivered:
  // taken only where the connector trusts it or a proxy partner speaks
  // for it, and matched only to that user's messages.
  if (incoming && connector_getmyproxycc(cc) == nullptr && !has_flag(c, 1, CONNF2_ALLOW_INJECT_DLR)) {
    CCLOG_AT(XF_DLR, cc, XL_INFO, "injecting delivery report not allowed (consider using ALLOW_INJECT_DLR)");
    cimd2_add_error(resp, kErrUnexpected, "Delivery reports not accepted");
    return kErrUnexpected;
  }
  dlrinfo_t *info = dlrinfo_create();
  if (op->field_statuscode >= 0)
    info->status = (yrp_status_t)cimd2_statustoyrp(op->field_statuscode);
  if (op->field_dischargetime.len > 0) {
    CCLOG_AT(XF_DLR, cc, XL_DEBUG2, "got dischargetime `%s'", text_of(op->field_dischargetime));
    info->ddate = calc_parsetime(text_of(op->field_dischargetime), PROTOCOL_CIMD2);
  }
  // Zero is written as well, because it is a real error code; a negative value means the parameter
  // was absent and leaves the text empty.
  if (op->field_statuserrorcode >= 0)
    vbuf_appendint(&info->err, op->field_statuserrorcode);
  vbuf_appendbuf(&info->keyword, &op->field_scts);
  // A report from an application is marked as injected, with the name of the logged-in user,
  // before it is passed on. It must be set before dlr_extract_and_send, which owns info
  // afterwards.
  if (incoming) {
    info->injected = 1;
    vbuf_append(&info->injected_by, text_of(ct->username));
  }
  const char *source = op->field_origaddr.len > 0 ? text_of(op->field_origaddr) : text_of(op->field_origaddr_alphanum);
  // takes info over; a report that could not be passed on is refused as a
  // submission that could not be stored is: the centre sends it again.
  if (dlr_extract_and_send(cc, source, text_of(op->field_destaddr), info, nullptr) < 0) {
    cimd2_add_error(resp, kErrFailed, "Message rejected.");
    return kErrFailed;
  }
  return 0;
}

void bind_outgoing(connectorthread_t *ct, cimd2_op_t *op)
{
  connectorchild_t *cc = ct->cc;
  // An absent (negative) error code and a zero one both mean that the login was accepted.
  int status = op->field_errorcode > 0 ? op->field_errorcode : 0;
  if (status == 0) {
    cc_setstate(cc, KJOTHREADSTATE_BOUND);
    cc_setbindtype(cc, BINDTYPE_TRX);
    cc->failedconnects = 0;
    connector_log(XL_INFO, CONNECTOR_EVENT_LOGIN, cc, logdata_create1(LOGDATA_OK, 0));
  } else {
    connector_connect_error(cc, nullptr, CONNECTOR_EVENT_LOGIN, 0, status);
  }
  cc->reason = status;
  // The event comes last, after state, bind type and reason are set, so the state machine finds
  // the connection in its new condition. It is raised for a refused login too, with the code as
  // its argument.
  raise_event(cc, CSM_EVENT_GOT_BIND_RESPONSE, &status);
}

} // namespace

extern "C" {

/* ---- the slots ---- */

int cimd2_refuse_busy(int fd, const unsigned char *bytes, size_t len)
{
  // The first frame: STX, "OO:TTT" and a TAB. A request (code below 50)
  // is answered with its response code: error 103, login refused.
  const unsigned char *stx = static_cast<const unsigned char *>(memchr(bytes, 0x02, len));
  // Eight bytes from the STX on are needed: the STX itself, six for operation and number, and the
  // one behind them. Shorter input returns 0, as does input without an STX, and nothing is
  // written.
  if (stx == nullptr || static_cast<size_t>(bytes + len - stx) < 8)
    return 0;
  const char *h = reinterpret_cast<const char *>(stx + 1);
  auto digit = [](char ch) { return ch >= '0' && ch <= '9'; };
  if (!digit(h[0]) || !digit(h[1]) || h[2] != ':' || !digit(h[3]) || !digit(h[4]) || !digit(h[5]))
    return 0;
  int code = 10 * (h[0] - '0') + (h[1] - '0');
  if (code >= 50)
    return 0;
  char frame[64];
  // The precision in %.3s copies exactly three digits of the request's number, so the input needs
  // no terminator. For a request 01:001 the text becomes 51:001 with the two error parameters, 32
  // bytes with the STX.
  int n = snprintf(frame, sizeof frame, "\x02%02d:%.3s\t900:103\t901:Server busy\t", code + 50, h + 3);
  unsigned sum = 0;
  for (int i = 0; i < n; i++)
    sum += static_cast<unsigned char>(frame[i]);
  // The checksum is the low byte of the sum over the frame so far, STX and last tab included,
  // written as two hexadecimal digits before the ETX. For the 51:001 answer the sum is 2019, which
  // leaves 227 and is sent as E3. The frame then has 35 bytes and fits the buffer.
  n += snprintf(frame + n, sizeof frame - n, "%02X\x03", sum & 0xff);
  connector_write_refusal(fd, frame, static_cast<size_t>(n), __func__);
  return 1;
}

// The slots must be kept in the order in which the structure declares them, as C++ requires of
// designated initialisers. Connectors keep a pointer to this table, so it has to exist for the
// life of the program.
const connector_driver_t cimd2_driver = {
    .name = "CIMD2",
    .setup = cimd2_func_setup,
    .login = cimd2_op_login,
    .send = cimd2_send,
    .keepalive = cimd2_op_keepalive,
    .pollreceive = cimd2_op_pollreceive,
    .readoperation = cimd2_readop,
    .logout = cimd2_op_logout,
    .serve = nullptr,
    .refuse = cimd2_refuse_busy,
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

void cimd2_func_setup(connector_t *connector)
{
  if (connector != nullptr)
    connector->driver = &cimd2_driver;
}

// This just sends the request. The connection counts as bound when the answer arrives and
// cimd2_process hands it to bind_outgoing.
int cimd2_op_login(connectorthread_t *ct, QE *qe)
{
  (void)qe;
  CCLOG(ct->cc, XL_DEBUG, "%s", __func__);
  BuildHolder holder;
  return cimd2_push_op(ct, cimd2_build_login, &holder.arg);
}

int cimd2_op_logout(connectorthread_t *ct)
{
  CCLOG(ct->cc, XL_DEBUG, "%s", __func__);
  // The state is not changed here; that happens when the LOGOUT response is processed. The result
  // of the push is both logged and returned.
  int rc = push_plain(ct, CIMD2_OP_LOGOUT);
  connector_log(XL_INFO, CONNECTOR_EVENT_LOGOUT, ct->cc, logdata_create1(LOGDATA_OK, rc));
  return rc;
}

int cimd2_op_keepalive(connectorthread_t *ct)
{
  CCLOG(ct->cc, XL_DEBUG, "%s", __func__);
  return push_plain(ct, CIMD2_OP_ALIVE);
}

void cimd2_op_pollreceive(connectorthread_t *ct, void *arg)
{
  (void)arg;
  CCLOG(ct->cc, XL_DEBUG, "%s", __func__);
  push_plain(ct, CIMD2_OP_DELIVERY_REQUEST, cimd2_build_delivery_request);
}

int cimd2_send(connectorthread_t *ct, qepdu_t *qepdu)
{
  connectorchild_t *cc = ct->cc;
  connector_t *c = cc->connector;
  CCLOG(cc, XL_DEBUG, "%s", __func__);
  QE *qe = qepdu->qe;
  // The entry's own operation wins over the connector's default. Together with message type and
  // direction it selects the builder.
  int smscop = qe_option_getint(qe, YRP_KEY_SMSCOP, c->smscop);
  int msgtype = qe_option_getint(qe, YRP_KEY_MSGTYPE, YRP_MSGTYPE_NORMAL);
  BuildHolder holder(qepdu);
  return cimd2_push_op(ct, cimd2_select_send_op(smscop, msgtype, c->type), &holder.arg);
}

int cimd2_readop(connectorthread_t *ct, void *deadline)
{
  connectorchild_t *cc = ct->cc;
  OpHolder<4096> holder;
  int rc = cimd2_read_operation(cc, &holder.op, static_cast<deadline_t *>(deadline));
  CCLOG(cc, XL_DEBUG, "read_operation returned %d", rc);
  // A nonzero result is returned untouched and nothing is processed, so the caller can tell it
  // from a handled operation. After a successful read the result is 0 even when cimd2_process
  // drops the operation, because its return value is discarded.
  if (rc != 0)
    return rc;
  // The operation lives on this stack frame and is passed by address, so it must be finished with
  // before the call returns.
  ct_process_profiled(
      ct, cimd2_opname(holder.op.header.operation),
      [](connectorthread_t *t, void *op, vbuf_t *text) { cimd2_process(t, static_cast<cimd2_op_t *>(op), text); },
      &holder.op);
  return 0;
}

int cimd2_process(connectorthread_t *ct, cimd2_op_t *op, vbuf_t *proftext)
{
  connectorchild_t *cc = ct->cc;
  connector_t *c = cc->connector;
  OpHolder<1024> holder;
  cimd2_op_t *resp = &holder.op;
  int code = (int)op->header.operation;
  // A response code is the request code plus 50, so 03 is answered by 53, and it repeats the
  // request's number. The value is computed for received responses too, but is pushed just for
  // requests.
  resp->header.operation = (cimd2_op_no_t)(code + 50);
  resp->header.trn = op->header.trn;
  ct_update(ct);
  CCLOG(cc, XL_DEBUG, "op %d (%s)", code, cimd2_opname(code));
  cimd2_pdudump(cc, 1, op);

  bool request = code < 50;
  bool incoming = c->type == CONNECTOR_TYPE_INCOMING;
  // Taken before the switch, this is the state in which the operation arrived, not the one it
  // leads to.
  bool bound = ct->state == KJOTHREADSTATE_BOUND;
  QE *received = nullptr;
  int event = CSM_EVENT_NONE;

  // An application that has not logged in may log in, keep the link or
  // leave; nothing else.
  if (incoming && !bound && code != CIMD2_OP_LOGIN && code != CIMD2_OP_LOGOUT && code != CIMD2_OP_ALIVE &&
      code != CIMD2_OP_LOGIN_RESP) {
    // A response from a session not logged in has no request to answer, so it is dropped with -1.
    // A request gets an error answer and the session goes on. LOGIN_RESP passes this gate because
    // the switch has its own handling for it.
    if (!request) {
      CCLOG(cc, XL_WARNING, "%s from a session not logged in dropped", cimd2_opname(code));
      return -1;
    }
    cimd2_add_error(resp, kErrUnexpected, kTextNotLoggedIn);
    cimd2_push_response(ct, resp);
    return 0;
  }

  switch (code) {
  case CIMD2_OP_LOGIN: {
    const char *user = op->field_useridentity.len > 0 ? text_of(op->field_useridentity) : nullptr;
    const char *password = op->field_password.len > 0 ? text_of(op->field_password) : nullptr;
    if (profiling_enabled && proftext != nullptr) {
      vbuf_append(proftext, " for ");
      vbuf_append(proftext, user != nullptr ? user : "");
    }
    // The bind event is only noted here. It is raised further down, once the answer has been
    // pushed.
    if (accessuser_login(cc, user, password) == 0) {
      cc_setbindtype(cc, BINDTYPE_TRX);
      event = CSM_EVENT_BIND_RESPONSE_SENT;
    } else {
      cimd2_add_error(resp, kErrLogin, "Invalid login");
    }
    break;
  }
  case CIMD2_OP_LOGOUT:
    connector_log(XL_INFO, CONNECTOR_EVENT_LOGOUT, cc, logdata_create1(LOGDATA_OK, 0));
    event = CSM_EVENT_GOT_UNBIND_REQUEST;
    break;
  case CIMD2_OP_SUBMIT_MESSAGE:
  case CIMD2_OP_DELIVER_MESSAGE:
    // On an incoming connector the gate above has already turned away sessions not logged in, so
    // the bound test matters for outgoing ones. Credits are checked before an entry is built.
    if (!bound || c->mode == BINDTYPE_TX)
      cimd2_add_error(resp, kErrUnexpected, kTextBoundTx);
    else if (cc_check_credits(cc) != 0)
      cimd2_add_error(resp, kErrFailed, "Not enough credits");
    else
      cimd2_handle_submit(ct, op, resp, &received);
    break;
  case CIMD2_OP_ENQUIRE_MESSAGE_STATUS:
    cimd2_handle_enquire_message_status(ct, op, resp);
    break;
  case CIMD2_OP_DELIVERY_REQUEST:
    cimd2_handle_delivery_request(ct, op, resp);
    break;
  case CIMD2_OP_CANCEL_MESSAGE:
    cimd2_handle_cancel_message(ct, op, resp);
    break;
  case CIMD2_OP_DELIVER_STATUS_REPORT:
    cimd2_handle_dlr(ct, op, resp);
    break;
  case CIMD2_OP_LOGIN_RESP:
    if (incoming) {
      CCLOG(cc, XL_WARNING, "Invalid bind response from IP %s.", cc->remoteip != nullptr ? cc->remoteip : "");
      connector_connect_error(cc, nullptr, CONNECTOR_EVENT_LOGIN, 0, 1);
      return -1;
    }
    bind_outgoing(ct, op);
    break;
  case CIMD2_OP_LOGOUT_RESP:
    // The reader is made idle and the state falls back to connected before the abort flag is set;
    // the event follows after the response has been handed to connector_handle_response below.
    cc_setreaderstate(cc, KJOTHREADSTATE_IDLE);
    cc_setstate(cc, KJOTHREADSTATE_CONNECTED);
    cc_setflags(cc, CCF_ABORT);
    event = CSM_EVENT_GOT_UNBIND_RESPONSE;
    break;
  case CIMD2_OP_ENQUIRE_MESSAGE_STATUS_RESP:
    cimd2_handle_enquire_message_status_resp(ct, op);
    break;
  default:
    break;
  }

  // The entry is handed to the intake before the answer is pushed, so that a failure can still
  // turn the answer into an error. Pushing first would tell the client that a message was accepted
  // which then was not.
  if (received != nullptr) {
    qeid_t qid{};
    // The intake takes the entry over whatever it answers.
    if (connector_handle_received(cc, received, &qid) != 0) {
      cimd2_add_error(resp, kErrFailed, "Message rejected.");
    } else if (profiling_enabled && proftext != nullptr) {
      vbuf_append(proftext, " with message ");
      vbuf_append(proftext, qid.s);
    }
  }

  if (request) {
    // If the answer cannot be pushed the noted event is dropped, so the state machine does not
    // move to bound or unbound on an answer that was never queued.
    int rc = cimd2_push_response(ct, resp);
    if (rc != 0)
      event = CSM_EVENT_NONE;
    if (code == CIMD2_OP_LOGIN && resp->field_errorcode == kErrLogin)
      cc_setflags(cc, CCF_CLOSE_AFTER_REPLIES); // the refusal goes out first
    // For a login both events are raised in order, request received and then response sent, and
    // just when the login succeeded and its answer was pushed.
    if (code == CIMD2_OP_LOGIN && event != CSM_EVENT_NONE)
      raise_event(cc, CSM_EVENT_GOT_BIND_REQUEST);
  } else {
    int status = op->field_errorcode > 0 ? op->field_errorcode : 0;
    // Subtracting 50 gives the operation of the original request, and the number identifies which
    // one is answered. Time stamp and error text are passed as null when empty, which keeps an
    // absent value apart from an empty one.
    connector_handle_response(ct, op->header.trn, code - 50, status,
                              op->field_scts.len > 0 ? text_of(op->field_scts) : nullptr, status,
                              op->field_errortext.len > 0 ? text_of(op->field_errortext) : nullptr,
                              code == CIMD2_OP_LOGOUT_RESP);
  }
  // The request's number is stored with release order after the answer was pushed, so a thread
  // that loads it with acquire order also sees the writes made before it.
  if (code == CIMD2_OP_LOGOUT)
    __atomic_store_n(&cc->unbindreceived, op->header.trn, __ATOMIC_RELEASE);
  if (event != CSM_EVENT_NONE)
    raise_event(cc, event);
  return 0;
}

/* ---- status maps ---- */

int cimd2_statusfromyrp(int status)
{
  switch (status) {
  case YRP_STATUS_DELIVERED: return 4;
  case YRP_STATUS_INPROCESS:
  case YRP_STATUS_RELAYED: return 1;
  case YRP_STATUS_FAILED: return 3;
  case YRP_STATUS_DELETED: return 8;
  case YRP_STATUS_EXPIRED: return 2;
  case YRP_STATUS_CANCELED: return 9;
  default: return 0;
  }
}

int cimd2_statustoyrp(int code)
{
  switch (code) {
  case 1: return YRP_STATUS_INPROCESS;
  case 2: return YRP_STATUS_EXPIRED;
  case 3: return YRP_STATUS_FAILED;
  case 4: return YRP_STATUS_DELIVERED;
  case 7: return YRP_STATUS_CANCELED;
  case 8:
  case 9: return YRP_STATUS_DELETED;
  default: return YRP_STATUS_UNKNOWN;
  }
}

/* ---- the PDU log ---- */

void cimd2_pdudump(connectorchild_t *cc, int incoming, const cimd2_op_t *op)
{
  // The result is a set of bits: 1 asks for the text log, 2 for the database, and both may be set.
  // With neither, the function returns before formatting anything.
  int where = connector_logpdu(cc);
  if (where == 0)
    return;
  stack_vbuf<64> optext;
  stack_vbuf<64> trntext;
  stack_vbuf<1024> fields;
  vbuf_appendint(optext, (int)op->header.operation);
  vbuf_append(optext, " (");
  vbuf_append(optext, cimd2_opname(op->header.operation));
  vbuf_append(optext, ")");
  vbuf_append(trntext, "trn:");
  vbuf_appendint(trntext, op->header.trn);
  if (op->field_errorcode >= 0) {
    vbuf_append(trntext, " ERRORCODE:");
    vbuf_appendint(trntext, op->field_errorcode);
  }
  struct IntField {
    int no;
    int value;
    // A value is printed when it is above this floor. With -1 a zero is shown, as for a status
    // error code of 0; with 0 a zero is hidden, as for a dcs or priority of 0.
    int floor;
  };
  const IntField ints[] = {
      {CIMD2_FIELD_CANCELMODE, op->field_cancelmode, -1},
      {CIMD2_FIELD_DCS, op->field_dcs, 0},
      {CIMD2_FIELD_DELTIMEREL, op->field_deltimerel, -1},
      {CIMD2_FIELD_DLRMODE, op->field_dlrmode, -1},
      {CIMD2_FIELD_PRIORITY, op->field_priority, 0},
      {CIMD2_FIELD_PROTOCOLID, op->field_protocolid, -1},
      {CIMD2_FIELD_REPLYPATH, op->field_replypath, 0},
      {CIMD2_FIELD_SERVICEDESCRIPTION, op->field_service_description, -1},
      {CIMD2_FIELD_STATUSCODE, op->field_statuscode, -1},
      {CIMD2_FIELD_STATUSERRORCODE, op->field_statuserrorcode, -1},
      {CIMD2_FIELD_STATUSREPORTREQ, op->field_status_report_req, 0},
      {CIMD2_FIELD_TARIFFCLASS, op->field_tariff_class, -1},
      {CIMD2_FIELD_VPREL, op->field_vprel, -1},
  };
  for (const auto &f : ints)
    if (f.value > f.floor)
      yrp_print_int(fields, f.value, f.no, cimd2_fieldname);
  struct TextField {
    int no;
    const vbuf_t *value;
    // Just the user data asks for hexadecimal output here. The binary and UDH fields are printed
    // without that flag, as they hold hexadecimal digits already.
    int flags;
  };
  const TextField texts[] = {
      {CIMD2_FIELD_DELTIMEABS, &op->field_deltimeabs, 0},
      {CIMD2_FIELD_DESTADDR, &op->field_destaddr, 0},
      {CIMD2_FIELD_DISCHARGETIME, &op->field_dischargetime, 0},
      {CIMD2_FIELD_ERRORTEXT, &op->field_errortext, 0},
      {CIMD2_FIELD_ORIGADDR, &op->field_origaddr, 0},
      {CIMD2_FIELD_ORIGADDRALPHANUM, &op->field_origaddr_alphanum, 0},
      {CIMD2_FIELD_PASSWORD, &op->field_password, 0},
      {CIMD2_FIELD_SCTS, &op->field_scts, 0},
      {CIMD2_FIELD_UDH, &op->field_udh, 0},
      {CIMD2_FIELD_USERDATA, &op->field_userdata, YRP_FLAG_HEX},
      {CIMD2_FIELD_USERDATABINARY, &op->field_userdata_binary, 0},
      {CIMD2_FIELD_USERIDENTITY, &op->field_useridentity, 0},
      {CIMD2_FIELD_VPABS, &op->field_vpabs, 0},
  };
  for (const auto &f : texts) {
    if (f.value->len == 0)
      continue;
    if (f.no == CIMD2_FIELD_PASSWORD) {
      // The password is a secret: its presence is logged, never its value.
      vbuf_append(fields, " PASSWORD:***");
      continue;
    }
    yrp_print_vbuf(fields, f.value, f.no, cimd2_fieldname, f.flags);
  }
  // Parameters without a field of their own are printed after the known ones, with
  // cimd2_binaryfields passed along to the printer.
  if (op->oh != nullptr && op->oh->noptions > 0) {
    stack_vbuf<256> opts;
    yrp_print(op->oh, opts, cimd2_fieldname, cimd2_binaryfields);
    if (opts->len > 0) {
      vbuf_appendbyte(fields, ' ');
      vbuf_appendbuf(fields, opts);
    }
  }
  // Items are written each behind a blank; the first one goes.
  const char *ftext = fields.c_str();
  // The pointer moves within the buffer of fields, so that buffer must stay unchanged until both
  // logs are written. The text log puts one blank back when there is something to show.
  while (*ftext == ' ')
    ftext++;
  connector_t *c = cc->connector;
  if ((where & 1) != 0)
    xlog_cb3(connectorchild_logcheck, cc, c->name, &c->rotate_params, XF_PDU + XL_INFO, "%s %s op:%s %s%s%s\n",
             cc->nameno != nullptr ? cc->nameno : "", incoming ? "Read" : "Write", optext.c_str(), trntext.c_str(),
             ftext[0] != '\0' ? " " : "", ftext);
  if ((where & 2) != 0)
    connector_logpdu_db(cc, incoming, op->header.trn, op->field_errorcode, optext.c_str(), ftext);
}

} // extern "C"
