// The mail-domain table and mail-exchanger look-ups, against a small DNS
// server of our own on 127.0.0.1 (UDP and TCP; the resolver asks over
// TCP).
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <pthread.h>

#include <set>
#include <string>
#include <thread>
#include <vector>

#include "dns_responder.h"
#include "domain.h"
#include "dynconf3.h"
#include "listtype.h"
#include "temp_config.h"
#include "text_cat.h"
#include "xtime.h"

using quztest::DnsResponder;

namespace {

// Turns either address family into text; INET6_ADDRSTRLEN is long enough for both. An address of
// another family, such as one that was only initialised, comes out as "?".
std::string addr_text(const quz_ipaddr_t &a)
{
  char buf[INET6_ADDRSTRLEN] = "?";
  if (a.addr.ss_family == AF_INET6)
    inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6 *>(&a.addr)->sin6_addr, buf, sizeof buf);
  else if (a.addr.ss_family == AF_INET)
    inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in *>(&a.addr)->sin_addr, buf, sizeof buf);
  return buf;
}

// One address offered for a domain. The equality compares all three fields, so a vector of hops
// checks exchanger name, preference, address and order in a single EXPECT_EQ.
struct Hop {
  std::string name;
  int prio;
  std::string addr;
  bool operator==(const Hop &o) const { return name == o.name && prio == o.prio && addr == o.addr; }
};

// Lets gtest print a hop readably when a comparison fails, for example a.mx.test/10/127.0.0.10.
std::ostream &operator<<(std::ostream &os, const Hop &h)
{
  return os << h.name << "/" << h.prio << "/" << h.addr;
}

// Starts a DNS server for each test and points the test's thread at it. The domain table is not
// set up here: each test calls dns_init itself, or a derived fixture does so with a configuration.
class Domains : public ::testing::Test {
protected:
  void SetUp() override
  {
    // Registered before any dns_init and cleared in TearDown only after dns_destroy, so the list
    // type is available for the whole life of the table.
    list_add_registrar(LISTTYPE_AVL_TOVRA, avl_tovra_register);
    ASSERT_TRUE(dns_.start());
    point_resolver();
  }

  void TearDown() override
  {
    // The table goes first, then this thread's resolver state, and the server last, so it is still
    // running while its users are shut down.
    dns_destroy();
    dns_cleanup_thread();
    dns_.stop();
    list_clear_registrars();
  }

  // Points the calling thread's resolver at the test server.
  void point_resolver()
  {
    struct __res_state *st = dns_thread_state();
    ASSERT_NE(st, nullptr);
    // RES_USEVC makes the resolver ask over TCP and RES_STAYOPEN keeps the connection open between
    // queries. Both must already be set in the state as it is handed out.
    EXPECT_TRUE(st->options & RES_USEVC);
    EXPECT_TRUE(st->options & RES_STAYOPEN);
    st->nsaddr_list[0].sin_family = AF_INET;
    // The state belongs to the calling thread alone, so a thread that looks up domains has to run
    // this helper itself. The port is stored in network byte order, hence htons.
    st->nsaddr_list[0].sin_port = htons(static_cast<uint16_t>(dns_.port()));
    inet_pton(AF_INET, "127.0.0.1", &st->nsaddr_list[0].sin_addr);
    // Only the first server entry counts, so no name server of the host is asked. A single try
    // with a one-second timeout makes an unanswered query fail quickly.
    st->nscount = 1;
    st->retry = 1;
    st->retrans = 1;
  }

