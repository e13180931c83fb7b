/*
 * ucp_session.cpp - the sending half of the UCP/EMI driver: the driver
 * slots, the table of transaction numbers, the login (60) and keep-alive
 * (31) of the client role, and the send slot that turns one PDU of an
 * entry into one operation (51 to a message centre, 52 and 53 to an
 * application, 01, 03, 30, 56, 57, 58 where asked for).
 *
 * Every record this driver writes, from whichever thread, goes to the
 * connection's one writer through ct_add_pending, so two records never
 * interleave on the wire and a TLS session is written from one thread.
 *
 * Transaction numbers are two digits: an operation takes a free one from
 * 1 to 99 under the instance's trnlock, and its response (or expiry) frees
 * it. The table is cleared at every new connection, and counts the
 * connections so that an answer deferred on one connection is never
 * written on the next, where its number means another operation.
 */
#include <arpa/inet.h>

#include <atomic>
#include <climits>
#include <cstring>

#include "connector.h"
#include "queuetype.h"
#include "recode.h"
#include "ucp_private.h"
#include "url.h"
#include "xstring.h"
#include "xtime.h"

using ucp::vclear;
using ucp::vset;

namespace {

// Null means records go to ct_add_pending. Atomic, because ucp_set_writer may change it while
// connection threads are loading it in ucp_push_record.
std::atomic<ucp_writer_t> g_writer{nullptr};

// Slots 0 to 99, so that a two-digit number indexes the table directly; ucp_clear_trn checks
// numbers from the peer against this bound.
constexpr int kTrnSlots = 100;

// Gives "" instead of null for a missing connector or option, so callers may test the first
// character or take strlen without a null check of their own.
const char *default_option(connector_t *c, int key)
{
  if (c == nullptr)
    return "";
  const char *v = yrp_oh_get(&c->oh_default, key);
  return v != nullptr ? v : "";
}

/* The entry's option, else the connector's default one; "" for none. */
const char *entry_or_default(connector_t *c, QE *qe, int key)
{
  // The test is for null, not for length: an entry option that comes back as an empty string still
  // wins over the connector's default.
  const char *v = qe != nullptr ? qe_option_get(qe, key) : nullptr;
  return v != nullptr ? v : default_option(c, key);
}

// Null until ucp_trninfo_init or ucp_trninc has allocated the table, so users of the result check
// it first. The fields behind it are read and changed under trnlock.
ucp_trninfo_t *trninfo(connectorchild_t *cc)
{
  return static_cast<ucp_trninfo_t *>(cc->trndata);
}

// Decides which operations get OPPENDING_MESSAGE in ucp_push_record. Notifications, deletions and
// the responses to inquiries and deletions are left out, although they carry a PDU of an entry
// too.
bool is_msgop(int operation)
{
  return operation == UCP_CALL_INPUT || operation == UCP_CALL_INPUT_SUPP || operation == UCP_SMS_MSG_TRANSFER ||
         operation == UCP_SUBMIT_SHORT_MESSAGE || operation == UCP_DELIVERY_SHORT_MESSAGE;
}

/* The empty-message rule shared by every builder that carries text. */
int check_empty(connectorchild_t *cc, qepdu_t *qepdu, int length)
{
  // length is the count of octets before hex encoding, as ucp_addmessage returns it. An empty text
  // passes unless the connector sets CONNF_REJECT_EMPTY; the 11 returned otherwise goes through
  // the builder and ucp_send unchanged.
  if (length > 0 || (connector_getflags(cc->connector, 0) & CONNF_REJECT_EMPTY) == 0)
    return 0;
  CCLOG(cc, XL_WARNING, "rejecting empty message %s on the way out", qe_id_s(qepdu->qe));
  return 11;
}

void scts_now(vbuf_t *out)
{
  calc_prototime(out, xgetsecs2(__func__), PROTOCOL_UCP, nullptr, PROTOTIME_SECONDS);
}

using builder_t = int (*)(connectorthread_t *, qepdu_t *, ucp_op_t *);

} // namespace

