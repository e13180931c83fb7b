/*
 * acl.h - address lists (black and white lists) and IP access lists.
 *
 * IP access lists say which client addresses may connect: the general
 * IP_DENY and IP_ALLOW, a connector's ACCESS and a user's own list. An
 * entry is a network: an address and a prefix width. Address lists say
 * whether a message's sender or receiver is allowed, logged or rejected.
 *
 * Lists are built on the main thread (start-up, refresh, connector
 * creation) and only read by the instance threads afterwards.
 */
#ifndef QUZ_ACL_H
#define QUZ_ACL_H

#include "pbuf.h"
#include "tcp.h"
#include "tree.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct qe_t QE;
typedef struct _connectorchild connectorchild_t;

/* ---- IP access lists ---- */

/* One entry: a network of `ipwidth` leading bits. */
typedef struct ipaccess_t {
  quz_ipaddr_t addr;
  unsigned ipwidth;
} ipaccess_t;

/* Rebuilds IP_DENY and IP_ALLOW and reads PERMIT_LOCALHOST. */
typedef struct dynconf3_t dynconf3_t;
void ipaccess_refresh(dynconf3_t *conf);
/* Parses address[/bits] entries (vbuf_t values) into an IP access list,
 * created when list is NULL; entries that cannot be used are left out
 * with an error line. */
pbuf_t *ipaccess_parse_vbufs(const pbuf_t *values, pbuf_t *list);
/* The same for one text value (a user's list from the database). */
void accessaddr_parse_to_pbuf(const char *value, pbuf_t **list);
/* Appends an entry per address the host resolves to; prefixlen -1 is the
 * full width. -1 (logged) when the host does not resolve or the width is
 * wider than the address. */
int ipaccess_add(pbuf_t *list, const char *address, int prefixlen);
/* 1 when an entry of the list matches the client (with PERMIT_LOCALHOST
 * the loopback addresses pass any list, even none); 0 otherwise. This is
 * the check of a connector's ACCESS list and of a user's own IP list. */
int ipaccess_isok(const pbuf_t *list, const quz_ipaddr_t *client);
/* 1 when the client matches one entry (no loopback exception). */
int ipaccess_match(const pbuf_t *list, const quz_ipaddr_t *client);
int ipaccess_globally_denied(const quz_ipaddr_t *client);
int ipaccess_globally_allowed(const quz_ipaddr_t *client);
/* Releases the global IP access lists at shutdown. */
void ipaccess_cleanup(void);
/* An empty list releasing its entries. */
pbuf_t *ipaccess_createlist(void);

/* ---- address lists ---- */

typedef enum {
  ACL_ACCESS_NONE = 0, /* no entry or no action */
  ACL_ACCESS_OK = 1,
  ACL_ACCESS_LOG = 2,
  ACL_ACCESS_REJECT = 3
} acl_action_t;

typedef enum { ACL_USER_SOURCEADDR = 0, ACL_USER_DESTADDR = 1 } acl_user_type_t;
typedef enum { ACL_TYPE_BLACK = 0, ACL_TYPE_WHITE = 1 } acl_type_t;

#define ACLENTRY_FLAG_WILDCARD 0x1

/* One entry in file order; a run of plain addresses shares one trie. */
typedef struct aclentry_t {
  int flags;           /* ACLENTRY_FLAG_... */
  char *user;          /* address or pattern; NULL once a group */
  acl_action_t action;
  tree_t *tree;        /* group: address -> action */
} aclentry_t;

typedef struct acl_t {
  int type;                /* acl_type_t */
  pbuf_t *sourceaddrlist;  /* aclentry_t*, NULL until the first entry */
  pbuf_t *destaddrlist;
} acl_t;

acl_t *acl_create(int type);
/* Frees a list; NULL allowed. */
void acl_destroy(acl_t *acl);
/* An address list file as a black (0) or white (1) list; NULL without a
 * file name, an empty list when the file cannot be read. */
acl_t *acl_load(const char *filename, int type);
void acl_add(acl_t *acl, const char *address, acl_action_t action, int addrtype);
acl_action_t xacl_get(const acl_t *acl, const char *address, int addrtype);
/* Rebuilds the general lists from BLACKLIST and WHITELIST. */
void acl_refresh(dynconf3_t *conf);
/* Installs the general black and white lists (either may be NULL), taking
 * them over; the lists they replace go with their last reader. */
void acl_set_lists(acl_t *black, acl_t *white);
/* The general BLACKLIST or WHITELIST list, NULL when unset. A refresh
 * replaces the lists whole while others read them: the list a reader got
 * stays valid until it drops *hold with refobj_release. */
typedef struct refobj_t refobj_t;
const acl_t *acl_blacklist_hold(refobj_t **hold);
const acl_t *acl_whitelist_hold(refobj_t **hold);

/* 1 allowed or 3 rejected: the connector's and the general lists for one
 * address of type acl_user_type_t. */
int security_docheck(connectorchild_t *cc, const char *address, int addrtype);
/* The message's SOURCEADDR (type 0) or DESTADDR (type 1); a rejection is
 * logged as the connector event REJECT, reason "acl". */
int security_check(connectorchild_t *cc, QE *qe, int addrtype);

typedef struct _connectorchild connectorchild_t;
/* Asks the connector's and the general address lists about an address
 * (type 0 sender, 1 receiver): 1 allowed, 3 rejected. */
int security_docheck(connectorchild_t *cc, const char *address, int type);
typedef struct quz_ipaddr_t quz_ipaddr_t;
/* 1 when the client address matches an entry of the list (loopback under
 * PERMIT_LOCALHOST passes any list, even NULL); 0 otherwise. */
int ipaccess_isok(const pbuf_t *list, const quz_ipaddr_t *address);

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
