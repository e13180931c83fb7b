// A session relayed by quzd's session proxy, with the npm package "smpp"
// at both ends on loopback: a node application binds to an incoming SMPP
// connector whose PROXY names an outgoing SMPP connector; quzd binds that
// connector to a node message centre with its own credentials once the
// application's bind has passed the users file. The application gets
// exactly one bind answer; its submit_sm with sequence number 7 reaches
// the centre under the centre-side number and its answer comes back as 7
// with a message id; the application's unbind ends the centre's session
// as well. A wrong password is refused with 0x0E and no bind reaches the
// centre. A centre that goes away with the submit_sm unanswered leaves
// the application an error answer, not a wait; a centre's refusal reaches
// the application with its status. No password is ever logged. Every case
// runs with the session state machine off and on.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/ipc.h>
#include <sys/shm.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "answer_text.h"
#include "node_peer.h"
#include "subprocess.h"
#include "wait_for.h"

namespace fs = std::filesystem;

namespace {

using quztest::read_file;

using quztest::free_port;

std::string script() { return quztest::smpp_node_script(QUZ_SOURCE_DIR, "smpp_proxy_e2e.js"); }

bool has(const std::string &line, const std::string &part)
{
  return line.find(part) != std::string::npos;
}

/* The number after "key": in a JSON line, or -1. */
long number(const std::string &line, const std::string &key)
{
  size_t at = line.find("\"" + key + "\":");
  if (at == std::string::npos)
    return -1;
  return std::stol(line.substr(at + key.size() + 3));
}

/* The text of "key" in a JSON line, or "". */
std::string text(const std::string &line, const std::string &key)
{
  size_t at = line.find("\"" + key + "\":\"");
  if (at == std::string::npos)
    return "";
  at += key.size() + 4;
  return line.substr(at, line.find('"', at) - at);
}

std::vector<std::string> lines_of(const std::string &out)
{
  std::vector<std::string> v;
  std::istringstream in(out);
  std::string line;
  while (std::getline(in, line))
    v.push_back(line);
  return v;
}

class SmppProxy : public ::testing::TestWithParam<bool> {
protected:
  std::string dir;
  int key = 0;
  std::string js;
  quztest::Background centre;
  quztest::Background server;
  std::vector<std::string> seen; // the centre's lines so far
  int appsport = 0;

  void SetUp() override
  {
    char tmpl[] = "/tmp/quz_smpp_proxy_XXXXXX";
    dir = mkdtemp(tmpl);
    fs::create_directories(dir + "/log");
    key = 0x53000000 + ((getpid() & 0xffff) << 8) + (GetParam() ? 1 : 0);
    js = script();
    std::vector<std::string> centre_args = {"node", js, "centre", "--timeout", "150"};
    std::string name = ::testing::UnitTest::GetInstance()->current_test_info()->name();
    if (name.find("Drops") != std::string::npos)
      centre_args.push_back("--drop");
    if (name.find("Refuses") != std::string::npos) {
      centre_args.push_back("--refuse");
      centre_args.push_back(std::to_string(0x45));
    }
    ASSERT_TRUE(centre.start(centre_args));
    std::string first = centre.read_line(60);
    ASSERT_NE(first.find("\"port\":"), std::string::npos) << "the node message centre did not start: " << first;
    int centreport = (int)number(first, "port");
    appsport = free_port();
    char k[16];
    snprintf(k, sizeof k, "0x%08x", key);
    std::string csm = GetParam() ? "CSM=1\n" : "";
    std::ofstream(dir + "/users") << "app1 secret1\n";
    std::ofstream(dir + "/server.cfg") << "SHMKEY=" << k << "\nLOGLEVEL=DEBUG2\n"
                                       << "CONNECTOR apps <\nPROTOCOL=SMPP\nTYPE=INCOMING\nADDRESS=127.0.0.1:"
                                       << appsport << "\nINSTANCES=2\nUSERS=users\nPROXY=centre\n"
                                       << csm << ">\n"
                                       << "CONNECTOR centre <\nPROTOCOL=SMPP\nTYPE=OUTGOING\nADDRESS=127.0.0.1:"
                                       << centreport
                                       << "\nINSTANCES=1\nUSERNAME=quz\nPASSWORD=centrepw\nINTERFACEVERSION=34\n"
                                       << "KEEPALIVE=30\nIDLETIMEOUT=300\n"
                                       << csm << ">\n";
    ASSERT_TRUE(server.start({"env", "QUZDIR=" + dir, "QUZLOGDIR=" + dir + "/log", QUZD_BINARY, "--fg"}));
    ASSERT_TRUE(wait_for_log("quzd started", 60)) << read_file(dir + "/log/general");
  }

