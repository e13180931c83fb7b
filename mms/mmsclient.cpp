/*
 * mmsclient.cpp - the outgoing MM1, EAIF, MM7, PAP and CMG-PAP connector:
 * queue entries posted to an MMS centre or push proxy gateway over HTTP.
 *
 * An instance serves one entry at a time on its own connection, which
 * lives across sends until a force-close ends it (reports posted to a
 * DLRADDRESS, HTTP/1.0 requests, CMG-PAP replies, replies that close).
 * Text and e-mail entries are turned into MMS before they are written.
 * The send status decides success (200, 202, 204, -128, 1000, 1001) and
 * goes to the engine, which finishes the entry or schedules its retry.
 *
 * A report posted to its DLRADDRESS goes only to an http or https URL,
 * and the connector's own credentials go only to the connector's own
 * host. An MM1 connector turns into EAIF only on a reply from its own
 * address; the switch is one atomic store that every instance reads at
 * its next send.
 *
 * The entry belongs to the instance from ct_getqeorwait until
 * connector_after_send, connector_retry_or_terminate or the connection
 * error handling takes it.
 */
#include "mms.h"
#include "mms_util.h"
#include "connector.h"
#include "connector_driver.h"
#include "dlrtype.h"
#include "http.h"
#include "httputil.h"
#include "queues.h"
#include "queuetype.h"
#include "throttle.h"
#include "url.h"
#include "wsp.h"
#include "xlog.h"
#include "xtime.h"

#include <strings.h>

#include <cstring>
#include <string>

namespace {

constexpr int kEaifSwitched = -128;
constexpr int kReplyDeadline = 250; /* tenths of a second */

bool send_succeeded(int status)
{
  switch (status) {
  case 200:
  case 202:
  case 204:
  case kEaifSwitched:
  case 1000:
  case 1001:
    return true;
  default:
    return false;
  }
}

bool is_web_url(const char *text)
{
  return text != nullptr && (strncasecmp(text, "http://", 7) == 0 || strncasecmp(text, "https://", 8) == 0);
}

/* Takes the instance's current entry back when it is still qe. */
bool take_back(connectorchild_t *cc, QE *qe)
{
  mutex_lock(cc->queuelock);
  bool mine = cc->qe == qe;
  if (mine)
    cc->qe = nullptr;
  mutex_unlock(cc->queuelock);
  return mine;
}

std::string option_text(QE *qe, int key)
{
  int len = 0;
  const char *v = qe_option_get2(qe, key, &len);
  return v != nullptr ? std::string(v, (size_t)len) : std::string();
}

/* The outgoing PDU line of an entry. */
void mms_pdudump_out(connectorchild_t *cc, QE *qe, const vbuf_t *source, const vbuf_t *dest)
{
  int where = connector_logpdu(cc);
  if (where == 0)
    return;
  vbuf_t text;
  vbuf_init3(&text, 4096, 0);
  if (vbuf_length(source) > 0) {
    vbuf_append(&text, "SOURCEADDR:");
    vbuf_appendbuf(&text, source);
  }
  if (vbuf_length(dest) > 0) {
    if (vbuf_length(&text) > 0)
      vbuf_appendbyte(&text, ' ');
    vbuf_append(&text, "DESTADDR:");
    vbuf_appendbuf(&text, dest);
  }
  mms_pdudump_oh(cc, &qe->oh, &text);
  connector_t *c = cc->connector;
  if (where & 1)
    xlog_cb3(connectorchild_logcheck, cc, connector_getname(c), c != nullptr ? &c->rotate_params : nullptr,
             XF_PDU + XL_INFO, "%s Write %s\n", mms_ccname(cc), vbuf_notnull(&text));
  if (where & 2)
    connector_logpdu_db(cc, 0, -1, 0, "", vbuf_notnull(&text));
  vbuf_freeptr(&text);
}

/* The send status and message id of an MM1 reply body. */
void read_mm1_reply(connectorchild_t *cc, const http_response_t *res, int *status, std::string *messageid)
{
  int decodestatus = 0;
  vbuf_t text;
  vbuf_init0(&text);
  mms_t *reply = mms_decode(nullptr, vbuf_notnull(res->data), vbuf_length(res->data), &decodestatus, &text);
  if (reply == nullptr) {
    *status = -decodestatus;
    CCLOG_OPT_AS("mms_dosend", XF_GENERAL, cc, XL_INFO, "got MMS parse error %d: %s", decodestatus,
                 vbuf_notnull(&text));
  } else {
    if (reply->messagetype == MMS_TYPE_SEND_CONF) {
      *status = -reply->respstatus;
      if (reply->respstatus != MMS_RESPSTATUS_OK && reply->resptext != nullptr)
        CCLOG_OPT_AS("mms_dosend", XF_GENERAL, cc, XL_INFO, "MMS Response: %s", reply->resptext);
    }
    if (reply->messageid != nullptr)
      *messageid = reply->messageid;
    mms_destroy(reply);
  }
  vbuf_freeptr(&text);
}

} // namespace

