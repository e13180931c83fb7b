// The client side of the HTTP message layer against Python's http.server:
// requests written by the layer, responses delimited by Content-Length, by
// chunked coding or by the end of the connection, and cookies that go
// round from Set-Cookie back into Cookie lines.
#include <gtest/gtest.h>

#include "connector.h"
#include "cookie.h"
#include "httputil.h"
#include "queuetype.h"
#include "subprocess.h"
#include "tcp.h"

#include <json-parser/json.h>

#include <csignal>
#include <functional>
#include <map>
#include <string>

namespace {

// Binding to port 0 lets the system choose a free port, which the script prints once the socket is
// listening. The pieces sent by /chunked are 3, 3 and 7000 bytes, so the size lines read 3, 3 and
// 1b58. A POST body is read before the answer, since leftover bytes would be taken for the next
// request on the same connection.
const char kServer[] = R"PY(
import http.server, json, sys

class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = 'HTTP/1.1'

    def log_message(self, *args):
        pass

    def do_GET(self):
        self.route(b'')

    def do_POST(self):
        length = int(self.headers.get('Content-Length') or 0)
        self.route(self.rfile.read(length))

    def fixed(self, code, body, headers=()):
        self.send_response(code)
        for name, value in headers:
            self.send_header(name, value)
        self.send_header('Content-Length', str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def route(self, body):
        path = self.path.split('?')[0]
        if path == '/length':
            self.fixed(200, b'hello-length')
        elif path == '/chunked':
            self.send_response(200)
            self.send_header('Transfer-Encoding', 'chunked')
            self.end_headers()
            for piece in (b'hel', b'lo-', b'chunked' * 1000):
                self.wfile.write(b'%x\r\n%s\r\n' % (len(piece), piece))
            self.wfile.write(b'0\r\n\r\n')
        elif path == '/http10':
            self.protocol_version = 'HTTP/1.0'
            self.send_response(200)
            self.end_headers()
            self.wfile.write(b'old-style body without length')
            self.close_connection = True
        elif path == '/setcookie':
            self.fixed(200, b'', [('Set-Cookie', 'sid=abc123; Path=/; HttpOnly'),
                                  ('Set-Cookie', 'lang=en; Max-Age=3600; SameSite=Lax')])
        elif path == '/nocontent':
            self.send_response(204)
            self.end_headers()
        elif path == '/echo':
            out = {'method': self.command, 'path': self.path, 'version': self.request_version,
                   'headers': [[k, v] for k, v in self.headers.items()], 'body': body.decode('latin-1')}
            self.fixed(200, json.dumps(out).encode())
        else:
            self.fixed(404, b'no such path')

server = http.server.ThreadingHTTPServer(('127.0.0.1', 0), Handler)
print(server.server_address[1], flush=True)
server.serve_forever()
)PY";

// Each test gets its own server process, cookie jar and open connection, so cookies and connection
// state don't leak from one test to another. Tests talk through exchange(), which uses whatever
// connection connect() last attached to cc.FD.
class HttpClient : public ::testing::Test {
protected:
  static void SetUpTestSuite()
  {
    yrp_init_options();
    // By default, writing to a connection the peer has closed raises SIGPIPE and ends the process.
    // Ignored, the write returns an error that a test can check.
    signal(SIGPIPE, SIG_IGN);
  }

  void SetUp() override
  {
    ASSERT_FALSE(quztest::find_program("python3").empty()) << "python3 serves these tests";
    ASSERT_TRUE(peer.start({"python3", dir.write("server.py", kServer)}));
    // Blocks until the script has printed its port. By then the server is listening, so the
    // connect() below can't come too early.
    port = peer.read_line();
    ASSERT_FALSE(port.empty()) << "the Python server did not start";
    // The connector's fields are plain char pointers, so literals are cast to fit. They must not
    // be written to or freed through c, and TearDown leaves them alone.
    c.name = const_cast<char *>("out");
    c.protocol = PROTOCOL_HTTP;
    c.urlhost = const_cast<char *>("127.0.0.1");
    c.url = const_cast<char *>("/");
    yrp_oh_init(&c.oh_default, 4);
    cc.connector = &c;
    cc.nameno = const_cast<char *>("(out,0)");
    // Has to exist before connect(), which attaches the socket to it.
    cc.FD = fd_create();
    jar = cookiejar_create();
    ASSERT_TRUE(connect());
  }

  void TearDown() override
  {
    // Comes before fd_free because disconnect() looks up the buffer through cc.FD.
    disconnect();
    fd_free(cc.FD);
    cookiejar_free(jar);
    yrp_oh_destroy(&c.oh_default);
  }

  // Hides the socket function of the same name inside the fixture, so an unqualified connect() in
  // a test means this one. On failure nothing is attached to cc.FD and SetUp stops the test.
  bool connect()
  {
    vbuf_t host, p;
    vbuf_init0(&host);
    vbuf_init0(&p);
    vbuf_append(&host, "127.0.0.1");
    vbuf_append(&p, port.c_str());
    int fd = tcp_make_connection(&host, &p);
    vbuf_freeptr(&host);
    vbuf_freeptr(&p);
    if (fd < 0)
      return false;
    fd_fb_create(cc.FD, fd);
    return true;
  }

