// hostprobe against a DNS server of the test's own: the order of mail
// exchangers and their addresses as the SMTP client would try them.
#include <gtest/gtest.h>

#include "dns_responder.h"
#include "domain.h"
#include "hostprobe.h"

#include <arpa/inet.h>

#include <sstream>
#include <string>
#include <vector>

namespace {

class Hostprobe : public ::testing::Test {
protected:
  void SetUp() override { ASSERT_TRUE(dns_.start()); }
  void TearDown() override { dns_.stop(); }

  // Runs hostprobe on this thread, with its resolver pointed at the test
  // server (the run closes the state, so it is pointed again each time).
  std::string run(const std::vector<std::string> &args)
  {
    struct __res_state *st = dns_thread_state();
    st->nsaddr_list[0].sin_family = AF_INET;
    st->nsaddr_list[0].sin_port = htons(static_cast<uint16_t>(dns_.port()));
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
    testing::internal::CaptureStdout();
    EXPECT_EQ(hostprobe_main(static_cast<int>(argv_s.size()), argv.data()), 0);
    return testing::internal::GetCapturedStdout();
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

TEST_F(Hostprobe, UsageWithoutADomain)
{
  EXPECT_EQ(run({}), "usage: hostprobe domain\n");
}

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

TEST_F(Hostprobe, UnknownDomainHasNoHits)
{
  EXPECT_EQ(run({"nowhere.test"}), "no hits of any kind\n");
}

} // namespace
