// The route log in SQL tables of a real MariaDB server: inserts driven by
// the option states, updates of a logged message, report statuses that
// keep a final status, look-ups, the column/option split by schema
// version, and outside text that must not change what a statement does.
#include <gtest/gtest.h>

#include <unistd.h>

#include <string>
#include <vector>

#include "dbprofile.h"
#include "dlrtype.h"
#include "dynconf3.h"
#include "mariadb_server.h"
#include "queuetype.h"
#include "routelog.h"
#include "listtype.h"
#include "threadtype.h"
#include "temp_config.h"
#include "xtime.h"
#include "../../message/routelog_writer.h"

using quztest::MariaDbServer;

namespace {

// The tables as the server's creation script leaves them at schema 46.
const char *const kTables =
    "CREATE TABLE @routelog (msgid BIGINT NOT NULL PRIMARY KEY, status INTEGER, sourceaddr VARCHAR(80),"
    " sourceaddrton INTEGER(1), sourceaddrnpi INTEGER(1), destaddr VARCHAR(80), destaddrton INTEGER(1),"
    " destaddrnpi INTEGER(1), dlrvalue INTEGER(1), username VARCHAR(20), msgtype INTEGER, charcode INTEGER,"
    " inconnector VARCHAR(32), outconnector VARCHAR(32), smscid VARCHAR(80), starttime DATETIME,"
    " startsecs BIGINT, startmsecs INTEGER, endtime DATETIME, endsecs INTEGER, endmsecs INTEGER,"
    " note VARCHAR(255), reason VARCHAR(80), npdus INTEGER DEFAULT 1, origid INTEGER, reasontext VARCHAR(255),"
    " lastdlrsecs INTEGER, lastdlrmsecs INTEGER, bufferedstatus INTEGER, charge NUMERIC(8,4),"
    " charge_cost NUMERIC(8,4), charge_reseller NUMERIC(8,4), charge_price_id INTEGER,"
    " charge_cost_price_id INTEGER, charge_reseller_price_id INTEGER, mcc SMALLINT, mnc SMALLINT,"
    " dlr_mcc SMALLINT, dlr_mnc SMALLINT);"
    "CREATE TABLE @messageoption (id BIGINT NOT NULL, optionkey INTEGER, data TEXT, INDEX (id));"
    "CREATE TABLE @messagebody (id BIGINT NOT NULL PRIMARY KEY, data MEDIUMTEXT);";

// Every '@' in the text is replaced, so the table text can use that sign only as the mark for a
// table name. With the prefix "r812_3_", "@routelog" becomes "r812_3_routelog"; an empty prefix
// just removes the marks, which is how the outage test gets plain table names.
std::string with_prefix(const std::string &text, const std::string &prefix)
{
  std::string out;
  for (char c : text) {
    if (c == '@')
      out += prefix;
    else
      out += c;
  }
  return out;
}

// The server is shared by the whole suite, while each test works on tables with a prefix of its
// own, so rows left by one test are not seen by the next. The settings a test works under are
// process-wide globals (routelogdb, globalprofile_schema, routelog_maxsize): SetUp sets them and
// TearDown puts them back.
class RouteLog : public ::testing::Test {
protected:
  static void SetUpTestSuite()
  {
    yrp_init_options();
    // The route log's writer runs on a thread of its own.
    list_add_registrar(LISTTYPE_LL, ll_register);
    kjothread_init();
    MariaDbServer &server = quztest::shared_mariadb();
    ASSERT_TRUE(server.running()) << server.error();
  }
  static void TearDownTestSuite()
  {
    yrp_options_shutdown();
    kjothread_shutdown();
  }

