/*
 * mmsxmlparser.cpp - reads the XML documents MMS peers send: MM7 SOAP
 * envelopes, PAP documents, SI and SL, into a parseinfo_t and, for
 * requests and result notifications, a new MMS record.
 *
 * The documents come from outside, so libxml2 reads them without network
 * access, without loading a DTD or an external entity, and with its
 * limits on entity expansion in force; a document that declares an
 * external entity is refused outright. Elements and attributes are matched
 * by local name, whatever namespace prefix they carry.
 *
 * Each element reader returns 0, or -1 which stops every enclosing reader
 * at once; the failing status is set where the failure is found.
 */
#include "mms.h"
#include "mms_util.h"

#include "queuetype.h"
#include "xlog.h"
#include "xmltime.h"
#include "xstring.h"
#include "xtime.h"

#include <libxml/parser.h>
#include <libxml/tree.h>
#include <strings.h>

#include <climits>
#include <string>

namespace {

// Cuts at the last colon, so "SOAP-ENV:Body" gives "Body" and "Body" stays as it is. The result
// points into the node's own name and lives only as long as the document; a missing name gives "",
// which callers can hand straight to strcmp().
const char *local_name(const xmlChar *name)
{
  const char *n = reinterpret_cast<const char *>(name);
  if (n == nullptr)
    return "";
  const char *colon = strrchr(n, ':');
  return colon != nullptr ? colon + 1 : n;
}

// The type is tested first because text and comment nodes sit among the children the readers walk.
// The comparison is case-sensitive, as XML names are.
bool is(const xmlNode *node, const char *name)
{
  return node->type == XML_ELEMENT_NODE && strcmp(local_name(node->name), name) == 0;
}

/* Every MM7 answer carries its outcome in the same Status element: an
 * answer to a DeliverReq, a report or a cancel is as much an answer as one
 * to a SubmitReq. */
bool is_response(const xmlNode *node)
{
  static const char *const answers[] = {"SubmitRsp",    "DeliverRsp", "DeliveryReportRsp",
                                        "ReadReplyRsp", "CancelRsp",  "ReplaceRsp"};
  for (const char *name : answers)
    if (is(node, name))
      return true;
  return false;
}

/* The node-list string of a list of children: text, CDATA and entity
 * references, element children left out. */
bool list_text(xmlDoc *doc, xmlNode *list, std::string *out)
{
  // Cleared before anything can fail, so a caller that ignores the result sees an empty string and
  // not the text of the element read before.
  out->clear();
  // The last argument asks for the text of entity references in place of the references
  // themselves. The string is allocated by libxml2 and has to go back through xmlFree().
  xmlChar *s = xmlNodeListGetString(doc, list, 1);
  if (s == nullptr)
    return false;
  out->assign(reinterpret_cast<const char *>(s));
  xmlFree(s);
  // White space alone still counts as text here; callers that need a real value test the trimmed
  // string themselves.
  return !out->empty();
}

/* The element's text; false when it has none. */
bool text_of(xmlDoc *doc, xmlNode *node, std::string *out)
{
  return list_text(doc, node->children, out);
}

/* The value of the attribute of that local name; false when absent. */
bool attr(xmlDoc *doc, xmlNode *node, const char *name, std::string *out)
{
  for (xmlAttr *a = node->properties; a != nullptr; a = a->next) {
    if (strcmp(local_name(a->name), name) == 0) {
      // An attribute that is present but empty still returns true with an empty string, so callers
      // that store the value store "".
      list_text(doc, a->children, out);
      return true;
    }
  }
  out->clear();
  return false;
}

std::string trimmed(const std::string &s)
{
  size_t b = s.find_first_not_of(" \t\r\n");
  // A string of white space only ends here. Otherwise both searches succeed: for "  +123 " b is 2
  // and e is 5, and the four characters from 2 on are kept.
  if (b == std::string::npos)
    return "";
  size_t e = s.find_last_not_of(" \t\r\n");
  return s.substr(b, e - b + 1);
}

void replace(char **slot, const std::string &value)
{
  // The slot owns its string, so it must hold NULL or a string kjo_free() may release. When an
  // element is repeated, the last value wins.
  kjo_free(*slot);
  *slot = xstrndup(value.data(), (int)value.size());
}

/* Names an external entity the document declares, or NULL. */
const xmlChar *external_entity(xmlDtd *dtd)
{
  if (dtd == nullptr)
    return nullptr;
  // Entity declarations are direct children of the DTD node. They begin with the same fields as
  // xmlNode, which is why the type can be tested before the cast. Internal entities pass.
  for (xmlNode *n = dtd->children; n != nullptr; n = n->next) {
    if (n->type != XML_ENTITY_DECL)
      continue;
    auto *e = reinterpret_cast<xmlEntity *>(n);
    if (e->etype == XML_EXTERNAL_GENERAL_PARSED_ENTITY || e->etype == XML_EXTERNAL_GENERAL_UNPARSED_ENTITY ||
        e->etype == XML_EXTERNAL_PARAMETER_ENTITY)
      return e->name;
  }
  return nullptr;
}

// Holds no resources of its own: the document is freed by mms_parse_xml() and the results stay in
// info. The readers also pass state to one another through info: the transaction ID from header()
// to request(), the message type from body() to request(), and the list pap_address() adds to.
struct Reader {
  xmlDoc *doc;
  parseinfo_t *info;

