/*
 * yoz.cpp - the messages exchanged with external plugin processes: named
 * values, the CBOR encoder and decoder and the one-line rendering that goes
 * into a plugin's own log file.
 *
 * The encoding is fixed byte for byte (plugin processes written elsewhere
 * read it): an indefinite-length map whose integer fields have fixed widths
 * and whose named values choose the shortest integer class. The decoder
 * takes any well-formed CBOR map; it never trusts what a process sends: it
 * bounds nesting, refuses integers a signed 64-bit value cannot hold and
 * drops values of CBOR types that have no named-value counterpart.
 *
 * The rendering shows every "password" entry as "***": the log files of
 * plugin processes are read by operators, the bytes sent keep the value.
 */
#include <cbor.h>

#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <strings.h>
#include <string>
#include <vector>

#include "queuetype.h"
#include "xstring.h"
#include "yoz.h"
#include "yrp.h"

namespace {

/* Containers deeper than this (the message map counting as level 1) make
 * the whole message undecodable. */
constexpr int kMaxDepth = 32;

/* ---- rendering ---- */

/* One "{ ... }" or "[ ... ]" being rendered: entries are separated by a
 * comma and a blank; an empty container can be left out by its owner. */
struct Renderer {
  // Text gathered so far without the outer brackets, which close() adds, so a Renderer can be
  // filled before its owner decides whether to show it.
  std::string out;
  // Entries started so far. It decides whether sep() writes a comma, and render_list reads it to
  // tell an empty container from a filled one.
  int count = 0;

