/*
 * kwstore.cpp - the message-id correlation store: per address pair, the
 * messages submitted between them with their incoming id, the gateway's
 * entry id and, once forwarded, the next hop's id and the addresses as
 * sent. Drivers answer status queries and delete requests from it.
 *
 * The records live in a store back end; this module builds the keys and
 * the entries and holds the record handler the back ends call to change a
 * record. It holds no lock of its own: each back end serialises its reads
 * and writes, and a record is read, changed and written as a whole.
 *
 * An entry owns its key, its entry id and its texts.
 */
#include "kwstore.h"
#include "kwstore_calls.h"

#include "connector_admin.h"
#include "connector.h"
#include "dlrtype.h"
#include "storage.h"
#include "storedb.h"
#include "xlog.h"
#include "xtime.h"

#include <atomic>
#include <cstring>

// Turns a submitted or forwarded message into a keyed entry and hands it to the back end through a
// replaceable table of function pointers. kwstore_add writes an entry, kwstore_get and
// kwstore_query read entries back, and kwstore_remove drops one. These must agree on whether the
// source address is part of the key, or a lookup misses what was stored. kwstore_process_record
// works on the other side of the table, unpacking one record and rewriting it with an entry kept,
// replaced or left out.
QUZ_ATOMIC(int) kwstore_expires{259200};
QUZ_ATOMIC(int) kwstore_maxentries{-1};

namespace {

// The store's operations, and the deletion of a queued entry: nothing
// while no engine is installed.
const kwstore_calls_t kNoEngine = {
    kwstore_db_add,           kwstore_db_get,    kwstore_db_get_entries,
    kwstore_db_update_record, kwstore_db_remove, [](connectorchild_t *, const char *) {},
};

// The engine's table, and a test's stand-in for it.
std::atomic<const kwstore_calls_t *> installed{&kNoEngine};
std::atomic<const kwstore_calls_t *> stand_in{nullptr};

const kwstore_calls_t &calls()
{
  const kwstore_calls_t *table = stand_in.load(std::memory_order_acquire);
  return table != nullptr ? *table : *installed.load(std::memory_order_acquire);
}

char *dup(const char *s) { return s != nullptr ? xstrdup(s) : nullptr; }
bool empty(const char *s) { return s == nullptr || *s == '\0'; }
const char *nn(const char *s) { return s != nullptr ? s : ""; }

} // namespace

void kwstore_install_calls(const kwstore_calls_t *table)
{
  // NULL is mapped to kNoEngine, so calls() can dereference the installed pointer without a check.
  installed.store(table != nullptr ? table : &kNoEngine, std::memory_order_release);
}

void kwstore_set_calls(const kwstore_calls_t *table) { stand_in.store(table, std::memory_order_release); }

kwentry_t *kwentry_create(void)
{
  // The zeroed allocation leaves the text pointers NULL, which lets kwentry_free run on an entry
  // that was only partly filled.
  auto *e = static_cast<kwentry_t *>(kjo_calloc(1, sizeof(kwentry_t)));
  vbuf_init0(&e->key);
  vbuf_init0(&e->qeid_s);
  return e;
}

kwentry_t *kwentry_create_with_key(const vbuf_t *key)
{
  kwentry_t *e = kwentry_create();
  if (key != nullptr)
    vbuf_appendbuf(&e->key, key);
  return e;
}

// Copies every argument, so the caller keeps its own strings and key. The incoming addresses and
// dlr are not parameters and stay zeroed; kwstore_add sets dlr afterwards.
kwentry_t *kwentry_create2(const vbuf_t *key, const char *qeid_s, const char *source_out,
                           const char *dest_out, const char *kw_in, const char *kw_out)
{
  kwentry_t *e = kwentry_create_with_key(key);
  if (qeid_s != nullptr)
    vbuf_append(&e->qeid_s, qeid_s);
  e->source_out = dup(source_out);
  e->dest_out = dup(dest_out);
  e->kw = dup(kw_in);
  e->kw_out = dup(kw_out);
  e->sent_at = xgetsecs2("kwentry_create2");
  e->expire_at = e->sent_at + 259200;
  return e;
}

