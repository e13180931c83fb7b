// The SMPP raw proxy mode: an application's session on an incoming
// connector with PROXYRAW (the master) relayed to a message centre's
// session on an outgoing connector (the slave). Sequence numbers are
// remapped both ways with bodies unchanged; the client's bind is checked
// with the connector's users and answered only with the centre's answer
// to the slave's own bind; enquire_link is answered here; a partner that
// goes away answers every outstanding request with an error. Also the
// UCP-to-SMPP error map and the PDU-log text. Socket pairs stand for both
// connections; the engine's own writer path puts the PDUs on them.
#include <gtest/gtest.h>

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "../connector/connector_fixture.h"
#include "../../server/accessuser_private.h"
#include "accessuser.h"
#include "buff.h"
#include "connector.h"
#include "connector_proxy.h"
#include "log_capture.h"
#include "queues.h"
#include "queuetype.h"
#include "smpp_test_util.h"
#include "smpp.h"
#include "tcdriver.h"
#include "threadtype.h"
#include "xlog.h"

namespace {

using smpptest::unhex;
using smpptest::hex;
using smpptest::frame;
using smpptest::kCalls;

// A bind body: system_id, password, system_type, version, ton, npi,
// address_range.
std::string bind_body(const std::string &user, const std::string &password)
{
  return hex(user) + "00" + hex(password) + "00" + "00" + "34" + "000000";
}

// A submit_sm body from 12345 to 4670 with the text "hello".
const std::string kSubmitBody = "00 00 01 313233343500 00 01 3436373000 00 00 00 00 00 00 00 00 00 05 68656c6c6f";
// A submit_sm_resp body: the message id "C1".
const std::string kRespBody = "433100";

class SmppRaw : public quztest::ConnectorTest {
protected:
  struct End {
    connectorchild_t *cc = nullptr;
    connectorthread_t *ct = nullptr;
    int peer = -1;
  };
  connector_t *in = nullptr;
  connector_t *out = nullptr;
  End m, s;

  void SetUp() override
  {
    ConnectorTest::SetUp();
    smpp_set_writer(nullptr);
    accessuser_set_calls(&kCalls);
    accessuser_failures_clear();
  }

  void TearDown() override
  {
    for (End *e : {&m, &s}) {
      if (e->cc == nullptr)
        continue;
      connectorthread_free(e->ct);
      connector_logout(e->cc);
      BUFF *fb = fd_fb_get_for_close(e->cc->FD);
      fd_fb_release(e->cc->FD, fb);
      fd_fb_release(e->cc->FD, fb);
      close(e->peer);
      *e = End();
    }
    accessuser_set_calls(nullptr);
    ConnectorTest::TearDown();
  }

  static void attach(End &e, connectorchild_t *cc)
  {
    e.cc = cc;
    cc->remoteip = xstrdup("127.0.0.1");
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    fd_fb_create(cc->FD, sv[0]);
    e.peer = sv[1];
    cc_setstate(cc, KJOTHREADSTATE_CONNECTED);
    e.ct = connectorthread_create(cc, CT_ROLE_READER | CT_ROLE_SENDER);
    ct_update(e.ct);
  }

