// One message through quzd over SMPP, with the npm package "smpp" as both
// peers on loopback: the sample configuration in etc/smpp is started with
// its ports moved to free ones; a node application submits to the
// incoming connector and gets an id; quzd routes the message by the
// routing file to the outgoing connector and delivers it to a node
// message centre, whose receipt comes back to the application as a
// deliver_sm receipt naming that id. query_sm answers the owner with the
// message's state and another user as if there were no such message. A
// centre that refuses the first binds loses none of the messages that
// waited for them.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/ipc.h>
#include <sys/shm.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <map>
#include <memory>
#include <mutex>
#include <set>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "node_peer.h"
#include "ports.h"
#include "smpp_sample.h"
#include "subprocess.h"
#include "wait_for.h"

namespace fs = std::filesystem;

namespace {

const auto &read_file = quztest::read_text;

void replace(std::string &text, const std::string &from, const std::string &to)
{
  size_t at = text.find(from);
  ASSERT_NE(at, std::string::npos) << from;
  text.replace(at, from.size(), to);
}

using quztest::free_port;

std::string script() { return quztest::smpp_node_script(QUZ_SOURCE_DIR, "smpp_e2e.js"); }

const auto &field = quztest::json_field;

class SmppThroughQuzd : public ::testing::Test {
protected:
  std::string dir;
  int key = 0;
  std::string backend; // BACKEND of the configuration; empty: the sample's
  std::string centre_keys; // lines added to the centre's connector

  void SetUp() override
  {
    char tmpl[] = "/tmp/quz_smpp_e2e_XXXXXX";
    dir = mkdtemp(tmpl);
    fs::create_directories(dir + "/log");
    for (const char *name : {"routing", "users"})
      fs::copy_file(std::string(QUZ_SOURCE_DIR) + "/etc/smpp/" + name, dir + "/" + name);
    key = 0x52000000 + ((getpid() & 0xffff) << 8);
  }
  void TearDown() override
  {
    int id = shmget(key, 0, 0);
    if (id >= 0)
      shmctl(id, IPC_RMID, nullptr);
    if (HasFailure() && (getenv("QUZ_KEEP") != nullptr || getenv("QUZ_KEEP_FAILED") != nullptr))
      fprintf(stderr, "kept %s\n", dir.c_str());
    else
      fs::remove_all(dir);
  }

  /* The sample configuration with its key and ports moved. */
  void configure(int appsport, int smscport)
  {
    std::string cfg = read_file(std::string(QUZ_SOURCE_DIR) + "/etc/smpp/server.cfg");
    char k[16];
    snprintf(k, sizeof k, "0x%08x", key);
    replace(cfg, "SHMKEY=0x51a5e1d1", std::string("SHMKEY=") + k);
    // Applications are served on this machine only.
    replace(cfg, "ADDRESS=127.0.0.1:2776", "ADDRESS=127.0.0.1:" + std::to_string(appsport));
    replace(cfg, "ADDRESS=127.0.0.1:2775", "ADDRESS=127.0.0.1:" + std::to_string(smscport));
    if (!backend.empty())
      replace(cfg, "LOGLEVEL=INFO\n", "LOGLEVEL=INFO\nBACKEND=" + backend + "\n");
    if (!centre_keys.empty())
      replace(cfg, "IDLETIMEOUT=300\n", "IDLETIMEOUT=300\n" + centre_keys);
    std::ofstream(dir + "/server.cfg") << cfg;
  }

  quztest::ProcResult quzd(const std::vector<std::string> &args)
  {
    std::vector<std::string> argv = {"env", "QUZDIR=" + dir, "QUZLOGDIR=" + dir + "/log", QUZD_BINARY};
    argv.insert(argv.end(), args.begin(), args.end());
    return quztest::run_process(argv, "", 120);
  }

  bool wait_for_log(const std::string &text, int secs)
  {
    return quztest::wait_for([&] { return read_file(dir + "/log/general").find(text) != std::string::npos; },
                             std::chrono::seconds(secs));
  }

  /* quzd started through a shell that prints its process id and then
   * becomes quzd, so that the server itself can be killed: that id once
   * the server has started, else -1. */
  pid_t start_killable(quztest::Background &server)
  {
    if (!server.start({"sh", "-c",
                       "echo $$; exec env QUZDIR='" + dir + "' QUZLOGDIR='" + dir + "/log' '" + QUZD_BINARY +
                           "' --fg"}))
      return -1;
    pid_t pid = std::atoi(server.read_line(120).c_str());
    if (pid <= 1 || !wait_for_log("quzd started", 60)) {
      ADD_FAILURE() << "quzd did not start: " << read_file(dir + "/log/general");
      return -1;
    }
    return pid;
  }

