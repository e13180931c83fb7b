/*
 * http_hlr.cpp - HLR lookups over HTTP ("/hlrlookup") and ParlayX SMS
 * notifications ("/parlayx") on incoming HTTP connectors.
 *
 * A lookup becomes a queue entry of message type HLR_LOOKUP that routing
 * sends to a connector able to look numbers up; the request's thread then
 * waits up to 30 s on an answer queue of its own. The way back is the
 * report of the lookup entry: the report matcher calls hlrlookup_reply,
 * which finds the waiting queue in `hlrmap` by the lookup's message id.
 * The map entry exists before the entry is handed to the intake and is
 * removed exactly once, by the answer or by the end of the wait, both
 * under `hlrlock`; the answer queue is destroyed only after its map entry
 * is gone, under the same lock, so no answer is ever put into a freed
 * queue and a late report finds nothing and is dropped.
 *
 * A ParlayX notification is authorised like a submission and read with
 * libxml2 off the network, without external entities, without any
 * document type declaration (a SOAP message has none, so entity bombs
 * and external DTDs are refused before anything is expanded) and within
 * the library's limits.
 */
#include "http_hlr.h"

#include <libxml/parser.h>
#include <tcutil.h>

#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

#include "accessuser.h"
#include "connector.h"
#include "credits.h"
#include "dlrtype.h"
#include "http_out.h"
#include "http_text.h"
#include "listtype.h"
#include "plugin.h"
#include "qe_holder.h"
#include "queuetype.h"
#include "scoped.h"
#include "seqno.h"
#include "xlog.h"
#include "xstring.h"
#include "xtime.h"

