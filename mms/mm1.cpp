/*
 * mm1.cpp - the MM1 PDU codec: a PDU read into an MMS record and entry
 * options, a PDU written from an entry's options, and the PDU-log text.
 *
 * A PDU is Message-Type first, then header fields (code byte | 0x80 and a
 * value each), Content-Type last when there is a body, then the binary
 * body. The decoder is one pass over the PDU; every value is read within
 * the bytes left, and a value that runs past them makes the PDU corrupt
 * (Response-Status 0x83) instead of being read from beyond the buffer.
 * Header fields the entry must carry on to a later encoding are kept
 * byte for byte in HEADER options.
 */
#include "mms.h"
#include "mms_util.h"

#include "queuetype.h"
#include "wsp.h"
#include "xlog.h"
#include "xstring.h"
#include "xtime.h"

#include <climits>
#include <string>

namespace {

/* Value forms of the header fields. */
enum class Form { None, Byte, Text, LongInt, Encoded, Time, From, ContentType };

// The table drives both sides of decoding: form tells value_length how to measure a value, and
// legal tells legal_for whether store may see it. The position of a row is its field number, so a
// row must never be moved or left out.
struct FieldInfo {
  const char *name; /* PDU-log name */
  Form form;
  unsigned legal;   /* bit (type - 0x80) per legal message type; ALL: any */
};

// Type 0x80 is bit 0 and 0x84 is bit 4, so T(0x80) | T(0x84) is 0x11. The argument must lie in
// 0x80 to 0x9F, or the shift count falls outside the 32-bit mask.
constexpr unsigned T(int type) { return 1u << (type - 0x80); }
constexpr unsigned ALL = 0xFFFFFFFFu;

/* Indexed by field number 0x00 to 0x18. */
const FieldInfo fields[] = {
    {"UNKNOWN", Form::None, 0},
    {"BCC", Form::Encoded, T(0x80) | T(0x84)},
    {"CC", Form::Encoded, T(0x80) | T(0x84)},
    {"CONTENT_LOCATION", Form::Text, T(0x82)},
    {"CONTENT_TYPE", Form::ContentType, ALL},
    {"DATE", Form::LongInt, T(0x80) | T(0x84) | T(0x86)},
    {"DELIVERY_REPORT", Form::Byte, T(0x80) | T(0x84)},
    {"DELIVERY_TIME", Form::Time, T(0x80)},
    {"EXPIRY", Form::Time, T(0x80) | T(0x82)},
    {"FROM", Form::From, T(0x80) | T(0x82) | T(0x84)},
    {"MESSAGE_CLASS", Form::Byte, T(0x80) | T(0x82) | T(0x84)},
    {"MESSAGE_ID", Form::Text, T(0x81) | T(0x84) | T(0x86)},
    {"MESSAGE_TYPE", Form::Byte, 0},
    {"MMS_VERSION", Form::Byte, ALL},
    {"MESSAGE_SIZE", Form::LongInt, T(0x82)},
    {"PRIORITY", Form::Byte, T(0x80) | T(0x84)},
    {"READ_REPLY", Form::Byte, T(0x80) | T(0x84)},
    {"REPORT_ALLOWED", Form::Byte, T(0x83) | T(0x85)},
    {"RESPONSE_STATUS", Form::Byte, T(0x81)},
    {"RESPONSE_TEXT", Form::Text, T(0x81)},
    {"SENDER_VISIBILITY", Form::Byte, T(0x80)},
    {"STATUS", Form::Byte, T(0x83) | T(0x86)},
    {"SUBJECT", Form::Encoded, T(0x80) | T(0x82) | T(0x84)},
    {"TO", Form::Encoded, T(0x80) | T(0x84) | T(0x86)},
    {"TRANSACTION_ID", Form::Text, ALL},
};
// The table has 25 rows, so field numbers 0x01 to 0x18 can be looked up and 0x19 is the first one
// out of range.
constexpr int NFIELDS = (int)(sizeof fields / sizeof fields[0]);

// The caller must have checked field against NFIELDS, because it indexes the table directly.
bool legal_for(int field, int type)
{
  // Tested before the range of the type, so a field open to all types is also accepted for a type
  // byte outside 0x80 to 0x9F.
  if (fields[field].legal == ALL)
    return true;
  // The range test must come before T(), since the type is a raw byte from the PDU. For DATE, type
  // 0x86 gives bit 6, which is set; type 0x82 gives bit 2, which is not.
  return type >= 0x80 && type < 0x80 + 32 && (fields[field].legal & T(type)) != 0;
}

/* Status byte of an M-NotifyResp.ind or M-Delivery.ind and the entry's
 * status, both ways. */
struct StatusMap {
  // Each value occurs once in its column, so a lookup in either direction has one answer.
  int mm1;
  int yrp;
};
constexpr StatusMap status_map[] = {
    {0x80, YRP_STATUS_EXPIRED}, {0x81, YRP_STATUS_DELIVERED}, {0x82, YRP_STATUS_REJECTED},
    {0x83, YRP_STATUS_QUEUED},  {0x84, YRP_STATUS_FAILED},
};

// Gives -1 for a byte outside the table; the decoder then keeps the raw byte in the record but
// sets no status option.
int yrp_of_mm1_status(int mm1)
{
  for (const auto &m : status_map)
    if (m.mm1 == mm1)
      return m.yrp;
  return -1;
}

// Gives -1 for an entry status without an MM1 counterpart, which makes mms_encode_tag leave out
// the whole Status field.
int mm1_of_yrp_status(int yrp)
{
  for (const auto &m : status_map)
    if (m.yrp == yrp)
      return m.mm1;
  return -1;
}

void put(vbuf_t *buf, int byte)
{
  vbuf_appendbyte(buf, (char)(byte & 0xFF));
}

/* Appends an encoded string's value length, character set and text. */
void encoded_string(vbuf_t *buf, const char *text, int len, int charset)
{
  // Null text still yields a complete value: length 1 and the single byte 0x81.
  // mms_parse_encoded_string reads that back as character set 1 with no text and returns 2.
  if (text == nullptr) {
    put(buf, 0x01);
    put(buf, 0x81);
    return;
  }
  // The value length stands in front of the character set and text but depends on their encoded
  // size, so both are built in a scratch buffer first.
  vbuf_t value;
  vbuf_init0(&value);
  wap_encode_parameter_value_integer_value(&value, (unsigned long)charset);
  // A negative len means the text is NUL-terminated and is measured here.
  wap_encode_parameter_value_text_value(&value, text, len < 0 ? (int)strlen(text) : len);
  wap_encode_value_length(buf, value.len);
  vbuf_appendbuf(buf, &value);
  vbuf_freeptr(&value);
}

/* The address text of an address field: the address proper and the
 * "/TYPE=" suffix of its kind. */
std::string address_text(const char *address, int length, yrp_addrtype_t kind)
{
  // A null address becomes an empty string. For any other address the length is used as given, so
  // it must be a real byte count; a negative "measure it" length is not understood here.
  std::string text(address != nullptr ? address : "", address != nullptr ? (size_t)length : 0);
  switch (kind) {
  case YRP_ADDRTYPE_IPV4:
    text += "/TYPE=IPV4";
    break;
  case YRP_ADDRTYPE_IPV6:
    text += "/TYPE=IPV6";
    break;
  case YRP_ADDRTYPE_PN:
    text += "/TYPE=PLMN";
    break;
  // Without a known kind, an '@' marks a mail address, which stays bare; anything else is taken as
  // a number. "12345" becomes "12345/TYPE=PLMN", while "a@b" is unchanged.
  case YRP_ADDRTYPE_NONE:
    if (text.find('@') == std::string::npos)
      text += "/TYPE=PLMN";
    break;
  default:
    break;
  }
  return text;
}

/* The state of one decoding. */
struct Decoder {
  // The entry, record, PDU and status pointers are borrowed; the decoder owns nothing but its text
  // buffer. qe may be null, in which case the record is filled and no options are set.
  QE *qe;
  mms_t *mms;
  const unsigned char *pdu;
  const unsigned char *end;
  int *status;
  vbuf_t *statustext;
  time_t started;
  // The two report requests are held back as raw bytes, -1 for absent, because Message-Class may
  // follow them in the PDU and can override both. mms_decode settles them after the last field.
  int deliveryreport = -1;
  int readreply = -1;
  bool have_from = false;
  // Ends the loop in read_fields: whatever follows the Content-Type value is body and must not be
  // read as fields.
  bool have_contenttype = false;
  // Scratch space shared by all the parsers. Its content lasts only until the next parse, so store
  // copies what it keeps.
  vbuf_t text;

