// The SMPP send slot: which command an entry becomes on which session,
// and the PDUs the builders write, byte for byte and as Wireshark's SMPP
// dissector reads them: submit_sm and deliver_sm, data_sm with the whole
// message in message_payload, receipts to applications, the placement of
// long messages, registered_delivery by version, custom TLVs, a cancel
// with a hexadecimal id, and the bind a relayed client login asks for.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "../connector/connector_fixture.h"
#include "connector.h"
#include "connector_proxy.h"
#include "hex.h"
#include "pcap.h"
#include "queuetype.h"
#include "smpp.h"
#include "threadtype.h"
#include "udh.h"
#include "xtime.h"

namespace {

using quztest::hex;

// Bytes of the PDUs sent since the last clear, in order of sending. It is shared by the tests of
// this namespace, so SetUp() empties it, and a test that sends in several rounds without SetUp()
// has to clear it itself.
std::vector<std::vector<uint8_t>> written;

// Takes the place of the socket write: smpp_send hands each finished PDU here once SetUp() has
// installed it. Returning 0 reports a successful write, so a nonzero result of send() does not
// come from the writer.
int capture(connectorthread_t *, oppending_t *op)
{
  // The bytes are copied because the buffer belongs to op, which is freed before this function
  // returns.
  written.emplace_back(reinterpret_cast<uint8_t *>(op->vbuf.ptr),
                       reinterpret_cast<uint8_t *>(op->vbuf.ptr) + op->vbuf.len);
  // The PDU stays the engine's in these tests.
  op->qepdu = nullptr;
  oppending_free(op);
  return 0;
}

// Lets expected bodies be written in groups by field: "0204 0002 abcd" becomes "02040002abcd",
// which compares directly with the output of hex().
std::string squeeze(const std::string &s)
{
  std::string out;
  for (char ch : s)
    if (ch != ' ')
      out += ch;
  return out;
}

// Reads the command id, bytes 4 to 7 of the header in network order: 00 00 01 03 gives 0x103, a
// data_sm. The PDU must have at least 8 bytes; nothing here checks it.
uint32_t command_of(const std::vector<uint8_t> &pdu)
{
  return (uint32_t)pdu[4] << 24 | (uint32_t)pdu[5] << 16 | (uint32_t)pdu[6] << 8 | pdu[7];
}

// Builds one SMPP connector with an instance, a thread object and a queue entry, without a network
// connection. The test owns the entry, the PDU, the thread object and the instance until
// TearDown(). Whatever else consumes one of them obliges the test to clear its pointer here.
class SmppSend : public quztest::ConnectorTest {
protected:
  connector_t *c = nullptr;
  connectorchild_t *cc = nullptr;
  connectorthread_t *ct = nullptr;
  QE *qe = nullptr;
  qepdu_t *pdu = nullptr;

  void SetUp() override
  {
    ConnectorTest::SetUp();
    written.clear();
    smpp_set_writer(capture);
  }
  // Frees in reverse order of dependence: the PDU points to the entry, and the thread object was
  // made from the instance. The pointers keep their old values, so a test that calls this midway
  // must clear them before the framework calls it again.
  void TearDown() override
  {
    qepdu_free(pdu);
    if (qe != nullptr)
      qe_free2(qe, 0);
    if (ct != nullptr)
      connectorthread_free(ct);
    if (cc != nullptr)
      connectorchild_destroy(cc);
    smpp_set_writer(nullptr);
    ConnectorTest::TearDown();
  }

  // Must run before send(). It fills the members without freeing earlier ones, so a second call
  // needs a TearDown() in between.
  void open(int type, int version)
  {
    c = connector_create(type == CONNECTOR_TYPE_INCOMING ? "apps" : "smsc");
    c->type = type;
    c->protocol = PROTOCOL_SMPP;
    c->interfaceversion = version;
    // The first argument after the connector picks the flag word: CONNF2 flags go into word 1, the
    // CONNF flags of the cases into word 0. Without this flag the custom options case has no
    // permission to send its TLVs.
    connector_setflags(c, 1, CONNF2_ALLOW_CUSTOM_OPTIONS_OUT);
    connector_add(c);
    cc = connectorchild_create(c, 0);
    // The instance has a version of its own besides the connector's; both are set so that the two
    // agree.
    cc->interfaceversion = version;
    c->smpp_ussd_service_op = -1; // the configuration's default: none
    ct = connectorthread_create(cc, 0);
    ct_update(ct);
    qe = qe_create();
    // The id is wider than 16 bits on purpose: user_message_reference (TLV 0204) holds two bytes,
    // so 0x1ABCD appears in the expected bodies as abcd.
    qe_setid(qe, 0x1ABCD, nullptr);
    pdu = qepdu_create();
    pdu->qe = qe;
    pdu->seqno = 1;
    vbuf_append(&pdu->sourceaddr, "12345");
    vbuf_append(&pdu->destaddr, "4670123456");
    vbuf_append(&pdu->msg, "hello");
  }

