/*
 * connector_listen.cpp - the listeners of incoming connectors and the
 * accept loop of their instances.
 *
 * The instances of an incoming connector share its listening sockets and
 * take turns at them: one instance at a time holds the connector's accept
 * lock (`lock`), polls, accepts one connection and checks the peer's
 * address, then releases the lock before TLS and serving, so accepting is
 * serial and serving parallel. Lock order: connector `lock`, then the
 * instance's `threadlock` briefly, then its `refreshlock` when parking.
 *
 * While every instance serves a connection, nobody accepts: a new client
 * would wait unserved in the listen backlog until a session ends, which a
 * few connections that never log in make last until their time-out. The
 * connector's overflow thread accepts instead, under the same accept
 * lock, and holds each connection a moment: an instance that comes free
 * takes a held connection before it polls the listeners, one whose client
 * has spoken first; one that no instance takes in time is refused with
 * the protocol's answer (the client's first request refused as busy, or
 * the busy greeting of a protocol whose server speaks first), then closed
 * once the client has read it.
 *
 * A connection that has not logged in (or waits for its next request)
 * does not keep a logged-in client out: the sessions mark themselves
 * (cc_session_unproven), and while a held client has spoken, the overflow
 * thread closes the marked connection that has waited longest past its
 * grace, whose instance then takes the held client. A held client waits
 * for that as long as some marked connection's grace ends within its
 * longest hold. Lock order: connector `lock`, then `childlock`, then the
 * overflow's `lock`.
 *
 * On a TLS listener the same holds: a connection counts as not logged in
 * from its accept, through its handshake, so one that never finishes the
 * handshake gives way like one that never logs in; and a refused client
 * hears its answer through a TLS session of its own, whose handshake the
 * overflow thread takes a step at a time. A refresh replaces the
 * connector's TLS context while the thread runs, so it keeps its own hold
 * on the one it uses.
 */
#include <netdb.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <deque>
#include <string>

#include "registry/registry.h"
#include "send/send.h"
#include "session.h"
#include "http.h"
#include "connector_engine.h"
#include "scoped.h"
#include "csm.h"
#include "accessuser.h"
#include "acl.h"
#include "buff.h"
#include "modemline.h"
#include "queues.h"
#include "deadline.h"
#include "url.h"
#include "xssl.h"
#include "xtime.h"
#include "yrpio.h"

// A connection the overflow thread accepted, with the peer's address.
struct held_connection {
  int fd;
  deadline_t until;      // refused when no instance took it by then
  long long accepted_ms; // monotonic, when it was accepted
  bool spoke;            // the client has sent something
  sockaddr_storage addr;
  socklen_t addrlen;
  char ip[64];
  char port[16];
};

// A connection being refused: answered once the protocol can, then
// closed when the client has closed or the linger is over.
struct refusing_connection {
  int fd;
  deadline_t until; // closed by then in any case
  bool answer;      // the protocol's refusal is to be sent
  bool answered;    // it was sent, and our side shut for writing
  SSL *tls;         // on a TLS listener the client's session (owned), else NULL
  bool handshaken;  // that session's handshake is done
  std::string sent; // what the client sent through it so far, decrypted
};

struct listen_overflow {
  mutex_t *lock;                    // guards everything below
  std::deque<held_connection> held; // oldest first, so also by deadline
  std::deque<refusing_connection> refusing;
  bool stop;                        // the thread is asked to end
  bool running;                     // the thread has not ended yet
  int limit;                        // held at most at once
  int refused;                      // refusals not logged yet
  time_t reported;                  // when refusals were last logged
  sslinfo_t *tls;                   // TLS at the accept: the context refusals use (shared)
};

