/*
 * The CIMD2 and SMSCI codec: byte-exact frames in both framings, the
 * reader's acceptance and refusal rules, round trips, the CIMD2 character
 * form of GSM text, and Wireshark's CIMD dissector reading what we write.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "cimd2.h"
#include "cimd2_test_util.h"
#include "connector.h"
#include "pcap.h"

namespace {

struct Op {
  cimd2_op_t op;
  char store[4096];
  Op() { cimd2_op_init(&op, store, (int)sizeof store); }
  ~Op() { cimd2_op_clear(&op); }
};

void set(vbuf_t *b, const char *text)
{
  b->len = 0;
  vbuf_append(b, text);
}

std::string encode(const cimd2_op_t &op, int sub = SUBPROTOCOL_DEFAULT)
{
  vbuf_t out;
  vbuf_init0(&out);
  cimd2_encode_pdu(&op, &out, sub);
  std::string s(out.ptr != nullptr ? out.ptr : "", out.len);
  vbuf_freeptr(&out);
  return s;
}

/* A CIMD2 frame around body ("OP:TRN\t" and the parameters). */
std::string frame(const std::string &body)
{
  return cimd2test::frame(std::stoi(body.substr(0, 2)), std::stoi(body.substr(3, 3)), body.substr(7));
}

/* Parses a frame written without its start byte, as the reader sees it:
 * header, then data up to the end byte. */
int parse(Op &r, const std::string &wire, bool smsci)
{
  std::string s = wire.substr(1);
  size_t tab = s.find('\t');
  int n = smsci ? (int)tab : 7;
  int rc = cimd2_parse_header(nullptr, &r.op, s.data(), n, smsci);
  if (rc != 0)
    return rc;
  std::string data = s.substr(smsci ? tab + 1 : 7);
  size_t end = data.find(smsci ? '\r' : '\x03');
  if (end != std::string::npos)
    data.resize(end);
  return cimd2_parse_data(nullptr, &r.op, data.data(), (int)data.size(), smsci);
}

std::vector<std::string> fixtures()
{
  std::vector<std::string> out;
  {
    Op o;
    o.op.header = {7, CIMD2_OP_ALIVE};
    out.push_back(encode(o.op));
  }
  {
    Op o;
    o.op.header = {1, CIMD2_OP_LOGIN};
    set(&o.op.field_useridentity, "foo");
    set(&o.op.field_password, "bar");
    out.push_back(encode(o.op));
  }
  {
    Op o;
    o.op.header = {3, CIMD2_OP_SUBMIT_MESSAGE};
    set(&o.op.field_destaddr, "456");
    set(&o.op.field_origaddr, "123");
    set(&o.op.field_userdata, "hi");
    o.op.field_status_report_req = 62;
    o.op.field_vprel = 167;
    out.push_back(encode(o.op));
  }
  {
    Op o;
    o.op.header = {3, CIMD2_OP_SUBMIT_MESSAGE_RESP};
    set(&o.op.field_destaddr, "456");
    set(&o.op.field_scts, "261214063000");
    out.push_back(encode(o.op));
  }
  {
    Op o;
    o.op.header = {5, CIMD2_OP_DELIVER_STATUS_REPORT};
    set(&o.op.field_destaddr, "456");
    set(&o.op.field_scts, "261214063000");
    o.op.field_statuscode = 4;
    o.op.field_statuserrorcode = 0;
    set(&o.op.field_dischargetime, "261214063100");
    out.push_back(encode(o.op));
  }
  {
    Op o;
    o.op.header = {9, CIMD2_OP_CANCEL_MESSAGE_RESP};
    cimd2_add_error(&o.op, 602, "Invalid mode");
    out.push_back(encode(o.op));
  }
  return out;
}

