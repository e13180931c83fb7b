/*
 * kwsession.cpp - keyword sessions: a source and destination address pair
 * whose replies follow the route target the session was opened with.
 *
 * A session owns its target, its two addresses, its legacy file name and
 * its 16-byte record key (uuid). Freeing may first remove the stored copy,
 * so that a session ended on purpose does not come back at the next start.
 */
#include "kwsession.h"

#include <unistd.h>

#include <cstdlib>
#include <map>
#include <string>
#include <utility>

#include "quzd.h"
#include "scoped.h"
#include "spool.h"
#include "storedb.h"
#include "xlog.h"
#include "xtime.h"

// The zeroed allocation is what gives a new session a null target, filename and uuid, no holds and
// no unlinked mark; the other functions count on those starting values. The two address buffers
// need their own initialisation on top of that.
kwsession_t *kwsession_create0(void)
{
  auto *s = static_cast<kwsession_t *>(kjo_calloc(1, sizeof(kwsession_t)));
  vbuf_init0(&s->sourceaddr);
  vbuf_init0(&s->destaddr);
  return s;
}

kwsession_t *kwsession_create(const char *sourceaddr, const char *destaddr)
{
  kwsession_t *s = kwsession_create0();
  vbuf_append(&s->sourceaddr, sourceaddr);
  vbuf_append(&s->destaddr, destaddr);
  return s;
}

// Releases the session's memory but leaves the map and the lock alone, so a listed session has to
// be taken out of the map by the caller, as unlink_session and kwsession_expire_internal do. With
// removeit 0 the stored copy stays, which suits reloads and shutdown.
void kwsession_free2(kwsession_t *session, int removeit)
{
  if (session == nullptr)
    return;
  // The removal is handed the whole session, so it has to come before the frees below.
  if (removeit)
    kwsession_db_remove(session);
  routetarget_free(session->target);
  vbuf_freeptr(&session->sourceaddr);
  vbuf_freeptr(&session->destaddr);
  kjo_free(session->filename);
  kjo_free(session->uuid);
  kjo_free(session);
}

void kwsession_free(kwsession_t *session)
{
  kwsession_free2(session, 1);
}

/* ---- the session list ------------------------------------------------------
 *
 * One map from (source, destination) to the live session of that pair,
 * under one mutex that also guards busy counts, expiry times and the
 * unlinked marks. A session taken out of the map while a decision holds it
 * is marked unlinked and freed by whichever release drops its last hold.
 */

