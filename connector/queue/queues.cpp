/*
 * queues.cpp - the connector queues: enqueue of routed entries, insertion
 * and restore, the dequeue of a sending instance, and queue sizes.
 *
 * A connector's `queues` tree maps a user-name key to an AVL list in queue
 * order (QPRIORITY, hold time, retry offset, id). The shared key " " holds
 * everything not meant for one bound user; on an incoming connector an
 * entry for a user (and for no chosen instance) waits under that user's
 * name, where only an instance bound as that user takes it. Lists are
 * made on first use and live as long as the connector.
 *
 * With the message-store service as back end the store itself is the
 * queue: entries then reach the lists only when they are kept in memory
 * on purpose (flag 0x40), and a dequeue that finds nothing in the lists
 * asks the store.
 *
 * Locks, in this order: the instance's condition lock (held across a
 * whole dequeue, so that an insertion's wake-up cannot slip between the
 * look and the wait), the connector's `queuelock` (the key tree only), a
 * list's own lock, a mail-domain record's lock.
 *
 * Wake-ups: an insertion wakes only the instances that wait and can take
 * the entry (those that read its list; the chosen instance alone for an
 * entry with INSTANCE). An instance waits from the start of a dequeue
 * (`queue_waiting` set before the look) until that dequeue finds an entry
 * or an insertion wakes it; the first insertion after the look takes the
 * flag, so a burst of entries costs one wake-up, and the dequeue that
 * follows sees them all. No wake-up is lost: the flag is set before the
 * look takes the key tree's and the list's locks, and the insertion reads
 * it after it let go of the same locks, so either the look finds the entry
 * or the insertion finds the flag. While a dequeue that will wait on the
 * condition is still looking, the insertion only takes the flag: the
 * dequeue then skips its wait, and the inserting thread never queues up
 * behind the look for the condition lock.
 *
 * A reader that queues the entries of a burst of requests (ct_burst_begin)
 * holds the wake-ups back and gives them once at the end of the burst,
 * before it waits for more input: a burst of entries then costs one
 * wake-up of each waiting instance instead of one per entry, and no entry
 * waits longer than the burst it came in with.
 *
 * Such a reader may also hold the saves of the new entries it queues
 * (queue_saves_hold): an entry is then kept aside, in no list, until its
 * burst writes the stored copies of all of them in one write and only
 * then inserts them; this happens before any answer of the burst leaves.
 * An entry is never in a list before its copy is stored, so its delete
 * (after delivery) cannot come before its save. When the write fails,
 * the entries are dropped as a failed single save drops one, and each
 * answer that had accepted one is turned into the protocol's refusal.
 */
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "queues.h"
#include "accessuser.h"
#include "buff.h"
#include "registry/registry.h"
#include "intake/intake.h"
#include "dlrtype.h"
#include "domain.h"
#include "dynconf3.h"
#include "kwstore.h"
#include "listtype.h"
#include "qe_db.h"
#include "queuetype.h"
#include "quzd.h"
#include "routelog.h"
#include "scoped.h"
#include "qe_holder.h"
#include "threadtype.h"
#include "url.h"
#include "xlog.h"
#include "xtime.h"