  /* A new record tied to the entry, replacing one an earlier element of
   * the same document made. */
  mms_t *new_record(int msgtype)
  {
    // The old record goes together with its address lists, so a pointer such as &mms->to must be
    // taken after this call. The queue entry is optional; without one the record is still filled
    // and only the options are skipped.
    mms_destroy(info->mms);
    info->mms = mms_create();
    info->mms->qe = info->qe;
    if (info->qe != nullptr)
      qe_option_addint(info->qe, YRP_KEY_MSGTYPE, msgtype);
    return info->mms;
  }

  int fail_mm7(int status)
  {
    info->mm7status = status;
    return -1;
  }

  // Writes to info->mms, so new_record() must have run. Case does not matter, "medium" and
  // "normal" mean the same, and an unknown word leaves the priority as it was without failing the
  // document.
  void priority_word(const std::string &word)
  {
    if (strcasecmp(word.c_str(), "high") == 0)
      mms_setpriority(info->mms, 0x82);
    else if (strcasecmp(word.c_str(), "medium") == 0 || strcasecmp(word.c_str(), "normal") == 0)
      mms_setpriority(info->mms, 0x81);
    else if (strcasecmp(word.c_str(), "low") == 0)
      mms_setpriority(info->mms, 0x80);
    else
      xlog(XF_GENERAL + XL_DEBUG, "mms_parse_xml: Ignoring unrecognized priority %s\n", word.c_str());
  }

  /* ---- MM7 ---- */

  int header(xmlNode *node)
  {
    // The ID is parked in info because no record exists yet when the header is read; request()
    // moves it over. A header without a TransactionID is accepted, but an element with no text is
    // not.
    std::string text;
    for (xmlNode *c = node->children; c != nullptr; c = c->next) {
      if (!is(c, "TransactionID"))
        continue;
      if (!text_of(doc, c, &text))
        return fail_mm7(2007);
      replace(&info->transactionid, trimmed(text));
    }
    return 0;
  }

  int address_list(xmlNode *node, pbuf_t *list)
  {
    std::string text;
    for (xmlNode *c = node->children; c != nullptr; c = c->next) {
      bool number = is(c, "Number"), shortcode = is(c, "ShortCode"), mail = is(c, "RFC2822Address");
      if (!number && !shortcode && !mail)
        continue;
      // A listed address without text fails the whole document; it is not skipped, as
      // sender_address() does with an empty sender.
      if (!text_of(doc, c, &text) || trimmed(text).empty())
        return fail_mm7(2002);
      std::string address = trimmed(text);
      // Numbers and short codes are marked as such and mail addresses stay bare: a Number of "
      // 12345 " is added as "12345/TYPE=PLMN".
      if (!mail)
        address += "/TYPE=PLMN";
      mms_add_name(list, address.c_str(), (int)address.size());
      // This option belongs to the entry and not to the single address, so one short code among
      // the recipients sets it for the message.
      if (shortcode && info->qe != nullptr)
        qe_option_replaceint(info->qe, YRP_KEY_DESTADDRTON, YRP_ADDRTON_SHORTCODE);
    }
    return 0;
  }

