/*
 * ucp_query.cpp - an application's modify (54), inquiry (55) and delete
 * (56) of messages it submitted over UCP. A message is named by recipient
 * and the time stamp the gateway gave it; it may still be queued here, or
 * it may have been passed on, in which case the keyword store knows the
 * next hop's identification and the request is forwarded. The textual
 * answers go back to the application as operations 57 and 58.
 *
 * Only the session user's own messages are seen: a queued entry counts
 * when its USERNAME is the user's, a keyword-store record when the route
 * log names the user as the submitter of its entry. Anything else is
 * unknown to the requester.
 *
 * A forwarded inquiry or delete keeps a master until every forwarded
 * request is answered; the application's answer waits for it. The master
 * is counted: each forwarded entry holds it, and so does the list of open
 * masters that the application's reader looks through once a second, so
 * that a request never answered is answered with what is known once the
 * connector's OPSENTEXPIRES has passed. The master's lock is held by the
 * handler for the whole forwarding loop and by each answer hook while it
 * counts; the list lock is never taken with a master's lock held.
 */
#include <atomic>
#include <climits>
#include <cstring>
#include <string>
#include <vector>

#include "../connector/intake/connector_routing.h"
#include "connector.h"
#include "dlrtype.h"
#include "kwstore.h"
#include "mutex.h"
#include "queues.h"
#include "queuetype.h"
#include "recode.h"
#include "routelog.h"
#include "scoped.h"
#include "ucp_private.h"
#include "xstring.h"
#include "xtime.h"

using ucp::vclear;
using ucp::vset;

struct query_master_t {
  int trn;
  int operation;
  mutex_t *lock;
  int count;  // forwarded requests still open
  int hits;   // answers that found a buffered message
  char *source;
  char *dest;
  connectorchild_t *cc;
  unsigned connection;
  // Beyond the forwarding: who holds the master, whether the application
  // has had its answer, when it gets one without waiting any longer, and
  // the time stamps still asked about (answered as failed deletes then).
  std::atomic<int> refs;
  bool answered;
  time_t expires_at;
  std::vector<std::string> *open_stamps;
};

struct query_child_t {
  vbuf_t messageid;
  query_master_t *master;
};

