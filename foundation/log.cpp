/*
 * log.cpp - the log service.
 *
 * A line passes its threshold (a few comparisons, no allocation), is built
 * by the calling thread in a 1024-byte stack area as time stamp, fixed
 * prefix and message, and is then written to the file of its facility
 * (and name) under that file's queue lock alone: threads logging to
 * different files never wait for each other, and the lines of one file
 * (one connector's event log, say) keep the order in which their writers
 * took its lock. Queues keep their files open between lines; a queue whose
 * last line is more than 5 seconds old closes and reopens its files first,
 * so a file moved away by another program is replaced at that point.
 *
 * The general facility has two files: "general" takes levels 0 to 4 and
 * "debug" takes every level once debug logging is on (a line above INFO
 * switches it on). DLR and SAT lines pass by their own levels and are then
 * written exactly like general lines.
 *
 * The log lock guards what changes rarely: creating a queue, the time
 * rotations (a line takes it only when a period may have ended), the
 * capture list and the life cycle. The map of queues has a reader-writer
 * lock of its own, held shared while a line is written so that
 * logserver_free cannot free a queue under it.
 *
 * Lock order: log lock, then the map, then a queue's lock, then the
 * stream's own lock. A line never takes the log lock while it holds the
 * map.
 */
#include "logqueue.h"

#include "mutex.h"
#include "pbuf.h"
#include "xtime.h"

#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <pthread.h>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <sys/stat.h>
#include <unistd.h>
#include <unordered_map>

std::atomic<int> xloglevel{4};
std::atomic<int> cc_loglevel{4};
std::atomic<int> dlr_loglevel{4};
std::atomic<int> sat_loglevel{4};
std::atomic<int> logstdout{0};
std::atomic<int> logterminal{0};
std::atomic<int> profiling_enabled{0};
std::atomic<float> profiling_threshold{-1.0f};

