/*
 * accessuser.cpp - user records and the user set of a connector: the
 * users file, database users and their re-reading.
 *
 * A set maps names to records. A reload empties it; a record still held
 * by sessions moves to `deadusers`, where the removed records of one name
 * form a chain (newest first) so that a user that stays in session across
 * several reloads keeps every removed record alive until its own last
 * session ends. Database users live in `accessusers` only while they have
 * sessions (flag 0x08).
 *
 * Every text value from outside that enters SQL goes through the
 * connection's own escaping; column names come from fixed lists. The set
 * and user locks are plain mutexes, not spin locks: database statements
 * run while they are held.
 */
#include "accessuser.h"
#include "accessuser_private.h"

#include "acl.h"
#include "connector_admin.h"
#include "connector.h"
#include "dbprofile.h"
#include "dynconf3.h"
#include "filterlist.h"
#include "matcher.h"
#include "md5.h"
#include "qstats.h"
#include "routing.h"
#include "sat.h"
#include "service.h"
#include "vbuftype.h"
#include "xlog.h"
#include "xssl.h"
#include "xtime.h"

#include "buff.h"
#include "scoped.h"

#include <openssl/crypto.h>

#include <arpa/inet.h>
#include <crypt.h>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

// Production lookup of the peer certificate's fingerprint. The result is -1 when the instance has
// no descriptor, the descriptor has no buffer or the buffer carries no TLS state; otherwise it is
// whatever ssl_get_peer_cert returns.
int real_peer_cert(connectorchild_t *cc, vbuf_t *fingerprint)
{
  if (cc == nullptr || cc->FD == nullptr)
    return -1;
  BUFF *fb = fd_fb_get(cc->FD);
  if (fb == nullptr)
    return -1;
  // fb->ssl is read before fd_fb_release gives the buffer back. Past the null test above there is
  // a single exit, so each successful fd_fb_get is matched by one release; an early return added
  // here would have to release too.
  int rc = fb->ssl == nullptr ? -1 : ssl_get_peer_cert(fb->ssl, fingerprint);
  fd_fb_release(cc->FD, fb);
  return rc;
}

// The outside functions that access checks go through, gathered in one table so that
// accessuser_set_calls can exchange them as a set. The order of the initialisers must follow the
// fields of accessuser_calls_t.
const accessuser_calls_t kRealCalls = {ipaccess_isok, real_peer_cert, db_get_credit_service, service_perform};
const accessuser_calls_t *calls_in_use = &kRealCalls;

// Builds the lookup key used with the trees of a holder; a null name gives the same key as an
// empty one. The caller releases it with vbuf_freeptr, also after tree_setvalue.
vbuf_t key_of(const char *name)
{
  vbuf_t key;
  vbuf_init0(&key);
  vbuf_append(&key, name != nullptr ? name : "");
  return key;
}

// Turns empty text into a null pointer, so that an optional field has one form of "not set" and a
// later test for null is enough.
char *dup_or_null(const char *text)
{
  return text != nullptr && *text != '\0' ? xstrdup(text) : nullptr;
}

void replace_text(char **field, const char *text)
{
  // The old value is released first, so text must not point into the field that is being replaced.
  // An empty or null text clears the field.
  kjo_free(*field);
  *field = dup_or_null(text);
}

/* Column value of a row as text; "" for NULL or a missing column. */
const char *col(dbrow_t row, int nfields, int i)
{
  if (row == nullptr || i >= nfields || row[i] == nullptr)
    return "";
  return vbuf_tostring(row[i]);
}
// Tells NULL from an empty column, which col() folds together. It is needed where NULL has a
// meaning of its own, as for throughput, charge_balance, min_vp, max_vp and ipwidth.
bool col_null(dbrow_t row, int nfields, int i) { return row == nullptr || i >= nfields || row[i] == nullptr; }

// Maps a level name to its permission level without regard to case, -1 for an unknown word. A
// usergroup column relies on that tolerance and falls back to USER; apply_item adds a stricter
// test for the users file.
int level_of(const char *text)
{
  if (strcasecmp(text, "GUEST") == 0)
    return PERM_LEVEL_GUEST;
  if (strcasecmp(text, "USER") == 0)
    return PERM_LEVEL_USER;
  if (strcasecmp(text, "ADMIN") == 0)
    return PERM_LEVEL_ADMIN;
  if (strcasecmp(text, "INTERNAL") == 0)
    return PERM_LEVEL_INTERNAL;
  return -1;
}

/* Appends addresses separated by vertical bars. */
void add_valid_sources(accessuser_t *au, const char *value)
{
  std::string v = value;
  size_t i = 0;
  // Blanks around an item are cut and empty items dropped: "123| abc |" adds "123" and then "abc".
  // The order matters, because au_validate_source substitutes the first entry.
  while (i < v.size()) {
    size_t bar = v.find('|', i);
    std::string item = v.substr(i, bar == std::string::npos ? std::string::npos : bar - i);
    size_t b = item.find_first_not_of(" \t");
    size_t e = item.find_last_not_of(" \t");
    if (b != std::string::npos)
      pbuf_append(au->valid_source_addresses, xstrdup(item.substr(b, e - b + 1).c_str()));
    if (bar == std::string::npos)
      break;
    i = bar + 1;
  }
}

/* "2.5" seconds into a timeval; false for a negative or unparsable text. */
bool parse_delay(const char *text, struct timeval *tv)
{
  char *end = nullptr;
  // strtod stops at the first character it can't use, so only a text without any leading number
  // fails through end == text; "2.5s" still counts as 2.5.
  double d = strtod(text, &end);
  // A value no time_t holds (or not a number) is as unparsable as text:
  // converting it would be undefined.
  if (end == text || !(d >= 0) || d > 1e15)
    return false;
  tv->tv_sec = (time_t)d;
  tv->tv_usec = (suseconds_t)((d - (double)tv->tv_sec) * 1e6 + 0.5);
  // Rounding to the nearest microsecond can reach a full second, which has to be carried to keep
  // tv_usec below 1000000. For 1.9999999 the fraction gives 999999.9 + 0.5, cut to 1000000, and
  // the result is 2 s and 0 us.
  if (tv->tv_usec >= 1000000) {
    tv->tv_sec++;
    tv->tv_usec -= 1000000;
  }
  return true;
}

/* ---- releasing sets ---- */

void free_chain(accessuser_t *au)
{
  while (au != nullptr) {
    // The link has to be read before the record holding it is freed.
    accessuser_t *next = au->dead_next;
    accessuser_free(au);
    au = next;
  }
}

