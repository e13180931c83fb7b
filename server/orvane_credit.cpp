/*
 * orvane_credit.cpp - replicated counters: per counter name and node id the
 * largest running totals of additions (p) and subtractions (n) that node
 * reported. A counter's value is the sum of all p minus the sum of all n, so
 * merging by maxima never loses an update whatever order messages take.
 *
 * Each entry keeps, per peer, whether that peer has shown a value at least
 * as high (confirmed) and whether it is owed a reply (force). An entry goes
 * to a peer every second until the peer confirms; any increase makes every
 * peer unconfirmed again.
 *
 * The list is guarded by pn_lock, always taken inside the node's
 * state_lock; the counter callback runs inside both.
 */
#include "orvane_private.h"

#include <cstring>
#include <ctime>
#include <string>

#include "xlog.h"

namespace {

constexpr int kOrvane = (int)XF_ORVANE;
// Totals closer than this count as equal: a stored 1.00000 and an incoming 1.00003 leave the entry
// as it is and set no merge bit.
constexpr double kEpsilon = 0.00005;
// Bytes per record on the wire: node id 4, reply flag 4, p 8, n 8. Sender and receiver both copy
// these raw in host byte order.
constexpr int kRecord = 24;

void flag_free(void *p) { kjo_free(p); }

void entry_free(void *p)
{
  auto *e = static_cast<zq_pn_entry_t *>(p);
  if (e == nullptr)
    return;
  pbuf_destroy(&e->flags);
  kjo_free(e);
}

void pn_free(void *p)
{
  auto *pn = static_cast<zq_pn_t *>(p);
  if (pn == nullptr)
    return;
  vbuf_freeptr(&pn->name);
  pbuf_destroy(&pn->entries);
  kjo_free(pn);
}

// Call with pn_lock held. The list owns the returned counter. Readers pass create as false so that
// asking for an unknown name does not add it.
zq_pn_t *find_pn(orvane_t *gn, const char *name, size_t len, bool create)
{
  for (int i = 0; i < pbuf_size(&gn->pns); i++) {
    auto *pn = static_cast<zq_pn_t *>(pbuf_getat(&gn->pns, i));
    if ((size_t)vbuf_length(&pn->name) == len && memcmp(pn->name.ptr, name, len) == 0)
      return pn;
  }
  if (!create)
    return nullptr;
  auto *pn = static_cast<zq_pn_t *>(kjo_calloc(1, sizeof(zq_pn_t)));
  vbuf_init0(&pn->name);
  vbuf_append2(&pn->name, name, (int)len);
  pbuf_init(&pn->entries, 4, 0, entry_free);
  pbuf_append(&gn->pns, pn);
  return pn;
}

// A new entry starts with p and n at zero, so the first report of p 5 merges as an ordinary
// increase from 0.
zq_pn_entry_t *find_entry(zq_pn_t *pn, uint32_t nodeid)
{
  for (int i = 0; i < pbuf_size(&pn->entries); i++) {
    auto *e = static_cast<zq_pn_entry_t *>(pbuf_getat(&pn->entries, i));
    if (e->nodeid == nodeid)
      return e;
  }
  auto *e = static_cast<zq_pn_entry_t *>(kjo_calloc(1, sizeof(zq_pn_entry_t)));
  e->nodeid = nodeid;
  pbuf_init(&e->flags, 4, 0, flag_free);
  pbuf_append(&pn->entries, e);
  return e;
}

// A new flag record is zeroed: neither confirmed nor forced, with sent_at 0, so a peer met for the
// first time is due the entry at once.
zq_pn_flag_t *find_flag(zq_pn_entry_t *e, uint32_t nodeid)
{
  for (int i = 0; i < pbuf_size(&e->flags); i++) {
    auto *f = static_cast<zq_pn_flag_t *>(pbuf_getat(&e->flags, i));
    if (f->nodeid == nodeid)
      return f;
  }
  auto *f = static_cast<zq_pn_flag_t *>(kjo_calloc(1, sizeof(zq_pn_flag_t)));
  f->nodeid = nodeid;
  pbuf_append(&e->flags, f);
  return f;
}

// Only the confirmed bit is cleared. A pending force bit survives, so a reply already owed is
// still sent.
void unconfirm_all(zq_pn_entry_t *e)
{
  for (int i = 0; i < pbuf_size(&e->flags); i++)
    static_cast<zq_pn_flag_t *>(pbuf_getat(&e->flags, i))->flags &= ~ZQ_PN_CONFIRMED;
}

const char *yesno(int b) { return b ? "yes" : "no"; }

/* The log text without its last ", ". */
const char *trimmed(vbuf_t *log)
{
  int n = vbuf_length(log);
  if (n >= 2 && log->ptr[n - 2] == ',' && log->ptr[n - 1] == ' ') {
    log->len -= 2;
    log->ptr[log->len] = '\0';
  }
  return vbuf_notnull(log);
}

void append_values(vbuf_t *log, uint32_t nodeid, double p, double n)
{
  char text[128];
  // Very large doubles can need more than 128 characters here; snprintf then cuts the text, which
  // affects only the log.
  snprintf(text, sizeof text, "%u:{ p:%.4f, n:%.4f }", nodeid, p, n);
  vbuf_append(log, text);
}

} // namespace