  Decoder(QE *q, mms_t *m, const unsigned char *b, int len, int *st, vbuf_t *stt, time_t now)
      : qe(q), mms(m), pdu(b), end(b + len), status(st), statustext(stt), started(now)
  {
    vbuf_init0(&text);
  }
  ~Decoder() { vbuf_freeptr(&text); }
  // A copy would share the text buffer, and both destructors would free it.
  Decoder(const Decoder &) = delete;
  Decoder &operator=(const Decoder &) = delete;

  void fail(int st, const char *why)
  {
    *status = st;
    // The status is set in any case; the explanation is optional on both sides.
    if (why != nullptr && statustext != nullptr)
      vbuf_append(statustext, why);
  }

  /* Keeps a field byte for byte for a later encoding, under its code with
   * the high bit set: the field was read as that field whether or not the
   * sender set the bit, and the encoder knows fields only by that code. */
  void add_header(const unsigned char *field, int len)
  {
    // len counts the code byte as well as the value, so callers pass n + 1.
    if (qe == nullptr || len <= 0)
      return;
    // The high bit is set in a copy, as the PDU itself is const input.
    std::string kept(reinterpret_cast<const char *>(field), (size_t)len);
    kept[0] = (char)(field[0] | 0x80);
    qe_option_add2(qe, YRP_KEY_HEADER, kept.data(), len);
  }

  /* The length of the value at p in the given form; -1 when it runs past
   * the end. A From value with a bad token is reported through *badfrom. */
  int value_length(Form form, const unsigned char *p, int *badfrom)
  {
    // store relies on this check: it parses the same value again and mostly ignores the result, so
    // a value must not reach it unless a length was found here.
    switch (form) {
    case Form::None:
      return 0;
    case Form::Byte:
      return p < end ? 1 : -1;
    case Form::Text:
      return mms_parse_string(p, end, &text);
    case Form::LongInt: {
      uint64_t v;
      return mms_decode_longint(p, end, &v);
    }
    case Form::Encoded:
      return mms_parse_encoded_string(p, end, &text, nullptr);
    case Form::Time: {
      time_t t = 0;
      // A relative time is resolved against the start of the decoding, the same base that store
      // uses, so both calls see the same moment.
      return mms_decode_time_at(p, end, started, &t);
    }
    case Form::ContentType:
      return mms_contenttype_extent(p, end);
    case Form::From: {
      const unsigned char *q = p;
      int64_t vlen = mms_decode_value(&q, end);
      // The lower bound of 1 makes sure that there is a token byte to look at below; the second
      // test keeps the whole value inside the PDU.
      if (vlen < 1 || end - q < vlen)
        return -1;
      // The bad token goes out through badfrom because read_fields answers it with the unspecified
      // status, while a plain -1 means a corrupt format.
      if (*q != 0x80 && *q != 0x81) {
        *badfrom = *q;
        return -1;
      }
      // The address is parsed against the end of the From value, not of the PDU, so an inner
      // length cannot reach into the next field.
      if (*q == 0x80 && mms_parse_encoded_string(q + 1, q + vlen, &text, nullptr) < 0)
        return -1;
      // The length prefix counts too. The value 01 81 has one prefix byte and one value byte, so
      // the result is 2.
      return (int)(q - p + vlen);
    }
    }
    return -1;
  }

