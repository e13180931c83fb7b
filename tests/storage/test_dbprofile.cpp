// Database profiles and the MySQL driver against a real MariaDB server:
// profiles from DB sections, quoting of hostile text, pooled connections,
// reconnects, the retry rules, character sets, TLS and what reaches the
// logs.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <dlfcn.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <dirent.h>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "answer_text.h"
#include "child_run.h"
#include "dbplugin.h"
#include "dbprofile.h"
#include "dynconf3.h"
#include "hex.h"
#include "listtype.h"
#include "log_capture.h"
#include "mariadb_server.h"
#include "plugin.h"
#include "pool.h"
#include "temp_config.h"
#include "threadtype.h"
#include "tls_certs.h"
#include "url.h"
#include "xlog.h"
#include "xtime.h"
#include "yrp.h"

using quztest::MariaDbServer;
using quztest::TempConfig;

namespace {

using quztest::read_file;

using quztest::hex;
using quztest::HexCase;

std::string str(const vbuf_t *v)
{
  return v == nullptr ? std::string("<null>") : std::string(vbuf_tostring(v), vbuf_length(v));
}

vbuf_t *sqlbuf(const std::string &s)
{
  return vbuf_createbuf2(s.data(), static_cast<int>(s.size()));
}

// Runs a statement on the connection; the first column of the first row,
// or "<none>" when the statement failed.
std::string first_value(DBH *dbh, const std::string &sql, int charset = 3)
{
  vbuf_t *q = sqlbuf(sql);
  dbresult_t *r = dbh_fetch_sql(dbh, q, charset);
  vbuf_destroy(q);
  if (r == nullptr)
    return "<none>";
  dbrow_t row = dbresult_fetchrow(r);
  std::string out = row != nullptr ? str(row[0]) : "<norow>";
  dbresult_free(r);
  return out;
}

int run(dbprofile_t *profile, const std::string &sql)
{
  vbuf_t *q = sqlbuf(sql);
  int rc = db_run_sql(profile, q);
  vbuf_destroy(q);
  return rc;
}

// Everything written to the files of a log directory.
std::string read_logs(const std::string &dir)
{
  std::string all;
  DIR *d = opendir(dir.c_str());
  if (d == nullptr)
    return all;
  while (struct dirent *e = readdir(d)) {
    std::string name = e->d_name;
    if (name != "." && name != "..")
      all += read_file(dir + "/" + name);
  }
  closedir(d);
  return all;
}

// Profiles built from configuration; no server is needed to build them.
class Profiles : public ::testing::Test {
protected:
  void SetUp() override { db_add_registrar(DB_TYPE_MYSQL, "MYSQL", db_mysql_register); }

  void TearDown() override
  {
    db_destroy();
    db_clear_registrars();
  }

  // Builds the profiles of the configuration; the result of db_createall.
  int create(const std::string &cfg)
  {
    dynconf3_t *conf = config_.build(cfg);
    EXPECT_NE(conf, nullptr) << cfg;
    if (conf == nullptr)
      return -99;
    int rc = db_createall(conf);
    dynconf3_discard(conf);
    return rc;
  }

  TempConfig config_;
};

// The same against the test program's MariaDB server.
class Sql : public Profiles {
protected:
  // The server is started once per program; a failure to start fails
  // each test (a failure here would only mark them skipped).
  static void SetUpTestSuite() { quztest::shared_mariadb(); }

  void SetUp() override
  {
    ASSERT_TRUE(server().running()) << server().error();
    Profiles::SetUp();
  }

  MariaDbServer &server() { return quztest::shared_mariadb(); }

  // A DB section for the shared server over TCP, with extra lines.
  std::string section(const std::string &name, const std::string &extra = "") const
  {
    return "DB " + name + " <\nTYPE=MYSQL\nHOST=127.0.0.1\nPORT=" + std::to_string(quztest::shared_mariadb().port()) +
           "\nUSERNAME=quz\nPASSWORD=quzpass\nDBNAME=quz\n" + extra + ">\n";
  }

