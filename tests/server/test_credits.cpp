// Database users, their logins and their credits against a real MariaDB
// server: the user row and its access rows, passwords in the three
// columns, hostile names, lock-out written to the row, impersonation,
// credit checks, charges after sending (in a table), batched fragments
// flushed as SQL or to a loopback credit service that may refuse them,
// the last flush at shutdown, and the per-node credit rows.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <crypt.h>
#include <curl/curl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "accessuser.h"
#include "accessuser_private.h"
#include "connector.h"
#include "credits.h"
#include "dbprofile.h"
#include "log_capture.h"
#include "mariadb_server.h"
#include "orvane.h"
#include "md5.h"
#include "ports.h"
#include "queuetype.h"
#include "quzd.h"
#include "refresh.h"
#include "temp_config.h"
#include "xtime.h"

namespace {

// A credit service on loopback: answers each POST with the status set,
// and keeps the bodies it was sent.
class CreditService {
public:
  // The port in the address is left at zero, so the kernel picks a free one and getsockname reads
  // it back for port(). The socket listens before the thread starts, so a client that connects
  // early waits in the queue instead of being refused.
  CreditService()
  {
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd_, reinterpret_cast<sockaddr *>(&a), sizeof(a));
    socklen_t len = sizeof(a);
    getsockname(fd_, reinterpret_cast<sockaddr *>(&a), &len);
    port_ = ntohs(a.sin_port);
    listen(fd_, 8);
    thread_ = std::thread([this] { serve(); });
  }
  // stop_ is set before the listening socket is shut down, so serve() leaves its loop whether it
  // is blocked in accept or between two connections. The join runs in the destructor's body, while
  // lock_ and bodies_ still exist for the thread.
  ~CreditService()
  {
    stop_ = true;
    shutdown(fd_, SHUT_RDWR);
    close(fd_);
    thread_.join();
  }
  void set_status(int s) { status_ = s; }
  int port() const { return port_; }
  // Returns a copy taken under the lock, so a test can index the result while the server thread
  // goes on appending.
  std::vector<std::string> bodies()
  {
    std::lock_guard<std::mutex> g(lock_);
    return bodies_;
  }

private:
  // Takes one connection at a time and answers one request on it. A POST may arrive in several
  // reads, so the loop collects bytes until the length announced in the headers is there or the
  // client closes.
  void serve()
  {
    while (!stop_) {
      int c = accept(fd_, nullptr, nullptr);
      if (c < 0)
        return;
      std::string in;
      char buf[4096];
      // npos means the end of the headers has not been seen yet; after that it holds the total
      // size of the request in bytes.
      size_t need = std::string::npos;
      for (;;) {
        ssize_t n = read(c, buf, sizeof(buf));
        if (n <= 0)
          break;
        in.append(buf, (size_t)n);
        size_t end = in.find("\r\n\r\n");
        if (end != std::string::npos && need == std::string::npos) {
          size_t cl = in.find("Content-Length: ");
          // The 4 skips the blank line that ends the headers and the 16 skips the text
          // "Content-Length: ". With the headers ending at 120 and a length of 45 the request is
          // complete at 169 bytes. The test against end keeps the same words inside a body from
          // being taken for the header, and without that header the body counts as empty.
          need = end + 4 + (cl != std::string::npos && cl < end ? (size_t)atoi(in.c_str() + cl + 16) : 0);
        }
        if (need != std::string::npos && in.size() >= need)
          break;
      }
      size_t end = in.find("\r\n\r\n");
      {
        // The body is stored before the reply is written, so once post() has its answer the body
        // is already visible through bodies(). A request cut off before the end of its headers is
        // stored as an empty string.
        std::lock_guard<std::mutex> g(lock_);
        bodies_.push_back(end == std::string::npos ? "" : in.substr(end + 4));
      }
      // The status is read for each reply, so set_status() takes effect from the next answer on
      // without a restart. The empty body and the close tell the client that nothing more follows.
      std::string reply = "HTTP/1.1 " + std::to_string(status_.load()) + " X\r\nContent-Length: 0\r\n"
                          "Connection: close\r\n\r\n";
      (void)!write(c, reply.data(), reply.size());
      close(c);
    }
  }
  int fd_ = -1;
  int port_ = 0;
  std::atomic<int> status_{200};
  std::atomic<bool> stop_{false};
  std::thread thread_;
  std::mutex lock_;
  std::vector<std::string> bodies_;
};

// Null in all tests but the one that starts a CreditService; the_service() then reports no service
// and flushed charges go to the database as SQL.
CreditService *service = nullptr;
int loopback_ok = 0;

// A null list gives loopback_ok, the switch by which a test admits a client without an access row.
// Any other list accepts every address, so these tests do not cover the matching of addresses.
int fake_ip_isok(const pbuf_t *list, const quz_ipaddr_t *) { return list == nullptr ? loopback_ok : 1; }
std::string client_cert; // the client certificate's fingerprint, "" without TLS
// The buffer is initialised even when there is no certificate, so the caller gets a valid empty
// string along with the -1.
int fake_cert(connectorchild_t *, vbuf_t *fp)
{
  vbuf_init(fp);
  vbuf_append(fp, client_cert.c_str());
  return client_cert.empty() ? -1 : 1;
}
// The pointer is only carried through the code under test as an opaque service_t; post() casts it
// back to the CreditService it really is.
service_t *the_service(dbprofile_t *) { return service != nullptr ? reinterpret_cast<service_t *>(service) : nullptr; }

// libcurl treats a return value smaller than the data offered as a write error and aborts the
// transfer, so the full size is reported although nothing is kept. Without a callback libcurl
// would print the reply to stdout.
size_t discard(char *, size_t size, size_t n, void *) { return size * n; }

// A POST of the body to the loopback service, answered as the HTTP
// service layer answers.
int post(service_t *s, connectorchild_t *, const char *action, const char *, const vbuf_t *body, vbuf_t *)
{
  auto *svc = reinterpret_cast<CreditService *>(s);
  CURL *curl = curl_easy_init();
  std::string url = "http://127.0.0.1:" + std::to_string(svc->port()) + action;
  curl_slist *headers = curl_slist_append(nullptr, "Content-Type: application/json");
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  // libcurl does not copy these fields, so body has to stay unchanged until the transfer is over.
  // The length is taken from the terminating zero. The header list is likewise only referenced,
  // which is why it is freed after the perform call.
  curl_easy_setopt(curl, CURLOPT_POSTFIELDS, vbuf_tostring(body));
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, discard);
  // A service that stops answering makes the call fail after ten seconds instead of hanging the
  // test.
  curl_easy_setopt(curl, CURLOPT_TIMEOUT, 10L);
  CURLcode rc = curl_easy_perform(curl);
  long status = 0;
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
  curl_slist_free_all(headers);
  curl_easy_cleanup(curl);
  // Failures come back with two signs: a positive CURLcode when no proper answer arrived, and the
  // negated status when the service refused. A 500 gives -500, a 200 gives 0.
  if (rc != CURLE_OK)
    return (int)rc;
  return status >= 400 ? -(int)status : 0;
}

// The initialisers go by position, so their order must follow the fields of accessuser_calls_t.
// SetUp installs the table and TearDown takes it out again.
const accessuser_calls_t kCalls = {fake_ip_isok, fake_cert, the_service, post};

