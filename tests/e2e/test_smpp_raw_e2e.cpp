// A relayed (raw) SMPP session through quzd, with the npm package "smpp"
// as both peers on loopback: a node application binds to an incoming
// connector with PROXYRAW naming an outgoing connector; quzd binds that
// connector to a node message centre with its own credentials, answers
// the application once with the centre's answer, relays the submit_sm
// under the centre session's own sequence number and its answer back
// under the application's, answers enquire_link itself and fans the
// unbind out. A wrong password is refused without any bind at the centre.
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
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "answer_text.h"
#include "hex.h"
#include "pcap.h"
#include "node_peer.h"
#include "smpp_sample.h"
#include "subprocess.h"
#include "wait_for.h"

namespace fs = std::filesystem;

namespace {

using quztest::read_file;

using quztest::free_port;
using quztest::unhex;

std::string script() { return quztest::smpp_node_script(QUZ_SOURCE_DIR, "smpp_raw_e2e.js"); }

/* The JSON lines of the given type. */
std::vector<std::string> lines_of(const std::string &out, const std::string &type)
{
  std::vector<std::string> found;
  std::istringstream in(out);
  std::string line;
  while (std::getline(in, line))
    if (line.find("\"type\":\"" + type + "\"") != std::string::npos)
      found.push_back(line);
  return found;
}

const auto &value = quztest::json_value;

/* The first line of the type whose "command" is the given one, or "". */
std::string pdu_line(const std::string &out, const std::string &command)
{
  for (const std::string &line : lines_of(out, "pdu"))
    if (value(line, "command") == command)
      return line;
  return "";
}

// Run with the session state machine off and on.
class SmppRawThroughQuzd : public ::testing::TestWithParam<bool> {
protected:
  std::string dir;
  int key = 0;
  std::string js;
  quztest::Background smsc;
  quztest::Background server;
  int appsport = 0;

  void SetUp() override
  {
    char tmpl[] = "/tmp/quz_smpp_raw_XXXXXX";
    dir = mkdtemp(tmpl);
    fs::create_directories(dir + "/log");
    key = 0x53000000 + ((getpid() & 0xffff) << 8);
    js = script();
  }
  void TearDown() override
  {
    quztest::run_process({"env", "QUZDIR=" + dir, "QUZLOGDIR=" + dir + "/log", QUZD_BINARY, "--stop"}, "", 60);
    server.stop();
    smsc.stop();
    int id = shmget(key, 0, 0);
    if (id >= 0)
      shmctl(id, IPC_RMID, nullptr);
    fs::remove_all(dir);
  }

  /* The centre, then quzd configured to relay to it. */
  void start()
  {
    ASSERT_TRUE(smsc.start({"node", js, "smsc", "--timeout", "150"}));
    std::string first = smsc.read_line(60);
    size_t at = first.find("\"port\":");
    ASSERT_NE(at, std::string::npos) << "the node message centre did not start: " << first;
    int smscport = std::stoi(first.substr(at + 7));
    appsport = free_port();
    char k[16];
    snprintf(k, sizeof k, "0x%08x", key);
    std::string csm = GetParam() ? "CSM=1\n" : "";
    std::ofstream(dir + "/server.cfg") << "SHMKEY=" << k << "\n"
                                       << "LOGLEVEL=INFO\n"
                                          "CONNECTOR apps <\n"
                                          "PROTOCOL=SMPP\n"
                                          "TYPE=INCOMING\n"
                                          "ADDRESS=127.0.0.1:"
                                       << appsport
                                       << "\n"
                                          "INSTANCES=4\n"
                                          "USERS=users\n"
                                          "PROXYRAW=smsc\n"
                                          "PDULOG=1\n"
                                       << csm << ">\n"
                                          "CONNECTOR smsc <\n"
                                          "PROTOCOL=SMPP\n"
                                          "TYPE=OUTGOING\n"
                                          "ADDRESS=127.0.0.1:"
                                       << smscport
                                       << "\n"
                                          "INSTANCES=2\n"
                                          "USERNAME=quz\n"
                                          "PASSWORD=centrepw\n"
                                          "INTERFACEVERSION=34\n"
                                          "PDULOG=1\n"
                                       << csm << ">\n";
    std::ofstream(dir + "/users") << "app1 secret1\n";
    ASSERT_TRUE(server.start({"env", "QUZDIR=" + dir, "QUZLOGDIR=" + dir + "/log", QUZD_BINARY, "--fg"}));
    ASSERT_TRUE(wait_for_log("quzd started", 60)) << read_file(dir + "/log/general");
  }

  bool wait_for_log(const std::string &text, int secs)
  {
    return quztest::wait_for([&] { return read_file(dir + "/log/general").find(text) != std::string::npos; },
                             std::chrono::seconds(secs));
  }

  quztest::ProcResult app(const std::string &password)
  {
    return quztest::run_process({"node", js, "app", "--port", std::to_string(appsport), "--user", "app1",
                                 "--password", password, "--timeout", "60"},
                                "", 90);
  }

  /* What the centre reported until its line of the given type (or a few
   * quiet seconds). */
  std::string centre_until(const std::string &type, int quiet_secs = 5)
  {
    std::string out;
    for (;;) {
      std::string line = smsc.read_line(quiet_secs);
      if (line.empty())
        return out;
      out += line + "\n";
      if (line.find("\"type\":\"" + type + "\"") != std::string::npos)
        return out;
    }
  }

