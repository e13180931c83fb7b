/*
 * tcp.cpp - TCP connections and listeners.
 *
 * A connect with a time limit runs on a non-blocking socket and waits for
 * completion in one-second polls; between polls the caller's stop callback
 * may end the attempt. The descriptor handed back always blocks again and
 * has TCP_NODELAY set. Resolver failures go through repeated-line
 * suppression so that a name that keeps failing does not flood the log.
 */
#include "tcp.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/tcp.h>
#include <unistd.h>

#include <memory>
#include <string>

#include "buff.h"
#include "xlog.h"
#include "xtime.h"

namespace {

// Turns host and port text into connected or listening TCP sockets and keeps the records that
// describe them. The shorter connect functions funnel into tcp_make_connection_unblocked, which
// resolves an optional source and the target, then hands one address at a time to
// tcp_connect_to_address until one succeeds. Listeners go the other way: one lookup may yield
// several sockets, gathered in an fdinfo_t that the caller later polls, accepts from and closes.
// Peer addresses from fd_accept land in a quz_ipaddr_t, which can be passed back in to connect
// without a new lookup. Failures are reported as -1, with the reason in errno on the connect side
// and as optional text on the listener side.
constexpr int LISTEN_BACKLOG = 128;

// Lets a unique_ptr own a getaddrinfo result. freeaddrinfo releases the whole chain, so the guard
// must hold the head of the list, not an entry reached while walking it.
struct addrinfo_deleter {
  void operator()(addrinfo *ai) const
  {
    if (ai)
      freeaddrinfo(ai);
  }
};

void report_lookup_failure(const std::string &what, int rc)
{
  vbuf_t text;
  vbuf_init0(&text);
  vbuf_append(&text, "getaddrinfo for ");
  vbuf_append(&text, what.c_str());
  vbuf_append(&text, " failed: ");
  vbuf_append(&text, gai_strerror(rc));
  periodic_entry(nullptr, XF_GENERAL + XL_INFO, &text);
  vbuf_freeptr(&text);
}

// Formats an address without any name lookup, so it cannot stall on DNS. On failure both texts
// become "?", which lets callers print them unconditionally; a caller that needs the cause passes
// rcp.
void numeric_host_port(const sockaddr *sa, socklen_t len, char *host, size_t hostsize,
                       char *port, size_t portsize, int *rcp = nullptr)
{
  int rc = getnameinfo(sa, len, host, hostsize, port, portsize, NI_NUMERICHOST | NI_NUMERICSERV);
  if (rc != 0) {
    snprintf(host, hostsize, "?");
    snprintf(port, portsize, "?");
  }
  if (rcp)
    *rcp = rc;
}

// Writes the port in network byte order at the place the address family keeps it. A null text
// counts as port 0, and an address of another family is left unchanged.
void set_port(sockaddr_storage *ss, const char *port)
{
  auto p = static_cast<uint16_t>(atoi(port ? port : "0"));
  if (ss->ss_family == AF_INET)
    reinterpret_cast<sockaddr_in *>(ss)->sin_port = htons(p);
  else if (ss->ss_family == AF_INET6)
    reinterpret_cast<sockaddr_in6 *>(ss)->sin6_port = htons(p);
}

/* Waits up to timeout one-second steps for a non-blocking connect to
 * complete: 0 connected, -1 failed with errno set. */
int tcp_wait_connected(int fd, const char *host, const char *port, int timeout,
                       quz_func_stop_t stop, void *arg, bool *stopped)
{
  // With timeout 3 there are at most three polls, and the stop callback is asked after each one
  // that found nothing. A stop request is therefore noticed about a second late at worst, and one
  // seen after the last poll still yields EINTR rather than ETIMEDOUT.
  for (int i = 1; i <= timeout; i++) {
    int rc;
    // A signal restarts the same poll without using up one of the counted steps.
    do {
      errno = 0;
      rc = io_poll(fd, 1, 1, 0);
    } while (rc == -1 && (errno == EINTR || errno == EINPROGRESS));

    if (rc < 0) {
      /* refused or reset: the socket's own error says which */
      int err = 0;
      socklen_t len = sizeof(err);
      if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) == 0 && err != 0)
        errno = err;
      return -1;
    }
    // A ready descriptor means the connect has finished, not that it succeeded. SO_ERROR holds the
    // outcome, and reading it also clears it, so the value is kept in err and put into errno after
    // the logging.
    if (rc > 0) {
      int err = 0;
      socklen_t len = sizeof(err);
      if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) < 0) {
        xlog(XF_GENERAL + XL_WARNING, "%s: getsockopt failed, errno=%d\n", __func__, errno);
        return -1;
      }
      if (err == 0)
        return 0;
      xlog(XF_GENERAL + XL_WARNING, "%s: connection to %s:%s failed, sockopt-error=%d\n",
           __func__, host, port, err);
      errno = err;
      return -1;
    }
    // EINTR alone would not tell the caller's address loop to give up, so the stop is also
    // recorded in *stopped.
    if (stop && stop(arg)) {
      xlog(XF_GENERAL + XL_DEBUG, "%s: connection to %s:%s interrupted\n", __func__, host, port);
      *stopped = true;
      errno = EINTR;
      return -1;
    }
    xlog(XF_GENERAL + XL_DEBUG2, "%s: connection to %s:%s in progress (%d/%d secs)\n",
         __func__, host, port, i, timeout);
  }
  errno = ETIMEDOUT;
  xlog(XF_GENERAL + XL_DEBUG, "%s: connection to %s:%s timed out, errno=%d\n", __func__, host,
       port, errno);
  return -1;
}

