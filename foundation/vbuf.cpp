/*
 * vbuf.cpp - the growable, always NUL-terminated byte buffer.
 *
 * Storage moves through three states: the 16-byte inline store `abuf`, a
 * block the buffer does not own (caller storage, or `abuf` after
 * vbuf_steal; flag bit 0), and an owned heap block. Only the last is ever
 * reallocated or freed; the first two are copied into a fresh heap block
 * the moment they would have to grow. Growth always leaves room for the
 * terminating NUL, and a capacity that would be filled exactly is already
 * enlarged, so `ptr[len]` is always writable.
 */
#include "vbuftype.h"

#include <cctype>
#include <cerrno>
#include <climits>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

// Provides a byte buffer that starts inside its own struct and moves to the heap as text is added.
// The text and number appends end in vbuf_append2 or the short cut in vbuf_appendbyte: the length
// is cut to the limit, vbuf_ensure makes room, the bytes are stored and the NUL is put back. A
// buffer has to be initialised before use, and vbuf_freeptr releases its storage but not the
// struct. The number caches are the state shared between buffers; vbuf_init_cache can fill them
// early and vbuf_cleanup empties them.
char *vbuf_int2[100];
// Slots hold zero-padded text, "007" at index 7 here and "07" in the two-digit table, and stay
// NULL until a number is first formatted.
char *vbuf_int3[1000];
const char basis_hex[17] = "0123456789ABCDEF";
// Entries are pairs without a terminating NUL, so they must be copied with a length of 2.
const char vbuf_hex[256][2] = {
    {'0','0'}, {'0','1'}, {'0','2'}, {'0','3'}, {'0','4'}, {'0','5'}, {'0','6'}, {'0','7'},
    {'0','8'}, {'0','9'}, {'0','A'}, {'0','B'}, {'0','C'}, {'0','D'}, {'0','E'}, {'0','F'},
    {'1','0'}, {'1','1'}, {'1','2'}, {'1','3'}, {'1','4'}, {'1','5'}, {'1','6'}, {'1','7'},
    {'1','8'}, {'1','9'}, {'1','A'}, {'1','B'}, {'1','C'}, {'1','D'}, {'1','E'}, {'1','F'},
    {'2','0'}, {'2','1'}, {'2','2'}, {'2','3'}, {'2','4'}, {'2','5'}, {'2','6'}, {'2','7'},
    {'2','8'}, {'2','9'}, {'2','A'}, {'2','B'}, {'2','C'}, {'2','D'}, {'2','E'}, {'2','F'},
    {'3','0'}, {'3','1'}, {'3','2'}, {'3','3'}, {'3','4'}, {'3','5'}, {'3','6'}, {'3','7'},
    {'3','8'}, {'3','9'}, {'3','A'}, {'3','B'}, {'3','C'}, {'3','D'}, {'3','E'}, {'3','F'},
    {'4','0'}, {'4','1'}, {'4','2'}, {'4','3'}, {'4','4'}, {'4','5'}, {'4','6'}, {'4','7'},
    {'4','8'}, {'4','9'}, {'4','A'}, {'4','B'}, {'4','C'}, {'4','D'}, {'4','E'}, {'4','F'},
    {'5','0'}, {'5','1'}, {'5','2'}, {'5','3'}, {'5','4'}, {'5','5'}, {'5','6'}, {'5','7'},
    {'5','8'}, {'5','9'}, {'5','A'}, {'5','B'}, {'5','C'}, {'5','D'}, {'5','E'}, {'5','F'},
    {'6','0'}, {'6','1'}, {'6','2'}, {'6','3'}, {'6','4'}, {'6','5'}, {'6','6'}, {'6','7'},
    {'6','8'}, {'6','9'}, {'6','A'}, {'6','B'}, {'6','C'}, {'6','D'}, {'6','E'}, {'6','F'},
    {'7','0'}, {'7','1'}, {'7','2'}, {'7','3'}, {'7','4'}, {'7','5'}, {'7','6'}, {'7','7'},
    {'7','8'}, {'7','9'}, {'7','A'}, {'7','B'}, {'7','C'}, {'7','D'}, {'7','E'}, {'7','F'},
    {'8','0'}, {'8','1'}, {'8','2'}, {'8','3'}, {'8','4'}, {'8','5'}, {'8','6'}, {'8','7'},
    {'8','8'}, {'8','9'}, {'8','A'}, {'8','B'}, {'8','C'}, {'8','D'}, {'8','E'}, {'8','F'},
    {'9','0'}, {'9','1'}, {'9','2'}, {'9','3'}, {'9','4'}, {'9','5'}, {'9','6'}, {'9','7'},
    {'9','8'}, {'9','9'}, {'9','A'}, {'9','B'}, {'9','C'}, {'9','D'}, {'9','E'}, {'9','F'},
    {'A','0'}, {'A','1'}, {'A','2'}, {'A','3'}, {'A','4'}, {'A','5'}, {'A','6'}, {'A','7'},
    {'A','8'}, {'A','9'}, {'A','A'}, {'A','B'}, {'A','C'}, {'A','D'}, {'A','E'}, {'A','F'},
    {'B','0'}, {'B','1'}, {'B','2'}, {'B','3'}, {'B','4'}, {'B','5'}, {'B','6'}, {'B','7'},
    {'B','8'}, {'B','9'}, {'B','A'}, {'B','B'}, {'B','C'}, {'B','D'}, {'B','E'}, {'B','F'},
    {'C','0'}, {'C','1'}, {'C','2'}, {'C','3'}, {'C','4'}, {'C','5'}, {'C','6'}, {'C','7'},
    {'C','8'}, {'C','9'}, {'C','A'}, {'C','B'}, {'C','C'}, {'C','D'}, {'C','E'}, {'C','F'},
    {'D','0'}, {'D','1'}, {'D','2'}, {'D','3'}, {'D','4'}, {'D','5'}, {'D','6'}, {'D','7'},
    {'D','8'}, {'D','9'}, {'D','A'}, {'D','B'}, {'D','C'}, {'D','D'}, {'D','E'}, {'D','F'},
    {'E','0'}, {'E','1'}, {'E','2'}, {'E','3'}, {'E','4'}, {'E','5'}, {'E','6'}, {'E','7'},
    {'E','8'}, {'E','9'}, {'E','A'}, {'E','B'}, {'E','C'}, {'E','D'}, {'E','E'}, {'E','F'},
    {'F','0'}, {'F','1'}, {'F','2'}, {'F','3'}, {'F','4'}, {'F','5'}, {'F','6'}, {'F','7'},
    {'F','8'}, {'F','9'}, {'F','A'}, {'F','B'}, {'F','C'}, {'F','D'}, {'F','E'}, {'F','F'},
};

