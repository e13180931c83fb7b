/*
 * cookie.h - the cookie jar of one HTTP session: parsing Set-Cookie,
 * Set-Cookie2 and Cookie values, domain checks, expiry, and the Cookie and
 * Set-Cookie lines.
 */
#ifndef QUZ_COOKIE_H
#define QUZ_COOKIE_H

#include "cookietype.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct http_request_t http_request_t;

cookiejar_t *cookiejar_create(void);
/* Releases every cookie and the jar; NULL is ignored. */
void cookiejar_free(cookiejar_t *jar);
/* Parses one Set-Cookie, Set-Cookie2 or Cookie value into the jar. host
 * and path are those of the request the value belongs to (defaults for
 * the cookies' domain and path, and the host a Domain must suit). Cookies
 * completed before a malformed spot stay in the jar. Always 0. */
int cookieparse(cookiejar_t *jar, const char *text, const char *host, const char *path);
/* Adds a parsed cookie, or updates the value (and the expiry, when the
 * new one carried one) of the same cookie already in the jar. The jar
 * takes the cookie in every case; one without name or value is released. */
void cookiejar_add(cookiejar_t *jar, cookie_t *cookie, const char *host, const char *path);
/* Removes and releases every cookie whose expiry has come. */
void cookiejar_expire(cookiejar_t *jar);
/* The cookie with exactly that domain, path and name, or NULL. */
cookie_t *cookiejar_find(cookiejar_t *jar, const char *host, const char *path, const char *name);
/* Takes the cookie out of the jar (and releases it); 1 when it was there. */
int cookiejar_remove(cookiejar_t *jar, cookie_t *cookie);

/* Appends the Cookie lines of an outgoing request to out (the request's
 * host and path select the cookies). */
void cookie_appendformatted(cookiejar_t *jar, const http_request_t *request, vbuf_t *out);
/* Appends the Set-Cookie lines of a server's answer to out; nothing when
 * the request has no Host. */
void cookie_appendformattedreply(cookiejar_t *jar, const http_request_t *request, vbuf_t *out);

/* Fills one part of a cookie from an owned text (taken in every case);
 * 1 accepted, 0 refused. field is a cookie_field_t of the parser. */
int cookie_setvalue(cookie_t *cookie, int field, char *text, const char *host);
/* 1 when a cookie of that domain belongs to host. */
int cookie_domain_match(const char *domain, const char *host);
/* 1 when a Domain attribute value is acceptable from host. */
int cookie_domainok(const char *value, const char *host);

int cookie_isexpired(const cookie_t *cookie, time_t now);
/* 0 when both are the same cookie (domain, path and name equal). */
int cookiecmp(const cookie_t *a, const cookie_t *b);
/* A heap copy of len bytes of text. */
char *copypart(const char *text, int len);
/* Releases a cookie; NULL is ignored. Fits as a pbuf release function. */
void cookie_free(void *cookie);

#ifdef __cplusplus
}
#endif

#endif