// The trees are created with PBUF_NOFREE and leave their values alone, so the records are released
// through this callback before the tree itself goes.
void free_user_cb(void *value, void *arg)
{
  (void)arg;
  accessuser_free(static_cast<accessuser_t *>(value));
}
void free_chain_cb(void *value, void *arg)
{
  (void)arg;
  free_chain(static_cast<accessuser_t *>(value));
}

// Carries the holder into retire_user_cb, since tree_foreach passes just one argument along.
struct ClearState {
  accessuserholder_t *holder;
};

/* Moves a user in session to the dead chain of its name, or frees it. */
void retire_user_cb(void *value, void *arg)
{
  auto *au = static_cast<accessuser_t *>(value);
  auto *st = static_cast<ClearState *>(arg);
  mutex_lock(au->lock);
  // The session count is read under the record's own lock while the caller holds the holder's
  // lock. That fixes the order as holder first, then user; taking them the other way round
  // elsewhere could deadlock.
  int sessions = au->sessions;
  mutex_unlock(au->lock);
  if (sessions <= 0) {
    accessuser_free(au);
    return;
  }
  vbuf_t key = key_of(au->user);
  auto *head = static_cast<accessuser_t *>(tree_getvalue(st->holder->deadusers, &key));
  // A record already in the chain must not be linked a second time: setting its dead_next to the
  // head would close the chain into a ring, and free_chain would then visit freed records.
  bool present = false;
  for (accessuser_t *p = head; p != nullptr; p = p->dead_next)
    present = present || p == au;
  if (!present) {
    // The new record is linked to the old head first and then stored as the value of the name, so
    // the chain stays complete. With B removed before A, the tree holds A and A->dead_next is B.
    au->dead_next = head;
    tree_setvalue(st->holder->deadusers, &key, au);
  }
  vbuf_freeptr(&key);
}

} // namespace

// Exchanges the table of outside functions; null restores the real ones. Only the pointer is kept,
// so the table must outlive its use, and it is changed without a lock, so this belongs before any
// thread runs access checks.
void accessuser_set_calls(const accessuser_calls_t *calls)
{
  calls_in_use = calls != nullptr ? calls : &kRealCalls;
}

const accessuser_calls_t *accessuser_calls(void) { return calls_in_use; }

const char *au_label(const connectorchild_t *cc)
{
  if (cc == nullptr)
    return "<none>";
  if (cc->nameno != nullptr)
    return cc->nameno;
  return cc->connector != nullptr && cc->connector->name != nullptr ? cc->connector->name : "<none>";
}

int au_schema(void)
{
  // An unchecked schema is taken as the newest: every column is asked for.
  return globalprofile_schema >= 0 ? globalprofile_schema : INT_MAX;
}

dbresult_t *au_fetch(DBH *dbh, const vbuf_t *sql) { return dbh_fetch_sql(dbh, sql, 32); }

/* ---- records ---- */

accessuser_t *accessuser_create(const char *user, const char *password, int perms)
{
  auto *au = static_cast<accessuser_t *>(kjo_calloc(1, sizeof(accessuser_t)));
  accessuser_init(au);
  au->user = xstrdup(user != nullptr ? user : "");
  const char *pw = password != nullptr ? password : "";
  // A password written with the prefix "md5:", in any case, is a hex digest: the prefix sets the
  // flag and is cut off, so au->password holds the bare digest that md5_matches expects.
  if (strncasecmp(pw, "md5:", 4) == 0) {
    au->flags |= ACCESSUSER_FLAG_MD5;
    pw += 4;
  }
  au->password = xstrdup(pw);
  au->perms = perms;
  return au;
}

// Prepares raw memory. It overwrites every field without releasing anything, so calling it on a
// record in use would lose its texts and its lock. The memset has to come before the lock and the
// list are created.
void accessuser_init(accessuser_t *au)
{
  if (au == nullptr)
    return;
  memset(au, 0, sizeof(*au));
  au->lock = mutex_create2(__func__);
  // A negative number of seconds marks the delay as not set, because zero is a valid delay.
  // access_get_dlr_settings tests for this before it hands the value out.
  au->dlr_delay.tv_sec = -1;
  au->valid_source_addresses = pbuf_create(4, 0, nullptr);
}

// Releases the record with its texts, throttle, lists and lock. The record must already be out of
// the holder's maps and have no session left, since its lock is destroyed along with it.
void accessuser_free(accessuser_t *au)
{
  if (au == nullptr)
    return;
  kjo_free(au->user);
  kjo_free(au->password);
  kjo_free(au->clientconfig);
  kjo_free(au->route);
  kjo_free(au->routedlr);
  kjo_free(au->routesat);
  kjo_free(au->forcesourceaddr);
  kjo_free(au->cert_fp);
  kjo_free(au->crypt_password);
  throttle_destroy(au->throttle);
  pbuf_free(au->access);
  pbuf_free(au->valid_source_addresses);
  mutex_destroy(au->lock);
  kjo_free(au);
}

// All maps are created without ownership of their values. accessusers and deadusers hold records
// that the holder frees by callback; authip is created on first use and merely points at records
// of accessusers.
accessuserholder_t *accessuserholder_create(void)
{
  auto *h = static_cast<accessuserholder_t *>(kjo_calloc(1, sizeof(accessuserholder_t)));
  h->accessusers = tree_create(PBUF_NOFREE);
  h->deadusers = tree_create(PBUF_NOFREE);
  h->lock = mutex_create2(__func__);
  return h;
}

void accessuserholder_free(accessuserholder_t *holder)
{
  if (holder == nullptr)
    return;
  tree_foreach(holder->accessusers, free_user_cb, nullptr);
  tree_free(holder->accessusers);
  tree_foreach(holder->deadusers, free_chain_cb, nullptr);
  tree_free(holder->deadusers);
  // The AUTHIP map goes without a callback: its values are either records already freed through
  // accessusers or the ambiguity marker, and neither may be freed here.
  tree_free(holder->authip);
  kjo_free(holder->dbname);
  mutex_destroy(holder->lock);
  kjo_free(holder);
}

// Empties the set in place, or creates it when there is none, so callers can use *holder
// afterwards. The holder and its lock survive, as do the dead records; the binding to a database
// is dropped too, which lets the next source be a file or a profile.
void accessuserholder_clear(accessuserholder_t **holder)
{
  if (holder == nullptr)
    return;
  if (*holder == nullptr) {
    *holder = accessuserholder_create();
    return;
  }
  accessuserholder_t *h = *holder;
  // Retiring the records and clearing both maps happen under one hold of the lock. Released in
  // between, a lookup could still find a record that retire_user_cb has just freed.
  mutex_lock(h->lock);
  ClearState st{h};
  tree_foreach(h->accessusers, retire_user_cb, &st);
  tree_clear(h->accessusers);
  if (h->authip != nullptr)
    tree_clear(h->authip);
  kjo_free(h->dbname);
  h->dbname = nullptr;
  h->dbprofile = nullptr;
  mutex_unlock(h->lock);
}