namespace {

const char *label(const connectorchild_t *cc)
{
  return cc != nullptr && cc->nameno != nullptr ? cc->nameno : "";
}

const char *name_of(const connector_t *c)
{
  return c != nullptr && c->name != nullptr ? c->name : "";
}

void release_entry(void *qe)
{
  qe_free2(static_cast<QE *>(qe), 0);
}

void set_shared_key(vbuf_t *key)
{
  vbuf_init(key);
  vbuf_append(key, QUEUE_SHARED_KEY);
}

// The key an entry is queued under on connector c.
void entry_key(const connector_t *c, const QE *qe, vbuf_t *key)
{
  if (c->type == CONNECTOR_TYPE_INCOMING && qe->instance < 0 && qe_xusername(qe)->len > 0) {
    vbuf_init(key);
    vbuf_appendbuf(key, qe_xusername(qe));
    return;
  }
  set_shared_key(key);
}

// The key an instance reads under: its logged-in user, else " ".
void instance_key(connectorchild_t *cc, vbuf_t *key)
{
  engine_calls.connector_get_username(cc, key);
  if (key->len == 0)
    set_shared_key(key);
}

bool is_shared_key(const vbuf_t *key)
{
  return vbuf_strcmp(key, QUEUE_SHARED_KEY) == 0;
}

// States of `queue_waiting`.
enum : int {
  QW_BUSY = 0,    // its last dequeue found an entry: it will look again by itself
  QW_WAITING = 1, // found nothing: an insertion wakes it (cc_wakeup)
  QW_LOOKING = 2  // in a dequeue that waits on the condition when it finds nothing
};

int waiting_state(connectorchild_t *cc)
{
  return __atomic_load_n(&cc->queue_waiting, __ATOMIC_SEQ_CST);
}

// Wakes cc for a new entry when it waits for one.
void wake_for_entry(connectorchild_t *cc)
{
  if (waiting_state(cc) == QW_BUSY)
    return;
  int was = __atomic_exchange_n(&cc->queue_waiting, QW_BUSY, __ATOMIC_SEQ_CST);
  if (was == QW_BUSY)
    return;
  __atomic_add_fetch(&cc->queue_wakeups, 1, __ATOMIC_RELAXED);
  if (was == QW_WAITING)
    engine_calls.cc_wakeup(cc, CC_EVENT_ENTRY_IN_QUEUE);
}

// Every instance reads the shared list; a user's list is read only by the
// instances logged in as that user.
bool reads_list(connectorchild_t *cc, const vbuf_t *key)
{
  if (is_shared_key(key))
    return true;
  mutex_guard hold(cc->userlock);
  return vbuf_compare(&cc->username, key) == 0;
}

// Wakes the instances of c that wait and read the list of key (all that
// wait when key is NULL: the store decides who takes a stored entry).
void wake_readers(connector_t *c, const vbuf_t *key)
{
  int n = c->children != nullptr ? pbuf_size(c->children) : 0;
  for (int i = 0; i < n; i++) {
    connectorchild_t *cc = connector_getchild(c, i);
    if (cc == nullptr || waiting_state(cc) == QW_BUSY)
      continue;
    if (key == nullptr || reads_list(cc, key))
      wake_for_entry(cc);
  }
}

// Wake-ups held back on this thread while it reads a burst: the lists
// (connector and key; no key: every waiting reader) and the chosen
// instances that got entries, each once.
struct held_wakeups {
  bool on = false;
  std::vector<std::pair<connector_t *, std::string>> lists;
  std::vector<connector_t *> stores;
  std::vector<connectorchild_t *> chosen;
};
thread_local held_wakeups t_held;

// The new entries of a burst whose saves are held (queue_saves_hold), in
// order, each with the instance it goes to and the answer that accepted
// it (set when the driver hands that answer over).
struct held_save {
  connectorchild_t *cc;
  QE *qe;
  const void *answer;
};
struct held_saves {
  bool on = false;
  void (*refuse)(void *ctx, void *answer) = nullptr;
  void *ctx = nullptr;
  std::vector<held_save> entries;
};
thread_local held_saves t_saves;

// Entries held beyond this many are written before the next is taken, so
// that a long burst does not keep many entries out of their queues.
constexpr size_t kHeldSaves = 64;

// Wakes the readers of key on c now, or once at the end of the burst.
void wake_or_hold(connector_t *c, const vbuf_t *key)
{
  if (!t_held.on) {
    wake_readers(c, key);
    return;
  }
  if (key == nullptr) {
    for (connector_t *held : t_held.stores)
      if (held == c)
        return;
    t_held.stores.push_back(c);
    return;
  }
  std::string k(vbuf_notnull(key), key->len);
  for (const auto &held : t_held.lists)
    if (held.first == c && held.second == k)
      return;
  t_held.lists.emplace_back(c, std::move(k));
}

void wake_or_hold(connectorchild_t *cc)
{
  if (!t_held.on) {
    wake_for_entry(cc);
    return;
  }
  for (connectorchild_t *held : t_held.chosen)
    if (held == cc)
      return;
  t_held.chosen.push_back(cc);
}

// The list of key on c, made when create is set and it does not exist.
list_t *queue_list(connector_t *c, const vbuf_t *key, bool create, connectorchild_t *cc)
{
  if (c == nullptr || c->queuelock == nullptr)
    return nullptr;
  list_t *list = nullptr;
  bool made = false;
  {
    mutex_guard hold(c->queuelock);
    if (c->queues == nullptr && create)
      c->queues = tree_create(PBUF_NOFREE);
    list = c->queues != nullptr ? static_cast<list_t *>(tree_getvalue(c->queues, key)) : nullptr;
    if (list == nullptr && create) {
      list = list_create2(LISTTYPE_AVL_TOVRA, queuecompare, release_entry, __func__);
      tree_setvalue(c->queues, key, list);
      made = true;
    }
  }
  if (made)
    CCLOG(cc, XL_DEBUG, "creating new queue list at %p for user `%s'", static_cast<void *>(list),
          vbuf_notnull(key));
  return list;
}

// The two lists an instance takes from: its own (or the shared one) and,
// on an incoming connector whose user has a list of its own, the shared
// list after it. Both are looked up under one hold of the key tree's lock,
// which every insertion and every look of the connector takes.
void instance_lists(connectorchild_t *cc, list_t **first, list_t **second)
{
  connector_t *c = cc->connector;
  *first = *second = nullptr;
  stack_vbuf<64> key;
  instance_key(cc, key);
  bool with_shared = c->type == CONNECTOR_TYPE_INCOMING && !is_shared_key(key);
  stack_vbuf<> shared(QUEUE_SHARED_KEY);
  list_t *own = nullptr, *common = nullptr;
  if (c->queuelock == nullptr)
    return;
  {
    mutex_guard hold(c->queuelock);
    if (c->queues == nullptr)
      return;
    own = static_cast<list_t *>(tree_getvalue(c->queues, key));
    if (with_shared)
      common = static_cast<list_t *>(tree_getvalue(c->queues, shared));
  }
  if (own != nullptr) {
    *first = own;
    *second = common;
  } else {
    *first = common;
  }
}

// An instance of an incoming connector whose peer does not take what it
// is sent (its answers wait at their bound, or its connection has no room
// for more) takes no entry while it is backed up: the entry would wait
// behind the backlog until the peer reads again, or until the write
// deadline ends the session. Another session of the user takes it
// meanwhile; without one, it waits in its list as ever.
bool backed_up(connectorchild_t *cc)
{
  if (cc->connector->type != CONNECTOR_TYPE_INCOMING)
    return false;
  if (!engine_calls.cc_answers_over(cc, CC_MAX_WAITING_ANSWERS, CC_MAX_WAITING_BYTES) &&
      !fd_output_full(cc->FD))
    return false;
  CCLOG(cc, XL_DEBUG, "its peer does not read what it is sent, it takes no entry now");
  return true;
}

int enable_messagebody(connector_t *c)
{
  if (c != nullptr)
    return (connector_getflags(c, 2) & CONNF3_ENABLE_MESSAGEBODY) != 0;
  return dynconf3_get_long_value(nullptr, CONF_DISABLE_MESSAGEBODY, 0) == 0;
}

int enable_messageoption(connector_t *c)
{
  if (c != nullptr)
    return (connector_getflags(c, 2) & CONNF3_ENABLE_MESSAGEOPTION) != 0;
  return dynconf3_get_long_value(nullptr, CONF_DISABLE_MESSAGEOPTION, 0) == 0;
}

int oktosend_verdict(QE *qe, qe_match_t *match);

int oktosend_step(const void *item, const void *arg)
{
  return oktosend_verdict(static_cast<QE *>(const_cast<void *>(item)),
                          static_cast<qe_match_t *>(const_cast<void *>(arg)));
}

int checkmailqe_step(const void *item, const void *arg)
{
  auto *qe = static_cast<QE *>(const_cast<void *>(item));
  auto *match = static_cast<qe_match_t *>(const_cast<void *>(arg));
  int verdict = oktosend_verdict(qe, match);
  if (verdict != LIST_TAKE)
    return verdict;
  return connector_domainok(match, qe) ? LIST_TAKE : LIST_SKIP;
}

void free_string(void *p)
{
  kjo_free(p);
}

} // namespace

/* ---- enqueue -------------------------------------------------------------- */