namespace {

bool forced_closed(connector_t *c)
{
  return (connector_getflags(c, 1) & CONNF2_FORCED_CLOSED) != 0;
}

void forget_peer(connectorchild_t *cc)
{
  mutex_guard hold(cc->userlock);
  kjo_free(cc->remoteip);
  kjo_free(cc->remoteport);
  cc->remoteip = cc->remoteport = nullptr;
  cc->remoteaddr.addrlen = 0;
}

// Names each socket a listener opened with the address and port it is
// bound to, so that an operator sees where clients must connect.
void log_listeners(connector_t *c)
{
  for (int i = 0; i < c->fd.nfd; i++) {
    sockaddr_storage ss{};
    socklen_t len = sizeof ss;
    char host[NI_MAXHOST] = "?", port[NI_MAXSERV] = "?";
    if (getsockname(c->fd.fds[i], reinterpret_cast<sockaddr *>(&ss), &len) == 0)
      getnameinfo(reinterpret_cast<sockaddr *>(&ss), len, host, sizeof host, port, sizeof port,
                  NI_NUMERICHOST | NI_NUMERICSERV);
    CLOG(c, XL_INFO + XL_TERMINAL, "%s listening on %s port %s", c->name, host, port);
  }
}

// Whether a client from address may use the connector; *loglevel is the
// level at which a refusal is logged.
bool address_ok(connector_t *c, const quz_ipaddr_t *address, int *loglevel)
{
  *loglevel = XL_WARNING;
  if (ipaccess_globally_denied(address)) {
    *loglevel = XL_DEBUG;
    return false;
  }
  if (ipaccess_globally_allowed(address))
    return true;
  return c->aah == nullptr || ipaccess_isok(c->aah, address);
}

/* ---- connections that find every instance busy ---- */

// How long a connection that found every instance busy waits for one to
// come free before it is refused: long enough to ride out the turnover of
// short sessions, short enough for the client to hear its answer at once.
constexpr int kBusyWaitMs = 200;
// How often the overflow thread looks at the listeners and its deadlines
// while every instance is busy or connections are held, and otherwise.
constexpr int kBusyTickMs = 20;
constexpr int kIdleTickMs = 100;
// Refusals are logged in one line at most this often.
constexpr int kReportSecs = 10;
// How long a refused connection is kept for its answer and the client's
// close; on a TLS listener for the handshake before them as well.
constexpr int kLingerMs = 2000;
constexpr int kTlsLingerMs = 5000;
// The longest a held client waits for a connection that is not logged in
// to give way: past the grace of a connection accepted just before it.
constexpr int kLongestHoldMs = CC_LOGIN_GRACE_MS + 500;
// The longest it waits for an instance whose connection was closed for it
// to end that session and take it: moments on an idle machine, seconds on
// a busy one.
constexpr int kEvictedHoldMs = 10000;

long long monotonic_ms()
{
  struct timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  return (long long)now.tv_sec * 1000 + now.tv_nsec / 1000000;
}

// The server speaks first (a greeting or the connector's PROMPT): a held
// client has nothing to send before it is served.
bool server_speaks_first(connector_t *c)
{
  return c->protocol == PROTOCOL_SMTP || c->prompt.len > 0;
}

bool every_instance_busy(connector_t *c)
{
  // A refresh sets the count on the main thread while this thread runs.
  int instances = __atomic_load_n(&c->instances, __ATOMIC_RELAXED);
  int inuse = 0, maxinuse = 0;
  connector_instances_inuse(c, &inuse, &maxinuse);
  return instances > 0 && inuse >= instances;
}

size_t held_count(listen_overflow *o)
{
  mutex_guard hold(o->lock);
  return o->held.size();
}

size_t refusing_count(listen_overflow *o)
{
  mutex_guard hold(o->lock);
  return o->refusing.size();
}

bool stopping(listen_overflow *o)
{
  mutex_guard hold(o->lock);
  return o->stop;
}

// With the accept lock held: accepts what waits on the listeners while
// there is room; each joins the held connections with its deadline.
void accept_while_busy(connector_t *c, listen_overflow *o)
{
  int count = 0;
  struct pollfd *fds = fdinfo_pollfd(&c->fd, &count);
  if (fds == nullptr)
    return;
  while (held_count(o) < static_cast<size_t>(o->limit)) {
    if (poll(fds, count, 0) <= 0)
      break;
    bool took = false;
    for (int i = 0; i < count; i++) {
      if ((fds[i].revents & POLLIN) == 0 || (fds[i].revents & (POLLERR | POLLHUP | POLLNVAL)) != 0)
        continue;
      held_connection h{};
      quz_ipaddr_t peer{};
      h.fd = fd_accept(fds[i].fd, h.ip, sizeof h.ip, &peer, h.port, sizeof h.port);
      if (h.fd < 0) {
        // Out of descriptors: the connection stays in the backlog until
        // held ones are refused.
        int err = errno;
        CLOG(c, XL_ERROR, "%s accept() failed errno=%d", c->name, err);
        kjo_free(fds);
        return;
      }
      h.addr = peer.addr;
      h.addrlen = peer.addrlen;
      h.accepted_ms = monotonic_ms();
      deadline_init_usecs(0, kBusyWaitMs * 1000, &h.until);
      mutex_guard hold(o->lock);
      o->held.push_back(h);
      took = true;
    }
    if (!took)
      break;
  }
  kjo_free(fds);
}

// Refuses a held connection: it joins the connections being refused,
// which are answered as soon as the protocol can (at once when the server
// speaks first, else when the client's first request is in), and closed
// once the client has closed its end or their linger is over. What the
// client still sends meanwhile is read and dropped: a close with input
// unread would reset the connection, and the reset can reach the client
// before its answer. On a TLS listener the answer goes through a TLS
// session with the client, made here and taken through its handshake by
// refusal_done.
void refuse(connector_t *c, listen_overflow *o, const held_connection &h)
{
  quz_ipaddr_t peer{};
  ipaddr_set(&peer, reinterpret_cast<const sockaddr *>(&h.addr), h.addrlen);
  int level = XL_WARNING;
  refusing_connection r{};
  r.fd = h.fd;
  r.answer = connector_driver(c)->refuse != nullptr && address_ok(c, &peer, &level);
  bool full;
  {
    mutex_guard hold(o->lock);
    full = o->held.size() + o->refusing.size() >= static_cast<size_t>(o->limit);
    if (!full && o->tls != nullptr) {
      // Without a session the client could not read the answer.
      r.tls = r.answer ? ssl_accept_begin(o->tls, r.fd) : nullptr;
      r.answer = r.tls != nullptr;
    }
    deadline_init_usecs(0, (o->tls != nullptr ? kTlsLingerMs : kLingerMs) * 1000, &r.until);
    if (!full)
      o->refusing.push_back(r);
  }
  if (full)
    close(h.fd);
}

// The refusal the overflow thread is answering now, while a refuse slot
// writes it: connector_write_refusal sends the answer through its TLS
// session when it has one.
thread_local const refusing_connection *t_answering = nullptr;

void close_refusal(refusing_connection &r)
{
  ssl_destroy(r.tls);
  r.tls = nullptr;
  close(r.fd);
}

// What a refused TLS client has sent so far, its handshake taken one step
// further first: false when the connection is done with (closed).
bool read_through_tls(refusing_connection &r, size_t most)
{
  if (!r.handshaken) {
    int step = ssl_accept_step(r.tls);
    if (step < 0) {
      close_refusal(r);
      return false;
    }
    if (step == 0)
      return true;
    r.handshaken = true;
  }
  if (r.sent.size() >= most)
    return true;
  // Nothing arrived: no read, which would pause for a record not whole.
  struct pollfd p{r.fd, POLLIN, 0};
  if (ssl_pending(r.tls) == 0 && poll(&p, 1, 0) <= 0)
    return true;
  char bytes[512];
  errno = 0;
  int n = ssl_read(r.tls, bytes, static_cast<int>(std::min(sizeof bytes, most - r.sent.size())));
  if (n > 0) {
    r.sent.append(bytes, static_cast<size_t>(n));
  } else if (errno != EAGAIN) {
    close_refusal(r);
    return false;
  }
  return true;
}

// One look at a connection being refused: true when it is done with (and
// closed).
bool refusal_done(connector_t *c, refusing_connection &r, bool all)
{
  if (all || deadline_remains(&r.until, nullptr) != 0) {
    close_refusal(r);
    return true;
  }
  unsigned char bytes[512];
  if (r.answer && !r.answered) {
    // Peeked, not taken: a request that is not whole yet is looked at
    // again with its rest. Through TLS what came is kept instead.
    ssize_t n;
    const unsigned char *seen = bytes;
    if (r.tls != nullptr) {
      if (!read_through_tls(r, sizeof bytes))
        return true;
      if (!r.handshaken)
        return false;
      n = static_cast<ssize_t>(r.sent.size());
      seen = reinterpret_cast<const unsigned char *>(r.sent.data());
    } else {
      n = recv(r.fd, bytes, sizeof bytes, MSG_PEEK | MSG_DONTWAIT);
      if (n == 0) {
        close_refusal(r);
        return true;
      }
    }
    t_answering = &r;
    int answered = connector_driver(c)->refuse(r.fd, seen, static_cast<size_t>(n > 0 ? n : 0));
    t_answering = nullptr;
    if (answered != 0) {
      r.answered = true;
      ssl_close_notify(r.tls);
      shutdown(r.fd, SHUT_WR);
    } else if (n == static_cast<ssize_t>(sizeof bytes)) {
      r.answer = false; // no request of the protocol begins like that
    }
  }
  if (r.answered || !r.answer) {
    for (;;) {
      ssize_t n = recv(r.fd, bytes, sizeof bytes, MSG_DONTWAIT);
      if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) {
        close_refusal(r);
        return true;
      }
      if (n < 0)
        break;
    }
  }
  return false;
}

