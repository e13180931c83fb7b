/*
 * dlr_request.cpp - delete, cancel and modify requests that name messages
 * by their addresses and id, answered from the report records: a message
 * still waiting for its next-hop id is ended here (and a cancel follows
 * the id when it comes), a message at the next hop gets a delete request
 * forwarded to it.
 *
 * A request acts only on messages the requesting session's user submitted
 * (the record's submitter equals the session's user; both empty on a
 * connector without users), unless that user may delete any user's
 * message. The walks hold busy_lock over the whole index; no entry is
 * routed while it is held.
 */
#include "dlr_private.h"
#include "dlr_calls.h"

#include "kwstore.h"
#include "queues.h"
#include "storedb.h"
#include "scoped.h"
#include "xlog.h"

using namespace dlrx;

namespace {

// The permission make_query asks havepermission for; a nonzero answer sets any_user and lifts the
// user check in matching_keyword.
constexpr int kPermDeleteAny = 0x20000;

// What a request asks for. The three pointers are borrowed from the caller and must outlive the
// walk, while user is an owned copy. An empty or NULL address or keyword is not compared, so it
// fits any record.
struct query_t {
  const char *sourceaddr, *destaddr, *keyword;
  std::string user;
  bool any_user;
};

// Without a session, user stays empty and any_user false, so only records with an empty submitter
// can match.
query_t make_query(connectorchild_t *cc, const char *s, const char *d, const char *k)
{
  query_t q{s, d, k, {}, false};
  if (cc != nullptr) {
    stack_vbuf<64> u;
    // The name is copied under userlock and the lock dropped at once, so the walk later compares
    // against a private copy.
    mutex_lock(cc->userlock);
    vbuf_appendbuf(u, &cc->username);
    mutex_unlock(cc->userlock);
    q.user = u->ptr;
    q.any_user = dlr_calls().havepermission(cc, kPermDeleteAny) != 0;
  }
  return q;
}

// The id a record answers the request with, or NULL.
const char *matching_keyword(const query_t &q, dlr_t *d, bool outgoing)
{
  if (!q.any_user && q.user != nn(d->xusername))
    return nullptr;
  // Either form of the destination is enough: the one in destaddrin or the one in destaddr.
  if (!empty(q.destaddr)) {
    bool in = strcmp(q.destaddr, vbuf_notnull(&d->destaddrin->address)) == 0;
    if (!in && d->destaddr != nullptr && strcmp(q.destaddr, d->destaddr) != 0)
      return nullptr;
  }
  if (!empty(q.sourceaddr) && d->sourceaddr != nullptr && strcmp(q.sourceaddr, d->sourceaddr) != 0)
    return nullptr;
  // The id a request has to name is the first one set of keywordin, keyword and id. With keywordin
  // "A1", keyword "77" and id "5", only "A1" is accepted; an outgoing query then returns "77", any
  // other returns "A1".
  const char *rid = !empty(d->keywordin) ? d->keywordin : !empty(d->keyword) ? d->keyword : d->id;
  if (!empty(q.keyword) && strcmp(q.keyword, nn(rid)) != 0)
    return nullptr;
  if (outgoing && !empty(d->keyword))
    return d->keyword;
  // This can be NULL when the record has none of the three ids; both walks then treat the record
  // as no match, even if the request gave no id.
  return rid;
}

// Lets a pbuf hold busy references: freeing the list releases each record in it.
void free_record_ref(void *p) { dlr_release(static_cast<dlr_t *>(p)); }

} // namespace

dlr_messageinfo_t *dlr_messageinfo_create(const char *id, const char *keyword)
{
  auto *m = static_cast<dlr_messageinfo_t *>(kjo_calloc(1, sizeof(dlr_messageinfo_t)));
  m->id = dup(id);
  m->keyword = dup(keyword);
  return m;
}

// Takes over a busy reference the caller has already counted; nothing is counted here, and
// dlr_messageinfo_free gives it back.
dlr_messageinfo_t *dlr_messageinfo_create2(dlr_t *dlr, const char *id, const char *keyword)
{
  dlr_messageinfo_t *m = dlr_messageinfo_create(id, keyword);
  m->dlr = dlr;
  return m;
}

