/*
 * mmsserver.cpp - MMS, WAP pushes and MMS reports that reach an incoming
 * MM1, EAIF, MM7, PAP or CMG-PAP connector over HTTP POST.
 *
 * One request is processed completely on the instance thread of its
 * connection: the sender is authenticated when the connector asks for
 * it, the body is decoded into an MMS record tied to a new queue entry,
 * its recipients become one entry each (or one entry with extra
 * destinations) for the engine's intake, and the protocol's answer is
 * written into the request.
 *
 * A submission is all or nothing as far as this module decides: every
 * recipient is formatted, given its addresses and passed by the plugins
 * before the first entry goes to the intake, so one refused recipient
 * leaves nothing submitted. The intake's own answer for each entry is
 * looked at as well, and a refusal there fails the request.
 *
 * Ownership: the prepared entry and its record live until they are
 * handed over. The entry of the last recipient (with the record it owns)
 * passes to the intake, copies pass the same way; a record detached from
 * its entry is released here; every entry that is not handed over is
 * released here.
 */
#include "mms.h"
#include "mms_util.h"
#include "accessuser.h"
#include "connector.h"
#include "dlrtype.h"
#include "http.h"
#include "message.h"
#include "recode.h"
#include "qe_db.h"
#include "queuetype.h"
#include "throttle.h"
#include "wsp.h"
#include "xlog.h"

#include <strings.h>

#include <climits>
#include <cstring>
#include <string>
#include <vector>

