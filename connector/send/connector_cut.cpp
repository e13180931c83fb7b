/*
 * connector_cut.cpp - cutting a queue entry into the PDUs of a message
 * protocol, and the per-PDU values drivers ask for (report request,
 * priority, protocol id).
 *
 * The entry's text is first converted to the code the connector sends
 * (cc_get_message_body_to_send); the part size then follows from
 * MESSAGELENGTH (in 7-bit characters), the room the user data header and
 * a concatenation element take, and the output code: 7-bit codes count
 * characters, every code whose characters are octets on the air (8-bit,
 * UCS-2, UTF-8) counts octets. A part never ends inside a multi-byte unit
 * of its code: a GSM escape, a UCS-2 surrogate pair, a UTF-8 character, a
 * CIMD2 underscore escape.
 *
 * The shared 8-bit concatenation reference `refno` changes only under
 * `refno_lock`; everything else works on the caller's entry and list.
 */
#include <cstring>
#include <ctime>

#include "registry/registry.h"
#include "send.h"
#include "connector_cut.h"

#include <climits>
#include "scoped.h"
#include "dlrtype.h"
#include "mime.h"
#include "queuetype.h"
#include "textrules.h"
#include "udh.h"
#include "xstring.h"

namespace {

/* Report-request lines go to the connector's report log level. */
constexpr int kBodyRoom = 4096;  // converted text before it moves to the heap
constexpr int kMaxMailBytes = 30000;
constexpr int kWapSourcePort = 9200;
constexpr int kWapDestPort = 2948;
constexpr int kConcatRoom = 5;   // element id, length, reference, count, number

// A stack buffer that is released on every way out.
struct ScopedBuf {
  vbuf_t v;
  explicit ScopedBuf(char *area, int size) { vbuf_initbuf(&v, area, size); }
  ScopedBuf() { vbuf_init0(&v); }
  ~ScopedBuf() { vbuf_freeptr(&v); }
  ScopedBuf(const ScopedBuf &) = delete;
  ScopedBuf &operator=(const ScopedBuf &) = delete;
};

int msgtype_of(const QE *qe)
{
  return qe_option_getint(qe, YRP_KEY_MSGTYPE, YRP_MSGTYPE_NORMAL);
}

} // namespace