// Builds an info that carries addresses, for a request to the next hop. For a fake record the info
// gets the id but not the record pointer, so the caller keeps that busy reference and has to
// release it itself.
dlr_messageinfo_t *dlr_messageinfo_create_full(dlr_t *dlr, const char *sourceaddr,
                                               const char *destaddr, const char *kw)
{
  bool fake = dlr != nullptr && dlr->flags & DLR_FLAG_FAKE;
  dlr_messageinfo_t *m = dlr_messageinfo_create2(fake ? nullptr : dlr,
                                                 dlr != nullptr ? dlr->id : nullptr, kw);
  const char *s = sourceaddr, *d = destaddr;
  if (dlr != nullptr) {
    // The record's own address goes first, then the one in sourceaddrin, and the request's
    // argument serves only when both are empty. The destination follows the same order.
    if (!empty(dlr->sourceaddr))
      s = dlr->sourceaddr;
    else if (dlr->sourceaddrin->address.len > 0)
      s = dlr->sourceaddrin->address.ptr;
    if (!empty(dlr->destaddr))
      d = dlr->destaddr;
    else if (dlr->destaddrin->address.len > 0)
      d = dlr->destaddrin->address.ptr;
  }
  m->sourceaddr = dup(s);
  m->destaddr = dup(d);
  return m;
}

dlr_messageinfo_t *dlr_messageinfo_create_from_kwentry(const kwentry_t *entry)
{
  if (entry == nullptr)
    return nullptr;
  dlr_messageinfo_t *m = dlr_messageinfo_create(entry->kw, entry->kw_out);
  m->qeid_s = entry->qeid_s.len > 0 ? xstrdup(entry->qeid_s.ptr) : nullptr;
  m->sent_at = entry->sent_at;
  return m;
}

// More than clean-up: for an info flagged DLR_MESSAGEINFO_DELETE this is the step that ends the
// waiting message. Dropping the list from dlr_delete_qe therefore completes the delete, and the
// session in m->cc must still exist then.
void dlr_messageinfo_free(void *p)
{
  auto *m = static_cast<dlr_messageinfo_t *>(p);
  if (m == nullptr)
    return;
  // The lookup below uses the info's own copy of the id, so the record may go first.
  dlr_release(m->dlr);
  if (m->flags & DLR_MESSAGEINFO_DELETE && m->id != nullptr) {
    auto *cc = static_cast<connectorchild_t *>(m->cc);
    xlog(XF_DLR + XL_DEBUG, "%s: %s looking for qe %s\n", "dlr_messageinfo_free",
         cc != nullptr ? nn(cc->nameno) : "", m->id);
    int status = 0;
    connector_t *target = nullptr;
    // The record already showed the message is the requester's.
    QE *qe = dlr_calls().extractid_anywhere(m->id, nullptr, 1, &status, &target, nullptr);
    if (qe != nullptr) {
      // Ends the entry through the dummy child of the connector reported in target, or through the
      // requesting session if none was reported.
      connectorchild_t *via = target != nullptr ? connector_getdummychild(target) : cc;
      dlr_calls().terminateqe(via, qe, CONNECTOR_EVENT_DELETE, 0, YRP_STATUS_DELETED, 0);
    }
  }
  kjo_free(m->id);
  kjo_free(m->keyword);
  kjo_free(m->destaddr);
  kjo_free(m->sourceaddr);
  kjo_free(m->qeid_s);
  kjo_free(m);
}