namespace {

using session_key = std::pair<std::string, std::string>;

// The mutex is made on the first call, and C++ runs that initialisation once even when several
// threads arrive together, so locking works before kwsessions_init has run.
mutex_t *session_lock()
{
  static mutex_t *m = mutex_create2("kwsessions");
  return m;
}

// Null until kwsessions_init or the first add creates the map, and null again after
// kwsessions_shutdown. Functions that read it check for null under the lock.
std::map<session_key, kwsession_t *> *sessions;

// Built from the session's own addresses, so these must not change while the session is in the
// map: unlink_session rebuilds the key to erase it and would miss the entry.
session_key key_of(const kwsession_t *s)
{
  return {std::string(vbuf_notnull(&s->sourceaddr), s->sourceaddr.len),
          std::string(vbuf_notnull(&s->destaddr), s->destaddr.len)};
}

// Takes a session out of the list under the lock: freed now (its stored
// copy removed when removeit) unless a decision still holds it.
void unlink_session(kwsession_t *s, int removeit)
{
  // The key is read from the session, so the erase has to come before any free. It also
  // invalidates the caller's iterator to this entry.
  sessions->erase(key_of(s));
  if (s->busy > 0) {
    // drop_hold later frees with removeit 0, so the stored copy has to be removed here or it would
    // outlive the session.
    if (removeit)
      kwsession_db_remove(s);
    s->unlinked = 1;
    return;
  }
  kwsession_free2(s, removeit);
}

// Drops one hold under the lock; frees an unlinked session at its last.
void drop_hold(kwsession_t *s)
{
  // The session must be treated as gone after this call. With two holds on an unlinked session,
  // the first release takes busy from 2 to 1 and keeps it, the second reaches 0 and frees it; a
  // session still in the map stays there at 0.
  if (s->busy > 0)
    s->busy--;
  if (s->unlinked && s->busy == 0)
    kwsession_free2(s, 0);
}

// Sessions left by an older release in kwsessions.dat: records of eleven
// lines and then one out name per line up to an empty line. The file is
// deleted once read.
void kwsessions_load_datfile()
{
  // Without a configured directory the file is looked for in the current one.
  std::string path = std::string(quzdir != nullptr ? quzdir : ".") + "/kwsessions.dat";
  FILE *fp = fopen(path.c_str(), "r");
  if (fp == nullptr)
    return;
  xlog(XF_GENERAL + XL_DEBUG, "%s: Loading sessions from %s.\n", "kwsessions_load", path.c_str());
  vbuf_t line;
  vbuf_init0(&line);
  time_t now = xgetsecs2(__func__);
  for (;;) {
    std::string fields[11];
    bool complete = true;
    for (auto &f : fields) {
      if (vbuf_gets(&line, fp) < 0) {
        complete = false;
        break;
      }
      f.assign(vbuf_notnull(&line), line.len);
      while (!f.empty() && (f.back() == '\n' || f.back() == '\r'))
        f.pop_back();
    }
    // A record cut short by the end of the file is dropped whole; this is also the normal way out
    // of the loop.
    if (!complete)
      break;
    kwsession_t *s = kwsession_create(fields[0].c_str(), fields[1].c_str());
    // Parsed as a 64-bit number because epoch seconds outgrow the int that atoi returns.
    s->expires = static_cast<time_t>(strtoll(fields[2].c_str(), nullptr, 10));
    s->target = routetarget_create();
    s->target->lb = atoi(fields[4].c_str());
    s->target->indexlastout = atoi(fields[5].c_str());
    vbuf_append(&s->target->username, fields[9].c_str());
    s->lifetime = atoi(fields[10].c_str());
    // The last record may end with the file instead of an empty line.
    while (vbuf_gets(&line, fp) >= 0) {
      std::string out(vbuf_notnull(&line), line.len);
      while (!out.empty() && (out.back() == '\n' || out.back() == '\r'))
        out.pop_back();
      if (out.empty())
        break;
      rle_addout(s->target, out.c_str(), nullptr);
    }
    if (s->expires < now) {
      xlog(XF_GENERAL + XL_DEBUG, "%s: expired %s -> %s, skipping\n", "kwsessions_load", fields[0].c_str(),
           fields[1].c_str());
      // Nothing has been stored for this session yet, so there is no copy to remove.
      kwsession_free2(s, 0);
    } else if (pbuf_size(s->target->outs) == 0) {
      xlog(XF_GENERAL + XL_WARNING, "%s: No connectors found, session discarded, sourceaddr=%s, destaddr=%s\n",
           "kwsessions_load", fields[0].c_str(), fields[1].c_str());
      kwsession_free2(s, 0);
    } else {
      // Hands the session over, and takes the lock itself, which is why this loader runs without
      // holding it. A session already listed for the same pair is replaced.
      kwsessions_add_entry(s);
    }
  }
  vbuf_freeptr(&line);
  fclose(fp);
  unlink(path.c_str());
}

} // namespace

int kwsessions_init(void)
{
  xlog(XF_GENERAL + XL_DEBUG, "%s: enter\n", __func__);
  {
    mutex_guard guard(session_lock());
    if (sessions == nullptr)
      sessions = new std::map<session_key, kwsession_t *>();
  }
  return kwsession_db_init();
}

int kwsessions_count(void)
{
  mutex_guard guard(session_lock());
  return sessions != nullptr ? static_cast<int>(sessions->size()) : 0;
}