  /* A node message centre on a free port, then quzd again on the same
   * store with its outgoing connector pointed at the centre. */
  void restart_with_centre(quztest::Background &smsc, quztest::Background &again, int appsport)
  {
    ASSERT_TRUE(smsc.start({"node", script(), "smsc", "--timeout", "250"}));
    std::string first = smsc.read_line(60);
    size_t at = first.find("\"port\":");
    ASSERT_NE(at, std::string::npos) << "the node message centre did not start: " << first;
    configure(appsport, std::stoi(first.substr(at + 7)));
    ASSERT_TRUE(again.start({"env", "QUZDIR=" + dir, "QUZLOGDIR=" + dir + "/log", QUZD_BINARY, "--fg"}));
  }

  /* The node centre keeping each receipt until it is answered (each
   * ahead of its submit_sm_resp with receipt_first), and the sample
   * configured towards it: the applications' port, or -1 when the centre
   * did not start. */
  int start_keeping_centre(quztest::Background &smsc, bool receipt_first)
  {
    std::vector<std::string> args = {"--keep-receipts", "--timeout", "600"};
    if (receipt_first)
      args.push_back("--receipt-first");
    return start_centre(smsc, args);
  }

  /* The node centre with these options and the sample configured towards
   * it: the applications' port, or -1 when the centre did not start. */
  int start_centre(quztest::Background &smsc, const std::vector<std::string> &args)
  {
    std::vector<std::string> argv = {"node", script(), "smsc"};
    argv.insert(argv.end(), args.begin(), args.end());
    if (!smsc.start(argv))
      return -1;
    std::string first = smsc.read_line(60);
    size_t at = first.find("\"port\":");
    if (at == std::string::npos) {
      ADD_FAILURE() << "the node message centre did not start: " << first;
      return -1;
    }
    int appsport = free_port();
    configure(appsport, std::stoi(first.substr(at + 7)));
    return appsport;
  }

