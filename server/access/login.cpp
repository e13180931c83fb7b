/*
 * login.cpp - logins, sessions and lock-out.
 *
 * Every protocol that authenticates a client comes through
 * accessuser_login2 on the instance that carries the connection. A found
 * user is validated (client certificate, session limit, IP list, database
 * re-read) and counted one session; refusals count towards a lock-out of
 * 60 s after three in a row. Wrong passwords count as refusals too, both
 * for the user and for the client address they came from, so a password
 * cannot be guessed online at full speed.
 *
 * Locks: the set's lock, then the user's lock; the instance's userlock is
 * taken alone. Database statements run inside the set and user locks.
 */
#include "accessuser.h"
#include "accessuser_private.h"

#include "connector.h"
#include "dbprofile.h"
#include "threadtype.h"
#include "vbuftype.h"
#include "xlog.h"
#include "xtime.h"
#include "scoped.h"

#include <cstring>
#include <string>
#include <unordered_map>

/* Shared with accessuser.cpp. */
accessuser_t *accessuser_getau_db2(connectorchild_t *cc, const char *user, const char *password, int checkip,
                                   int check_password, int *pwwrong);

namespace {

// Used by both lock-outs in this file: the one kept per user in failedlogins and the one kept per
// client address in address_failures.
constexpr int kMaxFailures = 3;
constexpr int kLockSeconds = 60;
/* Client addresses remembered at most; the oldest are forgotten first. */
constexpr size_t kMaxAddresses = 10000;

/* Failed logins per connector and client address. */
struct AddressFailures {
  // Failures since the last success or the last lock. It returns to 0 when a lock starts, so an
  // address gets three fresh attempts after each lock.
  int count = 0;
  // First second at which the address may try again; 0 means it has not been locked.
  time_t lockeduntil = 0;
  time_t last = 0;
};
// Guards address_failures. The functions here hold it only around their work on the map and take
// no other lock inside it.
mutex_t address_lock = MUTEX_INITIALIZER;
std::unordered_map<std::string, AddressFailures> address_failures;

// The zero byte keeps the two parts apart, so connector "a" with "b1" cannot give the same key as
// connector "ab" with "1". cc->connector must be set; au_load makes sure of that through holder_of
// before it comes here.
std::string address_key(connectorchild_t *cc, const std::string &ip)
{
  return std::string(connector_getname(cc->connector)) + '\0' + ip;
}

// An unknown address is not locked, since otherwise all clients without one would share a single
// entry. The lookup uses find, so asking about an address does not create an entry for it.
bool address_locked(connectorchild_t *cc, const std::string &ip, time_t now)
{
  if (ip.empty())
    return false;
  mutex_guard g(&address_lock);
  auto it = address_failures.find(address_key(cc, ip));
  return it != address_failures.end() && now < it->second.lockeduntil;
}

void address_failed(connectorchild_t *cc, const std::string &ip, time_t now)
{
  if (ip.empty())
    return;
  mutex_guard g(&address_lock);
  // Room is made before the new entry goes in, so the map does not grow past kMaxAddresses. The
  // first pass drops the entries without a running lock; only when locked addresses alone fill the
  // map is it emptied altogether.
  if (address_failures.size() >= kMaxAddresses) {
    for (auto it = address_failures.begin(); it != address_failures.end();)
      it = it->second.lockeduntil <= now ? address_failures.erase(it) : std::next(it);
    if (address_failures.size() >= kMaxAddresses)
      address_failures.clear();
  }
  AddressFailures &f = address_failures[address_key(cc, ip)];
  f.count++;
  f.last = now;
  // Failures at 100, 101 and 102 bring the count to 3, set lockeduntil to 162 and reset the count.
  // Logins are refused up to 161 and looked at again from 162. A failure that arrives while a lock
  // runs does not move its end.
  if (f.count >= kMaxFailures && f.lockeduntil < now) {
    f.lockeduntil = now + kLockSeconds;
    f.count = 0;
  }
}

void address_succeeded(connectorchild_t *cc, const std::string &ip)
{
  mutex_guard g(&address_lock);
  address_failures.erase(address_key(cc, ip));
}

// A null name gives an empty key. The caller owns the buffer and must release it with
// vbuf_freeptr.
vbuf_t key_of(const char *name)
{
  vbuf_t key;
  vbuf_init0(&key);
  vbuf_append(&key, name != nullptr ? name : "");
  return key;
}

// Null means the connector keeps no user set, and each caller treats that as a case of its own:
// au_load lets an empty user name through, the others refuse or do nothing.
accessuserholder_t *holder_of(connectorchild_t *cc)
{
  return cc != nullptr && cc->connector != nullptr ? cc->connector->auh : nullptr;
}

void periodic_text(connectorchild_t *cc, const std::string &text)
{
  vbuf_t v;
  vbuf_init0(&v);
  vbuf_append2(&v, text.data(), (int)text.size());
  periodic_entry(cc, XF_GENERAL + XL_INFO, &v);
  vbuf_freeptr(&v);
}

std::string copy_remoteip(connectorchild_t *cc)
{
  // The text is copied under userlock because the pointer belongs to the instance and may change
  // once the lock is released. The copy then serves the whole login.
  mutex_lock(cc->userlock);
  std::string ip = cc->remoteip != nullptr ? cc->remoteip : "";
  mutex_unlock(cc->userlock);
  return ip;
}

/* Writes the outcome of a validation into the user's row. */
void update_row(connectorchild_t *cc, accessuser_t *au, int ret, const char *remoteip, time_t now)
{
  accessuserholder_t *h = holder_of(cc);
  // Records without a database row have userid 0 and are skipped. Nothing in this function reaches
  // the caller as a result, so a missing profile or handle leaves the outcome of the login as it
  // was.
  if (h == nullptr || h->dbname == nullptr || au->userid == 0)
    return;
  if (h->dbprofile == nullptr) {
    xlog(XF_GENERAL + XL_WARNING, "%s: %s Can't find dbqueue `%s'!\n", __func__, au_label(cc), h->dbname);
    return;
  }
  AuDbh dbh(h->dbprofile);
  if (dbh.get() == nullptr)
    return;
  vbuf_t sql;
  vbuf_init0(&sql);
  vbuf_append(&sql, "UPDATE ");
  db_appendtablename(&sql, "quzuser");
  vbuf_append(&sql, ret != 0 ? " SET lastfailedlogin='" : " SET lastlogin='");
  struct tm tm;
  localtime_r(&now, &tm);
  vbuf_appendtm(&sql, &tm, ' ');
  vbuf_append(&sql, "', lastipstr=");
  db_appendstring(dbh.get(), &sql, remoteip != nullptr ? remoteip : "");
  vbuf_append(&sql, ", failedlogins=");
  // access_validate2 calls with the user's lock held, so failedlogins and lockeduntil are written
  // as one consistent pair.
  vbuf_appendint(&sql, au->failedlogins);
  // Without a lock the column is left out of the statement, and the row keeps the value it has.
  if (au->lockeduntil > 0) {
    vbuf_append(&sql, ", lockeduntil='");
    localtime_r(&au->lockeduntil, &tm);
    vbuf_appendtm(&sql, &tm, ' ');
    vbuf_append(&sql, "'");
  }
  vbuf_append(&sql, " WHERE userid=");
  vbuf_appendint(&sql, au->userid);
  dbresult_free(au_fetch(dbh.get(), &sql));
  vbuf_freeptr(&sql);
}

/* The session-limit check and count, under the user's lock. */
int count_session_if_allowed(connectorchild_t *cc, accessuser_t *au)
{
  // Test and increment share one hold of the lock, so two logins cannot both take the last free
  // session. With maxsessions 2 and sessions 2 the login is refused; maxsessions 0 means no limit.
  // The count is copied to n so that the message can be written after the lock is released.
  mutex_lock(au->lock);
  if (au->maxsessions > 0 && au->sessions >= au->maxsessions) {
    int n = au->sessions;
    mutex_unlock(au->lock);
    periodic_text(cc, "Already have " + std::to_string(n) + " sessions for user " + au->user);
    return LOGIN_DENIED;
  }
  au->sessions++;
  int n = au->sessions;
  int flags = au->flags;
  mutex_unlock(au->lock);
  xlog(XF_GENERAL + XL_DEBUG, "%s: User %s at %p now has %d sessions and flags 0x%02x\n", "accessuser_addsession",
       au->user, static_cast<void *>(au), n, flags);
  return 0;
}

/* Binds the user to the instance; the session was counted. */
void attach(connectorchild_t *cc, accessuser_t *au, const char *name)
{
  // au is null when a connector without a user set accepted an empty login; the instance is then
  // bound under the name the client gave.
  connector_set_user(cc, au, au != nullptr ? au->user : name);
  cc_setstate(cc, KJOTHREADSTATE_BOUND);
}

// Carries one login from accessuser_login2 into au_load and back. The three strings belong to the
// caller. When ret is 0 and au is set, one session has been counted on au, and whoever gives the
// login up must release it.
struct Lookup {
  connectorchild_t *cc;
  const char *user;
  const char *password;
  const char *impersonated;
  std::string remoteip;
  int ret = LOGIN_DENIED;
  accessuser_t *au = nullptr;
};

/* Finds and validates the user under the set lock; counts one session. */
void au_load(Lookup *vi)
{
  connectorchild_t *cc = vi->cc;
  accessuserholder_t *h = holder_of(cc);
  if (h == nullptr) {
    vi->ret = vi->user == nullptr || *vi->user == '\0' ? 0 : LOGIN_DENIED;
    return;
  }
  if (vi->user == nullptr || *vi->user == '\0' || vi->password == nullptr || *vi->password == '\0') {
    vi->ret = LOGIN_DENIED;
    return;
  }
  time_t now = xgetsecs2(__func__);
  // Tested before the set lock is taken, so a locked address costs neither a password check nor a
  // database query. This refusal returns early and does not count as another failure.
  if (address_locked(cc, vi->remoteip, now)) {
    vi->ret = LOGIN_DENIED;
    return;
  }
  mutex_lock(h->lock);
  vi->ret = LOGIN_INVALID;
  vbuf_t key = key_of(vi->user);
  // The records in deadusers are asked first, then those in accessusers. The set lock stays held
  // from here until the session is counted, because accessuser_release frees records that have
  // none left.
  auto *au = static_cast<accessuser_t *>(tree_getvalue(h->deadusers, &key));
  if (au == nullptr)
    au = static_cast<accessuser_t *>(tree_getvalue(h->accessusers, &key));
  bool pwwrong = false;
  if (au != nullptr) {
    if (strcmp(au->user, vi->user) == 0 && au_password_check(au_label(cc), au, vi->password) == AU_PW_OK) {
      // A record already in memory may be older than its row, so it is validated with a re-read.
      // The database branch below passes 0 instead, having just loaded the row.
      vi->ret = access_validate2(cc, au, 1, vi->remoteip.c_str(), 0);
      vi->au = vi->ret == 0 ? au : nullptr;
    } else {
      pwwrong = true;
      // Called only for its bookkeeping: with pwfailed set it skips the checks, raises
      // failedlogins and writes the row. Its result is dropped because ret already holds
      // LOGIN_INVALID.
      access_validate2(cc, au, 0, vi->remoteip.c_str(), 1);
    }
  } else if (!vi->remoteip.empty() && h->dbprofile != nullptr) {
    int wrong = 0;
    accessuser_t *dbau = accessuser_getau_db2(cc, vi->user, vi->password, 1, 1, &wrong);
    if (dbau == nullptr) {
      vi->ret = LOGIN_DENIED;
      if (wrong) {
        // The row exists: the wrong password counts against that user.
        pwwrong = true;
        // The first load returned no record, so the row is loaded again without a password check.
        // The raised failure count lives on in the database, as this copy is freed at once.
        accessuser_t *row = accessuser_getau_db2(cc, vi->user, nullptr, 0, 0, nullptr);
        if (row != nullptr)
          access_validate2(cc, row, 0, vi->remoteip.c_str(), 1);
        accessuser_free(row);
      }
    } else {
      int rc = access_validate2(cc, dbau, 0, vi->remoteip.c_str(), 0);
      if (rc != 0) {
        accessuser_free(dbau);
        vi->ret = rc;
      } else {
        // The right to impersonate is read from the user whose password was checked, and the
        // comparison requires every bit of PERM_IMPERSONATE. Without that right the wanted name is
        // ignored and the login continues as the user itself.
        if (vi->impersonated != nullptr && *vi->impersonated != '\0' &&
            (dbau->perms & PERM_IMPERSONATE) == PERM_IMPERSONATE) {
          xlog(XF_GENERAL + XL_DEBUG2, "%s: %s impersonate `%s'\n", __func__, au_label(cc), vi->impersonated);
          accessuser_free(dbau);
          dbau = accessuser_getau_db2(cc, vi->impersonated, nullptr, 0, 0, nullptr);
        }
        if (dbau == nullptr) {
          vi->ret = LOGIN_DENIED;
        } else {
          vbuf_t k2 = key_of(dbau->user);
          // The earlier lookup used the name the client sent. After impersonation dbau->user is a
          // different name, whose record may already be in the set, so it is looked up again to
          // avoid two records with separate session counts.
          auto *stored = static_cast<accessuser_t *>(tree_getvalue(h->accessusers, &k2));
          if (stored != nullptr) {
            // Someone holds this user already: share that record.
            accessuser_free(dbau);
            dbau = stored;
          } else {
            // The flag tells accessuser_release to remove and free the record when its last
            // session ends.
            dbau->flags |= ACCESSUSER_FLAG_TEMPORARY;
            tree_setvalue(h->accessusers, &k2, dbau);
          }
          vbuf_freeptr(&k2);
          vi->au = dbau;
          vi->ret = 0;
        }
      }
    }
  }
  vbuf_freeptr(&key);
  // Counted while the set lock is still held: a release by another connection could otherwise
  // bring the count to 0 and free the record before this login owns a session.
  if (vi->ret == 0 && vi->au != nullptr) {
    mutex_lock(vi->au->lock);
    vi->au->sessions++;
    int n = vi->au->sessions;
    int flags = vi->au->flags;
    mutex_unlock(vi->au->lock);
    xlog(XF_GENERAL + XL_DEBUG, "%s: User %s at %p now has %d sessions and flags 0x%02x\n",
         "accessuser_addsession", vi->au->user, static_cast<void *>(vi->au), n, flags);
  }
  mutex_unlock(h->lock);
  // pwwrong is needed besides ret because a wrong password found through the database ends as
  // LOGIN_DENIED. Other denials, such as a full session limit or a wrong IP, neither count against
  // the address nor clear its failures.
  if (pwwrong || vi->ret == LOGIN_INVALID)
    address_failed(cc, vi->remoteip, now);
  else if (vi->ret == 0)
    address_succeeded(cc, vi->remoteip);
}

} // namespace

