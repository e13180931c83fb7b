/*
 * mms.cpp - the MMS record, the MMS address form, the record rebuilt from
 * a queue entry, and the binary multipart body with its WSP content types.
 *
 * The queue entry is the only persistent form of an MMS; the record is a
 * cache of it. Setters of a record that is tied to an entry write the
 * entry's options as well, so the entry never lags behind the record.
 *
 * Every reader here works between a start pointer and an end pointer and
 * gives up (with -1) rather than look past the end: the bytes come from
 * handsets, MMS centres and stored entries alike.
 */
#include "mms.h"
#include "mms_util.h"

#include "queuetype.h"
#include "wsp.h"
#include "xlog.h"
#include "xstring.h"
#include "xtime.h"

#include <strings.h>
#include <unistd.h>

#include <string>

extern "C" {

// Rebuilds an MMS record from a queue entry and reads and writes the binary multipart body.
// mms_createfromqe joins the pieces: it finds or makes the record kept in qe->mms, lets
// mms_parse_binarybody split the MESSAGE option into parts, ties the record to the entry and then
// replays the HEADER options over it. The byte readers return how many bytes a value took, and the
// callers step forward by that number. mms_append_part writes the layout that mms_parse_binarybody
// reads, so the two must change together. The setters change the record first and touch the entry
// only once mms->qe is set.
const char *const mms_type[MMS_NTYPES] = {"M-Send.req",      "M-Send.conf",        "M-Notification.ind",
                                          "M-NotifyResp.ind", "M-Retrieve.conf",    "M-Acknowledge.ind",
                                          "M-Delivery.ind"};
// The position in these tables is the protocol code without its top bit: status 0x81 is entry 1,
// "Retrieved". Reordering a table changes the names mms_dump prints.
const char *const mms_status[MMS_NSTATUS] = {"Expired", "Retrieved", "Rejected", "Deferred", "Unrecognized"};
const char *const mms_priority[MMS_NPRIORITY] = {"low", "normal", "high"};
const char *const mms_class[MMS_NCLASS] = {"personal", "advertisment", "informational", "auto"};

// The index is the media code itself: mms_append_part writes 0x80 + index and
// mms_parse_contenttype looks up the byte & 0x7F. "image/jpeg" is entry 30, so it travels as 0x9E.
// An entry inserted or removed in the middle would shift every code after it.
const char *const mms_wellknown_media[MMS_NWELLKNOWN_MEDIA] = {
    "*/*",
    "text/*",
    "text/html",
    "text/plain",
    "text/x-hdml",
    "text/x-ttml",
    "text/x-vCalendar",
    "text/x-vCard",
    "text/vnd.wap.wml",
    "text/vnd.wap.wmlscript",
    "text/vnd.wap.channel",
    "multipart/*",
    "multipart/mixed",
    "multipart/form-data",
    "multipart/byteranges",
    "multipart/alternative",
    "application/*",
    "application/java-vm",
    "application/x-www-form-urlencoded",
    "application/x-hdmlc",
    "application/vnd.wap.wmlc",
    "application/vnd.wap.wmlscriptc",
    "application/vnd.wap.channelc",
    "application/vnd.wap.uaprof",
    "application/vnd.wap.wtls-ca-certificate",
    "application/vnd.wap.wtls-user-certificate",
    "application/x-x509-ca-cert",
    "application/x-x509-user-cert",
    "image/*",
    "image/gif",
    "image/jpeg",
    "image/tiff",
    "image/png",
    "image/vnd.wap.wbmp",
    "application/vnd.wap.multipart.*",
    "application/vnd.wap.multipart.mixed",
    "application/vnd.wap.multipart.form-data",
    "application/vnd.wap.multipart.byteranges",
    "application/vnd.wap.multipart.alternative",
    "application/xml",
    "text/xml",
    "application/vnd.wap.wbxml",
    "application/x-x968-cross-cert",
    "application/x-x968-ca-cert",
    "application/x-x968-user-cert",
    "text/vnd.wap.si",
    "application/vnd.wap.sic",
    "text/vnd.wap.sl",
    "application/vnd.wap.slc",
    "text/vnd.wap.co",
    "application/vnd.wap.coc",
    "application/vnd.wap.multipart.related",
    "application/vnd.wap.sia",
    "text/vnd.wap.connectivity-xml",
    "application/vnd.wap.connectivity-wbxml",
};

} // extern "C"

