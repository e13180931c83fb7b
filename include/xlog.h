/*
 * xlog.h - the logging entry points, repeated-line suppression, progress
 * counters and profiling.
 *
 * A line carries a flags byte: the facility (which file) in the high four
 * bits and the level (how important) in the low four bits. Every message
 * text starts with the name of the function that logs and ends with "\n".
 *
 * Files live in the log directory ($QUZLOGDIR, else "log" under the
 * install directory): "general" (levels 0 to 4) and "debug" (every level,
 * once debug logging is on) for the general facility, and one file per
 * facility or per facility and name for the others ("connector.<name>",
 * "pdu.<name>", "plugin.<name>", ...). Nothing is written before
 * `logserver_alloc`.
 *
 * Lock order: a module's own lock, then the repeated-line lock, then the
 * log lock, then a log queue's lock. Lines may be logged while holding
 * module locks, never from inside a log queue.
 */
#ifndef QUZ_XLOG_H
#define QUZ_XLOG_H

#include "std.h"
#include "vbuftype.h"
#include "pbuf.h"

/* The thresholds and switches below are read by every thread that logs
 * and set by the daemon at any time (command line, refresh), so they are
 * atomic (QUZ_ATOMIC of std.h). */
#define XLOG_ATOMIC(type) QUZ_ATOMIC(type)