  /* Stores one legal field whose value (n bytes) starts at v. */
  void store(int field, const unsigned char *code, const unsigned char *v, int n)
  {
    // code points at the field's code byte and v at the byte after it. When a field occurs more
    // than once, a single-valued record member takes the last occurrence, except for From, where
    // the first one stands.
    switch (field) {
    case MMS_FIELD_BCC:
    case MMS_FIELD_CC:
    case MMS_FIELD_TO:
      mms_parse_encoded_string(v, end, &text, nullptr);
      mms_add_name(field == MMS_FIELD_TO ? &mms->to : field == MMS_FIELD_CC ? &mms->cc : &mms->bcc, text.ptr,
                   (int)text.len);
      break;
    case MMS_FIELD_CONTENT_LOCATION:
      mms_parse_string(v, end, &text);
      kjo_free(mms->contentlocation);
      mms->contentlocation = xstrndup(text.ptr, (int)text.len);
      add_header(code, n + 1);
      break;
    case MMS_FIELD_CONTENT_TYPE:
      // A content type that cannot be parsed does not fail the PDU: its bytes are still kept for
      // relaying, and the field still ends the header.
      if (mms_parse_contenttype(v, v + n, mms->body) < 0)
        xlog(XF_GENERAL + XL_DEBUG, "mms_decode: Unknown content type 0x%02x, body taken as it stands\n", *v);
      add_header(code, n + 1);
      have_contenttype = true;
      break;
    case MMS_FIELD_DATE: {
      uint64_t value = 0;
      mms_decode_longint(v, end, &value);
      // A value too large for a signed 64-bit integer turns negative in the cast and is stored as
      // 0, which mms_decode treats as no date and replaces with the start time.
      mms->date = (int64_t)value < 0 ? 0 : (time_t)value;
      break;
    }
    case MMS_FIELD_DELIVERY_REPORT:
      deliveryreport = *v;
      break;
    case MMS_FIELD_DELIVERY_TIME: {
      time_t t = -1;
      // encode_option passes over this kept header; a later encoding takes the delivery time from
      // the DELTIME option set below.
      add_header(code, n + 1);
      if (mms_decode_time_at(v, end, started, &t) > 0 && t >= 0 && qe != nullptr)
        qe_option_replacetime(qe, YRP_KEY_DELTIME, t);
      break;
    }
    case MMS_FIELD_EXPIRY: {
      time_t t = -1;
      mms_decode_time_at(v, end, started, &t);
      // The option holds seconds from the start of the decoding, whichever way the PDU gave the
      // time. An expiry of started + 3600 gives 3600, and one already past gives a negative
      // number, for which mms_encode writes no Expiry of its own from the option.
      int64_t vp = (int64_t)t - started;
      // The difference is 64-bit and the option an int, so it is clamped at both ends instead of
      // wrapping round.
      if (t >= 0 && qe != nullptr)
        qe_option_replaceint(qe, YRP_KEY_VP, vp > INT_MAX ? INT_MAX : vp < INT_MIN ? INT_MIN : (int)vp);
      break;
    }
    case MMS_FIELD_FROM:
      if (have_from) {
        xlog(XF_GENERAL + XL_WARNING, "mms_decode: Duplicate From: header for message type %d\n", mms->messagetype);
        break;
      }
      // Set even when the value turns out to be the insert-address token, so a later From cannot
      // supply an address after it.
      have_from = true;
      {
        /* 0x80 and the address, or 0x81: the relay inserts the address. */
        const unsigned char *q = v;
        int64_t vlen = mms_decode_value(&q, end);
        // A length of 1 leaves no room for an address after the token. In that case, and for 0x81,
        // mms->from stays as it was.
        if (vlen > 1 && *q == 0x80 && mms_parse_encoded_string(q + 1, q + vlen, &text, nullptr) >= 0) {
          kjo_free(mms->from);
          mms->from = xstrndup(text.ptr, (int)text.len);
        }
      }
      break;
    case MMS_FIELD_MESSAGE_CLASS:
      mms_setmessageclass(mms, *v);
      break;
    case MMS_FIELD_MESSAGE_ID:
      mms_parse_string(v, end, &text);
      kjo_free(mms->messageid);
      mms->messageid = xstrndup(text.ptr, (int)text.len);
      // A report or a retrieved message names a message of its own
      // sender, which must go on under that id.
      add_header(code, n + 1);
      break;
    case MMS_FIELD_MMS_VERSION:
      // Replaces the -1 set by mms_decode, which is how a missing MMS-Version is noticed
      // afterwards.
      mms->mmsversion = *v;
      break;
    case MMS_FIELD_MESSAGE_SIZE: {
      uint64_t value = 0;
      mms_decode_longint(v, end, &value);
      mms->messagesize = (int64_t)value;
      add_header(code, n + 1);
      break;
    }
    case MMS_FIELD_PRIORITY:
      mms_setpriority(mms, *v);
      break;
    case MMS_FIELD_READ_REPLY:
      readreply = *v;
      break;
    case MMS_FIELD_REPORT_ALLOWED:
      mms->reportallowed = *v == 0x80;
      // The length is fixed at two: the code byte and a one-byte value.
      add_header(code, 2);
      break;
    case MMS_FIELD_RESPONSE_STATUS:
      mms->respstatus = *v;
      break;
    case MMS_FIELD_RESPONSE_TEXT:
      mms_parse_string(v, end, &text);
      kjo_free(mms->resptext);
      mms->resptext = xstrndup(text.ptr, (int)text.len);
      add_header(code, n + 1);
      break;
    case MMS_FIELD_SENDER_VISIBILITY:
      mms->sendervisibility = *v;
      add_header(code, 2);
      break;
    case MMS_FIELD_STATUS: {
      mms->status = *v;
      // An unmapped status byte stays visible in mms->status, but the entry's status option is
      // then left alone.
      int st = yrp_of_mm1_status(*v);
      if (st >= 0 && qe != nullptr)
        qe_option_replaceint(qe, YRP_KEY_STATUS, st);
      break;
    }
    case MMS_FIELD_SUBJECT:
      mms_parse_encoded_string(v, end, &text, nullptr);
      // The character set is not recorded with the text; mms_encode_tag later writes every Subject
      // with character set 0x04.
      if (qe != nullptr)
        qe_option_add2(qe, YRP_KEY_SUBJECT, text.ptr, (int)text.len);
      break;
    case MMS_FIELD_TRANSACTION_ID:
      mms_parse_string(v, end, &text);
      kjo_free(mms->transactionid);
      mms->transactionid = xstrndup(text.ptr, (int)text.len);
      // The kept bytes let mms_encode repeat the transaction id exactly, by way of scan_header.
      add_header(code, n + 1);
      break;
    default:
      break;
    }
  }

