/*
 * xstring.cpp - text encoders and small string utilities: hexadecimal,
 * Base64, quoted-printable, the escaping appenders for URLs, XML, JSON and
 * SQL-style quoting, trimming and glob-style wildcard matching.
 *
 * Every encoder writes upper-case hexadecimal. The appenders write through
 * a TextSink, so a buffer's maximum length cuts their output exactly as if
 * each piece had been appended on its own.
 */
#include "xstring.h"
#include "xlog.h"
#include "textsink.h"

#include <cerrno>

using quz::TextSink;

namespace {

constexpr char kHex[] = "0123456789ABCDEF";

/* White space of the C locale, independent of the process locale. */
inline bool is_space(unsigned char c)
{
  // NUL is not in the set, so loops that skip white space forward stop at a string's terminator
  // without a test of their own.
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// Writes two digits even for small values: 0x0A becomes "0A". Quoted-printable and URL escapes
// both need this fixed width.
inline void put_hexbyte(TextSink &out, unsigned char b)
{
  out.put(kHex[b >> 4]);
  out.put(kHex[b & 0x0F]);
}

/* "&#x" + hexadecimal without leading zeros + ";". */
void put_charref(TextSink &out, uint32_t ch)
{
  // The longest result is "&#x", eight digits, ";" and the terminator, 13 bytes in all, so
  // snprintf cannot truncate and n is the true length.
  char buf[16];
  int n = snprintf(buf, sizeof buf, "&#x%X;", (unsigned)ch);
  out.put(buf, (size_t)n);
}

// Takes a code point, not a UTF-8 byte. What it writes is pure ASCII, so the result reads the same
// in any ASCII-based encoding of the document.
void put_cdata_char(TextSink &out, uint32_t ch)
{
  switch (ch) {
  case '"': out.put("&quot;", 6); return;
  case '&': out.put("&amp;", 5); return;
  case '\'': out.put("&apos;", 6); return;
  case '<': out.put("&lt;", 4); return;
  case '>': out.put("&gt;", 4); return;
  default: break;
  }
  // A line feed becomes "&#xA;" and 0xE9 becomes "&#xE9;". As a reference, a line break or tab
  // inside an attribute value is not normalized to a space by an XML parser.
  if (ch < 0x20 || ch >= 0x80)
    put_charref(out, ch);
  else
    out.put((char)ch);
}

void put_json_char(TextSink &out, uint32_t ch)
{
  switch (ch) {
  case '\b': out.put("\\b", 2); return;
  case '\t': out.put("\\t", 2); return;
  case '\n': out.put("\\n", 2); return;
  case '\f': out.put("\\f", 2); return;
  case '\r': out.put("\\r", 2); return;
  case '/': out.put("\\/", 2); return;
  case '"': out.put("\\\"", 2); return;
  case '\\': out.put("\\\\", 2); return;
  default: break;
  }
  if (ch < 0x20 || (ch >= 0x80 && ch <= 0xFFFF)) {
    char buf[8] = {'\\', 'u', kHex[(ch >> 12) & 0xF], kHex[(ch >> 8) & 0xF], kHex[(ch >> 4) & 0xF],
                   kHex[ch & 0xF]};
    out.put(buf, 6);
  } else if (ch < 0x80) {
    out.put((char)ch);
  } else if (ch <= 0x10FFFF) {
    // A code point above 0xFFFF does not fit four digits, so it is written raw as four UTF-8
    // bytes: 0x1F600 gives F0 9F 98 80. A value above 0x10FFFF writes nothing.
    out.put((char)(0xF0 | (ch >> 18)));
    out.put((char)(0x80 | ((ch >> 12) & 0x3F)));
    out.put((char)(0x80 | ((ch >> 6) & 0x3F)));
    out.put((char)(0x80 | (ch & 0x3F)));
  }
}

} // namespace

extern "C" {

// Maps a character to its digit value, in either letter case, or to -1. The 256 entries cover each
// unsigned char value, so callers must cast first: a plain char may be negative. The element type
// is explicitly signed so that the -1 entries test as < 0 on platforms where char is unsigned.
const signed char index_hex[256] = {
    -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, /* 0x00 */
    -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, /* 0x10 */
    -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, /* 0x20 */
    0,  1,  2,  3,  4,  5,  6,  7,  8,  9,  -1, -1, -1, -1, -1, -1, /* 0x30 */
    -1, 10, 11, 12, 13, 14, 15, -1, -1, -1, -1, -1, -1, -1, -1, -1, /* 0x40 */
    -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, /* 0x50 */
    -1, 10, 11, 12, 13, 14, 15, -1, -1, -1, -1, -1, -1, -1, -1, -1, /* 0x60 */
    -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, /* 0x70 */
    -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, /* 0x80 */
    -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, /* 0x90 */
    -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, /* 0xA0 */
    -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, /* 0xB0 */
    -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, /* 0xC0 */
    -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, /* 0xD0 */
    -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, /* 0xE0 */
    -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, /* 0xF0 */
};

// The array size of 65 is the 64 digits plus the terminator; a 6-bit value is the index.
const char basis_64[65] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// The inverse of basis_64, with -1 for characters outside the alphabet. It has just 128 entries,
// so a byte must be checked to be below 0x80 before it is used as an index.
const signed char index_64[128] = {
    -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, /* 0x00 */
    -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, /* 0x10 */
    -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, 62, -1, -1, -1, 63, /* 0x20 */
    52, 53, 54, 55, 56, 57, 58, 59, 60, 61, -1, -1, -1, -1, -1, -1, /* 0x30 */
    -1, 0,  1,  2,  3,  4,  5,  6,  7,  8,  9,  10, 11, 12, 13, 14, /* 0x40 */
    15, 16, 17, 18, 19, 20, 21, 22, 23, 24, 25, -1, -1, -1, -1, -1, /* 0x50 */
    -1, 26, 27, 28, 29, 30, 31, 32, 33, 34, 35, 36, 37, 38, 39, 40, /* 0x60 */
    41, 42, 43, 44, 45, 46, 47, 48, 49, 50, 51, -1, -1, -1, -1, -1, /* 0x70 */
};

/* ---- hexadecimal ------------------------------------------------------- */

int hex_encode2(char *buf, const void *text, int len)
{
  // The caller provides 2 * len + 1 characters in buf. The buffer must not overlap text, because
  // output runs ahead of input and would overwrite bytes not yet read.
  if (buf == nullptr)
    return 0;
  if (text == nullptr || len <= 0) {
    buf[0] = '\0';
    return 0;
  }
  const unsigned char *p = static_cast<const unsigned char *>(text);
  for (int i = 0; i < len; i++) {
    buf[2 * i] = kHex[p[i] >> 4];
    buf[2 * i + 1] = kHex[p[i] & 0x0F];
  }
  buf[2 * len] = '\0';
  return 2 * len;
}

// Needs 3 * len characters in buf: two digits a byte, len - 1 spaces and the terminator. The bytes
// 01 AB give "01 AB" and a return value of 5.
int hex_encode3(char *buf, const void *text, int len)
{
  if (buf == nullptr)
    return 0;
  if (text == nullptr || len <= 0) {
    buf[0] = '\0';
    return 0;
  }
  const unsigned char *p = static_cast<const unsigned char *>(text);
  char *o = buf;
  for (int i = 0; i < len; i++) {
    if (i > 0)
      *o++ = ' ';
    *o++ = kHex[p[i] >> 4];
    *o++ = kHex[p[i] & 0x0F];
  }
  *o = '\0';
  return (int)(o - buf);
}

// Here len counts digits, not bytes, and out needs len / 2 + 1 bytes. The result may contain zero
// bytes, so its size is the return value and not strlen(out).
int hex_decode2(const char *in, char *out, int len)
{
  // An odd digit count leaves out untouched, while a null or empty input sets it to the empty
  // string; both return 0.
  if (out == nullptr || len % 2 != 0)
    return 0;
  if (in == nullptr || len <= 0) {
    out[0] = '\0';
    return 0;
  }
  int n = len / 2;
  for (int i = 0; i < n; i++) {
    /* Both digits are read before the byte is written: out may be in. */
    int hi = index_hex[(unsigned char)in[2 * i]];
    int lo = index_hex[(unsigned char)in[2 * i + 1]];
    // One bad digit turns the whole byte into 0 and decoding goes on, so "414G42" gives 41 00 42
    // and returns 3. The return value does not reveal bad digits; valid_hexmessage can check for
    // them beforehand.
    out[i] = (hi < 0 || lo < 0) ? 0 : (char)((hi << 4) | lo);
  }
  out[n] = '\0';
  return n;
}

int hex_decode(const char *in, char *out)
{
  if (in == nullptr) {
    if (out != nullptr)
      out[0] = '\0';
    return 0;
  }
  return hex_decode2(in, out, (int)strlen(in));
}

// Accepts what hex_decode can turn into whole bytes: digits in either case and an even count. A
// null or empty message counts as valid.
int valid_hexmessage(const char *message)
{
  if (message == nullptr)
    return 1;
  size_t n = 0;
  for (; message[n] != '\0'; n++)
    if (index_hex[(unsigned char)message[n]] < 0)
      return 0;
  return n % 2 == 0;
}

char *xitox(int val, char *buf, int ndigits, char c)
{
  if (buf == nullptr)
    return buf;
  // The sign of ndigits selects the mode. A positive value writes that many characters and a
  // terminator, so buf needs ndigits + 1; a negative one overwrites a field of -ndigits characters
  // without terminating it; zero takes the width from the string already in buf.
  int width = ndigits > 0 ? ndigits : ndigits < 0 ? -ndigits : (int)strlen(buf);
  // Just the low 16 bits are shown, so at most four digits are significant and a wider field is
  // filled with c on the left.
  unsigned v = (unsigned)val & 0xFFFFu;
  for (int i = width - 1; i >= 0; i--) {
    // Digits are placed from the right. The last position gets a digit even when the value is 0.
    // With ndigits 4 and c '0', 0x1A becomes "001A"; with c ' ', 0 becomes three spaces and "0".
    if (i == width - 1 || v != 0) {
      buf[i] = kHex[v & 0xF];
      v >>= 4;
    } else {
      buf[i] = c;
    }
  }
  if (ndigits > 0)
    buf[ndigits] = '\0';
  return buf;
}

int vbuf_appendhex2(vbuf_t *vbuf, const void *text, int len)
{
  if (vbuf == nullptr)
    return 0;
  if (text == nullptr || len <= 0)
    return (int)vbuf->len;
  /* Written in place: the hexadecimal appenders are not cut at maxlen. */
  vbuf_ensure(vbuf, 2u * (unsigned)len);
  const unsigned char *p = static_cast<const unsigned char *>(text);
  // ptr is read after vbuf_ensure, not before, so that a buffer moved by growing is still
  // addressed correctly.
  char *o = vbuf->ptr + vbuf->len;
  for (int i = 0; i < len; i++) {
    *o++ = kHex[p[i] >> 4];
    *o++ = kHex[p[i] & 0x0F];
  }
  // len must be advanced before the terminator is placed, as the terminator goes just behind the
  // counted text. The return value is the total length of the buffer, not the number of characters
  // added.
  vbuf->len += 2u * (unsigned)len;
  vbuf->ptr[vbuf->len] = '\0';
  return (int)vbuf->len;
}

int vbuf_appendhex(vbuf_t *vbuf, const char *text)
{
  if (vbuf == nullptr || text == nullptr)
    return 0;
  return vbuf_appendhex2(vbuf, text, (int)strlen(text));
}

/* ---- Base64 ------------------------------------------------------------ */

int xsto64(const void *inbuf, int len, vbuf_t *outbuf)
{
  if (outbuf == nullptr)
    return 0;
  if (inbuf == nullptr || len <= 0)
    return (int)outbuf->len;
  const unsigned char *p = static_cast<const unsigned char *>(inbuf);
  TextSink out(outbuf);
  int line = 0;
  // Three bytes form 24 bits, which are cut into four 6-bit digits. A short last group is filled
  // with zero bits and "=": "Man" gives "TWFu", "Ma" gives "TWE=" and "M" gives "TQ==".
  for (int i = 0; i < len; i += 3) {
    int n = len - i < 3 ? len - i : 3;
    uint32_t bits = (uint32_t)p[i] << 16;
    if (n > 1)
      bits |= (uint32_t)p[i + 1] << 8;
    if (n > 2)
      bits |= p[i + 2];
    char group[4] = {basis_64[(bits >> 18) & 0x3F], basis_64[(bits >> 12) & 0x3F],
                     n > 1 ? basis_64[(bits >> 6) & 0x3F] : '=', n > 2 ? basis_64[bits & 0x3F] : '='};
    out.put(group, 4);
    line += 4;
    // 72 characters stand for 54 input bytes. The break follows a full line at once, so an input
    // of exactly 54 bytes ends with CR LF, while one of 53 does not. The count starts at 0 for
    // each call, whatever outbuf already holds.
    if (line == 72) {
      out.put("\r\n", 2);
      line = 0;
    }
  }
  return out.length();
}

int xsfrom64(const char *src, vbuf_t *dest)
{
  if (dest == nullptr)
    return 0;
  if (src == nullptr)
    return (int)dest->len;
  TextSink out(dest);
  const unsigned char *p = reinterpret_cast<const unsigned char *>(src);
  for (;;) {
    // White space is skipped only ahead of a group of four. The line breaks of xsto64 fall there,
    // because 72 is a multiple of four.
    while (*p != '\0' && is_space(*p))
      p++;
    uint32_t bits = 0;
    int k = 0;
    bool stop = false;
    while (k < 4) {
      // "=" ends the data just as the terminator does; whatever follows it is not read.
      if (*p == '\0' || *p == '=') {
        stop = true;
        break;
      }
      /* Characters outside the alphabet are not detected. */
      int v = *p < 0x80 ? index_64[*p] : -1;
      bits = (bits << 6) | ((unsigned)v & 0x3Fu);
      k++;
      p++;
    }
    /* k characters complete k - 1 bytes of a cut group. */
    bits <<= 6 * (4 - k);
    // The shift above moves the first digit to the top of the 24 bits, so the bytes sit at the
    // same place for each k. "TWE=" has k = 3 and yields "Ma". A single digit carries just 6 bits,
    // less than a byte, and yields nothing.
    if (k >= 2)
      out.put((char)(bits >> 16));
    if (k >= 3)
      out.put((char)(bits >> 8));
    if (k == 4)
      out.put((char)bits);
    if (stop || k < 4)
      break;
  }
  return out.length();
}

/* ---- quoted-printable -------------------------------------------------- */

int xtoqp(const void *srcp, int len, vbuf_t *dest)
{
  if (dest == nullptr)
    return 0;
  if (srcp == nullptr || len <= 0)
    return (int)dest->len;
  const unsigned char *src = static_cast<const unsigned char *>(srcp);
  TextSink out(dest);
  int count = 0; /* characters on the current output line */
  int prev = 0;  /* the previous input byte; an encoded byte counts as 'A',
                    a soft break as LF */
  for (int i = 0; i < len; i++) {
    unsigned char c = src[i];
    /* A CR LF pair is one line end, taken whole: a soft break between its
     * two bytes would make the reader's text CR CR LF. */
    const bool crlf = c == '\r' && i + 1 < len && src[i + 1] == '\n';
    if (c == '\n' || crlf) {
      // White space at the end of an encoded line may be dropped in transport. "a " before a line
      // end becomes "a =", CR LF, CR LF: the soft break hides the space and the second CR LF is
      // the real line end.
      if (prev == ' ' || prev == '\t')
        out.put("=\r\n", 3); /* protects the trailing white space */
      if (crlf)
        i++;
      // A bare LF and a CR LF pair both come out as CR LF.
      out.put("\r\n", 2);
      count = 0;
      prev = '\n';
      continue;
    }
    // Mailbox files use a line beginning with "From " as a message separator, so the F is encoded
    // when such a line follows a line end or a soft break. The length test keeps memcmp inside the
    // input.
    if (count == 0 && prev == '\n' && c == 'F' && len - i >= 5 && memcmp(src + i, "From ", 5) == 0) {
      out.put("=46", 3);
      count += 3;
      // "=" has to be encoded because it introduces an escape. A dot at the start of a line is
      // encoded because a line with a lone dot ends a message in SMTP.
      prev = 'A';
    } else if ((c < 0x20 && c != '\r' && c != '\t') || c == '=' || c > '~' ||
               (c == '.' && count == 0)) {
      out.put('=');
      put_hexbyte(out, c);
      count += 3;
      prev = 'A';
    } else {
      out.put((char)c);
      count++;
      prev = c;
    }
    // A line holds at most 72 characters before a step, and a step adds up to 3. With the "=" of
    // the soft break this makes 76, the line limit of quoted-printable.
    if (count > 72) {
      out.put("=\r\n", 3);
      count = 0;
      prev = '\n';
    }
  }
  if (count > 0)
    out.put('='); /* final soft break: no line ending is implied */
  return out.length();
}

int xfromqp(const char *srcp, vbuf_t *dest, int inheader)
{
  if (dest == nullptr)
    return 0;
  if (srcp == nullptr)
    return (int)dest->len;
  const unsigned char *p = reinterpret_cast<const unsigned char *>(srcp);
  TextSink out(dest);
  while (*p != '\0') {
    if (*p == '=') {
      // A soft break vanishes from the output. It is accepted as "=" followed by CR LF, a lone CR
      // or a lone LF.
      if (p[1] == '\r') {
        p += p[2] == '\n' ? 3 : 2;
        continue;
      }
      if (p[1] == '\n') {
        p += 2;
        continue;
      }
      // An escape cut off by the end of the text ends the decoding quietly; the final "=" that
      // xtoqp writes arrives here. Testing p[1] first keeps p[2] from being read behind the
      // terminator.
      if (p[1] == '\0' || p[2] == '\0')
        break;
      // An escape with a bad digit yields one zero byte and still consumes its three characters,
      // although the text after "=" may have been meant literally.
      int hi = index_hex[p[1]], lo = index_hex[p[2]];
      out.put(hi < 0 || lo < 0 ? '\0' : (char)((hi << 4) | lo));
      p += 3;
    } else if (inheader && *p == '_') {
      // In the Q encoding of mail headers "_" stands for a space; in a body it is an ordinary
      // character.
      out.put(' ');
      p++;
    } else {
      out.put((char)*p++);
    }
  }
  return out.length();
}

/* ---- escaping appenders ------------------------------------------------ */

int vbuf_appendurldata2(vbuf_t *vbuf, const void *ptr, int len)
{
  if (vbuf == nullptr)
    return 0;
  if (ptr == nullptr)
    return (int)vbuf->len;
  const unsigned char *p = static_cast<const unsigned char *>(ptr);
  TextSink out(vbuf);
  for (int i = 0; i < len; i++) {
    unsigned char c = p[i];
    // This is the form encoding, where a space is "+". A literal plus sign reaches the last branch
    // and becomes "%2B", so the two stay distinct. Letters, digits and "_" pass, and "a-b" becomes
    // "a%2Db". A negative len appends nothing.
    if (c == ' ') {
      out.put('+');
    } else if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
               c == '_') {
      out.put((char)c);
    } else {
      out.put('%');
      put_hexbyte(out, c);
    }
  }
  return out.length();
}

int vbuf_appendurldata(vbuf_t *vbuf, const char *ptr)
{
  return vbuf_appendurldata2(vbuf, ptr, ptr != nullptr ? (int)strlen(ptr) : 0);
}

int vbuf_appendcdata2(vbuf_t *vbuf, const void *ptr, int len)
{
  if (vbuf == nullptr)
    return 0;
  if (ptr == nullptr)
    return (int)vbuf->len;
  // Each byte is passed on as a code point of its own, which reads the input as Latin-1. The
  // unsigned pointer matters: a negative char would turn into a huge code point.
  const unsigned char *p = static_cast<const unsigned char *>(ptr);
  TextSink out(vbuf);
  for (int i = 0; i < len; i++)
    put_cdata_char(out, p[i]);
  return out.length();
}

int vbuf_appendcdata(vbuf_t *vbuf, const char *ptr)
{
  return vbuf_appendcdata2(vbuf, ptr, ptr != nullptr ? (int)strlen(ptr) : 0);
}

int vbuf_appendcdatabuf(vbuf_t *vbuf, const vbuf_t *other)
{
  if (other == nullptr)
    return vbuf_length(vbuf);
  return vbuf_appendcdata2(vbuf, other->ptr, (int)other->len);
}

int vbuf_append_ucs2_cdata2(vbuf_t *vbuf, const void *ptr, int len)
{
  if (vbuf == nullptr)
    return 0;
  if (ptr == nullptr)
    return (int)vbuf->len;
  TextSink out(vbuf);
  conv_t conv;
  conv_init(&conv, ptr, len);
  // The loop takes code points, not bytes, from the converter until it reports CONV_END, so
  // characters beyond Latin-1 come out as one reference each.
  for (uint32_t ch; (ch = get_ucs2(&conv)) != CONV_END;)
    put_cdata_char(out, ch);
  return out.length();
}

int vbuf_append_json(vbuf_t *vbuf, const void *ptr, int len)
{
  if (vbuf == nullptr)
    return 0;
  if (ptr == nullptr)
    return (int)vbuf->len;
  const unsigned char *p = static_cast<const unsigned char *>(ptr);
  if (len < 0)
    len = (int)strlen(static_cast<const char *>(ptr));
  TextSink out(vbuf);
  for (int i = 0; i < len; i++)
    put_json_char(out, p[i]);
  return out.length();
}

int vbuf_append_json_from_ucs2(vbuf_t *vbuf, const void *ptr, int len)
{
  if (vbuf == nullptr)
    return 0;
  // Unlike in vbuf_append_json, a negative len cannot ask for strlen here: UCS-2 text has zero
  // bytes inside ordinary characters.
  if (ptr == nullptr || len <= 0)
    return (int)vbuf->len;
  TextSink out(vbuf);
  conv_t conv;
  conv_init(&conv, ptr, len);
  for (uint32_t ch; (ch = get_ucs2(&conv)) != CONV_END;)
    put_json_char(out, ch);
  return out.length();
}

int vbuf_append_json_from_ucs2_char(vbuf_t *vbuf, uint32_t ch)
{
  if (vbuf == nullptr)
    return 0;
  TextSink out(vbuf);
  put_json_char(out, ch);
  return out.length();
}

// The escape character is itself escaped, so the reader can tell it from data. With a single quote
// as escapechar and null badchars, it's becomes it''s, the doubling that SQL uses.
int vbuf_appendescaped2(vbuf_t *vbuf, const void *ptr, int len, char escapechar,
                        const char *badchars)
{
  if (vbuf == nullptr)
    return 0;
  if (ptr == nullptr)
    return (int)vbuf->len;
  const char *p = static_cast<const char *>(ptr);
  TextSink out(vbuf);
  for (int i = 0; i < len; i++) {
    char c = p[i];
    /* NUL is always escaped: it counts as a member of badchars. */
    if (c == escapechar || c == '\0' || (badchars != nullptr && strchr(badchars, c) != nullptr))
      out.put(escapechar);
    out.put(c);
  }
  return out.length();
}

int vbuf_appendescaped(vbuf_t *vbuf, const char *ptr, char escapechar, const char *badchars)
{
  return vbuf_appendescaped2(vbuf, ptr, ptr != nullptr ? (int)strlen(ptr) : 0, escapechar,
                             badchars);
}

int vbuf_append_replacing(vbuf_t *vbuf, const void *source, int source_len, const char *needle,
                          const char *replacement)
{
  if (vbuf == nullptr)
    return 0;
  if (source == nullptr)
    return (int)vbuf->len;
  const char *s = static_cast<const char *>(source);
  // A negative source_len asks for strlen. With an explicit length the source may contain NUL
  // bytes, as memmem searches by length; needle and replacement end at their first NUL.
  if (source_len < 0)
    source_len = (int)strlen(s);
  size_t nlen = needle != nullptr ? strlen(needle) : 0;
  if (nlen == 0) /* an empty needle would match everywhere: copy */
    return vbuf_append2(vbuf, s, source_len);
  size_t rlen = replacement != nullptr ? strlen(replacement) : 0;
  TextSink out(vbuf);
  const char *end = s + source_len;
  while (s < end) {
    const char *hit = static_cast<const char *>(memmem(s, (size_t)(end - s), needle, nlen));
    if (hit == nullptr) {
      out.put(s, (size_t)(end - s));
      break;
    }
    out.put(s, (size_t)(hit - s));
    // A null replacement has rlen 0 and so deletes the needle.
    out.put(replacement != nullptr ? replacement : "", rlen);
    // The search resumes behind the match in the source, so matches do not overlap and inserted
    // text is not searched again. Replacing "aa" by "b" in "aaa" gives "ba", and a replacement
    // that contains the needle cannot loop.
    s = hit + nlen;
  }
  return out.length();
}

int vbuf_appendbuf_replacing(vbuf_t *vbuf, const vbuf_t *source, const char *needle,
                             const char *replacement)
{
  if (source == nullptr)
    return vbuf_length(vbuf);
  return vbuf_append_replacing(vbuf, source->ptr, (int)source->len, needle, replacement);
}

int vbuf_appendstripcr2(vbuf_t *vbuf, const void *ptr, int len)
{
  if (vbuf == nullptr)
    return 0;
  if (ptr == nullptr)
    return (int)vbuf->len;
  const char *p = static_cast<const char *>(ptr);
  TextSink out(vbuf);
  // Drops each CR, whether or not an LF follows it.
  for (int i = 0; i < len; i++)
    if (p[i] != '\r')
      out.put(p[i]);
  return out.length();
}

int vbuf_append_lower(vbuf_t *vbuf, const void *ptr, int len)
{
  if (vbuf == nullptr)
    return 0;
  if (ptr == nullptr)
    return (int)vbuf->len;
  const unsigned char *p = static_cast<const unsigned char *>(ptr);
  if (len < 0)
    len = (int)strlen(static_cast<const char *>(ptr));
  TextSink out(vbuf);
  // Changes A to Z alone, independent of the locale, so bytes of UTF-8 sequences pass unaltered.
  for (int i = 0; i < len; i++)
    out.put((char)(p[i] >= 'A' && p[i] <= 'Z' ? p[i] + ('a' - 'A') : p[i]));
  return out.length();
}

/* ---- string functions on C buffers ------------------------------------- */

void xtrim(const char *src, char *dest)
{
  if (dest == nullptr)
    return;
  if (src == nullptr) {
    dest[0] = '\0';
    return;
  }
  while (is_space((unsigned char)*src))
    src++;
  size_t n = strlen(src);
  while (n > 0 && is_space((unsigned char)src[n - 1]))
    n--;
  // memmove allows dest to be src itself, where the trimmed text slides down over the blanks. The
  // terminator must follow the move, since it could otherwise overwrite text still to be copied.
  memmove(dest, src, n);
  dest[n] = '\0';
}

// Works in place and returns the same pointer. It strips blanks at both ends, but just the space
// character: tabs and line ends stay, unlike in xtrim.
char *left_justify(char *string)
{
  if (string == nullptr)
    return nullptr;
  char *p = string;
  while (*p == ' ')
    p++;
  size_t n = strlen(p);
  while (n > 0 && p[n - 1] == ' ')
    n--;
  memmove(string, p, n);
  string[n] = '\0';
  return string;
}

char *skip_space(const char *ptr)
{
  if (ptr == nullptr)
    return nullptr;
  while (*ptr != '\0' && is_space((unsigned char)*ptr))
    ptr++;
  return const_cast<char *>(ptr);
}

// Narrows the range from start up to but not including stop, without touching the text. For " ab "
// the range 0, 4 becomes 1, 3; an all-blank range ends up empty with start equal to stop. A null
// msg passes the bounds through unchanged.
void xstrclean(const char *msg, int start, int stop, int *newstart, int *newstop)
{
  if (msg != nullptr) {
    while (start < stop && is_space((unsigned char)msg[start]))
      start++;
    while (stop > start && is_space((unsigned char)msg[stop - 1]))
      stop--;
  }
  if (newstart != nullptr)
    *newstart = start;
  if (newstop != nullptr)
    *newstop = stop;
}

// Copies the text before the first c and returns the position behind it, to be passed in for the
// next word. "a,b" first yields "a" and a pointer to "b", then "b" and nullptr. bufptr must have
// room for the longest word and its terminator.
char *xsgetword(const char *ptr, char c, char *bufptr)
{
  if (ptr == nullptr || bufptr == nullptr)
    return nullptr;
  const char *hit = strchr(ptr, c);
  // strchr finds the terminator when c is NUL, and hit + 1 would then point behind the string;
  // this case is therefore treated as the last word.
  if (hit == nullptr || c == '\0') {
    strcpy(bufptr, ptr);
    return nullptr;
  }
  memcpy(bufptr, ptr, (size_t)(hit - ptr));
  bufptr[hit - ptr] = '\0';
  return const_cast<char *>(hit + 1);
}

char *xtoupper(const char *src, char *dest)
{
  if (dest == nullptr)
    return nullptr;
  if (src == nullptr)
    src = "";
  size_t i = 0;
  // Byte i is read before it is written, so dest may be the same buffer as src.
  for (; src[i] != '\0'; i++)
    dest[i] = (char)(src[i] >= 'a' && src[i] <= 'z' ? src[i] - ('a' - 'A') : src[i]);
  dest[i] = '\0';
  return dest;
}

char *xtolower(const char *src, char *dest)
{
  if (dest == nullptr)
    return nullptr;
  if (src == nullptr)
    src = "";
  size_t i = 0;
  for (; src[i] != '\0'; i++)
    dest[i] = (char)(src[i] >= 'A' && src[i] <= 'Z' ? src[i] + ('a' - 'A') : src[i]);
  dest[i] = '\0';
  return dest;
}

const char *xgetnotnull(const char *src) { return src != nullptr ? src : ""; }

int string_ends_with(const char *string, const char *suffix)
{
  if (string == nullptr || suffix == nullptr)
    return 0;
  size_t n = strlen(string), m = strlen(suffix);
  // The suffix must be shorter than the string: "a.txt" ends with ".txt", but ".txt" itself does
  // not. The length test comes first, as it keeps string + n - m inside the string.
  return n > m && memcmp(string + n - m, suffix, m) == 0;
}

int string_equals(const char *str1, const char *str2, int len1)
{
  if (str1 == nullptr || str2 == nullptr || len1 < 0)
    return 0;
  // str1 needs no terminator, as len1 gives its length. Comparing the lengths first keeps memcmp
  // within both texts.
  return strlen(str2) == (size_t)len1 && memcmp(str1, str2, (size_t)len1) == 0;
}

int string_compare(const void *obj, const void *arg)
{
  if (obj == nullptr || arg == nullptr)
    return 0;
  // Returns 1 for equal strings, the reverse of strcmp, so it serves as a match test and not as a
  // sort order.
  return strcmp(static_cast<const char *>(obj), static_cast<const char *>(arg)) == 0;
}

/* A number in C syntax, 0 when the text is none. */
static int parse_cnumber(const char *p, size_t n)
{
  // strtol needs a terminated string, but the number before a dash is not one, hence the copy.
  // Text beyond 63 characters is cut.
  char buf[64];
  if (n >= sizeof buf)
    n = sizeof buf - 1;
  memcpy(buf, p, n);
  buf[n] = '\0';
  char *end = nullptr;
  errno = 0;
  // Base 0 follows the C prefixes: "0x10" is 16 and "010" is 8. errno is cleared beforehand
  // because strtol sets it on overflow but does not reset it on success.
  long v = strtol(buf, &end, 0);
  if (end == buf || errno != 0 || v < INT32_MIN || v > INT32_MAX)
    return 0;
  return (int)v;
}

void xparse_range(const char *p, int *low, int *high)
{
  int lo = 0, hi = 0;
  if (p != nullptr) {
    const char *dash = strchr(p, '-');
    // The first dash splits the text: "10-20" gives 10 and 20, and a lone "7" gives 7 for both
    // bounds. A missing side parses as 0, so "10-" gives 10 and 0, and "-5" gives 0 and 5 rather
    // than a negative number.
    if (dash != nullptr) {
      lo = parse_cnumber(p, (size_t)(dash - p));
      hi = parse_cnumber(dash + 1, strlen(dash + 1));
    } else {
      lo = hi = parse_cnumber(p, strlen(p));
    }
  }
  if (low != nullptr)
    *low = lo;
  if (high != nullptr)
    *high = hi;
}

int xstr_containswildcard(const char *ptr)
{
  return ptr != nullptr && strpbrk(ptr, "*?[]") != nullptr;
}

} // extern "C"

