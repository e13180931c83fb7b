/*
 * pap.cpp - the PAP documents the gateway writes: a push-message request
 * with the MMS as its second part, a result notification for a delivery
 * report, and the answers of an incoming PAP connector.
 *
 * As in the MM7 documents, every inserted value is escaped for XML, so a
 * push id or address from a peer can neither end an attribute nor add an
 * element; times are written in UTC.
 */
#include "mms.h"
#include "mms_util.h"

#include "queuetype.h"
#include "recode.h"
#include "xlog.h"
#include "xtime.h"

#include <climits>
#include <string>

namespace {

struct StatusText {
  int code;
  const char *text;
};

// Scanned from the top by pap_getstatustext, so the order is free. The longest texts, such as
// "Required Capabilites Not Supported", have 34 characters and just fit the 35-byte buffer with
// the terminator; anything longer would be cut off.
const StatusText pap_texts[] = {
    {1000, "Ok"},
    {1001, "Accepted"},
    {2000, "Bad Request"},
    {2001, "Forbidden"},
    {2002, "Address Error"},
    {2003, "Address Not Found"},
    {2004, "Pushid Not Found"},
    {2005, "Capabilities Mismatch"},
    {2006, "Required Capabilites Not Supported"},
    {2007, "Duplicate Pushid"},
    {2008, "Cancellation Not Possible"},
    {3000, "Internal Server Error"},
    {3001, "Not Implemented"},
    {3002, "Version Not Supported"},
    {3003, "Not Possible"},
    {3004, "Capabilites Matching Not Supported"},
    {3005, "Multiple Addresses Not Supported"},
    {3006, "Transformation Failure"},
    {3007, "Delivery Method Not Possible"},
    {3008, "Capabilities Not Available"},
    {3009, "Network Not Available"},
    {3010, "Bearer Not Available"},
    {3011, "Replacement Not Supported"},
    {4000, "Service Failure"},
    {4001, "Service Unavailable"},
    {5000, "Mobile Client Aborted"},
};

/* An attribute: a blank, the name, "=" and the escaped value in quotes. */
void attribute(vbuf_t *out, const char *name, const char *value)
{
  vbuf_appendbyte(out, ' ');
  vbuf_append(out, name);
  vbuf_append(out, "=\"");
  // Only the value is escaped. The name goes out as given, so callers pass fixed literals for it
  // and never message data.
  mms_xml_append(out, value);
  vbuf_appendbyte(out, '"');
}

// Digits and a minus sign need no XML escaping, so the number is appended directly.
void attribute_int(vbuf_t *out, const char *name, long value)
{
  vbuf_appendbyte(out, ' ');
  vbuf_append(out, name);
  vbuf_append(out, "=\"");
  vbuf_appendint(out, value);
  vbuf_appendbyte(out, '"');
}

// Takes an absolute time in seconds, not a duration. The zone letter "Z" is added here together
// with the closing quote, after the time that mms_append_utc writes.
void attribute_utc(vbuf_t *out, const char *name, time_t secs)
{
  vbuf_appendbyte(out, ' ');
  vbuf_append(out, name);
  vbuf_append(out, "=\"");
  mms_append_utc(out, secs);
  vbuf_append(out, "Z\"");
}

/* The code and message-state of a result notification for an entry status. */
void notification_state(int status, int *code, const char **state)
{
  // Every branch, the default included, sets both outputs; result_notification relies on this
  // because it passes uninitialised variables.
  switch (status) {
  case YRP_STATUS_DELIVERED:
    *code = 1000, *state = "delivered";
    break;
  case YRP_STATUS_INPROCESS:
  case YRP_STATUS_QUEUED:
  case YRP_STATUS_RELAYED:
    *code = 1001, *state = "pending";
    break;
  case YRP_STATUS_FAILED:
    *code = 2000, *state = "rejected";
    break;
  case YRP_STATUS_DELETED:
  case YRP_STATUS_CANCELED:
    *code = 2001, *state = "aborted";
    break;
  case YRP_STATUS_EXPIRED:
    *code = 2001, *state = "expired";
    break;
  case YRP_STATUS_REJECTED:
    *code = 2001, *state = "rejected";
    break;
  case YRP_STATUS_ORPHANED:
    *code = 2000, *state = "undeliverable";
    break;
  default:
    *code = 2001, *state = "undeliverable";
    break;
  }
}

// Writes a delivery report directly into the caller's buffers as one plain XML document. No MIME
// tree is encoded on this path, so the Content-Type header has to be added here.
void result_notification(vbuf_t *headers, vbuf_t *body, QE *qe)
{
  vbuf_append(headers, "Content-Type: application/xml\r\n");
  pap_append_versioninfo(body);
  vbuf_append(body, "<pap product-name=\"QUZ\">\n");
  vbuf_append(body, " <resultnotification-message");
  // The id stored under YRP_KEY_MESSAGEIDIN takes precedence; without one the entry's own id is
  // the push-id.
  const char *pushid = qe_option_get(qe, YRP_KEY_MESSAGEIDIN);
  attribute(body, "push-id", pushid != nullptr ? pushid : qe_id_s(qe));
  int code;
  const char *state;
  notification_state(qe_option_getint(qe, YRP_KEY_STATUS, 0), &code, &state);
  attribute_int(body, "code", code);
  attribute(body, "message-state", state);
  vbuf_append(body, ">\n");
  vbuf_append(body, "  <address");
  attribute(body, "address-value", qe_option_get(qe, YRP_KEY_DESTADDR));
  vbuf_append(body, "></address>\n");
  vbuf_append(body, "  <quality-of-service priority=\"medium\" delivery-method=\"unconfirmed\"></quality-of-service>\n");
  vbuf_append(body, " </resultnotification-message>\n");
  vbuf_append(body, "</pap>");
}

// Appends only the push-message element; mms_encodepap puts the prolog and the enclosing pap
// element around it. The connector may be null, in which case validity and report address come
// from the queue entry alone.
void push_message(vbuf_t *out, connectorchild_t *cc, QE *qe, const char *sourceaddr, const char *destaddr)
{
  connector_t *c = mms_connector(cc);
  vbuf_append(out, " <push-message");
  attribute(out, "push-id", qe_id_s(qe));
  // INT_MIN stands for "no validity set", and any negative result leaves out the deadline. The
  // value is relative: 3600 gives a deliver-before-timestamp one hour after now, and 0 gives the
  // current time.
  int vp = c != nullptr ? connector_get_vp(c, qe) : qe_option_getint(qe, YRP_KEY_VP, INT_MIN);
  time_t now = xgetsecs2(__func__);
  if (vp >= 0)
    attribute_utc(out, "deliver-before-timestamp", now + vp);
  // With CONNF_USEDELTIME set, the delivery time is not passed on in the document. Otherwise -1
  // marks an entry without one, so a stored 0 would still be written as a time.
  if ((connector_getflags(c, 0) & CONNF_USEDELTIME) == 0) {
    int64_t deltime = qe_option_gettime(qe, YRP_KEY_DELTIME, -1);
    if (deltime != -1)
      attribute_utc(out, "deliver-after-timestamp", (time_t)deltime);
  }
  // The notify address is written only if a report is wanted. The entry's address overrides the
  // connector's, and if neither has one the attribute is left out.
  if (connector_dlrvalue(cc, qe, sourceaddr, destaddr) > 0) {
    const char *notify = qe_option_get(qe, YRP_KEY_DLRADDRESS);
    if (notify == nullptr && c != nullptr)
      notify = connector_option_get(c, YRP_KEY_DLRADDRESS);
    if (notify != nullptr)
      attribute(out, "ppg-notify-requested-to", notify);
  }
  vbuf_append(out, ">\n");
  // A working copy, so that mms_ensureaddrtype can adjust the address in a buffer while destaddr
  // keeps its original form.
  vbuf_t address;
  vbuf_init0(&address);
  vbuf_append(&address, destaddr);
  mms_ensureaddrtype(&address, destaddr);
  vbuf_append(out, "  <address");
  attribute(out, "address-value", vbuf_notnull(&address));
  vbuf_append(out, "/>\n");
  vbuf_freeptr(&address);
  const char *priority;
  switch (qe_option_getint(qe, YRP_KEY_PRIORITY, 0)) {
  case YRP_PRIORITY_NORMAL:
    priority = "medium";
    break;
  case YRP_PRIORITY_HIGH:
    priority = "high";
    break;
  case YRP_PRIORITY_LOW:
    priority = "low";
    break;
  // Any other priority value still produces the attribute, but empty: priority="".
  default:
    priority = "";
    break;
  }
  vbuf_append(out, "  <quality-of-service");
  attribute(out, "priority", priority);
  vbuf_append(out, " delivery-method=\"unconfirmed\"></quality-of-service>\n");
  vbuf_append(out, " </push-message>\n");
}

} // namespace

