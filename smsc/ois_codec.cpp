/*
 * ois_codec.cpp - the wire layer of the OIS driver: the header, the body
 * tables and their element encodings (little-endian integers, addresses
 * with TON and NPI bytes, validity periods, result blocks), the escaping
 * of DELIVERSM texts, the reader that turns a connection's bytes into one
 * operation record, the writer, the PDU-log text and the hand-over of
 * written frames to the engine.
 *
 * The reader never trusts the peer with memory: every element is checked
 * against the bytes left in the body, and an operation that arrives in
 * pieces is kept in the reading thread's view until it is whole, so a
 * read deadline never drops bytes out of the stream. A header whose
 * result byte is neither 0 nor 1 cannot start an operation: the stream
 * is out of step and the session ends. A password is never logged: the
 * PDU log shows "***" and LOGIN frames are never hex-dumped.
 */
#include <atomic>
#include <cstring>

#include "buff.h"
#include "deadline.h"
#include "ois_private.h"
#include "scoped.h"
#include "xtime.h"

namespace {

struct NameRow {
  int code;
  const char *name;
};

// Codes from 100 up are results: the header's operation byte plus 100 when its result byte is 1,
// so DELIVERSM is 9 and its answer 109. ois_opname scans the rows by code, so gaps such as 12 do
// no harm.
constexpr NameRow kOps[] = {
    {0, "SUBMITSM"},          {1, "DELETESM"},           {2, "REPLACESM"},
    {3, "DELETEALLSM"},       {4, "STATUSREPORT"},       {5, "ENQUIRESM"},
    {6, "CANCELSTATUSREPORT"}, {7, "ALERTREQUEST"},      {8, "ALERTSME"},
    {9, "DELIVERSM"},         {10, "GETSUBINFO"},        {11, "RETRIEVEREQUEST"},
    {13, "LOGIN"},            {14, "UPDATESM"},          {15, "EXTSUBMITSM"},
    {16, "EXTSTATUSREPORT"},  {100, "SUBMITSM_RESP"},    {101, "DELETESM_RESP"},
    {102, "REPLACESM_RESP"},  {103, "DELETEALLSM_RESP"}, {104, "STATUSREPORT_RESP"},
    {105, "ENQUIRESM_RESP"},  {106, "CANCELSTATUSREPORT_RESP"}, {107, "ALERTREQUEST_RESP"},
    {108, "ALERTSME_RESP"},   {109, "DELIVERSM_RESP"},   {110, "GETSUBINFO_RESP"},
    {111, "RETRIEVEREQUEST_RESP"}, {113, "LOGIN_RESP"}, {114, "UPDATESM_RESP"},
    {115, "EXTSUBMITSM_RESP"}, {116, "EXTSTATUSREPORT_RESP"},
};

// The position in this array is the key, so a name has to be added at the index that equals its
// OIS_KEY_ value; a name put in the middle would shift every later one. Entry 0 is null because
// key 0 marks an element that is read but not stored.
constexpr const char *kFields[] = {
    nullptr,          "ACCEPTTIME",    "ADDITIONALINFO",   "ASRREFNO",        "AVAILABLEFLAG",
    "COMPLETIONTIME", "DCS",           "DEFDELTIME",       "DELFAILREASON",   "DESTADDR",
    "DESTADDRLEN",    "DUPMSGBEHAVIOR", "ENQUIRYTYPE2",    "EXPIRYTIME",      "INTERMEDIATETIME",
    "INVOKETIME",     "LASTRESADDR",   "LASTRESADDRLEN",   "LASTRESPID",      "MSISDN",
    "MSISDNLEN",      "NOTIFICATIONADDR", "NOTIFICATIONADDRLEN", "NOTIFICATIONPID", "OPTIONALFIELDIND",
    "ORIGADDR",       "ORIGADDRLEN",   "PRIORITY",         "PROTOCOLID",      "RECEIVEREADYFLAG",
    "RESULT",         "RETRIEVEORDER", "SMREFTYPE",        "SMRESULTADDITIONALINFO", "SMRESULTDCS",
    "SMRESULTPID",    "SMRESULTUD",    "SMRESULTUDL",      "SMSOURCE",        "SMSTATUS",
    "SMTEXT",         "SMTEXTSIZEO",   "SMTEXTSIZEC",      "SMEREFNO",        "SMERESULT",
    "SMSCREFNO",      "SRDESTADDR",    "SRDESTADDRLEN",    "SROPTIONALFIELDIND", "STATUSREPORTOVERRIDE",
    "STATUSREPORTREQ", "SUBLOGICALSMENUMBER", "SUBMISSIONOPTIONS", "UPDATEDFIELDLIST", "VPABS",
    "VPREL",          "VPTYPE",        "USERNAME",         "PASSWORD",        "IMSI",
    "MSCID",          "MSCTONNPI",     "SGSNID",           "SGSNTONNPI",      "SMLENGTH",
    "ORIGADDRTON",    "ORIGADDRNPI",   "DESTADDRTON",      "DESTADDRNPI",
};

// Gives a printable string for keys without a name, among them key 0, because the result goes
// straight into %s of the log calls.
const char *name_or_unknown(int key)
{
  const char *n = ois_fieldname(key);
  return n != nullptr ? n : "<unknown>";
}

// Empties the text but keeps its storage, so the next append can reuse it. The terminator is
// rewritten because a reader of ptr would otherwise still see the old characters.
void reset(vbuf_t *b)
{
  b->len = 0;
  if (b->ptr != nullptr)
    b->ptr[0] = '\0';
}

// Numbers the texts of a record so that ois_op_init and ois_op_clear can loop over them. data has
// to stay last: ois_op_init initialises indexes 0 to 6 here and sets up data separately, while
// ois_op_clear frees 0 to 7. An index past the end gives null.
vbuf_t *all_texts(ois_op_t *op, int i)
{
  vbuf_t *t[] = {&op->accept_time, &op->invoke_time, &op->msisdn,  &op->orig_addr,
                 &op->username,    &op->password,    &op->sm_text, &op->data};
  return i < (int)(sizeof t / sizeof t[0]) ? t[i] : nullptr;
}

// Starts at the highest byte and shifts down to the lowest, so the bytes 34 12 give 0x1234. The
// caller must have checked that size bytes are there, and size may be at most 4 to fit the result.
uint32_t get_le(const unsigned char *p, int size)
{
  uint32_t v = 0;
  for (int i = size - 1; i >= 0; i--)
    v = (v << 8) | p[i];
  return v;
}

// Appends the low size bytes of value, lowest first: 0x1234 with size 2 goes out as 34 12. Higher
// bits are dropped without notice.
void put_le(vbuf_t *b, uint32_t value, int size)
{
  for (int i = 0; i < size; i++)
    vbuf_appendbyte(b, (char)((value >> (8 * i)) & 0xff));
}

/* ---- the body parser ---- */

struct Cursor {
  // The next unread byte of the body. It moves together with left, so p + left stays at the end of
  // the body.
  const unsigned char *p;
  int left;
};

/* One integer element; its value, or -1 when the body is too short. */
int64_t get_int(connectorchild_t *cc, ois_op_t *op, Cursor &at, int key, int size)
{
  // The check comes before any byte is touched, and on failure the cursor stays where it was.
  if (at.left < size) {
    if (size == 2)
      CCLOG(cc, XL_ERROR, "Short field %d (%s) only finds %d bytes left.", key, name_or_unknown(key), at.left);
    else if (size == 4)
      CCLOG(cc, XL_ERROR, "Int4 field %d (%s) only finds %d bytes left.", key, name_or_unknown(key), at.left);
    else
      CCLOG(cc, XL_ERROR, "Int field %d (%s) only finds %d bytes left.", key, name_or_unknown(key), at.left);
    // The return type is 64 bits wide so that this -1 cannot be mistaken for a value: a 4-byte
    // element of ff ff ff ff returns 4294967295.
    return -1;
  }
  uint32_t v = get_le(at.p, size);
  at.p += size;
  at.left -= size;
  if (size == 1)
    CCLOG(cc, XL_DEBUG2, "Got int1 0x%02x for key %d (%s)", v, key, name_or_unknown(key));
  else if (size == 2)
    CCLOG(cc, XL_DEBUG2, "Got int2 0x%02x for key %d (%s)", v, key, name_or_unknown(key));
  else
    CCLOG(cc, XL_DEBUG2, "Got int4 0x%02x for key %d (%s)", v, key, name_or_unknown(key));
  // Key 0 is an element wanted for its value alone, such as the length byte before a text;
  // ois_parse_params passes that value on to the next row.
  if (key != 0)
    ois_set_int(op, key, v);
  return v;
}

/* A text element of size bytes, or up to a zero byte for size 0: the
 * bytes consumed, or -1. */
int get_text(connectorchild_t *cc, ois_op_t *op, Cursor &at, int key, int size)
{
  // n is what gets stored and consumed is how far the cursor moves; they differ when a zero byte
  // ends the text, as that byte is skipped but not stored.
  int n = size;
  int consumed = size;
  if (size == 0) {
    // The search is bounded by the bytes left, so a text without its zero byte fails here instead
    // of running past the body.
    const void *nul = at.left > 0 ? memchr(at.p, 0, (size_t)at.left) : nullptr;
    if (nul == nullptr) {
      CCLOG(cc, XL_ERROR, "String field %d (%s) can't find 0 byte when %d bytes left.", key, name_or_unknown(key),
             at.left);
      return -1;
    }
    // For the bytes 'a' 'b' 'c' 0 this stores 3 characters and consumes 4.
    n = (int)(static_cast<const unsigned char *>(nul) - at.p);
    consumed = n + 1;
  } else if (at.left < size) {
    CCLOG(cc, XL_ERROR, "String field %d (%s) wants %d bytes, only %d bytes left.", key, name_or_unknown(key), size,
           at.left);
    return -1;
  }
  if (key != 0)
    ois_set_string(op, key, reinterpret_cast<const char *>(at.p), n);
  at.p += consumed;
  at.left -= consumed;
  return consumed;
}

/* An address: length byte, TON byte, NPI byte, characters. A length
 * shorter than the TON and NPI bytes or past the body marks the record
 * malformed. */
int get_address(connectorchild_t *cc, ois_op_t *op, Cursor &at, int key)
{
  // These two keys are the ones with TON and NPI members in the record. Any other key is a mistake
  // in a parameter table, not in the peer's data, so malformed is not set here; ois_parse_params
  // still sets it on the -1.
  if (key != OIS_KEY_MSISDN && key != OIS_KEY_ORIGADDR) {
    CCLOG(cc, XL_ERROR, "field %d (%s) cannot be an address", key, name_or_unknown(key));
    return -1;
  }
  if (at.left < 1) {
    CCLOG(cc, XL_ERROR, "Int field %d (%s) only finds %d bytes left.", key, name_or_unknown(key), at.left);
    op->malformed = 1;
    return -1;
  }
  // The length counts the TON byte, the NPI byte and the characters, but not itself. With 05 90 01
  // '1' '2' '3' it is 5: TON 1, NPI 1, three characters, and the cursor moves 6.
  int len = at.p[0];
  if (len < 2 || len > at.left - 1) {
    CCLOG(cc, XL_ERROR, "address field %d (%s) has length %d with %d bytes left", key, name_or_unknown(key), len,
           at.left - 1);
    op->malformed = 1;
    return -1;
  }
  // The mask removes the top bit, which put_address sets on every TON it writes: 0x90 gives TON 1.
  int ton = (at.p[1] >> 4) & 0x7;
  int npi = at.p[2] & 0x0f;
  // MSISDN is the destination address, so its TON and NPI go to the DESTADDR members; ORIGADDR
  // fills the originator's.
  bool dest = key == OIS_KEY_MSISDN;
  ois_set_int(op, dest ? OIS_KEY_DESTADDRTON : OIS_KEY_ORIGADDRTON, (uint32_t)ton);
  ois_set_int(op, dest ? OIS_KEY_DESTADDRNPI : OIS_KEY_ORIGADDRNPI, (uint32_t)npi);
  ois_set_string(op, key, reinterpret_cast<const char *>(at.p + 3), len - 2);
  at.p += len + 1;
  at.left -= len + 1;
  return len + 1;
}

// Reads the type byte and lets it decide what follows: type 1 has a 14-byte absolute time, type 2
// one relative byte, any other type nothing. The bytes 02 0a give vp_type 2 and vp_relative 10.
// The absolute time has no member of its own in ois_set_string and lands in the option list.
int get_validity(connectorchild_t *cc, ois_op_t *op, Cursor &at)
{
  int64_t type = get_int(cc, op, at, OIS_KEY_VPTYPE, 1);
  if (type < 0)
    return -1;
  if (type == 1)
    return get_text(cc, op, at, OIS_KEY_VPABS, 14) < 0 ? -1 : 0;
  if (type == 2)
    return get_int(cc, op, at, OIS_KEY_VPREL, 1) < 0 ? -1 : 0;
  // Success is reported as 0, not as the type, so the following table row sees 0 as its previous
  // value.
  return 0;
}

// Reads a submit answer, whose size depends on its first byte. Result 0 is followed by a 4-byte
// reference and a 14-byte accept time, 19 bytes in all; any other result stands alone.
int get_result(connectorchild_t *cc, ois_op_t *op, Cursor &at)
{
  int64_t result = get_int(cc, op, at, OIS_KEY_RESULT, 1);
  // This one test covers both a missing result byte, which fails, and a refusal, which is complete
  // after its single byte.
  if (result != 0)
    return result < 0 ? -1 : 0;
  if (get_int(cc, op, at, OIS_KEY_SMSCREFNO, 4) < 0)
    return -1;
  return get_text(cc, op, at, OIS_KEY_ACCEPTTIME, 14) < 0 ? -1 : 0;
}

/* ---- the body writers ---- */

void put_address(vbuf_t *b, const vbuf_t *addr, int ton, int npi)
{
  // Writes the form get_address reads. The length byte is two more than the number of characters
  // because it covers TON and NPI.
  int n = (int)addr->len;
  vbuf_appendbyte(b, (char)(n + 2));
  // TON sits in bits 4 to 6 with the top bit set, so TON 1 becomes 0x90. A negative TON means not
  // set and is written as a plain zero byte.
  vbuf_appendbyte(b, (char)(ton >= 0 ? ((ton & 0x7) << 4) | 0x80 : 0));
  vbuf_appendbyte(b, (char)(npi >= 0 ? npi & 0x0f : 0));
  vbuf_append2(b, addr->ptr, n);
}

/* The text-length byte (the length cut to 255) and that many bytes. */
void put_text(vbuf_t *b, const vbuf_t *text)
{
  int n = text->len > 255 ? 255 : (int)text->len;
  vbuf_appendbyte(b, (char)n);
  vbuf_append2(b, text->ptr, n);
}

/* A fixed-size text: cut or filled with zero bytes. */
void put_fixed(vbuf_t *b, const vbuf_t *text, int size)
{
  int n = (int)text->len < size ? (int)text->len : size;
  vbuf_append2(b, text->ptr, n);
  for (int i = n; i < size; i++)
    vbuf_appendbyte(b, '\0');
}

// The order of these calls is the wire format and has to match submit_params, which reads the same
// body. The ext form differs in its last element alone: a 4-byte optional-field indicator in place
// of the 2-byte logical SME number.
void put_submit(const ois_op_t *op, vbuf_t *b, bool ext)
{
  put_address(b, &op->msisdn, op->dest_addr_ton, op->dest_addr_npi);
  put_le(b, op->dup_msg_behavior, 1);
  put_le(b, op->sme_ref_no, 4);
  put_le(b, (uint32_t)op->priority, 1);
  put_address(b, &op->orig_addr, op->orig_addr_ton, op->orig_addr_npi);
  put_le(b, op->vp_type, 1);
  if (op->vp_type == 2)
    put_le(b, op->vp_relative, 1);
  put_le(b, op->dcs, 1);
  put_le(b, (uint32_t)op->status_report_request, 1);
  put_le(b, (uint32_t)op->protocol_id, 1);
  put_le(b, (uint32_t)op->submission_options, 1);
  // This size is an element of its own and is sent as the caller set it; the byte count that
  // delimits the text is a second byte, written by put_text from the real length.
  put_le(b, (uint32_t)op->sm_text_size_c, 1);
  put_text(b, &op->sm_text);
  if (ext)
    put_le(b, (uint32_t)op->optional_field_ind, 4);
  else
    put_le(b, (uint32_t)op->sub_logical_sme_number, 2);
}

// Has to keep the element order of deliver_params. No escaping happens here: sm_text goes out as
// it stands. The two times always fill 14 bytes each, since the reader takes them by fixed size
// without a length byte.
void put_deliver(const ois_op_t *op, vbuf_t *b)
{
  put_address(b, &op->msisdn, op->dest_addr_ton, op->dest_addr_npi);
  put_le(b, op->smsc_ref_no, 4);
  put_address(b, &op->orig_addr, op->orig_addr_ton, op->orig_addr_npi);
  put_le(b, op->dcs, 1);
  put_le(b, (uint32_t)op->protocol_id, 1);
  put_le(b, (uint32_t)op->additional_info, 1);
  put_le(b, (uint32_t)op->sm_text_size_c, 1);
  put_text(b, &op->sm_text);
  put_fixed(b, &op->accept_time, 14);
  put_fixed(b, &op->invoke_time, 14);
}

// The user name carries a length byte and is cut to 16 characters, so a 20-character name goes out
// as length 16 and its first 16 bytes. The password has no length byte, which is why its size on
// the wire must not vary.
void put_login(const ois_op_t *op, vbuf_t *b)
{
  int n = op->username.len > 16 ? 16 : (int)op->username.len;
  vbuf_appendbyte(b, (char)n);
  vbuf_append2(b, op->username.ptr, n);
  // Exactly six password bytes, blank-filled.
  int p = op->password.len > 6 ? 6 : (int)op->password.len;
  vbuf_append2(b, op->password.ptr, p);
  for (int i = p; i < 6; i++)
    vbuf_appendbyte(b, ' ');
}

// The counterpart of get_result: the reference and the accept time are written for result 0 alone,
// so the body is either 19 bytes or 1.
void put_submit_result(const ois_op_t *op, vbuf_t *b)
{
  put_le(b, (uint32_t)op->result, 1);
  if (op->result == 0) {
    put_le(b, op->smsc_ref_no, 4);
    put_fixed(b, &op->accept_time, 14);
  }
}

// Shared by all connections and atomic because one thread may install it while others push
// operations. While it is null, ois_push_op writes directly or goes through ct_add_pending.
std::atomic<ois_writer_t> g_writer{nullptr};

/* The partial operation of a reading thread: the bytes read so far of the
 * connection they came from. */
struct ReadState {
  vbuf_t bytes;
  // Kept for comparison and not dereferenced, as no reference is held on it. It starts out null
  // from kjo_calloc, so the first connection counts as a new one.
  const BUFF *conn;
};

// Installed as the thread's protoinfo_free. The byte buffer has to go first, since its pointer
// lives inside the structure freed after it.
void read_state_free(void *p)
{
  auto *s = static_cast<ReadState *>(p);
  vbuf_freeptr(&s->bytes);
  kjo_free(s);
}

// Creates the state on a thread's first read and hangs it on ct->protoinfo, so it outlives single
// calls of ois_read_operation. The free function is set along with it, so whoever ends the thread
// can release it without knowing the type.
ReadState *read_state(connectorthread_t *ct)
{
  if (ct->protoinfo == nullptr) {
    auto *s = static_cast<ReadState *>(kjo_calloc(1, sizeof(ReadState)));
    vbuf_init0(&s->bytes);
    ct->protoinfo = s;
    ct->protoinfo_free = read_state_free;
  }
  return static_cast<ReadState *>(ct->protoinfo);
}

} // namespace

