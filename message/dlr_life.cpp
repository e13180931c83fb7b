/*
 * dlr_life.cpp - how report records come into being and how they end when
 * no final report ends them: made when a message wanting a report is
 * queued (or, fake, when one is sent), given the next hop's id by the
 * submit response, saved after every change, and ended by the expiry
 * report after DLREXPIRES, the removal of long-expired records, or trimming
 * when there are too many. Also the global report settings and limits.
 *
 * The passes hold busy_lock only while they take records off a list and
 * mark them; reports are emitted and records written without it.
 */
#include "dlr_private.h"
#include "dlr_calls.h"

#include "quzd.h"
#include "scoped.h"
#include "storedb.h"
#include "xlog.h"
#include "xtime.h"

#include <cmath>

using namespace dlrx;

namespace {

constexpr int kDefaultDlrExpires = 262800;

thread_local bool t_hold_syncs = false; // dlr_hold_syncs on this thread

time_t now_secs() { return xgetsecs2("dlr"); }

const char *optstr(QE *qe, int key)
{
  const char *v = qe_option_get(qe, key);
  return v != nullptr && *v != '\0' ? v : nullptr;
}

} // namespace

void dlr_refresh(dynconf3_t *dc3)
{
  settings_t s;
  s.dlrs_maxsize = (int)dynconf3_get_long_value(dc3, CONF_DLRSSIZE, 1000000);
  s.dlrssize_reject = (int)dynconf3_get_long_value(
      dc3, CONF_DLRSSIZE_REJECT, s.dlrs_maxsize < 0 ? -1 : (long)s.dlrs_maxsize + 5000);
  s.dlrvp = (int)dynconf3_get_long_value(dc3, CONF_DLRVP, 3600);
  double delay = dynconf3_get_float_value(dc3, CONF_DLR_DELAY, 1.0);
  if (!(delay >= 0) || delay > 86400)
    delay = 1.0;
  s.dlr_delay.tv_sec = (time_t)delay;
  s.dlr_delay.tv_usec = (suseconds_t)std::lround((delay - (double)s.dlr_delay.tv_sec) * 1e6);
  s.dlr_expires_status =
      (int)dynconf3_get_long_value(dc3, CONF_DLR_EXPIRES_STATUS, YRP_STATUS_UNKNOWN);
  s.dlr_expires_error = (int)dynconf3_get_long_value(dc3, CONF_DLR_EXPIRES_ERROR, -1);
  dlr_settings_store(s);
  xlog(XF_DLR + XL_INFO,
       "%s: dlrs_maxsize=%d dlrssize_reject=%d dlrvp=%d expires_status=%d expires_error=%d\n",
       __func__, s.dlrs_maxsize, s.dlrssize_reject, s.dlrvp, s.dlr_expires_status,
       s.dlr_expires_error);
}

namespace dlrx {
void sync_or_hold(void)
{
  if (!t_hold_syncs)
    dlr_db_sync();
}
} // namespace dlrx

void dlr_hold_syncs(int on)
{
  if (!on)
    dlr_db_sync();
  t_hold_syncs = on != 0;
}

void dlr_sync_held(void)
{
  dlr_db_sync();
}

const char *dlr_get_quz_id(QE *qe)
{
  if (qe == nullptr)
    return nullptr;
  const char *v = optstr(qe, YRP_KEY_PART_ID);
  if (v == nullptr)
    v = optstr(qe, YRP_KEY_MESSAGEIDIN);
  return v != nullptr ? v : qe_id_s(qe);
}

yrp_status_t dlr_get_expires_status(connector_t *connector)
{
  if (connector != nullptr && connector->dlr_expires_status != 0)
    return (yrp_status_t)connector->dlr_expires_status;
  return (yrp_status_t)dlr_settings().dlr_expires_status;
}

