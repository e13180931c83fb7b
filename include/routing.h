/*
 * routing.h - route targets: where a routed message goes and what is set on
 * it. Routing lists, keyword sessions and concatenated-message routing keep
 * one each.
 *
 * A routing file is parsed into an immutable set of lines that is
 * published through a reference-counted holder: a route decision takes a
 * hold for its whole scan, and a refresh swaps in a freshly read set; the
 * old one dies at the last release, so no decision ever reads freed lines.
 * Only the round-robin position of a target changes after loading, under
 * the target's own lock.
 *
 * Routing reaches the connector engine and the plugins only through the
 * call table the server registers at start-up (routing_set_calls); with no
 * table set, no connector, group or plugin exists.
 */
#ifndef QUZ_ROUTING_H
#define QUZ_ROUTING_H

#ifndef PCRE2_CODE_UNIT_WIDTH
#define PCRE2_CODE_UNIT_WIDTH 8
#endif
#include <pcre2.h>

#include "std.h"
#include "mutex.h"
#include "queuetype.h"
#include "refcount.h"
#include "pbuf.h"
#include "vbuftype.h"
#include "yrp.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct routetarget_t {
  int lb;            /* 1: round-robin over the outs */
  int indexlastout;  /* round-robin state */
  mutex_t *lock;     /* guards indexlastout */
  pbuf_t *outs;      /* connector_t*, not owned */
  void *url;         /* url_t or NULL (owned) */
  char *pluginarg;   /* owned or NULL */
  vbuf_t username;   /* empty = none */
  pbuf_t *options;   /* yrp_option_t*, freed with yrp_option_free */
  void *group;       /* connectorgroup_t or NULL */
  char *urltext;     /* the text url was made from (owned), or NULL */
} routetarget_t;

/* An empty target: no outs, no group, lb 0. */
routetarget_t *routetarget_create(void);
void routetarget_free(routetarget_t *target);
/* Adds the configured connector of that name to the outs; unknown names are
 * logged with filename (may be NULL) and ignored. */
void rle_addout(routetarget_t *target, const char *outname, const char *filename);

/* A copy with the same outs, user name and options; NULL gives an empty
 * target. Round-robin state, URL, plugin argument and group are not
 * copied. */
routetarget_t *routetarget_dup(const routetarget_t *orig);
/* Empties the outs, then adds each comma-separated name (rle_addout). */
void routelist_out_add(routetarget_t *target, const char *outs, const char *filename);

/* ---- calls into the connector engine and the plugins ---- */

typedef struct _connector connector_t;
typedef struct _connectorchild connectorchild_t;
typedef struct connectorgroup_t connectorgroup_t;
typedef struct pluginusage_t pluginusage_t;

typedef struct routing_calls_t {
  connector_t *(*getbyname)(const char *name);
  const char *(*getname)(const connector_t *connector);
  int (*getflags)(connector_t *connector, int index);
  int (*getstate)(connector_t *connector);
  /* 1 when the connector's queue is full; may pause the caller briefly. */
  int (*queue_full)(connector_t *connector, time_t *now);
  connectorgroup_t *(*group_get)(const char *name);
  connector_t *(*group_next)(connectorgroup_t *group, QE *qe, int *err);
  /* A usage record of the configured plugin of that name, NULL when there
   * is none; freed with plugin_usage_free. */
  pluginusage_t *(*plugin_usage)(const char *name);
  void (*plugin_usage_free)(void *usage);
  /* Calls the plugin's route hook: its result code; *answered is set when
   * it answered, and *route then holds its route (owned, may be NULL). */
  int (*plugin_route)(connectorchild_t *cc, pluginusage_t *usage, QE *qe, int *answered, char **route);
} routing_calls_t;

/* Installs the table (NULL: none). Set at start-up before any routing;
 * the table must outlive its use. */
void routing_set_calls(const routing_calls_t *calls);
/* The table in force; never NULL (an empty table when none is set). */
const routing_calls_t *routing_calls(void);

/* ---- routing files ---- */

#define ROUTEPREFIX_SOURCE 2 /* option tested: SOURCEADDR */
#define ROUTEPREFIX_DEST 8   /* option tested: DESTADDR */

