// Configuration held in the database, against a real MariaDB: the tables
// written out as dated directories of configuration files, read back into
// a configuration, "lastok", the system-table row, the refusal of rows that
// could break a line or name unknown keys, and the --initdbconfig import.
#include <fstream>
#include <gtest/gtest.h>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "answer_text.h"
#include "dbconfig.h"
#include "dbprofile.h"
#include "dynconf3.h"
#include "mariadb_server.h"
#include "temp_config.h"
#include "xtime.h"

namespace {

using quztest::read_file;

// The @ before each table name is a placeholder that with_prefix turns into the test's own prefix.
// Options refer to their connector by connectorid alone, with no foreign key, so a test can add
// options in any order and must choose matching ids itself.
const char *const kTables = R"(
CREATE TABLE @quzsystem (keyname VARCHAR(64) PRIMARY KEY, value VARCHAR(255));
CREATE TABLE @cfg_general (keyname VARCHAR(64), value TEXT, keyorder INT DEFAULT 0, updated DATETIME);
CREATE TABLE @cfg_connectors (id INT AUTO_INCREMENT PRIMARY KEY, name VARCHAR(64), note TEXT,
  connector_order INT DEFAULT 0, disabled INT DEFAULT 0, updated DATETIME);
CREATE TABLE @cfg_connectoroptions (connectorid INT, keyorder INT DEFAULT 0, keyname VARCHAR(64), value TEXT,
  note TEXT, disabled INT DEFAULT 0, updated DATETIME);
CREATE TABLE @cfg_plugins (id INT AUTO_INCREMENT PRIMARY KEY, name VARCHAR(64), instances VARCHAR(16), `offset` INT DEFAULT 0,
  library VARCHAR(255), config VARCHAR(255), note TEXT, dbprofile VARCHAR(64), disabled INT DEFAULT 0, updated DATETIME);
CREATE TABLE @cfg_satpools (id INT AUTO_INCREMENT PRIMARY KEY, name VARCHAR(64), threaded INT DEFAULT 0,
  quoted_reply INT DEFAULT 0, ignore_destaddr INT DEFAULT 0, random INT DEFAULT 0, expire INT DEFAULT 0,
  addressrange VARCHAR(255), note TEXT, softfail INT DEFAULT 0, disabled INT DEFAULT 0, updated DATETIME);
)";

// Replaces every @ in the text, also inside quoted data, so test rows can't hold one. Each search
// starts again from the beginning, which ends only because the prefix has no @ of its own. With
// prefix c812_1_, "@cfg_general" becomes "c812_1_cfg_general".
std::string with_prefix(std::string sql, const std::string &prefix)
{
  for (size_t pos; (pos = sql.find('@')) != std::string::npos;)
    sql.replace(pos, 1, prefix);
  return sql;
}

class DbConfig : public ::testing::Test {
protected:
  // Reaches the shared server once before the first test. Whether it runs is checked in SetUp,
  // where a failed ASSERT fails the test itself.
  static void SetUpTestSuite() { quztest::shared_mariadb(); }

  void SetUp() override
  {
    ASSERT_TRUE(server().running()) << server().error();
    // Counts over the whole process. Together with the process id it gives each test fresh table
    // names, which matters because TearDown drops no tables.
    static int serial = 0;
    prefix_ = "c" + std::to_string(getpid()) + "_" + std::to_string(++serial) + "_";
    int err = 0;
    server().query(with_prefix(kTables, prefix_), &err);
    ASSERT_EQ(err, 0);
    // The driver is registered before db_createall, since the configuration names it with
    // TYPE=MYSQL.
    db_add_registrar(DB_TYPE_MYSQL, "MYSQL", db_mysql_register);
    dynconf3_t *conf = build("");
    ASSERT_NE(conf, nullptr);
    ASSERT_EQ(db_createall(conf), 0);
    // The configuration can go here: the profile is looked up by name afterwards and doesn't need
    // it.
    dynconf3_discard(conf);
    globalprofile = db_findprofile("main");
    ASSERT_NE(globalprofile, nullptr);
    // Set by hand because no version check runs here and the fixture's system table has no schema
    // row to read.
    globalprofile_schema = 46;
  }