// Returns the session with one hold added, which the caller gives back through
// kwsession_release_internal or kwsession_update_internal. Both addresses must be non-null, since
// they are turned into strings for the lookup.
kwsession_t *kwsession_find_internal(const char *sourceaddr, const char *destaddr)
{
  mutex_guard guard(session_lock());
  if (sessions == nullptr) {
    xlog(XF_GENERAL + XL_DEBUG, "%s: We have no sessions at all yet!\n", __func__);
    return nullptr;
  }
  xlog(XF_GENERAL + XL_DEBUG, "%s: source=%s dest=%s %d sessions active\n", __func__, sourceaddr, destaddr,
       static_cast<int>(sessions->size()));
  auto it = sessions->find({sourceaddr, destaddr});
  if (it == sessions->end()) {
    xlog(XF_GENERAL + XL_DEBUG, "%s: no valid session\n", __func__);
    return nullptr;
  }
  kwsession_t *s = it->second;
  // A session is still good in the very second it expires: with expires 1000 it is found at 1000
  // and refused at 1001. An expired one is dropped here without waiting for the next sweep.
  if (s->expires < xgetsecs2(__func__)) {
    xlog(XF_GENERAL + XL_INFO, "%s: expired source=%s\n", __func__, sourceaddr);
    unlink_session(s, 1);
    return nullptr;
  }
  // The hold is taken under the same lock as the lookup, so no other thread can free the session
  // in between.
  s->busy++;
  xlog(XF_GENERAL + XL_DEBUG, "%s: found valid session\n", __func__);
  return s;
}

// Opens or renews the session of a pair. An idle one is reused with a new target and lifetime, a
// held one is replaced. The result carries no hold, unlike that of kwsession_find_internal, so it
// must not be released.
kwsession_t *kwsession_add_internal(const char *sourceaddr, const char *destaddr, const routetarget_t *target,
                                    int lifetime)
{
  mutex_guard guard(session_lock());
  if (sessions == nullptr)
    sessions = new std::map<session_key, kwsession_t *>();
  auto it = sessions->find({sourceaddr, destaddr});
  kwsession_t *s = nullptr;
  if (it != sessions->end() && it->second->busy == 0) {
    xlog(XF_GENERAL + XL_DEBUG, "%s: Update an existing session for %s/%s\n", __func__, sourceaddr, destaddr);
    s = it->second;
  } else {
    // A session a decision still holds keeps its target until released;
    // a new one takes its place.
    if (it != sessions->end())
      unlink_session(it->second, 1);
    xlog(XF_GENERAL + XL_DEBUG, "%s: Creating a new session for %s/%s\n", __func__, sourceaddr, destaddr);
    s = kwsession_create(sourceaddr, destaddr);
    // The old entry has been erased by now; emplace would otherwise leave it in place and not list
    // the new session.
    sessions->emplace(key_of(s), s);
  }
  s->lifetime = lifetime;
  s->expires = xgetsecs2(__func__) + lifetime;
  routetarget_free(s->target);
  s->target = routetarget_dup(target);
  if (persistfiles)
    kwsession_save(s);
  return s;
}

// Saves the session if files are kept up to date, then gives back the caller's hold, so the
// pointer must not be used afterwards.
int kwsession_update_internal(kwsession_t *session)
{
  mutex_guard guard(session_lock());
  // An unlinked session has lost its place in the list; saving it could bring it back at the next
  // start.
  if (persistfiles && !session->unlinked)
    kwsession_save(session);
  drop_hold(session);
  return 0;
}

int kwsession_release_internal(kwsession_t *session)
{
  mutex_guard guard(session_lock());
  drop_hold(session);
  return 0;
}

// Sweeps out idle sessions past their expiry, together with their stored copies, and returns how
// many went. Held ones are passed over and left to a later sweep or lookup.
int kwsession_expire_internal(time_t now)
{
  mutex_guard guard(session_lock());
  if (sessions == nullptr)
    return 0;
  int count = 0;
  for (auto it = sessions->begin(); it != sessions->end();) {
    kwsession_t *s = it->second;
    if (s->busy <= 0 && s->expires < now) {
      // Erasing by iterator gives the next position to go on from, which unlink_session, erasing
      // by key, would not.
      it = sessions->erase(it);
      kwsession_free2(s, 1);
      count++;
    } else {
      ++it;
    }
  }
  return count;
}

