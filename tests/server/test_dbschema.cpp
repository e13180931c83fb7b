// The schema version check and the upgrade ladder against a real MariaDB
// server, starting from an old schema fixture. Every test keeps its tables
// under its own TABLE_PREFIX.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include <sys/wait.h>

#include "child_run.h"
#include "dbprofile.h"
#include "dbschema.h"
#include "mariadb_server.h"
#include "quzd.h"
#include "temp_config.h"

using quztest::MariaDbServer;

namespace {

// The tables as an old installation (schema version 0) has them, with the
// columns the later steps change or place new columns after.
const char *const kSchemaV0 = R"(
CREATE TABLE @quzsystem (keyname VARCHAR(64), value VARCHAR(255), INDEX idx_quzsystem_keyname (keyname));
INSERT INTO @quzsystem VALUES ('quzschema', '0');
CREATE TABLE @quzuser (userid INT PRIMARY KEY, username VARCHAR(20), password VARCHAR(16));
CREATE TABLE @quzuseraccess (connector VARCHAR(80));
CREATE TABLE @connectorlog (id INT, reason VARCHAR(80), sourceaddr VARCHAR(20), destaddr VARCHAR(20), smscop INT);
CREATE TABLE @messageoption (id INT, optionkey INT);
CREATE TABLE @messagebody (id INT, body TEXT, INDEX idx_mbody (id));
CREATE TABLE @routelog (msgid INT, username VARCHAR(10), retcode INT, startsecs INT, endsecs INT);
CREATE TABLE @pbentry (destaddr CHAR(20));
CREATE TABLE @monthlysummary (id INT);
CREATE TABLE @pdulog (id INT);
CREATE TABLE @cfg_connectors (id INT);
CREATE TABLE @cfg_connectoroptions (id INT);
CREATE TABLE @cfg_general (id INT);
CREATE TABLE @cfg_plugins (id INT, updated DATETIME);
CREATE TABLE @cfg_satpools (id INT, updated DATETIME);
CREATE TABLE @billing (id INT);
)";

// Every @ goes, and the search restarts at the beginning after each one, so the prefix itself must
// not contain an @ or the loop would not end.
std::string with_prefix(std::string sql, const std::string &prefix)
{
  for (size_t pos; (pos = sql.find('@')) != std::string::npos;)
    sql.replace(pos, 1, prefix);
  return sql;
}

// A text stream for the answer and one that collects what is written.
struct Streams {
  // fmemopen reads straight from the string's memory, so the answer is kept as a member for as
  // long as the stream is open. An empty answer uses /dev/null, because fmemopen may refuse a size
  // of zero; either way the reader meets end of file at once.
  explicit Streams(const std::string &answer) : answer_(answer)
  {
    in = answer_.empty() ? fopen("/dev/null", "r") : fmemopen(answer_.data(), answer_.size(), "r");
    out = open_memstream(&buf_, &len_);
  }
  // The buffer is freed after fclose, which still writes to it and may move it.
  ~Streams()
  {
    fclose(in);
    if (out != nullptr)
      fclose(out);
    free(buf_);
  }
  // Returns everything written so far and clears nothing. The flush is needed because
  // open_memstream brings the pointer and length up to date only on a flush or close.
  std::string text()
  {
    fflush(out);
    return std::string(buf_, len_);
  }
  FILE *in = nullptr;
  FILE *out = nullptr;

private:
  std::string answer_;
  char *buf_ = nullptr;
  size_t len_ = 0;
};

// Fixture that gives each test its own version 0 tables and an open profile on them. The tests
// move the recorded version, run the check or the upgrade, and then look at the result through the
// server helper.
class Schema : public ::testing::Test {
protected:
  // The server is started once per program; a failure to start fails
  // each test (a failure here would only mark them skipped).
  static void SetUpTestSuite() { quztest::shared_mariadb(); }

