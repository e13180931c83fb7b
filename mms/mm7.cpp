/*
 * mm7.cpp - the MM7 documents the gateway writes (SubmitReq or DeliverReq
 * in a multipart/related body, SubmitRsp and DeliverRsp), and an MMS in
 * mail form: the MIME body, the X-MMS header fields written and read, and
 * the mail date.
 *
 * Every value that goes into a document is escaped for XML here, whoever
 * supplied it: ids and texts from peers can neither break a document nor
 * add elements to it. Times are written and read in UTC, honouring the
 * zone a date carries, so nothing depends on the server's own zone.
 */
#include "mms.h"
#include "mms_util.h"

#include "queuetype.h"
#include "recode.h"
#include "rfc822.h"
#include "xlog.h"
#include "xssl.h"
#include "xstring.h"
#include "xtime.h"

#include <climits>
#include <strings.h>
#include <unistd.h>

#include <string>

namespace {

// The base ends in a slash because connector_append_mm7ns puts the release string straight after
// it.
constexpr const char MM7_NAMESPACE_BASE[] = "http://www.3gpp.org/ftp/Specs/archive/23_series/23.140/schema/";
constexpr const char MM7_DEFAULT_RELEASE[] = "REL-5-MM7-1-2";
constexpr const char MM7_TMOBILE_RELEASE[] = "REL-5-MM7-1-3";

/* Validities up to this many seconds are written as a duration. */
constexpr int MM7_LONGEST_DURATION = 1727999;

struct StatusText {
  int code;
  const char *text;
};

// mm7_getstatustext looks codes up here, and a code without an entry is reported as "Unknown". A
// text may be at most 32 characters long, the room its callers' buffers leave before the
// terminating NUL. "Multiple Addresses Not Supported" uses exactly that.
const StatusText mm7_texts[] = {
    {1000, "Success"},
    {1100, "Partial Success"},
    {2000, "Client Error"},
    {2001, "Operation Restricted"},
    {2002, "Address Error"},
    {2003, "Address Not Found"},
    {2004, "Multimedia Content Refused"},
    {2005, "Messageid Not Found"},
    {2006, "Linkedid Not Found"},
    {2007, "Message Format Corrupt"},
    {3000, "Server Error"},
    {3001, "Not Possible"},
    {3002, "Message Rejected"},
    {3003, "Multiple Addresses Not Supported"},
    {4000, "General Service Error"},
    {4001, "Improper Identification"},
    {4002, "Unsupported Version"},
    {4003, "Unsupported Operation"},
    {4004, "Validation Error"},
    {4005, "Service Error"},
    {4006, "Service Unavailable"},
    {4007, "Service Denied"},
};

// Treats a null pointer and an empty string alike, so an option that is configured but blank
// counts as not set.
bool nonempty(const char *s)
{
  return s != nullptr && s[0] != '\0';
}

/* The length of the valid UTF-8 sequence at p (at most left bytes) and its
 * code point; 0 when it is not one. */
int utf8_sequence(const unsigned char *p, int left, uint32_t *ch)
{
  int n;
  uint32_t c;
  // The range starts at 0xC2 because 0xC0 and 0xC1 could only begin overlong forms of ASCII. That
  // is why the final check has no case for two-byte sequences.
  if (p[0] >= 0xC2 && p[0] <= 0xDF) {
    n = 2;
    c = p[0] & 0x1F;
  } else if (p[0] >= 0xE0 && p[0] <= 0xEF) {
    n = 3;
    c = p[0] & 0x0F;
  } else if (p[0] >= 0xF0 && p[0] <= 0xF4) {
    n = 4;
    c = p[0] & 0x07;
  } else {
    return 0;
  }
  // A sequence cut off by the end of the text is refused before its continuation bytes are read,
  // so nothing beyond left bytes is touched.
  if (left < n)
    return 0;
  for (int i = 1; i < n; i++) {
    if ((p[i] & 0xC0) != 0x80)
      return 0;
    // Each continuation byte adds six bits. For E2 82 AC, c starts as 0x2, becomes 0x82 and ends
    // as 0x20AC, the euro sign.
    c = (c << 6) | (p[i] & 0x3F);
  }
  // Refuses overlong forms, the UTF-16 surrogates D800 to DFFF and anything above 10FFFF. The
  // upper limit still has to be tested because the lead byte 0xF4 can reach past it. *ch is left
  // unset when 0 is returned.
  if ((n == 3 && (c < 0x800 || (c >= 0xD800 && c <= 0xDFFF))) || (n == 4 && (c < 0x10000 || c > 0x10FFFF)))
    return 0;
  *ch = c;
  return n;
}

void append_charref(vbuf_t *out, uint32_t ch)
{
  // Sixteen bytes hold even the widest 32-bit value: "&#xFFFFFFFF;" takes 12 characters and the
  // NUL.
  char ref[16];
  snprintf(ref, sizeof ref, "&#x%X;", ch);
  vbuf_append(out, ref);
}

/* The entry's validity as the connector caps it; INT_MIN when none. */
int validity_of(const connector_t *c, const QE *qe)
{
  // With a connector the validity comes from connector_get_vp, otherwise straight from the queue
  // entry's option. INT_MIN needs no test of its own in mms_encodesoap, which writes an expiry
  // only for values above 0.
  if (c != nullptr)
    return connector_get_vp(c, qe);
  return qe_option_getint(qe, YRP_KEY_VP, INT_MIN);
}

/* An XML Schema duration of secs (1 to MM7_LONGEST_DURATION). */
void append_duration(vbuf_t *out, int secs)
{
  // Splits the seconds so that each unit carries into the next. 93784 gives d=1, h=2, m=3, s=4 and
  // is written P1DT2H3M4S, while 86400 is written P1D. The longest duration, 1727999, is 19 days
  // 23:59:59, one second short of 20 days.
  int s = secs % 60, m = (secs / 60) % 60, h = (secs / 3600) % 24, d = secs / 86400;
  vbuf_appendbyte(out, 'P');
  if (d > 0) {
    vbuf_appendint(out, d);
    vbuf_appendbyte(out, 'D');
  }
  // The T may stand only before a time component, so whole days go without it. Zero seconds would
  // leave a bare P, which is no valid duration, hence the lower limit of 1.
  if (h != 0 || m != 0 || s != 0)
    vbuf_appendbyte(out, 'T');
  if (h > 0) {
    vbuf_appendint(out, h);
    vbuf_appendbyte(out, 'H');
  }
  if (m > 0) {
    vbuf_appendint(out, m);
    vbuf_appendbyte(out, 'M');
  }
  if (s > 0) {
    vbuf_appendint(out, s);
    vbuf_appendbyte(out, 'S');
  }
}

/* A part that lends the record's body parts to the MIME encoder; detach
 * them before the part is freed. */
mimepart_t *lending_part(mms_t *mms, const char *id)
{
  // The binary body is split into parts on first need, and a record that already has its parts is
  // not parsed again.
  if (mms->body->parts == nullptr)
    mms_parse_binarybody(mms);
  mimepart_t *part = mimepart_create(nullptr, id, nullptr, nullptr, 0);
  // This part is a pure container: its content is the list of parts, so the body it was created
  // with is dropped.
  vbuf_destroy(part->body);
  part->body = nullptr;
  // The list is borrowed, not copied. Until free_lending has run, the record and this part point
  // to the same list, so neither may free it.
  part->parts = mms->body->parts;
  // A record without parts gets an empty list owned by the container. free_lending can tell it
  // from a borrowed one because it differs from mms->body->parts.
  if (part->parts == nullptr)
    part->parts = pbuf_create(4, 8, mimemail_freepart);
  // When a SMIL part is present it becomes the root of the multipart/related: its name is the
  // start and its type the related type. The previous strings are freed first, as the part owns
  // them.
  if (mimepart_t *smil = mime_findsmil(part->parts)) {
    kjo_free(part->related_start);
    part->related_start = xstrdup(smil->name);
    kjo_free(part->related_type);
    part->related_type = xstrdup("application/smil");
  }
  return part;
}

/* Gives the lent parts back and frees the part (and the tree it sits in). */
void free_lending(mimepart_t *top, mimepart_t *lending, mms_t *mms)
{
  // A list that is not the record's own was made by lending_part and is freed here.
  if (lending->parts != mms->body->parts)
    pbuf_free(lending->parts);
  // Must come before the tree is freed, or mimemail_freepart would still find the record's parts
  // attached to the container. top may be the container itself, as in mms_encodemime, or the part
  // above it, as in mms_encodesoap.
  lending->parts = nullptr;
  mimemail_freepart(top);
}

/* Field names compared without regard to case. */
bool is(const char *a, const char *b)
{
  return a != nullptr && strcasecmp(a, b) == 0;
}

/* Offset east of UTC, in seconds, of an RFC 5322 zone word; 0 for UTC,
 * for an unknown word and for a malformed number. */
long zone_offset(const char *zone)
{
  // Takes a sign and exactly four digits. "+0130" gives 3600 + 1800 = 5400 and "-0500" gives
  // -18000. Minutes above 59 make the number malformed, so the time is then read as UTC.
  if ((zone[0] == '+' || zone[0] == '-') && strlen(zone) == 5) {
    for (int i = 1; i < 5; i++)
      if (zone[i] < '0' || zone[i] > '9')
        return 0;
    int hh = (zone[1] - '0') * 10 + (zone[2] - '0');
    int mm = (zone[3] - '0') * 10 + (zone[4] - '0');
    if (mm > 59)
      return 0;
    long off = hh * 3600L + mm * 60L;
    return zone[0] == '-' ? -off : off;
  }
  // The North American zone names that RFC 5322 keeps as obsolete forms, in whole hours. Daylight
  // time lies one hour east of the standard time, as with EST -5 and EDT -4.
  static const struct {
    const char *name;
    int hours;
  } names[] = {{"EST", -5}, {"EDT", -4}, {"CST", -6}, {"CDT", -5},
               {"MST", -7}, {"MDT", -6}, {"PST", -8}, {"PDT", -7}};
  for (const auto &n : names)
    if (strcasecmp(zone, n.name) == 0)
      return n.hours * 3600L;
  return 0; /* UT, GMT, Z, military letters and unknown words */
}

} // namespace

