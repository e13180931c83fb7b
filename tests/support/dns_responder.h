/*
 * dns_responder.h - a small DNS server on 127.0.0.1 for the resolver tests.
 *
 * It answers queries of class IN over UDP and TCP on one free port from a
 * table of records the test fills in: MX, A, AAAA and CNAME. A name with no
 * record at all answers NXDOMAIN; a name with records but none of the asked
 * type answers NOERROR with an empty answer section. With `follow_cname` on
 * (the default) it behaves like a recursive server: a query for an alias
 * returns the alias record followed by the target's records, a bounded
 * number of hops. In mode ALIAS_ONLY it answers only what the name itself
 * holds, as an authoritative server of a zone without the target would
 * (the alias record, without the target's records); in mode BARE an alias
 * is told only to a query for type CNAME.
 *
 * It counts the queries it answered, per name and type, so that a test can
 * check that a look-up stays bounded.
 */
#ifndef QUZ_TEST_DNS_RESPONDER_H
#define QUZ_TEST_DNS_RESPONDER_H

#include <atomic>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace quztest {

class DnsResponder {
public:
  enum { TYPE_A = 1, TYPE_CNAME = 5, TYPE_MX = 15, TYPE_AAAA = 28 };

  DnsResponder();
  ~DnsResponder();
  DnsResponder(const DnsResponder &) = delete;
  DnsResponder &operator=(const DnsResponder &) = delete;

  /* Binds UDP and TCP on 127.0.0.1 and starts serving; false on failure. */
  bool start();
  void stop();
  int port() const { return port_; }

  void add_mx(const std::string &name, int pref, const std::string &host, unsigned ttl = 300);
  void add_a(const std::string &name, const std::string &ipv4, unsigned ttl = 300);
  void add_aaaa(const std::string &name, const std::string &ipv6, unsigned ttl = 300);
  void add_cname(const std::string &name, const std::string &target, unsigned ttl = 300);
  /* Queries for the name are answered SERVFAIL, as a recursive server
   * answers when the zone's own servers do not. */
  void add_servfail(const std::string &name);
  enum AliasMode { FOLLOW, ALIAS_ONLY, BARE };
  void set_alias_mode(AliasMode mode) { alias_mode_ = mode; }
  void clear();

  /* Queries answered so far: all of them, or those for one name and type. */
  int queries() const { return nqueries_; }
  int queries(const std::string &name, int type) const;
  int tcp_queries() const { return ntcp_; }

private:
  struct Record {
    int type;
    unsigned ttl;
    std::string rdata; /* wire form, names uncompressed */
    std::string target; /* CNAME target, lower case */
  };

  void serve();
  std::string answer(const unsigned char *query, size_t len);
  void add(const std::string &name, Record rec);

  int udp_ = -1;
  int tcp_ = -1;
  int wake_[2] = {-1, -1};
  int port_ = 0;
  std::thread thread_;
  mutable std::mutex lock_;
  std::map<std::string, std::vector<Record>> zone_;
  std::set<std::string> failing_;
  std::map<std::pair<std::string, int>, int> counts_;
  std::atomic<int> alias_mode_{FOLLOW};
  std::atomic<int> nqueries_{0};
  std::atomic<int> ntcp_{0};
};

} // namespace quztest

#endif
