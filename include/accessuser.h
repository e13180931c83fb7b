/*
 * accessuser.h - the users who log in to connectors: user records, the
 * per-connector user sets, logins with their session counts and lock-out.
 *
 * A user comes from a connector's users file or, for a database-backed
 * set, from the `quzuser` row it logs in with. Every holder of a user (a
 * logged-in connection, an accessuser_getau caller) counts one session and
 * gives it back with accessuser_release; a record removed by a reload
 * stays alive until its last session ends.
 *
 * Locks: a set's `lock` before a user's `lock`; an instance's `userlock`
 * before the `lock` of the user logged in on it (the user is reached
 * through the instance), never inside a user's lock.
 */
#ifndef QUZ_ACCESSUSER_H
#define QUZ_ACCESSUSER_H

#include <sys/time.h>
#include <time.h>

#include "amount.h"
#include "mutex.h"
#include "pbuf.h"
#include "tree.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Bits of accessuser_t.flags. */
#define ACCESSUSER_FLAG_CREDITS 0x01   /* credit-counter account (creditssend) */
#define ACCESSUSER_FLAG_TEMPORARY 0x08 /* a database user held for its sessions */
#define ACCESSUSER_FLAG_MD5 0x10       /* password holds an MD5 hex digest */
#define ACCESSUSER_FLAG_BALANCE 0x20   /* charge-balance account (charge_balance) */
#define ACCESSUSER_FLAG_RX 0x40        /* receive only: nothing is sent over its sessions */

/* Permission levels and the bits other modules test. */
#define PERM_LEVEL_GUEST 0x00003
#define PERM_LEVEL_USER 0x00027
#define PERM_LEVEL_ADMIN 0xbffff
#define PERM_LEVEL_INTERNAL 0xfffff
#define PERM_PHONEBOOK_ADMIN 0x00010
#define PERM_ANY_MESSAGE 0x00040
#define PERM_RELOAD 0x00080
#define PERM_CONNECTOR_HOLD 0x00100
#define PERM_DB_REQUEST 0x00200
#define PERM_SET_XUSERNAME 0x00400
#define PERM_SET_QPRIORITY 0x00800
#define PERM_FORCE_CLOSE 0x01000
#define PERM_MOVE_MESSAGE 0x02000
#define PERM_RESCHEDULE_ANY 0x10000
#define PERM_DELETE_ANY 0x20000
#define PERM_IMPERSONATE 0x40000
#define PERM_SET_ROUTE 0x80000

/* Login results. */
#define LOGIN_OK 0
#define LOGIN_INVALID 3
#define LOGIN_DENIED 10
#define LOGIN_NO_CREDIT 16

typedef struct routelist_t routelist_t;
typedef struct throttle_t throttle_t;
typedef struct satpool_t satpool_t;
typedef struct filterlist_t filterlist_t;
typedef struct dbprofile_t dbprofile_t;
typedef struct vbuf_t vbuf_t;

typedef struct accessuser_t {
  char *user;
  char *password;            /* plain, or an MD5 hex digest with ACCESSUSER_FLAG_MD5; never NULL */
  int flags;                 /* ACCESSUSER_FLAG_ bits */
  int perms;
  amount_t creditssend;      /* as read at load; only logged */
  int userid;                /* row id in quzuser; 0 for users from a file */
  int failedlogins;
  int idletimeout;           /* seconds; 0 none */
  int sessions;
  int maxsessions;           /* 0 unlimited */
  time_t lockeduntil;        /* 0 none */
  pbuf_t *access;            /* allowed client addresses (IP access list); NULL any */
  char *clientconfig;
  char *route;
  char *routedlr;
  char *routesat;
  char *forcesourceaddr;
  routelist_t *routelist;
  throttle_t *throttle;
  satpool_t *satpool_create;
  mutex_t *lock;             /* sessions, failedlogins, lockeduntil, credit_check_at, re-read fields */
  filterlist_t *charges;     /* NULL: the connector's */
  char *cert_fp;             /* required client-certificate fingerprint, NULL none */
  int min_vp;                /* bounds of a message's validity period; each applies when > 0 */
  int max_vp;
  struct timeval dlr_delay;  /* tv_sec -1: none */
  time_t credit_check_at;
  time_t access_loaded_at;
  char *crypt_password;      /* a crypt(3) hash; when set it decides the password check */
  pbuf_t *valid_source_addresses; /* char*, always present */
  /* A record removed by a reload while in session: the next removed
   * record of the same name, kept alive by this one (see deadusers). */
  struct accessuser_t *dead_next;
} accessuser_t;

typedef struct _connector connector_t;
typedef struct _connectorchild connectorchild_t;

/* The users of one connector. */
typedef struct accessuserholder_t {
  tree_t *accessusers;   /* name -> accessuser_t*, values not released by the tree */
  tree_t *deadusers;     /* name -> removed records still in session */
  char *dbname;          /* database profile name of a database-backed set */
  dbprofile_t *dbprofile; /* NULL when the name is unknown */
  mutex_t *lock;         /* both trees, the AUTHIP map */
  tree_t *authip;        /* IP + 2 port bytes -> user, or ACCESSUSER_AUTHIP_AMBIGUOUS */
} accessuserholder_t;
#define ACCESSUSER_AUTHIP_AMBIGUOUS ((accessuser_t *)(intptr_t)-1)