namespace {

// Must stay equal to the index of "text/plain" in mms_wellknown_media; mms_append_part compares a
// table index with it.
constexpr int MEDIA_TEXT_PLAIN = 3;

/* Well-known part header fields of the binary body. */
constexpr int PARTHDR_CONTENT_LOCATION = 0x0E;
// These codes are kept without the top bit. The writer sets it (Content-ID goes out as 0xC0) and
// the readers mask it off before comparing.
constexpr int PARTHDR_CONTENT_ID = 0x40;

/* Well-known content-type parameters. */
constexpr int PARAM_CHARSET = 0x01;
constexpr int PARAM_NAME = 0x05;
constexpr int PARAM_TYPE = 0x09;
constexpr int PARAM_START = 0x0A;

// The slot owns its string: the old one is freed before the new one is copied, so text must not
// point into the old value. A negative len means text ends at its NUL, and a null text leaves the
// slot null.
void replace_text(char **slot, const char *text, int len = -1)
{
  kjo_free(*slot);
  *slot = text == nullptr ? nullptr : len < 0 ? xstrdup(text) : xstrndup(text, len);
}

void replace_text(char **slot, const vbuf_t *text)
{
  replace_text(slot, vbuf_notnull(text), (int)text->len);
}

/* The system's character code of a MIBenum, or -1 for one it does not map. */
int charcode_of_mibenum(uint64_t mib)
{
  // These are IANA numbers. 3 (US-ASCII) shares the Latin-1 code with 4 (ISO-8859-1) because ASCII
  // is a subset of it.
  switch (mib) {
  case 3:
  case 4:
    return CHARCODE_LATIN1;
  case 106:
    return CHARCODE_UTF8;
  case 1000:
    return CHARCODE_UCS2;
  default:
    return -1;
  }
}

/* Reads the parameters of a general-form content type between p and end
 * (the end of its value length). false when one runs past end. */
bool read_parameters(const unsigned char *p, const unsigned char *end, mimepart_t *part)
{
  // One buffer serves all string parameters; its content is copied into the part before the next
  // one is read, and it is released once at the end, also after a failure.
  vbuf_t text;
  vbuf_init0(&text);
  bool ok = true;
  while (ok && p < end) {
    int param = *p++ & 0x7F;
    switch (param) {
    case PARAM_CHARSET: {
      if (p >= end) {
        ok = false;
        break;
      }
      uint64_t value;
      // A first byte up to 4 is the length of a big-endian number, and a larger one is the number
      // itself in its low seven bits. So 0xEA gives 106 (UTF-8), and 02 03 E8 gives 1000 (UCS-2).
      if (*p <= 4) {
        int n = *p++;
        if (end - p < n) {
          ok = false;
          break;
        }
        value = mms_decode_multibyte(p, n);
        p += n;
      } else {
        value = *p++ & 0x7F;
      }
      // An unmapped charset is only logged: the part keeps the charset it had and reading goes on
      // with the next parameter.
      int code = charcode_of_mibenum(value);
      if (code >= 0)
        part->charset = code;
      else
        xlog(XF_GENERAL + XL_DEBUG, "mms_parse_contenttype: Unknown charset %llu\n", (unsigned long long)value);
      break;
    }
    case PARAM_NAME:
    case PARAM_TYPE:
    case PARAM_START: {
      int n = mms_parse_string(p, end, &text);
      if (n < 0) {
        ok = false;
        break;
      }
      p += n;
      char **slot = param == PARAM_NAME ? &part->name : param == PARAM_TYPE ? &part->related_type : &part->related_start;
      replace_text(slot, &text);
      break;
    }
    default:
      break; /* an unknown parameter byte is skipped alone */
    }
  }
  vbuf_freeptr(&text);
  return ok;
}

/* The part list of a fresh body. */
pbuf_t *new_partlist()
{
  return pbuf_create(4, 8, mimemail_freepart);
}

/* Reads one HEADER option into the record. */
void apply_header(mms_t *mms, const unsigned char *opt, int len)
{
  // The option starts with the field code, and the value follows from v on. The fields that carry
  // one plain byte therefore ask for len >= 2.
  const unsigned char *v = opt + 1;
  const unsigned char *end = opt + len;
  vbuf_t text;
  vbuf_init0(&text);
  switch (opt[0] & 0x7F) {
  case MMS_FIELD_DATE:
    // The value is a length byte and that many bytes, which with the field code makes v[0] + 2: a
    // four-byte date needs len >= 6. More than 8 bytes would not fit the 64-bit result.
    if (len >= 2 && v[0] <= 8 && len >= v[0] + 2)
      mms->date = (time_t)mms_decode_multibyte(v + 1, v[0]);
    break;
  case MMS_FIELD_DELIVERY_TIME: {
    // mms_decode_time can succeed without setting t when it meets an unknown token, so t starts at
    // -1 and only a time of 0 or later reaches the entry.
    time_t t = -1;
    if (mms_decode_time(v, end, &t) > 0 && t >= 0)
      qe_option_replacetime(mms->qe, YRP_KEY_DELTIME, t);
    break;
  }
  case MMS_FIELD_MESSAGE_CLASS:
    if (len >= 2)
      mms->messageclass = v[0];
    break;
  case MMS_FIELD_MESSAGE_ID:
    // The return value is ignored on purpose of the value's end: mms_parse_string hands over the
    // text even when the closing NUL is absent, so an id that fills the option to its last byte is
    // still taken.
    mms_parse_string(v, end, &text);
    replace_text(&mms->messageid, &text);
    break;
  case MMS_FIELD_MESSAGE_SIZE:
    if (len >= 2 && v[0] <= 8 && len >= v[0] + 2)
      mms->messagesize = (int64_t)mms_decode_multibyte(v + 1, v[0]);
    break;
  case MMS_FIELD_READ_REPLY:
    if (len >= 2)
      mms->readreply = v[0] == 0x80;
    break;
  case MMS_FIELD_REPORT_ALLOWED:
    if (len >= 2)
      mms->reportallowed = v[0] == 0x80;
    break;
  case MMS_FIELD_RESPONSE_STATUS:
    if (len >= 2)
      mms->respstatus = v[0];
    break;
  case MMS_FIELD_RESPONSE_TEXT:
    mms_parse_string(v, end, &text);
    if (text.len > 0)
      replace_text(&mms->resptext, &text);
    break;
  case MMS_FIELD_SENDER_VISIBILITY:
    if (len >= 2)
      mms->sendervisibility = v[0];
    break;
  default:
    break;
  }
  vbuf_freeptr(&text);
}

struct header_walk {
  mms_t *mms;
};

void apply_header_option(yrp_option_t *option, void *arg)
{
  int len = 0;
  const char *bytes = yrp_option_get2(option, &len);
  if (bytes != nullptr && len > 0)
    apply_header(static_cast<mms_t *>(arg), reinterpret_cast<const unsigned char *>(bytes), len);
}

void print_list(const char *label, const pbuf_t *list, int indent)
{
  for (int i = 0; i < pbuf_size(list); i++) {
    const char *addr = static_cast<const char *>(pbuf_getat(list, i));
    if (addr != nullptr)
      printf("%*s%s: %s\n", indent, "", label, addr);
  }
}

const char *name_of(const char *const *table, int size, int code)
{
  // Codes below 0x80, including the -1 of an unset field, give "Unknown" and never index the
  // table; 0x82 gives entry 2 if the table has one.
  int i = code & 0x7F;
  return code >= 0x80 && i < size ? table[i] : "Unknown";
}

} // namespace

