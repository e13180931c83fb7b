/*
 * storage.cpp - the stored-record codec.
 *
 * Every reader checks that what it is about to read lies wholly before
 * `end` before it touches a byte, and lengths are compared as unsigned
 * numbers against what remains, so a damaged or truncated record is
 * refused instead of read past. Numbers other than field keys and text
 * lengths are copied in host order (little-endian on the x86-64 target),
 * which is what stored files of earlier runs hold.
 */
#include "storage.h"

#include "connector_admin.h"
#include "connector.h"
#include "xlog.h"

#include <cstring>

namespace {

// The explicit template argument at each call fixes the stored width, whatever the type of the
// value passed: a time_t given to put_host<int64_t> takes eight bytes, and 5 given to
// put_host<int32_t> becomes 05 00 00 00 on the little-endian target.
template <typename T> void put_host(vbuf_t *vbuf, T value)
{
  vbuf_append2(vbuf, &value, (int)sizeof value);
}

// Copies through memcpy because numbers follow texts of arbitrary length and so may sit at
// unaligned addresses. There is no bounds check here; the caller must have established that
// sizeof(T) bytes remain.
template <typename T> T get_host(const char *p)
{
  T value;
  memcpy(&value, p, sizeof value);
  return value;
}

// Accepts a null p, so the result of a failed reader can be passed straight in. p <= end is tested
// before the subtraction, since a negative difference would turn into a huge size_t and pass.
bool have(const char *p, const char *end, size_t n)
{
  return p != nullptr && end != nullptr && p <= end && (size_t)(end - p) >= n;
}

// Keeps the low 16 bits only, so the caller has to limit the value first. 300 is written as 01 2C,
// high byte first, which storage_unpack_int2 reverses.
void put_be16(vbuf_t *vbuf, unsigned value)
{
  char b[2] = {(char)((value >> 8) & 0xFF), (char)(value & 0xFF)};
  vbuf_append2(vbuf, b, 2);
}

// Replaces a heap string with a copy of the bytes.
void set_string(char **target, const char *bytes, int len)
{
  // The old string is released before the copy is made, so bytes must not point into it, and
  // *target must be NULL or a heap string, never an uninitialised pointer.
  kjo_free(*target);
  *target = xstrndup(bytes, len);
}

void set_vbuf(vbuf_t *target, const char *bytes, int len)
{
  // Emptying the target first makes a repeated field replace the earlier value instead of being
  // appended to it.
  vbuf_init(target);
  vbuf_append2(target, bytes, len);
}

// The length at which a text longer than the 16-bit limit is cut: at most
// STORAGE_TEXT_MAX bytes, moved back to the start of a UTF-8 sequence that
// the cut would otherwise split. Texts that are not UTF-8 are cut at the
// limit.
int text_cut_length(const unsigned char *bytes, int len)
{
  if (len <= STORAGE_TEXT_MAX)
    return len;
  // bytes[at] is the first byte that would be dropped; if it is not a continuation byte
  // (10xxxxxx), the cut falls between characters. A UTF-8 sequence has at most four bytes, so its
  // start is at most three positions back. For a three-byte character starting at STORAGE_TEXT_MAX
  // - 1, the first test fails, the second finds the lead byte, and the whole character is left
  // out.
  for (int at = STORAGE_TEXT_MAX; at > STORAGE_TEXT_MAX - 4; at--) {
    if ((bytes[at] & 0xC0) != 0x80)
      return at;
  }
  // Four continuation bytes in a row cannot occur in UTF-8, so there is no character boundary to
  // respect.
  return STORAGE_TEXT_MAX;
}

} // namespace

/* ---- field writers ---- */

void storage_addfieldkey(vbuf_t *vbuf, int key)
{
  // The unsigned comparison sends negative keys to the long form as well. 255 cannot use the short
  // form because 0xFF is the byte that announces a long key.
  if ((unsigned)key <= 254) {
    vbuf_appendbyte(vbuf, (char)key);
    return;
  }
  // A long key is the marker 0xFF and then four bytes, highest first: 255 becomes FF 00 00 00 FF
  // and 300 becomes FF 00 00 01 2C.
  uint32_t k = (uint32_t)key;
  char b[5] = {(char)0xFF, (char)(k >> 24), (char)(k >> 16), (char)(k >> 8), (char)k};
  vbuf_append2(vbuf, b, 5);
}

// Neither width nor type is stored, so the reader has to know from the key that four bytes follow,
// and cannot step over a key it does not know.
void storage_packint(vbuf_t *vbuf, int key, int value)
{
  storage_addfieldkey(vbuf, key);
  put_host<int32_t>(vbuf, value);
}

void storage_packtime(vbuf_t *vbuf, int key, time_t value)
{
  storage_addfieldkey(vbuf, key);
  put_host<int64_t>(vbuf, value);
}

