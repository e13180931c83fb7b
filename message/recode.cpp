/*
 * recode.cpp - choice of the character code a message body is sent in.
 *
 * The body is read once, character by character, and written at the same
 * time into every output the connector could send: GSM 7-bit and
 * ISO-8859-1, each in a full form (dropped at the first character it
 * lacks) and a stripped form (one space for each run of such characters),
 * UTF-8, UTF-8 escaped for JSON and UTF-16. The narrowest output that is
 * still complete wins; the stripped forms are the last resort.
 */
#include "recode.h"
#include "scoped.h"
#include "xlog.h"
#include "xstring.h"
#include "yrp.h"

#include <memory>
#include <optional>

namespace {

/* The outputs of one recoding; an output that is not wanted or no longer
 * possible is empty (std::nullopt). */
struct recode_output_t {
  std::optional<stack_vbuf<256>> gsm, stripped_gsm7, latin1, stripped_latin1, utf8, utf8_json,
      utf16;
  bool stripped_gsm7_skip = false;   /* the previous character was replaced */
  bool stripped_latin1_skip = false;
};

void recode_appender(recode_output_t &o, uint32_t c)
{
  if (o.utf8)
    vbuf_append_utf8(*o.utf8, (int)c);
  if (o.utf8_json)
    vbuf_append_json_from_ucs2_char(*o.utf8_json, c);
  if (o.utf16) {
    if (c < 0x110000)
      vbuf_append_utf16(*o.utf16, c);
    else
      o.utf16.reset();
  }
  if (o.stripped_latin1) {
    if (c < 256) {
      if (o.latin1)
        vbuf_appendbyte(*o.latin1, (char)c);
      vbuf_appendbyte(*o.stripped_latin1, (char)c);
      o.stripped_latin1_skip = false;
    } else {
      o.latin1.reset();
      if (!o.stripped_latin1_skip)
        vbuf_appendbyte(*o.stripped_latin1, ' ');
      o.stripped_latin1_skip = true;
    }
  }
  if (o.stripped_gsm7) {
    stack_vbuf<4> one;
    vbuf_append_gsm7(one, c);
    if (vbuf_length(one) > 0) {
      if (o.gsm)
        vbuf_appendbuf(*o.gsm, one);
      vbuf_appendbuf(*o.stripped_gsm7, one);
      o.stripped_gsm7_skip = false;
    } else {
      o.gsm.reset();
      if (!o.stripped_gsm7_skip)
        vbuf_appendbyte(*o.stripped_gsm7, ' ');
      o.stripped_gsm7_skip = true;
    }
  }
}

/* Feeds every character of the source to the outputs. */
void recode_read(recode_output_t &o, const unsigned char *msg, int len, int charcode)
{
  xlog(XF_GENERAL + XL_DEBUG2, "%s: parsing %d bytes with charcode %d (%s)\n", __func__, len,
       charcode, charset_name(charcode));
  switch (charcode) {
  case CHARCODE_UNKNOWN:
  case CHARCODE_8BIT:
  case CHARCODE_LATIN1:
    for (int i = 0; i < len; i++)
      recode_appender(o, msg[i]);
    break;
  case CHARCODE_UCS2:
  case CHARCODE_UTF8: {
    conv_t conv;
    conv_init(&conv, msg, len);
    for (;;) {
      uint32_t c = charcode == CHARCODE_UCS2 ? get_ucs2(&conv) : get_utf8(&conv);
      if (c == CONV_END)
        break;
      recode_appender(o, c);
    }
    break;
  }
  case CHARCODE_GSM7: {
    bool escape = false;
    for (int i = 0; i < len; i++) {
      unsigned b = msg[i];
      if (b & 0x80) {
        xlog(XF_GENERAL + XL_DEBUG2, "%s: read invalid gsm byte 0x%02x\n", __func__, b);
        escape = false;
        continue;
      }
      if (!escape && gsm_to_unicode[b] == -2) {
        escape = true;
        continue;
      }
      int c = escape ? gsm_to_iso88591_2[b] : gsm_to_unicode[b];
      escape = false;
      if (c < 0) {
        // What follows an escape without meaning cannot be read reliably.
        xlog(XF_GENERAL + XL_DEBUG2, "%s: read invalid gsm char 0x%02x\n", __func__, b);
        return;
      }
      recode_appender(o, (uint32_t)c);
    }
    break;
  }
  default:
    break;
  }
}

} // namespace

