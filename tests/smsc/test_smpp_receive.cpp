// Messages and requests an application sends to an incoming SMPP
// connector, dispatched by the driver against the engine's real intake and
// routing: a submit_sm becomes an entry queued on the routed connector and
// is answered with its id; refusals carry their mapped status; a receipt
// from an application is refused unless the connector allows injected
// reports; query_sm with an id that is not a number is refused. The times
// of validity periods are read in both forms. The session tests run
// without and with the session state machine on the application's side.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <functional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "../../server/accessuser_private.h"
#include "../../connector/send/connector_send.h"
#include "../../connector/session/instance_pass.h"
#include "accessuser.h"
#include "buff.h"
#include "connector.h"
#include "csm.h"
#include "qe_db.h"
#include "queues.h"
#include "queuetype.h"
#include "quzd.h"
#include "routing.h"
#include "session_fixture.h"
#include "smpp_test_util.h"
#include "smpp.h"
#include "threadtype.h"
#include "xtime.h"

namespace {

using smpptest::hex;
using smpptest::unhex;
using smpptest::frame;
using smpptest::kCalls;

std::string cstr(const std::string &s)
{
  return hex(s) + "00";
}

int write_through(connectorthread_t *ct, oppending_t *op)
{
  int rc = fd_write_vbuf(ct->cc->FD, &op->vbuf);
  oppending_free(op);
  return rc;
}

const char *const kIn = "PROTOCOL=SMPP\nTYPE=INCOMING\nADDRESS=127.0.0.1:0\nINSTANCES=1\nROUTE=out\n";
const char *const kOut = "PROTOCOL=SMPP\nTYPE=OUTGOING\nADDRESS=localhost:2775\nINSTANCES=1\n";

/* A submit_sm body: service_type, source, destination, esm_class,
 * registered_delivery and the message; the other fields 0 or empty. */
std::string submit_body(const std::string &source, const std::string &dest, int esm, int rd, const std::string &text)
{
  char b[64];
  std::string h = cstr("");
  snprintf(b, sizeof b, "0101");
  h += b + cstr(source) + "0101" + cstr(dest);
  snprintf(b, sizeof b, "%02x0000", esm);
  h += b;
  h += "00" "00"; // schedule_delivery_time, validity_period
  snprintf(b, sizeof b, "%02x000000%02x", rd, (int)text.size());
  h += b + hex(text);
  return h;
}

class SmppReceive : public quztest::RoutedSessionTest, public ::testing::WithParamInterface<bool> {
protected:
  void SetUp() override
  {
    RoutedSessionTest::SetUp();
    smpp_set_writer(write_through);
  }

  void TearDown() override
  {
    end_session();
    smpp_set_writer(nullptr);
    RoutedSessionTest::TearDown();
  }

  void open(const std::string &extra = "")
  {
    std::string csm = GetParam() ? "CSM=1\n" : "";
    configure("alice secret\nbob other\n", kIn, extra + csm, kOut, "in");
    ASSERT_NE(cc, nullptr);
    if (GetParam()) {
      // An accepted connection waiting for its bind.
      ASSERT_NE(connector_getflags(cc->connector, 2) & CONNF3_CSM, 0);
      cc->csm = csm_create(cc->cond);
      ASSERT_NE(cc->csm, nullptr);
      csm_set_state(cc->csm, CSM_STATE_CONNECTED_IN, 0);
    }
    connect();
  }

  std::string answer(int wait_ms = 500) const
  {
    return quztest::read_smpp_pdu(peer, wait_ms);
  }

  /* Sends one PDU, dispatches it and returns the answer's bytes. */
  std::string exchange(const std::string &words)
  {
    std::vector<uint8_t> pdu = frame(words);
    EXPECT_EQ(write(peer, pdu.data(), pdu.size()), (ssize_t)pdu.size());
    EXPECT_EQ(read_one(), 0);
    return answer();
  }

  static uint32_t word(const std::string &pdu, size_t at)
  {
    auto b = [&](size_t i) { return (uint32_t)(unsigned char)pdu[at + i]; };
    return b(0) << 24 | b(1) << 16 | b(2) << 8 | b(3);
  }

