/*
 * service.h - named HTTP/JSON services.
 *
 * Only what other modules already call is declared so far.
 */
#ifndef QUZ_SERVICE_H
#define QUZ_SERVICE_H

#include "std.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct service_t service_t;
typedef struct dynconf3_t dynconf3_t;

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

typedef struct _connectorchild connectorchild_t;
typedef struct vbuf_t vbuf_t;
/* One request to the service's URL + action (+ "?" args): a POST of the
 * JSON body, or a GET without one. 0 for an answer below 400, the negated
 * HTTP status from 400 on, else the transfer's error code. */
int service_perform(service_t *service, connectorchild_t *cc, const char *action, const char *args,
                    const char *body, vbuf_t *response);

#ifdef __cplusplus
}
#endif

#endif
