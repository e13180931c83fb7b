/*
 * ucp_xser.cpp - the extra-services field XSER of operations 51 and 52 and
 * the message body of incoming operations. XSER is a run of elements, each
 * a type byte, a length byte and that many value bytes, all written as
 * hexadecimal: the user data header (01), the data coding scheme (02), a
 * billing identifier (0C), single shot (0D), and any element of type 14 or
 * above, which is kept as it came and written back unchanged.
 *
 * The parser never reads past the field: an element whose length byte
 * asks for more bytes than remain fails the operation. The DCS element is
 * the exception: it is always read as its three bytes, so its length byte
 * neither moves the reader nor fails the field.
 */
#include <cstring>
#include <string>
#include <vector>

#include "connector.h"
#include "queuetype.h"
#include "recode.h"
#include "udh.h"
#include "ucp_private.h"
#include "xstring.h"

namespace {

constexpr int kBillingMax = 20;
constexpr int kBillingMtMax = 16;

bool is_hex(const char *text, int length)
{
  if (length % 2 != 0)
    return false;
  for (int i = 0; i < length; i++)
    if (index_hex[(unsigned char)text[i]] < 0)
      return false;
  return true;
}

std::vector<char> hex_bytes(const char *text, int length)
{
  std::vector<char> bytes((size_t)length / 2 + 1);
  int n = hex_decode2(text, bytes.data(), length);
  bytes.resize((size_t)n);
  return bytes;
}

void append_extra(yrp_option_t *option, void *arg)
{
  auto *out = static_cast<vbuf_t *>(arg);
  int len = 0;
  const char *bytes = yrp_option_get2(option, &len);
  if (bytes != nullptr && len > 0)
    vbuf_appendhex2(out, bytes, len);
}

void delete_all(QE *qe, int key)
{
  // Each delete takes one copy; a list may hold several.
  for (int guard = 0; guard < 1000 && qe_option_get(qe, key) != nullptr; guard++)
    qe_option_delete(qe, key);
}

} // namespace

