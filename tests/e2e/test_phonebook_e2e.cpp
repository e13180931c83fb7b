// Phone books over the own protocol, end to end: a quzd of the test's own
// with an incoming YRP connector and a global database profile on a
// throwaway mariadbd, driven by a yrp client; every change is checked in
// the tables with the mariadb command-line client.
//
// Users: alice and bob are ordinary users, root holds the phone-book
// permission. A private book is changed or listed only by its owner or
// root; a public one is changed only by root and listed by everyone.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

#include "mariadb_server.h"
#include "node_peer.h"
#include "quzd_instance.h"
#include "subprocess.h"
#include "xtime.h"
#include "yrpio.h"

namespace {

using Options = std::vector<std::pair<int, std::string>>;

enum {
  OP_PBCREATE = 20,
  OP_PBDELETE = 21,
  OP_PBADD = 22,
  OP_PBUPDATE = 23,
  OP_PBREMOVE = 24,
  OP_PBLIST = 25,
};

const char *const kUsers = "alice pw1 USER\nbob pw2 USER\nroot pw3 ADMIN\n";

// The tables the books live in, under the test's prefix (@), and the
// schema version the daemon checks at start.
const char *const kTables = R"(
CREATE TABLE @quzsystem (keyname VARCHAR(64), value VARCHAR(255));
INSERT INTO @quzsystem VALUES ('quzschema', '46');
CREATE TABLE @pb (pbid INT AUTO_INCREMENT PRIMARY KEY, pbtype INT, pbname VARCHAR(255), username VARCHAR(64));
CREATE TABLE @pbentry (id INT AUTO_INCREMENT PRIMARY KEY, pbid INT, company VARCHAR(255), name VARCHAR(255),
                       destaddr VARCHAR(64));
)";

std::string with_prefix(const std::string &text, const std::string &prefix)
{
  std::string out;
  for (char c : text)
    out += c == '@' ? prefix : std::string(1, c);
  return out;
}

/* A logged-on yrp session. */
class Session {
public:
  Session(int port, const char *user, const char *password)
  {
    fb_ = yrp_connect("127.0.0.1", port);
    if (fb_ != nullptr)
      logon_rc_ = call(1, {{YRP_KEY_USERNAME, user}, {YRP_KEY_PASSWORD, password}});
  }
  ~Session() { yrp_close(fb_); }
  Session(const Session &) = delete;
  Session &operator=(const Session &) = delete;

  bool ok() const { return fb_ != nullptr && logon_rc_ == 0; }

  /* Sends a request; the reply's options in *reply and its first RETCODE
   * (-1 when none or no reply). */
  int call(int op, const Options &request, Options *reply = nullptr)
  {
    yrp_oh_t oh;
    yrp_oh_init(&oh, 8);
    for (const auto &o : request)
      yrp_option_add2(&oh, o.first, o.second.data(), static_cast<int>(o.second.size()));
    int sent = yrp_send_operation(fb_, op, &oh);
    yrp_oh_destroy(&oh);
    if (sent != 0)
      return -1;
    yrp_oh_init(&oh, 16);
    deadline_t d;
    deadline_init(300, &d);
    int got = yrp_read_operation_with_deadline(fb_, &oh, &d);
    Options options;
    for (int i = 0; i < oh.noptions; i++)
      options.emplace_back(oh.options[i]->key, std::string(vbuf_notnull(&oh.options[i]->vbuf),
                                                           vbuf_length(&oh.options[i]->vbuf)));
    yrp_oh_destroy(&oh);
    if (reply != nullptr)
      *reply = options;
    if (got != op + 100)
      return -1;
    for (const auto &o : options)
      if (o.first == YRP_KEY_RETCODE)
        return atoi(o.second.c_str());
    return -1;
  }

private:
  BUFF *fb_ = nullptr;
  int logon_rc_ = -1;
};

/* The reply as "KEY=value" words, in order. */
std::string layout(const Options &reply)
{
  std::string out;
  for (const auto &o : reply) {
    if (!out.empty())
      out += " ";
    out += std::string(yrp_getkeyword(o.first)) + "=" + o.second;
  }
  return out;
}

class PhoneBooks : public ::testing::Test {
protected:
  static void SetUpTestSuite() { yrp_init_options(); }
  static void TearDownTestSuite() { yrp_options_shutdown(); }