  void burst_survives_sigkill();
  void receipts_survive_sigkill(bool receipt_first = false);
};

// The sample on the Tokyo Cabinet store.
class SmppThroughQuzdTc : public SmppThroughQuzd {
protected:
  void SetUp() override
  {
    SmppThroughQuzd::SetUp();
    backend = "TC";
  }
};

TEST_F(SmppThroughQuzd, TheSampleConfigurationIsAccepted)
{
  configure(free_port(), free_port());
  quztest::ProcResult r = quzd({"--verify"});
  EXPECT_EQ(r.exit_code(), 0) << r.out << r.err;
}

class SmppReceiptForms : public SmppThroughQuzd, public ::testing::WithParamInterface<bool> {};

// The centre's receipt as text, then in TLVs only.
TEST_P(SmppReceiptForms, SubmitDeliverReceiptAndQuery)
{
  std::string js = script();
  quztest::Background smsc;
  // The centre on a port of our choice, as the README has it on 2775.
  int smscport = free_port();
  std::vector<std::string> centre_args = {"node", js, "smsc", "--port", std::to_string(smscport), "--timeout", "150"};
  if (GetParam())
    centre_args.push_back("--tlv");
  ASSERT_TRUE(smsc.start(centre_args));
  std::string first = smsc.read_line(60);
  ASSERT_NE(first.find("\"port\":" + std::to_string(smscport) + "}"), std::string::npos)
      << "the node message centre did not start: " << first;
  int appsport = free_port();
  configure(appsport, smscport);

  quztest::Background server;
  ASSERT_TRUE(server.start({"env", "QUZDIR=" + dir, "QUZLOGDIR=" + dir + "/log", QUZD_BINARY, "--fg"}));
  ASSERT_TRUE(wait_for_log("quzd started", 60)) << read_file(dir + "/log/general");

  const std::string port = std::to_string(appsport);
  quztest::ProcResult app = quztest::run_process(
      {"node", js, "app", "--port", port, "--user", "app1", "--password", "secret1", "--wait-receipt", "--timeout",
       "90"},
      "", 120);
  EXPECT_EQ(app.exit_code(), 0) << app.out << app.err << read_file(dir + "/log/general");
  EXPECT_EQ(field(app.out, "bind_resp", "status"), "0") << app.out;
  EXPECT_EQ(field(app.out, "submit_sm_resp", "status"), "0") << app.out;
  std::string id = field(app.out, "submit_sm_resp", "id");
  ASSERT_FALSE(id.empty()) << app.out;
  // The receipt the application got names the id it was given.
  EXPECT_EQ(field(app.out, "deliver_sm", "esm_class"), "4") << app.out;
  EXPECT_NE(field(app.out, "deliver_sm", "text").find("id:" + id + " "), std::string::npos) << app.out;
  EXPECT_NE(field(app.out, "deliver_sm", "text").find("stat:DELIVRD"), std::string::npos) << app.out;

  std::string centre;
  for (int i = 0; i < 20 && centre.find("submit_sm") == std::string::npos; i++)
    centre += smsc.read_line(1) + "\n";
  EXPECT_NE(centre.find("\"text\":\"hello there\""), std::string::npos) << centre;

  // The owner's query finds the message; another user's does not.
  quztest::ProcResult mine = quztest::run_process(
      {"node", js, "app", "--port", port, "--user", "app1", "--password", "secret1", "--submit", "0", "--query", id},
      "", 60);
  EXPECT_EQ(field(mine.out, "query_sm_resp", "status"), "0") << mine.out;
  EXPECT_NE(field(mine.out, "query_sm_resp", "state"), "7") << mine.out;
  quztest::ProcResult theirs = quztest::run_process(
      {"node", js, "app", "--port", port, "--user", "app2", "--password", "secret2", "--submit", "0", "--query", id,
       "--cancel", id},
      "", 60);
  EXPECT_EQ(field(theirs.out, "query_sm_resp", "state"), "7") << theirs.out;
  EXPECT_EQ(field(theirs.out, "cancel_sm_resp", "status"), "12") << theirs.out;

  quzd({"--stop"});
  server.stop();
  smsc.stop();
}

INSTANTIATE_TEST_SUITE_P(TextAndTlv, SmppReceiptForms, ::testing::Values(false, true));

// The sample refuses a text longer than the centre's LONGMESSAGE parts (a
// message_payload of 64,000 characters) on the way out: the application
// gets a failure receipt (UNDELIV), the centre nothing of it, and the
// connector's event log the REJECT; a short message still goes through.
TEST_F(SmppThroughQuzd, TooLongForTheCentreEndsWithAFailureReceipt)
{
  const std::string js = script();
  quztest::Background smsc;
  const int appsport = start_centre(smsc, {"--timeout", "250"});
  ASSERT_GT(appsport, 0);
  quztest::Background server;
  ASSERT_TRUE(server.start({"env", "QUZDIR=" + dir, "QUZLOGDIR=" + dir + "/log", QUZD_BINARY, "--fg"}));
  ASSERT_TRUE(wait_for_log("quzd started", 60)) << read_file(dir + "/log/general");

  const std::string port = std::to_string(appsport);
  quztest::ProcResult app = quztest::run_process({"node", js, "app", "--port", port, "--user", "app1", "--password",
                                                  "secret1", "--payload", "64000", "--wait-receipt", "--timeout", "90"},
                                                 "", 120);
  EXPECT_EQ(app.exit_code(), 0) << app.out << app.err << read_file(dir + "/log/general");
  EXPECT_EQ(field(app.out, "submit_sm_resp", "status"), "0") << app.out;
  const std::string id = field(app.out, "submit_sm_resp", "id");
  ASSERT_FALSE(id.empty()) << app.out;
  const std::string receipt = field(app.out, "deliver_sm", "text");
  EXPECT_NE(receipt.find("id:" + id + " "), std::string::npos) << app.out;
  EXPECT_NE(receipt.find("stat:UNDELIV "), std::string::npos) << receipt;
  EXPECT_NE(receipt.find("err:018 "), std::string::npos) << receipt;

  quztest::ProcResult ok = quztest::run_process(
      {"node", js, "app", "--port", port, "--user", "app1", "--password", "secret1", "--timeout", "90"}, "", 120);
  EXPECT_EQ(field(ok.out, "submit_sm_resp", "status"), "0") << ok.out;
  std::string centre;
  for (int i = 0; i < 120 && centre.find("\"submit_sm\"") == std::string::npos; i++)
    centre += smsc.read_line(1) + "\n";
  // The short message is the centre's first and only submission.
  EXPECT_NE(centre.find("\"submit_sm\",\"id\":\"C1\",\"source\":\"12345\",\"dest\":\"4670123456\",\"text\":\"hello there\""),
            std::string::npos)
      << centre;
  const std::string events = read_file(dir + "/log/connector.smsc");
  bool rejected = false;
  std::stringstream ss(events);
  for (std::string line; std::getline(ss, line);)
    rejected = rejected || (line.find("REJECT") != std::string::npos && line.find("001:" + id + " ") != std::string::npos);
  EXPECT_TRUE(rejected) << events;

  quzd({"--stop"});
  server.stop();
  smsc.stop();
}

// With the message centre away the message stays queued: another user's
// cancel_sm does not find it, the owner's cancels it.
TEST_F(SmppThroughQuzd, CancelByAnotherUserAndByTheOwner)
{
  std::string js = script();
  int appsport = free_port();
  configure(appsport, free_port()); // nobody listens there
  quztest::Background server;
  ASSERT_TRUE(server.start({"env", "QUZDIR=" + dir, "QUZLOGDIR=" + dir + "/log", QUZD_BINARY, "--fg"}));
  ASSERT_TRUE(wait_for_log("quzd started", 60)) << read_file(dir + "/log/general");
  const std::string port = std::to_string(appsport);
  // The log says where applications connect.
  EXPECT_NE(read_file(dir + "/log/general").find("apps listening on 127.0.0.1 port " + port), std::string::npos)
      << read_file(dir + "/log/general");
  quztest::ProcResult app = quztest::run_process(
      {"node", js, "app", "--port", port, "--user", "app1", "--password", "secret1"}, "", 60);
  EXPECT_EQ(field(app.out, "submit_sm_resp", "status"), "0") << app.out;
  std::string id = field(app.out, "submit_sm_resp", "id");
  ASSERT_FALSE(id.empty()) << app.out;
  quztest::ProcResult theirs = quztest::run_process(
      {"node", js, "app", "--port", port, "--user", "app2", "--password", "secret2", "--submit", "0", "--cancel", id},
      "", 60);
  EXPECT_EQ(field(theirs.out, "cancel_sm_resp", "status"), "12") << theirs.out;
  quztest::ProcResult mine = quztest::run_process(
      {"node", js, "app", "--port", port, "--user", "app1", "--password", "secret1", "--submit", "0", "--cancel", id},
      "", 60);
  EXPECT_EQ(field(mine.out, "cancel_sm_resp", "status"), "0") << mine.out << read_file(dir + "/log/general");
  quzd({"--stop"});
  server.stop();
}

// Every acknowledged message survives a SIGKILL: 1,000 submissions are
// answered while the message centre is away, the server is killed the
// moment the last answer is read, and after a restart on the same store
// the centre receives every text at least once.
TEST_F(SmppThroughQuzd, AcknowledgedMessagesSurviveSigkill)
{
  const int count = 1000;
  std::string js = script();
  int appsport = free_port();
  configure(appsport, free_port()); // nobody listens there yet

  quztest::Background server;
  pid_t pid = start_killable(server);
  ASSERT_GT(pid, 1);

  quztest::Background app;
  ASSERT_TRUE(app.start({"node", js, "bulk", "--port", std::to_string(appsport), "--user", "app1", "--password",
                         "secret1", "--count", std::to_string(count), "--window", "50", "--timeout", "200"}));
  std::string out, line;
  while ((line = app.read_line(220)) != "") {
    out += line + "\n";
    if (line.find("\"type\":\"bulk_done\"") != std::string::npos)
      break;
  }
  ASSERT_EQ(kill(pid, SIGKILL), 0);
  app.stop();
  server.stop();
  EXPECT_EQ(field(out, "bind_resp", "status"), "0") << out;
  ASSERT_EQ(field(out, "bulk_done", "answered"), std::to_string(count)) << out << read_file(dir + "/log/general");
  ASSERT_EQ(field(out, "bulk_done", "ok"), std::to_string(count)) << out;

  // The centre is there now; the server comes back on the same store.
  quztest::Background smsc, again;
  ASSERT_NO_FATAL_FAILURE(restart_with_centre(smsc, again, appsport));

  std::set<std::string> texts;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(200);
  while ((int)texts.size() < count && std::chrono::steady_clock::now() < deadline) {
    line = smsc.read_line(5);
    if (line.find("\"type\":\"submit_sm\"") != std::string::npos)
      texts.insert(field(line, "submit_sm", "text"));
  }
  std::string missing;
  int nmissing = 0;
  for (int i = 1; i <= count; i++) {
    char want[8];
    snprintf(want, sizeof want, "m%04d", i);
    if (!texts.count(want)) {
      nmissing++;
      if (missing.size() < 400)
        missing += std::string(" ") + want;
    }
  }
  EXPECT_EQ(nmissing, 0) << "acknowledged but never delivered:" << missing << "\n"
                         << read_file(dir + "/log/general").substr(0, 4000);
  EXPECT_EQ((int)texts.size(), count);

  quzd({"--stop"});
  again.stop();
  smsc.stop();
}

// A SIGKILL in the middle of a burst from 8 sessions, the stores busy with
// entries arriving from all of them at once: after a restart on the same
// store every message whose acceptance the application had read reaches
// the centre. On the sample's store and on the Tokyo Cabinet files.
TEST_F(SmppThroughQuzd, AcknowledgedMessagesOfABurstFromEightSessionsSurviveSigkill)
{
  burst_survives_sigkill();
}

TEST_F(SmppThroughQuzdTc, AcknowledgedMessagesOfABurstFromEightSessionsSurviveSigkill)
{
  burst_survives_sigkill();
}

void SmppThroughQuzd::burst_survives_sigkill()
{
  const int count = 6000, kill_after = 1500;
  std::string js = script();
  int appsport = free_port();
  configure(appsport, free_port()); // nobody listens there yet

  quztest::Background server;
  pid_t pid = start_killable(server);
  ASSERT_GT(pid, 1);

  quztest::Background app;
  ASSERT_TRUE(app.start({"node", js, "burst", "--port", std::to_string(appsport), "--user", "app1", "--password",
                         "secret1", "--count", std::to_string(count), "--sessions", "8", "--window", "50",
                         "--timeout", "200"}));
  std::set<std::string> acked;
  std::string line, tail;
  bool killed = false, ended = false;
  while (!ended && (line = app.read_line(220)) != "") {
    if (line.find("\"type\":\"acked\"") != std::string::npos)
      acked.insert(field(line, "acked", "text"));
    else
      tail = line;
    ended = line.find("\"type\":\"burst_end\"") != std::string::npos;
    if (!killed && (int)acked.size() >= kill_after) {
      ASSERT_EQ(kill(pid, SIGKILL), 0);
      killed = true;
    }
  }
  app.stop();
  server.stop();
  ASSERT_TRUE(killed) << "only " << acked.size() << " accepted before: " << tail;
  ASSERT_TRUE(ended) << tail;
  // The kill came in the middle of the burst, not after it.
  ASSERT_LT((int)acked.size(), count);

  quztest::Background smsc, again;
  ASSERT_NO_FATAL_FAILURE(restart_with_centre(smsc, again, appsport));

  std::set<std::string> delivered;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(200);
  auto all_in = [&] {
    for (const std::string &t : acked)
      if (!delivered.count(t))
        return false;
    return true;
  };
  while (!all_in() && std::chrono::steady_clock::now() < deadline) {
    line = smsc.read_line(5);
    if (line.find("\"type\":\"submit_sm\"") != std::string::npos)
      delivered.insert(field(line, "submit_sm", "text"));
  }
  std::string missing;
  int nmissing = 0;
  for (const std::string &t : acked)
    if (!delivered.count(t)) {
      nmissing++;
      if (missing.size() < 400)
        missing += " " + t;
    }
  EXPECT_EQ(nmissing, 0) << "acknowledged but never delivered (of " << acked.size() << "):" << missing << "\n"
                         << read_file(dir + "/log/general").substr(0, 4000);

  quzd({"--stop"});
  again.stop();
  smsc.stop();
}

// Collects a background program's output lines on a thread of its own,
// so that a chatty peer never waits for a full pipe while the test reads
// another.
class LineDrain {
public:
  explicit LineDrain(quztest::Background &peer) : peer_(peer), thread_([this] { run(); }) {}
  ~LineDrain() { finish(); }
  // Ends the program and, once its output has ended, the collection.
  void finish()
  {
    if (!thread_.joinable())
      return;
    if (peer_.pid() > 0)
      kill(peer_.pid(), SIGTERM);
    thread_.join();
  }
  // The lines collected from `from` on; `from` moves past them.
  std::vector<std::string> take(size_t &from)
  {
    std::lock_guard<std::mutex> hold(lock_);
    std::vector<std::string> out(lines_.begin() + (long)std::min(from, lines_.size()), lines_.end());
    from = lines_.size();
    return out;
  }

private:
  void run()
  {
    // The peer prints no empty lines: "" is the end of its output.
    for (;;) {
      std::string line = peer_.read_line(3600);
      if (line.empty())
        return;
      std::lock_guard<std::mutex> hold(lock_);
      lines_.push_back(line);
    }
  }
  quztest::Background &peer_;
  std::mutex lock_;
  std::vector<std::string> lines_;
  std::thread thread_;
};

// What the centre and the applications reported of messages asking for
// receipts: which receipts the server owes an application and which of
// them it has delivered.
struct ReceiptLedger {
  std::map<std::string, std::string> id_of; // text -> the id the application was given
  std::map<std::string, int> got;            // receipts the applications answered, by the id they name
  std::map<std::string, std::string> sent;   // the centre's id -> text, of messages asking for receipts
  std::set<std::string> answered;            // the centre's ids of receipts answered with 0
  std::string missing;                       // the first of those not delivered, after missing_count

