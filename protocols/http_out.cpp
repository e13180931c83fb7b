/*
 * http_out.cpp - the protocol driver of outgoing HTTP connectors: the
 * serve loop that sends one entry or one keyword batch per request and
 * reads its reply, the slots the session state machine uses instead, the
 * judgement of replies by subprotocol, the retry rule, and HLR replies
 * turned into delivery reports.
 *
 * The serve loop owns what it holds in a pass: the entry it took (until
 * connector_after_send or a give-back hands it on) and the keyword queue
 * it found ready (until kq_release, on every path). An entry with its own
 * URL (from its DLRADDRESS) gets a connection of its own that is closed
 * after the exchange, is sent without the connector's credentials, and
 * its failure does not count against the connector's connection.
 */
#include "http_out.h"
#include "http_build.h"
#include "cookie.h"
#include "connector.h"
#include "csm.h"
#include "dlrtype.h"
#include "dynconf3.h"
#include "queues.h"
#include "queuetype.h"
#include "scoped.h"
#include "throttle.h"
#include "xlog.h"
#include "xstring.h"
#include "xtime.h"
#include "yrpserver.h"

#include <poll.h>
#include <strings.h>
#include <tcutil.h>

#include <atomic>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

void *hlrmap = nullptr;
mutex_t *hlrlock = nullptr;

namespace {

// Bits of an instance's retry flags (the engine's retry rules): requeue
// the entry, and treat the failure as a failed connection.
constexpr int kRetry = 0x1;
constexpr int kConnFail = 0x4;

// The success flag of connector_after_send.
constexpr int kSent = QE_AFTER_SEND_FROM_UNLOCK;

mutex_t setup_lock = MUTEX_INITIALIZER;

// Numbers the serve loops for the request ids of their batches.
std::atomic<long> serve_number{0};

bool ok_status(int status)
{
  return status == HTTP_STATUS_200_OK || status == HTTP_STATUS_202_ACCEPTED || status == HTTP_STATUS_204_NOCONTENT;
}

/* Calls f(line, len) for every line of the body: split at LF, each line
 * at most HTTP_REPLY_LINE - 1 bytes (the rest of a longer line is
 * dropped), the last line counted also without a line feed. */
template <typename F> void for_each_line(const vbuf_t *body, F f)
{
  const char *s = vbuf_notnull(body);
  const int n = vbuf_length(body);
  int start = 0;
  while (start < n) {
    const char *lf = static_cast<const char *>(memchr(s + start, '\n', n - start));
    int end = lf != nullptr ? static_cast<int>(lf - s) : n;
    int len = end - start;
    if (len > HTTP_REPLY_LINE - 1)
      len = HTTP_REPLY_LINE - 1;
    if (!f(s + start, len))
      return;
    start = end + 1;
  }
}

int leading_number(const char *text, int len)
{
  std::string s(text, len);
  return static_cast<int>(strtol(s.c_str(), nullptr, 10));
}

/* Splits at '|' keeping empty fields; at most max fields of at most 255
 * bytes each. */
std::vector<std::string> split_bar(const char *text, int len, size_t max)
{
  std::vector<std::string> fields(1);
  for (int i = 0; i < len; i++) {
    char ch = text[i];
    if (ch == '|') {
      if (fields.size() == max)
        break;
      fields.emplace_back();
    } else if (ch != '\r' && ch != '\n' && fields.back().size() < 255) {
      fields.back() += ch;
    }
  }
  return fields;
}

bool has_option(QE *qe, int key)
{
  const char *v = qe != nullptr ? qe_option_get(qe, key) : nullptr;
  return v != nullptr && *v != '\0';
}

int smscop_of(connector_t *c, QE *qe)
{
  int op = qe != nullptr ? qe_option_getint(qe, YRP_KEY_SMSCOP, 0) : 0;
  return op > 0 ? op : (c->smscop > 0 ? c->smscop : YRP_SMSCOP_SEND);
}

const char *use_response_text(connector_t *c, const http_response_t *res)
{
  if ((connector_getflags(c, 1) & CONNF2_USE_RESPONSE) == 0 || res == nullptr || vbuf_length(res->data) == 0)
    return nullptr;
  return vbuf_tostring(res->data);
}

void set_current(connectorchild_t *cc, QE *qe)
{
  mutex_guard hold(cc->queuelock);
  cc->qe = qe;
}

/* Takes the instance's current entry back when it is still qe (a failed
 * connect may have given it back already). */
QE *take_current(connectorchild_t *cc, QE *qe)
{
  mutex_guard hold(cc->queuelock);
  if (cc->qe != qe)
    return nullptr;
  cc->qe = nullptr;
  return qe;
}

/* True when a kept-alive connection has been closed by the provider (or
 * holds bytes nobody asked for): it is not used for the next request. */
bool idle_connection_stale(connectorchild_t *cc)
{
  BUFF *fb = fd_fb_get(cc->FD);
  if (fb == nullptr)
    return true;
  struct pollfd p = {fb->fd, POLLIN, 0};
  bool stale = fb->fd < 0 || poll(&p, 1, 0) != 0;
  fd_fb_release(cc->FD, fb);
  return stale;
}

void log_packet_after(connectorchild_t *cc, const pbuf_t *batch, const char *keyword)
{
  connector_log(XL_INFO, CONNECTOR_EVENT_PACKET, cc, logdata_create2(33, pbuf_size(batch), keyword));
}

/* The entries of messages that wait in the connector's keyword queues go
 * back to the connector's queue (an instance stops or the connector is
 * reloaded): none waits for a thread that is gone. */
void give_back_waiting(connectorchild_t *cc)
{
  pbuf_t *left = pbuf_create(4, 4, message_free);
  kq_takeall(cc->connector, left);
  for (int i = 0; i < pbuf_size(left); i++)
    message_retryornotbusy(static_cast<message_t *>(pbuf_getat(left, i)), cc);
  if (pbuf_size(left) > 0)
    CCLOG(cc, XL_INFO, "gave %d waiting messages back to the queue", pbuf_size(left));
  pbuf_free(left);
}

// The read slot of an incoming connector: one request read and answered.
int read_request_slot(connectorthread_t *ct, void *deadline)
{
  return http_read_request_and_process(ct, static_cast<const deadline_t *>(deadline));
}

/* One exchange of the serve loop. */
struct exchange {
  QE *qe = nullptr;
  keywordqueue_t *queue = nullptr;
  std::string keyword;
  int failflags = 0;
  bool close = false;
};

} // namespace