// Gives the 32 lower-case hex digits that the md5password column is filled with.
std::string md5hex(const std::string &s)
{
  unsigned char d[16];
  MD5_CTX ctx;
  MD5Init(&ctx);
  MD5Update(&ctx, reinterpret_cast<const unsigned char *>(s.data()), (unsigned)s.size());
  MD5Final(d, &ctx);
  // Room for 32 digits and the final zero. Each snprintf writes two digits and a zero that the
  // next round overwrites; the last one, at index 32, ends the string.
  char out[33];
  for (int i = 0; i < 16; i++)
    snprintf(out + 2 * i, 3, "%02x", d[i]);
  return out;
}

// The null pointer for the random bytes makes the library draw its own salt, so the hash differs
// from call to call and a test can only check it by logging in. The empty string is returned when
// hashing fails.
std::string make_crypt(const std::string &password)
{
  char setting[CRYPT_GENSALT_OUTPUT_SIZE];
  EXPECT_NE(crypt_gensalt_rn("$5$", 0, nullptr, 0, setting, sizeof(setting)), nullptr);
  struct crypt_data data;
  memset(&data, 0, sizeof(data));
  const char *h = crypt_r(password.c_str(), setting, &data);
  return h != nullptr ? h : "";
}

// SetUp runs these statements before each test, so no test sees rows of another. quzuser_moved is
// dropped too, because a test that stops between its two RENAME statements leaves the table under
// that name. The unique key allows one credit row per node, user and column.
const std::string kSchema[] = {
    "DROP TABLE IF EXISTS quzuser, quzuser_moved, quzuseraccess, quzuser_credits",
    quztest::quzuser_table_sql(),
    "CREATE TABLE quzuseraccess (userid INT, connector VARCHAR(255), ipaddress INT UNSIGNED, ipwidth INT,"
    " ipstr VARCHAR(80))",
    "CREATE TABLE quzuser_credits (id INT AUTO_INCREMENT PRIMARY KEY, nodeid INT, username VARCHAR(80),"
    " colname VARCHAR(40), p DECIMAL(20,4), n DECIMAL(20,4), UNIQUE KEY (nodeid, username, colname))",
};

// Gives each test empty tables, the database set "users" read from a config, and an incoming
// connector "dbin" that takes its users from that set. Tests make sessions with child(), which
// hands them to TearDown for cleaning up.
class DbUsers : public ::testing::Test {
protected:
  static void SetUpTestSuite() { quztest::shared_mariadb(); }

  quztest::MariaDbServer &db() { return quztest::shared_mariadb(); }
  quztest::TempConfig config;
  connector_t *c = nullptr;
  bool registered = false; // c is in the connector registry
  // Every session made by child(); TearDown logs them out and destroys them. The position in the
  // list also serves as the session's number.
  std::vector<connectorchild_t *> kids;
  dbprofile_t *profile = nullptr;

  /* Puts c into the registry, where a message's CONNECTOR finds it. */
  void register_connector()
  {
    connector_add(c);
    registered = true;
  }

  // The order matters: the MYSQL registrar has to be known before db_createall() reads the config,
  // the profile has to exist before the connector names it, and conf is discarded only after
  // user_ops_init() has read it.
  void SetUp() override
  {
    connector_init(); // installs the calls that run upward between the engine's jobs
    ASSERT_TRUE(db().running()) << db().error();
    for (const std::string &sql : kSchema) {
      int err = 0;
      db().query(sql, &err);
      ASSERT_EQ(err, 0) << sql;
    }
    db_add_registrar(DB_TYPE_MYSQL, "MYSQL", db_mysql_register);
    dynconf3_t *conf = config.build("NODEID=3\nDB users <\nTYPE=MYSQL\nHOST=127.0.0.1\nPORT=" +
                                    std::to_string(db().port()) +
                                    "\nUSERNAME=quz\nPASSWORD=quzpass\nDBNAME=quz\n>\n");
    ASSERT_NE(conf, nullptr);
    ASSERT_EQ(db_createall(conf), 0);
    profile = db_findprofile("users");
    ASSERT_NE(profile, nullptr);
    // Set before user_ops_init(), so that balances live in the user row. The per-node tests shut
    // the user operations down and start them again with this switched on.
    use_quzuser_credits = 0;
    user_ops_init(conf);
    dynconf3_discard(conf);
    accessuser_set_calls(&kCalls);
    accessuser_failures_clear();
    loopback_ok = 0;
    client_cert.clear();
    // Much of the arithmetic in the tests rests on this price per PDU. Tests that want one whole
    // credit per message clear it with a null pointer.
    default_charge_set("0.05");
    c = connector_create("dbin");
    c->type = CONNECTOR_TYPE_INCOMING;
    connector_set_userdb(c, "users");
  }

  // Sessions go first, then the connector they belong to. The database profiles go after both,
  // since ending the user operations may still write charges through them.
  void TearDown() override
  {
    for (auto *cc : kids) {
      connector_logout(cc);
      connectorchild_destroy(cc);
    }
    if (registered) {
      // The registry frees what it holds, and is left empty for the next
      // test instead of pointing at a freed record.
      connectors_clear();
      pbuf_free(connectors);
      connectors = nullptr;
    } else {
      connector_free(c);
    }
    // Writes the charges still queued, so it has to come before db_destroy(). Some tests have
    // already called it themselves, so a second call must do no harm.
    user_ops_shutdown();
    use_quzuser_credits = 0;
    globalprofile = nullptr;
    accessuser_set_calls(nullptr);
    default_charge_set(nullptr);
    db_destroy();
    db_clear_registrars();
  }

  // The address given is what the login sees as the client. Tests vary it where failures from one
  // address must not be mixed up with failures on one user.
  connectorchild_t *child(const char *ip = "10.0.0.1")
  {
    connectorchild_t *cc = connectorchild_create(c, (int)kids.size());
    cc->remoteip = xstrdup(ip);
    kids.push_back(cc);
    return cc;
  }

  // A failed ASSERT in a helper returns from the helper only. The test is marked as failed but
  // goes on with its next statement.
  void sql(const std::string &s)
  {
    int err = 0;
    db().query(s, &err);
    ASSERT_EQ(err, 0) << s;
  }
  std::string value(const std::string &s) { return db().value(s); }

  // A user with access from anywhere on this connector.
  int add_user(const std::string &name, const std::string &columns, const std::string &values)
  {
    // The arguments are pasted into the statement as they stand, so columns and values each begin
    // with a comma and strings bring their own quotes. The id is read back from the table because
    // the access row, and most callers, need it.
    int err = 0;
    db().query("INSERT INTO quzuser (username" + columns + ") VALUES ('" + name + "'" + values + ")", &err);
    EXPECT_EQ(err, 0);
    int id = atoi(value("SELECT userid FROM quzuser WHERE username='" + name + "'").c_str());
    db().query("INSERT INTO quzuseraccess (userid, connector, ipaddress, ipwidth) VALUES (" + std::to_string(id) +
                   ", '*', 0, 0)",
               &err);
    return id;
  }

  // Looks the name up in the connector's own tree of users and returns null when it is not there.
  // The result still belongs to the tree and is gone after the user's last logout.
  accessuser_t *stored(const char *name)
  {
    vbuf_t key;
    vbuf_init0(&key);
    vbuf_append(&key, name);
    auto *au = static_cast<accessuser_t *>(tree_getvalue(c->auh->accessusers, &key));
    vbuf_freeptr(&key);
    return au;
  }
};

