/*
 * service.h - named HTTP/JSON services.
 *
 * A service is a SERVICE section of server.cfg: a URL (with alternatives
 * tried in turn) that JSON requests are sent to, through a pool of at most
 * INSTANCES transfer handles.
 */
#ifndef QUZ_SERVICE_H
#define QUZ_SERVICE_H

#include "std.h"
#include "vbuftype.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct service_t service_t;
typedef struct dynconf3_t dynconf3_t;
typedef struct conf_section_t conf_section_t;
typedef struct _connectorchild connectorchild_t;

/* Creates the empty service list (start-up, before any mode runs). */
void services_init(void);
/* Creates one service per SERVICE section; 0. */
int services_create_all(dynconf3_t *conf);
/* Stops every service's instance pool and waits for its instances. */
void services_stop_all(void);
/* Frees the list. */
void services_cleanup(void);

/* The service of that name, or NULL. */
service_t *service_find(const char *name);
/* Creates the service of a SERVICE section, or refreshes the one of that
 * name (new URL, new pool size); 0, or -1 for a section without a valid
 * URL. */
int service_create_one(const char *name, conf_section_t *section);
/* The service's name ("" for NULL). */
const char *service_name(const service_t *service);

/* Sends one request: a POST of postdata (its exact length) when given,
 * else a GET, to the service's URL with trailing "/" removed, followed by
 * action (e.g. "/qe/next") and urlargs (e.g. "?connector=x"; NULL for
 * none). The answer body goes to response (reset first; NULL: dropped).
 * cc, when given, is the connector instance the request runs for: the
 * transfer is aborted once it is told to terminate. Waits for a free
 * handle when all are busy. Returns 0 for an answer below 400, the
 * negative HTTP status for 400 and above, or a positive libcurl code
 * (28 timed out, 7 could not connect, 42 aborted, 23 answer too large;
 * 28 also when nothing could be tried or the service is stopped). */
int service_perform(service_t *service, connectorchild_t *cc, const char *action,
                    const char *urlargs, const vbuf_t *postdata, vbuf_t *response);
/* Appends a JSON text to out as a log line may show it: the value of every
 * member named PASSWORD, NEWPASSWORD, AUTHCODE (or another secret
 * keyword) replaced by "***". */
void service_mask_secrets(const char *text, int len, vbuf_t *out);

#ifdef __cplusplus
}
#endif

#endif