  // Resets the process-wide state from SetUp, so that no pointer to a destroyed profile or old
  // schema number reaches the next test.
  void TearDown() override
  {
    db_destroy();
    db_clear_registrars();
    globalprofile = nullptr;
    globalprofile_schema = -1;
  }

  // The extra text lands between the top-level keys and the DB section, so it may hold keys or
  // whole sections. It must end with a newline, or its last line would run into "DB main <". The
  // caller discards the result.
  dynconf3_t *build(const std::string &extra)
  {
    return config_.build("TABLE_PREFIX=" + prefix_ + "\nDBPROFILE=main\n" + extra + "DB main <\nTYPE=MYSQL\nHOST=127.0.0.1\nPORT=" +
                         std::to_string(server().port()) + "\nUSERNAME=quz\nPASSWORD=quzpass\nDBNAME=quz\n>\n");
  }

  // Runs one or more statements separated by semicolons. A failed ASSERT leaves only this helper,
  // so the calling test carries on after it.
  void sql(const std::string &s)
  {
    int err = 0;
    server().query(with_prefix(s, prefix_), &err);
    ASSERT_EQ(err, 0) << s;
  }

  /* Writes the tables out; the directory name, "" when none. */
  std::string load(int expect_rc = 0)
  {
    // The name is copied out before the buffer is freed. The check is an EXPECT because ASSERT
    // can't be used in a function that returns a value.
    vbuf_t name;
    vbuf_init0(&name);
    EXPECT_EQ(dynconf_load_from_db(&name), expect_rc);
    std::string n = vbuf_notnull(&name);
    vbuf_freeptr(&name);
    return n;
  }

  std::string dir(const std::string &name) { return config_.dir() + "/dbconfig/" + name; }

  quztest::MariaDbServer &server() { return quztest::shared_mariadb(); }
  std::string prefix_;
  quztest::TempConfig config_;
};

