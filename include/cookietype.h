/*
 * cookietype.h - the cookies of one HTTP session.
 *
 * A client session keeps the cookies its peer sets (Set-Cookie,
 * Set-Cookie2) and sends them back in Cookie lines; the HTTP server keeps
 * the cookies a client sends for one request and answers them in
 * Set-Cookie lines. A jar belongs to one thread and has no lock.
 */
#ifndef QUZ_COOKIETYPE_H
#define QUZ_COOKIETYPE_H

#include "std.h"
#include "pbuf.h"
#include "vbuftype.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Bits of cookie_t.flags. */
#define COOKIE_FLAG_DISCARD 0x1 /* Discard was given */
#define COOKIE_FLAG_SECURE 0x2  /* Secure was given */
#define COOKIE_FLAG_DOMAIN 0x4  /* the Domain came from the cookie text */
#define COOKIE_FLAG_MAXAGE 0x8  /* the expiry came from the cookie text */
#define COOKIE_FLAG_HTTPONLY 0x10 /* HttpOnly was given */

/* One cookie; the texts are owned. */
typedef struct cookie_t {
  int version;  /* Version, 0 when none was given */
  int flags;    /* COOKIE_FLAG_ */
  time_t vp;    /* expiry on the clock of xgetsecs2; 0: a session cookie */
  char *name;
  char *value;
  char *domain; /* defaults to the request host */
  char *path;   /* defaults to the request path up to its last '/' */
} cookie_t;

/* The jar: cookies in the order they were first added. */
typedef struct _cookiejar_t {
  pbuf_t cookies; /* cookie_t, released with cookie_free */
} cookiejar_t;

#ifdef __cplusplus
}
#endif

#endif
