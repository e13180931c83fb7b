/*
 * connector_proxy.cpp - the session proxy: pairing of client sessions
 * (masters) with free instances of outgoing connectors (slaves), login and
 * logout fan-out, the choice of partner for relayed operations and the
 * slaves' transaction-number maps.
 */
#include <cstdint>
#include <cstring>
#include <map>

#include "registry/registry.h"
#include "send/send.h"
#include "session.h"
#include "accessuser.h"
#include "scoped.h"
#include "connector_proxy.h"
#include "csm.h"
#include "queues.h"
#include "queuetype.h"
#include "routing.h"
#include "yrp.h"

namespace {

using trnmap_t = std::map<uint32_t, proxytrninfo_t *>;

proxyentryinfo_t *entry_at(proxyinfo_t *info, int i)
{
  return static_cast<proxyentryinfo_t *>(pbuf_getat(info->entries, i));
}

// An entry stores a connector and an instance number, not a session pointer, so the session is
// looked up on each use and can turn out to be null.
connectorchild_t *entry_instance(const proxyentryinfo_t *e)
{
  return e != nullptr ? connector_getchild(e->connector, e->instance) : nullptr;
}

int flags_of(connectorchild_t *cc)
{
  return cc_getproxyflags(cc);
}

// Empties the partner list; the caller holds the record lock.
void clear_entries(proxyinfo_t *info)
{
  // pbuf_extractlast takes the entry out of the list, so it is freed here by hand; the sessions
  // the entries refer to are not touched.
  while (pbuf_size(info->entries) > 0)
    proxyentryinfo_free(pbuf_extractlast(info->entries));
}

// Both branches are needed: the slave must end up with the master's raw setting, whatever its own
// bit was before.
void set_raw_like(connectorchild_t *slave, int masterflags)
{
  if ((masterflags & PROXYF_RAW) != 0)
    cc_setproxyflag(slave, PROXYF_RAW);
  else
    cc_clearproxyflag(slave, PROXYF_RAW);
}

// The states in which a partner may be picked for traffic. This is wider than the count in
// proxy_disconnect_slave, which leaves out PROXY_CONNECTING.
bool live_state(int state)
{
  return state == PROXY_CONNECTING || state == PROXY_CONNECTED || state == PROXY_SLAVE;
}

// A copy of an entry that belongs to a session and must never be stored.
QE *session_copy(const QE *qe)
{
  // The caller owns the copy. The flag is set on the copy alone, so the entry passed in keeps its
  // own flags.
  QE *copy = qe_duplicate(qe);
  if (copy != nullptr)
    copy->flags |= QE_FLAG_NOSTORE;
  return copy;
}

} // namespace

/* ---- records ---- */

proxyinfo_t *proxyinfo_create(int flags)
{
  // The zeroed memory gives null callbacks, no kept login entry and transaction numbers of 0, so
  // only the fields that differ are set below.
  auto *info = static_cast<proxyinfo_t *>(kjo_calloc(1, sizeof(proxyinfo_t)));
  info->flags = flags;
  // -1 means that no partner has been chosen yet; connector_clearmyproxy goes back to the same
  // value.
  info->current = -1;
  info->lock = mutex_create2(__func__);
  // Flags have a lock of their own because they are changed while the record lock is held, for
  // example in proxy_login and proxy_disconnect_slave.
  info->flaglock = mutex_create_spinlock2(__func__);
  info->entries = pbuf_create(2, 0, proxyentryinfo_free);
  // The record keeps the map as an untyped pointer, so each user must cast it back to exactly
  // trnmap_t.
  info->trnmap = new trnmap_t();
  return info;
}

void proxyinfo_free(proxyinfo_t *info)
{
  if (info == nullptr)
    return;
  pbuf_free(info->entries);
  auto *map = static_cast<trnmap_t *>(info->trnmap);
  if (map != nullptr) {
    // The map holds plain pointers, so deleting it would not release the records; they have to be
    // freed one by one first.
    for (auto &kv : *map)
      proxytrninfo_free(kv.second);
    delete map;
  }
  // The record owns the login entry that proxy_login left here.
  if (info->login_qe != nullptr)
    qe_free2(info->login_qe, 0);
  mutex_destroy(info->lock);
  mutex_destroy(info->flaglock);
  kjo_free(info);
}

// Makes a loose reference to a session: it does not keep the session alive. A null session gives a
// null connector and instance -1.
proxyentryinfo_t *proxyentryinfo_create(connectorchild_t *cc)
{
  auto *e = static_cast<proxyentryinfo_t *>(kjo_calloc(1, sizeof(proxyentryinfo_t)));
  e->connector = cc != nullptr ? cc->connector : nullptr;
  e->instance = cc != nullptr ? cc->instance : -1;
  return e;
}

// Takes an untyped pointer so that it can serve as the free function of a partner list.
void proxyentryinfo_free(void *entryinfo)
{
  kjo_free(entryinfo);
}

// Takes over entryinfo, which proxytrninfo_free later releases together with the record. The
// number kept here is the one the origin of the operation used, not the map key.
proxytrninfo_t *proxytrninfo_create(int trn, proxyentryinfo_t *entryinfo)
{
  auto *t = static_cast<proxytrninfo_t *>(kjo_calloc(1, sizeof(proxytrninfo_t)));
  t->trn = trn;
  t->entryinfo = entryinfo;
  return t;
}

void proxytrninfo_free(proxytrninfo_t *info)
{
  if (info == nullptr)
    return;
  proxyentryinfo_free(info->entryinfo);
  kjo_free(info);
}

/* ---- state and flags ---- */

int cc_getproxyflags(connectorchild_t *cc)
{
  // A session without a proxy record reads as having no flags set, so callers can test bits
  // without checking first.
  if (cc == nullptr || cc->proxyinfo == nullptr)
    return 0;
  mutex_guard hold(cc->proxyinfo->flaglock);
  return cc->proxyinfo->flags;
}