  void SetUp() override { ASSERT_TRUE(db().running()) << db().error(); }

  virtual quztest::MariaDbServer &db() { return quztest::shared_mariadb(); }

  /* The tables under a prefix of this test, and quzd on them. */
  void start_quzd()
  {
    static int serial = 0;
    prefix = "pb" + std::to_string(getpid()) + "_" + std::to_string(++serial) + "_";
    int err = 0;
    db().query(with_prefix(kTables, prefix), &err);
    ASSERT_EQ(err, 0);
    port = quztest::free_port();
    quzd.write("users", kUsers);
    ASSERT_TRUE(quzd.start("TABLE_PREFIX=" + prefix + "\nDBPROFILE=main\n" +
                           "DB main <\nTYPE=MYSQL\nHOST=127.0.0.1\nPORT=" + std::to_string(db().port()) +
                           "\nUSERNAME=quz\nPASSWORD=quzpass\nDBNAME=quz\n>\n"
                           "CONNECTOR yrp <\nPROTOCOL=YRP\nTYPE=INCOMING\nADDRESS=127.0.0.1:" +
                           std::to_string(port) + "\nINSTANCES=4\nUSERS=users\n>\n"))
        << quzd.error();
  }

  /* A query through the mariadb command-line client: the rows, tab
   * separated, one a line. */
  std::string sql(const std::string &statement)
  {
    quztest::ProcResult r = quztest::run_process(
        {"mariadb", "--socket=" + db().socket(), "-uroot", "-N", "-B", "quz", "-e", with_prefix(statement, prefix)});
    EXPECT_EQ(r.exit_code(), 0) << statement << ": " << r.err;
    return r.out;
  }

  std::string prefix;
  int port = 0;
  quztest::QuzdInstance quzd{QUZD_BINARY};
};