/* ---- the users file ---- */

namespace {

// State of one pass over a users file. Both expressions are compiled once by accessuser_load and
// reused for every line.
struct FileLoad {
  connector_t *connector;
  const char *filename;
  regexp_matcher_t line;
  regexp_matcher_t hostport;
};

/* Adds the AUTHIP entries; false when a key was taken already. */
bool add_authip(FileLoad *fl, accessuser_t *au, const std::string &value)
{
  accessuserholder_t *h = fl->connector->auh;
  const char *cname = connector_getname(fl->connector);
  size_t i = 0;
  // The limit is inclusive so that an empty last piece is still taken, and skipped as blank; after
  // the last entry i becomes size + 1, which ends the loop.
  while (i <= value.size()) {
    size_t semi = value.find(';', i);
    std::string entry = value.substr(i, semi == std::string::npos ? std::string::npos : semi - i);
    i = semi == std::string::npos ? value.size() + 1 : semi + 1;
    size_t b = entry.find_first_not_of(" \t");
    if (b == std::string::npos)
      continue;
    entry = entry.substr(b);
    bool ok = matcher_match(&fl->hostport, entry.c_str()) > 0;
    std::string plain = ok ? matcher_result(&fl->hostport, 3) : "";
    std::string bracketed = ok ? matcher_result(&fl->hostport, 2) : "";
    std::string port = ok ? matcher_result(&fl->hostport, 5) : "";
    // A plain address may come without a port, which then counts as 0, but a bracketed one needs
    // its port. An entry that fails this is logged and skipped, and the line as a whole can still
    // succeed.
    if (!ok || (plain.empty() && (bracketed.empty() || port.empty()))) {
      xlog(XF_GENERAL + XL_WARNING, "%s: %s Can't parse IP:host `%s'\n", __func__, cname, entry.c_str());
      continue;
    }
    int portno = atoi(port.c_str());
    // The key is the address text followed by the port in two bytes, high byte first. Port 2775 is
    // 0x0ad7 and adds the bytes 0x0a and 0xd7. A lookup has to build its key in exactly this form.
    vbuf_t key = key_of(plain.empty() ? bracketed.c_str() : plain.c_str());
    vbuf_appendbyte(&key, (char)((portno >> 8) & 0xff));
    vbuf_appendbyte(&key, (char)(portno & 0xff));
    mutex_lock(h->lock);
    if (h->authip == nullptr)
      h->authip = tree_create(PBUF_NOFREE);
    // The first user to claim an address and port gets the key. A second, different user turns it
    // into the marker, so that it no longer selects either of them, and the marker then stays for
    // any further claim. Naming the same key twice for one user keeps the mapping but is still
    // reported and fails the line.
    auto *taken = static_cast<accessuser_t *>(tree_getvalue(h->authip, &key));
    if (taken == nullptr)
      tree_setvalue(h->authip, &key, au);
    else if (taken != ACCESSUSER_AUTHIP_AMBIGUOUS && taken != au)
      tree_setvalue(h->authip, &key, ACCESSUSER_AUTHIP_AMBIGUOUS);
    mutex_unlock(h->lock);
    vbuf_freeptr(&key);
    if (taken != nullptr) {
      xlog(XF_GENERAL + XL_ERROR, "%s: %s duplicate AUTHIP value %s for user %s\n", __func__, cname, entry.c_str(),
           au->user);
      if (taken != ACCESSUSER_AUTHIP_AMBIGUOUS && taken != au)
        xlog(XF_GENERAL + XL_ERROR, "%s: %s the first user with IP:port %s is %s\n", __func__, cname, entry.c_str(),
             taken->user);
      return false;
    }
  }
  return true;
}

/* Applies one item of a users-file line; false when it fails the line. */
bool apply_item(FileLoad *fl, accessuser_t *au, const std::string &item)
{
  const char *cname = connector_getname(fl->connector);
  size_t eq = item.find('=');
  std::string keyword = item.substr(0, eq);
  if (keyword.empty()) {
    xlog(XF_GENERAL + XL_ERROR, "%s: %s Invalid parameter `%s' for user %s\n", __func__, cname, item.c_str(),
         au->user);
    return false;
  }
  std::string value = eq == std::string::npos ? std::string() : item.substr(eq + 1);
  // level_of ignores case, but the users file accepts a level word in capitals only: "ADMIN" sets
  // the level, while "admin" goes on to the keyword test and is refused as unknown.
  int level = level_of(keyword.c_str());
  if (level >= 0 && (keyword == "GUEST" || keyword == "USER" || keyword == "ADMIN" || keyword == "INTERNAL")) {
    au->perms = level;
    return true;
  }
  // Names are checked here before the value is looked at, so an unknown keyword and a missing
  // value get different messages. A new keyword needs an entry here and a branch below; with the
  // entry alone it would be accepted and do nothing.
  static const char *const kKeywords[] = {"MODE", "ROUTE", "ROUTEDLR", "ROUTING", "CLIENTCONFIG", "THROUGHPUT",
                                          "THROUGHPUT_IN", "THROUGHPUT_OUT", "MAXSESSIONS", "SATPOOL_CREATE",
                                          "FORCE_SOURCEADDR_IN", "ROUTESAT", "AUTHIP", "CERT_FINGERPRINT", "MIN_VP",
                                          "MAX_VP", "DLR_DELAY", "CRYPT_PASSWORD", "VALID_SOURCES"};
  bool known = false;
  for (const char *k : kKeywords)
    known = known || keyword == k;
  if (!known) {
    xlog(XF_GENERAL + XL_ERROR, "%s: %s Invalid keyword `%s' for user %s\n", __func__, cname, keyword.c_str(),
         au->user);
    return false;
  }
  if (value.empty()) {
    xlog(XF_GENERAL + XL_WARNING, "%s: %s missing value for parameter `%s', for user `%s'\n", __func__, cname,
         keyword.c_str(), au->user);
    return false;
  }
  const char *v = value.c_str();
  if (keyword == "MODE") {
    if (value != "RX") {
      xlog(XF_GENERAL + XL_ERROR, "%s: %s invalid MODE `%s' for user `%s'\n", __func__, cname, v, au->user);
      return false;
    }
    au->flags |= ACCESSUSER_FLAG_RX;
  } else if (keyword == "ROUTE") {
    replace_text(&au->route, v);
  } else if (keyword == "ROUTEDLR") {
    replace_text(&au->routedlr, v);
  } else if (keyword == "ROUTESAT") {
    replace_text(&au->routesat, v);
  } else if (keyword == "ROUTING") {
    au->routelist = routelist_load(nullptr, v);
  } else if (keyword == "CLIENTCONFIG") {
    replace_text(&au->clientconfig, v);
  } else if (keyword == "THROUGHPUT") {
    // THROUGHPUT replaces the whole throttle with the same value twice, while the _IN and _OUT
    // forms change one direction of the existing one. Items apply from left to right, so a
    // THROUGHPUT after a THROUGHPUT_IN discards the earlier setting.
    throttle_destroy(au->throttle);
    au->throttle = throttle_create(atoi(v), atoi(v));
  } else if (keyword == "THROUGHPUT_IN") {
    au->throttle = throttle_setspeed(au->throttle, 1, atoi(v));
  } else if (keyword == "THROUGHPUT_OUT") {
    au->throttle = throttle_setspeed(au->throttle, 0, atoi(v));
  } else if (keyword == "MAXSESSIONS") {
    au->maxsessions = atoi(v);
  } else if (keyword == "SATPOOL_CREATE") {
    au->satpool_create = satpool_find(v);
  } else if (keyword == "FORCE_SOURCEADDR_IN") {
    replace_text(&au->forcesourceaddr, v);
  } else if (keyword == "AUTHIP") {
    return add_authip(fl, au, value);
  } else if (keyword == "CERT_FINGERPRINT") {
    replace_text(&au->cert_fp, v);
  } else if (keyword == "MIN_VP") {
    au->min_vp = atoi(v);
  } else if (keyword == "MAX_VP") {
    au->max_vp = atoi(v);
  } else if (keyword == "DLR_DELAY") {
    struct timeval tv;
    // A delay that can't be parsed leaves the earlier value in place, normally the "not set" of
    // accessuser_init, and doesn't fail the line.
    if (parse_delay(v, &tv))
      au->dlr_delay = tv;
  } else if (keyword == "CRYPT_PASSWORD") {
    replace_text(&au->crypt_password, v);
  } else if (keyword == "VALID_SOURCES") {
    add_valid_sources(au, v);
  }
  return true;
}

/* A stored secret that an attacker who reads the file can use or crack at
 * once is named at load, so that the operator moves it to crypt. */
void warn_weak_password(const char *cname, const accessuser_t *au)
{
  // au_password_check looks at nothing but the crypt hash once there is one, so the password word
  // that the line must still contain has no effect then and needs no warning.
  if (au->crypt_password != nullptr)
    return;
  if ((au->flags & ACCESSUSER_FLAG_MD5) != 0)
    xlog(XF_GENERAL + XL_WARNING, "%s: %s user `%s' has an unsalted MD5 password, please use CRYPT_PASSWORD\n",
         __func__, cname, au->user);
  else
    xlog(XF_GENERAL + XL_WARNING, "%s: %s user `%s' has a plain-text password, please use CRYPT_PASSWORD\n",
         __func__, cname, au->user);
}

int users_line(void *arg, vbuf_t *line)
{
  auto *fl = static_cast<FileLoad *>(arg);
  const char *text = vbuf_tostring(line);
  if (matcher_match(&fl->line, text) < 0)
    return -1;
  // The second alternative of the expression matches blank text and leaves the groups empty, so an
  // empty first group means that there is no user on the line.
  std::string user = matcher_result(&fl->line, 1);
  if (user.empty())
    return 0; // a blank line
  std::string password = matcher_result(&fl->line, 2);
  std::string rest = matcher_result(&fl->line, 3);
  accessuser_t *au = accessuser_create(user.c_str(), password.c_str(), PERM_LEVEL_USER);
  bool ok = true;
  size_t i = 0;
  while (ok) {
    // Items are separated by commas as well as white space, so a value can contain neither. This
    // is why AUTHIP lists use semicolons and VALID_SOURCES uses vertical bars. The first failing
    // item ends the loop, and later items are not applied.
    i = rest.find_first_not_of(", \t\r\n\f\v", i);
    if (i == std::string::npos)
      break;
    size_t end = rest.find_first_of(", \t\r\n\f\v", i);
    std::string item = rest.substr(i, end == std::string::npos ? std::string::npos : end - i);
    i = end == std::string::npos ? rest.size() : end;
    ok = apply_item(fl, au, item);
  }
  accessuserholder_t *h = fl->connector->auh;
  vbuf_t key = key_of(au->user);
  mutex_lock(h->lock);
  accessuser_t *old = static_cast<accessuser_t *>(tree_getvalue(h->accessusers, &key));
  // The record enters the set even when an item failed, since its AUTHIP keys may already be in
  // the map and must point at a record that the holder owns. The failure is reported through the
  // return value.
  tree_setvalue(h->accessusers, &key, au);
  mutex_unlock(h->lock);
  vbuf_freeptr(&key);
  if (old != nullptr) {
    // A later line of the same name replaces the user; the AUTHIP keys of
    // the earlier one must not keep pointing at it.
    mutex_lock(h->lock);
    if (h->authip != nullptr)
      tree_removebyfunc(
          h->authip,
          [](void *value, void *target) -> int { return value == target ? 1 : 0; }, old);
    mutex_unlock(h->lock);
    accessuser_free(old);
  }
  warn_weak_password(connector_getname(fl->connector), au);
  return ok ? 0 : -1;
}

} // namespace