  // Must run exactly once per entry. The first call sees count 0 and adds nothing, later ones add
  // the comma. key() calls it itself, so direct calls are for entries without a key, as in the
  // repeated arrays of qe_walk_step.
  void sep()
  {
    out += count++ == 0 ? "" : ", ";
  }
  void key(const char *k, size_t len)
  {
    sep();
    text(k, len);
    out += ": ";
  }
  void key(const char *k)
  {
    key(k, strlen(k));
  }
  // The quotes are added here and the content passes through vbuf_append_json in a temporary
  // buffer, which has to be freed before returning. The length is passed along, so p needs no
  // terminating NUL.
  void text(const char *p, size_t len)
  {
    out += '"';
    vbuf_t v;
    vbuf_init0(&v);
    vbuf_append_json(&v, p, static_cast<int>(len));
    out.append(v.ptr, v.len);
    vbuf_freeptr(&v);
    out += '"';
  }
  void number(int64_t n)
  {
    out += std::to_string(n);
  }
  /* The finished container with its brackets. */
  std::string close(char open, char end) const
  {
    // With out holding "cmd": 3 and braces this gives { "cmd": 3 }. The method is const and leaves
    // out as it was.
    return std::string(1, open) + " " + out + " " + std::string(1, end);
  }
};

// The length test comes first, so the compare never reads past a shorter key, and keys such as
// "password2" do not match. Case is ignored: "Password" is masked as well.
bool is_password(const vbuf_t *key)
{
  return key->len == 8 && strncasecmp(key->ptr, "password", 8) == 0;
}

// A string whose first byte is NUL counts as empty even when len is above 0. Rendering and
// encoding both ask this function, so the log line and the bytes agree on which strings are left
// out.
bool string_writes(const yoz_named_value_t *v)
{
  return v->strvalue.len > 0 && v->strvalue.ptr[0] != '\0';
}

void render_list(Renderer &r, const vbuf_t *key, const pbuf_t *values, bool braces);

/* Renders one entry (with its key) into r; nothing for values that write
 * nothing or containers without rendered entries. */
void render_value(Renderer &r, const yoz_named_value_t *v)
{
  switch (v->valuetype) {
  case YOZ_TYPE_STRING:
    if (!string_writes(v))
      return;
    r.key(v->key.ptr, v->key.len);
    if (is_password(&v->key))
      r.out += "\"***\"";
    else
      r.text(v->strvalue.ptr, v->strvalue.len);
    return;
  case YOZ_TYPE_INT64:
    // The key is written even for a masked value, so a reader of the log sees that a password was
    // present. Numbers are masked just like strings.
    r.key(v->key.ptr, v->key.len);
    if (is_password(&v->key))
      r.out += "\"***\"";
    else
      r.number(v->int64value);
    return;
  case YOZ_TYPE_ARRAY:
    render_list(r, &v->key, v->values, false);
    return;
  case YOZ_TYPE_MAP:
    render_list(r, &v->key, v->values, true);
    return;
  default:
    return;
  }
}

// Entries go into a Renderer of their own first. If none of them writes anything the container is
// left out of the log, although encode_map still sends an empty map.
void render_list(Renderer &r, const vbuf_t *key, const pbuf_t *values, bool braces)
{
  Renderer inner;
  for (int i = 0; i < pbuf_size(values); i++) {
    auto *e = static_cast<const yoz_named_value_t *>(pbuf_getat(values, i));
    if (e == nullptr)
      continue;
    if (!braces && e->valuetype == YOZ_TYPE_NONE)
      break; // as encoded: the array ends there
    render_value(inner, e);
  }
  if (inner.count == 0)
    return;
  // The key may be written only now: r.key() counts an entry and adds the separator at once, and
  // neither could be taken back for a container that turns out empty.
  r.key(key->ptr, key->len);
  r.out += braces ? inner.close('{', '}') : inner.close('[', ']');
}

// render_list wants its key as a vbuf_t, so the C string is copied into a temporary one that is
// released here.
void render_named_list(Renderer &r, const char *key, const pbuf_t *values)
{
  vbuf_t k;
  vbuf_init0(&k);
  vbuf_append(&k, key);
  render_list(r, &k, values, true);
  vbuf_freeptr(&k);
}

/* ---- encoding ---- */

/* Takes over a fresh item (its reference moves into the container). */
bool map_put(cbor_item_t *map, const char *key, size_t keylen, cbor_item_t *value)
{
  // Accepting NULL lets callers pass a cbor_build_ call directly and learn of its failed
  // allocation through the false result. The value is consumed on every path, so a caller must not
  // release it after a failure either.
  if (value == nullptr)
    return false;
  cbor_item_t *k = cbor_build_stringn(key, keylen);
  if (k == nullptr) {
    cbor_decref(&value);
    return false;
  }
  // The map takes its own references; ours are dropped either way.
  bool ok = cbor_map_add(map, (struct cbor_pair){.key = k, .value = value});
  cbor_decref(&k);
  cbor_decref(&value);
  return ok;
}

bool map_put(cbor_item_t *map, const char *key, cbor_item_t *value)
{
  return map_put(map, key, strlen(key), value);
}

// Same contract as map_put: a NULL value reports failure, and the item is consumed whether or not
// the push succeeds.
bool array_push(cbor_item_t *array, cbor_item_t *value)
{
  if (value == nullptr)
    return false;
  bool ok = cbor_array_push(array, value);
  cbor_decref(&value);
  return ok;
}

/* The shortest integer class for the value. */
cbor_item_t *int_item(int64_t v)
{
  // CBOR stores a negative number n as -1 - n, so -1 becomes 0 and INT64_MIN becomes INT64_MAX,
  // without overflow. Negative values take the 64-bit class whatever their size; just the
  // non-negative ones are shortened: 255 goes as uint8, 256 as uint16, 65536 as uint32.
  if (v < 0)
    return cbor_build_negint64(static_cast<uint64_t>(-1 - v));
  if (v <= 0xff)
    return cbor_build_uint8(static_cast<uint8_t>(v));
  if (v <= 0xffff)
    return cbor_build_uint16(static_cast<uint16_t>(v));
  if (v <= 0xffffffffLL)
    return cbor_build_uint32(static_cast<uint32_t>(v));
  return cbor_build_uint64(static_cast<uint64_t>(v));
}

/* The fixed four-byte form of the 32-bit fields. */
cbor_item_t *int32_item(int32_t v)
{
  // The same -1 - n form in 32 bits: -1 is stored as 0 and INT32_MIN as 2147483647, so every
  // negative int32_t fits.
  if (v < 0)
    return cbor_build_negint32(static_cast<uint32_t>(-1 - static_cast<int64_t>(v)));
  return cbor_build_uint32(static_cast<uint32_t>(v));
}

/* Whether the bytes are well-formed UTF-8 (no overlong form, no
 * surrogate, nothing above U+10FFFF): only such bytes may be a CBOR text
 * string, which decoders refuse otherwise. */
bool is_utf8(const unsigned char *p, size_t n)
{
  size_t i = 0;
  while (i < n) {
    unsigned c = p[i];
    if (c < 0x80) {
      i++;
      continue;
    }
    size_t len;
    // The defaults hold for most lead bytes; four of them narrow the range. ED A0 80 would be the
    // surrogate U+D800 and fails because ED lowers hi to 0x9F, while E2 82 AC passes with the
    // default range and a length of 3.
    unsigned lo = 0x80, hi = 0xBF; // range of the second byte
    // Starting at 0xC2 leaves out C0 and C1, which could only begin overlong forms. Stray
    // continuation bytes 80 to BF and leads above F4 end in the last branch and are refused too.
    if (c >= 0xC2 && c <= 0xDF) {
      len = 2;
    } else if (c >= 0xE0 && c <= 0xEF) {
      len = 3;
      if (c == 0xE0)
        lo = 0xA0;
      else if (c == 0xED)
        hi = 0x9F;
    } else if (c >= 0xF0 && c <= 0xF4) {
      len = 4;
      if (c == 0xF0)
        lo = 0x90;
      else if (c == 0xF4)
        hi = 0x8F;
    } else {
      return false;
    }
    // The length test has to stay first: it keeps the reads of p[i + 1] and of the later bytes
    // inside the buffer when a sequence is cut off at the end. i < n holds here, so the
    // subtraction cannot wrap.
    if (n - i < len || p[i + 1] < lo || p[i + 1] > hi)
      return false;
    for (size_t k = 2; k < len; k++)
      if (p[i + k] < 0x80 || p[i + k] > 0xBF)
        return false;
    i += len;
  }
  return true;
}

/* Text as a text string, or as a byte string when it is not UTF-8 (text in
 * ISO-8859-1, say): readers take either, an invalid text string not. */
cbor_item_t *text_item(const char *p, size_t n)
{
  // A NULL pointer is replaced so that the builders get a valid address; n must be 0 in that case.
  if (p == nullptr)
    p = "";
  if (is_utf8(reinterpret_cast<const unsigned char *>(p), n))
    return cbor_build_stringn(p, n);
  return cbor_build_bytestring(reinterpret_cast<cbor_data>(p), n);
}

/* A 32-bit field read from a wider integer: a value beyond its range keeps
 * its sign at the range's end instead of losing its high bits, so that no
 * failure reads as 0. */
int32_t clamp32(int64_t n)
{
  // For example 4294967296 would become 0 in a plain cast to 32 bits; here it becomes 2147483647.
  if (n > INT32_MAX)
    return INT32_MAX;
  if (n < INT32_MIN)
    return INT32_MIN;
  return static_cast<int32_t>(n);
}

// Outcome of encoding one value. With kWritten the caller owns the item in *out. With kNothing
// there is no item and the value is skipped together with its key, which is not an error. kFailed
// makes the whole message fail.
enum class Enc { kNothing, kWritten, kFailed };

Enc encode_value(const yoz_named_value_t *v, cbor_item_t **out);

/* An indefinite map of the entries; an empty map is still written. */
Enc encode_map(const pbuf_t *values, cbor_item_t **out)
{
  cbor_item_t *map = cbor_new_indefinite_map();
  if (map == nullptr)
    return Enc::kFailed;
  for (int i = 0; i < pbuf_size(values); i++) {
    auto *e = static_cast<const yoz_named_value_t *>(pbuf_getat(values, i));
    if (e == nullptr)
      continue;
    cbor_item_t *item = nullptr;
    Enc r = encode_value(e, &item);
    if (r == Enc::kNothing)
      continue;
    // map_put consumes the item even when it fails, and a failed encode_value hands none over, so
    // the map is all that is left to release here.
    if (r == Enc::kFailed || !map_put(map, e->key.ptr != nullptr ? e->key.ptr : "", e->key.len, item)) {
      cbor_decref(&map);
      return Enc::kFailed;
    }
  }
  *out = map;
  return Enc::kWritten;
}

Enc encode_array(const pbuf_t *values, cbor_item_t **out)
{
  // A definite array needs its size before the first push, and elements that write nothing must
  // not be counted, so the items are collected first. An empty string, 5, a NONE element and 7
  // give an array of one element, 5. The keys of the elements are not sent.
  std::vector<cbor_item_t *> items;
  for (int i = 0; i < pbuf_size(values); i++) {
    auto *e = static_cast<const yoz_named_value_t *>(pbuf_getat(values, i));
    if (e == nullptr)
      continue;
    if (e->valuetype == YOZ_TYPE_NONE)
      break; // the array ends at a NONE element
    cbor_item_t *item = nullptr;
    Enc r = encode_value(e, &item);
    if (r == Enc::kNothing)
      continue;
    if (r == Enc::kFailed) {
      for (cbor_item_t *it : items)
        cbor_decref(&it);
      return Enc::kFailed;
    }
    items.push_back(item);
  }
  // Unlike an empty map, an array without written elements is left out altogether, in line with
  // render_list.
  if (items.empty())
    return Enc::kNothing;
  cbor_item_t *array = cbor_new_definite_array(items.size());
  bool ok = array != nullptr;
  // Each collected item is consumed exactly once. array_push takes it even when it fails, and
  // after a failure the remaining ones are released here.
  for (cbor_item_t *it : items) {
    if (ok)
      ok = array_push(array, it);
    else
      cbor_decref(&it);
  }
  if (!ok) {
    if (array != nullptr)
      cbor_decref(&array);
    return Enc::kFailed;
  }
  *out = array;
  return Enc::kWritten;
}

Enc encode_value(const yoz_named_value_t *v, cbor_item_t **out)
{
  switch (v->valuetype) {
  // Named string values go as byte strings whatever they contain, whereas the fixed text fields of
  // the message pass through text_item and become text strings if they are valid UTF-8.
  case YOZ_TYPE_STRING:
    if (!string_writes(v))
      return Enc::kNothing;
    *out = cbor_build_bytestring(reinterpret_cast<cbor_data>(v->strvalue.ptr), v->strvalue.len);
    return *out != nullptr ? Enc::kWritten : Enc::kFailed;
  case YOZ_TYPE_INT64:
    *out = int_item(v->int64value);
    return *out != nullptr ? Enc::kWritten : Enc::kFailed;
  case YOZ_TYPE_ARRAY:
    return encode_array(v->values, out);
  case YOZ_TYPE_MAP:
    return encode_map(v->values, out);
  // A NONE entry in a map, or as the value itself, fails the whole message. In an array it never
  // gets here, because encode_array stops before it.
  default:
    return Enc::kFailed;
  }
}

/* The queue entry as a map of keywords, the four repeatable keys
 * collected into arrays, MSGCLASS and CHARCODE always present. */
struct QeWalk {
  // Created and released by encode_qe, not by the destructor, since its reference moves into the
  // message map on success.
  cbor_item_t *map = nullptr;
  Renderer render;
  bool failed = false;
  // These two start with the values sent when the entry has no such option: class 1 and charcode
  // 0.
  int64_t msgclass = 1;
  int64_t charcode = 0;
  // One collector per key that may occur several times. The items are owned here until encode_qe
  // moves them into an array, and render gathers their log text in the same order.
  struct Repeated {
    int key;
    const char *name;
    std::vector<cbor_item_t *> items;
    Renderer render;
  } repeated[4] = {{YRP_KEY_SMPPOPTION, "SMPPOPTION", {}, {}},
                   {YRP_KEY_EXTRA_DESTADDR, "EXTRA_DESTADDR", {}, {}},
                   {YRP_KEY_PART_ID, "PART_ID", {}, {}},
                   {YRP_KEY_CUSTOM_OPTION, "CUSTOM_OPTION", {}, {}}};

