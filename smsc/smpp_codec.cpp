/*
 * smpp_codec.cpp - the SMPP wire layer: the 16-byte header, the operation
 * record every PDU is read into and built in, the per-command parameter
 * tables, optional parameters (TLVs), the body encoders and the printed
 * names of commands and fields.
 *
 * The one rule of the decoder: nothing is read beyond the body it was
 * given. Every C-octet string must end with its NUL within both the body
 * and the field's maximum, every fixed field and every TLV must fit in
 * the bytes left; otherwise the parse fails and `parse_status` names the
 * SMPP status the peer is refused with.
 */
#include <arpa/inet.h>

#include <cstring>

#include "connector.h"
#include "smpp.h"
#include "xtime.h"

namespace {

// Empties a buffer but keeps its memory for reuse. The NUL at the front makes the pointer read as
// an empty string too, not only the length.
void vclear(vbuf_t *v)
{
  v->len = 0;
  if (v->ptr != nullptr)
    v->ptr[0] = '\0';
}

/* The buffer members, so that init and clear treat every one alike. */
vbuf_t smpp_op_t::*const kBuffers[] = {
    &smpp_op_t::address_range, &smpp_op_t::billing_id, &smpp_op_t::destaddr,
    &smpp_op_t::dest_sub_address, &smpp_op_t::its_session_info, &smpp_op_t::messageid,
    &smpp_op_t::message_payload, &smpp_op_t::network_error_code, &smpp_op_t::password,
    &smpp_op_t::receipted_message_id, &smpp_op_t::schedule_delivery_time, &smpp_op_t::service_type,
    &smpp_op_t::shortmessage, &smpp_op_t::source_sub_address, &smpp_op_t::sourceaddr,
    &smpp_op_t::sourceaddr_readable, &smpp_op_t::system_id, &smpp_op_t::system_type,
    &smpp_op_t::validity_period};

// Integers for which 0 is a real value, so -1 has to mark them as not set.
// smpp_op_encode_optionals leaves out its fields of this list while they are negative. In a
// mandatory field -1 would go out as the byte 0xFF, so those need a value before encoding. Integer
// members not listed here start at 0, except qos_time_to_live.
int smpp_op_t::*const kAbsentMinusOne[] = {
    &smpp_op_t::addr_ton, &smpp_op_t::addr_npi, &smpp_op_t::data_coding, &smpp_op_t::destaddrnpi,
    &smpp_op_t::destaddrton, &smpp_op_t::destport, &smpp_op_t::esm_class,
    &smpp_op_t::interface_version, &smpp_op_t::more_messages_to_send,
    &smpp_op_t::registered_delivery, &smpp_op_t::sar_msg_ref_num, &smpp_op_t::sar_segment_seqnum,
    &smpp_op_t::sar_total_segments, &smpp_op_t::sm_length, &smpp_op_t::sourceaddrnpi,
    &smpp_op_t::sourceaddrton, &smpp_op_t::source_network_type, &smpp_op_t::sourceport,
    &smpp_op_t::user_message_reference};

// Ties a parameter key to the buffer member that holds it, by member pointer, so that one loop
// serves every string key.
struct StringMember {
  int key;
  vbuf_t smpp_op_t::*member;
};
// Keys without a row are not lost: smpp_add_string puts them into the option list op->oh. That is
// where the address range of a received bind and the final date of a query response end up.
constexpr StringMember kStringMembers[] = {
    {SMPP_TAG_MESSAGEPAYLOAD, &smpp_op_t::message_payload},
    {SMPP_KEY_SYSTEMID, &smpp_op_t::system_id},
    {SMPP_KEY_PASSWORD, &smpp_op_t::password},
    {SMPP_KEY_SYSTEMTYPE, &smpp_op_t::system_type},
    {SMPP_KEY_SOURCEADDR, &smpp_op_t::sourceaddr},
    {SMPP_KEY_DESTADDR, &smpp_op_t::destaddr},
    {SMPP_KEY_SERVICETYPE, &smpp_op_t::service_type},
    {SMPP_KEY_SCHEDULEDELIVERYTIME, &smpp_op_t::schedule_delivery_time},
    {SMPP_KEY_VALIDITYPERIOD, &smpp_op_t::validity_period},
    {SMPP_KEY_SHORTMESSAGE, &smpp_op_t::shortmessage},
    {SMPP_KEY_MESSAGEID, &smpp_op_t::messageid},
};

// The same pairing for parameters held in a plain int member.
struct IntMember {
  int key;
  int smpp_op_t::*member;
};
// Used by smpp_add_int for both mandatory fields and TLVs. An integer key with no row, such as
// SMPP_KEY_ERRORCODE, is kept as an integer option in op->oh instead.
constexpr IntMember kIntMembers[] = {
    {SMPP_TAG_DESTADDRSUBUNIT, &smpp_op_t::dest_addr_subunit},
    {SMPP_TAG_QOSTIMETOLIVE, &smpp_op_t::qos_time_to_live},
    {SMPP_TAG_USERMESSAGEREFERENCE, &smpp_op_t::user_message_reference},
    {SMPP_TAG_SOURCEPORT, &smpp_op_t::sourceport},
    {SMPP_TAG_DESTINATIONPORT, &smpp_op_t::destport},
    {SMPP_TAG_SARMSGREFNUM, &smpp_op_t::sar_msg_ref_num},
    {SMPP_TAG_SARTOTALSEGMENTS, &smpp_op_t::sar_total_segments},
    {SMPP_TAG_SARSEGMENTSEQNUM, &smpp_op_t::sar_segment_seqnum},
    {SMPP_TAG_SCINTERFACEVERSION, &smpp_op_t::sc_interface_version},
    {SMPP_TAG_MOREMESSAGESTOSEND, &smpp_op_t::more_messages_to_send},
    {SMPP_TAG_MESSAGESTATE2, &smpp_op_t::message_state2},
    {SMPP_KEY_INTERFACEVERSION, &smpp_op_t::interface_version},
    {SMPP_KEY_ADDRTON, &smpp_op_t::addr_ton},
    {SMPP_KEY_SOURCEADDRTON, &smpp_op_t::sourceaddrton},
    {SMPP_KEY_DESTADDRTON, &smpp_op_t::destaddrton},
    {SMPP_KEY_ADDRNPI, &smpp_op_t::addr_npi},
    {SMPP_KEY_SOURCEADDRNPI, &smpp_op_t::sourceaddrnpi},
    {SMPP_KEY_DESTADDRNPI, &smpp_op_t::destaddrnpi},
    {SMPP_KEY_ESMCLASS, &smpp_op_t::esm_class},
    {SMPP_KEY_PROTOCOLID, &smpp_op_t::protocol_id},
    {SMPP_KEY_PRIORITYFLAG, &smpp_op_t::priority_flag},
    {SMPP_KEY_REGISTEREDDELIVERY, &smpp_op_t::registered_delivery},
    {SMPP_KEY_REPLACEIFPRESENT, &smpp_op_t::replace_if_present},
    {SMPP_KEY_DATACODING, &smpp_op_t::data_coding},
    {SMPP_KEY_SMDEFAULTMSGID, &smpp_op_t::sm_default_msg_id},
    {SMPP_KEY_SMLENGTH, &smpp_op_t::sm_length},
    {SMPP_KEY_MESSAGESTATE, &smpp_op_t::message_state},
};

/* The parameter tables. The third column is the field's maximum size
 * with its NUL (the SMPP 3.4 and 5.0 sizes), the fourth the status that
 * refuses a field which does not fit. */
constexpr int S = 1, I = 2;
// The usual refusal for one-byte fields: they have no format to get wrong and can fail only
// because the body has ended.
constexpr int LEN = SMPP_ESME_RINVCMDLEN;

// Rows stand in wire order, since smpp_parse_fields walks them once from the top. The closing row
// has key -1, and its second column tells whether TLVs follow: 0 here, so bytes after the address
// range are ignored. A size of 41 means up to 40 characters and the NUL.
const smpp_parse_param_t bind_sm_params[] = {
    {SMPP_KEY_SYSTEMID, S, SMPP_MAX_SYSTEM_ID + 1, SMPP_ESME_RINVSYSID},
    {SMPP_KEY_PASSWORD, S, SMPP_MAX_PASSWORD + 1, SMPP_ESME_RINVPASWD},
    {SMPP_KEY_SYSTEMTYPE, S, 13, SMPP_ESME_RINVSYSTYP}, {SMPP_KEY_INTERFACEVERSION, I, 1, LEN},
    {SMPP_KEY_ADDRTON, I, 1, LEN},                      {SMPP_KEY_ADDRNPI, I, 1, LEN},
    {SMPP_KEY_ADDRESSRANGE, S, 41, LEN},                {-1, 0, 0, 0}};

// The closing row has 1 in its second column, so TLVs are read after the system id. This is how
// the peer's SMPP_TAG_SCINTERFACEVERSION reaches the record.
const smpp_parse_param_t bind_resp_params[] = {{SMPP_KEY_SYSTEMID, S, SMPP_MAX_SYSTEM_ID + 1, SMPP_ESME_RINVSYSID},
                                                {-1, 1, 0, 0}};

// There is no row for the short message itself: smpp_parse_fields takes the text right after the
// SMPP_KEY_SMLENGTH row, which therefore has to stay last before the closing one. The closing 1
// lets TLVs follow the text.
const smpp_parse_param_t submit_sm_params[] = {
    {SMPP_KEY_SERVICETYPE, S, 6, SMPP_ESME_RINVSERTYP},
    {SMPP_KEY_SOURCEADDRTON, I, 1, LEN},
    {SMPP_KEY_SOURCEADDRNPI, I, 1, LEN},
    {SMPP_KEY_SOURCEADDR, S, 21, SMPP_ESME_RINVSRCADR},
    {SMPP_KEY_DESTADDRTON, I, 1, LEN},
    {SMPP_KEY_DESTADDRNPI, I, 1, LEN},
    {SMPP_KEY_DESTADDR, S, 21, SMPP_ESME_RINVDSTADR},
    {SMPP_KEY_ESMCLASS, I, 1, LEN},
    {SMPP_KEY_PROTOCOLID, I, 1, LEN},
    {SMPP_KEY_PRIORITYFLAG, I, 1, LEN},
    {SMPP_KEY_SCHEDULEDELIVERYTIME, S, 17, SMPP_ESME_RINVSCHED},
    {SMPP_KEY_VALIDITYPERIOD, S, 17, SMPP_ESME_RINVEXPIRY},
    {SMPP_KEY_REGISTEREDDELIVERY, I, 1, LEN},
    {SMPP_KEY_REPLACEIFPRESENT, I, 1, LEN},
    {SMPP_KEY_DATACODING, I, 1, LEN},
    {SMPP_KEY_SMDEFAULTMSGID, I, 1, LEN},
    {SMPP_KEY_SMLENGTH, I, 1, LEN},
    {-1, 1, 0, 0}};

/* deliver_sm: schedule_delivery_time, validity_period and
 * sm_default_msg_id are read and dropped. */
const smpp_parse_param_t deliver_sm_params[] = {
    {SMPP_KEY_SERVICETYPE, S, 6, SMPP_ESME_RINVSERTYP},
    {SMPP_KEY_SOURCEADDRTON, I, 1, LEN},
    {SMPP_KEY_SOURCEADDRNPI, I, 1, LEN},
    {SMPP_KEY_SOURCEADDR, S, 21, SMPP_ESME_RINVSRCADR},
    {SMPP_KEY_DESTADDRTON, I, 1, LEN},
    {SMPP_KEY_DESTADDRNPI, I, 1, LEN},
    {SMPP_KEY_DESTADDR, S, 21, SMPP_ESME_RINVDSTADR},
    {SMPP_KEY_ESMCLASS, I, 1, LEN},
    {SMPP_KEY_PROTOCOLID, I, 1, LEN},
    {SMPP_KEY_PRIORITYFLAG, I, 1, LEN},
    {0, S, 17, SMPP_ESME_RINVSCHED},
    {0, S, 17, SMPP_ESME_RINVEXPIRY},
    {SMPP_KEY_REGISTEREDDELIVERY, I, 1, LEN},
    {SMPP_KEY_REPLACEIFPRESENT, I, 1, LEN},
    {SMPP_KEY_DATACODING, I, 1, LEN},
    {0, I, 1, LEN},
    {SMPP_KEY_SMLENGTH, I, 1, LEN},
    {-1, 1, 0, 0}};

// Addresses may have 64 characters here against 20 in submit_sm. There is no length field and no
// short message, so the text can come only as the message_payload TLV.
const smpp_parse_param_t data_sm_params[] = {
    {SMPP_KEY_SERVICETYPE, S, 6, SMPP_ESME_RINVSERTYP}, {SMPP_KEY_SOURCEADDRTON, I, 1, LEN},
    {SMPP_KEY_SOURCEADDRNPI, I, 1, LEN},                {SMPP_KEY_SOURCEADDR, S, 65, SMPP_ESME_RINVSRCADR},
    {SMPP_KEY_DESTADDRTON, I, 1, LEN},                  {SMPP_KEY_DESTADDRNPI, I, 1, LEN},
    {SMPP_KEY_DESTADDR, S, 65, SMPP_ESME_RINVDSTADR},   {SMPP_KEY_ESMCLASS, I, 1, LEN},
    {SMPP_KEY_REGISTEREDDELIVERY, I, 1, LEN},           {SMPP_KEY_DATACODING, I, 1, LEN},
    {-1, 1, 0, 0}};

// The closing 0 means that TLVs after the message id are not read.
const smpp_parse_param_t deliver_data_resp_params[] = {{SMPP_KEY_MESSAGEID, S, 65, SMPP_ESME_RINVMSGID},
                                                        {-1, 0, 0, 0}};

// A response that comes without a body does not reach this table, because smpp_parse_data returns
// before the walk.
const smpp_parse_param_t submit_resp_params[] = {{SMPP_KEY_MESSAGEID, S, 65, SMPP_ESME_RINVMSGID},
                                                  {-1, 0, 0, 0}};

// The message id is matched with the source address only; a query has no destination fields.
const smpp_parse_param_t query_sm_params[] = {
    {SMPP_KEY_MESSAGEID, S, 65, SMPP_ESME_RINVMSGID}, {SMPP_KEY_SOURCEADDRTON, I, 1, LEN},
    {SMPP_KEY_SOURCEADDRNPI, I, 1, LEN},              {SMPP_KEY_SOURCEADDR, S, 21, SMPP_ESME_RINVSRCADR},
    {-1, 0, 0, 0}};

// The final date and the error code have no member row, so they are found in op->oh after parsing,
// while the message state goes to its member.
const smpp_parse_param_t query_resp_params[] = {
    {SMPP_KEY_MESSAGEID, S, 65, SMPP_ESME_RINVMSGID}, {SMPP_KEY_FINALDATE, S, 17, LEN},
    {SMPP_KEY_MESSAGESTATE, I, 1, LEN},               {SMPP_KEY_ERRORCODE, I, 1, LEN},
    {-1, 0, 0, 0}};

// Unlike query_sm, a cancel starts with the service type and names both addresses.
const smpp_parse_param_t cancel_sm_params[] = {
    {SMPP_KEY_SERVICETYPE, S, 6, SMPP_ESME_RINVSERTYP}, {SMPP_KEY_MESSAGEID, S, 65, SMPP_ESME_RINVMSGID},
    {SMPP_KEY_SOURCEADDRTON, I, 1, LEN},                {SMPP_KEY_SOURCEADDRNPI, I, 1, LEN},
    {SMPP_KEY_SOURCEADDR, S, 21, SMPP_ESME_RINVSRCADR}, {SMPP_KEY_DESTADDRTON, I, 1, LEN},
    {SMPP_KEY_DESTADDRNPI, I, 1, LEN},                  {SMPP_KEY_DESTADDR, S, 21, SMPP_ESME_RINVDSTADR},
    {-1, 0, 0, 0}};

// Ends with the length and the text like submit_sm, but has no data coding and reads no TLVs, so
// the text is limited to the 255 bytes that its length byte can count.
const smpp_parse_param_t replace_sm_params[] = {
    {SMPP_KEY_MESSAGEID, S, 65, SMPP_ESME_RINVMSGID},
    {SMPP_KEY_SOURCEADDRTON, I, 1, LEN},
    {SMPP_KEY_SOURCEADDRNPI, I, 1, LEN},
    {SMPP_KEY_SOURCEADDR, S, 21, SMPP_ESME_RINVSRCADR},
    {SMPP_KEY_SCHEDULEDELIVERYTIME, S, 17, SMPP_ESME_RINVSCHED},
    {SMPP_KEY_VALIDITYPERIOD, S, 17, SMPP_ESME_RINVEXPIRY},
    {SMPP_KEY_REGISTEREDDELIVERY, I, 1, LEN},
    {SMPP_KEY_SMDEFAULTMSGID, I, 1, LEN},
    {SMPP_KEY_SMLENGTH, I, 1, LEN},
    {-1, 0, 0, 0}};

// Picks the body layout of a command. Null means that the body is not parsed: this covers commands
// without fields, such as ENQUIRE_LINK and UNBIND, but also unknown ones and SUBMIT_MULTI.
// smpp_parse_data takes null as success, so a caller has to judge the command id itself.
const smpp_parse_param_t *table_for(unsigned command)
{
  switch (command) {
  case SMPP_BIND_RECEIVER:
  case SMPP_BIND_TRANSMITTER:
  case SMPP_BIND_TRANSCEIVER:
    return bind_sm_params;
  case SMPP_RESP | SMPP_BIND_RECEIVER:
  case SMPP_RESP | SMPP_BIND_TRANSMITTER:
  case SMPP_RESP | SMPP_BIND_TRANSCEIVER:
    return bind_resp_params;
  case SMPP_SUBMIT_SM:
    return submit_sm_params;
  case SMPP_DELIVER_SM:
    return deliver_sm_params;
  case SMPP_DATA_SM:
    return data_sm_params;
  case SMPP_RESP | SMPP_DELIVER_SM:
  case SMPP_RESP | SMPP_DATA_SM:
    return deliver_data_resp_params;
  case SMPP_RESP | SMPP_SUBMIT_SM:
    return submit_resp_params;
  case SMPP_QUERY_SM:
    return query_sm_params;
  case SMPP_RESP | SMPP_QUERY_SM:
    return query_resp_params;
  case SMPP_CANCEL_SM:
    return cancel_sm_params;
  case SMPP_REPLACE_SM:
    return replace_sm_params;
  default:
    return nullptr;
  }
}

// The key is unsigned because response ids have the top bit set and would be negative as int.
struct Name {
  unsigned key;
  const char *name;
};

// A response has the id of its request with 0x80000000 added: SUBMIT_SM is 0x00000004 and its
// answer 0x80000004. GENERIC_NACK is the bare top bit and answers no particular command.
constexpr Name kOpNames[] = {
    {0x00000001, "BIND_RECEIVER"},       {0x00000002, "BIND_TRANSMITTER"},
    {0x00000003, "QUERY_SM"},            {0x00000004, "SUBMIT_SM"},
    {0x00000005, "DELIVER_SM"},          {0x00000006, "UNBIND"},
    {0x00000007, "REPLACE_SM"},          {0x00000008, "CANCEL_SM"},
    {0x00000009, "BIND_TRANSCEIVER"},    {0x0000000B, "OUTBIND"},
    {0x00000015, "ENQUIRE_LINK"},        {0x00000021, "SUBMIT_MULTI"},
    {0x00000102, "ALERT_NOTIFICATION"},  {0x00000103, "DATA_SM"},
    {0x80000000, "GENERIC_NACK"},        {0x80000001, "BIND_RECEIVER_RESP"},
    {0x80000002, "BIND_TRANSMITTER_RESP"}, {0x80000003, "QUERY_SM_RESP"},
    {0x80000004, "SUBMIT_SM_RESP"},      {0x80000005, "DELIVER_SM_RESP"},
    {0x80000006, "UNBIND_RESP"},         {0x80000007, "REPLACE_SM_RESP"},
    {0x80000008, "CANCEL_SM_RESP"},      {0x80000009, "BIND_TRANSCEIVER_RESP"},
    {0x80000015, "ENQUIRE_LINK_RESP"},   {0x80000021, "SUBMIT_MULTI_RESP"},
    {0x80000103, "DATA_SM_RESP"},
};

// Two kinds of key share this table. TLV tags are the 16-bit values of the wire, while mandatory
// fields have keys from 0x10001 up, outside the range of a tag, so the two cannot collide.
// smpp_op_encode_optionals relies on that split.
constexpr Name kFieldNames[] = {
    {0x10001, "SYSTEMID"}, {0x10002, "PASSWORD"}, {0x10003, "SYSTEMTYPE"},
    {0x10004, "INTERFACEVERSION"}, {0x10005, "ADDRTON"}, {0x10006, "SOURCEADDRTON"},
    {0x10007, "DESTADDRTON"}, {0x10008, "ESMEADDRTON"}, {0x10009, "ADDRNPI"},
    {0x1000A, "SOURCEADDRNPI"}, {0x1000B, "DESTADDRNPI"}, {0x1000C, "ESMEADDRNPI"},
    {0x1000D, "ADDRESSRANGE"}, {0x1000E, "SOURCEADDR"}, {0x1000F, "DESTADDR"},
    {0x10020, "ESMEADDR"}, {0x10021, "SERVICETYPE"}, {0x10022, "ESMCLASS"},
    {0x10023, "PROTOCOLID"}, {0x10024, "PRIORITYFLAG"}, {0x10025, "SCHEDULEDELIVERYTIME"},
    {0x10026, "VALIDITYPERIOD"}, {0x10027, "REGISTEREDDELIVERY"}, {0x10028, "REPLACEIFPRESENT"},
    {0x10029, "DATACODING"}, {0x1002A, "SMDEFAULTMSGID"}, {0x1002B, "SMLENGTH"},
    {0x1002C, "SHORTMESSAGE"}, {0x1002D, "MESSAGEID"}, {0x1002E, "NUMBEROFDESTS"},
    {0x1002F, "DESTFLAG"}, {0x10030, "NOUNSUCCESS"}, {0x10031, "DLNAME"},
    {0x10032, "MESSAGESTATE"}, {0x10033, "FINALDATE"}, {0x10034, "ERRORCODE"},
    {0x0005, "DESTADDRSUBUNIT"}, {0x0006, "DESTNETWORKTYPE"}, {0x0007, "DESTBEARERTYPE"},
    {0x0008, "DESTTELEMATICSID"}, {0x000D, "SOURCEADDRSUBUNIT"}, {0x000E, "SOURCENETWORKTYPE"},
    {0x000F, "SOURCEBEARERTYPE"}, {0x0010, "SOURCETELEMATICSID"}, {0x0017, "QOSTIMETOLIVE"},
    {0x0019, "PAYLOADTYPE"}, {0x001D, "ADDITIONALSTATUSINFOTEXT"}, {0x001E, "RECEIPTEDMESSAGEID"},
    {0x0030, "MSMSGWAITFACILITIES"}, {0x0201, "PRIVACYINDICATOR"}, {0x0202, "SOURCESUBADDRESS"},
    {0x0203, "DESTSUBADDRESS"}, {0x0204, "USERMESSAGEREFERENCE"}, {0x0205, "USERRESPONSECODE"},
    {0x020A, "SOURCEPORT"}, {0x020B, "DESTINATIONPORT"}, {0x020C, "SARMSGREFNUM"},
    {0x020D, "LANGUAGEINDICATOR"}, {0x020E, "SARTOTALSEGMENTS"}, {0x020F, "SARSEGMENTSEQNUM"},
    {0x0210, "SCINTERFACEVERSION"}, {0x0302, "CALLBACKNUMPRESIND"}, {0x0303, "CALLBACKNUMATAG"},
    {0x0304, "NUMBEROFMESSAGES"}, {0x0381, "CALLBACKNUM"}, {0x0420, "DPFRESULT"},
    {0x0421, "SETDPF"}, {0x0422, "MSAVAILABILITYSTATUS"}, {0x0423, "NETWORKERRORCODE"},
    {0x0424, "MESSAGEPAYLOAD"}, {0x0425, "DELIVERYFAILUREREASON"}, {0x0426, "MOREMESSAGESTOSEND"},
    {0x0427, "MESSAGESTATE2"}, {0x0501, "USSDSERVICEOP"}, {0x060B, "BILLINGIDENTIFIER"},
    {0x1201, "DISPLAYTIME"}, {0x1203, "SMSSIGNAL"}, {0x1204, "MSVALIDITY"},
    {0x130C, "ALERTONMESSAGEDELIVERY"}, {0x1380, "ITSREPLYTYPE"}, {0x1383, "ITSSESSIONINFO"},
    {0x1001000E, "SOURCEADDR_READABLE"},
};

// Reads two bytes, high byte first: 01 02 gives 258. Working byte by byte needs no alignment of p;
// the caller makes sure that both bytes are there.
unsigned get16(const unsigned char *p)
{
  return ((unsigned)p[0] << 8) | p[1];
}

// The casts come before the shifts: a first byte of 0x80, as in a response id, would otherwise be
// shifted into the sign bit of an int.
unsigned get32(const unsigned char *p)
{
  return ((unsigned)p[0] << 24) | ((unsigned)p[1] << 16) | ((unsigned)p[2] << 8) | p[3];
}

// Writes the low 16 bits, high byte first; higher bits are dropped.
void put16(vbuf_t *out, unsigned v)
{
  unsigned char b[2] = {(unsigned char)(v >> 8), (unsigned char)v};
  vbuf_append2(out, b, 2);
}

// Writes four bytes, high byte first, so 0x80000004 goes out as 80 00 00 04 on a machine of either
// byte order.
void put32(vbuf_t *out, unsigned v)
{
  unsigned char b[4] = {(unsigned char)(v >> 24), (unsigned char)(v >> 16), (unsigned char)(v >> 8),
                        (unsigned char)v};
  vbuf_append2(out, b, 4);
}

// The version is a decimal number here, 34 for SMPP 3.4, not the wire byte 0x34. TLVs are read
// from 34 up.
int session_version(connectorchild_t *cc)
{
  // A record decoded away from any session (tests, the fuzzer) reads TLVs.
  return cc != nullptr ? cc->interfaceversion : 34;
}

// Tells the requests that carry a password from the rest. Bind responses do not match, so their
// bodies still appear in the dump.
bool is_bind_request(unsigned command)
{
  return command == SMPP_BIND_RECEIVER || command == SMPP_BIND_TRANSMITTER ||
         command == SMPP_BIND_TRANSCEIVER;
}

} // namespace

