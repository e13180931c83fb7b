/*
 * httpserver.cpp - the server side of incoming HTTP and MMS connectors,
 * and message submission over "/bin/send".
 *
 * One instance thread serves one connection: requests are read and
 * answered in turn until the client closes, asks to close, the instance
 * idles out or is told to stop. A request that was not read to its end,
 * a submission that failed as a whole and an answer that could not be
 * written close the connection, so the byte stream never loses its place.
 *
 * A submission is prepared once (user, addresses, options, message) into
 * one queue entry; every recipient but the last gets a copy of it and the
 * last the entry itself. Each recipient gets exactly one result in the
 * answer, in request order. Ownership of an entry passes to the engine in
 * connector_handle_received (to the report matcher for an injected
 * report); everything refused before that is freed here.
 */
#include "http.h"
#include "http_text.h"
#include "http_pdulog.h"
#include "httpserver_private.h"
#include "accessuser.h"
#include "addqe.h"
#include "acl.h"
#include "connector.h"
#include "credits.h"
#include "csm.h"
#include "dlrtype.h"
#include "mms.h"
#include "plugin.h"
#include "qe_holder.h"
#include "queuetype.h"
#include "recode.h"
#include "scoped.h"
#include "seqno.h"
#include "throttle.h"
#include "xlog.h"
#include "xstring.h"
#include "xtime.h"
#include "yrpserver.h"

#include <climits>
#include <cstdlib>
#include <ctime>
#include <string>
#include <vector>