namespace {

constexpr int kPathMax = 4096;
constexpr int kLineArea = 1024;
constexpr time_t kReopenAfter = 5;
constexpr size_t kStreamBuffer = 256 * 1024;

// Looks up queues by their key (facility bytes and name) without building
// a string.
struct key_hash {
  using is_transparent = void;
  size_t operator()(std::string_view k) const { return std::hash<std::string_view>{}(k); }
};
using queue_map = std::unordered_map<std::string, logqueue_t *, key_hash, std::equal_to<>>;

// The lock of the map of queues. Lines hold it shared all the time, so it
// prefers writers: a queue's creation waits for the lines already under
// way, not for every line that comes after it.
class map_lock {
public:
  void lock() { pthread_rwlock_wrlock(&lock_); }
  void unlock() { pthread_rwlock_unlock(&lock_); }
  void lock_shared() { pthread_rwlock_rdlock(&lock_); }
  void unlock_shared() { pthread_rwlock_unlock(&lock_); }

private:
  pthread_rwlock_t lock_ = PTHREAD_RWLOCK_WRITER_NONRECURSIVE_INITIALIZER_NP;
};

// Everything below is guarded by the log lock unless marked atomic.
mutex_t *loglock = nullptr;
std::atomic<bool> log_running{false};
map_lock queues_lock;          // the map: shared to look up, exclusive to change
queue_map *queues = nullptr;   // set and cleared under both locks
std::atomic<bool> capturing{false};
std::atomic<int> capture_level{XL_WARNING};
char *logdir_env = nullptr; // QUZLOGDIR as found by logserver_alloc
char *logdir = nullptr;     // the resolved directory
bool logdir_resolved = false;
bool logdir_usable = false;
std::string logdir_problem; // why the directory cannot be used ("" when it can)
pbuf_t *captured = nullptr;
char *version_text = nullptr;
char *platform_text = nullptr;

std::atomic<int> logyear{1};
std::atomic<int> debug_logging{0};
std::atomic<int> flush_every_line{0};
std::atomic<int> flush_at_startup{1};

// What xlog_yoz learns about a plugin client; set at start-up.
std::atomic<log_yoz_level_t> yoz_level_hook{nullptr};
std::atomic<log_yoz_name_t> yoz_name_hook{nullptr};

const char *const level_names[] = {"FATAL    ", "CRITICAL ", "ERROR    ", "WARNING  ",
                                   "INFO     ", "DEBUG    ", "DEBUG2   "};

// Which prefix parts a facility's lines carry.
bool has_thread_id(int facility)
{
  return facility != XF_CONNECTOR && facility != XF_ORPHANS && facility != XF_PLUGIN &&
         facility != XF_PDU;
}

bool has_level_name(int facility)
{
  return facility == XF_GENERAL || facility == XF_CONNECTOR || facility == XF_ORPHANS ||
         facility == XF_PLUGIN || facility == XF_PDU || facility == XF_ORVANE;
}

bool is_named(int facility)
{
  switch (facility) {
  case XF_CONNECTOR:
  case XF_YOZ:
  case XF_PLUGIN:
  case XF_PDU:
  case XF_DB:
  case XF_SERVICE:
  case XF_GROUP:
    return true;
  default:
    return false;
  }
}

const char *file_pattern(int facility)
{
  switch (facility) {
  case XF_CONNECTOR: return "connector.";
  case XF_YOZ: return "yoz.";
  case XF_ORPHANS: return "orphans";
  case XF_PLUGIN: return "plugin.";
  case XF_PDU: return "pdu.";
  case XF_PROFILING: return "profiling";
  case XF_DB: return "db.";
  case XF_SERVICE: return "service.";
  case XF_ORVANE: return "orvane";
  case XF_GROUP: return "group.";
  default: return "general";
  }
}

// Resolves the log directory once: created (0700) when missing and probed
// for file creation. Problems go to standard error, since the log itself
// cannot take them, unless the caller asks for quiet and reports them
// itself; what went wrong is kept in logdir_problem.
void resolve_logdir(bool quiet = false)
{
  if (logdir_resolved)
    return;
  logdir_resolved = true;
  const char *install = quzdir;
  if (install == nullptr)
    install = getenv("QUZDIR");
  if (install == nullptr || *install == '\0')
    install = "/etc/quz";
  char path[kPathMax];
  if (logdir_env != nullptr && logdir_env[0] == '/')
    snprintf(path, sizeof path, "%s", logdir_env);
  else if (logdir_env != nullptr && logdir_env[0] != '\0')
    snprintf(path, sizeof path, "%s/%s", install, logdir_env);
  else
    snprintf(path, sizeof path, "%s/log", install);
  logdir = xstrdup(path);

  struct stat st;
  if (stat(path, &st) != 0 && mkdir(path, 0700) != 0 && errno != EEXIST) {
    logdir_problem = std::string("Can't create log directory `") + path + "': " + strerror(errno);
    if (!quiet)
      fprintf(stderr, "%s: Can't create log directory `%s'\n", "log_getfilename", path);
    return;
  }
  char probe[kPathMax];
  snprintf(probe, sizeof probe, "%.*s/testXXXXXX", kPathMax - 12, path);
  int fd = mkstemp(probe);
  if (fd < 0) {
    logdir_problem = std::string("Can't create files in the log directory `") + path + "': " + strerror(errno);
    if (!quiet)
      fprintf(stderr, "%s: Can't create files in the log directory `%s'\n", "log_getfilename", path);
    return;
  }
  close(fd);
  unlink(probe);
  logdir_usable = true;
}

int queue_key(int facility, const char *name, char *key, int size)
{
  memcpy(key, &facility, sizeof facility);
  int len = (int)sizeof facility;
  if (is_named(facility) && name != nullptr) {
    int nl = (int)strlen(name);
    if (nl > size - len)
      nl = size - len;
    memcpy(key + len, name, (size_t)nl);
    len += nl;
  }
  return len;
}

logqueue_t *queue_create(int facility, const char *name)
{
  bool first = !logdir_resolved;
  resolve_logdir();
  auto *q = static_cast<logqueue_t *>(kjo_calloc(1, sizeof(logqueue_t)));
  q->facility = facility;
  q->arg = is_named(facility) ? xstrdup(name != nullptr ? name : "") : nullptr;
  q->lock = mutex_create_spinlock2("logqueue_get");
  // The queue that found the directory unusable gets no file names; later
  // queues get names that cannot be opened, so their lines are dropped.
  if (!(first && !logdir_usable)) {
    char path[kPathMax];
    int dirlen = kPathMax - 64;
    if (is_named(facility))
      snprintf(path, sizeof path, "%.*s/%s%s", dirlen, logdir, file_pattern(facility), q->arg);
    else
      snprintf(path, sizeof path, "%.*s/%s", dirlen, logdir, file_pattern(facility));
    q->logfile = xstrdup(path);
    if (facility == XF_GENERAL) {
      snprintf(path, sizeof path, "%.*s/debug", dirlen, logdir);
      q->logfile2 = xstrdup(path);
    }
  }
  return q;
}

void queue_free(logqueue_t *q)
{
  logqueue_close(q);
  mutex_destroy(q->lock);
  kjo_free(q->arg);
  kjo_free(q->logfile);
  kjo_free(q->logfile2);
  kjo_free(q);
}

// Opens a file for appending; *size gets what it holds already.
FILE *open_append(const char *path, int64_t *size)
{
  if (path == nullptr)
    return nullptr;
  FILE *fp = fopen(path, "ae");
  // Lines are written with the queue's lock held, and a write call made
  // there keeps every other writer of the file waiting; a large buffer
  // makes those calls rare under load. The periodic flush still bounds
  // how long a line stays unwritten.
  if (fp != nullptr)
    setvbuf(fp, nullptr, _IOFBF, kStreamBuffer);
  struct stat st;
  *size = fp != nullptr && fstat(fileno(fp), &st) == 0 ? (int64_t)st.st_size : 0;
  return fp;
}

// Opens the queue's files as needed (queue lock held); false drops the line.
bool queue_open(logqueue_t *q, int level, time_t now)
{
  if (now - q->opened_at > kReopenAfter)
    logqueue_close(q);
  if (q->fp == nullptr && (q->fp = open_append(q->logfile, &q->size1)) == nullptr)
    return false;
  if (q->facility == XF_GENERAL) {
    if (level > XL_INFO)
      debug_logging = 1;
    if (debug_logging && q->fp2 == nullptr && (q->fp2 = open_append(q->logfile2, &q->size2)) == nullptr)
      return false;
  }
  q->opened_at = now;
  return true;
}

void stream_write(FILE *fp, int64_t *size, const char *line, size_t len)
{
  fwrite(line, 1, len, fp);
  *size += (int64_t)len;
  if (flush_every_line || flush_at_startup)
    fflush(fp);
}

// Formats "<time stamp> [|<thread>| ][<level name>]" into buf; returns the
// length. Nothing in it may be a "%": the prefix and the message are
// written as one line.
int build_prefix(char *buf, int facility, int level, time_t *now)
{
  int len = log_gettime(buf, now) - 1;
  buf[len++] = ' ';
  if (has_thread_id(facility)) {
    static const char hex[] = "0123456789ABCDEF";
    pthread_t self = pthread_self();
    unsigned char id[8] = {0};
    memcpy(id, &self, sizeof self < sizeof id ? sizeof self : sizeof id);
    buf[len++] = '|';
    for (unsigned char b : id) {
      buf[len++] = hex[b >> 4];
      buf[len++] = hex[b & 0x0f];
    }
    buf[len++] = '|';
    buf[len++] = ' ';
  }
  if (has_level_name(facility) && level >= 0 && level <= XL_DEBUG2) {
    memcpy(buf + len, level_names[level], 9);
    len += 9;
  }
  buf[len] = '\0';
  return len;
}

// The queue of a key in the map (map held); NULL when there is none.
logqueue_t *find_queue(std::string_view key)
{
  if (queues == nullptr)
    return nullptr;
  auto it = queues->find(key);
  return it != queues->end() ? it->second : nullptr;
}

// The steps of a line that need the log lock, each taken only when it has
// something to do: a time rotation that may be due, the capture list, the
// queue's creation. A queue time rotation is checked for queue_time lines
// (the connector lines) only.
void locked_steps(int facility, const char *name, const rotate_params_t *rp, bool queue_time,
                  logqueue_t *q, time_t now)
{
  bool global_due = log_rotate_time_due(now) != 0;
  bool queue_due = queue_time && (q == nullptr || log_rotate_queue_time_due(q, rp, now) != 0);
  if (!global_due && !queue_due && q != nullptr)
    return;
  mutex_lock(loglock);
  if (queues != nullptr) {
    log_rotate_time(now);
    if (queue_time)
      log_rotate_queue_time(facility, name, rp, now);
    logqueue_get(facility, name);
  }
  mutex_unlock(loglock);
}

// Writes one finished line (prefix and message) to its queue under the
// queue's lock: facility as filed, rp the caller's rotation parameters
// (NULL: the global ones). true when a file was rotated by size.
bool write_to_queue(int facility, int level, const char *name, const rotate_params_t *rp,
                    bool queue_time, const char *line, size_t len, time_t now)
{
  char key[sizeof(int) + 1024];
  std::string_view k(key, (size_t)queue_key(facility, name, key, (int)sizeof key));
  std::shared_lock<map_lock> map(queues_lock);
  logqueue_t *q = find_queue(k);
  // Rare: a period has ended or the queue is new. The log lock comes
  // before the map, so the map is let go meanwhile and looked up again.
  if (queues == nullptr)
    return false;
  if (q == nullptr || log_rotate_time_due(now) || (queue_time && log_rotate_queue_time_due(q, rp, now))) {
    map.unlock();
    locked_steps(facility, name, rp, queue_time, q, now);
    map.lock();
    if ((q = find_queue(k)) == nullptr)
      return false;
  }
  bool rotated = false;
  mutex_lock(q->lock);
  if (queue_open(q, level, now)) {
    if (facility == XF_GENERAL) {
      if (debug_logging)
        stream_write(q->fp2, &q->size2, line, len);
      if (level >= 0 && level <= XL_INFO)
        stream_write(q->fp, &q->size1, line, len);
    } else {
      stream_write(q->fp, &q->size1, line, len);
    }
    rotated = log_rotate_size(q, rp, now) != 0;
  }
  mutex_unlock(q->lock);
  return rotated;
}

// Writes one finished line: to standard output when asked, to the capture
// list (capture_text: the message alone, or NULL when the entry point does
// not capture), and to its queue.
void write_line(int facility, int level, const char *name, const rotate_params_t *rp,
                const char *line, size_t len, const char *capture_text, time_t now, bool terminal)
{
  if (logstdout || (terminal && logterminal)) {
    // One call, so the stream's own lock keeps the line whole.
    fwrite(line, 1, len, stdout);
    fflush(stdout);
  }
  if (capture_text != nullptr && level <= capture_level.load() && capturing.load()) {
    mutex_lock(loglock);
    if (captured != nullptr)
      pbuf_append(captured, xstrdup(capture_text));
    mutex_unlock(loglock);
  }
  bool rotated = write_to_queue(facility, level, name, rp, false, line, len, now);
  if (rotated && facility == XF_GENERAL)
    xlog(XF_GENERAL + XL_INFO, "quzd running (version %s, %s)\n",
         version_text != nullptr ? version_text : "", platform_text != nullptr ? platform_text : "");
}

// Builds and writes a line that has passed its threshold. facility is the
// facility as filed.
void log_line(int facility, int level, const char *name, const rotate_params_t *rp,
              bool capture, const char *format, va_list ap, bool terminal = false)
{
  char area[kLineArea];
  time_t now = 0;
  int plen = build_prefix(area, facility, level, &now);
  va_list aq;
  va_copy(aq, ap);
  int mlen = vsnprintf(area + plen, sizeof area - (size_t)plen, format, aq);
  va_end(aq);
  if (mlen < 0)
    mlen = 0;
  char *line = area;
  if (plen + mlen >= (int)sizeof area) {
    line = static_cast<char *>(kjo_malloc((size_t)plen + (size_t)mlen + 1));
    memcpy(line, area, (size_t)plen);
    va_copy(aq, ap);
    vsnprintf(line + plen, (size_t)mlen + 1, format, aq);
    va_end(aq);
  }
  write_line(facility, level, name, rp, line, (size_t)plen + (size_t)mlen,
             capture ? line + plen : nullptr, now, terminal);
  if (line != area)
    kjo_free(line);
}

// The facility a passing line is filed under.
int filed_facility(int facility)
{
  return facility == XF_DLR || facility == XF_SAT ? XF_GENERAL : facility;
}

bool own_level_admits(int facility, int level)
{
  return (facility == XF_DLR && dlr_loglevel >= level) ||
         (facility == XF_SAT && sat_loglevel >= level);
}

// The caller's rotation parameters where they apply: connector event and
// PDU logs with a size or a period of their own.
const rotate_params_t *own_params(int facility, const rotate_params_t *rp)
{
  if ((facility == XF_CONNECTOR || facility == XF_PDU) && rp != nullptr &&
      (rp->size > 0 || rp->secs > 0))
    return rp;
  return nullptr;
}

void set_text(char **slot, const char *text)
{
  kjo_free(*slot);
  *slot = text != nullptr ? xstrdup(text) : nullptr;
}

} // namespace