kwsession_t *kwsession_find(const char *sourceaddr, const char *destaddr)
{
  if (sourceaddr == nullptr || destaddr == nullptr)
    return nullptr;
  return kwsession_db_find(sourceaddr, destaddr);
}

void kwsession_add(const char *sourceaddr, const char *destaddr, const routetarget_t *target, int lifetime)
{
  if (sourceaddr == nullptr || destaddr == nullptr)
    return;
  xlog(XF_GENERAL + XL_DEBUG, "%s: source=%s dest=%s\n", __func__, sourceaddr, destaddr);
  kwsession_db_add(sourceaddr, destaddr, target, lifetime);
}

void kwsession_update(kwsession_t *session)
{
  if (session == nullptr)
    return;
  {
    // The lock covers just the new expiry and is let go before the next call, because
    // kwsession_update_internal takes the same mutex itself.
    mutex_guard guard(session_lock());
    session->expires = xgetsecs2(__func__) + session->lifetime;
  }
  kwsession_db_update(session);
}

void kwsession_release(kwsession_t *session)
{
  if (session != nullptr)
    kwsession_db_release(session);
}

void kwsessions_expire(void)
{
  int count = kwsession_db_expire(xgetsecs2(__func__));
  if (count > 0)
    xlog(XF_GENERAL + XL_INFO, "%s: %d expired\n", __func__, count);
}

int kwsession_save(kwsession_t *session)
{
  return kwsession_db_save(session);
}

// A failed save does not stop the rest; the result is the last non-zero code, or 0 when every save
// succeeded.
int kwsessions_save_all(void)
{
  mutex_guard guard(session_lock());
  int rc = 0;
  if (sessions != nullptr)
    for (auto &kv : *sessions) {
      int r = kwsession_save(kv.second);
      if (r != 0)
        rc = r;
    }
  return rc;
}

// Takes the session over in either case: it is listed, or freed with -1 when its target has no
// outs, so a caller must not touch it afterwards. A session with no target at all is accepted.
int kwsessions_add_entry(kwsession_t *session)
{
  if (session == nullptr)
    return -1;
  if (session->target != nullptr && pbuf_size(session->target->outs) == 0) {
    xlog(XF_GENERAL + XL_WARNING, "%s: No connectors found, session %s -> %s discarded\n", __func__,
         vbuf_notnull(&session->sourceaddr), vbuf_notnull(&session->destaddr));
    kwsession_free2(session, 0);
    return -1;
  }
  xlog(XF_GENERAL + XL_DEBUG2, "%s: storing session %s -> %s\n", __func__, vbuf_notnull(&session->sourceaddr),
       vbuf_notnull(&session->destaddr));
  mutex_guard guard(session_lock());
  if (sessions == nullptr)
    sessions = new std::map<session_key, kwsession_t *>();
  auto it = sessions->find(key_of(session));
  // The earlier session of the pair leaves the list first, since emplace does not overwrite. Its
  // stored copy is left alone.
  if (it != sessions->end())
    unlink_session(it->second, 0);
  sessions->emplace(key_of(session), session);
  return 0;
}

int kwsessions_load(void)
{
  xlog(XF_GENERAL + XL_DEBUG, "%s: enter\n", __func__);
  int rc = kwsession_db_loadall();
  // Returning here leaves kwsessions.dat unread and undeleted, so its sessions are still there for
  // another attempt.
  if (rc != 0)
    return rc;
  xlog(XF_GENERAL + XL_DEBUG, "%s: loaded %d records\n", __func__, kwsessions_count());
  kwsessions_load_datfile();
  return 0;
}