// Writes key, 32-bit host-order length and bytes, the form storage_extractvbuf and
// storage_unpackbuf read. It is not interchangeable with the 16-bit form of storage_addfield2.
void storage_packbuf2(vbuf_t *vbuf, int key, const void *data, int len)
{
  // An empty value leaves no trace, not even its key. After reading back, an empty field and an
  // absent one look the same.
  if (data == nullptr || len <= 0)
    return;
  storage_addfieldkey(vbuf, key);
  put_host<uint32_t>(vbuf, (uint32_t)len);
  vbuf_append2(vbuf, data, len);
}

void storage_packvbuf(vbuf_t *vbuf, int key, const vbuf_t *value)
{
  if (value != nullptr)
    storage_packbuf2(vbuf, key, value->ptr, (int)value->len);
}

void storage_packbuf(vbuf_t *vbuf, int key, const char *text)
{
  if (text != nullptr)
    storage_packbuf2(vbuf, key, text, (int)strlen(text));
}

// Writes key, 16-bit big-endian length and bytes, for the readers whose names end in _64k. As in
// storage_packbuf2, an empty text writes nothing.
void storage_addfield2(vbuf_t *vbuf, int key, const void *data, int len)
{
  if (data == nullptr || len <= 0)
    return;
  // Without the cut, put_be16 would store only the low bits of the length while all the bytes
  // followed, and the reader would take the rest of the text for further fields.
  if (len > STORAGE_TEXT_MAX) {
    int cut = text_cut_length(static_cast<const unsigned char *>(data), len);
    xlog(XF_GENERAL + XL_WARNING, "%s: text of field %d has %d bytes, cut to %d\n", __func__, key,
         len, cut);
    len = cut;
  }
  storage_addfieldkey(vbuf, key);
  put_be16(vbuf, (unsigned)len);
  vbuf_append2(vbuf, data, len);
}

void storage_addfield(vbuf_t *vbuf, int key, const char *text)
{
  if (text != nullptr)
    storage_addfield2(vbuf, key, text, (int)strlen(text));
}

void storage_addfield_vbuf(vbuf_t *vbuf, int key, const vbuf_t *value)
{
  if (value != nullptr)
    storage_addfield2(vbuf, key, value->ptr, (int)value->len);
}

// Writes key, one type byte, then the value in the form the type calls for. The type byte lets
// storage_extractfield find the end of the value without knowing the key.
void storage_packoption(vbuf_t *vbuf, const yrp_option_t *option)
{
  if (option == nullptr)
    return;
  storage_addfieldkey(vbuf, option->key);
  vbuf_appendbyte(vbuf, (char)option->valuetype);
  switch (option->valuetype) {
  case YRP_TYPE_INT:
    put_host<int32_t>(vbuf, option->u.value);
    break;
  case YRP_TYPE_TIME:
    put_host<int64_t>(vbuf, option->u.tm);
    break;
  case YRP_TYPE_INT64:
    put_host<int64_t>(vbuf, option->u.value64);
    break;
  default: {
    // Strings, and options without a value yet, carry their text.
    int len = 0;
    const char *text = yrp_option_get2(option, &len);
    // The length is written even when it is zero, unlike in storage_packbuf2: key and type are
    // already in the buffer, and the reader expects a length after a string type.
    put_host<uint32_t>(vbuf, (uint32_t)len);
    if (text != nullptr)
      vbuf_append2(vbuf, text, len);
  }
  }
}

/* ---- field readers ---- */

const char *storage_getfieldkey(const char *p, const char *end, int *key)
{
  *key = -1;
  // Two bytes are required even for a one-byte key, because a key is always followed by data. A
  // single byte left at the end is therefore refused.
  if (!have(p, end, 2))
    return nullptr;
  auto first = (unsigned char)p[0];
  if (first != 0xFF) {
    *key = first;
    return p + 1;
  }
  if (!have(p, end, 5))
    return nullptr;
  // Reading through unsigned char keeps bytes of 0x80 and above from being sign-extended. The
  // final cast to int restores keys that were negative when written.
  auto *u = reinterpret_cast<const unsigned char *>(p + 1);
  *key = (int)(((uint32_t)u[0] << 24) | ((uint32_t)u[1] << 16) | ((uint32_t)u[2] << 8) | u[3]);
  return p + 5;
}

// Result is 0 to 65535; the bytes 01 2C give 300. On failure *value is left as it was, so callers
// preset it.
const char *storage_unpack_int2(const char *p, const char *end, int *value)
{
  if (!have(p, end, 2))
    return nullptr;
  auto *u = reinterpret_cast<const unsigned char *>(p);
  *value = (u[0] << 8) | u[1];
  return p + 2;
}

