// quzsink's dialogs and writer driven over a socket pair: UCP and CIMD2
// frames byte for byte, reports and SAT replies, skipped operations, the
// "exit" word from near and far peers, and the due times of queued writes.
#include <gtest/gtest.h>

#include "quzsink.h"
#include "threadtype.h"
#include "xtime.h"

#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace {

constexpr char STX = 0x02;
constexpr char ETX = 0x03;

class Sink : public ::testing::Test {
protected:
  static void SetUpTestSuite()
  {
    // A peer that went away must fail an assertion, not end the program.
    signal(SIGPIPE, SIG_IGN);
    list_add_registrar(LISTTYPE_LL, ll_register);
    list_add_registrar(LISTTYPE_AVL_TOVRA, avl_tovra_register);
    kjothread_init();
  }

  void SetUp() override
  {
    saved_ = sinkcfg;
    sink_clear_exit();
    memset(&acceptor_, 0, sizeof(acceptor_));
    acceptor_.lock = mutex_create2("test");
  }

  void TearDown() override
  {
    stop();
    mutex_destroy(acceptor_.lock);
    sinkcfg = saved_;
    sink_clear_exit();
    kjothread_joinzombies();
  }

  // Serves one connection with the dialog; the test talks on peer_.
  void start(dialog_func_t dialog, bool loopback = true, sink_t *acceptor = nullptr)
  {
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    peer_ = sv[0];
    sink_t *acc = acceptor != nullptr ? acceptor : &acceptor_;
    acc->func = dialog;
    sink_t *conn = sink_connection_create(acc, sv[1], loopback ? 1 : 0);
    ASSERT_NE(conn, nullptr);
    server_ = std::thread([conn] {
      sink_serve(conn);
      sink_connection_finish(conn);
    });
  }

  void stop()
  {
    if (peer_ >= 0)
      shutdown(peer_, SHUT_WR);
    if (server_.joinable())
      server_.join();
    if (peer_ >= 0)
      close(peer_);
    peer_ = -1;
  }

  void send(const std::string &bytes) { ASSERT_EQ(write(peer_, bytes.data(), bytes.size()), (ssize_t)bytes.size()); }

  // The next frame from STX to ETX (both included), or "" when the sink
  // closed the connection or sent nothing within 10 s.
  std::string frame()
  {
    std::string out;
    for (;;) {
      struct pollfd p = {peer_, POLLIN, 0};
      if (poll(&p, 1, 10000) <= 0)
        return "";
      char b;
      if (read(peer_, &b, 1) != 1)
        return "";
      if (out.empty() && b != STX)
        continue;
      out += b;
      if (b == ETX)
        return out;
    }
  }

  // true when the sink closed the connection without sending anything more.
  bool closed()
  {
    struct pollfd p = {peer_, POLLIN, 0};
    if (poll(&p, 1, 10000) <= 0)
      return false;
    char b;
    return read(peer_, &b, 1) == 0;
  }

  sink_settings_t saved_;
  sink_t acceptor_;
  int peer_ = -1;
  std::thread server_;
};

std::string ucp(const std::string &trn, char o_r, const std::string &op, const std::string &data)
{
  char len[8];
  snprintf(len, sizeof(len), "%05zu", 14 + data.size() + 2);
  std::string body = trn + "/" + len + "/" + o_r + "/" + op + "/" + data;
  unsigned sum = 0;
  for (unsigned char c : body)
    sum += c;
  char cs[3];
  snprintf(cs, sizeof(cs), "%02X", sum & 0xff);
  return std::string(1, STX) + body + cs + ETX;
}

std::vector<std::string> split(const std::string &s, char sep)
{
  std::vector<std::string> parts;
  size_t at = 0;
  for (size_t next; (next = s.find(sep, at)) != std::string::npos; at = next + 1)
    parts.push_back(s.substr(at, next - at));
  parts.push_back(s.substr(at));
  return parts;
}

// A UCP frame's checksum and length are right.
void check_ucp(const std::string &f)
{
  ASSERT_GE(f.size(), 18u);
  std::string inner = f.substr(1, f.size() - 2);
  EXPECT_EQ(std::stoi(inner.substr(3, 5)), static_cast<int>(inner.size())) << f;
  unsigned sum = 0;
  for (size_t i = 0; i + 2 < inner.size(); i++)
    sum += static_cast<unsigned char>(inner[i]);
  char cs[3];
  snprintf(cs, sizeof(cs), "%02X", sum & 0xff);
  EXPECT_EQ(inner.substr(inner.size() - 2), cs) << f;
}

