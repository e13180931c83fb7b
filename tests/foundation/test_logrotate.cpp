// Log rotation: settings, the numbered size series, time rotation at the
// boundaries of local periods (driven by an injected clock: the time
// offset every reading of the clock adds), connectors with a period of
// their own, and rotated files that must never be overwritten.
#include <gtest/gtest.h>

#include "connector.h"
#include "dynconf3.h"
#include "logrotate.h"
#include "pbuf.h"
#include "quzd.h"
#include "xlog.h"
#include "xtime.h"

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace {

std::string slurp(const std::string &path)
{
  std::ifstream in(path, std::ios::binary);
  if (!in)
    return "<missing>";
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Seconds since the epoch of a UTC date and time.
time_t utc(int y, int mo, int d, int h, int mi, int s)
{
  struct tm tm = {};
  tm.tm_year = y - 1900;
  tm.tm_mon = mo - 1;
  tm.tm_mday = d;
  tm.tm_hour = h;
  tm.tm_min = mi;
  tm.tm_sec = s;
  return timegm(&tm);
}

class LogRotate : public ::testing::Test {
protected:
  void SetUp() override
  {
    char tmpl[] = "/tmp/quzrotXXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    const char *tz = getenv("TZ");
    had_tz_ = tz != nullptr;
    if (had_tz_)
      old_tz_ = tz;
    // One hour east of UTC, no daylight saving: local periods differ from
    // UTC ones, so the alignment to local time is visible.
    setenv("TZ", "XYZ-1", 1);
    tzset();
    setenv("QUZLOGDIR", dir_.c_str(), 1);
  }

  void TearDown() override
  {
    // The default rotation: a later test's log files are not rotated away
    // under it by a test's small size or short period.
    log_update_rotate_values2(nullptr, nullptr);
    logserver_free();
    // The daemon's hooks a test registered would be called with a later
    // test's records.
    log_set_rotation_walk(nullptr);
    log_set_yoz_hooks(nullptr, nullptr);
    periodic_set_instance_check(nullptr);
    log_setlevels2(0, 0, 0, XL_INFO, -1, -1, -1);
    set_time_offset(0);
    unsetenv("QUZLOGDIR");
    if (had_tz_)
      setenv("TZ", old_tz_.c_str(), 1);
    else
      unsetenv("TZ");
    tzset();
    std::string cmd = "rm -rf '" + dir_ + "'";
    ASSERT_EQ(system(cmd.c_str()), 0);
  }

  // Moves the gateway's clock to t (seconds since the epoch). The offset
  // is taken against the clock the log reads: time() follows the coarse
  // clock, which may still show the last second for a few milliseconds
  // after a boundary, and would put every line one second late.
  static void at(time_t t)
  {
    struct timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    set_time_offset((int)(t - ts.tv_sec));
  }
  // The same at the start of a real second, so that what follows (a short
  // burst of lines) happens within the second t.
  static void at_exact(time_t t)
  {
    struct timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    usleep((useconds_t)((1000000000L - ts.tv_nsec) / 1000 + 10000));
    at(t);
  }

  // Starts the log service at time t with the given settings.
  void start(time_t t, const char *rotatelogs, const char *rotatelogs_debug = nullptr,
             int level = XL_INFO)
  {
    at(t);
    logserver_alloc();
    logserver_initvalues2(0, 1);
    log_setlevels2(0, 0, 0, level, -1, -1, -1);
    log_update_rotate_values2(rotatelogs, rotatelogs_debug);
  }

  std::string file(const std::string &name) const { return slurp(dir_ + "/" + name); }
  bool exists(const std::string &name) const
  {
    struct stat st;
    return stat((dir_ + "/" + name).c_str(), &st) == 0;
  }
  long long size(const std::string &name) const
  {
    struct stat st;
    return stat((dir_ + "/" + name).c_str(), &st) == 0 ? (long long)st.st_size : -1;
  }

  std::string dir_;
  std::string old_tz_;
  bool had_tz_ = false;
};

// 14:59:40 local on 18 January 2025 (13:59:40 UTC).
const time_t kBeforeThree = utc(2025, 1, 18, 13, 59, 40);

/* ---- settings ----------------------------------------------------------- */

TEST_F(LogRotate, SettingsAndDefaults)
{
  start(kBeforeThree, nullptr);
  rotate_params_t g, d;
  log_get_rotate_values(&g, &d);
  EXPECT_EQ(g.secs, 0);
  EXPECT_EQ(g.size, 1LL << 30);
  EXPECT_EQ(g.count, 10);
  EXPECT_EQ(d.size, 1LL << 30);
  EXPECT_EQ(d.count, 10);

  struct {
    const char *global, *debug;
    rotate_params_t g, d;
  } cases[] = {
      {"1h", nullptr, {3600, 0, 10}, {3600, 0, 10}},
      {"1d", "10k:2", {86400, 0, 10}, {0, 10240, 2}},
      {"100m:5", nullptr, {0, 100LL << 20, 5}, {0, 100LL << 20, 5}},
      {"2W", "30", {1209600, 0, 10}, {30, 0, 10}},
      {"1g:3", "1h", {0, 1LL << 30, 3}, {3600, 0, 3}},
      {"0m:5", nullptr, {0, 1LL << 30, 10}, {0, 1LL << 30, 10}}, // refused: default stays
      {"5x", nullptr, {5, 0, 10}, {5, 0, 10}},                   // unknown unit counts as 1
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.global);
    log_update_rotate_values2(c.global, c.debug);
    log_get_rotate_values(&g, &d);
    EXPECT_EQ(g.secs, c.g.secs);
    EXPECT_EQ(g.size, c.g.size);
    EXPECT_EQ(g.count, c.g.count);
    EXPECT_EQ(d.secs, c.d.secs);
    EXPECT_EQ(d.size, c.d.size);
    EXPECT_EQ(d.count, c.d.count);
  }

  rotate_params_t rp = {7, 8, 9};
  vbuf_t *bad = vbuf_createbuf("h1");
  EXPECT_EQ(log_parse_rotate_values("ROTATELOGS", bad, &rp), 0);
  EXPECT_EQ(rp.secs, 7);
  EXPECT_EQ(rp.size, 8);
  vbuf_destroy(bad);
}

TEST_F(LogRotate, SettingsFromTheConfiguration)
{
  start(kBeforeThree, nullptr);
  char *saved_quzdir = quzdir;
  quzdir = const_cast<char *>(dir_.c_str());
  dynconf3_init();
  char *noenv[] = {nullptr};
  dynconf3_set_environment(noenv);
  {
    std::ofstream cfg(dir_ + "/server.cfg");
    cfg << "ROTATELOGS=100m:5\nROTATELOGS_DEBUG=1h\n";
  }
  dynconf3_t *conf = dynconf3_new();
  ASSERT_NE(conf, nullptr);
  log_update_rotate_values(conf);
  rotate_params_t g, d;
  log_get_rotate_values(&g, &d);
  EXPECT_EQ(g.secs, 0);
  EXPECT_EQ(g.size, 100LL << 20);
  EXPECT_EQ(g.count, 5);
  EXPECT_EQ(d.secs, 3600);
  EXPECT_EQ(d.size, 0);
  EXPECT_EQ(d.count, 5);

  // No configuration: the defaults.
  log_update_rotate_values(nullptr);
  log_get_rotate_values(&g, nullptr);
  EXPECT_EQ(g.size, 1LL << 30);
  EXPECT_EQ(g.count, 10);
  dynconf3_discard(conf);
  dynconf3_destroy();
  quzdir = saved_quzdir;
}

/* ---- size ---------------------------------------------------------------- */

TEST_F(LogRotate, SizeRotationKeepsTheConfiguredNumberOfFiles)
{
  start(kBeforeThree, "1k:3");
  const std::string pad(80, 'x');
  // Rounds ten seconds apart: a round that runs on into the next real
  // second still never shares its second with the next round.
  for (int round = 1; round <= 6; round++) {
    at_exact(kBeforeThree + 10 * round);
    for (int j = 0; j < 15; j++)
      xlog(XF_GENERAL + XL_INFO, "f: round %d line %d %s\n", round, j, pad.c_str());
  }
  for (const char *name : {"general.1", "general.2", "general.3"}) {
    SCOPED_TRACE(name);
    EXPECT_GT(size(name), 1024);
  }
  EXPECT_FALSE(exists("general.4"));
  // Newest first: the series moved up by one at every rotation.
  EXPECT_NE(file("general.1").find("round 6 "), std::string::npos);
  EXPECT_EQ(file("general.2").find("round 6 "), std::string::npos);
  EXPECT_NE(file("general.2").find("round 5 "), std::string::npos);
  EXPECT_NE(file("general.3").find("round 4 "), std::string::npos);
  EXPECT_EQ(file("general.3").find("round 5 "), std::string::npos);
  // The new general file starts with the version line.
  EXPECT_NE(file("general").find("quzd running (version"), std::string::npos);
}

// The size the rotation goes by includes what the file held before it was
// opened: a file left over the limit by an earlier run is rotated at the
// first line, a connector's own limit the same way.
TEST_F(LogRotate, FileAlreadyOverTheLimitRotatesAtTheFirstLine)
{
  const std::string old(2000, 'o');
  std::ofstream(dir_ + "/general") << old << "\n";
  std::ofstream(dir_ + "/connector.big") << old << "\n";
  start(kBeforeThree, "1k:3");
  at_exact(kBeforeThree + 1);
  xlog(XF_GENERAL + XL_INFO, "f: first line\n");
  EXPECT_EQ(file("general.1").substr(0, old.size()), old);
  EXPECT_EQ(file("general").find(old), std::string::npos);
  rotate_params_t own = {0, 1500, 2};
  xlogconnector(XF_CONNECTOR + XL_INFO, "big", &own, "line\n", kBeforeThree + 1);
  EXPECT_EQ(file("connector.big.1").substr(0, old.size()), old);
  EXPECT_FALSE(exists("connector.big.2"));
}

// Once lines are buffered (after start-up), the size limit still holds at
// the line that crosses it, not when the buffer happens to be written.
TEST_F(LogRotate, BufferedLinesRotateAtTheLineThatCrossesTheLimit)
{
  start(kBeforeThree, nullptr);
  log_enable_flushlogs();
  at_exact(kBeforeThree + 1);
  rotate_params_t own = {0, 1000, 2};
  const std::string line = std::string(99, 'b') + "\n";
  for (int j = 0; j < 11; j++)
    xlogconnector(XF_CONNECTOR + XL_INFO, "buffered", &own, line.c_str(), kBeforeThree + 1);
  ASSERT_TRUE(exists("connector.buffered.1"));
  EXPECT_EQ(size("connector.buffered.1"), 1100);
}

TEST_F(LogRotate, OnlyOneSizeRotationPerSecond)
{
  start(kBeforeThree, "1k:5");
  at_exact(kBeforeThree + 1);
  const std::string pad(80, 'y');
  for (int j = 0; j < 60; j++)
    xlog(XF_GENERAL + XL_INFO, "f: line %d %s\n", j, pad.c_str());
  EXPECT_TRUE(exists("general.1"));
  EXPECT_FALSE(exists("general.2"));
  EXPECT_GT(size("general"), 1024);
}

TEST_F(LogRotate, DebugFileRotatesBySizeWithItsOwnSettings)
{
  start(kBeforeThree, "1m:2", "1k:2", XL_DEBUG);
  const std::string pad(80, 'z');
  for (int round = 1; round <= 2; round++) {
    at_exact(kBeforeThree + 10 * round);
    for (int j = 0; j < 15; j++)
      xlog(XF_GENERAL + XL_DEBUG, "f: round %d %s\n", round, pad.c_str());
  }
  EXPECT_TRUE(exists("debug.1"));
  EXPECT_TRUE(exists("debug.2"));
  EXPECT_FALSE(exists("general.1"));
}

/* ---- time ---------------------------------------------------------------- */

TEST_F(LogRotate, HourlyRotationOnTheLocalHour)
{
  start(kBeforeThree, "1h", nullptr, XL_DEBUG);
  xlog(XF_GENERAL + XL_INFO, "f: before three\n");
  xlog(XF_ORPHANS + XL_INFO, "f: orphan before three\n");
  at(kBeforeThree + 15); // 14:59:55: still the same hour
  xlog(XF_GENERAL + XL_INFO, "f: still before\n");
  EXPECT_FALSE(exists("general.20250118140000"));

  at(kBeforeThree + 25); // 15:00:05 local
  xlog(XF_GENERAL + XL_INFO, "f: after three\n");
  const std::string old = file("general.20250118140000");
  EXPECT_NE(old.find("before three"), std::string::npos);
  EXPECT_NE(old.find("still before"), std::string::npos);
  EXPECT_EQ(old.find("after three"), std::string::npos);
  EXPECT_NE(file("general").find("after three"), std::string::npos);
  EXPECT_EQ(file("general").find("before three"), std::string::npos);
  // The debug file and the other general-period files get the same name.
  EXPECT_NE(file("debug.20250118140000").find("before three"), std::string::npos);
  EXPECT_NE(file("orphans.20250118140000").find("orphan before three"), std::string::npos);

  at(kBeforeThree + 20 + 1800); // 15:30
  xlog(XF_GENERAL + XL_INFO, "f: half past\n");
  at(kBeforeThree + 20 + 3600 + 5); // 16:00:05
  logserver_flush();                // the main loop's flush rotates as well
  EXPECT_NE(file("general.20250118150000").find("half past"), std::string::npos);
  EXPECT_FALSE(exists("general.20250118150000.1"));
}

TEST_F(LogRotate, DailyRotationAtLocalMidnightNamesTheDayThatEnded)
{
  const time_t late = utc(2025, 1, 18, 22, 59, 50); // 23:59:50 local
  start(late, "1d");
  xlog(XF_GENERAL + XL_INFO, "f: last line of the 18th\n");
  at(late + 5); // 23:59:55 local: the same day
  xlog(XF_GENERAL + XL_INFO, "f: still the 18th\n");
  EXPECT_FALSE(exists("general.20250118"));
  at(late + 15); // 00:00:05 local on the 19th
  xlog(XF_GENERAL + XL_INFO, "f: first line of the 19th\n");
  const std::string old = file("general.20250118");
  EXPECT_NE(old.find("last line of the 18th"), std::string::npos);
  EXPECT_NE(old.find("still the 18th"), std::string::npos);
  EXPECT_NE(file("general").find("first line of the 19th"), std::string::npos);
}

// The named queues that rotate with the global period are the ones the
// registered walk hands out; without a walk only the unnamed files turn.
TEST_F(LogRotate, NamedQueuesRotateOnlyThroughTheRegisteredWalk)
{
  const time_t late = utc(2025, 1, 18, 22, 59, 50); // 23:59:50 local
  struct {
    log_rotation_walk_t walk;
    bool rotated;
  } cases[] = {
      {nullptr, false},
      {[](log_queue_func_t func, void *arg) { func(XF_DB, "walked", arg); }, true},
  };
  for (const auto &c : cases) {
    log_set_rotation_walk(c.walk);
    start(late, "1d");
    xlog(XF_GENERAL + XL_INFO, "f: old day\n");
    xlog_cb3(nullptr, nullptr, "walked", nullptr, XF_DB + XL_INFO, "db line before midnight\n");
    at(late + 20); // 00:00:10 local
    xlog(XF_GENERAL + XL_INFO, "f: new day\n");
    EXPECT_TRUE(exists("general.20250118"));
    EXPECT_EQ(exists("db.walked.20250118"), c.rotated) << (c.rotated ? "with" : "without") << " a walk";
    logserver_free();
    std::string cmd = "rm -f '" + dir_ + "'/*";
    ASSERT_EQ(system(cmd.c_str()), 0);
  }
  log_set_rotation_walk(nullptr);
}

TEST_F(LogRotate, ConnectorWithItsOwnPeriodIsLeftToItself)
{
  // The daemon's walk over its connectors decides which logs follow the
  // global period.
  quzd_register_foundation_hooks();
  connector_t own{}, global{};
  own.name = const_cast<char *>("own");
  own.rotate_params = {3600, 0, 0};
  global.name = const_cast<char *>("glob");
  pbuf_t *list = pbuf_create(4, 0, PBUF_NOFREE);
  pbuf_append(list, &own);
  pbuf_append(list, nullptr);
  pbuf_append(list, &global);
  connectors = list;

  const time_t late = utc(2025, 1, 18, 22, 59, 50); // 23:59:50 local
  start(late, "1d");
  xlog(XF_GENERAL + XL_INFO, "f: old day\n");
  for (const connector_t *c : {&own, &global}) {
    xlogconnector(XF_CONNECTOR, c->name, &c->rotate_params, "event before midnight\n", xgetsecs2("t"));
    xlog_cb3(nullptr, nullptr, c->name, &c->rotate_params, XF_PDU + XL_INFO, "pdu before midnight\n");
  }
  at(late + 20); // 00:00:10 local
  xlog(XF_GENERAL + XL_INFO, "f: new day\n");
  EXPECT_TRUE(exists("general.20250118"));
  EXPECT_NE(file("connector.glob.20250118").find("event before midnight"), std::string::npos);
  EXPECT_NE(file("pdu.glob.20250118").find("pdu before midnight"), std::string::npos);
  EXPECT_FALSE(exists("connector.own.20250118"));
  EXPECT_FALSE(exists("pdu.own.20250118"));
  EXPECT_NE(file("connector.own").find("event before midnight"), std::string::npos);

  // Its own hourly period turns its event log at its next line.
  xlogconnector(XF_CONNECTOR, own.name, &own.rotate_params, "event after midnight\n", xgetsecs2("t"));
  EXPECT_NE(file("connector.own.20250118230000").find("event before midnight"), std::string::npos);
  EXPECT_NE(file("connector.own").find("event after midnight"), std::string::npos);

  connectors = nullptr;
  pbuf_free(list);
  log_set_rotation_walk(nullptr);
}

/* ---- rotated files are never overwritten --------------------------------- */

// A connector rotating hourly by its own setting while the global setting
// rotates by size. The two kinds must not share one time: a time rotation
// must not hold off the size rotation (by the UTC offset), and a size
// rotation must not make the next time check believe an earlier hour has
// ended and rename the current file onto the file of that hour.
TEST_F(LogRotate, SizeRotationThenTimeCheckKeepsTheRotatedHour)
{
  start(kBeforeThree, "1k:3");
  rotate_params_t hourly = {3600, 0, 0};
  auto event = [&](const std::string &text) {
    xlogconnector(XF_CONNECTOR, "c1", &hourly, (text + "\n").c_str(), xgetsecs2("t"));
  };
  event("line A");
  at(kBeforeThree + 25); // 15:00:05
  event("line B");
  EXPECT_NE(file("connector.c1.20250118140000").find("line A"), std::string::npos);

  at_exact(kBeforeThree + 26);
  const std::string pad(100, 'p');
  for (int j = 0; j < 15; j++)
    event("filler " + std::to_string(j) + " " + pad);
  EXPECT_TRUE(exists("connector.c1.1"));

  at(kBeforeThree + 27);
  event("line C");
  at(kBeforeThree + 28);
  event("line D");
  const std::string hour = file("connector.c1.20250118140000");
  EXPECT_NE(hour.find("line A"), std::string::npos);
  EXPECT_EQ(hour.find("line C"), std::string::npos);
  EXPECT_FALSE(exists("connector.c1.20250118140000.1"));
  EXPECT_NE(file("connector.c1").find("line C"), std::string::npos);
  EXPECT_NE(file("connector.c1").find("line D"), std::string::npos);
}

// A period name can come round again (the clock set back, a repeated
// hour at the end of daylight saving time): the existing file stays and
// the new one gets a counter.
TEST_F(LogRotate, TimeRotationNeverReplacesAnExistingFile)
{
  {
    std::ofstream keep(dir_ + "/general.20250118140000");
    keep << "precious\n";
  }
  start(kBeforeThree, "1h");
  xlog(XF_GENERAL + XL_INFO, "f: first hour\n");
  at(kBeforeThree + 25);
  xlog(XF_GENERAL + XL_INFO, "f: next hour\n");
  EXPECT_EQ(file("general.20250118140000"), "precious\n");
  EXPECT_NE(file("general.20250118140000.1").find("first hour"), std::string::npos);
  EXPECT_NE(file("general").find("next hour"), std::string::npos);
}

} // namespace