/* ---- shared helpers --------------------------------------------------------- */

void mms_xml_append2(vbuf_t *out, const char *text, int len)
{
  // A null text writes nothing, so callers may pass optional values and get an empty element.
  if (out == nullptr || text == nullptr)
    return;
  // A negative length means the whole NUL-terminated string. Otherwise exactly len bytes are read,
  // and a NUL among them is treated as a control character.
  if (len < 0)
    len = (int)strlen(text);
  // Read as unsigned because plain char may be signed. Bytes from 0x80 up would then be negative
  // and fall into the control character branch.
  const auto *p = reinterpret_cast<const unsigned char *>(text);
  for (int i = 0; i < len;) {
    unsigned char c = p[i];
    switch (c) {
    case '<':
      vbuf_append(out, "&lt;");
      break;
    case '>':
      vbuf_append(out, "&gt;");
      break;
    case '&':
      vbuf_append(out, "&amp;");
      break;
    case '"':
      vbuf_append(out, "&quot;");
      break;
    case '\'':
      vbuf_append(out, "&apos;");
      break;
    // Written as references because an XML parser turns a literal tab or line break in an
    // attribute value into a space, and a literal carriage return into a line feed.
    case '\t':
    case '\n':
    case '\r':
      append_charref(out, c);
      break;
    default:
      if (c < 0x20) {
        append_charref(out, 0xFFFD); /* XML 1.0 cannot carry it at all */
      } else if (c < 0x80) {
        vbuf_appendbyte(out, (char)c);
      } else {
        // Characters beyond ASCII are written as numeric references, so the output stays pure
        // ASCII and reads the same whatever encoding the document is taken to have.
        uint32_t ch;
        int n = utf8_sequence(p + i, len - i, &ch);
        if (n == 0) {
          // Only this one byte is consumed and decoding resumes at the next. A lone E9 before a
          // letter becomes &#xE9; and the letter is kept.
          append_charref(out, c); /* not UTF-8: taken as ISO-8859-1 */
        } else {
          // U+FFFE and U+FFFF are valid in UTF-8 but not allowed in XML, not even as references,
          // so the replacement character stands in for them.
          append_charref(out, ch == 0xFFFE || ch == 0xFFFF ? 0xFFFD : ch);
          // Moves past the whole sequence. The continue skips the single step at the end of the
          // loop, which would otherwise swallow the following byte.
          i += n;
          continue;
        }
      }
      break;
    }
    i++;
  }
}

