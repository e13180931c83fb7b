/*
 * periodic.cpp - repeated-line suppression, the progress counter and
 * profiling lines.
 *
 * Repeated lines: the first occurrence of a text is logged at once (DEBUG);
 * later ones are counted, and at the end of the text's window (found by
 * the once-a-second flush) more than one repetition gives one summary line
 * at INFO. A window starts at 10 seconds, doubles when repetitions keep
 * coming after it ran out (up to one day) and shrinks by a quarter per
 * flush while the text is quiet (down to 5 seconds). The table is keyed by
 * the exact text; an entry quiet for PERIODIC_IDLE seconds after its
 * window is dropped, so a stream of distinct texts cannot grow the table
 * without bound (a text that comes back after that is logged at once
 * again).
 *
 * Lines are logged while the periodic lock is held: lock order is the
 * periodic lock, then the log lock.
 */
#include "xlog.h"

#include "periodic.h"
#include "cond.h"
#include "mutex.h"
#include "xtime.h"

#include <atomic>
#include <string>
#include <vector>

#include <tcutil.h>

namespace {

constexpr int kFirstWindow = 5;
constexpr int kMinWindow = 5;
constexpr int kMaxWindow = 86400;
// How long an entry may stay quiet after its window before it is dropped.
constexpr time_t kIdleSeconds = 60;
constexpr time_t kProgressEvery = 5;

mutex_t *periodic_lock = nullptr;
// The instance's own level check, registered by the daemon.
std::atomic<xlog_callback_t> instance_check{nullptr};
std::atomic<TCMAP *> table{nullptr};

// Progress counter; used by single loading loops, so no lock.
const char *progress_current = nullptr;
int progress_counter = 0;
time_t progress_last = 0;

enum class Cause { occurrence, flush, clear };

// Steps 3 to 5 of an occurrence, a flush or a clear on one entry.
void window_step(const std::string &text, periodic_entry_t *e, time_t now, Cause cause)
{
  if (now < e->after && cause != Cause::clear)
    return;
  if (e->count == 0) {
    e->delta = e->delta * 3 / 4;
    if (e->delta < kMinWindow)
      e->delta = kMinWindow;
    return;
  }
  if (e->count > 1) {
    bool seconds = e->delta <= 120;
    xlog(e->facility + XL_INFO, "%s, %d more time%s during the past %d %s\n", text.c_str(),
         e->count, "s", seconds ? e->delta : e->delta / 60, seconds ? "seconds" : "minutes");
  }
  e->count = 0;
  if (cause == Cause::occurrence) {
    e->delta *= 2;
    if (e->delta > kMaxWindow)
      e->delta = kMaxWindow;
  }
  e->after = now + e->delta;
}

// The entry of a key, copied out of the map (values are not aligned).
bool entry_get(TCMAP *map, const void *key, int klen, periodic_entry_t *e)
{
  int vsiz = 0;
  const void *v = tcmapget(map, key, klen, &vsiz);
  if (v == nullptr || vsiz != (int)sizeof *e)
    return false;
  memcpy(e, v, sizeof *e);
  return true;
}

// Runs the window step over every entry; with drop_idle also removes the
// entries that have been quiet for long.
void walk(TCMAP *map, time_t now, Cause cause, bool drop_idle)
{
  std::vector<std::string> idle;
  tcmapiterinit(map);
  int klen = 0;
  const void *key;
  while ((key = tcmapiternext(map, &klen)) != nullptr) {
    periodic_entry_t e;
    if (!entry_get(map, key, klen, &e))
      continue;
    std::string text(static_cast<const char *>(key), (size_t)klen);
    window_step(text, &e, now, cause);
    if (drop_idle && e.count == 0 && now - e.after >= kIdleSeconds) {
      idle.push_back(std::move(text));
      continue;
    }
    // Same size as before: the record is updated in place, which leaves
    // the iteration undisturbed.
    int vsiz = 0;
    void *v = const_cast<void *>(tcmapget(map, key, klen, &vsiz));
    memcpy(v, &e, sizeof e);
  }
  for (const auto &text : idle)
    tcmapout(map, text.data(), (int)text.size());
}

} // namespace

void periodic_init(void)
{
  if (table.load() != nullptr)
    return;
  periodic_lock = mutex_create2("periodic_init");
  table = tcmapnew();
}

void periodic_set_instance_check(xlog_callback_t check)
{
  instance_check.store(check);
}