namespace {

/* Set when http_read_request_and_process read a whole request head. */
thread_local bool t_head_read = false;

/* The longest user data header a message can carry (the whole user data). */
constexpr int kMaxUdh = 140;

/* What a request's path says: path proper, extension and query. */
struct PathParts {
  bool matched = false;
  std::string path, extension;
};

/* Splits "/path.extension?query": the path runs from the leading '/' to
 * the first '.' or '?'; the extension, when a '.' ends the path, runs to
 * the '?' and needs at least one byte. A URL without the leading '/'
 * matches nothing. Scanned by hand: it runs once per request. */
PathParts split_path(const vbuf_t *url)
{
  PathParts parts;
  const char *s = vbuf_notnull(url);
  const size_t len = (size_t)vbuf_length(url);
  if (len == 0 || s[0] != '/')
    return parts;
  size_t i = 1;
  while (i < len && s[i] != '.' && s[i] != '?')
    i++;
  parts.matched = true;
  parts.path.assign(s, i);
  if (i < len && s[i] == '.') {
    size_t e = i + 1;
    while (e < len && s[e] != '?')
      e++;
    parts.extension.assign(s + i + 1, e - i - 1);
  }
  return parts;
}

const char *nonempty(const vbuf_t *b)
{
  return vbuf_length(b) > 0 ? vbuf_tostring(b) : nullptr;
}

/* A decimal parameter (leading digits, 0 without), held to what an int
 * carries: a value out of range never wraps into another meaning. */
int decimal(const vbuf_t *value)
{
  long v = strtol(vbuf_notnull(value), nullptr, 10);
  return v > INT_MAX ? INT_MAX : v <= INT_MIN ? INT_MIN + 1 : (int)v;
}

bool is_hex(const vbuf_t *value)
{
  const char *s = vbuf_notnull(value);
  for (int i = 0; i < vbuf_length(value); i++)
    if (index_hex[(unsigned char)s[i]] < 0)
      return false;
  return true;
}

/* The connector flag words as the thread view copied them. */
bool ct_flag(const connectorthread_t *ct, int word, int bit)
{
  return ct != nullptr && (ct->connector_flags[word] & bit) != 0;
}

/* Number of results recorded so far (a result adds a part or a line). */
int results_recorded(const http_request_t *request)
{
  int lines = 0;
  const char *s = vbuf_notnull(&request->statustext);
  for (int i = 0; i + 1 < vbuf_length(&request->statustext); i++)
    if (s[i] == '\r' && s[i + 1] == '\n')
      lines++;
  return pbuf_size(&request->response_parts) + lines;
}

/* The working values of one submission. */
struct Submission {
  connectorchild_t *cc = nullptr;
  connectorthread_t *ct = nullptr;
  http_request_t *request = nullptr;
  postdata_t *pd = nullptr;
  int msgtype = 0;
  int forced = 0;
  int sourceton = -1, sourcenpi = -1, destton = -1, destnpi = -1;
  int vp = INT_MIN;
  int dlr = -1;
  int dcs = -1;
  int charcode = 0;
  int udhi = 0;
  int permissions = 0;
  bool allowroute = false, allowqpriority = false, allowcustom = false;
};

/* Applies the UDH parameter: 0, or -1 after recording code 15. */
int apply_udh(Submission &s, QE *qe, const vbuf_t *value)
{
  // A header longer than the user data of one message is refused before
  // anything is decoded: no fixed buffer, no length octet that wraps.
  const int digits = vbuf_length(value);
  std::vector<char> bytes((size_t)digits / 2 + 2);
  int n = digits % 2 == 0 && digits / 2 <= kMaxUdh ? hex_decode2(vbuf_notnull(value), bytes.data(), digits) : -1;
  udh_t *udh = nullptr;
  if (n >= 0) {
    std::vector<char> header;
    if (n > 0 && (unsigned char)bytes[0] == n - 1) {
      header.assign(bytes.begin(), bytes.begin() + n);
    } else if (n + 1 <= kMaxUdh) {
      // The length octet, then the bytes: one allocation of the final size.
      header.resize((size_t)n + 1);
      header[0] = (char)n;
      if (n > 0)
        memcpy(header.data() + 1, bytes.data(), (size_t)n);
    }
    int consumed = 0;
    if (!header.empty())
      udh = qe_update_udh(qe, header.data(), &consumed, (int)header.size(), 0);
  }
  if (udh == nullptr || qe->udh == nullptr) {
    http_request_set_response(s.request, nullptr, 15, "Inconsistent UDH values:", value, nullptr);
    return -1;
  }
  return 0;
}

/* Applies the parameters in request order: 0, or -1 when the submission
 * ended (its result recorded). */
int apply_parameters(Submission &s, QE *qe)
{
  connectorchild_t *cc = s.cc;
  for (int i = 0; i < pbuf_size(&s.pd->entries); i++) {
    auto *e = static_cast<pdentry_t *>(pbuf_getat(&s.pd->entries, i));
    const vbuf_t *value = &e->value;
    if (e->key == nullptr) {
      const char *name = e->keyname != nullptr ? e->keyname : "";
      if (s.allowcustom) {
        qe_option_add_custom(qe, name, (int)strlen(name), vbuf_notnull(value), vbuf_length(value));
        CCLOG(cc, XL_DEBUG2, "custom option %s added", name);
      } else {
        CCLOG(cc, XL_DEBUG, "ignoring unknown parameter %s", name);
      }
      continue;
    }
    const int key = e->key->key;
    switch (key) {
    case YRP_KEY_SOURCEADDR:
    case YRP_KEY_DESTADDR:
    case YRP_KEY_ORIGIN:
      break;
    case YRP_KEY_SOURCEADDRTON:
      s.sourceton = decimal(value);
      break;
    case YRP_KEY_SOURCEADDRNPI:
      s.sourcenpi = decimal(value);
      break;
    case YRP_KEY_DESTADDRTON:
      s.destton = decimal(value);
      break;
    case YRP_KEY_DESTADDRNPI:
      s.destnpi = decimal(value);
      break;
    case YRP_KEY_UDH:
      if (apply_udh(s, qe, value) != 0)
        return -1;
      break;
    case YRP_KEY_VP:
      s.vp = decimal(value);
      break;
    case YRP_KEY_DLR:
      s.dlr = decimal(value);
      break;
    case YRP_KEY_DELTIME: {
      const int secs = decimal(value);
      if (secs > 0)
        qe_option_replacetime(qe, YRP_KEY_DELTIME, (int64_t)xgetsecs2(__func__) + secs);
      break;
    }
    case YRP_KEY_CHARCODE:
      s.charcode = charcode_parse(vbuf_notnull(value));
      break;
    case YRP_KEY_ROUTE:
    case YRP_KEY_ROUTEDLR:
      if (s.allowroute || (s.permissions & 0x80000) != 0)
        qe_option_add2(qe, key, vbuf_notnull(value), vbuf_length(value));
      break;
    case YRP_KEY_STATUS:
      if (s.msgtype == YRP_MSGTYPE_DLR)
        qe_option_replace2(qe, key, vbuf_notnull(value), vbuf_length(value));
      break;
    case YRP_KEY_DLRADDRESS:
      qe_option_replace2(qe, key, vbuf_notnull(value), vbuf_length(value));
      if (s.dlr < 0)
        s.dlr = 1;
      break;
    case YRP_KEY_UDHI:
      if (decimal(value) == 1)
        s.udhi = 1;
      break;
    case YRP_KEY_DCS:
      s.dcs = decimal(value);
      break;
    case YRP_KEY_QPRIORITY:
      if (s.allowqpriority)
        qe_option_add2(qe, key, vbuf_notnull(value), vbuf_length(value));
      break;
    case YRP_KEY_XUSERNAME:
      if (s.allowroute || (s.permissions & 0x400) != 0)
        qe_option_add2(qe, key, vbuf_notnull(value), vbuf_length(value));
      break;
    case YRP_KEY_XSER_EXTRA:
      if (vbuf_length(value) % 2 == 0 && is_hex(value)) {
        std::vector<char> bytes((size_t)vbuf_length(value) / 2 + 1);
        int n = hex_decode2(vbuf_notnull(value), bytes.data(), vbuf_length(value));
        qe_option_add2(qe, key, bytes.data(), n);
      }
      break;
    default:
      if ((e->key->system & YRP_KW_SYSTEM) == 0)
        qe_option_add2(qe, key, vbuf_notnull(value), vbuf_length(value));
      break;
    }
  }
  return 0;
}

/* A MESSAGE whose text is not what its character code says: refused
 * with 400 naming the parameter, as it would be converted into an empty,
 * cut or garbled message and still be answered "OK". -1. */
int refuse_message(Submission &s, const char *why)
{
  CCLOG(s.cc, XL_WARNING, "rejecting invalid message data on the way in: %s", why);
  s.request->status = HTTP_STATUS_400_BADREQUEST;
  http_request_set_response(s.request, nullptr, 11, why, nullptr, nullptr);
  return -1;
}

/* Decodes, cuts the header from and stores the message: 0, or -1 after
 * recording the refusal. */
int apply_message(Submission &s, QE *qe)
{
  connectorchild_t *cc = s.cc;
  vbuf_t *message = &s.pd->message;
  int len = vbuf_length(message);
  std::vector<char> bytes(vbuf_notnull(message), vbuf_notnull(message) + len);
  bytes.push_back('\0');
  if (s.charcode == CHARCODE_8BIT || s.charcode == CHARCODE_UCS2) {
    // Only whole pairs of hexadecimal digits are octets: an odd digit
    // would be dropped and a stray letter read as a zero octet.
    if (len % 2 != 0 || !is_hex(message))
      return refuse_message(s, "MESSAGE is not valid hexadecimal");
    len = hex_decode2(vbuf_notnull(message), bytes.data(), len);
  }
  int consumed = 0;
  if (s.udhi == 1) {
    udh_t *udh = len > 0 && (unsigned char)bytes[0] + 1 <= len
                     ? qe_update_udh(qe, bytes.data(), &consumed, len, 0)
                     : nullptr;
    if (udh == nullptr || consumed > len) {
      http_request_set_response(s.request, nullptr, 15, "Inconsistent UDH values.", nullptr, nullptr);
      return -1;
    }
  }
  if (s.charcode == CHARCODE_UTF8 && !utf8_valid(bytes.data() + consumed, len - consumed))
    return refuse_message(s, "MESSAGE is not valid UTF-8");
  if (s.charcode == CHARCODE_UCS2 && (len - consumed) % 2 != 0)
    return refuse_message(s, "MESSAGE is not valid UCS-2 (odd number of octets)");
  connector_formatmessage_in(cc, qe, bytes.data() + consumed, len - consumed);
  return 0;
}

/* The recipient's result into the answer and the HTTP status. */
void record_recipient_result(Submission &s, int rc, const vbuf_t *source, const vbuf_t *dest, bool recorded)
{
  http_request_t *request = s.request;
  if (rc == 0)
    return;
  if (rc == 16) {
    request->status = HTTP_STATUS_402_PAYMENTREQUIRED;
    connectorchild_t *cc = s.cc;
    std::string user, ip;
    {
      mutex_guard guard(cc->userlock);
      user = vbuf_notnull(&cc->username);
      ip = cc->remoteip != nullptr ? cc->remoteip : "";
    }
    CCLOG(cc, XL_ERROR, "Invalid credits for %s, IP %s.", user.c_str(), ip.c_str());
    if (!recorded)
      http_request_set_response(request, nullptr, 16, "Out of credits", nullptr, nullptr);
    return;
  }
  request->status = HTTP_STATUS_500_INTERNALSERVERERROR;
  if (recorded)
    return;
  if (rc == INTAKE_DEST_REFUSED)
    http_request_set_response(request, nullptr, 8, "Receiver (DESTADDR) ", dest, " not allowed, rejected");
  else if (rc == INTAKE_SOURCE_REFUSED)
    http_request_set_response(request, nullptr, 9, "Sender (SOURCEADDR) ", source, " not allowed, rejected");
  else
    http_request_set_response(request, nullptr, rc, "Message rejected", nullptr, nullptr);
}

/* The body of a JSON or XML answer from the recorded parts. */
void build_json(http_request_t *request, const vbuf_t *balance)
{
  vbuf_t *out = &request->statustext;
  vbuf_append(out, "{\n\t\"results\": [");
  const int n = pbuf_size(&request->response_parts);
  for (int i = 0; i < n; i++) {
    auto *part = static_cast<http_response_part_t *>(pbuf_getat(&request->response_parts, i));
    vbuf_append(out, "\n\t{\n\t\t\"status\": \"");
    vbuf_appendint(out, part->status);
    vbuf_append(out, "\"");
    if (vbuf_length(&part->id) > 0) {
      vbuf_append(out, ",\n\t\t\"msgid\": \"");
      http_append_json_text(out, vbuf_tostring(&part->id), vbuf_length(&part->id));
      vbuf_append(out, "\"");
    }
    if (vbuf_length(&part->text) > 0) {
      vbuf_append(out, ",\n\t\t\"statustext\": \"");
      http_append_json_text(out, vbuf_tostring(&part->text), vbuf_length(&part->text));
      vbuf_append(out, "\"");
    }
    vbuf_append(out, i + 1 < n ? "\n\t}," : "\n\t}");
  }
  vbuf_append(out, "\n\t]");
  if (vbuf_length(balance) > 0) {
    vbuf_append(out, ",\n\t\"balance\": \"");
    http_append_json_text(out, vbuf_tostring(balance), vbuf_length(balance));
    vbuf_append(out, "\"");
  }
  vbuf_append(out, "\n}\r\n");
}

void build_xml(http_request_t *request, const vbuf_t *balance)
{
  vbuf_t *out = &request->statustext;
  vbuf_append(out, "<response>\n  <results>\n");
  for (int i = 0; i < pbuf_size(&request->response_parts); i++) {
    auto *part = static_cast<http_response_part_t *>(pbuf_getat(&request->response_parts, i));
    vbuf_append(out, "    <result>\n      <status>");
    vbuf_appendint(out, part->status);
    vbuf_append(out, "</status>\n");
    if (vbuf_length(&part->id) > 0) {
      vbuf_append(out, "      <msgid>");
      http_append_xml_text(out, vbuf_tostring(&part->id), vbuf_length(&part->id));
      vbuf_append(out, "</msgid>\n");
    }
    if (vbuf_length(&part->text) > 0) {
      vbuf_append(out, "      <statustext>");
      http_append_xml_text(out, vbuf_tostring(&part->text), vbuf_length(&part->text));
      vbuf_append(out, "</statustext>\n");
    }
    vbuf_append(out, "    </result>\n");
  }
  vbuf_append(out, "  </results>\n");
  if (vbuf_length(balance) > 0) {
    vbuf_append(out, "  <balance>");
    http_append_xml_text(out, vbuf_tostring(balance), vbuf_length(balance));
    vbuf_append(out, "</balance>\n");
  }
  vbuf_append(out, "</response>\r\n");
}

// The instance is asked to let its session go, and for nothing else.
bool only_aborted(const connectorthread_t *ct)
{
  return (ct->cc_flags & CCF_ABORT) != 0 &&
         (ct->cc_flags & (CCF_TERMINATE | CCF_BOUNCE | CCF_CLOSE_AFTER_REPLIES)) == 0 &&
         (ct->connector_flags[1] & (CONNF2_GONE | CONNF2_FORCED_CLOSED)) == 0;
}

} // namespace

