// The UCP/EMI session in both roles, on connectors made by a configuration
// pass against the engine's real intake and routing. A socket pair stands
// for the connection; what the driver hands to the writer is written to it
// at once, as the writer thread does. As server: the application's login
// (right, wrong, unsupported), keep-alive, submissions answered with
// ADC:SCTS, operations refused before login or not served, bad input on
// the wire (corrupt headers end the session, unusable records are
// dropped), notifications from applications only where allowed. As
// client: login, keep-alive, responses matched by transaction number, the
// send slot's operations with their fields. The table of transaction
// numbers, deferred answers only on the connection that asked, and no
// password in any log.
#include <gtest/gtest.h>

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "../../connector/session/connector_engine.h"
#include "../../server/accessuser_private.h"
#include "accessuser.h"
#include "buff.h"
#include "connector.h"
#include "log_capture.h"
#include "queues.h"
#include "queuetype.h"
#include "quzd.h"
#include "routing.h"
#include "session_fixture.h"
#include "storedb.h"
#include "smpp_test_util.h"
#include "threadtype.h"
#include "ucp.h"
#include "ucp_test_util.h"
#include "udh.h"
#include "pcap.h"
#include "xlog.h"
#include "xstring.h"
#include "xtime.h"

namespace {

using ucptest::frame;
using ucptest::hexof;
using ucptest::op5x;

/* The writer's part: the bytes go out at once; no window keeps the PDU. */
int write_through(connectorthread_t *ct, oppending_t *op)
{
  int rc = fd_write_vbuf(ct->cc->FD, &op->vbuf);
  qepdu_free(op->qepdu);
  oppending_free(op);
  return rc;
}

const char *const kIn = "PROTOCOL=UCP\nTYPE=INCOMING\nADDRESS=127.0.0.1:0\nINSTANCES=1\nROUTE=out\n";
const char *const kOut =
    "PROTOCOL=UCP\nTYPE=OUTGOING\nADDRESS=localhost:2775\nINSTANCES=1\nUSERNAME=gw\nPASSWORD=gwsecret\n";

/* The fields of a record's data part. */
std::vector<std::string> fields_of(const std::string &record)
{
  std::vector<std::string> out;
  if (record.size() < 1 + UCP_HEADER_LEN + 3)
    return out;
  std::string data = record.substr(1 + UCP_HEADER_LEN, record.size() - 1 - UCP_HEADER_LEN - 3);
  size_t at = 0;
  while (at < data.size()) {
    size_t slash = data.find('/', at);
    if (slash == std::string::npos)
      break;
    out.push_back(data.substr(at, slash - at));
    at = slash + 1;
  }
  return out;
}

class UcpSession : public quztest::RoutedSessionTest {
protected:
  std::string out_conf = kOut;
  std::string globals;  // lines before the connector sections

  void SetUp() override
  {
    RoutedSessionTest::SetUp();
    ucp_set_writer(write_through);
    scts_db_init();
  }

  void TearDown() override
  {
    end_session();
    ucp_set_writer(nullptr);
    scts_db_shutdown();
    RoutedSessionTest::TearDown();
  }

  /* The connectors "in" and "out"; the session on `which`'s instance. */
  void open(const char *which, const std::string &in_extra = "", const std::string &out_extra = "")
  {
    configure("quz secret\n", kIn, in_extra, out_conf + out_extra, which, globals);
    ASSERT_NE(cc, nullptr);
    ASSERT_EQ(connector_driver(cc->connector)->readoperation, ucp_readop);
    connect(KJOTHREADSTATE_CONNECTED, true);
  }

  void send(const std::string &bytes) const
  {
    ASSERT_EQ(write(peer, bytes.data(), bytes.size()), (ssize_t)bytes.size());
  }

  /* The next record the driver wrote (STX to ETX), or "" when none came. */
  std::string answer(int wait_ms = 300) const
  {
    std::string got;
    for (;;) {
      pollfd p{peer, POLLIN, 0};
      if (poll(&p, 1, got.empty() ? wait_ms : 2000) <= 0)
        return got.empty() ? "" : "short:" + got;
      char ch;
      if (read(peer, &ch, 1) != 1)
        return got.empty() ? "" : "short:" + got;
      got += ch;
      if (ch == UCP_ETX)
        return got;
    }
  }

  std::string exchange(const std::string &record)
  {
    send(record);
    EXPECT_EQ(read_one(), 0);
    return answer();
  }

