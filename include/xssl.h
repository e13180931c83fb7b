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
#include "deadline.h"

#ifdef __cplusplus
extern "C" {
#endif

#ifndef QUZ_FUNC_STOP_T
#define QUZ_FUNC_STOP_T
/* Non-zero: the caller wants the attempt abandoned. */
typedef int (*quz_func_stop_t)(void *arg);
#endif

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

/* --- contexts, handshakes and helpers ------------------------------------ */

/* Time limit of an outgoing handshake started by ssl_new, in seconds. */
#define SSL_HANDSHAKE_TIMEOUT 30

/* A context for one connector, or NULL (logged). A relative key file or
 * trusted-certificate file is taken under the install directory. With a
 * trusted-certificate file the peer must present a certificate that
 * verifies against it, whether or not a key file is given; the file is
 * reloaded when it changes on disk. min_proto 0 keeps the library's
 * default lowest version. */
sslinfo_t *ssl_init(const char *keyfile, const char *password, const char *cafile, int min_proto);
void sslinfo_free(sslinfo_t *sslinfo);
/* A second record on the same library context, which lives until both
 * records are freed: for a thread that makes connection objects while a
 * refresh may free the connector's record and make a new one. NULL for
 * NULL; freed with sslinfo_free. */
sslinfo_t *sslinfo_share(const sslinfo_t *sslinfo);
/* The server side of a handshake that the caller takes one step at a time,
 * for a thread that serves many connections and must not wait on one: the
 * connection object on fd (made non-blocking here), or NULL (logged). */
SSL *ssl_accept_begin(sslinfo_t *sslinfo, int fd);
/* One step of that handshake, without waiting: 1 done, 0 it waits for the
 * peer, -1 failed (logged as the handshake's failures are). */
int ssl_accept_step(SSL *ssl);
/* Sends the peer the notice that nothing more comes, without waiting for
 * its own. */
void ssl_close_notify(SSL *ssl);
/* ssl_new with the caller's deadline for an outgoing handshake (NULL: the
 * default SSL_HANDSHAKE_TIMEOUT). An outgoing handshake with a trusted-
 * certificate file also checks that the peer's certificate names host. */
SSL *ssl_new_deadline(sslinfo_t *sslinfo, int fd, int outgoing, const char *host, vbuf_t *info,
                      quz_func_stop_t stop, void *stoparg, const deadline_t *deadline);
/* 1 and the SHA-1 fingerprint of the peer's certificate as 40 upper-case
 * hexadecimal digits in fingerprint (emptied first); 0 without one. */
int ssl_get_peer_cert(SSL *ssl, vbuf_t *fingerprint);
/* "SSL3" 0x300, "TLS"/"TLS1" 0x301, "TLS1_1" 0x302, "TLS1_2" 0x303,
 * "TLS1_3" 0x304; anything else 0. */
int ssl_version_by_name(const char *name);
/* A random long from the library's generator (the C library's random()
 * when the generator fails). */
long ssl_random(void);
/* Fills buf with size random bytes; 0, or -1 when the generator fails. */
int ssl_random_bytes(void *buf, int size);

#ifdef __cplusplus
}
#endif

#endif