namespace {

mutex_t g_open_lock = MUTEX_INITIALIZER;
std::vector<query_master_t *> *g_open = nullptr;

const char *text_or_null(const vbuf_t *v)
{
  return v->len > 0 ? vbuf_tostring(v) : nullptr;
}

char *dup_or_null(const char *text)
{
  return text != nullptr ? xstrdup(text) : nullptr;
}

bool acision(connectorchild_t *cc)
{
  return (connector_getflags(cc->connector, 1) & CONNF2_ACISIONMODE) != 0;
}

/* True when the route log names the session user as the submitter. */
bool owned_by_user(const connectorthread_t *ct, const char *id)
{
  if (id == nullptr || id[0] == '\0' || ct->username.len == 0)
    return false;
  routelogentry_t *entry = routelog_find(id);
  bool mine = false;
  if (entry != nullptr) {
    const char *owner = yrp_oh_get(&entry->oh, YRP_KEY_USERNAME);
    mine = owner != nullptr && strcmp(owner, vbuf_notnull(&ct->username)) == 0;
  }
  routelogentry_free(entry);
  return mine;
}

/* The session user's keyword-store records of (source, dest[, kw]):
 * those still queued here (their time stamps and entry ids) and those
 * passed on. */
struct user_records {
  std::vector<std::string> here;
  std::vector<std::string> here_ids;
  std::vector<kwentry_t *> away;  // clones, freed by the destructor
  ~user_records()
  {
    for (kwentry_t *e : away)
      kwentry_free(e);
  }
};

void collect_records(connectorthread_t *ct, const char *source, const char *dest, const char *kw,
                     user_records *out)
{
  pbuf_t *entries = kwstore_get(ct->cc, source, dest, kw);
  for (int i = 0; entries != nullptr && i < pbuf_size(entries); i++) {
    auto *e = static_cast<kwentry_t *>(pbuf_getat(entries, i));
    if (e == nullptr || !owned_by_user(ct, vbuf_notnull(&e->qeid_s)))
      continue;
    if (e->kw_out == nullptr || e->kw_out[0] == '\0') {
      out->here.emplace_back(e->kw != nullptr ? e->kw : "");
      out->here_ids.emplace_back(vbuf_notnull(&e->qeid_s));
    } else {
      out->away.push_back(kwentry_clone(e));
    }
  }
  pbuf_free(entries);
}

void master_ref(query_master_t *m)
{
  m->refs.fetch_add(1);
}

void query_master_free(query_master_t *m)
{
  mutex_destroy(m->lock);
  kjo_free(m->source);
  kjo_free(m->dest);
  delete m->open_stamps;
  delete m;
}

void master_unref(query_master_t *m)
{
  if (m->refs.fetch_sub(1) == 1)
    query_master_free(m);
}

query_master_t *query_master_create(connectorthread_t *ct, int trn, int operation, const char *source,
                                    const char *dest)
{
  auto *m = new query_master_t{};
  m->trn = trn;
  m->operation = operation;
  m->lock = mutex_create2(__func__);
  m->source = dup_or_null(source);
  m->dest = dup_or_null(dest);
  m->cc = ct->cc;
  m->connection = ucp_connection_mark(ct->cc);
  m->refs.store(1);  // the handler's
  int wait = ct->cc->connector->opsentexpires > 0 ? ct->cc->connector->opsentexpires : 60;
  m->expires_at = xgetsecs2(__func__) + wait;
  m->open_stamps = new std::vector<std::string>();
  return m;
}

/* The master waits in the list of open ones (which holds it). */
void open_add(query_master_t *m)
{
  master_ref(m);
  mutex_guard g(&g_open_lock);
  if (g_open == nullptr)
    g_open = new std::vector<query_master_t *>();
  g_open->push_back(m);
}

void open_remove(query_master_t *m)
{
  bool held = false;
  {
    mutex_guard g(&g_open_lock);
    if (g_open != nullptr)
      for (auto it = g_open->begin(); it != g_open->end(); ++it)
        if (*it == m) {
          g_open->erase(it);
          held = true;
          break;
        }
  }
  if (held)
    master_unref(m);
}

void drop_stamp(query_master_t *m, const char *stamp)
{
  auto &v = *m->open_stamps;
  for (auto it = v.begin(); it != v.end(); ++it)
    if (*it == stamp) {
      v.erase(it);
      return;
    }
}

/* The deferred positive answer, on the connection that asked only. */
void answer_master(query_master_t *m)
{
  if (ucp_connection_mark(m->cc) != m->connection || cc_isidle(m->cc)) {
    CCLOG(m->cc, XL_WARNING, "answer trn %d dropped: its connection is gone", m->trn);
    return;
  }
  push_reply(m->cc, m->trn, m->operation);
}

query_child_t *query_child_create(const char *messageid, query_master_t *master)
{
  auto *child = static_cast<query_child_t *>(kjo_calloc(1, sizeof(query_child_t)));
  vbuf_init0(&child->messageid);
  vbuf_append(&child->messageid, messageid != nullptr ? messageid : "");
  child->master = master;
  master_ref(master);
  return child;
}

void query_child_free(void *arg)
{
  auto *child = static_cast<query_child_t *>(arg);
  if (child == nullptr)
    return;
  query_master_t *m = child->master;
  vbuf_freeptr(&child->messageid);
  kjo_free(child);
  if (m != nullptr)
    master_unref(m);
}

/* An entry for the application's own instance, sent as 57 or 58. */
void post_text(connectorchild_t *cc, int msgtype, const char *source, const char *dest, const std::string &text)
{
  QE *qe = connector_createqe(cc);
  if (qe == nullptr)
    return;
  int forced = 0;
  if (connector_setaddresses(cc, qe, source, dest, &forced) != 0) {
    qe_free(qe);
    return;
  }
  qe_option_replaceint(qe, YRP_KEY_MSGTYPE, msgtype);
  qe->flags |= QE_FLAG_KEEP_IN_MEMORY;
  qe_option_replaceint(qe, YRP_KEY_INSTANCE, cc->instance);
  qe_option_replaceint(qe, YRP_KEY_CHARCODE, CHARCODE_LATIN1);
  qe_option_replace(qe, YRP_KEY_MESSAGE, text.c_str());
  // The answer follows the operation's own response.
  xgettime2(&qe->holduntil.tv_sec, &qe->holduntil.tv_usec);
  qe->holduntil.tv_usec += 10000;
  if (qe->holduntil.tv_usec >= 1000000) {
    qe->holduntil.tv_sec++;
    qe->holduntil.tv_usec -= 1000000;
  }
  qeid_t id{};
  connector_routeto(cc, qe, 0, cc->connector, &id);
}

/* Each forwarded entry: addresses, hooks, flag 0x40, then the engine. */
QE *forward_entry(connectorchild_t *cc, int msgtype, const char *source, const char *dest)
{
  QE *qe = connector_createqe(cc);
  if (qe == nullptr)
    return nullptr;
  qe_option_replaceint(qe, YRP_KEY_MSGTYPE, msgtype);
  vbuf_t s, d;
  vbuf_init0(&s);
  vbuf_init0(&d);
  vbuf_append(&s, source != nullptr ? source : "");
  vbuf_append(&d, dest != nullptr ? dest : "");
  connector_setformattedaddresses(cc, qe, &s, &d);
  vbuf_freeptr(&s);
  vbuf_freeptr(&d);
  qe->flags |= QE_FLAG_KEEP_IN_MEMORY;
  return qe;
}

/* Formats the request's addresses: 0, or the EC to answer with. */
int format_addresses(connectorchild_t *cc, ucp_op_t *op, int msgtype, int event, vbuf_t *source, vbuf_t *dest)
{
  vbuf_appendbuf(source, &op->field_oadc);
  vbuf_appendbuf(dest, &op->field_adc);
  int forced = 0;
  int rc = connector_formatsource(cc, source, msgtype, &forced);
  if (rc != 0) {
    connector_log(XL_INFO, event, cc, logdata_create2(0, rc, vbuf_notnull(&op->field_oadc)));
    return UCP_EC_NOT_ALLOWED;
  }
  rc = connector_formatdest(cc, dest, msgtype);
  if (rc != 0) {
    connector_log(XL_INFO, event, cc, logdata_create2(0, rc, vbuf_notnull(&op->field_adc)));
    return 6;
  }
  return 0;
}

void log_request(connectorchild_t *cc, int event, int flag, const vbuf_t *source, const vbuf_t *dest,
                 const std::string &ids)
{
  std::string text = "sourceaddr=" + std::string(vbuf_notnull(source)) + ", destaddr=" + vbuf_notnull(dest);
  if (!ids.empty())
    text += ", messageid=" + ids;
  connector_log(XL_INFO, event, cc, logdata_create2(LOGDATA_OK | flag, 0, text.c_str()));
}


/* One forwarded request's answer: counted under the master's lock, where
 * `each` queues its textual answer and, when it was the last one, `last`
 * runs and the application's operation is answered. The entry's hooks and
 * child go. */
template <typename Each, typename Last>
void forwarded_answer(connectorchild_t *cc, QE *qe, int status, Each each, Last last)
{
  auto *child = static_cast<query_child_t *>(qe->proxydata);
  if (child == nullptr)
    return;
  query_master_t *m = child->master;
  const char *stamp = vbuf_notnull(&child->messageid);
  bool done = false;
  mutex_lock(m->lock);
  CCLOG(cc, XL_DEBUG, "qe %s status %d count %d hits %d", qe_id_s(qe), status, m->count, m->hits);
  m->count--;
  drop_stamp(m, stamp);
  if (!m->answered) {
    each(m, stamp);
    if (m->count <= 0) {
      last(m);
      answer_master(m);
      m->answered = true;
      done = true;
    }
  }
  mutex_unlock(m->lock);
  qe->dlr_post_response = nullptr;
  qe->post_response = nullptr;
  qe->proxydata = nullptr;
  qe->proxydata_free = nullptr;
  query_child_free(child);
  if (done)
    open_remove(m);
}

} // namespace

