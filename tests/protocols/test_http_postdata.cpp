// Parameters of a submission (form text and JSON) and what the PDU log
// shows of a message: secrets masked, one line per PDU.
#include <gtest/gtest.h>

#include "http.h"
#include "http_fixture.h"
#include "http_pdulog.h"

#include <string>
#include <vector>

namespace {

// The tests share no object of their own: the option setup runs once, before the first test of the
// suite, and each test builds and frees its own postdata or request.
class HttpPostdata : public ::testing::Test {
protected:
  static void SetUpTestSuite() { yrp_init_options(); }
};

// The length is passed along with the pointer, so zero bytes inside a value survive; the "a%00b"
// case needs this to compare all three bytes.
std::string str(const vbuf_t *b) { return std::string(vbuf_notnull(b), vbuf_length(b)); }

// Keeps the order and any duplicates, so comparing the vectors also checks the order in which the
// addresses were submitted.
std::vector<std::string> dests(const postdata_t *pd)
{
  std::vector<std::string> out;
  for (int i = 0; i < pbuf_size(&pd->dests); i++)
    out.push_back(str(static_cast<vbuf_t *>(pbuf_getat(&pd->dests, i))));
  return out;
}

/* "NAME=value" of every entry, keyword or free name. */
std::vector<std::string> entries(const postdata_t *pd)
{
  std::vector<std::string> out;
  for (int i = 0; i < pbuf_size(&pd->entries); i++) {
    auto *e = static_cast<pdentry_t *>(pbuf_getat(&pd->entries, i));
    // An entry without a key was sent under a name that is no keyword. The "?" keeps the two kinds
    // apart in the expected lists: "foo=bar&DCS=8" gives "?foo=bar" and "DCS=8".
    std::string name = e->key != nullptr ? e->key->keyword : std::string("?") + e->keyname;
    out.push_back(name + "=" + str(&e->value));
  }
  return out;
}

// A piece without '=' is another value of the name before it, so "DESTADDR=1&2" gives two
// addresses. Line breaks separate parameters as '&' does. DESTADDR collects its values, while a
// later MESSAGE or SOURCEADDR replaces the earlier one.
TEST_F(HttpPostdata, FormText)
{
  struct {
    const char *text;
    const char *user, *password;
    // A std::string and not a char pointer, because one expected message holds a zero byte, where
    // a C string would end after "a".
    std::string message;
    const char *source;
    std::vector<std::string> dests, entries;
    int msgtype;
  } cases[] = {
      {"USERNAME=u&PASSWORD=p&DESTADDR=111&DESTADDR=222&MESSAGE=a+b%21", "u", "p", "a b!", "", {"111", "222"}, {}, 0},
      {"DESTADDR=1&2&MSGTYPE=2", "", "", "", "", {"1", "2"}, {}, 2},
      {"foo=bar&DCS=8", "", "", "", "", {}, {"?foo=bar", "DCS=8"}, 0},
      {"A=b=c", "", "", "", "", {}, {"?b=c"}, 0},
      {"USERNAME=&MESSAGE=x", "", "", "x", "", {}, {}, 0},       // empty values are skipped
      {"SOURCEADDR=Gr%C3%BC%C3%9F&2=src2", "", "", "", "src2", {}, {}, 0}, // "2" names SOURCEADDR too
      {"SOURCEADDR=Gr%C3%BC%C3%9F", "", "", "", "Gr\xFC\xDF", {}, {}, 0},
      {"MESSAGE=line1\r\nMESSAGE=line2", "", "", "line2", "", {}, {}, 0},
      {"MESSAGE=a%00b", "", "", std::string("a\0b", 3), "", {}, {}, 0},
      // A '%' without two hexadecimal digits after it stays as typed.
      {"MESSAGE=50%ZZ+and+100%", "", "", "50%ZZ and 100%", "", {}, {}, 0},
      {"MESSAGE=x%4", "", "", "x%4", "", {}, {}, 0},
      {"MESSAGE=%%41%", "", "", "%A%", "", {}, {}, 0},
      {"", "", "", "", "", {}, {}, 0},
  };
  for (const auto &c : cases) {
    postdata_t *pd = postdata_parse(c.text);
    ASSERT_NE(pd, nullptr) << c.text;
    EXPECT_EQ(str(&pd->username), c.user) << c.text;
    EXPECT_EQ(str(&pd->password), c.password) << c.text;
    EXPECT_EQ(str(&pd->sourceaddr), c.source) << c.text;
    EXPECT_EQ(dests(pd), c.dests) << c.text;
    EXPECT_EQ(entries(pd), c.entries) << c.text;
    EXPECT_EQ((int)pd->msgtype, c.msgtype) << c.text;
    EXPECT_EQ(str(&pd->message), c.message) << c.text;
    postdata_free(pd);
  }
  // A null text gives no object at all, unlike the empty text in the table, which gives one with
  // every field empty.
  EXPECT_EQ(postdata_parse(nullptr), nullptr);
}

// An address that is not UTF-8 is named for the submission to refuse,
// the first one; UTF-8 addresses, and other parameters, are not.
TEST_F(HttpPostdata, AddressesThatAreNotUtf8AreNamed)
{
  struct {
    std::string text;
    bool json;
    // The keyword's name is expected even when the parameter came by number. nullptr means that no
    // address was refused; EXPECT_STREQ takes two null pointers as equal but tells null from an
    // empty string.
    const char *invalid;
  } cases[] = {
      {"SOURCEADDR=4670%E91234&DESTADDR=1", false, "SOURCEADDR"},
      {"DESTADDR=1&DESTADDR=4670%E9000001", false, "DESTADDR"},
      {"8=4670%E9&SOURCEADDR=%FF", false, "DESTADDR"}, // by number; the first one
      {"2=%E9", false, "SOURCEADDR"},
      {"SOURCEADDR=Gr%C3%BC%C3%9F&DESTADDR=46%F0%9F%98%801&MESSAGE=%E9&foo=%E9", false, nullptr},
      {"{\"destaddr\":\"4670\xE9\"}", true, "DESTADDR"},
      {"{\"sourceaddr\":\"\xC3\", \"destaddr\":\"1\"}", true, "SOURCEADDR"},
      {"{\"sourceaddr\":\"Gr\\u00fc\", \"destaddr\":\"caf\\u00e9\"}", true, nullptr},
  };
  for (const auto &c : cases) {
    // The form parser gets no length and depends on the closing zero byte; the JSON parser is told
    // the length.
    postdata_t *pd = c.json ? postdata_parse_json(c.text.data(), (int)c.text.size()) : postdata_parse(c.text.c_str());
    ASSERT_NE(pd, nullptr) << c.text;
    EXPECT_STREQ(pd->invalid, c.invalid) << c.text;
    postdata_free(pd);
  }
}

TEST_F(HttpPostdata, OverlongNameDropsItsValues)
{
  // "more" has no '=', so it would be a second value of the 65-byte name and has to vanish
  // together with "lost". DESTADDR then starts a new name and is stored as usual.
  std::string text = "MESSAGE=m&" + std::string(65, 'N') + "=lost&more&DESTADDR=9";
  postdata_t *pd = postdata_parse(text.c_str());
  EXPECT_EQ(str(&pd->message), "m");
  EXPECT_TRUE(entries(pd).empty());
  EXPECT_EQ(dests(pd), std::vector<std::string>{"9"});
  postdata_free(pd);
  // 64 bytes are still a name.
  text = std::string(64, 'N') + "=kept";
  pd = postdata_parse(text.c_str());
  EXPECT_EQ(entries(pd), std::vector<std::string>{"?" + std::string(64, 'N') + "=kept"});
  postdata_free(pd);
}

TEST_F(HttpPostdata, JsonObjects)
{
  // Keys match in lower case, and a number is accepted for msgtype. The values 1.5, true, null,
  // the list and the object leave no entry behind.
  std::string text = R"({"destaddr":"4711","msgtype":2,"udh":"\u0005","username":"u",
    "sourceaddr":"Gr\u00fc\u00df","message":"Gr\u00fc\u00dfe \u20ac","keyword":"caf\u00e9",
    "float":1.5,"flag":true,"none":null,"list":[1],"obj":{"a":1},"destaddr":"4712"})";
  postdata_t *pd = postdata_parse_json(text.data(), (int)text.size());
  ASSERT_NE(pd, nullptr);
  // A repeated key is not overwritten by its last value: both addresses stay, in the order of the
  // text.
  EXPECT_EQ(dests(pd), (std::vector<std::string>{"4711", "4712"}));
  EXPECT_EQ(pd->msgtype, 2);
  EXPECT_EQ(str(&pd->username), "u");
  EXPECT_EQ(str(&pd->sourceaddr), "Gr\xFC\xDF");                      // to ISO-8859-1
  EXPECT_EQ(str(&pd->message), "Gr\xC3\xBC\xC3\x9F" "e \xE2\x82\xAC"); // kept in UTF-8
  // The UDH is stored as hexadecimal digits, so the single byte 5 becomes "05". Other keyword text
  // goes to ISO-8859-1 like the source address, so the e with acute accent is the one byte E9.
  EXPECT_EQ(entries(pd), (std::vector<std::string>{"UDH=05", "KEYWORD=caf\xE9"}));
  postdata_free(pd);

  // Only an object is accepted at the top level; an array, a string or a number is refused even
  // though it is valid JSON.
  for (const char *bad : {"[1,2]", "\"text\"", "{broken", "", "42"}) {
    EXPECT_EQ(postdata_parse_json(bad, (int)strlen(bad)), nullptr) << bad;
  }
  EXPECT_EQ(postdata_parse_json(nullptr, 0), nullptr);
}

