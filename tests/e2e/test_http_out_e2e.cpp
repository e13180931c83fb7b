// Outgoing HTTP connectors through quzd: curl submits to "/bin/send" of an
// incoming connector, routing sends each destination prefix to an outgoing
// HTTP connector of its own, and a provider in python3
// (tests/support/http_provider.py on http.server) reports every request
// it gets as a JSON line, its values parsed by urllib.parse, json and
// xml.etree, and answers as its script says. Batch documents are checked
// by xmllint --nonet.
#include <gtest/gtest.h>

#include <sys/ipc.h>
#include <sys/shm.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "answer_text.h"
#include "node_peer.h"
#include "ports.h"
#include "quzd_fixture.h"
#include "smpp_sample.h"
#include "subprocess.h"

namespace fs = std::filesystem;

namespace {

using quztest::count_of;
using quztest::read_file;
using quztest::urlencode;
const auto json_get = quztest::json_get_bytes;

// The text of the value tests: markup, URL and escape characters, a
// control character, a newline, Latin, Cyrillic and a character beyond
// the basic plane.
// What the connector's log says of a connection that could not be made.
const std::string kConnectFailed = "CONNECT ERR";

const std::string kHardText = "a \" \\ & = + < \x01 z\nn\xc3\xa9 \xd0\x96\xd0\xb8 \xf0\x9f\x98\x80";

class HttpOut : public quztest::QuzdTest {
protected:
  HttpOut() : QuzdTest(QUZD_BINARY, "http_out") {}
  int webport = 0;
  int pport = 0;
  quztest::Background provider;
  std::vector<std::string> seen; // the provider's request lines so far

  void SetUp() override
  {
    std::ofstream(dir + "/users") << "app1 secret1\nboss bosspw ADMIN\n";
    webport = quztest::free_port();
  }
  void TearDown() override
  {
    QuzdTest::TearDown();
    provider.stop();
  }

  /* The provider on a free port, or on port when it is not 0. */
  void start_provider(const std::string &script = "{}", int port = 0)
  {
    std::ofstream(dir + "/script.json") << script;
    pport = quztest::start_http_provider(provider, QUZ_SOURCE_DIR, dir + "/script.json", port);
  }

  /* An outgoing connector NAME to the provider's path /NAME, for messages
   * to destinations that begin with PREFIX. EXTRA comes before the
   * defaults, as the first line of a key is the one that counts: a test's
   * own IDLETIMEOUT or RETRYTIME replaces them. The reply is waited for
   * half a minute unless a test is about that wait: a provider on a busy
   * machine can take seconds. */
  std::string out_connector(const std::string &name, const std::string &protocol, const std::string &extra,
                            const std::string &address = "")
  {
    std::string addr = address.empty() ? "http://u1:p1@127.0.0.1:" + std::to_string(pport) + "/" + name : address;
    return "CONNECTOR " + name + " <\nPROTOCOL=" + protocol + "\nTYPE=OUTGOING\nADDRESS=" + addr + "\n" + extra +
           "\nINSTANCES=1\nRETRYTIME=1\nIDLETIMEOUT=30\n" +
           // A URL template converts by its own default (UTF-8); the others
           // are told to send UTF-8.
           (protocol == "HTTP-DYNAMIC" ? "" : "DEFAULT_CHARCODE_TEXT_OUT=UTF8\n") + ">\n";
  }

  void start_quzd(const std::string &connectors, const std::string &routing, const std::string &general = "",
                  int starts = 1)
  {
    std::string cfg = "SHMKEY=" + key_text() + "\nSPOOLDIR=" + dir + "/spool\nROUTING=routing\nBACKEND=LEVELDB\n" +
                      "LOGLEVEL=INFO\n" + general + "\nCONNECTOR web <\nPROTOCOL=HTTP\nTYPE=INCOMING\nADDRESS=127.0.0.1:" +
                      std::to_string(webport) + "\nINSTANCES=4\nUSERS=users\n>\n" + connectors;
    std::ofstream(dir + "/server.cfg") << cfg;
    std::ofstream(dir + "/routing") << routing;
    QuzdTest::start_quzd(starts);
  }

  /* Submits one message with curl; its id. */
  std::string submit(const std::string &dest, const std::string &text, const std::string &extra = "")
  {
    quztest::ProcResult r =
        quztest::run_process({"curl", "-sS", "--max-time", "60", "--data-binary",
                              "USERNAME=app1&PASSWORD=secret1&DESTADDR=" + dest + "&MESSAGE=" + urlencode(text) + extra,
                              "http://127.0.0.1:" + std::to_string(webport) + "/bin/send"},
                             "", 90);
    EXPECT_EQ(r.exit_code(), 0) << r.err;
    std::string id = r.out.substr(0, r.out.find('\n'));
    EXPECT_NE(r.out.find("\n0\nOK"), std::string::npos) << r.out;
    return id;
  }