  void login_ok()
  {
    ASSERT_EQ(exchange(frame(1, 'O', 60, "quz/6/5/1/" + hexof("secret") + "//0100//////")),
              frame(1, 'R', 60, "A//"));
    ASSERT_EQ(cc_getstate(cc), KJOTHREADSTATE_BOUND);
  }
};

// An application logs in with its password and keeps the link; a wrong
// password is refused with 07 and the session closes once that answer is
// out; only STYP 1 is served.
TEST_F(UcpSession, ApplicationLoginAndKeepAlive)
{
  open("in");
  login_ok();
  EXPECT_EQ(exchange(frame(2, 'O', 31, "quz/0539/")), frame(2, 'R', 31, "A//"));
}

TEST_F(UcpSession, ApplicationLoginRefusals)
{
  struct Case {
    const char *name;
    std::string login;
    std::string answer;
    bool closes;
  } cases[] = {
      {"wrong password", frame(1, 'O', 60, "quz/6/5/1/" + hexof("wrong") + "//0100//////"),
       frame(1, 'R', 60, "N/07//"), true},
      {"unknown user", frame(1, 'O', 60, "eve/6/5/1/" + hexof("secret") + "//0100//////"),
       frame(1, 'R', 60, "N/07//"), true},
      {"change password", frame(1, 'O', 60, "quz/6/5/2/" + hexof("secret") + "/" + hexof("new") + "/0100//////"),
       frame(1, 'R', 60, "N/03//"), false},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    open("in");
    EXPECT_EQ(exchange(c.login), c.answer);
    EXPECT_NE(cc_getstate(cc), KJOTHREADSTATE_BOUND);
    EXPECT_EQ((cc_getflags(cc) & CCF_CLOSE_AFTER_REPLIES) != 0, c.closes);
    TearDown();
    SetUp();
    cc = nullptr;
    ct = nullptr;
    peer = -1;
  }
}

// A submission after login is queued on the routed connector and answered
// with ADC and the time stamp it was given; two to the same address in
// one second get different stamps.
TEST_F(UcpSession, SubmissionAnsweredWithAdcAndScts)
{
  open("in");
  login_ok();
  std::string submit = frame(2, 'O', 51, op5x({{1, "4917012345"}, {2, "Quz"}, {19, "3"}, {21, hexof("hello")}}));
  std::string first = exchange(submit);
  std::vector<std::string> f = fields_of(first);
  ASSERT_EQ(f.size(), 3u) << first;
  EXPECT_EQ(f[0], "A");
  EXPECT_EQ(f[1], "");
  ASSERT_EQ(f[2].size(), 10 + 1 + 12) << first;
  EXPECT_EQ(f[2].substr(0, 11), "4917012345:");
  std::string second = exchange(submit);
  std::vector<std::string> g = fields_of(second);
  ASSERT_EQ(g.size(), 3u) << second;
  time_t t1 = calc_parsetime(f[2].substr(11).c_str(), PROTOCOL_UCP);
  time_t t2 = calc_parsetime(g[2].substr(11).c_str(), PROTOCOL_UCP);
  EXPECT_GT(t2, t1);
  connector_t *out = connector_getbyname("out");
  EXPECT_EQ(connector_queuesize(out, 0, 0), 2);
}

// What an application may not do, and what the reader makes of bad input:
// corrupt headers end the session (-2) unanswered, unusable records are
// dropped (-1) and reading goes on.
TEST_F(UcpSession, RefusalsAndBadInput)
{
  struct Case {
    const char *name;
    std::string bytes;
    bool login;
    int rc;
    std::string answer;
    const char *logged;
  } cases[] = {
      {"TRN A1", "\x02" "A1/00032/O/31/0123456789/0539/01\x03", false, -2, "", "trn `A1' is not two digits"},
      {"LEN 00012", frame(1, 'O', 31, "1/2/").replace(4, 5, "00012"), false, -2, "", "length 12 out of range"},
      {"LEN 70000", frame(1, 'O', 31, "1/2/").replace(4, 5, "70000"), false, -2, "", "length 70000 out of range"},
      {"control byte at 5", frame(1, 'O', 31, "1/2/").replace(6, 1, "\x01"), false, -2, "",
       "corrupted UCP header at pos 5"},
      {"X at 2", frame(1, 'O', 31, "1/2/").replace(3, 1, "X"), false, -2, "", "missing slash at pos 2"},
      {"type 61", frame(3, 'O', 61, "1/2/"), false, -1, "", "operation 61 (PROVISIONING_ACTIONS) not served"},
      {"51 before login", frame(4, 'O', 51, op5x({{1, "491"}, {2, "492"}, {19, "3"}, {21, "6869"}})), false, 0,
       frame(4, 'R', 51, "N/04//"), nullptr},
      {"58 not served", frame(5, 'O', 58, op5x({{1, "491"}, {2, "492"}, {19, "3"}, {21, "6869"}})), true, 0,
       frame(5, 'R', 58, "N/03//"), nullptr},
      {"wrong checksum", frame(6, 'O', 31, "quz/0539/").replace(26, 2, "00"), false, 0, frame(6, 'R', 31, "A//"),
       nullptr},
      {"R/60 on an incoming connector", frame(7, 'R', 60, "A//"), false, 0, "", "Invalid bind response from IP"},
      {"53 from a client without the key", frame(8, 'O', 53, "492/491/////////////010224153000/0/000/010224153010/3//" +
                                                                 hexof("done") + "/////////////"),
       true, 0, frame(8, 'R', 53, "A///"), "injecting delivery report not allowed"},
      {"53 before login", frame(9, 'O', 53, "492/491/////////////010224153000/0/000/010224153010/3//" +
                                                 hexof("done") + "/////////////"),
       false, 0, frame(9, 'R', 53, "N/04//"), nullptr},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    open("in");
    if (c.login)
      login_ok();
    int rc = 0;
    std::vector<std::string> logged = quztest::captured([&] {
      send(c.bytes);
      rc = read_one();
    });
    EXPECT_EQ(rc, c.rc);
    EXPECT_EQ(answer(), c.answer);
    if (c.logged != nullptr) {
      bool found = false;
      for (const auto &l : logged)
        found = found || l.find(c.logged) != std::string::npos;
      EXPECT_TRUE(found) << c.logged;
    }
    TearDown();
    SetUp();
    cc = nullptr;
    ct = nullptr;
    peer = -1;
  }
}

// A record cut short and then the connection closed: nothing is answered
// and the reader reports the connection gone.
TEST_F(UcpSession, TruncatedBodyThenClose)
{
  open("in");
  std::string whole = frame(1, 'O', 31, "quz/0539/");
  send(whole.substr(0, whole.size() - 6));
  close(peer);
  peer = -1;
  int rc = read_one();
  EXPECT_LT(rc, 0);
  EXPECT_NE(rc, 0);
}

// The reader waits for the next record a second at a time. A record whose
// STX the reader has already taken when that second runs out (the wait's
// read brought it, or the reader's check for a closed peer took its first
// byte) is still read whole and answered: the wait bounds the start of a
// record, not its rest. Before, the header read gave up at once, and the
// next wait skipped the record's remaining bytes as noise up to the next
// STX: the record was lost unanswered (a keep-alive, or a submission that
// the application then waited for in vain).
TEST_F(UcpSession, RecordBegunAsTheWaitEndsIsReadWhole)
{
  struct Case {
    const char *name;
    bool whole_in_buffer; // else only its STX was taken, the rest is on the socket
  } cases[] = {{"record in the reader's buffer", true}, {"only its STX taken", false}};
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    open("in");
    login_ok();
    std::string keepalive = frame(2, 'O', 31, "quz/0539/");
    if (c.whole_in_buffer) {
      // Two records in one segment: reading the first buffers the second.
      send(frame(3, 'O', 31, "quz/0539/") + keepalive);
      ASSERT_EQ(read_one(), 0);
      ASSERT_EQ(answer(), frame(3, 'R', 31, "A//"));
    } else {
      send(keepalive);
      pollfd p{-1, POLLIN, 0};
      BUFF *fb = fd_fb_get(cc->FD);
      ASSERT_NE(fb, nullptr);
      p.fd = fb->fd;
      fd_fb_release(cc->FD, fb);
      ASSERT_EQ(poll(&p, 1, 5000), 1);
      ASSERT_EQ(fb_is_closed(cc->FD), 0); // takes the STX into the buffer
    }
    // The wait is over before the reader comes to the record's header.
    EXPECT_EQ(read_one(0), 0);
    EXPECT_EQ(answer(), frame(2, 'R', 31, "A//"));
    // The stream is still in step: the next record is read as such.
    EXPECT_EQ(exchange(frame(4, 'O', 31, "quz/0539/")), frame(4, 'R', 31, "A//"));
    TearDown();
    SetUp();
    cc = nullptr;
    ct = nullptr;
    peer = -1;
  }
}

