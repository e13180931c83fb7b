/*
 * charset.cpp - character codes, the GSM 03.38 tables and the converters
 * between GSM 7-bit, ISO-8859-1, UCS-2/UTF-16 and UTF-8.
 *
 * GSM text is unpacked (one code per byte). A GSM decoder keeps one piece
 * of state, the table in force: the escape 0x1B selects the extension table
 * for the next code that produces a character. Converters towards GSM take
 * a replacement byte for characters the alphabet lacks; every converter
 * appends through a TextSink, so a buffer's maximum length is honoured.
 */
#include "xstring.h"
#include "xlog.h"
#include "textsink.h"

#include <cerrno>
#include <cstring>
#include <iconv.h>
#include <strings.h>

using quz::TextSink;

extern "C" {

/* GSM default alphabet -> Unicode; 0x1B is the escape (-2). */
const int gsm_to_unicode[128] = {
    0x40, 0xA3, 0x24, 0xA5, 0xE8, 0xE9, 0xF9, 0xEC, /* 0x00 */
    0xF2, 0xC7, 0x0A, 0xD8, 0xF8, 0x0D, 0xC5, 0xE5, /* 0x08 */
    0x0394, 0x5F, 0x03A6, 0x0393, 0x039B, 0x03A9, 0x03A0, 0x03A8, /* 0x10 */
    0x03A3, 0x0398, 0x039E, -2, 0xC6, 0xE6, 0xDF, 0xC9, /* 0x18 */
    0x20, 0x21, 0x22, 0x23, 0xA4, 0x25, 0x26, 0x27, /* 0x20 */
    0x28, 0x29, 0x2A, 0x2B, 0x2C, 0x2D, 0x2E, 0x2F, /* 0x28 */
    0x30, 0x31, 0x32, 0x33, 0x34, 0x35, 0x36, 0x37, /* 0x30 */
    0x38, 0x39, 0x3A, 0x3B, 0x3C, 0x3D, 0x3E, 0x3F, /* 0x38 */
    0xA1, 0x41, 0x42, 0x43, 0x44, 0x45, 0x46, 0x47, /* 0x40 */
    0x48, 0x49, 0x4A, 0x4B, 0x4C, 0x4D, 0x4E, 0x4F, /* 0x48 */
    0x50, 0x51, 0x52, 0x53, 0x54, 0x55, 0x56, 0x57, /* 0x50 */
    0x58, 0x59, 0x5A, 0xC4, 0xD6, 0xD1, 0xDC, 0xA7, /* 0x58 */
    0xBF, 0x61, 0x62, 0x63, 0x64, 0x65, 0x66, 0x67, /* 0x60 */
    0x68, 0x69, 0x6A, 0x6B, 0x6C, 0x6D, 0x6E, 0x6F, /* 0x68 */
    0x70, 0x71, 0x72, 0x73, 0x74, 0x75, 0x76, 0x77, /* 0x70 */
    0x78, 0x79, 0x7A, 0xE4, 0xF6, 0xF1, 0xFC, 0xE0, /* 0x78 */
};
/* GSM extension table: the code after an escape -> Unicode. */
const int gsm_to_iso88591_2[128] = {
    -1, -1, -1, -1, -1, -1, -1, -1, /* 0x00 */
    -1, -1, -1, -1, -1, -1, -1, -1, /* 0x08 */
    -1, -1, -1, -1, 0x5E, -1, -1, -1, /* 0x10 */
    -1, -1, -1, 0x20, -1, -1, -1, -1, /* 0x18 */
    -1, -1, -1, -1, -1, -1, -1, -1, /* 0x20 */
    0x7B, 0x7D, -1, -1, -1, -1, -1, 0x5C, /* 0x28 */
    -1, -1, -1, -1, -1, -1, -1, -1, /* 0x30 */
    -1, -1, -1, -1, 0x5B, 0x7E, 0x5D, -1, /* 0x38 */
    0x7C, -1, -1, -1, -1, -1, -1, -1, /* 0x40 */
    -1, -1, -1, -1, -1, -1, -1, -1, /* 0x48 */
    -1, -1, -1, -1, -1, -1, -1, -1, /* 0x50 */
    -1, -1, -1, -1, -1, -1, -1, -1, /* 0x58 */
    -1, -1, -1, -1, -1, 0x20AC, -1, -1, /* 0x60 */
    -1, -1, -1, -1, -1, -1, -1, -1, /* 0x68 */
    -1, -1, -1, -1, -1, -1, -1, -1, /* 0x70 */
    -1, -1, -1, -1, -1, -1, -1, -1, /* 0x78 */
};
/* ISO-8859-1 -> GSM; 0x1B: escaped, second code in iso88591_to_gsm2. */
const int iso88591_to_gsm[256] = {
    -1, -1, -1, -1, -1, -1, -1, -1, /* 0x00 */
    -1, -1, 0x0A, -1, -1, 0x0D, -1, -1, /* 0x08 */
    -1, -1, -1, -1, -1, -1, -1, -1, /* 0x10 */
    -1, -1, -1, -1, -1, -1, -1, -1, /* 0x18 */
    0x20, 0x21, 0x22, 0x23, 0x02, 0x25, 0x26, 0x27, /* 0x20 */
    0x28, 0x29, 0x2A, 0x2B, 0x2C, 0x2D, 0x2E, 0x2F, /* 0x28 */
    0x30, 0x31, 0x32, 0x33, 0x34, 0x35, 0x36, 0x37, /* 0x30 */
    0x38, 0x39, 0x3A, 0x3B, 0x3C, 0x3D, 0x3E, 0x3F, /* 0x38 */
    0x00, 0x41, 0x42, 0x43, 0x44, 0x45, 0x46, 0x47, /* 0x40 */
    0x48, 0x49, 0x4A, 0x4B, 0x4C, 0x4D, 0x4E, 0x4F, /* 0x48 */
    0x50, 0x51, 0x52, 0x53, 0x54, 0x55, 0x56, 0x57, /* 0x50 */
    0x58, 0x59, 0x5A, 0x1B, 0x1B, 0x1B, 0x1B, 0x11, /* 0x58 */
    -1, 0x61, 0x62, 0x63, 0x64, 0x65, 0x66, 0x67, /* 0x60 */
    0x68, 0x69, 0x6A, 0x6B, 0x6C, 0x6D, 0x6E, 0x6F, /* 0x68 */
    0x70, 0x71, 0x72, 0x73, 0x74, 0x75, 0x76, 0x77, /* 0x70 */
    0x78, 0x79, 0x7A, 0x1B, 0x1B, 0x1B, 0x1B, -1, /* 0x78 */
    -1, -1, -1, -1, -1, -1, -1, -1, /* 0x80 */
    -1, -1, -1, -1, -1, -1, -1, -1, /* 0x88 */
    -1, -1, -1, -1, -1, -1, -1, -1, /* 0x90 */
    -1, -1, -1, -1, -1, -1, -1, -1, /* 0x98 */
    0x20, 0x40, -1, 0x01, 0x24, 0x03, -1, 0x5F, /* 0xA0 */
    -1, -1, -1, -1, -1, -1, -1, -1, /* 0xA8 */
    -1, -1, -1, -1, -1, -1, -1, -1, /* 0xB0 */
    -1, -1, -1, -1, -1, -1, -1, 0x60, /* 0xB8 */
    -1, -1, -1, -1, 0x5B, 0x0E, 0x1C, 0x09, /* 0xC0 */
    -1, 0x1F, -1, -1, -1, -1, -1, -1, /* 0xC8 */
    -1, 0x5D, -1, -1, -1, -1, 0x5C, -1, /* 0xD0 */
    0x0B, -1, -1, -1, 0x5E, -1, -1, 0x1E, /* 0xD8 */
    0x7F, -1, -1, -1, 0x7B, 0x0F, 0x1D, -1, /* 0xE0 */
    0x04, 0x05, -1, -1, 0x07, -1, -1, -1, /* 0xE8 */
    -1, 0x7D, 0x08, -1, -1, -1, 0x7C, -1, /* 0xF0 */
    0x0C, 0x06, -1, -1, 0x7E, -1, -1, -1, /* 0xF8 */
};
/* Second code of the escaped characters. */
const int iso88591_to_gsm2[256] = {
    -1, -1, -1, -1, -1, -1, -1, -1, /* 0x00 */
    -1, -1, -1, -1, -1, -1, -1, -1, /* 0x08 */
    -1, -1, -1, -1, -1, -1, -1, -1, /* 0x10 */
    -1, -1, -1, -1, -1, -1, -1, -1, /* 0x18 */
    -1, -1, -1, -1, -1, -1, -1, -1, /* 0x20 */
    -1, -1, -1, -1, -1, -1, -1, -1, /* 0x28 */
    -1, -1, -1, -1, -1, -1, -1, -1, /* 0x30 */
    -1, -1, -1, -1, -1, -1, -1, -1, /* 0x38 */
    -1, -1, -1, -1, -1, -1, -1, -1, /* 0x40 */
    -1, -1, -1, -1, -1, -1, -1, -1, /* 0x48 */
    -1, -1, -1, -1, -1, -1, -1, -1, /* 0x50 */
    -1, -1, -1, 0x3C, 0x2F, 0x3E, 0x14, -1, /* 0x58 */
    -1, -1, -1, -1, -1, -1, -1, -1, /* 0x60 */
    -1, -1, -1, -1, -1, -1, -1, -1, /* 0x68 */
    -1, -1, -1, -1, -1, -1, -1, -1, /* 0x70 */
    -1, -1, -1, 0x28, 0x40, 0x29, 0x3D, -1, /* 0x78 */
    -1, -1, -1, -1, -1, -1, -1, -1, /* 0x80 */
    -1, -1, -1, -1, -1, -1, -1, -1, /* 0x88 */
    -1, -1, -1, -1, -1, -1, -1, -1, /* 0x90 */
    -1, -1, -1, -1, -1, -1, -1, -1, /* 0x98 */
    -1, -1, -1, -1, -1, -1, -1, -1, /* 0xA0 */
    -1, -1, -1, -1, -1, -1, -1, -1, /* 0xA8 */
    -1, -1, -1, -1, -1, -1, -1, -1, /* 0xB0 */
    -1, -1, -1, -1, -1, -1, -1, -1, /* 0xB8 */
    -1, -1, -1, -1, -1, -1, -1, -1, /* 0xC0 */
    -1, -1, -1, -1, -1, -1, -1, -1, /* 0xC8 */
    -1, -1, -1, -1, -1, -1, -1, -1, /* 0xD0 */
    -1, -1, -1, -1, -1, -1, -1, -1, /* 0xD8 */
    -1, -1, -1, -1, -1, -1, -1, -1, /* 0xE0 */
    -1, -1, -1, -1, -1, -1, -1, -1, /* 0xE8 */
    -1, -1, -1, -1, -1, -1, -1, -1, /* 0xF0 */
    -1, -1, -1, -1, -1, -1, -1, -1, /* 0xF8 */
};
/* 7-bit ASCII -> GSM: as iso88591_to_gsm without "|" and the upper half. */
const int sevenbit_to_gsm[256] = {
    -1, -1, -1, -1, -1, -1, -1, -1, /* 0x00 */
    -1, -1, 0x0A, -1, -1, 0x0D, -1, -1, /* 0x08 */
    -1, -1, -1, -1, -1, -1, -1, -1, /* 0x10 */
    -1, -1, -1, -1, -1, -1, -1, -1, /* 0x18 */
    0x20, 0x21, 0x22, 0x23, 0x02, 0x25, 0x26, 0x27, /* 0x20 */
    0x28, 0x29, 0x2A, 0x2B, 0x2C, 0x2D, 0x2E, 0x2F, /* 0x28 */
    0x30, 0x31, 0x32, 0x33, 0x34, 0x35, 0x36, 0x37, /* 0x30 */
    0x38, 0x39, 0x3A, 0x3B, 0x3C, 0x3D, 0x3E, 0x3F, /* 0x38 */
    0x00, 0x41, 0x42, 0x43, 0x44, 0x45, 0x46, 0x47, /* 0x40 */
    0x48, 0x49, 0x4A, 0x4B, 0x4C, 0x4D, 0x4E, 0x4F, /* 0x48 */
    0x50, 0x51, 0x52, 0x53, 0x54, 0x55, 0x56, 0x57, /* 0x50 */
    0x58, 0x59, 0x5A, 0x1B, 0x1B, 0x1B, 0x1B, 0x11, /* 0x58 */
    -1, 0x61, 0x62, 0x63, 0x64, 0x65, 0x66, 0x67, /* 0x60 */
    0x68, 0x69, 0x6A, 0x6B, 0x6C, 0x6D, 0x6E, 0x6F, /* 0x68 */
    0x70, 0x71, 0x72, 0x73, 0x74, 0x75, 0x76, 0x77, /* 0x70 */
    0x78, 0x79, 0x7A, 0x1B, -1, 0x1B, 0x1B, -1, /* 0x78 */
    -1, -1, -1, -1, -1, -1, -1, -1, /* 0x80 */
    -1, -1, -1, -1, -1, -1, -1, -1, /* 0x88 */
    -1, -1, -1, -1, -1, -1, -1, -1, /* 0x90 */
    -1, -1, -1, -1, -1, -1, -1, -1, /* 0x98 */
    -1, -1, -1, -1, -1, -1, -1, -1, /* 0xA0 */
    -1, -1, -1, -1, -1, -1, -1, -1, /* 0xA8 */
    -1, -1, -1, -1, -1, -1, -1, -1, /* 0xB0 */
    -1, -1, -1, -1, -1, -1, -1, -1, /* 0xB8 */
    -1, -1, -1, -1, -1, -1, -1, -1, /* 0xC0 */
    -1, -1, -1, -1, -1, -1, -1, -1, /* 0xC8 */
    -1, -1, -1, -1, -1, -1, -1, -1, /* 0xD0 */
    -1, -1, -1, -1, -1, -1, -1, -1, /* 0xD8 */
    -1, -1, -1, -1, -1, -1, -1, -1, /* 0xE0 */
    -1, -1, -1, -1, -1, -1, -1, -1, /* 0xE8 */
    -1, -1, -1, -1, -1, -1, -1, -1, /* 0xF0 */
    -1, -1, -1, -1, -1, -1, -1, -1, /* 0xF8 */
};

} // extern "C"

