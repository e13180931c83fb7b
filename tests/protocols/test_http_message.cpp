// The HTTP message layer on one connection: request lines, header fields,
// bodies (Content-Length and chunked), the answers with their status
// lines and header fields, and the requests a client writes.
#include <gtest/gtest.h>

#include "cookie.h"
#include "http.h"
#include "http_fixture.h"
#include "httputil.h"
#include "queuetype.h"
#include "xstring.h"

#include <algorithm>
#include <csignal>
#include <functional>
#include <string>
#include <thread>
#include <vector>

namespace {

using quztest::HttpPeer;

class HttpMessage : public ::testing::Test {
protected:
  static void SetUpTestSuite()
  {
    yrp_init_options();
    // Some tests close the peer's end or shut it down. Without this, a write to a closed
    // connection would raise SIGPIPE and end the whole test program instead of returning an error.
    signal(SIGPIPE, SIG_IGN);
  }
};

bool contains(const std::string &text, const std::string &part) { return text.find(part) != std::string::npos; }

// Returns the encoder's output as it is. For long input a caller has to remove line breaks before
// comparing it with a header line, as BasicCredentialsOfARequest does.
std::string b64(const std::string &text)
{
  vbuf_t out;
  vbuf_init0(&out);
  xsto64(text.data(), (int)text.size(), &out);
  std::string s = vbuf_notnull(&out);
  vbuf_freeptr(&out);
  return s;
}

/* Reads the request line and header fields of what the peer sent. */
http_request_t *read_request(HttpPeer &p, int *headers_result = nullptr)
{
  int timeout = 0;
  http_request_t *r = http_read_requestline(&p.cc, &timeout);
  if (r == nullptr)
    return nullptr;
  // Both types are set before the fields are read. A request without a Content-Type field keeps
  // TEXT, which is what the credential rows of ContentTypesAndCredentials expect.
  r->request_contenttype = r->response_contenttype = HTTP_CONTENTTYPE_TEXT;
  deadline_t deadline;
  deadline_init(20, &deadline);
  // A refused head still gives the caller a request to free. Null means only that no request line
  // came, so a test that cares about refusal has to look at headers_result.
  int rc = http_read_headers(r, &deadline);
  if (headers_result != nullptr)
    *headers_result = rc;
  return r;
}

TEST_F(HttpMessage, RequestLines)
{
  // protocol is the major version times ten plus the minor one, and a line without a version
  // counts as 10. The protocol name may be in lower case but the method may not: "get" is unknown.
  // word is the method as sent, kept only for unknown methods, and null for the others. An
  // absolute URL is cut down to path and query.
  struct {
    const char *line;
    http_method_t method;
    const char *url;
    int protocol;
    const char *word;
  } cases[] = {
      {"GET /bin/send?USERNAME=a HTTP/1.1", HTTP_METHOD_GET, "/bin/send?USERNAME=a", 11, nullptr},
      {"POST /x http/1.1", HTTP_METHOD_POST, "/x", 11, nullptr},
      {"HEAD /x HTTP/1.0", HTTP_METHOD_HEAD, "/x", 10, nullptr},
      {"GET /x", HTTP_METHOD_GET, "/x", 10, nullptr},
      {"GET http://h:8080/p/q?x=1&y=/z HTTP/1.1", HTTP_METHOD_GET, "/p/q?x=1&y=/z", 11, nullptr},
      {"PUT /x HTTP/1.1", HTTP_METHOD_UNKNOWN, "/x", 11, "PUT"},
      {"get /x HTTP/1.1", HTTP_METHOD_UNKNOWN, "/x", 11, "get"},
      {"GET [x]y HTTP/1.1", HTTP_METHOD_GET, "[x]y", 11, nullptr}, // not a URL: kept as it came
  };
  for (const auto &c : cases) {
    HttpPeer p;
    p.send(std::string(c.line) + "\r\n");
    int timeout = -1;
    http_request_t *r = http_read_requestline(&p.cc, &timeout);
    ASSERT_NE(r, nullptr) << c.line;
    EXPECT_EQ(r->nmethod, c.method) << c.line;
    EXPECT_STREQ(vbuf_tostring(&r->url), c.url) << c.line;
    EXPECT_EQ(r->protocol, c.protocol) << c.line;
    // EXPECT_STREQ takes two null pointers as equal, so the rows with nullptr check that no method
    // word was stored.
    EXPECT_STREQ(r->method, c.word) << c.line;
    EXPECT_EQ(r->cc, &p.cc);
    http_request_free(r);
  }
}

// A null request has two meanings, and timeout tells them apart: 1 asks the caller to try again, 0
// tells it to end the session. It starts at -1 so that a call which leaves it untouched would
// show.
TEST_F(HttpMessage, NoRequestLine)
{
  {
    HttpPeer p; // nothing within the second: call again
    int timeout = -1;
    EXPECT_EQ(http_read_requestline(&p.cc, &timeout), nullptr);
    EXPECT_EQ(timeout, 1);
  }
  {
    HttpPeer p; // an empty line ends the session
    p.send("\r\nGET / HTTP/1.0\r\n");
    int timeout = -1;
    EXPECT_EQ(http_read_requestline(&p.cc, &timeout), nullptr);
    EXPECT_EQ(timeout, 0);
  }
  {
    HttpPeer p; // the peer is gone
    p.close_peer();
    int timeout = -1;
    EXPECT_EQ(http_read_requestline(&p.cc, &timeout), nullptr);
    EXPECT_EQ(timeout, 0);
  }
}

TEST_F(HttpMessage, RequestLineArrivingInPiecesIsReadWhole)
{
  HttpPeer p;
  p.send("GE");
  std::thread later([&] {
    // The pause is longer than the one second after which an idle connection returns with timeout
    // 1. Once part of a line has arrived, the reader has to go on waiting and must not give up or
    // lose the "GE".
    std::this_thread::sleep_for(std::chrono::milliseconds(1300));
    p.send("T /slow HTTP/1.0\r\n\r\n");
  });
  int timeout = -1;
  http_request_t *r = http_read_requestline(&p.cc, &timeout);
  // The thread is joined before the first ASSERT. A failed ASSERT returns from the test, and
  // destroying a thread that can still be joined would end the program.
  later.join();
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(r->nmethod, HTTP_METHOD_GET);
  EXPECT_STREQ(vbuf_tostring(&r->url), "/slow");
  http_request_free(r);
}

TEST_F(HttpMessage, OverlongRequestLineIsAnswered414)
{
  HttpPeer p;
  p.send("GET /" + std::string(5000, 'a') + " HTTP/1.1\r\nHost: h\r\n\r\n");
  int timeout = -1;
  EXPECT_EQ(http_read_requestline(&p.cc, &timeout), nullptr);
  EXPECT_EQ(timeout, 0);
  std::string answer = p.received();
  // rfind with start position 0 can match only at the beginning, so a result of 0 means "starts
  // with". The same form is used for status lines throughout these tests.
  EXPECT_EQ(answer.rfind("HTTP/1.1 414 Request-URI too long\r\n", 0), 0u) << answer;
  EXPECT_TRUE(contains(answer, "Connection: close\r\n"));
  // A line of exactly the longest length is still a request.
  HttpPeer q;
  // The line is "GET " with 4 characters, the slash with 1, the b's, and " HTTP/1.1" with 9. With
  // HTTP_MAX_REQUESTLINE - 14 b's that makes exactly HTTP_MAX_REQUESTLINE, so the line end does
  // not count towards the limit.
  std::string path = "/" + std::string(HTTP_MAX_REQUESTLINE - 4 - 9 - 1, 'b');
  q.send("GET " + path + " HTTP/1.1\r\n");
  http_request_t *r = http_read_requestline(&q.cc, &timeout);
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(vbuf_length(&r->url), (int)path.size());
  http_request_free(r);
}

TEST_F(HttpMessage, HeaderFieldsOfARequest)
{
  HttpPeer p;
  p.send("POST /bin/send HTTP/1.1\r\n"
         "host: gw.example:8080\r\n"
         "Content-Type: application/json; charset=iso-8859-1\r\n"
         "Content-Length: 2\r\n"
         "Connection: Close\r\n"
         "Authorization: Basic " + b64("user:pa:ss") + "\r\n"
         "SOAPAction: \"urn:x\"\r\n"
         "Cookie: $Version=1; lang=en; $Path=/\r\n"
         "X-Forwarded-For: 10.1.2.3\r\n"
         "X-Forwarded-SourcePort: 4711\r\n"
         "X-Other: ignored\r\n"
         "\r\n{}");
  int rc = -1;
  http_request_t *r = read_request(p, &rc);
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(rc, 0);
  EXPECT_STREQ(vbuf_tostring(&r->host), "gw.example:8080");
  EXPECT_EQ(r->request_contenttype, HTTP_CONTENTTYPE_JSON);
  EXPECT_EQ(r->charset, 3);
  EXPECT_EQ(r->contentlength, 2);
  EXPECT_EQ(r->forceclose, 0); // only "close" exactly closes
  EXPECT_STREQ(r->authusername, "user");
  // Only the first colon separates the name from the password: "user:pa:ss" gives "user" and
  // "pa:ss".
  EXPECT_STREQ(r->authpassword, "pa:ss");
  // The quotes around the action are kept as part of the value.
  EXPECT_STREQ(r->soapaction, "\"urn:x\"");
  // Host and port of the client come from the two X-Forwarded fields, not from the connection.
  EXPECT_STREQ(r->remote_host, "10.1.2.3");
  EXPECT_STREQ(r->remote_port, "4711");
  ASSERT_NE(r->jar, nullptr);
  cookie_t *lang = cookiejar_find(r->jar, "127.0.0.1", "/", "lang");
  ASSERT_NE(lang, nullptr);
  // The $Version attribute stands in front of the cookie in the field and is applied to it. It
  // does not become a cookie of its own here.
  EXPECT_EQ(lang->version, 1);
  // All ten fields are kept in headers, including X-Other, which has no member of its own.
  EXPECT_EQ(pbuf_size(r->headers), 10);
  deadline_t deadline;
  deadline_init(20, &deadline);
  // Reading the fields leaves the body alone. The two bytes sent along with the head are still
  // there for http_readbody.
  EXPECT_EQ(http_readbody(r, &deadline, p.cc.FD), 0);
  EXPECT_STREQ(vbuf_tostring(r->data), "{}");
  http_request_free(r);
}

TEST_F(HttpMessage, ContentTypesAndCredentials)
{
  // JSON gets charset 32 when the field names none or an unknown one. For the other types charset
  // stays at -1, even where the field names a known one, as in the text/html row. Credentials that
  // are not Basic or cannot be split leave both members null, and the request itself is not
  // refused.
  struct {
    const char *field;
    http_contenttype_t type;
    int charset;
    const char *user;
    const char *password;
  } cases[] = {
      {"Content-Type: application/json", HTTP_CONTENTTYPE_JSON, 32, nullptr, nullptr},
      {"Content-Type: Application/JSON; charset=bogus", HTTP_CONTENTTYPE_JSON, 32, nullptr, nullptr},
      {"Content-Type: application/vnd.wap.mms-message", HTTP_CONTENTTYPE_MM1_MESSAGE, -1, nullptr, nullptr},
      {"Content-Type: text/html; charset=iso-8859-1", HTTP_CONTENTTYPE_TEXT, -1, nullptr, nullptr},
      {"Authorization: Basic dXNlcjpwdw==", HTTP_CONTENTTYPE_TEXT, -1, "user", "pw"},
      {"Authorization: basic bm9jb2xvbg==", HTTP_CONTENTTYPE_TEXT, -1, nullptr, nullptr},
      {"Authorization: Bearer abc", HTTP_CONTENTTYPE_TEXT, -1, nullptr, nullptr},
      {"Authorization: garbage", HTTP_CONTENTTYPE_TEXT, -1, nullptr, nullptr},
  };
  for (const auto &c : cases) {
    HttpPeer p;
    p.send(std::string("GET / HTTP/1.1\r\nHost: h\r\n") + c.field + "\r\n\r\n");
    http_request_t *r = read_request(p);
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(r->request_contenttype, c.type) << c.field;
    EXPECT_EQ(r->charset, c.charset) << c.field;
    EXPECT_STREQ(r->authusername, c.user) << c.field;
    EXPECT_STREQ(r->authpassword, c.password) << c.field;
    http_request_free(r);
  }
}

TEST_F(HttpMessage, RequestsThatAreRefused)
{
  // Two rows show where the line is drawn. 10485761 is one byte more than 10 MiB, and 99999999999
  // does not fit in 32 bits, yet both get 413 and not the 400 of a malformed number. Only the
  // exact word "chunked" is accepted as a transfer coding, so "Chunked" gets 501. The unknown
  // method is escaped before it goes into the HTML body.
  struct {
    std::string request;
    const char *status;
    const char *body;
  } cases[] = {
      {"GET / HTTP/1.1\r\n\r\n", "400 Bad request", "HTTP/1.1 without hostname."},
      {"<b>PUT / HTTP/1.1\r\nHost: h\r\n\r\n", "501 Method not implemented",
       "<html><body>Method &lt;b&gt;PUT not implemented.</body></html>\r\n"},
      {"GET [x]y HTTP/1.1\r\nHost: h\r\n\r\n", "400 Bad request", "Invalid URI."},
      {"POST / HTTP/1.1\r\nHost: h\r\nContent-Length: -5\r\n\r\n", "400 Bad request", "Invalid Content-Length."},
      {"POST / HTTP/1.1\r\nHost: h\r\nContent-Length: 12abc\r\n\r\n", "400 Bad request", "Invalid Content-Length."},
      {"POST / HTTP/1.1\r\nHost: h\r\nContent-Length: 99999999999\r\n\r\n", "413 Request entity too large", "too large"},
      {"POST / HTTP/1.1\r\nHost: h\r\nContent-Length: 10485761\r\n\r\n", "413 Request entity too large", "too large"},
      {"GET / HTTP/1.1\r\nHost: h\r\nX-Big: " + std::string(70000, 'a') + "\r\n\r\n",
       "431 Request header fields too large", "Request header fields too large."},
      {"POST / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: Chunked\r\n\r\n", "501 Method not implemented",
       "Transfer coding not implemented."},
      {"POST / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: gzip, chunked\r\n\r\n", "501 Method not implemented",
       "Transfer coding not implemented."},
  };
  for (const auto &c : cases) {
    HttpPeer p;
    p.send(c.request);
    int rc = 0;
    http_request_t *r = read_request(p, &rc);
    ASSERT_NE(r, nullptr) << c.request;
    // The refusal has already been written when http_read_headers returns -1, so a caller must not
    // send an answer of its own. "[x]y" is refused only here: http_read_requestline still accepts
    // it as it came.
    EXPECT_EQ(rc, -1) << c.request;
    EXPECT_EQ(r->forceclose, 1) << c.request; // nothing after it is read
    std::string answer = p.received();
    EXPECT_EQ(answer.rfind(std::string("HTTP/1.1 ") + c.status + "\r\n", 0), 0u) << answer;
    EXPECT_TRUE(contains(answer, "Connection: close\r\n")) << answer;
    EXPECT_TRUE(contains(answer, c.body)) << answer;
    http_request_free(r);
  }
}

// A head that has not ended when its deadline passes is answered 408 and
// none of it is taken: a request line and fields that parse may still
// lack the fields that change what the request does.
TEST_F(HttpMessage, HeadCutByItsDeadlineIsAnswered408)
{
  // The rows stop after the request line, between fields and inside a field. The HTTP/1.0 GET
  // would be a usable request if the end of the head were not required.
  const char *cut[] = {
      "GET /bin/send?USERNAME=a&MESSAGE=x HTTP/1.0\r\nHost: h\r\n",
      "GET / HTTP/1.1\r\n",
      "GET / HTTP/1.1\r\nHost: h\r\nX-Field: cut within its li",
      "POST / HTTP/1.1\r\nHost: h\r\nContent-Length: 5\r\n",
      "HEAD / HTTP/1.1\r\nHost: h\r\n",
  };
  for (const char *head : cut) {
    SCOPED_TRACE(head);
    HttpPeer p;
    p.send(head);
    int timeout = -1;
    http_request_t *r = http_read_requestline(&p.cc, &timeout);
    ASSERT_NE(r, nullptr);
    r->request_contenttype = r->response_contenttype = HTTP_CONTENTTYPE_TEXT;
    // The rest never comes, so any deadline shows it.
    deadline_t deadline;
    deadline_init(2, &deadline);
    EXPECT_EQ(http_read_headers(r, &deadline), -1);
    EXPECT_EQ(r->forceclose, 1);
    std::string answer = p.received();
    EXPECT_EQ(answer.rfind("HTTP/1.", 0), 0u) << answer;
    // "HTTP/1.0" and "HTTP/1.1" both have 8 characters, so the status is found at position 8
    // whichever version the answer uses.
    EXPECT_EQ(answer.find(" 408 Request Timeout\r\n"), 8u) << answer;
    EXPECT_TRUE(contains(answer, "Connection: close\r\n")) << answer;
    http_request_free(r);
  }
}

TEST_F(HttpMessage, GetBodyIsNeverRead)
{
  HttpPeer p;
  p.send("GET /x HTTP/1.1\r\nHost: h\r\nContent-Length: 3\r\n\r\nabc");
  int rc = -1;
  http_request_t *r = read_request(p, &rc);
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(rc, 0);
  // The field said 3, but for a GET the length is set to 0. http_readbody then succeeds with no
  // data instead of taking "abc".
  EXPECT_EQ(r->contentlength, 0);
  deadline_t deadline;
  deadline_init(10, &deadline);
  EXPECT_EQ(http_readbody(r, &deadline, p.cc.FD), 0);
  EXPECT_EQ(vbuf_length(r->data), 0);
  EXPECT_EQ(r->forceclose, 1); // its bytes are no request: the connection ends
  http_request_free(r);
}

TEST_F(HttpMessage, BodiesByLengthAndChunked)
{
  // For a chunked body contentlength ends up as the decoded size: 5 + 6 = 11, with the extension
  // and the trailer left out. -2 marks a body that the peer cut off. What came is kept and the
  // result is still 0, so a caller has to look at contentlength to notice. The failing rows have a
  // size that is not hexadecimal, a chunk not followed by a line end, and a size of 48 bits.
  struct {
    std::string head;
    std::string body;
    bool close_after;
    int result;
    const char *data;
    int contentlength;
    int forceclose;
  } cases[] = {
      {"Content-Length: 5", "hello", false, 0, "hello", 5, 0},
      {"Content-Length: 10", "abc", true, 0, "abc", -2, 1},
      {"Transfer-Encoding: chunked", "5\r\nhello\r\n6;ext=1\r\n world\r\n0\r\nTrailer: x\r\n\r\n", false, 0,
       "hello world", 11, 0},
      {"Transfer-Encoding: chunked", "0\r\n\r\n", false, 0, "", 0, 0},
      {"Transfer-Encoding: chunked\r\nContent-Length: 3", "3\r\nabc\r\n0\r\n\r\n", false, 0, "abc", 3, 0},
      {"Transfer-Encoding: chunked", "zz\r\n", false, -1, "", 0, 1},
      {"Transfer-Encoding: chunked", "3\r\nabcX\r\n0\r\n\r\n", false, -1, "abc", 0, 1},
      {"Transfer-Encoding: chunked", "FFFFFFFFFFFF\r\n", false, -1, "", 0, 1},
      {"Transfer-Encoding: chunked", "4\r\nab", true, 0, "ab", -2, 1},
  };
  for (const auto &c : cases) {
    HttpPeer p;
    p.send("POST /in HTTP/1.1\r\nHost: h\r\n" + c.head + "\r\n\r\n" + c.body);
    // Only the peer's sending side is shut down. The reader sees the end of the data, while an
    // answer could still be received.
    if (c.close_after)
      shutdown(p.peer, SHUT_WR);
    int rc = -1;
    http_request_t *r = read_request(p, &rc);
    ASSERT_NE(r, nullptr);
    ASSERT_EQ(rc, 0) << c.head;
    deadline_t deadline;
    deadline_init(20, &deadline);
    EXPECT_EQ(http_readbody(r, &deadline, p.cc.FD), c.result) << c.body;
    EXPECT_EQ(std::string(vbuf_notnull(r->data), vbuf_length(r->data)), c.data) << c.body;
    // After a failure contentlength is not compared, so the 0 in those rows carries no meaning.
    if (c.result == 0) {
      EXPECT_EQ(r->contentlength, c.contentlength) << c.body;
    }
    EXPECT_EQ(r->forceclose, c.forceclose) << c.body;
    // A malformed body is answered with a 4xx status by http_readbody itself, as http_read_headers
    // does for a bad head.
    if (c.result < 0) {
      EXPECT_TRUE(contains(p.received(), "HTTP/1.1 4")) << c.body;
    }
    http_request_free(r);
  }
}

TEST_F(HttpMessage, NextRequestFollowsAChunkedBody)
{
  HttpPeer p;
  // Both requests are sent at once, so the reader may already hold bytes of the second while it
  // decodes the first. It has to stop right after the blank line that ends the last chunk. One
  // byte more or less would spoil the next request line.
  p.send("POST /in HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nab\r\n0\r\n\r\n"
         "GET /next HTTP/1.1\r\nHost: h\r\n\r\n");
  http_request_t *r = read_request(p);
  deadline_t deadline;
  deadline_init(20, &deadline);
  ASSERT_EQ(http_readbody(r, &deadline, p.cc.FD), 0);
  // Freeing the request leaves the connection in p.cc usable, so the next request is read from it.
  http_request_free(r);
  r = read_request(p);
  ASSERT_NE(r, nullptr);
  EXPECT_STREQ(vbuf_tostring(&r->url), "/next");
  http_request_free(r);
}

/* The answer the instance writes for a request set up by fill. */
std::string answer_of(const std::function<void(http_request_t *, HttpPeer &)> &fill)
{
  HttpPeer p;
  http_request_t *r = http_request_create();
  r->cc = &p.cc;
  r->status = HTTP_STATUS_200_OK;
  r->response_contenttype = HTTP_CONTENTTYPE_TEXT;
  // fill runs after the defaults are set, so each case changes only what it is about. It also gets
  // the peer, for cases that need options of the connector.
  fill(r, p);
  int n = http_send_response(r);
  http_request_free(r);
  std::string answer = p.received();
  EXPECT_GE(n, 0);
  return answer;
}

TEST_F(HttpMessage, AnswersAndTheirHeaderFields)
{
  // A kept-alive TEXT answer goes out as one chunk.
  std::string a = answer_of([](http_request_t *r, HttpPeer &) { vbuf_append(&r->statustext, "hello"); });
  // The date changes from run to run, so the answer is compared up to "Date: " and again from "
  // GMT" on.
  EXPECT_EQ(a.rfind("HTTP/1.1 200 OK\r\nDate: ", 0), 0u) << a;
  EXPECT_TRUE(contains(a, " GMT\r\nServer: Tarvelo 8.0.5\r\nContent-Type: text/plain\r\nTransfer-Encoding: chunked\r\n\r\n"
                          "5\r\nhello\r\n0\r\n\r\n"))
      << a;
  // The same to an HTTP/1.0 request carries its length and closes.
  a = answer_of([](http_request_t *r, HttpPeer &) {
    r->protocol = 10;
    vbuf_append(&r->statustext, "hello");
  });
  EXPECT_TRUE(contains(a, "Connection: close\r\nContent-Length: 5\r\n\r\nhello")) << a;
  EXPECT_FALSE(contains(a, "chunked")) << a;
  // SOAP: always a length, counted after the conversion to UTF-8.
  a = answer_of([](http_request_t *r, HttpPeer &) {
    r->response_contenttype = HTTP_CONTENTTYPE_SOAP;
    vbuf_append(&r->statustext, "<x>\xE9</x>");
  });
  // The text has 8 bytes as it is set. The byte E9 becomes C3 A9, so the length is 3 + 2 + 4 = 9.
  // A length taken before the conversion would cut off the last byte.
  EXPECT_TRUE(contains(a, "Content-Type: text/xml; charset=UTF-8\r\nContent-Length: 9\r\n\r\n<x>\xC3\xA9</x>")) << a;
  EXPECT_FALSE(contains(a, "Date:")) << a;
  // 204: neither length nor body.
  a = answer_of([](http_request_t *r, HttpPeer &) {
    r->status = HTTP_STATUS_204_NOCONTENT;
    vbuf_append(&r->statustext, "dropped");
  });
  // The answer ends with the blank line after its header fields, so no part of the text that was
  // set has been sent.
  EXPECT_EQ(a.substr(a.size() - 4), "\r\n\r\n") << a;
  EXPECT_FALSE(contains(a, "Content-Length") || contains(a, "Transfer-Encoding") || contains(a, "dropped")) << a;
  // Challenges, server name, reason phrases and extra lines.
  a = answer_of([](http_request_t *r, HttpPeer &) {
    r->status = HTTP_STATUS_401_UNAUTHORIZED;
    // wwwprompt selects the Basic challenge, with the server name as realm. The next case leaves
    // it unset and gets the other challenge.
    r->wwwprompt = 1;
  });
  EXPECT_TRUE(contains(a, "HTTP/1.1 401 Unauthorized\r\nWWW-Authenticate: Basic realm=\"Tarvelo 8.0.5\"\r\n")) << a;
  a = answer_of([](http_request_t *r, HttpPeer &p) {
    r->status = HTTP_STATUS_401_UNAUTHORIZED;
    // A system type among the connector's options takes the place of the default name in the
    // Server field.
    yrp_option_add(&p.c.oh_default, YRP_KEY_SYSTEMTYPE, "MyGate");
  });
  EXPECT_TRUE(contains(a, "WWW-Authenticate: X-KJO-QUZ\r\n")) << a;
  EXPECT_TRUE(contains(a, "Server: MyGate\r\n")) << a;
  a = answer_of([](http_request_t *r, HttpPeer &) {
    r->status = HTTP_STATUS_500_INTERNALSERVERERROR;
    r->response_contenttype = HTTP_CONTENTTYPE_JSON;
    // request_headers is used for answers too: its lines go out behind the fields that the
    // instance writes itself.
    vbuf_append(r->request_headers, "X-Extra: 1\r\n");
    vbuf_append(&r->statustext, "{}");
  });
  // Content-Type follows the status line directly, so a JSON answer has no Date or Server field,
  // unlike the TEXT one above. 500 has no reason phrase of its own and is sent as "Unknown".
  EXPECT_TRUE(contains(a, "HTTP/1.1 500 Unknown\r\nContent-Type: application/json; charset=UTF-8\r\n"
                          "Transfer-Encoding: chunked\r\nX-Extra: 1\r\n\r\n2\r\n{}\r\n0\r\n\r\n"))
      << a;
  a = answer_of([](http_request_t *r, HttpPeer &) {
    // A statusline that is set replaces only the phrase: the number 200 stays. With forceclose the
    // answer is not chunked and states its length, even when that is 0.
    r->statusline = xstrdup("Fine");
    r->response_contenttype = HTTP_CONTENTTYPE_XML;
    r->forceclose = 1;
  });
  EXPECT_TRUE(contains(a, "HTTP/1.1 200 Fine\r\nContent-Type: text/xml; charset=UTF-8\r\nConnection: close\r\n"
                          "Content-Length: 0\r\n\r\n"))
      << a;
  // Cookies the client sent are answered.
  a = answer_of([](http_request_t *r, HttpPeer &) {
    // The host is given with a port and the cookie was parsed without one, yet the cookie is found
    // for the answer.
    vbuf_append(&r->host, "127.0.0.1:80");
    vbuf_append(&r->url, "/bin/send");
    r->jar = cookiejar_create();
    cookieparse(r->jar, "$Version=1; lang=en; $Path=/", "127.0.0.1", "/bin/send");
  });
  EXPECT_TRUE(contains(a, "Set-Cookie: lang=en;Version=1\r\n")) << a;
}

TEST_F(HttpMessage, StatusLinesAndContentTypes)
{
  // A status without a phrase gets "Unknown", and the number is padded to three digits, so 99
  // becomes "099".
  struct {
    int status;
    const char *text;
  } lines[] = {{200, "200 OK"},           {202, "202 Accepted"},         {204, "204 No Content"},
               {400, "400 Bad request"},  {401, "401 Unauthorized"},     {402, "402 Payment required"},
               {403, "403 Forbidden"},    {404, "404 Not found"},        {501, "501 Method not implemented"},
               {503, "503 Unknown"},      {99, "099 Unknown"}};
  for (const auto &l : lines) {
    http_request_t *r = http_request_create();
    r->status = static_cast<http_status_t>(l.status);
    vbuf_t out;
    vbuf_init0(&out);
    // Appends only the number and the phrase. Protocol and line end are not part of it, as the
    // expected texts show.
    http_append_statusline(r, &out);
    EXPECT_STREQ(vbuf_tostring(&out), l.text);
    vbuf_freeptr(&out);
    http_request_free(r);
  }
  struct {
    http_contenttype_t type;
    const char *line;
    int chunked;
  } types[] = {
      {HTTP_CONTENTTYPE_NONE, "", 1},
      {HTTP_CONTENTTYPE_HTML, "Content-Type: text/html\r\n", 1},
      {HTTP_CONTENTTYPE_TEXT, "Content-Type: text/plain\r\n", 1},
      {HTTP_CONTENTTYPE_MM1, "Content-Type: application/vnd.wap.multipart.mixed\r\n", 0},
      {HTTP_CONTENTTYPE_MM1_DELIVERY, "Content-Type: application/vnd.wap.mms-message\r\n", 0},
      {HTTP_CONTENTTYPE_EAIF, "Content-Type: application/vnd.wap.multipart.mixed\r\n", 0},
      {HTTP_CONTENTTYPE_MM7, "Content-Type: text/xml\r\n", 0},
      {HTTP_CONTENTTYPE_PAP, "Content-Type: application/xml\r\n", 0},
      {HTTP_CONTENTTYPE_FORMURLENCODED, "Content-Type: application/x-www-form-urlencoded\r\n", 1},
      {HTTP_CONTENTTYPE_SOAP, "Content-Type: text/xml; charset=UTF-8\r\n", 0},
      {HTTP_CONTENTTYPE_JSON, "Content-Type: application/json; charset=UTF-8\r\n", 1},
      {HTTP_CONTENTTYPE_XML, "Content-Type: text/xml; charset=UTF-8\r\n", 0},
      {HTTP_CONTENTTYPE_MM1_MESSAGE, "Content-Type: application/vnd.wap.mms-message\r\n", 0},
      {static_cast<http_contenttype_t>(12), "Content-Type: text/html\r\n", 1},
  };
  for (const auto &t : types) {
    vbuf_t out;
    vbuf_init0(&out);
    // chunked starts at 1 and is cleared for types whose body has to be sent with a length. In
    // AnswersAndTheirHeaderFields this is why SOAP carries Content-Length while TEXT goes out in
    // chunks. The last row passes a value outside the listed types and gets text/html.
    int chunked = 1;
    http_add_contenttype(&out, t.type, &chunked);
    EXPECT_STREQ(vbuf_tostring(&out), t.line) << t.type;
    EXPECT_EQ(chunked, t.chunked) << t.type;
    vbuf_freeptr(&out);
  }
}

TEST_F(HttpMessage, WhoIsAlreadyLoggedIn)
{
  HttpPeer p;
  p.c.type = CONNECTOR_TYPE_INCOMING;
  vbuf_init0(&p.cc.username);
  vbuf_append(&p.cc.username, "alice");
  // Alice is logged in on the connection. If an impersonated name is given, it is compared instead
  // of the user: "bob" acting as "alice" matches, "alice" acting as "bob" does not. With neither
  // name given, null or empty, whoever is logged in counts.
  struct {
    const char *user, *impersonated;
    int result;
  } cases[] = {{"alice", nullptr, 1}, {"bob", nullptr, 0}, {nullptr, nullptr, 1}, {"", "", 1},
               {"bob", "alice", 1},   {"alice", "bob", 0}};
  for (const auto &c : cases) {
    char *current = nullptr;
    EXPECT_EQ(http_already_logged_in(&p.cc, c.user, c.impersonated, &current), c.result)
        << xgetnotnull(c.user) << "/" << xgetnotnull(c.impersonated);
    if (c.result)
      EXPECT_STREQ(current, "alice");
    else
      EXPECT_EQ(current, nullptr);
    // On a match current is a string that the caller has to free. Otherwise it stays null, and
    // freeing it is harmless.
    kjo_free(current);
  }
  vbuf_freeptr(&p.cc.username);
  HttpPeer nobody;
  // Without a user on the connection even a call without names gives 0. The last argument may be
  // null when the name is not wanted.
  EXPECT_EQ(http_already_logged_in(&nobody.cc, nullptr, nullptr, nullptr), 0);
}

/* ---- client side ---- */

TEST_F(HttpMessage, BasicCredentialsOfARequest)
{
  // The pair has 60 + 1 + 63 = 124 bytes, which become 168 characters of base64. That is long
  // enough for an encoder to wrap it, but a header field has to stay on one line.
  std::string user(60, 'u'), password = "p:w" + std::string(60, 'p');
  vbuf_t out;
  vbuf_init0(&out);
  http_addauth_basic(&out, user.c_str(), password.c_str());
  std::string line = vbuf_notnull(&out);
  std::string token = b64(user + ":" + password);
  // The expected token loses the line breaks that the encoder may insert, because
  // http_addauth_basic has to write it without them.
  token.erase(std::remove(token.begin(), token.end(), '\r'), token.end());
  token.erase(std::remove(token.begin(), token.end(), '\n'), token.end());
  EXPECT_EQ(line, "Authorization: Basic " + token + "\r\n");
  vbuf_init(&out);
  // Without a password no field is written at all, not even one with an empty password.
  http_addauth_basic(&out, "u", nullptr);
  EXPECT_EQ(vbuf_length(&out), 0);
  vbuf_freeptr(&out);

  // Whose credentials: the URL's, else the connector's, else its options.
  HttpPeer p;
  // An empty xauth still allows Basic. The last case below sets another scheme to show the
  // difference.
  p.c.xauth = const_cast<char *>("");
  yrp_option_add(&p.c.oh_default, YRP_KEY_USERNAME, "optuser");
  yrp_option_add(&p.c.oh_default, YRP_KEY_PASSWORD, "optpw");
  url_t *with = url_create("http://urluser:urlpw@h/x");
  url_t *without = url_create("http://h/x");
  // http_request_set_auth returns 0 even when it finds nothing to write, so success does not mean
  // that there are credentials. The text is copied before the request that owns it is freed.
  auto auth_of = [&](const url_t *url) {
    http_request_t *r = http_request_create();
    EXPECT_EQ(http_request_set_auth(r, &p.c, url), 0);
    std::string s = vbuf_notnull(r->auth);
    http_request_free(r);
    return s;
  };
  EXPECT_EQ(auth_of(with), "Authorization: Basic " + b64("urluser:urlpw") + "\r\n");
  EXPECT_EQ(auth_of(without), "Authorization: Basic " + b64("optuser:optpw") + "\r\n");
  // The options set above are still there, so this shows that the connector's own members win over
  // them.
  p.c.authusername = const_cast<char *>("xuser");
  p.c.authpassword = const_cast<char *>("xpw");
  EXPECT_EQ(auth_of(without), "Authorization: Basic " + b64("xuser:xpw") + "\r\n");
  p.c.xauth = const_cast<char *>("digest"); // not Basic: no credentials
  EXPECT_EQ(auth_of(without), "");
  url_free(with);
  url_free(without);
}

TEST_F(HttpMessage, ExtraHeaderLinesFromAnEntry)
{
  QE *qe = qe_create();
  // Only two lines survive. "Bad Line" has no colon and ": novalue" no name. Content-Length and
  // host belong to the writer of the request and would contradict its own fields, and the name is
  // matched whatever its case. An empty line would end the head too early. "X-B:2" is taken as it
  // stands, without a space added.
  qe_option_add(qe, YRP_KEY_HTTP_HEADERS,
                "X-A: 1\r\nBad Line\r\nContent-Length: 5\r\nhost: evil\r\n: novalue\r\nX-B:2\r\n\r\n");
  // Text that looks like a field is ignored under any other key, as this message shows.
  qe_option_add(qe, YRP_KEY_MESSAGE, "X-Not: a header");
  http_request_t *r = http_request_create();
  http_request_add_qe_headers(r, qe);
  EXPECT_STREQ(vbuf_tostring(r->request_headers), "X-A: 1\r\nX-B:2\r\n");
  http_request_free(r);
  qe_free0(qe);
}

TEST_F(HttpMessage, WritesARequest)
{
  HttpPeer p;
  http_request_t *r = http_request_create();
  r->nmethod = HTTP_METHOD_POST;
  // Without a URL the path and the host come from the connector. The query is then appended to the
  // finished target.
  http_request_set_url(r, nullptr, &p.c);
  vbuf_append(&r->url, "?x=1");
  r->auth = vbuf_create(64, 0);
  http_addauth_basic(r->auth, "u", "p");
  vbuf_append(r->request_headers, "X-A: 1\r\n");
  vbuf_append(r->data, "a=1");
  r->request_contenttype = HTTP_CONTENTTYPE_FORMURLENCODED;
  cookiejar_t *jar = cookiejar_create();
  // The cookie is written back with its value in quotes and without its path, which only decides
  // whether it is sent.
  cookieparse(jar, "sid=7; Path=/", "127.0.0.1", "/");
  EXPECT_EQ(http_send_request(r, p.cc.FD, 1, jar), 0);
  EXPECT_EQ(p.received(),
            "POST /bin/send?x=1 HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Basic " + b64("u:p") +
                "\r\nX-A: 1\r\nContent-Length: 3\r\nContent-Type: application/x-www-form-urlencoded\r\n"
                "Connection: close\r\nCookie: sid=\"7\"\r\n\r\na=1");
  // The same request is used again, so whatever should not appear in the second text has to be
  // cleared first.
  r->protocol = 10;
  r->nmethod = HTTP_METHOD_GET;
  vbuf_init(r->data);
  vbuf_destroy(r->auth);
  // The pointer is cleared after the buffer is destroyed, so that neither the next send nor
  // http_request_free uses it again.
  r->auth = nullptr;
  vbuf_init(r->request_headers);
  r->request_contenttype = HTTP_CONTENTTYPE_NONE;
  EXPECT_EQ(http_send_request(r, p.cc.FD, 1, nullptr), 0);
  // The third argument is still 1, but an HTTP/1.0 request gets no Connection field. With no data
  // and no type the two content fields are missing as well.
  EXPECT_EQ(p.received(), "GET /bin/send?x=1 HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n");
  // A target that would end the request line is never written.
  vbuf_append(&r->url, " HTTP/1.1\r\nX-Injected: 1\r\n");
  // The line break in the target would let its text pass for header fields. The call fails before
  // anything is sent, so the peer receives not even part of a request.
  EXPECT_EQ(http_send_request(r, p.cc.FD, 0, nullptr), -1);
  EXPECT_EQ(p.received(100), "");
  EXPECT_EQ(http_send_request(r, nullptr, 0, nullptr), -1);
  http_request_free(r);
  cookiejar_free(jar);
}

TEST_F(HttpMessage, StatusLinesOfResponses)
{
  // The name before the slash is not checked, so ICAP passes, and several spaces may stand before
  // the number. A line that ends after the version is accepted with status 0. Only a line without
  // a version fails, leaving status -1 and protocol 10.
  struct {
    const char *line;
    int result, protocol, status;
  } cases[] = {
      {"HTTP/1.0 200 OK", 0, 10, 200}, {"HTTP/1.1 404 Not found", 0, 11, 404}, {"HTTP/1.1   302", 0, 11, 302},
      {"ICAP/1.0 201 Created", 0, 10, 201}, {"garbage", -1, 10, -1}, {"HTTP/1.1", 0, 11, 0},
  };
  for (const auto &c : cases) {
    http_response_t *res = http_response_create();
    EXPECT_EQ(http_parse_statusline(nullptr, res, c.line), c.result) << c.line;
    EXPECT_EQ(res->protocol, c.protocol) << c.line;
    EXPECT_EQ(res->status, c.status) << c.line;
    http_response_destroy(res);
  }
}

TEST_F(HttpMessage, ReadsResponsesOverTheConnection)
{
  // Status -1 means that the status line could not be parsed, -2 that the connection ended too
  // early. In the "short" row -2 takes the place of the 200 already read, while the partial body
  // is kept. Empty lines before the status line are skipped, and a 204 has no body whatever its
  // Content-Length says. With neither a length nor chunks, the body runs until the peer closes,
  // and forceclose is set.
  struct {
    std::string wire;
    bool close_after;
    int status;
    std::string body;
    int forceclose;
  } cases[] = {
      {"HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello", false, 200, "hello", 0},
      {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n", false, 200, "hello", 0},
      {"\r\n\r\nHTTP/1.1 204 No Content\r\nContent-Length: 5\r\n\r\n", false, 204, "", 0},
      {"HTTP/1.0 200 OK\r\nServer: x\r\n\r\nuntil the end", true, 200, "until the end", 1},
      {"HTTP/1.1 200 OK\r\nConnection: close\r\n\r\nto close", true, 200, "to close", 1},
      {"HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nshort", true, -2, "short", 0},
      {"HTTP/1.1 500 x\r\nContent-Length: 0\r\n\r\n", false, 500, "", 0},
      {"nonsense\r\n", false, -1, "", 0},
      {"", true, -2, "", 0},
  };
  for (const auto &c : cases) {
    HttpPeer p;
    p.send(c.wire);
    // For two of these rows the end of the stream is the regular end of the body, for the other
    // two it is the error.
    if (c.close_after)
      shutdown(p.peer, SHUT_WR);
    deadline_t deadline;
    deadline_init(20, &deadline);
    cookiejar_t *jar = cookiejar_create();
    http_response_t *res = http_read_reqresponse(&p.cc, p.cc.FD, &deadline, jar);
    // Even an empty stream yields a response object. Failures are told through status, and the
    // caller has an object to destroy in each case.
    ASSERT_NE(res, nullptr);
    EXPECT_EQ(res->status, c.status) << c.wire;
    EXPECT_EQ(std::string(vbuf_notnull(res->data), vbuf_length(res->data)), c.body) << c.wire;
    EXPECT_EQ(res->forceclose, c.forceclose) << c.wire;
    http_response_destroy(res);
    cookiejar_free(jar);
  }
}

} // namespace