// Writable because vbuf_tostring returns a plain char pointer; it is shared by all callers, so
// nobody may write to it.
static char vbuf_empty[1];

static inline bool vbuf_is_borrowed(const vbuf_t *vbuf)
{
  // A fresh buffer uses the inline store without the flag being set, so the address has to be
  // compared too.
  return vbuf->ptr == vbuf->abuf || (vbuf->flags & VBUF_NOTOWNED);
}

/* Pointer p lies inside the buffer's current storage (an append of the
 * buffer's own bytes must survive the storage moving). */
static inline bool vbuf_inside(const vbuf_t *vbuf, const void *p)
{
  const char *c = static_cast<const char *>(p);
  return vbuf->ptr != nullptr && c >= vbuf->ptr && c < vbuf->ptr + vbuf->size;
}

// Wipes the struct without freeing, so calling it on a buffer that owns a heap block would leak
// the block. Size 100 gives chunk 50, and vbuf_ensure then allocates 150 bytes; sizes up to 16
// stay inline.
void vbuf_init3(vbuf_t *vbuf, int size, int chunksize)
{
  if (vbuf == nullptr)
    return;
  if (size < 16)
    size = 16;
  if (chunksize <= 0)
    chunksize = size / 2;
  if (chunksize < 32)
    chunksize = 32;
  memset(vbuf, 0, sizeof *vbuf);
  vbuf->chunksize = (uint32_t)chunksize;
  // The pointer leads into the struct itself, so a vbuf_t must not be copied or moved bytewise
  // while it uses the inline store.
  vbuf->ptr = vbuf->abuf;
  vbuf->size = sizeof vbuf->abuf;
  if (size > 16)
    vbuf_ensure(vbuf, (unsigned)size);
}

void vbuf_init0(vbuf_t *vbuf)
{
  vbuf_init3(vbuf, 0, 0);
}

