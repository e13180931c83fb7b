// TLS contexts and handshakes on loopback connections, with keys and
// certificates made by the test.
#include <gtest/gtest.h>

#include "buff.h"
#include "tls_certs.h"
#include "xssl.h"
#include "xtime.h"

#include <arpa/inet.h>
#include <cerrno>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

namespace {

namespace fs = std::filesystem;
using testtls::KeyCertPtr;

int loopback_listener()
{
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in sin{};
  sin.sin_family = AF_INET;
  sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(fd, reinterpret_cast<sockaddr *>(&sin), sizeof(sin));
  listen(fd, 8);
  return fd;
}

int connect_to(int lfd)
{
  sockaddr_in sin{};
  socklen_t len = sizeof(sin);
  getsockname(lfd, reinterpret_cast<sockaddr *>(&sin), &len);
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  if (connect(fd, reinterpret_cast<sockaddr *>(&sin), sizeof(sin)) < 0) {
    close(fd);
    return -1;
  }
  return fd;
}

struct StopAfter {
  int calls = 0;
  int stop_at;
};

int stop_after(void *arg)
{
  auto *s = static_cast<StopAfter *>(arg);
  return ++s->calls >= s->stop_at;
}

/* Both ends of one handshake. */
struct Session {
  SSL *client = nullptr, *server = nullptr;
  int cfd = -1, sfd = -1;
  std::string cinfo, sinfo;
  Session() = default;
  Session(const Session &) = delete;
  Session(Session &&o) noexcept { *this = std::move(o); }
  Session &operator=(Session &&o) noexcept
  {
    std::swap(client, o.client);
    std::swap(server, o.server);
    std::swap(cfd, o.cfd);
    std::swap(sfd, o.sfd);
    cinfo.swap(o.cinfo);
    sinfo.swap(o.sinfo);
    return *this;
  }
  ~Session()
  {
    ssl_destroy(client);
    ssl_destroy(server);
    if (cfd >= 0)
      close(cfd);
    if (sfd >= 0)
      close(sfd);
  }
};

Session handshake(sslinfo_t *server, sslinfo_t *client, const char *host)
{
  Session s;
  int lfd = loopback_listener();
  std::thread srv([&] {
    s.sfd = accept(lfd, nullptr, nullptr);
    vbuf_t info;
    vbuf_init0(&info);
    s.server = ssl_new(server, s.sfd, 0, nullptr, &info, nullptr, nullptr);
    s.sinfo = vbuf_notnull(&info);
    vbuf_freeptr(&info);
  });
  s.cfd = connect_to(lfd);
  vbuf_t info;
  vbuf_init0(&info);
  s.client = ssl_new(client, s.cfd, 1, host, &info, nullptr, nullptr);
  s.cinfo = vbuf_notnull(&info);
  vbuf_freeptr(&info);
  if (!s.client) {
    // let the server see the end of the connection at once
    shutdown(s.cfd, SHUT_RDWR);
  }
  srv.join();
  close(lfd);
  return s;
}

std::string openssl_fingerprint(const std::string &pemfile)
{
  std::string cmd = "openssl x509 -in " + pemfile + " -noout -fingerprint -sha1";
  FILE *p = popen(cmd.c_str(), "r");
  if (!p)
    return "";
  char line[256] = "";
  if (!fgets(line, sizeof(line), p))
    line[0] = '\0';
  pclose(p);
  std::string out = line;
  out = out.substr(out.find('=') + 1);
  std::string hex;
  for (char c : out)
    if (isxdigit(static_cast<unsigned char>(c)))
      hex += static_cast<char>(toupper(c));
  return hex;
}

void set_mtime(const std::string &path, time_t when)
{
  struct timeval tv[2] = {{when, 0}, {when, 0}};
  utimes(path.c_str(), tv);
}

class Tls : public ::testing::Test {
protected:
  static inline fs::path dir;
  static inline KeyCertPtr ca1, ca2, server1, server2, client1;

