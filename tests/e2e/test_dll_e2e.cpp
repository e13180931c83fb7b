// A message through quzd to a provider's HTTP service by a driver library:
// the SMPP sample (etc/smpp) with its routing sent to a DLL connector whose
// C driver (tests/extensions/drivers/testdriver.c) posts through the
// built-in HTTP transport to a provider in python3's http.server
// (tests/support/dll_provider.py). The npm "smpp" application submits and
// gets an id; the provider answers the message with a reference, a later
// poll returns the report for that reference, and the application gets
// its deliver_sm receipt.
//
// Sessions of a driver that brings its own transport (the test driver with
// flags=1) against a line peer in python3 (tests/support/dll_line_peer.py):
// curl submits through /bin/send of an incoming HTTP connector, and the
// peer reports every request line with whether its session had logged in.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "answer_text.h"
#include "node_peer.h"
#include "ports.h"
#include "quzd_fixture.h"
#include "quzd_instance.h"
#include "smpp_sample.h"
#include "subprocess.h"
#include "wait_for.h"

namespace {

using quztest::free_port;
const auto &field = quztest::json_field;

bool has(const std::string &text, const std::string &part)
{
  return text.find(part) != std::string::npos;
}

TEST(DriverLibraryThroughQuzd, SubmitPostedToTheProviderAndItsReportPolled)
{
  std::string js = quztest::smpp_node_script(QUZ_SOURCE_DIR, "smpp_e2e.js");
  quztest::Background provider;
  ASSERT_TRUE(provider.start({"python3", std::string(QUZ_SOURCE_DIR) + "/tests/support/dll_provider.py"}));
  std::string first = provider.read_line(120);
  size_t at = first.find("\"port\": ");
  ASSERT_NE(at, std::string::npos) << first;
  const std::string pport = first.substr(at + 8, first.find('}') - at - 8);

  quztest::SmppSample sample(QUZ_SOURCE_DIR, QUZD_BINARY);
  int appsport = free_port();
  sample.configure(appsport, free_port());
  sample.edit("routing", "apps smsc", "apps dll");
  // The provider's ADDRESS already holds a query: the message's data
  // joins it with '&'.
  sample.append("server.cfg", "CONNECTOR dll <\n"
                              "PROTOCOL=DLL\n"
                              "TYPE=OUTGOING\n"
                              "INSTANCES=1\n"
                              "LIBRARY=" TESTDRIVER "\n"
                              "LIBRARY_CONFIG=flags=0\n"
                              "ADDRESS=http://127.0.0.1:" +
                                  pport +
                                  "/in?key=k1\n"
                                  "DLR_SUPPORT=1\n"
                                  "ALLOW_INJECT_DLR=1\n"
                                  "POLLRECEIVE=1\n"
                                  ">\n");
  ASSERT_TRUE(sample.start()) << sample.log();

  quztest::ProcResult app = quztest::run_process({"node", js, "app", "--port", std::to_string(appsport), "--user",
                                                  "app1", "--password", "secret1", "--wait-receipt", "--timeout", "90"},
                                                 "", 120);
  EXPECT_EQ(app.exit_code(), 0) << app.out << app.err << sample.log();
  EXPECT_EQ(field(app.out, "submit_sm_resp", "status"), "0") << app.out;
  std::string id = field(app.out, "submit_sm_resp", "id");
  ASSERT_FALSE(id.empty()) << app.out;
  EXPECT_EQ(field(app.out, "deliver_sm", "esm_class"), "4") << app.out;
  EXPECT_TRUE(has(field(app.out, "deliver_sm", "text"), "id:" + id + " ")) << app.out;
  EXPECT_TRUE(has(field(app.out, "deliver_sm", "text"), "stat:DELIVRD")) << app.out;

  // What the provider got: polls, and the message as GET data after the
  // ADDRESS's own query.
  const std::string message = "\"target\": \"/in?key=k1&m=MSG+4670123456+hello+there\"";
  std::string seen;
  for (int i = 0; i < 1000 && !has(seen, message); i++) {
    std::string line = provider.read_line(5);
    if (line.empty())
      break;
    seen += line + "\n";
  }
  EXPECT_TRUE(has(seen, message)) << seen;
  EXPECT_TRUE(has(seen, "\"target\": \"/in?key=k1&poll=1\"")) << seen;
  sample.stop();
  provider.stop();
}

class DriverSessions : public ::testing::Test {
protected:
  quztest::QuzdInstance quzd{QUZD_BINARY};
  quztest::Background peer;
  int webport = 0;
  int peerport = 0;
  int submitted = 0;

