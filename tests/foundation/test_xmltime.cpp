// XML date-times (with their zone designators), XML Schema durations, the
// addition of a duration to a date, and the file number reader.
#include <gtest/gtest.h>

#include "xmltime.h"
#include "xstring.h"

#include <cstdlib>
#include <string>

namespace {

time_t utc(int y, int mo, int d, int h, int mi, int s)
{
  struct tm t = {};
  t.tm_year = y - 1900;
  t.tm_mon = mo - 1;
  t.tm_mday = d;
  t.tm_hour = h;
  t.tm_min = mi;
  t.tm_sec = s;
  return timegm(&t);
}

// Runs the body with the process time zone set to tz.
class ZoneGuard {
public:
  explicit ZoneGuard(const char *tz)
  {
    const char *old = getenv("TZ");
    had_ = old != nullptr;
    if (had_)
      old_ = old;
    setenv("TZ", tz, 1);
    tzset();
  }
  ~ZoneGuard()
  {
    if (had_)
      setenv("TZ", old_.c_str(), 1);
    else
      unsetenv("TZ");
    tzset();
  }

private:
  bool had_ = false;
  std::string old_;
};

TEST(XmlTime, ZoneDesignatorsAreHonoured)
{
  struct {
    const char *text;
    time_t expected;
  } cases[] = {
      {"2024-05-01T10:00:00+02:00", utc(2024, 5, 1, 8, 0, 0)},
      {"2024-05-01T10:00:00Z", utc(2024, 5, 1, 10, 0, 0)},
      {"2024-05-01T10:00:00", utc(2024, 5, 1, 10, 0, 0)}, // no designator: UTC
      {"2024-01-15T10:00:00-05:30", utc(2024, 1, 15, 15, 30, 0)},
      {"2024-05-01T10:00:00.125+0200", utc(2024, 5, 1, 8, 0, 0)},
      {"2024-05-01T00:30:00+01", utc(2024, 4, 30, 23, 30, 0)},
      {"2024-12-31T23:59:59-00:00", utc(2024, 12, 31, 23, 59, 59)},
  };
  // A zone with daylight saving time, in both seasons, and one without:
  // the result must not depend on either.
  for (const char *tz : {"UTC0", "CET-1CEST,M3.5.0,M10.5.0/3", "EST5EDT,M3.2.0,M11.1.0"}) {
    ZoneGuard zone(tz);
    for (const auto &c : cases) {
      struct tm tm;
      time_t t = xml_parse_time2(c.text, &tm);
      EXPECT_EQ(t, c.expected) << c.text << " in " << tz;
      // The calendar fields are the local time of that instant.
      EXPECT_EQ(mktime(&tm), c.expected) << c.text << " in " << tz;
      EXPECT_EQ(xml_parse_time(c.text), c.expected);
    }
    EXPECT_EQ(xml_parse_time("2024-01-15T12:00:00Z"), utc(2024, 1, 15, 12, 0, 0));
    EXPECT_EQ(xml_parse_time("2024-07-15T12:00:00Z"), utc(2024, 7, 15, 12, 0, 0));
  }
}

TEST(XmlTime, TooFewNumbers)
{
  EXPECT_EQ(xml_parse_time("2024-05-01"), -1);
  EXPECT_EQ(xml_parse_time("2024-05-01T10:00"), -1);
  EXPECT_EQ(xml_parse_time(""), -1);
  EXPECT_EQ(xml_parse_time(nullptr), -1);
  EXPECT_EQ(xml_parse_time("99999999-01-01T00:00:00Z"), -1);
}

struct DurationCase {
  const char *text;
  int rc;
  int y = 0, mo = 0, d = 0, h = 0, mi = 0, s = 0, usecs = 0;
};

TEST(XmlDuration, Parsing)
{
  const DurationCase cases[] = {
      {"P1Y2M3DT4H5M6.25S", 0, 1, 2, 3, 4, 5, 6, 250000},
      {"-P1D", 0, 0, 0, -1, 0, 0, 0, 0},
      {"P-1DT2H", 0, 0, 0, -1, 2, 0, 0, 0},
      {"-P1DT-2H", 0, 0, 0, -1, 2, 0, 0, 0},
      {"P1M", 0, 0, 1, 0, 0, 0, 0, 0},
      {"PT1M", 0, 0, 0, 0, 0, 1, 0, 0},
      {"PT5M3H", 0, 0, 0, 0, 3, 5, 0, 0}, // hours in any order after T
      {"P1Y2Y", 0, 2, 0, 0, 0, 0, 0, 0},  // a repeated field replaces
      {"PT0.7S", 0, 0, 0, 0, 0, 0, 0, 700000},
      {"PT1.000001S", 0, 0, 0, 0, 0, 0, 1, 1},
      {"P1.5D", 0, 0, 0, 1, 0, 0, 0, 0}, // fraction of a day dropped
      {"P1DZjunk", 0, 0, 0, 1, 0, 0, 0, 0},
      {"P5", 0, 0, 0, 0, 0, 0, 0, 0},
      {"PT", 0, 0, 0, 0, 0, 0, 0, 0},
      {"P1DT", 0, 0, 0, 1, 0, 0, 0, 0},
      {"P1M2Y", -1},
      {"P1D2M", -1},
      {"PT2S1M", -1},
      {"P1H", -1},
      {"PT1D", -1},
      {"PT1Y", -1},
      {"P1S", -1},
      {"P1DTT1H", -1},
      {"P1DP", -1},
      {"P1X", -1},
      {"", -1},
  };
  for (const auto &c : cases) {
    struct tm tm;
    memset(&tm, 0x55, sizeof tm);
    int relative = -1, usecs = -1;
    int rc = xml_parse_date(c.text, &tm, &relative, &usecs);
    EXPECT_EQ(rc, c.rc) << c.text;
    if (rc != 0 || c.rc != 0)
      continue;
    EXPECT_EQ(relative, 1) << c.text;
    EXPECT_EQ(tm.tm_year, c.y) << c.text;
    EXPECT_EQ(tm.tm_mon, c.mo) << c.text;
    EXPECT_EQ(tm.tm_mday, c.d) << c.text;
    EXPECT_EQ(tm.tm_hour, c.h) << c.text;
    EXPECT_EQ(tm.tm_min, c.mi) << c.text;
    EXPECT_EQ(tm.tm_sec, c.s) << c.text;
    EXPECT_EQ(usecs, c.usecs) << c.text;
  }
  EXPECT_EQ(xml_parse_date(nullptr, nullptr, nullptr, nullptr), -1);
}

// Durations come from outside peers: a field has at most one fraction,
// and a fraction never reaches a whole second.
TEST(XmlDuration, FractionsAreBounded)
{
  std::string many = "PT";
  for (int i = 0; i < 2387; i++)
    many += ".9";
  many += "S";
  struct {
    std::string text;
    int rc;
    int usecs;
  } cases[] = {
      {"PT1.9.9S", -1, 0},
      {"PT1..S", -1, 0},
      {"P1.5.5DT1S", -1, 0},
      {many, -1, 0},
      {"PT0.9999999S", 0, 999999},
      {"PT0." + std::string(400, '9') + "S", 0, 999999},
      {"PT1.S", 0, 0},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.text.substr(0, 40));
    struct tm tm;
    int relative = -1, usecs = -1;
    EXPECT_EQ(xml_parse_date(c.text.c_str(), &tm, &relative, &usecs), c.rc);
    if (c.rc == 0) {
      EXPECT_EQ(usecs, c.usecs);
    }
  }
}

