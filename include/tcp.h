/*
 * tcp.h - TCP connections and listeners.
 *
 * Names and ports pass as text and ports must be numeric. A connect tries
 * every address of the name in the resolver's order, optionally from a
 * given source address, and with a time limit it waits in one-second steps
 * so that a stop callback can end an attempt that is still in progress. A
 * listener opens one socket per local address of its host.
 */
#ifndef QUZ_TCP_H
#define QUZ_TCP_H

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include "std.h"
#include "vbuftype.h"

#ifdef __cplusplus
extern "C" {
#endif

#ifndef QUZ_FUNC_STOP_T
#define QUZ_FUNC_STOP_T
/* Non-zero: the caller wants the attempt abandoned. */
typedef int (*quz_func_stop_t)(void *arg);
#endif

/* One socket address with the host name it belongs to. */
typedef struct quz_ipaddr_t {
  socklen_t addrlen;            /* 0: no address */
  struct sockaddr_storage addr; /* IPv4 or IPv6, 128 bytes */
  vbuf_t name;                  /* e.g. the mail exchanger's name */
  uint16_t prio;                /* the mail-exchanger preference */
} quz_ipaddr_t;

/* The listening sockets of one listener. */
typedef struct fdinfo_t {
  int nfd;
  int *fds; /* owned */
} fdinfo_t;

/* Connecting. Each gives a connected, blocking descriptor with TCP_NODELAY
 * set, or -1 with errno telling why (ETIMEDOUT after the time limit). With
 * an address record the host is not resolved: the record's address is used
 * with the port taken from the port text. A time limit of 0 or less lets the
 * connect block as long as the system decides. */
int tcp_make_connection_unblocked(const vbuf_t *host, const vbuf_t *port, const char *sourceip,
                                  int sourceport, const quz_ipaddr_t *ipaddr, int timeout,
                                  quz_func_stop_t stop, void *arg);
int tcp_make_connection3(const vbuf_t *host, const vbuf_t *port, const char *sourceip,
                         int sourceport, const quz_ipaddr_t *ipaddr);
int tcp_make_connection2(const vbuf_t *host, const vbuf_t *port, const char *sourceip,
                         int sourceport);
int tcp_make_connection(const vbuf_t *host, const vbuf_t *port);

/* Switches fd to non-blocking mode and stores the previous flags through
 * oldflags (when given); 0. On failure fd is closed and -1 returned. */
int tcp_set_nonblocking(int fd, int *oldflags);

/* Listening. host NULL (or empty) listens on every local address. 0 with at
 * least one socket in info, else -1 with info cleared. */
int tcp_make_listener(const char *host, const vbuf_t *port, fdinfo_t *info);
/* The same; on failure why is replaced by the reason of the last refusal
 * (the system's text: "Address already in use", "Permission denied", or
 * the resolver's), for a message an operator can act on. */
int tcp_make_listener2(const char *host, const vbuf_t *port, fdinfo_t *info, vbuf_t *why);
/* Accepts one connection: the new descriptor, or -1. The peer's numeric
 * address (and port, when portbuf is given) are written as text; ipaddr,
 * when given, receives the peer's address. */
int fd_accept(int fd, char *ipbuf, int ipsize, quz_ipaddr_t *ipaddr, char *portbuf,
              int portsize);

void fdinfo_clear(fdinfo_t *info);  /* closes nothing: frees the array, count 0 */
void fdinfo_close(fdinfo_t *info);  /* closes every descriptor, then clears */
int fdinfo_isopen(const fdinfo_t *info);
void fdinfo_print(const fdinfo_t *info, vbuf_t *out);
/* A new array (kjo_free it) asking for input on every descriptor. */
struct pollfd *fdinfo_pollfd(const fdinfo_t *info, int *count);

/* Address records. A record's name must be initialised (ipaddr_init) before
 * use and released with ipaddr_destroy. */
void ipaddr_init(quz_ipaddr_t *rec);
void ipaddr_destroy(quz_ipaddr_t *rec);
void ipaddr_set(quz_ipaddr_t *rec, const struct sockaddr *addr, socklen_t len);
void ipaddr_copy(quz_ipaddr_t *dst, const quz_ipaddr_t *src);
int ipaddr_compare(const quz_ipaddr_t *a, const quz_ipaddr_t *b);
/* The host name by reverse look-up, or the numeric text when numeric is set
 * or the look-up fails; "?, rc N" when even that fails. Returns buf. */
char *ipaddr_name(const quz_ipaddr_t *rec, char *buf, int size, int numeric);
char *xinet_ntoa(struct in_addr addr, char *buf, int size);

#ifdef __cplusplus
}
#endif

#endif
