/*
 * gsm_tpdu.cpp - the SMS-SUBMIT / SMS-DELIVER TPDU in the hexadecimal form
 * that modems in PDU mode speak, with the semi-octet and hex helpers the
 * other drivers share. The septets of the user data are packed and
 * unpacked by message/gsm_septets.cpp.
 *
 * The decoders treat every length found in a PDU as a claim to be checked:
 * each step first makes sure that the characters it needs are there, and
 * the septet unpackers take both the input length and the output capacity.
 * A PDU that claims more than it carries, or more user data than one TPDU
 * can hold, is refused; nothing beyond a buffer is read or written.
 */
#include "gsm.h"
#include "gsm_private.h"

#include <cctype>
#include <cstring>
#include <string>

#include "connector_services.h"
#include "connector.h"
#include "queuetype.h"
#include "recode.h"
#include "udh.h"
#include "vbuftype.h"
#include "xlog.h"
#include "xstring.h"

namespace {

constexpr int kTonAlphanumeric = 5;
constexpr int kDestRefused = 8; // the address rules' refusal of a destination

bool is_hex(const char *p, int len)
{
  for (int i = 0; i < len; i++)
    if (!isxdigit((unsigned char)p[i]))
      return false;
  return true;
}

void append_octet(vbuf_t *buf, int v)
{
  vbuf_append2(buf, vbuf_hex[v & 0xFF], 2);
}

void append_hex(vbuf_t *buf, const void *bytes, int len)
{
  const auto *p = static_cast<const unsigned char *>(bytes);
  for (int i = 0; i < len; i++)
    append_octet(buf, p[i]);
}

/* ---- the TPDU reader ---- */

// Walks a received PDU; every take first checks that the characters are
// there and logs the parse error when they are not.
class TpduReader {
public:
  TpduReader(connectorchild_t *cc, const char *hex, int length) : cc_(cc), hex_(hex), length_(length) {}