  // Every address of the domain in the order the SMTP client tries them.
  std::vector<Hop> walk(const std::string &domain, const std::string &port = "")
  {
    std::vector<Hop> hops;
    vbuf_t *p = vbuf_createbuf(port.c_str());
    // The domain comes back locked and must be unlocked before another call asks for the same
    // entry. The default port is passed as an empty buffer, not as NULL.
    domaininfo_t *d = dns_getlockeddomain(domain.c_str(), p);
    vbuf_destroy(p);
    EXPECT_NE(d, nullptr);
    if (d == nullptr)
      return hops;
    quz_ipaddr_t a;
    ipaddr_init(&a);
    // Walking uses up the addresses, so a second walk needs a new look-up. The limit of 200 hops
    // is well above the 60 of the largest test and turns an endless series into a failure instead
    // of a hang.
    for (int more = domain_get_first(d, &a); more && hops.size() < 200; more = domain_get_next(d, &a))
      hops.push_back({vbuf_notnull(&a.name), a.prio, addr_text(a)});
    ipaddr_destroy(&a);
    dns_domainunlock(d);
    return hops;
  }

  // The first address offered now, without consuming it.
  Hop first(const std::string &domain)
  {
    // A NULL port accepts an entry of this name with any port.
    domaininfo_t *d = dns_getlockeddomain(domain.c_str(), nullptr);
    quz_ipaddr_t a;
    ipaddr_init(&a);
    // Stays as it is when no address is offered; the preference -1 matches no expected hop.
    Hop h{"", -1, ""};
    if (domain_get_first(d, &a))
      h = {vbuf_notnull(&a.name), a.prio, addr_text(a)};
    ipaddr_destroy(&a);
    dns_domainunlock(d);
    return h;
  }

  DnsResponder dns_;
};

TEST_F(Domains, ExchangersByPreferenceIpv6BeforeIpv4)
{
  dns_init(nullptr);
  // Added in the order 20, 10, 30, so an implementation that merely kept the order of the records
  // would fail.
  dns_.add_mx("mx.test", 20, "b.mx.test");
  dns_.add_mx("mx.test", 10, "a.mx.test");
  dns_.add_mx("mx.test", 30, "c.mx.test");
  dns_.add_a("a.mx.test", "127.0.0.10");
  dns_.add_aaaa("a.mx.test", "fd00::a");
  dns_.add_a("b.mx.test", "127.0.0.20");
  dns_.add_a("c.mx.test", "127.0.0.30");
  dns_.add_a("c.mx.test", "127.0.0.31");
  std::vector<Hop> expected = {
      {"a.mx.test", 10, "fd00::a"},   {"a.mx.test", 10, "127.0.0.10"}, {"b.mx.test", 20, "127.0.0.20"},
      {"c.mx.test", 30, "127.0.0.30"}, {"c.mx.test", 30, "127.0.0.31"},
  };
  EXPECT_EQ(walk("mx.test"), expected);
  EXPECT_GT(dns_.tcp_queries(), 0) << "the resolver asks over TCP";
  // Every address was dropped as it was tried: the next walk looks the
  // domain up afresh and offers the same order.
  EXPECT_EQ(walk("mx.test"), expected);
  EXPECT_EQ(dns_.queries("mx.test", DnsResponder::TYPE_MX), 2);
}

TEST_F(Domains, EqualPreferencesInRandomOrderFixedWhileCached)
{
  dns_init(nullptr);
  dns_.add_mx("eq.test", 10, "x.eq.test");
  dns_.add_mx("eq.test", 10, "y.eq.test");
  dns_.add_a("x.eq.test", "127.0.0.1");
  dns_.add_a("y.eq.test", "127.0.0.2");
  // The first look-up draws the order. Were it drawn evenly again on each call, ten repeats would
  // agree with it only once in 1024 runs.
  std::string cached = first("eq.test").name;
  for (int i = 0; i < 10; i++)
    EXPECT_EQ(first("eq.test").name, cached);
  EXPECT_EQ(dns_.queries("eq.test", DnsResponder::TYPE_MX), 1);

  // The second part uses another domain name, so the entry cached for eq.test cannot answer for
  // it.
  dns_.clear();
  dns_.add_mx("eq0.test", 10, "x.eq.test", 0); // expires at once: drawn anew each time
  dns_.add_mx("eq0.test", 10, "y.eq.test", 0);
  dns_.add_a("x.eq.test", "127.0.0.1");
  dns_.add_a("y.eq.test", "127.0.0.2");
  std::set<std::string> firsts;
  // With two equally likely exchangers, 40 draws that all give the same name have a chance of
  // about 1 in 2^39, so the test practically never fails by luck.
  for (int i = 0; i < 40; i++)
    firsts.insert(first("eq0.test").name);
  EXPECT_EQ(firsts, (std::set<std::string>{"x.eq.test", "y.eq.test"}));
}