void kwsessions_shutdown(void)
{
  xlog(XF_GENERAL + XL_DEBUG, "%s: enter\n", __func__);
  {
    mutex_guard guard(session_lock());
    if (sessions != nullptr) {
      // With persistfiles set, adds and updates have already saved their sessions; without it,
      // this is where they get written. The frees below pass 0 so that the stored copies survive
      // for the next start.
      if (!persistfiles)
        xlog(XF_GENERAL + XL_DEBUG, "%s: Flushing %d sessions.\n", __func__, static_cast<int>(sessions->size()));
      xlog(XF_GENERAL + XL_DEBUG, "%s: Clearing all sessions\n", __func__);
      for (auto &kv : *sessions) {
        if (!persistfiles)
          kwsession_save(kv.second);
        // A session still held is left to its holder's release.
        if (kv.second->busy > 0)
          kv.second->unlinked = 1;
        else
          kwsession_free2(kv.second, 0);
      }
      delete sessions;
      // Later calls then find no list. A holder's release still works, as drop_hold needs the
      // session and not the map.
      sessions = nullptr;
    }
  }
  // Comes last because the saves above still need the store.
  kwsession_db_shutdown();
}

/* ---- legacy spool files and the XML export ---- */

namespace {

// The text after "key: " when line holds that key, else NULL.
const char *value_of(const std::string &line, const char *key)
{
  size_t n = strlen(key);
  if (line.compare(0, n, key) != 0 || line.size() < n + 2 || line[n] != ':' || line[n + 1] != ' ')
    return nullptr;
  return line.c_str() + n + 2;
}

int hexval(char c)
{
  if (c >= '0' && c <= '9')
    return c - '0';
  if (c >= 'a' && c <= 'f')
    return c - 'a' + 10;
  if (c >= 'A' && c <= 'F')
    return c - 'A' + 10;
  return -1;
}

// "set" value: option number, one separator, the value in hexadecimal.
// False for a line that does not have that form.
bool parse_set(kwsession_t *s, const char *text)
{
  char *end = nullptr;
  // Base 0 accepts decimal, 0x hexadecimal and octal with a leading 0.
  long key = strtol(text, &end, 0);
  if (end == text || key <= 0 || key > 0xFFFF || *end == '\0')
    return false;
  const char *hex = end + 1;
  std::string value;
  for (const char *p = hex; p[0] != '\0'; p += 2) {
    int hi = hexval(p[0]);
    // An odd digit at the end has no partner and makes the line invalid; the check also keeps p +=
    // 2 from stepping over the terminator.
    int lo = p[1] != '\0' ? hexval(p[1]) : -1;
    if (hi < 0 || lo < 0)
      return false;
    value.push_back(static_cast<char>(hi * 16 + lo));
  }
  xlog(XF_GENERAL + XL_DEBUG2, "%s: session %s -> %s sets key %d to %.*s\n", "kwsession_load",
       vbuf_notnull(&s->sourceaddr), vbuf_notnull(&s->destaddr), static_cast<int>(key),
       static_cast<int>(value.size()), value.data());
  if (s->target->options == nullptr)
    s->target->options = pbuf_create(4, 0, yrp_option_free);
  pbuf_append(s->target->options,
              yrp_option_create_string(static_cast<int>(key), value.data(), static_cast<int>(value.size())));
  return true;
}

} // namespace

// Any open file yields a session, even an empty one: missing lines keep the defaults of an hour's
// lifetime and unknown lines are skipped. The caller closes fp and owns the result.
kwsession_t *kwsession_read(FILE *fp)
{
  if (fp == nullptr)
    return nullptr;
  kwsession_t *s = kwsession_create0();
  s->target = routetarget_create();
  s->lifetime = 3600;
  s->expires = xgetsecs2("kwsession_load") + 3600;
  vbuf_t line;
  vbuf_init0(&line);
  while (vbuf_gets(&line, fp) >= 0) {
    std::string text(vbuf_notnull(&line), line.len);
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r'))
      text.pop_back();
    // Logged under the loader's name, as the lines of one load.
    xlog(XF_GENERAL + XL_DEBUG2, "%s: read: %s\n", "kwsession_load", text.c_str());
    const char *v;
    int n = 0;
    time_t t = 0;
    if ((v = value_of(text, "sourceaddr")) != nullptr) {
      // Replaces the address, so with repeated lines the last one counts.
      vbuf_freeptr(&s->sourceaddr);
      vbuf_init0(&s->sourceaddr);
      vbuf_append(&s->sourceaddr, v);
    } else if ((v = value_of(text, "destaddr")) != nullptr) {
      vbuf_freeptr(&s->destaddr);
      vbuf_init0(&s->destaddr);
      vbuf_append(&s->destaddr, v);
    } else if (persist_parsetime(text.c_str(), "expires", &t)) {
      s->expires = t;
    } else if (persist_parseint(text.c_str(), "lb", &n)) {
      s->target->lb = n;
    } else if ((v = value_of(text, "username")) != nullptr) {
      vbuf_append(&s->target->username, v);
    } else if (persist_parseint(text.c_str(), "lifetime", &n)) {
      s->lifetime = n;
    } else if ((v = value_of(text, "out")) != nullptr) {
      rle_addout(s->target, v, nullptr);
    } else if ((v = value_of(text, "set")) != nullptr) {
      // The result is ignored, so a malformed option is skipped and the rest of the session still
      // loads.
      parse_set(s, v);
    }
  }
  vbuf_freeptr(&line);
  return s;
}

