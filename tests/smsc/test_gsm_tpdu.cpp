/*
 * test_gsm_tpdu.cpp - septet packing, semi-octets and the SMS TPDU codec:
 * byte-exact fixtures, round trips, Wireshark's GSM SMS dissector as the
 * independent reader of what we encode, and the refusal of PDUs that claim
 * more than they carry.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "connector.h"
#include "gsm.h"
#include "gsm_pdu_peer.h"
#include "hex.h"
#include "pcapng.h"
#include "queuetype.h"
#include "registry_fixture.h"
#include "udh.h"
#include "xstring.h"
#include "yrp.h"

namespace {

using quztest::unhex;

std::string str(const vbuf_t *v)
{
  return std::string(v->ptr != nullptr ? v->ptr : "", v->len);
}

class GsmTpdu : public quztest::RegistryTest {
protected:
  void SetUp() override
  {
    connector_init();
    c_ = connector_create("modem");
    cc_ = connectorchild_create(c_, 0);
    vbuf_init0(&buf_);
  }
  void TearDown() override
  {
    vbuf_freeptr(&buf_);
    connectorchild_destroy(cc_);
    connector_free(c_);
  }

  // Encodes one SMS-SUBMIT for destination and text; "" when refused.
  std::string submit(const char *dest, int charcode, const std::string &text, udh_t *udh = nullptr,
                     int replypath = 0)
  {
    QE *qe = qe_create();
    qe_option_replaceint(qe, YRP_KEY_DESTADDRTON, 1);
    qe_option_replaceint(qe, YRP_KEY_DESTADDRNPI, 1);
    if (replypath != 0)
      qe_option_replaceint(qe, YRP_KEY_REPLYPATH, 1);
    vbuf_t out;
    vbuf_init0(&out);
    connectorthread_t *ct = connectorthread_create(cc_, CT_ROLE_SENDER);
    int n = gsm_encodepdu(&out, ct, qe, charcode, udh, dest, text.data(), (int)text.size());
    std::string s = n < 0 ? "" : str(&out);
    if (n >= 0) {
      EXPECT_EQ(n, (int)out.len);
    }
    connectorthread_free(ct);
    vbuf_freeptr(&out);
    qe_free2(qe, 0);
    return s;
  }

  connector_t *c_ = nullptr;
  connectorchild_t *cc_ = nullptr;
  vbuf_t buf_;
};

/* ---- septets ---- */

TEST_F(GsmTpdu, SeptetPackingTable)
{
  struct {
    const char *text;
    int fill;
    const char *hex;
    int semioctets;
  } cases[] = {
      {"hello", 0, "E8329BFD06", 9},
      {"hellohel", 0, "E8329BFD4697D9", 14}, // eight septets fill seven octets exactly
      {"hello", 1, "D06536FB0D", 9},       // one fill bit behind a 6-octet header
      {"A", 0, "41", 2},
      {"", 0, "", 0},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.text);
    int len = (int)strlen(c.text);
    char out[64];
    EXPECT_EQ(gsm_encode(c.text, out, len, c.fill), c.semioctets);
    EXPECT_STREQ(out, c.hex);
    unsigned char raw[32];
    int octets = gsm_encode2(c.text, raw, len, c.fill);
    EXPECT_EQ(octets, GSM_PACKED_OCTETS(len, c.fill));
    EXPECT_EQ(std::vector<uint8_t>(raw, raw + octets), unhex(c.hex));

    // And back, from hex text and from raw octets.
    char back[64];
    EXPECT_EQ(gsm_decode(out, (int)strlen(out), back, sizeof back, len, c.fill), len);
    EXPECT_STREQ(back, c.text);
    EXPECT_EQ(gsm_decode2(raw, octets, back, sizeof back, len, c.fill), len);
    EXPECT_STREQ(back, c.text);
  }
  char out[8];
  EXPECT_EQ(gsm_encode(nullptr, out, 3, 0), 0);
  EXPECT_STREQ(out, "");
}

