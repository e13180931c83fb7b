/*
 * http_client.cpp - the client side of the HTTP message layer: building
 * and writing a request, reading the response.
 *
 * A request is assembled in one buffer and written with one write. Its
 * target, Host and extra header lines come partly from submitted entries
 * (an entry's own URL, its HTTP_HEADERS option), so nothing that could
 * end a line is written from them: a target or host holding a line break
 * or blank refuses the request, and extra header lines are taken one by
 * one, only in "Name: value" form and never for the fields that frame the
 * message (Host, Content-Length, Transfer-Encoding).
 *
 * A response body is delimited by Content-Length, by chunked coding, or by
 * the end of the connection when neither is given (HTTP/1.0 included).
 */
#include "httputil.h"
#include "connector_services.h"
#include "connector.h"
#include "cookie.h"
#include "queuetype.h"
#include "xlog.h"
#include "xstring.h"

#include <strings.h>

#include <cerrno>
#include <cctype>
#include <string>

#include "http_pdulog.h"

namespace {

/* The largest piece read at once, and the lines of a chunked body. */
constexpr int kPiece = 2049;
// Longest chunk-size line and longest line end after a chunk that are read. The line buffers in
// read_chunked hold one byte more, for the terminating NUL.
constexpr int kChunkSizeLine = 2048;
constexpr int kChunkEndLine = 64;

// The result goes straight into %s of the log calls, so a missing child or name becomes an empty
// string, not a null pointer.
const char *nameno_of(const connectorchild_t *cc)
{
  return cc != nullptr && cc->nameno != nullptr ? cc->nameno : "";
}

// The pointer leads into the connector itself, so nothing is copied and it is valid only as long
// as the connector.
const rotate_params_t *rotate_of(const connectorchild_t *cc)
{
  return cc != nullptr && cc->connector != nullptr ? &cc->connector->rotate_params : nullptr;
}

// These are the characters HTTP allows in a header field name. Blanks and the colon are not among
// them.
bool is_tchar(unsigned char c)
{
  // The parameter is unsigned because isalnum is undefined for negative values, which a plain char
  // above 0x7f could give.
  return isalnum(c) || strchr("!#$%&'*+-.^_`|~", c) != nullptr;
}

/* Adds one extra header line after checking its form. */
void append_header_line(http_request_t *request, const std::string &line)
{
  // The name must have at least one character before the first colon and consist of token
  // characters only. "X-Id: 7" passes, while ": 7", "X-Id 7" and "X-Id : 7" are dropped; a colon
  // further on, as in "X-Ref: a:b", belongs to the value.
  size_t colon = line.find(':');
  bool ok = colon != std::string::npos && colon > 0;
  for (size_t i = 0; ok && i < colon; i++)
    ok = is_tchar((unsigned char)line[i]);
  std::string name = ok ? line.substr(0, colon) : std::string();
  // Compared without regard to case, since header names are case-insensitive. These fields decide
  // where the request goes and where its body ends, and a second copy could contradict the one
  // http_send_request writes.
  if (ok && (strcasecmp(name.c_str(), "Host") == 0 || strcasecmp(name.c_str(), "Content-Length") == 0 ||
             strcasecmp(name.c_str(), "Transfer-Encoding") == 0)) {
    xlog(XF_GENERAL + XL_WARNING, "%s: header %s is written by the gateway itself, line dropped\n",
         "http_request_append_header", name.c_str());
    return;
  }
  if (!ok) {
    xlog(XF_GENERAL + XL_WARNING, "%s: dropping a header line that is not in Name: value form\n",
         "http_request_append_header");
    return;
  }
  // Each stored line carries its own line end, so http_send_request can append the whole buffer
  // unchanged between other header lines.
  vbuf_append2(request->request_headers, line.data(), (int)line.size());
  vbuf_append(request->request_headers, "\r\n");
}

/* True when text may stand in a request line or the Host field. */
bool safe_in_request_line(const vbuf_t *text)
{
  const char *s = vbuf_notnull(text);
  // The cast keeps bytes from 0x80 up out of the refused range; as signed char they would be
  // negative and compare below the blank. Control characters, the blank and DEL are refused, and
  // an empty text passes.
  for (int i = 0; i < vbuf_length(text); i++)
    if ((unsigned char)s[i] <= ' ' || s[i] == 0x7f)
      return false;
  return true;
}

void log_body(connectorchild_t *cc, const http_response_t *res)
{
  if (vbuf_length(res->data) == 0)
    return;
  vbuf_t shown;
  vbuf_init0(&shown);
  // The log gets a masked copy; res->data itself stays as received for the code that evaluates the
  // reply.
  http_mask_body(vbuf_tostring(res->data), vbuf_length(res->data), &shown);
  xlog_cb(connectorchild_logcheck, cc, rotate_of(cc), XF_GENERAL + XL_DEBUG, "%s: %s got body `%s'\n",
          "http_read_reqresponse", nameno_of(cc), vbuf_notnull(&shown));
  vbuf_freeptr(&shown);
}

/* The read result of a body that went beyond the limit. */
constexpr int kTooLarge = -3;

/* True when the body read so far already exceeds the largest accepted. */
bool over_limit(const http_response_t *res, long limit)
{
  return limit > 0 && vbuf_length(res->data) > limit;
}

/* Reads a chunked body; the result of the last read. */
int read_chunked(BUFF *fb, http_response_t *res, const deadline_t *deadline, long limit)
{
  char line[kChunkSizeLine + 1];
  char piece[kPiece];
  for (;;) {
    int r = nread_linet(fb, line, kChunkSizeLine, deadline);
    if (r <= 0) {
      xlog(XF_GENERAL + XL_DEBUG2, "%s: nread_linet returned %d, errno %d\n", "http_read_reqresponse", r, errno);
      return r;
    }
    // The index is capped at the size given to nread_linet, so the NUL lands at the latest in the
    // extra last byte of the buffer.
    line[r < kChunkSizeLine ? r : kChunkSizeLine] = '\0';
    // The size is hexadecimal and strtol stops at the first other character, so "1a;name=x" gives
    // 26 and a chunk extension is ignored.
    long size = strtol(line, nullptr, 16);
    if (size < 0)
      return -1;
    // A size of 0 marks the last chunk. What follows up to the empty line still belongs to this
    // response and would otherwise be taken for the start of the next one on a kept connection.
    if (size == 0) {
      // Trailer fields are read and dropped up to the empty line.
      while (nread_linet(fb, line, kChunkSizeLine, deadline) > 0) {
      }
      return 0;
    }
    // Checked before any of the chunk is read. With a limit of 1000 and 600 bytes already stored,
    // a chunk of "200" (512 bytes) exceeds the remaining 400 and is refused. Subtracting on the
    // right avoids a sum that a huge size could overflow.
    if (limit > 0 && size > limit - vbuf_length(res->data))
      return kTooLarge;
    long left = size;
    while (left > 0) {
      // A read may deliver less than asked for, so the loop counts down by what really arrived. A
      // chunk of 5000 bytes is requested as 2049, 2049 and 902 when every read is full.
      int want = left < kPiece ? (int)left : kPiece;
      int n = xbreadt(fb, piece, want, deadline);
      if (n <= 0) {
        xlog(XF_GENERAL + XL_DEBUG2, "%s: xbreadt returned %d, httparg.contentlength = %ld\n",
             "http_read_reqresponse", n, size);
        break;
      }
      vbuf_append2(res->data, piece, n);
      left -= n;
    }
    // The chunk's data is followed by a line end of its own, which has to be consumed before the
    // next size line can be read.
    char end[kChunkEndLine + 1];
    r = nread_linet(fb, end, kChunkEndLine, deadline);
    if (r < 0)
      return r;
  }
}

/* Reads up to length bytes, or until the connection ends when length is
 * negative; the result of the last read (0 for an ended connection when
 * reading until the end). */
int read_plain(BUFF *fb, http_response_t *res, int length, const deadline_t *deadline, long limit)
{
  char piece[kPiece];
  const bool until_end = length < 0;
  int got = 0;
  for (;;) {
    if (!until_end && got >= length)
      return got;
    // The test comes before each read, so the buffer can pass the limit by less than one piece
    // before the body is refused. With a limit of 5000 and full reads, 2049, 4098 and 6147 bytes
    // are stored, and the next round returns kTooLarge.
    if (over_limit(res, limit))
      return kTooLarge;
    // Never asks for more than the rest of a known length, because bytes after it belong to the
    // next response on the connection.
    int want = until_end ? kPiece : (length - got < kPiece ? length - got : kPiece);
    int n = xbreadt(fb, piece, want, deadline);
    if (n <= 0) {
      xlog(XF_GENERAL + XL_DEBUG2, "%s: xbreadt returned %d, httparg.contentlength = %d\n",
           "http_read_reqresponse", n, length);
      return until_end ? 0 : n;
    }
    vbuf_append2(res->data, piece, n);
    got += n;
  }
}

} // namespace

