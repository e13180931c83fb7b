// The requests of outgoing HTTP connectors, byte for byte, and read back
// by an independent peer: python3's http.server with urllib and json.
#include <gtest/gtest.h>

#include "buff.h"
#include "http_build.h"
#include "http_fixture.h"
#include "subprocess.h"
#include "xstring.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <climits>
#include <string>

namespace {

/* A message as qe_unpack leaves it: nothing set. */
struct Message {
  // Created with the fixture and freed in the destructor. The helpers take a Message by const
  // reference because a copy would hold the same pointer and free it a second time.
  message_t *m = message_create();
  Message()
  {
    // Minus one stands for "no class", because 0 is a class of its own: the keyword test leaves it
    // at -1 and expects no MSGCLASS, while the report case sets 0 and expects MSGCLASS=0.
    m->msgclass = -1;
    m->messagetype = YRP_MSGTYPE_NORMAL;
    m->vp = 0;
  }
  ~Message() { message_free(m); }
  Message &id(const char *v)
  {
    // The earlier id is released before the copy takes its place, so calling id() again on the
    // same message doesn't leak.
    kjo_free(m->id);
    m->id = xstrdup(v);
    return *this;
  }
  Message &source(const std::string &v)
  {
    // Appends to what is there, as dest() and text() do, so a second call would lengthen the
    // address instead of replacing it.
    vbuf_append2(&m->sourceaddr, v.data(), (int)v.size());
    return *this;
  }
  Message &dest(const std::string &v)
  {
    vbuf_append2(&m->destaddr, v.data(), (int)v.size());
    return *this;
  }
  Message &text(const std::string &v, int charcode)
  {
    // The length goes along with the pointer because UCS-2 text holds zero bytes, and "\0a\0\xe9"
    // has to arrive as four bytes.
    vbuf_append2(&m->message, v.data(), (int)v.size());
    m->charcode = charcode;
    return *this;
  }
};

// Copies by the buffer's length, so a zero byte inside the output shows up in a comparison instead
// of cutting it short.
std::string str(const vbuf_t *b) { return std::string(vbuf_notnull(b), (size_t)vbuf_length(b)); }

struct Info {
  // Value-initialised, so the fields other than the two credentials are zero when http_gendata_yrp
  // gets the record.
  connectorinfo_t info{};
  Info(const char *user, const char *password)
  {
    vbuf_init0(&info.username);
    vbuf_init0(&info.password);
    vbuf_append(&info.username, user);
    vbuf_append(&info.password, password);
  }
  ~Info()
  {
    vbuf_freeptr(&info.username);
    vbuf_freeptr(&info.password);
  }
};

// Runs http_gendata_yrp with "&" as separator and returns the whole parameter string, so the tests
// pin the order of the parameters as well as their values.
std::string keywords(const Message &msg, const Info &info)
{
  vbuf_t out;
  vbuf_init0(&out);
  http_gendata_yrp(&out, "&", 1, &info.info, msg.m);
  std::string s = str(&out);
  vbuf_freeptr(&out);
  return s;
}

TEST(HttpBuild, KeywordParameters)
{
  // The space and the ampersand have to be encoded or they would break the parameter list: "u ser"
  // becomes u+ser and "p&w" becomes p%26w.
  Info creds("u ser", "p&w");
  {
    Message msg;
    msg.id("42").source("123").dest("456").text("a b", CHARCODE_LATIN1);
    EXPECT_EQ(keywords(msg, creds), "USERNAME=u+ser&PASSWORD=p%26w&ID=42&SOURCEADDR=123&DESTADDR=456&CHARCODE=3&MESSAGE=a+b");
  }
  {
    // A report: its type, the incoming id and the status; numbers only when set.
    Message msg;
    // With no source and a character code of 0, SOURCEADDR and CHARCODE drop out of the result,
    // but an empty text still gives "MESSAGE=" at the end.
    msg.id("7").dest("456").text("", 0);
    msg.m->messagetype = YRP_MSGTYPE_DLR;
    vbuf_append(&msg.m->messageid_in, "X1");
    msg.m->status = (yrp_status_t)1;
    msg.m->dlr = 1;
    msg.m->msgclass = 0;
    // Empty credentials leave USERNAME and PASSWORD out altogether instead of sending them with
    // empty values.
    Info none("", "");
    EXPECT_EQ(keywords(msg, none), "ID=7&DESTADDR=456&DLR=1&MSGCLASS=0&MSGTYPE=5&DLRID=X1&STATUS=1&MESSAGE=");
  }
  {
    // UCS-2 and a header go out as hexadecimal pairs.
    Message msg;
    // The explicit length 4 is needed because the literal starts with a zero byte. The bytes 00 61
    // 00 E9 then come out as 006100E9.
    msg.id("9").text(std::string("\0a\0\xe9", 4), CHARCODE_UCS2);
    vbuf_append2(&msg.m->udh, "\x05\x00\x03\x01\x02\x01", 6);
    Info none("", "");
    EXPECT_EQ(keywords(msg, none), "ID=9&CHARCODE=4&UDH=050003010201&MESSAGE=006100E9");
  }
}

TEST(HttpBuild, QuerySeparator)
{
  struct {
    const char *path, *expected;
  } cases[] = {{"/in", "/in?"}, {"/in?x=0", "/in?x=0&"}, {"/in?", "/in?"}, {"/in?x=0&", "/in?x=0&"}};
  for (auto &c : cases) {
    vbuf_t p;
    vbuf_init0(&p);
    vbuf_append(&p, c.path);
    http_append_query_separator(&p);
    EXPECT_EQ(str(&p), c.expected) << c.path;
    vbuf_freeptr(&p);
  }
}

// Expands one URL template for a message. The template is passed by pointer and length, and the
// result is copied out before the buffer is freed.
std::string expand(const std::string &tmpl, const Message &msg)
{
  vbuf_t out;
  vbuf_init0(&out);
  http_dynamic_expand(tmpl.data(), (int)tmpl.size(), msg.m, nullptr, &out);
  std::string s = str(&out);
  vbuf_freeptr(&out);
  return s;
}

TEST(HttpBuild, UrlTemplates)
{
  Message msg;
  // The values are picked to tell the modifiers apart: the ampersand has to be percent-encoded,
  // and the Latin-1 byte E9 differs between plain and utf8 output.
  msg.id("42").source("S&1").dest("123").text("a b\xe9", CHARCODE_LATIN1);
  struct {
    // With utf8 the byte E9 first becomes C3 A9 and is then percent-encoded as %C3%A9; with hex
    // the bytes are written as digit pairs instead. An unknown or empty field expands to nothing,
    // an unknown modifier is ignored, a backslash keeps a brace literal, and a placeholder without
    // its closing brace ends the output there.
    const char *tmpl, *expected;
  } cases[] = {
      {"/send?to={DESTADDR}&t={MESSAGE/utf8}", "/send?to=123&t=a+b%C3%A9"},
      {"/send?t={MESSAGE}", "/send?t=a+b%E9"},
      {"/h/{MESSAGE/utf8/hex}", "/h/612062C3A9"},
      {"/h/{MESSAGE/HEX}", "/h/612062E9"},
      {"/f?x={FOO}&y={}", "/f?x=&y="},
      {"/e\\{ID\\}/{ID}", "/e{ID}/42"},
      {"/s/{SOURCEADDR/bogus}", "/s/S%261"},
      {"/cut/{DESTADDR", "/cut/"},
      {"/cut/{DESTADDR/hex", "/cut/"},
  };
  for (auto &c : cases)
    EXPECT_EQ(expand(c.tmpl, msg), c.expected) << c.tmpl;
}

TEST(HttpBuild, SwapcomQuery)
{
  struct {
    // Class, character code and header together decide the Flags number. The last case, with no
    // class, GSM7 and no header, gives 0.
    int msgclass, charcode;
    std::string udh, text;
    // Tells a missing text from an empty one: when false, a null pointer is passed and the query
    // has no Content parameter at all.
    bool has_text;
    const char *expected;
  } cases[] = {
      {1, CHARCODE_UCS2, "", std::string("\0a", 2), true,
       "UserName=u&Pw=p%2B1&DA=4%2646&SOA=12+3&Flags=16396&Content=%00a"},
      {-1, CHARCODE_8BIT, "", "\x01\xff", true, "UserName=u&Pw=p%2B1&DA=4%2646&SOA=12+3&Flags=69632&Content=01FF"},
      {0, CHARCODE_GSM7, std::string("\x05\x00\x03\x01\x02\x01", 6), "x=y", true,
       "UserName=u&Pw=p%2B1&DA=4%2646&SOA=12+3&Flags=69636&UDH=050003010201&Content=x%3Dy"},
      {-1, CHARCODE_GSM7, "", "", false, "UserName=u&Pw=p%2B1&DA=4%2646&SOA=12+3&Flags=0"},
  };
  for (auto &c : cases) {
    // The buffers are set up and freed within each round, so no case sees bytes left by the one
    // before.
    vbuf_t q, src, dst, udh, text;
    for (vbuf_t *b : {&q, &src, &dst, &udh, &text})
      vbuf_init0(b);
    vbuf_append(&src, "12 3");
    vbuf_append(&dst, "4&46");
    vbuf_append2(&udh, c.udh.data(), (int)c.udh.size());
    vbuf_append2(&text, c.text.data(), (int)c.text.size());
    // The third argument is the name of the password parameter, hence "Pw=" in the result. The
    // plus in "p+1" goes out as %2B, since a bare plus in a query reads as a space, which is how
    // "12 3" is sent.
    http_build_swapcom(&q, "u", "Pw", "p+1", &src, &dst, c.msgclass, c.charcode, &udh, c.has_text ? &text : nullptr);
    EXPECT_EQ(str(&q), c.expected);
    for (vbuf_t *b : {&q, &src, &dst, &udh, &text})
      vbuf_freeptr(b);
  }
}

TEST(HttpBuild, MobilewayBody)
{
  vbuf_t body, dest, text;
  for (vbuf_t *b : {&body, &dest, &text})
    vbuf_init0(b);
  vbuf_append(&dest, "4670");
  vbuf_append(&text, "hi");
  // The validity goes in as 3600 and comes out in minutes, 3600 / 60 = 60, written "60m".
  http_build_mobileway(&body, "42", &dest, &text, 1, 3600);
  EXPECT_EQ(str(&body), "Version=2.0\nSubject=42\n\n[MSISDN]\nList=4670\n\n[MESSAGE]\nText=hi\n\nClass=1\nValidityPeriod=60m\n");
  for (vbuf_t *b : {&body, &dest, &text})
    vbuf_freeptr(b);
}

// Null for user and password leaves those two members out of the object. With escaped nonzero the
// text isn't touched, so the caller has to supply text that is already valid inside a JSON string.
std::string json_body(const Message &msg, int escaped, const char *user, const char *password)
{
  vbuf_t out;
  vbuf_init0(&out);
  http_build_json(&out, msg.m, escaped, user, password);
  std::string s = str(&out);
  vbuf_freeptr(&out);
  return s;
}

TEST(HttpBuild, JsonBody)
{
  {
    // No report requested: no "dlr"; class 0 is written as a number.
    Message msg;
    // UTF-8 text carries no "charcode" member, unlike the 8-bit case in the next block.
    msg.id("42").source("123").dest("456").text("hi", CHARCODE_UTF8);
    msg.m->msgclass = 0;
    EXPECT_EQ(json_body(msg, 0, "u", "p"),
              "{ \"id\": \"42\", \"message\": \"hi\", \"sourceaddr\": \"123\", \"destaddr\": \"456\", \"msgclass\": 0, "
              "\"username\": \"u\", \"password\": \"p\" }");
  }
  {
    // Text that could end the string is escaped once; an already escaped
    // text goes in as it is; 8-bit goes as hexadecimal; XAUTH leaves out
    // the credentials.
    Message msg;
    msg.id("1").text("a\"b\\c\n", CHARCODE_UTF8);
    EXPECT_EQ(json_body(msg, 0, nullptr, nullptr), "{ \"id\": \"1\", \"message\": \"a\\\"b\\\\c\\n\" }");
    EXPECT_EQ(json_body(msg, 1, nullptr, nullptr), "{ \"id\": \"1\", \"message\": \"a\"b\\c\n\" }");
    Message bin;
    bin.id("2").text("\x01\xff", CHARCODE_8BIT);
    EXPECT_EQ(json_body(bin, 0, nullptr, nullptr), "{ \"id\": \"2\", \"charcode\": \"8bit\", \"message\": \"01FF\" }");
    Message latin;
    // Latin-1 is converted on the way into the JSON text, E9 becoming C3 A9, so this message needs
    // no "charcode" member either.
    latin.id("3").text("\xe9", CHARCODE_LATIN1);
    latin.m->messagetype = YRP_MSGTYPE_DLR;
    vbuf_append(&latin.m->messageid_in, "X");
    latin.m->status = (yrp_status_t)2;
    EXPECT_EQ(json_body(latin, 0, nullptr, nullptr),
              "{ \"id\": \"3\", \"message\": \"\xc3\xa9\", \"msgtype\": 5, \"origid\": \"X\", \"status\": 2 }");
  }
}

/* Sends one request built by the layer to the python peer and returns
 * the peer's report of it. */
std::string send_to_peer(quztest::Background &peer, int port, http_request_t *request)
{
  int s = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in sin{};
  sin.sin_family = AF_INET;
  sin.sin_port = htons((uint16_t)port);
  sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // EXPECT is used because gtest's ASSERT macros return without a value and can't be used in a
  // function that returns a string.
  EXPECT_EQ(connect(s, reinterpret_cast<sockaddr *>(&sin), sizeof sin), 0);
  FaxData *fd = fd_create();
  fd_fb_create(fd, s);
  EXPECT_EQ(http_send_request(request, fd, 1, nullptr), 0);
  // The peer's report is fetched before the connection is taken down, and it must be a single line
  // of JSON for py() to parse later.
  std::string line = peer.read_line(30);
  if (BUFF *fb = fd_fb_get_for_close(fd)) {
    fd_fb_release(fd, fb);
    fd_fb_release(fd, fb);
  }
  fd_free(fd);
  return line;
}

// Evaluates a Python expression over the parsed JSON, named d, and returns its text. The
// expression has to yield a str, because encode() is called on it, which is why the port is
// wrapped in str(). Writing bytes to stdout.buffer avoids an added newline and the locale's
// encoding.
std::string py(const std::string &json, const std::string &expr)
{
  quztest::ProcResult r = quztest::run_process(
      {"python3", "-c", "import json,sys; d=json.load(sys.stdin); sys.stdout.buffer.write((" + expr + ").encode('utf-8','surrogateescape'))"},
      json, 30);
  EXPECT_EQ(r.exit_code(), 0) << r.err << json;
  return r.out;
}

// What a provider's service parses out of our form and JSON bodies is
// the text that was sent, whatever it holds.
TEST(HttpBuild, ProviderParsesWhatWasSent)
{
  quztest::Background peer;
  ASSERT_TRUE(peer.start({"python3", std::string(QUZ_SOURCE_DIR) + "/tests/support/http_recorder.py"}));
  std::string first = peer.read_line(30);
  // Checked before the port is extracted, because std::stoi throws on text that holds no number.
  ASSERT_NE(first.find("\"port\""), std::string::npos) << first;
  int port = std::stoi(py(first, "str(d['port'])"));
  // Mixes characters that matter to JSON (quote, backslash, newline) with those that matter to a
  // form (ampersand, equals, plus), and adds UTF-8 sequences of two and four bytes.
  const std::string text = "\" \\ & = +\nline \xc3\xa9 \xf0\x9f\x98\x80";

  Message msg;
  msg.id("42").source("+46 70").dest("4670&1").text(text, CHARCODE_UTF8);
  Info creds("user", "pw&=");

  http_request_t *form = http_request_create();
  vbuf_append(&form->host, "127.0.0.1");
  // The URL brings its own query. The peer has to find "fixed" there while the generated
  // parameters arrive in the body.
  vbuf_append(&form->url, "/sms?fixed=1");
  form->nmethod = HTTP_METHOD_POST;
  form->request_contenttype = HTTP_CONTENTTYPE_FORMURLENCODED;
  http_gendata_yrp(form->data, "&", 1, &creds.info, msg.m);
  std::string seen = send_to_peer(peer, port, form);
  http_request_free(form);
  // A form may repeat a name, so the peer keeps a list of values for each one and the first is
  // taken.
  EXPECT_EQ(py(seen, "d['form']['MESSAGE'][0]"), text) << seen;
  EXPECT_EQ(py(seen, "d['form']['PASSWORD'][0]"), "pw&=");
  EXPECT_EQ(py(seen, "d['form']['SOURCEADDR'][0]"), "+46 70");
  EXPECT_EQ(py(seen, "d['form']['DESTADDR'][0]"), "4670&1");
  EXPECT_EQ(py(seen, "d['query']['fixed'][0]"), "1");

  http_request_t *json = http_request_create();
  vbuf_append(&json->host, "127.0.0.1");
  vbuf_append(&json->url, "/json");
  json->nmethod = HTTP_METHOD_POST;
  json->request_contenttype = HTTP_CONTENTTYPE_JSON;
  // The quote in the password checks that credentials are escaped as well as the message text.
  http_build_json(json->data, msg.m, 0, "user", "pw\"");
  seen = send_to_peer(peer, port, json);
  http_request_free(json);
  EXPECT_EQ(py(seen, "d['json']['message']"), text) << seen;
  EXPECT_EQ(py(seen, "d['json']['password']"), "pw\"");
  EXPECT_EQ(py(seen, "d['json']['destaddr']"), "4670&1");
  peer.stop();
}

} // namespace