// Sorts the matching records into two lists. The returned one holds messages without a next-hop
// id, which end when the caller frees it; forwarded holds those to pass to dlr_forward_cancel.
// Both belong to the caller.
pbuf_t *dlr_delete_qe(connectorchild_t *cc, const char *sourceaddr, const char *destaddr,
                      const char *keyword, pbuf_t **forwarded)
{
  const char *label = cc != nullptr ? nn(cc->nameno) : "";
  pbuf_t *result = pbuf_create(4, 0, dlr_messageinfo_free);
  pbuf_t *fwd = pbuf_create(4, 0, dlr_messageinfo_free);
  pbuf_t *fakes = pbuf_create(4, 0, free_record_ref);
  xlog(XF_DLR + XL_DEBUG, "%s: %s enter, sourceaddr `%s', destaddr `%s', keyword `%s'\n", __func__,
       label, nn(sourceaddr), nn(destaddr), nn(keyword));
  query_t q = make_query(cc, sourceaddr, destaddr, keyword);
  int found = 0;
  if (ix != nullptr) {
    mutex_guard g(ix->busy_lock);
    for (auto &kv : ix->idmap) {
      dlr_t *d = kv.second;
      const char *kw = matching_keyword(q, d, true);
      // A record somebody else holds is left out, as is one already marked for removal. This also
      // keeps a second request from answering a record whose info is still alive.
      if (kw == nullptr || d->busy > 0 || d->flags & DLR_FLAG_REMOVE)
        continue;
      // This one reference ends up in exactly one place: the info, or for a fake record the fakes
      // list.
      d->busy++;
      found++;
      if (!empty(d->keyword)) {
        bool fake = d->flags & DLR_FLAG_FAKE;
        dlr_messageinfo_t *m = dlr_messageinfo_create_full(d, sourceaddr, destaddr, kw);
        m->cc = cc;
        pbuf_append(fwd, m);
        if (fake) {
          d->flags |= DLR_FLAG_REMOVE;
          pbuf_append(fakes, d);
        }
      } else {
        // Not marked for removal: the record has to stay so that the next-hop id can still find
        // it.
        d->flags |= DLR_FLAG_DEAD | DLR_FLAG_MODIFIED;
        dlr_messageinfo_t *m = dlr_messageinfo_create2(d, d->id, kw);
        m->flags |= DLR_MESSAGEINFO_DELETE;
        m->cc = cc;
        pbuf_append(result, m);
      }
    }
  }
  dlr_db_delete(nullptr);
  // Fake records count among the forwarded ones. One waiting, one real and one fake match give
  // found 3, forwarded 2, fake 1.
  xlog(XF_DLR + XL_DEBUG, "%s: %s done, found %d records, %d forwarded, %d fake dlrs\n", __func__,
       label, found, pbuf_size(fwd), pbuf_size(fakes));
  // Drops the references on fake records, now that busy_lock is free and the count is logged.
  pbuf_free(fakes);
  if (forwarded != nullptr)
    *forwarded = fwd;
  else
    pbuf_free(fwd);
  return result;
}

// Only reads the list; the infos stay with the caller, who frees them afterwards.
void dlr_forward_cancel(connectorchild_t *cc, pbuf_t *forwarded, int addrton, int addrnpi)
{
  if (forwarded == nullptr)
    return;
  for (int i = 0; i < pbuf_size(forwarded); i++) {
    auto *m = static_cast<dlr_messageinfo_t *>(pbuf_getat(forwarded, i));
    if (m == nullptr)
      continue;
    QE *qe = dlr_calls().build_forward_delete_qe(cc, m, addrton, addrnpi);
    if (qe != nullptr)
      dlr_calls().handle_received(cc, qe, nullptr);
  }
}

// Unlike dlr_delete_qe this also changes records that are held elsewhere. A value of 0 marks them
// for removal, otherwise the DLRVALUE_FAKE bit sets or clears the fake flag.
void dlr_modify(connectorchild_t *cc, const char *source, const char *dest, const char *kw,
                int value)
{
  const char *label = cc != nullptr ? nn(cc->nameno) : "";
  xlog(XF_DLR + XL_DEBUG, "%s: %s enter value %d\n", __func__, label, value);
  if (ix == nullptr)
    return;
  query_t q = make_query(cc, source, dest, kw);
  std::vector<dlr_t *> found;
  {
    mutex_guard g(ix->busy_lock);
    for (auto &kv : ix->idmap)
      if (matching_keyword(q, kv.second, false) != nullptr) {
        // The reference keeps the pointer valid after the lock is dropped, until the release loop
        // at the end.
        kv.second->busy++;
        found.push_back(kv.second);
      }
    xlog(XF_DLR + XL_DEBUG, "%s: %s found %d matching dlr's\n", __func__, label, (int)found.size());
    for (dlr_t *d : found) {
      if (value == 0)
        d->flags |= DLR_FLAG_REMOVE;
      else if (value & DLRVALUE_FAKE)
        d->flags |= DLR_FLAG_FAKE;
      else
        d->flags &= ~DLR_FLAG_FAKE;
    }
  }
  for (dlr_t *d : found)
    dlr_release(d);
  xlog(XF_DLR + XL_DEBUG, "%s: %s done\n", __func__, label);
}

