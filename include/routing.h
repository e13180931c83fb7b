/*
 * routing.h - route targets: where a routed message goes and what is set on
 * it. Routing lists, keyword sessions and concatenated-message routing keep
 * one each.
 *
 * Only the target record and the operations the stores need to rebuild a
 * stored target are declared so far; the routing lists themselves are still
 * to come.
 */
#ifndef QUZ_ROUTING_H
#define QUZ_ROUTING_H

#include "std.h"
#include "mutex.h"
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
} routetarget_t;

/* An empty target: no outs, no group, lb 0. */
routetarget_t *routetarget_create(void);
void routetarget_free(routetarget_t *target);
/* Adds the configured connector of that name to the outs; unknown names are
 * logged with filename (may be NULL) and ignored. */
void rle_addout(routetarget_t *target, const char *outname, const char *filename);

/* A routing file's shared list. */
typedef struct routelist_t routelist_t;
/* The shared list of a file name (created unloaded, read later),
 * releasing the caller's old one. */
routelist_t *routelist_load(routelist_t *old, const char *filename);

typedef struct dynconf3_t dynconf3_t;

/* The registry of routing files: created at start-up (with the keyword
 * sessions when init_kwsessions is set; that result is returned), read
 * again at every apply, freed at shutdown. */
int routelist_init(int init_kwsessions);
void routelist_refresh(dynconf3_t *conf);
void routelist_shutdown(void);

/* Routing records of later parts of concatenated messages. */
void cmr_expire(void);
void cmr_destroy(void);

#ifdef __cplusplus
}
#endif

#endif
