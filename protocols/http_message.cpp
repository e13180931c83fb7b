/*
 * http_message.cpp - HTTP exchange records and the server side: reading a
 * request (line, header fields, body) and writing its answer.
 *
 * The one rule of the server side is that the connection never loses its
 * place in the byte stream. A request that is answered without being read
 * to its end (unknown method or transfer coding, bad or too large
 * Content-Length, a body cut short) closes the connection after the
 * answer, so that left-over body bytes are never taken for the next
 * request. Bodies are bounded by HTTP_MAX_CONTENT_LENGTH before any memory
 * is taken for them, and request lines by HTTP_MAX_REQUESTLINE.
 */
#include "http.h"
#include "accessuser.h"
#include "connector.h"
#include "cookie.h"
#include "dynconf3.h"
#include "matcher.h"
#include "xlog.h"
#include "xstring.h"
#include "xtime.h"

#include <strings.h>
#include <sys/socket.h>

#include <cctype>
#include <climits>
#include <string>

namespace {

/* The server name of answers when the connector sets no SYSTEMTYPE. */
const char kServerName[] = "Tarvelo 8.0.5";

/* Limits of a chunked request body's size and trailer lines. */
constexpr int kChunkLine = 2048;
constexpr int kMaxTrailerLines = 64;

connector_t *connector_of(const http_request_t *request)
{
  return request != nullptr && request->cc != nullptr ? request->cc->connector : nullptr;
}

const char *nameno_of(const connectorchild_t *cc)
{
  return cc != nullptr && cc->nameno != nullptr ? cc->nameno : "";
}

void set_text(char **slot, const char *text)
{
  kjo_free(*slot);
  *slot = text != nullptr ? xstrdup(text) : nullptr;
}

void set_vbuf(vbuf_t *buf, const char *text)
{
  vbuf_init(buf);
  vbuf_append(buf, text);
}

/* Answers a request that will not be processed, then closes. */
void answer_and_close(http_request_t *request, http_status_t status, const char *body)
{
  request->forceclose = 1;
  request->status = status;
  request->response_contenttype = HTTP_CONTENTTYPE_HTML;
  set_vbuf(&request->statustext, body);
  http_send_response(request);
}

/* The header block of a request is at most this long, line ends included. */
constexpr int kMaxHeaderBlock = 65536;

/* The header fields up to the empty line, as rfc822_readheaders reads
 * them, but never more than kMaxHeaderBlock bytes: past that *toolarge is
 * set and nothing is returned, before the rest is read. When the deadline
 * passes before the empty line, *timedout is set and nothing is returned. */
pbuf_t *read_header_block(BUFF *fb, const deadline_t *deadline, bool *toolarge, bool *timedout)
{
  pbuf_t *list = nullptr;
  vbuf_t field;
  vbuf_init0(&field);
  int total = 0;
  bool failed = false;
  char piece[1024];
  bool continued = false; // the line goes on from the previous piece
  for (;;) {
    int r = nread_linet(fb, piece, (int)sizeof piece, deadline);
    if (r < 0) {
      *timedout = r == -1;
      failed = true;
      break;
    }
    total += r + 1;
    if (total > kMaxHeaderBlock) {
      *toolarge = true;
      failed = true;
      break;
    }
    bool full = r == (int)sizeof piece; // no line end yet
    if (!continued) {
      if (r < 2 && !full)
        break; // the empty line (and, as for mail headers, a line too short for a field)
      if (piece[0] == ' ' || piece[0] == '\t') {
        vbuf_append2(&field, piece, r);
      } else {
        rfc822_splitandadd(&list, vbuf_tostring(&field));
        vbuf_init(&field);
        vbuf_append2(&field, piece, r);
      }
    } else {
      vbuf_append2(&field, piece, r);
    }
    continued = full;
  }
  if (!failed)
    rfc822_splitandadd(&list, vbuf_tostring(&field));
  vbuf_freeptr(&field);
  if (failed || pbuf_size(list) == 0) {
    pbuf_free(list);
    return nullptr;
  }
  return list;
}

/* After an answer that ends the connection while the client may still be
 * sending (a body refused unread): our side is shut for writing and what
 * still comes is read and dropped for a moment, so that the close does
 * not reset the connection before the client has read the answer. Nothing
 * is kept: the memory used stays one small buffer. */
void linger_discard(connectorchild_t *cc)
{
  if (cc == nullptr)
    return;
  BUFF *fb = fd_fb_get(cc->FD);
  if (fb == nullptr)
    return;
  if (fb->ssl == nullptr && fb->fd >= 0)
    shutdown(fb->fd, SHUT_WR);
  deadline_t deadline;
  deadline_init(20, &deadline);
  char sink[4096];
  while (xbreadt(fb, sink, -(int)sizeof sink, &deadline) > 0) {
  }
  fd_fb_release(cc->FD, fb);
}

/* Reads one request line byte by byte: the first byte within a second,
 * the rest of the line within 30 s, so that a line that arrives in pieces
 * is never cut at the one-second mark. The length, -1 when no byte came,
 * -2 when the connection is gone or stalled inside the line, -3 when the
 * line is longer than max. */
int read_requestline(BUFF *fb, char *buf, int max)
{
  deadline_t first, rest;
  deadline_init(10, &first);
  int len = 0;
  bool started = false;
  for (;;) {
    char c;
    int r = xbreadt(fb, &c, 1, started ? &rest : &first);
    if (r < 0)
      return started ? -2 : r;
    if (r == 0)
      continue;
    if (!started) {
      started = true;
      deadline_init(300, &rest);
    }
    if (c == '\r')
      continue;
    if (c == '\n' || c == '\0')
      break;
    if (len >= max)
      return -3;
    buf[len++] = c;
  }
  buf[len] = '\0';
  return len;
}

/* Answers a request line that is too long. The rest of the line and the
 * header block are read first (within a few seconds) so that the client
 * sees the answer rather than a reset connection. */
void refuse_long_line(connectorchild_t *cc)
{
  xlog_cb(connectorchild_logcheck, cc, cc->connector != nullptr ? &cc->connector->rotate_params : nullptr,
          XF_GENERAL + XL_WARNING, "%s: %s request line longer than %d bytes refused\n",
          "http_read_requestline", nameno_of(cc), HTTP_MAX_REQUESTLINE);
  deadline_t deadline;
  deadline_init(30, &deadline);
  fd_skip_until(cc->FD, '\n', &deadline);
  if (BUFF *fb = fd_fb_get(cc->FD)) {
    pbuf_free(rfc822_readheaders(fb, &deadline));
    fd_fb_release(cc->FD, fb);
  }
  http_request_t *request = http_request_create();
  request->cc = cc;
  answer_and_close(request, HTTP_STATUS_414_URITOOLONG,
                   "<html><body>Request line too long.</body></html>\r\n");
  http_request_free(request);
}

/* A Content-Length value: the number, -1 when it is not a plain decimal
 * number, LLONG_MAX when it does not fit. */
long long parse_contentlength(const char *value)
{
  const char *p = value;
  while (*p == ' ' || *p == '\t')
    p++;
  if (!isdigit((unsigned char)*p))
    return -1;
  long long n = 0;
  for (; isdigit((unsigned char)*p); p++) {
    if (n > (LLONG_MAX - 9) / 10)
      return LLONG_MAX;
    n = n * 10 + (*p - '0');
  }
  while (*p == ' ' || *p == '\t')
    p++;
  return *p == '\0' ? n : -1;
}

/* The answer to a chunked body that cannot be taken: -1 after it. */
int refuse_body(http_request_t *request, bool too_large)
{
  if (too_large)
    answer_and_close(request, HTTP_STATUS_413_REQUESTTOOLARGE,
                     "<html><body>Request entity too large.</body></html>\r\n");
  else
    http_err_badrequest(request, "Invalid chunked body.");
  request->forceclose = 1;
  return -1;
}

/* Decodes a chunked request body into data. */
int read_chunked_body(http_request_t *request, const deadline_t *deadline, FaxData *fd)
{
  const long long limit = http_request_max_body(request);
  long long total = 0;
  char line[kChunkLine + 1];
  vbuf_t piece;
  vbuf_init0(&piece);
  int result = 0;
  for (;;) {
    int r = fd_read_line(fd, line, kChunkLine, deadline);
    if (r < 0) {
      request->contentlength = r;
      request->forceclose = 1;
      break;
    }
    if (r >= kChunkLine) {
      result = refuse_body(request, false);
      break;
    }
    line[r] = '\0';
    const char *p = line;
    while (*p == ' ' || *p == '\t')
      p++;
    if (!isxdigit((unsigned char)*p)) {
      result = refuse_body(request, false);
      break;
    }
    long long size = 0;
    bool overflow = false;
    for (; isxdigit((unsigned char)*p); p++) {
      if (size > (LLONG_MAX >> 4))
        overflow = true;
      else
        size = size * 16 + (isdigit((unsigned char)*p) ? *p - '0' : (tolower((unsigned char)*p) - 'a' + 10));
    }
    while (*p == ' ' || *p == '\t')
      p++;
    if (*p != '\0' && *p != ';') {
      result = refuse_body(request, false);
      break;
    }
    if (overflow || total + size > limit) {
      result = refuse_body(request, true);
      break;
    }
    if (size == 0) {
      // Trailer fields are read and dropped up to the empty line.
      int n = 0;
      while ((r = fd_read_line(fd, line, kChunkLine, deadline)) > 0 && ++n < kMaxTrailerLines) {
      }
      if (r != 0)
        request->forceclose = 1;
      request->contentlength = (int)total;
      break;
    }
    // What arrived before a failure is kept, as for a plain body.
    r = fd_read_until(fd, &piece, -1, (int)size, deadline);
    vbuf_appendbuf(request->data, &piece);
    if (r < size) {
      request->contentlength = r < 0 ? r : -1;
      request->forceclose = 1;
      break;
    }
    total += size;
    r = fd_read_line(fd, line, kChunkLine, deadline);
    if (r < 0) {
      request->contentlength = r;
      request->forceclose = 1;
      break;
    }
    if (r != 0) {
      result = refuse_body(request, false);
      break;
    }
  }
  vbuf_freeptr(&piece);
  return result;
}

const char *reason_of(int status)
{
  switch (status) {
  case 200:
    return "OK";
  case 202:
    return "Accepted";
  case 204:
    return "No Content";
  case 400:
    return "Bad request";
  case 401:
    return "Unauthorized";
  case 402:
    return "Payment required";
  case 403:
    return "Forbidden";
  case 404:
    return "Not found";
  case 405:
    return "Method not allowed";
  case 408:
    return "Request Timeout";
  case 413:
    return "Request entity too large";
  case 414:
    return "Request-URI too long";
  case 431:
    return "Request header fields too large";
  case 501:
    return "Method not implemented";
  default:
    return "Unknown";
  }
}

} // namespace