TEST(Cimd2Codec, FramesAreByteExact)
{
  struct {
    const char *what;
    std::string got;
    std::string want;
  } cases[] = {
      {"ALIVE 7", fixtures()[0], frame("40:007\t")},
      {"LOGIN", fixtures()[1], frame("01:001\t010:foo\t011:bar\t")},
      {"SUBMIT: DCS always, VPREL above -1, STATUSREPORTREQ above 0", fixtures()[2],
       frame("03:003\t021:456\t023:123\t030:0\t033:hi\t050:167\t056:62\t")},
      {"SUBMIT_MESSAGE_RESP", fixtures()[3], frame("53:003\t021:456\t060:261214063000\t")},
      {"DELIVER_STATUS_REPORT writes its codes always", fixtures()[4],
       frame("23:005\t021:456\t060:261214063000\t061:4\t062:0\t063:261214063100\t")},
      {"error response", fixtures()[5], frame("56:009\t900:602\t901:Invalid mode\t")},
  };
  for (const auto &k : cases)
    EXPECT_EQ(k.got, k.want) << k.what;

  // The same ALIVE in the text framing: no padding, no checksum, CR LF.
  Op alive;
  alive.op.header = {7, CIMD2_OP_ALIVE};
  EXPECT_EQ(encode(alive.op, SUBPROTOCOL_SMSCI), "<40:7\t\r\n");
  alive.op.header.trn = 256;
  EXPECT_EQ(encode(alive.op, SUBPROTOCOL_SMSCI), "<40:256\t\r\n");
}

TEST(Cimd2Codec, AbsentAndAlwaysWrittenIntegers)
{
  Op dr;
  dr.op.header = {2, CIMD2_OP_DELIVERY_REQUEST};
  EXPECT_EQ(encode(dr.op), frame("05:002\t068:-1\t")) << "DLRMODE is written even at -1";
  Op count;
  count.op.header = {2, CIMD2_OP_DELIVERY_REQUEST_RESP};
  EXPECT_EQ(encode(count.op), frame("55:002\t066:0\t"));
  Op enq;
  enq.op.header = {4, CIMD2_OP_ENQUIRE_MESSAGE_STATUS_RESP};
  set(&enq.op.field_destaddr, "1");
  EXPECT_EQ(encode(enq.op), frame("54:004\t021:1\t")) << "STATUSCODE -1 and empty texts are left out";
  Op logout;
  logout.op.header = {6, CIMD2_OP_LOGOUT};
  set(&logout.op.field_destaddr, "1");
  EXPECT_EQ(encode(logout.op), frame("02:006\t")) << "operations outside the table carry no parameters";
}

TEST(Cimd2Codec, ReaderAcceptsAndRefuses)
{
  struct {
    const char *what;
    std::string wire;
    bool smsci;
    int rc;
  } cases[] = {
      {"right checksum", frame("40:007\t"), false, 0},
      {"wrong checksum", "\x02" "40:007\t00\x03", false, 0},
      {"no checksum", "\x02" "40:007\t\x03", false, 0},
      {"checksum only after a parameter", "\x02" "53:003\t021:456\t3F\x03", false, 0},
      {"no value byte in more than two bytes", "\x02" "53:003\t021:\t12\x03", false, -1},
      {"no value byte on SMSCI", "<53:3\t021:\t12\r\n", true, 0},
      {"last parameter without TAB", "\x02" "53:003\t021:123\x03", false, 0},
      {"last parameter without TAB, empty", "\x02" "53:003\t021:456\t060:\x03", false, -1},
      {"letters in the packet number", "\x02" "40:0a7\t\x03", false, -1},
      {"letters in the operation code", "\x02" "4x:007\t\x03", false, -1},
      {"SMSCI letters in the packet number", "<40:7a\t\r\n", true, -1},
      {"SMSCI without packet number", "<40\t\r\n", true, 0},
      {"garbage in a key", "\x02" "53:003\t02!:1\t\x03", false, -1},
      {"endless key digits", "\x02" "53:003\t" + std::string(40, '1') + ":1\t\x03", false, -1},
  };
  for (const auto &k : cases) {
    Op r;
    EXPECT_EQ(parse(r, k.wire, k.smsci), k.rc) << k.what;
  }
}