extern "C" {

/* ---- textual answers ---- */

void ucp_post_inquiry_response(connectorchild_t *cc, const char *sourceaddr, const char *destaddr,
                               const char *messageid)
{
  const char *dest = destaddr != nullptr ? destaddr : "";
  std::string text;
  if (acision(cc)) {
    if (messageid != nullptr)
      text = "Message for " + std::string(dest) + ", is buffered " + messageid;
    else
      text = "There are no messages for " + std::string(dest) + " waiting to be sent";
  } else {
    text = "BUFFERED MESSAGES FOR " + std::string(dest);
    if (messageid != nullptr)
      text.append(":").append(messageid);
  }
  CCLOG(cc, XL_DEBUG, "sending inquiry response for destination %s id %s", dest,
         messageid != nullptr ? messageid : "");
  post_text(cc, YRP_MSGTYPE_QUERY_RESP, sourceaddr, destaddr, text);
}

void ucp_post_delete_response(connectorchild_t *cc, const char *sourceaddr, const char *destaddr,
                              const char *messageid, int status)
{
  const char *dest = destaddr != nullptr ? destaddr : "";
  std::string text;
  if (acision(cc)) {
    if (messageid != nullptr)
      text = "Message for " + std::string(dest) + " with timestamp " + messageid +
             (status != 0 ? " deletion failed" : " has been deleted");
    else
      text = "Message for " + std::string(dest) + " deletion failed";
  } else {
    text = "MESSAGE DELETED " + std::string(dest);
    if (messageid != nullptr)
      text.append(":").append(messageid);
  }
  CCLOG(cc, XL_DEBUG, "sending delete response for destination %s id %s", dest,
         messageid != nullptr ? messageid : "");
  post_text(cc, YRP_MSGTYPE_DELETE_RESP, sourceaddr, destaddr, text);
}

/* ---- modify ---- */

void ucp_modify_qe(yrp_option_t *option, void *arg)
{
  auto *qe = static_cast<QE *>(arg);
  int key = option->key;
  if (key == YRP_KEY_ID || key == YRP_KEY_STATUS)
    return;
  int len = 0;
  const char *value = yrp_option_get2(option, &len);
  if (key == YRP_KEY_MESSAGE && (value == nullptr || len == 0))
    return;
  if (key == YRP_KEY_BILLINGID && (value == nullptr || len == 0)) {
    qe_option_delete(qe, key);
    return;
  }
  if (option->valuetype == YRP_TYPE_INT)
    qe_option_replaceint(qe, key, yrp_option_getint(option, 0));
  else if (option->valuetype == YRP_TYPE_TIME)
    qe_option_replacetime(qe, key, yrp_option_gettime(option, 0));
  else if (value != nullptr)
    qe_option_replace2(qe, key, value, len);
}

int ucp_forward_modify(connectorthread_t *ct, ucp_op_t *op, connectorresp_t *resp, int wantdlr)
{
  connectorchild_t *cc = ct->cc;
  const char *source = text_or_null(&op->field_oadc);
  const char *dest = text_or_null(&op->field_adc);
  const char *scts = text_or_null(&op->field_scts);
  user_records found;
  collect_records(ct, source, dest, scts, &found);
  if (found.away.empty()) {
    // Queued here it would have been found in the queues: nothing stored
    // of this user's under that time stamp.
    ucp_set_response_error(resp->respop, UCP_EC_NOT_FOUND, nullptr);
    return 0;
  }
  kwentry_t *record = found.away.front();
  if (wantdlr != record->dlr) {
    CCLOG(cc, XL_DEBUG, "temp qe with previous id `%s' scts `%s'", vbuf_notnull(&record->qeid_s), scts);
    QE *temp = connector_createqe(cc);
    if (temp != nullptr) {
      qe_setid(temp, strtoll(vbuf_notnull(&record->qeid_s), nullptr, 10), vbuf_notnull(&record->qeid_s));
      int forced = 0;
      connector_setaddresses(cc, temp, source, dest, &forced);
      qe_option_replace(temp, YRP_KEY_MESSAGEIDIN, scts);
      dlr_modify_status(cc, temp, wantdlr);
      dlr_update(cc, temp, record->kw_out);
      qe_free(temp);
    }
  }
  QE *qe = connector_createqe(cc);
  if (qe == nullptr) {
    ucp_set_response_error(resp->respop, UCP_EC_NOT_ALLOWED, nullptr);
    return 0;
  }
  qe_option_replaceint(qe, YRP_KEY_MSGTYPE, YRP_MSGTYPE_MODIFY);
  int forced = 0;
  connector_setaddresses(cc, qe, source, dest, &forced);
  qe_option_replace(qe, YRP_KEY_MESSAGEIDIN, record->kw_out);
  if (wantdlr != 0)
    qe_option_replaceint(qe, YRP_KEY_DLR, wantdlr);
  if (ucp_parse_xser_and_msg(cc, qe, op) != 0) {
    qe_free(qe);
    ucp_set_response_error(resp->respop, UCP_EC_NOT_ALLOWED, nullptr);
    return 0;
  }
  ucp_pd_t *pd = ucp_pd_create(op->header.trn, UCP_MODIFY_SHORT_MESSAGE, nullptr, nullptr);
  pd->cc = cc;
  pd->connection = ucp_connection_mark(cc);
  qe->proxydata = pd;
  qe->proxydata_free = ucp_pd_free;
  qe->post_response = ucp_post_response;
  qe->flags |= QE_FLAG_KEEP_IN_MEMORY;
  resp->delayed = 1;
  resp->qe = qe;
  return 0;
}

int ucp_handle_modify(connectorthread_t *ct, ucp_op_t *op, connectorresp_t *resp)
{
  connectorchild_t *cc = ct->cc;
  ucp_op_t *respop = resp->respop;
  const char *ac = text_or_null(&op->field_ac);
  const char *source = text_or_null(&op->field_oadc);
  const char *dest = text_or_null(&op->field_adc);
  const char *scts = text_or_null(&op->field_scts);
  CCLOG(cc, XL_DEBUG, "source `%s' dest `%s' ac `%s' scts `%s'", source != nullptr ? source : "",
         dest != nullptr ? dest : "", ac != nullptr ? "***" : "", scts != nullptr ? scts : "");
  if (scts == nullptr || dest == nullptr) {
    ucp_set_response_error(respop, UCP_EC_NOT_FOUND, nullptr);
    return 0;
  }
  bool lrad = op->field_lrad.len > 0;
  bool lpid = op->field_lpid.len > 0;
  if ((op->field_lrq < 0 && (lrad || lpid)) || (op->field_lrq == 1 && !(lrad && lpid))) {
    ucp_set_response_error(respop, UCP_EC_NOT_FOUND, nullptr);
    return 0;
  }
  QE *scratch = connector_createqe(cc);
  if (scratch == nullptr) {
    ucp_set_response_error(respop, UCP_EC_NOT_ALLOWED, nullptr);
    return 0;
  }
  if (ucp_parse_xser_and_msg(cc, scratch, op) != 0) {
    qe_free(scratch);
    ucp_set_response_error(respop, UCP_EC_NOT_ALLOWED, nullptr);
    return 0;
  }

  // Only the session user's entries are looked at.
  std::string user = vbuf_notnull(&ct->username);
  qe_match_t match{};
  match.cc = cc;
  match.source = source;
  match.dest = dest;
  match.id = scts;
  match.ac = ac;
  match.requser = user.c_str();
  match.flags = 0x04;
  QE *qe = nullptr;
  if (!user.empty()) {
    connector_find_qe(&match);
    qe = match.qe;
  }
  if (qe != nullptr) {
    const char *owner = qe_option_get(qe, YRP_KEY_USERNAME);
    if (owner == nullptr || user != owner) {
      connector_addqe(match.target != nullptr ? match.target : cc->connector, qe);
      qe = nullptr;
    }
  }
  int wantdlr = connector_should_create_dlr2(cc, op->field_nrq);
  dlr_modify(cc, source, dest, scts, wantdlr);
  if (qe == nullptr) {
    qe_free(scratch);
    return ucp_forward_modify(ct, op, resp, wantdlr);
  }

  dlr_modify_status(cc, qe, wantdlr);
  if (op->field_lrq == 0) {
    qe_option_delete(qe, YRP_KEY_LRADDR);
    qe_option_delete(qe, YRP_KEY_LRPID);
  } else if (op->field_lrq == 1) {
    qe_option_replace(qe, YRP_KEY_LRADDR, vbuf_tostring(&op->field_lrad));
    qe_option_replace(qe, YRP_KEY_LRPID, vbuf_tostring(&op->field_lpid));
  }
  time_t now = xgetsecs2(__func__);
  if (qe_option_gettime(qe, YRP_KEY_DELTIME, 0) > 0 && op->field_ddt.len > 0) {
    int later = ucp_parsevp(cc, vbuf_tostring(&op->field_ddt), now);
    if (later != INT_MIN && later > 0)
      qe_option_replacetime(qe, YRP_KEY_DELTIME, (int64_t)now + later);
  }
  if (op->field_vp.len > 0)
    qe_option_replaceint(qe, YRP_KEY_VP, ucp_parsevp(cc, vbuf_tostring(&op->field_vp), now));
  qe_foreach_option(scratch, ucp_modify_qe, qe);
  qe_free(scratch);
  CCLOG(cc, XL_DEBUG, "modified qe %s", qe_id_s(qe));
  connector_addqe(match.target != nullptr ? match.target : cc->connector, qe);
  respop->a_or_n = 'A';
  return 0;
}

/* Gives up the handler's own count once every request is out: when the
 * answers are all in already, the operation is answered now, else the
 * last answer (or the time-out) answers it. Drops the handler's hold. */
static void finish_forwarding(query_master_t *m, connectorresp_t *resp)
{
  mutex_lock(m->lock);
  bool now = --m->count <= 0 && !m->answered;
  if (now) {
    m->answered = true;
    if (m->operation == UCP_INQUIRY_MESSAGE && m->hits == 0)
      ucp_post_inquiry_response(m->cc, m->source, m->dest, nullptr);
  }
  mutex_unlock(m->lock);
  if (now) {
    resp->respop->a_or_n = 'A';
    open_remove(m);
  } else {
    resp->delayed = 1;
  }
  master_unref(m);
}

/* ---- inquiry ---- */

void handle_query_response(connectorchild_t *cc, QE *qe, yrp_status_t status)
{
  forwarded_answer(
      cc, qe, (int)status,
      [status](query_master_t *m, const char *stamp) {
        if (status == YRP_STATUS_INPROCESS || status == YRP_STATUS_QUEUED || status == YRP_STATUS_RELAYED) {
          m->hits++;
          ucp_post_inquiry_response(m->cc, m->source, m->dest, stamp);
        }
      },
      [](query_master_t *m) {
        if (m->hits == 0)
          ucp_post_inquiry_response(m->cc, m->source, m->dest, nullptr);
      });
}

void ucp_forward_query(connectorchild_t *cc, const char *source, const char *dest, query_master_t *master,
                       const char *messageid, const char *remoteid)
{
  QE *qe = forward_entry(cc, YRP_MSGTYPE_QUERY, source, dest);
  if (qe == nullptr)
    return;
  qe_option_replace(qe, YRP_KEY_MESSAGEIDIN, remoteid);
  mutex_lock(master->lock);
  master->count++;
  master->open_stamps->emplace_back(messageid != nullptr ? messageid : "");
  mutex_unlock(master->lock);
  qe->proxydata = query_child_create(messageid, master);
  qe->proxydata_free = query_child_free;
  qe->dlr_post_response = handle_query_response;
  // The engine may answer (or refuse and end the entry) before this
  // returns: no lock of the master is held here.
  qeid_t id{};
  connector_handle_received(cc, qe, &id);
}

int ucp_handle_inquiry(connectorthread_t *ct, ucp_op_t *op, connectorresp_t *resp)
{
  connectorchild_t *cc = ct->cc;
  CCLOG(cc, XL_DEBUG, "%s", "enter");
  vbuf_t source, dest;
  vbuf_init0(&source);
  vbuf_init0(&dest);
  int ec = format_addresses(cc, op, YRP_MSGTYPE_QUERY, CONNECTOR_EVENT_QUERY, &source, &dest);
  if (ec != 0) {
    vbuf_freeptr(&source);
    vbuf_freeptr(&dest);
    ucp_set_response_error(resp->respop, ec, nullptr);
    return 0;
  }
  log_request(cc, CONNECTOR_EVENT_QUERY, LOGDATA_QUERY, &source, &dest, "");
  vbuf_freeptr(&source);
  vbuf_freeptr(&dest);

  // The inquiry works with the addresses as received.
  const char *oadc = text_or_null(&op->field_oadc);
  const char *adc = text_or_null(&op->field_adc);
  user_records found;
  collect_records(ct, oadc, adc, nullptr, &found);
  CCLOG(cc, XL_DEBUG, "got %d responses, %d forwarded", (int)found.here.size(), (int)found.away.size());
  for (const std::string &stamp : found.here)
    ucp_post_inquiry_response(cc, oadc, adc, stamp.c_str());
  if (found.away.empty()) {
    resp->respop->a_or_n = 'A';
    if (found.here.empty())
      ucp_post_inquiry_response(cc, oadc, adc, nullptr);
    CCLOG(cc, XL_DEBUG, "%s", "done");
    return 0;
  }
  query_master_t *m = query_master_create(ct, op->header.trn, UCP_INQUIRY_MESSAGE, oadc, adc);
  // The handler's own count keeps the answers from finishing the master
  // before every request is out; stamps known here count as hits.
  m->count = 1;
  m->hits = (int)found.here.size();
  open_add(m);
  for (kwentry_t *e : found.away) {
    CCLOG(cc, XL_DEBUG, "query remote message id %s", e->kw_out);
    ucp_forward_query(cc, oadc, adc, m, e->kw, e->kw_out);
  }
  finish_forwarding(m, resp);
  CCLOG(cc, XL_DEBUG, "%s", "done");
  return 0;
}

/* ---- delete ---- */

void handle_delete_response(connectorchild_t *cc, QE *qe, int status)
{
  forwarded_answer(
      cc, qe, status,
      [status](query_master_t *m, const char *stamp) {
        int ec = status != 0 ? connector_proxied_error(m->cc, status, UCP_EC_NOT_FOUND, nullptr) : 0;
        ucp_post_delete_response(m->cc, m->source, m->dest, stamp, ec);
      },
      [](query_master_t *) {});
}

/* The post_response form of the hook (an int status). */
static void delete_response_hook(connectorchild_t *cc, QE *qe, int status)
{
  handle_delete_response(cc, qe, status);
}

int ucp_handle_delete(connectorthread_t *ct, ucp_op_t *op, connectorresp_t *resp)
{
  connectorchild_t *cc = ct->cc;
  CCLOG(cc, XL_DEBUG, "%s", "enter");
  vbuf_t source, dest;
  vbuf_init0(&source);
  vbuf_init0(&dest);
  int ec = format_addresses(cc, op, YRP_MSGTYPE_DELETE, CONNECTOR_EVENT_DELETE, &source, &dest);
  if (ec != 0) {
    vbuf_freeptr(&source);
    vbuf_freeptr(&dest);
    ucp_set_response_error(resp->respop, ec, nullptr);
    return 0;
  }
  std::string list;
  if (op->field_msg.len > 0) {
    std::vector<char> bytes(op->field_msg.len / 2 + 1);
    int n = hex_decode2(op->field_msg.ptr, bytes.data(), (int)op->field_msg.len);
    list.assign(bytes.data(), (size_t)n);
  }
  std::vector<std::string> stamps;
  for (size_t at = 0; at < list.size();) {
    size_t start = list.find_first_not_of(' ', at);
    if (start == std::string::npos)
      break;
    size_t end = list.find(' ', start);
    if (end == std::string::npos)
      end = list.size();
    stamps.push_back(list.substr(start, end - start));
    at = end;
  }
  log_request(cc, CONNECTOR_EVENT_DELETE, LOGDATA_DELETE, &source, &dest, list);
  const char *src = vbuf_notnull(&source);
  const char *dst = vbuf_notnull(&dest);

  query_master_t *m = query_master_create(ct, op->header.trn, UCP_DELETE_MESSAGE, src, dst);
  m->count = 1;  // the handler's own, as for the inquiry
  bool listed = false;
  if (stamps.empty())
    stamps.emplace_back();
  for (const std::string &stamp : stamps) {
    const char *kw = stamp.empty() ? nullptr : stamp.c_str();
    user_records found;
    collect_records(ct, src, dst, kw, &found);
    for (size_t i = 0; i < found.here.size(); i++) {
      connector_delete_qe(cc, found.here_ids[i].c_str());
      kwstore_remove(cc->connector, src, dst, found.here[i].c_str());
    }
    CCLOG(cc, XL_DEBUG, "got %d responses and %d forwards", (int)found.here.size(), (int)found.away.size());
    if (found.here.empty() && found.away.empty())
      ucp_post_delete_response(cc, src, dst, kw, UCP_EC_NOT_FOUND);
    for (const std::string &here : found.here)
      ucp_post_delete_response(cc, src, dst, here.c_str(), 0);
    for (kwentry_t *e : found.away) {
      QE *qe = forward_entry(cc, YRP_MSGTYPE_DELETE, src, dst);
      if (qe == nullptr)
        continue;
      if (!listed) {
        open_add(m);
        listed = true;
      }
      CCLOG(cc, XL_DEBUG, "forwarding delete request for %s -> %s, keyword `%s' => `%s'", src, dst,
             e->kw != nullptr ? e->kw : "", e->kw_out);
      qe_option_replace(qe, YRP_KEY_MESSAGEID, e->kw_out);
      mutex_lock(m->lock);
      m->count++;
      m->open_stamps->emplace_back(e->kw != nullptr ? e->kw : "");
      mutex_unlock(m->lock);
      qe->proxydata = query_child_create(e->kw, m);
      qe->proxydata_free = query_child_free;
      // An entry that ends unanswered only frees its child: the master
      // is then answered by the time-out.
      qe->post_response = delete_response_hook;
      qeid_t id{};
      connector_handle_received(cc, qe, &id);
    }
  }
  vbuf_freeptr(&source);
  vbuf_freeptr(&dest);
  if (listed) {
    finish_forwarding(m, resp);
  } else {
    resp->respop->a_or_n = 'A';
    master_unref(m);
  }
  CCLOG(cc, XL_DEBUG, "%s", "done");
  return 0;
}

/* ---- time-out of forwarded requests ---- */

void ucp_expire_queries(connectorchild_t *cc, time_t now)
{
  std::vector<query_master_t *> due;
  {
    mutex_guard g(&g_open_lock);
    if (g_open == nullptr)
      return;
    for (auto it = g_open->begin(); it != g_open->end();) {
      query_master_t *m = *it;
      if (m->cc == cc && m->expires_at <= now) {
        due.push_back(m);  // the list's hold moves here
        it = g_open->erase(it);
      } else {
        ++it;
      }
    }
  }
  for (query_master_t *m : due) {
    mutex_lock(m->lock);
    if (!m->answered) {
      CCLOG(cc, XL_WARNING, "%s trn %d: %d forwarded requests unanswered, answering with what is known",
             ucp_opname(m->operation), m->trn, m->count);
      if (m->operation == UCP_DELETE_MESSAGE) {
        for (const std::string &stamp : *m->open_stamps)
          ucp_post_delete_response(m->cc, m->source, m->dest, stamp.c_str(), UCP_EC_NOT_FOUND);
      } else if (m->hits == 0) {
        ucp_post_inquiry_response(m->cc, m->source, m->dest, nullptr);
      }
      answer_master(m);
      m->answered = true;
    }
    mutex_unlock(m->lock);
    master_unref(m);
  }
}

/* Forgets an instance's open requests (the instance is being destroyed). */
void ucp_forget_queries(connectorchild_t *cc)
{
  std::vector<query_master_t *> mine;
  {
    mutex_guard g(&g_open_lock);
    if (g_open == nullptr)
      return;
    for (auto it = g_open->begin(); it != g_open->end();) {
      if ((*it)->cc == cc) {
        mine.push_back(*it);
        it = g_open->erase(it);
      } else {
        ++it;
      }
    }
  }
  for (query_master_t *m : mine) {
    mutex_lock(m->lock);
    m->answered = true;
    mutex_unlock(m->lock);
    master_unref(m);
  }
}

} // extern "C"