void accessuser_failures_clear(void)
{
  mutex_guard g(&address_lock);
  address_failures.clear();
}

// Runs the checks in order, and the first refusal skips the rest; then it updates the failure
// count, the lock and the row. A result of 0 does not count a session: the caller does that, and
// must hold the set lock across both steps so that the session limit stays true. The user's lock
// is taken in here.
int access_validate2(connectorchild_t *cc, accessuser_t *au, int reread, const char *remoteip, int pwfailed)
{
  const char *label = au_label(cc);
  int ret = pwfailed ? LOGIN_INVALID : 0;
  if (!pwfailed && au->cert_fp != nullptr) {
    // A pinned certificate is required: without TLS or without a client
    // certificate the user cannot log in at all.
    vbuf_t fp;
    vbuf_init0(&fp);
    int have = accessuser_calls()->peer_cert(cc, &fp);
    std::string want = au->cert_fp;
    // The stored fingerprint is brought to upper case before the comparison, so its case in the
    // database does not matter, while peer_cert must deliver upper case.
    for (char &c : want)
      c = (char)toupper((unsigned char)c);
    if (have != 1 || !au_equal_ct(vbuf_tostring(&fp), (size_t)vbuf_length(&fp), want.data(), want.size())) {
      xlog(XF_GENERAL + XL_WARNING, "%s: %s Invalid SSL certificate for user `%s'\n", __func__, label, au->user);
      ret = LOGIN_DENIED;
    }
    vbuf_freeptr(&fp);
  }
  // The client's address is read first: the instance's userlock comes
  // before the user's lock, never inside it.
  quz_ipaddr_t addr;
  mutex_lock(cc->userlock);
  addr = cc->remoteaddr;
  mutex_unlock(cc->userlock);
  mutex_lock(au->lock);
  if (ret == 0 && au->maxsessions > 0 && au->sessions >= au->maxsessions) {
    int n = au->sessions;
    // The lock is dropped while the message is written and taken again, since the code below
    // expects to hold it. The decision does not depend on what changed meanwhile, as ret becomes
    // LOGIN_DENIED either way.
    mutex_unlock(au->lock);
    periodic_text(cc, "Already have " + std::to_string(n) + " sessions for user " + au->user);
    mutex_lock(au->lock);
    ret = LOGIN_DENIED;
  }
  time_t now = xgetsecs2(__func__);
  if (ret == 0) {
    accessuser_load_ipaccess(cc->connector, au, now);
    if (au->access != nullptr) {
      if (!accessuser_calls()->ip_isok(au->access, &addr)) {
        xlog(XF_GENERAL + XL_WARNING, "%s: %s Invalid connection from IP `%s' for user `%s'\n", __func__, label,
             remoteip != nullptr ? remoteip : "", au->user);
        ret = LOGIN_DENIED;
      }
    }
  }
  // The re-read comes before the lock-out test, so that test uses the lockeduntil left by the
  // re-read. A failed re-read is a refusal like the others.
  if (ret == 0 && reread)
    ret = accessuser_reload(cc, au, nullptr);
  bool third = false;
  // A refusal caused only by a running lock does not raise failedlogins, so a user with the right
  // password does not prolong the lock by retrying.
  if (ret == 0 && now < au->lockeduntil) {
    ret = LOGIN_DENIED;
  } else if (ret != 0) {
    au->failedlogins++;
    // A third failure at 1000 locks until 1060. A wrong password at 1030 raises the count to 4 but
    // leaves the end alone. The count is not reset by the lock, so a failure at 1061 locks again
    // at once, until 1121; a success from 1060 on sets it to 0.
    if (au->failedlogins >= kMaxFailures && au->lockeduntil < now) {
      au->lockeduntil = now + kLockSeconds;
      third = true;
    }
  } else {
    au->failedlogins = 0;
  }
  if (ret != 0)
    xlog(XF_GENERAL + XL_DEBUG, "%s: %s Locked until %ld, now is %ld, will return %d\n", __func__, label,
         (long)au->lockeduntil, (long)now, ret);
  update_row(cc, au, ret, remoteip, now);
  mutex_unlock(au->lock);
  if (third)
    periodic_text(cc, std::string("Third failed login for ") + au->user);
  return ret;
}