/* ---- helpers shared by the MMS modules ------------------------------------ */

const char *mms_ccname(const connectorchild_t *cc)
{
  return cc != nullptr && cc->nameno != nullptr ? cc->nameno : "";
}

connector_t *mms_connector(const connectorchild_t *cc)
{
  return cc != nullptr ? cc->connector : nullptr;
}

int mms_decode_longint(const unsigned char *p, const unsigned char *end, uint64_t *value)
{
  if (p == nullptr || p >= end)
    return -1;
  // The length byte may be 0, which yields the value 0 and consumes one byte. The limit of 8 keeps
  // the number within 64 bits, and the second test counts only the bytes after the length byte.
  int n = *p;
  if (n > 8 || end - p - 1 < n)
    return -1;
  *value = mms_decode_multibyte(p + 1, n);
  return n + 1;
}

// Reads a value length, then a token: 0x80 for an absolute time, 0x81 for one relative to now. The
// bytes 05 81 03 01 51 80 give now + 86400 and a result of 6. The result spans the whole declared
// value, so bytes left over inside it are skipped. With another token *t stays as the caller set
// it, though the result is still positive. t itself must not be null.
int mms_decode_time_at(const unsigned char *p, const unsigned char *end, time_t now, time_t *t)
{
  if (p == nullptr || end == nullptr || p >= end)
    return -1;
  const unsigned char *q = p;
  int64_t vlen = mms_decode_value(&q, end);
  if (vlen < 1 || end - q < vlen)
    return -1;
  const unsigned char *vend = q + vlen;
  int token = *q++;
  uint64_t value = 0;
  if (token == 0x80) {
    if (mms_decode_longint(q, vend, &value) < 0)
      return -1;
    /* A long integer with its top bit set stands for a time before 1970. */
    *t = (int64_t)value < 0 ? 0 : (time_t)value;
  } else if (token == 0x81) {
    // The token may be the last byte of the value, so the bound is checked before *q is read. A
    // byte with its top bit set is then the offset itself, 0 to 127 seconds; otherwise a long
    // integer follows.
    if (q >= vend)
      return -1;
    if (*q & 0x80)
      value = *q & 0x7F;
    else if (mms_decode_longint(q, vend, &value) < 0)
      return -1;
    *t = now + (time_t)(value > (uint64_t)INT32_MAX * 16 ? (uint64_t)INT32_MAX * 16 : value);
  }
  return (int)(vend - p);
}

