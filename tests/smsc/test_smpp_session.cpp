// The SMPP session: binds in both roles with their version and password
// checks, the dispatcher's answers and refusals before and after a bind,
// lengths out of bounds and truncated PDUs, the keep-alive and the
// unbind, the PDU log without the password, hexadecimal ids and the
// status maps. A socket pair stands for the connection; what the driver
// hands to the writer is written to it at once, as the writer thread does.
// Every session test runs twice: without and with the session state
// machine, whose state shows which events the driver raised.
#include <gtest/gtest.h>

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "accessuser.h"
#include "../../server/accessuser_private.h"
#include "buff.h"
#include "connector.h"
#include "connector_proxy.h"
#include "csm.h"
#include "log_capture.h"
#include "queuetype.h"
#include "session_fixture.h"
#include "smpp_test_util.h"
#include "smpp.h"
#include "threadtype.h"
#include "xlog.h"

namespace {

using smpptest::unhex;
using smpptest::hex;
using smpptest::frame;
using smpptest::kCalls;

std::vector<int> written_flags;

/* The writer thread's part: the bytes go out at once. */
int write_through(connectorthread_t *ct, oppending_t *op)
{
  written_flags.push_back(op->flags);
  int rc = fd_write_vbuf(ct->cc->FD, &op->vbuf);
  oppending_free(op);
  return rc;
}

// A bind_transceiver body: system_id, password, system_type, version, ton,
// npi, address_range.
std::string bind_body(const std::string &user, const std::string &password, int version)
{
  std::string h;
  auto str = [&](const std::string &s) {
    for (unsigned char ch : s) {
      char b[3];
      snprintf(b, sizeof b, "%02x", ch);
      h += b;
    }
    h += "00";
  };
  str(user);
  str(password);
  str("");
  char v[3];
  snprintf(v, sizeof v, "%02x", version);
  h += v;
  h += "000000";
  return h;
}

class SmppSession : public quztest::SessionTest, public ::testing::WithParamInterface<bool> {
protected:
  connector_t *c = nullptr;

  void SetUp() override
  {
    SessionTest::SetUp();
    written_flags.clear();
    smpp_set_writer(write_through);
  }

  void TearDown() override
  {
    end_session(true);
    smpp_set_writer(nullptr);
    SessionTest::TearDown();
  }

  void open(int type, int version = 34, bool version_given = false)
  {
    c = connector_create(type == CONNECTOR_TYPE_INCOMING ? "smppin" : "smppout");
    c->type = type;
    c->protocol = PROTOCOL_SMPP;
    c->conntype = CONNTYPE_TCP;
    c->interfaceversion = version;
    c->mode = BINDTYPE_TRX;
    if (version_given)
      connector_setflags(c, 1, CONNF2_INTERFACEVERSION);
    yrp_option_add(&c->oh_default, YRP_KEY_USERNAME, "gateway");
    yrp_option_add(&c->oh_default, YRP_KEY_PASSWORD, "gwsecret");
    smpp_func_setup(c);
    connector_add(c);
    if (type == CONNECTOR_TYPE_INCOMING) {
      config_.write("users", "quz secret\n");
      ASSERT_EQ(accessuser_load(c, (config_.dir() + "/users").c_str()), 0);
    }
    cc = connectorchild_create(c, 0);
    cc->remoteip = xstrdup("127.0.0.1");
    if (GetParam()) {
      // The machine as it stands when a peer's PDU arrives: an accepted
      // connection waits for the bind, a client waits for the answer.
      cc->csm = csm_create(cc->cond);
      ASSERT_NE(cc->csm, nullptr);
      csm_set_state(cc->csm, type == CONNECTOR_TYPE_INCOMING ? CSM_STATE_CONNECTED_IN : CSM_STATE_BIND_SENT, 0);
    }
    connect();
  }

  /* The machine's state name, "off" without one. */
  std::string machine() const
  {
    return cc != nullptr && cc->csm != nullptr ? csm_state_name(csm_get_state(cc->csm)) : "off";
  }
  int machine_flags() const { return cc != nullptr && cc->csm != nullptr ? csm_get_flags(cc->csm) : 0; }