void cc_setproxystate(connectorchild_t *cc, int state)
{
  if (cc == nullptr)
    return;
  // proxy_find_free_child tests and reserves a child under this same lock, so a state change
  // cannot fall between its test and its reservation.
  mutex_lock(cc->threadlock);
  int old = cc->proxy_state;
  cc->proxy_state = state;
  mutex_unlock(cc->threadlock);
  CCLOG(cc, XL_DEBUG2, "%s old %d new %d", cc->nameno, old, state);
  // A freed session must not carry the disconnecting mark into its next pairing, since
  // proxy_find_entry skips partners that have it.
  if (state == PROXY_FREE)
    cc_clearproxyflag(cc, PROXYF_DISCONNECTING);
  // A session without a state machine is told of the new state through its condition variable.
  if ((state == PROXY_CONNECTING || state == PROXY_CONNECTED) && cc->csm == nullptr && cc->cond != nullptr)
    kjocond_signal(cc->cond);
}

// Returns the whole flag word after the change, or 0 without a record. The bits need only
// flaglock, so a caller may already hold the record lock, as proxy_logout does.
int cc_setproxyflag(connectorchild_t *cc, int bits)
{
  if (cc == nullptr || cc->proxyinfo == nullptr)
    return 0;
  mutex_lock(cc->proxyinfo->flaglock);
  // The earlier value shows whether the disconnecting bit is new. Setting it a second time finds
  // it in old and does not flush the operations again.
  int old = cc->proxyinfo->flags;
  cc->proxyinfo->flags |= bits;
  int now = cc->proxyinfo->flags;
  mutex_unlock(cc->proxyinfo->flaglock);
  CCLOG(cc, XL_DEBUG2, "%s old 0x%02x | 0x%02x => new 0x%02x", cc->nameno, old, bits, now);
  // Without a state machine nothing else would hand the outstanding
  // operations back once the session is going.
  // The answers already waiting for the writer still go out: the serve
  // loop closes the session only once they are written.
  if ((bits & PROXYF_DISCONNECTING) != 0 && (old & PROXYF_DISCONNECTING) == 0 && cc->csm == nullptr)
    connector_ccops_flush2(cc, 1);
  return now;
}

// The bits given are the ones to remove, so ~0 wipes the whole flag word, as proxy_find_free_child
// does.
void cc_clearproxyflag(connectorchild_t *cc, int bits)
{
  if (cc == nullptr || cc->proxyinfo == nullptr)
    return;
  mutex_lock(cc->proxyinfo->flaglock);
  int old = cc->proxyinfo->flags;
  cc->proxyinfo->flags &= ~bits;
  int now = cc->proxyinfo->flags;
  mutex_unlock(cc->proxyinfo->flaglock);
  CCLOG(cc, XL_DEBUG2, "%s old 0x%02x & ~0x%02x => new 0x%02x", cc->nameno, old, bits, now);
}

/* ---- pairing ---- */

connector_t *proxy_get_connector(connectorchild_t *cc, proxyentry_t *entry)
{
  // The callers hold the configuration's lock, which is needed because the connector found is
  // written back into the entry.
  if (entry == nullptr)
    return nullptr;
  // The remembered pointer is used until its connector is marked as gone; then the name is looked
  // up again, so a connector that replaces it under the same name is picked up.
  if (entry->connector != nullptr && (connector_getflags(entry->connector, 1) & CONNF2_GONE) == 0)
    return entry->connector;
  connector_t *c = connector_getbyname(entry->name);
  if (c == nullptr) {
    CCLOG(cc, XL_WARNING, "%s: %s can't find proxy connector `%s'", __func__, cc->nameno,
          entry->name != nullptr ? entry->name : "");
    // The entry is left as it was, so the next call tries the name again.
    return nullptr;
  }
  entry->connector = c;
  return c;
}

// Undoes this side of a pairing only; the partners keep their own entries. Flags other than the
// disconnecting one stay, and connector_getproxyinstance depends on that to read PROXYF_MULTI
// afterwards.
void connector_clearmyproxy(connectorchild_t *cc)
{
  if (cc == nullptr || cc->proxyinfo == nullptr)
    return;
  cc_clearproxyflag(cc, PROXYF_DISCONNECTING);
  {
    mutex_guard hold(cc->proxyinfo->lock);
    clear_entries(cc->proxyinfo);
    cc->proxyinfo->current = -1;
  }
  cc_setproxystate(cc, PROXY_FREE);
}

connectorchild_t *proxy_find_free_child(connectorchild_t *cc, connector_t *connector)
{
  if (connector == nullptr)
    return nullptr;
  // Held for the whole scan so that the list cannot change under the index. The lock order is
  // childlock first, then each child's threadlock.
  mutex_guard hold(connector->childlock);
  int n = pbuf_size(connector->children);
  CCLOG(cc, XL_DEBUG, "%s: %s checking amongst %d children for %s", __func__, cc->nameno, n, connector->name);
  for (int i = 0; i < n; i++) {
    auto *kid = static_cast<connectorchild_t *>(pbuf_getat(connector->children, i));
    if (kid == nullptr)
      continue;
    mutex_lock(kid->threadlock);
    int state = kid->threadstate;
    int reader = kid->readerthreadstate;
    int pstate = kid->proxy_state;
    int flags = kid->flags;
    // A child qualifies only if its thread is idle, it is not paired and it is not aborting. The
    // last test keeps out a slave that proxy_disconnect_slave has just set free.
    bool take = state == KJOTHREADSTATE_IDLE && pstate == PROXY_FREE && (flags & CCF_ABORT) == 0;
    if (take)
      kid->proxy_state = PROXY_CONNECTING; // reserved before anybody else looks
    mutex_unlock(kid->threadlock);
    CCLOG(cc, XL_DEBUG2, "%s: %s cc has state %d readerstate %d proxy state %d flags 0x%02x", __func__,
          kid->nameno, state, reader, pstate, flags);
    if (take) {
      // The reservation already keeps others away, so flags left from an earlier pairing can be
      // wiped after the unlock.
      cc_clearproxyflag(kid, ~0);
      return kid;
    }
  }
  return nullptr;
}

