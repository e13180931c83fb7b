// Script plugins and script URL handlers through quzd, served by the test
// script server (tests/support/yoz_server.py).
// - The sample in etc/http with a before_receive plugin: curl submits to
//   /bin/send and the script refuses it. The plugin's own log at the
//   highest level shows the dialogue without any password.
// - URL handlers whose scripts answer messages and reports: curl is the
//   application, python3's http.server (tests/support/http_provider.py)
//   the provider behind an outgoing HTTP connector.
#include <gtest/gtest.h>

#include <signal.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include "answer_text.h"
#include "ports.h"
#include "quzd_fixture.h"
#include "subprocess.h"
#include "wait_for.h"

namespace fs = std::filesystem;

namespace {

using quztest::count_of;
using quztest::read_file;

const std::string kScriptServer = std::string(QUZ_SOURCE_DIR) + "/tests/support/yoz_server.py";

class ScriptPluginThroughQuzd : public quztest::QuzdTest {
protected:
  ScriptPluginThroughQuzd() : QuzdTest(QUZD_BINARY, "yoz_e2e") {}
  void SetUp() override
  {
    for (const char *name : {"routing", "users"})
      fs::copy_file(std::string(QUZ_SOURCE_DIR) + "/etc/http/" + name, dir + "/" + name);
    webport_ = quztest::free_port();
  }
  /* The sample with its key and ports moved and the plugin on "web". */
  void configure(const std::string &script)
  {
    std::string cfg = read_file(std::string(QUZ_SOURCE_DIR) + "/etc/http/server.cfg");
    quztest::replace_once(cfg, "SHMKEY=0x51a5e1d2", "SHMKEY=" + key_text());
    quztest::replace_once(cfg, "ADDRESS=127.0.0.1:8080",
                          "ADDRESS=127.0.0.1:" + std::to_string(webport_) + "\nPLUGIN=gate");
    quztest::replace_once(cfg, "ADDRESS=127.0.0.1:2775", "ADDRESS=127.0.0.1:" + std::to_string(quztest::free_port()));
    std::ofstream(dir + "/gate.pl") << script;
    cfg = "SPOOLDIR=" + dir + "/spool\nPLUGIN gate <\nLIBRARY=" + dir + "/gate.pl\nSERVER=" + kScriptServer +
          "\nINSTANCES=1\nLOGLEVEL=DEBUG2\n>\n" + cfg;
    std::ofstream(dir + "/server.cfg") << cfg;
  }

  int webport_ = 0;
};

TEST_F(ScriptPluginThroughQuzd, BeforeReceiveRefusesASubmission)
{
  std::string record = dir + "/record";
  configure(R"({"mask": [1], "record": ")" + record +
            R"(", "replies": {"before_receive": {"result": 8, "error_message": "not today"}}})");
  start_quzd();
  quztest::CurlReply r = quztest::curl({"http://127.0.0.1:" + std::to_string(webport_) +
                                        "/bin/send?USERNAME=app1&PASSWORD=secret1&DESTADDR=4670000001&MESSAGE=hello"});
  ASSERT_EQ(r.exit, 0) << r.err;
  // Refused: no message id and a non-zero result for the recipient (a
  // line of its own, the last one too).
  EXPECT_EQ((r.body + "\n").find("\n0\n"), std::string::npos) << r.body;
  std::string rec = read_file(record);
  EXPECT_NE(rec.find(R"("function_name": "before_receive")"), std::string::npos) << rec;
  EXPECT_NE(rec.find(R"("MESSAGE": "hello")"), std::string::npos) << rec;
  // The log server writes in the background.
  std::string log;
  EXPECT_TRUE(quztest::wait_for([&] {
    log = read_file(dir + "/log/yoz.gate");
    return log.find("Got back: ") != std::string::npos;
  }, std::chrono::seconds(60))) << log;
  EXPECT_NE(log.find("Sending: { \"cmd\": 4"), std::string::npos) << log;
  EXPECT_NE(log.find("Got back: { \"cmd\": 5, \"result\": 8"), std::string::npos) << log;
  EXPECT_EQ(log.find("secret1"), std::string::npos) << log;
}

/* Dialogues of script URL handlers with a quzd of the test's own: two
 * incoming HTTP connectors (webd allows injected reports, web does not)
 * serve /y/ by one script and /bad/ by another; what they receive goes to
 * the provider. */
