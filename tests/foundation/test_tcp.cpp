// TCP connections and listeners on the loopback interface.
#include <gtest/gtest.h>

#include "tcp.h"

#include <arpa/inet.h>
#include <cerrno>
#include <fcntl.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <unistd.h>

#include <string>
#include <vector>

namespace {

// Owns a vbuf_t built from a string and converts to the const vbuf_t * the connection calls take.
// A temporary VB in an argument list lives until the full expression ends, so the buffer outlasts
// the call. The text goes through c_str(), so it stops at the first NUL.
struct VB {
  vbuf_t *v;
  explicit VB(const std::string &s) : v(vbuf_createbuf(s.c_str())) {}
  ~VB() { vbuf_destroy(v); }
  operator const vbuf_t *() const { return v; }
};

// Asks the kernel for the bound port, which is how tests learn a port they did not choose.
// sockaddr_storage has room for either family, and the port sits in a family-specific struct in
// network byte order.
int local_port(int fd)
{
  sockaddr_storage ss{};
  socklen_t len = sizeof(ss);
  getsockname(fd, reinterpret_cast<sockaddr *>(&ss), &len);
  if (ss.ss_family == AF_INET6)
    return ntohs(reinterpret_cast<sockaddr_in6 *>(&ss)->sin6_port);
  return ntohs(reinterpret_cast<sockaddr_in *>(&ss)->sin_port);
}

/* A plain IPv4 loopback listener with the given backlog. */
int raw_listener(int backlog)
{
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  // sin_port stays 0, so the kernel picks a free port; callers read it back with local_port().
  sockaddr_in sin{};
  sin.sin_family = AF_INET;
  sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  EXPECT_EQ(bind(fd, reinterpret_cast<sockaddr *>(&sin), sizeof(sin)), 0);
  EXPECT_EQ(listen(fd, backlog), 0);
  return fd;
}

/* A loopback port nothing listens on. */
int closed_port()
{
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in sin{};
  sin.sin_family = AF_INET;
  sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Binding without listen() is enough to obtain an unused number. Closing the socket gives the
  // port back, so a caller may also bind it itself.
  bind(fd, reinterpret_cast<sockaddr *>(&sin), sizeof(sin));
  int port = local_port(fd);
  close(fd);
  return port;
}

/* Connects clients to a listener that never accepts until its queue is
 * full, so that the next connect gets no answer at all. The clients are
 * returned for closing. */
std::vector<int> fill_backlog(int port)
{
  std::vector<int> clients;
  for (int i = 0; i < 64; i++) {
    // Non-blocking, so connect() returns at once and the poll below decides whether the handshake
    // completed.
    int c = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
    sockaddr_in sin{};
    sin.sin_family = AF_INET;
    sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    sin.sin_port = htons(static_cast<uint16_t>(port));
    connect(c, reinterpret_cast<sockaddr *>(&sin), sizeof(sin));
    // Stored before the poll, so the client that hangs is also returned and gets closed.
    clients.push_back(c);
    pollfd p = {c, POLLOUT, 0};
    if (poll(&p, 1, 300) == 0)
      break; // this one hangs: the queue is full
  }
  return clients;
}

// Checks the state in which a finished connection must be handed over. `one` starts at 0, so a
// failed getsockopt() yields false, and a failed fcntl() returns -1, whose set bits yield false as
// well.
bool is_blocking_nodelay(int fd)
{
  int one = 0;
  socklen_t len = sizeof(one);
  getsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, &len);
  return !(fcntl(fd, F_GETFL) & O_NONBLOCK) && one == 1;
}

// State for stop_after(): how often it was asked, and from which call on it answers stop.
struct StopAfter {
  int calls = 0;
  int stop_at;
};

int stop_after(void *arg)
{
  auto *s = static_cast<StopAfter *>(arg);
  // Counts first, then compares: with stop_at 2 the first call gives 1 >= 2, which is 0, and the
  // second gives 2 >= 2, which is 1.
  return ++s->calls >= s->stop_at;
}