extern "C" {

// Applies to records pushed from now on; null brings ct_add_pending back. A writer must return 0
// when it has taken the record, since any other value makes ucp_push_record free the operation's
// transaction number.
void ucp_set_writer(ucp_writer_t writer)
{
  g_writer.store(writer);
}

namespace {

const connector_map_reader_t ucp_map_readers[] = {
    {CONF_CONNECTOR_SMPP_ESME_TO_UCP_EC_MAP, ucp_read_esme_to_ec_map},
    {CONF_CONNECTOR_SMPP_NEC_TO_UCP_MAP, ucp_read_smpp_nec_to_ucp_map},
    {CONF_CONNECTOR_UCP_MERR_TO_MERS_MAP, ucp_read_merr_to_mers_map},
    {0, nullptr},
};

} // namespace

// Answers a connection that gets no instance, working from the raw bytes alone. Returns 1 once an
// answer has been handed to connector_write_refusal, and 0 when the bytes hold no complete,
// well-formed operation header to answer.
int ucp_refuse_busy(int fd, const unsigned char *bytes, size_t len)
{
  // The first record's header: STX, "TT/LLLLL/O/OT/". Only an operation
  // (O) is answered, with a negative acknowledgement: 04, not allowed now.
  const unsigned char *stx = static_cast<const unsigned char *>(memchr(bytes, UCP_STX, len));
  // Counted from the STX, not from the start of the bytes: the whole header must be there before
  // the fixed positions up to h[12] are read.
  if (stx == nullptr || static_cast<size_t>(bytes + len - stx) < 1 + UCP_HEADER_LEN)
    return 0;
  const char *h = reinterpret_cast<const char *>(stx + 1);
  auto digit = [](char ch) { return ch >= '0' && ch <= '9'; };
  if (!digit(h[0]) || !digit(h[1]) || h[9] != 'O' || !digit(h[11]) || !digit(h[12]))
    return 0;
  // The answer repeats the peer's own number and operation, so that the peer can match it. A
  // header "07/00059/O/60/" has 0 and 7 at h[0] and h[1] and 6 and 0 at h[11] and h[12], which
  // gives number 7 and operation 60.
  ucp_header_t answer{10 * (h[0] - '0') + (h[1] - '0'), 0, 'R', 10 * (h[11] - '0') + (h[12] - '0')};
  char area[64], dataarea[16];
  vbuf_t out, data;
  vbuf_initbuf(&out, area, static_cast<int>(sizeof area));
  vbuf_initbuf(&data, dataarea, static_cast<int>(sizeof dataarea));
  vbuf_append(&data, "N/04//");
  ucp_op_build_record(&answer, &out, &data);
  connector_write_refusal(fd, out.ptr, out.len, __func__);
  vbuf_freeptr(&out);
  vbuf_freeptr(&data);
  return 1;
}

// One constant table shared by the connectors that ucp_func_setup attaches it to, so anything that
// belongs to a single connection has to live in the instance, as trndata does. Designated
// initialisers must stay in the member order of connector_driver_t.
const connector_driver_t ucp_driver = {
    .name = "UCP",
    .setup = ucp_func_setup,
    .login = ucp_login,
    .send = ucp_send,
    .keepalive = ucp_op_mt_alert,
    .pollreceive = nullptr,
    .readoperation = ucp_readop,
    .logout = nullptr,
    .serve = nullptr,
    .refuse = ucp_refuse_busy,
    .run = nullptr,
    .update_id = nullptr,
    .update_retries = nullptr,
    .clear_trn = ucp_clear_trn,
    .trninfo_init = ucp_trninfo_init,
    .trninfo_free = ucp_trninfo_free,
    .load_maps = ucp_load_maps,
    .map_readers = ucp_map_readers,
    .cleanup = ucp_cleanup_connector,
    .configure = ucp_set_configuration,
    .configured = ucp_populate_network_tree,
    .transport = nullptr,
    .refuse_answer = nullptr,
};

void ucp_func_setup(connector_t *connector)
{
  if (connector != nullptr)
    connector->driver = &ucp_driver;
}

/* ---- transaction numbers ---- */

void ucp_trninfo_init(connectorchild_t *cc)
{
  if (cc == nullptr)
    return;
  CCLOG(cc, XL_DEBUG2, "%s", __func__);
  mutex_lock(cc->trnlock);
  auto *info = trninfo(cc);
  // An existing table is kept and not allocated anew: its connection count has to run on from the
  // previous connection, and only the busy marks start afresh.
  if (info == nullptr) {
    info = static_cast<ucp_trninfo_t *>(kjo_calloc(1, sizeof(ucp_trninfo_t)));
    cc->trndata = info;
  }
  memset(info->busy, 0, sizeof info->busy);
  // This is what makes old deferred answers recognisable. One stored with mark 4 no longer matches
  // once the count is 5, and ucp_post_response2 drops it.
  info->connection++;
  // The table holds 100 numbers and 0 is never handed out: a first number
  // outside 1..99 would start the search outside it.
  int first = cc->trn;
  if (first < 1 || first > 99)
    cc->trn = 1;
  mutex_unlock(cc->trnlock);
  if (first < 1 || first > 99)
    CCLOG(cc, XL_WARNING, "FIRST_TRN %d is outside 1 to 99, using 1", first);
}

void ucp_trninfo_free(connectorchild_t *cc)
{
  if (cc == nullptr)
    return;
  CCLOG(cc, XL_DEBUG2, "info at %p", cc->trndata);
  ucp_forget_queries(cc);
  // Called while the instance is destroyed, its locks already gone: no
  // other thread holds it any more.
  kjo_free(cc->trndata);
  // With the pointer cleared, the null checks in the other transaction functions see that the
  // table is gone.
  cc->trndata = nullptr;
}

// Stored with a deferred answer and later compared for equality with the current value. 0 stands
// for no instance or no table; ucp_trninfo_init raises the count before it releases the lock, so a
// connection set up there does not begin at 0.
unsigned ucp_connection_mark(connectorchild_t *cc)
{
  if (cc == nullptr)
    return 0;
  mutex_lock(cc->trnlock);
  auto *info = trninfo(cc);
  unsigned mark = info != nullptr ? info->connection : 0;
  mutex_unlock(cc->trnlock);
  return mark;
}

/* Called with trnlock held. */
int ucp_find_free_trn(connectorchild_t *cc)
{
  auto *info = trninfo(cc);
  if (info == nullptr)
    return -1;
  int start = cc->trn;
  // A position outside the array would index past busy, so the search falls back to 1.
  if (start < 0 || start >= kTrnSlots)
    start = 1;
  int i = start;
  // Walks the numbers in a ring from where the last search stopped. With start at 98 and both 98
  // and 99 busy it tries 98, 99 and then 1; if 1 is free it is returned and cc->trn becomes 2.
  // Coming back to start means that every number is outstanding, and gives -1.
  for (;;) {
    if (info->busy[i] == 0) {
      // Marked under the same lock as the test, or two senders could take one number. Moving
      // cc->trn past it keeps a number that is freed soon from being the next one tried.
      info->busy[i] = 1;
      cc->trn = i >= 99 ? 1 : i + 1;
      return i;
    }
    int next = i >= 99 ? 1 : i + 1;
    if (next == start)
      return -1;
    i = next;
  }
}

// Takes a number for a new operation and blocks the calling thread while none is free. The only
// failure is -1, returned when the instance should terminate; trnlock is not held on return in
// either case.
int ucp_trninc(connectorthread_t *ct)
{
  connectorchild_t *cc = ct->cc;
  mutex_lock(cc->trnlock);
  // Covers an instance that writes before ucp_trninfo_init has run. The connection count of such a
  // table is still 0.
  if (trninfo(cc) == nullptr)
    cc->trndata = kjo_calloc(1, sizeof(ucp_trninfo_t));
  CCLOG(cc, XL_DEBUG2, "enter starting at %d", cc->trn);
  int trn = ucp_find_free_trn(cc);
  while (trn <= 0) {
    CCLOG(cc, XL_WARNING, "Can't find a free trn value! Pausing, and trying again...");
    // The lock must be let go before the pause: ucp_clear_trn needs it to free a number, and with
    // the lock held the table would stay full.
    mutex_unlock(cc->trnlock);
    if (connector_shouldterminate(cc) != 0)
      return -1;
    xpause(1000);
    mutex_lock(cc->trnlock);
    trn = ucp_find_free_trn(cc);
  }
  mutex_unlock(cc->trnlock);
  CCLOG(cc, XL_DEBUG2, "use trn %d", trn);
  return trn;
}

// Makes a number available again after a response, an expiry or a failed write. Takes trnlock
// itself, so it must not be called with that lock held.
void ucp_clear_trn(connectorchild_t *cc, int trn)
{
  if (cc == nullptr)
    return;
  mutex_lock(cc->trnlock);
  auto *info = trninfo(cc);
  // A number from outside the table (a peer's response) clears nothing.
  if (info == nullptr || trn < 0 || trn >= kTrnSlots) {
    mutex_unlock(cc->trnlock);
    return;
  }
  CCLOG(cc, XL_DEBUG2, "clear trn %d", trn);
  // Happens when a number is released twice or was never taken. It is only logged, and the slot
  // stays free.
  if (info->busy[trn] == 0)
    CCLOG(cc, XL_WARNING, "Tried to clear trn %d, which was already free.", trn);
  info->busy[trn] = 0;
  mutex_unlock(cc->trnlock);
}

/* ---- writing ---- */

int ucp_push_record(connectorthread_t *ct, ucp_op_t *op, qepdu_t *qepdu, int ismsgop)
{
  connectorchild_t *cc = ct->cc;
  // Anything but 'R' counts as an operation and gets a fresh number here, replacing whatever the
  // header held. A response keeps the number its caller copied from the operation it answers.
  bool operation = op->header.o_r != 'R';
  if (operation) {
    // Has to come before the encoding, which writes the number into the record. This may wait for
    // as long as all numbers are in use.
    int trn = ucp_trninc(ct);
    if (trn < 0)
      return -1;
    op->header.trn = trn;
  }
  oppending_t *pending = oppending_create();
  vbuf_t encoded;
  vbuf_init0(&encoded);
  ucp_op_encode(op, &encoded, operation ? 0 : 1);
  vbuf_appendbuf(&pending->vbuf, &encoded);
  if (connectorchild_logcheck(cc, XF_GENERAL + XL_DEBUG) != 0) {
    vbuf_t shown;
    vbuf_init0(&shown);
    // The log line shows this masked copy and not the encoded bytes, because a login record
    // carries the password in plain hexadecimal.
    ucp_mask_secrets(encoded.ptr, (int)encoded.len, 1, op->header.o_r, op->header.operation, &shown);
    CCLOG(cc, XL_DEBUG, "buf=<%s>", vbuf_notnull(&shown));
    vbuf_freeptr(&shown);
  }
  vbuf_freeptr(&encoded);
  ucp_pdudump(cc, op, 0);
  CCLOG(cc, XL_DEBUG, "len=%d trn=%d ct-state %d cc-state %d", (int)pending->vbuf.len, op->header.trn, ct->state,
         cc_getstate(cc));
  // Number and operation are what a response is later matched by: ucp_process_resp hands the same
  // two to connector_handle_response.
  pending->trn = op->header.trn;
  pending->operation = (unsigned long)op->header.operation;
  // Null for logins, keep-alives and answers, which belong to no entry being sent.
  pending->qepdu = qepdu;
  int flags = 0;
  // An operation expects a response and an answer does not. A submission ends up with RESPONSE,
  // ACTIVITY and MESSAGE, a keep-alive with RESPONSE and ACTIVITY, a login with RESPONSE and
  // LOGIN, and an answer with ACTIVITY alone.
  if (operation) {
    flags |= OPPENDING_RESPONSE;
    if (op->header.operation == UCP_SESSION_MANAGEMENT)
      flags |= OPPENDING_LOGIN;
    else
      flags |= OPPENDING_ACTIVITY;
    if (ismsgop)
      flags |= OPPENDING_MESSAGE;
  } else {
    flags |= OPPENDING_ACTIVITY;
  }
  pending->flags = flags;
  // Loaded once, so that the null test and the call see the same pointer even if ucp_set_writer
  // runs in between.
  ucp_writer_t writer = g_writer.load();
  // pending is handed over here and not touched afterwards; the messages and the clean-up below
  // use op instead.
  int rc = writer != nullptr ? writer(ct, pending) : ct_add_pending(ct, pending);
  if (rc != 0) {
    CCLOG(cc, XL_WARNING, "writing %s trn %d failed, ret %d", ucp_opname(op->header.operation), op->header.trn,
           rc);
    // The record never reached the window: no response will free its
    // number.
    if (operation)
      ucp_clear_trn(cc, op->header.trn);
  }
  return rc;
}

// Builds the login from the connector's default options and only queues it. The instance becomes
// bound later, when ucp_process_resp sees a positive response.
int ucp_op_session_management(connectorthread_t *ct, int subtype)
{
  connectorchild_t *cc = ct->cc;
  connector_t *c = cc->connector;
  ucp::Op<4096> holder;
  ucp_op_t *op = &holder.op;
  op->header.o_r = 'O';
  op->header.operation = UCP_SESSION_MANAGEMENT;
  const char *user = default_option(c, YRP_KEY_USERNAME);
  vset(&op->field_oadc, user[0] != '\0' ? user : "0");
  vset(&op->field_oton, default_option(c, YRP_KEY_AUTHTON));
  vset(&op->field_onpi, default_option(c, YRP_KEY_AUTHNPI));
  op->field_styp = subtype;
  const char *password = default_option(c, YRP_KEY_PASSWORD);
  // Two hexadecimal digits for each character: "AB1" goes out as 414231. ucp_handle_login undoes
  // the same coding on the receiving side.
  vbuf_appendhex2(&op->field_pwd, password, (int)strlen(password));
  const char *version = default_option(c, YRP_KEY_INTERFACEVERSION);
  vset(&op->field_vers, version[0] != '\0' ? version : "0100");
  // -1 is the answer asked for when no protocol id is set; the field then keeps its initial value.
  int opid = connector_getprotocolid(c, nullptr, -1);
  if (opid >= 0)
    op->field_opid = opid;
  return ucp_push_record(ct, op, nullptr, 0);
}

// A return of 0 does not always mean logged in: with a password it says that the login record was
// queued, and the response decides the rest.
int ucp_login(connectorthread_t *ct, QE *qe)
{
  (void)qe;
  connectorchild_t *cc = ct->cc;
  if (default_option(cc->connector, YRP_KEY_PASSWORD)[0] != '\0')
    return ucp_op_session_management(ct, 1);
  // Without a password there is no login exchange and so no response that could set this state;
  // sending may start at once.
  cc_setstate(cc, KJOTHREADSTATE_BOUND);
  return 0;
}

// Serves as the driver's keep-alive. It takes a transaction number and expects a response like
// other operations, so it too waits in ucp_trninc while no number is free.
int ucp_op_mt_alert(connectorthread_t *ct)
{
  connectorchild_t *cc = ct->cc;
  CCLOG(cc, XL_DEBUG2, "enter");
  ucp::Op<1024> holder;
  ucp_op_t *op = &holder.op;
  op->header.o_r = 'O';
  op->header.operation = UCP_MT_ALERT;
  const char *user = default_option(cc->connector, YRP_KEY_USERNAME);
  vset(&op->field_adc, user[0] != '\0' ? user : "0");
  vset(&op->field_npid, "0539");
  return ucp_push_record(ct, op, nullptr, 0);
}

/* ---- building operations ---- */

void ucp_addaddressinfo(ucp_op_t *op, connectorchild_t *cc, qepdu_t *qepdu, int *addrton, int flags)
{
  // Bit 1 of flags makes the sender's type of number count and fills *addrton; without it *addrton
  // is left alone and the sender goes out as it stands. Bit 2 adds AC, from the entry or else from
  // the connector's default.
  connector_t *c = cc->connector;
  QE *qe = qepdu->qe;
  vclear(&op->field_adc);
  vbuf_appendbuf(&op->field_adc, &qepdu->destaddr);
  const char *source = qepdu->sourceaddr.len > 0 ? vbuf_notnull(&qepdu->sourceaddr) : "00";
  vclear(&op->field_oadc);
  if ((flags & 1) != 0) {
    int ton = connector_getaddrton(c, qe, 0, 1, &qepdu->sourceaddr);
    if (addrton != nullptr)
      *addrton = ton;
    CCLOG(cc, XL_DEBUG2, "sourceaddrton=%d", ton);
    // Type 5 is an alphanumeric sender, which OADC carries in packed, hexadecimal form and not as
    // plain text.
    if (ton == 5) {
      CCLOG(cc, XL_DEBUG2, "sourceaddr=%s", source);
      ucp_append_alphanumeric(cc, &op->field_oadc, source);
    } else {
      vbuf_append(&op->field_oadc, source);
    }
  } else {
    vbuf_append(&op->field_oadc, source);
  }
  if ((flags & 2) != 0)
    vset(&op->field_ac, entry_or_default(c, qe, YRP_KEY_AUTHCODE));
}

// Sets MT, NB and MSG from the PDU's text and returns its length in octets, before hex encoding
// doubles it, which is the length check_empty expects. The operation must already be in the
// header, since the message type depends on it.
int ucp_addmessage(ucp_op_t *op, qepdu_t *qepdu)
{
  int operation = op->header.operation;
  bool op5x = operation >= 50 && operation <= 59;
  // Transparent data as MT 4 exists only in the 50 to 59 range; the same 8-bit or UCS2 text in
  // another operation falls through to 3.
  if ((qepdu->charcode == CHARCODE_8BIT || qepdu->charcode == CHARCODE_UCS2) && op5x)
    op->field_mt = 4;
  else if (qepdu->charcode == CHARCODE_NUMERIC)
    op->field_mt = 2;
  else
    op->field_mt = 3;
  // Has to follow the choice above, which it overrides: this operation has no message type field.
  if (operation == UCP_SMS_MSG_TRANSFER)
    op->field_mt = -1;
  int length = (int)qepdu->msg.len;
  // NB counts bits, not octets: 140 octets give 1120.
  if (op->field_mt == 4)
    op->field_nb = 8 * length;
  vclear(&op->field_msg);
  vbuf_appendhex2(&op->field_msg, qepdu->msg.ptr, length);
  return length;
}

void ucp_adddefdelivery(ucp_op_t *op, connectorchild_t *cc, QE *qe)
{
  if (qe == nullptr || qe_option_get(qe, YRP_KEY_DELTIME) == nullptr)
    return;
  // With this flag the delivery time stays on our side and the peer gets an operation without a
  // deferral.
  if ((connector_getflags(cc->connector, 0) & CONNF_USEDELTIME) != 0)
    return;
  int64_t when = qe_option_gettime(qe, YRP_KEY_DELTIME, -1);
  if (when < 0)
    return;
  // DD and DDT go together: the receiving half, for one, reads DDT only when DD is set.
  op->field_dd = 1;
  vclear(&op->field_ddt);
  calc_prototime(&op->field_ddt, (time_t)when, PROTOCOL_UCP, nullptr, 0);
}

void ucp_addvp(ucp_op_t *op, connectorchild_t *cc, QE *qe)
{
  int vp = connector_get_vp(cc->connector, qe);
  // INT_MIN stands for no validity period. Zero or a negative one is sent only where a proxy
  // partner exists, matching ucp_handle_submit, which then keeps a received period as it is: -60
  // is written with a partner and left out without one.
  if (vp > 0 || (vp != INT_MIN && connector_getmyproxycc(cc) != nullptr)) {
    vclear(&op->field_vp);
    ucp_calcvp(&op->field_vp, xgetsecs2(__func__), vp);
  }
}

int ucp_op_submit_short_message(connectorthread_t *ct, qepdu_t *qepdu, ucp_op_t *op)
{
  connectorchild_t *cc = ct->cc;
  connector_t *c = cc->connector;
  QE *qe = qepdu->qe;
  int ton = -1;
  ucp_addaddressinfo(op, cc, qepdu, &ton, 1 | 2);
  if (qepdu->dlr > 0)
    op->field_nrq = 1;
  const char *dlraddress = qe_option_get(qe, YRP_KEY_DLRADDRESS);
  if (dlraddress != nullptr) {
    url_t *url = url_create(dlraddress);
    struct in_addr v4;
    // Only a literal IPv4 host is turned into NADC. For any other host the field stays unset, as
    // the connector's default below applies only when the entry has no address option at all.
    if (url != nullptr && url->host.len > 0 && inet_pton(AF_INET, vbuf_notnull(&url->host), &v4) == 1) {
      // s_addr is in network byte order, so b[0] is the first number of the address on any
      // machine.
      auto *b = reinterpret_cast<const unsigned char *>(&v4.s_addr);
      char text[32];
      int n = snprintf(text, sizeof text, "%03d%03d%03d%03d%.04s", b[0], b[1], b[2], b[3], vbuf_notnull(&url->port));
      CCLOG(cc, XL_DEBUG2, "using new format %.*s", n, text);
      vset(&op->field_nadc, text);
    }
    url_free(url);
  } else {
    vset(&op->field_nadc, default_option(c, YRP_KEY_DLRADDRESS));
  }
  // The reverse of the mapping in ucp_handle_submit, where NT 1, 2 and 3 become 16, 8 and 1. The
  // first bit that matches wins, so a dlr of 0x11 gives 1; with none of the three set, NT is left
  // alone.
  if ((qepdu->dlr & 0x10) != 0)
    op->field_nt = 1;
  else if ((qepdu->dlr & 8) != 0)
    op->field_nt = 2;
  else if ((qepdu->dlr & 1) != 0)
    op->field_nt = 3;
  const char *dlrpid = qe_option_get(qe, YRP_KEY_DLRPID);
  if (dlrpid != nullptr) {
    vclear(&op->field_npid);
    // Fills up to four digits from the left: "539" lacks one and becomes 0539. A longer value is
    // copied as it is.
    for (int pad = 4 - (int)strlen(dlrpid); pad > 0; pad--)
      vbuf_appendbyte(&op->field_npid, '0');
    vbuf_append(&op->field_npid, dlrpid);
  } else {
    vset(&op->field_npid, default_option(c, YRP_KEY_DLRPID));
  }
  // On unless the entry says otherwise: a missing option counts as 1, and 0 leaves out all three
  // fields.
  if (qe_option_getint(qe, YRP_KEY_UCP_LRQ, 1) >= 1) {
    op->field_lrq = 1;
    vset(&op->field_lrad, qe_option_get(qe, YRP_KEY_LRADDR));
    vset(&op->field_lpid, qe_option_get(qe, YRP_KEY_LRPID));
  }
  ucp_adddefdelivery(op, cc, qe);
  ucp_addvp(op, cc, qe);
  int pidlen = 0;
  const char *pid = connector_getprotocolid_string(c, qe, &pidlen);
  if (pid != nullptr && pidlen > 0) {
    vclear(&op->field_rpid);
    vbuf_append2(&op->field_rpid, pid, pidlen);
  }
  int rc = check_empty(cc, qepdu, ucp_addmessage(op, qepdu));
  if (rc != 0)
    return rc;
  // Any positive priority is sent as 2, because ucp_handle_submit treats only a PR above 1 as
  // priority.
  if (connector_getpriovalue(cc, qe, 0, 2) > 0)
    op->field_pr = 2;
  // Class 0 is a valid class, so absence is recognised by the null option and not by the number.
  int mclass = qe_option_getint(qe, YRP_KEY_MSGCLASS, -1);
  if (mclass >= 0 && qe_option_get(qe, YRP_KEY_MSGCLASS) != nullptr)
    op->field_mcls = mclass;
  vset(&op->field_rpi, qe_option_get(qe, YRP_KEY_REPLYPATH));
  // Must be the type that OADC was encoded with above: ucp_handle_submit unpacks an alphanumeric
  // sender only when OTOA says type 5.
  vset(&op->field_otoa, ucp_ton2otoa(ton));
  ucp_xser_append(ct, &op->field_xser, qepdu);
  return 0;
}

int ucp_op_delivery_short_message(connectorthread_t *ct, qepdu_t *qepdu, ucp_op_t *op)
{
  connectorchild_t *cc = ct->cc;
  QE *qe = qepdu->qe;
  CCLOG(cc, XL_DEBUG2, "enter");
  ucp_addaddressinfo(op, cc, qepdu, nullptr, 0);
  int pid = connector_getprotocolid(cc->connector, qe, -1);
  if (pid >= 0) {
    vclear(&op->field_rpid);
    vbuf_appendint0(&op->field_rpid, pid, 4);
  }
  // The time of sending, not the time at which the entry reached the gateway.
  scts_now(&op->field_scts);
  int rc = check_empty(cc, qepdu, ucp_addmessage(op, qepdu));
  if (rc != 0)
    return rc;
  if (qe_option_get(qe, YRP_KEY_MSGCLASS) != nullptr)
    op->field_mcls = qe_option_getint(qe, YRP_KEY_MSGCLASS, -1);
  vset(&op->field_rpi, qe_option_get(qe, YRP_KEY_REPLYPATH));
  ucp_xser_append(ct, &op->field_xser, qepdu);
  return 0;
}

int ucp_op_call_input(connectorthread_t *ct, qepdu_t *qepdu, ucp_op_t *op)
{
  connectorchild_t *cc = ct->cc;
  ucp_addaddressinfo(op, cc, qepdu, nullptr, 1 | 2);
  return check_empty(cc, qepdu, ucp_addmessage(op, qepdu));
}

// Unlike ucp_op_call_input it can carry a deferred delivery time, but the sender is passed on
// without regard to its type of number.
int ucp_op_call_input_supp(connectorthread_t *ct, qepdu_t *qepdu, ucp_op_t *op)
{
  connectorchild_t *cc = ct->cc;
  ucp_addaddressinfo(op, cc, qepdu, nullptr, 2);
  ucp_adddefdelivery(op, cc, qepdu->qe);
  return check_empty(cc, qepdu, ucp_addmessage(op, qepdu));
}

// The only one of the three older message operations here that carries a validity period as well
// as a deferral.
int ucp_op_sms_msg_transfer(connectorthread_t *ct, qepdu_t *qepdu, ucp_op_t *op)
{
  connectorchild_t *cc = ct->cc;
  ucp_addaddressinfo(op, cc, qepdu, nullptr, 2);
  ucp_adddefdelivery(op, cc, qepdu->qe);
  ucp_addvp(op, cc, qepdu->qe);
  return check_empty(cc, qepdu, ucp_addmessage(op, qepdu));
}

/* ADC, OADC and AC from the entry's own options. */
static void entry_addresses(ucp_op_t *op, QE *qe)
{
  // Reads the options directly and not the PDU's addresses; AC has no fallback to the connector's
  // default here, unlike in ucp_addaddressinfo.
  vset(&op->field_adc, qe_option_get(qe, YRP_KEY_DESTADDR));
  vset(&op->field_oadc, qe_option_get(qe, YRP_KEY_SOURCEADDR));
  vset(&op->field_ac, qe_option_get(qe, YRP_KEY_AUTHCODE));
}

int ucp_op_delete_message(connectorthread_t *ct, qepdu_t *qepdu, ucp_op_t *op)
{
  CCLOG(ct->cc, XL_DEBUG2, "enter");
  entry_addresses(op, qepdu->qe);
  // The centre's time stamp of the message to delete, as the list MSG
  // holds.
  const char *id = qe_option_get(qepdu->qe, YRP_KEY_MESSAGEID);
  if (id != nullptr && id[0] != '\0') {
    op->field_mt = 3;
    vclear(&op->field_msg);
    vbuf_appendhex2(&op->field_msg, id, (int)strlen(id));
  }
  return 0;
}

// The addresses come from the entry but the text from the PDU, so the empty-message rule applies
// to this reply as it does to a message.
int ucp_op_response_inquiry_message(connectorthread_t *ct, qepdu_t *qepdu, ucp_op_t *op)
{
  CCLOG(ct->cc, XL_DEBUG2, "enter");
  entry_addresses(op, qepdu->qe);
  return check_empty(ct->cc, qepdu, ucp_addmessage(op, qepdu));
}

int ucp_op_response_delete_message(connectorthread_t *ct, qepdu_t *qepdu, ucp_op_t *op)
{
  CCLOG(ct->cc, XL_DEBUG2, "enter");
  entry_addresses(op, qepdu->qe);
  return check_empty(ct->cc, qepdu, ucp_addmessage(op, qepdu));
}

int ucp_choose_operation(connectorthread_t *ct, QE *qe, int *ismsgop)
{
  connector_t *c = ct->cc->connector;
  int msgtype = qe_option_getint(qe, YRP_KEY_MSGTYPE, YRP_MSGTYPE_NORMAL);
  // A notification ignores smscop altogether. Otherwise a connector set to one of the other send
  // operations would turn it into a message; as it is, it reaches the YRP_MSGTYPE_DLR branch
  // below. For the rest the entry's option goes before the connector's setting.
  int smscop = msgtype == YRP_MSGTYPE_DLR ? YRP_SMSCOP_SEND : qe_option_getint(qe, YRP_KEY_SMSCOP, c->smscop);
  int operation;
  // The first match wins, so the order matters: types that fix the operation, then smscop, and
  // last the connector's role, which picks delivery for an incoming connector and submission for
  // the others. ucp_send refuses the 0 with 13.
  if (msgtype == YRP_MSGTYPE_QUERY || msgtype == YRP_MSGTYPE_MODIFY)
    // No operation of ours asks a centre about or changes a message: sent
    // as a submission it would be a second message.
    operation = 0;
  else if (msgtype == YRP_MSGTYPE_QUERY_RESP)
    operation = UCP_RESPONSE_INQUIRY_MESSAGE;
  else if (msgtype == YRP_MSGTYPE_DELETE_RESP)
    operation = UCP_RESPONSE_DELETE_MESSAGE;
  else if (msgtype == YRP_MSGTYPE_DELETE)
    operation = UCP_DELETE_MESSAGE;
  else if (smscop == YRP_SMSCOP_SEND3)
    operation = UCP_CALL_INPUT;
  else if (smscop == YRP_SMSCOP_SEND4)
    operation = UCP_CALL_INPUT_SUPP;
  else if (smscop == YRP_SMSCOP_SEND5)
    operation = UCP_SMS_MSG_TRANSFER;
  else if (smscop == YRP_SMSCOP_DELETE)
    operation = UCP_DELETE_MESSAGE;
  else if (smscop == YRP_SMSCOP_QUERY_RESP)
    operation = UCP_RESPONSE_INQUIRY_MESSAGE;
  else if (smscop == YRP_SMSCOP_DELETE_RESP)
    operation = UCP_RESPONSE_DELETE_MESSAGE;
  else if (smscop == YRP_SMSCOP_SEND2)
    operation = UCP_DELIVERY_SHORT_MESSAGE;
  else if (msgtype == YRP_MSGTYPE_DLR)
    operation = UCP_DELIVERY_NOTIFICATION;
  else if (c->type == CONNECTOR_TYPE_INCOMING)
    operation = UCP_DELIVERY_SHORT_MESSAGE;
  else
    operation = UCP_SUBMIT_SHORT_MESSAGE;
  if (ismsgop != nullptr)
    *ismsgop = is_msgop(operation) ? 1 : 0;
  return operation;
}

// Returns 0 once the record is queued, 13 when there is no operation for the entry or the record
// could not be written, and otherwise the builder's own code, such as 11 for a refused empty
// message.
int ucp_send(connectorthread_t *ct, qepdu_t *qepdu)
{
  connectorchild_t *cc = ct->cc;
  int ismsgop = 0;
  int operation = ucp_choose_operation(ct, qepdu->qe, &ismsgop);
  builder_t builder = nullptr;
  switch (operation) {
  case UCP_SUBMIT_SHORT_MESSAGE: builder = ucp_op_submit_short_message; break;
  case UCP_DELIVERY_SHORT_MESSAGE: builder = ucp_op_delivery_short_message; break;
  case UCP_DELIVERY_NOTIFICATION: builder = ucp_op_delivery_notification; break;
  case UCP_CALL_INPUT: builder = ucp_op_call_input; break;
  case UCP_CALL_INPUT_SUPP: builder = ucp_op_call_input_supp; break;
  case UCP_SMS_MSG_TRANSFER: builder = ucp_op_sms_msg_transfer; break;
  case UCP_DELETE_MESSAGE: builder = ucp_op_delete_message; break;
  case UCP_RESPONSE_INQUIRY_MESSAGE: builder = ucp_op_response_inquiry_message; break;
  case UCP_RESPONSE_DELETE_MESSAGE: builder = ucp_op_response_delete_message; break;
  default: return 13;
  }
  CCLOG(cc, XL_DEBUG2, "qe %s as operation %d", qe_id_s(qepdu->qe), operation);
  // May live on the stack, since ucp_push_record encodes it into the pending record before it
  // returns.
  ucp::Op<4096> holder;
  ucp_op_t *op = &holder.op;
  op->header.o_r = 'O';
  op->header.operation = operation;
  // Runs before any transaction number is taken, so a builder that refuses leaves nothing to
  // release.
  int rc = builder(ct, qepdu, op);
  if (rc != 0)
    return rc;
  // Every operation made from an entry carries its PDU, so that the
  // response finds the entry again.
  return ucp_push_record(ct, op, qepdu, ismsgop) == 0 ? 0 : 13;
}

} // extern "C"