// Tells the three forms apart by the first byte, as mms_parse_contenttype does, but without
// looking up the media type. A byte with the top bit set stands alone, text runs through its NUL,
// and the rest is a length with its value: 03 83 81 EA takes 4 bytes. A leading 0 counts as an
// empty text of one byte.
int mms_contenttype_extent(const unsigned char *p, const unsigned char *end)
{
  if (p == nullptr || end == nullptr || p >= end)
    return -1;
  if (*p & 0x80)
    return 1;
  if (*p >= 32 || *p == 0) {
    const void *nul = memchr(p, 0, (size_t)(end - p));
    return nul == nullptr ? -1 : (int)(static_cast<const unsigned char *>(nul) - p) + 1;
  }
  const unsigned char *q = p;
  int64_t vlen = mms_decode_value(&q, end);
  if (vlen < 0 || end - q < vlen)
    return -1;
  return (int)(q - p + vlen);
}

std::string mms_header_value(const char *text)
{
  std::string s = text != nullptr ? text : "";
  for (char &c : s)
    if (c == '\r' || c == '\n')
      c = ' ';
  return s;
}

/* ---- the record ----------------------------------------------------------- */

mms_t *mms_create(void)
{
  // The zeroed memory leaves the strings, the entry pointer and the message class at 0. Fields
  // where 0 could be a real value are set to -1 below, which mms_dump takes as "not set".
  auto *mms = static_cast<mms_t *>(kjo_calloc(1, sizeof(mms_t)));
  mms->dlr = -1;
  mms->mmsversion = 0x90;
  mms->priority = 0x81;
  mms->readreply = -1;
  mms->respstatus = -1;
  mms->sendervisibility = -1;
  mms->status = -1;
  mms->date = -1;
  mms->messagesize = -1;
  pbuf_init(&mms->to, 4, 8, nullptr);
  pbuf_init(&mms->cc, 4, 8, nullptr);
  pbuf_init(&mms->bcc, 4, 8, nullptr);
  // The body part is made at once because mms_createfromqe looks into mms->body without testing
  // it.
  mms->body = mimepart_create(nullptr, nullptr, nullptr, nullptr, 0);
  return mms;
}

// Frees what the record owns but not the entry behind mms->qe, and does not clear that entry's
// qe->mms. Whoever destroys a record still held there has to clear or replace that pointer.
void mms_destroy(void *p)
{
  auto *mms = static_cast<mms_t *>(p);
  if (mms == nullptr)
    return;
  kjo_free(mms->contentlocation);
  kjo_free(mms->from);
  kjo_free(mms->messageid);
  kjo_free(mms->resptext);
  kjo_free(mms->transactionid);
  kjo_free(mms->expirydate);
  kjo_free(mms->pushid);
  kjo_free(mms->replacepushid);
  pbuf_destroy(&mms->to);
  pbuf_destroy(&mms->cc);
  pbuf_destroy(&mms->bcc);
  mimemail_freepart(mms->body);
  kjo_free(mms);
}

// Stores a copy, so the caller keeps its text. A negative length copies up to the NUL; otherwise
// at most length bytes are taken, which lets a caller pass a piece of a longer string.
void mms_add_name(pbuf_t *list, const char *text, int length)
{
  if (list == nullptr || text == nullptr)
    return;
  pbuf_append(list, length < 0 ? xstrdup(text) : xstrndup(text, length));
}

void mms_setpriority(mms_t *mms, int code)
{
  if (mms == nullptr)
    return;
  mms->priority = code;
  static const char *const names[] = {"Low", "Normal", "High"};
  xlog(XF_GENERAL + XL_DEBUG, "%s: X-MMS-Priority: %s\n", __func__,
       code >= 0x80 && code <= 0x82 ? names[code - 0x80] : "Unknown");
  if (mms->qe == nullptr)
    return;
  // The entry holds the system's own priority values, not the protocol codes, hence the
  // translation. A code outside 0x80 to 0x82 stays in the record alone.
  switch (code) {
  case 0x80:
    qe_option_addint(mms->qe, YRP_KEY_PRIORITY, YRP_PRIORITY_LOW);
    break;
  case 0x81:
    qe_option_addint(mms->qe, YRP_KEY_PRIORITY, YRP_PRIORITY_NORMAL);
    break;
  case 0x82:
    qe_option_addint(mms->qe, YRP_KEY_PRIORITY, YRP_PRIORITY_HIGH);
    break;
  default:
    break;
  }
}

