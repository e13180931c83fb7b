/*
 * http_batch.cpp - keyword batches of outgoing HTTP connectors: messages
 * collected per (connector, keyword), sent as one form POST carrying an
 * XML document when MESSAGES_PER_REQUEST of them wait or the oldest waited
 * more than HTTP_BATCH_MAX_AGE seconds, and the outcome reported for every
 * message.
 *
 * A queue lives in the process-wide list `qequeue` from its first message
 * until a send empties it. Everything about the list, a queue's messages
 * and its busy bit is read and changed under `kqlock` only; the thread
 * that found a queue ready owns its busy bit until kq_release. A message
 * in a queue holds its entry (taken from the connector's queue, still
 * stored): it leaves through kq_after_send, or goes back through
 * kq_takeall when its connector's instance stops.
 */
#include "http_out.h"
#include "http_pdulog.h"
#include "http_text.h"
#include "http_build.h"
#include "connector.h"
#include "queuetype.h"
#include "recode.h"
#include "scoped.h"
#include "xlog.h"
#include "xstring.h"
#include "xtime.h"
#include "yrpserver.h"

#include <sys/time.h>

#include <atomic>
#include <cstring>
#include <string>

mutex_t *kqlock = nullptr;
pbuf_t *qequeue = nullptr;

namespace {

// Process-wide count of batch requests, written into their ids.
std::atomic<long> arcor_counter{0};

const char *keyword_of(const message_t *m)
{
  const char *k = m != nullptr && m->qe != nullptr ? qe_option_get(m->qe, YRP_KEY_KEYWORD) : nullptr;
  return k != nullptr ? k : "";
}

keywordqueue_t *queue_at(int i)
{
  return static_cast<keywordqueue_t *>(pbuf_getat(qequeue, i));
}

void ensure_list()
{
  if (qequeue == nullptr)
    qequeue = pbuf_create(4, 4, kq_free);
}

/* The text of a message as UTF-8 for the document: binary text as
 * hexadecimal pairs. */
void message_text_utf8(const message_t *m, vbuf_t *out)
{
  const vbuf_t *text = &m->message;
  if (vbuf_length(text) == 0)
    return;
  if (m->charcode == CHARCODE_8BIT) {
    vbuf_appendhex2(out, vbuf_tostring(text), vbuf_length(text));
  } else if (m->charcode == CHARCODE_UTF8) {
    vbuf_appendbuf(out, text);
  } else {
    xstrcharset2(vbuf_tostring(text), vbuf_length(text), m->charcode > 0 ? m->charcode : CHARCODE_LATIN1,
                 CHARCODE_UTF8, out);
  }
}

void append_element(vbuf_t *out, const char *name, const char *value, int len)
{
  vbuf_append(out, "<");
  vbuf_append(out, name);
  vbuf_append(out, ">");
  http_append_xml_text(out, value, len);
  vbuf_append(out, "</");
  vbuf_append(out, name);
  vbuf_append(out, ">");
}

} // namespace

