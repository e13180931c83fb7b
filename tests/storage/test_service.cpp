// HTTP/JSON services and the queue-entry store over one, against a small
// message-store service in Python's http.server on loopback: store, next,
// remove and queue size with the bodies the service really receives,
// failover to the second address, answers that are broken, too large or
// incomplete, a hanging service, an instance told to terminate, and what
// the service log shows of credentials and secret options.
#include <gtest/gtest.h>

#include "connector.h"
#include "dynconf3.h"
#include "log_capture.h"
#include "ports.h"
#include "qe_db.h"
#include "queues.h"
#include "queuetype.h"
#include "service.h"
#include "subprocess.h"
#include "temp_config.h"
#include "xlog.h"

#include <json-parser/json.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace {

const char kServer[] = R"PY(
import http.server, json, sys, time, urllib.parse

queues = {}

class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = 'HTTP/1.1'

    def log_message(self, *args):
        pass

    def answer(self, code, body):
        self.send_response(code)
        self.send_header('Content-Length', str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def do_GET(self):
        self.handle_any(b'')

    def do_POST(self):
        length = int(self.headers.get('Content-Length') or 0)
        self.handle_any(self.rfile.read(length))

    def handle_any(self, body):
        url = urllib.parse.urlsplit(self.path)
        path = url.path
        print(json.dumps({'m': self.command, 'p': self.path, 'b': body.decode('latin-1'),
                          'auth': self.headers.get('Authorization') or '',
                          'ctype': self.headers.get('Content-Type') or ''}), flush=True)
        mode = ''
        for prefix in ('/broken', '/noid', '/big', '/badnum', '/missing', '/hang', '/alt', '/bigid',
                       '/extra'):
            if path.startswith(prefix + '/'):
                mode, path = prefix, path[len(prefix):]
        if mode == '/missing':
            return self.answer(404, b'no such service')
        if mode == '/hang':
            time.sleep(12)
            return self.answer(200, b'')
        if path == '/qe/store':
            try:
                req = json.loads(body)
                queues.setdefault(req['connector'], []).append(req['qe'])
            except Exception as e:
                return self.answer(400, str(e).encode())
            return self.answer(200, b'')
        if path == '/qe/next':
            if mode == '/broken':
                return self.answer(200, b'{"ID": "1", ')
            if mode == '/noid':
                return self.answer(200, b'{"DESTADDR": "4912345"}')
            if mode == '/badnum':
                return self.answer(200, b'{"ID": "5", "retry_offset": "x1"}')
            if mode == '/bigid':
                return self.answer(200, b'{"ID": 1000000000000042, "PRIORITY": 3}')
            if mode == '/extra':
                return self.answer(200, b'{"NOSUCHKEY": "x", "ID": "7", "DESTADDR": [1], "retry_offset": 2}')
            if mode == '/big':
                return self.answer(200, b'{"ID": "6", "MESSAGE": "' + b'a' * (2 << 20) + b'"}')
            req = json.loads(body)
            q = queues.get(req['connector'], [])
            if not q:
                return self.answer(200, b'')
            return self.answer(200, json.dumps(q.pop(0)).encode())
        if path == '/qe/remove':
            return self.answer(200, b'{}')
        if path == '/qe/queuesize':
            if mode == '/broken':
                return self.answer(200, b'many')
            name = urllib.parse.parse_qs(url.query).get('connector', [''])[0]
            return self.answer(200, str(len(queues.get(name, []))).encode())
        self.answer(404, b'')

class Server(http.server.ThreadingHTTPServer):
    def handle_error(self, request, client_address):
        pass  # the client cuts off answers that are too large

server = Server(('127.0.0.1', 0), Handler)
print(server.server_address[1], flush=True)
server.serve_forever()
)PY";

// One request as the service saw it.
struct Seen {
  std::string method, path, body, auth, ctype;
};

class Service : public ::testing::Test {
protected:
  static void SetUpTestSuite()
  {
    yrp_init_options();
    signal(SIGPIPE, SIG_IGN);
  }

  void SetUp() override
  {
    ASSERT_FALSE(quztest::find_program("python3").empty()) << "python3 plays the service";
    ASSERT_TRUE(peer_.start({"python3", dir_.write("service.py", kServer)}));
    port_ = peer_.read_line();
    ASSERT_FALSE(port_.empty()) << "the Python service did not start";
    dynconf3_init();
    services_init();
    connector_init();
    c_ = connector_create("out one&two");
  }

  void TearDown() override
  {
    qe_db_setbackend(BACKEND_TC);
    services_stop_all();
    services_cleanup();
    connector_free(c_);
    dynconf3_destroy();
  }

  std::string base() const { return "http://127.0.0.1:" + port_; }