// One table of operations by the owner, another user and the holder of
// the phone-book permission, each with its result and the rows it leaves.
// Book 1 is alice's private book with entry 1, book 2 root's public book
// with entry 2; the cases run in order on the same tables.
TEST_F(PhoneBooks, OperationsByOwnerOtherUserAndPermissionHolder)
{
  start_quzd();
  Session alice(port, "alice", "pw1"), bob(port, "bob", "pw2"), root(port, "root", "pw3");
  ASSERT_TRUE(alice.ok() && bob.ok() && root.ok()) << quzd.log();

  ASSERT_EQ(alice.call(OP_PBCREATE, {{YRP_KEY_PBTYPE, "0"}, {YRP_KEY_PBNAME, "friends"}}), 0);
  ASSERT_EQ(root.call(OP_PBCREATE, {{YRP_KEY_PBTYPE, "1"}, {YRP_KEY_PBNAME, "support"}}), 0);
  ASSERT_EQ(alice.call(OP_PBADD, {{YRP_KEY_PBID, "1"}, {YRP_KEY_COMPANY, "Acme"}, {YRP_KEY_NAME, "Ann"},
                                  {YRP_KEY_DESTADDR, "4611"}}),
            0);
  ASSERT_EQ(root.call(OP_PBADD, {{YRP_KEY_PBID, "2"}, {YRP_KEY_COMPANY, "Help"}, {YRP_KEY_NAME, "Desk"},
                                 {YRP_KEY_DESTADDR, "4622"}}),
            0);
  ASSERT_EQ(sql("SELECT pbid, pbtype, pbname, username FROM @pb ORDER BY pbid"),
            "1\t0\tfriends\talice\n2\t1\tsupport\troot\n");
  ASSERT_EQ(sql("SELECT id, pbid, company, name, destaddr FROM @pbentry ORDER BY id"),
            "1\t1\tAcme\tAnn\t4611\n2\t2\tHelp\tDesk\t4622\n");

  const Options entry = {{YRP_KEY_COMPANY, "C"}, {YRP_KEY_NAME, "N"}, {YRP_KEY_DESTADDR, "46"}};
  auto with = [](Options base, std::vector<std::pair<int, std::string>> more) {
    base.insert(base.begin(), more.begin(), more.end());
    return base;
  };
  struct Case {
    const char *what;
    Session *who;
    int op;
    Options request;
    int rc;
    const char *check; // a query over the tables after the operation
    const char *rows;
  };
  const Case cases[] = {
      {"another user adds to a private book", &bob, OP_PBADD, with(entry, {{YRP_KEY_PBID, "1"}}), 10,
       "SELECT COUNT(*) FROM @pbentry WHERE pbid=1", "1\n"},
      {"the owner adds to it", &alice, OP_PBADD, with(entry, {{YRP_KEY_PBID, "1"}}), 0,
       "SELECT id, company, name, destaddr FROM @pbentry WHERE pbid=1 ORDER BY id", "1\tAcme\tAnn\t4611\n3\tC\tN\t46\n"},
      {"the permission holder adds to it", &root, OP_PBADD, with(entry, {{YRP_KEY_PBID, "1"}}), 0,
       "SELECT COUNT(*) FROM @pbentry WHERE pbid=1", "3\n"},
      {"another user updates its entry", &bob, OP_PBUPDATE,
       {{YRP_KEY_PBID, "1"}, {YRP_KEY_COMPANY, "X"}, {YRP_KEY_NAME, "Y"}, {YRP_KEY_DESTADDR, "Z"}}, 10,
       "SELECT company, name, destaddr FROM @pbentry WHERE id=1", "Acme\tAnn\t4611\n"},
      {"the owner updates it, all three texts", &alice, OP_PBUPDATE,
       {{YRP_KEY_PBID, "1"}, {YRP_KEY_COMPANY, "Acme AB"}, {YRP_KEY_NAME, "Ann B"}, {YRP_KEY_DESTADDR, "4612"}}, 0,
       "SELECT company, name, destaddr FROM @pbentry WHERE id=1", "Acme AB\tAnn B\t4612\n"},
      {"an update without its destination is refused", &alice, OP_PBUPDATE,
       {{YRP_KEY_PBID, "1"}, {YRP_KEY_COMPANY, "Q"}, {YRP_KEY_NAME, "Q"}}, 2,
       "SELECT company, name, destaddr FROM @pbentry WHERE id=1", "Acme AB\tAnn B\t4612\n"},
      {"the permission holder updates it", &root, OP_PBUPDATE,
       {{YRP_KEY_PBID, "3"}, {YRP_KEY_COMPANY, "R"}, {YRP_KEY_NAME, "S"}, {YRP_KEY_DESTADDR, "47"}}, 0,
       "SELECT company, name, destaddr FROM @pbentry WHERE id=3", "R\tS\t47\n"},
      {"another user removes its entry", &bob, OP_PBREMOVE, {{YRP_KEY_PBID, "3"}}, 10,
       "SELECT COUNT(*) FROM @pbentry WHERE id=3", "1\n"},
      {"the owner removes it", &alice, OP_PBREMOVE, {{YRP_KEY_PBID, "3"}}, 0,
       "SELECT COUNT(*) FROM @pbentry WHERE id=3", "0\n"},
      {"the permission holder removes another", &root, OP_PBREMOVE, {{YRP_KEY_PBID, "4"}}, 0,
       "SELECT COUNT(*) FROM @pbentry WHERE pbid=1", "1\n"},
      {"an ordinary user adds to a public book", &alice, OP_PBADD, with(entry, {{YRP_KEY_PBID, "2"}}), 10,
       "SELECT COUNT(*) FROM @pbentry WHERE pbid=2", "1\n"},
      {"an ordinary user updates a public entry", &bob, OP_PBUPDATE, with(entry, {{YRP_KEY_PBID, "2"}}), 10,
       "SELECT company FROM @pbentry WHERE id=2", "Help\n"},
      {"the permission holder adds to it", &root, OP_PBADD, with(entry, {{YRP_KEY_PBID, "2"}}), 0,
       "SELECT COUNT(*) FROM @pbentry WHERE pbid=2", "2\n"},
      {"an ordinary user creates a public book", &alice, OP_PBCREATE,
       {{YRP_KEY_PBTYPE, "1"}, {YRP_KEY_PBNAME, "mine"}}, 10, "SELECT COUNT(*) FROM @pb", "2\n"},
      {"a book without a name", &alice, OP_PBCREATE, {{YRP_KEY_PBTYPE, "0"}}, 2, "SELECT COUNT(*) FROM @pb", "2\n"},
      {"an entry without its book", &alice, OP_PBADD, entry, 2, "SELECT COUNT(*) FROM @pbentry", "3\n"},
      {"a delete without a book id", &alice, OP_PBDELETE, {}, 2, "SELECT COUNT(*) FROM @pb", "2\n"},
      {"a book id naming no book", &bob, OP_PBDELETE, {{YRP_KEY_PBID, "999"}}, 0, "SELECT COUNT(*) FROM @pb", "2\n"},
      {"an entry for a book that is not there", &bob, OP_PBADD, with(entry, {{YRP_KEY_PBID, "999"}}), 0,
       "SELECT COUNT(*) FROM @pbentry", "3\n"},
      {"another user deletes a private book", &bob, OP_PBDELETE, {{YRP_KEY_PBID, "1"}}, 10,
       "SELECT pbname FROM @pb WHERE pbid=1", "friends\n"},
      {"an ordinary user deletes a public book", &alice, OP_PBDELETE, {{YRP_KEY_PBID, "2"}}, 10,
       "SELECT pbname FROM @pb WHERE pbid=2", "support\n"},
      {"the owner deletes the book; its entries stay", &alice, OP_PBDELETE, {{YRP_KEY_PBID, "1"}}, 0,
       "SELECT (SELECT COUNT(*) FROM @pb WHERE pbid=1), (SELECT COUNT(*) FROM @pbentry WHERE pbid=1)", "0\t1\n"},
      {"the permission holder creates a public book as its owner", &root, OP_PBCREATE,
       {{YRP_KEY_PBTYPE, "1"}, {YRP_KEY_PBNAME, "news"}}, 0, "SELECT pbtype, username FROM @pb WHERE pbname='news'",
       "1\troot\n"},
  };
  for (const Case &c : cases) {
    EXPECT_EQ(c.who->call(c.op, c.request), c.rc) << c.what;
    EXPECT_EQ(sql(c.check), c.rows) << c.what;
  }
}