  int recipients(xmlNode *node)
  {
    mms_t *mms = info->mms;
    for (xmlNode *c = node->children; c != nullptr; c = c->next) {
      pbuf_t *list = is(c, "To") ? &mms->to : is(c, "Cc") ? &mms->cc : is(c, "Bcc") ? &mms->bcc : nullptr;
      if (list == nullptr)
        continue;
      // Points into the current record, so it is valid only as long as that record is.
      info->recipients = list;
      if (address_list(c, list) < 0)
        return -1;
    }
    return 0;
  }

  int content(xmlNode *node)
  {
    std::string href;
    if (!attr(doc, node, "href", &href)) {
      xlog(XF_GENERAL + XL_DEBUG2, "mms_parse_xml: Missing contents!\n");
      return fail_mm7(2007);
    }
    // "cid:part1" is stored as content ID "part1", while any other reference, such as "msg.smil",
    // is kept whole as a content name. An href shorter than four characters simply compares
    // unequal.
    if (href.compare(0, 4, "cid:") == 0)
      replace(&info->contentid, href.substr(4));
    else
      replace(&info->contentname, href);
    return 0;
  }

  // Unlike address_list(), this adds no /TYPE suffix; the kind of sender goes into options of the
  // entry. A plain Number sets no such option.
  void sender_address(xmlNode *node)
  {
    std::string text;
    for (xmlNode *c = node->children; c != nullptr; c = c->next) {
      bool number = is(c, "Number"), shortcode = is(c, "ShortCode"), mail = is(c, "RFC2822Address");
      if (!number && !shortcode && !mail)
        continue;
      text_of(doc, c, &text);
      std::string address = trimmed(text);
      if (address.empty())
        continue;
      replace(&info->mms->from, address);
      if (info->qe == nullptr)
        continue;
      if (shortcode) {
        qe_option_replaceint(info->qe, YRP_KEY_SOURCEADDRTON, YRP_ADDRTON_SHORTCODE);
      } else if (mail) {
        qe_option_replaceint(info->qe, YRP_KEY_SOURCEADDRTON, YRP_ADDRTON_ALPHANUMERIC);
        qe_option_replaceint(info->qe, YRP_KEY_SOURCEADDRTYPE, YRP_ADDRTYPE_EMAIL);
      }
    }
  }

  void sender_identification(xmlNode *node)
  {
    std::string text;
    for (xmlNode *c = node->children; c != nullptr; c = c->next) {
      if (!is(c, "SenderAddress"))
        continue;
      // The address may be the element's own text or be wrapped in a child. Text of element
      // children is not included, so a SenderAddress holding only a Number yields at most the
      // white space around it, which trims to nothing and leads to sender_address().
      text_of(doc, c, &text);
      std::string address = trimmed(text);
      if (!address.empty())
        replace(&info->mms->from, address);
      else
        sender_address(c);
    }
  }