  void TearDown() override
  {
    quzd.stop();
    peer.stop();
  }

  /* The line peer on peerport (a free one the first time). */
  void start_peer(bool hold = false)
  {
    std::vector<std::string> argv = {"python3", std::string(QUZ_SOURCE_DIR) + "/tests/support/dll_line_peer.py",
                                     std::to_string(peerport)};
    if (hold)
      argv.push_back("--hold");
    std::string first = quztest::start_peer(peer, argv, "\"port\"");
    peerport = atoi(quztest::json_get(first, "str(d['port'])").c_str());
    ASSERT_GT(peerport, 0) << first;
  }

  /* library: the driver library the connector loads. */
  void start(const std::string &library = TESTDRIVER)
  {
    webport = quztest::free_port();
    quzd.write("users", "app1 secret1\n");
    quzd.write("routing", "web dll\n");
    // A session that stays open while idle, failed connects that never
    // put the instance to sleep for long, and log lines written at once
    // (the test waits for them).
    ASSERT_TRUE(quzd.start("SPOOLDIR=" + quzd.dir() + "\nROUTING=routing\nLOGLEVEL=INFO\nNOLOGSERVER=1\n"
                           "CONNECTOR web <\nPROTOCOL=HTTP\nTYPE=INCOMING\nADDRESS=127.0.0.1:" +
                           std::to_string(webport) +
                           "\nINSTANCES=2\nUSERS=users\n>\n"
                           "CONNECTOR dll <\nPROTOCOL=DLL\nTYPE=OUTGOING\nINSTANCES=1\nLIBRARY=" + library +
                           "\nLIBRARY_CONFIG=flags=1;login=1;session=1\nADDRESS=127.0.0.1:" +
                           std::to_string(peerport) +
                           "\nIDLETIMEOUT=3600\nRETRYTIME=1\nMAXFAILEDCONNECTS=1000\nLOGLEVEL=DEBUG\n>\n"))
        << quzd.error();
  }

  void submit(const std::string &text)
  {
    quztest::CurlReply r = quztest::curl(
        {"http://127.0.0.1:" + std::to_string(webport) +
         "/bin/send?USERNAME=app1&PASSWORD=secret1&DESTADDR=4670001&MESSAGE=" + text});
    EXPECT_EQ(r.status, 200) << r.body << r.err;
    submitted++;
  }

  /* The peer's next line holding part; "" after a minute. */
  std::string peer_line(const std::string &part)
  {
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (std::chrono::steady_clock::now() < end) {
      std::string line = peer.read_line(5);
      if (line.find(part) != std::string::npos)
        return line;
    }
    return "";
  }

  /* quzd --refresh or --reload, to its end. */
  void control(const std::string &option)
  {
    quztest::ProcResult r = quztest::run_process(
        {"env", "QUZDIR=" + quzd.dir(), "QUZLOGDIR=" + quzd.dir() + "/log", QUZD_BINARY, option}, "", 120);
    ASSERT_EQ(r.exit_code(), 0) << r.out << r.err;
  }

  /* Waits until the instance's message dialogue has failed n times. */
  bool failed_dialogues(size_t n)
  {
    return quztest::wait_for([&] { return quztest::count_of(quzd.log("debug"), "job done, status 2") >= n; },
                             std::chrono::seconds(60));
  }