// A deep copy that shares no memory with the original, so either can be freed first. A field added
// to the entry has to be copied here too, and if it owns memory, released in kwentry_free.
kwentry_t *kwentry_clone(const kwentry_t *entry)
{
  if (entry == nullptr)
    return nullptr;
  kwentry_t *e = kwentry_create_with_key(&entry->key);
  vbuf_appendbuf(&e->qeid_s, &entry->qeid_s);
  e->dlr = entry->dlr;
  e->expire_at = entry->expire_at;
  e->sent_at = entry->sent_at;
  e->source_in = dup(entry->source_in);
  e->dest_in = dup(entry->dest_in);
  e->source_out = dup(entry->source_out);
  e->dest_out = dup(entry->dest_out);
  e->kw = dup(entry->kw);
  e->kw_out = dup(entry->kw_out);
  return e;
}

// Takes a void pointer so that it can serve as the element destructor of a pbuf, as in
// kwstore_process_record.
void kwentry_free(void *entry)
{
  auto *e = static_cast<kwentry_t *>(entry);
  if (e == nullptr)
    return;
  vbuf_freeptr(&e->key);
  vbuf_freeptr(&e->qeid_s);
  kjo_free(e->source_in);
  kjo_free(e->dest_in);
  kjo_free(e->source_out);
  kjo_free(e->dest_out);
  kjo_free(e->kw);
  kjo_free(e->kw_out);
  kjo_free(e);
}

int kwstore_init(void)
{
  return kwstore_db_init();
}

void kwstore_shutdown(void)
{
  kwstore_db_shutdown();
}

void kwstore_refresh(dynconf3_t *dc3)
{
  const int expires = (int)dynconf3_get_long_value(dc3, CONF_KWSTORE_EXPIRES, 259200);
  kwstore_expires = expires;
  kwstore_maxentries = (int)dynconf3_get_long_value(dc3, CONF_KWSTORE_MAXENTRIES, -1);
  // The back end is refreshed last, after both limits have their new values.
  kwstore_db_refresh(dc3);
  xlog(XF_GENERAL + XL_INFO, "%s: expires %d\n", __func__, expires);
}

// With source "100" and destination "200" the key is "100-200", or just "200" when usesource is 0.
// A NULL address counts as empty text; callers reject missing addresses beforehand.
void kwstore_build_key(vbuf_t *key, const char *source_in, const char *dest_in, int usesource)
{
  vbuf_init(key);
  if (usesource) {
    vbuf_append(key, nn(source_in));
    vbuf_append(key, "-");
  }
  vbuf_append(key, nn(dest_in));
}

// Returns 0 only for a CIMD2 connector, whose entries are keyed by destination alone. Without an
// outgoing id the submitting connection decides; with one, the connector named in the message
// does, because cc may then belong to another connector. An unknown connector gives 1.
int kwstore_use_source(connectorchild_t *cc, QE *qe, const char *kw_out)
{
  if (empty(kw_out)) {
    connector_t *c = cc != nullptr ? cc->connector : nullptr;
    return c != nullptr && c->protocol == PROTOCOL_CIMD2 ? 0 : 1;
  }
  connector_t *c = qe != nullptr ? connector_getbyname(qe_option_get(qe, YRP_KEY_CONNECTOR)) : nullptr;
  return c != nullptr && c->protocol == PROTOCOL_CIMD2 ? 0 : 1;
}