// Looks at every connection being refused (closes them all with all).
void serve_refusals(connector_t *c, listen_overflow *o, bool all)
{
  std::deque<refusing_connection> work;
  {
    mutex_guard hold(o->lock);
    work.swap(o->refusing);
  }
  std::deque<refusing_connection> kept;
  for (refusing_connection &r : work)
    if (!refusal_done(c, r, all))
      kept.push_back(r);
  mutex_guard hold(o->lock);
  for (refusing_connection &r : o->refusing)
    kept.push_back(r);
  o->refusing.swap(kept);
}

// The earliest moment (monotonic ms) at which a connection on an instance
// gives way, 0 when none does; *evicting counts the instances whose
// connection was closed for a waiting client and that have not taken one
// yet. The instances are not freed while the overflow thread runs.
long long earliest_yield(connector_t *c, int *evicting, connectorchild_t **oldest)
{
  pbuf_t *kids = connector_get_children(c);
  long long earliest = 0;
  *evicting = 0;
  if (oldest != nullptr)
    *oldest = nullptr;
  for (int i = 0; i < pbuf_size(kids); i++) {
    auto *cc = static_cast<connectorchild_t *>(pbuf_getat(kids, i));
    if (cc == nullptr)
      continue;
    if (__atomic_load_n(&cc->evicted, __ATOMIC_SEQ_CST) != 0) {
      // Until it has taken a client (its next accept clears the mark):
      // while its session ends, and after, until it comes to the held
      // clients. A thread that failed or ended takes none.
      int state = cc_getstate(cc);
      if (connector_state_bound_or_connected(state) || state == KJOTHREADSTATE_IDLE)
        (*evicting)++;
      continue;
    }
    long long at = __atomic_load_n(&cc->yield_at, __ATOMIC_SEQ_CST);
    // A client whose request waits unread is not idle: its instance is
    // only slow to come to it.
    if (at > 0 && (earliest == 0 || at < earliest) && fd_input_waiting(cc->FD) == 0) {
      earliest = at;
      if (oldest != nullptr)
        *oldest = cc;
    }
  }
  pbuf_free(kids);
  return earliest;
}

// Looks at which held clients have spoken; how many may claim an instance
// (those, or all when the server speaks first).
size_t count_claimants(connector_t *c, listen_overflow *o)
{
  mutex_guard hold(o->lock);
  if (server_speaks_first(c))
    return o->held.size();
  size_t n = 0;
  for (held_connection &h : o->held) {
    if (!h.spoke) {
      struct pollfd p{h.fd, POLLIN, 0};
      h.spoke = poll(&p, 1, 0) > 0 && (p.revents & POLLIN) != 0;
    }
    n += h.spoke ? 1 : 0;
  }
  return n;
}

