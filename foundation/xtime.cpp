/*
 * xtime.cpp - the gateway's clock and the small helpers around it:
 * protocol time stamps and their parsing, GSM 03.40 validity periods, the
 * UCP checksum, the install and spool directories, URL decoding, timeval
 * arithmetic and the programs' command-line helpers.
 *
 * Wall-clock readings carry the configured time offset so that a whole
 * node can run shifted (log stamps, expiry and pauses agree); interval
 * measurements use a monotonic clock without it.
 */
#include "xtime.h"
#include "xlog.h"

#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

char *quzdir = nullptr;
char *spooldir = nullptr;

namespace {

std::atomic<int> time_offset{0};

constexpr const char *DEFAULT_QUZDIR = "/etc/quz";

// Names of the protocol numbers, for diagnostics.
constexpr const char *protocol_names[] = {
    "NONE", "YRP", "HTTP", "SMTP", "UCP", "CIMD", "CIMD2", "TAP", "SMPP", "OIS", "GSM",
    "ZUO", "cdr", "FAX", "MM1", "EAIF", "MM7", "PAP", "CMG", "DLL", "ROUTE"};

const char *protocol_name(int protocol)
{
  if (protocol < 0 || protocol >= (int)(sizeof protocol_names / sizeof protocol_names[0]))
    return "";
  return protocol_names[protocol];
}

int append_text(vbuf_t *vbuf, const char *format, ...) __attribute__((format(printf, 2, 3)));

int append_text(vbuf_t *vbuf, const char *format, ...)
{
  char buf[128];
  va_list ap;
  va_start(ap, format);
  int n = vsnprintf(buf, sizeof buf, format, ap);
  va_end(ap);
  if (n < 0)
    return vbuf_length(vbuf);
  return vbuf_append2(vbuf, buf, n < (int)sizeof buf ? n : (int)sizeof buf - 1);
}

struct fields {
  int year, month, day, hour, minute, second;
};

const char *install_dir()
{
  if (quzdir != nullptr)
    return quzdir;
  const char *env = getenv("QUZDIR");
  return env != nullptr ? env : DEFAULT_QUZDIR;
}

// Two decimal digits with the units digit first: the semi-octet order of
// GSM 03.40 time stamps.
void append_swapped(vbuf_t *vbuf, int value)
{
  value %= 100;
  char digits[2] = {(char)('0' + value % 10), (char)('0' + value / 10)};
  vbuf_append2(vbuf, digits, 2);
}

} // namespace

/* ---- clock ---------------------------------------------------------- */

void set_time_offset(int seconds)
{
  time_offset.store(seconds, std::memory_order_relaxed);
}

// The whole seconds come from the same clock as the precise time. time()
// follows the kernel's coarse clock, which shows the last second for up to
// a tick after the precise clock has turned to the next: a time stamp in
// seconds taken after one with microseconds could lie before it.
time_t xgetsecs2(const char *funcname)
{
  (void)funcname;
  time_t secs = 0;
  xgettime2(&secs, nullptr);
  return secs;
}

int xgettime2(time_t *secs, long *usecs)
{
  struct timespec ts;
  time_t s;
  long us;
  if (clock_gettime(CLOCK_REALTIME, &ts) == 0) {
    s = ts.tv_sec + time_offset.load(std::memory_order_relaxed);
    us = ts.tv_nsec / 1000;
  } else {
    s = time(nullptr) + time_offset.load(std::memory_order_relaxed);
    us = 0;
  }
  if (secs != nullptr)
    *secs = s;
  if (usecs != nullptr)
    *usecs = us;
  return 0;
}

int xgettime(time_t *secs, long *msecs)
{
  long usecs = 0;
  xgettime2(secs, &usecs);
  if (msecs != nullptr)
    *msecs = usecs / 1000;
  return 0;
}

time_t get_timing_secs(void)
{
  struct timespec ts;
  if (clock_gettime(CLOCK_MONOTONIC_RAW, &ts) == 0 || clock_gettime(CLOCK_MONOTONIC, &ts) == 0)
    return ts.tv_sec;
  return time(nullptr);
}

