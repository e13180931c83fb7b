/*
 * qe_service.cpp - queue entries kept by an outside HTTP/JSON service
 * instead of the server's queues.
 *
 * Every entry that would be queued is posted to "/qe/store" and released;
 * an instance looking for work asks "/qe/next" for one entry, which then
 * carries QE_FLAG_FETCHED and the connector it was fetched for, and
 * "/qe/remove" tells the service that it is done. Bodies are JSON objects
 * whose members are option keywords (the decimal key when there is none)
 * with string values. Answers are parsed with json-parser; an answer that
 * does not parse, lacks the entry's "ID" or carries a bad number gives no
 * entry at all, never a half-filled one. Entries that must never be stored
 * (logins and raw relays, which carry a session's password) are never
 * posted.
 */
#include "qe_db.h"

#include "connector_services.h"
#include "connector.h"
#include "queues.h"
#include "queuetype.h"
#include "service.h"
#include "xlog.h"
#include "xstring.h"
#include "yrp.h"

#include <json-parser/json.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <string>

namespace {

constexpr int kStoreFailed = 14;

// Appends "name": "value", (the trailing separator is chopped by the
// caller).
void append_member(vbuf_t *buf, const char *name, const void *value, int len)
{
  vbuf_append(buf, "\"");
  vbuf_append_json(buf, name, -1);
  vbuf_append(buf, "\": \"");
  vbuf_append_json(buf, value, len);
  vbuf_append(buf, "\", ");
}

void append_member_text(vbuf_t *buf, const char *name, const char *value)
{
  append_member(buf, name, value, -1);
}

void qe_service_print_option_as_json(yrp_option_t *option, void *arg)
{
  auto *buf = static_cast<vbuf_t *>(arg);
  char kwbuf[YRP_KEYWORD_BUFSIZE];
  const char *keyword = yrp_getkeyword2(option->key, kwbuf);
  std::string name = keyword != nullptr && *keyword != 0 ? keyword : std::to_string(option->key);
  append_member(buf, name.c_str(), option->vbuf.ptr != nullptr ? option->vbuf.ptr : "",
                (int)option->vbuf.len);
}

void log_body(connector_t *c, const char *func, const vbuf_t *body)
{
  vbuf_t masked;
  vbuf_init0(&masked);
  service_mask_secrets(vbuf_notnull(body), (int)body->len, &masked);
  xlog_cb(connector_logcheck, c, c != nullptr ? &c->rotate_params : nullptr,
          XF_GENERAL + XL_DEBUG2, "%s: connector `%s' gets qe with %d bytes of data: %s\n", func,
          c != nullptr && c->name != nullptr ? c->name : "", (int)body->len,
          vbuf_notnull(&masked));
  vbuf_freeptr(&masked);
}

// The bytes a string value stands for. The writer escapes every byte of an
// option's text as one character (bytes 0x80 to 0xFF become U+0080 to
// U+00FF), and json-parser hands the value back as UTF-8: a value made only
// of characters up to U+00FF is turned back into those bytes, so 8-bit and
// binary texts come back as they were stored. A value with any character
// above U+00FF is real Unicode from the service and is kept as UTF-8.
std::string bytes_of(const char *p, size_t len)
{
  std::string out;
  out.reserve(len);
  for (size_t i = 0; i < len; i++) {
    auto c = (unsigned char)p[i];
    if (c < 0x80) {
      out += (char)c;
    } else if ((c == 0xC2 || c == 0xC3) && i + 1 < len && ((unsigned char)p[i + 1] & 0xC0) == 0x80) {
      out += (char)(((c & 0x03) << 6) | ((unsigned char)p[i + 1] & 0x3F));
      i++;
    } else {
      return std::string(p, len);
    }
  }
  return out;
}

// A decimal number from a JSON string or integer; false for anything else.
bool json_decimal(const json_value *v, int64_t *out)
{
  if (v->type == json_integer) {
    *out = (int64_t)v->u.integer;
    return true;
  }
  if (v->type != json_string || v->u.string.length == 0)
    return false;
  errno = 0;
  char *end = nullptr;
  long long n = strtoll(v->u.string.ptr, &end, 10);
  if (errno != 0 || end != v->u.string.ptr + v->u.string.length)
    return false;
  *out = n;
  return true;
}

} // namespace