// The buffer must hold at least 35 bytes, as that size is fixed in both snprintf calls. A null
// buffer returns null, otherwise the result is buf itself. An unlisted code such as 1234 gives
// "Error 1234, something"; even the longest int fits.
char *pap_getstatustext(int code, char *buf)
{
  if (buf == nullptr)
    return nullptr;
  for (const auto &t : pap_texts)
    if (t.code == code) {
      snprintf(buf, 35, "%s", t.text);
      return buf;
    }
  snprintf(buf, 35, "Error %d, something", code);
  return buf;
}

// Prolog with the version fixed at 1.0, for documents the gateway starts itself.
// mms_encodepap_reply writes its own, since there the version is a parameter.
void pap_append_versioninfo(vbuf_t *buf)
{
  vbuf_append(buf, "<?xml version=\"1.0\"?>\n");
  vbuf_append(buf, "<!DOCTYPE pap PUBLIC \"-//WAPFORUM//DTD PAP 1.0//EN\"\n");
  vbuf_append(buf, " \"http://www.wapforum.org/DTD/pap_1.0.dtd\"");
  vbuf_append(buf, ">\n");
}

// Returns -1 if a buffer or the message is null, 0 for a delivery report, and otherwise the result
// of mime_encodetree. A type that is neither report nor MMS yields a multipart whose pap element
// is empty.
int mms_encodepap(connectorchild_t *cc, vbuf_t *headers, vbuf_t *body, mms_t *mms, const char *boundary,
                  const char *sourceaddr, const char *destaddr)
{
  if (headers == nullptr || body == nullptr || mms == nullptr)
    return -1;
  QE *qe = mms->qe;
  connector_t *c = mms_connector(cc);
  int type = qe_option_getint(qe, YRP_KEY_MSGTYPE, 0);
  if (type == YRP_MSGTYPE_DLR) {
    result_notification(headers, body, qe);
    return 0;
  }
  vbuf_t base, doc;
  vbuf_init0(&base);
  vbuf_init3(&doc, 1024, 0);
  mms_set_boundary(&base, boundary);
  pap_append_versioninfo(&doc);
  vbuf_append(&doc, "<pap product-name=\"QUZ\">\n");
  if (type == YRP_MSGTYPE_MMS)
    push_message(&doc, cc, qe, sourceaddr, destaddr);
  vbuf_append(&doc, "</pap>\n");

  mimepart_t *top = mimepart_create("multipart/related", nullptr, nullptr, nullptr, 0);
  top->related_type = xstrdup("application/xml");
  // The XML is handed over by pointer and length, and doc is released only after the tree has been
  // encoded and freed.
  mimepart_addpart(top, mimepart_create("application/xml", nullptr, nullptr, doc.ptr, (int)doc.len));
  mimepart_t *content = nullptr;
  if (type == YRP_MSGTYPE_MMS) {
    // The binary body is parsed only when no parts exist yet, so parts already present are used as
    // they are.
    if (pbuf_size(mms->body->parts) == 0)
      mms_parse_binarybody(mms);
    content = mimepart_create(nullptr, nullptr, nullptr, nullptr, 0);
    // This part is a container: its own body is dropped and it borrows the part list of the
    // message. The borrowing must be undone before the tree is freed.
    vbuf_destroy(content->body);
    content->body = nullptr;
    content->parts = mms->body->parts;
    // If parsing left no list, a temporary one is created. It belongs to this function, not to the
    // message.
    if (content->parts == nullptr)
      content->parts = pbuf_create(4, 8, mimemail_freepart);
    // With a SMIL part the content becomes a related multipart that starts at that part's name;
    // without one it is mixed, except that PROTOCOL_CMGPAP gets "multipart/related".
    if (mimepart_t *smil = mime_findsmil(content->parts)) {
      content->content_type = xstrdup("application/vnd.wap.multipart.related");
      content->related_start = xstrdup(smil->name);
      content->related_type = xstrdup("application/smil");
    } else {
      content->content_type = xstrdup(c != nullptr && c->protocol == PROTOCOL_CMGPAP
                                          ? "multipart/related"
                                          : "application/vnd.wap.multipart.mixed");
    }
    // The message headers go on the inner content part, not into the outer headers that
    // mime_encodetree fills.
    mms_addrfc822headers(&content->headers, mms, sourceaddr);
    mimepart_addpart(top, content);
  }
  mimeinfo_t info = {0, headers, body, &base, cc};
  int rc = mime_encodetree(top, &info);
  if (content != nullptr) {
    // A list that differs from the message's is the temporary one and is freed here. The
    // comparison must come before the pointer is cleared, and the clearing before
    // mimemail_freepart, which would otherwise free parts the message still uses.
    if (content->parts != mms->body->parts)
      pbuf_free(content->parts);
    content->parts = nullptr; /* the record keeps its parts */
  }
  mimemail_freepart(top);
  vbuf_freeptr(&doc);
  vbuf_freeptr(&base);
  return rc;
}