int accessuser_login2(connectorchild_t *cc, const char *username, const char *password, const char *impersonated,
                      int flags, const char *creditcolumn)
{
  if (cc == nullptr)
    return LOGIN_DENIED;
  Lookup vi{cc, username, password, impersonated, copy_remoteip(cc)};
  // The password itself never reaches a log file.
  xlog_cb(connectorchild_logcheck, cc, cc->connector != nullptr ? &cc->connector->rotate_params : nullptr,
          XF_GENERAL + XL_DEBUG, "%s: %s username `%s' password `%s' remoteip `%s'\n", __func__, au_label(cc),
          username != nullptr ? username : "", password != nullptr && *password != '\0' ? "***" : "",
          vi.remoteip.c_str());
  connector_logout(cc);
  au_load(&vi);
  // au_load has already counted the session, so a refusal for lack of credit must give it back
  // through accessuser_release, and au is cleared because that call may have freed the record.
  if (vi.ret == 0 && vi.au != nullptr && creditcolumn != nullptr) {
    int rc = access_checkcredit_for_au(cc, vi.au, 1, creditcolumn);
    if (rc != 0) {
      accessuser_release(cc, vi.au);
      vi.au = nullptr;
      vi.ret = rc;
    }
  }
  if (vi.ret != 0) {
    std::string text = "accessuser_login2: ";
    text += vi.ret == LOGIN_INVALID ? "Invalid login/password"
                                    : vi.ret == LOGIN_NO_CREDIT ? "Invalid credits" : "Access denied";
    text += std::string(" on connector ") + connector_getname(cc->connector) + " from IP " + vi.remoteip;
    if (username != nullptr && *username != '\0')
      text += std::string(" by username ") + username;
    periodic_text(cc, text);
  } else {
    attach(cc, vi.au, username);
  }
  // Bit 8 in flags suppresses only the login event; the periodic entry for a refusal is written
  // regardless.
  if ((flags & 8) == 0)
    connector_log(XL_INFO, CONNECTOR_EVENT_LOGIN, cc,
                  logdata_create2(vi.ret == 0 ? 1 : 0, vi.ret, username != nullptr ? username : ""));
  return vi.ret;
}