// With the accept lock held, while every instance is busy: closes, for
// each held client that may claim an instance, the connection that has
// waited longest past its grace without logging in; its instance takes a
// held client when its session has ended.
void make_room(connector_t *c, listen_overflow *o)
{
  size_t claimants = count_claimants(c, o);
  while (claimants > 0) {
    int evicting = 0;
    connectorchild_t *victim = nullptr;
    long long at = earliest_yield(c, &evicting, &victim);
    if (claimants <= static_cast<size_t>(evicting) || victim == nullptr || at > monotonic_ms())
      return;
    std::string ip;
    {
      mutex_guard hold(victim->userlock);
      ip = victim->remoteip != nullptr ? victim->remoteip : "";
    }
    __atomic_store_n(&victim->evicted, 1, __ATOMIC_SEQ_CST);
    __atomic_store_n(&victim->yield_at, 0LL, __ATOMIC_SEQ_CST);
    CCLOG(victim, XL_INFO, "closing the connection from %s: not logged in while another client waits", ip.c_str());
    // Its reads end; a request it has already taken in whole is still
    // answered before the session ends.
    fd_shutdown_input(victim->FD);
    cc_wakeup(victim, CSM_EVENT_NONE);
  }
}

// Refuses the held connections whose wait is over (all of them with all).
// A client that may claim an instance waits on while a connection on an
// instance gives way within its longest hold, or while an instance whose
// connection was closed for a waiting client has not taken one yet.
void refuse_expired(connector_t *c, listen_overflow *o, bool all)
{
  for (;;) {
    held_connection h;
    {
      mutex_guard hold(o->lock);
      if (o->held.empty() || (!all && deadline_remains(&o->held.front().until, nullptr) == 0))
        return;
      h = o->held.front();
      o->held.pop_front();
    }
    if (!all && (h.spoke || server_speaks_first(c))) {
      int evicting = 0;
      long long at = earliest_yield(c, &evicting, nullptr);
      long long now = monotonic_ms();
      long long last = h.accepted_ms + kLongestHoldMs;
      bool yields = at > 0 && at <= last;
      bool coming = evicting > 0 && now < h.accepted_ms + kEvictedHoldMs;
      if (coming)
        last = h.accepted_ms + kEvictedHoldMs;
      if (yields || coming) {
        long long wait = (at > now ? at : now) + kBusyTickMs - now;
        if (wait > last - now)
          wait = last - now;
        deadline_init_usecs(0, static_cast<int>((wait > 0 ? wait : 1) * 1000), &h.until);
        mutex_guard hold(o->lock);
        // Still the oldest: in front again, so the order stays by age.
        o->held.push_front(h);
        return;
      }
    }
    {
      mutex_guard hold(o->lock);
      o->refused++;
    }
    CLOG(c, XL_DEBUG, "%s every instance busy, connection from %s port %s refused", c->name, h.ip, h.port);
    refuse(c, o, h);
  }
}

// One line for the refusals since the last one, at most every
// kReportSecs seconds (now with force).
void report_refusals(connector_t *c, listen_overflow *o, bool force)
{
  time_t now = xgetsecs2(__func__);
  int refused;
  {
    mutex_guard hold(o->lock);
    if (o->refused == 0 || (!force && now - o->reported < kReportSecs))
      return;
    refused = o->refused;
    o->refused = 0;
    o->reported = now;
  }
  CLOG(c, XL_WARNING, "%s every instance busy: %d connection%s refused", c->name, refused, refused == 1 ? "" : "s");
}

// Waits up to timeout ms for a connection on the listeners, without the
// accept lock (an instance that comes free must not wait for this thread
// to take a held connection): true when one may be there.
bool listeners_ready(connector_t *c, int timeout)
{
  int count = 0;
  struct pollfd *fds;
  {
    mutex_guard hold(c->lock);
    fds = fdinfo_pollfd(&c->fd, &count);
  }
  if (fds == nullptr) {
    xpause(timeout);
    return false;
  }
  // A listener closed meanwhile by a reload shows as an error here; the
  // accept step looks again under the lock.
  bool ready = poll(fds, count, timeout) > 0;
  kjo_free(fds);
  return ready;
}

// The overflow thread of an incoming TCP connector: while every instance
// serves a connection, it accepts under the accept lock and holds what
// it accepted for an instance; what no instance takes in time is refused.
int overflow_run(void *arg, kjothread_t *thread)
{
  (void)thread;
  auto *c = static_cast<connector_t *>(arg);
  listen_overflow *o = c->overflow;
  connector_pass_startgate();
  while (!stopping(o) && (connector_getflags(c, 1) & CONNF2_GONE) == 0) {
    bool busy = every_instance_busy(c);
    if (busy && held_count(o) < static_cast<size_t>(o->limit)) {
      if (listeners_ready(c, kBusyTickMs)) {
        mutex_guard hold(c->lock);
        // An instance may have come free meanwhile: it takes the new
        // connection itself.
        if (every_instance_busy(c))
          accept_while_busy(c, o);
      }
    } else {
      xpause(busy || held_count(o) > 0 || refusing_count(o) > 0 ? kBusyTickMs : kIdleTickMs);
    }
    if (held_count(o) > 0 && every_instance_busy(c)) {
      // Under the accept lock: no instance takes a new connection while
      // one is chosen to give way, so the one closed is the one chosen.
      mutex_guard hold(c->lock);
      if (every_instance_busy(c))
        make_room(c, o);
    }
    refuse_expired(c, o, false);
    serve_refusals(c, o, false);
    report_refusals(c, o, false);
  }
  refuse_expired(c, o, true);
  serve_refusals(c, o, true);
  report_refusals(c, o, true);
  mutex_guard hold(o->lock);
  o->running = false;
  return 0;
}