TEST_F(DbConfig, TablesBecomeFilesThatReadBackAsConfiguration)
{
  // The connector "off" and the option SYSTEMTYPE are disabled, so neither may show up in the
  // files, nor may the enabled option that belongs to "off".
  sql("INSERT INTO @cfg_connectors (id, name, note, connector_order, updated) VALUES "
      "(1, 'smsc1', 'first line\nsecond line', 1, '2026-01-02 03:04:05'), (2, 'off', NULL, 2, NOW()), (3, 'http1', NULL, 3, NULL);"
      "UPDATE @cfg_connectors SET disabled=1 WHERE name='off';"
      "INSERT INTO @cfg_connectoroptions (connectorid, keyorder, keyname, value, note, disabled) VALUES "
      "(1, 1, 'PROTOCOL', 'SMPP', 'the wire', 0), (1, 2, 'KEEPALIVE', '30', NULL, 0), (1, 3, 'SYSTEMTYPE', 'x', NULL, 1),"
      "(2, 1, 'PROTOCOL', 'SMPP', NULL, 0), (3, 1, 'PROTOCOL', 'HTTP', NULL, 0);"
      "INSERT INTO @cfg_general (keyname, value, keyorder) VALUES ('NODEID', '4', 1);"
      "INSERT INTO @cfg_plugins (name, instances, `offset`, library, config, note, dbprofile) VALUES "
      "('p1', '2', 3, 'p1.so', 'p1.cfg', NULL, NULL);"
      "INSERT INTO @cfg_satpools (name, threaded, random, expire, addressrange) VALUES ('pool', 1, 1, 60, '4670000-4670099');");
  config_.write("p1.so", ""); // the plugin library must exist to be read back
  std::string name = load();
  ASSERT_FALSE(name.empty());
  EXPECT_EQ(name.size(), 19u) << name; // YYYY-MM-DD_HH:MM:SS
  // Each line of a note gets its own # mark; otherwise "second line" would stand in the file as
  // configuration. An option's note goes above its key.
  EXPECT_EQ(read_file(dir(name) + "/connectors.cfg"),
            "# first line\n# second line\nCONNECTOR smsc1 <\n# the wire\nPROTOCOL=SMPP\nKEEPALIVE=30\n>\n\n"
            "CONNECTOR http1 <\nPROTOCOL=HTTP\n>\n\n");
  EXPECT_EQ(read_file(dir(name) + "/general.cfg"), "NODEID=4\n");
  EXPECT_EQ(read_file(dir(name) + "/plugins.cfg"), "PLUGIN p1 <\nINSTANCES=2\nOFFSET=3\nLIBRARY=p1.so\nCONFIG=p1.cfg\n>\n\n");
  // Flags set to 1 become bare keys and those left at 0 give no line, so QUOTED_REPLY and SOFTFAIL
  // are absent here.
  EXPECT_EQ(read_file(dir(name) + "/satpools.cfg"), "SATPOOL pool <\nTHREADED\nRANDOM\nEXPIRE=60\nADDRESSRANGE=4670000-4670099\n>\n\n");
  struct stat st;
  ASSERT_EQ(stat(dir(name).c_str(), &st), 0);
  // Connector options can include passwords, so the directory and its files are open to their
  // owner only.
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(stat((dir(name) + "/connectors.cfg").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // This configuration starts without connectors or pools, so whatever is found below was read
  // from the directory.
  dynconf3_t *conf = build("");
  ASSERT_NE(conf, nullptr);
  vbuf_t n;
  vbuf_init0(&n);
  vbuf_append(&n, name.c_str());
  EXPECT_EQ(dynconf_read_dbconfig(conf, &n), 0);
  conf_section_t *s = dynconf3_find_section(conf, CONF_SECTION_CONNECTOR, "smsc1");
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(dynconf3_section_get_long_value(s, CONF_CONNECTOR_KEEPALIVE, 0), 30);
  EXPECT_EQ(dynconf3_find_section(conf, CONF_SECTION_CONNECTOR, "off"), nullptr);
  EXPECT_NE(dynconf3_find_section(conf, CONF_SECTION_SATPOOL, "pool"), nullptr);
  EXPECT_EQ(dynconf3_get_long_value(conf, CONF_NODEID, 0), 4);

  // Unchanged tables: the directory is there, nothing is written again.
  std::ofstream(dir(name) + "/general.cfg") << "NODEID=5\n";
  EXPECT_EQ(load(), name);
  // The changed NODEID is a marker: had the file been written again, it would be back to 4.
  EXPECT_EQ(read_file(dir(name) + "/general.cfg"), "NODEID=5\n");

  // lastok and the system table record the good directory.
  dynconf_update_lastok(&n);
  // readlink adds no terminating zero. The zeroed array and the size of one less than the array
  // keep the string terminated.
  char target[256] = {0};
  ASSERT_GT(readlink(dir("lastok").c_str(), target, sizeof target - 1), 0);
  EXPECT_EQ(std::string(target), name);
  // The row's key ends in the node id. conf was read before general.cfg was changed to 5, so it
  // still has 4 and the key is dbconfig_lastok_4.
  dynconf3_update_dbconfig(conf, &n);
  dynconf3_update_dbconfig(conf, &n); // a second time updates the row
  EXPECT_EQ(server().value("SELECT value FROM " + prefix_ + "quzsystem WHERE keyname='dbconfig_lastok_4'"), name);
  vbuf_freeptr(&n);
  dynconf3_discard(conf);

  // Without a name, the last good directory is read.
  conf = build("");
  EXPECT_EQ(dynconf_read_dbconfig(conf, nullptr), 0);
  EXPECT_NE(dynconf3_find_section(conf, CONF_SECTION_CONNECTOR, "smsc1"), nullptr);
  dynconf3_discard(conf);
}

TEST_F(DbConfig, EmptyOrUnreachableTables)
{
  // No change time anywhere: nothing written, and without lastok the
  // apply goes on with server.cfg alone.
  EXPECT_EQ(load(0), "");
  dynconf3_t *conf = build("");
  EXPECT_EQ(dynconf_read_dbconfig(conf, nullptr), 0);
  vbuf_t n;
  vbuf_init0(&n);
  vbuf_append(&n, "2001-01-01_00:00:00");
  // A directory asked for by name must exist, while a missing lastok above is no error.
  EXPECT_EQ(dynconf_read_dbconfig(conf, &n), -1);
  vbuf_freeptr(&n);
  dynconf3_discard(conf);

  // One missing table is enough to fail the whole load, and no directory name is handed back.
  sql("DROP TABLE @cfg_plugins");
  EXPECT_EQ(load(14), "");
}

TEST_F(DbConfig, RowsThatCouldBreakALineOrNameUnknownKeysAreRefused)
{
  // The PASSWORD value would close its section and open a connector called evil if it were written
  // as it stands. The second connector's name and the first general key also contain a newline.
  sql("INSERT INTO @cfg_connectors (id, name, connector_order, updated) VALUES (1, 'c1', 1, NOW()), (2, 'bad\nCONNECTOR x', 2, NOW());"
      "INSERT INTO @cfg_connectoroptions (connectorid, keyorder, keyname, value) VALUES "
      "(1, 1, 'PROTOCOL', 'SMPP'), (1, 2, 'PASSWORD', 'pw\n>\nCONNECTOR evil <'), (1, 3, 'NOSUCHKEY', '1'),"
      "(1, 4, 'KEEPALIVE', '30'), (2, 1, 'PROTOCOL', 'SMPP');"
      "INSERT INTO @cfg_general (keyname, value) VALUES ('LOGLEVEL\nDBCONFIG', '1'), ('NODEID', '2');");
  std::string name = load();
  ASSERT_FALSE(name.empty());
  // Refusal works row by row: c1 loses two options but keeps the ones before and after them, while
  // the connector with the bad name goes together with its option.
  EXPECT_EQ(read_file(dir(name) + "/connectors.cfg"), "CONNECTOR c1 <\nPROTOCOL=SMPP\nKEEPALIVE=30\n>\n\n");
  EXPECT_EQ(read_file(dir(name) + "/general.cfg"), "NODEID=2\n");
}

TEST_F(DbConfig, InitImportsConnectorsPluginsAndPools)
{
  config_.write("p1.so", "");
  // The quote in o'neil checks that values are escaped on their way into the INSERT. The library
  // is given with its full path on purpose, see the check of the library column.
  dynconf3_t *conf = build("CONNECTOR smsc1 <\nPROTOCOL=SMPP\nKEEPALIVE=30\nUSERNAME=o'neil\n>\n"
                           "PLUGIN p1 <\nINSTANCES=2\nLIBRARY=" + config_.dir() + "/p1.so\n>\n"
                           "SATPOOL pool <\nTHREADED\nEXPIRE=60\nADDRESSRANGE=100-199\n>\n");
  ASSERT_NE(conf, nullptr);
  EXPECT_EQ(dynconf_init_dbconfig(conf), 0);
  EXPECT_EQ(server().value("SELECT COUNT(*) FROM " + prefix_ + "cfg_connectors WHERE name='smsc1'"), "1");
  EXPECT_EQ(server().value("SELECT value FROM " + prefix_ + "cfg_connectoroptions WHERE keyname='USERNAME'"), "o'neil");
  EXPECT_EQ(server().value("SELECT value FROM " + prefix_ + "cfg_connectoroptions WHERE keyname='KEEPALIVE'"), "30");
  // The configuration directory is cut off the path, which leaves the same short form the load
  // test starts from.
  EXPECT_EQ(server().value("SELECT library FROM " + prefix_ + "cfg_plugins WHERE name='p1'"), "p1.so");
  EXPECT_EQ(server().value("SELECT instances FROM " + prefix_ + "cfg_plugins WHERE name='p1'"), "2");
  EXPECT_EQ(server().value("SELECT expire FROM " + prefix_ + "cfg_satpools WHERE name='pool'"), "60");
  EXPECT_EQ(server().value("SELECT addressrange FROM " + prefix_ + "cfg_satpools WHERE name='pool'"), "100-199");
  // A second import replaces the options and updates the rows in place.
  EXPECT_EQ(dynconf_init_dbconfig(conf), 0);
  // Three options are PROTOCOL, KEEPALIVE and USERNAME. If the second import added to the first,
  // there would be six.
  EXPECT_EQ(server().value("SELECT COUNT(*) FROM " + prefix_ + "cfg_connectoroptions"), "3");
  EXPECT_EQ(server().value("SELECT COUNT(*) FROM " + prefix_ + "cfg_plugins"), "1");
  dynconf3_discard(conf);
}

} // namespace
