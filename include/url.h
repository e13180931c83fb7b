/*
 * url.h - configured endpoints with alternatives and a circuit breaker.
 *
 * One text may name several endpoints separated by "|": they are tried in a
 * fixed order of preference (failover), or in turn when the list ends with
 * "RR" (rotation). Every endpoint carries a breaker: a failure pauses it for
 * a time that doubles with each further failure (at most 300 seconds) and
 * halves with each success. The lock guards only the breaker fields and the
 * rotation index; the operation itself always runs without it.
 *
 * A URL's password never reaches a log line: everything here that logs a
 * URL or its parts prints the password as "***", and `url_mask_text` gives
 * other modules the same masked form.
 */
#ifndef QUZ_URL_H
#define QUZ_URL_H

#include "std.h"
#include "vbuftype.h"
#include "pbuf.h"
#include "mutex.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef enum {
  URL_CIRCUIT_CLOSED = 0, /* usable */
  URL_CIRCUIT_OPEN = 1    /* paused until blocked_until */
} url_circuit_state_t;

/* flags */
#define URL_FLAG_ROUNDROBIN 0x1 /* use the alternatives in turn */

typedef struct url_t {
  url_circuit_state_t circuit_state;
  int ssl;                 /* 1 when the text began with "https://" */
  vbuf_t url;              /* the text after the scheme */
  vbuf_t host;
  vbuf_t port;
  vbuf_t path;             /* begins with "/", never empty */
  vbuf_t username;
  vbuf_t password;
  int flags;
  int next_alternative;    /* index of the alternative to try first */
  pbuf_t *alternatives;    /* owned url_t records, NULL without alternatives */
  mutex_t *lock;           /* breaker fields and next_alternative */
  int blocked_for;         /* current pause in seconds */
  time_t blocked_until;    /* end of the current pause */
} url_t;

/* An operation against one endpoint: 0 for success. */
typedef int (*url_operation_t)(url_t *endpoint, void *arg);

/* A new URL, or NULL for a NULL or invalid text. */
url_t *url_create(const char *text);
/* Frees the URL with its alternatives; NULL allowed. */
void url_free(url_t *url);
/* Runs op against the first usable endpoint and returns that endpoint
 * (the URL itself or one of its alternatives); NULL when none succeeded,
 * every endpoint is paused, or url or op is NULL. */
url_t *url_perform(url_t *url, url_operation_t op, void *arg);

/* Appends text to out with every password it carries (also those of its
 * alternatives) replaced by "***". Returns the new length of out. */
int url_mask_text(const char *text, vbuf_t *out);
/* The password as it may be shown: "***" when there is one, else "". */
const char *url_password_mask(const url_t *url);

#ifdef __cplusplus
}
#endif

#endif