  // Creates (or refreshes) the services of a configuration text.
  void configure(const std::string &sections)
  {
    dynconf3_t *conf = config_.build(sections);
    ASSERT_NE(conf, nullptr) << sections;
    EXPECT_EQ(services_create_all(conf), 0);
    dynconf3_discard(conf);
  }

  service_t *with_url(const std::string &name, const std::string &url, int instances = 1)
  {
    configure("SERVICE " + name + " <\nURL=" + url + "\nINSTANCES=" + std::to_string(instances) +
              "\n>\n");
    return service_find(name.c_str());
  }

  Seen seen(int timeout_s = 30)
  {
    std::string line = peer_.read_line(timeout_s);
    Seen s;
    json_value *v = json_parse(line.c_str(), line.size());
    EXPECT_NE(v, nullptr) << "no request reached the service";
    if (v == nullptr)
      return s;
    for (unsigned i = 0; i < v->u.object.length; i++) {
      std::string name = v->u.object.values[i].name;
      std::string text(v->u.object.values[i].value->u.string.ptr,
                       v->u.object.values[i].value->u.string.length);
      (name == "m" ? s.method : name == "p" ? s.path : name == "b" ? s.body
                              : name == "auth" ? s.auth : s.ctype) = text;
    }
    json_value_free(v);
    return s;
  }

  QE *next(const char *user = "")
  {
    qe_match_t m{};
    vbuf_init0(&m.username);
    vbuf_append(&m.username, user);
    m.cc = c_->dummychild;
    QE *qe = qe_db_next(&m);
    vbuf_freeptr(&m.username);
    return qe;
  }

  quztest::TempDir dir_;
  quztest::Background peer_;
  quztest::TempConfig config_;
  std::string port_;
  connector_t *c_ = nullptr;
};

QE *make_entry(const char *id)
{
  QE *qe = qe_create_at(1700000000);
  qe_option_add(qe, YRP_KEY_ID, id);
  qe_option_add(qe, YRP_KEY_DESTADDR, "4915112345");
  qe_option_add(qe, YRP_KEY_MESSAGE, "say \"hi\"\n");
  qe_option_add(qe, YRP_KEY_XUSERNAME, "alice");
  qe->retry_offset = 3;
  qe->holduntil.tv_sec = 1700000100;
  return qe;
}

} // namespace

// Store two entries, ask the queue size (the name URL-encoded), fetch one
// back with its options, retry offset and hold time, remove it, and find
// the queue one shorter; an empty queue gives no entry.
TEST_F(Service, StoreNextRemoveAndQueueSize)
{
  qe_db_use_service(with_url("qs", base() + "/"));
  ASSERT_EQ(qe_db_queue_internally(), 0);

  QE *qe = make_entry("1001");
  EXPECT_EQ(qe_db_save(c_, qe, nullptr), 0);
  Seen s = seen();
  EXPECT_EQ(s.method, "POST");
  EXPECT_EQ(s.path, "/qe/store");
  EXPECT_EQ(s.ctype, "application/json");
  EXPECT_EQ(s.body.rfind("{\"qe\": {\"retry_offset\": \"3\", \"hold_until\": \"1700000100\", ", 0), 0u)
      << s.body;
  EXPECT_NE(s.body.find("\"ID\": \"1001\""), std::string::npos) << s.body;
  EXPECT_NE(s.body.find("\"MESSAGE\": \"say \\\"hi\\\"\\n\""), std::string::npos) << s.body;
  EXPECT_EQ(s.body.substr(s.body.size() - 31), "\"}, \"connector\": \"out one&two\"}") << s.body;
  EXPECT_EQ(qe_db_release(qe), 0); // frees it: the service holds the entry now

  // 8-bit and binary texts come back byte for byte.
  const char binary[] = {'\xe9', '\0', '\x01', '\xff', 'a'};
  qe = make_entry("1002");
  qe_option_replace2(qe, YRP_KEY_MESSAGE, binary, sizeof binary);
  EXPECT_EQ(qe_db_save(c_, qe, nullptr), 0);
  s = seen();
  EXPECT_NE(s.body.find("\"MESSAGE\": \"\\u00E9\\u0000\\u0001\\u00FF"), std::string::npos)
      << s.body;
  qe_db_release(qe);

  EXPECT_EQ(qe_db_queuesize(c_), 2);
  s = seen();
  EXPECT_EQ(s.method, "GET");
  EXPECT_EQ(s.path, "/qe/queuesize?connector=out+one%26two");

  QE *got = next("bob");
  ASSERT_NE(got, nullptr);
  s = seen();
  EXPECT_EQ(s.path, "/qe/next");
  EXPECT_EQ(s.body, "{\"connector\": \"out one&two\", \"username\": \"bob\"}");
  EXPECT_STREQ(qe_option_get(got, YRP_KEY_ID), "1001");
  EXPECT_STREQ(qe_option_get(got, YRP_KEY_DESTADDR), "4915112345");
  EXPECT_STREQ(qe_option_get(got, YRP_KEY_MESSAGE), "say \"hi\"\n");
  EXPECT_EQ(got->retry_offset, 3);
  EXPECT_EQ(got->holduntil.tv_sec, 1700000100);
  EXPECT_EQ(got->flags & QE_FLAG_FETCHED, QE_FLAG_FETCHED);
  EXPECT_STREQ(qe_fetched_for(got), "out one&two");

  EXPECT_EQ(qe_db_remove(got, 0), 0);
  s = seen();
  EXPECT_EQ(s.path, "/qe/remove");
  EXPECT_EQ(s.body, "{\"qeid\": \"1001\", \"connector\": \"out one&two\", \"username\": \"alice\"}");
  qe_service_release(got);

  EXPECT_EQ(qe_db_queuesize(c_), 1);
  seen();
  QE *second = next();
  ASSERT_NE(second, nullptr);
  EXPECT_EQ(seen().body, "{\"connector\": \"out one&two\"}") << "no user, no member";
  int len = 0;
  const char *msg = qe_option_get2(second, YRP_KEY_MESSAGE, &len);
  EXPECT_EQ(std::string(msg, len), std::string(binary, sizeof binary));
  qe_service_release(second);
  EXPECT_EQ(next(), nullptr) << "an empty answer is no entry";
  seen();
}