int connector_addqe_and_log(connectorchild_t *cc, connector_t *target, QE *qe, int flags,
                            qeid_t *id)
{
  if (qe == nullptr)
    return ADDQE_OK;
  // Every refusal frees the entry; the hand-overs below say who takes it.
  qe_holder held(qe);
  int request = qe->wants_dlr;

  // An entry for a chosen instance of a proxy partner: that instance must
  // still be there to take it.
  if (qe->instance >= 0 && cc != nullptr && connector_getmyproxycc(cc) != nullptr) {
    connectorchild_t *partner = connector_getchild(target, qe->instance);
    if (partner != nullptr) {
      int state = cc_getproxystate(partner);
      if (state == PROXY_FREE) {
        CCLOG(cc, XL_DEBUG, "target %s has state %d proxy state FREE", label(partner), state);
        return ADDQE_NOPROXY;
      }
      if ((engine_calls.cc_getproxyflags(partner) & (PROXYF_DISCONNECTING | PROXYF_LOGGED_OUT)) != 0)
        return ADDQE_NOPROXY;
    }
    request |= 0x20;
  }

  int status = YRP_STATUS_QUEUED;
  if (target == nullptr) {
    if (orphans_maxsize == -1) {
      stack_vbuf<> user;
      engine_calls.connector_get_username(cc, user);
      const char *source = qe_option_get(qe, YRP_KEY_SOURCEADDR);
      stack_vbuf<256> text("message received on connector `");
      vbuf_append(text, label(cc));
      vbuf_append(text, "' by user `");
      vbuf_appendbuf(text, user);
      vbuf_append(text, "' with source '");
      vbuf_append(text, source != nullptr ? source : "");
      vbuf_append(text, "' has no valid route and is therefore rejected");
      periodic_entry(cc, XF_GENERAL + XL_WARNING, text);
      const char *dest = qe_option_get(qe, YRP_KEY_DESTADDR);
      CCLOG(cc, XL_INFO, "message with source `%s' destination `%s' by username `%s' rejected, no valid route found",
            source != nullptr ? source : "", dest != nullptr ? dest : "", user.c_str());
      return ADDQE_NOROUTE;
    }
    flags |= ADDQE_ORPHANED;
    status = YRP_STATUS_ORPHANED;
  }

  if (qe_db_getid(qe) != 0) {
    CCLOG(cc, XL_ERROR, "could not give the message an id");
    return ADDQE_NOID;
  }
  if (id != nullptr) {
    id->i = qe_id_i(qe);
    snprintf(id->s, sizeof id->s, "%s", qe_id_s(qe));
  }

  // An entry for a chosen proxy instance lives only as long as the session.
  if ((qe->flags & QE_FLAG_PROXIED) != 0)
    qe->flags |= QE_FLAG_NOSTORE;

  if (cc != nullptr && cc->connector != nullptr && connector_driver(cc->connector)->update_id != nullptr &&
      target != nullptr)
    connector_driver(cc->connector)->update_id(cc, target, qe);

  // A message to several recipients is not matched to one report.
  if (qe->wants_dlr > 0 && qe_option_get(qe, YRP_KEY_EXTRA_DESTADDR) != nullptr) {
    qe->wants_dlr = 0;
    qe_option_replaceint(qe, YRP_KEY_DLR, 0);
  }

  if ((flags & ADDQE_NOLOG) == 0) {
    connector_log_qe(cc, CONNECTOR_EVENT_RECEIVE, qe, logdata_create1(flags, status));
    if ((flags & ADDQE_NOROUTELOG) == 0)
      routelog_add(qe, status, target != nullptr ? name_of(target) : nullptr, enable_messagebody(target),
                   enable_messageoption(target));
    connector_submit_copy(cc, qe);
  }

  if (target == nullptr) {
    orphan_add(held.release(), persistfiles); // the orphan queue keeps it
    return ADDQE_OK;
  }

  if (qe->wants_dlr > 0)
    dlr_add(cc, qe, request);

  connector_t *in = cc != nullptr ? cc->connector : nullptr;
  if (((in != nullptr && (connector_getflags(in, 1) & CONNF2_SAVE_SMSCIDS_IN) != 0) ||
       (connector_getflags(target, 1) & CONNF2_SAVE_SMSCIDS) != 0) &&
      qe_option_getint(qe, YRP_KEY_MSGTYPE, YRP_MSGTYPE_NORMAL) == YRP_MSGTYPE_NORMAL)
    kwstore_add(cc, qe, qe_option_get(qe, YRP_KEY_SOURCEADDR), qe_option_get(qe, YRP_KEY_DESTADDR),
                nullptr);

  // The target's queue takes the entry over, and frees it when it fails.
  return connector_add_to_user(target, held.release(), persistfiles) != 0 ? ADDQE_FAILED : ADDQE_OK;
}

int connector_add_to_user(connector_t *connector, QE *qe, int saveit)
{
  if (qe == nullptr)
    return 0;
  // A failure frees the entry but keeps its stored copy for the next start.
  qe_holder held(qe, 0);
  if (connector == nullptr)
    return -1;
  int msgtype = qe_option_getint(qe, YRP_KEY_MSGTYPE, YRP_MSGTYPE_NORMAL);
  if (qe->instance >= 0 || (qe->flags & QE_FLAG_STORED_TC) != 0 || msgtype == YRP_MSGTYPE_QUERY ||
      msgtype == YRP_MSGTYPE_QUERY_RESP)
    qe->flags |= QE_FLAG_KEEP_IN_MEMORY;

  qe_setmerging(qe, 0);
  qe_option_replaceint(qe, YRP_KEY_PDUSEQMAX, 0);
  qe->npdusacked = 0;
  qe->npdusnaked = 0;

  if (qe_db_queue_internally() || (qe->flags & QE_FLAG_KEEP_IN_MEMORY) != 0) {
    connectorchild_t *cc = qe->instance >= 0 ? connector_getchild(connector, qe->instance) : nullptr;
    bool chosen = cc != nullptr;
    if (cc == nullptr)
      cc = connector_getdummychild(connector);
    if (cc == nullptr)
      return -1;
    // Read before the insertion: from then on an instance may take the
    // entry and free it.
    stack_vbuf<64> key;
    entry_key(connector, qe, key);
    if (connector_add_to_list(cc, held.release(), nullptr, saveit) != 0)
      return -1;
    if (chosen)
      wake_or_hold(cc);
    else
      wake_or_hold(connector, key);
    return 0;
  }

  // The store is the queue: it keeps the entry from here on.
  int rc = qe_db_save(connector, qe, nullptr);
  qe_db_release(held.release());
  if (rc == 0)
    wake_or_hold(connector, nullptr);
  return rc;
}

void queue_wakeups_hold(int on)
{
  if (!on)
    queue_wakeups_give();
  t_held.on = on != 0;
}

void queue_wakeups_give(void)
{
  // Taken out first: a wake-up never queues anything, but the lists stay
  // consistent whatever it calls.
  auto lists = std::move(t_held.lists);
  auto stores = std::move(t_held.stores);
  auto chosen = std::move(t_held.chosen);
  t_held.lists.clear();
  t_held.stores.clear();
  t_held.chosen.clear();
  for (const auto &held : lists) {
    stack_vbuf<64> key;
    vbuf_append2(key, held.second.data(), (int)held.second.size());
    wake_readers(held.first, key);
  }
  for (connector_t *c : stores)
    wake_readers(c, nullptr);
  for (connectorchild_t *cc : chosen)
    wake_for_entry(cc);
}

