/*
 * yrp_option.cpp - option records and option lists.
 *
 * An option always holds its value twice: typed (int, 64-bit, time or
 * bytes) and as text, so every reader can ask for either. Setting a value
 * that equals the present one changes nothing but the deleted mark; that is
 * what keeps a SAVED option SAVED when a driver writes the same value again,
 * and spares the stores a rewrite.
 *
 * A list appends in insertion order and grows so that one slot always stays
 * free after an append. Deleting a key removes options that were never
 * stored and only marks the others, so that the stores can remove their
 * stored copies.
 */
#include "yrp.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

// Floor that yrp_oh_init applies to a requested size. Eight slots hold seven options, since the
// append that would fill the last slot grows the array first.
constexpr int kMinListSize = 8;
constexpr int kFirstArray = 5;

bool is_deleted(const yrp_option_t *o)
{
  return (o->flags & YRP_OPTION_DELETED) != 0;
}

// A changed value marks a stored option UPDATED; a NEW one stays NEW.
void mark_changed(yrp_option_t *o)
{
  if (o->state != YRP_STATE_NEW)
    o->state = YRP_STATE_UPDATED;
}

// Replaces the old text with the decimal form of the number. Each numeric setter calls it right
// after storing the typed value, so the two forms never disagree.
void set_text_int64(yrp_option_t *o, int64_t v)
{
  vbuf_init(&o->vbuf);
  vbuf_appendint64(&o->vbuf, v);
}

// Saturates instead of cutting off high bits: 5000000000 becomes INT_MAX (2147483647), not the
// 705032704 that its low 32 bits would give.
int clamp_int(int64_t v)
{
  if (v < INT_MIN)
    return INT_MIN;
  if (v > INT_MAX)
    return INT_MAX;
  return (int)v;
}

// Reads a decimal 64-bit number from the start of the text; false when no
// digit is read.
bool read_decimal(const char *text, int64_t *out)
{
  if (text == nullptr)
    return false;
  char *end = nullptr;
  errno = 0;
  long long v = strtoll(text, &end, 10);
  // strtoll leaves end at the start when it finds no digits, so "abc" and "" fail here. Leading
  // blanks are skipped and anything after the digits is ignored: "12abc" gives 12.
  if (end == text)
    return false;
  *out = v;
  return true;
}

// Moves the text of src into dst; src's storage is released.
void move_text(vbuf_t *dst, vbuf_t *src)
{
  // This forgets whatever dst held without releasing it, so the caller must have freed dst's
  // storage before the call.
  vbuf_init0(dst);
  vbuf_append2(dst, vbuf_tostring(src), (int)vbuf_length(src));
  vbuf_freeptr(src);
}

// Makes room for n more options and keeps noptions below maxoptions. With 7 options in 8 slots, 7
// + 1 < 8 fails and the array grows by max(1, 8 / 2 + 2) = 6 to 14 slots. Option pointers stay the
// same, but the array itself may move.
void grow_for(yrp_oh_t *oh, int n)
{
  if (oh->noptions + n < oh->maxoptions)
    return;
  int step = std::max(n, oh->maxoptions / 2 + 2);
  // A list made without an array (zeroed, as a queue entry's) starts
  // small: five pointers hold four options in the allocator's 48-byte
  // block, where an array of kMinListSize takes 80.
  if (oh->maxoptions == 0)
    step = std::max(n + 1, kFirstArray);
  int newmax = oh->maxoptions + step;
  oh->options = static_cast<yrp_option_t **>(
      kjo_realloc(oh->options, sizeof(yrp_option_t *) * (size_t)newmax));
  // realloc leaves the added slots undefined; they are nulled so that slots past noptions hold no
  // stray pointers.
  for (int i = oh->maxoptions; i < newmax; i++)
    oh->options[i] = nullptr;
  oh->maxoptions = newmax;
}

} // namespace

/* ---- option records ---------------------------------------------------- */