void mms_setreadreply(mms_t *mms, int code)
{
  if (mms == nullptr)
    return;
  // The record keeps 1 or 0, while the entry gets the raw code behind its field byte. apply_header
  // makes the same comparison with 0x80 when the option is read back, so both sides agree.
  mms->readreply = code == 0x80;
  xlog(XF_GENERAL + XL_DEBUG, "%s: X-MMS-Read-Reply: %s\n", __func__, code == 0x80 ? "Yes" : "No");
  if (mms->qe != nullptr) {
    const unsigned char field[2] = {0x80 | MMS_FIELD_READ_REPLY, (unsigned char)code};
    qe_option_add2(mms->qe, YRP_KEY_HEADER, field, 2);
  }
}

void mms_setmessageclass(mms_t *mms, int code)
{
  if (mms == nullptr)
    return;
  mms->messageclass = code;
  if (mms->qe != nullptr) {
    const unsigned char field[2] = {0x80 | MMS_FIELD_MESSAGE_CLASS, (unsigned char)code};
    qe_option_add2(mms->qe, YRP_KEY_HEADER, field, 2);
  }
}

void mms_setmessageclass_value(mms_t *mms, const char *text)
{
  // A null or unknown word ends as 0x80, the personal class; the comparison ignores case.
  int code = 0x80;
  if (text != nullptr) {
    if (strcasecmp(text, "auto") == 0)
      code = 0x83;
    else if (strcasecmp(text, "advertisement") == 0)
      code = 0x81;
    else if (strcasecmp(text, "informational") == 0)
      code = 0x82;
  }
  mms_setmessageclass(mms, code);
}

/* ---- addresses ------------------------------------------------------------ */

yrp_addrtype_t mms_getaddrtype(const char *address, int *length)
{
  yrp_addrtype_t kind = YRP_ADDRTYPE_NONE;
  int len = address != nullptr ? (int)strlen(address) : 0;
  if (length != nullptr)
    *length = len;
  if (address == nullptr)
    return kind;
  const char *slash = strrchr(address, '/');
  if (slash == nullptr)
    return strchr(address, '@') != nullptr ? YRP_ADDRTYPE_EMAIL : YRP_ADDRTYPE_PN;
  if (strncasecmp(slash, "/TYPE=", 6) != 0) {
    if (length != nullptr)
      *length = (int)(slash - address);
    return kind;
  }
  const char *word = slash + 6;
  if (strncasecmp(word, "PLMN", 4) == 0)
    kind = YRP_ADDRTYPE_PN;
  else if (strncasecmp(word, "IPV4", 4) == 0)
    kind = YRP_ADDRTYPE_IPV4;
  else if (strncasecmp(word, "IPV6", 4) == 0)
    kind = YRP_ADDRTYPE_IPV6;
  // With an unknown word after /TYPE= the length stays that of the full string, so
  // mms_fixaddresstype does not cut the suffix off.
  if (kind == YRP_ADDRTYPE_NONE) {
    xlog(XF_GENERAL + XL_ERROR, "%s: Unrecognized address format %s\n", __func__, address);
    return kind;
  }
  if (length != nullptr)
    *length = (int)(slash - address);
  return kind;
}

// Only appends the suffix; the address itself must already be in buf. An address that names a
// /TYPE anywhere gets no second one.
void mms_ensureaddrtype(vbuf_t *buf, const char *address)
{
  if (buf == nullptr || address == nullptr || strcasestr(address, "/TYPE") != nullptr)
    return;
  int len = 0;
  switch (mms_getaddrtype(address, &len)) {
  case YRP_ADDRTYPE_IPV4:
    vbuf_append(buf, "/TYPE=IPV4");
    break;
  case YRP_ADDRTYPE_IPV6:
    vbuf_append(buf, "/TYPE=IPV6");
    break;
  case YRP_ADDRTYPE_PN:
    vbuf_append(buf, "/TYPE=PLMN");
    break;
  case YRP_ADDRTYPE_NONE:
    // This kind comes from a slash that starts no /TYPE=, and len then ends at that slash. Only an
    // '@' before the slash prevents the suffix: "123/45" has none in its first 3 characters and
    // becomes a PLMN address.
    if (memchr(address, '@', (size_t)len) == nullptr)
      vbuf_append(buf, "/TYPE=PLMN");
    break;
  default:
    break; /* e-mail addresses carry no suffix */
  }
}

void mms_fixaddresstype(connectorchild_t *cc, QE *qe, int addrkey, int typekey)
{
  int optlen = 0;
  const char *addr = qe_option_get2(qe, addrkey, &optlen);
  if (addr == nullptr)
    return;
  // The copy supplies the NUL that mms_getaddrtype needs, since the option comes as bytes with a
  // length. It also keeps the bytes independent of the option that is replaced below.
  std::string value(addr, (size_t)optlen);
  int len = 0;
  yrp_addrtype_t kind = mms_getaddrtype(value.c_str(), &len);
  CCLOG_OPT(cc, XL_DEBUG, "address %s is of type %d, length %d", value.c_str(), (int)kind, len);
  // Writes back only a shortened address: "+4912345/TYPE=PLMN" is stored as "+4912345", with its
  // kind in the type option. When no kind was found the type option is left as it is.
  if (len < (int)value.size())
    qe_option_replace2(qe, addrkey, value.data(), len);
  if (kind != YRP_ADDRTYPE_NONE)
    qe_option_replaceint(qe, typekey, kind);
}