TEST_F(Domains, WithoutExchangerTheDomainStandsForItself)
{
  dns_init(nullptr);
  dns_.add_a("nomx.test", "127.0.0.40");
  dns_.add_aaaa("nomx.test", "fd00::40");
  std::vector<Hop> expected = {{"nomx.test", 0, "fd00::40"}, {"nomx.test", 0, "127.0.0.40"}};
  EXPECT_EQ(first("nomx.test"), expected[0]);
  EXPECT_EQ(first("nomx.test"), expected[0]);
  // Counted before the walk, because the two calls of first() leave the addresses in place while a
  // walk uses them up.
  EXPECT_EQ(dns_.queries("nomx.test", DnsResponder::TYPE_MX), 1) << "the stand-in record is kept";
  EXPECT_EQ(walk("nomx.test"), expected);
  // A name that does not exist at all has no address.
  EXPECT_TRUE(walk("nxdomain.test").empty());
}

TEST_F(Domains, NumericDomainsNeedNoQuery)
{
  dns_init(nullptr);
  // An address given as the domain is its own exchanger with preference 0. The count at the end
  // covers queries of every type, so not even an MX query may be sent.
  EXPECT_EQ(walk("127.0.0.99"), (std::vector<Hop>{{"127.0.0.99", 0, "127.0.0.99"}}));
  EXPECT_EQ(walk("fd00::99"), (std::vector<Hop>{{"fd00::99", 0, "fd00::99"}}));
  EXPECT_EQ(dns_.queries(), 0);
}

TEST_F(Domains, AliasesAreFollowed)
{
  dns_init(nullptr);
  dns_.add_mx("alias.test", 5, "mail.alias.test");
  dns_.add_cname("mail.alias.test", "real.alias.test");
  dns_.add_a("real.alias.test", "127.0.0.50");
  // A recursive server answers the address query with the alias and the
  // target's address.
  EXPECT_EQ(walk("alias.test"), (std::vector<Hop>{{"mail.alias.test", 5, "127.0.0.50"}}));
  // A server that answers only what a name holds (the alias record), and
  // one that tells the alias only when asked for it: the target is looked
  // up in a second step.
  for (auto mode : {DnsResponder::ALIAS_ONLY, DnsResponder::BARE}) {
    // A fresh table forces a new look-up in each mode; otherwise the entry from the previous round
    // could answer.
    dns_destroy();
    dns_init(nullptr);
    dns_.clear();
    dns_.add_mx("alias.test", 5, "mail.alias.test");
    dns_.add_cname("mail.alias.test", "real.alias.test");
    dns_.add_a("real.alias.test", "127.0.0.50");
    dns_.set_alias_mode(mode);
    // The hop keeps the name from the MX record, mail.alias.test, although the address belongs to
    // the alias target.
    EXPECT_EQ(walk("alias.test"), (std::vector<Hop>{{"mail.alias.test", 5, "127.0.0.50"}})) << mode;
    // Exactly one address query for the target shows that the second step was taken and not
    // repeated. The expected count is 1 in both rounds, so it relies on clear() resetting the
    // counts along with the records.
    EXPECT_EQ(dns_.queries("real.alias.test", DnsResponder::TYPE_A), 1) << mode;
  }
}