extern "C" {

// Raises p and n independently and returns bits: 0x1 if a stored total grew, 0x2 if an incoming
// total was behind. Both can be set: stored p 5, n 2 merged with incoming p 7, n 1 gives p 7, n 2
// and returns 3.
int zq_pn_entry_merge_values(zq_pn_entry_t *entry, const zq_counter_value_t *value)
{
  int bits = 0;
  double dp = value->p - entry->p;
  if (dp > kEpsilon) {
    xlog(kOrvane + XL_DEBUG2, "%s: incoming p %.6f for node %d > current %.6f\n", __func__, value->p,
         (int)value->nodeid, entry->p);
    entry->p = value->p;
    bits |= 0x1;
  } else if (dp < -kEpsilon) {
    bits |= 0x2;
  }
  double dn = value->n - entry->n;
  if (dn > kEpsilon) {
    xlog(kOrvane + XL_DEBUG2, "%s: incoming n %.6f for node %d > current %.6f\n", __func__, value->n,
         (int)value->nodeid, entry->n);
    entry->n = value->n;
    bits |= 0x1;
  } else if (dn < -kEpsilon) {
    bits |= 0x2;
  }
  return bits;
}

// Takes no lock, so nothing else may be using the counters by now. Each counter is released by
// hand before the list that points to it.
void zq_pns_free(orvane_t *gn)
{
  for (int i = 0; i < pbuf_size(&gn->pns); i++)
    pn_free(pbuf_getat(&gn->pns, i));
  pbuf_destroy(&gn->pns);
}

// For callers that already hold state_lock; zq_set_counter is the entry point for the rest. A
// report lower than the stored totals changes neither of them.
void zq_set_counter_locked(orvane_t *gn, const zq_counter_value_t *value)
{
  zq_lock pn_lock(gn->pn_lock);
  zq_pn_t *pn = find_pn(gn, value->name, strlen(value->name), true);
  zq_pn_entry_t *e = find_entry(pn, value->nodeid);
  if (zq_pn_entry_merge_values(e, value) & 0x1)
    xlog(XL_DEBUG2, "%s: name %s nodeid %d p %.4f n %.4f\n", __func__, value->name,
         (int)gn->url_info.nodeid, e->p, e->n);
  // Equal or not, every peer gets the entry again: a local report is news.
  unconfirm_all(e);
}

void zq_set_counter(orvane_t *gn, const zq_counter_value_t *value)
{
  if (gn == nullptr || value == nullptr || value->name == nullptr)
    return;
  zq_lock state(gn->state_lock);
  zq_set_counter_locked(gn, value);
}

// The receive path reads counter_cb without taking state_lock itself, so it relies on its caller
// holding it. A null cb turns notification off.
void zq_set_counter_cb(orvane_t *gn, zq_counter_cb_t cb)
{
  if (gn == nullptr)
    return;
  zq_lock state(gn->state_lock);
  gn->counter_cb = cb;
}

// Adds one field per counter that has something due: the name, a zero byte, then the records. A
// peer with node id 0 is skipped before any flag record is made for it.
void zq_peer_add_credit(zq_peer_t *peer, orvane_t *gn, time_t now, vbuf_t *msg)
{
  uint32_t to = peer->url_info.nodeid;
  if (to == 0)
    return;
  zq_lock pn_lock(gn->pn_lock);
  for (int i = 0; i < pbuf_size(&gn->pns); i++) {
    auto *pn = static_cast<zq_pn_t *>(pbuf_getat(&gn->pns, i));
    vbuf_t value, log;
    vbuf_init0(&value);
    vbuf_init0(&log);
    vbuf_appendbuf(&value, &pn->name);
    vbuf_appendbyte(&value, '\0');
    int records = 0;
    for (int j = 0; j < pbuf_size(&pn->entries); j++) {
      auto *e = static_cast<zq_pn_entry_t *>(pbuf_getat(&pn->entries, j));
      zq_pn_flag_t *f = find_flag(e, to);
      int force = (f->flags & ZQ_PN_FORCE) != 0;
      int confirmed = (f->flags & ZQ_PN_CONFIRMED) != 0;
      xlog(XL_DEBUG2, "%s: pn entry nodeid %d confirmed? %s force? %s\n", __func__, (int)e->nodeid,
           yesno(confirmed), yesno(force));
      // A forced reply goes out even if the peer confirmed or was sent the entry this second.
      // Otherwise an entry sent at time 100 is held back at 100 and goes again at 101.
      if (!force && (confirmed || f->sent_at == now))
        continue;
      // The 1 marks a reply. A receiver that already has this sender confirmed does not answer it,
      // which keeps two peers from replying to each other forever.
      uint32_t rflag = force ? 1 : 0;
      vbuf_append2(&value, &e->nodeid, 4);
      vbuf_append2(&value, &rflag, 4);
      vbuf_append2(&value, &e->p, 8);
      vbuf_append2(&value, &e->n, 8);
      append_values(&log, e->nodeid, e->p, e->n);
      vbuf_append(&log, ", ");
      xlog(XL_DEBUG2, "%s: will send nodeid %d p %.4f n %.4f to nodeid %d\n", __func__, (int)e->nodeid,
           e->p, e->n, (int)to);
      // Sending settles the owed reply but does not set confirmed, since only a message from the
      // peer shows what it holds.
      f->sent_at = now;
      f->flags &= ~ZQ_PN_FORCE;
      records++;
    }
    if (records > 0) {
      xlog(XL_DEBUG2, "%s: name `%s' valuebuf length %d\n", __func__, vbuf_notnull(&pn->name),
           vbuf_length(&value));
      zq_msg_add_field(msg, ZQ_FIELD_CREDIT, value.ptr, vbuf_length(&value));
      xlog(kOrvane + XL_INFO, "Send credits to node %d: %s:{ %s }\n", (int)to, vbuf_notnull(&pn->name),
           trimmed(&log));
    }
    vbuf_freeptr(&value);
    vbuf_freeptr(&log);
  }
}

void zq_handle_field_credit(orvane_t *gn, zq_peer_t *sender, const unsigned char *data, long len)
{
  if (sender == nullptr)
    return;
  // Without a zero byte the name has no end, so the whole field is dropped.
  const void *nul = memchr(data, 0, (size_t)len);
  if (nul == nullptr)
    return;
  size_t namelen = (size_t)(static_cast<const unsigned char *>(nul) - data);
  std::string name(reinterpret_cast<const char *>(data), namelen);
  const unsigned char *rec = data + namelen + 1;
  long left = len - (long)namelen - 1;
  uint32_t from = sender->url_info.nodeid;
  vbuf_t log;
  vbuf_init0(&log);
  int read = 0;
  {
    zq_lock pn_lock(gn->pn_lock);
    zq_pn_t *pn = find_pn(gn, name.data(), namelen, true);
    // A trailing piece shorter than a record is ignored: 50 bytes yield two records and leave 2
    // unread.
    for (; left >= kRecord; rec += kRecord, left -= kRecord) {
      zq_counter_value_t v;
      v.name = name.c_str();
      // Records follow a name of any length and may be unaligned, hence memcpy rather than a cast.
      memcpy(&v.nodeid, rec, 4);
      memcpy(&v.flags, rec + 4, 4);
      memcpy(&v.p, rec + 8, 8);
      memcpy(&v.n, rec + 16, 8);
      read++;
      xlog(XL_DEBUG2, "%s: got key `%s' nodeid %d p %.4f n %.4f\n", __func__, name.c_str(), (int)v.nodeid,
           v.p, v.n);
      append_values(&log, v.nodeid, v.p, v.n);
      zq_pn_entry_t *e = find_entry(pn, v.nodeid);
      int bits = zq_pn_entry_merge_values(e, &v);
      zq_pn_flag_t *f = find_flag(e, from);
      // Tests the state from before this record. An unflagged repeat from a confirmed peer
      // suggests our reply was lost, so another is owed. Example: we hold 3 and the peer sends 5;
      // we store 5, confirm it and reply with flag 1. If that is lost, its next 5 arrives
      // unflagged and forces a new reply.
      if ((f->flags & ZQ_PN_CONFIRMED) != 0) {
        if (v.flags == 1) {
          xlog(XL_DEBUG2, "%s: confirmed + is_confirmation => force stays as %s\n", __func__,
               yesno(f->flags & ZQ_PN_FORCE));
        } else {
          xlog(XL_DEBUG2, "%s: confirmed => force: %s => yes\n", __func__, yesno(f->flags & ZQ_PN_FORCE));
          f->flags |= ZQ_PN_FORCE;
        }
      }
      if (bits & 0x1) {
        xlog(XL_DEBUG2, "%s: updated => force: %s => yes\n", __func__, yesno(f->flags & ZQ_PN_FORCE));
        f->flags |= ZQ_PN_FORCE;
        // Must come before the sender is confirmed below, or it would wipe that bit and the new
        // value would keep going back to the node it came from.
        unconfirm_all(e);
      }
      // A sender that is behind on either total gains no confirmation, so our entry keeps going to
      // it. A bit set earlier stays, as a late old message does not undo what the peer has shown.
      if ((bits & 0x2) == 0)
        f->flags |= ZQ_PN_CONFIRMED;
      if (f->flags & ZQ_PN_CONFIRMED)
        vbuf_append(&log, " /confirmed");
      if (f->flags & ZQ_PN_FORCE)
        vbuf_append(&log, " /force");
      vbuf_append(&log, ", ");
      // The callback gets the totals as received, not the merged entry, and v.name points into a
      // local string that is gone after this function returns.
      if ((bits & 0x1) && gn->counter_cb != nullptr)
        gn->counter_cb(gn, &v);
    }
  }
  if (read > 0)
    xlog(kOrvane + XL_INFO, "Merge credits from node %d: %s:{ %s }\n", (int)from, name.c_str(), trimmed(&log));
  vbuf_freeptr(&log);
}

// Null arguments and unknown names read as 0. Entries of p 10, n 3 and p 4, n 1 give 7 + 3 = 10.
double zq_counter_value(orvane_t *gn, const char *name)
{
  if (gn == nullptr || name == nullptr)
    return 0;
  zq_lock state(gn->state_lock);
  zq_lock pn_lock(gn->pn_lock);
  zq_pn_t *pn = find_pn(gn, name, strlen(name), false);
  double v = 0;
  for (int i = 0; pn != nullptr && i < pbuf_size(&pn->entries); i++) {
    auto *e = static_cast<zq_pn_entry_t *>(pbuf_getat(&pn->entries, i));
    v += e->p - e->n;
  }
  return v;
}

} // extern "C"
