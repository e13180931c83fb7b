/*
 * log.cpp - minimal logging until the log service lands: lines that pass
 * the global level go to standard error.
 */
#include "xlog.h"

#include <cstdarg>

int xloglevel = 4;

void xlog(int flags, const char *format, ...)
{
  if ((flags & 0x0f) > xloglevel)
    return;
  va_list ap;
  va_start(ap, format);
  vfprintf(stderr, format, ap);
  va_end(ap);
}