  /* An application's session paired with a centre's session, both
   * connected, neither bound. */
  void open()
  {
    out = connector_create("rawout");
    out->type = CONNECTOR_TYPE_OUTGOING;
    out->protocol = PROTOCOL_SMPP;
    out->conntype = CONNTYPE_TCP;
    out->interfaceversion = 34;
    out->mode = BINDTYPE_TRX;
    yrp_option_add(&out->oh_default, YRP_KEY_USERNAME, "quz");
    yrp_option_add(&out->oh_default, YRP_KEY_PASSWORD, "centre-pw");
    smpp_func_setup(out);
    connector_add(out);
    connectorchild_t *slave = connector_createchild(out);

    in = connector_create("rawin");
    in->type = CONNECTOR_TYPE_INCOMING;
    in->protocol = PROTOCOL_SMPP;
    in->conntype = CONNTYPE_TCP;
    in->interfaceversion = 34;
    in->mode = BINDTYPE_TRX;
    yrp_option_add(&in->oh_default, YRP_KEY_USERNAME, "gateway");
    in->proxies = proxy_parse("rawout");
    in->proxies->flags |= PROXYCONFIG_RAW;
    smpp_func_setup(in);
    connector_add(in);
    config_.write("users", "app secret\n");
    quztest::captured([&] { ASSERT_EQ(accessuser_load(in, (config_.dir() + "/users").c_str()), 0); });
    connectorchild_t *master = connector_createchild(in);

    // Paired while the slave is idle, connected afterwards.
    ASSERT_EQ(connector_getproxyinstance(master), 1);
    ASSERT_EQ(connector_getmyproxycc(master), slave);
    ASSERT_NO_FATAL_FAILURE(attach(m, master));
    ASSERT_NO_FATAL_FAILURE(attach(s, slave));
    ASSERT_NE(cc_getproxyflags(s.cc) & PROXYF_RAW, 0);
    cc_setproxystate(s.cc, PROXY_CONNECTED); // as the connect step leaves a reserved slave
    ct_update(m.ct);
    ct_update(s.ct);
  }

  static void send(const End &e, const std::vector<uint8_t> &pdu)
  {
    ASSERT_EQ(write(e.peer, pdu.data(), pdu.size()), (ssize_t)pdu.size());
  }

  static int read_one(End &e)
  {
    deadline_t deadline;
    deadline_init(20, &deadline);
    int rc = e.cc->connector->driver->readoperation(e.ct, &deadline);
    ct_update(e.ct);
    return rc;
  }

  /* The next PDU written to the peer of e, or "" when none came. Answers
   * written from other threads' snapshots wait for the writer: flushed
   * first. */
  static std::string answer(End &e, int wait_ms = 200)
  {
    ct_update(e.ct);
    connector_send_replies(e.ct);
    std::vector<uint8_t> got(16);
    pollfd p{e.peer, POLLIN, 0};
    if (poll(&p, 1, wait_ms) <= 0)
      return "";
    if (read(e.peer, got.data(), 16) != 16)
      return "short";
    uint32_t len = (uint32_t)got[0] << 24 | (uint32_t)got[1] << 16 | (uint32_t)got[2] << 8 | got[3];
    got.resize(len);
    size_t have = 16;
    while (have < len) {
      ssize_t n = read(e.peer, got.data() + have, len - have);
      if (n <= 0)
        return "short";
      have += (size_t)n;
    }
    return hex(got);
  }

  /* Takes the next entry queued for e's instance and sends it through the
   * engine; false when there was none. */
  static bool relay(End &e, QE **seen = nullptr)
  {
    ct_update(e.ct);
    QE *qe = ct_getqeorwait(e.ct, 0, nullptr);
    if (qe == nullptr)
      return false;
    if (seen != nullptr)
      *seen = qe;
    int event = 0;
    vbuf_t error;
    vbuf_init0(&error);
    EXPECT_EQ(connector_send(e.ct, qe, &event, &error), 0);
    vbuf_freeptr(&error);
    ct_update(e.ct);
    return true;
  }