extern "C" {

long http_max_contentlength(void)
{
  long limit = dynconf3_get_long_value(nullptr, CONF_HTTP_MAX_CONTENT_LENGTH, HTTP_DEFAULT_MAX_CONTENT_LENGTH);
  if (limit <= 0 || limit > INT_MAX)
    limit = limit > INT_MAX ? INT_MAX : HTTP_DEFAULT_MAX_CONTENT_LENGTH;
  return limit;
}

long http_request_max_body(const http_request_t *request)
{
  long global = http_max_contentlength();
  connector_t *c = connector_of(request);
  long limit = global;
  if (c != nullptr && c->max_request_body > 0)
    limit = c->max_request_body;
  else if (c == nullptr || c->protocol == PROTOCOL_HTTP)
    limit = HTTP_DEFAULT_MAX_REQUEST_BODY;
  return limit < global ? limit : global;
}

/* ---- records ---- */

http_request_t *http_request_create(void)
{
  auto *request = static_cast<http_request_t *>(kjo_calloc(1, sizeof(http_request_t)));
  request->protocol = 11;
  request->charset = -1;
  request->request_contenttype = HTTP_CONTENTTYPE_NONE;
  request->response_contenttype = HTTP_CONTENTTYPE_HTML;
  request->nmethod = HTTP_METHOD_UNKNOWN;
  request->data = vbuf_create(64, 0);
  request->request_headers = vbuf_create(64, 0);
  vbuf_init0(&request->host);
  vbuf_init0(&request->statustext);
  vbuf_init0(&request->url);
  pbuf_init(&request->response_parts, 4, 0, http_response_part_free);
  return request;
}

void http_request_free(http_request_t *request)
{
  if (request == nullptr)
    return;
  cookiejar_free(request->jar);
  kjo_free(request->authpassword);
  kjo_free(request->authusername);
  kjo_free(request->method);
  kjo_free(request->remote_host);
  kjo_free(request->remote_port);
  kjo_free(request->soapaction);
  kjo_free(request->statusline);
  pbuf_destroy(&request->response_parts);
  pbuf_free(request->headers);
  vbuf_destroy(request->auth);
  vbuf_destroy(request->data);
  vbuf_destroy(request->request_headers);
  vbuf_freeptr(&request->host);
  vbuf_freeptr(&request->statustext);
  vbuf_freeptr(&request->url);
  kjo_free(request->username);
  kjo_free(request);
}

http_response_part_t *http_response_part_create(void)
{
  auto *part = static_cast<http_response_part_t *>(kjo_calloc(1, sizeof(http_response_part_t)));
  vbuf_init0(&part->id);
  vbuf_init0(&part->text);
  return part;
}

void http_response_part_free(void *p)
{
  auto *part = static_cast<http_response_part_t *>(p);
  if (part == nullptr)
    return;
  vbuf_freeptr(&part->id);
  vbuf_freeptr(&part->text);
  kjo_free(part);
}

/* ---- server side: reading ---- */

http_request_t *http_read_requestline(connectorchild_t *cc, int *timeout)
{
  int dummy;
  if (timeout == nullptr)
    timeout = &dummy;
  *timeout = 0;
  if (cc == nullptr)
    return nullptr;
  connector_t *connector = cc->connector;
  const int idle = connector != nullptr ? connector->idletimeout : 0;
  deadline_t idle_deadline;
  deadline_init(idle * 10, &idle_deadline);

  char line[HTTP_MAX_REQUESTLINE + 1];
  int r;
  if (BUFF *fb = fd_fb_get(cc->FD)) {
    r = read_requestline(fb, line, HTTP_MAX_REQUESTLINE);
    fd_fb_release(cc->FD, fb);
  } else {
    r = -2;
  }
  const rotate_params_t *rp = connector != nullptr ? &connector->rotate_params : nullptr;
  if (r == -3) {
    refuse_long_line(cc);
    return nullptr;
  }
  if (r < 0) {
    if (idle > 0 && r != -2 && deadline_remains(&idle_deadline, nullptr) < 0)
      return nullptr;
    xlog_cb(connectorchild_logcheck, cc, rp, XF_GENERAL + XL_DEBUG, "%s: %s read line failed with status %d\n",
            __func__, nameno_of(cc), r);
    if (r == -1)
      *timeout = 1;
    return nullptr;
  }
  if (r == 0) {
    xlog_cb(connectorchild_logcheck, cc, rp, XF_GENERAL + XL_DEBUG, "%s: %s read line timed out\n", __func__,
            nameno_of(cc));
    return nullptr;
  }

  // Method, target and version, separated by blanks.
  std::string words[3];
  const char *p = line;
  for (std::string &word : words) {
    while (*p == ' ' || *p == '\t')
      p++;
    while (*p != '\0' && *p != ' ' && *p != '\t')
      word += *p++;
  }
  http_request_t *request = http_request_create();
  request->cc = cc;
  std::string version = words[2];
  for (char &ch : version)
    ch = (char)toupper((unsigned char)ch);
  request->protocol = version.rfind("HTTP/1.1", 0) == 0 ? 11 : 10;

  // Only the part before the query goes through the URL parser, which
  // logs what it parses: a query string may carry a password.
  const std::string &target = words[1];
  size_t q = target.find('?');
  std::string path = target.substr(0, q);
  if (url_t *url = url_create(path.c_str())) {
    vbuf_appendbuf(&request->url, &url->path);
    if (q != std::string::npos)
      vbuf_append(&request->url, target.c_str() + q);
    url_free(url);
  } else {
    vbuf_append(&request->url, target.c_str());
  }

  const std::string &method = words[0];
  if (method == "GET")
    request->nmethod = HTTP_METHOD_GET;
  else if (method == "POST")
    request->nmethod = HTTP_METHOD_POST;
  else if (method == "HEAD")
    request->nmethod = HTTP_METHOD_HEAD;
  else {
    request->nmethod = HTTP_METHOD_UNKNOWN;
    request->method = xstrdup(method.c_str());
  }
  return request;
}

void http_parse_http_header_content_type(http_request_t *request, const char *value)
{
  if (request == nullptr || value == nullptr)
    return;
  regexp_matcher_t m;
  matcher_init(&m, REGEXP_MATCHER_VALUE_SEMI_REST);
  if (matcher_match(&m, value) < 2) {
    matcher_destroy(&m);
    return;
  }
  std::string type = matcher_result(&m, 1);
  std::string params = matcher_result(&m, 3);
  matcher_destroy(&m);
  if (strcasecmp(type.c_str(), "application/json") == 0) {
    request->request_contenttype = HTTP_CONTENTTYPE_JSON;
    request->charset = CHARCODE_UTF8;
  } else if (strcasecmp(type.c_str(), "application/vnd.wap.mms-message") == 0) {
    request->request_contenttype = HTTP_CONTENTTYPE_MM1_MESSAGE;
  } else {
    xlog(XF_GENERAL + XL_DEBUG, "%s: Ignored Content-type %s\n", __func__, type.c_str());
    return;
  }
  regexp_matcher_t kv;
  matcher_init(&kv, REGEXP_MATCHER_KEY_EQ_VALUE_SEMI_REST);
  while (!params.empty() && matcher_match(&kv, params.c_str()) >= 3) {
    std::string name = matcher_result(&kv, 1);
    std::string val = matcher_result(&kv, 2);
    std::string rest = matcher_result(&kv, 4);
    if (strcasecmp(name.c_str(), "charset") == 0) {
      int code = charcode_parse(val.c_str());
      if (code < 0) {
        xlog(XF_GENERAL + XL_WARNING, "%s: unknown charset %s, using UTF-8 instead\n", __func__, val.c_str());
        code = CHARCODE_UTF8;
      }
      request->charset = code;
    }
    params = rest;
  }
  matcher_destroy(&kv);
}

void http_parse_http_header_authorization(http_request_t *request, const char *value)
{
  if (request == nullptr || value == nullptr)
    return;
  // Credentials never reach a log line: only their size is shown.
  const char *blank = strchr(value, ' ');
  if (blank == nullptr) {
    char shown[32];
    snprintf(shown, sizeof shown, "(%d bytes)", (int)strlen(value));
    xlog(XF_GENERAL + XL_WARNING, "%s: Unknown authentication %s\n", __func__, shown);
    return;
  }
  std::string scheme(value, (size_t)(blank - value));
  if (strcasecmp(scheme.c_str(), "basic") != 0) {
    vbuf_t text;
    vbuf_init0(&text);
    vbuf_append(&text, "Unknown authentication method ");
    vbuf_append(&text, scheme.substr(0, 32).c_str());
    vbuf_append(&text, " on connector ");
    vbuf_append(&text, connector_getname(connector_of(request)));
    periodic_entry(request->cc, XF_GENERAL + XL_WARNING, &text);
    vbuf_freeptr(&text);
    return;
  }
  vbuf_t decoded;
  vbuf_init0(&decoded);
  xsfrom64(blank + 1, &decoded);
  const char *text = vbuf_notnull(&decoded);
  const char *colon = static_cast<const char *>(memchr(text, ':', (size_t)vbuf_length(&decoded)));
  if (colon == nullptr) {
    xlog(XF_GENERAL + XL_WARNING, "%s: Badly formatted authentication %s / %s\n", __func__, "***", "***");
  } else {
    kjo_free(request->authusername);
    kjo_free(request->authpassword);
    request->authusername = xstrndup(text, (int)(colon - text));
    request->authpassword = xstrndup(colon + 1, (int)(vbuf_length(&decoded) - (colon + 1 - text)));
  }
  vbuf_freeptr(&decoded);
}

void http_parsereqheader(const rfc822_headerfield_t *field, http_request_t *request)
{
  if (field == nullptr || request == nullptr)
    return;
  const char *key = field->key;
  const char *value = field->value;
  if (strcasecmp(key, "Host") == 0) {
    set_vbuf(&request->host, value);
  } else if (strcasecmp(key, "Transfer-Encoding") == 0) {
    if (strcmp(value, "chunked") == 0)
      request->transferencoding = HTTP_ENCODING_CHUNKED;
  } else if (strcasecmp(key, "Content-Type") == 0) {
    http_parse_http_header_content_type(request, value);
  } else if (strcasecmp(key, "Content-Length") == 0) {
    if (request->nmethod != HTTP_METHOD_GET) {
      long long n = parse_contentlength(value);
      request->contentlength = n > INT_MAX ? INT_MAX : (int)n;
    }
  } else if (strcasecmp(key, "Connection") == 0) {
    if (strcmp(value, "close") == 0)
      request->forceclose = 1;
  } else if (strcasecmp(key, "Authorization") == 0) {
    http_parse_http_header_authorization(request, value);
  } else if (strcasecmp(key, "SOAPAction") == 0) {
    set_text(&request->soapaction, value);
  } else if (strcasecmp(key, "Cookie") == 0) {
    if (request->jar == nullptr)
      request->jar = cookiejar_create();
    connector_t *connector = connector_of(request);
    cookieparse(request->jar, value, connector != nullptr ? connector->urlhost : nullptr,
                vbuf_notnull(&request->url));
  } else if (strcasecmp(key, "X-Forwarded-For") == 0) {
    set_text(&request->remote_host, value);
  } else if (strcasecmp(key, "X-Forwarded-SourcePort") == 0) {
    set_text(&request->remote_port, value);
  } else {
    xlog(XF_GENERAL + XL_DEBUG, "%s: ignoring key '%s'\n", __func__, key);
  }
}

int http_read_headers(http_request_t *request, const deadline_t *deadline)
{
  if (request == nullptr)
    return -1;
  if (request->protocol > 0 && request->cc != nullptr) {
    bool toolarge = false, timedout = false;
    if (BUFF *fb = fd_fb_get(request->cc->FD)) {
      pbuf_free(request->headers);
      request->headers = read_header_block(fb, deadline, &toolarge, &timedout);
      fd_fb_release(request->cc->FD, fb);
    }
    if (timedout) {
      // What came of the head is never taken for all of it: the fields
      // still missing may be the ones that change what the request does.
      CCLOG(request->cc, XL_INFO, "request head not complete in time");
      answer_and_close(request, HTTP_STATUS_408_REQUESTTIMEOUT,
                       "<html><body>Request head not complete in time.</body></html>\r\n");
      return -1;
    }
    if (toolarge) {
      CCLOG(request->cc, XL_INFO, "request head longer than %d bytes refused", kMaxHeaderBlock);
      answer_and_close(request, HTTP_STATUS_431_HEADERSTOOLARGE,
                       "<html><body>Request header fields too large.</body></html>\r\n");
      return -1;
    }
    for (int i = 0; i < pbuf_size(request->headers); i++)
      http_parsereqheader(static_cast<rfc822_headerfield_t *>(pbuf_getat(request->headers, i)), request);
  }
  if (request->nmethod == HTTP_METHOD_UNKNOWN) {
    request->forceclose = 1;
    http_err_notimplemented(request);
    return -1;
  }
  if (vbuf_notnull(&request->url)[0] != '/') {
    request->forceclose = 1;
    http_err_badrequest(request, "Invalid URI.");
    return -1;
  }
  if (request->protocol == 11 && vbuf_length(&request->host) == 0) {
    request->forceclose = 1;
    http_err_badrequest(request, "HTTP/1.1 without hostname.");
    return -1;
  }
  // A body we cannot delimit is refused: reading on would take its bytes
  // for the next request.
  if (rfc822_findheader(request->headers, "Transfer-Encoding") != nullptr &&
      request->transferencoding != HTTP_ENCODING_CHUNKED) {
    answer_and_close(request, HTTP_STATUS_501_NOTIMPLEMENTED,
                     "<html><body>Transfer coding not implemented.</body></html>\r\n");
    return -1;
  }
  if (request->transferencoding != HTTP_ENCODING_CHUNKED) {
    if (request->contentlength < 0) {
      request->forceclose = 1;
      http_err_badrequest(request, "Invalid Content-Length.");
      return -1;
    }
    // Refused before a byte of it is read: the client learns at once, and
    // no memory is taken for a body that is not wanted.
    if (request->contentlength > http_request_max_body(request)) {
      CCLOG(request->cc, XL_INFO, "request body of %d bytes refused, the limit is %ld", request->contentlength,
            http_request_max_body(request));
      answer_and_close(request, HTTP_STATUS_413_REQUESTTOOLARGE,
                       "<html><body>Request entity too large.</body></html>\r\n");
      linger_discard(request->cc);
      return -1;
    }
  } else {
    request->contentlength = 0;
  }
  // A GET body is never read: the connection ends after the answer.
  if (request->nmethod == HTTP_METHOD_GET) {
    rfc822_headerfield_t *cl = rfc822_findheader(request->headers, "Content-Length");
    if (cl != nullptr && parse_contentlength(cl->value) != 0)
      request->forceclose = 1;
  }
  return 0;
}

int http_readbody(http_request_t *request, const deadline_t *deadline, FaxData *fd)
{
  if (request == nullptr)
    return 0;
  vbuf_init(request->data);
  if (request->transferencoding == HTTP_ENCODING_CHUNKED)
    return read_chunked_body(request, deadline, fd);
  if (request->contentlength <= 0)
    return 0;
  int expected = request->contentlength;
  int r = fd_read_until(fd, request->data, -1, expected, deadline);
  request->contentlength = r;
  if (r != expected)
    request->forceclose = 1;
  return 0;
}

/* ---- server side: answering ---- */

void http_append_statusline(const http_request_t *request, vbuf_t *out)
{
  if (request == nullptr || out == nullptr)
    return;
  int status = request->status;
  vbuf_appendint0(out, status, 3);
  vbuf_append(out, " ");
  vbuf_append(out, request->statusline != nullptr ? request->statusline : reason_of(status));
}

namespace {

/* The status line and header block of the answer, with the empty line,
 * appended to h; nothing for a request without a protocol version. */
void build_head(http_request_t *request, vbuf_t &h)
{
  if (request->protocol == 0)
    return;
  connector_t *connector = connector_of(request);

  vbuf_append(&h, "HTTP/1.1 ");
  http_append_statusline(request, &h);
  vbuf_append(&h, "\r\n");

  const char *server = connector_option_get(connector, YRP_KEY_SYSTEMTYPE);
  if (server == nullptr)
    server = kServerName;
  if (request->status == HTTP_STATUS_401_UNAUTHORIZED) {
    vbuf_append(&h, "WWW-Authenticate: ");
    if (request->wwwprompt == 1) {
      vbuf_append(&h, "Basic realm=\"");
      vbuf_append(&h, server);
      vbuf_append(&h, "\"\r\n");
    } else {
      vbuf_append(&h, "X-KJO-QUZ\r\n");
    }
  }
  if (request->response_contenttype == HTTP_CONTENTTYPE_HTML ||
      request->response_contenttype == HTTP_CONTENTTYPE_TEXT) {
    vbuf_append(&h, "Date: ");
    smtp_append_date(&h, 1);
    vbuf_append(&h, "\r\nServer: ");
    vbuf_append(&h, server);
    vbuf_append(&h, "\r\n");
  }
  int chunked = 1;
  http_add_contenttype(&h, request->response_contenttype, &chunked);
  if (request->protocol == 10 || request->forceclose) {
    vbuf_append(&h, "Connection: close\r\n");
    // The end of the connection delimits nothing for the client that
    // stays: a closing answer always carries its length.
    request->transferencoding = HTTP_ENCODING_NONE;
  } else {
    request->willkeepalive = 1;
    request->transferencoding = chunked ? HTTP_ENCODING_CHUNKED : HTTP_ENCODING_NONE;
  }
  cookie_appendformattedreply(request->jar, request, &h);
  if (request->status != HTTP_STATUS_204_NOCONTENT) {
    if (request->transferencoding == HTTP_ENCODING_CHUNKED) {
      vbuf_append(&h, "Transfer-Encoding: chunked\r\n");
    } else {
      if (request->response_contenttype == HTTP_CONTENTTYPE_SOAP && vbuf_length(&request->statustext) > 0) {
        vbuf_t *utf8 = xstrcharset(vbuf_tostring(&request->statustext), vbuf_length(&request->statustext),
                                   CHARCODE_LATIN1, CHARCODE_UTF8);
        vbuf_init(&request->statustext);
        vbuf_appendbuf(&request->statustext, utf8);
        vbuf_destroy(utf8);
      }
      vbuf_append(&h, "Content-Length: ");
      vbuf_appendint(&h, vbuf_length(&request->statustext));
      vbuf_append(&h, "\r\n");
    }
  }
  vbuf_appendbuf(&h, request->request_headers);
  vbuf_append(&h, "\r\n");
}

} // namespace

int http_basic_header_fb(http_request_t *request, BUFF *fb)
{
  if (request == nullptr)
    return -1;
  if (request->protocol == 0)
    return 0;
  char stack[4096];
  vbuf_t h;
  vbuf_initbuf(&h, stack, (int)sizeof stack);
  build_head(request, h);
  int r = xbwrite(fb, vbuf_tostring(&h), vbuf_length(&h));
  vbuf_freeptr(&h);
  return r;
}

int http_send_response_fb(http_request_t *request, BUFF *fb)
{
  if (request == nullptr)
    return -1;
  http_pdudump(request->cc, request, 0, 1);
  // Head and body leave in one write: a small second segment would wait
  // for the client's acknowledgement of the first.
  char stack[4096];
  vbuf_t out;
  vbuf_initbuf(&out, stack, (int)sizeof stack);
  build_head(request, out);
  if (request->status != HTTP_STATUS_204_NOCONTENT) {
    if (request->transferencoding == HTTP_ENCODING_CHUNKED) {
      // The whole body is one chunk.
      if (vbuf_length(&request->statustext) > 0) {
        char size[16];
        snprintf(size, sizeof size, "%x\r\n", (unsigned)vbuf_length(&request->statustext));
        vbuf_append(&out, size);
        vbuf_appendbuf(&out, &request->statustext);
        vbuf_append(&out, "\r\n");
      }
      vbuf_append(&out, "0\r\n\r\n");
    } else {
      vbuf_appendbuf(&out, &request->statustext);
    }
  }
  int r = vbuf_length(&out) > 0 ? xbwrite(fb, vbuf_tostring(&out), vbuf_length(&out)) : 0;
  vbuf_freeptr(&out);
  return r;
}

int http_send_response(http_request_t *request)
{
  if (request == nullptr || request->cc == nullptr)
    return -1;
  BUFF *fb = fd_fb_get(request->cc->FD);
  if (fb == nullptr)
    return -1;
  int r = http_send_response_fb(request, fb);
  fd_fb_release(request->cc->FD, fb);
  return r;
}

void http_err_notimplemented(http_request_t *request)
{
  if (request == nullptr)
    return;
  request->status = HTTP_STATUS_501_NOTIMPLEMENTED;
  request->response_contenttype = HTTP_CONTENTTYPE_HTML;
  vbuf_init(&request->statustext);
  vbuf_append(&request->statustext, "<html><body>Method ");
  // The method word is the client's: it goes into the page escaped.
  vbuf_appendcdata(&request->statustext, xgetnotnull(request->method));
  vbuf_append(&request->statustext, " not implemented.</body></html>\r\n");
  http_send_response(request);
}

void http_err_badrequest(http_request_t *request, const char *message)
{
  if (request == nullptr)
    return;
  request->status = HTTP_STATUS_400_BADREQUEST;
  request->response_contenttype = HTTP_CONTENTTYPE_HTML;
  vbuf_init(&request->statustext);
  vbuf_append(&request->statustext, "<html><body>Bad request.<br>");
  vbuf_appendcdata(&request->statustext, xgetnotnull(message));
  vbuf_append(&request->statustext, "</body></html>\r\n");
  http_send_response(request);
}

/* ---- authorisation ---- */

int http_already_logged_in(connectorchild_t *cc, const char *username, const char *impersonated,
                           char **currentuser)
{
  vbuf_t current;
  vbuf_init0(&current);
  connector_get_username(cc, &current);
  int result = 0;
  if (vbuf_length(&current) > 0) {
    const char *wanted = impersonated != nullptr && *impersonated != '\0' ? impersonated
                         : username != nullptr && *username != '\0'       ? username
                                                                          : nullptr;
    if (wanted == nullptr || strcmp(wanted, vbuf_tostring(&current)) == 0) {
      result = 1;
      if (currentuser != nullptr)
        *currentuser = xstrdup(vbuf_tostring(&current));
    }
  }
  vbuf_freeptr(&current);
  return result;
}

int http_authorize(connectorchild_t *cc, http_request_t *request, const char *username,
                   const char *password, const char *impersonated, char **usernameout,
                   const char *creditcolumn)
{
  if (request == nullptr)
    return 10;
  connector_t *connector = cc != nullptr ? cc->connector : nullptr;
  const bool xauth = connector != nullptr && connector->xauth != nullptr;
  // Basic credentials log a request in also without XAUTH when it names
  // no user otherwise: an administration call (curl -u) then works on the
  // same connector whose submissions carry USERNAME and PASSWORD.
  const bool basic = xauth || ((username == nullptr || *username == '\0') && request->authusername != nullptr);
  if (basic) {
    username = request->authusername;
    password = request->authpassword;
  }
  char *current = nullptr;
  int result;
  if (http_already_logged_in(cc, username, impersonated, &current))
    result = access_checkcredit_for_pdus(cc, 1, creditcolumn);
  else
    result = accessuser_login2(cc, username, password, impersonated, 8, creditcolumn);
  if (result != 0) {
    if (basic)
      request->wwwprompt = 1;
    request->status = result == 16 ? HTTP_STATUS_402_PAYMENTREQUIRED : HTTP_STATUS_401_UNAUTHORIZED;
    kjo_free(current);
    return result;
  }
  if (usernameout != nullptr) {
    if (current != nullptr) {
      *usernameout = current;
      current = nullptr;
    } else if (impersonated != nullptr && *impersonated != '\0') {
      *usernameout = xstrdup(impersonated);
    } else {
      vbuf_t name;
      vbuf_init0(&name);
      connector_get_username(cc, &name);
      *usernameout = xstrdup(vbuf_notnull(&name));
      vbuf_freeptr(&name);
    }
  }
  kjo_free(current);
  return 0;
}

} // extern "C"