// Links two sessions in both directions. With clearmaster at 0 the master keeps the partners it
// has and gains one more; the slave ends up with this master alone.
void proxy_connect(connectorchild_t *master, connectorchild_t *slave, int clearmaster)
{
  int mflags = flags_of(master);
  CCLOG(master, XL_DEBUG, "%s: %s connecting with %s proxymaster flags 0x%02x", __func__, master->nameno,
        slave->nameno, mflags);
  // Master before slave, the same order as in proxy_connect_multi. Taking them the other way round
  // elsewhere could deadlock.
  mutex_lock(master->proxyinfo->lock);
  mutex_lock(slave->proxyinfo->lock);
  if (clearmaster)
    clear_entries(master->proxyinfo);
  clear_entries(slave->proxyinfo);
  pbuf_append(master->proxyinfo->entries, proxyentryinfo_create(slave));
  pbuf_append(slave->proxyinfo->entries, proxyentryinfo_create(master));
  mutex_unlock(slave->proxyinfo->lock);
  mutex_unlock(master->proxyinfo->lock);
  set_raw_like(slave, mflags);
  // Only the master becomes connected here. The slave stays in PROXY_CONNECTING, as reserved,
  // until proxy_login_reply makes it PROXY_SLAVE.
  cc_setproxystate(master, PROXY_CONNECTED);
}

// Pairs the master with one free child for each configured connector. Connectors that cannot be
// found or have no free child are left out, and the result is 1 however many were paired.
int proxy_connect_multi(connectorchild_t *master)
{
  proxyconfig_t *pc = master->connector->proxies;
  int n = pc != nullptr ? pbuf_size(pc->entries) : 0;
  CCLOG(master, XL_DEBUG, "%s: %s enter with %d proxy slaves", __func__, master->nameno, n);
  if (pc == nullptr)
    return 1;
  int mflags = flags_of(master);
  // The configuration lock comes first, then the master's record, then inside the loop the locks
  // of the connector's children and of the slave's record.
  mutex_lock(pc->lock);
  mutex_lock(master->proxyinfo->lock);
  clear_entries(master->proxyinfo);
  for (int i = 0; i < n; i++) {
    connector_t *c = proxy_get_connector(master, static_cast<proxyentry_t *>(pbuf_getat(pc->entries, i)));
    if (c == nullptr)
      continue;
    connectorchild_t *slave = proxy_find_free_child(master, c);
    if (slave == nullptr) {
      CCLOG(master, XL_DEBUG2, "%s: %s no free child for connector %s", __func__, master->nameno, c->name);
      continue;
    }
    // The child is already reserved, but its record can still be read by other threads, so its
    // list is changed under its own lock.
    mutex_lock(slave->proxyinfo->lock);
    clear_entries(slave->proxyinfo);
    pbuf_append(slave->proxyinfo->entries, proxyentryinfo_create(master));
    mutex_unlock(slave->proxyinfo->lock);
    set_raw_like(slave, mflags);
    pbuf_append(master->proxyinfo->entries, proxyentryinfo_create(slave));
  }
  mutex_unlock(master->proxyinfo->lock);
  mutex_unlock(pc->lock);
  cc_setproxystate(master, PROXY_CONNECTED);
  return 1;
}

// Picks one configured connector, then one free child on it. If that connector has no free child
// the result is 0; the remaining connectors are not tried in the same call.
int connector_getnextproxyinstance(connectorchild_t *master)
{
  proxyconfig_t *pc = master->connector->proxies;
  if (pc == nullptr)
    return 0;
  connector_t *chosen = nullptr;
  {
    mutex_guard hold(pc->lock);
    int n = pbuf_size(pc->entries);
    if (n == 0)
      return 0;
    // The stored position may lie outside the list, for instance after the list became shorter, so
    // it restarts at 0.
    if (pc->next < 0 || pc->next >= n)
      pc->next = 0;
    // The loop ends when the position comes back here, so each entry is tried at most once.
    int start = pc->next;
    do {
      auto *entry = static_cast<proxyentry_t *>(pbuf_getat(pc->entries, pc->next));
      CCLOG(master, XL_DEBUG2, "%s: %s proxies at %p index %d gives entry at %p", __func__, master->nameno,
            static_cast<void *>(pc), pc->next, static_cast<void *>(entry));
      // With load balancing the position moves on before the entry is used, so the next session
      // starts one further. With three entries and next at 1, entry 1 is tried and next becomes 2.
      if ((pc->flags & PROXYCONFIG_LB) != 0)
        pc->next = (pc->next + 1) % n;
      chosen = proxy_get_connector(master, entry);
      if (chosen != nullptr)
        break;
      // Without load balancing the position moves only past an entry that failed. If entry 0
      // cannot be found and entry 1 can, next stays at 1 and later sessions also start there.
      if ((pc->flags & PROXYCONFIG_LB) == 0)
        pc->next = (pc->next + 1) % n;
    } while (pc->next != start);
  }
  if (chosen == nullptr)
    return 0;
  CCLOG(master, XL_DEBUG2, "%s: %s no proxy found, looking for a new instance", __func__, master->nameno);
  // The configuration lock has been released by now, so the search through the children does not
  // hold up other sessions that are choosing a connector.
  connectorchild_t *slave = proxy_find_free_child(master, chosen);
  if (slave == nullptr) {
    CCLOG(master, XL_WARNING, "%s: %s can't find free proxy instance on connector %s", __func__, master->nameno,
          chosen->name);
    return 0;
  }
  proxy_connect(master, slave, 1);
  return 1;
}

int connector_getproxyinstance(connectorchild_t *cc)
{
  if (cc == nullptr || cc->proxyinfo == nullptr)
    return 0;
  // Old partners are dropped before new ones are sought, so a failed search leaves the session
  // free and without partners.
  connector_clearmyproxy(cc);
  if ((flags_of(cc) & PROXYF_MULTI) != 0)
    return proxy_connect_multi(cc);
  return connector_getnextproxyinstance(cc);
}

/* ---- partners ---- */