  /* The peer dies at once (SIGKILL): no close of its own. */
  void kill_peer()
  {
    kill(peer.pid(), SIGKILL);
    peer.stop();
  }
};

// Every configuration pass loads the driver library anew (its shutdown,
// then its setup): a session opened before belongs to the earlier load.
// The next message comes after a login of the current load, on a reload
// (no session is closed by it) as on a refresh, and reaches the peer.
TEST_F(DriverSessions, LoginBeforeTheFirstMessageAfterEachConfigurationPass)
{
  start_peer();
  start();
  for (const char *pass : {"", "--reload", "--refresh", "--reload"}) {
    SCOPED_TRACE(pass);
    if (pass[0] != '\0')
      control(pass);
    const std::string text = "m" + std::to_string(submitted);
    submit(text);
    std::string line = peer_line("MSG 4670001 " + text);
    ASSERT_FALSE(line.empty()) << quzd.log("connector.dll");
    EXPECT_EQ(quztest::json_get(line, "d['logged_in']"), "true") << line;
  }
  EXPECT_EQ(quztest::count_of(quzd.log("connector.dll"), "SEND ERR"), 0u) << quzd.log("connector.dll");
}

// The peer dies while the instance's session is idle, and the next message
// meets the dead connection; back, the peer dies again holding that
// message unanswered. Neither failure says anything about the message: it
// waits in its queue and reaches the peer once the peer answers again.
TEST_F(DriverSessions, MessageMetByADeadPeerWaitsForItsReturn)
{
  start_peer();
  start();
  submit("first");
  ASSERT_FALSE(peer_line("MSG 4670001 first").empty()) << quzd.log("connector.dll");
  // The peer reports a line before it answers it: the session is idle
  // only once quzd has the answer, and a kill before that would leave
  // "first" in flight (the message the peer then holds).
  ASSERT_TRUE(quztest::wait_for([&] { return quztest::count_of(quzd.log("connector.dll"), "SEND OK") == 1; },
                                std::chrono::seconds(60)))
      << quzd.log("connector.dll");

  kill_peer();
  submit("second");
  ASSERT_TRUE(failed_dialogues(1)) << quzd.log("debug");

  start_peer(true);
  ASSERT_FALSE(peer_line("\"held\": \"MSG 4670001 second").empty()) << quzd.log("connector.dll");
  kill_peer();
  ASSERT_TRUE(failed_dialogues(2)) << quzd.log("debug");

  start_peer();
  std::string line = peer_line("MSG 4670001 second");

  ASSERT_FALSE(line.empty()) << quzd.log("connector.dll");
  EXPECT_EQ(quztest::json_get(line, "d['logged_in']"), "true") << line;
  EXPECT_EQ(quztest::count_of(quzd.log("connector.dll"), "SEND ERR"), 0u) << quzd.log("connector.dll");
}

// A refresh finds the driver library replaced by a file that is no
// library: the connector keeps running without a driver, sends nothing and
// reports nothing as sent; its messages wait in the queue. Once a refresh
// loads the library again they reach the peer, each once. (A LIBRARY file
// that is gone fails the configuration's reading: that refresh is refused
// and the loaded library stays.)
TEST_F(DriverSessions, MessagesWaitWhileTheLibraryCannotBeLoaded)
{
  namespace fs = std::filesystem;
  const std::string library = quzd.dir() + "/driver.so";
  fs::copy_file(TESTDRIVER, library);
  start_peer();
  start(library);
  submit("before");
  ASSERT_FALSE(peer_line("MSG 4670001 before").empty()) << quzd.log("connector.dll");
  auto sent = [&] { return quztest::count_of(quzd.log("connector.dll"), "SEND OK"); };
  ASSERT_TRUE(quztest::wait_for([&] { return sent() == 1; }, std::chrono::seconds(60))) << quzd.log("connector.dll");

  fs::remove(library);
  quzd.write("driver.so", "not a library\n");
  control("--refresh");
  const std::vector<std::string> texts = {"w1", "w2", "w3"};
  for (const std::string &text : texts)
    submit(text);
  // Each entry meets the missing driver at least once; a success
  // reported for any of them ends the wait at once.
  EXPECT_TRUE(quztest::wait_for(
      [&] {
        return sent() > 1 ||
               quztest::count_of(quzd.log("debug"), "back to its queue: no driver library loaded") >= texts.size();
      },
      std::chrono::seconds(60)))
      << quzd.log("debug");
  EXPECT_EQ(sent(), 1u) << quzd.log("connector.dll");
  // The refresh said which library failed and why.
  EXPECT_TRUE(has(quzd.log("general"), "Can't open library: " + library + ": ")) << quzd.log("general");
  EXPECT_TRUE(has(quzd.log("general"), "file too short")) << quzd.log("general");

  fs::remove(library);
  fs::copy_file(TESTDRIVER, library);
  control("--refresh");
  // The entries went back to the queue and may come in another order.
  std::string seen;
  auto all_seen = [&] {
    for (const std::string &text : texts)
      if (!has(seen, "MSG 4670001 " + text + "\""))
        return false;
    return true;
  };
  auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!all_seen() && std::chrono::steady_clock::now() < end) {
    std::string line = peer.read_line(5);
    if (!line.empty())
      seen += line + "\n";
  }
  ASSERT_TRUE(all_seen()) << seen << quzd.log("connector.dll");
  for (const std::string &text : texts)
    EXPECT_EQ(quztest::count_of(seen, "MSG 4670001 " + text + "\", \"logged_in\": true"), 1u) << seen;
  EXPECT_TRUE(quztest::wait_for([&] { return sent() >= 1 + texts.size(); }, std::chrono::seconds(60)))
      << quzd.log("connector.dll");
  EXPECT_EQ(sent(), 1 + texts.size()) << quzd.log("connector.dll");
  EXPECT_EQ(quztest::count_of(quzd.log("connector.dll"), "SEND ERR"), 0u) << quzd.log("connector.dll");
}

