// The "N[unit][:M]" value parser and the time and size units.
#include <gtest/gtest.h>

#include "valueunit.h"

#include <string>

namespace {

TEST(ValueUnit, ParsesValues)
{
  struct {
    const char *text;
    int rc;
    long v0 = 0, v1 = 0;
    int nvals = 0;
    char unit = '\0';
  } cases[] = {
      {"60:10", 0, 60, 10, 2, '\0'},
      {"1m:10", 0, 1, 10, 2, 'm'},
      {"  5", 0, 5, 0, 1, '\0'},
      {"5 ", 0, 5, 0, 1, '\0'},
      {"5H", 0, 5, 0, 1, 'H'},
      {"2d : 7", 0, 2, 7, 2, 'd'},
      {"2 d", -1},
      {"0:5", 0, 0, 5, 2, '\0'},
      {"0", 0, 0, 0, 1, '\0'},
      {"3:", 0, 3, 0, 2, '\0'},
      {"", 0, 0, 0, 1, '\0'},
      {"10:214748364", 0, 10, 214748364, 2, '\0'},
      {"100000000000k", 0, 100000000000L, 0, 1, 'k'},
      {"0m:5", -1},
      {"0 :5", -1},
      {"1:5 ", -1},         // blank after the second number
      {"1:2:3", -1},
      {"1mm", -1},
      {"1m2", -1},
      {"x", -1},
      {"-1", -1},
      {"1:x", -1},
      {"1.5", -1},
      {"10:2147483650", -1}, // second number too large
      {"99999999999999999999", -1},
  };
  for (const auto &c : cases) {
    long vals[2] = {-1, -1};
    int nvals = -1;
    char unit = '?';
    int rc = dynconf_parse_rotate_values("ROTATELOGS", c.text, vals, &nvals, &unit);
    EXPECT_EQ(rc, c.rc) << "`" << c.text << "'";
    if (c.rc != 0) {
      EXPECT_EQ(nvals, -1) << c.text; // unchanged on error
      EXPECT_EQ(unit, '?') << c.text;
      continue;
    }
    EXPECT_EQ(vals[0], c.v0) << c.text;
    EXPECT_EQ(vals[1], c.v1) << c.text;
    EXPECT_EQ(nvals, c.nvals) << c.text;
    EXPECT_EQ(unit, c.unit) << c.text;
  }
  EXPECT_EQ(dynconf_parse_rotate_values("K", nullptr, nullptr, nullptr, nullptr), -1);
  EXPECT_EQ(dynconf_parse_rotate_values("K", "7", nullptr, nullptr, nullptr), 0);
}

TEST(ValueUnit, Units)
{
  struct {
    char unit;
    int secs;
  } times[] = {{'\0', 1}, {'s', 1}, {'S', 1}, {'m', 60},     {'M', 60},     {'h', 3600},
               {'H', 3600}, {'d', 86400}, {'D', 86400}, {'w', 604800}, {'W', 604800}, {'x', 1}};
  for (const auto &t : times)
    EXPECT_EQ(dynconf_time_unit(t.unit), t.secs) << t.unit;

  struct {
    char unit;
    int64_t bytes;
  } sizes[] = {{'\0', 1}, {'k', 1024},       {'K', 1024},      {'m', 1048576},
               {'M', 1048576}, {'g', 1073741824}, {'G', 1073741824}, {'t', 1}};
  for (const auto &s : sizes)
    EXPECT_EQ(dynconf_size_unit(s.unit), s.bytes) << s.unit;
}

} // namespace
