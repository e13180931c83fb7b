/*
 * queue_admin.cpp - look-ups and administration on queued entries:
 * listing the newest entries of a connector or of the orphan queue, query,
 * delete and reschedule by id, deleting all of a connector's entries, and
 * the search by incoming message id that modify and replace requests use.
 *
 * Every operation respects the requester: an administrator sees every
 * entry, another user only the entries whose USERNAME (or, for reports and
 * by-id requests, XUSERNAME) is its own. An entry another user owns is
 * answered as absent (7). Walks hold the connector's `queuelock` and then
 * each list's lock; an extracted entry belongs to the caller until it is
 * put back or terminated. Walks over the connector registry use a copy
 * taken under the registry's lock.
 */
#include <cstring>
#include <string>
#include <vector>

#include "queues.h"
#include "registry/registry.h"
#include "listtype.h"
#include "qe_db.h"
#include "queuetype.h"
#include "quzd.h"
#include "scoped.h"
#include "tree.h"
#include "xlog.h"
#include "xtime.h"

namespace {

// Turns a null string into an empty one, since passing null to a "%s" in the log calls is
// undefined behaviour.
const char *notnull(const char *s)
{
  return s != nullptr ? s : "";
}

// The work list of a listing holds entries that stay in their queues.
void keep_entry(void *) {}

// The walks over all connectors below use this to pass over a connector that is marked gone but
// still in the copied registry.
bool is_gone(connector_t *c)
{
  return (connector_getflags(c, 1) & CONNF2_GONE) != 0;
}

// An empty name in b matches nothing, so a requester without a user name is not taken for the
// owner of entries whose own user name is empty.
bool same(const char *a, const vbuf_t *b)
{
  return a != nullptr && b->len > 0 && strcmp(a, vbuf_notnull(b)) == 0;
}

// Lists of a connector, copied under its queuelock (lists live as long as
// the connector, so they may be used after the lock is let go).
struct list_walk_t {
  bool (*func)(list_t *list, void *arg); // true: stop
  void *arg;
  bool stopped;
};

void visit_list(void *list, void *arg)
{
  auto *w = static_cast<list_walk_t *>(arg);
  // The visitor has no way to end tree_foreach, so once func has returned true the remaining lists
  // are visited but skipped. Without this flag the next list's search would overwrite the found
  // entry with null, and an entry already taken off its list would be lost.
  if (!w->stopped && w->func(static_cast<list_t *>(list), w->arg))
    w->stopped = true;
}

// Calls func for each list of c, holding c's queuelock; stops at true.
void walk_lists(connector_t *c, bool (*func)(list_t *, void *), void *arg)
{
  list_walk_t w{func, arg, false};
  // The queuelock is taken first and stays held while func locks each list in turn. Code that
  // needs both locks must keep this order, or two threads can deadlock.
  mutex_guard hold(c->queuelock);
  if (c->queues != nullptr)
    tree_foreach(c->queues, visit_list, &w);
}

// The casts drop const because connector_isnodeid writes its verdict into the state while the list
// is being searched.
int isnodeid_step(const void *item, const void *arg)
{
  return connector_isnodeid(static_cast<QE *>(const_cast<void *>(item)), const_cast<void *>(arg));
}

// Takes the first matching entry off the list under the list's lock. Returning true ends the walk,
// so at most one entry is extracted per search.
bool extract_from_list(list_t *list, void *arg)
{
  auto *state = static_cast<isnode_t *>(arg);
  list_lock(list);
  state->qe = static_cast<QE *>(list_extractbyfunc(list, isnodeid_step, state));
  list_unlock(list);
  return state->qe != nullptr;
}

// Counterpart of the extract functions: a null conn means the entry came from the orphan queue and
// returns there. The entry must not be used after this, as another thread may take it.
void put_back(QE *qe, connector_t *conn, int saveit)
{
  if (conn != nullptr)
    connector_add_to_user(conn, qe, saveit);
  else
    orphan_add(qe, saveit);
}

} // namespace

/* ---- by id ------------------------------------------------------------------ */