// Starts the overflow thread of a connector whose listeners are open,
// unless it runs.
void overflow_start(connector_t *c)
{
  if (c->overflow == nullptr) {
    auto *o = new listen_overflow();
    o->lock = mutex_create2(__func__);
    // Held connections take descriptors: a quarter of what the process
    // may open at most, so that sessions and stores keep theirs.
    struct rlimit rl{};
    rlim_t quarter = getrlimit(RLIMIT_NOFILE, &rl) == 0 && rl.rlim_cur != RLIM_INFINITY ? rl.rlim_cur / 4 : 4096;
    o->limit = static_cast<int>(quarter < 16 ? 16 : quarter > 4096 ? 4096 : quarter);
    // Instances read the pointer under the accept lock.
    mutex_guard hold(c->lock);
    c->overflow = o;
  }
  listen_overflow *o = c->overflow;
  {
    mutex_guard hold(o->lock);
    // After a refresh too: the context the connector's instances use now.
    sslinfo_free(o->tls);
    o->tls = c->sslinfo != nullptr && c->tls == 0 ? sslinfo_share(c->sslinfo) : nullptr;
    if (o->running)
      return;
    o->running = true;
    o->stop = false;
  }
  if (kjothread_create(overflow_run, c) != 0) {
    CLOG(c, XL_ERROR, "Could not create the overflow thread for connector %s", c->name);
    mutex_guard hold(o->lock);
    o->running = false;
  }
}

// With the accept lock held: the oldest held connection, its peer's
// address filled in; -1 when none is held.
int overflow_take(connector_t *c, char *ip, size_t ipsize, quz_ipaddr_t *address, char *port, size_t portsize)
{
  listen_overflow *o = c->overflow;
  if (o == nullptr)
    return -1;
  held_connection h;
  {
    mutex_guard hold(o->lock);
    if (o->held.empty())
      return -1;
    // The oldest client that has spoken, else the oldest: a silent one
    // must not take the instance a client with a request waits for.
    auto pick = o->held.begin();
    for (auto it = o->held.begin(); it != o->held.end(); ++it) {
      if (!it->spoke) {
        struct pollfd p{it->fd, POLLIN, 0};
        it->spoke = poll(&p, 1, 0) > 0 && (p.revents & POLLIN) != 0;
      }
      if (it->spoke) {
        pick = it;
        break;
      }
    }
    h = *pick;
    o->held.erase(pick);
  }
  snprintf(ip, ipsize, "%s", h.ip);
  snprintf(port, portsize, "%s", h.port);
  ipaddr_set(address, reinterpret_cast<const sockaddr *>(&h.addr), h.addrlen);
  return h.fd;
}

// With the accept lock held: whether a held connection waits.
bool overflow_waiting(connector_t *c)
{
  return c->overflow != nullptr && held_count(c->overflow) > 0;
}

} // namespace

void connector_write_refusal(int fd, const void *answer, size_t len, const char *who)
{
  const refusing_connection *r = t_answering;
  if (r != nullptr && r->fd == fd && r->tls != nullptr) {
    if (ssl_write(r->tls, answer, static_cast<int>(len)) != static_cast<int>(len))
      xlog(XF_GENERAL + XL_DEBUG, "%s: the refusal could not be written through TLS\n", who);
    return;
  }
  if (send(fd, answer, len, MSG_NOSIGNAL | MSG_DONTWAIT) != static_cast<ssize_t>(len))
    xlog(XF_GENERAL + XL_DEBUG, "%s: the refusal could not be written, errno=%d\n", who, errno);
}

void connector_overflow_stop(connector_t *connector)
{
  connector_t *c = connector;
  if (c == nullptr || c->overflow == nullptr)
    return;
  listen_overflow *o = c->overflow;
  {
    mutex_guard hold(o->lock);
    o->stop = true;
  }
  // Its longest wait is for the accept lock, which an instance holds for
  // a poll of at most a few seconds.
  for (int i = 0; i < 1000; i++) {
    {
      mutex_guard hold(o->lock);
      if (!o->running)
        break;
    }
    xpause(10);
  }
  {
    mutex_guard hold(c->lock);
    c->overflow = nullptr;
  }
  refuse_expired(c, o, true);
  serve_refusals(c, o, true);
  sslinfo_free(o->tls);
  mutex_destroy(o->lock);
  delete o;
}

