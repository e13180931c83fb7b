/*
 * sat_core.cpp - the session core of the sender-address pools: address
 * allocation per destination, take-over of the oldest session when every
 * address is in use, restoration of replies, expiry, and the "sat" Tokyo
 * Cabinet file.
 *
 * Creation and restoration hold the pool lock for the whole operation, so
 * a pool serves one of them at a time; the key list's lock is taken inside
 * it. Adding loaded sessions takes only key-list locks: it runs before
 * traffic. The store file has a mutex of its own, taken alone.
 */
#include <tchdb.h>
#include <uuid/uuid.h>

#include <cstdlib>
#include <cstring>

#include "connector_services.h"
#include "connector.h"
#include "queuetype.h"
#include "quzd.h"
#include "sat_pool.h"
#include "scoped.h"
#include "spool.h"
#include "storage.h"
#include "storedb.h"
#include "tcdriver.h"
#include "xlog.h"
#include "xtime.h"

namespace {

constexpr const char *kName = "sat";
// Size of a binary uuid as uuid_generate writes it. The save and remove calls below pass the same
// length, since the uuid is the record key in the file.
constexpr int kUuidLen = 16;

// Null while the file isn't open. sat_tc_save_data and sat_tc_remove_entry then skip the store, so
// the index works from memory alone.
TCHDB *sat_tcdb = nullptr;
// Guards single puts and deletes on sat_tcdb. It is created once the file is open and outlives
// none of its users, so shutdown must come after the last save or remove.
mutex_t *sat_tclock = nullptr;

// Builds the key of both session maps: source_map is asked with the real sender, sat_map with the
// pool address. For address "100" and key "200" it gives "100/200". sat_find_free_number spells
// out the same format by hand, so the two must change together.
std::string mapkey(const vbuf_t *addr, const std::string &key)
{
  return std::string(vbuf_notnull(addr)) + "/" + key;
}

int pool_size(const satpool_t *pool)
{
  return pbuf_size(pool->addresses);
}

const char *pool_address(const satpool_t *pool, int ix)
{
  return static_cast<const char *>(pbuf_getat(pool->addresses, ix));
}

// Erases the mapping if it still points to this session. In a threaded pool a newer session of the
// same sender and key overwrites the source_map slot, and removing the older session must leave
// that newer mapping in place.
void erase_if(std::unordered_map<std::string, satentry_t *> *map, const std::string &key, const satentry_t *entry)
{
  auto it = map->find(key);
  if (it != map->end() && it->second == entry)
    map->erase(it);
}

// The list's lock must be released by now, because it is destroyed here. The pool's expiry set and
// maps hold plain pointers to the same sessions, so those have to be dropped by the caller.
void satlist_free(satlist_t *list)
{
  // The sessions of the list go with it.
  for (satentry_t *e : list->list_expires)
    satentry_free(e);
  mutex_destroy(list->lock);
  delete list;
}

// Enters a session in its key's and its pool's expiry sets.
void enter_expires(satpool_t *pool, satentry_t *entry)
{
  entry->list->list_expires.insert(entry);
  pool->list_expires->insert(entry);
}

// Has to precede a change of the expiry time: a set finds its element by order, so a session
// altered while inside could no longer be found.
void leave_expires(satpool_t *pool, satentry_t *entry)
{
  entry->list->list_expires.erase(entry);
  pool->list_expires->erase(entry);
}

// From start on, the first pool address without a session for this key;
// NULL when every address is in use.
const char *sat_find_free_number(const connectorchild_t *cc, satlist_t *list, int start)
{
  satpool_t *pool = list->pool;
  int n = pool_size(pool);
  // Without addresses, the modulo below would divide by zero.
  if (n == 0)
    return nullptr;
  int ix = start % n;
  for (int attempt = 1; attempt <= n; attempt++) {
    const char *addr = pool_address(pool, ix);
    // An address is busy per destination: the same pool address can serve sessions to different
    // keys at the same time.
    if (pool->sat_map->find(std::string(addr) + "/" + list->destaddr) == pool->sat_map->end()) {
      CCLOG_OPT_AT(XF_SAT, cc, XL_DEBUG2, "found sat address %s on attempt %d", addr, attempt);
      list->current = (ix + 1) % n;
      return addr;
    }
    ix = (ix + 1) % n;
  }
  return nullptr;
}

// A new session of the real sender in the list: a free address, or the
// address of the session that expires first when all are in use.
satentry_t *satlist_next(const connectorchild_t *cc, satlist_t *list, const vbuf_t *sourceaddr, time_t now)
{
  satpool_t *pool = list->pool;
  CCLOG_OPT_AT(XF_SAT, cc, XL_DEBUG2, "looking for first free sat address to %s, range size = %d",
               list->destaddr.c_str(), pool_size(pool));
  satentry_t *entry = nullptr;
  // Sessions of one list hold distinct addresses, so fewer sessions than addresses means one is
  // free. With 3 addresses, a third session still gets a free one, while a fourth takes over from
  // the session that expires first.
  if ((int)list->list_expires.size() < pool_size(pool)) {
    const char *addr = sat_find_free_number(cc, list, list->current);
    if (addr == nullptr)
      return nullptr;
    entry = satentry_create();
    vbuf_append(&entry->sat_sourceaddr, addr);
  } else {
    // A pool without addresses ends up here too, since 0 < 0 is false.
    if (list->list_expires.empty()) {
      CCLOG_OPT_AT(XF_SAT, cc, XL_ERROR, "internal error, quzd must be restarted");
      return nullptr;
    }
    // The session leaves the list's set here; the 1 passed to sat_db_remove says so, leaving the
    // pool's set to the removal. The address is copied before the old session is freed, and the
    // old mappings go before the new ones are written under the same address and key.
    satentry_t *taken = *list->list_expires.begin();
    list->list_expires.erase(list->list_expires.begin());
    entry = satentry_create();
    vbuf_appendbuf(&entry->sat_sourceaddr, &taken->sat_sourceaddr);
    sat_db_remove(taken, 1);
    sat_file_remove(taken);
    satentry_free(taken);
    CCLOG_OPT_AT(XF_SAT, cc, XL_DEBUG, "using temporary address %s", vbuf_notnull(&entry->sat_sourceaddr));
  }
  vbuf_appendbuf(&entry->sourceaddr, sourceaddr);
  entry->expire = now + pool->expire;
  entry->list = list;
  (*pool->source_map)[mapkey(sourceaddr, list->destaddr)] = entry;
  (*pool->sat_map)[mapkey(&entry->sat_sourceaddr, list->destaddr)] = entry;
  return entry;
}

// The session for this sender and key: the existing one of an unthreaded
// pool (out of the expiry sets), else a new one. The list stays locked
// for the caller when a session comes back.
satentry_t *sat_find_next(const connectorchild_t *cc, satpool_t *pool, const vbuf_t *sourceaddr,
                          const std::string &key, time_t now, satlist_t **listp, int *rc)
{
  satlist_t *list = satpool_getlist(pool, key, 1);
  *listp = list;
  *rc = 0;
  // A threaded pool skips the lookup, so one sender can hold several addresses towards the same
  // destination, one for each message sent.
  if (!(pool->flags & SATPOOL_THREADED)) {
    CCLOG_OPT_AT(XF_SAT, cc, XL_DEBUG2, "looking for existing session with %s in list at %p", vbuf_notnull(sourceaddr),
                 (void *)list);
    auto it = pool->source_map->find(mapkey(sourceaddr, key));
    if (it != pool->source_map->end()) {
      satentry_t *entry = it->second;
      CCLOG_OPT_AT(XF_SAT, cc, XL_DEBUG, "using existing session as %s", vbuf_notnull(&entry->sat_sourceaddr));
      leave_expires(pool, entry);
      return entry;
    }
  }
  CCLOG_OPT_AT(XF_SAT, cc, XL_DEBUG2, "create new satentry for source `%s' and destination `%s'",
               vbuf_notnull(sourceaddr), key.c_str());
  satentry_t *entry = satlist_next(cc, list, sourceaddr, now);
  if (entry == nullptr) {
    mutex_unlock(list->lock);
    *listp = nullptr;
    CCLOG_OPT_AT(XF_SAT, cc, XL_ERROR, "pool %s has no usable address for source `%s' and destination `%s'",
                 vbuf_notnull(&pool->name), vbuf_notnull(sourceaddr), key.c_str());
    *rc = 17;
  }
  return entry;
}

} // namespace