void mms_xml_append(vbuf_t *out, const char *text)
{
  mms_xml_append2(out, text, -1);
}

// Writes no zone mark. The caller adds it, "Z" for the delivery and expiry times and ".000Z" for
// the time stamp, and a reader could take the time as local without it.
void mms_append_utc(vbuf_t *out, time_t secs)
{
  struct tm tm;
  gmtime_r(&secs, &tm);
  char text[64];
  snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
           tm.tm_hour, tm.tm_min, tm.tm_sec);
  vbuf_append(out, text);
}

/* ---- MM7 out ----------------------------------------------------------------- */

char *mm7_getstatustext(int code, char *buf)
{
  if (buf == nullptr)
    return nullptr;
  const char *text = "Unknown";
  for (const auto &t : mm7_texts)
    if (t.code == code)
      text = t.text;
  // buf must have room for 33 bytes. The size is fixed here and not passed in, so callers have to
  // keep to it.
  snprintf(buf, 33, "%s", text);
  return buf;
}

// A configured interface version wins over the T-Mobile release, and the default covers the rest,
// a null connector included. The configured text is appended unescaped, so callers pass the
// finished namespace through mms_xml_append.
void connector_append_mm7ns(const connector_t *connector, vbuf_t *buf)
{
  if (buf == nullptr)
    return;
  vbuf_append(buf, MM7_NAMESPACE_BASE);
  if (connector != nullptr && nonempty(connector->interfaceversion_str))
    vbuf_append(buf, connector->interfaceversion_str);
  else if (connector != nullptr && connector->protocol == PROTOCOL_MM7 &&
           connector->subprotocol == SUBPROTOCOL_TMOBILE)
    vbuf_append(buf, MM7_TMOBILE_RELEASE);
  else
    vbuf_append(buf, MM7_DEFAULT_RELEASE);
}