extern "C" {

void ucp_xser_addhex(vbuf_t *out, int type, const void *bytes, int length)
{
  if (length > 255)
    length = 255;
  char head[8];
  snprintf(head, sizeof head, "%02X%02X", type & 0xFF, length & 0xFF);
  vbuf_append(out, head);
  vbuf_appendhex2(out, bytes, length);
}

void ucp_xser_add(vbuf_t *out, int type, const char *hextext, int hexlength)
{
  char head[8];
  snprintf(head, sizeof head, "%02X%02X", type & 0xFF, (hexlength / 2) & 0xFF);
  vbuf_append(out, head);
  vbuf_append2(out, hextext, hexlength);
}

void ucp_xser_add_extra(yrp_option_t *option, vbuf_t *out)
{
  append_extra(option, out);
}

void ucp_xser_append(connectorthread_t *ct, vbuf_t *out, qepdu_t *qepdu)
{
  connectorchild_t *cc = ct->cc;
  QE *qe = qepdu->qe;
  if (qepdu->udh != nullptr) {
    vbuf_t udh;
    char store[1024];
    vbuf_initbuf(&udh, store, sizeof store);
    udh_generate(qepdu->udh, &udh);
    if (udh.len > 0)
      ucp_xser_addhex(out, 0x01, udh.ptr, (int)udh.len);
    vbuf_freeptr(&udh);
  }
  unsigned char dcs = (unsigned char)qe_calculate_dcs(ct, qe, qepdu->charcode);
  ucp_xser_addhex(out, 0x02, &dcs, 1);
  int idlen = 0;
  const char *billing = qe_option_get2(qe, YRP_KEY_BILLINGID, &idlen);
  if (billing != nullptr && idlen > 0) {
    std::string value;
    if ((connector_getflags(cc->connector, 0) & CONNF_MTBILLING) != 0) {
      value.assign(billing, (size_t)std::min(idlen, kBillingMtMax));
      int total = std::min(qe_option_getint(qe, YRP_KEY_PDUSEQMAX, 1), 99);
      int seq = std::min(qepdu->seqno, 99);
      // Both are at most 99 but have no lower bound: room for two ints at
      // their widest.
      char tail[2 * 11 + 1];
      snprintf(tail, sizeof tail, "%02d%02d", total, seq);
      value += tail;
    } else {
      value.assign(billing, (size_t)std::min(idlen, kBillingMax));
    }
    ucp_xser_addhex(out, 0x0C, value.data(), (int)value.size());
  }
  if (qe_option_getint(qe, YRP_KEY_MESSAGEMODE, 0) == 2) {
    unsigned char one = 1;
    ucp_xser_addhex(out, 0x0D, &one, 1);
  }
  qe_foreach_keyed_option(qe, YRP_KEY_XSER_EXTRA, append_extra, out);
}

int ucp_xser_parse(connectorchild_t *cc, QE *qe, const char *xser, int length, int *xser_charcode)
{
  CCLOG(cc, XL_DEBUG, "Parsing %d bytes: %.*s", length, length, xser);
  if (!is_hex(xser, length)) {
    CCLOG(cc, XL_WARNING, "xser is not hexadecimal");
    return -1;
  }
  std::vector<char> bytes = hex_bytes(xser, length);
  qe_option_delete(qe, YRP_KEY_MSGCLASS);
  qe_option_delete(qe, YRP_KEY_CHARCODE);
  qe_option_delete(qe, YRP_KEY_MESSAGEMODE);
  delete_all(qe, YRP_KEY_XSER_EXTRA);
  const auto *p = reinterpret_cast<const unsigned char *>(bytes.data());
  size_t left = bytes.size();
  while (left >= 3) {
    int type = p[0];
    int len = p[1];
    CCLOG(cc, XL_DEBUG2, "type=%d len=%d", type, len);
    // The DCS element is its three bytes whatever its length byte says:
    // applications write it with other lengths, and the loop's condition
    // already holds those three.
    if (type != 0x02 && (size_t)len + 2 > left) {
      CCLOG(cc, XL_WARNING, "xser element type %d length %d runs past the field (%d bytes left)", type, len,
             (int)left - 2);
      return -1;
    }
    const unsigned char *value = p + 2;
    size_t step = (size_t)len + 2;
    if (type == 0x01) {
      int consumed = 0;
      qe_update_udh(qe, value, &consumed, len, 0);
      if (qe->udh == nullptr) {
        CCLOG(cc, XL_WARNING, "invalid UDH values");
        return -1;
      }
      qe_option_replace2(qe, YRP_KEY_ORIGINAL_UDH, value, len);
    } else if (type == 0x02) {
      int dcs = value[0];
      CCLOG(cc, XL_DEBUG2, "dcs=%d", dcs);
      qe_parsedcs(qe, dcs);
      if (xser_charcode != nullptr)
        *xser_charcode = 1;
      step = 3;
    } else if (type == 0x0C) {
      if (len > 0)
        qe_option_replace2(qe, YRP_KEY_BILLINGID, value, std::min(len, kBillingMax));
    } else if (type == 0x0D) {
      if (len > 0 && value[0] != 0)
        qe_option_replaceint(qe, YRP_KEY_MESSAGEMODE, 2);
    } else if (type >= 0x14) {
      CCLOG(cc, XL_DEBUG2, "adding xser with type %d, len %d", type, len);
      qe_option_add2(qe, YRP_KEY_XSER_EXTRA, p, len + 2);
    }
    p += step;
    left -= step;
  }
  return 0;
}

int ucp_parse_xser_and_msg(connectorchild_t *cc, QE *qe, ucp_op_t *op)
{
  int xser_charcode = 0;
  if (op->field_xser.len > 0 &&
      ucp_xser_parse(cc, qe, op->field_xser.ptr, (int)op->field_xser.len, &xser_charcode) != 0)
    return -1;
  int length = 0;
  if (op->field_msg.len > 0) {
    int mcls = op->field_mcls >= 0 ? op->field_mcls : 1;
    CCLOG(cc, XL_DEBUG2, "mt %d xser_charcode %d mcls %d", op->field_mt, xser_charcode, mcls);
    if (op->field_mt == 4 && qe_option_get(qe, YRP_KEY_MSGCLASS) == nullptr && mcls != 1)
      qe_option_replaceint(qe, YRP_KEY_MSGCLASS, mcls);
    if (op->field_mt == 4 && xser_charcode == 0)
      qe_option_replaceint(qe, YRP_KEY_CHARCODE, CHARCODE_8BIT);
    if (op->field_mt != 2) {
      if (!is_hex(op->field_msg.ptr, (int)op->field_msg.len)) {
        CCLOG(cc, XL_WARNING, "message is not hexadecimal");
        return -1;
      }
      std::vector<char> bytes = hex_bytes(op->field_msg.ptr, (int)op->field_msg.len);
      length = connector_formatmessage_in(cc, qe, bytes.data(), (int)bytes.size());
    } else {
      length = connector_formatmessage_in(cc, qe, op->field_msg.ptr, (int)op->field_msg.len);
    }
  }
  if (length <= 0 && (connector_getflags(cc->connector, 0) & CONNF_REJECT_EMPTY) != 0) {
    const char *dest = qe_option_get(qe, YRP_KEY_DESTADDR);
    CCLOG(cc, XL_WARNING, "rejecting empty message to %s on the way in", dest != nullptr ? dest : "");
    return -1;
  }
  return 0;
}

} // extern "C"