// Throughout these tests 0 means logged in, 10 means refused and 16 means not enough credit.
TEST_F(DbUsers, LoginsByPasswordColumn)
{
  add_user("plain", ", password, usergroup, charge_balance", ", 'pw1', 'admin', 10");
  add_user("md5", ", md5password", ", '" + md5hex("pw2") + "'");
  // This row fills both columns, and the hash decides: "pw3" gets in while the plain text
  // "notthis" does not. The next row has text in the hash column that is no hash, and typing that
  // same text must not be a login.
  add_user("crypted", ", password, crypt_password", ", 'notthis', '" + make_crypt("pw3") + "'");
  add_user("badcrypt", ", crypt_password", ", 'plaintext'");
  add_user("expired", ", password, expires_at", ", 'pw', NOW() - INTERVAL 1 DAY");
  // User names are matched with their case, so PLAIN is not plain. The two names with quotes would
  // match a row if they were pasted into the query, and are refused because no user is called
  // that.
  struct {
    const char *user;
    const char *password;
    int expect;
  } cases[] = {
      {"plain", "pw1", 0},         {"plain", "wrong", 10},       {"PLAIN", "pw1", 10},
      {"md5", "pw2", 0},           {"md5", "pw1", 10},           {"crypted", "pw3", 0},
      {"crypted", "notthis", 10},  {"badcrypt", "plaintext", 10}, {"expired", "pw", 10},
      {"x' OR '1'='1", "pw1", 10}, {"plain' -- ", "pw1", 10},
  };
  for (const auto &tc : cases) {
    SCOPED_TRACE(std::string(tc.user) + "/" + tc.password);
    // All cases come from the same address, so the failures remembered from earlier cases are
    // dropped before each login.
    accessuser_failures_clear();
    connectorchild_t *cc = child();
    EXPECT_EQ(accessuser_login(cc, tc.user, tc.password), tc.expect);
    if (tc.expect == 0) {
      ASSERT_NE(cc->au, nullptr);
      EXPECT_STREQ(cc->au->user, tc.user);
      EXPECT_EQ(cc->au->flags & ACCESSUSER_FLAG_TEMPORARY, ACCESSUSER_FLAG_TEMPORARY);
      // During the session the connector's tree and the child point at the same record.
      EXPECT_EQ(stored(tc.user), cc->au);
      connector_logout(cc);
      EXPECT_EQ(stored(tc.user), nullptr); // a database user lives only in session
    }
  }
  EXPECT_EQ(value("SELECT count(*) FROM quzuser"), "5"); // nothing was changed by a name
  // The user row records the login.
  EXPECT_EQ(value("SELECT lastipstr FROM quzuser WHERE username='plain'"), "10.0.0.1");
  EXPECT_NE(value("SELECT lastlogin FROM quzuser WHERE username='plain'"), "NULL");
}

TEST_F(DbUsers, RowMapping)
{
  int id = add_user("full", ", password, usergroup, charge_balance, mode, cert_fingerprint, min_vp, dlr_delay,"
                            " route, maxsessions, valid_sources, clientconfig",
                    ", 'pw', 'INTERNAL', NULL, 'RX', 'AABB', 5, 1.5, 'outx', 7, '1|2', 'cfg'");
  connectorchild_t *cc = child();
  EXPECT_EQ(accessuser_login(cc, "full", "pw"), 10); // the pinned certificate is missing
  client_cert = "AABB";
  ASSERT_EQ(accessuser_login(cc, "full", "pw"), 0);
  accessuser_t *au = cc->au;
  EXPECT_EQ(au->userid, id);
  EXPECT_EQ(au->perms, PERM_LEVEL_INTERNAL);
  // The charge_balance of this row is NULL, so the user is one who counts credits, not one with a
  // balance; RX comes from the mode column. The temporary flag is masked out because each user
  // from the database carries it.
  EXPECT_EQ(au->flags & ~ACCESSUSER_FLAG_TEMPORARY, ACCESSUSER_FLAG_CREDITS | ACCESSUSER_FLAG_RX);
  EXPECT_STREQ(au->cert_fp, "AABB");
  EXPECT_EQ(au->min_vp, 5);
  // The insert sets no max_vp, and INT_MIN stands for a limit that is not set, since 0 could be a
  // real one.
  EXPECT_EQ(au->max_vp, INT_MIN);
  // Only the whole seconds of the 1.5 are checked here.
  EXPECT_EQ(au->dlr_delay.tv_sec, 1);
  EXPECT_STREQ(au->route, "outx");
  EXPECT_EQ(au->maxsessions, 7);
  // The value '1|2' is split at the bar into two entries.
  EXPECT_EQ(pbuf_size(au->valid_source_addresses), 2);
  EXPECT_STREQ(au->clientconfig, "cfg");
  EXPECT_NE(au->access, nullptr);
}

TEST_F(DbUsers, AccessRowsOfTheConnector)
{
  sql("INSERT INTO quzuser (username, password) VALUES ('noaccess', 'pw')");
  sql("INSERT INTO quzuser (username, password) VALUES ('other', 'pw')");
  // The address on this row is the very one child() uses, so the refusal below comes from the
  // connector name alone.
  sql("INSERT INTO quzuseraccess (userid, connector, ipstr) SELECT userid, 'elsewhere', '10.0.0.1' FROM quzuser"
      " WHERE username='other'");
  EXPECT_EQ(accessuser_login(child(), "noaccess", "pw"), 10);
  EXPECT_EQ(accessuser_login(child(), "other", "pw"), 10);
  // A loopback client under PERMIT_LOCALHOST needs no access row.
  loopback_ok = 1;
  EXPECT_EQ(accessuser_login(child("127.0.0.1"), "noaccess", "pw"), 0);
}

TEST_F(DbUsers, WrongPasswordsLockTheUserRow)
{
  add_user("u", ", password", ", 'pw'");
  // Each attempt comes from another address, so the third failure can only be counted on the user,
  // not on a client.
  for (const char *ip : {"10.0.0.1", "10.0.0.2", "10.0.0.3"})
    EXPECT_EQ(accessuser_login(child(ip), "u", "bad"), 10);
  EXPECT_EQ(value("SELECT failedlogins FROM quzuser WHERE username='u'"), "3");
  std::string secs = value("SELECT TIMESTAMPDIFF(SECOND, NOW(), lockeduntil) FROM quzuser WHERE username='u'");
  // The lock lasts about a minute. The range leaves room for the time that passes between the last
  // failure and the query.
  EXPECT_GE(atoi(secs.c_str()), 50) << secs;
  EXPECT_LE(atoi(secs.c_str()), 61) << secs;
  // While the lock holds, the right password is refused as well, from an address without failures.
  EXPECT_EQ(accessuser_login(child("10.0.0.4"), "u", "pw"), 10);
  // Moves the end of the lock into the past instead of waiting a minute. The login that follows
  // also sets the counter back to 0.
  sql("UPDATE quzuser SET lockeduntil = NOW() - INTERVAL 1 SECOND WHERE username='u'");
  connectorchild_t *cc = child("10.0.0.5");
  EXPECT_EQ(accessuser_login(cc, "u", "pw"), 0);
  EXPECT_EQ(value("SELECT failedlogins FROM quzuser WHERE username='u'"), "0");
}

