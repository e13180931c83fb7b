/*
 * mime_encode.cpp - writes a tree of MIME parts as headers and a body.
 *
 * The walk is depth first. The main part's header lines go to the
 * caller's header buffer; once the outermost multipart has written its
 * Content-Type, everything below it goes to the body buffer. A delimiter
 * is the caller's base boundary, "." and the nesting level, so that nested
 * multiparts never share a delimiter. The connector the output is for
 * selects the rules of MM7, PAP (push proxy gateway) and CMG-PAP peers;
 * without one the output is plain mail MIME.
 *
 * The encoder changes the tree only by giving MM7 leaves an id, and
 * leaves the level (and the header target) as it found them.
 *
 * Content written as it is (binary, 7bit, quoted-printable text) may hold
 * any line, a delimiter too, and would then split its part for the
 * reader. mime_encodetree therefore counts the delimiters in what it
 * wrote: when there are more than it wrote itself, the base boundary is
 * extended by random characters and the tree written again, so that a
 * configured boundary is only ever used where no content holds it.
 */
#include "mime.h"
#include "connector_services.h"
#include "connector.h"
#include "xlog.h"
#include "xssl.h"
#include "xstring.h"

#include <strings.h>

#include <cstdio>
#include <string>
#include <string_view>

namespace {

constexpr size_t MAX_DELIMITER = 79;

bool prefix_nocase(const char *text, const char *prefix)
{
  return text != nullptr && strncasecmp(text, prefix, strlen(prefix)) == 0;
}

bool equal_nocase(const char *a, const char *b) { return a != nullptr && b != nullptr && strcasecmp(a, b) == 0; }

std::string delimiter_of(const mimeinfo_t *info, int level)
{
  std::string d = std::string(vbuf_notnull(info->boundary)) + "." + std::to_string(level);
  if (d.size() > MAX_DELIMITER)
    d.resize(MAX_DELIMITER);
  return d;
}

/* Header fields the encoder writes from the part's own record: a copy of
 * the received field (a parsed part keeps its headers) would say a second,
 * different thing (the old boundary, the old transfer encoding). */
bool written_here(const char *key)
{
  return equal_nocase(key, "Content-Type") || equal_nocase(key, "Content-Transfer-Encoding") ||
         equal_nocase(key, "Content-ID");
}

/* A Content-ID value: the part's id in angle brackets, which a parsed id
 * already carries. */
void append_content_id(vbuf_t *out, const char *id)
{
  size_t n = strlen(id);
  bool bracketed = n >= 2 && id[0] == '<' && id[n - 1] == '>';
  vbuf_append(out, "Content-Id: ");
  if (!bracketed)
    vbuf_appendbyte(out, '<');
  vbuf_append(out, id);
  if (!bracketed)
    vbuf_appendbyte(out, '>');
  vbuf_append(out, "\r\n");
}

void append_quoted_param(vbuf_t *out, const char *name, const char *value)
{
  if (value == nullptr)
    return;
  vbuf_append(out, "; ");
  vbuf_append(out, name);
  vbuf_append(out, "=\"");
  vbuf_append(out, value);
  vbuf_append(out, "\"");
}

mime_encoding_t choose_encoding(const char *type, int protocol, int textcode, bool have_connector)
{
  if (protocol == PROTOCOL_CMGPAP)
    return prefix_nocase(type, "image/") ? ENCODING_BINARY : ENCODING_NONE;
  if (type == nullptr)
    return ENCODING_BASE64;
  if (prefix_nocase(type, "text/") || equal_nocase(type, "application/smil")) {
    if (!have_connector)
      return ENCODING_QP;
    if (protocol == PROTOCOL_MM7) {
      if (equal_nocase(type, "text/plain"))
        return textcode == CHARCODE_UTF8 ? ENCODING_QP : ENCODING_7BIT;
      return ENCODING_BINARY;
    }
    return ENCODING_QP;
  }
  if (equal_nocase(type, "application/xml"))
    return ENCODING_QP;
  return ENCODING_BASE64;
}

void encode_multipart(mimepart_t *part, mimeinfo_t *info, connector_t *connector)
{
  const int protocol = connector != nullptr ? connector->protocol : PROTOCOL_NONE;
  if (info->level == 1) {
    vbuf_append(info->headers, "\r\n");
  } else if (protocol == PROTOCOL_MM7) {
    vbuf_append(info->headers, "\r\nContent-Transfer-Encoding: binary\r\n");
    if (part->id != nullptr)
      append_content_id(info->vbuf, part->id);
  } else {
    vbuf_append(info->vbuf, "\r\n");
  }
  vbuf_t *saved_headers = info->headers;
  info->headers = info->vbuf;
  pbuf_foreach(part->parts, mime_encodepart, info);
  vbuf_append(info->vbuf, "\r\n--");
  vbuf_append(info->vbuf, delimiter_of(info, info->level).c_str());
  vbuf_append(info->vbuf, "--\r\n");
  info->level--;
  info->headers = saved_headers;
}

void encode_leaf(mimepart_t *part, mimeinfo_t *info, connector_t *connector, int textcode)
{
  const int protocol = connector != nullptr ? connector->protocol : PROTOCOL_NONE;
  const bool ppg = protocol == PROTOCOL_PAP && connector->subprotocol == SUBPROTOCOL_PPG;
  const char *type = part->content_type;
  // The main part's own header lines belong to the header buffer; below
  // the outermost multipart header and body text share one buffer.
  const bool top = info->level == 0 && info->headers != info->vbuf;
  vbuf_t *headers = top ? info->headers : info->vbuf;

  if (!ppg) {
    if (prefix_nocase(type, "application/") && !equal_nocase(type, "application/xml")) {
      vbuf_append(headers, "\r\nContent-Disposition: attachment");
    } else if (protocol == PROTOCOL_CMGPAP) {
      vbuf_append(headers, "\r\nContent-Disposition: inline");
      if (part->name != nullptr) {
        vbuf_append(headers, "; filename=\"");
        vbuf_append(headers, part->name);
        vbuf_append(headers, "\"");
      }
    }
  }

  mime_encoding_t encoding = ppg ? ENCODING_NONE : choose_encoding(type, protocol, textcode, connector != nullptr);

  if (protocol == PROTOCOL_MM7 && part->id == nullptr) {
    if (part->name != nullptr) {
      part->id = xstrdup(part->name);
    } else {
      char text[32];
      snprintf(text, sizeof text, "%p", static_cast<void *>(part));
      part->id = xstrdup(text);
    }
  }

  const char *body = vbuf_tostring(part->body);
  int bodylen = vbuf_length(part->body);
  vbuf_t *converted = nullptr;
  if (textcode == CHARCODE_UTF8 && body != nullptr) {
    converted = xstrcharset(body, bodylen, CHARCODE_LATIN1, CHARCODE_UTF8);
    body = vbuf_tostring(converted);
    bodylen = vbuf_length(converted);
  }
  if (body == nullptr)
    body = "";

  switch (encoding) {
  case ENCODING_BINARY:
    vbuf_append(headers, "\r\nContent-Transfer-Encoding: binary");
    vbuf_append(headers, "\r\n");
    break;
  case ENCODING_NONE:
    vbuf_append(headers, "\r\n");
    break;
  case ENCODING_QP:
    vbuf_append(headers, "\r\nContent-Transfer-Encoding: quoted-printable\r\n");
    break;
  case ENCODING_BASE64:
    vbuf_append(headers, "\r\nContent-Transfer-Encoding: base64\r\n");
    break;
  case ENCODING_7BIT:
    vbuf_append(headers, "\r\nContent-Transfer-Encoding: 7bit\r\n");
    break;
  }
  if (part->id != nullptr)
    append_content_id(headers, part->id);
  // The caller writes the blank line after the main part's header.
  if (!top)
    vbuf_append(info->vbuf, "\r\n");

  switch (encoding) {
  case ENCODING_QP: {
    int start = vbuf_length(info->vbuf);
    xtoqp(body, bodylen, info->vbuf);
    // A soft break at the very end would glue the delimiter to the text.
    while (vbuf_length(info->vbuf) > start && vbuf_tostring(info->vbuf)[vbuf_length(info->vbuf) - 1] == '=')
      vbuf_truncateat(info->vbuf, vbuf_tostring(info->vbuf) + vbuf_length(info->vbuf) - 1);
    break;
  }
  case ENCODING_BASE64:
    xsto64(body, bodylen, info->vbuf);
    break;
  default:
    vbuf_append2(info->vbuf, body, bodylen);
    break;
  }
  vbuf_destroy(converted);
}

/* The delimiter lines the encoder writes for a part: one before each
 * sub-part and the closing one, for every multipart of the tree. */
int delimiters_written(const mimepart_t *part)
{
  if (part->parts == nullptr)
    return 0;
  int n = 1;
  for (int i = 0; i < pbuf_size(part->parts); i++)
    if (const auto *child = static_cast<const mimepart_t *>(pbuf_getat(part->parts, i)))
      n += 1 + delimiters_written(child);
  return n;
}

/* How often "--" and the base boundary (as far as a delimiter holds it)
 * occur in text, overlapping occurrences included. */
int delimiters_found(std::string_view text, const std::string &base)
{
  const std::string pattern = "--" + base.substr(0, MAX_DELIMITER);
  int n = 0;
  for (size_t at = text.find(pattern); at != std::string_view::npos; at = text.find(pattern, at + 1))
    n++;
  return n;
}

void cut_to(vbuf_t *buf, int len)
{
  if (vbuf_length(buf) > len)
    vbuf_truncateat(buf, vbuf_tostring(buf) + len);
}

/* Tries with a base boundary that holds still no content. */
constexpr int MAX_BOUNDARY_TRIES = 16;
/* Room a delimiter keeps for the level after the base (".NN"). */
constexpr size_t LEVEL_ROOM = 3;

} // namespace

