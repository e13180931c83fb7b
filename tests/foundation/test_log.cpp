// The log service: line format per facility, file selection, thresholds,
// capture and reopening of moved files.
#include <gtest/gtest.h>

#include "pbuf.h"
#include "text_cat.h"
#include "xlog.h"
#include "xtime.h"
#include "text_match.h"

#include <cstdlib>
#include <functional>
#include <fstream>
#include <pthread.h>
#include <sstream>
#include <string>
#include <map>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

// A file that can't be opened reads as "<missing>", so a log that was never created differs from
// an empty one. Binary mode keeps the bytes as they are for exact comparison.
std::string slurp(const std::string &path)
{
  std::ifstream in(path, std::ios::binary);
  if (!in)
    return "<missing>";
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Each piece keeps its newline, and a last piece without one is still returned: "a\nb" gives "a\n"
// and "b". Empty text gives no lines.
std::vector<std::string> lines_of(const std::string &text)
{
  std::vector<std::string> out;
  size_t start = 0;
  while (start < text.size()) {
    size_t nl = text.find('\n', start);
    if (nl == std::string::npos)
      nl = text.size() - 1;
    out.push_back(text.substr(start, nl - start + 1));
    start = nl + 1;
  }
  return out;
}

// "|<16 hex digits of the thread id in memory order>| "
std::string thread_field()
{
  pthread_t self = pthread_self();
  // The zero fill makes the spare bytes print as 00 where pthread_t is shorter than eight bytes;
  // it must not be longer. The field names the calling thread, so it matches only lines logged
  // from that same thread.
  unsigned char b[8] = {0};
  memcpy(b, &self, sizeof self);
  char hex[40];
  int n = 0;
  n += snprintf(hex + n, sizeof hex - n, "|");
  for (unsigned char c : b)
    n += snprintf(hex + n, sizeof hex - n, "%02X", c);
  snprintf(hex + n, sizeof hex - n, "| ");
  return hex;
}

const char *const kStamp = R"(^\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2}\.\d{6} )";
// Date 10, space 1, time 8, dot 1, microseconds 6 and space 1 make 27. Tests cut this many
// characters off a line to compare the rest exactly.
constexpr size_t kStampLen = 27; // "YYYY-MM-DD hh:mm:ss.uuuuuu "

// Check callback that refuses whatever it is asked: a zero result drops the line.
int deny(const void *, int)
{
  return 0;
}

int allow(const void *, int)
{
  return 1;
}

// Gives every test a running log service that writes to a temporary directory of its own. Levels,
// profiling flag, clock offset and environment belong to the whole process, so TearDown has to put
// them back for the next test.
class LogTest : public ::testing::Test {
protected:
  void SetUp() override
  {
    // mkdtemp writes the chosen name over the six X characters, so this must be a writable array
    // and not a pointer to a literal.
    char tmpl[] = "/tmp/quzlogXXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    // The directory has to be in the environment before the service starts.
    setenv("QUZLOGDIR", dir_.c_str(), 1);
    logserver_alloc();
    // The second argument 1 asks for time stamps with the year, the 27-character form that
    // kStampLen relies on; 0 gives the shorter form.
    logserver_initvalues2(0, 1);
    // A level of -1 means not set, and that level then follows the global one, here INFO.
    log_setlevels2(0, 0, 0, XL_INFO, -1, -1, -1);
  }

  void TearDown() override
  {
    // The service is stopped before its directory is removed below.
    logserver_free();
    log_setlevels2(0, 0, 0, XL_INFO, -1, -1, -1);
    profiling_enabled = 0;
    set_time_offset(0);
    unsetenv("QUZLOGDIR");
    std::string cmd = "rm -rf '" + dir_ + "'";
    ASSERT_EQ(system(cmd.c_str()), 0);
  }

  std::string file(const std::string &name) const { return slurp(dir_ + "/" + name); }
  bool exists(const std::string &name) const
  {
    struct stat st;
    return stat((dir_ + "/" + name).c_str(), &st) == 0;
  }

  std::string dir_;
};

TEST_F(LogTest, LineFormatAndFilePerFacility)
{
  log_setlevels2(0, 0, 0, XL_DEBUG, -1, -1, -1);
  profiling_enabled = 1;
  const std::string tid = thread_field();
  vbuf_t *group = vbuf_createbuf("g1");

  struct Case {
    const char *what;
    std::function<void()> log;
    const char *file;
    // The formats differ by facility: some carry the thread field, some the level name padded to
    // nine characters, some only one of the two. The tid was taken in this thread, which also does
    // the logging.
    std::string rest; // the line after its time stamp
  } cases[] = {
      {"general", [] { xlog(XF_GENERAL + XL_INFO, "%s: general %d\n", "f", 1); }, "general",
       tid + "INFO     f: general 1\n"},
      {"dlr as general", [] { xlog(XF_DLR + XL_WARNING, "f: dlr\n"); }, "general",
       tid + "WARNING  f: dlr\n"},
      {"sat as general", [] { xlog(XF_SAT + XL_ERROR, "f: sat\n"); }, "general",
       tid + "ERROR    f: sat\n"},
      {"connector", [] { xlog_cb2(nullptr, nullptr, "c1", XF_CONNECTOR + XL_INFO, "f: conn\n"); },
       "connector.c1", "INFO     f: conn\n"},
      {"pdu", [] { xlog_cb3(allow, nullptr, "smsc", nullptr, XF_PDU + XL_INFO, "f: pdu\n"); },
       "pdu.smsc", "INFO     f: pdu\n"},
      {"orphans", [] { xlog(XF_ORPHANS + XL_CRITICAL, "f: orphan\n"); }, "orphans",
       "CRITICAL f: orphan\n"},
      {"plugin", [] { xlog_cb2(nullptr, nullptr, "p1", XF_PLUGIN + XL_FATAL, "f: plugin\n"); },
       "plugin.p1", "FATAL    f: plugin\n"},
      {"profiling", [] { xlog(XF_PROFILING + XL_DEBUG, "spent x\n"); }, "profiling",
       tid + "spent x\n"},
      {"db", [] { xlog_cb3(nullptr, nullptr, "main", nullptr, XF_DB + XL_INFO, "f: db\n"); },
       "db.main", tid + "f: db\n"},
      {"service", [] { xlog_cb3(nullptr, nullptr, "s1", nullptr, XF_SERVICE + XL_INFO, "f: svc\n"); },
       "service.s1", tid + "f: svc\n"},
      {"orvane", [] { xlog(XF_ORVANE + XL_INFO, "f: node\n"); }, "orvane",
       tid + "INFO     f: node\n"},
      {"group", [group] { xlog_group(group, "f: group %s\n", "x"); }, "group.g1",
       tid + "f: group x\n"},
  };
  for (auto &c : cases) {
    SCOPED_TRACE(c.what);
    // Several cases write to the general file, so each one looks only at what its own call added
    // to the file.
    std::string before = file(c.file);
    // Without this the nine characters of "<missing>" would count as earlier content and be cut
    // from the first line of a new file.
    if (before == "<missing>")
      before.clear();
    c.log();
    logserver_flush();
    std::string after = file(c.file);
    // Growth is asserted first because substr throws when its start lies beyond the end of the
    // text.
    ASSERT_GT(after.size(), before.size());
    std::string line = after.substr(before.size());
    ASSERT_TRUE(quztest::regex_search(line, kStamp)) << line;
    // Comparing the whole remainder also shows that the call added one line and no more.
    EXPECT_EQ(line.substr(kStampLen), c.rest);
  }
  vbuf_destroy(group);
}

TEST_F(LogTest, GeneralLinesGoToGeneralAndDebugByLevel)
{
  log_setlevels2(0, 0, 0, XL_DEBUG2, -1, -1, -1);
  // Levels run from 0 (FATAL) to 6 (DEBUG2). The general file takes 0 to 4, the debug file takes
  // all seven.
  for (int level = XL_FATAL; level <= XL_DEBUG2; level++)
    xlog(XF_GENERAL + level, "f: level %d\n", level);
  auto general = lines_of(file("general"));
  auto debug = lines_of(file("debug"));
  // The level change itself is logged at DEBUG first.
  ASSERT_FALSE(debug.empty());
  EXPECT_NE(debug[0].find("log_setlevels: loglevels 6/6/6/6"), std::string::npos);
  // With the level change line gone, the index of a line in debug equals its level.
  debug.erase(debug.begin());
  ASSERT_EQ(general.size(), 5u);
  ASSERT_EQ(debug.size(), 7u);
  for (int level = 0; level <= 4; level++)
    EXPECT_NE(general[level].find("f: level " + std::to_string(level)), std::string::npos);
  for (int level = 0; level <= 6; level++)
    EXPECT_NE(debug[level].find("f: level " + std::to_string(level)), std::string::npos);
}

TEST_F(LogTest, ThresholdsOfGlobalDlrAndCallbackLines)
{
  // LOGLEVEL INFO: a general DEBUG line is not written anywhere.
  xlog(XF_GENERAL + XL_DEBUG, "f: hidden\n");
  xlog(XF_GENERAL + XL_INFO, "f: shown\n");
  EXPECT_EQ(lines_of(file("general")).size(), 1u);
  EXPECT_FALSE(exists("debug"));

  // DLR_LOGLEVEL DEBUG: a DEBUG report line is written to debug exactly
  // like a general line.
  log_setlevels2(0, 0, 0, XL_INFO, -1, XL_DEBUG, -1);
  // The report level is now 5 while the global level stays 4, so of these two DEBUG lines just the
  // report passes.
  xlog(XF_DLR + XL_DEBUG, "f: report\n");
  xlog(XF_GENERAL + XL_DEBUG, "f: still hidden\n");
  auto debug = lines_of(file("debug"));
  ASSERT_EQ(debug.size(), 1u);
  EXPECT_EQ(debug[0].substr(kStampLen), thread_field() + "DEBUG    f: report\n");

  // A check callback that says no drops the line whatever the global level.
  xlog_cb(deny, nullptr, nullptr, XF_GENERAL + XL_ERROR, "f: denied\n");
  xlog_cb(allow, nullptr, nullptr, XF_GENERAL + XL_INFO, "f: allowed\n");
  // ... but the report level still admits report lines.
  xlog_cb(deny, nullptr, nullptr, XF_DLR + XL_INFO, "f: report by level\n");
  std::string general = file("general");
  // An ERROR line is well within the global level INFO, so only the callback can have kept it out.
  EXPECT_EQ(general.find("denied"), std::string::npos);
  EXPECT_NE(general.find("f: allowed"), std::string::npos);
  EXPECT_NE(general.find("f: report by level"), std::string::npos);
}

// A plugin client's level and log name come from the hooks the daemon
// registers; the log service itself knows nothing of plugin clients.
struct FakeClient {
  int level;
};

TEST_F(LogTest, PluginClientLinesPassByTheRegisteredHooks)
{
  FakeClient client{XL_INFO};
  vbuf_t *name = vbuf_createbuf("cl1");
  // The pointer is a mere handle that level_of casts back to FakeClient. Nothing may read it as a
  // real yoz_client_t.
  auto *yc = reinterpret_cast<const yoz_client_t *>(&client);
  auto level_of = [](const yoz_client_t *c) { return reinterpret_cast<const FakeClient *>(c)->level; };
  // The name of the one client the test has.
  static const vbuf_t *client_name = nullptr;
  // Assigned here and not in the initialiser, which runs once per process while the test may be
  // repeated. Being static, the variable can be used by name_of without a capture, so the lambda
  // still converts to a plain function pointer.
  client_name = name;
  auto name_of = [](const yoz_client_t *) { return client_name; };

  // Unregistered: nothing is known of the client, so nothing is written.
  xlog_yoz(yc, XL_ERROR, "f: without hooks\n");
  EXPECT_FALSE(exists("yoz.cl1"));

  log_set_yoz_hooks(level_of, name_of);
  xlog_yoz(yc, XL_INFO, "f: at its level\n");
  xlog_yoz(yc, XL_DEBUG, "f: above its level\n");
  // The hooks are withdrawn before name is destroyed. The ERROR line that follows would pass the
  // client's level, so its absence is due to the missing hooks.
  log_set_yoz_hooks(nullptr, nullptr);
  xlog_yoz(yc, XL_ERROR, "f: unregistered again\n");
  auto lines = lines_of(file("yoz.cl1"));
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].substr(kStampLen), thread_field() + "f: at its level\n");
  vbuf_destroy(name);
}

