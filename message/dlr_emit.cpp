/*
 * dlr_emit.cpp - turning a matched report (or one the gateway makes
 * itself: the expiry report, a local failure) into a report entry of
 * MSGTYPE 5 that is routed back to the submitter, deciding from the
 * record's request value whether the submitter gets it, and keeping or
 * dropping the record.
 *
 * The caller's reference to the record is always given back: at once, or
 * through the report entry's dlr_post_response hook when the submitter's
 * answer decides the record's fate (proxied sessions).
 */
#include "dlr_private.h"
#include "dlr_calls.h"

#include "addqe.h"
#include "kwstore.h"
#include "routelog.h"
#include "scoped.h"
#include "xlog.h"
#include "xtime.h"

using namespace dlrx;

// Sets the field only: the record is neither marked modified nor saved here, so the time reaches
// the store with a later save.
void dlr_setsubmitted2(dlr_t *dlr, time_t ts)
{
  if (dlr != nullptr)
    dlr->submitted = ts;
}

void dlr_setdone2(dlr_t *dlr, time_t ts)
{
  if (dlr != nullptr)
    dlr->donets = ts;
}

// Decides whether a status ends the message. A status not listed, YRP_STATUS_UNKNOWN among them,
// counts as intermediate, so the record stays unless a flag says otherwise.
int dlr_permanentstatus(int status)
{
  switch (status) {
  case YRP_STATUS_DELIVERED:
  case YRP_STATUS_FAILED:
  case YRP_STATUS_DELETED:
  case YRP_STATUS_EXPIRED:
  case YRP_STATUS_REJECTED:
  case YRP_STATUS_CANCELED:
  case YRP_STATUS_ORPHANED:
    return 1;
  default:
    return 0;
  }
}

// Carries the record and its delivery status to dlr_post_response. The caller's reference travels
// with it: whoever frees the response must first give the record back.
dlr_response_t *dlr_response_create(dlr_t *dlr, int status)
{
  auto *r = static_cast<dlr_response_t *>(kjo_calloc(1, sizeof(dlr_response_t)));
  r->dlr = dlr;
  r->status = status;
  return r;
}

// Stores the price of the whole message as count*charge: 3 PDUs at a charge of "0.05" give
// "3*0.05". If either is missing, the old value is deleted, so a report can't carry a stale
// charge.
void dlr_update_charge(connectorchild_t *cc, dlr_t *dlr, QE *qe)
{
  if (dlr == nullptr || qe == nullptr)
    return;
  const char *charge = qe_option_get(qe, YRP_KEY_CHARGE);
  int npdus = qe_option_getint(qe, YRP_KEY_PDUSEQMAX, 0);
  if (!empty(charge) && npdus != 0) {
    stack_vbuf<64> v;
    vbuf_appendint(v, npdus);
    vbuf_append(v, "*");
    vbuf_append(v, charge);
    xlog(XF_DLR + XL_DEBUG, "%s: %s dlr `%s' will be updated with charge `%s'\n", __func__,
         cc != nullptr ? nn(cc->nameno) : "", nn(dlr->id), v->ptr);
    yrp_option_replace(&dlr->options, YRP_KEY_ORIGINAL_CHARGE, v->ptr);
  } else {
    yrp_option_delete(&dlr->options, YRP_KEY_ORIGINAL_CHARGE);
  }
}

// An explicit route wins. Without one the record's connector name goes in under a different key,
// YRP_KEY_ROUTEDLR.
void dlr_addroute(QE *qe, dlr_t *dlr)
{
  if (qe == nullptr || dlr == nullptr)
    return;
  if (!empty(dlr->route))
    qe_option_replace(qe, YRP_KEY_ROUTE, dlr->route);
  else if (!empty(dlr->connectorname))
    qe_option_replace(qe, YRP_KEY_ROUTEDLR, dlr->connectorname);
}