  void SetUp() override
  {
    ASSERT_TRUE(server().running()) << server().error();
    // Process id and counter keep the tables of different tests and runs apart, and the leading s
    // separates them from tables of tests that use another letter.
    static int serial = 0;
    prefix_ = "s" + std::to_string(getpid()) + "_" + std::to_string(++serial) + "_";
    int err = 0;
    server().query(with_prefix(kSchemaV0, prefix_), &err);
    ASSERT_EQ(err, 0);
    db_add_registrar(DB_TYPE_MYSQL, "MYSQL", db_mysql_register);
    dynconf3_t *conf = config_.build("TABLE_PREFIX=" + prefix_ + "\nDB main <\nTYPE=MYSQL\nHOST=127.0.0.1\nPORT=" +
                                     std::to_string(server().port()) +
                                     "\nUSERNAME=quz\nPASSWORD=quzpass\nDBNAME=quz\n>\n");
    ASSERT_NE(conf, nullptr);
    ASSERT_EQ(db_createall(conf), 0);
    dynconf3_discard(conf);
    globalprofile = db_findprofile("main");
    ASSERT_NE(globalprofile, nullptr);
    // Starts with the confirmation not given, so a test that wants to upgrade without a prompt
    // must set this to 1 itself.
    yes_entered = 0;
  }

  void TearDown() override
  {
    db_destroy();
    db_clear_registrars();
    globalprofile_schema = -1;
    yes_entered = 0; // as quzd starts without --yes, for the tests after this one
  }

  MariaDbServer &server() { return quztest::shared_mariadb(); }
  std::string version() { return server().value("SELECT value FROM " + prefix_ + "quzsystem WHERE keyname='quzschema'"); }
  // Changes the recorded number only; the tables keep their version 0 columns. It is an UPDATE on
  // every row, so it does nothing once the row has been deleted.
  void set_version(int v)
  {
    server().query("UPDATE " + prefix_ + "quzsystem SET value='" + std::to_string(v) + "'");
  }
  // Also false when the table itself is missing, so a negative check doesn't prove that the table
  // is there.
  bool has_column(const std::string &table, const std::string &column)
  {
    return server().value("SELECT COUNT(*) FROM information_schema.columns WHERE table_schema='quz' AND table_name='" +
                          prefix_ + table + "' AND column_name='" + column + "'") == "1";
  }

  std::string prefix_;
  quztest::TempConfig config_;
};

TEST_F(Schema, VersionCheckAcceptsCurrentAndSlightlyOld)
{
  // With 46 as the current version, 39 is the oldest one accepted. The missing row has to stay
  // last, because set_version can't bring a deleted row back.
  struct {
    int version; // -1: the row is missing
    int result;
  } cases[] = {{46, 0}, {45, 0}, {40, 0}, {39, 0}, {38, -1}, {10, -1}, {47, -1}, {-1, -1}};
  for (const auto &c : cases) {
    if (c.version < 0)
      server().query("DELETE FROM " + prefix_ + "quzsystem");
    else
      set_version(c.version);
    // A value no case uses, so a match below shows that the check stored the version, which it
    // does for refused versions too.
    globalprofile_schema = -7;
    EXPECT_EQ(quz_versioncheck(), c.result) << c.version;
    if (c.version >= 0) {
      EXPECT_EQ(globalprofile_schema, c.version);
    }
    // Starts at 0 to show that a missing row is reported as -1 and not just left alone.
    int v = 0;
    EXPECT_EQ(quz_loadversions(&v), c.version < 0 ? -1 : 0);
    EXPECT_EQ(v, c.version);
  }
  globalprofile = nullptr;
  EXPECT_EQ(quz_versioncheck(), 0) << "no database, nothing to check";
}

// A refused schema is reported as a start-up failure naming the profile.
TEST_F(Schema, RefusalsAreReported)
{
  struct {
    int version;
    const char *text;
  } cases[] = {
      {47, "quzd: database profile main has schema version 47, which is newer than the current version 46.\n"
           "Running would possibly lead to corrupted data! Aborting!\n"},
      {38, "quzd: database profile main has old schema version 38, and must be upgraded to version 46.\n"},
      {-1, "quzd: can't open database profile main\n"},
  };
  for (const auto &c : cases) {
    if (c.version < 0)
      server().query("DELETE FROM " + prefix_ + "quzsystem");
    else
      set_version(c.version);
    // A start-up failure is reported on standard error.
    ChildRun child = run_in_child([] {
      // Sends the child's standard error to its standard output, where the text is collected.
      dup2(STDOUT_FILENO, STDERR_FILENO);
      // Exit status 0 stands for the expected refusal. _exit skips the exit handlers and stream
      // flushing the child inherited from the test program.
      _exit(quz_versioncheck() == -1 ? 0 : 1);
    });
    EXPECT_TRUE(WIFEXITED(child.status) && WEXITSTATUS(child.status) == 0) << c.version;
    EXPECT_NE(child.out.find(c.text), std::string::npos) << child.out;
  }
}