  /* The next request the provider reports for path (requests to other
   * paths are kept for later); "" after timeout_s seconds. */
  std::string next_request(const std::string &path, int timeout_s = 60)
  {
    return quztest::next_provider_request(provider, seen, path, timeout_s);
  }

  std::string connector_log(const std::string &name) { return read_file(dir + "/log/connector." + name); }

  /* An administration request to the web connector; its body, "" when it
   * was not answered 200. */
  std::string admin(const std::string &path, bool post = false)
  {
    std::vector<std::string> argv = {"curl", "-sS", "--max-time", "60", "-u", "boss:bosspw", "-w", "\n%{http_code}"};
    if (post)
      argv.insert(argv.end(), {"-X", "POST"});
    argv.push_back("http://127.0.0.1:" + std::to_string(webport) + "/admin" + path);
    quztest::ProcResult r = quztest::run_process(argv, "", 90);
    size_t nl = r.out.rfind('\n');
    EXPECT_TRUE(nl != std::string::npos && r.out.substr(nl + 1) == "200") << path << ": " << r.out << r.err;
    return nl == std::string::npos ? "" : r.out.substr(0, nl);
  }

  /* Holds connector NAME while submit_all queues its messages there, and
   * lets it go once all COUNT are queued: the connector then finds them
   * all waiting, as a batch does when they come faster than the seconds
   * a batch waits for its last message, however slowly a busy machine
   * takes the submissions in. */
  void queue_while_held(const std::string &name, int count, const std::function<void()> &submit_all)
  {
    ASSERT_EQ(admin("/connector/" + name + "/hold", true), "{}");
    submit_all();
    std::string size;
    for (int i = 0; i < 600 && size != std::to_string(count); i++) {
      if (i > 0)
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
      size = json_get(admin("/queue/" + name), "str(d['queuesize'])");
    }
    ASSERT_EQ(size, std::to_string(count)) << connector_log(name);
    ASSERT_EQ(admin("/connector/" + name + "/unhold", true), "{}");
  }

