// hostprobe against a DNS server of the test's own: the order of mail
// exchangers and their addresses as the SMTP client would try them.
#include <gtest/gtest.h>

#include "dns_responder.h"
#include "domain.h"
#include "hostprobe.h"
#include "ports.h"

#include <arpa/inet.h>

#include <sstream>
#include <string>
#include <vector>

namespace {

class Hostprobe : public ::testing::Test {
protected:
  void SetUp() override { ASSERT_TRUE(dns_.start()); }
  void TearDown() override { dns_.stop(); }

  struct Run {
    int status = -1;
    std::string out, err;
  };

  // Runs hostprobe on this thread, with its resolver pointed at a name
  // server on that port, the test's by default (the run closes the state,
  // so it is pointed again each time).
  Run run_full(const std::vector<std::string> &args, int port = 0)
  {
    struct __res_state *st = dns_thread_state();
    st->nsaddr_list[0].sin_family = AF_INET;
    st->nsaddr_list[0].sin_port = htons(static_cast<uint16_t>(port != 0 ? port : dns_.port()));
    inet_pton(AF_INET, "127.0.0.1", &st->nsaddr_list[0].sin_addr);
    st->nscount = 1;
    st->retry = 1;
    st->retrans = 1;
    std::vector<std::string> argv_s = {"hostprobe"};
    argv_s.insert(argv_s.end(), args.begin(), args.end());
    std::vector<char *> argv;
    for (auto &a : argv_s)
      argv.push_back(a.data());
    argv.push_back(nullptr);
    Run r;
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    r.status = hostprobe_main(static_cast<int>(argv_s.size()), argv.data());
    r.err = testing::internal::GetCapturedStderr();
    r.out = testing::internal::GetCapturedStdout();
    return r;
  }

  // The listing of a domain that has addresses.
  std::string run(const std::vector<std::string> &args)
  {
    Run r = run_full(args);
    EXPECT_EQ(r.status, HOSTPROBE_EXIT_FOUND) << r.err;
    EXPECT_EQ(r.err, "");
    return r.out;
  }

  static std::vector<std::string> lines(const std::string &out)
  {
    std::vector<std::string> v;
    std::istringstream in(out);
    for (std::string l; std::getline(in, l);)
      v.push_back(l);
    return v;
  }