// Returns the list locked, and the caller must unlock it. Null comes back just when the key is
// unknown and create is 0, and then no lock is held. The entries map itself has no lock here, so
// callers outside start-up must hold the pool lock.
satlist_t *satpool_getlist(satpool_t *pool, const std::string &key, int create)
{
  auto it = pool->entries->find(key);
  satlist_t *list = nullptr;
  if (it != pool->entries->end()) {
    list = it->second;
  } else {
    if (!create)
      return nullptr;
    xlog(XF_SAT + XL_DEBUG2, "%s: %s create new satlist for %s\n", __func__, vbuf_notnull(&pool->name), key.c_str());
    list = new satlist_t();
    list->pool = pool;
    list->destaddr = key;
    list->lock = mutex_create2(__func__);
    // A random pool starts each new list somewhere in its range: a random value of 1003 with 10
    // addresses gives index 3. Other pools start at 0. The size test keeps the modulo from
    // dividing by zero.
    list->current = (pool->flags & SATPOOL_RANDOM) && pool_size(pool) > 0 ? (int)(random() % pool_size(pool)) : 0;
    (*pool->entries)[key] = list;
  }
  mutex_lock(list->lock);
  return list;
}

/* ---- back-end slots: the index ---- */

int sat_tc_pool_init(satpool_t *pool)
{
  if (pool->entries == nullptr) {
    pool->entries = new std::unordered_map<std::string, satlist_t *>();
    pool->list_expires = new satexpires_t();
    pool->source_map = new std::unordered_map<std::string, satentry_t *>();
    pool->sat_map = new std::unordered_map<std::string, satentry_t *>();
  }
  return 0;
}