int accessuser_login(connectorchild_t *cc, const char *username, const char *password)
{
  return accessuser_login2(cc, username, password, nullptr, 0, nullptr);
}

// Finds a user by name without password, session limit or lock-out test. The record comes back
// with one session counted, which keeps it alive, so the caller must hand it to
// accessuser_release. Null means no such user was found.
accessuser_t *accessuser_getau(connectorchild_t *cc, const char *username)
{
  accessuserholder_t *h = holder_of(cc);
  if (h == nullptr || username == nullptr)
    return nullptr;
  mutex_lock(h->lock);
  vbuf_t key = key_of(username);
  auto *au = static_cast<accessuser_t *>(tree_getvalue(h->deadusers, &key));
  if (au == nullptr)
    au = static_cast<accessuser_t *>(tree_getvalue(h->accessusers, &key));
  if (au == nullptr && h->dbprofile != nullptr) {
    au = accessuser_getau_db2(cc, username, nullptr, 1, 0, nullptr);
    if (au != nullptr) {
      au->flags |= ACCESSUSER_FLAG_TEMPORARY;
      tree_setvalue(h->accessusers, &key, au);
    }
  }
  if (au != nullptr)
    accessuser_addsession(au);
  mutex_unlock(h->lock);
  vbuf_freeptr(&key);
  if (au != nullptr)
    xlog(XF_GENERAL + XL_DEBUG2, "%s: %s user %s %s routesat\n", __func__, au_label(cc), au->user,
         au->routesat != nullptr ? "has" : "has no");
  return au;
}

