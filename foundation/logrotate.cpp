/*
 * logrotate.cpp - rotating the log files by size and by time.
 *
 * Size rotation keeps a numbered series: a file grown past the limit
 * becomes <file>.1, the older ones move up by one and the one numbered
 * `count` is dropped. It happens at most once per queue and second.
 *
 * Time rotation renames a file to <file>.<start of the period> at the
 * boundaries of a period of local time (the date alone for periods of a
 * day or more). Periods are aligned to local time by doing the arithmetic
 * in "local seconds" (seconds since the epoch plus the UTC offset), so an
 * hourly period turns on the hour and a daily one at local midnight.
 *
 * Each kind keeps its own time per queue: the size rotation the queue's
 * `rotated_at` (plain seconds), the time rotation the start of the
 * queue's current period in local seconds, kept here by queue. Mixing the
 * two in one field lets a size rotation look like an earlier period to the
 * time check, which then renames the current file onto a rotated one. On
 * top of that a time rotation never replaces an existing file: when the
 * name is taken (a period name repeated when the clock was set back, say)
 * ".1", ".2", ... is appended.
 *
 * The time rotations run inside the log service under the log lock, so
 * nothing here may log. Lines do not take that lock to find out whether a
 * period has ended: the end of the current period is kept beside it (in
 * UTC, with the UTC offset it was computed with), and only a line at or
 * past it takes the lock and makes the exact check. The size rotation
 * runs under the queue's lock alone and reads the global parameters from
 * atomics; it looks at a file only once the bytes the queue knows of pass
 * the limit. The named queues that follow the global period (those of
 * connectors, plugins, database profiles and connector groups) come from
 * the rotation walk the daemon registers; it runs under the log lock too,
 * so it must not log or wait for locks whose holders log. Without a
 * registered walk only the unnamed files rotate by the global period.
 */
#include "logrotate.h"

#include "logqueue.h"
#include "valueunit.h"
#include "xtime.h"

#include <atomic>
#include <cerrno>
#include <climits>
#include <limits>
#include <cstdio>
#include <fcntl.h>
#include <map>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace {

constexpr int64_t kDefaultSize = 1LL << 30;
constexpr int kDefaultCount = 10;
constexpr int kDatePeriod = 86399; // longer periods name files by the date alone

// Rotation parameters: written under the log lock, read by lines under a
// queue's lock.
struct shared_params {
  std::atomic<int> secs{0};
  std::atomic<int64_t> size{0};
  std::atomic<int> count{0};

  rotate_params_t load() const
  {
    return rotate_params_t{secs.load(std::memory_order_relaxed), size.load(std::memory_order_relaxed),
                           count.load(std::memory_order_relaxed)};
  }
  void store(const rotate_params_t &p)
  {
    secs.store(p.secs, std::memory_order_relaxed);
    size.store(p.size, std::memory_order_relaxed);
    count.store(p.count, std::memory_order_relaxed);
  }
};
shared_params global_params;
shared_params debug_params;

// Guarded by the log lock; the atomics are read without it.
time_t global_period_start = 0;     // local seconds
std::atomic<long> utc_offset{0};    // seconds east of UTC
std::atomic<time_t> global_due{0};  // end of the global period (UTC); 0: check
std::atomic<long> global_due_offset{0};
// Raised whenever the periods start afresh or the settings change: every
// queue's end of period is computed again.
std::atomic<int> settings_gen{1};
// Start of the current period of each queue that rotates by time, local
// seconds; keyed by facility and name.
std::map<std::string, time_t> *queue_period_start = nullptr;

long offset_at(time_t t)
{
  struct tm tm;
  localtime_r(&t, &tm);
  return tm.tm_gmtoff;
}

std::string queue_key(int facility, const char *name)
{
  std::string key = std::to_string(facility);
  key += ':';
  if (name != nullptr)
    key += name;
  return key;
}

time_t &period_start_of(int facility, const char *name)
{
  if (queue_period_start == nullptr)
    queue_period_start = new std::map<std::string, time_t>();
  return (*queue_period_start)[queue_key(facility, name)];
}

bool exists(const std::string &path)
{
  struct stat sb;
  return lstat(path.c_str(), &sb) == 0;
}

// Renames without replacing anything: false when the target exists.
bool rename_noreplace(const std::string &from, const std::string &to)
{
  if (renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0)
    return true;
  if (errno != EINVAL && errno != ENOSYS)
    return false;
  // A file system without the flag: check, then rename.
  if (exists(to)) {
    errno = EEXIST;
    return false;
  }
  return rename(from.c_str(), to.c_str()) == 0;
}

// Renames a log file to <path>.<suffix>, or to <path>.<suffix>.<n> with the
// first n that is free. A missing file is no error.
void rename_to_period(const char *path, const std::string &suffix)
{
  if (path == nullptr || !exists(path))
    return;
  const std::string base = std::string(path) + "." + suffix;
  if (rename_noreplace(path, base) || errno != EEXIST)
    return;
  for (int n = 1; n < 1000; n++)
    if (rename_noreplace(path, base + "." + std::to_string(n)) || errno != EEXIST)
      return;
}