  // Releases items that never reached an array, as after a failed walk. encode_qe clears the list
  // once it has handed the items on, so none is released twice.
  ~QeWalk()
  {
    for (auto &r : repeated)
      for (cbor_item_t *it : r.items)
        cbor_decref(&it);
  }
};

int64_t option_int(const yrp_option_t *o)
{
  return o->valuetype == YRP_TYPE_INT64 ? o->u.value64 : o->valuetype == YRP_TYPE_INT ? o->u.value : 0;
}

void qe_walk_step(yrp_option_t *o, void *arg)
{
  auto *w = static_cast<QeWalk *>(arg);
  // The callback returns nothing and so cannot stop qe_foreach_option. After a failure the
  // remaining options are passed over here.
  if (w->failed)
    return;
  // Both keys are only remembered during the walk and written once by encode_qe. If one occurs
  // twice the last value counts, and a type that is neither integer nor text sets it to 0, not
  // back to its default.
  if (o->key == YRP_KEY_MSGCLASS || o->key == YRP_KEY_CHARCODE) {
    int64_t v = option_int(o);
    if (o->valuetype == YRP_TYPE_STRING || o->valuetype == YRP_TYPE_TIME)
      v = vbuf_atoi64(&o->vbuf, 0);
    (o->key == YRP_KEY_MSGCLASS ? w->msgclass : w->charcode) = v;
    return;
  }
  cbor_item_t *item = nullptr;
  bool numeric = false;
  int64_t number = 0;
  std::string text;
  switch (o->valuetype) {
  case YRP_TYPE_INT:
  case YRP_TYPE_INT64:
    numeric = true;
    number = option_int(o);
    item = int_item(number);
    break;
  case YRP_TYPE_STRING:
  case YRP_TYPE_TIME:
    // A string option uses its text even when that is empty. A time option prefers its text and
    // falls back to the numeric u.tm written in decimal.
    if (o->vbuf.len > 0 || o->valuetype == YRP_TYPE_STRING)
      text.assign(o->vbuf.ptr != nullptr ? o->vbuf.ptr : "", o->vbuf.len);
    else
      text = std::to_string(o->u.tm);
    item = text_item(text.data(), text.size());
    break;
  // Options of other types are left out of the map without failing the message.
  default:
    return;
  }
  if (item == nullptr) {
    w->failed = true;
    return;
  }
  // An option with a repeatable key stops here: its item waits in the collector and is not put
  // into the map now, so that the map gets one array instead of the same key several times.
  for (auto &r : w->repeated) {
    if (r.key != o->key)
      continue;
    r.items.push_back(item);
    r.render.sep();
    if (numeric)
      r.render.number(number);
    else
      r.render.text(text.data(), text.size());
    return;
  }
  const char *kw = yrp_getkeyword(o->key);
  char hex[24];
  // An option number without a keyword is sent under its hexadecimal form, 255 as "0xff". The
  // buffer outlives both uses of kw below.
  if (kw == nullptr) {
    snprintf(hex, sizeof hex, "0x%x", static_cast<unsigned>(o->key));
    kw = hex;
  }
  if (!map_put(w->map, kw, item)) {
    w->failed = true;
    return;
  }
  w->render.key(kw);
  if (o->key == YRP_KEY_PASSWORD)
    w->render.out += "\"***\"";
  else if (numeric)
    w->render.number(number);
  else
    w->render.text(text.data(), text.size());
}

/* Adds "qe" for the entry to the message map and its rendering to r. */
bool encode_qe(cbor_item_t *message, QE *qe, Renderer &r)
{
  QeWalk w;
  w.map = cbor_new_indefinite_map();
  if (w.map == nullptr)
    return false;
  qe_foreach_option(qe, qe_walk_step, &w);
  // The order of the && operands matters: int_item runs only if everything before it worked, so no
  // item is created that nobody would consume.
  bool ok = !w.failed && map_put(w.map, "MSGCLASS", int_item(w.msgclass)) &&
            map_put(w.map, "CHARCODE", int_item(w.charcode));
  if (ok) {
    w.render.key("MSGCLASS");
    w.render.number(w.msgclass);
    w.render.key("CHARCODE");
    w.render.number(w.charcode);
  }
  for (auto &rep : w.repeated) {
    if (!ok || rep.items.empty())
      continue;
    cbor_item_t *array = cbor_new_definite_array(rep.items.size());
    if (array == nullptr) {
      ok = false;
      break;
    }
    for (cbor_item_t *&it : rep.items) {
      if (ok)
        ok = array_push(array, it);
      else
        cbor_decref(&it);
      it = nullptr;
    }
    rep.items.clear();
    ok = ok && map_put(w.map, rep.name, array);
    if (ok) {
      w.render.key(rep.name);
      w.render.out += rep.render.close('[', ']');
    }
  }
  if (!ok) {
    cbor_decref(&w.map);
    return false;
  }
  // map_put has consumed w.map even when it returns false, so there must be no cbor_decref on this
  // path.
  if (!map_put(message, "qe", w.map))
    return false;
  r.key("qe");
  r.out += w.render.close('{', '}');
  return true;
}

bool put_text_field(cbor_item_t *map, Renderer &r, const char *key, const vbuf_t *field)
{
  // An empty field counts as success and is simply not sent; false is kept for a failure that must
  // abort the message. A field holding "ab", NUL, "cd" is sent as "ab". The strlen relies on the
  // buffer being NUL-terminated.
  if (field->len == 0 || field->ptr == nullptr)
    return true;
  size_t n = strlen(field->ptr); // text fields end at their first NUL
  if (n == 0)
    return true;
  if (!map_put(map, key, text_item(field->ptr, n)))
    return false;
  r.key(key);
  r.text(field->ptr, n);
  return true;
}

bool put_int32_field(cbor_item_t *map, Renderer &r, const char *key, int32_t value)
{
  // Zero is not sent. The receiver gets the same value anyway, because yoz_data_create starts from
  // zeroed memory and a missing key leaves the field alone.
  if (value == 0)
    return true;
  if (!map_put(map, key, int32_item(value)))
    return false;
  r.key(key);
  r.number(value);
  return true;
}

bool put_list_field(cbor_item_t *map, Renderer &r, const char *key, const pbuf_t *list, bool render)
{
  if (list == nullptr || pbuf_size(list) == 0)
    return true;
  cbor_item_t *item = nullptr;
  // encode_map never answers kNothing, so any result but kWritten is a failure. The render flag
  // affects only the log line: a list passed with false is still sent in full.
  if (encode_map(list, &item) != Enc::kWritten || !map_put(map, key, item))
    return false;
  if (render)
    render_named_list(r, key, list);
  return true;
}

bool encode_message(cbor_item_t *map, yoz_data_t *d, Renderer &r, int loglevel)
{
  // The order of the fields from here on is part of the byte format, so a new field must not be
  // slipped in between without regard to the readers. The log line follows the same order.
  if (d->cmd != 0) {
    int v = static_cast<int>(d->cmd) & 0xff;
    if (!map_put(map, "cmd", cbor_build_uint8(static_cast<uint8_t>(v))))
      return false;
    r.key("cmd");
    r.number(v);
  }
  // A status goes in full: cut to its low byte, a failure such as 256
  // would read as 0, success. The usual 0 to 255 keep their one-byte form.
  if (d->status > 0 && d->status <= 0xff) {
    if (!map_put(map, "status", cbor_build_uint8(static_cast<uint8_t>(d->status))))
      return false;
    r.key("status");
    r.number(d->status);
  } else if (!put_int32_field(map, r, "status", d->status)) {
    return false;
  }
  if (!put_int32_field(map, r, "result", d->result))
    return false;
  // The mask is sent in eight bytes even when small. It is printed as unsigned instead of through
  // number(), which takes an int64_t and would show a mask with the top bit set as negative.
  if (d->function_mask != 0) {
    if (!map_put(map, "function_mask", cbor_build_uint64(d->function_mask)))
      return false;
    r.key("function_mask");
    r.out += std::to_string(d->function_mask);
  }
  if (!put_text_field(map, r, "filename", &d->filename) || !put_text_field(map, r, "function_name", &d->function_name) ||
      !put_text_field(map, r, "plugin_arg", &d->plugin_arg) || !put_text_field(map, r, "route", &d->route) ||
      !put_text_field(map, r, "route_data", &d->route_data) ||
      !put_int32_field(map, r, "error_code", d->error_code) ||
      !put_text_field(map, r, "error_message", &d->error_message) || !put_text_field(map, r, "tpdu", &d->tpdu))
    return false;
  if (d->qe_client != nullptr && !encode_qe(map, d->qe_client, r))
    return false;
  // A queue entry from qe_client and a list from qe_server travel under the same key "qe";
  // decode_entry stores either as the qe_server list. The server list is kept out of the log line.
  if (!put_list_field(map, r, "qe", d->qe_server, false) || !put_list_field(map, r, "dlrinfo", d->dlrinfo, true) ||
      !put_list_field(map, r, "connector", d->connector, true))
    return false;
  // The value may have any named type, so it goes through encode_value, and one that writes
  // nothing is skipped without error. It is sent under the fixed key "dbprofile" but rendered
  // under the key it carries itself.
  if (d->dbprofile != nullptr) {
    cbor_item_t *item = nullptr;
    Enc e = encode_value(d->dbprofile, &item);
    if (e == Enc::kFailed || (e == Enc::kWritten && !map_put(map, "dbprofile", item)))
      return false;
    render_value(r, d->dbprofile);
  }
  return put_list_field(map, r, "connectors", d->connectors, loglevel >= 6) &&
         put_list_field(map, r, "groups", d->groups, true) && put_list_field(map, r, "args", d->args, true);
}

/* ---- decoding ---- */

void unhandled(const char *func, const cbor_item_t *item)
{
  printf("%s: unhandled cbor data type %d\n", func, static_cast<int>(cbor_typeof(item)));
}

/* The bytes of a text or byte string, definite or in chunks. */
bool string_bytes(const cbor_item_t *item, std::string &out)
{
  out.clear();
  bool bytes = cbor_isa_bytestring(item);
  if (!bytes && !cbor_isa_string(item))
    return false;
  bool indefinite = bytes ? cbor_bytestring_is_indefinite(item) : cbor_string_is_indefinite(item);
  if (!indefinite) {
    const unsigned char *p = bytes ? cbor_bytestring_handle(item) : cbor_string_handle(item);
    size_t n = bytes ? cbor_bytestring_length(item) : cbor_string_length(item);
    if (p != nullptr)
      out.assign(reinterpret_cast<const char *>(p), n);
    return true;
  }
  // An indefinite string is a list of definite chunks of the same kind, so the recursion goes one
  // level down and joins the parts in order.
  size_t count = bytes ? cbor_bytestring_chunk_count(item) : cbor_string_chunk_count(item);
  cbor_item_t **chunks = bytes ? cbor_bytestring_chunks_handle(item) : cbor_string_chunks_handle(item);
  for (size_t i = 0; i < count; i++) {
    std::string part;
    if (!string_bytes(chunks[i], part))
      return false;
    out += part;
  }
  return true;
}

/* An integer that fits a signed 64-bit value; false for other items and
 * for magnitudes beyond it (never wrapped). */
bool int_value(const cbor_item_t *item, int64_t *out)
{
  // Both kinds are checked against INT64_MAX before the cast. For a negative item cbor_get_int
  // gives the stored n of -1 - n, so n equal to INT64_MAX yields exactly INT64_MIN and anything
  // larger is refused.
  if (cbor_isa_uint(item)) {
    uint64_t u = cbor_get_int(item);
    if (u > static_cast<uint64_t>(INT64_MAX))
      return false;
    *out = static_cast<int64_t>(u);
    return true;
  }
  if (cbor_isa_negint(item)) {
    uint64_t n = cbor_get_int(item);
    if (n > static_cast<uint64_t>(INT64_MAX))
      return false;
    *out = -1 - static_cast<int64_t>(n);
    return true;
  }
  return false;
}

// Lets decode_entry tell a value of another type, which it ignores silently, from an integer too
// large to hold, which it reports.
bool is_integer(const cbor_item_t *item)
{
  return cbor_isa_uint(item) || cbor_isa_negint(item);
}

void set_key(vbuf_t *key, const char *p, size_t n)
{
  vbuf_init(key);
  vbuf_append2(key, p, static_cast<int>(n));
}

pbuf_t *map_to_list(const cbor_item_t *map);

/* The named value of an item, or NULL when its type has no counterpart
 * (after the message) or an integer is out of range. */
yoz_named_value_t *to_named_value(const cbor_item_t *item, const char *key, size_t keylen)
{
  // This function and map_to_list call each other for nested containers and have no depth limit of
  // their own; they rely on scan() having accepted the bytes first. The value is created after the
  // checks in each case, so the early returns leave nothing to free.
  yoz_named_value_t *v = nullptr;
  switch (cbor_typeof(item)) {
  case CBOR_TYPE_UINT:
  case CBOR_TYPE_NEGINT: {
    int64_t n = 0;
    if (!int_value(item, &n)) {
      printf("%s: integer out of range dropped\n", "yoz_deserialize");
      return nullptr;
    }
    v = yoz_named_value_create();
    v->valuetype = YOZ_TYPE_INT64;
    v->int64value = n;
    break;
  }
  case CBOR_TYPE_BYTESTRING:
  case CBOR_TYPE_STRING: {
    // Text and byte strings both become YOZ_TYPE_STRING, so the difference is gone if the value is
    // encoded again. The length is carried along and embedded NUL bytes survive.
    std::string s;
    string_bytes(item, s);
    v = yoz_named_value_create();
    v->valuetype = YOZ_TYPE_STRING;
    vbuf_append2(&v->strvalue, s.data(), static_cast<int>(s.size()));
    break;
  }
  case CBOR_TYPE_ARRAY: {
    v = yoz_named_value_create();
    v->valuetype = YOZ_TYPE_ARRAY;
    v->values = yoz_list_create();
    size_t n = cbor_array_size(item);
    cbor_item_t **h = cbor_array_handle(item);
    // Elements get an empty key. Those that cannot be represented are dropped, so the list may be
    // shorter than the array.
    for (size_t i = 0; i < n; i++)
      if (yoz_named_value_t *e = to_named_value(h[i], "", 0))
        pbuf_append(v->values, e);
    break;
  }
  case CBOR_TYPE_MAP:
    v = yoz_named_value_create();
    v->valuetype = YOZ_TYPE_MAP;
    v->values = map_to_list(item);
    break;
  default:
    printf("%s: unhandled cbor data type %d\n", "yoz_deserialize", static_cast<int>(cbor_typeof(item)));
    return nullptr;
  }
  set_key(&v->key, key, keylen);
  return v;
}

pbuf_t *map_to_list(const cbor_item_t *map)
{
  pbuf_t *list = yoz_list_create();
  size_t n = cbor_map_size(map);
  struct cbor_pair *pairs = cbor_map_handle(map);
  for (size_t i = 0; i < n; i++) {
    // Entries whose key is not a definite text string are skipped without a message. Duplicate
    // keys are all kept in order; yoz_list_find then returns the first.
    if (!cbor_isa_string(pairs[i].key) || cbor_string_is_indefinite(pairs[i].key))
      continue;
    const char *k = reinterpret_cast<const char *>(cbor_string_handle(pairs[i].key));
    // The key bytes from libcbor have no terminating NUL, which is why the length is passed with
    // them.
    if (yoz_named_value_t *e = to_named_value(pairs[i].value, k != nullptr ? k : "", cbor_string_length(pairs[i].key)))
      pbuf_append(list, e);
  }
  return list;
}

/* A depth-and-size check of the raw bytes before libcbor builds a tree:
 * one well-formed item filling the body, nesting at most kMaxDepth, no
 * container announcing more elements than bytes remain. */
struct Scan {
  struct Frame {
    // Items still expected before the container is complete; a map counts keys and values
    // separately.
    int64_t remaining; // -1: indefinite
    bool string;       // chunks of an indefinite string
  };
  std::vector<Frame> stack;
  // Bytes from the head being decoded to the end of the body. scan() has to refresh it before each
  // decoding step, as the size checks compare against it.
  size_t left = 0;
  bool bad = false;
  bool done = false;