// Wireshark's dissector of the protocol decodes the frames the sink wrote
// (as one TCP stream of a capture made with text2pcap); its text, or a
// failure when tshark or text2pcap is missing.
std::string tshark_decode(const std::vector<std::string> &frames, const char *proto)
{
  char dir[] = "/tmp/quz_tshark_XXXXXX";
  if (mkdtemp(dir) == nullptr)
    return "mkdtemp failed";
  std::string txt = std::string(dir) + "/frames.txt", pcap = std::string(dir) + "/frames.pcap";
  FILE *f = fopen(txt.c_str(), "w");
  for (const auto &fr : frames) {
    fprintf(f, "0000");
    for (unsigned char c : fr)
      fprintf(f, " %02x", c);
    fprintf(f, "\n");
  }
  fclose(f);
  std::string cmd = "text2pcap -q -T 5000,6000 " + txt + " " + pcap + " && tshark -r " + pcap +
                    " -d tcp.port==6000," + proto + " -V -O " + proto + " 2>&1";
  std::string out;
  if (FILE *p = popen(cmd.c_str(), "r")) {
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof(buf), p)) > 0)
      out.append(buf, n);
    int rc = pclose(p);
    if (rc != 0)
      out = "tshark failed (" + std::to_string(rc) + "): " + out;
  }
  std::system(("rm -rf " + std::string(dir)).c_str());
  return out;
}

void expect_clean_decode(const std::string &decoded)
{
  EXPECT_EQ(decoded.find("Malformed"), std::string::npos) << decoded;
  EXPECT_EQ(decoded.find("Expert Info (Error"), std::string::npos) << decoded;
  EXPECT_EQ(decoded.find("tshark failed"), std::string::npos) << decoded;
}

TEST_F(Sink, UcpSubmitGetsAckAndReportWithTheSameTimeAndId)
{
  sinkcfg.dlr = 1;
  sinkcfg.satreply = 1;
  start(ucp_dialog);
  // AdC 0612345678, OAdC 4711, AC empty, NRq 1.
  send(ucp("07", 'O', "51", "0612345678/4711//1/////////////////3//414243/////////////////"));
  std::string ack = frame();
  check_ucp(ack);
  auto a = split(ack.substr(1, ack.size() - 2), '/');
  ASSERT_GE(a.size(), 8u);
  EXPECT_EQ(a[0], "07");
  EXPECT_EQ(a[2], "R");
  EXPECT_EQ(a[3], "51");
  EXPECT_EQ(a[4], "A");
  EXPECT_EQ(a[5], "");
  ASSERT_EQ(a[6].substr(0, 2), "0:");
  std::string scts = a[6].substr(2);
  EXPECT_EQ(scts.size(), 14u);
  EXPECT_EQ(scts.substr(12), "-1");

  std::string report = frame();
  check_ucp(report);
  auto r = split(report.substr(1, report.size() - 2), '/');
  ASSERT_EQ(r.size(), 4u + 33 + 1);
  EXPECT_EQ(r[0], "01");
  EXPECT_EQ(r[2], "O");
  EXPECT_EQ(r[3], "53");
  auto field = [&r](int n) { return r[static_cast<size_t>(3 + n)]; };
  EXPECT_EQ(field(1), "0");
  EXPECT_EQ(field(2), "0");
  EXPECT_EQ(field(15), scts);
  EXPECT_EQ(field(16), "0");
  EXPECT_EQ(field(17), "000");
  EXPECT_EQ(field(18), scts.substr(0, 12));
  EXPECT_EQ(field(19), "3");

  std::string sat = frame();
  check_ucp(sat);
  auto s = split(sat.substr(1, sat.size() - 2), '/');
  ASSERT_EQ(s.size(), 4u + 33 + 1);
  EXPECT_EQ(s[3], "51");
  EXPECT_EQ(s[4], "4711");
  EXPECT_EQ(s[5], "0612345678");
  EXPECT_EQ(s[3 + 19], "3");
  EXPECT_EQ(s[3 + 21], "5341542D7265706C79"); // "SAT-reply"


  // The next message takes the next id of this acceptor; NRq 0 asks for
  // no report.
  send(ucp("08", 'O', "51", "0612345678/4711//0/"));
  std::string ack2 = frame();
  EXPECT_NE(ack2.find("-2/"), std::string::npos) << ack2;
  std::string next = frame(); // only the SAT reply follows
  EXPECT_EQ(next.substr(1, 3), "02/") << next;
  EXPECT_EQ(next.substr(9, 6), "/O/51/") << next;
  stop(); // the session would time out while the dissector runs

  std::string decoded = tshark_decode({ack, report, sat}, "ucp");
  expect_clean_decode(decoded);
  EXPECT_NE(decoded.find("(N)Ack: Ack ('A')"), std::string::npos) << decoded;
  EXPECT_NE(decoded.find("Operation: Deliver notification (53)"), std::string::npos) << decoded;
  EXPECT_NE(decoded.find("Dst: delivered ('0')"), std::string::npos) << decoded;
  EXPECT_NE(decoded.find("OAdC: 0612345678"), std::string::npos) << decoded;
}