TEST_F(DbUsers, LockUserComputesADate)
{
  add_user("u", ", password", ", 'pw'");
  connectorchild_t *cc = child();
  ASSERT_EQ(accessuser_login(cc, "u", "pw"), 0);
  // The duration is in seconds. The query rounds down and runs a little later, so 30 is the upper
  // bound.
  access_lock_user(cc, 30);
  std::string secs = value("SELECT TIMESTAMPDIFF(SECOND, NOW(), lockeduntil) FROM quzuser WHERE username='u'");
  EXPECT_GE(atoi(secs.c_str()), 25) << secs;
  EXPECT_LE(atoi(secs.c_str()), 30) << secs;
}

TEST_F(DbUsers, Impersonation)
{
  add_user("boss", ", password, usergroup", ", 'pw', 'INTERNAL'");
  add_user("clerk", ", password, usergroup", ", 'pw', 'USER'");
  add_user("target", ", password", ", 'secret'");
  // Taking over another user needs the caller's own password and enough permission, not the
  // target's password. A caller without the permission is still logged in, but as itself; an
  // unknown target refuses the login altogether.
  struct {
    const char *user;
    const char *as;
    int expect;
    const char *becomes;
  } cases[] = {
      {"boss", "target", 0, "target"},
      {"clerk", "target", 0, "clerk"},
      {"boss", "nobody", 10, nullptr},
  };
  for (const auto &tc : cases) {
    SCOPED_TRACE(std::string(tc.user) + " as " + tc.as);
    connectorchild_t *cc = child();
    EXPECT_EQ(accessuser_login2(cc, tc.user, "pw", tc.as, 0, nullptr), tc.expect);
    if (tc.becomes != nullptr) {
      ASSERT_NE(cc->au, nullptr);
      EXPECT_STREQ(cc->au->user, tc.becomes);
    }
    // Also runs after the refused login, where the session has no user, so logging out must accept
    // that.
    connector_logout(cc);
  }
}

TEST_F(DbUsers, CreditChecks)
{
  add_user("rich", ", password, charge_balance", ", 'pw', 1.00");
  add_user("poor", ", password, charge_balance", ", 'pw', 0.01");
  add_user("counter", ", password, creditssend", ", 'pw', 2");
  connectorchild_t *r = child(), *p = child(), *k = child();
  ASSERT_EQ(accessuser_login(r, "rich", "pw"), 0);
  ASSERT_EQ(accessuser_login(p, "poor", "pw"), 0);
  ASSERT_EQ(accessuser_login(k, "counter", "pw"), 0);
  EXPECT_EQ(access_checkcredit_for_pdus(r, 1, nullptr), 0);
  // At 0.05 per PDU a balance of 1.00 covers exactly 20 PDUs; the 21st would need 1.05 and gives
  // 16. The user with 0.01 cannot pay for a single one, and the credit counter is compared with
  // the number of PDUs directly.
  EXPECT_EQ(access_checkcredit_for_pdus(r, 20, nullptr), 0);
  EXPECT_EQ(access_checkcredit_for_pdus(r, 21, nullptr), 16);
  EXPECT_EQ(access_checkcredit_for_pdus(p, 1, nullptr), 16);
  EXPECT_EQ(access_checkcredit_for_pdus(k, 2, nullptr), 0);
  EXPECT_EQ(access_checkcredit_for_pdus(k, 3, nullptr), 16);
  // A credit column is compared with 1 whatever the count; names that are
  // not credit columns are refused before any SQL.
  EXPECT_EQ(access_checkcredit_for_pdus(k, 50, "creditssend"), 0);
  EXPECT_EQ(access_checkcredit_for_pdus(k, 1, "creditslookup"), 16);
  EXPECT_EQ(access_checkcredit_for_pdus(k, 1, "password"), 10);
  EXPECT_EQ(access_checkcredit_for_pdus(k, 1, "1) or (1"), 10);

  // With CACHE_USER_READS a second check in the same second reads nothing.
  connector_setflags(c, 2, CONNF3_CACHE_USER_READS);
  EXPECT_EQ(access_checkcredit_for_pdus(r, 1, nullptr), 0);
  sql("UPDATE quzuser SET charge_balance = 0 WHERE username='rich'");
  // The check goes by the second stored here. Setting it to now makes the outcome independent of
  // how long the UPDATE took: the check passes on the remembered answer although the balance is
  // already 0. Setting it to 0 afterwards forces a fresh read, which sees the empty balance.
  r->au->credit_check_at = xgetsecs2(__func__);
  EXPECT_EQ(access_checkcredit_for_pdus(r, 1, nullptr), 0);
  r->au->credit_check_at = 0;
  EXPECT_EQ(access_checkcredit_for_pdus(r, 1, nullptr), 16);

  // A login with a credit column and no credit: 16, and no session left.
  connector_clearflags(c, 2, CONNF3_CACHE_USER_READS);
  connectorchild_t *cc = child();
  EXPECT_EQ(accessuser_login2(cc, "poor", "pw", nullptr, 0, "creditslookup"), 16);
  EXPECT_EQ(cc->au, nullptr);
  // The one session counted is the one opened at the top of the test; the refused login must not
  // add to it.
  EXPECT_EQ(stored("poor")->sessions, 1);
}

// A message sent on an outgoing connector for a user of the database set.
struct Sent {
  QE *qe;
  // Names the payer and the connector it came in on the way a received message would. The
  // connector is found by name, so tests that rely on it put c into the registry first. Without a
  // charge the option is left out and the default price applies.
  Sent(int msgtype, int npdus, const char *charge)
  {
    qe = qe_create();
    qe_option_addint(qe, YRP_KEY_MSGTYPE, msgtype);
    qe_option_addint(qe, YRP_KEY_PDUSEQMAX, npdus);
    qe_option_add(qe, YRP_KEY_USERNAME, "payer");
    qe_option_add(qe, YRP_KEY_CONNECTOR, "dbin");
    if (charge != nullptr)
      qe_option_add(qe, YRP_KEY_CHARGE, charge);
  }
  // The message is freed here, so a Sent is used in place and not copied.
  ~Sent() { qe_free(qe); }
};

