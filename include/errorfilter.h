/*
 * errorfilter.h - tells whether too many events happened within an
 * interval.
 *
 * A ring holds the times of the last `maxcount` events; the filter trips
 * when the oldest of them is younger than `interval` seconds. It has no
 * lock: its owner calls it under its own.
 */
#ifndef QUZ_ERRORFILTER_H
#define QUZ_ERRORFILTER_H

#include "std.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct error_filter_t {
  int interval;   /* seconds, at least 1 */
  int maxcount;   /* ring size, at least 1 */
  int next;       /* ring index of the oldest mark */
  time_t *errors; /* maxcount event times, 0 at creation */
} error_filter_t;

error_filter_t *error_filter_create(int interval, int maxcount);
void error_filter_free(error_filter_t *filter);
/* Records an event at now. */
void error_filter_mark(error_filter_t *filter, time_t now);
/* 1 when the last maxcount marks all lie within interval seconds of now. */
int error_filter_above_limit(const error_filter_t *filter, time_t now);
/* Marks and tests in one step; a NULL filter gives 1. */
int error_filter(error_filter_t *filter, time_t now);

#ifdef __cplusplus
}
#endif

#endif
