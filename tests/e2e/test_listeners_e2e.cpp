// Hostile clients against every kind of listener of quzd: each case runs
// quzd on a copy of a sample configuration (etc/smpp, etc/ucp, etc/cimd2,
// etc/ois, etc/http, etc/smtp, and etc/smpp with its applications'
// connector speaking yrp) with its ports and key moved, and the clients
// of tests/support/hostile_clients.py (frames built from the protocols'
// wire descriptions), curl and swaks. A client that is not served fails
// the case: the time-outs that would otherwise end the hostile sessions
// are set far beyond the case's own bounds. Resident memory is read from
// /proc; quzd runs with AddressSanitizer's quarantine of freed blocks
// turned down, so that what it shows is memory in use.
#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "ports.h"
#include "quzd_fixture.h"
#include "subprocess.h"
#include "tls_certs.h"

namespace {

namespace fs = std::filesystem;

std::string file_text(const std::string &path)
{
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

struct Listener {
  const char *proto;    // hostile_clients.py --proto
  const char *sample;   // the directory under etc/
  int port;             // the sample's port of its incoming connector
  const char *password; // app1's in the sample's users
  const char *refusal;  // what a refused client hears (in the client's output)
  bool tls = false;     // the listener speaks TLS (SSL=1, a key pair the test makes)
};

const Listener kListeners[] = {
    {"smpp", "smpp", 2776, "secret1", "\"code\": 13}"},
    {"ucp", "ucp", 9961, "secret1", "/R/60/N/04//"},
    {"cimd2", "cimd2", 9971, "secret1", "\"code\": \"103\""},
    {"ois", "ois", 9981, "secr1t", "\"code\": 1}"},
    {"yrp", "smpp", 2776, "secret1", "\"code\": \"17\""},
    {"http", "http", 8080, "secret1", "HTTP/1.1 503 Service Unavailable"},
    {"smtp", "smtp", 2525, "secret1", "421 Service not available, server busy"},
};

// The same listeners speaking TLS from the accept: the clients are python's
// ssl module and curl.
const Listener kTlsListeners[] = {
    {"smpp", "smpp", 2776, "secret1", "\"code\": 13}", true},
    {"http", "http", 8080, "secret1", "HTTP/1.1 503 Service Unavailable", true},
};

class Listeners : public quztest::QuzdTest, public ::testing::WithParamInterface<Listener> {
protected:
  Listeners() : QuzdTest(QUZD_BINARY, "listeners") {}

  std::string script = std::string(QUZ_SOURCE_DIR) + "/tests/support/hostile_clients.py";
  int port = 0; // the incoming connector's
  int instances = 0;
  std::string loglevel; // the general LOGLEVEL, when not the sample's

  // The sample with its ports moved and the incoming connector's settings
  // replaced by (or added from) lines; then quzd started.
  void start(const std::string &lines)
  {
    const Listener &l = GetParam();
    std::string src = std::string(QUZ_SOURCE_DIR) + "/etc/" + l.sample;
    std::string cfg = file_text(src + "/server.cfg");
    cfg = std::regex_replace(cfg, std::regex("SHMKEY=[^\n]*\n"), "");
    if (!loglevel.empty())
      cfg = std::regex_replace(cfg, std::regex("(^|\n)LOGLEVEL=[^\n]*\n"), "$1LOGLEVEL=" + loglevel + "\n",
                               std::regex_constants::format_first_only);
    // Every port of the sample moves to a free one.
    std::map<std::string, int> moved;
    std::smatch m;
    std::string rest = cfg, out;
    std::regex addr("127\\.0\\.0\\.1:([0-9]+)");
    while (std::regex_search(rest, m, addr)) {
      std::string old = m[1];
      if (moved.count(old) == 0)
        moved[old] = quztest::free_port();
      out += m.prefix().str() + "127.0.0.1:" + std::to_string(moved[old]);
      rest = m.suffix();
    }
    cfg = out + rest;
    port = moved[std::to_string(l.port)];
    ASSERT_GT(port, 0);
    if (std::string(l.proto) == "yrp")
      cfg.replace(cfg.find("PROTOCOL=SMPP"), 13, "PROTOCOL=YRP");
    // The incoming connector's section: from its address to its end.
    size_t at = cfg.find("ADDRESS=127.0.0.1:" + std::to_string(port));
    ASSERT_NE(at, std::string::npos);
    size_t begin = cfg.rfind("<\n", at) + 2, end = cfg.find("\n>", at) + 1;
    std::string section = cfg.substr(begin, end - begin);
    // Keys the start refuses on any other protocol than the sample's.
    if (std::string(l.proto) == "yrp")
      section = std::regex_replace(section, std::regex("(^|\n)(DLR_TEXT_FORMAT|WINDOWSIZE)=[^\n]*\n"), "$1");
    std::string all_lines = lines;
    if (l.tls) {
      auto ca = testtls::make_ca("test ca");
      auto leaf = testtls::make_cert(*ca, "localhost", {"localhost"}, {"127.0.0.1"});
      testtls::write_key_file(dir + "/server.pem", *leaf, ca.get());
      all_lines += "SSL=1\nSSL_KEYFILE=" + dir + "/server.pem\n";
    }
    std::istringstream wanted(all_lines);
    for (std::string line; std::getline(wanted, line);) {
      std::string key = line.substr(0, line.find('=') + 1);
      section = std::regex_replace(section, std::regex("(^|\n)" + key + "[^\n]*\n"), "$1");
      section += line + "\n";
    }
    cfg.replace(begin, end - begin, section);
    std::smatch n;
    ASSERT_TRUE(std::regex_search(section, n, std::regex("INSTANCES=([0-9]+)")));
    instances = std::stoi(n[1]);
    std::ofstream(dir + "/server.cfg") << "SHMKEY=" << key_text() << "\n" << cfg;
    for (const char *name : {"users", "routing"})
      fs::copy_file(src + "/" + name, dir + "/" + name);
    if (std::string(l.proto) == "smtp") {
      auto ca = testtls::make_ca("test ca");
      auto leaf = testtls::make_cert(*ca, "localhost", {"localhost"}, {"127.0.0.1"});
      testtls::write_key_file(dir + "/mail.pem", *leaf, ca.get());
    }
    const char *asan = getenv("ASAN_OPTIONS");
    wrap = {"env", std::string("ASAN_OPTIONS=") + (asan != nullptr ? asan : "") +
                       ":quarantine_size_mb=1:thread_local_quarantine_size_kb=64"};
    start_quzd();
  }

  std::vector<std::string> py(const std::string &mode, std::vector<std::string> more = {})
  {
    std::vector<std::string> argv = {"python3", script, mode, "--proto", GetParam().proto, "--port",
                                     std::to_string(port)};
    argv.insert(argv.end(), more.begin(), more.end());
    if (GetParam().tls)
      argv.push_back("--tls");
    return argv;
  }

  // curl's arguments for a request of path on the listener (https, taking
  // the test's certificate, on a TLS listener).
  std::vector<std::string> web(const std::string &path)
  {
    std::vector<std::string> args = {"-i"};
    if (GetParam().tls)
      args.push_back("-k");
    args.push_back(std::string(GetParam().tls ? "https" : "http") + "://127.0.0.1:" + std::to_string(port) + path);
    return args;
  }

  std::vector<std::string> login() { return {"--user", "app1", "--password", GetParam().password}; }

  // The sample's own client: logs in and submits one message. Its output
  // (the answers it saw); *ok when it was served.
  std::string real_client(bool *ok)
  {
    std::string proto = GetParam().proto;
    if (proto == "http") {
      quztest::CurlReply r =
          quztest::curl(web("/bin/send?USERNAME=app1&PASSWORD=secret1&DESTADDR=4670000001&MESSAGE=hello"), 60);
      *ok = r.status == 200 && r.body.find("\n0\nOK") != std::string::npos;
      return r.body + r.err;
    }
    if (proto == "smtp") {
      quztest::ProcResult r = quztest::run_process(
          {"swaks", "--server", "127.0.0.1:" + std::to_string(port), "--timeout", "60", "--auth", "PLAIN",
           "--auth-user", "app1", "--auth-password", "secret1", "--to", "4670000001@sms.example.com", "--body",
           "hello"},
          "", 90);
      *ok = r.exit_code() == 0 && r.out.find(" 250 Message accepted (id=") != std::string::npos;
      return r.out + r.err;
    }
    std::vector<std::string> argv = py("client", login());
    quztest::ProcResult r = quztest::run_process(argv, "", 90);
    *ok = r.exit_code() == 0 && r.out.find("\"type\": \"submit\", \"ok\": true") != std::string::npos;
    return r.out + r.err;
  }

  // Resident memory of quzd in kB.
  long rss()
  {
    std::string status = file_text("/proc/" + std::to_string(quzd_pid) + "/status");
    size_t at = status.find("VmRSS:");
    return at == std::string::npos ? -1 : atol(status.c_str() + at + 6);
  }

  // Starts a hostile client that prints one line once it is in place.
  std::string start_hostile(quztest::Background &client, const std::vector<std::string> &argv)
  {
    EXPECT_TRUE(client.start(argv));
    return client.read_line(120);
  }
};

// Connections that never log in (one per instance and five more) do not
// keep a client out that logs in: the one that has waited longest gives
// its instance to it, and the client submits its message. On a TLS
// listener the silent connections never start their handshake, and the
// handshake's time limit would close them by itself after ten seconds: the
// sample's client is started before them and let go once they are in
// place, so that its own start-up, slow on a busy machine, cannot outlast
// that limit. Its TLS handshake begins as it connects: a held connection
// that has not spoken when its short wait is over is refused as a silent
// one (the run that showed it made the client's TLS context between its
// connect and its first bytes, and a busy machine stretched that gap).
class GiveWay : public Listeners {};

TEST_P(GiveWay, SilentConnectionsGiveWayToAClientThatLogsIn)
{
  ASSERT_NO_FATAL_FAILURE(start("LOGINTIMEOUT=600\nIDLETIMEOUT=600\n"));
  const std::string proto = GetParam().proto;
  const bool ahead = proto != "http" && proto != "smtp";
  const std::string go = dir + "/go";
  quztest::Background client;
  if (ahead) {
    std::vector<std::string> argv = py("client", login());
    argv.insert(argv.end(), {"--go", go});
    std::string ready = start_hostile(client, argv);
    ASSERT_NE(ready.find("\"ready\""), std::string::npos) << ready;
  }
  quztest::Background silent;
  std::string line = start_hostile(silent, py("silent", {"--count", std::to_string(instances + 5), "--timeout",
                                                         "300"}));
  ASSERT_NE(line.find("\"open\""), std::string::npos) << line;
  bool ok = false;
  std::string out;
  if (ahead) {
    std::ofstream(go) << "go\n";
    quztest::read_lines_until(
        client, [&] { return ok || out.find("\"ok\": false") != std::string::npos; },
        [&](const std::string &l) {
          out += l + "\n";
          ok = l.find("\"type\": \"submit\", \"ok\": true") != std::string::npos;
        });
  } else {
    out = real_client(&ok);
  }
  EXPECT_TRUE(ok) << out << all_logs();
  EXPECT_TRUE(wait_for_log("not logged in while another client waits", 30)) << all_logs();
}

// While its only instance serves a client that has logged in (or, for
// HTTP, whose request it is reading), a new client is refused with the
// protocol's answer, not closed unanswered; on a TLS listener through TLS.
class Refusals : public Listeners {};

TEST_P(Refusals, ARefusedClientHearsWhy)
{
  ASSERT_NO_FATAL_FAILURE(start("INSTANCES=1\nLOGINTIMEOUT=600\nIDLETIMEOUT=600\n"));
  quztest::Background holder;
  std::string line = start_hostile(holder, py("hold", login()));
  ASSERT_NE(line.find("\"held\""), std::string::npos) << line;
  std::string proto = GetParam().proto, out;
  if (proto == "http") {
    quztest::CurlReply r = quztest::curl(web("/bin/send"), 60);
    out = r.body + r.err;
    EXPECT_NE(out.find("Retry-After: 1"), std::string::npos) << out;
  } else if (proto == "smtp") {
    out = quztest::run_process({"swaks", "--server", "127.0.0.1:" + std::to_string(port), "--timeout", "60",
                                "--to", "4670000001@sms.example.com", "--quit-after", "BANNER"},
                               "", 90)
              .out;
  } else {
    out = quztest::run_process(py("client", login()), "", 90).out;
  }
  EXPECT_NE(out.find(GetParam().refusal), std::string::npos) << out << all_logs();
}

// A client that sends requests and never reads their answers: what waits
// for it stays bounded (the server stops reading it), and quzd's resident
// memory stays within 50 MB of what it was before.
class Backpressure : public Listeners {};

TEST_P(Backpressure, AClientThatDoesNotReadIsHeldToABound)
{
  ASSERT_NO_FATAL_FAILURE(start("LOGINTIMEOUT=600\nIDLETIMEOUT=600\n"));
  bool ok = false;
  std::string out = real_client(&ok);
  ASSERT_TRUE(ok) << out;
  long before = rss();
  quztest::Background noread;
  std::vector<std::string> argv = py("noread", login());
  argv.insert(argv.end(), {"--bytes", std::to_string(100 << 20), "--timeout", "300"});
  ASSERT_TRUE(noread.start(argv));
  std::string line = noread.read_line(120);
  ASSERT_NE(line.find("\"ok\": true"), std::string::npos) << line;
  line = noread.read_line(240);
  ASSERT_NE(line.find("\"written\""), std::string::npos) << line;
  long after = rss();
  EXPECT_LT(after - before, 50 * 1024) << "before " << before << " kB, after " << after << " kB, " << line;
  // The reader-thread protocols share one road: on SMPP, the client that
  // still reads nothing is closed once a write has waited its deadline.
  if (std::string(GetParam().proto) == "smpp") {
    line = noread.read_line(240);
    EXPECT_NE(line.find("\"closed\""), std::string::npos) << line << all_logs();
  }
}

// One frame (line, head, body, mail) of 8 MB that never ends: refused and
// the connection closed without holding it, with the protocol's answer
// where it has one; memory comes back. OIS frames have a 16-bit length:
// there the frames are answered one by one and memory stays bounded.
class FrameLimits : public Listeners {};

TEST_P(FrameLimits, AnOversizedFrameIsRefused)
{
  std::string proto = GetParam().proto;
  // An SMTP connector without a size limit: the largest mail is the default's.
  ASSERT_NO_FATAL_FAILURE(
      start(std::string("LOGINTIMEOUT=600\nIDLETIMEOUT=600\n") + (proto == "smtp" ? "MAXMESSAGELENGTH=0\n" : "")));
  long before = rss();
  std::vector<std::string> argv = py("bigframe", login());
  quztest::ProcResult r = quztest::run_process(argv, "", 240);
  ASSERT_NE(r.out.find("\"type\": \"bigframe\""), std::string::npos) << r.out << r.err << all_logs();
  if (proto != "ois" && proto != "smtp") {
    EXPECT_NE(r.out.find("\"closed\": true"), std::string::npos) << r.out;
  }
  if (proto == "http") {
    EXPECT_NE(r.out.find("HTTP/1.1 413"), std::string::npos) << r.out;
  }
  if (proto == "smtp") {
    EXPECT_NE(r.out.find("552 Invalid message size"), std::string::npos) << r.out;
  }
  long after = rss();
  EXPECT_LT(after - before, 50 * 1024) << "before " << before << " kB, after " << after << " kB";
  bool ok = false;
  std::string out = real_client(&ok);
  EXPECT_TRUE(ok) << out << all_logs();
}

// A refresh closes every session, but a submission whose last bytes come
// only once the refresh asks the sessions to close is still taken and
// answered before its connection closes: unanswered, its client would send
// it again.
class RefreshAnswers : public Listeners {};

TEST_P(RefreshAnswers, ASubmissionUnderwayIsAnswered)
{
  loglevel = "DEBUG";
  ASSERT_NO_FATAL_FAILURE(start("LOGINTIMEOUT=600\nIDLETIMEOUT=600\n"));
  const std::string go = dir + "/go";
  std::vector<std::string> argv = py("split", login());
  argv.insert(argv.end(), {"--go", go});
  quztest::Background client;
  std::string line = start_hostile(client, argv);
  ASSERT_NE(line.find("\"split\""), std::string::npos) << line;
  quztest::ProcResult refreshed;
  std::thread refresh([&] { refreshed = quzd({"--refresh"}); });
  // The count of sessions still open follows the request to close them.
  bool asked = wait_for_log("connector_gentlecloseall: count=", 120);
  std::ofstream(go) << "go\n";
  line = client.read_line(90);
  refresh.join();
  ASSERT_TRUE(asked) << all_logs();
  EXPECT_EQ(refreshed.exit_code(), 0) << refreshed.out << refreshed.err;
  EXPECT_NE(line.find("\"ok\": true"), std::string::npos) << line << all_logs();
}

// One suite per behaviour, so that CTest runs them side by side.
std::string proto_name(const ::testing::TestParamInfo<Listener> &info) { return info.param.proto; }
INSTANTIATE_TEST_SUITE_P(Every, GiveWay, ::testing::ValuesIn(kListeners), proto_name);
INSTANTIATE_TEST_SUITE_P(Every, Refusals, ::testing::ValuesIn(kListeners), proto_name);
INSTANTIATE_TEST_SUITE_P(Every, Backpressure, ::testing::ValuesIn(kListeners), proto_name);
INSTANTIATE_TEST_SUITE_P(Every, FrameLimits, ::testing::ValuesIn(kListeners), proto_name);
INSTANTIATE_TEST_SUITE_P(Tls, GiveWay, ::testing::ValuesIn(kTlsListeners), proto_name);
INSTANTIATE_TEST_SUITE_P(Tls, Refusals, ::testing::ValuesIn(kTlsListeners), proto_name);
// The protocols whose session answers on the thread that reads.
INSTANTIATE_TEST_SUITE_P(Every, RefreshAnswers, ::testing::Values(kListeners[4], kListeners[6]), proto_name);

class HttpListener : public Listeners {};

// 100 clients that send their request heads one byte a second hold most
// of the 64 instances; a normal request is still answered.
TEST_P(HttpListener, SlowClientsDoNotKeepARequestOut)
{
  ASSERT_NO_FATAL_FAILURE(start("IDLETIMEOUT=600\n"));
  quztest::Background slow;
  std::string line = start_hostile(slow, py("slowloris", {"--count", "100", "--timeout", "300"}));
  ASSERT_NE(line.find("\"open\""), std::string::npos) << line;
  bool ok = false;
  std::string out = real_client(&ok);
  EXPECT_TRUE(ok) << out << all_logs();
}

// 200 clients that keep their connections open after one request each:
// every one hears an answer (the idle ones beyond the 64 instances give
// way, or a client is told 503), none is closed unanswered; then a new
// client is served.
TEST_P(HttpListener, KeptAliveConnectionsBeyondTheInstancesAreAnswered)
{
  ASSERT_NO_FATAL_FAILURE(start("IDLETIMEOUT=600\n"));
  quztest::Background keep;
  std::string line = start_hostile(
      keep, py("keepalive", {"--count", "200", "--timeout", "300", "--path",
                             "/bin/send?USERNAME=app1&PASSWORD=secret1&DESTADDR=4670000001&MESSAGE=hi"}));
  EXPECT_NE(line.find("\"unanswered\": 0"), std::string::npos) << line;
  bool ok = false;
  std::string out = real_client(&ok);
  EXPECT_TRUE(ok) << out << all_logs();
}

// MAX_REQUEST_BODY: a body above it is refused with 413 before it is read;
// one within it is served.
TEST_P(HttpListener, ABodyAboveTheLimitIsRefusedBeforeItIsRead)
{
  ASSERT_NO_FATAL_FAILURE(start("MAX_REQUEST_BODY=2000\n"));
  std::string url = "http://127.0.0.1:" + std::to_string(port) + "/bin/send";
  struct {
    int padding;
    int status;
  } cases[] = {{1500, 200}, {2500, 413}};
  for (const auto &c : cases) {
    std::string body = "USERNAME=app1&PASSWORD=secret1&DESTADDR=4670000001&MESSAGE=hi&PAD=" +
                       std::string(c.padding, 'a');
    quztest::CurlReply r = quztest::curl({"--data-binary", body, url}, 60);
    EXPECT_EQ(r.status, c.status) << c.padding << " " << r.body << r.err;
  }
}

INSTANTIATE_TEST_SUITE_P(Sample, HttpListener, ::testing::Values(kListeners[5]), proto_name);

} // namespace