// Frees the sessions through their key lists, which own them; the pool's set and the two maps
// merely point to them. The pool is left as before sat_tc_pool_init, which can set it up again.
// The pool lock isn't taken here, so nothing else may be using the pool.
void sat_tc_pool_clear(satpool_t *pool)
{
  if (pool == nullptr || pool->entries == nullptr)
    return;
  pool->list_expires->clear();
  for (auto &kv : *pool->entries)
    satlist_free(kv.second);
  delete pool->entries;
  delete pool->list_expires;
  delete pool->source_map;
  delete pool->sat_map;
  pool->entries = nullptr;
  pool->list_expires = nullptr;
  pool->source_map = nullptr;
  pool->sat_map = nullptr;
}

// Replaces the sender by a pool address, in sourceaddr itself. A missing argument returns 0 with
// the address untouched; a pool with no usable address returns 17, also leaving it untouched.
int sat_tc_create(const connectorchild_t *cc, QE *qe, satpool_t *pool, vbuf_t *sourceaddr, const vbuf_t *destkey)
{
  if (pool == nullptr || sourceaddr == nullptr || destkey == nullptr)
    return 0;
  time_t now = xgetsecs2(__func__);
  std::string key = vbuf_notnull(destkey);
  mutex_guard guard(pool->lock);
  satlist_t *list = nullptr;
  int rc = 0;
  satentry_t *entry = sat_find_next(cc, pool, sourceaddr, key, now, &list, &rc);
  if (entry == nullptr)
    return rc;
  satentry_populate_from_qe(cc, pool, entry, qe, now);
  if (persistfiles)
    sat_db_save(entry);
  // The real sender is kept in the message's options, as the next step overwrites it in
  // sourceaddr.
  if (qe != nullptr)
    qe_option_replace(qe, YRP_KEY_ORIGSOURCEADDR, vbuf_notnull(&entry->sourceaddr));
  vbuf_setvbuf(&sourceaddr, vbuf_notnull(&entry->sat_sourceaddr), vbuf_length(&entry->sat_sourceaddr));
  enter_expires(pool, entry);
  mutex_unlock(list->lock);
  return 0;
}