int accessuser_load(connector_t *connector, const char *filename)
{
  if (connector == nullptr)
    return -1;
  // The set is emptied before the file name is looked at, so a connector without a file ends up
  // with no users and that counts as success. It also drops a database set up by
  // connector_set_userdb.
  accessuserholder_clear(&connector->auh);
  if (filename == nullptr || *filename == '\0') {
    xlog(XF_GENERAL + XL_DEBUG, "%s: %s No file\n", __func__, connector_getname(connector));
    return 0;
  }
  // The matchers start out zeroed because both are destroyed below on every path, even when the
  // first one fails to compile and the second is therefore never initialised.
  FileLoad fl{connector, filename, {}, {}};
  int rc = 0;
  if (matcher_init_regexp(&fl.line, "([^\\s]+)\\s+([^\\s]+)\\s*(.*)|\\s*$") != 0 ||
      matcher_init(&fl.hostport, REGEXP_MATCHER_HOST_PORT) != 0)
    rc = -1;
  else if (config_read(filename, &fl, users_line) != 0)
    rc = -1;
  matcher_destroy(&fl.line);
  matcher_destroy(&fl.hostport);
  return rc;
}

void connector_set_userdb(connector_t *connector, const char *profile)
{
  if (connector == nullptr)
    return;
  accessuserholder_clear(&connector->auh);
  // The holder is fetched after the clear, which may just have created it. The name is kept even
  // when no profile is found: set_profile can then warn about it, and accessuser_reload denies
  // instead of treating the user as one from a file.
  accessuserholder_t *h = connector->auh;
  mutex_lock(h->lock);
  h->dbname = dup_or_null(profile);
  h->dbprofile = db_findprofile(profile);
  mutex_unlock(h->lock);
}

