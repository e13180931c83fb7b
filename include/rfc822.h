/*
 * rfc822.h - header field lists and the mail date.
 *
 * A header list is a pbuf_t of rfc822_headerfield_t that owns its fields:
 * it is created on the first addition (room 4, release function
 * rfc822_headerfield_free), keeps the fields in the order they arrived and
 * keeps duplicates. An absent list is NULL, and every reader accepts NULL.
 */
#ifndef QUZ_RFC822_H
#define QUZ_RFC822_H

#include "std.h"
#include "pbuf.h"
#include "vbuftype.h"
#include "buff.h"
#include "deadline.h"

#ifdef __cplusplus
extern "C" {
#endif

/* One header field; both texts are owned. */
typedef struct rfc822_headerfield_t {
  char *key;   /* the field name as received (case kept) */
  char *value; /* the field value */
} rfc822_headerfield_t;

/* A new field holding copies of key and value (NULL becomes ""). */
rfc822_headerfield_t *rfc822_headerfield_create(const char *key, const char *value);
/* Frees a field with its texts; NULL is ignored. Fits as a pbuf release
 * function. */
void rfc822_headerfield_free(void *field);

/* Appends a new field, creating the list when *list is NULL. */
void rfc822_addfield(pbuf_t **list, const char *key, const char *value);
/* The first field whose key equals name without regard to case; NULL for
 * a NULL list or name, or when nothing matches. */
rfc822_headerfield_t *rfc822_findheader(const pbuf_t *list, const char *name);
/* The same, except that a NULL or empty name matches the first field. */
rfc822_headerfield_t *rfc822_findheaderornull(const pbuf_t *list, const char *name);
/* Splits one unfolded line at its first ':' (the value without leading
 * white space) and appends the field. A line without ':' is all key with
 * an empty value; an empty line adds nothing. */
void rfc822_splitandadd(pbuf_t **list, const char *line);
/* Reads one header block from the connection up to the line that ends it
 * (a line shorter than two characters), all within the deadline.
 * Continuation lines are appended to their field as they stand. A new
 * list, or NULL on a read failure or time-out and for a block without
 * fields. */
pbuf_t *rfc822_readheaders(BUFF *fb, const deadline_t *deadline);

/* Appends the current time (with the configured offset) as a mail and
 * HTTP date in Greenwich time, "Sat, 05 Dec 2026 07:03:09 GMT". The local
 * flag is accepted and has no effect: the value is always Greenwich time. */
void smtp_append_date(vbuf_t *buf, int local);
/* The same for a given time (seconds since the epoch). */
void smtp_append_date_at(vbuf_t *buf, time_t secs);

#ifdef __cplusplus
}
#endif

#endif