// Handles a reply, where the roles are swapped: destkey is the party that answers and
// info->destaddr the pool address. If A wrote to B as P, the reply from B to P looks up "P/B" and
// finds the session holding A.
void sat_tc_restore(const connectorchild_t *cc, satpool_t *pool, satinfo_t *info, const vbuf_t *destkey)
{
  if (pool == nullptr || info == nullptr || destkey == nullptr)
    return;
  std::string key = vbuf_notnull(destkey);
  mutex_guard guard(pool->lock);
  satlist_t *list = satpool_getlist(pool, key, 0);
  if (list == nullptr) {
    CCLOG_OPT_AT(XF_SAT, cc, XL_INFO, "session with source `%s' not found in pool `%s'", key.c_str(),
                 vbuf_notnull(&pool->name));
    // A soft-fail pool leaves info->rc as it came in; otherwise 9 means no list for this key, and
    // 8 below a list without this address.
    if (!(pool->flags & SATPOOL_SOFTFAIL))
      info->rc = 9;
    return;
  }
  auto it = pool->sat_map->find(mapkey(info->destaddr, key));
  if (it == pool->sat_map->end()) {
    CCLOG_OPT_AT(XF_SAT, cc, XL_INFO, "session with destination `%s' not found", vbuf_notnull(info->destaddr));
    if (!(pool->flags & SATPOOL_SOFTFAIL))
      info->rc = 8;
    mutex_unlock(list->lock);
    return;
  }
  satentry_t *entry = it->second;
  CCLOG_OPT_AT(XF_SAT, cc, XL_DEBUG2,
               "found entry with source `%s' sat_source `%s' list-dest `%s' route `%s' username `%s'",
               vbuf_notnull(&entry->sourceaddr), vbuf_notnull(&entry->sat_sourceaddr), key.c_str(),
               vbuf_notnull(entry->route), vbuf_notnull(&entry->username));
  // A reply renews the session for a full pool->expire seconds, so it must leave the sets before
  // its time changes and re-enter afterwards.
  leave_expires(pool, entry);
  entry->expire = xgetsecs2(__func__) + pool->expire;
  if (persistfiles)
    sat_db_save(entry);
  satentry_copy_to_qe(cc, pool, entry, info);
  enter_expires(pool, entry);
  mutex_unlock(list->lock);
}

// Takes a session out of the index and the store but doesn't free it. With fromexpire set, the
// caller has removed it from the key list's set; with 0, from the pool's set. Clearing entry->list
// makes a second call return at once. Pool and list locks must be held.
int sat_tc_remove(satentry_t *entry, int fromexpire)
{
  if (entry == nullptr || entry->list == nullptr)
    return 0;
  satlist_t *list = entry->list;
  satpool_t *pool = list->pool;
  erase_if(pool->source_map, mapkey(&entry->sourceaddr, list->destaddr), entry);
  erase_if(pool->sat_map, mapkey(&entry->sat_sourceaddr, list->destaddr), entry);
  // The caller has already taken it out of the other set.
  if (fromexpire)
    pool->list_expires->erase(entry);
  else
    list->list_expires.erase(entry);
  sat_db_remove_entry(entry);
  entry->list = nullptr;
  return 0;
}

int sat_tc_expire_pool(satpool_t *pool, time_t now)
{
  if (pool == nullptr || pool->entries == nullptr)
    return 0;
  mutex_guard guard(pool->lock);
  int removed = 0;
  if (!pool->list_expires->empty())
    xlog(XF_SAT + XL_DEBUG2, "%s: expire from SAT pool %s with list size %d\n", __func__, vbuf_notnull(&pool->name),
         (int)pool->list_expires->size());
  while (!pool->list_expires->empty()) {
    satentry_t *entry = *pool->list_expires->begin();
    xlog(XF_SAT + XL_DEBUG2, "%s: SAT entry for source `%s' / `%s' => `%s' / `%s' expire in %ld seconds\n", __func__,
         vbuf_notnull(&entry->sourceaddr), entry->list != nullptr ? entry->list->destaddr.c_str() : "",
         vbuf_notnull(&entry->sat_sourceaddr), vbuf_notnull(&entry->destaddr), (long)(entry->expire - now));
    // The set is in expiry order, so the first live session ends the scan. A session with expire
    // 1000 stays at 999 and goes at 1000.
    if (now < entry->expire) {
      xlog(XF_SAT + XL_DEBUG2, "%s: no more entries in list_expires, list size %d\n", __func__,
           (int)pool->list_expires->size());
      break;
    }
    pool->list_expires->erase(pool->list_expires->begin());
    // Fetched before the removal, because sat_tc_remove clears entry->list and the lock must still
    // be released.
    satlist_t *list = entry->list;
    mutex_lock(list->lock);
    sat_db_remove(entry, 0);
    mutex_unlock(list->lock);
    sat_file_remove(entry);
    satentry_free(entry);
    removed++;
  }
  int empty = 0;
  // Drops lists whose last session is gone, so the map doesn't grow with every destination once
  // seen. The search position goes with the list: a later session for that key starts at 0 or at a
  // random index again. The pool lock keeps others from picking up a list between the emptiness
  // test and its freeing.
  for (auto it = pool->entries->begin(); it != pool->entries->end();) {
    satlist_t *list = it->second;
    mutex_lock(list->lock);
    bool is_empty = list->list_expires.empty();
    mutex_unlock(list->lock);
    if (is_empty) {
      xlog(XF_SAT + XL_DEBUG2, "%s: list for addr `%s' is now empty\n", __func__, list->destaddr.c_str());
      satlist_free(list);
      it = pool->entries->erase(it);
      empty++;
    } else {
      ++it;
    }
  }
  if (empty > 0)
    xlog(XF_SAT + XL_DEBUG2, "%s: removing %d empty satlist entries\n", __func__, empty);
  return removed;
}

