/*
 * deadline.cpp - absolute deadlines on the monotonic clock, set in tenths
 * of a second so that clock steps never shorten or stretch an I/O wait.
 */
#include "deadline.h"
#include "cond.h"

void deadline_init(int timeout, deadline_t *deadline)
{
  if (deadline == nullptr)
    return;
  clock_gettime(CLOCK_MONOTONIC, &deadline->ts);
  timespec_add(&deadline->ts, timeout / 10, (timeout % 10) * 100000);
}

void deadline_init_usecs(int secs, int usecs, deadline_t *deadline)
{
  if (deadline == nullptr)
    return;
  clock_gettime(CLOCK_MONOTONIC, &deadline->ts);
  timespec_add(&deadline->ts, secs, usecs);
}

int deadline_remains(const deadline_t *deadline, struct timeval *tvremain)
{
  if (deadline == nullptr) {
    if (tvremain != nullptr) {
      tvremain->tv_sec = 0;
      tvremain->tv_usec = 1;
    }
    return 0;
  }
  struct timespec now, left;
  clock_gettime(CLOCK_MONOTONIC, &now);
  timespec_diff(&now, &deadline->ts, &left);
  long usec = left.tv_nsec / 1000;
  if (tvremain != nullptr) {
    tvremain->tv_sec = left.tv_sec;
    tvremain->tv_usec = usec;
  }
  // Less than a microsecond left reads as zero, and zero counts as passed.
  return (left.tv_sec < 0 || (left.tv_sec == 0 && usec == 0)) ? -1 : 0;
}
