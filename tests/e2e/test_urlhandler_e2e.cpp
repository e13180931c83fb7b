// URL handlers and HTTP plugins through quzd. The URL handler is a library
// in plain C built in the tree (tests/support/plugins/urlhandler_app.c),
// which calls quzd's exported buffer, option-list and logging functions;
// curl is the application. What the handler submits goes to an outgoing
// HTTP connector whose provider is python3's http.server
// (tests/support/http_provider.py), which also plays the endpoint of HTTP
// plugins and parses their JSON documents with python3's json module.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <utime.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "answer_text.h"
#include "ports.h"
#include "quzd_fixture.h"
#include "quzd_instance.h"
#include "subprocess.h"
#include "wait_for.h"

namespace fs = std::filesystem;

namespace {

using quztest::count_of;
using quztest::read_file;
const auto json_get = quztest::json_get_bytes;

struct Answer {
  int status = 0;
  std::string body;
};

/* One request with curl: GET, or POST of body when it is not empty. */
Answer request(int port, const std::string &path, const std::string &body = "")
{
  std::vector<std::string> args;
  if (!body.empty())
    args = {"--data-binary", body};
  args.push_back("http://127.0.0.1:" + std::to_string(port) + path);
  quztest::CurlReply r = quztest::curl(args);
  EXPECT_EQ(r.exit, 0) << r.err;
  return {r.status, r.body};
}

class UrlHandlers : public ::testing::Test {
protected:
  quztest::QuzdInstance quzd{QUZD_BINARY};
  quztest::Background provider;
  std::vector<std::string> seen;
  int webport = 0;
  int pport = 0;
  std::string handler; // the copy of the handler library the daemon uses
  std::string script = "{}"; // the provider's answers per path
  std::string loglevel = "INFO";
  std::string provider_extra;

  void SetUp() override
  {
    fs::create_directories(quzd.dir() + "/spool");
    quzd.write("users", "app1 secret1\n");
    quzd.write("routing", "web provider\n");
    handler = quzd.dir() + "/handler.so";
    install(URLHANDLER_APP1, 1000000000);
    webport = quztest::free_port();
    quzd.write("provider.json", script);
    pport = quztest::start_http_provider(provider, QUZ_SOURCE_DIR, quzd.dir() + "/provider.json");
  }
  void TearDown() override
  {
    quzd.stop();
    provider.stop();
  }

  /* Puts the library at the handler's path as a new file (as an install
   * does), with that modification time. */
  void install(const std::string &library, time_t mtime) const
  {
    std::string next = handler + ".new";
    fs::copy_file(library, next, fs::copy_options::overwrite_existing);
    struct utimbuf times = {mtime, mtime};
    utime(next.c_str(), &times);
    fs::rename(next, handler);
  }

  // Sixteen instances: the replacement test keeps four clients calling and
  // makes requests of its own beside them. An instance comes free only
  // once it has seen its client's close, which a slow machine delays while
  // the client's next connection already waits (under ThreadSanitizer on
  // a loaded machine ten were not enough); a connection that finds every
  // instance busy is refused, as it should be, so the clients leave
  // instances to spare. The provider's replies are waited for half a
  // minute: one on a busy machine can take seconds.
  std::string config(const std::string &web_extra = "", const std::string &extra = "") const
  {
    return "SPOOLDIR=" + quzd.dir() + "/spool\nROUTING=routing\nLOGLEVEL=" + loglevel + "\n" + extra +
           "\nCONNECTOR web <\nPROTOCOL=HTTP\nTYPE=INCOMING\nADDRESS=127.0.0.1:" + std::to_string(webport) +
           "\nINSTANCES=16\nUSERS=users\n"
           "URLHANDLER=/a:" URLHANDLER_APP1 ":handle_request\n"
           "URLHANDLER=/ab:" URLHANDLER_APP1 ":handle_second\n"
           "URLHANDLER=/h/:" +
           handler + ":handle_request\nURLHANDLER=/m/:" URLHANDLER_A ":no_such_function\n" + web_extra +
           "\n>\nCONNECTOR provider <\nPROTOCOL=HTTP\nTYPE=OUTGOING\nADDRESS=http://127.0.0.1:" +
           std::to_string(pport) + "/sms\nINSTANCES=1\nRETRYTIME=1\nIDLETIMEOUT=30\n" + provider_extra + ">\n";
  }