namespace {

struct walk_t {
  dlr_t *dlr;
};

void copy_option(yrp_option_t *o, void *arg)
{
  auto *w = static_cast<walk_t *>(arg);
  if (o->flags & YRP_OPTION_DELETED)
    return;
  dlr_t *d = w->dlr;
  switch (o->key) {
  case YRP_KEY_IMSI:
  case YRP_KEY_MCC:
  case YRP_KEY_MNC:
  case YRP_KEY_MSC:
    yrp_option_replace2(&d->options, o->key, o->vbuf.ptr, o->vbuf.len);
    break;
  case YRP_KEY_PART_ID: {
    if (d->parts == nullptr)
      d->parts = pbuf_create(4, 0, nullptr);
    char *id = static_cast<char *>(kjo_malloc((size_t)o->vbuf.len + 1));
    memcpy(id, o->vbuf.ptr, (size_t)o->vbuf.len);
    id[o->vbuf.len] = '\0';
    pbuf_append(d->parts, id);
    if (d->keywordin != nullptr && strcmp(d->keywordin, id) == 0) {
      kjo_free(d->keywordin);
      d->keywordin = nullptr;
    }
    xlog(XF_DLR + XL_DEBUG, "%s: dlr for id %s now got %d extra parts: %s\n", "dlr_add0", d->id,
         pbuf_size(d->parts), id);
    break;
  }
  default:
    break;
  }
}

} // namespace

namespace {

// A new record for the entry, not yet in the index.
dlr_t *build_record(connectorchild_t *cc, QE *qe, int value)
{
  if (qe == nullptr)
    return nullptr;
  const char *dest = optstr(qe, YRP_KEY_DESTADDR);
  if (dest == nullptr)
    return nullptr;
  const char *destin = optstr(qe, YRP_KEY_ORIGDESTADDR);
  if (destin == nullptr)
    destin = dest;
  connector_t *c = cc != nullptr ? cc->connector : nullptr;
  const char *source = optstr(qe, YRP_KEY_SOURCEADDR);
  const char *quzid = dlr_get_quz_id(qe);
  xlog(XF_DLR + XL_DEBUG, "%s: %s sourceaddr=%s destaddr=%s/%s keywordin=%s id=%s\n", __func__,
       cc != nullptr ? nn(cc->nameno) : "", nn(source), dest, destin, nn(quzid), qe_id_s(qe));

  dlr_t *d = dlr_create();
  d->id = xstrdup(qe_id_s(qe));
  d->status = value & ~DLRVALUE_FAKE;
  d->created = now_secs();
  d->destaddr = xstrdup(dest);
  typed_address_set(d->destaddrin, destin, qe_option_getint(qe, YRP_KEY_DESTADDRTON, 0),
                    qe_option_getint(qe, YRP_KEY_DESTADDRNPI, 0));
  d->sourceaddr = dup(source);
  typed_address_set(d->sourceaddrin, source, qe_option_getint(qe, YRP_KEY_SOURCEADDRTON, 0),
                    qe_option_getint(qe, YRP_KEY_SOURCEADDRNPI, 0));
  d->xusername = dup(optstr(qe, YRP_KEY_USERNAME));
  d->pluginarg = dup(optstr(qe, YRP_KEY_PLUGINARG));
  d->keywordin = dup(quzid);
  walk_t w{d};
  qe_foreach_oh_option(qe, copy_option, &w);

  if (cc != nullptr) {
    stack_vbuf<64> routedlr;
    struct timeval delay = {-1, 0};
    dlr_calls().user_dlr_settings(cc, routedlr, &delay);
    if (routedlr->len > 0)
      d->route = xstrdup(routedlr->ptr);
    if (delay.tv_sec >= 0) {
      d->delay = delay;
      xlog(XF_DLR + XL_DEBUG, "%s: %s dlr %s gets delay %ld.%06ld from %s\n", __func__,
           nn(cc->nameno), d->id, (long)delay.tv_sec, (long)delay.tv_usec,
           vbuf_notnull(&cc->username));
    }
    if (c != nullptr && connector_getflags(c, 2) & CONNF3_DLR_TO_SAME_IP && cc->remoteip != nullptr)
      d->remoteip = xstrdup(cc->remoteip);
  }
  if (d->route == nullptr)
    d->route = dup(optstr(qe, YRP_KEY_ROUTEDLR));
  d->connectorname = c != nullptr ? dup(c->name) : nullptr;
  d->expires = d->created + connector_option_getint(c, YRP_KEY_DLREXPIRES, kDefaultDlrExpires);
  const char *dlraddress = optstr(qe, YRP_KEY_DLRADDRESS);
  if (dlraddress == nullptr && c != nullptr)
    dlraddress = connector_option_get(c, YRP_KEY_DLRADDRESS);
  d->dlraddress = dup(empty(dlraddress) ? nullptr : dlraddress);
  d->dlrpid = dup(optstr(qe, YRP_KEY_DLRPID));
  d->flags = (((int)dlr_get_expires_status(c) & 0xf) << 4) | (value & DLRVALUE_FAKE ? DLR_FLAG_FAKE : 0);
  d->flags |= DLR_FLAG_MODIFIED;
  if (qe_option_getint(qe, YRP_KEY_MSGTYPE, 0) == YRP_MSGTYPE_HLR_LOOKUP)
    d->flags |= DLR_FLAG_HLR;
  return d;
}

} // namespace