  int request(xmlNode *node)
  {
    // body() must have set info->messagetype before this runs, as it is copied into the record and
    // the entry.
    mms_t *mms = new_record(YRP_MSGTYPE_MMS);
    QE *qe = info->qe;
    mms->messagetype = info->messagetype;
    if (qe != nullptr)
      qe_option_addint(qe, YRP_KEY_MSGSUBTYPE, info->messagetype);
    // The ID changes owner here. Clearing info's pointer keeps parseinfo_clear() from freeing a
    // string that now belongs to the record.
    kjo_free(mms->transactionid);
    mms->transactionid = info->transactionid;
    info->transactionid = nullptr;

    std::string text;
    time_t timestamp = 0;
    // The expiry is only remembered in the loop and applied after it, because a relative one
    // counts from the TimeStamp, which may come later in the document.
    bool have_expiry = false;
    std::string expiry;
    for (xmlNode *c = node->children; c != nullptr; c = c->next) {
      if (c->type != XML_ELEMENT_NODE)
        continue;
      // Read once for every child. For elements that only hold other elements the flag means
      // little, and their branches ignore it.
      bool has_text = text_of(doc, c, &text);
      if (is(c, "MM7Version")) {
        if (has_text)
          replace(&info->mm7version, text);
      } else if (is(c, "MMSRelayServerID")) {
        if (has_text && qe != nullptr)
          qe_option_replace(qe, YRP_KEY_MMS_RELAY_SERVER_ID, text.c_str());
      } else if (is(c, "MessageClass")) {
        if (!has_text)
          return fail_mm7(2007);
        mms_setmessageclass_value(mms, trimmed(text).c_str());
      } else if (is(c, "TimeStamp")) {
        if (!has_text)
          return fail_mm7(2007);
        time_t t = xml_parse_time(trimmed(text).c_str());
        // An unreadable TimeStamp is passed over, leaving the current time as the base for a
        // relative expiry. An unreadable EarliestDeliveryTime, in contrast, fails the request.
        if (t > 0) {
          timestamp = t;
          if (qe != nullptr) {
            qe_option_delete(qe, YRP_KEY_SENDERTS);
            qe_option_addint64(qe, YRP_KEY_SENDERTS, t);
          }
        }
      } else if (is(c, "EarliestDeliveryTime")) {
        if (!has_text)
          return fail_mm7(2007);
        time_t t = xml_parse_time(trimmed(text).c_str());
        if (t < 1)
          return fail_mm7(2007);
        if (qe != nullptr)
          qe_option_replacetime(qe, YRP_KEY_DELTIME, t);
      } else if (is(c, "ExpiryDate")) {
        if (!has_text)
          return fail_mm7(2007);
        struct tm tm;
        int relative = 0, usecs = 0;
        if (xml_parse_date(trimmed(text).c_str(), &tm, &relative, &usecs) < 0)
          return -1;
        replace(&mms->expirydate, text);
        expiry = trimmed(text);
        have_expiry = true;
      } else if (is(c, "DeliveryReport")) {
        if (!has_text)
          return fail_mm7(2007);
        // Only "true", in any case, asks for a report; other words leave the option untouched.
        if (strcasecmp(trimmed(text).c_str(), "true") == 0 && qe != nullptr)
          qe_option_replaceint(qe, YRP_KEY_DLR, 1);
      } else if (is(c, "Priority")) {
        if (!has_text)
          return fail_mm7(2007);
        priority_word(trimmed(text));
      } else if (is(c, "Recipients")) {
        if (recipients(c) < 0)
          return -1;
      } else if (is(c, "Subject")) {
        if (has_text && qe != nullptr)
          qe_option_replace(qe, YRP_KEY_SUBJECT, text.c_str());
      } else if (is(c, "SenderAddress")) {
        if (has_text)
          replace(&mms->from, text);
      } else if (is(c, "Content")) {
        if (content(c) < 0)
          return -1;
      } else if (is(c, "SenderIdentification")) {
        sender_identification(c);
      } else if (is(c, "Sender")) {
        sender_address(c);
      }
    }
    if (have_expiry)
      apply_expiry(expiry, timestamp);
    return 0;
  }

  /* VP from an ExpiryDate: an absolute date-time, or a duration counted
   * from the TimeStamp (else from now), all in UTC. */
  void apply_expiry(const std::string &text, time_t timestamp)
  {
    // The result is counted from now even when the duration starts at the TimeStamp: with a
    // TimeStamp 1000 seconds ago and a duration of one hour, VP becomes 2600.
    struct tm diff;
    int relative = 0, usecs = 0;
    if (xml_parse_date(text.c_str(), &diff, &relative, &usecs) < 0)
      return;
    time_t at;
    if (relative) {
      time_t base_secs = timestamp > 0 ? timestamp : info->now;
      struct tm base;
      gmtime_r(&base_secs, &base);
      // struct tm counts years from 1900 and months from 0. January 2024 is 124 and 0 there,
      // becomes 2024 and 1 for xml_dateadd(), and the sum is shifted back below for timegm().
      base.tm_year += 1900; /* calendar arithmetic takes full years and months 1 to 12 */
      base.tm_mon += 1;
      struct tm sum = {};
      xml_dateadd(&base, &diff, &sum);
      // A sum outside years 1 to 9999 leaves VP unset; the request itself still succeeds.
      if (sum.tm_year < 1 || sum.tm_year > 9999)
        return;
      sum.tm_year -= 1900;
      sum.tm_mon -= 1;
      at = timegm(&sum);
    } else {
      at = xml_parse_time(text.c_str());
    }
    if (at < 0)
      return;
    // Taken in 64 bits so that a far date cannot overflow before it is capped. A date already past
    // gives 0, and one beyond the range of int gives INT_MAX, about 68 years.
    int64_t vp = (int64_t)at - info->now;
    if (vp < 0)
      vp = 0;
    if (info->qe != nullptr)
      qe_option_replaceint(info->qe, YRP_KEY_VP, vp > INT_MAX ? INT_MAX : (int)vp);
  }