void yrp_option_init(yrp_option_t *option)
{
  if (option == nullptr)
    return;
  // Meant for raw memory, such as a fresh kjo_malloc block: nothing old is read or released. An
  // option that already holds text must go through yrp_option_clear first, or its storage is lost.
  option->valuetype = YRP_TYPE_NONE;
  option->state = YRP_STATE_NEW;
  // An option without a value counts as deleted, so the getters answer with their defaults until a
  // setter clears the mark.
  option->flags = YRP_OPTION_DELETED;
  option->key = 0;
  option->u.value64 = 0;
  vbuf_init0(&option->vbuf);
}

void yrp_option_init_with_key(yrp_option_t *option, int key)
{
  if (option == nullptr)
    return;
  yrp_option_init(option);
  // The key is set after the init, which resets it to 0.
  option->key = key;
}

yrp_option_t *yrp_option_create(int key)
{
  auto *o = static_cast<yrp_option_t *>(kjo_malloc(sizeof(yrp_option_t)));
  yrp_option_init_with_key(o, key);
  return o;
}

void yrp_option_init_int(yrp_option_t *option, int key, int value)
{
  yrp_option_init_with_key(option, key);
  yrp_option_setint(option, value);
}

void yrp_option_init_time(yrp_option_t *option, int key, int64_t seconds)
{
  yrp_option_init_with_key(option, key);
  yrp_option_settime(option, seconds);
}

void yrp_option_init_string(yrp_option_t *option, int key, const void *bytes, int len)
{
  yrp_option_init_with_key(option, key);
  yrp_option_setstring(option, bytes, len);
}

yrp_option_t *yrp_option_create_int(int key, int value)
{
  yrp_option_t *o = yrp_option_create(key);
  yrp_option_setint(o, value);
  return o;
}

yrp_option_t *yrp_option_create_int64(int key, int64_t value)
{
  yrp_option_t *o = yrp_option_create(key);
  yrp_option_setint64(o, value);
  return o;
}

yrp_option_t *yrp_option_create_time(int key, int64_t seconds)
{
  yrp_option_t *o = yrp_option_create(key);
  yrp_option_settime(o, seconds);
  return o;
}

yrp_option_t *yrp_option_create_string(int key, const void *bytes, int len)
{
  yrp_option_t *o = yrp_option_create(key);
  yrp_option_setstring(o, bytes, len);
  return o;
}

// Copies key and value through the setters, so dest ends up NEW whatever the source's state was.
// The source's deleted mark is not taken over either: any typed value makes dest live, and only a
// source without a value type leaves it marked. For an exact copy use yrp_option_dup.
void yrp_option_init_from(yrp_option_t *dest, const yrp_option_t *source)
{
  if (dest == nullptr)
    return;
  yrp_option_init(dest);
  if (source == nullptr)
    return;
  dest->key = source->key;
  switch (source->valuetype) {
  case YRP_TYPE_INT:
    yrp_option_setint(dest, source->u.value);
    break;
  case YRP_TYPE_INT64:
    yrp_option_setint64(dest, source->u.value64);
    break;
  case YRP_TYPE_TIME:
    yrp_option_settime(dest, source->u.tm);
    break;
  case YRP_TYPE_STRING:
    yrp_option_setstring(dest, vbuf_tostring(&source->vbuf), (int)vbuf_length(&source->vbuf));
    break;
  default:
    break;
  }
}

// Unlike yrp_option_init_from, this keeps state and flags, so a SAVED or deleted option stays so
// in the copy. The text gets its own storage, and both options are freed separately.
yrp_option_t *yrp_option_dup(const yrp_option_t *option)
{
  if (option == nullptr)
    return nullptr;
  auto *o = static_cast<yrp_option_t *>(kjo_malloc(sizeof(yrp_option_t)));
  o->valuetype = option->valuetype;
  o->state = option->state;
  o->flags = option->flags;
  o->key = option->key;
  o->u = option->u;
  vbuf_init0(&o->vbuf);
  vbuf_append2(&o->vbuf, vbuf_tostring(&option->vbuf), (int)vbuf_length(&option->vbuf));
  return o;
}

// Releases the text but not the record, for options that the caller holds in its own memory. The
// fresh init leaves an empty buffer behind, so a second clear finds nothing to release.
void yrp_option_clear(yrp_option_t *option)
{
  if (option == nullptr)
    return;
  vbuf_freeptr(&option->vbuf);
  vbuf_init0(&option->vbuf);
}