  static void SetUpTestSuite()
  {
    char tmpl[] = "/tmp/quz-tls-XXXXXX";
    dir = mkdtemp(tmpl);
    ca1 = testtls::make_ca("Test CA one");
    ca2 = testtls::make_ca("Test CA two");
    server1 = testtls::make_cert(*ca1, "localhost", {"localhost"}, {"127.0.0.1"});
    server2 = testtls::make_cert(*ca2, "localhost", {"localhost"}, {"127.0.0.1"});
    client1 = testtls::make_cert(*ca1, "client one");
    testtls::write_certs(path("ca1.pem"), {ca1.get()});
    testtls::write_certs(path("ca2.pem"), {ca2.get()});
    testtls::write_key_file(path("server1.pem"), *server1, ca1.get());
    testtls::write_key_file(path("server2.pem"), *server2, ca2.get());
    testtls::write_key_file(path("client1.pem"), *client1, ca1.get());
    testtls::write_key_file(path("server1-enc.pem"), *server1, ca1.get(), "let me in");
  }
  static void TearDownTestSuite()
  {
    fs::remove_all(dir);
    ca1 = ca2 = server1 = server2 = client1 = nullptr;
  }
  static std::string path(const char *name) { return (dir / name).string(); }
};

TEST_F(Tls, HandshakeAndDataWithoutVerification)
{
  sslinfo_t *srv = ssl_init(path("server1.pem").c_str(), nullptr, nullptr, 0);
  sslinfo_t *cli = ssl_init(nullptr, nullptr, nullptr, 0);
  ASSERT_TRUE(srv && cli);
  Session s = handshake(srv, cli, "localhost");
  ASSERT_NE(s.client, nullptr);
  ASSERT_NE(s.server, nullptr);
  EXPECT_NE(s.cinfo.find("TLS"), std::string::npos) << s.cinfo;
  EXPECT_NE(s.cinfo.find(": "), std::string::npos);
  EXPECT_EQ(s.cinfo, s.sinfo);
  // the server name reached the server
  const char *sni = SSL_get_servername(s.server, TLSEXT_NAMETYPE_host_name);
  ASSERT_NE(sni, nullptr);
  EXPECT_STREQ(sni, "localhost");
  // the outgoing descriptor blocks again after the handshake
  EXPECT_FALSE(fcntl(s.cfd, F_GETFL) & O_NONBLOCK);

  EXPECT_EQ(ssl_write(s.client, "hello", 5), 5);
  char buf[16] = "";
  int n = -1;
  for (int i = 0; i < 100 && n <= 0; i++) {
    pollfd p = {s.sfd, POLLIN, 0};
    poll(&p, 1, 100);
    n = ssl_read(s.server, buf, sizeof(buf));
    if (n < 0) {
      EXPECT_EQ(errno, EAGAIN);
    }
  }
  ASSERT_EQ(n, 5);
  EXPECT_EQ(std::string(buf, 5), "hello");
  EXPECT_EQ(ssl_pending(s.server), 0);

  // no client certificate was asked for
  vbuf_t fp;
  vbuf_init0(&fp);
  vbuf_append(&fp, "stale");
  EXPECT_EQ(ssl_get_peer_cert(s.server, &fp), 0);
  EXPECT_EQ(vbuf_length(&fp), 0);
  EXPECT_EQ(ssl_get_peer_cert(s.client, &fp), 1);
  EXPECT_EQ(std::string(vbuf_notnull(&fp)), testtls::sha1_fingerprint(*server1));
  vbuf_freeptr(&fp);

  sslinfo_free(srv);
  sslinfo_free(cli);
}

TEST_F(Tls, LinesThroughConnectionHolders)
{
  sslinfo_t *srv = ssl_init(path("server1.pem").c_str(), nullptr, nullptr, 0);
  sslinfo_t *cli = ssl_init(nullptr, nullptr, path("ca1.pem").c_str(), 0);
  ASSERT_TRUE(srv && cli);
  int lfd = loopback_listener();

  std::string got_by_server;
  int server_ok = 0;
  std::thread server([&] {
    FaxData *h = fd_create();
    fd_fb_create(h, accept(lfd, nullptr, nullptr));
    server_ok = fd_ssl_new(h, srv, 0, nullptr, nullptr, nullptr, nullptr);
    char line[128] = "";
    deadline_t d;
    deadline_init(100, &d);
    if (server_ok && fd_read_line(h, line, sizeof(line), &d) > 0)
      got_by_server = line;
    if (server_ok)
      fd_write(h, "pong\r\n", -1);
    BUFF *fb = fd_fb_get_for_close(h);
    fd_fb_release(h, fb);
    fd_fb_release(h, fb);
    fd_free(h);
  });

  FaxData *h = fd_create();
  fd_fb_create(h, connect_to(lfd));
  ASSERT_EQ(fd_ssl_new(h, cli, 1, "localhost", nullptr, nullptr, nullptr), 1);
  EXPECT_EQ(fd_write(h, "hello over tls\r\n", -1), 0);
  char line[128] = "";
  deadline_t d;
  deadline_init(100, &d);
  EXPECT_EQ(fd_read_line(h, line, sizeof(line), &d), 4);
  EXPECT_STREQ(line, "pong");
  // the server has closed: the next read says the connection is gone
  deadline_init(50, &d);
  EXPECT_EQ(fd_read_line(h, line, sizeof(line), &d), -2);
  server.join();
  EXPECT_EQ(server_ok, 1);
  EXPECT_EQ(got_by_server, "hello over tls");

  BUFF *fb = fd_fb_get_for_close(h);
  fd_fb_release(h, fb);
  fd_fb_release(h, fb);
  fd_free(h);
  close(lfd);
  sslinfo_free(srv);
  sslinfo_free(cli);
}

// A TLS holder looks for room in its socket as a plain one does: once it
// has written enough through TLS, a peer that reads nothing leaves it full.
TEST_F(Tls, OutputIsFullUntilThePeerReads)
{
  sslinfo_t *srv = ssl_init(path("server1.pem").c_str(), nullptr, nullptr, 0);
  sslinfo_t *cli = ssl_init(nullptr, nullptr, nullptr, 0);
  ASSERT_TRUE(srv && cli);
  int sv[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
  FaxData *theirs = fd_create();
  fd_fb_create(theirs, sv[1]);
  int server_ok = 0;
  std::thread server([&] { server_ok = fd_ssl_new(theirs, srv, 0, nullptr, nullptr, nullptr, nullptr); });
  FaxData *h = fd_create();
  fd_fb_create(h, sv[0]);
  const int client_ok = fd_ssl_new(h, cli, 1, "localhost", nullptr, nullptr, nullptr);
  server.join();
  ASSERT_EQ(client_ok, 1);
  ASSERT_EQ(server_ok, 1);

  EXPECT_EQ(fd_output_full(h), 0);
  // Filled beneath TLS; the last bytes go through the holder, which has
  // room for them and none for more.
  char block[4096] = {};
  while (send(sv[0], block, sizeof block, MSG_DONTWAIT) > 0) {
  }
  ASSERT_EQ(recv(sv[1], block, sizeof block, 0), (ssize_t)sizeof block);
  ASSERT_EQ(fd_write(h, block, FD_ROOM_RECHECK_BYTES), 0);
  EXPECT_EQ(fd_output_full(h), 1);
  while (recv(sv[1], block, sizeof block, MSG_DONTWAIT) > 0) {
  }
  EXPECT_EQ(fd_output_full(h), 0);

  for (FaxData *x : {h, theirs}) {
    BUFF *fb = fd_fb_get_for_close(x);
    fd_fb_release(x, fb);
    fd_fb_release(x, fb);
    fd_free(x);
  }
  sslinfo_free(srv);
  sslinfo_free(cli);
}

TEST_F(Tls, ClientWithTrustedCertificatesChecksChainAndHost)
{
  sslinfo_t *srv1 = ssl_init(path("server1.pem").c_str(), nullptr, nullptr, 0);
  sslinfo_t *srv2 = ssl_init(path("server2.pem").c_str(), nullptr, nullptr, 0);
  // no key file: the trusted certificates are used all the same
  sslinfo_t *cli = ssl_init(nullptr, nullptr, path("ca1.pem").c_str(), 0);
  sslinfo_t *open_cli = ssl_init(nullptr, nullptr, nullptr, 0);
  ASSERT_TRUE(srv1 && srv2 && cli && open_cli);

  const struct {
    sslinfo_t *server;
    sslinfo_t *client;
    const char *host;
    bool ok;
  } cases[] = {
      {srv1, cli, "localhost", true},
      {srv1, cli, "127.0.0.1", true},
      {srv1, cli, "LOCALHOST", true},
      {srv2, cli, "localhost", false},     // signed by another CA
      {srv1, cli, "other.example", false}, // valid chain, wrong name
      {srv1, cli, "127.0.0.2", false},     // valid chain, wrong address
      {srv2, open_cli, "localhost", true}, // nothing to check against
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.host);
    Session s = handshake(c.server, c.client, c.host);
    EXPECT_EQ(s.client != nullptr, c.ok);
    if (!c.ok) {
      EXPECT_EQ(s.server, nullptr);
    }
  }
  sslinfo_free(srv1);
  sslinfo_free(srv2);
  sslinfo_free(cli);
  sslinfo_free(open_cli);
}

TEST_F(Tls, ServerWithTrustedCertificatesRequiresAndReadsClientCertificate)
{
  sslinfo_t *srv = ssl_init(path("server1.pem").c_str(), nullptr, path("ca1.pem").c_str(), 0);
  sslinfo_t *with_cert = ssl_init(path("client1.pem").c_str(), nullptr, nullptr, 0);
  sslinfo_t *without = ssl_init(nullptr, nullptr, nullptr, 0);
  ASSERT_TRUE(srv && with_cert && without);

  Session ok = handshake(srv, with_cert, "localhost");
  ASSERT_NE(ok.server, nullptr);
  vbuf_t fp;
  vbuf_init0(&fp);
  EXPECT_EQ(ssl_get_peer_cert(ok.server, &fp), 1);
  std::string got = vbuf_notnull(&fp);
  EXPECT_EQ(got.size(), 40u);
  EXPECT_EQ(got, openssl_fingerprint(path("client1.pem")));
  vbuf_freeptr(&fp);

  Session refused = handshake(srv, without, "localhost");
  EXPECT_EQ(refused.server, nullptr);

  sslinfo_free(srv);
  sslinfo_free(with_cert);
  sslinfo_free(without);
}

TEST_F(Tls, TrustedCertificateFileIsReplacedWhenNewer)
{
  std::string cafile = path("reloaded-ca.pem");
  fs::copy_file(path("ca1.pem"), cafile, fs::copy_options::overwrite_existing);
  time_t t0 = time(nullptr) - 1000;
  set_mtime(cafile, t0);
  sslinfo_t *srv1 = ssl_init(path("server1.pem").c_str(), nullptr, nullptr, 0);
  sslinfo_t *srv2 = ssl_init(path("server2.pem").c_str(), nullptr, nullptr, 0);
  sslinfo_t *cli = ssl_init(nullptr, nullptr, cafile.c_str(), 0);
  ASSERT_TRUE(srv1 && srv2 && cli);
  EXPECT_EQ(cli->current, t0);

  EXPECT_NE(handshake(srv1, cli, "localhost").client, nullptr);
  EXPECT_EQ(handshake(srv2, cli, "localhost").client, nullptr);

  // the other CA only: the first one is no longer trusted
  fs::copy_file(path("ca2.pem"), cafile, fs::copy_options::overwrite_existing);
  set_mtime(cafile, t0 + 10);
  EXPECT_EQ(handshake(srv1, cli, "localhost").client, nullptr);
  EXPECT_EQ(cli->current, t0 + 10);
  EXPECT_NE(handshake(srv2, cli, "localhost").client, nullptr);

  // an unreadable replacement keeps the trust set in use
  {
    std::ofstream out(cafile, std::ios::trunc);
    out << "not a certificate\n";
  }
  set_mtime(cafile, t0 + 20);
  EXPECT_NE(handshake(srv2, cli, "localhost").client, nullptr);
  EXPECT_EQ(cli->current, t0 + 10);

  sslinfo_free(srv1);
  sslinfo_free(srv2);
  sslinfo_free(cli);
}

TEST_F(Tls, KeyFilesPasswordsAndBadFiles)
{
  std::string enc = path("server1-enc.pem");
  sslinfo_t *good = ssl_init(enc.c_str(), "let me in", nullptr, 0);
  EXPECT_NE(good, nullptr);
  sslinfo_free(good);
  EXPECT_EQ(ssl_init(enc.c_str(), nullptr, nullptr, 0), nullptr);
  EXPECT_EQ(ssl_init(enc.c_str(), "wrong", nullptr, 0), nullptr);

  // certificate of one key, key of another
  std::string mixed = path("mixed.pem");
  {
    auto other = testtls::make_cert(*ca1, "other");
    testtls::write_key_file(path("other.pem"), *other, nullptr);
    std::ifstream a(path("server1.pem")), b(path("other.pem"));
    std::string sa((std::istreambuf_iterator<char>(a)), {});
    std::string sb((std::istreambuf_iterator<char>(b)), {});
    std::ofstream out(mixed);
    out << sa.substr(0, sa.find("-----BEGIN PRIVATE KEY"))
        << sb.substr(sb.find("-----BEGIN PRIVATE KEY"));
  }
  EXPECT_EQ(ssl_init(mixed.c_str(), nullptr, nullptr, 0), nullptr);
  EXPECT_EQ(ssl_init(path("missing.pem").c_str(), nullptr, nullptr, 0), nullptr);
  EXPECT_EQ(ssl_init(nullptr, nullptr, path("missing-ca.pem").c_str(), 0), nullptr);

  // relative names are taken under the install directory
  char *saved = quzdir;
  quzdir = const_cast<char *>(dir.c_str());
  sslinfo_t *rel = ssl_init("server1.pem", nullptr, "ca1.pem", 0x303);
  quzdir = saved;
  ASSERT_NE(rel, nullptr);
  EXPECT_EQ(std::string(rel->caname), path("ca1.pem"));
  EXPECT_EQ(rel->min_proto, 0x303);
  sslinfo_free(rel);
  sslinfo_free(nullptr);
}

TEST_F(Tls, MinimumProtocolVersionIsEnforced)
{
  sslinfo_t *old_server = ssl_init(path("server1.pem").c_str(), nullptr, nullptr, 0);
  ASSERT_NE(old_server, nullptr);
  SSL_CTX_set_security_level(old_server->sslctx, 0);
  SSL_CTX_set_min_proto_version(old_server->sslctx, TLS1_VERSION);
  SSL_CTX_set_max_proto_version(old_server->sslctx, TLS1_VERSION);

  sslinfo_t *lenient = ssl_init(nullptr, nullptr, nullptr, ssl_version_by_name("TLS"));
  sslinfo_t *strict = ssl_init(nullptr, nullptr, nullptr, ssl_version_by_name("TLS1_2"));
  ASSERT_TRUE(lenient && strict);
  SSL_CTX_set_security_level(lenient->sslctx, 0);
  SSL_CTX_set_security_level(strict->sslctx, 0);

  Session ok = handshake(old_server, lenient, "localhost");
  ASSERT_NE(ok.client, nullptr);
  EXPECT_EQ(ok.cinfo.rfind("TLSv1:", 0), 0u) << ok.cinfo;
  EXPECT_EQ(handshake(old_server, strict, "localhost").client, nullptr);

  sslinfo_free(old_server);
  sslinfo_free(lenient);
  sslinfo_free(strict);
}

TEST_F(Tls, SilentPeersCannotHoldAHandshake)
{
  sslinfo_t *cli = ssl_init(nullptr, nullptr, nullptr, 0);
  sslinfo_t *srv = ssl_init(path("server1.pem").c_str(), nullptr, nullptr, 0);
  ASSERT_TRUE(cli && srv);
  int lfd = loopback_listener();

  // outgoing: the peer accepts TCP but never answers the hello
  int fd = connect_to(lfd);
  deadline_t d;
  deadline_init(15, &d);
  EXPECT_EQ(ssl_new_deadline(cli, fd, 1, "localhost", nullptr, nullptr, nullptr, &d), nullptr);
  close(fd);

  fd = connect_to(lfd);
  StopAfter stop{0, 2};
  EXPECT_EQ(ssl_new(cli, fd, 1, "localhost", nullptr, stop_after, &stop), nullptr);
  EXPECT_EQ(stop.calls, 2);
  close(fd);

  // incoming: the client never sends its hello
  int lfd2 = loopback_listener();
  int quiet = connect_to(lfd2);
  int afd = accept(lfd2, nullptr, nullptr);
  ASSERT_GE(afd, 0);
  StopAfter stop2{0, 2};
  EXPECT_EQ(ssl_new(srv, afd, 0, nullptr, nullptr, stop_after, &stop2), nullptr);
  EXPECT_EQ(stop2.calls, 2);
  close(afd);
  close(quiet);
  close(lfd2);
  close(lfd);

  EXPECT_EQ(ssl_new(nullptr, 0, 1, "x", nullptr, nullptr, nullptr), nullptr);
  sslinfo_free(cli);
  sslinfo_free(srv);
}

// A server handshake taken one step at a time, on a record that shares
// the context of one already freed (as a refresh frees the connector's):
// the steps wait without blocking, the data and the close notice pass,
// and a peer that leaves mid-handshake fails the next step.
TEST_F(Tls, StepwiseServerHandshakeOnASharedContext)
{
  sslinfo_t *original = ssl_init(path("server1.pem").c_str(), nullptr, nullptr, 0);
  ASSERT_NE(original, nullptr);
  sslinfo_t *shared = sslinfo_share(original);
  sslinfo_free(original);
  ASSERT_NE(shared, nullptr);
  sslinfo_t *cli = ssl_init(nullptr, nullptr, nullptr, 0);
  ASSERT_NE(cli, nullptr);
  int lfd = loopback_listener();
  int cfd = connect_to(lfd);
  int sfd = accept(lfd, nullptr, nullptr);
  ASSERT_GE(sfd, 0);
  SSL *server = ssl_accept_begin(shared, sfd);
  ASSERT_NE(server, nullptr);
  EXPECT_TRUE(fcntl(sfd, F_GETFL) & O_NONBLOCK);
  EXPECT_EQ(ssl_accept_step(server), 0) << "nothing came yet";
  SSL *client = nullptr;
  std::thread peer([&] {
    client = ssl_new(cli, cfd, 1, "localhost", nullptr, nullptr, nullptr);
    if (client != nullptr)
      ssl_write(client, "bind", 4);
  });
  int step = 0;
  for (int i = 0; i < 200 && step == 0; i++) {
    pollfd p = {sfd, POLLIN, 0};
    poll(&p, 1, 100);
    step = ssl_accept_step(server);
  }
  peer.join();
  ASSERT_EQ(step, 1);
  ASSERT_NE(client, nullptr);
  char buf[16] = "";
  int n = -1;
  for (int i = 0; i < 100 && n <= 0; i++) {
    pollfd p = {sfd, POLLIN, 0};
    poll(&p, 1, 100);
    n = ssl_read(server, buf, sizeof buf);
  }
  ASSERT_EQ(n, 4);
  EXPECT_EQ(std::string(buf, 4), "bind");
  EXPECT_EQ(ssl_write(server, "no", 2), 2);
  ssl_close_notify(server);
  EXPECT_EQ(ssl_read(client, buf, sizeof buf), 2);
  EXPECT_EQ(ssl_read(client, buf, sizeof buf), 0) << "the close notice";
  ssl_destroy(client);
  ssl_destroy(server);
  close(cfd);
  close(sfd);

  // The client leaves after its first bytes.
  cfd = connect_to(lfd);
  sfd = accept(lfd, nullptr, nullptr);
  server = ssl_accept_begin(shared, sfd);
  ASSERT_NE(server, nullptr);
  ASSERT_EQ(write(cfd, "\x16\x03\x01", 3), 3);
  close(cfd);
  step = 0;
  for (int i = 0; i < 200 && step == 0; i++) {
    pollfd p = {sfd, POLLIN, 0};
    poll(&p, 1, 100);
    step = ssl_accept_step(server);
  }
  EXPECT_EQ(step, -1);
  ssl_destroy(server);
  close(sfd);
  close(lfd);
  EXPECT_EQ(ssl_accept_begin(nullptr, -1), nullptr);
  EXPECT_EQ(sslinfo_share(nullptr), nullptr);
  sslinfo_free(shared);
  sslinfo_free(cli);
}

TEST(TlsHelpers, VersionNamesAndRandomNumbers)
{
  const struct {
    const char *name;
    int version;
  } cases[] = {{"SSL3", 0x300},   {"TLS", 0x301},    {"TLS1", 0x301}, {"TLS1_1", 0x302},
               {"TLS1_2", 0x303}, {"TLS1_3", 0x304}, {"tls1_2", 0},   {"", 0},
               {nullptr, 0}};
  for (const auto &c : cases)
    EXPECT_EQ(ssl_version_by_name(c.name), c.version) << (c.name ? c.name : "NULL");

  EXPECT_NE(ssl_random(), ssl_random());
  unsigned char a[32] = {0}, b[32] = {0};
  EXPECT_EQ(ssl_random_bytes(a, sizeof(a)), 0);
  EXPECT_EQ(ssl_random_bytes(b, sizeof(b)), 0);
  EXPECT_NE(memcmp(a, b, sizeof(a)), 0);
}

} // namespace