  dbprofile_t *profile(const std::string &extra = "", const std::string &name = "main")
  {
    EXPECT_EQ(create(section(name, extra)), 0);
    return db_findprofile(name.c_str());
  }
};

// --- profiles from configuration (no connection is opened) -----------------

TEST_F(Profiles, SectionsBecomeProfiles)
{
  EXPECT_EQ(create("TABLE_PREFIX=t_\n"
                   "DB none <\nTYPE=MYSQL\nINSTANCES=0\n>\n"
                   "DB byaddr <\nTYPE=MYSQL\nADDRESS=mysql://alice:s3cret@dbhost:3307/quzdb\n>\n"
                   "DB byhost <\nTYPE=MYSQL\nHOST=db1\nPORT=3310\nADDRESS=db2:3311\nINSTANCES=3\n>\n"),
            0);
  EXPECT_EQ(db_findprofile("none"), nullptr);
  EXPECT_EQ(db_findprofile(nullptr), nullptr);

  dbprofile_t *a = db_findprofile("byaddr");
  ASSERT_NE(a, nullptr);
  EXPECT_STREQ(a->host, "dbhost");
  EXPECT_EQ(str(&a->port), "3307");
  EXPECT_STREQ(a->username, "alice");
  EXPECT_STREQ(a->password, "s3cret");
  EXPECT_STREQ(a->dbname, "quzdb");
  EXPECT_EQ(a->type, DB_TYPE_MYSQL);
  EXPECT_STREQ(a->dbtype, "MYSQL");
  EXPECT_EQ(a->func_exec, db_mysql_exec);
  EXPECT_EQ(a->func_appendsql, nullptr);

  dbprofile_t *h = db_findprofile("byhost");
  ASSERT_NE(h, nullptr);
  EXPECT_EQ(h->instances, 3);
  ASSERT_EQ(pbuf_size(h->addresses), 2);
  EXPECT_EQ(str(&static_cast<url_t *>(pbuf_getat(h->addresses, 0))->host), "db1");
  EXPECT_EQ(str(&static_cast<url_t *>(pbuf_getat(h->addresses, 0))->port), "3310");
  EXPECT_EQ(str(&static_cast<url_t *>(pbuf_getat(h->addresses, 1))->host), "db2");

  vbuf_t v;
  vbuf_init0(&v);
  db_appendtablename(&v, "routelog");
  EXPECT_EQ(str(&v), "t_routelog");
  vbuf_freeptr(&v);
}

TEST_F(Profiles, UnusableTypesFailButOtherSectionsStay)
{
  EXPECT_EQ(create("DB bad <\nTYPE=ORACLE\n>\nDB plug <\nTYPE=\nPLUGIN=someplugin\n>\nDB good <\nTYPE=MYSQL\nHOST=x\n>\n"),
            -1);
  EXPECT_EQ(db_findprofile("bad"), nullptr);
  EXPECT_EQ(db_findprofile("plug"), nullptr);
  EXPECT_NE(db_findprofile("good"), nullptr);
}

TEST_F(Profiles, BuiltInQuotingAndWords)
{
  yrp_option_t *s = yrp_option_create(1);
  yrp_option_t *i = yrp_option_create(2);
  yrp_option_t *t = yrp_option_create(3);
  yrp_option_setstring(s, "it's a \\ test", 13);
  yrp_option_setint(i, -42);
  time_t when = 1700000000;
  yrp_option_settime(t, when);
  struct tm tm;
  localtime_r(&when, &tm);
  char stamp[64];
  strftime(stamp, sizeof stamp, "'20%y-%m-%d %H:%M:%S'", &tm);

  struct {
    const yrp_option_t *option;
    int type;
    std::string expected;
  } cases[] = {
      {s, YRP_TYPE_STRING, "'it\\'s a \\\\ test'"},
      {i, YRP_TYPE_INT, "-42"},
      {i, YRP_TYPE_INT64, "-42"},
      {t, YRP_TYPE_TIME, stamp},
      {nullptr, YRP_TYPE_STRING, "NULL"},
      {nullptr, YRP_TYPE_INT, "0"},
      {s, 9, ""},
  };
  for (const auto &c : cases) {
    vbuf_t v;
    vbuf_init0(&v);
    db_appendquoted(nullptr, &v, c.option, c.type);
    EXPECT_EQ(str(&v), c.expected) << c.type;
    vbuf_freeptr(&v);
  }
  yrp_option_setdeleted(s, 1);
  vbuf_t v;
  vbuf_init0(&v);
  db_appendquoted(nullptr, &v, s, YRP_TYPE_STRING);
  db_appendsql(nullptr, &v, DB_SQL_DESCRIBE);
  db_appendsql(nullptr, &v, DB_SQL_VARCHAR);
  db_appendsql(nullptr, &v, DB_SQL_DATETIME);
  db_appendsql(nullptr, &v, 77);
  db_appendstring(nullptr, &v, nullptr);
  EXPECT_EQ(str(&v), "NULLDESCRIBEVARCHARDATETIME");
  vbuf_freeptr(&v);
  yrp_option_free(s);
  yrp_option_free(i);
  yrp_option_free(t);
}

TEST_F(Sql, ResultSetsAndEmptyStatements)
{
  dbprofile_t *p = profile();
  ASSERT_NE(p, nullptr);
  vbuf_t *empty = vbuf_create(0, 0);
  EXPECT_EQ(db_run_sql(p, empty), -1);
  EXPECT_EQ(db_fetch_sql(p, empty), nullptr);
  EXPECT_EQ(db_run_sql(nullptr, empty), -1);
  vbuf_destroy(empty);

  vbuf_t *q = sqlbuf("SELECT 'a' AS x, '' AS y, NULL AS z UNION ALL SELECT 'b', 'c', 'd'");
  dbresult_t *r = db_fetch_sql(p, q);
  vbuf_destroy(q);
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(r->err, 0);
  EXPECT_EQ(r->nrows, 2);
  EXPECT_EQ(r->nfields, 3);
  EXPECT_STREQ(static_cast<const char *>(pbuf_getat(r->colnames, 2)), "z");
  dbrow_t row = dbresult_fetchrow(r);
  ASSERT_NE(row, nullptr);
  EXPECT_EQ(str(row[0]), "a");
  EXPECT_EQ(row[1], nullptr) << "an empty value reads as NULL";
  EXPECT_EQ(row[2], nullptr);
  row = dbresult_fetchrow(r);
  ASSERT_NE(row, nullptr);
  EXPECT_EQ(str(row[2]), "d");
  EXPECT_EQ(dbresult_fetchrow(r), nullptr);
  r->currow = 0;
  EXPECT_NE(dbresult_fetchrow(r), nullptr) << "rewinding reads the rows again";
  dbresult_free(r);

  ASSERT_EQ(run(p, "CREATE TABLE ids (id INT AUTO_INCREMENT PRIMARY KEY, v INT)"), 0);
  DBH *dbh = dbh_fetch(p);
  ASSERT_NE(dbh, nullptr);
  vbuf_t *ins = sqlbuf("INSERT INTO ids (v) VALUES (7)");
  dbresult_t *ri = dbh_fetch_sql(dbh, ins, 3);
  ASSERT_NE(ri, nullptr);
  EXPECT_EQ(ri->lastid, 1);
  EXPECT_EQ(ri->nrows, 0);
  dbresult_free(ri);
  vbuf_destroy(ins);
  vbuf_t *bad = sqlbuf("SELECT * FROM no_such_table");
  EXPECT_EQ(dbh_fetch_sql(dbh, bad, 3), nullptr);
  vbuf_destroy(bad);
  dbh_release(dbh);
  EXPECT_EQ(run(p, "DROP TABLE ids"), 0);
}

// Hostile values pass through the driver's escaping on the live
// connection: the statement stays one statement and the value comes back
// byte for byte.
TEST_F(Sql, HostileTextIsQuotedByTheConnection)
{
  dbprofile_t *p = profile();
  ASSERT_NE(p, nullptr);
  ASSERT_EQ(run(p, "CREATE TABLE hostile (id INT AUTO_INCREMENT PRIMARY KEY, v TEXT) CHARACTER SET utf8mb4"), 0);
  const std::string cases[] = {
      "it's",
      "\"double\"",
      "back\\slash\\",
      "\\'",
      std::string("nul\0inside", 10),
      "ctrl-z \x1a and \r\n",
      "x'); DROP TABLE hostile; -- ",
      "\xe5\xe4\xf6",                 // ISO-8859-1 letters
      "\xc3\xa5 \xe2\x82\xac \xf0\x9f\x98\x80", // UTF-8 bytes, four-byte included
      "\xbf\x27 OR 1=1 -- ",          // a lead byte before a quote
      "",
  };
  DBH *dbh = dbh_fetch(p);
  ASSERT_NE(dbh, nullptr);
  for (const std::string &value : cases) {
    vbuf_t *q = sqlbuf("INSERT INTO hostile (v) VALUES (");
    db_appendstring2(dbh, q, value.data(), static_cast<int>(value.size()));
    vbuf_append(q, ")");
    dbresult_t *r = dbh_fetch_sql(dbh, q, 3);
    vbuf_destroy(q);
    ASSERT_NE(r, nullptr) << hex(value, HexCase::upper);
    int64_t id = r->lastid;
    dbresult_free(r);

    std::string back = first_value(dbh, "SELECT v FROM hostile WHERE id=" + std::to_string(id));
    if (value.empty()) {
      EXPECT_EQ(back, "<null>");
    } else {
      EXPECT_EQ(hex(back, HexCase::upper), hex(value, HexCase::upper));
    }

    vbuf_t *cmp = sqlbuf("SELECT COUNT(*) FROM hostile WHERE id=" + std::to_string(id) + " AND v=");
    db_appendstring(dbh, cmp, value.c_str());
    if (value.find('\0') == std::string::npos) {
      EXPECT_EQ(first_value(dbh, vbuf_tostring(cmp)), "1") << hex(value, HexCase::upper);
    }
    vbuf_destroy(cmp);
  }
  dbh_release(dbh);
  EXPECT_EQ(server().value("SELECT COUNT(*) FROM hostile"), std::to_string(std::size(cases)));
  // ISO-8859-1 text is stored as UTF-8, not as garbled bytes.
  EXPECT_EQ(server().value("SELECT HEX(v) FROM hostile WHERE id=8"), "C3A5C3A4C3B6");
  EXPECT_EQ(run(p, "DROP TABLE hostile"), 0);
}

// The session speaks utf8mb4 and the profile knows it: UTF-8 statements
// keep four-byte characters, and rows asked for in ISO-8859-1 are
// converted rather than handed over as raw UTF-8.
TEST_F(Sql, CharacterSetInUseIsRecorded)
{
  dbprofile_t *p = profile();
  ASSERT_NE(p, nullptr);
  ASSERT_EQ(run(p, "CREATE TABLE cs (id INT PRIMARY KEY, v TEXT) CHARACTER SET utf8mb4"), 0);
  DBH *dbh = dbh_fetch(p);
  ASSERT_NE(dbh, nullptr);
  EXPECT_EQ(p->charset, 32);
  EXPECT_EQ(first_value(dbh, "SELECT @@character_set_connection"), "utf8mb4");
  const std::string utf8 = "\xc3\xa9t\xc3\xa9 \xf0\x9f\x98\x80";
  vbuf_t *q = sqlbuf("INSERT INTO cs VALUES (1, '" + utf8 + "')");
  dbresult_t *r = dbh_fetch_sql(dbh, q, 32);
  vbuf_destroy(q);
  ASSERT_NE(r, nullptr);
  dbresult_free(r);
  EXPECT_EQ(hex(first_value(dbh, "SELECT v FROM cs WHERE id=1", 32), HexCase::upper), hex(utf8, HexCase::upper));
  EXPECT_EQ(server().value("SELECT HEX(v) FROM cs WHERE id=1"), hex(utf8, HexCase::upper));
  EXPECT_EQ(first_value(dbh, "INSERT INTO cs VALUES (2, 'caf\xc3\xa9')", 32), "<norow>");
  EXPECT_EQ(hex(first_value(dbh, "SELECT v FROM cs WHERE id=2", 3), HexCase::upper), hex("caf\xe9", HexCase::upper));
  dbh_release(dbh);
  EXPECT_EQ(run(p, "DROP TABLE cs"), 0);
}

TEST_F(Sql, PooledConnectionIsReused)
{
  dbprofile_t *p = profile("INSTANCES=2\n");
  ASSERT_NE(p, nullptr);
  DBH *a = dbh_fetch(p);
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(a->state, DB_STATE_BOUND);
  EXPECT_EQ(a->instance, 0);
  std::string id = first_value(a, "SELECT CONNECTION_ID()");
  dbh_release(a);
  DBH *b = dbh_fetch(p);
  EXPECT_EQ(b, a);
  EXPECT_EQ(first_value(b, "SELECT CONNECTION_ID()"), id);
  DBH *c = dbh_fetch(p);
  ASSERT_NE(c, nullptr);
  EXPECT_NE(c, b);
  EXPECT_EQ(c->instance, 1);
  EXPECT_NE(first_value(c, "SELECT CONNECTION_ID()"), id);
  dbh_release(c);
  dbh_release(b);
  EXPECT_EQ(pool_size(p->dbhs), 2);
}

TEST_F(Sql, ReconnectsAfterTheServerKillsTheConnection)
{
  dbprofile_t *p = profile();
  ASSERT_NE(p, nullptr);
  DBH *dbh = dbh_fetch(p);
  ASSERT_NE(dbh, nullptr);
  std::string id = first_value(dbh, "SELECT CONNECTION_ID()");
  int err = 0;
  server().query("KILL " + id, &err);
  ASSERT_EQ(err, 0);
  std::string id2 = first_value(dbh, "SELECT CONNECTION_ID()");
  EXPECT_NE(id2, "<none>");
  EXPECT_NE(id2, id);

  // Killed in the middle of a statement: the driver reopens and sends the
  // statement once more. The statement sleeps only on the connection that
  // is killed, and the killer waits until the server shows it sleeping.
  std::thread killer([&] {
    const std::string running =
        "SELECT COUNT(*) FROM information_schema.PROCESSLIST WHERE ID=" + id2 + " AND INFO LIKE '%SLEEP(%'";
    for (int i = 0; i < 6000 && server().value(running) != "1"; i++)
      usleep(10000);
    server().query("KILL " + id2);
  });
  std::string got =
      first_value(dbh, "SELECT CONCAT(SLEEP(IF(CONNECTION_ID()=" + id2 + ", 120, 0)), '-', CONNECTION_ID())");
  killer.join();
  EXPECT_NE(got, "<none>");
  EXPECT_EQ(got.rfind("0-", 0), 0u) << got;
  EXPECT_NE(got, "0-" + id2);
  dbh_release(dbh);
}

TEST_F(Sql, RetryRulesByErrorNumber)
{
  dbprofile_t *p = profile();
  ASSERT_NE(p, nullptr);
  int err = 0;
  server().query("CREATE TABLE ctr (n INT) ENGINE=MyISAM;"
                 "CREATE PROCEDURE flaky(IN code INT, IN fails INT) BEGIN "
                 " UPDATE ctr SET n = n + 1;"
                 " IF (SELECT n FROM ctr) <= fails THEN"
                 "  SIGNAL SQLSTATE 'HY000' SET MYSQL_ERRNO = code, MESSAGE_TEXT = 'injected';"
                 " END IF;"
                 "END",
                 &err);
  ASSERT_EQ(err, 0);
  struct {
    int code;
    int fails;
    int rc;
    const char *attempts;
  } cases[] = {
      {1213, 1, 0, "2"},   // one deadlock: repeated at once
      {1213, 2, -1, "2"},  // a second deadlock fails the statement
      {1047, 3, 0, "4"},   // not ready: retried with a fresh connection
      {1146, 1, -1, "1"},  // anything else fails at once
  };
  for (const auto &c : cases) {
    server().query("DELETE FROM ctr; INSERT INTO ctr VALUES (0)");
    EXPECT_EQ(run(p, "CALL flaky(" + std::to_string(c.code) + "," + std::to_string(c.fails) + ")"), c.rc) << c.code;
    EXPECT_EQ(server().value("SELECT n FROM ctr"), c.attempts) << c.code;
  }
  server().query("DROP PROCEDURE flaky; DROP TABLE ctr");
}

TEST_F(Sql, ReloadReopensEveryConnection)
{
  dbprofile_t *p = profile();
  ASSERT_NE(p, nullptr);
  DBH *dbh = dbh_fetch(p);
  std::string id = first_value(dbh, "SELECT CONNECTION_ID()");
  dbh_release(dbh);
  dynconf3_t *conf = config_.build(section("main", "INSTANCES=4\n") + section("added"));
  ASSERT_NE(conf, nullptr);
  db_reloadall(conf);
  dynconf3_discard(conf);
  EXPECT_EQ(p->instances, 4);
  EXPECT_NE(db_findprofile("added"), nullptr);
  dbh = dbh_fetch(p);
  EXPECT_EQ(dbh->flags & DBH_FLAG_RELOAD, DBH_FLAG_RELOAD);
  std::string id2 = first_value(dbh, "SELECT CONNECTION_ID()");
  EXPECT_NE(id2, "<none>");
  EXPECT_NE(id2, id);
  EXPECT_EQ(dbh->flags & DBH_FLAG_RELOAD, 0);
  dbh_release(dbh);
}

TEST_F(Profiles, UnreachableServerLeavesConnectionInErrorState)
{
  // A port nobody listens on: the connection is made but stays in error,
  // and each statement tries once to reopen it.
  std::string cfg = "DB down <\nTYPE=MYSQL\nHOST=127.0.0.1\nPORT=1\nUSERNAME=quz\nPASSWORD=quzpass\n>\n";
  ASSERT_EQ(create(cfg), 0);
  dbprofile_t *p = db_findprofile("down");
  ASSERT_NE(p, nullptr);
  DBH *dbh = dbh_fetch(p);
  ASSERT_NE(dbh, nullptr);
  EXPECT_EQ(dbh->state, DB_STATE_ERROR);
  EXPECT_EQ(first_value(dbh, "SELECT 1"), "<none>");
  EXPECT_EQ(dbh->state, DB_STATE_ERROR);
  dbh_release(dbh);
}

TEST_F(Sql, SocketAndServicePort)
{
  // With a socket only the first address counts; the host "localhost"
  // makes the client use the socket.
  std::string cfg = "DB sock <\nTYPE=MYSQL\nHOST=localhost\nSOCKET=" + server().socket() +
                    "\nADDRESS=127.0.0.1:1\nUSERNAME=quz\nPASSWORD=quzpass\nDBNAME=quz\n>\n";
  ASSERT_EQ(create(cfg), 0);
  dbprofile_t *p = db_findprofile("sock");
  ASSERT_NE(p, nullptr);
  DBH *dbh = dbh_fetch(p);
  EXPECT_EQ(first_value(dbh, "SELECT 1"), "1");
  dbh_release(dbh);
}

// Nothing the profile logs shows its password; result rows appear only in
// debug logs, and a column that holds a password is masked there.
TEST_F(Sql, PasswordsStayOutOfTheLogs)
{
  char tmpl[] = "/tmp/quz-dblog-XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  std::string logdir = tmpl;
  ChildRun child = run_in_child([&] {
    // The configuration is read before the log opens: only this
    // module's lines are looked at.
    dynconf3_t *conf = config_.build(section("secret") + "DB viaurl <\nTYPE=MYSQL\nADDRESS=mysql://quz:quzpass@127.0.0.1:" +
                                     std::to_string(server().port()) + "/quz\n>\n");
    setenv("QUZLOGDIR", logdir.c_str(), 1);
    logserver_alloc();
    xloglevel = XL_DEBUG2;
    if (conf == nullptr || db_createall(conf) != 0)
      _exit(2);
    dynconf3_discard(conf);
    for (const char *name : {"secret", "viaurl"}) {
      dbprofile_t *p = db_findprofile(name);
      vbuf_t *q = sqlbuf("SELECT 'quzpass' AS md5password, 'visible' AS other");
      dbresult_t *r = db_fetch_sql(p, q);
      vbuf_destroy(q);
      if (r == nullptr || r->nrows != 1)
        _exit(3);
      dbresult_free(r);
    }
    // At INFO the summary keeps the row count but not the rows.
    xloglevel = XL_INFO;
    vbuf_t *q = sqlbuf("SELECT 'hidden-at-info' AS x");
    dbresult_free(db_fetch_sql(db_findprofile("secret"), q));
    vbuf_destroy(q);
    db_destroy();
    logserver_flush();
    logserver_free();
  });
  ASSERT_TRUE(WIFEXITED(child.status) && WEXITSTATUS(child.status) == 0) << child.out;
  std::string logs = read_logs(logdir);
  std::string dblog = read_file(logdir + "/db.secret");
  system(("rm -rf '" + logdir + "'").c_str());
  ASSERT_FALSE(dblog.empty());
  EXPECT_NE(dblog.find("SELECT 'quzpass' AS md5password"), std::string::npos) << "statements are logged";
  EXPECT_NE(dblog.find("\"md5password\": \"***\""), std::string::npos) << dblog;
  EXPECT_NE(dblog.find("\"other\": \"visible\""), std::string::npos) << dblog;
  EXPECT_NE(dblog.find("\"nrows\": \"1\""), std::string::npos) << dblog;
  // The only place the password text appears is the statement that
  // selects it as a literal; no connect line, URL line or row shows it.
  std::string rest = logs;
  for (size_t pos; (pos = rest.find("SELECT 'quzpass'")) != std::string::npos;)
    rest.erase(pos, 16);
  EXPECT_EQ(rest.find("quzpass"), std::string::npos) << logs;
  EXPECT_EQ(dblog.find("hidden-at-info\","), std::string::npos);
  EXPECT_EQ(dblog.find("\"x\": "), std::string::npos) << "rows are left out below DEBUG";
}

// A server that stays unreachable while a connection must be reopened
// ends the process after 15 seconds.
TEST_F(Profiles, UnreachableServerEndsTheProcessAfterFifteenSeconds)
{
  ChildRun child = run_in_child([&] {
    logstdout = 1;
    xloglevel = XL_INFO;
    setenv("QUZLOGDIR", config_.dir().c_str(), 1);
    logserver_alloc();
    if (create("DB gone <\nTYPE=MYSQL\nHOST=127.0.0.1\nPORT=1\n>\n") != 0)
      _exit(2);
    DBH *dbh = dbh_fetch(db_findprofile("gone"));
    vbuf_t v;
    vbuf_init0(&v);
    db_appendstring(dbh, &v, "x"); // needs the connection
    _exit(0);
  });
  ASSERT_TRUE(WIFEXITED(child.status)) << child.out;
  EXPECT_EQ(WEXITSTATUS(child.status), 1) << child.out;
  EXPECT_NE(child.out.find("DB profile gone can't be reopened. Panic exit."), std::string::npos) << child.out;
}

// A server that is back when a statement needs the connection is found by
// the reopen loop, although the failed first open paused its address for
// longer than the loop waits. The loop gives up after 15 seconds and a
// server's start on a busy machine may take longer, so the server is
// started whole before the statement, and the gateway clock (which the
// pause is counted in; the loop counts on the monotonic one) is then set
// back to before the failure: however long the start took, the address
// is still paused for longer than the whole loop.
TEST_F(Profiles, ReopenFindsAServerThatComesBack)
{
  int port = 0;
  {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof sa;
    ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr *>(&sa), sizeof sa), 0);
    getsockname(fd, reinterpret_cast<sockaddr *>(&sa), &len);
    port = ntohs(sa.sin_port);
    close(fd);
  }
  ChildRun child = run_in_child([&] {
    if (create("DB back <\nTYPE=MYSQL\nHOST=127.0.0.1\nPORT=" + std::to_string(port) +
               "\nUSERNAME=quz\nPASSWORD=quzpass\nDBNAME=quz\n>\n") != 0)
      _exit(2);
    DBH *dbh = dbh_fetch(db_findprofile("back"));
    if (dbh == nullptr || dbh->state != DB_STATE_ERROR)
      _exit(3);
    time_t failed_at = xgetsecs2("test");
    MariaDbServer later;
    if (!later.start({"--port=" + std::to_string(port)})) {
      printf("%s\n", later.error().c_str());
      _exit(5);
    }
    set_time_offset((int)(failed_at - 60 - time(nullptr)));
    vbuf_t v;
    vbuf_init0(&v);
    db_appendstring(dbh, &v, "x"); // reopens through the reopen loop
    bool ok = str(&v) == "'x'";
    vbuf_freeptr(&v);
    later.stop();
    _exit(ok ? 0 : 4);
  });
  ASSERT_TRUE(WIFEXITED(child.status)) << child.out;
  EXPECT_EQ(WEXITSTATUS(child.status), 0) << child.out;
}