TEST_F(Schema, UpgradeSqlPrintsTheRemainingStepsAndChangesNothing)
{
  // Leaves the six steps from 41 to 46 to print.
  set_version(40);
  Streams io("");
  int any = 0;
  // A first argument of 0 prints the statements, while 1 runs them.
  EXPECT_EQ(quz_upgradeschema2(0, &any, io.in, io.out), 0);
  EXPECT_EQ(any, 1);
  const std::string p = prefix_;
  // Builds the text of one step: a DESCRIBE of the table, the change, then the new version number.
  // The number comes last, so it is recorded only after its change.
  auto step = [&](const std::string &table, const std::string &args, int to) {
    return "DESCRIBE " + p + table + ";\nALTER TABLE " + p + table + " " + args + ";\nUPDATE " + p +
           "quzsystem SET value=" + std::to_string(to) + " WHERE keyname='quzschema';\n";
  };
  // The whole text is compared, so a warning or prompt in print mode would fail the test too.
  EXPECT_EQ(io.text(), step("quzuser", "ADD expires_at DATETIME", 41) +
                           step("quzuser", "ADD crypt_password VARCHAR(255)", 42) +
                           step("messageoption", "DROP COLUMN rowid", 43) +
                           step("cfg_satpools", "ADD softfail TINYINT default 0", 44) +
                           step("quzuser", "ADD creditslookup INTEGER default 0", 45) +
                           step("quzuser", "ADD valid_sources VARCHAR(255)", 46));
  EXPECT_EQ(version(), "40");
  EXPECT_FALSE(has_column("quzuser", "expires_at"));
}

TEST_F(Schema, UpgradeFromAnOldSchemaReachesTheCurrentVersion)
{
  // Stands for --yes. The input below is empty, which counts as a refusal, so the upgrade could
  // not succeed if it still asked.
  yes_entered = 1;
  Streams io("");
  int any = 0;
  EXPECT_EQ(quz_upgradeschema2(1, &any, io.in, io.out), 0) << io.text();
  EXPECT_EQ(any, 1);
  EXPECT_EQ(version(), "46");
  std::string text = io.text();
  EXPECT_NE(text.find("*** QUZ is about to modify your database tables! ***"), std::string::npos);
  EXPECT_EQ(text.find("(yes/no)?"), std::string::npos) << "--yes asks nothing";
  // The match stops before the time taken, which differs from run to run.
  EXPECT_NE(text.find("Applying: ALTER TABLE " + prefix_ + "quzuser ADD valid_sources VARCHAR(255)\n completed in "),
            std::string::npos);
  // Only the first entry names std::pair; it fixes the element type for the plain braces after it.
  // None of these columns is in the fixture, so the upgrade must have added them.
  for (auto [table, column] : {std::pair{"quzuser", "valid_sources"}, {"quzuser", "md5password"},
                               {"quzuser", "charge_balance"}, {"routelog", "mcc"}, {"routelog", "starttime"},
                               {"routelog", "bufferedstatus"}, {"cfg_plugins", "dbprofile"}, {"cfg_satpools", "softfail"},
                               {"connectorlog", "imsi"}})
    EXPECT_TRUE(has_column(table, column)) << table << "." << column;
  EXPECT_FALSE(has_column("routelog", "retcode"));
  EXPECT_FALSE(has_column("messageoption", "rowid"));
  EXPECT_EQ(server().value("SELECT COUNT(*) FROM information_schema.tables WHERE table_schema='quz' AND table_name='" +
                           prefix_ + "billing'"),
            "0")
      << "tables the schema no longer has are dropped";
  EXPECT_EQ(quz_versioncheck(), 0);
  EXPECT_EQ(globalprofile_schema, 46);

  // Nothing left to do.
  Streams again("");
  // Cleared by hand so that the 0 checked below comes from this run and not from the one before.
  any = 0;
  EXPECT_EQ(quz_upgradeschema2(1, &any, again.in, again.out), 0);
  EXPECT_EQ(any, 0);
  EXPECT_EQ(again.text(), "");
}