TEST(XmlDuration, AbsoluteDates)
{
  ZoneGuard zone("UTC0");
  struct tm tm;
  int relative = -1, usecs = -1;
  EXPECT_EQ(xml_parse_date("2024-05-01T10:00:00+02:00", &tm, &relative, &usecs), 0);
  EXPECT_EQ(relative, 0);
  EXPECT_EQ(usecs, 0);
  EXPECT_EQ(timegm(&tm), utc(2024, 5, 1, 8, 0, 0));
  EXPECT_EQ(xml_parse_date("2024-05-01", &tm, &relative, &usecs), -1);
  EXPECT_EQ(relative, 0);
}

struct tm xmltm(int y, int mo, int d, int h = 0, int mi = 0, int s = 0)
{
  struct tm t = {};
  t.tm_year = y;
  t.tm_mon = mo;
  t.tm_mday = d;
  t.tm_hour = h;
  t.tm_min = mi;
  t.tm_sec = s;
  return t;
}

TEST(XmlDateAdd, CalendarRules)
{
  struct {
    struct tm base, diff, expected;
  } cases[] = {
      {xmltm(2023, 1, 31), xmltm(0, 1, 0), xmltm(2023, 2, 28)},
      {xmltm(2024, 1, 31), xmltm(0, 1, 0), xmltm(2024, 2, 29)},
      {xmltm(2023, 12, 31, 23, 59, 59), xmltm(0, 0, 0, 0, 0, 1), xmltm(2024, 1, 1, 0, 0, 0)},
      // The worked examples of the XML Schema datatypes recommendation.
      {xmltm(2000, 1, 12, 12, 13, 14), xmltm(1, 3, 5, 7, 10, 3), xmltm(2001, 4, 17, 19, 23, 17)},
      {xmltm(2000, 1, 12), xmltm(0, 0, 0, 33, 0, 0), xmltm(2000, 1, 13, 9, 0, 0)},
      {xmltm(2000, 1, 1), xmltm(0, -3, 0), xmltm(1999, 10, 1)},
      {xmltm(2023, 11, 30), xmltm(0, 3, 0), xmltm(2024, 2, 29)},
      {xmltm(2100, 2, 28), xmltm(0, 0, 1), xmltm(2100, 3, 1)}, // not a leap year
      {xmltm(2000, 2, 28), xmltm(0, 0, 1), xmltm(2000, 2, 29)}, // a leap year
      {xmltm(2024, 3, 1), xmltm(0, 0, -1), xmltm(2024, 2, 29)},
      {xmltm(2024, 1, 1), xmltm(0, 0, -1), xmltm(2023, 12, 31)},
      {xmltm(2024, 1, 1), xmltm(0, 0, 0, 0, 0, -1), xmltm(2023, 12, 31, 23, 59, 59)},
      {xmltm(2000, 1, 1), xmltm(0, 0, 1000000), xmltm(4737, 11, 28)},
      {xmltm(2024, 1, 1), xmltm(0, 0, 400), xmltm(2025, 2, 4)},
  };
  for (const auto &c : cases) {
    struct tm r;
    xml_dateadd(&c.base, &c.diff, &r);
    char got[64], want[64];
    snprintf(got, sizeof got, "%d-%d-%d %d:%d:%d", r.tm_year, r.tm_mon, r.tm_mday, r.tm_hour,
             r.tm_min, r.tm_sec);
    snprintf(want, sizeof want, "%d-%d-%d %d:%d:%d", c.expected.tm_year, c.expected.tm_mon,
             c.expected.tm_mday, c.expected.tm_hour, c.expected.tm_min, c.expected.tm_sec);
    EXPECT_STREQ(got, want);
  }
}