// TLS to the server: the certificate is verified unless SSL_VERIFY 0
// turns that off.
TEST_F(Profiles, TlsVerifiesTheServerCertificate)
{
  std::string dir = config_.dir();
  testtls::KeyCertPtr ca = testtls::make_ca("quz test db ca");
  testtls::KeyCertPtr cert = testtls::make_cert(*ca, "localhost", {"localhost"}, {"127.0.0.1"});
  testtls::write_certs(dir + "/ca.pem", {ca.get()});
  testtls::write_certs(dir + "/server-cert.pem", {cert.get()});
  testtls::KeyCertPtr other = testtls::make_ca("someone else");
  testtls::write_certs(dir + "/other-ca.pem", {other.get()});
  testtls::write_key_file(dir + "/server-key.pem", *cert, nullptr);
  MariaDbServer tls;
  ASSERT_TRUE(tls.start({"--ssl-ca=" + dir + "/ca.pem", "--ssl-cert=" + dir + "/server-cert.pem",
                         "--ssl-key=" + dir + "/server-key.pem"}))
      << tls.error();
  auto sect = [&](const std::string &name, const std::string &extra) {
    return "DB " + name + " <\nTYPE=MYSQL\nHOST=127.0.0.1\nPORT=" + std::to_string(tls.port()) +
           "\nUSERNAME=quz\nPASSWORD=quzpass\nDBNAME=quz\n" + extra + ">\n";
  };
  ASSERT_EQ(create(sect("verified", "SSL=1\nSSL_CAFILE=ca.pem\n") + sect("unknownca", "SSL=1\nSSL_CAFILE=other-ca.pem\n") +
                   sect("noverify", "SSL=1\nSSL_VERIFY=0\n") + sect("plain", "")),
            0);
  struct {
    const char *profile;
    bool connects;
    bool encrypted;
  } cases[] = {
      {"verified", true, true},
      {"unknownca", false, false},
      {"noverify", true, true},
      {"plain", true, false},
  };
  for (const auto &c : cases) {
    DBH *dbh = dbh_fetch(db_findprofile(c.profile));
    ASSERT_NE(dbh, nullptr);
    EXPECT_EQ(dbh->state == DB_STATE_BOUND, c.connects) << c.profile;
    if (c.connects) {
      vbuf_t *q = sqlbuf("SHOW SESSION STATUS LIKE 'Ssl_cipher'");
      dbresult_t *r = dbh_fetch_sql(dbh, q, 3);
      vbuf_destroy(q);
      ASSERT_NE(r, nullptr);
      dbrow_t row = dbresult_fetchrow(r);
      ASSERT_NE(row, nullptr);
      EXPECT_EQ(row[1] != nullptr, c.encrypted) << c.profile;
      dbresult_free(r);
    }
    dbh_release(dbh);
  }
}