TEST_F(Schema, MissingVersionRowIsInsertedFirst)
{
  server().query("DELETE FROM " + prefix_ + "quzsystem");
  yes_entered = 1;
  Streams io("");
  int any = 0;
  EXPECT_EQ(quz_upgradeschema2(1, &any, io.in, io.out), 0) << io.text();
  EXPECT_EQ(version(), "46");
  // Both searches find the same place only if the first INSERT applied is the one for the version
  // row.
  EXPECT_EQ(io.text().find("Applying: INSERT INTO " + prefix_ + "quzsystem (keyname,value) VALUES ('quzschema','0')"),
            io.text().find("Applying: INSERT"));
  // Needed because the comparison above would also hold if neither text were found.
  EXPECT_NE(io.text().find("Applying: INSERT"), std::string::npos);
}

TEST_F(Schema, MissingTableStopsTheUpgradeAtItsStep)
{
  server().query("DROP TABLE " + prefix_ + "monthlysummary");
  // Starting at 17 keeps the run short: steps 18 to 20 succeed and the next one needs the dropped
  // table.
  set_version(17);
  yes_entered = 1;
  Streams io("");
  int any = 0;
  EXPECT_NE(quz_upgradeschema2(1, &any, io.in, io.out), 0);
  // Each step records its own number, so a stopped upgrade stays at the last finished step and can
  // go on from there.
  EXPECT_EQ(version(), "20") << "every step before the failing check is kept";
  EXPECT_TRUE(has_column("routelog", "origid"));
  // The step's DESCRIBE is what fails on the missing table, before its change is tried.
  EXPECT_NE(io.text().find("Applying: DESCRIBE " + prefix_ + "monthlysummary"), std::string::npos);
  EXPECT_EQ(io.text().find("quzuser ADD charges"), std::string::npos) << "nothing after the failure runs";
}

TEST_F(Schema, ConfirmationPrompt)
{
  // Only the full word yes is accepted, with blanks around it allowed. The empty answer is end of
  // input and counts as no.
  struct {
    const char *answer;
    int result;
  } cases[] = {{"y\n", -1}, {"no\n", -1}, {"", -1}, {"yess\n", -1}, {"  yes \n", 0}};
  for (const auto &c : cases) {
    // Puts the number back for each answer, but not the tables. The accepted answer comes last
    // because its step adds a column, and adding it a second time would fail.
    set_version(45);
    Streams io(c.answer);
    int any = 0;
    EXPECT_EQ(quz_upgradeschema2(1, &any, io.in, io.out), c.result) << c.answer;
    EXPECT_NE(io.text().find("Have you made a complete backup and want to continue (yes/no)? "), std::string::npos);
    EXPECT_EQ(version(), c.result == 0 ? "46" : "45") << c.answer;
  }
}

TEST_F(Schema, NewerSchemaGetsNoStatements)
{
  set_version(47);
  Streams print("");
  int any = 0;
  // A newer schema has no steps to print, and this is not treated as an error.
  EXPECT_EQ(quz_upgradeschema2(0, &any, print.in, print.out), 0);
  EXPECT_EQ(print.text(), "");
  // Set even though nothing was printed, so this flag alone doesn't mean that there are statements
  // to run.
  EXPECT_EQ(any, 1);
  yes_entered = 1;
  Streams run("");
  EXPECT_EQ(quz_upgradeschema2(1, &any, run.in, run.out), 0);
  // Looks only for applied statements and leaves open whether the warning is printed.
  EXPECT_EQ(run.text().find("Applying"), std::string::npos);
  EXPECT_EQ(version(), "47");
}

TEST_F(Schema, WithoutProfileTheUpgradeIsRefused)
{
  globalprofile = nullptr;
  Streams io("");
  int any = 0;
  EXPECT_EQ(quz_upgradeschema2(1, &any, io.in, io.out), -1);
  // The exact text shows that the refusal comes before the warning and the prompt.
  EXPECT_EQ(io.text(), "The DBPROFILE option is not set to a valid DB profile.\n");
}

} // namespace
