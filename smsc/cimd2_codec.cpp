/*
 * cimd2_codec.cpp - the wire layer of the CIMD2 driver: frames in both
 * framings (CIMD2 between STX and ETX with a checksum; SMSCI from "<" to
 * CR LF), the reader that turns a connection's bytes into one operation
 * record, the writer that turns a record into a frame, the parameter
 * tables, the CIMD2 character form of GSM text, and the hand-over of
 * written frames to the engine.
 *
 * The reader never trusts the peer with memory: an SMSCI header is at
 * most CIMD2_MAX_HEADER bytes and a frame's data at most CIMD2_MAX_DATA;
 * a longer one is dropped and reading resumes at the next start byte. The
 * operation code and packet number must be decimal digits. The checksum
 * is not verified (peers are known to send none or a wrong one).
 */
#include <atomic>
#include <cstring>
#include <string>

#include "buff.h"
#include "cimd2_private.h"
#include "deadline.h"
#include "scoped.h"
#include "xtime.h"

namespace {

constexpr char kStx = 0x02;
constexpr char kEtx = 0x03;
constexpr char kTab = '\t';

bool is_smsci(const connectorchild_t *cc)
{
  return cc != nullptr && cc->connector != nullptr && cc->connector->subprotocol == SUBPROTOCOL_SMSCI;
}

struct FieldRow {
  int no;
  const char *name;
};

constexpr FieldRow kFields[] = {
    {CIMD2_FIELD_USERIDENTITY, "USERIDENTITY"},
    {CIMD2_FIELD_PASSWORD, "PASSWORD"},
    {CIMD2_FIELD_DESTADDR, "DESTADDR"},
    {CIMD2_FIELD_ORIGADDR, "ORIGADDR"},
    {CIMD2_FIELD_ORIGADDRALPHANUM, "ORIGADDRALPHANUM"},
    {CIMD2_FIELD_ORIGVISITEDMSCADDR, "ORIGVISITEDMSCADDR"},
    {CIMD2_FIELD_DCS, "DCS"},
    {CIMD2_FIELD_UDH, "UDH"},
    {CIMD2_FIELD_USERDATA, "USERDATA"},
    {CIMD2_FIELD_USERDATABINARY, "USERDATABINARY"},
    {CIMD2_FIELD_TRANSPORTTYPE, "TRANSPORTTYPE"},
    {CIMD2_FIELD_MSGTYPE, "MSGTYPE"},
    {CIMD2_FIELD_MMS, "MMS"},
    {CIMD2_FIELD_OPERATIONTIMER, "OPERATIONTIMER"},
    {CIMD2_FIELD_VPREL, "VPREL"},
    {CIMD2_FIELD_VPABS, "VPABS"},
    {CIMD2_FIELD_PROTOCOLID, "PROTOCOLID"},
    {CIMD2_FIELD_DELTIMEREL, "DELTIMEREL"},
    {CIMD2_FIELD_DELTIMEABS, "DELTIMEABS"},
    {CIMD2_FIELD_REPLYPATH, "REPLYPATH"},
    {CIMD2_FIELD_STATUSREPORTREQ, "STATUSREPORTREQ"},
    {CIMD2_FIELD_CANCELENABLED, "CANCELENABLED"},
    {CIMD2_FIELD_CANCELMODE, "CANCELMODE"},
    {CIMD2_FIELD_SCTS, "SCTS"},
    {CIMD2_FIELD_STATUSCODE, "STATUSCODE"},
    {CIMD2_FIELD_STATUSERRORCODE, "STATUSERRORCODE"},
    {CIMD2_FIELD_DISCHARGETIME, "DISCHARGETIME"},
    {CIMD2_FIELD_TARIFFCLASS, "TARIFFCLASS"},
    {CIMD2_FIELD_SERVICEDESCRIPTION, "SERVICEDESCRIPTION"},
    {CIMD2_FIELD_MESSAGECOUNT, "MESSAGECOUNT"},
    {CIMD2_FIELD_PRIORITY, "PRIORITY"},
    {CIMD2_FIELD_DLRMODE, "DLRMODE"},
    {CIMD2_FIELD_GETPARAMETER, "GETPARAMETER"},
    {CIMD2_FIELD_MCTIME, "MCTIME"},
    {CIMD2_FIELD_ERRORCODE, "ERRORCODE"},
    {CIMD2_FIELD_ERRORTEXT, "ERRORTEXT"},
};

struct OpRow {
  int code;
  const char *name;
};

constexpr OpRow kOps[] = {
    {CIMD2_OP_LOGIN, "LOGIN"},
    {CIMD2_OP_LOGOUT, "LOGOUT"},
    {CIMD2_OP_SUBMIT_MESSAGE, "SUBMIT_MESSAGE"},
    {CIMD2_OP_ENQUIRE_MESSAGE_STATUS, "ENQUIRE_MESSAGE_STATUS"},
    {CIMD2_OP_DELIVERY_REQUEST, "DELIVERY_REQUEST"},
    {CIMD2_OP_CANCEL_MESSAGE, "CANCEL_MESSAGE"},
    {CIMD2_OP_SET, "SET"},
    {CIMD2_OP_GET, "GET"},
    {CIMD2_OP_DELIVER_MESSAGE, "DELIVER_MESSAGE"},
    {CIMD2_OP_DELIVER_STATUS_REPORT, "DELIVER_STATUS_REPORT"},
    {CIMD2_OP_ALIVE, "ALIVE"},
    {CIMD2_OP_LOGIN_RESP, "LOGIN_RESP"},
    {CIMD2_OP_LOGOUT_RESP, "LOGOUT_RESP"},
    {CIMD2_OP_SUBMIT_MESSAGE_RESP, "SUBMIT_MESSAGE_RESP"},
    {CIMD2_OP_ENQUIRE_MESSAGE_STATUS_RESP, "ENQUIRE_MESSAGE_STATUS_RESP"},
    {CIMD2_OP_DELIVERY_REQUEST_RESP, "DELIVERY_REQUEST_RESP"},
    {CIMD2_OP_CANCEL_MESSAGE_RESP, "CANCEL_MESSAGE_RESP"},
    {CIMD2_OP_SET_RESP, "SET_RESP"},
    {CIMD2_OP_GET_RESP, "GET_RESP"},
    {CIMD2_OP_DELIVER_MESSAGE_RESP, "DELIVER_MESSAGE_RESP"},
    {CIMD2_OP_DELIVER_STATUS_REPORT_RESPONSE, "DELIVER_STATUS_REPORT_RESPONSE"},
    {CIMD2_OP_ALIVE_RESPONSE, "ALIVE_RESPONSE"},
    {CIMD2_OP_GENERAL_ERROR_RESPONSE, "GENERAL_ERROR_RESPONSE"},
    {CIMD2_OP_NACK, "NACK"},
};

/* Where a parameter lives in the record: an integer, a text, or nowhere
 * (the option list). */
int *int_member(cimd2_op_t *op, int no)
{
  switch (no) {
  case CIMD2_FIELD_CANCELMODE: return &op->field_cancelmode;
  case CIMD2_FIELD_DCS: return &op->field_dcs;
  case CIMD2_FIELD_DELTIMEREL: return &op->field_deltimerel;
  case CIMD2_FIELD_DLRMODE: return &op->field_dlrmode;
  case CIMD2_FIELD_ERRORCODE: return &op->field_errorcode;
  case CIMD2_FIELD_PRIORITY: return &op->field_priority;
  case CIMD2_FIELD_PROTOCOLID: return &op->field_protocolid;
  case CIMD2_FIELD_REPLYPATH: return &op->field_replypath;
  case CIMD2_FIELD_SERVICEDESCRIPTION: return &op->field_service_description;
  case CIMD2_FIELD_STATUSCODE: return &op->field_statuscode;
  case CIMD2_FIELD_STATUSERRORCODE: return &op->field_statuserrorcode;
  case CIMD2_FIELD_STATUSREPORTREQ: return &op->field_status_report_req;
  case CIMD2_FIELD_TARIFFCLASS: return &op->field_tariff_class;
  case CIMD2_FIELD_VPREL: return &op->field_vprel;
  default: return nullptr; // MESSAGECOUNT read goes to the list
  }
}

vbuf_t *text_member(cimd2_op_t *op, int no)
{
  switch (no) {
  case CIMD2_FIELD_DELTIMEABS: return &op->field_deltimeabs;
  case CIMD2_FIELD_DESTADDR: return &op->field_destaddr;
  case CIMD2_FIELD_DISCHARGETIME: return &op->field_dischargetime;
  case CIMD2_FIELD_ERRORTEXT: return &op->field_errortext;
  case CIMD2_FIELD_ORIGADDR: return &op->field_origaddr;
  case CIMD2_FIELD_ORIGADDRALPHANUM: return &op->field_origaddr_alphanum;
  case CIMD2_FIELD_PASSWORD: return &op->field_password;
  case CIMD2_FIELD_SCTS: return &op->field_scts;
  case CIMD2_FIELD_UDH: return &op->field_udh;
  case CIMD2_FIELD_USERDATA: return &op->field_userdata;
  case CIMD2_FIELD_USERDATABINARY: return &op->field_userdata_binary;
  case CIMD2_FIELD_USERIDENTITY: return &op->field_useridentity;
  case CIMD2_FIELD_VPABS: return &op->field_vpabs;
  default: return nullptr;
  }
}

vbuf_t *all_texts(cimd2_op_t *op, int i)
{
  vbuf_t *t[] = {&op->field_deltimeabs, &op->field_destaddr,   &op->field_dischargetime, &op->field_errortext,
                 &op->field_origaddr,   &op->field_origaddr_alphanum, &op->field_password, &op->field_scts,
                 &op->field_udh,        &op->field_userdata,   &op->field_userdata_binary, &op->field_useridentity,
                 &op->field_vpabs,      &op->data};
  return i < (int)(sizeof t / sizeof t[0]) ? t[i] : nullptr;
}

void add_number(vbuf_t *buf, int no)
{
  char head[16];
  snprintf(head, sizeof head, "%03d:", no);
  vbuf_append(buf, head);
}

/* ---- per-operation writers ---- */

void cimd2_encode_login(const cimd2_op_t *op, vbuf_t *b)
{
  cimd2_add_field_vbuf(b, CIMD2_FIELD_USERIDENTITY, &op->field_useridentity);
  cimd2_add_field_vbuf(b, CIMD2_FIELD_PASSWORD, &op->field_password);
}

void cimd2_encode_submit_message(const cimd2_op_t *op, vbuf_t *b)
{
  cimd2_add_field_vbuf(b, CIMD2_FIELD_DESTADDR, &op->field_destaddr);
  cimd2_add_field_vbuf(b, CIMD2_FIELD_ORIGADDR, &op->field_origaddr);
  cimd2_add_field_vbuf(b, CIMD2_FIELD_ORIGADDRALPHANUM, &op->field_origaddr_alphanum);
  cimd2_add_fieldint(b, CIMD2_FIELD_DCS, op->field_dcs);
  cimd2_add_field_vbuf(b, CIMD2_FIELD_UDH, &op->field_udh);
  cimd2_add_field_vbuf(b, CIMD2_FIELD_USERDATA, &op->field_userdata);
  cimd2_add_field_vbuf(b, CIMD2_FIELD_USERDATABINARY, &op->field_userdata_binary);
  cimd2_add_fieldint_above(b, CIMD2_FIELD_VPREL, op->field_vprel, -1);
  cimd2_add_field_vbuf(b, CIMD2_FIELD_VPABS, &op->field_vpabs);
  cimd2_add_fieldint_above(b, CIMD2_FIELD_PROTOCOLID, op->field_protocolid, -1);
  cimd2_add_fieldint_above(b, CIMD2_FIELD_DELTIMEREL, op->field_deltimerel, -1);
  cimd2_add_field_vbuf(b, CIMD2_FIELD_DELTIMEABS, &op->field_deltimeabs);
  cimd2_add_fieldint_above(b, CIMD2_FIELD_REPLYPATH, op->field_replypath, 0);
  cimd2_add_fieldint_above(b, CIMD2_FIELD_STATUSREPORTREQ, op->field_status_report_req, 0);
  cimd2_add_fieldint_above(b, CIMD2_FIELD_TARIFFCLASS, op->field_tariff_class, -1);
  cimd2_add_fieldint_above(b, CIMD2_FIELD_SERVICEDESCRIPTION, op->field_service_description, -1);
  cimd2_add_fieldint_above(b, CIMD2_FIELD_PRIORITY, op->field_priority, 0);
}

void cimd2_encode_enquire(const cimd2_op_t *op, vbuf_t *b)
{
  cimd2_add_field_vbuf(b, CIMD2_FIELD_DESTADDR, &op->field_destaddr);
  cimd2_add_field_vbuf(b, CIMD2_FIELD_SCTS, &op->field_scts);
}

void cimd2_encode_delivery_request(const cimd2_op_t *op, vbuf_t *b)
{
  cimd2_add_fieldint(b, CIMD2_FIELD_DLRMODE, op->field_dlrmode);
}

void cimd2_encode_cancel_message(const cimd2_op_t *op, vbuf_t *b)
{
  cimd2_add_field_vbuf(b, CIMD2_FIELD_SCTS, &op->field_scts);
  cimd2_add_field_vbuf(b, CIMD2_FIELD_DESTADDR, &op->field_destaddr);
  cimd2_add_fieldint_above(b, CIMD2_FIELD_CANCELMODE, op->field_cancelmode, -1);
}

void cimd2_encode_deliver_message(const cimd2_op_t *op, vbuf_t *b)
{
  cimd2_add_field_vbuf(b, CIMD2_FIELD_DESTADDR, &op->field_destaddr);
  cimd2_add_field_vbuf(b, CIMD2_FIELD_ORIGADDR, &op->field_origaddr);
  cimd2_add_field_vbuf(b, CIMD2_FIELD_ORIGADDRALPHANUM, &op->field_origaddr_alphanum);
  cimd2_add_field_vbuf(b, CIMD2_FIELD_SCTS, &op->field_scts);
  cimd2_add_field_vbuf(b, CIMD2_FIELD_UDH, &op->field_udh);
  cimd2_add_field_vbuf(b, CIMD2_FIELD_USERDATA, &op->field_userdata);
  cimd2_add_field_vbuf(b, CIMD2_FIELD_USERDATABINARY, &op->field_userdata_binary);
  cimd2_add_fieldint_above(b, CIMD2_FIELD_PROTOCOLID, op->field_protocolid, -1);
  cimd2_add_fieldint(b, CIMD2_FIELD_DCS, op->field_dcs);
}

void cimd2_encode_deliver_dlr(const cimd2_op_t *op, vbuf_t *b)
{
  cimd2_add_field_vbuf(b, CIMD2_FIELD_DESTADDR, &op->field_destaddr);
  cimd2_add_field_vbuf(b, CIMD2_FIELD_SCTS, &op->field_scts);
  cimd2_add_fieldint(b, CIMD2_FIELD_STATUSCODE, op->field_statuscode);
  cimd2_add_fieldint(b, CIMD2_FIELD_STATUSERRORCODE, op->field_statuserrorcode);
  cimd2_add_field_vbuf(b, CIMD2_FIELD_DISCHARGETIME, &op->field_dischargetime);
  cimd2_add_field_vbuf(b, CIMD2_FIELD_ORIGADDR, &op->field_origaddr);
  cimd2_add_field_vbuf(b, CIMD2_FIELD_ORIGADDRALPHANUM, &op->field_origaddr_alphanum);
}

void encode_error(const cimd2_op_t *op, vbuf_t *b)
{
  cimd2_add_fieldint_above(b, CIMD2_FIELD_ERRORCODE, op->field_errorcode, -1);
  cimd2_add_field_vbuf(b, CIMD2_FIELD_ERRORTEXT, &op->field_errortext);
}

void cimd2_encode_login_resp(const cimd2_op_t *op, vbuf_t *b)
{
  encode_error(op, b);
}

void cimd2_encode_submit_message_resp(const cimd2_op_t *op, vbuf_t *b)
{
  cimd2_add_field_vbuf(b, CIMD2_FIELD_DESTADDR, &op->field_destaddr);
  cimd2_add_field_vbuf(b, CIMD2_FIELD_SCTS, &op->field_scts);
  encode_error(op, b);
}

void cimd2_encode_enquire_resp(const cimd2_op_t *op, vbuf_t *b)
{
  cimd2_add_field_vbuf(b, CIMD2_FIELD_DESTADDR, &op->field_destaddr);
  cimd2_add_field_vbuf(b, CIMD2_FIELD_SCTS, &op->field_scts);
  cimd2_add_fieldint_above(b, CIMD2_FIELD_STATUSCODE, op->field_statuscode, -1);
  cimd2_add_fieldint_above(b, CIMD2_FIELD_STATUSERRORCODE, op->field_statuserrorcode, -1);
  cimd2_add_field_vbuf(b, CIMD2_FIELD_DISCHARGETIME, &op->field_dischargetime);
  encode_error(op, b);
}

void cimd2_encode_delivery_request_resp(const cimd2_op_t *op, vbuf_t *b)
{
  cimd2_add_fieldint(b, CIMD2_FIELD_MESSAGECOUNT, op->field_messagecount);
  encode_error(op, b);
}

void cimd2_encode_cancel_message_resp(const cimd2_op_t *op, vbuf_t *b)
{
  encode_error(op, b);
}

void cimd2_encode_deliver_message_resp(const cimd2_op_t *op, vbuf_t *b)
{
  encode_error(op, b);
}

/* ---- the CIMD2 character form ---- */

/* The form of each GSM default-alphabet code: a printable ASCII
 * character as itself, everything else (and @ _ ") as a combination. LF
 * and CR stay control characters; 0x1B opens the extension table. */
constexpr const char *kGsmForm[128] = {
    "_Oa", "_L-", "$",   "_Y-", "_e`", "_e'", "_u`", "_i`", "_o`", "_C,", "\n",  "_O/", "_o/", "\r",  "_A*", "_a*",
    "_gd", "_--", "_gf", "_gg", "_gl", "_go", "_gp", "_gi", "_gs", "_gt", "_gx", "_XX", "_AE", "_ae", "_ss", "_E'",
    " ",   "!",   "_qq", "#",   "_ox", "%",   "&",   "'",   "(",   ")",   "*",   "+",   ",",   "-",   ".",   "/",
    "0",   "1",   "2",   "3",   "4",   "5",   "6",   "7",   "8",   "9",   ":",   ";",   "<",   "=",   ">",   "?",
    "_!!", "A",   "B",   "C",   "D",   "E",   "F",   "G",   "H",   "I",   "J",   "K",   "L",   "M",   "N",   "O",
    "P",   "Q",   "R",   "S",   "T",   "U",   "V",   "W",   "X",   "Y",   "Z",   "_A\"", "_O\"", "_N~", "_U\"", "_so",
    "_??", "a",   "b",   "c",   "d",   "e",   "f",   "g",   "h",   "i",   "j",   "k",   "l",   "m",   "n",   "o",
    "p",   "q",   "r",   "s",   "t",   "u",   "v",   "w",   "x",   "y",   "z",   "_a\"", "_o\"", "_n~", "_u\"", "_a`",
};

/* The GSM code of a combination's two characters, or -1. */
int combination_code(char a, char b)
{
  for (int code = 0; code < 128; code++) {
    const char *f = kGsmForm[code];
    if (f[0] == '_' && f[1] == a && f[2] == b)
      return code;
  }
  return -1;
}

/* The GSM codes of an ASCII character outside the combinations: itself
 * where the alphabet has it at the same place, else its place in the
 * alphabet or its extension (an escape and the code). */
void ascii_to_gsm(unsigned char ch, vbuf_t *out)
{
  switch (ch) {
  case '@': vbuf_appendbyte(out, 0x00); return;
  case '$': vbuf_appendbyte(out, 0x02); return;
  case '_': vbuf_appendbyte(out, 0x11); return;
  case '^': vbuf_append2(out, "\x1B\x14", 2); return;
  case '{': vbuf_append2(out, "\x1B\x28", 2); return;
  case '}': vbuf_append2(out, "\x1B\x29", 2); return;
  case '\\': vbuf_append2(out, "\x1B\x2F", 2); return;
  case '[': vbuf_append2(out, "\x1B\x3C", 2); return;
  case '~': vbuf_append2(out, "\x1B\x3D", 2); return;
  case ']': vbuf_append2(out, "\x1B\x3E", 2); return;
  case '|': vbuf_append2(out, "\x1B\x40", 2); return;
  default: break;
  }
  if (ch == '\n' || ch == '\r' || (ch >= 0x20 && ch < 0x7F && ch != 0x24 && ch != 0x40 && ch != 0x60))
    vbuf_appendbyte(out, (char)ch);
  else
    vbuf_appendbyte(out, '?'); // no such character in the alphabet
}

/* The frame data as a log line may show it: the value of every PASSWORD
 * parameter ("011:") replaced by "***". */
std::string masked(const char *data, int len)
{
  std::string out(data, (size_t)len);
  size_t at = 0;
  while ((at = out.find("011:", at)) != std::string::npos) {
    if (at != 0 && out[at - 1] != kTab) {
      at += 4;
      continue;
    }
    size_t end = out.find(kTab, at + 4);
    out.replace(at + 4, end == std::string::npos ? std::string::npos : end - at - 4, "***");
    at += 7;
  }
  return out;
}

} // namespace