  void start(const std::string &web_extra = "", const std::string &extra = "")
  {
    ASSERT_TRUE(quzd.start(config(web_extra, extra))) << quzd.error();
  }

  void refresh()
  {
    quztest::ProcResult r = quztest::run_process(
        {"env", "QUZDIR=" + quzd.dir(), "QUZLOGDIR=" + quzd.dir() + "/log", QUZD_BINARY, "--refresh"}, "", 120);
    ASSERT_EQ(r.exit_code(), 0) << r.out << r.err;
  }

  /* The next request the provider reports for path; "" after timeout_s. */
  std::string next_request(const std::string &path, int timeout_s = 60)
  {
    return quztest::next_provider_request(provider, seen, path, timeout_s);
  }

  std::string all_logs() const
  {
    std::string out;
    for (const auto &e : fs::directory_iterator(quzd.dir() + "/log"))
      out += quzd.log(e.path().filename().string());
    return out;
  }
};

// The dialogue, request by request: the first matching prefix in
// configuration order answers; without options the handler is called
// once; with options the message is queued and the handler called again
// with the result and the id; refused credentials queue nothing and
// answer what the handler said; a report reaches the matcher.
TEST_F(UrlHandlers, DialogueAnswersAndSubmits)
{
  start("", "DLR_LOGLEVEL=DEBUG\n");
  struct Case {
    const char *what;
    std::string path, body;
    int status;
    std::string answer; // the answer begins with it
  } const cases[] = {
      {"/abc goes to the first of /a and /ab", "/abc", "", 200, "version=1 doc=bc body= op=0"},
      {"/ab itself goes to /a as well", "/ab", "", 200, "version=1 doc=b body= op=0"},
      {"no options: one call, query as data", "/h/info?x=1&y=2", "", 200, "version=1 doc=info?x=1&y=2 body=x=1&y=2 op=0"},
      {"a POST body as data", "/h/info", "k=v", 200, "version=1 doc=info body=k=v op=0"},
      {"options: queued, second call", "/h/send", "user=app1&pass=secret1&to=4670000001&text=hello", 200,
       "result=0 id="},
      {"refused credentials: the handler's answer", "/h/send", "user=app1&pass=wrong&to=4670000002&text=no", 202,
       "checking"},
      {"a report", "/h/report", "user=app1&pass=secret1&ref=X123&from=4670000001&to=1234&status=1", 200,
       "reported"},
  };
  std::string id;
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    Answer a = request(webport, c.path, c.body);
    EXPECT_EQ(a.status, c.status) << a.body;
    EXPECT_EQ(a.body.rfind(c.answer, 0), 0u) << a.body;
    if (c.answer == "result=0 id=") {
      id = a.body.substr(c.answer.size(), a.body.find(' ', c.answer.size()) - c.answer.size());
      EXPECT_NE(a.body.find(" op=1"), std::string::npos) << a.body;
    }
  }
  ASSERT_FALSE(id.empty());
  // The accepted message reached the outgoing connector, the refused one
  // never did.
  std::string req = next_request("/sms");
  ASSERT_FALSE(req.empty()) << quzd.log("connector.provider");
  EXPECT_EQ(json_get(req, "d['form']['DESTADDR'][0]"), "4670000001") << req;
  EXPECT_EQ(json_get(req, "d['form']['MESSAGE'][0]"), "hello") << req;
  EXPECT_EQ(json_get(req, "d['form']['ID'][0]"), id) << req;
  EXPECT_EQ(next_request("/sms", 3), "");
  std::string logs = all_logs();
  // The library logged through the daemon's own xlog.
  EXPECT_NE(logs.find("handle_request: version 1 document `send' operation 1"), std::string::npos);
  EXPECT_EQ(count_of(quzd.log("general"), "document `send' operation 1"), 1u);
  // The report went to the matcher as the handler filled it.
  EXPECT_NE(logs.find("keyword `X123' part id `' source `4670000001' dest `1234' status 1"), std::string::npos)
      << logs;
}