  /* A fresh connector, instance and entry for the next case of a table. */
  void reopen(int type, int version)
  {
    // On the first call nothing is open yet and TearDown() finds null pointers. SetUp() then
    // empties the captured PDUs and installs the writer again, which TearDown() has removed.
    TearDown();
    SetUp();
    c = nullptr;
    cc = nullptr;
    ct = nullptr;
    qe = nullptr;
    pdu = nullptr;
    open(type, version);
  }

  /* Sends the PDU; the slot's result. */
  int send() { return smpp_send(ct, pdu); }
};

// One row of the table. With a nonzero result nothing may be written, and command and body are not
// looked at. A null body skips the byte comparison; for a deliver_sm it selects the receipt checks
// instead.
struct Case {
  const char *what;
  int type;
  int version;
  // Runs after open() and before send(), so it can change the default entry, PDU and connector.
  // Null leaves them as open() made them.
  std::function<void(QE *, qepdu_t *, connector_t *)> setup;
  int result;
  uint32_t command;
  const char *body; // after the 16-byte header
};

const Case kCases[] = {
    {"submit_sm to a message centre", CONNECTOR_TYPE_OUTGOING, 34, nullptr, 0, SMPP_SUBMIT_SM,
     "00 0000 313233343500 0000 3436373031323334353600 00 00 00 00 00 00 00 00 00 05 68656c6c6f"
     " 0204 0002 abcd"},
    {"deliver_sm to an application", CONNECTOR_TYPE_INCOMING, 34, nullptr, 0, SMPP_DELIVER_SM,
     "00 0000 313233343500 0000 3436373031323334353600 00 00 00 00 00 00 00 00 00 05 68656c6c6f"
     " 0204 0002 abcd"},
    {"data_sm on 3.3 becomes submit_sm", CONNECTOR_TYPE_OUTGOING, 33,
     [](QE *q, qepdu_t *, connector_t *) { qe_option_addint(q, YRP_KEY_SMSCOP, 2); }, 0, SMPP_SUBMIT_SM,
     "00 0000 313233343500 0000 3436373031323334353600 00 00 00 00 00 00 00 00 00 05 68656c6c6f"},
    {"data_sm on 3.4 with the message in message_payload", CONNECTOR_TYPE_OUTGOING, 34,
     [](QE *q, qepdu_t *, connector_t *) { qe_option_addint(q, YRP_KEY_SMSCOP, 2); }, 0, SMPP_DATA_SM,
     "00 0000 313233343500 0000 3436373031323334353600 00 00 00"
     " 0424 0005 68656c6c6f 0204 0002 abcd"},
    {"receipt to an application", CONNECTOR_TYPE_INCOMING, 34,
     [](QE *q, qepdu_t *p, connector_t *con) {
       con->dlr_text_format = 3;
       qe_option_addint(q, YRP_KEY_MSGTYPE, YRP_MSGTYPE_DLR);
       // This id must come back twice: as "id:77" in the text and as the receipted_message_id TLV,
       // 3 bytes long with its terminating zero.
       qe_option_add(q, YRP_KEY_MESSAGEIDIN, "77");
       qe_option_addint(q, YRP_KEY_STATUS, YRP_STATUS_DELIVERED);
       qe_option_addtime(q, YRP_KEY_STARTSECS, 1796121000); // 2026-12-01 11:10 UTC
       p->dlr = 1;
     },
     0, SMPP_DELIVER_SM, nullptr},
    {"receipt as submit_sm on 3.3", CONNECTOR_TYPE_OUTGOING, 33,
     [](QE *q, qepdu_t *, connector_t *) { qe_option_addint(q, YRP_KEY_MSGTYPE, YRP_MSGTYPE_DLR); }, 6, 0,
     nullptr},
    // The Latin-1 sender in the GSM alphabet, packed: "@" is code 0.
    {"alphanumeric source packed under SOURCEADDR_GSM", CONNECTOR_TYPE_OUTGOING, 34,
     [](QE *q, qepdu_t *p, connector_t *con) {
       connector_setflags(con, 0, CONNF_SOURCEADDR_GSM);
       qe_option_addint(q, YRP_KEY_SOURCEADDRTON, 5);
       // Setting the length to 0 makes the append replace the "12345" from open() instead of
       // extending it. Nine characters of 7 bits are 63 bits, so they pack into 8 octets, which
       // travel as hexadecimal text in the address field.
       p->sourceaddr.len = 0;
       vbuf_append(&p->sourceaddr, "info@shop");
     },
     0, SMPP_SUBMIT_SM,
     "00 0500 31303639423746393044393841334446373000 0000 3436373031323334353600 00 00 00 00 00 00 00 00 00 05"
     " 68656c6c6f 0204 0002 abcd"},
    {"empty message with REJECT_EMPTY", CONNECTOR_TYPE_OUTGOING, 34,
     [](QE *, qepdu_t *p, connector_t *con) {
       p->msg.len = 0;
       connector_setflags(con, 0, CONNF_REJECT_EMPTY);
     },
     11, 0, nullptr},
    {"an operation SMPP cannot carry", CONNECTOR_TYPE_OUTGOING, 34,
     [](QE *q, qepdu_t *, connector_t *) { qe_option_addint(q, YRP_KEY_SMSCOP, 3); }, -1, 0, nullptr},
    {"cancel with HEXID", CONNECTOR_TYPE_OUTGOING, 34,
     [](QE *q, qepdu_t *, connector_t *con) {
       // With this flag the decimal id 26 leaves as hexadecimal, upper case and padded to eight
       // digits: "0000001A".
       connector_setflags(con, 0, CONNF_HEXID);
       qe_option_addint(q, YRP_KEY_MSGTYPE, YRP_MSGTYPE_DELETE);
       qe_option_add(q, YRP_KEY_MESSAGEID, "26");
     },
     0, SMPP_CANCEL_SM, "00 303030303030314100 0000 313233343500 0000 00"},
    {"query_sm", CONNECTOR_TYPE_OUTGOING, 34,
     [](QE *q, qepdu_t *, connector_t *) {
       qe_option_addint(q, YRP_KEY_MSGTYPE, YRP_MSGTYPE_QUERY);
       // Without the HEXID flag the id goes out as the text it is, so it need not be a number.
       qe_option_add(q, YRP_KEY_MESSAGEIDIN, "abc");
     },
     0, SMPP_QUERY_SM, "61626300 0000 313233343500"},
    {"custom options: hexadecimal, decimal, below the range", CONNECTOR_TYPE_OUTGOING, 34,
     [](QE *q, qepdu_t *, connector_t *) {
       // Tags are accepted in both notations: 5122 is 0x1402. The tag 0x13ff lies just below
       // 0x1400 and is left out, while the message itself is still sent with the other two.
       qe_option_add(q, YRP_KEY_SMPPOPTION, "0x1401:0a0b0c");
       qe_option_add(q, YRP_KEY_SMPPOPTION, "5122:ff");
       qe_option_add(q, YRP_KEY_SMPPOPTION, "0x13ff:01");
     },
     0, SMPP_SUBMIT_SM,
     "00 0000 313233343500 0000 3436373031323334353600 00 00 00 00 00 00 00 00 00 05 68656c6c6f"
     " 0204 0002 abcd 1401 0003 0a0b0c 1402 0001 ff"},
};

TEST_F(SmppSend, CommandsAndBodies)
{
  // Collects the PDUs of the successful cases, because reopen() empties the capture buffer for
  // each case and the dissector runs once at the end.
  std::vector<quztest::Packet> all;
  for (const Case &k : kCases) {
    SCOPED_TRACE(k.what);
    reopen(k.type, k.version);
    if (k.setup)
      k.setup(qe, pdu, c);
    EXPECT_EQ(send(), k.result);
    if (k.result != 0) {
      EXPECT_TRUE(written.empty());
      continue;
    }
    ASSERT_EQ(written.size(), 1u);
    EXPECT_EQ(command_of(written[0]), k.command);
    if (k.body != nullptr) {
      // The comparison starts after the 16-byte header, whose command id has been checked above.
      EXPECT_EQ(hex(written[0].data() + 16, written[0].size() - 16), squeeze(k.body));
    }
    all.push_back(written[0]);
    if (k.command == SMPP_DELIVER_SM && k.body == nullptr) {
      // A receipt: esm_class 0x04, registered_delivery 0, source and
      // destination swapped, the text and both receipt TLVs.
      std::string body = hex(written[0].data() + 16, written[0].size() - 16);
      // Counted in hexadecimal digits, two per byte: service_type 1, TON and NPI 2, source 11, TON
      // and NPI 2, destination 6 make 22 bytes, or 44 digits. esm_class follows directly, which is
      // why esm_at below is the same 44.
      EXPECT_EQ(body.substr(0, 2 + 4 + 22 + 4 + 12), squeeze("00 0000 3436373031323334353600 0000 313233343500"));
      std::string text(written[0].begin(), written[0].end());
      EXPECT_NE(text.find("id:77 submit date:"), std::string::npos);
      EXPECT_NE(text.find(" stat:DELIVRD"), std::string::npos);
      EXPECT_NE(body.find(squeeze("0427 0001 02")), std::string::npos) << body;
      EXPECT_NE(body.find(squeeze("001e 0003 373700")), std::string::npos) << body;
      size_t esm_at = (1 + 2 + 11 + 2 + 6) * 2;
      EXPECT_EQ(body.substr(esm_at, 2), "04");
    }
  }
  ASSERT_TRUE(quztest::have_tshark()) << "tshark is needed";
  // The PDUs are handed over without TCP/IP around them; the option maps the user link type 147 to
  // the SMPP dissector.
  std::string out = quztest::tshark_run(quztest::LINKTYPE_USER0, all,
                                        "-o 'uat:user_dlts:\"User 0 (DLT=147)\",\"smpp\",\"0\",\"\",\"0\",\"\"' -V");
  EXPECT_EQ(out.find("Malformed"), std::string::npos) << out;
  EXPECT_EQ(out.find("Expert Info (Error"), std::string::npos) << out;
  for (const char *e : {"Operation: Submit_sm (0x00000004)", "Operation: Deliver_sm (0x00000005)",
                        "Operation: Data_sm (0x00000103)", "Operation: Cancel_sm (0x00000008)",
                        "Operation: Query_sm (0x00000003)", "Message id.: 0000001A", "Recipient address: 4670123456",
                        "Message reference: 0xabcd", "SMSC identifier: 77", "Message state: DELIVERED (2)"})
    EXPECT_NE(out.find(e), std::string::npos) << "missing `" << e << "' in\n" << out;
}

// Header and text up to 254 bytes go into short_message; longer ones into
// message_payload with an sm_length of 0.
TEST_F(SmppSend, LongMessagesGoIntoThePayload)
{
  // The concatenation header adds 6 bytes, so the two lengths fall on either side of the limit:
  // 206 fits into short_message, 256 does not.
  for (int textlen : {200, 250}) {
    SCOPED_TRACE(textlen);
    written.clear();
    // Both rounds share one connector and PDU, so the message, the header and the captured bytes
    // are replaced by hand in each round.
    if (c == nullptr)
      open(CONNECTOR_TYPE_OUTGOING, 34);
    pdu->msg.len = 0;
    vbuf_append(&pdu->msg, std::string((size_t)textlen, 'a').c_str());
    udh_free(pdu->udh);
    pdu->udh = udh_create(0);
    // These values give the header 05 00 03 07 02 01: five bytes follow, element 0 of length 3,
    // reference 7, two parts, part 1.
    pdu->udh->concatref = 7;
    pdu->udh->concatmax = 2;
    pdu->udh->concatseq = 1;
    ASSERT_EQ(send(), 0);
    ASSERT_EQ(written.size(), 1u);
    const std::vector<uint8_t> &p = written[0];
    // sm_length sits after the fixed fields of this body.
    size_t at = 16 + 1 + 2 + 6 + 2 + 11 + 3 + 1 + 1 + 1 + 1 + 1 + 1;
    EXPECT_EQ(p[16 + 1 + 2 + 6 + 2 + 11], 0x40) << "esm_class with UDHI";
    std::string body = hex(p.data() + 16, p.size() - 16);
    if (textlen == 200) {
      EXPECT_EQ(p[at], 206);
      EXPECT_EQ(hex(p.data() + at + 1, p.size() - at - 1).substr(0, 12), "050003070201");
    } else {
      EXPECT_EQ(p[at], 0);
      // The TLV length 0100 is 256, the header and the text together; the header opens the payload
      // just as it would open short_message.
      EXPECT_NE(body.find("0424" + std::string("0100") + "050003070201"), std::string::npos) << body;
    }
  }
}

// A receipt names the application's message by its whole id, however long
// (our reader takes ids of 64 characters). Its text is cut at 255
// characters; one that does not fit in 254 travels as message_payload.
TEST_F(SmppSend, ReceiptsCarryTheWholeId)
{
  // The receipt text has 92 characters besides the id, so these ids give 155, 156, 212 and 292.
  // The last is cut to 255, one more than short_message may carry, and therefore moves to the
  // payload.
  struct {
    size_t idlen;
    bool payload;
  } cases[] = {{63, false}, {64, false}, {120, false}, {200, true}};
  std::vector<quztest::Packet> all;
  for (const auto &k : cases) {
    SCOPED_TRACE(k.idlen);
    reopen(CONNECTOR_TYPE_INCOMING, 34);
    std::string id;
    // The repeating digits make a cut or shifted id differ from the expected one.
    for (size_t i = 0; i < k.idlen; i++)
      id += "0123456789abcdef"[i % 16];
    qe_option_addint(qe, YRP_KEY_MSGTYPE, YRP_MSGTYPE_DLR);
    qe_option_add(qe, YRP_KEY_MESSAGEIDIN, id.c_str());
    qe_option_addint(qe, YRP_KEY_STATUS, YRP_STATUS_DELIVERED);
    qe_option_addtime(qe, YRP_KEY_STARTSECS, 1796121000);
    pdu->dlr = 1;
    ASSERT_EQ(send(), 0);
    ASSERT_EQ(written.size(), 1u);
    all.push_back(written[0]);

    char store[1024];
    smpp_op_t op;
    // The engine's own parser reads the PDU back. store is the buffer given to op, so it has to
    // live as long as op does.
    smpp_op_init(&op, store, (int)sizeof store);
    vbuf_append2(&op.data, reinterpret_cast<const char *>(written[0].data()) + 16, (int)written[0].size() - 16);
    // Only the body was copied into op.data, so the command id and the body length the parser
    // works from are set by hand.
    op.header.command_id = SMPP_DELIVER_SM;
    op.header.datalen = (int)written[0].size() - 16;
    ASSERT_EQ(smpp_parse_data(nullptr, &op), 0);
    std::string sm(vbuf_notnull(&op.shortmessage), op.shortmessage.len);
    std::string payload(vbuf_notnull(&op.message_payload), op.message_payload.len);
    std::string text = k.payload ? payload : sm;
    EXPECT_EQ(k.payload ? sm : payload, "");
    EXPECT_EQ(text.substr(0, id.size() + 4), "id:" + id + " ") << text;
    vbuf_t date;
    vbuf_init0(&date);
    // The expected minute comes from the engine's own conversion rather than a literal. Its first
    // 10 characters, YYMMDDhhmm, are used for both dates, since the entry carries a single time.
    calc_prototime(&date, 1796121000, PROTOCOL_SMPP, nullptr, 0);
    std::string minute(vbuf_notnull(&date), 10);
    vbuf_freeptr(&date);
    std::string want = "id:" + id + " sub:001 dlvrd:001 submit date:" + minute + " done date:" + minute +
                       " stat:DELIVRD err:000 text:";
    EXPECT_EQ(text, want.substr(0, 255));
    EXPECT_EQ(std::string(vbuf_notnull(&op.receipted_message_id), op.receipted_message_id.len), id);
    smpp_op_clear(&op);
  }
  ASSERT_TRUE(quztest::have_tshark()) << "tshark is needed";
  std::string out = quztest::tshark_run(quztest::LINKTYPE_USER0, all,
                                        "-o 'uat:user_dlts:\"User 0 (DLT=147)\",\"smpp\",\"0\",\"\",\"0\",\"\"' -V");
  EXPECT_EQ(out.find("Malformed"), std::string::npos) << out;
  EXPECT_EQ(out.find("Expert Info (Error"), std::string::npos) << out;
  EXPECT_NE(out.find("Optional parameter: message_payload (0x0424)"), std::string::npos) << out;
}

TEST_F(SmppSend, RegisteredDeliveryByVersion)
{
  open(CONNECTOR_TYPE_OUTGOING, 34);
  struct R {
    int version, dlr, want;
  } rows[] = {{34, 0x1, 1}, {34, 0x8, 2}, {34, 0x10, 0}, {50, 0x10, 3}, {34, 0x3, 0x11}, {34, 0x2, 0x10}};
  for (const R &r : rows) {
    // Only the instance's version changes; the connector stays at 34. The row for 50 therefore
    // depends on the instance's value.
    cc->interfaceversion = r.version;
    // The rows show two independent parts: 0x1, 0x8 and 0x10 choose the low bits 1, 2 and 3, and
    // 0x2 adds 0x10, so 0x3 gives 0x11. The value 3 exists from version 5.0 on, so 3.4 asks for
    // nothing.
    EXPECT_EQ(smpp_dlrvalue(ct, r.dlr, SMPP_SUBMIT_SM, 0), r.want) << r.version << " " << r.dlr;
    EXPECT_EQ(smpp_dlrvalue(ct, r.dlr, SMPP_SUBMIT_SM, 1), 0);
  }
  EXPECT_EQ(smpp_get_dest_addr_subunit(qe), 0);
  // Message class 0, a flash message, is addressed to the display, subunit 1. No class, as above,
  // and class 1, as below, both give 0.
  qe_option_addint(qe, YRP_KEY_MSGCLASS, 0);
  EXPECT_EQ(smpp_get_dest_addr_subunit(qe), 1);
  qe_option_replaceint(qe, YRP_KEY_MSGCLASS, 1);
  EXPECT_EQ(smpp_get_dest_addr_subunit(qe), 0);
}

// A client's login relayed by the session proxy: a partner session that
// is not bound yet binds in the snapshot's mode with its connector's own
// credentials, or the client's where the connector has none; a bound one
// sends nothing. The entry is consumed either way.
TEST_F(SmppSend, ALoginEntryBindsAnUnboundProxySession)
{
  struct {
    const char *what;
    bool own_credentials;
    bool bound;
    const char *system_id; // nullptr: nothing is sent
  } cases[] = {
      {"the connector's own credentials", true, false, "gateway"},
      {"the client's where the connector has none", false, false, "client"},
      {"an already bound session", true, true, nullptr},
  };
  for (const auto &tc : cases) {
    SCOPED_TRACE(tc.what);
    written.clear();
    open(CONNECTOR_TYPE_OUTGOING, 34);
    if (tc.own_credentials) {
      // These sit in the connector's default options, while the entry carries the client's; the
      // system_id that is sent shows which pair was taken.
      yrp_option_add(&c->oh_default, YRP_KEY_USERNAME, "gateway");
      yrp_option_add(&c->oh_default, YRP_KEY_PASSWORD, "gwsecret");
    }
    qe_option_addint(qe, YRP_KEY_MSGTYPE, YRP_MSGTYPE_LOGIN);
    qe_option_add(qe, YRP_KEY_USERNAME, "client");
    qe_option_add(qe, YRP_KEY_PASSWORD, "clientpw");
    cc_setproxystate(cc, PROXY_CONNECTED);
    cc_setbindtype(cc, BINDTYPE_RX);
    if (tc.bound)
      cc_setstate(cc, KJOTHREADSTATE_BOUND);
    // Repeated because the instance's proxy state, bind type and session state have changed since
    // open() made its call.
    ct_update(ct);
    EXPECT_EQ(send(), 0);
    // Clearing the pointer keeps TearDown() from freeing the PDU a second time.
    pdu = nullptr; // the slot consumed it
    // This is a mark for whoever releases the entry; the entry itself still exists and TearDown()
    // frees it.
    EXPECT_EQ(qe->op_after_unlock, QE_OP_FREE);
    if (tc.system_id == nullptr) {
      EXPECT_TRUE(written.empty());
      EXPECT_EQ(cc_getproxyflags(cc) & PROXYF_LOGIN_SENDING, 0);
    } else {
      ASSERT_EQ(written.size(), 1u);
      EXPECT_EQ(command_of(written[0]), SMPP_BIND_RECEIVER);
      std::string id;
      for (const char *p = tc.system_id; *p != '\0'; p++) {
        char b[3];
        snprintf(b, sizeof b, "%02x", (unsigned char)*p);
        id += b;
      }
      // system_id is the first field of a bind body. Including its terminating zero in the
      // comparison rejects a longer name that merely begins the same way.
      EXPECT_EQ(hex(written[0].data() + 16, written[0].size() - 16).substr(0, id.size() + 2), id + "00");
      // Nothing else goes out on the session until the answer is in.
      EXPECT_NE(cc_getproxyflags(cc) & PROXYF_LOGIN_SENDING, 0);
    }
    cc_setproxystate(cc, PROXY_FREE);
    // Ends the round by hand. pdu is already null, and the other pointers are cleared so that
    // after the last round the framework's own TearDown() finds nothing to free again.
    TearDown();
    c = nullptr;
    cc = nullptr;
    ct = nullptr;
    qe = nullptr;
    SetUp();
  }
}

} // namespace