// The unpackers never read past the input nor write past the output: a
// septet count the input cannot hold, or an output too small for it, is
// refused.
TEST_F(GsmTpdu, SeptetDecodersStayInsideTheirBuffers)
{
  struct {
    const char *hex;
    int inlen;   // characters of hex given
    int outsize;
    int count;
    int fill;
    int expected;
  } cases[] = {
      {"E8329BFD06", 10, 16, 5, 0, 5},
      {"E8329BFD06", 10, 16, 6, 0, -1}, // a sixth septet needs a sixth octet
      {"E8329BFD06", 8, 16, 5, 0, -1},  // input cut inside the last septet
      {"E8329BFD06", 10, 5, 5, 0, -1},  // no room for the NUL
      {"E8329BFD06", 10, 6, 5, 0, 5},
      {"E8329BFD06", 10, 16, 5, 6, -1}, // fill bits push the last septet out
      {"E8329BFD06", 10, 16, 0, 0, 0},
      {"E8329BFD06", 10, 16, -3, 0, 0},
      {"E8329BFD06", 0, 16, 1, 0, -1},
      {"", 0, 16, 0x7FFFFFFF, 0, -1}, // an absurd count
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(std::to_string(c.inlen) + "/" + std::to_string(c.outsize) + "/" + std::to_string(c.count));
    // Copies of exactly the given sizes, so that the sanitizer sees any
    // access beyond them.
    std::vector<char> in(c.hex, c.hex + c.inlen);
    std::vector<char> out((size_t)c.outsize);
    EXPECT_EQ(gsm_decode(in.data(), c.inlen, out.data(), c.outsize, c.count, c.fill), c.expected);
    std::vector<uint8_t> raw = unhex(std::string(c.hex, (size_t)c.inlen));
    EXPECT_EQ(gsm_decode2(raw.data(), (int)raw.size(), out.data(), c.outsize, c.count, c.fill), c.expected);
  }
}

/* ---- hex and semi-octets ---- */

TEST_F(GsmTpdu, HexAndSemiOctets)
{
  EXPECT_EQ(get_octet_val("A7"), 0xA7);
  EXPECT_EQ(get_octet_val("a7"), 0xA7);
  EXPECT_EQ(get_octet_val("09"), 9);

  struct {
    const char *in;
    int inlen;
    const char *out;
  } pairs[] = {
      {"12", 2, "21"}, {"5", 1, "F5"}, {"F5", 2, "5"}, {"f5", 2, "5"}, {"1F", 2, "F1"}, {"", 0, ""},
  };
  for (const auto &p : pairs) {
    char out[3];
    int n = get_octet_str_swapped(p.in, p.inlen, out);
    EXPECT_STREQ(out, p.out) << p.in;
    EXPECT_EQ(n, (int)strlen(p.out)) << p.in;
  }

  EXPECT_EQ(gsm_encode_tonnpi(1, 1), 0x91);
  EXPECT_EQ(gsm_encode_tonnpi(-1, -1), 0x80);
  EXPECT_EQ(gsm_encode_tonnpi(5, 0), 0xD0);
  EXPECT_EQ(gsm_encode_tonnpi(9, 0x1F), 0x80 + 0x10 + 0x0F); // each value kept to its bits

  gsm_encode_address(&buf_, "12345", 1, 1);
  EXPECT_EQ(str(&buf_), "05912143F5");
  vbuf_t other;
  vbuf_init0(&other);
  gsm_encode_address(&other, "4912345678", 1, 1);
  EXPECT_EQ(str(&other), "0A919421436587");
  vbuf_freeptr(&other);
}

/* ---- SMS-SUBMIT ---- */

