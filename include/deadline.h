/*
 * deadline.h - absolute deadlines on the monotonic clock.
 *
 * Timeouts are given in TENTHS of a second: deadline_init(10, &d) is one
 * second from now. A NULL deadline never expires.
 */
#ifndef QUZ_DEADLINE_H
#define QUZ_DEADLINE_H

#include "std.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct deadline_t {
  struct timespec ts; /* CLOCK_MONOTONIC */
} deadline_t;

/* now + timeout tenths of a second */
void deadline_init(int timeout, deadline_t *deadline);
/* now + secs seconds + usecs microseconds */
void deadline_init_usecs(int secs, int usecs, deadline_t *deadline);
/* 0 while time remains, -1 once the deadline is reached; *tvremain (when
 * given) receives deadline - now (negative seconds once passed). */
int deadline_remains(const deadline_t *deadline, struct timeval *tvremain);

#ifdef __cplusplus
}
#endif

#endif