/* --- queues (shared with the log rotation) -------------------------------- */

logqueue_t *logqueue_get(int facility, const char *name)
{
  char key[sizeof(int) + 1024];
  std::string_view k(key, (size_t)queue_key(facility, name, key, (int)sizeof key));
  {
    std::shared_lock<map_lock> map(queues_lock);
    if (queues == nullptr)
      return nullptr;
    if (logqueue_t *q = find_queue(k))
      return q;
  }
  // Only the log lock's holder adds queues, so the key is still missing.
  logqueue_t *q = queue_create(facility, name);
  std::unique_lock<map_lock> map(queues_lock);
  queues->emplace(std::string(k), q);
  return q;
}

void logqueue_close(logqueue_t *q)
{
  if (q == nullptr)
    return;
  if (q->fp != nullptr)
    fclose(q->fp);
  if (q->fp2 != nullptr)
    fclose(q->fp2);
  q->fp = nullptr;
  q->fp2 = nullptr;
}

/* --- entry points ----------------------------------------------------------- */

void xlog(int flags, const char *format, ...)
{
  int level = XLOG_LEVEL(flags), facility = XLOG_FACILITY(flags);
  if (xloglevel < level && !own_level_admits(facility, level) &&
      !(facility == XF_PROFILING && profiling_enabled))
    return;
  if (!log_running)
    return;
  va_list ap;
  va_start(ap, format);
  log_line(filed_facility(facility), level, nullptr, nullptr, true, format, ap, (flags & XL_TERMINAL) != 0);
  va_end(ap);
}

