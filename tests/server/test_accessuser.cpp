// Users files, user sets and logins against users from a file: every
// keyword of the file, its errors, the password forms (crypt hashes made
// here, MD5, plain), session limits, the lock-out after three refusals
// (per user and per client address), certificate pinning, AUTHIP automatic
// logins, and reloads while users are in session.
#include <gtest/gtest.h>

#include <crypt.h>

#include <atomic>
#include <climits>
#include <thread>
#include <cstring>
#include <string>
#include <vector>

#include <sys/socket.h>
#include <unistd.h>

#include "accessuser.h"
#include "buff.h"
#include "tls_certs.h"
#include "xssl.h"
#include "accessuser_private.h"
#include "connector.h"
#include "log_capture.h"
#include "md5.h"
#include "temp_config.h"
#include "xtime.h"

namespace {

// What the fake IP list and TLS session answer.
struct Fakes {
  int ip_ok = 1;          // answer for a user's list
  int loopback_ok = 0;    // answer for no list (the client on its own)
  int cert_state = -1;    // -1 no TLS, 0 TLS without certificate, 1 with
  std::string cert_fp;
} fakes;

int fake_ip_isok(const pbuf_t *list, const quz_ipaddr_t *)
{
  return list == nullptr ? fakes.loopback_ok : fakes.ip_ok;
}
int fake_peer_cert(connectorchild_t *, vbuf_t *fp)
{
  vbuf_init(fp);
  if (fakes.cert_state == 1)
    vbuf_append(fp, fakes.cert_fp.c_str());
  return fakes.cert_state;
}
service_t *no_service(dbprofile_t *) { return nullptr; }
int no_perform(service_t *, connectorchild_t *, const char *, const char *, const vbuf_t *, vbuf_t *) { return 28; }
const accessuser_calls_t kFakeCalls = {fake_ip_isok, fake_peer_cert, no_service, no_perform};

std::string md5hex(const std::string &s)
{
  unsigned char d[16];
  MD5_CTX ctx;
  MD5Init(&ctx);
  MD5Update(&ctx, reinterpret_cast<const unsigned char *>(s.data()), (unsigned)s.size());
  MD5Final(d, &ctx);
  char out[33];
  for (int i = 0; i < 16; i++)
    snprintf(out + 2 * i, 3, "%02x", d[i]);
  return out;
}

// A SHA-512 crypt hash of the password with a fresh salt.
std::string make_crypt(const std::string &password)
{
  char setting[CRYPT_GENSALT_OUTPUT_SIZE];
  EXPECT_NE(crypt_gensalt_rn("$6$", 0, nullptr, 0, setting, sizeof(setting)), nullptr);
  struct crypt_data data;
  memset(&data, 0, sizeof(data));
  const char *h = crypt_r(password.c_str(), setting, &data);
  return h != nullptr ? h : "";
}

class Users : public ::testing::Test {
protected:
  quztest::TempConfig dir;
  connector_t *c = nullptr;
  std::vector<connectorchild_t *> kids;

  void SetUp() override
  {
    connector_init(); // installs the calls that run upward between the engine's jobs
    fakes = Fakes{};
    accessuser_set_calls(&kFakeCalls);
    accessuser_failures_clear();
    c = connector_create("in");
    c->type = CONNECTOR_TYPE_INCOMING;
  }
  void TearDown() override
  {
    for (auto *cc : kids) {
      connector_logout(cc);
      connectorchild_destroy(cc);
    }
    connector_free(c);
    accessuser_set_calls(nullptr);
  }

  // An instance with a client address.
  connectorchild_t *child(const char *ip = "10.0.0.1")
  {
    connectorchild_t *cc = connectorchild_create(c, (int)kids.size());
    cc->remoteip = xstrdup(ip);
    kids.push_back(cc);
    return cc;
  }

  int load(const std::string &text)
  {
    dir.write("users", text);
    return accessuser_load(c, (dir.dir() + "/users").c_str());
  }