int kwsession_load(const char *path, dirinfo_t *node)
{
  FILE *fp = path != nullptr ? fopen(path, "r") : nullptr;
  if (fp == nullptr) {
    xlog(XF_GENERAL + XL_DEBUG, "%s: could not open kwsession entry file %s\n", __func__, path != nullptr ? path : "");
    return 0;
  }
  xlog(XF_GENERAL + XL_DEBUG2, "%s: loading kwsession entry from file %s\n", __func__, path);
  kwsession_t *s = kwsession_read(fp);
  fclose(fp);
  // The file is read once: the session lives on in memory and in the
  // store, so the spool copy goes whether or not the session was kept.
  s->dirinfo = node;
  kwsessions_add_entry(s);
  dirinfo_unlink(node, path);
  periodic_log("loaded keyword session", nullptr);
  return 0;
}

void kwsession_export(FILE *fp)
{
  xlog(XF_GENERAL + XL_DEBUG, "%s: enter\n", __func__);
  if (fp == nullptr)
    return;
  const routing_calls_t *calls = routing_calls();
  // Held for the whole export, so no session can be freed or changed under the lock while it is
  // being written.
  mutex_guard guard(session_lock());
  if (sessions == nullptr)
    return;
  vbuf_t buf;
  vbuf_init0(&buf);
  for (auto &kv : *sessions) {
    const kwsession_t *s = kv.second;
    // One buffer serves all sessions; resetting its length starts the next record, and each goes
    // out in a single write.
    buf.len = 0;
    vbuf_append(&buf, "<keywordsession>\n");
    persist_appendxml_int(&buf, "id", s->id);
    persist_appendxml_int(&buf, "lifetime", s->lifetime);
    persist_appendxml_time(&buf, "expires", s->expires);
    persist_appendxml_vbuf(&buf, "sourceaddr", &s->sourceaddr);
    persist_appendxml_vbuf(&buf, "destaddr", &s->destaddr);
    if (s->target != nullptr) {
      persist_appendxml_vbuf(&buf, "username", &s->target->username);
      for (int i = 0; i < pbuf_size(s->target->outs); i++) {
        auto *c = static_cast<connector_t *>(pbuf_getat(s->target->outs, i));
        if (c != nullptr && calls->getname != nullptr)
          persist_appendxml_string(&buf, "out", calls->getname(c));
      }
      for (int i = 0; s->target->options != nullptr && i < pbuf_size(s->target->options); i++) {
        auto *o = static_cast<const yrp_option_t *>(pbuf_getat(s->target->options, i));
        if (o == nullptr)
          continue;
        vbuf_append(&buf, " <set>\n");
        persist_appendxml_int(&buf, "key", o->key);
        // Option values may hold arbitrary bytes, which hexadecimal carries through XML unharmed.
        persist_appendxml_vbuf_hex(&buf, "value", &o->vbuf);
        vbuf_append(&buf, " </set>\n");
      }
    }
    vbuf_append(&buf, "</keywordsession>\n");
    fwrite(vbuf_notnull(&buf), 1, buf.len, fp);
  }
  vbuf_freeptr(&buf);
}
