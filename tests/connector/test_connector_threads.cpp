/*
 * test_connector_threads.cpp - instance threads, links, listeners, reload
 * parking and shutdown, driven through the driver slots by a small fake
 * line driver over real loopback sockets.
 */
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "connector_fixture.h"
#include "accessuser.h"
#include "../../connector/session/connector_engine.h"
#include "buff.h"
#include "threadtype.h"
#include "domain.h"
#include "ports.h"
#include "url.h"
#include "wait_for.h"
#include "xtime.h"

namespace {

using quztest::free_port;
using quztest::wait_for;
using namespace std::chrono_literals;

// The fake driver: a login makes the session bound, a read takes whatever
// the peer sent within the deadline.
int fake_login(connectorthread_t *ct, QE *)
{
  cc_setstate(ct->cc, KJOTHREADSTATE_BOUND);
  return 0;
}

// While set, a read hangs (in short steps) without returning to the loop.
std::atomic<bool> stall_reads{false};
std::atomic<bool> read_stalled{false};

int fake_read(connectorthread_t *ct, void *deadline)
{
  while (stall_reads) {
    read_stalled = true;
    std::this_thread::sleep_for(50ms);
  }
  read_stalled = false;
  vbuf_t data;
  vbuf_init0(&data);
  int n = fd_read_vbuf(ct->cc->FD, &data, static_cast<deadline_t *>(deadline));
  vbuf_freeptr(&data);
  return n == -2 ? -2 : n > 0 ? 0 : -1;
}

// A loopback port that nothing listens on (bound once, then closed).
int listen_on(int *port)
{
  int s = socket(AF_INET, SOCK_STREAM, 0);
  int one = 1;
  setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(s, reinterpret_cast<sockaddr *>(&a), sizeof a);
  listen(s, 4);
  socklen_t len = sizeof a;
  getsockname(s, reinterpret_cast<sockaddr *>(&a), &len);
  *port = ntohs(a.sin_port);
  return s;
}

int connect_to(int port)
{
  int s = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(port));
  if (connect(s, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) {
    close(s);
    return -1;
  }
  return s;
}

// What the overflow thread would see of an instance at the moment its new
// connection is set up (the driver's trninfo_init slot runs then): whether
// it counts as busy already, and its give-way mark.
std::atomic<int> inuse_at_setup{-1};
std::atomic<long long> mark_at_setup{-1};

void probe_setup(connectorchild_t *cc)
{
  int inuse = 0;
  connector_instances_inuse(cc->connector, &inuse, nullptr);
  inuse_at_setup = inuse;
  mark_at_setup = __atomic_load_n(&cc->yield_at, __ATOMIC_SEQ_CST);
}

long long monotonic_ms()
{
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return (long long)now.tv_sec * 1000 + now.tv_nsec / 1000000;
}

class ConnectorThreads : public quztest::ConnectorTest {
protected:
  connector_t *make(const char *name, int type, const std::string &url, int instances = 1)
  {
    connector_t *c = connector_create(name);
    c->type = type;
    c->protocol = PROTOCOL_UCP;
    c->conntype = CONNTYPE_TCP;
    c->instances = instances;
    c->opsentexpires = 30;
    c->full_url = url_create(url.c_str());
    static const connector_driver_t fake = [] {
      connector_driver_t t{};
      t.name = "fake";
      t.login = fake_login;
      t.readoperation = fake_read;
      return t;
    }();
    c->driver = &fake;
    if (type == CONNECTOR_TYPE_OUTGOING) {
      c->persistent_instances = instances;
      connector_setflags(c, 0, CONNF_STATIC);
    }
    connector_add(c);
    return c;
  }

  // Stops every thread that a test started.
  void TearDown() override
  {
    connector_shutdown();
    // Ended threads are joined by the thread layer's next start; join them
    // here so that none outlives its test.
    wait_for([] {
      kjothread_joinzombies();
      return kjothread_count() == 0;
    });
    ConnectorTest::TearDown();
  }