// The client role: operation 60 with the connector's name and password in
// hexadecimal; a positive answer binds, a refusal does not; the
// keep-alive is operation 31 with PID 0539; a response with a number no
// operation holds is only logged.
TEST_F(UcpSession, ClientLoginKeepAliveAndUnknownResponse)
{
  open("out");
  ASSERT_EQ(ucp_login(ct, nullptr), 0);
  std::string login = answer();
  std::vector<std::string> f = fields_of(login);
  ASSERT_EQ(f.size(), 12u) << login;
  EXPECT_EQ(login.substr(1, 2), "01");
  EXPECT_EQ(login.substr(10, 4), "O/60");
  EXPECT_EQ(f[0], "gw");
  EXPECT_EQ(f[3], "1");
  EXPECT_EQ(f[4], hexof("gwsecret"));
  EXPECT_EQ(f[6], "0100");
  EXPECT_NE(cc_getstate(cc), KJOTHREADSTATE_BOUND);
  send(frame(1, 'R', 60, "A//"));
  EXPECT_EQ(read_one(), 0);
  EXPECT_EQ(cc_getstate(cc), KJOTHREADSTATE_BOUND);

  ASSERT_EQ(ucp_op_mt_alert(ct), 0);
  std::string alert = answer();
  EXPECT_EQ(alert, frame(2, 'O', 31, "gw/0539/"));
  send(frame(2, 'R', 31, "A//"));
  EXPECT_EQ(read_one(), 0);
  // The answers freed the numbers of the login and the keep-alive.
  auto *info = static_cast<ucp_trninfo_t *>(cc->trndata);
  ASSERT_NE(info, nullptr);
  EXPECT_EQ(info->busy[1], 0);
  EXPECT_EQ(info->busy[2], 0);

  std::vector<std::string> logged = quztest::captured([&] {
    send(frame(77, 'R', 51, "A//491:010224153000/"));
    EXPECT_EQ(read_one(), 0);
  });
  bool found = false;
  for (const auto &l : logged)
    found = found || l.find("Could not find operation with trn 77") != std::string::npos;
  EXPECT_TRUE(found);
}

TEST_F(UcpSession, ClientLoginRefused)
{
  open("out");
  ASSERT_EQ(ucp_login(ct, nullptr), 0);
  ASSERT_FALSE(answer().empty());
  send(frame(1, 'R', 60, "N/07//"));
  EXPECT_EQ(read_one(), 0);
  EXPECT_NE(cc_getstate(cc), KJOTHREADSTATE_BOUND);
}

TEST_F(UcpSession, WithoutPasswordBoundAtOnce)
{
  out_conf = "PROTOCOL=UCP\nTYPE=OUTGOING\nADDRESS=localhost:2775\nINSTANCES=1\n";
  open("out");
  ASSERT_EQ(ucp_login(ct, nullptr), 0);
  EXPECT_EQ(answer(100), "");
  EXPECT_EQ(cc_getstate(cc), KJOTHREADSTATE_BOUND);
}