#ifdef __cplusplus
extern "C" {
#endif

/* Levels (low four bits of the flags) and facilities (high four bits).
 * They share one enumeration so that XF_... + XL_... is plain arithmetic
 * in C++ as well. */
enum {
  XL_FATAL = 0,
  XL_CRITICAL = 1,
  XL_ERROR = 2,
  XL_WARNING = 3,
  XL_INFO = 4,
  XL_DEBUG = 5,
  XL_DEBUG2 = 6,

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

#define XLOG_LEVEL(flags) ((flags) & 0x0f)
#define XLOG_FACILITY(flags) ((flags) & 0xf0)
/* Flag of a line an operator watching a server in the foreground wants
 * to see (start-up progress, listeners, the start): with `logterminal`
 * set it is also written to standard output. */
#define XL_TERMINAL 0x100

/* Log rotation parameters: a period (secs > 0) or a size limit with the
 * number of numbered old files kept; all 0 means "use the global ones". */
typedef struct rotate_params_t {
  int secs;     /* period of time rotation in seconds; <= 0: none */
  int64_t size; /* size limit in bytes; 0: none */
  int count;    /* numbered old files kept by size rotation */
} rotate_params_t;

/* Per-object check of `xlog_cb`: 1 when the line is to be logged. */
typedef int (*xlog_callback_t)(const void *obj, int flags);

typedef struct dynconf3_t dynconf3_t;
typedef struct _connectorchild connectorchild_t;
typedef struct yoz_client_t yoz_client_t;

/* Thresholds and switches; read without a lock. */
extern XLOG_ATOMIC(int) xloglevel;    /* global level, initially 4 */
extern XLOG_ATOMIC(int) cc_loglevel;  /* default of every connector's LOGLEVEL */
extern XLOG_ATOMIC(int) dlr_loglevel; /* facility 0x60 lines */
extern XLOG_ATOMIC(int) sat_loglevel; /* facility 0x80 lines */
extern XLOG_ATOMIC(int) logstdout;    /* echo every line to standard output */
extern XLOG_ATOMIC(int) logterminal;  /* echo XL_TERMINAL lines to standard output */
extern XLOG_ATOMIC(int) profiling_enabled;    /* facility 0x70 lines pass */
extern XLOG_ATOMIC(float) profiling_threshold; /* seconds; an operation at least this long is logged */

/* --- writing lines ------------------------------------------------------ */

/* A line of an unnamed facility (0x00, 0x30, 0x70, 0xB0) or a DLR or SAT
 * line; passes by `xloglevel` (and `dlr_loglevel`, `sat_loglevel`,
 * `profiling_enabled` for their facilities). */
void xlog(int flags, const char *format, ...) __attribute__((format(printf, 2, 3)));
/* A general, DLR or SAT line of a connector or instance: passes when
 * check(obj, flags) returns 1 (or the DLR/SAT level admits it); filed as
 * facility 0x00. */
void xlog_cb(xlog_callback_t check, const void *obj, const rotate_params_t *rp, int flags,
             const char *format, ...) __attribute__((format(printf, 5, 6)));
/* A line of any facility under a name; passes when check is NULL or
 * returns 1. Rotates by the global parameters. */
void xlog_cb2(xlog_callback_t check, const void *obj, const char *name, int flags,
              const char *format, ...) __attribute__((format(printf, 5, 6)));
/* As xlog_cb2 with the caller's rotation parameters (PDU, service and
 * database logs). */
void xlog_cb3(xlog_callback_t check, const void *obj, const char *name, const rotate_params_t *rp,
              int flags, const char *format, ...) __attribute__((format(printf, 6, 7)));
/* A facility 0xC0 line for the group; no threshold, no capture. */
void xlog_group(const vbuf_t *group, const char *format, ...) __attribute__((format(printf, 2, 3)));
/* A facility 0x20 line for the client's name; passes when level is at
 * most the client's own level. Both come from the hooks registered with
 * log_set_yoz_hooks; without them nothing is written. */
void xlog_yoz(const yoz_client_t *client, int level, const char *format, ...)
    __attribute__((format(printf, 3, 4)));
/* Appends an already formatted line (time stamp included) to the queue of
 * facility flag & 0xf0 and the name. No threshold, no capture. */
void xlogconnector(int flag, const char *name, const rotate_params_t *rp, const char *line,
                   time_t now);

/* Writes the time stamp of a line into buf (at least 27 bytes), stores the
 * current seconds through now when given; returns the text length plus 1. */
int log_gettime(char *buf, time_t *now);
/* "DEBUG2" 6 ... "CRITICAL" 1, any other text 3, NULL -1. */
int getloglevelfromstr(const char *s);

/* --- life cycle ---------------------------------------------------------- */

void logserver_alloc(void);
/* Resolves the log directory now (created when missing), unless a line has
 * done so already, without the message a line's resolution writes to
 * standard error: 0 when files can be created there, else -1 with the
 * directory and the reason in why ("Can't create files in the log
 * directory `DIR': REASON"). A server checks it before it starts, so that
 * a start with nowhere to log fails instead of running without a log. */
int logserver_check_dir(char *why, size_t size);
/* Flush-every-line switch from NOLOGSERVER, `logyear` from LOGYEAR; clears
 * the global rotation parameters. This and log_setlevels read keys, so
 * they are defined with the configuration model, which hands the values
 * to the functions taking values below; the log service reads no
 * configuration. */
void logserver_initvalues(dynconf3_t *conf);
/* The same from values: nologserver > 0 flushes every line, logyear > 0
 * writes the year in time stamps. */
void logserver_initvalues2(int nologserver, int logyear);
/* Levels from DEBUG, LOGLEVEL, CONNECTOR_LOGLEVEL, DLR_LOGLEVEL and
 * SAT_LOGLEVEL; nothing when fromcmd and first are both non-zero. */
void log_setlevels(dynconf3_t *conf, int fromcmd, int first);
/* The same from values; a negative level means "not set" (LOGLEVEL then
 * defaults to 4, the other three to the new global level). */
void log_setlevels2(int fromcmd, int first, int debug, int loglevel, int connector_loglevel,
                    int dlr_loglevel_value, int sat_loglevel_value);
/* Stops flushing every line; the daemon calls it once start-up is done. */
void log_enable_flushlogs(void);
/* Flushes every open log file and performs a due time rotation. */
void logserver_flush(void);
void logserver_free(void);
/* The texts of the line logged after a rotation of the general file,
 * "quzd running (version %s, %s)"; copied. */
void log_set_version(const char *version, const char *platform);

/* What the log service learns about an external plugin client (its log
 * level and the name of its log), registered by the daemon at start-up;
 * NULL unregisters. */
typedef int (*log_yoz_level_t)(const yoz_client_t *client);
typedef const vbuf_t *(*log_yoz_name_t)(const yoz_client_t *client);
void log_set_yoz_hooks(log_yoz_level_t level, log_yoz_name_t name);

/* The log service's global lock; connector log levels are read and set
 * under it. It is not recursive: nothing may be logged while holding it. */
void log_lock(const char *funcname);
void log_unlock(const char *funcname);

/* Capture: collect the texts of lines at WARNING or above (without time
 * stamp and prefix) until log_get_captured hands them over. The caller
 * frees the array with pbuf_free (it owns its strings). */
void log_capture(void);
/* The same for lines at level or above (XL_ERROR: errors and worse). */
void log_capture_level(int level);
pbuf_t *log_get_captured(void);

/* --- repeated-line suppression ------------------------------------------ */

typedef struct periodic_entry_t {
  int count;    /* occurrences since the last summary */
  int delta;    /* current window in seconds, 5 to 86400 */
  int facility; /* facility bits of the first occurrence */
  time_t after; /* end of the current window */
} periodic_entry_t;

void periodic_init(void);
/* Reports one occurrence of text. The first occurrence is logged at
 * DEBUG at once (through the instance's check, see below, when the
 * facility bits of level are 0 and cc is given); repetitions are counted
 * and summarised at INFO when their window ends. */
void periodic_entry(connectorchild_t *cc, int level, const vbuf_t *text);
/* The check of an instance's own log level that the first occurrence of
 * an instance's line passes through (xlog_cb); registered by the daemon
 * at start-up. Without one such lines pass by the global level. */
void periodic_set_instance_check(xlog_callback_t check);
/* Emits the summaries that are due and drops entries idle for long. */
void periodic_flush(void);
/* Emits every pending summary, then frees the table. */
void periodic_clear(void);
/* Progress counter of a loading loop; NULL title and suffix end the
 * current title. Titles are not copied. */
void periodic_log(const char *title, const char *suffix);

/* --- profiling ------------------------------------------------------------ */

typedef struct profiling_t {
  int64_t start_ns; /* monotonic, in nanoseconds; 0 means not started */
} profiling_t;

void profiling_init(profiling_t *p);
void profiling_release(profiling_t *p);
void profiling_start(profiling_t *p);
/* Logs "spent %ld.%06lds on: %s" to the profiling file when profiling is
 * on and the operation took at least `profiling_threshold`. */
void profiling_complete(profiling_t *p, const vbuf_t *operation);

#ifdef __cplusplus
}
#endif

#endif