// The time check: true when the period of `now` differs from the one that
// began at `start` (local seconds), with the name of that earlier period
// in suffix; start then becomes now. A start of 0 is only set.
bool period_changed(int period, time_t now, time_t &start, std::string &suffix)
{
  if (start == 0) {
    start = now + utc_offset;
    return false;
  }
  if (start / period >= (now + utc_offset) / period)
    return false;
  vbuf_t text;
  vbuf_init0(&text);
  gettimestamp(&text, (time_t)period * (start / period) - utc_offset);
  suffix.assign(text.ptr, text.len);
  vbuf_freeptr(&text);
  if (period > kDatePeriod && suffix.size() > 8)
    suffix.resize(8);
  // The offset is taken again first, so that the new period start is
  // counted in the local time that holds from now on (DST changes).
  utc_offset = offset_at(now);
  start = now + utc_offset;
  return true;
}

// The first second (UTC) at which period_changed can be true for start.
time_t period_end(int period, time_t start)
{
  return (time_t)period * (start / period + 1) - utc_offset;
}

// Makes every line check its queue's time rotation again.
void settings_changed()
{
  global_due.store(0);
  settings_gen.fetch_add(1);
}

// Rotates the files of one queue by time: closed, renamed, reopened by the
// next line.
void rotate_queue(int facility, const char *name, const std::string &suffix, time_t start)
{
  logqueue_t *q = logqueue_get(facility, name);
  if (q == nullptr)
    return;
  mutex_lock(q->lock);
  logqueue_close(q);
  rename_to_period(q->logfile, suffix);
  rename_to_period(q->logfile2, suffix);
  period_start_of(facility, name) = start;
  __atomic_store_n(&q->time_due, (time_t)0, __ATOMIC_RELEASE);
  mutex_unlock(q->lock);
}

// A file grown past the limit becomes <path>.1, the others move up, the
// one numbered count goes. True when the file was rotated.
bool rotate_by_size(logqueue_t *q, const char *path, FILE *fp, int64_t known, const rotate_params_t *rp)
{
  if (path == nullptr || rp == nullptr || rp->size <= 0 || known <= rp->size)
    return false;
  // The stream (fp, the file's open stream or NULL) holds up to its buffer
  // of lines that the file does not have yet: written out first, the
  // file's size is what the lines make.
  if (fp != nullptr)
    fflush(fp);
  struct stat sb;
  if (stat(path, &sb) != 0 || (int64_t)sb.st_size <= rp->size)
    return false;
  logqueue_close(q);
  const std::string base = std::string(path) + ".";
  unlink((base + std::to_string(rp->count)).c_str());
  for (int n = rp->count - 1; n >= 1; n--)
    rename((base + std::to_string(n)).c_str(), (base + std::to_string(n + 1)).c_str());
  rename(path, (base + "1").c_str());
  return true;
}

struct rotation_walk {
  std::string suffix;
  time_t start;
};

// Set once at start-up, read under the log lock by whichever thread logs.
std::atomic<log_rotation_walk_t> rotation_walk_hook{nullptr};

void rotate_walked_queue(int facility, const char *name, void *arg)
{
  const auto *walk = static_cast<const rotation_walk *>(arg);
  if (name == nullptr)
    return;
  rotate_queue(facility, name, walk->suffix, walk->start);
}

int clamp_int(long value)
{
  return value > INT_MAX ? INT_MAX : (int)value;
}

} // namespace

/* ---- hooks of the log service (log lock held) ------------------------- */

void log_rotate_start(time_t now)
{
  utc_offset = offset_at(now);
  global_period_start = now + utc_offset;
  if (queue_period_start != nullptr)
    queue_period_start->clear();
  settings_changed();
}

void log_rotate_clear(void)
{
  global_params.store(rotate_params_t{0, 0, 0});
  debug_params.store(rotate_params_t{0, 0, 0});
  settings_changed();
}

int log_rotate_time_due(time_t now)
{
  return now >= global_due.load(std::memory_order_acquire) || global_due_offset.load() != utc_offset.load();
}

void log_rotate_time(time_t now)
{
  const int secs = global_params.secs.load();
  if (secs <= 0) {
    // Nothing to check until the settings change (which clears the mark).
    global_due_offset.store(utc_offset.load());
    global_due.store(std::numeric_limits<time_t>::max(), std::memory_order_release);
    return;
  }
  rotation_walk walk;
  if (period_changed(secs, now, global_period_start, walk.suffix)) {
    walk.start = global_period_start;
    for (int facility : {XF_GENERAL, XF_ORPHANS, XF_PROFILING, XF_ORVANE})
      rotate_queue(facility, nullptr, walk.suffix, walk.start);
    if (log_rotation_walk_t named = rotation_walk_hook.load())
      named(rotate_walked_queue, &walk);
  }
  global_due_offset.store(utc_offset.load());
  global_due.store(period_end(secs, global_period_start), std::memory_order_release);
}