TEST_F(LogTest, SetLevelsDefaultsAndCommandLineGuard)
{
  struct {
    int debug, loglevel, cc, dlr, sat;
    // Expected global, cc, dlr and sat levels, in that order. In the second case debug 1 overrides
    // loglevel 2 and gives 6 throughout; in the third the unset dlr level takes the global 3.
    int want[4];
  } cases[] = {
      {0, -1, -1, -1, -1, {4, 4, 4, 4}},
      {1, 2, -1, -1, -1, {6, 6, 6, 6}},
      {0, 3, 5, -1, 2, {3, 5, 3, 2}},
  };
  for (const auto &c : cases) {
    log_setlevels2(0, 0, c.debug, c.loglevel, c.cc, c.dlr, c.sat);
    EXPECT_EQ(xloglevel, c.want[0]);
    EXPECT_EQ(cc_loglevel, c.want[1]);
    EXPECT_EQ(dlr_loglevel, c.want[2]);
    EXPECT_EQ(sat_loglevel, c.want[3]);
  }
  // Levels set on the command line survive the first configuration.
  log_setlevels2(0, 0, 0, 2, -1, -1, -1);
  // The leading 1, 1 mark a first configuration after command line levels, so the requested 6 is
  // ignored and 2 stays.
  log_setlevels2(1, 1, 0, 6, -1, -1, -1);
  EXPECT_EQ(xloglevel, 2);
}