  static bool all_dead(connector_t *c)
  {
    pbuf_t *children = connector_get_children(c);
    int n = pbuf_size(children);
    pbuf_free(children);
    return n == 0;
  }
};

TEST_F(ConnectorThreads, UrlFailoverOpensOnTheThirdAlternative)
{
  int port = 0;
  int server = listen_on(&port);
  std::string url = "|127.0.0.1:" + std::to_string(free_port()) + "|127.0.0.1:" + std::to_string(free_port()) +
                    "|127.0.0.1:" + std::to_string(port);
  connector_t *c = nullptr;
  int accepted = -1;
  std::vector<std::string> logged = quztest::captured([&] {
    c = make("out", CONNECTOR_TYPE_OUTGOING, url);
    connector_start_threads();
    pollfd p{server, POLLIN, 0};
    if (poll(&p, 1, 20000) == 1)
      accepted = accept(server, nullptr, nullptr);
    wait_for([&] {
      connectorchild_t *cc = connector_getchild(c, 0);
      return cc != nullptr && cc_getstate(cc) == KJOTHREADSTATE_BOUND;
    });
  });
  ASSERT_GE(accepted, 0) << "the third alternative was never tried";
  connectorchild_t *cc = connector_getchild(c, 0);
  ASSERT_NE(cc, nullptr);
  EXPECT_EQ(cc_getstate(cc), KJOTHREADSTATE_BOUND);
  int failures = 0;
  for (const std::string &t : logged)
    failures += t.find("(out,0) connect to 127.0.0.1:") != std::string::npos;
  EXPECT_EQ(failures, 2) << join(logged);
  // The peer's close ends the session; the instance goes back to idle. The
  // reader notices within its read deadline, which a loaded machine can
  // stretch: the bound is generous. The listener goes first: the instance
  // reconnects at once, and a connect into a listener's backlog would bind
  // it again before the check could see it idle.
  close(server);
  close(accepted);
  EXPECT_TRUE(wait_for([&] { return cc_getstate(cc) != KJOTHREADSTATE_BOUND; }, 60s));
}

TEST_F(ConnectorThreads, PeerRefusedByTheIpListIsClosedAndLogged)
{
  int port = free_port();
  std::vector<std::string> logged = quztest::captured([&] {
    connector_t *c = make("in", CONNECTOR_TYPE_INCOMING, "127.0.0.1:" + std::to_string(port), 2);
    // An access list that does not hold the loopback address.
    c->aah = pbuf_create(4, 0, PBUF_NOFREE);
    connector_start_threads();
    int s = -1;
    wait_for([&] { return (s = connect_to(port)) >= 0; });
    ASSERT_GE(s, 0);
    char byte;
    pollfd p{s, POLLIN, 0};
    ASSERT_EQ(poll(&p, 1, 20000), 1);
    EXPECT_EQ(read(s, &byte, 1), 0) << "the refused peer got data";
    close(s);
    // The instances go on accepting.
    EXPECT_TRUE(wait_for([&] {
      connectorchild_t *cc = connector_getchild(c, 0);
      return cc != nullptr && cc_getstate(cc) == KJOTHREADSTATE_IDLE;
    }));
    connector_shutdown();
    pbuf_free(c->aah);
    c->aah = nullptr;
  });
  EXPECT_TRUE(any_contains(logged, "Connection from 127.0.0.1 rejected.")) << join(logged);
}

TEST_F(ConnectorThreads, AcceptedPeerWithoutUsersIsBoundAndGetsThePrompt)
{
  int port = free_port();
  connector_t *c = make("in", CONNECTOR_TYPE_INCOMING, "127.0.0.1:" + std::to_string(port), 1);
  vbuf_append(&c->prompt, "hello\r\n");
  connector_start_threads();
  int s = -1;
  ASSERT_TRUE(wait_for([&] { return (s = connect_to(port)) >= 0; }));
  char buf[16] = {};
  pollfd p{s, POLLIN, 0};
  ASSERT_EQ(poll(&p, 1, 20000), 1);
  EXPECT_EQ(read(s, buf, sizeof buf - 1), 7);
  EXPECT_STREQ(buf, "hello\r\n");
  connectorchild_t *cc = connector_getchild(c, 0);
  EXPECT_TRUE(wait_for([&] { return cc_getstate(cc) == KJOTHREADSTATE_BOUND; }));
  close(s);
  EXPECT_TRUE(wait_for([&] { return cc_getstate(cc) == KJOTHREADSTATE_IDLE; }));
}

// A connection that has to log in counts as using its instance only once
// it can give way: while every instance is busy, a client that logs in is
// held for the instance whose connection has not logged in longest, and
// is refused when a busy instance keeps its connection. An instance that
// counted as busy before it marked its connection (one slow to come back
// to it on a busy machine) had a client refused that should have waited.
// The mark counts from the accept, and a later one, as a serve loop's,
// does not move it.
TEST_F(ConnectorThreads, ANewConnectionCountsAsBusyOnlyOnceItCanGiveWay)
{
  int port = free_port();
  connector_t *c = make("in", CONNECTOR_TYPE_INCOMING, "127.0.0.1:" + std::to_string(port), 1);
  c->auh = accessuserholder_create(); // its clients log in
  static connector_driver_t probing;
  probing = *c->driver;
  probing.trninfo_init = probe_setup;
  c->driver = &probing;
  connector_start_threads();
  long long before = monotonic_ms();
  int s = -1;
  ASSERT_TRUE(wait_for([&] { return (s = connect_to(port)) >= 0; }));
  connectorchild_t *cc = connector_getchild(c, 0);
  ASSERT_TRUE(wait_for([&] { return cc_getstate(cc) == KJOTHREADSTATE_CONNECTED; }));
  long long after = monotonic_ms();

  EXPECT_EQ(inuse_at_setup, 0) << "busy before its connection could give way, mark " << mark_at_setup;
  int inuse = 0;
  connector_instances_inuse(c, &inuse, nullptr);
  EXPECT_EQ(inuse, 1);
  long long mark = __atomic_load_n(&cc->yield_at, __ATOMIC_SEQ_CST);
  EXPECT_GE(mark, before + CC_LOGIN_GRACE_MS);
  EXPECT_LE(mark, after + CC_LOGIN_GRACE_MS);
  cc_session_unproven(cc, CC_LOGIN_GRACE_MS + 1000);
  EXPECT_EQ(__atomic_load_n(&cc->yield_at, __ATOMIC_SEQ_CST), mark);
  // Once it has proven itself, a new wait (for its next request) counts
  // from its own start.
  cc_session_proven(cc);
  long long again = monotonic_ms();
  cc_session_unproven(cc, 0);
  EXPECT_GE(__atomic_load_n(&cc->yield_at, __ATOMIC_SEQ_CST), again);
  close(s);
  EXPECT_TRUE(wait_for([&] { return cc_getstate(cc) == KJOTHREADSTATE_IDLE; }));
}

// A client held while every instance is busy waits for the instance whose
// connection was closed for it, however long that session takes to end:
// on a busy machine it was refused a moment past the closed connection's
// grace, though that instance was about to come to it. Here the instance
// is stuck in a read for longer than that moment.
TEST_F(ConnectorThreads, AHeldClientWaitsForTheInstanceClosedForIt)
{
  int port = free_port();
  connector_t *c = make("in", CONNECTOR_TYPE_INCOMING, "127.0.0.1:" + std::to_string(port), 1);
  c->auh = accessuserholder_create(); // its clients log in
  vbuf_append(&c->prompt, "hello\r\n"); // the server speaks first: a held client claims an instance at once
  connector_start_threads();
  int silent = -1;
  ASSERT_TRUE(wait_for([&] { return (silent = connect_to(port)) >= 0; }));
  connectorchild_t *cc = connector_getchild(c, 0);
  ASSERT_TRUE(wait_for([&] { return cc_getstate(cc) == KJOTHREADSTATE_CONNECTED; }));
  stall_reads = true;
  ASSERT_TRUE(wait_for([&] { return read_stalled.load(); }));
  int waiting = connect_to(port);
  ASSERT_GE(waiting, 0);
  ASSERT_TRUE(wait_for([&] { return __atomic_load_n(&cc->evicted, __ATOMIC_SEQ_CST) != 0; }));
  // Past the moment the client was refused at (half a second after the
  // grace of a connection accepted just before it).
  std::this_thread::sleep_for(std::chrono::milliseconds(2 * CC_LOGIN_GRACE_MS));
  stall_reads = false;
  char buf[16] = {};
  pollfd p{waiting, POLLIN, 0};
  ASSERT_EQ(poll(&p, 1, 20000), 1);
  EXPECT_EQ(read(waiting, buf, sizeof buf - 1), 7) << "refused";
  EXPECT_STREQ(buf, "hello\r\n");
  close(silent);
  close(waiting);
  EXPECT_TRUE(wait_for([&] { return cc_getstate(cc) == KJOTHREADSTATE_IDLE; }));
}

TEST_F(ConnectorThreads, ReloadParksEveryThreadAndExtendsExpiries)
{
  int port = 0;
  int server = listen_on(&port);
  int inport = free_port();
  connector_t *out = make("out", CONNECTOR_TYPE_OUTGOING, "127.0.0.1:" + std::to_string(port));
  connector_t *in = make("in", CONNECTOR_TYPE_INCOMING, "127.0.0.1:" + std::to_string(inport), 3);
  connector_start_threads();
  pollfd p{server, POLLIN, 0};
  ASSERT_EQ(poll(&p, 1, 20000), 1);
  int peer = accept(server, nullptr, nullptr);
  connectorchild_t *cc = nullptr;
  ASSERT_TRUE(wait_for([&] {
    cc = connector_getchild(out, 0);
    return cc != nullptr && cc_getreaderstate(cc) == KJOTHREADSTATE_CONNECTED;
  }));
  ASSERT_TRUE(wait_for([&] { return connector_getchild(in, 2) != nullptr; }));
  // An operation written 25 s ago that would expire in 5 s.
  opsent_t op{};
  op.trn = 7;
  op.created = xgetsecs2("test") - 25;
  op.expires = op.created + 30;
  mutex_lock(cc->opssent_lock);
  pbuf_append(cc->opssent, &op);
  mutex_unlock(cc->opssent_lock);

  pbuf_t *instances = nullptr;
  time_t parked_at = xgetsecs2("test");
  EXPECT_EQ(connector_lockall(nullptr, &instances), 1);
  EXPECT_EQ(pbuf_size(instances), 4);
  int flags = cc_getflags(cc);
  EXPECT_NE(flags & CCF_WRITER_PARKED, 0);
  EXPECT_NE(flags & CCF_READER_PARKED, 0);
  for (int i = 0; i < 3; i++) {
    int f = cc_getflags(connector_getchild(in, i));
    EXPECT_NE(f & (CCF_WRITER_PARKED | CCF_ACCEPT_WAIT), 0) << "incoming instance " << i;
  }
  connector_unlockall(nullptr, instances);
  pbuf_free(instances);
  EXPECT_TRUE(wait_for([&] { return (cc_getflags(cc) & (CCF_WRITER_PARKED | CCF_READER_PARKED)) == 0; }));
  EXPECT_TRUE(wait_for([&] {
    mutex_lock(cc->opssent_lock);
    time_t e = op.expires;
    mutex_unlock(cc->opssent_lock);
    return e >= parked_at + 40;
  }));
  mutex_lock(cc->opssent_lock);
  pbuf_remove(cc->opssent, &op);
  mutex_unlock(cc->opssent_lock);
  close(peer);
  close(server);
}

TEST_F(ConnectorThreads, ReloadIsRefusedWhileAReaderOfAnIncomingConnectorRuns)
{
  int port = free_port();
  connector_t *in = make("in", CONNECTOR_TYPE_INCOMING, "127.0.0.1:" + std::to_string(port), 1);
  connector_start_threads();
  int s = -1;
  ASSERT_TRUE(wait_for([&] { return (s = connect_to(port)) >= 0; }));
  connectorchild_t *cc = nullptr;
  ASSERT_TRUE(wait_for([&] {
    cc = connector_getchild(in, 0);
    return cc != nullptr && cc_getreaderstate(cc) == KJOTHREADSTATE_CONNECTED;
  }));
  stall_reads = true;
  ASSERT_TRUE(wait_for([&] { return read_stalled.load(); }));
  pbuf_t *instances = nullptr;
  // The reader never reaches a parking point: the connector must not be
  // re-read under it, although it is an incoming one.
  EXPECT_EQ(connector_lockall(nullptr, &instances), 0);
  EXPECT_NE(cc_getflags(cc) & CCF_WRITER_PARKED, 0);
  EXPECT_EQ(cc_getflags(cc) & CCF_READER_PARKED, 0);
  connector_unlockall(nullptr, instances);
  pbuf_free(instances);
  stall_reads = false;
  EXPECT_TRUE(wait_for([&] { return (cc_getflags(cc) & (CCF_WRITER_PARKED | CCF_PARK_READER)) == 0; }));
  close(s);
}

TEST_F(ConnectorThreads, MailExchangerSessionOpensOnTheDomainsAddress)
{
  int port = 0;
  int server = listen_on(&port);
  connector_t *c = make("mx", CONNECTOR_TYPE_OUTGOING, "", 2);
  connector_setflags(c, 0, CONNF_MX);
  dns_init2(nullptr);
  vbuf_t p;
  vbuf_init0(&p);
  vbuf_appendint(&p, port);
  domaininfo_t *d = dns_getlockeddomain("127.0.0.1", &p);
  ASSERT_NE(d, nullptr);
  dns_domainunlock(d);
  vbuf_freeptr(&p);
  connectorchild_t *with = connector_createchild(c);
  connectorchild_t *without = connector_createchild(c);
  connectorthread_t *ct = connectorthread_create(with, CT_ROLE_SENDER);
  ct_update(ct);
  EXPECT_EQ(connector_usedomain(ct, d), 0);
  EXPECT_EQ(d->entries, 1);
  EXPECT_EQ(connector_connect_ct(ct), 0);
  int peer = accept(server, nullptr, nullptr);
  EXPECT_GE(peer, 0);
  EXPECT_EQ(cc_getstate(with), KJOTHREADSTATE_BOUND);
  EXPECT_STREQ(with->remoteip, "127.0.0.1");
  connector_disconnect(with);
  EXPECT_EQ(d->entries, 0) << "the closed session keeps its domain";
  EXPECT_EQ(with->domaininfo, nullptr);
  connectorthread_free(ct);
  // Without a mail domain there is nothing to connect to.
  ct = connectorthread_create(without, CT_ROLE_SENDER);
  ct_update(ct);
  EXPECT_EQ(connector_connect_ct(ct), -1);
  EXPECT_EQ(cc_getstate(without), KJOTHREADSTATE_IDLE);
  connectorthread_free(ct);
  cc_setstate(with, KJOTHREADSTATE_DEAD);
  cc_setstate(without, KJOTHREADSTATE_DEAD);
  close(peer);
  close(server);
  dns_destroy();
}

TEST_F(ConnectorThreads, WaitforTextMustComeBeforeTheLogin)
{
  struct {
    const char *sent; // NULL: the peer closes at once
    int rc;
    int state;
  } cases[] = {
      {"welcome\r\nREADY\r\n", 0, KJOTHREADSTATE_BOUND},
      {nullptr, -1, KJOTHREADSTATE_IDLE},
  };
  for (const auto &t : cases) {
    int port = 0;
    int server = listen_on(&port);
    connector_t *c = make(t.sent != nullptr ? "w1" : "w2", CONNECTOR_TYPE_OUTGOING,
                          "127.0.0.1:" + std::to_string(port));
    c->waitfor = xstrdup("READY");
    std::thread peer([&] {
      int s = accept(server, nullptr, nullptr);
      if (t.sent != nullptr)
        (void)!write(s, t.sent, strlen(t.sent));
      else
        close(s);
      if (t.sent != nullptr) {
        std::this_thread::sleep_for(300ms);
        close(s);
      }
    });
    connectorchild_t *cc = connector_createchild(c);
    connectorthread_t *ct = connectorthread_create(cc, CT_ROLE_SENDER);
    ct_update(ct);
    EXPECT_EQ(connector_connect_ct(ct), t.rc) << (t.sent != nullptr ? t.sent : "(closed)");
    if (t.rc == 0) {
      EXPECT_EQ(cc_getstate(cc), t.state);
    }
    peer.join();
    connector_disconnect(cc);
    EXPECT_EQ(cc_getstate(cc), KJOTHREADSTATE_IDLE);
    connectorthread_free(ct);
    cc_setstate(cc, KJOTHREADSTATE_DEAD);
    close(server);
  }
}

TEST_F(ConnectorThreads, ShutdownStopsIncomingProxiesThenOutgoingThenIncoming)
{
  int port = 0;
  int server = listen_on(&port);
  connector_t *a = make("a", CONNECTOR_TYPE_INCOMING, "127.0.0.1:" + std::to_string(free_port()));
  a->proxies = proxy_parse("b");
  connector_t *b = make("b", CONNECTOR_TYPE_OUTGOING, "127.0.0.1:" + std::to_string(port));
  connector_t *cin = make("c", CONNECTOR_TYPE_INCOMING, "127.0.0.1:" + std::to_string(free_port()));
  connector_start_threads();
  pollfd p{server, POLLIN, 0};
  ASSERT_EQ(poll(&p, 1, 20000), 1);
  int peer = accept(server, nullptr, nullptr);
  ASSERT_TRUE(wait_for([&] { return connector_getchild(a, 0) != nullptr && connector_getchild(cin, 0) != nullptr; }));

  std::vector<std::string> order;
  std::atomic<bool> stop{false};
  std::thread watcher([&] {
    std::map<std::string, bool> seen;
    // One more look after stop: the last connector may die between two
    // looks, and the main thread's wait may see it first.
    for (;;) {
      bool last = stop;
      for (connector_t *c : {a, b, cin})
        if (!seen[c->name] && all_dead(c)) {
          seen[c->name] = true;
          order.push_back(c->name);
        }
      if (last || order.size() >= 3)
        break;
      std::this_thread::sleep_for(2ms);
    }
  });
  connector_shutdown();
  wait_for([&] { return all_dead(a) && all_dead(b) && all_dead(cin); });
  stop = true;
  watcher.join();
  EXPECT_EQ(order, (std::vector<std::string>{"a", "b", "c"}));
  close(peer);
  close(server);
}

TEST_F(ConnectorThreads, BounceKeepsTheAdministratorsForcedClose)
{
  connector_t *c = make("x", CONNECTOR_TYPE_OUTGOING, "127.0.0.1:1", 3);
  connectorchild_t *cc[3];
  const char *users[3] = {"alice", "bob", "alice"};
  for (int i = 0; i < 3; i++) {
    cc[i] = connector_createchild(c);
    connector_set_username(cc[i], users[i]);
  }
  struct {
    bool closed_before;
    int mode;
    int instance;
    const char *user;
    int rc;
    bool closed_after;
    int bounced; // bit per instance
  } cases[] = {
      {false, 2, -1, "alice", 0, false, 0x5},
      {true, 2, -1, nullptr, 0, true, 0x7},
      {false, 2, 1, nullptr, 0, false, 0x2},
      {true, 2, 9, nullptr, 5, true, 0},
      {false, 1, -1, nullptr, 0, true, 0},
      {true, 0, -1, nullptr, 0, false, 0},
      {true, 3, -1, nullptr, 5, true, 0},
  };
  for (const auto &t : cases) {
    if (t.closed_before)
      connector_setflags(c, 1, CONNF2_FORCED_CLOSED);
    else
      connector_clearflags(c, 1, CONNF2_FORCED_CLOSED);
    for (auto *x : cc)
      cc_clearflags(x, CCF_BOUNCE);
    EXPECT_EQ(connector_force_close(c, t.mode, t.instance, t.user), t.rc) << "mode " << t.mode;
    EXPECT_EQ((connector_getflags(c, 1) & CONNF2_FORCED_CLOSED) != 0, t.closed_after)
        << "mode " << t.mode << " instance " << t.instance;
    int bounced = 0;
    for (int i = 0; i < 3; i++)
      bounced |= (cc_getflags(cc[i]) & CCF_BOUNCE) != 0 ? 1 << i : 0;
    EXPECT_EQ(bounced, t.bounced) << "mode " << t.mode << " instance " << t.instance;
  }
  EXPECT_EQ(connector_force_close(nullptr, 0, -1, nullptr), 5);
  for (auto *x : cc)
    cc_setstate(x, KJOTHREADSTATE_DEAD); // no thread serves them
}

TEST_F(ConnectorThreads, OtherIpsOfAUserListOnlyTheOtherAddresses)
{
  connector_t *c = make("x", CONNECTOR_TYPE_INCOMING, "127.0.0.1:1", 3);
  const char *ips[3] = {"10.0.0.1", "10.0.0.1", "10.0.0.2"};
  connectorchild_t *cc[3];
  for (int i = 0; i < 3; i++) {
    cc[i] = connector_createchild(c);
    connector_set_username(cc[i], "u");
    cc[i]->remoteip = xstrdup(ips[i]);
    cc_add_session(cc[i]);
  }
  EXPECT_EQ(cc_session_count(c, "u", "10.0.0.1"), 2);
  pbuf_t *list = pbuf_create(4, 0, kjo_free);
  mutex_lock(cc[0]->userlock);
  cc_get_other_ips(cc[0], list);
  mutex_unlock(cc[0]->userlock);
  ASSERT_EQ(pbuf_size(list), 1);
  EXPECT_STREQ(static_cast<const char *>(pbuf_getat(list, 0)), "10.0.0.2");
  pbuf_free(list);
  cc_remove_session(cc[2]);
  list = pbuf_create(4, 0, kjo_free);
  mutex_lock(cc[0]->userlock);
  cc_get_other_ips(cc[0], list);
  mutex_unlock(cc[0]->userlock);
  EXPECT_EQ(pbuf_size(list), 0) << "an address with no session left is not listed";
  pbuf_free(list);
  // The list is read again after each change of the sessions, and for
  // another address of the instance itself.
  auto others = [](connectorchild_t *x) {
    pbuf_t *l = pbuf_create(4, 0, kjo_free);
    mutex_lock(x->userlock);
    cc_get_other_ips(x, l);
    mutex_unlock(x->userlock);
    std::string all;
    for (int i = 0; i < pbuf_size(l); i++)
      all += std::string(i > 0 ? "," : "") + static_cast<const char *>(pbuf_getat(l, i));
    pbuf_free(l);
    return all;
  };
  EXPECT_EQ(others(cc[0]), "");
  cc_add_session(cc[2]);
  EXPECT_EQ(others(cc[0]), "10.0.0.2") << "a session that came back is listed";
  EXPECT_EQ(others(cc[0]), "10.0.0.2") << "asked again, nothing changed";
  EXPECT_EQ(others(cc[1]), "10.0.0.2");
  mutex_lock(cc[1]->userlock);
  kjo_free(cc[1]->remoteip);
  cc[1]->remoteip = xstrdup("10.0.0.2");
  mutex_unlock(cc[1]->userlock);
  EXPECT_EQ(others(cc[1]), "10.0.0.1") << "the instance's own address is the one left out";
  for (auto *x : cc)
    cc_setstate(x, KJOTHREADSTATE_DEAD); // no thread serves them
}

TEST_F(ConnectorThreads, InterruptableReadCollectsSlowBytesAndSeesTheClose)
{
  connector_t *c = make("x", CONNECTOR_TYPE_INCOMING, "127.0.0.1:1", 1);
  connectorchild_t *cc = connectorchild_create(c, 0);
  int sv[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
  fd_fb_create(cc->FD, sv[0]);
  std::thread peer([&] {
    std::this_thread::sleep_for(300ms);
    ASSERT_EQ(write(sv[1], "abcd", 4), 4);
    std::this_thread::sleep_for(300ms);
    ASSERT_EQ(write(sv[1], "efghij", 6), 6);
  });
  vbuf_t data;
  vbuf_init0(&data);
  deadline_t deadline;
  deadline_init(100, &deadline);
  EXPECT_EQ(cc_interruptable_read(cc, &data, 10, &deadline), 0);
  EXPECT_STREQ(vbuf_notnull(&data), "abcdefghij");
  peer.join();
  // Too little before the deadline: the count still missing.
  ASSERT_EQ(write(sv[1], "xy", 2), 2);
  deadline_init(5, &deadline);
  EXPECT_EQ(cc_interruptable_read(cc, &data, 5, &deadline), 3);
  close(sv[1]);
  deadline_init(50, &deadline);
  EXPECT_EQ(cc_interruptable_read(cc, &data, 5, &deadline), -2);
  EXPECT_EQ(cc_interruptable_read(cc, &data, 0, &deadline), 0);
  vbuf_freeptr(&data);
  BUFF *fb = fd_fb_get_for_close(cc->FD);
  fd_fb_release(cc->FD, fb);
  fd_fb_release(cc->FD, fb);
  connectorchild_destroy(cc);
}

// A burst of several PDUs in one segment is read with one system call and
// handed out request by request in order; what is buffered is still handed
// out after the peer has closed, and only then does the read see the close.
TEST_F(ConnectorThreads, InterruptableReadServesABurstInOrder)
{
  connector_t *c = make("x", CONNECTOR_TYPE_INCOMING, "127.0.0.1:1", 1);
  connectorchild_t *cc = connectorchild_create(c, 0);
  int sv[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
  fd_fb_create(cc->FD, sv[0]);
  std::string burst;
  for (int i = 0; i < 300; i++)
    burst += "hdr" + std::to_string(1000 + i) + "body-of-" + std::to_string(1000 + i);
  ASSERT_EQ(write(sv[1], burst.data(), burst.size()), (ssize_t)burst.size());
  close(sv[1]);
  deadline_t deadline;
  std::string got;
  for (int i = 0; i < 300; i++) {
    vbuf_t data;
    vbuf_init0(&data);
    deadline_init(10, &deadline);
    ASSERT_EQ(cc_interruptable_read(cc, &data, 7, &deadline), 0) << i;
    ASSERT_EQ(cc_interruptable_read(cc, &data, 12, &deadline), 0) << i;
    got.append(data.ptr, data.len);
    vbuf_freeptr(&data);
  }
  EXPECT_EQ(got, burst);
  vbuf_t rest;
  vbuf_init0(&rest);
  deadline_init(10, &deadline);
  EXPECT_EQ(cc_interruptable_read(cc, &rest, 1, &deadline), -2);
  vbuf_freeptr(&rest);
  BUFF *fb = fd_fb_get_for_close(cc->FD);
  fd_fb_release(cc->FD, fb);
  fd_fb_release(cc->FD, fb);
  connectorchild_destroy(cc);
}

} // namespace