// Takes a void pointer so that it can serve as the element free function of a pbuf, as in
// yrp_option_add2pbuf2.
void yrp_option_free(void *p)
{
  auto *option = static_cast<yrp_option_t *>(p);
  if (option == nullptr)
    return;
  vbuf_freeptr(&option->vbuf);
  kjo_free(option);
}

void yrp_option_setint(yrp_option_t *option, int value)
{
  if (option == nullptr)
    return;
  // The mark goes before the comparison: setting a deleted option to the value it already has must
  // bring it back to life, even though nothing else changes.
  option->flags &= (uint8_t)~YRP_OPTION_DELETED;
  if (option->valuetype == YRP_TYPE_INT && option->u.value == value)
    return;
  option->valuetype = YRP_TYPE_INT;
  // Clears the whole union first, so no high bytes of an earlier 64-bit value or time remain
  // beside the smaller int.
  option->u.value64 = 0;
  option->u.value = value;
  set_text_int64(option, value);
  mark_changed(option);
}

void yrp_option_setint64(yrp_option_t *option, int64_t value)
{
  if (option == nullptr)
    return;
  option->flags &= (uint8_t)~YRP_OPTION_DELETED;
  // The type is part of the comparison: an int 5 set to a 64-bit 5 counts as a change and turns a
  // SAVED option UPDATED, though the text is the same.
  if (option->valuetype == YRP_TYPE_INT64 && option->u.value64 == value)
    return;
  option->valuetype = YRP_TYPE_INT64;
  option->u.value64 = value;
  set_text_int64(option, value);
  mark_changed(option);
}

void yrp_option_settime(yrp_option_t *option, int64_t seconds)
{
  if (option == nullptr)
    return;
  option->flags &= (uint8_t)~YRP_OPTION_DELETED;
  if (option->valuetype == YRP_TYPE_TIME && option->u.tm == seconds)
    return;
  option->valuetype = YRP_TYPE_TIME;
  option->u.tm = seconds;
  set_text_int64(option, seconds);
  mark_changed(option);
}

// A negative len means that bytes is null-terminated and gets measured; null bytes give an empty
// text.
void yrp_option_setstring(yrp_option_t *option, const void *bytes, int len)
{
  if (option == nullptr)
    return;
  option->flags &= (uint8_t)~YRP_OPTION_DELETED;
  if (bytes != nullptr && len < 0)
    len = (int)strlen(static_cast<const char *>(bytes));
  if (len < 0)
    len = 0;
  // The bytes may point into the option's own text (a caller re-setting a
  // part of it): take a copy before the text is rebuilt.
  std::string own;
  const char *text = vbuf_tostring(&option->vbuf);
  // The end of the text counts as inside, since a pointer there still refers to the option's own
  // buffer. With text "abcdef", bytes at offset 2 and len 3, "cde" is saved in own before
  // vbuf_init discards the original.
  if (bytes != nullptr && text != nullptr && static_cast<const char *>(bytes) >= text &&
      static_cast<const char *>(bytes) <= text + vbuf_length(&option->vbuf)) {
    own.assign(static_cast<const char *>(bytes), (size_t)len);
    bytes = own.data();
  }
  if (option->valuetype == YRP_TYPE_STRING && (int)vbuf_length(&option->vbuf) == len) {
    if (bytes == nullptr) {
      vbuf_init(&option->vbuf);
      return;
    }
    // The test for zero length comes first, so memcmp is not handed a null pointer for an empty
    // text.
    if (len == 0 || memcmp(vbuf_tostring(&option->vbuf), bytes, (size_t)len) == 0)
      return;
  }
  // Reached when type, length or bytes differ. An int 12 set to the string "12" also comes here,
  // because its type was not a string.
  option->valuetype = YRP_TYPE_STRING;
  option->u.value64 = 0;
  vbuf_init(&option->vbuf);
  if (bytes != nullptr)
    vbuf_append2(&option->vbuf, bytes, len);
  mark_changed(option);
}