TEST_F(HttpPostdata, StoringOneParameter)
{
  postdata_t *pd = postdata_create();
  postdata_add(pd, "ID", "x1", 2);
  postdata_add(pd, "IMPERSONATED", "bob", 3);
  postdata_add(pd, "MESSAGE", "ignored", 0);
  // A missing name has no expected effect to compare; the call just has to return, as do the calls
  // with a null object at the end.
  postdata_add(pd, nullptr, "v", 1);
  postdata_add(pd, "16", "by number", 9);
  // Five bytes of UTF-8 go in and four of ISO-8859-1 are stored, since C3 A9 becomes E9.
  postdata_add_sourceaddr(pd, "caf\xC3\xA9", 5);
  EXPECT_EQ(str(&pd->id), "x1");
  EXPECT_EQ(str(&pd->impersonated), "bob");
  // Number 16 names the same field as MESSAGE. The nine bytes are the whole message, so nothing of
  // "ignored", passed with length 0, stands before them.
  EXPECT_EQ(str(&pd->message), "by number");
  EXPECT_EQ(str(&pd->sourceaddr), "caf\xE9");
  postdata_add(nullptr, "ID", "x", 1);
  postdata_free(pd);
  postdata_free(nullptr);
}

// All maskers share one signature, text, length and output buffer, which lets the table below hold
// them as plain function pointers.
std::string masked(void (*fn)(const char *, int, vbuf_t *), const std::string &text)
{
  vbuf_t out;
  vbuf_init0(&out);
  fn(text.data(), (int)text.size(), &out);
  std::string s = str(&out);
  vbuf_freeptr(&out);
  return s;
}