int connector_register_incoming(connector_t *connector)
{
  connector_t *c = connector;
  if (c == nullptr || c->type != CONNECTOR_TYPE_INCOMING)
    return -1;
  if (c->instances == 0) {
    connector_overflow_stop(c);
    fdinfo_close(&c->fd);
    return 0;
  }
  if (c->conntype == CONNTYPE_TCP && !fdinfo_isopen(&c->fd)) {
    const char *host = c->full_url != nullptr ? vbuf_notnull(&c->full_url->host) : nullptr;
    vbuf_t why;
    vbuf_init0(&why);
    int rc = c->full_url != nullptr ? tcp_make_listener2(host, &c->full_url->port, &c->fd, &why) : -1;
    if (rc != 0) {
      // Which connector, which address and why: the start fails on it, and
      // the operator reads this line on the terminal.
      CLOG(c, XL_ERROR, "connector %s cannot listen on %s:%s: %s", c->name, host != nullptr && *host ? host : "*",
           c->full_url != nullptr ? vbuf_notnull(&c->full_url->port) : "", vbuf_notnull(&why));
      vbuf_freeptr(&why);
      return rc;
    }
    vbuf_freeptr(&why);
    log_listeners(c);
  }
  if (c->conntype == CONNTYPE_TCP && fdinfo_isopen(&c->fd))
    overflow_start(c);
  for (;;) {
    {
      mutex_guard hold(c->childlock);
      if (c->current_instances >= c->instances)
        break;
    }
    connectorchild_t *cc = connector_createchild(c);
    if (cc == nullptr)
      return -1;
    cc_attach_csm(cc);
    if (kjothread_create(connector_work_incoming, cc) != 0) {
      CLOG(c, XL_ERROR, "Could not create thread for connector %s, aborting", c->name);
      connector_retirechild(cc);
      return -1;
    }
    if ((connector_getflags(c, 1) & CONNF2_ROUTE_WORKER) != 0 && kjothread_create(connector_routeworker, cc) != 0)
      CLOG(c, XL_ERROR, "Could not create the routing thread for connector %s", c->name);
  }
  vbuf_t fds;
  vbuf_init0(&fds);
  fdinfo_print(&c->fd, &fds);
  CLOG(c, XL_DEBUG, "port=%s, fd=%s", c->full_url != nullptr ? vbuf_notnull(&c->full_url->port) : "",
       vbuf_notnull(&fds));
  vbuf_freeptr(&fds);
  return 0;
}

int connector_early_exit(connectorchild_t *cc, int idle)
{
  connector_t *c = cc->connector;
  if ((cc_getflags(cc) & CCF_TERMINATE) != 0 || (connector_getflags(c, 1) & CONNF2_GONE) != 0) {
    CCLOG(cc, XL_DEBUG, "terminating");
    return 1;
  }
  if (idle && cc->instance >= c->instances) {
    CCLOG(cc, XL_DEBUG, "max %d instances, closing down", c->instances);
    return 1;
  }
  return 0;
}

int cc_lock_connector(connectorchild_t *cc)
{
  connector_t *c = cc->connector;
  cc_setflags(cc, CCF_ACCEPT_WAIT);
  mutex_lock(c->lock);
  // Taking the lock and clearing the mark happen before any setting is
  // read, and a reload asks to park at once: a waiting instance may count
  // as paused.
  cc_clearflags(cc, CCF_ACCEPT_WAIT);
  if ((cc_getflags(cc) & CCF_PARK_WRITER) != 0)
    connector_checkrefresh(cc, 0);
  return (cc_getflags(cc) & CCF_TERMINATE) == 0;
}

int connector_check(connectorchild_t *cc)
{
  connector_t *c = cc->connector;
  CCLOG(cc, XL_DEBUG, "enter fd %d, state %d reader state %d flags 0x%02x", c->fd.nfd > 0 ? c->fd.fds[0] : -1,
        cc_getstate(cc), cc_getreaderstate(cc), cc_getflags(cc));
  if ((cc_getflags(cc) & CCF_TERMINATE) != 0 || (connector_getflags(c, 1) & CONNF2_GONE) != 0)
    return 0;
  connector_checkrefresh(cc, 0);
  if (forced_closed(c)) {
    CCLOG(cc, XL_DEBUG2, "forced being closed, not listening");
    xpause(1000);
    return 0;
  }
  int unlocked = 0;
  if (cc_poll(cc, 1000 + 10 * cc->instance, &unlocked) == 0)
    protocol_server(cc);
  return unlocked;
}

namespace {

// An incoming modem instance waits for a call by polling its open line
// for input (the modem's RING) for the accept step's time-out, so it
// sleeps in poll instead of spinning; what arrives is read by the answer.
// A line that reports an error or a hang-up is waited on by a plain pause.
int modem_poll(connectorchild_t *cc, int timeout, int *unlocked)
{
  BUFF *fb = fd_fb_get(cc->FD);
  int line = fb != nullptr && fb_isvalid(fb) ? fb->fd : -1;
  bool buffered = fb != nullptr && fb->n - fb->rinx > 0;
  fd_fb_release(cc->FD, fb);
  if (line < 0) {
    xpause(timeout);
    return -1;
  }
  if (!buffered) {
    struct pollfd p{line, POLLIN, 0};
    int n = poll(&p, 1, timeout);
    if (n <= 0)
      return -1;
    if ((p.revents & (POLLERR | POLLHUP | POLLNVAL)) != 0 || (p.revents & POLLIN) == 0) {
      xpause(timeout);
      return -1;
    }
  }
  return connector_checknet(line, cc, unlocked) == 1 ? 0 : 1;
}

} // namespace