  // A finished item counts against its container, and a container completed by it is itself a
  // finished item one level up, hence the loop. For 81 81 01, an array in an array around the
  // number 1, the 01 closes both levels and sets done. An indefinite container stops the loop,
  // since only a break ends it.
  void item_done()
  {
    while (!stack.empty()) {
      Frame &f = stack.back();
      if (f.remaining < 0)
        return;
      if (--f.remaining > 0)
        return;
      stack.pop_back();
    }
    done = true;
  }
  void open(int64_t count, bool string)
  {
    if (bad)
      return;
    // An empty container is a level as well: an indefinite one (as maps
    // are encoded) takes its frame before its break is seen, so a given
    // length of 0 must count alike, or what decoded once would not once
    // encoded again.
    if (static_cast<int>(stack.size()) >= kMaxDepth) {
      bad = true;
      return;
    }
    // No child will ever arrive to complete an empty container, so it is finished on the spot and
    // gets no frame.
    if (count == 0) {
      item_done();
      return;
    }
    // Every element takes at least one byte, so a count above the remaining bytes can never be
    // met. Refusing it here happens before cbor_load gets to see the announced size. The
    // indefinite -1 passes by the count > 0 test.
    if (count > 0 && static_cast<uint64_t>(count) > left) {
      bad = true;
      return;
    }
    stack.push_back({count, string});
  }
};

Scan *scan_of(void *p)
{
  return static_cast<Scan *>(p);
}

bool scan(const unsigned char *bytes, size_t len)
{
  // Starting from the empty set gives each callback not assigned below a harmless default. The
  // lambdas capture nothing, as they must convert to C function pointers, and reach the Scan
  // through the context pointer.
  struct cbor_callbacks cb = cbor_empty_callbacks;
  cb.uint8 = [](void *p, uint8_t) { scan_of(p)->item_done(); };
  cb.uint16 = [](void *p, uint16_t) { scan_of(p)->item_done(); };
  cb.uint32 = [](void *p, uint32_t) { scan_of(p)->item_done(); };
  cb.uint64 = [](void *p, uint64_t) { scan_of(p)->item_done(); };
  cb.negint8 = [](void *p, uint8_t) { scan_of(p)->item_done(); };
  cb.negint16 = [](void *p, uint16_t) { scan_of(p)->item_done(); };
  cb.negint32 = [](void *p, uint32_t) { scan_of(p)->item_done(); };
  cb.negint64 = [](void *p, uint64_t) { scan_of(p)->item_done(); };
  cb.byte_string = [](void *p, cbor_data, size_t) { scan_of(p)->item_done(); };
  cb.string = [](void *p, cbor_data, size_t) { scan_of(p)->item_done(); };
  // An indefinite string is handled like a container: its chunks arrive as ordinary string
  // callbacks, a break closes it, and it uses up one nesting level.
  cb.byte_string_start = [](void *p) { scan_of(p)->open(-1, true); };
  cb.string_start = [](void *p) { scan_of(p)->open(-1, true); };
  cb.array_start = [](void *p, size_t n) {
    // Negative counts mean indefinite, so a huge announced size must not turn negative in the
    // cast. Capped at INT64_MAX it fails the size check in open() instead.
    scan_of(p)->open(n > static_cast<size_t>(INT64_MAX) ? INT64_MAX : static_cast<int64_t>(n), false);
  };
  cb.map_start = [](void *p, size_t n) {
    Scan *s = scan_of(p);
    // Checked before the doubling, which could otherwise overflow. A map of 2 pairs then opens
    // with 4 expected items.
    if (n > s->left) {
      s->bad = true;
      return;
    }
    s->open(static_cast<int64_t>(n) * 2, false);
  };
  cb.indef_array_start = [](void *p) { scan_of(p)->open(-1, false); };
  cb.indef_map_start = [](void *p) { scan_of(p)->open(-1, false); };
  cb.tag = [](void *, uint64_t) {}; // the tagged item completes it
  cb.float2 = [](void *p, float) { scan_of(p)->item_done(); };
  cb.float4 = [](void *p, float) { scan_of(p)->item_done(); };
  cb.float8 = [](void *p, double) { scan_of(p)->item_done(); };
  cb.undefined = [](void *p) { scan_of(p)->item_done(); };
  cb.null = [](void *p) { scan_of(p)->item_done(); };
  cb.boolean = [](void *p, bool) { scan_of(p)->item_done(); };
  cb.indef_break = [](void *p) {
    Scan *s = scan_of(p);
    // A break may end only an innermost container of indefinite length: 82 01 FF is refused
    // because the array still expects its second element.
    if (s->stack.empty() || s->stack.back().remaining >= 0) {
      s->bad = true;
      return;
    }
    s->stack.pop_back();
    s->item_done();
  };
  Scan s;
  size_t pos = 0;
  while (pos < len && !s.bad && !s.done) {
    s.left = len - pos;
    struct cbor_decoder_result r = cbor_stream_decode(bytes + pos, len - pos, &cb, &s);
    // Input that ends in the middle of an item does not report FINISHED and is refused. The test
    // for 0 bytes read guarantees that the loop advances.
    if (r.status != CBOR_DECODER_FINISHED || r.read == 0)
      return false;
    pos += r.read;
  }
  // All three conditions are needed: done rules out containers left open at the end, bad covers
  // the refusals made in callbacks, and the position rules out bytes after the one item.
  return s.done && !s.bad && pos == len;
}

void render_int_field(Renderer &r, const char *key, int64_t v)
{
  r.key(key);
  r.number(v);
}

void decode_entry(yoz_data_t *d, const std::string &key, const cbor_item_t *value, Renderer &r)
{
  // Keys are matched exactly, and a key found in none of the tables is ignored. text_fields and
  // map_fields are used by index and must keep the same order as texts and lists further down.
  static const char *const int_fields[] = {"cmd", "status", "function_mask", "result", "error_code"};
  static const char *const text_fields[] = {"filename", "function_name", "plugin_arg", "route",
                                            "route_data", "error_message", "tpdu"};
  static const char *const map_fields[] = {"qe", "dlrinfo", "args", "connector", "connectors", "groups"};
  for (const char *f : int_fields) {
    if (key != f)
      continue;
    if (cbor_isa_tag(value) || cbor_isa_float_ctrl(value)) {
      unhandled("yoz_deserialize", value);
      return;
    }
    if (!is_integer(value))
      return; // another type is never read as an integer
    // An unsigned mask may use all 64 bits, which int_value would refuse from the top bit on, so
    // it is read directly. A negative one takes the general path below, where -1 becomes a mask
    // with every bit set.
    if (key == "function_mask" && cbor_isa_uint(value)) {
      d->function_mask = cbor_get_int(value);
      r.key("function_mask");
      r.out += std::to_string(d->function_mask);
      return;
    }
    int64_t n = 0;
    if (!int_value(value, &n)) {
      printf("%s: integer out of range dropped\n", "yoz_deserialize");
      return;
    }
    // The range check comes before the cast so that d->cmd holds no number outside the known
    // commands. The log line still shows the number received, limited to 32 bits.
    if (key == "cmd") // a number without command stands for none
      d->cmd = n >= YOZ_CMD_NOOP && n <= YOZ_CMD_CALL_DLL_FUNC_RESP ? static_cast<yoz_cmd_t>(n) : YOZ_CMD_NOOP;
    else if (key == "status")
      d->status = clamp32(n);
    else if (key == "function_mask")
      d->function_mask = static_cast<uint64_t>(n);
    else if (key == "result")
      d->result = clamp32(n);
    else
      d->error_code = clamp32(n);
    render_int_field(r, key.c_str(), key == "function_mask" ? n : clamp32(n));
    return;
  }
  vbuf_t *texts[] = {&d->filename, &d->function_name, &d->plugin_arg, &d->route,
                     &d->route_data, &d->error_message, &d->tpdu};
  for (size_t i = 0; i < sizeof texts / sizeof texts[0]; i++) {
    if (key != text_fields[i])
      continue;
    if (cbor_isa_tag(value) || cbor_isa_float_ctrl(value)) {
      unhandled("yoz_deserialize", value);
      return;
    }
    std::string s;
    if (!string_bytes(value, s))
      return;
    vbuf_init(texts[i]);
    vbuf_append2(texts[i], s.data(), static_cast<int>(s.size()));
    r.key(text_fields[i]);
    r.text(s.data(), s.size());
    return;
  }
  pbuf_t **lists[] = {&d->qe_server, &d->dlrinfo, &d->args, &d->connector, &d->connectors, &d->groups};
  for (size_t i = 0; i < sizeof lists / sizeof lists[0]; i++) {
    if (key != map_fields[i])
      continue;
    if (cbor_isa_tag(value) || cbor_isa_float_ctrl(value)) {
      unhandled("yoz_deserialize", value);
      return;
    }
    if (!cbor_isa_map(value))
      return;
    // If the key occurs twice, the earlier list is released and the later one takes its place.
    pbuf_free(*lists[i]);
    *lists[i] = map_to_list(value);
    // The first three entries of map_fields, "qe", "dlrinfo" and "args", are rendered; the
    // connector and group lists are stored without appearing in the log line. Reordering the
    // tables would change what is logged.
    if (i < 3)
      render_named_list(r, map_fields[i], *lists[i]);
    return;
  }
  if (key == "dbprofile") {
    // Any type with a named-value counterpart is accepted; one without leaves dbprofile NULL.
    // Nothing is rendered for it on the receiving side.
    yoz_named_value_free(d->dbprofile);
    d->dbprofile = to_named_value(value, "dbprofile", 9);
  }
}

} // namespace