TEST(Cimd2Codec, ReaderFillsMembersAndTheOptionList)
{
  Op r;
  std::string wire = "\x02" "03:123\t021:456\t056:63\t999:x\t999:y\t066:5\t033:a_Oa\t052:-3\t";
  wire += "C0\x03";
  ASSERT_EQ(parse(r, wire, false), 0);
  EXPECT_EQ(r.op.header.operation, CIMD2_OP_SUBMIT_MESSAGE);
  EXPECT_EQ(r.op.header.trn, 123);
  EXPECT_STREQ(vbuf_notnull(&r.op.field_destaddr), "456");
  EXPECT_EQ(r.op.field_status_report_req, 63);
  EXPECT_EQ(r.op.field_protocolid, -3);
  EXPECT_STREQ(vbuf_notnull(&r.op.field_userdata), "a_Oa") << "the codec keeps the character form";
  EXPECT_EQ(r.op.field_messagecount, 0) << "MESSAGECOUNT read goes to the option list";
  EXPECT_STREQ(yrp_oh_get(r.op.oh, CIMD2_FIELD_MESSAGECOUNT), "5");
  int kept = 0;
  for (int i = 0; i < r.op.oh->noptions; i++)
    kept += r.op.oh->options[i]->key == 999;
  EXPECT_EQ(kept, 2) << "a repeated unknown parameter is kept twice";
  // Absent integers stay at -1 where the writer checks for it.
  EXPECT_EQ(r.op.field_cancelmode, -1);
  EXPECT_EQ(r.op.field_statuscode, -1);
}

// An SMSCI operation code is any decimal number; one beyond the table is
// kept as read and named UNKNOWN (found by the fuzz target).
TEST(Cimd2Codec, SmsciCodeBeyondTheTable)
{
  Op r;
  ASSERT_EQ(parse(r, "<4123:5\t021:1\t\r\n", true), 0);
  EXPECT_EQ((int)r.op.header.operation, 4123);
  EXPECT_STREQ(cimd2_opname(r.op.header.operation), "UNKNOWN");
  EXPECT_EQ(encode(r.op, SUBPROTOCOL_SMSCI), "<4123:5\t\r\n");
}

TEST(Cimd2Codec, RoundTripBothFramings)
{
  for (int sub : {(int)SUBPROTOCOL_DEFAULT, (int)SUBPROTOCOL_SMSCI}) {
    Op o;
    o.op.header = {42, CIMD2_OP_SUBMIT_MESSAGE};
    set(&o.op.field_destaddr, "4912345");
    set(&o.op.field_origaddr_alphanum, "Shop");
    set(&o.op.field_udh, "050003010201");
    set(&o.op.field_userdata, "_XXe 5 _Oa");
    o.op.field_dcs = 0;
    o.op.field_vprel = 10;
    o.op.field_protocolid = 0;
    o.op.field_deltimerel = 3;
    o.op.field_replypath = 1;
    o.op.field_status_report_req = 63;
    o.op.field_tariff_class = 2;
    o.op.field_service_description = 0;
    o.op.field_priority = 1;
    std::string first = encode(o.op, sub);
    Op back;
    ASSERT_EQ(parse(back, first, sub == SUBPROTOCOL_SMSCI), 0) << first;
    EXPECT_EQ(encode(back.op, sub), first);
  }
}

TEST(Cimd2Codec, NamesAndErrors)
{
  EXPECT_STREQ(cimd2_opname(CIMD2_OP_DELIVER_STATUS_REPORT_RESPONSE), "DELIVER_STATUS_REPORT_RESPONSE");
  EXPECT_STREQ(cimd2_opname(7), "UNKNOWN");
  EXPECT_STREQ(cimd2_fieldname(CIMD2_FIELD_ORIGADDRALPHANUM), "ORIGADDRALPHANUM");
  EXPECT_EQ(cimd2_fieldname(999), nullptr);
  Op o;
  cimd2_add_error(&o.op, 100, "Invalid login");
  EXPECT_EQ(o.op.field_errorcode, 100);
  EXPECT_STREQ(vbuf_notnull(&o.op.field_errortext), "Invalid login");
}

std::string to_text(const std::string &gsm, int smsci = 0)
{
  vbuf_t out;
  vbuf_init0(&out);
  cimd2_gsm_to_text(gsm.data(), (int)gsm.size(), &out, smsci);
  std::string s(vbuf_notnull(&out), out.len);
  vbuf_freeptr(&out);
  return s;
}

std::string to_gsm(const std::string &text)
{
  vbuf_t out;
  vbuf_init0(&out);
  cimd2_text_to_gsm(text.data(), (int)text.size(), &out);
  std::string s(out.ptr != nullptr ? out.ptr : "", out.len);
  vbuf_freeptr(&out);
  return s;
}