// A handler that sets no status is answered 200 with its text once its
// session is authorised and what it submitted accepted; refused
// credentials keep the server's 401.
TEST_F(UrlHandlers, AHandlerWithoutStatusIsAnsweredOkWhenItsCallSucceeded)
{
  start();
  const struct {
    const char *what;
    std::string body;
    int status;
    std::string answer; // the answer begins with it
  } cases[] = {
      {"nothing submitted", "user=app1&pass=secret1", 200, "quiet"},
      {"a message submitted", "user=app1&pass=secret1&to=4670000009", 200, "queued id="},
      {"refused credentials", "user=app1&pass=wrong&to=4670000010", 401, "quiet"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    Answer a = request(webport, "/h/quiet", c.body);
    EXPECT_EQ(a.status, c.status) << a.body;
    EXPECT_EQ(a.body.rfind(c.answer, 0), 0u) << a.body;
  }
  std::string req = next_request("/sms");
  ASSERT_FALSE(req.empty()) << quzd.log("connector.provider");
  EXPECT_EQ(json_get(req, "d['form']['DESTADDR'][0]"), "4670000009") << req;
  EXPECT_EQ(next_request("/sms", 3), "");
}

// A handler whose function its library lacks is left out: its prefix is
// served by the server's own endpoints, and the library, loaded once for
// it, is given back once.
TEST_F(UrlHandlers, MissingFunctionLeavesTheHandlerOut)
{
  std::string loads = quzd.dir() + "/loads";
  setenv("QUZ_URLHANDLER_LOG", loads.c_str(), 1);
  start();
  unsetenv("QUZ_URLHANDLER_LOG");
  Answer a = request(webport, "/m/x");
  EXPECT_NE(a.status, 200) << a.body;
  std::string logs = all_logs();
  EXPECT_NE(logs.find("Can't find function no_such_function in library"), std::string::npos) << logs;
  // Each load of the library was given back, none twice.
  std::string l = read_file(loads);
  std::stringstream lines(l);
  int loaded = 0, unloaded = 0;
  for (std::string line; std::getline(lines, line);) {
    loaded += line == "load a";
    unloaded += line == "unload a";
  }
  EXPECT_GE(loaded, 1) << l;
  EXPECT_EQ(unloaded, loaded) << l;
}

// A deleted library file is seen at the next file check (a refresh): its
// handler is skipped from then on.
TEST_F(UrlHandlers, DeletedFileIsSkipped)
{
  start();
  ASSERT_EQ(request(webport, "/h/info").status, 200);
  fs::remove(handler);
  refresh();
  Answer a = request(webport, "/h/info");
  EXPECT_EQ(a.body.find("version="), std::string::npos) << a.body;
  // quzd flushes its logs about once a second.
  EXPECT_TRUE(quztest::wait_for([&] { return all_logs().find("disappeared!") != std::string::npos; },
                                std::chrono::seconds(60)))
      << all_logs();
}

// A replaced library file answers with its new code after the file check,
// while four clients call the handler all along: every answer comes from
// one version or the other, and the old code stops answering.
TEST_F(UrlHandlers, ReplacedFileAnswersWithTheNewCode)
{
  start();
  std::atomic<bool> stop{false};
  std::atomic<int> bad{0}, v1{0}, v2{0};
  std::vector<std::thread> clients;
  for (int i = 0; i < 4; i++)
    clients.emplace_back([&] {
      while (!stop) {
        Answer a = request(webport, "/h/info");
        if (a.status == 200 && a.body.rfind("version=1 ", 0) == 0)
          v1++;
        else if (a.status == 200 && a.body.rfind("version=2 ", 0) == 0)
          v2++;
        else
          bad++;
      }
    });
  while (v1 < 16 && bad == 0)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  install(URLHANDLER_APP2, 1000000100);
  refresh();
  // After the check every request gets the new code.
  for (int i = 0; i < 600 && request(webport, "/h/info").body.rfind("version=2 ", 0) != 0; i++)
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  int before = v2;
  while (v2 < before + 16 && bad == 0)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  stop = true;
  for (auto &t : clients)
    t.join();
  EXPECT_EQ(bad, 0);
  Answer last = request(webport, "/h/info");
  EXPECT_EQ(last.body.rfind("version=2 ", 0), 0u) << last.body;
}

// Two handlers of one library across refreshes: replaced by its next
// version, then by a file that is no library (the handler answers 404,
// quzd lives on), then by the next version again. Only /h/ is called in
// between, so the other handler still holds the first version's code when
// the last refresh comes: after it both run the code that is on disk,
// never a version loaded before.
TEST_F(UrlHandlers, EveryHandlerOfARefreshedLibraryRunsTheFileOnDisk)
{
  start("URLHANDLER=/v/:" + handler + ":handle_second\n");
  // The handler's answer, once it begins with what is wanted (or the last
  // one after a minute).
  auto answer = [&](const std::string &path, const std::string &want) {
    Answer a;
    for (int i = 0; i < 600; i++) {
      a = request(webport, path);
      if (a.body.rfind(want, 0) == 0 || (want.empty() && a.status == 404))
        break;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return std::to_string(a.status) + " " + a.body;
  };
  EXPECT_EQ(answer("/h/x", "version=1 "), "200 version=1 doc=x body= op=0");
  EXPECT_EQ(answer("/v/x", "second"), "200 second version=1");
  install(URLHANDLER_APP2, 1000000100);
  refresh();
  EXPECT_EQ(answer("/h/x", "version=2 "), "200 version=2 doc=x body= op=0");

  std::string junk = handler + ".junk";
  std::ofstream(junk) << "this is not a shared library\n";
  install(junk, 1000000200);
  refresh();
  EXPECT_EQ(answer("/h/x", ""), "404 ");

  install(URLHANDLER_APP2, 1000000300);
  refresh();
  // Both run the second version, and keep doing so.
  EXPECT_EQ(answer("/h/x", "version=2 "), "200 version=2 doc=x body= op=0");
  EXPECT_EQ(request(webport, "/v/x").body, "second version=2");
  int old = 0;
  for (int i = 0; i < 10; i++)
    old += request(webport, "/h/x").body.rfind("version=2 ", 0) != 0;
  EXPECT_EQ(old, 0);
}

// `quzd --verify` refuses a URL handler whose library cannot be loaded, as
// it refuses a plugin's or a driver's; a library that lacks the handler's
// function (the /m/ handler of every configuration here) only leaves that
// handler out.
TEST_F(UrlHandlers, VerifyRefusesAHandlerWhoseLibraryCannotBeLoaded)
{
  const std::string junk = quzd.dir() + "/junk.so";
  std::ofstream(junk) << "this is not a shared library\n";
  const struct {
    const char *what;
    std::string extra;
    bool valid;
  } cases[] = {
      {"every library there", "", true},
      {"a missing library", "URLHANDLER=/x/:" + quzd.dir() + "/missing.so:handle_request\n", false},
      {"a file that is no library", "URLHANDLER=/x/:" + junk + ":handle_request\n", false},
      {"a relative name, missing in the install directory", "URLHANDLER=/x/:gone.so:handle_request\n", false},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    quzd.write("server.cfg", config(c.extra));
    quztest::ProcResult r = quztest::run_process(
        {"env", "QUZDIR=" + quzd.dir(), "QUZLOGDIR=" + quzd.dir() + "/log", QUZD_BINARY, "--verify"}, "", 120);
    const std::string said = r.out + r.err;
    if (c.valid) {
      EXPECT_EQ(r.exit_code(), 0) << said;
      continue;
    }
    EXPECT_NE(r.exit_code(), 0) << said;
    EXPECT_NE(said.find("URLHANDLER for `/x/': library `"), std::string::npos) << said;
  }
}

// An HTTP plugin refuses a submission to /bin/send and lets the next one
// through: its documents show the entry, the calling connector (its
// password masked in the logged copy), the connectors it names and the
// groups; the refusal's code and text are the answer.
class HttpPluginThroughQuzd : public UrlHandlers {
protected:
  HttpPluginThroughQuzd()
  {
    script = R"({"/plug/before_receive": [{"body": "result=10\nerrormessage=not today\n"}, {"body": ""}]})";
    loglevel = "DEBUG2";
    provider_extra = "PLUGIN=filter\nUSERNAME=prov\nPASSWORD=prov-secret-pw\n";
  }
};

TEST_F(HttpPluginThroughQuzd, BeforeReceiveRefusesASubmission)
{
  start("PLUGIN=filter\nNOTE=the \"web\" side\n",
        "PLUGIN filter <\nURL=http://127.0.0.1:" + std::to_string(pport) +
            "/plug/\nCONNECTORS=web provider\n>\nCONNECTORGROUP grp <\nTYPE=LB\nCONNECTOR=provider:3\n>\n");
  Answer a = request(webport, "/bin/send?USERNAME=app1&PASSWORD=secret1&DESTADDR=4670000003&MESSAGE=hi");
  EXPECT_NE(a.body.find("10"), std::string::npos) << a.body;
  EXPECT_NE(a.body.find("not today"), std::string::npos) << a.body;
  std::string e = next_request("/plug/before_receive");
  ASSERT_FALSE(e.empty()) << all_logs();
  EXPECT_EQ(json_get(e, "[d['json']['qe']['DESTADDR'], d['json']['qe']['MESSAGE'], d['json']['result']]"),
            "[\"4670000003\", \"hi\", \"0\"]")
      << e;
  EXPECT_EQ(json_get(e, "[d['json']['connector'][k] for k in ('name', 'note')] + [d['json']['connector']['instance'].isdigit()]"),
            "[\"web\", \"the \\\"web\\\" side\", true]")
      << e;
  EXPECT_EQ(json_get(e, "list(d['json']['connectors'].keys())"), "[\"web\", \"provider\"]") << e;
  EXPECT_EQ(json_get(e, "[d['json']['connectors']['provider'][k] for k in ('protocol', 'instances', 'queuesize')]"),
            "[\"2\", \"1\", \"0\"]")
      << e;
  EXPECT_EQ(json_get(e, "d['json']['groups']"), "{\"grp\": {\"provider\": {\"weight\": \"3\"}}}") << e;

  // The next one passes, and the outgoing connector's call carries its
  // credentials.
  a = request(webport, "/bin/send?USERNAME=app1&PASSWORD=secret1&DESTADDR=4670000004&MESSAGE=ok");
  EXPECT_NE(a.body.find("\n0\n"), std::string::npos) << a.body;
  e = next_request("/plug/before_send");
  ASSERT_FALSE(e.empty()) << all_logs();
  EXPECT_EQ(json_get(e, "[d['json']['connector'][k] for k in ('name', 'username', 'password')]"),
            "[\"provider\", \"prov\", \"prov-secret-pw\"]")
      << e;
  std::string req = next_request("/sms");
  ASSERT_FALSE(req.empty());
  EXPECT_EQ(json_get(req, "d['form']['DESTADDR'][0]"), "4670000004") << req;

  // The plugin's lines are in its own log, and no log lacks its name.
  EXPECT_TRUE(quztest::wait_for(
      [&] { return quzd.log("plugin.filter").find("post to `http://127.0.0.1:") != std::string::npos; },
      std::chrono::seconds(60)))
      << all_logs();
  EXPECT_NE(quzd.log("plugin.filter").find("enter for plugin `filter', function `before_receive'"), std::string::npos);
  EXPECT_FALSE(fs::exists(quzd.dir() + "/log/plugin.")) << quzd.log("plugin.");

  // The logged copies of the documents mask the password.
  std::string logs = all_logs();
  std::string logged;
  for (size_t at = logs.find("post data:\n"); at != std::string::npos; at = logs.find("post data:\n", at + 1))
    logged += logs.substr(at, logs.find("\n}\n", at) - at) + "\n";
  EXPECT_NE(logged.find("\"connector\": { \"name\":\"provider\""), std::string::npos) << logged;
  EXPECT_NE(logged.find("\"password\":\"***\""), std::string::npos) << logged;
  EXPECT_EQ(logged.find("prov-secret-pw"), std::string::npos) << logged;
}

} // namespace