// Entries flagged never to be stored (they carry a session's password) are
// not posted, neither through the front nor directly.
TEST_F(Service, NeverStoredEntriesAreNotPosted)
{
  qe_db_use_service(with_url("qs", base()));
  QE *qe = make_entry("2001");
  qe->flags |= QE_FLAG_NOSTORE;
  EXPECT_EQ(qe_db_save(c_, qe, nullptr), 0);
  EXPECT_EQ(qe_service_save(c_, qe, nullptr), 0);
  qe_free0(qe);
  EXPECT_EQ(qe_db_queuesize(c_), 0);
  EXPECT_EQ(seen().path, "/qe/queuesize?connector=out+one%26two")
      << "the first request the service saw must be the queue size";
}

// The first address refuses the connection: the request goes to the
// second. A failed store (an error status) reports 14.
TEST_F(Service, FailoverToTheSecondAddressAndFailedStore)
{
  std::string dead = "http://127.0.0.1:" + std::to_string(quztest::free_port()) + "/";
  qe_db_use_service(with_url("qs", "|" + dead + "|" + base() + "//|"));
  QE *qe = make_entry("3001");
  EXPECT_EQ(qe_db_save(c_, qe, nullptr), 0);
  EXPECT_EQ(seen().path, "/qe/store") << "one slash between address and action";
  qe_free0(qe);

  // An error status fails the request (and pauses the address, so the
  // store that follows is not even sent).
  qe_db_use_service(with_url("gone", base() + "/missing"));
  EXPECT_EQ(service_perform(service_find("gone"), nullptr, "/qe/next", nullptr, nullptr, nullptr),
            -404);
  seen();
  qe = make_entry("3002");
  EXPECT_EQ(qe_db_save(c_, qe, nullptr), 14);
  qe_free0(qe);

  qe_db_use_service(with_url("none", dead));
  qe = make_entry("3003");
  EXPECT_EQ(qe_db_save(c_, qe, nullptr), 14);
  qe_free0(qe);
}

// Answers that do not parse, lack the entry's id, carry a bad number or
// exceed the size limit give no entry; a queue size that is no number
// gives 0. Each is logged as a warning.
TEST_F(Service, BrokenAnswersGiveNothing)
{
  struct {
    const char *prefix;
    const char *logged;
  } cases[] = {
      {"/broken", "answer of service is not JSON"},
      {"/noid", "lacks the member `ID'"},
      {"/badnum", "member `retry_offset' of service answer is not a number"},
      {"/big", "CURL_CODE:23"},
  };
  for (const auto &c : cases) {
    qe_db_use_service(with_url(std::string("svc") + (c.prefix + 1), base() + c.prefix));
    QE *qe = nullptr;
    auto logged = quztest::captured([&] { qe = next(); });
    EXPECT_EQ(qe, nullptr) << c.prefix;
    qe_free0(qe);
    bool found = false;
    for (const auto &l : logged)
      found |= l.find(c.logged) != std::string::npos;
    EXPECT_TRUE(found) << c.prefix << ": expected a warning with " << c.logged;
    seen();
  }
  qe_db_use_service(with_url("svcbroken", base() + "/broken"));
  EXPECT_EQ(qe_db_queuesize(c_), 0);
  seen();
}