// The send slot: which operation an entry goes out as, and the fields the
// builders write.
TEST_F(UcpSession, SendSlotOperationsAndFields)
{
  struct Case {
    const char *name;
    const char *which;
    int smscop;
    int charcode;
    std::string msg;
    std::vector<std::pair<int, std::string>> options;
    int dlr;
    int operation;
    std::vector<std::pair<size_t, std::string>> fields; /* position from 1, text */
  } cases[] = {
      {"51 transparent data", "out", -1, CHARCODE_8BIT, "\x0a\x0b\x0c", {}, 0, 51,
       {{1, "4917012345"}, {2, "4912"}, {19, "4"}, {20, "0024"}, {21, "0A0B0C"}}},
      {"51 UCS-2 of 70 bytes", "out", -1, CHARCODE_UCS2, std::string(70, 'a'), {}, 0, 51,
       {{19, "4"}, {20, "0560"}}},
      {"01 UCS-2 of 70 bytes", "out", YRP_SMSCOP_SEND3, CHARCODE_UCS2, std::string(70, 'a'), {}, 0, 1,
       {{4, "3"}}},
      {"51 report with DLRPID 39", "out", -1, CHARCODE_LATIN1, "hi", {{YRP_KEY_DLRPID, "39"}}, 1, 51,
       {{4, "1"}, {6, "3"}, {7, "0039"}, {8, "1"}}},
      {"51 DLRPID 0539 as it stands", "out", -1, CHARCODE_LATIN1, "hi", {{YRP_KEY_DLRPID, "0539"}}, 8, 51,
       {{6, "2"}, {7, "0539"}}},
      {"51 NADC from an IPv4 host and port", "out", -1, CHARCODE_LATIN1, "hi",
       {{YRP_KEY_DLRADDRESS, "http://10.1.2.3:8080/x"}}, 16, 51, {{5, "0100010020038080"}, {6, "1"}}},
      {"52 to an application", "in", -1, CHARCODE_LATIN1, "hi", {}, 0, 52,
       {{1, "4917012345"}, {2, "4912"}, {19, "3"}, {21, "6869"}}},
      {"30 message transfer", "out", YRP_SMSCOP_SEND5, CHARCODE_LATIN1, "hi", {}, 0, 30, {{10, "6869"}}},
      {"56 delete", "out", YRP_SMSCOP_DELETE, CHARCODE_LATIN1, "hi", {{YRP_KEY_DESTADDR, "4917012345"}}, 0, 56,
       {{1, "4917012345"}}},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    open(c.which);
    QE *qe = qe_create();
    if (c.smscop >= 0)
      qe_option_addint(qe, YRP_KEY_SMSCOP, c.smscop);
    for (const auto &[key, value] : c.options)
      qe_option_add(qe, key, value.c_str());
    qepdu_t *pdu = qepdu_create();
    pdu->qe = qe;
    pdu->charcode = c.charcode;
    pdu->dlr = c.dlr;
    vbuf_append(&pdu->destaddr, "4917012345");
    vbuf_append(&pdu->sourceaddr, "4912");
    vbuf_append2(&pdu->msg, c.msg.data(), (int)c.msg.size());
    int ismsgop = 0;
    EXPECT_EQ(ucp_choose_operation(ct, qe, &ismsgop), c.operation);
    ASSERT_EQ(ucp_send(ct, pdu), 0);
    std::string record = answer();
    EXPECT_EQ(record.substr(12, 2), (c.operation < 10 ? "0" : "") + std::to_string(c.operation)) << record;
    std::vector<std::string> f = fields_of(record);
    for (const auto &[pos, text] : c.fields) {
      ASSERT_GE(f.size(), pos) << record;
      EXPECT_EQ(f[pos - 1], text) << "position " << pos << " of " << record;
    }
    // The PDU went to the writer with the record.
    qe_free(qe);
    TearDown();
    SetUp();
    cc = nullptr;
    ct = nullptr;
    peer = -1;
  }
}

// The table of transaction numbers: 0 is never handed out, the search
// wraps from 99 to 1, numbers outside the table clear nothing, and a
// FIRST_TRN outside 1..99 becomes 1.
TEST_F(UcpSession, TransactionNumbers)
{
  open("out", "", "FIRST_TRN=0\n");
  // The number a new connection starts with is 1 instead, with a warning.
  EXPECT_EQ(cc->trn, 1);
  cc->trn = 150;
  std::vector<std::string> logged = quztest::captured([&] { ucp_trninfo_init(cc); });
  EXPECT_EQ(cc->trn, 1);
  bool warned = false;
  for (const auto &l : logged)
    warned = warned || l.find("FIRST_TRN 150 is outside 1 to 99") != std::string::npos;
  EXPECT_TRUE(warned);
  auto *info = static_cast<ucp_trninfo_t *>(cc->trndata);
  ASSERT_NE(info, nullptr);
  for (int i = 1; i <= 98; i++)
    info->busy[i] = 1;
  cc->trn = 5;
  mutex_lock(cc->trnlock);
  EXPECT_EQ(ucp_find_free_trn(cc), 99);
  EXPECT_EQ(cc->trn, 1);
  // All of 1..99 busy now.
  EXPECT_EQ(ucp_find_free_trn(cc), -1);
  mutex_unlock(cc->trnlock);
  ucp_clear_trn(cc, 42);
  EXPECT_EQ(info->busy[42], 0);
  EXPECT_EQ(ucp_trninc(ct), 42);
  ucp_clear_trn(cc, 150);
  ucp_clear_trn(cc, -3);
  // A new connection starts with an empty table.
  unsigned mark = ucp_connection_mark(cc);
  ucp_trninfo_init(cc);
  EXPECT_EQ(ucp_connection_mark(cc), mark + 1);
  for (int i = 0; i < 100; i++)
    EXPECT_EQ(info->busy[i], 0) << i;
}