TEST_F(GsmTpdu, SubmitFixtures)
{
  // First octet 11, MR 00, DA 12345 international/ISDN, PID 00, DCS 00,
  // VP A7, UDL 5, "hello" packed.
  EXPECT_EQ(submit("12345", CHARCODE_GSM7, "hello"), "110005912143F50000A705E8329BFD06");
  EXPECT_EQ(submit("12345", CHARCODE_8BIT, std::string("\x01\xFF", 2)), "110005912143F500F5A70201FF");
  EXPECT_EQ(submit("12345", CHARCODE_UCS2, std::string("\x00\x41", 2)), "110005912143F50008A7020041");

  // Headers: 10 septets behind a 6-octet header are 17 septets with one fill
  // bit; behind a 7-octet header 18 septets and no fill bits.
  udh_t *u = udh_create(0);
  u->concatref = 42;
  u->concatmax = 2;
  u->concatseq = 1;
  std::string pdu = submit("12345", CHARCODE_GSM7, "hellohello", u);
  ASSERT_GT(pdu.size(), 30u);
  EXPECT_EQ(pdu.substr(0, 2), "51");
  EXPECT_EQ(pdu.substr(20, 2 + 12), "11" "0500032A0201");
  char packed[64];
  gsm_encode("hellohello", packed, 10, 1);
  EXPECT_EQ(pdu.substr(34), packed);

  u->concatref = 300;
  pdu = submit("12345", CHARCODE_GSM7, "hellohello", u);
  EXPECT_EQ(pdu.substr(20, 2 + 14), "12" "060804012C0201");
  gsm_encode("hellohello", packed, 10, 0);
  EXPECT_EQ(pdu.substr(36), packed);

  // Reply path and a header: D1.
  EXPECT_EQ(submit("12345", CHARCODE_GSM7, "x", u, 1).substr(0, 2), "D1");
  EXPECT_EQ(submit("12345", CHARCODE_GSM7, "x", nullptr, 1).substr(0, 2), "91");
  udh_free(u);
}

TEST_F(GsmTpdu, SubmitThatDoesNotFitOneTpduIsRefused)
{
  struct {
    int charcode;
    int len;
    bool fits;
  } cases[] = {
      {CHARCODE_GSM7, 160, true}, {CHARCODE_GSM7, 161, false}, {CHARCODE_8BIT, 140, true},
      {CHARCODE_8BIT, 141, false}, {CHARCODE_UCS2, 140, true}, {CHARCODE_UCS2, 142, false},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(std::to_string(c.charcode) + "/" + std::to_string(c.len));
    std::string pdu = submit("12345", c.charcode, std::string((size_t)c.len, 'a'));
    EXPECT_EQ(!pdu.empty(), c.fits);
  }
  // Nothing is appended for a refused message.
  QE *qe = qe_create();
  std::string big(200, 'a');
  vbuf_append(&buf_, "AT");
  EXPECT_EQ(gsm_encodepdu(&buf_, nullptr, qe, CHARCODE_8BIT, nullptr, "1", big.data(), 200), -1);
  EXPECT_EQ(str(&buf_), "AT");
  qe_free2(qe, 0);
}

TEST_F(GsmTpdu, EncodeWholeEntry)
{
  QE *qe = qe_create();
  qe_option_replace(qe, YRP_KEY_DESTADDR, "12345");
  qe_option_replace(qe, YRP_KEY_MESSAGE, "hello");
  qe_option_replaceint(qe, YRP_KEY_CHARCODE, CHARCODE_GSM7);
  qe_option_replaceint(qe, YRP_KEY_DESTADDRTON, 1);
  qe_option_replaceint(qe, YRP_KEY_DESTADDRNPI, 1);
  int n = gsm_encode_qe(&buf_, cc_, qe);
  EXPECT_EQ(str(&buf_), "110005912143F50000A705E8329BFD06");
  EXPECT_EQ(n, (int)buf_.len);
  qe_free2(qe, 0);
}

/* ---- against Wireshark's GSM SMS dissector ---- */