extern "C" {

int recode_keep_it(int src_charcode, uint32_t allowed, mappingtype_t dir)
{
  if (src_charcode == CHARCODE_8BIT && (allowed & YRP_ENCODING_HEX))
    return 1;
  if (allowed & (YRP_ENCODING_UTF8_JSON | YRP_ENCODING_HEX))
    return 0;
  if (src_charcode == CHARCODE_8BIT)
    return 1;
  if ((src_charcode == CHARCODE_LATIN1 && allowed == YRP_ENCODING_LATIN1) ||
      (src_charcode == CHARCODE_GSM7 && allowed == YRP_ENCODING_GSM_DEFAULT))
    return 1;
  if (dir != MAPPINGTYPE_IN)
    return 0;
  switch (src_charcode) {
  case CHARCODE_GSM7:
    return (allowed & YRP_ENCODING_GSM_DEFAULT) != 0;
  case CHARCODE_LATIN1:
    return (allowed & YRP_ENCODING_LATIN1) != 0;
  case CHARCODE_UCS2:
    return (allowed & YRP_ENCODING_UTF16) != 0;
  case CHARCODE_UTF8:
    return (allowed & YRP_ENCODING_UTF8) != 0;
  default:
    return src_charcode < 0;
  }
}

int recode(const unsigned char *msg, int len, int src_charcode, vbuf_t *out, uint32_t allowed)
{
  if (out == nullptr)
    return 0;
  if (msg == nullptr)
    len = 0;
  recode_output_t o;
  if (allowed & YRP_ENCODING_GSM_DEFAULT) {
    o.gsm.emplace();
    o.stripped_gsm7.emplace();
  }
  if (allowed & YRP_ENCODING_LATIN1) {
    o.latin1.emplace();
    o.stripped_latin1.emplace();
  }
  if (allowed & YRP_ENCODING_UTF8)
    o.utf8.emplace();
  if (allowed & YRP_ENCODING_UTF8_JSON)
    o.utf8_json.emplace();
  if (allowed & YRP_ENCODING_UTF16)
    o.utf16.emplace();
  recode_read(o, msg, len, src_charcode);

  const vbuf_t *chosen = nullptr;
  int charcode = CHARCODE_UNKNOWN;
  if (o.gsm) {
    chosen = *o.gsm, charcode = CHARCODE_GSM7;
  } else if (o.latin1) {
    chosen = *o.latin1, charcode = CHARCODE_LATIN1;
  } else if (o.utf8) {
    if (o.utf16 && vbuf_length(*o.utf16) < vbuf_length(*o.utf8))
      chosen = *o.utf16, charcode = CHARCODE_UCS2;
    else
      chosen = *o.utf8, charcode = CHARCODE_UTF8;
  } else if (o.utf8_json) {
    chosen = *o.utf8_json, charcode = CHARCODE_UTF8;
  } else if (o.utf16) {
    chosen = *o.utf16, charcode = CHARCODE_UCS2;
  } else if (o.stripped_gsm7) {
    chosen = *o.stripped_gsm7, charcode = CHARCODE_GSM7;
  } else if (o.stripped_latin1) {
    chosen = *o.stripped_latin1, charcode = CHARCODE_LATIN1;
  }
  if (chosen != nullptr)
    vbuf_appendbuf(out, chosen);
  return charcode;
}

} // extern "C"
