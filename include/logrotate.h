/*
 * logrotate.h - log rotation settings.
 *
 * A ROTATELOGS value is either a period ("1h", "1d", "30m", "1w"; the files
 * are renamed at the boundaries of that period of local time) or a size
 * limit with a count ("100m:5"; a file grown past the limit becomes
 * <file>.1, older ones move up, <file>.5 is dropped). The rotation itself
 * runs inside the log service.
 *
 * The log service reads no configuration and knows no connector: the
 * daemon reads the keys (log_update_rotate_values is defined with the
 * configuration model) and registers the walk that names the queues of
 * its connectors, plugins, database profiles and groups.
 */
#ifndef QUZ_LOGROTATE_H
#define QUZ_LOGROTATE_H

#include "std.h"
#include "vbuftype.h"
#include "xlog.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct dynconf3_t dynconf3_t;

/* Parses a ROTATELOGS value into rp: one value sets the period (size 0,
 * count kept), two set size and count (period 0). Returns the number of
 * values, 0 on a syntax error (rp unchanged; the parser warns naming
 * keyname). */
int log_parse_rotate_values(const char *keyname, const vbuf_t *value, rotate_params_t *rp);

/* At every configuration apply: the global parameters from ROTATELOGS
 * (default: 1 GiB keeping 10 old files), and from them, changed by
 * ROTATELOGS_DEBUG, the parameters of the debug file. Reads the two keys
 * and calls log_update_rotate_values2; defined with the configuration
 * model. */
void log_update_rotate_values(dynconf3_t *conf);
/* The same from the two texts (NULL or empty: not set). */
void log_update_rotate_values2(const char *rotatelogs, const char *rotatelogs_debug);

/* One named log queue (facility bits and name) handed out by a walk. */
typedef void (*log_queue_func_t)(int facility, const char *name, void *arg);
/* Calls func for every named queue that follows the global period: the
 * event, PDU and plugin-client logs of connectors without a period of
 * their own, the plugin and plugin-client logs of plugins, database
 * profile logs and connector group logs. It runs under the log lock, so it
 * must neither log nor wait for a lock whose holder may log. */
typedef void (*log_rotation_walk_t)(log_queue_func_t func, void *arg);
/* Registers the walk of the global time rotation (NULL: none; then only
 * the general, orphans, profiling and orvane files rotate by time). */
void log_set_rotation_walk(log_rotation_walk_t walk);

/* A copy of the global and the debug parameters (either may be NULL). */
void log_get_rotate_values(rotate_params_t *global, rotate_params_t *debug);

#ifdef __cplusplus
}
#endif

#endif
