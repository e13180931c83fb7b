/*
 * ssl2.cpp - TLS as the log and test tools see it: none.
 *
 * The buffered connection layer of the foundation reads and writes through
 * TLS when a connection has a session; the tools never start one, so these
 * functions only have to say "no session" and "nothing moved". Random
 * numbers come from the C library, which the tools seed themselves.
 */
#include "xssl.h"

#include <cstdlib>

SSL *ssl_new(sslinfo_t *sslinfo, int fd, int outgoing, const char *host, vbuf_t *info,
             quz_func_stop_t stop, void *stoparg)
{
  (void)sslinfo;
  (void)fd;
  (void)outgoing;
  (void)host;
  (void)info;
  (void)stop;
  (void)stoparg;
  return nullptr;
}

void ssl_destroy(SSL *ssl)
{
  (void)ssl;
}

int ssl_read(SSL *ssl, void *buf, int size)
{
  (void)ssl;
  (void)buf;
  (void)size;
  return 0;
}

int ssl_write(SSL *ssl, const void *buf, int size)
{
  (void)ssl;
  (void)buf;
  (void)size;
  return 0;
}

int ssl_pending(SSL *ssl)
{
  (void)ssl;
  return 0;
}

long ssl_random(void)
{
  return random();
}