int kwstore_add(connectorchild_t *cc, QE *qe, const char *source_out, const char *dest_out,
                const char *kw_out)
{
  if (qe == nullptr)
    return -1;
  // A message marked by an earlier failed add is turned away before any back end call.
  if (qe->flags & QE_FLAG_KWSTORE)
    return -1;
  const char *id = qe_id_s(qe);
  const char *source_in = qe_option_get(qe, YRP_KEY_ORIGSOURCEADDR);
  const char *dest_in = qe_option_get(qe, YRP_KEY_ORIGDESTADDR);
  const char *kw_in = qe_option_get(qe, YRP_KEY_MESSAGEIDIN);
  xlog(XF_GENERAL + XL_DEBUG, "%s: enter qe `%s' source `%s' => `%s', dest `%s' => `%s', kw `%s' => `%s'\n",
       __func__, nn(id), nn(source_in), nn(source_out), nn(dest_in), nn(dest_out), nn(kw_in),
       nn(kw_out));
  int usesource = kwstore_use_source(cc, qe, kw_out);
  if (empty(dest_in) || (usesource && empty(source_in)))
    return -1; // not recorded, and not marked
  vbuf_t key;
  vbuf_init0(&key);
  kwstore_build_key(&key, source_in, dest_in, usesource);
  kwentry_t *e = kwentry_create2(&key, id, source_out, dest_out, kw_in, kw_out);
  int dlr = qe_option_getint(qe, YRP_KEY_DLR, -1);
  // A missing option reads as -1 and is stored as 0, as is any other negative value.
  e->dlr = dlr >= 0 ? dlr : 0;
  int rc = calls().add(e, source_in, dest_in, kw_in, usesource);
  if (rc != 0)
    qe->flags |= QE_FLAG_KWSTORE; // its completion is not attempted
  // The entry is freed whatever the result, so an add operation must copy or serialise what it
  // needs and not hold on to the pointer.
  kwentry_free(e);
  vbuf_freeptr(&key);
  xlog(XF_GENERAL + XL_DEBUG, "%s: exit qe `%s' rc %d\n", __func__, nn(id), rc);
  return rc;
}

pbuf_t *kwstore_get(connectorchild_t *cc, const char *source_in, const char *dest_in,
                    const char *kw_in)
{
  int usesource = kwstore_use_source(cc, nullptr, nullptr);
  if (empty(dest_in) || (usesource && empty(source_in)))
    return nullptr;
  // An empty id is passed as NULL because kwstore_process_record takes NULL to mean the whole
  // record, whereas "" would match only entries without an incoming id.
  return calls().get(source_in, dest_in, empty(kw_in) ? nullptr : kw_in, usesource);
}

// Splits the matching entries by whether they have an outgoing id. Forwarded ones go to the
// caller's list as message infos; the rest are returned as incoming ids and, if deleteit is set,
// their queued messages are deleted. Both lists are created on first use, so the result is NULL
// when nothing is still queued.
pbuf_t *kwstore_query(connectorchild_t *cc, const char *sourceaddr, const char *destaddr,
                      const char *kw, pbuf_t **forwarded, int deleteit)
{
  xlog(XF_GENERAL + XL_DEBUG, "%s: enter source `%s' dest `%s' kw `%s' delete %d\n", __func__,
       nn(sourceaddr), nn(destaddr), nn(kw), deleteit);
  pbuf_t *entries = kwstore_get(cc, sourceaddr, destaddr, kw);
  pbuf_t *result = nullptr;
  int here = 0, away = 0;
  for (int i = 0; entries != nullptr && i < pbuf_size(entries); i++) {
    auto *e = static_cast<kwentry_t *>(pbuf_getat(entries, i));
    if (e == nullptr)
      continue;
    if (!empty(e->kw_out)) {
      if (forwarded != nullptr) {
        if (*forwarded == nullptr)
          *forwarded = pbuf_create(4, 0, dlr_messageinfo_free);
        pbuf_append(*forwarded, dlr_messageinfo_create_from_kwentry(e));
        away++;
      }
      continue;
    }
    // Only entries not yet forwarded reach this point. The queue entry is deleted by its id; the
    // stored record is not changed here.
    if (deleteit && e->qeid_s.len > 0)
      calls().delete_qe(cc, e->qeid_s.ptr);
    if (result == nullptr)
      result = pbuf_create(4, 0, nullptr);
    pbuf_append(result, xstrdup(nn(e->kw)));
    here++;
  }
  pbuf_free(entries);
  xlog(XF_GENERAL + XL_DEBUG, "%s: found %d in queue, %d forwarded\n", __func__, here, away);
  return result;
}