void periodic_entry(connectorchild_t *cc, int level, const vbuf_t *text)
{
  if (table.load() == nullptr || text == nullptr)
    return;
  const char *s = vbuf_notnull(text);
  int len = vbuf_length(text);
  time_t now = xgetsecs2(__func__);
  mutex_lock(periodic_lock);
  TCMAP *map = table.load();
  if (map == nullptr) {
    mutex_unlock(periodic_lock);
    return;
  }
  periodic_entry_t e;
  if (!entry_get(map, s, len, &e)) {
    int facility = XLOG_FACILITY(level);
    xlog_callback_t check = instance_check.load();
    if (facility != 0 || cc == nullptr || check == nullptr)
      xlog(facility + XL_DEBUG, "%s\n", s);
    else
      // Only connector and PDU lines use the caller's rotation parameters,
      // so the instance's general line rotates by the global ones.
      xlog_cb(check, cc, nullptr, XL_DEBUG, "%s\n", s);
    e = periodic_entry_t{0, kFirstWindow, facility, 0};
  }
  e.count++;
  window_step(std::string(s, (size_t)len), &e, now, Cause::occurrence);
  tcmapput(map, s, len, &e, (int)sizeof e);
  mutex_unlock(periodic_lock);
}

void periodic_flush(void)
{
  if (table.load() == nullptr)
    return;
  time_t now = xgetsecs2(__func__);
  mutex_lock(periodic_lock);
  if (TCMAP *map = table.load())
    walk(map, now, Cause::flush, true);
  mutex_unlock(periodic_lock);
}

void periodic_clear(void)
{
  if (table.load() == nullptr)
    return;
  time_t now = xgetsecs2(__func__);
  mutex_lock(periodic_lock);
  TCMAP *map = table.exchange(nullptr);
  if (map != nullptr) {
    walk(map, now, Cause::clear, false);
    tcmapdel(map);
  }
  mutex_unlock(periodic_lock);
  mutex_destroy(periodic_lock);
  periodic_lock = nullptr;
}

int periodic_count(void)
{
  if (table.load() == nullptr)
    return 0;
  mutex_lock(periodic_lock);
  TCMAP *map = table.load();
  int n = map != nullptr ? (int)tcmaprnum(map) : 0;
  mutex_unlock(periodic_lock);
  return n;
}

void periodic_log(const char *title, const char *suffix)
{
  time_t now = xgetsecs2(__func__);
  if (progress_current == nullptr)
    progress_current = title;
  bool change = title == nullptr || strcmp(title, progress_current) != 0;
  progress_counter++;
  if (!change && now - progress_last < kProgressEvery)
    return;
  if (progress_current != nullptr) {
    // Progress of a long load: also on the terminal of a foreground server.
    if (suffix != nullptr)
      xlog(XF_GENERAL + XL_INFO + XL_TERMINAL, "%s%s, counter %d\n", progress_current, suffix, progress_counter);
    else
      xlog(XF_GENERAL + XL_INFO + XL_TERMINAL, "%s, counter %d\n", progress_current, progress_counter);
  }
  progress_last = now;
  progress_current = title;
  if (change)
    progress_counter = 0;
}

/* --- profiling ------------------------------------------------------------ */

// A record that was never started must read as such.
void profiling_init(profiling_t *p)
{
  if (p != nullptr)
    *p = profiling_t{};
}

void profiling_release(profiling_t *p)
{
  (void)p;
}

void profiling_start(profiling_t *p)
{
  if (p == nullptr)
    return;
  struct timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  p->start_ns = (int64_t)now.tv_sec * 1000000000 + now.tv_nsec;
}

void profiling_complete(profiling_t *p, const vbuf_t *operation)
{
  if (p == nullptr || !profiling_enabled || p->start_ns == 0)
    return;
  struct timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  int64_t elapsed = (int64_t)now.tv_sec * 1000000000 + now.tv_nsec - p->start_ns;
  if (elapsed < 0)
    elapsed = 0;
  long secs = (long)(elapsed / 1000000000);
  long usecs = (long)(elapsed % 1000000000 / 1000);
  if (profiling_threshold > (double)secs + (double)usecs / 1000000.0)
    return;
  xlog(XF_PROFILING + XL_DEBUG, "spent %ld.%06lds on: %s\n", secs, usecs,
       operation != nullptr ? vbuf_notnull(operation) : "");
}
