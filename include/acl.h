/*
 * acl.h - address lists (black and white lists) and IP access lists.
 *
 * Only what the daemon calls so far is declared here; the module itself
 * is still to come.
 */
#ifndef QUZ_ACL_H
#define QUZ_ACL_H

#ifdef __cplusplus
extern "C" {
#endif

typedef struct acl_t acl_t;

/* The global BLACKLIST and WHITELIST address lists; NULL when unset. */
extern acl_t *blacklist;
extern acl_t *whitelist;

/* Frees a list; NULL allowed. */
void acl_destroy(acl_t *acl);
/* Releases the global IP access lists at shutdown. */
void ipaccess_cleanup(void);

#ifdef __cplusplus
}
#endif

#endif