void dlr_setfakeforqe(connectorchild_t *cc, QE *qe, int fake)
{
  dlr_t *d = dlr_extractbyqe(qe);
  if (d == nullptr) {
    xlog(XF_DLR + XL_DEBUG, "%s: %s done for qe %s, dlr not found\n", __func__,
         cc != nullptr ? nn(cc->nameno) : "", qe != nullptr ? qe_id_s(qe) : "");
    return;
  }
  {
    mutex_guard g(ix->busy_lock);
    if (fake)
      d->flags |= DLR_FLAG_FAKE;
    else
      d->flags &= ~DLR_FLAG_FAKE;
  }
  // Saving comes before the release, which gives up our hold on the record.
  dlr_save(d);
  dlr_release(d);
}

void dlr_removeforqe(connectorchild_t *cc, QE *qe)
{
  dlr_t *d = dlr_extractbyqe(qe);
  if (d == nullptr) {
    xlog(XF_DLR + XL_DEBUG, "%s: %s done for qe %s, dlr not found\n", __func__,
         cc != nullptr ? nn(cc->nameno) : "", qe != nullptr ? qe_id_s(qe) : "");
    return;
  }
  dlr_remove(d);  // held: only marked
  dlr_release(d); // the last release removes it
}

void dlr_modify_status(connectorchild_t *cc, QE *qe, int wantdlr)
{
  if (qe == nullptr)
    return;
  int current = qe_option_getint(qe, YRP_KEY_DLR, 0);
  xlog(XF_DLR + XL_DEBUG, "%s: %s qe-dlr %d nrq+force/default %d\n", __func__,
       cc != nullptr ? nn(cc->nameno) : "", current, wantdlr);
  if (wantdlr == current)
    return;
  // The XOR leaves the bits that differ, so this branch runs whenever the fake bit is switched on
  // or off, whatever the other bits do.
  if ((wantdlr ^ current) & DLRVALUE_FAKE) {
    dlr_setfakeforqe(cc, qe, wantdlr & DLRVALUE_FAKE);
    qe_option_replaceint(qe, YRP_KEY_DLR, wantdlr);
  } else if (current == 0) {
    qe_option_replaceint(qe, YRP_KEY_DLR, wantdlr);
    dlr_add(cc, qe, wantdlr);
  } else if (wantdlr == 0) {
    // The record is looked up through the entry while its option still has the old value.
    dlr_removeforqe(cc, qe);
    qe_option_replaceint(qe, YRP_KEY_DLR, 0);
  }
}

// Builds one delete entry per matching record in kwmap, addressed with the record's own addresses
// and next-hop id, and hands them on after the walk.
void dlr_delete_for_user(connectorthread_t *ct)
{
  if (ct == nullptr || ct->cc == nullptr || ix == nullptr)
    return;
  connectorchild_t *cc = ct->cc;
  std::string user = vbuf_notnull(&ct->username);
  // An empty name would match every record that has no submitter.
  if (user.empty())
    return;
  xlog(XF_DLR + XL_INFO, "%s: %s deleting messages for user `%s'\n", __func__, nn(cc->nameno),
       user.c_str());
  // Entries are gathered here because handling them has to wait until busy_lock is released.
  std::vector<QE *> entries;
  {
    mutex_guard g(ix->busy_lock);
    for (auto &kv : ix->kwmap)
      for (dlr_t *d : kv.second) {
        if (user != nn(d->xusername))
          continue;
        xlog(XF_DLR + XL_DEBUG, "%s: %s matched username for dlr `%s' / `%s'\n", __func__,
             nn(cc->nameno), nn(d->id), nn(d->keyword));
        QE *qe = dlr_calls().createqe(cc);
        if (qe == nullptr)
          continue;
        qe_option_replaceint(qe, YRP_KEY_MSGTYPE, YRP_MSGTYPE_DELETE);
        stack_vbuf<32> s, dd;
        vbuf_append(s, nn(d->sourceaddr));
        vbuf_append(dd, nn(d->destaddr));
        dlr_calls().setformattedaddresses(cc, qe, s, dd);
        qe_option_replace(qe, YRP_KEY_MESSAGEID, nn(d->keyword));
        entries.push_back(qe);
      }
    dlr_db_delete_for_user(cc, nullptr);
  }
  for (QE *qe : entries)
    dlr_calls().handle_received(cc, qe, nullptr);
}