// The caller keeps ownership of buf and must keep it alive while the buffer uses it. Once the text
// outgrows it the buffer moves to the heap, so the result has to be read through `ptr`, not
// through buf.
void vbuf_initbuf(vbuf_t *vbuf, char *buf, int size)
{
  vbuf_init0(vbuf);
  if (vbuf == nullptr || buf == nullptr || size <= 0)
    return;
  vbuf->ptr = buf;
  vbuf->size = (uint32_t)size;
  vbuf->flags |= VBUF_NOTOWNED;
  buf[0] = '\0';
}

vbuf_t *vbuf_create(int size, int chunksize)
{
  vbuf_t *vbuf = static_cast<vbuf_t *>(kjo_malloc(sizeof(vbuf_t)));
  vbuf_init3(vbuf, size, chunksize);
  return vbuf;
}

vbuf_t *vbuf_createbuf2(const void *buf, int len)
{
  if (buf == nullptr || len < 0)
    len = 0;
  vbuf_t *vbuf = vbuf_create(len + 1, 0);
  vbuf_append2(vbuf, buf, len);
  return vbuf;
}

vbuf_t *vbuf_createbuf(const char *buf)
{
  return vbuf_createbuf2(buf, buf ? (int)strlen(buf) : 0);
}

// Empties the text but keeps the storage and its capacity for reuse.
void vbuf_init(vbuf_t *vbuf)
{
  if (vbuf == nullptr || vbuf->ptr == nullptr)
    return;
  vbuf->len = 0;
  vbuf->ptr[0] = '\0';
}

// Leaves `ptr` unchanged, so the buffer must be initialised again or given new storage before
// further use, and an owned block must not be released twice.
void vbuf_freeptr(vbuf_t *vbuf)
{
  if (vbuf == nullptr || vbuf->ptr == nullptr || vbuf_is_borrowed(vbuf))
    return;
  kjo_free(vbuf->ptr);
}

void vbuf_destroy(vbuf_t *vbuf)
{
  if (vbuf == nullptr)
    return;
  vbuf_freeptr(vbuf);
  kjo_free(vbuf);
}

// Takes over buf, which must come from the allocator that kjo_free and kjo_realloc serve. Other
// functions read or write `ptr[len]`, so buf needs a NUL after its len bytes.
void vbuf_replaceptr(vbuf_t *vbuf, char *buf, int len)
{
  if (vbuf == nullptr)
    return;
  vbuf_freeptr(vbuf);
  vbuf->ptr = buf;
  vbuf->size = (uint32_t)len;
  vbuf->len = (uint32_t)len;
  vbuf->flags &= ~VBUF_NOTOWNED;
}

// The caller owns the returned heap text in each case: an owned block is handed over, borrowed
// storage is copied. The buffer is left empty and usable.
char *vbuf_steal(vbuf_t *vbuf)
{
  if (vbuf == nullptr)
    return nullptr;
  if (vbuf->ptr == nullptr)
    return xstrdup("");
  char *out;
  if (!vbuf_is_borrowed(vbuf)) {
    out = vbuf->ptr;
    vbuf->ptr = vbuf->abuf;
    vbuf->size = sizeof vbuf->abuf;
    vbuf->flags |= VBUF_NOTOWNED;
  } else {
    out = xstrndup(vbuf->ptr, (int)vbuf->len);
  }
  vbuf->len = 0;
  vbuf->ptr[0] = '\0';
  return out;
}

// Here len is the number of bytes to add, not a total. With the 16-byte inline store 14 characters
// fit; a 15th makes needed 16, which is not below the size, and moves the text to 32 bytes.
int vbuf_ensure(vbuf_t *vbuf, unsigned len)
{
  // Summed in 64 bits, since two 32-bit lengths could wrap around and pass for a small request.
  uint64_t needed = (uint64_t)vbuf->len + len + 1;
  if (vbuf->ptr != nullptr && vbuf->size > needed)
    return 0;
  uint32_t chunk = vbuf->chunksize >= 32 ? vbuf->chunksize : 32;
  uint64_t newsize = (uint64_t)chunk * (needed / chunk + 1);
  if (newsize > UINT32_MAX) {
    fprintf(stderr, "vbuf_ensure: buffer of %llu bytes exceeds the 4 GB limit\n",
            (unsigned long long)needed);
    abort();
  }
  if (vbuf->ptr == nullptr) {
    vbuf->ptr = static_cast<char *>(kjo_calloc(1, (size_t)newsize));
    vbuf->flags &= ~VBUF_NOTOWNED;
  } else if (vbuf_is_borrowed(vbuf)) {
    char *p = static_cast<char *>(kjo_malloc((size_t)newsize));
    // Copying the whole old size cannot overrun the new block: this point is reached only when
    // size is at most needed, and newsize is larger than needed.
    memcpy(p, vbuf->ptr, vbuf->size);
    vbuf->ptr = p;
    vbuf->flags &= ~VBUF_NOTOWNED;
  } else {
    vbuf->ptr = static_cast<char *>(kjo_realloc(vbuf->ptr, (size_t)newsize));
  }
  vbuf->size = (uint32_t)newsize;
  return 0;
}