namespace {

/* GSM code of the Greek capitals and the euro sign, which have no
 * ISO-8859-1 form; 0 when ch is none of them (0 itself is "@"). The euro
 * sign is escaped, the caller writes 0x1B before the code. */
int gsm_greek(uint32_t ch)
{
  switch (ch) {
  case 0x0393: return 0x13; /* Gamma */
  case 0x0394: return 0x10; /* Delta */
  case 0x0398: return 0x19; /* Theta */
  case 0x039B: return 0x14; /* Lambda */
  case 0x039E: return 0x1A; /* Xi */
  case 0x03A0: return 0x16; /* Pi */
  case 0x03A3: return 0x18; /* Sigma */
  case 0x03A6: return 0x12; /* Phi */
  case 0x03A8: return 0x17; /* Psi */
  case 0x03A9: return 0x15; /* Omega */
  case 0x20AC: return 0x65; /* euro, after an escape */
  default: return 0;
  }
}

void put_ucs2(TextSink &out, uint32_t ch)
{
  out.put((char)((ch >> 8) & 0xFF));
  out.put((char)(ch & 0xFF));
}

void put_utf8(TextSink &out, uint32_t ch)
{
  if (ch < 0x80) {
    out.put((char)ch);
  } else if (ch < 0x800) {
    out.put((char)(0xC0 | (ch >> 6)));
    out.put((char)(0x80 | (ch & 0x3F)));
  } else if (ch < 0x10000) {
    out.put((char)(0xE0 | (ch >> 12)));
    out.put((char)(0x80 | ((ch >> 6) & 0x3F)));
    out.put((char)(0x80 | (ch & 0x3F)));
  } else if (ch <= 0x10FFFF) {
    out.put((char)(0xF0 | (ch >> 18)));
    out.put((char)(0x80 | ((ch >> 12) & 0x3F)));
    out.put((char)(0x80 | ((ch >> 6) & 0x3F)));
    out.put((char)(0x80 | (ch & 0x3F)));
  }
}

/* UTF-16: one unit below 0x10000, else a surrogate pair. */
void put_utf16(TextSink &out, uint32_t ch)
{
  if (ch < 0x10000) {
    put_ucs2(out, ch);
  } else if (ch <= 0x10FFFF) {
    put_ucs2(out, 0xD800 + ((ch - 0x10000) >> 10));
    put_ucs2(out, 0xDC00 + ((ch - 0x10000) & 0x3FF));
  }
}

/* ISO-8859-1 (or 7-bit) byte to GSM. The second table is consulted only
 * when the first gave the escape, so a character without a first code
 * yields the replacement byte alone. */
inline void put_gsm_byte(TextSink &out, const int *first, unsigned b, char replacechar)
{
  int g = first[b];
  if (g < 0) {
    out.put(replacechar);
    return;
  }
  out.put((char)g);
  if (g == 0x1B && iso88591_to_gsm2[b] >= 0)
    out.put((char)iso88591_to_gsm2[b]);
}

/* Decodes unpacked GSM codes and hands each character's code point to
 * emit. */
template <typename Emit> void gsm_decode(const unsigned char *in, int len, Emit emit)
{
  const int *table = gsm_to_unicode;
  for (int i = 0; i < len; i++) {
    unsigned c = in[i];
    if (c >= 0x80)
      continue;
    int u = table[c];
    if (u == -2) {
      table = gsm_to_iso88591_2;
      continue;
    }
    if (u == -1)
      continue; /* the table choice stays as it was */
    emit((uint32_t)u);
    table = gsm_to_unicode;
  }
}

/* UTF-8 form of every GSM code, default table first, then the extension
 * table; built once on first use. len 0: no character; 0xFF: the escape. */
struct Utf8Form {
  uint8_t len;
  char bytes[3];
};

const Utf8Form *gsm_utf8_forms()
{
  static const auto forms = [] {
    struct Table {
      Utf8Form f[256];
    } t = {};
    for (int k = 0; k < 256; k++) {
      int u = k < 128 ? gsm_to_unicode[k] : gsm_to_iso88591_2[k - 128];
      Utf8Form &f = t.f[k];
      if (u == -2) {
        f.len = 0xFF;
      } else if (u < 0) {
        f.len = 0;
      } else if (u < 0x80) {
        f.len = 1;
        f.bytes[0] = (char)u;
      } else if (u < 0x800) {
        f.len = 2;
        f.bytes[0] = (char)(0xC0 | (u >> 6));
        f.bytes[1] = (char)(0x80 | (u & 0x3F));
      } else {
        f.len = 3;
        f.bytes[0] = (char)(0xE0 | (u >> 12));
        f.bytes[1] = (char)(0x80 | ((u >> 6) & 0x3F));
        f.bytes[2] = (char)(0x80 | (u & 0x3F));
      }
    }
    return t;
  }();
  return forms.f;
}

/* GSM to UTF-8 by table, with the escape rules of gsm_decode. */
void gsm_to_utf8(const unsigned char *in, int len, TextSink &out)
{
  const Utf8Form *forms = gsm_utf8_forms();
  int table = 0; /* 0 default, 128 extension */
  for (int i = 0; i < len; i++) {
    unsigned c = in[i];
    if (c >= 0x80)
      continue;
    const Utf8Form &f = forms[table + c];
    if (f.len == 0xFF) {
      table = 128;
      continue;
    }
    if (f.len == 0)
      continue;
    out.put3(f.bytes, f.len);
    table = 0;
  }
}

bool is_utf16_high(uint32_t u) { return u >= 0xD800 && u <= 0xDBFF; }
bool is_utf16_low(uint32_t u) { return u >= 0xDC00 && u <= 0xDFFF; }

uint32_t read_unit(conv_t *conv)
{
  const unsigned char *p = conv->in + conv->pos;
  conv->pos += 2;
  if (conv->swap == 1)
    return (uint32_t)p[0] | ((uint32_t)p[1] << 8);
  return ((uint32_t)p[0] << 8) | (uint32_t)p[1];
}

/* Calls emit for every code point of UTF-8 input, up to the end or the
 * first malformed sequence. ASCII bytes take a short path; a byte-order
 * mark never starts with one, so the reader's rules are unchanged. */
template <typename Emit> void utf8_each(const void *in, int len, Emit emit)
{
  conv_t conv;
  conv_init(&conv, in, len);
  while (conv.pos < conv.len) {
    uint32_t c = conv.in[conv.pos];
    if (c < 0x80) {
      conv.pos++;
      emit(c);
      continue;
    }
    uint32_t ch = get_utf8(&conv);
    if (ch == CONV_END)
      return;
    emit(ch);
  }
}

template <typename Emit> void ucs2_each(const void *in, int len, Emit emit)
{
  conv_t conv;
  conv_init(&conv, in, len);
  for (uint32_t ch; (ch = get_ucs2(&conv)) != CONV_END;)
    emit(ch);
}

/* Code points to ISO-8859-1: a run of characters Latin-1 lacks becomes one
 * blank, and nothing at the start of the text. */
class Latin1Runs {
public:
  explicit Latin1Runs(TextSink &out) : out_(out) {}
  void put(uint32_t ch)
  {
    if (ch < 256) {
      out_.put((char)ch);
      seen_latin_ = true;
      in_run_ = false;
    } else if (!in_run_) {
      in_run_ = true;
      if (seen_latin_)
        out_.put(' ');
    }
  }

private:
  TextSink &out_;
  bool seen_latin_ = false;
  bool in_run_ = false;
};

} // namespace

