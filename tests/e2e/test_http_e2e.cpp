// Submissions over HTTP through quzd: the sample configuration in etc/http
// is started with its ports moved to free ones, curl and python3 are the
// applications, and a node message centre (npm "smpp") behind the outgoing
// SMPP connector reports every submit_sm it gets. Answers are read by the
// tools that would read them in the field: python3's json module and
// xmllint --nonet.
#include <gtest/gtest.h>

#include <sys/ipc.h>
#include <sys/shm.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "answer_text.h"
#include "hex.h"
#include "mariadb_server.h"
#include "node_peer.h"
#include "ports.h"
#include "quzd_fixture.h"
#include "subprocess.h"
#include "text_cat.h"

namespace fs = std::filesystem;

namespace {

using quztest::count_of;
using quztest::hex;
using quztest::json_get;
using quztest::read_file;
const auto replace = quztest::replace_once;

std::string python_client() { return std::string(QUZ_SOURCE_DIR) + "/tests/support/http_client.py"; }

class HttpThroughQuzd : public quztest::QuzdTest {
protected:
  HttpThroughQuzd() : QuzdTest(QUZD_BINARY, "http_e2e") {}
  int webport = 0, smscport = 0;
  quztest::Background centre;
  std::string centre_out;

  void SetUp() override
  {
    for (const char *name : {"routing", "users"})
      fs::copy_file(std::string(QUZ_SOURCE_DIR) + "/etc/http/" + name, dir + "/" + name);
    webport = quztest::free_port();
    smscport = quztest::free_port();
  }
  void TearDown() override
  {
    QuzdTest::TearDown();
    centre.stop();
  }

  /* The sample with its key and ports moved, the spool in the test's
   * directory, and extra lines for the web connector and the general
   * section. */
  void configure(const std::string &web_extra = "", const std::string &general_extra = "")
  {
    std::string cfg = read_file(std::string(QUZ_SOURCE_DIR) + "/etc/http/server.cfg");
    replace(cfg, "SHMKEY=0x51a5e1d2", "SHMKEY=" + key_text());
    replace(cfg, "ADDRESS=127.0.0.1:8080", "ADDRESS=127.0.0.1:" + std::to_string(webport) + "\n" + web_extra);
    replace(cfg, "ADDRESS=127.0.0.1:2775", "ADDRESS=127.0.0.1:" + std::to_string(smscport));
    cfg = "SPOOLDIR=" + dir + "/spool\n" + general_extra + "\n" + cfg;
    std::ofstream(dir + "/server.cfg") << cfg;
  }

  void start_centre() { quztest::start_smpp_centre(centre, QUZ_SOURCE_DIR, smscport); }

  /* Reads the centre's lines until want submissions arrived, or until
   * none arrived for 120 s: a busy machine delivers slowly, a stuck
   * server not at all. Counts line by line, as the record grows long. */
  size_t centre_submits(size_t want)
  {
    size_t have = count_of(centre_out, "\"submit_sm\"");
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    while (have < want && std::chrono::steady_clock::now() < end) {
      std::string line = centre.read_line(5);
      if (line.empty())
        continue;
      centre_out += line + "\n";
      size_t n = count_of(line, "\"submit_sm\"");
      if (n > 0) {
        have += n;
        end = std::chrono::steady_clock::now() + std::chrono::seconds(120);
      }
    }
    return have;
  }

  std::string url(const std::string &path) const { return "http://127.0.0.1:" + std::to_string(webport) + path; }

  /* curl with the status code on a last line of its own. */
  quztest::ProcResult curl(std::vector<std::string> args)
  {
    std::vector<std::string> argv = {"curl", "-sS", "--max-time", "60", "-w", "\n%{http_code}"};
    argv.insert(argv.end(), args.begin(), args.end());
    return quztest::run_process(argv, "", 90);
  }
  static std::string status_of(const quztest::ProcResult &r)
  {
    size_t nl = r.out.rfind('\n');
    return nl == std::string::npos ? r.out : r.out.substr(nl + 1);
  }
  static std::string body_of(const quztest::ProcResult &r)
  {
    size_t nl = r.out.rfind('\n');
    return nl == std::string::npos ? "" : r.out.substr(0, nl);
  }