// Builds the bare report entry, with or without a record. Returns nullptr when the clock can't be
// read or no entry can be made; the record's reference stays with the caller either way.
QE *dlr_createqe(connector_t *connector, dlr_t *dlr, yrp_status_t status)
{
  time_t secs = 0;
  long usecs = 0;
  if (xgettime2(&secs, &usecs) != 0)
    return nullptr;
  struct timeval delay = dlr != nullptr ? dlr->delay : dlr_settings().dlr_delay;
  QE *qe = qe_create_at2(secs, usecs);
  if (qe == nullptr)
    return nullptr;
  // Carries microseconds over into seconds: at 700000 usecs, a delay of 1.5 s gives hu = 1200000,
  // so one extra second is added and 200000 remain.
  long hu = usecs + (long)delay.tv_usec;
  qe->holduntil.tv_sec = secs + delay.tv_sec + hu / 1000000;
  qe->holduntil.tv_usec = hu % 1000000;
  if (connector != nullptr && connector->name != nullptr)
    qe_option_replace(qe, YRP_KEY_CONNECTOR, connector->name);
  qe_option_replaceint(qe, YRP_KEY_MSGTYPE, YRP_MSGTYPE_DLR);
  qe_option_replaceint(qe, YRP_KEY_STATUS, status);
  qe_option_replacetime(qe, YRP_KEY_STARTSECS, secs);
  qe_option_replaceint(qe, YRP_KEY_STARTMSECS, (int)(usecs / 1000));
  if (dlr == nullptr)
    return qe;
  if (!empty(dlr->xusername))
    qe_option_replace(qe, YRP_KEY_XUSERNAME, dlr->xusername);
  if (!empty(dlr->pluginarg))
    qe_option_replace(qe, YRP_KEY_PLUGINARG, dlr->pluginarg);
  if (!empty(dlr->keywordin))
    qe_option_replace(qe, YRP_KEY_MESSAGEIDIN, dlr->keywordin);
  qe_option_replace(qe, YRP_KEY_ORIGID, dlr->id);
  typed_address_set_qe(dlr->destaddrin, qe, YRP_KEY_DESTADDR);
  if (!empty(dlr->dlraddress))
    qe_option_replace(qe, YRP_KEY_DLRADDRESS, dlr->dlraddress);
  if (!empty(dlr->dlrpid))
    qe_option_replace(qe, YRP_KEY_DLRPID, dlr->dlrpid);
  // Zero means the time was never set; the option is then left out rather than sent as the epoch.
  if (dlr->submitted > 0)
    qe_option_replacetime(qe, YRP_KEY_SUBMITTS, dlr->submitted);
  if (dlr->donets > 0)
    qe_option_replacetime(qe, YRP_KEY_DONETS, dlr->donets);
  for (int key : {YRP_KEY_IMSI, YRP_KEY_MCC, YRP_KEY_MNC, YRP_KEY_MSC, YRP_KEY_ORIGINAL_CHARGE}) {
    int len = 0;
    const char *v = yrp_oh_get2(&dlr->options, key, &len);
    if (v != nullptr)
      qe_option_replace2(qe, key, v, len);
  }
  qe_option_replaceint(qe, YRP_KEY_VP, dlr_settings().dlrvp);
  dlr_addroute(qe, dlr);
  return qe;
}

namespace {

// Marks the record, then decides its fate under the same hold of busy_lock. Returns 0 when it is
// to be removed and 1 when it is kept; in both cases the caller's reference is used up. *flags
// receives the flags with the mark but before the status adds DLR_FLAG_PERMANENT.
int keepifneeded_marked(dlr_t *dlr, int status, int mark, int *flags)
{
  if (dlr == nullptr || ix == nullptr)
    return 1;
  mutex_lock(ix->busy_lock);
  dlr->flags |= mark;
  if (flags != nullptr)
    *flags = dlr->flags;
  if (dlr_permanentstatus(status))
    dlr->flags |= DLR_FLAG_PERMANENT;
  // The flag may come from this status, from the mark or from an earlier step such as dlr_expire,
  // so a record can go even when the status is not a final one.
  if (dlr->flags & DLR_FLAG_PERMANENT) {
    dlr->flags |= DLR_FLAG_REMOVE;
    dlr->flags &= ~DLR_FLAG_MODIFIED;
    // This also gives busy_lock back, which is why this path has no unlock of its own.
    release_locked(dlr); // the last release removes it
    return 0;
  }
  // save_and_release packs the record outside the lock and then takes the lock itself, so it has
  // to be free here.
  mutex_unlock(ix->busy_lock);
  save_and_release(dlr);
  return 1;
}

} // namespace