  void send(const std::vector<uint8_t> &pdu) const
  {
    ASSERT_EQ(write(peer, pdu.data(), pdu.size()), (ssize_t)pdu.size());
  }

  /* The next PDU the driver wrote, or "" when none came. */
  std::string answer(int wait_ms = 200) const
  {
    std::string got = quztest::read_smpp_pdu(peer, wait_ms);
    return got.empty() || got == "short" ? got : hex(got);
  }

  /* Sends a request, dispatches it and returns the answer. */
  std::string exchange(const std::vector<uint8_t> &pdu)
  {
    send(pdu);
    EXPECT_EQ(read_one(), 0);
    return answer();
  }

  void bind_ok(unsigned command = SMPP_BIND_TRANSCEIVER)
  {
    char words[32];
    snprintf(words, sizeof words, "%08x 00000000 00000001 ", command);
    std::string a = exchange(frame(words + bind_body("quz", "secret", 0x34)));
    ASSERT_EQ(a.substr(8, 16), hex(std::vector<uint8_t>{0x80, 0, 0, (uint8_t)command, 0, 0, 0, 0}));
  }
};

TEST_P(SmppSession, SlotsAreFilled)
{
  open(CONNECTOR_TYPE_INCOMING);
  EXPECT_EQ(c->driver->login, smpp_login);
  EXPECT_EQ(c->driver->readoperation, smpp_readop);
  EXPECT_EQ(c->driver->keepalive, smpp_op_enquire_link);
  EXPECT_EQ(c->driver->pollreceive, smpp_keepalive);
  EXPECT_EQ(c->driver->logout, smpp_logout);
  EXPECT_EQ(c->driver->update_id, smpp_update_id);
  EXPECT_EQ(c->driver->update_retries, smpp_update_retries);
  EXPECT_NE(c->driver->send, nullptr);
  EXPECT_EQ(c->driver->clear_trn, nullptr);
}

// Before a bind an application may only bind, keep the link, leave or
// refuse; everything else is answered "not bound".
TEST_P(SmppSession, RequestsBeforeTheBind)
{
  open(CONNECTOR_TYPE_INCOMING);
  struct Case {
    const char *name;
    const char *pdu;
    const char *want;
  } cases[] = {
      {"enquire_link", "00000015 00000000 00000007", "00000010800000150000000400000007"},
      {"submit_sm", "00000004 00000000 00000008 00 01 01 3100 01 01 3200 00 00 00 00 00 00 00 00 00 01 78",
       "00000010800000040000000400000008"},
      {"data_sm", "00000103 00000000 00000009 00 01 01 3100 01 01 3200 00 00 00",
       "00000010800001030000000400000009"},
      {"query_sm (its answer always has a body)", "00000003 00000000 0000000a 343200 00 00 00",
       "0000001480000003000000040000000a00000000"},
      {"cancel_sm", "00000008 00000000 0000000b 00 343200 00 00 00 00 00 00", "0000001080000008000000040000000b"},
      {"replace_sm", "00000007 00000000 0000000c 343200 00 00 00 00 00 00 00 00 00",
       "0000001080000007000000040000000c"},
      {"submit_multi is unknown", "00000021 00000000 0000000d", "0000001080000000000000030000000d"},
      {"an unknown command", "00000077 00000000 0000000e", "0000001080000000000000030000000e"},
      {"a response from an unbound client", "80000004 00000000 0000000f 3100", ""},
      {"alert_notification", "00000102 00000000 00000010 00 00 3100 00 00 3200", ""},
  };
  for (const auto &tc : cases) {
    SCOPED_TRACE(tc.name);
    send(frame(tc.pdu));
    read_one();
    EXPECT_EQ(answer(), tc.want);
  }
  EXPECT_EQ(cc_getstate(cc), KJOTHREADSTATE_CONNECTED);
}

TEST_P(SmppSession, BindsAreCheckedForVersionAndPassword)
{
  struct Case {
    const char *name;
    bool version_given;
    const char *user;
    const char *password;
    int version;
    int status;
    bool ends = false; // the users refused it: the session ends
  } cases[] = {
      {"right password", false, "quz", "secret", 0x34, 0},
      {"wrong password", false, "quz", "wrong", 0x34, SMPP_ESME_RINVPASWD, true},
      {"unknown user", false, "nobody", "secret", 0x34, SMPP_ESME_RINVPASWD, true},
      {"password over its size", false, "quz", "secretsecret", 0x34, SMPP_ESME_RINVPASWD},
      {"5.0 when at most 3.4 is allowed", true, "quz", "secret", 0x50, SMPP_ESME_RBINDFAIL},
      {"5.0 when no version was given", false, "quz", "secret", 0x50, 0},
      {"3.3 when 3.4 is allowed", true, "quz", "secret", 0x33, 0},
  };
  for (const auto &tc : cases) {
    SCOPED_TRACE(tc.name);
    open(CONNECTOR_TYPE_INCOMING, 34, tc.version_given);
    accessuser_failures_clear();
    std::string a = exchange(frame("00000009 00000000 00000005 " + bind_body(tc.user, tc.password, tc.version)));
    char head[40];
    snprintf(head, sizeof head, "80000009%08x00000005", tc.status);
    ASSERT_GE(a.size(), 32u);
    EXPECT_EQ(a.substr(8, 24), head);
    if (tc.status == 0) {
      // The connector's own name, and the version only from 3.4 on.
      std::string body = hex(std::vector<uint8_t>{'g', 'a', 't', 'e', 'w', 'a', 'y', 0});
      if (tc.version >= 0x34)
        body += "0210000134";
      EXPECT_EQ(a.substr(32), body);
      EXPECT_EQ(cc_getstate(cc), KJOTHREADSTATE_BOUND);
      EXPECT_EQ(cc_getbindtype(cc), BINDTYPE_TRX);
      EXPECT_EQ(cc->interfaceversion, hex2dec(tc.version));
      if (GetParam()) {
        // The bind, the right to receive and the answer each reached the
        // machine.
        EXPECT_EQ(machine(), "BOUND");
        EXPECT_NE(machine_flags() & CSMF_BIND_RESPONSE_SENT, 0);
        EXPECT_NE(machine_flags() & CSMF_ADD_SESSION, 0);
      }
    } else {
      EXPECT_EQ(a.size(), 32u) << "a refused bind has no body";
      EXPECT_NE(cc_getstate(cc), KJOTHREADSTATE_BOUND);
      if (GetParam()) {
        EXPECT_EQ(machine(), "CONNECTED_IN");
      }
      // Refused credentials end the session, but only once the refusal is
      // out; other refusals leave it as it was.
      if (tc.ends) {
        EXPECT_NE(cc_getflags(cc) & CCF_CLOSE_AFTER_REPLIES, 0);
      } else {
        EXPECT_EQ(cc_getflags(cc) & CCF_CLOSE_AFTER_REPLIES, 0);
        EXPECT_EQ(cc_getstate(cc), KJOTHREADSTATE_CONNECTED);
      }
    }
    TearDown();
    c = nullptr;
    cc = nullptr;
    ct = nullptr;
    peer = -1;
    SetUp();
  }
}

TEST_P(SmppSession, BoundSessionAnswersAndLeaves)
{
  open(CONNECTOR_TYPE_INCOMING);
  bind_ok();
  // A second bind is refused and changes nothing.
  std::string again = exchange(frame("00000002 00000000 00000002 " + bind_body("quz", "secret", 0x34)));
  EXPECT_EQ(again, "00000010800000020000000500000002");
  EXPECT_EQ(cc_getbindtype(cc), BINDTYPE_TRX);
  EXPECT_EQ(exchange(frame("00000015 00000000 00000003")), "00000010800000150000000000000003");
  // A generic_nack of the client is a response for the window: no answer.
  send(frame("80000000 00000003 00000004"));
  EXPECT_EQ(read_one(), 0);
  EXPECT_EQ(answer(), "");
  EXPECT_EQ(machine(), GetParam() ? "BOUND" : "off");
  EXPECT_EQ(exchange(frame("00000006 00000000 00000009")), "00000010800000060000000000000009");
  EXPECT_EQ(cc->unbindreceived, 9);
  // The peer's unbind ends the machine's session.
  EXPECT_EQ(machine(), GetParam() ? "DISCONNECTED" : "off");
}

TEST_P(SmppSession, ReceiverMayNotSubmit)
{
  open(CONNECTOR_TYPE_INCOMING);
  bind_ok(SMPP_BIND_RECEIVER);
  EXPECT_EQ(cc_getbindtype(cc), BINDTYPE_RX);
  EXPECT_EQ(exchange(frame("00000004 00000000 00000008 00 01 01 3100 01 01 3200 00 00 00 00 00 00 00 00 00 01 78")),
            "00000010800000040000000400000008");
  EXPECT_EQ(smpp_can_receive(ct), 0);
}

// A length out of bounds loses the frame: generic_nack, then the session
// closes once the answer is out.
TEST_P(SmppSession, LengthsOutOfBoundsAreNackedAndClose)
{
  const char *headers[] = {"000186b1 00000004 00000000 00000021", "0000000f 00000015 00000000 00000022",
                           "00000000 00000015 00000000 00000023"};
  for (const char *h : headers) {
    SCOPED_TRACE(h);
    open(CONNECTOR_TYPE_INCOMING);
    send(unhex(h));
    read_one();
    std::string want = "000000108000000000000002" + std::string(h).substr(std::string(h).size() - 8);
    EXPECT_EQ(answer(), want);
    EXPECT_NE(cc_getflags(cc) & CCF_CLOSE_AFTER_REPLIES, 0);
    TearDown();
    c = nullptr;
    cc = nullptr;
    ct = nullptr;
    peer = -1;
    SetUp();
  }
}

TEST_P(SmppSession, TruncatedPduEndsTheConnectionUnanswered)
{
  open(CONNECTOR_TYPE_INCOMING);
  std::vector<uint8_t> pdu = frame("00000004 00000000 00000030 00 01 01 3100 01 01 3200 00 00 00 00 00 00 00 00 00 01 78");
  pdu.resize(pdu.size() - 5);
  send(pdu);
  shutdown(peer, SHUT_WR);
  EXPECT_EQ(read_one(), -2);
  EXPECT_EQ(answer(), "");
}

// The password of a bind shows as "***" in the PDU log and never in a
// hexadecimal dump, whatever the level.
TEST_P(SmppSession, PasswordNeverReachesTheLogs)
{
  std::string dir = config_.dir() + "/logs";
  std::filesystem::create_directories(dir);
  int saved = xloglevel;
  quztest::captured(dir, [&] {
    xloglevel = 9;
    open(CONNECTOR_TYPE_INCOMING);
    c->loglevel = 9;
    connector_setflags(c, 0, CONNF_PDULOG);
    bind_ok();
    // The client role writes the connector's own password.
    smpp_login(ct, nullptr);
    answer();
  });
  xloglevel = saved;
  std::string all = quztest::logs_in(dir);
  EXPECT_NE(all.find("PASSWORD:***"), std::string::npos) << all;
  EXPECT_NE(all.find("SYSTEMID:quz"), std::string::npos) << all;
  // Dumps were written at that level: only the binds' bodies are missing.
  EXPECT_NE(all.find("smpp header"), std::string::npos) << all;
  for (const char *secret : {"secret", "gwsecret", "73 65 63 72 65 74", "736563726574", "73656372"}) {
    EXPECT_EQ(all.find(secret), std::string::npos) << secret << " in:\n" << all;
  }
}

// The client role: the bind by MODE and version, the bind response, the
// keep-alive and the unbind.
TEST_P(SmppSession, ClientBindsKeepsTheLinkAndUnbinds)
{
  struct Case {
    int mode;
    int version;
    const char *command;
    const char *version_byte;
  } cases[] = {
      {BINDTYPE_TX, 34, "00000002", "34"},
      {BINDTYPE_RX, 34, "00000001", "34"},
      {BINDTYPE_TRX, 34, "00000009", "34"},
      {BINDTYPE_TRX, 33, "00000002", "33"},
      {BINDTYPE_TRX, 50, "00000009", "50"},
  };
  for (const auto &tc : cases) {
    SCOPED_TRACE(tc.command);
    open(CONNECTOR_TYPE_OUTGOING, tc.version);
    c->mode = tc.mode;
    ASSERT_EQ(c->driver->login(ct, nullptr), 0);
    std::string bind = answer();
    ASSERT_GE(bind.size(), 32u);
    EXPECT_EQ(bind.substr(8, 8), tc.command);
    EXPECT_EQ(bind.substr(32), hex(std::vector<uint8_t>{'g', 'a', 't', 'e', 'w', 'a', 'y', 0, 'g', 'w', 's', 'e', 'c',
                                                        'r', 'e', 't', 0, 0}) +
                                   tc.version_byte + "000000");
    ASSERT_FALSE(written_flags.empty());
    EXPECT_EQ(written_flags.back(), 0x10 | 0x4 | 0x2);
    // The message centre accepts.
    std::string resp = "8" + std::string(tc.command).substr(1) + " 00000000 " + bind.substr(24, 8) + " 534d534300";
    send(frame(resp));
    EXPECT_EQ(read_one(), 0);
    EXPECT_EQ(cc_getstate(cc), KJOTHREADSTATE_BOUND);
    EXPECT_EQ(cc_getbindtype(cc), tc.mode == BINDTYPE_TRX && tc.version == 33 ? BINDTYPE_TX : tc.mode);
    EXPECT_STREQ(cc->systemid, "SMSC");
    EXPECT_EQ(cc->reason, 0);
    EXPECT_EQ(machine(), GetParam() ? "SET_BOUND" : "off");

    ASSERT_EQ(c->driver->keepalive(ct), 0);
    std::string link = answer();
    EXPECT_EQ(link.substr(0, 16), "0000001000000015");
    c->driver->pollreceive(ct, nullptr);
    EXPECT_EQ(answer().substr(0, 16), "0000001000000015");

    ASSERT_EQ(c->driver->logout(ct), 0);
    std::string unbind = answer();
    EXPECT_EQ(unbind.substr(0, 16), "0000001000000006");
    EXPECT_EQ(written_flags.back(), 0x20 | 0x2);
    if (GetParam())
      csm_set_state(cc->csm, CSM_STATE_UNBIND_SENT, 0);
    send(frame("80000006 00000000 " + unbind.substr(24, 8)));
    EXPECT_EQ(read_one(), 0);
    EXPECT_EQ(machine(), GetParam() ? "DISCONNECTED" : "off");
    EXPECT_EQ(cc_getstate(cc), KJOTHREADSTATE_CONNECTED);
    EXPECT_NE(cc_getflags(cc) & CCF_ABORT, 0);
    TearDown();
    c = nullptr;
    cc = nullptr;
    ct = nullptr;
    peer = -1;
    SetUp();
  }
}

TEST_P(SmppSession, RefusedClientBindIsKeptAsTheReason)
{
  open(CONNECTOR_TYPE_OUTGOING);
  ASSERT_EQ(smpp_login(ct, nullptr), 0);
  std::string bind = answer();
  send(frame("80000009 0000000e " + bind.substr(24, 8)));
  EXPECT_EQ(read_one(), 0);
  EXPECT_NE(cc_getstate(cc), KJOTHREADSTATE_BOUND);
  EXPECT_EQ(cc->reason, SMPP_ESME_RINVPASWD);
  // The machine hears the refusal's status and ends the session.
  EXPECT_EQ(machine(), GetParam() ? "DISCONNECTED" : "off");
}

// The answer to a bind sent for a proxy partner: the login entry that
// caused it is freed, the proxy hears the status, and the session may
// send again; a refusal makes the instance idle instead of counting as a
// connect failure.
TEST_P(SmppSession, ProxiedBindAnswerEndsTheLoginEntry)
{
  for (int status : {0, (int)SMPP_ESME_RINVPASWD}) {
    SCOPED_TRACE(status);
    open(CONNECTOR_TYPE_OUTGOING);
    cc_setproxystate(cc, PROXY_CONNECTED);
    ct_update(ct);
    QE *login = qe_create();
    qe_option_replaceint(login, YRP_KEY_MSGTYPE, YRP_MSGTYPE_LOGIN);
    qe_option_add(login, YRP_KEY_USERNAME, "client");
    cc->qe = login;
    cc_setproxyflag(cc, PROXYF_LOGIN_SENDING);
    ASSERT_EQ(smpp_login(ct, login), 0);
    std::string bind = answer();
    char words[40];
    snprintf(words, sizeof words, "80000009 %08x ", status);
    send(frame(words + bind.substr(24, 8)));
    EXPECT_EQ(read_one(), 0);
    EXPECT_EQ(cc->qe, nullptr);
    EXPECT_EQ(cc_getproxyflags(cc) & PROXYF_LOGIN_SENDING, 0);
    EXPECT_EQ(cc_getproxystate(cc), PROXY_SLAVE);
    EXPECT_EQ(cc->reason, status);
    if (status == 0) {
      EXPECT_EQ(cc_getstate(cc), KJOTHREADSTATE_BOUND);
    } else {
      EXPECT_EQ(cc_getstate(cc), KJOTHREADSTATE_IDLE);
      EXPECT_EQ(cc->failedconnects, 0);
    }
    EXPECT_EQ(machine(), GetParam() ? (status == 0 ? "SET_BOUND" : "DISCONNECTED") : "off");
    cc_setproxystate(cc, PROXY_FREE);
    TearDown();
    c = nullptr;
    cc = nullptr;
    ct = nullptr;
    peer = -1;
    SetUp();
  }
}

TEST_P(SmppSession, BindResponseToAnIncomingConnectorIsRefused)
{
  open(CONNECTOR_TYPE_INCOMING);
  send(frame("80000009 00000000 00000001 534d534300"));
  read_one();
  // Nothing is answered; the login failure it counts as may close the link
  // (the peer then reads the end of the stream, "short").
  std::string got = answer();
  EXPECT_TRUE(got.empty() || got == "short") << got;
  EXPECT_NE(cc_getstate(cc), KJOTHREADSTATE_BOUND);
}

TEST_P(SmppSession, HexadecimalIds)
{
  open(CONNECTOR_TYPE_OUTGOING);
  struct Case {
    const char *in;
    const char *out;
  } cases[] = {
      {"1A", "26"},
      {"ff", "255"},
      {"0123456789ABCDEF0123", "5373003642731685151011"},
      {"FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFF", "340282366920938463463374607431768211455"},
      {"100000000000000000000000000000000", "100000000000000000000000000000000"},
      {"not-hex", "not-hex"},
      {"", ""},
  };
  for (const auto &tc : cases) {
    SCOPED_TRACE(tc.in);
    vbuf_t id;
    vbuf_init0(&id);
    vbuf_append(&id, tc.in);
    smpp_hex_to_decimal(cc, &id);
    EXPECT_STREQ(vbuf_notnull(&id), tc.out);
    vbuf_freeptr(&id);
  }
}

int failing_writer(connectorthread_t *, oppending_t *op)
{
  oppending_free(op);
  return -2;
}

// An answer that waited for another connector goes to the instance's
// writer with the entry's id, once; a failed write is reported.
TEST_P(SmppSession, DeferredAnswerGoesToTheWriter)
{
  open(CONNECTOR_TYPE_INCOMING);
  bind_ok();
  QE *qe = qe_create();
  qe_setid(qe, 1234, "1234");
  qe->proxydata = smpp_pd_create(cc, SMPP_SUBMIT_SM, 77);
  qe->post_response = smpp_post_response;
  smpp_post_response(cc, qe, 0);
  EXPECT_EQ(answer(), "0000001580000004000000000000004d" "3132333400");
  EXPECT_EQ(qe->proxydata, nullptr);
  EXPECT_EQ(qe->post_response, nullptr);

  // The write fails: said in the log, nothing claimed.
  qe->proxydata = smpp_pd_create(cc, SMPP_DATA_SM, 78);
  qe->post_response = smpp_post_response;
  smpp_set_writer(failing_writer);
  std::vector<std::string> logged = quztest::captured([&] { smpp_post_response(cc, qe, 0); });
  smpp_set_writer(write_through);
  EXPECT_TRUE(any_contains(logged, "could not be written")) << join(logged);
  EXPECT_EQ(qe->proxydata, nullptr);

  // An idle instance gets no answer; the record is released all the same.
  cc_setidle(cc);
  qe->proxydata = smpp_pd_create(cc, SMPP_SUBMIT_SM, 79);
  qe->post_response = smpp_post_response;
  smpp_post_response(cc, qe, 0);
  EXPECT_EQ(answer(), "");
  EXPECT_EQ(qe->proxydata, nullptr);
  qe_free(qe);
}

// A receipt's operation answered later on a session without proxy partner:
// the record's command id with the response bit, its sequence number, and
// status 0x0C only for an unknown outcome. The record stays the caller's.
TEST_P(SmppSession, ReceiptAnsweredLaterWithoutProxyPartner)
{
  open(CONNECTOR_TYPE_INCOMING);
  bind_ok();
  struct Case {
    int operation;
    int trn;
    yrp_status_t status;
    const char *pdu;
  } cases[] = {
      {SMPP_DELIVER_SM, 5, YRP_STATUS_DELIVERED, "0000001180000005000000000000000500"},
      {SMPP_DELIVER_SM, 6, YRP_STATUS_UNKNOWN, "00000010800000050000000c00000006"},
      {SMPP_DATA_SM, 7, YRP_STATUS_FAILED, "0000001180000103000000000000000700"},
      {SMPP_SUBMIT_SM, 0x10203, YRP_STATUS_UNKNOWN, "00000010800000040000000c00010203"},
  };
  for (const auto &tc : cases) {
    SCOPED_TRACE(tc.trn);
    smpp_pd_t *pd = smpp_pd_create(cc, tc.operation, tc.trn);
    smpp_post_dlr_response(cc, pd, tc.status);
    EXPECT_EQ(answer(), tc.pdu);
    kjo_free(pd);
  }
  smpp_post_dlr_response(cc, nullptr, YRP_STATUS_DELIVERED);
  EXPECT_EQ(answer(), "");
}

TEST(SmppStatus, MapsBothWays)
{
  const int from[][2] = {{1, 2}, {2, 1}, {8, 1}, {10, 1}, {3, 5}, {4, 4}, {7, 4}, {5, 3}, {6, 8}, {0, 7}, {11, 7}};
  for (const auto &m : from)
    EXPECT_EQ(smpp_statusfromyrp(m[0]), m[1]) << m[0];
  const int to[][2] = {{1, 2}, {2, 1}, {3, 5}, {4, 4}, {5, 3}, {7, 3}, {6, 10}, {8, 6}, {0, 11}, {9, 11}};
  for (const auto &m : to)
    EXPECT_EQ(smpp_statustoyrp(m[0]), m[1]) << m[0];
}

TEST_P(SmppSession, RetryHoldsOnQueueFullAndThrottling)
{
  open(CONNECTOR_TYPE_OUTGOING);
  smpp_update_retries(cc, 1, 4, 0x45);
  EXPECT_EQ(cc->retryflags, 0);
  smpp_update_retries(cc, 0, 4, 0x14);
  EXPECT_EQ(cc->retryflags, 0);
  smpp_update_retries(cc, 1, 4, 0x58);
  EXPECT_EQ(cc->retryflags, 1);
  EXPECT_EQ(cc->holddelay.tv_sec, 1);
}

INSTANTIATE_TEST_SUITE_P(StateMachine, SmppSession, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool> &info) { return info.param ? "On" : "Off"; });

} // namespace