dlr_t *dlr_add0(connectorchild_t *cc, QE *qe, int value)
{
  dlr_t *d = build_record(cc, qe, value);
  if (d == nullptr)
    return nullptr;
  d->busy = 1;
  dlr_cache(d);
  return d;
}

int dlr_add(connectorchild_t *cc, QE *qe, int request)
{
  if (qe == nullptr)
    return -1;
  // Nearly every message is new to the index: its record is made first,
  // then looked up, entered and queued for the store under one hold of
  // the index's lock, which every session's reports take.
  dlr_t *d = nullptr;
  dlr_t *fresh = nullptr;
  const char *id = qe_id_s(qe);
  if (ix != nullptr && !empty(id) && indexed_by_id(qe))
    fresh = build_record(cc, qe, request);
  if (fresh != nullptr) {
    // Packed for the store before the lock: nobody else sees the record
    // until it is in the index, and the lock is then held only to enter
    // it and queue the bytes.
    char stack[1024];
    vbuf_t packed;
    vbuf_initbuf(&packed, stack, sizeof stack);
    const bool is_packed = dlr_db_pack(fresh, &packed) == 0;
    mutex_lock(ix->busy_lock);
    d = take_locked(id);
    if (d != nullptr) {
      mutex_unlock(ix->busy_lock);
      vbuf_freeptr(&packed);
      dlr_free(fresh);
    } else {
      // As dlr_add0 and dlr_release would: a busy or leaving record of
      // the same id gives its place in the index to the new one.
      cache_locked(fresh);
      dlr_db_save_packed(fresh, is_packed ? &packed : nullptr); // queued
      mutex_unlock(ix->busy_lock);
      vbuf_freeptr(&packed);
      xlog(XF_DLR + XL_DEBUG, "%s: %s qe `%s' found dlr %p source `%s' dest `%s' keywordin `%s'\n",
           __func__, cc != nullptr ? nn(cc->nameno) : "", id, (void *)nullptr, "", "", "");
      sync_or_hold();
      return 0;
    }
  } else {
    d = dlr_extractbyqe(qe);
  }
  xlog(XF_DLR + XL_DEBUG, "%s: %s qe `%s' found dlr %p source `%s' dest `%s' keywordin `%s'\n",
       __func__, cc != nullptr ? nn(cc->nameno) : "", qe_id_s(qe), (void *)d,
       d != nullptr ? nn(d->sourceaddr) : "", d != nullptr ? nn(d->destaddr) : "",
       d != nullptr ? nn(d->keywordin) : "");
  if (d != nullptr) {
    d->status = request & ~DLRVALUE_FAKE;
    {
      mutex_guard g(ix->busy_lock);
      d->flags |= DLR_FLAG_MODIFIED;
      d->flags &= ~DLR_FLAG_REMOVE;
    }
    if (const char *v = optstr(qe, YRP_KEY_DESTADDR))
      setstr(&d->destaddr, v);
    if (const char *v = optstr(qe, YRP_KEY_SOURCEADDR))
      setstr(&d->sourceaddr, v);
  } else {
    d = dlr_add0(cc, qe, request);
    if (d == nullptr)
      return -1;
  }
  dlr_release(d); // writes the record (queued)
  // A message is answered only once the record of its receipt is stored.
  sync_or_hold();
  return 0;
}