  accessuser_t *user(const char *name)
  {
    vbuf_t key;
    vbuf_init0(&key);
    vbuf_append(&key, name);
    auto *au = static_cast<accessuser_t *>(tree_getvalue(c->auh->accessusers, &key));
    vbuf_freeptr(&key);
    return au;
  }
};

TEST_F(Users, EveryKeywordOfTheUsersFile)
{
  std::string hash = make_crypt("s3cret");
  ASSERT_EQ(load("# comment line\n"
                 "alice pw1 ADMIN,MODE=RX ROUTE=out1 ROUTEDLR=out2 ROUTESAT=out3 ROUTING=routes.txt "
                 "CLIENTCONFIG=cfg1 THROUGHPUT=5 MAXSESSIONS=4 FORCE_SOURCEADDR_IN=12345 "
                 "SATPOOL_CREATE=pool1 CERT_FINGERPRINT=AB12 MIN_VP=10 MAX_VP=600 DLR_DELAY=2.5 "
                 "CRYPT_PASSWORD=" + hash + " VALID_SOURCES=111|222 AUTHIP=10.1.1.1:99;[::1]:5\n"
                 "bob MD5:" + md5hex("pw2") + " GUEST THROUGHPUT_IN=3 THROUGHPUT_OUT=4\n"
                 "carol pw3 INTERNAL\n"
                 "dave pw4 USER\n"),
            0);
  accessuser_t *a = user("alice");
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(a->perms, PERM_LEVEL_ADMIN);
  EXPECT_EQ(a->flags, ACCESSUSER_FLAG_RX);
  EXPECT_STREQ(a->route, "out1");
  EXPECT_STREQ(a->routedlr, "out2");
  EXPECT_STREQ(a->routesat, "out3");
  EXPECT_STREQ(a->clientconfig, "cfg1");
  EXPECT_EQ(a->maxsessions, 4);
  EXPECT_STREQ(a->forcesourceaddr, "12345");
  EXPECT_STREQ(a->cert_fp, "AB12");
  EXPECT_EQ(a->min_vp, 10);
  EXPECT_EQ(a->max_vp, 600);
  EXPECT_EQ(a->dlr_delay.tv_sec, 2);
  EXPECT_EQ(a->dlr_delay.tv_usec, 500000);
  EXPECT_EQ(a->crypt_password, hash);
  ASSERT_EQ(pbuf_size(a->valid_source_addresses), 2);
  EXPECT_STREQ(static_cast<char *>(pbuf_getat(a->valid_source_addresses, 1)), "222");
  EXPECT_EQ(a->userid, 0);
  ASSERT_NE(c->auh->authip, nullptr);
  EXPECT_EQ(tree_count(c->auh->authip), 2);

  accessuser_t *b = user("bob");
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(b->perms, PERM_LEVEL_GUEST);
  EXPECT_EQ(b->flags, ACCESSUSER_FLAG_MD5);
  EXPECT_EQ(b->password, md5hex("pw2"));
  EXPECT_EQ(user("carol")->perms, PERM_LEVEL_INTERNAL);
  EXPECT_EQ(user("dave")->perms, PERM_LEVEL_USER);
  EXPECT_EQ(user("dave")->dlr_delay.tv_sec, -1);

  // A replaced source address takes the first valid one.
  vbuf_t src;
  vbuf_init0(&src);
  vbuf_append(&src, "999");
  au_validate_source(a, &src);
  EXPECT_STREQ(vbuf_tostring(&src), "111");
  vbuf_init(&src);
  vbuf_append(&src, "222");
  au_validate_source(a, &src);
  EXPECT_STREQ(vbuf_tostring(&src), "222");
  vbuf_freeptr(&src);
}

TEST_F(Users, FileErrorsStopAtTheLineButKeepItsUser)
{
  struct {
    const char *line;
    const char *kept; // the failing line's user, kept in the set
  } cases[] = {
      {"u2 pw MODE=TX\n", "u2"},
      {"u2 pw FOO=1\n", "u2"},
      {"u2 pw ROUTE=\n", "u2"},
      {"u2 pw =x\n", "u2"},
      {"lonely\n", nullptr},
  };
  for (const auto &tc : cases) {
    SCOPED_TRACE(tc.line);
    EXPECT_EQ(load(std::string("u1 pw\n") + tc.line + "u3 pw\n"), -1);
    EXPECT_NE(user("u1"), nullptr);
    EXPECT_EQ(user("u3"), nullptr); // later lines are not read
    if (tc.kept != nullptr) {
      EXPECT_NE(user(tc.kept), nullptr);
    }
  }
  EXPECT_EQ(accessuser_load(c, (dir.dir() + "/missing").c_str()), -1);
  EXPECT_EQ(accessuser_load(c, nullptr), 0);
  EXPECT_EQ(tree_count(c->auh->accessusers), 0);
}

TEST_F(Users, WeakStoredPasswordsAreNamedAtLoad)
{
  std::vector<std::string> lines = quztest::captured([&] {
    load("plainuser pw\nmd5user md5:" + md5hex("x") + "\ncryptuser x CRYPT_PASSWORD=" + make_crypt("x") + "\n");
  });
  std::string all;
  for (const auto &l : lines)
    all += l;
  EXPECT_NE(all.find("plainuser' has a plain-text password"), std::string::npos) << all;
  EXPECT_NE(all.find("md5user' has an unsalted MD5 password"), std::string::npos) << all;
  EXPECT_EQ(all.find("cryptuser"), std::string::npos) << all;
}

TEST_F(Users, PasswordForms)
{
  std::string hash = make_crypt("right");
  ASSERT_EQ(load("plain right\n"
                 "md5 md5:" + md5hex("right") + "\n"
                 "MD5UPPER Md5:" + md5hex("right").substr(0, 16) + std::string("ABCDEF0123456789") + "\n"
                 "crypted ignored CRYPT_PASSWORD=" + hash + "\n"),
            0);
  struct {
    const char *user;
    const char *password;
    int expect;
  } cases[] = {
      {"plain", "right", 0},   {"plain", "Right", 3},  {"plain", "righ", 3},     {"md5", "right", 0},
      {"md5", "wrong", 3},     {"crypted", "right", 0}, {"crypted", "ignored", 3}, {"nobody", "right", 3},
      {"plain", "", 10},       {"", "right", 10},
  };
  for (const auto &tc : cases) {
    SCOPED_TRACE(std::string(tc.user) + "/" + tc.password);
    accessuser_failures_clear();
    connectorchild_t *cc = child();
    EXPECT_EQ(accessuser_login(cc, tc.user, tc.password), tc.expect);
    if (tc.expect == 0) {
      EXPECT_EQ(cc->au, user(tc.user));
      EXPECT_STREQ(vbuf_tostring(&cc->username), tc.user);
      EXPECT_EQ(cc_getstate(cc), KJOTHREADSTATE_BOUND);
    } else {
      EXPECT_EQ(cc->au, nullptr);
    }
    connector_logout(cc);
  }
  // The digest is compared without regard to case.
  accessuser_t *m = user("md5");
  std::string upper = md5hex("right");
  for (char &ch : upper)
    ch = (char)toupper((unsigned char)ch);
  kjo_free(m->password);
  m->password = xstrdup(upper.c_str());
  EXPECT_EQ(accessuser_login(child(), "md5", "right"), 0);
}

TEST_F(Users, ConnectorWithoutUsers)
{
  connectorchild_t *cc = child();
  EXPECT_EQ(accessuser_login(cc, nullptr, nullptr), 0);
  EXPECT_EQ(cc->au, nullptr);
  EXPECT_EQ(accessuser_login(cc, "someone", "pw"), 10);
}

TEST_F(Users, SessionLimit)
{
  ASSERT_EQ(load("u pw MAXSESSIONS=2\n"), 0);
  connectorchild_t *a = child(), *b = child(), *d = child();
  EXPECT_EQ(accessuser_login(a, "u", "pw"), 0);
  EXPECT_EQ(accessuser_login(b, "u", "pw"), 0);
  EXPECT_EQ(accessuser_login(d, "u", "pw"), 10);
  EXPECT_EQ(user("u")->sessions, 2);
  EXPECT_EQ(user("u")->failedlogins, 1);
  connector_logout(a);
  EXPECT_EQ(user("u")->sessions, 1);
  EXPECT_EQ(accessuser_login(d, "u", "pw"), 0);
  EXPECT_EQ(user("u")->failedlogins, 0);
}

TEST_F(Users, ThreeRefusalsLockForSixtySeconds)
{
  struct {
    const char *name;
    bool wrong_password; // else the IP list refuses
  } cases[] = {{"wrong passwords", true}, {"address outside the list", false}};
  for (const auto &tc : cases) {
    SCOPED_TRACE(tc.name);
    accessuser_failures_clear();
    ASSERT_EQ(load("u pw\n"), 0);
    accessuser_t *au = user("u");
    if (!tc.wrong_password) {
      au->access = pbuf_create(1, 0, nullptr);
      fakes.ip_ok = 0;
    }
    time_t before = xgetsecs2(__func__);
    for (int i = 0; i < 3; i++)
      EXPECT_NE(accessuser_login(child(tc.wrong_password ? "10.0.0.1" : "10.0.0.9"), "u",
                                 tc.wrong_password ? "bad" : "pw"),
                0);
    EXPECT_GE(au->lockeduntil, before + 60);
    EXPECT_LE(au->lockeduntil, xgetsecs2(__func__) + 60);
    // Locked: even a right password from an allowed address is refused,
    // without counting as a failure.
    fakes.ip_ok = 1;
    int failed = au->failedlogins;
    EXPECT_EQ(accessuser_login(child("10.0.0.2"), "u", "pw"), 10);
    EXPECT_EQ(au->failedlogins, failed);
    // The lock-out ends (the clock is moved by moving its end).
    au->lockeduntil = xgetsecs2(__func__) - 1;
    connectorchild_t *cc = child("10.0.0.2");
    EXPECT_EQ(accessuser_login(cc, "u", "pw"), 0);
    EXPECT_EQ(au->failedlogins, 0);
    connector_logout(cc);
  }
}

TEST_F(Users, WrongPasswordsFromOneAddressLockThatAddress)
{
  ASSERT_EQ(load("a pw\nb pw\n"), 0);
  // Guessing names from one address...
  for (const char *name : {"x", "y", "z"})
    EXPECT_EQ(accessuser_login(child("10.9.9.9"), name, "guess"), 3);
  // ...shuts that address out for every user, not others.
  EXPECT_EQ(accessuser_login(child("10.9.9.9"), "a", "pw"), 10);
  EXPECT_EQ(accessuser_login(child("10.9.9.8"), "a", "pw"), 0);
  EXPECT_EQ(user("a")->failedlogins, 0);
}

TEST_F(Users, CertificatePinning)
{
  ASSERT_EQ(load("u pw CERT_FINGERPRINT=a1b2c3\n"), 0);
  struct {
    const char *name;
    int state;
    const char *fp;
    int expect;
  } cases[] = {
      {"without TLS", -1, "", 10},
      {"TLS without client certificate", 0, "", 10},
      {"another certificate", 1, "A1B2C4", 10},
      {"the pinned certificate", 1, "A1B2C3", 0},
  };
  for (const auto &tc : cases) {
    SCOPED_TRACE(tc.name);
    user("u")->failedlogins = 0;
    fakes.cert_state = tc.state;
    fakes.cert_fp = tc.fp;
    connectorchild_t *cc = child();
    EXPECT_EQ(accessuser_login(cc, "u", "pw"), tc.expect);
    connector_logout(cc);
  }
  // A user without a pinned certificate logs in without TLS.
  ASSERT_EQ(load("v pw\n"), 0);
  fakes.cert_state = -1;
  EXPECT_EQ(accessuser_login(child(), "v", "pw"), 0);
}

TEST_F(Users, AutomaticLoginByAddressAndPort)
{
  ASSERT_EQ(load("p pw AUTHIP=10.1.1.1:2000\nany pw AUTHIP=10.1.1.1\n"), 0);
  connectorchild_t *a = child("10.1.1.1");
  access_autologin(a, 2000);
  EXPECT_EQ(a->au, user("p"));
  connectorchild_t *b = child("10.1.1.1");
  access_autologin(b, 2001);
  EXPECT_EQ(b->au, user("any"));
  EXPECT_STREQ(vbuf_tostring(&b->username), "any");
  connectorchild_t *d = child("10.1.1.2");
  access_autologin(d, 2000);
  EXPECT_EQ(d->au, nullptr);
}

TEST_F(Users, TwoUsersClaimingOneAuthipMakeItAmbiguous)
{
  EXPECT_EQ(load("a pw AUTHIP=10.2.2.2:7\nb pw AUTHIP=10.2.2.2:7\nc pw\n"), -1);
  EXPECT_NE(user("b"), nullptr);
  EXPECT_EQ(user("c"), nullptr);
  connectorchild_t *cc = child("10.2.2.2");
  access_autologin(cc, 7);
  EXPECT_EQ(cc->au, nullptr);
}

TEST_F(Users, AUserReplacedByALaterLineLeavesNoAuthipBehind)
{
  // The first record is freed when the second line replaces it; its
  // automatic-login key must go with it.
  ASSERT_EQ(load("u pw AUTHIP=10.4.4.4\nu pw2\n"), 0);
  connectorchild_t *cc = child("10.4.4.4");
  access_autologin(cc, 1000);
  EXPECT_EQ(cc->au, nullptr);
  EXPECT_EQ(accessuser_login(cc, "u", "pw2"), 0);
}

TEST_F(Users, ReloadsWhileInSession)
{
  ASSERT_EQ(load("u old\n"), 0);
  accessuser_t *first = user("u");
  connectorchild_t *a = child();
  ASSERT_EQ(accessuser_login(a, "u", "old"), 0);

  // The removed record answers logins of its name until its session ends.
  ASSERT_EQ(load("u new\n"), 0);
  connectorchild_t *b = child();
  EXPECT_EQ(accessuser_login(b, "u", "new"), 3);
  EXPECT_EQ(accessuser_login(b, "u", "old"), 0);
  EXPECT_EQ(b->au, first);
  EXPECT_EQ(first->sessions, 2);

  // A second reload while the first record is still held; the user of the
  // second file is taken into session too, then both reloads' records are
  // let go in turn. AddressSanitizer reports any record freed too early.
  accessuser_t *second = user("u");
  second->sessions++; // held by an accessuser_getau caller
  ASSERT_EQ(load("u newest\n"), 0);
  connector_logout(a);
  EXPECT_EQ(first->sessions, 1);
  EXPECT_EQ(second->sessions, 1);
  connector_logout(b); // the first record goes
  accessuser_release(b, second); // the second record goes
  EXPECT_EQ(tree_count(c->auh->deadusers), 0);
  connectorchild_t *d = child();
  EXPECT_EQ(accessuser_login(d, "u", "newest"), 0);
}

TEST_F(Users, GetauCountsASession)
{
  ASSERT_EQ(load("u pw ROUTESAT=x\n"), 0);
  connectorchild_t *cc = child();
  accessuser_t *au = accessuser_getau(cc, "u");
  ASSERT_EQ(au, user("u"));
  EXPECT_EQ(au->sessions, 1);
  EXPECT_EQ(accessuser_getau(cc, "nobody"), nullptr);
  accessuser_release(cc, au);
  EXPECT_EQ(au->sessions, 0);
  EXPECT_EQ(access_validate(cc, au), 0);
  EXPECT_EQ(au->sessions, 1);
  accessuser_release(cc, au);
}

TEST_F(Users, PermissionOfTheLoggedInUser)
{
  ASSERT_EQ(load("adm pw ADMIN\n"), 0);
  connectorchild_t *cc = child();
  EXPECT_EQ(access_getpermission(cc), 0);
  ASSERT_EQ(accessuser_login(cc, "adm", "pw"), 0);
  EXPECT_EQ(access_getpermission(cc), PERM_LEVEL_ADMIN);
  EXPECT_EQ(connector_havepermission(cc, PERM_RELOAD), 1);
  EXPECT_EQ(connector_havepermission(cc, PERM_IMPERSONATE), 0);
}

} // namespace

