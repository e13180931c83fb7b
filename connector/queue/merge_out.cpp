/*
 * merge_out.cpp - outgoing reassembly: a connector with MERGE sends the
 * parts of a concatenated short message as one message.
 *
 * On the way out of the queue each part is held back in a set keyed by
 * source, destination, concatenation reference and part count
 * ("123/456/17/3") until every part has been dequeued; then one merged
 * entry with the whole body replaces them and carries the parts in its
 * `parts` list (a retry splits it again). A part held in a set is marked
 * merging and is never sendable. Sets whose missing parts do not come
 * within MERGE_EXPIRES seconds release their parts one per dequeue.
 *
 * `mergelock` guards the connector's table and every record in it; the
 * callers hold the instance's condition lock, which comes first.
 */
#include <cstring>

#include "registry/registry.h"
#include "queues.h"
#include "connector_services.h"
#include "dynconf3.h"
#include "qe_db.h"
#include "queuetype.h"
#include "refresh.h"
#include "scoped.h"
#include "tree.h"
#include "udh.h"
#include "xlog.h"
#include "xstring.h"

namespace {

int merge_expires()
{
  return (int)dynconf3_get_long_value(nullptr, CONF_MERGE_EXPIRES, 10);
}

int first_missing(const qe_mergeinfo_t *info)
{
  for (int i = 0; i < info->nparts; i++)
    if (info->parts[i] == nullptr)
      return i + 1;
  return 0;
}

} // namespace

qe_mergeinfo_t *qe_mergeinfo_create(int nparts, time_t now)
{
  auto *info = static_cast<qe_mergeinfo_t *>(kjo_calloc(1, sizeof(qe_mergeinfo_t)));
  info->expires = now + merge_expires();
  info->nparts = nparts;
  info->parts = static_cast<QE **>(kjo_calloc((size_t)nparts, sizeof(QE *)));
  return info;
}

void qe_mergeinfo_free(void *record)
{
  auto *info = static_cast<qe_mergeinfo_t *>(record);
  if (info == nullptr)
    return;
  // The parts are queue entries of their own and are not released here.
  kjo_free(info->parts);
  kjo_free(info);
}

int connector_shouldmerge(connectorchild_t *cc, QE *qe)
{
  if (qe == nullptr)
    return 0;
  if (qe->udh == nullptr) {
    CCLOG(cc, XL_DEBUG2, "qe %s has no udh, leaving", qe_id_s(qe));
    return 0;
  }
  if (qe->udh->concatmax < 2) {
    CCLOG(cc, XL_DEBUG2, "qe %s doesn't have multiple parts, leaving", qe_id_s(qe));
    return 0;
  }
  if (qe->udh->concatseq > 0 && qe->udh->concatseq <= qe->udh->concatmax) {
    connector_t *c = cc != nullptr ? cc->connector : nullptr;
    return c != nullptr && (connector_getflags(c, 1) & CONNF2_MERGE) != 0 ? 1 : 0;
  }
  CCLOG(cc, XL_DEBUG2, "qe %s has invalid concat info, leaving", qe_id_s(qe));
  return 0;
}

void connector_build_mergekey(connectorchild_t *cc, QE *qe, vbuf_t *key)
{
  (void)cc;
  const char *source = qe_option_get(qe, YRP_KEY_SOURCEADDR);
  const char *dest = qe_option_get(qe, YRP_KEY_DESTADDR);
  vbuf_append(key, source != nullptr ? source : "");
  vbuf_append(key, "/");
  vbuf_append(key, dest != nullptr ? dest : "");
  vbuf_append(key, "/");
  vbuf_appendint(key, qe->udh != nullptr ? qe->udh->concatref : -1);
  vbuf_append(key, "/");
  vbuf_appendint(key, qe->udh != nullptr ? qe->udh->concatmax : -1);
}

void connector_copyfrompart(yrp_option_t *option, void *entry)
{
  switch (option->key) {
  case YRP_KEY_ID:
  case YRP_KEY_MESSAGE:
  case YRP_KEY_CONCATSMSREF:
  case YRP_KEY_CONCATSMSSEQ:
  case YRP_KEY_CONCATSMSMAX:
    return;
  default:
    qe_option_replace0(static_cast<QE *>(entry), yrp_option_dup(option));
  }
}