int connector_isnodeid(QE *qe, void *arg)
{
  auto *state = static_cast<isnode_t *>(arg);
  xlog(XF_GENERAL + XL_DEBUG, "%s: id=%s isadmin=%d qe->id=%s\n", __func__, notnull(state->id),
       state->isadmin, qe_id_s(qe));
  if (state->id != nullptr && strcmp(state->id, qe_id_s(qe)) != 0)
    return 0;
  // Only the lowest bit of isadmin counts here: 1 or 3 passes every entry, while 2 is treated as
  // an ordinary user.
  if ((state->isadmin & 1) != 0) {
    state->yrpstatus = 0;
    return 1;
  }
  if (state->username.len == 0) {
    state->yrpstatus = 10;
    return 0;
  }
  // Either name is enough, whatever the message type. The listing is stricter: qe_matchuser_forced
  // looks at just one of the two, depending on the type.
  if (same(qe_option_get(qe, YRP_KEY_USERNAME), &state->username) ||
      (qe_xusername(qe)->len > 0 && vbuf_compare(qe_xusername(qe), &state->username) == 0)) {
    state->yrpstatus = 0;
    return 1;
  }
  state->yrpstatus = 10;
  return 0;
}

// Takes one entry out of a single connector, or out of the orphan queue when connector is null.
// The status works both ways: its incoming value is kept unless an entry with the id is met, which
// then sets 0 or 10. The caller owns the returned entry.
QE *connector_queue_extractid(connector_t *connector, const char *id, const char *username,
                              int isadmin, int *status)
{
  isnode_t state;
  memset(static_cast<void *>(&state), 0, sizeof state);
  state.id = id;
  vbuf_init0(&state.username);
  // A null username leaves the buffer empty, and connector_isnodeid then refuses each entry unless
  // the requester is an administrator.
  if (username != nullptr)
    vbuf_append(&state.username, username);
  state.isadmin = isadmin;
  state.yrpstatus = status != nullptr ? *status : 0;
  QE *qe = nullptr;
  if (connector == nullptr) {
    qe = orphans_extract(connector_isnodeid, &state);
  } else if (!qe_db_queue_internally()) {
    qe_db_extractid(connector, &state);
    qe = state.qe;
  } else {
    walk_lists(connector, extract_from_list, &state);
    qe = state.qe;
  }
  if (status != nullptr)
    *status = state.yrpstatus;
  vbuf_freeptr(&state.username);
  return qe;
}

QE *connector_queue_extractid_anywhere(const char *id, const char *username, int isadmin,
                                       int *status, connector_t **targetp,
                                       const char *connector_name)
{
  connector_t *target = nullptr;
  QE *qe = nullptr;
  if (!qe_db_queue_internally()) {
    // The store searches every connector and reports status and target.
    isnode_t state;
    memset(static_cast<void *>(&state), 0, sizeof state);
    state.id = id;
    vbuf_init0(&state.username);
    if (username != nullptr)
      vbuf_append(&state.username, username);
    state.isadmin = isadmin;
    state.yrpstatus = status != nullptr ? *status : 0;
    qe_db_extractid(connector_name != nullptr ? connector_getbyname(connector_name) : nullptr, &state);
    qe = state.qe;
    target = state.target;
    if (status != nullptr)
      *status = state.yrpstatus;
    vbuf_freeptr(&state.username);
  } else if (connector_name != nullptr) {
    target = connector_getbyname(connector_name);
    if (target == nullptr) {
      // An unknown connector name is reported as 5, which makes connector_extract give up without
      // trying the orphan queue.
      if (status != nullptr)
        *status = 5;
      return nullptr;
    }
    // The status of the search goes into a throwaway variable, so a refusal (10) does not reach
    // the caller, whose own status stays as it was.
    int ignored = 0;
    qe = connector_queue_extractid(target, id, username, isadmin, &ignored);
  } else {
    // A refusal by user is answered as plain absence.
    pbuf_t *all = connectors_snapshot();
    for (int i = 0; qe == nullptr && i < pbuf_size(all); i++) {
      auto *c = static_cast<connector_t *>(pbuf_getat(all, i));
      if (is_gone(c))
        continue;
      int ignored = 0;
      qe = connector_queue_extractid(c, id, username, isadmin, &ignored);
      if (qe != nullptr)
        target = c;
    }
    pbuf_free(all);
  }
  // A named connector is set as target before the search, so it is cleared again here: a target is
  // reported only together with an entry.
  if (qe == nullptr)
    target = nullptr;
  if (targetp != nullptr)
    *targetp = target;
  return qe;
}