// A deferred answer goes to the writer on the connection that received the
// operation; after a new connection it is dropped, since its number now
// belongs to another operation. The hooks are cleared either way.
TEST_F(UcpSession, DeferredAnswersOnlyOnTheirConnection)
{
  open("in");
  login_ok();
  vbuf_t adc, scts;
  vbuf_init0(&adc);
  vbuf_init0(&scts);
  vbuf_append(&adc, "491");
  vbuf_append(&scts, "010224153000");
  for (bool same : {true, false}) {
    SCOPED_TRACE(same);
    QE *qe = qe_create();
    ucp_pd_t *pd = ucp_pd_create(12, 51, &adc, &scts);
    pd->cc = cc;
    pd->connection = ucp_connection_mark(cc);
    qe->proxydata = pd;
    qe->proxydata_free = ucp_pd_free;
    qe->post_response = ucp_post_response;
    if (!same)
      ucp_trninfo_init(cc);
    // Answered from another thread, as the partner's instance does.
    std::thread other([&] { ucp_post_response(cc, qe, 0); });
    other.join();
    EXPECT_EQ(answer(same ? 300 : 100), same ? frame(12, 'R', 51, "A//491:010224153000/") : "");
    EXPECT_EQ(qe->proxydata, nullptr);
    EXPECT_EQ(qe->post_response, nullptr);
    qe_free(qe);
  }
  push_reply(cc, 13, 55);
  EXPECT_EQ(answer(), frame(13, 'R', 55, "A///"));
  vbuf_freeptr(&adc);
  vbuf_freeptr(&scts);
}

// Deferred answers written by other threads while the reader answers the
// session's own operations: every record arrives whole.
TEST_F(UcpSession, DeferredAnswersBesideTheReader)
{
  open("in");
  login_ok();
  vbuf_t adc, scts;
  vbuf_init0(&adc);
  vbuf_init0(&scts);
  vbuf_append(&adc, "491");
  vbuf_append(&scts, "010224153000");
  constexpr int kCount = 20;
  std::thread other([&] {
    for (int i = 0; i < kCount; i++) {
      QE *qe = qe_create();
      ucp_pd_t *pd = ucp_pd_create(50 + i, 51, &adc, &scts);
      pd->cc = cc;
      pd->connection = ucp_connection_mark(cc);
      qe->proxydata = pd;
      qe->proxydata_free = ucp_pd_free;
      ucp_post_response(cc, qe, 0);
      qe_free(qe);
    }
  });
  for (int i = 0; i < kCount; i++) {
    send(frame(i + 2, 'O', 31, "quz/0539/"));
    EXPECT_EQ(read_one(), 0);
  }
  other.join();
  int alerts = 0, submits = 0;
  for (int i = 0; i < 2 * kCount; i++) {
    std::string record = answer(2000);
    ASSERT_EQ(record.front(), UCP_STX) << record;
    ASSERT_EQ(record.back(), UCP_ETX) << record;
    alerts += record.find("/R/31/A//") != std::string::npos;
    submits += record.find("/R/51/A//491:010224153000/") != std::string::npos;
  }
  EXPECT_EQ(alerts, kCount);
  EXPECT_EQ(submits, kCount);
  vbuf_freeptr(&adc);
  vbuf_freeptr(&scts);
}

// The password never reaches a log, in clear or in hexadecimal, whatever
// the level: PDU log file and debug lines show "***".
TEST_F(UcpSession, PasswordNeverReachesTheLogs)
{
  std::string dir = config_.dir() + "/logs";
  std::filesystem::create_directories(dir);
  int saved = xloglevel;
  // Sessions are opened outside the capture: a configuration pass
  // captures on its own.
  open("in", "PDULOG=1\n");
  quztest::captured(dir, [&] {
    xloglevel = 9;
    cc->connector->loglevel = 9;
    login_ok();
  });
  TearDown();
  SetUp();
  cc = nullptr;
  ct = nullptr;
  peer = -1;
  open("out", "", "PDULOG=1\n");
  quztest::captured(dir, [&] {
    xloglevel = 9;
    cc->connector->loglevel = 9;
    ucp_login(ct, nullptr);
    answer();
  });
  xloglevel = saved;
  std::string all = quztest::logs_in(dir);
  EXPECT_NE(all.find("PWD:***"), std::string::npos) << all;
  EXPECT_NE(all.find("buf=<"), std::string::npos) << all;
  EXPECT_NE(all.find("/***/"), std::string::npos) << all;
  for (std::string secret : {std::string("secret"), hexof("secret"), hexof("gwsecret")})
    EXPECT_EQ(all.find(secret), std::string::npos) << secret << " in:\n" << all;
}


/* ---- notifications, XSER, modify, inquiry and delete ---- */

/* The next entry queued anywhere for dest (of time stamp id when given),
 * taken out of its queue; NULL when none. */
QE *take_queued(connectorchild_t *cc, const char *dest, const char *id = nullptr)
{
  qe_match_t m{};
  m.cc = cc;
  m.dest = dest;
  m.id = id;
  if (id != nullptr)
    m.flags = 0x04;
  connector_find_qe(&m);
  return m.qe;
}