  void disconnect()
  {
    // PeerGoneBeforeTheResponse calls disconnect() and TearDown calls it again, so finding no
    // buffer has to be an accepted case.
    if (BUFF *fb = fd_fb_get_for_close(cc.FD)) {
      fd_fb_release(cc.FD, fb);
      fd_fb_release(cc.FD, fb);
    }
  }

  /* Sends a request for path (prepared further by fill) on the current
   * connection and reads the response. */
  http_response_t *exchange(const std::string &path, const std::function<void(http_request_t *)> &fill = nullptr)
  {
    http_request_t *r = http_request_create();
    r->cc = &cc;
    http_request_set_url(r, nullptr, &c);
    // The connector's own "/" gives way to the path under test. This has to follow
    // http_request_set_url, or the connector's path would be put back.
    vbuf_init(&r->url);
    vbuf_append(&r->url, path.c_str());
    // Runs after the defaults are in place and before sending, so a test can change the method,
    // body or headers. The callback is called within exchange(), so capturing locals by reference
    // is fine.
    if (fill)
      fill(r);
    EXPECT_EQ(http_send_request(r, cc.FD, 0, jar), 0);
    http_request_free(r);
    deadline_t deadline;
    deadline_init(100, &deadline);
    // The request is already freed by now, as reading the response needs just the connection and
    // the jar. The caller owns the result and has to pass it to http_response_destroy.
    return http_read_reqresponse(&cc, cc.FD, &deadline, jar);
  }

  static std::string body(const http_response_t *res) { return std::string(vbuf_notnull(res->data), vbuf_length(res->data)); }