  quztest::ProcResult python(std::vector<std::string> args, int timeout = 180)
  {
    std::vector<std::string> argv = {"python3", python_client()};
    argv.insert(argv.end(), args.begin(), args.end());
    return quztest::run_process(argv, "", timeout);
  }
  /* quzd at LOGLEVEL DEBUG and a client that writes first (a request
   * line and more) on one connection; once an instance has read that
   * request line and a refresh is asking the sessions to close, the client
   * writes rest and reads until the connection closes. *out: what it read
   * (as raw prints). The refresh has ended when this returns. */
  void refresh_between(const std::string &first, const std::string &rest, std::string *out)
  {
    std::string cfg = read_file(dir + "/server.cfg");
    replace(cfg, "LOGLEVEL=INFO", "LOGLEVEL=DEBUG");
    std::ofstream(dir + "/server.cfg") << cfg;
    start_centre();
    start_quzd();
    const std::string gofile = dir + "/go";
    quztest::Background client;
    ASSERT_TRUE(
        client.start({"python3", python_client(), "split", std::to_string(webport), hex(first), hex(rest), gofile}));
    ASSERT_EQ(json_get(client.read_line(60), "d['sent']"), "1");
    // An instance has the connection and has read the request line (it
    // parses its path): one that took it only after the refresh would
    // serve it as any other, and a request line read after the refresh's
    // abort leaves the rest of the head five seconds instead of the
    // usual half minute, which a busy machine can take to start the
    // refresh and write the rest.
    ASSERT_TRUE(wait_for_log("Incoming connection from 127.0.0.1", 120)) << all_logs();
    ASSERT_TRUE(wait_for_log("url_create: Parsing `/bin/send'", 120)) << all_logs();
    quztest::ProcResult refreshed;
    std::thread refresh([&] { refreshed = quzd({"--refresh"}); });
    // The count of sessions still open follows the request to close them.
    bool asked = wait_for_log("connector_gentlecloseall: count=", 120);
    std::ofstream(gofile) << "go\n";
    *out = client.read_line(90);
    refresh.join();
    ASSERT_TRUE(asked) << all_logs();
    EXPECT_EQ(refreshed.exit_code(), 0) << refreshed.out << refreshed.err;
  }