/* ---- records and sets ---- */
accessuser_t *accessuser_create(const char *user, const char *password, int perms);
void accessuser_free(accessuser_t *au);
void accessuser_init(accessuser_t *au);
accessuserholder_t *accessuserholder_create(void);
void accessuserholder_free(accessuserholder_t *holder);
/* Creates the set when *holder is NULL, else empties it: users in session
 * move to deadusers, the others are released. */
void accessuserholder_clear(accessuserholder_t **holder);

/* (Re)loads the connector's users from a users file: 0, or -1 when the
 * file cannot be opened or a line fails (users read so far stay). */
int accessuser_load(connector_t *connector, const char *filename);
/* Makes the connector take its users from a database profile's tables. */
void connector_set_userdb(connector_t *connector, const char *profile);
/* Warns about users whose routes name unknown connectors. */
void accessuser_verify(accessuserholder_t *holder);
/* The permission bits of the instance's logged-in user, 0 when none. */
int access_getpermission(connectorchild_t *cc);
/* Replaces a source address the user may not send from with its first
 * valid one. */
void au_validate_source(accessuser_t *au, vbuf_t *source);

/* ---- database users ---- */
/* The user of that name from the set's database (one query); NULL when
 * absent, expired, refused by the IP list join or by the password. */
accessuser_t *accessuser_getau_db(connectorchild_t *cc, const char *user, const char *password,
                                  int checkip, int check_password);
/* Copies userid, flags, name (owned) and charges of the user into out:
 * 0, or -1 without set or name (or when the user is unknown). */
int accessuser_getau_info(connectorchild_t *cc, const char *user, accessuser_t *out);
/* Re-reads a database user's row: 0, 10 gone or expired, 16 when the
 * credit expression (may be NULL) gives 0. */
int accessuser_reload(connectorchild_t *cc, accessuser_t *au, const vbuf_t *creditexpr);
void accessuser_load_ipaccess(connector_t *connector, accessuser_t *au, time_t now);

/* ---- logins and sessions ---- */
/* Logs a client in on the instance: 0 accepted (the user is bound to the
 * instance), 3 wrong name or password, 16 not enough credits, 10 refused.
 * flags 8 leaves the login event out of the connector log. */
int accessuser_login2(connectorchild_t *cc, const char *username, const char *password,
                      const char *impersonated, int flags, const char *creditcolumn);
int accessuser_login(connectorchild_t *cc, const char *username, const char *password);
/* The user of that name with one session counted (no password), or NULL. */
accessuser_t *accessuser_getau(connectorchild_t *cc, const char *username);
/* Validation without the database re-read; counts a session on 0. */
int access_validate(connectorchild_t *cc, accessuser_t *au);
/* Ends one session of the user; NULL is ignored. */
void accessuser_release(connectorchild_t *cc, accessuser_t *au);
/* Logs in the user whose AUTHIP matches the accepted connection. */
void access_autologin(connectorchild_t *cc, int remoteport);
/* Attaches the user after the session-limit check: 0 or 10. */
int access_set_current(connectorchild_t *cc, accessuser_t *au);
/* Locks the instance's logged-in user out for that many seconds (users
 * kept in the database; nothing otherwise). */
void access_lock_user(connectorchild_t *cc, int seconds);
void accessuser_addsession(accessuser_t *au);

/* ---- credits (credits.cpp) ---- */
/* 0 when the instance's user has credit for that many PDUs, else 10 or
 * 16. A credit column must be one of the credit columns. */
int access_checkcredit_for_pdus(connectorchild_t *cc, int npdus, const char *creditcolumn);
int access_checkcredit_for_au(connectorchild_t *cc, accessuser_t *au, int npdus, const char *creditcolumn);
/* The credit expression of a check into out; 0, or -1 for a column that
 * is not a credit column. */
int accessuser_build_creditcheck_sql(const accessuser_t *au, int npdus, const char *creditcolumn, vbuf_t *out);

typedef struct throttle_t throttle_t;
/* The user's receive throttle (THROUGHPUT keys of the user), NULL when
 * the user has none; read with the instance's userlock and the user's
 * lock held. */
throttle_t *accessuser_throttle(accessuser_t *user);
typedef struct satpool_t satpool_t;
/* The user's own sender-address pool (SATPOOL_CREATE) and the route
 * that replies through it take (ROUTESAT); NULL when none. Read with the
 * instance's userlock and the user's lock held. */
satpool_t *accessuser_satpool(accessuser_t *user);
const char *accessuser_replyroute(accessuser_t *user);

/* The report settings of the instance's logged-in user: its ROUTEDLR into
 * routedlr (left empty when none) and its DLR_DELAY into delay (left alone
 * when unset); 1 when a user is logged in, else 0. */
typedef struct vbuf_t vbuf_t;
struct timeval;
int access_get_dlr_settings(connectorchild_t *cc, vbuf_t *routedlr, struct timeval *delay);

#ifdef __cplusplus
}
#endif

#endif