  void from_centre(const std::string &line)
  {
    if (line.find("\"type\":\"submit_sm\"") != std::string::npos) {
      if (field(line, "submit_sm", "registered_delivery") != "0")
        sent[field(line, "submit_sm", "id")] = field(line, "submit_sm", "text");
    }
    else if (line.find("\"type\":\"receipt_answered\"") != std::string::npos &&
             field(line, "receipt_answered", "status") == "0")
      answered.insert(field(line, "receipt_answered", "id"));
  }
  // Whether the line was an application's acceptance or receipt.
  bool from_app(const std::string &line)
  {
    if (line.find("\"type\":\"acked\"") != std::string::npos)
      id_of[field(line, "acked", "text")] = field(line, "acked", "id");
    else if (line.find("\"type\":\"receipt\"") != std::string::npos)
      got[field(line, "receipt", "id")]++;
    else
      return false;
    return true;
  }
  // Whether every message the server accepted reached the centre.
  bool all_accepted_sent() const
  {
    std::set<std::string> texts;
    for (const auto &one : sent)
      texts.insert(one.second);
    for (const auto &one : id_of)
      if (!texts.count(one.first))
        return false;
    return true;
  }
  // Whether the centre has had an answer to the receipt of every message
  // it received.
  bool all_answered() const
  {
    for (const auto &one : sent)
      if (!answered.count(one.first))
        return false;
    return true;
  }
  // Receipts the server took from the centre for messages whose id an
  // application read, and which no application has answered.
  int missing_count()
  {
    int n = 0;
    missing.clear();
    for (const std::string &c : answered) {
      auto text = sent.find(c);
      if (text == sent.end())
        continue;
      auto id = id_of.find(text->second);
      if (id == id_of.end() || got.count(id->second))
        continue;
      if (++n <= 20)
        missing += " " + text->second + "(" + c + "->" + id->second + ")";
    }
    return n;
  }
};

// A SIGKILL while receipts flow back: every receipt whose deliver_sm the
// server answered reaches the application, before the kill or after a
// restart on the same store. The centre stays up across the restart and
// sends each receipt 200 ms after its submit_sm_resp, until answered; the
// application of 4 sessions is killed with the server and another one of
// the same user takes what was left. On the sample's store and on the
// Tokyo Cabinet files.
TEST_F(SmppThroughQuzd, AnsweredReceiptsReachTheApplicationAcrossSigkill)
{
  receipts_survive_sigkill();
}

TEST_F(SmppThroughQuzdTc, AnsweredReceiptsReachTheApplicationAcrossSigkill)
{
  receipts_survive_sigkill();
}

// The same with every receipt ahead of the submit_sm_resp that gives the
// server the centre's id: each report waits for its record's id.
TEST_F(SmppThroughQuzd, ReceiptsAheadOfTheirAnswersReachTheApplicationAcrossSigkill)
{
  receipts_survive_sigkill(true);
}

// A receipt that comes ahead of its message's submit_sm_resp waits in
// memory for the centre's id that it names; its deliver_sm is answered
// only once the receipt is matched (here after the centre's answer, sent
// 1.5 s after the receipt), never while a kill -9 would still lose it.
// The application gets the receipt all the same.
TEST_F(SmppThroughQuzd, AReceiptAheadOfItsAnswerIsAnsweredOnceMatched)
{
  const std::string js = script();
  quztest::Background smsc;
  const int appsport = start_centre(smsc, {"--receipt-first", "--answer-delay", "1500", "--timeout", "150"});
  ASSERT_GT(appsport, 0);
  quztest::Background server;
  ASSERT_TRUE(server.start({"env", "QUZDIR=" + dir, "QUZLOGDIR=" + dir + "/log", QUZD_BINARY, "--fg"}));
  ASSERT_TRUE(wait_for_log("quzd started", 60)) << read_file(dir + "/log/general");

  quztest::ProcResult app =
      quztest::run_process({"node", js, "app", "--port", std::to_string(appsport), "--user", "app1", "--password",
                            "secret1", "--wait-receipt", "--timeout", "90"},
                           "", 120);
  EXPECT_EQ(app.exit_code(), 0) << app.out << app.err << read_file(dir + "/log/general");
  const std::string id = field(app.out, "submit_sm_resp", "id");
  ASSERT_FALSE(id.empty()) << app.out;
  EXPECT_NE(field(app.out, "deliver_sm", "text").find("id:" + id + " "), std::string::npos) << app.out;

  std::string centre;
  for (int i = 0; i < 60 && centre.find("\"receipt_answered\"") == std::string::npos; i++)
    centre += smsc.read_line(1) + "\n";
  ASSERT_EQ(field(centre, "receipt_answered", "status"), "0") << centre;
  const std::string sent = field(centre, "receipt_sent", "t"), answered = field(centre, "submit_answered", "t");
  ASSERT_FALSE(sent.empty()) << centre;
  ASSERT_FALSE(answered.empty()) << centre;
  EXPECT_LT(std::stoll(sent), std::stoll(answered)) << "the receipt did not come first: " << centre;
  EXPECT_GE(std::stoll(field(centre, "receipt_answered", "t")), std::stoll(answered))
      << "the receipt was answered before it could be matched: " << centre;

  quzd({"--stop"});
  server.stop();
  smsc.stop();
}

void SmppThroughQuzd::receipts_survive_sigkill(bool receipt_first)
{
  const int count = 1500, kill_after = 300;
  std::string js = script();
  quztest::Background smsc;
  int appsport = start_keeping_centre(smsc, receipt_first);
  ASSERT_GT(appsport, 0);
  LineDrain centre(smsc);
  ReceiptLedger ledger;
  size_t seen = 0;

  {
    quztest::Background server;
    pid_t pid = start_killable(server);
    ASSERT_GT(pid, 1);
    quztest::Background app;
    ASSERT_TRUE(app.start({"node", js, "burst", "--receipts", "--port", std::to_string(appsport), "--user", "app1",
                           "--password", "secret1", "--count", std::to_string(count), "--sessions", "4",
                           "--window", "20", "--timeout", "300"}));
    std::string line, tail;
    bool killed = false, ended = false;
    while (!ended && (line = app.read_line(220)) != "") {
      if (!ledger.from_app(line))
        tail = line;
      ended = line.find("\"type\":\"burst_end\"") != std::string::npos;
      if (!killed && (int)ledger.got.size() >= kill_after) {
        ASSERT_EQ(kill(pid, SIGKILL), 0);
        killed = true;
      }
    }
    app.stop();
    server.stop();
    ASSERT_TRUE(killed) << "only " << ledger.got.size() << " receipts before: " << tail;
    ASSERT_TRUE(ended) << tail;
  }

  quztest::Background again, collector;
  ASSERT_TRUE(again.start({"env", "QUZDIR=" + dir, "QUZLOGDIR=" + dir + "/log", QUZD_BINARY, "--fg"}));
  ASSERT_TRUE(quztest::wait_for([&] { return quztest::port_listens(appsport); }, std::chrono::seconds(60)))
      << read_file(dir + "/log/general");
  ASSERT_TRUE(collector.start({"node", js, "receipts", "--port", std::to_string(appsport), "--user", "app1",
                               "--password", "secret1", "--timeout", "300"}));
  bool bound = false;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(200);
  std::string line, ended;
  int unchecked = 0;
  while (std::chrono::steady_clock::now() < deadline) {
    line = collector.read_line(5);
    if (line.find("\"type\":\"bind_resp\"") != std::string::npos) {
      ASSERT_EQ(field(line, "bind_resp", "status"), "0") << line;
      bound = true;
    } else if (line.find("\"type\":\"error\"") != std::string::npos ||
               line.find("\"type\":\"close\"") != std::string::npos) {
      ended = line; // an idle session is closed in the end: nothing more comes
      break;
    } else {
      ledger.from_app(line);
    }
    for (const std::string &l : centre.take(seen))
      ledger.from_centre(l);
    // The checks walk the whole ledger: made once per hundred lines, or
    // when none came, so that a slow machine reads the lines as fast as
    // they come.
    if (!line.empty() && ++unchecked < 100)
      continue;
    unchecked = 0;
    // Done once every accepted message reached the centre, the centre
    // has had an answer to each receipt, and each answered one reached
    // the application. (The counts are read as one: an answer read after
    // the deliveries would count as missing.)
    if (bound && ledger.all_accepted_sent() && ledger.all_answered() && ledger.missing_count() == 0)
      break;
  }
  // What the application reported before the wait ended, still unread.
  while (ended.empty() && !(line = collector.read_line(1)).empty())
    ledger.from_app(line);
  int nmissing = ledger.missing_count();
  EXPECT_TRUE(bound);
  EXPECT_GT(ledger.answered.size(), (size_t)kill_after);
  EXPECT_EQ(nmissing, 0) << "receipts answered to the centre and never delivered (of " << ledger.answered.size()
                         << "):" << ledger.missing << "\n"
                         << ended << "\n"
                         << read_file(dir + "/log/general").substr(0, 4000);

  collector.stop();
  quzd({"--stop"});
  again.stop();
  centre.finish();
  smsc.stop();
}

// A refresh while receipts flow back to an application of 4 sessions:
// every receipt the server took from the centre reaches the application,
// on the sessions it has or on one that binds after the refresh, and none
// that the application answered comes again. The centre sends a receipt
// again only when the server left it unanswered. With the instance's
// serve loop and with the session state machine towards the centre.
class SmppReceiptsRefresh : public SmppThroughQuzd, public ::testing::WithParamInterface<bool> {};

TEST_P(SmppReceiptsRefresh, LosesAndRepeatsNone)
{
  if (GetParam())
    centre_keys = "CSM=1\n";
  const int count = 1500, refresh_after = 300;
  std::string js = script();
  quztest::Background smsc;
  int appsport = start_keeping_centre(smsc, false);
  ASSERT_GT(appsport, 0);
  LineDrain centre(smsc);
  ReceiptLedger ledger;
  size_t seen = 0, app_seen = 0, collector_seen = 0;

  quztest::Background server;
  ASSERT_GT(start_killable(server), 1);
  quztest::Background app, collector;
  ASSERT_TRUE(app.start({"node", js, "burst", "--receipts", "--port", std::to_string(appsport), "--user", "app1",
                         "--password", "secret1", "--count", std::to_string(count), "--sessions", "4", "--window",
                         "20", "--timeout", "300"}));
  LineDrain app_lines(app);
  std::unique_ptr<LineDrain> collector_lines;
  auto take_all = [&] {
    for (const std::string &l : centre.take(seen))
      ledger.from_centre(l);
    for (const std::string &l : app_lines.take(app_seen))
      ledger.from_app(l);
    if (collector_lines)
      for (const std::string &l : collector_lines->take(collector_seen))
        ledger.from_app(l);
  };
  ASSERT_TRUE(quztest::wait_for(
      [&] {
        take_all();
        return (int)ledger.got.size() >= refresh_after;
      },
      std::chrono::seconds(200)))
      << read_file(dir + "/log/general");
  quztest::ProcResult refreshed = quzd({"--refresh"});
  EXPECT_EQ(refreshed.exit_code(), 0) << refreshed.out << refreshed.err;
  // Another session of the user, in case the refresh ended the first ones.
  ASSERT_TRUE(collector.start({"node", js, "receipts", "--port", std::to_string(appsport), "--user", "app1",
                               "--password", "secret1", "--timeout", "300"}));
  collector_lines = std::make_unique<LineDrain>(collector);
  // An outgoing session comes when there is something to send: a message
  // without a receipt brings it back for the receipts that the centre
  // still holds, should the refresh have closed it with nothing left.
  quztest::ProcResult nudge =
      quztest::run_process({"node", js, "app", "--port", std::to_string(appsport), "--user", "app2", "--password",
                            "secret2", "--registered-delivery", "0", "--timeout", "100"},
                           "", 120);
  EXPECT_EQ(field(nudge.out, "submit_sm_resp", "status"), "0") << nudge.out << nudge.err;
  // Done when every receipt taken is delivered and the centre has sent
  // the receipt of every message it received.
  bool done = quztest::wait_for(
      [&] {
        take_all();
        return ledger.all_answered() && ledger.sent.size() >= (size_t)count && ledger.missing_count() == 0;
      },
      std::chrono::seconds(200));
  take_all();
  EXPECT_TRUE(done) << ledger.answered.size() << " receipts answered of " << ledger.sent.size() << " sent";
  EXPECT_EQ(ledger.missing_count(), 0) << "receipts answered to the centre and never delivered (of "
                                       << ledger.answered.size() << "):" << ledger.missing << "\n"
                                       << read_file(dir + "/log/general").substr(0, 4000);
  std::string twice;
  for (const auto &[id, n] : ledger.got)
    if (n > 1 && twice.size() < 400)
      twice += " " + id + ":" + std::to_string(n);
  EXPECT_EQ(twice, "") << "receipts the application answered more than once";

  quzd({"--stop"});
  server.stop();
  collector_lines.reset();
  app_lines.finish();
  centre.finish();
}

INSTANTIATE_TEST_SUITE_P(StateMachine, SmppReceiptsRefresh, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool> &info) { return info.param ? "Csm" : "Loop"; });