TEST_F(DbUsers, ChargesAfterSending)
{
  register_connector();
  int id = add_user("payer", ", password, charge_balance", ", 'pw', 100");
  // With this flag the charges are collected as text fragments that user_ops_pending() can show,
  // instead of going to the row at once. The number picks the flag word: 2 goes with the CONNF3
  // names, 1 with the CONNF2 names.
  connector_setflags(c, 2, CONNF3_BATCH_USER_UPDATES);
  connector_t *out = connector_create("out");
  connectorchild_t *oc = connectorchild_create(out, 0);
  // The adds give back the 0.05 reserved when the message came in; the subs take what it really
  // cost. Three PDUs thus give 0.05 back and take 0.15. A charge that is no number falls back to
  // the default price, a delivery report touches nothing, and a message with no PDU accepted only
  // gets its reservation back.
  struct {
    const char *name;
    int msgtype;
    int npdus;
    const char *charge;
    int acked;
    bool nochargefailed;
    int merged;
    const char *expect; // adds|subs on charge_balance
  } cases[] = {
      {"three PDUs at the default", 1, 3, nullptr, 3, false, 0, " + 0.05| + 3 * 0.05"},
      {"own charge", 1, 1, "0.1", 1, false, 0, " + 0.05| + 0.1"},
      {"own charge of a plugin", 1, 2, "0.25000", 2, false, 0, " + 0.05| + 2 * 0.25"},
      {"charge that is not a number", 1, 1, "1; DROP TABLE quzuser", 1, false, 0, " + 0.05| + 0.05"},
      {"charge with a quote", 1, 1, "0.1'", 1, false, 0, " + 0.05| + 0.05"},
      {"delivery report", 5, 1, nullptr, 1, false, 0, ""},
      {"all PDUs refused, NOCHARGEFAILED", 1, 2, nullptr, 0, true, 0, " + 0.05|"},
      {"reassembled from two parts", 1, 1, nullptr, 1, false, 2, " + 2 * 0.05| + 2 * 0.05"},
  };
  for (const auto &tc : cases) {
    SCOPED_TRACE(tc.name);
    Sent m(tc.msgtype, tc.npdus, tc.charge);
    m.qe->npdusacked = (uint8_t)tc.acked;
    if (tc.nochargefailed)
      connector_setflags(out, 1, CONNF2_NOCHARGEFAILED);
    else
      connector_clearflags(out, 1, CONNF2_NOCHARGEFAILED);
    QE parts[2];
    if (tc.merged > 0) {
      // The list must not own its entries, because the parts are plain objects on the stack. Two
      // parts mean two reservations at reception, hence the factor 2 on both sides.
      qe_set_merged_parts(m.qe, pbuf_create(2, 0, PBUF_NOFREE));
      for (int i = 0; i < tc.merged; i++)
        pbuf_append(qe_merged_parts(m.qe), &parts[i]);
    }
    access_chargemore(oc, m.qe);
    // The list is taken off the message before m goes out of scope, so that qe_free() does not
    // find a list that is already gone.
    if (tc.merged > 0) {
      pbuf_free(qe_merged_parts(m.qe));
      qe_set_merged_parts(m.qe, nullptr);
    }
    std::string pending = user_ops_pending(profile, id, COL_CHARGE_BALANCE);
    // An entry that has been flushed reads "|", with nothing on either side, while one that never
    // existed reads as an empty string. Both mean that nothing is pending.
    EXPECT_EQ(pending == "|" ? std::string() : pending, tc.expect);
    // Empties the entry so that the next case starts from nothing. Over the cases the balance
    // moves by -0.10, -0.05, -0.45, 0, 0, 0, +0.05 and 0, which takes 100 to 99.45.
    user_ops_flush(0);
  }
  // What was flushed is exactly the sum of the fragments.
  EXPECT_EQ(value("SELECT charge_balance FROM quzuser WHERE userid=" + std::to_string(id)), "99.4500");
  // The row is still there, so the charge that contained SQL text was never run as a statement.
  EXPECT_EQ(value("SELECT count(*) FROM quzuser"), "1");
  // An HLR lookup charges creditslookup by one.
  Sent hlr(YRP_MSGTYPE_HLR_LOOKUP, 1, nullptr);
  access_chargemore(oc, hlr.qe);
  // The side for adds is empty: a lookup reserves nothing at reception, so there is nothing to
  // give back.
  EXPECT_EQ(user_ops_pending(profile, id, COL_CREDITSLOOKUP), "| + 1");
  connectorchild_destroy(oc);
  connector_free(out);
}

TEST_F(DbUsers, CreditCounterAccounts)
{
  register_connector();
  int id = add_user("payer", ", password, creditssend, creditssenddec", ", 'pw', 100, 0");
  connector_t *out = connector_create("out");
  connectorchild_t *oc = connectorchild_create(out, 0);
  // Settling takes the cost less the one credit reserved at reception. No reservation is made in
  // this test, so the columns show the settlement alone: 2 PDUs at 1.5 cost 3, less 1 leaves 2,
  // and 100 becomes 98. Fractions go to creditssenddec in units of 10^-9, so half a credit is
  // 500000000.
  struct {
    const char *charge;
    int npdus;
    const char *send;
    const char *dec;
  } cases[] = {
      {"1", 1, "100", "0"},   // the reservation was exact
      {"1.5", 2, "98", "0"},  // 3 - 1
      {"0.5", 1, "98", "500000000"}, // 0.5 - 1: half a credit back
  };
  for (const auto &tc : cases) {
    SCOPED_TRACE(tc.charge);
    Sent m(1, tc.npdus, tc.charge);
    // The batch flag is not set here, so the row can be read right after the call.
    access_chargemore(oc, m.qe);
    EXPECT_EQ(value("SELECT creditssend FROM quzuser WHERE userid=" + std::to_string(id)), tc.send);
    EXPECT_EQ(value("SELECT creditssenddec FROM quzuser WHERE userid=" + std::to_string(id)), tc.dec);
  }
  connectorchild_destroy(oc);
  connector_free(out);
}

// A message delivered to a user logged in on the sending connector, with
// its own charge: nothing was reserved for it at reception.
TEST_F(DbUsers, ChargeOfTheSendingInstancesUser)
{
  int id = add_user("rx", ", password, creditssend", ", 'pw', 100");
  connector_t *out = connector_create("dbout");
  // The sending connector has its own user set here, and the message carries no user name, so the
  // logged-in user of oc is the one who pays.
  connector_set_userdb(out, "users");
  connectorchild_t *oc = connectorchild_create(out, 0);
  oc->remoteip = xstrdup("10.0.0.7");
  ASSERT_EQ(accessuser_login(oc, "rx", "pw"), 0);
  QE *qe = qe_create();
  qe_option_addint(qe, YRP_KEY_PDUSEQMAX, 1);
  qe_option_add(qe, YRP_KEY_CHARGE, "2");
  // The whole 2 is taken, with no credit deducted for a reservation, so 100 becomes 98.
  access_chargemore(oc, qe);
  EXPECT_EQ(value("SELECT creditssend FROM quzuser WHERE userid=" + std::to_string(id)), "98");
  // Without a charge of its own the message costs that user nothing.
  qe_option_delete(qe, YRP_KEY_CHARGE);
  access_chargemore(oc, qe);
  EXPECT_EQ(value("SELECT creditssend FROM quzuser WHERE userid=" + std::to_string(id)), "98");
  qe_free(qe);
  // oc was not made by child(), so TearDown does not know it; it is logged out and destroyed here,
  // before its connector.
  connector_logout(oc);
  connectorchild_destroy(oc);
  connector_free(out);
}