namespace {
void verify_cb(void *value, void *arg)
{
  (void)arg;
  auto *au = static_cast<accessuser_t *>(value);
  // The word completes the message, as in "Route DLR to undefined connector". The function name is
  // spelled out there because __func__ would give the name of this callback.
  const struct {
    const char *name;
    const char *word;
  } routes[] = {{au->route, ""}, {au->routedlr, " DLR"}, {au->routesat, " SAT replies"}};
  for (const auto &r : routes)
    if (r.name != nullptr && connector_getbyname(r.name) == nullptr)
      xlog(XF_GENERAL + XL_WARNING, "%s: Route%s to undefined connector %s for user %s\n", "accessuser_verify",
           r.word, r.name, au->user);
}
} // namespace

// Logs routes that lead to no known connector and changes nothing. It looks connectors up by name,
// so it should run after all of them are loaded; otherwise a route to a later one is reported.
void accessuser_verify(accessuserholder_t *holder)
{
  if (holder == nullptr)
    return;
  mutex_lock(holder->lock);
  tree_foreach(holder->accessusers, verify_cb, nullptr);
  mutex_unlock(holder->lock);
}

int access_getpermission(connectorchild_t *cc)
{
  if (cc == nullptr)
    return 0;
  // cc->userlock guards the link from the instance to its user, which may change while other
  // threads look at it. Without a user the result is 0.
  mutex_lock(cc->userlock);
  int perms = cc->au != nullptr ? cc->au->perms : 0;
  mutex_unlock(cc->userlock);
  return perms;
}

int access_get_dlr_settings(connectorchild_t *cc, vbuf_t *routedlr, struct timeval *delay)
{
  if (cc == nullptr)
    return 0;
  // Takes the instance's lock first and the user's second, and holds both while copying, because a
  // re-read may replace the routedlr text. The outputs change only where the user has a setting,
  // so callers can put their defaults for the delay in beforehand.
  mutex_guard hold(cc->userlock);
  accessuser_t *au = cc->au;
  if (au == nullptr)
    return 0;
  mutex_guard userhold(au->lock);
  if (routedlr != nullptr && au->routedlr != nullptr && *au->routedlr != '\0')
    vbuf_append(routedlr, au->routedlr);
  if (delay != nullptr && au->dlr_delay.tv_sec >= 0)
    *delay = au->dlr_delay;
  return 1;
}

void au_validate_source(accessuser_t *au, vbuf_t *source)
{
  if (au == nullptr || source == nullptr || pbuf_size(au->valid_source_addresses) == 0)
    return;
  // given points into source, so comparing and logging must be finished before vbuf_init empties
  // the buffer. With the list "123", "abc", a source of "abc" stays and "999" becomes "123"; a
  // user with an empty list may use any source.
  const char *given = vbuf_tostring(source);
  for (int i = 0; i < pbuf_size(au->valid_source_addresses); i++)
    if (strcmp(static_cast<const char *>(pbuf_getat(au->valid_source_addresses, i)), given) == 0)
      return;
  xlog(XF_GENERAL + XL_DEBUG2, "%s: QUZ user `%s' address `%s'\n", __func__, au->user, given);
  vbuf_init(source);
  vbuf_append(source, static_cast<const char *>(pbuf_getat(au->valid_source_addresses, 0)));
}

/* ---- passwords ---- */

bool au_equal_ct(const char *a, size_t alen, const char *b, size_t blen)
{
  // The lengths of stored digests are public; the comparison of the bytes
  // is what must not tell how many leading bytes were right.
  if (alen != blen)
    return false;
  return alen == 0 || CRYPTO_memcmp(a, b, alen) == 0;
}

namespace {

// Checks the shape "$id$salt$hash": a leading dollar sign and at least two more. "$6$ab$xyz" has
// two after the first and passes, "$6$ab" has one and fails, as do hashes without dollar signs.
bool crypt_form(const char *hash)
{
  if (hash == nullptr || hash[0] != '$')
    return false;
  int dollars = 0;
  for (const char *p = hash + 1; *p != '\0'; p++)
    dollars += *p == '$';
  return dollars >= 2;
}

bool crypt_matches(const char *label, const char *hash, const char *given)
{
  struct crypt_data data;
  // crypt_r needs its work area cleared before first use. errno is reset as well, so that the
  // number logged on failure comes from this call.
  memset(&data, 0, sizeof(data));
  errno = 0;
  // The stored hash serves as the setting: crypt_r takes method and salt from its start, and the
  // right password reproduces the whole string. Failure shows as null or as a text starting with
  // an asterisk, which must not reach the comparison.
  const char *out = crypt_r(given, hash, &data);
  if (out == nullptr || out[0] == '*') {
    // The given password is never logged.
    xlog(XF_GENERAL + XL_INFO, "%s: %s key `***' salt `%s' failed with errno %d\n", __func__, label, hash, errno);
    return false;
  }
  return au_equal_ct(out, strlen(out), hash, strlen(hash));
}

bool md5_matches(const char *digest, const char *given)
{
  MD5_CTX ctx;
  unsigned char sum[16];
  MD5Init(&ctx);
  MD5Update(&ctx, reinterpret_cast<const unsigned char *>(given), (unsigned)strlen(given));
  MD5Final(sum, &ctx);
  char hex[33];
  // Each round writes two digits and a terminator that the next round overwrites; the last one
  // lands on index 32, which is why the buffer has 33 bytes.
  for (int i = 0; i < 16; i++)
    snprintf(hex + 2 * i, 3, "%02x", sum[i]);
  char stored[33] = {0};
  size_t n = strlen(digest);
  if (n != 32)
    return false;
  // The computed digest is in lower case, so the stored one is lowered too and may be written in
  // either case.
  for (size_t i = 0; i < 32; i++)
    stored[i] = (char)tolower((unsigned char)digest[i]);
  return au_equal_ct(hex, 32, stored, 32);
}

} // namespace