extern "C" {

/* ---- named values ---- */

yoz_named_value_t *yoz_named_value_create(void)
{
  // The zeroed memory matters: values stays NULL and int64value 0 until a type needs them, so
  // yoz_named_value_free can treat all types alike.
  auto *v = static_cast<yoz_named_value_t *>(kjo_calloc(1, sizeof(yoz_named_value_t)));
  v->valuetype = YOZ_TYPE_NONE;
  vbuf_init0(&v->key);
  vbuf_init0(&v->strvalue);
  return v;
}

static void set_text_key(yoz_named_value_t *v, const char *key, int len)
{
  // Without a key the value keeps its empty one. A negative len means that the key is
  // NUL-terminated and gets measured here.
  if (key == nullptr)
    return;
  vbuf_append2(&v->key, key, len < 0 ? static_cast<int>(strlen(key)) : len);
}

yoz_named_value_t *yoz_named_value_create_string(const char *key, const char *text, int len)
{
  if (text == nullptr)
    return nullptr;
  if (len < 0)
    len = static_cast<int>(strlen(text));
  // Empty text yields NULL instead of a value, just as NULL text does, so callers have to expect
  // NULL before appending the result to a list.
  if (len == 0)
    return nullptr;
  yoz_named_value_t *v = yoz_named_value_create();
  v->valuetype = YOZ_TYPE_STRING;
  set_text_key(v, key, -1);
  vbuf_append2(&v->strvalue, text, len);
  return v;
}

yoz_named_value_t *yoz_named_value_create_int(const char *key, int64_t value)
{
  yoz_named_value_t *v = yoz_named_value_create();
  v->valuetype = YOZ_TYPE_INT64;
  set_text_key(v, key, -1);
  v->int64value = value;
  return v;
}

yoz_named_value_t *yoz_named_value_create_decimal(const char *key, double number)
{
  char buf[64];
  snprintf(buf, sizeof buf, "%.2lf", number);
  return yoz_named_value_create_string(key, buf, -1);
}

yoz_named_value_t *yoz_named_value_create_map(const char *key, int keylen)
{
  yoz_named_value_t *v = yoz_named_value_create();
  v->valuetype = YOZ_TYPE_MAP;
  set_text_key(v, key, keylen);
  // A map value owns its list from the start, so callers can append entries right away.
  v->values = yoz_list_create();
  return v;
}

int yoz_named_value_match_key(const yoz_named_value_t *value, const char *key)
{
  if (value == nullptr || key == nullptr)
    return 0;
  size_t n = strlen(key);
  // An exact comparison in which case matters, unlike is_password. The n == 0 test avoids handing
  // memcmp the pointer of an empty key, which may be NULL.
  return value->key.len == n && (n == 0 || memcmp(value->key.ptr, key, n) == 0);
}

void yoz_named_value_map_replace_int(pbuf_t *list, const char *key, int64_t value)
{
  // Changes the first entry with this key and returns; if there is none the list stays as it is
  // and nothing is added.
  for (int i = 0; i < pbuf_size(list); i++) {
    auto *v = static_cast<yoz_named_value_t *>(pbuf_getat(list, i));
    if (!yoz_named_value_match_key(v, key))
      continue;
    if (v->values != nullptr) {
      pbuf_free(v->values);
      // The pointer must be cleared after the release, or yoz_named_value_free would release the
      // old list a second time.
      v->values = nullptr;
    }
    vbuf_init(&v->strvalue);
    v->valuetype = YOZ_TYPE_INT64;
    v->int64value = value;
    return;
  }
}

void yoz_named_value_free(yoz_named_value_t *value)
{
  if (value == nullptr)
    return;
  vbuf_freeptr(&value->key);
  vbuf_freeptr(&value->strvalue);
  // Releasing the list runs named_value_release on its elements, which brings it back here, so a
  // whole tree goes with its root.
  pbuf_free(value->values);
  kjo_free(value);
}

/* The lists' element-free function, with the signature they call. */
static void named_value_release(void *value)
{
  yoz_named_value_free(static_cast<yoz_named_value_t *>(value));
}

pbuf_t *yoz_list_create(void)
{
  // Because of the release function a list owns what is appended to it: an element must not be
  // freed separately or put into a second list.
  return pbuf_create(8, 0, named_value_release);
}

yoz_named_value_t *yoz_list_find(const pbuf_t *list, const char *key)
{
  for (int i = 0; i < pbuf_size(list); i++) {
    auto *v = static_cast<yoz_named_value_t *>(pbuf_getat(list, i));
    if (yoz_named_value_match_key(v, key))
      return v;
  }
  // NULL means that no entry has the key. A value that is found still belongs to the list and is
  // valid as long as the list keeps it.
  return nullptr;
}

/* ---- messages ---- */

yoz_data_t *yoz_data_create(yoz_cmd_t cmd)
{
  // Zeroed memory leaves all pointers NULL and all numbers 0, which the encoder treats as absent.
  // A new text field has to be added here and in yoz_data_free as well as to the encoder and the
  // decoder.
  auto *d = static_cast<yoz_data_t *>(kjo_calloc(1, sizeof(yoz_data_t)));
  d->cmd = cmd;
  vbuf_t *texts[] = {&d->filename, &d->function_name, &d->error_message, &d->plugin_arg,
                     &d->route, &d->route_data, &d->tpdu};
  for (vbuf_t *t : texts)
    vbuf_init0(t);
  vbuf_init3(&d->logmsg, 64, 64);
  return d;
}

void yoz_data_free(yoz_data_t *d)
{
  if (d == nullptr)
    return;
  vbuf_t *texts[] = {&d->filename, &d->function_name, &d->error_message, &d->plugin_arg,
                     &d->route, &d->route_data, &d->tpdu, &d->logmsg};
  for (vbuf_t *t : texts)
    vbuf_freeptr(t);
  // qe_client is not among the things released: the message merely borrows that queue entry, and
  // its owner has to keep it alive until the message is encoded.
  pbuf_t *lists[] = {d->connectors, d->connector, d->qe_server, d->dlrinfo, d->groups, d->args};
  for (pbuf_t *l : lists)
    pbuf_free(l);
  yoz_named_value_free(d->dbprofile);
  kjo_free(d);
}

unsigned char *yoz_serialize(yoz_data_t *data, size_t *size, int loglevel)
{
  if (data == nullptr)
    return nullptr;
  cbor_item_t *map = cbor_new_indefinite_map();
  if (map == nullptr)
    return nullptr;
  Renderer r;
  unsigned char *buffer = nullptr;
  size_t allocated = 0;
  size_t written = 0;
  // Fills the map and the log line in one pass, then turns the map into bytes. written stays 0 if
  // either step fails, which is the single failure test below.
  if (encode_message(map, data, r, loglevel))
    written = cbor_serialize_alloc(map, &buffer, &allocated);
  cbor_decref(&map);
  if (written == 0) {
    free(buffer);
    return nullptr;
  }
  std::string line = r.close('{', '}');
  // Reached only on success, so a message that could not be encoded adds no line. The text is
  // appended, so encoding the same message twice leaves two renderings in logmsg.
  vbuf_append2(&data->logmsg, line.data(), static_cast<int>(line.size()));
  if (size != nullptr)
    *size = written;
  // The caller owns the buffer and releases it with free(), as yoz_send does. On failure NULL is
  // returned and *size is left untouched.
  return buffer;
}

yoz_data_t *yoz_deserialize(const unsigned char *bytes, size_t len)
{
  // The scan must come before cbor_load and before the recursive conversion, since it is what
  // bounds the nesting and the announced sizes for both.
  if (bytes == nullptr || len == 0 || !scan(bytes, len))
    return nullptr;
  struct cbor_load_result result;
  cbor_item_t *item = cbor_load(bytes, len, &result);
  if (item == nullptr)
    return nullptr;
  // scan() accepts any single item, a number or an array included, so the demand for a map at the
  // top is made here.
  if (!cbor_isa_map(item) || result.read != len) {
    cbor_decref(&item);
    return nullptr;
  }
  // A message without a "cmd" entry therefore ends up as YOZ_CMD_NOOP.
  yoz_data_t *d = yoz_data_create(YOZ_CMD_NOOP);
  Renderer r;
  size_t n = cbor_map_size(item);
  struct cbor_pair *pairs = cbor_map_handle(item);
  for (size_t i = 0; i < n; i++) {
    if (!cbor_isa_string(pairs[i].key) || cbor_string_is_indefinite(pairs[i].key))
      continue;
    // The string is built with its length, so a key with an embedded NUL keeps its full size and
    // does not match a field name by its first part.
    std::string key(reinterpret_cast<const char *>(cbor_string_handle(pairs[i].key)) ?: "",
                    cbor_string_length(pairs[i].key));
    decode_entry(d, key, pairs[i].value, r);
  }
  // The tree can go now because the decoded strings and lists were built as copies of its
  // contents.
  cbor_decref(&item);
  std::string line = r.close('{', '}');
  vbuf_append2(&d->logmsg, line.data(), static_cast<int>(line.size()));
  return d;
}

void yoz_send(nng_socket socket, yoz_data_t *data, int loglevel)
{
  if (data == nullptr)
    return;
  size_t size = 0;
  unsigned char *bytes = yoz_serialize(data, &size, loglevel);
  if (bytes == nullptr)
    return;
  nng_msg *msg = nullptr;
  int rv = nng_msg_alloc(&msg, 0);
  if (rv == 0)
    rv = nng_msg_append(msg, bytes, size);
  // nng_msg_append has copied the bytes into the message body, so the buffer is released here
  // whether or not that worked.
  free(bytes);
  if (rv == 0) {
    // On success nng takes over the message and it must not be touched again, hence the immediate
    // return. On failure it stays ours and is freed below.
    rv = nng_sendmsg(socket, msg, 0);
    if (rv == 0)
      return;
  }
  // msg is still NULL if the allocation itself failed. That case and a failed append are reported
  // with the same text as a failed send; the number tells them apart.
  if (msg != nullptr)
    nng_msg_free(msg);
  printf("%s: pid %ld nng_sendmsg returned %d\n", __func__, static_cast<long>(getpid()), rv);
  // Standard output may be fully buffered when it goes to a file, so the line is pushed out at
  // once. The caller gets no result and still owns data.
  fflush(stdout);
}

} // extern "C"
