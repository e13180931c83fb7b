/*
 * ucp_codec.cpp - the UCP/EMI wire layer: the text frame of one record,
 * the operation record, the field layouts per operation type, the reader
 * that takes one record off a connection, the encoder, the text forms of
 * single fields and the record's text in the PDU log.
 *
 * A frame is STX "TT/LLLLL/O/OT/" data checksum ETX. The one rule of the
 * reader: a header must describe a whole record before anything is read
 * on its word. TRN is two digits (it indexes the 100-slot table of
 * transaction numbers), LEN five digits from 16 to 65535; anything else is
 * a corrupt header that ends the session, since the frame boundary can no
 * longer be trusted. Fields are located by one forward scan that never
 * passes the data part; the checksum is not verified, as peers rely on.
 *
 * Secrets (PWD, NPWD and AC) never reach a log: the PDU log and every
 * debug line that shows a record print "***" in their place.
 */
#include <climits>
#include <cstring>

#include "buff.h"
#include "deadline.h"
#include "gsm.h"
#include "queuetype.h"
#include "ucp_private.h"
#include "xstring.h"
#include "xtime.h"

using ucp::vclear;

namespace {

// Shared by ucp_mask_secrets and ucp_pdudump, so a masked value looks the same in a debug line and
// in the PDU log.
constexpr const char *kMasked = "***";

/* Layouts: field numbers in order, 0 a position skipped when read, -1 the
 * end. */
constexpr int call_input_params[] = {UCP_ADC, UCP_OADC, UCP_AC, UCP_MT, UCP_MSG, -1};
// The nine zeros stand for the positions between AC and DD. ucp_op_encode_call_input_supp writes
// the same nine, a "0" and eight empty ones, so both sides must change together.
constexpr int call_input_supp_params[] = {UCP_ADC, UCP_OADC, UCP_AC, 0, 0, 0, 0, 0, 0,
                                          0,       0,        0,      UCP_DD, UCP_DDT, UCP_MT, UCP_MSG, -1};
// Position 5 is skipped when read, although ucp_op_encode_msg_transfer writes field_nadc there.
constexpr int sms_msg_transfer_params[] = {UCP_ADC, UCP_OADC, UCP_AC,  UCP_NRQ, 0,
                                           UCP_NPID, UCP_DD,  UCP_DDT, UCP_VP,  UCP_MSG, -1};
constexpr int mt_alert_params[] = {UCP_ADC, UCP_NPID, -1};
// There are 33 positions, matched one for one by ucp_op_encode_op5x. Among the skipped ones are 20
// (NB) and 26 (RPI), which the encoder can fill but a read record does not keep. A record with
// fewer positions fails in ucp_getfield.
constexpr int op5x_params[] = {UCP_ADC,   UCP_OADC, UCP_AC,   UCP_NRQ,  UCP_NADC, UCP_NT,    UCP_NPID,
                               UCP_LRQ,   UCP_LRAD, UCP_LPID, UCP_DD,   UCP_DDT,  UCP_VP,    UCP_RPID,
                               UCP_SCTS,  UCP_DST,  UCP_RSN,  UCP_DSCTS, UCP_MT,  0,         UCP_MSG,
                               UCP_MMS,   UCP_PR,   0,        UCP_MCLS, 0,        0,         0,
                               UCP_OTOA,  UCP_HPLMN, UCP_XSER, 0,       0,        -1};
// Of these, OADC, STYP and PWD have members that the reader fills. The rest, NPWD and VERS among
// them, end up in op->oh under their field number.
constexpr int op60_params[] = {UCP_OADC, UCP_OTON, UCP_ONPI, UCP_STYP, UCP_PWD,  UCP_NPWD,
                               UCP_VERS, UCP_LADC, UCP_LTON, UCP_LNPI, UCP_OPID, UCP_RES1, -1};
// Read first in every response. The letter it yields selects which of the layouts below continues
// from the same place in the text.
constexpr int ack_params[] = {UCP_ACK, -1};
constexpr int call_input_resp_params[] = {UCP_ADC_SCTS, -1};
constexpr int text_resp_params[] = {UCP_SM, -1};
// The leading MVP position is the one ucp_append_ack leaves empty by writing an extra slash.
constexpr int submit_resp_params[] = {UCP_MVP, UCP_ADC_SCTS, -1};
constexpr int nak_params[] = {UCP_EC, UCP_SM, -1};

// Serves both ucp_parse_data and secret_position, so a change to a layout also moves the positions
// that are masked in the logs. A null result means the type is not served.
const int *operation_layout(int operation)
{
  switch (operation) {
  case UCP_CALL_INPUT: return call_input_params;
  case UCP_CALL_INPUT_SUPP: return call_input_supp_params;
  case UCP_SMS_MSG_TRANSFER: return sms_msg_transfer_params;
  case UCP_MT_ALERT: return mt_alert_params;
  case UCP_SESSION_MANAGEMENT: return op60_params;
  default:
    // Wider than the encoder, which builds data for types 51 to 58 only.
    if (operation >= 50 && operation <= 59)
      return op5x_params;
    return nullptr;
  }
}

// Ties a field number to an int member through a pointer to member, so ucp_getfield needs one loop
// instead of a case per field.
struct IntMember {
  int field;
  int ucp_op_t::*member;
};
// A field listed here is converted with strtol. One found in neither this table nor kTextMembers
// is stored as an option.
constexpr IntMember kIntMembers[] = {
    {UCP_NRQ, &ucp_op_t::field_nrq}, {UCP_NT, &ucp_op_t::field_nt},     {UCP_LRQ, &ucp_op_t::field_lrq},
    {UCP_DD, &ucp_op_t::field_dd},   {UCP_DST, &ucp_op_t::field_dst},   {UCP_MT, &ucp_op_t::field_mt},
    {UCP_PR, &ucp_op_t::field_pr},   {UCP_MCLS, &ucp_op_t::field_mcls}, {UCP_EC, &ucp_op_t::field_ec},
    {UCP_STYP, &ucp_op_t::field_styp}};

// The text counterpart of IntMember. ucp_pdudump builds a second list of this type in its own
// print order, so a new text member has to be entered there too if it should be logged.
struct TextMember {
  int field;
  vbuf_t ucp_op_t::*member;
};
/* The text members a read field lands in. */
constexpr TextMember kTextMembers[] = {
    {UCP_ADC, &ucp_op_t::field_adc},     {UCP_OADC, &ucp_op_t::field_oadc},   {UCP_AC, &ucp_op_t::field_ac},
    {UCP_NADC, &ucp_op_t::field_nadc},   {UCP_NPID, &ucp_op_t::field_npid},   {UCP_LRAD, &ucp_op_t::field_lrad},
    {UCP_LPID, &ucp_op_t::field_lpid},   {UCP_DDT, &ucp_op_t::field_ddt},     {UCP_VP, &ucp_op_t::field_vp},
    {UCP_RPID, &ucp_op_t::field_rpid},   {UCP_SCTS, &ucp_op_t::field_scts},   {UCP_RSN, &ucp_op_t::field_rsn},
    {UCP_DSCTS, &ucp_op_t::field_dscts}, {UCP_MSG, &ucp_op_t::field_msg},     {UCP_OTOA, &ucp_op_t::field_otoa},
    {UCP_HPLMN, &ucp_op_t::field_hplmn}, {UCP_XSER, &ucp_op_t::field_xser},   {UCP_MVP, &ucp_op_t::field_mvp},
    {UCP_SM, &ucp_op_t::field_sm},       {UCP_PWD, &ucp_op_t::field_pwd}};

/* Every buffer member, so that init and clear treat each alike. */
vbuf_t ucp_op_t::*const kBuffers[] = {
    &ucp_op_t::field_ac,   &ucp_op_t::field_adc,  &ucp_op_t::field_ddt,  &ucp_op_t::field_dscts,
    &ucp_op_t::field_hplmn, &ucp_op_t::field_lpid, &ucp_op_t::field_lrad, &ucp_op_t::field_msg,
    &ucp_op_t::field_mvp,  &ucp_op_t::field_nadc, &ucp_op_t::field_npid, &ucp_op_t::field_oadc,
    &ucp_op_t::field_onpi, &ucp_op_t::field_otoa, &ucp_op_t::field_oton, &ucp_op_t::field_pwd,
    &ucp_op_t::field_rpi,  &ucp_op_t::field_rpid, &ucp_op_t::field_rsn,  &ucp_op_t::field_scts,
    &ucp_op_t::field_sm,   &ucp_op_t::field_vers, &ucp_op_t::field_vp,   &ucp_op_t::field_xser};

// Zero is a real value for DST, MCLS, MT, NB and OPID, and the encoder writes it, so absence needs
// a mark of its own. For LRQ and NT the encoder tests for above 0, so 0 and -1 both come out as an
// empty position.
int ucp_op_t::*const kAbsentMinusOne[] = {&ucp_op_t::field_dst, &ucp_op_t::field_lrq, &ucp_op_t::field_mcls,
                                          &ucp_op_t::field_mt,  &ucp_op_t::field_nb,  &ucp_op_t::field_nt,
                                          &ucp_op_t::field_opid};

// A plain range test takes a negative char without harm, where isdigit would need a cast first,
// and it does not depend on the locale.
bool is_digit(char c)
{
  return c >= '0' && c <= '9';
}

void append_slash(vbuf_t *out)
{
  vbuf_appendbyte(out, '/');
}

// The slash is written even for an empty value, because a reader finds fields by counting slashes.
// "12", an empty value and "7" become "12//7/".
void field_text(vbuf_t *out, const vbuf_t *value)
{
  if (value->len > 0)
    vbuf_append2(out, value->ptr, (int)value->len);
  append_slash(out);
}

// The caller decides what counts as set, since some members use -1 for absent and others 0.
void field_int_if(vbuf_t *out, int value, bool set)
{
  if (set)
    vbuf_appendint(out, value);
  append_slash(out);
}

void field_empty(vbuf_t *out, int count = 1)
{
  for (int i = 0; i < count; i++)
    append_slash(out);
}

// Fixed width matters in the header, which ucp_parse_header reads by offset.
void field_digits(vbuf_t *out, int value, int width)
{
  vbuf_appendint0(out, value, width);
}

// The one list of secret fields. The record masker and both loops of the PDU log ask it, so a new
// secret field is added here.
bool is_secret_field(int field)
{
  return field == UCP_PWD || field == UCP_NPWD || field == UCP_AC;
}

/* Positions (from 1) of secret fields in a record of that type. */
bool secret_position(char o_r, int operation, int position)
{
  // The layouts describe operations, and a response has other fields at the same positions, so
  // they cannot be applied to it.
  if (o_r != 'O')
    return false;
  const int *layout = operation_layout(operation);
  if (layout == nullptr)
    return false;
  // The array counts from 0 and positions from 1. In a type 60 record positions 5 and 6 are PWD
  // and NPWD; in a type 51 record position 3 is AC.
  for (int i = 0; layout[i] != -1; i++)
    if (i + 1 == position)
      return is_secret_field(layout[i]);
  return false;
}

} // namespace