/* One attempt to one address: the connected descriptor or -1. */
int tcp_connect_to_address(const sockaddr *sa, socklen_t salen, int family, int type,
                           int protocol, const addrinfo *source, int timeout,
                           quz_func_stop_t stop, void *arg, bool *stopped)
{
  xlog(XF_GENERAL + XL_DEBUG2,
       "%s: try connecting address with family %d type %d protocol %d addrlen %d\n", __func__,
       family, type, protocol, static_cast<int>(salen));
  int fd = socket(family, type, protocol);
  if (fd < 0) {
    xlog(XF_GENERAL + XL_DEBUG, "%s: could not create socket, errno %d, testing next address\n",
         __func__, errno);
    return -1;
  }

  int flags = 0;
  // No close here: tcp_set_nonblocking has already closed the descriptor when it fails. With
  // timeout 0 the socket stays blocking and flags is not used later.
  if (timeout > 0 && tcp_set_nonblocking(fd, &flags) < 0)
    return -1;

  if (source) {
    bool bound = false;
    // The first source address that binds is used. The source list may mix families, and an IPv6
    // source cannot bind to an IPv4 socket, so a failed bind just moves on; errno after the loop
    // comes from the last try.
    for (const addrinfo *s = source; s && !bound; s = s->ai_next) {
      xlog(XF_GENERAL + XL_DEBUG2, "%s: try binding to address with family %d type %d protocol %d\n",
           __func__, s->ai_family, s->ai_socktype, s->ai_protocol);
      bound = bind(fd, s->ai_addr, s->ai_addrlen) == 0;
    }
    if (!bound) {
      int err = errno;
      xlog(XF_GENERAL + XL_WARNING, "%s: bind failed for fd %d, errno=%d\n", __func__, fd, err);
      close(fd);
      errno = err;
      return -1;
    }
  }

  char host[NI_MAXHOST], port[NI_MAXSERV];
  int nrc = 0;
  numeric_host_port(sa, salen, host, sizeof(host), port, sizeof(port), &nrc);
  xlog(XF_GENERAL + XL_DEBUG2,
       "%s: trying to connect to host %s port %s timeout %d (getnameinfo returned %d)\n",
       __func__, host, port, timeout, nrc);

  int rc;
  // A connect interrupted by a signal goes on in the kernel. Calling it again then reports
  // EALREADY while it is still under way, which is retried after a pause, or EISCONN once it is
  // done, which counts as success.
  for (;;) {
    rc = connect(fd, sa, salen);
    int err = rc < 0 ? errno : 0;
    xlog(XF_GENERAL + XL_DEBUG, "%s: fd=%d port %s ret=%d errno=%d\n", __func__, fd, port, rc,
         err);
    // Logging may have changed errno, and both the tests after the loop and the caller rely on the
    // value from connect.
    errno = err;
    if (rc == 0 || err == EINPROGRESS)
      break;
    if (err == EISCONN) {
      /* an interrupted connect that completed meanwhile */
      rc = 0;
      break;
    }
    if (err != EINTR && err != EALREADY)
      break;
    xpause(100);
  }

  if (rc < 0 && errno == EINPROGRESS)
    rc = tcp_wait_connected(fd, host, port, timeout, stop, arg, stopped);
  if (rc < 0) {
    int err = errno;
    xlog(XF_GENERAL + XL_DEBUG, "%s: connection to host %s port %s on fd %d failed with %d, errno %d\n",
         __func__, host, port, fd, rc, err);
    close(fd);
    errno = err;
    return -1;
  }

  // flags was read before O_NONBLOCK was added. Masking the bit out as well gives a blocking
  // descriptor even if it had been set from the start.
  if (timeout > 0 && fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) < 0) {
    int err = errno;
    xlog(XF_GENERAL + XL_WARNING, "%s: second fcntl(%d, SETFL) failed, errno=%d\n", __func__, fd,
         err);
    close(fd);
    errno = err;
    return -1;
  }
  int one = 1;
  if (setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one)) < 0) {
    int err = errno;
    xlog(XF_GENERAL + XL_WARNING, "%s: setsockopt on fd %d failed with errno=%d\n", __func__, fd,
         err);
    close(fd);
    errno = err;
    return -1;
  }
  return fd;
}