  // The tables are created first over the server's own query call. The configuration then names
  // the same prefix, and both db_createall and routelog_refresh must have read it before it is
  // discarded.
  void SetUp() override
  {
    // The counter separates the tests of one process and the process id separates runs on one
    // server: the third test of process 812 gets "r812_3_".
    static int serial = 0;
    prefix_ = "r" + std::to_string(getpid()) + "_" + std::to_string(++serial) + "_";
    int err = 0;
    server().query(with_prefix(kTables, prefix_), &err);
    ASSERT_EQ(err, 0);
    db_add_registrar(DB_TYPE_MYSQL, "MYSQL", db_mysql_register);
    dynconf3_t *conf = config_.build("TABLE_PREFIX=" + prefix_ + "\nROUTELOGDB=1\nDBPROFILE=main\n" +
                                     "DB main <\nTYPE=MYSQL\nHOST=127.0.0.1\nPORT=" +
                                     std::to_string(server().port()) +
                                     "\nUSERNAME=quz\nPASSWORD=quzpass\nDBNAME=quz\n>\n");
    ASSERT_NE(conf, nullptr);
    ASSERT_EQ(db_createall(conf), 0);
    routelog_refresh(conf);
    dynconf3_discard(conf);
    globalprofile = db_findprofile("main");
    ASSERT_NE(globalprofile, nullptr);
    // Set by hand to match the tables above. Code that splits options between columns and rows
    // goes by this number, not by the columns the table really has.
    globalprofile_schema = 46;
    // Confirms that the refresh took ROUTELOGDB=1 from the configuration; the tests below read SQL
    // tables and depend on it.
    ASSERT_EQ(routelogdb, 1);
  }

  void TearDown() override
  {
    routelog_destroy(); // the writer ends before the profiles go
    db_destroy();
    db_clear_registrars();
    globalprofile_schema = -1;
    // Later tests in the same process would otherwise start with the SQL form still on.
    routelogdb = 0;
    routelog_maxsize = DEFAULT_ROUTELOG_MAXSIZE;
  }

  MariaDbServer &server() { return quztest::shared_mariadb(); }

  // Inserts and updates are carried out by the writer's thread, so a query sent straight after
  // routelog_add could miss them; the sync waits until they are written. It is checked with EXPECT
  // because ASSERT cannot be used in a function that returns a value. The tests expect a NULL
  // column as the text "NULL" and a missing row as empty text.
  std::string col(int64_t id, const std::string &column)
  {
    EXPECT_EQ(routelog_sync(30000), 0);
    return server().value("SELECT " + column + " FROM " + prefix_ + "routelog WHERE msgid=" + std::to_string(id));
  }
  // The default condition "1" is true for every row, so count("routelog") gives the size of the
  // whole table.
  std::string count(const std::string &table, const std::string &where = "1")
  {
    EXPECT_EQ(routelog_sync(30000), 0);
    return server().value("SELECT COUNT(*) FROM " + prefix_ + table + " WHERE " + where);
  }
  std::string option_row(int64_t id, int key)
  {
    EXPECT_EQ(routelog_sync(30000), 0);
    return server().value("SELECT data FROM " + prefix_ + "messageoption WHERE id=" + std::to_string(id) +
                          " AND optionkey=" + std::to_string(key));
  }

  // A message as the intake leaves it.
  QE *message(int64_t id)
  {
    // A fixed creation time lets the tests compare start times with constants. The caller owns the
    // entry and frees it with qe_free0. The character code is left unset here, which the insert
    // and look-up tests rely on.
    QE *qe = qe_create_at(1700000000);
    qe_setid(qe, id, nullptr);
    qe_option_replacetime(qe, YRP_KEY_STARTSECS, 1700000000);
    qe_option_replaceint(qe, YRP_KEY_STARTMSECS, 250);
    qe_option_replace(qe, YRP_KEY_SOURCEADDR, "4711");
    qe_option_replace(qe, YRP_KEY_DESTADDR, "4917012345");
    qe_option_replace(qe, YRP_KEY_CONNECTOR, "smppin");
    qe_option_replace(qe, YRP_KEY_USERNAME, "alice");
    return qe;
  }