// GSM text goes out in the CIMD2 character form: no code of the alphabet
// may become a byte that ends a parameter or a frame.
TEST(Cimd2Codec, CharacterForm)
{
  struct {
    const char *what;
    std::string gsm;
    std::string text;
  } cases[] = {
      {"plain ASCII", "Hello 123", "Hello 123"},
      {"@ is NUL in GSM", std::string("a\0b", 3), "a_Oab"},
      {"$ is STX in GSM", "\x02", "$"},
      {"yen is ETX in GSM", "\x03", "_Y-"},
      {"underscore", "\x11", "_--"},
      {"quote", "\"", "_qq"},
      {"pound e-grave e-acute", "\x01\x04\x05", "_L-_e`_e'"},
      {"Greek", "\x10\x12\x13\x14\x15\x16\x17\x18\x19\x1A", "_gd_gf_gg_gl_go_gp_gi_gs_gt_gx"},
      {"Nordic", "\x0B\x0C\x0E\x0F\x1C\x1D", "_O/_o/_A*_a*_AE_ae"},
      {"German", "\x5B\x5C\x5E\x7B\x7C\x7E\x1E", "_A\"_O\"_U\"_a\"_o\"_u\"_ss"},
      {"Spanish", "\x5D\x7D\x40\x60\x7F\x09", "_N~_n~_!!_??_a`_C,"},
      {"currency and section", "\x24\x5F\x1F", "_ox_so_E'"},
      {"euro through the escape", "\x1B\x65", "_XXe"},
      {"escaped brace", "\x1B\x28", "_XX("},
      {"line feed stays", "a\nb", "a\nb"},
  };
  for (const auto &k : cases) {
    EXPECT_EQ(to_text(k.gsm), k.text) << k.what;
    EXPECT_EQ(to_gsm(k.text), k.gsm) << k.what;
  }
  // Every code of the alphabet comes back as it went, and the form holds
  // no TAB, STX or ETX.
  std::string all;
  for (int code = 0; code < 128; code++)
    all += (char)code;
  std::string text = to_text(all);
  EXPECT_EQ(text.find_first_of(std::string("\t\x02\x03", 3)), std::string::npos);
  EXPECT_EQ(to_gsm(text), all);
  // SMSCI frames end at CR: a CR in the text is written as a blank.
  EXPECT_EQ(to_text("a\rb", 1), "a b");
  EXPECT_EQ(to_text("a\rb", 0), "a\rb");
  // Raw ASCII a peer sends without combinations is read as the character
  // it shows; an unknown combination is read as its characters.
  EXPECT_EQ(to_gsm("@$_{"), std::string("\x00\x02\x11\x1B\x28", 5));
  EXPECT_EQ(to_gsm("_zz"), std::string("\x11zz"));
}

/* An IPv4 TCP segment carrying payload from 127.0.0.1:sport to port
 * 9971 (the TCP checksum is left 0; tshark does not check it). */
quztest::Packet tcp_packet(uint16_t sport, const std::string &payload)
{
  return quztest::tcp_packet(sport, 9971, 1, quztest::Packet(payload.begin(), payload.end()));
}

// Wireshark's CIMD dissector reads every frame we write as the fields we
// meant, with a valid checksum and nothing malformed.
TEST(Cimd2Codec, TsharkDecodesOurFrames)
{
  ASSERT_TRUE(quztest::have_tshark()) << "tshark is needed";
  std::vector<quztest::Packet> packets;
  uint16_t port = 40000;
  for (const auto &f : fixtures())
    packets.push_back(tcp_packet(port++, f));
  std::string out = quztest::tshark_run(quztest::LINKTYPE_RAW, packets, "-d tcp.port==9971,cimd -V");
  ASSERT_FALSE(out.empty());
  EXPECT_EQ(out.find("Malformed"), std::string::npos) << out;
  EXPECT_EQ(out.find("Expert Info (Error"), std::string::npos) << out;
  EXPECT_EQ(out.find("incorrect"), std::string::npos) << out;
  const char *expected[] = {
      "Operation Code: 40",        "Packet Number: 7",  "User Identity: foo", "Password: bar",
      "Destination Address: 456",  "Originating Address: 123", "User Data: hi",
      "Validity Period Relative: 167", "Status Report Request: 62", "Status Code:  delivery successful (4)",
      "Status Error Code: Unknown (0)", "Service Center Time Stamp: 261214063000",
      "Error Code Description: Incorrect mode parameter usage (602)", "Error Text: Invalid mode",
  };
  for (const char *e : expected)
    EXPECT_NE(out.find(e), std::string::npos) << "missing `" << e << "'\n" << out;
  // The dissector shows the checksum it read; each is the sum we define,
  // computed here from the bytes before it.
  for (const auto &f : fixtures()) {
    unsigned sum = 0;
    for (size_t i = 0; i + 3 < f.size(); i++)
      sum += (unsigned char)f[i];
    char want[32];
    snprintf(want, sizeof want, "Checksum: 0x%02x", sum % 256);
    EXPECT_NE(out.find(want), std::string::npos) << want;
  }
}