  bool need(int chars)
  {
    if (chars >= 0 && chars <= length_ - pos_)
      return true;
    int want = chars - (length_ - pos_);
    CCLOG(cc_, XL_WARNING, "parse error at offset %d in `%.*s', wanted %d more byte%s", pos_, length_,
           hex_, want, want == 1 ? "" : "s");
    return false;
  }
  // One octet, or -1 when it is missing.
  int octet()
  {
    if (!need(2))
      return -1;
    int v = get_octet_val(hex_ + pos_);
    pos_ += 2;
    return v;
  }
  bool skip(int octets)
  {
    if (!need(2 * octets))
      return false;
    pos_ += 2 * octets;
    return true;
  }
  // digits semi-octets (rounded up to whole octets) as text.
  bool semioctets(int digits, std::string &out)
  {
    int octets = (digits + 1) / 2;
    if (!need(2 * octets))
      return false;
    out.clear();
    for (int i = 0; i < octets; i++) {
      char pair[3];
      int n = get_octet_str_swapped(hex_ + pos_ + 2 * i, 2, pair);
      out.append(pair, (size_t)n);
    }
    pos_ += 2 * octets;
    return true;
  }
  const char *ptr() const { return hex_ + pos_; }
  int pos() const { return pos_; }
  int left() const { return length_ - pos_; }

private:
  connectorchild_t *cc_;
  const char *hex_;
  int length_;
  int pos_ = 0;
};

// An address of a received PDU: its length, type of address and value;
// false when the PDU ends inside it. A numeric address counts digits and
// is written in semi-octets; an alphanumeric one (TON 5) counts the
// semi-octets its GSM 7-bit packed text takes, so it holds length * 4 / 7
// characters, and is given on in Latin-1.
bool read_address(TpduReader &r, connectorchild_t *cc, const char *what, int *ton, int *npi,
                  std::string &digits)
{
  int len = r.octet();
  if (len < 0)
    return false;
  CCLOG(cc, XL_DEBUG, "%salen=%d", what, len);
  int toa = r.octet();
  if (toa < 0)
    return false;
  *ton = (toa >> 4) & 0x07;
  *npi = toa & 0x0F;
  CCLOG(cc, XL_DEBUG, "%sanumplan=%x, ton=%d, npi=%d", what, toa, *ton, *npi);
  if (*ton != kTonAlphanumeric)
    return r.semioctets(len, digits);
  int octets = (len + 1) / 2;
  if (!r.need(2 * octets))
    return false;
  int count = len * 4 / 7;
  std::string septets((size_t)count + 1, '\0');
  if (gsm_decode(r.ptr(), 2 * octets, septets.data(), (int)septets.size(), count, 0) != count)
    return false;
  r.skip(octets);
  vbuf_t text;
  vbuf_init0(&text);
  conv_gsm_to_iso88591(septets.data(), count, &text, '?');
  digits.assign(vbuf_notnull(&text), text.len);
  vbuf_freeptr(&text);
  return true;
}

// The originator of an SMS-DELIVER through the connector's address rules.
// The PDU does not carry the number it was sent to (the modem's own): when
// the entry has no destination either, only the originator is checked and
// stored, instead of the whole message being refused for the destination
// it cannot have. 0, or the refusal.
int set_originator(connectorchild_t *cc, QE *qe, const std::string &originator)
{
  const char *dest = qe_option_get(qe, YRP_KEY_DESTADDR);
  int rc = connector_setaddresses(cc, qe, originator.c_str(), dest, nullptr);
  if (rc != kDestRefused || (dest != nullptr && *dest != '\0'))
    return rc;
  vbuf_t source, none;
  vbuf_init0(&source);
  vbuf_init0(&none);
  vbuf_append(&source, originator.c_str());
  rc = connector_formatsource(cc, &source, qe_option_getint(qe, YRP_KEY_MSGTYPE, YRP_MSGTYPE_NORMAL), nullptr);
  if (rc == 0)
    rc = connector_setformattedaddresses(cc, qe, &source, &none);
  vbuf_freeptr(&source);
  vbuf_freeptr(&none);
  return rc;
}

int header_septets(int h)
{
  return (8 * h + 6) / 7;
}

int header_fill(int h)
{
  return (8 * h) % 7 == 0 ? 0 : 7 - (8 * h) % 7;
}

} // namespace

