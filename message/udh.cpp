/*
 * udh.cpp - parsing and writing user data headers.
 *
 * The parser trusts nothing in the bytes it is given: every element's
 * length is checked against the header's remaining bytes before its data
 * is read, and a header that does not end exactly on an element boundary
 * is refused. Refusal always releases the record the caller handed in, so
 * a caller that stored the record in a queue entry must drop its pointer
 * on NULL (the message then has no header).
 *
 * Writing follows a fixed order: ports, concatenation, then the other
 * elements in the order they arrived. Whatever is written, the parser
 * reads back: an element with numbers it would refuse, or one that no
 * longer fits under the header's limit, is left out whole with a warning.
 * The shift-table identifiers are kept but never written: the drivers put
 * them into the header themselves when they recode the text.
 */
#include "udh.h"

#include "xlog.h"

namespace {

constexpr int UNSET = -1;

/* Exact data length of the elements handled by name; -1 for the others. */
int udh_wanted_length(int type)
{
  switch (type) {
  case UDH_IE_CONCAT8:
    return 3;
  case UDH_IE_PORTS8:
    return 2;
  case UDH_IE_PORTS16:
  case UDH_IE_CONCAT16:
    return 4;
  case UDH_IE_SINGLE_SHIFT:
  case UDH_IE_LOCKING_SHIFT:
    return 1;
  default:
    return -1;
  }
}

/* An element of data length `len` with `left` bytes after its type and
 * length bytes: 1 when it is acceptable. */
int udh_lengthok(int type, int len, int left)
{
  int wanted = udh_wanted_length(type);
  if (wanted >= 0 && len != wanted) {
    xlog(XF_GENERAL + XL_DEBUG, "%s: Invalid field length %d for type %d, wanted %d\n", __func__, len,
         type, wanted);
    return 0;
  }
  if (len > left) {
    xlog(XF_GENERAL + XL_DEBUG, "%s: Invalid field length %d for type %d with only %d bytes left\n",
         __func__, len, type, left);
    return 0;
  }
  return 1;
}

int udh_concat_ok(const udh_t *udh)
{
  if (udh->concatseq > udh->concatmax) {
    xlog(XF_GENERAL + XL_DEBUG, "%s: UDH has seq no %d which is larger than seq max %d\n", __func__,
         udh->concatseq, udh->concatmax);
    return 0;
  }
  return 1;
}

void udh_add_field(udh_t *udh, int type, const uint8_t *data, int len)
{
  if (udh->fields == nullptr)
    udh->fields = pbuf_create(4, 0, udhfield_free);
  else if (!udh_repeatable(type))
    pbuf_removebyfunc_ro(udh->fields, udhfield_exists, &type);
  pbuf_append(udh->fields, udhfield_create(type, data, len));
}

inline int be16(const uint8_t *p)
{
  return (p[0] << 8) | p[1];
}

inline void put_be16(vbuf_t *vbuf, int value)
{
  vbuf_appendbyte(vbuf, (char)((value >> 8) & 0xff));
  vbuf_appendbyte(vbuf, (char)(value & 0xff));
}

} // namespace

/* ---- elements ---------------------------------------------------------- */

udhfield_t *udhfield_create(int type, const void *data, int len)
{
  udhfield_t *field = static_cast<udhfield_t *>(kjo_calloc(1, sizeof(udhfield_t)));
  field->type = type;
  vbuf_init3(&field->data, len > 0 ? len : 0, 0);
  if (data != nullptr && len > 0)
    vbuf_append2(&field->data, data, len);
  return field;
}

void udhfield_free(void *p)
{
  udhfield_t *field = static_cast<udhfield_t *>(p);
  if (field == nullptr)
    return;
  vbuf_freeptr(&field->data);
  kjo_free(field);
}

udhfield_t *udhfield_duplicate(const udhfield_t *field)
{
  if (field == nullptr)
    return nullptr;
  return udhfield_create(field->type, field->data.ptr, (int)field->data.len);
}

int udh_repeatable(int type)
{
  return type == 1 || type == 7 || (type >= 10 && type <= 21) || (type >= 23 && type <= 25) ||
         type == 33;
}

int udhfield_exists(const void *field, const void *type)
{
  if (field == nullptr || type == nullptr)
    return 0;
  return static_cast<const udhfield_t *>(field)->type == *static_cast<const int *>(type);
}

/* ---- records ----------------------------------------------------------- */

udh_t *udh_create(int flags)
{
  udh_t *udh = static_cast<udh_t *>(kjo_calloc(1, sizeof(udh_t)));
  udh->concatref = UNSET;
  udh->concatmax = UNSET;
  udh->concatseq = UNSET;
  udh->port_tag = UDH_IE_PORTS16;
  udh->sourceport = UNSET;
  udh->destport = UNSET;
  udh->fields = nullptr;
  udh->flags = flags;
  return udh;
}

void udh_free(udh_t *udh)
{
  if (udh == nullptr)
    return;
  pbuf_free(udh->fields);
  kjo_free(udh);
}