// Decodes one TPDU (no service-centre address) with tshark; the fields
// come back ';'-separated after the expert severity.
std::string tshark_tpdu(const std::string &hexpdu, const std::string &fields)
{
  // Inbound: towards the message centre, where MTI 1 is an SMS-SUBMIT.
  return quztest::tshark_run_directed(quztest::LINKTYPE_USER0, quztest::PacketDirection::Inbound, {unhex(hexpdu)},
                             "-o 'uat:user_dlts:\"User 0 (DLT=147)\",\"gsm_sms\",\"0\",\"\",\"0\",\"\"'"
                             " -T fields -E separator=';' -E occurrence=f -e _ws.expert.severity " +
                                 fields);
}

TEST_F(GsmTpdu, SubmitDecodesInWireshark)
{
  ASSERT_TRUE(quztest::have_tshark()) << "tshark not installed (scripts/deps.sh installs it)";
  udh_t *ports = udh_create(0);
  ports->port_tag = 5;
  ports->destport = 16000; // no dissector of its own: the body stays plain data
  ports->sourceport = 16001;
  udh_t *concat = udh_create(0);
  concat->concatref = 7;
  concat->concatmax = 2;
  concat->concatseq = 1;
  struct {
    const char *name;
    int charcode;
    std::string text;
    udh_t *udh;
    const char *expect; // severity;mti;da;dcs;udl;udhi;text
  } cases[] = {
      {"7-bit", CHARCODE_GSM7, "hello world", nullptr, ";1;4912345678;0;11;0;hello world"},
      {"7-bit with ports", CHARCODE_GSM7, "hello", ports, ";1;4912345678;0;13;1;hello"},
      {"7-bit with concatenation", CHARCODE_GSM7, "hellohello", concat, ";1;4912345678;0;17;1;hellohello"},
      {"8-bit with ports", CHARCODE_8BIT, "data", ports, ";1;4912345678;245;11;1;"},
      {"UCS-2", CHARCODE_UCS2, std::string("\x00h\x00i\x20\xAC", 6), nullptr, ";1;4912345678;8;6;0;hi\xE2\x82\xAC"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    std::string pdu = submit("4912345678", c.charcode, c.text, c.udh);
    ASSERT_FALSE(pdu.empty());
    SCOPED_TRACE(pdu);
    std::string out = tshark_tpdu(pdu, "-e gsm_sms.tp-mti -e gsm_sms.tp-da -e gsm_sms.tp-dcs "
                                       "-e gsm_sms.tp.user_data_length -e gsm_sms.tp-udhi -e gsm_sms.sms_text");
    EXPECT_EQ(out, c.expect);
  }
  // The header elements as the dissector reads them.
  std::string out = tshark_tpdu(submit("4912345678", CHARCODE_GSM7, "hello", ports),
                                "-e gsm_sms.destination_port -e gsm_sms.originator_port");
  EXPECT_EQ(out, ";16000;16001");
  udh_free(ports);
  udh_free(concat);
}

/* ---- received PDUs ---- */

TEST_F(GsmTpdu, SubmitRoundTrip)
{
  connector_setflags(c_, 2, CONNF3_GSMNOSCA_IN);
  udh_t *u = udh_create(0);
  u->concatref = 42;
  u->concatmax = 3;
  u->concatseq = 2;
  struct {
    int charcode;
    std::string text;
    udh_t *udh;
  } cases[] = {
      {CHARCODE_GSM7, "hello", nullptr},
      {CHARCODE_GSM7, "hellohello", u},
      {CHARCODE_8BIT, std::string("\x00\x01\xFE", 3), u},
      {CHARCODE_UCS2, std::string("\x00h\x00i", 4), nullptr},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.charcode);
    std::string pdu = submit("4912345678", c.charcode, c.text, c.udh);
    QE *qe = qe_create();
    ASSERT_EQ(gsm_unpack_tpdu_into(cc_, qe, pdu.data(), (int)pdu.size()), 0);
    EXPECT_STREQ(qe_option_get(qe, YRP_KEY_DESTADDR), "4912345678");
    EXPECT_EQ(qe_option_getint(qe, YRP_KEY_DESTADDRTON, -1), 1);
    EXPECT_EQ(qe_option_getint(qe, YRP_KEY_DESTADDRNPI, -1), 1);
    if (c.charcode != CHARCODE_GSM7) {
      EXPECT_EQ(qe_option_getint(qe, YRP_KEY_CHARCODE, -1), c.charcode);
    }
    int len = 0;
    const char *msg = qe_option_get2(qe, YRP_KEY_MESSAGE, &len);
    EXPECT_EQ(std::string(msg != nullptr ? msg : "", (size_t)len), c.text);
    if (c.udh != nullptr) {
      ASSERT_NE(qe->udh, nullptr);
      EXPECT_EQ(qe->udh->concatref, 42);
      EXPECT_EQ(qe->udh->concatmax, 3);
      EXPECT_EQ(qe->udh->concatseq, 2);
    } else {
      EXPECT_EQ(qe->udh, nullptr);
    }
    // And encoded again, the same bytes.
    EXPECT_EQ(submit("4912345678", c.charcode, std::string(msg, (size_t)len), qe->udh), pdu);
    qe_free2(qe, 0);
  }
  udh_free(u);
}