  quztest::DnsResponder dns_;
};

TEST_F(Hostprobe, ExchangersByPreferenceEachWithAllItsAddresses)
{
  dns_.add_mx("example.test", 20, "mx3.example.test");
  dns_.add_mx("example.test", 10, "mx1.example.test");
  dns_.add_mx("example.test", 10, "mx2.example.test");
  dns_.add_a("mx1.example.test", "192.0.2.11");
  dns_.add_aaaa("mx1.example.test", "2001:db8::11");
  dns_.add_a("mx2.example.test", "192.0.2.12");
  dns_.add_a("mx3.example.test", "192.0.2.13");
  dns_.add_a("mx3.example.test", "192.0.2.14");
  auto out = lines(run({"example.test"}));
  ASSERT_EQ(out.size(), 6u) << testing::PrintToString(out);
  EXPECT_EQ(out[0], "PRIO  HOSTNAME          TYPE  IP");
  // The two exchangers of preference 10 come in either order, mx1 with its
  // IPv6 address before its IPv4 one.
  std::vector<std::string> first(out.begin() + 1, out.begin() + 4);
  std::vector<std::string> mx1 = {"  10  mx1.example.test  AAAA  2001:db8::11",
                                  "  10  mx1.example.test  A     192.0.2.11"};
  std::string mx2 = "  10  mx2.example.test  A     192.0.2.12";
  if (first[0] == mx2)
    EXPECT_EQ(std::vector<std::string>(first.begin() + 1, first.end()), mx1);
  else
    EXPECT_EQ((std::vector<std::string>{first[0], first[1], first[2]}),
              (std::vector<std::string>{mx1[0], mx1[1], mx2}));
  EXPECT_EQ(out[4], "  20  mx3.example.test  A     192.0.2.13");
  EXPECT_EQ(out[5], "  20  mx3.example.test  A     192.0.2.14");
}

TEST_F(Hostprobe, AliasOfAnExchangerIsFollowedAndTold)
{
  dns_.add_mx("alias.test", 5, "mail.alias.test");
  dns_.add_cname("mail.alias.test", "real-mail-host.alias.test");
  dns_.add_a("real-mail-host.alias.test", "192.0.2.50");
  // An authoritative server answers with the alias alone: the module has
  // to follow it itself.
  dns_.set_alias_mode(quztest::DnsResponder::ALIAS_ONLY);
  std::string out = run({"alias.test"});
  EXPECT_NE(out.find("is a cname pointing to real-mail-host.alias.test\n"), std::string::npos) << out;
  EXPECT_NE(out.find("   5  mail.alias.test  A     192.0.2.50\n"), std::string::npos) << out;
}

TEST_F(Hostprobe, DomainWithoutExchangersStandsForItself)
{
  dns_.add_a("plain.test", "192.0.2.60");
  auto out = lines(run({"plain.test"}));
  EXPECT_EQ(out, (std::vector<std::string>{"PRIO  HOSTNAME    TYPE  IP", "   0  plain.test  A     192.0.2.60"}));
}

TEST_F(Hostprobe, AddressLiteralNeedsNoLookup)
{
  auto out = lines(run({"192.0.2.1"}));
  EXPECT_EQ(out, (std::vector<std::string>{"PRIO  HOSTNAME   TYPE  IP", "   0  192.0.2.1  A     192.0.2.1"}));
  EXPECT_EQ(dns_.queries(), 0);
}

// Each way of finding nothing has its own status and message, on
// standard error, naming the program and the domain, and standard output
// stays empty: no domain given (or an option for one), a domain without
// records, and a name server that does not answer (the test's server
// failing the name, or no server at all on the port).
TEST_F(Hostprobe, NothingFoundSaysWhy)
{
  dns_.add_servfail("broken.test");
  dns_.add_a("known.test", "192.0.2.70");
  dns_.add_mx("dangling.test", 10, "gone.dangling.test");
  int nobody = quztest::free_port();
  struct Case {
    const char *what;
    std::vector<std::string> args;
    int port;
    int status;
    std::string err;
  };
  const Case cases[] = {
      {"no domain", {}, 0, HOSTPROBE_EXIT_USAGE, "usage: hostprobe domain\n"},
      {"no such domain", {"nowhere.test"}, 0, HOSTPROBE_EXIT_NO_RECORDS,
       "hostprobe: no hits of any kind for `nowhere.test'\n"},
      {"an exchanger that does not exist", {"dangling.test"}, 0, HOSTPROBE_EXIT_NO_RECORDS,
       "hostprobe: no hits of any kind for `dangling.test'\n"},
      {"an unknown option", {"-x"}, 0, HOSTPROBE_EXIT_USAGE, "hostprobe: unknown option `-x'\nusage: hostprobe domain\n"},
      {"the server fails the name", {"broken.test"}, 0, HOSTPROBE_EXIT_NO_ANSWER,
       "hostprobe: the DNS server did not answer for `broken.test'\n"},
      {"no server on the port", {"known.test"}, nobody, HOSTPROBE_EXIT_NO_ANSWER,
       "hostprobe: the DNS server did not answer for `known.test'\n"},
  };
  for (const Case &c : cases) {
    Run r = run_full(c.args, c.port);
    EXPECT_EQ(r.status, c.status) << c.what;
    EXPECT_EQ(r.err, c.err) << c.what;
    EXPECT_EQ(r.out, "") << c.what;
  }
}

// --help and -h print the usage with what the program does and its exit
// statuses, on standard output, and look nothing up.
TEST_F(Hostprobe, HelpIsAUsageTextNotADomain)
{
  for (const char *help : {"--help", "-h"}) {
    Run r = run_full({help});
    EXPECT_EQ(r.status, HOSTPROBE_EXIT_FOUND) << help;
    EXPECT_EQ(r.err, "") << help;
    EXPECT_EQ(r.out.rfind("usage: hostprobe domain\n", 0), 0u) << r.out;
    EXPECT_NE(r.out.find("Exit status: 0 addresses listed, 1 bad command line, 2 the domain has no records"),
              std::string::npos)
        << r.out;
  }
  EXPECT_EQ(dns_.queries(), 0);
}

// An exchanger whose addresses the server fails to give leaves the list
// incomplete: what was found is listed, and the status says the rest is
// unknown.
TEST_F(Hostprobe, UnansweredExchangerMakesTheListIncomplete)
{
  dns_.add_mx("half.test", 10, "mx1.half.test");
  dns_.add_mx("half.test", 20, "mx2.half.test");
  dns_.add_a("mx1.half.test", "192.0.2.81");
  dns_.add_servfail("mx2.half.test");
  Run r = run_full({"half.test"});
  EXPECT_EQ(r.status, HOSTPROBE_EXIT_NO_ANSWER);
  EXPECT_EQ(lines(r.out), (std::vector<std::string>{"PRIO  HOSTNAME       TYPE  IP",
                                                    "  10  mx1.half.test  A     192.0.2.81"}));
  EXPECT_EQ(r.err, "hostprobe: the DNS server did not answer every query for `half.test'; the list may be "
                   "incomplete\n");
}

} // namespace