namespace {

constexpr int kWaitAttempts = 30;
constexpr int kWaitMsecs = 1000;

const char *nonempty(const vbuf_t *v)
{
  return vbuf_length(v) > 0 ? vbuf_tostring(v) : nullptr;
}

void release_answer(void *answer)
{
  yrp_options_free(static_cast<yrp_oh_t *>(answer));
}

void append_xml(vbuf_t *out, const char *text)
{
  http_append_xml_text(out, text, text != nullptr ? (int)strlen(text) : 0);
}

void append_json(vbuf_t *out, const char *text)
{
  http_append_json_text(out, text, text != nullptr ? (int)strlen(text) : 0);
}

void hlr_success(http_request_t *request, const char *msisdn, const yrp_oh_t *answer, const char *balance)
{
  const char *mcc = yrp_oh_get(answer, YRP_KEY_MCC);
  const char *mnc = yrp_oh_get(answer, YRP_KEY_MNC);
  const char *msc = yrp_oh_get(answer, YRP_KEY_MSC);
  vbuf_t *out = &request->statustext;
  vbuf_init(out);
  if (request->response_contenttype == HTTP_CONTENTTYPE_JSON) {
    vbuf_append(out, "{\n\t\"lookupResponse\": {\n\t\t\"subscriber\": {\n\t\t\t\"msisdn\": \"");
    append_json(out, msisdn);
    vbuf_append(out, "\"\n\t\t}");
    if (mcc != nullptr || mnc != nullptr) {
      vbuf_append(out, ",\n\t\t\"hlr\": {");
      if (mcc != nullptr) {
        vbuf_append(out, "\n\t\t\t\"mcc\": \"");
        append_json(out, mcc);
        vbuf_append(out, "\"");
      }
      if (mnc != nullptr) {
        vbuf_append(out, mcc != nullptr ? ",\n\t\t\t\"mnc\": \"" : "\n\t\t\t\"mnc\": \"");
        append_json(out, mnc);
        vbuf_append(out, "\"");
      }
      vbuf_append(out, "\n\t\t}");
    }
    if (msc != nullptr) {
      vbuf_append(out, ",\n\t\t\"location\": {\n\t\t\t\"msc\": \"");
      append_json(out, msc);
      vbuf_append(out, "\"\n\t\t}");
    }
    vbuf_append(out, "\n\t}\n}");
    return;
  }
  vbuf_append(out, "<lookupResponse>\n <subscriber>\n  <msisdn>");
  append_xml(out, msisdn);
  vbuf_append(out, "</msisdn>\n </subscriber>\n");
  if (mcc != nullptr || mnc != nullptr) {
    vbuf_append(out, " <hlr>\n");
    if (mcc != nullptr) {
      vbuf_append(out, "  <mcc>");
      append_xml(out, mcc);
      vbuf_append(out, "</mcc>\n");
    }
    if (mnc != nullptr) {
      vbuf_append(out, "  <mnc>");
      append_xml(out, mnc);
      vbuf_append(out, "</mnc>\n");
    }
    vbuf_append(out, " </hlr>\n");
  }
  if (msc != nullptr) {
    vbuf_append(out, " <location>\n  <msc>");
    append_xml(out, msc);
    vbuf_append(out, "</msc>\n </location>\n");
  }
  if (balance != nullptr && *balance != '\0') {
    vbuf_append(out, " <credits>");
    append_xml(out, balance);
    vbuf_append(out, "</credits>\n");
  }
  vbuf_append(out, "</lookupResponse>\n");
}

/* Removes the lookup's map entry and destroys its queue; an answer that
 * came meanwhile is handed back (the caller frees it), else NULL. */
yrp_oh_t *hlr_forget(const std::string &key, list_t *queue, yrp_oh_t *answer)
{
  mutex_guard hold(hlrlock);
  if (answer == nullptr)
    answer = static_cast<yrp_oh_t *>(list_extractfirst(queue));
  tcmapout(static_cast<TCMAP *>(hlrmap), key.data(), (int)key.size());
  list_destroy(queue);
  return answer;
}

/* ---- ParlayX ---- */

std::string node_text(xmlDocPtr doc, xmlNodePtr node)
{
  // The text as it reads: character and predefined entity references
  // replaced. A document with declarations of its own never gets here.
  xmlChar *s = xmlNodeListGetString(doc, node->children, 1);
  std::string text = s != nullptr ? reinterpret_cast<const char *>(s) : "";
  xmlFree(s);
  return text;
}

std::string without_tel(std::string text)
{
  if (text.compare(0, 4, "tel:") == 0)
    text.erase(0, 4);
  return text;
}

bool named(xmlNodePtr node, const char *name)
{
  return node->type == XML_ELEMENT_NODE && xmlStrcmp(node->name, reinterpret_cast<const xmlChar *>(name)) == 0;
}

void log_child(xmlNodePtr node)
{
  if (node->type == XML_ELEMENT_NODE)
    xlog(XF_GENERAL + XL_DEBUG2, "parlay_parse: child %s\n", reinterpret_cast<const char *>(node->name));
}

void replace_text(char **field, const std::string &value)
{
  kjo_free(*field);
  *field = xstrdup(value.c_str());
}

const char kSoapAnswerHead[] =
    "<?xml version=\"1.0\"?>\r\n<soapenv:Envelope xmlns:soapenv=\"http://schemas.xmlsoap.org/soap/envelope/\" "
    "xmlns:xsd=\"http://www.w3.org/2001/XMLSchema\" "
    "xmlns:ns1=\"http://www.csapi.org/schema/parlayx/sms/notification/v2_1/local\">\r\n<soapenv:Body>\r\n";
const char kSoapAnswerTail[] = "\r\n</soapenv:Body>\r\n</soapenv:Envelope>";

void soap_answer(http_request_t *request, const char *element)
{
  vbuf_init(&request->statustext);
  vbuf_append(&request->statustext, kSoapAnswerHead);
  vbuf_append(&request->statustext, "<ns1:");
  vbuf_append(&request->statustext, element);
  vbuf_append(&request->statustext, "></ns1:");
  vbuf_append(&request->statustext, element);
  vbuf_append(&request->statustext, ">");
  vbuf_append(&request->statustext, kSoapAnswerTail);
  request->status = HTTP_STATUS_200_OK;
}

/* /parlayx is open to a peer that logs in with XAUTH, or, without XAUTH,
 * to the peers of a connector that lists them in ACCESS (the engine
 * checked the address when it took the connection). */
bool parlay_authorised(connectorchild_t *cc, http_request_t *request)
{
  connector_t *c = cc->connector;
  if (connector_uses_xauth(c)) {
    char *user = nullptr;
    if (http_authorize(cc, request, nullptr, nullptr, nullptr, &user, nullptr) != 0)
      return false;
    kjo_free(request->username);
    request->username = user;
    return true;
  }
  if (c->aah != nullptr && pbuf_size(c->aah) > 0)
    return true;
  CCLOG(cc, XL_WARNING, "refused: the connector has neither XAUTH nor an ACCESS list");
  request->status = HTTP_STATUS_401_UNAUTHORIZED;
  return false;
}

} // namespace