void xlog_cb(xlog_callback_t check, const void *obj, const rotate_params_t *rp, int flags,
             const char *format, ...)
{
  int level = XLOG_LEVEL(flags), facility = XLOG_FACILITY(flags);
  if (!log_running)
    return;
  bool pass = check == nullptr || check(obj, flags) == 1;
  if (!pass && !own_level_admits(facility, level))
    return;
  va_list ap;
  va_start(ap, format);
  log_line(XF_GENERAL, level, nullptr, own_params(facility, rp), true, format, ap, (flags & XL_TERMINAL) != 0);
  va_end(ap);
}

void xlog_cb2(xlog_callback_t check, const void *obj, const char *name, int flags,
              const char *format, ...)
{
  int level = XLOG_LEVEL(flags), facility = XLOG_FACILITY(flags);
  if (!log_running)
    return;
  if (check != nullptr && check(obj, flags) != 1)
    return;
  va_list ap;
  va_start(ap, format);
  log_line(filed_facility(facility), level, name, nullptr, true, format, ap);
  va_end(ap);
}

void xlog_cb3(xlog_callback_t check, const void *obj, const char *name, const rotate_params_t *rp,
              int flags, const char *format, ...)
{
  int level = XLOG_LEVEL(flags), facility = XLOG_FACILITY(flags);
  if (!log_running)
    return;
  if (check != nullptr && check(obj, flags) != 1)
    return;
  va_list ap;
  va_start(ap, format);
  log_line(filed_facility(facility), level, name, own_params(facility, rp), true, format, ap);
  va_end(ap);
}