int sat_tc_expire(time_t now)
{
  pbuf_t *pools = satpool_list();
  for (int i = 0; i < pbuf_size(pools); i++)
    sat_tc_expire_pool(static_cast<satpool_t *>(pbuf_getat(pools, i)), now);
  return 0;
}

// On 0 the index owns the session; on -1 it still belongs to the caller. The expiry time must be
// set beforehand, as the session goes straight into the ordered sets. For sessions sharing sender
// and key, the one added last is found by sender.
int sat_tc_add_if_new(satpool_t *pool, const vbuf_t *destkey, satentry_t *entry)
{
  if (pool == nullptr || destkey == nullptr || entry == nullptr)
    return -1;
  std::string key = vbuf_notnull(destkey);
  satlist_t *list = satpool_getlist(pool, key, 1);
  std::string satkey = mapkey(&entry->sat_sourceaddr, key);
  if (pool->sat_map->find(satkey) != pool->sat_map->end()) {
    xlog(XF_SAT + XL_DEBUG, "%s: read duplicate mapping from %s to %s\n", __func__, vbuf_notnull(&entry->sourceaddr),
         vbuf_notnull(&entry->sat_sourceaddr));
    mutex_unlock(list->lock);
    return -1;
  }
  entry->list = list;
  (*pool->source_map)[mapkey(&entry->sourceaddr, key)] = entry;
  (*pool->sat_map)[satkey] = entry;
  // A session read from a store is there already (and its file may be
  // being iterated); only one from elsewhere (XML import) is saved.
  if (entry->id == 0 && !(entry->flags & (SATENTRY_FLAG_TC | SATENTRY_FLAG_LEVELDB)))
    sat_db_save(entry);
  enter_expires(pool, entry);
  mutex_unlock(list->lock);
  return 0;
}

// The pool lock is held while its set is walked, so satentry_persist must not insert or remove
// sessions. The name and key pointers put in sa are borrowed and hold for the current session.
int sat_tc_persist(void *arg)
{
  auto *sa = static_cast<satarg_t *>(arg);
  pbuf_t *pools = satpool_list();
  for (int i = 0; i < pbuf_size(pools); i++) {
    auto *pool = static_cast<satpool_t *>(pbuf_getat(pools, i));
    if (pool->entries == nullptr)
      continue;
    mutex_guard guard(pool->lock);
    sa->poolname = vbuf_notnull(&pool->name);
    for (satentry_t *entry : *pool->list_expires) {
      sa->list = entry->list;
      sa->destkey = entry->list != nullptr ? entry->list->destaddr.c_str() : "";
      satentry_persist(sa, pool, entry);
    }
  }
  return 0;
}

/* ---- the "sat" file ---- */

int sat_tc_init2(int flags)
{
  if (sat_tcdb != nullptr)
    return 0;
  if (tc_init2(kName, &sat_tcdb, 0, flags) != 0)
    return (flags & TC_EXISTING_ONLY) ? 0 : -1;
  if (sat_tcdb != nullptr && sat_tclock == nullptr)
    sat_tclock = mutex_create2(__func__);
  return 0;
}

int sat_tc_init(void)
{
  return sat_tc_init2(0);
}

void sat_tc_shutdown(void)
{
  mutex_destroy(sat_tclock);
  sat_tclock = nullptr;
  tc_close(sat_tcdb);
  sat_tcdb = nullptr;
}

