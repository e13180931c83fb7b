/*
 * httputil.h - the response an HTTP client reads.
 *
 * http_read_reqresponse never fails with NULL: a response that could not
 * be read says so in its status (-1 time-out or no status line, -2
 * connection gone), and whatever body arrived stays in data. Callers judge
 * success by the status.
 */
#ifndef QUZ_HTTPUTIL_H
#define QUZ_HTTPUTIL_H

#include "http.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct http_response_t {
  int forceclose;         /* 1 for HTTP/1.0 and after "Connection: close" */
  int protocol;           /* 10 or 11 */
  int status;             /* status code; -1 until read; negative read result on failure */
  http_encoding_t encoding;
  vbuf_t *data;           /* the body */
  pbuf_t *headers;        /* rfc822_headerfield_t */
  cookiejar_t *jar;       /* borrowed: receives Set-Cookie and Set-Cookie2 */
  vbuf_t id;              /* filled by the client connectors */
  vbuf_t hlrstatus, imsi, mcc, mnc, msc;
} http_response_t;

/* What the header fields of a response tell the body reader. */
typedef struct httparg_t {
  int contentlength;      /* -1 until a Content-Length field is seen */
  http_response_t *res;
  connectorchild_t *cc;
} httparg_t;

http_response_t *http_response_create(void);
/* Releases everything but the borrowed jar; NULL is ignored. */
void http_response_destroy(http_response_t *response);

/* Reads a response on fd within the deadline; the jar (may be NULL)
 * receives its cookies. */
http_response_t *http_read_reqresponse(connectorchild_t *cc, FaxData *fd, const deadline_t *deadline,
                                       cookiejar_t *jar);
http_response_t *http_read_reqresponse_cc(connectorchild_t *cc, FaxData *fd,
                                          const deadline_t *deadline, cookiejar_t *jar);
/* 0, or -1 for a line that is no status line. */
int http_parse_statusline(connectorchild_t *cc, http_response_t *response, const char *line);
void http_parseheader(const rfc822_headerfield_t *field, httparg_t *arg);
/* Logs a received response as a PDU of the instance. */
void http_logpdu_response(connectorchild_t *cc, const http_response_t *response);

#ifdef __cplusplus
}
#endif

#endif