// --- profiles served by a plugin library ------------------------------------

// The C library of tests/support/plugins answers calls 20 to 25 with its
// own MariaDB session; these profiles reach the same server through it.
class PluginProfiles : public Sql {
protected:
  void SetUp() override
  {
    Sql::SetUp();
    list_add_registrar(LISTTYPE_LL, ll_register);
    kjothread_init();
  }

  void TearDown() override
  {
    unload();
    kjothread_shutdown();
    db_clear_registrars();
  }

  // Databases first, as at shutdown when they are still served.
  void unload()
  {
    db_destroy();
    plugin_stop_all();
    plugin_shutdown();
  }

  static std::string plugin_section(const std::string &library, const std::string &words)
  {
    return "PLUGIN dbp <\nLIBRARY=" + library + "\nINSTANCES=2\nCONFIG=" + words + "\n>\n";
  }

  // The plugin with its CONFIG words and the profile "served" through it.
  dbprofile_t *served(const std::string &library, const std::string &words = "")
  {
    dynconf3_t *conf = config_.build(plugin_section(library, words) + section("served", "PLUGIN=dbp\n"));
    EXPECT_NE(conf, nullptr);
    if (conf == nullptr)
      return nullptr;
    EXPECT_EQ(plugin_createall(conf), 0);
    EXPECT_EQ(plugins_start(conf), 0);
    EXPECT_EQ(db_createall(conf), 0);
    dynconf3_discard(conf);
    return db_findprofile("served");
  }