int dlr_keepifneeded(dlr_t *dlr, int status)
{
  return keepifneeded_marked(dlr, status, 0, nullptr);
}

void dlr_keep_or_remove(QE *qedlr, dlr_t *dlr, int status)
{
  keep_or_remove_marked(qedlr, dlr, status, 0, nullptr);
}

// Like keepifneeded_marked, but when the record goes, its kwstore entry goes too. The keys come
// from the report entry, since the record may no longer exist by then.
void dlrx::keep_or_remove_marked(QE *qedlr, dlr_t *dlr, int status, int mark, int *flags)
{
  if (dlr == nullptr)
    return;
  // Copied first: the call below gives the reference back, after which dlr must not be read.
  stack_vbuf<64> connectorname;
  if (dlr->connectorname != nullptr)
    vbuf_append(connectorname, dlr->connectorname);
  if (keepifneeded_marked(dlr, status, mark, flags) == 0 && qedlr != nullptr) {
    connector_t *c = dlr_calls().getbyname(connectorname->len > 0 ? connectorname->ptr : nullptr);
    kwstore_remove(c, qe_option_get(qedlr, YRP_KEY_SOURCEADDR),
                   qe_option_get(qedlr, YRP_KEY_DESTADDR),
                   qe_option_get(qedlr, YRP_KEY_MESSAGEIDIN));
  }
}

// Hook run once the submitter has answered a proxied report. The answer's own status is ignored;
// the delivery status saved in the response decides whether the record stays.
void dlr_post_response(connectorchild_t *cc, QE *qe, yrp_status_t status)
{
  (void)status;
  if (qe == nullptr)
    return;
  // The proxy data is a dlr_response_t only while this function is the installed hook, so both are
  // checked before the cast.
  if (qe_dlr_proxydata(qe) != nullptr && qe->dlr_post_response == dlr_post_response) {
    auto *r = static_cast<dlr_response_t *>(qe_dlr_proxydata(qe));
    xlog(XF_DLR + XL_DEBUG,
         "%s: %s enter for qe %s at %p proxydata at %p dlr at %p delivery status %d\n", __func__,
         cc != nullptr ? nn(cc->nameno) : "", qe_id_s(qe), (void *)qe, (void *)r, (void *)r->dlr,
         r->status);
    dlr_keep_or_remove(qe, r->dlr, r->status);
    kjo_free(r);
    // Both fields are cleared so that a second call can't give the same reference back twice.
    qe_set_dlr_proxydata(qe, nullptr);
    qe->dlr_post_response = nullptr;
  }
  // The hook that came with the report still gets its turn, after the record is settled.
  if (qe->post_response != nullptr) {
    xlog(XF_DLR + XL_DEBUG, "%s: %s calling old post_response with proxydata %p\n", __func__,
         cc != nullptr ? nn(cc->nameno) : "", qe->proxydata);
    qe->post_response(cc, qe, 0);
  }
}