// Builds the answer in one pass. A push response with id 7 and status 1001 becomes a push-response
// element with push-id="7", holding a response-result with code="1001" and desc="Accepted". Kinds
// without an inner element carry code and desc on the response element itself.
void mms_encodepap_reply(connectorchild_t *cc, vbuf_t *out, int type, int status, int major, int minor,
                         const char *pushid, const char *messageid)
{
  if (out == nullptr)
    return;
  // A null inner name means a single, self-closed element; the flag tells whether the response may
  // carry a push-id.
  static const struct {
    int type;
    const char *element;
    const char *inner;
    bool pushid;
  } kinds[] = {
      {MMS_TYPE_PAP_PUSH_RESPONSE, "push", "response-result", true},
      {MMS_TYPE_PAP_CANCEL_RESPONSE, "cancel", "cancel-result", true},
      {MMS_TYPE_PAP_RESULTNOTIFICATION_RESPONSE, "resultnotification", nullptr, true},
      {MMS_TYPE_PAP_STATUSQUERY_RESPONSE, "statusquery", nullptr, false},
      {MMS_TYPE_PAP_CCQ_RESPONSE, "ccq", nullptr, false},
  };
  // These defaults remain for a type not in the table, which is answered with badmessage-response
  // and no push-id.
  const char *element = "badmessage";
  const char *inner = nullptr;
  bool with_pushid = false;
  for (const auto &k : kinds)
    if (k.type == type) {
      element = k.element;
      inner = k.inner;
      with_pushid = k.pushid;
    }
  CCLOG_OPT(cc, XL_DEBUG, "paptype %02x, status %d, messageid %s", type, status,
            messageid != nullptr ? messageid : "(none)");
  // Must stay at 35 bytes, the size pap_getstatustext writes up to.
  char text[35];
  pap_getstatustext(status, text);

  vbuf_append(out, "<?xml version=\"1.0\"?>\n");
  vbuf_append(out, "<!DOCTYPE pap PUBLIC \"-//WAPFORUM//DTD PAP ");
  // The version appears twice, in the public identifier and in the DTD address, and both must
  // agree: major 1 and minor 0 give "PAP 1.0" and "pap_1.0.dtd".
  vbuf_appendint(out, major);
  vbuf_appendbyte(out, '.');
  vbuf_appendint(out, minor);
  vbuf_append(out, "//EN\"\n \"http://www.wapforum.org/DTD/pap_");
  vbuf_appendint(out, major);
  vbuf_appendbyte(out, '.');
  vbuf_appendint(out, minor);
  vbuf_append(out, ".dtd\">\n");
  vbuf_append(out, "<pap product-name=\"QUZ\">\n <");
  vbuf_append(out, element);
  vbuf_append(out, "-response");
  if (with_pushid && pushid != nullptr)
    attribute(out, "push-id", pushid);
  // Closes the outer start tag and leaves the inner one open, so the attributes that follow land
  // on the inner element. Without an inner name they land on the response element.
  if (inner != nullptr) {
    vbuf_append(out, ">\n  <");
    vbuf_append(out, inner);
  }
  connector_t *c = mms_connector(cc);
  // The message-id is added only for a status in the 1000 to 1999 range on a PROTOCOL_CMGPAP
  // connector.
  if (status >= 1000 && status <= 1999 && c != nullptr && c->protocol == PROTOCOL_CMGPAP && messageid != nullptr)
    attribute(out, "message-id", messageid);
  attribute_int(out, "code", status);
  if (text[0] != '\0')
    attribute(out, "desc", text);
  vbuf_append(out, "/>\n");
  // The "/>" above ended the innermost element; the outer one needs its own end tag only if an
  // inner one was opened.
  if (inner != nullptr) {
    vbuf_append(out, " </");
    vbuf_append(out, element);
    vbuf_append(out, "-response>\n");
  }
  vbuf_append(out, "</pap>");
}
