// Repeated-line suppression, the progress counter and profiling lines.
// The gateway clock is moved with the time offset instead of waiting.
#include <gtest/gtest.h>

#include "answer_text.h"
#include "periodic.h"
#include "xlog.h"
#include "xtime.h"
#include "text_match.h"

#include <fstream>
#include <sstream>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

using quztest::read_file;

// The messages of a log file (the text after the level name, or after the
// thread id for files without level names), in order.
std::vector<std::string> messages(const std::string &text, bool level_names = true)
{
  std::vector<std::string> out;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    size_t at = line.find("| ");
    if (at == std::string::npos)
      continue;
    std::string m = line.substr(at + 2 + (level_names ? 9 : 0));
    if (m.rfind("log_setlevels:", 0) != 0) // the fixture's own level change
      out.push_back(m);
  }
  return out;
}

class PeriodicTest : public ::testing::Test {
protected:
  void SetUp() override
  {
    char tmpl[] = "/tmp/quzperXXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    setenv("QUZLOGDIR", dir_.c_str(), 1);
    logserver_alloc();
    log_setlevels2(0, 0, 0, XL_DEBUG, -1, -1, -1);
    periodic_init();
    set_time_offset(0);
    base_ = xgetsecs2("test");
  }

  void TearDown() override
  {
    periodic_clear();
    logserver_free();
    log_setlevels2(0, 0, 0, XL_INFO, -1, -1, -1);
    profiling_enabled = 0;
    profiling_threshold = -1;
    set_time_offset(0);
    unsetenv("QUZLOGDIR");
    std::string cmd = "rm -rf '" + dir_ + "'";
    ASSERT_EQ(system(cmd.c_str()), 0);
  }

  // Moves the gateway clock to base + secs, by an offset taken against the
  // clock the gateway reads (time() can still show the last second).
  void at(long secs)
  {
    struct timespec now;
    clock_gettime(CLOCK_REALTIME, &now);
    set_time_offset((int)(base_ + secs - now.tv_sec));
  }

  void report(const char *text, int level = XF_GENERAL)
  {
    vbuf_t *v = vbuf_createbuf(text);
    periodic_entry(nullptr, level, v);
    vbuf_destroy(v);
  }

  std::vector<std::string> debug() { return messages(read_file(dir_ + "/debug")); }
  std::vector<std::string> general() { return messages(read_file(dir_ + "/general")); }

  std::string dir_;
  time_t base_ = 0;
};

TEST_F(PeriodicTest, FiftyRepetitionsGiveOneSummary)
{
  for (int i = 0; i < 50; i++)
    report("f: host x unreachable");
  periodic_flush(); // the window is still open
  at(10);
  periodic_flush();
  at(20);
  periodic_flush();
  std::vector<std::string> want = {"f: host x unreachable",
                                   "f: host x unreachable, 49 more times during the past 10 seconds"};
  EXPECT_EQ(debug(), want);
  // Only the summary is at INFO.
  EXPECT_EQ(general(), std::vector<std::string>{want[1]});
}

TEST_F(PeriodicTest, SingleRepetitionGivesNoSummary)
{
  report("f: twice");
  report("f: twice");
  at(11);
  periodic_flush();
  EXPECT_EQ(debug(), std::vector<std::string>{"f: twice"});
}

TEST_F(PeriodicTest, WindowDoublesUpToOneDayAndIsReportedInMinutes)
{
  // A repetition that arrives after its window ran out (before a flush
  // found it) doubles the window.
  long off = 0, delta = 10;
  report("f: flapping");
  long after = off + delta;
  struct {
    long window;
    const char *text;
  } checks[] = {{160, "2 minutes"}, {86400, "1440 minutes"}};
  for (const auto &check : checks) {
    while (delta < check.window) {
      off = after + 1;
      at(off);
      report("f: flapping");
      delta = std::min(delta * 2, 86400L);
      after = off + delta;
    }
    at(off + 1);
    report("f: flapping");
    report("f: flapping");
    at(after + 2);
    periodic_flush();
    ASSERT_FALSE(general().empty());
    EXPECT_EQ(general().back(), std::string("f: flapping, 2 more times during the past ") + check.text);
    off = after + 2;
    after = off + delta;
  }
}

TEST_F(PeriodicTest, QuietWindowShrinksToFiveSeconds)
{
  report("f: burst");
  report("f: burst");
  at(11);
  periodic_flush(); // count 1: new window of 10 s, ending at 21
  for (int t = 21; t < 30; t++) {
    at(t);
    periodic_flush(); // quiet: 10 -> 7 -> 5 -> 5 ...
  }
  at(30);
  report("f: burst"); // after the window: counted, the window doubles to 10
  report("f: burst");
  report("f: burst");
  at(41);
  periodic_flush();
  EXPECT_EQ(general().back(), "f: burst, 2 more times during the past 10 seconds");
}