TEST_F(Domains, AliasLoopEndsWithoutAddress)
{
  for (auto mode : {DnsResponder::FOLLOW, DnsResponder::ALIAS_ONLY, DnsResponder::BARE}) {
    dns_destroy();
    dns_init(nullptr);
    dns_.clear();
    dns_.set_alias_mode(mode);
    // The better exchanger leads into the loop and the worse one has an address, so the walk must
    // give up on the first and still go on to the second.
    dns_.add_mx("loop.test", 10, "one.loop.test");
    dns_.add_mx("loop.test", 20, "ok.loop.test");
    dns_.add_cname("one.loop.test", "two.loop.test");
    dns_.add_cname("two.loop.test", "one.loop.test");
    dns_.add_a("ok.loop.test", "127.0.0.60");
    EXPECT_EQ(walk("loop.test"), (std::vector<Hop>{{"ok.loop.test", 20, "127.0.0.60"}})) << mode;
    // Each name of the loop may be asked for its address once at most, which shows that the loop
    // is noticed or cut short rather than followed round.
    EXPECT_LE(dns_.queries("one.loop.test", DnsResponder::TYPE_A), 1) << mode;
    EXPECT_LE(dns_.queries("two.loop.test", DnsResponder::TYPE_A), 1) << mode;

    // A chain longer than is followed ends too: one step at a time it
    // is given up; a recursive server's answers carry several steps each.
    dns_.clear();
    // Twenty aliases lead from c0 to c20, and only c20 has an address. The domain name is new, so
    // the same table can be used without starting afresh.
    dns_.add_mx("chain.test", 10, "c0.chain.test");
    for (int i = 0; i < 20; i++)
      dns_.add_cname(quztest::cat("c", i, ".chain.test"), quztest::cat("c", i + 1, ".chain.test"));
    dns_.add_a("c20.chain.test", "127.0.0.61");
    EXPECT_EQ(walk("chain.test").empty(), mode != DnsResponder::FOLLOW) << mode;
    // The limit comes to 25 queries for the whole look-up, the MX query included, and holds in
    // every mode.
    EXPECT_LE(dns_.queries(), 1 + 8 * 3) << mode;
  }
}

// An answer far above 512 bytes arrives whole over TCP and every
// exchanger in it is used.
TEST_F(Domains, LargeAnswersKeepEveryExchanger)
{
  dns_init(nullptr);
  // Even with names compressed as far as possible an MX record here takes 22 bytes, so 60 of them
  // need 1320 bytes and cannot fit into 512.
  for (int i = 0; i < 60; i++) {
    std::string host = "mx" + std::to_string(100 + i) + ".a-rather-long-name-for-a-mail-exchanger.big.test";
    dns_.add_mx("big.test", i, host);
    dns_.add_a(host, "127.0.1." + std::to_string(i));
  }
  std::vector<Hop> hops = walk("big.test");
  // Must stop the test on a wrong size, because the loop below indexes 60 elements. The
  // preferences 0 to 59 all differ, so the order is fixed and hop i has preference i.
  ASSERT_EQ(hops.size(), 60u);
  for (int i = 0; i < 60; i++)
    EXPECT_EQ(hops[i].prio, i);
}

TEST_F(Domains, RemovingAFailedAddressKeepsTheOthers)
{
  dns_init(nullptr);
  dns_.add_mx("rm.test", 10, "h.rm.test");
  dns_.add_a("h.rm.test", "127.0.0.70");
  dns_.add_a("h.rm.test", "127.0.0.71");
  domaininfo_t *d = dns_getlockeddomain("rm.test", nullptr);
  quz_ipaddr_t a;
  ipaddr_init(&a);
  // Getting the first address does not use it up; it is offered again until domain_remove_result
  // takes it out. The domain stays locked through the whole sequence.
  ASSERT_EQ(domain_get_first(d, &a), 1);
  EXPECT_EQ(addr_text(a), "127.0.0.70");
  domain_remove_result(d, &a);
  ASSERT_EQ(domain_get_first(d, &a), 1);
  EXPECT_EQ(addr_text(a), "127.0.0.71");
  // A single address query shows that the second address came from the cached answer and not from
  // a new look-up.
  EXPECT_EQ(dns_.queries("h.rm.test", DnsResponder::TYPE_A), 1);
  ipaddr_destroy(&a);
  dns_domainunlock(d);
}