int au_password_check(const char *label, const accessuser_t *au, const char *given)
{
  if (au == nullptr || given == nullptr)
    return AU_PW_WRONG;
  // The strongest stored form decides alone: crypt first, then MD5, then plain text. A mismatch
  // never falls through to the next form.
  if (au->crypt_password != nullptr) {
    if (crypt_matches(label, au->crypt_password, given))
      return AU_PW_OK;
    xlog(XF_GENERAL + XL_DEBUG, "%s: %s User %s incorrect crypt_password\n", __func__, label, au->user);
    return AU_PW_WRONG;
  }
  if ((au->flags & ACCESSUSER_FLAG_MD5) != 0) {
    if (md5_matches(au->password, given))
      return AU_PW_OK;
    xlog(XF_GENERAL + XL_DEBUG, "%s: %s User %s incorrect md5password\n", __func__, label, au->user);
    return AU_PW_WRONG;
  }
  if (au_equal_ct(au->password, strlen(au->password), given, strlen(given)))
    return AU_PW_OK;
  xlog(XF_GENERAL + XL_DEBUG, "%s: %s User %s incorrect password\n", __func__, label, au->user);
  return AU_PW_WRONG;
}

int au_password_check_columns(const char *label, const char *user, const char *crypt_hash, const char *md5hex,
                              const char *plain, const char *given)
{
  // Same precedence as au_password_check, applied to raw columns before a record exists. The texts
  // must not be null, which col() ensures by giving "" for NULL. A malformed crypt hash has its
  // own code and doesn't fall back to the other columns.
  if (*crypt_hash != '\0') {
    if (!crypt_form(crypt_hash)) {
      xlog(XF_GENERAL + XL_WARNING,
           "%s: %s crypt_password has incorrect format for user `%s', please see 'man 3 crypt' for details.\n",
           __func__, label, user);
      return AU_PW_BADFORMAT;
    }
    if (crypt_matches(label, crypt_hash, given))
      return AU_PW_OK;
    xlog(XF_GENERAL + XL_DEBUG2, "%s: %s given password does not match the contents in the crypt_password column\n",
         __func__, label);
    return AU_PW_WRONG;
  }
  if (*md5hex != '\0')
    return md5_matches(md5hex, given) ? AU_PW_OK : AU_PW_WRONG;
  return au_equal_ct(plain, strlen(plain), given, strlen(given)) ? AU_PW_OK : AU_PW_WRONG;
}

/* ---- database users ---- */

namespace {

/* The re-readable columns, in the order of the row. */
void append_reread_columns(vbuf_t *sql)
{
  // apply_reread reads these eleven columns by position, so both lists must change together. An
  // older schema selects NULL for the last one to keep the count the same.
  vbuf_append(sql, ",u.satpoolcreate,u.route,u.routedlr,u.routesat,u.forcesourceaddr,u.throughput"
                   ",u.maxsessions,u.idletimeout,u.lockeduntil,u.failedlogins");
  vbuf_append(sql, au_schema() > 45 ? ", u.valid_sources" : ", NULL");
}

// Reads a database time as local time, 0 for anything else. The length test drops empty values and
// bare dates; a full date and time has 19 characters. tm_isdst is -1 so that mktime works out
// daylight saving itself.
time_t parse_datetime(const char *text)
{
  if (strlen(text) <= 17)
    return 0;
  struct tm tm;
  memset(&tm, 0, sizeof(tm));
  if (strptime(text, "%Y-%m-%d %H:%M:%S", &tm) == nullptr)
    return 0;
  tm.tm_isdst = -1;
  return mktime(&tm);
}

/* Applies the re-readable columns starting at column k; the caller holds
 * the user's lock when the record is shared. */
void apply_reread(accessuser_t *au, dbrow_t row, int n, int k)
{
  // k is the position of satpoolcreate: 18 in the login query and 2 in the reload query. From
  // there throughput is k + 5 and lockeduntil k + 8.
  au->satpool_create = *col(row, n, k) != '\0' ? satpool_find(col(row, n, k)) : nullptr;
  replace_text(&au->route, col(row, n, k + 1));
  replace_text(&au->routedlr, col(row, n, k + 2));
  replace_text(&au->routesat, col(row, n, k + 3));
  replace_text(&au->forcesourceaddr, col(row, n, k + 4));
  // NULL keeps the present throttle. Otherwise throttle_update gets the existing object, not a new
  // one as in the users file, because the user may be in the middle of a session.
  if (!col_null(row, n, k + 5)) {
    int t = atoi(col(row, n, k + 5));
    au->throttle = throttle_update(au->throttle, t, t);
  }
  au->maxsessions = atoi(col(row, n, k + 6));
  au->idletimeout = atoi(col(row, n, k + 7));
  au->lockeduntil = parse_datetime(col(row, n, k + 8));
  au->failedlogins = atoi(col(row, n, k + 9));
  if (*col(row, n, k + 10) != '\0') {
    pbuf_clear(au->valid_source_addresses);
    add_valid_sources(au, col(row, n, k + 10));
  }
}

/* An ipaddress column: decimal, 0x hexadecimal or 0 octal, as a dotted quad. */
std::string dotted_quad(const char *text)
{
  // Base 0 lets strtoul pick the notation from the prefix: 167772161 and 0x0a000001 both give the
  // parts 10, 0, 0 and 1.
  unsigned long v = strtoul(text, nullptr, 0);
  char out[32];
  snprintf(out, sizeof(out), "%lu.%lu.%lu.%lu", (v >> 24) & 0xff, (v >> 16) & 0xff, (v >> 8) & 0xff, v & 0xff);
  return out;
}

// Adds one address rule from the columns ipaddress, ipwidth and ipstr, starting at k. A non-empty
// ipstr wins over the number, and a NULL width is passed as -1 to tell it from a width of 0.
void add_access_row(accessuser_t *au, dbrow_t row, int n, int k)
{
  if (au->access == nullptr)
    au->access = pbuf_create(16, 0, nullptr);
  std::string host = *col(row, n, k + 2) != '\0' ? col(row, n, k + 2) : dotted_quad(col(row, n, k));
  int width = col_null(row, n, k + 1) ? -1 : atoi(col(row, n, k + 1));
  ipaccess_add(au->access, host.c_str(), width);
}

/* The user of the first row; *pwwrong is set when the row exists but the
 * password did not pass. */
accessuser_t *au_from_row(connectorchild_t *cc, dbresult_t *r, const char *user, const char *password,
                          int checkip, int check_password, int *pwwrong)
{
  if (r == nullptr || r->nrows == 0)
    return nullptr;
  int n = r->nfields;
  dbrow_t row = r->rows[0];
  // The database may compare names without regard to case, so the row must also match the given
  // name exactly. This return leaves *pwwrong alone, as does the one for an expired user, so
  // neither looks like a wrong password.
  if (strcmp(col(row, n, 1), user) != 0)
    return nullptr;
  if (atoi(col(row, n, 16)) > 0)
    return nullptr;
  std::string stored;
  bool md5 = false;
  if (check_password) {
    int rc = au_password_check_columns(au_label(cc), user, col(row, n, 17), col(row, n, 7), col(row, n, 2),
                                       password != nullptr ? password : "");
    if (rc != AU_PW_OK) {
      if (pwwrong != nullptr)
        *pwwrong = 1;
      return nullptr;
    }
    // Only the form that was checked is kept: with a crypt hash the password stays empty and
    // crypt_password is set further down. Without a password check nothing is stored here.
    if (*col(row, n, 17) == '\0') {
      md5 = *col(row, n, 7) != '\0';
      stored = md5 ? col(row, n, 7) : col(row, n, 2);
    }
  }
  accessuser_t *au = accessuser_create(user, "", PERM_LEVEL_USER);
  // The password is put in directly, not through accessuser_create, which would take a plain
  // password beginning with "md5:" for a digest.
  kjo_free(au->password);
  au->password = xstrdup(stored.c_str());
  au->flags |= md5 ? ACCESSUSER_FLAG_MD5 : 0;
  // The test is for NULL, not for the value: a balance that isn't positive gives "0" and still
  // selects BALANCE, while a NULL charge_balance selects CREDITS.
  au->flags |= col_null(row, n, 10) ? ACCESSUSER_FLAG_CREDITS : ACCESSUSER_FLAG_BALANCE;
  au->userid = atoi(col(row, n, 0));
  apply_reread(au, row, n, 18);
  replace_text(&au->crypt_password, col(row, n, 17));
  if ((au->flags & ACCESSUSER_FLAG_CREDITS) != 0) {
    au->creditssend.i = atoi(col(row, n, 3));
    au->creditssend.d = atoi(col(row, n, 8));
  }
  int level = level_of(col(row, n, 4));
  au->perms = level >= 0 ? level : PERM_LEVEL_USER;
  if (*col(row, n, 5) != '\0')
    au->routelist = routelist_load(nullptr, col(row, n, 5));
  replace_text(&au->clientconfig, col(row, n, 6));
  if (*col(row, n, 9) != '\0')
    au->charges = filterlist_findbyname(col(row, n, 9));
  if (strcmp(col(row, n, 11), "RX") == 0)
    au->flags |= ACCESSUSER_FLAG_RX;
  replace_text(&au->cert_fp, col(row, n, 12));
  // INT_MIN stands for NULL, which leaves 0 and ordinary negative numbers usable as limits.
  au->min_vp = col_null(row, n, 13) ? INT_MIN : atoi(col(row, n, 13));
  au->max_vp = col_null(row, n, 14) ? INT_MIN : atoi(col(row, n, 14));
  struct timeval tv;
  if (*col(row, n, 15) != '\0' && parse_delay(col(row, n, 15), &tv))
    au->dlr_delay = tv;
  if (checkip) {
    // The join with the access table returns one row per address rule. The user columns repeat in
    // each, so they are read from the first row, while the rules are collected from all.
    for (int i = 0; i < r->nrows; i++)
      add_access_row(au, r->rows[i], n, 29);
  }
  au->access_loaded_at = xgetsecs2(__func__);
  return au;
}

// Returns null both when no database is set and when the named profile wasn't found, but only the
// second case is worth a warning.
dbprofile_t *set_profile(connectorchild_t *cc, bool warn)
{
  if (cc == nullptr || cc->connector == nullptr || cc->connector->auh == nullptr)
    return nullptr;
  accessuserholder_t *h = cc->connector->auh;
  if (h->dbname != nullptr && h->dbprofile == nullptr && warn)
    xlog(XF_GENERAL + XL_WARNING, "%s: %s Can't find dbqueue `%s'!\n", __func__, au_label(cc), h->dbname);
  return h->dbprofile;
}

} // namespace

