// The server side of the HTTP message layer against curl: a small server
// of the test's own on loopback reads each request with the layer's
// functions, answers with what it parsed, and keeps the connection open as
// the layer decides.
#include <gtest/gtest.h>

#include "connector.h"
#include "http.h"
#include "subprocess.h"
#include "tcp.h"

#include <arpa/inet.h>
#include <csignal>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

/* What the server saw of one request. */
struct Seen {
  // Numbered from 1 in the order of accepting. Equal numbers in two entries mean that both
  // requests came over the same connection.
  int connection = 0;
  std::string method, url, host;
  int protocol = 0;
  int headers = 0; // result of http_read_headers
  int body = 0;    // result of http_readbody
  std::string data;
};

// Accepts and serves on one background thread, a connection at a time, while the test runs curl in
// the foreground. A second client waits in the listen queue until serve() returns.
class CurlServer {
public:
  CurlServer()
  {
    listen_ = socket(AF_INET, SOCK_STREAM, 0);
    int on = 1;
    setsockopt(listen_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in sin{};
    sin.sin_family = AF_INET;
    sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // The port in sin is zero, so the system picks a free one, and getsockname below finds out
    // which.
    bind(listen_, reinterpret_cast<sockaddr *>(&sin), sizeof sin);
    listen(listen_, 16);
    socklen_t len = sizeof sin;
    getsockname(listen_, reinterpret_cast<sockaddr *>(&sin), &len);
    port_ = ntohs(sin.sin_port);
    // Started last, when the socket is listening and port_ is set. A curl started right after
    // construction therefore finds an open port even if the thread hasn't run yet.
    thread_ = std::thread([this] { run(); });
  }
  ~CurlServer()
  {
    // The order matters: the flag lets run() and serve() finish, join waits for them, and the
    // descriptor is closed when no thread polls it any more.
    stop_ = true;
    thread_.join();
    close(listen_);
  }
  int port() const { return port_; }
  std::string url(const std::string &path) const { return "http://127.0.0.1:" + std::to_string(port_) + path; }
  // Hands out a copy made under the lock, so a test can look through it while the server thread
  // goes on adding entries.
  std::vector<Seen> seen()
  {
    std::lock_guard<std::mutex> guard(lock_);
    return seen_;
  }
  int connections() const { return connections_; }

private:
  void run()
  {
    while (!stop_) {
      pollfd p{listen_, POLLIN, 0};
      // Waits at most 100 ms at a time, so a quiet server still notices stop_ soon after the
      // destructor sets it.
      if (poll(&p, 1, 100) <= 0)
        continue;
      int fd = accept(listen_, nullptr, nullptr);
      if (fd >= 0)
        serve(fd, ++connections_);
    }
  }

  /* One connection: requests one after the other until the layer says the
   * connection ends. */
  void serve(int fd, int connection)
  {
    connector_t c{};
    c.name = const_cast<char *>("web");
    c.protocol = PROTOCOL_HTTP;
    c.idletimeout = 5;
    c.urlhost = const_cast<char *>("127.0.0.1");
    connectorchild_t cc{};
    cc.connector = &c;
    cc.nameno = const_cast<char *>("(web,0)");
    cc.FD = fd_create();
    fd_fb_create(cc.FD, fd);
    // The counter isn't reset by a request, so five timeouts in all end the connection, even with
    // requests in between.
    for (int idle = 0; idle < 5 && !stop_;) {
      int timeout = 0;
      http_request_t *r = http_read_requestline(&cc, &timeout);
      // A null request with timeout set to 1 means nothing arrived in time, and the wait goes on.
      // Null without it ends the connection, which is also how the overlong request line comes
      // out: curl gets its 414 although answer() isn't reached.
      if (r == nullptr) {
        if (timeout == 1) {
          idle++;
          continue;
        }
        break;
      }
      Seen s;
      s.connection = connection;
      // Falls back to the numeric method code when the request holds no method text.
      s.method = r->method != nullptr ? r->method : std::to_string(r->nmethod);
      s.url = vbuf_notnull(&r->url);
      s.protocol = r->protocol;
      // Set before the headers are read, so that the peer's Content-Type can replace it. answer()
      // relies on this to recognise JSON.
      r->request_contenttype = r->response_contenttype = HTTP_CONTENTTYPE_TEXT;
      deadline_t deadline;
      deadline_init(300, &deadline);
      s.headers = http_read_headers(r, &deadline);
      s.host = vbuf_notnull(&r->host);
      // The body is read when the headers were accepted. Otherwise s.body stays 0, and the headers
      // result alone marks the failure.
      if (s.headers == 0) {
        deadline_init(50, &deadline);
        s.body = http_readbody(r, &deadline, cc.FD);
        s.data.assign(vbuf_notnull(r->data), vbuf_length(r->data));
      }
      {
        // Noted before the answer goes out: the test looks as soon as
        // curl has it.
        std::lock_guard<std::mutex> guard(lock_);
        seen_.push_back(s);
      }
      if (s.headers == 0 && s.body == 0)
        answer(r);
      // Worked out before the request is freed. After refused headers or a failed body, the
      // position in the stream isn't known, and unread bytes could pass for the next request line.
      // HTTP/1.0 requests end their connection here too.
      bool closing = s.headers != 0 || s.body != 0 || r->forceclose || r->protocol == 10;
      http_request_free(r);
      if (closing)
        break;
    }
    if (BUFF *fb = fd_fb_get_for_close(cc.FD)) {
      fd_fb_release(cc.FD, fb);
      fd_fb_release(cc.FD, fb);
    }
    fd_free(cc.FD);
  }

  /* The answer lists what the parameters of the request said. */
  static void answer(http_request_t *r)
  {
    // Parameters come from a JSON body first, then from any other body, then from the query
    // string. A request with both a body and a query is therefore answered from its body.
    std::string url = vbuf_notnull(&r->url);
    postdata_t *pd = nullptr;
    if (r->request_contenttype == HTTP_CONTENTTYPE_JSON)
      pd = postdata_parse_json(vbuf_notnull(r->data), vbuf_length(r->data));
    else if (vbuf_length(r->data) > 0)
      pd = postdata_parse(vbuf_notnull(r->data));
    else if (url.find('?') != std::string::npos)
      pd = postdata_parse(url.c_str() + url.find('?') + 1);
    // Reads -1 when the request gave no character set, as the plain GET and form tests expect.
    std::string text = "charset=" + std::to_string(r->charset);
    if (pd != nullptr) {
      text += " user=" + std::string(vbuf_notnull(&pd->username)) + " dests=";
      // A repeated parameter collects into one list: DESTADDR=111&DESTADDR=222 is answered as
      // "dests=111,222".
      for (int i = 0; i < pbuf_size(&pd->dests); i++)
        text += std::string(i ? "," : "") + vbuf_notnull(static_cast<vbuf_t *>(pbuf_getat(&pd->dests, i)));
      text += " message=" + std::string(vbuf_notnull(&pd->message), vbuf_length(&pd->message));
      // Counts the body after any chunked coding is removed but before parameters are decoded, so
      // a GET reports 0.
      text += " bytes=" + std::to_string(vbuf_length(r->data));
    }
    postdata_free(pd);
    r->status = HTTP_STATUS_200_OK;
    vbuf_append(&r->statustext, text.c_str());
    http_send_response(r);
  }

  int listen_ = -1;
  int port_ = 0;
  // Atomic because the test's thread sets it while the server thread reads it; connections_
  // crosses threads the other way.
  std::atomic<bool> stop_{false};
  std::atomic<int> connections_{0};
  std::thread thread_;
  // Guards seen_, which the server thread fills and the test reads.
  std::mutex lock_;
  std::vector<Seen> seen_;
};

class HttpCurl : public ::testing::Test {
protected:
  static void SetUpTestSuite()
  {
    yrp_init_options();
    signal(SIGPIPE, SIG_IGN);
  }
  void SetUp() override { ASSERT_FALSE(quztest::find_program("curl").empty()) << "curl is the HTTP peer of these tests"; }