namespace {

// Stamps a record handed to the next hop and lets it go (saved, from the
// copy packed outside the lock when there is one); called with busy_lock
// held, which it releases.
void stamp_and_let_go(connectorchild_t *cc, dlr_t *d, const char *id, int clear, int set, time_t now,
                      held_copy *copy = nullptr)
{
  d->submitted = now;
  d->flags = (d->flags & ~clear) | set | DLR_FLAG_MODIFIED;
  const int flags = d->flags;
  // Saved as its release would save it.
  if (copy != nullptr && d->busy == 1 && !(d->flags & DLR_FLAG_REMOVE))
    copy->save_locked(d);
  release_locked(d);
  xlog(XF_DLR + XL_DEBUG, "%s: %s updated dlr for qe `%s' has flags 0x%02x\n", "dlr_setsubmitted_or_fake",
       cc != nullptr ? nn(cc->nameno) : "", id, flags);
}

} // namespace

int dlr_setsubmitted_or_fake(connectorchild_t *cc, QE *qe, const vbuf_t *sourceaddr,
                             const vbuf_t *destaddr)
{
  if (qe == nullptr || qe_option_getint(qe, YRP_KEY_MSGTYPE, 0) == YRP_MSGTYPE_MODIFY)
    return 0;
  connector_t *c = cc != nullptr ? cc->connector : nullptr;
  int clear = DLR_FLAG_EXPSTATUS, set = (((int)dlr_get_expires_status(c) & 0xf) << 4);
  const bool match_addresses = c != nullptr && c->dlrminmatchlength > 0 &&
                               qe_option_getint(qe, YRP_KEY_MSGTYPE, 0) != YRP_MSGTYPE_DLR;
  const char *id = qe_id_s(qe);
  // Nearly always the record is in the index and only stamped: one hold
  // of the index's lock finds it, stamps it and lets it go. A record that
  // another thread holds at this moment is waited for: a fake record in
  // its place would swallow the message's receipt.
  dlr_t *d = nullptr;
  if (ix != nullptr && !empty(id) && indexed_by_id(qe)) {
    const time_t now = now_secs();
    mutex_lock(ix->busy_lock);
    d = take_waiting_locked(id);
    if (d != nullptr && !match_addresses) {
      // Stamped, then packed for the store outside the lock, which every
      // session's reports take: the record is held, and only its flags
      // change meanwhile; they are written into the copy as it is queued.
      d->submitted = now;
      mutex_unlock(ix->busy_lock);
      held_copy copy(d);
      mutex_lock(ix->busy_lock);
      stamp_and_let_go(cc, d, id, clear, set, now, &copy);
      return 0;
    }
    mutex_unlock(ix->busy_lock);
  }
  if (d == nullptr)
    d = dlr_extractbyqe(qe);
  if (d == nullptr) {
    d = dlr_add0(cc, qe, 1);
    if (d == nullptr)
      return -1;
    clear = 0;
    set = DLR_FLAG_FAKE;
  }
  if (match_addresses) {
    if (sourceaddr != nullptr && strcmp(nn(d->sourceaddr), vbuf_notnull(sourceaddr)) != 0) {
      xlog(XF_DLR + XL_DEBUG, "%s: update dlr %s sourceaddr `%s' -> `%s', sourceaddrin `%s'\n",
           __func__, d->id, nn(d->sourceaddr), vbuf_notnull(sourceaddr),
           vbuf_notnull(&d->sourceaddrin->address));
      setstr(&d->sourceaddr, vbuf_notnull(sourceaddr));
    }
    if (destaddr != nullptr && strcmp(nn(d->destaddr), vbuf_notnull(destaddr)) != 0) {
      xlog(XF_DLR + XL_DEBUG, "%s: update dlr %s destaddr `%s' -> `%s', destaddrin `%s'\n",
           __func__, d->id, nn(d->destaddr), vbuf_notnull(destaddr),
           vbuf_notnull(&d->destaddrin->address));
      setstr(&d->destaddr, vbuf_notnull(destaddr));
    }
  }
  // The flags that change are set when the record is let go, under the
  // hold of the index's lock that lets it go.
  const time_t now = now_secs();
  mutex_lock(ix->busy_lock);
  stamp_and_let_go(cc, d, qe_id_s(qe), clear, set, now);
  return 0;
}