pbuf_t *proxy_get_proxy_ccs(connectorchild_t *cc)
{
  // The list only borrows the sessions, hence no free function; the caller frees the list itself.
  // Without a record it is empty rather than null.
  pbuf_t *list = pbuf_create(2, 0, PBUF_NOFREE);
  if (cc == nullptr || cc->proxyinfo == nullptr)
    return list;
  mutex_guard hold(cc->proxyinfo->lock);
  for (int i = 0; i < pbuf_size(cc->proxyinfo->entries); i++) {
    connectorchild_t *p = entry_instance(entry_at(cc->proxyinfo, i));
    // Entries whose session no longer exists are left out, so the list can be shorter than the
    // record's entries.
    if (p != nullptr)
      pbuf_append(list, p);
  }
  return list;
}

void proxy_wakeup_all(connectorchild_t *cc, int event)
{
  // Works on a snapshot so that the state machines run without this session's record lock, and may
  // change the partner list while handling the event.
  pbuf_t *list = proxy_get_proxy_ccs(cc);
  for (int i = 0; i < pbuf_size(list); i++)
    csm_handle_event(static_cast<connectorchild_t *>(pbuf_getat(list, i))->csm, event, nullptr);
  pbuf_free(list);
}

void proxy_printslave(connectorchild_t *cc, const char *function, const char *text)
{
  vbuf_t line;
  vbuf_init0(&line);
  vbuf_append(&line, function != nullptr ? function : "");
  vbuf_append(&line, ": ");
  vbuf_append(&line, cc->nameno);
  vbuf_appendbyte(&line, ' ');
  vbuf_append(&line, text != nullptr ? text : "");
  {
    // Takes the record lock itself to read the entries; the finished line is logged after the lock
    // is released.
    mutex_guard hold(cc->proxyinfo->lock);
    for (int i = 0; i < pbuf_size(cc->proxyinfo->entries); i++) {
      proxyentryinfo_t *e = entry_at(cc->proxyinfo, i);
      if (e == nullptr)
        continue;
      vbuf_appendbyte(&line, ' ');
      vbuf_append(&line, connector_getname(e->connector));
      vbuf_appendbyte(&line, ',');
      vbuf_appendint(&line, e->instance);
    }
  }
  CCLOG(cc, XL_DEBUG2, "%s", vbuf_notnull(&line));
  vbuf_freeptr(&line);
}

int proxy_send_to(connectorchild_t *cc, QE *qe, connector_t *connector, int instance)
{
  int disconnecting = flags_of(cc) & PROXYF_DISCONNECTING;
  CCLOG(cc, XL_DEBUG2, "%s: %s routing new qe to %s,%d (disconnect flag is 0x%02x)", __func__, cc->nameno,
        connector_getname(connector), instance, disconnecting);
  // Any instance number already in the entry is removed first, so that it names just the one
  // partner it is meant for.
  qe_option_delete(qe, YRP_KEY_INSTANCE);
  qe_option_addint(qe, YRP_KEY_INSTANCE, instance);
  // Tells the partner that its master is leaving. proxy_logout_reply checks this mark later to
  // decide whether to set the slave idle.
  if (disconnecting)
    cc_setproxyflag(connector_getchild(connector, instance), PROXYF_FROM_DISCONNECTING);
  return connector_addqe_and_log(cc, connector, qe, 1025, nullptr);
}

// Sends a separate copy to each partner; qe itself stays with the caller, who still has to free
// it.
void proxy_send_to_all(connectorchild_t *cc, QE *qe)
{
  pbuf_t *targets = pbuf_create(2, 0, proxyentryinfo_free);
  {
    mutex_guard hold(cc->proxyinfo->lock);
    for (int i = 0; i < pbuf_size(cc->proxyinfo->entries); i++) {
      proxyentryinfo_t *e = entry_at(cc->proxyinfo, i);
      if (e == nullptr)
        continue;
      // The entries are copied so that the sending below needs no record lock, even if the partner
      // list changes meanwhile.
      auto *copy = static_cast<proxyentryinfo_t *>(kjo_calloc(1, sizeof(proxyentryinfo_t)));
      *copy = *e;
      pbuf_append(targets, copy);
    }
  }
  for (int i = 0; i < pbuf_size(targets); i++) {
    auto *e = static_cast<proxyentryinfo_t *>(pbuf_getat(targets, i));
    // Each partner needs its own copy because proxy_send_to writes that partner's instance number
    // into the entry.
    QE *copy = session_copy(qe);
    if (copy != nullptr)
      proxy_send_to(cc, copy, e->connector, e->instance);
  }
  pbuf_free(targets);
}

/* ---- login and logout ---- */

int proxy_login(connectorchild_t *master, QE *qe, int trn,
                void (*post_response)(connectorchild_t *cc, QE *qe, int trn))
{
  // Takes over qe in both outcomes: a refused login frees it, an accepted one keeps it in the
  // record. On refusal post_response is not called, so the caller learns of it only from the
  // non-zero result.
  proxyinfo_t *info = master->proxyinfo;
  qe->flags |= QE_FLAG_NOSTORE;
  pbuf_t *partners = proxy_get_proxy_ccs(master);
  CCLOG(master, XL_DEBUG, "%s: %s enter with trn %d and %d proxy partners", __func__, master->nameno, trn,
        pbuf_size(partners));
  // The client's credentials are the gateway's to check, as for any other
  // login on the connector (without a users list only an anonymous login
  // passes): a partner never sees a refused login.
  {
    const char *user = qe_option_get(qe, YRP_KEY_USERNAME);
    const char *password = qe_option_get(qe, YRP_KEY_PASSWORD);
    int rc = accessuser_login(master, user != nullptr ? user : "", password != nullptr ? password : "");
    if (rc != 0) {
      CCLOG(master, XL_INFO, "%s: %s login of `%s' refused (%d), nothing forwarded", __func__, master->nameno,
            user != nullptr ? user : "", rc);
      pbuf_free(partners);
      qe_free2(qe, 0);
      return rc;
    }
  }
  {
    mutex_guard hold(info->lock);
    // Reset under the same lock as the number and callback below, so that a reply handled in
    // proxy_login_reply sees all of them from the same login.
    cc_clearproxyflag(master, PROXYF_LOGIN_ANSWERED);
    info->login_trn = trn;
    info->post_login_response = post_response;
    // A repeated login replaces the entry kept from the one before.
    if (info->login_qe != nullptr)
      qe_free2(info->login_qe, 0);
    info->login_qe = qe;
  }
  // The partners get the client's bind type before the login is queued and before they are woken
  // to bind.
  int bindtype = cc_getbindtype(master);
  for (int i = 0; i < pbuf_size(partners); i++)
    cc_setbindtype(static_cast<connectorchild_t *>(pbuf_getat(partners, i)), bindtype);
  pbuf_free(partners);
  QE *copy;
  {
    mutex_guard hold(info->lock);
    // Copied under the lock because another login could replace and free the kept entry at any
    // time after it.
    copy = session_copy(info->login_qe);
  }
  if (copy != nullptr) {
    // proxy_send_to_all makes further copies for the partners, so this one is freed right after.
    proxy_send_to_all(master, copy);
    qe_free2(copy, 0);
  }
  // Woken last, so that the login is already queued when a partner reacts to the event.
  proxy_wakeup_all(master, CSM_EVENT_BIND);
  return 0;
}

