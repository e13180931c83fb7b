/*
 * http_text.cpp - outside text into JSON strings and XML character data.
 *
 * The one idea: every input is read character by character as UTF-8 where
 * it is valid UTF-8 and as ISO-8859-1 byte by byte where it is not, and
 * each character is then written in the escaped form the document needs.
 * The output is valid in its format for any input.
 */
#include "http_text.h"
#include "xstring.h"

#include <cstdint>

namespace {

/* The character at s[*i] (advancing *i): a valid UTF-8 sequence (no
 * overlong form, no surrogate) as its code point, any other byte as
 * itself. */
uint32_t next_char(const unsigned char *s, int len, int *i)
{
  const unsigned char b = s[*i];
  const int n = b >= 0xC2 && b <= 0xDF ? 1 : b >= 0xE0 && b <= 0xEF ? 2 : b >= 0xF0 && b <= 0xF4 ? 3 : 0;
  if (n == 0 || *i + n >= len) {
    (*i)++;
    return b;
  }
  uint32_t ch = b & (0x3F >> n);
  for (int k = 1; k <= n; k++) {
    const unsigned char c = s[*i + k];
    if ((c & 0xC0) != 0x80) {
      (*i)++;
      return b;
    }
    ch = ch << 6 | (c & 0x3F);
  }
  const uint32_t least = n == 1 ? 0x80 : n == 2 ? 0x800 : 0x10000;
  if (ch < least || ch > 0x10FFFF || (ch >= 0xD800 && ch <= 0xDFFF)) {
    (*i)++;
    return b;
  }
  *i += n + 1;
  return ch;
}

void put_utf8(vbuf_t *out, uint32_t ch)
{
  char buf[4];
  int n;
  if (ch < 0x80) {
    buf[0] = (char)ch;
    n = 1;
  } else if (ch < 0x800) {
    buf[0] = (char)(0xC0 | ch >> 6);
    buf[1] = (char)(0x80 | (ch & 0x3F));
    n = 2;
  } else if (ch < 0x10000) {
    buf[0] = (char)(0xE0 | ch >> 12);
    buf[1] = (char)(0x80 | ((ch >> 6) & 0x3F));
    buf[2] = (char)(0x80 | (ch & 0x3F));
    n = 3;
  } else {
    buf[0] = (char)(0xF0 | ch >> 18);
    buf[1] = (char)(0x80 | ((ch >> 12) & 0x3F));
    buf[2] = (char)(0x80 | ((ch >> 6) & 0x3F));
    buf[3] = (char)(0x80 | (ch & 0x3F));
    n = 4;
  }
  vbuf_append2(out, buf, n);
}

/* Reads the text character by character and hands each to put, which
 * returns true when it took care of the character (wrote it escaped or
 * left it out); every other character is written as UTF-8. */
template <typename Put>
void write_text(vbuf_t *out, const char *text, int len, Put put)
{
  if (out == nullptr || text == nullptr)
    return;
  const auto *s = reinterpret_cast<const unsigned char *>(text);
  for (int i = 0; i < len;) {
    const uint32_t ch = next_char(s, len, &i);
    if (!put(ch))
      put_utf8(out, ch);
  }
}

} // namespace

extern "C" {

void http_append_json_text(vbuf_t *out, const char *text, int len)
{
  write_text(out, text, len, [out](uint32_t ch) {
    switch (ch) {
    case '"':
      vbuf_append(out, "\\\"");
      return true;
    case '\\':
      vbuf_append(out, "\\\\");
      return true;
    case '\n':
      vbuf_append(out, "\\n");
      return true;
    case '\r':
      vbuf_append(out, "\\r");
      return true;
    case '\t':
      vbuf_append(out, "\\t");
      return true;
    default:
      break;
    }
    if (ch < 0x20 || ch == 0x7F) {
      char esc[8];
      snprintf(esc, sizeof esc, "\\u%04X", (unsigned)ch);
      vbuf_append(out, esc);
      return true;
    }
    return false;
  });
}

void http_append_xml_text(vbuf_t *out, const char *text, int len)
{
  write_text(out, text, len, [out](uint32_t ch) {
    switch (ch) {
    case '<':
      vbuf_append(out, "&lt;");
      return true;
    case '>':
      vbuf_append(out, "&gt;");
      return true;
    case '&':
      vbuf_append(out, "&amp;");
      return true;
    case '"':
      vbuf_append(out, "&quot;");
      return true;
    case '\'':
      vbuf_append(out, "&apos;");
      return true;
    default:
      break;
    }
    // Characters XML cannot carry in any form are left out.
    return (ch < 0x20 && ch != '\t' && ch != '\n' && ch != '\r') || ch == 0xFFFE || ch == 0xFFFF;
  });
}

} // extern "C"
