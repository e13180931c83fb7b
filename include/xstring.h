/*
 * xstring.h - character codes, text encoders and small string utilities.
 *
 * Message bodies travel in five character codes (GSM 7-bit, ISO-8859-1,
 * UCS-2, UTF-8 and raw 8-bit). GSM text is always handled unpacked here:
 * one code per byte, 0x00 to 0x7F, with 0x1B escaping to the extension
 * table. UCS-2 text is big-endian 16-bit units; the readers also accept
 * surrogate pairs (UTF-16) and a byte-order mark at the start of a text
 * (later, U+FEFF and U+FFFE are characters).
 *
 * The appenders write into a vbuf_t and obey its storage rules and maximum
 * length; the functions on plain C buffers need a caller buffer that is
 * large enough (stated per function).
 */
#ifndef QUZ_XSTRING_H
#define QUZ_XSTRING_H

#include "std.h"
#include "vbuftype.h"

#ifdef __cplusplus
extern "C" {
#endif

/* ---- character codes --------------------------------------------------- */

/* The numeric character codes carried in queue entries and configuration. */
enum {
  CHARCODE_UNKNOWN = 0,
  CHARCODE_GSM7 = 1,
  CHARCODE_8BIT = 2,
  CHARCODE_LATIN1 = 3,
  CHARCODE_UCS2 = 4,
  CHARCODE_NUMERIC = 16,
  CHARCODE_UTF8 = 32
};

/* The end of input (and the first malformed sequence) of the readers. */
#define CONV_END 0xFFFFFFFFu

/* GSM 03.38 tables; -1 means no mapping, -2 marks the escape 0x1B. */
extern const int gsm_to_unicode[128];
extern const int gsm_to_iso88591_2[128];
extern const int iso88591_to_gsm[256];
extern const int iso88591_to_gsm2[256];
extern const int sevenbit_to_gsm[256];

/* "GSM-7", "UTF8", ... for a character code; "Unknown" for other numbers. */
const char *charset_name(int charcode);
/* A number (C syntax, "" gives 0) or a name in any case; -1 when unknown. */
int charcode_parse(const char *string);

/* A character reader over a byte string. swap: 2 byte order not fixed yet,
 * 0 big-endian, 1 little-endian (UTF-16 reader only). */
typedef struct conv_t {
  int swap;
  const unsigned char *in;
  int pos;
  int len;
} conv_t;

void conv_init(conv_t *conv, const void *in, int len);
/* Next code point of UTF-8 input; CONV_END at the end or at the first
 * malformed sequence. */
uint32_t get_utf8(conv_t *conv);
/* Next code point of UTF-16 input; CONV_END at the end. */
uint32_t get_ucs2(conv_t *conv);

typedef void (*ucs2_foreach_func)(void *obj, uint32_t ch);
void ucs2_foreach(const void *in, int len, ucs2_foreach_func func, void *obj);

/* 1 when the len bytes are well-formed UTF-8: no stray continuation byte,
 * no sequence cut short, no overlong form, no surrogate and nothing above
 * U+10FFFF; else 0. */
int utf8_valid(const void *text, int len);

/* Character appenders; each returns the new length (0 for a NULL buffer). */
int vbuf_append_utf8(vbuf_t *vbuf, int ch);
int vbuf_append_utf16(vbuf_t *vbuf, uint32_t ch);
int vbuf_append_gsm7(vbuf_t *vbuf, uint32_t ch);

/* One-way converters appending to out; NULL input appends nothing. */
void conv_iso88591_to_gsm(const void *in, int len, vbuf_t *out, char replacechar);
void conv_7bit_to_gsm(const void *in, int len, vbuf_t *out, char replacechar);
void conv_gsm_to_iso88591(const void *in, int len, vbuf_t *out, char replacechar);
void conv_gsm_to_ucs2(const void *in, int len, vbuf_t *out);
void conv_latin1_to_ucs2(const void *in, int len, vbuf_t *out);
void conv_ucs2_to_latin1(const void *in, int len, vbuf_t *out);
void conv_ucs2_to_utf8(const void *in, int len, vbuf_t *out);
void conv_utf8_to_ucs2(const void *in, int len, vbuf_t *out);
void conv_utf8_to_latin1(const void *in, int len, vbuf_t *out, char replacechar);
void conv_utf8_to_gsm(const void *in, int len, vbuf_t *out, char replacechar);

/* Appends len bytes of orig converted from origset to destset to result. */
void xstrcharset2(const void *orig, int len, int origset, int destset, vbuf_t *result);
/* The same into a new heap buffer that the caller destroys. */
vbuf_t *xstrcharset(const void *orig, int len, int origset, int destset);
/* Appends len bytes of text in the character set of that name (as a mail
 * names it: "koi8-r", "windows-1252", any set the C library's iconv
 * knows) to utf8, converted to UTF-8. 0; or -1 with errno EINVAL when no
 * set has that name, EILSEQ when the text has a byte sequence the set
 * does not (what came before it is appended). */
int charset_decode_named(const char *name, const void *in, int len, vbuf_t *utf8);

/* Stores UCS-2 text in the narrower code desired_charcode when every
 * character fits: *newmsg becomes a heap string (kjo_free) of *newlen bytes
 * and *newcharcode the desired code; returns 0. When a character does not
 * fit (or msg is NULL or of odd length) *newmsg is NULL and -1 returned. */
int xstrshrink(const void *msg, int msglen, char **newmsg, int *newlen, int desired_charcode,
               int *newcharcode);

/* ---- hexadecimal ------------------------------------------------------- */

extern const signed char index_hex[256];

/* Two upper-case digits per byte and a NUL (2 * len + 1 bytes); returns the
 * number of digits. */
int hex_encode2(char *buf, const void *text, int len);
/* The same with a blank between byte pairs (3 * len bytes); returns the
 * number of characters. */
int hex_encode3(char *buf, const void *text, int len);
/* Decodes len digits into len / 2 bytes and a NUL; out may be in. A pair
 * with an invalid digit gives the byte 0. Returns the byte count. */
int hex_decode2(const char *in, char *out, int len);
int hex_decode(const char *in, char *out);
/* 1 for an even-length text of hexadecimal digits (and for NULL), else 0. */
int valid_hexmessage(const char *message);
/* The low 16 bits of val in hexadecimal, right-aligned in a field filled
 * with c: ndigits > 0 wide and terminated, < 0 -ndigits wide without NUL,
 * 0 as wide as the string already in buf. Returns buf. */
char *xitox(int val, char *buf, int ndigits, char c);
/* Two digits per byte; these two ignore maxlen. */
int vbuf_appendhex2(vbuf_t *vbuf, const void *text, int len);
int vbuf_appendhex(vbuf_t *vbuf, const char *text);

/* ---- Base64 and quoted-printable --------------------------------------- */

extern const char basis_64[65];
extern const signed char index_64[128];

/* Appends the Base64 form with "\r\n" after every 72 characters; returns
 * the new length. */
int xsto64(const void *inbuf, int len, vbuf_t *outbuf);
/* Decodes a C string and appends the bytes; returns the length of dest. */
int xsfrom64(const char *src, vbuf_t *dest);
/* Quoted-printable encoding; returns the length of dest. */
int xtoqp(const void *src, int len, vbuf_t *dest);
/* Quoted-printable decoding ("_" is a blank when inheader is set). */
int xfromqp(const char *src, vbuf_t *dest, int inheader);

/* ---- escaping appenders (each returns the new length) ------------------ */

int vbuf_appendurldata2(vbuf_t *vbuf, const void *ptr, int len);
int vbuf_appendurldata(vbuf_t *vbuf, const char *ptr);
int vbuf_appendcdata2(vbuf_t *vbuf, const void *ptr, int len);
int vbuf_appendcdata(vbuf_t *vbuf, const char *ptr);
int vbuf_appendcdatabuf(vbuf_t *vbuf, const vbuf_t *other);
int vbuf_append_ucs2_cdata2(vbuf_t *vbuf, const void *ptr, int len);
int vbuf_append_json(vbuf_t *vbuf, const void *ptr, int len);
int vbuf_append_json_from_ucs2(vbuf_t *vbuf, const void *ptr, int len);
int vbuf_append_json_from_ucs2_char(vbuf_t *vbuf, uint32_t ch);
int vbuf_appendescaped2(vbuf_t *vbuf, const void *ptr, int len, char escapechar,
                        const char *badchars);
int vbuf_appendescaped(vbuf_t *vbuf, const char *ptr, char escapechar, const char *badchars);
int vbuf_append_replacing(vbuf_t *vbuf, const void *source, int source_len, const char *needle,
                          const char *replacement);
int vbuf_appendbuf_replacing(vbuf_t *vbuf, const vbuf_t *source, const char *needle,
                             const char *replacement);
int vbuf_appendstripcr2(vbuf_t *vbuf, const void *ptr, int len);
int vbuf_append_lower(vbuf_t *vbuf, const void *ptr, int len);

/* ---- string functions on C buffers ------------------------------------- */

/* Copies src into dest without leading and trailing white space; dest may
 * be src. */
void xtrim(const char *src, char *dest);
/* Removes leading and trailing blanks in place; returns string. */
char *left_justify(char *string);
char *skip_space(const char *ptr);
/* Narrows the range [start, stop) of msg to exclude white space at both
 * ends (stop is exclusive). */
void xstrclean(const char *msg, int start, int stop, int *newstart, int *newstop);
/* Copies ptr up to the first c into bufptr and returns the position after
 * that c; NULL when c does not occur (the whole text is copied). */
char *xsgetword(const char *ptr, char c, char *bufptr);
char *xtoupper(const char *src, char *dest);
char *xtolower(const char *src, char *dest);
const char *xgetnotnull(const char *src);
int string_ends_with(const char *string, const char *suffix);
int string_equals(const char *str1, const char *str2, int len1);
/* Match predicate of two C strings for the containers: 1 when equal. */
int string_compare(const void *obj, const void *arg);
void xparse_range(const char *p, int *low, int *high);
int xstr_containswildcard(const char *ptr);
/* Glob match of the whole str against the whole pattern: 1 or 0. */
int xstr_wildcardmatch(const char *pattern, const char *str);

/* ---- Punycode ---------------------------------------------------------- */

enum punycode_status {
  punycode_success = 0,
  punycode_bad_input = 1,
  punycode_big_output = 2,
  punycode_overflow = 3
};
typedef uint32_t punycode_uint;

/* *output_length holds the capacity on entry and the length on return; the
 * encoder's output is not NUL-terminated. case_flags may be NULL. */
enum punycode_status punycode_encode(punycode_uint input_length, const punycode_uint input[],
                                     const unsigned char case_flags[],
                                     punycode_uint *output_length, char output[]);
enum punycode_status punycode_decode(punycode_uint input_length, const char input[],
                                     punycode_uint *output_length, punycode_uint output[],
                                     unsigned char case_flags[]);

/* ---- number reader for small files ------------------------------------- */

/* Skips white space and comments ("#" to the next "#"); returns the next
 * character (pushed back) or EOF. */
int fskip_space(FILE *fp);
/* Reads a decimal number after fskip_space. Returns the character after
 * the digits (pushed back) and stores the number, or EOF without storing
 * when the file ends right after the digits. */
int fget_int(FILE *fp, int *val);

#ifdef __cplusplus
}
#endif

#endif