// Listings: without PBID an ordinary user sees their own books and the
// public ones, the permission holder all; with PBID the entries, each
// with its own id; a private book's entries only for its owner and the
// permission holder. Every reply ends with the second RETCODE.
TEST_F(PhoneBooks, ListingsAndWhoSeesThem)
{
  start_quzd();
  Session alice(port, "alice", "pw1"), bob(port, "bob", "pw2"), root(port, "root", "pw3");
  ASSERT_TRUE(alice.ok() && bob.ok() && root.ok()) << quzd.log();
  sql("INSERT INTO @pb VALUES (1, 0, 'friends', 'alice'), (2, 1, 'support', 'root'), (3, 0, 'mates', 'bob');"
      "INSERT INTO @pbentry VALUES (7, 1, 'Acme', 'Ann', '4611'), (8, 1, 'Beta', 'Bo', '4612'),"
      " (9, 2, 'Help', 'Desk', '4622')");
  struct Case {
    const char *what;
    Session *who;
    Options request;
    const char *reply;
  };
  const Case cases[] = {
      {"alice's books", &alice, {},
       "RETCODE=0 PBID=1 PBTYPE=0 PBNAME=friends PBID=2 PBTYPE=1 PBNAME=support RETCODE=0"},
      {"bob's books", &bob, {}, "RETCODE=0 PBID=2 PBTYPE=1 PBNAME=support PBID=3 PBTYPE=0 PBNAME=mates RETCODE=0"},
      {"every book", &root, {},
       "RETCODE=0 PBID=1 PBTYPE=0 PBNAME=friends PBID=2 PBTYPE=1 PBNAME=support PBID=3 PBTYPE=0 PBNAME=mates "
       "RETCODE=0"},
      {"the owner lists the entries", &alice, {{YRP_KEY_PBID, "1"}},
       "RETCODE=0 PBID=7 COMPANY=Acme NAME=Ann DESTADDR=4611 PBID=8 COMPANY=Beta NAME=Bo DESTADDR=4612 RETCODE=0"},
      {"the permission holder lists them", &root, {{YRP_KEY_PBID, "1"}},
       "RETCODE=0 PBID=7 COMPANY=Acme NAME=Ann DESTADDR=4611 PBID=8 COMPANY=Beta NAME=Bo DESTADDR=4612 RETCODE=0"},
      {"another user may not", &bob, {{YRP_KEY_PBID, "1"}}, "RETCODE=10 RETCODE=0"},
      {"a public book's entries for everyone", &bob, {{YRP_KEY_PBID, "2"}},
       "RETCODE=0 PBID=9 COMPANY=Help NAME=Desk DESTADDR=4622 RETCODE=0"},
      {"a book that is not there", &bob, {{YRP_KEY_PBID, "99"}}, "RETCODE=0 RETCODE=0"},
  };
  for (const Case &c : cases) {
    Options reply;
    c.who->call(OP_PBLIST, c.request, &reply);
    EXPECT_EQ(layout(reply), c.reply) << c.what;
  }

  // A statement that fails (its table is gone) answers the database's
  // failure first and 0 after it: a connection was there.
  sql("DROP TABLE @pbentry");
  Options reply;
  EXPECT_NE(root.call(OP_PBLIST, {{YRP_KEY_PBID, "1"}}, &reply), 0);
  ASSERT_EQ(reply.size(), 2u) << layout(reply);
  EXPECT_EQ(reply.back(), (std::pair<int, std::string>(YRP_KEY_RETCODE, "0")));
}

