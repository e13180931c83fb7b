/*
 * http.h - the HTTP server and client connectors.
 *
 * Only what the daemon calls so far is declared here; the module itself
 * is still to come.
 */
#ifndef QUZ_HTTP_H
#define QUZ_HTTP_H

#ifdef __cplusplus
extern "C" {
#endif

/* Frees the HTTP client's queue, locks and look-up map at shutdown. */
void http_cleanup(void);

typedef struct _connector connector_t;
typedef struct _connectorchild connectorchild_t;
typedef struct _connectorthread connectorthread_t;
typedef struct vbuf_t vbuf_t;
/* Fills an HTTP connector's driver slots. */
void http_func_setup(connector_t *connector);
/* The built-in HTTP transport of driver-library connectors. */
int httptransport_init(connectorchild_t *cc);
int httptransport_free(connectorchild_t *cc);
int httptransport_read(connectorthread_t *ct, vbuf_t *buffer, int *status, int *more);
int httptransport_write(connectorthread_t *ct, vbuf_t *buffer);

#ifdef __cplusplus
}
#endif

#endif