const char *storage_unpack_int4(const char *p, const char *end, int *value)
{
  if (!have(p, end, 4))
    return nullptr;
  *value = get_host<int32_t>(p);
  return p + 4;
}

const char *storage_unpack_int8(const char *p, const char *end, int64_t *value)
{
  if (!have(p, end, 8))
    return nullptr;
  *value = get_host<int64_t>(p);
  return p + 8;
}

// Always eight bytes in the record, matching storage_packtime, whatever the width of time_t.
const char *storage_unpack_time_t(const char *p, const char *end, time_t *value)
{
  if (!have(p, end, 8))
    return nullptr;
  *value = (time_t)get_host<int64_t>(p);
  return p + 8;
}

// Four bytes, because the microseconds are written with storage_packint.
const char *storage_unpack_suseconds_t(const char *p, const char *end, suseconds_t *value)
{
  if (!have(p, end, 4))
    return nullptr;
  *value = (suseconds_t)get_host<int32_t>(p);
  return p + 4;
}

const char *storage_unpack_vbuf_64k(const char *p, const char *end, vbuf_t *value)
{
  int len = 0;
  p = storage_unpack_int2(p, end, &len);
  // Both the length and the whole text must fit before the target is touched, so a truncated field
  // leaves the old value in place.
  if (p == nullptr || !have(p, end, (size_t)len))
    return nullptr;
  set_vbuf(value, p, len);
  return p + len;
}

// Stores a new heap copy in *value and frees what was there, so *value must be NULL or a heap
// string on entry.
const char *storage_unpack_string_64k(const char *p, const char *end, char **value)
{
  int len = 0;
  p = storage_unpack_int2(p, end, &len);
  if (p == nullptr || !have(p, end, (size_t)len))
    return nullptr;
  set_string(value, p, len);
  return p + len;
}

const char *storage_extractvbuf(const char *p, const char *end, vbuf_t *value)
{
  if (!have(p, end, 4))
    return nullptr;
  uint32_t len = get_host<uint32_t>(p);
  p += 4;
  // The length is still unsigned here. FF FF FF FF counts as 4294967295 and fails the check;
  // converted to int first, it would be -1.
  if (!have(p, end, len))
    return nullptr;
  set_vbuf(value, p, (int)len);
  return p + len;
}

// Variant for members that stay NULL until they have a value.
const char *storage_extractvbufp(const char *p, const char *end, vbuf_t **value)
{
  if (!have(p, end, 4))
    return nullptr;
  uint32_t len = get_host<uint32_t>(p);
  // This looks ahead without moving p, so that a damaged field does not leave a newly created
  // empty buffer behind. storage_extractvbuf then reads the length again from the same position.
  if (!have(p + 4, end, len))
    return nullptr;
  if (*value == nullptr)
    *value = vbuf_create(0, 0);
  return storage_extractvbuf(p, end, *value);
}

// *key is set as soon as the key is read, even if the value then turns out to be truncated; only
// the returned pointer tells whether value is valid.
const char *storage_unpackbuf(const char *p, const char *end, int *key, vbuf_t *value)
{
  p = storage_getfieldkey(p, end, key);
  if (p == nullptr)
    return nullptr;
  return storage_extractvbuf(p, end, value);
}

// Reads an option field without allocating. For a string, field->text points into the record
// itself, is not terminated, and is valid only as long as the record's buffer; field->len gives
// its size.
const char *storage_extractfield(const char *p, const char *end, storage_field_t *field)
{
  *field = storage_field_t{};
  p = storage_getfieldkey(p, end, &field->key);
  // Also catches a null p from storage_getfieldkey, before the type byte is read.
  if (!have(p, end, 1))
    return nullptr;
  field->type = (unsigned char)*p++;
  switch (field->type) {
  case YRP_TYPE_INT: {
    int value = 0;
    p = storage_unpack_int4(p, end, &value);
    field->number = value;
    return p;
  }
  case YRP_TYPE_STRING: {
    if (!have(p, end, 4))
      return nullptr;
    uint32_t len = get_host<uint32_t>(p);
    p += 4;
    if (!have(p, end, len))
      return nullptr;
    field->text = p;
    field->len = (int)len;
    return p + len;
  }
  // Both types take eight bytes and share field->number; the caller tells them apart by
  // field->type.
  case YRP_TYPE_TIME:
  case YRP_TYPE_INT64:
    return storage_unpack_int8(p, end, &field->number);
  default:
    // Both readers of option fields log under the older one's name.
    xlog(XF_GENERAL + XL_INFO, "%s: unknown value type %d\n", "storage_extractoption", field->type);
    // The size of an unknown type is not known either, so the next field cannot be found and
    // reading has to stop.
    return nullptr;
  }
}