  // Set anew in SetUp and put in front of the table name in each query of the fixture's tests; the
  // same text goes to the route log as TABLE_PREFIX.
  std::string prefix_;
  quztest::TempConfig config_;
};

// Expected values are written as literals, so they pin the numbers stored in the database: a
// renumbered YRP_STATUS_QUEUED would fail the check for "8" although the code still agreed with
// itself.
TEST_F(RouteLog, InsertWritesColumnsOptionsAndBody)
{
  QE *qe = message(1000000000000001LL);
  qe_option_replace(qe, YRP_KEY_MESSAGE, "Hi!");
  qe_option_replace(qe, YRP_KEY_SUBJECT, "greeting");
  qe_option_replaceint(qe, YRP_KEY_DLR, 1);
  // The two trailing arguments ask for the option and body rows; with both at 0, as in
  // TablesSwitchedOffPerConnector, only the routelog row is written.
  routelog_add(qe, YRP_STATUS_QUEUED, "ucpout", 1, 1);

  int64_t id = 1000000000000001LL;
  EXPECT_EQ(col(id, "status"), "8");
  EXPECT_EQ(col(id, "sourceaddr"), "4711");
  EXPECT_EQ(col(id, "destaddr"), "4917012345");
  EXPECT_EQ(col(id, "inconnector"), "smppin");
  EXPECT_EQ(col(id, "outconnector"), "ucpout");
  EXPECT_EQ(col(id, "username"), "alice");
  EXPECT_EQ(col(id, "dlrvalue"), "1");
  EXPECT_EQ(col(id, "msgtype"), "1");
  EXPECT_EQ(col(id, "charcode"), "0"); // not set: 0
  EXPECT_EQ(col(id, "startsecs"), "1700000000");
  EXPECT_EQ(col(id, "startmsecs"), "250");
  // DATETIME carries no time zone, and unix_timestamp reads it in that of the session. The value
  // equals startsecs only if the writing side used the same zone.
  EXPECT_EQ(col(id, "unix_timestamp(starttime)"), "1700000000");
  EXPECT_EQ(option_row(id, YRP_KEY_SUBJECT), "greeting");
  // Rows only for options without a column: SUBJECT and the queue priority.
  EXPECT_EQ(routelog_sync(30000), 0);
  // Listing all keys of the message, rather than asking for one, also catches an extra row for an
  // option that already has a column. The ORDER BY makes the joined text independent of the insert
  // order.
  EXPECT_EQ(server().value("SELECT GROUP_CONCAT(optionkey ORDER BY optionkey) FROM " + prefix_ +
                           "messageoption WHERE id=" + std::to_string(id)),
            "111,118");
  // The body is stored as hexadecimal digits: 'H' is 48, 'i' is 69 and '!' is 21, which gives
  // 486921.
  EXPECT_EQ(server().value("SELECT data FROM " + prefix_ + "messagebody WHERE id=" + std::to_string(id)), "486921");
  qe_free0(qe);
}

// A message whose character code is set gets its row with that code (the
// code is not also added as the 0 of an unset one).
TEST_F(RouteLog, InsertKeepsASetCharacterCode)
{
  for (int code : {0, 1, 8}) {
    // msgid is the primary key, so each code needs an id of its own: 3000, 3001 and 3008.
    int64_t id = 3000 + code;
    QE *qe = message(id);
    qe_option_replaceint(qe, YRP_KEY_CHARCODE, code);
    routelog_add(qe, YRP_STATUS_QUEUED, "ucpout", 1, 1);
    EXPECT_EQ(col(id, "charcode"), std::to_string(code)) << code;
    // A server refuses an INSERT that names a column twice, so a code added twice would lose the
    // whole row. Reading a second column back shows that the row is there.
    EXPECT_EQ(col(id, "destaddr"), "4917012345") << code;
    qe_free0(qe);
  }
}

TEST_F(RouteLog, TablesSwitchedOffPerConnector)
{
  QE *qe = message(2);
  qe_option_replace(qe, YRP_KEY_MESSAGE, "secret");
  qe_option_replace(qe, YRP_KEY_SUBJECT, "s");
  routelog_add(qe, YRP_STATUS_QUEUED, nullptr, 0, 0);
  EXPECT_EQ(count("routelog"), "1");
  EXPECT_EQ(count("messageoption"), "0");
  EXPECT_EQ(count("messagebody"), "0");
  // No out connector is stored as NULL, not as empty text.
  EXPECT_EQ(col(2, "outconnector"), "NULL");
  qe_free0(qe);
}

TEST_F(RouteLog, EdgesOfTheInsert)
{
  // No DESTADDR: an empty column; a UDH: a hexadecimal option row; a
  // tunnelled report: no row at all.
  QE *nodest = message(3);
  qe_option_delete(nodest, YRP_KEY_DESTADDR);
  // These six bytes must come back from the option row as twelve upper-case digits, in the same
  // order and with the leading zeros kept.
  const unsigned char udh[] = {0x05, 0x00, 0x03, 0x2a, 0x02, 0x01};
  int consumed = 0;
  ASSERT_NE(qe_update_udh(nodest, udh, &consumed, sizeof udh, 0), nullptr);
  routelog_add(nodest, YRP_STATUS_QUEUED, nullptr, 1, 1);
  EXPECT_EQ(col(3, "destaddr"), "");
  EXPECT_EQ(option_row(3, YRP_KEY_UDH), "0500032A0201");

  QE *tunnel = message(4);
  qe_option_replaceint(tunnel, YRP_KEY_MSGTYPE, YRP_MSGTYPE_TUNNEL_DLR);
  routelog_add(tunnel, YRP_STATUS_QUEUED, nullptr, 1, 1);
  EXPECT_EQ(count("routelog", "msgid=4"), "0");
  qe_free0(nodest);
  qe_free0(tunnel);
}

// The table has the mcc column in both cases, so only globalprofile_schema decides. At 39 the
// column stays NULL and the code goes to an option row; at 40 the column holds 262 and there is no
// row. The two cases sit on either side of the change.
TEST_F(RouteLog, NetworkCodesFollowTheSchemaVersion)
{
  struct Case {
    int schema;
    std::string column;
    std::string row;
  };
  const Case cases[] = {{39, "NULL", "262"}, {40, "262", ""}};
  int64_t id = 10;
  for (const Case &c : cases) {
    // The checks at the end of a pass sync with the writer, so no write of the previous schema is
    // still waiting when the global changes.
    globalprofile_schema = c.schema;
    QE *qe = message(id);
    qe_option_replaceint(qe, YRP_KEY_MCC, 262);
    routelog_add(qe, YRP_STATUS_QUEUED, nullptr, 1, 1);
    EXPECT_EQ(col(id, "mcc"), c.column) << "schema " << c.schema;
    EXPECT_EQ(option_row(id, YRP_KEY_MCC), c.row) << "schema " << c.schema;
    qe_free0(qe);
    id++;
  }
}

// The same entry is used throughout, because its option states carry what has been logged from one
// call to the next. The steps build on each other: status 8 becomes 3, then 1, and must then stay
// at 1.
TEST_F(RouteLog, LoggedMessageIsUpdatedWithWhatChanged)
{
  QE *qe = message(20);
  qe_option_replace(qe, YRP_KEY_SUBJECT, "first");
  qe_option_replace(qe, YRP_KEY_NOTE, "n1");
  qe_option_replace(qe, YRP_KEY_MESSAGE, "one");
  routelog_add(qe, YRP_STATUS_QUEUED, "out1", 1, 1);

  // A second add of a logged entry updates its row.
  qe_option_replace(qe, YRP_KEY_REASON, "busy");
  qe_option_replace(qe, YRP_KEY_SUBJECT, "second");
  qe_option_replace(qe, YRP_KEY_MESSAGE, "two");
  // NOTE has a column, so deleting it must set that column to NULL; SUBJECT, deleted further down,
  // has a row, which must disappear instead.
  qe_option_delete(qe, YRP_KEY_NOTE);
  qe_option_replace(qe, YRP_KEY_KEYWORD, "kw");
  routelog_add(qe, YRP_STATUS_FAILED, "out2", 1, 1);
  EXPECT_EQ(count("routelog"), "1");
  EXPECT_EQ(col(20, "status"), "3");
  EXPECT_EQ(col(20, "reason"), "busy");
  EXPECT_EQ(col(20, "note"), "NULL");
  EXPECT_EQ(col(20, "outconnector"), "out2");
  EXPECT_EQ(option_row(20, YRP_KEY_SUBJECT), "second");
  EXPECT_EQ(option_row(20, YRP_KEY_KEYWORD), "kw");
  EXPECT_EQ(routelog_sync(30000), 0);
  // The body was replaced, not appended to: "two" is 74 77 6F.
  EXPECT_EQ(server().value("SELECT data FROM " + prefix_ + "messagebody WHERE id=20"), "74776F");

  // Deleted options lose their rows; the body goes with its option.
  qe_option_delete(qe, YRP_KEY_SUBJECT);
  qe_option_delete(qe, YRP_KEY_MESSAGE);
  routelog_update(qe, YRP_STATUS_DELIVERED, nullptr, 1, 1);
  EXPECT_EQ(col(20, "status"), "1");
  EXPECT_EQ(count("messageoption", "id=20 AND optionkey=" + std::to_string(YRP_KEY_SUBJECT)), "0");
  EXPECT_EQ(count("messagebody", "id=20"), "0");

  // A final status stays against later statuses of 9 and above.
  routelog_update(qe, YRP_STATUS_ORPHANED, nullptr, 1, 1);
  EXPECT_EQ(col(20, "status"), "1");
  qe_free0(qe);
}

// Reports name the message by its id text and need no queue entry. The unknown status must not
// replace the stored 1, yet the report's other values are still written. An expired status, stored
// as 5, does replace it, so one final status can give way to another.
TEST_F(RouteLog, ReportStatusKeepsAFinalStatus)
{
  QE *qe = message(30);
  routelog_add(qe, YRP_STATUS_DELIVERED, nullptr, 1, 1);
  dlrinfo_t info{};
  info.status = YRP_STATUS_UNKNOWN;
  info.bufferedstatus = 7;
  info.npdus = 2;
  routelog_updatestatus("30", &info);
  EXPECT_EQ(col(30, "status"), "1");
  EXPECT_NE(col(30, "lastdlrsecs"), "NULL");
  EXPECT_EQ(col(30, "bufferedstatus"), "7");
  EXPECT_EQ(col(30, "npdus"), "2");

  info.status = YRP_STATUS_EXPIRED;
  // -1 means that the report says nothing about this value, so the 7 from the first report has to
  // stay.
  info.bufferedstatus = -1;
  info.npdus = -1;
  routelog_updatestatus("30", &info);
  EXPECT_EQ(col(30, "status"), "5");
  EXPECT_EQ(col(30, "bufferedstatus"), "7");
  qe_free0(qe);
}

TEST_F(RouteLog, FindReadsTheTraceBack)
{
  QE *qe = message(40);
  qe_option_replace(qe, YRP_KEY_SMSCID, "abc");
  qe_option_replace(qe, YRP_KEY_REASONTEXT, "fine");
  routelog_add(qe, YRP_STATUS_QUEUED, "ucpout", 1, 1);
  // Freed before anything has waited for the writer, so an insert still on its way must not depend
  // on the entry. What the look-up returns can then only come from the route log.
  qe_free0(qe);

  // There is no sync before this call: the look-up itself has to see a message that was logged
  // just before.
  routelogentry_t *e = routelog_find("40");
  ASSERT_NE(e, nullptr);
  EXPECT_STREQ(e->id, "40");
  EXPECT_EQ(yrp_oh_getint(&e->oh, YRP_KEY_STATUS, -1), YRP_STATUS_QUEUED);
  EXPECT_STREQ(yrp_oh_get(&e->oh, YRP_KEY_USERNAME), "alice");
  EXPECT_STREQ(yrp_oh_get(&e->oh, YRP_KEY_SMSCID), "abc");
  EXPECT_STREQ(yrp_oh_get(&e->oh, YRP_KEY_CONNECTOR), "smppin");
  EXPECT_STREQ(yrp_oh_get(&e->oh, YRP_KEY_OUTCONNECTOR), "ucpout");
  EXPECT_STREQ(yrp_oh_get(&e->oh, YRP_KEY_REASONTEXT), "fine");
  EXPECT_EQ(yrp_oh_gettime(&e->oh, YRP_KEY_STARTSECS, 0), 1700000000);
  // The code was never set, but the insert stores 0 for it, so it comes back as an option with the
  // value 0. A NULL column, as with REASON below, comes back as no option at all.
  EXPECT_EQ(yrp_oh_getint(&e->oh, YRP_KEY_CHARCODE, -1), 0);
  EXPECT_EQ(yrp_oh_get(&e->oh, YRP_KEY_REASON), nullptr); // NULL column: no option
  // Inserts and updates go by the option states, so values read from the tables must come back
  // marked as saved and not as changes.
  EXPECT_EQ(yrp_option_get0(&e->oh, YRP_KEY_STATUS)->state, YRP_STATE_SAVED);
  routelogentry_free(e);

  EXPECT_EQ(routelog_find("41"), nullptr);
  EXPECT_EQ(routelog_find(nullptr), nullptr);
}

TEST_F(RouteLog, OutsideTextCannotChangeTheStatements)
{
  // Values are quoted by the driver: quotes and backslashes are stored
  // as they are.
  QE *qe = message(50);
  // The stored text ends in a single backslash. Left unescaped, it would swallow the closing quote
  // of the SQL string; the apostrophe would end the string too early.
  qe_option_replace(qe, YRP_KEY_SOURCEADDR, "O'Hara\\");
  qe_option_replace(qe, YRP_KEY_SUBJECT, "x'); DROP TABLE t; --");
  routelog_add(qe, YRP_STATUS_QUEUED, "it's", 1, 1);
  EXPECT_EQ(col(50, "sourceaddr"), "O'Hara\\");
  EXPECT_EQ(col(50, "outconnector"), "it's");
  EXPECT_EQ(option_row(50, YRP_KEY_SUBJECT), "x'); DROP TABLE t; --");
  // A second row to watch: a condition widened by "OR 1=1" would reach message 51 as well as 50.
  QE *other = message(51);
  routelog_add(other, YRP_STATUS_QUEUED, nullptr, 1, 1);

  // Ids named from outside must look like ids; nothing is run otherwise.
  dlrinfo_t info{};
  info.status = YRP_STATUS_FAILED;
  info.bufferedstatus = -1;
  info.npdus = -1;
  // "0x32" is 50 in hexadecimal, which SQL could take as the number of the stored message, and the
  // last id has 21 digits, one more than an id may have.
  for (const char *id : {"50' OR '1'='1", "50 OR 1=1", "0x32", "", "123456789012345678901"}) {
    routelog_updatestatus(id, &info);
    EXPECT_EQ(routelog_find(id), nullptr) << id;
  }
  // YRP_STATUS_FAILED is stored as 3, so a single row with that status would mean that one of the
  // refused ids had been used in an update.
  EXPECT_EQ(count("routelog", "status=3"), "0");
  EXPECT_EQ(count("routelog"), "2");
  qe_free0(qe);
  qe_free0(other);
}

// Needs no database. An id is either 1 to 20 decimal digits or the 36-character form with hyphens
// at fixed places. Two of the refused texts are 36 characters long as well, one with a hyphen
// missing and one ending in a quote, so a check of the length alone would not pass.
TEST(RouteLogIds, WhatCountsAsAnId)
{
  struct Case {
    const char *id;
    int valid;
  };
  const Case cases[] = {
      {"1", 1},
      {"1000000000000042", 1},
      {"12345678901234567890", 1},
      {"123456789012345678901", 0},
      {"0f8fad5b-d9cb-469f-a165-70867728950e", 1},
      {"0f8fad5b-d9cb-469f-a165-70867728950", 0},
      {"0f8fad5bd9cb-469f-a165-70867728950e0", 0},
      {"0f8fad5b-d9cb-469f-a165-70867728950'", 0},
      {"", 0},
      {nullptr, 0},
      {"12 ", 0},
      {"-1", 0},
  };
  for (const Case &c : cases)
    EXPECT_EQ(routelog_valid_id(c.id), c.valid) << (c.id != nullptr ? c.id : "NULL");
}

TEST(RouteLogSettings, SizeAndSqlForm)
{
  quztest::TempConfig config;
  struct Case {
    std::string cfg;
    int size;
    int db;
  };
  // The order matters: the last case follows one with ROUTELOGDB=1 and expects 0, so a refresh
  // must reset the setting when the key is absent. With the SQL form on, a size of 0 is raised to
  // 100.
  const Case cases[] = {
      {"", DEFAULT_ROUTELOG_MAXSIZE, 0},
      {"ROUTELOGSIZE=0\n", 0, 0},
      {"ROUTELOGSIZE=0\nROUTELOGDB=1\n", 100, 1}, // the SQL form is on regardless
      {"ROUTELOGSIZE=5000\n", 5000, 0},
  };
  for (const Case &c : cases) {
    dynconf3_t *conf = config.build(c.cfg);
    ASSERT_NE(conf, nullptr) << c.cfg;
    routelog_refresh(conf);
    EXPECT_EQ(routelog_maxsize, c.size) << c.cfg;
    EXPECT_EQ(routelogdb, c.db) << c.cfg;
    dynconf3_discard(conf);
  }

  // Without a global database profile the SQL form is switched off at
  // start-up, and the local store takes over.
  // (The local store's files go to the test's directory.)
  dbprofile_t *saved = globalprofile;
  char *saved_spool = spooldir;
  // The pointer borrows the text held by config, so spooldir has to be put back before config goes
  // out of scope.
  spooldir = const_cast<char *>(config.dir().c_str());
  globalprofile = nullptr;
  routelogdb = 1;
  routelog_load();
  EXPECT_EQ(routelogdb, 0);
  // Runs while spooldir still names the test's directory, so the local store is closed before the
  // old path returns.
  routelog_destroy();
  globalprofile = saved;
  spooldir = saved_spool;
  routelog_maxsize = DEFAULT_ROUTELOG_MAXSIZE;
}

} // namespace