/* Shared with the login module: the row of a name with the password
 * outcome (see au_from_row). */
accessuser_t *accessuser_getau_db2(connectorchild_t *cc, const char *user, const char *password, int checkip,
                                   int check_password, int *pwwrong)
{
  dbprofile_t *profile = set_profile(cc, true);
  if (profile == nullptr || user == nullptr)
    return nullptr;
  if (checkip) {
    // A loopback client under PERMIT_LOCALHOST passes on its own.
    quz_ipaddr_t addr;
    mutex_lock(cc->userlock);
    addr = cc->remoteaddr;
    mutex_unlock(cc->userlock);
    if (calls_in_use->ip_isok(nullptr, &addr))
      checkip = 0;
  }
  AuDbh dbh(profile);
  if (dbh.get() == nullptr)
    return nullptr;
  vbuf_t sql;
  vbuf_init0(&sql);
  int schema = au_schema();
  // au_from_row reads the result by position: 0 to 15 from this list, 16 the expiry, 17 the crypt
  // hash, 18 to 28 the re-readable columns and 29 to 31 the address rule. A column added in the
  // middle shifts all that follow.
  vbuf_append(&sql, "SELECT u.userid, u.username, u.password, u.creditssend, u.usergroup, u.routing, u.clientconfig"
                    " , u.md5password, u.creditssenddec, u.charges, u.charge_balance>0, u.mode, u.cert_fingerprint"
                    ", u.min_vp, u.max_vp, u.dlr_delay");
  // Columns that an older schema lacks are selected as NULL, so the positions stay the same. A
  // NULL expiry reads as 0, meaning not expired.
  vbuf_append(&sql, schema > 40 ? ", u.expires_at < NOW() as expired" : ", NULL");
  vbuf_append(&sql, schema > 41 ? ", u.crypt_password" : ", NULL");
  append_reread_columns(&sql);
  if (checkip)
    vbuf_append(&sql, ", ua.ipaddress, ua.ipwidth, ua.ipstr");
  vbuf_append(&sql, " FROM ");
  db_appendtablename(&sql, "quzuser");
  vbuf_append(&sql, " u");
  if (checkip) {
    vbuf_append(&sql, ", ");
    db_appendtablename(&sql, "quzuseraccess");
    vbuf_append(&sql, " ua");
  }
  vbuf_append(&sql, " WHERE u.username=");
  db_appendstring(dbh.get(), &sql, user);
  if (checkip) {
    // As an inner join, this finds no row for a user without a rule for this connector or for '*',
    // so such a user is not found at all.
    vbuf_append(&sql, " AND u.userid=ua.userid  AND ( ua.connector=");
    db_appendstring(dbh.get(), &sql, connector_getname(cc->connector));
    vbuf_append(&sql, " OR ua.connector='*' )");
  }
  dbresult_t *r = au_fetch(dbh.get(), &sql);
  vbuf_freeptr(&sql);
  accessuser_t *au = au_from_row(cc, r, user, password, checkip, check_password, pwwrong);
  dbresult_free(r);
  return au;
}