int connector_addqe(connector_t *connector, QE *qe)
{
  if (qe == nullptr)
    return 0;
  return connector_add_to_user(connector, qe, persistfiles);
}

namespace {

// The last step of an insertion: the list takes the entry over.
void insert_entry(connectorchild_t *cc, list_t *list, QE *qe)
{
  connector_t *c = cc->connector;
  time_t expire = qe_expire_at(qe);
  if (expire > 0 && c->expire_at_lock != nullptr) {
    bool lowered = false;
    time_t was;
    {
      mutex_guard hold(c->expire_at_lock);
      was = c->expire_at;
      if (expire < was) {
        c->expire_at = expire;
        lowered = true;
      }
    }
    if (lowered)
      CCLOG(cc, XL_DEBUG2, "next expire changed from %ld to %ld", (long)was, (long)expire);
  }
  profiling_start(&qe->profdata);
  notify_queue_size(cc);
  list_insert(list, qe); // the list owns it now
}

} // namespace

int connector_add_to_list(connectorchild_t *cc, QE *qe, vbuf_t *buffer, int saveit)
{
  if (qe == nullptr)
    return 0;
  qe_holder held(qe, 0);
  if (cc == nullptr || cc->connector == nullptr)
    return -1;
  connector_t *c = cc->connector;
  list_t *list;
  {
    stack_vbuf<64> key;
    entry_key(c, qe, key);
    list = queue_list(c, key, true, cc);
  }
  if (list == nullptr)
    return -1;

  if (saveit && qe->post_response == nullptr && buffer == nullptr && t_saves.on &&
      (qe->flags & (QE_FLAG_STORED | QE_FLAG_NOSTORE)) == 0) {
    if (t_saves.entries.size() >= kHeldSaves)
      queue_saves_flush();
    t_saves.entries.push_back({cc, held.release(), nullptr});
    return 0;
  }
  if (saveit && qe->post_response == nullptr && qe_db_save(c, qe, buffer) != 0) {
    if ((qe->flags & QE_FLAG_STORED) == 0) {
      CCLOG(cc, XL_ERROR, "could not store message %s, dropped", qe_id_s(qe));
      return -1;
    }
    // An entry coming back (a retry, a reroute) still has its earlier
    // record: it stays queued, and the store, once it writes again, takes
    // its next change. Dropping it would leave it undelivered until a
    // restart loaded that record.
    CCLOG(cc, XL_DEBUG, "could not store message %s again, kept with its earlier record", qe_id_s(qe));
  }

  insert_entry(cc, list, held.release());
  return 0;
}

void queue_saves_hold(int on, void (*refuse)(void *ctx, void *answer), void *ctx)
{
  if (!on) {
    queue_saves_flush();
    t_saves = held_saves{};
    return;
  }
  t_saves.on = true;
  t_saves.refuse = refuse;
  t_saves.ctx = ctx;
}

void queue_saves_answered(const void *answer)
{
  for (auto it = t_saves.entries.rbegin(); it != t_saves.entries.rend() && it->answer == nullptr; ++it)
    it->answer = answer;
}

void queue_saves_flush(void)
{
  if (t_saves.entries.empty())
    return;
  std::vector<held_save> entries = std::move(t_saves.entries);
  t_saves.entries.clear();
  size_t n = entries.size();
  std::vector<connector_t *> cs(n);
  std::vector<QE *> qes(n);
  std::vector<int> stored(n);
  for (size_t i = 0; i < n; i++) {
    cs[i] = entries[i].cc->connector;
    qes[i] = entries[i].qe;
  }
  qe_db_save_batch(cs.data(), qes.data(), (int)n, stored.data());
  std::vector<const void *> refused;
  for (size_t i = 0; i < n; i++) {
    connectorchild_t *cc = entries[i].cc;
    qe_holder held(entries[i].qe, 0);
    if (stored[i] == 0) {
      CCLOG(cc, XL_ERROR, "could not store message %s, dropped", qe_id_s(held.get()));
      // A report refused with its answer comes again: its record stays.
      if (qe_option_getint(held.get(), YRP_KEY_MSGTYPE, YRP_MSGTYPE_NORMAL) == YRP_MSGTYPE_DLR)
        dlr_keep_held_record(qe_option_get(held.get(), YRP_KEY_ORIGID));
      const void *answer = entries[i].answer;
      if (answer != nullptr && (refused.empty() || refused.back() != answer))
        refused.push_back(answer);
      continue;
    }
    list_t *list;
    {
      stack_vbuf<64> key;
      entry_key(cc->connector, held.get(), key);
      list = queue_list(cc->connector, key, true, cc);
    }
    // Stored, but with no list to go to: the stored copy is queued again
    // at the next start, as for a failed insertion.
    if (list == nullptr) {
      CCLOG(cc, XL_ERROR, "no queue for message %s, kept in the store only", qe_id_s(held.get()));
      continue;
    }
    insert_entry(cc, list, held.release());
  }
  if (t_saves.refuse != nullptr)
    for (const void *answer : refused)
      t_saves.refuse(t_saves.ctx, const_cast<void *>(answer));
}

int queues_insert(QE *qe)
{
  if (qe == nullptr)
    return 0;
  connector_t *in = connector_getbyname(qe_option_get(qe, YRP_KEY_CONNECTOR));
  connector_t *route = in != nullptr ? connector_route2(in, qe, 1) : nullptr;
  if (route != nullptr) {
    connector_add_to_user(route, qe, 1);
    return 1;
  }
  xlog(XF_GENERAL + XL_INFO, "%s: orphaned id=%s\n", __func__, qe_id_s(qe));
  routelog_update(qe, YRP_STATUS_ORPHANED, nullptr, enable_messagebody(in), enable_messageoption(in));
  orphan_add(qe, 1);
  return 0;
}

int connector_load_one(QE *qe, const char *connectorname, void *saveflag)
{
  if (qe == nullptr)
    return 0;
  if (qe_option_getint(qe, YRP_KEY_MSGTYPE, 0) == YRP_MSGTYPE_LOGIN) {
    xlog(XF_GENERAL + XL_INFO, "%s: qe %s has message type login, which should not be restored\n",
         __func__, qe_id_s(qe));
    qe_free(qe);
    return 0;
  }
  connector_t *c = connector_getbyname(connectorname);
  if (c != nullptr) {
    connector_add_to_user(c, qe, saveflag != nullptr ? *static_cast<int *>(saveflag) : 0);
    return 0;
  }
  // Stored under no connector by an intake whose routing threads had not
  // routed it yet: back to them (it is stored already).
  if (connectorname == nullptr || connectorname[0] == '\0') {
    connector_t *in = connector_getbyname(qe_option_get(qe, YRP_KEY_CONNECTOR));
    if (in != nullptr && in->unrouted != nullptr && (connector_getflags(in, 1) & CONNF2_ROUTE_WORKER) != 0) {
      xlog(XF_GENERAL + XL_DEBUG, "%s: qe %s goes to the routing threads of `%s'\n", __func__, qe_id_s(qe),
           in->name);
      list_insert(in->unrouted, qe); // the routing threads take it over
      return 0;
    }
  }
  if (connectorname != nullptr && connectorname[0] != '\0')
    xlog(XF_GENERAL + XL_WARNING, "%s: qe %s is orphaned, can't find connector `%s'\n", __func__,
         qe_id_s(qe), connectorname);
  else
    xlog(XF_GENERAL + XL_WARNING, "%s: qe %s is orphaned\n", __func__, qe_id_s(qe));
  orphan_add(qe, 0);
  return 0;
}