extern "C" {

// The list has no count and is ended by -1, so a new field goes in before that entry.
const int smpp_binaryfields[] = {SMPP_KEY_SHORTMESSAGE,         SMPP_TAG_DESTNETWORKTYPE,
                                 SMPP_TAG_SOURCENETWORKTYPE,    SMPP_TAG_SOURCESUBADDRESS,
                                 SMPP_TAG_DESTSUBADDRESS,       SMPP_TAG_USERMESSAGEREFERENCE,
                                 SMPP_TAG_NETWORKERRORCODE,     SMPP_TAG_MESSAGEPAYLOAD,
                                 SMPP_TAG_MOREMESSAGESTOSEND,   SMPP_TAG_CALLBACKNUM,
                                 SMPP_TAG_CALLBACKNUMATAG,      SMPP_TAG_ITSSESSIONINFO,
                                 SMPP_TAG_BILLINGIDENTIFIER,    -1};

/* ---- the record ---- */

void smpp_op_init(smpp_op_t *op, char *store, int storesize)
{
  // Wipes the record without releasing anything, so a record already in use has to go through
  // smpp_op_clear first or its buffers are lost.
  memset(op, 0, sizeof *op);
  for (auto m : kAbsentMinusOne)
    op->*m = -1;
  // The lowest int, used as the mark for no value. It cannot be mistaken for a received one, since
  // the decoder turns down values with the top bit set, and smpp_op_encode_data skips it as
  // negative.
  op->qos_time_to_live = (int)0x80000000u;
  op->oh = yrp_options_alloc(4);
  for (auto m : kBuffers)
    vbuf_init0(&(op->*m));
  // The body buffer starts in the caller's store where there is one, so the store has to live as
  // long as the record.
  if (store != nullptr && storesize > 0)
    vbuf_initbuf(&op->data, store, storesize);
  else
    vbuf_init0(&op->data);
}

// Releases what the record holds but not the record itself, which suits one on the stack. The
// option list is gone afterwards, so the record needs smpp_op_init before it is filled again.
void smpp_op_clear(smpp_op_t *op)
{
  if (op == nullptr)
    return;
  yrp_options_free(op->oh);
  op->oh = nullptr;
  for (auto m : kBuffers)
    vbuf_freeptr(&(op->*m));
  vbuf_freeptr(&op->data);
}

// For a record that was itself allocated on the heap. The contents go first, because the pointers
// to them lie in the memory released last.
void smpp_op_free(smpp_op_t *op)
{
  if (op == nullptr)
    return;
  smpp_op_clear(op);
  kjo_free(op);
}

// Stores a string parameter under its key, in the member that kStringMembers names or else in the
// option list. The length is explicit, so message bytes may include NULs.
void smpp_add_string(smpp_op_t *op, int key, const char *bytes, int len)
{
  for (const auto &m : kStringMembers) {
    if (m.key == key) {
      // Without this a parameter given twice would be joined to its first value; as it is, the
      // last one stands.
      vclear(&(op->*m.member));
      vbuf_append2(&(op->*m.member), bytes, len);
      return;
    }
  }
  // No member for this key: the option list keeps it, and smpp_op_encode_optionals can later write
  // it as a TLV if the key is a real tag.
  yrp_option_add2(op->oh, key, bytes, len);
}

// The integer counterpart of smpp_add_string. The value is stored as given; its width matters only
// when it is encoded.
void smpp_add_int(smpp_op_t *op, int key, int value)
{
  for (const auto &m : kIntMembers) {
    if (m.key == key) {
      op->*m.member = value;
      return;
    }
  }
  yrp_option_addint(op->oh, key, value);
}

// The text of a PDU from wherever it travelled: a payload that is not empty wins over the short
// message. The bytes may be binary, so a caller should go by len rather than by a NUL; len may be
// null if it is not wanted. The result points into the record and ends with it.
const char *smpp_op_message(const smpp_op_t *op, int *len)
{
  const vbuf_t *v = op->message_payload.len > 0 ? &op->message_payload : &op->shortmessage;
  if (len != nullptr)
    *len = (int)v->len;
  return vbuf_notnull(v);
}

/* ---- names ---- */

const char *smpp_opname(int command_id)
{
  // The cast matters for responses: 0x80000004 held in an int is negative and would not match as a
  // signed number.
  for (const auto &n : kOpNames)
    if (n.key == (unsigned)command_id)
      return n.name;
  return "UNKNOWN";
}

// Returns null for an unknown key, unlike smpp_opname, which gives a printable word. A caller that
// prints the result has to test it.
const char *smpp_fieldname(int key)
{
  for (const auto &n : kFieldNames)
    if (n.key == (unsigned)key)
      return n.name;
  return nullptr;
}

// Turns the version byte of the wire into the decimal form used for sessions, taking each half of
// the byte as a digit: 0x34 gives 3 * 10 + 4 = 34.
int hex2dec(int byte)
{
  return ((byte >> 4) & 0x0f) * 10 + (byte & 0x0f);
}

// The way back: 34 gives 3 << 4 | 4 = 0x34. Only the last two decimal digits count.
int dec2hex(int version)
{
  return ((version / 10) % 10) << 4 | (version % 10);
}

/* ---- reading ---- */

void smpp_parse_header(const unsigned char *bytes, smpp_header_t *header)
{
  // Keeps the length of the body, not of the whole PDU. A command_length below 16 wraps: 10 gives
  // -6 as an int, which smpp_read_operation catches by comparing unsigned. The caller must supply
  // 16 bytes.
  header->datalen = (int)(get32(bytes) - 16u);
  header->command_id = (int)get32(bytes + 4);
  header->command_status = (int)get32(bytes + 8);
  header->trn = (int)get32(bytes + 12);
}

// Reads and splits one header. Returns 0 when it is complete, -1 when the read ended before the
// first byte, so that the stream still stands at a frame start, and -2 when the reader said so or
// part of a header was consumed.
int smpp_read_header(connectorchild_t *cc, smpp_op_t *op, deadline_t *deadline)
{
  char area[32];
  vbuf_t raw;
  vbuf_initbuf(&raw, area, (int)sizeof area);
  int rc = cc_interruptable_read(cc, &raw, 16, deadline);
  if (rc != 0) {
    // Taken before the buffer is released, as the result below depends on how much had arrived.
    int got = (int)raw.len;
    vbuf_freeptr(&raw);
    if (rc == -2)
      return -2;
    // A header cut in the middle leaves the stream without a frame start.
    return got == 0 ? -1 : -2;
  }
  xpdudump("smpp header", raw.ptr, 16);
  smpp_parse_header(reinterpret_cast<const unsigned char *>(raw.ptr), &op->header);
  vbuf_freeptr(&raw);
  CCLOG(cc, XL_DEBUG, "len=%d command_id=%x command_status=%d trn=%d", op->header.datalen,
          (unsigned)op->header.command_id, op->header.command_status, op->header.trn);
  return 0;
}

// Reads exactly length bytes. A negative result of the reader is passed on; a short read or a
// positive result becomes -2.
int smpp_read_data(connectorchild_t *cc, vbuf_t *buffer, int length, deadline_t *deadline)
{
  // Old contents have to go first, because the length of the buffer is compared with the number of
  // bytes asked for.
  vclear(buffer);
  int rc = cc_interruptable_read(cc, buffer, length, deadline);
  if (rc == 0 && (int)buffer->len == length)
    return 0;
  return rc < 0 ? rc : -2;
}

// Reads one whole PDU and parses it. Returns 0 for success, 2 for an impossible length, and -2
// where the stream is lost in the middle of a PDU. -1 means either that no header byte came or
// that the body did not parse; in the second case parse_status holds the status for the answer.
int smpp_read_operation(connectorchild_t *cc, smpp_op_t *op, deadline_t *deadline)
{
  int rc = smpp_read_header(cc, op, deadline);
  if (rc != 0)
    return rc;
  // Unsigned, so that a command_length below 16 counts as too long.
  if ((unsigned)op->header.datalen > (unsigned)SMPP_MAX_BODY) {
    CCLOG(cc, XL_DEBUG, "invalid data length %d", op->header.datalen);
    // No command has the id 0, so the record cannot be taken for a real operation. Nothing after
    // the header has been read here, so the next bytes of the stream need not be a header.
    op->header.command_id = 0;
    return 2;
  }
  // A PDU of only a header, such as ENQUIRE_LINK, is complete here and skips the parser.
  if (op->header.datalen == 0)
    return 0;
  // The body gets a time limit of its own: the caller's deadline covers the wait for a header, and
  // may be nearly used up when one arrives.
  deadline_t bodytime;
  deadline_init(10, &bodytime);
  rc = smpp_read_data(cc, &op->data, op->header.datalen, &bodytime);
  if (rc != 0) {
    CCLOG(cc, XL_ERROR, "read data failed for op %x trn %d ret %d", (unsigned)op->header.command_id,
            op->header.trn, rc);
    // Whatever the reader returned, the header is already consumed and its body is not complete,
    // so the next read could not find a frame start.
    return -2;
  }
  // A bind carries the password: its body is never dumped.
  if (!is_bind_request((unsigned)op->header.command_id))
    xpdudump("smpp body", op->data.ptr, (int)op->data.len);
  if (smpp_parse_data(cc, op) != 0) {
    CCLOG(cc, XL_ERROR, "parse data failed for op %x trn %d ret %d", (unsigned)op->header.command_id,
            op->header.trn, op->parse_status);
    return -1;
  }
  return 0;
}

// Walks a table and the body side by side, storing fields through smpp_add_string and
// smpp_add_int. On failure it returns -1 with parse_status set, and the fields read before the bad
// one stay in the record.
int smpp_parse_fields(connectorchild_t *cc, const smpp_parse_param_t *table, smpp_op_t *op,
                      const unsigned char *body, int len)
{
  const unsigned char *p = body;
  const unsigned char *end = body + len;
  const smpp_parse_param_t *row = table;
  for (; row->key != -1; row++) {
    int left = (int)(end - p);
    if (row->valuetype == 1) {
      // The NUL must come within the bytes left and within the field's size.
      int bound = left < row->maxlen ? left : row->maxlen;
      const void *nul = bound > 0 ? memchr(p, 0, (size_t)bound) : nullptr;
      if (nul == nullptr) {
        // Two reasons for a missing NUL. With 10 bytes left for a source address of at most 21,
        // the body ended too early: SMPP_ESME_RINVCMDLEN. With 30 bytes left and no NUL in the
        // first 21, the field is too long, and the row's own status is used.
        op->parse_status = left < row->maxlen ? SMPP_ESME_RINVCMDLEN : row->status;
        return -1;
      }
      int n = (int)(static_cast<const unsigned char *>(nul) - p);
      // An empty string stores nothing and leaves the member as it was. Key 0 marks a field to
      // read past: it is checked and skipped like the others but not kept.
      if (n > 0 && row->key != 0)
        smpp_add_string(op, row->key, reinterpret_cast<const char *>(p), n);
      p += n + 1;
    } else {
      if (left < 1) {
        op->parse_status = row->status;
        return -1;
      }
      int value = *p++;
      if (row->key != 0)
        smpp_add_int(op, row->key, value);
      // The length byte is followed at once by the text, which has no NUL and no row of its own. A
      // length of 5 with 3 bytes left is refused with SMPP_ESME_RINVMSGLEN before anything is
      // copied.
      if (row->key == SMPP_KEY_SMLENGTH && value > 0) {
        if ((int)(end - p) < value) {
          op->parse_status = SMPP_ESME_RINVMSGLEN;
          return -1;
        }
        smpp_add_string(op, SMPP_KEY_SHORTMESSAGE, reinterpret_cast<const char *>(p), value);
        p += value;
      }
    }
  }
  // The row is now the closing one, and p stands just after the last mandatory field. Its second
  // column decides whether the rest is read as TLVs or ignored.
  if (row->valuetype == 1)
    return smpp_get_optional_fields(cc, op, p, end);
  return 0;
}

// Decodes the TLV at the given address and returns the address of the next one, or null when the
// value is too short for its type. The caller guarantees at least the four bytes of tag and
// length. A value longer than its type needs is accepted: the first bytes count, and the step to
// the next TLV still uses the full length.
const unsigned char *smpp_get_optional_field(connectorchild_t *cc, smpp_op_t *op, const unsigned char *at,
                                             int left)
{
  int tag = (int)get16(at);
  int length = (int)get16(at + 2);
  CCLOG(cc, XL_DEBUG2, "tag=0x%x, length=%d datalen=%d", (unsigned)tag, length, left);
  // smpp_get_optional_fields has already tested this; the check here covers a direct call.
  if (length + 4 > left)
    return nullptr;
  const unsigned char *v = at + 4;
  switch (tag) {
  case 0x0005: case 0x0019: case 0x0201: case 0x0205: case 0x020D: case 0x020E:
  case 0x020F: case 0x0210: case 0x0421: case 0x0426: case 0x0427: case 0x0501:
    if (length < 1)
      return nullptr;
    // One-byte values. Those with a row in kIntMembers go to a member, the others, such as 0x0501,
    // into the option list.
    smpp_add_int(op, tag, v[0]);
    break;
  case SMPP_TAG_QOSTIMETOLIVE: {
    if (length < 4)
      return nullptr;
    unsigned value = get32(v);
    // The top bit doubles as the error indication of the value.
    if ((value & 0x80000000u) != 0)
      return nullptr;
    // Set directly, since the value has already passed the test for its top bit.
    op->qos_time_to_live = (int)value;
    break;
  }
  case 0x0204: case 0x020A: case 0x020B: case 0x020C:
    if (length < 2)
      return nullptr;
    // Two-byte values: ports, the user message reference and the reference number of a segmented
    // message.
    smpp_add_int(op, tag, (int)get16(v));
    break;
  case SMPP_TAG_RECEIPTEDMESSAGEID:
    // The buffer TLVs are emptied before they are filled, so a tag that comes twice keeps its last
    // value. The closing NUL of this one is still included and is cut off in smpp_parse_data.
    vclear(&op->receipted_message_id);
    vbuf_append2(&op->receipted_message_id, v, length);
    break;
  case SMPP_TAG_SOURCESUBADDRESS:
    vclear(&op->source_sub_address);
    vbuf_append2(&op->source_sub_address, v, length);
    break;
  case SMPP_TAG_DESTSUBADDRESS:
    vclear(&op->dest_sub_address);
    vbuf_append2(&op->dest_sub_address, v, length);
    break;
  case SMPP_TAG_NETWORKERRORCODE:
    vclear(&op->network_error_code);
    vbuf_append2(&op->network_error_code, v, length);
    break;
  case SMPP_TAG_MESSAGEPAYLOAD:
    vclear(&op->message_payload);
    vbuf_append2(&op->message_payload, v, length);
    break;
  case SMPP_TAG_BILLINGIDENTIFIER:
    vclear(&op->billing_id);
    vbuf_append2(&op->billing_id, v, length);
    break;
  case SMPP_TAG_ITSSESSIONINFO:
    vclear(&op->its_session_info);
    vbuf_append2(&op->its_session_info, v, length);
    break;
  default:
    // A tag not handled above keeps its raw bytes in the option list, without a check of their
    // length or format.
    yrp_option_add2(op->oh, tag, v, length);
    break;
  }
  return at + 4 + length;
}

// Reads TLVs up to the end of the body. A session of version 33 or lower has none, so whatever
// follows its mandatory fields is ignored and the parse succeeds.
int smpp_get_optional_fields(connectorchild_t *cc, smpp_op_t *op, const unsigned char *from,
                             const unsigned char *end)
{
  if (session_version(cc) <= 33)
    return 0;
  const unsigned char *p = from;
  while (p < end) {
    int left = (int)(end - p);
    if (left < 4) {
      // A TLV header cut by the end of the body.
      op->parse_status = SMPP_ESME_RINVOPTPARSTREAM;
      return -1;
    }
    // The four header bytes count too: with 6 bytes left, a length of 3 needs 7 and is refused,
    // while a length of 2 just fits.
    if ((int)get16(p + 2) + 4 > left) {
      op->parse_status = SMPP_ESME_RINVPARLEN;
      return -1;
    }
    // Only a value too short for its type gives null here. That ends the walk without an error, so
    // the TLVs after it are not read either.
    const unsigned char *next = smpp_get_optional_field(cc, op, p, left);
    if (next == nullptr)
      break; // a fixed-size value that does not fit: the TLVs before it stand
    p = next;
  }
  return 0;
}

// Fills the record from op->data according to its command id, so the header has to be parsed
// first. The status is reset so that one from an earlier parse does not remain.
int smpp_parse_data(connectorchild_t *cc, smpp_op_t *op)
{
  op->parse_status = 0;
  const smpp_parse_param_t *table = table_for((unsigned)op->header.command_id);
  if (table == nullptr)
    return 0;
  const unsigned char *body = reinterpret_cast<const unsigned char *>(op->data.ptr);
  int len = (int)op->data.len;
  // No body at all passes, with the fields left as they were. Error responses may come this way,
  // and this file's own encoders write most of theirs without a body.
  if (len == 0 || body == nullptr)
    return 0;
  // The result is held back so that the receipted message id is trimmed even when a later field
  // failed.
  int rc = smpp_parse_fields(cc, table, op, body, len);
  // The TLV is a C-octet string: its NUL is no part of the id.
  while (op->receipted_message_id.len > 0 && op->receipted_message_id.ptr[op->receipted_message_id.len - 1] == 0)
    op->receipted_message_id.ptr[--op->receipted_message_id.len] = '\0';
  return rc;
}

/* ---- writing ---- */

void smpp_add_field(vbuf_t *out, const void *value, int count, int size)
{
  // Writes one value in the form its size asks for. Size 1 copies count raw bytes. Sizes 2 and 4
  // expect a pointer to an int and write that single number, so count has to be 1 there. Nothing
  // is written for other sizes unless the value is null.
  if (count <= 0 || size <= 0)
    return;
  // A null value still takes its place on the wire, as count * size zero bytes.
  if (value == nullptr) {
    vbuf_memset(out, 0, count * size);
    return;
  }
  if (size == 1) {
    vbuf_append2(out, value, count);
  } else if (size == 2) {
    put16(out, (unsigned)*static_cast<const int *>(value));
  } else if (size == 4) {
    put32(out, (unsigned)*static_cast<const int *>(value));
  }
}

// Keeps the low eight bits: 300 goes out as 44, and -1 as 255.
void smpp_add_field_byte(vbuf_t *out, int value)
{
  vbuf_appendbyte(out, (char)(value & 0xff));
}

// Writes a C-octet string, its NUL included. A negative length means that bytes ends with a NUL
// and is measured here; null or empty input leaves the lone NUL that the field needs to keep its
// place.
void smpp_add_field_string(vbuf_t *out, const char *bytes, int len)
{
  if (bytes != nullptr && len < 0)
    len = (int)strlen(bytes);
  if (bytes != nullptr && len > 0)
    vbuf_append2(out, bytes, len);
  vbuf_appendbyte(out, '\0');
}

// A null buffer is allowed and gives an empty field. The deliver_sm encoder uses this for the
// times it does not send.
void smpp_add_field_vbuf(vbuf_t *out, const vbuf_t *value)
{
  smpp_add_field_string(out, value != nullptr ? value->ptr : nullptr, value != nullptr ? (int)value->len : 0);
}

// Writes tag, length and value. The length counts the value only: tag 0x0204 with the two-byte
// value 7 goes out as 02 04 00 02 00 07. A value of no bytes writes nothing, not even the tag.
void smpp_encode_optional_field(vbuf_t *out, int tag, const void *value, int count, int size)
{
  if (count * size == 0)
    return;
  put16(out, (unsigned)tag);
  put16(out, (unsigned)(count * size));
  smpp_add_field(out, value, count, size);
}

void smpp_encode_optional_byte(vbuf_t *out, int tag, int value)
{
  // Narrowed into a byte of its own first, because size 1 copies memory as it lies: the first byte
  // of an int would depend on the machine's byte order.
  unsigned char b = (unsigned char)value;
  smpp_encode_optional_field(out, tag, &b, 1, 1);
}

void smpp_encode_optional_short(vbuf_t *out, int tag, int value)
{
  // Passes the address of an int although two bytes are written, as smpp_add_field reads an int
  // for this size.
  smpp_encode_optional_field(out, tag, &value, 1, 2);
}

// Four bytes, high byte first; used for the time to live in data_sm.
void smpp_encode_optional_int(vbuf_t *out, int tag, int value)
{
  smpp_encode_optional_field(out, tag, &value, 1, 4);
}

// An empty buffer means that the field is absent, so the optionals can be passed through here
// without a test.
void smpp_encode_optional_vbuf(vbuf_t *out, int tag, const vbuf_t *value)
{
  if (value == nullptr || value->len == 0)
    return;
  smpp_encode_optional_field(out, tag, value->ptr, (int)value->len, 1);
}

// Type, numbering plan, address: the order that the parameter tables read them in. Query and
// replace need only this half.
void smpp_op_encode_source_address(smpp_op_t *op, vbuf_t *out)
{
  smpp_add_field_byte(out, op->sourceaddrton);
  smpp_add_field_byte(out, op->sourceaddrnpi);
  smpp_add_field_vbuf(out, &op->sourceaddr);
}

// The source comes before the destination in every command that has both.
void smpp_op_encode_addresses(smpp_op_t *op, vbuf_t *out)
{
  smpp_op_encode_source_address(op, out);
  smpp_add_field_byte(out, op->destaddrton);
  smpp_add_field_byte(out, op->destaddrnpi);
  smpp_add_field_vbuf(out, &op->destaddr);
}

void smpp_add_shortmessage(smpp_op_t *op, vbuf_t *out)
{
  // sm_length is one byte: a longer text travels as message_payload.
  int n = (int)op->shortmessage.len;
  if (n > 255)
    n = 255;
  // The count comes from the text itself, not from op->sm_length, so the two cannot disagree: 300
  // bytes give a count of 255 and the first 255 bytes.
  smpp_add_field_byte(out, n);
  if (n > 0)
    vbuf_append2(out, op->shortmessage.ptr, n);
}

// Writes the TLVs that are set in the record: first those with a member, then the leftovers of the
// option list. What counts as set follows smpp_op_init: 0 or more for members that start at -1,
// not 0 for those that start at 0.
void smpp_op_encode_optionals(smpp_op_t *op, vbuf_t *out)
{
  smpp_encode_optional_vbuf(out, SMPP_TAG_MESSAGEPAYLOAD, &op->message_payload);
  if (op->user_message_reference >= 0)
    smpp_encode_optional_short(out, SMPP_TAG_USERMESSAGEREFERENCE, op->user_message_reference);
  if (op->sourceport >= 0)
    smpp_encode_optional_short(out, SMPP_TAG_SOURCEPORT, op->sourceport);
  if (op->destport >= 0)
    smpp_encode_optional_short(out, SMPP_TAG_DESTINATIONPORT, op->destport);
  if (op->sar_msg_ref_num >= 0)
    smpp_encode_optional_short(out, SMPP_TAG_SARMSGREFNUM, op->sar_msg_ref_num);
  if (op->sar_total_segments >= 0)
    smpp_encode_optional_byte(out, SMPP_TAG_SARTOTALSEGMENTS, op->sar_total_segments);
  if (op->sar_segment_seqnum >= 0)
    smpp_encode_optional_byte(out, SMPP_TAG_SARSEGMENTSEQNUM, op->sar_segment_seqnum);
  // Starts at 0 rather than -1, so 0 means absent here and is not sent.
  if (op->dest_addr_subunit > 0)
    smpp_encode_optional_byte(out, SMPP_TAG_DESTADDRSUBUNIT, op->dest_addr_subunit);
  if (op->more_messages_to_send >= 0)
    smpp_encode_optional_byte(out, SMPP_TAG_MOREMESSAGESTOSEND, op->more_messages_to_send);
  smpp_encode_optional_vbuf(out, SMPP_TAG_SOURCESUBADDRESS, &op->source_sub_address);
  smpp_encode_optional_vbuf(out, SMPP_TAG_DESTSUBADDRESS, &op->dest_sub_address);
  smpp_encode_optional_vbuf(out, SMPP_TAG_ITSSESSIONINFO, &op->its_session_info);
  if (op->message_state2 != 0)
    smpp_encode_optional_byte(out, SMPP_TAG_MESSAGESTATE2, op->message_state2);
  smpp_encode_optional_vbuf(out, SMPP_TAG_RECEIPTEDMESSAGEID, &op->receipted_message_id);
  smpp_encode_optional_vbuf(out, SMPP_TAG_NETWORKERRORCODE, &op->network_error_code);
  smpp_encode_optional_vbuf(out, SMPP_TAG_BILLINGIDENTIFIER, &op->billing_id);
  // The list is null once the record has been cleared.
  if (op->oh == nullptr)
    return;
  for (int i = 0; i < op->oh->noptions; i++) {
    const yrp_option_t *o = op->oh->options[i];
    if (o == nullptr || o->key <= 0 || (o->flags & YRP_OPTION_DELETED) != 0)
      continue;
    // Only real tags: the 0x10000 keys of mandatory fields are no TLVs.
    if (o->key > 0xffff)
      continue;
    // One byte on the wire, but the option may hold it as a number, as the decoder stores it, or
    // as text, which is converted first.
    if (o->key == SMPP_TAG_USSDSERVICEOP) {
      if (o->valuetype == YRP_TYPE_INT)
        smpp_encode_optional_byte(out, o->key, o->u.value);
      else
        smpp_encode_optional_byte(out, o->key, vbuf_atoi(&o->vbuf, 0));
    } else if (o->valuetype == YRP_TYPE_STRING) {
      // Of the other options only strings are written. An integer under another tag is left out,
      // since nothing here tells how many bytes it should take.
      smpp_encode_optional_vbuf(out, o->key, &o->vbuf);
    }
  }
}

// Builds the body in the field order of bind_sm_params. The version byte is written as it stands,
// so it has to be in the wire form, 0x34 for 3.4, which dec2hex gives.
void smpp_op_encode_bind(smpp_op_t *op)
{
  vbuf_t *out = &op->data;
  vclear(out);
  smpp_add_field_vbuf(out, &op->system_id);
  smpp_add_field_vbuf(out, &op->password);
  smpp_add_field_vbuf(out, &op->system_type);
  smpp_add_field_byte(out, op->interface_version);
  smpp_add_field_byte(out, op->addr_ton);
  smpp_add_field_byte(out, op->addr_npi);
  smpp_add_field_vbuf(out, &op->address_range);
}

void smpp_op_encode_bind_resp(smpp_op_t *op)
{
  vbuf_t *out = &op->data;
  vclear(out);
  // A refused bind is answered with the header alone; the status there says it all.
  if (op->header.command_status != 0)
    return;
  smpp_add_field_vbuf(out, &op->system_id);
  // Compared in the wire form, 0x34, not the decimal 34 used for sessions. The member starts at 0,
  // so the TLV is left out unless a version was set.
  if (op->sc_interface_version >= 0x34)
    smpp_encode_optional_byte(out, SMPP_TAG_SCINTERFACEVERSION, op->sc_interface_version);
}

void smpp_op_encode_submit_and_deliver(smpp_op_t *op, int interfaceversion)
{
  vbuf_t *out = &op->data;
  // Both commands share one layout, and the command id picks between them, so it has to be set
  // before encoding. A deliver_sm sends the two times empty and the replace flag as 0, whatever
  // the record holds.
  bool deliver = (unsigned)op->header.command_id == SMPP_DELIVER_SM;
  vclear(out);
  smpp_add_field_vbuf(out, &op->service_type);
  smpp_op_encode_addresses(op, out);
  smpp_add_field_byte(out, op->esm_class);
  smpp_add_field_byte(out, op->protocol_id);
  smpp_add_field_byte(out, op->priority_flag);
  smpp_add_field_vbuf(out, deliver ? nullptr : &op->schedule_delivery_time);
  smpp_add_field_vbuf(out, deliver ? nullptr : &op->validity_period);
  smpp_add_field_byte(out, op->registered_delivery);
  smpp_add_field_byte(out, deliver ? 0 : op->replace_if_present);
  smpp_add_field_byte(out, op->data_coding);
  // The predefined message id: 0 is sent here regardless of op->sm_default_msg_id.
  smpp_add_field_byte(out, 0);
  smpp_add_shortmessage(op, out);
  // Decimal version again: TLVs go out from 34 up. For an older session this drops message_payload
  // too, so its text has to be in shortmessage.
  if (interfaceversion > 33)
    smpp_op_encode_optionals(op, out);
}

void smpp_op_encode_data(smpp_op_t *op)
{
  vbuf_t *out = &op->data;
  vclear(out);
  smpp_add_field_vbuf(out, &op->service_type);
  smpp_op_encode_addresses(op, out);
  smpp_add_field_byte(out, op->esm_class);
  smpp_add_field_byte(out, op->registered_delivery);
  smpp_add_field_byte(out, op->data_coding);
  // Written without a test of the version, because the text of a data_sm travels as the
  // message_payload TLV.
  smpp_op_encode_optionals(op, out);
  if (op->source_network_type >= 0)
    smpp_encode_optional_byte(out, SMPP_TAG_SOURCENETWORKTYPE, op->source_network_type);
  if (op->qos_time_to_live >= 0)
    smpp_encode_optional_int(out, SMPP_TAG_QOSTIMETOLIVE, op->qos_time_to_live);
}

// Serves submit, deliver and data responses. An error goes out without a body; a success without
// an id still has the single NUL of an empty one.
void smpp_op_encode_submit_and_data_response(smpp_op_t *op)
{
  vbuf_t *out = &op->data;
  vclear(out);
  if (op->header.command_status != 0)
    return;
  smpp_add_field_vbuf(out, &op->messageid);
}

// Follows cancel_sm_params, with the message id before the addresses.
void smpp_op_encode_cancel(smpp_op_t *op)
{
  vbuf_t *out = &op->data;
  vclear(out);
  smpp_add_field_vbuf(out, &op->service_type);
  smpp_add_field_vbuf(out, &op->messageid);
  smpp_op_encode_addresses(op, out);
}

// Follows query_sm_params; the source address is the only one sent.
void smpp_op_encode_query(smpp_op_t *op)
{
  vbuf_t *out = &op->data;
  vclear(out);
  smpp_add_field_vbuf(out, &op->messageid);
  smpp_op_encode_source_address(op, out);
}

void smpp_op_encode_query_response(smpp_op_t *op)
{
  vbuf_t *out = &op->data;
  vclear(out);
  smpp_add_field_vbuf(out, &op->messageid);
  // This zero is the final date as an empty string, not a one-byte number. Unlike the other
  // responses, this body is written whatever the command status is.
  smpp_add_field_byte(out, 0);
  smpp_add_field_byte(out, op->message_state);
  smpp_add_field_byte(out, op->error_code);
}

void smpp_op_encode_replace(smpp_op_t *op)
{
  vbuf_t *out = &op->data;
  vclear(out);
  smpp_add_field_vbuf(out, &op->messageid);
  smpp_op_encode_source_address(op, out);
  smpp_add_field_vbuf(out, &op->schedule_delivery_time);
  smpp_add_field_vbuf(out, &op->validity_period);
  smpp_add_field_byte(out, op->registered_delivery);
  // The place of the predefined message id, which has to be there for the length byte after it to
  // be read correctly.
  smpp_add_field_byte(out, 0);
  smpp_add_shortmessage(op, out);
}

// The total is passed in and counts these 16 bytes as well; header->datalen, which counts the body
// alone, is not used.
void smpp_build_header(vbuf_t *out, const smpp_header_t *header, int total)
{
  put32(out, (unsigned)total);
  put32(out, (unsigned)header->command_id);
  put32(out, (unsigned)header->command_status);
  put32(out, (unsigned)header->trn);
}

// Header and body in one piece: a body of 20 bytes gives a command_length of 36. A null body
// counts as empty.
void smpp_build_record(vbuf_t *out, const smpp_header_t *header, const vbuf_t *body)
{
  int len = body != nullptr ? (int)body->len : 0;
  smpp_build_header(out, header, len + 16);
  if (len > 0)
    vbuf_append2(out, body->ptr, len);
}

// Builds the body in op->data, then appends header and body to out. A body received into the same
// record is overwritten, and out is not emptied first, so it has to be another buffer than
// op->data. The version matters only for submit and deliver.
void smpp_op_encode(smpp_op_t *op, vbuf_t *out, int interfaceversion)
{
  switch ((unsigned)op->header.command_id) {
  case SMPP_BIND_RECEIVER:
  case SMPP_BIND_TRANSMITTER:
  case SMPP_BIND_TRANSCEIVER:
    smpp_op_encode_bind(op);
    break;
  case SMPP_QUERY_SM:
    smpp_op_encode_query(op);
    break;
  case SMPP_SUBMIT_SM:
  case SMPP_DELIVER_SM:
    smpp_op_encode_submit_and_deliver(op, interfaceversion);
    break;
  case SMPP_REPLACE_SM:
    smpp_op_encode_replace(op);
    break;
  case SMPP_CANCEL_SM:
    smpp_op_encode_cancel(op);
    break;
  case SMPP_DATA_SM:
    smpp_op_encode_data(op);
    break;
  case SMPP_RESP | SMPP_BIND_RECEIVER:
  case SMPP_RESP | SMPP_BIND_TRANSMITTER:
  case SMPP_RESP | SMPP_BIND_TRANSCEIVER:
    smpp_op_encode_bind_resp(op);
    break;
  case SMPP_RESP | SMPP_QUERY_SM:
    smpp_op_encode_query_response(op);
    break;
  case SMPP_RESP | SMPP_SUBMIT_SM:
  case SMPP_RESP | SMPP_DELIVER_SM:
  case SMPP_RESP | SMPP_DATA_SM:
    smpp_op_encode_submit_and_data_response(op);
    break;
  // Commands without an encoder send op->data as it is: nothing in a fresh record, so an
  // ENQUIRE_LINK comes to 16 bytes. A record that was read into would send its old body again.
  default:
    break;
  }
  // Brings the header in line with the body just built, for callers that look at the record
  // afterwards.
  op->header.datalen = (int)op->data.len;
  smpp_build_record(out, &op->header, &op->data);
}

} // extern "C"