  /* curl with the given arguments; its output is the answer's status
   * code on the first line, then the body. */
  quztest::ProcResult curl(std::vector<std::string> args)
  {
    // The -w format makes curl add a newline and the status code after each transfer, so a call
    // with two URLs prints two codes. The time limit keeps a stuck connection from hanging the
    // test.
    std::vector<std::string> argv = {"curl", "-sS", "--max-time", "20", "-w", "\n%{http_code}"};
    argv.insert(argv.end(), args.begin(), args.end());
    return quztest::run_process(argv);
  }
  // Splits at the last newline, the one that -w added, so newlines inside the body are kept.
  static std::string body_of(const quztest::ProcResult &r) { return r.out.substr(0, r.out.rfind('\n')); }
  static std::string code_of(const quztest::ProcResult &r) { return r.out.substr(r.out.rfind('\n') + 1); }

  // A new server for each test, so connection numbers and the list of seen requests start from
  // nothing.
  CurlServer server;
};

TEST_F(HttpCurl, GetWithQueryString)
{
  auto r = curl({server.url("/bin/send?USERNAME=ann&PASSWORD=pw&DESTADDR=111&DESTADDR=222&MESSAGE=a+b%21")});
  EXPECT_EQ(code_of(r), "200") << r.err;
  EXPECT_EQ(body_of(r), "charset=-1 user=ann dests=111,222 message=a b! bytes=0");
  auto seen = server.seen();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].protocol, 11);
  // curl puts the port into the Host line because it isn't the default one for HTTP, and the layer
  // keeps it as part of the host.
  EXPECT_EQ(seen[0].host, "127.0.0.1:" + std::to_string(server.port()));
}