// Texts reach the tables as typed: quotes, backslashes and a statement
// of their own are stored, not run.
TEST_F(PhoneBooks, HostileTextsAreStoredAsTyped)
{
  start_quzd();
  Session alice(port, "alice", "pw1");
  ASSERT_TRUE(alice.ok()) << quzd.log();
  const std::string name = "O'Brien \\ x'; DROP TABLE " + prefix + "pb; --";
  const std::string company = "a\\'b\"c";
  ASSERT_EQ(alice.call(OP_PBCREATE, {{YRP_KEY_PBTYPE, "0"}, {YRP_KEY_PBNAME, name}}), 0);
  ASSERT_EQ(alice.call(OP_PBADD, {{YRP_KEY_PBID, "1"}, {YRP_KEY_COMPANY, company}, {YRP_KEY_NAME, name},
                                  {YRP_KEY_DESTADDR, "1 OR 1=1"}}),
            0);
  // A book id that is not a number is no book id.
  EXPECT_EQ(alice.call(OP_PBDELETE, {{YRP_KEY_PBID, "pbid OR 1=1"}}), 2);
  EXPECT_EQ(sql("SELECT COUNT(*) FROM @pb"), "1\n");
  quztest::ProcResult r = quztest::run_process({"mariadb", "--socket=" + db().socket(), "-uroot", "-N", "-B", "-r",
                                                "quz", "-e",
                                                with_prefix("SELECT pbname FROM @pb; SELECT company, name, destaddr "
                                                            "FROM @pbentry",
                                                            prefix)});
  EXPECT_EQ(r.out, name + "\n" + company + "\t" + name + "\t1 OR 1=1\n");
}

// With the database gone every operation answers 14 and the listing's
// first RETCODE says so; the session itself goes on.
class PhoneBooksWithoutDatabase : public PhoneBooks {
protected:
  quztest::MariaDbServer own;
  void SetUp() override { ASSERT_TRUE(own.start()) << own.error(); }
  quztest::MariaDbServer &db() override { return own; }
};

TEST_F(PhoneBooksWithoutDatabase, EveryOperationAnswersDatabaseFailure)
{
  start_quzd();
  Session alice(port, "alice", "pw1");
  ASSERT_TRUE(alice.ok()) << quzd.log();
  ASSERT_EQ(alice.call(OP_PBCREATE, {{YRP_KEY_PBTYPE, "0"}, {YRP_KEY_PBNAME, "friends"}}), 0);
  own.stop();
  const Options entry = {{YRP_KEY_PBID, "1"}, {YRP_KEY_COMPANY, "C"}, {YRP_KEY_NAME, "N"}, {YRP_KEY_DESTADDR, "4"}};
  struct Case {
    int op;
    Options request;
  } cases[] = {
      {OP_PBCREATE, {{YRP_KEY_PBTYPE, "0"}, {YRP_KEY_PBNAME, "more"}}},
      {OP_PBADD, entry},
      {OP_PBUPDATE, entry},
      {OP_PBREMOVE, {{YRP_KEY_PBID, "1"}}},
      {OP_PBDELETE, {{YRP_KEY_PBID, "1"}}},
  };
  for (const Case &c : cases)
    EXPECT_EQ(alice.call(c.op, c.request), 14) << "operation " << c.op;
  Options reply;
  EXPECT_EQ(alice.call(OP_PBLIST, {}, &reply), 14) << layout(reply);
}

} // namespace