// Unlike vbuf_ensure this takes the wanted total length and turns it into the part still missing.
int vbuf_ensurelen(vbuf_t *vbuf, int len)
{
  unsigned more = len > (int)vbuf->len ? (unsigned)len - vbuf->len : 0;
  return vbuf_ensure(vbuf, more);
}

// Gives the caller room to write len bytes directly. The length stays 0, so the caller has to set
// it afterwards.
char *vbuf_ensuredptr(vbuf_t *vbuf, int len)
{
  if (vbuf == nullptr)
    return nullptr;
  vbuf_init(vbuf);
  vbuf_ensure(vbuf, len > 0 ? (unsigned)len : 0);
  // vbuf_init skips a buffer without storage, so an old length could still be there.
  vbuf->len = 0;
  vbuf->ptr[0] = '\0';
  return vbuf->ptr;
}

// 0 or less means no limit. Text already longer is not cut; it only stops growing through the
// functions that ask vbuf_room.
void vbuf_setmaxlen(vbuf_t *vbuf, int maxlen)
{
  vbuf->maxlen = maxlen > 0 ? (uint32_t)maxlen : 0;
}

/* How many of len bytes may still be added under maxlen. */
static inline int vbuf_room(const vbuf_t *vbuf, int len)
{
  if (vbuf->maxlen == 0)
    return len;
  if (vbuf->len >= vbuf->maxlen)
    return 0;
  // With a limit of 10 and a length of 8, an append of 5 bytes is cut to 2.
  uint32_t room = vbuf->maxlen - vbuf->len;
  return (uint32_t)len > room ? (int)room : len;
}

// Returns the total length, not the number of bytes added, so a cut append shows only by comparing
// lengths. A negative len means that ptr is NUL-terminated.
int vbuf_append2(vbuf_t *vbuf, const void *ptr, int len)
{
  if (vbuf == nullptr)
    return 0;
  if (ptr == nullptr || len == 0)
    return (int)vbuf->len;
  if (len < 0)
    len = (int)strlen(static_cast<const char *>(ptr));
  len = vbuf_room(vbuf, len);
  if (len == 0)
    return (int)vbuf->len;
  size_t self_off = 0;
  bool self = vbuf_inside(vbuf, ptr);
  // Growing may free the old block and leave ptr dangling, so the position is kept as an offset
  // and turned back into a pointer afterwards.
  if (self)
    self_off = (size_t)(static_cast<const char *>(ptr) - vbuf->ptr);
  vbuf_ensure(vbuf, (unsigned)len);
  if (self)
    ptr = vbuf->ptr + self_off;
  memmove(vbuf->ptr + vbuf->len, ptr, (size_t)len);
  vbuf->len += (uint32_t)len;
  vbuf->ptr[vbuf->len] = '\0';
  return (int)vbuf->len;
}

int vbuf_append(vbuf_t *vbuf, const char *ptr)
{
  if (ptr == nullptr || *ptr == '\0')
    return vbuf ? (int)vbuf->len : 0;
  return vbuf_append2(vbuf, ptr, (int)strlen(ptr));
}

int vbuf_appendbuf(vbuf_t *vbuf, const vbuf_t *other)
{
  if (other == nullptr || other->ptr == nullptr)
    return vbuf ? (int)vbuf->len : 0;
  return vbuf_append2(vbuf, other->ptr, (int)other->len);
}