// On success one session is counted under the same hold of the set lock as the limit check, and
// the caller owes a matching accessuser_release.
int access_validate(connectorchild_t *cc, accessuser_t *au)
{
  accessuserholder_t *h = holder_of(cc);
  if (h == nullptr || au == nullptr)
    return LOGIN_DENIED;
  std::string ip = copy_remoteip(cc);
  mutex_lock(h->lock);
  int rc = access_validate2(cc, au, 0, ip.c_str(), 0);
  if (rc == 0)
    accessuser_addsession(au);
  mutex_unlock(h->lock);
  return rc;
}

// Counts without looking at maxsessions; callers that must respect the limit check it beforehand.
// It takes the user's lock itself.
void accessuser_addsession(accessuser_t *au)
{
  if (au == nullptr)
    return;
  mutex_lock(au->lock);
  au->sessions++;
  int n = au->sessions;
  int flags = au->flags;
  mutex_unlock(au->lock);
  xlog(XF_GENERAL + XL_DEBUG, "%s: User %s at %p now has %d sessions and flags 0x%02x\n", __func__, au->user,
       static_cast<void *>(au), n, flags);
}

void accessuser_release(connectorchild_t *cc, accessuser_t *au)
{
  accessuserholder_t *h = holder_of(cc);
  if (au == nullptr || h == nullptr)
    return;
  mutex_lock(h->lock);
  mutex_lock(au->lock);
  int n = --au->sessions;
  int flags = au->flags;
  mutex_unlock(au->lock);
  xlog(XF_GENERAL + XL_DEBUG, "%s: %s User %s at %p, sessions now: %d, flags 0x%02x\n", __func__, au_label(cc),
       au->user, static_cast<void *>(au), n, flags);
  bool release = false;
  if (n <= 0) {
    vbuf_t key = key_of(au->user);
    auto *head = static_cast<accessuser_t *>(tree_getvalue(h->deadusers, &key));
    accessuser_t **link = &head;
    // Walks the chain of records that share this name in deadusers. link points at the pointer
    // that leads to the current record, first head and then a dead_next, so unlinking works the
    // same at any position. For A, B, C, releasing B makes A.dead_next point to C.
    while (*link != nullptr && *link != au)
      link = &(*link)->dead_next;
    if (*link == au) {
      *link = au->dead_next;
      // Releasing the first record changes head, so the tree must be given the new one. When the
      // chain becomes empty the key is removed instead.
      if (head == nullptr)
        tree_remove(h->deadusers, &key, nullptr);
      else
        tree_setvalue(h->deadusers, &key, head);
      // Records from accessusers without the temporary flag stay in the set at 0 sessions. The
      // pointer comparison ensures that another record stored under the same name is not removed
      // in place of this one.
      release = true;
    } else if ((flags & ACCESSUSER_FLAG_TEMPORARY) != 0 && tree_getvalue(h->accessusers, &key) == au) {
      tree_remove(h->accessusers, &key, nullptr);
      release = true;
    }
    vbuf_freeptr(&key);
  }
  mutex_unlock(h->lock);
  // Freed after the set lock is released: the record has no sessions and has left the tree, so no
  // lookup can reach it.
  if (release)
    accessuser_free(au);
}