udh_t *udh_duplicate(const udh_t *udh)
{
  if (udh == nullptr)
    return nullptr;
  udh_t *copy = static_cast<udh_t *>(kjo_malloc(sizeof(udh_t)));
  *copy = *udh;
  copy->fields = nullptr;
  if (udh->fields != nullptr) {
    copy->fields = pbuf_create(pbuf_size(udh->fields) > 4 ? pbuf_size(udh->fields) : 4, 0, udhfield_free);
    for (int i = 0; i < pbuf_size(udh->fields); i++) {
      const udhfield_t *field = static_cast<const udhfield_t *>(pbuf_getat(udh->fields, i));
      if (field != nullptr)
        pbuf_append(copy->fields, udhfield_duplicate(field));
    }
  }
  return copy;
}

/* ---- GSM form ---------------------------------------------------------- */

udh_t *udh_parse(udh_t *udh, const void *bytes, int *consumed, int maxlen)
{
  if (consumed != nullptr)
    *consumed = 0;
  if (bytes == nullptr || maxlen <= 0) {
    udh_free(udh);
    return nullptr;
  }
  xlog(XF_GENERAL + XL_DEBUG, "%s: enter maxlen=%d\n", __func__, maxlen);

  const uint8_t *p = static_cast<const uint8_t *>(bytes);
  const int L = p[0];
  if (L + 1 > maxlen) {
    xlog(XF_GENERAL + XL_INFO, "udh_parse: Invalid UDH length len=%d maxlen=%d.\n", L, maxlen);
    udh_free(udh);
    return nullptr;
  }
  if (consumed != nullptr)
    *consumed = L + 1;
  if (udh != nullptr)
    pbuf_clear(udh->fields);
  else
    udh = udh_create(0);

  const uint8_t *h = p + 1;
  int pos = 0;
  int lastlen = -1;
  while (pos < L - 1) {
    const int type = h[pos];
    const int len = h[pos + 1];
    const int left = L - pos - 2;
    const uint8_t *data = h + pos + 2;
    lastlen = len;
    xlog(XF_GENERAL + XL_DEBUG2, "udh_parse: type=%d len=%d\n", type, len);
    if (!udh_lengthok(type, len, left)) {
      udh_free(udh);
      return nullptr;
    }
    switch (type) {
    case UDH_IE_CONCAT8:
      udh->concatref = data[0];
      udh->concatmax = data[1];
      udh->concatseq = data[2];
      break;
    case UDH_IE_PORTS8:
      udh->port_tag = UDH_IE_PORTS8;
      udh->destport = data[0];
      udh->sourceport = data[1];
      break;
    case UDH_IE_PORTS16:
      udh->port_tag = UDH_IE_PORTS16;
      udh->destport = be16(data);
      udh->sourceport = be16(data + 2);
      break;
    case UDH_IE_CONCAT16:
      udh->concatref = be16(data);
      udh->concatmax = data[2];
      udh->concatseq = data[3];
      break;
    case UDH_IE_SINGLE_SHIFT:
      udh->shift_table = data[0];
      break;
    case UDH_IE_LOCKING_SHIFT:
      udh->locking_table = data[0];
      break;
    default:
      udh_add_field(udh, type, data, len);
      break;
    }
    if ((type == UDH_IE_CONCAT8 || type == UDH_IE_CONCAT16) && !udh_concat_ok(udh)) {
      udh_free(udh);
      return nullptr;
    }
    pos += len + 2;
  }
  if (pos != L) {
    xlog(XF_GENERAL + XL_INFO, "udh_parse: Invalid length %d, len=%d (%d)\n", pos, L, lastlen);
    udh_free(udh);
    return nullptr;
  }
  return udh;
}

