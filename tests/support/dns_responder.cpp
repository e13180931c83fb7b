/*
 * dns_responder.cpp - the test DNS server of dns_responder.h.
 *
 * One thread polls the UDP socket, the TCP listener and every open TCP
 * connection. TCP messages carry the two-byte length prefix; a connection
 * stays open for further queries until the client closes it, as a resolver
 * with "stay open" expects.
 */
#include "dns_responder.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <set>

namespace quztest {

namespace {

// The common key form of zone_, failing_ and counts_: "MX.Example.ORG." and "mx.example.org" must
// meet in the same entry.
std::string lower(std::string s)
{
  for (auto &c : s)
    c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  while (!s.empty() && s.back() == '.')
    s.pop_back();
  return s;
}

/* A name in wire form, without compression. */
std::string wire_name(const std::string &name)
{
  std::string out;
  size_t start = 0;
  std::string n = name;
  while (!n.empty() && n.back() == '.')
    n.pop_back();
  // Each label is preceded by its length and a zero byte ends the name: "a.bc" becomes 01 'a' 02
  // 'b' 'c' 00.
  while (start < n.size()) {
    size_t dot = n.find('.', start);
    if (dot == std::string::npos)
      dot = n.size();
    out.push_back(static_cast<char>(dot - start));
    out.append(n, start, dot - start);
    start = dot + 1;
  }
  out.push_back('\0');
  return out;
}

// DNS integers go out high byte first: 300 is written as 01 2C.
void put16(std::string &s, unsigned v)
{
  s.push_back(static_cast<char>((v >> 8) & 0xff));
  s.push_back(static_cast<char>(v & 0xff));
}

void put32(std::string &s, unsigned v)
{
  put16(s, v >> 16);
  put16(s, v & 0xffff);
}

/* Reads the question name at off; returns the offset after it or 0. */
size_t read_name(const unsigned char *msg, size_t len, size_t off, std::string &name)
{
  name.clear();
  while (off < len) {
    unsigned l = msg[off++];
    if (l == 0)
      return off;
    // Lengths above 63 include compression pointers, whose top two bits are set; a question using
    // one is refused. 0 can mean failure because names start after the 12-byte header.
    if (l > 63 || off + l > len)
      return 0;
    if (!name.empty())
      name.push_back('.');
    name.append(reinterpret_cast<const char *>(msg + off), l);
    off += l;
  }
  return 0;
}

// Port 0 lets the kernel pick a free one. The caller owns the descriptor returned.
int bind_socket(int type, int port)
{
  int fd = socket(AF_INET, type, 0);
  if (fd < 0)
    return -1;
  int one = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<uint16_t>(port));
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (bind(fd, reinterpret_cast<sockaddr *>(&sa), sizeof sa) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

} // namespace

DnsResponder::DnsResponder() = default;

DnsResponder::~DnsResponder()
{
  stop();
}

bool DnsResponder::start()
{
  // UDP gets its port from the kernel and TCP must then bind the same number. Another process may
  // hold that TCP port, so both sockets are dropped and a new number is tried, up to 20 times.
  for (int attempt = 0; attempt < 20 && tcp_ < 0; attempt++) {
    udp_ = bind_socket(SOCK_DGRAM, 0);
    if (udp_ < 0)
      return false;
    sockaddr_in sa{};
    socklen_t sl = sizeof sa;
    getsockname(udp_, reinterpret_cast<sockaddr *>(&sa), &sl);
    port_ = ntohs(sa.sin_port);
    tcp_ = bind_socket(SOCK_STREAM, port_);
    if (tcp_ < 0 || listen(tcp_, 16) != 0) {
      if (tcp_ >= 0)
        close(tcp_);
      tcp_ = -1;
      close(udp_);
      udp_ = -1;
    }
  }
  if (tcp_ < 0 || pipe(wake_) != 0)
    return false;
  // The thread starts last because serve() reads the descriptors without a lock; from here until
  // the join in stop() they must not change.
  thread_ = std::thread([this] { serve(); });
  return true;
}

void DnsResponder::stop()
{
  // The byte makes the wake pipe readable, which ends the loop in serve(). Joining comes before
  // closing, so the thread does not poll descriptors that are already gone.
  if (thread_.joinable()) {
    char c = 'x';
    if (write(wake_[1], &c, 1) != 1) {
      /* the thread still ends when the descriptors close below */
    }
    thread_.join();
  }
  // Resetting each descriptor to -1 lets the destructor call stop() again after an explicit stop,
  // and lets stop() clean up after a start() that failed halfway.
  for (int *fd : {&udp_, &tcp_, &wake_[0], &wake_[1]}) {
    if (*fd >= 0)
      close(*fd);
    *fd = -1;
  }
}

void DnsResponder::add(const std::string &name, Record rec)
{
  std::lock_guard<std::mutex> g(lock_);
  zone_[lower(name)].push_back(std::move(rec));
}

void DnsResponder::add_mx(const std::string &name, int pref, const std::string &host, unsigned ttl)
{
  Record r{TYPE_MX, ttl, {}, {}};
  // The preference comes before the host: 10 and "mx.test" give 00 0A followed by the 9 bytes of
  // the name, 11 in all.
  put16(r.rdata, static_cast<unsigned>(pref));
  r.rdata += wire_name(host);
  add(name, std::move(r));
}

void DnsResponder::add_a(const std::string &name, const std::string &ipv4, unsigned ttl)
{
  Record r{TYPE_A, ttl, std::string(4, '\0'), {}};
  inet_pton(AF_INET, ipv4.c_str(), r.rdata.data());
  add(name, std::move(r));
}

void DnsResponder::add_aaaa(const std::string &name, const std::string &ipv6, unsigned ttl)
{
  Record r{TYPE_AAAA, ttl, std::string(16, '\0'), {}};
  inet_pton(AF_INET6, ipv6.c_str(), r.rdata.data());
  add(name, std::move(r));
}

void DnsResponder::add_cname(const std::string &name, const std::string &target, unsigned ttl)
{
  // The target is kept twice: in wire form for the client, and as a lower-case key with which
  // answer() looks up the next name.
  Record r{TYPE_CNAME, ttl, wire_name(target), lower(target)};
  add(name, std::move(r));
}

// This wins over records held for the same name, but is checked only for the name asked, not for
// targets reached through an alias.
void DnsResponder::add_servfail(const std::string &name)
{
  std::lock_guard<std::mutex> g(lock_);
  failing_.insert(lower(name));
}

// Sockets, thread and alias mode stay as they are, so a test can refill the table while the server
// runs.
void DnsResponder::clear()
{
  std::lock_guard<std::mutex> g(lock_);
  zone_.clear();
  failing_.clear();
  counts_.clear();
  nqueries_ = 0;
  ntcp_ = 0;
}

int DnsResponder::queries(const std::string &name, int type) const
{
  std::lock_guard<std::mutex> g(lock_);
  auto it = counts_.find({lower(name), type});
  return it == counts_.end() ? 0 : it->second;
}

// Builds the whole reply to one query, without the TCP length prefix. An empty result means the
// query could not be parsed; over UDP nothing is sent then. Only the first question is read.
std::string DnsResponder::answer(const unsigned char *q, size_t len)
{
  if (len < 12)
    return {};
  std::string qname;
  size_t off = read_name(q, len, 12, qname);
  // The type and class, two bytes each, must follow the name.
  if (off == 0 || off + 4 > len)
    return {};
  int qtype = (q[off] << 8) | q[off + 1];
  size_t qend = off + 4;

  std::string answers;
  int ancount = 0;
  int rcode = 0;
  {
    std::lock_guard<std::mutex> g(lock_);
    // Counted before the outcome is known, so queries ending in SERVFAIL or NXDOMAIN count as
    // well.
    counts_[{lower(qname), qtype}]++;
    std::string name = lower(qname);
    std::set<std::string> seen;
    auto it = zone_.find(name);
    if (failing_.count(name) != 0) {
      rcode = 2;
      // With the iterator at the end the loop below is skipped and the answer section stays empty.
      it = zone_.end();
    } else if (it == zone_.end()) {
      rcode = 3;
    }
    // With "a" an alias of "b" and an A record at "b", a query for A at "a" collects the alias
    // first and the address second. The set ends a cycle such as a, b, a, and the hop limit ends
    // long chains. An alias to an unknown name stops the walk with rcode still 0.
    for (int hop = 0; it != zone_.end() && hop < 8 && seen.insert(name).second; hop++) {
      const Record *target = nullptr;
      for (const auto &r : it->second) {
        // An alias also answers queries for other types, except in BARE mode; a query for CNAME
        // itself matches by type in every mode.
        bool is_alias = r.type == TYPE_CNAME && qtype != TYPE_CNAME && alias_mode_ != BARE;
        if (r.type == qtype || is_alias) {
          answers += wire_name(name);
          put16(answers, static_cast<unsigned>(r.type));
          put16(answers, 1);
          put32(answers, r.ttl);
          put16(answers, static_cast<unsigned>(r.rdata.size()));
          answers += r.rdata;
          ancount++;
          // Points into zone_, so it is valid only while lock_ is held.
          if (r.type == TYPE_CNAME && qtype != TYPE_CNAME)
            target = &r;
        }
      }
      if (target == nullptr || alias_mode_ != FOLLOW)
        break;
      name = target->target;
      it = zone_.find(name);
    }
  }
  nqueries_++;

  std::string out;
  out.append(reinterpret_cast<const char *>(q), 2); /* id */
  // Response, authoritative and recursion available are set, and the recursion desired bit is
  // copied from the query. NXDOMAIN for a query with that bit set gives 0x8583.
  unsigned flags = 0x8000 | 0x0400 | 0x0080 | (q[2] & 0x01) << 8 | static_cast<unsigned>(rcode);
  put16(out, flags);
  put16(out, 1);
  put16(out, static_cast<unsigned>(ancount));
  put16(out, 0);
  put16(out, 0);
  // The question is echoed byte for byte, keeping the letter case the client used.
  out.append(reinterpret_cast<const char *>(q + 12), qend - 12);
  out += answers;
  return out;
}

void DnsResponder::serve()
{
  struct Conn {
    int fd;
    std::string in;
  };
  std::vector<Conn> conns;
  for (;;) {
    std::vector<pollfd> pfds;
    // The order is relied on below: wake pipe, UDP, TCP listener, then connection i at index 3 +
    // i.
    pfds.push_back({wake_[0], POLLIN, 0});
    pfds.push_back({udp_, POLLIN, 0});
    pfds.push_back({tcp_, POLLIN, 0});
    for (auto &c : conns)
      pfds.push_back({c.fd, POLLIN, 0});
    if (poll(pfds.data(), pfds.size(), 1000) < 0)
      continue;
    if (pfds[0].revents != 0)
      break;
    if (pfds[1].revents & POLLIN) {
      unsigned char buf[4096];
      sockaddr_storage from{};
      socklen_t fl = sizeof from;
      ssize_t n = recvfrom(udp_, buf, sizeof buf, 0, reinterpret_cast<sockaddr *>(&from), &fl);
      if (n > 0) {
        std::string a = answer(buf, static_cast<size_t>(n));
        if (a.size() > 512) {
          /* Too big for a datagram: send the header with TC set. */
          a.resize(12);
          a[2] = static_cast<char>(a[2] | 0x02);
          // The records and the question are cut off, so all four section counts must be zero. The
          // id and response code remain, and TC tells the client to ask again over TCP.
          a[6] = a[7] = a[8] = a[9] = a[10] = a[11] = 0;
          a[4] = 0;
          a[5] = 0;
        }
        if (!a.empty())
          sendto(udp_, a.data(), a.size(), 0, reinterpret_cast<sockaddr *>(&from), fl);
      }
    }
    if (pfds[2].revents & POLLIN) {
      int fd = accept(tcp_, nullptr, nullptr);
      if (fd >= 0)
        conns.push_back({fd, {}});
    }
    // A connection accepted just above has no entry in pfds yet; bounding the loop by pfds leaves
    // it for the next round.
    for (size_t i = 3; i < pfds.size(); i++) {
      if (pfds[i].revents == 0)
        continue;
      Conn &c = conns[i - 3];
      char buf[4096];
      ssize_t n = read(c.fd, buf, sizeof buf);
      if (n <= 0) {
        close(c.fd);
        // Only marked here: erasing now would shift the later connections away from their pfds
        // entries. The sweep after the loop removes it.
        c.fd = -1;
        continue;
      }
      c.in.append(buf, static_cast<size_t>(n));
      // TCP is a byte stream, so one read may bring part of a message or several. With a prefix of
      // 00 1D the loop waits until 2 + 29 bytes are there, and leftovers stay in c.in.
      while (c.in.size() >= 2) {
        size_t mlen = (static_cast<unsigned char>(c.in[0]) << 8) | static_cast<unsigned char>(c.in[1]);
        if (c.in.size() < 2 + mlen)
          break;
        std::string a = answer(reinterpret_cast<const unsigned char *>(c.in.data() + 2), mlen);
        c.in.erase(0, 2 + mlen);
        ntcp_++;
        std::string framed;
        put16(framed, static_cast<unsigned>(a.size()));
        framed += a;
        size_t done = 0;
        // A write may take only part of the reply, so it continues from where it stopped.
        while (done < framed.size()) {
          ssize_t w = write(c.fd, framed.data() + done, framed.size() - done);
          if (w <= 0)
            break;
          done += static_cast<size_t>(w);
        }
      }
    }
    conns.erase(std::remove_if(conns.begin(), conns.end(), [](const Conn &c) { return c.fd < 0; }),
                conns.end());
  }
  for (auto &c : conns)
    close(c.fd);
}

} // namespace quztest