void proxy_login_reply(connectorchild_t *slave, QE *qe, int fatal)
{
  // Passes a partner's login result to its masters. It takes over qe, which may be null, and frees
  // it at the end.
  pbuf_t *masters = proxy_get_proxy_ccs(slave);
  CCLOG(slave, XL_DEBUG, "%s: %s enter with %d proxy partners, fatal: %s", __func__, slave->nameno,
        pbuf_size(masters), fatal ? "yes" : "no");
  if (!fatal)
    cc_setproxystate(slave, PROXY_SLAVE);
  for (int i = 0; i < pbuf_size(masters); i++) {
    auto *m = static_cast<connectorchild_t *>(pbuf_getat(masters, i));
    void (*answer)(connectorchild_t *, QE *, int) = nullptr;
    int trn = 0;
    {
      mutex_guard hold(m->proxyinfo->lock);
      // Read before the flag changes below, so mflags shows whether an earlier reply had already
      // answered this login.
      int mflags = flags_of(m);
      CCLOG(slave, XL_DEBUG2,
            "%s: %s proxy cc %d is %s in state %d, would send login reply with trn %d master proxy flags 0x%02x",
            __func__, slave->nameno, i, m->nameno, cc_getproxystate(m), m->proxyinfo->login_trn, mflags);
      if (fatal)
        cc_setproxyflag(m, PROXYF_DISCONNECTING);
      // Only the first reply reaches the client, whether good or bad. With three partners, the
      // first sets the flag and the other two find it set and leave answer null.
      if ((mflags & PROXYF_LOGIN_ANSWERED) == 0) {
        cc_setproxyflag(m, PROXYF_LOGIN_ANSWERED);
        // The callback is picked under the lock but called after it, so it can work with the
        // master's record itself.
        answer = m->proxyinfo->post_login_response;
        trn = m->proxyinfo->login_trn;
      }
    }
    if (answer != nullptr && qe != nullptr) {
      QE *copy = session_copy(qe);
      // The reply must carry the instance of the client session it goes to, in place of any number
      // it came with.
      qe_option_delete(copy, YRP_KEY_INSTANCE);
      qe_option_addint(copy, YRP_KEY_INSTANCE, m->instance);
      answer(m, copy, trn);
    } else if (answer != nullptr) {
      answer(m, nullptr, trn);
    }
  }
  pbuf_free(masters);
  if (qe != nullptr)
    qe_free2(qe, 0);
}

int proxy_logout(connectorchild_t *master, QE *qe, int trn,
                 void (*post_response)(connectorchild_t *cc, QE *qe, int trn))
{
  pbuf_t *partners = proxy_get_proxy_ccs(master);
  CCLOG(master, XL_DEBUG, "%s: %s enter with trn %d and %d proxy partners", __func__, master->nameno, trn,
        pbuf_size(partners));
  pbuf_free(partners);
  {
    mutex_guard hold(master->proxyinfo->lock);
    // Must be set before the logout is sent: proxy_send_to looks at this flag to mark the slaves
    // with PROXYF_FROM_DISCONNECTING.
    cc_setproxyflag(master, PROXYF_DISCONNECTING);
    master->proxyinfo->logout_trn = trn;
    // Stored before anything is sent, so that proxy_disconnect_slave finds the callback when the
    // last slave leaves. The client is answered from there, not here.
    master->proxyinfo->post_logout_response = post_response;
  }
  if (qe != nullptr) {
    qe->flags |= QE_FLAG_NOSTORE;
    proxy_send_to_all(master, qe);
    qe_free2(qe, 0);
  }
  return 0;
}

void proxy_disconnect(connectorchild_t *cc)
{
  {
    mutex_guard hold(cc->proxyinfo->lock);
    CCLOG(cc, XL_DEBUG2, "%s: %s shutting down, clearing proxy list with %d entries", __func__, cc->nameno,
          pbuf_size(cc->proxyinfo->entries));
    // The flag is set before the list is emptied, under one lock, so whoever finds the list empty
    // after this also sees the session as disconnecting.
    cc_setproxyflag(cc, PROXYF_DISCONNECTING);
    clear_entries(cc->proxyinfo);
  }
  // Sent after the lock is released, when the session can already see that its list is empty.
  cc_wakeup(cc, CSM_EVENT_ALL_PROXIES_GONE);
  CCLOG(cc, XL_DEBUG2, "%s: %s done", __func__, cc->nameno);
}

