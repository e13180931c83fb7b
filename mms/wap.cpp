/*
 * wap.cpp - WSP value encoding and the pushes the gateway builds itself.
 *
 * Every encoder appends to the caller's buffer and keeps no state, so any
 * thread may use them. The readers never trust a length they are given:
 * they look only between the caller's pointer and its end and fail rather
 * than read past it, because the bytes come from handsets and peers.
 *
 * A push built here is a WSP push PDU header followed by a small WBXML
 * document, a Service Indication or a Service Loading, written token by
 * token from a `wapdata_t` (no XML is involved).
 */
#include "wsp.h"

#include "xlog.h"
#include "xstring.h"

namespace {

/* WBXML global tokens used by the SI and SL documents. */
constexpr uint8_t WBXML_END = 0x01;
constexpr uint8_t WBXML_STR_I = 0x03;
constexpr uint8_t WBXML_OPAQUE = 0xC3;

/* Tokens of the SI and SL code pages. */
constexpr uint8_t SI_TAG_SI_CONTENT = 0x45;               /* si with content */
constexpr uint8_t SI_TAG_INDICATION_ATTR_CONTENT = 0xC6;  /* indication with both */
constexpr uint8_t SL_TAG_SL_ATTR = 0x85;                  /* sl with attributes */
constexpr int SI_ATTR_HREF = 0x0B;
constexpr uint8_t SI_ATTR_CREATED = 0x0A;
constexpr uint8_t SI_ATTR_EXPIRES = 0x10;
constexpr uint8_t SI_ATTR_ID = 0x11;
constexpr int SL_ATTR_HREF = 0x08;

/* WSP parameter bytes of "charset=utf-8": well-known parameter 1, 106. */
constexpr char CHARSET_UTF8_PARAM[] = {(char)0x81, (char)0xEA};

int appendbyte(vbuf_t *vbuf, int byte)
{
  return vbuf_appendbyte(vbuf, (char)(byte & 0xFF));
}

/* A string whose first byte could be read as a length or a short integer
 * gets a quote byte in front. */
int encode_string(vbuf_t *vbuf, const char *text, int len, int quote)
{
  if (vbuf == nullptr)
    return 0;
  if (text == nullptr)
    len = 0;
  else if (len < 0)
    len = (int)strlen(text);
  if (len > 0 && (uint8_t)text[0] >= 0x80)
    appendbyte(vbuf, quote);
  vbuf_append2(vbuf, text, len);
  return appendbyte(vbuf, 0);
}

void append_inline(vbuf_t *vbuf, const char *text)
{
  appendbyte(vbuf, WBXML_STR_I);
  vbuf_append(vbuf, text);
  appendbyte(vbuf, 0);
}

struct PushKind {
  int contenttype;
  int wbxmlversion;
  int publicid;
};

PushKind push_kind(int pushtype)
{
  switch (pushtype) {
  case WAP_PUSHTYPE_SI:
    return {WSP_CT_APPL_SIC, 2, 5};
  case WAP_PUSHTYPE_SL:
    return {WSP_CT_APPL_SLC, 2, 6};
  case WAP_PUSHTYPE_MMS:
    return {WSP_CT_APPL_MMS, 4, 5};
  default:
    return {0xFF, 1, pushtype};
  }
}

} // namespace

/* ---- encoders ------------------------------------------------------------ */

int wap_encode_short_integer(vbuf_t *vbuf, int value)
{
  return appendbyte(vbuf, value | 0x80);
}

int wap_encode_short_length(vbuf_t *vbuf, int value)
{
  return appendbyte(vbuf, value & 0x7F);
}

int wap_encode_multibyte(unsigned long value, unsigned char *bytes)
{
  unsigned char tmp[sizeof value];
  int n = 0;
  do {
    tmp[n++] = (unsigned char)(value & 0xFF);
    value >>= 8;
  } while (value != 0 && n < (int)sizeof tmp);
  for (int i = 0; i < n; i++)
    bytes[i] = tmp[n - 1 - i];
  return n;
}

int wap_encode_long_integer(vbuf_t *vbuf, unsigned long value)
{
  if (vbuf == nullptr)
    return 0;
  unsigned char bytes[sizeof value];
  int n = wap_encode_multibyte(value, bytes);
  appendbyte(vbuf, n);
  return vbuf_append2(vbuf, bytes, n);
}

