/*
 * mime.cpp - the MIME parser and encoder.
 *
 * The parser walks the data once with a cursor (position and bytes left)
 * that never moves past the end. A part is read as its header block, then
 * either its content up to the innermost delimiter in force (a leaf) or a
 * loop over sub-parts (a multipart). Two stacks carry the nesting: the
 * header records of the open parts and the delimiters in force, innermost
 * last; both are empty again when a parse returns. Nesting is bounded so
 * that hostile input cannot exhaust the thread's stack: a multipart nested
 * deeper than MAX_DEPTH is kept as an opaque leaf.
 *
 * The encoder writes a tree depth first. Header text of the main part goes
 * to the caller's header buffer, everything inside the outermost multipart
 * to the body buffer; delimiters are the caller's base boundary, "." and
 * the nesting level.
 */
#include "mime.h"
#include "connector_record.h"
#include "connector.h"
#include "scoped.h"
#include "xlog.h"
#include "xstring.h"

#include <strings.h>

#include <atomic>
#include <cerrno>
#include <cctype>
#include <cstring>
#include <string>
#include <string_view>

namespace {

/* Deepest multipart nesting the parser follows. */
constexpr int MAX_DEPTH = 32;
/* Longest boundary text taken from a Content-Type field. */
constexpr size_t MAX_BOUNDARY = 250;

/* How a part ended, as its last indicator says: at the closing delimiter
 * of its multipart, or with the data before that delimiter came. */
constexpr int CLOSED = 1;
constexpr int DATA_ENDED = 2;

/* Only ever switched on: adds debug lines to every parse from then on. */
std::atomic<bool> mime_debug{false};

struct cursor_t {
  const char *p;
  int left;
};

void cursor_skip(cursor_t &c, int n)
{
  if (n > c.left)
    n = c.left;
  if (n < 0)
    n = 0;
  c.p += n;
  c.left -= n;
}

void cursor_to_end(cursor_t &c) { cursor_skip(c, c.left); }

/* The reason of a failed decoding, for the mail's sender: which charset
 * of what, and what is wrong with it (errno as the decoders leave it). */
void set_why(mimemail_t *mail, const char *what, const char *charset, int err)
{
  vbuf_init(&mail->why);
  vbuf_append(&mail->why, "cannot decode the charset `");
  vbuf_append2(&mail->why, charset, (int)strnlen(charset, 64));
  vbuf_append(&mail->why, "' of the ");
  vbuf_append(&mail->why, what);
  vbuf_append(&mail->why, err == EILSEQ ? ": the text is not in that charset" : ": no such charset");
}

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v'; }

bool prefix_nocase(const char *text, const char *prefix)
{
  return text != nullptr && strncasecmp(text, prefix, strlen(prefix)) == 0;
}

bool equal_nocase(const char *a, const char *b) { return a != nullptr && b != nullptr && strcasecmp(a, b) == 0; }

void replace_text(char **slot, const char *text)
{
  kjo_free(*slot);
  *slot = text != nullptr ? xstrdup(text) : nullptr;
}

/* ---- header records ---- */

mimeheader_t *mimeheader_create()
{
  return static_cast<mimeheader_t *>(kjo_calloc(1, sizeof(mimeheader_t)));
}

void mimeheader_free(mimeheader_t *hdr)
{
  if (hdr == nullptr)
    return;
  for (pbuf_t *list : hdr->headerfields)
    pbuf_free(list);
  pbuf_free(hdr->headers);
  kjo_free(hdr);
}

/* The main value of a labelled field (first pair), or NULL. */
const char *mainvalue(const mimeheader_t *hdr, int label)
{
  rfc822_headerfield_t *f = rfc822_findheaderornull(hdr->headerfields[label], "");
  return f != nullptr ? f->value : nullptr;
}

/* A parameter of a labelled field by name (any case), or NULL. */
const char *parameter(const mimeheader_t *hdr, int label, const char *name)
{
  rfc822_headerfield_t *f = rfc822_findheader(hdr->headerfields[label], name);
  return f != nullptr ? f->value : nullptr;
}

/* Splits a labelled value into its main value and parameters: ';' outside
 * double quotes separates pairs, quotes are dropped, trailing white space
 * of a value is removed, and a parameter name without '=' is dropped. The
 * first pair has an empty name. */
void mime_splitvalue(const char *value, pbuf_t **list)
{
  std::string name, val;
  bool in_value = true;
  bool quoted = false;
  for (const char *s = value;;) {
    char c = *s;
    if (in_value) {
      if (c == '"') {
        quoted = !quoted;
        s++;
        continue;
      }
      if (c == '\0' || (c == ';' && !quoted)) {
        while (!val.empty() && is_blank(val.back()))
          val.pop_back();
        rfc822_addfield(list, name.c_str(), val.c_str());
        name.clear();
        val.clear();
        if (c == '\0')
          break;
        s++;
        while (is_blank(*s))
          s++;
        in_value = false;
        quoted = false;
        continue;
      }
      val += c;
      s++;
    } else {
      if (c == '\0')
        break;
      if (c == '=')
        in_value = true;
      else
        name += c;
      s++;
    }
  }
}

/* An "X-QUZ-Option-" field: sets a message option unless the keyword is a
 * system option other than ROUTE and MSGTYPE, or names an address. */
void mime_setoption(mimemail_t *mail, const char *keyword, const char *value)
{
  yrp_kwh_t *kwh = yrp_getkwh(keyword);
  int key = kwh != nullptr ? kwh->key : yrp_getkey(keyword);
  if (kwh != nullptr && yrp_issystemkwh(kwh) && key != YRP_KEY_ROUTE && key != YRP_KEY_MSGTYPE)
    return;
  if (key < 0 || key == YRP_KEY_SOURCEADDR || key == YRP_KEY_DESTADDR || key == YRP_KEY_ORIGIN)
    return;
  yrp_option_replace(&mail->oh, key, value);
}

void mime_parseheaderline(mimemail_t *mail, mimeheader_t *hdr, const std::string &line)
{
  size_t colon = line.find(':');
  if (colon == std::string::npos)
    return;
  std::string name = line.substr(0, colon);
  size_t v = colon + 1;
  while (v < line.size() && is_blank(line[v]))
    v++;
  const char *value = line.c_str() + v;

  // A name that is a leading part of a label counts as that label.
  int label = -1;
  for (const mimelabel_t &row : mimelabels) {
    if (strncasecmp(name.c_str(), row.label, name.size()) == 0) {
      label = row.index;
      break;
    }
  }
  rfc822_addfield(&hdr->headers, name.c_str(), value);
  if (label < 0) {
    if (name.size() >= 13 && strncasecmp(name.c_str(), "X-QUZ-Option-", 13) == 0)
      mime_setoption(mail, name.c_str() + 13, value);
    return;
  }
  mime_splitvalue(value, &hdr->headerfields[label]);
}

/* Reads header lines up to the empty line that ends the block (left in
 * place). Folded lines keep "\r\n" and the continuation's white space. */
void mime_parseheader(mimemail_t *mail, mimeheader_t *hdr, cursor_t &c)
{
  for (;;) {
    if (c.left <= 0 || *c.p == '\0')
      return;
    int i = 0;
    std::string line;
    auto scan = [&]() {
      while (i < c.left && c.p[i] != '\0' && c.p[i] != '\n') {
        if (c.p[i] != '\r')
          line += c.p[i];
        i++;
      }
    };
    scan();
    if (line.empty())
      return; // the blank line, or the end of the data
    if (i < c.left && c.p[i] == '\n')
      i++;
    while (i < c.left && (c.p[i] == ' ' || c.p[i] == '\t')) {
      line += "\r\n";
      scan();
      if (i < c.left && c.p[i] == '\n')
        i++;
    }
    cursor_skip(c, i);
    if (mime_debug)
      xlog(XF_GENERAL + XL_DEBUG2, "%s: header line `%s'\n", __func__, line.c_str());
    mime_parseheaderline(mail, hdr, line);
  }
}

/* Passes the end of the current line (its CRs and one LF). */
void skip_line_end(cursor_t &c)
{
  int i = 0;
  while (i < c.left && c.p[i] == '\r')
    i++;
  if (i < c.left && c.p[i] == '\n')
    i++;
  cursor_skip(c, i);
}

/* Passes the rest of a delimiter line (transport padding and its end). */
void skip_rest_of_line(cursor_t &c)
{
  int i = 0;
  while (i < c.left && c.p[i] != '\n')
    i++;
  if (i < c.left)
    i++;
  cursor_skip(c, i);
}

const char *innermost_delimiter(const mimemail_t *mail)
{
  int n = pbuf_size(&mail->boundarystack);
  return n > 0 ? static_cast<const char *>(pbuf_getat(&mail->boundarystack, n - 1)) : nullptr;
}

/* The position of the CR of "\r\n" + delimiter within the cursor's range,
 * or NULL. */
const char *mime_findboundary(const cursor_t &c, const char *delimiter)
{
  std::string pattern = std::string("\r\n") + delimiter;
  std::string_view range(c.p, (size_t)c.left);
  size_t at = range.find(pattern);
  return at == std::string_view::npos ? nullptr : c.p + at;
}

/* Passes the rest of a delimiter line whose delimiter the cursor has just
 * passed; sets *last for a closing delimiter. */
void pass_delimiter_line(cursor_t &c, int *last)
{
  if (c.left >= 2 && c.p[0] == '-' && c.p[1] == '-') {
    cursor_skip(c, 2);
    *last = CLOSED;
    skip_rest_of_line(c);
    // A blank line after the closing delimiter belongs to nothing.
    if (c.left >= 2 && c.p[0] == '\r' && c.p[1] == '\n')
      cursor_skip(c, 2);
  } else {
    // The next part's header block starts right after this line; an empty
    // line there ends an empty header block and must stay for it.
    skip_rest_of_line(c);
  }
}

/* The content up to the innermost delimiter (or everything when none is
 * in force); moves the cursor past the delimiter line and sets *last for a
 * closing delimiter. */
std::string_view mime_readtoboundary(mimemail_t *mail, cursor_t &c, int *last)
{
  const char *delimiter = innermost_delimiter(mail);
  const char *found = delimiter != nullptr ? mime_findboundary(c, delimiter) : nullptr;
  if (found == nullptr) {
    std::string_view all(c.p, (size_t)c.left);
    cursor_to_end(c);
    return all;
  }
  std::string_view content(c.p, (size_t)(found - c.p));
  cursor_skip(c, (int)(found - c.p) + 2 + (int)strlen(delimiter));
  pass_delimiter_line(c, last);
  return content;
}

/* After a nested multipart has closed: passes its epilogue up to the
 * enclosing multipart's next delimiter line and reads that line, so that
 * the nested part ends there as a leaf would; *last is set when the line
 * closes the enclosing multipart too, or the data ends. */
void pass_to_enclosing_delimiter(mimemail_t *mail, cursor_t &c, int *last)
{
  const char *delimiter = innermost_delimiter(mail);
  if (delimiter == nullptr) {
    cursor_to_end(c);
    *last = DATA_ENDED;
    return;
  }
  const int dlen = (int)strlen(delimiter);
  // The closing line of the nested part was read to its end, so the
  // enclosing delimiter may start right here.
  if (c.left >= dlen && memcmp(c.p, delimiter, (size_t)dlen) == 0) {
    cursor_skip(c, dlen);
  } else {
    const char *found = mime_findboundary(c, delimiter);
    if (found == nullptr) {
      cursor_to_end(c);
      *last = DATA_ENDED;
      return;
    }
    cursor_skip(c, (int)(found - c.p) + 2 + dlen);
  }
  pass_delimiter_line(c, last);
}

void partlist_append(pbuf_t **list, mimepart_t *part)
{
  if (*list == nullptr)
    *list = pbuf_create(16, 0, mimemail_freepart);
  pbuf_append(*list, part);
}

bool mime_parsesinglepart(mimemail_t *mail, cursor_t &c, mimeheader_t *hdr, pbuf_t **partlist)
{
  if (c.left <= 0)
    return true;
  std::string_view content = mime_readtoboundary(mail, c, &hdr->last);

  const char *type = mainvalue(hdr, HEADER_CONTENTTYPE);
  if (type == nullptr)
    type = "text/plain";
  const char *charset = parameter(hdr, HEADER_CONTENTTYPE, "charset");
  const char *encoding = mainvalue(hdr, HEADER_CONTENTTRANSFERENCODING);
  const char *id = mainvalue(hdr, HEADER_CONTENTID);
  const char *name = parameter(hdr, HEADER_CONTENTTYPE, "name");
  if (name == nullptr)
    name = parameter(hdr, HEADER_DISPOSITION, "filename");

  vbuf_t *body = vbuf_create(content.size() + 1, 0);
  if (equal_nocase(encoding, "quoted-printable") || equal_nocase(encoding, "base64")) {
    std::string text(content); // the decoders read NUL-terminated text
    if (equal_nocase(encoding, "base64"))
      xsfrom64(text.c_str(), body);
    else
      xfromqp(text.c_str(), body, 0);
  } else {
    vbuf_append2(body, content.data(), (int)content.size());
  }

  mimepart_t *part = mimepart_create(type, id, name, nullptr, 0);
  vbuf_destroy(part->body);
  part->body = body;
  part->headers = hdr->headers;
  hdr->headers = nullptr;
  partlist_append(partlist, part);
  if (mime_debug)
    xlog(XF_GENERAL + XL_DEBUG2, "%s: leaf %s, %d bytes, charset %s, encoding %s\n", __func__, type,
         vbuf_length(body), xgetnotnull(charset), xgetnotnull(encoding));

  if (equal_nocase(charset, "utf-8"))
    part->charset = CHARCODE_UTF8;
  if (equal_nocase(type, "text/plain")) {
    if (mime_append_converted(mail->body, mail, vbuf_tostring(body), vbuf_length(body), charset,
                              &part->charset) < 0) {
      set_why(mail, "text", charset, errno);
      return false;
    }
  } else if (equal_nocase(type, "application/octet-stream")) {
    vbuf_appendstripcr2(mail->body, vbuf_tostring(body), vbuf_length(body));
    part->charset = CHARCODE_8BIT;
  }
  if (part->charset != 0)
    mail->charset = part->charset;
  return true;
}

bool mime_parsepart(mimemail_t *mail, cursor_t &c, int *last, pbuf_t **partlist, pbuf_t **rawlist);

bool mime_parsemultipart(mimemail_t *mail, cursor_t &c, pbuf_t **partlist)
{
  int n = pbuf_size(&mail->headerstack);
  auto *hdr = static_cast<mimeheader_t *>(pbuf_getat(&mail->headerstack, n - 1));
  mimepart_t *part = mimepart_create(mainvalue(hdr, HEADER_CONTENTTYPE), mainvalue(hdr, HEADER_CONTENTID),
                                     parameter(hdr, HEADER_CONTENTTYPE, "name"), nullptr, 0);
  vbuf_destroy(part->body);
  part->body = nullptr;
  replace_text(&part->related_start, parameter(hdr, HEADER_CONTENTTYPE, "start"));
  replace_text(&part->related_type, parameter(hdr, HEADER_CONTENTTYPE, "type"));
  part->headers = hdr->headers;
  hdr->headers = nullptr;
  partlist_append(partlist, part);

  // A part that ends at a closing delimiter, or the end of the data, ends
  // the loop: a leaf at its own delimiter line, a nested multipart at the
  // line of this multipart's delimiter that follows its epilogue.
  int last = 0;
  while (last == 0) {
    if (!mime_parsepart(mail, c, &last, &part->parts, nullptr))
      return false;
  }
  // What came of such a multipart may be cut anywhere, its last part too;
  // the caller decides whether that is acceptable.
  if (last == DATA_ENDED) {
    mail->unclosed++;
    if (mime_debug)
      xlog(XF_GENERAL + XL_DEBUG2, "%s: %s ends without its closing delimiter\n", __func__,
           xgetnotnull(part->content_type));
  }
  return true;
}

bool is_multipart_type(const char *type)
{
  return type != nullptr && (prefix_nocase(type, "multipart/") ||
                             equal_nocase(type, "application/vnd.wap.multipart.mixed") ||
                             equal_nocase(type, "application/vnd.wap.multipart.related"));
}

/* One part at the cursor; last is NULL for the top-level part. False when
 * a leaf's text or the subject could not be decoded (the reason in why). */
bool mime_parsepart(mimemail_t *mail, cursor_t &c, int *last, pbuf_t **partlist, pbuf_t **rawlist)
{
  if (c.left <= 0 || *c.p == '\0') {
    if (last != nullptr)
      *last = DATA_ENDED;
    return true;
  }
  mimeheader_t *hdr = mimeheader_create();
  mime_parseheader(mail, hdr, c);

  if (last == nullptr) {
    if (const char *from = mainvalue(hdr, HEADER_FROM))
      replace_text(&mail->from, from);
    if (const char *to = mainvalue(hdr, HEADER_TO))
      replace_text(&mail->to, to);
    if (const char *prio = mainvalue(hdr, HEADER_XPRIORITY)) {
      if (strcasecmp(prio, "high") == 0 || atoi(prio) == 1)
        mail->priority = 1;
    }
    if (const char *subject = mainvalue(hdr, HEADER_SUBJECT)) {
      stack_vbuf<64> failed;
      if (mime_decodeheader2(subject, &mail->subject, failed) < 0) {
        set_why(mail, "subject", failed.c_str(), errno);
        mimeheader_free(hdr);
        return false;
      }
    }
    if (const char *msgid = mainvalue(hdr, HEADER_MESSAGEID))
      yrp_option_add(&mail->oh, YRP_KEY_MESSAGEID, msgid);
    if (const char *refs = mainvalue(hdr, HEADER_REFERENCES))
      yrp_option_add(&mail->oh, YRP_KEY_REFERENCES, refs);
  }
  if (rawlist != nullptr) {
    pbuf_free(*rawlist);
    *rawlist = hdr->headers;
    hdr->headers = nullptr;
  }
  if (mail->mimeflags & MIME_FLAG_HEADERONLY) {
    mimeheader_free(hdr);
    return true;
  }

  const char *type = mainvalue(hdr, HEADER_CONTENTTYPE);
  const char *boundary = parameter(hdr, HEADER_CONTENTTYPE, "boundary");
  bool multipart = is_multipart_type(type);
  bool pushed = false;
  // A multipart without a boundary, or nested too deep, is kept as a leaf:
  // it has no delimiter of its own to look for.
  if (multipart && boundary != nullptr && pbuf_size(&mail->boundarystack) < MAX_DEPTH) {
    std::string delimiter = std::string("--") + std::string(boundary).substr(0, MAX_BOUNDARY);
    pbuf_append(&mail->boundarystack, xstrdup(delimiter.c_str()));
    pushed = true;
  } else {
    multipart = false;
  }
  pbuf_append(&mail->headerstack, hdr);

  bool ok = true;
  if (!multipart) {
    skip_line_end(c);
    ok = mime_parsesinglepart(mail, c, hdr, partlist);
  } else {
    // The blank line's CR LF is the line end before the first delimiter.
    const char *delimiter = innermost_delimiter(mail);
    const char *found = mime_findboundary(c, delimiter);
    if (found != nullptr) {
      cursor_skip(c, (int)(found - c.p) + 2 + (int)strlen(delimiter));
      skip_rest_of_line(c);
      ok = mime_parsemultipart(mail, c, partlist);
    } else {
      cursor_to_end(c);
      mail->unclosed++; // not even opened
    }
  }
  if (last != nullptr)
    *last = hdr->last;

  pbuf_extractlast(&mail->headerstack);
  mimeheader_free(hdr);
  if (pushed)
    kjo_free(pbuf_extractlast(&mail->boundarystack));
  if (ok && pushed && last != nullptr)
    pass_to_enclosing_delimiter(mail, c, last);
  return ok;
}

/* ---- text conversion ---- */

// NAMED: every other charset, decoded by its name through iconv. The
// other ISO-8859 parts and the Windows code pages are not Latin-1: their
// upper halves (the euro sign among them) must be read as what they are.
enum class charset_row { LATIN1, SEVENBIT, UTF8, UCS2, EIGHTBIT, GSM, NAMED };

charset_row charset_classify(const char *name)
{
  static const char *const latin1[] = {"iso-8859-1", "latin1", "latin-1"};
  for (const char *n : latin1)
    if (strcasecmp(name, n) == 0)
      return charset_row::LATIN1;
  if (strcasecmp(name, "us-ascii") == 0)
    return charset_row::SEVENBIT;
  if (strcasecmp(name, "utf-8") == 0 || strcasecmp(name, "utf8") == 0)
    return charset_row::UTF8;
  if (strcasecmp(name, "ucs-2") == 0 || strcasecmp(name, "ucs2") == 0 ||
      strcasecmp(name, "ISO-10646-UCS-2") == 0)
    return charset_row::UCS2;
  if (strcasecmp(name, "8bit") == 0)
    return charset_row::EIGHTBIT;
  if (strcasecmp(name, "ia5") == 0 || strcasecmp(name, "gsm-7") == 0)
    return charset_row::GSM;
  return charset_row::NAMED;
}

/* Whether every character of the UTF-8 text has a Latin-1 code. */
bool fits_latin1(const char *utf8, int len)
{
  conv_t conv;
  conv_init(&conv, utf8, len);
  for (uint32_t ch; (ch = get_utf8(&conv)) != CONV_END;)
    if (ch > 0xFF)
      return false;
  return true;
}

/* Text in a charset known by name, decoded to UTF-8 without its CRs and
 * written in the target code: 0, or -1 with errno EINVAL (no such
 * charset) or EILSEQ (not text in it). */
int append_named(vbuf_t *target, int wanted, const char *data, int len, const char *charset, int *written)
{
  vbuf_t decoded;
  vbuf_init0(&decoded);
  if (charset_decode_named(charset, data, len, &decoded) != 0) {
    int err = errno;
    vbuf_freeptr(&decoded);
    errno = err;
    return -1;
  }
  std::string utf8;
  utf8.reserve((size_t)vbuf_length(&decoded));
  for (int i = 0; i < vbuf_length(&decoded); i++)
    if (vbuf_notnull(&decoded)[i] != '\r')
      utf8 += vbuf_notnull(&decoded)[i];
  vbuf_freeptr(&decoded);
  const int n = (int)utf8.size();
  if (wanted == MIME_FLAG_GSM) {
    conv_utf8_to_gsm(utf8.data(), n, target, ' ');
    *written = CHARCODE_GSM7;
  } else if (wanted == MIME_FLAG_LATIN1 || (wanted == MIME_FLAG_KEEP && fits_latin1(utf8.data(), n))) {
    conv_utf8_to_latin1(utf8.data(), n, target, ' ');
    *written = CHARCODE_LATIN1;
  } else {
    conv_utf8_to_ucs2(utf8.data(), n, target);
    *written = CHARCODE_UCS2;
  }
  return 0;
}

/* UCS-2 text without its CR characters: whole 16-bit units are dropped,
 * never single bytes, so the other characters keep their byte pairs. */
void append_ucs2_stripcr(vbuf_t *target, const char *data, int len)
{
  for (int i = 0; i + 1 < len; i += 2) {
    if (data[i] == 0 && data[i + 1] == '\r')
      continue;
    vbuf_append2(target, data + i, 2);
  }
}

} // namespace