int proxy_disconnect_slave(connectorchild_t *master, connectorchild_t *slave)
{
  // Set before the state becomes PROXY_FREE below, because a free and idle child without this flag
  // could be handed to another master at once.
  cc_setflags(slave, CCF_ABORT);
  int left = 0;
  int alive = 0;
  void (*answer)(connectorchild_t *, QE *, int) = nullptr;
  int trn = 0;
  {
    mutex_guard hold(master->proxyinfo->lock);
    proxyinfo_t *info = master->proxyinfo;
    // Runs from the end because removing an entry shifts the ones after it; going forward would
    // skip the neighbour of a removed entry.
    for (int i = pbuf_size(info->entries) - 1; i >= 0; i--) {
      proxyentryinfo_t *e = entry_at(info, i);
      if (e != nullptr && e->connector == slave->connector && e->instance == slave->instance)
        pbuf_remove2(info->entries, e, proxyentryinfo_free);
    }
    cc_setproxystate(slave, PROXY_FREE);
    // left counts entries, including those whose session can no longer be found or is still
    // connecting; alive counts only connected partners and slaves. Three entries with one still
    // connecting give left 3 and alive 2.
    left = pbuf_size(info->entries);
    CCLOG(master, XL_DEBUG2, "%s: %s %d proxies remain", __func__, master->nameno, left);
    for (int i = 0; i < left; i++) {
      connectorchild_t *p = entry_instance(entry_at(info, i));
      if (p == nullptr)
        continue;
      int st = cc_getproxystate(p);
      CCLOG(master, XL_DEBUG2, "%s: %s slave %s has proxy state %d and flags 0x%02x", __func__, master->nameno,
            p->nameno, st, flags_of(p));
      if (st == PROXY_CONNECTED || st == PROXY_SLAVE)
        alive++;
    }
    if (left == 0) {
      if (info->post_logout_response != nullptr) {
        CCLOG(master, XL_DEBUG, "%s: %s no more slaves, sending back unbind with trn %d", __func__, master->nameno,
              info->logout_trn);
        answer = info->post_logout_response;
        trn = info->logout_trn;
        // Cleared so that the client's logout is answered once, even if this is reached again with
        // an empty list.
        info->post_logout_response = nullptr;
      } else {
        CCLOG(master, XL_DEBUG, "%s: %s all slaves seems to have died", __func__, master->nameno);
      }
    }
  }
  // Called without the record lock, so the callback can use the master's record.
  if (answer != nullptr)
    answer(master, nullptr, trn);
  return alive;
}

// Ends a session's part in its pairings, for a master and for a slave alike. The result is 0 only
// if there is no proxy record.
int proxy_logout_reply(connectorchild_t *cc)
{
  if (cc == nullptr || cc->proxyinfo == nullptr)
    return 0;
  // Read first because it decides the branch below, while proxy_disconnect_slave sets this session
  // to PROXY_FREE on the way.
  int state = cc_getproxystate(cc);
  int flags = cc_setproxyflag(cc, PROXYF_DISCONNECTING);
  // The partners must be collected before the list is cleared further down; afterwards they could
  // not be found from here.
  pbuf_t *partners = proxy_get_proxy_ccs(cc);
  int n;
  {
    mutex_guard hold(cc->proxyinfo->lock);
    // Counts the entries themselves, as partners holds only those whose session still exists.
    n = pbuf_size(cc->proxyinfo->entries);
  }
  CCLOG(cc, XL_DEBUG, "%s: %s enter with proxy state %d flags 0x%02x and %d proxy partners", __func__, cc->nameno,
        state, flags, n);
  // Answers the partner still owes the clients can never come now.
  proxy_trnmap_release_all(cc);
  if (n == 0) {
    pbuf_free(partners);
    cc_setproxystate(cc, PROXY_FREE);
    return 1;
  }
  {
    mutex_guard hold(cc->proxyinfo->lock);
    clear_entries(cc->proxyinfo);
  }
  CCLOG(cc, XL_DEBUG2, "%s: %s proxy state %d, handling %d masters/slaves", __func__, cc->nameno, state,
        pbuf_size(partners));
  // This session is a master: every slave that still exists is told that its partner is gone.
  if (state == PROXY_CONNECTED) {
    for (int i = 0; i < pbuf_size(partners); i++) {
      auto *slave = static_cast<connectorchild_t *>(pbuf_getat(partners, i));
      CCLOG(cc, XL_DEBUG, "%s: %s disconnecting and freeing slave %s", __func__, cc->nameno, slave->nameno);
      proxy_disconnect(slave);
    }
    connector_ccops_flush(cc);
  } else if (state == PROXY_CONNECTING || state == PROXY_SLAVE) {
    for (int i = 0; i < pbuf_size(partners); i++) {
      auto *m = static_cast<connectorchild_t *>(pbuf_getat(partners, i));
      // This session is a slave: it is taken out of each master's list, which may also send the
      // client its pending logout answer.
      int alive = proxy_disconnect_slave(m, cc);
      CCLOG(cc, XL_DEBUG, "%s: disconnected slave %s master %s has proxy state %d, %d slaves left", __func__,
            cc->nameno, m->nameno, cc_getproxystate(m), alive);
    }
    connector_ccops_flush(cc);
    // A second pass, run only after the slave has left all its masters and its operations are
    // flushed, decides what becomes of each master.
    for (int i = 0; i < pbuf_size(partners); i++) {
      auto *m = static_cast<connectorchild_t *>(pbuf_getat(partners, i));
      if (cc_getproxystate(m) != PROXY_CONNECTED)
        continue;
      int left, alive = 0;
      // Taken before proxy_disconnect below, which would itself set the disconnecting flag.
      int mflags = flags_of(m);
      {
        mutex_guard hold(m->proxyinfo->lock);
        left = pbuf_size(m->proxyinfo->entries);
        for (int j = 0; j < left; j++) {
          connectorchild_t *p = entry_instance(entry_at(m->proxyinfo, j));
          int st = cc_getproxystate(p);
          if (p != nullptr && (st == PROXY_CONNECTED || st == PROXY_SLAVE))
            alive++;
        }
        CCLOG(m, XL_DEBUG, "%s: %s has %d slaves, %d are alive, proxy flags 0x%02x", __func__, m->nameno, left,
              alive, mflags);
      }
      // Only an empty list ends the master. One with three slaves that loses this one has left 2
      // and carries on with the others.
      if (left == 0) {
        CCLOG(m, XL_DEBUG, "%s: %s no more slaves, disconnecting", __func__, m->nameno);
        proxy_disconnect(m);
      } else if ((mflags & PROXYF_DISCONNECTING) != 0) {
        CCLOG(m, XL_DEBUG, "%s: %s is disconnecting, no further action", __func__, m->nameno);
      } else if (alive == 0) {
        CCLOG(m, XL_DEBUG, "%s: %s slaves remain, but probably dying, so no further action", __func__, m->nameno);
      }
    }
    // Still readable here because setting the state to PROXY_FREE clears only the disconnecting
    // flag; the rest stay until the child is reserved again.
    if ((flags_of(cc) & PROXYF_FROM_DISCONNECTING) != 0)
      cc_setidle(cc);
  }
  pbuf_free(partners);
  return 1;
}