// Looks in the connectors first and in the orphan queue second, even when a connector name was
// given. For an orphan *connp stays null, and that is what put_back needs to return it to the
// right queue. When nothing is returned, *status is left untouched.
QE *connector_extract(connector_t *connector, const char *id, const char *username, int isadmin,
                      int *err, int *status, connector_t **connp, const char *connector_name)
{
  (void)connector;
  xlog(XF_GENERAL + XL_DEBUG, "%s: id `%s' user `%s' isadmin %d connector `%s'\n", __func__,
       notnull(id), notnull(username), isadmin, notnull(connector_name));
  int error = 0;
  connector_t *target = nullptr;
  QE *qe = connector_queue_extractid_anywhere(id, username, isadmin, &error, &target, connector_name);
  if (err != nullptr)
    *err = error;
  if (connp != nullptr)
    *connp = nullptr;
  // An error ends the search here. Only a plain miss, with error still 0, goes on to the orphans.
  if (error != 0)
    return nullptr;
  if (qe == nullptr) {
    int ignored = 0;
    qe = connector_queue_extractid(nullptr, id, username, isadmin, &ignored);
    if (qe == nullptr)
      return nullptr;
    xlog(XF_GENERAL + XL_DEBUG, "%s: id %s found as orphan with status %d\n", __func__, qe_id_s(qe),
         YRP_STATUS_ORPHANED);
    if (status != nullptr)
      *status = YRP_STATUS_ORPHANED;
    return qe;
  }
  int st = qe_option_getint(qe, YRP_KEY_STATUS, YRP_STATUS_UNKNOWN);
  xlog(XF_GENERAL + XL_DEBUG, "%s: id %s found with status %d on connector `%s'\n", __func__,
       qe_id_s(qe), st, connector_getname(target));
  if (status != nullptr)
    *status = st;
  if (connp != nullptr)
    *connp = target;
  return qe;
}

// Reads an entry by taking it out and putting it back, so that no other thread can change or free
// it while it is copied. In the meantime it is missing from its queue, and every path after a
// successful extraction must put it back.
int connector_query(connectorchild_t *cc, const char *id, yrp_oh_t *oh, const char *username,
                    int isadmin)
{
  (void)cc;
  int status = YRP_STATUS_QUEUED;
  connector_t *conn = nullptr;
  QE *qe = connector_extract(nullptr, id, username, isadmin, nullptr, &status, &conn, nullptr);
  if (qe == nullptr) {
    xlog(XF_GENERAL + XL_DEBUG, "%s: qe not found\n", __func__);
    return 7;
  }
  xlog(XF_GENERAL + XL_DEBUG, "%s: qe %s with status %d found\n", __func__, qe_id_s(qe), status);
  if (oh != nullptr) {
    yrp_option_addint(oh, YRP_KEY_STATUS, status);
    qe_copy_to_oh(qe, oh);
  }
  put_back(qe, conn, 0); // not saved again: its stored copy is unchanged
  return 0;
}

int connector_delete_message(connectorchild_t *cc, const char *id, const char *username,
                             int isadmin)
{
  int err = 0;
  QE *qe = connector_extract(nullptr, id, username, isadmin, &err, nullptr, nullptr, nullptr);
  if (qe == nullptr)
    return 7;
  // The entry passes to the terminate call and must not be touched afterwards.
  engine_calls.connector_terminateqe2(cc, qe, CONNECTOR_EVENT_DELETE, 0, YRP_STATUS_DELETED, 0, nullptr);
  // This is 0 whenever the line is reached, because connector_extract returns no entry when it
  // sets an error.
  return err;
}

int connector_deletemessages(connector_t *connector, const char *username, int isadmin)
{
  // This check also protects the orphans: connector_queue_extractid reads a null connector as the
  // orphan queue, so the loop below would empty that instead.
  if (connector == nullptr)
    return -1;
  connectorchild_t *dummy = connector_getdummychild(connector);
  QE *qe;
  // With a null id each call takes the next entry the requester may touch, until none is left. The
  // locks are released between extraction and termination, so entries queued during the loop can
  // be deleted too.
  while ((qe = connector_queue_extractid(connector, nullptr, username, isadmin, nullptr)) != nullptr)
    engine_calls.connector_terminateqe2(dummy, qe, CONNECTOR_EVENT_DELETE, 0, YRP_STATUS_DELETED, 0, nullptr);
  return 0;
}

