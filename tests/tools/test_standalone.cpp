// The tools' stand-alone log output: what passes the threshold, and the
// time stamp.
#include <gtest/gtest.h>

#include "log2.h"
#include "xlog.h"
#include "text_match.h"

#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

namespace {

// Checks the log functions by redirecting standard output around each call and comparing the
// captured text. The threshold xloglevel is process-wide, so the fixture saves it before each test
// and puts it back afterwards; a test may then set its own level without affecting the next. The
// time stamp test needs no fixture and pins the time zone instead.
class StandaloneLog : public ::testing::Test {
protected:
  void SetUp() override { saved_ = xloglevel; }
  void TearDown() override { xloglevel = saved_; }
  int saved_ = 4;
};

std::string capture(void (*fn)())
{
  testing::internal::CaptureStdout();
  fn();
  return testing::internal::GetCapturedStdout();
}

TEST_F(StandaloneLog, LevelsAboveTheThresholdPrintNothing)
{
  xloglevel = 4;
  EXPECT_EQ(capture([] { xlog(XL_DEBUG, "test: debug %d\n", 5); }), "");
  // The facility is added to the level in one number, and the threshold must still judge the level
  // alone.
  EXPECT_EQ(capture([] { xlog(XF_PDU + XL_DEBUG2, "test: debug2\n"); }), "");
  std::string info = capture([] { xlog(XF_CONNECTOR + XL_INFO, "test: info %s\n", "line"); });
  EXPECT_TRUE(quztest::regex_match(info, R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3} test: info line\n)"))
      << info;
  std::string fatal = capture([] { xlog(XL_FATAL, "test: fatal\n"); });
  EXPECT_NE(fatal.find(" test: fatal\n"), std::string::npos);
}

TEST_F(StandaloneLog, ConnectorLinesIgnoreTheirCheckAndRotation)
{
  xloglevel = 4;
  std::string out = capture([] {
    // The check callback returns 0, yet the line must still appear.
    xlog_cb([](const void *, int) { return 0; }, nullptr, nullptr, XL_WARNING, "test: cb\n");
    xlog_cb(nullptr, nullptr, nullptr, XL_DEBUG, "test: hidden\n");
  });
  EXPECT_NE(out.find("test: cb\n"), std::string::npos);
  EXPECT_EQ(out.find("hidden"), std::string::npos);
}

TEST_F(StandaloneLog, PluginProcessLinesPrintAtAnyLevelWithoutStamp)
{
  xloglevel = 0;
  EXPECT_EQ(capture([] { xlog_yoz(nullptr, 6, "yoz: %s\n", "debug"); }), "yoz: debug\n");
}

TEST_F(StandaloneLog, LongLinesArePrintedWhole)
{
  static std::string big(5000, 'x');
  // capture takes a plain function pointer, so the lambda cannot capture; big is static to be
  // reachable.
  std::string out = capture([] { xlog(XL_ERROR, "test: %s.\n", big.c_str()); });
  EXPECT_NE(out.find(big + ".\n"), std::string::npos);
  // 24 is the 23-character stamp plus a space: 24 + 6 + 5000 + 2 = 5032.
  EXPECT_EQ(out.size(), 24 + std::string("test: ").size() + big.size() + 2);
}

TEST(StandaloneTime, StampHasMillisecondsOfLocalTime)
{
  const char *old = getenv("TZ");
  // Copied because setenv may invalidate the pointer getenv returned.
  std::string saved = old != nullptr ? old : "";
  setenv("TZ", "UTC", 1);
  tzset();
  char buf[LOG2_TIMELEN];
  time_t noon = 1718971200; // 2024-06-21 12:00:00 UTC
  EXPECT_EQ(log2_formattime(buf, noon, 500), LOG2_TIMELEN);
  EXPECT_STREQ(buf, "2024-06-21 12:00:00.500");
  log2_formattime(buf, noon + 59, 7);
  EXPECT_STREQ(buf, "2024-06-21 12:00:59.007");
  time_t now = 0;
  // The returned 24 counts the terminating null, the 23 of strlen does not.
  EXPECT_EQ(log_gettime(buf, &now), 24);
  EXPECT_GT(now, noon);
  EXPECT_EQ(strlen(buf), 23u);
  if (old != nullptr)
    setenv("TZ", saved.c_str(), 1);
  else
    unsetenv("TZ");
  tzset();
}

} // namespace