void sat_tc_remove_if_empty(void)
{
  tc_close_and_remove_empty(&sat_tcdb, &sat_tclock, kName);
}

int sat_tc_save(satentry_t *entry)
{
  if (entry == nullptr)
    return -1;
  // The uuid is made at the first save and kept, so later saves of the session use the same record
  // key.
  if (entry->uuid == nullptr) {
    entry->uuid = static_cast<unsigned char *>(kjo_malloc(kUuidLen));
    uuid_generate(entry->uuid);
  }
  char stack[4096];
  vbuf_t record;
  vbuf_initbuf(&record, stack, sizeof stack);
  vbuf_t key;
  vbuf_init0(&key);
  if (entry->list != nullptr)
    vbuf_append(&key, entry->list->destaddr.c_str());
  storage_pack_sat(&record, entry, &key, entry->list != nullptr ? &entry->list->pool->name : nullptr);
  int rc = sat_db_save_data(entry, &record);
  vbuf_freeptr(&key);
  vbuf_freeptr(&record);
  return rc;
}

int sat_tc_save_data(satentry_t *entry, const vbuf_t *record)
{
  if (entry == nullptr || entry->uuid == nullptr || record == nullptr)
    return -1;
  // Running without the file isn't an error, but the session doesn't get the TC flag either, so
  // sat_tc_remove_entry won't look for a record.
  if (sat_tcdb == nullptr)
    return 0;
  bool ok;
  {
    mutex_guard guard(sat_tclock);
    ok = tc_put(sat_tcdb, entry->uuid, kUuidLen, record->ptr, (int)record->len);
  }
  if (!ok) {
    // A refusal for lack of room is not logged here, but still returns -1.
    if (!tc_refused_for_room())
      xlog(XF_SAT + XL_ERROR, "%s: could not save sat from `%s' to `%s'\n", __func__, vbuf_notnull(&entry->sourceaddr),
           vbuf_notnull(&entry->sat_sourceaddr));
    return -1;
  }
  entry->flags |= SATENTRY_FLAG_TC;
  return 0;
}

int sat_tc_remove_entry(satentry_t *entry)
{
  if (entry == nullptr || !(entry->flags & SATENTRY_FLAG_TC) || entry->uuid == nullptr)
    return 0;
  if (sat_tcdb != nullptr) {
    int ecode = 0;
    {
      mutex_guard guard(sat_tclock);
      // The error code is read under the same lock, before another store call can replace it. A
      // record that is already gone (TCENOREC) counts as removed.
      if (!tchdbout(sat_tcdb, entry->uuid, kUuidLen))
        ecode = tchdbecode(sat_tcdb);
    }
    if (ecode != 0 && ecode != TCENOREC)
      xlog(XF_SAT + XL_ERROR, "%s: could not remove sat\n", __func__);
  }
  entry->flags &= ~SATENTRY_FLAG_TC;
  return 0;
}

int sat_tc_loadall(void)
{
  if (sat_tcdb == nullptr) {
    // Loading doesn't create a file: if none exists there is nothing to load, and the result is 0.
    int rc = sat_tc_init2(TC_EXISTING_ONLY);
    if (rc != 0)
      return rc;
    if (sat_tcdb == nullptr)
      return 0;
  }
  time_t now = xgetsecs2(__func__);
  bool refused = false;
  TCXSTR *key = tcxstrnew();
  TCXSTR *value = tcxstrnew();
  tchdbiterinit(sat_tcdb);
  // The two strings are refilled for each record. The file must not be written during this walk,
  // which is why sat_tc_add_if_new doesn't save sessions flagged as coming from a store.
  while (tchdbiternext3(sat_tcdb, key, value)) {
    if (sat_add_loaded(tcxstrptr(key), tcxstrsize(key), tcxstrptr(value), tcxstrsize(value), SATENTRY_FLAG_TC,
                       now) != 0)
      refused = true;
  }
  tcxstrdel(key);
  tcxstrdel(value);
  if (!refused)
    return 0;
  // One refused record is enough to recreate the file, which is then written from the sessions in
  // memory. This waits until the walk is over, as it replaces the handle being iterated.
  int rc = tc_recreate(kName, &sat_tcdb);
  if (rc != 0)
    return rc;
  satpools_persistall();
  return 0;
}