TEST(TcpConnect, RefusedThenWorking)
{
  int port = closed_port();
  // Runs with and without a time limit, since both must report a refusal the same way.
  for (int timeout : {0, 3}) {
    SCOPED_TRACE(timeout);
    // Cleared so that a value left by an earlier call cannot satisfy the check below.
    errno = 0;
    EXPECT_EQ(tcp_make_connection_unblocked(VB("127.0.0.1"), VB(std::to_string(port)), nullptr,
                                            0, nullptr, timeout, nullptr, nullptr),
              -1);
    EXPECT_EQ(errno, ECONNREFUSED);
  }

  int lfd = raw_listener(8);
  VB lport(std::to_string(local_port(lfd)));
  for (int timeout : {0, 3}) {
    int fd = tcp_make_connection_unblocked(VB("127.0.0.1"), lport, nullptr, 0, nullptr, timeout,
                                           nullptr, nullptr);
    ASSERT_GE(fd, 0);
    // Even an attempt with a time limit must return a descriptor in blocking mode.
    EXPECT_TRUE(is_blocking_nodelay(fd));
    close(fd);
  }
  int fd = tcp_make_connection(VB("localhost"), lport);
  EXPECT_GE(fd, 0);
  close(fd);
  close(lfd);
}

TEST(TcpConnect, TimesOutAgainstSilentPeer)
{
  // The smallest backlog, so that few clients are needed to fill the queue.
  int lfd = raw_listener(0);
  int port = local_port(lfd);
  std::vector<int> clients = fill_backlog(port);

  errno = 0;
  EXPECT_EQ(tcp_make_connection_unblocked(VB("127.0.0.1"), VB(std::to_string(port)), nullptr, 0,
                                          nullptr, 2, nullptr, nullptr),
            -1);
  EXPECT_EQ(errno, ETIMEDOUT);

  // a stop callback ends the attempt after its answer, not the time limit
  StopAfter stop{0, 2};
  EXPECT_EQ(tcp_make_connection_unblocked(VB("127.0.0.1"), VB(std::to_string(port)), nullptr, 0,
                                          nullptr, 30, stop_after, &stop),
            -1);
  // The callback answered 0 once and 1 once; a third call would mean the attempt went on after
  // being told to stop.
  EXPECT_EQ(stop.calls, 2);

  // The clients stay open until both attempts are over, because they are what keeps the queue
  // full.
  for (int c : clients)
    close(c);
  close(lfd);
}

TEST(TcpConnect, BindsSourceAddressAndPort)
{
  int lfd = raw_listener(8);
  VB lport(std::to_string(local_port(lfd)));
  // The null source covers binding a port without choosing an address.
  for (const char *source : {"127.0.0.1", static_cast<const char *>(nullptr)}) {
    SCOPED_TRACE(source ? source : "any");
    // A new source port for each round, as the previous one was just used by a connection to the
    // same listener.
    int sport = closed_port();
    int fd = tcp_make_connection2(VB("127.0.0.1"), lport, source, sport);
    ASSERT_GE(fd, 0);
    char ip[64], port[16];
    // The accepting side reports the peer's address and port, which are the client's source, so
    // this shows what the client really bound.
    int afd = fd_accept(lfd, ip, sizeof(ip), nullptr, port, sizeof(port));
    ASSERT_GE(afd, 0);
    EXPECT_STREQ(ip, "127.0.0.1");
    EXPECT_EQ(atoi(port), sport);
    close(afd);
    close(fd);
  }
  close(lfd);
}

TEST(TcpConnect, LookupFailures)
{
  // A live listener makes sure the last call fails because of its source name and not because the
  // connection is refused.
  int lfd = raw_listener(8);
  // numeric service only
  EXPECT_EQ(tcp_make_connection(VB("127.0.0.1"), VB("smtp")), -1);
  // The .invalid top-level domain is reserved and never resolves.
  EXPECT_EQ(tcp_make_connection(VB("no-such-host.invalid"), VB("25")), -1);
  EXPECT_EQ(tcp_make_connection2(VB("127.0.0.1"), VB(std::to_string(local_port(lfd))),
                                 "no-such-host.invalid", 0),
            -1);
  close(lfd);
}