extern "C" {

// For a record that owns nothing yet: the memset overwrites all pointers, so a record in use must
// go through ucp_op_clear first or its buffers are lost.
void ucp_op_init(ucp_op_t *op, char *databuf, int datasize)
{
  memset(op, 0, sizeof *op);
  // Has to follow the memset, which would turn the -1 marks back into 0.
  for (auto m : kAbsentMinusOne)
    op->*m = -1;
  op->oh = yrp_options_alloc(4);
  for (auto m : kBuffers)
    vbuf_init0(&(op->*m));
  // Without a usable caller buffer the data part starts empty and grows as it is read or encoded.
  if (databuf != nullptr && datasize > 0)
    vbuf_initbuf(&op->data, databuf, datasize);
  else
    vbuf_init0(&op->data);
}

// Accepts null. Afterwards oh is null, a state ucp_pdudump tests for, and the record needs
// ucp_op_init before it is read into again.
void ucp_op_clear(ucp_op_t *op)
{
  if (op == nullptr)
    return;
  yrp_options_free(op->oh);
  op->oh = nullptr;
  for (auto m : kBuffers)
    vbuf_freeptr(&(op->*m));
  vbuf_freeptr(&op->data);
}

// Never returns null, so the result can go straight into a log format. A name does not mean the
// type is served: 2 and 61 have names here but no layout in operation_layout.
const char *ucp_opname(int op)
{
  switch (op) {
  case 1: return "CALL_INPUT";
  case 2: return "CALL_INPUT_MULTI";
  case 3: return "CALL_INPUT_SUPP";
  case 30: return "SMS_MSG_TRANSFER";
  case 31: return "MT_ALERT";
  case 51: return "SUBMIT_SHORT_MESSAGE";
  case 52: return "DELIVERY_SHORT_MESSAGE";
  case 53: return "DELIVERY_NOTIFICATION";
  case 54: return "MODIFY_SHORT_MESSAGE";
  case 55: return "INQUIRY_MESSAGE";
  case 56: return "DELETE_MESSAGE";
  case 57: return "RESPONSE_INQUIRY_MESSAGE";
  case 58: return "RESPONSE_DELETE_MESSAGE";
  case 60: return "SESSION_MANAGEMENT";
  case 61: return "PROVISIONING_ACTIONS";
  case 95: return "SUBSCRIBER_INFO";
  case 96: return "CHARGING_INFORMATION";
  case 99: return "PROTOCOL_VERSION";
  default: return "UNKNOWN";
  }
}

// The field number is the index, so the order of the names must follow the UCP_ field constants
// exactly. A number outside the table gives null.
const char *ucp_fieldname(int field)
{
  static constexpr const char *names[] = {
      nullptr, "ADC",  "OADC", "AC",    "NRQ",  "NADC", "NT",   "NPID", "LRQ",  "LRAD", "LPID", "DD",
      "DDT",   "VP",   "RPID", "SCTS",  "DST",  "RSN",  "DSCTS", "MT",  "NB",   "MSG",  "MMS",  "PR",
      "DCS",   "MCLS", "RPI",  "CPG",   "RPLY", "OTOA", "HPLMN", "XSER", "MVP", "EC",   "SM",   "OTON",
      "ONPI",  "STYP", "PWD",  "NPWD",  "VERS", "LADC", "LTON", "LNPI", "OPID", "RES1", "RES2"};
  if (field <= 0 || field >= (int)(sizeof names / sizeof names[0]))
    return nullptr;
  return names[field];
}

/* ---- reading ---- */

int ucp_parse_header(connectorchild_t *cc, const char *buf, ucp_op_t *op)
{
  // Two hex digits for each header byte and one place for the terminating NUL.
  char hex[2 * UCP_HEADER_LEN + 1];
  // Runs before the other checks because their messages print the header as text. Bytes outside
  // the printable range are reported in hex instead.
  for (int i = 0; i < UCP_HEADER_LEN; i++) {
    unsigned char ch = (unsigned char)buf[i];
    if (ch < 0x20 || ch > 0x7e) {
      hex_encode2(hex, buf, UCP_HEADER_LEN);
      CCLOG(cc, XL_ERROR, "corrupted UCP header at pos %d: %s", i, hex);
      return -2;
    }
  }
  // Offsets within "TT/LLLLL/O/OT/": the slashes after the transaction number, the length and the
  // type letter.
  static constexpr int slashes[] = {2, 8, 10};
  for (int pos : slashes) {
    if (buf[pos] != '/') {
      CCLOG(cc, XL_ERROR, "missing slash at pos %d: %.*s", pos, UCP_HEADER_LEN, buf);
      return -2;
    }
  }
  // The number indexes the table of transaction numbers: anything but
  // two digits would reach outside it.
  if (!is_digit(buf[0]) || !is_digit(buf[1])) {
    CCLOG(cc, XL_ERROR, "corrupted UCP header, trn `%.2s' is not two digits", buf);
    return -2;
  }
  op->header.trn = 10 * (buf[0] - '0') + (buf[1] - '0');
  // Digits are taken one by one, so signs and blanks, which strtol would accept, are refused. Five
  // digits give at most 99999, which cannot overflow an int.
  int len = 0;
  for (int i = 3; i < 8; i++) {
    if (!is_digit(buf[i]))
      return -2;
    len = 10 * len + (buf[i] - '0');
  }
  // Below 16 no whole record fits; above 65535 is no UCP length.
  if (len < UCP_MIN_LEN || len > UCP_MAX_LEN) {
    CCLOG(cc, XL_ERROR, "corrupted UCP header, length %d out of range", len);
    return -2;
  }
  // At this point datalen holds the LEN of the frame, which counts header and checksum too.
  // ucp_read_operation later replaces it with the size of the data part alone.
  op->header.datalen = len;
  op->header.o_r = buf[9];
  op->header.operation = 10 * (buf[11] - '0') + (buf[12] - '0');
  CCLOG(cc, XL_DEBUG, "trn=%d len=%d o_r=%c operation=%d", op->header.trn, len, op->header.o_r,
         op->header.operation);
  return 0;
}

// Returns 0 with the header filled in, or a negative value: -2 from the parser for a corrupt
// header, -1 or the read's own code when the bytes did not arrive.
int ucp_read_header(connectorchild_t *cc, ucp_op_t *op, deadline_t *deadline)
{
  // Takes everything up to and including STX, so the bytes read next are the first of the header.
  int rc = cc_skip_until(cc, UCP_STX, deadline);
  if (rc < 0) {
    CCLOG(cc, XL_DEBUG2, "Read failed (%d), errno %d", rc, errno);
    return rc;
  }
  // The record has begun: its STX is taken. The caller's deadline bounded
  // the wait for it and may run out right now (the reader waits a second
  // at a time); the header gets the record's own time, as the body does.
  // Given up here, the record's rest would be skipped as noise up to the
  // next STX by the next wait, and the record lost unanswered.
  deadline_t headtime;
  deadline_init(10, &headtime);
  char area[32];
  vbuf_t raw;
  vbuf_initbuf(&raw, area, (int)sizeof area);
  rc = cc_interruptable_read(cc, &raw, UCP_HEADER_LEN, &headtime);
  if (rc != 0) {
    vbuf_freeptr(&raw);
    // A positive result of the read also means an incomplete header. It is turned into -1, so
    // callers see 0 or a negative value.
    return rc < 0 ? rc : -1;
  }
  CCLOG(cc, XL_DEBUG2, "<%.*s>", UCP_HEADER_LEN, raw.ptr);
  rc = ucp_parse_header(cc, raw.ptr, op);
  vbuf_freeptr(&raw);
  return rc;
}

// Splits "address:timestamp" at the first colon. "12345:010203040506" gives the recipient "12345"
// and the 12 digits after the colon. Without a colon both outputs keep what they held.
void ucp_parse_sm(const char *ptr, int len, vbuf_t *recipient, vbuf_t *scts)
{
  // The search is bounded by len because the field is a slice of the record, followed by more
  // fields and not by a NUL.
  const char *colon = static_cast<const char *>(memchr(ptr, ':', (size_t)len));
  if (colon == nullptr)
    return;
  vclear(recipient);
  vbuf_append2(recipient, ptr, (int)(colon - ptr));
  vclear(scts);
  // With a length of 18 and the colon at offset 5, 18 - 5 - 1 leaves 12 characters.
  vbuf_append2(scts, colon + 1, (int)(ptr + len - colon - 1));
}

// Takes one field and moves *pptr past its slash. Returns -1 only when the text is used up; an
// empty field is a success that leaves the member at its initial value, which is how absence stays
// visible.
int ucp_getfield(const char **pptr, const char *end, ucp_op_t *op, int number)
{
  const char *p = *pptr;
  if (p >= end)
    return -1;
  const char *q = p;
  // A NUL ends a field as a slash does, so no value stored from here contains one.
  while (q < end && *q != '/' && *q != '\0')
    q++;
  int len = (int)(q - p);
  *pptr = q < end ? q + 1 : q;
  // Comes after *pptr has moved, so a skipped or empty position still counts as one and the next
  // field number stays in step.
  if (len == 0 || number == 0)
    return 0;
  if (number == UCP_ACK) {
    op->a_or_n = p[0];
    return 0;
  }
  // One position feeds two members, so it cannot be served by the tables below.
  if (number == UCP_ADC_SCTS) {
    ucp_parse_sm(p, len, &op->field_adc, &op->field_scts);
    return 0;
  }
  for (const auto &m : kIntMembers) {
    if (m.field == number) {
      char text[16];
      // strtol needs a terminated string and the slice has none, hence the copy. It is cut to 15
      // characters to leave room for the NUL.
      int n = len < (int)sizeof text - 1 ? len : (int)sizeof text - 1;
      memcpy(text, p, (size_t)n);
      text[n] = '\0';
      // Text that does not start with a number gives 0, not an error.
      op->*m.member = (int)strtol(text, nullptr, 10);
      return 0;
    }
  }
  for (const auto &m : kTextMembers) {
    if (m.field == number) {
      // Emptied first, so a field read twice holds the last value and not both joined.
      vclear(&(op->*m.member));
      vbuf_append2(&(op->*m.member), p, len);
      return 0;
    }
  }
  // Fields without a member are kept under their number, so they are not lost and ucp_pdudump can
  // print them. MMS, NPWD and VERS take this way.
  yrp_option_add2(op->oh, number, p, len);
  return 0;
}

// Moves *ptr along, so a second call with another layout carries on where the first stopped. On -1
// the fields read so far stay in op. Text left over after the last position is ignored.
int ucp_parse_fields(ucp_op_t *op, const char **ptr, const char *end, const int *fields)
{
  for (const int *f = fields; *f != -1; f++)
    if (ucp_getfield(ptr, end, op, *f) != 0)
      return -1;
  return 0;
}

// Expects the data part without checksum and ETX, and a header already parsed, since the type
// letter and operation number choose the layout.
int ucp_parse_data(connectorchild_t *cc, ucp_op_t *op, const char *data, int bodylen)
{
  const char *p = data;
  const char *end = data + (bodylen > 0 ? bodylen : 0);
  int operation = op->header.operation;
  if (op->header.o_r == 'R') {
    // Reads just the A or N. The pointer then stands at the second position, where the layout
    // chosen below begins.
    if (ucp_parse_fields(op, &p, end, ack_params) != 0)
      return -1;
    if (op->a_or_n == 'A') {
      switch (operation) {
      case UCP_CALL_INPUT:
      case UCP_CALL_INPUT_SUPP:
        return ucp_parse_fields(op, &p, end, call_input_resp_params);
      case UCP_MT_ALERT:
      case UCP_SESSION_MANAGEMENT:
      case UCP_PROVISIONING_ACTIONS:
        return ucp_parse_fields(op, &p, end, text_resp_params);
      case UCP_SUBMIT_SHORT_MESSAGE:
      case UCP_DELIVERY_SHORT_MESSAGE:
        return ucp_parse_fields(op, &p, end, submit_resp_params);
      // Other positive responses are accepted on the letter alone, and whatever follows it stays
      // unread.
      default:
        return 0;
      }
    }
    // Anything but A is read as a negative response.
    return ucp_parse_fields(op, &p, end, nak_params);
  }
  const int *layout = operation_layout(operation);
  // The whole record has been taken off the connection by now, so dropping it leaves the stream at
  // a frame boundary.
  if (layout == nullptr) {
    CCLOG(cc, XL_WARNING, "operation %d (%s) not served, record dropped", operation, ucp_opname(operation));
    return -1;
  }
  return ucp_parse_fields(op, &p, end, layout);
}

// Reads one whole record: header, then exactly as many bytes as LEN announces, then the fields.
// The result is 0 or negative, where -2 means the header was corrupt.
int ucp_read_operation(connectorchild_t *cc, ucp_op_t *op, deadline_t *deadline)
{
  int rc = ucp_read_header(cc, op, deadline);
  if (rc != 0)
    return rc;
  // The data, the two checksum digits and ETX.
  int rest = op->header.datalen - (UCP_HEADER_LEN - 1);
  // Removes the data of an earlier record, since the length taken after the read must cover this
  // body alone.
  vclear(&op->data);
  deadline_t bodytime;
  // The body gets its own 10 seconds, independent of what the wait for STX and the header used up.
  deadline_init(10, &bodytime);
  rc = cc_interruptable_read(cc, &op->data, rest, &bodytime);
  if (rc != 0) {
    CCLOG(cc, XL_WARNING, "short record trn %d operation %d, ret %d", op->header.trn, op->header.operation, rc);
    return rc < 0 ? rc : -1;
  }
  int n = (int)op->data.len;
  // Drops the checksum and, if present, ETX, so they are not parsed as a field. With LEN 19 and a
  // 14-character header, rest is 19 - 13 = 6: three bytes of data, two checksum digits and ETX,
  // giving 3. Since LEN is at least 16, rest is at least 3.
  int datalen = n - (op->data.ptr[n - 1] == UCP_ETX ? 3 : 2);
  if (datalen < 0)
    datalen = 0;
  // From here on datalen means the data part, the meaning ucp_build_header expects when it adds
  // the fixed 16 back.
  op->header.datalen = datalen;
  // The masked copy is built only if the level is logged. It is passed as unframed, because the
  // buffer starts at the first data field.
  if (connectorchild_logcheck(cc, XF_GENERAL + XL_DEBUG2) != 0) {
    vbuf_t shown;
    vbuf_init0(&shown);
    ucp_mask_secrets(op->data.ptr, datalen, 0, op->header.o_r, op->header.operation, &shown);
    CCLOG(cc, XL_DEBUG2, "operation=%d o_r=%c len %d body `%.*s'", op->header.operation, op->header.o_r,
           datalen, (int)shown.len, vbuf_notnull(&shown));
    vbuf_freeptr(&shown);
  }
  return ucp_parse_data(cc, op, op->data.ptr, datalen);
}

/* ---- writing ---- */

void ucp_op_encode_addresses(ucp_op_t *op, vbuf_t *out)
{
  // These three open the layouts of types 1, 3, 30 and 5x, so a change here shifts every later
  // field in all of them.
  field_text(out, &op->field_adc);
  field_text(out, &op->field_oadc);
  field_text(out, &op->field_ac);
}

// with_nb adds the position between MT and MSG that the 5x types have and type 1 lacks.
void ucp_op_encode_message(ucp_op_t *op, vbuf_t *out, int with_nb)
{
  // An MT of 0 is written; only the -1 set by ucp_op_init leaves the position empty.
  field_int_if(out, op->field_mt, op->field_mt >= 0);
  if (with_nb) {
    if (op->field_nb >= 0)
      field_digits(out, op->field_nb, 4);
    append_slash(out);
  }
  field_text(out, &op->field_msg);
}

// Like the other per-type encoders it appends to op->data and relies on ucp_op_encode having
// emptied it.
void ucp_op_encode_call_input(ucp_op_t *op)
{
  vbuf_t *out = &op->data;
  ucp_op_encode_addresses(op, out);
  ucp_op_encode_message(op, out, 0);
}

void ucp_op_encode_call_input_supp(ucp_op_t *op)
{
  vbuf_t *out = &op->data;
  ucp_op_encode_addresses(op, out);
  // Together with the eight empty positions this fills the nine that call_input_supp_params skips.
  vbuf_append(out, "0/");
  field_empty(out, 8);
  field_int_if(out, op->field_dd, op->field_dd > 0);
  field_text(out, &op->field_ddt);
  field_int_if(out, op->field_mt, op->field_mt >= 0);
  field_text(out, &op->field_msg);
}

void ucp_op_encode_msg_transfer(ucp_op_t *op)
{
  vbuf_t *out = &op->data;
  ucp_op_encode_addresses(op, out);
  field_int_if(out, op->field_nrq, op->field_nrq > 0);
  field_text(out, &op->field_nadc);
  field_text(out, &op->field_npid);
  field_int_if(out, op->field_dd, op->field_dd > 0);
  field_text(out, &op->field_ddt);
  field_text(out, &op->field_vp);
  field_text(out, &op->field_msg);
}

void ucp_op_encode_mt_alert(ucp_op_t *op)
{
  field_text(&op->data, &op->field_adc);
  field_text(&op->data, &op->field_npid);
}

// Writes the 33 positions of op5x_params in order. Unused ones still get their slash, because
// leaving one out would shift every field after it.
void ucp_op_encode_op5x(ucp_op_t *op)
{
  vbuf_t *out = &op->data;
  ucp_op_encode_addresses(op, out);
  field_int_if(out, op->field_nrq, op->field_nrq > 0);
  field_text(out, &op->field_nadc);
  field_int_if(out, op->field_nt, op->field_nt > 0);
  field_text(out, &op->field_npid);
  field_int_if(out, op->field_lrq, op->field_lrq > 0);
  field_text(out, &op->field_lrad);
  field_text(out, &op->field_lpid);
  field_int_if(out, op->field_dd, op->field_dd > 0);
  field_text(out, &op->field_ddt);
  field_text(out, &op->field_vp);
  field_text(out, &op->field_rpid);
  field_text(out, &op->field_scts);
  // Tested against 0 inclusive, unlike most numbers here, because a DST of 0 is a value and must
  // reach the peer.
  field_int_if(out, op->field_dst, op->field_dst >= 0);
  field_text(out, &op->field_rsn);
  field_text(out, &op->field_dscts);
  ucp_op_encode_message(op, out, 1);
  field_empty(out);                                     /* MMS */
  field_int_if(out, op->field_pr, op->field_pr > 0);
  field_empty(out);                                     /* DCS */
  field_int_if(out, op->field_mcls, op->field_mcls >= 0);
  field_text(out, &op->field_rpi);
  field_empty(out, 2);                                  /* CPG, RPLY */
  field_text(out, &op->field_otoa);
  field_empty(out);                                     /* HPLMN */
  field_text(out, &op->field_xser);
  field_empty(out, 2);                                  /* reserved */
}

void ucp_op_encode_bind(ucp_op_t *op)
{
  vbuf_t *out = &op->data;
  field_text(out, &op->field_oadc);
  field_text(out, &op->field_oton);
  field_text(out, &op->field_onpi);
  // Written without a condition, so an unset STYP goes out as "0" and not as an empty position.
  vbuf_appendint(out, op->field_styp);
  append_slash(out);
  field_text(out, &op->field_pwd);
  field_empty(out);                                     /* NPWD */
  field_text(out, &op->field_vers);
  field_empty(out, 3);                                  /* LADC, LTON, LNPI */
  // OPID is -1 when absent, so 0 is sent as a two-digit value.
  if (op->field_opid >= 0)
    field_digits(out, op->field_opid, 2);
  append_slash(out);
  field_empty(out);                                     /* RES1 */
}

// Writes the data part of a positive response. Type 1 with address 12345 gives "A/12345:/", type
// 51 gives "A//12345:/" and type 60 gives "A//".
void ucp_append_ack(vbuf_t *vbuf, const ucp_op_t *op, const vbuf_t *destaddr, const vbuf_t *scts)
{
  int operation = op->header.operation;
  vbuf_append(vbuf, "A/");
  // Adds the empty MVP position that submit_resp_params expects ahead of the address. Types 31 and
  // 60 to 69 go without it: their one further position is closed by the last slash.
  if (operation >= 30 && operation != UCP_MT_ALERT && !(operation >= 60 && operation <= 69))
    append_slash(vbuf);
  switch (operation) {
  case UCP_CALL_INPUT:
  case UCP_CALL_INPUT_SUPP:
  case UCP_SMS_MSG_TRANSFER:
  case UCP_SUBMIT_SHORT_MESSAGE:
  case UCP_DELIVERY_SHORT_MESSAGE:
    if (destaddr != nullptr && destaddr->len > 0)
      vbuf_append2(vbuf, destaddr->ptr, (int)destaddr->len);
    // Written even if address and timestamp are both empty, because ucp_parse_sm splits at the
    // colon and stores nothing without it.
    vbuf_appendbyte(vbuf, ':');
    if (scts != nullptr && scts->len > 0)
      vbuf_append2(vbuf, scts->ptr, (int)scts->len);
    break;
  default:
    break;
  }
  append_slash(vbuf);
}

// Expects datalen to be the size of the data part. LEN also covers the 14 header characters and
// two checksum digits, so 3 bytes of data are sent as 00019.
void ucp_build_header(vbuf_t *vbuf, const ucp_header_t *header)
{
  field_digits(vbuf, header->trn, 2);
  append_slash(vbuf);
  field_digits(vbuf, header->datalen + UCP_MIN_LEN, 5);
  append_slash(vbuf);
  vbuf_appendbyte(vbuf, header->o_r);
  append_slash(vbuf);
  field_digits(vbuf, header->operation, 2);
  append_slash(vbuf);
}

// Appends a complete frame to out and leaves earlier content alone, so several records can be
// collected in one buffer.
void ucp_op_build_record(const ucp_header_t *header, vbuf_t *out, const vbuf_t *data)
{
  vbuf_appendbyte(out, UCP_STX);
  // Marks the place after STX, where the text covered by the checksum begins.
  int start = (int)out->len;
  // Works on a copy, so the length is taken from the data really appended and the caller's header
  // stays unchanged.
  ucp_header_t h = *header;
  h.datalen = data != nullptr ? (int)data->len : 0;
  ucp_build_header(out, &h);
  if (data != nullptr && data->len > 0)
    vbuf_append2(out, data->ptr, (int)data->len);
  // Has to come after header and data are complete and before ETX, which is not part of the sum.
  append_checksum(out, start);
  vbuf_appendbyte(out, UCP_ETX);
}

void ucp_build_record(connectorchild_t *cc, vbuf_t *out, const ucp_header_t *header, const vbuf_t *data)
{
  // out may already hold other records; this offset limits the log line to the one added here.
  size_t from = out->len;
  ucp_op_build_record(header, out, data);
  if (connectorchild_logcheck(cc, XF_GENERAL + XL_DEBUG) != 0) {
    vbuf_t shown;
    vbuf_init0(&shown);
    ucp_mask_secrets(out->ptr + from, (int)(out->len - from), 1, header->o_r, header->operation, &shown);
    CCLOG(cc, XL_DEBUG, "buf=<%s>", vbuf_notnull(&shown));
    vbuf_freeptr(&shown);
  }
}

// Builds op->data afresh from the fields and appends the framed record to out. What op->data held,
// such as the text of a record just read, is discarded.
void ucp_op_encode(ucp_op_t *op, vbuf_t *out, int is_response)
{
  vclear(&op->data);
  if (is_response) {
    op->header.o_r = 'R';
    // Any other value, including the 0 left by ucp_op_init, produces a negative response, so
    // a_or_n has to be set before a positive one is encoded.
    if (op->a_or_n == 'A') {
      ucp_append_ack(&op->data, op, &op->field_adc, &op->field_scts);
    } else {
      vbuf_append(&op->data, "N/");
      // An error code of 2 with no text gives "N/02//". Without a code the position stays empty.
      if (op->field_ec > 0)
        field_digits(&op->data, op->field_ec, 2);
      append_slash(&op->data);
      field_text(&op->data, &op->field_sm);
    }
  } else {
    op->header.o_r = 'O';
    switch (op->header.operation) {
    case UCP_CALL_INPUT: ucp_op_encode_call_input(op); break;
    case UCP_CALL_INPUT_SUPP: ucp_op_encode_call_input_supp(op); break;
    case UCP_SMS_MSG_TRANSFER: ucp_op_encode_msg_transfer(op); break;
    case UCP_MT_ALERT: ucp_op_encode_mt_alert(op); break;
    case UCP_SESSION_MANAGEMENT: ucp_op_encode_bind(op); break;
    default:
      // For a type not covered here the data part stays empty and the frame is still built.
      if (op->header.operation >= 51 && op->header.operation <= 58)
        ucp_op_encode_op5x(op);
      break;
    }
  }
  // ucp_op_build_record works out the length itself; this keeps the record's own header right for
  // a later ucp_pdudump.
  op->header.datalen = (int)op->data.len;
  ucp_op_build_record(&op->header, out, &op->data);
}

/* ---- field text forms ---- */

void ucp_calcvp(vbuf_t *out, time_t now, int seconds)
{
  // Rounds up to whole minutes, the finest step the ten-digit form can hold: 61 seconds become (61
  // + 59) / 60 * 60 = 120, while 60 stay 60. Rounding down would shorten the validity. The cast
  // comes before the addition, so the sum is done in long.
  long rounded = ((long)seconds + 59) / 60 * 60;
  calc_prototime(out, now + rounded, PROTOCOL_UCP, nullptr, 0);
}

// Reads ten digits as day, month, year, hour and minute in local time and returns the seconds from
// now, negative for a time already past. INT_MIN is kept for malformed text.
int ucp_parsevp(connectorchild_t *cc, const char *text, time_t now)
{
  if (text == nullptr || strlen(text) != 10)
    return INT_MIN;
  for (int i = 0; i < 10; i++)
    if (!is_digit(text[i]))
      return INT_MIN;
  CCLOG(cc, XL_DEBUG2, "timebuf=%s", text);
  auto two = [&](int at) { return 10 * (text[at] - '0') + (text[at + 1] - '0'); };
  struct tm nowtm;
  localtime_r(&now, &nowtm);
  struct tm tm;
  memset(&tm, 0, sizeof tm);
  tm.tm_mday = two(0);
  tm.tm_mon = two(2) - 1;
  int yy = two(4);
  // Two-digit years below 50 fall in the 2000s: 49 is 2049, 50 is 1950. tm_year itself counts from
  // 1900, hence the subtraction.
  tm.tm_year = (yy < 50 ? 2000 + yy : 1900 + yy) - 1900;
  tm.tm_hour = two(6);
  tm.tm_min = two(8);
  // The text does not say whether summer time applies, so the state in force now is assumed.
  tm.tm_isdst = nowtm.tm_isdst;
  // mktime normalises instead of refusing, so month 13 becomes January of the next year.
  time_t t = mktime(&tm);
  CCLOG(cc, XL_DEBUG2, "vp=%lu now=%lu", (unsigned long)t, (unsigned long)now);
  long diff = (long)t - (long)now;
  // Stops one above INT_MIN, so a time far in the past cannot be mistaken for the malformed
  // result.
  if (diff < INT_MIN + 1)
    diff = INT_MIN + 1;
  if (diff > INT_MAX)
    diff = INT_MAX;
  return (int)diff;
}

// Null means the type of number has no OTOA text, so callers must test before using the result.
const char *ucp_ton2otoa(int ton)
{
  if (ton == 1)
    return "1139";
  if (ton == 5)
    return "5039";
  return nullptr;
}

// The reverse of ucp_ton2otoa. A null text changes nothing, an unknown one sets ton to 0. npi is
// written for "1139" only, so the caller should give it a starting value.
void ucp_otoa2ton(const char *otoa, int *ton, int *npi)
{
  if (otoa == nullptr)
    return;
  if (strcmp(otoa, "5039") == 0) {
    *ton = 5;
  } else if (strcmp(otoa, "1139") == 0) {
    *ton = 1;
    if (npi != nullptr)
      *npi = 1;
  } else {
    *ton = 0;
  }
}

void ucp_append_alphanumeric(connectorchild_t *cc, vbuf_t *out, const char *addr)
{
  (void)cc;
  if (addr == nullptr || out == nullptr)
    return;
  encode_alphanumeric_latin1(addr, out);
}

int ucp_decode_alphanumeric(connectorchild_t *cc, const char *text, vbuf_t *out)
{
  // Emptied before any check, so a failed decode does not leave the text of an earlier call
  // behind.
  vclear(out);
  int len = text != nullptr ? (int)strlen(text) : 0;
  CCLOG(cc, XL_DEBUG2, "oadc=%s, len=%d", text != nullptr ? text : "", len);
  // The first two hex digits are the length, and without them there is nothing to decode.
  if (len < 2)
    return -1;
  // The whole text is checked up front, so the table lookups below cannot yield a negative digit.
  for (int i = 0; i < len; i++)
    if (index_hex[(unsigned char)text[i]] < 0)
      return -1;
  int semioctets = index_hex[(unsigned char)text[0]] * 16 + index_hex[(unsigned char)text[1]];
  // The length counts half-octets of 4 bits, the characters take 7 bits each. "0E" is 14
  // half-octets, 56 bits, so 8 characters; 9 half-octets hold 36 bits, so 5 characters and one
  // spare bit.
  int count = semioctets * 4 / 7;
  // One more than count, to give gsm_decode room for a terminator.
  std::string septets((size_t)count + 1, '\0');
  // gsm_decode refuses a count that runs past the digits given.
  if (count > 0 && gsm_decode(text + 2, len - 2, septets.data(), count + 1, count, 0) != count)
    return -1;
  // Characters with no Latin-1 form come out as a question mark.
  conv_gsm_to_iso88591(septets.data(), count, out, '?');
  CCLOG(cc, XL_DEBUG2, "decoded=%s", vbuf_notnull(out));
  return 0;
}

// Appends a copy of the record with secret values replaced; the text itself is not changed. The
// type letter and operation must be those of this record, as they decide which positions are
// secret.
void ucp_mask_secrets(const char *text, int len, int framed, char o_r, int operation, vbuf_t *out)
{
  if (text == nullptr || len <= 0)
    return;
  const char *p = text;
  const char *end = text + len;
  // A frame's header (STX and four fields) is copied as it stands.
  if (framed) {
    int fields = 0;
    // STX sits in front of the first field and is passed with it, so the loop ends just behind the
    // fourth slash, at the first data field.
    while (p < end && fields < 4) {
      if (*p == '/')
        fields++;
      p++;
    }
    vbuf_append2(out, text, (int)(p - text));
  }
  int position = 1;
  while (p < end) {
    const char *q = p;
    while (q < end && *q != '/')
      q++;
    if (q == end) {
      // The checksum and ETX of a frame, or a data part without its last
      // slash.
      vbuf_append2(out, p, (int)(q - p));
      break;
    }
    // An empty secret field stays empty, so the log still shows that none was sent.
    if (q > p && secret_position(o_r, operation, position))
      vbuf_append(out, kMasked);
    else
      vbuf_append2(out, p, (int)(q - p));
    vbuf_appendbyte(out, '/');
    p = q + 1;
    position++;
  }
}

/* ---- the PDU log ---- */

void ucp_pdudump(connectorchild_t *cc, const ucp_op_t *op, int incoming)
{
  // A bit mask: 1 sends the text to the log file, 2 to connector_logpdu_db2, and both may be set.
  // With 0 the function leaves before any buffer is set up, so there is nothing to free.
  int where = connector_logpdu(cc);
  if (where == 0)
    return;
  vbuf_t optext, statustext, fields;
  vbuf_init0(&optext);
  vbuf_init0(&statustext);
  vbuf_init0(&fields);
  bool response = op->header.o_r == 'R';
  vbuf_appendint(&optext, op->header.operation);
  vbuf_append(&optext, " (");
  vbuf_append(&optext, ucp_opname(op->header.operation));
  if (response)
    vbuf_append(&optext, "_RESP");
  vbuf_append(&optext, ")");
  vbuf_append(&statustext, "trn:");
  vbuf_appendint(&statustext, op->header.trn);
  if (op->a_or_n == 'A')
    vbuf_append(&statustext, " ACK:A");
  else if (op->a_or_n == 'N')
    vbuf_append(&statustext, " NACK:N");
  vbuf_append(&fields, "datalen:");
  vbuf_appendint(&fields, op->header.datalen);
  // A response without A counts as negative, the same rule as in ucp_parse_data. It shows the
  // error code and text instead of the full field list.
  bool negative = response && op->a_or_n != 'A';
  if (negative) {
    if (op->field_ec > 0)
      yrp_print_int(&fields, op->field_ec, UCP_EC, ucp_fieldname);
    yrp_print_vbuf(&fields, &op->field_sm, UCP_SM, ucp_fieldname, YRP_FLAG_HEX);
  } else {
    struct IntField {
      int field;
      int value;
      int limit;
    };
    // The third value is the limit a number must exceed to be printed. DST has -1, so its 0 is
    // shown; MT has 0, so neither 0 nor the absent mark -1 is.
    const IntField ints[] = {{UCP_DD, op->field_dd, 0},     {UCP_DST, op->field_dst, -1},
                             {UCP_LRQ, op->field_lrq, -1},  {UCP_MCLS, op->field_mcls, -1},
                             {UCP_MT, op->field_mt, 0},     {UCP_NT, op->field_nt, 0},
                             {UCP_NRQ, op->field_nrq, 0},   {UCP_PR, op->field_pr, 0},
                             {UCP_STYP, op->field_styp, 0}};
    for (const auto &f : ints)
      if (f.value > f.limit)
        yrp_print_int(&fields, f.value, f.field, ucp_fieldname);
    const TextMember texts[] = {
        {UCP_AC, &ucp_op_t::field_ac},       {UCP_ADC, &ucp_op_t::field_adc},     {UCP_DDT, &ucp_op_t::field_ddt},
        {UCP_DSCTS, &ucp_op_t::field_dscts}, {UCP_HPLMN, &ucp_op_t::field_hplmn}, {UCP_LPID, &ucp_op_t::field_lpid},
        {UCP_LRAD, &ucp_op_t::field_lrad},   {UCP_MVP, &ucp_op_t::field_mvp},     {UCP_NADC, &ucp_op_t::field_nadc},
        {UCP_NPID, &ucp_op_t::field_npid},   {UCP_OADC, &ucp_op_t::field_oadc},   {UCP_OTOA, &ucp_op_t::field_otoa},
        {UCP_PWD, &ucp_op_t::field_pwd},     {UCP_RPID, &ucp_op_t::field_rpid},   {UCP_RSN, &ucp_op_t::field_rsn},
        {UCP_SCTS, &ucp_op_t::field_scts},   {UCP_VP, &ucp_op_t::field_vp},       {UCP_VERS, &ucp_op_t::field_vers},
        {UCP_XSER, &ucp_op_t::field_xser}};
    for (const auto &t : texts) {
      const vbuf_t *value = &(op->*t.member);
      if (value->len == 0)
        continue;
      if (is_secret_field(t.field)) {
        // A secret: its presence is logged, never its value.
        vbuf_appendbyte(&fields, ' ');
        yrp_print_fieldname(&fields, t.field, ucp_fieldname);
        vbuf_append(&fields, kMasked);
        continue;
      }
      yrp_print_vbuf(&fields, value, t.field, ucp_fieldname, 0);
    }
    // Prints the fields that were read but have no member of their own. oh is null once
    // ucp_op_clear has run.
    if (op->oh != nullptr) {
      for (int i = 0; i < op->oh->noptions; i++) {
        const yrp_option_t *o = op->oh->options[i];
        if (o->key <= 0 || (o->flags & YRP_OPTION_DELETED) != 0)
          continue;
        vbuf_appendbyte(&fields, ' ');
        // A non-zero result means the key has no known name; its value is then printed in hex.
        int noname = yrp_print_fieldname(&fields, o->key, ucp_fieldname);
        // Needed besides the check in the loop above, because NPWD has no text member and reaches
        // the log by this way.
        if (is_secret_field(o->key))
          vbuf_append(&fields, kMasked);
        else
          yrp_option_print(o, &fields, noname ? YRP_FLAG_HEX : 0);
      }
    }
    yrp_print_vbuf(&fields, &op->field_msg, UCP_MSG, ucp_fieldname, 0);
  }
  connector_t *c = cc->connector;
  if ((where & 1) != 0)
    xlog_cb3(connectorchild_logcheck, cc, c->name, &c->rotate_params, XF_PDU + XL_INFO, "%s %s op:%s %s %s\n",
             cc->nameno != nullptr ? cc->nameno : "", incoming ? "Read" : "Write", vbuf_tostring(&optext),
             vbuf_tostring(&statustext), vbuf_tostring(&fields));
  if ((where & 2) != 0)
    connector_logpdu_db2(cc, incoming, op->header.trn, response && op->a_or_n == 'A' ? 0 : op->field_ec,
                         vbuf_tostring(&optext), vbuf_tostring(&fields), (int)fields.len);
  vbuf_freeptr(&optext);
  vbuf_freeptr(&statustext);
  vbuf_freeptr(&fields);
}

} // extern "C"
