/*
 * http_postdata.cpp - the parameters of one submission, from form text
 * (a query string or an application/x-www-form-urlencoded body) or from a
 * JSON object.
 *
 * Names are resolved against the keyword registry: the fields of
 * postdata_t take ID, SOURCEADDR, DESTADDR (every occurrence), MESSAGE,
 * USERNAME, PASSWORD, MSGTYPE and IMPERSONATED, and every other parameter
 * becomes an entry in order of arrival. Values are binary safe: a %00 in
 * form text is a byte like any other. Addresses are UTF-8 text: the first
 * SOURCEADDR or DESTADDR that is not is named in `invalid`, for the
 * submission to refuse.
 */
#include "http.h"
#include "xlog.h"
#include "xstring.h"
#include "xtime.h"

#include <json-parser/json.h>

#include <cctype>
#include <string>

namespace {

/* The longest parameter name of form text. */
constexpr size_t kMaxName = 64;

void free_vbuf(void *p) { vbuf_destroy(static_cast<vbuf_t *>(p)); }

void set_field(vbuf_t *field, const char *value, int len)
{
  vbuf_init(field);
  vbuf_append2(field, value, len);
}

int hex_digit(char c)
{
  return index_hex[(unsigned char)c];
}

/* URL-decodes a piece of form text. A '%' that is not followed by two
 * hexadecimal digits, also at the very end ("100%"), is kept as the
 * client typed it: dropping it would change the text without a word. */
std::string decoded(const std::string &piece)
{
  std::string out;
  out.reserve(piece.size());
  for (size_t i = 0; i < piece.size(); i++) {
    const char c = piece[i];
    if (c == '+') {
      out += ' ';
    } else if (c == '%' && i + 2 < piece.size() && hex_digit(piece[i + 1]) >= 0 &&
               hex_digit(piece[i + 2]) >= 0) {
      out += (char)(hex_digit(piece[i + 1]) * 16 + hex_digit(piece[i + 2]));
      i += 2;
    } else {
      out += c;
    }
  }
  return out;
}

/* Notes an address parameter whose text is not UTF-8, the first one. */
void check_address(postdata_t *pd, const char *name, const char *value, int len)
{
  if (pd->invalid == nullptr && !utf8_valid(value, len))
    pd->invalid = name;
}

/* "SOURCEADDR" or "DESTADDR" when the parameter names that option (by
 * keyword or number), else NULL. */
const char *address_name(const char *name)
{
  yrp_kwh_t *kwh = yrp_getkwh(name);
  if (kwh != nullptr && kwh->key == YRP_KEY_SOURCEADDR)
    return "SOURCEADDR";
  if (kwh != nullptr && kwh->key == YRP_KEY_DESTADDR)
    return "DESTADDR";
  return nullptr;
}

} // namespace