void connector_submit_copy(connectorchild_t *cc, QE *qe)
{
  if (cc == nullptr || cc->connector == nullptr || cc->connector->copy_to == nullptr || qe == nullptr)
    return;
  connector_t *target = connector_getbyname(cc->connector->copy_to);
  if (target == nullptr) {
    CCLOG(cc, XL_WARNING, "cannot find connector %s", cc->connector->copy_to);
    return;
  }
  qe_holder copy(qe_duplicate(qe));
  if (!copy || qe_db_getid(copy.get()) != 0)
    return;
  qe_option_replace(copy.get(), YRP_KEY_ORIGINAL_ID, qe_id_s(qe));
  qe_option_replaceint(copy.get(), YRP_KEY_ORIGINAL_DLR, qe_option_getint(qe, YRP_KEY_DLR, 0));
  qe_option_delete(copy.get(), YRP_KEY_DLR);
  copy->wants_dlr = 0;
  std::string copyid = qe_id_s(copy.get());
  CCLOG(cc, XL_DEBUG, "copied message %s into message %s, routed to %s", qe_id_s(qe), copyid.c_str(),
        name_of(target));
  connector_add_to_user(target, copy.release(), persistfiles);
}

int64_t connector_get_retry_offset(connector_t *connector)
{
  if (connector == nullptr)
    return 0;
  mutex_guard hold(connector->retry_offset_lock);
  return ++connector->retry_offset;
}

/* ---- dequeue -------------------------------------------------------------- */

QE *ct_getqeorwait(connectorthread_t *ct, int flags, domaininfo_t **domaininfo)
{
  if (ct == nullptr)
    return nullptr;
  return connector_getqeorwait(ct->cc, flags, domaininfo, &ct->now, ct->connector_flags, &ct->next);
}

QE *connector_getqeorwait(connectorchild_t *cc, int flags, domaininfo_t **domaininfo,
                          const struct timeval *now, const int *cflags, struct timeval *next)
{
  if (cc == nullptr || cc->connector == nullptr)
    return nullptr;
  connector_t *c = cc->connector;
  int own[3];
  if (cflags == nullptr) {
    connector_get_all_flags(c, own);
    cflags = own;
  }
  domaininfo_t *unused = nullptr;
  if (domaininfo == nullptr)
    domaininfo = &unused;

  // Looked at before the condition lock, under which the answers' list
  // lock is never taken.
  bool looks = (flags & QE_MATCH_ONLY_WAIT) == 0 && !backed_up(cc);
  if ((flags & QE_MATCH_LOCKED) == 0)
    kjocond_lock(cc->cond);
  // From here an insertion this look may miss wakes the instance.
  bool waits_here = (flags & QE_MATCH_WAIT) != 0;
  __atomic_store_n(&cc->queue_waiting, waits_here ? QW_LOOKING : QW_WAITING, __ATOMIC_SEQ_CST);

  QE *qe = nullptr;
  if (looks && connectorchild_can_send(cc)) {
    list_t *first, *second;
    instance_lists(cc, &first, &second);
    if (first != nullptr || !qe_db_queue_internally())
      qe = cc_getnextqe(cc, flags, first, domaininfo, now, cflags, next);
    if (qe == nullptr && second != nullptr)
      qe = cc_getnextqe(cc, flags | QE_MATCH_NO_DB, second, domaininfo, now, cflags, next);
  }
  if (looks)
    connectorchild_found(cc, qe);

  if (qe != nullptr) {
    __atomic_store_n(&cc->queue_waiting, QW_BUSY, __ATOMIC_SEQ_CST);
    CCLOG(cc, XL_DEBUG, "read job %s with qe at %p", qe_id_s(qe), static_cast<void *>(qe));
    if (profiling_enabled && qe_db_queue_internally()) {
      stack_vbuf<128> text("queue time for message ");
      vbuf_append(text, qe_id_s(qe));
      vbuf_append(text, " on ");
      vbuf_append(text, name_of(c));
      profiling_complete(&qe->profdata, text);
    }
  } else {
    engine_calls.cc_windowsize_init(cc, (cflags[1] & CONNF2_AUTO_WINDOW) != 0 ? 0x2 : 0);
    // An insertion during the look took the flag and left the wake-up to
    // this dequeue: it returns at once, as if woken.
    int looking = QW_LOOKING;
    if (waits_here && __atomic_compare_exchange_n(&cc->queue_waiting, &looking, QW_WAITING, false,
                                                  __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST))
      connector_waitfornext(cc, now, next);
  }

  if ((flags & QE_MATCH_LOCKED) == 0)
    kjocond_unlock(cc->cond);
  return qe;
}

int connectorchild_can_send(connectorchild_t *cc)
{
  if (cc == nullptr || cc->connector == nullptr)
    return 0;
  connector_t *c = cc->connector;
  int fl[3];
  connector_get_all_flags(c, fl);
  if ((fl[1] & CONNF2_FORCED_CLOSED) != 0) {
    CCLOG(cc, XL_DEBUG2, "FORCED_CLOSE is set, not sending anything");
    return 0;
  }
  if ((fl[0] & CONNF_HOLD) != 0) {
    CCLOG(cc, XL_DEBUG2, "HOLD is set, not sending anything");
    return 0;
  }

  accessuser_t *au;
  int userflags;
  {
    mutex_guard hold(cc->userlock);
    au = cc->au;
    userflags = au != nullptr ? au->flags : 0;
  }
  if (au != nullptr) {
    int ccflags = cc_getflags(cc);
    if ((ccflags & (CCF_ONE | CCF_ALL)) != 0) {
      CCLOG(cc, XL_DEBUG2, "ONE flag is %s, ALL flag is %s, send is ok",
            (ccflags & CCF_ONE) != 0 ? "set" : "cleared", (ccflags & CCF_ALL) != 0 ? "set" : "cleared");
      return 1;
    }
    if ((userflags & ACCESSUSER_FLAG_RX) != 0) {
      std::string user; // copied only here: a look must not allocate for a debug line
      {
        mutex_guard hold(cc->userlock);
        if (cc->au != nullptr && cc->au->user != nullptr)
          user = cc->au->user;
      }
      CCLOG(cc, XL_DEBUG2, "user %s is RX, send prohibited", user.c_str());
      return 0;
    }
    return 1;
  }
  if (c->type == CONNECTOR_TYPE_OUTGOING)
    return 1;
  int pflags = engine_calls.cc_getproxyflags(cc);
  return cc_getproxystate(cc) == PROXY_CONNECTED && (pflags & PROXYF_LOGIN_ANSWERED) != 0 &&
         (pflags & PROXYF_DISCONNECTING) == 0;
}