int vbuf_appendbyte(vbuf_t *vbuf, char ch)
{
  // Formatting appends byte by byte: with room left and no limit the
  // byte is stored in place, without the general path's checks.
  if (vbuf != nullptr && vbuf->maxlen == 0 && vbuf->ptr != nullptr &&
      (uint64_t)vbuf->len + 2 < vbuf->size) {
    vbuf->ptr[vbuf->len++] = ch;
    vbuf->ptr[vbuf->len] = '\0';
    return (int)vbuf->len;
  }
  return vbuf_append2(vbuf, &ch, 1);
}

int vbuf_memset(vbuf_t *vbuf, int c, int len)
{
  if (len <= 0)
    return (int)vbuf->len;
  len = vbuf_room(vbuf, len);
  if (len == 0)
    return (int)vbuf->len;
  vbuf_ensure(vbuf, (unsigned)len);
  memset(vbuf->ptr + vbuf->len, c, (size_t)len);
  vbuf->len += (uint32_t)len;
  vbuf->ptr[vbuf->len] = '\0';
  return (int)vbuf->len;
}

int vbuf_appendint(vbuf_t *vbuf, long val)
{
  // A width of -1 asks for the natural form without padding.
  return vbuf_appendint0(vbuf, (int64_t)val, -1);
}

int vbuf_appendint64(vbuf_t *vbuf, int64_t val)
{
  return vbuf_appendint0(vbuf, val, -1);
}

/* Decimal with an optional minimum width (sign included, zero padded).
 * Values 0-99 and 0-999 come from the number caches; a cache slot that is
 * still empty is filled with the text formatted here. */
int vbuf_appendint0(vbuf_t *vbuf, int64_t val, int width)
{
  if (vbuf == nullptr)
    return 0;
  bool natural = width < 0;
  // The cap keeps the padded text within the 272-byte work area; a larger width appends nothing.
  if (width > 254)
    return (int)vbuf->len;
  if (val >= 0 && val < 10 && (natural || width == 1))
    return vbuf_appendbyte(vbuf, (char)('0' + val));

  char **slot = nullptr;
  if (width == 2 && val >= 0 && val <= 99)
    slot = &vbuf_int2[val];
  else if (width == 3 && val >= 0 && val <= 999)
    slot = &vbuf_int3[val];
  else if (natural && val >= 10 && val <= 99)
    slot = &vbuf_int2[val];
  else if (natural && val >= 100 && val <= 999)
    slot = &vbuf_int3[val];
  // The caches are shared by every thread: a slot is read and filled
  // atomically, and a text formatted by a thread that lost the race to
  // fill it is freed again.
  const char *cached = slot != nullptr ? __atomic_load_n(slot, __ATOMIC_ACQUIRE) : nullptr;
  // A two-digit text has its NUL at index 2 and a three-digit text has a digit there, which gives
  // the length without strlen.
  if (cached != nullptr)
    return vbuf_append2(vbuf, cached, cached[2] ? 3 : 2);

  char area[272];
  char *end = area + sizeof area;
  char *p = end;
  // Work on the magnitude as unsigned so that INT64_MIN formats correctly.
  uint64_t mag = val < 0 ? (uint64_t)0 - (uint64_t)val : (uint64_t)val;
  do {
    *--p = (char)('0' + mag % 10);
    mag /= 10;
  } while (mag != 0);
  int sign = val < 0 ? 1 : 0;
  // The sign takes one place of the width, so -5 with width 3 becomes "-05". A number longer than
  // the width is not cut.
  while (!natural && (end - p) + sign < width)
    *--p = '0';
  if (sign)
    *--p = '-';
  int n = (int)(end - p);
  if (slot != nullptr) {
    char *made = xstrndup(p, n);
    char *expected = nullptr;
    // The release half of the exchange publishes the text before its pointer, so a thread that
    // loads the slot with acquire sees finished characters.
    if (!__atomic_compare_exchange_n(slot, &expected, made, false, __ATOMIC_ACQ_REL, __ATOMIC_ACQUIRE))
      kjo_free(made);
  }
  return vbuf_append2(vbuf, p, n);
}