TEST_F(DbUsers, ReservationAtReception)
{
  int bal = add_user("bal", ", password, charge_balance", ", 'pw', 0.12");
  int cnt = add_user("cnt", ", password, creditssend", ", 'pw', 2");
  int post = add_user("post", ", password, creditssend, allowpostpaid", ", 'pw', 0, 1");
  connectorchild_t *a = child(), *b = child(), *p = child();
  ASSERT_EQ(accessuser_login(a, "bal", "pw"), 0);
  ASSERT_EQ(accessuser_login(b, "cnt", "pw"), 0);
  ASSERT_EQ(accessuser_login(p, "post", "pw"), 0);
  // Taken at once, batched or not: it is what keeps a balance from being
  // spent twice. A balance that does not cover the charge refuses it and
  // keeps what it had.
  connector_setflags(c, 2, CONNF3_BATCH_USER_UPDATES);
  struct {
    connectorchild_t *cc;
    int userid;
    const char *column;
    int expect;
    const char *left;
  } cases[] = {
      {a, bal, "charge_balance", 0, "0.0700"}, {a, bal, "charge_balance", 0, "0.0200"},
      {a, bal, "charge_balance", 16, "0.0200"}, {b, cnt, "creditssend", 0, "1"},
      {b, cnt, "creditssend", 0, "0"},          {b, cnt, "creditssend", 16, "0"},
      {p, post, "creditssend", 0, "-1"}, // post-paid may go below zero
  };
  for (const auto &tc : cases) {
    SCOPED_TRACE(std::string(tc.column) + " " + tc.left);
    EXPECT_EQ(access_charge(tc.cc), tc.expect);
    EXPECT_EQ(value(std::string("SELECT ") + tc.column + " FROM quzuser WHERE userid=" + std::to_string(tc.userid)),
              tc.left);
  }
  // Nothing was queued although batching is on: reservations go straight to the row.
  EXPECT_EQ(user_ops_pending(profile, bal, COL_CHARGE_BALANCE), "");
  // A message that was refused after its reservation gets it back.
  access_uncharge(b);
  EXPECT_EQ(value("SELECT creditssend FROM quzuser WHERE userid=" + std::to_string(cnt)), "1");
  // Giving back may be batched, unlike taking, so the flush comes before the row is read. 0.02 and
  // 0.05 make 0.07.
  access_uncharge(a);
  user_ops_flush(0);
  EXPECT_EQ(value("SELECT charge_balance FROM quzuser WHERE userid=" + std::to_string(bal)), "0.0700");
  // With credits switched off a charge succeeds and takes nothing. The variable is global, so it
  // is set back before the test ends.
  disable_credits = 1;
  EXPECT_EQ(access_charge(a), 0);
  disable_credits = 0;
  EXPECT_EQ(value("SELECT charge_balance FROM quzuser WHERE userid=" + std::to_string(bal)), "0.0700");
}

// Without DEFAULT_CHARGE a message takes one credit, reserved at
// reception and settled after sending with nothing left over; charges in
// fractions of a credit carry into creditssend, so creditssenddec never
// leaves [0, 10^9), however many messages and however large the balance.
TEST_F(DbUsers, DefaultChargeIsOneCreditAndFractionsCarry)
{
  default_charge_set(nullptr);
  connector_add(c);
  // The balance is close to the largest signed 32-bit number, so arithmetic that combines credits
  // and billionths in a narrow type would show up as a wrong row.
  int id = add_user("payer", ", password, creditssend, creditssenddec", ", 'pw', 2000000000, 0");
  connectorchild_t *in = child();
  ASSERT_EQ(accessuser_login(in, "payer", "pw"), 0);
  connector_t *out = connector_create("out");
  connectorchild_t *oc = connectorchild_create(out, 0);
  for (int i = 0; i < 5; i++) {
    // Each round reserves one credit and then settles a message that cost exactly one, so five
    // rounds take 5 and leave no fraction.
    ASSERT_EQ(access_charge(in), 0);
    Sent m(1, 1, nullptr);
    access_chargemore(oc, m.qe);
  }
  EXPECT_EQ(value("SELECT concat(creditssend, '/', creditssenddec) FROM quzuser WHERE userid=" + std::to_string(id)),
            "1999999995/0");
  // The cases build on each other. Four messages at 0.0001 cost 0.0004 and turn 1999999995 into
  // 1999999994.9996; three at 0.9999 take 2.9997 more, which gives 1999999991.9999. The last case
  // ends in a 1 in the ninth decimal, which shows that no digit is lost.
  struct {
    const char *charge;
    int times;
    const char *left; // creditssend/creditssenddec
  } cases[] = {
      {"0.0001", 4, "1999999994/999600000"}, // 1 reserved, 0.9999 given back
      {"0.9999", 3, "1999999991/999900000"},
      {"1.5", 2, "1999999988/999900000"},
      {"0.999999999", 1, "1999999987/999900001"},
  };
  for (const auto &tc : cases) {
    SCOPED_TRACE(tc.charge);
    for (int i = 0; i < tc.times; i++) {
      ASSERT_EQ(access_charge(in), 0);
      Sent m(1, 1, tc.charge);
      access_chargemore(oc, m.qe);
    }
    EXPECT_EQ(value("SELECT concat(creditssend, '/', creditssenddec) FROM quzuser WHERE userid=" + std::to_string(id)),
              tc.left);
  }
  // A row that an earlier release left with an out-of-range fraction is
  // brought back into range by its next charge.
  sql("UPDATE quzuser SET creditssend = 7, creditssenddec = 1999800000 WHERE userid=" + std::to_string(id));
  // The row stands for 7 + 1.9998 = 8.9998 credits. After a message at 0.0001 it is 8.9997, now
  // written with the fraction below 10^9.
  ASSERT_EQ(access_charge(in), 0);
  Sent m(1, 1, "0.0001");
  access_chargemore(oc, m.qe);
  EXPECT_EQ(value("SELECT concat(creditssend, '/', creditssenddec) FROM quzuser WHERE userid=" + std::to_string(id)),
            "8/999700000");
  connectorchild_destroy(oc);
  connector_free(out);
}

// Sessions of one user taking messages at the same time never take more
// than the balance holds, with the balance in the user's row and with
// per-node rows.
TEST_F(DbUsers, ConcurrentSessionsDoNotOverspend)
{
  // The per-node case comes last, because it switches the user operations to another mode and
  // nothing in the loop switches them back.
  struct {
    const char *name;
    bool per_node;
    const char *columns;
    const char *values;
    const char *left;
  } cases[] = {
      {"credit counter", false, ", password, creditssend", ", 'pw', 100", "SELECT creditssend FROM quzuser"},
      {"charge balance", false, ", password, charge_balance", ", 'pw', 100", "SELECT charge_balance FROM quzuser"},
      {"per-node rows", true, ", password, charge_balance", ", 'pw', 0",
       "SELECT SUM(p) - SUM(n) FROM quzuser_credits"},
  };
  default_charge_set(nullptr);
  for (const auto &tc : cases) {
    SCOPED_TRACE(tc.name);
    sql("DELETE FROM quzuser");
    sql("DELETE FROM quzuser_credits");
    if (tc.per_node) {
      // The mode is read when the user operations start, so they are stopped, the globals set, and
      // then started again. The check after the start catches a mode that did not stay on, in
      // which case the rest would test the wrong thing.
      user_ops_shutdown();
      globalprofile = profile;
      use_quzuser_credits = 1;
      dynconf3_t *conf = config.build("NODEID=3\n");
      ASSERT_NE(conf, nullptr);
      user_ops_init(conf);
      dynconf3_discard(conf);
      ASSERT_EQ(use_quzuser_credits, 1);
      // The balance: 100 put in by another node.
      sql("INSERT INTO quzuser_credits (nodeid, username, colname, p, n) VALUES (7, 'spender', 'charge_balance', 100, 0)");
    }
    add_user("spender", tc.columns, tc.values);
    std::vector<connectorchild_t *> sessions;
    // Eight sessions with 25 attempts each make 200 tries for 100 credits, so the balance must run
    // out while the threads compete. Exactly 100 may succeed: more would be overspending, fewer
    // would be credit refused while there was some.
    for (int i = 0; i < 8; i++) {
      sessions.push_back(child());
      ASSERT_EQ(accessuser_login(sessions.back(), "spender", "pw"), 0);
    }
    std::atomic<int> taken{0};
    std::vector<std::thread> threads;
    for (connectorchild_t *cc : sessions)
      threads.emplace_back([cc, &taken] {
        for (int i = 0; i < 25; i++)
          if (access_charge(cc) == 0)
            taken++;
      });
    for (auto &t : threads)
      t.join();
    EXPECT_EQ(taken.load(), 100);
    // Compared as a number because the columns print zero differently, as "0" or with decimals.
    EXPECT_EQ(atof(value(std::string(tc.left) + " WHERE username='spender'").c_str()), 0.0);
    for (connectorchild_t *cc : sessions)
      connector_logout(cc);
  }
}

