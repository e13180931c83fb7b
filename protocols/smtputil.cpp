/*
 * smtputil.cpp - the text of SMTP: command parameters and paths, xtext,
 * reply lines and capabilities, delivery status parts, envelope address
 * encoding (SMTPUTF8 or Punycode), and the mail an outgoing SMTP
 * connector writes for a queue entry (smtp_send).
 *
 * Nothing written here lets outside text change the structure of what is
 * sent: command arguments never hold CR or LF (the mail is refused),
 * ENVID and ORCPT are xtext, header values with line breaks or non-ASCII
 * characters become RFC 2047 words, long header lines are folded, and no
 * body line is a lone "." (quoted-printable protects text bodies; mail
 * passed through and notifications are dot-stuffed, bare CR or LF
 * becoming CR LF).
 */
#include "smtp_private.h"

#include "dlrtype.h"
#include "mms.h"
#include "queuetype.h"
#include "recode.h"
#include "rfc822.h"
#include "udh.h"
#include "url.h"
#include "xstring.h"
#include "xtime.h"
#include "yrp.h"

#include <strings.h>

#include <cctype>
#include <climits>
#include <cstring>
#include <vector>

namespace quzsmtp {

// Strips just blanks and tabs, so a CR or LF at either end stays in the result. The returned view
// points into the caller's text and must not outlive it.
std::string_view trim(std::string_view s)
{
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t'))
    s.remove_suffix(1);
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t'))
    s.remove_prefix(1);
  return s;
}

namespace {

// Angle brackets are legal xtext too, but some servers look for the path's
// closing bracket in the whole line: written as hexchars they stay apart.
bool is_xchar(unsigned char c) { return c >= 33 && c <= 126 && c != '+' && c != '=' && c != '<' && c != '>'; }

// The value of one hexadecimal digit in either case, or -1 for another character. parse_number
// uses it for decimal and octal digits too and rejects there what is too large for the base.
int hexval(char c)
{
  if (c >= '0' && c <= '9')
    return c - '0';
  if (c >= 'A' && c <= 'F')
    return c - 'A' + 10;
  if (c >= 'a' && c <= 'f')
    return c - 'a' + 10;
  return -1;
}

/* The UTF-8 sequence at s[i]: its length with *cp set, or 0 when it is
 * invalid (truncated, overlong, a surrogate, beyond U+10FFFF). */
size_t utf8_one(std::string_view s, size_t i, uint32_t *cp)
{
  // The caller guarantees i < s.size(). From here n counts the continuation bytes alone, hence the
  // n + 1 at the end. Example: E2 82 AC starts with 0x02, becomes 0x82, then 0x20AC, and the
  // result is 3.
  unsigned char c = (unsigned char)s[i];
  size_t n;
  if (c < 0x80) {
    *cp = c;
    return 1;
  } else if ((c & 0xE0) == 0xC0 && c >= 0xC2) {
    *cp = c & 0x1F;
    n = 1;
  } else if ((c & 0xF0) == 0xE0) {
    *cp = c & 0x0F;
    n = 2;
  } else if ((c & 0xF8) == 0xF0 && c <= 0xF4) {
    *cp = c & 0x07;
    n = 3;
  } else {
    return 0;
  }
  // The last continuation byte sits at index i + n, so that index itself must lie inside the text.
  if (i + n >= s.size())
    return 0;
  for (size_t k = 1; k <= n; k++) {
    unsigned char d = (unsigned char)s[i + k];
    if ((d & 0xC0) != 0x80)
      return 0;
    *cp = (*cp << 6) | (d & 0x3F);
  }
  // The range check comes after the bits are joined because overlong three and four byte forms and
  // surrogates show only in the finished number. Overlong two byte forms are already excluded by
  // the 0xC2 bound on the lead byte. *cp may hold a partial value when 0 is returned.
  if ((n == 2 && *cp < 0x800) || (n == 3 && (*cp < 0x10000 || *cp > 0x10FFFF)) || (*cp >= 0xD800 && *cp <= 0xDFFF))
    return 0;
  return n + 1;
}

/* Decodes UTF-8 into code points; false at the first invalid sequence
 * (the points up to it are kept). */
bool utf8_decode(std::string_view s, std::vector<uint32_t> *out)
{
  // The step is the length utf8_one reports, at least 1 when it succeeds, so the loop ends. An
  // empty text decodes to no points and counts as valid.
  for (size_t i = 0; i < s.size();) {
    uint32_t cp;
    size_t n = utf8_one(s, i, &cp);
    if (n == 0)
      return false;
    out->push_back(cp);
    i += n;
  }
  return true;
}

// The inverse of utf8_one for a single code point, appended to what *out holds. It checks nothing:
// callers must pass a real Unicode character, which is why decode_domain tests its points before
// coming here.
void utf8_append(std::string *out, uint32_t cp)
{
  if (cp < 0x80) {
    *out += (char)cp;
  } else if (cp < 0x800) {
    *out += (char)(0xC0 | (cp >> 6));
    *out += (char)(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    *out += (char)(0xE0 | (cp >> 12));
    *out += (char)(0x80 | ((cp >> 6) & 0x3F));
    *out += (char)(0x80 | (cp & 0x3F));
  } else {
    *out += (char)(0xF0 | (cp >> 18));
    *out += (char)(0x80 | ((cp >> 12) & 0x3F));
    *out += (char)(0x80 | ((cp >> 6) & 0x3F));
    *out += (char)(0x80 | (cp & 0x3F));
  }
}

// Reads a number with the prefix rules of C: "0x1F" is 31, "010" is 8, "25" is 25. Reading stops
// at the first character that is no digit of the base, so "12ab" gives 12, and an empty text gives
// 0. A value too large for the type comes back as ULLONG_MAX instead of wrapping round.
unsigned long long parse_number(std::string_view v)
{
  int base = 10;
  size_t i = 0;
  // Something must follow the "0x" for base 16. A bare "0x" falls to the octal branch, stops at
  // the "x" and gives 0.
  if (v.size() > 2 && v[0] == '0' && (v[1] == 'x' || v[1] == 'X')) {
    base = 16;
    i = 2;
  } else if (v.size() > 1 && v[0] == '0') {
    base = 8;
    i = 1;
  }
  unsigned long long n = 0;
  for (; i < v.size(); i++) {
    int d = hexval(v[i]);
    if (d < 0 || d >= base)
      break;
    // Tests n * base + d against the maximum before computing it, since the product itself could
    // already wrap.
    if (n > (ULLONG_MAX - (unsigned)d) / (unsigned)base)
      return ULLONG_MAX;
    n = n * (unsigned)base + (unsigned)d;
  }
  return n;
}

} // namespace

bool valid_utf8(std::string_view s)
{
  std::vector<uint32_t> cps;
  return utf8_decode(s, &cps);
}

namespace {

// Runs one of the charset converters and hands its output over as a std::string. The copy goes by
// length and not up to a zero byte, because UCS-2 text holds zero bytes, as in 00 41 for "A". The
// input length is passed as int.
std::string converted(void (*conv)(const void *, int, vbuf_t *), std::string_view in)
{
  vbuf_t out;
  vbuf_init0(&out);
  conv(in.data(), (int)in.size(), &out);
  std::string s(vbuf_notnull(&out), (size_t)vbuf_length(&out));
  vbuf_freeptr(&out);
  return s;
}

// The same for converters that take a substitute character for what the target charset cannot
// hold.
std::string converted(void (*conv)(const void *, int, vbuf_t *, char), std::string_view in, char replace)
{
  vbuf_t out;
  vbuf_init0(&out);
  conv(in.data(), (int)in.size(), &out, replace);
  std::string s(vbuf_notnull(&out), (size_t)vbuf_length(&out));
  vbuf_freeptr(&out);
  return s;
}

} // namespace

// Puts a UTF-8 prefix in front of a body that is already in charset *code, converting the prefix
// to that charset. *code changes in one case only: an unknown or Latin-1 body whose prefix needs
// more than Latin-1, unless code_forced holds the charset fixed. The caller must therefore read
// *code again afterwards. An empty prefix returns the body and leaves *code alone.
std::string join_text(std::string_view prefix, std::string_view body, int *code, bool code_forced)
{
  if (prefix.empty())
    return std::string(body);
  // The prefix as valid UTF-8: a byte no sequence explains (a raw 8-bit
  // header) is read as the Latin-1 character it names.
  std::string text;
  bool latin1 = true;
  for (size_t i = 0; i < prefix.size();) {
    uint32_t cp;
    size_t n = utf8_one(prefix, i, &cp);
    // utf8_one may have left a partial value in cp, so it is set anew here. A lone byte E9 thus
    // becomes U+00E9 and is written to text as C3 A9.
    if (n == 0) {
      cp = (unsigned char)prefix[i];
      n = 1;
    }
    // Stays true while each character so far fits into one Latin-1 byte. The Latin-1 case below
    // uses it to decide whether the charset must change.
    latin1 = latin1 && cp < 0x100;
    utf8_append(&text, cp);
    i += n;
  }
  std::string out;
  switch (*code) {
  case CHARCODE_UCS2:
    out = converted(conv_utf8_to_ucs2, text);
    break;
  case CHARCODE_GSM7:
    out = converted(conv_utf8_to_gsm, text, '?');
    break;
  case CHARCODE_UTF8:
    out = text;
    break;
  case CHARCODE_UNKNOWN:
  case CHARCODE_LATIN1:
    // With a euro sign (U+20AC) in the prefix and no forced code, prefix and body both become
    // UCS-2, since one text cannot mix two charsets. With a forced code the prefix stays Latin-1
    // and '?' is handed to the converter as the substitute.
    if (!latin1 && !code_forced) {
      // Latin-1 cannot hold the prefix: the whole text becomes UCS-2.
      *code = CHARCODE_UCS2;
      return converted(conv_utf8_to_ucs2, text) + converted(conv_latin1_to_ucs2, body);
    }
    out = converted(conv_utf8_to_latin1, text, '?');
    break;
  default:
    // Data bytes: the prefix goes in front as Latin-1 bytes.
    out = converted(conv_utf8_to_latin1, text, '?');
    break;
  }
  out.append(body);
  return out;
}

// Appends to *out without clearing it. A byte that is_xchar refuses becomes "+" and two uppercase
// hex digits, so "a+b" is written "a+2Bb" and CR LF becomes "+0D+0A".
void xtext_encode(std::string_view in, std::string *out)
{
  static const char digits[] = "0123456789ABCDEF";
  for (unsigned char c : in) {
    if (is_xchar(c)) {
      *out += (char)c;
    } else {
      *out += '+';
      *out += digits[c >> 4];
      *out += digits[c & 15];
    }
  }
}

// The inverse of xtext_encode, but lenient: a "+" without two hex digits behind it is kept as it
// stands, so "a+2Bb" gives "a+b" and "+4" stays "+4". The result can hold any byte, line breaks
// included, so the caller has to check it, as parse_path does at its end.
std::string xtext_decode(std::string_view in)
{
  std::string out;
  for (size_t i = 0; i < in.size(); i++) {
    if (in[i] == '+' && i + 2 < in.size() && hexval(in[i + 1]) >= 0 && hexval(in[i + 2]) >= 0) {
      out += (char)(hexval(in[i + 1]) * 16 + hexval(in[i + 2]));
      i += 2;
    } else {
      out += in[i];
    }
  }
  return out;
}

// Turns the Punycode labels of the domain back into UTF-8, for example "xn--mnchen-3ya" into
// "münchen". What stands before the first "@" is copied unchanged, and an address without "@" is
// left alone. encode_address does the opposite on the way out.
void decode_domain(std::string *address)
{
  size_t at = address->find('@');
  if (at == std::string::npos)
    return;
  std::string out = address->substr(0, at + 1);
  // The labels are views into *address, so the result grows in a separate string and replaces
  // *address only after the last label has been read.
  std::string_view domain(*address);
  domain.remove_prefix(at + 1);
  // True until a label has been written. It puts the dots between written labels, not in front of
  // the first one.
  bool first = true;
  while (true) {
    size_t dot = domain.find('.');
    std::string_view label = domain.substr(0, dot);
    // At least five characters, so that something follows the four of "xn--"; the length test also
    // keeps strncasecmp inside the label.
    if (label.size() >= 5 && strncasecmp(label.data(), "xn--", 4) == 0) {
      punycode_uint points[256];
      // n goes in as the room in points and comes back as the number of code points decoded.
      punycode_uint n = 256;
      std::string enc(label.substr(4));
      bool ok = punycode_decode((punycode_uint)enc.size(), enc.c_str(), &n, points, nullptr) == punycode_success;
      // Only Unicode characters make a label: a surrogate or a number
      // beyond U+10FFFF would write no valid UTF-8.
      for (punycode_uint k = 0; ok && k < n; k++)
        ok = points[k] <= 0x10FFFF && (points[k] < 0xD800 || points[k] > 0xDFFF);
      if (ok) {
        if (!first)
          out += '.';
        for (punycode_uint k = 0; k < n; k++)
          utf8_append(&out, points[k]);
        first = false;
      }
      // A label that does not decode is dropped.
    } else {
      if (!first)
        out += '.';
      out.append(label);
      first = false;
    }
    // dot is npos on the last label, where substr(0, dot) above has already taken the whole rest.
    if (dot == std::string_view::npos)
      break;
    domain.remove_prefix(dot + 1);
  }
  *address = out;
}

// Reads a path in angle brackets and the KEY=value parameters after it, such as "<...> RET=HDRS
// SIZE=100". Returns 0 or -1. A failure found late leaves *address and parts of *params already
// written, so after -1 neither may be used. A parameter that is absent leaves its field as the
// caller set it.
int parse_path(std::string_view text, std::string *address, params_t *params)
{
  // Checked over the whole text before anything is stored, so no later step sees a line break or a
  // zero byte in the raw path or its parameters.
  for (char c : text)
    if (c == '\r' || c == '\n' || c == '\0')
      return -1;
  size_t lt = text.find('<');
  if (lt == std::string_view::npos)
    return -1;
  // The first ">" after the "<" ends the path. An empty pair "<>" is accepted and gives an empty
  // address, which is the null path of a notification.
  size_t gt = text.find('>', lt + 1);
  if (gt == std::string_view::npos)
    return -1;
  *address = std::string(trim(text.substr(lt + 1, gt - lt - 1)));
  // Every later step reads the address as UTF-8, and a reading that stops
  // at a broken sequence would yield another, shorter address.
  if (!valid_utf8(*address))
    return -1;
  // Decoding runs after the UTF-8 check, and decode_domain adds only valid characters, so the
  // address is still valid UTF-8 afterwards.
  decode_domain(address);
  std::string_view rest = text.substr(gt + 1);
  while (true) {
    while (!rest.empty() && rest.front() == ' ')
      rest.remove_prefix(1);
    // The text before the next "=" is the key and the text up to the next blank is the value. The
    // loop ends when no "=" is left.
    size_t eq = rest.find('=');
    if (eq == std::string_view::npos)
      break;
    std::string_view key = rest.substr(0, eq);
    rest.remove_prefix(eq + 1);
    size_t end = rest.find(' ');
    std::string_view value = rest.substr(0, end);
    // Moves to the blank behind the value, or to the end when this was the last parameter; the
    // blanks themselves are skipped at the top of the loop.
    rest.remove_prefix(end == std::string_view::npos ? rest.size() : end);
    if (key == "RET")
      params->ret = std::string(value);
    else if (key == "ENVID")
      params->envid = xtext_decode(value);
    else if (key == "NOTIFY")
      params->notify = (!value.empty() && value.size() <= 5 && strncasecmp(value.data(), "NEVER", value.size()) == 0)
                           ? 0
                           : 1;
    else if (key == "ORCPT")
      params->orcpt = xtext_decode(value);
    else if (key == "SIZE") {
      // Kept apart from the number so that an explicit SIZE=0 differs from no SIZE at all. A
      // number too large for the type arrives as ULLONG_MAX.
      params->has_size = true;
      params->size = parse_number(value);
    }
  }
  // What xtext carried must not hold line breaks or other controls.
  for (const std::string *v : {&params->envid, &params->orcpt})
    for (unsigned char c : *v)
      if (c < 0x20 || c == 0x7f)
        return -1;
  return 0;
}

namespace {

/* The value of a "Name:" field of a delivery-status part: white space
 * skipped, up to the next white space. */
bool dsn_field(std::string_view text, std::string_view name, std::string_view *value, bool case_insensitive)
{
  // The two ways of searching differ in more than case: the exact search takes the first
  // occurrence anywhere in the text, the other one accepts the name only at the start of a line.
  size_t at = std::string_view::npos;
  if (!case_insensitive) {
    at = text.find(name);
  } else {
    for (size_t i = 0; i + name.size() <= text.size(); i++)
      if ((i == 0 || text[i - 1] == '\n') && strncasecmp(text.data() + i, name.data(), name.size()) == 0) {
        at = i;
        break;
      }
  }
  if (at == std::string_view::npos)
    return false;
  std::string_view v = text.substr(at + name.size());
  while (!v.empty() && (v.front() == ' ' || v.front() == '\t'))
    v.remove_prefix(1);
  // *value stays a view into text. It can be empty while the result is still true, for instance
  // when the line ends right after the name.
  size_t end = 0;
  while (end < v.size() && !isspace((unsigned char)v[end]))
    end++;
  *value = v.substr(0, end);
  return true;
}

} // namespace

// Reads a delivery-status part into *out. Returns 0 when it is usable, 1 when an envelope ID is
// present but does not begin with "QE", and 2 when the ID or the recipient is missing. *out is
// written only when 0 is returned.
int read_dsn(std::string_view text, dsn_t *out)
{
  std::string_view envid, recipient, action;
  bool have_id = dsn_field(text, "Original-Envelope-ID:", &envid, false);
  // An ID without the "QE" prefix ends the reading at once, before the recipient is looked at.
  if (have_id && (envid.size() < 2 || envid.substr(0, 2) != "QE"))
    return 1;
  bool have_rcpt = dsn_field(text, "Original-Recipient:", &recipient, false);
  if (have_rcpt) {
    // The value may start right after the colon or after white space.
    if (recipient.size() >= 7 && strncasecmp(recipient.data(), "rfc822;", 7) == 0)
      recipient.remove_prefix(7);
    // In "rfc822; addr" dsn_field stops at the blank and returns "rfc822;", which is empty once
    // the type is removed. The field is then read again from its name on.
    if (recipient.empty()) {
      // "rfc822; addr": the address follows after white space.
      size_t at = text.find("Original-Recipient:");
      // 19 is the length of "Original-Recipient:".
      std::string_view v = text.substr(at + 19);
      // isspace also passes over a line break, so a value folded onto the next line is found.
      // After the address type only blanks and tabs are skipped.
      while (!v.empty() && isspace((unsigned char)v.front()))
        v.remove_prefix(1);
      if (v.size() >= 7 && strncasecmp(v.data(), "rfc822;", 7) == 0)
        v.remove_prefix(7);
      while (!v.empty() && (v.front() == ' ' || v.front() == '\t'))
        v.remove_prefix(1);
      size_t end = 0;
      while (end < v.size() && !isspace((unsigned char)v[end]))
        end++;
      recipient = v.substr(0, end);
    }
  }
  if (!have_id || !have_rcpt || recipient.empty())
    return 2;
  out->envid = std::string(envid);
  out->recipient = std::string(recipient);
  // The starting value, which stays when there is no Action field or its word is neither "failed"
  // nor "delayed"; "relayed" therefore counts as delivered.
  out->status = YRP_STATUS_DELIVERED;
  // dsn_field ends the value at white space, so an action with a number behind it, as builddlr
  // writes in "failed (5)", is compared as "failed" alone.
  if (dsn_field(text, "Action:", &action, true)) {
    if (strncasecmp(action.data(), "failed", action.size()) == 0 && action.size() == 6)
      out->status = YRP_STATUS_FAILED;
    else if (action.size() == 7 && strncasecmp(action.data(), "delayed", 7) == 0)
      out->status = -1;
  }
  return 0;
}

// Splits one reply line: "250-SIZE 1000" gives code 250, *more true and the text "SIZE 1000".
// *more tells that further lines of the same reply follow. A line that does not start with three
// digits leaves -1, false and an empty text. *text points into line.
void parse_reply_line(std::string_view line, int *code, bool *more, std::string_view *text)
{
  *code = -1;
  *more = false;
  *text = {};
  if (line.size() < 4 || !isdigit((unsigned char)line[0]) || !isdigit((unsigned char)line[1]) ||
      !isdigit((unsigned char)line[2])) {
    // A bare "250" is a whole reply.
    if (line.size() == 3 && isdigit((unsigned char)line[0]) && isdigit((unsigned char)line[1]) &&
        isdigit((unsigned char)line[2]))
      *code = (line[0] - '0') * 100 + (line[1] - '0') * 10 + (line[2] - '0');
    return;
  }
  *code = (line[0] - '0') * 100 + (line[1] - '0') * 10 + (line[2] - '0');
  *more = line[3] == '-';
  *text = line.substr(4);
}

// Takes one capability line of the server's greeting, without its reply code. Bits are only added
// and never cleared, so the caller has to reset them before a new greeting. Unknown capabilities
// are ignored.
void apply_capability(std::string_view t, bool want_dsn, int *bits, size_t *max_size)
{
  if (t.size() >= 4 && strncasecmp(t.data(), "AUTH", 4) == 0) {
    // The mechanisms follow "AUTH " or the old "AUTH=".
    std::string_view m = t.substr(t.size() > 5 ? 5 : t.size());
    // Walks the mechanism names one by one; "AUTH PLAIN LOGIN" sets two bits. A bare "AUTH" leaves
    // an empty list here and sets none. Names that are not listed below are passed over.
    while (!m.empty()) {
      size_t end = m.find_first_of(" \r");
      std::string_view w = m.substr(0, end);
      if (w == "PLAIN")
        *bits |= SMTP_AUTH_PLAIN;
      else if (w == "LOGIN")
        *bits |= SMTP_AUTH_LOGIN;
      else if (w == "CRAM-MD5")
        *bits |= SMTP_AUTH_CRAMMD5;
      if (end == std::string_view::npos)
        break;
      m.remove_prefix(end + 1);
    }
  } else if (t == "STARTTLS") {
    *bits |= SMTP_HAS_STARTTLS;
  } else if (t == "SMTPUTF8") {
    *bits |= SMTP_HAS_SMTPUTF8;
  } else if (t.size() > 5 && strncasecmp(t.data(), "SIZE ", 5) == 0) {
    // parse_number can return more than size_t holds on a 32-bit platform, so the value is capped
    // and not cut to its low bits.
    unsigned long long n = parse_number(t.substr(5));
    *max_size = n > SIZE_MAX ? SIZE_MAX : (size_t)n;
  } else if (t == "DSN" && want_dsn) {
    *bits |= SMTP_HAS_DSN;
  }
}

// Writes the address in the form the server can take. Returns 1 with *out filled, 0 when the
// address cannot be sent without SMTPUTF8 or a label cannot be encoded, and -1 when the input is
// no valid UTF-8. *needs_utf8 is only ever set here, never cleared, so the need of an earlier
// address of the same mail survives.
int encode_address(std::string_view in, bool server_utf8, bool mail_utf8, std::string *out, bool *needs_utf8)
{
  std::vector<uint32_t> cps;
  out->clear();
  // Cut at a broken sequence, the address would name another mailbox.
  if (!utf8_decode(in, &cps))
    return -1;
  size_t i = 0;
  for (; i < cps.size() && cps[i] != '@'; i++) {
    // Punycode exists for domain labels only. A non-ASCII character before the "@" therefore needs
    // a server with SMTPUTF8, or the address is refused.
    if (cps[i] > 0x7F) {
      if (!server_utf8)
        return 0;
      *needs_utf8 = true;
    }
    utf8_append(out, cps[i]);
  }
  // No "@" was found: the address, for example a plain phone number, is complete as copied.
  if (i == cps.size())
    return 1;
  *out += '@';
  i++;
  // Once UTF-8 is available or already needed, the domain stays readable as it is, and the need is
  // recorded if it holds non-ASCII characters. The Punycode path below is reached only without it.
  if (server_utf8 || mail_utf8 || *needs_utf8) {
    for (; i < cps.size(); i++) {
      if (cps[i] > 0x7F)
        *needs_utf8 = true;
      utf8_append(out, cps[i]);
    }
    return 1;
  }
  // The bound is <= so that an empty label after a trailing dot still gets its turn; it writes
  // nothing and ends the loop.
  while (i <= cps.size()) {
    size_t end = i;
    while (end < cps.size() && cps[end] != '.')
      end++;
    // ASCII labels are copied as they are, and only a label with a character above 0x7F is
    // encoded: "münchen" becomes "xn--mnchen-3ya" while "de" beside it stays "de".
    bool ascii = true;
    for (size_t k = i; k < end; k++)
      ascii = ascii && cps[k] <= 0x7F;
    if (ascii) {
      for (size_t k = i; k < end; k++)
        *out += (char)cps[k];
    } else {
      char buf[257];
      // n goes in as the room in buf and comes back as the length written. buf is appended by that
      // length, so it needs no terminating zero.
      punycode_uint n = 256;
      if (punycode_encode((punycode_uint)(end - i), cps.data() + i, nullptr, &n, buf) != punycode_success)
        return 0;
      *out += "xn--";
      out->append(buf, n);
    }
    if (end >= cps.size())
      break;
    *out += '.';
    i = end + 1;
  }
  return 1;
}

// The encoded text on a single line. Line breaks from xsto64 are taken out because the result has
// to fit into one command line.
std::string to_base64(std::string_view bytes)
{
  vbuf_t out;
  vbuf_init0(&out);
  xsto64(bytes.data(), (int)bytes.size(), &out);
  std::string s;
  for (const char *p = vbuf_notnull(&out); *p != '\0'; p++)
    if (*p != '\r' && *p != '\n')
      s += *p;
  vbuf_freeptr(&out);
  return s;
}

// Copies by length, since decoded data may contain zero bytes: the AUTH PLAIN response separates
// its fields with them. The input is read as a C string.
std::string from_base64(const std::string &text)
{
  vbuf_t out;
  vbuf_init0(&out);
  xsfrom64(text.c_str(), &out);
  std::string s(vbuf_notnull(&out), (size_t)vbuf_length(&out));
  vbuf_freeptr(&out);
  return s;
}

// A copy of a command line with the argument after the AUTH mechanism replaced, so "AUTH PLAIN
// abc" becomes "AUTH PLAIN ****". The mechanism name stays readable. A line that matches none of
// the three forms, or has nothing behind the mechanism, is returned unchanged.
std::string mask_auth_line(std::string_view line)
{
  if (line.size() > 11 && strncasecmp(line.data(), "AUTH PLAIN ", 11) == 0)
    return std::string(line.substr(0, 11)) + "****";
  if (line.size() > 14 && strncasecmp(line.data(), "AUTH CRAM-MD5 ", 14) == 0)
    return std::string(line.substr(0, 14)) + "****";
  if (line.size() > 11 && strncasecmp(line.data(), "AUTH LOGIN ", 11) == 0)
    return std::string(line.substr(0, 11)) + "****";
  return std::string(line);
}

} // namespace quzsmtp

using namespace quzsmtp;

namespace {

/* ---- header values ---- */

int column_of(const vbuf_t *text)
{
  // Counts backwards from the end to the last LF, which gives the length of the unfinished line.
  // smtp_append_value needs it to know how much of the line the field name has already used.
  const char *s = vbuf_notnull(text);
  int len = vbuf_length(text);
  int col = 0;
  while (col < len && s[len - 1 - col] != '\n')
    col++;
  return col;
}

// The bytes that stand for themselves in a Q word. "=", "?" and "_" must not be among them: the
// first two belong to the syntax of the word, and "_" stands for a blank.
bool q_plain(unsigned char c) { return isalnum(c) || c == '!' || c == '*' || c == '+' || c == '-' || c == '/'; }

/* RFC 2047 Q words of the bytes, split on whole characters (utf8: never
 * inside a sequence), each at most 75 characters, folded between words. */
void append_words(vbuf_t *text, const std::string &bytes, bool utf8)
{
  static const char digits[] = "0123456789ABCDEF";
  const std::string open = utf8 ? "=?UTF-8?Q?" : "=?ISO-8859-1?Q?";
  std::string word = open;
  bool first = true;
  // Closes the current word, writes it and starts a new one. From the second word on a line break
  // and a blank go in front, which makes the next line a continuation of the same header; a reader
  // drops that white space between two encoded words.
  auto flush = [&]() {
    word += "?=";
    if (!first)
      vbuf_append2(text, "\r\n ", 3);
    vbuf_append2(text, word.data(), (int)word.size());
    first = false;
    word = open;
  };
  size_t i = 0;
  while (i < bytes.size()) {
    size_t n = 1;
    if (utf8) {
      unsigned char c = (unsigned char)bytes[i];
      // The lead byte tells how many bytes belong together. smtp_append_value sets utf8 only for
      // text it has fully decoded, so the lead byte can be relied on here.
      n = c < 0x80 ? 1 : (c & 0xE0) == 0xC0 ? 2 : (c & 0xF0) == 0xE0 ? 3 : 4;
      if (i + n > bytes.size())
        n = bytes.size() - i;
    }
    // One whole character is encoded first and then placed, so it never straddles two words. A
    // euro sign gives "=E2=82=AC", nine characters that stay together.
    std::string enc;
    for (size_t k = 0; k < n; k++) {
      unsigned char c = (unsigned char)bytes[i + k];
      if (c == ' ')
        enc += '_';
      else if (q_plain(c))
        enc += (char)c;
      else {
        enc += '=';
        enc += digits[c >> 4];
        enc += digits[c & 15];
      }
    }
    // The first word shares its line with the field name.
    size_t limit = first ? 75 - 20 : 75;
    // The 2 is the closing "?=". The second condition keeps a word that holds nothing yet from
    // being written out empty.
    if (word.size() + enc.size() + 2 > limit && word.size() > open.size())
      flush();
    word += enc;
    i += n;
  }
  // Writes the last word. For empty input, first is still true and one empty word is written.
  if (word.size() > open.size() || first)
    flush();
}

} // namespace

extern "C" {

// Appends a header value in one of two forms: printable ASCII is written as it is and folded at
// blanks, everything else goes out as RFC 2047 words. A CR or LF inside the value is not printable
// and so ends up as "=0D" or "=0A", never as a line break. The field name must already be in text,
// since its length counts for the folding. A negative len means a zero-terminated value.
void smtp_append_value(vbuf_t *text, const char *value, int len)
{
  if (text == nullptr || value == nullptr)
    return;
  if (len < 0)
    len = (int)strlen(value);
  std::string_view v(value, (size_t)len);
  bool plain = true;
  for (unsigned char c : v)
    plain = plain && c >= 0x20 && c < 0x7F;
  if (plain) {
    // Folded at blanks so that no line grows past 78 characters.
    int col = column_of(text);
    size_t start = 0;
    while (start < v.size()) {
      // Example: after "Subject: " col is 9 and room is 67. If a value of 100 characters has its
      // last blank up to index 67 at index 60, the first line takes 60 characters and the
      // remaining 40 fit on the next line.
      size_t room = col < 76 ? (size_t)(76 - col) : 0;
      if (v.size() - start <= room) {
        vbuf_append2(text, v.data() + start, (int)(v.size() - start));
        break;
      }
      size_t cut = v.rfind(' ', start + room);
      // No blank lies within the room, or only the one that starts this line. The next blank
      // further on is taken, and the line grows longer rather than a word being cut.
      if (cut == std::string_view::npos || cut <= start)
        cut = v.find(' ', start + room);
      // Without a usable blank the rest goes out in one piece. This also ensures that cut > start
      // below, so each round moves forward.
      if (cut == std::string_view::npos || cut <= start) {
        vbuf_append2(text, v.data() + start, (int)(v.size() - start));
        break;
      }
      vbuf_append2(text, v.data() + start, (int)(cut - start));
      vbuf_append2(text, "\r\n", 2);
      start = cut; // the blank starts the continuation line
      col = 0;
    }
    return;
  }
  // Valid UTF-8 whose characters all lie below U+0100 is rewritten as ISO-8859-1: C3 A9 becomes
  // the single byte E9 and the word "=?ISO-8859-1?Q?=E9?=". One character beyond that range, such
  // as the euro sign, keeps the whole value in UTF-8.
  std::vector<uint32_t> cps;
  bool valid = utf8_decode(v, &cps);
  std::string bytes;
  bool utf8 = false;
  if (!valid) {
    // Not UTF-8: the bytes are taken as ISO-8859-1.
    bytes.assign(v);
  } else {
    for (uint32_t cp : cps)
      utf8 = utf8 || cp > 0xFF;
    if (utf8)
      bytes.assign(v);
    else
      for (uint32_t cp : cps)
        bytes += (char)cp;
  }
  append_words(text, bytes, utf8);
}

// Writes an option line only when the value differs from its default; the smallest int counts as
// not set. The line break stands in front and none follows, so the caller has to end the last line
// itself, as genbasicheader does after the DCS line.
void smtp_appendnondefault(vbuf_t *text, const char *keyword, int value, int defval)
{
  if (value == defval || value == (int)0x80000000)
    return;
  vbuf_append(text, "\r\nX-QUZ-Option-");
  vbuf_append(text, keyword);
  vbuf_append(text, ": ");
  vbuf_appendint(text, value);
}

// Falls back to a fixed name when there is no connector, no domain option or an empty one, so the
// result is never null or empty.
const char *smtp_getmydomain(const connector_t *connector)
{
  const char *d = connector != nullptr ? connector_option_get(connector, YRP_KEY_DOMAIN) : nullptr;
  return d != nullptr && *d != '\0' ? d : "localhost.localdomain";
}

// Replaces the address in place with the form encode_address finds. Returns 1, or 0 with the
// address unchanged and the reason logged. The need for SMTPUTF8 is remembered in
// cc->authprotocols for the whole mail, so a second address starts from what the first one
// required.
int smtp_encode_addr(connectorchild_t *cc, vbuf_t *address)
{
  std::string out;
  bool needs = (cc->authprotocols & SMTP_MAIL_NEEDS_UTF8) != 0;
  bool server = (cc->authprotocols & SMTP_HAS_SMTPUTF8) != 0;
  std::string_view in(vbuf_notnull(address), (size_t)vbuf_length(address));
  int rc = encode_address(in, server, needs, &out, &needs);
  if (rc < 0) {
    CCLOG(cc, XL_INFO, "the address `%s' is no valid UTF-8", vbuf_notnull(address));
    return 0;
  }
  if (rc == 0) {
    CCLOG(cc, XL_INFO, "the address `%s' requires SMTPUTF8, which the server does not support", vbuf_notnull(address));
    return 0;
  }
  if (needs)
    cc->authprotocols |= SMTP_MAIL_NEEDS_UTF8;
  // The old content goes only now: in, above, was a view into this buffer, and the result was
  // built in a string of its own.
  vbuf_init(address);
  vbuf_append2(address, out.data(), (int)out.size());
  return 1;
}

} // extern "C"

namespace {

/* Doubles a "." that starts a line and makes every line end CR LF. */
void dot_stuff(const char *s, int len, vbuf_t *out)
{
  // True at the start of a line, the very first one included. ".a" LF "b" becomes "..a" CR LF "b".
  // Text without a final line break is left without one.
  bool bol = true;
  for (int i = 0; i < len; i++) {
    char c = s[i];
    if (c == '\r' || c == '\n') {
      vbuf_append2(out, "\r\n", 2);
      // CR LF counts as one line end; without this step the LF would produce a second, empty line.
      if (c == '\r' && i + 1 < len && s[i + 1] == '\n')
        i++;
      bol = true;
      continue;
    }
    if (bol && c == '.')
      vbuf_appendbyte(out, '.');
    vbuf_appendbyte(out, (unsigned char)c);
    bol = false;
  }
}

/* Quoted-printable with every bare CR or LF a line end. */
void append_qp(const char *s, int len, vbuf_t *out)
{
  std::string norm;
  norm.reserve((size_t)len + 16);
  for (int i = 0; i < len; i++) {
    // Only a lone CR is rewritten here. CR LF pairs and single LFs are copied and left to xtoqp.
    if (s[i] == '\r' && !(i + 1 < len && s[i + 1] == '\n'))
      norm += "\r\n";
    else
      norm += s[i];
  }
  xtoqp(norm.data(), (int)norm.size(), out);
}

// Drops CR and LF, so an option value cannot start a new line where it is written without
// smtp_append_value. Null gives an empty string.
std::string one_line(const char *s)
{
  std::string out;
  for (; s != nullptr && *s != '\0'; s++)
    if (*s != '\r' && *s != '\n')
      out += *s;
  return out;
}

// An option of the entry as a string, copied by length. A missing option and an empty one look the
// same to the caller.
std::string opt(const QE *qe, int key)
{
  int len = 0;
  const char *v = qe_option_get2(qe, key, &len);
  return v != nullptr ? std::string(v, (size_t)len) : std::string();
}

// Printable ASCII without blank or colon, 1 to 76 characters. A colon would end the field name
// early and turn the rest into part of the value.
bool valid_field_name(std::string_view name)
{
  if (name.empty() || name.size() > 76)
    return false;
  for (unsigned char c : name)
    if (c < 33 || c > 126 || c == ':')
      return false;
  return true;
}

// A complete line including its CR LF. The text before it must already end with a line break, and
// the name is given without the colon.
void header_line(vbuf_t *text, const char *name, const std::string &value)
{
  vbuf_append(text, name);
  vbuf_append(text, ": ");
  smtp_append_value(text, value.data(), (int)value.size());
  vbuf_append2(text, "\r\n", 2);
}

/* One address line of the header: the full name and the address in
 * angle brackets, or the address alone. */
void address_line(vbuf_t *text, const char *name, const char *fullname, const vbuf_t *address)
{
  // Here, unlike in header_line, the name already carries its colon and blank, and the line is
  // left open. The full name goes through smtp_append_value; the address is written as it is, so
  // it must hold no line breaks, which smtp_send checks beforehand.
  vbuf_append(text, name);
  if (fullname != nullptr && *fullname != '\0') {
    smtp_append_value(text, fullname, -1);
    vbuf_append(text, " <");
    vbuf_append(text, vbuf_notnull(address));
    vbuf_append(text, ">");
  } else {
    vbuf_append(text, vbuf_notnull(address));
  }
}

/* The header block. sender and recipient are the entry's own addresses,
 * encoded; the option lines carry them in these roles. A report (report
 * true) is written by the handset it is about (the entry's recipient) to
 * the submitter (the entry's sender), so From and To are swapped, each
 * with the full name of its address. */
void genbasicheader(vbuf_t *text, connectorchild_t *cc, QE *qe, const vbuf_t *sender, const vbuf_t *recipient,
                    bool report, const std::string &subject, int dlrvalue)
{
  connector_t *c = cc->connector;
  const char *srcfull = connector_fqeoption_get(c, qe, YRP_KEY_SOURCEFULLNAME);
  const char *dstfull = connector_fqeoption_get(c, qe, YRP_KEY_DESTFULLNAME);
  const vbuf_t *from = report ? recipient : sender;
  const vbuf_t *to = report ? sender : recipient;
  // A mail without a sender gets no From line at all.
  if (vbuf_length(from) > 0) {
    address_line(text, "From: ", report ? dstfull : srcfull, from);
    vbuf_append2(text, "\r\n", 2);
  }
  // From here to the DCS line each header begins with the line break that ends the one before, so
  // optional lines can be left out freely. Behind them every line ends with its own CR LF. A new
  // line has to follow the style of the place where it is inserted.
  address_line(text, "To: ", report ? srcfull : dstfull, to);
  if ((connector_getflags(c, 0) & CONNF_SUPPRESS_QUZHEADERS) == 0) {
    vbuf_append(text, "\r\nDate: ");
    smtp_append_date(text, 1);
  }
  std::string subj = subject;
  // The subject of the entry or message wins over the one set for the connector. With neither, no
  // Subject line is written.
  if (subj.empty()) {
    const char *s = connector_option_get(c, YRP_KEY_SUBJECT);
    subj = s != nullptr ? s : "";
  }
  if (!subj.empty()) {
    vbuf_append(text, "\r\nSubject: ");
    smtp_append_value(text, subj.data(), (int)subj.size());
  }
  // Made of a time stamp, the entry's ID and the domain of the connector. ID and domain pass
  // through one_line because they are appended raw.
  vbuf_append(text, "\r\nMessage-ID: <");
  gettimestamp(text, xgetsecs2(__func__));
  vbuf_append(text, ".");
  vbuf_append(text, one_line(qe_id_s(qe)).c_str());
  vbuf_append(text, "@");
  vbuf_append(text, one_line(smtp_getmydomain(c)).c_str());
  vbuf_append(text, ">");
  std::string inreplyto = opt(qe, YRP_KEY_INREPLYTO), references = opt(qe, YRP_KEY_REFERENCES);
  if (!inreplyto.empty()) {
    vbuf_append(text, "\r\nIn-Reply-To: ");
    smtp_append_value(text, inreplyto.data(), (int)inreplyto.size());
  }
  // The message replied to is added at the end of the chain: references "<a>" and in-reply-to
  // "<b>" give "<a> <b>". In-reply-to alone is enough for a References line.
  if (!references.empty() || !inreplyto.empty()) {
    std::string refs = references;
    if (!inreplyto.empty())
      refs += (refs.empty() ? "" : " ") + inreplyto;
    vbuf_append(text, "\r\nReferences: ");
    smtp_append_value(text, refs.data(), (int)refs.size());
  }
  // With -1 as the default, a type or plan of 0 is still written, since 0 is a value of its own
  // here. DLR and PROTOCOLID leave out 0 instead.
  smtp_appendnondefault(text, "SOURCEADDRTON", connector_getaddrton(c, qe, 0, 1, sender), -1);
  smtp_appendnondefault(text, "SOURCEADDRNPI", connector_getaddrnpi(c, qe, 0, 1, sender), -1);
  smtp_appendnondefault(text, "DESTADDRTON", connector_getaddrton(c, qe, 1, 1, recipient), -1);
  smtp_appendnondefault(text, "DESTADDRNPI", connector_getaddrnpi(c, qe, 1, 1, recipient), -1);
  smtp_appendnondefault(text, "DLR", dlrvalue, 0);
  smtp_appendnondefault(text, "PROTOCOLID", connector_getprotocolid(c, qe, 0), 0);
  smtp_appendnondefault(text, "MSGCLASS", qe_option_getint(qe, YRP_KEY_MSGCLASS, (int)0x80000000), (int)0x80000000);
  smtp_appendnondefault(text, "DCS", qe_option_getint(qe, YRP_KEY_DCS, -1), -1);
  // Ends the last open line. From this point on the text is always at the start of a line.
  vbuf_append2(text, "\r\n", 2);
  if (vbuf_length(sender) > 0)
    header_line(text, "X-QUZ-Option-SOURCEADDR", vbuf_notnull(sender));
  if (vbuf_length(recipient) > 0)
    header_line(text, "X-QUZ-Option-DESTADDR", vbuf_notnull(recipient));
  if (qe_option_get(qe, YRP_KEY_USERNAME) != nullptr)
    header_line(text, "X-QUZ-Option-USERNAME", opt(qe, YRP_KEY_USERNAME));
  if (qe_option_getint(qe, YRP_KEY_PRIORITY, 0) == 1)
    vbuf_append(text, "X-QUZ-Option-PRIORITY: 1\r\nX-Priority: 1\r\n");

  // Without this flag the SMPP and custom options of the entry stay out of the mail.
  const bool custom = (connector_getflags(c, 1) & CONNF2_ALLOW_CUSTOM_OPTIONS_OUT) != 0;
  // Works on the entry's own option list, not on a copy.
  yrp_oh_sort(&qe->oh);
  for (int i = 0; i < qe->oh.noptions; i++) {
    yrp_option_t *o = qe->oh.options[i];
    if (o == nullptr || o->key <= 0 || yrp_option_isdeleted(o))
      continue;
    // Options that are written elsewhere, above or by smtp_send (CHARCODE), or that are not sent
    // at all, such as ROUTE. The continue statements belong to the for loop, so they skip the
    // option altogether.
    switch (o->key) {
    case YRP_KEY_SOURCEADDR:
    case YRP_KEY_DESTADDR:
    case YRP_KEY_SOURCEADDRTON:
    case YRP_KEY_SOURCEADDRNPI:
    case YRP_KEY_DESTADDRTON:
    case YRP_KEY_DESTADDRNPI:
    case YRP_KEY_DLR:
    case YRP_KEY_CHARCODE:
    case YRP_KEY_ROUTE:
    case YRP_KEY_PROTOCOLID:
    case YRP_KEY_HEADER:
    case YRP_KEY_MESSAGEID:
    case YRP_KEY_INREPLYTO:
    case YRP_KEY_REFERENCES:
    case YRP_KEY_USERNAME:
    case YRP_KEY_PRIORITY:
      continue;
    case YRP_KEY_ORIGID:
      // A report names the message it is about in a line of its own.
      if (report)
        continue;
      break;
    default:
      break;
    }
    if ((o->key == YRP_KEY_SMPPOPTION || o->key == YRP_KEY_CUSTOM_OPTION) && !custom)
      continue;
    if (o->key == YRP_KEY_CUSTOM_OPTION) {
      const char *t = vbuf_notnull(&o->vbuf);
      int len = vbuf_length(&o->vbuf);
      // The option holds one length byte, the name, then the value: 3, "foo", "bar" gives
      // "X-QUZ-Option-foo: bar". The test below drops an option whose name would reach past the
      // end, and an empty option too, because 0 > -1.
      int keylen = len > 0 ? (unsigned char)t[0] : 0;
      if (keylen > len - 1)
        continue;
      std::string_view name(t + 1, (size_t)keylen);
      if (!valid_field_name(name)) {
        CCLOG(cc, XL_INFO, "custom option name is no valid header field name, left out");
        continue;
      }
      vbuf_append(text, "X-QUZ-Option-");
      vbuf_append2(text, name.data(), (int)name.size());
      vbuf_append(text, ": ");
      smtp_append_value(text, t + 1 + keylen, len - 1 - keylen);
      vbuf_append2(text, "\r\n", 2);
      continue;
    }
    // System keywords are kept out of the mail. A key without a keyword passes and gets a number
    // for a name further down.
    yrp_kwh_t *kwh = yrp_getkwhfromkey(o->key);
    if (kwh != nullptr && yrp_issystemkwh(kwh))
      continue;
    CCLOG(cc, XL_DEBUG2, "key=%d %s", o->key, kwh != nullptr ? kwh->keyword : "");
    std::string value;
    if (o->key == YRP_KEY_KEYWORD) {
      unsigned klen = 0;
      // The keyword comes from the connector, not from the option's own bytes. The returned buffer
      // belongs to this code and is released with kjo_free once copied.
      char *k = connector_getkeyword(c, qe, &klen);
      value.assign(k != nullptr ? k : "", k != nullptr ? klen : 0);
      kjo_free(k);
    } else {
      value.assign(vbuf_notnull(&o->vbuf), (size_t)vbuf_length(&o->vbuf));
    }
    // The header's name in full, however long the keyword.
    std::string name = "X-QUZ-Option-";
    if (kwh != nullptr && kwh->keyword != nullptr && valid_field_name(kwh->keyword)) {
      name += kwh->keyword;
    } else {
      // A key without a usable name is still passed on, for example as "X-QUZ-Option-0x1234". Two
      // characters, up to eight digits and the terminating zero fit the 16 bytes.
      char number[16];
      snprintf(number, sizeof number, "0x%x", (unsigned)o->key);
      name += number;
    }
    header_line(text, name.c_str(), value);
  }
  // The user data header lives in its own structure and not among the options, so it is written
  // separately as hex digits, and only when there are any.
  if (qe->udh != nullptr) {
    vbuf_t hex;
    vbuf_init0(&hex);
    udh_generatehex(qe->udh, &hex);
    if (vbuf_length(&hex) > 0)
      header_line(text, "X-QUZ-Option-UDH", vbuf_notnull(&hex));
    vbuf_freeptr(&hex);
  }
}

// The result is either a fixed text or points into *scratch, so scratch has to live, unchanged, as
// long as the result is used.
const char *content_type_of(int code, std::string *scratch)
{
  switch (code) {
  case 0:
  case 3:
    return "text/plain; charset=iso-8859-1";
  case 1:
    return "text/plain; charset=GSM-7";
  case 2:
    return "application/octet-stream";
  case 4:
  case 32:
    return "text/plain; charset=UTF-8";
  default:
    *scratch = std::string("text/plain; charset=") + one_line(charset_name(code));
    return scratch->c_str();
  }
}

/* The notification text of a report entry and its subject. */
void builddlr(connectorchild_t *cc, QE *qe, vbuf_t *text, std::string *subject, bool *multipart)
{
  // Two forms, chosen by CONNF_DSN: two plain lines with ID and status, or the parts of a
  // multipart/report. *multipart tells smtp_send which one it got, because the Content-Type header
  // has to match. The option values used pass through one_line, as they are appended raw to
  // line-oriented text.
  connector_t *c = cc->connector;
  int status = qe_option_getint(qe, YRP_KEY_STATUS, YRP_STATUS_UNKNOWN);
  std::string idin = one_line(opt(qe, YRP_KEY_MESSAGEIDIN).c_str());
  if ((connector_getflags(c, 0) & CONNF_DSN) == 0) {
    *multipart = false;
    // *subject is replaced only when the connector has no subject of its own. The multipart form
    // below always sets it.
    if (connector_option_get(c, YRP_KEY_SUBJECT) == nullptr)
      *subject = "Delivery receipt";
    vbuf_append(text, "Message: ");
    vbuf_append(text, idin.c_str());
    vbuf_append(text, "\r\nStatus: ");
    vbuf_appendint(text, status);
    vbuf_append2(text, "\r\n", 2);
    return;
  }
  *multipart = true;
  // Any status other than delivered and relayed is reported as a failure, a missing one included,
  // since that reads as YRP_STATUS_UNKNOWN.
  const bool delivered = status == YRP_STATUS_DELIVERED;
  const bool relayed = status == YRP_STATUS_RELAYED;
  *subject = delivered || relayed ? "Delivery notification (success)" : "Delivery notification (failure)";
  // The SCTS option is preferred as the ID; without it the incoming message ID is used. The same
  // ID appears in the readable part and in the status part.
  std::string id = one_line(opt(qe, YRP_KEY_SCTS).c_str());
  if (id.empty())
    id = idin;
  std::string dlraddress = one_line(opt(qe, YRP_KEY_DLRADDRESS).c_str());
  std::string dest = one_line(opt(qe, YRP_KEY_DESTADDR).c_str());
  // The boundary "abc" is fixed here and repeated in the Content-Type header that smtp_send
  // writes; both must change together.
  vbuf_append(text, "--abc\r\nContent-Type: text/plain; charset=us-ascii\r\n\r\nYour message (id ");
  vbuf_append(text, id.c_str());
  vbuf_append(text, delivered ? ") was successfully delivered to\r\n"
                    : relayed ? ") was relayed to\r\n"
                              : ") could not be delivered to\r\n");
  vbuf_append(text, (dlraddress.empty() ? dest : dlraddress).c_str());
  vbuf_append(text, ".\r\n\r\n--abc\r\nContent-Type: message/delivery-status\r\n\r\nReporting-MTA: dns; ");
  const char *host = c->full_url != nullptr ? vbuf_notnull(&c->full_url->host) : "";
  vbuf_append(text, (*host != '\0' ? one_line(host) : std::string("localhost")).c_str());
  vbuf_append(text, "\r\nOriginal-Envelope-ID: ");
  vbuf_append(text, id.c_str());
  // The empty line is part of the format: it separates the fields about the message from the
  // fields about the recipient.
  vbuf_append(text, "\r\n\r\n");
  // read_dsn needs this field and answers 2 without it. Final-Recipient below is always written,
  // from the entry's destination.
  if (!dlraddress.empty()) {
    vbuf_append(text, "Original-Recipient: ");
    vbuf_append(text, dlraddress.c_str());
    vbuf_append2(text, "\r\n", 2);
  }
  vbuf_append(text, "Final-Recipient: rfc822;");
  vbuf_append(text, dest.c_str());
  vbuf_append(text, "\r\nAction: ");
  vbuf_append(text, delivered ? "delivered" : relayed ? "relayed" : "failed");
  vbuf_append(text, " (");
  vbuf_appendint(text, status);
  vbuf_append(text, ")\r\nStatus: ");
  vbuf_append(text, delivered || relayed ? "2.0.0" : "5.0.0");
  vbuf_append(text, "\r\n\r\n--abc--\r\n");
}

// Stores the reply code and appends the error text, if both a buffer and a text are given. It
// always returns false, so the "fail(...) ? 0 : -1" in smtp_send always yields -1.
bool fail(int *code, vbuf_t *errtext, int value, const char *text)
{
  *code = value;
  if (errtext != nullptr && text != nullptr)
    vbuf_append(errtext, text);
  return false;
}

} // namespace

/* Implemented in smtp.cpp: the transaction on the open connection. */
int smtp_transaction(connectorchild_t *cc, QE *qe, const vbuf_t *sender, const vbuf_t *recipient, int dlrvalue,
                     const vbuf_t *mail, int *code, vbuf_t *errtext);

// Sends one queue entry over the open connection: find and encode the addresses, build the body,
// write header and body into mail, then run the transaction. Returns -1 with *code set when the
// mail is refused before anything is sent, otherwise the result of smtp_transaction. The order
// matters: the headers use the encoded addresses and a subject that may come out of the message
// text.
extern "C" int smtp_send(connectorchild_t *cc, QE *qe, int *code, vbuf_t *errtext)
{
  connector_t *c = cc->connector;
  vbuf_t sender, recipient, message, mail;
  vbuf_init0(&sender);
  vbuf_init0(&recipient);
  vbuf_init0(&message);
  vbuf_init3(&mail, 65536, 65536);
  // Releases the four buffers on every way out of the function. They have to be initialised before
  // this object exists.
  struct Cleanup {
    vbuf_t *a, *b, *c, *d;
    ~Cleanup()
    {
      vbuf_freeptr(a);
      vbuf_freeptr(b);
      vbuf_freeptr(c);
      vbuf_freeptr(d);
    }
  } cleanup{&sender, &recipient, &message, &mail};

  int rc = connector_getaddresses(cc, qe, &sender, &recipient);
  if (rc == INTAKE_DEST_REFUSED)
    return fail(code, errtext, 553, "DEST ADDRESS") ? 0 : -1;
  if (rc == INTAKE_SOURCE_REFUSED)
    return fail(code, errtext, 591, "SOURCE ADDRESS") ? 0 : -1;
  // Any other failure is passed on as code 0 without a text.
  if (rc != 0)
    return fail(code, errtext, 0, nullptr) ? 0 : -1;
  const int msgtype = qe_option_getint(qe, YRP_KEY_MSGTYPE, YRP_MSGTYPE_NORMAL);
  // A report keeps the addresses of the message it is about: it goes back
  // to that message's sender, written by the handset it reports on.
  const bool report = msgtype == YRP_MSGTYPE_DLR;
  // These are pointers to the same two buffers, so encoding *to also changes sender or recipient.
  // genbasicheader still gets sender and recipient in the entry's own roles and does the swap for
  // a report itself.
  vbuf_t *to = report ? &sender : &recipient;
  vbuf_t *from = report ? &recipient : &sender;
  if (report) {
    // Asks the entry itself and not the sender buffer that connector_getaddresses filled: a report
    // must go to the submitter named in the entry or nowhere.
    const char *submitter = qe_option_get(qe, YRP_KEY_SOURCEADDR);
    if (submitter == nullptr || *submitter == '\0') {
      CCLOG(cc, XL_INFO, "report %s names no sender to go back to", qe_id_s(qe));
      return fail(code, errtext, 553, "DEST ADDRESS") ? 0 : -1;
    }
  }
  // This bit describes a single mail, while its neighbours in authprotocols describe the server.
  // It has to be cleared before the first smtp_encode_addr, or the need of the previous mail would
  // carry over.
  cc->authprotocols &= ~SMTP_MAIL_NEEDS_UTF8;
  if (smtp_encode_addr(cc, to) == 0)
    return fail(code, errtext, 553, "The server cannot accept this destination address") ? 0 : -1;
  // An empty sender is allowed and skipped. A sender without "@", such as a phone number, gets the
  // connector's domain first, so that the domain is encoded along with it.
  if (vbuf_length(from) > 0) {
    const char *domain = connector_option_get(c, YRP_KEY_DOMAIN);
    if (strchr(vbuf_notnull(from), '@') == nullptr && domain != nullptr && *domain != '\0') {
      vbuf_append(from, "@");
      vbuf_append(from, domain);
    }
    if (smtp_encode_addr(cc, from) == 0)
      return fail(code, errtext, 591, "The server cannot accept this sender address") ? 0 : -1;
  }
  // Addresses go into commands and header lines: no line breaks.
  if (strpbrk(vbuf_notnull(&sender), "\r\n") != nullptr || strpbrk(vbuf_notnull(&recipient), "\r\n") != nullptr)
    return fail(code, errtext, 553, "DEST ADDRESS") ? 0 : -1;

  std::string subject = opt(qe, YRP_KEY_SUBJECT);
  int outcode = 0, dlrvalue = 0;
  bool multipart = false;
  if (report) {
    builddlr(cc, qe, &message, &subject, &multipart);
    outcode = 3;
  } else {
    connector_formatmessage_out(cc, qe, connector_getcharcode(c, qe), &outcode, &message);
    // An empty text is refused only when the connector asks for it; otherwise the mail goes out
    // with an empty body.
    if (vbuf_length(&message) == 0 && (connector_getflags(c, 0) & CONNF_REJECT_EMPTY) != 0) {
      CCLOG(cc, XL_INFO, "rejecting empty message %s on the way out", qe_id_s(qe));
      *code = 552;
      return -1;
    }
    // Worked out only for messages. For a report dlrvalue stays 0, so no receipt is requested for
    // a receipt.
    dlrvalue = connector_dlrvalue(cc, qe, vbuf_notnull(&sender), vbuf_notnull(&recipient));
  }

  // The message already is a whole mail with its own header. No header block is written, only dots
  // and line ends are adjusted.
  if (msgtype == YRP_MSGTYPE_EMAIL) {
    dot_stuff(vbuf_notnull(&message), vbuf_length(&message), &mail);
  } else if (msgtype == YRP_MSGTYPE_MMS) {
    // The MMS is built from the stored option and not from the formatted message, because its
    // binary form has to be parsed unchanged.
    int len = 0;
    const char *body = qe_option_get2(qe, YRP_KEY_MESSAGE, &len);
    mms_t *mms = mms_create();
    vbuf_append2(mms->body->body, body != nullptr ? body : "", len);
    mms_parse_binarybody(mms);
    genbasicheader(&mail, cc, qe, &sender, &recipient, report, subject, dlrvalue);
    vbuf_append(&mail, "Mime-Version: 1.0\r\n");
    vbuf_t mime;
    vbuf_init0(&mime);
    rc = mms_encodemime(&mime, mms, c->mimeboundary);
    dot_stuff(vbuf_notnull(&mime), vbuf_length(&mime), &mail);
    vbuf_freeptr(&mime);
    // Released before rc is looked at, so the failure path does not leak it.
    mms_destroy(mms);
    if (rc != 0)
      return fail(code, errtext, 554, "The MMS cannot be written as MIME") ? 0 : -1;
  } else {
    const char *qs = c->quotedsubject;
    const char *m = vbuf_notnull(&message);
    int mlen = vbuf_length(&message);
    int skip = 0;
    // quotedsubject names an opening and a closing character. With "()" the message "(Hi)there"
    // gives the subject "Hi", skip 4 and the body "there". Without the closing character the text
    // stays whole. Reports and messages with outcode 2, sent as octet-stream, are not searched.
    if (msgtype != YRP_MSGTYPE_DLR && qs != nullptr && strlen(qs) == 2 && outcode != 2 && mlen > 2 && m[0] == qs[0]) {
      const char *close = (const char *)memchr(m + 1, qs[1], (size_t)mlen - 1);
      if (close != nullptr) {
        subject.assign(m + 1, (size_t)(close - m - 1));
        skip = (int)(close - m) + 1;
      }
    }
    // Must come after the search above, which may have replaced the subject.
    genbasicheader(&mail, cc, qe, &sender, &recipient, report, subject, dlrvalue);
    if (outcode != 0) {
      vbuf_append(&mail, "X-QUZ-Option-CHARCODE: ");
      vbuf_appendint(&mail, outcode);
      vbuf_append2(&mail, "\r\n", 2);
    }
    vbuf_append(&mail, "Mime-Version: 1.0\r\n");
    if (msgtype == YRP_MSGTYPE_DLR) {
      vbuf_append(&mail, "X-QUZ-Option-MSGTYPE: 5\r\n");
      std::string orig = opt(qe, YRP_KEY_MESSAGEIDIN);
      if (orig.empty())
        orig = opt(qe, YRP_KEY_ORIGID);
      // genbasicheader leaves ORIGID out for a report, so this is the only place it is written,
      // with the incoming message ID taking precedence.
      if (!orig.empty())
        header_line(&mail, "X-QUZ-Option-ORIGID", orig);
      // The status is a number of the entry, never a text option.
      int status = qe_option_getint(qe, YRP_KEY_STATUS, INT_MIN);
      // INT_MIN marks a missing status, so a real status of 0 is still written.
      if (status != INT_MIN)
        header_line(&mail, "X-QUZ-Option-STATUS", std::to_string(status));
    }
    if (multipart) {
      // A report is plain 7-bit text in MIME parts.
      vbuf_append(&mail, "Content-Type: multipart/report; report-type=delivery-status;\r\n\tboundary=abc\r\n"
                         "Content-Transfer-Encoding: 7bit\r\n\r\n");
      // The parts go out unencoded as 7bit, so a line starting with a dot has to be protected
      // here.
      dot_stuff(vbuf_notnull(&message), vbuf_length(&message), &mail);
    } else {
      // The two-line report is ASCII text: no charset to name.
      if (!report) {
        std::string scratch;
        vbuf_append(&mail, "Content-Type: ");
        vbuf_append(&mail, content_type_of(outcode, &scratch));
        vbuf_append2(&mail, "\r\n", 2);
      }
      vbuf_append(&mail, "Content-Transfer-Encoding: quoted-printable\r\n\r\n");
      // Leaves out the part of the text that became the subject.
      append_qp(m + skip, mlen - skip, &mail);
    }
  }
  // A report's envelope sender is the null path: no report is ever made
  // about it, so reports cannot loop between gateways.
  vbuf_t nullpath;
  vbuf_init0(&nullpath);
  // The recipient of the envelope is to, which for a report is the submitter of the original
  // message.
  return smtp_transaction(cc, qe, report ? &nullpath : &sender, to, dlrvalue, &mail, code, errtext);
}