  /* Reads the header fields; false on failure (status and text set). */
  bool read_fields()
  {
    // mms_decode has already checked that these two bytes exist and that the first is the
    // Message-Type code.
    const unsigned char *p = pdu + 2;
    while (!have_contenttype && p < end) {
      const unsigned char *code = p;
      int field = *p & 0x7F;
      // The number indexes the table below, so anything from NFIELDS on has to be stopped here.
      // With the length of an unknown field's value unknown too, the scan simply goes on at the
      // next byte.
      if (field == 0 || field >= NFIELDS) {
        p++; /* an unknown field number: only its code byte is skipped */
        continue;
      }
      if (field == MMS_FIELD_MESSAGE_TYPE) {
        fail(MMS_RESPSTATUS_FORMAT_CORRUPT, "Header Message-Type: must be the first field in the message");
        return false;
      }
      int badfrom = -1;
      int n = value_length(fields[field].form, p + 1, &badfrom);
      // Must be tested before n, because a bad From token also returns a negative length and would
      // otherwise be reported as a corrupt format.
      if (badfrom >= 0) {
        xlog(XF_GENERAL + XL_WARNING, "mms_decode: Unrecognized byte in the From header: 0x%02x\n", badfrom);
        fail(MMS_RESPSTATUS_UNSPECIFIED, nullptr);
        return false;
      }
      if (n < 0) {
        xlog(XF_GENERAL + XL_DEBUG, "mms_decode: Header %s at %d runs past the end of the PDU\n",
             fields[field].name, (int)(p - pdu));
        fail(MMS_RESPSTATUS_FORMAT_CORRUPT, "Message format corrupt");
        return false;
      }
      // A field that does not belong to this message type is logged and dropped, yet its length
      // was still measured, so the scan stays in step with the fields after it.
      if (legal_for(field, mms->messagetype))
        store(field, code, p + 1, n);
      else
        xlog(XF_GENERAL + XL_WARNING, "mms_decode: Found illegal %s: header at %d for message type %d\n",
             fields[field].name, (int)(p - pdu), mms->messagetype);
      const unsigned char *next = p + 1 + n;
      // Guards the loop's progress: each round must end beyond the field it started on.
      if (next <= p) {
        fail(MMS_RESPSTATUS_UNSPECIFIED, nullptr);
        return false;
      }
      p = next;
    }
    // Without a Content-Type the loop runs to the end of the PDU, so body equals end and the
    // message has no body.
    body = p;
    return true;
  }

  // Stays null when read_fields fails; mms_decode looks at it only after success.
  const unsigned char *body = nullptr;

  // name brings its own colon, so the text reads "Header MMS-Version: missing for message type
  // 128" for type 0x80. The result is always false, which lets the caller assign it straight to
  // its success flag.
  bool missing(const char *name)
  {
    xlog(XF_GENERAL + XL_DEBUG, "mms_missingheader: Missing header %s for message type %d\n", name,
         mms->messagetype);
    *status = MMS_RESPSTATUS_FORMAT_CORRUPT;
    if (statustext != nullptr) {
      vbuf_append(statustext, "Header ");
      vbuf_append(statustext, name);
      vbuf_append(statustext, " missing for message type ");
      vbuf_appendint(statustext, mms->messagetype);
    }
    return false;
  }
};

/* What the encoder gathers from the entry's options. Message-ID,
 * Message-Size and Message-Class kept from a received PDU say what the
 * message said; the encoder's own values only stand in for missing ones,
 * so that no field is written twice. */
struct EncodeState {
  vbuf_t *out;
  int type;
  // The option pointers belong to the entry and are used after the walk over its options, so the
  // options must not be changed in between.
  const yrp_option_t *contenttype = nullptr;
  const yrp_option_t *messageid = nullptr;
  bool messagesize = false;
  bool messageclass = false;
  int readreply = -1;
  // Zero means that no sending time was found, and mms_encode then dates the PDU with the current
  // time.
  int64_t sendingtime = 0;
  bool extra_dest = false;
};

void encode_option(yrp_option_t *option, void *arg)
{
  // Called once per option in the entry's order. Fields with a free position are written at once;
  // those that need a fixed place or a fallback are only noted for mms_encode to finish.
  auto *st = static_cast<EncodeState *>(arg);
  int len = 0;
  const char *text = yrp_option_get2(option, &len);
  const auto *bytes = reinterpret_cast<const unsigned char *>(text);
  switch (option->key) {
  case YRP_KEY_STATUS:
    // Status belongs to these two message types alone; for others the option is ignored.
    if (st->type == MMS_TYPE_NOTIFYRESP_IND || st->type == MMS_TYPE_DELIVERY_IND)
      mms_encode_tag(st->out, MMS_FIELD_STATUS, nullptr, yrp_option_getint(option, -1));
    break;
  case YRP_KEY_SUBJECT:
    mms_encode_tag(st->out, MMS_FIELD_SUBJECT, text, len);
    break;
  case YRP_KEY_HEADER:
    if (len <= 0)
      break;
    // The cases are the codes from the decoder's table with the high bit set, as add_header stored
    // them: 0x8B is field number 0x0B, the Message-ID.
    switch (bytes[0]) {
    case 0x8B:
      st->messageid = option;
      break;
    case 0x8E:
      st->messagesize = true;
      vbuf_append2(st->out, bytes, len);
      break;
    case 0x83:
    case 0x91:
    case 0x92:
    case 0x93:
    case 0x94:
      vbuf_append2(st->out, bytes, len);
      break;
    case 0x84:
      // Held back because Content-Type has to be the last header field, right before the body.
      st->contenttype = option;
      break;
    case 0x85:
      // A date is the code, a length of at most 8 and that many bytes. With a length byte of 4 the
      // option must be exactly 6 bytes long; any other shape is ignored.
      if (len >= 2 && bytes[1] <= 8 && len == bytes[1] + 2)
        st->sendingtime = (int64_t)mms_decode_multibyte(bytes + 2, bytes[1]);
      break;
    case 0x8A:
      if (len >= 2) {
        // Tells mms_encode not to add its default class to a notification.
        st->messageclass = true;
        vbuf_append2(st->out, bytes, len);
      }
      break;
    case 0x90:
      // Remembered only, since the field is written solely for the message types that allow it.
      if (len >= 2)
        st->readreply = bytes[1];
      break;
    // Transaction-ID and MMS-Version headers end up here too; mms_encode has written them before
    // this walk, and a second copy would follow if they were added.
    default:
      break;
    }
    break;
  case YRP_KEY_SENDERTS:
    // This and a kept Date header set the same member, so whichever option comes later in the
    // entry decides the date.
    if (text != nullptr)
      st->sendingtime = strtoll(text, nullptr, 0);
    break;
  case YRP_KEY_EXTRA_DESTADDR:
    // Only a flag: the addresses are written in a second walk, after the main destination.
    st->extra_dest = true;
    break;
  default:
    break;
  }
}

struct HeaderScan {
  yrp_option_t *transaction = nullptr;
  yrp_option_t *version = nullptr;
};

void scan_header(yrp_option_t *option, void *arg)
{
  // If a header was kept more than once, the last one wins.
  auto *scan = static_cast<HeaderScan *>(arg);
  int len = 0;
  const char *bytes = yrp_option_get2(option, &len);
  if (bytes == nullptr || len <= 0)
    return;
  if ((unsigned char)bytes[0] == (0x80 | MMS_FIELD_TRANSACTION_ID))
    scan->transaction = option;
  else if ((unsigned char)bytes[0] == (0x80 | MMS_FIELD_MMS_VERSION))
    scan->version = option;
}

void append_option_bytes(vbuf_t *out, const yrp_option_t *option)
{
  // The option already starts with its code byte, so no tag is written in front of it.
  int len = 0;
  const char *bytes = yrp_option_get2(option, &len);
  vbuf_append2(out, bytes, len);
}

struct ExtraDest {
  vbuf_t *out;
};

void encode_extra_dest(yrp_option_t *option, void *arg)
{
  const char *addr = yrp_option_get(option);
  if (addr != nullptr && addr[0] != '\0')
    mms_encode_address(static_cast<ExtraDest *>(arg)->out, MMS_FIELD_TO, addr);
}

} // namespace

