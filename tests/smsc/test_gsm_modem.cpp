/*
 * test_gsm_modem.cpp - the GSM modem driver against the scripted modem on
 * a pseudo-terminal: the set-up dialogue, the poll of the message store
 * (what is handed on, what is deleted and what stays for the next poll),
 * and the AT+CMGS dialogue, with the npm package node-pdu reading every
 * PDU the driver writes and building the SMS-DELIVER PDUs the modem
 * lists, and Wireshark's GSM SMS dissector reading the TPDUs.
 */
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "buff.h"
#include "dlrtype.h"
#include "fake_modem.h"
#include "gsm.h"
#include "gsm_pdu_peer.h"
#include "hex.h"
#include "modemline.h"
#include "pcapng.h"
#include "queues.h"
#include "queuetype.h"
#include "quzd.h"
#include "routing.h"
#include "session_fixture.h"
#include "udh.h"
#include "xtime.h"

namespace {

using namespace std::chrono_literals;

const char *const kOut = "PROTOCOL=SMPP\nTYPE=OUTGOING\nADDRESS=127.0.0.1:1\nINSTANCES=1\n";

class GsmModem : public quztest::ConnectorTest {
protected:
  void SetUp() override
  {
    ConnectorTest::SetUp();
    char tmpl[] = "/tmp/quzgsmXXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    lockdir_ = tmpl;
    // The slave's name below /dev/ is "pts/N": its lock is "LCK..pts/N".
    ASSERT_EQ(mkdir((lockdir_ + "/LCK..pts").c_str(), 0755), 0);
    lock_set_directory(lockdir_.c_str());
    ASSERT_FALSE(modem_.slave_path().empty());
    routes_.start();
    routes_.open_report_store(config_.dir());
  }
  void TearDown() override
  {
    if (ct_ != nullptr)
      connectorthread_free(ct_);
    if (cc_ != nullptr)
      connector_disconnect(cc_);
    routes_.stop();
    lock_set_directory(nullptr);
    std::string cmd = "rm -rf '" + lockdir_ + "'";
    EXPECT_EQ(system(cmd.c_str()), 0);
    ConnectorTest::TearDown();
  }

  /* The GSM connector on the modem with extra keys, routing to "out"
   * through a routing file (whose targets' queue limits are minded). */
  void open(const std::string &extra = "", const std::string &out_extra = "")
  {
    config_.write("routes", "gsm out\n");
    ASSERT_EQ(pass("CONNECTOR gsm <\nPROTOCOL=GSM\nTYPE=OUTGOING\nMODEM=" + modem_.device_name() +
                   "\nROUTING=" + config_.dir() + "/routes\n" + extra + ">\nCONNECTOR out <\n" + kOut + out_extra +
                   ">\n"),
              0);
    routelist_loadall();
    connector_t *c = connector_getbyname("gsm");
    ASSERT_NE(c, nullptr);
    for (const char *n : {"gsm", "out"})
      if (connector_getchild(connector_getbyname(n), 0) == nullptr)
        connector_createchild(connector_getbyname(n));
    cc_ = connector_getchild(c, 0);
    modem_set_line(cc_);
    ct_ = connectorthread_create(cc_, CT_ROLE_SENDER);
    ct_update(ct_);
  }

  /* Closes the line and forgets the connectors, for the next open(). */
  void reset()
  {
    connectorthread_free(ct_);
    ct_ = nullptr;
    connector_disconnect(cc_);
    cc_ = nullptr;
    connectors_clear();
    pbuf_free(connectors);
    connectors = nullptr;
    connector_init();
  }

  static QE *take(const char *name) { return quztest::take_queued(name); }

  std::vector<std::string> commands_starting(const std::string &prefix)
  {
    std::vector<std::string> out;
    for (const std::string &c : modem_.commands())
      if (c.compare(0, prefix.size(), prefix) == 0)
        out.push_back(c);
    return out;
  }