  void TearDown() override
  {
    quztest::run_process({"env", "QUZDIR=" + dir, "QUZLOGDIR=" + dir + "/log", QUZD_BINARY, "--stop"}, "", 60);
    server.stop();
    centre.stop();
    int id = shmget(key, 0, 0);
    if (id >= 0)
      shmctl(id, IPC_RMID, nullptr);
    if (!HasFailure())
      fs::remove_all(dir);
    else
      std::cerr << "quzd's logs are kept in " << dir << "/log\n";
  }

  bool wait_for_log(const std::string &needle, int secs)
  {
    return quztest::wait_for([&] { return read_file(dir + "/log/general").find(needle) != std::string::npos; },
                             std::chrono::seconds(secs));
  }

  /* Reads the centre's lines until one satisfies pred or secs pass. */
  bool centre_until(const std::function<bool(const std::string &)> &pred, int secs)
  {
    for (const auto &l : seen)
      if (pred(l))
        return true;
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(secs);
    while (std::chrono::steady_clock::now() < end) {
      std::string l = centre.read_line(1);
      if (l.empty())
        continue;
      seen.push_back(l);
      if (pred(l))
        return true;
    }
    return false;
  }

  /* Every log file quzd wrote, one after the other. */
  std::string all_logs() const
  {
    std::string all;
    for (const auto &f : fs::directory_iterator(dir + "/log"))
      all += read_file(f.path().string());
    return all;
  }

  void expect_no_passwords() const
  {
    std::string logs = all_logs();
    for (const char *secret : {"secret1", "Wr0ngPw", "centrepw"})
      EXPECT_EQ(logs.find(secret), std::string::npos) << secret << " was logged";
  }

  int centre_count(const std::string &command)
  {
    int n = 0;
    for (const auto &l : seen)
      n += has(l, "\"command\":\"" + command + "\"");
    return n;
  }

  std::string centre_lines() const
  {
    std::string all;
    for (const auto &l : seen)
      all += l + "\n";
    return all;
  }

