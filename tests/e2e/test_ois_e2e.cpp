// OIS through quzd. No OIS implementation is packaged, so a scripted node
// client (tests/support/ois_peer.js, written from the wire layout alone)
// brings bad input to the incoming connector of the sample configuration
// in etc/ois: a SUBMITSM before a LOGIN, a wrong password, a header in
// three pieces 1.5 s apart, address lengths 0 and 1, a septet count past
// the text, an unknown operation, a header that starts no operation. End
// to end, an npm "smpp" application submits to quzd, which sends over
// OIS to its own incoming OIS connector and on over SMPP to an npm "smpp"
// message centre: GSM and Latin-1 texts and a three-part message arrive
// unchanged.
#include <gtest/gtest.h>

#include <sys/ipc.h>
#include <sys/shm.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "node_peer.h"
#include "smpp_sample.h"
#include "subprocess.h"
#include "wait_for.h"

namespace fs = std::filesystem;

namespace {

const auto &read_file = quztest::read_text;
using quztest::free_port;
using quztest::json_value;

void replace(std::string &text, const std::string &from, const std::string &to)
{
  size_t at = text.find(from);
  ASSERT_NE(at, std::string::npos) << from;
  text.replace(at, from.size(), to);
}

std::string hex(const std::string &bytes)
{
  static const char *d = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : bytes) {
    out += d[c >> 4];
    out += d[c & 15];
  }
  return out;
}

/* A JSON string literal of UTF-8 text. */
std::string json_string(const std::string &s)
{
  std::string out = "\"";
  for (char c : s) {
    if (c == '\n') {
      out += "\\n";
      continue;
    }
    if (c == '"' || c == '\\')
      out += '\\';
    out += c;
  }
  return out + "\"";
}

class OisThroughQuzd : public ::testing::Test {
protected:
  std::string dir;
  int key = 0;
  int appsport = 0;

  void SetUp() override
  {
    char tmpl[] = "/tmp/quz_ois_e2e_XXXXXX";
    dir = mkdtemp(tmpl);
    fs::create_directories(dir + "/log");
    for (const char *name : {"routing", "users"})
      fs::copy_file(std::string(QUZ_SOURCE_DIR) + "/etc/ois/" + name, dir + "/" + name);
    key = 0x54000000 + ((getpid() & 0xffff) << 8);
    appsport = free_port();
  }
  void TearDown() override
  {
    int id = shmget(key, 0, 0);
    if (id >= 0)
      shmctl(id, IPC_RMID, nullptr);
    fs::remove_all(dir);
  }

