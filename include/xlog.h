/*
 * xlog.h - the logging entry points.
 *
 * A line carries a flags byte: the facility (which file) in the high four
 * bits and the level (how important) in the low four bits. Every message
 * text starts with the name of the function that logs and ends with "\n".
 */
#ifndef QUZ_XLOG_H
#define QUZ_XLOG_H

#include "std.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Levels (low four bits of the flags). */
enum {
  XL_FATAL = 0,
  XL_CRITICAL = 1,
  XL_ERROR = 2,
  XL_WARNING = 3,
  XL_INFO = 4,
  XL_DEBUG = 5,
  XL_DEBUG2 = 6
};

/* Facilities (high four bits of the flags). */
enum {
  XF_GENERAL = 0x00,
  XF_CONNECTOR = 0x10,
  XF_YOZ = 0x20,
  XF_ORPHANS = 0x30,
  XF_PLUGIN = 0x40,
  XF_PDU = 0x50,
  XF_DLR = 0x60,
  XF_PROFILING = 0x70,
  XF_SAT = 0x80,
  XF_DB = 0x90,
  XF_SERVICE = 0xA0,
  XF_ORVANE = 0xB0,
  XF_GROUP = 0xC0
};

extern int xloglevel;

void xlog(int flags, const char *format, ...) __attribute__((format(printf, 2, 3)));

#ifdef __cplusplus
}
#endif

#endif