TEST(LogLevelNames, ParseTable)
{
  // An unknown name counts as WARNING (3), while a null text gives -1, the value log_setlevels2
  // takes as not set.
  struct {
    const char *text;
    int level;
  } cases[] = {{"DEBUG2", 6}, {"DEBUG", 5},  {"INFO", 4},  {"WARNING", 3},
               {"ERROR", 2},  {"CRITICAL", 1}, {"bogus", 3}, {nullptr, -1}};
  for (const auto &c : cases)
    EXPECT_EQ(getloglevelfromstr(c.text), c.level) << (c.text ? c.text : "NULL");
}

TEST_F(LogTest, TimeStampWithAndWithoutYear)
{
  struct tm tm = {};
  tm.tm_year = 2025 - 1900;
  tm.tm_mon = 2;
  tm.tm_mday = 5;
  tm.tm_hour = 10;
  // Lets mktime work out whether daylight saving applies, so that the local hour really is 10.
  tm.tm_isdst = -1;
  time_t target = mktime(&tm);
  // The offset is the distance from the real clock, so the log now reads about 10:00:00 on 5 March
  // 2025. The checks stop at the hour because seconds pass while the test runs.
  set_time_offset((int)(target - time(nullptr)));

  char buf[32];
  time_t now = 0;
  EXPECT_EQ(log_gettime(buf, &now), 27);
  EXPECT_EQ(std::string(buf, 14), "2025-03-05 10:");
  EXPECT_LE(std::abs((long)(now - target)), 5L);

  logserver_initvalues2(0, 0);
  EXPECT_EQ(log_gettime(buf, nullptr), 23);
  EXPECT_EQ(std::string(buf, 10), "Mar  5 10:");
  // The day is padded to two columns with a space. The pattern covers 22 characters, one fewer
  // than the length returned.
  EXPECT_TRUE(quztest::regex_match(buf, R"(Mar  5 10:\d\d:\d\d\.\d{6})"));

  // A thread keeps the text of its last second: a clock that moves on a
  // day must not reuse it.
  set_time_offset((int)(target + 86400 - time(nullptr)));
  EXPECT_EQ(log_gettime(buf, nullptr), 23);
  EXPECT_EQ(std::string(buf, 10), "Mar  6 10:");
  // The year has to come back even if the clock still shows the second whose text was kept.
  logserver_initvalues2(0, 1);
  EXPECT_EQ(log_gettime(buf, nullptr), 27);
  EXPECT_EQ(std::string(buf, 14), "2025-03-06 10:");
}

