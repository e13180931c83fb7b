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

#ifdef __cplusplus
}
#endif

#endif