class ScriptUrlHandlerThroughQuzd : public quztest::QuzdTest {
protected:
  ScriptUrlHandlerThroughQuzd() : QuzdTest(QUZD_BINARY, "yozurl_e2e") {}
  void SetUp() override
  {
    web_ = quztest::free_port();
    webd_ = quztest::free_port();
    pport_ = quztest::free_port();
    std::ofstream(dir + "/users") << "app1 secret1\n";
    std::ofstream(dir + "/routing") << "web provider\nwebd provider\n";
    // A before_receive plugin that only looks: the entries as received.
    std::ofstream(dir + "/gate.pl") << R"({"mask": [1], "record": ")" + dir + R"(/gate.record"})";
  }
  void TearDown() override
  {
    stop_quzd();
    provider_.stop();
    // Script processes that outlived a killed daemon: only those that
    // still serve this test's scripts.
    for (pid_t pid : script_pids())
      if (read_file("/proc/" + std::to_string(pid) + "/cmdline").find(dir + "/") != std::string::npos)
        kill(pid, SIGKILL);
    QuzdTest::TearDown();
  }
  /* A handler script (the JSON document the test server reads). */
  void script(const std::string &name, const std::string &replies) const
  {
    std::ofstream(dir + "/" + name + ".pl")
        << R"({"record": ")" + dir + "/" + name + R"(.record", "replies": )" + replies + "}";
  }
  std::string record(const std::string &name) const { return read_file(dir + "/" + name + ".record"); }
  /* Every script process started so far. */
  std::set<pid_t> script_pids() const
  {
    std::set<pid_t> pids;
    for (const char *name : {"y", "bad", "gate"}) {
      std::string rec = record(name);
      for (size_t at = 0; (at = rec.find("\"start\": {", at)) != std::string::npos; at++) {
        size_t p = rec.find("\"pid\": ", at);
        if (p != std::string::npos)
          pids.insert(static_cast<pid_t>(std::stol(rec.substr(p + 7))));
      }
    }
    return pids;
  }
  std::string connector(const std::string &name, int port, const std::string &extra) const
  {
    return "CONNECTOR " + name + " <\nPROTOCOL=HTTP\nTYPE=INCOMING\nADDRESS=127.0.0.1:" + std::to_string(port) +
           "\nINSTANCES=2\nUSERS=users\nURLHANDLER=/y/:" + dir + "/y.pl:handle\nURLHANDLER=/bad/:" + dir +
           "/bad.pl:handle\nPLUGIN=gate\n" + extra + ">\n";
  }
  /* quzd on a configuration written afresh, with a general log of this
   * start only. The provider's replies are waited for half a minute: one
   * on a busy machine can take seconds. */
  void start_quzd()
  {
    std::ofstream(dir + "/server.cfg")
        << "SHMKEY=" + key_text() + "\nSPOOLDIR=" + dir + "/spool\nROUTING=routing\nPERL_SERVER=" + kScriptServer +
               "\nLOGLEVEL=INFO\nDLR_LOGLEVEL=DEBUG\n" + "PLUGIN gate <\nLIBRARY=" + dir +
               "/gate.pl\nINSTANCES=1\n>\n" + connector("web", web_, "") +
               connector("webd", webd_, "ALLOW_INJECT_DLR=TRUE\n") +
               "CONNECTOR provider <\nPROTOCOL=HTTP\nTYPE=OUTGOING\nADDRESS=http://127.0.0.1:" +
               std::to_string(pport_) + "/sms\nINSTANCES=1\nRETRYTIME=1\nIDLETIMEOUT=30\n>\n";
    fs::remove(dir + "/log/general");
    QuzdTest::start_quzd();
  }
  void start_provider()
  {
    std::ofstream(dir + "/provider.json") << "{}";
    quztest::start_http_provider(provider_, QUZ_SOURCE_DIR, dir + "/provider.json", pport_);
  }
  /* The provider's requests until want of them are in; fewer once none
   * came for 120 s. */
  std::vector<std::string> provider_requests(size_t want)
  {
    std::vector<std::string> got;
    while (got.size() < want) {
      std::string line = quztest::next_provider_request(provider_, others_, "/sms", 120);
      if (line.empty())
        break;
      got.push_back(line);
    }
    return got;
  }
  /* One GET with curl: the HTTP status and the answer's body. */
  std::pair<int, std::string> get(int port, const std::string &path) const
  {
    quztest::CurlReply r = quztest::curl({"http://127.0.0.1:" + std::to_string(port) + path});
    EXPECT_EQ(r.exit, 0) << r.err;
    return {r.status, r.body};
  }
  std::string log(const std::string &name) const { return read_file(dir + "/log/" + name); }
  static std::vector<std::string> lines_with(const std::string &text, const std::string &part)
  {
    std::vector<std::string> out;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) {
      size_t begin = text.rfind('\n', at);
      begin = begin == std::string::npos ? 0 : begin + 1;
      out.push_back(text.substr(begin, text.find('\n', at) - begin));
    }
    return out;
  }

  int web_ = 0, webd_ = 0, pport_ = 0;
  quztest::Background provider_;
  std::vector<std::string> others_; // the provider's lines of other paths
};

