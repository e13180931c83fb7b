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

#ifdef __cplusplus
}
#endif

#endif