void mms_fixaddresstypes(connectorchild_t *cc, QE *qe)
{
  mms_fixaddresstype(cc, qe, YRP_KEY_SOURCEADDR, YRP_KEY_SOURCEADDRTYPE);
  mms_fixaddresstype(cc, qe, YRP_KEY_DESTADDR, YRP_KEY_DESTADDRTYPE);
}

/* ---- the record from an entry ------------------------------------------- */

mms_t *mms_createfromqe(QE *qe)
{
  if (qe == nullptr)
    return nullptr;
  auto *mms = static_cast<mms_t *>(qe->mms);
  if (mms == nullptr) {
    mms = mms_create();
    qe->mms = mms;
  }
  // Parts already present are kept, so a body that was read or filled earlier is not parsed again.
  // A missing MESSAGE is treated as an empty body.
  if (pbuf_size(mms->body->parts) == 0) {
    int len = 0;
    const char *message = qe_option_get2(qe, YRP_KEY_MESSAGE, &len);
    vbuf_destroy(mms->body->body);
    mms->body->body = vbuf_createbuf2(message != nullptr ? message : "", message != nullptr ? len : 0);
    mms_parse_binarybody(mms);
  }
  // A record that is already tied has had its headers applied; replaying them would overwrite
  // values changed since then.
  if (mms->qe != nullptr)
    return mms;
  // Must come before the headers are replayed, because apply_header writes a delivery time to
  // mms->qe. The date is set first as a fallback, from SENDERTS or else STARTSECS, so that a DATE
  // header can override it.
  mms->qe = qe;
  mms->date = (time_t)qe_option_getint64(qe, YRP_KEY_SENDERTS, qe_option_gettime(qe, YRP_KEY_STARTSECS, 0));
  qe_foreach_keyed_option(qe, YRP_KEY_HEADER, apply_header_option, mms);
  return mms;
}

void mms_dump(const mms_t *mms, int indent)
{
  if (mms == nullptr)
    return;
  if (mms->messagetype >= 0x80 && mms->messagetype < 0x80 + MMS_NTYPES)
    printf("%*sX-Mms-Message-Type: %s\n", indent, "", mms_type[mms->messagetype & 0x7F]);
  if (mms->transactionid != nullptr)
    printf("%*sX-Mms-Transaction-ID: %s\n", indent, "", mms->transactionid);
  // The major version sits in bits 4 to 6: the default 0x90 prints as 1.
  if (mms->mmsversion >= 0)
    printf("%*sX-Mms-MMS-Version: %d\n", indent, "", (mms->mmsversion & 0x70) >> 4);
  if (mms->from != nullptr)
    printf("%*sFrom: %s\n", indent, "", mms->from);
  print_list("To", &mms->to, indent);
  print_list("Cc", &mms->cc, indent);
  print_list("Bcc", &mms->bcc, indent);
  printf("%*sX-Mms-Priority: %s\n", indent, "", name_of(mms_priority, MMS_NPRIORITY, mms->priority));
  if (mms->sendervisibility >= 0)
    printf("%*sX-Mms-Sender-Visibility: %d\n", indent, "", mms->sendervisibility);
  if (mms->dlr >= 0)
    printf("%*sX-Mms-Delivery-Report: %d\n", indent, "", mms->dlr);
  if (mms->readreply >= 0)
    printf("%*sX-Mms-Read-Reply: %d\n", indent, "", mms->readreply);
  if (mms->respstatus >= 0)
    printf("%*sX-Mms-Response-Status: %x\n", indent, "", mms->respstatus);
  if (mms->status >= 0)
    printf("%*sX-Mms-Status: %s\n", indent, "", name_of(mms_status, MMS_NSTATUS, mms->status));
  if (mms->messageid != nullptr)
    printf("%*sMessage-ID: %s\n", indent, "", mms->messageid);
  // A class of 0 means none was set, as mms_create leaves it, and prints as the first name;
  // name_of would call it "Unknown".
  printf("%*sX-Mms-Message-Class: %s\n", indent, "",
         mms->messageclass == 0 ? mms_class[0] : name_of(mms_class, MMS_NCLASS, mms->messageclass));
  if (mms->contentlocation != nullptr)
    printf("%*sContent-Location: %s\n", indent, "", mms->contentlocation);
  printf("\n");
}