// Builds an option from what storage_extractfield finds, copying the position on. *option is NULL
// whenever the field could not be read, which the callers test before adding it to their list.
const char *storage_extractoption(const char *p, const char *end, yrp_option_t **option)
{
  *option = nullptr;
  storage_field_t f;
  p = storage_extractfield(p, end, &f);
  if (p == nullptr)
    return nullptr;
  switch (f.type) {
  case YRP_TYPE_INT:
    *option = yrp_option_create_int(f.key, (int)f.number);
    break;
  case YRP_TYPE_STRING:
    *option = yrp_option_create_string(f.key, f.text, f.len);
    break;
  case YRP_TYPE_TIME:
    *option = yrp_option_create_time(f.key, f.number);
    break;
  // Only YRP_TYPE_INT64 gets here, as storage_extractfield has refused any type outside the four
  // it knows.
  default:
    *option = yrp_option_create_int64(f.key, f.number);
    break;
  }
  return p;
}

/* ---- delivery-report records ---- */

void storage_pack_dlr(vbuf_t *vbuf, const dlr_t *dlr)
{
  if (dlr == nullptr)
    return;
  storage_pack_dlr_as(vbuf, dlr, dlr->flags);
}

// The flags follow the status word at the start of a packed record.
constexpr uint32_t kPackedDlrFlagsAt = sizeof(int32_t);

// Changes the flags of an already packed record in place, bytes 4 to 7, so the record need not be
// unpacked and its length stays the same. Returns -1 if the buffer is too short to hold status and
// flags.
int storage_repack_dlr_flags(vbuf_t *vbuf, int flags)
{
  if (vbuf == nullptr || vbuf->ptr == nullptr || vbuf->len < kPackedDlrFlagsAt + sizeof(int32_t))
    return -1;
  const int32_t v = flags;
  memcpy(vbuf->ptr + kPackedDlrFlagsAt, &v, sizeof v);
  return 0;
}

// Takes the flags from the argument instead of dlr->flags, so a record can be stored with other
// flags without changing dlr.
void storage_pack_dlr_as(vbuf_t *vbuf, const dlr_t *dlr, int flags)
{
  if (dlr == nullptr)
    return;
  // The fixed head is 48 bytes: status at 0, flags at 4, then five 64-bit times at 8, 16, 24, 32
  // and 40. storage_unpack_dlr and kPackedDlrFlagsAt rely on these offsets, so order and widths
  // must not change.
  put_host<int32_t>(vbuf, dlr->status);
  put_host<int32_t>(vbuf, flags);
  put_host<int64_t>(vbuf, dlr->created);
  put_host<int64_t>(vbuf, dlr->expires);
  put_host<int64_t>(vbuf, dlr->expired);
  put_host<int64_t>(vbuf, dlr->submitted);
  put_host<int64_t>(vbuf, dlr->donets);

  const typed_address_t *src = dlr->sourceaddrin;
  const typed_address_t *dst = dlr->destaddrin;
  storage_addfield(vbuf, DC_SOURCEADDR, dlr->sourceaddr);
  if (src != nullptr)
    storage_addfield_vbuf(vbuf, DC_SOURCEADDRIN, &src->address);
  // Written even when there is no typed address, with -1. Reading such a record back therefore
  // creates a typed_address_t holding -1 where the original had a null pointer.
  storage_packint(vbuf, DC_SOURCEADDRTON, src != nullptr ? (int)src->ton : -1);
  storage_packint(vbuf, DC_SOURCEADDRNPI, src != nullptr ? (int)src->npi : -1);
  storage_addfield(vbuf, DC_DESTADDR, dlr->destaddr);
  if (dst != nullptr)
    storage_addfield_vbuf(vbuf, DC_DESTADDRIN, &dst->address);
  storage_packint(vbuf, DC_DESTADDRTON, dst != nullptr ? (int)dst->ton : -1);
  storage_packint(vbuf, DC_DESTADDRNPI, dst != nullptr ? (int)dst->npi : -1);
  storage_addfield(vbuf, DC_KEYWORD, dlr->keyword);
  storage_addfield(vbuf, DC_KEYWORDIN, dlr->keywordin);
  storage_addfield(vbuf, DC_CONNECTORNAME, dlr->connectorname);
  storage_addfield(vbuf, DC_ROUTE, dlr->route);
  storage_addfield(vbuf, DC_XUSERNAME, dlr->xusername);
  storage_addfield(vbuf, DC_DLRADDRESS, dlr->dlraddress);
  storage_addfield(vbuf, DC_DLRPID, dlr->dlrpid);
  storage_packtime(vbuf, DC_DELAY_SECS, dlr->delay.tv_sec);
  storage_packint(vbuf, DC_DELAY_USECS, (int)dlr->delay.tv_usec);
  if (dlr->parts != nullptr) {
    // Each part is a field of its own under the same key; their order in the record is the order
    // of the list after reading.
    for (int i = 0; i < dlr->parts->used; i++)
      storage_addfield(vbuf, DC_PART, static_cast<const char *>(dlr->parts->ptr[i]));
  }
  storage_addfield(vbuf, DC_REMOTEIP, dlr->remoteip);
  for (int i = 0; i < dlr->options.noptions; i++) {
    const yrp_option_t *o = dlr->options.options[i];
    if (o == nullptr || o->key <= 0 || yrp_option_isdeleted(o))
      continue;
    // Two keys follow each other: DC_OPTION tells the record reader that an option comes next, and
    // storage_packoption then writes the option's own key.
    storage_addfieldkey(vbuf, DC_OPTION);
    storage_packoption(vbuf, o);
  }
}