void mms_set_boundary(vbuf_t *buf, const char *def)
{
  if (buf == nullptr)
    return;
  vbuf_init(buf);
  // A given boundary is used word for word. It must not occur inside the parts, which this code
  // does not check.
  if (def != nullptr) {
    vbuf_append(buf, def);
    return;
  }
  // Process id and random number together make a clash with the content, or between two processes,
  // unlikely. The result looks like Mark.1234_567890.
  vbuf_append(buf, "Mark.");
  vbuf_appendint(buf, (long)getpid());
  vbuf_appendbyte(buf, '_');
  char number[32];
  snprintf(number, sizeof number, "%llu", (unsigned long long)(unsigned long)ssl_random());
  vbuf_append(buf, number);
}

// Builds the SOAP document as text, wraps it with the MMS parts in a multipart/related tree and
// has mime_encodetree fill headers and body. Returns -1 when headers, body or mms is missing,
// otherwise the result of the encoder.
int mms_encodesoap(connectorchild_t *cc, vbuf_t *headers, vbuf_t *body, mms_t *mms, const char *subject,
                   const char *sourceaddr, const char *destaddr)
{
  if (headers == nullptr || body == nullptr || mms == nullptr)
    return -1;
  connector_t *c = mms_connector(cc);
  QE *qe = mms->qe;
  // The same name is used for the opening and the closing tag of the request, so the document
  // stays well formed in both directions.
  const char *request = c != nullptr && c->smscop == 2 ? "DeliverReq" : "SubmitReq";
  const bool tmobile = c != nullptr && c->subprotocol == SUBPROTOCOL_TMOBILE;
  vbuf_t ns, doc;
  vbuf_init0(&ns);
  vbuf_init3(&doc, 2048, 0);
  connector_append_mm7ns(c, &ns);
  // The id serves both as TransactionID and in the name of the top MIME part. Without a queue
  // entry it is empty and both are still written.
  const char *id = qe != nullptr ? qe_id_s(qe) : "";

  vbuf_append(&doc, "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n");
  vbuf_append(&doc, "<env:Envelope xmlns:env=\"http://schemas.xmlsoap.org/soap/envelope/\"");
  vbuf_append(&doc, " xmlns:xsd=\"http://www.w3.org/2001/XMLSchema\"");
  vbuf_append(&doc, " xmlns:xsi=\"http://www.w3.org/2001/XMLSchema-instance\"");
  vbuf_append(&doc, ">\n");
  vbuf_append(&doc, "  <env:Header>\n");
  // T-Mobile gets the element in a default namespace and without xsi:type. Other connectors get
  // the ns1 prefix with the type.
  if (tmobile) {
    vbuf_append(&doc, "   <TransactionID env:mustUnderstand=\"1\" env:encodingStyle=\"\" xmlns=\"");
    mms_xml_append(&doc, ns.ptr);
    vbuf_append(&doc, "\">");
    mms_xml_append(&doc, id);
    vbuf_append(&doc, "</TransactionID>\n");
  } else {
    vbuf_append(&doc, "   <ns1:TransactionID env:mustUnderstand=\"1\" env:encodingStyle=\"\" xsi:type=\"xsd:string\""
                      " xmlns:ns1=\"");
    mms_xml_append(&doc, ns.ptr);
    vbuf_append(&doc, "\">");
    mms_xml_append(&doc, id);
    vbuf_append(&doc, "</ns1:TransactionID>\n");
  }
  vbuf_append(&doc, "  </env:Header>\n");
  vbuf_append(&doc, "  <env:Body>\n");
  vbuf_append(&doc, "    <");
  vbuf_append(&doc, request);
  vbuf_append(&doc, " xmlns=\"");
  mms_xml_append(&doc, ns.ptr);
  vbuf_append(&doc, "\">\n");
  vbuf_append(&doc, "      <MM7Version>5.3.0</MM7Version>\n");

  if (const char *relay = qe_option_get(qe, YRP_KEY_MMS_RELAY_SERVER_ID)) {
    vbuf_append(&doc, "      <MMSRelayServerID>");
    mms_xml_append(&doc, relay);
    vbuf_append(&doc, "</MMSRelayServerID>\n");
  }

  const char *vaspid = c != nullptr ? c->vaspid : nullptr;
  const char *vasid = c != nullptr ? c->vasid : nullptr;
  const char *sender = c != nullptr ? connector_option_get(c, YRP_KEY_SENDERADDRESS) : nullptr;
  // The enclosing element is written only if at least one of the four values will fill it.
  if (nonempty(vaspid) || nonempty(vasid) || nonempty(sender) || nonempty(sourceaddr)) {
    vbuf_append(&doc, "      <SenderIdentification>\n");
    if (nonempty(vaspid)) {
      vbuf_append(&doc, "        <VASPID>");
      mms_xml_append(&doc, vaspid);
      vbuf_append(&doc, "</VASPID>\n");
    }
    if (nonempty(vasid)) {
      vbuf_append(&doc, "        <VASID>");
      mms_xml_append(&doc, vasid);
      vbuf_append(&doc, "</VASID>\n");
    }
    // The sender address configured for the connector takes precedence, and sourceaddr is used
    // only when there is none.
    if (nonempty(sender)) {
      int len = 0;
      yrp_addrtype_t kind = mms_getaddrtype(sender, &len);
      // A phone number of up to six characters counts as a short code. Only the first len
      // characters, as measured by mms_getaddrtype, are written below.
      const char *k = kind == YRP_ADDRTYPE_PN && len <= 6 ? "ShortCode"
                      : kind == YRP_ADDRTYPE_EMAIL        ? "RFC2822Address"
                                                          : "Number";
      vbuf_append(&doc, "        <SenderAddress><");
      vbuf_append(&doc, k);
      vbuf_append(&doc, ">");
      mms_xml_append2(&doc, sender, len);
      vbuf_append(&doc, "</");
      vbuf_append(&doc, k);
      vbuf_append(&doc, "></SenderAddress>\n");
    } else if (nonempty(sourceaddr)) {
      // The type of number is determined on a copy, so whatever the lookup does to the buffer, the
      // address written below is sourceaddr unchanged.
      vbuf_t src;
      vbuf_init0(&src);
      vbuf_append(&src, sourceaddr);
      int ton = c != nullptr ? connector_getaddrton(c, qe, 0, 1, &src) : -1;
      vbuf_freeptr(&src);
      const char *k = ton == YRP_ADDRTON_SHORTCODE ? "ShortCode" : "Number";
      vbuf_append(&doc, "    <SenderAddress>\n          <");
      vbuf_append(&doc, k);
      vbuf_append(&doc, " displayOnly=\"false\">");
      mms_xml_append(&doc, sourceaddr);
      vbuf_append(&doc, "</");
      vbuf_append(&doc, k);
      vbuf_append(&doc, ">\n        </SenderAddress>\n");
    }
    vbuf_append(&doc, "      </SenderIdentification>\n");
  }

  vbuf_append(&doc, "      <Recipients>\n");
  vbuf_append(&doc, "        <To>\n");
  // An @ alone decides for a mail address. Anything else goes out as a number, and a null destaddr
  // gives an empty Number element.
  if (destaddr != nullptr && strchr(destaddr, '@') != nullptr) {
    vbuf_append(&doc, "          <RFC2822Address>");
    mms_xml_append(&doc, destaddr);
    vbuf_append(&doc, "</RFC2822Address>\n");
  } else {
    vbuf_append(&doc, "      <Number displayOnly=\"false\">");
    mms_xml_append(&doc, destaddr);
    vbuf_append(&doc, "</Number>\n");
  }
  vbuf_append(&doc, "        </To>\n");
  if (!tmobile)
    vbuf_append(&doc, "        <Cc/>\n        <Bcc/>\n");
  vbuf_append(&doc, "      </Recipients>\n");

  // ts is kept for the expiry date below, so an absolute expiry counts from the same moment the
  // TimeStamp shows. A missing or non-positive value falls back to the current time.
  time_t ts = (time_t)qe_option_getint64(qe, YRP_KEY_SENDERTS, 0);
  if (ts <= 0)
    ts = xgetsecs2(__func__);
  vbuf_append(&doc, "    <TimeStamp>");
  mms_append_utc(&doc, ts);
  vbuf_append(&doc, ".000Z</TimeStamp>\n");

  // The delivery time is left out when the connector has CONNF_USEDELTIME set. The default of -1
  // marks an entry without one.
  if ((connector_getflags(c, 0) & CONNF_USEDELTIME) == 0) {
    int64_t deltime = qe_option_gettime(qe, YRP_KEY_DELTIME, -1);
    if (deltime >= 0) {
      vbuf_append(&doc, "      <EarliestDeliveryTime>");
      mms_append_utc(&doc, (time_t)deltime);
      vbuf_append(&doc, "Z</EarliestDeliveryTime>\n");
    }
  }
  int vp = validity_of(c, qe);
  if (vp > 0) {
    vbuf_append(&doc, "      <ExpiryDate>");
    // Short validities go out as a duration, long ones as a date. 3600 gives PT1H, while 2592000
    // gives the time stamp plus 30 days.
    if (vp > MM7_LONGEST_DURATION) {
      mms_append_utc(&doc, ts + vp);
      vbuf_appendbyte(&doc, 'Z');
    } else {
      append_duration(&doc, vp);
    }
    vbuf_append(&doc, "</ExpiryDate>\n");
  }
  vbuf_append(&doc, "      <DeliveryReport>false</DeliveryReport>\n");
  vbuf_append(&doc, "  <ReadReply>false</ReadReply>\n");
  // 0x81, normal priority, is left out. The range test also guards the table index: 0x82 selects
  // entry 2, and an unset or unknown value writes nothing.
  if (mms->priority != 0x81 && mms->priority >= 0x80 && mms->priority < 0x80 + MMS_NPRIORITY) {
    vbuf_append(&doc, "      <Priority>");
    mms_xml_append(&doc, mms_priority[mms->priority & 0x7F]);
    vbuf_append(&doc, "</Priority>\n");
  }
  if (subject != nullptr) {
    vbuf_append(&doc, "      <Subject>");
    mms_xml_append(&doc, subject);
    vbuf_append(&doc, "</Subject>\n");
  }
  vbuf_append(&doc, "  <DistributionIndicator>false</DistributionIndicator>\n");
  // The cid must equal the id given to lending_part below, as this is how the receiver finds the
  // MMS content.
  vbuf_append(&doc, "   <Content allowAdaptations=\"true\" href=\"cid:");
  mms_xml_append(&doc, "mmsbody");
  vbuf_append(&doc, "\"/>\n    </");
  vbuf_append(&doc, request);
  vbuf_append(&doc, ">\n  </env:Body>\n");
  vbuf_append(&doc, "</env:Envelope>");

  // The request: the SOAP part and the MMS part in one multipart/related.
  vbuf_t boundary;
  vbuf_init0(&boundary);
  mms_set_boundary(&boundary, c != nullptr ? c->mimeboundary : nullptr);
  std::string mainid = std::string("quz-mm7-") + id;
  mimepart_t *top = mimepart_create(nullptr, mainid.c_str(), nullptr, nullptr, 0);
  top->related_type = xstrdup("text/xml");
  // Names the SOAP part as the root of the multipart. It has to match the id of the part added
  // next, in angle brackets as a Content-ID is written.
  top->related_start = xstrdup("<mm7-submit>");
  mimepart_addpart(top, mimepart_create("text/xml", "mm7-submit", nullptr, doc.ptr, (int)doc.len));
  mimepart_t *content = lending_part(mms, "mmsbody");
  mimepart_addpart(top, content);
  mimeinfo_t info = {0, headers, body, &boundary, cc};
  int rc = mime_encodetree(top, &info);
  // The HTTP fields are added only once the encoding has succeeded, behind those the encoder has
  // written.
  if (rc == 0) {
    vbuf_append(headers, "Accept: application/soap+xml, application/dime, multipart/related, text/*\r\n");
    vbuf_append(headers, "UserAgent: QUZ\r\n");
    vbuf_append(headers, "Cache-Control: no-cache\r\n");
    vbuf_append(headers, "Pragma: no-cache\r\n");
    vbuf_append(headers, "SOAPAction: \"\"\r\n");
  }
  free_lending(top, content, mms);
  vbuf_freeptr(&boundary);
  vbuf_freeptr(&doc);
  vbuf_freeptr(&ns);
  return rc;
}