TEST_F(Domains, EntriesPerNameAndPort)
{
  dns_init(nullptr);
  vbuf_t *p25 = vbuf_createbuf("25");
  vbuf_t *p587 = vbuf_createbuf("587");
  // The three spellings of the name must find the same table entries, while different ports give
  // separate ones.
  domaininfo_t *a = dns_getlockeddomain("Ports.test", p25);
  dns_domainunlock(a);
  domaininfo_t *b = dns_getlockeddomain("ports.test", p587);
  dns_domainunlock(b);
  EXPECT_NE(a, b);
  // The entry is unlocked again before it is asked for here, since the call returns it locked. The
  // pointer obtained first still identifies the entry.
  EXPECT_EQ(dns_getlockeddomain("PORTS.TEST", p25), a);
  dns_domainunlock(a);
  // With no port given either entry will do, so the test does not depend on which one is found.
  domaininfo_t *any = dns_getlockeddomain("ports.test", nullptr);
  EXPECT_TRUE(any == a || any == b);
  dns_domainunlock(any);
  EXPECT_EQ(dns_getlockeddomain(nullptr, nullptr), nullptr);
  vbuf_destroy(p25);
  vbuf_destroy(p587);
}

// Sets up the table from a configuration, so its tests must not call dns_init themselves. One
// section gives defaults for all domains and two set their own limits.
class DomainLimits : public Domains {
protected:
  void SetUp() override
  {
    Domains::SetUp();
    dynconf3_t *conf = config_.build("DOMAIN * <\nPORT=2525\nRETRYTIME=600\n>\n"
                                     "DOMAIN perminute.test <\nMAILSPERMINUTE=10\n>\n"
                                     "DOMAIN persession.test <\nMAILSPERSESSION=5\nSESSIONS=3\n>\n");
    ASSERT_NE(conf, nullptr);
    dns_init(conf);
    // The configuration is discarded as soon as the table has been set up. The tests read ports
    // and limits from the domain entries afterwards, so these must not depend on it.
    dynconf3_discard(conf);
  }

  quztest::TempConfig config_;
};

TEST_F(DomainLimits, DefaultsComeFromTheStarSection)
{
  domaininfo_t *d = dns_getlockeddomain("new.test", nullptr);
  EXPECT_EQ(std::string(vbuf_notnull(&d->port)), "2525");
  EXPECT_EQ(d->retrytime, 600);
  // The star section names no SESSIONS, so this is the built-in default and not a configured
  // value.
  EXPECT_EQ(d->maxsessions, 1);
  EXPECT_EQ(d->flags & DOMAIN_FLAG_CONFIGURED, 0);
  // The second argument is 0 here, where the domain is locked, and 1 in the calls made after
  // unlocking it.
  EXPECT_EQ(dns_throttleok(d, 0), 1);
  dns_domainunlock(d);
  dns_pause(d);
  EXPECT_EQ(dns_throttleok(d, 1), 0);

  // A section of its own replaces only what it names: SESSIONS=3 applies, while port and retry
  // time still come from the star section.
  domaininfo_t *s = dns_getlockeddomain("persession.test", nullptr);
  EXPECT_EQ(s->flags & DOMAIN_FLAG_CONFIGURED, DOMAIN_FLAG_CONFIGURED);
  EXPECT_EQ(s->maxsessions, 3);
  EXPECT_EQ(s->retrytime, 600) << "inherited from *";
  EXPECT_EQ(std::string(vbuf_notnull(&s->port)), "2525");
  dns_domainunlock(s);
}