void dlr_update(connectorchild_t *cc, QE *qe, const char *keyword)
{
  if (qe == nullptr)
    return;
  const char *label = cc != nullptr ? nn(cc->nameno) : "";
  xlog(XF_DLR + XL_DEBUG, "%s: %s QE %s at %p keyword `%s' enter charge `%s'\n", __func__, label,
       qe_id_s(qe), (void *)qe, nn(keyword), nn(qe_option_get(qe, YRP_KEY_CHARGE)));
  // The record leaves the list of its previous id before that id goes.
  dlr_t *d = indexed_by_id(qe) ? extract_unlisted(qe_id_s(qe)) : nullptr;
  if (d == nullptr) {
    xlog(XF_DLR + XL_DEBUG, "%s: %s dlr for QE %s at %p keyword `%s' not found\n", __func__, label,
         qe_id_s(qe), (void *)qe, nn(keyword));
    return;
  }
  setstr(&d->keyword, keyword);
  d->keyword_without_0 = nullptr;
  dlr_update_charge(cc, d, qe);
  if (qe->parts != nullptr && pbuf_size(qe->parts) > 0) {
    pbuf_t *ids = pbuf_create(pbuf_size(qe->parts), 0, nullptr);
    for (int i = 0; i < pbuf_size(qe->parts); i++) {
      auto *part = static_cast<QE *>(pbuf_getat(qe->parts, i));
      if (part != nullptr)
        pbuf_append(ids, xstrdup(qe_id_s(part)));
    }
    pbuf_free(d->parts);
    d->parts = ids;
    xlog(XF_DLR + XL_DEBUG, "%s: %s qe `%s' has %d parts\n", __func__, label, qe_id_s(qe),
         pbuf_size(ids));
  }
  // Saved when let go, below: the record stays busy until then, so no
  // report can match it in between.
  if (d->flags & DLR_FLAG_DEAD && !empty(keyword) && cc != nullptr) {
    xlog(XF_DLR + XL_INFO, "%s: %s dlr %s already dead, forward cancel for id `%s'\n", __func__,
         label, d->id, keyword);
    dlr_messageinfo_t *info = dlr_messageinfo_create_full(nullptr, nullptr, nullptr, keyword);
    setstr(&info->id, d->id);
    setstr(&info->sourceaddr, !empty(d->sourceaddr) ? d->sourceaddr
                                                     : vbuf_notnull(&d->sourceaddrin->address));
    setstr(&info->destaddr, !empty(d->destaddr) ? d->destaddr
                                                 : vbuf_notnull(&d->destaddrin->address));
    QE *del = dlr_calls().build_forward_delete_qe(cc, info, -1, -1);
    if (del != nullptr)
      dlr_calls().routeto(cc, del, 1, cc->connector, nullptr);
    dlr_messageinfo_free(info);
  }
  save_and_release(d);
  // The message leaves the store once answered; its record must hold the
  // next hop's id by then, or a receipt after a crash would find nothing.
  sync_or_hold();
  xlog(XF_DLR + XL_DEBUG, "%s: %s QE %s keyword %s done\n", __func__, label, qe_id_s(qe),
       nn(keyword));
  // A report that overtook this submit response may be waiting for the id.
  retry_held_now();
}