  // How often the library was called so far ("init", "gone" ...).
  static int count(const char *library, const char *what)
  {
    void *handle = dll_open(library);
    auto fn = reinterpret_cast<int (*)(const char *)>(dlsym(handle, "dbplugin_count"));
    int n = fn != nullptr ? fn(what) : -100;
    dll_close(handle);
    return n;
  }

  // A fresh table of the server for one case.
  void table(const std::string &name)
  {
    int err = 0;
    server().query("DROP TABLE IF EXISTS " + name, &err);
    server().query("CREATE TABLE " + name +
                       " (id INT AUTO_INCREMENT PRIMARY KEY, v VARCHAR(64)) CHARACTER SET utf8mb4",
                   &err);
    ASSERT_EQ(err, 0);
  }
};

// The three SQL words as the connection spells them, "|" after each.
std::string sql_words(DBH *dbh)
{
  std::string words;
  for (int w : {DB_SQL_DESCRIBE, DB_SQL_DATETIME, DB_SQL_VARCHAR}) {
    vbuf_t v;
    vbuf_init0(&v);
    db_appendsql(dbh, &v, w);
    words += str(&v) + "|";
    vbuf_freeptr(&v);
  }
  return words;
}

// What the answers say is read as far as they carry it, the character
// code of the session decides the conversions, and what the library does
// not offer is done by the profile itself.
TEST_F(PluginProfiles, AnswersAndMissingEntryPoints)
{
  const std::string e_acute = "\xC3\xA9t\xC3\xA9"; // "été" in UTF-8
  struct Case {
    const char *name;
    const char *library;
    const char *words;
    std::function<void(dbprofile_t *, DBH *)> check;
  } const cases[] = {
      {"charset 0 is ISO-8859-1", DBPLUGIN_FULL, "charset=0",
       [&](dbprofile_t *p, DBH *dbh) {
         EXPECT_EQ(p->charset, 3);
         table("pd_latin");
         vbuf_t *q = sqlbuf("INSERT INTO pd_latin (v) VALUES ('" + e_acute + "')");
         dbresult_free(dbh_fetch_sql(dbh, q, 32));
         vbuf_destroy(q);
         EXPECT_EQ(first_value(dbh, "SELECT v FROM pd_latin", 32), e_acute);
         EXPECT_EQ(server().value("SELECT HEX(v) FROM pd_latin"), "C3A974C3A9");
       }},
      {"charset 32 is UTF-8", DBPLUGIN_FULL, "charset=32",
       [&](dbprofile_t *p, DBH *dbh) {
         EXPECT_EQ(p->charset, 32);
         table("pd_utf8");
         vbuf_t *q = sqlbuf("INSERT INTO pd_utf8 (v) VALUES ('" + e_acute + "')");
         dbresult_free(dbh_fetch_sql(dbh, q, 32));
         vbuf_destroy(q);
         EXPECT_EQ(first_value(dbh, "SELECT v FROM pd_utf8", 32), e_acute);
         EXPECT_EQ(first_value(dbh, "SELECT v FROM pd_utf8", 3), "\xE9t\xE9");
       }},
      {"no rows carries the insert id", DBPLUGIN_FULL, "",
       [&](dbprofile_t *, DBH *dbh) {
         table("pd_ids");
         for (int i = 0; i < 3; i++) {
           vbuf_t *q = sqlbuf("INSERT INTO pd_ids (v) VALUES ('x')");
           dbresult_t *r = dbh_fetch_sql(dbh, q, 3);
           vbuf_destroy(q);
           ASSERT_NE(r, nullptr);
           EXPECT_EQ(r->nrows, 0);
           EXPECT_EQ(std::to_string(r->lastid), server().value("SELECT MAX(id) FROM pd_ids"));
           dbresult_free(r);
         }
       }},
      {"claims beyond what it carries", DBPLUGIN_FULL, "claimrows=5 claimfields=4 keeprows=2 keepfields=2",
       [&](dbprofile_t *, DBH *dbh) {
         vbuf_t *q = sqlbuf("SELECT 'a','b' UNION ALL SELECT 'c','d' UNION ALL SELECT 'e','f'");
         dbresult_t *r = dbh_fetch_sql(dbh, q, 3);
         vbuf_destroy(q);
         ASSERT_NE(r, nullptr);
         EXPECT_EQ(r->nrows, 2);
         ASSERT_EQ(r->nfields, 4);
         const char *expected[2][4] = {{"a", "b", nullptr, nullptr}, {"c", "d", nullptr, nullptr}};
         for (int i = 0; i < 2; i++) {
           dbrow_t row = dbresult_fetchrow(r);
           ASSERT_NE(row, nullptr);
           for (int f = 0; f < 4; f++)
             EXPECT_EQ(str(row[f]), expected[i][f] != nullptr ? expected[i][f] : "<null>") << i << "," << f;
         }
         EXPECT_EQ(dbresult_fetchrow(r), nullptr);
         dbresult_free(r);
       }},
      {"the library's own words, quoting and ids", DBPLUGIN_FULL, "",
       [&](dbprofile_t *, DBH *dbh) {
         EXPECT_EQ(sql_words(dbh), "DESC|TIMESTAMP|CHAR VARYING|");
         vbuf_t v;
         vbuf_init0(&v);
         db_appendid(dbh, &v, "routelog");
         EXPECT_EQ(str(&v), str(&tableprefix) + "routelog_id");
         vbuf_freeptr(&v);
         int quoted = count(DBPLUGIN_FULL, "quoted");
         table("pd_quote");
         vbuf_t *q = sqlbuf("INSERT INTO pd_quote (v) VALUES (");
         db_appendstring(dbh, q, "it's \\ \"x\"");
         vbuf_append(q, ")");
         dbresult_free(dbh_fetch_sql(dbh, q, 3));
         vbuf_destroy(q);
         EXPECT_EQ(count(DBPLUGIN_FULL, "quoted"), quoted + 1);
         EXPECT_EQ(server().value("SELECT v FROM pd_quote"), "it's \\ \"x\"");
       }},
      {"without the optional calls the profile's own", DBPLUGIN_MINIMAL, "",
       [&](dbprofile_t *, DBH *dbh) {
         EXPECT_EQ(sql_words(dbh), "DESCRIBE|DATETIME|VARCHAR|");
         vbuf_t v;
         vbuf_init0(&v);
         db_appendid(dbh, &v, "routelog");
         EXPECT_EQ(str(&v), "");
         vbuf_freeptr(&v);
         // The value is quoted by the profile, never left out.
         table("pd_quote2");
         vbuf_t *q = sqlbuf("INSERT INTO pd_quote2 (v) VALUES (");
         db_appendstring(dbh, q, "it's \\ \"x\"");
         vbuf_append(q, ")");
         dbresult_t *r = dbh_fetch_sql(dbh, q, 3);
         vbuf_destroy(q);
         EXPECT_NE(r, nullptr);
         dbresult_free(r);
         EXPECT_EQ(server().value("SELECT v FROM pd_quote2"), "it's \\ \"x\"");
       }},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    dbprofile_t *p = served(c.library, c.words);
    ASSERT_NE(p, nullptr);
    DBH *dbh = dbh_fetch(p);
    ASSERT_NE(dbh, nullptr);
    ASSERT_EQ(dbh->state, DB_STATE_BOUND);
    c.check(p, dbh);
    dbh_release(dbh);
    unload();
  }
}