TEST(TcpConnect, AddressRecordSkipsTheResolver)
{
  int lfd = raw_listener(8);
  // sin_port stays 0 here; the port to connect to comes from the service argument.
  sockaddr_in sin{};
  sin.sin_family = AF_INET;
  sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  quz_ipaddr_t rec;
  ipaddr_init(&rec);
  ipaddr_set(&rec, reinterpret_cast<sockaddr *>(&sin), sizeof(sin));

  // The host name cannot resolve, so success proves that the address came from the record.
  int fd = tcp_make_connection3(VB("name.never.resolved.invalid"),
                                VB(std::to_string(local_port(lfd))), nullptr, 0, &rec);
  ASSERT_GE(fd, 0);
  quz_ipaddr_t peer;
  ipaddr_init(&peer);
  char ip[64];
  int afd = fd_accept(lfd, ip, sizeof(ip), &peer, nullptr, 0);
  ASSERT_GE(afd, 0);
  char name[64];
  EXPECT_STREQ(ipaddr_name(&peer, name, sizeof(name), 1), "127.0.0.1");

  quz_ipaddr_t copy;
  ipaddr_init(&copy);
  // Gives the record a name, to show that ipaddr_copy() carries it along with the address.
  vbuf_append(&peer.name, "mx.example");
  ipaddr_copy(&copy, &peer);
  // Unlike strcmp(), 1 means equal and 0 means different.
  EXPECT_EQ(ipaddr_compare(&copy, &peer), 1);
  EXPECT_STREQ(vbuf_notnull(&copy.name), "mx.example");
  EXPECT_EQ(ipaddr_compare(&copy, &rec), 0); // the peer's port differs
  // A null address empties the record.
  ipaddr_set(&copy, nullptr, 0);
  EXPECT_EQ(copy.addrlen, 0u);

  char text[32];
  EXPECT_STREQ(xinet_ntoa(sin.sin_addr, text, sizeof(text)), "127.0.0.1");

  ipaddr_destroy(&rec);
  ipaddr_destroy(&peer);
  ipaddr_destroy(&copy);
  close(afd);
  close(fd);
  close(lfd);
}

TEST(TcpListener, ListensAcceptsAndRefusesAPortInUse)
{
  fdinfo_t info{};
  // Port 0 lets the kernel choose, so the test does not depend on a fixed port being free.
  ASSERT_EQ(tcp_make_listener("127.0.0.1", VB("0"), &info), 0);
  ASSERT_EQ(info.nfd, 1);
  EXPECT_TRUE(fdinfo_isopen(&info));
  int port = local_port(info.fds[0]);
  VB vport(std::to_string(port));

  int fd = tcp_make_connection(VB("127.0.0.1"), vport);
  ASSERT_GE(fd, 0);
  int count = 0;
  pollfd *pfd = fdinfo_pollfd(&info, &count);
  ASSERT_EQ(count, 1);
  EXPECT_EQ(pfd[0].events, POLLIN);
  // The client is already connected but not accepted, so the listening descriptor must be
  // readable.
  EXPECT_EQ(poll(pfd, count, 2000), 1);
  // The pollfd array belongs to the caller, while the descriptors in it still belong to `info`.
  kjo_free(pfd);

  char ip[64], cport[16];
  int afd = fd_accept(info.fds[0], ip, sizeof(ip), nullptr, cport, sizeof(cport));
  ASSERT_GE(afd, 0);
  EXPECT_STREQ(ip, "127.0.0.1");
  EXPECT_EQ(atoi(cport), local_port(fd));
  close(afd);
  close(fd);

  fdinfo_t second{};
  // `info` still listens on this port, so the second bind must fail and leave `second` without
  // descriptors.
  EXPECT_EQ(tcp_make_listener("127.0.0.1", vport, &second), -1);
  EXPECT_FALSE(fdinfo_isopen(&second));
  EXPECT_EQ(second.fds, nullptr);

  EXPECT_EQ(fd_accept(-1, ip, sizeof(ip), nullptr, nullptr, 0), -1);
  fdinfo_close(&info);
  EXPECT_FALSE(fdinfo_isopen(&info));
}

TEST(TcpListener, EveryLocalAddressAndPrintedDescriptors)
{
  fdinfo_t info{};
  int port = closed_port();
  // A null address may open one socket or several, depending on the host, so only a lower bound is
  // checked.
  ASSERT_EQ(tcp_make_listener(nullptr, VB(std::to_string(port)), &info), 0);
  ASSERT_GE(info.nfd, 1);
  // Descriptors are joined by a slash with none at the end: 5 and 6 would print as "5/6".
  std::string expected;
  for (int i = 0; i < info.nfd; i++) {
    if (i > 0)
      expected += '/';
    expected += std::to_string(info.fds[i]);
  }
  vbuf_t out;
  vbuf_init0(&out);
  fdinfo_print(&info, &out);
  EXPECT_EQ(std::string(vbuf_notnull(&out)), expected);
  vbuf_freeptr(&out);

  // reachable over IPv4 loopback
  int fd = tcp_make_connection(VB("127.0.0.1"), VB(std::to_string(port)));
  EXPECT_GE(fd, 0);
  close(fd);
  fdinfo_close(&info);

  // As with connecting, the service must be a number.
  EXPECT_EQ(tcp_make_listener("127.0.0.1", VB("http"), &info), -1);
}

} // namespace