/* ---- decoding -------------------------------------------------------------- */

mms_t *mms_decode(QE *qe, const void *pdu, int len, int *status, vbuf_t *statustext)
{
  int dummy;
  // Lets the rest of the function and the Decoder write through status without testing it each
  // time.
  if (status == nullptr)
    status = &dummy;
  *status = MMS_RESPSTATUS_UNSPECIFIED;
  mms_t *mms = mms_create();
  mms->qe = qe;
  // Marks the version as not seen; any byte from the PDU is 0 or more.
  mms->mmsversion = -1;
  if (qe != nullptr)
    qe_option_addint(qe, YRP_KEY_MSGTYPE, YRP_MSGTYPE_MMS);
  // A null PDU is treated as an empty one and ends in "Message too short".
  if (pdu == nullptr || len < 0)
    len = 0;
  const auto *bytes = static_cast<const unsigned char *>(pdu);
  if (xloglevel >= XL_DEBUG) {
    vbuf_t hex;
    vbuf_init0(&hex);
    vbuf_appendhex2(&hex, bytes, len);
    xlog(XF_GENERAL + XL_DEBUG, "%s: PDU %s\n", __func__, vbuf_notnull(&hex));
    vbuf_freeptr(&hex);
  }
  if (len < 2) {
    *status = MMS_RESPSTATUS_FORMAT_CORRUPT;
    if (statustext != nullptr)
      vbuf_append(statustext, "Message too short");
    mms_destroy(mms);
    return nullptr;
  }
  if ((bytes[0] & 0x7F) != MMS_FIELD_MESSAGE_TYPE) {
    *status = MMS_RESPSTATUS_FORMAT_CORRUPT;
    if (statustext != nullptr)
      vbuf_append(statustext, "Missing initial Message-Type header");
    mms_destroy(mms);
    return nullptr;
  }
  // The type is taken as it stands. An unknown one does not fail here; legal_for then admits
  // little more than the fields open to all types.
  mms->messagetype = bytes[1];
  if (qe != nullptr)
    qe_option_addint(qe, YRP_KEY_MSGSUBTYPE, bytes[1]);

  // The time is taken once, so that all relative times in the PDU count from the same moment.
  Decoder d(qe, mms, bytes, len, status, statustext, xgetsecs2(__func__));
  bool ok = d.read_fields();
  if (ok && mms->mmsversion == -1)
    ok = d.missing("MMS-Version:");
  // These two types may come without a transaction id; for any other type its absence is an error.
  if (ok && mms->transactionid == nullptr && mms->messagetype != MMS_TYPE_RETRIEVE_CONF &&
      mms->messagetype != MMS_TYPE_DELIVERY_IND)
    ok = d.missing("Transaction-ID:");
  // Options already set on the entry are not taken back when decoding fails; only the record is
  // destroyed.
  if (!ok) {
    mms_destroy(mms);
    return nullptr;
  }

  int type = mms->messagetype;
  // A missing or unusable Date was left at 0 or below and is replaced by the time decoding
  // started.
  if (qe != nullptr &&
      (type == MMS_TYPE_SEND_REQ || type == MMS_TYPE_RETRIEVE_CONF || type == MMS_TYPE_DELIVERY_IND))
    qe_option_addint64(qe, YRP_KEY_SENDERTS, mms->date > 0 ? (int64_t)mms->date : (int64_t)d.started);
  if (type == MMS_TYPE_SEND_REQ || type == MMS_TYPE_RETRIEVE_CONF) {
    // An automatic message gets no reports: the delivery report request is dropped, and a read
    // reply field that was present is forced to 0x81, the "no" value. An absent one stays absent.
    if (mms->messageclass == 0x83) {
      if (d.deliveryreport == 0x80)
        xlog(XF_GENERAL + XL_DEBUG, "%s: Delivery report turned off for an automatic message\n", __func__);
      if (d.readreply == 0x80)
        xlog(XF_GENERAL + XL_DEBUG, "%s: Read reply turned off for an automatic message\n", __func__);
      d.deliveryreport = -1;
      if (d.readreply >= 0)
        d.readreply = 0x81;
    }
    mms->dlr = d.deliveryreport == 0x80;
    if (mms->dlr == 1 && qe != nullptr)
      qe_option_addint(qe, YRP_KEY_DLR, 1);
    if (d.readreply >= 0)
      mms_setreadreply(mms, d.readreply);
  }
  if (d.body < d.end) {
    int blen = (int)(d.end - d.body);
    // The record's previous body buffer is released before the new one takes its place. The bytes
    // go both to the record and to the entry's MESSAGE option, from which mms_encode takes them.
    vbuf_destroy(mms->body->body);
    mms->body->body = vbuf_createbuf2(d.body, blen);
    if (qe != nullptr)
      qe_option_replace2(qe, YRP_KEY_MESSAGE, d.body, blen);
  }
  *status = MMS_RESPSTATUS_OK;
  return mms;
}