// The database goes away while messages are logged, sent and reported,
// and comes back: every write made meanwhile is kept and written once it
// is back, none of them twice (messageoption has no key that would refuse
// a second copy, so a repeated batch shows there).
TEST(RouteLogOutage, WritesMadeWhileTheDatabaseIsAwayAreWrittenOnceWhenItIsBack)
{
  // This test stops and restarts its database, so it starts a server of its own instead of the
  // shared one, and it does the set-up that the fixture does for the other tests.
  yrp_init_options();
  list_add_registrar(LISTTYPE_LL, ll_register);
  kjothread_init();
  MariaDbServer server;
  ASSERT_TRUE(server.start()) << server.error();
  int err = 0;
  server.query(with_prefix(kTables, "") +
                   "CREATE TABLE quzsystem (keyname VARCHAR(64) NOT NULL, value VARCHAR(255), UNIQUE (keyname));",
               &err);
  ASSERT_EQ(err, 0);
  db_add_registrar(DB_TYPE_MYSQL, "MYSQL", db_mysql_register);
  quztest::TempConfig config;
  dynconf3_t *conf = config.build("NODEID=4\nROUTELOGDB=1\nDBPROFILE=main\nDB main <\nTYPE=MYSQL\nHOST=127.0.0.1\n"
                                  "PORT=" + std::to_string(server.port()) +
                                  "\nUSERNAME=quz\nPASSWORD=quzpass\nDBNAME=quz\nINSTANCES=4\n>\n");
  ASSERT_NE(conf, nullptr);
  ASSERT_EQ(db_createall(conf), 0);
  routelog_refresh(conf);
  dynconf3_discard(conf);
  globalprofile = db_findprofile("main");
  ASSERT_NE(globalprofile, nullptr);
  globalprofile_schema = 46;

  // Keeps the entries for the updates during the outage. Ids are added in order from 1, so sent[i]
  // holds the message with id i + 1.
  std::vector<QE *> sent;
  auto add = [&](int64_t id) {
    QE *qe = qe_create_at(1700000000);
    qe_setid(qe, id, nullptr);
    qe_option_replacetime(qe, YRP_KEY_STARTSECS, 1700000000);
    qe_option_replace(qe, YRP_KEY_DESTADDR, "4917012345");
    qe_option_replace(qe, YRP_KEY_SUBJECT, ("s" + std::to_string(id)).c_str());
    qe_option_replace(qe, YRP_KEY_MESSAGE, "text");
    routelog_add(qe, YRP_STATUS_QUEUED, "out", 1, 1);
    sent.push_back(qe);
  };
  for (int64_t id = 1; id <= 20; id++)
    add(id);
  // The first 20 messages must be in the tables before the server stops; only then are the later
  // writes to them updates of existing rows, while 21 to 40 are inserts made wholly during the
  // outage.
  ASSERT_EQ(routelog_sync(30000), 0);

  ASSERT_TRUE(server.halt());
  // Meanwhile: 20 more messages, the first 20 sent, and their reports.
  for (int64_t id = 21; id <= 40; id++)
    add(id);
  for (int i = 0; i < 20; i++) {
    qe_option_replace(sent[i], YRP_KEY_REASON, "sent");
    // For each message the update comes before its report. The final check wants both the reason
    // 'sent' and status 1, so the kept writes have to be applied in such a way that the report's
    // status wins.
    routelog_update(sent[i], YRP_STATUS_INPROCESS, nullptr, 1, 1);
    dlrinfo_t info{};
    info.status = YRP_STATUS_DELIVERED;
    info.bufferedstatus = -1;
    routelog_updatestatus(std::to_string(i + 1).c_str(), &info);
  }
  // The writer has found the database away and keeps what it was given.
  for (int i = 0; i < 600 && !routelog_writer_in_outage(); i++)
    usleep(100 * 1000);
  // The loop above gives the writer up to 600 times 100 ms, about a minute, to notice. Without
  // this check the server could be resumed before any write had failed, and the test would prove
  // nothing.
  ASSERT_TRUE(routelog_writer_in_outage());
  // With a wait of 0 the call must report that writes are still pending.
  EXPECT_NE(routelog_sync(0), 0);

  ASSERT_TRUE(server.resume());
  bool written = false;
  for (int i = 0; i < 600 && !written; i++) {
    // A failed sync is no error yet, as the writer may still be reconnecting; the loop tries again
    // up to 600 times and stops at the first success.
    written = routelog_sync(1000) == 0;
    if (!written)
      usleep(100 * 1000);
  }
  ASSERT_TRUE(written);
  EXPECT_EQ(server.value("SELECT COUNT(*) FROM routelog"), "40");
  EXPECT_EQ(server.value("SELECT COUNT(*) FROM routelog WHERE msgid <= 20 AND status = 1 AND reason = 'sent'"), "20");
  EXPECT_EQ(server.value("SELECT COUNT(*) FROM routelog WHERE msgid > 20 AND status = 8"), "20");
  EXPECT_EQ(server.value("SELECT COUNT(*) FROM messagebody"), "40");
  EXPECT_EQ(server.value("SELECT COUNT(*) FROM messageoption WHERE optionkey = " + std::to_string(YRP_KEY_SUBJECT)),
            "40");
  // The difference between all rows and the distinct pairs of id and key is the number of surplus
  // copies: 40 subject rows written twice would add 40 here.
  EXPECT_EQ(server.value("SELECT COUNT(*) - COUNT(DISTINCT id, optionkey) FROM messageoption"), "0");
  // The key ends in the NODEID of the configuration, 4. The query gives "1" only if that row
  // exists and its value contains a dot.
  EXPECT_EQ(server.value("SELECT value LIKE '%.%' FROM quzsystem WHERE keyname = 'routelog_batch_4'"), "1");

  // The writer ends first, then the entries are freed, and the database profiles go last, since
  // the writer works through them.
  routelog_destroy();
  for (QE *qe : sent)
    qe_free0(qe);
  db_destroy();
  db_clear_registrars();
  globalprofile = nullptr;
  globalprofile_schema = -1;
  routelogdb = 0;
  routelog_maxsize = DEFAULT_ROUTELOG_MAXSIZE;
  kjothread_shutdown();
  yrp_options_shutdown();
}
