/*
 * http_pdulog.cpp - PDU log lines and rows of HTTP requests and answers.
 *
 * What a line shows is the message as it travelled, with two changes:
 * secrets are masked (parameter and member values of PASSWORD and the
 * other secret keywords, Authorization values), and line breaks inside a
 * line are written as the two characters "\r" and "\n", so that a body
 * can neither break the one-line-per-PDU form the log tools read nor
 * forge lines of its own. The table row keeps the line breaks.
 */
#include "http_pdulog.h"
#include "httputil.h"
#include "connector.h"
#include "xlog.h"
#include "xstring.h"
#include "xtime.h"

#include <strings.h>

#include <cctype>
#include <string>
#include <vector>

namespace {

constexpr char kMasked[] = "***";
/* Parameter names longer than this are no names (as for the parser). */
constexpr size_t kMaxName = 64;

bool is_ws(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

/* Appends text with CR and LF as visible escapes. */
void append_one_line(vbuf_t *out, const vbuf_t *text)
{
  const char *s = vbuf_notnull(text);
  for (int i = 0; i < vbuf_length(text); i++) {
    if (s[i] == '\r')
      vbuf_append(out, "\\r");
    else if (s[i] == '\n')
      vbuf_append(out, "\\n");
    else
      vbuf_appendbyte(out, s[i]);
  }
}

/* A JSON string body read for a name comparison (simple escapes and
 * \u00XX decoded; other characters kept). */
std::string json_name(const char *s, int len)
{
  std::string name;
  for (int i = 0; i < len; i++) {
    if (s[i] != '\\' || i + 1 >= len) {
      name += s[i];
      continue;
    }
    char e = s[++i];
    if (e == 'u' && i + 4 < len) {
      int v = 0;
      bool ok = true;
      for (int k = 1; k <= 4; k++) {
        int d = index_hex[(unsigned char)s[i + k]];
        ok = ok && d >= 0;
        v = v * 16 + (d >= 0 ? d : 0);
      }
      if (ok && v < 0x80) {
        name += (char)v;
        i += 4;
        continue;
      }
      name += '?';
      i += 4;
      continue;
    }
    name += e;
  }
  return name;
}

/* The end (index of the closing quote, or len) of a JSON string whose
 * opening quote is at start. */
int json_string_end(const char *s, int len, int start)
{
  int i = start + 1;
  while (i < len && s[i] != '"')
    i += s[i] == '\\' ? 2 : 1;
  return i < len ? i : len;
}

void add_part(vbuf_t *body, const char *label, const vbuf_t *text)
{
  if (vbuf_length(body) > 0)
    vbuf_append(body, " ");
  vbuf_append(body, label);
  vbuf_appendbuf(body, text);
}

/* The body text: masked, unchanged for HTTP connectors (and driver
 * libraries that speak UTF-8), else in hexadecimal. */
void append_data(vbuf_t *body, const char *data, int len, bool readable)
{
  vbuf_t masked;
  vbuf_init0(&masked);
  if (readable) {
    http_mask_body(data, len, &masked);
  } else {
    vbuf_appendhex2(&masked, data, len);
  }
  add_part(body, "DATA:", &masked);
  vbuf_freeptr(&masked);
}

bool readable_body(const connectorchild_t *cc, bool response)
{
  const connector_t *connector = cc != nullptr ? cc->connector : nullptr;
  if (connector == nullptr)
    return true;
  if (connector->protocol == PROTOCOL_HTTP)
    return true;
  return response && connector->protocol == PROTOCOL_DLL && connector->default_charcode_text_out == CHARCODE_UTF8;
}

} // namespace

extern "C" {

int http_secret_name(const char *name, int len)
{
  if (name == nullptr || len <= 0 || (size_t)len > kMaxName)
    return 0;
  std::string n(name, (size_t)len);
  for (const char *secret : {"PASSWORD", "NEWPASSWORD", "AUTHCODE"})
    if (strcasecmp(n.c_str(), secret) == 0)
      return 1;
  // Option numbers stand for their keywords as well ("23" is PASSWORD).
  if (isdigit((unsigned char)n[0]))
    return yrp_is_secret_key(yrp_getkey(n.c_str()));
  return 0;
}

void http_mask_form(const char *text, int len, vbuf_t *out)
{
  if (text == nullptr || out == nullptr)
    return;
  // The same reading as the form parser: '=' names what follows, '&' and
  // line breaks end a value, and a value without a name of its own
  // belongs to the last name. Under a secret name everything up to the
  // end of the value is masked, an '=' inside it included.
  bool secret = false;
  bool in_secret_value = false;
  int start = 0;
  for (int i = 0; i <= len; i++) {
    const bool end = i == len;
    const char c = end ? '\0' : text[i];
    if (!end && c == '=' && !in_secret_value) {
      std::string name(text + start, (size_t)(i - start));
      std::vector<char> buf(name.begin(), name.end());
      buf.push_back('\0');
      int n = name.size() > kMaxName ? 0 : unescape_url(buf.data(), (int)name.size());
      secret = http_secret_name(buf.data(), n) != 0;
      vbuf_append2(out, text + start, i - start + 1);
      start = i + 1;
      in_secret_value = secret;
      continue;
    }
    if (end || c == '&' || c == '\r' || c == '\n') {
      if (secret && i > start)
        vbuf_append(out, kMasked);
      else
        vbuf_append2(out, text + start, i - start);
      if (!end)
        vbuf_appendbyte(out, c);
      start = i + 1;
      in_secret_value = false;
    }
  }
}

void http_mask_json(const char *text, int len, vbuf_t *out)
{
  if (text == nullptr || out == nullptr)
    return;
  int i = 0;
  while (i < len) {
    if (text[i] != '"') {
      vbuf_appendbyte(out, text[i++]);
      continue;
    }
    int end = json_string_end(text, len, i);
    int k = end + 1;
    while (k < len && is_ws(text[k]))
      k++;
    if (k >= len || text[k] != ':') {
      vbuf_append2(out, text + i, (end < len ? end + 1 : len) - i);
      i = end + 1;
      continue;
    }
    // A member name: its value is masked when the name is a secret one.
    std::string name = json_name(text + i + 1, end - i - 1);
    vbuf_append2(out, text + i, k + 1 - i);
    i = k + 1;
    if (!http_secret_name(name.c_str(), (int)name.size()))
      continue;
    while (i < len && is_ws(text[i]))
      vbuf_appendbyte(out, text[i++]);
    if (i < len && text[i] == '"') {
      i = json_string_end(text, len, i) + 1;
      vbuf_append(out, "\"***\"");
    } else if (i < len && text[i] != '{' && text[i] != '[') {
      while (i < len && text[i] != ',' && text[i] != '}' && text[i] != ']' && !is_ws(text[i]))
        i++;
      vbuf_append(out, kMasked);
    }
  }
}

void http_mask_headers(const char *text, int len, vbuf_t *out)
{
  if (text == nullptr || out == nullptr)
    return;
  int start = 0;
  for (int i = 0; i <= len; i++) {
    if (i < len && text[i] != '\n')
      continue;
    std::string line(text + start, (size_t)(i - start));
    size_t colon = line.find(':');
    std::string name = colon != std::string::npos ? line.substr(0, colon) : std::string();
    if (strcasecmp(name.c_str(), "Authorization") == 0 || strcasecmp(name.c_str(), "Proxy-Authorization") == 0) {
      vbuf_append2(out, line.data(), (int)colon + 1);
      vbuf_append(out, " ***");
      if (!line.empty() && line.back() == '\r')
        vbuf_append(out, "\r");
    } else {
      vbuf_append2(out, line.data(), (int)line.size());
    }
    if (i < len)
      vbuf_append(out, "\n");
    start = i + 1;
  }
}

void http_mask_body(const char *text, int len, vbuf_t *out)
{
  if (text == nullptr || out == nullptr)
    return;
  int i = 0;
  while (i < len && is_ws(text[i]))
    i++;
  if (i < len && (text[i] == '{' || text[i] == '['))
    http_mask_json(text, len, out);
  else
    http_mask_form(text, len, out);
}

void http_mask_path(const char *text, int len, vbuf_t *out)
{
  if (text == nullptr || out == nullptr)
    return;
  const char *q = static_cast<const char *>(memchr(text, '?', (size_t)len));
  if (q == nullptr) {
    vbuf_append2(out, text, len);
    return;
  }
  vbuf_append2(out, text, (int)(q - text) + 1);
  http_mask_form(q + 1, len - (int)(q - text) - 1, out);
}

void http_pdudump_texts(const connectorchild_t *cc, const http_request_t *request, int reply,
                        vbuf_t *operation, vbuf_t *status, vbuf_t *body)
{
  if (request == nullptr)
    return;
  if (!reply) {
    if (request->nmethod == HTTP_METHOD_UNKNOWN && request->method != nullptr)
      vbuf_append(operation, request->method);
    else
      http_request_append_method(request, operation);
    vbuf_t path;
    vbuf_init0(&path);
    http_mask_path(vbuf_notnull(&request->url), vbuf_length(&request->url), &path);
    add_part(body, "PATH:", &path);
    vbuf_freeptr(&path);
  } else {
    vbuf_append(status, "status:");
    vbuf_appendint(status, request->status);
    vbuf_append(status, " ");
  }
  if (vbuf_length(request->request_headers) > 0) {
    vbuf_t headers;
    vbuf_init0(&headers);
    http_mask_headers(vbuf_tostring(request->request_headers), vbuf_length(request->request_headers), &headers);
    add_part(body, "HEADERS:", &headers);
    vbuf_freeptr(&headers);
  }
  if (request->status != HTTP_STATUS_204_NOCONTENT) {
    const vbuf_t *data = reply ? &request->statustext : request->data;
    if (vbuf_length(data) > 0)
      append_data(body, vbuf_tostring(data), vbuf_length(data), readable_body(cc, false));
  }
}

void http_pdudump_line(const connectorchild_t *cc, const http_request_t *request, int incoming, int reply,
                       vbuf_t *line)
{
  if (request == nullptr || line == nullptr)
    return;
  vbuf_t operation, status, body;
  vbuf_init0(&operation);
  vbuf_init0(&status);
  vbuf_init0(&body);
  http_pdudump_texts(cc, request, reply, &operation, &status, &body);
  vbuf_append(line, cc != nullptr && cc->nameno != nullptr ? cc->nameno : "");
  vbuf_append(line, incoming ? " Read" : " Write");
  if (!reply)
    vbuf_append(line, " op:");
  vbuf_appendbuf(line, &operation);
  vbuf_append(line, " ");
  vbuf_appendbuf(line, &status);
  append_one_line(line, &body);
  vbuf_freeptr(&operation);
  vbuf_freeptr(&status);
  vbuf_freeptr(&body);
}

void http_pdudump(connectorchild_t *cc, http_request_t *request, int incoming, int reply)
{
  if (cc == nullptr || request == nullptr)
    return;
  int where = connector_logpdu(cc);
  if (where == 0)
    return;
  connector_t *connector = cc->connector;
  if (where & 1) {
    vbuf_t line;
    vbuf_init0(&line);
    http_pdudump_line(cc, request, incoming, reply, &line);
    xlog_cb3(connectorchild_logcheck, cc, connector_getname(connector),
             connector != nullptr ? &connector->rotate_params : nullptr, XF_PDU + XL_INFO, "%s\n",
             vbuf_notnull(&line));
    vbuf_freeptr(&line);
  }
  if (where & 2) {
    vbuf_t operation, status, body;
    vbuf_init0(&operation);
    vbuf_init0(&status);
    vbuf_init0(&body);
    http_pdudump_texts(cc, request, reply, &operation, &status, &body);
    connector_logpdu_db(cc, incoming, -1, request->status, vbuf_notnull(&operation), vbuf_notnull(&body));
    vbuf_freeptr(&operation);
    vbuf_freeptr(&status);
    vbuf_freeptr(&body);
  }
}

void http_logpdu_response(connectorchild_t *cc, const http_response_t *response)
{
  if (cc == nullptr || response == nullptr)
    return;
  int where = connector_logpdu(cc);
  if (where == 0)
    return;
  vbuf_t status, body;
  vbuf_init0(&status);
  vbuf_init0(&body);
  vbuf_append(&status, "status:");
  vbuf_appendint(&status, response->status);
  if (vbuf_length(response->data) > 0)
    append_data(&body, vbuf_tostring(response->data), vbuf_length(response->data), readable_body(cc, true));
  connector_t *connector = cc->connector;
  if (where & 1) {
    vbuf_t line;
    vbuf_init0(&line);
    append_one_line(&line, &body);
    xlog_cb3(connectorchild_logcheck, cc, connector_getname(connector),
             connector != nullptr ? &connector->rotate_params : nullptr, XF_PDU + XL_INFO, "%s Read %s %s\n",
             cc->nameno != nullptr ? cc->nameno : "", vbuf_notnull(&status), vbuf_notnull(&line));
    vbuf_freeptr(&line);
  }
  if (where & 2)
    connector_logpdu_db(cc, 1, -1, response->status, "", vbuf_notnull(&body));
  vbuf_freeptr(&status);
  vbuf_freeptr(&body);
}

} // extern "C"
