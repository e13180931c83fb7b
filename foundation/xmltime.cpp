/*
 * xmltime.cpp - XML date-times, XML Schema durations and the addition of a
 * duration to a date.
 *
 * An absolute date-time is converted with its zone designator taken into
 * account ("Z" or a numeric offset; none counts as UTC) through timegm, so
 * the result depends neither on the host's zone nor on whether daylight
 * saving is in force today.
 */
#include "xmltime.h"
#include "std.h"
#include "xlog.h"

#include <climits>

namespace {

inline bool is_digit(char c) { return c >= '0' && c <= '9'; }

/* Zone designator after the seconds (and their fraction): "Z", "+hh:mm",
 * "+hhmm" or "+hh" (likewise with "-"). Gives the offset east of UTC in
 * seconds; anything else counts as UTC. */
long zone_offset(const char *p)
{
  if (*p == '.')
    for (p++; is_digit(*p); p++) {
    }
  if (*p != '+' && *p != '-')
    return 0;
  int sign = *p == '-' ? -1 : 1;
  p++;
  if (!is_digit(p[0]) || !is_digit(p[1]))
    return 0;
  int hh = (p[0] - '0') * 10 + (p[1] - '0');
  int mm = 0;
  p += 2;
  if (*p == ':')
    p++;
  if (is_digit(p[0]) && is_digit(p[1]))
    mm = (p[0] - '0') * 10 + (p[1] - '0');
  if (hh > 23 || mm > 59)
    return 0;
  return sign * (hh * 3600L + mm * 60L);
}

/* The absolute date-time parser; false when it is not one. */
bool parse_time(const char *value, struct tm *tm, time_t *result)
{
  memset(tm, 0, sizeof *tm);
  if (value == nullptr)
    return false;
  int year = 0, mon = 0, day = 0, hour = 0, min = 0, sec = 0, pos = 0;
  int n = sscanf(value, "%d-%d-%dT%d:%d:%2d%n", &year, &mon, &day, &hour, &min, &sec, &pos);
  const char *rest = n == 6 ? value + pos : "";
  xlog((int)XF_GENERAL + XL_DEBUG2, "%s: Parsed '%s', got %d values\n", "xml_parse_time2", value,
       n < 0 ? 0 : n + (*rest != '\0' ? 1 : 0));
  if (n < 6)
    return false;
  /* Out-of-range fields are normalised by the conversion, as a calendar
   * conversion does; values that could overflow it are refused. */
  if (year < 1 || year > 9999 || mon < -1000 || mon > 1000 || day < -100000 || day > 100000 ||
      hour < -100000 || hour > 100000 || min < -100000 || min > 100000)
    return false;
  struct tm utc = {};
  utc.tm_year = year - 1900;
  utc.tm_mon = mon - 1;
  utc.tm_mday = day;
  utc.tm_hour = hour;
  utc.tm_min = min;
  utc.tm_sec = sec;
  time_t t = timegm(&utc) - zone_offset(rest);
  localtime_r(&t, tm);
  *result = t;
  return true;
}

void reset_field(dateinfo_t *d)
{
  d->value = 0;
  d->decimalpart = 0;
  d->negvalue = d->negdefault;
  d->divisor = 1;
  d->dvalue = 0;
}

long long floor_div(long long a, long long b)
{
  long long q = a / b;
  return (a % b != 0 && ((a < 0) != (b < 0))) ? q - 1 : q;
}

long long floor_mod(long long a, long long b) { return a - floor_div(a, b) * b; }

bool is_leap(long long y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

/* Days of a month in XML Schema conventions; a month outside 1 to 12 is
 * taken in the neighbouring year (month 0 is December of year - 1). */
int maxdays(long long year, long long month)
{
  long long m = floor_mod(month - 1, 12) + 1;
  long long y = year + floor_div(month - 1, 12);
  switch (m) {
  case 4:
  case 6:
  case 9:
  case 11: return 30;
  case 2: return is_leap(y) ? 29 : 28;
  default: return 31;
  }
}

int clamp_int(long long v)
{
  return v > INT_MAX ? INT_MAX : v < INT_MIN ? INT_MIN : (int)v;
}

} // namespace

extern "C" {

time_t xml_parse_time2(const char *value, struct tm *tm)
{
  struct tm scratch;
  time_t t;
  return parse_time(value, tm != nullptr ? tm : &scratch, &t) ? t : (time_t)-1;
}

time_t xml_parse_time(const char *value) { return xml_parse_time2(value, nullptr); }

int xml_parse_date(const char *buf, struct tm *expdate, int *relative, int *usecs)
{
  static const char fn[] = "xml_parse_date";
  struct tm scratch;
  if (expdate == nullptr)
    expdate = &scratch;
  if (usecs != nullptr)
    *usecs = 0;
  if (buf == nullptr || *buf == '\0')
    return -1;

  const char *p = buf;
  dateinfo_t d = {};
  if (*p == '-') {
    d.negdefault = 1;
    p++;
  }
  if (*p != 'P') {
    if (relative != nullptr)
      *relative = 0;
    time_t t;
    return parse_time(buf, expdate, &t) ? 0 : -1;
  }
  if (relative != nullptr)
    *relative = 1;
  memset(expdate, 0, sizeof *expdate);
  reset_field(&d);

  int tpos = -1;
  for (const char *q = p + 1; *q != '\0'; q++) {
    char c = *q;
    int pos = (int)(q - buf);
    int rank = 0;
    int *field = nullptr;
    const char *what = nullptr;
    if (is_digit(c)) {
      int digit = c - '0';
      if (d.decimalpart) {
        d.dvalue += digit * d.divisor;
        d.divisor /= 10;
      } else if (d.value > (INT_MAX - digit) / 10) {
        d.value = INT_MAX;
      } else {
        d.value = d.value * 10 + digit;
      }
      continue;
    }
    switch (c) {
    case '-': d.negvalue = !d.negdefault; continue;
    case '.':
      if (d.decimalpart) {
        xlog((int)XF_GENERAL + XL_DEBUG, "%s: Invalid char '%c' at position %d in `%s'\n", fn, c, pos,
             buf);
        return -1;
      }
      d.decimalpart = 1;
      d.divisor = 0.1;
      continue;
    case 'T':
      if (d.timepart) {
        xlog((int)XF_GENERAL + XL_DEBUG, "%s: Invalid char '%c' at position %d in `%s'\n", fn, c, pos,
             buf);
        return -1;
      }
      d.timepart = 1;
      tpos = pos;
      continue;
    case 'Z': goto done;
    case 'Y': rank = 1, field = &expdate->tm_year, what = "year"; break;
    case 'D': rank = 3, field = &expdate->tm_mday, what = "day"; break;
    case 'H': rank = 4, field = &expdate->tm_hour, what = "hour"; break;
    case 'S': rank = 6, field = &expdate->tm_sec, what = "seconds"; break;
    case 'M':
      if (d.timepart)
        rank = 5, field = &expdate->tm_min, what = "minute";
      else
        rank = 2, field = &expdate->tm_mon, what = "month";
      break;
    default:
      xlog((int)XF_GENERAL + XL_DEBUG, "%s: Invalid char %c (0x%02x) at position %d in `%s'\n", fn, c,
           (unsigned char)c, pos, buf);
      return -1;
    }
    /* Y and D belong before the time part, H and S after it. */
    if (((c == 'Y' || c == 'D') && d.timepart) || ((c == 'H' || c == 'S') && !d.timepart)) {
      xlog((int)XF_GENERAL + XL_DEBUG, "%s: Invalid char '%c' at position %d in `%s'\n", fn, c, pos,
           buf);
      return -1;
    }
    /* A date field or a minute or second may not follow a field of higher
     * rank; hours are taken in any order after "T". */
    if (rank != 4 && d.fieldseen > rank) {
      static const char *const names[] = {"", "YEAR", "MONTH", "DAY", "", "MINUTE", "SECOND"};
      xlog((int)XF_GENERAL + XL_DEBUG, "%s: Invalid %s field at position %d in `%s'\n", fn, names[rank],
           pos, buf);
      return -1;
    }
    *field = d.negvalue ? -d.value : d.value;
    xlog((int)XF_GENERAL + XL_DEBUG2, "%s: Set %s to %d\n", fn, what, d.value);
    if (rank == 6 && d.decimalpart) {
      /* The tiny addend keeps a fraction such as .7, which the sum of
       * tenths holds as 0.69999..., at its written value; a long run of
       * nines rounds up to a whole second, which a fraction never is. */
      double scaled = d.dvalue * 1000000 + 1e-6;
      int us = scaled >= 999999 ? 999999 : (int)scaled;
      if (usecs != nullptr)
        *usecs = us;
      xlog((int)XF_GENERAL + XL_DEBUG2, "%s: Set microseconds to %d\n", fn, us);
    }
    reset_field(&d);
    d.fieldseen = rank;
  }
done:
  if (d.timepart && d.fieldseen < 4)
    xlog((int)XF_GENERAL + XL_DEBUG, "%s: Invalid field designator 'T' at position %d in `%s' (ignored)\n",
         fn, tpos, buf);
  return 0;
}

void xml_dateadd(const struct tm *base, const struct tm *diff, struct tm *result)
{
  if (base == nullptr || diff == nullptr || result == nullptr)
    return;
  /* Floor division throughout, so negative durations borrow correctly;
   * for positive ones it is the same as plain integer division. */
  long long t = (long long)base->tm_mon + diff->tm_mon;
  long long mon = floor_mod(t - 1, 12) + 1;
  long long year = (long long)base->tm_year + diff->tm_year + floor_div(t - 1, 12);

  t = (long long)base->tm_sec + diff->tm_sec;
  long long sec = floor_mod(t, 60);
  long long carry = floor_div(t, 60);
  t = (long long)base->tm_min + diff->tm_min + carry;
  long long min = floor_mod(t, 60);
  carry = floor_div(t, 60);
  t = (long long)base->tm_hour + diff->tm_hour + carry;
  long long hour = floor_mod(t, 24);
  carry = floor_div(t, 24);

  long long md = maxdays(year, mon);
  long long day = base->tm_mday > md ? md : base->tm_mday < 1 ? 1 : base->tm_mday;
  day += (long long)diff->tm_mday + carry;

  /* Whole 400-year cycles first: they hold the same number of days from
   * any starting month, and keep the month stepping short. */
  const long long cycle = 146097;
  if (day > cycle) {
    year += 400 * ((day - 1) / cycle);
    day = (day - 1) % cycle + 1;
  } else if (day < -cycle) {
    long long k = (-day) / cycle;
    year -= 400 * k;
    day += k * cycle;
  }
  for (;;) {
    int step;
    if (day < 1) {
      day += maxdays(year, mon - 1);
      step = -1;
    } else if (day > maxdays(year, mon)) {
      day -= maxdays(year, mon);
      step = 1;
    } else {
      break;
    }
    t = mon + step;
    mon = floor_mod(t - 1, 12) + 1;
    year += floor_div(t - 1, 12);
  }

  struct tm r = {};
  r.tm_year = clamp_int(year);
  r.tm_mon = (int)mon;
  r.tm_mday = (int)day;
  r.tm_hour = (int)hour;
  r.tm_min = (int)min;
  r.tm_sec = (int)sec;
  r.tm_isdst = -1;
  *result = r;
}

} // extern "C"