namespace {

// Instances log in and out while the main thread reloads the users file:
// every record, removed or current, lives until its last session ends.
TEST_F(Users, ConcurrentLoginsDuringReloads)
{
  ASSERT_EQ(load("u pw\nv pw\n"), 0);
  std::vector<connectorchild_t *> mine;
  for (int i = 0; i < 4; i++)
    mine.push_back(child(("10.3.0." + std::to_string(i)).c_str()));
  std::atomic<int> ok{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; t++)
    threads.emplace_back([&, t] {
      for (int i = 0; i < 100; i++) {
        // A login that falls between the emptying of the set and its
        // reading fails; the address must not be locked out by those.
        accessuser_failures_clear();
        if (accessuser_login(mine[(size_t)t], t % 2 == 0 ? "u" : "v", "pw") == 0)
          ok++;
        connector_logout(mine[(size_t)t]);
      }
    });
  while (ok.load() < 4)
    std::this_thread::yield();
  for (int i = 0; i < 20; i++)
    EXPECT_EQ(load("u pw\nv pw\n"), 0);
  for (auto &th : threads)
    th.join();
  EXPECT_GE(ok.load(), 4);
  // Every removed record was released with its last session.
  EXPECT_EQ(tree_count(c->auh->deadusers), 0);
  EXPECT_EQ(user("u")->sessions, 0);
  EXPECT_EQ(user("v")->sessions, 0);
}

} // namespace

