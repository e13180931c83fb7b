/*
 * yrp_print.cpp - text forms of options: PDU log fields, URL, XML and
 * custom-option forms.
 *
 * A PDU log line names each option by the protocol driver's own field-name
 * callback; a key without a name is written as "?" and its number, and its
 * value in hex, since nothing is known about its bytes. Secrets (passwords
 * and authentication codes) never reach a log line in the clear, whatever
 * the driver asks for.
 */
#include "yrp.h"
#include "xlog.h"
#include "xstring.h"

#include <cstring>

namespace {

constexpr int kReservePerOption = 40;
constexpr const char kMasked[] = "***";

bool in_list(const int *fields, int key)
{
  if (fields == nullptr)
    return false;
  for (; *fields != -1; fields++)
    if (*fields == key)
      return true;
  return false;
}

} // namespace

int yrp_is_secret_key(int key)
{
  return key == YRP_KEY_PASSWORD || key == YRP_KEY_NEWPASSWORD || key == YRP_KEY_AUTHCODE;
}

void yrp_option_print(const yrp_option_t *option, vbuf_t *vbuf, int flags)
{
  if (option == nullptr || vbuf == nullptr)
    return;
  const char *text = vbuf_tostring(&option->vbuf);
  int len = (int)vbuf_length(&option->vbuf);
  if (text == nullptr)
    return;
  if (flags & YRP_FLAG_HEX) {
    vbuf_appendhex2(vbuf, text, len);
  } else if (flags & YRP_FLAG_URLENCODED) {
    vbuf_appendurldata2(vbuf, text, len);
  } else if (flags & YRP_FLAG_CDATAENCODED) {
    vbuf_appendcdata2(vbuf, text, len);
  } else if (flags & YRP_FLAG_CUSTOM_OPTION) {
    // One byte of name length, the name, then the value. A length byte that
    // promises more than the text holds is cut to what is there.
    int keylen = len > 0 ? (unsigned char)text[0] : 0;
    if (keylen > len - 1)
      keylen = len > 0 ? len - 1 : 0;
    const char *name = text + (len > 0 ? 1 : 0);
    const char *value = name + keylen;
    int valuelen = len > 0 ? len - 1 - keylen : 0;
    xlog(XF_GENERAL + XL_DEBUG2, "%s: custom option has keylen %d, total vbuf len %d, value is `%s'\n",
         __func__, keylen, len, value);
    vbuf_append2(vbuf, name, keylen);
    if (flags & YRP_FLAG_CUSTOM_OPTION_FOR_MIME) {
      vbuf_append2(vbuf, ": ", 2);
      vbuf_append2(vbuf, value, valuelen);
    } else {
      vbuf_append2(vbuf, "=", 1);
      vbuf_appendurldata2(vbuf, value, valuelen);
    }
  } else {
    vbuf_append2(vbuf, text, len);
  }
}

int yrp_print_fieldname(vbuf_t *vbuf, int key, yrp_name_of_t name_of)
{
  const char *name = name_of != nullptr ? name_of(key) : nullptr;
  if (name != nullptr) {
    vbuf_append(vbuf, name);
  } else {
    vbuf_append2(vbuf, "?", 1);
    vbuf_appendint(vbuf, key);
  }
  vbuf_append2(vbuf, ":", 1);
  return name == nullptr ? 1 : 0;
}

void yrp_print(const yrp_oh_t *oh, vbuf_t *vbuf, yrp_name_of_t name_of, const int *binaryfields)
{
  if (oh == nullptr || oh->options == nullptr || vbuf == nullptr)
    return;
  vbuf_ensure(vbuf, (unsigned)(kReservePerOption * oh->noptions));
  for (int i = 0; i < oh->noptions; i++) {
    const yrp_option_t *o = oh->options[i];
    if (o->key <= 0 || yrp_option_isdeleted(o))
      continue;
    if (vbuf_length(vbuf) > 0)
      vbuf_append2(vbuf, " ", 1);
    int noname = yrp_print_fieldname(vbuf, o->key, name_of);
    if (yrp_is_secret_key(o->key))
      vbuf_append2(vbuf, kMasked, (int)sizeof kMasked - 1);
    else if (noname || in_list(binaryfields, o->key))
      yrp_option_print(o, vbuf, YRP_FLAG_HEX);
    else
      yrp_option_print(o, vbuf, 0);
  }
}

void yrp_print_int(vbuf_t *vbuf, int value, int key, yrp_name_of_t name_of)
{
  if (vbuf == nullptr)
    return;
  vbuf_append2(vbuf, " ", 1);
  yrp_print_fieldname(vbuf, key, name_of);
  vbuf_appendint(vbuf, value);
}

void yrp_print_vbuf(vbuf_t *vbuf, const vbuf_t *value, int key, yrp_name_of_t name_of, int flags)
{
  if (vbuf == nullptr || value == nullptr || vbuf_length(value) == 0)
    return;
  vbuf_append2(vbuf, " ", 1);
  int noname = yrp_print_fieldname(vbuf, key, name_of);
  if (noname || (flags & YRP_FLAG_HEX))
    vbuf_appendhex2(vbuf, vbuf_tostring(value), (int)vbuf_length(value));
  else
    vbuf_appendbuf(vbuf, value);
}