namespace {

/* Matches one subject byte against the pattern atom at p ("?", a set or a
 * plain byte). Returns the atom's length in the pattern, 0 for no match.
 * A set without its closing "]" matches nothing. */
size_t match_atom(const unsigned char *p, unsigned char c)
{
  if (*p == '?')
    return 1;
  if (*p != '[')
    return *p == c ? 1 : 0;
  const unsigned char *q = p + 1;
  bool negate = false;
  if (*q == '!') {
    negate = true;
    q++;
  }
  bool found = false;
  bool first = true;
  // The flag first lets "]" stand as a member directly after "[" or "[!", so "[]a]" matches "]" or
  // "a".
  for (; *q != '\0' && (*q != ']' || first); q++, first = false) {
    unsigned char lo = *q;
    // "-" forms a range just between two ascending bytes. At the end of a set it is a plain
    // member: "[a-]" matches "a" or "-".
    if (q[1] == '-' && q[2] != '\0' && q[2] != ']' && lo < q[2]) {
      if (c >= lo && c <= q[2])
        found = true;
      q += 2;
    } else if (c == lo) {
      found = true;
    }
  }
  if (*q != ']')
    return 0;
  // The length covers both brackets: for "[a-c]" q is at offset 4 and the result is 5. As a match
  // returns at least 1, 0 is free to mean no match.
  return found != negate ? (size_t)(q - p + 1) : 0;
}

/* Glob matching with one backtracking point: after "*" the rest of the
 * pattern is tried at the current position and then at every later one,
 * which is O(pattern x subject) however many stars there are. */
int wildcard_match(const unsigned char *p, const unsigned char *s)
{
  const unsigned char *star_p = nullptr, *star_s = nullptr;
  while (*s != '\0') {
    if (*p == '*') {
      while (*p == '*')
        p++;
      if (*p == '\0')
        return 1;
      // Remembers the pattern behind the star and the subject position where it was tried. A later
      // star replaces the earlier one, which loses nothing: the part between them has already
      // matched as early as possible, leaving the longest rest.
      star_p = p;
      star_s = s;
      continue;
    }
    // When the pattern is used up but subject remains, control falls through to the retry below,
    // since the star may have to take more.
    if (*p != '\0') {
      size_t n = match_atom(p, *s);
      if (n > 0) {
        p += n;
        s++;
        continue;
      }
    }
    if (star_p == nullptr)
      return 0;
    p = star_p;
    // Lets the star take one more byte and starts over behind it. For "a*bc" and "abxbc" the first
    // try matches "b" and fails at "x"; the retry at "x" fails too, and the one at the second "b"
    // succeeds.
    s = ++star_s;
  }
  // At the end of the subject the remaining pattern may consist of stars alone, since they match
  // the empty text.
  while (*p == '*')
    p++;
  return *p == '\0';
}

} // namespace

// The pattern must cover the whole string, and letters are compared case-sensitively. Returns 1
// for a match and 0 otherwise, also when either argument is null.
extern "C" int xstr_wildcardmatch(const char *pattern, const char *str)
{
  if (pattern == nullptr || str == nullptr)
    return 0;
  xlog((int)XF_GENERAL + XL_DEBUG2, "xstr_wildcardmatch: pattern=%s str=%s\n", pattern, str);
  int ret = wildcard_match(reinterpret_cast<const unsigned char *>(pattern),
                           reinterpret_cast<const unsigned char *>(str));
  xlog((int)XF_GENERAL + XL_DEBUG2, "xstr_wildcardmatch: ret=%d\n", ret);
  return ret;
}