extern "C" {

/* ---- septets, hex and semi-octets ---- */

int get_octet_str_swapped(const char *in, int inlen, char *out)
{
  if (in == nullptr || inlen <= 0) {
    out[0] = '\0';
    return 0;
  }
  out[0] = inlen >= 2 && in[1] != '\0' ? in[1] : 'F';
  out[1] = in[0];
  out[2] = '\0';
  if (out[1] == 'F' || out[1] == 'f') {
    out[1] = '\0';
    return 1;
  }
  return 2;
}

/* ---- SMS-SUBMIT ---- */

int gsm_encode_tonnpi(int ton, int npi)
{
  if (ton < 0)
    ton = 0;
  if (npi < 0)
    npi = 0;
  return 0x80 + ((ton * 16) & 0x70) + (npi & 0x0F);
}

void gsm_encode_address(vbuf_t *buf, const char *digits, int ton, int npi)
{
  if (buf == nullptr)
    return;
  if (digits == nullptr)
    digits = "";
  int n = (int)strlen(digits);
  append_octet(buf, n);
  append_octet(buf, gsm_encode_tonnpi(ton, npi));
  for (int i = 0; i < n; i += 2) {
    char pair[3];
    int w = get_octet_str_swapped(digits + i, n - i >= 2 ? 2 : 1, pair);
    vbuf_append2(buf, pair, w);
  }
}

void gsm_format_addr(vbuf_t *buf, connectorchild_t *cc, QE *qe, const char *destaddr)
{
  const connector_t *c = cc != nullptr ? cc->connector : nullptr;
  vbuf_t addr;
  vbuf_init0(&addr);
  vbuf_append(&addr, destaddr != nullptr ? destaddr : "");
  int ton = connector_getaddrton(c, qe, 1, 1, &addr);
  int npi = connector_getaddrnpi(c, qe, 1, 1, &addr);
  gsm_encode_address(buf, vbuf_notnull(&addr), ton, npi);
  vbuf_freeptr(&addr);
}

int gsm_encode_message(vbuf_t *buf, int charcode, const char *msg, int msglen, const unsigned char *udh,
                       int udhlen)
{
  if (buf == nullptr)
    return -1;
  if (msg == nullptr || msglen < 0)
    msglen = 0;
  if (udh == nullptr || udhlen < 0)
    udhlen = 0;
  if (charcode == CHARCODE_8BIT || charcode == CHARCODE_UCS2) {
    int udl = udhlen + msglen;
    if (udl > GSM_MAX_UD_OCTETS)
      return -1;
    append_octet(buf, udl);
    append_hex(buf, udh, udhlen);
    append_hex(buf, msg, msglen);
    return 0;
  }
  int udl = msglen + (udhlen > 0 ? header_septets(udhlen) : 0);
  if (udl > GSM_MAX_UD_SEPTETS)
    return -1;
  int fill = udhlen > 0 ? header_fill(udhlen) : 0;
  append_octet(buf, udl);
  append_hex(buf, udh, udhlen);
  std::string packed((size_t)(2 * GSM_PACKED_OCTETS(msglen, fill) + 1), '\0');
  gsm_encode(msg != nullptr ? msg : "", packed.data(), msglen, fill);
  vbuf_append(buf, packed.c_str());
  return 0;
}

int gsm_encodepdu(vbuf_t *buf, connectorthread_t *ct, QE *qe, int charcode, const udh_t *udh,
                  const char *destaddr, const char *msg, int msglen)
{
  if (buf == nullptr || qe == nullptr)
    return -1;
  connectorchild_t *cc = ct != nullptr ? ct->cc : nullptr;
  vbuf_t header, pdu;
  vbuf_init0(&header);
  vbuf_init0(&pdu);
  if (udh != nullptr)
    udh_generate(udh, &header);

  int first = 0x11;
  if (qe_option_getint(qe, YRP_KEY_REPLYPATH, 0) > 0)
    first |= 0x80;
  if (header.len > 0)
    first |= 0x40;
  append_octet(&pdu, first);
  append_octet(&pdu, 0);  // TP-MR: the modem numbers the messages
  gsm_format_addr(&pdu, cc, qe, destaddr);
  append_octet(&pdu, 0);  // TP-PID
  append_octet(&pdu, qe_calculate_dcs(ct, qe, charcode));
  append_octet(&pdu, 0xA7); // TP-VP: 24 hours
  int rc = gsm_encode_message(&pdu, charcode, msg, msglen,
                              reinterpret_cast<const unsigned char *>(header.ptr), (int)header.len);
  if (rc == 0) {
    rc = (int)pdu.len;
    vbuf_appendbuf(buf, &pdu);
  } else {
    CCLOG(cc, XL_ERROR, "message of %d bytes (header %d) does not fit one TPDU", msglen, (int)header.len);
  }
  vbuf_freeptr(&header);
  vbuf_freeptr(&pdu);
  return rc;
}

int gsm_encode_qepdu(vbuf_t *buf, connectorthread_t *ct, qepdu_t *qepdu)
{
  if (qepdu == nullptr)
    return -1;
  return gsm_encodepdu(buf, ct, qepdu->qe, qepdu->charcode, qepdu->udh, vbuf_notnull(&qepdu->destaddr),
                       qepdu->msg.ptr, (int)qepdu->msg.len);
}

int gsm_encode_qe(vbuf_t *buf, connectorchild_t *cc, QE *qe)
{
  if (cc == nullptr || qe == nullptr)
    return -1;
  int msglen = 0;
  const char *msg = qe_get_message(qe, &msglen, nullptr);
  if (msglen > 255)
    msglen = 255;
  int charcode = connector_getcharcode(cc->connector, qe);
  connectorthread_t *ct = connectorthread_create(cc, CT_ROLE_SENDER);
  int rc = gsm_encodepdu(buf, ct, qe, charcode, qe->udh, qe_option_get(qe, YRP_KEY_DESTADDR), msg, msglen);
  connectorthread_free(ct);
  return rc;
}

/* ---- received PDUs ---- */

int gsm_unpack_tpdu_into(connectorchild_t *cc, QE *qe, const char *hex, int length)
{
  if (qe == nullptr || hex == nullptr || length < 0)
    return -1;
  if (length % 2 != 0) {
    CCLOG(cc, XL_WARNING, "tpdu length is odd (%d), hex data is invalid", length);
    return -1;
  }
  if (!is_hex(hex, length)) {
    CCLOG(cc, XL_WARNING, "tpdu `%.*s' holds a character that is no hex digit", length, hex);
    return -1;
  }
  CCLOG(cc, XL_DEBUG, "message=%.*s", length, hex);
  TpduReader r(cc, hex, length);
  const connector_t *c = cc != nullptr ? cc->connector : nullptr;
  std::string digits;

  if (c == nullptr || (c->flags3 & CONNF3_GSMNOSCA_IN) == 0) {
    int len = r.octet();
    if (len < 0)
      return -1;
    CCLOG(cc, XL_DEBUG, "len=%x", len);
    if (len > 0) {
      int toa = r.octet();
      if (toa < 0)
        return -1;
      CCLOG(cc, XL_DEBUG, "scnumplan=%x", toa);
      if (!r.semioctets(2 * (len - 1), digits))
        return -1;
      CCLOG(cc, XL_DEBUG, "sc=%s", digits.c_str());
    }
  }

  int first = r.octet();
  if (first < 0)
    return -1;
  int mti = first & 0x03;
  int vpf = first & 0x18;
  CCLOG(cc, XL_DEBUG, "type=0x%x", first);
  CCLOG(cc, XL_DEBUG, "mti=%d vpf=0x%02x", mti, vpf);
  if (first & 0x20)
    qe_option_replaceint(qe, YRP_KEY_DLR, 1);

  int ton = 0, npi = 0;
  if (mti == 1) {
    if (!r.skip(1) || !read_address(r, cc, "d", &ton, &npi, digits))
      return -1;
    CCLOG(cc, XL_DEBUG, "da=`%s'", digits.c_str());
    connector_setaddrton(c, qe, 1, 0, ton);
    connector_setaddrnpi(c, qe, 1, 0, npi);
    // A refused address is not routed as if it had not been given.
    if (cc != nullptr && connector_setaddresses(cc, qe, qe_option_get(qe, YRP_KEY_SOURCEADDR), digits.c_str(),
                                                nullptr) != 0) {
      CCLOG(cc, XL_INFO, "destination `%s' refused by the address rules", digits.c_str());
      return -1;
    }
  } else if (mti == 0) {
    if (!read_address(r, cc, "o", &ton, &npi, digits))
      return -1;
    CCLOG(cc, XL_DEBUG, "oa=%s", digits.c_str());
    connector_setaddrton(c, qe, 0, 0, ton);
    connector_setaddrnpi(c, qe, 0, 0, npi);
    if (cc != nullptr && set_originator(cc, qe, digits) != 0) {
      CCLOG(cc, XL_INFO, "originator `%s' refused by the address rules", digits.c_str());
      return -1;
    }
  }

  int pid = r.octet();
  if (pid < 0)
    return -1;
  CCLOG(cc, XL_DEBUG, "pid=%d", pid);
  int dcs = r.octet();
  if (dcs < 0)
    return -1;
  CCLOG(cc, XL_DEBUG, "dcs=%d", dcs);
  qe_parsedcs(qe, dcs);
  int charcode = qe_option_getint(qe, YRP_KEY_CHARCODE, 0);
  bool octets = charcode == CHARCODE_8BIT || charcode == CHARCODE_UCS2;

  if (mti == 1) {
    if ((vpf == 0x08 || vpf == 0x18) && !r.skip(7))
      return -1;
    if (vpf == 0x10 && !r.skip(1))
      return -1;
  } else if (mti == 0 && !r.skip(7)) {
    return -1;
  }

  int udl = r.octet();
  if (udl < 0)
    return -1;
  if (udl > (octets ? GSM_MAX_UD_OCTETS : GSM_MAX_UD_SEPTETS)) {
    CCLOG(cc, XL_WARNING, "user data length %d is more than a TPDU carries", udl);
    return -1;
  }
  // The user data must be there in full before any of it is read.
  int udoctets = octets ? udl : GSM_PACKED_OCTETS(udl, 0);
  if (!r.need(2 * udoctets))
    return -1;

  int textlen = udl, fill = 0;
  const char *text = r.ptr();
  int textchars = 2 * udoctets;
  if (first & 0x40) {
    CCLOG(cc, XL_DEBUG2, "datalen=%d, ptr=`%.*s'", udl, 2 * udoctets, r.ptr());
    std::string ud((size_t)udoctets, '\0');
    for (int i = 0; i < udoctets; i++)
      ud[(size_t)i] = (char)get_octet_val(r.ptr() + 2 * i);
    int consumed = 0;
    if (udoctets < 1 || qe_update_udh(qe, ud.data(), &consumed, udoctets, 0) == nullptr) {
      CCLOG(cc, XL_WARNING, "user data header does not parse, message dropped");
      return -1;
    }
    int h = 1 + (unsigned char)ud[0];
    CCLOG(cc, XL_DEBUG, "udhlen=%d", h);
    int hlen = octets ? h : header_septets(h);
    if (h > udoctets || hlen > udl) {
      CCLOG(cc, XL_WARNING, "user data header of %d octets is longer than the user data", h);
      return -1;
    }
    textlen = udl - hlen;
    if (!octets)
      fill = header_fill(h);
    text += 2 * h;
    textchars -= 2 * h;
  }
  CCLOG(cc, XL_DEBUG, "msglen=%d align=%d datalen=%d (ptr-ptr0 = %ld)", textlen, fill, udl,
         (long)(text - hex));
  if (octets) {
    qe_set_message_from_hex(qe, text, 2 * textlen);
  } else {
    std::string out((size_t)textlen + 1, '\0');
    if (gsm_decode(text, textchars, out.data(), (int)out.size(), textlen, fill) < 0) {
      CCLOG(cc, XL_WARNING, "user data of %d septets runs past the PDU", textlen);
      return -1;
    }
    // The septets are codes of the GSM default alphabet, "@" being 0: the
    // entry says so (unless its connector names the character code of
    // text in) and the text is taken to the entry's character code as on
    // every other driver, never left as codes under a Latin-1 mark.
    if (qe_option_getint(qe, YRP_KEY_CHARCODE, CHARCODE_UNKNOWN) == CHARCODE_UNKNOWN &&
        (c == nullptr || c->default_charcode_text_in <= 0))
      qe_option_replaceint(qe, YRP_KEY_CHARCODE, CHARCODE_GSM7);
    connector_formatmessage_in(cc, qe, out.data(), textlen);
  }
  return 0;
}

QE *gsm_unpack_tpdu(connectorchild_t *cc, const char *hex, int length)
{
  if (hex == nullptr || length < 0)
    return nullptr;
  if (length % 2 != 0) {
    CCLOG(cc, XL_WARNING, "tpdu length is odd (%d), hex data is invalid", length);
    return nullptr;
  }
  QE *qe = connector_createqe(cc);
  if (qe == nullptr)
    return nullptr;
  if (gsm_unpack_tpdu_into(cc, qe, hex, length) != 0) {
    qe_free2(qe, 0);
    return nullptr;
  }
  return qe;
}

} // extern "C"