int cc_poll(connectorchild_t *cc, int timeout, int *unlocked)
{
  connector_t *c = cc->connector;
  if (c->conntype == CONNTYPE_SERIAL)
    return modem_poll(cc, timeout, unlocked);
  // A connection accepted while every instance was busy has waited
  // longest: it is served before the listeners are polled.
  if (overflow_waiting(c))
    return connector_checknet(-1, cc, unlocked) == 1 ? 0 : -1;
  if (!fdinfo_isopen(&c->fd)) {
    CCLOG(cc, XL_DEBUG, "no sockets open, returning immediately");
    // Nothing to wait on (a modem line): do not spin.
    xpause(timeout);
    return -1;
  }
  int count = 0;
  struct pollfd *fds = fdinfo_pollfd(&c->fd, &count);
  int n = fds != nullptr ? poll(fds, count, timeout) : -1;
  int rc = -1;
  for (int i = 0; n > 0 && i < count; i++) {
    bool fail = (fds[i].revents & (POLLERR | POLLHUP | POLLNVAL)) != 0;
    bool input = (fds[i].revents & POLLIN) != 0;
    CCLOG(cc, XL_DEBUG2, "fd %d revents fail? %s connection? %s", fds[i].fd, fail ? "yes" : "no",
          input ? "yes" : "no");
    if (input && !fail) {
      rc = connector_checknet(fds[i].fd, cc, unlocked) == 1 ? 0 : n;
      break;
    }
  }
  kjo_free(fds);
  return rc;
}

int cc_is_remote_address_ok(connectorchild_t *cc, int *loglevel)
{
  return address_ok(cc->connector, &cc->remoteaddr, loglevel) ? 1 : 0;
}

void cc_log_no_access(connectorchild_t *cc, int loglevel, const char *address, const char *port)
{
  connector_logpdu_connection(cc, CONNECTOR_EVENT_CONNECT, 1, 10, address, nullptr, port, nullptr);
  connector_log_link(loglevel, CONNECTOR_EVENT_CONNECT, cc, 10, address);
  xlog_cb(connectorchild_logcheck, cc, &cc->connector->rotate_params, XF_GENERAL + loglevel,
          "%s: %s Connection from %s rejected.\n", __func__, cc->nameno, address != nullptr ? address : "");
}

int connector_checknet(int fd, connectorchild_t *cc, int *unlocked)
{
  connector_t *c = cc->connector;
  forget_peer(cc);
  int nfd = -1;
  char ip[64] = "";
  char port[16] = "";
  if (c->conntype == CONNTYPE_TCP) {
    // Without a listener's descriptor: the oldest connection the overflow
    // thread holds, if any is left.
    nfd = fd < 0 ? overflow_take(c, ip, sizeof ip, &cc->remoteaddr, port, sizeof port)
                 : fd_accept(fd, ip, sizeof ip, &cc->remoteaddr, port, sizeof port);
    if (nfd < 0 && fd < 0)
      return 0;
    if (nfd < 0) {
      int err = errno;
      CCLOG(cc, XL_ERROR, "accept() failed errno=%d", err);
      if (err == EMFILE || err == ENFILE)
        xpause(1000);
      return 0;
    }
    {
      mutex_guard hold(cc->userlock);
      cc->remoteip = xstrdup(ip);
      cc->remoteport = xstrdup(port);
    }
    int level = XL_WARNING;
    if (!cc_is_remote_address_ok(cc, &level)) {
      close(nfd);
      cc_log_no_access(cc, level, ip, port);
      forget_peer(cc);
      return 0;
    }
  } else {
    // A modem line: the call is answered on the line's own descriptor;
    // the line's name stands for the peer's address in the logs.
    BUFF *fb = fd_fb_get(cc->FD);
    nfd = fb != nullptr && fb_isvalid(fb) ? fb->fd : -1;
    fd_fb_release(cc->FD, fb);
    if (nfd < 0)
      return 0;
    if (modem_answer(cc) != 0) {
      CCLOG(cc, XL_ERROR, "modem answer failed");
      return 0;
    }
    snprintf(ip, sizeof ip, "%s", cc->FD->line != nullptr ? cc->FD->line : "");
    mutex_guard hold(cc->userlock);
    cc->remoteip = xstrdup(ip);
  }
  cc_clearflags(cc, CCF_ABORT);
  // The login and idle time-outs count from the accept (the machine has
  // no serve loop that would start the idle clock).
  long usecs = 0;
  xgettime2(&cc->connected_at, &usecs);
  cc->lastop = cc->connected_at;
  CCLOG(cc, XL_DEBUG, "Got new fd %d abortrequested=0", nfd);
  // The connection is in place, and marked when it has to log in, before
  // the instance counts as busy: from then on the overflow thread may hold
  // a client for it, and must find it either logged in or counting its
  // grace from its accept. Marked only later, an instance slow to come
  // back to its new connection (a busy machine) looked busy with one that
  // kept it, and a client that logged in meanwhile was refused.
  cc_new_connection(cc, nfd);
  __atomic_store_n(&cc->evicted, 0, __ATOMIC_SEQ_CST);
  __atomic_store_n(&cc->yield_at, 0LL, __ATOMIC_SEQ_CST); // no mark of an earlier connection
  if (c->conntype == CONNTYPE_TCP && c->auh != nullptr)
    cc_session_unproven(cc, CC_LOGIN_GRACE_MS);
  cc_register_instance(cc);
  mutex_unlock(c->lock);
  *unlocked = 1;
  vbuf_t tls;
  vbuf_init0(&tls);
  if (c->sslinfo != nullptr && c->tls == 0) {
    // A connection in its handshake has not logged in: from its accept it
    // gives way to a waiting client as one that does not log in would
    // (its connection is in place by now, so the close reaches it), and
    // the handshake's own time limit ends it when nobody waits.
    if (c->conntype == CONNTYPE_TCP) {
      cc_setstate(cc, KJOTHREADSTATE_CONNECTED);
      cc_session_unproven(cc, CC_LOGIN_GRACE_MS);
    }
    vbuf_t info;
    vbuf_init0(&info);
    int ok = fd_ssl_new(cc->FD, c->sslinfo, 0, nullptr, &info, connector_shouldterminate, cc);
    vbuf_appendbuf(&tls, &info);
    vbuf_freeptr(&info);
    if (!ok) {
      cc_log_no_access(cc, XL_WARNING, ip, port);
      cc_setstate(cc, KJOTHREADSTATE_IDLE);
      BUFF *fb = fd_fb_get_for_close(cc->FD);
      fd_fb_release(cc->FD, fb);
      fd_fb_release(cc->FD, fb);
      cc_unregister_instance(cc);
      forget_peer(cc);
      vbuf_freeptr(&tls);
      return 0;
    }
  }
  connector_log_link(XL_DEBUG, CONNECTOR_EVENT_CONNECT, cc, 0, ip);
  connector_logpdu_connection(cc, CONNECTOR_EVENT_CONNECT, 1, 0, ip, nullptr, port,
                              tls.len > 0 ? vbuf_notnull(&tls) : nullptr);
  vbuf_freeptr(&tls);
  // Until it logs in, the connection gives way to a waiting client once
  // the grace from its accept is over (a login, BOUND, clears the mark).
  cc_setstate(cc, c->auh != nullptr ? KJOTHREADSTATE_CONNECTED : KJOTHREADSTATE_BOUND);
  access_autologin(cc, atoi(port));
  {
    // Logged in by its address: it keeps its instance as any login does.
    mutex_guard hold(cc->userlock);
    if (cc->au != nullptr)
      cc_session_proven(cc);
  }
  if (c->prompt.len > 0)
    fd_write_vbuf(cc->FD, &c->prompt);
  return 1;
}