// Value-initialising the struct matters, because getaddrinfo requires the unused hint fields to be
// zero or null. SOCK_STREAM avoids repeated entries for other socket types, and AI_NUMERICSERV
// makes a service name such as "http" fail instead of being looked up.
addrinfo lookup_hints(int flags)
{
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_ADDRCONFIG | AI_ALL | AI_NUMERICSERV | flags;
  return hints;
}

} // namespace

// Takes over the descriptor on failure: it is closed and errno kept, so the caller must not close
// it again. The flags stored in *oldflags are those from before the change, and a descriptor that
// is already non-blocking is left as it is.
int tcp_set_nonblocking(int fd, int *oldflags)
{
  int flags = fcntl(fd, F_GETFL, 0);
  if (flags < 0) {
    int err = errno;
    xlog(XF_GENERAL + XL_WARNING, "%s: fcntl(GETFL) on fd %d failed, errno=%d\n", __func__, fd,
         err);
    close(fd);
    errno = err;
    return -1;
  }
  if (oldflags)
    *oldflags = flags;
  if (!(flags & O_NONBLOCK) && fcntl(fd, F_SETFL, flags | O_NONBLOCK) < 0) {
    int err = errno;
    xlog(XF_GENERAL + XL_WARNING, "%s: fcntl(SETFL) on fd %d failed, errno=%d\n", __func__, fd,
         err);
    close(fd);
    errno = err;
    return -1;
  }
  return 0;
}