  quztest::ProcResult app(const std::string &password)
  {
    return quztest::run_process({"node", js, "app", "--port", std::to_string(appsport), "--user", "app1",
                                 "--password", password, "--seq", "7", "--timeout", "60"},
                                "", 90);
  }
};

TEST_P(SmppProxy, WrongPasswordIsRefusedWithoutABindAtTheCentre)
{
  quztest::ProcResult r = app("Wr0ngPw");
  std::vector<std::string> out = lines_of(r.out);
  int answers = 0;
  for (const auto &l : out)
    if (has(l, "\"command\":\"bind_transceiver_resp\"")) {
      answers++;
      EXPECT_EQ(number(l, "status"), 0x0E) << l;
    }
  EXPECT_EQ(answers, 1) << r.out << r.err;
  // Nothing was forwarded: the centre sees no bind at all.
  EXPECT_FALSE(centre_until([](const std::string &l) { return has(l, "\"command\":\"bind_"); }, 3))
      << centre_lines();
  expect_no_passwords();
}

TEST_P(SmppProxy, BindSubmitAndUnbindAreRelayed)
{
  quztest::ProcResult r = app("secret1");
  std::vector<std::string> out = lines_of(r.out);
  ASSERT_EQ(r.exit_code(), 0) << r.out << r.err << read_file(dir + "/log/general");

  // Exactly one bind answer, the gateway's acceptance.
  int answers = 0;
  for (const auto &l : out)
    if (has(l, "\"command\":\"bind_transceiver_resp\"")) {
      answers++;
      EXPECT_EQ(number(l, "status"), 0) << l;
    }
  EXPECT_EQ(answers, 1) << r.out;

  // The centre got one bind with the outgoing connector's own system id.
  ASSERT_TRUE(centre_until([](const std::string &l) { return has(l, "\"command\":\"submit_sm\""); }, 20))
      << centre_lines();
  EXPECT_EQ(centre_count("bind_transceiver"), 1) << centre_lines();
  long bindseq = -1, submitseq = -1;
  for (const auto &l : seen) {
    if (has(l, "\"command\":\"bind_transceiver\"")) {
      EXPECT_EQ(text(l, "system_id"), "quz") << l;
      bindseq = number(l, "seq");
    }
    if (has(l, "\"command\":\"submit_sm\"")) {
      EXPECT_EQ(text(l, "text"), "relayed") << l;
      submitseq = number(l, "seq");
    }
  }
  // The centre saw the gateway's own numbering, not the application's 7.
  EXPECT_GT(submitseq, bindseq) << centre_lines();
  EXPECT_NE(submitseq, 7) << centre_lines();

  // The answer came back to the application under its own number.
  std::string resp;
  for (const auto &l : out)
    if (has(l, "\"command\":\"submit_sm_resp\""))
      resp = l;
  ASSERT_FALSE(resp.empty()) << r.out;
  EXPECT_EQ(number(resp, "seq"), 7) << resp;
  EXPECT_EQ(number(resp, "status"), 0) << resp;
  EXPECT_FALSE(text(resp, "id").empty()) << resp;

  // The application's unbind was answered and ends the centre's session.
  bool unbound = false;
  for (const auto &l : out)
    unbound = unbound || (has(l, "\"command\":\"unbind_resp\"") && number(l, "status") == 0);
  EXPECT_TRUE(unbound) << r.out;
  EXPECT_TRUE(centre_until([](const std::string &l) { return has(l, "\"command\":\"unbind\""); }, 20))
      << centre_lines();
  EXPECT_TRUE(centre_until([](const std::string &l) { return has(l, "\"type\":\"close\""); }, 20))
      << centre_lines();

  expect_no_passwords();
}

// The centre refuses the message: the application gets the centre's own
// status (both sides speak SMPP) under its own sequence number.
TEST_P(SmppProxy, CentreRefusesAndTheApplicationHearsItsStatus)
{
  quztest::ProcResult r = app("secret1");
  std::string resp;
  for (const auto &l : lines_of(r.out))
    if (has(l, "\"command\":\"submit_sm_resp\""))
      resp = l;
  ASSERT_FALSE(resp.empty()) << r.out << r.err << centre_lines();
  EXPECT_EQ(number(resp, "seq"), 7) << resp;
  EXPECT_EQ(number(resp, "status"), 0x45) << resp;
}

// The centre closes its session on the submit_sm: the application's
// operation is answered with an error instead of waiting for ever.
TEST_P(SmppProxy, CentreThatDropsTheSessionLeavesAnErrorAnswer)
{
  quztest::ProcResult r = app("secret1");
  std::vector<std::string> out = lines_of(r.out);
  ASSERT_TRUE(centre_until([](const std::string &l) { return has(l, "\"command\":\"submit_sm\""); }, 20))
      << centre_lines() << r.out;
  std::string resp;
  for (const auto &l : out)
    if (has(l, "\"command\":\"submit_sm_resp\""))
      resp = l;
  ASSERT_FALSE(resp.empty()) << r.out << r.err;
  EXPECT_EQ(number(resp, "seq"), 7) << resp;
  EXPECT_NE(number(resp, "status"), 0) << resp;
}

INSTANTIATE_TEST_SUITE_P(StateMachine, SmppProxy, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool> &info) { return info.param ? "On" : "Off"; });

} // namespace