namespace {

// Adds what the report itself says to the entry. The sourceaddr argument counts only when there is
// no record; otherwise the record's incoming address is preferred over its outgoing one.
void add_report_options(QE *qe, dlr_t *dlr, const char *sourceaddr, dlrinfo_t *info)
{
  if (dlr != nullptr) {
    if (dlr->sourceaddrin->address.len > 0) {
      qe_option_replaceint(qe, YRP_KEY_SOURCEADDRTON, dlr->sourceaddrin->ton);
      qe_option_replaceint(qe, YRP_KEY_SOURCEADDRNPI, dlr->sourceaddrin->npi);
    }
    if (!empty(dlr->remoteip))
      qe_option_replace(qe, YRP_KEY_REMOTEIP_OUT, dlr->remoteip);
    int len = 0;
    const char *charge = yrp_oh_get2(&dlr->options, YRP_KEY_ORIGINAL_CHARGE, &len);
    if (charge != nullptr)
      qe_option_replace2(qe, YRP_KEY_ORIGINAL_CHARGE, charge, len);
    if (dlr->sourceaddrin->address.len > 0)
      qe_option_replace(qe, YRP_KEY_SOURCEADDR, dlr->sourceaddrin->address.ptr);
    else if (!empty(dlr->sourceaddr))
      qe_option_replace(qe, YRP_KEY_SOURCEADDR, dlr->sourceaddr);
  } else if (!empty(sourceaddr)) {
    qe_option_replace(qe, YRP_KEY_SOURCEADDR, sourceaddr);
  }
  if (info->err.len > 0)
    qe_option_replace(qe, YRP_KEY_REASONTEXT, info->err.ptr);
  if (info->mess != nullptr && info->messlen > 0)
    qe_option_replace2(qe, YRP_KEY_MESSAGE, info->mess, info->messlen);
  if (info->bufferedstatus > 0)
    qe_option_replaceint(qe, YRP_KEY_BUFFEREDSTATUS, info->bufferedstatus);
  if (info->message_error > 0)
    qe_option_replaceint(qe, YRP_KEY_MESSAGE_ERROR, info->message_error);
  // Zero is passed on here, unlike the two error values above, where only positive numbers are; a
  // negative value means there is none.
  if (info->network_error >= 0)
    qe_option_replaceint(qe, YRP_KEY_NETWORK_ERROR, info->network_error);
  if (info->infotext.len > 0)
    qe_option_replace(qe, YRP_KEY_SMPP_DLR_TEXT, info->infotext.ptr);
  const struct {
    int key;
    vbuf_t *v;
  } net[] = {{YRP_KEY_MCC, &info->mcc},
             {YRP_KEY_MNC, &info->mnc},
             {YRP_KEY_MSC, &info->msc},
             {YRP_KEY_IMSI, &info->imsi}};
  for (const auto &n : net)
    if (n.v->len > 0)
      qe_option_replace2(qe, n.key, n.v->ptr, n.v->len);
}

} // namespace

