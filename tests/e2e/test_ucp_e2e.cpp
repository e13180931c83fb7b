// UCP/EMI through quzd on loopback, in both roles, against peers written
// by others. As server: Kannel (Debian package: bearerbox and smsbox,
// "smsc = emi" aimed at quzd's incoming UCP connector) logs in with the
// right password (positive 60, then 31 keep-alives) or a wrong one
// (refused with 07); a message posted with curl to smsbox's sendsms, sender
// "Quz", is answered with ADC:SCTS and reaches the message centre behind
// quzd with its source "Quz". As client: a scripted centre (node,
// tests/support/ucp_peer.js, written from the protocol description) that
// refuses the first login, acknowledges keep-alives, sends a response
// whose number no operation holds, and closes the connection mid-window:
// the entries left unanswered are sent again on the next connection.
// On the sample in etc/ucp: text outside ASCII both ways in GSM codes,
// the centre's notification back to Kannel's dlr-url, long texts as
// concatenated parts, deletes forwarded to two centres (one of them
// silent), errors of an SMPP partner mapped to UCP errors, and 1,000
// acknowledged submissions surviving SIGKILL.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/ipc.h>
#include <sys/shm.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <set>
#include <filesystem>
#include <fstream>
#include <functional>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "answer_text.h"
#include "../smsc/ucp_test_util.h"
#include "node_peer.h"
#include "ports.h"
#include "subprocess.h"

namespace fs = std::filesystem;

namespace {

using quztest::read_file;

using quztest::free_port;
using quztest::port_listens;
using ucptest::frame;
using ucptest::hexof;
using ucptest::op5x;

int count_of(const std::string &text, const std::string &part)
{
  int n = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1))
    n++;
  return n;
}