// type is the kind of request being answered, not of the answer: a deliver request gets a
// DeliverRsp, anything else a SubmitRsp. The document is appended to out, and existing content
// stays.
void mms_encodesoap_submitresp(connectorchild_t *cc, vbuf_t *out, int type, const char *transactionid,
                               const char *messageid, int status, const char *version)
{
  if (out == nullptr)
    return;
  const char *element = type == MMS_TYPE_MM7_DELIVER_REQ ? "DeliverRsp" : "SubmitRsp";
  vbuf_t ns;
  vbuf_init0(&ns);
  connector_append_mm7ns(mms_connector(cc), &ns);
  char text[33];
  mm7_getstatustext(status, text);

  vbuf_append(out, "<?xml version=\"1.0\"?>\n");
  vbuf_append(out, "<env:Envelope xmlns:env=\"http://schemas.xmlsoap.org/soap/envelope/\">\n");
  vbuf_append(out, "  <env:Header>\n");
  vbuf_append(out, "   <mm7:TransactionID\n    xmlns:mm7=\"");
  mms_xml_append(out, ns.ptr);
  vbuf_append(out, "\"\n    env:mustUnderstand=\"1\">");
  // The peer matches the answer to its request by this id, so it is echoed. "0" keeps the element
  // filled when the request had none.
  mms_xml_append(out, transactionid != nullptr ? transactionid : "0");
  vbuf_append(out, "</mm7:TransactionID>\n");
  vbuf_append(out, "  </env:Header>\n");
  vbuf_append(out, "  <env:Body>\n");
  vbuf_append(out, "    <");
  vbuf_append(out, element);
  vbuf_append(out, " xmlns=\"");
  mms_xml_append(out, ns.ptr);
  vbuf_append(out, "\">\n");
  vbuf_append(out, "      <MM7Version>");
  mms_xml_append(out, version != nullptr ? version : "5.6.0");
  vbuf_append(out, "</MM7Version>\n");
  vbuf_append(out, "      <Status>\n");
  vbuf_append(out, "        <StatusCode>");
  vbuf_appendint(out, status);
  vbuf_append(out, "</StatusCode>\n");
  vbuf_append(out, "        <StatusText>");
  mms_xml_append(out, text);
  vbuf_append(out, "</StatusText>\n");
  vbuf_append(out, "      </Status>\n");
  // Only a SubmitRsp carries a message id, so one passed along for a deliver request is ignored.
  if (type != MMS_TYPE_MM7_DELIVER_REQ && messageid != nullptr) {
    vbuf_append(out, "      <MessageID>");
    mms_xml_append(out, messageid);
    vbuf_append(out, "</MessageID>\n");
  }
  vbuf_append(out, "    </");
  vbuf_append(out, element);
  vbuf_append(out, ">\n");
  vbuf_append(out, "  </env:Body>\n");
  vbuf_append(out, "</env:Envelope>");
  vbuf_freeptr(&ns);
}