// A duration parsed from text and added to a date.
TEST(XmlDateAdd, WithParsedDuration)
{
  struct tm diff, r;
  int relative = 0, usecs = 0;
  ASSERT_EQ(xml_parse_date("P1MT1S", &diff, &relative, &usecs), 0);
  struct tm base = xmltm(2023, 12, 31, 23, 59, 59);
  xml_dateadd(&base, &diff, &r);
  EXPECT_EQ(r.tm_year, 2024);
  EXPECT_EQ(r.tm_mon, 2);
  EXPECT_EQ(r.tm_mday, 1);
  EXPECT_EQ(r.tm_hour, 0);
  EXPECT_EQ(r.tm_sec, 0);
}

FILE *file_with(const std::string &content)
{
  FILE *fp = tmpfile();
  fwrite(content.data(), 1, content.size(), fp);
  rewind(fp);
  return fp;
}

TEST(FileNumber, ReaderRules)
{
  int val = -7;
  FILE *fp = file_with("# owner\n pid # \t 123\n");
  EXPECT_EQ(fget_int(fp, &val), '\n');
  EXPECT_EQ(val, 123);
  fclose(fp);

  val = -7;
  fp = file_with("99");
  EXPECT_EQ(fget_int(fp, &val), EOF);
  EXPECT_EQ(val, -7);
  fclose(fp);

  fp = file_with("abc");
  EXPECT_EQ(fget_int(fp, &val), 'a');
  EXPECT_EQ(val, 0);
  fclose(fp);

  fp = file_with(" 12 34");
  EXPECT_EQ(fget_int(fp, &val), ' ');
  EXPECT_EQ(val, 12);
  val = -7;
  EXPECT_EQ(fget_int(fp, &val), EOF);
  EXPECT_EQ(val, -7);
  fclose(fp);

  fp = file_with("#never closed 5\n");
  EXPECT_EQ(fskip_space(fp), EOF);
  fclose(fp);

  fp = file_with("  \n#x#z");
  EXPECT_EQ(fskip_space(fp), 'z');
  EXPECT_EQ(getc(fp), 'z'); // pushed back
  fclose(fp);

  // A number too large for an int is held at the largest int.
  fp = file_with("99999999999999999999\n");
  EXPECT_EQ(fget_int(fp, &val), '\n');
  EXPECT_EQ(val, 2147483647);
  fclose(fp);
  EXPECT_EQ(fget_int(nullptr, &val), EOF);
}

} // namespace