// Returns a connected descriptor that the caller must close, or -1 with errno set. The timeout
// applies to each address separately: a name with three addresses and timeout 10 can take about 30
// seconds.
int tcp_make_connection_unblocked(const vbuf_t *host, const vbuf_t *port, const char *sourceip,
                                  int sourceport, const quz_ipaddr_t *ipaddr, int timeout,
                                  quz_func_stop_t stop, void *arg)
{
  const char *hosttext = vbuf_notnull(host);
  const char *porttext = vbuf_notnull(port);

  addrinfo *source = nullptr;
  if ((sourceip && *sourceip) || sourceport > 0) {
    std::string sport = sourceport > 0 ? std::to_string(sourceport) : std::string();
    addrinfo hints = lookup_hints(AI_PASSIVE);
    const char *node = sourceip && *sourceip ? sourceip : nullptr;
    int rc = getaddrinfo(node, sourceport > 0 ? sport.c_str() : nullptr, &hints, &source);
    if (rc != 0) {
      std::string what = node ? node : "0.0.0.0";
      if (sourceport > 0)
        what += ":" + sport;
      report_lookup_failure(what, rc);
      // getaddrinfo reports through its own codes, not dependably through errno, so callers get
      // one fixed value for a failed lookup.
      errno = EINVAL;
      return -1;
    }
  }
  std::unique_ptr<addrinfo, addrinfo_deleter> source_guard(source);

  // A ready address skips the lookup, and the host text is not used. The port still comes from the
  // port argument, and it is set in a copy so that the caller's record stays unchanged.
  if (ipaddr) {
    // Length 0 marks a record without an address, as ipaddr_init and a rejected ipaddr_set leave
    // it.
    if (ipaddr->addrlen == 0) {
      errno = EINVAL;
      return -1;
    }
    bool stopped = false;
    sockaddr_storage ss = ipaddr->addr;
    set_port(&ss, porttext);
    return tcp_connect_to_address(reinterpret_cast<sockaddr *>(&ss), ipaddr->addrlen,
                                  ss.ss_family, SOCK_STREAM, 0, source, timeout, stop, arg,
                                  &stopped);
  }

  addrinfo hints = lookup_hints(0);
  addrinfo *res = nullptr;
  int rc = getaddrinfo(hosttext, porttext, &hints, &res);
  if (rc != 0) {
    report_lookup_failure(std::string(hosttext) + ":" + porttext, rc);
    errno = EINVAL;
    return -1;
  }
  std::unique_ptr<addrinfo, addrinfo_deleter> res_guard(res);
  int n = 0;
  for (const addrinfo *ai = res; ai; ai = ai->ai_next)
    n++;
  xlog(XF_GENERAL + XL_DEBUG2, "%s: getaddrinfo %s:%s returned %d addresses\n", __func__,
       hosttext, porttext, n);

  // Stands if the list is empty; otherwise the caller sees the error of the last address tried.
  int err = ECONNREFUSED;
  bool stopped = false;
  for (const addrinfo *ai = res; ai && !stopped; ai = ai->ai_next) {
    int fd = tcp_connect_to_address(ai->ai_addr, ai->ai_addrlen, ai->ai_family, ai->ai_socktype,
                                    ai->ai_protocol, source, timeout, stop, arg, &stopped);
    if (fd >= 0)
      return fd;
    /* a stop request ends the whole attempt, not just this address */
    err = errno;
  }
  errno = err;
  return -1;
}

// Timeout 0 means a plain blocking connect: there is no limit but the system's own, and no stop
// callback is consulted.
int tcp_make_connection3(const vbuf_t *host, const vbuf_t *port, const char *sourceip,
                         int sourceport, const quz_ipaddr_t *ipaddr)
{
  return tcp_make_connection_unblocked(host, port, sourceip, sourceport, ipaddr, 0, nullptr,
                                       nullptr);
}

int tcp_make_connection2(const vbuf_t *host, const vbuf_t *port, const char *sourceip,
                         int sourceport)
{
  return tcp_make_connection3(host, port, sourceip, sourceport, nullptr);
}

int tcp_make_connection(const vbuf_t *host, const vbuf_t *port)
{
  return tcp_make_connection2(host, port, nullptr, 0);
}

int tcp_make_listener(const char *host, const vbuf_t *port, fdinfo_t *info)
{
  return tcp_make_listener2(host, port, info, nullptr);
}