TEST_F(PeriodicTest, IdleEntriesAreDroppedSoTheTableStaysBounded)
{
  for (int i = 0; i < 1000; i++)
    report(("f: peer 10.0.0." + std::to_string(i) + " refused").c_str());
  EXPECT_EQ(periodic_count(), 1000);
  at(30);
  periodic_flush();
  EXPECT_EQ(periodic_count(), 1000); // quiet, but not for long yet
  at(80);
  periodic_flush();
  EXPECT_EQ(periodic_count(), 0);
  // A text that comes back after that is reported at once again.
  report("f: peer 10.0.0.1 refused");
  auto lines = debug();
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "f: peer 10.0.0.1 refused"), 2);
}

TEST_F(PeriodicTest, SummaryUsesTheFacilityOfTheFirstOccurrence)
{
  for (int i = 0; i < 3; i++)
    report("f: orphan kept", XF_ORPHANS + XL_ERROR);
  at(10);
  periodic_flush();
  std::string orphans = read_file(dir_ + "/orphans");
  EXPECT_NE(orphans.find("DEBUG    f: orphan kept\n"), std::string::npos);
  EXPECT_NE(orphans.find("INFO     f: orphan kept, 2 more times during the past 10 seconds\n"),
            std::string::npos);
  EXPECT_TRUE(debug().empty() || debug()[0].find("orphan") == std::string::npos);
}

// An instance's first occurrence passes through the instance check the
// daemon registers; without one it passes by the global level.
TEST_F(PeriodicTest, InstanceLinesPassThroughTheRegisteredCheck)
{
  auto *cc = reinterpret_cast<connectorchild_t *>(this); // only handed to the check
  struct {
    xlog_callback_t check;
    const char *text;
    bool written;
  } cases[] = {
      {nullptr, "f: no check", true},
      {[](const void *, int) { return 0; }, "f: instance says no", false},
      {[](const void *, int) { return 1; }, "f: instance says yes", true},
  };
  for (const auto &c : cases) {
    periodic_set_instance_check(c.check);
    vbuf_t *v = vbuf_createbuf(c.text);
    periodic_entry(cc, XF_GENERAL, v);
    vbuf_destroy(v);
    auto lines = debug();
    EXPECT_EQ(std::count(lines.begin(), lines.end(), c.text), c.written ? 1 : 0) << c.text;
  }
  periodic_set_instance_check(nullptr);
}

TEST_F(PeriodicTest, ClearEmitsPendingSummaries)
{
  for (int i = 0; i < 4; i++)
    report("f: pending");
  periodic_clear();
  EXPECT_EQ(general(), std::vector<std::string>{"f: pending, 3 more times during the past 10 seconds"});
  // Calls after the clear do nothing.
  report("f: after clear");
  periodic_flush();
  EXPECT_EQ(periodic_count(), 0);
}

TEST_F(PeriodicTest, ProgressCounterReportsEveryFiveSecondsAndOnTitleChange)
{
  periodic_log(nullptr, nullptr);
  const int calls = 10000;
  for (int i = 0; i < calls; i++) {
    if (i % 100 == 0)
      at((long)i * 12 / calls);
    periodic_log("loaded QE from the database", nullptr);
  }
  periodic_log("loaded SAT entry", nullptr);
  std::vector<int> counts;
  const std::string re = R"(loaded QE from the database, counter (\d+))";
  for (const auto &m : general()) {
    std::vector<std::string> sm;
    if (quztest::regex_match(m, re, &sm))
      counts.push_back(std::stoi(sm[1]));
  }
  ASSERT_EQ(counts.size(), 3u); // at about 5 s, 10 s and at the change
  EXPECT_LT(counts[0], counts[1]);
  EXPECT_EQ(counts[2], calls + 1);
  periodic_log(nullptr, nullptr);
}

TEST_F(PeriodicTest, ProfilingLogsOperationsAtOrAboveThreshold)
{
  vbuf_t *op = vbuf_createbuf("load routing");
  profiling_t p;
  profiling_init(&p);
  profiling_enabled = 1;
  profiling_threshold = 0;
  profiling_complete(&p, op); // never started: nothing
  profiling_start(&p);
  profiling_complete(&p, op);
  profiling_threshold = 5;
  profiling_complete(&p, op); // took less than 5 s
  profiling_enabled = 0;
  profiling_threshold = 0;
  profiling_complete(&p, op);
  profiling_release(&p);
  vbuf_destroy(op);

  auto lines = messages(read_file(dir_ + "/profiling"), false);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(quztest::regex_match(lines[0], R"(spent 0\.\d{6}s on: load routing)"))
      << lines[0];
}

} // namespace