// Operation 53 from report entries, byte for byte where it matters: the
// status, the reason, the done time and the report text (plain, from the
// built-in templates and from configured ones).
TEST_F(UcpSession, DeliveryNotificationEdgeCases)
{
  const std::string dest = "4917012345", source = "4912", scts = "150124103000";
  struct Case {
    const char *name;
    std::string globals;
    bool acision;
    int status;
    int network_error;
    int64_t done;  // DONETS, 0 for none
    std::string dst, rsn, text, dscts;
  } cases[] = {
      {"delivered", "", false, YRP_STATUS_DELIVERED, -1, 0, "0", "000",
       "Message for " + dest + ", with identification " + scts + " reached final status", ""},
      {"expired without a row", "", true, YRP_STATUS_EXPIRED, 70, 0, "2", "108",
       "Message for " + dest + ", with identification " + scts + " could not be delivered (" + source +
           "), because VP exceeded (code 65283).",
       ""},
      {"templated failure", "DLRMSG_FAILED=Failed @MRAD: @MERS\n", true, YRP_STATUS_FAILED, -1, 0, "2", "108",
       "Failed " + dest + ": Operation not allowed", ""},
      {"template ending in the time stamp", "DLRMSG_DELIVERED=Id @MSCTS\n", true, YRP_STATUS_DELIVERED, -1, 0, "0",
       "000", "Id " + scts, ""},
      // Done on 1 February, stamped 15 January: the done time stays,
      // although its text sorts before the time stamp's.
      {"done after the time stamp", "", false, YRP_STATUS_DELIVERED, -1,
       (int64_t)calc_parsetime("010224120000", PROTOCOL_UCP), "0", "000",
       "Message for " + dest + ", with identification " + scts + " reached final status", "010224120000"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    ucp_cleanup();  // the templates are read once per process
    scts_db_init();
    globals = c.globals;
    open("in", c.acision ? "ACISIONMODE=1\n" : "");
    QE *qe = qe_create();
    qe_option_addint(qe, YRP_KEY_MSGTYPE, YRP_MSGTYPE_DLR);
    qe_option_addint(qe, YRP_KEY_STATUS, c.status);
    qe_option_add(qe, YRP_KEY_SOURCEADDR, source.c_str());
    qe_option_add(qe, YRP_KEY_DESTADDR, dest.c_str());
    qe_option_add(qe, YRP_KEY_MESSAGEIDIN, scts.c_str());
    if (c.network_error >= 0)
      qe_option_addint(qe, YRP_KEY_BUFFEREDSTATUS, c.network_error);
    if (c.done > 0)
      qe_option_replacetime(qe, YRP_KEY_DONETS, c.done);
    qepdu_t *pdu = qepdu_create();
    pdu->qe = qe;
    pdu->charcode = CHARCODE_LATIN1;
    vbuf_append(&pdu->destaddr, dest.c_str());
    vbuf_append(&pdu->sourceaddr, source.c_str());
    ASSERT_EQ(ucp_send(ct, pdu), 0);
    std::string record = answer();
    EXPECT_EQ(record.substr(12, 2), "53") << record;
    std::vector<std::string> f = fields_of(record);
    ASSERT_GE(f.size(), 21u) << record;
    EXPECT_EQ(f[0], c.acision ? "" : source);
    EXPECT_EQ(f[1], dest);
    EXPECT_EQ(f[14], scts);
    EXPECT_EQ(f[15], c.dst);
    EXPECT_EQ(f[16], c.rsn);
    if (!c.dscts.empty()) {
      EXPECT_EQ(f[17], c.dscts);
    }
    EXPECT_EQ(f[18], "3");
    EXPECT_EQ(f[20], hexof(c.text));
    qe_free(qe);
    TearDown();
    SetUp();
    cc = nullptr;
    ct = nullptr;
    peer = -1;
  }
  globals.clear();
}

// XSER as an application sends it: each element left by its length, a DCS
// element by three bytes whatever its length byte says (also one that
// runs past the field), a byte left over ignored, elements of type 14 and
// above kept whole; any other element longer than the field fails.
TEST(UcpXser, ParseTable)
{
  struct Case {
    const char *name;
    std::string xser;
    int rc;
    int dcs;  // ORIGINAL_DCS, -1 none
    const char *billing;
    std::string extra;  // XSER_EXTRA bytes as hexadecimal
    std::string udh;    // ORIGINAL_UDH as hexadecimal
    int mode = -1;      // MESSAGEMODE, -1 none
  } cases[] = {
      {"DCS, 3-byte billing and a byte left over", "020101" "0C03414243" "FF", 0, 1, "ABC", "", ""},
      {"type 05 skipped", "0502AAAA" "0C0141", 0, -1, "A", "", ""},
      {"element past the field", "020100" "0C05414243", -1, 0, nullptr, "", ""},
      {"length byte past the field", "0C", 0, -1, nullptr, "", ""},
      {"kept element", "1502ABCD", 0, -1, nullptr, "1502ABCD", ""},
      {"concatenation header", "010605000301020100", 0, -1, nullptr, "", "050003010201"},
      {"not hexadecimal", "02010G", -1, -1, nullptr, "", ""},
      {"DCS length past the field, then single shot", "020501" "0D0101", 0, 1, nullptr, "", "", 2},
      {"DCS length past the field at its end", "020501", 0, 1, nullptr, "", ""},
      {"DCS length 0, then billing", "020001" "0C0141", 0, 1, "A", "", ""},
      {"DCS length 2: the reader still moves by three", "020201" "0D0101", 0, 1, nullptr, "", "", 2},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    QE *qe = qe_create();
    int charcode = 0;
    EXPECT_EQ(ucp_xser_parse(nullptr, qe, c.xser.data(), (int)c.xser.size(), &charcode), c.rc);
    if (c.rc == 0) {
      EXPECT_EQ(qe_option_getint(qe, YRP_KEY_ORIGINAL_DCS, -1), c.dcs);
      EXPECT_EQ(charcode, c.dcs >= 0 ? 1 : 0);
      const char *billing = qe_option_get(qe, YRP_KEY_BILLINGID);
      EXPECT_STREQ(billing, c.billing);
      int len = 0;
      const char *extra = qe_option_get2(qe, YRP_KEY_XSER_EXTRA, &len);
      EXPECT_EQ(extra != nullptr ? hexof(std::string(extra, (size_t)len)) : "", c.extra);
      const char *udh = qe_option_get2(qe, YRP_KEY_ORIGINAL_UDH, &len);
      EXPECT_EQ(udh != nullptr ? hexof(std::string(udh, (size_t)len)) : "", c.udh);
      EXPECT_EQ(qe_option_getint(qe, YRP_KEY_MESSAGEMODE, -1), c.mode);
    }
    qe_free(qe);
  }
}

// A submission whose XSER runs past its field is refused with 04; a DCS
// element whose length byte runs past it is still read as its three
// bytes, and the single shot after it counts.
TEST_F(UcpSession, XserElementsRunningPastTheField)
{
  open("in");
  login_ok();
  struct {
    const char *xser;
    bool taken;
  } cases[] = {
      {"0C05414243", false},
      {"0205010D0101", true},
  };
  int trn = 2;
  for (const auto &c : cases) {
    SCOPED_TRACE(c.xser);
    std::string dest = "49170" + std::to_string(trn);
    std::string answer = exchange(
        frame(trn, 'O', 51, op5x({{1, dest}, {2, "Quz"}, {19, "3"}, {21, hexof("hi")}, {31, c.xser}})));
    trn++;
    if (!c.taken) {
      EXPECT_EQ(answer, frame(trn - 1, 'R', 51, "N/04/Invalid message rejected/"));
      EXPECT_EQ(connector_queuesize(connector_getbyname("out"), 0, 0), 0);
    } else {
      std::vector<std::string> f = fields_of(answer);
      ASSERT_EQ(f.size(), 3u) << answer;
      EXPECT_EQ(f[0], "A") << answer;
      QE *qe = take_queued(cc, dest.c_str(), f[2].substr(dest.size() + 1).c_str());
      ASSERT_NE(qe, nullptr);
      EXPECT_EQ(qe_option_getint(qe, YRP_KEY_ORIGINAL_DCS, -1), 1);
      EXPECT_EQ(qe_option_getint(qe, YRP_KEY_MESSAGEMODE, -1), 2);
      qe_free(qe);
    }
  }
}

// XSER written into 51: the billing identifier of 24 characters as its
// first 16 and the part count and number on an MTBILLING connector, its
// first 20 otherwise; a concatenation header as type 01. Wireshark's UCP
// dissector reads our elements for 51 and 52.
TEST_F(UcpSession, XserWrittenAndReadByTshark)
{
  const std::string billing = "ABCDEFGHIJKLMNOPQRSTUVWX";
  std::vector<quztest::Packet> packets;
  struct Case {
    const char *which;
    bool mtbilling;
    std::string element;
  } cases[] = {
      {"out", true, "0C14" + hexof(billing.substr(0, 16) + "0302")},
      {"out", false, "0C14" + hexof(billing.substr(0, 20))},
      {"in", false, "0C14" + hexof(billing.substr(0, 20))},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(std::string(c.which) + (c.mtbilling ? " MTBILLING" : ""));
    open(c.which, "", c.mtbilling ? "MTBILLING=1\n" : "");
    QE *qe = qe_create();
    qe_option_add(qe, YRP_KEY_BILLINGID, billing.c_str());
    qe_option_addint(qe, YRP_KEY_PDUSEQMAX, 3);
    qepdu_t *pdu = qepdu_create();
    pdu->qe = qe;
    pdu->seqno = 2;
    pdu->charcode = CHARCODE_LATIN1;
    const unsigned char header[] = {5, 0, 3, 7, 3, 2};
    int used = 0;
    pdu->udh = udh_parse(nullptr, header, &used, (int)sizeof header);
    ASSERT_NE(pdu->udh, nullptr);
    vbuf_append(&pdu->destaddr, "4917012345");
    vbuf_append(&pdu->sourceaddr, "4912");
    vbuf_append(&pdu->msg, "hi");
    ASSERT_EQ(ucp_send(ct, pdu), 0);
    std::string record = answer();
    std::vector<std::string> f = fields_of(record);
    ASSERT_GE(f.size(), 31u) << record;
    EXPECT_EQ(f[30].substr(0, 16), "0106050003070302") << record;
    EXPECT_EQ(f[30].substr(16, 4), "0201") << record;
    EXPECT_NE(f[30].find(c.element), std::string::npos) << record;
    packets.push_back(quztest::tcp_packet((uint16_t)(41000 + packets.size()), 5000, 1,
                                          quztest::Packet(record.begin(), record.end())));
    qe_free(qe);
    TearDown();
    SetUp();
    cc = nullptr;
    ct = nullptr;
    peer = -1;
  }
  ASSERT_TRUE(quztest::have_tshark()) << "tshark is needed";
  std::string out = quztest::tshark_run(quztest::LINKTYPE_RAW, packets, "--enable-heuristic ucp_tcp -V");
  EXPECT_EQ(out.find("Malformed"), std::string::npos) << out;
  EXPECT_EQ(out.find("Expert Info (Error"), std::string::npos) << out;
  for (const char *e : {"Operation: Submit short message (51)", "Operation: Deliver short message (52)",
                        "Type of service: GSM UDH information (0x01)", "Type of service: GSM DCS information (0x02)",
                        "Type of service: Billing identifier (0x0c)", "Length: 20"})
    EXPECT_NE(out.find(e), std::string::npos) << "missing `" << e << "' in\n" << out;
}

// Modify and inquiry of an application's messages still queued here, and
// delete answers: one table over one session.
TEST_F(UcpSession, ModifyInquiryAndDelete)
{
  open("in");
  login_ok();
  const std::string dest = "4917012345";
  std::string first = exchange(frame(2, 'O', 51, op5x({{1, dest}, {2, "4912"}, {19, "3"}, {21, hexof("hello")}})));
  std::vector<std::string> f = fields_of(first);
  ASSERT_EQ(f.size(), 3u) << first;
  std::string scts = f[2].substr(dest.size() + 1);
  vbuf_t vpbuf;
  vbuf_init0(&vpbuf);
  ucp_calcvp(&vpbuf, xgetsecs2("test"), 7200);
  std::string vp = vbuf_notnull(&vpbuf);
  vbuf_freeptr(&vpbuf);

  struct Case {
    const char *name;
    std::string record;
    std::string answer;
  } cases[] = {
      {"modify of a queued message",
       frame(3, 'O', 54, op5x({{1, dest}, {2, "4912"}, {13, vp}, {15, scts}, {19, "3"}, {21, hexof("changed")}})),
       frame(3, 'R', 54, "A///")},
      {"LRQ 1 without LPID", frame(4, 'O', 54, op5x({{1, dest}, {2, "4912"}, {8, "1"}, {9, "4999"}, {15, scts}})),
       frame(4, 'R', 54, "N/27//")},
      {"no time stamp", frame(5, 'O', 54, op5x({{1, dest}, {2, "4912"}})), frame(5, 'R', 54, "N/27//")},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(exchange(c.record), c.answer);
  }
  QE *qe = take_queued(cc, dest.c_str(), scts.c_str());
  ASSERT_NE(qe, nullptr);
  EXPECT_STREQ(qe_option_get(qe, YRP_KEY_MESSAGE), "changed");
  EXPECT_GT(qe_option_getint(qe, YRP_KEY_VP, 0), 0);
  // Someone else's message is unknown to this user, and stays as it was.
  qe_option_replace(qe, YRP_KEY_USERNAME, "other");
  connector_addqe(connector_getbyname("out"), qe);
  EXPECT_EQ(exchange(frame(6, 'O', 54, op5x({{1, dest}, {2, "4912"}, {15, scts}, {19, "3"}, {21, hexof("mine")}}))),
            frame(6, 'R', 54, "N/27//"));
  qe = take_queued(cc, dest.c_str(), scts.c_str());
  ASSERT_NE(qe, nullptr);
  EXPECT_STREQ(qe_option_get(qe, YRP_KEY_MESSAGE), "changed");
  qe_free(qe);

  // An inquiry finding nothing: "A", and one answer saying so.
  EXPECT_EQ(exchange(frame(7, 'O', 55, op5x({{1, "4955"}, {2, "4912"}}))), frame(7, 'R', 55, "A///"));
  qe = take_queued(cc, "4955");
  ASSERT_NE(qe, nullptr);
  EXPECT_EQ(qe_option_getint(qe, YRP_KEY_MSGTYPE, 0), YRP_MSGTYPE_QUERY_RESP);
  EXPECT_STREQ(qe_option_get(qe, YRP_KEY_MESSAGE), "BUFFERED MESSAGES FOR 4955");
  qe_free(qe);

  // A delete of two time stamps three blanks apart answers each.
  EXPECT_EQ(exchange(frame(8, 'O', 56, op5x({{1, "4966"}, {2, "4912"}, {21, hexof("010124100000   020124100000")}}))),
            frame(8, 'R', 56, "A///"));
  std::vector<std::string> texts;
  while ((qe = take_queued(cc, "4966")) != nullptr) {
    EXPECT_EQ(qe_option_getint(qe, YRP_KEY_MSGTYPE, 0), YRP_MSGTYPE_DELETE_RESP);
    texts.emplace_back(qe_option_get(qe, YRP_KEY_MESSAGE));
    qe_free(qe);
  }
  std::sort(texts.begin(), texts.end());
  EXPECT_EQ(texts, (std::vector<std::string>{"MESSAGE DELETED 4966:010124100000", "MESSAGE DELETED 4966:020124100000"}));
}


// An inquiry or modify passed on to a UCP centre is not sent at all (the
// send slot refuses it): as a 51 it would be a second message.
TEST_F(UcpSession, ForwardedInquiryAndModifyAreNeverSubmissions)
{
  for (int msgtype : {YRP_MSGTYPE_QUERY, YRP_MSGTYPE_MODIFY}) {
    SCOPED_TRACE(msgtype);
    open("out");
    QE *qe = qe_create();
    qe_option_addint(qe, YRP_KEY_MSGTYPE, msgtype);
    qe_option_add(qe, YRP_KEY_MESSAGEIDIN, "150124103000");
    qepdu_t *pdu = qepdu_create();
    pdu->qe = qe;
    pdu->charcode = CHARCODE_LATIN1;
    vbuf_append(&pdu->destaddr, "4917012345");
    vbuf_append(&pdu->msg, "changed");
    EXPECT_EQ(ucp_send(ct, pdu), 13);
    EXPECT_EQ(answer(100), "");
    qepdu_free(pdu);
    qe_free(qe);
    TearDown();
    SetUp();
    cc = nullptr;
    ct = nullptr;
    peer = -1;
  }
}

// A centre's notification whose entry to the application cannot be
// stored is refused (04, as a submission that cannot be stored), not
// acknowledged as if it had been taken: the centre sends it again, and the
// message's record is still there to match it.
TEST_F(UcpSession, ANotificationThatCannotBeStoredIsRefusedAndMatchesWhenSentAgain)
{
  open_report_store();
  open("out");
  cc_setstate(cc, KJOTHREADSTATE_BOUND);
  sent_with_report("7002", "quz", "491", "492", "010224153000");
  const std::string notification =
      "492/491/////////////010224153000/0/000/010224153010/3//" + hexof("delivered") + "/////////////";
  connector_t *app = connector_getbyname("in");

  std::string refused;
  with_store(true, [&] { refused = exchange(frame(3, 'O', 53, notification)); });
  EXPECT_EQ(refused, frame(3, 'R', 53, "N/04/1/"));
  EXPECT_EQ(connector_queuesize(app, time(nullptr), 0), 0);
  EXPECT_TRUE(has_record("7002")) << "the record went with the notification it could not store";

  // Sent again: the report waits on "in", and the record of the delivered
  // message is gone.
  std::string taken;
  with_store(false, [&] { taken = exchange(frame(5, 'O', 53, notification)); });
  EXPECT_EQ(taken, frame(5, 'R', 53, "A///"));
  EXPECT_EQ(connector_queuesize(app, time(nullptr), 0), 1);
  EXPECT_FALSE(has_record("7002"));
}

} // namespace