/* Polls until the condition holds (true) or secs have passed (false). */
bool wait_until(const std::function<bool()> &cond, int secs)
{
  for (int i = 0; i < secs * 10; i++) {
    if (cond())
      return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return cond();
}

class UcpThroughQuzd : public ::testing::Test {
protected:
  std::string dir;
  int key = 0;
  int appsport = 0, smscport = 0;
  quztest::Background centre, server, bearerbox, smsbox;
  std::string centre_out;

  void SetUp() override
  {
    char tmpl[] = "/tmp/quz_ucp_e2e_XXXXXX";
    dir = mkdtemp(tmpl);
    fs::create_directories(dir + "/log");
    key = 0x55000000 + ((getpid() & 0xffff) << 8);
    appsport = free_port();
    smscport = free_port();
  }

  void TearDown() override
  {
    if (server_started) {
      quzd({"--stop"});
      server.stop();
    }
    smsbox.stop();
    bearerbox.stop();
    centre.stop();
    int id = shmget(key, 0, 0);
    if (id >= 0)
      shmctl(id, IPC_RMID, nullptr);
    // As the shared quzd fixture: a failed case's logs kept on request.
    if (HasFailure() && (getenv("QUZ_KEEP") != nullptr || getenv("QUZ_KEEP_FAILED") != nullptr))
      fprintf(stderr, "kept %s\n", dir.c_str());
    else
      fs::remove_all(dir);
  }

  bool server_started = false;

  quztest::ProcResult quzd(const std::vector<std::string> &args)
  {
    std::vector<std::string> argv = {"env", "QUZDIR=" + dir, "QUZLOGDIR=" + dir + "/log", QUZD_BINARY};
    argv.insert(argv.end(), args.begin(), args.end());
    return quztest::run_process(argv, "", 120);
  }

  /* quzd with an incoming UCP connector "apps" for the user and password
   * given and an outgoing one "smsc" to the scripted centre; what apps
   * receives is routed to smsc. */
  void start_quzd(const std::string &user, const std::string &password, const std::string &smsc_extra = "")
  {
    std::ofstream(dir + "/users") << user << " " << password << "\n";
    char k[16];
    snprintf(k, sizeof k, "0x%08x", key);
    std::ofstream(dir + "/server.cfg")
        << "SHMKEY=" << k << "\nLOGLEVEL=INFO\n"
        << "CONNECTOR apps <\nPROTOCOL=UCP\nTYPE=INCOMING\nADDRESS=127.0.0.1:" << appsport
        << "\nINSTANCES=2\nUSERS=users\nPDULOG=1\nROUTE=smsc\n>\n"
        << "CONNECTOR smsc <\nPROTOCOL=UCP\nTYPE=OUTGOING\nADDRESS=127.0.0.1:" << smscport
        << "\nINSTANCES=1\nUSERNAME=quz\nPASSWORD=changeme\nKEEPALIVE=1\nWINDOWSIZE=5\nPDULOG=1\n"
        << smsc_extra << ">\n";
    ASSERT_TRUE(server.start({"env", "QUZDIR=" + dir, "QUZLOGDIR=" + dir + "/log", QUZD_BINARY, "--fg"}));
    server_started = true;
    ASSERT_TRUE(wait_until([&] { return general().find("quzd started") != std::string::npos; }, 60)) << general();
  }

  void start_centre(const std::vector<std::string> &extra)
  {
    std::vector<std::string> argv = {"node", std::string(QUZ_SOURCE_DIR) + "/tests/support/ucp_peer.js", "smsc",
                                     "--port", std::to_string(smscport), "--user", "quz", "--password", "changeme",
                                     "--timeout", "240"};
    argv.insert(argv.end(), extra.begin(), extra.end());
    ASSERT_TRUE(centre.start(argv));
    std::string first = centre.read_line(60);
    ASSERT_NE(first.find("\"listening\""), std::string::npos) << "the scripted centre did not start: " << first;
  }

  /* Everything the centre printed so far (lines read within a second). */
  const std::string &centre_lines()
  {
    for (;;) {
      std::string line = centre.read_line(1);
      if (line.empty())
        break;
      centre_out += line + "\n";
    }
    return centre_out;
  }

  std::string general() { return read_file(dir + "/log/general"); }
  std::string all_logs()
  {
    std::string all;
    for (const auto &entry : fs::directory_iterator(dir + "/log"))
      if (entry.is_regular_file())
        all += read_file(entry.path());
    return all;
  }
  std::string pdulog(const std::string &connector) { return read_file(dir + "/log/pdu." + connector); }

  /* quzd on the sample configuration in etc/ucp, its key and ports moved;
   * extra lines go to the end of the connector sections named. */
  void start_sample(const std::string &apps_extra = "", const std::string &smsc_extra = "",
                    const std::string &more = "", const std::string &routing_extra = "")
  {
    write_sample(apps_extra, smsc_extra, more, routing_extra);
    ASSERT_TRUE(server.start({"env", "QUZDIR=" + dir, "QUZLOGDIR=" + dir + "/log", QUZD_BINARY, "--fg"}));
    server_started = true;
    ASSERT_TRUE(wait_until([&] { return general().find("quzd started") != std::string::npos; }, 60)) << general();
  }

  void submissions_survive_sigkill(const std::string &smsc_extra);

  void write_sample(const std::string &apps_extra = "", const std::string &smsc_extra = "",
                    const std::string &more = "", const std::string &routing_extra = "")
  {
    std::string cfg = read_file(std::string(QUZ_SOURCE_DIR) + "/etc/ucp/server.cfg");
    char k[16];
    snprintf(k, sizeof k, "0x%08x", key);
    auto replace = [&](const std::string &from, const std::string &to) {
      size_t at = cfg.find(from);
      ASSERT_NE(at, std::string::npos) << from;
      cfg.replace(at, from.size(), to);
    };
    replace("SHMKEY=0x51a5e1d3", std::string("SHMKEY=") + k);
    replace("ADDRESS=127.0.0.1:9961", "ADDRESS=127.0.0.1:" + std::to_string(appsport));
    replace("ADDRESS=127.0.0.1:9960", "ADDRESS=127.0.0.1:" + std::to_string(smscport));
    replace("WINDOWSIZE=99\n>", "WINDOWSIZE=99\nPDULOG=1\n" + apps_extra + ">");
    replace("IDLETIMEOUT=300\n", "IDLETIMEOUT=300\nRETRYTIME=1\nPDULOG=1\n" + smsc_extra);
    cfg += more;
    std::ofstream(dir + "/server.cfg") << cfg;
    for (const char *name : {"users"})
      fs::copy_file(std::string(QUZ_SOURCE_DIR) + "/etc/ucp/" + name, dir + "/" + name,
                    fs::copy_options::overwrite_existing);
    // A routing text beginning with "=" replaces the sample's.
    if (!routing_extra.empty() && routing_extra[0] == '=')
      std::ofstream(dir + "/routing") << routing_extra.substr(1);
    else
      std::ofstream(dir + "/routing") << read_file(std::string(QUZ_SOURCE_DIR) + "/etc/ucp/routing") + routing_extra;
  }

  /* Kannel's bearerbox with an EMI link to apps as user and password, and
   * its smsbox; returns smsbox's sendsms port. With get_url, messages to
   * the application go there. */
  int start_kannel(const std::string &user, const std::string &password, const std::string &get_url = "")
  {
    int admin = free_port(), box = free_port(), sendsms = free_port();
    std::ofstream(dir + "/kannel.conf")
        << "group = core\nadmin-port = " << admin << "\nadmin-password = adminpw\nsmsbox-port = " << box
        << "\nlog-file = \"" << dir << "/bearerbox.log\"\nlog-level = 0\nbox-allow-ip = \"127.0.0.1\"\n\n"
        << "group = smsc\nsmsc = emi\nsmsc-id = quz\nhost = 127.0.0.1\nport = " << appsport
        << "\nsmsc-username = " << user << "\nsmsc-password = " << password << "\nkeepalive = 1\n\n"
        << "group = smsbox\nbearerbox-host = 127.0.0.1\nbearerbox-port = " << box << "\nsendsms-port = " << sendsms
        << "\nlog-file = \"" << dir << "/smsbox.log\"\nlog-level = 0\n\n"
        << "group = sendsms-user\nusername = tester\npassword = foobar\nmax-messages = 3\nconcatenation = true\n";
    if (!get_url.empty())
      std::ofstream(dir + "/kannel.conf", std::ios::app)
          << "\ngroup = sms-service\nkeyword = default\nget-url = \"" << get_url << "\"\nmax-messages = 0\n";
    EXPECT_FALSE(quztest::find_program("bearerbox").empty()) << "bearerbox (Debian kannel) is needed";
    EXPECT_TRUE(bearerbox.start({"bearerbox", dir + "/kannel.conf"}));
    // smsbox gives up at once when bearerbox does not listen yet.
    EXPECT_TRUE(wait_until([&] { return port_listens(box); }, 60)) << "bearerbox does not listen";
    EXPECT_TRUE(smsbox.start({"smsbox", dir + "/kannel.conf"}));
    EXPECT_TRUE(wait_until([&] { return port_listens(sendsms); }, 60)) << "smsbox does not listen";
    // smsbox answers sendsms before its link to bearerbox is up, and a
    // request in that gap brings it down: nothing is sent before the link.
    EXPECT_TRUE(wait_until([&] { return read_file(dir + "/smsbox.log").find("Connected to bearerbox") != std::string::npos; },
                           60))
        << read_file(dir + "/smsbox.log");
    return sendsms;
  }
};

TEST_F(UcpThroughQuzd, KannelLogsInKeepsAliveAndSubmits)
{
  start_centre({});
  start_quzd("kannel", "ksecret");
  int sendsms = start_kannel("kannel", "ksecret");
  // The positive answer to the login, then keep-alives on that session.
  ASSERT_TRUE(wait_until([&] { return count_of(pdulog("apps"), "Write op:31 (MT_ALERT_RESP)") >= 2; }, 60))
      << pdulog("apps");
  std::string apps = pdulog("apps");
  size_t login = apps.find("Write op:60 (SESSION_MANAGEMENT_RESP) trn:");
  ASSERT_NE(login, std::string::npos) << apps;
  EXPECT_NE(apps.find("ACK:A", login), std::string::npos);
  EXPECT_LT(login, apps.find("Read op:31 (MT_ALERT)"));
  // The password shows in no log of ours.
  EXPECT_NE(apps.find("PWD:***"), std::string::npos) << apps;
  for (const auto &entry : fs::directory_iterator(dir + "/log"))
    EXPECT_EQ(read_file(entry.path()).find("ksecret"), std::string::npos) << entry.path();

  quztest::ProcResult curl = quztest::run_process(
      {"curl", "-s", "http://127.0.0.1:" + std::to_string(sendsms) +
                         "/cgi-bin/sendsms?username=tester&password=foobar&from=Quz&to=4917012345&text=hello"});
  EXPECT_NE(curl.out.find("Accepted for delivery"), std::string::npos) << curl.out << curl.err;
  ASSERT_TRUE(wait_until([&] { return pdulog("apps").find("Write op:51 (SUBMIT_SHORT_MESSAGE_RESP)") != std::string::npos; },
                         60))
      << pdulog("apps");
  apps = pdulog("apps");
  std::smatch m;
  EXPECT_TRUE(std::regex_search(apps, m,
                                std::regex("Write op:51 \\(SUBMIT_SHORT_MESSAGE_RESP\\) trn:[0-9]+ ACK:A datalen:[0-9]+ "
                                           "ADC:4917012345 SCTS:[0-9]{12}")))
      << apps;
  // Kannel read the answer as ADC:SCTS.
  ASSERT_TRUE(wait_until([&] {
    return std::regex_search(read_file(dir + "/bearerbox.log"), std::regex("R/51/A//4917012345:[0-9]{12}/"));
  }, 30)) << read_file(dir + "/bearerbox.log");
  // Every record Kannel sent up to the submission reached quzd's reader.
  // Kannel's keep-alives come two seconds after the last answer, at the
  // edge of the reader's one-second waits, where a record whose STX was
  // taken as a wait ended used to be skipped unread.
  std::set<int> sent;
  {
    std::string bb = read_file(dir + "/bearerbox.log");
    std::regex sending("emi2 sending packet: <\\x02?([0-9]{2})/[0-9]{5}/O/([0-9]{2})/");
    for (auto it = std::sregex_iterator(bb.begin(), bb.end(), sending); it != std::sregex_iterator(); ++it) {
      int trn = std::stoi((*it)[1].str());
      if (sent.count(trn) != 0)
        break; // a second session numbers from 00 again
      sent.insert(trn);
      if ((*it)[2].str() == "51")
        break;
    }
  }
  EXPECT_GE(sent.size(), 3u);
  auto unread = [&] {
    std::string log = pdulog("apps");
    std::vector<int> missing;
    for (int trn : sent)
      if (!std::regex_search(log, std::regex("Read op:[0-9]+ \\([A-Z_]+\\) trn:" + std::to_string(trn) + " ")))
        missing.push_back(trn);
    return missing;
  };
  EXPECT_TRUE(wait_until([&] { return unread().empty(); }, 30))
      << "records Kannel sent that quzd never read, by TRN: " << ::testing::PrintToString(unread()) << "\n"
      << pdulog("apps");
  // The entry's source is "Quz": the centre behind quzd is given it.
  ASSERT_TRUE(wait_until([&] { return centre_lines().find("\"type\":\"submit\"") != std::string::npos; }, 60))
      << centre_out << pdulog("smsc");
  EXPECT_NE(centre_out.find("\"adc\":\"4917012345\",\"oadc\":\"Quz\",\"otoa\":\"5039\""), std::string::npos)
      << centre_out;
  EXPECT_EQ(count_of(centre_out, "\"lenOk\":false"), 0) << centre_out;
  EXPECT_EQ(count_of(centre_out, "\"checksumOk\":false"), 0) << centre_out;
}

TEST_F(UcpThroughQuzd, KannelWithAWrongPasswordIsRefused)
{
  start_centre({});
  start_quzd("kannel", "ksecret");
  start_kannel("kannel", "wrongpw");
  ASSERT_TRUE(wait_until([&] { return pdulog("apps").find("Write op:60 (SESSION_MANAGEMENT_RESP)") != std::string::npos; },
                         60))
      << pdulog("apps");
  std::string apps = pdulog("apps");
  EXPECT_TRUE(std::regex_search(apps, std::regex("Write op:60 \\(SESSION_MANAGEMENT_RESP\\) trn:[0-9]+ NACK:N "
                                                 "datalen:[0-9]+ EC:7")))
      << apps;
  EXPECT_EQ(apps.find("Write op:31 (MT_ALERT_RESP) trn:0 ACK:A"), std::string::npos) << apps;
  ASSERT_TRUE(wait_until([&] {
    return read_file(dir + "/bearerbox.log").find("Got negative ack. op:60") != std::string::npos;
  }, 30)) << read_file(dir + "/bearerbox.log");
  for (const auto &entry : fs::directory_iterator(dir + "/log"))
    EXPECT_EQ(read_file(entry.path()).find("wrongpw"), std::string::npos) << entry.path();
}

/* A raw application session on apps, frames built by the test. */
class App {
public:
  explicit App(int port)
  {
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons((uint16_t)port);
    ok_ = connect(fd_, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0;
  }
  ~App() { close(fd_); }
  bool ok() const { return ok_; }
  int fd() const { return fd_; }

  std::string exchange(const std::string &record)
  {
    if (write(fd_, record.data(), record.size()) != (ssize_t)record.size())
      return "write failed";
    std::string got;
    for (;;) {
      pollfd p{fd_, POLLIN, 0};
      if (poll(&p, 1, 60000) <= 0)
        return "timeout:" + got;
      char ch;
      if (read(fd_, &ch, 1) != 1)
        return "closed:" + got;
      got += ch;
      if (ch == 3)
        return got;
    }
  }

  /* Sends record; then reads frames, answering every operation the
   * gateway sends (57, 58 ...) positively and keeping it in *ops, until
   * the response to record's operation comes: that response. */
  std::string exchange_collecting(const std::string &record, std::vector<std::string> *ops)
  {
    if (write(fd_, record.data(), record.size()) != (ssize_t)record.size())
      return "write failed";
    // The frame's "/R/OT/" after TRN and LEN.
    std::string want = "/R/" + record.substr(12, 2) + "/";
    for (;;) {
      std::string got = next_frame();
      if (got.empty() || got[0] != 2)
        return got;
      if (got.compare(9, want.size(), want) == 0)
        return got;
      if (got[10] == 'O') {
        ops->push_back(got);
        int trn = std::stoi(got.substr(1, 2));
        int op = std::stoi(got.substr(12, 2));
        std::string ack = frame(trn, 'R', op, "A///");
        if (write(fd_, ack.data(), ack.size()) != (ssize_t)ack.size())
          return "write failed";
      }
    }
  }

  /* The next frame, or "timeout:"/"closed:" with what came. */
  std::string next_frame()
  {
    std::string got;
    for (;;) {
      pollfd p{fd_, POLLIN, 0};
      if (poll(&p, 1, 60000) <= 0)
        return "timeout:" + got;
      char ch;
      if (read(fd_, &ch, 1) != 1)
        return "closed:" + got;
      if (got.empty() && ch != 2)
        continue;
      got += ch;
      if (ch == 3)
        return got;
    }
  }

private:
  int fd_ = -1;
  bool ok_ = false;
};

/* The text (MSG of MT 3) of an operation 57 or 58 sent to the application. */
std::string text_of_op(const std::string &framed)
{
  std::vector<std::string> f;
  std::string data = framed.substr(1 + 14, framed.size() - 1 - 14 - 3);
  size_t at = 0;
  while (at < data.size()) {
    size_t slash = data.find('/', at);
    if (slash == std::string::npos)
      break;
    f.push_back(data.substr(at, slash - at));
    at = slash + 1;
  }
  if (f.size() < 21)
    return "";
  std::string out;
  for (size_t i = 0; i + 1 < f[20].size(); i += 2)
    out += (char)std::stoi(f[20].substr(i, 2), nullptr, 16);
  return out;
}

TEST_F(UcpThroughQuzd, ClientRoleAgainstAScriptedCentre)
{
  start_centre({"--refuse", "1", "--unknown-trn", "--close-after", "2"});
  start_quzd("app", "apppw", "WAITBEFORECONNECT=5\nRETRYTIME=1\n");
  App app(appsport);
  ASSERT_TRUE(app.ok());
  ASSERT_EQ(app.exchange(frame(1, 'O', 60, "app/6/5/1/" + hexof("apppw") + "//0100//////")),
            frame(1, 'R', 60, "A//"));
  for (int i = 1; i <= 3; i++) {
    std::string adc = "490" + std::to_string(i);
    std::string answer =
        app.exchange(frame(1 + i, 'O', 51, op5x({{1, adc}, {2, "4912"}, {19, "3"}, {21, hexof("m")}})));
    EXPECT_NE(answer.find("/R/51/A//" + adc + ":"), std::string::npos) << answer;
  }
  // Every message reaches the centre; the one its closing left unanswered
  // comes again on the next connection.
  ASSERT_TRUE(wait_until([&] {
    const std::string &out = centre_lines();
    return count_of(out, "\"adc\":\"4901\"") >= 1 && count_of(out, "\"adc\":\"4902\"") >= 2 &&
           count_of(out, "\"adc\":\"4903\"") >= 1;
  }, 120)) << centre_out << general();
  EXPECT_NE(centre_out.find("\"type\":\"login\",\"user\":\"quz\",\"styp\":\"1\",\"ok\":false"), std::string::npos)
      << centre_out;
  EXPECT_NE(centre_out.find("\"type\":\"login\",\"user\":\"quz\",\"styp\":\"1\",\"ok\":true"), std::string::npos)
      << centre_out;
  EXPECT_NE(centre_out.find("\"type\":\"closing\""), std::string::npos) << centre_out;
  // Keep-alives while the session idles.
  ASSERT_TRUE(wait_until([&] { return centre_lines().find("\"type\":\"alert\",\"adc\":\"quz\",\"pid\":\"0539\"") !=
                                      std::string::npos; },
                         30))
      << centre_out;
  EXPECT_EQ(count_of(centre_out, "\"lenOk\":false"), 0) << centre_out;
  EXPECT_EQ(count_of(centre_out, "\"checksumOk\":false"), 0) << centre_out;
  // The response no operation held is only logged (quzd flushes its logs
  // about once a second).
  EXPECT_TRUE(wait_until([&] { return all_logs().find("Could not find operation with trn 98") != std::string::npos; },
                         60))
      << all_logs();
}


TEST_F(UcpThroughQuzd, TheSampleConfigurationIsAccepted)
{
  write_sample();
  quztest::ProcResult r = quzd({"--verify"});
  EXPECT_EQ(r.status, 0) << r.out << r.err;
}

/* One JSON line of the recorder whose path is path, or "". */
std::string recorded(const std::string &lines, const std::string &path)
{
  std::istringstream in(lines);
  std::string line;
  while (std::getline(in, line))
    if (line.find("\"path\": \"" + path + "\"") != std::string::npos)
      return line;
  return "";
}

// Kannel as the application on the sample, the scripted centre behind:
// a text with characters outside ASCII reaches the centre in GSM codes
// with the sender "Quz" and a request for a notification; the centre's 53
// goes back to Kannel as a 53, which Kannel pairs with its message and
// reports to its dlr-url as delivered; the centre's 52 with the same
// characters reaches smsbox's get-url unchanged; a text of 400 characters
// leaves as three 51s with the concatenation header in XSER.
TEST_F(UcpThroughQuzd, KannelMessagesAndNotificationsBothWays)
{
  quztest::Background recorder;
  ASSERT_TRUE(recorder.start({"python3", std::string(QUZ_SOURCE_DIR) + "/tests/support/http_recorder.py"}));
  std::string first = recorder.read_line(120);
  std::smatch pm;
  ASSERT_TRUE(std::regex_search(first, pm, std::regex("\"port\": ([0-9]+)"))) << first;
  std::string rport = pm[1];
  const std::string gsm = "4869200001020304";  // "Hi @£$¥è" in GSM codes
  start_centre({"--report", "--deliver", "4917012345,4999," + gsm});
  start_sample();
  int sendsms = start_kannel("app1", "secret1", "http://127.0.0.1:" + rport + "/mo?text=%a");

  std::string url = "http://127.0.0.1:" + std::to_string(sendsms) +
                    "/cgi-bin/sendsms?username=tester&password=foobar&from=Quz&to=4917012345&charset=UTF-8"
                    "&text=Hi%20%40%C2%A3%24%C2%A5%C3%A8&dlr-mask=3&dlr-url=" +
                    "http%3A%2F%2F127.0.0.1%3A" + rport + "%2Fdlr%3Ftype%3D%25d";
  quztest::ProcResult curl = quztest::run_process({"curl", "-s", url});
  EXPECT_NE(curl.out.find("Accepted for delivery"), std::string::npos) << curl.out << curl.err;
  ASSERT_TRUE(wait_until([&] { return centre_lines().find("\"type\":\"report\"") != std::string::npos; }, 60))
      << centre_out << pdulog("smsc");
  std::smatch m;
  ASSERT_TRUE(std::regex_search(centre_out, m, std::regex("\\{\"type\":\"submit\"[^\\n]*\\}"))) << centre_out;
  std::string submit = m[0];
  EXPECT_NE(submit.find("\"adc\":\"4917012345\",\"oadc\":\"Quz\",\"otoa\":\"5039\""), std::string::npos) << submit;
  EXPECT_NE(submit.find("\"nrq\":\"1\",\"nt\":\"3\",\"msghex\":\"" + gsm + "\""), std::string::npos) << submit;
  // Kannel's own decoder reads the record the centre got the same way.
  ASSERT_TRUE(std::regex_search(submit, m, std::regex("\"raw\":\"([^\"]*)\""))) << submit;
  quztest::ProcResult decoded = quztest::run_process({"decode_emimsg", m[1].str()});
  EXPECT_EQ((decoded.out + decoded.err).find("Invalid EMI packet"), std::string::npos) << decoded.out << decoded.err;
  EXPECT_NE(decoded.out.find(gsm), std::string::npos) << decoded.out << decoded.err;

  // The notification reaches Kannel, which reports the message delivered.
  std::string calls;
  auto recorder_lines = [&]() -> const std::string & {
    for (;;) {
      std::string line = recorder.read_line(1);
      if (line.empty())
        break;
      calls += line + "\n";
    }
    return calls;
  };
  ASSERT_TRUE(wait_until([&] { return !recorded(recorder_lines(), "/dlr").empty(); }, 60))
      << calls << pdulog("apps") << read_file(dir + "/bearerbox.log");
  EXPECT_NE(recorded(calls, "/dlr").find("\"type\": [\"1\"]"), std::string::npos) << calls;
  EXPECT_TRUE(wait_until([&] { return pdulog("apps").find("Write op:53 (DELIVERY_NOTIFICATION)") != std::string::npos; },
                         60))
      << pdulog("apps");

  // The centre's 52 reaches the application's get-url unchanged.
  ASSERT_TRUE(wait_until([&] { return !recorded(recorder_lines(), "/mo").empty(); }, 60))
      << calls << pdulog("apps") << read_file(dir + "/smsbox.log");
  EXPECT_NE(recorded(calls, "/mo").find("\"text\": [\"Hi @\\u00a3$\\u00a5\\u00e8\"]"), std::string::npos) << calls;

  // 400 characters: three parts, each with its concatenation header.
  curl = quztest::run_process({"curl", "-s", "http://127.0.0.1:" + std::to_string(sendsms) +
                                                 "/cgi-bin/sendsms?username=tester&password=foobar&from=Quz&to=4917099999"
                                                 "&text=" + std::string(400, 'x')});
  EXPECT_NE(curl.out.find("Accepted for delivery"), std::string::npos) << curl.out << curl.err;
  ASSERT_TRUE(wait_until([&] { return count_of(centre_lines(), "\"adc\":\"4917099999\"") >= 3; }, 60))
      << centre_out << pdulog("apps");
  EXPECT_EQ(count_of(centre_out, "\"adc\":\"4917099999\""), 3) << centre_out;
  EXPECT_EQ(count_of(centre_out, "\"xser\":\"0106050003"), 3) << centre_out;
  recorder.stop();
}


// An application deletes two of its messages, one passed on to each of
// two centres behind a load-balancing group: the delete is forwarded to
// both, each answer gives a 58 for its time stamp, and the 56 is answered
// once both have answered. A centre that never answers holds the 56 only
// until the application's connector's OPSENTEXPIRES: then the 56 is
// answered and the silent centre's message is reported as not deleted.
TEST_F(UcpThroughQuzd, DeletesForwardedToTwoCentres)
{
  for (bool silent : {false, true}) {
    SCOPED_TRACE(silent ? "second centre silent" : "both answer");
    int port2 = free_port();
    quztest::Background centre2;
    start_centre({});
    ASSERT_TRUE(centre2.start({"node", std::string(QUZ_SOURCE_DIR) + "/tests/support/ucp_peer.js", "smsc", "--port",
                               std::to_string(port2), "--user", "quz", "--password", "changeme", "--timeout", "240",
                               "--delete-answer", silent ? "none" : "ack"}));
    ASSERT_NE(centre2.read_line(60).find("\"listening\""), std::string::npos);
    // OPSENTEXPIRES bounds how long the 56 waits for the centres; with both
    // answering it must outlast their answers on a loaded machine. The
    // session idles while the centres take the messages and the other
    // user queries: a long IDLETIMEOUT keeps it open.
    start_sample(std::string("ACISIONMODE=1\nIDLETIMEOUT=900\nOPSENTEXPIRES=") + (silent ? "30" : "240") + "\n",
                 "SAVE_SMSCIDS=1\n",
                 "CONNECTOR smsc2 <\nPROTOCOL=UCP\nTYPE=OUTGOING\nADDRESS=127.0.0.1:" + std::to_string(port2) +
                     "\nINSTANCES=1\nUSERNAME=quz\nPASSWORD=changeme\nRETRYTIME=1\nSAVE_SMSCIDS=1\nPDULOG=1\n>\n"
                     "CONNECTORGROUP both <\nTYPE=LB\nCONNECTOR=smsc:1\nCONNECTOR=smsc2:1\n>\n",
                 "=apps both\n");
    App app(appsport);
    ASSERT_TRUE(app.ok());
    ASSERT_EQ(app.exchange(frame(1, 'O', 60, "app1/6/5/1/" + hexof("secret1") + "//0100//////")),
              frame(1, 'R', 60, "A//"));
    std::vector<std::string> stamps;
    for (int i = 0; i < 2; i++) {
      std::string answer =
          app.exchange(frame(2 + i, 'O', 51, op5x({{1, "4917012345"}, {2, "4912"}, {19, "3"}, {21, hexof("m")}})));
      std::smatch m;
      ASSERT_TRUE(std::regex_search(answer, m, std::regex("A//4917012345:([0-9]{12})/"))) << answer;
      stamps.push_back(m[1]);
    }
    // Both centres have answered their message: the keyword store knows
    // where each went.
    ASSERT_TRUE(wait_until([&] {
      return pdulog("smsc").find("Read op:51 (SUBMIT_SHORT_MESSAGE_RESP)") != std::string::npos &&
             pdulog("smsc2").find("Read op:51 (SUBMIT_SHORT_MESSAGE_RESP)") != std::string::npos;
    }, 60)) << pdulog("smsc") << pdulog("smsc2") << general();
    if (!silent) {
      // Another user names the same messages: they are not listed and not
      // deleted for it, and nothing is forwarded.
      App other(appsport);
      ASSERT_TRUE(other.ok());
      ASSERT_EQ(other.exchange(frame(1, 'O', 60, "app2/6/5/1/" + hexof("secret2") + "//0100//////")),
                frame(1, 'R', 60, "A//"));
      std::vector<std::string> theirs;
      EXPECT_EQ(other.exchange_collecting(frame(2, 'O', 55, op5x({{1, "4917012345"}, {2, "4912"}})), &theirs),
                frame(2, 'R', 55, "A///"));
      EXPECT_EQ(other.exchange_collecting(
                    frame(3, 'O', 56, op5x({{1, "4917012345"}, {2, "4912"}, {19, "3"}, {21, hexof(stamps[0])}})),
                    &theirs),
                frame(3, 'R', 56, "A///"));
      while (theirs.size() < 2) {
        std::string more = other.next_frame();
        ASSERT_EQ(more.substr(10, 1), "O") << more;
        theirs.push_back(more);
        std::string ack = frame(std::stoi(more.substr(1, 2)), 'R', std::stoi(more.substr(12, 2)), "A///");
        ASSERT_EQ(write(other.fd(), ack.data(), ack.size()), (ssize_t)ack.size());
      }
      std::vector<std::string> texts;
      for (const std::string &op : theirs)
        texts.push_back(text_of_op(op));
      std::sort(texts.begin(), texts.end());
      EXPECT_EQ(texts, (std::vector<std::string>{"Message for 4917012345 with timestamp " + stamps[0] + " deletion failed",
                                                 "There are no messages for 4917012345 waiting to be sent"}));
    }
    std::vector<std::string> ops;
    std::string answer = app.exchange_collecting(
        frame(4, 'O', 56, op5x({{1, "4917012345"}, {2, "4912"}, {19, "3"}, {21, hexof(stamps[0] + "   " + stamps[1])}})),
        &ops);
    EXPECT_EQ(answer, frame(4, 'R', 56, "A///")) << general();
    // Each centre was asked to delete its own message.
    ASSERT_TRUE(wait_until([&] { return centre_lines().find("\"type\":\"delete\"") != std::string::npos; }, 30))
        << centre_out;
    EXPECT_EQ(count_of(centre_out, "\"type\":\"delete\""), 1) << centre_out;
    std::string line2;
    for (std::string l; line2.find("\"type\":\"delete\"") == std::string::npos && !(l = centre2.read_line(120)).empty();)
      line2 += l + "\n";
    EXPECT_NE(line2.find("\"type\":\"delete\""), std::string::npos) << line2;
    // The 58s may still follow the answer.
    while (ops.size() < 2) {
      std::string more = app.next_frame();
      ASSERT_EQ(more.substr(9, 6), "/O/58/") << more;
      ops.push_back(more);
      int trn = std::stoi(more.substr(1, 2));
      std::string ack = frame(trn, 'R', 58, "A///");
      ASSERT_EQ(write(app.fd(), ack.data(), ack.size()), (ssize_t)ack.size());
    }
    std::vector<std::string> texts;
    for (const std::string &op : ops)
      texts.push_back(text_of_op(op));
    std::sort(texts.begin(), texts.end());
    int failed = 0, deleted = 0;
    for (const std::string &t : texts) {
      EXPECT_EQ(t.rfind("Message for 4917012345 with timestamp ", 0), 0u) << t;
      failed += t.find(" deletion failed") != std::string::npos;
      deleted += t.find(" has been deleted") != std::string::npos;
    }
    EXPECT_EQ(failed, silent ? 1 : 0);
    EXPECT_EQ(deleted, silent ? 1 : 2);
    // A centre holding an unanswered delete would hold quzd's stop too.
    centre2.stop();
    TearDown();
    centre_out.clear();
    SetUp();
  }
}


// An application session relayed to an SMPP partner (the npm "smpp"
// centre): the partner's refusal of a submission comes back as the UCP
// error of the error map, 0x0B as 06; a status without a row as 27.
TEST_F(UcpThroughQuzd, RelayedToAnSmppPartnerErrorsAreMapped)
{
  struct Case {
    int status;
    std::string answer_ec;
  } cases[] = {{0x0B, "06"}, {0x09, "27"}};
  for (const auto &c : cases) {
    SCOPED_TRACE(c.status);
    quztest::Background partner;
    ASSERT_TRUE(partner.start({"node", quztest::smpp_node_script(QUZ_SOURCE_DIR, "smpp_proxy_e2e.js"), "centre",
                               "--refuse", std::to_string(c.status), "--timeout", "150"}));
    std::string first = partner.read_line(60);
    std::smatch m;
    ASSERT_TRUE(std::regex_search(first, m, std::regex("\"port\":([0-9]+)"))) << first;
    std::ofstream(dir + "/users") << "app1 secret1\n";
    char k[16];
    snprintf(k, sizeof k, "0x%08x", key);
    std::ofstream(dir + "/server.cfg")
        << "SHMKEY=" << k << "\nLOGLEVEL=INFO\n"
        << "CONNECTOR apps <\nPROTOCOL=UCP\nTYPE=INCOMING\nADDRESS=127.0.0.1:" << appsport
        << "\nINSTANCES=2\nUSERS=users\nPROXY=centre\nPDULOG=1\n>\n"
        << "CONNECTOR centre <\nPROTOCOL=SMPP\nTYPE=OUTGOING\nADDRESS=127.0.0.1:" << m[1].str()
        << "\nINSTANCES=1\nUSERNAME=quz\nPASSWORD=centrepw\nINTERFACEVERSION=34\nKEEPALIVE=30\nIDLETIMEOUT=300\n>\n";
    ASSERT_TRUE(server.start({"env", "QUZDIR=" + dir, "QUZLOGDIR=" + dir + "/log", QUZD_BINARY, "--fg"}));
    server_started = true;
    ASSERT_TRUE(wait_until([&] { return general().find("quzd started") != std::string::npos; }, 60)) << general();
    {
      App app(appsport);
      ASSERT_TRUE(app.ok());
      ASSERT_EQ(app.exchange(frame(1, 'O', 60, "app1/6/5/1/" + hexof("secret1") + "//0100//////")),
                frame(1, 'R', 60, "A//"))
          << all_logs();
      std::string answer =
          app.exchange(frame(2, 'O', 51, op5x({{1, "4917012345"}, {2, "4912"}, {19, "3"}, {21, hexof("m")}})));
      EXPECT_NE(answer.find("/R/51/N/" + c.answer_ec + "/"), std::string::npos) << answer << all_logs();
    }
    TearDown();
    partner.stop();
    SetUp();
  }
}


// 1,000 submissions are answered while the centre is away; quzd is killed
// with SIGKILL the moment the last answer is read, and after a restart on
// the same store the centre receives every one of them. Also with the
// session state machine towards the centre: once a run of entries had
// filled the window of 99, the machine took one more entry, whose
// transaction number waited for an answer that only the machine itself
// could read, and nothing after the first window was sent.
TEST_F(UcpThroughQuzd, AcknowledgedSubmissionsSurviveSigkill)
{
  submissions_survive_sigkill("");
}

TEST_F(UcpThroughQuzd, AcknowledgedSubmissionsSurviveSigkillWithTheSessionStateMachine)
{
  submissions_survive_sigkill("CSM=1\n");
}

void UcpThroughQuzd::submissions_survive_sigkill(const std::string &smsc_extra)
{
  const int count = 1000;
  write_sample("", smsc_extra);
  quztest::Background first;
  ASSERT_TRUE(first.start({"sh", "-c",
                           "echo $$; exec env QUZDIR='" + dir + "' QUZLOGDIR='" + dir + "/log' '" + QUZD_BINARY +
                               "' --fg"}));
  pid_t pid = std::atoi(first.read_line(120).c_str());
  ASSERT_GT(pid, 1);
  ASSERT_TRUE(wait_until([&] { return general().find("quzd started") != std::string::npos; }, 60)) << general();
  {
    App app(appsport);
    ASSERT_TRUE(app.ok());
    ASSERT_EQ(app.exchange(frame(1, 'O', 60, "app1/6/5/1/" + hexof("secret1") + "//0100//////")),
              frame(1, 'R', 60, "A//"));
    int ok = 0;
    for (int i = 1; i <= count; i++) {
      char text[16];
      snprintf(text, sizeof text, "m%04d", i);
      std::string a = app.exchange(
          frame(1 + i % 99, 'O', 51, op5x({{1, "4917012345"}, {2, "4912"}, {19, "3"}, {21, hexof(text)}})));
      ok += a.find("/R/51/A//4917012345:") != std::string::npos;
    }
    ASSERT_EQ(ok, count);
  }
  ASSERT_EQ(kill(pid, SIGKILL), 0);
  first.stop();

  start_centre({});
  server_started = true;
  ASSERT_TRUE(server.start({"env", "QUZDIR=" + dir, "QUZLOGDIR=" + dir + "/log", QUZD_BINARY, "--fg"}));
  std::set<std::string> texts;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(240);
  while ((int)texts.size() < count && std::chrono::steady_clock::now() < deadline) {
    std::string line = centre.read_line(5);
    std::smatch m;
    if (std::regex_search(line, m, std::regex("\"text\":\"(m[0-9]{4})\"")))
      texts.insert(m[1]);
  }
  int missing = 0;
  std::string names;
  for (int i = 1; i <= count; i++) {
    char want[16];
    snprintf(want, sizeof want, "m%04d", i);
    if (texts.count(want) == 0) {
      missing++;
      if (names.size() < 400)
        names += std::string(" ") + want;
    }
  }
  EXPECT_EQ(missing, 0) << "acknowledged but never delivered:" << names;
}

} // namespace