  int status(xmlNode *node)
  {
    std::string text;
    for (xmlNode *c = node->children; c != nullptr; c = c->next) {
      if (is(c, "StatusCode")) {
        if (!text_of(doc, c, &text))
          return fail_mm7(2007);
        // Reading stops at the first character that is not a digit, and text without a leading
        // number gives 0.
        info->mm7status = (int)strtol(trimmed(text).c_str(), nullptr, 10);
      } else if (is(c, "StatusText")) {
        // StatusText is optional: when the element is empty, text_of() has cleared the string and
        // an empty text is stored.
        text_of(doc, c, &text);
        replace(&info->statustext, text);
      }
    }
    return 0;
  }

  // Answers fill info only. No record is made and info->mms stays as it was.
  int response(xmlNode *node)
  {
    std::string text;
    for (xmlNode *c = node->children; c != nullptr; c = c->next) {
      if (is(c, "Status")) {
        if (status(c) < 0)
          return -1;
      } else if (is(c, "MessageID")) {
        if (!text_of(doc, c, &text))
          return fail_mm7(2007);
        replace(&info->messageid, text);
      }
    }
    return 0;
  }

  void fault(xmlNode *node)
  {
    std::string text;
    for (xmlNode *c = node->children; c != nullptr; c = c->next) {
      if (is(c, "faultcode")) {
        text_of(doc, c, &text);
        std::string code = trimmed(text);
        // This prefix is part of the element's text, not of an element name, so it is compared
        // literally. Other fault codes leave the status alone.
        if (code == "env:Client" || code == "SOAP-ENV:Client")
          info->mm7status = 2000;
      } else if (is(c, "faultstring")) {
        text_of(doc, c, &text);
        std::string s = trimmed(text);
        // A faultstring that starts with a digit supplies the status itself: after a faultcode of
        // "env:Client" has set 2000, "4004 refused" changes it to 4004. Base 0 also reads a
        // leading 0x as hexadecimal and a leading 0 as octal.
        if (!s.empty() && s[0] >= '0' && s[0] <= '9')
          info->mm7status = (int)strtol(s.c_str(), nullptr, 0);
      }
    }
  }

  int body(xmlNode *node)
  {
    // Stays -1 when the body holds nothing known, which tells the caller no message was found.
    info->messagetype = -1;
    bool known = false;
    for (xmlNode *c = node->children; c != nullptr; c = c->next) {
      if (is(c, "SubmitReq") || is(c, "DeliverReq")) {
        known = true;
        // Set before request() is called, since request() copies it into the record.
        info->messagetype = is(c, "SubmitReq") ? MMS_TYPE_SEND_REQ : MMS_TYPE_MM7_DELIVER_REQ;
        if (request(c) < 0)
          return -1;
      } else if (is_response(c)) {
        known = true;
        if (response(c) < 0)
          return -1;
        info->messagetype = MMS_TYPE_SEND_CONF;
      } else if (is(c, "Fault")) {
        known = true;
        fault(c);
        info->messagetype = MMS_TYPE_SEND_CONF;
      }
    }
    // An empty or unknown body still returns 0; only the status tells, so callers have to look at
    // mm7status as well as the result.
    if (!known)
      info->mm7status = 4003;
    return 0;
  }

  int envelope(xmlNode *node)
  {
    // Children are handled in document order. The header has to come first for its transaction ID
    // to reach the record; otherwise the ID stays in info.
    for (xmlNode *c = node->children; c != nullptr; c = c->next) {
      if (is(c, "Header") && header(c) < 0)
        return -1;
      if (is(c, "Body") && body(c) < 0)
        return -1;
    }
    return 0;
  }

  /* ---- PAP ---- */

  int fail_pap(int status)
  {
    info->papstatus = status;
    return -1;
  }