/* ---- the binary body ------------------------------------------------------ */

void mms_parse_binarybody(mms_t *mms)
{
  if (mms == nullptr || mms->body == nullptr || mms->body->body == nullptr)
    return;
  const vbuf_t *bytes = mms->body->body;
  const auto *start = reinterpret_cast<const unsigned char *>(vbuf_notnull(bytes));
  const unsigned char *end = start + bytes->len;
  const unsigned char *p = start;
  // The earlier part list goes before anything is read, so pointers to old parts must not be kept
  // across this call. If the part count cannot be read, the body is left with an empty list.
  pbuf_free(mms->body->parts);
  mms->body->parts = new_partlist();
  int64_t count = wap_decode_varint(&p, end);
  if (count < 0) {
    xlog(XF_GENERAL + XL_WARNING, "%s: Message corrupt. No part count in message with len %u\n", __func__,
         bytes->len);
    return;
  }
  vbuf_t text;
  vbuf_init0(&text);
  // The count is only an upper limit. The loop ends at the first part whose lengths are unreadable
  // or reach past the end, and the parts read before it stay.
  for (int64_t i = 0; i < count; i++) {
    int64_t hlen = wap_decode_varint(&p, end);
    int64_t dlen = hlen < 0 ? -1 : wap_decode_varint(&p, end);
    // hlen covers the content type and the part headers, dlen the data. In 04 02 followed by six
    // bytes, the first four are headers and the last two data, which just fits.
    if (hlen < 0 || dlen < 0 || end - p < hlen + dlen) {
      xlog(XF_GENERAL + XL_WARNING, "%s: Message corrupt. Invalid headerlen %d bodylen %d in message with len %d\n",
           __func__, (int)hlen, (int)dlen, (int)bytes->len);
      break;
    }
    mimepart_t *part = mimepart_create(nullptr, nullptr, nullptr, nullptr, 0);
    const unsigned char *hend = p + hlen;
    int n = mms_parse_contenttype(p, hend, part);
    if (n < 0) {
      /* The part keeps its data; only its type is unknown. */
      xlog(XF_GENERAL + XL_WARNING, "%s: Unreadable content type in part %d\n", __func__, (int)i);
      p = hend;
    } else {
      p += n;
    }
    while (p < hend) {
      int field = *p & 0x7F;
      // The length of an unknown header's value cannot be told, so the rest of the header block is
      // given up rather than guessed at.
      if (field != PARTHDR_CONTENT_LOCATION && field != PARTHDR_CONTENT_ID) {
        xlog(XF_GENERAL + XL_DEBUG2, "%s: Unknown part header %d\n", __func__, field);
        break;
      }
      int m = mms_parse_string(p + 1, hend, &text);
      if (m < 0)
        break;
      // Content-ID and Content-Location both end up in the name, and the later one wins. For a
      // part from mms_append_part the first gives "<text.txt>" and the second replaces it with
      // "text.txt".
      replace_text(&part->name, &text);
      p += 1 + m;
    }
    // Data begins where the declared header length ends, however far the header loop came. This
    // keeps the following parts aligned after an unknown or broken header.
    p = hend;
    vbuf_destroy(part->body);
    part->body = vbuf_createbuf2(p, (int)dlen);
    p += dlen;
    pbuf_append(mms->body->parts, part);
  }
  vbuf_freeptr(&text);
}

void mms_append_part(vbuf_t *buf, const void *data, int len, const char *contentid, const char *contenttype)
{
  if (buf == nullptr)
    return;
  if (data == nullptr || len < 0)
    len = 0;
  // The headers are collected apart because their total length has to be written before them.
  vbuf_t head;
  vbuf_init0(&head);
  int media = -1;
  if (contenttype == nullptr)
    contenttype = mms_wellknown_media[0];
  for (int i = 0; i < MMS_NWELLKNOWN_MEDIA; i++)
    if (strcasecmp(contenttype, mms_wellknown_media[i]) == 0) {
      media = i;
      break;
    }
  if (media == MEDIA_TEXT_PLAIN) {
    /* text/plain with its charset in the general form. */
    static const unsigned char plain[] = {0x03, 0x83, 0x81, 0x83};
    vbuf_append2(&head, plain, sizeof plain);
  } else if (media >= 0) {
    vbuf_appendbyte(&head, (char)(0x80 + media));
  } else {
    wap_encode_text_string(&head, contenttype, -1);
  }
  if (contentid != nullptr && contentid[0] != '\0') {
    // The id is written twice, first as a quoted Content-ID in angle brackets, then plain as
    // Content-Location. In the other order mms_parse_binarybody would leave the bracketed form as
    // the part's name.
    vbuf_appendbyte(&head, (char)(0x80 | PARTHDR_CONTENT_ID));
    vbuf_appendbyte(&head, '"');
    vbuf_appendbyte(&head, '<');
    vbuf_append(&head, contentid);
    vbuf_appendbyte(&head, '>');
    vbuf_appendbyte(&head, 0);
    vbuf_appendbyte(&head, (char)(0x80 | PARTHDR_CONTENT_LOCATION));
    wap_encode_text_string(&head, contentid, -1);
  }
  wap_encode_uintvar_integer(buf, head.len);
  wap_encode_uintvar_integer(buf, (unsigned long)len);
  vbuf_appendbuf(buf, &head);
  vbuf_append2(buf, data, len);
  vbuf_freeptr(&head);
}

