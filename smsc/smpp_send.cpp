/*
 * smpp_send.cpp - the sending half of the SMPP driver: the send slot that
 * picks the command for one PDU of a queue entry, and the builders that
 * fill an operation record from the entry and the PDU (addresses,
 * esm_class, registered_delivery, times, the message with its header,
 * TLVs and the custom options carried through from other protocols).
 *
 * The same builders serve both roles: on an outgoing connector a message
 * is a submit_sm to the message centre, on an incoming one a deliver_sm
 * to the application. A report entry travels the same road with the
 * receipt text in place of the message. A builder that refuses returns
 * the engine's result code and nothing is written.
 */
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

#include "connector_services.h"
#include "connector.h"
#include "connector_proxy.h"
#include "queuetype.h"
#include "recode.h"
#include "smpp.h"
#include "threadtype.h"
#include "udh.h"
#include "xlog.h"
#include "xtime.h"

namespace {

// True only when all the bits asked for are set, so a mask of several bits is not satisfied by one
// of them. The word argument picks which of the connector's flag words is read.
bool flag(const connector_t *c, int word, int bits)
{
  return (connector_getflags(const_cast<connector_t *>(c), word) & bits) == bits;
}

bool incoming(const connector_t *c)
{
  return c->type == CONNECTOR_TYPE_INCOMING;
}

// Looks a key up in three places: the connector's forced options, then the entry, then the
// connector's defaults. An empty string in the first two counts as unset and lets the next place
// speak. The result may still be null or empty, so callers test it before use.
const char *option3(const connector_t *c, QE *qe, int key)
{
  const char *v = yrp_oh_get(&c->oh_forced, key);
  if (v == nullptr || v[0] == '\0')
    v = qe_option_get(qe, key);
  if (v == nullptr || v[0] == '\0')
    v = yrp_oh_get(&c->oh_default, key);
  return v;
}

void set_service_type(const connector_t *c, smpp_op_t *op, QE *qe)
{
  const char *v = option3(c, qe, YRP_KEY_SERVICETYPE);
  if (v != nullptr)
    vbuf_append(&op->service_type, v);
}

// YRP_KEY_XPRIORITY passes any number from 0 up unchanged, while YRP_KEY_PRIORITY only tells 1
// from everything else. An entry with XPRIORITY 3 goes out with 3, but one with just PRIORITY 3
// goes out with 0. A forced value on the connector beats both.
int priority_flag(const connector_t *c, QE *qe)
{
  const char *forced = yrp_oh_get(&c->oh_forced, YRP_KEY_PRIORITY);
  if (forced != nullptr && forced[0] != '\0')
    return atoi(forced);
  int x = qe_option_getint(qe, YRP_KEY_XPRIORITY, -1);
  if (x >= 0)
    return x;
  return qe_option_getint(qe, YRP_KEY_PRIORITY, 0) == 1 ? 1 : 0;
}

/* Reads a number with its base taken from the prefix; false unless the
 * whole text was a number. */
bool read_number(const char *text, int len, long *out)
{
  // The text is a slice of a longer option value and has no terminator of its own, so it is copied
  // before strtol can run on it.
  std::string s(text, (size_t)len);
  if (s.empty())
    return false;
  char *end = nullptr;
  // Base 0 accepts "5120" and "0x1400" as the same number, and reads a leading zero as octal, so
  // "012" is 10. A number too large comes back as the limit of long, which the callers' range
  // checks turn away.
  long v = strtol(s.c_str(), &end, 0);
  if (end == s.c_str() || *end != '\0')
    return false;
  *out = v;
  return true;
}

int hexval(char ch)
{
  if (ch >= '0' && ch <= '9')
    return ch - '0';
  // Folds upper case onto lower case. Digits must be tested before this: the same bit would turn
  // the control byte 0x11 into '1' and let it pass as a digit.
  ch = (char)(ch | 0x20);
  if (ch >= 'a' && ch <= 'f')
    return ch - 'a' + 10;
  return -1;
}

bool is_report(QE *qe)
{
  return smpp_is_dlr(qe) != 0;
}

/* A builder of one command in the shape the push step calls: the entry's
 * PDU is its argument. */
template <int (*Build)(connectorthread_t *, smpp_build_arg_t *)>
int build_from_pdu(connectorthread_t *ct, smpp_op_t *op, void *arg)
{
  // The command is read back from the operation's header, so the header must be filled in before
  // the builder runs. smpp_build_submit depends on it to tell submit_sm from deliver_sm.
  smpp_build_arg_t a{op->header.command_id, nullptr, nullptr, static_cast<qepdu_t *>(arg), op};
  return Build(ct, &a);
}

} // namespace