extern "C" {

/* ---- building a request ---- */

void http_request_set_url(http_request_t *request, const url_t *url, const connector_t *connector)
{
  // Host and path are appended, not replaced, so both buffers must be empty beforehand. The
  // entry's own URL takes precedence over the connector's settings.
  if (request == nullptr)
    return;
  if (url != nullptr) {
    vbuf_appendbuf(&request->host, &url->host);
    vbuf_appendbuf(&request->url, &url->path);
  } else if (connector != nullptr) {
    vbuf_append(&request->host, connector->urlhost);
    vbuf_append(&request->url, connector->url);
  }
}

void http_addauth_basic(vbuf_t *out, const char *user, const char *password)
{
  // Without a user or a password no header line is written at all; an empty password is accepted
  // and encodes as "user:".
  if (out == nullptr || user == nullptr || password == nullptr)
    return;
  // For "user" and "pass" the text "user:pass" is encoded and the line reads "Authorization: Basic
  // dXNlcjpwYXNz".
  std::string plain = std::string(user) + ":" + password;
  vbuf_t encoded;
  vbuf_init0(&encoded);
  xsto64(plain.data(), (int)plain.size(), &encoded);
  vbuf_append(out, "Authorization: Basic ");
  // One token, whatever its length: the encoder's line breaks go.
  const char *e = vbuf_notnull(&encoded);
  for (int i = 0; i < vbuf_length(&encoded); i++)
    if (e[i] != '\r' && e[i] != '\n')
      vbuf_appendbyte(out, e[i]);
  vbuf_append(out, "\r\n");
  vbuf_freeptr(&encoded);
}

void http_genauth_basic(http_request_t *request, const connector_t *connector, const url_t *url)
{
  if (request == nullptr)
    return;
  // Any earlier buffer is replaced, so repeated calls leave one Authorization line at most. The
  // buffer stays empty when http_addauth_basic finds no complete credentials.
  vbuf_destroy(request->auth);
  request->auth = vbuf_create(64, 0);
  const char *user = nullptr;
  const char *password = nullptr;
  if (url != nullptr && vbuf_length(&url->username) > 0) {
    user = vbuf_tostring(&url->username);
    // A URL that names a user without a password gives an empty string here, so the header is
    // still written; a null pointer would suppress it.
    password = vbuf_notnull(&url->password);
  } else if (connector != nullptr && connector->authusername != nullptr) {
    user = connector->authusername;
    password = connector->authpassword;
  } else {
    user = connector_option_get(const_cast<connector_t *>(connector), YRP_KEY_USERNAME);
    password = connector_option_get(const_cast<connector_t *>(connector), YRP_KEY_PASSWORD);
  }
  http_addauth_basic(request->auth, user, password);
}

int http_request_set_auth(http_request_t *request, const connector_t *connector, const url_t *url)
{
  // For connectors without XAUTH request->auth is left untouched. The result is 0 in either case
  // and does not tell whether a header was made.
  if (connector_uses_xauth(connector))
    http_genauth_basic(request, connector, url);
  return 0;
}

void http_request_append_header(yrp_option_t *option, void *arg)
{
  // This is the callback of http_request_add_qe_headers, called for the options of an entry; arg
  // is the request passed through there. Options with other keys and deleted ones are skipped.
  auto *request = static_cast<http_request_t *>(arg);
  if (option == nullptr || request == nullptr || option->key != YRP_KEY_HTTP_HEADERS ||
      yrp_option_isdeleted(option))
    return;
  int len = 0;
  const char *value = yrp_option_get2(option, &len);
  if (value == nullptr || len <= 0)
    return;
  // Every line of the value on its own: a line break inside one never
  // reaches the wire.
  std::string line;
  // The loop runs one step past the value so that a last line without a line break is handled too.
  // "X-A: 1\r\nX-B: 2" yields "X-A: 1" at the CR, nothing at the LF because the line is empty, and
  // "X-B: 2" at the end.
  for (int i = 0; i <= len; i++) {
    if (i == len || value[i] == '\r' || value[i] == '\n' || value[i] == '\0') {
      if (!line.empty())
        append_header_line(request, line);
      line.clear();
    } else {
      line += value[i];
    }
  }
}

void http_request_add_qe_headers(http_request_t *request, QE *qe)
{
  if (request == nullptr || qe == nullptr)
    return;
  // The request travels as the callback's untyped argument, so it must be an http_request_t, as
  // http_request_append_header casts it back to that.
  qe_foreach_option(qe, http_request_append_header, request);
}

void http_request_append_method(const http_request_t *request, vbuf_t *out)
{
  if (request == nullptr || out == nullptr)
    return;
  // A request whose method was not determined goes out as GET.
  switch (request->nmethod) {
  case HTTP_METHOD_UNKNOWN:
  case HTTP_METHOD_GET:
    vbuf_append(out, "GET");
    break;
  case HTTP_METHOD_POST:
    vbuf_append(out, "POST");
    break;
  case HTTP_METHOD_HEAD:
    vbuf_append(out, "HEAD");
    break;
  }
}

void http_add_contenttype(vbuf_t *out, http_contenttype_t type, int *chunked)
{
  if (out == nullptr)
    return;
  // The HTML line is the preset that the cases below replace; only HTTP_CONTENTTYPE_NONE writes
  // nothing.
  const char *line = "Content-Type: text/html\r\n";
  bool forces_length = false;
  switch (type) {
  case HTTP_CONTENTTYPE_NONE:
    return;
  case HTTP_CONTENTTYPE_HTML:
    break;
  case HTTP_CONTENTTYPE_TEXT:
    line = "Content-Type: text/plain\r\n";
    break;
  case HTTP_CONTENTTYPE_MM1:
    line = "Content-Type: application/vnd.wap.multipart.mixed\r\n";
    forces_length = true;
    break;
  case HTTP_CONTENTTYPE_MM1_DELIVERY:
  case HTTP_CONTENTTYPE_EAIF:
  case HTTP_CONTENTTYPE_MM1_MESSAGE:
    line = type == HTTP_CONTENTTYPE_EAIF ? "Content-Type: application/vnd.wap.multipart.mixed\r\n"
                                         : "Content-Type: application/vnd.wap.mms-message\r\n";
    forces_length = true;
    break;
  case HTTP_CONTENTTYPE_MM7:
    line = "Content-Type: text/xml\r\n";
    forces_length = true;
    break;
  case HTTP_CONTENTTYPE_PAP:
    line = "Content-Type: application/xml\r\n";
    forces_length = true;
    break;
  case HTTP_CONTENTTYPE_FORMURLENCODED:
    line = "Content-Type: application/x-www-form-urlencoded\r\n";
    break;
  case HTTP_CONTENTTYPE_SOAP:
  case HTTP_CONTENTTYPE_XML:
    line = "Content-Type: text/xml; charset=UTF-8\r\n";
    forces_length = true;
    break;
  case HTTP_CONTENTTYPE_JSON:
    line = "Content-Type: application/json; charset=UTF-8\r\n";
    break;
  }
  vbuf_append(out, line);
  // For the types marked above the caller's chunked flag is cleared, so that the body is sent with
  // a length. For the other types the flag keeps its value, and a caller without such a flag
  // passes NULL.
  if (forces_length && chunked != nullptr)
    *chunked = 0;
}

int http_send_request(http_request_t *request, FaxData *fd, int forceclose, cookiejar_t *jar)
{
  if (request == nullptr || fd == nullptr)
    return -1;
  // Checked before anything is assembled, so a refused request writes no byte to the connection.
  if (!safe_in_request_line(&request->url) || !safe_in_request_line(&request->host)) {
    xlog_cb(connectorchild_logcheck, request->cc, rotate_of(request->cc), XF_GENERAL + XL_ERROR,
            "%s: %s refusing a request whose path or host holds blanks or line breaks\n", __func__,
            nameno_of(request->cc));
    return -1;
  }
  char stack[4096];
  vbuf_t out;
  vbuf_initbuf(&out, stack, (int)sizeof stack);
  http_request_append_method(request, &out);
  vbuf_append(&out, " ");
  vbuf_appendbuf(&out, &request->url);
  vbuf_append(&out, request->protocol == 10 ? " HTTP/1.0" : " HTTP/1.1");
  vbuf_append(&out, "\r\nHost: ");
  vbuf_appendbuf(&out, &request->host);
  vbuf_append(&out, "\r\n");
  // Both buffers hold complete lines ending in CRLF, which is why no separator is added here.
  vbuf_appendbuf(&out, request->auth);
  vbuf_appendbuf(&out, request->request_headers);
  if (vbuf_length(request->data) > 0) {
    vbuf_append(&out, "Content-Length: ");
    vbuf_appendint(&out, vbuf_length(request->data));
    vbuf_append(&out, "\r\n");
  }
  // No chunked flag is passed because the body always goes out whole, with the Content-Length
  // written above.
  http_add_contenttype(&out, request->request_contenttype, nullptr);
  // HTTP/1.0 connections close after the response by default, so only HTTP/1.1 needs to be told.
  if (forceclose && request->protocol == 11)
    vbuf_append(&out, "Connection: close\r\n");
  cookie_appendformatted(jar, request, &out);
  // The empty line ends the header block; any header has to be appended before it, and the body
  // follows directly.
  vbuf_append(&out, "\r\n");
  vbuf_appendbuf(&out, request->data);
  int r = fd_write_vbuf(fd, &out);
  vbuf_freeptr(&out);
  return r;
}

/* ---- reading the response ---- */

http_response_t *http_response_create(void)
{
  auto *res = static_cast<http_response_t *>(kjo_calloc(1, sizeof(http_response_t)));
  // Starting values for a reply that never gets a usable status line: protocol 1.0 and a status of
  // -1. The remaining plain fields are zero from kjo_calloc.
  res->protocol = 10;
  res->status = -1;
  res->data = vbuf_create(256, 0);
  for (vbuf_t *b : {&res->id, &res->hlrstatus, &res->imsi, &res->mcc, &res->mnc, &res->msc})
    vbuf_init0(b);
  return res;
}

void http_response_destroy(http_response_t *res)
{
  if (res == nullptr)
    return;
  // Frees the body, the headers and the value buffers. The cookie jar is only borrowed from the
  // caller and is left alone.
  vbuf_destroy(res->data);
  pbuf_free(res->headers);
  for (vbuf_t *b : {&res->id, &res->hlrstatus, &res->imsi, &res->mcc, &res->mnc, &res->msc})
    vbuf_freeptr(b);
  kjo_free(res);
}

int http_parse_statusline(connectorchild_t *cc, http_response_t *res, const char *line)
{
  (void)cc;
  if (res == nullptr || line == nullptr)
    return -1;
  const char *p;
  // For "HTTP/1.1 200 OK" the character at index 7 gives protocol 11, p moves past the version and
  // one more character, and strtol reads 200 and stops at the blank.
  if (strncmp(line, "HTTP/1.0", 8) == 0 || strncmp(line, "HTTP/1.1", 8) == 0) {
    res->protocol = line[7] == '0' ? 10 : 11;
    p = line + 8;
    if (*p != '\0')
      p++;
  } else {
    // With any other first word the protocol keeps the value set at creation, and the status is
    // read after the first blank. A line without a blank is rejected.
    p = strchr(line, ' ');
    if (p == nullptr)
      return -1;
  }
  while (isspace((unsigned char)*p))
    p++;
  res->status = (int)strtol(p, nullptr, 10);
  return 0;
}

void http_parseheader(const rfc822_headerfield_t *field, httparg_t *arg)
{
  if (field == nullptr || arg == nullptr || arg->res == nullptr)
    return;
  http_response_t *res = arg->res;
  const char *key = field->key;
  const char *value = field->value;
  if (strcasecmp(key, "Content-Length") == 0) {
    arg->contentlength = (int)strtol(value, nullptr, 10);
  } else if (strcasecmp(key, "Connection") == 0) {
    if (strcmp(value, "close") == 0)
      res->forceclose = 1;
  } else if (strcasecmp(key, "Transfer-Encoding") == 0) {
    if (strcasecmp(value, "chunked") == 0)
      res->encoding = HTTP_ENCODING_CHUNKED;
  } else if (strcasecmp(key, "WWW-authenticate") == 0) {
    xlog(XF_GENERAL + XL_INFO, "%s: ignored authentication request: %s\n", __func__, value);
  } else if (strcasecmp(key, "Set-Cookie") == 0 || strcasecmp(key, "Set-Cookie2") == 0) {
    connector_t *connector = arg->cc != nullptr ? arg->cc->connector : nullptr;
    cookieparse(res->jar, value, connector != nullptr ? connector->urlhost : nullptr,
                connector != nullptr ? connector->url : nullptr);
  } else {
    xlog(XF_GENERAL + XL_DEBUG2, "%s: ignored key %s: %s\n", __func__, key, value);
  }
}

http_response_t *http_read_reqresponse(connectorchild_t *cc, FaxData *fd, const deadline_t *deadline,
                                       cookiejar_t *jar)
{
  // The caller owns the result and releases it with http_response_destroy. Failures are reported
  // as a negative status in it, not as a null pointer.
  http_response_t *res = http_response_create();
  BUFF *fb = fd_fb_get(fd);
  if (fb == nullptr) {
    res->status = -2;
    return res;
  }
  vbuf_t line;
  vbuf_init0(&line);
  int r;
  // Repeats while vbuf_readline returns 0, giving connector_checkrefresh a turn before each
  // attempt.
  do {
    connector_checkrefresh(cc, 0);
    r = vbuf_readline(&line, fb, deadline);
  } while (r == 0);
  if (r < 0) {
    xlog_cb(connectorchild_logcheck, cc, rotate_of(cc), XF_GENERAL + XL_DEBUG, "%s: %s got error %d from read_line\n",
            __func__, nameno_of(cc), r);
    res->status = r;
  } else if (http_parse_statusline(cc, res, vbuf_tostring(&line)) == 0) {
    // Set before the headers are evaluated; http_parseheader can only add a reason to close, not
    // remove this one.
    if (res->protocol == 10)
      res->forceclose = 1;
    // The jar must be in place before the header loop, because http_parseheader stores cookies
    // through res->jar.
    res->jar = jar;
    // The -1 means that no Content-Length was seen, which the choice below keeps apart from an
    // explicit length of 0.
    httparg_t arg{-1, res, cc};
    res->headers = rfc822_readheaders(fb, deadline);
    for (int i = 0; i < pbuf_size(res->headers); i++)
      http_parseheader(static_cast<rfc822_headerfield_t *>(pbuf_getat(res->headers, i)), &arg);
    if (res->status == HTTP_STATUS_200_OK)
      connector_readok(cc);

    int last = 0;
    bool until_end = false;
    // Replies are bounded like requests: a longer body is not read, the
    // exchange fails and the connection closes.
    const long limit = http_max_contentlength();
    // HTTP defines these statuses as having no body. Without this test a reply lacking a
    // Content-Length would be read until the connection ends or the deadline passes.
    const bool no_body = (res->status >= 100 && res->status < 200) || res->status == HTTP_STATUS_204_NOCONTENT ||
                         res->status == 304;
    if (arg.contentlength == 0 || no_body) {
      // no body
    } else if (res->encoding == HTTP_ENCODING_CHUNKED) {
      last = read_chunked(fb, res, deadline, limit);
    } else if (arg.contentlength > 0) {
      // A declared length above the limit is refused without reading any of the body. read_plain
      // returns the byte count on success, which is set to 0 below so that only failures remain
      // negative.
      last = limit > 0 && arg.contentlength > limit ? kTooLarge : read_plain(fb, res, arg.contentlength, deadline, limit);
      if (last > 0)
        last = 0;
    } else {
      // Without a length the body runs to the end of the connection, for
      // HTTP/1.0 as for HTTP/1.1.
      until_end = true;
      // The end of the connection is the regular end of such a body, so only kTooLarge counts as a
      // failure.
      last = read_plain(fb, res, -1, deadline, limit);
      if (last != kTooLarge)
        last = 0;
    }
    if (last == kTooLarge) {
      xlog_cb(connectorchild_logcheck, cc, rotate_of(cc), XF_GENERAL + XL_ERROR,
              "%s: %s reply body larger than %ld bytes, closing\n", __func__, nameno_of(cc), limit);
      // The part already read is discarded. The unread rest is still on the connection, so it must
      // not be used again, and forceclose says so.
      vbuf_init(res->data);
      res->forceclose = 1;
      res->status = -1;
    } else if (last < 0 && !until_end) {
      // A failed read replaces the status from the status line, so a 200 whose body broke off with
      // an error is not taken for success.
      res->status = last;
    }
    log_body(cc, res);
  }
  vbuf_freeptr(&line);
  // Every path that obtained fb comes through here, so the stream is released after failures as
  // well.
  fd_fb_release(fd, fb);
  return res;
}

http_response_t *http_read_reqresponse_cc(connectorchild_t *cc, FaxData *fd, const deadline_t *deadline,
                                          cookiejar_t *jar)
{
  return http_read_reqresponse(cc, fd, deadline, jar);
}

} // extern "C"
