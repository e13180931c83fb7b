/*
 * errorfilter.cpp - the ring of the last `maxcount` event times.
 *
 * `next` always points at the oldest mark, which is also the slot the next
 * mark overwrites: "too many events" means that oldest mark is still
 * within the interval.
 */
#include "errorfilter.h"

error_filter_t *error_filter_create(int interval, int maxcount)
{
  error_filter_t *filter = static_cast<error_filter_t *>(kjo_calloc(1, sizeof(error_filter_t)));
  filter->interval = interval > 0 ? interval : 1;
  filter->maxcount = maxcount > 0 ? maxcount : 1;
  filter->errors = static_cast<time_t *>(kjo_calloc((size_t)filter->maxcount, sizeof(time_t)));
  return filter;
}

void error_filter_free(error_filter_t *filter)
{
  if (filter == nullptr)
    return;
  kjo_free(filter->errors);
  kjo_free(filter);
}

void error_filter_mark(error_filter_t *filter, time_t now)
{
  if (filter == nullptr)
    return;
  filter->errors[filter->next] = now;
  filter->next = (filter->next + 1) % filter->maxcount;
}

int error_filter_above_limit(const error_filter_t *filter, time_t now)
{
  if (filter == nullptr)
    return 0;
  return now - filter->errors[filter->next] < filter->interval ? 1 : 0;
}

int error_filter(error_filter_t *filter, time_t now)
{
  if (filter == nullptr)
    return 1;
  error_filter_mark(filter, now);
  return error_filter_above_limit(filter, now);
}