// Binds an already known record to the instance. Only the session limit is checked here; password,
// certificate and IP list are not.
int access_set_current(connectorchild_t *cc, accessuser_t *au)
{
  accessuserholder_t *h = holder_of(cc);
  if (h == nullptr || au == nullptr)
    return LOGIN_DENIED;
  mutex_lock(h->lock);
  int rc = count_session_if_allowed(cc, au);
  mutex_unlock(h->lock);
  if (rc == 0) {
    attach(cc, au, nullptr);
    connector_log(XL_INFO, CONNECTOR_EVENT_LOGIN, cc, logdata_create2(1, 0, au->user));
  }
  return rc;
}

void access_autologin(connectorchild_t *cc, int remoteport)
{
  accessuserholder_t *h = holder_of(cc);
  if (h == nullptr)
    return;
  std::string ip = copy_remoteip(cc);
  mutex_lock(h->lock);
  if (h->authip == nullptr) {
    mutex_unlock(h->lock);
    return;
  }
  accessuser_t *au = nullptr;
  // The key is the address text followed by the port in two bytes, high byte first: port 8080
  // gives 0x1f 0x90. The exact port is tried first, then port 0, which serves entries that name no
  // particular port.
  for (int port : {remoteport, 0}) {
    vbuf_t key = key_of(ip.c_str());
    vbuf_appendbyte(&key, (char)((port >> 8) & 0xff));
    vbuf_appendbyte(&key, (char)(port & 0xff));
    au = static_cast<accessuser_t *>(tree_getvalue(h->authip, &key));
    vbuf_freeptr(&key);
    if (au != nullptr && au != ACCESSUSER_AUTHIP_AMBIGUOUS)
      break;
    // The ambiguous marker is not a record and must not be dereferenced. Clearing it lets the loop
    // try port 0, and leaves au null when that fails too.
    au = nullptr;
  }
  int rc = LOGIN_DENIED;
  if (au != nullptr) {
    xlog(XF_GENERAL + XL_DEBUG2, "%s: %s logging in %s automagically\n", __func__, au_label(cc), au->user);
    // The session is counted before the set lock is let go, so a reload
    // cannot free the record before it is attached.
    rc = count_session_if_allowed(cc, au);
  }
  mutex_unlock(h->lock);
  if (au != nullptr && rc == 0) {
    attach(cc, au, nullptr);
    connector_log(XL_INFO, CONNECTOR_EVENT_LOGIN, cc, logdata_create2(1, 0, au->user));
  }
}

// Changes the user's row only; the record in memory and its running sessions are not touched here.
// The flood filter calls it with 30 seconds.
void access_lock_user(connectorchild_t *cc, int seconds)
{
  accessuserholder_t *h = holder_of(cc);
  if (h == nullptr || h->dbprofile == nullptr)
    return;
  mutex_lock(cc->userlock);
  // Only the number is taken from the record, under userlock, so the statement below needs neither
  // the lock nor the record.
  int userid = cc->au != nullptr ? cc->au->userid : 0;
  mutex_unlock(cc->userlock);
  if (userid == 0)
    return;
  vbuf_t sql;
  vbuf_init0(&sql);
  vbuf_append(&sql, "UPDATE ");
  db_appendtablename(&sql, "quzuser");
  // A real date: adding seconds to NOW() as a number gives nonsense.
  vbuf_append(&sql, " SET lockeduntil=DATE_ADD(NOW(), INTERVAL ");
  vbuf_appendint(&sql, seconds);
  vbuf_append(&sql, " SECOND) WHERE userid=");
  vbuf_appendint(&sql, userid);
  db_run_sql(h->dbprofile, &sql);
  vbuf_freeptr(&sql);
}