extern "C" {

int mime_encodetree(mimepart_t *main, mimeinfo_t *info)
{
  if (main == nullptr || info == nullptr || info->headers == nullptr || info->vbuf == nullptr)
    return -1;
  if (main->parts == nullptr) {
    mime_encodepart(main, info);
    return 0;
  }
  const vbuf_t *given = info->boundary;
  const std::string configured(vbuf_notnull(given), (size_t)vbuf_length(given));
  const int headstart = vbuf_length(info->headers);
  const int bodystart = vbuf_length(info->vbuf);
  const int written = delimiters_written(main);
  std::string base = configured;
  vbuf_t tried;
  vbuf_init0(&tried);
  int rc = -1;
  for (int attempt = 0; attempt < MAX_BOUNDARY_TRIES; attempt++) {
    cut_to(&tried, 0);
    vbuf_append2(&tried, base.data(), (int)base.size());
    info->boundary = &tried;
    mime_encodepart(main, info);
    std::string_view body(vbuf_notnull(info->vbuf) + bodystart, (size_t)(vbuf_length(info->vbuf) - bodystart));
    if (delimiters_found(body, base) == written) {
      rc = 0;
      break;
    }
    CCLOG_OPT(info->cc, XL_INFO, "the content holds the boundary %s; writing it again with a longer one",
              base.c_str());
    cut_to(info->headers, headstart);
    cut_to(info->vbuf, bodystart);
    // The configured text stays the start, with room left for the
    // extension and the level within the longest delimiter.
    char extension[24];
    snprintf(extension, sizeof extension, "_%016lx", (unsigned long)ssl_random());
    base = configured.substr(0, MAX_DELIMITER - LEVEL_ROOM - strlen(extension)) + extension;
  }
  info->boundary = given;
  vbuf_freeptr(&tried);
  if (rc != 0)
    CCLOG_OPT(info->cc, XL_ERROR, "found no boundary that the content does not hold");
  return rc;
}

void mime_encodepart(void *p, void *arg)
{
  auto *part = static_cast<mimepart_t *>(p);
  auto *info = static_cast<mimeinfo_t *>(arg);
  if (part == nullptr || info == nullptr || info->headers == nullptr || info->vbuf == nullptr)
    return;
  connectorchild_t *cc = info->cc;
  connector_t *connector = cc != nullptr ? cc->connector : nullptr;
  const int protocol = connector != nullptr ? connector->protocol : PROTOCOL_NONE;
  int textcode = 0;

  if (info->level > 0) {
    vbuf_append(info->headers, "\r\n--");
    vbuf_append(info->headers, delimiter_of(info, info->level).c_str());
    vbuf_append(info->headers, "\r\n");
  }
  for (int i = 0; i < pbuf_size(part->headers); i++) {
    auto *field = static_cast<rfc822_headerfield_t *>(pbuf_getat(part->headers, i));
    if (field == nullptr || written_here(field->key))
      continue;
    vbuf_append(info->headers, field->key);
    vbuf_append(info->headers, ": ");
    vbuf_append(info->headers, field->value);
    vbuf_append(info->headers, "\r\n");
  }

  vbuf_append(info->headers, "Content-Type: ");
  if (part->parts != nullptr) {
    if (part->content_type != nullptr)
      vbuf_append(info->headers, part->content_type);
    else
      vbuf_append(info->headers, part->related_start != nullptr ? "multipart/related" : "multipart/mixed");
    info->level++;
    vbuf_append(info->headers, "; boundary=\"");
    vbuf_append(info->headers, delimiter_of(info, info->level).c_str());
    vbuf_append(info->headers, "\"");
  } else if (part->content_type != nullptr) {
    vbuf_append(info->headers, part->content_type);
    if (protocol == PROTOCOL_MM7) {
      if (equal_nocase(part->content_type, "text/xml")) {
        vbuf_append(info->headers, "; charset=UTF-8");
        textcode = CHARCODE_UTF8;
      } else if (equal_nocase(part->content_type, "text/plain")) {
        textcode = connector->mms_charcode;
        if (textcode == CHARCODE_UTF8)
          vbuf_append(info->headers, "; charset=UTF-8");
      }
    }
  } else {
    vbuf_append(info->headers, "text/plain");
    if (connector != nullptr) {
      textcode = connector->mms_charcode;
      xlog_cb(connectorchild_logcheck, cc, &connector->rotate_params, XF_GENERAL + XL_DEBUG2,
              "%s: %s Using charset %d for text/plain\n", __func__, xgetnotnull(cc->nameno), textcode);
      if (textcode == CHARCODE_UTF8)
        vbuf_append(info->headers, "; charset=UTF-8");
    }
  }
  append_quoted_param(info->headers, "name", part->name);
  append_quoted_param(info->headers, "type", part->related_type);
  append_quoted_param(info->headers, "start", part->related_start);

  if (protocol == PROTOCOL_MM7 && equal_nocase(part->content_type, "text/plain")) {
    vbuf_append(info->headers, "\r\nContent-Location: ");
    vbuf_append(info->headers, part->name != nullptr ? part->name : xgetnotnull(part->id));
  }

  if (part->parts != nullptr)
    encode_multipart(part, info, connector);
  else
    encode_leaf(part, info, connector, textcode);
}

} // extern "C"