int wap_encode_uintvar_integer(vbuf_t *vbuf, unsigned long value)
{
  if (vbuf == nullptr)
    return 0;
  unsigned char tmp[(sizeof value * 8 + 6) / 7];
  int n = 0;
  do {
    tmp[n++] = (unsigned char)(value & 0x7F);
    value >>= 7;
  } while (value != 0);
  for (int i = n - 1; i > 0; i--)
    appendbyte(vbuf, tmp[i] | 0x80);
  return appendbyte(vbuf, tmp[0]);
}

int wap_encode_value_length(vbuf_t *vbuf, unsigned long value)
{
  if (value <= 30)
    return appendbyte(vbuf, (int)value);
  appendbyte(vbuf, 0x1F);
  return wap_encode_uintvar_integer(vbuf, value);
}

int wap_encode_text_string(vbuf_t *vbuf, const char *text, int len)
{
  return encode_string(vbuf, text, len, 0x7F);
}

int wap_encode_quoted_string(vbuf_t *vbuf, const char *text, int len)
{
  return encode_string(vbuf, text, len, 0x22);
}

int wap_encode_parameter_value_empty(vbuf_t *vbuf)
{
  return appendbyte(vbuf, 0);
}

int wap_encode_parameter_value_text_value(vbuf_t *vbuf, const char *text, int len)
{
  if (text == nullptr || len == 0 || (len < 0 && text[0] == '\0'))
    return wap_encode_parameter_value_empty(vbuf);
  return wap_encode_quoted_string(vbuf, text, len);
}

int wap_encode_parameter_value_integer_value(vbuf_t *vbuf, unsigned long value)
{
  if (value < 128)
    return wap_encode_short_integer(vbuf, (int)value);
  return wap_encode_long_integer(vbuf, value);
}

int64_t wap_decode_varint(const unsigned char **pp, const unsigned char *end)
{
  if (pp == nullptr || *pp == nullptr)
    return -1;
  const unsigned char *p = *pp;
  uint64_t value = 0;
  /* Five 7-bit groups hold 32 bits; a sixth byte is malformed. */
  for (int i = 0; i < 5; i++) {
    if (p >= end)
      return -1;
    value = (value << 7) | (*p & 0x7F);
    if ((*p++ & 0x80) == 0) {
      if (value > 0xFFFFFFFFu)
        return -1;
      *pp = p;
      return (int64_t)value;
    }
  }
  return -1;
}

/* ---- push header ------------------------------------------------------- */

void wsp_buildheader_push(vbuf_t *vbuf, int id, int contenttype, const char *contenttype_name,
                          int nparams, const void *params, int nheaders, const void *headers)
{
  if (vbuf == nullptr)
    return;
  if (params == nullptr || nparams < 0)
    nparams = 0;
  if (headers == nullptr || nheaders < 0)
    nheaders = 0;

  /* Content type and headers go into a scratch buffer first: the length
   * in front of them is a uintvar that can take more than one byte. */
  vbuf_t ct;
  vbuf_init0(&ct);
  int typelen = contenttype_name != nullptr ? (int)strlen(contenttype_name) + 1 : 1;
  if (nparams > 0)
    wap_encode_value_length(&ct, (unsigned long)(typelen + nparams));
  if (contenttype_name != nullptr)
    vbuf_append2(&ct, contenttype_name, typelen); /* with its NUL */
  else
    appendbyte(&ct, contenttype | 0x80);
  vbuf_append2(&ct, params, nparams);
  vbuf_append2(&ct, headers, nheaders);

  appendbyte(vbuf, id);
  appendbyte(vbuf, WSP_PDU_PUSH);
  wap_encode_uintvar_integer(vbuf, ct.len);
  vbuf_appendbuf(vbuf, &ct);
  vbuf_freeptr(&ct);
  xlog(XF_GENERAL + XL_DEBUG, "%s: id %d, contentType %d/%s, %d content params, %d headers\n", __func__,
       id, contenttype, contenttype_name != nullptr ? contenttype_name : "", nparams, nheaders);
}

/* ---- SI and SL documents ------------------------------------------------- */

void wap_appendhref(vbuf_t *vbuf, const char *href, int base)
{
  if (vbuf == nullptr || href == nullptr)
    return;
  static const struct {
    const char *prefix;
    int offset;
  } schemes[] = {{"https://www.", 4}, {"https://", 3}, {"http://www.", 2}, {"http://", 1}};
  int token = base;
  for (const auto &s : schemes) {
    size_t n = strlen(s.prefix);
    if (strncmp(href, s.prefix, n) == 0) {
      token = base + s.offset;
      href += n;
      break;
    }
  }
  appendbyte(vbuf, token);
  append_inline(vbuf, href);
}