// Two messages of one answer are received (a key 905 becomes the custom
// option 0x389 the provider sees), an unparsable TPDU is answered 400 with
// nothing received, and a report is taken only where ALLOW_INJECT_DLR is.
TEST_F(ScriptUrlHandlerThroughQuzd, MessagesReportsAndABadTpdu)
{
  script("y", R"({"handle:op0": {"args": {"status": 200, "username": "app1", "password": "secret1", "messages": [)"
              R"({"destaddr": "4699001", "message": "first", "905": "custom"},)"
              R"({"destaddr": "4699002", "message": "second"}],)"
              R"("dlrs": {"origid": "R1", "sourceaddr": "4699001", "destaddr": "1234", "status": 1}}},)"
              R"("handle:op1": {"args": {"data": "status={status} id={id}"}}})");
  script("bad", R"({"handle": {"args": {"status": 200, "username": "app1", "password": "secret1", "messages": [)"
                R"({"destaddr": "4699009", "message": "never"}, {"tpdu": "ZZ-not-hex"}]}}})");
  start_provider();
  start_quzd();

  auto bad = get(web_, "/bad/x?n=1");
  EXPECT_EQ(bad.first, 400) << bad.second;
  // Nothing was received: no after-receive call followed the request.
  EXPECT_EQ(count_of(record("bad"), "\"cmd\": 6"), 1u) << record("bad");

  std::set<std::string> ids;
  for (int port : {web_, webd_}) {
    auto a = get(port, "/y/go?x=1");
    EXPECT_EQ(a.first, 200) << a.second;
    // The answer is the script's text for the second receive (the status
    // is the one its first answer gave).
    ASSERT_EQ(a.second.rfind("status=0 id=", 0), 0u) << a.second;
    ids.insert(a.second.substr(12));
  }
  std::string rec = record("y");
  EXPECT_EQ(count_of(rec, "\"operation\": 1"), 4u) << rec;
  EXPECT_EQ(count_of(rec, "\"message\": {\"id\": \""), 4u) << rec;

  std::vector<std::string> sent = provider_requests(4);
  ASSERT_EQ(sent.size(), 4u);
  int first = 0, second = 0, last_ids = 0;
  for (const std::string &r : sent) {
    first += r.find(R"("MESSAGE": ["first"])") != std::string::npos;
    second += r.find(R"("MESSAGE": ["second"])") != std::string::npos;
    EXPECT_EQ(r.find("never"), std::string::npos) << r;
    for (const std::string &id : ids)
      last_ids += r.find(R"("ID": [")" + id + "\"") != std::string::npos;
  }
  EXPECT_EQ(first, 2);
  EXPECT_EQ(second, 2);
  // The entries as the before_receive plugin saw them: the first of each
  // answer with the custom option 0x389 (a length octet, the name, the
  // value), the second without.
  std::string gate = record("gate");
  EXPECT_EQ(count_of(gate, "\"function_name\": \"before_receive\""), 4u) << gate;
  EXPECT_EQ(count_of(gate, "\"CUSTOM_OPTION\": [\"\\u00050x389custom\"]"), 2u) << gate;
  EXPECT_EQ(last_ids, 2);

  // The report reached the matcher from webd only; web said why not.
  std::vector<std::string> refusals;
  EXPECT_TRUE(quztest::wait_for([&] {
    refusals = lines_with(all_logs(), "injecting delivery report not allowed");
    return !refusals.empty();
  }, std::chrono::seconds(60))) << all_logs();
  for (const std::string &line : refusals)
    EXPECT_NE(line.find(" (web,"), std::string::npos) << line;
  std::vector<std::string> reports;
  EXPECT_TRUE(quztest::wait_for([&] {
    reports = lines_with(all_logs(), "keyword `R1'");
    return !reports.empty();
  }, std::chrono::seconds(60))) << all_logs();
  EXPECT_EQ(reports.size(), 1u);
}