namespace {

// The merged entry of a complete set; the record is still in the table.
QE *build_merged(connectorchild_t *cc, qe_mergeinfo_t *info, time_t now)
{
  QE *first = info->parts[0];
  QE *merged = qe_create_at(now);
  qe_foreach_option(first, connector_copyfrompart, merged);
  qe_db_getid(merged);
  merged->profdata = info->profdata;
  merged->parts = pbuf_create(info->nparts, 0, PBUF_NOFREE);
  for (int i = 0; i < info->nparts; i++)
    pbuf_append(merged->parts, info->parts[i]);

  // Plain bytes while every part says 0 or 2 (or nothing); any other code
  // turns conversion to UCS-2 on.
  int plain = -1, other = -1;
  bool convert = false;
  for (int i = 0; i < info->nparts; i++) {
    int code = qe_option_getint(info->parts[i], YRP_KEY_CHARCODE, -1);
    if (code == -1)
      continue;
    if (code == 0 || code == 2) {
      plain = code;
      break;
    }
    other = code;
    convert = true;
  }
  CCLOG(cc, XL_DEBUG, "forced charcode %d do_convert %s", convert ? other : plain, convert ? "yes" : "no");

  stack_vbuf<4096> body;
  for (int i = 0; i < info->nparts; i++) {
    int len = 0;
    const char *text = qe_get_message(info->parts[i], &len, nullptr);
    if (text == nullptr)
      continue;
    if (convert) {
      int from = qe_option_getint(info->parts[i], YRP_KEY_CHARCODE, default_charcode_text);
      xstrcharset2(text, len, from, CHARCODE_UCS2, body);
    } else {
      vbuf_append2(body, text, len);
    }
  }

  connector_t *c = cc != nullptr ? cc->connector : nullptr;
  if (convert && other == CHARCODE_UCS2 && c != nullptr &&
      (connector_getflags(c, 1) & CONNF2_DISABLE_UCS2_DOWNGRADE) != 0) {
    qe_option_replaceint(merged, YRP_KEY_CHARCODE, CHARCODE_UCS2);
    qe_option_replace2(merged, YRP_KEY_MESSAGE, body.c_str(), body->len);
  } else if (convert) {
    int desired = c != nullptr && c->default_charcode_text_out >= 0 ? c->default_charcode_text_out
                                                                    : default_charcode_text.load();
    if (other >= 0 && other != CHARCODE_UCS2)
      desired = other;
    char *shrunk = nullptr;
    int shrunklen = 0, code = CHARCODE_UCS2;
    if (xstrshrink(body.c_str(), body->len, &shrunk, &shrunklen, desired, &code) == 0) {
      qe_option_replaceint(merged, YRP_KEY_CHARCODE, code);
      qe_option_replace2(merged, YRP_KEY_MESSAGE, shrunk, shrunklen);
    } else {
      qe_option_replaceint(merged, YRP_KEY_CHARCODE, CHARCODE_UCS2);
      qe_option_replace2(merged, YRP_KEY_MESSAGE, body.c_str(), body->len);
    }
    kjo_free(shrunk);
  } else {
    if (plain >= 0)
      qe_option_replaceint(merged, YRP_KEY_CHARCODE, plain);
    else
      qe_option_delete(merged, YRP_KEY_CHARCODE);
    qe_option_replace2(merged, YRP_KEY_MESSAGE, body.c_str(), body->len);
  }
  return merged;
}

} // namespace