// Returns the number of bytes the value takes up, or -1 if it is malformed or does not fit before
// end. text and charset are both optional and are reset before anything can fail.
int mms_parse_encoded_string(const unsigned char *p, const unsigned char *end, vbuf_t *text, int *charset)
{
  if (charset != nullptr)
    *charset = 0;
  if (text != nullptr)
    vbuf_init(text);
  if (p == nullptr || end == nullptr || p >= end)
    return -1;
  // A value length starts with a byte from 1 to 31, so any other first byte means plain text
  // without a character set, and charset stays 0.
  if (*p >= 32 || *p == 0)
    return mms_parse_string(p, end, text);
  const unsigned char *q = p;
  int64_t vlen = mms_decode_value(&q, end);
  if (vlen < 1 || end - q < vlen)
    return -1;
  const unsigned char *vend = q + vlen;
  // A quote byte may precede the character set and is stepped over.
  if (*q == 0x7F)
    q++;
  /* The character set is a short integer, or a long integer (UCS-2 is
   * 1000, two bytes); the value length alone says where the value ends. */
  int64_t mib = -1;
  // The high bit marks the short form: 0xEA gives 0x6A, which is 106. In the long form, 02 03 E8
  // is a length of two and the number 0x03E8, which is 1000.
  if (q < vend && (*q & 0x80)) {
    mib = *q++ & 0x7F;
  } else if (q < vend) {
    uint64_t value = 0;
    int n = mms_decode_longint(q, vend, &value);
    // The bound keeps the number within the int that charset points to.
    if (n > 0 && value <= INT_MAX) {
      mib = (int64_t)value;
      q += n;
    }
  }
  if (mib < 0)
    return -1;
  if (charset != nullptr)
    *charset = (int)mib;
  // A value that ends after the character set is valid and means empty text.
  if (q < vend && mms_parse_string(q, vend, text) < 0)
    return -1;
  // Counted to the end given by the value length, whatever the text parser used. For 04 EA 48 69
  // 00 the length is 4, the text "Hi" and the result 5.
  return (int)(vend - p);
}

/* ---- encoding -------------------------------------------------------------- */

void mms_encode_time(vbuf_t *buf, int64_t secs)
{
  // A negative time would become a huge number in the unsigned cast, so it is written as 0.
  wap_encode_long_integer(buf, (unsigned long)(secs < 0 ? 0 : secs));
}

// Writes value length, relative token 0x81 and the seconds. For 3600, which is 0x0E10, the bytes
// are 04 81 02 0E 10.
void mms_encode_relativetime(vbuf_t *buf, int64_t secs)
{
  if (buf == nullptr)
    return;
  vbuf_t value;
  vbuf_init0(&value);
  put(&value, 0x81);
  mms_encode_time(&value, secs);
  wap_encode_value_length(buf, value.len);
  vbuf_appendbuf(buf, &value);
  vbuf_freeptr(&value);
}

void mms_encode_encoded_string_value(vbuf_t *buf, const char *text, int len, int charset)
{
  if (buf != nullptr)
    encoded_string(buf, text, len, charset);
}

void mms_encode_tag(vbuf_t *buf, int field, const char *text, int64_t value)
{
  if (buf == nullptr)
    return;
  // value has two roles: for text fields it is the length, with a negative number meaning
  // NUL-terminated; for the others it is the value itself.
  int textlen = text == nullptr ? 0 : value < 0 ? (int)strlen(text) : (int)value;
  switch (field) {
  case MMS_FIELD_CONTENT_LOCATION:
    put(buf, 0x80 | field);
    wap_encode_parameter_value_text_value(buf, text, text != nullptr ? textlen : 0);
    break;
  case MMS_FIELD_DATE:
  case MMS_FIELD_MESSAGE_SIZE:
    put(buf, 0x80 | field);
    mms_encode_time(buf, value);
    break;
  case MMS_FIELD_DELIVERY_REPORT:
  case MMS_FIELD_READ_REPLY:
    put(buf, 0x80 | field);
    put(buf, value != 0 ? 0x80 : 0x81);
    break;
  case MMS_FIELD_DELIVERY_TIME:
  // The value is a number of seconds from now, not a point in time; callers subtract the current
  // time first.
  case MMS_FIELD_EXPIRY:
    put(buf, 0x80 | field);
    mms_encode_relativetime(buf, value);
    break;
  case MMS_FIELD_FROM:
    put(buf, 0x80 | field);
    // An address nests two lengths: the outer one covers the token 0x80 and the encoded string,
    // which has its own. Without an address the value is 01 81, asking the relay to insert it.
    if (text != nullptr && textlen > 0) {
      vbuf_t from;
      vbuf_init0(&from);
      put(&from, 0x80);
      encoded_string(&from, text, textlen, 0x04);
      wap_encode_value_length(buf, from.len);
      vbuf_appendbuf(buf, &from);
      vbuf_freeptr(&from);
    } else {
      put(buf, 0x01);
      put(buf, 0x81);
    }
    break;
  case MMS_FIELD_MESSAGE_CLASS:
  case MMS_FIELD_RESPONSE_STATUS:
    put(buf, 0x80 | field);
    put(buf, (int)(value & 0xFF));
    break;
  case MMS_FIELD_MESSAGE_ID:
  case MMS_FIELD_RESPONSE_TEXT:
  case MMS_FIELD_TRANSACTION_ID:
    put(buf, 0x80 | field);
    wap_encode_text_string(buf, text, textlen);
    break;
  case MMS_FIELD_MMS_VERSION:
    put(buf, 0x80 | field);
    // The version written is fixed; text and value are ignored for this field.
    put(buf, 0x90);
    break;
  case MMS_FIELD_PRIORITY: {
    static const int codes[] = {0x81, 0x82, 0x80}; /* normal, high, low */
    // Checked before the code byte goes out, so an unknown priority writes nothing at all instead
    // of a field without a value. Priority 1 gives 0x82.
    if (value >= 0 && value <= 2) {
      put(buf, 0x80 | field);
      put(buf, codes[value]);
    }
    break;
  }
  case MMS_FIELD_STATUS: {
    int code = mm1_of_yrp_status((int)value);
    if (code >= 0) {
      put(buf, 0x80 | field);
      put(buf, code);
    }
    break;
  }
  case MMS_FIELD_SUBJECT:
  case MMS_FIELD_TO:
    put(buf, 0x80 | field);
    encoded_string(buf, text, textlen, 0x04);
    break;
  // A field without a case, such as Cc or Bcc, adds nothing to the buffer, not even its code byte.
  default:
    xlog(XF_GENERAL + XL_DEBUG, "mms_encode_tag: Unknown tag %d!\n", field);
    break;
  }
}

