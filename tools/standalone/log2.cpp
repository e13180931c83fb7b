/*
 * log2.cpp - log output of the log and test tools.
 *
 * The tools quzpdu, quzlfa, quzsink and hostprobe link this module in place
 * of the server's log service. A line that passes the global threshold
 * goes to standard output as the time stamp, a blank and the message, and
 * standard output is flushed at once; facilities, per-connector checks and
 * rotation parameters are accepted and ignored, and no file is ever
 * written. Each line is formatted completely first and written with one
 * call under the stream's lock, so lines of several threads never mix.
 */
#include "log2.h"

#include "xlog.h"
#include "xtime.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string>

XLOG_ATOMIC(int) xloglevel{4};
XLOG_ATOMIC(int) profiling_enabled{0};
XLOG_ATOMIC(float) profiling_threshold{-1.0f};

namespace {

// Formats prefix + the message and writes it to standard output in one go.
void write_line(const char *prefix, const char *format, va_list ap)
{
  char area[1024];
  size_t plen = prefix != nullptr ? strlen(prefix) : 0;
  if (plen >= sizeof(area))
    plen = 0;
  if (plen > 0)
    memcpy(area, prefix, plen);
  va_list copy;
  va_copy(copy, ap);
  int n = vsnprintf(area + plen, sizeof(area) - plen, format, copy);
  va_end(copy);
  if (n < 0)
    return;
  const char *text = area;
  size_t len = plen + static_cast<size_t>(n);
  std::string big;
  if (static_cast<size_t>(n) >= sizeof(area) - plen) {
    big.assign(area, plen);
    big.resize(plen + static_cast<size_t>(n) + 1);
    vsnprintf(big.data() + plen, static_cast<size_t>(n) + 1, format, ap);
    big.resize(len);
    text = big.data();
  }
  flockfile(stdout);
  fwrite_unlocked(text, 1, len, stdout);
  fflush_unlocked(stdout);
  funlockfile(stdout);
}

void vlog_line(int flags, const char *format, va_list ap)
{
  if (XLOG_LEVEL(flags) > xloglevel)
    return;
  char stamp[LOG2_TIMELEN + 1];
  log_gettime(stamp, nullptr);
  stamp[LOG2_TIMELEN - 1] = ' ';
  stamp[LOG2_TIMELEN] = '\0';
  write_line(stamp, format, ap);
}

} // namespace

int log2_formattime(char *buf, time_t secs, long msecs)
{
  struct tm tm;
  if (localtime_r(&secs, &tm) == nullptr)
    memset(&tm, 0, sizeof(tm));
  if (msecs < 0 || msecs > 999)
    msecs = 0;
  // struct tm bounds every field but the year; format wide, then keep the
  // 23 characters of the stamp so that no year can overrun the buffer.
  char wide[96];
  snprintf(wide, sizeof(wide), "%04d-%02d-%02d %02d:%02d:%02d.%03ld", tm.tm_year + 1900,
           tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, msecs);
  memcpy(buf, wide, LOG2_TIMELEN - 1);
  buf[LOG2_TIMELEN - 1] = '\0';
  return LOG2_TIMELEN;
}

int log_gettime(char *buf, time_t *now)
{
  time_t secs = 0;
  long msecs = 0;
  xgettime(&secs, &msecs);
  if (now != nullptr)
    *now = secs;
  return log2_formattime(buf, secs, msecs);
}

void xlog(int flags, const char *format, ...)
{
  va_list ap;
  va_start(ap, format);
  vlog_line(flags, format, ap);
  va_end(ap);
}

void xlog_cb(xlog_callback_t check, const void *obj, const rotate_params_t *rp, int flags,
             const char *format, ...)
{
  (void)check;
  (void)obj;
  (void)rp;
  va_list ap;
  va_start(ap, format);
  vlog_line(flags, format, ap);
  va_end(ap);
}

void xlog_yoz(const yoz_client_t *client, int level, const char *format, ...)
{
  (void)client;
  (void)level;
  va_list ap;
  va_start(ap, format);
  write_line(nullptr, format, ap);
  va_end(ap);
}