extern "C" {

void mms_convertfrom_normal(QE *qe)
{
  if (qe == nullptr)
    return;
  int len = 0;
  const char *text = qe_option_get2(qe, YRP_KEY_MESSAGE, &len);
  std::string message = text != nullptr ? std::string(text, (size_t)len) : std::string();
  xlog(XF_GENERAL + XL_DEBUG2, "%s: text of %d bytes: %s\n", __func__, (int)message.size(), message.c_str());
  vbuf_t body;
  vbuf_init0(&body);
  wap_encode_uintvar_integer(&body, 1);
  mms_append_part(&body, message.data(), (int)message.size(), "text.txt", "text/plain");
  qe_option_replace2(qe, YRP_KEY_MESSAGE, vbuf_notnull(&body), vbuf_length(&body));
  vbuf_freeptr(&body);
  static const char mixed[] = {(char)(0x80 | MMS_FIELD_CONTENT_TYPE), (char)0xA3};
  mms_qe_drop_header(qe, MMS_FIELD_CONTENT_TYPE);
  qe_option_add2(qe, YRP_KEY_HEADER, mixed, 2);
  vbuf_t field;
  vbuf_init0(&field);
  mms_encode_tag(&field, MMS_FIELD_TRANSACTION_ID, qe_id_s(qe), -1);
  mms_qe_drop_header(qe, MMS_FIELD_TRANSACTION_ID);
  qe_option_add2(qe, YRP_KEY_HEADER, vbuf_notnull(&field), vbuf_length(&field));
  vbuf_freeptr(&field);
  qe_option_replaceint(qe, YRP_KEY_MSGTYPE, YRP_MSGTYPE_MMS);
}

int mms_convertfrom_email(connectorchild_t *cc, QE *qe)
{
  int len = 0;
  const char *text = qe_option_get2(qe, YRP_KEY_MESSAGE, &len);
  mimemail_t *mail = text != nullptr ? mime_parse(text, len, 0, MIME_FLAG_LATIN1, nullptr) : nullptr;
  if (mail == nullptr) {
    CCLOG_OPT(cc, XL_INFO, "the mail cannot be read as MIME");
    return 0;
  }
  mms_fixaddresstypes(cc, qe);
  mms_encodebody(mail->parts, qe);
  mimemail_free(mail);
  return 1;
}

void mms_decodesoapreply(const char *text, int len, int *status, char **messageid)
{
  parseinfo_t info{};
  // An answer that cannot be read carries no status: 0.
  if (mms_parse_xml(text, len, &info) != 0)
    info.mm7status = 0;
  if (info.statustext != nullptr)
    xlog(XF_GENERAL + XL_DEBUG, "%s: Status text: %s\n", __func__, info.statustext);
  if (status != nullptr)
    *status = info.mm7status;
  if (messageid != nullptr) {
    *messageid = info.messageid;
    info.messageid = nullptr;
  }
  mms_destroy(info.mms);
  parseinfo_clear(&info);
}

void mms_decodepapreply(const char *text, int len, int *status, char **messageid)
{
  parseinfo_t info{};
  if (mms_parse_xml(text, len, &info) != 0)
    info.papstatus = 0;
  if (info.statustext != nullptr)
    xlog(XF_GENERAL + XL_DEBUG, "%s: Status text: %s\n", __func__, info.statustext);
  if (status != nullptr)
    *status = info.papstatus;
  if (messageid != nullptr) {
    char **from = info.pushid != nullptr ? &info.pushid : &info.messageid;
    *messageid = *from;
    *from = nullptr;
    xlog(XF_GENERAL + XL_DEBUG, "%s: got messageid %s\n", __func__, *messageid != nullptr ? *messageid : "");
  }
  mms_destroy(info.mms);
  parseinfo_clear(&info);
}

int mms_dosend(connectorchild_t *cc, QE *qe, url_t *url, int *forceclose, int *status)
{
  int dummy = 0;
  if (forceclose == nullptr)
    forceclose = &dummy;
  *status = -1;
  if (cc == nullptr || qe == nullptr)
    return -1;
  connector_t *c = cc->connector;
  const int protocol = mms_connector_protocol(c);
  vbuf_t source, dest;
  vbuf_init0(&source);
  vbuf_init0(&dest);
  int rc = connector_getaddresses(cc, qe, &source, &dest);
  if (rc == 0 && (protocol == PROTOCOL_PAP || protocol == PROTOCOL_CMGPAP)) {
    std::string mmsdest = option_text(qe, YRP_KEY_MMSDESTADDR);
    if (!mmsdest.empty()) {
      vbuf_truncateat(&dest, vbuf_tostring(&dest));
      vbuf_append(&dest, mmsdest.c_str());
    }
  }
  if (rc != 0) {
    *status = rc;
    vbuf_freeptr(&source);
    vbuf_freeptr(&dest);
    return -1;
  }
  const int msgtype = qe_option_getint(qe, YRP_KEY_MSGTYPE, 0);
  CCLOG_OPT(cc, XL_DEBUG, "found message type %d", msgtype);
  bool ok = true;
  if (msgtype == YRP_MSGTYPE_DLR) {
    qe_option_delete(qe, YRP_KEY_MESSAGE);
  } else if (msgtype == YRP_MSGTYPE_EMAIL) {
    ok = mms_convertfrom_email(cc, qe) == 1;
  } else if (msgtype == YRP_MSGTYPE_NORMAL) {
    mms_convertfrom_normal(qe);
  }
  if (!ok) {
    *status = 0;
    vbuf_freeptr(&source);
    vbuf_freeptr(&dest);
    return -1;
  }
  mms_pdudump_out(cc, qe, &source, &dest);

  http_request_t *request = http_request_create();
  request->cc = cc;
  int written = 0;
  switch (protocol) {
  case PROTOCOL_MM1:
  case PROTOCOL_EAIF:
    mms_encode(request->data, cc, qe, nullptr, vbuf_notnull(&source), vbuf_notnull(&dest));
    request->request_contenttype = HTTP_CONTENTTYPE_MM1_MESSAGE;
    break;
  case PROTOCOL_MM7: {
    mms_t *mms = mms_createfromqe(qe);
    request->protocol = 10;
    std::string subject = option_text(qe, YRP_KEY_SUBJECT);
    written = mms_encodesoap(cc, request->request_headers, request->data, mms,
                             subject.empty() ? nullptr : subject.c_str(), vbuf_notnull(&source), vbuf_notnull(&dest));
    break;
  }
  default: {
    request->protocol = protocol == PROTOCOL_CMGPAP ? 10 : 11;
    mms_t *mms = nullptr;
    if (msgtype == YRP_MSGTYPE_WAPPUSH) {
      mms = mms_create();
      mms->qe = qe;
      mms_destroy(qe->mms);
      qe->mms = mms;
    } else {
      mms = mms_createfromqe(qe);
      CCLOG_OPT(cc, XL_DEBUG2, "record %p, body %p", static_cast<void *>(mms), static_cast<void *>(mms->body));
    }
    written = mms_encodepap(cc, request->request_headers, request->data, mms, c->mimeboundary,
                            vbuf_notnull(&source), vbuf_notnull(&dest));
    break;
  }
  }
  vbuf_freeptr(&source);
  vbuf_freeptr(&dest);
  if (written != 0) {
    // Nothing is sent that a reader would split elsewhere than we did.
    CCLOG_OPT(cc, XL_WARNING, "the request cannot be written");
    http_request_free(request);
    *status = 0;
    return -1;
  }

  http_request_add_qe_headers(request, qe);
  http_request_set_url(request, url, c);
  CCLOG_OPT(cc, XL_DEBUG, "sending %d bytes to host %s path %s", vbuf_length(request->data),
            vbuf_notnull(&request->host), vbuf_notnull(&request->url));
  request->nmethod = HTTP_METHOD_POST;
  // The connector's own credentials go to its ADDRESS only; a report
  // address came with the message and gets only what its own URL
  // carries, also when it names the connector's own host.
  if (url == nullptr)
    http_request_set_auth(request, c, url);
  else if (vbuf_length(&url->username) > 0)
    http_genauth_basic(request, nullptr, url);
  if (request->protocol == 10)
    *forceclose = 1;
  rc = http_send_request(request, cc->FD, url != nullptr || *forceclose, nullptr);
  http_request_free(request);
  if (rc != 0) {
    CCLOG_OPT(cc, XL_INFO, "the request could not be written");
    *forceclose = 1;
    *status = -2;
    return -1;
  }

  deadline_t deadline;
  deadline_init(kReplyDeadline, &deadline);
  http_response_t *res = http_read_reqresponse(cc, cc->FD, &deadline, nullptr);
  http_logpdu_response(cc, res);
  if (url != nullptr || res->forceclose)
    *forceclose = 1;
  *status = res->status;
  CCLOG_OPT(cc, XL_DEBUG, "got response status %d", *status);
  std::string messageid;
  const bool is2xx = res->status >= 200 && res->status <= 299;
  const bool emptybody = vbuf_length(res->data) == 0;
  if (protocol == PROTOCOL_EAIF || (protocol == PROTOCOL_MM1 && emptybody && res->status >= 0)) {
    rfc822_headerfield_t *f = rfc822_findheader(res->headers, "X-Nokia-Mmsc-message-id");
    CCLOG_OPT(cc, XL_DEBUG, "X-Nokia-Mmsc-message-id %s", f != nullptr ? f->value : "(none)");
    if (f != nullptr) {
      messageid = f->value;
      // Only the connector's own centre can say what it speaks.
      if (protocol == PROTOCOL_MM1 && url == nullptr && is2xx) {
        __atomic_store_n(&c->eaif_switched, 1, __ATOMIC_RELAXED);
        __atomic_store_n(&c->protocol, PROTOCOL_EAIF, __ATOMIC_RELEASE);
        CCLOG_OPT(cc, XL_WARNING, "Got X-Nokia-Mmsc-message-id header, switching to protocol EAIF.");
        *status = kEaifSwitched;
      }
    }
  } else if (protocol == PROTOCOL_MM1 && is2xx) {
    read_mm1_reply(cc, res, status, &messageid);
  } else if (protocol == PROTOCOL_MM7 && (is2xx || (res->status >= 500 && res->status <= 599))) {
    char *id = nullptr;
    mms_decodesoapreply(vbuf_notnull(res->data), vbuf_length(res->data), status, &id);
    if (id != nullptr)
      messageid = id;
    kjo_free(id);
  } else if ((protocol == PROTOCOL_PAP || protocol == PROTOCOL_CMGPAP) && is2xx) {
    char *id = nullptr;
    mms_decodepapreply(vbuf_notnull(res->data), vbuf_length(res->data), status, &id);
    if (id != nullptr && *status >= 1000 && *status <= 1999)
      messageid = id;
    kjo_free(id);
  }
  if (protocol == PROTOCOL_CMGPAP)
    *forceclose = 1;
  http_response_destroy(res);
  if (!messageid.empty()) {
    CCLOG_OPT(cc, XL_DEBUG, "message id %s", messageid.c_str());
    qe_option_replace(qe, YRP_KEY_SMSCID, messageid.c_str());
    dlr_update(cc, qe, messageid.c_str());
  }
  return send_succeeded(*status) ? 0 : -1;
}

void mms_serve(connectorthread_t *ct)
{
  if (ct == nullptr || ct->cc == nullptr)
    return;
  connectorchild_t *cc = ct->cc;
  connector_t *c = cc->connector;
  // The instance reads its replies itself, but is not marked a reader:
  // the engine takes a reader without a connection for a session that
  // ended, and this instance connects only when it has something to send.
  ct->flags |= CT_ROLE_SENDER;
  url_t *target = nullptr;
  for (;;) {
    int dobreak = 0, docontinue = 0;
    ct_update_for_outgoing(ct, &dobreak, &docontinue);
    if (dobreak)
      break;
    if (docontinue) {
      xpause(100);
      continue;
    }
    QE *qe = ct_getqeorwait(ct, QE_MATCH_WAIT, nullptr);
    if (qe == nullptr)
      continue;
    url_free(target);
    target = nullptr;
    const int msgtype = qe_option_getint(qe, YRP_KEY_MSGTYPE, 0);
    if (msgtype == YRP_MSGTYPE_DLR) {
      std::string address = option_text(qe, YRP_KEY_DLRADDRESS);
      if (!address.empty()) {
        CCLOG_OPT(cc, XL_DEBUG, "QE %s has DLRADDRESS %s", qe_id_s(qe), address.c_str());
        if (is_web_url(address.c_str()))
          target = url_create(address.c_str());
        if (target == nullptr) {
          connector_retry_or_terminate(cc, qe, YRP_SMSCOP_SEND, CONNECTOR_EVENT_SEND, 0, 501,
                                       "DLRADDRESS is no http or https URL");
          continue;
        }
        // The report goes to that address on a connection of its own.
        if (connector_isconnected(cc)) {
          connector_disconnect(cc);
          ct_update(ct);
        }
      }
    } else if (msgtype != YRP_MSGTYPE_NORMAL && msgtype != YRP_MSGTYPE_EMAIL && msgtype != YRP_MSGTYPE_MMS) {
      connector_retry_or_terminate(cc, qe, YRP_SMSCOP_SEND, CONNECTOR_EVENT_SEND, 0, 501,
                                   "Invalid message type for outgoing MMS");
      continue;
    }
    if (ct_should_connect(ct)) {
      // While connecting the entry is the instance's current one, so a
      // failed attempt hands it to the retry handling.
      mutex_lock(cc->queuelock);
      cc->qe = qe;
      mutex_unlock(cc->queuelock);
      int rc = connector_connecturl(ct, target);
      bool mine = take_back(cc, qe);
      if (rc != 0) {
        if (mine)
          connector_connect_error(cc, qe, CONNECTOR_EVENT_CONNECT, 0, 1);
        continue;
      }
      if (!mine)
        continue; // taken meanwhile by the connection handling
    }
    throttle_control(c->throttle, THROTTLETYPE_SEND, c->name);
    if (connector_plugin_before_send2(cc, qe) != 0)
      continue;
    int forceclose = 0, status = -1;
    int rc = mms_dosend(cc, qe, target, &forceclose, &status);
    CCLOG_OPT(cc, XL_DEBUG, "status %s, statuscode=%d", rc == 0 ? "ok" : "failed", status);
    connector_after_send(ct, qe, YRP_SMSCOP_SEND, status, nullptr, rc == 0 ? QE_AFTER_SEND_FROM_UNLOCK : 0);
    ct_update(ct);
    cc->lastop = ct->now.tv_sec;
    if (forceclose) {
      connector_disconnect(cc);
      ct_update(ct);
    }
    if (c->msgdelay > 0)
      xpause(c->msgdelay);
  }
  url_free(target);
  CCLOG_OPT(cc, XL_DEBUG, "exit");
}

} // extern "C"

// Incoming MMS connectors serve requests with the HTTP server; outgoing
// ones run their own send loop.
const connector_driver_t mms_driver = {
    .name = "MMS",
    .setup = nullptr,
    .login = nullptr,
    .send = nullptr,
    .keepalive = nullptr,
    .pollreceive = nullptr,
    .readoperation = nullptr,
    .logout = nullptr,
    .serve = http_server,
    .refuse = http_refuse_busy,
    .run = mms_serve,
    .update_id = nullptr,
    .update_retries = nullptr,
    .clear_trn = nullptr,
    .trninfo_init = nullptr,
    .trninfo_free = nullptr,
    .load_maps = nullptr,
    .map_readers = nullptr,
    .cleanup = nullptr,
    .configure = nullptr,
    .configured = nullptr,
    .transport = nullptr,
    .refuse_answer = nullptr,
};
