/*
 * vbuftype.h - the growable byte and string buffer.
 *
 * A vbuf_t is always NUL-terminated at index `len` but may hold NUL bytes
 * inside its content. It starts in the 16-byte inline store `abuf` (or in
 * storage the caller supplies), moves to the heap when outgrown and grows
 * in multiples of `chunksize`. Flag bit 0 marks storage the buffer does not
 * own: it is never freed, and it is copied to a new heap block before it
 * would be enlarged. With `maxlen` set, appends and inserts are silently cut
 * so that `len` never exceeds it. A buffer has no lock.
 */
#ifndef QUZ_VBUFTYPE_H
#define QUZ_VBUFTYPE_H

#include "std.h"

#ifdef __cplusplus
extern "C" {
#endif

#define VBUF_NOTOWNED 0x1u

typedef struct amount_t amount_t;

typedef struct vbuf_t {
  uint32_t flags;
  uint32_t len;
  uint32_t maxlen;
  uint32_t size;
  uint32_t chunksize;
  char *ptr;
  char abuf[16];
} vbuf_t;

/* Number caches built by vbuf_init_cache (or filled on first use). */
extern char *vbuf_int2[100];
extern char *vbuf_int3[1000];
extern const char vbuf_hex[256][2];
extern const char basis_hex[17];

/* construction and release */
void vbuf_init3(vbuf_t *vbuf, int size, int chunksize);
void vbuf_init0(vbuf_t *vbuf);
void vbuf_initbuf(vbuf_t *vbuf, char *buf, int size);
vbuf_t *vbuf_create(int size, int chunksize);
vbuf_t *vbuf_createbuf2(const void *buf, int len);
vbuf_t *vbuf_createbuf(const char *buf);
void vbuf_init(vbuf_t *vbuf);
void vbuf_freeptr(vbuf_t *vbuf);
void vbuf_destroy(vbuf_t *vbuf);
void vbuf_replaceptr(vbuf_t *vbuf, char *buf, int len);
char *vbuf_steal(vbuf_t *vbuf);

/* capacity */
int vbuf_ensure(vbuf_t *vbuf, unsigned len);
int vbuf_ensurelen(vbuf_t *vbuf, int len);
char *vbuf_ensuredptr(vbuf_t *vbuf, int len);
void vbuf_setmaxlen(vbuf_t *vbuf, int maxlen);

/* appending; each returns the new length */
int vbuf_append2(vbuf_t *vbuf, const void *ptr, int len);
int vbuf_append(vbuf_t *vbuf, const char *ptr);
int vbuf_appendbuf(vbuf_t *vbuf, const vbuf_t *other);
int vbuf_appendbyte(vbuf_t *vbuf, char ch);
int vbuf_memset(vbuf_t *vbuf, int c, int len);
int vbuf_appendint(vbuf_t *vbuf, long val);
int vbuf_appendint64(vbuf_t *vbuf, int64_t val);
int vbuf_appendint0(vbuf_t *vbuf, int64_t val, int width);
int vbuf_appendtm(vbuf_t *vbuf, const struct tm *tm, char sep);
/* An amount as decimal text ("12.5", "-0.05"); defined with the amount
 * record, which the buffer knows only by name. */
int vbuf_appendamount(vbuf_t *vbuf, const amount_t *amount);

/* inserting and cutting */
int vbuf_insert2(vbuf_t *vbuf, const void *ptr, int len);
int vbuf_insert(vbuf_t *vbuf, const char *s);
int vbuf_insertbuf(vbuf_t *vbuf, const vbuf_t *other);
int vbuf_replacehead(vbuf_t *vbuf, int oldlen, const vbuf_t *newbuf);
int vbuf_truncatehead(vbuf_t *vbuf, unsigned len);
int vbuf_truncate_prefix(vbuf_t *vbuf, const char *prefix);
int vbuf_truncateat(vbuf_t *vbuf, const char *ptr);
int vbuf_cuton(vbuf_t *vbuf, char ch);
int vbuf_chop(vbuf_t *vbuf, char c);
int vbuf_chop_all(vbuf_t *vbuf, const char *set);
char *vbuf_toupper(vbuf_t *vbuf);

/* reading */
char *vbuf_tostring(const vbuf_t *vbuf);
const char *vbuf_notnull(const vbuf_t *vbuf);
char *vbuf_nonempty_string(const vbuf_t *vbuf);
int vbuf_length(const vbuf_t *vbuf);
int vbuf_atoi(const vbuf_t *vbuf, int defval);
int64_t vbuf_atoi64(const vbuf_t *vbuf, int64_t defval);
int vbuf_strcmp(const vbuf_t *vbuf, const char *s2);
int vbuf_compare(const vbuf_t *one, const vbuf_t *other);

/* files */
/* Reads one line into vbuf (replacing its content), with its '\n' when
 * keepnewline is set. Only '\n' ends a line; a NUL byte is kept and
 * counted. Returns the line's length, -1 at the end of the file. */
int vbuf_gets2(vbuf_t *vbuf, FILE *fp, int keepnewline);
int vbuf_gets(vbuf_t *vbuf, FILE *fp);
int vbuf_readfd(vbuf_t *vbuf, int fd);
int vbuf_readfile(vbuf_t *vbuf, const char *filename);
int vbuf_save(const vbuf_t *vbuf, const char *filename);
int vbuf_setvbuf(vbuf_t **bufp, const void *ptr, int len);

/* process-wide */
void vbuf_init_cache(void);
void vbuf_cleanup(void);

/* The safe file save (write a new file, flush it, rename it over the
 * target); owned by the text utilities. */
int xsave(const char *filename, const void *data, int len);

#ifdef __cplusplus
}
#endif

#endif