// A script that gives no status is answered 200 once the call succeeded:
// with the text of its after-receive answer when it submitted a message,
// and without a body when it submitted nothing.
TEST_F(ScriptUrlHandlerThroughQuzd, AnAnswerWithoutStatusIsOkWhenTheCallSucceeded)
{
  script("y", R"({"handle:op0": {"args": {"username": "app1", "password": "secret1", "messages": )"
              R"({"destaddr": "4699003", "message": "unstated"}}},)"
              R"("handle:op1": {"args": {"data": "queued {id}"}}})");
  script("bad", R"({"handle": {"args": {"username": "app1", "password": "secret1"}}})");
  start_provider();
  start_quzd();
  const struct {
    const char *path;
    std::string answer; // the answer begins with it
  } cases[] = {{"/y/go", "queued "}, {"/bad/x", ""}};
  for (const auto &c : cases) {
    SCOPED_TRACE(c.path);
    auto a = get(web_, c.path);
    EXPECT_EQ(a.first, 200) << a.second;
    EXPECT_EQ(a.second.rfind(c.answer, 0), 0u) << a.second;
  }
  std::vector<std::string> sent = provider_requests(1);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_NE(sent[0].find(R"("MESSAGE": ["unstated"])"), std::string::npos) << sent[0];
}

// quzd killed with SIGKILL while its script processes live on: they hold
// none of its ports (the restarted daemon binds them all), and every
// message that was acknowledged before the kill reaches the provider.
// The gate routes too, slowly: an acknowledged message waits a second for
// its routing thread, so the kill meets the last one still unrouted.
TEST_F(ScriptUrlHandlerThroughQuzd, KilledDaemonRestartsAndDeliversWhatItAcknowledged)
{
  std::ofstream(dir + "/gate.pl") << R"({"mask": [1, 6], "mode": "slow", "delay": 1, "record": ")" + dir +
                                         R"(/gate.record"})";
  script("y", R"({"handle:op0": {"args": {"status": 200, "username": "app1", "password": "secret1", )"
              R"("messages": {"destaddr": "4699001", "message": "kept"}}},)"
              R"("handle:op1": {"args": {"data": "status={status} id={id}"}}})");
  script("bad", "{}");
  // No provider yet: what is received stays queued.
  start_quzd();
  std::set<std::string> acknowledged;
  for (int i = 0; i < 6; i++) {
    auto a = get(i % 2 ? web_ : webd_, "/y/m" + std::to_string(i));
    ASSERT_EQ(a.first, 200) << a.second;
    ASSERT_EQ(a.second.rfind("status=0 id=", 0), 0u) << a.second;
    acknowledged.insert(a.second.substr(12));
  }
  ASSERT_EQ(acknowledged.size(), 6u);
  std::set<pid_t> scripts = script_pids();
  ASSERT_FALSE(scripts.empty());

  ASSERT_EQ(kill(server.pid(), SIGKILL), 0);
  ASSERT_NE(server.wait_exit(60), -1);
  server.stop();
  for (pid_t pid : scripts)
    EXPECT_EQ(kill(pid, 0), 0) << "script process " << pid << " ended with the daemon";
  remove_segment();

  start_provider();
  start_quzd();
  EXPECT_EQ(log("general").find("Address already in use"), std::string::npos) << log("general");
  // Both listeners answer again.
  for (int port : {web_, webd_}) {
    auto a = get(port, "/y/after");
    EXPECT_EQ(a.first, 200) << a.second;
  }
  std::vector<std::string> sent = provider_requests(acknowledged.size() + 2);
  EXPECT_EQ(sent.size(), acknowledged.size() + 2);
  for (const std::string &id : acknowledged) {
    int seen = 0;
    for (const std::string &r : sent)
      seen += r.find(R"("ID": [")" + id + "\"") != std::string::npos;
    EXPECT_EQ(seen, 1) << id;
  }
  // The scripts of the killed daemon are still there: the ports were free
  // although they ran.
  for (pid_t pid : scripts)
    EXPECT_EQ(kill(pid, 0), 0) << pid;
}

} // namespace