extern "C" {

/* ---- part sizes and cut points ---- */

int connector_octet_code(int charcode)
{
  return charcode == CHARCODE_8BIT || charcode == CHARCODE_UCS2 || charcode == CHARCODE_UTF8;
}

int connector_partlen(int maxoctets, int udhlen, int charcode)
{
  int room = maxoctets - udhlen;
  if (connector_octet_code(charcode))
    return room;
  long long septets = (long long)room * 8 / 7;
  return septets > INT_MAX ? INT_MAX : (int)septets;
}

int connector_cutlen(const unsigned char *text, int remaining, int partlen, int charcode, int cimd2)
{
  if (remaining <= partlen)
    return remaining;
  int h = partlen;
  switch (charcode) {
  case CHARCODE_GSM7:
    // 0x1B escapes the next character: both go into one part. A run of
    // escapes as long as the part cannot be kept whole; it is cut as is.
    while (h > 1 && text[h - 1] == 0x1B)
      h--;
    if (h == 1 && text[0] == 0x1B)
      h = partlen;
    break;
  case CHARCODE_UCS2: {
    // A unit is two bytes; a high surrogate (D800-DBFF) followed by a low
    // one (DC00-DFFF) is one character of four. Either half alone is a
    // unit of its own (text recoded from malformed UTF-8 may hold one).
    auto pair_at = [&](int at) {
      return at + 3 < remaining && text[at] >= 0xD8 && text[at] <= 0xDB && text[at + 2] >= 0xDC &&
             text[at + 2] <= 0xDF;
    };
    int walked = 0;
    for (;;) {
      int unit = pair_at(walked) ? 4 : 2;
      if (walked + unit > partlen)
        break;
      walked += unit;
    }
    h = walked;
    break;
  }
  case CHARCODE_UTF8:
    // The next part must start on a character's first byte, never on a
    // continuation byte (10xxxxxx). Bytes that are no UTF-8 at all are cut
    // by the octet budget.
    while (h > 0 && (text[h] & 0xC0) == 0x80 && partlen - h < 4)
      h--;
    if (h == 0 || (text[h] & 0xC0) == 0x80)
      h = partlen;
    break;
  default:
    break;
  }
  if (cimd2) {
    // "_" opens a three-byte combination of the CIMD2 text encoding ("_--"
    // is itself an underscore). Only a walk from the part's start knows
    // which underscores open one: looking back from the cut, "__" at the
    // end would pass as a whole combination and split it.
    int at = 0;
    while (at < h) {
      if (text[at] != '_') {
        at++;
        continue;
      }
      if (at + 3 > h)
        break;
      at += 3;
    }
    if (at > 0)
      h = at;
  }
  return h;
}

/* ---- character-set limits ---- */

int connector_disabled_downgrade(connector_t *connector, int charcode, const udh_t *udh)
{
  return (connector_getflags(connector, 1) & CONNF2_DISABLE_UCS2_DOWNGRADE) != 0 &&
         (charcode == CHARCODE_UCS2 || charcode == CHARCODE_UTF8) &&
         (udh == nullptr || udh->concatmax <= 1);
}

int connector_disabled_upgrade(connector_t *connector, int original_charcode, int allowed)
{
  return (original_charcode == CHARCODE_GSM7 || original_charcode == CHARCODE_LATIN1) &&
         (allowed & 0x1A7) != 0 && (connector_getflags(connector, 2) & CONNF3_ENABLE_UCS2_UPGRADE) == 0;
}

/* ---- text and output code ---- */

int cc_get_message_body_to_send(connectorchild_t *cc, QE *qe, int msgtype, vbuf_t *out, int *charcode,
                                int *message_flags)
{
  connector_t *c = cc != nullptr ? cc->connector : nullptr;
  int code = connector_getcharcode(c, qe);
  int len = 0;
  const char *text = qe_get_message(qe, &len, message_flags);
  if (text == nullptr)
    len = 0;
  int allowed = c != nullptr ? c->supported_output_encodings : 0;

  ScopedBuf mailbody;
  mimemail_t *mail = nullptr;
  if (msgtype == YRP_MSGTYPE_EMAIL) {
    ScopedBuf whole;
    int hlen = 0;
    const char *header = qe_option_get2(qe, YRP_KEY_HEADER, &hlen);
    if (header != nullptr)
      vbuf_append2(&whole.v, header, hlen);
    vbuf_appendbyte(&whole.v, '\n');
    if (len > 0)
      vbuf_append2(&whole.v, text, len);
    int f0 = connector_getflags(c, 0);
    mail = mime_parse2(whole.v.ptr, (int)whole.v.len, kMaxMailBytes, msgtype, (f0 & CONNF_USESUBJECT) != 0,
                       (f0 & CONNF_USESENDER) != 0, c != nullptr ? c->separator : nullptr, code);
    if (mail == nullptr) {
      CCLOG(cc, XL_WARNING, "qe `%s' holds no parsable mail", qe_id_s(qe));
      return 11;
    }
    if (mail->body != nullptr)
      vbuf_appendbuf(&mailbody.v, mail->body);
    text = mailbody.v.ptr;
    len = (int)mailbody.v.len;
    if (mail->charset != 0) {
      code = mail->charset;
      CCLOG(cc, XL_DEBUG2, "using parsed charset %d for pdu's", code);
    }
    mimemail_free(mail);
  } else if (msgtype == YRP_MSGTYPE_WAPPUSH) {
    // A push goes out as binary to the WAP ports unless it names its own.
    *charcode = CHARCODE_8BIT;
    qe_option_replaceint(qe, YRP_KEY_CHARCODE, CHARCODE_8BIT);
    if (qe_option_getint(qe, YRP_KEY_SOURCEPORT, 0) <= 0)
      qe_option_replaceint(qe, YRP_KEY_SOURCEPORT, kWapSourcePort);
    if (qe_option_getint(qe, YRP_KEY_DESTPORT, 0) <= 0)
      qe_option_replaceint(qe, YRP_KEY_DESTPORT, kWapDestPort);
    vbuf_init(out);
    if (len > 0)
      vbuf_append2(out, text, len);
    return 0;
  } else if (msgtype == YRP_MSGTYPE_DLR && len > 1) {
    len = 1;
  }

  if (connector_disabled_downgrade(c, code, qe != nullptr ? qe->udh : nullptr)) {
    allowed &= ~(YRP_ENCODING_GSM_DEFAULT | YRP_ENCODING_GSM_CIMD2 | YRP_ENCODING_LATIN1);
    CCLOG(cc, XL_DEBUG2, "disabled downgrade for charcode %d, allowed outputs = 0x%02x", code, allowed);
  } else {
    CCLOG(cc, XL_DEBUG2, "enabled downgrade for charcode %d, allowed outputs = 0x%02x", code, allowed);
  }
  if (connector_disabled_upgrade(c, qe_option_getint(qe, YRP_KEY_ORIGINAL_CHARCODE, 0), allowed))
    allowed &= ~(YRP_ENCODING_UTF8 | YRP_ENCODING_UTF16);

  int dest = charcode_other(code, c != nullptr ? c->default_charcode_text_out : 0);
  int used = connector_formatmessage2(c, qe, code, dest, (uint32_t)allowed, MAPPINGTYPE_OUT, text, len, out);
  CCLOG(cc, XL_DEBUG2, "qe `%s' with charcode %d (%s) will be sent with charcode %d (%s)", qe_id_s(qe), code,
        charset_name(code), used, charset_name(used));
  *charcode = used;
  return 0;
}

/* ---- report request ---- */

int connector_getdlrvalue(connectorchild_t *cc, QE *qe, int *forced)
{
  connector_t *c = cc != nullptr ? cc->connector : nullptr;
  if (forced != nullptr)
    *forced = 0;
  if (qe_option_get(qe, YRP_KEY_ORIGINAL_ID) != nullptr)
    return 0;
  if (c != nullptr && c->force_dlr_out >= 0) {
    if (forced != nullptr)
      *forced = 1;
    CCLOG_AT(XF_DLR, cc, XL_DEBUG, "force dlr %d", c->force_dlr_out);
    return c->force_dlr_out;
  }
  int v = qe_option_getint(qe, YRP_KEY_DLR, CONNECTOR_OPTION_ABSENT);
  if (v != CONNECTOR_OPTION_ABSENT) {
    CCLOG_AT(XF_DLR, cc, XL_DEBUG, "using QE->dlr %d", v);
    return v;
  }
  v = c != nullptr ? c->default_dlr_out : 0;
  CCLOG_AT(XF_DLR, cc, XL_DEBUG, "using default dlr %d", v);
  return v;
}

int connector_dlrvalue(connectorchild_t *cc, QE *qe, const char *sourceaddr, const char *destaddr)
{
  if ((engine_calls.cc_getproxyflags(cc) & PROXYCONFIG_RAW) != 0)
    return 0;
  int type = msgtype_of(qe);
  if (type == YRP_MSGTYPE_DLR || type == YRP_MSGTYPE_DELETE || type == YRP_MSGTYPE_DELETE_RESP)
    return 0;
  int forced = 0;
  int v = connector_getdlrvalue(cc, qe, &forced);
  if (v == 0)
    return 0;
  connector_t *c = cc != nullptr ? cc->connector : nullptr;
  int f0 = connector_getflags(c, 0), f1 = connector_getflags(c, 1);
  if ((v & DLRVALUE_FAKE) != 0 && (f1 & CONNF2_SUPPRESS_FAKE_DLR) != 0) {
    CCLOG_AT(XF_DLR, cc, XL_DEBUG, "ignore fake dlr value %d", v);
    return 0;
  }
  ScopedBuf src, dst;
  vbuf_append(&src.v, sourceaddr != nullptr ? sourceaddr : "");
  vbuf_append(&dst.v, destaddr != nullptr ? destaddr : "");
  dlr_setsubmitted_or_fake(cc, qe, &src.v, &dst.v);
  // Without the peer's reports the gateway makes its own when the entry
  // ends; a forced value is always sent.
  if (forced || (f1 & CONNF2_DLR_SUPPORT) != 0 || (f0 & CONNF_NODLR) != 0)
    return v;
  return 0;
}

/* ---- priority and protocol id ---- */

int connector_getpriovalue(connectorchild_t *cc, QE *qe, int low, int high)
{
  connector_t *c = cc != nullptr ? cc->connector : nullptr;
  int forced = connector_foption_getint(c, YRP_KEY_PRIORITY, -1);
  if (forced != -1)
    return forced;
  int x = qe_option_getint(qe, YRP_KEY_XPRIORITY, -1);
  if (x != -1)
    return x;
  return qe_option_getint(qe, YRP_KEY_PRIORITY, 0) == 1 ? high : low;
}

const char *connector_getprotocolid_string(connector_t *connector, QE *qe, int *len)
{
  return connector_fqeoption_get2(connector, qe, YRP_KEY_PROTOCOLID, len);
}

/* ---- the cut ---- */

int connector_split(connectorchild_t *cc, pbuf_t *qepdus, QE *qe, int *event)
{
  connector_t *c = cc != nullptr ? cc->connector : nullptr;
  if (qe == nullptr || qepdus == nullptr)
    return 11;
  const int msgtype = msgtype_of(qe);
  if (msgtype == YRP_MSGTYPE_RAW) {
    qepdu_t *pdu = qepdu_create();
    pdu->qe = qe;
    pbuf_append(qepdus, pdu);
    return 0;
  }

  ScopedBuf source, dest;
  int rc = connector_getaddresses(cc, qe, &source.v, &dest.v);
  if (rc != 0)
    return rc;
  const int dlr = connector_dlrvalue(cc, qe, vbuf_notnull(&source.v), vbuf_notnull(&dest.v));

  char area[kBodyRoom];
  ScopedBuf body(area, (int)sizeof area);
  int charcode = 0, textflags = 0;
  rc = cc_get_message_body_to_send(cc, qe, msgtype, &body.v, &charcode, &textflags);
  if (rc != 0) {
    *event = CONNECTOR_EVENT_REJECT;
    return rc;
  }
  const auto *text = reinterpret_cast<const unsigned char *>(body.v.ptr);
  const int textlen = (int)body.v.len;

  const int messagelength = c != nullptr && c->messagelength > 0 ? c->messagelength : 160;
  const int longmessage = c != nullptr && c->longmessage >= 1 ? c->longmessage : 4;
  // 64 bits: an HTTP connector has no length limit (INT_MAX).
  const int maxoctets = (int)((long long)messagelength * 7 / 8);
  const udh_t *udh = qe->udh;
  int udhlen = udh_length(udh);
  int partlen = connector_partlen(maxoctets, udhlen, charcode);
  if (partlen < textlen && udh != nullptr && udh->concatref >= 0)
    partlen = textlen; // already one part of a concatenated message
  if (partlen < textlen && longmessage > 1) {
    if (udhlen < 1)
      udhlen = 1;
    if (!(udh != nullptr && udh->concatref != -1 && (udh->concatmax > 1 || (udh->flags & UDH_FLAG_CONCAT_ALWAYS))))
      udhlen += kConcatRoom;
    partlen = connector_partlen(maxoctets, udhlen, charcode);
  }
  if (partlen < 0) {
    CCLOG(cc, XL_WARNING, "qe `%s': no room for text behind a header of %d octets", qe_id_s(qe), udhlen);
    return 15;
  }

  int ref;
  {
    mutex_guard hold(refno_lock);
    if (partlen < textlen)
      refno = (refno + 1) % 256;
    ref = refno;
  }

  const bool cimd2 = c != nullptr && c->protocol == PROTOCOL_CIMD2;
  const int first = pbuf_size(qepdus);
  int made = 0;
  int pos = 0;
  do {
    if (made >= longmessage) {
      if (c != nullptr && c->longmode == LONGMODE_REJECT) {
        CCLOG(cc, XL_INFO, "qe `%s' needs more than %d parts: rejected", qe_id_s(qe), longmessage);
        *event = CONNECTOR_EVENT_REJECT;
        return 18;
      }
      connector_log_qe(cc, CONNECTOR_EVENT_TRUNCATE, qe, logdata_create2(0, 0, "Truncated"));
      break;
    }
    qepdu_t *pdu = qepdu_create();
    pdu->flags = textflags & 1;
    vbuf_appendbuf(&pdu->sourceaddr, &source.v);
    vbuf_appendbuf(&pdu->destaddr, &dest.v);
    pdu->qe = qe;
    pdu->dlr = made == 0 ? dlr : 0;
    pdu->seqno = made + 1;
    int h = connector_cutlen(text + pos, textlen - pos, partlen, charcode, cimd2);
    if (h > 0)
      vbuf_append2(&pdu->msg, text + pos, h);
    pdu->charcode = charcode;
    if (udhlen > 0)
      pdu->udh = udh != nullptr ? udh_duplicate(udh) : udh_create(0);
    pbuf_append(qepdus, pdu);
    made++;
    pos += h;
    // A part that takes nothing (a header that leaves no room) ends the
    // cut only at the part limit.
  } while (pos < textlen);

  qe_option_replaceint(qe, YRP_KEY_PDUSEQMAX, made);
  if (made > 1) {
    for (int i = 0; i < made; i++) {
      auto *pdu = static_cast<qepdu_t *>(pbuf_getat(qepdus, first + i));
      if (pdu->udh == nullptr)
        break;
      if (pdu->udh->concatmax == -1) {
        pdu->udh->concatref = ref;
        pdu->udh->concatseq = i + 1;
        pdu->udh->concatmax = made;
      } else if (udh != nullptr) {
        pdu->udh->concatref = udh->concatref;
        pdu->udh->concatseq = udh->concatseq;
        pdu->udh->concatmax = udh->concatmax;
      }
    }
  }
  return 0;
}

} // extern "C"