  std::string raw(const std::string &bytes, bool shut = false)
  {
    std::vector<std::string> args = {"raw", std::to_string(webport), hex(bytes)};
    if (shut)
      args.push_back("--shut");
    quztest::ProcResult r = python(args);
    EXPECT_EQ(r.exit_code(), 0) << r.err;
    return r.out;
  }
};

const char kLogin[] = "USERNAME=app1&PASSWORD=secret1";

// Two recipients, each with its own id and result line, in request order;
// both reach the centre.
TEST_F(HttpThroughQuzd, TextAnswerOneLinePerRecipientAndDelivery)
{
  configure();
  start_centre();
  start_quzd();
  quztest::ProcResult r =
      curl({url(std::string("/bin/send?") + kLogin + "&DESTADDR=4670000001&DESTADDR=4670000002&MESSAGE=hello+there")});
  ASSERT_EQ(status_of(r), "200") << r.out << r.err;
  std::string body = body_of(r);
  std::vector<std::string> lines;
  std::stringstream ss(body);
  for (std::string line; std::getline(ss, line);)
    lines.push_back(line);
  ASSERT_EQ(lines.size(), 6u) << body;
  EXPECT_NE(lines[0], "-1");
  EXPECT_NE(lines[0], lines[3]);
  EXPECT_EQ(lines[1], "0");
  EXPECT_EQ(lines[2], "OK\r");
  EXPECT_EQ(lines[4], "0");
  ASSERT_EQ(centre_submits(2), 2u) << centre_out;
  EXPECT_NE(centre_out.find("\"dest\":\"4670000001\""), std::string::npos) << centre_out;
  EXPECT_NE(centre_out.find("\"dest\":\"4670000002\""), std::string::npos) << centre_out;
  EXPECT_EQ(count_of(centre_out, "\"text\":\"hello there\""), 2u) << centre_out;
}

// An accepted and a refused recipient whose address holds markup
// characters, a control character and é: status 500, the connection kept,
// and each answer form valid for its reader.
TEST_F(HttpThroughQuzd, AnswersStayValidForEveryFormat)
{
  configure("VALID_DESTADDR_IN=[0-9]+");
  start_centre();
  start_quzd();
  const std::string bad = "x%3C%26%22%01%C3%A9";
  const std::string query = std::string(kLogin) + "&DESTADDR=4670000001&DESTADDR=" + bad + "&MESSAGE=hi";
  const std::string expected_text = "Receiver (DESTADDR) x<&\"\xc3\xa9 not allowed, rejected";

  quztest::ProcResult text = curl({url("/bin/send?" + query)});
  EXPECT_EQ(status_of(text), "500");
  EXPECT_NE(body_of(text).find("\n8\nReceiver (DESTADDR) x<&\"\x01\xc3\xa9 not allowed, rejected\r\n"),
            std::string::npos)
      << body_of(text);

  quztest::ProcResult json = curl({url("/bin/send.json?" + query)});
  EXPECT_EQ(status_of(json), "500");
  std::string jbody = body_of(json);
  EXPECT_EQ(json_get(jbody, "d['results'][0]['status']"), "0") << jbody;
  EXPECT_EQ(json_get(jbody, "d['results'][0]['statustext']"), "OK");
  EXPECT_EQ(json_get(jbody, "d['results'][1]['status']"), "8");
  EXPECT_EQ(json_get(jbody, "d['results'][1]['statustext'].replace(chr(1),'')"), expected_text) << jbody;
  EXPECT_EQ(json_get(jbody, "str(chr(1) in d['results'][1]['statustext'])"), "True") << jbody;

  quztest::ProcResult xml = curl({url("/bin/send.xml?" + query)});
  EXPECT_EQ(status_of(xml), "500");
  std::string path = dir + "/answer.xml";
  std::ofstream(path) << body_of(xml);
  quztest::ProcResult lint = quztest::run_process(
      {"sh", "-c", "xmllint --nonet --xpath 'string(//result[2]/statustext)' '" + path + "' && echo END"});
  EXPECT_EQ(lint.exit_code(), 0) << lint.err << body_of(xml);
  EXPECT_EQ(lint.out, expected_text + "\nEND\n") << body_of(xml);
  quztest::ProcResult status = quztest::run_process({"xmllint", "--nonet", "--xpath", "string(//result[1]/status)", path});
  EXPECT_EQ(status.out, "0\n");

  // Every recipient refused: 200, one result each, and the end of the
  // connection (curl reports it did not keep it).
  quztest::ProcResult none = curl({"-v", url("/bin/send?" + std::string(kLogin) + "&DESTADDR=a&DESTADDR=b&MESSAGE=x")});
  EXPECT_EQ(status_of(none), "200");
  EXPECT_EQ(count_of(body_of(none), "\n8\nReceiver (DESTADDR) "), 2u) << none.out;
  EXPECT_NE(none.err.find("Connection: close"), std::string::npos) << none.err;
  ASSERT_EQ(centre_submits(3), 3u) << centre_out;
}

// Refusals of the request as a whole, and what never reaches a log.
TEST_F(HttpThroughQuzd, RefusalsAndSecrets)
{
  configure("LOGLEVEL=DEBUG2\nLOGPDU=1", "LOGLEVEL=DEBUG2");
  start_centre();
  start_quzd();
  struct Case {
    std::vector<std::string> args;
    std::string status, body;
  } cases[] = {
      {{url("/bin/send?USERNAME=app1&PASSWORD=wrongpw77&DESTADDR=1&MESSAGE=x")}, "401", "-1\n3\nLogin failed\r\n"},
      {{url("/bin/send")}, "200", "-1\n2\nMandatory parameters are missing\r\n"},
      {{url(std::string("/bin/send?") + kLogin + "&MESSAGE=x")}, "200", "-1\n8\nRecipient (DESTADDR) is missing\r\n"},
      {{url(std::string("/bin/send?") + kLogin + "&DESTADDR=1&UDH=" + std::string(282, 'A') + "&MESSAGE=x")},
       "200",
       "-1\n15\nInconsistent UDH values:" + std::string(282, 'A') + "\r\n"},
      {{"-H", "Content-Type: application/json", "--data-binary", "{\"USERNAME\": \"app1\", broken", url("/bin/send")},
       "200",
       "-1\n2\nMandatory parameters are missing\r\n"},
      {{url(std::string("/bin/send?") + kLogin + "&DESTADDR=1&MSGTYPE=5&ORIGID=77&MESSAGESTATE=DELIVERED")},
       "200",
       "-1\n10\nInjecting delivery report not allowed\r\n"},
      {{url("/nothing/here")}, "404", ""},
      {{url("/parlayx.json")}, "404", ""},
  };
  for (const Case &c : cases) {
    quztest::ProcResult r = curl(c.args);
    EXPECT_EQ(status_of(r), c.status) << c.args.back() << r.err;
    EXPECT_EQ(body_of(r), c.body) << c.args.back();
  }
  // A JSON submission with a password: accepted, and neither password
  // appears in any log or PDU line.
  quztest::ProcResult ok = curl({"-H", "Content-Type: application/json", "--data-binary",
                                 "{\"username\": \"app1\", \"password\": \"secret1\", \"destaddr\": \"46701\", "
                                 "\"message\": \"h\\u00e9\"}",
                                 url("/bin/send")});
  EXPECT_EQ(status_of(ok), "200");
  EXPECT_NE(body_of(ok).find("\n0\nOK\r\n"), std::string::npos) << ok.out;
  ASSERT_EQ(centre_submits(1), 1u);
  EXPECT_NE(centre_out.find("\"text\":\"h\xc3\xa9\""), std::string::npos) << centre_out;
  std::string logs = all_logs();
  EXPECT_NE(logs.find("PATH:/bin/send?USERNAME=app1&PASSWORD=***"), std::string::npos);
  for (const char *secret : {"wrongpw77", "secret1"}) {
    size_t at = logs.find(secret);
    EXPECT_EQ(at, std::string::npos) << logs.substr(at > 300 ? at - 300 : 0, 400);
  }
}

// Input that must not be processed: each answered, the connection closed.
TEST_F(HttpThroughQuzd, BadInputIsAnsweredAndCloses)
{
  configure();
  start_centre();
  start_quzd();
  const std::string host = "Host: x\r\n";
  struct Case {
    std::string name, bytes;
    bool shut;
    int status;
  } cases[] = {
      {"long request line", "GET /bin/send?" + std::string(5000, 'a') + " HTTP/1.1\r\n" + host + "\r\n", false, 414},
      {"Content-Length -1", "POST /bin/send HTTP/1.1\r\n" + host + "Content-Length: -1\r\n\r\n", false, 400},
      {"Content-Length 20 MB", "POST /bin/send HTTP/1.1\r\n" + host + "Content-Length: 20971520\r\n\r\n", false, 413},
      {"malformed chunk",
       "POST /bin/send HTTP/1.1\r\n" + host + "Transfer-Encoding: chunked\r\n\r\nzz\r\nabc\r\n0\r\n\r\n", false, 400},
      {"body cut short",
       "POST /bin/send HTTP/1.1\r\n" + host + "Content-Length: 200\r\n\r\n" + std::string(kLogin) +
           "&DESTADDR=1&MESSAGE=x",
       true, 400},
      {"no Host", "GET /bin/send?" + std::string(kLogin) + "&DESTADDR=1&MESSAGE=x HTTP/1.1\r\n\r\n", false, 400},
      {"HEAD", "HEAD /bin/send HTTP/1.1\r\n" + host + "\r\n", false, 501},
      {"PUT", "PUT /bin/send HTTP/1.1\r\n" + host + "\r\n", false, 501},
  };
  for (const Case &c : cases) {
    std::string out = raw(c.bytes, c.shut);
    EXPECT_EQ(json_get(out, "d['statuses']"), quztest::cat("[", c.status, "]")) << c.name << ": " << out;
    EXPECT_EQ(json_get(out, "str(d['closed'])"), "True") << c.name << ": " << out;
  }
  // Nothing of the above was submitted; "%zz" stays as typed; two
  // requests in one write are answered in order.
  std::string get1 = "GET /bin/send?" + std::string(kLogin) + "&DESTADDR=1&MESSAGE=a%zzb HTTP/1.1\r\n" + host + "\r\n";
  std::string get2 = "GET /bin/send?" + std::string(kLogin) + "&DESTADDR=2&MESSAGE=second HTTP/1.1\r\n" + host +
                     "Connection: close\r\n\r\n";
  std::string out = raw(get1 + get2);
  EXPECT_EQ(json_get(out, "d['statuses']"), "[200, 200]") << out;
  ASSERT_EQ(centre_submits(2), 2u) << centre_out;
  size_t first = centre_out.find("\"dest\":\"1\"");
  size_t second = centre_out.find("\"dest\":\"2\"");
  EXPECT_NE(centre_out.find("\"text\":\"a%zzb\""), std::string::npos) << centre_out;
  EXPECT_LT(first, second) << centre_out;
  EXPECT_EQ(count_of(centre_out, "\"submit_sm\""), 2u) << centre_out;
}

// A refresh closes every session, but a request already under way is read
// to its end, queued and answered before its connection closes: here the
// head is cut after its request line, and its last line comes only once
// the refresh is asking the sessions to close.
TEST_F(HttpThroughQuzd, RequestUnderwayIsAnsweredThroughARefresh)
{
  configure();
  std::string out;
  ASSERT_NO_FATAL_FAILURE(refresh_between(
      "GET /bin/send?" + std::string(kLogin) + "&DESTADDR=4670000005&MESSAGE=underway HTTP/1.1\r\nHost: x\r\n", "\r\n",
      &out));
  EXPECT_EQ(json_get(out, "d['statuses']"), "[200]") << out;
  EXPECT_EQ(json_get(out, "str(d['closed'])"), "True") << out;
  EXPECT_NE(out.find("Connection: close"), std::string::npos) << out;
  EXPECT_EQ(json_get(out, "str('\\n0\\nOK' in d['body'])"), "True") << out;
  ASSERT_EQ(centre_submits(1), 1u) << centre_out;
  EXPECT_NE(centre_out.find("\"text\":\"underway\""), std::string::npos) << centre_out;
}

// A head a refresh finds under way keeps the time it had for its rest
// (half a minute from its request line). When the rest never comes, the
// client hears 408 and nothing of the head is taken, though its request line and the fields that came would parse
// into a whole HTTP/1.0 submission.
TEST_F(HttpThroughQuzd, HeadThatNeverEndsThroughARefreshIsAnswered408)
{
  configure();
  // The client then only reads: the answer comes when the head's time is
  // up.
  std::string out;
  ASSERT_NO_FATAL_FAILURE(refresh_between(
      "GET /bin/send?" + std::string(kLogin) + "&DESTADDR=4670000006&MESSAGE=cut HTTP/1.0\r\nHost: x\r\n", "", &out));
  EXPECT_EQ(json_get(out, "d['statuses']"), "[408]") << out;
  EXPECT_EQ(json_get(out, "str(d['closed'])"), "True") << out;
  // A whole request after it is sent, and it is the only one.
  quztest::ProcResult r = curl({url(std::string("/bin/send?") + kLogin + "&DESTADDR=4670000007&MESSAGE=after")});
  EXPECT_EQ(status_of(r), "200") << r.out << r.err;
  ASSERT_EQ(centre_submits(1), 1u) << centre_out;
  EXPECT_NE(centre_out.find("\"text\":\"after\""), std::string::npos) << centre_out;
  EXPECT_EQ(centre_out.find("\"text\":\"cut\""), std::string::npos) << centre_out;
}

// A message text arrives as it was typed or is refused: text that is not
// what its CHARCODE says, and an address that is not UTF-8, is answered
// 400 naming the parameter and sends nothing; a '%' without two
// hexadecimal digits after it stays a '%'.
TEST_F(HttpThroughQuzd, MessageTextArrivesAsTypedOrIsRefused)
{
  configure();
  start_centre();
  start_quzd();
  const std::string send = std::string("/bin/send?") + kLogin + "&DESTADDR=4670000001";
  struct Refused {
    std::string query, text;
  } refused[] = {
      {"&CHARCODE=UTF8&MESSAGE=%C3%28abc", "MESSAGE is not valid UTF-8"},
      {"&CHARCODE=UTF-8&MESSAGE=abc%C3", "MESSAGE is not valid UTF-8"},          // cut short
      {"&CHARCODE=UTF8&MESSAGE=%ED%A0%80", "MESSAGE is not valid UTF-8"},        // a surrogate
      {"&CHARCODE=UTF8&MESSAGE=%C0%AF", "MESSAGE is not valid UTF-8"},           // overlong
      {"&CHARCODE=UCS2&MESSAGE=004100", "MESSAGE is not valid UCS-2 (odd number of octets)"},
      {"&CHARCODE=UCS2&MESSAGE=123", "MESSAGE is not valid hexadecimal"},   // an odd digit
      {"&CHARCODE=8BIT&MESSAGE=41zz", "MESSAGE is not valid hexadecimal"},  // no digits
  };
  for (const Refused &c : refused) {
    quztest::ProcResult r = curl({url(send + c.query)});
    EXPECT_EQ(status_of(r), "400") << c.query << " " << r.out;
    EXPECT_EQ(body_of(r), "-1\n11\n" + c.text + "\r\n") << c.query;
  }
  // An address that is not UTF-8 is refused the same way, naming the
  // parameter, and none of the request's recipients gets the message: a
  // sender would reach the centre cut ("4670"), a recipient garbled.
  struct BadAddress {
    std::vector<std::string> args;
    std::string body;
  } bad_addresses[] = {
      {{url(send + "&SOURCEADDR=4670%E91234&MESSAGE=from")}, "-1\n9\nSOURCEADDR is not valid UTF-8\r\n"},
      {{url(send + "&DESTADDR=4670%E9000001&MESSAGE=to")}, "-1\n8\nDESTADDR is not valid UTF-8\r\n"},
      {{"-H", "Content-Type: application/json", "--data-binary",
        std::string("{\"username\": \"app1\", \"password\": \"secret1\", \"destaddr\": \"4670\xe9") + "000001\", "
        "\"message\": \"json\"}",
        url("/bin/send")},
       "-1\n8\nDESTADDR is not valid UTF-8\r\n"},
  };
  for (const BadAddress &c : bad_addresses) {
    quztest::ProcResult r = curl(c.args);
    EXPECT_EQ(status_of(r), "400") << c.args.back() << " " << r.out;
    EXPECT_EQ(body_of(r), c.body) << c.args.back();
  }
  struct Accepted {
    std::string query, text; // as sent, as the centre reads it
  } accepted[] = {
      {"&MESSAGE=50%ZZ+and+100%", "50%ZZ and 100%"},
      {"&CHARCODE=UTF8&MESSAGE=h%C3%A9+%F0%9F%98%80+x%4", "h\xc3\xa9 \xf0\x9f\x98\x80 x%4"},
  };
  for (const Accepted &c : accepted) {
    quztest::ProcResult r = curl({url(send + c.query)});
    EXPECT_EQ(status_of(r), "200") << c.query << " " << r.out;
    EXPECT_NE(body_of(r).find("\n0\nOK\r\n"), std::string::npos) << c.query << " " << r.out;
  }
  ASSERT_EQ(centre_submits(std::size(accepted)), std::size(accepted)) << centre_out;
  for (const Accepted &c : accepted)
    EXPECT_EQ(count_of(centre_out, "\"text\":\"" + c.text + "\""), 1u) << c.text << "\n" << centre_out;
  // The refused ones, sent first, would have arrived first.
  EXPECT_EQ(count_of(centre_out, "\"submit_sm\""), std::size(accepted)) << centre_out;
}

// The sample as it ships: a report asked for with a report URL reaches
// that URL (a python3 http.server here) through the connector "reports",
// with the message's id and its status; a text longer than the message
// centre's LONGMESSAGE parts never reaches the centre, its report says it
// failed and why (18), and the connector's event log has the REJECT.
TEST_F(HttpThroughQuzd, SampleDeliversReportsToTheirUrl)
{
  quztest::Background receiver;
  std::ofstream(dir + "/script.json") << "{}";
  const int rport = quztest::start_http_provider(receiver, QUZ_SOURCE_DIR, dir + "/script.json");
  std::vector<std::string> seen;
  configure();
  start_centre();
  start_quzd();
  const std::string report_url = "http://127.0.0.1:" + std::to_string(rport) + "/cb?app=7";
  struct Case {
    std::string text, status, error; // the message; its report's STATUS and MESSAGE_ERROR
  } cases[] = {
      {"hello", "1", ""},
      {std::string(2000, 'x'), "3", "18"}, // failed: too long for the centre
  };
  std::vector<std::string> ids;
  for (const Case &c : cases) {
    quztest::ProcResult r =
        curl({"--data-binary", std::string(kLogin) + "&DESTADDR=4670000001&MESSAGE=" + c.text +
                                   "&DLRADDRESS=" + quztest::urlencode(report_url),
              url("/bin/send")});
    ASSERT_EQ(status_of(r), "200") << r.out;
    ASSERT_NE(body_of(r).find("\n0\nOK\r\n"), std::string::npos) << r.out;
    ids.push_back(body_of(r).substr(0, body_of(r).find('\n')));
  }
  std::map<std::string, std::string> status_of_id, error_of_id;
  for (size_t i = 0; i < std::size(cases); i++) {
    std::string req = quztest::next_provider_request(receiver, seen, "/cb", 120);
    ASSERT_FALSE(req.empty()) << all_logs();
    EXPECT_EQ(json_get(req, "d['query']['app'][0]"), "7") << req;
    const std::string params = "(d.get('form') or d['query'])";
    EXPECT_EQ(json_get(req, params + "['MSGTYPE'][0]"), "5") << req;
    const std::string id = json_get(req, params + "['DLRID'][0]");
    status_of_id[id] = json_get(req, params + "['STATUS'][0]");
    error_of_id[id] = json_get(req, params + ".get('MESSAGE_ERROR', [''])[0]");
    EXPECT_EQ(req.find("PASSWORD"), std::string::npos) << req;
  }
  for (size_t i = 0; i < std::size(cases); i++) {
    EXPECT_EQ(status_of_id[ids[i]], cases[i].status) << "report of " << ids[i] << ": " << all_logs();
    EXPECT_EQ(error_of_id[ids[i]], cases[i].error) << "report of " << ids[i];
  }
  // Only the short message reached the centre.
  ASSERT_EQ(centre_submits(1), 1u) << centre_out;
  EXPECT_EQ(count_of(centre_out, "\"submit_sm\""), 1u) << centre_out;
  EXPECT_NE(centre_out.find("\"text\":\"hello\""), std::string::npos) << centre_out;
  std::string events = read_file(dir + "/log/connector.smsc");
  bool rejected = false;
  std::stringstream ss(events);
  for (std::string line; std::getline(ss, line);)
    rejected = rejected || (line.find("REJECT") != std::string::npos && line.find("001:" + ids[1] + " ") != std::string::npos);
  EXPECT_TRUE(rejected) << events;
  receiver.stop();
}

// The administration of the sample with curl: Basic credentials log in on
// the connector whose submissions carry USERNAME and PASSWORD, a user
// sees the connectors, and a state change wants POST and the right.
TEST_F(HttpThroughQuzd, SampleAdministrationWithCurl)
{
  configure();
  start_centre();
  start_quzd();
  quztest::ProcResult list = curl({"-u", "app1:secret1", url("/admin/connectors")});
  EXPECT_EQ(status_of(list), "200") << list.out;
  EXPECT_EQ(json_get(body_of(list), "','.join(c['name'] for c in d['list'])"), "provider,reports,smsc,web") << list.out;
  quztest::ProcResult sent = curl({url(std::string("/bin/send?") + kLogin + "&DESTADDR=4670000001&MESSAGE=hi")});
  EXPECT_NE(body_of(sent).find("\n0\nOK\r\n"), std::string::npos) << sent.out;
  EXPECT_EQ(status_of(curl({"-u", "app1:secret1", url("/admin/connector/smsc/hold")})), "405");
  EXPECT_EQ(status_of(curl({"-X", "POST", "-u", "app1:secret1", url("/admin/connector/smsc/hold")})), "401");
  EXPECT_EQ(status_of(curl({"-u", "app1:wrong", url("/admin/connectors")})), "401");
  ASSERT_EQ(centre_submits(1), 1u) << centre_out;
}

// A thousand recipients in one POST: a thousand results, a thousand
// messages at the centre.
TEST_F(HttpThroughQuzd, ThousandRecipientsInOnePost)
{
  configure();
  start_centre();
  start_quzd();
  std::string body = std::string(kLogin) + "&MESSAGE=many";
  for (int i = 0; i < 1000; i++)
    body += "&DESTADDR=46" + std::to_string(100000 + i);
  std::string path = dir + "/body";
  std::ofstream(path) << body;
  quztest::ProcResult r = python({"post", std::to_string(webport), "/bin/send.json",
                                  "application/x-www-form-urlencoded", path});
  ASSERT_EQ(r.exit_code(), 0) << r.err;
  EXPECT_EQ(json_get(r.out, "d['status']"), "200");
  EXPECT_EQ(json_get(r.out, "len([x for x in json.loads(d['body'])['results'] if x['status']=='0'])"), "1000");
  EXPECT_EQ(json_get(r.out, "len(set(x['msgid'] for x in json.loads(d['body'])['results']))"), "1000");
  EXPECT_EQ(centre_submits(1000), 1000u);
}

// Load on kept-alive connections: one connection, many clients, and a
// stalled client that holds up nobody.
TEST_F(HttpThroughQuzd, KeptAliveConnectionsUnderLoad)
{
  configure();
  start_centre();
  start_quzd();
  const std::string port = std::to_string(webport);
  quztest::ProcResult one = python({"keepalive", port, "1000", std::string(kLogin) + "&DESTADDR=461&MESSAGE=k"});
  ASSERT_EQ(one.exit_code(), 0) << one.err;
  EXPECT_EQ(json_get(one.out, "d['ok']"), "1000") << one.out;
  EXPECT_EQ(json_get(one.out, "d['statuses']"), "[200]");
  quztest::ProcResult many = python({"parallel", port, "64", "200", std::string(kLogin) + "&DESTADDR=462"}, 280);
  ASSERT_EQ(many.exit_code(), 0) << many.err;
  EXPECT_EQ(json_get(many.out, "d['ok']"), "12800") << many.out;
  EXPECT_EQ(json_get(many.out, "d['failed']"), "0") << many.out;
  quztest::ProcResult stalled = python({"stall", port, std::string(kLogin) + "&DESTADDR=463&MESSAGE=s"});
  EXPECT_EQ(json_get(stalled.out, "d['status']"), "200") << stalled.out << stalled.err;
  EXPECT_EQ(json_get(stalled.out, "str(d['ok'])"), "True") << stalled.out;
  EXPECT_EQ(centre_submits(1000 + 12800 + 1), 13801u);
}

// Untrusted X-Forwarded-For is ignored; a full queue answers 503.
TEST_F(HttpThroughQuzd, ForwardedForAndQueueLimit)
{
  configure("LOGLEVEL=DEBUG", "MAXTOTALQUEUESIZE=3");
  // No centre: everything stays queued.
  start_quzd();
  const std::string q = std::string("/bin/send?") + kLogin + "&DESTADDR=461&MESSAGE=q";
  quztest::ProcResult first = curl({"-H", "X-Forwarded-For: 203.0.113.9", url(q)});
  EXPECT_EQ(status_of(first), "200");
  EXPECT_TRUE(wait_for_log("X-Forwarded-For from a peer that is no trusted proxy ignored", 30));
  // The total is recounted once a second: submit until it is seen.
  std::string last;
  auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (last != "503" && std::chrono::steady_clock::now() < end)
    last = status_of(curl({url(q)}));
  EXPECT_EQ(last, "503");
  quztest::ProcResult busy = curl({url(q)});
  EXPECT_EQ(body_of(busy), "-1\n17\nServer busy\r\n");
}

// The same submission over TLS (SSL=1 with a key and certificate the test
// makes), curl checking nothing but the answer.
TEST_F(HttpThroughQuzd, SubmissionOverHttps)
{
  quztest::ProcResult key = quztest::run_process(
      {"sh", "-c",
       "cd '" + dir + "' && openssl req -x509 -newkey rsa:2048 -nodes -keyout k.pem -out c.pem -subj /CN=localhost "
       "-days 2 2>/dev/null && cat c.pem k.pem > server.pem"});
  ASSERT_EQ(key.exit_code(), 0) << key.err;
  configure("SSL=1\nSSL_KEYFILE=" + dir + "/server.pem");
  start_centre();
  start_quzd();
  quztest::ProcResult r = curl({"-k", "https://127.0.0.1:" + std::to_string(webport) + "/bin/send.json?" + kLogin +
                                "&DESTADDR=4670000009&MESSAGE=over+tls"});
  ASSERT_EQ(status_of(r), "200") << r.out << r.err;
  EXPECT_EQ(json_get(body_of(r), "d['results'][0]['statustext']"), "OK") << r.out;
  ASSERT_EQ(centre_submits(1), 1u);
  EXPECT_NE(centre_out.find("\"text\":\"over tls\""), std::string::npos) << centre_out;
}

// Acknowledged means kept: the centre is down while 2,000 submissions are
// answered, quzd is killed hard, and after a restart with the centre up
// every one of them arrives.
TEST_F(HttpThroughQuzd, AcknowledgedSubmissionsSurviveKill)
{
  configure();
  start_quzd();
  quztest::ProcResult sent =
      python({"keepalive", std::to_string(webport), "2000", std::string(kLogin) + "&DESTADDR=469&MESSAGE=durable"});
  ASSERT_EQ(sent.exit_code(), 0) << sent.err;
  ASSERT_EQ(json_get(sent.out, "d['ok']"), "2000") << sent.out;
  ASSERT_EQ(kill(quzd_pid, SIGKILL), 0);
  server.stop();
  remove_segment();
  start_centre();
  start_quzd(2);
  EXPECT_EQ(centre_submits(2000), 2000u);
  EXPECT_EQ(count_of(centre_out, "\"text\":\"durable\""), 2000u);
}

// Users from a database profile with their balances: a user without
// credit is answered 402 with code 16 and nothing is sent; a user with
// credit is served. The database is a throwaway mariadbd.
TEST_F(HttpThroughQuzd, OutOfCreditsIsAnswered402)
{
  quztest::MariaDbServer &db = quztest::shared_mariadb();
  ASSERT_TRUE(db.running()) << db.error();
  const std::string prefix = "hc" + std::to_string(getpid()) + "_";
  for (const std::string &sql :
       {"CREATE TABLE " + prefix + "quzsystem (keyname VARCHAR(64), value VARCHAR(255))",
        "INSERT INTO " + prefix + "quzsystem VALUES ('quzschema', '46')",
        quztest::quzuser_table_sql(prefix),
        "CREATE TABLE " + prefix +
            "quzuseraccess (userid INT, connector VARCHAR(255), ipaddress INT UNSIGNED, ipwidth INT, ipstr VARCHAR(80))",
        "INSERT INTO " + prefix + "quzuser (username, password, charge_balance) VALUES ('rich', 'pw1', 1.00)",
        "INSERT INTO " + prefix + "quzuser (username, password, charge_balance) VALUES ('broke', 'pw2', 0)",
        "INSERT INTO " + prefix + "quzuseraccess (userid, connector, ipaddress, ipwidth) SELECT userid, '*', 0, 0 FROM " +
            prefix + "quzuser"}) {
    int err = 0;
    db.query(sql, &err);
    ASSERT_EQ(err, 0) << sql;
  }
  configure("USERDB_FORCE=main", "TABLE_PREFIX=" + prefix + "\nDBPROFILE=main\nDEFAULT_CHARGE=0.05\nDB main <\nTYPE=MYSQL\n"
                                 "HOST=127.0.0.1\nPORT=" + std::to_string(db.port()) +
                                 "\nUSERNAME=quz\nPASSWORD=quzpass\nDBNAME=quz\n>\n");
  start_centre();
  start_quzd();
  quztest::ProcResult broke = curl({url("/bin/send?USERNAME=broke&PASSWORD=pw2&DESTADDR=4670000001&MESSAGE=no")});
  EXPECT_EQ(status_of(broke), "402") << broke.out << broke.err << all_logs();
  EXPECT_EQ(body_of(broke), "-1\n16\nOut of credits\r\n") << broke.out;
  quztest::ProcResult rich = curl({url("/bin/send?USERNAME=rich&PASSWORD=pw1&DESTADDR=4670000002&MESSAGE=paid")});
  ASSERT_EQ(status_of(rich), "200") << rich.out << all_logs();
  EXPECT_NE(body_of(rich).find("\n0\nOK\r"), std::string::npos) << rich.out;
  ASSERT_EQ(centre_submits(1), 1u) << centre_out;
  EXPECT_NE(centre_out.find("\"text\":\"paid\""), std::string::npos) << centre_out;
  EXPECT_EQ(centre_out.find("\"text\":\"no\""), std::string::npos) << centre_out;
  // The sent message is charged to its user (flushed once a second).
  std::string balance;
  for (int i = 0; i < 300 && (balance = db.value("SELECT charge_balance FROM " + prefix +
                                                 "quzuser WHERE username='rich'")) == "1.0000";
       i++)
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(balance, "0.9500");
  EXPECT_EQ(db.value("SELECT charge_balance FROM " + prefix + "quzuser WHERE username='broke'"), "0.0000");
}

} // namespace