// A session the server killed answers -3: the profile opens a new one
// and sends the statement once more, and its row arrives.
TEST_F(PluginProfiles, KilledSessionIsOpenedAgainOnce)
{
  dbprofile_t *p = served(DBPLUGIN_FULL);
  ASSERT_NE(p, nullptr);
  table("pd_kill");
  DBH *dbh = dbh_fetch(p);
  ASSERT_NE(dbh, nullptr);
  std::string id = first_value(dbh, "SELECT CONNECTION_ID()");
  int err = 0;
  server().query("KILL CONNECTION " + id, &err);
  ASSERT_EQ(err, 0);
  int gone = count(DBPLUGIN_FULL, "gone");
  int inits = count(DBPLUGIN_FULL, "init");
  vbuf_t *q = sqlbuf("INSERT INTO pd_kill (v) VALUES ('after the kill')");
  dbresult_t *r = dbh_fetch_sql(dbh, q, 3);
  vbuf_destroy(q);
  EXPECT_NE(r, nullptr);
  dbresult_free(r);
  EXPECT_EQ(count(DBPLUGIN_FULL, "gone"), gone + 1);
  EXPECT_EQ(count(DBPLUGIN_FULL, "init"), inits + 1);
  EXPECT_EQ(server().value("SELECT v FROM pd_kill"), "after the kill");
  std::string id2 = first_value(dbh, "SELECT CONNECTION_ID()");
  EXPECT_NE(id2, id);
  EXPECT_NE(id2, "<none>");
  dbh_release(dbh);
}