void xpause(int msecs)
{
  if (msecs <= 0)
    return;
  struct timespec req = {msecs / 1000, (long)(msecs % 1000) * 1000000L}, rem;
  while (nanosleep(&req, &rem) != 0 && errno == EINTR)
    req = rem;
}

/* ---- time stamps ---------------------------------------------------- */

int gettimestamp(vbuf_t *vbuf, time_t secs)
{
  if (vbuf == nullptr)
    return 0;
  if (secs == 0)
    secs = xgetsecs2(__func__);
  struct tm tm;
  localtime_r(&secs, &tm);
  return append_text(vbuf, "%04d%02d%02d%02d%02d%02d", tm.tm_year + 1900, tm.tm_mon + 1,
                     tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
}

int calc_prototime(vbuf_t *vbuf, time_t secs, int protocol, const char *tz, int flags)
{
  if (vbuf == nullptr)
    return 0;
  fields f = {0, 0, 0, 0, 0, 0};
  long utcoff = 0;
  if (!(flags & PROTOTIME_RELATIVE)) {
    struct tm tm;
    localtime_r(&secs, &tm);
    f = {tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec};
    utcoff = tm.tm_gmtoff;
  }
  int yy = f.year % 100;
  switch (protocol) {
  case PROTOCOL_UCP:
    append_text(vbuf, "%02d%02d%02d%02d%02d", f.day, f.month, yy, f.hour, f.minute);
    if (flags & PROTOTIME_SECONDS)
      append_text(vbuf, "%02d", f.second);
    break;
  case PROTOCOL_CIMD2:
    append_text(vbuf, "%02d%02d%02d%02d%02d%02d", yy, f.month, f.day, f.hour, f.minute, f.second);
    break;
  case PROTOCOL_SMPP:
    if (flags & PROTOTIME_RELATIVE) {
      // A relative time counts months of 31 days and years of 12 such
      // months, as SMPP defines it.
      long s = (long)(secs & 0x7fffffff);
      long years = s / 32140800;
      s %= 32140800;
      long months = s / 2678400;
      s %= 2678400;
      long days = s / 86400;
      s %= 86400;
      append_text(vbuf, "%02ld%02ld%02ld%02ld%02ld%02ld000R", years, months, days, s / 3600,
                  (s % 3600) / 60, s % 60);
    } else {
      append_text(vbuf, "%02d%02d%02d%02d%02d%02d0", yy, f.month, f.day, f.hour, f.minute,
                  f.second);
      if (tz != nullptr)
        vbuf_append(vbuf, tz);
      else {
        long quarters = utcoff / 900;
        append_text(vbuf, "%02ld%c", quarters < 0 ? -quarters : quarters,
                    utcoff >= 0 ? '+' : '-');
      }
    }
    break;
  case PROTOCOL_GSM:
    append_swapped(vbuf, yy);
    append_swapped(vbuf, f.month);
    append_swapped(vbuf, f.day);
    append_swapped(vbuf, f.hour);
    append_swapped(vbuf, f.minute);
    append_swapped(vbuf, f.second);
    vbuf_append(vbuf, tz != nullptr ? tz : "00");
    break;
  default:
    append_text(vbuf, "%04d-%02d-%02d %02d:%02d:%02d", f.year, f.month, f.day, f.hour, f.minute,
                f.second);
    break;
  }
  return vbuf_length(vbuf);
}

time_t calc_parsetime(const char *text, int protocol)
{
  if (text == nullptr)
    return 0;
  xlog((int)XF_GENERAL + XL_DEBUG2, "%s: parse date `%s' for protocol %s\n", __func__, text,
       protocol_name(protocol));
  int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
  bool generic = false;
  switch (protocol) {
  case PROTOCOL_CIMD2:
    if (sscanf(text, "%02d%02d%02d%02d%02d%02d", &year, &month, &day, &hour, &minute, &second) <
        6)
      return 0;
    break;
  case PROTOCOL_SMPP:
    if (strlen(text) == 14) {
      if (sscanf(text, "%04d%02d%02d%02d%02d%02d", &year, &month, &day, &hour, &minute,
                 &second) < 6)
        return 0;
      // The year 2000 itself must become 00 too, or it would read as 3900.
      if (year >= 2000)
        year -= 2000;
    } else if (sscanf(text, "%02d%02d%02d%02d%02d", &year, &month, &day, &hour, &minute) < 5) {
      return 0;
    }
    break;
  case PROTOCOL_UCP:
    if (sscanf(text, "%02d%02d%02d%02d%02d%02d", &day, &month, &year, &hour, &minute, &second) <
        6)
      return 0;
    break;
  default:
    if (sscanf(text, "%04d-%02d-%02d %02d:%02d:%02d", &year, &month, &day, &hour, &minute,
               &second) < 6)
      return 0;
    generic = true;
    break;
  }
  if (generic)
    year -= 1900;
  if (year < 70)
    year += 100;

  // mktime reads the zone file again (a stat under the C library's zone
  // lock) on every call, and a receipt carries two dates: a reader that
  // takes thousands of receipts a second would spend most of it there.
  // The answers are kept for the rest of the current second and while TZ
  // stays the same, so a new zone file still shows within a second and a
  // new TZ at once.
  struct memo_t {
    int fields[6];
    time_t t;
  };
  thread_local time_t memo_second = -1;
  thread_local int memo_isdst = 0;
  thread_local memo_t memo[4];
  thread_local int memo_used = 0, memo_next = 0;
  thread_local std::string memo_tz;
  thread_local bool memo_tz_set = false;
  const char *tz = getenv("TZ");
  time_t now = time(nullptr);
  if (now != memo_second || (tz != nullptr) != memo_tz_set ||
      (tz != nullptr && memo_tz != tz)) {
    struct tm current;
    localtime_r(&now, &current);
    memo_second = now;
    memo_tz_set = tz != nullptr;
    memo_tz = tz != nullptr ? tz : "";
    memo_isdst = current.tm_isdst;
    memo_used = memo_next = 0;
  }
  const int fields[6] = {year, month, day, hour, minute, second};
  for (int i = 0; i < memo_used; i++)
    if (memcmp(memo[i].fields, fields, sizeof fields) == 0)
      return memo[i].t;
  struct tm tm = {};
  tm.tm_year = year;
  tm.tm_mon = month - 1;
  tm.tm_mday = day;
  tm.tm_hour = hour;
  tm.tm_min = minute;
  tm.tm_sec = second;
  tm.tm_isdst = memo_isdst;
  time_t t = mktime(&tm);
  t = t == (time_t)-1 ? 0 : t;
  memo_t &slot = memo[memo_next];
  memcpy(slot.fields, fields, sizeof fields);
  slot.t = t;
  memo_next = (memo_next + 1) % 4;
  if (memo_used < 4)
    memo_used++;
  return t;
}

/* ---- validity periods ----------------------------------------------- */

int gsm340_parsevp(int vp)
{
  if (vp >= 0 && vp <= 143)
    return (vp + 1) * 300;
  if (vp >= 144 && vp <= 167)
    return 43200 + (vp - 143) * 1800;
  if (vp >= 168 && vp <= 196)
    return (vp - 166) * 86400;
  if (vp >= 197 && vp <= 255)
    return (vp - 192) * 604800;
  return 0;
}

int gsm340_calcvp(int secs)
{
  int vp;
  if (secs / 1800 <= 24) {
    vp = secs / 300 - 1;
    if (vp < 0)
      vp = 0;
  } else if (secs / 3600 < 25) {
    vp = secs / 1800 + 119;
  } else if (secs / 86400 <= 30) {
    vp = secs / 86400 + 166;
  } else {
    vp = secs / 604800 + 192;
  }
  // The value is one octet: beyond 63 weeks the longest period is the
  // closest one it can carry.
  return vp > 255 ? 255 : vp;
}

/* ---- protocol helpers ----------------------------------------------- */

int calc_checksum(const void *bytes, int len)
{
  if (bytes == nullptr)
    return 0;
  const unsigned char *p = static_cast<const unsigned char *>(bytes);
  if (len < 0)
    len = (int)strlen(reinterpret_cast<const char *>(p));
  unsigned sum = 0;
  for (int i = 0; i < len; i++)
    sum += p[i];
  return (int)(sum % 256);
}

int append_checksum(vbuf_t *vbuf, int offset)
{
  if (vbuf == nullptr)
    return 0;
  if (offset < 0)
    offset = 0;
  int sum = offset < (int)vbuf->len ? calc_checksum(vbuf->ptr + offset, (int)vbuf->len - offset)
                                    : 0;
  return append_text(vbuf, "%02X", sum);
}

void xpdudump(const char *label, const void *bytes, int len)
{
  if (xloglevel <= 4 || len <= 0 || bytes == nullptr)
    return;
  static constexpr char hex[] = "0123456789ABCDEF";
  const unsigned char *p = static_cast<const unsigned char *>(bytes);
  std::string digits;
  digits.reserve((size_t)len * 3);
  for (int i = 0; i < len; i++) {
    digits += hex[p[i] >> 4];
    digits += hex[p[i] & 15];
    digits += ' ';
  }
  if (label != nullptr)
    xlog((int)XF_GENERAL + XL_DEBUG, "%s: %s %s\n", "xpdudump", label, digits.c_str());
  else
    xlog((int)XF_GENERAL + XL_DEBUG, "%s: %s\n", "xpdudump", digits.c_str());
}

void swap_2bytes(uint16_t *value)
{
  if (value != nullptr)
    *value = (uint16_t)((*value >> 8) | (*value << 8));
}

void swap_4bytes(unsigned long *value)
{
  if (value != nullptr)
    *value = __builtin_bswap32((uint32_t)(*value & 0xffffffffUL));
}

/* ---- directories and files ------------------------------------------ */

char *quzdir_init(void)
{
  const char *env = getenv("QUZDIR");
  return xstrdup(env != nullptr ? env : DEFAULT_QUZDIR);
}

char *spooldir_init_path(const char *setting)
{
  std::string path;
  if (setting != nullptr && *setting != '\0') {
    xlog((int)XF_GENERAL + XL_DEBUG, "%s: Got SPOOLDIR=`%s'\n", "spooldir_init", setting);
    path = setting[0] == '/' ? std::string(setting) : std::string(install_dir()) + "/" + setting;
  } else {
    path = std::string(install_dir()) + "/spool";
  }
  xlog((int)XF_GENERAL + XL_DEBUG, "%s: Using spooldir `%s'\n", "spooldir_init", path.c_str());

  struct stat st;
  if (stat(path.c_str(), &st) != 0 && mkdir(path.c_str(), 0700) != 0) {
    xlog((int)XF_GENERAL + XL_ERROR, "%s: Can't create spool directory `%s'\n", "spooldir_init",
         path.c_str());
    return nullptr;
  }
  // The directory must accept new files, not merely exist.
  char probe[4096];
  snprintf(probe, sizeof probe, "%.*s/testXXXXXX", (int)sizeof probe - 12, path.c_str());
  int fd = mkstemp(probe);
  if (fd < 0) {
    xlog((int)XF_GENERAL + XL_ERROR, "%s: Can't create files in the spool directory `%s'\n",
         "spooldir_init", path.c_str());
    return nullptr;
  }
  close(fd);
  unlink(probe);
  return xstrdup(path.c_str());
}

int kjo_unlink(const char *path)
{
  if (path == nullptr)
    return -1;
  int rc = unlink(path);
  if (rc != 0 && errno == EISDIR)
    rc = rmdir(path);
  if (rc != 0 && errno != ENOENT)
    xlog((int)XF_GENERAL + XL_DEBUG2, "%s: failed with errno %d trying to unlink `%s'\n", __func__,
         errno, path);
  return rc;
}

/* ---- text and timeval helpers --------------------------------------- */

int unescape_url(char *text, int len)
{
  if (text == nullptr)
    return 0;
  if (len < 0)
    len = (int)strlen(text);
  auto hexval = [](char c) -> int {
    if (c >= '0' && c <= '9')
      return c - '0';
    if (c >= 'a' && c <= 'f')
      return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
      return c - 'A' + 10;
    return -1;
  };
  int i = 0, o = 0;
  while (i < len && text[i] != '\0') {
    char c = text[i];
    if (c == '+') {
      text[o++] = ' ';
      i++;
    } else if (c == '%') {
      if (len - i - 1 < 2)
        break; // a cut escape is not part of the result
      int hi = hexval(text[i + 1]), lo = hexval(text[i + 2]);
      if (hi >= 0 && lo >= 0) {
        text[o++] = (char)(hi * 16 + lo);
        i += 3;
      } else {
        text[o++] = c;
        i++;
      }
    } else {
      text[o++] = c;
      i++;
    }
  }
  text[o] = '\0';
  return o;
}

void tv_assign(struct timeval *tv, long secs, long msecs)
{
  if (tv == nullptr)
    return;
  tv->tv_sec = secs + msecs / 1000;
  tv->tv_usec = (msecs % 1000) * 1000;
}

void tv_assign2(struct timeval *tv, long secs, long usecs)
{
  if (tv == nullptr)
    return;
  tv->tv_sec = secs + usecs / 1000000;
  tv->tv_usec = usecs % 1000000;
}

int tv_compare(const struct timeval *a, const struct timeval *b)
{
  if (a == nullptr)
    return -1;
  if (b == nullptr)
    return 1;
  if (a->tv_sec != b->tv_sec)
    return a->tv_sec < b->tv_sec ? -1 : 1;
  return (int)(a->tv_usec - b->tv_usec);
}

void tv_diff(const struct timeval *from, const struct timeval *to, struct timeval *result)
{
  if (result == nullptr)
    return;
  long sec = 0, usec = 0;
  if (to != nullptr) {
    sec = to->tv_sec;
    usec = to->tv_usec;
  }
  if (from != nullptr) {
    sec -= from->tv_sec;
    usec -= from->tv_usec;
  }
  // Seconds and microseconds carry the same sign.
  if (sec > 0 && usec < 0) {
    sec--;
    usec += 1000000;
  } else if (sec < 0 && usec > 0) {
    sec++;
    usec -= 1000000;
  }
  result->tv_sec = sec;
  result->tv_usec = usec;
}

void tv_add(struct timeval *tv, const struct timeval *extra)
{
  if (tv == nullptr || extra == nullptr)
    return;
  tv->tv_sec += extra->tv_sec;
  tv->tv_usec += extra->tv_usec;
  tv->tv_sec += tv->tv_usec / 1000000;
  tv->tv_usec %= 1000000;
}

int tv_parse(struct timeval *tv, const char *text)
{
  if (text == nullptr)
    return 0;
  double value;
  if (sscanf(text, "%lf", &value) != 1) {
    xlog((int)XF_GENERAL + XL_DEBUG, "%s: could not parse `%s'\n", __func__, text);
    return 0;
  }
  // NaN, infinity and values no time_t can hold are as invalid as negative
  // ones.
  if (!(value >= 0) || value > 1e15) {
    xlog((int)XF_GENERAL + XL_DEBUG, "%s: invalid timevalue `%s'\n", __func__, text);
    return 0;
  }
  long secs = (long)value;
  long usecs = std::lround((value - (double)secs) * 1e6);
  if (usecs >= 1000000) {
    secs++;
    usecs -= 1000000;
  }
  if (tv != nullptr) {
    tv->tv_sec = secs;
    tv->tv_usec = usecs;
  }
  xlog((int)XF_GENERAL + XL_DEBUG2, "%s: parsed `%s' into %ld.%06ld\n", __func__, text, secs, usecs);
  return 1;
}

/* ---- command line --------------------------------------------------- */

/* Both complain on standard error: a program's standard output is for
 * what it was asked to print. */
void checkarg(const char *option, int ix, int argc)
{
  if (ix + 1 >= argc) {
    fflush(stdout);
    fprintf(stderr, "Option %s requires an argument.\n", option != nullptr ? option : "");
    exit(1);
  }
}

void fail_invalidoption(const char *progname, const char *arg)
{
  fflush(stdout);
  fprintf(stderr, "Invalid option %s\n", arg != nullptr ? arg : "");
  fprintf(stderr, "Run \"%s --help\" for more information on options.\n",
          progname != nullptr ? progname : "");
}

int stty_getwinsize(int *rows, int *cols)
{
  struct winsize ws;
  int rc = ioctl(STDOUT_FILENO, TIOCGWINSZ, &ws);
  if (rc == 0) {
    if (rows != nullptr)
      *rows = ws.ws_row;
    if (cols != nullptr)
      *cols = ws.ws_col;
  }
  return rc;
}