int vbuf_appendtm(vbuf_t *vbuf, const struct tm *tm, char sep)
{
  vbuf_append2(vbuf, "20", 2);
  // tm_year counts from 1900, so 2024 arrives as 124 and gives "24" after the fixed "20"; the form
  // holds for the years 2000 to 2099.
  vbuf_appendint0(vbuf, tm->tm_year - 100, 2);
  vbuf_appendbyte(vbuf, '-');
  vbuf_appendint0(vbuf, tm->tm_mon + 1, 2);
  vbuf_appendbyte(vbuf, '-');
  vbuf_appendint0(vbuf, tm->tm_mday, 2);
  vbuf_appendbyte(vbuf, sep);
  vbuf_appendint0(vbuf, tm->tm_hour, 2);
  vbuf_appendbyte(vbuf, ':');
  vbuf_appendint0(vbuf, tm->tm_min, 2);
  vbuf_appendbyte(vbuf, ':');
  return vbuf_appendint0(vbuf, tm->tm_sec, 2);
}

// Inserts at the front. Under a limit it is the inserted text that is cut, never the text already
// there.
int vbuf_insert2(vbuf_t *vbuf, const void *ptr, int len)
{
  if (ptr == nullptr || len == 0)
    return (int)vbuf->len;
  if (len < 0)
    len = (int)strlen(static_cast<const char *>(ptr));
  len = vbuf_room(vbuf, len);
  if (len == 0)
    return (int)vbuf->len;
  // Inserting the buffer's own bytes: take a copy before they move.
  char *copy = nullptr;
  if (vbuf_inside(vbuf, ptr)) {
    copy = xstrndup(ptr, len);
    ptr = copy;
  }
  vbuf_ensure(vbuf, (unsigned)len);
  // The extra byte carries the terminating NUL along with the old text.
  memmove(vbuf->ptr + len, vbuf->ptr, vbuf->len + 1);
  memcpy(vbuf->ptr, ptr, (size_t)len);
  vbuf->len += (uint32_t)len;
  kjo_free(copy);
  return (int)vbuf->len;
}

int vbuf_insert(vbuf_t *vbuf, const char *s)
{
  return vbuf_insert2(vbuf, s, s ? (int)strlen(s) : 0);
}

int vbuf_insertbuf(vbuf_t *vbuf, const vbuf_t *other)
{
  if (other == nullptr || other->ptr == nullptr)
    return (int)vbuf->len;
  return vbuf_insert2(vbuf, other->ptr, (int)other->len);
}

// Replacing 3 bytes of "GET x" with "PUT" gives "PUT x". newbuf is read after the head is gone, so
// it should be a different buffer.
int vbuf_replacehead(vbuf_t *vbuf, int oldlen, const vbuf_t *newbuf)
{
  vbuf_truncatehead(vbuf, oldlen > 0 ? (unsigned)oldlen : 0);
  return vbuf_insertbuf(vbuf, newbuf);
}

int vbuf_truncatehead(vbuf_t *vbuf, unsigned len)
{
  if (len == 0)
    return (int)vbuf->len;
  // Covers lengths past the end too; without it the byte count of the move below would wrap
  // around.
  if (len >= vbuf->len) {
    vbuf_init(vbuf);
    return 0;
  }
  memmove(vbuf->ptr, vbuf->ptr + len, vbuf->len - len + 1);
  vbuf->len -= len;
  return (int)vbuf->len;
}

int vbuf_truncate_prefix(vbuf_t *vbuf, const char *prefix)
{
  if (vbuf == nullptr || prefix == nullptr || vbuf->ptr == nullptr)
    return vbuf ? (int)vbuf->len : 0;
  size_t n = strlen(prefix);
  if (n > 0 && n <= vbuf->len && memcmp(vbuf->ptr, prefix, n) == 0)
    vbuf_truncatehead(vbuf, (unsigned)n);
  return (int)vbuf->len;
}

// A pointer outside the text leaves the buffer unchanged; one to the terminating NUL is accepted
// and cuts nothing.
int vbuf_truncateat(vbuf_t *vbuf, const char *ptr)
{
  if (ptr >= vbuf->ptr && ptr <= vbuf->ptr + vbuf->len) {
    vbuf->len = (uint32_t)(ptr - vbuf->ptr);
    vbuf->ptr[vbuf->len] = '\0';
  }
  return (int)vbuf->len;
}

// Cuts at the first ch and drops it as well: "a=b=c" cut on '=' leaves "a".
int vbuf_cuton(vbuf_t *vbuf, char ch)
{
  if (vbuf == nullptr || vbuf->ptr == nullptr || vbuf->len == 0)
    return 0;
  const char *p = static_cast<const char *>(memchr(vbuf->ptr, ch, vbuf->len));
  if (p != nullptr)
    vbuf_truncateat(vbuf, p);
  return (int)vbuf->len;
}