/* ---- MMS in mail form ----------------------------------------------------------- */

int mms_encodemime(vbuf_t *out, mms_t *mms, const char *boundary)
{
  if (out == nullptr || mms == nullptr)
    return -1;
  vbuf_t base, headers, body;
  vbuf_init0(&base);
  vbuf_init3(&headers, 1024, 0);
  vbuf_init3(&body, 1024, 0);
  mms_set_boundary(&base, boundary);
  mimepart_t *top = lending_part(mms, nullptr);
  mimeinfo_t info = {0, &headers, &body, &base, nullptr};
  int rc = mime_encodetree(top, &info);
  // Header and body are collected separately and joined only on success, so out is untouched when
  // encoding fails. The CRLF between them makes the empty line that ends the header.
  if (rc == 0) {
    vbuf_appendbuf(out, &headers);
    vbuf_append(out, "\r\n");
    vbuf_appendbuf(out, &body);
  }
  free_lending(top, top, mms);
  vbuf_freeptr(&body);
  vbuf_freeptr(&headers);
  vbuf_freeptr(&base);
  return rc;
}

void mms_addrfc822headers(pbuf_t **list, mms_t *mms, const char *sourceaddr)
{
  if (list == nullptr || mms == nullptr)
    return;
  QE *qe = mms->qe;
  rfc822_addfield(list, "Mime-Version", "1.0");
  rfc822_addfield(list, "X-MMS-Message-Type", "m-send-req");
  char version[16];
  // A negative version means none is set and is written as 1.0. The high bit is masked away: 0x92
  // gives (9 & 7) and 2, that is "1.2". mms_decodeheader does the reverse.
  int v = mms->mmsversion < 0 ? 0x90 : mms->mmsversion;
  snprintf(version, sizeof version, "%d.%d", (v >> 4) & 0x07, v & 0x0F);
  rfc822_addfield(list, "X-MMS-MMS-Version", version);
  std::string id = qe != nullptr ? qe_id_s(qe) : "";
  if (id.size() > 79)
    id.resize(79);
  rfc822_addfield(list, "X-MMS-Transaction-ID", id.c_str());
  // Class 0 is written as the first entry, the same as 0x80. Other values outside the table give
  // no field, so the index stays in range.
  if (mms->messageclass == 0)
    rfc822_addfield(list, "X-MMS-Message-Class", mms_class[0]);
  else if (mms->messageclass >= 0x80 && mms->messageclass < 0x80 + MMS_NCLASS)
    rfc822_addfield(list, "X-MMS-Message-Class", mms_class[mms->messageclass & 0x7F]);
  if (const char *subject = qe_option_get(qe, YRP_KEY_SUBJECT))
    rfc822_addfield(list, "Subject", mms_header_value(subject).c_str());
  if (nonempty(sourceaddr)) {
    vbuf_t from;
    vbuf_init0(&from);
    vbuf_append(&from, sourceaddr);
    // Works on a copy, because the address type is added to the buffer and sourceaddr belongs to
    // the caller.
    mms_ensureaddrtype(&from, sourceaddr);
    rfc822_addfield(list, "From", mms_header_value(from.ptr).c_str());
    vbuf_freeptr(&from);
  }
  rfc822_addfield(list, "To", "Undisclosed-recipients");
  if (mms->date > 0) {
    struct tm tm;
    time_t t = mms->date;
    gmtime_r(&t, &tm);
    char date[64];
    snprintf(date, sizeof date, "%04d-%02d-%02dT%02d:%02d:%02dZ", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
             tm.tm_hour, tm.tm_min, tm.tm_sec);
    rfc822_addfield(list, "Date", date);
  }
}