void wap_addopaque2(vbuf_t *vbuf, const char *text, int len)
{
  if (vbuf == nullptr || text == nullptr)
    return;
  if (len < 0)
    len = (int)strlen(text);
  vbuf_t bytes;
  vbuf_init0(&bytes);
  int high = -1;
  for (int i = 0; i < len; i++) {
    if (text[i] < '0' || text[i] > '9')
      continue;
    int digit = text[i] - '0';
    if (high < 0) {
      high = digit;
    } else {
      appendbyte(&bytes, high << 4 | digit);
      high = -1;
    }
  }
  int n = (int)bytes.len;
  while (n > 0 && bytes.ptr[n - 1] == 0)
    n--;
  appendbyte(vbuf, WBXML_OPAQUE);
  wap_encode_uintvar_integer(vbuf, (unsigned long)n);
  vbuf_append2(vbuf, bytes.ptr, n);
  vbuf_freeptr(&bytes);
}

void wap_addopaque(vbuf_t *vbuf, const char *text)
{
  if (text != nullptr)
    wap_addopaque2(vbuf, text, -1);
}

void wap_builddata_push(vbuf_t *vbuf, int wbxmlversion, int publicid, const wapdata_t *wap)
{
  if (vbuf == nullptr || wap == nullptr)
    return;
  xlog(XF_GENERAL + XL_DEBUG, "%s: at %d, wapversion %d publicid %d charset %d href %s\n", __func__,
       (int)vbuf->len, wbxmlversion, publicid, wap->charset, vbuf_notnull(&wap->href));
  appendbyte(vbuf, wbxmlversion);
  appendbyte(vbuf, publicid);
  wap_encode_uintvar_integer(vbuf, (unsigned long)wap->charset);
  appendbyte(vbuf, 0); /* empty string table */

  if (publicid == 5) {
    appendbyte(vbuf, SI_TAG_SI_CONTENT);
    appendbyte(vbuf, SI_TAG_INDICATION_ATTR_CONTENT);
    wap_appendhref(vbuf, vbuf_notnull(&wap->href), SI_ATTR_HREF);
    if (wap->si_id != nullptr) {
      appendbyte(vbuf, SI_ATTR_ID);
      append_inline(vbuf, wap->si_id);
    }
    if (wap->action != -1)
      appendbyte(vbuf, wap->action);
    if (wap->si_created != nullptr) {
      appendbyte(vbuf, SI_ATTR_CREATED);
      wap_addopaque(vbuf, wap->si_created);
    }
    if (wap->si_expires != nullptr) {
      appendbyte(vbuf, SI_ATTR_EXPIRES);
      wap_addopaque(vbuf, wap->si_expires);
    }
    appendbyte(vbuf, WBXML_END); /* end of the indication's attributes */
    if (wap->si_desc != nullptr)
      append_inline(vbuf, wap->si_desc);
    appendbyte(vbuf, WBXML_END); /* end of indication */
  } else if (publicid == 6) {
    appendbyte(vbuf, SL_TAG_SL_ATTR);
    if (wap->action != -1)
      appendbyte(vbuf, wap->action);
    wap_appendhref(vbuf, vbuf_notnull(&wap->href), SL_ATTR_HREF);
  }
  appendbyte(vbuf, WBXML_END); /* end of si, or of the sl attributes */
}

void wap_composepush(vbuf_t *vbuf, const wapdata_t *wap)
{
  if (vbuf == nullptr || wap == nullptr)
    return;
  PushKind kind = push_kind(wap->pushtype);
  wsp_buildheader_push(vbuf, wap->id, kind.contenttype, nullptr, (int)sizeof CHARSET_UTF8_PARAM,
                       CHARSET_UTF8_PARAM, 0, nullptr);
  wap_builddata_push(vbuf, kind.wbxmlversion, kind.publicid, wap);
}

/* ---- the push description ------------------------------------------------ */

wapdata_t *wapdata_create(void)
{
  wapdata_t *wap = static_cast<wapdata_t *>(kjo_calloc(1, sizeof *wap));
  wap->action = -1;
  wap->charset = 4;
  vbuf_init0(&wap->href);
  return wap;
}

wapdata_t *wapdata_create2(int charcode)
{
  wapdata_t *wap = wapdata_create();
  if (charcode == CHARCODE_UTF8)
    wap->charset = 106;
  return wap;
}

void wapdata_free(wapdata_t *wap)
{
  if (wap == nullptr)
    return;
  kjo_free(wap->si_desc);
  kjo_free(wap->si_created);
  kjo_free(wap->si_expires);
  kjo_free(wap->si_id);
  vbuf_freeptr(&wap->href);
  kjo_free(wap);
}