// Uses up the caller's reference to dlr on every path, while info stays the caller's to free.
// Returns 1 when the report was handled, even if it was withheld from the submitter, 0 when there
// was nothing to report on, and -1 when its entry could not be stored.
int dlr_send2(connectorchild_t *cc, dlr_t *dlr, const char *sourceaddr, const char *destaddr,
              dlrinfo_t *info, qeid_t *id)
{
  if (info == nullptr) {
    dlr_release(dlr);
    return 0;
  }
  const char *label = cc != nullptr ? nn(cc->nameno) : "";
  int status = (int)info->status;
  if (dlr != nullptr) {
    if (dlr->submitted == 0)
      dlr->submitted = xgetsecs2(__func__);
    // A record with parts gets no entry of its own: the report is repeated for each part still
    // found, and the parent is then kept or dropped by the same status.
    if (dlr->parts != nullptr && pbuf_size(dlr->parts) > 0) {
      xlog(XF_DLR + XL_DEBUG, "%s: %s dlr has %d additional parts\n", __func__, label,
           pbuf_size(dlr->parts));
      int rc = 0;
      for (int i = 0; i < pbuf_size(dlr->parts); i++) {
        auto *pid = static_cast<const char *>(pbuf_getat(dlr->parts, i));
        dlr_t *part = dlr_extractbyid(pid);
        if (part == nullptr)
          continue;
        // Parts inherit the parent's times only where they have none of their own.
        if (part->submitted == 0)
          part->submitted = dlr->submitted;
        if (part->donets == 0)
          part->donets = dlr->donets;
        // One failed part makes the whole result a failure, since 1 | -1 is -1; parts that return
        // 1 and 0 give 1.
        rc |= dlr_send2(cc, part, sourceaddr, destaddr, info, nullptr);
      }
      dlr_keepifneeded(dlr, status);
      return rc;
    }
  }

  connector_t *c = cc != nullptr ? cc->connector : nullptr;
  QE *qe = dlr_createqe(c, dlr, (yrp_status_t)status);
  if (qe == nullptr) {
    // Without a clock there is no report; the reference still goes back.
    dlr_release(dlr);
    return 0;
  }
  add_report_options(qe, dlr, sourceaddr, info);
  // The plugin sees the result even when no record matched; only after that is the entry dropped.
  dlr_calls().plugin_result(cc, 4, qe, status, nullptr);
  if (dlr == nullptr) {
    qe_free2(qe, 0);
    return 0;
  }

  xlog(XF_DLR + XL_DEBUG,
       "%s: %s Update dlr, status=%d, dlrstatus=0x%x, source=%s, dest=%s/%s, kw=`%s'/`%s' "
       "flags=0x%02x\n",
       __func__, label, status, dlr->status, nn(dlr->sourceaddr), nn(dlr->destaddr),
       vbuf_notnull(&dlr->destaddrin->address), nn(dlr->keyword), nn(dlr->keywordin), dlr->flags);
  // Keeps just the request bits that matter for this kind of status. A submitter who asked for no
  // final reports ends up with v == 0 on a final status, and the report is withheld.
  int v = dlr->status;
  if (dlr_permanentstatus(status)) {
    // The expiry report passes no destination, so the record's own is counted then.
    dlr_calls().failure_update(destaddr != nullptr ? destaddr : dlr->destaddr,
                               status == YRP_STATUS_DELIVERED);
    v &= DLRVALUE_FINAL | DLRVALUE_NO_DELIVERED | DLRVALUE_ONLY_DELIVERED;
  } else {
    v &= DLRVALUE_INTERMEDIATE;
  }
  // Other threads change the flags under busy_lock, so they are read under it once and the copy is
  // used for the tests below.
  int flags;
  {
    mutex_guard g(ix->busy_lock);
    flags = dlr->flags;
  }
  // The order of these tests matters, as later ones override earlier ones. A fake record stays
  // silent even when expired, the callback can withhold an HLR answer, and a proxy session gets
  // the report whatever the others decided.
  bool pass = v != 0;
  if (flags & DLR_FLAG_EXPIRED)
    pass = true;
  if (flags & DLR_FLAG_FAKE)
    pass = false;
  if (v & DLRVALUE_NO_DELIVERED && status == YRP_STATUS_DELIVERED)
    pass = false;
  else if (v & DLRVALUE_ONLY_DELIVERED && status != YRP_STATUS_DELIVERED)
    pass = false;
  // An HLR lookup has exactly one answer, whatever its status says (a
  // provider's "ERROR" reads as unknown): it is final, or the request
  // waiting for it would hear nothing until its time is up.
  const bool hlr_answer = (flags & DLR_FLAG_HLR) != 0 && (flags & DLR_FLAG_FAKE) == 0;
  if (hlr_answer)
    pass = true;
  if (dlr->callback != nullptr && dlr->callback(dlr, status, dlr->callbackdata) == 0)
    pass = false;
  connectorchild_t *proxy = cc != nullptr ? connector_getmyproxycc(cc) : nullptr;
  if (proxy != nullptr)
    pass = true;

  // The record may be gone before the id is needed for the last time, so it is copied here.
  std::string id_copy = nn(dlr->id);
  bool stored = true;
  // Withholding the report doesn't spare the record: a final status still removes it.
  if (!pass) {
    qe_free2(qe, 0);
    dlr_keepifneeded(dlr, status);
  } else {
    // An answered HLR lookup is permanent: the record goes.
    const int mark = DLR_FLAG_REPORTED | (hlr_answer ? DLR_FLAG_PERMANENT : 0);
    bool hlr;
    const bool held_by_answer = proxy != nullptr || (cc != nullptr && cc_getproxystate(cc) >= PROXY_CONNECTED);
    if (held_by_answer) {
      {
        // The keep-or-remove step runs only after the answer, so the mark is set now; until then
        // dlr_expire_lists must see that the record was reported.
        mutex_guard g(ix->busy_lock);
        dlr->flags |= mark;
        hlr = dlr->flags & DLR_FLAG_HLR;
      }
      // The submitter's answer decides; the entry holds the reference.
      qe->dlr_post_response = dlr_post_response;
      qe_set_dlr_proxydata(qe, dlr_response_create(dlr, status));
      // The caller's hook and its data move to the entry, where dlr_post_response calls the hook
      // last; info gives up its pointer.
      qe->post_response = info->post_response;
      qe->proxydata = info->proxydata;
      info->proxydata = nullptr;
    } else {
      // The record leaves the store behind its report's entry. It is
      // marked under the same hold of the lock that decides whether it
      // stays.
      dlr_hold_removes(1);
      int marked = 0;
      // dlr must not be touched after this call, so the HLR flag is taken from the copy in marked.
      keep_or_remove_marked(qe, dlr, status, mark, &marked);
      hlr = (marked & DLR_FLAG_HLR) != 0;
    }
    if (hlr) {
      connector_log_qe(cc, CONNECTOR_EVENT_RECEIVE, qe, logdata_create1(1, 0));
      dlr_calls().hlrlookup_reply(cc, qe);
    } else {
      // An entry held for the submitter's answer counts as stored whatever rc says, because its
      // record is settled by the hook.
      const int rc = dlr_calls().handle_received(cc, qe, id);
      stored = held_by_answer || (rc != ADDQE_FAILED && rc != ADDQE_NOID);
    }
    // A report whose entry could not be stored is refused to the next hop,
    // which sends it again: its record stays to match it then. (Its
    // removal is still held on this thread.)
    if (!stored)
      dlr_keep_held_record(id_copy.c_str());
    if (!held_by_answer)
      dlr_hold_removes(0);
  }
  // Reached for withheld reports as well, so the route log learns the status either way.
  routelog_updatestatus(id_copy.c_str(), info);
  return stored ? 1 : -1;
}

