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

typedef struct _connectorchild connectorchild_t;
/* Asks the connector's and the general address lists about an address
 * (type 0 sender, 1 receiver): 1 allowed, 3 rejected. */
int security_docheck(connectorchild_t *cc, const char *address, int type);
typedef struct quz_ipaddr_t quz_ipaddr_t;
/* 1 when the client address matches an entry of the list (loopback under
 * PERMIT_LOCALHOST passes any list, even NULL); 0 otherwise. */
int ipaccess_isok(const pbuf_t *list, const quz_ipaddr_t *address);

#ifdef __cplusplus
}
#endif

#endif