extern "C" {

const int cimd2_binaryfields[] = {CIMD2_FIELD_UDH, CIMD2_FIELD_USERDATA, -1};

/* ---- the record ---- */

void cimd2_op_init(cimd2_op_t *op, char *databuf, int datasize)
{
  memset(op, 0, sizeof *op);
  op->field_cancelmode = -1;
  op->field_deltimerel = -1;
  op->field_dlrmode = -1;
  op->field_errorcode = -1;
  op->field_protocolid = -1;
  op->field_service_description = -1;
  op->field_statuscode = -1;
  op->field_statuserrorcode = -1;
  op->field_tariff_class = -1;
  op->field_vprel = -1;
  op->oh = yrp_options_alloc(4);
  for (int i = 0; i < 13; i++)
    vbuf_init0(all_texts(op, i));
  vbuf_initbuf(&op->data, databuf, datasize);
}

void cimd2_op_clear(cimd2_op_t *op)
{
  if (op == nullptr)
    return;
  yrp_options_free(op->oh);
  op->oh = nullptr;
  for (int i = 0; i < 14; i++)
    vbuf_freeptr(all_texts(op, i));
}

void cimd2_add_error(cimd2_op_t *op, int code, const char *text)
{
  op->field_errorcode = code;
  if (text != nullptr)
    vbuf_append(&op->field_errortext, text);
}

const char *cimd2_opname(int code)
{
  for (const auto &r : kOps)
    if (r.code == code)
      return r.name;
  return "UNKNOWN";
}

const char *cimd2_fieldname(int no)
{
  for (const auto &r : kFields)
    if (r.no == no)
      return r.name;
  return nullptr;
}

/* ---- reading ---- */

int cimd2_read_header(connectorchild_t *cc, cimd2_op_t *op, const deadline_t *deadline)
{
  CCLOG(cc, XL_DEBUG, "enter");
  bool smsci = is_smsci(cc);
  int rc = cc_skip_until(cc, smsci ? '<' : kStx, deadline);
  if (rc < 0) {
    CCLOG(cc, XL_DEBUG2, "cc_skip_until returned %d", rc);
    return rc;
  }
  // The frame has begun: its start byte is taken. The caller's deadline
  // bounded the wait for it and may run out right now (the reader waits a
  // second at a time); the header gets the frame's own time, as the data
  // does. Given up here, the frame's rest would be skipped as noise up to
  // the next start byte, and the operation lost unanswered.
  deadline_t own;
  deadline_init(10, &own);
  char store[64];
  vbuf_t header;
  vbuf_initbuf(&header, store, (int)sizeof store);
  // An SMSCI header ends at its TAB; a peer that sends no TAB does not get
  // to fill memory with a header.
  rc = smsci ? cc_read_until(cc, &header, kTab, CIMD2_MAX_HEADER, &own)
             : cc_read_until(cc, &header, -1, 7, &own);
  if (rc < 0) {
    CCLOG(cc, XL_DEBUG2, "cc_read_until returned %d", rc);
    vbuf_freeptr(&header);
    return rc;
  }
  rc = cimd2_parse_header(cc, op, header.ptr, (int)header.len, smsci);
  vbuf_freeptr(&header);
  return rc;
}

int cimd2_parse_header(connectorchild_t *cc, cimd2_op_t *op, const char *buf, int n, int smsci)
{
  CCLOG(cc, XL_DEBUG2, "Parsing %d bytes: `%.*s'", n, n, buf != nullptr ? buf : "");
  if (buf == nullptr || n < 2)
    return -1;
  auto digit = [](char ch) { return ch >= '0' && ch <= '9'; };
  if (smsci) {
    int i = 0, code = 0, trn = 0;
    while (i < n && digit(buf[i]) && i < 9)
      code = code * 10 + (buf[i++] - '0');
    if (i == 0)
      return -1;
    if (i < n) {
      if (buf[i] != ':')
        return -1;
      int start = ++i;
      while (i < n && digit(buf[i]) && i - start < 9)
        trn = trn * 10 + (buf[i++] - '0');
      if (i != n || i == start)
        return -1;
    }
    op->header.operation = (cimd2_op_no_t)code;
    op->header.trn = trn;
  } else {
    if (n < 6)
      return -1;
    // Operation code and packet number are digits; anything else is no
    // frame of ours to guess at.
    if (!digit(buf[0]) || !digit(buf[1]) || !digit(buf[3]) || !digit(buf[4]) || !digit(buf[5]))
      return -1;
    op->header.operation = (cimd2_op_no_t)((buf[0] - '0') * 10 + (buf[1] - '0'));
    op->header.trn = (buf[3] - '0') * 100 + (buf[4] - '0') * 10 + (buf[5] - '0');
  }
  CCLOG(cc, XL_DEBUG, "trn=%d operation=%d", op->header.trn, (int)op->header.operation);
  return 0;
}

int cimd2_read_data(connectorchild_t *cc, vbuf_t *buf, const deadline_t *deadline)
{
  int rc = cc_read_until(cc, buf, is_smsci(cc) ? '\r' : kEtx, CIMD2_MAX_DATA, deadline);
  CCLOG(cc, XL_DEBUG2, "cc_read_until returned %d", rc);
  if (rc == -1 && deadline_remains(deadline, nullptr) == 0) {
    // Not the time but the length ran out: no frame is that long, and
    // what follows is no frame boundary either. The session ends instead
    // of reading the rest as noise.
    CCLOG(cc, XL_WARNING, "frame longer than %d bytes, closing", CIMD2_MAX_DATA);
    return -2;
  }
  return rc < 0 ? rc : 0;
}

void cimd2_set_field(cimd2_op_t *op, int key, const vbuf_t *value)
{
  if (vbuf_t *t = text_member(op, key)) {
    t->len = 0;
    if (t->ptr != nullptr)
      t->ptr[0] = '\0';
    vbuf_appendbuf(t, value);
  } else if (int *i = int_member(op, key)) {
    *i = vbuf_atoi(value, 0);
  } else {
    yrp_option_addbuf(op->oh, key, value);
  }
}

int cimd2_parse_data(connectorchild_t *cc, cimd2_op_t *op, const char *data, int len, int smsci)
{
  std::string shown = len > 0 ? masked(data, len) : std::string();
  if (len > 0)
    CCLOG(cc, XL_DEBUG2, "parsing %d bytes: `%s'", len, shown.c_str());
  if (len <= 2)
    return 0; // only a checksum
  stack_vbuf<4096> value;
  int key = 0;
  cimd2_parse_state_t state = STATE_READ_KEY;
  bool seen_value = false;
  int error_at = -1;
  for (int i = 0; i < len && error_at < 0 && state != STATE_READ_CHECKSUM; i++) {
    char ch = data[i];
    if (state == STATE_READ_KEY) {
      if (ch == ':') {
        value->len = 0;
        value->ptr[0] = '\0';
        state = STATE_READ_VALUE;
      } else if (ch >= '0' && ch <= '9') {
        // No parameter number has more than a few digits; a longer run is
        // garbage, not a number to overflow.
        if (key > 99999)
          error_at = i;
        else
          key = key * 10 + (ch - '0');
      } else if ((ch >= 'A' && ch <= 'F') || (ch >= 'a' && ch <= 'f')) {
        state = STATE_READ_CHECKSUM;
      } else {
        error_at = i;
      }
    } else {
      if (ch == kTab) {
        cimd2_set_field(op, key, value);
        key = 0;
        state = STATE_READ_KEY;
      } else {
        vbuf_appendbyte(value, ch);
        seen_value = true;
      }
    }
  }
  if (error_at < 0) {
    if (state == STATE_READ_KEY && !smsci && !seen_value)
      error_at = len;
    else if (state == STATE_READ_VALUE) {
      if (value->len > 0)
        cimd2_set_field(op, key, value);
      else
        error_at = len;
    }
  }
  if (error_at >= 0) {
    CCLOG(cc, XL_DEBUG, "parse error at position %d in `%s'", error_at, shown.c_str());
    return -1;
  }
  return 0;
}

int cimd2_read_operation(connectorchild_t *cc, cimd2_op_t *op, const deadline_t *deadline)
{
  int rc = cimd2_read_header(cc, op, deadline);
  if (rc != 0)
    return rc;
  deadline_t own; // the data of a begun frame, whatever is left of the wait
  deadline_init(10, &own);
  rc = cimd2_read_data(cc, &op->data, &own);
  if (rc != 0)
    return rc;
  return cimd2_parse_data(cc, op, op->data.ptr, (int)op->data.len, is_smsci(cc));
}

/* ---- writing ---- */

void cimd2_add_field2(vbuf_t *buf, int no, const void *data, int len)
{
  if (data == nullptr || len <= 0)
    return;
  add_number(buf, no);
  vbuf_append2(buf, data, len);
  vbuf_appendbyte(buf, kTab);
}

void cimd2_add_field_vbuf(vbuf_t *buf, int no, const vbuf_t *text)
{
  if (text != nullptr)
    cimd2_add_field2(buf, no, text->ptr, (int)text->len);
}

void cimd2_add_fieldint(vbuf_t *buf, int no, int value)
{
  add_number(buf, no);
  vbuf_appendint(buf, value);
  vbuf_appendbyte(buf, kTab);
}

void cimd2_add_fieldint_above(vbuf_t *buf, int no, int value, int floor)
{
  if (value > floor)
    cimd2_add_fieldint(buf, no, value);
}

void cimd2_encode_pdu(const cimd2_op_t *op, vbuf_t *buf, int subprotocol)
{
  bool smsci = subprotocol == SUBPROTOCOL_SMSCI;
  int start = (int)buf->len;
  char head[32];
  if (smsci)
    snprintf(head, sizeof head, "<%d:%d\t", (int)op->header.operation, op->header.trn);
  else
    snprintf(head, sizeof head, "%c%02d:%03d\t", kStx, (int)op->header.operation % 100, op->header.trn % 1000);
  vbuf_append(buf, head);
  switch (op->header.operation) {
  case CIMD2_OP_LOGIN: cimd2_encode_login(op, buf); break;
  case CIMD2_OP_SUBMIT_MESSAGE: cimd2_encode_submit_message(op, buf); break;
  case CIMD2_OP_ENQUIRE_MESSAGE_STATUS: cimd2_encode_enquire(op, buf); break;
  case CIMD2_OP_DELIVERY_REQUEST: cimd2_encode_delivery_request(op, buf); break;
  case CIMD2_OP_CANCEL_MESSAGE: cimd2_encode_cancel_message(op, buf); break;
  case CIMD2_OP_DELIVER_MESSAGE: cimd2_encode_deliver_message(op, buf); break;
  case CIMD2_OP_DELIVER_STATUS_REPORT: cimd2_encode_deliver_dlr(op, buf); break;
  case CIMD2_OP_LOGIN_RESP: cimd2_encode_login_resp(op, buf); break;
  case CIMD2_OP_SUBMIT_MESSAGE_RESP: cimd2_encode_submit_message_resp(op, buf); break;
  case CIMD2_OP_ENQUIRE_MESSAGE_STATUS_RESP: cimd2_encode_enquire_resp(op, buf); break;
  case CIMD2_OP_DELIVERY_REQUEST_RESP: cimd2_encode_delivery_request_resp(op, buf); break;
  case CIMD2_OP_CANCEL_MESSAGE_RESP: cimd2_encode_cancel_message_resp(op, buf); break;
  case CIMD2_OP_DELIVER_MESSAGE_RESP: cimd2_encode_deliver_message_resp(op, buf); break;
  // A status report refused (a client's, where the connector takes none)
  // must say so: a bare answer reads as accepted.
  case CIMD2_OP_DELIVER_STATUS_REPORT_RESPONSE: encode_error(op, buf); break;
  default:
    // Every other operation (LOGOUT, ALIVE, their answers, SET and GET
    // answers, the general error) is its header alone: a peer reads no
    // parameter there, an error code set on the record included.
    break;
  }
  if (smsci) {
    vbuf_append(buf, "\r\n");
  } else {
    append_checksum(buf, start);
    vbuf_appendbyte(buf, kEtx);
  }
}

/* ---- the character form ---- */

void cimd2_gsm_to_text(const char *gsm, int len, vbuf_t *out, int smsci)
{
  for (int i = 0; i < len; i++) {
    auto code = (unsigned char)gsm[i];
    if (code >= 128) {
      vbuf_appendbyte(out, '?');
      continue;
    }
    if (code == '\r' && smsci) {
      vbuf_appendbyte(out, ' '); // CR would end the SMSCI frame
      continue;
    }
    vbuf_append(out, kGsmForm[code]);
  }
}

void cimd2_text_to_gsm(const char *text, int len, vbuf_t *out)
{
  for (int i = 0; i < len; i++) {
    if (text[i] == '_' && i + 2 < len) {
      int code = combination_code(text[i + 1], text[i + 2]);
      if (code >= 0) {
        vbuf_appendbyte(out, (char)code);
        i += 2;
        continue;
      }
    }
    ascii_to_gsm((unsigned char)text[i], out);
  }
}

/* ---- handing frames to the engine ---- */

} // extern "C"