void yrp_option_setstate(yrp_option_t *option, yrp_state_t state)
{
  if (option == nullptr)
    return;
  // NEW means never stored, and yrp_option_delete relies on that to drop an option outright.
  // Turning it into UPDATED would lose the information; other states, such as SAVED, do replace
  // it.
  if (option->state == YRP_STATE_NEW && state == YRP_STATE_UPDATED)
    return;
  option->state = state;
}

void yrp_option_setdeleted(yrp_option_t *option, int on)
{
  if (option == nullptr)
    return;
  // Only the mark changes. Value, text and state stay, so taking the mark off again restores the
  // option as it was.
  if (on)
    option->flags |= YRP_OPTION_DELETED;
  else
    option->flags &= (uint8_t)~YRP_OPTION_DELETED;
}

int yrp_option_isdeleted(const yrp_option_t *option)
{
  return option != nullptr && is_deleted(option) ? 1 : 0;
}

// The result points into the option's own text and holds only until the option is next changed or
// freed. Numeric options answer with their decimal text.
const char *yrp_option_get2(const yrp_option_t *option, int *len)
{
  if (option == nullptr || is_deleted(option)) {
    if (len != nullptr)
      *len = 0;
    return nullptr;
  }
  if (len != nullptr)
    *len = (int)vbuf_length(&option->vbuf);
  return vbuf_tostring(&option->vbuf);
}

const char *yrp_option_get(const yrp_option_t *option)
{
  return yrp_option_get2(option, nullptr);
}

int yrp_option_getint(const yrp_option_t *option, int defval)
{
  if (option == nullptr || is_deleted(option))
    return defval;
  switch (option->valuetype) {
  case YRP_TYPE_INT:
    return option->u.value;
  case YRP_TYPE_TIME:
    // The low 32 bits of the time, as the int member of the union shows it.
    return (int)(uint32_t)(uint64_t)option->u.tm;
  // A wide number saturates where a time is cut: 4294967301 gives 2147483647 here, but 5 when the
  // option is a time.
  case YRP_TYPE_INT64:
    return clamp_int(option->u.value64);
  case YRP_TYPE_STRING: {
    int64_t v;
    if (!read_decimal(vbuf_tostring(&option->vbuf), &v))
      return defval;
    return clamp_int(v);
  }
  default:
    return defval;
  }
}

// Returns every numeric type without narrowing, so large values and times should be read here
// rather than with yrp_option_getint.
int64_t yrp_option_getint64(const yrp_option_t *option, int64_t defval)
{
  if (option == nullptr || is_deleted(option))
    return defval;
  switch (option->valuetype) {
  case YRP_TYPE_INT:
    return option->u.value;
  case YRP_TYPE_TIME:
    return option->u.tm;
  case YRP_TYPE_INT64:
    return option->u.value64;
  case YRP_TYPE_STRING: {
    int64_t v;
    return read_decimal(vbuf_tostring(&option->vbuf), &v) ? v : defval;
  }
  default:
    return defval;
  }
}

int64_t yrp_option_gettime(const yrp_option_t *option, int64_t defval)
{
  // The stored type is not checked: an int or a string of digits is read as seconds too.
  return yrp_option_getint64(option, defval);
}

/* ---- option lists ------------------------------------------------------ */

void yrp_oh_init(yrp_oh_t *oh, int size)
{
  if (oh == nullptr)
    return;
  if (size < kMinListSize)
    size = kMinListSize;
  // An array the list already had is not released here, so a list in use must go through
  // yrp_oh_destroy first.
  oh->options = static_cast<yrp_option_t **>(kjo_calloc((size_t)size, sizeof(yrp_option_t *)));
  oh->noptions = 0;
  oh->maxoptions = size;
  oh->flags = 0;
}

yrp_oh_t *yrp_options_alloc(int size)
{
  if (size < 0)
    return nullptr;
  auto *oh = static_cast<yrp_oh_t *>(kjo_malloc(sizeof(yrp_oh_t)));
  yrp_oh_init(oh, size);
  return oh;
}

// Frees the options but keeps the array and its capacity, so the list can be filled again without
// a new allocation.
void yrp_oh_clear(yrp_oh_t *oh)
{
  if (oh == nullptr || oh->options == nullptr)
    return;
  for (int i = 0; i < oh->noptions; i++) {
    yrp_option_free(oh->options[i]);
    oh->options[i] = nullptr;
  }
  oh->noptions = 0;
}

