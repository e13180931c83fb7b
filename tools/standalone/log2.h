/*
 * log2.h - what the stand-alone log output of the tools offers beyond the
 * log entry points of xlog.h.
 */
#ifndef QUZ_TOOLS_LOG2_H
#define QUZ_TOOLS_LOG2_H

#include <time.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Size of a tool's log time stamp, "YYYY-MM-DD HH:MM:SS.mmm" and its NUL. */
#define LOG2_TIMELEN 24

/* Writes the local time of secs and msecs (0 to 999) into buf (at least
 * LOG2_TIMELEN bytes) and returns LOG2_TIMELEN. */
int log2_formattime(char *buf, time_t secs, long msecs);

#ifdef __cplusplus
}
#endif

#endif
