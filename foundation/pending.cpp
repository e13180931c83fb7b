/*
 * pending.cpp - temporary bodies of foundation functions that other
 * foundation modules already call: the log rotation and the TLS
 * connection I/O. Each does the least that keeps its callers working and
 * goes away when the real module lands.
 */
#include "logqueue.h"
#include "xssl.h"

#include <cerrno>

void log_rotate_start(time_t now)
{
  (void)now;
}

void log_rotate_clear(void)
{
}

void log_rotate_time(time_t now)
{
  (void)now;
}

void log_rotate_queue_time(int facility, const char *name, const rotate_params_t *rp, time_t now)
{
  (void)facility;
  (void)name;
  (void)rp;
  (void)now;
}

int log_rotate_size(logqueue_t *q, const rotate_params_t *rp, time_t now)
{
  (void)q;
  (void)rp;
  (void)now;
  return 0;
}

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
  if (ssl != nullptr)
    SSL_free(ssl);
}

int ssl_read(SSL *ssl, void *buf, int size)
{
  (void)ssl;
  (void)buf;
  (void)size;
  errno = ENOTCONN;
  return -1;
}

int ssl_write(SSL *ssl, const void *buf, int size)
{
  (void)ssl;
  (void)buf;
  (void)size;
  errno = ENOTCONN;
  return -1;
}

int ssl_pending(SSL *ssl)
{
  (void)ssl;
  return 0;
}