// Reads fields in any order until the data ends. On -1 the fields read so far stay in dlr, so the
// caller still has to release it.
int dlr_unpack_options(dlr_t *dlr, const char *data, int len)
{
  const char *p = data;
  const char *end = data + len;
  while (p < end) {
    int key = -1;
    p = storage_getfieldkey(p, end, &key);
    if (p == nullptr)
      return -1;
    // A key above the known range ends reading with success and keeps what was read; its width is
    // unknown, so nothing after it can be reached. An unhandled key below that limit is treated as
    // damage instead.
    if (key > DC_REMOTEIP)
      return 0;
    int ivalue = 0;
    switch (key) {
    case DC_SOURCEADDR:
      p = storage_unpack_string_64k(p, end, &dlr->sourceaddr);
      break;
    case DC_SOURCEADDRIN:
    case DC_DESTADDRIN: {
      typed_address_t **ta = key == DC_SOURCEADDRIN ? &dlr->sourceaddrin : &dlr->destaddrin;
      if (*ta == nullptr)
        *ta = typed_address_create();
      p = storage_unpack_vbuf_64k(p, end, &(*ta)->address);
      break;
    }
    case DC_SOURCEADDRTON:
    case DC_SOURCEADDRNPI:
    case DC_DESTADDRTON:
    case DC_DESTADDRNPI: {
      p = storage_unpack_int4(p, end, &ivalue);
      bool source = key == DC_SOURCEADDRTON || key == DC_SOURCEADDRNPI;
      typed_address_t **ta = source ? &dlr->sourceaddrin : &dlr->destaddrin;
      // The address object is created only once the number has been read. TON, NPI and address may
      // come in any order, so whichever is first creates it.
      if (p != nullptr) {
        if (*ta == nullptr)
          *ta = typed_address_create();
        if (key == DC_SOURCEADDRTON || key == DC_DESTADDRTON)
          (*ta)->ton = (yrp_addrton_t)ivalue;
        else
          (*ta)->npi = (yrp_addrnpi_t)ivalue;
      }
      break;
    }
    case DC_DESTADDR:
      p = storage_unpack_string_64k(p, end, &dlr->destaddr);
      break;
    case DC_KEYWORD:
      p = storage_unpack_string_64k(p, end, &dlr->keyword);
      break;
    case DC_KEYWORDIN:
      p = storage_unpack_string_64k(p, end, &dlr->keywordin);
      break;
    case DC_CONNECTORNAME:
      p = storage_unpack_string_64k(p, end, &dlr->connectorname);
      break;
    case DC_ROUTE:
      p = storage_unpack_string_64k(p, end, &dlr->route);
      break;
    case DC_XUSERNAME:
      p = storage_unpack_string_64k(p, end, &dlr->xusername);
      break;
    case DC_DLRADDRESS:
      p = storage_unpack_string_64k(p, end, &dlr->dlraddress);
      break;
    case DC_DLRPID:
      p = storage_unpack_string_64k(p, end, &dlr->dlrpid);
      break;
    case DC_REMOTEIP:
      p = storage_unpack_string_64k(p, end, &dlr->remoteip);
      break;
    case DC_DELAY_SECS: {
      time_t secs = 0;
      p = storage_unpack_time_t(p, end, &secs);
      dlr->delay.tv_sec = secs;
      break;
    }
    case DC_DELAY_USECS: {
      suseconds_t usecs = 0;
      p = storage_unpack_suseconds_t(p, end, &usecs);
      dlr->delay.tv_usec = usecs;
      break;
    }
    case DC_PART: {
      // Must start as NULL, since set_string frees whatever the pointer holds.
      char *part = nullptr;
      p = storage_unpack_string_64k(p, end, &part);
      if (p != nullptr) {
        if (dlr->parts == nullptr)
          dlr->parts = pbuf_create(4, 0, nullptr);
        pbuf_append(dlr->parts, part);
      }
      break;
    }
    case DC_OPTION: {
      yrp_option_t *option = nullptr;
      p = storage_extractoption(p, end, &option);
      if (option != nullptr)
        yrp_oh_add0(&dlr->options, option);
      break;
    }
    default:
      return -1;
    }
    // One check for all cases: each reader returns NULL for a field that does not fit.
    if (p == nullptr)
      return -1;
  }
  return 0;
}

