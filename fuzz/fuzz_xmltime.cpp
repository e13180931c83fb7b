// XML date-times and durations from peers (MM7 expiry and delivery times):
// any text parses or is refused, a fraction of a second stays below a
// second, and a parsed duration adds to a date without harm.
#include "fuzz_support.h"

#include "xmltime.h"

#include <cstring>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
  std::string text = quzfuzz::text(data, size);
  struct tm tm;
  memset(&tm, 0, sizeof tm);
  int relative = -1, usecs = -1;
  if (xml_parse_date(text.c_str(), &tm, &relative, &usecs) == 0) {
    FUZZ_CHECK(relative == 0 || relative == 1);
    FUZZ_CHECK(usecs >= 0 && usecs <= 999999);
    if (relative) {
      struct tm base = {};
      base.tm_year = 124;
      base.tm_mon = 2;
      base.tm_mday = 31;
      struct tm sum;
      xml_dateadd(&base, &tm, &sum);
      FUZZ_CHECK(sum.tm_mon >= 1 && sum.tm_mon <= 12);
      FUZZ_CHECK(sum.tm_mday >= 1 && sum.tm_mday <= 31);
    }
  }
  struct tm local;
  xml_parse_time2(text.c_str(), &local);
  return 0;
}