extern "C" {

const char *charset_name(int charcode)
{
  switch (charcode) {
  case CHARCODE_UNKNOWN: return "UNKNOWN";
  case CHARCODE_GSM7: return "GSM-7";
  case CHARCODE_8BIT: return "8BIT";
  case CHARCODE_LATIN1: return "ISO-8859-1";
  case CHARCODE_UCS2: return "UCS2";
  case CHARCODE_NUMERIC: return "NUMERIC";
  case CHARCODE_UTF8: return "UTF8";
  default: return "Unknown";
  }
}

int charcode_parse(const char *string)
{
  if (string == nullptr)
    return -1;
  char *end = nullptr;
  errno = 0;
  long v = strtol(string, &end, 0);
  if (*end == '\0') {
    if (errno != 0 || v < INT32_MIN || v > INT32_MAX)
      return -1;
    return (int)v;
  }
  static const struct {
    const char *name;
    int code;
  } names[] = {
      {"IA5", CHARCODE_GSM7},          {"GSM7", CHARCODE_GSM7},    {"GSM-7", CHARCODE_GSM7},
      {"8BIT", CHARCODE_8BIT},         {"LATIN1", CHARCODE_LATIN1}, {"LATIN-1", CHARCODE_LATIN1},
      {"ISO-8859-1", CHARCODE_LATIN1}, {"UCS2", CHARCODE_UCS2},    {"UCS-2", CHARCODE_UCS2},
      {"UTF8", CHARCODE_UTF8},         {"UTF-8", CHARCODE_UTF8},
  };
  for (const auto &n : names)
    if (strcasecmp(string, n.name) == 0)
      return n.code;
  return -1;
}

void conv_init(conv_t *conv, const void *in, int len)
{
  if (conv == nullptr)
    return;
  conv->swap = 2;
  conv->in = static_cast<const unsigned char *>(in);
  conv->pos = 0;
  conv->len = in != nullptr && len > 0 ? len : 0;
}

uint32_t get_utf8(conv_t *conv)
{
  if (conv == nullptr || conv->in == nullptr)
    return CONV_END;
  const unsigned char *in = conv->in;
  // A byte-order mark is one only at the start of the text; later it is
  // the character U+FEFF.
  if (conv->pos == 0 && conv->len > 3 && in[0] == 0xEF && in[1] == 0xBB && in[2] == 0xBF)
    conv->pos += 3;
  if (conv->pos >= conv->len)
    return CONV_END;
  uint32_t b = in[conv->pos++];
  if (b < 0x80)
    return b;
  int extra;
  uint32_t ch;
  if (b < 0xC0)
    return CONV_END;
  else if (b < 0xE0)
    extra = 1, ch = b & 0x1F;
  else if (b < 0xF0)
    extra = 2, ch = b & 0x0F;
  else if (b < 0xF8)
    extra = 3, ch = b & 0x07;
  else if (b < 0xFC)
    extra = 4, ch = b & 0x03;
  else if (b < 0xFE)
    extra = 5, ch = b & 0x01;
  else
    extra = 6, ch = 0;
  while (extra-- > 0) {
    if (conv->pos >= conv->len)
      return CONV_END;
    uint32_t c = in[conv->pos++];
    if ((c & 0xC0) != 0x80)
      return CONV_END;
    ch = (ch << 6) | (c & 0x3F);
  }
  return ch;
}

uint32_t get_ucs2(conv_t *conv)
{
  if (conv == nullptr || conv->in == nullptr)
    return CONV_END;
  while (conv->pos + 2 <= conv->len) {
    uint32_t u = read_unit(conv);
    if (conv->swap == 2) {
      /* Only the first unit can be a byte-order mark and fix the order;
       * U+FEFF and U+FFFE later in the text are characters, so that
       * text from any submitter never turns the rest of a message into
       * other characters. */
      conv->swap = 0;
      if (u == 0xFEFF)
        continue;
      if (u == 0xFFFE) {
        conv->swap = 1;
        continue;
      }
    }
    if (!is_utf16_high(u) && !is_utf16_low(u))
      return u;
    /* A surrogate pairs with the complementary one right after it, in
     * either order; a lone surrogate is dropped. */
    if (conv->pos + 2 <= conv->len) {
      int save = conv->pos;
      uint32_t v = read_unit(conv);
      if (is_utf16_high(u) && is_utf16_low(v))
        return 0x10000 + ((u - 0xD800) << 10) + (v - 0xDC00);
      if (is_utf16_low(u) && is_utf16_high(v))
        return 0x10000 + ((v - 0xD800) << 10) + (u - 0xDC00);
      conv->pos = save;
    }
  }
  conv->pos = conv->len;
  return CONV_END;
}

void ucs2_foreach(const void *in, int len, ucs2_foreach_func func, void *obj)
{
  if (in == nullptr || func == nullptr)
    return;
  conv_t conv;
  conv_init(&conv, in, len);
  for (uint32_t ch; (ch = get_ucs2(&conv)) != CONV_END;)
    func(obj, ch);
}

int vbuf_append_utf8(vbuf_t *vbuf, int ch)
{
  if (vbuf == nullptr)
    return 0;
  TextSink out(vbuf);
  put_utf8(out, (uint32_t)ch);
  return out.length();
}

int vbuf_append_utf16(vbuf_t *vbuf, uint32_t ch)
{
  if (vbuf == nullptr)
    return 0;
  TextSink out(vbuf);
  put_utf16(out, ch);
  return out.length();
}

int vbuf_append_gsm7(vbuf_t *vbuf, uint32_t ch)
{
  if (vbuf == nullptr)
    return 0;
  TextSink out(vbuf);
  if (ch <= 0xFF) {
    if (iso88591_to_gsm[ch] >= 0)
      put_gsm_byte(out, iso88591_to_gsm, ch, ' ');
  } else if (int g = gsm_greek(ch); g != 0) {
    if (ch == 0x20AC)
      out.put((char)0x1B);
    out.put((char)g);
  }
  return out.length();
}

void conv_iso88591_to_gsm(const void *in, int len, vbuf_t *out, char replacechar)
{
  if (in == nullptr || out == nullptr)
    return;
  const unsigned char *p = static_cast<const unsigned char *>(in);
  TextSink sink(out);
  for (int i = 0; i < len; i++)
    if (p[i] != '\r')
      put_gsm_byte(sink, iso88591_to_gsm, p[i], replacechar);
}

void conv_7bit_to_gsm(const void *in, int len, vbuf_t *out, char replacechar)
{
  if (in == nullptr || out == nullptr)
    return;
  const unsigned char *p = static_cast<const unsigned char *>(in);
  TextSink sink(out);
  for (int i = 0; i < len; i++)
    if (p[i] != '\r')
      put_gsm_byte(sink, sevenbit_to_gsm, p[i], replacechar);
}

void conv_gsm_to_iso88591(const void *in, int len, vbuf_t *out, char replacechar)
{
  if (in == nullptr || out == nullptr)
    return;
  TextSink sink(out);
  gsm_decode(static_cast<const unsigned char *>(in), len,
             [&](uint32_t u) { sink.put(u < 256 ? (char)u : replacechar); });
}

void conv_gsm_to_ucs2(const void *in, int len, vbuf_t *out)
{
  if (in == nullptr || out == nullptr)
    return;
  TextSink sink(out);
  gsm_decode(static_cast<const unsigned char *>(in), len, [&](uint32_t u) { put_ucs2(sink, u); });
}

void conv_latin1_to_ucs2(const void *in, int len, vbuf_t *out)
{
  if (in == nullptr || out == nullptr)
    return;
  const unsigned char *p = static_cast<const unsigned char *>(in);
  TextSink sink(out);
  for (int i = 0; i < len; i++) {
    sink.put('\0');
    sink.put((char)p[i]);
  }
}

void conv_ucs2_to_latin1(const void *in, int len, vbuf_t *out)
{
  if (in == nullptr || out == nullptr)
    return;
  TextSink sink(out);
  Latin1Runs latin(sink);
  ucs2_each(in, len, [&](uint32_t ch) { latin.put(ch); });
}

void conv_ucs2_to_utf8(const void *in, int len, vbuf_t *out)
{
  if (in == nullptr || out == nullptr)
    return;
  TextSink sink(out);
  ucs2_each(in, len, [&](uint32_t ch) { put_utf8(sink, ch); });
}

void conv_utf8_to_ucs2(const void *in, int len, vbuf_t *out)
{
  if (in == nullptr || out == nullptr)
    return;
  TextSink sink(out);
  bool started = false;
  utf8_each(in, len, [&](uint32_t ch) {
    /* Characters beyond the 16-bit plane travel as surrogate pairs rather
     * than losing their upper bits. Before the first character, U+FEFF is
     * a byte-order mark and goes; U+FFFE there would read back as a
     * reversed mark, so a mark ahead of it keeps it a character. */
    if (!started) {
      if (ch == 0xFEFF)
        return;
      if (ch == 0xFFFE)
        put_utf16(sink, 0xFEFF);
      started = true;
    }
    put_utf16(sink, ch);
  });
}

int utf8_valid(const void *text, int len)
{
  const unsigned char *s = static_cast<const unsigned char *>(text);
  if (s == nullptr)
    return len <= 0;
  for (int i = 0; i < len;) {
    const unsigned c = s[i];
    int n;
    unsigned lo = 0x80, hi = 0xBF;
    if (c < 0x80) {
      i++;
      continue;
    } else if (c >= 0xC2 && c <= 0xDF) {
      n = 1;
    } else if (c >= 0xE0 && c <= 0xEF) {
      n = 2;
      lo = c == 0xE0 ? 0xA0 : 0x80;
      hi = c == 0xED ? 0x9F : 0xBF;
    } else if (c >= 0xF0 && c <= 0xF4) {
      n = 3;
      lo = c == 0xF0 ? 0x90 : 0x80;
      hi = c == 0xF4 ? 0x8F : 0xBF;
    } else {
      return 0;
    }
    if (len - i - 1 < n || s[i + 1] < lo || s[i + 1] > hi)
      return 0;
    for (int k = 2; k <= n; k++)
      if ((s[i + k] & 0xC0) != 0x80)
        return 0;
    i += n + 1;
  }
  return 1;
}

void conv_utf8_to_latin1(const void *in, int len, vbuf_t *out, char replacechar)
{
  if (in == nullptr || out == nullptr)
    return;
  TextSink sink(out);
  utf8_each(in, len, [&](uint32_t ch) { sink.put(ch < 256 ? (char)ch : replacechar); });
}

void conv_utf8_to_gsm(const void *in, int len, vbuf_t *out, char replacechar)
{
  if (in == nullptr || out == nullptr)
    return;
  TextSink sink(out);
  utf8_each(in, len, [&](uint32_t ch) {
    if (ch <= 0xFF)
      put_gsm_byte(sink, iso88591_to_gsm, ch, replacechar);
    else
      sink.put(replacechar);
  });
}

/* The conversions that the matrix describes in two steps through UCS-2 or
 * UTF-8 run here in one pass with the same result: the intermediate form
 * never holds a character the second step would treat differently. */
void xstrcharset2(const void *orig, int len, int origset, int destset, vbuf_t *result)
{
  if (orig == nullptr || result == nullptr || len <= 0)
    return;
  if (origset == destset) {
    vbuf_append2(result, orig, len);
    return;
  }
  const unsigned char *in = static_cast<const unsigned char *>(orig);
  auto cannot = [&](bool logit) {
    if (logit)
      xlog((int)XF_GENERAL + XL_DEBUG, "%s: Can't convert from charset %d to %d\n", "xstrcharset2",
           origset, destset);
  };
  switch (destset) {
  case CHARCODE_UNKNOWN:
  case CHARCODE_LATIN1:
    switch (origset) {
    case CHARCODE_UNKNOWN:
    case CHARCODE_8BIT:
    case CHARCODE_LATIN1: vbuf_append2(result, orig, len); break;
    case CHARCODE_GSM7: conv_gsm_to_iso88591(orig, len, result, ' '); break;
    case CHARCODE_UCS2: conv_ucs2_to_latin1(orig, len, result); break;
    case CHARCODE_UTF8: { /* UTF-8 -> UCS-2 -> ISO-8859-1 */
      TextSink sink(result);
      Latin1Runs latin(sink);
      utf8_each(orig, len, [&](uint32_t ch) {
        if (ch != 0xFEFF)
          latin.put(ch);
      });
      break;
    }
    default: cannot(true);
    }
    break;
  case CHARCODE_GSM7:
    switch (origset) {
    case CHARCODE_UNKNOWN:
    case CHARCODE_8BIT: vbuf_append2(result, orig, len); break;
    case CHARCODE_LATIN1: conv_iso88591_to_gsm(orig, len, result, ' '); break;
    case CHARCODE_UCS2: { /* UCS-2 -> UTF-8 -> GSM */
      TextSink sink(result);
      ucs2_each(orig, len, [&](uint32_t ch) {
        if (ch <= 0xFF)
          put_gsm_byte(sink, iso88591_to_gsm, ch, ' ');
        else
          sink.put(' ');
      });
      break;
    }
    case CHARCODE_UTF8: conv_utf8_to_gsm(orig, len, result, ' '); break;
    default: cannot(false);
    }
    break;
  case CHARCODE_UCS2:
    switch (origset) {
    case CHARCODE_UNKNOWN:
    case CHARCODE_LATIN1: conv_latin1_to_ucs2(orig, len, result); break;
    case CHARCODE_GSM7: conv_gsm_to_ucs2(orig, len, result); break;
    case CHARCODE_8BIT: vbuf_append2(result, orig, len); break;
    case CHARCODE_UTF8: conv_utf8_to_ucs2(orig, len, result); break;
    default: cannot(false);
    }
    break;
  case CHARCODE_UTF8:
    switch (origset) {
    case CHARCODE_UNKNOWN:
    case CHARCODE_LATIN1: { /* ISO-8859-1 -> UCS-2 -> UTF-8 */
      TextSink sink(result);
      for (int i = 0; i < len; i++)
        put_utf8(sink, in[i]);
      break;
    }
    case CHARCODE_GSM7: { /* GSM -> UCS-2 -> UTF-8 */
      TextSink sink(result);
      gsm_to_utf8(in, len, sink);
      break;
    }
    case CHARCODE_8BIT: vbuf_append2(result, orig, len); break;
    case CHARCODE_UCS2: conv_ucs2_to_utf8(orig, len, result); break;
    default: cannot(true);
    }
    break;
  default: /* 8BIT and every other destination take the bytes as they are */
    vbuf_append2(result, orig, len);
  }
}

int charset_decode_named(const char *name, const void *in, int len, vbuf_t *utf8)
{
  // The name comes from outside (a mail's charset): a long one or one
  // with a slash (which would carry iconv's //IGNORE and //TRANSLIT
  // flags) names no character set.
  constexpr size_t kMaxName = 64;
  if (name == nullptr || *name == '\0' || strlen(name) > kMaxName || strchr(name, '/') != nullptr ||
      utf8 == nullptr || len < 0 || (in == nullptr && len > 0)) {
    errno = EINVAL;
    return -1;
  }
  iconv_t cd = iconv_open("UTF-8", name);
  if (cd == reinterpret_cast<iconv_t>(-1)) {
    errno = EINVAL;
    return -1;
  }
  char *src = const_cast<char *>(static_cast<const char *>(in));
  size_t left = static_cast<size_t>(len);
  char chunk[4096];
  // One call into a chunk of output: 0 all converted, 1 the chunk is
  // full, -1 a byte sequence the set does not have (or one cut short at
  // the end). Without input it ends a stateful encoding's shift state.
  auto step = [&](char **from, size_t *fromleft) {
    char *dst = chunk;
    size_t room = sizeof chunk;
    size_t n = iconv(cd, from, fromleft, &dst, &room);
    int err = errno;
    vbuf_append2(utf8, chunk, static_cast<int>(dst - chunk));
    if (n != static_cast<size_t>(-1))
      return 0;
    return err == E2BIG ? 1 : -1;
  };
  int rc;
  while ((rc = step(&src, &left)) == 1) {
  }
  if (rc == 0)
    while ((rc = step(nullptr, nullptr)) == 1) {
    }
  iconv_close(cd);
  if (rc != 0)
    errno = EILSEQ;
  return rc;
}

vbuf_t *xstrcharset(const void *orig, int len, int origset, int destset)
{
  vbuf_t *result = vbuf_create(len, 0);
  xstrcharset2(orig, len, origset, destset, result);
  return result;
}

int xstrshrink(const void *msg, int msglen, char **newmsg, int *newlen, int desired_charcode,
               int *newcharcode)
{
  if (newmsg != nullptr)
    *newmsg = nullptr;
  if (msg == nullptr || newmsg == nullptr || msglen < 0 || msglen % 2 != 0)
    return -1;
  conv_t conv;
  conv_init(&conv, msg, msglen);
  for (uint32_t ch; (ch = get_ucs2(&conv)) != CONV_END;) {
    bool fits;
    if (desired_charcode == CHARCODE_GSM7) {
      fits = (ch <= 0xFF && iso88591_to_gsm[ch] >= 0) || gsm_greek(ch) != 0;
      if (!fits && ch <= 0xFF)
        xlog((int)XF_GENERAL + XL_DEBUG2, "%s: IA5 doesn't contain the character at %d: %d\n",
             "xstrshrink", conv.pos, (int)ch);
    } else if (desired_charcode == CHARCODE_LATIN1) {
      fits = ch < 256 || ch == 0x20AC;
    } else {
      fits = ch < 256;
    }
    if (!fits)
      return -1;
  }

  vbuf_t out;
  vbuf_init3(&out, msglen / 2, 0);
  conv_init(&conv, msg, msglen);
  for (uint32_t ch; (ch = get_ucs2(&conv)) != CONV_END;) {
    if (desired_charcode == CHARCODE_GSM7)
      vbuf_append_gsm7(&out, ch);
    else if (desired_charcode == CHARCODE_LATIN1 && ch == 0x20AC)
      vbuf_appendbyte(&out, (char)0xA4);
    else
      vbuf_appendbyte(&out, (char)ch);
  }
  if (newlen != nullptr)
    *newlen = (int)out.len;
  if (newcharcode != nullptr)
    *newcharcode = desired_charcode;
  *newmsg = vbuf_steal(&out);
  vbuf_freeptr(&out);
  return 0;
}

} // extern "C"