  /* Writes count submissions (transaction numbers 1 to count; text(trn)
   * their message) at once and reads them as one burst of the reader. */
  void read_burst(uint32_t count, const std::string &source,
                  const std::function<std::string(uint32_t)> &text)
  {
    std::vector<uint8_t> burst;
    for (uint32_t trn = 1; trn <= count; trn++) {
      char words[40];
      snprintf(words, sizeof words, "00000004 00000000 %08x ", trn);
      std::vector<uint8_t> pdu = frame(words + submit_body(source, "4670123456", 0, 0, text(trn)));
      burst.insert(burst.end(), pdu.begin(), pdu.end());
    }
    ASSERT_EQ(write(peer, burst.data(), burst.size()), (ssize_t)burst.size());
    ct_burst_begin(ct);
    for (uint32_t i = 0; i < count; i++)
      ASSERT_EQ(read_one(), 0) << i;
    ct_burst_end(ct);
  }

  void bind(const std::string &user, const std::string &password)
  {
    std::string a = exchange("00000009 00000000 00000001 " + cstr(user) + cstr(password) + cstr("") + "34 00 00 00");
    ASSERT_GE(a.size(), 16u);
    ASSERT_EQ(word(a, 4), 0x80000009u);
    ASSERT_EQ(word(a, 8), 0u);
    if (GetParam()) {
      ASSERT_EQ(csm_get_state(cc->csm), CSM_STATE_BOUND);
    }
  }
};

TEST_P(SmppReceive, SubmitIsQueuedAndAnsweredWithItsId)
{
  open();
  bind("alice", "secret");
  std::string a = exchange("00000004 00000000 00000002 " + submit_body("12345", "4670123456", 0x80, 0, "hello"));
  ASSERT_GE(a.size(), 17u);
  EXPECT_EQ(word(a, 4), 0x80000004u);
  EXPECT_EQ(word(a, 8), 0u);
  EXPECT_EQ(word(a, 12), 2u);
  std::string id = a.substr(16);
  ASSERT_FALSE(id.empty());
  ASSERT_EQ(id.back(), '\0');
  id.pop_back();
  QE *qe = take("out");
  ASSERT_NE(qe, nullptr);
  EXPECT_EQ(qe_id_s(qe), id);
  EXPECT_STREQ(qe_option_get(qe, YRP_KEY_DESTADDR), "4670123456");
  EXPECT_STREQ(qe_option_get(qe, YRP_KEY_SOURCEADDR), "12345");
  EXPECT_STREQ(qe_option_get(qe, YRP_KEY_MESSAGE), "hello");
  EXPECT_STREQ(qe_option_get(qe, YRP_KEY_USERNAME), "alice");
  EXPECT_EQ(qe_option_getint(qe, YRP_KEY_REPLYPATH, -1), 1);
  qe_free2(qe, 0);
}

TEST_P(SmppReceive, HexidAnswersInUpperCaseHexadecimal)
{
  open("HEXID=1\n");
  bind("alice", "secret");
  std::string a = exchange("00000004 00000000 00000002 " + submit_body("1", "4670123456", 0, 0, "x"));
  ASSERT_GE(a.size(), 17u);
  EXPECT_EQ(word(a, 8), 0u);
  QE *qe = take("out");
  ASSERT_NE(qe, nullptr);
  char want[32];
  snprintf(want, sizeof want, "%lX", (unsigned long)qe_id_i(qe));
  EXPECT_EQ(a.substr(16), std::string(want) + '\0');
  qe_free2(qe, 0);
}

TEST_P(SmppReceive, RefusalsCarryTheirStatus)
{
  open("REJECT_EMPTY=1\n");
  bind("alice", "secret");
  struct Case {
    const char *what;
    std::string body;
    uint32_t status;
  } cases[] = {
      {"empty message with REJECT_EMPTY", submit_body("1", "4670123456", 0, 0, ""), SMPP_ESME_RINVMSGLEN},
      {"header flagged but not there", submit_body("1", "4670123456", 0x40, 0, std::string("\x09", 1) + "abc"),
       SMPP_ESME_RINVOPTPARSTREAM},
      {"receipt from an application", submit_body("1", "4670123456", 0x04, 0, "id:1 done date:2612011230 stat:DELIVRD"),
       SMPP_ESME_RINVESMCLASS},
  };
  uint32_t trn = 10;
  for (const Case &k : cases) {
    char words[40];
    snprintf(words, sizeof words, "00000004 00000000 %08x ", ++trn);
    std::string a = exchange(words + k.body);
    ASSERT_GE(a.size(), 16u) << k.what;
    EXPECT_EQ(word(a, 8), k.status) << k.what;
    EXPECT_EQ(a.size(), 16u) << k.what << ": a refusal carries no id";
  }
  EXPECT_EQ(take("out"), nullptr);
}

TEST_P(SmppReceive, QueryWithAnIdThatIsNoNumber)
{
  open();
  bind("alice", "secret");
  std::string a = exchange("00000003 00000000 00000005 " + cstr("abc") + "01 01" + cstr("1"));
  ASSERT_GE(a.size(), 16u);
  EXPECT_EQ(word(a, 8), (uint32_t)SMPP_ESME_RINVMSGID);
}

// The answers of a burst of submissions read in one go leave together:
// the reader hands them to the writer at the end of the burst, and the
// writer writes them in one write. They must reach the peer whole and in
// the order of the requests, also when the peer reads in small pieces and
// the connection takes only part of each write.
TEST_P(SmppReceive, AnswersOfABurstReachASlowPeerWholeAndInOrder)
{
  open();
  bind("alice", "secret");
  smpp_set_writer(nullptr); // from here on the engine's own road
  constexpr uint32_t kBurst = 400;
  ASSERT_NO_FATAL_FAILURE(read_burst(kBurst, "12345", [](uint32_t trn) { return "m" + std::to_string(trn); }));

  // Our end takes little at a time and never blocks: the writer meets
  // partial writes and must carry on where each one stopped.
  BUFF *fb = fd_fb_get(cc->FD);
  ASSERT_NE(fb, nullptr);
  int ours = fb->fd;
  fd_fb_release(cc->FD, fb);
  int small = 2048;
  ASSERT_EQ(setsockopt(ours, SOL_SOCKET, SO_SNDBUF, &small, sizeof small), 0);
  ASSERT_EQ(fcntl(ours, F_SETFL, fcntl(ours, F_GETFL) | O_NONBLOCK), 0);

  connectorthread_t *writer = connectorthread_create(cc, CT_ROLE_SENDER);
  ct_update(writer);
  int sent = -1;
  std::thread writing([&] { sent = connector_send_replies(writer); });
  // The peer reads seven bytes at a time.
  std::string got;
  size_t expected_end = std::string::npos;
  std::vector<std::string> answers;
  while (answers.size() < kBurst) {
    char piece[7];
    pollfd p{peer, POLLIN, 0};
    ASSERT_GT(poll(&p, 1, 20000), 0) << "answers stopped after " << answers.size();
    ssize_t n = read(peer, piece, sizeof piece);
    ASSERT_GT(n, 0);
    got.append(piece, (size_t)n);
    while (got.size() >= 16) {
      expected_end = word(got, 0);
      ASSERT_GE(expected_end, 16u);
      if (got.size() < expected_end)
        break;
      answers.push_back(got.substr(0, expected_end));
      got.erase(0, expected_end);
    }
  }
  writing.join();
  connectorthread_free(writer);
  EXPECT_EQ(sent, 1);
  EXPECT_TRUE(got.empty()) << "bytes beyond the last answer";
  std::set<std::string> ids;
  for (uint32_t i = 0; i < kBurst; i++) {
    const std::string &a = answers[i];
    ASSERT_GT(a.size(), 17u) << i;
    EXPECT_EQ(word(a, 4), 0x80000004u) << i;
    EXPECT_EQ(word(a, 8), 0u) << i;
    EXPECT_EQ(word(a, 12), i + 1) << "answers out of order";
    EXPECT_EQ(a.back(), '\0') << i;
    ids.insert(a.substr(16));
  }
  EXPECT_EQ(ids.size(), (size_t)kBurst) << "each answer names its own message";
  int queued = 0;
  for (QE *qe; (qe = take("out")) != nullptr; queued++)
    qe_free2(qe, 0);
  EXPECT_EQ(queued, (int)kBurst);
}

// A burst's answers that cannot be written end the session as any failed
// write does; they are not reported written.
TEST_P(SmppReceive, AnswersOfABurstToAPeerThatLeftEndTheSession)
{
  open();
  bind("alice", "secret");
  smpp_set_writer(nullptr);
  ASSERT_NO_FATAL_FAILURE(read_burst(3, "1", [](uint32_t) { return std::string("x"); }));
  close(peer);
  peer = -1;
  connectorthread_t *writer = connectorthread_create(cc, CT_ROLE_SENDER);
  ct_update(writer);
  EXPECT_EQ(connector_send_replies(writer), 0);
  connectorthread_free(writer);
  EXPECT_EQ(cc_getstate(cc), KJOTHREADSTATE_IDLE);
  for (QE *qe; (qe = take("out")) != nullptr;)
    qe_free2(qe, 0);
}

// While the instance thread waits for work, the reader writes the answers
// of its burst itself, so that the instance is not woken only for them.
// They wait on the list for the instance thread when it is busy, when the
// connection has too little room to take them without waiting, and with
// the session state machine. Either way they reach the peer whole and in
// the order of the requests.
TEST_P(SmppReceive, TheReaderWritesTheAnswersOfItsBurstWhileTheInstanceWaits)
{
  enum Left { NONE, SOME, ALL }; // of the answers, for the instance thread
  struct Case {
    const char *what;
    bool waiting;    // the instance thread waits for work
    int sndbuf;      // the connection's send buffer, 0: as it is
    uint32_t burst;  // requests in the burst
    Left left;
  };
  // With the state machine the reader never writes them.
  const Left waits = GetParam() ? ALL : NONE;
  const Case cases[] = {
      {"instance waits", true, 0, 5, waits},
      {"instance busy", false, 0, 5, ALL},
      // The answers of a long burst leave in parts on the way (every 64):
      // those the connection has room for are written by the reader.
      {"little room", true, 4096, 300, GetParam() ? ALL : SOME}, // last: the buffer stays small
  };
  open();
  bind("alice", "secret");
  smpp_set_writer(nullptr);
  BUFF *fb = fd_fb_get(cc->FD);
  ASSERT_NE(fb, nullptr);
  int ours = fb->fd;
  fd_fb_release(cc->FD, fb);
  uint32_t trn = 0;
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    if (c.sndbuf > 0) {
      ASSERT_EQ(setsockopt(ours, SOL_SOCKET, SO_SNDBUF, &c.sndbuf, sizeof c.sndbuf), 0);
    }
    __atomic_store_n(&cc->cond_waiting, c.waiting ? 1 : 0, __ATOMIC_SEQ_CST);
    const uint32_t first = trn + 1;
    std::vector<uint8_t> burst;
    for (uint32_t i = 0; i < c.burst; i++) {
      char words[40];
      snprintf(words, sizeof words, "00000004 00000000 %08x ", ++trn);
      std::vector<uint8_t> pdu = frame(words + submit_body("12345", "4670123456", 0, 0, "m"));
      burst.insert(burst.end(), pdu.begin(), pdu.end());
    }
    ASSERT_EQ(write(peer, burst.data(), burst.size()), (ssize_t)burst.size());
    ct_burst_begin(ct);
    for (uint32_t i = 0; i < c.burst; i++)
      ASSERT_EQ(read_one(), 0) << i;
    ct_burst_end(ct);
    __atomic_store_n(&cc->cond_waiting, 0, __ATOMIC_SEQ_CST);
    int left = cc_list_count(cc->pending_replies, cc->pending_replies_lock);
    if (c.left == NONE)
      EXPECT_EQ(left, 0);
    else if (c.left == ALL)
      EXPECT_EQ(left, (int)c.burst);
    else
      EXPECT_TRUE(left > 0 && left < (int)c.burst) << left;

    // What is left goes out through the instance thread's road.
    connectorthread_t *writer = connectorthread_create(cc, CT_ROLE_SENDER);
    ct_update(writer);
    std::thread writing([&] { connector_send_replies(writer); });
    for (uint32_t want = first; want <= trn; want++) {
      std::string a = answer(20000);
      if (a.size() <= 17u) {
        ADD_FAILURE() << "no answer " << want;
        break; // the writer is joined below
      }
      EXPECT_EQ(word(a, 4), 0x80000004u) << want;
      EXPECT_EQ(word(a, 12), want) << "answers out of order";
    }
    writing.join();
    connectorthread_free(writer);
  }
  for (QE *qe; (qe = take("out")) != nullptr;)
    qe_free2(qe, 0);
}