TEST_F(GsmTpdu, DeliverWithServiceCentreAddress)
{
  // SCA 07 91 (six digit octets), first octet 24 (DELIVER, status report
  // indication), OA 11 digits, PID, DCS 00, SCTS, UDL 5, "hello".
  const std::string pdu = "07919471000000F0" "24" "0B919421436587F9" "00" "00" "52108141000040"
                          "05" "E8329BFD06";
  // The modem's own number is the destination; the PDU does not carry it.
  QE *qe = qe_create();
  qe_option_replace(qe, YRP_KEY_DESTADDR, "4444");
  ASSERT_EQ(gsm_unpack_tpdu_into(cc_, qe, pdu.data(), (int)pdu.size()), 0);
  EXPECT_STREQ(qe_option_get(qe, YRP_KEY_SOURCEADDR), "49123456789");
  EXPECT_STREQ(qe_option_get(qe, YRP_KEY_DESTADDR), "4444");
  EXPECT_EQ(qe_option_getint(qe, YRP_KEY_SOURCEADDRTON, -1), 1);
  EXPECT_EQ(qe_option_getint(qe, YRP_KEY_DLR, 0), 1);
  EXPECT_STREQ(qe_option_get(qe, YRP_KEY_MESSAGE), "hello");
  qe_free2(qe, 0);

  // Without the service centre address the same PDU is read from its 17th
  // character on by a GSMNOSCA_IN connector.
  connector_setflags(c_, 2, CONNF3_GSMNOSCA_IN);
  qe = qe_create();
  ASSERT_EQ(gsm_unpack_tpdu_into(cc_, qe, pdu.data() + 16, (int)pdu.size() - 16), 0);
  EXPECT_STREQ(qe_option_get(qe, YRP_KEY_MESSAGE), "hello");
  qe_free2(qe, 0);
}

