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

#include <cstring>
#include <string>

namespace {

/* One output of a recoding: its bytes, and whether it is still wanted
 * and possible. */
struct output {
  bool on = false;
  std::string text;
  void start(int reserve)
  {
    on = true;
    text.reserve((size_t)reserve);
  }
};

/* The outputs of one recoding. */
struct recode_output_t {
  output gsm, stripped_gsm7, latin1, stripped_latin1, utf8, utf8_json, utf16;
  bool stripped_gsm7_skip = false;   /* the previous character was replaced */
  bool stripped_latin1_skip = false;
};

void put_utf8(std::string &s, uint32_t c)
{
  if (c < 0x80) {
    s.push_back((char)c);
  } else if (c < 0x800) {
    s.push_back((char)(0xC0 | (c >> 6)));
    s.push_back((char)(0x80 | (c & 0x3F)));
  } else if (c < 0x10000) {
    s.push_back((char)(0xE0 | (c >> 12)));
    s.push_back((char)(0x80 | ((c >> 6) & 0x3F)));
    s.push_back((char)(0x80 | (c & 0x3F)));
  } else if (c <= 0x10FFFF) {
    s.push_back((char)(0xF0 | (c >> 18)));
    s.push_back((char)(0x80 | ((c >> 12) & 0x3F)));
    s.push_back((char)(0x80 | ((c >> 6) & 0x3F)));
    s.push_back((char)(0x80 | (c & 0x3F)));
  }
}

void put_unit(std::string &s, uint32_t u)
{
  s.push_back((char)((u >> 8) & 0xFF));
  s.push_back((char)(u & 0xFF));
}

/* The one or two GSM codes of a character into g; false when GSM lacks
 * it. The Latin-1 range is looked up directly (the common case); beyond
 * it GSM has only some Greek capitals and the euro sign, which go through
 * the foundation's appender. */
bool gsm_codes(uint32_t c, char g[2], int *n)
{
  if (c <= 0xFF) {
    int first = iso88591_to_gsm[c];
    if (first < 0)
      return false;
    g[0] = (char)first;
    *n = 1;
    if (first == 0x1B && iso88591_to_gsm2[c] >= 0)
      g[(*n)++] = (char)iso88591_to_gsm2[c];
    return true;
  }
  if (c != 0x20AC && (c < 0x393 || c > 0x3A9))
    return false;
  stack_vbuf<4> one;
  vbuf_append_gsm7(one, c);
  *n = vbuf_length(one);
  if (*n == 0)
    return false;
  memcpy(g, one->ptr, (size_t)*n);
  return true;
}

void recode_appender(recode_output_t &o, uint32_t c)
{
  if (o.utf8.on)
    put_utf8(o.utf8.text, c);
  if (o.utf8_json.on) {
    stack_vbuf<16> esc;
    vbuf_append_json_from_ucs2_char(esc, c);
    o.utf8_json.text.append(esc->ptr, esc->len);
  }
  if (o.utf16.on) {
    if (c < 0x10000) {
      put_unit(o.utf16.text, c);
    } else if (c < 0x110000) {
      put_unit(o.utf16.text, 0xD800 + ((c - 0x10000) >> 10));
      put_unit(o.utf16.text, 0xDC00 + ((c - 0x10000) & 0x3FF));
    } else {
      o.utf16.on = false;
    }
  }
  if (o.stripped_latin1.on) {
    if (c < 256) {
      if (o.latin1.on)
        o.latin1.text.push_back((char)c);
      o.stripped_latin1.text.push_back((char)c);
      o.stripped_latin1_skip = false;
    } else {
      o.latin1.on = false;
      if (!o.stripped_latin1_skip)
        o.stripped_latin1.text.push_back(' ');
      o.stripped_latin1_skip = true;
    }
  }
  if (o.stripped_gsm7.on) {
    char g[2];
    int n = 0;
    if (gsm_codes(c, g, &n)) {
      if (o.gsm.on)
        o.gsm.text.append(g, (size_t)n);
      o.stripped_gsm7.text.append(g, (size_t)n);
      o.stripped_gsm7_skip = false;
    } else {
      o.gsm.on = false;
      if (!o.stripped_gsm7_skip)
        o.stripped_gsm7.text.push_back(' ');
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
    o.gsm.start(len);
    o.stripped_gsm7.start(len);
  }
  if (allowed & YRP_ENCODING_LATIN1) {
    o.latin1.start(len);
    o.stripped_latin1.start(len);
  }
  if (allowed & YRP_ENCODING_UTF8)
    o.utf8.start(2 * len);
  if (allowed & YRP_ENCODING_UTF8_JSON)
    o.utf8_json.start(2 * len);
  if (allowed & YRP_ENCODING_UTF16)
    o.utf16.start(2 * len);
  recode_read(o, msg, len, src_charcode);

  const std::string *chosen = nullptr;
  int charcode = CHARCODE_UNKNOWN;
  if (o.gsm.on) {
    chosen = &o.gsm.text;
    charcode = CHARCODE_GSM7;
  } else if (o.latin1.on) {
    chosen = &o.latin1.text;
    charcode = CHARCODE_LATIN1;
  } else if (o.utf8.on) {
    if (o.utf16.on && o.utf16.text.size() < o.utf8.text.size()) {
      chosen = &o.utf16.text;
      charcode = CHARCODE_UCS2;
    } else {
      chosen = &o.utf8.text;
      charcode = CHARCODE_UTF8;
    }
  } else if (o.utf8_json.on) {
    chosen = &o.utf8_json.text;
    charcode = CHARCODE_UTF8;
  } else if (o.utf16.on) {
    chosen = &o.utf16.text;
    charcode = CHARCODE_UCS2;
  } else if (o.stripped_gsm7.on) {
    chosen = &o.stripped_gsm7.text;
    charcode = CHARCODE_GSM7;
  } else if (o.stripped_latin1.on) {
    chosen = &o.stripped_latin1.text;
    charcode = CHARCODE_LATIN1;
  }
  if (chosen != nullptr)
    vbuf_append2(out, chosen->data(), (int)chosen->size());
  return charcode;
}

} // extern "C"