TEST_F(Sink, UcpIdsComeFromEachAcceptorsOwnCounter)
{
  sink_t other;
  memset(&other, 0, sizeof(other));
  other.lock = acceptor_.lock;
  other.threadno = 1;
  EXPECT_EQ(sink_getid(&acceptor_), 1);
  EXPECT_EQ(sink_getid(&acceptor_), 2);
  EXPECT_EQ(sink_getid(&other), 1);
}

TEST_F(Sink, UcpSkipsReportAcknowledgements)
{
  sinkcfg.dlr_skip = 2;
  start(ucp_dialog);
  send(ucp("11", 'O', "53", "0/0/"));
  send(ucp("12", 'O', "53", "0/0/"));
  send(ucp("13", 'O', "53", "0/0/"));
  send(ucp("14", 'R', "51", "A//"));   // answers to the sink get nothing
  send(ucp("15", 'O', "60", "4711//"));
  std::string f1 = frame(), f2 = frame();
  EXPECT_EQ(f1.substr(1, 14), "13/00019/R/53/") << f1;
  EXPECT_EQ(f2.substr(1, 14), "15/00019/R/60/") << f2;
}

TEST_F(Sink, UcpMalformedHeaderEndsTheSession)
{
  start(ucp_dialog);
  send(std::string(1, STX) + "01-00020/O/51/");
  EXPECT_TRUE(closed());
}

TEST_F(Sink, ExitFromAFarPeerIsIgnored)
{
  start(ucp_dialog, false);
  send("e-x-i-t");
  send(ucp("01", 'O', "60", "4711//"));
  EXPECT_EQ(frame().substr(1, 14), "01/00019/R/60/");
  EXPECT_FALSE(sink_exit_requested());
  stop();

  start(smtp_dialog, false);
  send("exit\r\nquit\r\n");
  stop();
  EXPECT_FALSE(sink_exit_requested());

  start(smpp_dialog, false);
  send(std::string("exit") + std::string(12, '\0'));
  EXPECT_TRUE(closed());
  EXPECT_FALSE(sink_exit_requested());
}

TEST_F(Sink, ExitFromThisHostStopsTheProgram)
{
  start(ucp_dialog, true);
  send("xe.x.i..t");
  EXPECT_TRUE(closed());
  EXPECT_TRUE(sink_exit_requested());
}

TEST_F(Sink, SmppLengthBeyondAnyPduEndsTheSession)
{
  start(smpp_dialog);
  std::string head = {'\x7f', '\0', '\0', '\0', '\0', '\0', '\0', '\x04', 0, 0, 0, 0, 0, 0, 0, 1};
  send(head);
  EXPECT_TRUE(closed());
}

std::string cimd2(const std::string &content)
{
  std::string f = std::string(1, STX) + content;
  unsigned sum = 0;
  for (unsigned char c : f)
    sum += c;
  char cs[3];
  snprintf(cs, sizeof(cs), "%02X", sum & 0xff);
  return f + cs + ETX;
}