namespace {

/* Reply codes of the protocols. */
constexpr int kMm7Success = 1000;
constexpr int kMm7Restricted = 2001;
constexpr int kMm7AddressError = 2002;
constexpr int kMm7ContentRefused = 2004;
constexpr int kMm7FormatCorrupt = 2007;
constexpr int kMm7Unsupported = 4003;
constexpr int kPapOk = 1000;
constexpr int kPapAccepted = 1001;
constexpr int kPapBadRequest = 2000;
constexpr int kPapForbidden = 2001;
constexpr int kPapAddressError = 2002;
constexpr int kPapNotImplemented = 3001;
constexpr int kPapVersion = 3002;
constexpr int kMm1Ok = 0x80;
constexpr int kMm1Refused = 0x82;

/* Body kinds of PAP content. */
constexpr int kBodyMms = 0x80;
// mms_bodytype returns these kinds and the MMS message types through the same int, and decodepap
// compares that one result with both groups, so a new kind must not take the value of a message
// type handled there.
constexpr int kBodySl = 160;
constexpr int kBodySi = 161;
constexpr int kBodyWbxml = 162;

/* The state of one submission. */
struct ccqe_t {
  connectorchild_t *cc = nullptr;
  // The prepared entry while it still belongs to the submission. Whoever takes it sets this to
  // NULL at once, so mms_submit can release whatever is left here without freeing an entry twice.
  QE *qe = nullptr;
  // Borrowed: the destructor leaves the record alone, because it belongs either to the entry or to
  // the caller of mms_submit.
  mms_t *mms = nullptr;
  // Owned copies of the recipients, released by the destructor. They outlive the entries, so log
  // lines written after a hand-over read the address from here.
  std::vector<address_t *> dests;
  // Starts at 1 and is cleared by the first refusal; nothing sets it back, so a later success
  // cannot hide an earlier failure.
  int allok = 1;
  // Recipients not yet handed over. mms_submit sets it to the number of accepted addresses and
  // checks the credits against it; the submit functions then count it down.
  int destno = 0;
  vbuf_t sourceaddr;
  ccqe_t() { vbuf_init0(&sourceaddr); }
  ~ccqe_t()
  {
    for (address_t *a : dests)
      address_free(a);
    vbuf_freeptr(&sourceaddr);
  }
  // A copy would hold the same address pointers and both destructors would free them.
  ccqe_t(const ccqe_t &) = delete;
  ccqe_t &operator=(const ccqe_t &) = delete;
};

int protocol_of(const connectorchild_t *cc)
{
  connector_t *c = mms_connector(cc);
  return c != nullptr ? mms_connector_protocol(c) : 0;
}

bool is_pap(int protocol)
{
  return protocol == PROTOCOL_PAP || protocol == PROTOCOL_CMGPAP;
}

// Reduces a Content-Type value to its bare type: " application/xml ; charset=utf-8" gives
// "application/xml". NULL or blanks give an empty string. The letter case is kept, so the result
// has to be compared without regard to case.
std::string media_type(const char *value)
{
  std::string t = value != nullptr ? value : "";
  size_t semi = t.find(';');
  if (semi != std::string::npos)
    t.resize(semi);
  while (!t.empty() && (t.back() == ' ' || t.back() == '\t'))
    t.pop_back();
  size_t start = t.find_first_not_of(" \t");
  return start == std::string::npos ? std::string() : t.substr(start);
}

/* Cuts a buffer to len bytes (0 empties it). */
void cut(vbuf_t *buf, int len)
{
  // Shortens but never lengthens: with 10 bytes held, len 4 keeps four and len 12 changes nothing.
  // A negative len counts as 0. The test for NULL text comes first because the cut position is
  // computed from that pointer.
  if (buf != nullptr && vbuf_tostring(buf) != nullptr && len < vbuf_length(buf))
    vbuf_truncateat(buf, vbuf_tostring(buf) + (len < 0 ? 0 : len));
}

bool equal_nocase(const char *a, const char *b)
{
  return a != nullptr && b != nullptr && strcasecmp(a, b) == 0;
}

// Gives the value in place, not a copy, so it can be used only as long as the request's header
// list exists. NULL means that the field is absent.
const char *header_value(const http_request_t *request, const char *name)
{
  rfc822_headerfield_t *f = rfc822_findheader(request->headers, name);
  return f != nullptr ? f->value : nullptr;
}

/* The text "Content-Type: value\r\n\r\n" + body + "\r\n" that the MIME
 * parser reads as one entity. */
std::string mime_text(const char *name, const char *value, const char *body, int len)
{
  std::string text;
  // Room for the body and a generous header in one allocation; a longer header value still fits,
  // since the string grows when it must.
  text.reserve((size_t)len + 32768);
  text += name;
  text += ": ";
  text += value;
  text += "\r\n\r\n";
  // Appended by length and not as a C string, because binary parts may contain zero bytes.
  text.append(body, (size_t)len);
  text += "\r\n";
  return text;
}

/* The body of a part (a leaf: itself; a multipart: its sub-parts) as the
 * list mms_encodebody takes. */
int encode_content(const mimepart_t *content, QE *qe)
{
  if (content->parts != nullptr)
    return mms_encodebody(content->parts, qe);
  pbuf_t one;
  // The list only borrows the part. It still belongs to the parsed mail, which the decoders free
  // after encoding, so destroying this list has to leave the part alone.
  pbuf_init(&one, 1, 8, reinterpret_cast<pbuf_func_free_t>(-1));
  pbuf_append(&one, const_cast<mimepart_t *>(content));
  int n = mms_encodebody(&one, qe);
  pbuf_destroy(&one);
  return n;
}

/* A reason phrase made of the decoder's text: printable ASCII only, so it
 * can never end the status line early. */
char *reason_phrase(const vbuf_t *text)
{
  // Bytes outside 0x20 to 0x7E become spaces, one for one: "Bad\r\nX" turns into "Bad", two spaces
  // and "X". At most 200 characters are kept. The result is a heap copy, which the request holds
  // as its statusline.
  std::string out;
  const char *s = vbuf_notnull(text);
  for (int i = 0; i < vbuf_length(text) && out.size() < 200; i++)
    out += (s[i] >= 0x20 && s[i] < 0x7F) ? s[i] : ' ';
  return xstrdup(out.c_str());
}

// Turns on delivery reports for the entry and stores where they go. The two options are set
// together; without a URL neither is touched, so what the entry already says about reports stays.
void set_dlr_address(QE *qe, const char *dlrurl)
{
  if (dlrurl == nullptr || dlrurl[0] == '\0')
    return;
  qe_option_replaceint(qe, YRP_KEY_DLR, 1);
  qe_option_replace(qe, YRP_KEY_DLRADDRESS, dlrurl);
}

/* Whether a binary multipart body is complete: its part count, then
 * that many parts whose header and data lie within the body and end
 * exactly at its end. */
bool body_complete(const vbuf_t *body)
{
  // Example: the bytes 01 02 03 followed by five more say one part, a header of 2 and data of 3.
  // Since 2 + 3 does not exceed the 5 bytes left, the position moves to the end and the body is
  // complete. With four bytes following it is refused as cut, with six as having something left
  // over. A single 00, no parts and nothing behind, passes.
  if (vbuf_length(body) == 0)
    return false;
  const auto *p = reinterpret_cast<const unsigned char *>(vbuf_notnull(body));
  const unsigned char *end = p + vbuf_length(body);
  int64_t count = wap_decode_varint(&p, end);
  if (count < 0)
    return false;
  for (int64_t i = 0; i < count; i++) {
    int64_t headlen = wap_decode_varint(&p, end);
    // The data length is read only after a good header length; after a failed read the position
    // could not be relied on. Both lengths stand in front of the header and data they describe.
    int64_t datalen = headlen >= 0 ? wap_decode_varint(&p, end) : -1;
    // The sum is compared with the bytes that remain before the position is moved, so the position
    // never passes the end.
    if (headlen < 0 || datalen < 0 || headlen + datalen > end - p)
      return false;
    p += headlen + datalen;
  }
  return p == end;
}

/* ---- submission -------------------------------------------------------- */

/* Whether a record is an MM1 PDU that a handset takes by WAP push: a
 * notification of a message to fetch, or a delivery report. */
bool pushed_to_handset(const mms_t *mms)
{
  return mms->messagetype == MMS_TYPE_NOTIFICATION_IND || mms->messagetype == MMS_TYPE_DELIVERY_IND;
}

/* Makes the body of a WAP push recipient's entry the push a handset's MMS
 * user agent reads: the MM1 PDU behind a WSP push header of the MMS content
 * type, addressed to that agent (X-Wap-Application-Id
 * x-wap-application:mms.ua). The PDU is the one received when the entry
 * holds it (a push proxy's content), else it is written from the entry,
 * with the recipient's number as its To. */
void wrap_in_push(ccqe_t *s, QE *entry, const address_t *addr)
{
  // The PDU is gathered in a buffer of its own first, since the entry's message is the source of
  // it and is also what gets replaced at the end.
  int len = 0;
  const char *message = qe_option_get2(entry, YRP_KEY_MESSAGE, &len);
  vbuf_t pdu;
  vbuf_init0(&pdu);
  const auto *bytes = reinterpret_cast<const unsigned char *>(message);
  // Both leading bytes must match: the message type field, then the very type the record has.
  // Content of another kind, or shorter than two bytes, does not count as the received PDU and a
  // new one is encoded.
  if (message != nullptr && len >= 2 && bytes[0] == (0x80 | MMS_FIELD_MESSAGE_TYPE) &&
      bytes[1] == s->mms->messagetype) {
    vbuf_append2(&pdu, message, len);
  } else {
    // The subtype tells mms_encode which PDU to write, as it does for the reply that mms_process
    // builds. The old message is removed so that it does not remain beside the newly encoded form.
    qe_option_replaceint(entry, YRP_KEY_MSGSUBTYPE, s->mms->messagetype);
    qe_option_delete(entry, YRP_KEY_MESSAGE);
    mms_encode(&pdu, s->cc, entry, nullptr, vbuf_notnull(&s->sourceaddr), vbuf_notnull(&addr->formatted));
  }
  static const unsigned char to_mms_agent[] = {0xAF, 0x84};
  vbuf_t push;
  vbuf_init0(&push);
  // The push transaction id is one byte, so the low eight bits of the entry's id are used: 0x1234
  // gives 0x34. Ids that differ by a multiple of 256 share a value.
  wsp_buildheader_push(&push, qe_id_i(entry) & 0xFF, WSP_CT_APPL_MMS, nullptr, 0, nullptr,
                       (int)sizeof to_mms_agent, to_mms_agent);
  vbuf_appendbuf(&push, &pdu);
  qe_option_replace2(entry, YRP_KEY_MESSAGE, vbuf_notnull(&push), vbuf_length(&push));
  CCLOG_OPT_AS("mms_submitone", XF_GENERAL, s->cc, XL_DEBUG, "%s as a WAP push of %d bytes",
               mms_type[s->mms->messagetype & 0x7F], vbuf_length(&push));
  vbuf_freeptr(&push);
  vbuf_freeptr(&pdu);
}

/* One entry made ready for one recipient, or NULL when the recipient was
 * refused (the entry is then released). */
QE *prepare_one(ccqe_t *s, address_t *addr, bool last)
{
  connectorchild_t *cc = s->cc;
  // The last recipient gets the original entry and the others get duplicates. The call with last
  // set therefore has to come after all the others: once it has run, s->qe is NULL and there is
  // nothing left to duplicate.
  QE *entry = last ? s->qe : qe_duplicate(s->qe);
  if (last)
    s->qe = nullptr;
  if (entry == nullptr)
    return nullptr;
  CCLOG_OPT_AS("mms_submitone", XF_GENERAL, cc, XL_DEBUG, "Inserting qe with address %.*s and type %d",
               vbuf_length(&addr->formatted), vbuf_notnull(&addr->formatted), addr->msgtype);
  // Each recipient gets fresh copies of both addresses. Whatever the connector does with these
  // buffers, the sender shared by all recipients and the formatted address used in the log lines
  // below stay as they were.
  vbuf_t source, dest;
  vbuf_init0(&source);
  vbuf_init0(&dest);
  vbuf_appendbuf(&source, &s->sourceaddr);
  vbuf_appendbuf(&dest, &addr->formatted);
  int rc = connector_setformattedaddresses(cc, entry, &source, &dest);
  vbuf_freeptr(&source);
  vbuf_freeptr(&dest);
  if (rc != 0) {
    CCLOG_OPT_AS("mms_submitone", XF_GENERAL, cc, XL_INFO, "address %.*s refused (%d)", vbuf_length(&addr->formatted),
                 vbuf_notnull(&addr->formatted), rc);
    qe_free2(entry, 0);
    return nullptr;
  }
  // The plugins run once the addresses are in place, so they judge the entry with its sender and
  // recipient set. Any result but 0 refuses the recipient, and through mms_submit_each the whole
  // submission.
  rc = connector_plugin(cc, 1, entry, nullptr);
  if (rc != 0) {
    CCLOG_OPT_AS("mms_submitone", XF_GENERAL, cc, XL_INFO, "a plugin refused %.*s (%d)", vbuf_length(&addr->formatted),
                 vbuf_notnull(&addr->formatted), rc);
    qe_free2(entry, 0);
    return nullptr;
  }
  // Keeps the recipient exactly as the request gave it, with a "wappush=" prefix if there was one,
  // beside the formatted address set above.
  qe_option_replace2(entry, YRP_KEY_MMSDESTADDR, vbuf_notnull(&addr->orig), vbuf_length(&addr->orig));
  if (addr->addrtype != YRP_ADDRTYPE_NONE)
    qe_option_replaceint(entry, YRP_KEY_DESTADDRTYPE, addr->addrtype);
  // A type from the recipient's prefix overrides the entry's. With -1 the entry's own type is read
  // back into the address instead, and hand_over depends on that: a PAP result notification marks
  // its entry as a report in mms_process, and this is how the mark gets to the branch that treats
  // reports apart.
  if (addr->msgtype != -1)
    qe_option_replaceint(entry, YRP_KEY_MSGTYPE, addr->msgtype);
  else
    addr->msgtype = qe_option_getint(entry, YRP_KEY_MSGTYPE, YRP_MSGTYPE_NORMAL);
  // Tested after the type is settled, so it covers both a "wappush=" prefix and a type set on the
  // entry. SI, SL and settings documents do not get here: mms_parse_wap has already made them a
  // push, and their record is a PAP push, not an MM1 type.
  if (addr->msgtype == YRP_MSGTYPE_WAPPUSH && pushed_to_handset(s->mms))
    wrap_in_push(s, entry, addr);
  CCLOG_OPT_AS("mms_submitone", XF_GENERAL, cc, XL_DEBUG2, "Message has type %d", addr->msgtype);
  return entry;
}

/* Hands one prepared entry on: a report to the report matcher, anything
 * else to the intake. 0, or the intake's refusal (for a report: its entry
 * could not be stored, and the record stays for the report sent again). */
int hand_over(ccqe_t *s, QE *entry, address_t *addr)
{
  connectorchild_t *cc = s->cc;
  // Runs before each entry that mms_submit_each hands on, reports included; mms_submit_multi calls
  // it once for its single entry.
  throttle_control_cc(cc);
  if (addr->msgtype == YRP_MSGTYPE_DLR) {
    int rc = 0;
    dlrinfo_t *info = dlrinfo_create();
    if (info != nullptr) {
      // The report is built from the record: its status, and its push id as the keyword. The
      // record has to be alive here, which is why mms_process detaches it from the entry of a
      // result notification before submitting.
      info->status = static_cast<yrp_status_t>(s->mms->status);
      vbuf_append(&info->keyword, s->mms->pushid != nullptr ? s->mms->pushid : "");
      rc = dlr_extract_and_send(cc, vbuf_notnull(&s->sourceaddr), vbuf_notnull(&addr->formatted), info, nullptr);
    }
    // The entry of a report is never given to the intake. It served to carry the addresses through
    // formatting and the plugins, and ends here whether or not the report was stored.
    qe_free2(entry, 0);
    if (rc < 0) {
      CCLOG_OPT_AS("mms_submitone", XF_GENERAL, cc, XL_INFO, "the report for %.*s could not be stored",
                   vbuf_length(&addr->formatted), vbuf_notnull(&addr->formatted));
      return -1;
    }
    return 0;
  }
  // The intake takes the entry over whatever its answer.
  int rc = connector_handle_received(cc, entry, nullptr);
  // The entry is gone by now, so the log line takes the recipient from the address.
  if (rc != 0)
    CCLOG_OPT_AS("mms_submitone", XF_GENERAL, cc, XL_INFO, "the intake refused the entry for %.*s (%d)",
                 vbuf_length(&addr->formatted), vbuf_notnull(&addr->formatted), rc);
  return rc;
}

// Turns one recipient text into an address_t in s->dests. For "wappush=12345" orig keeps the whole
// text, the type becomes WAP push, and formatting starts from "12345". mms_submit ignores the
// return value and looks at allok, which a refused address clears; a NULL text returns -1 without
// clearing it.
int mms_fixdestaddr(ccqe_t *s, const char *text)
{
  if (text == nullptr)
    return -1;
  address_t *addr = address_create();
  vbuf_append(&addr->orig, text);
  const char *p = text;
  if (strncasecmp(p, "wappush=", 8) == 0) {
    addr->msgtype = YRP_MSGTYPE_WAPPUSH;
    p += 8;
  }
  // len receives how many bytes belong to the address itself; what follows them in the text is
  // left out of the formatted address.
  int len = 0;
  addr->addrtype = mms_getaddrtype(p, &len);
  vbuf_append2(&addr->formatted, p, len);
  // Without a prefix the address is formatted as one for an MMS, but addr->msgtype stays -1, so
  // prepare_one can still take the type from the entry.
  int rc = connector_formatdest(s->cc, &addr->formatted, addr->msgtype != -1 ? addr->msgtype : YRP_MSGTYPE_MMS);
  if (rc != 0) {
    CCLOG_OPT(s->cc, XL_INFO, "recipient %s refused (%d)", text, rc);
    s->allok = 0;
    // Not in s->dests yet, so the destructor would not find it.
    address_free(addr);
    return -1;
  }
  s->dests.push_back(addr);
  return 0;
}

// Submits one entry per recipient in two passes: all are prepared, then all are handed over. Once
// the intake has an entry it cannot be taken back here, so every check that can refuse a recipient
// beforehand belongs in the first pass. s->dests must not be empty, which mms_submit has made sure
// of.
void mms_submit_each(ccqe_t *s)
{
  const int n = (int)s->dests.size();
  std::vector<QE *> ready;
  for (int i = 0; i < n && s->allok; i++) {
    // With three recipients, 0 and 1 get duplicates and 2 gets the original. If recipient 1 is
    // refused the loop stops, the duplicate for 0 is released below, and the original is still in
    // s->qe for mms_submit to release.
    QE *entry = prepare_one(s, s->dests[i], i == n - 1);
    if (entry == nullptr)
      s->allok = 0;
    else
      ready.push_back(entry);
  }
  if (!s->allok) {
    // One refused recipient refuses them all: nothing is submitted.
    for (QE *entry : ready)
      qe_free2(entry, 0);
    return;
  }
  // A refusal in this pass does not stop it: earlier entries are already gone, so the remaining
  // recipients still get theirs. The submission then counts as failed although part of it was
  // taken.
  for (int i = 0; i < n; i++) {
    if (hand_over(s, ready[(size_t)i], s->dests[(size_t)i]) != 0)
      s->allok = 0;
    s->destno--;
  }
}

// Submits a single entry for all recipients: the first becomes its destination, the others are
// added as extra destinations. Addresses, plugins and intake are each passed once, so a refusal
// concerns the whole submission.
void mms_submit_multi(ccqe_t *s)
{
  connectorchild_t *cc = s->cc;
  QE *qe = s->qe;
  // From here this function is responsible for the entry: each path below either frees it or gives
  // it to the intake.
  s->qe = nullptr;
  throttle_control_cc(cc);
  address_t *first = s->dests.front();
  vbuf_t source, dest;
  vbuf_init0(&source);
  vbuf_init0(&dest);
  vbuf_appendbuf(&source, &s->sourceaddr);
  vbuf_appendbuf(&dest, &first->formatted);
  int rc = connector_setformattedaddresses(cc, qe, &source, &dest);
  vbuf_freeptr(&source);
  vbuf_freeptr(&dest);
  if (rc != 0) {
    qe_free2(qe, 0);
    s->allok = 0;
    return;
  }
  // Starts at 1 because the first recipient is already the destination: for A, B and C, B and C
  // are added here. This is done before the plugins run, so that they see the full list.
  for (size_t i = 1; i < s->dests.size(); i++)
    qe_option_add2(qe, YRP_KEY_EXTRA_DESTADDR, vbuf_notnull(&s->dests[i]->formatted),
                   vbuf_length(&s->dests[i]->formatted));
  rc = connector_plugin(cc, 1, qe, nullptr);
  if (rc != 0) {
    qe_free2(qe, 0);
    s->allok = 0;
    return;
  }
  rc = connector_handle_received(cc, qe, nullptr);
  if (rc != 0) {
    CCLOG_OPT(cc, XL_INFO, "the intake refused the entry (%d)", rc);
    s->allok = 0;
  }
  s->destno = 0;
}

/* ---- requests by protocol --------------------------------------------- */

/* The reason a request is refused with when its multipart body ended
 * before the closing delimiter: what came may be cut anywhere, a part's
 * content too, and is never passed on. */
constexpr char kCutShort[] = "Multipart body without its closing delimiter";

void refuse_cut_short(connectorchild_t *cc, http_request_t *request)
{
  CCLOG_OPT_AS("mms_process", XF_GENERAL, cc, XL_INFO, "%s: refused", kCutShort);
  // The decoders set a success status before they parse, so this has to run after that to take
  // effect. Any earlier status line is released before the new one is stored.
  request->status = HTTP_STATUS_400_BADREQUEST;
  kjo_free(request->statusline);
  request->statusline = xstrdup(kCutShort);
}

/* A record for a document the reader made none for. */
mms_t *record_for(parseinfo_t *info, QE *qe)
{
  // The record is left in info->mms too, so there is one owner at a time: the decoders set that
  // pointer to NULL before clearing info and return the record. A record made here points to the
  // entry, but the entry does not point back; mms_process ties the two together later.
  if (info->mms != nullptr)
    return info->mms;
  mms_t *mms = mms_create();
  mms->qe = qe;
  mms->messagetype = info->messagetype;
  info->mms = mms;
  return mms;
}

} // namespace

