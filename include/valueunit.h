/*
 * valueunit.h - values of the form number, optional unit letter, ":" and a
 * second number (log rotation, flood filter, failing-destination pauses,
 * correlation store rotation), and the two unit tables.
 */
#ifndef QUZ_VALUEUNIT_H
#define QUZ_VALUEUNIT_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Parses "N[unit][:M]" from text. On success vals holds the numbers (0 when
 * absent), *nvals 1 plus the number of ":" seen, *unit the letter (NUL when
 * none); returns 0. On a syntax error logs a WARNING naming keyword and
 * returns -1 leaving vals, *nvals and *unit unchanged. */
int dynconf_parse_rotate_values(const char *keyword, const char *text, long vals[2], int *nvals,
                                char *unit);

/* Seconds of a time unit: NUL or s, m, h, d, w (any case). */
int dynconf_time_unit(char unit);
/* Bytes of a size unit: NUL, k, m, g (any case, powers of 1024). */
int64_t dynconf_size_unit(char unit);

#ifdef __cplusplus
}
#endif

#endif