extern "C" {

// A table lists a body's elements in wire order as key, type and size, and ends with key -1. A row
// with key 0 and size 1 is a length byte, and size -1 in the row after it means as many bytes as
// that value says.
const ois_param_t login_params[] = {{0, OIS_TYPE_INT, 1},
                                    {OIS_KEY_USERNAME, OIS_TYPE_TEXT, -1},
                                    {OIS_KEY_PASSWORD, OIS_TYPE_TEXT, 6},
                                    {-1, 0, 0}};
const ois_param_t login_resp_params[] = {{OIS_KEY_RESULT, OIS_TYPE_INT, 1}, {-1, 0, 0}};
// The length row must stay directly before SMTEXT, because ois_parse_params remembers one previous
// value and no more. The VALIDITY row stands for one, two or fifteen bytes, depending on its type
// byte.
const ois_param_t submit_params[] = {{OIS_KEY_MSISDN, OIS_TYPE_ADDRESS, 0},
                                     {OIS_KEY_DUPMSGBEHAVIOR, OIS_TYPE_INT, 1},
                                     {OIS_KEY_SMEREFNO, OIS_TYPE_INT, 4},
                                     {OIS_KEY_PRIORITY, OIS_TYPE_INT, 1},
                                     {OIS_KEY_ORIGADDR, OIS_TYPE_ADDRESS, 0},
                                     {0, OIS_TYPE_VALIDITY, 0},
                                     {OIS_KEY_DCS, OIS_TYPE_INT, 1},
                                     {OIS_KEY_STATUSREPORTREQ, OIS_TYPE_INT, 1},
                                     {OIS_KEY_PROTOCOLID, OIS_TYPE_INT, 1},
                                     {OIS_KEY_SUBMISSIONOPTIONS, OIS_TYPE_INT, 1},
                                     {OIS_KEY_SMTEXTSIZEC, OIS_TYPE_INT, 1},
                                     {0, OIS_TYPE_INT, 1},
                                     {OIS_KEY_SMTEXT, OIS_TYPE_TEXT, -1},
                                     {OIS_KEY_SUBLOGICALSMENUMBER, OIS_TYPE_INT, 2},
                                     {-1, 0, 0}};
// The two times at the end have fixed sizes and are stored with whatever filler the peer put in
// them, all 14 bytes.
const ois_param_t deliver_params[] = {{OIS_KEY_MSISDN, OIS_TYPE_ADDRESS, 0},
                                      {OIS_KEY_SMSCREFNO, OIS_TYPE_INT, 4},
                                      {OIS_KEY_ORIGADDR, OIS_TYPE_ADDRESS, 0},
                                      {OIS_KEY_DCS, OIS_TYPE_INT, 1},
                                      {OIS_KEY_PROTOCOLID, OIS_TYPE_INT, 1},
                                      {OIS_KEY_ADDITIONALINFO, OIS_TYPE_INT, 1},
                                      {OIS_KEY_SMTEXTSIZEC, OIS_TYPE_INT, 1},
                                      {0, OIS_TYPE_INT, 1},
                                      {OIS_KEY_SMTEXT, OIS_TYPE_TEXT, -1},
                                      {OIS_KEY_ACCEPTTIME, OIS_TYPE_TEXT, 14},
                                      {OIS_KEY_INVOKETIME, OIS_TYPE_TEXT, 14},
                                      {-1, 0, 0}};
// One RESULT row stands for the whole block, since a plain list of rows cannot express that the
// reference and time depend on the result.
const ois_param_t submit_resp_params[] = {{OIS_KEY_RESULT, OIS_TYPE_RESULT, 0}, {-1, 0, 0}};
const ois_param_t deliver_resp_params[] = {{OIS_KEY_RESULT, OIS_TYPE_INT, 1}, {-1, 0, 0}};

// Keys, ended by -1, that ois_pdudump hands to yrp_print as the binary ones among the options.
const int ois_binaryfields[] = {OIS_KEY_SMTEXT, -1};

/* ---- the record ---- */

void ois_op_init(ois_op_t *op, char *databuf, int datasize)
{
  memset(op, 0, sizeof *op);
  // Zero is a real value for the members set to -1 here, so -1 marks them as not set; ois_pdudump
  // leaves them out of the log on that basis.
  op->additional_info = -1;
  op->dest_addr_ton = YRP_ADDRTON_NOT_SET;
  op->dest_addr_npi = -1;
  op->orig_addr_ton = YRP_ADDRTON_NOT_SET;
  op->orig_addr_npi = -1;
  op->optional_field_ind = -1;
  op->priority = -1;
  op->protocol_id = -1;
  op->result = -1;
  op->sm_text_size_c = -1;
  op->status_report_request = -1;
  op->sub_logical_sme_number = -1;
  op->submission_options = -1;
  op->header.quz_op = -1;
  op->oh = yrp_options_alloc(4);
  for (int i = 0; i < 7; i++)
    vbuf_init0(all_texts(op, i));
  // data is the one text that starts on storage supplied by the caller, so databuf has to stay
  // valid as long as the record is in use.
  vbuf_initbuf(&op->data, databuf, datasize);
}

// Releases what ois_op_init and later appends gave the record, but not the record itself. A null
// op is accepted, and oh is nulled so that ois_pdudump's check for it holds afterwards.
void ois_op_clear(ois_op_t *op)
{
  if (op == nullptr)
    return;
  yrp_options_free(op->oh);
  op->oh = nullptr;
  for (int i = 0; i < 8; i++)
    vbuf_freeptr(all_texts(op, i));
}

// Returns a string for any code, so callers can log the result without a check.
const char *ois_opname(int quz_op)
{
  for (const auto &r : kOps)
    if (r.code == quz_op)
      return r.name;
  return "UNKNOWN";
}

// Returns null for key 0, negative keys and keys past the table, unlike ois_opname. It also serves
// as the name callback of the yrp_print functions.
const char *ois_fieldname(int key)
{
  if (key <= 0 || key >= (int)(sizeof kFields / sizeof kFields[0]))
    return nullptr;
  return kFields[key];
}

/* ---- the DELIVERSM text ---- */

int ois_encode_message(const unsigned char *in, int len, vbuf_t *out)
{
  // The text is appended to what out already holds, so the start is remembered to return the
  // number of bytes added. That number is at most twice len.
  int start = (int)out->len;
  for (int i = 0; i < len; i++) {
    unsigned char b = in[i];
    if (b < 32) {
      // A control byte becomes '^' and the character 64 higher: a line feed, 10, is written as
      // "^J".
      vbuf_appendbyte(out, '^');
      vbuf_appendbyte(out, (char)(b + 64));
    } else if (b == '\\' || b == '^' || b == '`' || b == '~') {
      // The four characters that begin an escape need a backslash themselves, or
      // ois_decode_message would take them for the start of a pair.
      vbuf_appendbyte(out, '\\');
      vbuf_appendbyte(out, (char)b);
    } else if (b == 127) {
      // Adding 64 to 127 would leave the 7-bit range, so it has a pair of its own.
      vbuf_append2(out, "^~", 2);
    } else if (b >= 128 && b <= 159) {
      vbuf_appendbyte(out, '~');
      // Maps 128 to 159 onto '@' to '_', so 128 becomes "~@". The '~' stays free as second
      // character, which lets "~~" stand for 255.
      vbuf_appendbyte(out, (char)(b - 64));
    } else if (b >= 160 && b <= 254) {
      vbuf_appendbyte(out, '`');
      // Maps 160 to 254 onto the printable range 32 to 126, so 0xe9 becomes "`i". 255 would land
      // on 127, which is not printable, and is therefore handled apart.
      vbuf_appendbyte(out, (char)(b - 128));
    } else if (b == 255) {
      vbuf_append2(out, "~~", 2);
    } else {
      vbuf_appendbyte(out, (char)b);
    }
  }
  return (int)out->len - start;
}

int ois_decode_message(const char *in, int len, vbuf_t *out)
{
  int start = (int)out->len;
  for (int i = 0; i < len; i++) {
    auto c = (unsigned char)in[i];
    // An ordinary character is copied. An escape character in the last position has no partner, so
    // decoding stops there and the text before it is kept.
    if ((c != '\\' && c != '^' && c != '`' && c != '~') || i + 1 >= len) {
      if (c == '\\' || c == '^' || c == '`' || c == '~')
        break; // an escape without its character
      vbuf_appendbyte(out, (char)c);
      continue;
    }
    // Takes the second character of the pair here, so the loop does not see it again; a doubled
    // backslash thus yields one.
    auto n = (unsigned char)in[++i];
    switch (c) {
    case '\\': vbuf_appendbyte(out, (char)n); break;
    // Undoes the '^' pairs: 'J' is 74 and gives 10, while '~' stands for 127 and must be tested
    // before the subtraction.
    case '^': vbuf_appendbyte(out, (char)(n == '~' ? 127 : (unsigned char)(n - 64))); break;
    case '`': vbuf_appendbyte(out, (char)(unsigned char)(n + 128)); break;
    // The remaining escape is '~': '@' gives 128, and a second '~' gives 255.
    default: vbuf_appendbyte(out, (char)(n == '~' ? 255 : (unsigned char)(n + 64))); break;
    }
  }
  return (int)out->len - start;
}

/* ---- reading ---- */

void ois_set_int(ois_op_t *op, int key, uint32_t value)
{
  // Keys with a case here are narrowed into their member; the rest go to the option list. A
  // DUPMSGBEHAVIOR or SMEREFNO read from a SUBMITSM is therefore found in op->oh.
  switch (key) {
  case 0: break;
  case OIS_KEY_ADDITIONALINFO: op->additional_info = (int16_t)value; break;
  case OIS_KEY_DCS: op->dcs = (uint8_t)value; break;
  case OIS_KEY_PRIORITY: op->priority = (int8_t)value; break;
  case OIS_KEY_PROTOCOLID: op->protocol_id = (int16_t)value; break;
  case OIS_KEY_RESULT: op->result = (int8_t)value; break;
  case OIS_KEY_SMTEXTSIZEC: op->sm_text_size_c = (int16_t)value; break;
  case OIS_KEY_SMSCREFNO: op->smsc_ref_no = value; break;
  case OIS_KEY_STATUSREPORTREQ: op->status_report_request = (int16_t)value; break;
  case OIS_KEY_SUBMISSIONOPTIONS: op->submission_options = (int16_t)value; break;
  case OIS_KEY_VPREL: op->vp_relative = (uint8_t)value; break;
  case OIS_KEY_VPTYPE: op->vp_type = (uint8_t)value; break;
  case OIS_KEY_ORIGADDRTON: op->orig_addr_ton = (yrp_addrton_t)value; break;
  case OIS_KEY_ORIGADDRNPI: op->orig_addr_npi = (int16_t)value; break;
  case OIS_KEY_DESTADDRTON: op->dest_addr_ton = (yrp_addrton_t)value; break;
  case OIS_KEY_DESTADDRNPI: op->dest_addr_npi = (int16_t)value; break;
  default: yrp_option_addint(op->oh, key, (int)value); break;
  }
}

void ois_set_string(ois_op_t *op, int key, const char *bytes, int len)
{
  vbuf_t *t = nullptr;
  switch (key) {
  case 0: return;
  case OIS_KEY_MSISDN: t = &op->msisdn; break;
  case OIS_KEY_ORIGADDR: t = &op->orig_addr; break;
  case OIS_KEY_SMTEXT: t = &op->sm_text; break;
  case OIS_KEY_USERNAME: t = &op->username; break;
  case OIS_KEY_PASSWORD: t = &op->password; break;
  default: yrp_option_add2(op->oh, key, bytes, len); return;
  }
  // Emptied first, so a second element with the same key replaces the text instead of extending
  // it. Keys outside the switch are added to the option list instead.
  reset(t);
  vbuf_append2(t, bytes, len);
}

// Needs a whole header at bytes. Bytes 6 and 7 are not looked at; ois_encode_pdu writes them as
// zero. datalen comes from two bytes, so a body is at most 65535 bytes long.
void ois_parse_header(const unsigned char *bytes, ois_header_t *header)
{
  header->trn = (int)get_le(bytes, 4);
  header->result = bytes[4];
  header->operation = bytes[5];
  header->datalen = (int)get_le(bytes + 8, 2);
  // Folds request and answer into one code for the switches: operation 13 with result 1 gives 113,
  // LOGIN_RESP.
  header->quz_op = header->operation + 100 * header->result;
}

// Walks the table and the body side by side and stops at the first element that fails. Elements
// stored before the failure stay in the record, so a caller has to look at malformed before using
// them. Bytes left over after the last row are not treated as an error.
int ois_parse_params(connectorchild_t *cc, ois_op_t *op, const ois_param_t *table)
{
  Cursor at{reinterpret_cast<const unsigned char *>(op->data.ptr), (int)op->data.len};
  int64_t prev = 0;
  int rc = 0;
  for (int i = 0; table[i].key != -1 && rc >= 0; i++) {
    const ois_param_t &row = table[i];
    CCLOG(cc, XL_DEBUG2, "option %d key %d (%s) type %d size %d (prev ret %d)", i, row.key,
           name_or_unknown(row.key), row.valuetype, row.size, (int)prev);
    int64_t got = 0;
    switch (row.valuetype) {
    case OIS_TYPE_TEXT:
      if (row.size > 0) {
        got = get_text(cc, op, at, row.key, row.size);
      } else if (row.size == -1) {
        // As long as the element before says; the text length of a
        // message that runs past the body is a malformed operation.
        if (prev > at.left) {
          CCLOG(cc, XL_ERROR, "String field %d (%s) wants %d bytes, only %d bytes left.", row.key,
                 name_or_unknown(row.key), (int)prev, at.left);
          op->malformed = 1;
          got = -1;
        } else {
          got = get_text(cc, op, at, row.key, (int)prev);
        }
      }
      break;
    case OIS_TYPE_INT: got = get_int(cc, op, at, row.key, row.size); break;
    case OIS_TYPE_ADDRESS: got = get_address(cc, op, at, row.key); break;
    case OIS_TYPE_VALIDITY: got = get_validity(cc, op, at); break;
    case OIS_TYPE_RESULT: got = get_result(cc, op, at); break;
    default: got = -1; break;
    }
    rc = got < 0 ? -1 : 0;
    // For an integer row this is its value, for a text or an address the number of bytes consumed.
    // A length byte of 5 thus makes the next size -1 row take five bytes.
    prev = got;
  }
  CCLOG(cc, XL_DEBUG2, "last ois_get_field returned %d", rc);
  if (rc != 0)
    op->malformed = 1;
  return rc;
}

// Picks the table for the operation. An operation without one returns 0 and leaves its body
// unparsed in op->data, so success here does not mean that members were filled.
int ois_parse_data(connectorchild_t *cc, ois_op_t *op)
{
  CCLOG(cc, XL_DEBUG, "enter operation %d", op->header.quz_op);
  const ois_param_t *table = nullptr;
  switch (op->header.quz_op) {
  case OIS_OP_SUBMITSM: table = submit_params; break;
  case OIS_OP_DELIVERSM: table = deliver_params; break;
  case OIS_OP_LOGIN: table = login_params; break;
  case OIS_OP_LOGIN_RESP: table = login_resp_params; break;
  case OIS_OP_EXTSUBMITSM_RESP: table = submit_resp_params; break;
  case OIS_OP_SUBMITSM_RESP:
    // An answer without a body is accepted and leaves result at its initial -1. EXTSUBMITSM_RESP
    // has no such exception: with an empty body its RESULT element fails and the record becomes
    // malformed.
    table = op->header.datalen != 0 ? submit_resp_params : nullptr;
    break;
  case OIS_OP_DELIVERSM_RESP:
    table = op->header.datalen != 0 ? deliver_resp_params : nullptr;
    break;
  default: break;
  }
  return table != nullptr ? ois_parse_params(cc, op, table) : 0;
}

// Returns 0 with one whole operation in op, -1 when it is not complete yet and the call should be
// repeated, and -2 when the session is over. op should come fresh from ois_op_init, because
// members the body does not mention keep their old contents.
int ois_read_operation(connectorthread_t *ct, ois_op_t *op, deadline_t *deadline)
{
  connectorchild_t *cc = ct->cc;
  CCLOG(cc, XL_DEBUG, "enter");
  ReadState *state = read_state(ct);
  // Bytes kept from an earlier call belong to the connection they came
  // from; a new connection starts a new stream.
  BUFF *conn = fd_fb_get(cc->FD);
  if (conn == nullptr) {
    reset(&state->bytes);
    return -2;
  }
  // The reference was needed just to learn the pointer; the read below goes through cc.
  fd_fb_release(cc->FD, conn);
  if (conn != state->conn) {
    reset(&state->bytes);
    state->conn = conn;
  }
  for (;;) {
    // Each pass works out from the kept bytes how far the operation has come, so a call after a -1
    // resumes in the middle of a header or body. With a datalen of 20, want is first the header
    // size and then the header size plus 20.
    int have = (int)state->bytes.len;
    int want = OIS_HEADER_SIZE;
    ois_header_t header{};
    if (have >= OIS_HEADER_SIZE) {
      ois_parse_header(reinterpret_cast<const unsigned char *>(state->bytes.ptr), &header);
      want += header.datalen;
    }
    if (have < want) {
      // Asks for the missing bytes and no more, so nothing of the following operation gets into
      // the buffer and it can be emptied once this one is complete.
      int rc = cc_interruptable_read(cc, &state->bytes, want - have, deadline);
      if (rc == -2) {
        reset(&state->bytes);
        return -2;
      }
      if (rc != 0)
        return -1; // kept for the next call
      // have was taken before the read, so this is true just when the read has completed the
      // header. After a body read the header parsed at the top of the pass is used.
      if (have < OIS_HEADER_SIZE) {
        xpdudump("ois_read_header: pdu", state->bytes.ptr, OIS_HEADER_SIZE);
        ois_parse_header(reinterpret_cast<const unsigned char *>(state->bytes.ptr), &header);
        CCLOG(cc, XL_DEBUG, "len=%d operation=%d isresult=%d trn=%d", header.datalen, header.operation,
               header.result, header.trn);
        if (header.result > 1) {
          // No operation starts like this: the stream is out of step.
          CCLOG(cc, XL_ERROR, "header with result byte %d does not start an operation, ending the session",
                 header.result);
          reset(&state->bytes);
          return -2;
        }
        continue; // the body
      }
    }
    op->header = header;
    reset(&op->data);
    // The body is copied out before the buffer is emptied, as the buffer belongs to the thread and
    // serves the next operation.
    vbuf_append2(&op->data, state->bytes.ptr + OIS_HEADER_SIZE, header.datalen);
    reset(&state->bytes);
    break;
  }
  // The return value is not needed: the operation was taken whole from the stream, which stays in
  // step even if its body is bad, and op->malformed tells the caller.
  ois_parse_data(cc, op);
  return 0;
}

/* ---- writing ---- */

void ois_encode_pdu(ois_op_t *op, vbuf_t *buf)
{
  // The body is built first because its length goes into the header. It is built in op->data, so a
  // body that was read into this record is overwritten.
  vbuf_t *b = &op->data;
  reset(b);
  switch (op->header.quz_op) {
  case OIS_OP_SUBMITSM: put_submit(op, b, false); break;
  case OIS_OP_EXTSUBMITSM: put_submit(op, b, true); break;
  case OIS_OP_DELIVERSM: put_deliver(op, b); break;
  case OIS_OP_LOGIN: put_login(op, b); break;
  case OIS_OP_SUBMITSM_RESP:
  case OIS_OP_EXTSUBMITSM_RESP: put_submit_result(op, b); break;
  case OIS_OP_DELIVERSM_RESP: put_le(b, (uint32_t)op->result, 1); break;
  default:
    // LOGIN's result, and the refusal of any request we do not handle:
    // a peer reads RESULT 1 there rather than an empty answer.
    if (op->header.quz_op >= OIS_OP_RESULT && op->result >= 0)
      put_le(b, (uint32_t)op->result, 1);
    break;
  }
  op->header.datalen = (int)b->len;
  put_le(buf, (uint32_t)op->header.trn, 4);
  put_le(buf, (uint32_t)op->header.result, 1);
  put_le(buf, (uint32_t)op->header.operation, 1);
  // Fills the two header bytes between the operation and the length, which ois_parse_header skips.
  put_le(buf, 0, 2);
  put_le(buf, (uint32_t)op->header.datalen, 2);
  vbuf_appendbuf(buf, b);
}

// Replaces the writer for the whole process; null brings back the direct write and ct_add_pending.
void ois_set_writer(ois_writer_t writer)
{
  g_writer.store(writer);
}

// Numbers, encodes and logs one operation, then sends it in one of two ways: directly while the
// thread has no session state and no writer is installed, or as a pending entry through the writer
// or ct_add_pending. Returns 0 on success.
int ois_push_op(connectorthread_t *ct, ois_op_t *op, qepdu_t *qepdu, int ismsgop, int incoming)
{
  connectorchild_t *cc = ct->cc;
  // A request of ours gets a fresh number. An answer keeps the trn the caller put in its header,
  // since the peer matches it to its own request by that number.
  if (op->header.result == 0) {
    op->header.trn = cc_trninc(cc);
    CCLOG(cc, XL_DEBUG2, "op %d (%s) gets new trn %d", op->header.quz_op, ois_opname(op->header.quz_op),
           op->header.trn);
  }
  oppending_t *pending = oppending_create();
  ois_encode_pdu(op, &pending->vbuf);
  // Logged after encoding, because trn and datalen have their final values only then.
  ois_pdudump(cc, incoming, op);
  // A LOGIN carries the password: its bytes never reach a log.
  if (op->header.operation != OIS_OP_LOGIN)
    xpdudump("ois_push_op: pdu", pending->vbuf.ptr, (int)pending->vbuf.len);
  CCLOG(cc, XL_DEBUG, "operation=%d is_reply=%d length=%d", op->header.operation, op->header.result,
         (int)pending->vbuf.len);
  if (ct->state == KJOTHREADSTATE_NULL && g_writer.load() == nullptr) {
    // No session state yet: nothing is windowed, the frame goes straight
    // out under the connection's write lock like every other writer's.
    int rc = cc_write_vbuf(cc, &pending->vbuf);
    // The entry served just as a frame buffer on this path, so it is freed whatever the write
    // returned.
    oppending_free(pending);
    if (rc != 0)
      CCLOG(cc, XL_WARNING, "writing %s trn %d failed, ret %d", ois_opname(op->header.quz_op), op->header.trn, rc);
    else
      qepdu_free(qepdu); // written and done with; on a failure the caller keeps it
    return rc;
  }
  pending->trn = op->header.trn;
  pending->operation = (unsigned long)op->header.quz_op;
  // On this path the queue PDU travels with the pending entry, unlike the direct write above,
  // which frees it on success.
  pending->qepdu = qepdu;
  int flags = OPPENDING_ACTIVITY;
  if (ismsgop)
    flags |= OPPENDING_MESSAGE;
  if (op->header.operation == OIS_OP_LOGIN && op->header.result == 0)
    flags |= OPPENDING_LOGIN;
  // Requests are the operations the peer answers; an answer of ours expects nothing back.
  if (op->header.result == 0)
    flags |= OPPENDING_RESPONSE;
  pending->flags = flags;
  // Loaded once into a local, so the null test and the call see the same pointer even if another
  // thread changes the writer in between.
  ois_writer_t writer = g_writer.load();
  int rc = writer != nullptr ? writer(ct, pending) : ct_add_pending(ct, pending);
  if (rc != 0)
    CCLOG(cc, XL_WARNING, "writing %s trn %d failed, ret %d", ois_opname(op->header.quz_op), op->header.trn, rc);
  return rc;
}

/* ---- the PDU log ---- */

void ois_pdudump(connectorchild_t *cc, int incoming, const ois_op_t *op)
{
  // A bit mask of destinations: 1 is the text log, 2 the database. Zero returns before any text is
  // built.
  int where = connector_logpdu(cc);
  if (where == 0)
    return;
  stack_vbuf<64> optext;
  stack_vbuf<64> trntext;
  stack_vbuf<1024> fields;
  vbuf_appendint(optext, op->header.quz_op);
  vbuf_append(optext, " (");
  vbuf_append(optext, ois_opname(op->header.quz_op));
  vbuf_append(optext, ")");
  vbuf_append(trntext, "trn:");
  vbuf_appendint(trntext, op->header.trn);
  vbuf_append(fields, "datalen:");
  vbuf_appendint(fields, op->header.datalen);
  // Prints values above floor. Members that use -1 for not set pass -1, so a result of 0 is shown;
  // those that start at zero pass 0, so a dcs of 0 is left out.
  auto print_int = [&](int key, long value, long floor) {
    if (value > floor)
      yrp_print_int(fields, (int)value, key, ois_fieldname);
  };
  auto print_text = [&](int key, const vbuf_t *value, int flags) {
    int n = (int)value->len;
    // Zero bytes at the end are filler and are dropped from the output; a text made up of nothing
    // else is not printed.
    while (n > 0 && value->ptr[n - 1] == '\0')
      n--;
    if (n == 0)
      return;
    if (key == OIS_KEY_PASSWORD) {
      // The password is a secret: its presence is logged, never its value.
      vbuf_append(fields, " PASSWORD:***");
      return;
    }
    // The shortened text goes into a copy because the record is const and must not be changed by
    // logging it.
    stack_vbuf<256> cut;
    vbuf_append2(cut, value->ptr, n);
    yrp_print_vbuf(fields, cut, key, ois_fieldname, flags);
  };
  print_int(OIS_KEY_RESULT, op->result, -1);
  print_text(OIS_KEY_USERNAME, &op->username, 0);
  print_text(OIS_KEY_PASSWORD, &op->password, 0);
  print_int(OIS_KEY_DESTADDRTON, op->dest_addr_ton, -1);
  print_int(OIS_KEY_DESTADDRNPI, op->dest_addr_npi, -1);
  print_text(OIS_KEY_MSISDN, &op->msisdn, 0);
  print_int(OIS_KEY_ORIGADDRTON, op->orig_addr_ton, -1);
  print_int(OIS_KEY_ORIGADDRNPI, op->orig_addr_npi, -1);
  print_text(OIS_KEY_ORIGADDR, &op->orig_addr, 0);
  print_int(OIS_KEY_ADDITIONALINFO, op->additional_info, -1);
  print_int(OIS_KEY_DCS, op->dcs, 0);
  print_int(OIS_KEY_DUPMSGBEHAVIOR, op->dup_msg_behavior, 0);
  print_int(OIS_KEY_OPTIONALFIELDIND, op->optional_field_ind, -1);
  print_int(OIS_KEY_PRIORITY, op->priority, -1);
  print_int(OIS_KEY_PROTOCOLID, op->protocol_id, -1);
  print_int(OIS_KEY_SMSCREFNO, (long)op->smsc_ref_no, 0);
  print_int(OIS_KEY_SMEREFNO, (long)op->sme_ref_no, 0);
  print_int(OIS_KEY_STATUSREPORTREQ, op->status_report_request, -1);
  print_int(OIS_KEY_SUBLOGICALSMENUMBER, op->sub_logical_sme_number, -1);
  print_int(OIS_KEY_SUBMISSIONOPTIONS, op->submission_options, -1);
  print_int(OIS_KEY_VPTYPE, op->vp_type, 0);
  print_int(OIS_KEY_SMTEXTSIZEC, op->sm_text_size_c, -1);
  // Message text can hold any byte, so it is printed with the hex flag.
  print_text(OIS_KEY_SMTEXT, &op->sm_text, YRP_FLAG_HEX);
  // oh is null once ois_op_clear has run. The options are printed into a buffer of their own so
  // that the separating space is added only if something came out.
  if (op->oh != nullptr && op->oh->noptions > 0) {
    stack_vbuf<256> opts;
    yrp_print(op->oh, opts, ois_fieldname, ois_binaryfields);
    if (opts->len > 0) {
      vbuf_appendbyte(fields, ' ');
      vbuf_appendbuf(fields, opts);
    }
  }
  connector_t *c = cc->connector;
  // The two destinations are tested separately, so a mask of 3 writes the same operation to both.
  if ((where & 1) != 0)
    xlog_cb3(connectorchild_logcheck, cc, c->name, &c->rotate_params, XF_PDU + XL_INFO, "%s %s op:%s %s %s\n",
             cc->nameno != nullptr ? cc->nameno : "", incoming ? "Read" : "Write", optext.c_str(), trntext.c_str(),
             fields.c_str());
  if ((where & 2) != 0)
    connector_logpdu_db(cc, incoming, op->header.trn, op->result, optext.c_str(), fields.c_str());
}

} // extern "C"
