/*
 * http_build.h - the requests of outgoing HTTP connectors, built from an
 * unpacked message.
 *
 * The builders below work on a message_t (what qe_unpack makes of a queue
 * entry) and plain settings, so that every byte of a request can be
 * checked without a connection; http_send and the http_gendata_*
 * functions of http.h unpack the entry and call them.
 *
 * Every value that goes into a query or form body is URL-encoded (blank
 * as '+', letters, digits and '_' kept, every other byte as %XX), names of
 * custom options included; JSON strings are escaped once.
 */
#ifndef QUZ_HTTP_BUILD_H
#define QUZ_HTTP_BUILD_H

#include "http.h"
#include "message.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct connectorinfo_t connectorinfo_t;

/* States of the URL-template scanner. */
typedef enum {
  STATE_COPY = 0,
  STATE_ESCAPE = 1,
  STATE_READ_VARIABLE = 2,
  STATE_READ_ENCODING = 3
} http_url_state_t;

/* Encoding flags of one template field. */
#define HTTP_DYNAMIC_UTF8 1
#define HTTP_DYNAMIC_HEX 2

/* KEYWORD=value and the separator, unless value is dflt or the unset
 * marker INT_MIN. */
void http_appendnondefault(vbuf_t *out, const char *keyword, int value, const char *sep, int seplen, int dflt);
/* The own-protocol keyword parameters of the message, each followed by
 * the separator, the last one's separator removed; 0. info (may be NULL)
 * gives USERNAME and PASSWORD. */
int http_gendata_yrp(vbuf_t *out, const char *sep, int seplen, const connectorinfo_t *info, const message_t *m);
/* Appends sep ("?" or "&") for adding a query to path: "?" without a
 * query, "&" after one, nothing when it already ends in '?' or '&'. */
void http_append_query_separator(vbuf_t *path);

/* 1 when the connector's credentials may go with a request to url: only
 * when the request goes to the connector's ADDRESS (url NULL). An entry's
 * URL from its DLRADDRESS never receives them, wherever it points. */
int http_url_gets_credentials(const connector_t *c, const url_t *url);

/* The MOBILEWAY body. */
void http_build_mobileway(vbuf_t *body, const char *id, const vbuf_t *dest, const vbuf_t *text, int msgclass, int vp);
/* The SWAPCOM query (without '?'): msgclass -1 for none, udh the header
 * bytes (may be empty), text NULL when the entry has no MESSAGE. */
void http_build_swapcom(vbuf_t *query, const char *username, const char *password_name, const char *password,
                        const vbuf_t *source, const vbuf_t *dest, int msgclass, int charcode, const vbuf_t *udh,
                        const vbuf_t *text);
/* The expansion of a URL template for the message; unknown fields and
 * encodings are logged for the instance (may be NULL) and skipped. */
void http_dynamic_expand(const char *tmpl, int len, const message_t *m, connectorchild_t *cc, vbuf_t *out);
/* Inserts one template field of the message with the encoding flags. */
void http_dynamic_copy_option(const char *name, int flags, const message_t *m, connectorchild_t *cc, vbuf_t *out);
/* Applies one encoding word to the flags. */
void http_dynamic_update_flags(const char *word, int *flags, connectorchild_t *cc);
/* Appends a value with the flags: from charcode to UTF-8 with
 * HTTP_DYNAMIC_UTF8, then hexadecimal with HTTP_DYNAMIC_HEX, else
 * URL-encoded. */
void http_dynamic_append_string(vbuf_t *out, const char *value, int len, int charcode, int flags);
void http_dynamic_append_vbuf(vbuf_t *out, const vbuf_t *value, int charcode, int flags);
/* The JSON body. message_escaped: the text is already JSON-escaped UTF-8
 * (the connector's UTF-8-for-JSON output); username NULL leaves out the
 * credentials (XAUTH sends them as Basic instead). */
void http_build_json(vbuf_t *body, const message_t *m, int message_escaped, const char *username,
                     const char *password);

/* JSON members, each written as prefix, "key": value; the prefix becomes
 * ", " after the first member. Strings with an empty value are left out. */
void vbuf_append_json_string(vbuf_t *out, const char **prefix, const char *key, const char *value, int len);
void vbuf_append_json_vbuf(vbuf_t *out, const char **prefix, const char *key, const vbuf_t *value);
void vbuf_append_json_vbuf_hex(vbuf_t *out, const char **prefix, const char *key, const vbuf_t *value);
void vbuf_append_json_vbuf_opaque(vbuf_t *out, const char **prefix, const char *key, const vbuf_t *value);
void vbuf_append_json_int(vbuf_t *out, const char **prefix, const char *key, long long value);
void vbuf_append_json_int_if_larger_than(vbuf_t *out, const char **prefix, const char *key, long long value,
                                         long long floor);

#ifdef __cplusplus
}
#endif

#endif