extern "C" {

postdata_t *postdata_create(void)
{
  auto *pd = static_cast<postdata_t *>(kjo_calloc(1, sizeof(postdata_t)));
  pbuf_init(&pd->dests, 4, 0, free_vbuf);
  pbuf_init(&pd->entries, 8, 0, pdentry_free);
  for (vbuf_t *b : {&pd->id, &pd->sourceaddr, &pd->username, &pd->password, &pd->message, &pd->impersonated})
    vbuf_init0(b);
  return pd;
}

void postdata_free(postdata_t *pd)
{
  if (pd == nullptr)
    return;
  for (vbuf_t *b : {&pd->id, &pd->sourceaddr, &pd->username, &pd->password, &pd->message, &pd->impersonated})
    vbuf_freeptr(b);
  pbuf_destroy(&pd->dests);
  pbuf_destroy(&pd->entries);
  kjo_free(pd);
}

pdentry_t *pdentry_create(void)
{
  auto *entry = static_cast<pdentry_t *>(kjo_calloc(1, sizeof(pdentry_t)));
  vbuf_init0(&entry->value);
  return entry;
}

void pdentry_free(void *p)
{
  auto *entry = static_cast<pdentry_t *>(p);
  if (entry == nullptr)
    return;
  kjo_free(entry->keyname);
  vbuf_freeptr(&entry->value);
  kjo_free(entry);
}

void postdata_add_sourceaddr(postdata_t *pd, const char *value, int len)
{
  if (pd == nullptr || value == nullptr)
    return;
  check_address(pd, "SOURCEADDR", value, len);
  vbuf_init(&pd->sourceaddr);
  if (len > 0)
    xstrcharset2(value, len, CHARCODE_UTF8, CHARCODE_LATIN1, &pd->sourceaddr);
}

void postdata_add(postdata_t *pd, const char *name, const char *value, int len)
{
  if (pd == nullptr || name == nullptr || value == nullptr || len <= 0)
    return;
  yrp_kwh_t *kwh = yrp_getkwh(name);
  switch (kwh != nullptr ? kwh->key : -1) {
  case YRP_KEY_ID:
    set_field(&pd->id, value, len);
    return;
  case YRP_KEY_SOURCEADDR:
    set_field(&pd->sourceaddr, value, len);
    return;
  case YRP_KEY_MESSAGE:
    set_field(&pd->message, value, len);
    return;
  case YRP_KEY_USERNAME:
    set_field(&pd->username, value, len);
    return;
  case YRP_KEY_PASSWORD:
    set_field(&pd->password, value, len);
    return;
  case YRP_KEY_IMPERSONATED:
    set_field(&pd->impersonated, value, len);
    return;
  case YRP_KEY_DESTADDR:
    pbuf_append(&pd->dests, vbuf_createbuf2(value, len));
    return;
  case YRP_KEY_MSGTYPE:
    pd->msgtype = static_cast<yrp_msgtype_t>(atoi(std::string(value, (size_t)len).c_str()));
    return;
  default:
    break;
  }
  pdentry_t *entry = pdentry_create();
  entry->key = kwh;
  if (kwh == nullptr)
    entry->keyname = xstrdup(name);
  vbuf_append2(&entry->value, value, len);
  pbuf_append(&pd->entries, entry);
}

postdata_t *postdata_parse(const char *text)
{
  if (text == nullptr)
    return nullptr;
  postdata_t *pd = postdata_create();
  std::string buffer;
  std::string name;
  for (const char *p = text;; p++) {
    const char c = *p;
    if (c == '=') {
      // An over-long name names nothing: its values are dropped up to
      // the next '='.
      name = buffer.size() > kMaxName ? std::string() : decoded(buffer);
      buffer.clear();
    } else if (c == '&' || c == '\r' || c == '\n' || c == '\0') {
      if (!buffer.empty() && !name.empty()) {
        std::string value = decoded(buffer);
        if (name == "SOURCEADDR") {
          postdata_add_sourceaddr(pd, value.data(), (int)value.size());
        } else {
          if (const char *address = address_name(name.c_str()))
            check_address(pd, address, value.data(), (int)value.size());
          postdata_add(pd, name.c_str(), value.data(), (int)value.size());
        }
      }
      buffer.clear();
      if (c == '\0')
        break;
    } else {
      buffer += c;
    }
  }
  return pd;
}

postdata_t *postdata_parse_json(const char *text, int len)
{
  if (text == nullptr || len < 0)
    return nullptr;
  json_settings settings{};
  char error[json_error_max];
  json_value *root = json_parse_ex(&settings, text, (size_t)len, error);
  if (root == nullptr || root->type != json_object) {
    if (root == nullptr)
      xlog(XF_GENERAL + XL_DEBUG, "%s: %s\n", __func__, error);
    json_value_free(root);
    return nullptr;
  }
  postdata_t *pd = postdata_create();
  for (unsigned i = 0; i < root->u.object.length; i++) {
    const json_object_entry &member = root->u.object.values[i];
    std::string name(member.name, member.name_length);
    for (char &ch : name)
      ch = (char)toupper((unsigned char)ch);
    const json_value *v = member.value;
    if (v->type == json_integer) {
      std::string number = std::to_string((long long)v->u.integer);
      postdata_add(pd, name.c_str(), number.c_str(), (int)number.size());
    } else if (v->type == json_string) {
      const char *s = v->u.string.ptr;
      int slen = (int)v->u.string.length;
      if (name == "MESSAGE") {
        postdata_add(pd, name.c_str(), s, slen);
      } else if (name == "SOURCEADDR") {
        postdata_add_sourceaddr(pd, s, slen);
      } else {
        if (const char *address = address_name(name.c_str()))
          check_address(pd, address, s, slen);
        vbuf_t latin1;
        vbuf_init0(&latin1);
        xstrcharset2(s, slen, CHARCODE_UTF8, CHARCODE_LATIN1, &latin1);
        if (name == "UDH") {
          vbuf_t hex;
          vbuf_init0(&hex);
          vbuf_appendhex2(&hex, vbuf_notnull(&latin1), vbuf_length(&latin1));
          postdata_add(pd, name.c_str(), vbuf_notnull(&hex), vbuf_length(&hex));
          vbuf_freeptr(&hex);
        } else {
          postdata_add(pd, name.c_str(), vbuf_notnull(&latin1), vbuf_length(&latin1));
        }
        vbuf_freeptr(&latin1);
      }
    }
  }
  json_value_free(root);
  return pd;
}

} // extern "C"