void dlrx::save_and_release(dlr_t *dlr)
{
  if (dlr == nullptr || ix == nullptr)
    return;
  held_copy copy(dlr);
  mutex_lock(ix->busy_lock);
  save_locked(dlr, &copy);
  release_locked(dlr);
}

int dlrx::save_locked(dlr_t *dlr, held_copy *copy)
{
  if (dlr->id != nullptr)
    cache_locked(dlr);
  xlog(XF_DLR + XL_DEBUG2, "%s: saving dlr %s at %p with keyword `%s'\n", "dlr_save", nn(dlr->id),
       (void *)dlr, nn(dlr->keyword));
  if (!persistdlrs)
    return 0;
  dlr->flags |= DLR_FLAG_MODIFIED;
  return copy != nullptr ? copy->save_locked(dlr) : dlr_db_save(dlr);
}

dlrx::held_copy::held_copy(const dlr_t *dlr)
{
  vbuf_initbuf(&bytes_, stack_, sizeof stack_);
  packed_ = dlr_db_pack_held(dlr, &bytes_) == 0;
}

dlrx::held_copy::~held_copy()
{
  vbuf_freeptr(&bytes_);
}

int dlrx::held_copy::save_locked(dlr_t *dlr)
{
  // Held by another thread too (a walk over the index), the record may
  // have changed since it was packed: packed again, under the lock.
  if (!packed_ || dlr->busy != 1)
    return dlr_db_save(dlr);
  packed_ = false; // the bytes are queued once
  return dlr_db_save_held(dlr, &bytes_);
}

int dlr_save(dlr_t *dlr)
{
  if (dlr == nullptr)
    return -1;
  if (ix == nullptr)
    return 0;
  mutex_guard g(ix->busy_lock);
  return save_locked(dlr);
}

int dlr_allow_new(void)
{
  const int reject = dlr_settings().dlrssize_reject;
  if (reject < 0)
    return 1;
  return dlr_count() < reject ? 1 : 0;
}

int dlr_allow_load(dlr_t *dlr, time_t now)
{
  if (dlr != nullptr && dlr->expires + 86400 < now)
    return 0;
  const int most = dlr_settings().dlrs_maxsize;
  if (most < 0)
    return 1;
  return dlr_count() < most ? 1 : 0;
}

/* ---- expiry ------------------------------------------------------------------------ */

void dlr_checkexpire(void)
{
  if (ix == nullptr)
    return;
  size_t t, e, x;
  {
    mutex_guard g(ix->busy_lock);
    t = ix->trimlist.size();
    e = ix->list_expires.size();
    x = ix->list_expired.size();
  }
  xlog(XF_DLR + (t + e + x > 0 ? XL_DEBUG : XL_DEBUG2),
       "%s: enter, trimlist size %d expires %d expired %d\n", __func__, (int)t, (int)e, (int)x);
  if (t + e + x > 0)
    dlr_expire_lists();
  dlr_db_expire();
}

void dlr_expire_lists(void)
{
  if (ix == nullptr)
    return;
  time_t now = now_secs();
  std::vector<dlr_t *> aside;

  // Records a holder kept alive long past their expiry.
  int removed = 0;
  mutex_lock(ix->busy_lock);
  while (!ix->list_expired.empty()) {
    dlr_t *d = *ix->list_expired.begin();
    bool ancient = now > d->expires + 3600 || (d->expired > 0 && now > d->expired + 3600);
    if (!ancient)
      break;
    expired_erase(d);
    if (d->busy > 0 || d->flags & DLR_FLAG_REMOVE) {
      d->busy++;
      aside.push_back(d);
      continue;
    }
    remove_locked(d); // releases the lock
    removed++;
    mutex_lock(ix->busy_lock);
  }
  for (dlr_t *d : aside)
    expired_insert(d);
  mutex_unlock(ix->busy_lock);
  for (dlr_t *d : aside)
    dlr_release(d);
  aside.clear();
  xlog(XF_DLR + XL_DEBUG, "%s: removed %d ancient records\n", __func__, removed);

  // Records whose expiry report is due.
  std::vector<dlr_t *> due;
  {
    mutex_guard g(ix->busy_lock);
    while (!ix->list_expires.empty()) {
      dlr_t *d = *ix->list_expires.begin();
      if (d->expires > now)
        break;
      expires_erase(d);
      d->busy++;
      if (d->busy == 1 && !(d->flags & (DLR_FLAG_EXPIRED | DLR_FLAG_REPORTED | DLR_FLAG_REMOVE)))
        due.push_back(d);
      else
        aside.push_back(d);
    }
  }
  for (dlr_t *d : due)
    dlr_expire(d);
  {
    mutex_guard g(ix->busy_lock);
    for (dlr_t *d : aside)
      expires_insert(d);
  }
  for (dlr_t *d : aside)
    dlr_release(d);
  xlog(XF_DLR + XL_DEBUG, "%s: expired %d records\n", __func__, (int)due.size());
  dlr_trim();
}