// Integer values: an id beyond an int is kept whole; unknown names and
// values of other types are skipped, the rest of the entry is taken.
TEST_F(Service, AnswersThatGiveAnEntry)
{
  qe_db_use_service(with_url("bigid", base() + "/bigid"));
  QE *qe = next();
  ASSERT_NE(qe, nullptr);
  EXPECT_STREQ(qe_option_get(qe, YRP_KEY_ID), "1000000000000042");
  EXPECT_EQ(qe_option_getint(qe, YRP_KEY_PRIORITY, -1), 3);
  qe_free0(qe);
  seen();

  qe_db_use_service(with_url("extra", base() + "/extra"));
  qe = next();
  ASSERT_NE(qe, nullptr);
  EXPECT_STREQ(qe_option_get(qe, YRP_KEY_ID), "7");
  EXPECT_EQ(qe_option_get(qe, YRP_KEY_DESTADDR), nullptr);
  EXPECT_EQ(qe->retry_offset, 2);
  qe_free0(qe);
  seen();
}

// A service that does not answer ends by the transfer time-out; a request
// made for an instance told to terminate is aborted.
TEST_F(Service, HangingServiceTimesOutAndTerminationAborts)
{
  service_t *s = with_url("slow", base() + "/hang");
  EXPECT_EQ(service_perform(s, nullptr, "/qe/next", nullptr, nullptr, nullptr), 28);
  seen();
  // A fresh service: the time-out paused the address of the first.
  s = with_url("slow2", base() + "/hang");
  cc_setflags(c_->dummychild, CCF_TERMINATE);
  EXPECT_EQ(service_perform(s, c_->dummychild, "/qe/next", nullptr, nullptr, nullptr), 42);
}

// A refresh that changes URL sends the next request to the new address;
// after the services are stopped nothing is sent.
TEST_F(Service, RefreshReplacesTheAddressAndStopEndsRequests)
{
  service_t *s = with_url("qs", base());
  EXPECT_EQ(service_perform(s, nullptr, "/qe/queuesize", nullptr, nullptr, nullptr), 0);
  EXPECT_EQ(seen().path, "/qe/queuesize");
  EXPECT_EQ(with_url("qs", base() + "/alt", 2), s) << "refreshed in place";
  vbuf_t answer;
  vbuf_init0(&answer);
  EXPECT_EQ(service_perform(s, nullptr, "/qe/queuesize", "?connector=x", nullptr, &answer), 0);
  EXPECT_EQ(seen().path, "/alt/qe/queuesize?connector=x");
  EXPECT_STREQ(vbuf_notnull(&answer), "0");
  vbuf_freeptr(&answer);
  services_stop_all();
  EXPECT_NE(service_perform(s, nullptr, "/qe/queuesize", nullptr, nullptr, nullptr), 0);
  EXPECT_EQ(service_find("nothing"), nullptr);
}

// Credentials of the URL reach the service as basic authentication but
// never the log; bodies are logged at debug level with secret values
// masked.
TEST_F(Service, LogShowsNoCredentialsOrSecrets)
{
  std::string logdir = dir_.path() + "/log";
  std::filesystem::create_directories(logdir);
  int saved = xloglevel;
  xloglevel = XL_DEBUG2;
  quztest::captured(logdir, [&] {
    qe_db_use_service(with_url("qs", "http://alice:s3cret@127.0.0.1:" + port_ + "/"));
    QE *qe = make_entry("4001");
    qe_option_add(qe, YRP_KEY_PASSWORD, "hunter2");
    qe_option_add(qe, YRP_KEY_AUTHCODE, "Zq9authXy");
    EXPECT_EQ(qe_db_save(c_, qe, nullptr), 0);
    qe_free0(qe);
  });
  xloglevel = saved;
  Seen s = seen();
  EXPECT_EQ(s.auth, "Basic YWxpY2U6czNjcmV0");
  EXPECT_NE(s.body.find("hunter2"), std::string::npos) << "the service itself gets the entry whole";

  std::string all;
  for (const auto &f : std::filesystem::recursive_directory_iterator(logdir)) {
    if (!f.is_regular_file())
      continue;
    std::ifstream in(f.path());
    std::stringstream ss;
    ss << in.rdbuf();
    all += ss.str();
  }
  EXPECT_NE(all.find("POST http://127.0.0.1:" + port_ + "/qe/store"), std::string::npos) << all;
  EXPECT_NE(all.find("POSTDATA:"), std::string::npos) << all;
  EXPECT_NE(all.find("\"PASSWORD\": \"***\""), std::string::npos) << all;
  EXPECT_EQ(all.find("s3cret"), std::string::npos) << all;
  EXPECT_EQ(all.find("hunter2"), std::string::npos) << all;
  EXPECT_EQ(all.find("Zq9authXy"), std::string::npos) << all;
}