  /* Waits for the event line that ends the message: SEND OK, or a SEND
   * ERR that carries the end time (a retried attempt has none). */
  bool wait_final(const std::string &name, const std::string &id, bool sent, int secs = 60)
  {
    for (int i = 0; i < secs * 10; i++) {
      std::stringstream ss(connector_log(name));
      for (std::string line; std::getline(ss, line);) {
        if (line.find(" 001:" + id + " ") == std::string::npos)
          continue;
        if (sent && line.find("SEND OK") != std::string::npos)
          return true;
        if (!sent && line.find("SEND ERR") != std::string::npos && line.find(" 095:") != std::string::npos)
          return true;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return false;
  }

  /* Waits until the connector's log holds text count times. */
  bool wait_log(const std::string &name, const std::string &text, size_t count = 1, int secs = 60)
  {
    for (int i = 0; i < secs * 10; i++) {
      if (count_of(connector_log(name), text) >= count)
        return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return false;
  }
};

// Each subprotocol end to end, with the serve loop and, for the two that
// can, with the session state machine: the provider's parsed values equal
// what was submitted.
TEST_F(HttpOut, SubprotocolsCarryTheSubmittedValues)
{
  start_provider();
  std::string conns = out_connector("plain", "HTTP", "") + out_connector("plaincsm", "HTTP", "CSM=1") +
                      out_connector("mobileway", "HTTP-MOBILEWAY", "") + out_connector("swapcom", "HTTP-SWAPCOM", "") +
                      out_connector("json", "HTTP-JSON", "");
  std::string dyn = "http://127.0.0.1:" + std::to_string(pport) + "/dyn?to={DESTADDR}&t={MESSAGE/utf8}&id={ID}";
  std::string dyncsm = "http://127.0.0.1:" + std::to_string(pport) + "/dyncsm?to={DESTADDR}&t={MESSAGE/utf8}";
  conns += out_connector("dyn", "HTTP-DYNAMIC", "", dyn) + out_connector("dyncsm", "HTTP-DYNAMIC", "CSM=1", dyncsm);
  start_quzd(conns, ">4610 plain\n>4611 plaincsm\n>4612 mobileway\n>4613 swapcom\n>4614 json\n>4615 dyn\n>4616 dyncsm\n");

  struct Case {
    std::string dest, path, expr; // expr: the text as the provider parsed it
  } cases[] = {
      {"46100001", "/plain", "d['form']['MESSAGE'][0]"},
      {"46110001", "/plaincsm", "d['form']['MESSAGE'][0]"},
      {"46130001", "/swapcom", "d['query']['Content'][0]"},
      {"46140001", "/json", "d['json']['message']"},
      {"46150001", "/dyn", "d['query']['t'][0]"},
      {"46160001", "/dyncsm", "d['query']['t'][0]"},
  };
  for (const Case &c : cases) {
    std::string id = submit(c.dest, kHardText, "&CHARCODE=UTF8");
    std::string req = next_request(c.path);
    ASSERT_FALSE(req.empty()) << c.path << "\n" << connector_log(c.path.substr(1));
    EXPECT_EQ(json_get(req, c.expr), kHardText) << c.path << " " << req;
    EXPECT_TRUE(wait_log(c.path.substr(1), id)) << connector_log(c.path.substr(1));
  }
  // The connector's credentials from its ADDRESS go with its requests.
  std::string id = submit("46100002", "creds");
  std::string req = next_request("/plain");
  EXPECT_EQ(json_get(req, "d['form']['USERNAME'][0]"), "u1") << req;
  EXPECT_EQ(json_get(req, "d['form']['PASSWORD'][0]"), "p1") << req;
  EXPECT_EQ(json_get(req, "d['form']['DESTADDR'][0]"), "46100002") << req;
  EXPECT_EQ(json_get(req, "str(len(d['form']['MESSAGE']))"), "1") << req;
  // Mobileway: a POST whose body carries the destination and the text.
  submit("46120001", "hello mobileway");
  req = next_request("/mobileway");
  EXPECT_EQ(json_get(req, "d['method']"), "POST") << req;
  EXPECT_NE(json_get(req, "d['raw']").find("List=46120001\n"), std::string::npos) << req;
  EXPECT_NE(json_get(req, "d['raw']").find("Text=hello mobileway\n"), std::string::npos) << req;
  EXPECT_EQ(json_get(req, "d['headers']['Authorization']"), "Basic dTE6cDE=") << req;
}

// How the reply decides: sent, failed for good, or retried; each case on
// a connector of its own whose provider path answers as scripted.
TEST_F(HttpOut, RepliesDecideTheOutcome)
{
  start_provider(R"({
    "/ok": [{"body": "ok"}],
    "/minus": [{"body": "-1 refused"}],
    "/busy": [{"status": 503, "body": "busy"}, {"body": "ok"}],
    "/gone": [{"status": 404, "body": "no"}],
    "/interim": [{"interim": true, "body": "ok"}],
    "/swap": [{"body": "Status=0\nStatus=12\n"}],
    "/swapnolf": [{"body": "Status=0\nStatus=12"}],
    "/swapok": [{"body": "Status=0"}],
    "/mway": [{"body": "Version=2.0\n<BODY>\n12\n"}],
    "/mwayok": [{"body": "<body>\n0\n"}],
    "/old": [{"http10": true, "body": "-1"}],
    "/hang": [{"hang": true}, {"body": "ok"}],
    "/reset": [{"reset": true}, {"body": "ok"}],
    "/big": [{"big": 20971520}],
    "/resp": [{"body": "id=77 accepted"}],
    "/csmok": [{"body": "ok"}],
    "/csmminus": [{"body": "-1"}],
    "/csmhang": [{"hang": true}, {"body": "ok"}],
    "/csmreset": [{"reset": true}, {"body": "ok"}]
  })");
  struct Case {
    std::string name, protocol, extra;
    int requests;      // requests the provider gets for the message
    bool sent;         // the message ends delivered
  } cases[] = {
      {"ok", "HTTP", "", 1, true},
      {"minus", "HTTP", "", 1, false},
      {"busy", "HTTP", "", 2, true},
      {"gone", "HTTP", "", 1, false},
      {"interim", "HTTP", "", 1, true},
      {"swap", "HTTP-SWAPCOM", "", 1, false},
      {"swapnolf", "HTTP-SWAPCOM", "", 1, false},
      {"swapok", "HTTP-SWAPCOM", "", 1, true},
      {"mway", "HTTP-MOBILEWAY", "", 1, false},
      {"mwayok", "HTTP-MOBILEWAY", "", 1, true},
      {"old", "HTTP", "", 1, false},
      {"hang", "HTTP", "IDLETIMEOUT=2", 1, false},
      {"reset", "HTTP", "", 2, true},
      {"big", "HTTP", "", 1, false},
      {"resp", "HTTP", "USE_RESPONSE=1", 1, true},
      {"csmminus", "HTTP", "CSM=1", 1, false},
      {"csmhang", "HTTP", "CSM=1\nIDLETIMEOUT=2", 1, false},
      {"csmok", "HTTP", "CSM=1", 1, true},
      {"csmreset", "HTTP", "CSM=1", 2, true},
  };
  std::string conns, routing;
  int n = 0;
  for (const Case &c : cases) {
    conns += out_connector(c.name, c.protocol, c.extra);
    routing += ">47" + std::to_string(10 + n++) + " " + c.name + "\n";
  }
  start_quzd(conns, routing);
  n = 0;
  for (const Case &c : cases) {
    std::string dest = "47" + std::to_string(10 + n++) + "0001";
    std::string id = submit(dest, "judge " + c.name);
    for (int i = 0; i < c.requests; i++)
      ASSERT_FALSE(next_request("/" + c.name).empty()) << c.name << " request " << i + 1 << "\n"
                                                       << connector_log(c.name);
    EXPECT_TRUE(wait_final(c.name, id, c.sent)) << c.name << "\n" << connector_log(c.name);
    if (c.name == "resp") {
      EXPECT_NE(connector_log(c.name).find("SEND OK (info=\"0 id=77 accepted\") 001:" + id + " "), std::string::npos)
          << connector_log(c.name);
    }
    EXPECT_EQ(count_of(connector_log(c.name), "SEND ERR"), (size_t)(c.sent ? c.requests - 1 : 1)) << c.name;
  }
}

// Keyword batches: MESSAGES_PER_REQUEST of one keyword in one POST, a
// lone keyword after its wait, per connector; the document is checked by
// xmllint and its values by xml.etree; the reply decides for every message.
TEST_F(HttpOut, KeywordBatches)
{
  start_provider(R"({"/bad": [{"body": "NOK something"}], "/empty": [{"body": ""}]})");
  std::string conns = out_connector("batch", "HTTP", "MESSAGES_PER_REQUEST=3") +
                      out_connector("two", "HTTP", "MESSAGES_PER_REQUEST=2") +
                      out_connector("other", "HTTP", "MESSAGES_PER_REQUEST=2") +
                      out_connector("bad", "HTTP", "MESSAGES_PER_REQUEST=2") +
                      out_connector("empty", "HTTP", "MESSAGES_PER_REQUEST=2");
  start_quzd(conns, ">4810 batch\n>4811 two\n>4812 other\n>4813 bad\n>4814 empty\n");

  // Three of A in one request; B alone (behind A) once it has waited.
  std::vector<std::string> ids;
  std::string b;
  ASSERT_NO_FATAL_FAILURE(queue_while_held("batch", 4, [&] {
    for (int i = 0; i < 3; i++)
      ids.push_back(submit("4810000" + std::to_string(i), i == 1 ? kHardText : "a" + std::to_string(i),
                           "&KEYWORD=A&CHARCODE=UTF8"));
    b = submit("48109999", "lone b", "&KEYWORD=B");
  }));
  std::string req = next_request("/batch");
  ASSERT_FALSE(req.empty()) << connector_log("batch");
  EXPECT_EQ(json_get(req, "d['method']"), "POST");
  EXPECT_EQ(json_get(req, "d['form']['Keyword'][0]"), "A") << req;
  EXPECT_EQ(json_get(req, "d['query']['UserID'][0]"), "u1") << req;
  EXPECT_EQ(json_get(req, "str(len(d['messages']))"), "3") << req;
  EXPECT_EQ(json_get(req, "d['messages'][0]['RECEIVER']"), "48100000") << req;
  // Markup, a newline and every script arrive as sent; the C0 control,
  // which XML cannot carry, is left out.
  std::string expected = kHardText;
  expected.erase(expected.find('\x01'), 1);
  EXPECT_EQ(json_get(req, "d['messages'][1]['SMS']"), expected) << req;
  std::ofstream(dir + "/batch.xml") << json_get(req, "d['xml']");
  quztest::ProcResult lint = quztest::run_process({"xmllint", "--nonet", "--noout", dir + "/batch.xml"});
  EXPECT_EQ(lint.exit_code(), 0) << lint.err << read_file(dir + "/batch.xml");
  std::string lone = next_request("/batch");
  ASSERT_FALSE(lone.empty()) << connector_log("batch");
  EXPECT_EQ(json_get(lone, "d['form']['Keyword'][0]"), "B") << lone;
  EXPECT_EQ(json_get(lone, "str(len(d['messages']))"), "1") << lone;
  for (const std::string &id : ids)
    EXPECT_TRUE(wait_final("batch", id, true)) << connector_log("batch");
  EXPECT_TRUE(wait_final("batch", b, true)) << connector_log("batch");

  // Five of one keyword in twos on one connector, three of the same
  // keyword on another: 2, 2 and 1 there, each connector only its own.
  ASSERT_NO_FATAL_FAILURE(queue_while_held("two", 5, [&] {
    for (int i = 0; i < 5; i++)
      submit("4811000" + std::to_string(i), "t" + std::to_string(i), "&KEYWORD=K");
  }));
  ASSERT_NO_FATAL_FAILURE(queue_while_held("other", 3, [&] {
    for (int i = 0; i < 3; i++)
      submit("4812000" + std::to_string(i), "o" + std::to_string(i), "&KEYWORD=K");
  }));
  std::vector<std::string> sizes;
  for (int i = 0; i < 3; i++) {
    std::string r = next_request("/two");
    ASSERT_FALSE(r.empty()) << connector_log("two");
    sizes.push_back(json_get(r, "str(len(d['messages']))"));
    EXPECT_EQ(json_get(r, "str(all(m['RECEIVER'].startswith('4811') for m in d['messages']))"), "True") << r;
  }
  EXPECT_EQ(sizes, (std::vector<std::string>{"2", "2", "1"}));
  for (int i = 0; i < 2; i++) {
    std::string r = next_request("/other");
    ASSERT_FALSE(r.empty()) << connector_log("other");
    EXPECT_EQ(json_get(r, "str(all(m['RECEIVER'].startswith('4812') for m in d['messages']))"), "True") << r;
  }

  // Messages without a keyword batch under the empty one; any other
  // answer than "ok" or nothing fails every message of the batch.
  std::string e1, e2;
  ASSERT_NO_FATAL_FAILURE(queue_while_held("bad", 2, [&] {
    e1 = submit("48130001", "x1");
    e2 = submit("48130002", "x2");
  }));
  req = next_request("/bad");
  EXPECT_EQ(json_get(req, "d['form']['Keyword'][0]"), "") << req;
  EXPECT_TRUE(wait_final("bad", e1, false)) << connector_log("bad");
  EXPECT_TRUE(wait_final("bad", e2, false)) << connector_log("bad");
  std::string f1, f2;
  ASSERT_NO_FATAL_FAILURE(queue_while_held("empty", 2, [&] {
    f1 = submit("48140001", "y1");
    f2 = submit("48140002", "y2");
  }));
  EXPECT_FALSE(next_request("/empty").empty());
  EXPECT_TRUE(wait_final("empty", f1, true)) << connector_log("empty");
  EXPECT_TRUE(wait_final("empty", f2, true)) << connector_log("empty");
}

// An entry with a DLRADDRESS goes there on a connection of its own that
// closes after it, without the connector's credentials, and its failure
// pauses nothing; a DLRADDRESS that is no http(s) URL or names a host
// outside HTTP_DLRADDRESS_HOSTS is refused. A provider's cookie with
// Expires and HttpOnly comes back on the next request.
TEST_F(HttpOut, EntryUrlsAndCookies)
{
  start_provider(R"({"/cook": [{"headers": {"Set-Cookie": "sid=abc123; Expires=Wed, 09 Jun 2038 10:18:14 GMT; HttpOnly; Path=/"}}]})");
  quztest::Background other;
  std::ofstream(dir + "/other.json") << R"({"/fails": [{"status": 503}]})";
  ASSERT_TRUE(other.start({"python3", std::string(QUZ_SOURCE_DIR) + "/tests/support/http_provider.py", dir + "/other.json"}));
  std::string first = other.read_line(60);
  int oport = std::stoi(json_get(first, "str(d['port'])"));
  std::string conns = out_connector("own", "HTTP", "RETRYTIME=300\nXAUTH=basic") + out_connector("cook", "HTTP", "");
  start_quzd(conns, ">4910 own\n>4911 cook\n", "HTTP_DLRADDRESS_HOSTS=127.0.0.1");

  const std::string elsewhere = "http://127.0.0.1:" + std::to_string(oport);
  std::string id = submit("49100001", "to the entry url", "&DLRADDRESS=" + urlencode(elsewhere + "/report?a=1"));
  std::string line;
  for (int i = 0; i < 60 && line.empty(); i++)
    line = other.read_line(1);
  ASSERT_FALSE(line.empty()) << connector_log("own");
  EXPECT_EQ(json_get(line, "d['target'].split('?')[0]"), "/report") << line;
  EXPECT_EQ(json_get(line, "str('USERNAME' in d.get('form', {}) or 'PASSWORD' in d.get('form', {}))"), "False") << line;
  EXPECT_EQ(json_get(line, "str('Authorization' in d['headers'])"), "False") << line;
  EXPECT_EQ(json_get(line, "d['headers'].get('Connection', '')"), "close") << line;
  EXPECT_TRUE(wait_final("own", id, true)) << connector_log("own");

  // A failing entry URL: the connector goes on at once with the next
  // message (a pause would hold it for RETRYTIME, 300 s).
  std::string failing = submit("49100002", "fails there", "&DLRADDRESS=" + urlencode(elsewhere + "/fails"));
  line.clear();
  for (int i = 0; i < 60 && line.empty(); i++)
    line = other.read_line(1);
  EXPECT_NE(line.find("/fails"), std::string::npos) << line;
  std::string next = submit("49100003", "to the connector");
  std::string req = next_request("/own");
  ASSERT_FALSE(req.empty()) << connector_log("own");
  EXPECT_EQ(json_get(req, "d['headers']['Authorization']"), "Basic dTE6cDE=") << req;
  EXPECT_TRUE(wait_final("own", next, true)) << connector_log("own");

  // Refused addresses end their messages without a request.
  std::string notweb = submit("49100004", "x", "&DLRADDRESS=" + urlencode("file:///etc/passwd"));
  EXPECT_TRUE(wait_final("own", notweb, false)) << connector_log("own");
  std::string outside = submit("49100005", "x", "&DLRADDRESS=" + urlencode("http://localhost:" + std::to_string(oport) + "/x"));
  EXPECT_TRUE(wait_final("own", outside, false)) << connector_log("own");
  (void)failing;

  submit("49110001", "first");
  req = next_request("/cook");
  EXPECT_EQ(json_get(req, "d['headers'].get('Cookie', '')"), "") << req;
  submit("49110002", "second");
  req = next_request("/cook");
  EXPECT_EQ(json_get(req, "__import__('http.cookies').cookies.SimpleCookie(d['headers'].get('Cookie', ''))['sid'].value"),
            "abc123")
      << req;
  other.stop();
}

// A URL taken from a message never receives a connector's credentials,
// also when it names the connector's own host and port: a receipt routed
// to the report connector "cb" goes to the submitter's DLRADDRESS, and
// messages with a DLRADDRESS reach it through a JSON and a Basic (XAUTH)
// connector; none of them carries USERNAME, PASSWORD or an Authorization.
// What goes to a connector's ADDRESS still carries them.
TEST_F(HttpOut, CredentialsNeverGoToAUrlFromAMessage)
{
  start_provider();
  quztest::Background centre;
  const int smscport = quztest::free_port();
  quztest::start_smpp_centre(centre, QUZ_SOURCE_DIR, smscport);
  const std::string own = "http://127.0.0.1:" + std::to_string(pport);
  const std::string creds = "USERNAME=cbuser\nPASSWORD=cbSecret9";
  std::string conns = "CONNECTOR smsc <\nPROTOCOL=SMPP\nTYPE=OUTGOING\nADDRESS=127.0.0.1:" + std::to_string(smscport) +
                      "\nINSTANCES=1\nUSERNAME=quz\nPASSWORD=changeme\n>\n" +
                      out_connector("cb", "HTTP", creds, own + "/cb") +
                      out_connector("cbjson", "HTTP-JSON", creds, own + "/cbjson") +
                      out_connector("cbx", "HTTP", creds + "\nXAUTH=basic", own + "/cbx");
  start_quzd(conns, ">4690 smsc\n>4691 cbjson\n>4692 cbx\n", "ROUTEDLR=cb");

  auto carries_credentials = [](const std::string &req) {
    return json_get(req, "str('Authorization' in d['headers'] or any(k.lower() in ('username', 'password') for k in "
                         "list(d.get('query', {})) + list(d.get('form', {})) + list(d.get('json') or {})))");
  };
  struct Case {
    std::string dest, path; // the message's destination, the path of its DLRADDRESS
  } cases[] = {
      {"46900001", "/receipt"}, // the receipt of a message to the centre, through cb
      {"46910001", "/viajson"},
      {"46920001", "/viabasic"},
  };
  for (const Case &c : cases)
    submit(c.dest, "x", "&DLR=1&DLRADDRESS=" + urlencode(own + c.path + "?a=1"));
  for (const Case &c : cases) {
    std::string req = next_request(c.path, 120);
    ASSERT_FALSE(req.empty()) << c.path << "\n" << all_logs();
    EXPECT_EQ(carries_credentials(req), "False") << c.path << " " << req;
    EXPECT_EQ(req.find("cbSecret9"), std::string::npos) << c.path << " " << req;
  }
  // The connectors' own endpoints get their credentials.
  submit("46910002", "to the provider");
  submit("46920002", "to the provider");
  std::string viajson = next_request("/cbjson");
  EXPECT_EQ(json_get(viajson, "d['json']['password']"), "cbSecret9") << viajson;
  std::string viabasic = next_request("/cbx");
  EXPECT_EQ(json_get(viabasic, "d['headers']['Authorization']"), "Basic Y2J1c2VyOmNiU2VjcmV0OQ==") << viabasic;
  centre.stop();
}

// A batch whose connection cannot be made stays in its queue and is free
// for the next try: it is tried again after each failure, and once the
// provider is there every message arrives. (A queue left marked as being sent
// after a failed connect would never be sent again.)
TEST_F(HttpOut, BatchSentAfterFailedConnects)
{
  pport = quztest::free_port(); // nobody listens there yet
  start_quzd(out_connector("late", "HTTP", "MESSAGES_PER_REQUEST=3"), ">5110 late\n");
  std::vector<std::string> ids;
  for (int i = 0; i < 3; i++)
    ids.push_back(submit("5110000" + std::to_string(i), "late " + std::to_string(i), "&KEYWORD=A"));
  ASSERT_TRUE(wait_log("late", kConnectFailed, 2, 120)) << connector_log("late");
  start_provider("{}", pport);
  // Entries that reach the connector more than a batch's age (3 s) apart
  // leave in separate batches, which a loaded machine may cause: each
  // arrives once, in a batch of its keyword.
  std::multiset<std::string> receivers;
  while (receivers.size() < 3) {
    std::string req = next_request("/late", 120);
    ASSERT_FALSE(req.empty()) << connector_log("late");
    EXPECT_EQ(json_get(req, "d['form']['Keyword'][0]"), "A") << req;
    std::istringstream in(json_get(req, "' '.join(m['RECEIVER'] for m in d['messages'])"));
    for (std::string r; in >> r;)
      receivers.insert(r);
  }
  EXPECT_EQ(receivers, (std::multiset<std::string>{"51100000", "51100001", "51100002"}));
  for (const std::string &id : ids)
    EXPECT_TRUE(wait_final("late", id, true)) << connector_log("late");
}

// quzd killed hard with messages waiting in keyword queues and a batch
// request in flight: after the restart every acknowledged message arrives.
TEST_F(HttpOut, AcknowledgedMessagesSurviveAKill)
{
  start_provider(R"({"/dur": [{"hang": true}, {"body": "ok"}]})");
  std::string conns = out_connector("dur", "HTTP", "MESSAGES_PER_REQUEST=3\nIDLETIMEOUT=120");
  start_quzd(conns, ">5010 dur\n");
  std::vector<std::string> dests;
  for (int i = 0; i < 3; i++)
    dests.push_back("5010000" + std::to_string(i));
  for (const std::string &d : dests)
    submit(d, "in flight", "&KEYWORD=A");
  ASSERT_FALSE(next_request("/dur").empty()) << connector_log("dur"); // held by the provider
  for (int i = 0; i < 2; i++) {
    dests.push_back("5010100" + std::to_string(i));
    submit(dests.back(), "waiting", "&KEYWORD=B");
  }
  kill(quzd_pid, SIGKILL);
  server.stop();
  int id = shmget(key, 0, 0);
  if (id >= 0)
    shmctl(id, IPC_RMID, nullptr);
  start_quzd(conns, ">5010 dur\n", "", 2);
  std::set<std::string> arrived;
  while (arrived.size() < dests.size()) {
    std::string r = next_request("/dur");
    ASSERT_FALSE(r.empty()) << "arrived " << arrived.size() << "\n" << connector_log("dur");
    std::string list = json_get(r, "' '.join(m['RECEIVER'] for m in d['messages'])");
    std::stringstream ss(list);
    for (std::string d; ss >> d;)
      arrived.insert(d);
  }
  for (const std::string &d : dests)
    EXPECT_EQ(arrived.count(d), 1u) << d;
}

// HLR lookups through quzd: the npm "smpp" application submits on the SMPP
// sample, routing sends to an outgoing HTTP-SYNIVERSEHLR connector whose
// ADDRESS is a URL template, and the provider answers each lookup with a
// '|'-separated reply. The reply's id becomes the report's keyword, its
// status the report's (the table below), and the application gets the
// report as its receipt.
TEST(HttpOutHlr, LookupRepliesBecomeReceipts)
{
  // An unknown state is no final report: the application gets it when
  // it asked for intermediate ones too (registered_delivery 0x11).
  struct Case {
    std::string hlrstatus, stat, err; // the reply's status; the receipt's stat and err
    std::string registered_delivery = "1";
  } cases[] = {
      {"0", "DELIVRD", "000"}, {"3", "UNDELIV", "009"}, {"31", "UNDELIV", "009"},
      {"5", "REJECTD", "000"}, {"9", "UNDELIV", "001"}, {"77", "UNKNOWN", "000", "17"},
      // A status that is no number says nothing about the subscriber.
      {"abc", "UNKNOWN", "000", "17"}, {"N/A", "UNKNOWN", "000", "17"},
  };
  std::string script = "{\"/hlr\": [";
  for (size_t i = 0; i < std::size(cases); i++)
    script += std::string(i > 0 ? ", " : "") + "{\"body\": \"" + cases[i].hlrstatus + "|text|hlr-" +
              std::to_string(i + 1) + "|4670123456|4670||msc" + std::to_string(i + 1) + "|240|0" +
              std::to_string(i + 1) + "\"}";
  script += "]}";
  quztest::TempDir tmp;
  std::ofstream(tmp.path() + "/script.json") << script;
  quztest::Background provider;
  ASSERT_TRUE(provider.start({"python3", std::string(QUZ_SOURCE_DIR) + "/tests/support/http_provider.py",
                              tmp.path() + "/script.json"}));
  std::string first = provider.read_line(60);
  ASSERT_NE(first.find("\"port\": "), std::string::npos) << first;
  const std::string pport = std::to_string(std::stoi(json_get(first, "str(d['port'])")));

  quztest::SmppSample sample(QUZ_SOURCE_DIR, QUZD_BINARY);
  int appsport = quztest::free_port();
  sample.configure(appsport, quztest::free_port());
  sample.edit("routing", "apps smsc", "apps hlr");
  sample.append("server.cfg", "CONNECTOR hlr <\nPROTOCOL=HTTP-SYNIVERSEHLR\nTYPE=OUTGOING\nINSTANCES=1\n"
                              "ADDRESS=http://127.0.0.1:" +
                                  pport + "/hlr?msisdn={DESTADDR}&id={ID}\n>\n");
  ASSERT_TRUE(sample.start()) << sample.log();
  const std::string js = quztest::smpp_node_script(QUZ_SOURCE_DIR, "smpp_e2e.js");
  for (const Case &c : cases) {
    quztest::ProcResult app = quztest::run_process({"node", js, "app", "--port", std::to_string(appsport), "--user",
                                                    "app1", "--password", "secret1", "--wait-receipt", "--timeout",
                                                    "60", "--registered-delivery", c.registered_delivery},
                                                   "", 90);
    EXPECT_EQ(app.exit_code(), 0) << c.hlrstatus << "\n" << app.out << app.err << sample.log();
    std::string id = quztest::json_field(app.out, "submit_sm_resp", "id");
    ASSERT_FALSE(id.empty()) << app.out;
    std::string receipt = quztest::json_field(app.out, "deliver_sm", "text");
    EXPECT_NE(receipt.find("id:" + id + " "), std::string::npos) << c.hlrstatus << " " << receipt;
    EXPECT_NE(receipt.find("stat:" + c.stat + " "), std::string::npos) << c.hlrstatus << " " << receipt;
    EXPECT_NE(receipt.find("err:" + c.err + " "), std::string::npos) << c.hlrstatus << " " << receipt;
    // The lookup itself: the template filled with the destination and
    // the message's id.
    std::string req = provider.read_line(120);
    EXPECT_EQ(json_get(req, "d['path']"), "/hlr") << req;
    EXPECT_EQ(json_get(req, "d['query']['msisdn'][0]"), "4670123456") << req;
    EXPECT_EQ(json_get(req, "d['query']['id'][0]"), id) << req;
  }
  sample.stop();
  provider.stop();
}

} // namespace