void yrp_oh_destroy(yrp_oh_t *oh)
{
  if (oh == nullptr)
    return;
  // The options go first, because they are reached through the array freed next. Afterwards the
  // list is in the zeroed state that grow_for accepts, so it may be appended to again.
  yrp_oh_clear(oh);
  kjo_free(oh->options);
  oh->options = nullptr;
  oh->noptions = 0;
  oh->maxoptions = 0;
}

void yrp_options_free(yrp_oh_t *oh)
{
  if (oh == nullptr)
    return;
  yrp_oh_destroy(oh);
  kjo_free(oh);
}

// The list takes ownership of the option. Keys are not checked for duplicates: one key may occur
// several times, and lookups return the first match. With a null list the option stays the
// caller's.
void yrp_oh_add0(yrp_oh_t *oh, yrp_option_t *option)
{
  if (oh == nullptr || option == nullptr)
    return;
  grow_for(oh, 1);
  oh->options[oh->noptions++] = option;
}

void yrp_option_add2(yrp_oh_t *oh, int key, const void *bytes, int len)
{
  if (oh == nullptr || key <= 0)
    return;
  // Null bytes are stored as an empty text, with len forced to 0, so the key is present in the
  // list even without a value.
  yrp_oh_add0(oh, yrp_option_create_string(key, bytes != nullptr ? bytes : "", bytes != nullptr ? len : 0));
}

void yrp_option_add(yrp_oh_t *oh, int key, const char *text)
{
  if (text == nullptr)
    text = "";
  yrp_option_add2(oh, key, text, (int)strlen(text));
}

void yrp_option_addbuf(yrp_oh_t *oh, int key, const vbuf_t *vbuf)
{
  if (vbuf == nullptr) {
    yrp_option_add2(oh, key, "", 0);
    return;
  }
  yrp_option_add2(oh, key, vbuf_tostring(vbuf), (int)vbuf_length(vbuf));
}

void yrp_option_addint(yrp_oh_t *oh, int key, int value)
{
  // Checked before the option is created, as one that no list accepts would have no owner to free
  // it.
  if (oh == nullptr || key <= 0)
    return;
  yrp_oh_add0(oh, yrp_option_create_int(key, value));
}

void yrp_option_addint64(yrp_oh_t *oh, int key, int64_t value)
{
  if (oh == nullptr || key <= 0)
    return;
  yrp_oh_add0(oh, yrp_option_create_int64(key, value));
}

void yrp_option_addtime(yrp_oh_t *oh, int key, int64_t seconds)
{
  if (oh == nullptr || key <= 0)
    return;
  yrp_oh_add0(oh, yrp_option_create_time(key, seconds));
}

void yrp_option_addtm(yrp_oh_t *oh, int key, const struct tm *tm)
{
  if (oh == nullptr || key <= 0 || tm == nullptr)
    return;
  // mktime normalises the struct it is given, so it works on a copy and the caller's stays
  // untouched. The fields are taken as local time.
  struct tm copy = *tm;
  yrp_option_addtime(oh, key, (int64_t)mktime(&copy));
}

// Linear search that returns the first match in list order; the option still belongs to the list.
// Slots below noptions must not be null, as they are read without a check.
yrp_option_t *yrp_option_getraw(const yrp_oh_t *oh, int key, int deletedok)
{
  if (oh == nullptr || oh->options == nullptr)
    return nullptr;
  for (int i = 0; i < oh->noptions; i++) {
    yrp_option_t *o = oh->options[i];
    if (o->key == key && (deletedok || !is_deleted(o)))
      return o;
  }
  return nullptr;
}

yrp_option_t *yrp_option_get0(const yrp_oh_t *oh, int key)
{
  return yrp_option_getraw(oh, key, 0);
}

yrp_option_t *yrp_oh_get_deleted(const yrp_oh_t *oh, int key)
{
  if (oh == nullptr || oh->options == nullptr)
    return nullptr;
  for (int i = 0; i < oh->noptions; i++) {
    yrp_option_t *o = oh->options[i];
    if (o->key == key && is_deleted(o))
      return o;
  }
  return nullptr;
}