  std::string all_logs() const
  {
    std::string all;
    for (const auto &entry : fs::recursive_directory_iterator(dir + "/log"))
      if (entry.is_regular_file())
        all += read_file(entry.path().string());
    return all;
  }
};

TEST_P(SmppRawThroughQuzd, SessionIsRelayedWithItsOwnSequenceNumbers)
{
  ASSERT_NO_FATAL_FAILURE(start());
  quztest::ProcResult a = app("secret1");
  std::string centre = centre_until("unbind", 15);
  std::string diag = "app:\n" + a.out + a.err + "\ncentre:\n" + centre + "\nlog:\n" + read_file(dir + "/log/general");
  EXPECT_EQ(a.exit_code(), 0) << diag;

  // One bind answer, accepted, with the application's own number.
  std::vector<std::string> binds;
  for (const std::string &line : lines_of(a.out, "pdu"))
    if (value(line, "command").rfind("bind_", 0) == 0)
      binds.push_back(line);
  ASSERT_EQ(binds.size(), 1u) << diag;
  EXPECT_EQ(value(binds[0], "command"), "bind_transceiver_resp") << diag;
  EXPECT_EQ(value(binds[0], "status"), "0") << diag;
  EXPECT_EQ(value(binds[0], "seq"), "1") << diag;

  // The centre saw quzd's own bind, never the application's credentials.
  std::vector<std::string> centre_binds = lines_of(centre, "bind");
  ASSERT_EQ(centre_binds.size(), 1u) << diag;
  EXPECT_EQ(value(centre_binds[0], "system_id"), "quz") << diag;
  EXPECT_EQ(value(centre_binds[0], "password"), "centrepw") << diag;

  // enquire_link is quzd's to answer: the application's got its answer,
  // the centre never saw one.
  std::string enquire = pdu_line(a.out, "enquire_link_resp");
  ASSERT_FALSE(enquire.empty()) << diag;
  EXPECT_EQ(value(enquire, "seq"), "2") << diag;
  EXPECT_TRUE(lines_of(centre, "enquire_link").empty()) << diag;

  // The submit_sm went out under the centre session's number and came back
  // as 7 with the centre's id.
  std::vector<std::string> submits = lines_of(centre, "submit_sm");
  ASSERT_EQ(submits.size(), 1u) << diag;
  EXPECT_EQ(value(submits[0], "text"), "raw hello") << diag;
  std::string centre_seq = value(submits[0], "seq");
  EXPECT_NE(centre_seq, "7") << diag;
  EXPECT_GT(std::stoi(centre_seq), std::stoi(value(centre_binds[0], "seq"))) << diag;
  std::string resp = pdu_line(a.out, "submit_sm_resp");
  ASSERT_FALSE(resp.empty()) << diag;
  EXPECT_EQ(value(resp, "seq"), "7") << diag;
  EXPECT_EQ(value(resp, "status"), "0") << diag;
  EXPECT_EQ(value(resp, "id"), value(submits[0], "id")) << diag;

  // The unbind reached the centre, and the application had its answer.
  EXPECT_EQ(lines_of(centre, "unbind").size(), 1u) << diag;
  EXPECT_FALSE(pdu_line(a.out, "unbind_resp").empty()) << diag;

  // Wireshark's dissector reads the relayed PDUs as SMPP: the centre's
  // submit_sm and the answer the application got.
  ASSERT_TRUE(quztest::have_tshark()) << "tshark is needed";
  std::string decoded = quztest::tshark_run(
      quztest::LINKTYPE_USER0, {unhex(value(submits[0], "hex")), unhex(value(resp, "hex"))},
      "-o 'uat:user_dlts:\"User 0 (DLT=147)\",\"smpp\",\"0\",\"\",\"0\",\"\"' -V");
  EXPECT_EQ(decoded.find("Malformed"), std::string::npos) << decoded;
  EXPECT_NE(decoded.find("Operation: Submit_sm (0x00000004)"), std::string::npos) << decoded;
  EXPECT_NE(decoded.find("Sequence #: " + centre_seq), std::string::npos) << decoded;
  EXPECT_NE(decoded.find("Recipient address: 4670123456"), std::string::npos) << decoded;
  EXPECT_NE(decoded.find("Operation: Submit_sm - resp (0x80000004)"), std::string::npos) << decoded;
  EXPECT_NE(decoded.find("Sequence #: 7"), std::string::npos) << decoded;
  EXPECT_NE(decoded.find("Message id.: " + value(submits[0], "id")), std::string::npos) << decoded;

  // Neither password reached a log.
  std::string logs = all_logs();
  for (const char *secret : {"secret1", "centrepw", "73656372657431", "63656e7472657077", "63 65 6e 74"})
    EXPECT_EQ(logs.find(secret), std::string::npos) << secret;
}

TEST_P(SmppRawThroughQuzd, WrongPasswordIsRefusedBeforeAnythingReachesTheCentre)
{
  ASSERT_NO_FATAL_FAILURE(start());
  quztest::ProcResult a = app("wrong-pw-4711");
  std::string centre = centre_until("bind", 5);
  std::string diag = "app:\n" + a.out + a.err + "\ncentre:\n" + centre + "\nlog:\n" + read_file(dir + "/log/general");
  std::string bind = pdu_line(a.out, "bind_transceiver_resp");
  ASSERT_FALSE(bind.empty()) << diag;
  EXPECT_EQ(value(bind, "status"), "14") << diag; // ESME_RINVPASWD
  EXPECT_TRUE(lines_of(centre, "bind").empty()) << diag;
  EXPECT_TRUE(lines_of(centre, "submit_sm").empty()) << diag;
  EXPECT_EQ(all_logs().find("wrong-pw-4711"), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(StateMachine, SmppRawThroughQuzd, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool> &info) { return info.param ? "On" : "Off"; });

} // namespace