TEST_F(HttpCurl, PostFormAndJson)
{
  auto r = curl({"-d", "USERNAME=bob&DESTADDR=4711&MESSAGE=hello+world", server.url("/bin/send")});
  EXPECT_EQ(code_of(r), "200") << r.err;
  // The count is that of the encoded form: 12 + 1 + 13 + 1 + 19 = 46 bytes, with the plus still in
  // place, while the message shows the decoded space.
  EXPECT_EQ(body_of(r), "charset=-1 user=bob dests=4711 message=hello world bytes=46");
  // The literal is split before the "e" because a hex escape takes in all hex digits that follow,
  // and \x9Fe would be one escape. The two non-ASCII letters take two bytes each, which makes the
  // body 64 bytes long.
  r = curl({"-H", "Content-Type: application/json", "--data-binary",
            "{\"username\":\"cy\",\"destaddr\":\"5\",\"msgtype\":2,\"message\":\"Gr\xC3\xBC\xC3\x9F" "e\"}",
            server.url("/bin/send")});
  EXPECT_EQ(code_of(r), "200") << r.err;
  EXPECT_EQ(body_of(r), "charset=32 user=cy dests=5 message=Gr\xC3\xBC\xC3\x9F" "e bytes=64");
}

TEST_F(HttpCurl, ChunkedUpload)
{
  std::string message(100000, 'x');
  quztest::TempDir dir;
  // The form goes through a file, which curl reads because of the "@", so 100000 characters don't
  // have to fit on the command line.
  std::string file = dir.write("form.txt", "USERNAME=dan&DESTADDR=9&MESSAGE=" + message);
  auto r = curl({"-H", "Transfer-Encoding: chunked", "--data-binary", "@" + file, server.url("/bin/send")});
  EXPECT_EQ(code_of(r), "200") << r.err;
  // The text before the message is 32 bytes long, so the server has to report 100032 bytes,
  // without the chunk size lines.
  EXPECT_EQ(body_of(r), "charset=-1 user=dan dests=9 message=" + message + " bytes=" + std::to_string(32 + message.size()));
}

TEST_F(HttpCurl, KeepAliveAndHttp10)
{
  // Two URLs in one curl call let it reuse the connection, provided the server keeps it open after
  // the first answer.
  auto r = curl({server.url("/bin/send?DESTADDR=1"), server.url("/bin/send?DESTADDR=2")});
  EXPECT_EQ(r.exit_code(), 0) << r.err;
  EXPECT_NE(r.out.find("dests=1"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("dests=2"), std::string::npos) << r.out;
  auto seen = server.seen();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].connection, seen[1].connection); // one connection for both

  // Here -0 asks for HTTP/1.0 and -i prints the response headers ahead of the body, so the checks
  // search the whole output.
  r = curl({"-0", "-i", server.url("/bin/send?DESTADDR=3")});
  EXPECT_NE(r.out.find("Connection: close\r\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("Content-Length: "), std::string::npos) << r.out;
  EXPECT_EQ(code_of(r), "200");
  seen = server.seen();
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[2].protocol, 10);
  EXPECT_NE(seen[2].connection, seen[1].connection);
}

TEST_F(HttpCurl, RefusedRequests)
{
  // Each case is refused at a different point: the request line, the length, the method, the host
  // or the transfer coding. The length 99999999999 is a valid number but too large, hence 413 and
  // not 400. "Host:" with nothing after it makes curl leave the header out, and the markup in the
  // method has to come back escaped.
  struct {
    std::vector<std::string> args;
    const char *code;
    const char *body;
  } cases[] = {
      {{server.url("/" + std::string(5000, 'a'))}, "414", "Request line too long."},
      {{"-H", "Content-Length: -5", "-d", "x", server.url("/bin/send")}, "400", "Invalid Content-Length."},
      {{"-H", "Content-Length: abc", "-d", "x", server.url("/bin/send")}, "400", "Invalid Content-Length."},
      {{"-H", "Content-Length: 99999999999", "-d", "x", server.url("/bin/send")}, "413", "too large"},
      {{"-X", "<b>PUT", server.url("/bin/send")}, "501", "Method &lt;b&gt;PUT not implemented."},
      {{"-H", "Host:", server.url("/bin/send")}, "400", "HTTP/1.1 without hostname."},
      {{"-H", "Transfer-Encoding: gzip", "-d", "x", server.url("/bin/send")}, "501", "Transfer coding not implemented."},
  };
  for (const auto &c : cases) {
    auto r = curl(c.args);
    EXPECT_EQ(code_of(r), c.code) << c.args[0] << "\n" << r.out << r.err;
    // Looks for a fragment instead of the full body, so wording or markup around the message may
    // change without breaking the test.
    EXPECT_NE(body_of(r).find(c.body), std::string::npos) << body_of(r);
  }
  // Every refusal ended its connection.
  EXPECT_EQ(server.connections(), (int)(sizeof cases / sizeof cases[0]));
}

} // namespace