const char *yrp_oh_get2(const yrp_oh_t *oh, int key, int *len)
{
  return yrp_option_get2(yrp_option_get0(oh, key), len);
}

const char *yrp_oh_get(const yrp_oh_t *oh, int key)
{
  return yrp_option_get(yrp_option_get0(oh, key));
}

int yrp_oh_getint(const yrp_oh_t *oh, int key, int defval)
{
  // For a missing or deleted key the lookup yields null, which the option getter turns into
  // defval. The other typed list getters work the same way.
  return yrp_option_getint(yrp_option_get0(oh, key), defval);
}

int64_t yrp_oh_getint64(const yrp_oh_t *oh, int key, int64_t defval)
{
  return yrp_option_getint64(yrp_option_get0(oh, key), defval);
}

int64_t yrp_oh_gettime(const yrp_oh_t *oh, int key, int64_t defval)
{
  return yrp_option_gettime(yrp_option_get0(oh, key), defval);
}

// Collects every live option of the key in list order, where the plain getters see only the first.
// The pointers handed over are the options' own texts, so their storage stays with the options.
void yrp_option_getpbuf(const yrp_oh_t *oh, int key, pbuf_t *pbuf)
{
  if (oh == nullptr || oh->options == nullptr || pbuf == nullptr)
    return;
  for (int i = 0; i < oh->noptions; i++) {
    yrp_option_t *o = oh->options[i];
    if (o->key == key && !is_deleted(o))
      pbuf_append(pbuf, vbuf_tostring(&o->vbuf));
  }
}

void yrp_option_replace2(yrp_oh_t *oh, int key, const void *bytes, int len)
{
  // Deleted options are accepted too, so a marked one is revived rather than joined by a second
  // option with the same key. A deleted SAVED "a" replaced by "a" is live and still SAVED;
  // replaced by "b" it becomes UPDATED. Further options with the same key are left alone.
  yrp_option_t *o = yrp_option_getraw(oh, key, 1);
  if (o != nullptr)
    yrp_option_setstring(o, bytes, len);
  else
    yrp_option_add2(oh, key, bytes, len);
}

void yrp_option_replace(yrp_oh_t *oh, int key, const char *text)
{
  // Null removes the key, while an empty string keeps it with an empty value.
  if (text == nullptr) {
    yrp_option_delete(oh, key);
    return;
  }
  yrp_option_replace2(oh, key, text, (int)strlen(text));
}

void yrp_option_replaceint(yrp_oh_t *oh, int key, int value)
{
  yrp_option_t *o = yrp_option_getraw(oh, key, 1);
  if (o != nullptr)
    yrp_option_setint(o, value);
  else
    yrp_option_addint(oh, key, value);
}

void yrp_option_replaceint64(yrp_oh_t *oh, int key, int64_t value)
{
  yrp_option_t *o = yrp_option_getraw(oh, key, 1);
  if (o != nullptr)
    yrp_option_setint64(o, value);
  else
    yrp_option_addint64(oh, key, value);
}

void yrp_option_replacetime(yrp_oh_t *oh, int key, int64_t seconds)
{
  yrp_option_t *o = yrp_option_getraw(oh, key, 1);
  if (o != nullptr)
    yrp_option_settime(o, seconds);
  else
    yrp_option_addtime(oh, key, seconds);
}

// Takes over the option in either case, so the caller must not use it afterwards, and it must not
// already be in this list. When the key exists, the record in the list is overwritten in place and
// keeps its position. State and flags come from the new option; nothing is marked UPDATED here.
void yrp_oh_replace0(yrp_oh_t *oh, yrp_option_t *option)
{
  if (oh == nullptr || option == nullptr)
    return;
  yrp_option_t *o = yrp_option_getraw(oh, option->key, 1);
  if (o == nullptr) {
    yrp_oh_add0(oh, option);
    return;
  }
  // Has to come before move_text, which starts dst afresh without releasing its storage.
  vbuf_freeptr(&o->vbuf);
  o->valuetype = option->valuetype;
  o->state = option->state;
  o->flags = option->flags;
  o->key = option->key;
  o->u = option->u;
  move_text(&o->vbuf, &option->vbuf);
  kjo_free(option);
}

