/*
 * http_pdulog.h - what the PDU log of HTTP shows of a message.
 *
 * Passwords and credentials never reach a PDU log line or row: parameter
 * values of PASSWORD (and the other secret option keywords) in form text
 * and query strings, "password" members of JSON bodies, and the values of
 * Authorization header lines are written as "***".
 */
#ifndef QUZ_HTTP_PDULOG_H
#define QUZ_HTTP_PDULOG_H

#include "http.h"

#ifdef __cplusplus
extern "C" {
#endif

/* 1 when a parameter or member name (any case) carries a secret. */
int http_secret_name(const char *name, int len);
/* Append text to out with secrets masked: form text (name=value pairs
 * separated by '&' or line breaks), a JSON document, header lines. */
void http_mask_form(const char *text, int len, vbuf_t *out);
void http_mask_json(const char *text, int len, vbuf_t *out);
void http_mask_headers(const char *text, int len, vbuf_t *out);
/* A body: JSON when its first non-blank byte is '{' or '[', else form. */
void http_mask_body(const char *text, int len, vbuf_t *out);
/* A path with its query string masked. */
void http_mask_path(const char *text, int len, vbuf_t *out);

/* The three texts of a PDU line of a request (reply 0) or of the answer
 * being sent (reply 1): operation, status text and body text, masked. */
void http_pdudump_texts(const connectorchild_t *cc, const http_request_t *request, int reply,
                        vbuf_t *operation, vbuf_t *status, vbuf_t *body);

/* The text of the PDU log file line (after time stamp and level): the
 * instance, "Read" or "Write", " op:" and the method of a request, the
 * status of an answer, and the body text with line breaks escaped. */
void http_pdudump_line(const connectorchild_t *cc, const http_request_t *request, int incoming, int reply,
                       vbuf_t *line);

#ifdef __cplusplus
}
#endif

#endif