// An alphanumeric originator (TON 5) is GSM 7-bit packed text whose
// length counts semi-octets: read as such and given on in Latin-1, as
// node-pdu writes it and Wireshark reads it.
TEST_F(GsmTpdu, AlphanumericOriginator)
{
  ASSERT_TRUE(quztest::have_tshark()) << "tshark not installed (scripts/deps.sh installs it)";
  struct {
    const char *sender;
    const char *latin1; // what the entry holds
  } cases[] = {
      {"Quz Info", "Quz Info"},
      {"Shop@Home", "Shop@Home"},          // '@' and '_' have GSM codes of their own
      {"My_Bank", "My_Bank"},
      {"Caf\xC3\xA9 Bar", "Caf\xE9 Bar"}, // UTF-8 to node-pdu, Latin-1 here
      {"ABCDEFG", "ABCDEFG"},              // seven characters fill 49 bits: 13 semi-octets
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.latin1);
    std::vector<std::string> pdus = quztest::node_pdu_deliver(QUZ_SOURCE_DIR, c.sender, "hello");
    ASSERT_EQ(pdus.size(), 1u);
    QE *qe = qe_create();
    qe_option_replace(qe, YRP_KEY_DESTADDR, "4444");
    ASSERT_EQ(gsm_unpack_tpdu_into(cc_, qe, pdus[0].data(), (int)pdus[0].size()), 0) << pdus[0];
    EXPECT_STREQ(qe_option_get(qe, YRP_KEY_SOURCEADDR), c.latin1);
    EXPECT_EQ(qe_option_getint(qe, YRP_KEY_SOURCEADDRTON, -1), 5);
    EXPECT_STREQ(qe_option_get(qe, YRP_KEY_MESSAGE), "hello");
    qe_free2(qe, 0);
    // Wireshark reads the same sender from the TPDU (behind the "00" of an
    // empty service-centre address).
    std::string out = quztest::tshark_run_directed(
        quztest::LINKTYPE_USER0, quztest::PacketDirection::Outbound, {unhex(pdus[0].substr(2))},
        "-o 'uat:user_dlts:\"User 0 (DLT=147)\",\"gsm_sms\",\"0\",\"\",\"0\",\"\"'"
        " -T fields -E separator=';' -E occurrence=f -e _ws.expert.severity -e gsm_sms.tp-mti"
        " -e gsm_sms.tp-oa -e gsm_sms.sms_text");
    EXPECT_EQ(out, std::string(";0;") + c.sender + ";hello");
  }
  // A numeric originator still reads as digits.
  std::vector<std::string> pdus = quztest::node_pdu_deliver(QUZ_SOURCE_DIR, "+4912345678", "hi");
  ASSERT_EQ(pdus.size(), 1u);
  QE *qe = qe_create();
  qe_option_replace(qe, YRP_KEY_DESTADDR, "4444");
  ASSERT_EQ(gsm_unpack_tpdu_into(cc_, qe, pdus[0].data(), (int)pdus[0].size()), 0);
  EXPECT_STREQ(qe_option_get(qe, YRP_KEY_SOURCEADDR), "4912345678");
  qe_free2(qe, 0);
  // A cut alphanumeric originator is refused like any other cut.
  qe = qe_create();
  const std::string cut = "00" "24" "0ED0D1BA1E9474";
  EXPECT_EQ(gsm_unpack_tpdu_into(cc_, qe, cut.data(), (int)cut.size()), -1);
  qe_free2(qe, 0);
}

// Received 7-bit text is in the GSM alphabet ("@" is code 0, "£" 1, "é"
// 5, "{" an escape): the entry is marked GSM, as the other drivers mark
// such text, so that it is converted on its way out; never GSM codes under
// the Latin-1 reading of an unmarked entry. node-pdu writes one PDU (it
// sends "é" as UCS-2, so the other, "@", "£" and "é" packed by hand, is
// read by node-pdu to check it).
TEST_F(GsmTpdu, ReceivedGsmTextIsMarkedGsm)
{
  std::vector<std::string> theirs = quztest::node_pdu_deliver(QUZ_SOURCE_DIR, "+4912345678", "@ \xC2\xA3 $ _ {");
  ASSERT_EQ(theirs.size(), 1u);
  const std::string byhand = "00" "04" "0A919421436587" "00" "00" "62215280758500" "03" "804001";
  std::vector<quztest::PduInfo> read = quztest::node_pdu_parse(QUZ_SOURCE_DIR, {byhand});
  ASSERT_EQ(read.size(), 1u);
  ASSERT_TRUE(read[0].ok) << read[0].error;
  ASSERT_EQ(read[0].text, "@\xC2\xA3\xC3\xA9");
  struct {
    std::string pdu;
    std::string message; // GSM codes
    std::string latin1;  // and what they read as in Latin-1
  } cases[] = {
      {theirs[0], std::string("\x00 \x01 \x02 \x11 \x1B\x28", 10), "@ \xA3 $ _ {"},
      {byhand, std::string("\x00\x01\x05", 3), "@\xA3\xE9"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.pdu);
    QE *qe = qe_create();
    qe_option_replace(qe, YRP_KEY_DESTADDR, "4444");
    ASSERT_EQ(gsm_unpack_tpdu_into(cc_, qe, c.pdu.data(), (int)c.pdu.size()), 0);
    EXPECT_EQ(qe_option_getint(qe, YRP_KEY_CHARCODE, -1), CHARCODE_GSM7);
    int len = 0;
    const char *msg = qe_option_get2(qe, YRP_KEY_MESSAGE, &len);
    std::string text(msg != nullptr ? msg : "", (size_t)len);
    EXPECT_EQ(text, c.message);
    vbuf_t latin1;
    vbuf_init0(&latin1);
    conv_gsm_to_iso88591(text.data(), (int)text.size(), &latin1, '?');
    EXPECT_EQ(str(&latin1), c.latin1);
    vbuf_freeptr(&latin1);
    qe_free2(qe, 0);
  }
}

