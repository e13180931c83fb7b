// Rate counters with the clock given by the test, and the failing-
// destination pause against a real MariaDB server.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cmath>
#include <string>
#include <thread>
#include <vector>

#include "dbprofile.h"
#include "dynconf3.h"
#include "log_capture.h"
#include "mariadb_server.h"
#include "qstats.h"
#include "temp_config.h"
#include "text_cat.h"

using quztest::captured;
using quztest::MariaDbServer;

namespace {

// Feeds the rate counters with fixed times, so no test has to wait for a minute to pass, and runs
// the failing-destination functions against real database tables. Counter times are offsets from
// T0. The database tests build a configuration through init, report outcomes with failure_update,
// and read the rows back by SQL to check what was stored. Every such test has its own table
// prefix, and the globals it set are cleared afterwards. The last test calls a counter and a
// throttle from four threads.
constexpr time_t T0 = 1700000000;

// The rate is the count divided by the seconds since the first increment, with at least one second
// assumed to avoid dividing by zero.
TEST(QStats, OneMinuteRateBeforeAnyRotation)
{
  qstats_t *q = qstats_create();
  for (int i = 0; i < 120; i++)
    qstats_inc(q, T0);
  // 90 s is past the minute, but nothing rotated: no call came since.
  EXPECT_DOUBLE_EQ(qstats_calc_average(q, DURATION_1MIN, T0 + 90), 120.0 / 90.0);
  // A query in the first second counts the time as one second.
  EXPECT_DOUBLE_EQ(qstats_calc_average(q, DURATION_1MIN, T0), 120.0);
  qstats_free(q);
}

TEST(QStats, IdleMinutesShowAsZerosInTheHistory)
{
  qstats_t *q = qstats_create();
  qstats_inc2(q, 7, T0);
  // Distinct values 100 to 114 make each shift of the history visible.
  for (int i = 0; i < 15; i++)
    q->ntrans[i] = 100 + i;
  // Three minutes shift the history by three places: 100 moves from slot 0 to 3 and 111 from slot
  // 11 to 14, while 112 to 114 drop out.
  qstats_inc(q, T0 + 180); // three minutes idle, then one more
  EXPECT_EQ(q->ntrans[0], 7);
  EXPECT_EQ(q->ntrans[1], 0);
  EXPECT_EQ(q->ntrans[2], 0);
  EXPECT_EQ(q->ntrans[3], 100);
  EXPECT_EQ(q->ntrans[14], 111);
  EXPECT_EQ(q->cur_ntrans, 1);
  // The running minute now begins here, which puts the next boundary at T0 + 240.
  EXPECT_EQ(q->starttime, T0 + 180);
  // Exactly one minute later nothing moves; a second more does.
  qstats_check(q, T0 + 240);
  EXPECT_EQ(q->cur_ntrans, 1);
  qstats_check(q, T0 + 241);
  EXPECT_EQ(q->ntrans[0], 1);
  EXPECT_EQ(q->ntrans[1], 7);
  // Fifteen idle minutes clear the whole history.
  qstats_check(q, T0 + 241 + 15 * 60);
  for (int i = 0; i < 15; i++)
    EXPECT_EQ(q->ntrans[i], 0) << i;
  qstats_free(q);
}

TEST(QStats, AveragesOfASteadyAndOfAChangingRate)
{
  qstats_t *q = qstats_create();
  // The fields are set directly, giving a full history without replaying fifteen minutes of calls.
  q->starttime = T0;
  q->cur_ntrans = 6000;
  for (int &n : q->ntrans)
    n = 6000;
  // 6000 a minute is 100 a second, and a steady rate must read the same in each window whatever
  // the weights.
  for (auto d : {DURATION_1MIN, DURATION_5MIN, DURATION_15MIN})
    EXPECT_NEAR(qstats_calc_average(q, d, T0 + 60), 100.0, 1e-9) << d;
  // Only the most recent completed minute was busy: each older minute
  // weighs a further factor x, the current one (1 - x).
  for (int &n : q->ntrans)
    n = 0;
  q->ntrans[0] = 6000;
  q->cur_ntrans = 0;
  // Five steps of this factor come to a tenth. Here x is about 0.631, so the expected rate is
  // 0.631 * 0.369 * 100, about 23.3 a second.
  double x = std::pow(10.0, -1.0 / 5);
  EXPECT_NEAR(qstats_calc_average(q, DURATION_5MIN, T0 + 60), x * (1 - x) * 100.0, 1e-9);
  EXPECT_DOUBLE_EQ(qstats_calc_average(nullptr, DURATION_5MIN, T0), 0.0);
  qstats_free(q);
}

// ---- failing destinations ----

class FailDest : public ::testing::Test {
protected:
  static void SetUpTestSuite()
  {
    MariaDbServer &server = quztest::shared_mariadb();
    ASSERT_TRUE(server.running()) << server.error();
  }