// Passes isadmin as 0, so even an administrator's instance gets only entries that carry its own
// user name. The entry is off its queue on return and belongs to the caller.
QE *connector_getqefromid(connectorchild_t *cc, const char *id)
{
  if (cc == nullptr)
    return nullptr;
  stack_vbuf<64> user;
  engine_calls.connector_get_username(cc, user);
  return connector_queue_extractid(cc->connector, id, user.c_str(), 0, nullptr);
}

int ct_reschedule_message(connectorthread_t *ct, int isadmin, const char *id, int delay,
                          const char *connector_name)
{
  if (ct == nullptr)
    return 7;
  xlog(XF_GENERAL + XL_DEBUG, "%s: enter id `%s' delay %d connector `%s'\n", __func__, notnull(id),
       delay, notnull(connector_name));
  int err = 0;
  connector_t *conn = nullptr;
  QE *qe = connector_extract(nullptr, id, vbuf_notnull(&ct->username), isadmin, &err, nullptr, &conn,
                             connector_name);
  if (qe == nullptr)
    return 7;
  // The delay counts from the thread's current time, not from the old hold time: at 1000.5 with a
  // delay of 60 the entry is held until 1060.5. The hold time is one of the keys that order the
  // queue, so it may change only while the entry is outside its list.
  qe->holduntil = ct->now;
  qe->holduntil.tv_sec += delay;
  // An entry without a delivery time does not gain one. Where there is one, it follows the new
  // hold time, or is removed when the delay is zero or negative.
  if (qe->deltime > 0) {
    if (delay <= 0)
      qe_option_delete(qe, YRP_KEY_DELTIME);
    else
      qe_option_replacetime(qe, YRP_KEY_DELTIME, qe->holduntil.tv_sec);
  }
  // Unlike in connector_query the entry has changed, so persistfiles is passed on to have its
  // stored copy follow that setting.
  put_back(qe, conn, persistfiles);
  return err;
}

/* ---- listing ---------------------------------------------------------------- */

int qe_matchuser_forced(QE *qe, qe_match_t *match)
{
  const char *requser = match->requser != nullptr ? match->requser : "";
  if (match->isadmin) {
    if (requser[0] == '\0')
      return 1;
    const char *u = qe_option_get(qe, YRP_KEY_USERNAME);
    return u != nullptr && strcmp(u, requser) == 0;
  }
  if (match->username.len == 0)
    return 0;
  if (qe_option_getint(qe, YRP_KEY_MSGTYPE, YRP_MSGTYPE_NORMAL) == YRP_MSGTYPE_DLR)
    return qe_xusername(qe)->len > 0 && vbuf_compare(qe_xusername(qe), &match->username) == 0;
  return same(qe_option_get(qe, YRP_KEY_USERNAME), &match->username);
}

void qe_copy_last_few(QE *qe, qe_match_t *match)
{
  if (!qe_matchuser_forced(qe, match))
    return;
  // Counts every match, including those dropped again below. With maxsize 10 and 25 matches, the
  // work list ends with 10 entries and size is 25; with maxsize 0 nothing is handed over but the
  // count is still right.
  match->size++;
  // The work list never owns the entries: they stay in their queues.
  list_insertx(match->list, qe);
  if (list_size(match->list) > match->maxsize)
    list_extractfirst(match->list);
}

// The caller must hold the list's lock, and keep it until hand_over is done, because the work list
// only points at entries that still belong to this list.
void qe_copy_last_few_list(list_t *list, qe_match_t *match)
{
  list_foreach(
      list, [](void *qe, void *m) { qe_copy_last_few(static_cast<QE *>(qe), static_cast<qe_match_t *>(m)); },
      match);
}

namespace {

int copy_last_few_orphan(connector_t *, QE *qe, void *arg)
{
  qe_copy_last_few(qe, static_cast<qe_match_t *>(arg));
  return 0;
}

// Empties the work list into the callback or, if there is none, into oh. It reads the entries
// themselves, so it must run before the locks of their queues are released.
void hand_over(qe_match_t *match)
{
  xlog(XF_GENERAL + XL_DEBUG, "%s: encoding %d qe's\n", __func__, list_size(match->list));
  QE *qe;
  while ((qe = static_cast<QE *>(list_extractfirst(match->list))) != nullptr) {
    if (match->foreach_func != nullptr)
      match->foreach_func(qe, match->foreach_arg);
    else if (match->oh != nullptr)
      qe_copy_to_oh(qe, match->oh);
  }
}

} // namespace