TEST_F(LogTest, CaptureCollectsWarningsAndWorseWithoutPrefix)
{
  log_capture();
  xlog(XF_GENERAL + XL_WARNING, "f: warn %d\n", 7);
  xlog(XF_GENERAL + XL_INFO, "f: info\n");
  xlog(XF_DLR + XL_ERROR, "f: report error\n");
  xlog_cb2(nullptr, nullptr, "c1", XF_CONNECTOR + XL_CRITICAL, "f: conn\n");
  pbuf_t *got = log_get_captured();
  ASSERT_NE(got, nullptr);
  // The INFO line is left out; the other three come in the order logged, across facilities, as
  // bare text without stamp, thread or level.
  ASSERT_EQ(pbuf_size(got), 3);
  EXPECT_STREQ(static_cast<char *>(pbuf_getat(got, 0)), "f: warn 7\n");
  EXPECT_STREQ(static_cast<char *>(pbuf_getat(got, 1)), "f: report error\n");
  EXPECT_STREQ(static_cast<char *>(pbuf_getat(got, 2)), "f: conn\n");
  pbuf_free(got);
  // Capturing has stopped.
  xlog(XF_GENERAL + XL_ERROR, "f: late\n");
  // Null means that no capture is running; a capture that collected nothing gives an empty list
  // instead.
  EXPECT_EQ(log_get_captured(), nullptr);
}