  void SetUp() override
  {
    static int serial = 0;
    // Process id and serial number keep tables apart between tests and between test programs
    // sharing the server, for example f4242_1_.
    prefix_ = quztest::cat("f", getpid(), "_", ++serial, "_");
    // Registered for each test, because TearDown clears the registrars.
    db_add_registrar(DB_TYPE_MYSQL, "MYSQL", db_mysql_register);
  }

  void TearDown() override
  {
    // The failure state is reset while the profiles still exist; they go next, and globalprofile
    // is cleared last so that it does not outlive them.
    failure_init(nullptr);
    db_destroy();
    db_clear_registrars();
    globalprofile = nullptr;
  }

  // The type of failure_count is a parameter because the largest count a row can reach depends on
  // it.
  void create_table(const std::string &count_type = "TINYINT UNSIGNED")
  {
    int err = 0;
    server().query("CREATE TABLE " + table() +
                       " (id INTEGER NOT NULL AUTO_INCREMENT, destaddr VARCHAR(255) NOT NULL, failure_count " +
                       count_type + " DEFAULT 1, next_delay INTEGER UNSIGNED DEFAULT 900, retry_after DATETIME NOT "
                                    "NULL, PRIMARY KEY(id), UNIQUE KEY unique_" +
                       table() + "_destaddr (destaddr))",
                   &err);
    // A failed ASSERT leaves only this helper; the calling test carries on.
    ASSERT_EQ(err, 0);
  }

  // Builds the configuration and the profiles, then runs failure_init.
  int init(const std::string &extra, bool with_db = true)
  {
    std::string cfg = "TABLE_PREFIX=" + prefix_ + "\n" + extra;
    if (with_db)
      cfg += "DBPROFILE=main\nDB main <\nTYPE=MYSQL\nHOST=127.0.0.1\nPORT=" + std::to_string(server().port()) +
             "\nUSERNAME=quz\nPASSWORD=quzpass\nDBNAME=quz\n>\n";
    dynconf3_t *conf = config_.build(cfg);
    EXPECT_NE(conf, nullptr);
    if (conf == nullptr)
      return -2;
    EXPECT_EQ(db_createall(conf), 0);
    // The order matters: the profiles must exist before the look-up, and globalprofile must be set
    // before failure_init runs.
    globalprofile = with_db ? db_findprofile("main") : nullptr;
    int rc = failure_init(conf);
    dynconf3_discard(conf);
    return rc;
  }

  MariaDbServer &server() { return quztest::shared_mariadb(); }
  std::string table() const { return prefix_ + "failed_addresses"; }
  // The destination goes into the SQL text unquoted, so callers pass plain digits and letters
  // only.
  std::string col(const std::string &dest, const std::string &expr)
  {
    return server().value("SELECT " + expr + " FROM " + table() + " WHERE destaddr='" + dest + "'");
  }
  // Seconds from now to the end of the pause.
  long pause_left(const std::string &dest)
  {
    // The server's own clock is used on both sides, so a difference from the test's clock does not
    // matter.
    return std::stol(col(dest, "TIMESTAMPDIFF(SECOND, NOW(), retry_after)"));
  }