void connectorchild_found(connectorchild_t *cc, QE *qe)
{
  if (cc == nullptr)
    return;
  int f = cc_getflags(cc);
  if (qe != nullptr && (f & CCF_ONE) != 0) {
    CCLOG(cc, XL_DEBUG, "one message sent, clearing the ONE flag");
    engine_calls.cc_clearflags(cc, CCF_ONE);
  } else if (qe == nullptr && (f & CCF_ALL) != 0) {
    CCLOG(cc, XL_DEBUG, "all messages sent, clearing the ALL flag");
    engine_calls.cc_clearflags(cc, CCF_ALL);
  }
}

QE *cc_getnextqe(connectorchild_t *cc, int flags, list_t *list, domaininfo_t **domaininfo,
                 const struct timeval *now, const int *cflags, struct timeval *next)
{
  if ((cflags[0] & CONNF_HOLD) != 0 && (flags & QE_MATCH_IGNORE_HOLD) == 0) {
    CCLOG(cc, XL_DEBUG2, "connector on hold, returning NULL");
    return nullptr;
  }
  if ((cflags[0] & CONNF_USEDELTIME) != 0)
    flags |= QE_MATCH_DELTIME;

  for (;;) {
    QE *qe = connector_merge_expired(cc, now->tv_sec);
    if (qe == nullptr) {
      qe = (cflags[0] & CONNF_MX) != 0 ? connector_getmailqe(cc, list, domaininfo, now, flags, next)
                                       : connector_getidleqe(cc, list, now, flags, next);
      if (qe == nullptr)
        return nullptr;
      qe = connector_merge(cc, qe, now->tv_sec);
      if (qe == nullptr)
        continue; // kept back as a part of a multi-part message
    }
    int npref = qe_preferredroute(qe) != nullptr ? pbuf_size(qe_preferredroute(qe)) : 0;
    if (npref > 0) {
      CCLOG(cc, XL_DEBUG, "QE %s has %d preferred routes", qe_id_s(qe), npref);
      connector_t *back = nullptr;
      for (int i = 0; i < npref && back == nullptr; i++) {
        auto *pr = static_cast<connector_t *>(pbuf_getat(qe_preferredroute(qe), i));
        if (connector_isok(pr))
          back = pr;
      }
      if (back != nullptr && back != cc->connector) {
        CCLOG(cc, XL_INFO, "QE %s moved back to %s", qe_id_s(qe), name_of(back));
        connector_queue_delete(cc, qe);
        connector_addqe(back, qe);
        continue;
      }
    }
    return qe;
  }
}

int connector_isok(connector_t *connector)
{
  if (connector == nullptr || (connector_getflags(connector, 1) & CONNF2_FORCED_CLOSED) != 0)
    return 0;
  int state = connector_getstate(connector);
  return state == KJOTHREADSTATE_CONNECTED || state == KJOTHREADSTATE_IDLE ||
         state == KJOTHREADSTATE_BOUND;
}

QE *connector_getidleqe(connectorchild_t *cc, list_t *list, const struct timeval *now, int flags,
                        struct timeval *next)
{
  qe_match_t match;
  qe_match_init(cc, &match, now, flags);
  match.next = next;
  // A held entry's group is passed over at once: reports wait DLR_DELAY
  // in their queue, so under load a list starts with a second's worth of
  // held entries, and visiting each of them for every entry taken made a
  // dequeue's work grow with the load.
  QE *qe = list != nullptr ? static_cast<QE *>(list_extractbyfunc_grouped(list, oktosend_step, &match,
                                                                          queue_past_priority))
                           : nullptr;
  if (qe == nullptr && (flags & QE_MATCH_NO_DB) == 0)
    qe = qe_db_next(&match);
  if (qe != nullptr)
    CCLOG(cc, XL_DEBUG2, "id=%s", qe_id_s(qe));
  qe_match_clear(&match);
  return qe;
}

QE *connector_getmailqe(connectorchild_t *cc, list_t *list, domaininfo_t **domaininfo,
                        const struct timeval *now, int flags, struct timeval *next)
{
  *domaininfo = nullptr;
  qe_match_t match;
  qe_match_init(cc, &match, now, flags);
  match.next = next;
  QE *qe = nullptr;
  if (list != nullptr) {
    list_lock(list);
    qe = static_cast<QE *>(list_extractbyfunc_grouped(list, checkmailqe_step, &match, queue_past_priority));
    if (qe == nullptr && match.result.anotherdomain != nullptr) {
      qe = static_cast<QE *>(list_extract(list, match.result.anotherdomain));
      if (qe != nullptr)
        *domaininfo = match.result.domaininfo;
    }
    list_unlock(list);
  }
  while (qe == nullptr && (flags & QE_MATCH_NO_DB) == 0) {
    QE *candidate = qe_db_next(&match);
    if (candidate == nullptr)
      break;
    if (connector_domainok(&match, candidate)) {
      qe = candidate;
    } else if (match.result.anotherdomain == candidate) {
      qe = candidate;
      *domaininfo = match.result.domaininfo;
    } else {
      connector_retryqe(cc, candidate);
    }
  }
  if (qe != nullptr)
    CCLOG(cc, XL_DEBUG2, "id=%s", qe_id_s(qe));
  qe_match_clear(&match);
  return qe;
}

int qe_oktosend(QE *qe, qe_match_t *match)
{
  return oktosend_verdict(qe, match) == LIST_TAKE;
}

