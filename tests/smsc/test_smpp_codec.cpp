// The SMPP codec: every command encoded byte for byte against fixtures and
// decoded back to the same bytes; the refusals of bodies that do not fit
// (truncated fields, strings over their size, TLVs past the end); TLV
// reading by session version; names; and Wireshark's SMPP dissector
// decoding what we encode.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "connector.h"
#include "pcap.h"
#include "smpp_test_util.h"
#include "smpp.h"
#include "yrp.h"

namespace {

using smpptest::hex;
using smpptest::unhex;
using smpptest::frame;

/* A PDU from its header words after command_length and its body: the
 * length is prefixed. */

void set(vbuf_t *v, const char *text)
{
  // The text is appended up to its NUL, so a field is set once per record and values with NUL
  // bytes need another way in.
  vbuf_append(v, text);
}

/* A record on the heap-free path the driver uses. */
struct Rec {
  // The record is initialised over the buffer next to it; the two are passed around by reference
  // as one object.
  smpp_op_t op;
  char store[1024];
  Rec() { smpp_op_init(&op, store, sizeof store); }
  ~Rec() { smpp_op_clear(&op); }
};

std::string encode(const std::function<void(smpp_op_t *)> &fill, int version = 34)
{
  // The version is written in decimal digits, 34 for 3.4, unlike the 0x34 that a bind carries on
  // the wire. The hex text is made before the buffer is freed.
  Rec r;
  fill(&r.op);
  vbuf_t out;
  vbuf_init0(&out);
  smpp_op_encode(&r.op, &out, version);
  std::string h = hex(out.ptr, out.len);
  vbuf_freeptr(&out);
  return h;
}

/* Decodes a whole PDU into r (header and body); the parse result. */
int decode(Rec &r, const std::vector<uint8_t> &pdu, connectorchild_t *cc = nullptr)
{
  // The header takes the first 16 bytes and the body is the rest, so a PDU must have at least 16.
  // Clearing the length first lets a record be filled again. Without a session the optional
  // parameters are read. The result is 0, or -1 with the cause in parse_status.
  smpp_parse_header(pdu.data(), &r.op.header);
  r.op.data.len = 0;
  vbuf_append2(&r.op.data, pdu.data() + 16, (int)pdu.size() - 16);
  return smpp_parse_data(cc, &r.op);
}

void header(smpp_op_t *op, unsigned command, int status, int trn)
{
  // Responses have the top bit set, so the unsigned value is cast to fit the signed member;
  // 0x80000004 becomes negative there and goes out as the same four bytes.
  op->header.command_id = (int)command;
  op->header.command_status = status;
  op->header.trn = trn;
}

void addresses(smpp_op_t *op)
{
  op->sourceaddrton = 1;
  op->sourceaddrnpi = 1;
  set(&op->sourceaddr, "123");
  op->destaddrton = 1;
  op->destaddrnpi = 1;
  set(&op->destaddr, "456");
}

struct Fixture {
  const char *name;
  std::function<void(smpp_op_t *)> fill;
  // The expected PDU is hex with blanks between its fields for reading; squeeze removes them. It
  // is complete, with the length word in front, so a change to a body means correcting that word
  // too.
  const char *pdu;
  int version;
};

const std::vector<Fixture> &fixtures()
{
  // The table is built on first use and shared by the byte comparison and the Wireshark test, so a
  // new row is checked by both.
  static const std::vector<Fixture> all = {
      {"bind_transmitter",
       [](smpp_op_t *op) {
         header(op, SMPP_BIND_TRANSMITTER, 0, 1);
         set(&op->system_id, "quz");
         set(&op->password, "secret");
         // The length 0x20 is 32: 16 of header, "quz" and "secret" with their NULs 4 + 7, an empty
         // system type 1, version, TON and NPI 3, and an empty range 1.
         op->interface_version = 0x34;
         op->addr_ton = 1;
         op->addr_npi = 1;
       },
       "00000020 00000002 00000000 00000001 71757a00 73656372657400 00 34 01 01 00", 34},
      {"bind_receiver with range",
       [](smpp_op_t *op) {
         header(op, SMPP_BIND_RECEIVER, 0, 2);
         set(&op->system_id, "a");
         set(&op->system_type, "VMS");
         op->interface_version = 0x33;
         op->addr_ton = 0;
         op->addr_npi = 0;
         set(&op->address_range, "49");
       },
       "0000001d 00000001 00000000 00000002 6100 00 564d5300 33 00 00 343900", 34},
      {"bind_transceiver_resp 3.4",
       [](smpp_op_t *op) {
         header(op, SMPP_RESP | SMPP_BIND_TRANSCEIVER, 0, 3);
         set(&op->system_id, "SMSC");
         // A version of 0x34 is announced in a TLV, tag 0210 with length 1. The next row sets
         // 0x33, and the response then ends after the system id.
         op->sc_interface_version = 0x34;
       },
       "0000001a 80000009 00000000 00000003 534d534300 0210 0001 34", 34},
      {"bind_receiver_resp 3.3",
       [](smpp_op_t *op) {
         header(op, SMPP_RESP | SMPP_BIND_RECEIVER, 0, 3);
         set(&op->system_id, "SMSC");
         op->sc_interface_version = 0x33;
       },
       "00000015 80000001 00000000 00000003 534d534300", 34},
      {"bind_transmitter_resp refused",
       [](smpp_op_t *op) {
         // A response with an error status is the bare 16-byte header: the system id set below
         // does not appear.
         header(op, SMPP_RESP | SMPP_BIND_TRANSMITTER, 0x0E, 4);
         set(&op->system_id, "SMSC");
       },
       "00000010 80000002 0000000e 00000004", 34},
      {"submit_sm 3.4",
       [](smpp_op_t *op) {
         header(op, SMPP_SUBMIT_SM, 0, 5);
         addresses(op);
         op->registered_delivery = 1;
         op->data_coding = 0;
         op->esm_class = 0;
         set(&op->shortmessage, "hi");
         // The reference becomes a six-byte TLV: tag, length 2 and the value. It makes the
         // difference between 0x2f = 47 bytes here and 0x29 = 41 in the 3.3 row, which sets the
         // same member.
         op->user_message_reference = 7;
       },
       "0000002f 00000004 00000000 00000005 00 01 01 31323300 01 01 34353600 00 00 00 00 00 01 00 00 00 02 6869"
       " 0204 0002 0007",
       34},
      {"submit_sm 3.3 carries no TLV",
       [](smpp_op_t *op) {
         header(op, SMPP_SUBMIT_SM, 0, 5);
         addresses(op);
         op->registered_delivery = 1;
         op->data_coding = 0;
         op->esm_class = 0;
         set(&op->shortmessage, "hi");
         op->user_message_reference = 7;
       },
       "00000029 00000004 00000000 00000005 00 01 01 31323300 01 01 34353600 00 00 00 00 00 01 00 00 00 02 6869",
       33},
      {"deliver_sm drops schedule, validity and replace",
       [](smpp_op_t *op) {
         header(op, SMPP_DELIVER_SM, 0, 6);
         set(&op->service_type, "CMT");
         addresses(op);
         op->esm_class = 0;
         set(&op->schedule_delivery_time, "000001000000000R");
         set(&op->validity_period, "000001000000000R");
         op->registered_delivery = 0;
         // Schedule, validity and this flag are given values on purpose: the expected bytes show
         // them empty or zero, since in a DELIVER_SM those places exist but are not used.
         op->replace_if_present = 1;
         op->data_coding = 8;
         set(&op->shortmessage, "x");
         op->sar_msg_ref_num = 0x1234;
         op->sar_total_segments = 2;
         op->sar_segment_seqnum = 1;
       },
       "0000003b 00000005 00000000 00000006 434d5400 01 01 31323300 01 01 34353600 00 00 00 00 00 00 00 08 00 01 78"
       " 020c 0002 1234 020e 0001 02 020f 0001 01",
       34},
      {"data_sm with payload and qos",
       [](smpp_op_t *op) {
         header(op, SMPP_DATA_SM, 0, 7);
         addresses(op);
         op->esm_class = 0;
         op->registered_delivery = 0;
         op->data_coding = 8;
         set(&op->message_payload, "ab");
         // The value goes out in four bytes, 60 as 0000003c. The text of this command travels as a
         // TLV as well, because DATA_SM has no short_message field.
         op->qos_time_to_live = 60;
       },
       "0000002e 00000103 00000000 00000007 00 01 01 31323300 01 01 34353600 00 00 08 0424 0002 6162"
       " 0017 0004 0000003c",
       34},
      {"submit_sm_resp",
       [](smpp_op_t *op) {
         header(op, SMPP_RESP | SMPP_SUBMIT_SM, 0, 8);
         set(&op->messageid, "42");
       },
       "00000013 80000004 00000000 00000008 343200", 34},
      {"deliver_sm_resp without id",
       [](smpp_op_t *op) { header(op, SMPP_RESP | SMPP_DELIVER_SM, 0, 9); },
       "00000011 80000005 00000000 00000009 00", 34},
      {"data_sm_resp refused has no body",
       [](smpp_op_t *op) {
         // With status 8 the message id set below is dropped. Compare the DELIVER_SM response
         // above, which succeeded without an id and still carries one NUL for it.
         header(op, SMPP_RESP | SMPP_DATA_SM, 0x08, 10);
         set(&op->messageid, "42");
       },
       "00000010 80000103 00000008 0000000a", 34},
      {"query_sm",
       [](smpp_op_t *op) {
         header(op, SMPP_QUERY_SM, 0, 11);
         set(&op->messageid, "42");
         op->sourceaddrton = 1;
         op->sourceaddrnpi = 1;
         set(&op->sourceaddr, "123");
       },
       "00000019 00000003 00000000 0000000b 343200 01 01 31323300", 34},
      {"query_sm_resp",
       [](smpp_op_t *op) {
         header(op, SMPP_RESP | SMPP_QUERY_SM, 0, 12);
         set(&op->messageid, "42");
         // The state follows an empty final date, which is a single NUL, and is itself followed by
         // a zero error code: 00 02 00 after the id.
         op->message_state = 2;
       },
       "00000016 80000003 00000000 0000000c 343200 00 02 00", 34},
      {"cancel_sm",
       [](smpp_op_t *op) {
         header(op, SMPP_CANCEL_SM, 0, 13);
         set(&op->messageid, "42");
         addresses(op);
       },
       "00000020 00000008 00000000 0000000d 00 343200 01 01 31323300 01 01 34353600", 34},
      {"replace_sm",
       [](smpp_op_t *op) {
         header(op, SMPP_REPLACE_SM, 0, 14);
         set(&op->messageid, "42");
         op->sourceaddrton = 1;
         op->sourceaddrnpi = 1;
         set(&op->sourceaddr, "123");
         // Between the source address and this byte come two NULs for the empty schedule and
         // validity. After it follow a zero byte, the length 3 and the text.
         op->registered_delivery = 1;
         set(&op->shortmessage, "new");
       },
       "00000021 00000007 00000000 0000000e 343200 01 01 31323300 00 00 01 00 03 6e6577", 34},
      {"unbind", [](smpp_op_t *op) { header(op, SMPP_UNBIND, 0, 15); }, "00000010 00000006 00000000 0000000f", 34},
      {"unbind_resp", [](smpp_op_t *op) { header(op, SMPP_RESP | SMPP_UNBIND, 0, 15); },
       "00000010 80000006 00000000 0000000f", 34},
      {"enquire_link", [](smpp_op_t *op) { header(op, SMPP_ENQUIRE_LINK, 0, 16); },
       "00000010 00000015 00000000 00000010", 34},
      {"enquire_link_resp", [](smpp_op_t *op) { header(op, SMPP_RESP | SMPP_ENQUIRE_LINK, 0, 16); },
       "00000010 80000015 00000000 00000010", 34},
      {"generic_nack", [](smpp_op_t *op) { header(op, SMPP_GENERIC_NACK, 3, 17); },
       "00000010 80000000 00000003 00000011", 34},
  };
  return all;
}

std::string squeeze(const char *text)
{
  std::string out;
  // Only blanks are dropped. The result must equal what hex() returns, so fixtures are written in
  // lower case.
  for (const char *p = text; *p != '\0'; p++)
    if (*p != ' ')
      out += *p;
  return out;
}

TEST(SmppCodec, EveryCommandEncodesToItsFixtureAndDecodesBackToIt)
{
  for (const auto &f : fixtures()) {
    SCOPED_TRACE(f.name);
    std::string want = squeeze(f.pdu);
    // A mismatch stops the whole test here, since decoding a fixture the encoder does not agree
    // with would only add misleading failures.
    ASSERT_EQ(encode(f.fill, f.version), want);
    // A bind's address_range is read into the option list, not the member
    // the encoder writes.
    if (strstr(f.name, "range") != nullptr)
      continue;
    // Decoded and encoded again: the same bytes.
    Rec r;
    std::vector<uint8_t> pdu = unhex(want);
    ASSERT_EQ(decode(r, pdu), 0) << "status " << r.op.parse_status;
    EXPECT_EQ(r.op.header.datalen, (int)pdu.size() - 16);
    vbuf_t again;
    vbuf_init0(&again);
    // The second encoding uses the row's own version, so the 3.3 row again comes out without
    // optional parameters.
    smpp_op_encode(&r.op, &again, f.version);
    EXPECT_EQ(hex(again.ptr, again.len), want);
    vbuf_freeptr(&again);
  }
}

TEST(SmppCodec, DecodedFieldsLandInTheirMembers)
{
  Rec r;
  ASSERT_EQ(decode(r, unhex("0000002f 00000004 00000000 00000005 00 01 01 31323300 01 01 34353600 00 00 00 00 00"
                            " 01 00 00 00 02 6869 0204 0002 0007")),
            0);
  EXPECT_EQ(r.op.header.command_id, SMPP_SUBMIT_SM);
  EXPECT_EQ(r.op.header.trn, 5);
  EXPECT_STREQ(vbuf_tostring(&r.op.sourceaddr), "123");
  EXPECT_STREQ(vbuf_tostring(&r.op.destaddr), "456");
  EXPECT_EQ(r.op.registered_delivery, 1);
  EXPECT_EQ(r.op.sm_length, 2);
  EXPECT_STREQ(vbuf_tostring(&r.op.shortmessage), "hi");
  EXPECT_EQ(r.op.user_message_reference, 7);
  int len = 0;
  // This returns the text to use for the message and its length, here the short_message because no
  // payload was sent.
  EXPECT_STREQ(smpp_op_message(&r.op, &len), "hi");
  EXPECT_EQ(len, 2);

  Rec b;
  ASSERT_EQ(decode(b, unhex("0000001d 00000001 00000000 00000002 6100 00 564d5300 33 00 00 343900")), 0);
  EXPECT_STREQ(vbuf_tostring(&b.op.system_id), "a");
  // An empty string on the wire is one NUL; it is consumed and leaves the field with length 0.
  EXPECT_EQ(b.op.password.len, 0u);
  EXPECT_EQ(b.op.interface_version, 0x33);
  EXPECT_STREQ(yrp_oh_get(b.op.oh, SMPP_KEY_ADDRESSRANGE), "49");
}

TEST(SmppCodec, OptionalParametersByTag)
{
  // An unknown TLV lands in the option list; a receipted_message_id loses
  // its NUL; message_payload wins over short_message.
  Rec r;
  // frame() puts the length word in front. After the addresses come ten one-byte fields, the first
  // of which is esm_class 04 and the last sm_length 0, then four TLVs.
  ASSERT_EQ(decode(r, frame("00000005 00000000 00000001 00 01 01 31323300 01 01 34353600 04 00 00 00 00"
                            " 00 00 00 00 00 1401 0003 aabbcc 001e 0003 414200 0424 0002 6869 0427 0001 02")),
            0);
  int len = 0;
  const char *v = yrp_oh_get2(r.op.oh, 0x1401, &len);
  ASSERT_NE(v, nullptr);
  EXPECT_EQ(hex(v, (size_t)len), "aabbcc");
  EXPECT_STREQ(vbuf_tostring(&r.op.receipted_message_id), "AB");
  // The TLV is three bytes long, 41 42 00. The stored length is 2, so the id compares equal to one
  // that was sent without the NUL.
  EXPECT_EQ(r.op.receipted_message_id.len, 2u);
  EXPECT_STREQ(smpp_op_message(&r.op, &len), "hi");
  EXPECT_EQ(r.op.message_state2, 2);
  EXPECT_EQ(r.op.esm_class, 4);

  // A qos_time_to_live with its top bit set ends the reading; what came
  // before it stands.
  Rec q;
  ASSERT_EQ(decode(q, frame("00000103 00000000 00000001 00 01 01 31323300 01 01 34353600 00 00 00"
                            " 0204 0002 0009 0017 0004 80000000 020a 0002 0050")),
            0);
  EXPECT_EQ(q.op.user_message_reference, 9);
  // This is also the value a fresh record has, as HeaderLengthsAndSetters shows, so the member
  // itself does not tell that the TLV was present.
  EXPECT_EQ(q.op.qos_time_to_live, (int)0x80000000u);
  // The port 0x0050 stands after the TLV that ended the reading, so the member keeps its unset
  // value of -1.
  EXPECT_EQ(q.op.sourceport, -1);

  // On a 3.3 session nothing after the mandatory fields is read.
  connectorchild_t cc;
  // The session is a zeroed structure in which only the version is filled in, in decimal as 33.
  memset(&cc, 0, sizeof cc);
  cc.interfaceversion = 33;
  Rec old;
  ASSERT_EQ(decode(old, frame("00000004 00000000 00000005 00 01 01 31323300 01 01 34353600 00 00 00 00"
                              " 00 01 00 00 00 00 0204 0002 0007"),
                   &cc),
            0);
  // The PDU does carry the reference, 7, yet the member stays at -1. Were the bytes read, they
  // would change a session that has no optional parameters.
  EXPECT_EQ(old.op.user_message_reference, -1);
}

TEST(SmppCodec, BodiesThatDoNotFitAreRefusedWithTheirStatus)
{
  // The rows keep apart a string that is too long, which gets the status of its own field, and a
  // body that ends too early, which gets the general length status. Further on, sm_length claims
  // 10 bytes with 2 present and a TLV claims 16 with 2 present; each has its own status, as does a
  // TLV that has a tag but no length.
  struct Case {
    const char *name;
    const char *pdu;
    int status;
  } cases[] = {
      {"password over 8 characters", "00000002 00000000 00000001 6100 30313233343536373839 00 00 34 00 00 00",
       SMPP_ESME_RINVPASWD},
      {"system_id over 15 characters",
       "00000002 00000000 00000001 3031323334353637383930313233343500 00 00 34 00 00 00",
       SMPP_ESME_RINVSYSID},
      {"source address over 20 characters",
       "00000004 00000000 00000001 00 01 01 313233343536373839303132333435363738393031323300 01 01 3400"
       " 00 00 00 00 00 00 00 00 00 00",
       SMPP_ESME_RINVSRCADR},
      {"body ends inside a C-string", "00000004 00000000 00000001 00 01 01 3132", SMPP_ESME_RINVCMDLEN},
      {"body ends before a one-byte field", "00000004 00000000 00000001 00 01 01 00",
       SMPP_ESME_RINVCMDLEN},
      {"sm_length past the body",
       "00000004 00000000 00000001 00 01 01 3100 01 01 3200 00 00 00 00 00 00 00 00 00 0a 6869",
       SMPP_ESME_RINVMSGLEN},
      {"TLV length past the body",
       "00000004 00000000 00000001 00 01 01 3100 01 01 3200 00 00 00 00 00 00 00 00 00 00 0424 0010 6869",
       SMPP_ESME_RINVPARLEN},
      {"TLV header cut by the end",
       "00000004 00000000 00000001 00 01 01 3100 01 01 3200 00 00 00 00 00 00 00 00 00 00 0424",
       SMPP_ESME_RINVOPTPARSTREAM},
      {"message id over 64 characters",
       "80000004 00000000 00000001 "
       "3030303030303030303030303030303030303030303030303030303030303030"
       "303030303030303030303030303030303030303030303030303030303030303030",
       SMPP_ESME_RINVMSGID},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    Rec r;
    std::vector<uint8_t> pdu = frame(c.pdu);
    // The parse returns the same -1 for each refusal; the reason is found in parse_status.
    EXPECT_EQ(decode(r, pdu), -1);
    EXPECT_EQ(r.op.parse_status, c.status);
  }
}

TEST(SmppCodec, HeaderLengthsAndSetters)
{
  smpp_header_t h;
  // The vector made by unhex lives until the end of the statement, so its data may be passed on
  // here but not kept.
  smpp_parse_header(unhex("00000010 00000015 00000000 00000007").data(), &h);
  EXPECT_EQ(h.datalen, 0);
  EXPECT_EQ(h.trn, 7);
  // Below 16 and above the limit both compare as too long, unsigned.
  smpp_parse_header(unhex("0000000f 00000015 00000000 00000007").data(), &h);
  // A length of 15 gives 15 - 16 = -1, which as an unsigned number is far above the limit. One
  // unsigned comparison therefore catches PDUs that are too short as well as too long.
  EXPECT_GT((unsigned)h.datalen, (unsigned)SMPP_MAX_BODY);
  smpp_parse_header(unhex("000186b0 00000004 00000000 00000001").data(), &h); // 100016
  // 100016 less the 16 bytes of header is exactly the largest body and is accepted; one byte more
  // goes past it.
  EXPECT_EQ(h.datalen, SMPP_MAX_BODY);
  smpp_parse_header(unhex("000186b1 00000004 00000000 00000001").data(), &h); // 100017
  EXPECT_GT((unsigned)h.datalen, (unsigned)SMPP_MAX_BODY);

  Rec r;
  smpp_add_string(&r.op, SMPP_KEY_MESSAGEID, "abc", 3);
  // Unlike the append used in the fixtures, this setter replaces: "d" is left, not "abcd".
  smpp_add_string(&r.op, SMPP_KEY_MESSAGEID, "d", 1);
  EXPECT_STREQ(vbuf_tostring(&r.op.messageid), "d");
  smpp_add_string(&r.op, SMPP_KEY_FINALDATE, "x", 1);
  // A key without a member of its own goes into the option list, for strings here and for integers
  // below.
  EXPECT_STREQ(yrp_oh_get(r.op.oh, SMPP_KEY_FINALDATE), "x");
  smpp_add_int(&r.op, SMPP_TAG_SOURCEPORT, 80);
  EXPECT_EQ(r.op.sourceport, 80);
  smpp_add_int(&r.op, SMPP_KEY_ERRORCODE, 5);
  EXPECT_EQ(yrp_oh_getint(r.op.oh, SMPP_KEY_ERRORCODE, -1), 5);
  // Most values use -1 for unset, as addr_ton does, but this one has its own mark. Code that tests
  // whether it was given must compare with 0x80000000.
  EXPECT_EQ(r.op.qos_time_to_live, (int)0x80000000u);
  EXPECT_EQ(r.op.addr_ton, -1);
}

TEST(SmppCodec, WritersAndOptionalsOrder)
{
  vbuf_t out;
  vbuf_init0(&out);
  // Read in order, the result is 00 for the null string, 616200 for "ab" measured up to its NUL,
  // 6100 for "abc" cut to one character, 1234 high byte first, and 0000 for the null source. The
  // optional field of length 0 leaves no trace, and the integer gives tag 0017, length 4 and the
  // value.
  smpp_add_field_string(&out, nullptr, 0);
  smpp_add_field_string(&out, "ab", -1);
  smpp_add_field_string(&out, "abc", 1);
  int v = 0x1234;
  smpp_add_field(&out, &v, 1, 2);
  smpp_add_field(&out, nullptr, 2, 1);
  smpp_encode_optional_field(&out, 0x0424, "x", 0, 1);
  smpp_encode_optional_int(&out, 0x0017, 1);
  EXPECT_EQ(hex(out.ptr, out.len), "0061620061001234000000170004" "00000001");
  vbuf_freeptr(&out);

  // The options of the list follow the fixed TLVs: string options as TLVs
  // of their key, USSD as one byte, other integers not at all.
  Rec r;
  header(&r.op, SMPP_SUBMIT_SM, 0, 1);
  // Zero is a real value and is written as a TLV; only -1 means that there is no reference.
  r.op.user_message_reference = 0;
  yrp_option_add2(r.op.oh, 0x1401, "z", 1);
  yrp_option_addint(r.op.oh, SMPP_TAG_USSDSERVICEOP, 2);
  // This integer is missing from the expected bytes. An integer in the list does not say how wide
  // its TLV should be, and only the USSD tag has a set width of one byte.
  yrp_option_addint(r.op.oh, 0x0019, 1);
  vbuf_t body;
  vbuf_init0(&body);
  smpp_op_encode_optionals(&r.op, &body);
  EXPECT_EQ(hex(body.ptr, body.len), "020400020000" "140100017a" "0501000102");
  vbuf_freeptr(&body);
}

TEST(SmppCodec, Names)
{
  EXPECT_STREQ(smpp_opname(SMPP_SUBMIT_SM), "SUBMIT_SM");
  EXPECT_STREQ(smpp_opname((int)SMPP_GENERIC_NACK), "GENERIC_NACK");
  // The response bit adds _RESP to the name of the command, so 0x80000103 is named after 0x103.
  // GENERIC_NACK has that bit too but goes by its own name.
  EXPECT_STREQ(smpp_opname((int)0x80000103u), "DATA_SM_RESP");
  EXPECT_STREQ(smpp_opname(0x22), "UNKNOWN");
  EXPECT_STREQ(smpp_fieldname(SMPP_KEY_PASSWORD), "PASSWORD");
  EXPECT_STREQ(smpp_fieldname(0x0427), "MESSAGESTATE2");
  EXPECT_STREQ(smpp_fieldname(SMPP_KEY_SOURCEADDR_READABLE), "SOURCEADDR_READABLE");
  // An unknown field gives a null pointer, where an unknown command gives "UNKNOWN", so a caller
  // must test the result before printing it.
  EXPECT_EQ(smpp_fieldname(0x1401), nullptr);
  // The two hex digits are read as a decimal number: the 0x34 of a bind becomes the 34 used for a
  // session's version, and dec2hex goes the other way.
  EXPECT_EQ(hex2dec(0x34), 34);
  EXPECT_EQ(hex2dec(0x50), 50);
  EXPECT_EQ(dec2hex(33), 0x33);
  int n = 0;
  // The list ends with -1. The count is fixed in the check below, so adding a field to the list
  // means changing it too.
  while (smpp_binaryfields[n] != -1)
    n++;
  EXPECT_EQ(n, 13);
}

// Wireshark's SMPP dissector reads our PDUs as the fields we meant, with
// no malformed packet and no error.
TEST(SmppCodec, TsharkDecodesOurPdus)
{
  // A missing tshark fails the test instead of skipping it.
  ASSERT_TRUE(quztest::have_tshark()) << "tshark is needed";
  std::vector<quztest::Packet> packets;
  for (const auto &f : fixtures())
    packets.push_back(unhex(squeeze(f.pdu)));
  // The packets are bare PDUs with no IP or TCP around them. They are stored under the link type
  // User 0, and the option tells tshark to hand that type straight to its SMPP dissector; -V
  // prints every field.
  std::string out = quztest::tshark_run(
      quztest::LINKTYPE_USER0, packets,
      "-o 'uat:user_dlts:\"User 0 (DLT=147)\",\"smpp\",\"0\",\"\",\"0\",\"\"' -V");
  ASSERT_FALSE(out.empty());
  EXPECT_EQ(out.find("Malformed"), std::string::npos) << out;
  EXPECT_EQ(out.find("Expert Info (Error"), std::string::npos) << out;
  // Each line is searched for in the output as a whole, not in one packet, so text shared by
  // several fixtures proves only that one of them was read that way. The numbers come out in
  // decimal: 4660 is the reference 0x1234, and 60 is 0x3c.
  const char *expected[] = {
      "Operation: Bind_transmitter (0x00000002)",
      "System ID: quz",
      "Version (if): 3.4",
      "Address: 49",
      "Operation: Bind_transceiver - resp (0x80000009)",
      "SMSC-supported version: 3.4",
      "Result: Invalid password (0x0000000e)",
      "Operation: Submit_sm (0x00000004)",
      "Originator address: 123",
      "Recipient address: 456",
      "Message bytes: 6869",
      "Message reference: 0x0007",
      "Operation: Deliver_sm (0x00000005)",
      "Service type: CMT",
      "SAR reference number: 4660",
      "SAR size: 2",
      "Operation: Data_sm (0x00000103)",
      "Payload: 6162",
      "Validity period: 60",
      "Operation: Submit_sm - resp (0x80000004)",
      "Message id.: 42",
      "Operation: Query_sm - resp (0x80000003)",
      "Operation: Cancel_sm (0x00000008)",
      "Operation: Replace_sm (0x00000007)",
      "Operation: Unbind (0x00000006)",
      "Operation: Enquire_link (0x00000015)",
      "Operation: Generic_nack (0x80000000)",
      "Result: Invalid command ID (0x00000003)",
  };
  for (const char *e : expected)
    EXPECT_NE(out.find(e), std::string::npos) << "missing `" << e << "'";
}

} // namespace