  int pap_address(xmlNode *node)
  {
    std::string value;
    if (!attr(doc, node, "address-value", &value)) {
      xlog(XF_GENERAL + XL_DEBUG2, "mms_parse_xml: Missing contents!\n");
      return fail_pap(2000);
    }
    // A bare number such as "12345" becomes "12345/TYPE=PLMN"; a value with an @ or its own /TYPE=
    // is taken unchanged. The caller must have pointed info->recipients at a list of the current
    // record.
    if (value.find('@') == std::string::npos && value.find("/TYPE=") == std::string::npos)
      value += "/TYPE=PLMN";
    mms_add_name(info->recipients, value.c_str(), (int)value.size());
    return 0;
  }

  void result(xmlNode *node)
  {
    std::string value;
    // Each absent attribute leaves its field alone, so values set earlier survive. A code that is
    // not a number gives 0.
    if (attr(doc, node, "code", &value))
      info->papstatus = (int)strtol(value.c_str(), nullptr, 10);
    if (attr(doc, node, "desc", &value))
      replace(&info->statustext, value);
    if (attr(doc, node, "message-id", &value))
      replace(&info->messageid, value);
  }

  int push_message(xmlNode *node)
  {
    std::string value;
    // Both refusals come before new_record(), so a push turned down for them leaves the existing
    // record and the entry's options alone. Merely carrying replace-push-id is enough, whatever
    // its value, while progress notes are refused only when the value is "true".
    if (attr(doc, node, "replace-push-id", &value))
      return fail_pap(3011);
    if (attr(doc, node, "ppg-notify-requested-to", &value)) {
      xlog(XF_GENERAL + XL_DEBUG, "mms_parse_xml: Unsupported flag ppg-notify-requested-to %s\n", value.c_str());
      replace(&info->dlrurl, value);
    }
    if (attr(doc, node, "progress-notes-requested", &value)) {
      xlog(XF_GENERAL + XL_DEBUG, "mms_parse_xml: progress-notes-requested %s\n", value.c_str());
      if (strcasecmp(trimmed(value).c_str(), "true") == 0)
        return fail_pap(3001);
    }
    mms_t *mms = new_record(YRP_MSGTYPE_MMS);
    QE *qe = info->qe;
    mms->messagetype = MMS_TYPE_PAP_PUSH;
    // The entry is given the subtype of an ordinary send request, while the record itself keeps
    // the PAP push type.
    if (qe != nullptr)
      qe_option_addint(qe, YRP_KEY_MSGSUBTYPE, MMS_TYPE_SEND_REQ);
    if (attr(doc, node, "push-id", &value))
      replace(&mms->pushid, value);
    if (attr(doc, node, "deliver-before-timestamp", &value)) {
      time_t t = xml_parse_time(value.c_str());
      if (t < 1)
        return fail_pap(2000);
      // Seconds from now, held between 0 and INT_MAX: a deadline 90 seconds ahead gives 90, one
      // already past gives 0.
      int64_t vp = (int64_t)t - info->now;
      if (qe != nullptr)
        qe_option_replaceint(qe, YRP_KEY_VP, vp < 0 ? 0 : vp > INT_MAX ? INT_MAX : (int)vp);
    }
    if (attr(doc, node, "deliver-after-timestamp", &value)) {
      time_t t = xml_parse_time(value.c_str());
      if (t < 1)
        return fail_pap(2000);
      if (qe != nullptr)
        qe_option_replacetime(qe, YRP_KEY_DELTIME, t);
    }
    attr(doc, node, "source-reference", &value);
    for (xmlNode *c = node->children; c != nullptr; c = c->next) {
      if (is(c, "address")) {
        info->recipients = &mms->to;
        if (pap_address(c) < 0)
          return -1;
      } else if (is(c, "quality-of-service")) {
        if (attr(doc, c, "priority", &value))
          priority_word(value);
      }
    }
    return 0;
  }