// The pinned certificate against real TLS sessions on a socket pair: the
// client's certificate is read from the session the instance carries.
namespace {

struct TlsFiles {
  std::string dir;
  std::string fp;
  TlsFiles()
  {
    char tmpl[] = "/tmp/quz-usertls-XXXXXX";
    dir = mkdtemp(tmpl);
    auto ca = testtls::make_ca("User CA");
    auto server = testtls::make_cert(*ca, "localhost", {"localhost"});
    auto client = testtls::make_cert(*ca, "client");
    testtls::write_certs(dir + "/ca.pem", {ca.get()});
    testtls::write_key_file(dir + "/server.pem", *server, ca.get());
    testtls::write_key_file(dir + "/client.pem", *client, ca.get());
    fp = testtls::sha1_fingerprint(*client);
  }
  ~TlsFiles()
  {
    for (const char *f : {"/ca.pem", "/server.pem", "/client.pem"})
      unlink((dir + f).c_str());
    rmdir(dir.c_str());
  }
};

// Runs a handshake and leaves the server side in the instance's connection.
struct TlsSession {
  int fds[2] = {-1, -1};
  SSL *server = nullptr;
  SSL *client = nullptr;
  connectorchild_t *cc;
  TlsSession(connectorchild_t *child, sslinfo_t *srv, sslinfo_t *cli) : cc(child)
  {
    socketpair(AF_UNIX, SOCK_STREAM, 0, fds);
    std::thread t([&] { server = ssl_new(srv, fds[0], 0, nullptr, nullptr, nullptr, nullptr); });
    client = ssl_new(cli, fds[1], 1, "localhost", nullptr, nullptr, nullptr);
    t.join();
    fd_fb_create(cc->FD, fds[0]);
    cc->FD->fb->ssl = server;
  }
  ~TlsSession()
  {
    cc->FD->fb->ssl = nullptr;
    ssl_destroy(server);
    ssl_destroy(client);
    close(fds[0]);
    close(fds[1]);
  }
};

TEST_F(Users, CertificatePinningOverRealTls)
{
  accessuser_set_calls(nullptr);
  TlsFiles files;
  sslinfo_t *asks = ssl_init((files.dir + "/server.pem").c_str(), nullptr, (files.dir + "/ca.pem").c_str(), 0);
  sslinfo_t *plain = ssl_init((files.dir + "/server.pem").c_str(), nullptr, nullptr, 0);
  sslinfo_t *with_cert = ssl_init((files.dir + "/client.pem").c_str(), nullptr, nullptr, 0);
  sslinfo_t *without = ssl_init(nullptr, nullptr, nullptr, 0);
  ASSERT_TRUE(asks && plain && with_cert && without);
  ASSERT_EQ(load("pinned pw CERT_FINGERPRINT=" + files.fp + "\nother pw CERT_FINGERPRINT=00112233\n"), 0);

  connectorchild_t *bare = child();
  EXPECT_EQ(accessuser_login(bare, "pinned", "pw"), 10); // no TLS at all
  {
    connectorchild_t *cc = child();
    TlsSession s(cc, plain, without);
    ASSERT_NE(s.server, nullptr);
    EXPECT_EQ(accessuser_login(cc, "pinned", "pw"), 10); // TLS without a client certificate
    connector_logout(cc);
  }
  {
    connectorchild_t *cc = child();
    TlsSession s(cc, asks, with_cert);
    ASSERT_NE(s.server, nullptr);
    EXPECT_EQ(accessuser_login(cc, "other", "pw"), 10);
    EXPECT_EQ(accessuser_login(cc, "pinned", "pw"), 0);
    connector_logout(cc);
  }
  sslinfo_free(asks);
  sslinfo_free(plain);
  sslinfo_free(with_cert);
  sslinfo_free(without);
}

} // namespace

// A DLR_DELAY that no time holds, or that is not a number, leaves the
// delay unset, as an unparsable one does.
TEST_F(Users, ADelayBeyondAnyTimeIsUnset)
{
  ASSERT_EQ(load("erin pw5 DLR_DELAY=1e300\nfred pw6 DLR_DELAY=nan\ngina pw7 DLR_DELAY=0.25\n"), 0);
  EXPECT_EQ(user("erin")->dlr_delay.tv_sec, -1);
  EXPECT_EQ(user("fred")->dlr_delay.tv_sec, -1);
  EXPECT_EQ(user("gina")->dlr_delay.tv_usec, 250000);
}