void mms_append_address(vbuf_t *buf, int field, const char *address, int length, yrp_addrtype_t kind)
{
  std::string text = address_text(address, length, kind);
  // The size is passed explicitly, so the text is not measured again.
  mms_encode_tag(buf, field, text.c_str(), (int64_t)text.size());
}

void mms_encode_address(vbuf_t *buf, int field, const char *address)
{
  if (address == nullptr)
    return;
  int len = 0;
  yrp_addrtype_t kind = mms_getaddrtype(address, &len);
  mms_append_address(buf, field, address, len, kind);
}

void mms_append_sourceaddr(vbuf_t *buf, const char *address, int length, yrp_addrtype_t kind)
{
  mms_append_address(buf, MMS_FIELD_FROM, address, length, kind);
}

void mms_append_destaddr(vbuf_t *buf, const char *address, int length, yrp_addrtype_t kind)
{
  mms_append_address(buf, MMS_FIELD_TO, address, length, kind);
}

void mms_append_contenttype(vbuf_t *buf, const char *type, const char *related, const char *start)
{
  if (buf == nullptr || type == nullptr)
    return;
  put(buf, 0x80 | MMS_FIELD_CONTENT_TYPE);
  // The position in the table is the code on the wire: entry n is written as 0x80 + n, and a type
  // not in the table is written as text.
  int media = -1;
  for (int i = 0; i < MMS_NWELLKNOWN_MEDIA; i++)
    if (strcmp(type, mms_wellknown_media[i]) == 0) {
      media = i;
      break;
    }
  // This type alone carries the start and related parameters; for all others both arguments are
  // ignored.
  if (media == 0x33) {
    vbuf_t value;
    vbuf_init0(&value);
    put(&value, 0x80 | media);
    if (start != nullptr) {
      put(&value, 0x8A);
      /* A start that already carries its angle brackets keeps them once. */
      size_t n = strlen(start);
      // "a" is written as "<a>", and "<a>" stays as it is. The length test keeps a single
      // character from counting as both brackets.
      bool bracketed = n >= 2 && start[0] == '<' && start[n - 1] == '>';
      if (!bracketed)
        vbuf_appendbyte(&value, '<');
      vbuf_append(&value, start);
      if (!bracketed)
        vbuf_appendbyte(&value, '>');
      // Ends the start text, which was appended piece by piece without a terminator.
      put(&value, 0);
    }
    if (related != nullptr) {
      put(&value, 0x89);
      wap_encode_text_string(&value, related, -1);
    }
    wap_encode_value_length(buf, value.len);
    vbuf_appendbuf(buf, &value);
    vbuf_freeptr(&value);
  } else if (media >= 0) {
    put(buf, 0x80 + media);
  } else {
    wap_encode_text_string(buf, type, -1);
  }
}

// transaction and version are complete encoded fields including their code bytes, since they are
// copied without a tag. Without them a placeholder id and the default version are written.
void mms_init(vbuf_t *buf, int type, const void *transaction, int translen, const void *version, int versionlen)
{
  if (buf == nullptr)
    return;
  if (type < 0)
    type = MMS_TYPE_SEND_REQ;
  put(buf, 0x80 | MMS_FIELD_MESSAGE_TYPE);
  put(buf, type);
  // A retrieve confirmation goes out without a Transaction-ID if none was given, matching what
  // mms_decode accepts.
  if (transaction != nullptr && translen > 0)
    vbuf_append2(buf, transaction, translen);
  else if (type != MMS_TYPE_RETRIEVE_CONF)
    mms_encode_tag(buf, MMS_FIELD_TRANSACTION_ID, "0123456789", -1);
  if (version != nullptr && versionlen > 0)
    vbuf_append2(buf, version, versionlen);
  else
    mms_encode_tag(buf, MMS_FIELD_MMS_VERSION, nullptr, 0);
  mms_encode_tag(buf, MMS_FIELD_DATE, nullptr, xgetsecs2(__func__));
}