extern "C" {

/* ---- queues ---- */

keywordqueue_t *kq_create(connector_t *connector, const char *keyword, time_t now)
{
  auto *q = static_cast<keywordqueue_t *>(kjo_calloc(1, sizeof(keywordqueue_t)));
  q->first = now;
  q->keyword = xstrdup(keyword != nullptr ? keyword : "");
  q->connector = connector;
  q->messages = pbuf_create(4, 4, PBUF_NOFREE);
  return q;
}

void kq_free(void *queue)
{
  auto *q = static_cast<keywordqueue_t *>(queue);
  if (q == nullptr)
    return;
  pbuf_free(q->messages);
  kjo_free(q->keyword);
  kjo_free(q);
}

int kq_cmpname(const keywordqueue_t *queue, const connector_t *connector, const char *keyword)
{
  if (queue->connector != connector)
    return queue->connector < connector ? -1 : 1;
  return strcmp(queue->keyword, keyword != nullptr ? keyword : "");
}

keywordqueue_t *kq_findorcreate(connector_t *connector, const char *keyword, time_t now)
{
  ensure_list();
  for (int i = 0; i < pbuf_size(qequeue); i++) {
    keywordqueue_t *q = queue_at(i);
    if (q != nullptr && kq_cmpname(q, connector, keyword) == 0)
      return q;
  }
  keywordqueue_t *q = kq_create(connector, keyword, now);
  pbuf_append(qequeue, q);
  return q;
}

keywordqueue_t *kq_add(message_t *message, connector_t *connector, int batchsize, time_t now)
{
  if (message == nullptr || kqlock == nullptr)
    return nullptr;
  mutex_guard hold(kqlock);
  keywordqueue_t *q = kq_findorcreate(connector, keyword_of(message), now);
  if (pbuf_size(q->messages) == 0)
    q->first = now;
  pbuf_append(q->messages, message);
  if (pbuf_size(q->messages) >= batchsize && (q->flags & KQ_BUSY) == 0) {
    q->flags |= KQ_BUSY;
    return q;
  }
  return nullptr;
}

keywordqueue_t *kq_extractold(connector_t *connector, time_t now)
{
  if (kqlock == nullptr)
    return nullptr;
  mutex_guard hold(kqlock);
  // Every queue of the connector is looked at: an old batch behind one
  // that never empties still leaves in time.
  for (int i = 0; i < pbuf_size(qequeue); i++) {
    keywordqueue_t *q = queue_at(i);
    if (q == nullptr || q->connector != connector || (q->flags & KQ_BUSY) != 0)
      continue;
    if (pbuf_size(q->messages) > 0 && q->first > 0 && q->first + HTTP_BATCH_MAX_AGE < now) {
      q->flags |= KQ_BUSY;
      return q;
    }
  }
  return nullptr;
}

void kq_copyfirst(keywordqueue_t *queue, kqinfo_t *info)
{
  while (info->remaining > 0 && pbuf_size(queue->messages) > 0) {
    pbuf_append(info->list, pbuf_extractfirst(queue->messages));
    info->remaining--;
  }
}

void kq_extractfirst(keywordqueue_t *queue, pbuf_t *list, int n)
{
  if (queue == nullptr || list == nullptr || kqlock == nullptr)
    return;
  mutex_guard hold(kqlock);
  kqinfo_t info{n, list};
  kq_copyfirst(queue, &info);
}

void kq_release(keywordqueue_t *queue)
{
  if (queue == nullptr || kqlock == nullptr)
    return;
  mutex_guard hold(kqlock);
  if (pbuf_size(queue->messages) > 0) {
    // Its `first` stays: the messages left over go as soon as that time
    // is old enough or the queue fills up again.
    queue->flags &= ~KQ_BUSY;
    return;
  }
  pbuf_remove2(qequeue, queue, PBUF_NOFREE);
  kq_free(queue);
}

void kq_takeall(connector_t *connector, pbuf_t *list)
{
  if (kqlock == nullptr || list == nullptr)
    return;
  mutex_guard hold(kqlock);
  for (int i = 0; i < pbuf_size(qequeue); i++) {
    keywordqueue_t *q = queue_at(i);
    if (q == nullptr || q->connector != connector || (q->flags & KQ_BUSY) != 0)
      continue;
    while (pbuf_size(q->messages) > 0)
      pbuf_append(list, pbuf_extractfirst(q->messages));
    pbuf_putat(qequeue, i, nullptr); // the list's release frees the queue
  }
  pbuf_compress(qequeue);
}

int kq_waiting(connector_t *connector)
{
  if (kqlock == nullptr)
    return 0;
  mutex_guard hold(kqlock);
  int n = 0;
  for (int i = 0; i < pbuf_size(qequeue); i++) {
    keywordqueue_t *q = queue_at(i);
    if (q != nullptr && q->connector == connector)
      n += pbuf_size(q->messages);
  }
  return n;
}

/* ---- the request ---- */

void http_append(vbuf_t *out, const char *key, const char *value)
{
  if (out == nullptr || key == nullptr || value == nullptr)
    return;
  vbuf_append(out, key);
  vbuf_append(out, "=");
  vbuf_appendurldata(out, value);
  vbuf_append(out, "&");
}

void arcor_appendmsg(message_t *m, void *arg, vbuf_t *out)
{
  const struct tm *when = static_cast<const struct tm *>(arg);
  char stamp[80];
  snprintf(stamp, sizeof stamp, "%02d.%02d.%04d %02d.%02d.%02d", when->tm_mday, when->tm_mon + 1,
           when->tm_year + 1900, when->tm_hour, when->tm_min, when->tm_sec);
  vbuf_append(out, "<SMS2HTTP_MSG>");
  append_element(out, "TIMESTAMP", stamp, (int)strlen(stamp));
  append_element(out, "RECEIVER", vbuf_notnull(&m->destaddr), vbuf_length(&m->destaddr));
  if (vbuf_length(&m->sourceaddr) > 0)
    append_element(out, "ORIGINATOR", vbuf_tostring(&m->sourceaddr), vbuf_length(&m->sourceaddr));
  const char *origin = m->qe != nullptr ? qe_option_get(m->qe, YRP_KEY_ORIGIN) : nullptr;
  if (origin != nullptr)
    append_element(out, "SOURCE_PRV", origin, (int)strlen(origin));
  stack_vbuf<256> text;
  message_text_utf8(m, text);
  vbuf_append(out, "<SMS TYPE=\"ALPHANUM\">");
  http_append_xml_text(out, vbuf_notnull(text.get()), vbuf_length(text.get()));
  vbuf_append(out, "</SMS>");
  vbuf_append(out, "</SMS2HTTP_MSG>");
}

void http_batch_xml(vbuf_t *out, const pbuf_t *messages, const struct tm *when)
{
  vbuf_append(out, "<?xml version=\"1.0\" encoding=\"UTF-8\"?>");
  vbuf_append(out, "<MESSAGES>");
  for (int i = 0; i < pbuf_size(messages); i++)
    arcor_appendmsg(static_cast<message_t *>(pbuf_getat(messages, i)), const_cast<struct tm *>(when), out);
  vbuf_append(out, "</MESSAGES>");
}

void http_batch_requestid(vbuf_t *out, long instance)
{
  struct timeval now;
  xgettime2(&now.tv_sec, &now.tv_usec);
  long n = arcor_counter.fetch_add(1) + 1;
  char text[96];
  snprintf(text, sizeof text, "-%ld-%03ld-%ld-%ld", (long)now.tv_sec, (long)(now.tv_usec / 1000), instance, n);
  vbuf_append(out, text);
}

int http_send_arcor(connectorthread_t *ct, pbuf_t *batch, cookiejar_t *jar, const char *requestid)
{
  if (ct == nullptr || ct->cc == nullptr || pbuf_size(batch) == 0)
    return 13;
  connectorchild_t *cc = ct->cc;
  connector_t *c = cc->connector;
  auto *first = static_cast<message_t *>(pbuf_getat(batch, 0));
  const char *keyword = keyword_of(first);
  {
    std::string text = std::string("keyword=") + keyword + " requestid=" + xgetnotnull(requestid);
    connector_log(XL_INFO, CONNECTOR_EVENT_PACKET, cc, logdata_create2(17, pbuf_size(batch), text.c_str()));
  }
  http_request_t *request = http_request_create();
  request->cc = cc;
  request->ct = ct;
  // A batch always goes to the connector's own ADDRESS.
  http_request_set_url(request, nullptr, c);
  request->nmethod = HTTP_METHOD_POST;
  request->request_contenttype = HTTP_CONTENTTYPE_FORMURLENCODED;

  stack_vbuf<256> query;
  http_append(query, "Mod", connector_option_get(c, YRP_KEY_ARCOR_MOD));
  http_append(query, "UserID", connector_option_get(c, YRP_KEY_USERNAME));
  http_append(query, "Password", connector_option_get(c, YRP_KEY_PASSWORD));
  http_append(query, "Func", connector_qeoption_get(c, first->qe, YRP_KEY_ARCOR_FUNC));
  http_append(query, "Unit", connector_qeoption_get(c, first->qe, YRP_KEY_ARCOR_UNIT));
  if (vbuf_length(query.get()) > 0) {
    vbuf_truncateat(query.get(), vbuf_tostring(query.get()) + vbuf_length(query.get()) - 1);
    http_append_query_separator(&request->url);
    vbuf_appendbuf(&request->url, query);
  }

  time_t now = xgetsecs2(__func__);
  struct tm when;
  localtime_r(&now, &when);
  vbuf_t xml;
  vbuf_init0(&xml);
  http_batch_xml(&xml, batch, &when);
  vbuf_init(request->data);
  http_append(request->data, "RequestID", requestid);
  vbuf_append(request->data, "Content=");
  vbuf_appendurldata2(request->data, vbuf_notnull(&xml), vbuf_length(&xml));
  vbuf_append(request->data, "&");
  vbuf_freeptr(&xml);
  unsigned keylen = 0;
  char *mapped = first->qe != nullptr ? connector_getkeyword(c, first->qe, &keylen) : nullptr;
  http_append(request->data, "Keyword", mapped != nullptr ? mapped : keyword);
  kjo_free(mapped);
  vbuf_truncateat(request->data, vbuf_tostring(request->data) + vbuf_length(request->data) - 1);

  http_request_set_auth(request, c, nullptr);
  http_pdudump(cc, request, 0, 0);
  int rc = http_send_request(request, cc->FD, (connector_getflags(c, 0) & CONNF_FORCECLOSE) != 0, jar) != 0 ? 13 : 0;
  CCLOG(cc, XL_DEBUG2, "done ret %d", rc);
  http_request_free(request);
  return rc;
}

void kq_after_send(connectorthread_t *ct, pbuf_t *batch, int smscop, int status, http_response_t *reply, int flags)
{
  for (int i = 0; i < pbuf_size(batch); i++) {
    auto *m = static_cast<message_t *>(pbuf_getat(batch, i));
    if (m == nullptr || m->qe == nullptr)
      continue;
    QE *qe = m->qe;
    m->qe = nullptr; // handed over to the engine
    // A success carries no error code; a failure the reply's status.
    const bool ok = (flags & QE_AFTER_SEND_FROM_UNLOCK) != 0;
    if (reply != nullptr)
      connector_after_send(ct, qe, smscop, ok ? 0 : reply->status, vbuf_length(reply->data) > 0 ? vbuf_tostring(reply->data) : nullptr,
                           flags);
    else
      connector_after_send(ct, qe, smscop, status, nullptr, flags);
  }
}

} // extern "C"