extern "C" {

/* ---- set-up and shutdown ---- */

namespace {

const connector_transport_t http_transport = {
    .init = httptransport_init,
    .free = httptransport_free,
    .read = httptransport_read,
    .write = httptransport_write,
};

const connector_driver_t http_in_driver = {
    .name = "HTTP",
    .setup = http_func_setup,
    .login = nullptr,
    .send = nullptr,
    .keepalive = nullptr,
    .pollreceive = nullptr,
    .readoperation = read_request_slot,
    .logout = nullptr,
    .serve = http_server,
    .refuse = http_refuse_busy,
    .run = nullptr,
    .update_id = nullptr,
    .update_retries = http_update_retries,
    .clear_trn = nullptr,
    .trninfo_init = nullptr,
    .trninfo_free = nullptr,
    .load_maps = nullptr,
    .map_readers = nullptr,
    .cleanup = nullptr,
    .configure = nullptr,
    .configured = nullptr,
    .transport = &http_transport,
    .refuse_answer = nullptr,
};

} // namespace

const connector_driver_t http_driver = {
    .name = "HTTP",
    .setup = http_func_setup,
    .login = nullptr,
    .send = http_send_qepdu,
    .keepalive = nullptr,
    .pollreceive = nullptr,
    .readoperation = http_read_data,
    .logout = nullptr,
    .serve = nullptr,
    .refuse = nullptr,
    .run = http_serve,
    .update_id = nullptr,
    .update_retries = http_update_retries,
    .clear_trn = http_clear_trn,
    .trninfo_init = nullptr,
    .trninfo_free = nullptr,
    .load_maps = nullptr,
    .map_readers = nullptr,
    .cleanup = nullptr,
    .configure = nullptr,
    .configured = nullptr,
    .transport = &http_transport,
    .refuse_answer = nullptr,
};

void http_func_setup(connector_t *connector)
{
  {
    mutex_guard hold(&setup_lock);
    if (kqlock == nullptr)
      kqlock = mutex_create2(__func__);
    if (hlrlock == nullptr)
      hlrlock = mutex_create2(__func__);
    if (hlrmap == nullptr)
      hlrmap = tcmapnew();
  }
  if (connector == nullptr)
    return;
  // An incoming connector serves requests; an outgoing one sends them.
  connector->driver = connector->type == CONNECTOR_TYPE_INCOMING ? &http_in_driver : &http_driver;
}

void http_cleanup(void)
{
  mutex_guard hold(&setup_lock);
  // Every connector has stopped: what a queue still holds has been given
  // back by its instance, and the records go without their entries.
  pbuf_free(qequeue);
  qequeue = nullptr;
  if (hlrmap != nullptr)
    tcmapdel(static_cast<TCMAP *>(hlrmap));
  hlrmap = nullptr;
  mutex_destroy(kqlock);
  kqlock = nullptr;
  mutex_destroy(hlrlock);
  hlrlock = nullptr;
}

/* ---- replies ---- */

int http_judge_response(connectorchild_t *cc, int subprotocol, int messages_per_request, http_response_t *res)
{
  if (res == nullptr)
    return -1;
  const vbuf_t *body = res->data;
  switch (subprotocol) {
  case SUBPROTOCOL_SWAPCOM:
    for_each_line(body, [&](const char *line, int len) {
      if (len >= 7 && strncmp(line, "Status=", 7) == 0) {
        int v = leading_number(line + 7, len - 7);
        res->status = v == 0 ? HTTP_STATUS_200_OK : v;
      }
      return true;
    });
    return 0;
  case SUBPROTOCOL_MOBILEWAY: {
    bool next = false;
    for_each_line(body, [&](const char *line, int len) {
      if (next) {
        int v = leading_number(line, len);
        res->status = v == 0 ? HTTP_STATUS_200_OK : v;
        return false;
      }
      if (len >= 6 && strncasecmp(line, "<body>", 6) == 0)
        next = true;
      return true;
    });
    return 0;
  }
  case SUBPROTOCOL_SYNIVERSE_HLR: {
    if (res->status != HTTP_STATUS_200_OK)
      return -1;
    std::vector<std::string> f = split_bar(vbuf_notnull(body), vbuf_length(body), 9);
    f.resize(9);
    vbuf_t *targets[] = {&res->hlrstatus, &res->id, &res->msc, &res->mcc, &res->mnc};
    const int index[] = {0, 2, 6, 7, 8};
    for (int i = 0; i < 5; i++) {
      vbuf_init(targets[i]);
      vbuf_append2(targets[i], f[index[i]].data(), static_cast<int>(f[index[i]].size()));
    }
    if (cc != nullptr)
      CCLOG(cc, XL_INFO, "hlr status %s id %s msc %s mcc %s mnc %s", f[0].c_str(), f[2].c_str(), f[6].c_str(),
           f[7].c_str(), f[8].c_str());
    return 0;
  }
  case SUBPROTOCOL_TYNTEC_HLR:
    if (cc != nullptr)
      CCLOG(cc, XL_INFO, "hlr reply %s", vbuf_notnull(body));
    return 0;
  default:
    break;
  }
  if (vbuf_length(body) == 0)
    return 0;
  const char *text = vbuf_tostring(body);
  if (messages_per_request <= 1) {
    if (strncmp(text, "-1", 2) == 0) {
      res->status = HTTP_STATUS_400_BADREQUEST;
      return -1;
    }
    return 0;
  }
  if (strncasecmp(text, "ok", 2) != 0) {
    if (cc != nullptr)
      CCLOG(cc, XL_ERROR, "got reply %s", text);
    res->status = HTTP_STATUS_400_BADREQUEST;
  }
  return 0;
}

int http_read_response(connectorchild_t *cc, const deadline_t *deadline, int *forceclose, http_response_t **out,
                       cookiejar_t *jar)
{
  http_response_t *res = nullptr;
  do {
    http_response_destroy(res);
    res = http_read_reqresponse(cc, cc->FD, deadline, jar);
  } while (res->status == HTTP_STATUS_100_CONTINUE);
  if (res->forceclose && forceclose != nullptr)
    *forceclose = 1;
  *out = res;
  if (res->status < 0)
    return -1;
  http_logpdu_response(cc, res);
  connector_t *c = cc->connector;
  return http_judge_response(cc, c->subprotocol, c->messages_per_request, res);
}

int http_retry_flags(int flags, int status, int messages_per_request)
{
  if (status == 13 || status > 100)
    flags |= kRetry;
  if (status == 0 || status >= 400)
    flags |= kConnFail;
  if (status >= 400 && status <= 499)
    flags &= ~kRetry;
  if (messages_per_request > 1 && status != HTTP_STATUS_200_OK)
    flags &= ~kRetry;
  return flags;
}

void http_update_retries(connectorchild_t *cc, int level, int command, int status)
{
  (void)command;
  if (cc == nullptr || level == 0)
    return;
  int flags = http_retry_flags(__atomic_load_n(&cc->retryflags, __ATOMIC_SEQ_CST), status,
                               cc->connector->messages_per_request);
  __atomic_store_n(&cc->retryflags, flags, __ATOMIC_SEQ_CST);
}

void http_save_response_fields(QE *qe, const http_response_t *res)
{
  if (qe == nullptr || res == nullptr)
    return;
  const struct {
    const vbuf_t *value;
    int key;
  } fields[] = {{&res->id, YRP_KEY_SCTS},
                {&res->imsi, YRP_KEY_IMSI},
                {&res->msc, YRP_KEY_MSC},
                {&res->mcc, YRP_KEY_MCC},
                {&res->mnc, YRP_KEY_MNC}};
  for (const auto &f : fields)
    if (vbuf_length(f.value) > 0)
      qe_option_replace(qe, f.key, vbuf_tostring(f.value));
}

void http_hlr_report_status(const char *hlrstatus, int *status, const char **error)
{
  // Only a number is a status: a word such as "ERROR" or "N/A" says
  // nothing about the subscriber and must not read as 0 (delivered).
  int v = -1;
  if (hlrstatus != nullptr) {
    char *end = nullptr;
    errno = 0;
    long n = strtol(hlrstatus, &end, 10);
    while (end != hlrstatus && (*end == ' ' || *end == '\t'))
      end++;
    if (end != hlrstatus && *end == '\0' && errno == 0 && n >= 0 && n <= INT_MAX)
      v = (int)n;
  }
  *error = nullptr;
  switch (v) {
  case 0:
    *status = YRP_STATUS_DELIVERED;
    break;
  case 3:
  case 31:
  case 241:
    *status = YRP_STATUS_FAILED;
    *error = "9";
    break;
  case 5:
    *status = YRP_STATUS_REJECTED;
    break;
  case 9:
    *status = YRP_STATUS_FAILED;
    *error = "1";
    break;
  default:
    *status = YRP_STATUS_UNKNOWN;
    break;
  }
}

void http_handle_hlr_syniverse(connectorchild_t *cc, const http_response_t *res)
{
  if (cc == nullptr || res == nullptr || cc->connector->protocol != PROTOCOL_HTTP ||
      cc->connector->subprotocol != SUBPROTOCOL_SYNIVERSE_HLR || vbuf_length(&res->id) == 0)
    return;
  dlrinfo_t *info = dlrinfo_create();
  int status = 0;
  const char *error = nullptr;
  http_hlr_report_status(vbuf_notnull(&res->hlrstatus), &status, &error);
  info->status = static_cast<yrp_status_t>(status);
  if (error != nullptr)
    vbuf_append(&info->err, error);
  vbuf_appendbuf(&info->keyword, &res->id);
  vbuf_appendbuf(&info->imsi, &res->imsi);
  vbuf_appendbuf(&info->msc, &res->msc);
  vbuf_appendbuf(&info->mcc, &res->mcc);
  vbuf_appendbuf(&info->mnc, &res->mnc);
  // The matcher owns the report from here on.
  dlr_extract_and_send(cc, nullptr, nullptr, info, nullptr);
}

void http_profiling_complete(profiling_t *p, connectorchild_t *cc, QE *qe)
{
  if (p == nullptr || p->start_ns == 0)
    return;
  stack_vbuf<256> text;
  vbuf_append(text, "outgoing request");
  if (qe != nullptr && qe->url != nullptr) {
    vbuf_append(text, " to ");
    vbuf_appendbuf(text, &qe->url->host);
    vbuf_appendbuf(text, &qe->url->path);
  }
  if (qe != nullptr) {
    vbuf_append(text, " for message ");
    vbuf_append(text, qe_id_s(qe));
  }
  vbuf_append(text, " on ");
  vbuf_append(text, cc != nullptr && cc->nameno != nullptr ? cc->nameno : "");
  profiling_complete(p, text);
  p->start_ns = 0;
}

/* ---- entries' own URLs ---- */

int http_host_allowed(const char *list, const char *host)
{
  if (list == nullptr || host == nullptr)
    return list == nullptr || *list == '\0';
  std::string_view rest(list);
  bool any = false;
  while (!rest.empty()) {
    size_t start = rest.find_first_not_of(" \t,\r\n");
    if (start == std::string_view::npos)
      break;
    rest.remove_prefix(start);
    size_t end = rest.find_first_of(" \t,\r\n");
    std::string_view name = rest.substr(0, end);
    any = true;
    if (name.size() == strlen(host) && strncasecmp(name.data(), host, name.size()) == 0)
      return 1;
    if (end == std::string_view::npos)
      break;
    rest.remove_prefix(end);
  }
  return any ? 0 : 1;
}

url_t *http_entry_url(connectorchild_t *cc, const char *text)
{
  if (text == nullptr || *text == '\0')
    return nullptr;
  if (strncasecmp(text, "http://", 7) != 0 && strncasecmp(text, "https://", 8) != 0) {
    if (cc != nullptr)
      CCLOG(cc, XL_ERROR, "refusing DLRADDRESS that is no http or https URL");
    return nullptr;
  }
  url_t *url = url_create(text);
  if (url == nullptr || vbuf_length(&url->host) == 0) {
    url_free(url);
    if (cc != nullptr)
      CCLOG(cc, XL_ERROR, "refusing DLRADDRESS that is no valid URL");
    return nullptr;
  }
  vbuf_t *hosts = nullptr;
  dynconf3_t *conf = dynconf3_hold();
  dynconf3_get_string_value(conf, CONF_HTTP_DLRADDRESS_HOSTS, &hosts);
  dynconf3_release(conf);
  bool allowed = http_host_allowed(vbuf_notnull(hosts), vbuf_notnull(&url->host)) != 0;
  vbuf_destroy(hosts);
  if (!allowed) {
    if (cc != nullptr)
      CCLOG(cc, XL_ERROR, "refusing DLRADDRESS host %s (not in HTTP_DLRADDRESS_HOSTS)", vbuf_notnull(&url->host));
    url_free(url);
    return nullptr;
  }
  return url;
}

/* ---- the serve loop ---- */

void http_serve(connectorthread_t *ct)
{
  connectorchild_t *cc = ct->cc;
  connector_t *c = cc->connector;
  cookiejar_t *jar = cookiejar_create();
  pbuf_t *batch = pbuf_create(4, 4, message_free);
  profiling_t prof;
  profiling_init(&prof);
  const long instance = serve_number.fetch_add(1) + 1;
  // A sender only: the reader role would end the loop whenever no
  // connection is open, which is most of the time for an HTTP client.
  ct->flags |= CT_ROLE_SENDER;
  CCLOG(cc, XL_INFO, "enter");

  for (;;) {
    int dobreak = 0, docontinue = 0;
    ct_update_for_outgoing(ct, &dobreak, &docontinue);
    if (dobreak)
      break;
    if (docontinue)
      continue;
    const bool batching = c->messages_per_request > 1;
    time_t now = xgetsecs2(__func__);
    exchange x;
    if (batching) {
      x.queue = kq_extractold(c, now);
      if (x.queue != nullptr) {
        x.keyword = x.queue->keyword;
        CCLOG(cc, XL_INFO, "sending %ld seconds old queue for keyword %s", (long)(now - x.queue->first),
             x.keyword.c_str());
      }
    }
    x.close = (connector_getflags(c, 0) & CONNF_FORCECLOSE) != 0;

    if (x.queue == nullptr) {
      x.qe = ct_getqeorwait(ct, QE_MATCH_WAIT, nullptr);
      if (x.qe == nullptr)
        continue;
      // A batch always goes to the connector's ADDRESS: entries' own
      // URLs count only when sent one by one.
      if (!batching && x.qe->url == nullptr && has_option(x.qe, YRP_KEY_DLRADDRESS)) {
        x.qe->url = http_entry_url(cc, qe_option_get(x.qe, YRP_KEY_DLRADDRESS));
        if (x.qe->url == nullptr) {
          connector_retry_or_terminate(cc, x.qe, YRP_SMSCOP_SEND, CONNECTOR_EVENT_SEND, HTTP_FAIL_OWN_URL, 8,
                                       "DLRADDRESS refused");
          continue;
        }
      }
      profiling_start(&prof);
      if (!batching && x.qe->url != nullptr) {
        x.close = true;
        x.failflags = HTTP_FAIL_OWN_URL;
        if (connector_isconnected(cc))
          connector_disconnect(cc);
      }
      // A refusal has handed the entry to the retry scheme.
      if (connector_plugin_before_send2(cc, x.qe) != 0)
        continue;
      if (batching) {
        message_t *m = message_create();
        int status = 0;
        if (qe_unpack(ct, x.qe, m, &status) != 0) {
          message_free(m);
          connector_retry_or_terminate(cc, x.qe, YRP_SMSCOP_SEND, CONNECTOR_EVENT_SEND, 0, status != 0 ? status : 5,
                                       nullptr);
          continue;
        }
        m->qe = x.qe;
        x.qe = nullptr; // the keyword queue holds it now
        x.queue = kq_add(m, c, c->messages_per_request, now);
        if (x.queue == nullptr)
          continue;
        x.keyword = x.queue->keyword;
      }
    }

    // A kept-alive connection the provider closed meanwhile is not used.
    if (connector_isconnected(cc) && idle_connection_stale(cc))
      connector_disconnect(cc);
    if (!connector_isconnected(cc)) {
      int rc;
      if (x.qe != nullptr) {
        set_current(cc, x.qe);
        rc = connector_connectqe(ct, x.qe);
        QE *left = take_current(cc, x.qe);
        if (rc != 0) {
          // A connect that reported its failure has given the entry back.
          if (left != nullptr)
            connector_connect_error(cc, left, CONNECTOR_EVENT_CONNECT, x.failflags, 1);
          continue;
        }
      } else {
        rc = connector_connectqe(ct, nullptr);
        if (rc != 0) {
          // The messages stay in their queue, which is free for the next try.
          kq_release(x.queue);
          continue;
        }
      }
    }

    throttle_control(c->throttle, THROTTLETYPE_SEND, c->name);
    cookiejar_expire(jar);
    const int smscop = smscop_of(c, x.qe);
    int sendresult;
    if (x.queue != nullptr) {
      kq_extractfirst(x.queue, batch, c->messages_per_request);
      if (pbuf_size(batch) == 0) {
        kq_release(x.queue);
        continue;
      }
      stack_vbuf<96> requestid;
      http_batch_requestid(requestid, instance);
      sendresult = http_send_arcor(ct, batch, jar, requestid.c_str());
    } else {
      sendresult = http_send(ct, x.qe, smscop, jar);
    }

    int readresult = 0;
    if (sendresult != 0) {
      if (x.queue != nullptr)
        kq_after_send(ct, batch, smscop, sendresult, nullptr, x.failflags);
      else
        connector_after_send(ct, x.qe, smscop, sendresult, nullptr, x.failflags);
      x.close = true;
    } else {
      deadline_t deadline;
      deadline_init(c->idletimeout > 0 ? c->idletimeout * 10 : 300, &deadline);
      int fc = x.close ? 1 : 0;
      http_response_t *res = nullptr;
      readresult = http_read_response(cc, &deadline, &fc, &res, jar);
      x.close = fc != 0;
      int status = res != nullptr ? res->status : 0;
      if (status < 0) {
        readresult = status;
        status = status == -2 ? HTTP_STATUS_500_INTERNALSERVERERROR : HTTP_STATUS_400_BADREQUEST;
      }
      if (status == 0)
        status = HTTP_STATUS_400_BADREQUEST;
      if (readresult != 0 || !ok_status(status)) {
        if (res != nullptr)
          res->status = status;
        if (x.queue != nullptr)
          kq_after_send(ct, batch, smscop, status, res, x.failflags);
        else
          connector_after_send(ct, x.qe, smscop, status, nullptr, x.failflags);
        x.close = true;
      } else {
        connector_readok(cc);
        if (x.queue != nullptr) {
          kq_after_send(ct, batch, smscop, 0, res, kSent);
        } else {
          http_save_response_fields(x.qe, res);
          connector_after_send(ct, x.qe, smscop, 0, use_response_text(c, res), kSent);
        }
      }
      if (x.queue != nullptr)
        log_packet_after(cc, batch, x.keyword.c_str());
      http_handle_hlr_syniverse(cc, res);
      http_response_destroy(res);
    }
    if (x.queue == nullptr)
      http_profiling_complete(&prof, cc, nullptr);
    x.qe = nullptr; // handed to the engine above

    CCLOG(cc, XL_INFO, "job got status %d YRP status %d", readresult, sendresult);
    while (pbuf_size(batch) > 0)
      message_free(pbuf_extractlast(batch));
    cc->lastop = xgetsecs2(__func__);
    if ((cc_clearflags(cc, CCF_BOUNCE) & CCF_BOUNCE) != 0) {
      x.close = true;
      CCLOG(cc, XL_INFO, "bouncing");
    }
    if (x.close && connector_isconnected(cc))
      connector_disconnect(cc);
    kq_release(x.queue);
    if (c->msgdelay > 0)
      xpause(c->msgdelay);
  }

  give_back_waiting(cc);
  cookiejar_free(jar);
  pbuf_free(batch);
  profiling_release(&prof);
  CCLOG(cc, XL_INFO, "exit");
}

/* ---- slot mode ---- */

http_out_ct_t *http_out_ct_create(void)
{
  auto *state = static_cast<http_out_ct_t *>(kjo_calloc(1, sizeof(http_out_ct_t)));
  profiling_init(&state->profdata);
  state->jar = cookiejar_create();
  return state;
}

void http_out_ct_init(http_out_ct_t *state, QE *qe)
{
  if (state == nullptr)
    return;
  profiling_start(&state->profdata);
  state->qe = qe;
}

void http_out_ct_free(void *arg)
{
  auto *state = static_cast<http_out_ct_t *>(arg);
  if (state == nullptr)
    return;
  if (state->ct != nullptr) {
    connectorchild_t *cc = state->ct->cc;
    if (cc->driverinfo == state)
      cc->driverinfo = nullptr;
    // A reply still awaited never comes now: the entry goes back.
    if (state->qe != nullptr)
      retryornotbusy(state->qe, cc);
    state->qe = nullptr;
  }
  profiling_release(&state->profdata);
  cookiejar_free(state->jar);
  kjo_free(state);
}

int http_send_qepdu(connectorthread_t *ct, qepdu_t *pdu)
{
  if (ct == nullptr || pdu == nullptr || pdu->qe == nullptr)
    return 13;
  connectorchild_t *cc = ct->cc;
  connector_t *c = cc->connector;
  auto *state = static_cast<http_out_ct_t *>(ct->protoinfo);
  if (state == nullptr) {
    state = http_out_ct_create();
    ct->protoinfo = state;
    ct->protoinfo_free = http_out_ct_free;
  }
  cookiejar_expire(state->jar);
  QE *qe = pdu->qe;
  state->smscop = smscop_of(c, qe);
  int rc = http_send(ct, qe, state->smscop, state->jar);
  if (rc != 0)
    return rc; // the engine frees the PDU of a failed send
  http_out_ct_init(state, qe);
  qepdu_free(pdu);
  // The event loop reads only when the provider writes: an outstanding
  // record of the instance times the reply, so that a provider that never
  // answers ends the session (http_clear_trn) instead of holding it.
  state->ct = ct;
  cc->driverinfo = state;
  auto *op = static_cast<opsent_t *>(kjo_calloc(1, sizeof(opsent_t)));
  profiling_init(&op->profdata);
  op->flags = 2; // no warning about OPSENTEXPIRES: this is IDLETIMEOUT
  op->trn = cc_trninc(cc);
  op->created = xgetsecs2(__func__);
  op->expires = op->created + (c->idletimeout > 0 ? c->idletimeout : 30);
  op->operation = state->smscop;
  state->trn = op->trn;
  state->expires = op->expires;
  {
    mutex_guard hold(cc->opssent_lock);
    pbuf_append(cc->opssent, op);
  }
  cc_wakeup(cc, CSM_EVENT_WINDOW_IS_FULL);
  return 0;
}

void http_clear_trn(connectorchild_t *cc, int trn)
{
  auto *state = cc != nullptr ? static_cast<http_out_ct_t *>(cc->driverinfo) : nullptr;
  if (state == nullptr || state->qe == nullptr || state->trn != trn)
    return;
  QE *qe = state->qe;
  state->qe = nullptr;
  state->trn = 0;
  const bool late = xgetsecs2(__func__) > state->expires;
  CCLOG(cc, XL_INFO, "%s %s", late ? "no reply in time for" : "session ended before the reply to", qe_id_s(qe));
  connector_after_send(state->ct, qe, state->smscop,
                       late ? HTTP_STATUS_400_BADREQUEST : HTTP_STATUS_500_INTERNALSERVERERROR, nullptr,
                       qe->url != nullptr ? HTTP_FAIL_OWN_URL : 0);
}

namespace {

/* Removes the record that timed the reply (it came). */
void drop_reply_timer(connectorchild_t *cc, http_out_ct_t *state)
{
  opsent_t *found = nullptr;
  {
    mutex_guard hold(cc->opssent_lock);
    for (int i = 0; i < pbuf_size(cc->opssent); i++) {
      auto *op = static_cast<opsent_t *>(pbuf_getat(cc->opssent, i));
      if (op != nullptr && op->trn == state->trn && op->qepdu == nullptr) {
        found = op;
        pbuf_remove2(cc->opssent, op, PBUF_NOFREE);
        break;
      }
    }
  }
  if (found != nullptr) {
    profiling_release(&found->profdata);
    kjo_free(found);
  }
  state->trn = 0;
}

} // namespace

int http_read_data(connectorthread_t *ct, void *deadline_arg)
{
  connectorchild_t *cc = ct->cc;
  connector_t *c = cc->connector;
  auto *state = static_cast<http_out_ct_t *>(ct->protoinfo);
  QE *qe = state != nullptr ? state->qe : nullptr;
  if (qe == nullptr && deadline_arg == nullptr)
    return -1;
  int close = (connector_getflags(c, 0) & CONNF_FORCECLOSE) != 0 ? 1 : 0;
  deadline_t deadline;
  deadline_init(c->idletimeout > 0 ? c->idletimeout * 10 : 300, &deadline);
  http_response_t *res = nullptr;
  int rc = http_read_response(cc, &deadline, &close, &res, state != nullptr ? state->jar : nullptr);
  const bool gone = res != nullptr && res->status == -2;
  if (qe != nullptr) {
    state->qe = nullptr;
    drop_reply_timer(cc, state);
    http_profiling_complete(&state->profdata, cc, qe);
    if (rc == 0 && ok_status(res->status)) {
      http_save_response_fields(qe, res);
      connector_after_send(ct, qe, state->smscop, 0, use_response_text(c, res), kSent);
    } else {
      // As in the serve loop: a lost connection is retried, a time-out
      // fails the message; both close the session.
      int status = res != nullptr ? res->status : 0;
      if (status < 0 || status == 0)
        status = status == -2 ? HTTP_STATUS_500_INTERNALSERVERERROR : HTTP_STATUS_400_BADREQUEST;
      connector_after_send(ct, qe, state->smscop, status, nullptr, qe->url != nullptr ? HTTP_FAIL_OWN_URL : 0);
      close = 1;
    }
  } else if (rc != 0) {
    close = 1;
  }
  http_response_destroy(res);
  cc_wakeup(cc, close ? CSM_EVENT_UNBIND : CSM_EVENT_GOT_MSG_RESPONSE);
  return gone ? -2 : rc;
}

} // extern "C"