TEST_F(Sink, Cimd2SubmitWithReportAndSatReply)
{
  sinkcfg.dlr = 1;
  sinkcfg.satreply = 1;
  start(cimd2_dialog);
  send(cimd2("01:001\t010:user\t011:pass\t"));
  EXPECT_EQ(frame(), cimd2("51:001\t"));
  send(cimd2("03:003\t021:0612345678\t023:4711\t033:hello\t056:1\t"));
  std::string resp = frame();
  ASSERT_EQ(resp.substr(0, 12), std::string(1, STX) + "53:003\t060:");
  std::string stamp = resp.substr(12, 12);
  EXPECT_EQ(resp, cimd2("53:003\t060:" + stamp + "\t"));
  // Report and SAT reply fall due in the same second, but a loaded machine
  // can put a second boundary between their due times: either order is fine.
  std::set<std::string> later = {frame(), frame()};
  EXPECT_EQ(later, (std::set<std::string>{cimd2("23:005\t021:0\t060:" + stamp + "\t061:4\t"),
                                          cimd2("03:003\t023:0612345678\t021:4711\t033:SAT reply\t")}));
  // Without field 056 no report; without 023 no SAT reply.
  send(cimd2("03:005\t021:0612345678\t033:x\t"));
  EXPECT_EQ(frame().substr(1, 7), "53:005\t");
  send(cimd2("09:007\t"));  // get: the sink does not play it
  EXPECT_TRUE(closed());
  stop();

  std::vector<std::string> frames = {resp};
  frames.insert(frames.end(), later.begin(), later.end());
  std::string decoded = tshark_decode(frames, "cimd");
  expect_clean_decode(decoded);
  EXPECT_NE(decoded.find("Service Center Time Stamp: " + stamp), std::string::npos) << decoded;
  EXPECT_NE(decoded.find("Status Code:  delivery successful (4)"), std::string::npos) << decoded;
  EXPECT_NE(decoded.find("User Data: SAT reply"), std::string::npos) << decoded;
}

// A client's keep-alive is answered and the session goes on: a submit
// after it is still served.
TEST_F(Sink, Cimd2AliveIsAnsweredAndKeepsTheSession)
{
  start(cimd2_dialog);
  send(cimd2("01:001\t010:user\t011:pass\t"));
  EXPECT_EQ(frame(), cimd2("51:001\t"));
  send(cimd2("40:003\t"));
  EXPECT_EQ(frame(), cimd2("90:003\t"));
  send(cimd2("40:005\t"));
  EXPECT_EQ(frame(), cimd2("90:005\t"));
  send(cimd2("03:007\t021:0612345678\t033:hello\t"));
  EXPECT_EQ(frame().substr(1, 11), "53:007\t060:");
  send(cimd2("02:009\t"));
  EXPECT_EQ(frame(), cimd2("52:009\t"));
  EXPECT_TRUE(closed());
}

TEST_F(Sink, SmtpDialogCountsMessages)
{
  start(smtp_dialog);
  send("EHLO test\r\nMAIL FROM:<a@b>\r\nRCPT TO:<c@d>\r\nDATA\r\nSubject: x\r\n\r\nbody\r\n.\r\nQUIT\r\n");
  std::string got;
  char buf[256];
  for (;;) {
    struct pollfd p = {peer_, POLLIN, 0};
    if (poll(&p, 1, 10000) <= 0)
      break;
    ssize_t n = read(peer_, buf, sizeof(buf));
    if (n <= 0)
      break;
    got.append(buf, static_cast<size_t>(n));
  }
  EXPECT_EQ(got, "220 Hi\r\n250 Ok\r\n250 Ok\r\n250 Ok\r\n354 Ok\r\n250 Ok\r\n250 Ok\r\n");
}

// Due times of queued writes, read straight from the queue (no writer).
class Queue : public ::testing::Test {
protected:
  void SetUp() override
  {
    saved_ = sinkcfg;
    list_add_registrar(LISTTYPE_AVL_TOVRA, avl_tovra_register);
    memset(&conn_, 0, sizeof(conn_));
    conn_.replies = list_create2(LISTTYPE_AVL_TOVRA, data_compare, nullptr, "test");
  }
  void TearDown() override
  {
    while (void *d = list_extractfirst(conn_.replies))
      release(static_cast<data_t *>(d));
    list_destroy(conn_.replies);
    sinkcfg = saved_;
  }
  static void release(data_t *d)
  {
    vbuf_freeptr(&d->data);
    kjo_free(d);
  }
  std::vector<std::pair<msgtype_t, time_t>> drain()
  {
    std::vector<std::pair<msgtype_t, time_t>> out;
    while (auto *d = static_cast<data_t *>(list_extractfirst(conn_.replies))) {
      out.emplace_back(d->msgtype, d->send_at);
      release(d);
    }
    return out;
  }
  sink_settings_t saved_;
  sink_t conn_;
};