// Names are compared decoded and without regard to case but written as they came: %57 is 'W', so
// "PASS%57ORD" is masked and keeps its spelling. A piece without '=' still belongs to the password
// and is masked too, also after a line break. In JSON only the value of a key counts, at any
// depth, not the word "password" as a value or list element.
TEST_F(HttpPostdata, SecretsAreMasked)
{
  struct {
    void (*fn)(const char *, int, vbuf_t *);
    std::string text, expected;
  } cases[] = {
      {http_mask_form, "USERNAME=a&PASSWORD=secret&DESTADDR=1", "USERNAME=a&PASSWORD=***&DESTADDR=1"},
      {http_mask_form, "password=x%26y&MESSAGE=hi", "password=***&MESSAGE=hi"},
      {http_mask_form, "PASS%57ORD=abc", "PASS%57ORD=***"},
      {http_mask_form, "23=abc&NEWPASSWORD=n&AUTHCODE=c", "23=***&NEWPASSWORD=***&AUTHCODE=***"},
      {http_mask_form, "PASSWORD=se=cret&more", "PASSWORD=***&***"},
      {http_mask_form, "PASSWORD=&x=1", "PASSWORD=&x=1"},
      {http_mask_form, "PASSWORD=a\r\nb\nc=1", "PASSWORD=***\r\n***\nc=1"},
      {http_mask_path, "/bin/send?USERNAME=u&PASSWORD=p", "/bin/send?USERNAME=u&PASSWORD=***"},
      {http_mask_path, "/plain/path", "/plain/path"},
      {http_mask_json,
       R"({"username":"u","password":"p\"w","Password": 123 ,"nested":{"PASSWORD":"x"},"pass\u0077ord":"y","msg":"password"})",
       R"({"username":"u","password":"***","Password": *** ,"nested":{"PASSWORD":"***"},"pass\u0077ord":"***","msg":"password"})"},
      {http_mask_json, R"(["password", "x"])", R"(["password", "x"])"},
      {http_mask_json, R"({"password":"unterminated)", R"({"password":"***")"},
      {http_mask_body, "  {\"password\":\"p\"}", "  {\"password\":\"***\"}"},
      {http_mask_body, "PASSWORD=p", "PASSWORD=***"},
      {http_mask_headers, "X-A: 1\r\nAuthorization: Basic abc\r\nproxy-authorization: x\r\n",
       "X-A: 1\r\nAuthorization: ***\r\nproxy-authorization: ***\r\n"},
  };
  for (const auto &c : cases)
    EXPECT_EQ(masked(c.fn, c.text), c.expected) << c.text;
}