void udh_generate(const udh_t *udh, vbuf_t *vbuf)
{
  if (vbuf == nullptr)
    return;
  vbuf_init(vbuf);
  if (udh == nullptr)
    return;

  /* Every element written is one udh_parse reads back: numbers the
   * parser would refuse (or read as other numbers) leave their element
   * out, and an element that no longer fits under the 256-byte limit is
   * dropped whole, never cut, so a peer never sees a malformed header. */
  uint8_t out[UDH_MAXLEN];
  int len = 1;
  auto element = [&](int type, const void *data, int datalen) {
    if (datalen > 255 || len + 2 + datalen > UDH_MAXLEN) {
      xlog(XF_GENERAL + XL_WARNING, "%s: element %d with %d bytes does not fit in the header, left out\n",
           "udh_generate", type, datalen);
      return;
    }
    out[len++] = (uint8_t)type;
    out[len++] = (uint8_t)datalen;
    if (datalen > 0)
      memcpy(out + len, data, (size_t)datalen);
    len += datalen;
  };

  if (udh->destport >= 0) {
    const int dst = udh->destport;
    const int src = udh->sourceport >= 0 ? udh->sourceport : 0;
    if (dst > 0xFFFF || src > 0xFFFF) {
      xlog(XF_GENERAL + XL_WARNING, "%s: port %d or %d out of range, ports left out\n", __func__, dst,
           src);
    } else if (udh->port_tag == UDH_IE_PORTS8 && dst <= 255 && src <= 255) {
      const uint8_t d[2] = {(uint8_t)dst, (uint8_t)src};
      element(UDH_IE_PORTS8, d, 2);
    } else {
      const uint8_t d[4] = {(uint8_t)(dst >> 8), (uint8_t)dst, (uint8_t)(src >> 8), (uint8_t)src};
      element(UDH_IE_PORTS16, d, 4);
    }
  }

  if (udh->concatref != UNSET && (udh->concatmax > 1 || (udh->flags & UDH_FLAG_CONCAT_ALWAYS))) {
    const int ref = udh->concatref, max = udh->concatmax, seq = udh->concatseq;
    if (ref < 0 || ref > 0xFFFF || max < 0 || max > 255 || seq < 0 || seq > max) {
      xlog(XF_GENERAL + XL_WARNING,
           "%s: concatenation reference %d, part %d of %d cannot be written, element left out\n",
           __func__, ref, seq, max);
    } else if (ref <= 255) {
      const uint8_t d[3] = {(uint8_t)ref, (uint8_t)max, (uint8_t)seq};
      element(UDH_IE_CONCAT8, d, 3);
    } else {
      const uint8_t d[4] = {(uint8_t)(ref >> 8), (uint8_t)ref, (uint8_t)max, (uint8_t)seq};
      element(UDH_IE_CONCAT16, d, 4);
    }
  }

  for (int i = 0; i < pbuf_size(udh->fields); i++) {
    const udhfield_t *field = static_cast<const udhfield_t *>(pbuf_getat(udh->fields, i));
    if (field == nullptr)
      continue;
    const int type = field->type, datalen = (int)field->data.len;
    const auto *data = reinterpret_cast<const uint8_t *>(field->data.ptr);
    const int wanted = udh_wanted_length(type);
    const bool concat = type == UDH_IE_CONCAT8 || type == UDH_IE_CONCAT16;
    const bool refused = type < 0 || type > 255 || (wanted >= 0 && datalen != wanted) ||
                         (concat && datalen == wanted && data[wanted - 1] > data[wanted - 2]);
    if (refused) {
      xlog(XF_GENERAL + XL_WARNING, "%s: element %d with %d bytes cannot be read back, left out\n",
           __func__, type, datalen);
      continue;
    }
    element(type, data, datalen);
  }

  if (len <= 1)
    return;
  out[0] = (uint8_t)(len - 1);
  // The header goes in whole whatever limit the caller's buffer has.
  const uint32_t oldmax = vbuf->maxlen;
  vbuf_setmaxlen(vbuf, UDH_MAXLEN);
  vbuf_append2(vbuf, out, len);
  vbuf->maxlen = oldmax;
  xlog(XF_GENERAL + XL_DEBUG, "%s: sourceport %d destport %d => len=%d\n", __func__, udh->sourceport,
       udh->destport, (int)vbuf->len);
}

int udh_generatehex(const udh_t *udh, vbuf_t *dest)
{
  if (dest == nullptr)
    return 0;
  vbuf_t bytes;
  vbuf_init3(&bytes, 0, 0);
  udh_generate(udh, &bytes);
  vbuf_init(dest);
  for (uint32_t i = 0; i < bytes.len; i++)
    vbuf_append2(dest, vbuf_hex[(uint8_t)bytes.ptr[i]], 2);
  vbuf_freeptr(&bytes);
  return (int)dest->len;
}

int udh_length(const udh_t *udh)
{
  if (udh == nullptr)
    return 0;
  vbuf_t bytes;
  vbuf_init3(&bytes, 0, 0);
  udh_generate(udh, &bytes);
  const int len = (int)bytes.len;
  vbuf_freeptr(&bytes);
  return len;
}

/* ---- CDMA form --------------------------------------------------------- */

void udh_generate_cdma(udh_t *udh, vbuf_t *vbuf)
{
  if (vbuf == nullptr)
    return;
  vbuf_init(vbuf);
  if (udh == nullptr || (udh->sourceport == UNSET && udh->destport == UNSET))
    return;
  if (udh->concatmax == UNSET)
    udh->concatmax = 1;
  if (udh->concatseq == UNSET)
    udh->concatseq = 1;
  /* Only the first segment carries the ports; an unset one of the pair
   * is written as 0, as in the GSM form. */
  if (udh->concatseq == 1) {
    put_be16(vbuf, udh->sourceport >= 0 ? udh->sourceport : 0);
    put_be16(vbuf, udh->destport >= 0 ? udh->destport : 0);
  }
  xlog(XF_GENERAL + XL_DEBUG, "%s: len=%d\n", __func__, (int)vbuf->len);
}

udh_t *udh_parse_cdma(udh_t *udh, const void *bytes, int *consumed, int maxlen)
{
  if (consumed != nullptr)
    *consumed = 0;
  if (bytes == nullptr || maxlen <= 3 || udh == nullptr) {
    udh_free(udh);
    return nullptr;
  }
  if (udh->concatseq == 1) {
    const uint8_t *p = static_cast<const uint8_t *>(bytes);
    udh->sourceport = be16(p);
    udh->destport = be16(p + 2);
    if (consumed != nullptr)
      *consumed = 4;
  }
  return udh;
}