// A wrong password fails the open, the connection stays in error and
// statements fail; no log line carries the password.
TEST_F(PluginProfiles, WrongPasswordFailsTheOpenAndStaysOutOfTheLogs)
{
  char tmpl[] = "/tmp/quz-dbplog-XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  std::string logdir = tmpl;
  ChildRun child = run_in_child([&] {
    dynconf3_t *conf = config_.build(plugin_section(DBPLUGIN_FULL, "") +
                                     "DB served <\nTYPE=MYSQL\nPLUGIN=dbp\nHOST=127.0.0.1\nPORT=" +
                                     std::to_string(server().port()) +
                                     "\nUSERNAME=quz\nPASSWORD=Wr0ngSecret\nDBNAME=quz\n>\n");
    setenv("QUZLOGDIR", logdir.c_str(), 1);
    logserver_alloc();
    xloglevel = XL_DEBUG2;
    if (conf == nullptr || plugin_createall(conf) != 0 || plugins_start(conf) != 0 || db_createall(conf) != 0)
      _exit(2);
    dynconf3_discard(conf);
    dbprofile_t *p = db_findprofile("served");
    DBH *dbh = dbh_fetch(p);
    if (dbh == nullptr || dbh->state != DB_STATE_ERROR)
      _exit(3);
    dbh_release(dbh);
    if (run(p, "SELECT 1") != -1)
      _exit(4);
    dbh = dbh_fetch(p);
    if (dbh == nullptr || dbh->state != DB_STATE_ERROR)
      _exit(5);
    dbh_release(dbh);
    unload();
    kjothread_shutdown();
    logserver_flush();
    logserver_free();
  });
  std::string logs = read_logs(logdir);
  system(("rm -rf '" + logdir + "'").c_str());
  ASSERT_TRUE(WIFEXITED(child.status) && WEXITSTATUS(child.status) == 0) << child.out << logs;
  EXPECT_NE(logs.find("could not be opened, rc=1, errno=1045"), std::string::npos) << logs;
  EXPECT_NE(logs.find("Connecting to quz@127.0.0.1:" + std::to_string(server().port()) + ", quz/***"),
            std::string::npos)
      << logs;
  EXPECT_EQ(logs.find("Wr0ngSecret"), std::string::npos) << logs;
}

// A profile whose plugin is not loaded cannot open; at shutdown the
// plugins go before the databases, and a statement then finds no plugin
// instead of the freed one.
TEST_F(PluginProfiles, PluginThatIsNotThere)
{
  dynconf3_t *conf = config_.build(section("orphan", "PLUGIN=nosuch\n"));
  ASSERT_NE(conf, nullptr);
  ASSERT_EQ(db_createall(conf), 0);
  dynconf3_discard(conf);
  DBH *dbh = nullptr;
  std::vector<std::string> lines = quztest::captured([&] { dbh = dbh_fetch(db_findprofile("orphan")); });
  ASSERT_NE(dbh, nullptr);
  EXPECT_EQ(dbh->state, DB_STATE_ERROR);
  dbh_release(dbh);
  bool reported = false;
  for (const std::string &l : lines)
    reported = reported || l.find("DB orphan can't find plugin nosuch") != std::string::npos;
  EXPECT_TRUE(reported);
  db_destroy();

  dbprofile_t *p = served(DBPLUGIN_FULL);
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(run(p, "SELECT 1"), 0);
  plugin_stop_all();
  plugin_shutdown();
  EXPECT_EQ(run(p, "SELECT 1"), -1);
  db_destroy();
}

} // namespace