void dlr_expire(dlr_t *dlr)
{
  if (dlr == nullptr || ix == nullptr)
    return;
  if (dlr->status & DLRVALUE_NO_EXPIRY) {
    xlog(XF_DLR + XL_DEBUG, "%s: dlr at %p killed by proxy\n", __func__, (void *)dlr);
    {
      mutex_guard g(ix->busy_lock);
      dlr->flags |= DLR_FLAG_REMOVE;
    }
    dlr_release(dlr);
    return;
  }
  {
    mutex_guard g(ix->busy_lock);
    trim_erase(dlr);
  }
  connector_t *c = dlr_calls().getbyname(dlr->connectorname);
  if (c == nullptr) {
    xlog(XF_DLR + XL_WARNING, "%s: %s not found\n", __func__, nn(dlr->connectorname));
    dlr_release(dlr);
    return;
  }
  connectorchild_t *dummy = connector_getdummychild(c);
  const settings_t s = dlr_settings();
  int status = (dlr->flags & DLR_FLAG_EXPSTATUS) >> 4;
  if (status == 0)
    status = s.dlr_expires_status;
  xlog(XF_DLR + XL_DEBUG, "%s: %s sending status %d for dlr %s\n", __func__, c->name, status,
       nn(dlr->id));
  {
    mutex_guard g(ix->busy_lock);
    dlr->flags |= DLR_FLAG_PERMANENT | DLR_FLAG_EXPIRED;
    dlr->expired = now_secs();
    expired_erase(dlr);
    expired_insert(dlr);
  }
  dlrinfo_t *info = dlrinfo_create();
  info->status = (yrp_status_t)status;
  if (s.dlr_expires_error >= 0)
    info->bufferedstatus = s.dlr_expires_error;
  dlr_send2(dummy, dlr, nullptr, nullptr, info, nullptr);
  dlrinfo_free(info);
}

void dlr_trim(void)
{
  const int most = dlr_settings().dlrs_maxsize;
  if (ix == nullptr || most < 0)
    return;
  std::vector<dlr_t *> aside;
  mutex_lock(ix->busy_lock);
  while ((int)ix->list_expires.size() >= most && !ix->trimlist.empty()) {
    dlr_t *d = *ix->trimlist.begin();
    trim_erase(d);
    if (d->busy > 0 || d->flags & DLR_FLAG_REMOVE) {
      xlog(XF_DLR + XL_DEBUG, "%s: found busy dlr %s at %p keyword %s\n", __func__, nn(d->id),
           (void *)d, nn(d->keyword));
      d->busy++;
      aside.push_back(d);
      continue;
    }
    d->flags |= DLR_FLAG_REMOVE;
    d->busy++;
    mutex_unlock(ix->busy_lock);
    dlr_release(d); // the last release removes it
    mutex_lock(ix->busy_lock);
  }
  for (dlr_t *d : aside)
    trim_insert(d);
  int left = (int)ix->trimlist.size();
  mutex_unlock(ix->busy_lock);
  for (dlr_t *d : aside)
    dlr_release(d);
  xlog(XF_DLR + XL_DEBUG, "%s: done, trimlist size is now %d\n", __func__, left);
}
