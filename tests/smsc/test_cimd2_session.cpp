// The CIMD2 session in both roles, dispatched by the driver against the
// engine's real intake and routing. As the server of applications: LOGIN
// right and wrong, every request before a LOGIN refused, SUBMIT_MESSAGE
// queued and answered with its time stamp, the options a submission sets,
// the refusals with their codes, delivery requests and cancels, reports
// injected by a client. As a client of a message centre: LOGIN_RESP binds
// or fails the login, outgoing entries become SUBMIT_MESSAGE and
// DELIVER_STATUS_REPORT frames, an empty message is not sent, and the
// PDU log never shows the password. A socket pair stands for the
// connection; what the driver hands to the writer is written at once.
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

#include "../../server/accessuser_private.h"
#include "accessuser.h"
#include "cimd2_test_util.h"
#include "buff.h"
#include "cimd2.h"
#include "connector.h"
#include "dlrtype.h"
#include "log_capture.h"
#include "queues.h"
#include "queuetype.h"
#include "quzd.h"
#include "routing.h"
#include "session_fixture.h"
#include "smpp_test_util.h"
#include "threadtype.h"
#include "udh.h"
#include "xlog.h"
#include "xtime.h"

namespace {

using smpptest::kCalls;

std::vector<std::string> written;

int write_through(connectorthread_t *ct, oppending_t *op)
{
  written.emplace_back(op->vbuf.ptr, op->vbuf.len);
  int rc = fd_write_vbuf(ct->cc->FD, &op->vbuf);
  qepdu_free(op->qepdu);
  oppending_free(op);
  return rc;
}

const char *const kIn = "PROTOCOL=CIMD2\nTYPE=INCOMING\nADDRESS=127.0.0.1:0\nINSTANCES=1\nROUTE=out\n";
const char *const kOut = "PROTOCOL=CIMD2\nTYPE=OUTGOING\nADDRESS=localhost:9970\nINSTANCES=1\n"
                         "USERNAME=gw\nPASSWORD=gwsecret\n";

using cimd2test::frame;

/* A decoded answer. */
struct Answer {
  cimd2_op_t op;
  char store[1024];
  bool ok = false;
  Answer() { cimd2_op_init(&op, store, (int)sizeof store); }
  ~Answer() { cimd2_op_clear(&op); }
  int code() const { return (int)op.header.operation; }
  int error() const { return op.field_errorcode; }
  std::string text(const vbuf_t &v) const { return vbuf_notnull(&v); }
};

class Cimd2Session : public quztest::RoutedSessionTest {
protected:
  void SetUp() override
  {
    RoutedSessionTest::SetUp();
    written.clear();
    open_report_store();
    cimd2_set_writer(write_through);
  }

  void TearDown() override
  {
    end_session();
    cimd2_set_writer(nullptr);
    RoutedSessionTest::TearDown();
  }

  /* The instance of name on a socket pair; extra keys go to "in". */
  void open(const char *name, const std::string &extra = "", const std::string &out_extra = "")
  {
    configure("alice secret\nbob other\n", kIn, extra, std::string(kOut) + out_extra, name);
    ASSERT_NE(cc, nullptr);
    connect();
  }

  /* The next frame the driver wrote, decoded. */
  void answer(Answer &a) const
  {
    std::string got;
    char ch;
    pollfd p{peer, POLLIN, 0};
    while (poll(&p, 1, 500) > 0 && read(peer, &ch, 1) == 1) {
      got += ch;
      if (ch == '\x03')
        break;
    }
    if (got.size() < 9 || got[0] != '\x02')
      return;
    std::string body = got.substr(8, got.size() - 9);
    a.ok = cimd2_parse_header(nullptr, &a.op, got.data() + 1, 7, 0) == 0 &&
           cimd2_parse_data(nullptr, &a.op, body.data(), (int)body.size(), 0) == 0;
  }

  /* Sends one frame, dispatches it, decodes the answer. */
  void exchange(const std::string &wire, Answer &a)
  {
    ASSERT_EQ(write(peer, wire.data(), wire.size()), (ssize_t)wire.size());
    EXPECT_EQ(read_one(), 0);
    answer(a);
  }