extern "C" {

// Two message types count as reports, and an entry without a type is an ordinary message. The
// builders take their report switch from here, which decides the text, the address order and the
// esm_class bits.
int smpp_is_dlr(QE *qe)
{
  int t = qe_option_getint(qe, YRP_KEY_MSGTYPE, YRP_MSGTYPE_NORMAL);
  return t == YRP_MSGTYPE_DLR || t == YRP_MSGTYPE_TUNNEL_DLR;
}

// The sourcedest argument names the end of the entry that addr belongs to, not the field being
// filled. A returning report puts the entry's destination into the source field and passes
// ADDR_DEST, so that type and numbering plan are looked up for the right number. A negative lookup
// result becomes 0.
void smpp_add_sourceaddress(connectorthread_t *ct, smpp_op_t *op, const vbuf_t *addr, int sourcedest, QE *qe)
{
  connector_t *c = ct->cc->connector;
  op->sourceaddrton = connector_getaddrton(c, qe, sourcedest, ADDR_OUT, addr);
  op->sourceaddrnpi = connector_getaddrnpi(c, qe, sourcedest, ADDR_OUT, addr);
  if (op->sourceaddrton < 0)
    op->sourceaddrton = 0;
  if (op->sourceaddrnpi < 0)
    op->sourceaddrnpi = 0;
  op->sourceaddr.len = 0;
  if (op->sourceaddrton == 5 && flag(c, 0, CONNF_SOURCEADDR_GSM)) {
    // The entry's address is ISO-8859-1 text; packed, it is the GSM
    // alphabet's ("@" is code 0, "$" code 2), as the centre reads it back.
    encode_alphanumeric_latin1(vbuf_notnull(addr), &op->sourceaddr);
    // The packed form above can no longer be read as text, so the plain address is kept beside it.
    vbuf_appendbuf(&op->sourceaddr_readable, addr);
  } else {
    vbuf_appendbuf(&op->sourceaddr, addr);
  }
}

void smpp_add_destaddress(connectorthread_t *ct, smpp_op_t *op, const vbuf_t *addr, int sourcedest, QE *qe)
{
  connector_t *c = ct->cc->connector;
  op->destaddrton = connector_getaddrton(c, qe, sourcedest, ADDR_OUT, addr);
  op->destaddrnpi = connector_getaddrnpi(c, qe, sourcedest, ADDR_OUT, addr);
  if (op->destaddrton < 0)
    op->destaddrton = 0;
  if (op->destaddrnpi < 0)
    op->destaddrnpi = 0;
  op->destaddr.len = 0;
  vbuf_appendbuf(&op->destaddr, addr);
}

void smpp_add_addresses(connectorthread_t *ct, smpp_op_t *op, qepdu_t *pdu, int report)
{
  connector_t *c = ct->cc->connector;
  // Each address moves together with its ADDR_ selector. For an entry from 100 to 200 the report
  // leaves as 200 to 100, unless CONNF_REVDLR is set, in which case the entry's own order stands.
  if (!report || flag(c, 0, CONNF_REVDLR)) {
    smpp_add_sourceaddress(ct, op, &pdu->sourceaddr, ADDR_SOURCE, pdu->qe);
    smpp_add_destaddress(ct, op, &pdu->destaddr, ADDR_DEST, pdu->qe);
  } else {
    // A report goes back the way its message came.
    smpp_add_sourceaddress(ct, op, &pdu->destaddr, ADDR_DEST, pdu->qe);
    smpp_add_destaddress(ct, op, &pdu->sourceaddr, ADDR_SOURCE, pdu->qe);
  }
}

// Collects the byte bit by bit. A submit_sm in mode 3 with a header and a reply path gives 0x03 |
// 0x40 | 0x80 = 0xC3.
int smpp_get_esm_class(connectorthread_t *ct, qepdu_t *pdu, int command, int report)
{
  connector_t *c = ct->cc->connector;
  int esm = 0;
  if (!incoming(c)) {
    int mode = qe_option_getint(pdu->qe, YRP_KEY_MESSAGEMODE, 0);
    // Mode 2 is taken over for data_sm alone; with another command the mode bits stay 0. Incoming
    // connectors leave them 0 whatever the entry says.
    if (mode == 1 || mode == 3 || (mode == 2 && command == SMPP_DATA_SM))
      esm = mode;
  }
  // This is the same test by which smpp_build_message writes the header in front of the text. The
  // two must change together, or the receiver would read text as a header or a header as text.
  if (pdu->udh != nullptr && !flag(c, 0, CONNF_UDHVIAOPTIONAL))
    esm |= 0x40;
  if (report)
    esm |= command == SMPP_SUBMIT_SM ? 0x08 : 0x04;
  if (qe_option_getint(pdu->qe, YRP_KEY_REPLYPATH, 0) == 1)
    esm |= 0x80;
  return esm;
}

// Turns the engine's report bits into registered_delivery, the reverse of the table in set_options
// on the receiving side. Bit 1 wins over bit 8, and bit 16 counts only at interface version 50. A
// value of 10 (8 and 2) becomes 2 | 0x10 = 0x12. A report itself asks for none.
int smpp_dlrvalue(connectorthread_t *ct, int dlr, int command, int report)
{
  (void)command;
  if (report)
    return 0;
  int v = 0;
  if ((dlr & 0x1) != 0)
    v = 1;
  else if ((dlr & 0x8) != 0)
    v = 2;
  else if (ct->cc->interfaceversion == 50 && (dlr & 0x10) != 0)
    v = 3;
  if ((dlr & 0x2) != 0)
    v |= 0x10;
  return v;
}

// The receiving side stores subunit minus one as the class, and this adds it back: class 0 gives
// 1, class 2 gives 3. Class 1 and a missing class both give 0, which the callers take as a reason
// to leave the field out.
int smpp_get_dest_addr_subunit(QE *qe)
{
  int cls = qe_option_getint(qe, YRP_KEY_MSGCLASS, -1);
  if (cls < 0 || cls == 1)
    return 0;
  return cls + 1;
}

void smpp_print_delivery_time(connectorthread_t *ct, smpp_op_t *op, QE *qe)
{
  connector_t *c = ct->cc->connector;
  if (flag(c, 0, CONNF_USEDELTIME) || qe_option_get(qe, YRP_KEY_DELTIME) == nullptr)
    return;
  time_t deltime = (time_t)qe_option_gettime(qe, YRP_KEY_DELTIME, 0);
  // The relative form counts from the entry's start time, or from now if it has none. With start
  // 1000 and delivery 4600 it prints 3600 seconds. A delivery time before the start leaves the
  // field empty.
  if (flag(c, 2, CONNF3_RELATIVE_DELTIME)) {
    time_t start = (time_t)qe_option_gettime(qe, YRP_KEY_STARTSECS, xgetsecs2(__func__));
    if (deltime - start < 0)
      return;
    calc_prototime(&op->schedule_delivery_time, deltime - start, PROTOCOL_SMPP, nullptr, PROTOTIME_RELATIVE);
  } else {
    calc_prototime(&op->schedule_delivery_time, deltime, PROTOCOL_SMPP, nullptr, 0);
  }
  CCLOG(ct->cc, XL_DEBUG, "deltime=%s", vbuf_notnull(&op->schedule_delivery_time));
}

void smpp_print_validity_period(connectorthread_t *ct, smpp_op_t *op, QE *qe)
{
  connector_t *c = ct->cc->connector;
  // The period is a number of seconds from now, with INT_MIN for none. A value of 3600 is printed
  // as that duration under CONNF2_RELATIVE_VP, and otherwise as the clock time one hour ahead.
  int vp = connector_get_vp(c, qe);
  if (vp == INT_MIN)
    return;
  if (flag(c, 1, CONNF2_RELATIVE_VP))
    calc_prototime(&op->validity_period, vp, PROTOCOL_SMPP, nullptr, PROTOTIME_RELATIVE);
  else
    calc_prototime(&op->validity_period, xgetsecs2(__func__) + vp, PROTOCOL_SMPP, nullptr, 0);
}

// Joins header and text and returns their length together, which the callers use to detect an
// empty message. In mode, bit 0x1 forces the result into message_payload and bit 0x2 takes the
// receipt text instead of the PDU's message.
int smpp_build_message(connectorthread_t *ct, smpp_op_t *op, qepdu_t *pdu, int mode)
{
  connectorchild_t *cc = ct->cc;
  connector_t *c = cc->connector;
  char store[1024];
  vbuf_t header;
  vbuf_initbuf(&header, store, (int)sizeof store);
  if (pdu->udh != nullptr) {
    // Only the GSM header is written here; a CDMA connector carries its
    // ports and parts in TLVs.
    if (!flag(c, 0, CONNF_UDHVIAOPTIONAL)) {
      // A message in several parts needs one reference that its parts share. Where none was set,
      // the low 16 bits of the entry's id serve, so PDUs of the same entry arrive at the same
      // number.
      if (pdu->udh->concatref == -1 && pdu->udh->concatmax > 1)
        pdu->udh->concatref = (int)(qe_id_i(pdu->qe) & 0xFFFF);
      udh_generate(pdu->udh, &header);
    }
  }
  vbuf_t text;
  vbuf_init0(&text);
  if ((mode & 0x2) != 0)
    smpp_build_dlr_text(cc, pdu->qe, &text);
  else
    vbuf_appendbuf(&text, &pdu->msg);
  int total = (int)(header.len + text.len);
  // The short_message field holds at most 254 bytes, and the header counts towards them: a 6-byte
  // header with 249 bytes of text makes 255 and moves the whole message to message_payload.
  vbuf_t *target = (total > 254 || (mode & 0x1) != 0) ? &op->message_payload : &op->shortmessage;
  target->len = 0;
  // The header goes in first, because a receiver that sees the 0x40 bit looks for it at the very
  // start of the message.
  vbuf_appendbuf(target, &header);
  vbuf_appendbuf(target, &text);
  vbuf_freeptr(&text);
  vbuf_freeptr(&header);
  return total;
}

// Negative values in the header record mean that the part is absent, and the matching field of the
// operation is then left as it was. A message without a header changes nothing.
void smpp_addudhviaoptional(smpp_op_t *op, const udh_t *udh)
{
  if (udh == nullptr)
    return;
  if (udh->sourceport >= 0)
    op->sourceport = udh->sourceport;
  if (udh->destport >= 0)
    op->destport = udh->destport;
  if (udh->concatref >= 0)
    op->sar_msg_ref_num = udh->concatref;
  if (udh->concatmax >= 0)
    op->sar_total_segments = udh->concatmax;
  if (udh->concatseq >= 0)
    op->sar_segment_seqnum = udh->concatseq;
}

void smpp_add_billingid(connectorthread_t *ct, smpp_op_t *op, QE *qe)
{
  int len = 0;
  const char *id = qe_option_get(qe, YRP_KEY_BILLINGID);
  if (id == nullptr)
    return;
  len = (int)strlen(id);
  op->billing_id.len = 0;
  // One byte of connector configuration leads the id on the wire. On the way in, set_options skips
  // that first byte again before it stores the id.
  vbuf_appendbyte(&op->billing_id, (char)ct->cc->connector->billing_prefix);
  vbuf_append2(&op->billing_id, id, len);
}

void smpp_set_optionals(connectorthread_t *ct, smpp_op_t *op, qepdu_t *pdu)
{
  connector_t *c = ct->cc->connector;
  QE *qe = pdu->qe;
  if (!flag(c, 0, CONNF_NOUSERMESSAGEREFERENCE))
    op->user_message_reference = (int)(qe_id_i(qe) & 0xFFFF);
  // The counterpart to the header left out by smpp_build_message: under this flag ports and part
  // numbers travel as TLVs instead.
  if (flag(c, 0, CONNF_UDHVIAOPTIONAL))
    smpp_addudhviaoptional(op, pdu->udh);
  int mms = qe_option_getint(qe, YRP_KEY_MMS, -1);
  if (mms >= 0)
    op->more_messages_to_send = mms;
  qe_option_to_vbuf(qe, YRP_KEY_SOURCESUBADDRESS, &op->source_sub_address);
  qe_option_to_vbuf(qe, YRP_KEY_DESTSUBADDRESS, &op->dest_sub_address);
  qe_option_to_vbuf(qe, YRP_KEY_ITSSESSIONINFO, &op->its_session_info);
  if (ct->cc->interfaceversion == 50)
    smpp_add_billingid(ct, op, qe);
}

// Turns one option of the entry into a TLV. Two layouts are known: "key:hex", as
// add_custom_options writes it, and a length byte followed by the key as text and the raw value. A
// malformed option is dropped by itself, and the PDU still goes out without it.
void smpp_appendoptional(connectorthread_t *ct, smpp_op_t *op, const yrp_option_t *option)
{
  const char *value = vbuf_notnull(&option->vbuf);
  int len = (int)option->vbuf.len;
  if (option->key == YRP_KEY_SMPPOPTION) {
    const char *colon = static_cast<const char *>(memchr(value, ':', (size_t)len));
    long key = 0;
    // The range starts where the tags defined by SMPP end, so an option cannot stand in for a
    // standard TLV such as its_session_info. The upper end is what a 16-bit tag can hold.
    if (colon == nullptr || !read_number(value, (int)(colon - value), &key) || key < 0x1400 || key > 0xFFFF)
      return;
    const char *hex = colon + 1;
    int hexlen = len - (int)(hex - value);
    if (hexlen % 2 != 0)
      return;
    // The bytes are gathered here first, so that a bad digit halfway through adds nothing at all.
    // "5120:0a1b" ends as tag 0x1400 with the two bytes 0A 1B; an empty hex part gives a TLV of
    // length zero.
    std::string bytes;
    for (int i = 0; i < hexlen; i += 2) {
      int hi = hexval(hex[i]), lo = hexval(hex[i + 1]);
      if (hi < 0 || lo < 0)
        return;
      bytes += (char)(hi << 4 | lo);
    }
    CCLOG(ct->cc, XL_DEBUG2, "Add custom field 0x%x (%d bytes): %.*s", (unsigned)key, (int)bytes.size(), hexlen,
            hex);
    yrp_option_add2(op->oh, (int)key, bytes.data(), (int)bytes.size());
  } else if (option->key == YRP_KEY_CUSTOM_OPTION) {
    if (len < 1)
      return;
    // The first byte gives the length of the key text: 6, then "0x1401", then the value as it is,
    // without hex. The length is checked against the option's size before the key is read, which
    // keeps the read inside the buffer.
    int keylen = (unsigned char)value[0];
    if (keylen > 30 || 1 + keylen > len)
      return;
    long key = 0;
    if (!read_number(value + 1, keylen, &key) || key < 0x1400 || key > 0xFFFF)
      return;
    const char *v = value + 1 + keylen;
    int vlen = len - 1 - keylen;
    CCLOG(ct->cc, XL_DEBUG2, "custom option 0x%x = `%.*s'", (unsigned)key, vlen, v);
    yrp_option_add2(op->oh, (int)key, v, vlen);
  }
}

void smpp_add_hlr_optional(connectorthread_t *ct, smpp_op_t *op, QE *qe)
{
  connector_t *c = ct->cc->connector;
  const char *mnc = qe_option_get(qe, YRP_KEY_MNC);
  const char *mcc = qe_option_get(qe, YRP_KEY_MCC);
  // The joined form puts the MNC before the MCC, so "01" and "262" become "01262", and it exists
  // only if the entry has both. The table below points into this string, so it has to outlive the
  // loop.
  std::string both = mnc != nullptr && mcc != nullptr ? std::string(mnc) + mcc : std::string();
  struct Hlr {
    int tag;
    const char *value;
  } values[] = {
      {c->smpp_key_for_mnc, mnc},
      {c->smpp_key_for_mcc, mcc},
      {c->smpp_key_for_mncmcc, both.empty() ? nullptr : both.c_str()},
      {c->smpp_key_for_msc, qe_option_get(qe, YRP_KEY_MSC)},
      {c->smpp_key_for_imsi, qe_option_get(qe, YRP_KEY_IMSI)},
  };
  for (const Hlr &h : values) {
    // The tags come from the connector's configuration, and one of zero or less switches its value
    // off.
    if (h.tag <= 0 || h.value == nullptr || h.value[0] == '\0')
      continue;
    int len = (int)strlen(h.value);
    CCLOG(ct->cc, XL_DEBUG2, "yrp key %d had length %d: `%.*s', send as smpp field 0x%02x", h.tag, len, len,
            h.value, h.tag);
    smpp_add_string(op, h.tag, h.value, len);
  }
}

void smpp_add_optionals(connectorthread_t *ct, smpp_op_t *op, QE *qe)
{
  connector_t *c = ct->cc->connector;
  if (!flag(c, 1, CONNF2_ALLOW_CUSTOM_OPTIONS_OUT))
    return;
  const yrp_oh_t *oh = &qe->oh;
  for (int i = 0; oh != nullptr && i < oh->noptions; i++) {
    const yrp_option_t *o = oh->options[i];
    // Deleted options keep their place in the array and are merely marked, so every walk over it
    // has to skip them.
    if (o == nullptr || (o->flags & YRP_OPTION_DELETED) != 0)
      continue;
    if (o->key == YRP_KEY_SMPPOPTION || o->key == YRP_KEY_CUSTOM_OPTION)
      smpp_appendoptional(ct, op, o);
  }
  smpp_add_hlr_optional(ct, op, qe);
}

// Serves submit_sm and deliver_sm alike, with the command deciding the differences. Refusals come
// before the encoding at the end, and the caller gets a nonzero result for them.
int smpp_build_submit(connectorthread_t *ct, smpp_build_arg_t *arg)
{
  connectorchild_t *cc = ct->cc;
  connector_t *c = cc->connector;
  smpp_op_t *op = arg->op;
  qepdu_t *pdu = arg->qepdu;
  QE *qe = pdu->qe;
  int command = arg->command_id;
  int version = cc->interfaceversion;
  CCLOG(cc, XL_DEBUG, "enter version=%d", version);
  bool report = is_report(qe);
  // Only a report sent as submit_sm needs version 34; as deliver_sm it passes at any version.
  if (report && command == SMPP_SUBMIT_SM && version < 34)
    return 6;
  int len = smpp_build_message(ct, op, pdu, report ? 0x2 : 0);
  if (len == 0 && flag(c, 0, CONNF_REJECT_EMPTY))
    return 11;
  set_service_type(c, op, qe);
  smpp_add_addresses(ct, op, pdu, report);
  op->esm_class = smpp_get_esm_class(ct, pdu, command, report);
  op->protocol_id = connector_getprotocolid(c, qe, 0);
  if (op->protocol_id < 0)
    op->protocol_id = 0;
  op->priority_flag = priority_flag(c, qe);
  // Delivery time and validity are instructions to a message centre, so a deliver_sm leaves them
  // empty.
  if (command == SMPP_SUBMIT_SM) {
    smpp_print_delivery_time(ct, op, qe);
    smpp_print_validity_period(ct, op, qe);
  }
  op->registered_delivery = smpp_dlrvalue(ct, pdu->dlr, command, report);
  if (command == SMPP_SUBMIT_SM) {
    // A positive setting on the connector overrides the entry, and the entry's own value counts
    // only without one.
    int rip = c->replace_if_present > 0 ? c->replace_if_present : qe_option_getint(qe, YRP_KEY_REPLACEIFPRESENT, 0);
    if (rip > 0)
      op->replace_if_present = rip;
  }
  op->data_coding = qe_calculate_dcs(ct, qe, pdu->charcode);
  // TLVs came with SMPP 3.4. Everything in this block is left out for an older peer, which would
  // not know how to read it.
  if (version > 33) {
    smpp_set_optionals(ct, op, pdu);
    if (report) {
      if (command == SMPP_DELIVER_SM) {
        op->message_state2 = smpp_statusfromyrp(qe_option_getint(qe, YRP_KEY_STATUS, YRP_STATUS_UNKNOWN));
        const char *idin = qe_option_get(qe, YRP_KEY_MESSAGEIDIN);
        // The extra byte takes the terminating null along, as this TLV is defined as a
        // null-terminated string.
        if (idin != nullptr)
          vbuf_append2(&op->receipted_message_id, idin, (int)strlen(idin) + 1);
      }
      smpp_set_network_error_code(cc, op, qe);
    }
    if (flag(c, 0, CONNF_USESUBUNIT)) {
      int sub = smpp_get_dest_addr_subunit(qe);
      if (sub > 0)
        op->dest_addr_subunit = sub;
    }
    if (command == SMPP_SUBMIT_SM) {
      // The entry's value comes first, then the connector's. A negative result sends no TLV, and
      // the mask keeps the rest to the single byte the TLV holds.
      int ussd = qe_option_getint(qe, YRP_KEY_SMPP_USSD_SERVICE_OP, c->smpp_ussd_service_op);
      if (ussd >= 0) {
        char b = (char)(ussd & 0xFF);
        yrp_option_add2(op->oh, SMPP_TAG_USSDSERVICEOP, &b, 1);
      }
    }
    smpp_add_optionals(ct, op, qe);
  }
  smpp_op_encode_submit_and_deliver(op, version);
  return 0;
}

int smpp_build_data(connectorthread_t *ct, smpp_build_arg_t *arg)
{
  connectorchild_t *cc = ct->cc;
  connector_t *c = cc->connector;
  smpp_op_t *op = arg->op;
  qepdu_t *pdu = arg->qepdu;
  QE *qe = pdu->qe;
  CCLOG(cc, XL_DEBUG, "%s", "");
  bool report = is_report(qe);
  // data_sm has no short_message field, so bit 0x1 is set for messages and reports alike. There is
  // no version test here because smpp_choose_command picks this command only above version 33.
  int len = smpp_build_message(ct, op, pdu, report ? 0x3 : 0x1);
  if (len == 0 && flag(c, 0, CONNF_REJECT_EMPTY))
    return 11;
  set_service_type(c, op, qe);
  smpp_add_addresses(ct, op, pdu, report);
  op->esm_class = smpp_get_esm_class(ct, pdu, SMPP_DATA_SM, report);
  op->registered_delivery = smpp_dlrvalue(ct, pdu->dlr, SMPP_DATA_SM, report);
  op->data_coding = qe_calculate_dcs(ct, qe, pdu->charcode);
  smpp_set_optionals(ct, op, pdu);
  if (report) {
    op->message_state2 = smpp_statusfromyrp(qe_option_getint(qe, YRP_KEY_STATUS, YRP_STATUS_UNKNOWN));
    const char *idin = qe_option_get(qe, YRP_KEY_MESSAGEIDIN);
    if (idin != nullptr)
      vbuf_append2(&op->receipted_message_id, idin, (int)strlen(idin) + 1);
    smpp_set_network_error_code(cc, op, qe);
  }
  int sub = smpp_get_dest_addr_subunit(qe);
  if (sub > 0)
    op->dest_addr_subunit = sub;
  int snt = qe_option_getint(qe, YRP_KEY_SOURCENETWORKTYPE, -1);
  if (snt >= 0 && snt <= 255)
    op->source_network_type = snt;
  int vp = connector_get_vp(c, qe);
  // data_sm carries its validity as a count of seconds in a TLV, not as a time string. A period
  // already over becomes 0.
  if (vp != INT_MIN)
    op->qos_time_to_live = vp < 0 ? 0 : vp;
  smpp_add_optionals(ct, op, qe);
  smpp_op_encode_data(op);
  return 0;
}

int smpp_build_replace(connectorthread_t *ct, smpp_build_arg_t *arg)
{
  smpp_op_t *op = arg->op;
  qepdu_t *pdu = arg->qepdu;
  QE *qe = pdu->qe;
  qe_option_to_vbuf(qe, YRP_KEY_MESSAGEIDIN, &op->messageid);
  smpp_add_sourceaddress(ct, op, &pdu->sourceaddr, ADDR_SOURCE, qe);
  smpp_print_delivery_time(ct, op, qe);
  smpp_print_validity_period(ct, op, qe);
  // Any positive request shrinks to a plain 1, so a value of 10 loses its finer bits here.
  op->registered_delivery = pdu->dlr > 0 ? 1 : pdu->dlr;
  smpp_build_message(ct, op, pdu, 0);
  smpp_op_encode_replace(op);
  return 0;
}

int smpp_build_cancel(connectorthread_t *ct, smpp_build_arg_t *arg)
{
  connectorchild_t *cc = ct->cc;
  connector_t *c = cc->connector;
  smpp_op_t *op = arg->op;
  qepdu_t *pdu = arg->qepdu;
  QE *qe = pdu->qe;
  CCLOG(cc, XL_DEBUG, "enter, qe %s", qe_id_s(qe));
  set_service_type(c, op, qe);
  const char *id = qe_option_get(qe, YRP_KEY_MESSAGEID);
  if (id != nullptr && id[0] != '\0') {
    // With an id the message is already identified, so the destination is emptied along with its
    // type and plan. This has to happen before smpp_add_addresses reads them, and it changes the
    // entry and the PDU themselves.
    pdu->destaddr.len = 0;
    qe_option_delete(qe, YRP_KEY_DESTADDRTON);
    qe_option_delete(qe, YRP_KEY_DESTADDRNPI);
  }
  if (flag(c, 0, CONNF_HEXID)) {
    if (id != nullptr) {
      char text[32];
      // The id is kept in decimal and sent as at least eight hex digits: "255" becomes "000000FF".
      snprintf(text, sizeof text, "%08lX", strtoul(id, nullptr, 10));
      vbuf_append(&op->messageid, text);
    }
  } else if (id != nullptr) {
    vbuf_append(&op->messageid, id);
  }
  CCLOG(cc, XL_DEBUG, "cancel message from `%s' to `%s', messageid `%s'", vbuf_notnull(&pdu->sourceaddr),
          vbuf_notnull(&pdu->destaddr), vbuf_notnull(&op->messageid));
  smpp_add_addresses(ct, op, pdu, 0);
  smpp_op_encode_cancel(op);
  return 0;
}

int smpp_build_query(connectorthread_t *ct, smpp_build_arg_t *arg)
{
  smpp_op_t *op = arg->op;
  qepdu_t *pdu = arg->qepdu;
  CCLOG(ct->cc, XL_DEBUG, "enter for qe %s", qe_id_s(pdu->qe));
  // The message is named by YRP_KEY_MESSAGEIDIN, as in a replace, whereas a cancel reads
  // YRP_KEY_MESSAGEID.
  qe_option_to_vbuf(pdu->qe, YRP_KEY_MESSAGEIDIN, &op->messageid);
  smpp_add_sourceaddress(ct, op, &pdu->sourceaddr, ADDR_SOURCE, pdu->qe);
  smpp_op_encode_query(op);
  return 0;
}

// The entry's operation counts first, then the connector's, then 1. A message type of delete,
// modify or query overrides all of that. An operation without a command gives -1.
int smpp_choose_command(connectorthread_t *ct, QE *qe)
{
  connectorchild_t *cc = ct->cc;
  connector_t *c = cc->connector;
  int operation = qe_option_getint(qe, YRP_KEY_SMSCOP, c->smscop > 0 ? c->smscop : 1);
  // Versions up to 33 have no data_sm, so a request for it falls back to the ordinary command.
  // Above that, message mode 2 forces data_sm, the one command for which smpp_get_esm_class keeps
  // that mode.
  if (cc->interfaceversion <= 33 && operation == 2)
    operation = 1;
  if (cc->interfaceversion > 33 && qe_option_getint(qe, YRP_KEY_MESSAGEMODE, 0) == 2)
    operation = 2;
  switch (qe_option_getint(qe, YRP_KEY_MSGTYPE, YRP_MSGTYPE_NORMAL)) {
  case YRP_MSGTYPE_DELETE: return SMPP_CANCEL_SM;
  case YRP_MSGTYPE_MODIFY: return SMPP_REPLACE_SM;
  case YRP_MSGTYPE_QUERY: return SMPP_QUERY_SM;
  default: break;
  }
  switch (operation) {
  // The role decides: an incoming connector faces an application and delivers, an outgoing one
  // faces a message centre and submits.
  case 1: return incoming(c) ? SMPP_DELIVER_SM : SMPP_SUBMIT_SM;
  case 2: return SMPP_DATA_SM;
  case 6: return SMPP_CANCEL_SM;
  case 7: return SMPP_REPLACE_SM;
  case 8: return SMPP_QUERY_SM;
  default: return -1;
  }
}

int smpp_send(connectorthread_t *ct, qepdu_t *pdu)
{
  connectorchild_t *cc = ct->cc;
  QE *qe = pdu->qe;
  int msgtype = qe_option_getint(qe, YRP_KEY_MSGTYPE, YRP_MSGTYPE_NORMAL);
  CCLOG(cc, XL_DEBUG2, "enter for qe %s, msgtype %d state 0x%02x", qe_id_s(qe), msgtype, (unsigned)ct->state);
  // The raw path gets the first chance at the PDU. A nonzero result means there is nothing left to
  // build here, and the slot reports success.
  if (smpp_send_raw(ct, pdu, 1) != 0)
    return 0;
  if (msgtype == YRP_MSGTYPE_LOGIN) {
    // A client's login relayed by the session proxy: a partner session
    // that is not bound yet binds now, with the entry's credentials where
    // its connector has none; its answer goes back through the proxy.
    // Until it comes, nothing else is sent on this session.
    if (ct->proxy_state != PROXY_FREE && ct->state != KJOTHREADSTATE_BOUND &&
        (cc_getproxyflags(cc) & PROXYF_LOGIN_SENDING) == 0) {
      // Set before the bind goes out, so that a further login entry does not start a second one.
      // It is cleared again if sending fails, which lets a later entry try anew.
      cc_setproxyflag(cc, PROXYF_LOGIN_SENDING);
      int rc = smpp_login(ct, qe);
      if (rc != 0) {
        CCLOG(cc, XL_WARNING, "bind for the proxy partner could not be sent, ret %d", rc);
        cc_clearproxyflag(cc, PROXYF_LOGIN_SENDING);
      }
    }
    // The entry is consumed either way.
    qepdu_free(pdu);
    // The PDU is freed at once, but the entry is only marked, and the freeing is left for after
    // its lock is released.
    qe->op_after_unlock = QE_OP_FREE;
    return 0;
  }
  int command = smpp_choose_command(ct, qe);
  switch (command) {
  case SMPP_SUBMIT_SM:
  case SMPP_DELIVER_SM: return smpp_push_op(ct, command, build_from_pdu<smpp_build_submit>, pdu);
  case SMPP_DATA_SM: return smpp_push_op(ct, command, build_from_pdu<smpp_build_data>, pdu);
  case SMPP_CANCEL_SM: return smpp_push_op(ct, command, build_from_pdu<smpp_build_cancel>, pdu);
  case SMPP_REPLACE_SM: return smpp_push_op(ct, command, build_from_pdu<smpp_build_replace>, pdu);
  case SMPP_QUERY_SM: return smpp_push_op(ct, command, build_from_pdu<smpp_build_query>, pdu);
  default: return -1;
  }
}

} // extern "C"