TEST_F(DbUsers, CreditServiceAndRequeue)
{
  CreditService svc;
  // The object is local to this test, so the global is cleared at the end before svc is destroyed.
  service = &svc;
  int id = add_user("u", ", password, charge_balance", ", 'pw', 10");
  user_add_op(profile, id, "u", COL_CHARGE_BALANCE, " + 1", " + 3 * 0.5", 1);
  user_ops_flush(0);
  ASSERT_EQ(svc.bodies().size(), 1u);
  // The fragments are sent as they were queued, without being added up.
  EXPECT_EQ(svc.bodies()[0], "{ \"userid\": " + std::to_string(id) +
                                 ", \"column\": \"charge_balance\", \"adds\": \" + 1\", \"subs\": \" + 3 * 0.5\" }");
  // The row keeps its 10: when the service accepts the charge, no SQL is run for it.
  EXPECT_EQ(value("SELECT charge_balance FROM quzuser WHERE userid=" + std::to_string(id)), "10.0000");

  // A refusing service falls back to SQL.
  svc.set_status(500);
  user_add_op(profile, id, "u", COL_CHARGE_BALANCE, nullptr, " + 2", 1);
  user_ops_flush(0);
  EXPECT_EQ(value("SELECT charge_balance FROM quzuser WHERE userid=" + std::to_string(id)), "8.0000");

  // Service and SQL both failing: the fragments wait for the next flush.
  sql("RENAME TABLE quzuser TO quzuser_moved");
  user_add_op(profile, id, "u", COL_CHARGE_BALANCE, " + 0.5", " + 1", 1);
  user_ops_flush(0);
  // Both sides come back unchanged. The fragment queued next is appended to them, so the service
  // later gets both charges in one request, with " + 1 + 0.25" as the subs.
  EXPECT_EQ(user_ops_pending(profile, id, COL_CHARGE_BALANCE), " + 0.5| + 1");
  user_add_op(profile, id, "u", COL_CHARGE_BALANCE, nullptr, " + 0.25", 1);
  sql("RENAME TABLE quzuser_moved TO quzuser");
  svc.set_status(200);
  user_ops_flush(0);
  EXPECT_EQ(user_ops_pending(profile, id, COL_CHARGE_BALANCE), "|");
  EXPECT_EQ(svc.bodies().back(), "{ \"userid\": " + std::to_string(id) +
                                     ", \"column\": \"charge_balance\", \"adds\": \" + 0.5\", \"subs\": \" + 1 + "
                                     "0.25\" }");
  service = nullptr;
}

TEST_F(DbUsers, ShutdownFlushesTheLastCharges)
{
  int id = add_user("u", ", password, charge_balance", ", 'pw', 10");
  user_add_op(profile, id, "u", COL_CHARGE_BALANCE, nullptr, " + 4 * 0.25", 1);
  // The charge of 4 * 0.25 is only queued so far; the shutdown is what takes the row from 10 to 9.
  EXPECT_EQ(value("SELECT charge_balance FROM quzuser WHERE userid=" + std::to_string(id)), "10.0000");
  user_ops_shutdown();
  EXPECT_EQ(value("SELECT charge_balance FROM quzuser WHERE userid=" + std::to_string(id)), "9.0000");
}

TEST_F(DbUsers, ShutdownLogsChargesItCannotWrite)
{
  int id = add_user("u", ", password, charge_balance", ", 'pw', 10");
  // With the table gone under its usual name the final write must fail, and the log line has to
  // carry the user, the column and both fragments.
  sql("RENAME TABLE quzuser TO quzuser_moved");
  user_add_op(profile, id, "u", COL_CHARGE_BALANCE, nullptr, " + 3 * 0.25", 1);
  std::vector<std::string> lines = quztest::captured([] { user_ops_shutdown(); });
  sql("RENAME TABLE quzuser_moved TO quzuser");
  // The captured lines are joined, so the search does not depend on which line holds the message.
  std::string all;
  for (const auto &l : lines)
    all += l;
  EXPECT_NE(all.find("charges not written for user u column charge_balance: adds `' subs ` + 3 * 0.25'"),
            std::string::npos)
      << all;
}

TEST_F(DbUsers, ChargesOfAProfileThatIsGoneAreLoggedNotSent)
{
  user_add_op(profile, 42, "u", COL_CHARGE_BALANCE, nullptr, " + 1", 1);
  // Takes the profile away while a charge for it is still queued. The flush must notice that and
  // log the charge instead of writing through a profile that no longer exists.
  db_destroy();
  std::vector<std::string> lines = quztest::captured([] { user_ops_flush(0); });
  std::string all;
  for (const auto &l : lines)
    all += l;
  EXPECT_NE(all.find("charges not written for user u"), std::string::npos) << all;
  // An empty string, not "|": the whole entry has been removed, so it will not be logged again by
  // a later flush.
  EXPECT_EQ(user_ops_pending(profile, 42, COL_CHARGE_BALANCE), "");
  connector_set_userdb(c, "users"); // the set no longer names a live profile
}

TEST_F(DbUsers, LargeBatchesFlushAtOnce)
{
  // Of the 300 charges 257 reach the row while the loop runs, which leaves 1000 - 257 = 743. After
  // 256 fragments the text is exactly 1024 bytes, which is still within the limit. The other 43
  // stay queued until TearDown.
  int id = add_user("u", ", password, charge_balance", ", 'pw', 1000");
  for (int i = 0; i < 300; i++)
    user_add_op(profile, id, "u", COL_CHARGE_BALANCE, nullptr, " + 1", 1);
  // The 257th fragment of 4 bytes passed 1024 bytes: those were flushed.
  EXPECT_EQ(value("SELECT charge_balance FROM quzuser WHERE userid=" + std::to_string(id)), "743.0000");
}

TEST_F(DbUsers, PerNodeRowsAndPeerCounters)
{
  // SetUp started the user operations with per-node rows off, so they are stopped and started
  // again with the mode on and the profile that holds the credit table.
  user_ops_shutdown();
  globalprofile = profile;
  use_quzuser_credits = 1;
  dynconf3_t *conf = config.build("NODEID=3\n");
  ASSERT_NE(conf, nullptr);
  user_ops_init(conf);
  dynconf3_discard(conf);
  ASSERT_EQ(use_quzuser_credits, 1);
  int id = add_user("u", ", password, charge_balance", ", 'pw', 0");
  user_add_op(profile, id, "u", COL_CHARGE_BALANCE, " + 10", " + 2 * 0.5", 1);
  user_ops_flush(1);
  EXPECT_EQ(value("SELECT concat(p, '/', n) FROM quzuser_credits WHERE nodeid=3 AND username='u'"),
            "10.0000/1.0000");
  // The balance in the user row is the sum over the nodes, so far 10 - 1 from node 3 alone.
  EXPECT_EQ(value("SELECT charge_balance FROM quzuser WHERE userid=" + std::to_string(id)), "9.0000");
  // A peer's totals keep their maxima and are summed at the next flush.
  user_counter_cb("u/charge_balance", 7, 5.0, 1.0);
  // A name without a column means charge_balance. Each total keeps its larger value on its own: p
  // stays at 5 although 4 arrives, and n rises from 1 to 2.
  user_counter_cb("u", 7, 4.0, 2.0);
  // A column that holds no credits is ignored, so a peer cannot make a row for it.
  user_counter_cb("u/password", 7, 4.0, 2.0);
  EXPECT_EQ(value("SELECT concat(p, '/', n) FROM quzuser_credits WHERE nodeid=7 AND username='u'"),
            "5.0000/2.0000");
  EXPECT_EQ(value("SELECT count(*) FROM quzuser_credits WHERE colname='password'"), "0");
  user_ops_flush(1);
  // Both nodes together: 10 + 5 put in, 1 + 2 taken out.
  EXPECT_EQ(value("SELECT charge_balance FROM quzuser WHERE userid=" + std::to_string(id)), "12.0000");
}