TEST_F(LogTest, MovedFileIsReplacedAfterFiveIdleSeconds)
{
  xlog(XF_GENERAL + XL_INFO, "f: one\n");
  // Unlinking removes the name but not the file the service holds open, so the next line goes into
  // a file nobody can find by name.
  ASSERT_EQ(unlink((dir_ + "/general").c_str()), 0);
  xlog(XF_GENERAL + XL_INFO, "f: two\n"); // still into the removed file
  EXPECT_FALSE(exists("general"));
  // Moves the clock past the five idle seconds without waiting for them.
  set_time_offset(6);
  xlog(XF_GENERAL + XL_INFO, "f: three\n");
  auto lines = lines_of(file("general"));
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("f: three"), std::string::npos);
}

TEST_F(LogTest, ConnectorLineIsWrittenVerbatim)
{
  // The percent sign must come through untouched, which shows that the text is not used as a
  // format. No stamp is added either.
  xlogconnector(XF_CONNECTOR, "c2", nullptr, "2025-01-01 00:00:00 100% raw line\n", 0);
  EXPECT_EQ(file("connector.c2"), "2025-01-01 00:00:00 100% raw line\n");
}

// The connector line thread t logs as its n-th.
std::string thread_line(int t, int n)
{
  // The filler letter depends on the thread, 'a' for 0 up to 'h' for 7, so a piece of another
  // thread's line stands out.
  return quztest::cat("t", t, " n", n, ' ', std::string(60, (char)('a' + t)), '\n');
}