accessuser_t *accessuser_getau_db(connectorchild_t *cc, const char *user, const char *password, int checkip,
                                  int check_password)
{
  return accessuser_getau_db2(cc, user, password, checkip, check_password, nullptr);
}

int accessuser_getau_info(connectorchild_t *cc, const char *user, accessuser_t *out)
{
  if (cc == nullptr || cc->connector == nullptr || cc->connector->auh == nullptr || user == nullptr || out == nullptr)
    return -1;
  accessuserholder_t *h = cc->connector->auh;
  mutex_lock(h->lock);
  vbuf_t key = key_of(user);
  auto *au = static_cast<accessuser_t *>(tree_getvalue(h->accessusers, &key));
  vbuf_freeptr(&key);
  accessuser_t *transient = nullptr;
  // A user missing from the set is read from the database for this call only, without password or
  // address check, and freed after its values are copied. The set's lock is held throughout, so
  // the record found in the set can't be retired meanwhile.
  if (au == nullptr && h->dbprofile != nullptr)
    au = transient = accessuser_getau_db(cc, user, nullptr, 0, 0);
  int rc = -1;
  if (au != nullptr) {
    out->userid = au->userid;
    out->flags = au->flags;
    // out must have been initialised before, as its old name is freed here. The name is copied
    // because the source may be freed below; charges is handed over as a plain pointer.
    kjo_free(out->user);
    out->user = xstrdup(au->user);
    out->charges = au->charges;
    rc = 0;
  }
  mutex_unlock(h->lock);
  accessuser_free(transient);
  return rc;
}

int accessuser_reload(connectorchild_t *cc, accessuser_t *au, const vbuf_t *creditexpr)
{
  if (cc == nullptr || cc->connector == nullptr || cc->connector->auh == nullptr || au == nullptr)
    return 0;
  accessuserholder_t *h = cc->connector->auh;
  // Users from a file have nothing to re-read and pass with 0. From here on a missing profile, a
  // failed query, a vanished row or an expired user all give LOGIN_DENIED.
  if (h->dbname == nullptr)
    return 0;
  dbprofile_t *profile = set_profile(cc, true);
  if (profile == nullptr)
    return LOGIN_DENIED;
  vbuf_t sql;
  vbuf_init0(&sql);
  vbuf_append(&sql, "SELECT ");
  // The credit expression goes into the statement as it stands and becomes column 0. Without one
  // the constant 1 takes its place, which keeps expiry at 1 and the re-readable columns from 2 on.
  bool withexpr = creditexpr != nullptr && vbuf_length(creditexpr) > 0;
  if (withexpr)
    vbuf_appendbuf(&sql, creditexpr);
  else
    vbuf_append(&sql, "1");
  vbuf_append(&sql, au_schema() > 40 ? ", u.expires_at < NOW() as expired" : ", NULL");
  append_reread_columns(&sql);
  vbuf_append(&sql, " FROM ");
  db_appendtablename(&sql, "quzuser");
  vbuf_append(&sql, " u WHERE u.userid=");
  vbuf_appendint(&sql, au->userid);
  dbresult_t *r = db_fetch_sql2(profile, &sql, 32);
  int rc = 0;
  if (r == nullptr || r->nrows == 0 || atoi(col(r->rows[0], r->nfields, 1)) > 0) {
    rc = LOGIN_DENIED;
  } else {
    dbrow_t row = r->rows[0];
    int n = r->nfields;
    // The limits are taken over before the credit result is looked at, so they are up to date even
    // when the message is then refused for lack of credit.
    apply_reread(au, row, n, 2);
    xlog(XF_GENERAL + XL_DEBUG, "%s: %s fails=%d, timeout=%d, maxsessions=%d, throughput=%d, lockeduntil=%s\n",
         __func__, au_label(cc), au->failedlogins, au->idletimeout, au->maxsessions, atoi(col(row, n, 7)),
         col(row, n, 10));
    // Both readings must be zero: "0.5" is 0 for atoi but 0.5 for strtod and passes, while "0",
    // NULL and text without a number are refused.
    if (withexpr && atoi(col(row, n, 0)) == 0 && strtod(col(row, n, 0), nullptr) == 0) {
      vbuf_t text;
      vbuf_init0(&text);
      vbuf_append(&text, "query `");
      vbuf_appendbuf(&text, creditexpr);
      vbuf_append(&text, "' returns `");
      vbuf_append(&text, col_null(row, n, 0) ? "NULL" : col(row, n, 0));
      vbuf_append(&text, "' instead of `1' on connector ");
      vbuf_append(&text, connector_getname(cc->connector));
      vbuf_append(&text, " for user ");
      vbuf_append(&text, au->user);
      vbuf_append(&text, ", so the message is rejected");
      periodic_entry(cc, XF_GENERAL + XL_INFO, &text);
      vbuf_freeptr(&text);
      rc = LOGIN_NO_CREDIT;
    }
  }
  dbresult_free(r);
  vbuf_freeptr(&sql);
  return rc;
}

void accessuser_load_ipaccess(connector_t *connector, accessuser_t *au, time_t now)
{
  // A userid of 0 marks a user that didn't come from the database. Rules already loaded in the
  // second given by now are kept, so several calls with the same time cost one query.
  if (connector == nullptr || au == nullptr || connector->auh == nullptr || connector->auh->dbprofile == nullptr ||
      au->userid == 0 || au->access_loaded_at == now)
    return;
  AuDbh dbh(connector->auh->dbprofile);
  if (dbh.get() == nullptr)
    return;
  vbuf_t sql;
  vbuf_init0(&sql);
  vbuf_append(&sql, "SELECT ipaddress, ipwidth, ipstr FROM ");
  db_appendtablename(&sql, "quzuseraccess");
  vbuf_append(&sql, " WHERE userid=");
  vbuf_appendint(&sql, au->userid);
  vbuf_append(&sql, " AND ( connector=");
  db_appendstring(dbh.get(), &sql, connector_getname(connector));
  vbuf_append(&sql, " OR connector='*' )");
  dbresult_t *r = au_fetch(dbh.get(), &sql);
  vbuf_freeptr(&sql);
  // The old rules are dropped only once the new ones have arrived. After a failed query both the
  // list and its load time stay as they were, and the next call tries again. With no rows the list
  // stays null.
  if (r == nullptr)
    return;
  pbuf_free(au->access);
  au->access = nullptr;
  for (int i = 0; i < r->nrows; i++)
    add_access_row(au, r->rows[i], r->nfields, 0);
  au->access_loaded_at = now;
  dbresult_free(r);
}