// One working socket is enough for success, so 0 does not mean that each resolved address is being
// listened on. On failure info is left empty and, if why is given, it receives the reason.
int tcp_make_listener2(const char *host, const vbuf_t *port, fdinfo_t *info, vbuf_t *why)
{
  if (!info)
    return -1;
  // The reason of the last refusal; address in use wins, as it is the one
  // an operator meets most and can act on.
  std::string reason = "no address to listen on";
  auto refused = [&](const std::string &text) {
    if (reason != strerror(EADDRINUSE))
      reason = text;
  };
  auto fail = [&]() {
    if (why != nullptr) {
      vbuf_init(why);
      vbuf_append(why, reason.c_str());
    }
    return -1;
  };
  // This frees the old array without closing its descriptors. The caller must therefore pass an
  // initialised struct, and close any sockets it still holds with fdinfo_close beforehand.
  fdinfo_clear(info);
  const char *node = host && *host ? host : nullptr;
  const char *porttext = vbuf_notnull(port);

  addrinfo hints = lookup_hints(AI_PASSIVE);
  addrinfo *res = nullptr;
  int rc = getaddrinfo(node, porttext, &hints, &res);
  if (rc != 0) {
    xlog(XF_GENERAL + XL_WARNING, "%s: getaddrinfo host `%s' port %s failed errno=%d error %d: %s\n",
         __func__, node ? node : "", porttext, errno, rc, gai_strerror(rc));
    refused(gai_strerror(rc));
    return fail();
  }
  std::unique_ptr<addrinfo, addrinfo_deleter> res_guard(res);
  int n = 0;
  for (const addrinfo *ai = res; ai; ai = ai->ai_next)
    n++;
  xlog(XF_GENERAL + XL_DEBUG2, "%s: host [%s] port %s returned %d results\n", __func__,
       node ? node : "", porttext, n);

  // Each address adds at most one descriptor, so n slots suffice; the minimum of 1 avoids a
  // zero-sized allocation. nfd starts at 0 from fdinfo_clear and counts just the sockets that
  // reached listen.
  info->fds = static_cast<int *>(kjo_calloc(n > 0 ? n : 1, sizeof(int)));
  bool inuse = false;
  for (const addrinfo *ai = res; ai; ai = ai->ai_next) {
    int fd = socket(ai->ai_family, ai->ai_socktype, ai->ai_protocol);
    if (fd < 0) {
      refused(strerror(errno));
      xlog(XF_GENERAL + XL_WARNING, "%s: socket() failed with errno=%d\n", __func__, errno);
      continue;
    }
    int one = 1;
    // Allows a restarted server to bind while connections of its predecessor are still in
    // TIME_WAIT.
    if (setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one)) < 0) {
      xlog(XF_GENERAL + XL_WARNING, "%s: setsockopt SO_REUSEADDR on fd %d failed errno=%d\n",
           __func__, fd, errno);
      close(fd);
      continue;
    }
    // A listener carries no data itself. On Linux, accepted sockets inherit this option and
    // TCP_NODELAY, which is why fd_accept sets neither.
    if (setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &one, sizeof(one)) < 0) {
      xlog(XF_GENERAL + XL_WARNING, "%s: setsockopt SO_KEEPALIVE on fd %d failed with errno=%d\n",
           __func__, fd, errno);
      close(fd);
      continue;
    }
    if (setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one)) < 0) {
      xlog(XF_GENERAL + XL_WARNING, "%s: setsockopt TCP_NODELAY on fd %d failed with errno=%d\n",
           __func__, fd, errno);
      close(fd);
      continue;
    }
    /* An IPv6 socket listens only on IPv6 so that the IPv4 wildcard gets a
     * socket of its own instead of colliding with the dual-stack one. */
    if (ai->ai_family == AF_INET6)
      setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof(one));
    if (bind(fd, ai->ai_addr, ai->ai_addrlen) < 0) {
      refused(strerror(errno));
      // An address in use is not logged here. It is reported once after the loop, and then only if
      // no address could be listened on.
      if (errno == EADDRINUSE) {
        inuse = true;
      } else {
        int err = errno;
        char h[NI_MAXHOST], p[NI_MAXSERV];
        numeric_host_port(ai->ai_addr, ai->ai_addrlen, h, sizeof(h), p, sizeof(p));
        xlog(XF_GENERAL + XL_WARNING,
             "%s: can't bind to address `%s' port `%s' for fd %d, is it a local address? errno=%d\n",
             __func__, h, p, fd, err);
      }
      close(fd);
      continue;
    }
    if (listen(fd, LISTEN_BACKLOG) < 0) {
      refused(strerror(errno));
      xlog(XF_GENERAL + XL_WARNING, "%s: listen on fd %d failed with errno=%d\n", __func__, fd,
           errno);
      close(fd);
      continue;
    }
    info->fds[info->nfd++] = fd;
  }

  if (info->nfd > 0) {
    vbuf_t fds;
    vbuf_init0(&fds);
    fdinfo_print(info, &fds);
    xlog(XF_GENERAL + XL_DEBUG, "%s: listening on %d sockets for [%s]:%s on fd%s %s\n", __func__,
         info->nfd, node ? node : "", porttext, info->nfd >= 2 ? "s" : "", vbuf_notnull(&fds));
    vbuf_freeptr(&fds);
    return 0;
  }
  if (inuse)
    xlog(XF_GENERAL + XL_WARNING, "%s: bind failed errno=%d\n", __func__, EADDRINUSE);
  fdinfo_clear(info);
  return fail();
}