void proxy_disconnect_me(connectorchild_t *cc)
{
  int state = cc_getproxystate(cc);
  // Relies on the numeric order of the state constants: a new state placed between these two would
  // be logged out here as well.
  if (state >= PROXY_CONNECTING && state <= PROXY_SLAVE)
    proxy_logout_reply(cc);
}

/* ---- routing ---- */

namespace {

// The next usable partner after `current` (wrapping), of wanted when given;
// the caller holds the record lock. Its index, or -1.
int proxy_find_entry(connectorchild_t *cc, connector_t *wanted)
{
  proxyinfo_t *info = cc->proxyinfo;
  int n = pbuf_size(info->entries);
  if (n == 0)
    return -1;
  int start = info->current;
  int i = start;
  // Starts one past the current entry and tests that one last, so a lone partner can be chosen
  // again. With three entries and current at 1 the order is 2, 0, 1.
  for (int step = 0; step < n; step++) {
    i = (i + 1) % n;
    proxyentryinfo_t *e = entry_at(info, i);
    if (e == nullptr) {
      CCLOG(cc, XL_DEBUG2, "%s: %s entry %d is NULL, continuing", __func__, cc->nameno, i);
      continue;
    }
    if (wanted != nullptr && e->connector != wanted)
      continue;
    connectorchild_t *p = entry_instance(e);
    if (p == nullptr) {
      CCLOG(cc, XL_DEBUG2, "%s: %s entry %d is %s,%d which is null", __func__, cc->nameno, i,
            connector_getname(e->connector), e->instance);
      continue;
    }
    int st = cc_getproxystate(p);
    int fl = flags_of(p);
    CCLOG(cc, XL_DEBUG2, "%s: %s proxycc %s has proxy state %d and flags 0x%02x", __func__, cc->nameno, p->nameno,
          st, fl);
    // A partner that is leaving or not in a live state gets no new traffic, even if it is of the
    // wanted connector.
    if ((fl & PROXYF_DISCONNECTING) != 0 || !live_state(st))
      continue;
    // Moves only on success, so a failed search does not disturb the rotation.
    info->current = i;
    return i;
  }
  return -1;
}

} // namespace

// Chooses the partner for an operation and advances the rotation. The connector is returned and
// its instance number stored through instance, which is left unwritten when nothing is found.
connector_t *proxy_nextroutingtarget(connectorchild_t *cc, QE *qe, int *instance, connector_t *wanted)
{
  if (cc == nullptr || cc->proxyinfo == nullptr)
    return nullptr;
  proxyinfo_t *info = cc->proxyinfo;
  mutex_guard hold(info->lock);
  int n = pbuf_size(info->entries);
  if (n == 0)
    return nullptr;
  int previous = info->current;
  int found = -1;
  int mms = qe != nullptr ? qe_option_getint(qe, YRP_KEY_MMS, 0) : 0;
  if (mms <= 0) {
    // An index past the end of a shortened list goes back to 0, so the search begins at entry 1.
    // An unset index becomes n - 1, so it begins at 0: with three entries, -1 becomes 2 and the
    // next is 0.
    if (info->current >= n)
      info->current = 0;
    else if (info->current < 0)
      info->current = n - 1;
    CCLOG(cc, XL_DEBUG2, "%s: %s checking among %d entries, starting at %d", __func__, cc->nameno, n, info->current);
    if (wanted != nullptr) {
      // A connector asked for by the caller is binding: if it has no usable partner the result is
      // null, with no fallback.
      found = proxy_find_entry(cc, wanted);
    } else {
      connector_t *cmr = qe != nullptr ? cmr_route(cc, qe) : nullptr;
      if (cmr != nullptr) {
        CCLOG(cc, XL_DEBUG2, "%s: %s CMR wants connector %s", __func__, cc->nameno, cmr->name);
        found = proxy_find_entry(cc, cmr);
      }
      // The routed connector is only a preference. If it has no usable partner, or no route was
      // found, any usable partner will do.
      if (found < 0)
        found = proxy_find_entry(cc, nullptr);
    }
  } else {
    // A sequence announced with more-messages stays on one partner.
    found = info->current < 0 ? 0 : info->current;
    if (found >= n)
      found = n - 1;
  }
  connector_t *result = nullptr;
  if (found >= 0) {
    proxyentryinfo_t *e = entry_at(info, found);
    if (e != nullptr) {
      result = e->connector;
      if (instance != nullptr)
        *instance = e->instance;
      // Registers the connector actually used, which may differ from the one cmr_route proposed.
      if (qe != nullptr)
        cmr_add(qe, cc->connector, result);
    }
  }
  CCLOG(cc, XL_DEBUG2, "%s: %s previous entry was %d, now using %d, returning %p", __func__, cc->nameno, previous,
        found, static_cast<void *>(result));
  return result;
}

// Reports the connector of the current entry without moving the rotation; null if none has been
// chosen or the index is past the end.
connector_t *proxy_routingtarget(connectorchild_t *cc)
{
  if (cc == nullptr || cc->proxyinfo == nullptr)
    return nullptr;
  mutex_guard hold(cc->proxyinfo->lock);
  int i = cc->proxyinfo->current;
  if (i < 0 || i >= pbuf_size(cc->proxyinfo->entries))
    return nullptr;
  proxyentryinfo_t *e = entry_at(cc->proxyinfo, i);
  return e != nullptr ? e->connector : nullptr;
}

