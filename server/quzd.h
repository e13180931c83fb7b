/*
 * quzd.h - process-wide state of the daemon and its start-up reporting.
 *
 * Only what other modules already use is declared so far.
 */
#ifndef QUZ_QUZD_H
#define QUZ_QUZD_H

#include "std.h"

#ifdef __cplusplus
extern "C" {
#endif

/* 1 when --yes was on the command line: the schema upgrade asks nothing. */
extern int yes_entered;

/* Reports a start-up failure: the message is logged at level and reaches
 * the waiting parent (or standard output); exitcode goes to the parent. */
void pipelog(int exitcode, int level, const char *format, ...) __attribute__((format(printf, 3, 4)));

#ifdef __cplusplus
}
#endif

#endif