int connectorqueue_collect_list(connectorchild_t *cc, const char *connectorname,
                                const char *username, qe_match_t *match)
{
  match->list = list_create2(LISTTYPE_LL, nullptr, keep_entry, __func__);
  if (connectorname == nullptr) {
    orphans_foreach(copy_last_few_orphan, match, 0);
    // Must come before orphans_unlock: once the orphans are unlocked another thread could take and
    // free an entry the work list still points at.
    hand_over(match);
    orphans_unlock();
  } else {
    connector_t *c = connector_getbyname(connectorname);
    if (c == nullptr) {
      list_destroy(match->list);
      match->list = nullptr;
      return 0;
    }
    // This test uses the username argument as given, not match->requser, so a non-administrator
    // who names no user also walks all lists; qe_matchuser_forced then filters the entries.
    if (username == nullptr || username[0] == '\0') {
      // Every list of the connector, locked until the entries are handed
      // over.
      mutex_guard hold(c->queuelock);
      std::vector<list_t *> locked;
      if (c->queues != nullptr)
        tree_foreach(
            c->queues,
            [](void *l, void *a) {
              auto *v = static_cast<std::vector<list_t *> *>(a);
              list_lock(static_cast<list_t *>(l));
              v->push_back(static_cast<list_t *>(l));
            },
            &locked);
      // All lists share one work list, so maxsize limits the listing as a whole and not each list.
      // An entry from the first list may still be waiting when the last is read, which is why all
      // locks are taken before this loop.
      for (list_t *l : locked)
        qe_copy_last_few_list(l, match);
      hand_over(match);
      for (list_t *l : locked)
        list_unlock(l);
    } else {
      // The list the requesting instance's own connector keeps for that
      // user (the shared list on an incoming connector when it has none).
      connector_t *own = cc != nullptr && cc->connector != nullptr ? cc->connector : c;
      stack_vbuf<64> key(username);
      stack_vbuf<> shared(QUEUE_SHARED_KEY);
      list_t *list = nullptr;
      {
        // The queuelock covers just the look-up in the tree. The list may be used after it is
        // released, since lists live as long as their connector.
        mutex_guard hold(own->queuelock);
        if (own->queues != nullptr) {
          list = static_cast<list_t *>(tree_getvalue(own->queues, key));
          if (list == nullptr && own->type == CONNECTOR_TYPE_INCOMING)
            list = static_cast<list_t *>(tree_getvalue(own->queues, shared));
        }
      }
      if (list != nullptr) {
        list_lock(list);
        qe_copy_last_few_list(list, match);
        hand_over(match);
        list_unlock(list);
      }
    }
  }
  list_destroy(match->list);
  match->list = nullptr;
  // The number of matching entries, which can be larger than the number handed over.
  return match->size;
}

int connectorqueue_collect(connectorthread_t *ct, const char *connectorname, const char *username,
                           int maxsize, qe_match_foreach_t foreach_func, void *foreach_arg)
{
  connectorchild_t *cc = ct != nullptr ? ct->cc : nullptr;
  xlog(XF_GENERAL + XL_DEBUG, "%s: enter connector %s user %s\n", __func__, notnull(connectorname),
       notnull(username));
  qe_match_t match;
  qe_match_init(cc, &match, ct != nullptr ? &ct->now : nullptr, 0);
  match.maxsize = maxsize;
  match.isadmin = connector_havepermission(cc, 0x40);
  // A non-administrator sees its own entries, whatever user it names.
  std::string requser = match.isadmin ? notnull(username) : vbuf_notnull(&match.username);
  // The match keeps a bare pointer into requser, so the string must stay alive and unchanged until
  // the collection is finished.
  match.requser = requser.c_str();
  match.foreach_func = foreach_func;
  match.foreach_arg = foreach_arg;
  // Orphans are listed from memory in either mode; the store is asked only for a named connector.
  if (qe_db_queue_internally() || connectorname == nullptr)
    connectorqueue_collect_list(cc, connectorname, username, &match);
  else
    qe_db_collect(cc, reinterpret_cast<void *>(qe_matchuser_forced), connectorname, match.requser, &match);
  int n = match.size;
  qe_match_clear(&match);
  return n;
}