void xlog_group(const vbuf_t *group, const char *format, ...)
{
  if (!log_running)
    return;
  va_list ap;
  va_start(ap, format);
  log_line(XF_GROUP, 0, vbuf_notnull(group), nullptr, false, format, ap);
  va_end(ap);
}

void xlog_yoz(const yoz_client_t *client, int level, const char *format, ...)
{
  log_yoz_level_t level_of = yoz_level_hook.load();
  log_yoz_name_t name_of = yoz_name_hook.load();
  if (client == nullptr || level_of == nullptr || name_of == nullptr || !log_running ||
      level > level_of(client))
    return;
  const vbuf_t *name = name_of(client);
  if (name == nullptr)
    return;
  va_list ap;
  va_start(ap, format);
  log_line(XF_YOZ, level, vbuf_notnull(name), nullptr, true, format, ap);
  va_end(ap);
}

void xlogconnector(int flag, const char *name, const rotate_params_t *rp, const char *line,
                   time_t now)
{
  if (line == nullptr || !log_running)
    return;
  size_t len = strlen(line);
  if (logstdout) {
    fwrite(line, 1, len, stdout);
    fflush(stdout);
  }
  write_to_queue(XLOG_FACILITY(flag), XLOG_LEVEL(flag), name, rp, true, line, len, now);
}