extern "C" {

/* ---- results and answers ---- */

void http_request_set_response(http_request_t *request, const char *id, int status, const char *text1,
                               const vbuf_t *text2, const char *text3)
{
  if (request == nullptr)
    return;
  stack_vbuf<256> text;
  vbuf_append(text, xgetnotnull(text1));
  if (text2 != nullptr)
    vbuf_appendbuf(text, text2);
  vbuf_append(text, xgetnotnull(text3));
  if (request->response_contenttype == HTTP_CONTENTTYPE_JSON ||
      request->response_contenttype == HTTP_CONTENTTYPE_XML) {
    http_response_part_t *part = http_response_part_create();
    part->status = status;
    vbuf_append(&part->id, xgetnotnull(id));
    vbuf_appendbuf(&part->text, text);
    pbuf_append(&request->response_parts, part);
  } else {
    vbuf_append(&request->statustext, id != nullptr && *id != '\0' ? id : "-1");
    vbuf_append(&request->statustext, "\n");
    vbuf_appendint(&request->statustext, status);
    vbuf_append(&request->statustext, "\n");
    vbuf_appendbuf(&request->statustext, text);
    vbuf_append(&request->statustext, "\r\n");
  }
  if (request->cc != nullptr)
    CCLOG(request->cc, XL_DEBUG2, "result %d id %s: %s", status, id != nullptr ? id : "-1", text.c_str());
}

void http_request_build_response(http_request_t *request)
{
  if (request == nullptr || vbuf_length(&request->statustext) > 0)
    return;
  const bool json = request->response_contenttype == HTTP_CONTENTTYPE_JSON;
  if (!json && request->response_contenttype != HTTP_CONTENTTYPE_XML)
    return;
  stack_vbuf<64> balance;
  if (request->cc != nullptr && request->username != nullptr) {
    access_get_charge_balance(request->cc, balance, nullptr, request->username);
    if (vbuf_length(balance.get()) > 0)
      CCLOG(request->cc, XL_DEBUG2, "balance %s", balance.c_str());
  }
  if (json)
    build_json(request, balance);
  else
    build_xml(request, balance);
}

/* ---- request data ---- */

const char *http_request_get_data(http_request_t *request, int *length, http_contenttype_t *kind)
{
  if (length != nullptr)
    *length = 0;
  if (request == nullptr)
    return nullptr;
  const char *query = strchr(vbuf_notnull(&request->url), '?');
  const char *text = nullptr;
  if (request->nmethod == HTTP_METHOD_GET) {
    text = query != nullptr ? query + 1 : nullptr;
  } else if (request->nmethod == HTTP_METHOD_POST) {
    if (vbuf_length(request->data) > 0) {
      text = vbuf_tostring(request->data);
      if (kind != nullptr)
        *kind = request->request_contenttype;
      if (length != nullptr)
        *length = vbuf_length(request->data);
      return text;
    }
    text = query != nullptr ? query + 1 : nullptr;
  }
  if (text != nullptr && length != nullptr)
    *length = (int)strlen(text);
  return text;
}

postdata_t *http_request_parse_postdata(connectorchild_t *cc, http_request_t *request)
{
  http_contenttype_t kind = HTTP_CONTENTTYPE_TEXT;
  int len = 0;
  const char *text = http_request_get_data(request, &len, &kind);
  if (cc != nullptr)
    CCLOG(cc, XL_DEBUG2, "content type %d, %d bytes", (int)kind, len);
  if (text == nullptr)
    return nullptr;
  if (kind != HTTP_CONTENTTYPE_JSON)
    return postdata_parse(text);
  if (request->charset != CHARCODE_UTF8 && request->charset >= 0) {
    vbuf_t *utf8 = xstrcharset(text, len, request->charset, CHARCODE_UTF8);
    request->charset = CHARCODE_UTF8;
    postdata_t *pd = postdata_parse_json(vbuf_notnull(utf8), vbuf_length(utf8));
    vbuf_destroy(utf8);
    return pd;
  }
  return postdata_parse_json(text, len);
}

/* ---- one recipient ---- */

int http_receive_one(connectorchild_t *cc, QE *qe, http_request_t *request)
{
  qe_holder holder(qe, 0);
  connector_t *c = cc->connector;
  pluginresponse_t *response = nullptr;
  int rc = connector_plugin(cc, 1, qe, &response);
  if (rc != 0) {
    if (rc < 0)
      rc = response != nullptr && response->errorcode > 0 ? response->errorcode : 1;
    const char *message = response != nullptr ? response->errormessage : nullptr;
    if (message != nullptr && *message != '\0')
      http_request_set_response(request, nullptr, rc, "Plugin failed: ", nullptr, message);
    else
      http_request_set_response(request, nullptr, rc, "Plugin failed", nullptr, nullptr);
    pluginresponse_free(response);
    return rc;
  }
  pluginresponse_free(response);

  if (qe_option_getint(qe, YRP_KEY_MSGTYPE, 0) == YRP_MSGTYPE_DLR) {
    if ((connector_getflags(c, 1) & CONNF2_ALLOW_INJECT_DLR) == 0) {
      CCLOG(cc, XL_INFO, "injecting delivery report not allowed (consider using ALLOW_INJECT_DLR)");
      http_request_set_response(request, nullptr, 10, "Injecting delivery report not allowed", nullptr, nullptr);
      return 0;
    }
    dlrinfo_t *info = dlrinfo_create();
    info->network_error = qe_option_getint(qe, YRP_KEY_NETWORK_ERROR, -1);
    info->bufferedstatus = qe_option_getint(qe, YRP_KEY_BUFFEREDSTATUS, -1);
    info->status = (yrp_status_t)yrp_getstatus(xgetnotnull(qe_option_get(qe, YRP_KEY_MESSAGESTATE)));
    const char *key = qe_option_get(qe, YRP_KEY_ORIGID);
    if (key == nullptr)
      key = qe_option_get(qe, YRP_KEY_DLRID);
    vbuf_append(&info->keyword, xgetnotnull(key));
    info->npdus = qe_option_getint(qe, YRP_KEY_PDUSEQMAX, -1);
    // A client's report may only match what that client submitted.
    info->injected = 1;
    vbuf_append(&info->injected_by, xgetnotnull(request->username));
    std::string source = xgetnotnull(qe_option_get(qe, YRP_KEY_SOURCEADDR));
    std::string dest = xgetnotnull(qe_option_get(qe, YRP_KEY_DESTADDR));
    // The matcher owns the report and the entry in it from here on. A
    // report it could not pass on is refused as a submission that could
    // not be stored is: the client sends it again.
    info->qe = holder.release();
    if (dlr_extract_and_send(cc, source.c_str(), dest.c_str(), info, nullptr) < 0)
      return ADDQE_FAILED;
    return 0;
  }

  qeid_t id{};
  // The intake takes the entry over whatever it answers.
  rc = connector_handle_received(cc, holder.release(), &id);
  if (rc == 0) {
    char number[32];
    const char *text = id.s;
    if (text[0] == '\0') {
      snprintf(number, sizeof number, "%lld", (long long)id.i);
      text = number;
    }
    http_request_set_response(request, text, 0, "OK", nullptr, nullptr);
  }
  return rc;
}

int http_handle_received(connectorchild_t *cc, QE *qe, vbuf_t *source, vbuf_t *dest, http_request_t *request,
                         int copy, int *event)
{
  (void)copy;
  if (event != nullptr)
    *event = CONNECTOR_EVENT_RECEIVE;
  throttle_control_cc(cc);
  qe_holder holder(qe, 0);
  int rc = connector_setformattedaddresses(cc, qe, source, dest);
  if (rc != 0)
    return rc;
  pbuf_t *list = pbuf_create(4, 0, PBUF_NOFREE);
  rc = connector_pre_split(cc, qe, source, dest, list, event);
  // On success the entry is in the list; the list owns what it holds.
  bool in_list = false;
  for (int i = 0; i < pbuf_size(list); i++)
    in_list = in_list || pbuf_getat(list, i) == qe;
  if (in_list)
    holder.release();
  for (int i = 0; i < pbuf_size(list); i++) {
    QE *part = static_cast<QE *>(pbuf_getat(list, i));
    if (rc == 0)
      rc = http_receive_one(cc, part, request);
    else
      qe_free2(part, 0);
  }
  pbuf_free(list);
  return rc;
}

/* ---- "/bin/send" ---- */

int http_send_prepare(connectorchild_t *cc, connectorthread_t *ct, http_request_t *request, postdata_t *pd,
                      int msgtype, int forced, QE *qe)
{
  if (cc == nullptr || request == nullptr || pd == nullptr || qe == nullptr)
    return -1;
  connector_t *c = cc->connector;
  Submission s;
  s.cc = cc;
  s.ct = ct;
  s.request = request;
  s.pd = pd;
  s.msgtype = msgtype;
  s.forced = forced;
  s.charcode = request->charset > 0 ? request->charset : 0;
  s.permissions = access_getpermission(cc);
  s.allowroute = ct_flag(ct, 0, CONNF_ALLOWROUTE);
  s.allowqpriority = ct_flag(ct, 2, CONNF3_ALLOW_QPRIORITY);
  s.allowcustom = ct_flag(ct, 1, CONNF2_ALLOW_CUSTOM_OPTIONS_IN);
  qe_option_replaceint(qe, YRP_KEY_MSGTYPE, s.msgtype);
  if (request->username != nullptr && *request->username != '\0')
    qe_option_replace(qe, YRP_KEY_USERNAME, request->username);
  if (apply_parameters(s, qe) != 0)
    return -1;
  if (s.charcode > 0)
    qe_option_replaceint(qe, YRP_KEY_CHARCODE, s.charcode);
  if (s.dlr >= 0)
    qe_option_replaceint(qe, YRP_KEY_DLR, s.dlr);
  if (vbuf_length(&pd->message) == 0 && ct_flag(ct, 0, CONNF_REJECT_EMPTY)) {
    http_request_set_response(request, nullptr, 11, "Empty message body not allowed.", nullptr, nullptr);
    return -1;
  }
  if (s.forced) {
    s.sourceton = -1;
    s.sourcenpi = -1;
  }
  connector_setaddrton(c, qe, ADDR_SOURCE, ADDR_IN, s.sourceton);
  connector_setaddrnpi(c, qe, ADDR_SOURCE, ADDR_IN, s.sourcenpi);
  connector_setaddrton(c, qe, ADDR_DEST, ADDR_IN, s.destton);
  connector_setaddrnpi(c, qe, ADDR_DEST, ADDR_IN, s.destnpi);
  connector_checkvp(cc, qe, s.vp);
  if (s.dcs >= 0) {
    qe_parsedcs(qe, s.dcs);
    s.charcode = qe_option_getint(qe, YRP_KEY_CHARCODE, s.charcode);
  }
  if (vbuf_length(&pd->message) > 0 && apply_message(s, qe) != 0)
    return -1;

  return 0;
}

int http_exec_send(http_request_t *request)
{
  if (request == nullptr || request->cc == nullptr)
    return -1;
  connectorchild_t *cc = request->cc;
  connector_t *c = cc->connector;
  connectorthread_t *ct = request->ct;
  if (connectors_totalqueuesizeexceeded(c, ct)) {
    CCLOG(cc, XL_INFO, "total queue size exceeded");
    request->status = HTTP_STATUS_503_SERVERBUSY;
    http_request_set_response(request, nullptr, 17, "Server busy", nullptr, nullptr);
    return -1;
  }
  postdata_t *pd = http_request_parse_postdata(cc, request);
  if (pd == nullptr) {
    http_request_set_response(request, nullptr, 2, "Mandatory parameters are missing", nullptr, nullptr);
    return -1;
  }
  struct PdFree {
    postdata_t *pd;
    ~PdFree() { postdata_free(pd); }
  } pd_free{pd};

  char *user = nullptr;
  int rc = http_authorize(cc, request, nonempty(&pd->username), nonempty(&pd->password), nonempty(&pd->impersonated),
                          &user, nullptr);
  if (rc != 0) {
    http_request_set_response(request, nullptr, rc, rc == 16 ? "Out of credits" : "Login failed", nullptr, nullptr);
    return -1;
  }
  kjo_free(request->username);
  request->username = user;
  // An address that is not UTF-8 would reach the message centre cut or
  // garbled: refused as a whole, naming the parameter, and nothing sent.
  if (pd->invalid != nullptr) {
    CCLOG(cc, XL_WARNING, "rejecting an address on the way in: %s is not valid UTF-8", pd->invalid);
    request->status = HTTP_STATUS_400_BADREQUEST;
    const bool source = strcmp(pd->invalid, "SOURCEADDR") == 0;
    http_request_set_response(request, nullptr, source ? 9 : 8, pd->invalid, nullptr, " is not valid UTF-8");
    return -1;
  }

  Submission s;
  s.cc = cc;
  s.ct = ct;
  s.request = request;
  s.pd = pd;
  s.msgtype = pd->msgtype != 0 ? (int)pd->msgtype : c->default_msgtype;

  stack_vbuf<64> source;
  vbuf_appendbuf(source, &pd->sourceaddr);
  if (connector_formatsource(cc, source, s.msgtype, &s.forced) != 0) {
    http_request_set_response(request, nullptr, 9, "Sender (SOURCEADDR) ", source, " not allowed, rejected");
    return -1;
  }
  const int ndests = pbuf_size(&pd->dests);
  if (ndests == 0) {
    http_request_set_response(request, nullptr, 8, "Recipient (DESTADDR) is missing", nullptr, nullptr);
    return -1;
  }
  std::vector<int> results((size_t)ndests);
  int last_accepted = -1;
  for (int i = 0; i < ndests; i++) {
    results[(size_t)i] = connector_formatdest(cc, static_cast<vbuf_t *>(pbuf_getat(&pd->dests, i)), s.msgtype);
    if (results[(size_t)i] == 0)
      last_accepted = i;
  }
  if (last_accepted < 0) {
    for (int i = 0; i < ndests; i++)
      http_request_set_response(request, nullptr, 8, "Receiver (DESTADDR) ",
                                static_cast<vbuf_t *>(pbuf_getat(&pd->dests, i)), " not allowed, rejected");
    return -1;
  }

  qe_holder prepared(connector_createqe(cc), 0);
  QE *qe = prepared.get();
  if (qe == nullptr) {
    http_request_set_response(request, nullptr, 14, "Message rejected", nullptr, nullptr);
    return -1;
  }
  http_request_apply_forwarded(cc, request, qe);
  if (http_send_prepare(cc, ct, request, pd, s.msgtype, s.forced, qe) != 0)
    return -1;

  // One result per recipient, in request order; the prepared entry goes
  // to the last recipient that takes one, copies to the others.
  vbuf_ensure(&request->statustext, 20u * (unsigned)ndests);
  for (int i = 0; i < ndests; i++) {
    auto *dest = static_cast<vbuf_t *>(pbuf_getat(&pd->dests, i));
    if (results[(size_t)i] != 0) {
      record_recipient_result(s, INTAKE_DEST_REFUSED, source, dest, false);
      continue;
    }
    QE *entry = i == last_accepted ? prepared.release() : qe_duplicate(prepared.get());
    if (entry == nullptr) {
      record_recipient_result(s, 14, source, dest, false);
      continue;
    }
    stack_vbuf<64> src;
    vbuf_appendbuf(src, source);
    const int before = results_recorded(request);
    int event = CONNECTOR_EVENT_RECEIVE;
    int r = http_handle_received(cc, entry, src, dest, request, i != last_accepted, &event);
    record_recipient_result(s, r, src, dest, results_recorded(request) != before);
  }
  return 0;
}

/* ---- dispatch and the connection ---- */

void http_request_apply_forwarded(connectorchild_t *cc, http_request_t *request, QE *qe)
{
  if (cc == nullptr || request == nullptr || qe == nullptr)
    return;
  if (request->remote_host == nullptr && request->remote_port == nullptr)
    return;
  if (!ipaccess_trusted_proxy(&cc->remoteaddr)) {
    CCLOG(cc, XL_DEBUG, "X-Forwarded-For from a peer that is no trusted proxy ignored");
    return;
  }
  if (request->remote_host != nullptr)
    qe_option_replace(qe, YRP_KEY_REMOTEIP, request->remote_host);
  if (request->remote_port != nullptr)
    qe_option_replace(qe, YRP_KEY_REMOTEPORT, request->remote_port);
}

void http_process_request(http_request_t *request)
{
  if (request == nullptr)
    return;
  if (http_call_plugin(request) != 0)
    return;
  PathParts parts = split_path(&request->url);
  if (!parts.matched)
    return;
  http_contenttype_t wanted = parts.extension == "json"  ? HTTP_CONTENTTYPE_JSON
                              : parts.extension == "xml" ? HTTP_CONTENTTYPE_XML
                                                         : HTTP_CONTENTTYPE_NONE;
  http_pdudump(request->cc, request, 1, 0);
  const std::string &path = parts.path;
  if (path == "/bin/send") {
    request->response_contenttype = wanted == HTTP_CONTENTTYPE_NONE ? HTTP_CONTENTTYPE_TEXT : wanted;
    request->status = HTTP_STATUS_200_OK;
    if (http_exec_send(request) != 0)
      request->forceclose = 1;
  } else if (path.rfind("/admin/", 0) == 0) {
    http_exec_admin(request, path.c_str() + 6, wanted);
  } else if (path == "/parlayx") {
    if (wanted != HTTP_CONTENTTYPE_JSON) {
      request->response_contenttype = HTTP_CONTENTTYPE_XML;
      http_exec_parlay(request->cc, request);
    }
  } else if (path == "/hlrlookup") {
    request->response_contenttype = wanted == HTTP_CONTENTTYPE_NONE ? HTTP_CONTENTTYPE_XML : wanted;
    request->status = HTTP_STATUS_200_OK;
    http_exec_hlrlookup(request);
  }
}

int http_action(http_request_t *request)
{
  if (request == nullptr)
    return 0;
  profiling_t prof;
  const bool profiled = profiling_enabled;
  if (profiled) {
    profiling_init(&prof);
    profiling_start(&prof);
  }
  request->status = HTTP_STATUS_404_NOTFOUND;
  // A 404 carries no body of its own: an empty text answer.
  connectorchild_t *cc = request->cc;
  if (request->protocol == 10 || (request->protocol == 11 && vbuf_length(&request->host) > 0)) {
    if (cc != nullptr && cc->connector != nullptr && cc->connector->protocol == PROTOCOL_HTTP)
      http_process_request(request);
    else
      mms_process_request(request);
  } else {
    request->status = HTTP_STATUS_400_BADREQUEST;
  }
  // The session ends after this answer: the client must not send another
  // request on it.
  if (cc != nullptr && fd_aborted(cc->FD))
    request->forceclose = 1;
  http_request_build_response(request);
  if (http_send_response(request) == -1)
    request->forceclose = 1;
  if (profiled) {
    stack_vbuf<128> text;
    vbuf_append(text, "incoming request to ");
    // The query of a submission carries its password.
    http_mask_path(vbuf_notnull(&request->url), vbuf_length(&request->url), text);
    vbuf_append(text, " returning ");
    vbuf_appendint(text, request->status);
    vbuf_append(text, " on ");
    vbuf_append(text, cc != nullptr && cc->nameno != nullptr ? cc->nameno : "");
    profiling_complete(&prof, text);
    profiling_release(&prof);
  }
  return 0;
}

/* A connection refused while every instance is busy: 503 with the time to
 * try again, whatever the client sent (it may not have sent its request
 * yet; it reads the answer when it does). */
int http_refuse_busy(int fd, const unsigned char *bytes, size_t len)
{
  (void)bytes;
  (void)len;
  static const char answer[] = "HTTP/1.1 503 Service Unavailable\r\n"
                               "Retry-After: 1\r\n"
                               "Content-Type: text/plain\r\n"
                               "Content-Length: 13\r\n"
                               "Connection: close\r\n"
                               "\r\n"
                               "Server busy\r\n";
  connector_write_refusal(fd, answer, sizeof answer - 1, __func__);
  return 1;
}

int http_read_request_and_process(connectorthread_t *ct, const deadline_t *deadline)
{
  (void)deadline;
  connectorchild_t *cc = ct->cc;
  // A request that has begun is read and answered before an abort (a
  // refresh closing every session) takes the connection: cut between its
  // lines, or before its answer, the client would see the connection
  // close unanswered, though a submission may already be queued. The
  // answer then closes the connection, and what an aborted connection
  // still has to send gets a few seconds, not the usual half minute.
  fd_exchange_hold exchange(cc->FD);
  int timeout = 0;
  http_request_t *request = http_read_requestline(cc, &timeout);
  if (request == nullptr)
    return timeout ? 0 : -2;
  int result = 0;
  const int head_time = fd_aborted(cc->FD) ? 50 : 300;
  if (request->nmethod == HTTP_METHOD_GET || request->nmethod == HTTP_METHOD_POST) {
    request->ct = ct;
    deadline_t dl;
    deadline_init(head_time, &dl);
    request->request_contenttype = HTTP_CONTENTTYPE_TEXT;
    request->response_contenttype = HTTP_CONTENTTYPE_TEXT;
    if (http_read_headers(request, &dl) != 0) {
      result = -1;
    } else {
      // A whole request head: the connection keeps its instance until
      // the answer is out.
      cc_session_proven(cc);
      t_head_read = true;
      deadline_init(50, &dl);
      if (http_readbody(request, &dl, cc->FD) != 0) {
        result = -1;
      } else if (request->contentlength < 0) {
        // A body cut short is never processed: what arrived may be a
        // prefix that parses into a different submission.
        CCLOG(cc, XL_INFO, "request body cut short (%d)", request->contentlength);
        request->forceclose = 1;
        http_err_badrequest(request, "Request body cut short.");
        result = -1;
      } else {
        ct_update2(ct, 0);
        cc->lastop = ct->now.tv_sec;
        http_action(request);
      }
    }
  } else {
    // HEAD and unknown methods get a real answer and the connection
    // closes: their header block is read first so the client sees it.
    deadline_t dl;
    deadline_init(head_time, &dl);
    if (http_read_headers(request, &dl) == 0) {
      kjo_free(request->method);
      request->method = xstrdup("HEAD");
      request->forceclose = 1;
      http_err_notimplemented(request);
    }
    result = -1;
  }
  if (result >= 0 && (request->protocol == 10 || request->forceclose))
    result = -1;
  if (result < 0)
    cc_wakeup(cc, CSM_EVENT_UNBIND);
  http_request_free(request);
  return result;
}

void http_server(connectorthread_t *ct)
{
  if (ct == nullptr || ct->cc == nullptr)
    return;
  connectorchild_t *cc = ct->cc;
  ct->flags |= CT_ROLE_READER | CT_ROLE_SENDER;
  // While it waits for a request head, or reads one, the connection gives
  // way to a client that finds every instance busy: a new one after its
  // grace, a kept-alive one at once (the client opens another when it
  // needs one).
  bool waiting = false;
  int served = 0;
  for (int pass = 0;; pass++) {
    int dobreak = 0, docontinue = 0;
    ct_update_for_incoming(ct, &dobreak, &docontinue);
    // A connection taken just before an abort (a refresh closing every
    // session) still has its first request answered: its client has sent
    // it and waits for the answer. Only a bare abort is excused, and only
    // for that one request.
    if (dobreak && pass == 0 && served == 0 && only_aborted(ct))
      dobreak = 0;
    if (dobreak)
      break;
    if (docontinue) {
      xpause(100);
      continue;
    }
    if (!waiting) {
      cc_session_unproven(cc, served == 0 ? CC_LOGIN_GRACE_MS : 0);
      waiting = true;
    }
    t_head_read = false;
    int rc = http_read_request_and_process(ct, nullptr);
    if (t_head_read) {
      served++;
      waiting = false;
    }
    if (rc < 0)
      break;
    if ((connector_getflags(cc->connector, 0) & CONNF_FORCECLOSE) != 0)
      break;
  }
  CCLOG(cc, XL_INFO, "closed");
}

} // extern "C"