QE *qe_service_entry_from_json(const char *text, int len, connectorchild_t *cc)
{
  const char *func = "qe_service_next";
  if (text == nullptr || len <= 0)
    return nullptr;
  json_settings settings{};
  char error[json_error_max];
  json_value *root = json_parse_ex(&settings, text, (size_t)len, error);
  if (root == nullptr) {
    xlog_cb(connectorchild_logcheck, cc, nullptr, XF_GENERAL + XL_WARNING,
            "%s: %s answer of service is not JSON: %s\n", func,
            cc != nullptr && cc->nameno != nullptr ? cc->nameno : "",
            error);
    return nullptr;
  }
  if (root->type != json_object || root->u.object.length == 0) {
    json_value_free(root);
    return nullptr;
  }
  QE *qe = nullptr;
  bool ok = true;
  bool has_id = false;
  for (unsigned i = 0; ok && i < root->u.object.length; i++) {
    const json_object_entry &m = root->u.object.values[i];
    const json_value *v = m.value;
    if (qe == nullptr)
      qe = qe_create();
    std::string name(m.name, m.name_length);
    int64_t number = 0;
    if (name == "retry_offset" || name == "hold_until") {
      if (!json_decimal(v, &number)) {
        xlog_cb(connectorchild_logcheck, cc, nullptr, XF_GENERAL + XL_WARNING,
                "%s: member `%s' of service answer is not a number\n", func, name.c_str());
        ok = false;
      } else if (name == "retry_offset") {
        qe->retry_offset = number;
      } else {
        qe->holduntil.tv_sec = (time_t)number;
        qe->holduntil.tv_usec = 0;
      }
      continue;
    }
    int key = yrp_getkey(name.c_str());
    if (key <= 0) {
      xlog(XF_GENERAL + XL_DEBUG2, "%s: attribute `%s' not recognized, ignored\n", func,
           name.c_str());
      continue;
    }
    if (v->type == json_integer && v->u.integer >= INT32_MIN && v->u.integer <= INT32_MAX) {
      qe_option_replaceint(qe, key, (int)v->u.integer);
    } else if (v->type == json_integer) {
      // Numeric message ids pass 2^31: the number is kept as text rather
      // than cut down to an int.
      qe_option_replace(qe, key, std::to_string((long long)v->u.integer).c_str());
    } else if (v->type == json_string) {
      std::string bytes = bytes_of(v->u.string.ptr, v->u.string.length);
      qe_option_replace2(qe, key, bytes.data(), (int)bytes.size());
    } else {
      continue;
    }
    if (key == YRP_KEY_ID)
      has_id = true;
  }
  json_value_free(root);
  if (ok && !has_id) {
    // Without its id the entry could never be removed at the service, and
    // would be handed out again and again.
    xlog_cb(connectorchild_logcheck, cc, nullptr, XF_GENERAL + XL_WARNING,
            "%s: service answer lacks the member `ID', no entry taken\n", func);
    ok = false;
  }
  if (!ok) {
    qe_free0(qe);
    return nullptr;
  }
  return qe;
}

void qe_service_qe_json(QE *qe, vbuf_t *out)
{
  vbuf_append(out, "{");
  std::string n = std::to_string((long long)qe->retry_offset);
  append_member_text(out, "retry_offset", n.c_str());
  n = std::to_string((long long)qe->holduntil.tv_sec);
  append_member_text(out, "hold_until", n.c_str());
  qe_foreach_option(qe, qe_service_print_option_as_json, out);
  vbuf_chop_all(out, ", ");
  vbuf_append(out, "}");
}

int qe_service_save(connector_t *c, QE *qe, vbuf_t *buf)
{
  if (qe == nullptr)
    return 0;
  if (qe->flags & QE_FLAG_NOSTORE)
    return 0;
  vbuf_t local;
  vbuf_init0(&local);
  vbuf_t *body = buf != nullptr ? buf : &local;
  vbuf_init(body);
  vbuf_append(body, "{\"qe\": ");
  qe_service_qe_json(qe, body);
  vbuf_append(body, ", ");
  append_member_text(body, "connector", c != nullptr && c->name != nullptr ? c->name : "");
  vbuf_chop_all(body, ", ");
  vbuf_append(body, "}");
  log_body(c, __func__, body);
  int rc = service_perform(qe_db_service(), nullptr, "/qe/store", nullptr, body, nullptr);
  vbuf_freeptr(&local);
  return rc != 0 ? kStoreFailed : 0;
}