namespace {

// LIST_TAKE, LIST_SKIP, or LIST_SKIP_GROUP for a held entry: the time it
// is held lowers the wake-up time, which the entries held after it in
// queue order cannot lower further.
int oktosend_verdict(QE *qe, qe_match_t *match)
{
  if (qe == nullptr || match == nullptr)
    return LIST_SKIP;
  if (qe_ismerging(qe))
    return LIST_SKIP;
  if ((match->flags & QE_MATCH_IGNORE_HOLD) == 0 && timercmp(&qe->holduntil, &match->now, >)) {
    if (match->next != nullptr && timercmp(&qe->holduntil, match->next, <))
      *match->next = qe->holduntil;
    return LIST_SKIP_GROUP;
  }
  if (match->deltime > 0 && qe->deltime > match->deltime)
    return LIST_SKIP;
  if (qe->instance >= 0) {
    if (match->cc == nullptr || qe->instance != match->cc->instance)
      return LIST_SKIP;
  } else if ((match->flags & QE_MATCH_PROXY) != 0) {
    return LIST_SKIP;
  }
  // A report goes back over the connection its message came in on.
  const char *out = qe_option_get(qe, YRP_KEY_REMOTEIP_OUT);
  if (match->my_ip != nullptr && out != nullptr) {
    if (strcmp(out, match->my_ip) == 0) {
      CCLOG(match->cc, XL_DEBUG2, "%s is its report (%s)", qe_id_s(qe), out);
      return LIST_TAKE;
    }
    for (int i = 0; match->other_ips != nullptr && i < pbuf_size(match->other_ips); i++) {
      auto *ip = static_cast<const char *>(pbuf_getat(match->other_ips, i));
      if (ip != nullptr && strcmp(out, ip) == 0) {
        CCLOG(match->cc, XL_DEBUG2, "%s is for another connection (%s)", qe_id_s(qe), out);
        return LIST_SKIP;
      }
    }
  }
  return LIST_TAKE;
}

} // namespace

int checkmailqe(QE *qe, qe_match_t *match)
{
  return checkmailqe_step(qe, match) == LIST_TAKE;
}

int connector_domainok(qe_match_t *match, QE *qe)
{
  connectorchild_t *cc = match->cc;
  connector_t *c = cc->connector;

  const char *dest = c->subaddress != nullptr ? c->subaddress : qe_option_get(qe, YRP_KEY_DESTADDR);
  if (dest == nullptr)
    return 0;

  std::string domain, port;
  if (c->protocol == PROTOCOL_SMTP) {
    const char *at = strchr(dest, '@');
    if (at != nullptr) {
      domain = at + 1;
    } else {
      const char *d = connector_option_get(c, YRP_KEY_DOMAIN);
      if (d != nullptr)
        domain = d;
    }
  } else {
    if (qe->url == nullptr)
      qe->url = url_create(qe_option_get(qe, YRP_KEY_DLRADDRESS));
    if (qe->url != nullptr) {
      domain.assign(vbuf_notnull(&qe->url->host), qe->url->host.len);
      port.assign(vbuf_notnull(&qe->url->port), qe->url->port.len);
    }
  }
  if (domain.empty())
    return 0;

  // The instance's current domain: this entry goes when the throttle lets
  // one more mail through.
  domaininfo_t *current = cc->domaininfo;
  if (current != nullptr) {
    bool same = qe_domaininfo(qe) == current;
    if (!same && qe_domaininfo(qe) == nullptr && current->domainname != nullptr &&
        domain == current->domainname)
      same = port.empty() || port == vbuf_notnull(&current->port);
    if (same) {
      if (dns_throttleok(current, 1)) {
        dns_domainrelease(match->result.domaininfo);
        match->result.domaininfo = nullptr;
        match->result.anotherdomain = nullptr;
        CCLOG(cc, XL_DEBUG2, "Mail to %s ok", domain.c_str());
        return 1;
      }
      CCLOG(cc, XL_DEBUG2, "No, too many emails to %s for now", domain.c_str());
      return 0;
    }
  }

  if (match->result.anotherdomain != nullptr)
    return 0;

  // Another domain: note the first entry whose domain may take one more
  // session now, for the instance to switch to.
  domaininfo_t *d = qe_domaininfo(qe);
  if (d != nullptr) {
    dns_domainlock(d);
  } else {
    stack_vbuf<> p;
    vbuf_append2(p, port.data(), (int)port.size());
    d = dns_getlockeddomain(domain.c_str(), p);
    if (d == nullptr)
      return 0;
    qe_set_domaininfo(qe, d);
    dns_usedomain(d);
  }
  if (d->sessions < d->maxsessions && dns_throttleok(d, 0)) {
    match->result.anotherdomain = qe;
    match->result.domaininfo = d;
    d->sessions++;
  }
  dns_domainunlock(d);
  return 0;
}

void connector_waitfornext(connectorchild_t *cc, const struct timeval *now,
                           const struct timeval *next)
{
  if (cc == nullptr)
    return;
  // A wake-up given since the last wait (a reply to write, the reader
  // gone) was signalled while nobody waited: it is taken instead of
  // sleeping. The condition lock is held here, and cc_wakeup marks before
  // it takes that lock to signal, so the mark or the signal reaches us.
  // The flag goes up before the mark is looked at: a wake-up that finds
  // it down has left its mark where this look sees it.
  __atomic_store_n(&cc->cond_waiting, 1, __ATOMIC_SEQ_CST);
  if (__atomic_exchange_n(&cc->wakeup_pending, 0, __ATOMIC_SEQ_CST) != 0) {
    __atomic_store_n(&cc->cond_waiting, 0, __ATOMIC_SEQ_CST);
    return;
  }
  int msecs = 1000;
  if (now != nullptr && next != nullptr) {
    int64_t usecs = (int64_t)(next->tv_sec - now->tv_sec) * 1000000 + (next->tv_usec - now->tv_usec);
    if (usecs < 1000000)
      msecs = usecs > 0 ? (int)(usecs / 1000) + 1 : 1;
  }
  kjocond_wait(cc->cond, msecs);
  __atomic_store_n(&cc->cond_waiting, 0, __ATOMIC_SEQ_CST);
}

void qe_match_init(connectorchild_t *cc, qe_match_t *match, const struct timeval *now, int flags)
{
  memset(static_cast<void *>(match), 0, sizeof *match);
  match->flags = flags;
  if (now != nullptr)
    match->now = *now;
  match->cc = cc;
  match->deltime = (flags & QE_MATCH_DELTIME) != 0 ? match->now.tv_sec : 0;
  if (cc_getproxystate(cc) != PROXY_FREE)
    match->flags |= QE_MATCH_PROXY;
  vbuf_init0(&match->username);
  match->other_ips = pbuf_create(2, 0, free_string);
  if (cc != nullptr) {
    mutex_guard hold(cc->userlock);
    vbuf_appendbuf(&match->username, &cc->username);
    if (cc->remoteip != nullptr)
      match->my_ip = xstrdup(cc->remoteip);
    engine_calls.cc_get_other_ips(cc, match->other_ips);
  }
  match->newest = match->now;
}