// Every length a PDU claims is checked against what it carries: each cut
// and each claim beyond the input or beyond one TPDU is refused.
TEST_F(GsmTpdu, TruncatedAndOversizedPdusAreRefused)
{
  connector_setflags(c_, 2, CONNF3_GSMNOSCA_IN);
  const std::string good = "110005912143F50000A705E8329BFD06";
  std::string big8 = "110005912143F50004A78D";   // 141 octets of 8-bit data claimed
  big8 += std::string(2 * 141, 'A');
  std::string big7 = "110005912143F50000A7A1";   // 161 septets
  big7 += std::string(2 * 141, 'A');
  struct {
    const char *name;
    std::string pdu;
  } cases[] = {
      {"odd length", good.substr(0, good.size() - 1)},
      {"not hex", "1100059121G3F50000A705E8329BFD06"},
      {"empty", ""},
      {"only the first octet", "11"},
      {"cut in the destination", good.substr(0, 8)},
      {"destination length beyond the PDU", "1100FF91214300"},
      {"cut before the DCS", good.substr(0, 16)},
      {"cut in the validity period", "190005912143F500000102"},
      {"no user data length", good.substr(0, 20)},
      {"cut in the user data", good.substr(0, good.size() - 2)},
      {"user data length beyond the PDU", "110005912143F50000A70AE8329BFD06"},
      {"8-bit user data length beyond the PDU", "110005912143F50004A70A0102"},
      {"oversized 8-bit user data", big8},
      {"oversized 7-bit user data", big7},
      {"header longer than the user data", "510005912143F50004A70305000300"},
      {"7-bit header longer than the user data", "510005912143F50000A7020500030000"},
      {"header that does not parse", "510005912143F50004A7040300050100"},
      {"deliver cut in the time stamp", "000B919421436587F90000521081"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    // A copy of exactly the given length, so that the sanitizer sees any
    // read beyond it.
    std::vector<char> in(c.pdu.begin(), c.pdu.end());
    QE *qe = qe_create();
    EXPECT_EQ(gsm_unpack_tpdu_into(cc_, qe, in.data(), (int)in.size()), -1);
    qe_free2(qe, 0);
  }
  QE *qe = qe_create();
  EXPECT_EQ(gsm_unpack_tpdu_into(cc_, qe, good.data(), (int)good.size()), 0);
  qe_free2(qe, 0);

  // With the service centre address first: a length that runs past the PDU.
  connector_clearflags(c_, 2, CONNF3_GSMNOSCA_IN);
  qe = qe_create();
  EXPECT_EQ(gsm_unpack_tpdu_into(cc_, qe, "0991947100", 10), -1);
  qe_free2(qe, 0);
  EXPECT_EQ(gsm_unpack_tpdu(cc_, "123", 3), nullptr);
}

} // namespace