extern "C" {

/* ---- HLR lookup ---- */

void http_hlrlookup_set_error(http_request_t *request, int code)
{
  static const char *const texts[] = {nullptr,
                                      "Unknown subscriber",
                                      "Invalid user credentials",
                                      "Lookup failed",
                                      "Out of credits",
                                      "Absent subscriber",
                                      "Invalid MSISDN",
                                      "Lookup timed out",
                                      "Call barred"};
  if (request == nullptr)
    return;
  const char *text = code >= 1 && code <= 8 ? texts[code] : "Unknown error";
  vbuf_t *out = &request->statustext;
  vbuf_append(out, "<lookupResponse>\n <error>\n  <errorcode>");
  vbuf_appendint(out, code);
  vbuf_append(out, "</errorcode>\n  <errtext>");
  vbuf_append(out, text);
  vbuf_append(out, "</errtext>\n </error>\n</lookupResponse>\n");
}

int http_hlrlookup_answer_error(const yrp_oh_t *answer)
{
  switch (yrp_oh_getint(answer, YRP_KEY_STATUS, YRP_STATUS_UNKNOWN)) {
  case YRP_STATUS_DELIVERED:
    return 0;
  case YRP_STATUS_FAILED: {
    int reason = yrp_oh_getint(answer, YRP_KEY_REASON, 0);
    return reason == 1 ? 5 : reason == 61 ? 8 : 6;
  }
  case YRP_STATUS_EXPIRED:
    return 7;
  case YRP_STATUS_REJECTED:
    return 8;
  default:
    return 3;
  }
}

void http_exec_hlrlookup(http_request_t *request)
{
  if (request == nullptr || request->cc == nullptr)
    return;
  connectorchild_t *cc = request->cc;
  connector_t *c = cc->connector;
  postdata_t *pd = http_request_parse_postdata(cc, request);
  struct PdFree {
    postdata_t *pd;
    ~PdFree() { postdata_free(pd); }
  } pd_free{pd};

  std::string msisdn, route;
  bool has_route = false;
  for (int i = 0; pd != nullptr && i < pbuf_size(&pd->entries); i++) {
    auto *e = static_cast<pdentry_t *>(pbuf_getat(&pd->entries, i));
    if (e->key == nullptr)
      continue;
    if (e->key->key == YRP_KEY_MSISDN)
      msisdn.assign(vbuf_notnull(&e->value), (size_t)vbuf_length(&e->value));
    else if (e->key->key == YRP_KEY_ROUTE) {
      route.assign(vbuf_notnull(&e->value), (size_t)vbuf_length(&e->value));
      has_route = true;
    }
  }
  if (msisdn.empty()) {
    http_hlrlookup_set_error(request, 1);
    return;
  }
  char *user = nullptr;
  int rc = http_authorize(cc, request, nonempty(&pd->username), nonempty(&pd->password), nonempty(&pd->impersonated),
                          &user, "creditslookup");
  if (rc != 0) {
    http_hlrlookup_set_error(request, rc == 16 ? 4 : 2);
    return;
  }
  kjo_free(request->username);
  request->username = user;
  // ROUTE is the authorised user's right (or the connector's).
  if (has_route && (connector_getflags(c, 0) & CONNF_ALLOWROUTE) == 0 && !connector_havepermission(cc, PERM_SET_ROUTE)) {
    CCLOG(cc, XL_INFO, "ROUTE ignored: not allowed for user %s", xgetnotnull(request->username));
    has_route = false;
  }
  if (hlrmap == nullptr || hlrlock == nullptr) {
    http_hlrlookup_set_error(request, 3);
    return;
  }

  qe_holder entry(connector_createqe(cc), 0);
  if (entry.get() == nullptr) {
    http_hlrlookup_set_error(request, 3);
    return;
  }
  QE *qe = entry.get();
  qe_option_replaceint(qe, YRP_KEY_MSGTYPE, YRP_MSGTYPE_HLR_LOOKUP);
  qe_option_replaceint(qe, YRP_KEY_DLR, 1);
  qe_option_replaceint(qe, YRP_KEY_VP, 15);
  if (has_route)
    qe_option_replace(qe, YRP_KEY_ROUTE, route.c_str());
  if (connector_setaddresses(cc, qe, "", msisdn.c_str(), nullptr) != 0) {
    // Nothing is looked up for a number the connector's rules refuse.
    CCLOG(cc, XL_INFO, "MSISDN refused by the address rules");
    http_hlrlookup_set_error(request, 6);
    return;
  }
  if (request->username != nullptr && *request->username != '\0') {
    CCLOG(cc, XL_DEBUG2, "user %s", request->username);
    qe_option_replace(qe, YRP_KEY_USERNAME, request->username);
  }

  // The map entry exists before the entry can be answered; the lock is not
  // held across the intake, which may report on this very thread.
  std::string key = qe_id_s(qe);
  list_t *queue = list_create2(LISTTYPE_LL, nullptr, release_answer, __func__);
  if (queue == nullptr) {
    http_hlrlookup_set_error(request, 3);
    return;
  }
  {
    mutex_guard hold(hlrlock);
    tcmapput(static_cast<TCMAP *>(hlrmap), key.data(), (int)key.size(), &queue, (int)sizeof queue);
  }
  qeid_t id;
  memset(&id, 0, sizeof id);
  rc = connector_handle_received(cc, entry.release(), &id); // the engine owns the entry now
  CCLOG(cc, XL_DEBUG, "lookup %s handed over: %d", key.c_str(), rc);
  yrp_oh_t *answer = nullptr;
  if (rc != 0) {
    // Refused by the intake: no report will come.
    answer = hlr_forget(key, queue, nullptr);
    if (answer != nullptr)
      yrp_options_free(answer);
    http_hlrlookup_set_error(request, 3);
    return;
  }
  for (int attempt = 0; attempt < kWaitAttempts && answer == nullptr; attempt++) {
    answer = static_cast<yrp_oh_t *>(list_timed_extractfirst(queue, kWaitMsecs));
    if (answer != nullptr || request->ct == nullptr)
      continue;
    int dobreak = 0, docontinue = 0;
    ct_update_for_incoming(request->ct, &dobreak, &docontinue);
    if (dobreak)
      break;
  }
  answer = hlr_forget(key, queue, answer);
  if (answer == nullptr) {
    http_hlrlookup_set_error(request, 7);
    return;
  }
  int code = http_hlrlookup_answer_error(answer);
  if (code != 0) {
    http_hlrlookup_set_error(request, code);
  } else {
    stack_vbuf<64> balance;
    access_get_charge_balance(cc, balance, "creditslookup", request->username);
    CCLOG(cc, XL_DEBUG2, "balance %s", balance.c_str());
    hlr_success(request, msisdn.c_str(), answer, balance.c_str());
  }
  yrp_options_free(answer);
}

void hlrlookup_reply(connectorchild_t *cc, QE *qe)
{
  // The report entry is released here whatever happens to it.
  qe_holder report(qe, 0);
  const char *id = qe != nullptr ? qe_option_get(qe, YRP_KEY_MESSAGEIDIN) : nullptr;
  xlog(XF_GENERAL + XL_DEBUG2, "%s: %s lookup %s\n", __func__, cc != nullptr && cc->nameno != nullptr ? cc->nameno : "",
       id != nullptr ? id : "");
  if (id == nullptr || hlrlock == nullptr || hlrmap == nullptr)
    return;
  mutex_guard hold(hlrlock);
  auto *map = static_cast<TCMAP *>(hlrmap);
  int size = 0;
  const void *value = tcmapget(map, id, (int)strlen(id), &size);
  if (value == nullptr || size != (int)sizeof(list_t *))
    return;
  list_t *queue = nullptr;
  memcpy(&queue, value, sizeof queue);
  tcmapout(map, id, (int)strlen(id));
  if (queue == nullptr)
    return;
  yrp_oh_t *answer = yrp_options_alloc(2);
  yrp_option_addint(answer, YRP_KEY_STATUS, qe_option_getint(qe, YRP_KEY_STATUS, YRP_STATUS_UNKNOWN));
  const char *reason = qe_option_get(qe, YRP_KEY_REASONTEXT);
  yrp_option_addint(answer, YRP_KEY_REASON, reason != nullptr ? atoi(reason) : 0);
  for (int key : {YRP_KEY_MCC, YRP_KEY_MNC, YRP_KEY_MSC, YRP_KEY_IMSI}) {
    const char *v = qe_option_get(qe, key);
    if (v != nullptr)
      yrp_option_add(answer, key, v);
  }
  // Inserted before the lock goes: the waiting side destroys the queue
  // only under it.
  list_insert(queue, answer);
}

/* ---- ParlayX ---- */

void parlay_data_clear(parlay_data_t *data)
{
  if (data == nullptr)
    return;
  kjo_free(data->messageid);
  kjo_free(data->destaddr);
  if (data->message != nullptr)
    message_free(data->message);
  memset(data, 0, sizeof *data);
}

yrp_status_t parlay_message_status(const char *text)
{
  if (text != nullptr && strcmp(text, "DeliveredToTerminal") == 0)
    return YRP_STATUS_DELIVERED;
  if (text != nullptr && strcmp(text, "DeliveryImpossible") == 0)
    return YRP_STATUS_FAILED;
  return YRP_STATUS_UNKNOWN;
}

int parlay_parse_deliveryStatus(xmlDocPtr doc, xmlNodePtr node, parlay_data_t *data)
{
  for (xmlNodePtr child = node->children; child != nullptr; child = child->next) {
    log_child(child);
    if (named(child, "address"))
      replace_text(&data->destaddr, without_tel(node_text(doc, child)));
    else if (named(child, "deliveryStatus"))
      data->status = parlay_message_status(node_text(doc, child).c_str());
  }
  return 0;
}

int parlay_parse_message(xmlDocPtr doc, xmlNodePtr node, parlay_data_t *data)
{
  // Only the last message element counts; an earlier one is dropped.
  if (data->message != nullptr)
    message_free(data->message);
  message_t *m = message_create();
  data->message = m;
  for (xmlNodePtr child = node->children; child != nullptr; child = child->next) {
    log_child(child);
    if (named(child, "message")) {
      std::string text = node_text(doc, child);
      // The converter replaces bytes that are no UTF-8 character.
      vbuf_t *utf8 = xstrcharset(text.data(), (int)text.size(), CHARCODE_UTF8, CHARCODE_UTF8);
      if (utf8 != nullptr) {
        vbuf_appendbuf(&m->message, utf8);
        vbuf_destroy(utf8);
      }
      m->charcode = CHARCODE_UTF8;
      m->len = vbuf_length(&m->message);
    } else if (named(child, "senderAddress")) {
      vbuf_append(&m->sourceaddr, without_tel(node_text(doc, child)).c_str());
    } else if (named(child, "smsServiceActivationNumber")) {
      vbuf_append(&m->destaddr, without_tel(node_text(doc, child)).c_str());
    }
  }
  data->msgtype = YRP_MSGTYPE_NORMAL;
  return 0;
}

int parlay_parse_notifySmsReception(xmlDocPtr doc, xmlNodePtr node, parlay_data_t *data)
{
  for (xmlNodePtr child = node->children; child != nullptr; child = child->next) {
    log_child(child);
    if (named(child, "correlator"))
      xlog(XF_GENERAL + XL_DEBUG2, "%s: correlator %s ignored\n", __func__, node_text(doc, child).c_str());
    else if (named(child, "message"))
      parlay_parse_message(doc, child, data);
  }
  return 0;
}

int parlay_parse_notifySmsDeliveryReceipt(xmlDocPtr doc, xmlNodePtr node, parlay_data_t *data)
{
  for (xmlNodePtr child = node->children; child != nullptr; child = child->next) {
    log_child(child);
    if (named(child, "correlator"))
      replace_text(&data->messageid, node_text(doc, child));
    else if (named(child, "deliveryStatus"))
      parlay_parse_deliveryStatus(doc, child, data);
  }
  data->msgtype = YRP_MSGTYPE_DLR;
  return 0;
}

int parlay_parse_body(xmlDocPtr doc, xmlNodePtr node, parlay_data_t *data)
{
  for (xmlNodePtr child = node->children; child != nullptr; child = child->next) {
    log_child(child);
    if (named(child, "notifySmsDeliveryReceipt"))
      parlay_parse_notifySmsDeliveryReceipt(doc, child, data);
    else if (named(child, "notifySmsReception"))
      parlay_parse_notifySmsReception(doc, child, data);
  }
  return 0;
}

int parlay_parse_envelope(xmlDocPtr doc, xmlNodePtr node, parlay_data_t *data)
{
  for (xmlNodePtr child = node->children; child != nullptr; child = child->next) {
    log_child(child);
    if (named(child, "Body"))
      parlay_parse_body(doc, child, data);
  }
  return 0;
}

int parlay_parse(connectorchild_t *cc, http_request_t *request, parlay_data_t *data)
{
  if (request == nullptr || data == nullptr)
    return 2;
  int len = vbuf_length(request->data);
  xmlDocPtr doc = nullptr;
  if (len > 0)
    doc = xmlReadMemory(vbuf_notnull(request->data), len, nullptr, nullptr,
                        XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING);
  int result = 0;
  xmlNodePtr root = doc != nullptr ? xmlDocGetRootElement(doc) : nullptr;
  if (root == nullptr) {
    result = 2;
  } else if (doc->intSubset != nullptr || doc->extSubset != nullptr) {
    CCLOG(cc, XL_INFO, "refusing a document type declaration");
    result = 2;
  } else {
    CCLOG(cc, XL_DEBUG, "root %s", reinterpret_cast<const char *>(root->name));
    if (named(root, "Envelope"))
      parlay_parse_envelope(doc, root, data);
  }
  if (doc != nullptr)
    xmlFreeDoc(doc);
  CCLOG(cc, XL_DEBUG2, "Returning %d", result);
  return result;
}

void http_exec_parlay(connectorchild_t *cc, http_request_t *request)
{
  if (cc == nullptr || request == nullptr)
    return;
  if (!parlay_authorised(cc, request))
    return;
  CCLOG(cc, XL_DEBUG2, "parsing post data for soapaction %s:\n%s", xgetnotnull(request->soapaction),
       vbuf_notnull(request->data));
  parlay_data_t data;
  memset(&data, 0, sizeof data);
  parlay_parse(cc, request, &data);
  if (data.msgtype == YRP_MSGTYPE_NORMAL && data.message != nullptr) {
    int rc = dll_dohandle_message(data.message, cc);
    if (rc == 0)
      soap_answer(request, "notifySmsReceptionResponse");
    else
      CCLOG(cc, XL_INFO, "received message refused: %d", (int)data.message->status);
  } else if (data.msgtype == YRP_MSGTYPE_DLR) {
    if ((connector_getflags(cc->connector, 1) & CONNF2_ALLOW_INJECT_DLR) == 0) {
      CCLOG(cc, XL_WARNING, "receipt for %s ignored: ALLOW_INJECT_DLR is not set", xgetnotnull(data.messageid));
    } else {
      dlrinfo_t *info = dlrinfo_create();
      info->received_at = xgetsecs2(__func__);
      info->status = data.status;
      vbuf_append(&info->keyword, xgetnotnull(data.messageid));
      // The matcher owns the report from here on.
      dlr_extract_and_send(cc, nullptr, data.destaddr, info, nullptr);
      soap_answer(request, "notifySmsDeliveryReceiptResponse");
    }
  }
  parlay_data_clear(&data);
}

} // extern "C"