namespace {
std::atomic<cimd2_writer_t> g_writer{nullptr};
} // namespace

extern "C" {

void cimd2_set_writer(cimd2_writer_t writer)
{
  g_writer.store(writer);
}

int cimd2_push_op(connectorthread_t *ct, cimd2_builder_t build, cimd2_build_arg_t *arg)
{
  connectorchild_t *cc = ct->cc;
  if (build != nullptr) {
    int rc = build(ct, arg);
    if (rc != 0)
      return rc;
  }
  arg->op.header.trn = cc_trninc(cc);
  cimd2_pdudump(cc, 0, &arg->op);
  oppending_t *pending = oppending_create();
  cimd2_encode_pdu(&arg->op, &pending->vbuf, cc->connector->subprotocol);
  return cimd2_push_buf(ct, arg, pending);
}

int cimd2_push_response(connectorthread_t *ct, cimd2_op_t *resp)
{
  connectorchild_t *cc = ct->cc;
  cimd2_pdudump(cc, 0, resp);
  oppending_t *pending = oppending_create();
  cimd2_encode_pdu(resp, &pending->vbuf, cc->connector->subprotocol);
  cimd2_build_arg_t arg;
  arg.op.header = resp->header;
  arg.qepdu = nullptr;
  return cimd2_push_buf(ct, &arg, pending);
}

int cimd2_push_buf(connectorthread_t *ct, cimd2_build_arg_t *arg, oppending_t *pending)
{
  connectorchild_t *cc = ct->cc;
  int code = (int)arg->op.header.operation;
  if (ct->state == KJOTHREADSTATE_NULL && g_writer.load() == nullptr) {
    // No session state yet: nothing is windowed, the frame goes straight
    // out under the connection's write lock like every other writer's.
    int rc = cc_write_vbuf(cc, &pending->vbuf);
    oppending_free(pending);
    if (rc != 0)
      CCLOG(cc, XL_WARNING, "writing %s trn %d failed, ret %d", cimd2_opname(code), arg->op.header.trn, rc);
    else if (arg->qepdu != nullptr)
      qepdu_free(arg->qepdu); // written and done with
    return rc;
  }
  pending->trn = arg->op.header.trn;
  pending->operation = (unsigned long)code;
  pending->qepdu = arg->qepdu;
  int flags = 0;
  if (code == CIMD2_OP_LOGIN)
    flags |= OPPENDING_LOGIN;
  if (code == CIMD2_OP_LOGOUT)
    flags |= OPPENDING_LOGOUT;
  else
    flags |= OPPENDING_ACTIVITY;
  if (code == CIMD2_OP_SUBMIT_MESSAGE || code == CIMD2_OP_DELIVER_MESSAGE || code == CIMD2_OP_DELIVER_STATUS_REPORT)
    flags |= 0x1;
  if (code <= 50)
    flags |= 0x2;
  pending->flags = flags;
  cimd2_writer_t writer = g_writer.load();
  int rc = writer != nullptr ? writer(ct, pending) : ct_add_pending(ct, pending);
  if (rc != 0)
    CCLOG(cc, XL_WARNING, "writing %s trn %d failed, ret %d", cimd2_opname(code), arg->op.header.trn, rc);
  return rc;
}

} // extern "C"