int vbuf_chop(vbuf_t *vbuf, char c)
{
  if (vbuf == nullptr || vbuf->ptr == nullptr)
    return 0;
  while (vbuf->len > 0 && vbuf->ptr[vbuf->len - 1] == c)
    vbuf->len--;
  vbuf->ptr[vbuf->len] = '\0';
  return (int)vbuf->len;
}

int vbuf_chop_all(vbuf_t *vbuf, const char *set)
{
  if (vbuf == nullptr || set == nullptr || vbuf->ptr == nullptr)
    return 0;
  // strchr also finds the NUL that ends the set, so without the first test a trailing NUL byte
  // would be stripped as if it were listed.
  while (vbuf->len > 0 && vbuf->ptr[vbuf->len - 1] != '\0' &&
         strchr(set, vbuf->ptr[vbuf->len - 1]) != nullptr)
    vbuf->len--;
  vbuf->ptr[vbuf->len] = '\0';
  return (int)vbuf->len;
}

char *vbuf_toupper(vbuf_t *vbuf)
{
  if (vbuf == nullptr || vbuf->ptr == nullptr)
    return nullptr;
  for (uint32_t i = 0; i < vbuf->len; i++) {
    unsigned char c = (unsigned char)vbuf->ptr[i];
    // Plain ASCII ranges keep the result independent of the locale and leave bytes above 127
    // alone.
    if (c >= 'a' && c <= 'z')
      vbuf->ptr[i] = (char)(c - 'a' + 'A');
  }
  return vbuf->ptr;
}

// The pointer leads into the buffer and is good only until the storage moves or is released.
char *vbuf_tostring(const vbuf_t *vbuf)
{
  if (vbuf == nullptr)
    return nullptr;
  return vbuf->ptr != nullptr ? vbuf->ptr : vbuf_empty;
}

const char *vbuf_notnull(const vbuf_t *vbuf)
{
  return vbuf != nullptr && vbuf->ptr != nullptr ? vbuf->ptr : "";
}

char *vbuf_nonempty_string(const vbuf_t *vbuf)
{
  return vbuf != nullptr && vbuf->ptr != nullptr && vbuf->len > 0 ? vbuf->ptr : nullptr;
}

int vbuf_length(const vbuf_t *vbuf)
{
  return vbuf ? (int)vbuf->len : 0;
}

// Clamps instead of truncating, so 99999999999 gives INT_MAX rather than its low 32 bits.
int vbuf_atoi(const vbuf_t *vbuf, int defval)
{
  int64_t v = vbuf_atoi64(vbuf, defval);
  if (v > INT_MAX)
    return INT_MAX;
  if (v < INT_MIN)
    return INT_MIN;
  return (int)v;
}

int64_t vbuf_atoi64(const vbuf_t *vbuf, int64_t defval)
{
  if (vbuf == nullptr || vbuf->ptr == nullptr)
    return defval;
  char *end = nullptr;
  errno = 0;
  long long v = strtoll(vbuf->ptr, &end, 10);
  // No digits at all gives the default, while text after the digits is ignored: "12ab" is 12. A
  // value out of range comes back from strtoll as the nearest limit.
  if (end == vbuf->ptr)
    return defval;
  return (int64_t)v;
}

// A missing buffer equals a NULL string and sorts after any real one; an empty buffer counts as
// real here, unlike in vbuf_compare.
int vbuf_strcmp(const vbuf_t *vbuf, const char *s2)
{
  bool none = vbuf == nullptr || vbuf->ptr == nullptr;
  if (none)
    return s2 == nullptr ? 0 : 1;
  if (s2 == nullptr)
    return -1;
  return strcmp(vbuf->ptr, s2);
}

// Missing and empty buffers are equal to each other and sort after those with text.
int vbuf_compare(const vbuf_t *one, const vbuf_t *other)
{
  bool e1 = one == nullptr || one->ptr == nullptr || one->len == 0;
  bool e2 = other == nullptr || other->ptr == nullptr || other->len == 0;
  if (e1 || e2)
    return e1 == e2 ? 0 : (e1 ? 1 : -1);
  return strcmp(one->ptr, other->ptr);
}