// Makes a report from the message's own entry instead of one received from the next hop. Without a
// matching record nothing happens, and the plugin isn't called.
void dlr_send(connectorchild_t *cc, QE *qe, int status, int protostatus, const char *errbuf)
{
  if (qe == nullptr)
    return;
  xlog(XF_DLR + XL_DEBUG, "%s: %s QE=%s type=%d protostatus=%d errbuf=`%s' charge `%s'\n",
       __func__, cc != nullptr ? nn(cc->nameno) : "", qe_id_s(qe),
       qe_option_getint(qe, YRP_KEY_MSGTYPE, 0), protostatus, nn(errbuf),
       nn(qe_option_get(qe, YRP_KEY_CHARGE)));
  dlr_t *dlr = dlr_extractbyqe(qe);
  if (dlr == nullptr)
    return;
  const char *source = qe_option_get(qe, YRP_KEY_ORIGSOURCEADDR);
  if (empty(source))
    source = qe_option_get(qe, YRP_KEY_SOURCEADDR);
  // Has to come before dlr_send2, which copies the charge from the record into the report entry.
  dlr_update_charge(cc, dlr, qe);
  dlrinfo_t *info = dlrinfo_create();
  connector_t *c = cc != nullptr ? cc->connector : nullptr;
  // Only ordinary messages lend their text, and at most the first 20 bytes: a 45-byte message
  // gives 20, a 12-byte one all 12.
  if (c != nullptr && connector_getflags(c, 1) & CONNF2_SET_DLR_TEXT &&
      qe_option_getint(qe, YRP_KEY_MSGTYPE, 0) == YRP_MSGTYPE_NORMAL) {
    int len = 0;
    const char *m = qe_get_message(qe, &len, nullptr);
    if (m != nullptr)
      vbuf_append2(&info->infotext, m, len < 20 ? len : 20);
  }
  info->message_error = protostatus;
  if (errbuf != nullptr)
    vbuf_append(&info->err, errbuf);
  info->status = (yrp_status_t)status;
  if (dlr->keywordin != nullptr)
    vbuf_append(&info->keyword, dlr->keywordin);
  const struct {
    int key;
    vbuf_t *v;
  } net[] = {{YRP_KEY_IMSI, &info->imsi},
             {YRP_KEY_MSC, &info->msc},
             {YRP_KEY_MCC, &info->mcc},
             {YRP_KEY_MNC, &info->mnc}};
  for (const auto &n : net) {
    const char *v = qe_option_get(qe, n.key);
    if (!empty(v))
      vbuf_append(n.v, v);
  }
  if (source != nullptr)
    vbuf_append(&info->sourceaddr, source);
  const char *dest = qe_option_get(qe, YRP_KEY_DESTADDR);
  if (dest != nullptr)
    vbuf_append(&info->destaddr, dest);
  // Called once info is filled in and before dlr_send2 reads it, so changes the plugin makes to it
  // reach the report.
  dlr_calls().plugin_dlr(cc, 8, info);
  dlr_send2(cc, dlr, source, dest, info, nullptr);
  dlrinfo_free(info);
}
