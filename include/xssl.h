/*
 * xssl.h - TLS on connections.
 *
 * One `sslinfo_t` (library context) per connector that uses TLS; one TLS
 * connection object per connection, kept in the connection's BUFF, through
 * which every read and write of that connection then passes.
 */
#ifndef QUZ_XSSL_H
#define QUZ_XSSL_H

#include <openssl/ssl.h>

#include "std.h"
#include "vbuftype.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Non-zero: the caller wants the attempt abandoned. */
typedef int (*quz_func_stop_t)(void *arg);

typedef struct sslinfo_t {
  SSL_CTX *sslctx;
  int min_proto;  /* lowest protocol version (0x301 TLS 1.0 ...), 0: default */
  time_t current; /* modification time of the trusted-certificate file */
  char *caname;   /* path of that file, NULL without one */
} sslinfo_t;

/* Runs the handshake on fd (client when outgoing, with the host name for
 * SNI) and returns the connection object, or NULL. `info` receives the
 * protocol and cipher text. */
SSL *ssl_new(sslinfo_t *sslinfo, int fd, int outgoing, const char *host, vbuf_t *info,
             quz_func_stop_t stop, void *stoparg);
void ssl_destroy(SSL *ssl);
/* The BUFF layer's I/O. A read that must be repeated returns -1 with errno
 * EAGAIN; a write returns what the library's write returned. */
int ssl_read(SSL *ssl, void *buf, int size);
int ssl_write(SSL *ssl, const void *buf, int size);
/* Decrypted bytes waiting to be read. */
int ssl_pending(SSL *ssl);

#ifdef __cplusplus
}
#endif

#endif
