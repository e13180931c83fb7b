/*
 * acl.h - address lists (black and white lists) and IP access lists.
 *
 * Only what the daemon calls so far is declared here; the module itself
 * is still to come.
 */
#ifndef QUZ_ACL_H
#define QUZ_ACL_H

#include "pbuf.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct acl_t acl_t;

/* The global BLACKLIST and WHITELIST address lists; NULL when unset. */
extern acl_t *blacklist;
extern acl_t *whitelist;

/* Frees a list; NULL allowed. */
void acl_destroy(acl_t *acl);
/* An address list file as a black (0) or white (1) list; NULL without a
 * file. */
acl_t *acl_load(const char *filename, int type);
/* Parses address[/bits] entries (vbuf_t values) into an IP access list,
 * created when list is NULL. */
pbuf_t *ipaccess_parse_vbufs(const pbuf_t *values, pbuf_t *list);
/* Appends one address or network (prefix length -1: none) to an IP access
 * list; non-zero when the address does not parse. */
int ipaccess_add(pbuf_t *list, const char *address, int prefixlen);
/* Releases the global IP access lists at shutdown. */
void ipaccess_cleanup(void);

/* Whether the address matches the IP access list (a connector's ACCESS),
 * the general deny list, the general allow list. */
struct quz_ipaddr_t;
int ipaccess_isok(const pbuf_t *list, const struct quz_ipaddr_t *address);
int ipaccess_globally_denied(const struct quz_ipaddr_t *address);
int ipaccess_globally_allowed(const struct quz_ipaddr_t *address);

#ifdef __cplusplus
}
#endif

#endif