void qe_match_set_interval(qe_match_t *match, const struct timeval *oldest,
                           const struct timeval *newest)
{
  if (match == nullptr)
    return;
  if (oldest != nullptr)
    match->oldest = *oldest;
  if (newest != nullptr)
    match->newest = *newest;
}

void qe_match_clear(qe_match_t *match)
{
  if (match == nullptr)
    return;
  match->result.anotherdomain = nullptr;
  match->result.domaininfo = nullptr;
  vbuf_freeptr(&match->username);
  pbuf_free(match->other_ips);
  match->other_ips = nullptr;
  kjo_free(match->my_ip);
  match->my_ip = nullptr;
}

void connector_clear_queue(connectorchild_t *cc)
{
  if (cc == nullptr || cc->connector == nullptr)
    return;
  CCLOG(cc, XL_DEBUG, "clearing %d queued entries", connectorchild_queuesize(cc));
  struct timeval now, next;
  xgettime2(&now.tv_sec, &now.tv_usec);
  next = now;
  next.tv_sec += 1;
  QE *qe;
  domaininfo_t *domain = nullptr;
  while ((qe = connector_getqeorwait(cc, QE_MATCH_IGNORE_HOLD, &domain, &now, nullptr, &next)) != nullptr) {
    CCLOG(cc, XL_DEBUG, "kill qe %s at %p", qe_id_s(qe), static_cast<void *>(qe));
    connector_queue_delete(cc, qe);
    // An operation relayed for a client that still waits: it never goes
    // out now, so the client gets an error answer (0xFF, unknown error)
    // rather than none; the hook clears itself.
    if (qe->post_response != nullptr)
      qe->post_response(cc, qe, 255);
    qe_free(qe);
  }
}

void connector_clearcurrent(connectorchild_t *cc, QE *qe)
{
  if (cc == nullptr)
    return;
  QE *taken = nullptr;
  {
    mutex_guard hold(cc->queuelock);
    if (cc->qe != nullptr && (qe == nullptr || cc->qe == qe)) {
      taken = cc->qe;
      cc->qe = nullptr;
    }
  }
  if (taken == nullptr)
    return;
  CCLOG(cc, XL_DEBUG, "current entry %s cleared", qe_id_s(taken));
  if (qe == nullptr)
    engine_calls.connector_retry_or_terminate(cc, taken, YRP_SMSCOP_NONE, CONNECTOR_EVENT_SEND, 0, 0, nullptr);
}

void connector_failcurrent(connectorchild_t *cc)
{
  if (cc == nullptr)
    return;
  QE *taken;
  {
    mutex_guard hold(cc->queuelock);
    taken = cc->qe;
    cc->qe = nullptr;
  }
  if (taken == nullptr)
    return;
  CCLOG(cc, XL_DEBUG, "current entry %s failed", qe_id_s(taken));
  engine_calls.connector_retry_or_terminate(cc, taken, YRP_SMSCOP_NONE, CONNECTOR_EVENT_SEND, 0,
                                            501, "Domain Missing");
}

namespace {

struct foreach_queued_t {
  connector_t *c;
  queue_entry_func_t func;
  void *arg;
};

void visit_queued(void *item, void *arg)
{
  auto *w = static_cast<foreach_queued_t *>(arg);
  w->func(w->c, static_cast<QE *>(item), w->arg);
}

void visit_list(void *list, void *arg)
{
  list_foreach(static_cast<list_t *>(list), visit_queued, arg);
}

} // namespace

void connector_foreach_queued(queue_entry_func_t func, void *arg)
{
  if (func == nullptr)
    return;
  pbuf_t *all = connectors_snapshot(); // the registry may grow meanwhile
  for (int i = 0; i < pbuf_size(all); i++) {
    auto *c = static_cast<connector_t *>(pbuf_getat(all, i));
    if (c == nullptr || (connector_getflags(c, 1) & CONNF2_GONE) != 0)
      continue;
    foreach_queued_t w{c, func, arg};
    mutex_guard hold(c->queuelock);
    if (c->queues != nullptr)
      tree_foreach(c->queues, visit_list, &w);
  }
  pbuf_free(all);
}

/* ---- the queue-entry store's side ---------------------------------------- */

namespace {

void foreach_orphan(queue_entry_func_t func, void *arg)
{
  orphans_foreach(func, arg, 1);
}

const qe_db_queue_hooks_t store_hooks = {connector_load_one, connector_foreach_queued, foreach_orphan};

} // namespace

void queues_register_store(void)
{
  qe_db_set_queue_hooks(&store_hooks);
}

/* ---- sizes ---------------------------------------------------------------- */

int connectorchild_queuesize(connectorchild_t *cc)
{
  if (cc == nullptr || cc->connector == nullptr)
    return 0;
  list_t *first, *second;
  instance_lists(cc, &first, &second);
  stack_vbuf<64> user;
  engine_calls.connector_get_username(cc, user);
  return list_size(first) + list_size(second) + qe_db_queuesize_cc(cc, user.c_str());
}

void connectorqueue_sumsize(void *list, void *count)
{
  *static_cast<int *>(count) += list_size(static_cast<list_t *>(list));
}

int connector_queuesize(connector_t *connector, time_t now, int plus_db_size)
{
  if (connector == nullptr)
    return 0;
  int n = 0;
  {
    mutex_guard hold(connector->queuelock);
    if (connector->queues != nullptr)
      tree_foreach(connector->queues, connectorqueue_sumsize, &n);
  }
  if (!plus_db_size || connector->queuesizelock == nullptr)
    return n;
  // The store is asked at most once a second.
  int stored;
  {
    mutex_guard hold(connector->queuesizelock);
    if (connector->recount_at < now) {
      connector->queue_size = qe_db_queuesize(connector);
      connector->recount_at = now + 1;
    }
    stored = connector->queue_size;
  }
  if (stored > 0) {
    xlog_cb(connector_logcheck, connector, &connector->rotate_params, XF_GENERAL + XL_DEBUG2,
            "%s: %s found %d entries in the internal queues and %d in the database\n", __func__,
            name_of(connector), n, stored);
    n += stored;
  }
  return n;
}

int connectors_totalqueuesize(time_t now)
{
  int total = 0;
  pbuf_t *all = connectors_snapshot(); // the registry may grow meanwhile
  for (int i = 0; i < pbuf_size(all); i++) {
    auto *c = static_cast<connector_t *>(pbuf_getat(all, i));
    if (c == nullptr || (connector_getflags(c, 1) & CONNF2_GONE) != 0)
      continue;
    total += connector_queuesize(c, now, 1);
  }
  pbuf_free(all);
  return total;
}