void protocol_server(connectorchild_t *cc)
{
  connector_t *c = cc->connector;
  connectorthread_t *ct = connectorthread_create(cc, 0);
  ct_update(ct);
  cc->lastop = ct->now.tv_sec;
  switch (c->protocol) {
  case PROTOCOL_UCP:
  case PROTOCOL_SMPP:
  case PROTOCOL_CIMD2:
  case PROTOCOL_OIS:
    ct->flags = CT_ROLE_SENDER;
    connector_sms_serve(ct);
    break;
  default:
    // The other protocols serve the session with their driver's own
    // server, when they have one.
    if (connector_driver(c)->serve != nullptr)
      connector_driver(c)->serve(ct);
    else
      CCLOG(cc, XL_DEBUG, "no server for protocol %d", c->protocol);
    connector_disconnect(cc);
    break;
  }
  connector_reader_has_failed(cc);
  connectorthread_free(ct);
}

int connector_reader_has_failed(connectorchild_t *cc)
{
  if ((cc_getflags(cc) & CCF_READER_FAILED) == 0)
    return 0;
  mutex_lock(cc->threadlock);
  QE *qe = cc->failedqe;
  int level = cc->failedlevel, event = cc->failedevent, flags = cc->failedflags, status = cc->failedstatus;
  cc->failedqe = nullptr;
  cc->flags &= ~CCF_READER_FAILED;
  mutex_unlock(cc->threadlock);
  CCLOG(cc, XL_DEBUG, "event=%d, status=%d", event, status);
  // The recorded entry is handed over with the failure.
  connector_update_and_fail(cc, qe, level, event, flags, status);
  return 1;
}

void ct_incoming_loop(connectorchild_t *cc)
{
  // Each turn: wait for the accept lock, poll and accept (serving what was
  // accepted), and give the lock back unless the accept step already did.
  while (!connector_early_exit(cc, 1)) {
    if (cc_lock_connector(cc)) {
      if (!connector_check(cc))
        mutex_unlock(cc->connector->lock);
    } else {
      mutex_unlock(cc->connector->lock);
    }
  }
}

int connector_work_incoming(void *arg, kjothread_t *thread)
{
  (void)thread;
  auto *cc = static_cast<connectorchild_t *>(arg);
  connectorthread_t *ct = connectorthread_create(cc, 0);
  connector_pass_startgate();
  bool modem = cc->connector->conntype == CONNTYPE_SERIAL;
  if (modem) {
    // The line stays open and locked for the thread's life; calls are
    // hung up with it kept open.
    ct->flags = CT_ROLE_READER | CT_ROLE_SENDER;
    modem_set_line(cc);
    if (modem_open(cc) != 0) {
      cc_setflags(cc, CCF_TERMINATE);
      CCLOG(cc, XL_DEBUG, "could not open modem, terminating");
    }
  }
  if (cc->csm != nullptr && !modem)
    csm_serve(ct);
  else
    ct_incoming_loop(cc);
  if (modem)
    modem_disconnect(cc, 0);
  connectorthread_free(ct);
  CCLOG(cc, XL_DEBUG, "exit thread, states %d/%d flags 0x%02x proxy state %d proxy flags 0x%02x", cc_getstate(cc),
        cc_getreaderstate(cc), cc_getflags(cc), cc_getproxystate(cc), cc_getproxyflags(cc));
  connector_retire_self(cc);
  return 0;
}