// Takes one header field and stores it in the record. The pointers are untyped, so f must be an
// rfc822_headerfield_t and m an mms_t. Values with no place in the record go to the queue entry
// and are dropped when there is none.
void mms_decodeheader(void *f, void *m)
{
  auto *field = static_cast<rfc822_headerfield_t *>(f);
  auto *mms = static_cast<mms_t *>(m);
  if (field == nullptr || mms == nullptr || field->key == nullptr)
    return;
  const char *key = field->key;
  const char *value = field->value != nullptr ? field->value : "";
  QE *qe = mms->qe;
  if (strcmp(key, "Content-Type") == 0)
    return;
  if (is(key, "From")) {
    kjo_free(mms->from);
    mms->from = xstrdup(value);
  } else if (is(key, "Subject")) {
    if (qe != nullptr)
      qe_option_add(qe, YRP_KEY_SUBJECT, value);
  } else if (is(key, "X-MMS-Message-Class")) {
    mms_setmessageclass_value(mms, value);
  } else if (is(key, "X-MMS-Message-Type")) {
    // Both spellings of a type are accepted, with a dash or a dot before the last word. A value
    // not in the table leaves the type at -1.
    static const struct {
      const char *dash, *dot;
      int type;
    } types[] = {
        {"m-send-req", "m-send.req", 0x80},
        {"m-send-conf", "m-send.conf", 0x81},
        {"m-notification-ind", "m-notification.ind", 0x82},
        {"m-notifyresp-ind", "m-notifyresp.ind", 0x83},
        {"m-retrieve-conf", "m-retrieve.conf", 0x84},
        {"m-acknowledge-ind", "m-acknowledge.ind", 0x85},
        {"m-delivery-ind", "m-delivery.ind", 0x86},
    };
    mms->messagetype = -1;
    for (const auto &t : types)
      if (is(value, t.dash) || is(value, t.dot))
        mms->messagetype = t.type;
  } else if (is(key, "X-MMS-MMS-Version")) {
    if (strcmp(value, "1.0") == 0) {
      mms->mmsversion = 0x90;
    } else {
      long major = strtol(value, nullptr, 10), minor = 0;
      if (const char *dot = strchr(value, '.'))
        minor = strtol(dot + 1, nullptr, 10);
      // Major and minor go into one byte below the high bit: "1.3" gives 0x80 + 16 + 3 = 0x93.
      // Without a dot the minor number is 0.
      mms->mmsversion = 0x80 + 16 * (int)(major & 0x0F) + (int)(minor & 0x0F);
    }
  } else if (is(key, "X-MMS-Priority")) {
    // Any other word leaves the priority as it was.
    if (is(value, "low"))
      mms_setpriority(mms, 0x80);
    else if (is(value, "normal"))
      mms_setpriority(mms, 0x81);
    else if (is(value, "high"))
      mms_setpriority(mms, 0x82);
  } else if (is(key, "X-MMS-Read-Reply")) {
    if (is(value, "yes"))
      mms_setreadreply(mms, 0x80);
  } else if (is(key, "X-MMS-Transaction-ID")) {
    kjo_free(mms->transactionid);
    mms->transactionid = xstrdup(value);
  } else if (is(key, "X-Wap-Application-Id")) {
    if (qe != nullptr)
      qe_option_replace(qe, YRP_KEY_WAPAPPLICATION, value);
  } else if (is(key, "X-MMS-Expiry")) {
    if (mms->transporttype == MMS_TYPE_PAP_PUSH || qe == nullptr)
      return;
    time_t t = mm7_parsedate(value);
    if (t != 0) {
      // The field holds a point in time but the queue entry wants seconds from now, so a date one
      // hour ahead is stored as 3600 and a past one as a negative number. The difference is formed
      // in 64 bits and then clamped to the range of int.
      int64_t vp = (int64_t)t - xgetsecs2(__func__);
      qe_option_replaceint(qe, YRP_KEY_VP, vp > INT_MAX ? INT_MAX : vp < INT_MIN ? INT_MIN : (int)vp);
    }
  } else {
    xlog(XF_GENERAL + XL_DEBUG2, "%s: Ignoring header %s\n", __func__, key);
  }
}