int log_gettime(char *buf, time_t *now)
{
  static const char *const months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                        "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  time_t secs = 0;
  long usecs = 0;
  xgettime2(&secs, &usecs);
  if (now != nullptr)
    *now = secs;
  // Under load every line of a second shares its date and time, and
  // localtime_r takes the time zone's global lock: each thread keeps the
  // text of the last second it formatted.
  thread_local time_t cached_secs = -1;
  thread_local bool cached_year = false;
  thread_local char cached[24];
  thread_local int cached_len = 0;
  bool year = logyear;
  if (secs != cached_secs || year != cached_year) {
    struct tm tm;
    localtime_r(&secs, &tm);
    if (year)
      cached_len = snprintf(cached, sizeof cached, "%04d-%02d-%02d %02d:%02d:%02d", tm.tm_year + 1900,
                            tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
    else
      cached_len = snprintf(cached, sizeof cached, "%s %2d %02d:%02d:%02d", months[tm.tm_mon % 12],
                            tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
    if (cached_len < 0 || cached_len >= 20) // a year past 9999: not cached
      return snprintf(buf, 27, "%s.%06ld", cached, usecs) + 1;
    cached_secs = secs;
    cached_year = year;
  }
  memcpy(buf, cached, (size_t)cached_len);
  buf[cached_len] = '.';
  long u = usecs < 0 ? 0 : usecs % 1000000;
  for (int i = 6; i >= 1; i--, u /= 10)
    buf[cached_len + i] = (char)('0' + u % 10);
  buf[cached_len + 7] = '\0';
  return cached_len + 8;
}

int getloglevelfromstr(const char *s)
{
  if (s == nullptr)
    return -1;
  xlog(XF_GENERAL + XL_DEBUG, "Parsing log level `%s'\n", s);
  static const struct {
    const char *name;
    int level;
  } names[] = {{"DEBUG2", 6}, {"DEBUG", 5}, {"INFO", 4}, {"WARNING", 3}, {"ERROR", 2}, {"CRITICAL", 1}};
  for (const auto &n : names)
    if (strcmp(s, n.name) == 0)
      return n.level;
  return XL_WARNING;
}

/* --- life cycle ------------------------------------------------------------- */

void logserver_alloc(void)
{
  if (loglock == nullptr)
    loglock = mutex_create2("logserver_alloc");
  mutex_lock(loglock);
  if (queues == nullptr) {
    std::unique_lock<map_lock> map(queues_lock);
    queues = new queue_map();
  }
  const char *env = getenv("QUZLOGDIR");
  set_text(&logdir_env, env);
  kjo_free(logdir);
  logdir = nullptr;
  logdir_resolved = false;
  logdir_usable = false;
  logdir_problem.clear();
  debug_logging = 0;
  flush_at_startup = 1;
  log_rotate_start(xgetsecs2("logserver_alloc"));
  mutex_unlock(loglock);
  log_running = true;
}

int logserver_check_dir(char *why, size_t size)
{
  if (loglock == nullptr)
    return 0;
  mutex_lock(loglock);
  resolve_logdir(true);
  int rc = logdir_usable ? 0 : -1;
  if (why != nullptr && size > 0)
    snprintf(why, size, "%s", logdir_problem.c_str());
  mutex_unlock(loglock);
  return rc;
}

void logserver_initvalues2(int nologserver, int logyear_value)
{
  mutex_lock(loglock);
  log_rotate_clear();
  flush_every_line = nologserver > 0;
  logyear = logyear_value > 0;
  mutex_unlock(loglock);
}

void log_setlevels2(int fromcmd, int first, int debug, int loglevel, int connector_loglevel,
                    int dlr_loglevel_value, int sat_loglevel_value)
{
  if (fromcmd && first)
    return;
  int global = debug > 0 ? XL_DEBUG2 : (loglevel < 0 ? XL_INFO : loglevel);
  int cc = connector_loglevel < 0 ? global : connector_loglevel;
  int dlr = dlr_loglevel_value < 0 ? global : dlr_loglevel_value;
  int sat = sat_loglevel_value < 0 ? global : sat_loglevel_value;
  xloglevel = global;
  cc_loglevel = cc;
  dlr_loglevel = dlr;
  sat_loglevel = sat;
  debug_logging = global > XL_INFO || cc > XL_INFO || dlr > XL_INFO || sat > XL_INFO;
  xlog(XF_GENERAL + XL_DEBUG, "%s: loglevels %d/%d/%d/%d\n", "log_setlevels", global, cc, dlr, sat);
}

void log_enable_flushlogs(void)
{
  flush_at_startup = 0;
}

void logserver_flush(void)
{
  xlog(XF_GENERAL + XL_DEBUG, "%s: enter\n", __func__);
  if (!log_running)
    return;
  mutex_lock(loglock);
  if (queues != nullptr) {
    {
      std::shared_lock<map_lock> map(queues_lock);
      for (auto &entry : *queues) {
        logqueue_t *q = entry.second;
        mutex_lock(q->lock);
        if (q->fp != nullptr)
          fflush(q->fp);
        if (q->fp2 != nullptr)
          fflush(q->fp2);
        mutex_unlock(q->lock);
      }
    }
    log_rotate_time(xgetsecs2(__func__));
  }
  mutex_unlock(loglock);
}

void logserver_free(void)
{
  if (loglock == nullptr)
    return;
  log_running = false;
  mutex_lock(loglock);
  {
    // Exclusive: no line is being written to a queue freed here.
    std::unique_lock<map_lock> map(queues_lock);
    if (queues != nullptr) {
      for (auto &entry : *queues)
        queue_free(entry.second);
      delete queues;
      queues = nullptr;
    }
  }
  capturing = false;
  pbuf_free(captured);
  captured = nullptr;
  mutex_unlock(loglock);
  mutex_destroy(loglock);
  loglock = nullptr;
  set_text(&logdir_env, nullptr);
  set_text(&logdir, nullptr);
  set_text(&version_text, nullptr);
  set_text(&platform_text, nullptr);
  logdir_resolved = false;
  logdir_usable = false;
  logdir_problem.clear();
}

void log_set_version(const char *version, const char *platform)
{
  mutex_lock(loglock);
  set_text(&version_text, version);
  set_text(&platform_text, platform);
  mutex_unlock(loglock);
}

void log_set_yoz_hooks(log_yoz_level_t level, log_yoz_name_t name)
{
  yoz_level_hook.store(level);
  yoz_name_hook.store(name);
}

void log_lock(const char *funcname)
{
  (void)funcname;
  mutex_lock(loglock);
}

void log_unlock(const char *funcname)
{
  (void)funcname;
  mutex_unlock(loglock);
}

void log_capture(void)
{
  log_capture_level(XL_WARNING);
}

void log_capture_level(int level)
{
  mutex_lock(loglock);
  capture_level = level;
  pbuf_free(captured);
  captured = pbuf_create(0, 100, nullptr);
  capturing = true;
  mutex_unlock(loglock);
}

pbuf_t *log_get_captured(void)
{
  mutex_lock(loglock);
  pbuf_t *list = captured;
  captured = nullptr;
  capturing = false;
  mutex_unlock(loglock);
  return list;
}