void kwstore_remove(connector_t *connector, const char *source_in, const char *dest_in,
                    const char *kw_in)
{
  int usesource = connector == nullptr || connector->protocol != PROTOCOL_CIMD2;
  // Unlike kwstore_get, this refuses an empty id, since a removal without one would clear every
  // entry under the key.
  if (empty(dest_in) || empty(kw_in) || (usesource && empty(source_in)))
    return;
  calls().remove(source_in, dest_in, kw_in, usesource);
}

// Repacks the record into a fresh buffer while walking its entries, then writes that buffer back
// if something changed. With ids A, B and C, removing B packs A and C and replaces the record with
// them. A GET never writes, and a missing record returns 0.
int kwstore_process_record(void *dbarg, int cmd, const vbuf_t *key, const char *kw_in,
                           kwentry_t *kwentry_in, pbuf_t **kwentries_found)
{
  pbuf_t *entries = calls().get_entries(dbarg, key);
  if (entries == nullptr) {
    xlog(XF_GENERAL + XL_DEBUG, "%s: get failed, cmd=%d key `%s'\n", __func__, cmd,
         key != nullptr ? vbuf_notnull(key) : "");
    return 0;
  }
  int n = pbuf_size(entries);
  // Warns at 3000, 4000 and so on but not at 3500, so a growing record does not log on every
  // access.
  if (n >= 3000 && n % 1000 == 0)
    xlog(XF_GENERAL + XL_WARNING, "%s: large kwentries for key %s, size=%d\n", __func__,
         vbuf_notnull(key), n);
  vbuf_t out;
  vbuf_init3(&out, 4096, 4096);
  bool write = false;
  int found = 0;
  // Collects clones because the unpacked entries are released before returning, while the caller's
  // list owns its elements through kwentry_free.
  auto keep = [&](kwentry_t *e) {
    if (kwentries_found != nullptr) {
      if (*kwentries_found == nullptr)
        *kwentries_found = pbuf_create(4, 0, kwentry_free);
      pbuf_append(*kwentries_found, kwentry_clone(e));
    }
  };
  for (int i = 0; i < n; i++) {
    auto *e = static_cast<kwentry_t *>(pbuf_getat(entries, i));
    if (e == nullptr)
      continue;
    if (kw_in != nullptr) {
      if (strcmp(nn(e->kw), kw_in) != 0) {
        // Entries with other ids must be packed again even though they are unchanged, because the
        // write replaces the whole record.
        storage_pack_kwentry(&out, e);
        continue;
      }
      found = 1;
      if (cmd == PROCESS_REMOVE) {
        // Removal consists of not packing the entry. The loop goes on, so duplicates of the same
        // id are dropped too.
        write = true;
      } else if (cmd == PROCESS_GET) {
        keep(e);
        storage_pack_kwentry(&out, e);
      } else if (cmd == PROCESS_UPDATE) {
        storage_pack_kwentry(&out, kwentry_in != nullptr ? kwentry_in : e);
        write = true;
      }
    } else {
      // Without an id, REMOVE packs nothing and so writes an empty value over the record, GET
      // collects every entry, and UPDATE does nothing.
      if (cmd == PROCESS_REMOVE)
        write = true;
      else if (cmd == PROCESS_GET)
        keep(e);
    }
  }
  if (write && cmd != PROCESS_GET)
    calls().update_record(dbarg, key, &out);
  vbuf_freeptr(&out);
  pbuf_free(entries);
  return found;
}