void yrp_option_delete(yrp_oh_t *oh, int key)
{
  if (oh == nullptr || oh->options == nullptr || key == 0)
    return;
  int i = 0;
  while (i < oh->noptions) {
    yrp_option_t *o = oh->options[i];
    if (o->key != key) {
      i++;
      continue;
    }
    if (o->state == YRP_STATE_NEW) {
      // Never stored: nothing to remove from a store, so it goes at once.
      oh->noptions--;
      yrp_option_free(o);
      // The last option fills the gap, so order is not kept: deleting B from A B C D gives A D C.
      // If the deleted option was itself the last, this copies the slot onto itself and the next
      // line nulls it.
      oh->options[i] = oh->options[oh->noptions];
      oh->options[oh->noptions] = nullptr;
      continue; // examine the moved option in this slot
    }
    // The option stays in the list with its key and value; normal lookups skip it and
    // yrp_oh_get_deleted finds it.
    o->flags |= YRP_OPTION_DELETED;
    i++;
  }
}

yrp_oh_t *yrp_oh_duplicate(const yrp_oh_t *oh)
{
  if (oh == nullptr || oh->options == nullptr)
    return nullptr;
  // The copy holds deleted options and all states as they are, but its list flags start at 0, so
  // it does not count as persisted. With 10 options the array starts at 10 slots, and the tenth
  // append grows it to 17.
  yrp_oh_t *copy = yrp_options_alloc(oh->noptions);
  for (int i = 0; i < oh->noptions; i++)
    yrp_oh_add0(copy, yrp_option_dup(oh->options[i]));
  return copy;
}

void yrp_oh_copy(const char *id, const yrp_oh_t *source, yrp_oh_t *dest)
{
  if (dest == nullptr)
    return;
  // Added before the others, so in an empty dest a lookup finds this id ahead of any id option
  // copied from the source. It is NEW, while the copied options keep their states.
  yrp_option_add(dest, YRP_KEY_ID, id);
  if (source == nullptr || source->options == nullptr)
    return;
  for (int i = 0; i < source->noptions; i++) {
    const yrp_option_t *o = source->options[i];
    if (o->key > 0 && !is_deleted(o))
      yrp_oh_add0(dest, yrp_option_dup(o));
  }
}

void yrp_oh_sort(yrp_oh_t *oh)
{
  if (oh == nullptr || oh->options == nullptr || oh->noptions < 2)
    return;
  // std::sort promises no order among equal keys, so for a repeated key a different option may
  // come first afterwards and be the one that lookups return.
  std::sort(oh->options, oh->options + oh->noptions,
            [](const yrp_option_t *a, const yrp_option_t *b) { return a->key < b->key; });
}

void yrp_oh_saved(yrp_oh_t *oh)
{
  if (oh == nullptr || oh->options == nullptr)
    return;
  for (int i = 0; i < oh->noptions; i++) {
    yrp_option_t *o = oh->options[i];
    // Options marked deleted keep their state and mark. Those set to SAVED here are from now on
    // only marked by yrp_option_delete, no longer removed at once.
    if (o->key > 0 && !is_deleted(o))
      o->state = YRP_STATE_SAVED;
  }
}

int yrp_oh_persisted(const yrp_oh_t *oh)
{
  return oh != nullptr && (oh->flags & YRP_FLAG_PERSISTED) ? 1 : 0;
}

void yrp_option_add2pbuf2(pbuf_t **pbuf, int key, const void *bytes, int len)
{
  if (pbuf == nullptr)
    return;
  // A buffer made here frees its options itself. One supplied by the caller needs yrp_option_free
  // as its free function too, or the appended options are never released.
  if (*pbuf == nullptr)
    *pbuf = pbuf_create(4, 0, yrp_option_free);
  pbuf_append(*pbuf, yrp_option_create_string(key, bytes, len));
}

void yrp_option_add2pbuf(pbuf_t **pbuf, int key, const char *text)
{
  // Null text adds nothing and creates no buffer, unlike yrp_option_add, which stores an empty
  // value.
  if (text == nullptr)
    return;
  yrp_option_add2pbuf2(pbuf, key, text, (int)strlen(text));
}