  /* One PDU of an entry through the send slot: its result. */
  int send_one(const std::string &dest, const std::string &text, udh_t *udh = nullptr)
  {
    QE *qe = qe_create();
    qe_option_replace(qe, YRP_KEY_DESTADDR, dest.c_str());
    qe_option_replaceint(qe, YRP_KEY_DESTADDRTON, 1);
    qe_option_replaceint(qe, YRP_KEY_DESTADDRNPI, 1);
    qepdu_t *pdu = qepdu_create();
    pdu->qe = qe;
    pdu->charcode = CHARCODE_GSM7;
    pdu->udh = udh;
    vbuf_append(&pdu->destaddr, dest.c_str());
    vbuf_append2(&pdu->msg, text.data(), (int)text.size());
    int rc = gsm_send(ct_, pdu);
    if (rc != 0) {
      pdu->udh = nullptr;
      qepdu_free(pdu);
    }
    qe_free2(qe, 0);
    return rc;
  }

  quztest::FakeModem modem_;
  std::string lockdir_;
  quztest::EngineRoutes routes_;
  connectorchild_t *cc_ = nullptr;
  connectorthread_t *ct_ = nullptr;
};

TEST_F(GsmModem, SlotsAndTheModemsOwnLines)
{
  open();
  connector_t *c = connector_getbyname("gsm");
  EXPECT_EQ(connector_driver(c)->send, gsm_send);
  EXPECT_EQ(connector_driver(c)->pollreceive, gsm_poll);
  EXPECT_EQ(connector_driver(c)->login, nullptr);
  EXPECT_EQ(connector_driver(c)->readoperation, nullptr);
  struct {
    const char *line;
    int ignored;
  } cases[] = {
      {"CONNECTED", 1}, {"RING", 1},  {"+CMTI: \"SM\",3", 1}, {"^BOOT:1,0", 1},
      {"OK", 0},        {"RINGS", 0}, {"+CMGL: 1,0,,23", 0},   {"", 0},
  };
  for (const auto &k : cases)
    EXPECT_EQ(should_be_ignored(k.line), k.ignored) << k.line;
}

// The set-up: ATE0 answered with its echo before the OK is accepted at the
// first attempt; GSMSTORE chooses the AT+CPMS sent, and the information
// line in front of its OK leaves nothing behind for the next command.
TEST_F(GsmModem, InitWithEchoAndStore)
{
  struct {
    const char *store;
    const char *cpms; // nullptr: none sent
  } cases[] = {
      {"", nullptr},
      {"GSMSTORE=SM\n", "AT+CPMS=\"SM\",\"SM\",\"SM\""},
      {"GSMSTORE=ME\n", "AT+CPMS=\"ME\",\"ME\""},
  };
  modem_.on("ATE0", "ATE0\r\r\nOK\r\n");
  modem_.on("AT+CPMS", "\r\n+CPMS: 0,30,0,30,0,30\r\n\r\nOK\r\n");
  for (const auto &k : cases) {
    SCOPED_TRACE(k.store);
    open(k.store);
    size_t before = modem_.commands().size();
    ASSERT_EQ(gsm_init(ct_), 0);
    EXPECT_EQ(cc_getstate(cc_), KJOTHREADSTATE_BOUND);
    std::vector<std::string> all = modem_.commands();
    std::vector<std::string> sent(all.begin() + (long)before, all.end());
    std::vector<std::string> want = {"ATE0"};
    if (k.cpms != nullptr)
      want.push_back(k.cpms);
    want.push_back("AT+CMGF=0");
    // The line's own opening (AT and the init string) comes first.
    ASSERT_GE(sent.size(), want.size());
    EXPECT_EQ(std::vector<std::string>(sent.end() - (long)want.size(), sent.end()), want);
    reset();
  }
}

TEST_F(GsmModem, InitFailsWithoutOkOrPduMode)
{
  open();
  modem_.on("ATE0", "\r\nERROR\r\n\r\nERROR\r\n");
  EXPECT_EQ(gsm_init(ct_), -1);
  EXPECT_EQ(commands_starting("ATE0").size(), 4u) << "four attempts";
  EXPECT_TRUE(commands_starting("AT+CMGF").empty());

  modem_.on("ATE0", "\r\nOK\r\n");
  modem_.on("AT+CMGF", "\r\nERROR\r\n\r\nERROR\r\n");
  EXPECT_EQ(gsm_init(ct_), -1);
  modem_.on("AT+CMGF", "\r\nOK\r\n");
  EXPECT_EQ(gsm_init(ct_), 0);
}

// Received messages of every status: those received (0 and 1) are handed
// on, an alphanumeric sender with its text; stored outgoing ones (2 and 3)
// and an undecodable PDU are deleted without reaching intake.
TEST_F(GsmModem, PollHandsOnAndDeletes)
{
  std::vector<std::string> plain = quztest::node_pdu_deliver(QUZ_SOURCE_DIR, "+4912345678", "hello world");
  std::vector<std::string> named = quztest::node_pdu_deliver(QUZ_SOURCE_DIR, "Quz Info", "Your code is 1234");
  ASSERT_EQ(plain.size(), 1u);
  ASSERT_EQ(named.size(), 1u);
  open();
  modem_.store(1, 0, plain[0]);
  modem_.store(2, 1, named[0]);
  modem_.store(3, 2, plain[0]);
  modem_.store(4, 3, plain[0]);
  modem_.store(5, 0, "00FF");
  ASSERT_EQ(gsm_init(ct_), 0);
  ct_update(ct_);
  gsm_poll(ct_, nullptr);
  EXPECT_TRUE(modem_.stored().empty());
  EXPECT_EQ(commands_starting("AT+CMGD=").size(), 5u);

  QE *first = take("out");
  ASSERT_NE(first, nullptr);
  EXPECT_STREQ(qe_option_get(first, YRP_KEY_SOURCEADDR), "4912345678");
  EXPECT_STREQ(qe_option_get(first, YRP_KEY_MESSAGE), "hello world");
  QE *second = take("out");
  ASSERT_NE(second, nullptr);
  EXPECT_STREQ(qe_option_get(second, YRP_KEY_SOURCEADDR), "Quz Info");
  EXPECT_EQ(qe_option_getint(second, YRP_KEY_SOURCEADDRTON, -1), 5);
  EXPECT_STREQ(qe_option_get(second, YRP_KEY_MESSAGE), "Your code is 1234");
  EXPECT_EQ(take("out"), nullptr) << "statuses 2 and 3 and the undecodable PDU reach no queue";
  qe_free2(first, 0);
  qe_free2(second, 0);
}

// Listing lines the driver cannot read are skipped, never taken for an
// index to delete: no blank or no number before the first comma, fewer
// than two commas, an entry without its PDU line.
TEST_F(GsmModem, PollSkipsListingLinesItCannotRead)
{
  std::vector<std::string> pdu = quztest::node_pdu_deliver(QUZ_SOURCE_DIR, "+4912345678", "hi");
  ASSERT_EQ(pdu.size(), 1u);
  open();
  modem_.on("AT+CMGL", "\r\n+CMGL: ,0,,20\r\n" + pdu[0] + "\r\n+CMGL: x,0,,20\r\n" + pdu[0] +
                           "\r\n+CMGL: 3\r\n" + pdu[0] + "\r\n+CMGL: 4,,,20\r\n" + pdu[0] +
                           "\r\n+CMGL: 5,0,,20\r\n\r\n+CMGL: 7,1,,20\r\n" + pdu[0] + "\r\n\r\nOK\r\n");
  ASSERT_EQ(gsm_init(ct_), 0);
  ct_update(ct_);
  gsm_poll(ct_, nullptr);
  EXPECT_EQ(commands_starting("AT+CMGD="), std::vector<std::string>{"AT+CMGD=7"});
  QE *qe = take("out");
  ASSERT_NE(qe, nullptr);
  qe_free2(qe, 0);
  EXPECT_EQ(take("out"), nullptr);
}

// A poll keeps 100 messages: the 101st is neither handed on nor deleted,
// and the next poll takes it.
TEST_F(GsmModem, PollTakesAHundredAndLeavesTheRest)
{
  std::vector<std::string> pdu = quztest::node_pdu_deliver(QUZ_SOURCE_DIR, "+4912345678", "hi");
  ASSERT_EQ(pdu.size(), 1u);
  open();
  for (int i = 1; i <= 101; i++)
    modem_.store(i, 1, pdu[0]);
  ASSERT_EQ(gsm_init(ct_), 0);
  ct_update(ct_);
  gsm_poll(ct_, nullptr);
  EXPECT_EQ(modem_.stored(), std::vector<int>{101});
  int queued = 0;
  while (QE *qe = take("out")) {
    queued++;
    qe_free2(qe, 0);
  }
  EXPECT_EQ(queued, 100);
  gsm_poll(ct_, nullptr);
  EXPECT_TRUE(modem_.stored().empty());
}

// A message that intake refuses for now (its target's queue is full) stays
// on the modem and is taken by a later poll once there is room.
TEST_F(GsmModem, TemporaryRefusalKeepsTheMessageOnTheModem)
{
  std::vector<std::string> pdu = quztest::node_pdu_deliver(QUZ_SOURCE_DIR, "+4912345678", "hi");
  ASSERT_EQ(pdu.size(), 1u);
  open("", "MAXQUEUESIZE=1\n");
  modem_.store(1, 0, pdu[0]);
  modem_.store(2, 0, pdu[0]);
  ASSERT_EQ(gsm_init(ct_), 0);
  ct_update(ct_);
  gsm_poll(ct_, nullptr);
  EXPECT_EQ(modem_.stored(), std::vector<int>{2});
  QE *qe = take("out");
  ASSERT_NE(qe, nullptr);
  qe_free2(qe, 0);
  gsm_poll(ct_, nullptr);
  EXPECT_TRUE(modem_.stored().empty());
  qe = take("out");
  EXPECT_NE(qe, nullptr);
  qe_free2(qe, 0);
}

// The service-centre prefix: SCAADDR of 11 digits gives 07 and the type
// of address, the default 00, GSMNOSCA none; AT+CMGS counts the TPDU
// without it. node-pdu reads each PDU, Wireshark each TPDU.
TEST_F(GsmModem, SendWritesTheServiceCentreAndCountsWithoutIt)
{
  ASSERT_TRUE(quztest::have_tshark()) << "tshark not installed (scripts/deps.sh installs it)";
  struct {
    const char *keys;
    const char *prefix;
    const char *sca; // as node-pdu reads it
  } cases[] = {
      {"SCAADDR=49123456789\nSCAADDRTON=1\nSCAADDRNPI=1\n", "07919421436587F9", "49123456789"},
      {"", "00", ""},
      {"GSMNOSCA=1\n", "", ""},
  };
  for (const auto &k : cases) {
    SCOPED_TRACE(k.keys);
    open(k.keys);
    ASSERT_EQ(gsm_init(ct_), 0);
    size_t before = modem_.sent().size();
    ASSERT_EQ(send_one("4912345678", "hello world"), 0);
    ASSERT_EQ(modem_.sent().size(), before + 1);
    auto s = modem_.sent().back();
    std::string prefix = k.prefix;
    ASSERT_EQ(s.pdu.compare(0, prefix.size(), prefix), 0) << s.pdu;
    EXPECT_EQ(s.length * 2, (int)(s.pdu.size() - prefix.size())) << s.pdu;
    std::string full = prefix.empty() ? "00" + s.pdu : s.pdu;
    auto parsed = quztest::node_pdu_parse(QUZ_SOURCE_DIR, {full});
    ASSERT_EQ(parsed.size(), 1u);
    EXPECT_TRUE(parsed[0].ok) << parsed[0].error;
    EXPECT_EQ(parsed[0].kind, "submit");
    EXPECT_EQ(parsed[0].address, "4912345678");
    EXPECT_EQ(parsed[0].ton, 1);
    EXPECT_EQ(parsed[0].text, "hello world");
    EXPECT_EQ(parsed[0].sca, k.sca);
    std::string tpdu = s.pdu.substr(prefix.size());
    std::string out = quztest::tshark_run_directed(
        quztest::LINKTYPE_USER0, quztest::PacketDirection::Inbound, {quztest::unhex(tpdu)},
        "-o 'uat:user_dlts:\"User 0 (DLT=147)\",\"gsm_sms\",\"0\",\"\",\"0\",\"\"'"
        " -T fields -E separator=';' -E occurrence=f -e _ws.expert.severity -e gsm_sms.tp-mti -e gsm_sms.tp-da"
        " -e gsm_sms.sms_text");
    EXPECT_EQ(out, ";1;4912345678;hello world");
    reset();
  }
}

// A three-part message through the engine's cut: three AT+CMGS dialogues
// whose PDUs node-pdu reads as parts 1 to 3 of one message.
TEST_F(GsmModem, ThreePartMessageKeepsItsConcatenation)
{
  open();
  ASSERT_EQ(gsm_init(ct_), 0);
  ct_update(ct_);
  std::string text;
  for (int i = 0; i < 40; i++)
    text += "part" + std::to_string(i % 10) + "... ";
  ASSERT_GT(text.size(), 2 * 153u);
  ASSERT_LE(text.size(), 3 * 153u);
  QE *qe = connector_createqe(cc_);
  qe_option_replace(qe, YRP_KEY_DESTADDR, "4912345678");
  qe_option_replace2(qe, YRP_KEY_MESSAGE, text.data(), (int)text.size());
  qe_option_replaceint(qe, YRP_KEY_CHARCODE, CHARCODE_GSM7);
  int event = 0;
  vbuf_t error;
  vbuf_init0(&error);
  ASSERT_EQ(connector_send(ct_, qe, &event, &error), 0) << vbuf_notnull(&error);
  vbuf_freeptr(&error);
  qe_free2(qe, 0);
  auto sent = modem_.sent();
  ASSERT_EQ(sent.size(), 3u);
  std::vector<std::string> pdus;
  for (const auto &s : sent)
    pdus.push_back(s.pdu);
  auto parsed = quztest::node_pdu_parse(QUZ_SOURCE_DIR, pdus);
  ASSERT_EQ(parsed.size(), 3u);
  std::string joined;
  for (int i = 0; i < 3; i++) {
    SCOPED_TRACE(i);
    EXPECT_TRUE(parsed[(size_t)i].ok) << parsed[(size_t)i].error;
    EXPECT_EQ(parsed[(size_t)i].segments, 3);
    EXPECT_EQ(parsed[(size_t)i].current, i + 1);
    EXPECT_EQ(parsed[(size_t)i].concat_ref, parsed[0].concat_ref);
    joined += parsed[(size_t)i].text;
  }
  EXPECT_EQ(joined, text);
}

// Errors of the dialogue fail the send with 13: an ERROR instead of the
// prompt (no PDU written), a +CMS ERROR after the PDU.
TEST_F(GsmModem, SendFailures)
{
  open();
  ASSERT_EQ(gsm_init(ct_), 0);
  modem_.fail_sends(1, "+CMS ERROR: 500");
  EXPECT_EQ(send_one("4912345678", "one"), 13);
  EXPECT_EQ(modem_.sent().size(), 1u) << "the PDU was written; the modem refused it";
  EXPECT_EQ(send_one("4912345678", "two"), 0);
  modem_.on("AT+CMGS", "\r\nERROR\r\n");
  EXPECT_EQ(send_one("4912345678", "three"), 13);
  EXPECT_EQ(modem_.sent().size(), 2u) << "nothing written after an ERROR to AT+CMGS";
}

} // namespace