int log_rotate_queue_time_due(const logqueue_t *q, const rotate_params_t *rp, time_t now)
{
  const int secs = rp != nullptr && rp->secs > 0 ? rp->secs : global_params.secs.load();
  if (secs <= 0 || q == nullptr)
    return 0;
  return __atomic_load_n(&q->time_secs, __ATOMIC_ACQUIRE) != secs ||
         __atomic_load_n(&q->time_gen, __ATOMIC_ACQUIRE) != settings_gen.load() ||
         now >= __atomic_load_n(&q->time_due, __ATOMIC_ACQUIRE) ||
         __atomic_load_n(&q->time_offset, __ATOMIC_ACQUIRE) != utc_offset.load();
}

void log_rotate_queue_time(int facility, const char *name, const rotate_params_t *rp, time_t now)
{
  const int secs = rp != nullptr && rp->secs > 0 ? rp->secs : global_params.secs.load();
  if (secs <= 0)
    return;
  const int gen = settings_gen.load();
  std::string suffix;
  time_t &start = period_start_of(facility, name);
  if (period_changed(secs, now, start, suffix))
    rotate_queue(facility, name, suffix, start);
  if (logqueue_t *q = logqueue_get(facility, name)) {
    __atomic_store_n(&q->time_offset, utc_offset.load(), __ATOMIC_RELEASE);
    __atomic_store_n(&q->time_secs, secs, __ATOMIC_RELEASE);
    __atomic_store_n(&q->time_gen, gen, __ATOMIC_RELEASE);
    __atomic_store_n(&q->time_due, period_end(secs, start), __ATOMIC_RELEASE);
  }
}

int log_rotate_size(logqueue_t *q, const rotate_params_t *rp, time_t now)
{
  if (q == nullptr || q->rotated_at >= now)
    return 0;
  const rotate_params_t global = global_params.load();
  const rotate_params_t debug = debug_params.load();
  const rotate_params_t *p = rp != nullptr && rp->size > 0 ? rp : &global;
  bool rotated = rotate_by_size(q, q->logfile, q->fp, q->size1, p);
  if (rotate_by_size(q, q->logfile2, q->fp2, q->size2, &debug))
    rotated = true;
  if (!rotated)
    return 0;
  q->rotated_at = now;
  return 1;
}

/* ---- settings ---------------------------------------------------------- */

void log_set_rotation_walk(log_rotation_walk_t walk)
{
  rotation_walk_hook.store(walk);
}

int log_parse_rotate_values(const char *keyname, const vbuf_t *value, rotate_params_t *rp)
{
  long vals[2] = {0, 0};
  int nvals = 0;
  char unit = '\0';
  if (rp == nullptr || dynconf_parse_rotate_values(keyname, vbuf_notnull(value), vals, &nvals, &unit) != 0)
    return 0;
  if (nvals == 1) {
    const long unitsecs = dynconf_time_unit(unit);
    rp->secs = clamp_int(vals[0] > LONG_MAX / unitsecs ? LONG_MAX : vals[0] * unitsecs);
    rp->size = 0;
    xlog(XF_GENERAL + XL_DEBUG, "%s: rotatelogseconds = %d\n", __func__, rp->secs);
  } else {
    const int64_t unitbytes = dynconf_size_unit(unit);
    rp->size = vals[0] > INT64_MAX / unitbytes ? INT64_MAX : (int64_t)vals[0] * unitbytes;
    rp->count = clamp_int(vals[1]);
    rp->secs = 0;
    xlog(XF_GENERAL + XL_DEBUG, "%s: rotatelogsize %lld rotatelogcount %d\n", __func__, (long long)rp->size,
         rp->count);
  }
  return nvals;
}

void log_update_rotate_values2(const char *rotatelogs, const char *rotatelogs_debug)
{
  // Parsing logs, so it happens before the log lock is taken.
  rotate_params_t global = {0, kDefaultSize, kDefaultCount};
  if (rotatelogs != nullptr && *rotatelogs != '\0') {
    vbuf_t *v = vbuf_createbuf(rotatelogs);
    log_parse_rotate_values("ROTATELOGS", v, &global);
    vbuf_destroy(v);
  }
  rotate_params_t debug = global;
  if (rotatelogs_debug != nullptr && *rotatelogs_debug != '\0') {
    vbuf_t *v = vbuf_createbuf(rotatelogs_debug);
    log_parse_rotate_values("ROTATELOGS_DEBUG", v, &debug);
    vbuf_destroy(v);
  }
  log_lock(__func__);
  global_params.store(global);
  debug_params.store(debug);
  settings_changed();
  log_unlock(__func__);
}

void log_get_rotate_values(rotate_params_t *global, rotate_params_t *debug)
{
  log_lock(__func__);
  if (global != nullptr)
    *global = global_params.load();
  if (debug != nullptr)
    *debug = debug_params.load();
  log_unlock(__func__);
}