/* ---- search by incoming message id ------------------------------------------ */

int queue_match(QE *qe, qe_match_t *match)
{
  xlog(XF_GENERAL + XL_DEBUG2, "%s: check qe %s\n", __func__, qe_id_s(qe));
  if (qe_option_getint(qe, YRP_KEY_MSGTYPE, YRP_MSGTYPE_NORMAL) == YRP_MSGTYPE_RAW) {
    xlog(XF_GENERAL + XL_DEBUG2, "%s: return 0 at %d\n", __func__, __LINE__);
    return 0;
  }
  const char *idin = qe_option_get(qe, YRP_KEY_MESSAGEIDIN);
  if (idin != nullptr) {
    if (match->id == nullptr || strcmp(idin, match->id) != 0) {
      xlog(XF_GENERAL + XL_DEBUG2, "%s: return 0 at %d\n", __func__, __LINE__);
      return 0;
    }
  } else if ((match->flags & 0x04) != 0) {
    xlog(XF_GENERAL + XL_DEBUG2, "%s: return 0 at %d\n", __func__, __LINE__);
    return 0;
  }
  if (match->requser != nullptr && match->requser[0] != '\0' && !match->isadmin) {
    // A request on behalf of a user sees only that user's entries.
    const char *u = qe_option_get(qe, YRP_KEY_USERNAME);
    if (u == nullptr || strcmp(u, match->requser) != 0)
      return 0;
  }
  const char *dest = qe_option_get(qe, YRP_KEY_DESTADDR);
  // The destination rules an entry out only when both sides have one and they differ; a missing
  // value on either side is let through.
  if (match->dest != nullptr && dest != nullptr && strcmp(dest, match->dest) != 0) {
    xlog(XF_GENERAL + XL_DEBUG2, "%s: return 0 at %d\n", __func__, __LINE__);
    return 0;
  }
  const char *source = qe_option_get(qe, YRP_KEY_SOURCEADDR);
  // A request without a source accepts any. If the request has one and the entry has none, flag
  // 0x08 decides: with flags 0 the entry passes, with 0x08 it is refused.
  if (match->source != nullptr) {
    if ((source != nullptr && strcmp(source, match->source) != 0) ||
        (source == nullptr && (match->flags & 0x08) != 0)) {
      xlog(XF_GENERAL + XL_DEBUG2, "%s: return 0 at %d\n", __func__, __LINE__);
      return 0;
    }
  }
  xlog(XF_GENERAL + XL_DEBUG2, "%s: qe %s matches\n", __func__, qe_id_s(qe));
  return 1;
}

namespace {

int queue_match_step(const void *item, const void *arg)
{
  return queue_match(static_cast<QE *>(const_cast<void *>(item)),
                     static_cast<qe_match_t *>(const_cast<void *>(arg)));
}

bool match_in_list(list_t *list, void *arg)
{
  auto *match = static_cast<qe_match_t *>(arg);
  list_lock(list);
  match->qe = static_cast<QE *>(list_extractbyfunc(list, queue_match_step, match));
  list_unlock(list);
  return match->qe != nullptr;
}

} // namespace

// Takes the first match off its queue and leaves it in match->qe, with its connector in
// match->target; the caller then owns the entry. Connectors are tried in registry order, so with
// several matches the earliest connector wins.
void connector_find_qe(qe_match_t *match)
{
  if (match == nullptr)
    return;
  // Clears any earlier result, since a leftover pointer would stop the loop at once and pass for a
  // hit.
  match->qe = nullptr;
  pbuf_t *all = connectors_snapshot();
  for (int i = 0; match->qe == nullptr && i < pbuf_size(all); i++) {
    auto *c = static_cast<connector_t *>(pbuf_getat(all, i));
    if (is_gone(c))
      continue;
    walk_lists(c, match_in_list, match);
    if (match->qe != nullptr)
      match->target = c;
  }
  pbuf_free(all);
  // The store is searched only after the queues in memory had no match.
  if (match->qe == nullptr)
    qe_db_find(match);
  xlog(XF_GENERAL + XL_DEBUG, "%s: leave with qe `%s'\n", __func__,
       match->qe != nullptr ? qe_id_s(match->qe) : "");
}