// Threads writing at once to one connector's log, to another connector's
// and to the general file: every line arrives whole, in its own file, and
// the lines of each thread keep their order.
TEST_F(LogTest, LinesFromManyThreadsStayWholeAndInOrderPerFile)
{
  // Gives 3200 lines in the general file and 1600 in each connector file, which four threads
  // share.
  constexpr int kThreads = 8, kEach = 400;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; t++)
    threads.emplace_back([t] {
      for (int i = 0; i < kEach; i++) {
        std::string line = thread_line(t, i);
        xlogconnector(XF_CONNECTOR + XL_INFO, t % 2 == 0 ? "even" : "odd", nullptr, line.c_str(), time(nullptr));
        xlog(XF_GENERAL + XL_INFO, "f: t%d n%d\n", t, i);
      }
    });
  for (auto &th : threads)
    th.join();
  logserver_flush();
  // A failed ASSERT leaves just this lambda, so the remaining files are still checked.
  auto check = [&](const std::vector<std::string> &lines, int parity, bool general) {
    // The number expected next from each thread; a thread seen for the first time starts at 0.
    std::map<int, int> next;
    for (const std::string &l : lines) {
      int t = -1, n = -1;
      // Stamp and prefix come first in a general line, so reading starts at the "t" after "f: ".
      // Connector lines start with it.
      size_t at = general ? l.find("f: t") + 3 : 0;
      ASSERT_EQ(sscanf(l.c_str() + at, "t%d n%d", &t, &n), 2) << l;
      if (!general) {
        ASSERT_EQ(t % 2, parity) << l;
        // Rebuilding the line from its two numbers catches any torn or mixed text.
        ASSERT_EQ(l, thread_line(t, n));
      }
      // A lost, repeated or overtaken line breaks the count here.
      ASSERT_EQ(n, next[t]) << l;
      next[t] = n + 1;
    }
    // Catches lines missing at a thread's end. A thread with no lines at all isn't in the map; the
    // size checks outside cover that.
    for (auto &[t, n] : next)
      EXPECT_EQ(n, kEach) << "thread " << t;
  };
  auto even = lines_of(file("connector.even")), odd = lines_of(file("connector.odd"));
  EXPECT_EQ(even.size(), (size_t)kThreads / 2 * kEach);
  EXPECT_EQ(odd.size(), (size_t)kThreads / 2 * kEach);
  check(even, 0, false);
  check(odd, 1, false);
  auto general = lines_of(file("general"));
  EXPECT_EQ(general.size(), (size_t)kThreads * kEach);
  check(general, 0, true);
}

TEST_F(LogTest, LongLineIsWrittenWhole)
{
  std::string big(5000, 'x');
  xlog(XF_GENERAL + XL_INFO, "f: %s|\n", big.c_str());
  auto lines = lines_of(file("general"));
  ASSERT_EQ(lines.size(), 1u);
  // Skips 27 characters of stamp, 19 of thread field and 9 of padded level name. The closing bar
  // shows that the end was not cut off.
  EXPECT_EQ(lines[0].substr(kStampLen + thread_field().size() + 9), "f: " + big + "|\n");
}

TEST_F(LogTest, UnusableDirectoryDropsLines)
{
  // SetUp has already started the service with a good directory, so it is stopped and started
  // again with the bad one.
  logserver_free();
  // Two levels are missing, so creating the last directory alone fails.
  std::string bad = dir_ + "/missing/deeper";
  setenv("QUZLOGDIR", bad.c_str(), 1);
  testing::internal::CaptureStderr();
  logserver_alloc();
  xlog(XF_GENERAL + XL_ERROR, "f: lost\n");
  xlog_cb2(nullptr, nullptr, "c1", XF_CONNECTOR + XL_ERROR, "f: lost too\n");
  std::string err = testing::internal::GetCapturedStderr();
  // Two lines for two different files are lost, yet the complaint appears once.
  EXPECT_EQ(err, "log_getfilename: Can't create log directory `" + bad + "'\n");
  struct stat st;
  EXPECT_NE(stat(bad.c_str(), &st), 0);
}

// Uses no fixture, because SetUp would start the service.
TEST(LogBeforeAlloc, NothingHappens)
{
  // No queue map yet: the call must return quietly.
  xlog(XF_GENERAL + XL_FATAL, "f: nowhere\n");
  log_capture();
  xlog(XF_GENERAL + XL_FATAL, "f: nowhere\n");
  pbuf_t *got = log_get_captured();
  // Capturing can be switched on without the service, but even a FATAL line is not collected then.
  EXPECT_EQ(pbuf_size(got), 0);
  pbuf_free(got);
}

} // namespace
