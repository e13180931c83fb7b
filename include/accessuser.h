/*
 * accessuser.h - the users who log in to connectors.
 *
 * Only the fields read outside the module so far are declared here; the
 * user records and user sets are still to come.
 */
#ifndef QUZ_ACCESSUSER_H
#define QUZ_ACCESSUSER_H

#ifdef __cplusplus
extern "C" {
#endif

/* Bit of accessuser_t.flags: receive only, nothing is sent over the
 * user's sessions. */
#define ACCESSUSER_FLAG_RX 0x40

typedef struct accessuser_t {
  char *user;
  char *password;
  int flags;
  int min_vp; /* bounds of a message's validity period; each applies when > 0 */
  int max_vp;
} accessuser_t;

typedef struct _connector connector_t;
typedef struct _connectorchild connectorchild_t;
/* The users of one connector. */
typedef struct accessuserholder_t accessuserholder_t;

/* (Re)loads the connector's users from a users file; non-zero when the
 * file had errors. */
int accessuser_load(connector_t *connector, const char *filename);
/* Makes the connector take its users from a database profile's tables. */
void connector_set_userdb(connector_t *connector, const char *profile);
/* Warns about users whose routes name unknown connectors. */
void accessuser_verify(accessuserholder_t *holder);
void accessuserholder_free(accessuserholder_t *holder);
/* The permission bits of the instance's logged-in user, 0 when none. */
int access_getpermission(connectorchild_t *cc);

/* Logs a client in on the instance: 0 accepted (the user is bound to the
 * instance), 3 wrong name or password, 16 not enough credits, another code
 * refused. flags 8 leaves the login event out of the connector log. */
int accessuser_login2(connectorchild_t *cc, const char *username, const char *password,
                      const char *impersonated, int flags, const char *creditcolumn);
/* 0 when the instance's user has credit for that many PDUs, else a status
 * code (16 invalid credits). */
int access_checkcredit_for_pdus(connectorchild_t *cc, int npdus, const char *creditcolumn);
/* Locks the instance's logged-in user out for that many seconds (users
 * kept in the database; nothing otherwise). */
void access_lock_user(connectorchild_t *cc, int seconds);

/* Ends one session of the user on the instance; NULL user: nothing. */
void accessuser_release(connectorchild_t *cc, accessuser_t *au);
/* Logs an accepted connection in by its remote address and port when that
 * is an automatic-login address of a user of the connector. */
void access_autologin(connectorchild_t *cc, const char *remoteport);

#ifdef __cplusplus
}
#endif

#endif