TEST_F(Queue, ResponsesWaitForReportsWhenAsked)
{
  sinkcfg.dlr_before_reply = 1;
  sinkcfg.dlr_delay = 5;
  time_t before = xgetsecs2("test");
  writer_push(&conn_, MSG_NORMAL, "r", 1);
  writer_push(&conn_, MSG_DLR, "d", 1);
  writer_push(&conn_, MSG_NODELAY, "n", 1);
  time_t after = xgetsecs2("test");
  auto q = drain();
  ASSERT_EQ(q.size(), 3u);
  EXPECT_EQ(q[0], std::make_pair(MSG_NODELAY, time_t(0)));
  EXPECT_EQ(q[1].first, MSG_DLR);
  EXPECT_GE(q[1].second, before);
  EXPECT_LE(q[1].second, after + 4);
  EXPECT_EQ(q[2].first, MSG_NORMAL);
  EXPECT_GE(q[2].second, before + 5);
  EXPECT_LE(q[2].second, after + 5);
}

// Writes due at once go in the order they were queued, wherever the
// allocator put them: the later of two is copied below the earlier.
TEST_F(Queue, WritesDueTogetherKeepTheirOrder)
{
  writer_push(&conn_, MSG_NODELAY, "250 Ok\r\n", 8);
  writer_push(&conn_, MSG_NODELAY, "354 Ok\r\n", 8);
  auto *first = static_cast<data_t *>(list_extractfirst(conn_.replies));
  auto *second = static_cast<data_t *>(list_extractfirst(conn_.replies));
  ASSERT_NE(first, nullptr);
  ASSERT_NE(second, nullptr);
  ASSERT_EQ(std::string(vbuf_notnull(&first->data), 3), "250");
  data_t copies[2];
  copies[0] = *second;
  copies[1] = *first;
  EXPECT_LT(data_compare(&copies[1], &copies[0]), 0);
  EXPECT_GT(data_compare(&copies[0], &copies[1]), 0);
  EXPECT_EQ(data_compare(&copies[0], &copies[0]), 0);
  release(first);
  release(second);

  for (int i = 0; i < 50; i++) {
    std::string reply = std::to_string(i);
    writer_push(&conn_, MSG_NODELAY, reply.data(), static_cast<int>(reply.size()));
  }
  int expect = 0;
  while (auto *d = static_cast<data_t *>(list_extractfirst(conn_.replies))) {
    EXPECT_EQ(std::string(vbuf_notnull(&d->data), static_cast<size_t>(vbuf_length(&d->data))),
              std::to_string(expect++));
    release(d);
  }
  EXPECT_EQ(expect, 50);
}

// A response and its report due in the same second (a second began
// between their queuing): the report first when reports go first, else
// the response, as a client expects it.
TEST_F(Queue, SameSecondOrderFollowsTheReportFirstSetting)
{
  data_t response{}, report{};
  response.msgtype = MSG_NORMAL;
  report.msgtype = MSG_DLR;
  response.send_at = report.send_at = 100;
  sinkcfg.dlr_before_reply = 1;
  EXPECT_LT(data_compare(&report, &response), 0);
  EXPECT_GT(data_compare(&response, &report), 0);
  sinkcfg.dlr_before_reply = 0;
  EXPECT_LT(data_compare(&response, &report), 0);
  EXPECT_GT(data_compare(&report, &response), 0);
}

TEST_F(Queue, ReportsAreMultipliedAtTheReportDelay)
{
  sinkcfg.dlr_multiply = 3;
  sinkcfg.dlr_delay = 4;
  writer_push(&conn_, MSG_DLR, "d", 1);
  auto q = drain();
  ASSERT_EQ(q.size(), 3u);
  EXPECT_EQ(q[1].second, q[0].second + 4);
  EXPECT_EQ(q[2].second, q[0].second + 8);
}

TEST_F(Queue, RandomDropTakesOnlyResponses)
{
  sinkcfg.random_drop_response = 1;
  writer_push(&conn_, MSG_NORMAL, "r", 1);
  writer_push(&conn_, MSG_NODELAY, "n", 1);
  writer_push(&conn_, MSG_DLR, "d", 1);
  writer_push(&conn_, MSG_SATREPLY, "s", 1);
  auto q = drain();
  ASSERT_EQ(q.size(), 3u);
  EXPECT_EQ(q[0].first, MSG_NODELAY);
  EXPECT_EQ(q[1].first, MSG_DLR);
  EXPECT_EQ(q[2].first, MSG_SATREPLY);
}

TEST_F(Queue, EqualEntriesStayDistinct)
{
  for (int i = 0; i < 3; i++)
    writer_push(&conn_, MSG_NODELAY, "n", 1);
  EXPECT_EQ(drain().size(), 3u);
}

} // namespace