// The submissions of a burst are stored together before their answers
// leave. When that write fails, each answer says "message queue full"
// (as a submission refused on its own is answered), with no message id,
// and nothing of the burst is queued.
TEST_P(SmppReceive, ABurstThatCannotBeStoredIsRefusedWhole)
{
  open();
  bind("alice", "secret");
  smpp_set_writer(nullptr);
  qe_db_setbackend(BACKEND_LEVELDB); // not opened: every write fails
  ASSERT_NO_FATAL_FAILURE(read_burst(3, "1", [](uint32_t) { return std::string("x"); }));
  qe_db_setbackend(BACKEND_TC);
  connectorthread_t *writer = connectorthread_create(cc, CT_ROLE_SENDER);
  ct_update(writer);
  EXPECT_EQ(connector_send_replies(writer), 1);
  connectorthread_free(writer);
  for (uint32_t trn = 1; trn <= 3; trn++) {
    std::string a = answer();
    EXPECT_EQ(hex(a), hex(std::string("\0\0\0\x10\x80\0\0\x04\0\0\0\x14\0\0\0", 15) + (char)trn)) << trn;
  }
  EXPECT_EQ(take("out"), nullptr);
}

TEST(SmppParseVp, RelativeAndAbsoluteTimes)
{
  time_t now = 1800000000;
  EXPECT_EQ(smpp_parsevp(nullptr, "000001000000000R", now), 86400);
  EXPECT_EQ(smpp_parsevp(nullptr, "010000000000000R", now), 32140800);
  EXPECT_EQ(smpp_parsevp(nullptr, "000000010203000R", now), 3723);
  EXPECT_EQ(smpp_parsevp(nullptr, nullptr, now), -1);
  EXPECT_EQ(smpp_parsevp(nullptr, "000001000000000X", now), 0);
  // An absolute time one hour ahead, written in UTC ("00+"), whatever the
  // local zone.
  time_t later = now + 3600;
  struct tm tm;
  gmtime_r(&later, &tm);
  char text[64];
  snprintf(text, sizeof text, "%02d%02d%02d%02d%02d%02d000+", tm.tm_year % 100, tm.tm_mon + 1, tm.tm_mday,
           tm.tm_hour, tm.tm_min, tm.tm_sec);
  EXPECT_EQ(smpp_parsevp(nullptr, text, now), 3600) << text;
  // Two hours ahead written as local time in a zone 1 hour east of UTC.
  later = now + 7200 + 3600;
  gmtime_r(&later, &tm);
  snprintf(text, sizeof text, "%02d%02d%02d%02d%02d%02d004+", tm.tm_year % 100, tm.tm_mon + 1, tm.tm_mday,
           tm.tm_hour, tm.tm_min, tm.tm_sec);
  EXPECT_EQ(smpp_parsevp(nullptr, text, now), 7200) << text;
}

INSTANTIATE_TEST_SUITE_P(StateMachine, SmppReceive, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool> &info) { return info.param ? "On" : "Off"; });

} // namespace