// Returns -1 only when nothing was read before the end of the stream, so an empty line gives 0 and
// a last line without '\n' is still delivered.
int vbuf_gets2(vbuf_t *vbuf, FILE *fp, int keepnewline)
{
  if (fp == nullptr)
    return -1;
  if (vbuf == nullptr)
    return 0;
  vbuf_init(vbuf);
  // Byte by byte rather than fgets: fgets gives no length, and measuring
  // its chunk with strlen would let a NUL byte hide the newline after it
  // and join two lines. A line ends only at '\n' and keeps any NUL.
  char piece[1024];
  size_t n = 0;
  bool got = false;
  // Taking the stream lock once for the whole line allows the unlocked reads and keeps other
  // threads from taking characters out of the middle.
  flockfile(fp);
  for (int c; (c = getc_unlocked(fp)) != EOF;) {
    got = true;
    if (c == '\n' && !keepnewline)
      break;
    piece[n++] = (char)c;
    if (n == sizeof piece || c == '\n') {
      vbuf_append2(vbuf, piece, (int)n);
      n = 0;
    }
    if (c == '\n')
      break;
  }
  funlockfile(fp);
  if (n > 0)
    vbuf_append2(vbuf, piece, (int)n);
  return got ? (int)vbuf->len : -1;
}

int vbuf_gets(vbuf_t *vbuf, FILE *fp)
{
  return vbuf_gets2(vbuf, fp, 0);
}

int vbuf_readfd(vbuf_t *vbuf, int fd)
{
  if (vbuf == nullptr)
    return -1;
  struct stat st;
  if (fd < 0 || fstat(fd, &st) != 0)
    return -1;
  vbuf_init(vbuf);
  // The size is only a hint that saves reallocations; the loop reads until the end, so pipes and
  // growing files work too.
  if (st.st_size > 0 && st.st_size < INT_MAX)
    vbuf_ensure(vbuf, (unsigned)st.st_size);
  for (;;) {
    // Makes room for a full read plus the NUL on each round, as read stores behind the current
    // text without going through vbuf_append2.
    vbuf_ensure(vbuf, 1024);
    ssize_t n = read(fd, vbuf->ptr + vbuf->len, 1024);
    if (n < 0 && errno == EINTR)
      continue;
    if (n <= 0)
      break;
    vbuf->len += (uint32_t)n;
  }
  vbuf->ptr[vbuf->len] = '\0';
  return (int)vbuf->len;
}

int vbuf_readfile(vbuf_t *vbuf, const char *filename)
{
  if (vbuf == nullptr)
    return -1;
  if (filename == nullptr)
    return 0;
  // Emptied before the open, so a file that cannot be opened does not leave the old text behind.
  vbuf_init(vbuf);
  int fd = open(filename, O_RDONLY | O_CLOEXEC);
  if (fd < 0)
    return -1;
  int n = vbuf_readfd(vbuf, fd);
  close(fd);
  return n;
}

int vbuf_save(const vbuf_t *vbuf, const char *filename)
{
  if (vbuf == nullptr)
    return 0;
  return xsave(filename, vbuf_notnull(vbuf), (int)vbuf->len);
}

// Creates the buffer on first use and reuses its storage later. ptr must not point into the
// buffer, because vbuf_init overwrites its first byte before the copy.
int vbuf_setvbuf(vbuf_t **bufp, const void *ptr, int len)
{
  if (bufp == nullptr)
    return 0;
  if (len < 0)
    len = ptr ? (int)strlen(static_cast<const char *>(ptr)) : 0;
  if (*bufp == nullptr)
    *bufp = vbuf_create(len, 0);
  else
    vbuf_init(*bufp);
  return vbuf_append2(*bufp, ptr, len);
}

// Fills the slots as a side effect of formatting each number once; the scratch text itself is
// thrown away.
void vbuf_init_cache(void)
{
  vbuf_t scratch;
  vbuf_init0(&scratch);
  for (int i = 0; i < 100; i++)
    vbuf_appendint0(&scratch, i, 2);
  for (int i = 0; i < 1000; i++)
    vbuf_appendint0(&scratch, i, 3);
  vbuf_freeptr(&scratch);
}

// Frees the slots without atomics, so no other thread may be formatting numbers meanwhile.
// Resetting them to NULL lets later calls fill them again.
void vbuf_cleanup(void)
{
  for (auto &s : vbuf_int2) {
    kjo_free(s);
    s = nullptr;
  }
  for (auto &s : vbuf_int3) {
    kjo_free(s);
    s = nullptr;
  }
}
