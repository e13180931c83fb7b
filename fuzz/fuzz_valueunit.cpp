// Numbers with units and other small values read from the configuration
// and from peers, chosen by the first byte: value-unit pairs, log rotation
// values, money amounts, time values and protocol time stamps.
#include "fuzz_support.h"

#include "amount.h"
#include "logrotate.h"
#include "valueunit.h"
#include "xtime.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
  if (size == 0)
    return 0;
  const int which = data[0] % 5;
  std::string text = quzfuzz::text(data + 1, size - 1);
  switch (which) {
  case 0: {
    long vals[2] = {-7, -7};
    int nvals = -7;
    char unit = 'x';
    if (dynconf_parse_rotate_values("FUZZ", text.c_str(), vals, &nvals, &unit) == 0) {
      FUZZ_CHECK(nvals >= 1);
      dynconf_time_unit(unit);
      dynconf_size_unit(unit);
    } else {
      FUZZ_CHECK(vals[0] == -7 && vals[1] == -7 && nvals == -7 && unit == 'x');
    }
    break;
  }
  case 1: {
    quzfuzz::Buf v;
    vbuf_append2(&v, text.data(), (int)text.size());
    rotate_params_t rp = {};
    log_parse_rotate_values("FUZZ", &v.v, &rp);
    break;
  }
  case 2: {
    amount_t a = {0, 0};
    if (amount_parseptr(&a, text.c_str()) == 0) {
      FUZZ_CHECK(a.d > -1000000000 && a.d < 1000000000);
      FUZZ_CHECK(a.i == 0 || a.d == 0 || (a.i < 0) == (a.d < 0));
    }
    break;
  }
  case 3: {
    struct timeval tv = {0, 0};
    tv_parse(&tv, text.c_str());
    break;
  }
  default:
    calc_parsetime(text.c_str(), data[0] / 5 % 24);
  }
  return 0;
}