int storage_unpack_dlr(dlr_t *dlr, const char *data, int len)
{
  // The head is read below without further checks, so this length test is what keeps those reads
  // inside the data.
  if (dlr == nullptr || data == nullptr || len < STORAGE_DLR_HEADSIZE)
    return -1;
  const char *p = data;
  dlr->status = get_host<int32_t>(p);
  dlr->flags = get_host<int32_t>(p + 4);
  dlr->created = (time_t)get_host<int64_t>(p + 8);
  dlr->expires = (time_t)get_host<int64_t>(p + 16);
  dlr->expired = (time_t)get_host<int64_t>(p + 24);
  dlr->submitted = (time_t)get_host<int64_t>(p + 32);
  dlr->donets = (time_t)get_host<int64_t>(p + 40);
  return dlr_unpack_options(dlr, data + STORAGE_DLR_HEADSIZE, len - STORAGE_DLR_HEADSIZE);
}

/* ---- address-pool sessions ---- */

void storage_pack_sat(vbuf_t *vbuf, const satentry_t *entry, const vbuf_t *destaddr,
                      const vbuf_t *poolname)
{
  if (entry == nullptr)
    return;
  // Head of 12 bytes: expiry at 0, charset at 8. The numbered fields after it all have 32-bit
  // lengths, and empty ones are omitted.
  put_host<int64_t>(vbuf, entry->expire);
  put_host<int32_t>(vbuf, entry->origmessage_charset);
  // Key 0 is the address passed by the caller, while key 3 is the entry's own destaddr; the two
  // must not be swapped.
  storage_packvbuf(vbuf, 0, destaddr);
  storage_packvbuf(vbuf, 1, entry->destfullname);
  storage_packvbuf(vbuf, 2, &entry->messageid);
  storage_packvbuf(vbuf, 3, &entry->destaddr);
  storage_packvbuf(vbuf, 4, entry->origmessage);
  storage_packvbuf(vbuf, 5, poolname);
  storage_packvbuf(vbuf, 6, &entry->reference);
  storage_packvbuf(vbuf, 7, entry->references);
  storage_packvbuf(vbuf, 8, entry->route);
  storage_packvbuf(vbuf, 9, &entry->sat_sourceaddr);
  storage_packvbuf(vbuf, 10, &entry->sourceaddr);
  storage_packvbuf(vbuf, 11, entry->sourcefullname);
  storage_packvbuf(vbuf, 12, entry->subject);
  storage_packvbuf(vbuf, 13, &entry->username);
}

int sat_unpack_options(const char *p, const char *end, satentry_t *entry, vbuf_t *destaddr,
                       vbuf_t *poolname)
{
  // Takes the fields whose output pointer is null, so that p still moves past them. Errors leave
  // the loop by break rather than return so that this buffer is freed.
  vbuf_t scratch;
  vbuf_init0(&scratch);
  int rc = 0;
  while (p < end) {
    int key = -1;
    p = storage_getfieldkey(p, end, &key);
    if (p == nullptr) {
      rc = -1;
      break;
    }
    // A key above 13, or fewer than four bytes where a length should be, ends the list with
    // success. A length that reaches past the end is damage: a field claiming 100 bytes with 10
    // left gives -1.
    if (key > 13 || !have(p, end, 4))
      break;
    switch (key) {
    case 0:
      p = storage_extractvbuf(p, end, destaddr != nullptr ? destaddr : &scratch);
      break;
    case 1:
      p = storage_extractvbufp(p, end, &entry->destfullname);
      break;
    case 2:
      p = storage_extractvbuf(p, end, &entry->messageid);
      break;
    case 3:
      p = storage_extractvbuf(p, end, &entry->destaddr);
      break;
    case 4:
      p = storage_extractvbufp(p, end, &entry->origmessage);
      break;
    case 5:
      p = storage_extractvbuf(p, end, poolname != nullptr ? poolname : &scratch);
      break;
    case 6:
      p = storage_extractvbuf(p, end, &entry->reference);
      break;
    case 7:
      p = storage_extractvbufp(p, end, &entry->references);
      break;
    case 8:
      p = storage_extractvbufp(p, end, &entry->route);
      break;
    case 9:
      p = storage_extractvbuf(p, end, &entry->sat_sourceaddr);
      break;
    case 10:
      p = storage_extractvbuf(p, end, &entry->sourceaddr);
      break;
    case 11:
      p = storage_extractvbufp(p, end, &entry->sourcefullname);
      break;
    case 12:
      p = storage_extractvbufp(p, end, &entry->subject);
      break;
    default:
      p = storage_extractvbuf(p, end, &entry->username);
      break;
    }
    if (p == nullptr) {
      rc = -1;
      break;
    }
  }
  vbuf_freeptr(&scratch);
  return rc;
}