// Returns the bytes consumed, or -1. One byte with its top bit set is a media code, a byte from 32
// up or 0 starts a text, and anything else is a length followed by a media type and parameters. In
// that last form the result reaches to the end of the declared length, whatever was understood
// inside it.
int mms_parse_contenttype(const unsigned char *p, const unsigned char *end, mimepart_t *part)
{
  if (p == nullptr || end == nullptr || p >= end || part == nullptr)
    return -1;
  int b = *p;
  if (b & 0x80) {
    int media = b & 0x7F;
    if (media >= MMS_NWELLKNOWN_MEDIA)
      return -1;
    replace_text(&part->content_type, mms_wellknown_media[media]);
    return 1;
  }
  vbuf_t text;
  vbuf_init0(&text);
  int result = -1;
  if (b >= 32 || b == 0) {
    result = mms_parse_string(p, end, &text);
    if (result > 0 && text.len > 0)
      replace_text(&part->content_type, &text);
  } else {
    const unsigned char *q = p;
    int64_t vlen = mms_decode_value(&q, end);
    // Requiring at least one byte makes the read of *q below valid.
    if (vlen >= 1 && end - q >= vlen) {
      const unsigned char *vend = q + vlen;
      if (*q & 0x80) {
        int media = *q & 0x7F;
        if (media < MMS_NWELLKNOWN_MEDIA) {
          replace_text(&part->content_type, mms_wellknown_media[media]);
          if (read_parameters(q + 1, vend, part))
            result = (int)(vend - p);
        }
      } else if (mms_parse_string(q, vend, &text) > 0) {
        // After a media type given as text the parameters are not read; the result steps over
        // them.
        replace_text(&part->content_type, &text);
        result = (int)(vend - p);
      }
    }
  }
  vbuf_freeptr(&text);
  return result;
}

/* ---- value readers -------------------------------------------------------- */

uint64_t mms_decode_multibyte(const unsigned char *bytes, int count)
{
  uint64_t value = 0;
  for (int i = 0; bytes != nullptr && i < count; i++)
    value = (value << 8) | bytes[i];
  return value;
}

// Up to 30 the byte is the value, with the top bit set its low seven bits are, and otherwise a
// variable-length integer follows: 1F 81 00 gives 128. *pp moves only on success, so a caller can
// still rely on its position after -1.
int64_t mms_decode_value(const unsigned char **pp, const unsigned char *end)
{
  if (pp == nullptr || *pp == nullptr || *pp >= end)
    return -1;
  const unsigned char *p = *pp;
  int b = *p++;
  int64_t value;
  if (b <= 30)
    value = b;
  else if (b & 0x80)
    value = b & 0x7F;
  else if ((value = wap_decode_varint(&p, end)) < 0)
    return -1;
  *pp = p;
  return value;
}

int mms_decode_time(const unsigned char *p, const unsigned char *end, time_t *t)
{
  if (t == nullptr)
    return -1;
  return mms_decode_time_at(p, end, xgetsecs2(__func__), t);
}

// Strips a leading quote or 0x7F byte, and a closing quote only if there was an opening one. "abc"
// in quotes with its NUL gives abc and a result of 6. Without a NUL the result is -1, yet text
// holds everything up to end, which apply_header relies on. A null text only measures.
int mms_parse_string(const unsigned char *p, const unsigned char *end, vbuf_t *text)
{
  if (text != nullptr)
    vbuf_init(text);
  if (p == nullptr || end == nullptr || p >= end)
    return -1;
  const unsigned char *start = p;
  bool quoted = *p == '"';
  if (*p == '"' || *p == 0x7F)
    p++;
  const auto *nul = static_cast<const unsigned char *>(memchr(p, 0, (size_t)(end - p)));
  const unsigned char *stop = nul != nullptr ? nul : end;
  int len = (int)(stop - p);
  if (quoted && len > 0 && p[len - 1] == '"')
    len--;
  if (text != nullptr)
    vbuf_append2(text, p, len);
  return nul != nullptr ? (int)(nul - start) + 1 : -1;
}