TEST_F(DomainLimits, MailsPerSessionAndPerMinute)
{
  domaininfo_t *s = dns_getlockeddomain("persession.test", nullptr);
  // Set by hand to stand for one open session, which dns_domainrelease gives back below.
  s->sessions = 1;
  dns_domainunlock(s);
  time_t now = xgetsecs2("test");
  for (int i = 0; i < 5; i++) {
    EXPECT_EQ(dns_throttleok(s, 1), 1) << i;
    dns_mailsent(s, now);
  }
  EXPECT_EQ(dns_throttleok(s, 1), 0) << "the sixth mail of a session waits";
  // Ending the session also clears its mail count, 5 at this point, so the next check passes
  // again.
  dns_domainrelease(s);
  EXPECT_EQ(s->sessions, 0);
  EXPECT_EQ(s->mailsthissession, 0);
  EXPECT_EQ(dns_throttleok(s, 1), 1);
  // Releasing a domain without a session changes nothing and leaves it
  // unlocked.
  dns_domainrelease(s);
  EXPECT_EQ(s->sessions, 0);
  // trylock returns 0 when it obtains the mutex, which then has to be unlocked again here.
  EXPECT_EQ(pthread_mutex_trylock(&s->lock->mutex), 0);
  pthread_mutex_unlock(&s->lock->mutex);

  domaininfo_t *m = dns_getlockeddomain("perminute.test", nullptr);
  dns_domainunlock(m);
  for (int i = 0; i < 10; i++) {
    EXPECT_EQ(dns_throttleok(m, 1), 1) << i;
    // Each mail carries the current time. The ten calls take far less than a minute, so all of
    // them still count when the eleventh is checked.
    dns_mailsent(m, xgetsecs2("test"));
  }
  EXPECT_EQ(dns_throttleok(m, 1), 0) << "the eleventh mail within a minute waits";
}

TEST_F(DomainLimits, CountersChangeUnderConcurrentUse)
{
  domaininfo_t *d = dns_getlockeddomain("busy.test", nullptr);
  dns_domainunlock(d);
  constexpr int kThreads = 8, kRounds = 5000;
  std::vector<std::thread> threads;
  // The threads share one entry that is already unlocked. Each thread uses it 5000 times and then
  // releases it as often, so an update lost between threads would leave a wrong total.
  for (int t = 0; t < kThreads; t++)
    threads.emplace_back([d] {
      for (int i = 0; i < kRounds; i++) {
        dns_usedomain(d);
        dns_mailsent(d, 1);
      }
      for (int i = 0; i < kRounds; i++)
        dns_releasedomain(d);
      // Resolver state is per thread, so each thread gives up its own before it ends.
      dns_cleanup_thread();
    });
  for (auto &t : threads)
    t.join();
  // Uses and releases balance out to 0, while the mail count keeps all 8 * 5000 = 40000 mails.
  EXPECT_EQ(d->entries, 0);
  EXPECT_EQ(d->mailsthissession, kThreads * kRounds);
}

// Each thread asks through its own resolver state.
TEST_F(Domains, ResolverStateIsPerThread)
{
  dns_init(nullptr);
  dns_.add_mx("thread.test", 1, "h.thread.test");
  dns_.add_a("h.thread.test", "127.0.0.80");
  struct __res_state *mine = dns_thread_state();
  std::vector<Hop> got;
  std::thread other([&] {
    EXPECT_NE(dns_thread_state(), mine);
    // SetUp pointed only the main thread's resolver at the test server, so this thread must do the
    // same before it looks anything up.
    point_resolver();
    got = walk("thread.test");
    dns_cleanup_thread();
  });
  other.join();
  // The other thread writes the result, so it may be read only after the join.
  EXPECT_EQ(got, (std::vector<Hop>{{"h.thread.test", 1, "127.0.0.80"}}));
  dns_cleanup_thread();
  // After a clean-up the next request opens a new state, which must again be set to TCP. The cast
  // gives both sides the same type for the comparison.
  EXPECT_EQ(dns_thread_state()->options & RES_USEVC, static_cast<unsigned long>(RES_USEVC)) << "opened again";
}

} // namespace