satentry_t *storage_unpack_sat(const char *data, int len, vbuf_t *poolname, vbuf_t *destaddr)
{
  if (data == nullptr || len < 12)
    return nullptr;
  satentry_t *entry = satentry_create();
  entry->expire = (time_t)get_host<int64_t>(data);
  entry->origmessage_charset = get_host<int32_t>(data + 8);
  // The output buffers are filled while reading, so after a NULL result poolname and destaddr may
  // hold values from the refused record.
  if (sat_unpack_options(data + 12, data + len, entry, destaddr, poolname) != 0) {
    xlog(XF_SAT + XL_WARNING, "%s: corrupt entry, ignored\n", __func__);
    satentry_free(entry);
    return nullptr;
  }
  return entry;
}

/* ---- keyword sessions ---- */

void storage_pack_kwsession(vbuf_t *vbuf, const kwsession_t *session)
{
  if (session == nullptr)
    return;
  const routetarget_t *target = session->target;
  // Head of 16 bytes: expiry at 0, lifetime at 8, and the target's lb as 0 or 1 at 12.
  put_host<int64_t>(vbuf, session->expires);
  put_host<int32_t>(vbuf, session->lifetime);
  put_host<int32_t>(vbuf, target != nullptr && target->lb ? 1 : 0);
  storage_packvbuf(vbuf, 0, &session->destaddr);
  storage_packvbuf(vbuf, 2, &session->sourceaddr);
  if (target == nullptr)
    return;
  storage_packvbuf(vbuf, 4, &target->username);
  // Connectors are stored by name, one field of key 3 each, because a pointer would mean nothing
  // to a later run.
  if (target->outs != nullptr) {
    for (int i = 0; i < target->outs->used; i++) {
      auto *c = static_cast<const connector_t *>(target->outs->ptr[i]);
      if (c != nullptr)
        storage_packbuf(vbuf, 3, connector_getname(c));
    }
  }
  if (target->options != nullptr) {
    for (int i = 0; i < target->options->used; i++) {
      auto *o = static_cast<const yrp_option_t *>(target->options->ptr[i]);
      if (o == nullptr)
        continue;
      // Key 1 announces an option, whose own key follows, as DC_OPTION does in delivery-report
      // records.
      storage_addfieldkey(vbuf, 1);
      storage_packoption(vbuf, o);
    }
  }
}

int kwsession_unpack_options(const char *p, const char *end, kwsession_t *session)
{
  // storage_unpack_kwsession has already set a target to hold lb; this serves a session that
  // arrives without one.
  if (session->target == nullptr)
    session->target = routetarget_create();
  routetarget_t *target = session->target;
  vbuf_t name;
  vbuf_init0(&name);
  int rc = 0;
  while (p < end) {
    int key = -1;
    p = storage_getfieldkey(p, end, &key);
    // Here an unreadable key ends the loop with success, just like an unknown one; only a damaged
    // value gives -1. sat_unpack_options reports an unreadable key as an error.
    if (p == nullptr || key > 4)
      break;
    switch (key) {
    case 0:
      p = storage_extractvbuf(p, end, &session->destaddr);
      break;
    case 1: {
      yrp_option_t *option = nullptr;
      p = storage_extractoption(p, end, &option);
      if (option != nullptr) {
        if (target->options == nullptr)
          target->options = pbuf_create(4, 0, yrp_option_free);
        pbuf_append(target->options, option);
      }
      break;
    }
    case 2:
      p = storage_extractvbuf(p, end, &session->sourceaddr);
      break;
    case 3:
      p = storage_extractvbuf(p, end, &name);
      // name is reused for each connector, and holds a valid name only if the extraction
      // succeeded.
      if (p != nullptr)
        rle_addout(target, vbuf_tostring(&name), nullptr);
      break;
    default:
      p = storage_extractvbuf(p, end, &target->username);
      break;
    }
    if (p == nullptr) {
      rc = -1;
      break;
    }
  }
  vbuf_freeptr(&name);
  return rc;
}

kwsession_t *storage_unpack_kwsession(const char *data, int len)
{
  if (data == nullptr || len < 16)
    return nullptr;
  kwsession_t *session = kwsession_create0();
  // The target has to exist before the fields are read, because lb comes from the head.
  session->target = routetarget_create();
  session->expires = (time_t)get_host<int64_t>(data);
  session->lifetime = get_host<int32_t>(data + 8);
  session->target->lb = get_host<int32_t>(data + 12) & 1;
  if (kwsession_unpack_options(data + 16, data + len, session) != 0) {
    kwsession_free2(session, 0);
    return nullptr;
  }
  return session;
}

/* ---- connector state ---- */