extern "C" {

// The atomic load gives a whole value even if another thread stores a new protocol meanwhile.
// mms_process reads it once at the start and uses that value to the end, so decoding and answer
// follow the same protocol. 0 means no connector.
int mms_connector_protocol(connector_t *connector)
{
  return connector != nullptr ? __atomic_load_n(&connector->protocol, __ATOMIC_ACQUIRE) : 0;
}

// Adds "NAME:value" with one space between attributes. A NULL value is left out altogether, while
// an empty one is written as "NAME:", so the dump tells absent from empty.
void mms_appendattrib(vbuf_t *out, const char *name, const char *value)
{
  if (out == nullptr || value == nullptr)
    return;
  if (vbuf_length(out) > 0)
    vbuf_appendbyte(out, ' ');
  vbuf_append(out, name);
  vbuf_appendbyte(out, ':');
  vbuf_append(out, value);
}

// As mms_appendattrib, with -1 as the mark for a value that is not set. 0 to 9 are written in
// decimal and all others in hex: 7 gives "7", 132 gives "0x84".
void mms_appendattrib_int(vbuf_t *out, const char *name, int value)
{
  if (out == nullptr || value == -1)
    return;
  if (vbuf_length(out) > 0)
    vbuf_appendbyte(out, ' ');
  vbuf_append(out, name);
  vbuf_appendbyte(out, ':');
  if (value >= 0 && value < 10) {
    vbuf_appendint(out, value);
  } else {
    char hex[16];
    snprintf(hex, sizeof hex, "0x%x", (unsigned)value);
    vbuf_append(out, hex);
  }
}

void mms_pdudump(connectorchild_t *cc, mms_t *mms)
{
  if (cc == nullptr || mms == nullptr)
    return;
  // A bit mask: 1 writes the dump to the log, 2 to the database, and both may be set. With 0 the
  // text is not built at all.
  int where = connector_logpdu(cc);
  if (where == 0)
    return;
  vbuf_t text;
  vbuf_init3(&text, 4096, 0);
  mms_appendattrib_int(&text, "TYPE", mms->messagetype);
  mms_appendattrib(&text, "PUSHID", mms->pushid);
  mms_appendattrib(&text, "TRANSACTIONID", mms->transactionid);
  if (is_pap(protocol_of(cc))) {
    vbuf_append(&text, " PAPVERSION:");
    vbuf_appendint(&text, mms->papmajor);
    vbuf_appendbyte(&text, '.');
    vbuf_appendint(&text, mms->papminor);
  }
  mms_appendattrib(&text, "FROM", mms->from);
  mms_appendattrib(&text, "CONTENT-LOCATION", mms->contentlocation);
  mms_appendattrib(&text, "MESSAGEID", mms->messageid);
  mms_appendattrib(&text, "EXPIRYDATE", mms->expirydate);
  mms_appendattrib_int(&text, "DLR", mms->dlr);
  // Taken as 32 bits, then as int; mms_appendattrib_int prints it as unsigned again, so 0x80000000
  // appears as such and not as a negative number. 0xffffffff becomes -1 and is left out as not
  // set.
  mms_appendattrib_int(&text, "DATE", (int)(uint32_t)mms->date);
  mms_appendattrib_int(&text, "MESSAGE-CLASS", mms->messageclass);
  mms_appendattrib_int(&text, "MESSAGE-SIZE", (int)(uint32_t)mms->messagesize);
  mms_appendattrib_int(&text, "MESSAGE-TYPE", mms->messagetype);
  mms_appendattrib_int(&text, "MMS-VERSION", mms->mmsversion);
  mms_appendattrib_int(&text, "PRIORITY", mms->priority);
  mms_appendattrib_int(&text, "READ-REPLY", mms->readreply);
  mms_appendattrib_int(&text, "REPORT-ALLOWED", mms->reportallowed);
  mms_appendattrib_int(&text, "RESP-STATUS", mms->respstatus);
  mms_appendattrib_int(&text, "SENDER-VISIBILITY", mms->sendervisibility);
  mms_appendattrib_int(&text, "STATUS", mms->status);
  if (mms->qe != nullptr)
    mms_pdudump_oh(cc, &mms->qe->oh, &text);
  connector_t *c = cc->connector;
  if (where & 1)
    xlog_cb3(connectorchild_logcheck, cc, connector_getname(c), c != nullptr ? &c->rotate_params : nullptr,
             XF_PDU + XL_INFO, "%s Read %s\n", mms_ccname(cc), vbuf_notnull(&text));
  if (where & 2)
    connector_logpdu_db(cc, 1, -1, 0, "", vbuf_notnull(&text));
  vbuf_freeptr(&text);
}

// Sorts a content part by its media type into one of the body kinds, an MMS message type, or -1
// when the type is missing or unknown. For an MMS message it also overwrites mms->messagetype, so
// the caller has to set the type it wants afterwards, as decodepap does.
int mms_bodytype(mimepart_t *part, mms_t *mms)
{
  const char *type = part != nullptr ? part->content_type : nullptr;
  int kind = -1;
  // Remembers which rule matched, for the debug line at the end; the result does not depend on it.
  int line = __LINE__;
  if (type == nullptr) {
    line = __LINE__;
  } else if (equal_nocase(type, "application/vnd.wap.multipart.mixed") ||
             equal_nocase(type, "application/vnd.wap.multipart.related") || equal_nocase(type, "multipart/mixed") ||
             equal_nocase(type, "multipart/related")) {
    kind = kBodyMms;
    line = __LINE__;
  } else if (equal_nocase(type, "application/vnd.wap.mms-message")) {
    // The record may already carry the type of the enclosing document. Resetting it makes sure
    // that a type found after the header fields are decoded comes from them, and that -1 remains
    // when they give none.
    mms->messagetype = -1;
    pbuf_foreach(part->headers, mms_decodeheader, mms);
    const vbuf_t *b = part->body;
    // A type at the start of the PDU wins over the one from the header fields; the fields count
    // only when the body is too short or begins with something else.
    if (vbuf_length(b) > 1 && (unsigned char)vbuf_notnull(b)[0] == (0x80 | MMS_FIELD_MESSAGE_TYPE))
      kind = (unsigned char)vbuf_notnull(b)[1];
    else
      kind = mms->messagetype;
    line = __LINE__;
  } else if (equal_nocase(type, "text/vnd.wap.si")) {
    kind = kBodySi;
    line = __LINE__;
  } else if (equal_nocase(type, "text/vnd.wap.sl")) {
    kind = kBodySl;
    line = __LINE__;
  } else if (equal_nocase(type, "application/vnd.wap.connectivity-wbxml") ||
             equal_nocase(type, "application/vnc.wap.connectivity-wbxml") ||
             equal_nocase(type, "application/x-wap-prov.browser-settings")) {
    kind = kBodyWbxml;
    line = __LINE__;
  }
  xlog(XF_GENERAL + XL_DEBUG2, "%s: %s gives %d (rule at %d)\n", __func__, type != nullptr ? type : "(none)", kind,
       line);
  return kind;
}

// Turns the XML of a WAP document into a compiled push and makes that the entry's message. The
// parsed form is adjusted for the content type, the connector's MAC key and the transaction id
// before wsp_compile runs. Returns 0, or -1 when the document cannot be read or compiled.
int mms_parse_wap(connectorchild_t *cc, QE *qe, mimepart_t *part)
{
  wsp_t *wsp = part != nullptr && part->body != nullptr ? wsp_parsexml(part->body) : nullptr;
  if (wsp == nullptr) {
    CCLOG_OPT(cc, XL_DEBUG, "XML parse failed for this data:\n%.*s", part != nullptr ? vbuf_length(part->body) : 0,
              part != nullptr ? vbuf_notnull(part->body) : "");
    return -1;
  }
  const char *type = part->content_type != nullptr ? part->content_type : "";
  if (strcmp(type, "application/x-wap-prov.browser-settings") == 0) {
    qe_option_replaceint(qe, YRP_KEY_DESTPORT, 49999);
    wsp->wellknown_contenttype = 1;
    wsp->publicid_token = 1;
    cut(&wsp->contenttype, 0);
    vbuf_append(&wsp->contenttype, type);
  }
  // Recipients without a prefix of their own get this type in prepare_one, so they are sent a WAP
  // push and not an MMS.
  qe_option_replaceint(qe, YRP_KEY_MSGTYPE, YRP_MSGTYPE_WAPPUSH);
  if (equal_nocase(type, "application/vnd.wap.connectivity-wbxml") ||
      equal_nocase(type, "application/vnc.wap.connectivity-wbxml")) {
    qe_option_replaceint(qe, YRP_KEY_SOURCEPORT, 2948);
  } else {
    static const char utf8[] = {(char)0x81, (char)0xEA};
    vbuf_append2(&wsp->contenttype_params, utf8, 2);
  }
  connector_t *c = mms_connector(cc);
  // A key configured for the connector replaces the one from the document; without one, the
  // document's key is kept.
  if (c != nullptr && c->wap_mackey != nullptr && c->wap_mackey[0] != '\0') {
    cut(&wsp->mackey, 0);
    vbuf_append(&wsp->mackey, c->wap_mackey);
  }
  // The id has to exist first, because the transaction id is its low byte: 0x1234 gives 0x34.
  qe_db_getid(qe);
  wsp->transactionid = (uint8_t)qe_id_i(qe);
  vbuf_t out;
  vbuf_init0(&out);
  // The entry's message is replaced only after a successful compile. The output buffer and the
  // parsed document are released on either outcome.
  int rc = wsp_compile(wsp, &out);
  if (rc == 0)
    qe_option_replace2(qe, YRP_KEY_MESSAGE, vbuf_notnull(&out), vbuf_length(&out));
  else
    CCLOG_OPT(cc, XL_DEBUG, "the document cannot be compiled");
  vbuf_freeptr(&out);
  wsp_free(wsp);
  return rc == 0 ? 0 : -1;
}

/* mms_decodepap; *cut (when given) tells whether the request was refused
 * because its multipart body ended before its closing delimiter. */
static mms_t *decodepap(connectorchild_t *cc, QE *qe, const char *contenttype, const void *data, int len,
                        int *papstatus, bool *cut)
{
  // A PAP request comes in two forms: a bare XML document, or a multipart whose first part is the
  // XML and whose second is the content. Both end up as xml, xmllen and content, and the rest of
  // the function treats them alike.
  const std::string media = media_type(contenttype);
  mimemail_t *mail = nullptr;
  const char *xml = nullptr;
  int xmllen = 0;
  mimepart_t *content = nullptr;
  // In this form content stays NULL. That suits documents that carry none, such as a result
  // notification; a push sent this way is refused further down.
  if (strcasecmp(media.c_str(), "application/xml") == 0) {
    xml = static_cast<const char *>(data);
    xmllen = len;
  } else {
    // The full header value goes in, not the trimmed media type, since the parser needs its
    // boundary parameter to split the parts.
    std::string text = mime_text("Content-Type", contenttype, static_cast<const char *>(data), len);
    mail = mime_parse2(text.data(), (int)text.size(), 0, YRP_MSGTYPE_MMS, 0, 0, nullptr, 0);
    const char *failure = nullptr;
    mimepart_t *top = mail != nullptr ? static_cast<mimepart_t *>(pbuf_getat(mail->parts, 0)) : nullptr;
    mimepart_t *first = top != nullptr ? static_cast<mimepart_t *>(pbuf_getat(top->parts, 0)) : nullptr;
    if (mail == nullptr)
      failure = "Failed parsing PAP contents";
    else if (top == nullptr)
      failure = "Can't find any contents at all";
    else if (first == nullptr)
      failure = "Can't find any sub entities";
    else if (mail->unclosed > 0)
      failure = kCutShort;
    if (cut != nullptr)
      *cut = mail != nullptr && mail->unclosed > 0;
    if (failure == nullptr && !equal_nocase(first->content_type, "application/xml")) {
      CCLOG_OPT(cc, XL_DEBUG, "First part is %s, not application/xml",
                first->content_type != nullptr ? first->content_type : "(none)");
      // Empty on purpose: the reason has just been logged, so the block below refuses the request
      // without a second log line.
      failure = "";
    }
    if (failure != nullptr) {
      if (failure[0] != '\0')
        CCLOG_OPT(cc, XL_DEBUG, "%s", failure);
      mimemail_free(mail);
      *papstatus = kPapBadRequest;
      return nullptr;
    }
    // xml and content point into the parsed mail, so the mail may be freed only after the content
    // has been put into the entry.
    xml = vbuf_notnull(first->body);
    xmllen = vbuf_length(first->body);
    content = static_cast<mimepart_t *>(pbuf_getat(top->parts, 1));
  }

  parseinfo_t info{};
  info.qe = qe;
  info.papstatus = kPapOk;
  CCLOG_OPT(cc, XL_DEBUG2, "reading the PAP document");
  int rc = mms_parse_xml(xml, xmllen, &info);
  // Versions up to 2.0 pass: 1.9 and 2.0 are taken, 2.1 and 3.0 refused. The version is tested
  // only when the document could be read, so a parse error keeps the reader's own status.
  bool version_refused = rc == 0 && (info.papmajor > 2 || (info.papmajor == 2 && info.papminor > 0));
  if (version_refused)
    CCLOG_OPT(cc, XL_DEBUG, "got PAP version %d.%d, but we only support 2.0", info.papmajor, info.papminor);
  if (rc != 0 || version_refused) {
    CCLOG_OPT(cc, XL_DEBUG2, "could not parse the PAP XML %.*s", xmllen, xml);
    *papstatus = version_refused ? kPapVersion : info.papstatus;
    mms_destroy(info.mms);
    parseinfo_clear(&info);
    mimemail_free(mail);
    return nullptr;
  }
  *papstatus = info.papstatus;
  mms_t *mms = record_for(&info, qe);
  bool keep = true;
  if (info.messagetype == MMS_TYPE_PAP_PUSH) {
    if (content == nullptr) {
      // Nothing to deliver: a push without content is refused, never
      // submitted empty.
      CCLOG_OPT(cc, XL_DEBUG, "push-message without content");
      *papstatus = kPapBadRequest;
      keep = false;
    } else {
      int kind = mms_bodytype(content, mms);
      if (kind == kBodyMms) {
        // Saves the type the record has now, before the content's header fields are decoded into
        // the same record and may change it.
        mms->transporttype = mms->messagetype;
        pbuf_foreach(content->headers, mms_decodeheader, mms);
        // The content's header fields may have set the type; the request
        // stays a push.
        mms->messagetype = MMS_TYPE_PAP_PUSH;
        encode_content(content, qe);
        set_dlr_address(qe, info.dlrurl);
      } else if (kind == MMS_TYPE_NOTIFICATION_IND || kind == MMS_TYPE_DELIVERY_IND) {
        // The content is already a finished PDU, so it becomes the message unchanged. With this
        // type in the record, wrap_in_push recognizes the PDU for a WAP push recipient and puts
        // only the push header in front.
        mms->messagetype = kind;
        qe_option_replace2(qe, YRP_KEY_MESSAGE, vbuf_notnull(content->body), vbuf_length(content->body));
        set_dlr_address(qe, info.dlrurl);
      } else if (kind == kBodySl || kind == kBodySi || kind == kBodyWbxml) {
        mms->messagetype = MMS_TYPE_PAP_PUSH;
        if (mms_parse_wap(cc, qe, content) != 0) {
          *papstatus = kPapBadRequest;
          keep = false;
        }
      } else if (kind == -1) {
        CCLOG_OPT(cc, XL_DEBUG2, "can't find mms entity");
        *papstatus = kPapBadRequest;
        keep = false;
      } else {
        CCLOG_OPT(cc, XL_DEBUG2, "got unsupported message type %02x", kind);
        // The record is still returned: mms_process decides by its type whether the request can go
        // on and answers with the push id taken from it.
        mms->messagetype = kind;
      }
    }
  } else if (info.messagetype == MMS_TYPE_PAP_RESULTNOTIFICATION) {
    mms->messagetype = MMS_TYPE_PAP_RESULTNOTIFICATION;
  } else {
    // The record is kept for the answer as well: mms_process derives the kind of response from
    // this type and returns the push id.
    mms->messagetype = info.messagetype;
    *papstatus = kPapNotImplemented;
  }
  mms->papmajor = info.papmajor;
  mms->papminor = info.papminor;
  // The record passes to the caller, or is destroyed below when it is not kept; info must not hold
  // on to it while it is cleared.
  info.mms = nullptr;
  parseinfo_clear(&info);
  mimemail_free(mail);
  if (!keep) {
    mms_destroy(mms);
    return nullptr;
  }
  CCLOG_OPT(cc, XL_DEBUG, "Got Transaction ID <%s>", mms->transactionid != nullptr ? mms->transactionid : "");
  return mms;
}

// The same decoding for callers without an HTTP request. They get the PAP status, but are not told
// apart whether a refusal came from a body that was cut short.
mms_t *mms_decodepap(connectorchild_t *cc, QE *qe, const char *contenttype, const void *data, int len,
                     int *papstatus)
{
  return decodepap(cc, qe, contenttype, data, len, papstatus, nullptr);
}

mms_t *pap_decode(connectorchild_t *cc, http_request_t *request, QE *qe, int *papstatus)
{
  // Set before decoding because a PAP refusal normally travels in the reply document under this
  // HTTP status. Only a body cut short changes it, to 400, after the decoder has returned.
  request->status = HTTP_STATUS_202_ACCEPTED;
  const char *ctype = header_value(request, "Content-Type");
  if (ctype == nullptr) {
    CCLOG_OPT(cc, XL_DEBUG, "Missing Content-Type: header");
    *papstatus = kPapBadRequest;
    return nullptr;
  }
  bool cut = false;
  mms_t *mms = decodepap(cc, qe, ctype, vbuf_notnull(request->data), vbuf_length(request->data), papstatus, &cut);
  if (cut)
    refuse_cut_short(cc, request);
  return mms;
}

// Reads the SOAP part of a parsed MM7 request and encodes its content part into the entry. NULL
// means that the envelope could not be found or read. A record may also come back with a failing
// *mm7status, so the caller has to look at both. The mail stays the caller's to free.
mms_t *mms_decodesoap(connectorchild_t *cc, QE *qe, mimemail_t *mail, int *mm7status, char **mm7version)
{
  mimepart_t *top = static_cast<mimepart_t *>(pbuf_getat(mail->parts, 0));
  if (top == nullptr) {
    *mm7status = kMm7FormatCorrupt;
    return nullptr;
  }
  mimepart_t *soap = nullptr;
  // The start parameter of a multipart/related names the envelope wherever it stands; without it
  // the first part is taken.
  if (top->related_start != nullptr && top->related_start[0] != '\0')
    soap = mime_findpart(top->parts, top->related_start);
  else
    soap = static_cast<mimepart_t *>(pbuf_getat(top->parts, 0));
  if (soap == nullptr || soap->body == nullptr) {
    CCLOG_OPT(cc, XL_DEBUG2, "Can't find start entity %s", top->related_start != nullptr ? top->related_start : "");
    *mm7status = kMm7ContentRefused;
    return nullptr;
  }
  parseinfo_t info{};
  info.qe = qe;
  info.mm7status = kMm7Success;
  if (mms_parse_xml(vbuf_notnull(soap->body), vbuf_length(soap->body), &info) != 0) {
    // A document that could not be read is never answered as a success.
    *mm7status = info.mm7status == kMm7Success ? kMm7FormatCorrupt : info.mm7status;
    mms_destroy(info.mms);
    parseinfo_clear(&info);
    return nullptr;
  }
  *mm7status = info.mm7status;
  mms_t *mms = record_for(&info, qe);
  if (info.messagetype == MMS_TYPE_SEND_REQ || info.messagetype == MMS_TYPE_MM7_DELIVER_REQ) {
    // The content is looked up by the id the envelope gives, then by name. Without either, it is
    // the other part when there are exactly two: for content and envelope in that order it is part
    // 0, for envelope and content part 1. With three parts the choice would be a guess, so none is
    // taken.
    mimepart_t *content = nullptr;
    if (info.contentid != nullptr)
      content = mime_findpart(top->parts, info.contentid);
    else if (info.contentname != nullptr)
      content = mime_findpart(top->parts, info.contentname);
    else if (pbuf_size(top->parts) == 2) {
      content = static_cast<mimepart_t *>(pbuf_getat(top->parts, 0));
      if (content == soap)
        content = static_cast<mimepart_t *>(pbuf_getat(top->parts, 1));
    }
    // A reference that leads back to the envelope counts as no content, so the SOAP document is
    // never delivered as the message.
    if (content == soap)
      content = nullptr;
    if (content != nullptr) {
      encode_content(content, qe);
      CCLOG_OPT(cc, XL_DEBUG, "Saving transaction id <%s>", mms->transactionid != nullptr ? mms->transactionid : "");
    } else {
      if (info.contentid != nullptr || info.contentname != nullptr)
        CCLOG_OPT(cc, XL_DEBUG2, "Can't find mms entity %s",
                  info.contentid != nullptr ? info.contentid : info.contentname);
      else
        CCLOG_OPT(cc, XL_DEBUG2, "Didn't find any mms contents");
      *mm7status = kMm7FormatCorrupt;
    }
  } else {
    *mm7status = kMm7Unsupported;
  }
  if (mm7version != nullptr) {
    *mm7version = info.mm7version;
    // The version string now belongs to the caller, who frees it; clearing the pointer keeps
    // parseinfo_clear from releasing it too.
    info.mm7version = nullptr;
  }
  CCLOG_OPT(cc, XL_DEBUG, "Got Transaction ID <%s>, mms version %s at %p, mms->body at %p",
            mms->transactionid != nullptr ? mms->transactionid : "",
            mm7version != nullptr && *mm7version != nullptr ? *mm7version : "unknown", static_cast<void *>(mms),
            static_cast<void *>(mms->body));
  info.mms = nullptr;
  parseinfo_clear(&info);
  return mms;
}

mms_t *mm7_decode(connectorchild_t *cc, http_request_t *request, QE *qe, int *mm7status, char **mm7version)
{
  // On failure mms_process replaces this with 400. A missing SOAPAction is only logged, while a
  // missing Content-Type ends the decoding, since the parts cannot be split without it.
  request->status = HTTP_STATUS_200_OK;
  if (request->soapaction == nullptr && header_value(request, "SOAPAction") == nullptr)
    CCLOG_OPT(cc, XL_INFO, "Missing SOAPAction: header");
  const char *ctype = header_value(request, "Content-Type");
  if (ctype == nullptr) {
    CCLOG_OPT(cc, XL_DEBUG, "Missing Content-Type: header");
    *mm7status = kMm7ContentRefused;
    return nullptr;
  }
  std::string text = mime_text("Content-Type", ctype, vbuf_notnull(request->data), vbuf_length(request->data));
  mimemail_t *mail = mime_parse2(text.data(), (int)text.size(), 0, YRP_MSGTYPE_MMS, 0, 0, nullptr, 0);
  if (mail == nullptr) {
    CCLOG_OPT(cc, XL_DEBUG, "Failed parsing SOAP contents");
    *mm7status = kMm7ContentRefused;
    return nullptr;
  }
  // Checked before the envelope is read, so nothing from a body cut short gets into the entry.
  if (mail->unclosed > 0) {
    refuse_cut_short(cc, request);
    *mm7status = kMm7FormatCorrupt;
    mimemail_free(mail);
    return nullptr;
  }
  mms_t *mms = mms_decodesoap(cc, qe, mail, mm7status, mm7version);
  mimemail_free(mail);
  return mms;
}

// Submits the entry to every To, Cc and Bcc recipient of the record; 0 when all were accepted,
// else -1. The entry is used up in every case. The record is not released here directly, but goes
// with the entry when the entry owns it, so a caller that gave it away must not touch it
// afterwards.
int mms_submit(connectorchild_t *cc, QE *qe, mms_t *mms, vbuf_t *sender)
{
  if (qe == nullptr)
    return -1;
  if (cc == nullptr || mms == nullptr) {
    qe_free2(qe, 0);
    return -1;
  }
  ccqe_t s;
  s.cc = cc;
  s.qe = qe;
  s.mms = mms;
  vbuf_appendbuf(&s.sourceaddr, sender);
  CCLOG_OPT(cc, XL_DEBUG, "sender %s", vbuf_notnull(&s.sourceaddr));
  // Copies of the recipients: the record may go with the last entry.
  for (const pbuf_t *list : {&mms->to, &mms->cc, &mms->bcc})
    for (int i = 0; i < pbuf_size(list); i++)
      mms_fixdestaddr(&s, static_cast<const char *>(pbuf_getat(list, i)));
  s.destno = (int)s.dests.size();
  // Without a recipient there is nothing to submit, and the submit functions rely on having at
  // least one.
  if (s.dests.empty())
    s.allok = 0;
  connector_t *c = cc->connector;
  if (s.allok) {
    // Queue space and credits for the full number of recipients are checked before any entry is
    // duplicated or handed on. The single entry with extra destinations is used only when the
    // connector allows it and there is more than one recipient.
    if (connectors_totalqueuesizeexceeded(c, nullptr)) {
      CCLOG_OPT(cc, XL_INFO, "total queue size exceeded");
      s.allok = 0;
    } else if (access_checkcredit_for_pdus(cc, s.destno, nullptr) != 0) {
      CCLOG_OPT(cc, XL_INFO, "not enough credits for %d messages", s.destno);
      s.allok = 0;
    } else if (s.destno > 1 && (connector_getflags(c, 2) & CONNF3_ALLOW_MULTIPLE_RECIPIENTS) != 0) {
      mms_submit_multi(&s);
    } else {
      mms_submit_each(&s);
    }
  }
  // Still set when a check failed or a recipient was refused before the last one got the original
  // entry.
  if (s.qe != nullptr)
    qe_free2(s.qe, 0);
  CCLOG_OPT(cc, XL_DEBUG, "exit, allok=%s", s.allok ? "yes" : "no");
  return s.allok ? 0 : -1;
}

/* ---- one request -------------------------------------------------------- */

int mms_process(http_request_t *request)
{
  connectorchild_t *cc = request->cc;
  connector_t *c = mms_connector(cc);
  const int protocol = protocol_of(cc);
  // These start values are what an early exit answers with. Each step that fails sets the codes of
  // all protocols it can concern, and the end of the function picks the ones for this connector.
  int mm7status = kMm7Success, papstatus = kPapOk, paptype = MMS_TYPE_PAP_BADMESSAGE_RESPONSE;
  int respstatus = kMm1Ok;
  int msgtype = -1, papmajor = 0, papminor = 0;
  bool have_messageid = false, success = false;
  // Copies, because the answer is written after the submission, when the record and the entry they
  // come from may be gone.
  std::string messageid, pushid, transactionid;
  char *mm7version = nullptr;
  vbuf_t errtext;
  vbuf_init3(&errtext, 1024, 0);
  QE *qe = nullptr;
  mms_t *mms = nullptr;
  // Stays in force for every exit that sets nothing else, such as an empty body or an entry that
  // could not be created.
  request->status = HTTP_STATUS_400_BADREQUEST;

  // The steps below end at the successful or the failing answer.
  do {
    if (vbuf_length(request->data) == 0) {
      CCLOG_OPT(cc, XL_DEBUG, "no body");
      mm7status = kMm7ContentRefused;
      papstatus = kPapBadRequest;
      break;
    }
    // The login comes before the entry is created and the body decoded, so a refused sender causes
    // neither. A request without a password fails like one with a wrong password, and the 401 asks
    // the client for credentials.
    if (connector_uses_xauth(c)) {
      const char *user = request->authusername != nullptr ? request->authusername : "";
      // The password never reaches a log line.
      CCLOG_OPT(cc, XL_DEBUG, "Basic auth as user %s", user);
      if (request->authpassword == nullptr || accessuser_login(cc, user, request->authpassword) != 0) {
        CCLOG_OPT(cc, XL_ERROR, "Basic auth failed for user %s", user);
        request->status = HTTP_STATUS_401_UNAUTHORIZED;
        request->wwwprompt = 1;
        mm7status = kMm7Restricted;
        papstatus = kPapForbidden;
        break;
      }
    }
    qe = connector_createqe(cc);
    if (qe == nullptr)
      break;
    http_request_apply_forwarded(cc, request, qe);

    int decodestatus = 0;
    switch (protocol) {
    case PROTOCOL_MM1:
    case PROTOCOL_EAIF:
      mms = mms_decode(qe, vbuf_notnull(request->data), vbuf_length(request->data), &decodestatus, &errtext);
      // Only a message to send is checked: its body is passed on as binary parts, whose count and
      // lengths have to agree with the bytes that came.
      if (mms != nullptr && mms->messagetype == MMS_TYPE_SEND_REQ && !body_complete(mms->body->body)) {
        // A body cut short would be sent on as a different message.
        cut(&errtext, 0);
        vbuf_append(&errtext, "Message body corrupt");
        mms_destroy(mms);
        mms = nullptr;
      }
      break;
    case PROTOCOL_MM7:
      mms = mm7_decode(cc, request, qe, &mm7status, &mm7version);
      break;
    default:
      mms = pap_decode(cc, request, qe, &papstatus);
      break;
    }
    if (mms == nullptr) {
      CCLOG_OPT(cc, XL_DEBUG, "Could not parse the incoming MMS.");
      break;
    }
    CCLOG_OPT(cc, XL_DEBUG, "Got message type 0x%02x", mms->messagetype);
    mms_pdudump(cc, mms);
    msgtype = mms->messagetype;
    pushid = mms->pushid != nullptr ? mms->pushid : "";
    transactionid = mms->transactionid != nullptr ? mms->transactionid : "";
    papmajor = mms->papmajor;
    papminor = mms->papminor;

    if (protocol == PROTOCOL_MM7 && mm7status == kMm7FormatCorrupt) {
      // A submit whose content part is missing is refused: nothing goes on
      // without its body.
      qe_free2(qe, 0);
      qe = nullptr;
      mms_destroy(mms);
      mms = nullptr;
      // Success here means that a protocol answer can be written: the sender gets a SOAP response
      // with its transaction id and the failing code, not a bare HTTP error.
      success = true;
      break;
    }

    // A handset's response to a notification is only acknowledged. Nothing is submitted, and the
    // entry is released by the common code below.
    if (msgtype == MMS_TYPE_NOTIFYRESP_IND) {
      request->status = HTTP_STATUS_200_OK;
      paptype = MMS_TYPE_PAP_BADMESSAGE_RESPONSE;
      success = true;
      break;
    }
    if (msgtype == MMS_TYPE_PAP_CANCEL || msgtype == MMS_TYPE_PAP_STATUSQUERY || msgtype == MMS_TYPE_PAP_CCQ) {
      // Relies on each of these requests having its response type numbered directly after it. The
      // reply then names the matching response and says that the operation is not implemented.
      paptype = msgtype + 1;
      papstatus = kPapNotImplemented;
      break;
    }
    if (msgtype == MMS_TYPE_PAP_RESULTNOTIFICATION) {
      papstatus = kPapAccepted;
      qe_option_replaceint(qe, YRP_KEY_MSGTYPE, YRP_MSGTYPE_DLR);
      messageid = qe_id_s(qe);
      have_messageid = true;
      // The record is taken off the entry because hand_over reads the status and push id from it
      // for each recipient. It stays in mms and is released at the end of this function.
      if (qe->mms == mms)
        qe->mms = nullptr;
      vbuf_t sender;
      vbuf_init0(&sender);
      // The document reader left the sender in the entry. It is moved out and passed on its own,
      // since mms_submit sets the formatted source address for each recipient itself.
      qe_option_to_vbuf(qe, YRP_KEY_SOURCEADDR, &sender);
      qe_option_delete(qe, YRP_KEY_SOURCEADDR);
      // mms_submit takes the entry over whatever happens to it.
      int rc = mms_submit(cc, qe, mms, &sender);
      qe = nullptr;
      vbuf_freeptr(&sender);
      if (rc != 0) {
        mm7status = kMm7AddressError;
        papstatus = kPapForbidden;
      }
      request->status = protocol == PROTOCOL_CMGPAP ? HTTP_STATUS_200_OK : HTTP_STATUS_202_ACCEPTED;
      paptype = MMS_TYPE_PAP_RESULTNOTIFICATION_RESPONSE;
      success = true;
      break;
    }
    if (msgtype != MMS_TYPE_SEND_REQ && msgtype != MMS_TYPE_NOTIFICATION_IND && msgtype != MMS_TYPE_DELIVERY_IND &&
        msgtype != MMS_TYPE_MM7_DELIVER_REQ && msgtype != MMS_TYPE_PAP_PUSH) {
      mm7status = kMm7Unsupported;
      papstatus = kPapNotImplemented;
      paptype = MMS_TYPE_PAP_BADMESSAGE_RESPONSE;
      break;
    }

    // A message to submit.
    const char *vp = qe_option_get(qe, YRP_KEY_VP);
    // INT_MIN tells connector_checkvp that the request gave no validity period, which keeps that
    // apart from any number it may have given.
    connector_checkvp(cc, qe, vp != nullptr ? qe_option_getint(qe, YRP_KEY_VP, INT_MIN) : INT_MIN);
    if (!pushid.empty())
      qe_option_replace(qe, YRP_KEY_MESSAGEIDIN, pushid.c_str());
    vbuf_t sender;
    vbuf_init0(&sender);
    vbuf_append(&sender, mms->from != nullptr ? mms->from : "");
    int len = 0;
    yrp_addrtype_t kind = mms_getaddrtype(vbuf_notnull(&sender), &len);
    CCLOG_OPT(cc, XL_DEBUG, "source %s -> %.*s, type %d", vbuf_notnull(&sender), len, vbuf_notnull(&sender), (int)kind);
    // Drops what follows the address proper, so the connector's formatting gets the bare address;
    // the kind found with it is kept as an option of the entry.
    cut(&sender, len);
    if (kind != YRP_ADDRTYPE_NONE)
      qe_option_replaceint(qe, YRP_KEY_SOURCEADDRTYPE, kind);
    int forced = 0;
    if (connector_formatsource(cc, &sender, YRP_MSGTYPE_MMS, &forced) != 0) {
      CCLOG_OPT(cc, XL_INFO, "sender %s refused", vbuf_notnull(&sender));
      mm7status = kMm7AddressError;
      papstatus = kPapAddressError;
      respstatus = kMm1Refused;
      qe_free2(qe, 0);
      qe = nullptr;
      mms_destroy(mms);
      mms = nullptr;
    } else {
      // The entry owns the record from here on.
      if (qe->mms != mms) {
        mms_destroy(qe->mms);
        qe->mms = mms;
      }
      // The entry releases the record from now on, so this pointer must not reach the common
      // release below.
      mms = nullptr;
      // The id is fetched and copied before the submission because the entry is no longer
      // accessible afterwards. It goes into the answer only when the submission succeeds.
      qe_db_getid(qe);
      messageid = qe_id_s(qe);
      have_messageid = true;
      int rc = mms_submit(cc, qe, static_cast<mms_t *>(qe->mms), &sender);
      qe = nullptr;
      CCLOG_OPT(cc, XL_DEBUG2, "mms_submit returned %d", rc);
      if (rc != 0) {
        mm7status = kMm7AddressError;
        papstatus = kPapForbidden;
        respstatus = kMm1Refused;
        have_messageid = false;
      } else {
        respstatus = kMm1Ok;
      }
    }
    vbuf_freeptr(&sender);

    switch (protocol) {
    case PROTOCOL_MM1: {
      // A temporary entry that just carries the fields of the M-Send.conf to mms_encode. It is not
      // submitted and is released once the PDU has been written.
      QE *reply = qe_create();
      qe_option_addint(reply, YRP_KEY_MSGSUBTYPE, MMS_TYPE_SEND_CONF);
      vbuf_t field;
      vbuf_init0(&field);
      mms_encode_tag(&field, MMS_FIELD_TRANSACTION_ID, transactionid.c_str(), -1);
      qe_option_add2(reply, YRP_KEY_HEADER, vbuf_notnull(&field), vbuf_length(&field));
      // The field buffer is reused, so it is emptied before each new field; otherwise the earlier
      // one would be added again.
      cut(&field, 0);
      mms_encode_tag(&field, MMS_FIELD_RESPONSE_STATUS, nullptr, respstatus);
      qe_option_add2(reply, YRP_KEY_HEADER, vbuf_notnull(&field), vbuf_length(&field));
      if (respstatus == kMm1Refused && vbuf_length(&errtext) > 0) {
        cut(&field, 0);
        mms_encode_tag(&field, MMS_FIELD_RESPONSE_TEXT, vbuf_notnull(&errtext), vbuf_length(&errtext));
        qe_option_add2(reply, YRP_KEY_HEADER, vbuf_notnull(&field), vbuf_length(&field));
      }
      vbuf_freeptr(&field);
      // Only an accepted message gives an id and status 200. A refused one keeps the 400 set at
      // the start, but still carries the PDU with the response status.
      if (respstatus == kMm1Ok) {
        qe_setid(reply, 0, messageid.c_str());
        request->status = HTTP_STATUS_200_OK;
      }
      cut(&request->statustext, 0);
      mms_encode(&request->statustext, cc, reply, nullptr, nullptr, nullptr);
      // The answer is one binary MM1 PDU (M-Send.conf), not a multipart
      // body: a handset reads it only under the PDU's own media type.
      request->response_contenttype = HTTP_CONTENTTYPE_MM1_MESSAGE;
      qe_free2(reply, 0);
      break;
    }
    case PROTOCOL_EAIF:
      // EAIF answers with the HTTP status alone: 204 with the message id in a header field, or the
      // 400 from the start when the message was refused.
      if (respstatus == kMm1Ok) {
        request->status = HTTP_STATUS_204_NOCONTENT;
        if (request->request_headers == nullptr)
          request->request_headers = vbuf_create(64, 0);
        vbuf_append(request->request_headers, "X-Nokia-Mmsc-message-id: ");
        vbuf_append(request->request_headers, messageid.c_str());
        vbuf_append(request->request_headers, "\r\n");
      }
      request->response_contenttype = HTTP_CONTENTTYPE_EAIF;
      break;
    case PROTOCOL_MM7:
      // The HTTP status is 200 for a refused submission too; the outcome is in mm7status, which
      // goes into the SOAP response.
      request->status = HTTP_STATUS_200_OK;
      request->response_contenttype = HTTP_CONTENTTYPE_MM7;
      break;
    default:
      if (respstatus == kMm1Ok)
        papstatus = kPapAccepted;
      request->status = protocol == PROTOCOL_CMGPAP ? HTTP_STATUS_200_OK : HTTP_STATUS_202_ACCEPTED;
      request->response_contenttype = HTTP_CONTENTTYPE_PAP;
      break;
    }
    // A refused submission gets here as well. It is answered as a push response whose status code
    // carries the refusal.
    paptype = MMS_TYPE_PAP_PUSH_RESPONSE;
    success = true;
  } while (false);

  // An entry still held here was not handed over. If it owns the record, freeing the entry
  // releases both, so the separate pointer is dropped first.
  if (qe != nullptr) {
    if (qe->mms == mms)
      mms = nullptr; // released with its entry
    qe_free2(qe, 0);
  }
  mms_destroy(mms);

  // MM1 and EAIF have their answer already; MM7 and PAP get their document here, from the codes
  // gathered on the way.
  if (success) {
    if (protocol == PROTOCOL_MM7) {
      mms_encodesoap_submitresp(cc, &request->statustext, msgtype, transactionid.c_str(),
                                have_messageid ? messageid.c_str() : nullptr, mm7status, mm7version);
      request->response_contenttype = HTTP_CONTENTTYPE_MM7;
    } else if (is_pap(protocol)) {
      mms_encodepap_reply(cc, &request->statustext, paptype, papstatus, papmajor, papminor,
                          pushid.empty() ? nullptr : pushid.c_str(), have_messageid ? messageid.c_str() : nullptr);
      request->response_contenttype = HTTP_CONTENTTYPE_PAP;
    }
  } else {
    // Removes any answer text written so far. PAP still gets a document naming the error, while
    // MM7, MM1 and EAIF are left with an empty body and the HTTP status.
    cut(&request->statustext, 0);
    if (protocol == PROTOCOL_MM7) {
      request->response_contenttype = HTTP_CONTENTTYPE_MM7;
      if (request->status != HTTP_STATUS_401_UNAUTHORIZED)
        request->status = HTTP_STATUS_400_BADREQUEST;
    } else if (is_pap(protocol)) {
      mms_encodepap_reply(cc, &request->statustext, paptype, papstatus, papmajor, papminor,
                          pushid.empty() ? nullptr : pushid.c_str(), nullptr);
      request->response_contenttype = HTTP_CONTENTTYPE_PAP;
    } else {
      request->response_contenttype = HTTP_CONTENTTYPE_NONE;
    }
  }
  // The decoder's explanation goes into the HTTP status line when the answer is not a 200.
  if (request->status != HTTP_STATUS_200_OK && vbuf_length(&errtext) > 0) {
    kjo_free(request->statusline);
    request->statusline = reason_phrase(&errtext);
  }
  kjo_free(mm7version);
  vbuf_freeptr(&errtext);
  return success ? 0 : -1;
}

void mms_process_request(http_request_t *request)
{
  if (request == nullptr)
    return;
  // The answer for anything but a POST and for a request without a connector instance: 400 with no
  // content type.
  request->status = HTTP_STATUS_400_BADREQUEST;
  request->response_contenttype = HTTP_CONTENTTYPE_NONE;
  if (request->nmethod != HTTP_METHOD_POST || request->cc == nullptr)
    return;
  request->status = HTTP_STATUS_200_OK;
  mms_process(request);
}

} // extern "C"