  /* The client binds and the centre accepts the slave's own bind. */
  void bind_through()
  {
    send(m, frame("00000009 00000000 00000001 " + bind_body("app", "secret")));
    ASSERT_EQ(read_one(m), 0);
    ASSERT_TRUE(relay(s));
    std::string bind = answer(s);
    ASSERT_EQ(bind.substr(8, 8), "00000009") << bind;
    send(s, frame("80000009 00000000 " + bind.substr(24, 8) + " 4e4f444500"));
    ASSERT_EQ(read_one(s), 0);
  }
};

// The client's bind is answered only once the centre has answered the
// slave's own bind, with the centre's status; the stored bind is never
// sent: the slave binds with the connector's credentials. A refused
// centre bind leaves the client disconnecting.
TEST_F(SmppRaw, ClientBindIsAnsweredWithTheCentresAnswer)
{
  struct Case {
    const char *name;
    int centre_status;
    bool disconnecting;
  } cases[] = {
      {"accepted", 0, false},
      {"refused password", SMPP_ESME_RINVPASWD, true},
      {"refused system id", SMPP_ESME_RINVSYSID, true},
  };
  for (const auto &tc : cases) {
    SCOPED_TRACE(tc.name);
    ASSERT_NO_FATAL_FAILURE(open());
    send(m, frame("00000009 00000000 00000005 " + bind_body("app", "secret")));
    ASSERT_EQ(read_one(m), 0);
    EXPECT_EQ(answer(m), "") << "no answer before the centre's";
    EXPECT_EQ(cc_getstate(m.cc), KJOTHREADSTATE_BOUND);

    // The stored bind reaches the slave's send slot: the slave binds on its
    // own, once, and nothing of the client's bind goes out.
    QE *stored = nullptr;
    ASSERT_TRUE(relay(s, &stored));
    std::string bind = answer(s);
    ASSERT_GE(bind.size(), 32u);
    EXPECT_EQ(bind.substr(8, 16), "0000000900000000");
    EXPECT_NE(bind.find(hex("quz") + "00" + hex("centre-pw") + "00"), std::string::npos) << bind;
    EXPECT_EQ(bind.find(hex("secret")), std::string::npos) << bind;
    EXPECT_EQ(answer(s, 50), "");
    EXPECT_NE(cc_getproxyflags(s.cc) & PROXYF_LOGIN_SENDING, 0);

    std::string trn = bind.substr(24, 8);
    char words[64];
    snprintf(words, sizeof words, "80000009 %08x %s", tc.centre_status, trn.c_str());
    send(s, frame(std::string(words) + (tc.centre_status == 0 ? " 4e4f444500" : "")));
    ASSERT_EQ(read_one(s), 0);
    EXPECT_EQ(cc_getproxyflags(s.cc) & PROXYF_LOGIN_SENDING, 0);

    std::string got = answer(m);
    char head[40];
    snprintf(head, sizeof head, "80000009%08x00000005", tc.centre_status);
    ASSERT_GE(got.size(), 32u);
    EXPECT_EQ(got.substr(8, 24), head);
    if (tc.centre_status == 0) {
      EXPECT_EQ(got.substr(32), hex("gateway") + "00" + "0210000134");
      EXPECT_EQ(cc_getstate(s.cc), KJOTHREADSTATE_BOUND);
      EXPECT_EQ(cc_getproxystate(s.cc), PROXY_SLAVE);
    } else {
      EXPECT_EQ(got.size(), 32u) << "a refused bind has no body";
      EXPECT_NE(cc_getstate(s.cc), KJOTHREADSTATE_BOUND);
    }
    EXPECT_EQ((cc_getproxyflags(m.cc) & PROXYF_DISCONNECTING) != 0, tc.disconnecting);
    EXPECT_EQ(answer(m, 50), "") << "exactly one answer";
    TearDown();
    SetUp();
  }
}

// A wrong password is refused by the connector's users: 0x0E at once,
// nothing reaches the centre's session, the password reaches no log.
TEST_F(SmppRaw, WrongPasswordIsRefusedBeforeTheCentre)
{
  ASSERT_NO_FATAL_FAILURE(open());
  std::vector<std::string> logged = quztest::captured([&] {
    send(m, frame("00000009 00000000 00000003 " + bind_body("app", "not-the-secret")));
    ASSERT_EQ(read_one(m), 0);
  });
  EXPECT_EQ(answer(m), "00000010800000090000000e00000003");
  EXPECT_EQ(connector_queuesize(out, 0, 0), 0);
  EXPECT_FALSE(relay(s));
  EXPECT_EQ(answer(s, 50), "");
  EXPECT_NE(cc_getstate(m.cc), KJOTHREADSTATE_BOUND);
  EXPECT_FALSE(any_contains(logged, "not-the-secret")) << join(logged);
}

// A client's submit_sm 7 goes out on a slave whose counter stands at 100
// as 100; the centre's submit_sm_resp 100 comes back as 7 with its body
// unchanged. The relayed entry is never stored.
TEST_F(SmppRaw, SequenceNumbersAreRemappedBothWays)
{
  ASSERT_NO_FATAL_FAILURE(open());
  ASSERT_NO_FATAL_FAILURE(bind_through());
  answer(m);
  s.cc->trn = 100;

  std::vector<uint8_t> submit = frame("00000004 00000000 00000007 " + kSubmitBody);
  send(m, submit);
  ASSERT_EQ(read_one(m), 0);
  EXPECT_EQ(answer(m, 50), "") << "the centre answers, not the gateway";
  QE *relayed = nullptr;
  ASSERT_TRUE(relay(s, &relayed));
  std::string sent = answer(s);
  std::string want = hex(submit);
  want.replace(24, 8, "00000064");
  EXPECT_EQ(sent, want) << "only the sequence number changed";
  EXPECT_EQ(s.cc->trn, 101);
  EXPECT_EQ(proxy_trnmap_count(s.cc), 1);

  std::vector<uint8_t> resp = frame("80000004 00000000 00000064 " + kRespBody);
  send(s, resp);
  ASSERT_EQ(read_one(s), 0);
  std::string back = answer(m);
  want = hex(resp);
  want.replace(24, 8, "00000007");
  EXPECT_EQ(back, want);
  EXPECT_EQ(proxy_trnmap_count(s.cc), 0);
}

// The other way: the centre's deliver_sm goes to the client under the
// client session's own number, and the client's answer returns to the
// centre under the centre's.
TEST_F(SmppRaw, CentresRequestsAreRemappedTheOtherWay)
{
  ASSERT_NO_FATAL_FAILURE(open());
  ASSERT_NO_FATAL_FAILURE(bind_through());
  answer(m);
  m.cc->trn = 30;
  std::vector<uint8_t> deliver = frame("00000005 00000000 00000037 " + kSubmitBody);
  send(s, deliver);
  ASSERT_EQ(read_one(s), 0);
  EXPECT_EQ(answer(s, 50), "");
  ASSERT_TRUE(relay(m));
  std::string sent = answer(m);
  std::string want = hex(deliver);
  want.replace(24, 8, "0000001e");
  EXPECT_EQ(sent, want);
  send(m, frame("80000005 00000000 0000001e 00"));
  ASSERT_EQ(read_one(m), 0);
  EXPECT_EQ(answer(s), "0000001180000005000000000000003700");
  EXPECT_EQ(proxy_trnmap_count(m.cc), 0);
}

// enquire_link is the gateway's own on either side: answered at once,
// never relayed; its answers are dropped.
TEST_F(SmppRaw, EnquireLinkIsAnsweredHereAndNeverRelayed)
{
  ASSERT_NO_FATAL_FAILURE(open());
  ASSERT_NO_FATAL_FAILURE(bind_through());
  answer(m);
  send(m, frame("00000015 00000000 00000009"));
  ASSERT_EQ(read_one(m), 0);
  EXPECT_EQ(answer(m), "00000010800000150000000000000009");
  EXPECT_EQ(connector_queuesize(out, 0, 0), 0);
  EXPECT_FALSE(relay(s));
  send(s, frame("00000015 00000000 00000044"));
  ASSERT_EQ(read_one(s), 0);
  EXPECT_EQ(answer(s), "00000010800000150000000000000044");
  EXPECT_EQ(connector_queuesize(in, 0, 0), 0);
  send(s, frame("80000015 00000000 00000002"));
  ASSERT_EQ(read_one(s), 0);
  EXPECT_EQ(answer(m, 50), "");
}

// The centre goes away with answers outstanding: every relayed request
// still waiting is answered with generic_nack ESME_RSYSERR under the
// client's own number, and the map is empty.
TEST_F(SmppRaw, PartnerGoneAnswersEveryOutstandingRequest)
{
  ASSERT_NO_FATAL_FAILURE(open());
  ASSERT_NO_FATAL_FAILURE(bind_through());
  answer(m);
  for (const char *trn : {"00000007", "00000008"}) {
    send(m, frame(std::string("00000004 00000000 ") + trn + " " + kSubmitBody));
    ASSERT_EQ(read_one(m), 0);
    ASSERT_TRUE(relay(s));
    answer(s);
  }
  ASSERT_EQ(proxy_trnmap_count(s.cc), 2);
  quztest::captured([&] { proxy_disconnect_me(s.cc); });
  EXPECT_EQ(proxy_trnmap_count(s.cc), 0);
  std::vector<std::string> got = {answer(m), answer(m)};
  std::sort(got.begin(), got.end());
  EXPECT_EQ(got, std::vector<std::string>({"00000010800000000000000800000007", "00000010800000000000000800000008"}));
  EXPECT_NE(cc_getproxyflags(m.cc) & PROXYF_DISCONNECTING, 0);
}

// A request that finds no partner is refused at once with a system error
// instead of being dropped unanswered.
TEST_F(SmppRaw, RequestWithoutPartnerIsRefused)
{
  ASSERT_NO_FATAL_FAILURE(open());
  ASSERT_NO_FATAL_FAILURE(bind_through());
  answer(m);
  quztest::captured([&] { connector_clearmyproxy(m.cc); });
  ct_update(m.ct);
  send(m, frame("00000004 00000000 00000009 " + kSubmitBody));
  std::vector<std::string> logged = quztest::captured([&] { ASSERT_EQ(read_one(m), 0); });
  EXPECT_EQ(answer(m), "00000010800000040000000800000009");
  EXPECT_EQ(connector_queuesize(out, 0, 0), 0);
}

// The client's unbind goes to the centre under the slave's number; the
// centre's answer ends the pair and the client hears one unbind_resp with
// its own number.
TEST_F(SmppRaw, UnbindFansOutAndIsAnsweredOnce)
{
  ASSERT_NO_FATAL_FAILURE(open());
  ASSERT_NO_FATAL_FAILURE(bind_through());
  answer(m);
  send(m, frame("00000006 00000000 0000000b"));
  ASSERT_EQ(read_one(m), 0);
  EXPECT_EQ(answer(m, 50), "");
  ASSERT_TRUE(relay(s));
  std::string unbind = answer(s);
  ASSERT_EQ(unbind.size(), 32u);
  EXPECT_EQ(unbind.substr(8, 16), "0000000600000000");
  send(s, frame("80000006 00000000 " + unbind.substr(24, 8)));
  quztest::captured([&] { ASSERT_EQ(read_one(s), 0); });
  EXPECT_EQ(answer(m), "0000001080000006000000000000000b");
  EXPECT_EQ(answer(m, 50), "") << "no error answer besides";
  EXPECT_EQ(m.cc->unbindreceived, 11);
}

// Raw entries carry what routing and logs need, never go to a store, and
// their copies carry the operation's buffers.
TEST_F(SmppRaw, RawEntryOfAReceivedPdu)
{
  ASSERT_NO_FATAL_FAILURE(open());
  char store[4096];
  smpp_op_t op;
  smpp_op_init(&op, store, (int)sizeof store);
  std::vector<uint8_t> body = unhex(kSubmitBody);
  vbuf_append2(&op.data, reinterpret_cast<const char *>(body.data()), (int)body.size());
  op.header.command_id = SMPP_SUBMIT_SM;
  op.header.trn = 7;
  op.header.datalen = (int)body.size();
  ASSERT_EQ(smpp_parse_data(nullptr, &op), 0);
  QE *qe = smpp_build_raw_qe(m.ct, &op, proxyentryinfo_create(m.cc));
  EXPECT_NE(qe->flags & QE_FLAG_NOSTORE, 0);
  EXPECT_EQ(qe_option_getint(qe, YRP_KEY_MSGTYPE, 0), YRP_MSGTYPE_RAW);
  EXPECT_EQ(qe_option_getint(qe, YRP_KEY_SMSCOP, 0), SMPP_SUBMIT_SM);
  EXPECT_STREQ(qe_option_get(qe, YRP_KEY_SOURCEADDR), "12345");
  EXPECT_STREQ(qe_option_get(qe, YRP_KEY_DESTADDR), "4670");
  int len = 0;
  const char *header = qe_option_get2(qe, YRP_KEY_SMPP_PDU_HEADER, &len);
  ASSERT_EQ(len, 16);
  char want[40];
  snprintf(want, sizeof want, "%08x000000040000000000000007", (unsigned)body.size() + 16);
  EXPECT_EQ(hex(std::vector<uint8_t>(header, header + 16)), want);
  const char *stored = qe_option_get2(qe, YRP_KEY_SMPP_PDU_BODY, &len);
  EXPECT_EQ(hex(std::vector<uint8_t>(stored, stored + len)), hex(body));
  ASSERT_NE(qe->op, nullptr);
  EXPECT_STREQ(vbuf_notnull(&static_cast<smpp_op_t *>(qe->op)->destaddr), "4670");
  QE *copy = qe_duplicate(qe);
  ASSERT_NE(copy->op, nullptr);
  EXPECT_NE(copy->op, qe->op);
  EXPECT_STREQ(vbuf_notnull(&static_cast<smpp_op_t *>(copy->op)->shortmessage), "hello");
  qe_free2(copy, 0);
  qe_free2(qe, 0);
  smpp_op_clear(&op);

  // A bind's stored body keeps the password's place, not its bytes; the
  // password itself stays an option for the login check.
  smpp_op_init(&op, store, (int)sizeof store);
  body = unhex(bind_body("app", "secret"));
  vbuf_append2(&op.data, reinterpret_cast<const char *>(body.data()), (int)body.size());
  op.header.command_id = SMPP_BIND_TRANSCEIVER;
  op.header.trn = 1;
  op.header.datalen = (int)body.size();
  ASSERT_EQ(smpp_parse_data(nullptr, &op), 0);
  qe = smpp_build_raw_qe(m.ct, &op, nullptr);
  stored = qe_option_get2(qe, YRP_KEY_SMPP_PDU_BODY, &len);
  EXPECT_EQ(hex(std::vector<uint8_t>(stored, stored + len)), bind_body("app", "******"));
  EXPECT_STREQ(qe_option_get(qe, YRP_KEY_PASSWORD), "secret");
  EXPECT_STREQ(qe_option_get(qe, YRP_KEY_USERNAME), "app");
  EXPECT_EQ(qe_option_getint(qe, YRP_KEY_INTERFACEVERSION, 0), 0x34);
  qe_free2(qe, 0);
  smpp_op_clear(&op);
}

// The UCP-to-SMPP map: built in when the connector is set up, a file's
// entries replace built-in ones; a UCP partner's error is looked up in it
// with 0xFF for codes it does not hold.
TEST_F(SmppRaw, UcpErrorsMapToSmppStatuses)
{
  connector_t *smpp = connector_create("smppin");
  smpp->type = CONNECTOR_TYPE_INCOMING;
  smpp->protocol = PROTOCOL_SMPP;
  smpp_func_setup(smpp);
  connector_add(smpp);
  ASSERT_NE(smpp->ucp_to_smpp_map, nullptr);
  map_t *built = smpp->ucp_to_smpp_map;
  populate_ucp_to_smpp_map(smpp);
  EXPECT_EQ(smpp->ucp_to_smpp_map, built) << "only built when there is none";
  config_.write("ucpmap", "# UCP error, SMPP status\n1 69\n\n50 17\n");
  EXPECT_EQ(smpp_read_ucp_to_smpp_map(smpp, (config_.dir() + "/ucpmap").c_str()), 0);

  connector_t *ucp = connector_create("ucpout");
  ucp->type = CONNECTOR_TYPE_OUTGOING;
  ucp->protocol = PROTOCOL_UCP;
  connector_add(ucp);
  connectorchild_t *client = connector_createchild(smpp);
  connectorchild_t *partner = connector_createchild(ucp);
  quztest::captured([&] { proxy_connect(client, partner, 1); });
  struct {
    int ucp;
    int smpp;
  } cases[] = {{1, 0x45}, {50, 17}, {99, 0xFF}, {2, 0xFF}, {3, 0x03}, {4, 0x03}, {5, 0x64}, {12, 0x06},
               {22, 0x62}, {24, 0xC2}, {27, 0x0C}, {32, 0x15}, {38, 0xFF}, {103, 0x15}, {104, 0x14}};
  for (const auto &tc : cases) {
    SCOPED_TRACE(tc.ucp);
    EXPECT_EQ(connector_proxied_error(client, tc.ucp, 255, nullptr), tc.smpp);
  }
  smpp_cleanup_connector(smpp);
  EXPECT_EQ(smpp->ucp_to_smpp_map, nullptr);
  EXPECT_EQ(connector_proxied_error(client, 1, 255, nullptr), 255);
}

// The PDU-log line of a submit_sm: every field present, the text in hex,
// none of it when the text is kept out of the store; a bind's password
// masked.
TEST_F(SmppRaw, PduLogText)
{
  std::string dir = config_.dir() + "/logs";
  std::filesystem::create_directories(dir);
  ASSERT_NO_FATAL_FAILURE(open());
  int saved = xloglevel;
  quztest::captured(dir, [&] {
    xloglevel = 9;
    in->loglevel = 9;
    connector_setflags(in, 0, CONNF_PDULOG);
    char store[4096];
    smpp_op_t op;
    smpp_op_init(&op, store, (int)sizeof store);
    std::vector<uint8_t> body = unhex(kSubmitBody);
    vbuf_append2(&op.data, reinterpret_cast<const char *>(body.data()), (int)body.size());
    op.header.command_id = SMPP_SUBMIT_SM;
    op.header.trn = 7;
    op.header.datalen = (int)body.size();
    ASSERT_EQ(smpp_parse_data(nullptr, &op), 0);
    smpp_pdudump(m.cc, 1, &op);
    op.header.trn = 8;
    smpp_pdudump2(m.cc, 0, &op, 1);
    smpp_op_clear(&op);
    send(m, frame("00000009 00000000 00000003 " + bind_body("app", "secret")));
    ASSERT_EQ(read_one(m), 0);
  });
  xloglevel = saved;
  std::string all = quztest::logs_in(dir);
  size_t at = all.find("Read op:0x00000004 (SUBMIT_SM) status:0 trn:7 datalen:");
  ASSERT_NE(at, std::string::npos) << all;
  std::string line = all.substr(at, all.find('\n', at) - at);
  for (const char *field : {" DATACODING:0", " DESTADDRNPI:1", " DESTADDRTON:0", " ESMCLASS:0", " REGISTEREDDELIVERY:0",
                            " SOURCEADDRNPI:1", " SOURCEADDRTON:0", " DESTADDR:4670", " SOURCEADDR:12345",
                            " SHORTMESSAGE:68656C6C6F"}) {
    EXPECT_NE(line.find(field), std::string::npos) << field << " in " << line;
  }
  at = all.find("Write op:0x00000004 (SUBMIT_SM) status:0 trn:8 ");
  ASSERT_NE(at, std::string::npos) << all;
  line = all.substr(at, all.find('\n', at) - at);
  EXPECT_EQ(line.find("SHORTMESSAGE"), std::string::npos) << line;
  EXPECT_EQ(line.find("68656C6C6F"), std::string::npos) << line;
  EXPECT_NE(line.find(" DESTADDR:4670"), std::string::npos) << line;
  EXPECT_NE(all.find("op:0x00000009 (BIND_TRANSCEIVER) status:0 trn:3"), std::string::npos) << all;
  EXPECT_NE(all.find("PASSWORD:***"), std::string::npos) << all;
  // Neither in the PDU log nor in the event log's copy of the stored PDU.
  EXPECT_EQ(all.find(hex("secret")), std::string::npos) << all;
  EXPECT_EQ(all.find("PASSWORD:secret"), std::string::npos) << all;
}

/* The writer of the send tests: the PDU stays the test's. */
int drop_written(connectorthread_t *, oppending_t *op)
{
  op->qepdu = nullptr;
  oppending_free(op);
  return 0;
}

class SmppPduLog : public quztest::ConnectorTest {};

// A message whose text is kept out of the store (MESSAGE_NOT_PERSISTED)
// leaves no text in the PDU log of the submit_sm that carries it.
TEST_F(SmppPduLog, TextKeptOutOfTheStoreIsKeptOutOfThePduLog)
{
  for (int flags : {0, 1}) {
    SCOPED_TRACE(flags);
    connector_t *c = connector_create(flags != 0 ? "notpersisted" : "persisted");
    c->type = CONNECTOR_TYPE_OUTGOING;
    c->protocol = PROTOCOL_SMPP;
    c->interfaceversion = 34;
    c->smpp_ussd_service_op = -1;
    c->loglevel = 9;
    connector_setflags(c, 0, CONNF_PDULOG);
    connector_add(c);
    connectorchild_t *cc = connectorchild_create(c, 0);
    cc->interfaceversion = 34;
    connectorthread_t *ct = connectorthread_create(cc, 0);
    ct_update(ct);
    QE *qe = qe_create();
    qe_setid(qe, 42, nullptr);
    qepdu_t *pdu = qepdu_create();
    pdu->qe = qe;
    pdu->seqno = 1;
    pdu->flags = flags;
    vbuf_append(&pdu->sourceaddr, "12345");
    vbuf_append(&pdu->destaddr, "4670123456");
    vbuf_append(&pdu->msg, "topsecret");
    smpp_set_writer(drop_written);
    std::string dir = config_.dir() + "/logs" + std::to_string(flags);
    std::filesystem::create_directories(dir);
    int saved = xloglevel;
    quztest::captured(dir, [&] {
      xloglevel = 9;
      EXPECT_EQ(smpp_send(ct, pdu), 0);
    });
    xloglevel = saved;
    smpp_set_writer(nullptr);
    qepdu_free(pdu);
    qe_free2(qe, 0);
    connectorthread_free(ct);
    connectorchild_destroy(cc);

    std::string all = quztest::logs_in(dir);
    size_t at = all.find("Write op:0x00000004 (SUBMIT_SM) status:0 trn:");
    ASSERT_NE(at, std::string::npos) << all;
    std::string line = all.substr(at, all.find('\n', at) - at);
    EXPECT_NE(line.find(" DESTADDR:4670123456"), std::string::npos) << line;
    if (flags != 0) {
      EXPECT_EQ(line.find("SHORTMESSAGE"), std::string::npos) << line;
      EXPECT_EQ(all.find("746F70736563726574"), std::string::npos) << all;
    } else {
      EXPECT_NE(line.find(" SHORTMESSAGE:746F70736563726574"), std::string::npos) << line;
    }
  }
}

} // namespace