class SmppRefusedBinds : public SmppThroughQuzd, public ::testing::WithParamInterface<bool> {};

// A message centre that refuses our first binds and then opens: every
// acknowledged message reaches it, and each exactly once. A refused bind
// is a failure of the session, not of the entry that was waiting for it:
// the entry goes back to its queue and leaves on the session that works.
// Run with the instance's serve loop and with the session state machine.
TEST_P(SmppRefusedBinds, EveryAcknowledgedMessageArrivesOnce)
{
  const int count = 20, refusals = 2;
  std::string js = script();
  quztest::Background smsc;
  int appsport = start_centre(smsc, {"--refuse", std::to_string(refusals), "--timeout", "250"});
  ASSERT_GT(appsport, 0);
  // A second's hold after each refusal instead of the default 30 s, and
  // no pause for too many failed connects: the test waits for neither.
  std::string cfg = read_file(dir + "/server.cfg");
  replace(cfg, "IDLETIMEOUT=300\n",
          std::string("IDLETIMEOUT=300\nRETRYTIME=1\nMAXFAILEDCONNECTS=10\n") + (GetParam() ? "CSM=1\n" : ""));
  std::ofstream(dir + "/server.cfg") << cfg;

  quztest::Background server;
  ASSERT_TRUE(server.start({"env", "QUZDIR=" + dir, "QUZLOGDIR=" + dir + "/log", QUZD_BINARY, "--fg"}));
  ASSERT_TRUE(wait_for_log("quzd started", 60)) << read_file(dir + "/log/general");

  quztest::ProcResult app = quztest::run_process(
      {"node", js, "bulk", "--port", std::to_string(appsport), "--user", "app1", "--password", "secret1", "--count",
       std::to_string(count), "--window", "5", "--timeout", "100"},
      "", 120);
  ASSERT_EQ(field(app.out, "bulk_done", "ok"), std::to_string(count)) << app.out << app.err;

  // What the centre reports until every text has arrived; the deadline
  // only bounds a run in which some never do.
  std::map<std::string, int> arrived;
  int refused = 0, sessions = 0, closes = 0;
  auto take = [&](const std::string &line) {
    if (line.find("\"type\":\"submit_sm\"") != std::string::npos)
      arrived[field(line, "submit_sm", "text")]++;
    refused += line.find("\"type\":\"bind_refused\"") != std::string::npos;
    sessions += line.find("\"type\":\"session\"") != std::string::npos;
    closes += line.find("\"type\":\"close\"") != std::string::npos;
  };
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(200);
  while ((int)arrived.size() < count && std::chrono::steady_clock::now() < deadline)
    take(smsc.read_line(5));
  // Once the server has stopped, whatever it sent has reached the centre
  // by the time the centre has seen every connection close.
  quzd({"--stop"});
  server.stop();
  for (int i = 0; i < 100 && closes < sessions; i++)
    take(smsc.read_line(5));
  smsc.stop();

  EXPECT_EQ(refused, refusals);
  std::string wrong;
  for (int i = 1; i <= count; i++) {
    char want[8];
    snprintf(want, sizeof want, "m%04d", i);
    int n = arrived.count(want) ? arrived[want] : 0;
    if (n != 1)
      wrong += std::string(" ") + want + "x" + std::to_string(n);
  }
  EXPECT_EQ(wrong, "") << "texts not delivered exactly once\n" << read_file(dir + "/log/general").substr(0, 6000);
}

INSTANTIATE_TEST_SUITE_P(StateMachine, SmppRefusedBinds, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool> &info) { return info.param ? "On" : "Off"; });

} // namespace