// The node's own totals go to its replication peers, and a peer's totals
// come back as rows of that peer's node id.
TEST_F(DbUsers, PerNodeTotalsTravelThroughReplication)
{

  const int ours = quztest::free_port(), theirs = quztest::free_port();
  // Static, because the callback below is a lambda without captures and can still reach it. It is
  // atomic since the callback may run while the test polls, and it is set back to 0 for repeated
  // runs in one process.
  static std::atomic<double> seen{0};
  seen = 0;
  orvane_t *peer = zq_init(("127.0.0.1:" + std::to_string(theirs)).c_str(), 9, nullptr);
  ASSERT_NE(peer, nullptr);
  // Only the total of node 3 counts, so a value of the peer itself cannot end the wait.
  zq_set_counter_cb(peer, [](orvane_t *, const zq_counter_value_t *v) {
    if (std::string(v->name) == "u/charge_balance" && v->nodeid == 3)
      seen = v->p - v->n;
  });
  ASSERT_EQ(zq_contact(peer, ("127.0.0.1:" + std::to_string(ours)).c_str()), 0);

  user_ops_shutdown();
  globalprofile = profile;
  use_quzuser_credits = 1;
  dynconf3_t *conf = config.build("NODEID=3\nORVANE_ME=127.0.0.1:" + std::to_string(ours) +
                                  "\nORVANE_PEER=127.0.0.1:" + std::to_string(theirs) + "\n");
  ASSERT_NE(conf, nullptr);
  user_ops_init(conf);
  dynconf3_discard(conf);
  int id = add_user("u", ", password, charge_balance", ", 'pw', 0");
  user_add_op(profile, id, "u", COL_CHARGE_BALANCE, " + 10", " + 2 * 0.5", 1);
  user_ops_flush(1);
  // Replication takes its time, so the test polls for up to 30 seconds and stops as soon as 10 - 1
  // = 9 has arrived.
  for (int i = 0; i < 300 && seen != 9.0; i++)
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(seen, 9.0);

  // The 9 is the node id the peer was started with, and the row is later looked up under that id.
  zq_counter_value_t v{"u/charge_balance", 9, 0, 5.0, 1.0};
  zq_set_counter(peer, &v);
  std::string row;
  // An empty result means that the row has not been written yet.
  for (int i = 0; i < 300 && row.empty(); i++) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    row = value("SELECT concat(p, '/', n) FROM quzuser_credits WHERE nodeid=9 AND username='u'");
  }
  EXPECT_EQ(row, "5.0000/1.0000");
  user_ops_shutdown();
  zq_shutdown(&peer);
}

TEST(CreditAmounts, OnlyNumbersPass)
{
  // Blanks around the number, a leading plus and a missing zero before the point are accepted and
  // tidied up. Exponents, text after the number and a lone sign are refused. So are ten decimals,
  // one more than the nine an amount can hold, and whole parts that are too large.
  struct {
    const char *text;
    int rc;
    const char *formatted;
  } cases[] = {
      {"0.05", 0, "0.05"},  {"3", 0, "3"},       {"-1.25", 0, "-1.25"}, {" 2 ", 0, "2"},
      {".5", 0, "0.5"},     {"+7", 0, "7"},      {"1; DROP", -1, ""},   {"1e5", -1, ""},
      {"", -1, ""},         {"abc", -1, ""},     {"0.1'", -1, ""},      {"1.0000000001", -1, ""},
      {"-", -1, ""},        {"99999999999", -1, ""},
  };
  for (const auto &tc : cases) {
    SCOPED_TRACE(tc.text);
    amount_t a{0, 0};
    EXPECT_EQ(credit_parse_amount(tc.text, &a), tc.rc);
    // The formatted text is only compared when parsing succeeded; for refused input the column in
    // the table is just a filler.
    if (tc.rc == 0) {
      vbuf_t v;
      vbuf_init0(&v);
      vbuf_appendamount(&v, &a);
      EXPECT_STREQ(vbuf_tostring(&v), tc.formatted);
      vbuf_freeptr(&v);
    }
  }
}

TEST(CreditAmounts, JsonStringsAreEscaped)
{
  vbuf_t v;
  vbuf_init0(&v);
  // The input has a quote, a backslash, a newline and a control character. The newline gets its
  // short escape and the byte 0x01, which has none, the four-digit form. The enclosing quotes are
  // written by the function too.
  json_append_string(&v, "a\"b\\c\n\x01");
  EXPECT_STREQ(vbuf_tostring(&v), "\"a\\\"b\\\\c\\n\\u0001\"");
  vbuf_freeptr(&v);
}

TEST(CreditAmounts, CreditCheckExpressions)
{
  // This test has no fixture, so it sets the price itself and clears it again at the end.
  default_charge_set("0.05");
  accessuser_t *counter = accessuser_create("c", "", 0);
  counter->flags = ACCESSUSER_FLAG_CREDITS;
  accessuser_t *balance = accessuser_create("b", "", 0);
  balance->flags = ACCESSUSER_FLAG_BALANCE;
  accessuser_t *none = accessuser_create("n", "", 0);
  // The flags of the user choose the expression, and a user without either flag gets an empty one,
  // meaning there is nothing to check. Naming a column overrides both the flags and the number of
  // PDUs: nine PDUs still ask for creditslookup >= 1. A column that is not a credit column returns
  // -1 and writes nothing.
  struct {
    accessuser_t *au;
    int npdus;
    const char *column;
    int rc;
    const char *expr;
  } cases[] = {
      {counter, 3, nullptr, 0, "allowpostpaid or creditssend >= 3"},
      {balance, 1, nullptr, 0,
       "(allowpostpaid and (charge_balance_postpaid_limit is null or charge_balance > "
       "charge_balance_postpaid_limit)) or charge_balance >= 0.05 AS cansend"},
      {balance, 3, nullptr, 0,
       "(allowpostpaid and (charge_balance_postpaid_limit is null or charge_balance > "
       "charge_balance_postpaid_limit)) or charge_balance >= 3 * 0.05 AS cansend"},
      {none, 1, nullptr, 0, ""},
      {counter, 9, "creditslookup", 0, "creditslookup >= 1"},
      {counter, 1, "userid", -1, ""},
  };
  for (const auto &tc : cases) {
    vbuf_t v;
    vbuf_init0(&v);
    EXPECT_EQ(accessuser_build_creditcheck_sql(tc.au, tc.npdus, tc.column, &v), tc.rc);
    EXPECT_STREQ(vbuf_tostring(&v), tc.expr);
    vbuf_freeptr(&v);
  }
  accessuser_free(counter);
  accessuser_free(balance);
  accessuser_free(none);
  default_charge_set(nullptr);
}

} // namespace