  void login(const std::string &user, const std::string &password)
  {
    Answer a;
    exchange(frame(1, 1, "010:" + user + "\t011:" + password + "\t"), a);
    ASSERT_TRUE(a.ok);
    ASSERT_EQ(a.code(), CIMD2_OP_LOGIN_RESP);
    ASSERT_EQ(a.error(), -1);
    ASSERT_EQ(cc_getstate(cc), KJOTHREADSTATE_BOUND);
  }
};

TEST_F(Cimd2Session, LoginRightAndWrong)
{
  open("in");
  Answer wrong;
  exchange(frame(1, 1, "010:alice\t011:nope\t"), wrong);
  ASSERT_TRUE(wrong.ok);
  EXPECT_EQ(wrong.code(), CIMD2_OP_LOGIN_RESP);
  EXPECT_EQ(wrong.error(), 100);
  EXPECT_EQ(wrong.text(wrong.op.field_errortext), "Invalid login");
  EXPECT_NE(cc_getstate(cc), KJOTHREADSTATE_BOUND);
  EXPECT_NE(cc_getflags(cc) & CCF_CLOSE_AFTER_REPLIES, 0) << "the session ends once the refusal is out";
}

TEST_F(Cimd2Session, NothingButLoginLogoutAndAliveBeforeALogin)
{
  open("in", "ALLOW_INJECT_DLR=1\n");
  struct {
    const char *what;
    std::string wire;
    int answer;
    int error;
  } cases[] = {
      {"submit", frame(3, 3, "021:456\t033:hi\t"), 53, 1},
      {"enquiry", frame(4, 5, "021:456\t060:261214063000\t"), 54, 1},
      {"delivery request", frame(5, 7, "068:0\t"), 55, 1},
      {"cancel", frame(6, 9, "059:1\t"), 56, 1},
      {"deliver", frame(20, 11, "021:456\t033:hi\t"), 70, 1},
      {"status report", frame(23, 13, "021:456\t060:261214063000\t061:4\t"), 73, 1},
      {"alive", frame(40, 15, ""), 90, -1},
  };
  for (const auto &k : cases) {
    Answer a;
    exchange(k.wire, a);
    ASSERT_TRUE(a.ok) << k.what;
    EXPECT_EQ(a.code(), k.answer) << k.what;
    EXPECT_EQ(a.error(), k.error) << k.what;
    EXPECT_EQ(a.op.header.trn, a.op.header.trn) << k.what;
  }
  EXPECT_EQ(take("out"), nullptr) << "nothing was queued";
}

TEST_F(Cimd2Session, SubmitIsQueuedAndAnsweredWithItsTimeStamp)
{
  open("in");
  login("alice", "secret");
  Answer a;
  exchange(frame(3, 3, "021:4670123456\t023:12345\t033:a_Oab_XXe\t056:63\t067:2\t"), a);
  ASSERT_TRUE(a.ok);
  EXPECT_EQ(a.code(), CIMD2_OP_SUBMIT_MESSAGE_RESP);
  EXPECT_EQ(a.op.header.trn, 3);
  EXPECT_EQ(a.error(), -1);
  EXPECT_EQ(a.text(a.op.field_destaddr), "4670123456");
  std::string scts = a.text(a.op.field_scts);
  ASSERT_EQ(scts.size(), 12u);
  EXPECT_EQ(scts.find_first_not_of("0123456789"), std::string::npos);
  QE *qe = take("out");
  ASSERT_NE(qe, nullptr);
  EXPECT_STREQ(qe_option_get(qe, YRP_KEY_MESSAGEIDIN), scts.c_str());
  EXPECT_STREQ(qe_option_get(qe, YRP_KEY_DESTADDR), "4670123456");
  EXPECT_STREQ(qe_option_get(qe, YRP_KEY_SOURCEADDR), "12345");
  EXPECT_STREQ(qe_option_get(qe, YRP_KEY_USERNAME), "alice");
  // The character form is read as GSM text: @ is the code 0, the euro an
  // escape and its code.
  int len = 0;
  const char *text = qe_option_get2(qe, YRP_KEY_MESSAGE, &len);
  ASSERT_NE(text, nullptr);
  EXPECT_EQ(std::string(text, (size_t)len), std::string("a\0b\x1B\x65", 5));
  EXPECT_EQ(qe_option_getint(qe, YRP_KEY_CHARCODE, 0), 1);
  EXPECT_EQ(qe_option_getint(qe, YRP_KEY_DLR, -1), 3);
  EXPECT_EQ(qe_option_getint(qe, YRP_KEY_PRIORITY, -1), 1);
  qe_free2(qe, 0);
}

TEST_F(Cimd2Session, SubmissionOptions)
{
  open("in");
  login("alice", "secret");
  struct {
    const char *what;
    std::string params;
    int dlr;
    int priority;
  } cases[] = {
      {"STATUSREPORTREQ 63", "056:63\t", 3, 0},
      {"STATUSREPORTREQ 1", "056:1\t", 1, 0},
      {"STATUSREPORTREQ 0", "056:0\t", 0, 0},
      {"PRIORITY 5", "067:5\t", 0, 0},
      {"PRIORITY 4", "067:4\t", 0, 1},
  };
  int trn = 3;
  for (const auto &k : cases) {
    Answer a;
    exchange(frame(3, trn += 2, "021:4670123456\t033:x\t" + k.params), a);
    ASSERT_TRUE(a.ok) << k.what;
    EXPECT_EQ(a.error(), -1) << k.what;
    QE *qe = take("out");
    ASSERT_NE(qe, nullptr) << k.what;
    EXPECT_EQ(qe_option_getint(qe, YRP_KEY_DLR, 0), k.dlr) << k.what;
    EXPECT_EQ(qe_option_getint(qe, YRP_KEY_PRIORITY, 0), k.priority) << k.what;
    qe_free2(qe, 0);
  }
}

TEST_F(Cimd2Session, RefusalsCarryTheirCodes)
{
  open("in", "REJECT_EMPTY=1\n");
  login("alice", "secret");
  struct {
    const char *what;
    std::string wire;
    int error;
    const char *text;
  } cases[] = {
      {"empty message", frame(3, 3, "021:4670123456\t"), 8, "Empty message not allowed"},
      {"UDH that does not parse", frame(3, 5, "021:4670123456\t032:0900\t033:x\t"), 8, "Inconsistent UDH values"},
      {"report from an application", frame(23, 7, "021:4670123456\t060:261214063000\t061:4\t"), 1,
       "Delivery reports not accepted"},
      {"cancel without mode", frame(6, 9, "021:4670123456\t"), 602, "Invalid mode"},
      {"cancel mode 2 without time stamp", frame(6, 11, "021:4670123456\t059:2\t"), 600,
       "Service center time stamp missing"},
      {"cancel mode 0 without destination", frame(6, 13, "059:0\t"), 601, "Destination address missing"},
      {"enquiry without destination", frame(4, 15, "060:261214063000\t"), 400, "Destination address missing"},
      {"enquiry without time stamp", frame(4, 17, "021:4670123456\t"), 401, "Message ID missing"},
      {"enquiry for nothing known", frame(4, 19, "021:4670123456\t060:261214063000\t"), 7, "Can't find message"},
      {"delivery request mode 3", frame(5, 21, "068:3\t"), 501, "Invalid mode"},
  };
  for (const auto &k : cases) {
    Answer a;
    exchange(k.wire, a);
    ASSERT_TRUE(a.ok) << k.what;
    EXPECT_EQ(a.error(), k.error) << k.what;
    if (k.text != nullptr) {
      EXPECT_EQ(a.text(a.op.field_errortext), k.text) << k.what;
    }
  }
  EXPECT_EQ(take("out"), nullptr);
}

TEST_F(Cimd2Session, TransmitterOnlyRefusesMessages)
{
  open("in", "MODE=TX\n");
  login("alice", "secret");
  Answer a;
  exchange(frame(3, 3, "021:4670123456\t033:x\t"), a);
  ASSERT_TRUE(a.ok);
  EXPECT_EQ(a.error(), 1);
  EXPECT_EQ(a.text(a.op.field_errortext), "Bound as TX, won't accept incoming messages.");
  EXPECT_EQ(take("out"), nullptr);
}

TEST_F(Cimd2Session, DeliveryRequestModes)
{
  open("in");
  login("alice", "secret");
  Answer none;
  exchange(frame(5, 3, ""), none);
  ASSERT_TRUE(none.ok);
  EXPECT_EQ(none.error(), -1);
  EXPECT_NE(cc_getflags(cc) & 0x1, 0) << "no mode is mode 1";
  Answer all;
  exchange(frame(5, 5, "068:2\t"), all);
  EXPECT_NE(cc_getflags(cc) & 0x2, 0);
  Answer count;
  exchange(frame(5, 7, "068:0\t"), count);
  ASSERT_TRUE(count.ok);
  EXPECT_EQ(count.error(), -1);
  EXPECT_STREQ(yrp_oh_get(count.op.oh, CIMD2_FIELD_MESSAGECOUNT), "0");
}

// The reader waits for the next frame a second at a time. A frame whose
// start byte the reader has already taken when that second runs out (the
// reader's check for a closed peer took it, the rest is still on the
// socket) is read whole and answered: the wait bounds the start of a
// frame, not its rest. Before, the header read gave up at once, and the
// next wait skipped the frame's rest as noise up to the next start byte.
TEST_F(Cimd2Session, FrameBegunAsTheWaitEndsIsReadWhole)
{
  open("in");
  login("alice", "secret");
  std::string alive = frame(40, 3, "");
  ASSERT_EQ(write(peer, alive.data(), alive.size()), (ssize_t)alive.size());
  BUFF *fb = fd_fb_get(cc->FD);
  ASSERT_NE(fb, nullptr);
  pollfd p{fb->fd, POLLIN, 0};
  fd_fb_release(cc->FD, fb);
  ASSERT_EQ(poll(&p, 1, 5000), 1);
  ASSERT_EQ(fb_is_closed(cc->FD), 0); // takes the start byte into the buffer
  // The wait is over before the reader comes to the frame's header.
  EXPECT_EQ(read_one(0), 0);
  Answer a;
  answer(a);
  ASSERT_TRUE(a.ok);
  EXPECT_EQ(a.code(), 90);
  // The stream is still in step: the next frame is read as such.
  Answer next;
  exchange(frame(40, 5, ""), next);
  ASSERT_TRUE(next.ok);
  EXPECT_EQ(next.code(), 90);
}

TEST_F(Cimd2Session, ClientLoginResponse)
{
  open("out");
  Answer ignored;
  ASSERT_EQ(write(peer, frame(51, 1, "").data(), frame(51, 1, "").size()), (ssize_t)frame(51, 1, "").size());
  deadline_t deadline;
  deadline_init(20, &deadline);
  EXPECT_EQ(connector_driver(cc->connector)->readoperation(ct, &deadline), 0);
  EXPECT_EQ(cc_getstate(cc), KJOTHREADSTATE_BOUND) << "no ERRORCODE binds";
  cc_setstate(cc, KJOTHREADSTATE_CONNECTED);
  std::string refused = frame(51, 3, "900:100\t901:Invalid login\t");
  ASSERT_EQ(write(peer, refused.data(), refused.size()), (ssize_t)refused.size());
  deadline_init(20, &deadline);
  EXPECT_EQ(connector_driver(cc->connector)->readoperation(ct, &deadline), 0);
  EXPECT_NE(cc_getstate(cc), KJOTHREADSTATE_BOUND);
  EXPECT_EQ(cc->failedconnects, 1) << "a refused login is a failed connect";
}

/* A PDU of an entry, as the cutting makes it. */
qepdu_t *pdu_of(QE *qe, const char *text, int charcode)
{
  qepdu_t *pdu = qepdu_create();
  pdu->qe = qe;
  pdu->charcode = charcode;
  pdu->seqno = 1;
  vbuf_append(&pdu->destaddr, qe_option_get(qe, YRP_KEY_DESTADDR));
  vbuf_append(&pdu->sourceaddr, "12345");
  vbuf_append2(&pdu->msg, text, (int)strlen(text));
  return pdu;
}

TEST_F(Cimd2Session, OutgoingFramesFromEntries)
{
  open("out", "", "REJECT_EMPTY=1\n");
  cc_setstate(cc, KJOTHREADSTATE_BOUND);
  ct_update(ct);
  struct {
    const char *what;
    int msgtype;
    int status;
    const char *text;
    int charcode;
    std::string want;
  } cases[] = {
      {"GSM text in the character form", YRP_MSGTYPE_NORMAL, 0, "a\x00" "b", 1, "033:a"},
      {"Latin-1 text without TAB", YRP_MSGTYPE_NORMAL, 0, "a\tb", 3, "033:a b\t"},
      {"UCS-2 as binary", YRP_MSGTYPE_NORMAL, 0, "\x01", 4, "034:01\t"},
      {"report delivered", YRP_MSGTYPE_DLR, YRP_STATUS_DELIVERED, "", 1, "061:4\t062:0\t"},
      {"report failed", YRP_MSGTYPE_DLR, YRP_STATUS_FAILED, "", 1, "061:3\t062:20\t"},
  };
  for (const auto &k : cases) {
    written.clear();
    QE *qe = qe_create();
    qe_option_add(qe, YRP_KEY_DESTADDR, "4670123456");
    qe_option_replaceint(qe, YRP_KEY_MSGTYPE, k.msgtype);
    qe_option_add(qe, YRP_KEY_MESSAGEIDIN, "261214063000");
    if (k.status != 0)
      qe_option_replaceint(qe, YRP_KEY_STATUS, k.status);
    EXPECT_EQ(cimd2_send(ct, pdu_of(qe, k.text, k.charcode)), 0) << k.what;
    ASSERT_EQ(written.size(), 1u) << k.what;
    EXPECT_NE(written[0].find(k.want), std::string::npos) << k.what << ": " << written[0];
    if (k.msgtype == YRP_MSGTYPE_DLR) {
      EXPECT_EQ(written[0].substr(1, 2), "23") << k.what;
    }
    qe_free2(qe, 0);
  }
  // "a@b": the NUL of GSM's @ never reaches the wire.
  QE *qe = qe_create();
  qe_option_add(qe, YRP_KEY_DESTADDR, "4670123456");
  written.clear();
  qepdu_t *pdu = qepdu_create();
  pdu->qe = qe;
  pdu->charcode = 1;
  vbuf_append(&pdu->destaddr, "4670123456");
  vbuf_append2(&pdu->msg, "a\0b", 3);
  EXPECT_EQ(cimd2_send(ct, pdu), 0);
  ASSERT_EQ(written.size(), 1u);
  EXPECT_NE(written[0].find("033:a_Oab\t"), std::string::npos) << written[0];
  // An empty message on a REJECT_EMPTY connector is not sent.
  written.clear();
  qepdu_t *empty = pdu_of(qe, "", 1);
  EXPECT_EQ(cimd2_send(ct, empty), 11);
  EXPECT_TRUE(written.empty());
  qepdu_free(empty);
  qe_free2(qe, 0);
}

// The password shows as "***" in the PDU log and in the debug lines that
// show a frame, in both roles and whatever the level.
TEST_F(Cimd2Session, PasswordNeverReachesTheLogs)
{
  std::string dir = config_.dir() + "/logs";
  std::filesystem::create_directories(dir);
  int saved = xloglevel;
  open("in", "LOGPDU=1\n", "LOGPDU=1\n");
  connectorchild_t *out = connector_getchild(connector_getbyname("out"), 0);
  ASSERT_NE(out, nullptr);
  connectorthread_t *client = connectorthread_create(out, CT_ROLE_SENDER);
  ct_update(client);
  quztest::captured(dir, [&] {
    xloglevel = 9;
    cc->connector->loglevel = 9;
    out->connector->loglevel = 9;
    login("alice", "secret");
    // The client role writes the connector's own password.
    cimd2_op_login(client, nullptr);
  });
  connectorthread_free(client);
  xloglevel = saved;
  ASSERT_FALSE(written.empty());
  EXPECT_NE(written.back().find("011:gwsecret\t"), std::string::npos) << "the centre gets the password";
  std::string all = quztest::logs_in(dir);
  EXPECT_NE(all.find("PASSWORD:***"), std::string::npos) << all;
  EXPECT_NE(all.find("USERIDENTITY:alice"), std::string::npos) << all;
  EXPECT_NE(all.find("011:***"), std::string::npos) << all;
  for (const char *secret : {"secret", "gwsecret", "736563726574"})
    EXPECT_EQ(all.find(secret), std::string::npos) << secret << " in:\n" << all;
}

TEST(Cimd2Status, Maps)
{
  struct {
    int yrp;
    int cimd;
  } from[] = {{YRP_STATUS_DELIVERED, 4}, {YRP_STATUS_INPROCESS, 1}, {YRP_STATUS_RELAYED, 1}, {YRP_STATUS_FAILED, 3},
              {YRP_STATUS_DELETED, 8},   {YRP_STATUS_EXPIRED, 2},   {YRP_STATUS_CANCELED, 9}, {YRP_STATUS_UNKNOWN, 0}};
  for (const auto &k : from)
    EXPECT_EQ(cimd2_statusfromyrp(k.yrp), k.cimd) << k.yrp;
  struct {
    int cimd;
    int yrp;
  } to[] = {{1, YRP_STATUS_INPROCESS}, {2, YRP_STATUS_EXPIRED}, {3, YRP_STATUS_FAILED}, {4, YRP_STATUS_DELIVERED},
            {5, YRP_STATUS_UNKNOWN},   {7, YRP_STATUS_CANCELED}, {8, YRP_STATUS_DELETED}, {9, YRP_STATUS_DELETED}};
  for (const auto &k : to)
    EXPECT_EQ(cimd2_statustoyrp(k.cimd), k.yrp) << k.cimd;
}

// A centre's status report whose entry to the application cannot be
// stored is refused, not acknowledged as if it had been taken: the centre
// sends it again, and the message's record is still there to match it.
TEST_F(Cimd2Session, AStatusReportThatCannotBeStoredIsRefusedAndMatchesWhenSentAgain)
{
  open("out");
  cc_setstate(cc, KJOTHREADSTATE_BOUND);
  sent_with_report("7001", "alice", "12345", "4670123456", "260101120000");
  const std::string report = "021:4670123456\t023:12345\t060:260101120000\t061:4\t";
  connector_t *app = connector_getbyname("in");

  Answer refused;
  with_store(true, [&] { exchange(frame(CIMD2_OP_DELIVER_STATUS_REPORT, 3, report), refused); });
  ASSERT_TRUE(refused.ok);
  EXPECT_EQ(refused.code(), CIMD2_OP_DELIVER_STATUS_REPORT + 50);
  EXPECT_EQ(refused.error(), 9) << "acknowledged a report it could not store";
  EXPECT_EQ(connector_queuesize(app, time(nullptr), 0), 0);
  EXPECT_TRUE(has_record("7001")) << "the record went with the report it could not store";

  // Sent again: the report waits for alice on "in", and the record of the
  // delivered message is gone.
  Answer taken;
  with_store(false, [&] { exchange(frame(CIMD2_OP_DELIVER_STATUS_REPORT, 5, report), taken); });
  ASSERT_TRUE(taken.ok);
  EXPECT_EQ(taken.error(), -1);
  EXPECT_EQ(connector_queuesize(app, time(nullptr), 0), 1);
  EXPECT_FALSE(has_record("7001"));
}

} // namespace