QE *connector_merge(connectorchild_t *cc, QE *qe, time_t now)
{
  if (!connector_shouldmerge(cc, qe))
    return qe;
  connector_t *c = cc->connector;
  qe_setmerging(qe, 1);
  stack_vbuf<128> key;
  connector_build_mergekey(cc, qe, key);
  mutex_guard hold(c->mergelock);
  if (c->parts == nullptr)
    c->parts = tree_create(PBUF_NOFREE);
  auto *info = static_cast<qe_mergeinfo_t *>(tree_getvalue(c->parts, key));
  if (info != nullptr && info->nparts != qe->udh->concatmax) {
    // Cannot happen with the count in the key; kept safe all the same.
    hold.unlock();
    qe_setmerging(qe, 0);
    return qe;
  }
  if (info != nullptr) {
    info->expires = now + merge_expires();
  } else {
    info = qe_mergeinfo_create(qe->udh->concatmax, now);
    info->profdata = qe->profdata;
    tree_setvalue(c->parts, key, info);
    CCLOG(cc, XL_DEBUG, "creating new part list for qe %s", qe_id_s(qe));
  }
  int slot = qe->udh->concatseq - 1;
  QE *earlier = info->parts[slot];
  info->parts[slot] = qe;
  if (earlier != nullptr) {
    hold.unlock();
    qe_setmerging(earlier, 0);
    CCLOG(cc, XL_DEBUG, "part %d has already been seen, sending qe %s as is", slot + 1, qe_id_s(earlier));
    return earlier;
  }
  int missing = first_missing(info);
  if (missing != 0) {
    CCLOG(cc, XL_DEBUG, "still hasn't got part %d", missing);
    return nullptr;
  }
  int total = 0;
  for (int i = 0; i < info->nparts; i++) {
    int len = 0;
    qe_get_message(info->parts[i], &len, nullptr);
    total += len;
  }
  CCLOG(cc, XL_DEBUG, "Found all %d parts for qe %s, total length %d", info->nparts, qe_id_s(qe), total);
  QE *merged = build_merged(cc, info, now);
  int removed = 0;
  tree_remove(c->parts, key, &removed);
  hold.unlock();
  qe_mergeinfo_free(info); // the record, not the parts
  if (merged->udh != nullptr) {
    merged->udh->concatmax = -1;
    merged->udh->concatseq = -1;
    merged->udh->concatref = -1;
  }
  return merged;
}

namespace {

struct expired_walk_t {
  time_t now;
  connectorchild_t *cc;
  QE *qe;
};

void qe_merge_expired_step(void *record, void *arg)
{
  qe_merge_expired(static_cast<qe_mergeinfo_t *>(record), static_cast<qe_merge_expired_t *>(arg));
}

} // namespace

void qe_merge_expired(qe_mergeinfo_t *info, qe_merge_expired_t *state)
{
  if (state->qe != nullptr || info == nullptr)
    return;
  if (info->expires > state->now) {
    CCLOG(state->cc, XL_DEBUG2, "entry at %p expires in %ld seconds", static_cast<void *>(info),
          (long)(info->expires - state->now));
    return;
  }
  for (int i = 0; i < info->nparts; i++) {
    if (info->parts[i] != nullptr) {
      state->qe = info->parts[i];
      info->parts[i] = nullptr;
      qe_setmerging(state->qe, 0);
      return;
    }
  }
}

QE *connector_merge_expired(connectorchild_t *cc, time_t now)
{
  if (cc == nullptr || cc->connector == nullptr)
    return nullptr;
  connector_t *c = cc->connector;
  qe_merge_expired_t state{now, cc, nullptr};
  {
    mutex_guard hold(c->mergelock);
    if (now < c->expire_merge_after || c->parts == nullptr)
      return nullptr;
    tree_foreach(c->parts, qe_merge_expired_step, &state);
    if (state.qe == nullptr)
      c->expire_merge_after = (int)(now + 1);
  }
  if (state.qe != nullptr)
    CCLOG(cc, XL_DEBUG, "released part qe %s of an expired set", qe_id_s(state.qe));
  return state.qe;
}

void connector_queue_delete(connectorchild_t *cc, QE *qe)
{
  if (!connector_shouldmerge(cc, qe))
    return;
  connector_t *c = cc->connector;
  stack_vbuf<128> key;
  connector_build_mergekey(cc, qe, key);
  mutex_guard hold(c->mergelock);
  if (c->parts == nullptr)
    return;
  auto *info = static_cast<qe_mergeinfo_t *>(tree_getvalue(c->parts, key));
  int slot = qe->udh->concatseq - 1;
  if (info == nullptr || slot >= info->nparts || info->parts[slot] != qe)
    return;
  info->parts[slot] = nullptr;
  for (int i = 0; i < info->nparts; i++)
    if (info->parts[i] != nullptr)
      return;
  int removed = 0;
  tree_remove(c->parts, key, &removed);
  hold.unlock();
  qe_mergeinfo_free(info);
}

void connector_unmerge(connectorchild_t *cc, QE *qe)
{
  connector_queue_delete(cc, qe);
}