  /* The sample with its key and ports moved, and what a test adds. */
  void configure(int smscport, const std::string &smsc_login = "", const std::string &extra = "")
  {
    std::string cfg = read_file(std::string(QUZ_SOURCE_DIR) + "/etc/ois/server.cfg");
    char k[16];
    snprintf(k, sizeof k, "0x%08x", key);
    replace(cfg, "SHMKEY=0x51a5e1d9", std::string("SHMKEY=") + k);
    replace(cfg, "ADDRESS=127.0.0.1:9981", "ADDRESS=127.0.0.1:" + std::to_string(appsport));
    replace(cfg, "ADDRESS=127.0.0.1:9980", "ADDRESS=127.0.0.1:" + std::to_string(smscport));
    if (!smsc_login.empty())
      replace(cfg, "USERNAME=quz\nPASSWORD=change\n", smsc_login);
    std::ofstream(dir + "/server.cfg") << cfg << extra;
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

  bool start_server(quztest::Background &server)
  {
    return server.start({"env", "QUZDIR=" + dir, "QUZLOGDIR=" + dir + "/log", QUZD_BINARY, "--fg"}) &&
           wait_for_log("quzd started", 60) &&
           wait_for_log("apps listening on 127.0.0.1 port " + std::to_string(appsport), 30);
  }

  /* A node peer printing its port first. */
  static int start_peer(quztest::Background &peer, const std::vector<std::string> &argv)
  {
    if (!peer.start(argv))
      return -1;
    std::string first = peer.read_line(60);
    std::string port = json_value(first, "port");
    return port.empty() ? -1 : std::stoi(port);
  }
};

TEST_F(OisThroughQuzd, TheSampleConfigurationIsAccepted)
{
  configure(free_port());
  quztest::ProcResult r = quzd({"--verify"});
  EXPECT_EQ(r.exit_code(), 0) << r.out << r.err;
}

// Bad input is refused operation by operation; the session survives what
// can be answered and ends where the stream no longer parses.
TEST_F(OisThroughQuzd, BadInputFromAScriptedClient)
{
  std::string js = quztest::smpp_node_script(QUZ_SOURCE_DIR, "ois_peer.js");
  quztest::Background sink;
  int sinkport = start_peer(sink, {"node", js, "sink", "--user", "quz", "--password", "change", "--timeout", "200"});
  ASSERT_GT(sinkport, 0) << "the node OIS centre did not start";
  configure(sinkport);
  quztest::Background server;
  ASSERT_TRUE(start_server(server)) << read_file(dir + "/log/general");

  quztest::ProcResult client = quztest::run_process(
      {"node", js, "client", "--port", std::to_string(appsport), "--user", "app1", "--password", "secr1t", "--timeout",
       "100"},
      "", 150);
  EXPECT_EQ(client.exit_code(), 0) << client.out << client.err;
  std::map<std::string, std::string> cases;
  std::istringstream in(client.out);
  for (std::string line; std::getline(in, line);)
    if (line.find("\"type\":\"case\"") != std::string::npos)
      cases[json_value(line, "name")] = line;
  struct {
    const char *name;
    const char *operation;
    const char *result;
    const char *closed;
  } expected[] = {
      {"submit before login", "100", "1", "false"},
      {"wrong password", "113", "1", "true"},
      {"header in three pieces", "100", "0", "false"},
      {"address length 0", "100", "3", "false"},
      {"address length 1", "100", "3", "false"},
      {"SMTEXTSIZEC 200 over 10 bytes", "109", "3", "false"},
      {"unknown operation", "142", "1", "false"},
      {"submit after the refusals", "100", "0", "false"},
      {"header that starts no operation", "-1", "-1", "true"},
  };
  for (const auto &k : expected) {
    const std::string &line = cases[k.name];
    ASSERT_FALSE(line.empty()) << k.name << " missing in:\n" << client.out;
    EXPECT_EQ(json_value(line, "operation"), k.operation) << line;
    EXPECT_EQ(json_value(line, "result"), k.result) << line;
    EXPECT_EQ(json_value(line, "closed"), k.closed) << line;
  }
  // The two accepted submissions reach the centre behind "smsc".
  EXPECT_TRUE(quztest::wait_for(
      [&] {
        kill(sink.pid(), SIGUSR2);
        return sink.read_line(1).find("\"n\":2") != std::string::npos;
      },
      std::chrono::seconds(60)))
      << read_file(dir + "/log/general");
  quzd({"--stop"});
  server.stop();
  sink.stop();
}

// OIS carries no reports: an application that asks for one on its
// submissions gets their answers, and the receipts the message centre
// (an npm "smpp" centre behind "smppout") sends back for them are dropped
// with a line in the log, never handed to it as DELIVERSM messages (whose
// text would be the receipt's first character, "i").
TEST_F(OisThroughQuzd, AReportIsNotHandedToTheApplicationAsAMessage)
{
  std::string js = quztest::smpp_node_script(QUZ_SOURCE_DIR, "ois_peer.js");
  quztest::Background centre;
  int centreport =
      start_peer(centre, {"node", quztest::smpp_node_script(QUZ_SOURCE_DIR, "smpp_e2e.js"), "smsc", "--timeout", "200"});
  ASSERT_GT(centreport, 0) << "the node SMPP centre did not start";
  std::ofstream(dir + "/routing") << "apps smppout\n";
  configure(free_port(), "",
            "CONNECTOR smppout <\nPROTOCOL=SMPP\nTYPE=OUTGOING\nADDRESS=127.0.0.1:" + std::to_string(centreport) +
                "\nINSTANCES=1\nUSERNAME=quz\nPASSWORD=quz\nWINDOWSIZE=10\n>\n");
  quztest::Background server;
  ASSERT_TRUE(start_server(server)) << read_file(dir + "/log/general");

  quztest::Background app;
  ASSERT_TRUE(app.start({"node", js, "session", "--port", std::to_string(appsport), "--user", "app1", "--password",
                         "secr1t", "--report", "--count", "2", "--timeout", "200"}));
  std::vector<std::string> lines;
  auto seen = [&](const std::string &type) {
    int n = 0;
    for (const auto &l : lines)
      n += l.find("\"type\":\"" + type + "\"") != std::string::npos;
    return n;
  };
  auto logs = [&] { return read_file(dir + "/log/general") + read_file(dir + "/log/connector.apps"); };
  ASSERT_TRUE(quztest::wait_for(
      [&] {
        std::string line = app.read_line(1);
        if (!line.empty())
          lines.push_back(line);
        return seen("submit_resp") >= 2;
      },
      std::chrono::seconds(60)))
      << logs();
  for (const auto &l : lines) {
    if (l.find("submit_resp") != std::string::npos) {
      EXPECT_EQ(json_value(l, "result"), "0") << l;
    }
  }
  // Both reports were made and dropped.
  EXPECT_TRUE(quztest::wait_for(
      [&] {
        std::string all = logs();
        size_t first = all.find("dropped: OIS carries no reports");
        return first != std::string::npos && all.find("dropped: OIS carries no reports", first + 1) != std::string::npos;
      },
      std::chrono::seconds(60)))
      << logs();
  kill(app.pid(), SIGUSR2);
  ASSERT_TRUE(quztest::wait_for(
      [&] {
        std::string line = app.read_line(1);
        if (!line.empty())
          lines.push_back(line);
        return seen("done") > 0;
      },
      std::chrono::seconds(60)));
  std::string shown;
  for (const auto &l : lines)
    shown += l + "\n";
  EXPECT_EQ(seen("deliversm"), 0) << shown;
  // The centre did send both receipts.
  int receipts = 0;
  for (std::string line; !(line = centre.read_line(1)).empty();)
    receipts += line.find("receipt") != std::string::npos;
  EXPECT_GE(receipts, 2);
  app.stop();
  quzd({"--stop"});
  server.stop();
  centre.stop();
}

// quzd talks OIS to itself: "smsc" logs in to "apps" as app1. SMPP in,
// OIS out and in, SMPP out. Messages to 4670999... go the other way over
// OIS: "apps" hands them to its logged-in client "smsc" as DELIVERSM
// (escaped and packed as septets), and "smsc" passes them on.
TEST_F(OisThroughQuzd, TextsArriveUnchangedThroughOisBothWays)
{
  std::string js = quztest::smpp_node_script(QUZ_SOURCE_DIR, "smpp_texts.js");
  quztest::Background centre;
  int centreport = start_peer(centre, {"node", js, "smsc", "--timeout", "200"});
  ASSERT_GT(centreport, 0) << "the node SMPP centre did not start";
  int smppport = free_port();
  std::ofstream(dir + "/smppusers") << "app1 secret1\n";
  std::ofstream(dir + "/routing") << "smsc smppout\napps smppout\n%4670999 apps\nsmppin smsc\n";
  configure(appsport, "USERNAME=app1\nPASSWORD=secr1t\n",
            "CONNECTOR smppin <\nPROTOCOL=SMPP\nTYPE=INCOMING\nADDRESS=127.0.0.1:" + std::to_string(smppport) +
                "\nINSTANCES=2\nUSERS=smppusers\n>\n"
                "CONNECTOR smppout <\nPROTOCOL=SMPP\nTYPE=OUTGOING\nADDRESS=127.0.0.1:" +
                std::to_string(centreport) + "\nINSTANCES=1\nUSERNAME=quz\nPASSWORD=quz\nWINDOWSIZE=10\n>\n");
  quztest::Background server;
  ASSERT_TRUE(start_server(server)) << read_file(dir + "/log/general");

  const std::string gsm = "Hello @ £ $ ¥ è é ù Ç Ø å Δ _ Φ Ω Ψ ß Ä Ö Ñ Ü § ¿ ä ö ñ ü à { } [ ] ~ \\ ^ € |";
  const std::string latin1 = "Ærø, ½ pris, ¿qué? © ± µ ÿ";
  std::string parts[3];
  for (int i = 0; i < 3; i++)
    parts[i] = std::string(140, (char)('a' + i)) + " part " + std::to_string(i + 1) + ".";
  std::string messages = "[{\"text\":" + json_string(gsm) + ",\"data_coding\":0},{\"text\":" + json_string(latin1) +
                         ",\"data_coding\":3}";
  for (int i = 0; i < 3; i++)
    messages += ",{\"text\":" + json_string(parts[i]) + ",\"data_coding\":0,\"udh\":\"0500034B030" +
                std::to_string(i + 1) + "\"}";
  // Sent last: by then "smsc" is logged in to "apps" and takes them.
  const std::string escaped = "Line one\nline two ^ ~ \xC2\xBF \\ @ {\xE2\x82\xAC} done";
  const std::string ucs2 = "\xC2\xBD \xC3\xBF \xCE\xA9 \xE2\x82\xAC";
  messages += ",{\"text\":" + json_string(escaped) + ",\"data_coding\":0,\"dest\":\"4670999001\"}";
  messages += ",{\"text\":" + json_string(ucs2) + ",\"data_coding\":8,\"dest\":\"4670999002\"}";
  messages += "]";
  quztest::ProcResult app = quztest::run_process({"node", js, "app", "--port", std::to_string(smppport), "--user",
                                                  "app1", "--password", "secret1", "--messages", messages,
                                                  "--timeout", "60"},
                                                 "", 90);
  ASSERT_EQ(app.exit_code(), 0) << app.out << app.err;
  std::istringstream answers(app.out);
  int accepted = 0;
  for (std::string line; std::getline(answers, line);)
    if (line.find("submit_sm_resp") != std::string::npos && json_value(line, "status") == "0")
      accepted++;
  EXPECT_EQ(accepted, 7) << app.out;

  // What reaches the centre, by content.
  std::vector<std::string> got;
  bool all = quztest::wait_for(
      [&] {
        std::string line = centre.read_line(1);
        if (line.find("\"type\":\"submit_sm\"") != std::string::npos)
          got.push_back(line);
        return got.size() >= 7;
      },
      std::chrono::seconds(90));
  std::string shown;
  for (const auto &l : got)
    shown += l + "\n";
  EXPECT_TRUE(all) << shown << read_file(dir + "/log/general");
  auto find = [&](const std::string &text) {
    for (const auto &l : got)
      if (json_value(l, "text_hex") == hex(text))
        return l;
    return std::string();
  };
  EXPECT_FALSE(find(gsm).empty()) << "GSM text " << hex(gsm) << " not in:\n" << shown;
  EXPECT_FALSE(find(latin1).empty()) << "Latin-1 text " << hex(latin1) << " not in:\n" << shown;
  for (const std::string *text : {&escaped, &ucs2}) {
    std::string line = find(*text);
    EXPECT_FALSE(line.empty()) << "text " << hex(*text) << " over DELIVERSM not in:\n" << shown;
    EXPECT_NE(json_value(line, "dest").find("4670999"), std::string::npos) << line;
  }
  // The parts keep their concatenation header: one reference, three parts
  // numbered 1 to 3, each with its own text.
  std::string ref;
  for (int i = 0; i < 3; i++) {
    std::string line = find(parts[i]);
    ASSERT_FALSE(line.empty()) << "part " << i + 1 << " not in:\n" << shown;
    std::string udh = json_value(line, "udh");
    ASSERT_EQ(udh.size(), 10u) << line;
    EXPECT_EQ(udh.substr(0, 4), "0003") << line;
    EXPECT_EQ(udh.substr(6, 2), "03") << line;
    EXPECT_EQ(udh.substr(8, 2), "0" + std::to_string(i + 1)) << line;
    if (i == 0)
      ref = udh.substr(4, 2);
    EXPECT_EQ(udh.substr(4, 2), ref) << line;
  }
  quzd({"--stop"});
  server.stop();
  centre.stop();
}

} // namespace