// The two flags choose the form of the line: incoming 1 with reply 0 gives "Read op:", incoming 0
// with reply 1 gives "Write status:".
std::string pdu_line(quztest::HttpPeer &p, http_request_t *r, int incoming, int reply)
{
  vbuf_t line;
  vbuf_init0(&line);
  http_pdudump_line(&p.cc, r, incoming, reply, &line);
  std::string s = str(&line);
  vbuf_freeptr(&line);
  return s;
}

TEST_F(HttpPostdata, PduLogLines)
{
  quztest::HttpPeer p;
  http_request_t *r = http_request_create();
  r->nmethod = HTTP_METHOD_POST;
  vbuf_append(&r->url, "/bin/send?USERNAME=u&PASSWORD=s");
  vbuf_append(r->request_headers, "Authorization: Basic dTpw\r\nX-A: 1\r\n");
  vbuf_append(r->data, "PASSWORD=s&MESSAGE=two\nlines");
  // The line breaks of headers and body appear as the typed characters \r and \n, which keeps the
  // PDU on one line of the log.
  EXPECT_EQ(pdu_line(p, r, 1, 0), "(web,0) Read op:POST PATH:/bin/send?USERNAME=u&PASSWORD=*** "
                                  "HEADERS:Authorization: ***\\r\\nX-A: 1\\r\\n DATA:PASSWORD=***&MESSAGE=two\\nlines");
  vbuf_t op, status, body;
  vbuf_init0(&op);
  vbuf_init0(&status);
  vbuf_init0(&body);
  // The same masked content, split over three buffers. The status stays empty because a request,
  // not a reply, is asked for.
  http_pdudump_texts(&p.cc, r, 0, &op, &status, &body);
  EXPECT_EQ(str(&op), "POST");
  EXPECT_EQ(str(&status), "");
  EXPECT_EQ(str(&body), "PATH:/bin/send?USERNAME=u&PASSWORD=*** HEADERS:Authorization: ***\r\nX-A: 1\r\n "
                        "DATA:PASSWORD=***&MESSAGE=two\nlines"); // the table row keeps its line breaks
  vbuf_freeptr(&op);
  vbuf_freeptr(&status);
  vbuf_freeptr(&body);

  // The answer being sent.
  vbuf_init(r->request_headers);
  r->status = HTTP_STATUS_200_OK;
  // The reply's DATA comes from this text; the request body set above is still in place and must
  // not show up in the line.
  vbuf_append(&r->statustext, "OK 123");
  EXPECT_EQ(pdu_line(p, r, 0, 1), "(web,0) Write status:200 DATA:OK 123");
  // The status text is still "OK 123", but a 204 carries no body, so the line ends after the
  // status and its space.
  r->status = HTTP_STATUS_204_NOCONTENT;
  EXPECT_EQ(pdu_line(p, r, 0, 1), "(web,0) Write status:204 ");
  // An unknown method is shown as it came; bodies of MMS peers in hex.
  r->nmethod = HTTP_METHOD_UNKNOWN;
  // This text is shown only because nmethod is unknown; the POST lines above came from nmethod
  // alone.
  r->method = xstrdup("PUT");
  r->status = static_cast<http_status_t>(0);
  vbuf_init(&r->url);
  vbuf_append(&r->url, "/mm7");
  vbuf_init(r->data);
  vbuf_append(r->data, "\x01\x02");
  // From here the body is written as hexadecimal digits, bytes 1 and 2 as "0102". The headers were
  // emptied earlier, so the HEADERS part is left out altogether.
  p.c.protocol = PROTOCOL_MM7;
  EXPECT_EQ(pdu_line(p, r, 1, 0), "(web,0) Read op:PUT PATH:/mm7 DATA:0102");
  http_request_free(r);
}

} // namespace