  int result_notification(xmlNode *node)
  {
    mms_t *mms = new_record(YRP_MSGTYPE_DLR);
    // Set here and not in pap(), as for the other messages, so it is already in place if an
    // address below fails.
    info->messagetype = MMS_TYPE_PAP_RESULTNOTIFICATION;
    mms->messagetype = MMS_TYPE_PAP_RESULTNOTIFICATION;
    std::string value;
    result(node);
    if (attr(doc, node, "push-id", &value))
      replace(&mms->pushid, value);
    if (attr(doc, node, "sender-address", &value))
      replace(&mms->from, value);
    if (attr(doc, node, "message-state", &value)) {
      static const struct {
        const char *word;
        int status;
      } states[] = {
          {"rejected", YRP_STATUS_REJECTED}, {"pending", YRP_STATUS_QUEUED},   {"delivered", YRP_STATUS_DELIVERED},
          {"undeliverable", YRP_STATUS_ORPHANED}, {"expired", YRP_STATUS_EXPIRED}, {"timeout", YRP_STATUS_EXPIRED},
          {"aborted", YRP_STATUS_CANCELED},  {"cancelled", YRP_STATUS_CANCELED},
      };
      // Preset so that a state word missing from the table ends as unknown. Without a
      // message-state attribute the status is left as mms_create() made it.
      mms->status = YRP_STATUS_UNKNOWN;
      for (const auto &s : states)
        if (strcasecmp(value.c_str(), s.word) == 0)
          mms->status = s.status;
    }
    for (xmlNode *c = node->children; c != nullptr; c = c->next) {
      if (is(c, "address")) {
        info->recipients = &mms->to;
        if (pap_address(c) < 0)
          return -1;
      }
    }
    return 0;
  }

  int pap(xmlNode *node)
  {
    std::string value;
    if (attr(doc, node, "product-name", &value))
      xlog(XF_GENERAL + XL_DEBUG, "mms_parse_xml: PAP product %s\n", value.c_str());
    // Serves as the mark for "no known message", tested after the loop. With several known
    // children the last one decides the type.
    info->messagetype = -1;
    for (xmlNode *c = node->children; c != nullptr; c = c->next) {
      if (is(c, "push-message")) {
        if (push_message(c) < 0)
          return -1;
        info->messagetype = MMS_TYPE_PAP_PUSH;
      } else if (is(c, "push-response")) {
        // A response has no record, so its push-id is kept in info; a push or a result
        // notification puts it in the record.
        if (attr(doc, c, "push-id", &value))
          replace(&info->pushid, value);
        for (xmlNode *r = c->children; r != nullptr; r = r->next)
          if (is(r, "response-result"))
            result(r);
        info->messagetype = MMS_TYPE_PAP_PUSH_RESPONSE;
      } else if (is(c, "badmessage-response")) {
        result(c);
        info->messagetype = MMS_TYPE_PAP_BADMESSAGE_RESPONSE;
      } else if (is(c, "cancel-message")) {
        info->messagetype = MMS_TYPE_PAP_CANCEL;
      } else if (is(c, "resultnotification-message")) {
        if (result_notification(c) < 0)
          return -1;
      } else if (is(c, "resultnotification-response")) {
        result(c);
        info->messagetype = MMS_TYPE_PAP_RESULTNOTIFICATION_RESPONSE;
      } else if (is(c, "statusquery-message")) {
        info->messagetype = MMS_TYPE_PAP_STATUSQUERY;
      } else if (is(c, "ccq-message")) {
        info->messagetype = MMS_TYPE_PAP_CCQ;
      }
    }
    if (info->messagetype == -1)
      return fail_pap(2000);
    return 0;
  }

  /* ---- SI and SL ---- */

  void si(xmlNode *node)
  {
    std::string value;
    for (xmlNode *c = node->children; c != nullptr; c = c->next) {
      if (!is(c, "indication"))
        continue;
      if (attr(doc, c, "href", &value))
        replace(&info->href, value);
      // The indication's text is stored as contentname, empty when there is none. With several
      // indications the last one wins.
      text_of(doc, c, &value);
      replace(&info->contentname, value);
    }
  }

  void sl(xmlNode *node)
  {
    std::string value;
    if (attr(doc, node, "href", &value))
      replace(&info->href, value);
  }