// Finds the partner whose connector's prefix begins the message id. The first match in list order
// wins: with prefixes A1 and A12, the id A12-7 goes to whichever is listed first.
connector_t *proxy_get_for_messageid(connectorchild_t *cc, const char *messageid)
{
  if (cc == nullptr || cc->proxyinfo == nullptr || messageid == nullptr)
    return nullptr;
  mutex_guard hold(cc->proxyinfo->lock);
  for (int i = 0; i < pbuf_size(cc->proxyinfo->entries); i++) {
    proxyentryinfo_t *e = entry_at(cc->proxyinfo, i);
    if (e == nullptr || e->connector == nullptr)
      continue;
    const char *prefix = e->connector->messageid_prefix;
    // An empty prefix would match every id, since a comparison over 0 characters counts as equal.
    if (prefix == nullptr || *prefix == '\0') {
      CCLOG(cc, XL_DEBUG2, "%s: %s no messageid prefix defined", __func__, cc->nameno);
      continue;
    }
    size_t len = strlen(prefix);
    CCLOG(cc, XL_DEBUG2, "%s: %s incoming id %s compared with %d chars: %s", __func__, cc->nameno, messageid,
          static_cast<int>(len), prefix);
    if (strncmp(messageid, prefix, len) == 0)
      return e->connector;
  }
  return nullptr;
}

/* ---- transaction-number maps ---- */

int proxy_trnmap_add(connectorchild_t *slave, int trn, int origtrn, connectorchild_t *master)
{
  // Remembers which master, and which of its numbers, belongs to the slave's number trn. A number
  // still in use is refused with -1 and its record kept, unlike in proxy_trnmap_put.
  if (slave == nullptr || slave->proxyinfo == nullptr)
    return -1;
  mutex_guard hold(slave->proxyinfo->lock);
  auto *map = static_cast<trnmap_t *>(slave->proxyinfo->trnmap);
  // Numbers are stored unsigned, so a negative int such as -1 becomes key 4294967295. Lookups must
  // use the same conversion.
  auto key = static_cast<uint32_t>(trn);
  if (map->count(key) != 0)
    return -1;
  (*map)[key] = proxytrninfo_create(origtrn, proxyentryinfo_create(master));
  return 0;
}

// Removes the record and hands it to the caller, who frees it with proxytrninfo_free. A second
// answer with the same number finds nothing and gets null.
proxytrninfo_t *proxy_trnmap_take(connectorchild_t *slave, int trn)
{
  if (slave == nullptr || slave->proxyinfo == nullptr)
    return nullptr;
  mutex_guard hold(slave->proxyinfo->lock);
  auto *map = static_cast<trnmap_t *>(slave->proxyinfo->trnmap);
  auto it = map->find(static_cast<uint32_t>(trn));
  if (it == map->end())
    return nullptr;
  proxytrninfo_t *t = it->second;
  map->erase(it);
  return t;
}

int proxy_trnmap_count(connectorchild_t *slave)
{
  if (slave == nullptr || slave->proxyinfo == nullptr)
    return 0;
  mutex_guard hold(slave->proxyinfo->lock);
  return static_cast<int>(static_cast<trnmap_t *>(slave->proxyinfo->trnmap)->size());
}

int proxy_trnmap_release_all(connectorchild_t *slave)
{
  if (slave == nullptr || slave->proxyinfo == nullptr)
    return 0;
  // The whole map is swapped out under the lock, so the callbacks below run without it and numbers
  // added meanwhile go into the emptied map.
  trnmap_t taken;
  {
    mutex_guard hold(slave->proxyinfo->lock);
    static_cast<trnmap_t *>(slave->proxyinfo->trnmap)->swap(taken);
  }
  for (auto &kv : taken) {
    proxytrninfo_t *t = kv.second;
    // The master may have gone since the operation was relayed; then nobody is answered and the
    // record is just freed.
    connectorchild_t *m = entry_instance(t->entryinfo);
    void (*answer)(connectorchild_t *, int) = nullptr;
    if (m != nullptr && m->proxyinfo != nullptr) {
      mutex_guard hold(m->proxyinfo->lock);
      answer = m->proxyinfo->post_error_response;
    }
    CCLOG(slave, XL_INFO, "%s: %s partner gone, answering %s trn %d (ours %u) with an error", __func__, slave->nameno,
          m != nullptr ? m->nameno : "(gone)", t->trn, kv.first);
    if (answer != nullptr)
      answer(m, t->trn);
    proxytrninfo_free(t);
  }
  // The records are freed but their keys are still in the local map, so its size is the number
  // released.
  return static_cast<int>(taken.size());
}

// Adds a record or replaces the one under the same number: 0 for a new key, 1 for a replaced one,
// -1 without a proxy record. It takes over origin in every case, so the caller must not free it
// after a failure.
int proxy_trnmap_put(connectorchild_t *cc, int trn, int origtrn, proxyentryinfo_t *origin)
{
  if (cc == nullptr || cc->proxyinfo == nullptr) {
    proxyentryinfo_free(origin);
    return -1;
  }
  proxytrninfo_t *stale = nullptr;
  proxytrninfo_t *fresh = proxytrninfo_create(origtrn, origin);
  {
    mutex_guard hold(cc->proxyinfo->lock);
    auto *map = static_cast<trnmap_t *>(cc->proxyinfo->trnmap);
    auto key = static_cast<uint32_t>(trn);
    auto it = map->find(key);
    if (it != map->end()) {
      // The old record is only unhooked here; it is logged and freed once the lock is released.
      stale = it->second;
      it->second = fresh;
    } else {
      (*map)[key] = fresh;
    }
  }
  if (stale == nullptr)
    return 0;
  CCLOG(cc, XL_DEBUG2, "%s: %s clearing old proxytrninfo for key %d with trninfo at %p", __func__, cc->nameno, trn,
        static_cast<void *>(stale));
  proxytrninfo_free(stale);
  return 1;
}