// Returns the new descriptor, which the caller must close, or -1 with the output arguments
// untouched. Each output may be null, and text that does not fit its buffer is cut but still
// terminated.
int fd_accept(int fd, char *ipbuf, int ipsize, quz_ipaddr_t *ipaddr, char *portbuf,
              int portsize)
{
  sockaddr_storage ss{};
  socklen_t len = sizeof(ss);
  int newfd = accept(fd, reinterpret_cast<sockaddr *>(&ss), &len);
  xlog(XF_GENERAL + XL_DEBUG2, "%s: accept(%d) returned new fd %d with remote address size %d\n",
       __func__, fd, newfd, static_cast<int>(len));
  if (newfd < 0)
    return -1;
  char h[NI_MAXHOST], p[NI_MAXSERV];
  numeric_host_port(reinterpret_cast<sockaddr *>(&ss), len, h, sizeof(h), p, sizeof(p));
  if (ipbuf && ipsize > 0)
    snprintf(ipbuf, ipsize, "%s", h);
  if (portbuf && portsize > 0)
    snprintf(portbuf, portsize, "%s", p);
  if (ipaddr)
    ipaddr_set(ipaddr, reinterpret_cast<sockaddr *>(&ss), len);
  return newfd;
}

// Releases the array only; the descriptors in it stay open. Use fdinfo_close when this struct is
// what owns them.
void fdinfo_clear(fdinfo_t *info)
{
  if (!info)
    return;
  kjo_free(info->fds);
  info->fds = nullptr;
  info->nfd = 0;
}

// Negative slots are skipped, so a descriptor closed elsewhere can be marked with -1 to avoid a
// second close.
void fdinfo_close(fdinfo_t *info)
{
  if (!info)
    return;
  for (int i = 0; i < info->nfd; i++)
    if (info->fds[i] >= 0)
      close(info->fds[i]);
  fdinfo_clear(info);
}

int fdinfo_isopen(const fdinfo_t *info)
{
  return info && info->nfd > 0;
}

// Appends to what out already holds; descriptors 5 and 7 come out as "5/7".
void fdinfo_print(const fdinfo_t *info, vbuf_t *out)
{
  if (!info || !out)
    return;
  for (int i = 0; i < info->nfd; i++) {
    if (i > 0)
      vbuf_appendbyte(out, '/');
    vbuf_appendint(out, info->fds[i]);
  }
}