// Reads a mail date such as "Wed, 01 Jan 2025 12:00:00 +0100", which gives 11:00:00 UTC. Returns 0
// when it cannot be read, so callers take 0 as no date.
time_t mm7_parsedate(const char *text)
{
  if (text == nullptr)
    return 0;
  char weekday[11], month[11], zone[21];
  int day, year, hour, minute, second;
  // The field widths are one less than the arrays, leaving room for the NUL. All eight fields are
  // required, the zone included. The weekday is read but not compared with the date.
  if (sscanf(text, "%10[^,], %d %10s %d %d:%d:%d %20s", weekday, &day, month, &year, &hour, &minute, &second,
             zone) < 8)
    return 0;
  static const char *const months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                       "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  int mon = 0;
  for (int i = 0; i < 12; i++)
    if (strcasecmp(month, months[i]) == 0)
      mon = i;
  /* Fields out of their ranges are normalised by the conversion; values
   * that could overflow it are refused. */
  if (year < 1 || year > 9999 || day < -100000 || day > 100000 || hour < -100000 || hour > 100000 ||
      minute < -100000 || minute > 100000 || second < -100000 || second > 100000)
    return 0;
  struct tm tm = {};
  tm.tm_year = year - 1900;
  tm.tm_mon = mon;
  tm.tm_mday = day;
  tm.tm_hour = hour;
  tm.tm_min = minute;
  tm.tm_sec = second;
  // timegm takes the fields as UTC regardless of the server's zone. The offset counts east as
  // positive, so subtracting it gives the true UTC time.
  return timegm(&tm) - zone_offset(zone);
}