// Operations outside the parameter table are their header alone, also
// when the record holds an error code and text: the answers to LOGOUT,
// SET, GET and ALIVE, and the general error. Wireshark reads each as an
// operation without parameters. The answer to a status report carries its
// refusal, and Wireshark reads the error code and text.
TEST(Cimd2Codec, OperationsOutsideTheTableCarryNoErrorButAStatusReportsAnswerDoes)
{
  ASSERT_TRUE(quztest::have_tshark()) << "tshark is needed";
  struct {
    int code;
    const char *name;
  } cases[] = {
      {CIMD2_OP_LOGOUT_RESP, "52"},
      {CIMD2_OP_SET_RESP, "58"},
      {CIMD2_OP_GET_RESP, "59"},
      {CIMD2_OP_ALIVE_RESPONSE, "90"},
      {CIMD2_OP_GENERAL_ERROR_RESPONSE, "98"},
  };
  std::vector<quztest::Packet> packets;
  uint16_t port = 41000;
  for (const auto &k : cases) {
    Op o;
    o.op.header = {11, (cimd2_op_no_t)k.code};
    cimd2_add_error(&o.op, 1, "Unexpected operation");
    std::string wire = encode(o.op);
    EXPECT_EQ(wire, frame(std::string(k.name) + ":011\t")) << k.name;
    EXPECT_EQ(encode(o.op, SUBPROTOCOL_SMSCI), "<" + std::string(k.name) + ":11\t\r\n") << k.name;
    packets.push_back(tcp_packet(port++, wire));
  }
  std::string out = quztest::tshark_run(quztest::LINKTYPE_RAW, packets, "-d tcp.port==9971,cimd -V");
  ASSERT_FALSE(out.empty());
  EXPECT_EQ(out.find("Malformed"), std::string::npos) << out;
  EXPECT_EQ(out.find("Error Code"), std::string::npos) << out;
  EXPECT_EQ(out.find("Error Text"), std::string::npos) << out;
  for (const auto &k : cases)
    EXPECT_NE(out.find(std::string("Operation Code: ") + k.name), std::string::npos) << k.name << "\n" << out;

  Op refused;
  refused.op.header = {11, CIMD2_OP_DELIVER_STATUS_REPORT_RESPONSE};
  cimd2_add_error(&refused.op, 1, "Delivery reports not accepted");
  std::string wire = encode(refused.op);
  EXPECT_EQ(wire, frame("73:011\t900:1\t901:Delivery reports not accepted\t"));
  EXPECT_EQ(encode(refused.op, SUBPROTOCOL_SMSCI), "<73:11\t900:1\t901:Delivery reports not accepted\t\r\n");
  Op accepted;
  accepted.op.header = {12, CIMD2_OP_DELIVER_STATUS_REPORT_RESPONSE};
  EXPECT_EQ(encode(accepted.op), frame("73:012\t"));
  out = quztest::tshark_run(quztest::LINKTYPE_RAW, {tcp_packet(42000, wire)}, "-d tcp.port==9971,cimd -V");
  EXPECT_EQ(out.find("Malformed"), std::string::npos) << out;
  EXPECT_NE(out.find("Operation Code: 73"), std::string::npos) << out;
  EXPECT_NE(out.find("Error Code"), std::string::npos) << out;
  EXPECT_NE(out.find("Delivery reports not accepted"), std::string::npos) << out;
}

} // namespace