typedef struct routeprefix_t {
  int option;           /* ROUTEPREFIX_... */
  char *prefix;         /* owned */
  pcre2_code *re;       /* a "/" prefix that compiled, else NULL */
  int usewildcardmatch; /* the prefix holds * ? [ or ] */
  int len;              /* strlen(prefix) */
} routeprefix_t;

#define ROUTEFILTER_WEAK 0x1

typedef struct routefilter_t {
  int kwsessionlifetime; /* seconds; 0 = no keyword session */
  int flags;             /* ROUTEFILTER_WEAK */
  vbuf_t kw;             /* empty = no keyword */
  vbuf_t kwdestaddr;     /* wildcard pattern of the destination */
  vbuf_t destnetwork;    /* empty = none */
  pbuf_t *conditions;    /* condition list or NULL */
} routefilter_t;

typedef struct routelistentry_t {
  vbuf_t in;              /* incoming connector name or pattern */
  pcre2_code *in_re;      /* in as an anchored pattern, or NULL */
  pbuf_t *prefixes;       /* routeprefix_t*, or NULL */
  routefilter_t filter;
  pluginusage_t *plugin;  /* a plugin line's plugin, or NULL */
  routetarget_t *target;  /* always present */
} routelistentry_t;

void routelistentry_free(void *entry);

/* A routing file's shared list: its file name, whether it was read since
 * the last clear, and the published set of lines. */
typedef struct routelist_t {
  char *filename;
  int loaded;            /* under the registry lock */
  refcounter_t *entries; /* pbuf_t* of routelistentry_t*, file order */
} routelist_t;

/* The shared list of a file name (created unloaded, read later), after
 * clearing the caller's old one (NULL ignored). NULL for a NULL name. */
routelist_t *routelist_load(routelist_t *old, const char *filename);
/* Reads every registered list not yet read: 1 when all reads succeeded. */
int routelist_loadall(void);
/* Reads that one list if it is not read yet: 1 on success. */
int routelist_loadit(routelist_t *list);
const char *routelist_filename(const routelist_t *list);
/* The list's lines with one hold, which *hold keeps until
 * routelist_release; NULL (and *hold NULL) when the list has none. */
const pbuf_t *routelist_hold(routelist_t *list, refobj_t **hold);
void routelist_release(refobj_t *hold);
/* The list of the general ROUTING key, or NULL. */
routelist_t *routelist_global(void);
/* Counts every reading of a routing file's lines (start, refresh,
 * reload): a route decided under one count is decided alike as long as it
 * holds and the decision depends on no connector's state. */
unsigned routelist_generation(void);
/* 1 when a loaded routing line could route a message differently now than
 * when it was queued on connector c: a line that asks a plugin, has
 * conditions or keeps keyword sessions, or whose target chooses between c
 * and other connectors by their state. 0 otherwise. */
int routelist_may_route_elsewhere(const connector_t *c);

typedef struct dynconf3_t dynconf3_t;

/* The registry of routing files: created at start-up (with the keyword
 * sessions when init_kwsessions is set; that result is returned), read
 * again at every apply, freed at shutdown. */
int routelist_init(int init_kwsessions);
/* Reads every routing file again: 1, or 0 when a file could not be read
 * or a line names a connector that does not exist (the rest is loaded). */
int routelist_refresh(dynconf3_t *conf);
void routelist_shutdown(void);

/* ---- the route decision ---- */

/* The outgoing connector for qe by the list, or NULL; on NULL *err (when
 * given) may hold a plugin's refusal code or 17 (every usable out has a
 * full queue). */
connector_t *routelist_route(connectorchild_t *cc, routelist_t *list, QE *qe, int *err);
/* Sets the target's user name, URL, plugin argument and options on qe. */
void routelist_apply_target(const connectorchild_t *cc, QE *qe, routetarget_t *target);

/* ---- later parts of concatenated messages ---- */

/* The connector an earlier part of the same message took, or NULL. */
connector_t *cmr_route(connectorchild_t *cc, QE *qe);
/* Records the route of a first part (target may be NULL). */
void cmr_add_target(QE *qe, connector_t *inconnector, connector_t *outconnector, const routetarget_t *target);
void cmr_add(QE *qe, connector_t *inconnector, connector_t *outconnector);
void cmr_expire(void);
void cmr_destroy(void);

#ifdef __cplusplus
}
#endif

#endif