QE *qe_service_next(void *match)
{
  auto *m = static_cast<qe_match_t *>(match);
  if (m == nullptr || m->cc == nullptr || m->cc->connector == nullptr)
    return nullptr;
  connectorchild_t *cc = m->cc;
  connector_t *c = cc->connector;
  const char *user = vbuf_notnull(&m->username);
  xlog_cb(connectorchild_logcheck, cc, &c->rotate_params, XF_GENERAL + XL_DEBUG2,
          "%s: %s enter (user `%s')\n", __func__, cc->nameno != nullptr ? cc->nameno : "", user);
  vbuf_t body, answer;
  vbuf_init0(&body);
  vbuf_init0(&answer);
  vbuf_append(&body, "{");
  append_member_text(&body, "connector", c->name != nullptr ? c->name : "");
  if (*user != 0)
    append_member_text(&body, "username", user);
  vbuf_chop_all(&body, ", ");
  vbuf_append(&body, "}");
  QE *qe = nullptr;
  if (service_perform(qe_db_service(), cc, "/qe/next", nullptr, &body, &answer) == 0)
    qe = qe_service_entry_from_json(answer.ptr, (int)answer.len, cc);
  vbuf_freeptr(&body);
  vbuf_freeptr(&answer);
  if (qe != nullptr) {
    qe->flags |= QE_FLAG_FETCHED;
    kjo_free(qe_fetched_for(qe));
    qe_set_fetched_for(qe, xstrdup(c->name != nullptr ? c->name : ""));
  }
  return qe;
}

int qe_service_remove(QE *qe, int how)
{
  (void)how;
  if (qe == nullptr)
    return 0;
  const char *user = qe_option_get(qe, YRP_KEY_XUSERNAME);
  const char *fetched = qe_fetched_for(qe) != nullptr ? qe_fetched_for(qe) : "";
  xlog(XF_GENERAL + XL_DEBUG2, "%s: enter for qe `%s', fetched on connector `%s' for user `%s'\n",
       __func__, qe_id_s(qe), fetched, user != nullptr ? user : "");
  vbuf_t body;
  vbuf_init0(&body);
  vbuf_append(&body, "{");
  append_member_text(&body, "qeid", qe_id_s(qe));
  append_member_text(&body, "connector", fetched);
  if (user != nullptr && *user != 0)
    append_member_text(&body, "username", user);
  vbuf_chop_all(&body, ", ");
  vbuf_append(&body, "}");
  service_perform(qe_db_service(), nullptr, "/qe/remove", nullptr, &body, nullptr);
  vbuf_freeptr(&body);
  return 0;
}

int qe_service_release(QE *qe)
{
  if (qe == nullptr)
    return 0;
  xlog(XF_GENERAL + XL_DEBUG, "%s: enter for qe %s with flags %02x\n", __func__, qe_id_s(qe),
       qe->flags);
  qe_free2(qe, 0);
  return 0;
}

int qe_service_queuesize(connector_t *c)
{
  if (c == nullptr)
    return 0;
  const char *name = c->name != nullptr ? c->name : "";
  xlog_cb(connector_logcheck, c, &c->rotate_params, XF_GENERAL + XL_DEBUG2, "%s: %s enter\n",
          __func__, name);
  vbuf_t args, answer;
  vbuf_init0(&args);
  vbuf_init0(&answer);
  vbuf_append(&args, "?connector=");
  vbuf_appendurldata(&args, name);
  int size = 0;
  if (service_perform(qe_db_service(), nullptr, "/qe/queuesize", args.ptr, nullptr, &answer) == 0) {
    xlog(XF_GENERAL + XL_DEBUG2, "%s: parse `%s'\n", __func__, vbuf_notnull(&answer));
    json_settings settings{};
    char error[json_error_max];
    json_value *v = json_parse_ex(&settings, vbuf_notnull(&answer), answer.len, error);
    if (v != nullptr && v->type == json_integer && v->u.integer >= 0 && v->u.integer <= INT32_MAX)
      size = (int)v->u.integer;
    else
      xlog(XF_GENERAL + XL_WARNING, "%s: queue size of `%s' from service is not a number\n",
           __func__, name);
    json_value_free(v);
  }
  vbuf_freeptr(&args);
  vbuf_freeptr(&answer);
  return size;
}