// Libraries that any user may write, or that lie in a directory any user
// may write, are still loaded, with a warning naming them: from
// `quzd --verify`, at the start and again at every refresh. A plugin, a URL
// handler and a driver library, and a handler library kept safe.
TEST(WritableLibraries, AreLoadedWithAWarning)
{
  namespace fs = std::filesystem;
  quztest::QuzdInstance quzd{QUZD_BINARY};
  const std::string d = quzd.dir();
  fs::create_directories(d + "/wide");
  fs::create_directories(d + "/safe");
  auto put = [](const std::string &from, const std::string &to, mode_t mode) {
    fs::copy_file(from, to);
    chmod(to.c_str(), mode);
  };
  put(URLHANDLER_APP1, d + "/plugin.so", 0666);
  put(URLHANDLER_APP1, d + "/wide/handler.so", 0644);
  put(URLHANDLER_APP1, d + "/safe/handler.so", 0644);
  put(TESTDRIVER, d + "/driver.so", 0646);
  chmod((d + "/wide").c_str(), 0777);
  chmod((d + "/safe").c_str(), 0755);
  const std::string file = "' can be written by any user";
  const std::string dir = "' lies in directory `" + d + "/wide', which any user can write";
  const std::string warnings[] = {"library `" + d + "/plugin.so" + file, "library `" + d + "/wide/handler.so" + dir,
                                  "library `" + d + "/driver.so" + file};
  const int web = quztest::free_port();
  const std::string cfg = "SPOOLDIR=" + d + "\nLOGLEVEL=INFO\nPLUGIN p <\nLIBRARY=" + d +
                          "/plugin.so\n>\nCONNECTOR web <\nPROTOCOL=HTTP\nTYPE=INCOMING\nADDRESS=127.0.0.1:" +
                          std::to_string(web) + "\nINSTANCES=1\nURLHANDLER=/w/:" + d +
                          "/wide/handler.so:handle_request\nURLHANDLER=/s/:" + d +
                          "/safe/handler.so:handle_request\n>\nCONNECTOR dll <\nPROTOCOL=DLL\nTYPE=OUTGOING\n"
                          "INSTANCES=1\nLIBRARY=" +
                          d + "/driver.so\nLIBRARY_CONFIG=flags=1\nADDRESS=127.0.0.1:1\n>\n";

  quzd.write("server.cfg", cfg);
  quztest::ProcResult r = quztest::run_process(
      {"env", "QUZDIR=" + d, "QUZLOGDIR=" + d + "/log", QUZD_BINARY, "--verify"}, "", 120);
  const std::string said = r.out + r.err;
  EXPECT_EQ(r.exit_code(), 0) << said;
  for (const std::string &w : warnings)
    EXPECT_NE(said.find(w), std::string::npos) << w << "\n" << said;
  EXPECT_EQ(said.find(d + "/safe"), std::string::npos) << said;

  ASSERT_TRUE(quzd.start(cfg)) << quzd.error();
  auto each_logged = [&](size_t times) {
    return quztest::wait_for(
        [&] {
          std::string general = quzd.log("general");
          for (const std::string &w : warnings)
            if (quztest::count_of(general, w) < times)
              return false;
          return true;
        },
        std::chrono::seconds(60));
  };
  EXPECT_TRUE(each_logged(1)) << quzd.log("general");
  quztest::ProcResult refresh =
      quztest::run_process({"env", "QUZDIR=" + d, "QUZLOGDIR=" + d + "/log", QUZD_BINARY, "--refresh"}, "", 120);
  ASSERT_EQ(refresh.exit_code(), 0) << refresh.out << refresh.err;
  EXPECT_TRUE(each_logged(2)) << quzd.log("general");
  EXPECT_EQ(quzd.log("general").find(d + "/safe"), std::string::npos);
}

} // namespace
