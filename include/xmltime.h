/*
 * xmltime.h - XML date-times and XML Schema durations (expiry and delivery
 * times of MM7 requests).
 *
 * An absolute date-time yields seconds since the epoch, honouring its zone
 * designator; a duration fills a struct tm with the field values as
 * differences (tm_year in years, tm_mon in months, ...), which xml_dateadd
 * adds to a date in XML Schema conventions (months 1 to 12, full years).
 */
#ifndef QUZ_XMLTIME_H
#define QUZ_XMLTIME_H

#include <time.h>

#ifdef __cplusplus
extern "C" {
#endif

/* State of the duration parser. */
typedef struct dateinfo_t {
  int timepart;    /* "T" seen */
  int decimalpart; /* "." seen in the current field */
  int negvalue;    /* the current field is negative */
  int negdefault;  /* the whole duration is negative */
  int value;       /* digits of the current field */
  int fieldseen;   /* rank of the last field stored: 0 none, 1 year .. 6 second */
  double divisor;  /* weight of the next fractional digit */
  double dvalue;   /* fractional part of the current field */
} dateinfo_t;

/* Parses year-month-dayThour:minute:second with an optional fraction and
 * zone designator ("Z", "+hh:mm", "-hh:mm"; none counts as UTC). Returns
 * seconds since the epoch and fills tm with the local calendar time of
 * that instant; -1 when fewer than six numbers were read. */
time_t xml_parse_time2(const char *value, struct tm *tm);
time_t xml_parse_time(const char *value);

/* A duration ("P..." or "-P...") into expdate with *relative 1, or an
 * absolute date-time with *relative 0. *usecs receives the microseconds of
 * a fractional seconds field. 0 on success, -1 on failure. */
int xml_parse_date(const char *buf, struct tm *expdate, int *relative, int *usecs);

/* result = base + diff by the rules of XML Schema (months first, day
 * clipped to the month, then stepped into range). */
void xml_dateadd(const struct tm *base, const struct tm *diff, struct tm *result);

#ifdef __cplusplus
}
#endif

#endif