void storage_pack_connectorstate(vbuf_t *vbuf, const connectorstate_t *state)
{
  // Flags of zero produce an empty record.
  if (state != nullptr && state->flags != 0)
    storage_packint(vbuf, CSKEY_FLAGS, state->flags);
}

int storage_unpack_connectorstate(const char *data, int len, connectorstate_t *state)
{
  if (data == nullptr || state == nullptr)
    return -1;
  const char *p = data;
  const char *end = data + len;
  // With no data the loop does not run and the result is 0 with state->flags unchanged, so the
  // caller must preset the flags to tell that nothing was stored.
  while (p < end) {
    int key = -1;
    p = storage_getfieldkey(p, end, &key);
    if (p == nullptr)
      return -1;
    // The value of an unknown key has no stored length, so reading stops here and keeps the flags
    // found so far.
    if (key != CSKEY_FLAGS)
      return 0;
    int flags = 0;
    p = storage_unpack_int4(p, end, &flags);
    if (p == nullptr)
      return -1;
    state->flags = flags;
  }
  return 0;
}

/* ---- correlation-store entries ---- */

void storage_pack_kwentry(vbuf_t *vbuf, const kwentry_t *entry)
{
  // Numbers are written as decimal text, so every field has the same key, length and bytes form
  // and a reader can step over keys it does not know. The key the entry is filed under is not
  // written; storage_unpack_kwstore_entries gets it as an argument.
  if (entry == nullptr)
    return;
  char num[32];
  storage_packvbuf(vbuf, YRP_KEY_ID, &entry->qeid_s);
  storage_packbuf(vbuf, YRP_KEY_MESSAGEIDIN, entry->kw);
  storage_packbuf(vbuf, YRP_KEY_SOURCEADDR, entry->source_out);
  storage_packbuf(vbuf, YRP_KEY_DESTADDR, entry->dest_out);
  storage_packbuf(vbuf, YRP_KEY_SMSCID, entry->kw_out);
  // A negative dlr is left out, and so is a zero sent_at below; the reader then keeps what
  // kwentry_create_with_key set.
  if (entry->dlr >= 0) {
    snprintf(num, sizeof num, "%d", entry->dlr);
    storage_packbuf(vbuf, YRP_KEY_DLR, num);
  }
  if (entry->sent_at != 0) {
    snprintf(num, sizeof num, "%ld", (long)entry->sent_at);
    storage_packbuf(vbuf, YRP_KEY_ENDSECS, num);
  }
  // Field 0 marks the end of the entry, which lets several entries stand one after another. It
  // needs a byte of content because storage_packbuf2 drops empty values; it comes out as 00 01 00
  // 00 00 58.
  storage_packbuf2(vbuf, 0, "X", 1);
}

// Collects fields in current and moves it to the list when field 0 arrives. Returns NULL only for
// missing input; otherwise a list, which may be empty.
pbuf_t *storage_unpack_kwstore_entries(const char *data, int len, const vbuf_t *key)
{
  if (data == nullptr || len <= 0)
    return nullptr;
  pbuf_t *entries = pbuf_create(4, 0, kwentry_free);
  kwentry_t *current = kwentry_create_with_key(key);
  vbuf_t value;
  vbuf_init0(&value);
  const char *p = data;
  const char *end = data + len;
  for (;;) {
    int field = -1;
    p = storage_unpackbuf(p, end, &field, &value);
    // The normal end of the data and a damaged field both arrive here. Entries already completed
    // are kept either way.
    if (p == nullptr)
      break;
    switch (field) {
    case YRP_KEY_ID:
      vbuf_init(&current->qeid_s);
      vbuf_appendbuf(&current->qeid_s, &value);
      break;
    case YRP_KEY_MESSAGEIDIN:
      set_string(&current->kw, value.ptr, (int)value.len);
      break;
    case YRP_KEY_SOURCEADDR:
      set_string(&current->source_out, value.ptr, (int)value.len);
      break;
    case YRP_KEY_DESTADDR:
      set_string(&current->dest_out, value.ptr, (int)value.len);
      break;
    case YRP_KEY_SMSCID:
      set_string(&current->kw_out, value.ptr, (int)value.len);
      break;
    case YRP_KEY_DLR:
      current->dlr = vbuf_atoi(&value, 0);
      break;
    case YRP_KEY_ENDSECS:
      current->sent_at = (time_t)vbuf_atoi64(&value, 0);
      break;
    case 0:
      pbuf_append(entries, current);
      // A new entry is started at once, so current is never null while fields are being read.
      current = kwentry_create_with_key(key);
      break;
    default:
      break;
    }
  }
  // Whatever is in current now never got its end marker: the spare entry after the last one, or an
  // entry cut off halfway. It is not in the list, so it is freed here.
  kwentry_free(current);
  vbuf_freeptr(&value);
  return entries;
}
