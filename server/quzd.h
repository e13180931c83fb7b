/*
 * quzd.h - process-wide state of the daemon.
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

#ifdef __cplusplus
}
#endif

#endif