  std::string prefix_;
  quztest::TempConfig config_;
};

TEST_F(FailDest, PauseStartsAtTheLimitAndDoubles)
{
  create_table();
  ASSERT_EQ(init("FAIL_DESTADDR_MAX=3\nFAIL_DESTADDR_MAX_PAUSE=1h\n"), 0);
  const char *dest = "4917012345";
  failure_update(dest, 0);
  failure_update(dest, 0);
  EXPECT_EQ(col(dest, "failure_count"), "2");
  EXPECT_EQ(failure_blocked(dest), 0);
  // The third failure reaches the limit of 3: the pause is 900 seconds and the delay stored for
  // the next one is 1800.
  failure_update(dest, 0);
  EXPECT_EQ(failure_blocked(dest), 1);
  // Five seconds of tolerance cover the time between the update and this query.
  EXPECT_NEAR(pause_left(dest), 900, 5);
  EXPECT_EQ(col(dest, "next_delay"), "1800");
  failure_update(dest, 0);
  EXPECT_NEAR(pause_left(dest), 1800, 5);
  // Doubling stops at FAIL_DESTADDR_MAX_PAUSE (1h).
  failure_update(dest, 0);
  // The fourth failure stored 3600. These two would take it to 7200 and beyond, but the limit
  // holds it, while the count still rises to 6.
  failure_update(dest, 0);
  EXPECT_EQ(col(dest, "next_delay"), "3600");
  EXPECT_EQ(col(dest, "failure_count"), "6");
  // Another destination is not touched; a delivered report ends the pause.
  EXPECT_EQ(failure_blocked("4917099999"), 0);
  failure_update(dest, 1);
  EXPECT_EQ(failure_blocked(dest), 0);
  // Success removes the row instead of setting its count to zero.
  EXPECT_EQ(server().value("SELECT COUNT(*) FROM " + table()), "0");
}

TEST_F(FailDest, CountStopsAtTheLargestValueOfItsColumn)
{
  create_table("SMALLINT UNSIGNED");
  ASSERT_EQ(init("FAIL_DESTADDR_MAX=2\n"), 0);
  // Starts one below the maximum of 65535, so the first failure reaches it and the second must
  // leave it there.
  server().query("INSERT INTO " + table() + " (destaddr, failure_count, retry_after) VALUES ('555', 65534, NOW())");
  failure_update("555", 0);
  failure_update("555", 0);
  EXPECT_EQ(col("555", "failure_count"), "65535");
}

TEST_F(FailDest, OutsideTextStaysAValue)
{
  create_table();
  ASSERT_EQ(init("FAIL_DESTADDR_MAX=1\n"), 0);
  // A row that is blocked for an hour. If the quote in the text below ended the SQL value, its OR
  // condition would match this row.
  server().query("INSERT INTO " + table() + " (destaddr, retry_after) VALUES ('victim', NOW() + INTERVAL 1 HOUR)");
  const std::string evil = "x' OR '1'='1";
  EXPECT_EQ(failure_blocked(evil.c_str()), 0);
  failure_update("x'); DELETE FROM dummy; --", 0);
  // A success deletes rows, so a condition that is true everywhere would remove the victim too.
  failure_update(evil.c_str(), 1);
  EXPECT_EQ(server().value("SELECT COUNT(*) FROM " + table() + " WHERE destaddr='victim'"), "1");
  // Two quotes inside an SQL literal mean one, so this finds the destination stored exactly as it
  // was given.
  EXPECT_EQ(server().value("SELECT COUNT(*) FROM " + table() + " WHERE destaddr='x''); DELETE FROM dummy; --'"),
            "1");
}

TEST_F(FailDest, SettingsThatCannotWork)
{
  // Off: nothing is asked of the database.
  EXPECT_EQ(init("", false), 0);
  EXPECT_EQ(failure_blocked("1"), 0);

  std::vector<std::string> lines = captured([&] { EXPECT_EQ(init("FAIL_DESTADDR_MAX=3\n", false), -1); });
  bool said = false;
  for (const auto &l : lines)
    said |= l.find("The FAIL_DESTADDR_MAX option requires DBPROFILE to be set.") != std::string::npos;
  EXPECT_TRUE(said);

  // init runs several times in this test, so the old profiles are removed before "main" is created
  // again.
  db_destroy();
  lines = captured([&] { EXPECT_EQ(init("FAIL_DESTADDR_MAX=3\n"), -1); });
  said = false;
  for (const auto &l : lines)
    said |= l.find("The option FAIL_DESTADDR_MAX is set, but the database table " + table() + " is missing") !=
            std::string::npos;
  EXPECT_TRUE(said);

  db_destroy();
  // The table exists but lacks failure_count and next_delay, which is reported differently from a
  // missing table.
  server().query("CREATE TABLE " + table() + " (destaddr VARCHAR(255), retry_after DATETIME)");
  lines = captured([&] { EXPECT_EQ(init("FAIL_DESTADDR_MAX=3\n"), -1); });
  said = false;
  for (const auto &l : lines)
    said |= l.find("exists, but does not have all the necessary columns") != std::string::npos &&
            l.find("CREATE TABLE " + table()) != std::string::npos;
  EXPECT_TRUE(said);
}

TEST_F(FailDest, PauseLimitValues)
{
  create_table();
  const struct {
    const char *value;
    bool ok;
  } cases[] = {{"2h", true}, {"90", true}, {"1d", true}, {"5x", false}, {"1h:2", false}, {"abc", false}};
  // Matched to the cases by index. A refused value does not stop the start: the limit becomes
  // 86400 seconds, one day.
  const char *expect[] = {"7200", "90", "86400", "86400", "86400", "86400"};
  int i = 0;
  for (const auto &c : cases) {
    db_destroy();
    std::vector<std::string> lines;
    lines = captured([&] { ASSERT_EQ(init(std::string("FAIL_DESTADDR_MAX=1\nFAIL_DESTADDR_MAX_PAUSE=") + c.value + "\n"), 0); });
    bool refused = false;
    for (const auto &l : lines)
      refused |= l.find("The FAIL_DESTADDR_MAX_PAUSE value should be") != std::string::npos;
    EXPECT_EQ(refused, !c.ok) << c.value;
    // Two failures take the pause to its limit (or 1800 below it).
    std::string dest = std::string("p") + std::to_string(i);
    // From the default 900, six doublings give 57600 and the seventh would give 115200, past the
    // longest limit of 86400. Twelve failures are therefore enough for every row.
    for (int k = 0; k < 12; k++)
      failure_update(dest.c_str(), 0);
    EXPECT_EQ(col(dest, "next_delay"), expect[i]) << c.value;
    i++;
  }
}

TEST(FailDestTypes, ColumnMaxima)
{
  // The display width in brackets has no effect, but "unsigned" raises the maximum. Types the
  // function does not handle, here bigint and an empty name, fall back to 127, the smallest
  // maximum in the table.
  const struct {
    const char *type;
    long long max;
  } cases[] = {{"tinyint(3) unsigned", 255},        {"smallint(6)", 32767},
               {"smallint(5) unsigned", 65535},     {"mediumint(9)", 8388607},
               {"mediumint(8) unsigned", 16777215}, {"int(11)", 2147483647},
               {"int(10) unsigned", 4294967295LL},  {"bigint(20)", 127},
               {"", 127}};
  for (const auto &c : cases)
    EXPECT_EQ(get_max_value_for_type(c.type), c.max) << c.type;
}

} // namespace

namespace {

// Counters and throttles are used by every instance thread of their
// connector at once: no count may be lost.
TEST(RateThreads, ConcurrentCallersLoseNoCount)
{
  qstats_t *q = qstats_create();
  // The limits lie well above the 400 calls made below.
  throttle_t *t = throttle_create(1999, 1999);
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; i++)
    threads.emplace_back([&] {
      for (int k = 0; k < 100; k++) {
        // Every increment uses the same second, so no minute rotates and the whole count stays in
        // cur_ntrans.
        qstats_inc(q, T0);
        throttle_control(t, THROTTLETYPE_SEND, "busy");
        // The result is not used; the call is there to read the counter while other threads change
        // it.
        qstats_calc_average(q, DURATION_5MIN, T0 + 1);
      }
    });
  // The fields below are read directly, so all the threads must have finished first.
  for (auto &th : threads)
    th.join();
  // Four threads with 100 calls each; an unprotected increment could lose some and end lower.
  EXPECT_EQ(q->cur_ntrans, 400);
  EXPECT_EQ(t->throttle_out->next, 400);
  throttle_destroy(t);
  qstats_free(q);
}

} // namespace