  /* The PAP version of the document type and the versions a wap-pap-ver
   * instruction lists. */
  void pap_version()
  {
    info->papmajor = 0;
    info->papminor = 0;
    xmlDtd *dtd = doc->intSubset;
    if (dtd == nullptr)
      return;
    const char *id = reinterpret_cast<const char *>(dtd->ExternalID);
    if (id != nullptr && strstr(id, " PAP ") != nullptr) {
      // The test for " PAP " guarantees a space, so strrchr() cannot return NULL. For
      // "-//WAPFORUM//DTD PAP 2.0//EN" the word is "2.0//EN"; strtol() stops at the dot and at the
      // slash, giving 2 and 0.
      const char *word = strrchr(id, ' ') + 1;
      if (strlen(word) <= 31) {
        info->papmajor = (int)strtol(word, nullptr, 10);
        if (const char *dot = strchr(word, '.'))
          info->papminor = (int)strtol(dot + 1, nullptr, 10);
        xlog(XF_GENERAL + XL_DEBUG, "mms_parse_xml: PAP Version %d.%d\n", info->papmajor, info->papminor);
      }
    }
    for (xmlNode *n = dtd->children; n != nullptr; n = n->next) {
      // The instruction is found only inside the document type's internal subset, whose children
      // are walked here. Declarations of other names are skipped.
      if (n->name == nullptr || strcmp(reinterpret_cast<const char *>(n->name), "wap-pap-ver") != 0)
        continue;
      const char *content = reinterpret_cast<const char *>(n->content);
      const char *at = content != nullptr ? strstr(content, "supported-versions=") : nullptr;
      if (at != nullptr) {
        // Keeps all that follows the equals sign, including any quotes around the list.
        replace(&info->supportedversions, at + strlen("supported-versions="));
        xlog(XF_GENERAL + XL_DEBUG2, "mms_parse_xml: supported versions %s\n", info->supportedversions);
      }
    }
  }
};

} // namespace

int mms_parse_xml(const void *data, int len, parseinfo_t *info)
{
  if (info == nullptr)
    return -1;
  xmlDoc *doc = nullptr;
  // Empty input leaves doc NULL and so takes the same path as a document that cannot be parsed.
  if (data != nullptr && len > 0) {
    /* No XML_PARSE_NOENT, DTDLOAD or HUGE: entities stay references and the
     * library's expansion limits hold; NONET keeps it off the network. */
    doc = xmlReadMemory(static_cast<const char *>(data), len, nullptr, nullptr,
                        XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING);
  }
  if (doc != nullptr) {
    if (const xmlChar *name = external_entity(doc->intSubset)) {
      xlog(XF_GENERAL + XL_DEBUG, "%s: refusing the external entity %s\n", __func__,
           reinterpret_cast<const char *>(name));
      xmlFreeDoc(doc);
      // Drops into the failure branch below, so the caller cannot tell a refused document from a
      // malformed one by result or status.
      doc = nullptr;
    }
  }
  if (doc == nullptr) {
    xlog(XF_GENERAL + XL_DEBUG, "%s: the document cannot be read\n", __func__);
    // Both statuses are set because the protocol is not known until the root element has been
    // read.
    info->mm7status = 2007;
    info->papstatus = 2000;
    return -1;
  }
  Reader r{doc, info};
  r.pap_version();
  xmlNode *root = xmlDocGetRootElement(doc);
  if (root == nullptr) {
    xmlFreeDoc(doc);
    info->mm7status = 2007;
    info->papstatus = 2000;
    return -1;
  }
  // Taken once, before any reader runs, because the readers work out VP from it and must share the
  // same moment.
  info->now = xgetsecs2(__func__);
  int result = 0;
  // SI and SL cannot fail, and a root of any other name runs no reader and also returns 0.
  if (is(root, "Envelope"))
    result = r.envelope(root);
  else if (is(root, "pap"))
    result = r.pap(root);
  else if (is(root, "si"))
    r.si(root);
  else if (is(root, "sl"))
    r.sl(root);
  xmlFreeDoc(doc);
  return result;
}

void parseinfo_clear(parseinfo_t *info)
{
  if (info == nullptr)
    return;
  // The record in info->mms and the queue entry are not touched here; whoever holds them has to
  // release them separately.
  char **texts[] = {&info->dlrurl,    &info->href,       &info->transactionid,     &info->messageid,
                    &info->contentid, &info->contentname, &info->statustext,       &info->pushid,
                    &info->supportedversions, &info->mm7version};
  for (char **t : texts) {
    // Resetting each pointer lets the structure be cleared twice or used for another document,
    // where replace() would otherwise free the old string again.
    kjo_free(*t);
    *t = nullptr;
  }
}