extern "C" {

const mimelabel_t mimelabels[MIME_NHEADERS] = {
    {"mime-version", HEADER_MIMEVERSION},
    {"content-type", HEADER_CONTENTTYPE},
    {"content-transfer-encoding", HEADER_CONTENTTRANSFERENCODING},
    {"x-priority", HEADER_XPRIORITY},
    {"from", HEADER_FROM},
    {"to", HEADER_TO},
    {"subject", HEADER_SUBJECT},
    {"content-disposition", HEADER_DISPOSITION},
    {"content-id", HEADER_CONTENTID},
    {"message-id", HEADER_MESSAGEID},
    {"references", HEADER_REFERENCES},
};

int mime_charcode2flag(int charcode)
{
  switch (charcode) {
  case CHARCODE_UNKNOWN:
    return MIME_FLAG_KEEP;
  case CHARCODE_LATIN1:
    return MIME_FLAG_LATIN1;
  case CHARCODE_UCS2:
    return MIME_FLAG_UCS2;
  default:
    return MIME_FLAG_GSM;
  }
}

int mime_append_converted(vbuf_t *target, const mimemail_t *mail, const void *datap, int len,
                          const char *charset, int *code)
{
  const char *data = static_cast<const char *>(datap);
  if (target == nullptr || mail == nullptr || data == nullptr || len < 0)
    return -1;
  if (charset == nullptr) {
    vbuf_appendstripcr2(target, data, len);
    return 0;
  }
  int wanted = mail->mimeflags & MIME_TARGET_MASK;
  if (wanted != MIME_FLAG_GSM && wanted != MIME_FLAG_LATIN1 && wanted != MIME_FLAG_UCS2)
    wanted = MIME_FLAG_KEEP;
  // The GSM converters of 8-bit text read no more than the mail may hold.
  int gsmlen = mail->maxsize > 0 && mail->maxsize < len ? mail->maxsize : len;
  int written = -1;

  switch (charset_classify(charset)) {
  case charset_row::LATIN1:
  case charset_row::SEVENBIT: {
    bool latin1 = charset_classify(charset) == charset_row::LATIN1;
    if (wanted == MIME_FLAG_GSM) {
      if (latin1)
        conv_iso88591_to_gsm(data, gsmlen, target, ' ');
      else
        conv_7bit_to_gsm(data, gsmlen, target, ' ');
      written = CHARCODE_GSM7;
    } else if (wanted == MIME_FLAG_UCS2) {
      conv_latin1_to_ucs2(data, len, target);
      written = CHARCODE_UCS2;
    } else {
      vbuf_appendstripcr2(target, data, len);
      written = CHARCODE_LATIN1;
    }
    break;
  }
  case charset_row::UTF8:
    if (wanted == MIME_FLAG_GSM) {
      conv_utf8_to_gsm(data, len, target, ' ');
      written = CHARCODE_GSM7;
    } else if (wanted == MIME_FLAG_LATIN1) {
      conv_utf8_to_latin1(data, len, target, ' ');
      written = CHARCODE_LATIN1;
    } else {
      conv_utf8_to_ucs2(data, len, target);
      written = CHARCODE_UCS2;
    }
    break;
  case charset_row::UCS2:
    if (wanted != MIME_FLAG_KEEP)
      return 0;
    append_ucs2_stripcr(target, data, len);
    written = CHARCODE_UCS2;
    break;
  case charset_row::EIGHTBIT:
    if (wanted != MIME_FLAG_KEEP)
      return 0;
    vbuf_appendstripcr2(target, data, len);
    written = CHARCODE_8BIT;
    break;
  case charset_row::GSM:
    if (wanted == MIME_FLAG_LATIN1) {
      xstrcharset2(data, len, CHARCODE_GSM7, CHARCODE_LATIN1, target);
      written = CHARCODE_LATIN1;
    } else if (wanted == MIME_FLAG_UCS2) {
      xstrcharset2(data, len, CHARCODE_GSM7, CHARCODE_UCS2, target);
      written = CHARCODE_UCS2;
    } else {
      vbuf_append2(target, data, len);
      written = CHARCODE_GSM7;
    }
    break;
  case charset_row::NAMED:
    if (append_named(target, wanted, data, len, charset, &written) != 0) {
      int err = errno;
      xlog(XF_GENERAL + XL_DEBUG2, "%s: cannot perform conversion for charset %s\n", __func__, charset);
      errno = err;
      return -1;
    }
    break;
  }
  if (code != nullptr)
    *code = written;
  return 0;
}

int mime_decodeheader(const char *text, vbuf_t *out)
{
  return mime_decodeheader2(text, out, nullptr);
}

int mime_decodeheader2(const char *text, vbuf_t *out, vbuf_t *failed)
{
  if (out == nullptr)
    return 0;
  vbuf_init(out);
  if (text == nullptr)
    return 0;
  const char *p = text;
  while (*p != '\0') {
    const char *open = strstr(p, "=?");
    if (open == nullptr) {
      vbuf_append(out, p);
      break;
    }
    vbuf_append2(out, p, (int)(open - p));
    const char *q1 = strchr(open + 2, '?');
    if (q1 == nullptr) {
      // Not an encoded word: the rest is plain text.
      vbuf_append(out, open);
      break;
    }
    std::string charset(open + 2, (size_t)(q1 - open - 2));
    for (char &ch : charset)
      ch = (char)tolower((unsigned char)ch);
    char enc = q1[1] != '\0' ? (char)tolower((unsigned char)q1[1]) : '\0';
    const char *textstart = enc != '\0' && q1[2] == '?' ? q1 + 3 : nullptr;
    const char *close = textstart != nullptr ? strstr(textstart, "?=") : nullptr;
    if (close == nullptr)
      break; // a word that is never closed is dropped
    std::string encoded(textstart, (size_t)(close - textstart));
    vbuf_t decoded;
    vbuf_init0(&decoded);
    if (enc == 'q')
      xfromqp(encoded.c_str(), &decoded, 1);
    else if (enc == 'b')
      xsfrom64(encoded.c_str(), &decoded);
    // A language after "*" (RFC 2231) is not part of the name.
    std::string name = charset.substr(0, charset.find('*'));
    int rc = 0;
    if (name == "iso-8859-1")
      xstrcharset2(vbuf_tostring(&decoded), vbuf_length(&decoded), CHARCODE_LATIN1, CHARCODE_UTF8, out);
    else if (name == "utf-8" || name == "utf8" || name == "us-ascii")
      vbuf_appendbuf(out, &decoded);
    else
      rc = charset_decode_named(name.c_str(), vbuf_notnull(&decoded), vbuf_length(&decoded), out);
    int err = errno;
    vbuf_freeptr(&decoded);
    if (rc != 0) {
      if (failed != nullptr)
        vbuf_append(failed, name.c_str());
      errno = err;
      return -1;
    }
    p = close + 2;
  }
  return vbuf_length(out);
}

namespace {

mimemail_t *parse_mail(const void *data, int len, int maxsize, int mimeflags, const char *separator, vbuf_t *why)
{
  if (data == nullptr || len < 0)
    return nullptr;
  if (xloglevel >= XL_DEBUG2)
    mime_debug = true;
  mimemail_t *mail = mimemail_create();
  mail->boundary = separator;
  mail->mimeflags = mimeflags;
  mail->maxsize = maxsize;
  mail->body = vbuf_create(256, 0);
  if (maxsize > 0)
    vbuf_setmaxlen(mail->body, maxsize);

  // A private copy with its terminating NUL: the data may come without one.
  std::string copy(static_cast<const char *>(data), (size_t)len);
  cursor_t c{copy.c_str(), len};
  if (!mime_parsepart(mail, c, nullptr, &mail->parts, &mail->headers)) {
    if (why != nullptr)
      vbuf_appendbuf(why, &mail->why);
    mimemail_free(mail);
    return nullptr;
  }
  if (mimeflags & MIME_FLAG_HEADERONLY)
    vbuf_append2(mail->body, c.p, c.left);
  if (mime_debug)
    xlog(XF_GENERAL + XL_DEBUG2, "%s: %d parts, text of %d bytes in code %d\n", __func__,
         mime_countnamedleafs(mail->parts), vbuf_length(mail->body), mail->charset);
  return mail;
}

} // namespace

mimemail_t *mime_parse(const void *data, int len, int maxsize, int mimeflags, const char *separator)
{
  return parse_mail(data, len, maxsize, mimeflags, separator, nullptr);
}

mimemail_t *mime_parse2(const void *data, int len, int maxsize, int msgtype, int usesubject,
                        int usesender, const char *separator, int charcode)
{
  return mime_parse2_why(data, len, maxsize, msgtype, usesubject, usesender, separator, charcode, nullptr);
}

mimemail_t *mime_parse2_why(const void *data, int len, int maxsize, int msgtype, int usesubject,
                            int usesender, const char *separator, int charcode, vbuf_t *why)
{
  int flags = 0;
  if (msgtype == YRP_MSGTYPE_EMAIL) {
    flags = MIME_FLAG_HEADERONLY;
  } else {
    if (usesubject)
      flags |= MIME_FLAG_USESUBJECT;
    if (usesender)
      flags |= MIME_FLAG_USESENDER;
  }
  flags |= mime_charcode2flag(charcode);
  return parse_mail(data, len, maxsize, flags, separator, why);
}

/* ---- the part tree ---- */

mimepart_t *mime_findpart(const pbuf_t *parts, const char *name)
{
  if (name == nullptr)
    return nullptr;
  for (int i = 0; i < pbuf_size(parts); i++) {
    auto *part = static_cast<mimepart_t *>(pbuf_getat(parts, i));
    if (part == nullptr)
      continue;
    // An empty id would be a leading part of every name: it matches none.
    size_t idlen = part->id != nullptr ? strlen(part->id) : 0;
    if (idlen > 0) {
      if (strncasecmp(name, part->id, idlen) == 0)
        return part;
      if (idlen > 2 && strncasecmp(name, part->id + 1, idlen - 2) == 0)
        return part;
    }
    if (part->name != nullptr && strcasecmp(part->name, name) == 0)
      return part;
    if (mimepart_t *found = mime_findpart(part->parts, name))
      return found;
  }
  return nullptr;
}

mimepart_t *mime_findsmil(const pbuf_t *parts)
{
  mimepart_t *candidate = nullptr;
  for (int i = 0; i < pbuf_size(parts); i++) {
    auto *part = static_cast<mimepart_t *>(pbuf_getat(parts, i));
    if (part == nullptr)
      continue;
    if (part->parts != nullptr) {
      if (mimepart_t *found = mime_findsmil(part->parts))
        candidate = found;
      continue;
    }
    if (equal_nocase(part->content_type, "application/smil"))
      return part;
    if (candidate == nullptr && part->name != nullptr) {
      const char *dot = strrchr(part->name, '.');
      if (dot != nullptr && strcasecmp(dot, ".smil") == 0)
        candidate = part;
    }
  }
  if (candidate != nullptr && !equal_nocase(candidate->content_type, "application/smil"))
    replace_text(&candidate->content_type, "application/smil");
  return candidate;
}

int mime_countnamedleafs(const pbuf_t *parts)
{
  int n = 0;
  for (int i = 0; i < pbuf_size(parts); i++) {
    auto *part = static_cast<mimepart_t *>(pbuf_getat(parts, i));
    if (part == nullptr)
      continue;
    if (part->parts == nullptr)
      n++;
    else if (equal_nocase(part->content_type, "multipart/alternative"))
      n += pbuf_size(part->parts) > 0 ? 1 : 0;
    else
      n += mime_countnamedleafs(part->parts);
  }
  return n;
}

mimepart_t *mimepart_create(const char *content_type, const char *id, const char *name,
                            const void *body, int bodylen)
{
  auto *part = static_cast<mimepart_t *>(kjo_calloc(1, sizeof(mimepart_t)));
  replace_text(&part->content_type, content_type);
  replace_text(&part->id, id);
  replace_text(&part->name, name);
  part->body = body != nullptr ? vbuf_createbuf2(body, bodylen) : vbuf_create(16, 0);
  return part;
}

void mimepart_addpart(mimepart_t *parent, mimepart_t *child)
{
  if (parent == nullptr || child == nullptr)
    return;
  vbuf_destroy(parent->body);
  parent->body = nullptr;
  partlist_append(&parent->parts, child);
}

/* ---- records ---- */

mimemail_t *mimemail_create(void)
{
  auto *mail = static_cast<mimemail_t *>(kjo_calloc(1, sizeof(mimemail_t)));
  vbuf_init0(&mail->subject);
  yrp_oh_init(&mail->oh, 8);
  pbuf_init(&mail->headerstack, 8, 0, PBUF_NOFREE);
  pbuf_init(&mail->boundarystack, 8, 0, PBUF_NOFREE);
  vbuf_init0(&mail->why);
  return mail;
}

void mimemail_free(mimemail_t *mail)
{
  if (mail == nullptr)
    return;
  kjo_free(mail->from);
  kjo_free(mail->to);
  vbuf_destroy(mail->body);
  vbuf_freeptr(&mail->subject);
  yrp_oh_destroy(&mail->oh);
  pbuf_free(mail->parts);
  pbuf_free(mail->headers);
  pbuf_destroy(&mail->headerstack);
  pbuf_destroy(&mail->boundarystack);
  vbuf_freeptr(&mail->why);
  kjo_free(mail);
}

void mimemail_freepart(void *p)
{
  auto *part = static_cast<mimepart_t *>(p);
  if (part == nullptr)
    return;
  xlog(XF_GENERAL + XL_DEBUG2, "%s: Clearing part %s, type %s\n", __func__,
       part->name != nullptr ? part->name : "noname",
       part->content_type != nullptr ? part->content_type : "notype");
  kjo_free(part->content_type);
  kjo_free(part->id);
  kjo_free(part->name);
  kjo_free(part->related_type);
  kjo_free(part->related_start);
  vbuf_destroy(part->body);
  pbuf_free(part->parts);
  pbuf_free(part->headers);
  kjo_free(part);
}

} // extern "C"