  quztest::TempDir dir;
  // Declared after dir, so it is destroyed first, while the directory with its script still
  // exists.
  quztest::Background peer;
  std::string port;
  // Zeroed, so the user name and password start out null. Tests that want an Authorization line
  // set them before calling exchange().
  connector_t c{};
  connectorchild_t cc{};
  cookiejar_t *jar = nullptr;
};

TEST_F(HttpClient, LengthAndChunkedOnOneConnection)
{
  // The four requests share one connection, so each response has to be consumed exactly to its
  // end. A byte too few or too many would spoil the next status line.
  http_response_t *res = exchange("/length");
  EXPECT_EQ(res->status, 200);
  EXPECT_EQ(res->protocol, 11);
  EXPECT_EQ(body(res), "hello-length");
  EXPECT_EQ(res->forceclose, 0);
  http_response_destroy(res);

  res = exchange("/chunked");
  EXPECT_EQ(res->status, 200);
  EXPECT_EQ(res->encoding, HTTP_ENCODING_CHUNKED);
  // The word "hello-" is split over two chunks on the wire, which shows that pieces are joined
  // without size lines or line breaks between them. The whole body is 3 + 3 + 7000 = 7006 bytes.
  std::string expected = "hello-";
  for (int i = 0; i < 1000; i++)
    expected += "chunked";
  EXPECT_EQ(body(res), expected);
  http_response_destroy(res);

  // A 204 has no body and here no Content-Length either. The reader has to stop after the headers,
  // since waiting for the connection to end would stall on a connection that stays open.
  res = exchange("/nocontent");
  EXPECT_EQ(res->status, 204);
  EXPECT_EQ(body(res), "");
  http_response_destroy(res);

  res = exchange("/missing"); // still the same connection
  EXPECT_EQ(res->status, 404);
  EXPECT_EQ(body(res), "no such path");
  http_response_destroy(res);
}

TEST_F(HttpClient, Http10BodyRunsToTheEndOfTheConnection)
{
  http_response_t *res = exchange("/http10");
  EXPECT_EQ(res->status, 200);
  EXPECT_EQ(res->protocol, 10);
  // With no length and no chunks, the end of the connection is what ends the body, so the
  // connection can't be used again.
  EXPECT_EQ(res->forceclose, 1);
  EXPECT_EQ(body(res), "old-style body without length");
  http_response_destroy(res);
}

TEST_F(HttpClient, CookiesGoRound)
{
  http_response_t *res = exchange("/setcookie");
  EXPECT_EQ(res->status, 200);
  http_response_destroy(res);
  ASSERT_EQ(pbuf_size(&jar->cookies), 2);
  cookie_t *sid = cookiejar_find(jar, "127.0.0.1", "/", "sid");
  ASSERT_NE(sid, nullptr);
  EXPECT_TRUE(sid->flags & COOKIE_FLAG_HTTPONLY);
  cookie_t *lang = cookiejar_find(jar, "127.0.0.1", "/", "lang");
  ASSERT_NE(lang, nullptr);
  // This cookie came with Max-Age=3600, which has to leave a positive vp.
  EXPECT_GT(lang->vp, 0);

  res = exchange("/echo");
  ASSERT_EQ(res->status, 200);
  std::string echoed = body(res);
  // Both cookies travel in one Cookie line, with values in quotes and a semicolon between them.
  // The backslashes before the quotes come from the JSON encoding of the echo.
  EXPECT_NE(echoed.find("[\"Cookie\", \"sid=\\\"abc123\\\";lang=\\\"en\\\"\"]"), std::string::npos) << echoed;
  http_response_destroy(res);
}

TEST_F(HttpClient, RequestAsThePeerSeesIt)
{
  QE *qe = qe_create();
  // The middle line has no colon, so it is dropped, but the line after it still has to go out.
  qe_option_add(qe, YRP_KEY_HTTP_HEADERS, "X-Custom: 42\r\nX-Evil\r\nInjected: no");
  http_response_t *res = exchange("/echo?a=1", [&](http_request_t *r) {
    r->nmethod = HTTP_METHOD_POST;
    http_genauth_basic(r, &c, nullptr);
    vbuf_append(r->data, "USERNAME=u&MESSAGE=hi");
    r->request_contenttype = HTTP_CONTENTTYPE_FORMURLENCODED;
    http_request_add_qe_headers(r, qe);
  });
  // Freed after exchange() returns, because the callback reads it while the request is being
  // built.
  qe_free0(qe);
  ASSERT_EQ(res->status, 200);
  json_value *echo = json_parse(vbuf_notnull(res->data), vbuf_length(res->data));
  ASSERT_NE(echo, nullptr) << body(res);
  std::map<std::string, std::string> headers;
  std::string method, path, version, sent;
  // Sorts the echoed members by type: strings go to the four variables, with "body" falling
  // through to sent, and the header list fills the map. Everything is copied into std::string, so
  // the JSON tree can be freed before the checks.
  for (unsigned i = 0; i < echo->u.object.length; i++) {
    std::string key = echo->u.object.values[i].name;
    json_value *v = echo->u.object.values[i].value;
    if (v->type == json_string) {
      std::string s(v->u.string.ptr, v->u.string.length);
      (key == "method" ? method : key == "path" ? path : key == "version" ? version : sent) = s;
    } else if (key == "headers") {
      for (unsigned k = 0; k < v->u.array.length; k++) {
        json_value *pair = v->u.array.values[k];
        // A repeated header name keeps its last value in this map.
        headers[pair->u.array.values[0]->u.string.ptr] = pair->u.array.values[1]->u.string.ptr;
      }
    }
  }
  json_value_free(echo);
  EXPECT_EQ(method, "POST");
  EXPECT_EQ(path, "/echo?a=1");
  EXPECT_EQ(version, "HTTP/1.1");
  EXPECT_EQ(sent, "USERNAME=u&MESSAGE=hi");
  EXPECT_EQ(headers["Host"], "127.0.0.1");
  EXPECT_EQ(headers["Content-Type"], "application/x-www-form-urlencoded");
  // The body is 10 + 1 + 10 = 21 bytes: two parameters of ten characters and the ampersand between
  // them.
  EXPECT_EQ(headers["Content-Length"], "21");
  EXPECT_EQ(headers["X-Custom"], "42");
  EXPECT_EQ(headers["Injected"], "no");
  // Absence is tested with count(), because operator[] would insert an empty entry for the missing
  // name.
  EXPECT_EQ(headers.count("X-Evil"), 0u);
  // Without credentials configured there is no Authorization line.
  EXPECT_EQ(headers.count("Authorization"), 0u);
  http_response_destroy(res);
}

TEST_F(HttpClient, BasicCredentialsReachThePeer)
{
  c.authusername = const_cast<char *>("gw");
  // The password contains a colon on purpose: in Basic credentials the first colon ends the user
  // name, and later ones belong to the password.
  c.authpassword = const_cast<char *>("s3cr:t");
  http_response_t *res = exchange("/echo", [&](http_request_t *r) { http_genauth_basic(r, &c, nullptr); });
  ASSERT_EQ(res->status, 200);
  // "gw:s3cr:t" in Base64.
  EXPECT_NE(body(res).find("[\"Authorization\", \"Basic Z3c6czNjcjp0\"]"), std::string::npos) << body(res);
  http_response_destroy(res);
}

TEST_F(HttpClient, PeerGoneBeforeTheResponse)
{
  // Closes this side's connection, so cc.FD has no buffer when the reader and the writer are
  // tried.
  disconnect();
  deadline_t deadline;
  deadline_init(10, &deadline);
  http_response_t *res = http_read_reqresponse(&cc, cc.FD, &deadline, jar);
  // The failure is reported in a response object with status -2 instead of a null pointer, so it
  // has to be destroyed like a normal response.
  EXPECT_EQ(res->status, -2);
  http_response_destroy(res);
  http_request_t *r = http_request_create();
  EXPECT_NE(http_send_request(r, cc.FD, 0, nullptr), 0);
  http_request_free(r);
}

} // namespace