int mms_encode(vbuf_t *out, connectorchild_t *cc, QE *qe, yrp_option_t **transaction, const char *sourceaddr,
               const char *destaddr)
{
  if (transaction != nullptr)
    *transaction = nullptr;
  if (out == nullptr || qe == nullptr)
    return -1;
  connector_t *connector = mms_connector(cc);
  // The high bit is forced on, so a subtype stored without it still gives a valid type byte, and
  // the comparisons below work for both.
  int type = qe_option_getint(qe, YRP_KEY_MSGSUBTYPE, MMS_TYPE_SEND_REQ) | 0x80;
  put(out, 0x80 | MMS_FIELD_MESSAGE_TYPE);
  put(out, type);

  HeaderScan scan;
  // Done ahead of the general walk because Transaction-ID and MMS-Version must directly follow
  // Message-Type, wherever their options stand in the entry.
  qe_foreach_keyed_option(qe, YRP_KEY_HEADER, scan_header, &scan);
  if (scan.transaction != nullptr)
    append_option_bytes(out, scan.transaction);
  else
    mms_encode_tag(out, MMS_FIELD_TRANSACTION_ID, qe_id_s(qe), -1);
  // The caller gets a pointer into the entry, not a copy, and null when the entry's own id was
  // used instead.
  if (transaction != nullptr)
    *transaction = scan.transaction;
  if (scan.version != nullptr)
    append_option_bytes(out, scan.version);
  else
    mms_encode_tag(out, MMS_FIELD_MMS_VERSION, nullptr, 0);

  EncodeState st{out, type};
  qe_foreach_option(qe, encode_option, &st);

  int priority = qe_option_getint(qe, YRP_KEY_PRIORITY, 0);
  // Priority 0, the normal one, is also the default and is left out.
  if (priority != 0)
    mms_encode_tag(out, MMS_FIELD_PRIORITY, nullptr, priority);

  const bool sendlike = type == MMS_TYPE_SEND_REQ || type == MMS_TYPE_RETRIEVE_CONF;
  if (sendlike) {
    // The delivery report request comes from the connector's decision for this entry and address
    // pair, not from a kept header.
    if (connector_dlrvalue(cc, qe, sourceaddr, destaddr) > 0)
      mms_encode_tag(out, MMS_FIELD_DELIVERY_REPORT, nullptr, 1);
    if (st.readreply == 0x80)
      mms_encode_tag(out, MMS_FIELD_READ_REPLY, nullptr, 1);
  }
  const bool dated = sendlike || type == MMS_TYPE_DELIVERY_IND;
  time_t now = xgetsecs2(__func__);
  if (dated)
    mms_encode_tag(out, MMS_FIELD_DATE, nullptr, st.sendingtime != 0 ? st.sendingtime : (int64_t)now);
  if (sourceaddr != nullptr && sourceaddr[0] != '\0')
    mms_encode_address(out, MMS_FIELD_FROM, sourceaddr);

  int vp = qe_option_getint(qe, YRP_KEY_VP, 0);
  // A notification always gets an Expiry: without a positive validity period it is 604800 seconds,
  // which is 7 * 86400 or seven days.
  if (vp > 0)
    mms_encode_tag(out, MMS_FIELD_EXPIRY, nullptr, vp);
  else if (type == MMS_TYPE_NOTIFICATION_IND)
    mms_encode_tag(out, MMS_FIELD_EXPIRY, nullptr, 604800);

  // With this connector flag set, the PDU carries no delivery time, even if the entry has one.
  if (type == MMS_TYPE_SEND_REQ && (connector_getflags(connector, 0) & CONNF_USEDELTIME) == 0) {
    int64_t deltime = qe_option_gettime(qe, YRP_KEY_DELTIME, -1);
    /* A delivery time already passed means "now", never a huge delay. */
    if (deltime >= 0)
      mms_encode_tag(out, MMS_FIELD_DELIVERY_TIME, nullptr, deltime > now ? deltime - now : 0);
  }
  if (sendlike || type == MMS_TYPE_DELIVERY_IND) {
    if (destaddr != nullptr && destaddr[0] != '\0')
      mms_encode_address(out, MMS_FIELD_TO, destaddr);
    ExtraDest extra{out};
    if (st.extra_dest)
      qe_foreach_keyed_option(qe, YRP_KEY_EXTRA_DESTADDR, encode_extra_dest, &extra);
  }
  if (type == MMS_TYPE_SEND_CONF || type == MMS_TYPE_RETRIEVE_CONF || type == MMS_TYPE_DELIVERY_IND) {
    // A report relayed keeps the id of the message it reports on; only a
    // PDU of our own making is named by the entry.
    if (st.messageid != nullptr)
      append_option_bytes(out, st.messageid);
    else
      mms_encode_tag(out, MMS_FIELD_MESSAGE_ID, qe_id_s(qe), -1);
  }
  if (type == MMS_TYPE_NOTIFICATION_IND) {
    // The kept size was already written by encode_option; the option, or 255 without it, only
    // fills the gap.
    if (!st.messagesize)
      mms_encode_tag(out, MMS_FIELD_MESSAGE_SIZE, nullptr, qe_option_getint(qe, YRP_KEY_MESSAGELEN, 255));
    if (!st.messageclass)
      mms_encode_tag(out, MMS_FIELD_MESSAGE_CLASS, nullptr, 0x80);
  }
  int msglen = 0;
  const char *message = qe_option_get2(qe, YRP_KEY_MESSAGE, &msglen);
  // Content-Type and body are written together or not at all, and last, because the decoder takes
  // everything after Content-Type as body.
  if (sendlike && message != nullptr) {
    if (st.contenttype != nullptr)
      append_option_bytes(out, st.contenttype);
    else
      mms_append_contenttype(out, "application/vnd.wap.multipart.mixed", nullptr, nullptr);
    vbuf_append2(out, message, msglen);
  }
  return 0;
}

/* ---- PDU log --------------------------------------------------------------- */

const char *mms_getfield(int number)
{
  // Safe for any int: row 0 is itself named UNKNOWN, so leaving it to the fallback gives the same
  // result.
  return number > 0 && number < NFIELDS ? fields[number].name : "UNKNOWN";
}

void mms_pdudump_oh(connectorchild_t *cc, const yrp_oh_t *oh, vbuf_t *out)
{
  if (oh == nullptr || out == nullptr)
    return;
  for (int i = 0; i < oh->noptions; i++) {
    const yrp_option_t *option = oh->options[i];
    if (option == nullptr || yrp_option_isdeleted(option))
      continue;
    int len = 0;
    const char *value = yrp_option_get2(option, &len);
    if (option->key == YRP_KEY_HEADER) {
      // Message-Class headers are left out of the log text, and the length test protects the look
      // at the first byte.
      if (len <= 0 || (unsigned char)value[0] == (0x80 | MMS_FIELD_MESSAGE_CLASS))
        continue;
      vbuf_appendbyte(out, ' ');
      vbuf_append(out, mms_getfield((unsigned char)value[0] & 0x7F));
      vbuf_appendbyte(out, ':');
      // The hex covers the whole kept field, code byte included.
      vbuf_appendhex2(out, value, len);
      continue;
    }
    const char *name = yrp_getkeyword(option->key);
    if (name == nullptr) {
      CCLOG_OPT(cc, XL_DEBUG, "option %d has no keyword", option->key);
      // An option without a keyword is still logged, with an empty name before its colon.
      name = "";
    }
    vbuf_appendbyte(out, ' ');
    vbuf_append(out, name);
    vbuf_appendbyte(out, ':');
    // Tested first, so the value of a secret option is masked before any branch can print it.
    if (yrp_is_secret_key(option->key))
      vbuf_append(out, "***");
    else if (option->key == YRP_KEY_HTTP_HEADERS)
      vbuf_appendhex2(out, value, len);
    else
      vbuf_append2(out, value, len);
  }
}