// The caller owns the returned array. Entry i matches info->fds[i], so a ready entry leads
// straight back to its listener; for null or empty info the count is 0 but an array is still
// allocated.
struct pollfd *fdinfo_pollfd(const fdinfo_t *info, int *count)
{
  int n = info ? info->nfd : 0;
  if (count)
    *count = n;
  auto *pfd = static_cast<struct pollfd *>(kjo_calloc(n > 0 ? n : 1, sizeof(struct pollfd)));
  for (int i = 0; i < n; i++) {
    pfd[i].fd = info->fds[i];
    pfd[i].events = POLLIN;
  }
  return pfd;
}

void ipaddr_init(quz_ipaddr_t *rec)
{
  if (!rec)
    return;
  rec->addrlen = 0;
  memset(&rec->addr, 0, sizeof(rec->addr));
  vbuf_init0(&rec->name);
  rec->prio = 0;
}

// Releases what the record holds, not the record itself.
void ipaddr_destroy(quz_ipaddr_t *rec)
{
  if (rec)
    vbuf_freeptr(&rec->name);
}

// Replaces just the address and its length; name and prio keep their values.
void ipaddr_set(quz_ipaddr_t *rec, const struct sockaddr *addr, socklen_t len)
{
  if (!rec)
    return;
  memset(&rec->addr, 0, sizeof(rec->addr));
  // An address longer than the storage would overrun it, so it is refused and the record is left
  // without an address.
  if (!addr || len == 0 || len > sizeof(rec->addr)) {
    rec->addrlen = 0;
    return;
  }
  memcpy(&rec->addr, addr, len);
  rec->addrlen = len;
  char h[NI_MAXHOST], p[NI_MAXSERV];
  numeric_host_port(addr, len, h, sizeof(h), p, sizeof(p));
  xlog(XF_GENERAL + XL_DEBUG2, "%s: saved address %s\n", __func__, h);
}

void ipaddr_copy(quz_ipaddr_t *dst, const quz_ipaddr_t *src)
{
  // Copying a record onto itself must stop here, since the name is reinitialised below before the
  // source name is read.
  if (!dst || !src || dst == src)
    return;
  dst->addrlen = src->addrlen;
  memcpy(&dst->addr, &src->addr, sizeof(dst->addr));
  dst->prio = src->prio;
  vbuf_init(&dst->name);
  vbuf_appendbuf(&dst->name, &src->name);
}

// Returns 1 for equal and 0 for different, the reverse of memcmp. The port is part of the compared
// bytes, so one host with two ports differs, while name and prio are ignored. Two records of
// length 0 are equal; a null argument is not equal to anything.
int ipaddr_compare(const quz_ipaddr_t *a, const quz_ipaddr_t *b)
{
  if (!a || !b)
    return 0;
  return a->addrlen == b->addrlen && memcmp(&a->addr, &b->addr, a->addrlen) == 0;
}

char *ipaddr_name(const quz_ipaddr_t *rec, char *buf, int size, int numeric)
{
  if (!buf || size <= 0)
    return buf;
  buf[0] = '\0';
  if (!rec) {
    snprintf(buf, size, "?, rc %d", EAI_FAIL);
    return buf;
  }
  auto *sa = reinterpret_cast<const sockaddr *>(&rec->addr);
  // Starting with a failure code sends numeric requests straight to the second call.
  int rc = EAI_FAIL;
  // NI_NAMEREQD makes an address without a name fail instead of coming back as digits, and the
  // numeric call then takes over. The name lookup may wait on DNS, so pass numeric where a delay
  // matters.
  if (!numeric)
    rc = getnameinfo(sa, rec->addrlen, buf, size, nullptr, 0, NI_NAMEREQD);
  if (rc != 0)
    rc = getnameinfo(sa, rec->addrlen, buf, size, nullptr, 0, NI_NUMERICHOST);
  if (rc != 0)
    snprintf(buf, size, "?, rc %d", rc);
  return buf;
}

char *xinet_ntoa(struct in_addr addr, char *buf, int size)
{
  if (!buf || size <= 0)
    return buf;
  if (!inet_ntop(AF_INET, &addr, buf, size))
    buf[0] = '\0';
  return buf;
}
