/*
 * accessuser_private.h - what the user, login and credit modules share:
 * the calls they make into modules built elsewhere (replaceable by tests),
 * the password check, the database helpers and the column sets.
 */
#ifndef QUZ_ACCESSUSER_PRIVATE_H
#define QUZ_ACCESSUSER_PRIVATE_H

#include "accessuser.h"
#include "connector.h"
#include "dbprofile.h"
#include "tcp.h"

#include <string>

typedef struct service_t service_t;

/* Calls into the IP lists, TLS sessions and HTTP services; tests replace
 * them to drive the user modules without those peers. */
typedef struct accessuser_calls_t {
  /* 1 when the client address is allowed by the list (a NULL list:
   * whether the address passes on its own, e.g. loopback). */
  int (*ip_isok)(const pbuf_t *list, const quz_ipaddr_t *address);
  /* 1 and the SHA-1 fingerprint of the client certificate; 0 for a TLS
   * session without one; -1 without TLS. */
  int (*peer_cert)(connectorchild_t *cc, vbuf_t *fingerprint);
  service_t *(*credit_service)(dbprofile_t *profile);
  int (*service_perform)(service_t *service, connectorchild_t *cc, const char *action, const char *args,
                         const vbuf_t *body, vbuf_t *response);
} accessuser_calls_t;

/* NULL restores the real calls. */
void accessuser_set_calls(const accessuser_calls_t *calls);
const accessuser_calls_t *accessuser_calls(void);

/* Outcome of a password check. */
enum { AU_PW_OK = 0, AU_PW_WRONG = 1, AU_PW_BADFORMAT = 2 };
/* Checks a given password against a record's stored forms (crypt hash,
 * MD5 digest or plain text), in constant time for the digests and texts. */
int au_password_check(const char *label, const accessuser_t *au, const char *given);
/* The same for the three stored columns of a database row. */
int au_password_check_columns(const char *label, const char *user, const char *crypt_hash, const char *md5hex,
                              const char *plain, const char *given);
/* Byte comparison that takes the same time wherever the texts differ. */
bool au_equal_ct(const char *a, size_t alen, const char *b, size_t blen);

/* The schema version the user statements are built for. */
int au_schema(void);
/* Label of an instance's log lines. */
const char *au_label(const connectorchild_t *cc);

/* A pooled connection held for a scope. */
class AuDbh {
public:
  explicit AuDbh(dbprofile_t *p) : h_(dbh_fetch(p)) {}
  ~AuDbh() { dbh_release(h_); }
  AuDbh(const AuDbh &) = delete;
  AuDbh &operator=(const AuDbh &) = delete;
  DBH *get() const { return h_; }

private:
  DBH *h_;
};

/* Runs a statement on the connection: the result (owned) or NULL. */
dbresult_t *au_fetch(DBH *dbh, const vbuf_t *sql);

/* Validation of a found user under the set lock (see login.cpp);
 * pwfailed counts a wrong password towards the lock-out and refuses. */
int access_validate2(connectorchild_t *cc, accessuser_t *au, int reread, const char *remoteip, int pwfailed);

/* Per-client-address failure counts of logins (login.cpp). */
void accessuser_failures_clear(void);

/* Credit columns (credits.cpp): the column's index, or -1 when the name
 * is not one of them. */
int user_column_index(const char *name);
/* The pending fragments of a user's column as "adds|subs" (tests). */
std::string user_ops_pending(dbprofile_t *profile, int userid, int column);

#endif
